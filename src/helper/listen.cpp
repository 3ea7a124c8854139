#include "helper/listen.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "base/context.h"
#include "base/detached_thread.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/waitgroup.h"
#include "helper/exchange.h"
#include "helper/startup.h"
#include "helper/version.h"
#include "platform/access.h"
#include "platform/data_dir.h"

namespace halvik::helper {

namespace {

// Accept failures that pass once other connections end or memory frees up.
bool isShortage(const base::Error& err) {
  auto* se = base::As<base::SysError>(err);
  if (se == nullptr) return false;
  switch (se->code()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case EINTR:
      return true;
    default:
      return false;
  }
}

// Control connections served at once; the next one waits in the listen backlog until one ends.
constexpr size_t kMaxConnections = 64;

// The connections being served. When serve returns it closes them, waking their tasks from
// reads and writes, and waits for the tasks: none may outlive serve, and so the process.
class servedConnections {
 public:
  void add(const std::shared_ptr<base::Socket>& c) {
    std::lock_guard lock(mu_);
    open_.insert(c);
    tasks_.Add();
  }
  void done(const std::shared_ptr<base::Socket>& c) {
    {
      std::lock_guard lock(mu_);
      open_.erase(c);
    }
    tasks_.Done();
  }
  void endAll() {
    {
      std::lock_guard lock(mu_);
      for (const auto& c : open_) c->Close();
    }
    tasks_.Wait();
  }

 private:
  std::mutex mu_;
  std::set<std::shared_ptr<base::Socket>> open_;
  base::WaitGroup tasks_;
};

// A socket file left by a crashed run is removed; one that a running helper answers on is
// not: that helper would be left running and unreachable.
base::Error takeSocketPath(const std::string& sock) {
  auto probe = base::DialUnix(base::Context::Background(), sock);
  if (probe.ok()) {
    probe->Close();
    return base::Errorf("another halvik-helper is running on {}", sock);
  }
  std::remove(sock.c_str());  // stale, or no file at all: errors do not matter
  return {};
}

}  // namespace

base::Result<Listening> listen() { return listen(machineSettings()); }

base::Result<Listening> listen(settings s) {
  const std::string dir = s.dataDir;
  if (base::Error err = platform::makeDataDir(dir)) return err;
  auto h = std::make_shared<helper>(std::move(s));

  const std::string sock = platform::SocketPath(dir);
  if (base::Error err = takeSocketPath(sock)) return err;
  // After the check: a second helper must not undo the running one's host changes.
  startUp(*h);
  auto listener = base::ListenUnix(sock);
  if (!listener.ok()) return listener.error();
  if (base::Error err = platform::secure(sock, platform::AccessRule::SocketFile)) {
    listener->Close();
    return err;
  }
  base::Logf("halvik-helper {} on {}", kVersion, sock);
  return Listening{std::move(h), std::move(*listener)};
}

void serve(std::shared_ptr<helper> h, base::Listener& listener) {
  auto pause = std::chrono::milliseconds(5);
  // One item per connection being served: a full queue holds the loop before Accept.
  auto busy = std::make_shared<base::Queue<char>>(kMaxConnections);
  bool full = false;  // logged once per stretch of time at the cap
  auto served = std::make_shared<servedConnections>();
  struct EndOnExit {
    servedConnections& s;
    ~EndOnExit() { s.endAll(); }
  } ender{*served};
  for (;;) {
    if (busy->TryPush(0)) {
      full = false;
    } else {
      if (!full) base::Logf("control: {} connections open, the next one waits", kMaxConnections);
      full = true;
      busy->Push(0);
    }
    auto conn = listener.Accept();
    if (!conn.ok()) {
      busy->TryPop();
      if (base::Is(conn.error(), base::ErrClosed)) return;
      base::Logf("{}", conn.error().text());
      if (!isShortage(conn.error())) return;
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(1000));
      continue;
    }
    pause = std::chrono::milliseconds(5);
    auto c = std::make_shared<base::Socket>(std::move(*conn));
    served->add(c);
    base::Error err = base::StartDetached([h, busy, served, c] {
      handle(*h, *c);
      served->done(c);
      busy->TryPop();
    });
    if (err) {  // no thread to spare: this connection is dropped
      c->Close();
      served->done(c);
      busy->TryPop();
      base::Logf("control: {}", err);
    }
  }
}

}  // namespace halvik::helper
