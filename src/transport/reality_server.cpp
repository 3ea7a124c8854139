#include "transport/reality_server.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "base/context.h"
#include "base/detached_thread.h"
#include "base/queue.h"
#include "base/socket.h"
#include "base/socket_stream.h"
#include "base/waitgroup.h"
#include "transport/reality_server_auth.h"
#include "transport/reality_server_cert.h"
#include "transport/reality_server_hello.h"
#include "transport/reality_server_relay.h"
#include "transport/reality_server_tls.h"

namespace halvik::transport {
namespace {

constexpr size_t kAcceptBacklog = 64;

int64_t systemUnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

class RealityListener::Impl {
 public:
  Impl(RealityServerConfig cfg, base::Listener ln, RealityServerCertificate cert)
      : cfg_(std::move(cfg)),
        ln_(std::move(ln)),
        cert_(std::move(cert)),
        keys_{cfg_.PrivateKey, cfg_.ShortIDs, cfg_.MaxTimeDiff},
        // A stamp stays acceptable for twice the window after the first time it could be.
        replay_(2 * cfg_.MaxTimeDiff + std::chrono::seconds(1)),
        ready_(kAcceptBacklog),
        busy_(std::max<size_t>(cfg_.MaxConnections, 1)) {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    if (!cfg_.UnixNow) cfg_.UnixNow = systemUnixNow;
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  base::Result<Unread> Accept() {
    auto c = ready_.Pop();
    if (!c) return base::ErrClosed;
    return std::move(*c);
  }

  base::Error Close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return base::ErrClosed;
      closed_ = true;
      for (base::Socket* s : active_) (void)s->Close();
    }
    cancel_();
    (void)ln_.Close();
    busy_.Close();
    ready_.Close();
    if (acceptor_.joinable()) acceptor_.join();
    tasks_.Wait();
    while (auto c = ready_.Pop()) (void)c->conn->Close();
    return {};
  }

  std::string Addr() const { return ln_.Addr(); }

 private:
  void acceptLoop() {
    bool full = false;  // logged once per stretch of time at the cap
    for (;;) {
      // One item per connection being served: a full queue holds the loop before Accept.
      if (busy_.TryPush(0)) {
        full = false;
      } else {
        if (!full)
          log(fmt::format("reality server: {} connections open, accepting paused", busy_.Capacity()));
        full = true;
        if (!busy_.Push(0)) return;  // closed
      }
      auto s = ln_.Accept();
      if (!s) {
        busy_.TryPop();
        if (base::Is(s.error(), base::ErrClosed)) return;
        log(fmt::format("reality server: accept: {}", s.error()));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      tasks_.Add();
      base::Error err = base::StartDetached([this, sock = std::make_shared<base::Socket>(std::move(*s))] {
        serve(std::move(*sock));
        OPENSSL_thread_stop();  // libcrypto's state of this thread goes before Close returns
        busy_.TryPop();
        tasks_.Done();
      });
      if (err) {  // no thread to spare: this connection is dropped
        busy_.TryPop();
        tasks_.Done();
        log(fmt::format("reality server: no thread for a connection: {}", err));
      }
    }
  }

  // Tracks a socket so that Close can wake whatever blocks on it; false once closed.
  bool track(base::Socket& s) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return false;
    active_.insert(&s);
    return true;
  }
  void untrack(base::Socket& s) {
    std::lock_guard<std::mutex> lock(mu_);
    active_.erase(&s);
  }

  void serve(base::Socket sock) {
    auto stream = std::make_unique<base::SocketStream>(std::move(sock));
    base::Socket& s = stream->socket();
    if (!track(s)) return;
    (void)s.SetNoDelay(true);
    (void)s.SetDeadline(base::Now() + cfg_.HandshakeTimeout);
    std::vector<uint8_t> seen;
    RealityHelloScan scan = readHello(s, seen);
    base::Result<RealityAuthKey> key = base::New("reality: no complete ClientHello");
    base::Result<RealityClientHello> hello = base::New("reality: no complete ClientHello");
    if (scan.state == RealityHelloScan::kComplete) {
      hello = ParseRealityClientHello(scan.message);
      key = hello ? AuthenticateRealityHello(*hello, keys_, static_cast<uint32_t>(cfg_.UnixNow()))
                  : base::Result<RealityAuthKey>(hello.error());
      if (key) {
        RealitySessionID id;
        std::copy(hello->sessionID.begin(), hello->sessionID.end(), id.begin());
        if (!replay_.FirstUse(id, base::Now())) key = base::New("reality: replayed ClientHello");
      }
    }
    if (!key) {
      log(fmt::format("reality server: {} relayed to {}: {}", s.RemoteAddr(), cfg_.Target, key.error()));
      relay(s, seen);
      untrack(s);
      return;
    }
    std::vector<uint8_t> der = cert_.For(*key);
    auto tls = std::make_unique<RealityServerTLS>(std::move(stream));
    base::Error err = tls->Handshake(*hello, der, cert_.key());
    untrack(s);  // before the socket can go away with tls
    if (err) {
      log(fmt::format("reality server: {}: handshake: {}", tls->RemoteAddr(), err));
      (void)tls->Close();
      return;
    }
    (void)tls->SetDeadline(base::Time{});
    ReadyReader* reader = tls.get();
    // Once the listener is closed, Push drops (and so closes) the connection.
    (void)ready_.Push(Unread{NewTCPConn(std::unique_ptr<base::ByteStream>(std::move(tls))), reader});
  }

  // Reads the records of the ClientHello, keeping every byte that arrived in seen.
  static RealityHelloScan readHello(base::Socket& s, std::vector<uint8_t>& seen) {
    for (;;) {
      RealityHelloScan scan = ScanRealityHello(seen);
      if (scan.state != RealityHelloScan::kNeedMore) return scan;
      size_t have = seen.size();
      seen.resize(scan.need);
      auto n = s.Read(std::span<uint8_t>(seen).subspan(have));
      seen.resize(have + (n ? *n : 0));
      if (!n) return scan;
    }
  }

  void relay(base::Socket& client, std::span<const uint8_t> seen) {
    (void)client.SetDeadline(base::Time{});
    base::DialOptions opts;
    opts.timeout = cfg_.TargetDialTimeout;
    auto site = base::DialTCP(ctx_, cfg_.Target, opts);
    if (!site) {
      log(fmt::format("reality server: fallback {}: {}", cfg_.Target, site.error()));
      (void)client.Close();
      return;
    }
    if (track(*site)) {
      (void)site->SetNoDelay(true);
      if (seen.empty() || !site->Write(seen)) PipeSockets(client, *site);
      untrack(*site);
    }
    (void)site->Close();
    (void)client.Close();
  }

  void log(const std::string& line) const {
    if (cfg_.Logf) cfg_.Logf(line);
  }

  RealityServerConfig cfg_;
  base::Listener ln_;
  RealityServerCertificate cert_;
  RealityServerKeys keys_;
  RealityReplayFilter replay_;
  base::Queue<Unread> ready_;
  base::Queue<char> busy_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::WaitGroup tasks_;
  std::thread acceptor_;

  std::mutex mu_;
  bool closed_ = false;
  std::unordered_set<base::Socket*> active_;
};

base::Result<std::unique_ptr<RealityListener>> RealityListener::Listen(RealityServerConfig config) {
  if (config.Target.empty()) return base::New("reality server: no target site");
  auto cert = RealityServerCertificate::Generate(config.ServerName);
  if (!cert) return cert.error();
  auto ln = base::ListenTCP(config.Listen);
  if (!ln) return ln.error();
  return std::unique_ptr<RealityListener>(
      new RealityListener(std::make_unique<Impl>(std::move(config), std::move(*ln), std::move(*cert))));
}

RealityListener::RealityListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RealityListener::~RealityListener() { (void)impl_->Close(); }
base::Result<std::unique_ptr<Conn>> RealityListener::Accept() {
  auto c = impl_->Accept();
  if (!c) return c.error();
  return std::move(c->conn);
}
base::Result<RealityListener::Unread> RealityListener::AcceptUnread() { return impl_->Accept(); }
base::Error RealityListener::Close() { return impl_->Close(); }
std::string RealityListener::Addr() const { return impl_->Addr(); }

}  // namespace halvik::transport
