// One multipath session: paths carrying one packet-number space, the streams multiplexed over
// them, and the dispatch of every received packet.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "base/queue.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/waitgroup.h"
#include "crypto/keys.h"
#include "crypto/packet.h"
#include "crypto/thread_state.h"
#include "session/budget.h"
#include "session/config.h"
#include "session/dial.h"
#include "session/handshake.h"
#include "session/lock_rank.h"
#include "session/path.h"
#include "session/ranges.h"
#include "session/recv_tracker.h"
#include "session/send_choice.h"
#include "session/send_timers.h"
#include "session/stats.h"
#include "session/stream.h"
#include "wire/frame.h"

namespace halvik::session {

class Session : public streamHost, public std::enable_shared_from_this<Session> {
 public:
  static constexpr size_t kAcceptQueue = 128;  // the default of Config::AcceptQueue
  static constexpr size_t kMaxPaths = 6;
  static constexpr size_t kMaxDest = 255;  // longest stream destination, in bytes

  // Constructs a session without its send task; newSession also starts that.
  Session(const crypto::Keys& keys, bool isClient, uint64_t peerWindow, const Config& cfg,
          base::Time now);
  ~Session() override;

  // What the engine and the stream users call; any thread.

  // Opens a stream towards dest (at most kMaxDest bytes); never blocks on the network.
  base::Result<std::shared_ptr<Stream>> OpenStream(const std::string& dest);
  // Closes from this side, telling the peer with a CLOSE on every path. Always no error.
  base::Error Close();
  const base::Event& Done() const { return done_; }
  // Why the session closed; no error while open.
  base::Error Err() const;
  session::Stats Stats();
  int NumStreams();
  int NumPaths();
  // Whether a RESET with code 4 arrived since the last call; clears the mark.
  bool TakeNotListed() { return notListed_.exchange(false); }
  // The network may have changed: re-probe every path and retry pending joins at once.
  void Kick();
  // Replaces the dials of a client session: keepers of dropped dials stop (their paths retire
  // once another path exists), new dials get keepers that start joining.
  base::Error SetDials(const std::vector<Dial>& dials);
  // Server role: the client's static public key.
  const crypto::Key& ClientKey() const { return clientPub_; }
  // Server role: the next stream the peer opened; none once the session has closed.
  std::shared_ptr<Stream> Accept();
  // Accept without waiting: none while no stream is waiting.
  std::shared_ptr<Stream> TryAccept();
  bool isClient() const { return isClient_; }
  const Config& config() const { return cfg_; }
  // Blocks until every task of the session has ended and its thread has exited (after the
  // session closed). Not from a task of the session.
  void waitTasks();

  // Setting a session up (before it is shared with other threads).

  struct sessionKeys {
    std::array<uint8_t, 16> id{};
    std::array<uint8_t, 32> secret{};
    crypto::KeyPair local;  // client: the static key pair for joins
    crypto::Key serverPub{};
  };
  void setIdentity(const sessionKeys& k);
  // Server role: the client's static key, and what to run once the session has closed.
  void setPeer(const crypto::Key& clientPub, std::function<void()> onClose);
  const std::array<uint8_t, 16>& id() const { return id_; }
  const std::array<uint8_t, 32>& secret() const { return secret_; }
  // Starts the send task (once).
  void startSender();

  // Paths, in both roles.

  // A path over conn with its write task (and receive task when startRecv); joined paths count
  // as resumes. None (and conn closed) when the session has closed.
  std::shared_ptr<path> addPath(std::shared_ptr<transport::Conn> conn, const crypto::Keys& keys,
                                const std::string& label, bool startRecv, bool joined);
  void removePath(const std::shared_ptr<path>& p, const base::Error& reason);
  void removePath(const std::shared_ptr<path>& p, const base::Error& reason, base::Time now);
  void connFailed(const std::shared_ptr<transport::Conn>& conn, const base::Error& err);
  // Client role: keeps a path over the dial (starting from p, or joining at once without one),
  // unless a keeper for an equal dial runs.
  void startKeeper(std::shared_ptr<const transport::Dialer> dialer, const std::string& label,
                   std::shared_ptr<path> p);
  // Client role: closes the session once it has been without paths for the resume timeout.
  void watch();
  // Server role: a datagram connection on which a join for this session was answered. It
  // turns into a path with its first authenticated, new packet; until then a repeat of msg1
  // gets the reply again. Its receive task starts here.
  void addCandidate(std::shared_ptr<transport::Conn> conn, const crypto::Keys& keys, hsEcho echo);

  // streamHost: called by streams with their own lock released.
  void markActive(const std::shared_ptr<Stream>& s) override;
  void queueWindow(uint64_t id, uint64_t limit) override;
  void resetStream(uint64_t id, uint64_t code) override;

  // Internal to the session's tasks, the send side and the tests.

  // The one way the session ends; later calls do nothing.
  void closeWithError(base::Error err);
  // The wake-ups that dispatched packets owe (stream readers with new data, the send task),
  // held by the receive task while its connection has more packets at hand, so that a run of
  // packets that came in together wakes each thread once.
  class recvWakes {
   public:
    static constexpr size_t kStreams = 8;
    // inPlace: a datagram path's receive task, which makes the send rounds its packets call
    // for itself once the session's send task runs (see sendInPlace).
    explicit recvWakes(Session& s, bool inPlace = false) : s_(s), inPlace_(inPlace) {}
    ~recvWakes() { flush(); }
    recvWakes(const recvWakes&) = delete;
    recvWakes& operator=(const recvWakes&) = delete;
    // Whether s's readers are woken by flush (already, or from now); false when no room is
    // left, and the caller wakes them itself.
    bool hold(const std::shared_ptr<Stream>& s);
    void wakeSender() { sender_ = true; }
    // Makes the wake-ups held so far.
    void flush();

   private:
    Session& s_;
    const bool inPlace_;
    std::array<std::shared_ptr<Stream>, kStreams> streams_;
    size_t n_ = 0;
    bool sender_ = false;
  };
  // Dispatches one authenticated packet received on p. Returns the peer's CLOSE, if any.
  base::Error onPacket(path& p, uint64_t pn, int64_t size, std::span<const wire::Frame> frames,
                       base::Time now);
  // The same, leaving the wake-ups it owes to wakes.
  base::Error onPacket(path& p, uint64_t pn, int64_t size, std::span<const wire::Frame> frames,
                       base::Time now, recvWakes& wakes);
  // Wakes the send task.
  void signal() { wake_.Put(); }
  // The state the send side works on; hold lock() while touching it.
  rankedMutex& lock() { return mu_; }
  std::vector<std::shared_ptr<path>>& pathsLocked() { return paths_; }
  std::deque<wire::Frame>& controlLocked() { return control_; }
  std::map<uint64_t, uint64_t>& windowUpdLocked() { return windowUpd_; }
  std::deque<std::shared_ptr<Stream>>& activeLocked() { return active_; }
  recvTracker& rxLocked() { return rx_; }
  base::Signal& wake() { return wake_; }
  session::Stats& statsLocked() { return stats_; }

  // The send side, session lock held unless noted.

  struct prepared {
    bool sent = false;  // a packet (or a probe copy) was queued
    base::Time wake{};   // when something falls due
    base::Time round{};  // when the send task runs again unless signalled (no later than wake)
    std::vector<std::shared_ptr<path>> remove;  // silent or stalled paths
    base::Error err;                             // the session must close
  };
  // One round of the send task; takes the lock itself, and seals and flushes the round's
  // packets after releasing it.
  prepared prepare(base::Time now);
  // A numbered packet for p, sealed once prepare releases the lock (ACK first; with data, also
  // control frames, window updates, stream data or a PING); empty when there is nothing to send.
  outPacket buildPacket(path& p, base::Time now, bool data);
  // A packet copying data in flight on the other paths; empty when there is none.
  outPacket buildCopy(path& p, base::Time now);
  // Gives idle paths copies of data in flight elsewhere; whether anything was queued.
  bool probeStale(base::Time now);
  // When the earliest of the send task's timers falls due (never before now).
  base::Time nextWake(base::Time now);
  // Send task, session lock not held, after queueing packets on p: writes them itself (a
  // datagram path), or leaves them to the task writing p or to p's write task.
  void flushOut(const std::shared_ptr<path>& p);
  sendWork workLocked() const { return {!control_.empty() || !windowUpd_.empty(), !active_.empty()}; }
  // Acknowledgement and recovery (ack.cpp, requeue.cpp, recovery.cpp).
  void onAck(base::Time now, const wire::Frame& f);
  void detectLost(path& p, base::Time now);
  void requeueFrames(sentPacket& pkt);
  void onPTO(path& p, base::Time now);
  // Queues again the data of a stream path's packets that have waited too long.
  void hedge(path& p, base::Time now);
  // Debug builds, after every change of p's books (named by after): aborts with a message
  // unless inFlight is the size of p's packets not yet done, their numbers on the path rise,
  // no settled packet is still listed in flight and none is left at the front. Release builds
  // compile it away.
#ifdef NDEBUG
  void checkBooksLocked(const path&, const char*) const {}
#else
  void checkBooksLocked(const path& p, const char* after) const;
#endif

  // Driving the session by hand, for tests: its tasks' steps on a clock the caller keeps, with
  // no thread started (in production, the tasks make the same calls with the time of day).

  // A path added as addPath adds one, at now and without tasks: the send step leaves its
  // packets in its outgoing queue (writer.out), and what arrives on it is the caller's to hand to
  // onPacket.
  std::shared_ptr<path> addPathAt(std::shared_ptr<transport::Conn> conn, const crypto::Keys& keys,
                                  const std::string& label, bool joined, base::Time now);
  // One round of the send task at now (prepare), then what the round calls for: the session
  // closes on its error, and silent and stalled paths are removed.
  prepared sendStep(base::Time now);

 private:
  template <class... A>
  void logf(fmt::format_string<A...> f, A&&... args) {
    if (cfg_.Logf) cfg_.Logf(fmt::format(f, std::forward<A>(args)...));
  }
  // Starts a task of this session, counted by tasks_; it keeps the session alive. When the
  // system has no thread to give, the task does not run and the error says so. Never call it
  // with the session lock held.
  template <class F>
  base::Error trySpawn(F&& f) {
    tasks_.Add(1);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::thread t;
    try {
      t = std::thread([self = shared_from_this(), f = std::forward<F>(f), finished]() mutable {
        f();
        crypto::ReleaseThreadState();  // the thread may outlive every joiner
        finished->store(true);
        self->tasks_.Done();
      });
    } catch (const std::system_error& e) {
      tasks_.Done();
      return base::Errorf("no thread for a task: {}", e.what());
    }
    keepThread(std::move(t), std::move(finished));
    return {};
  }
  // Like trySpawn, for a task that the session cannot do without: one that cannot start
  // closes the session with that error.
  template <class F>
  void spawn(F&& f) {
    if (base::Error err = trySpawn(std::forward<F>(f))) noThread(err);
  }
  // A task could not start: logs it and closes the session.
  void noThread(const base::Error& err);
  // Records a task's thread, joining those that have finished meanwhile.
  void keepThread(std::thread t, std::shared_ptr<std::atomic<bool>> finished);

  // Streams and dispatch (session.cpp, dispatch.cpp).
  bool closedLocked() const { return !streams_.has_value(); }
  std::shared_ptr<Stream> makeStreamLocked(uint64_t id, std::string dest);
  void removeLocked(uint64_t id);
  std::shared_ptr<Stream> peerStream(uint64_t id);
  std::shared_ptr<Stream> onOpen(const wire::Frame& f);
  void kickLocked();
  // Paths and their tasks (paths.cpp).
  struct attached {
    std::shared_ptr<path> p;       // none: the session has closed
    std::shared_ptr<path> victim;  // a path out of the list to make room, still to be removed
    bool wasCandidate = false;
  };
  // The locked part of adding a path; announcePath does the rest, once its tasks have started.
  attached attachPath(const std::shared_ptr<transport::Conn>& conn, const crypto::Keys& keys,
                      const std::string& label, bool joined, base::Time now);
  void announcePath(const std::shared_ptr<path>& p, const std::shared_ptr<path>& victim, base::Time now);
  std::shared_ptr<path> pathOfLocked(const transport::Conn* conn) const;
  void writeLoop(std::shared_ptr<path> p);
  // Writes a sealed packet on p; a write error removes the path and drops what is still
  // queued (false).
  bool writeOne(const std::shared_ptr<path>& p, const outPacket& pkt);
  // After n packets were written on p with the result err: a failure removes the path and drops
  // what is queued (false); otherwise the send task is woken when the queue wants refilling.
  bool wrote(const std::shared_ptr<path>& p, base::Error err, size_t n);
  // A datagram path: writes p's queued packets in order, or leaves them to the task already
  // writing p, which then makes another pass.
  void writeQueued(const std::shared_ptr<path>& p);
  void recvLoop(std::shared_ptr<transport::Conn> conn, crypto::Keys keys);
  void expireDetached(base::Time detachedAt);
  base::Duration candidateTimeout() const;
  // Keepers (keeper.cpp).
  void startKeeperLocked(std::shared_ptr<const transport::Dialer> dialer, const std::string& label,
                         std::shared_ptr<path> p);
  void keep(std::shared_ptr<const transport::Dialer> dialer, const std::string& label,
            std::shared_ptr<path> p, std::shared_ptr<base::Event> stop);
  base::Result<handshakeResult> join(std::shared_ptr<const transport::Dialer> dialer,
                                     const std::string& label, base::Duration limit,
                                     const base::Event& stop, const hello& h);
  void retire(std::shared_ptr<path> p);
  // The send task (sender.cpp).
  void sendLoop();
  // A receive task's send rounds, made in its own thread unless the send task is in one:
  // rounds until nothing more leaves at once, then the send task is woken only if it must run
  // before it planned to.
  void sendInPlace();
  prepared prepareLocked(base::Time now);
  // Keeps a built packet for p until prepare has released the lock; false when p's queue is
  // full (the packet is dropped and stays recorded as sent).
  bool stageLocked(path& p, outPacket&& pkt);
  // Fires the path timers that have fallen due; paths found silent or stalled go to remove.
  void maintainLocked(base::Time now, std::vector<std::shared_ptr<path>>& remove);
  timerInputs timerInputsLocked(base::Time now);
  base::Time idleAtLocked() const { return lastRecv_ + cfg_.IdleTimeout; }
  // Marks (or ends) a queueing episode of a stream path while the session has work.
  void markQueueingLocked(path& p, base::Time now);
  // Whether t comes before the send task's next planned round (always, before its first).
  bool dueBeforePlannedLocked(base::Time t) const { return base::IsZero(plannedWake_) || t < plannedWake_; }
  // Numbers the packet in buf (payload after the number's room) and records it as sent.
  outPacket finishPacket(path& p, sentPacket&& sp, std::vector<uint8_t>&& buf, base::Time now);

  // Fixed at creation, set once during setup, or atomic.
  const crypto::Keys keys_;
  const bool isClient_;
  const Config cfg_;
  const uint64_t peerWindow_;
  std::array<uint8_t, 16> id_{};
  std::array<uint8_t, 32> secret_{};
  crypto::Key clientPub_{};
  crypto::KeyPair static_{};
  crypto::Key serverPub_{};
  std::function<void()> onClose_;
  const std::shared_ptr<budget> sendBudget_;
  const std::shared_ptr<recvAccount> recv_;
  std::atomic<bool> notListed_{false};
  const int maxStreams_;
  base::Signal wake_;

  // Guarded by mu_.
  rankedMutex mu_{lockRank::session};
  std::vector<std::shared_ptr<path>> paths_;
  int nextPathID_ = 0;
  base::Time detachedAt_{};
  std::map<std::shared_ptr<transport::Conn>, hsEcho> candidates_;  // server role
  std::optional<std::unordered_map<uint64_t, std::shared_ptr<Stream>>> streams_;  // none: closed
  rangeSet seenPeer_;
  uint64_t nextID_;
  std::deque<std::shared_ptr<Stream>> active_;
  std::deque<wire::Frame> control_;
  std::map<uint64_t, uint64_t> windowUpd_;
  uint64_t sendPN_ = 0;
  std::map<uint64_t, sentPacket*> sentByPN_;  // ack-eliciting packets in flight, into path::sent
  std::vector<sentPacket*> ackGroup_;
  std::vector<sentPacket*> lostScratch_;
  recvTracker rx_;
  base::Time lastRecv_{};
  session::Stats stats_;
  std::map<int, uint64_t> sentOn_;
  std::vector<std::pair<std::shared_ptr<path>, outPacket>> staged_;  // under roundMu_
  // Held through each round of sendLoop and sendInPlace (never while holding mu_), so that one
  // runs at a time.
  std::mutex roundMu_;
  // Under roundMu_: until when the send task waits, unless signalled (nanoseconds on the
  // monotonic clock).
  std::atomic<int64_t> taskWait_{0};
  base::Time plannedWake_{};  // when the send task runs next unless signalled; zero: unknown
  std::map<std::string, int> sick_;
  std::shared_ptr<base::Event> kick_ = std::make_shared<base::Event>();  // replaced on every kick
  uint64_t kicks_ = 0;

  base::Queue<std::shared_ptr<Stream>> accept_;
  base::Event done_;
  std::atomic<bool> closing_{false};
  // Set as soon as the session starts to close (before Close's farewell writes); no keeper
  // starts a dial after it.
  std::atomic<bool> ending_{false};
  // Cancelled with ending_ set: the handshakes of joins under way end with the session.
  const std::pair<base::Context, base::CancelFunc> life_ = base::WithCancel(base::Context::Background());
  std::atomic<bool> senderStarted_{false};
  base::Error err_;  // written once, before done_ is set
  base::WaitGroup tasks_;

  struct taskThread {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex threadsMu_;
  std::vector<taskThread> threads_;

  std::mutex keepMu_;
  std::map<std::string, std::shared_ptr<base::Event>> keepers_;  // dial key -> stop
};

// A session with the first handshake's keys, the peer's per-stream window and a config, with
// its send task running. (Constructing a Session directly gives one without a send task.)
std::shared_ptr<Session> newSession(const crypto::Keys& keys, bool isClient, uint64_t peerWindow,
                                    const Config& cfg);

}  // namespace halvik::session
