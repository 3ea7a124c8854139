#include "helper/listen.h"

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "helper/exchange.h"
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

}  // namespace

base::Result<Listening> listen() {
  const std::string dir = platform::DataDir();
  if (base::Error err = platform::makeDataDir(dir)) return err;
  auto h = std::make_shared<helper>();

  const std::string sock = platform::SocketPath(dir);
  std::remove(sock.c_str());  // a stale socket file from a crashed run; errors do not matter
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
  for (;;) {
    auto conn = listener.Accept();
    if (!conn.ok()) {
      if (base::Is(conn.error(), base::ErrClosed)) return;
      base::Logf("{}", conn.error().text());
      if (!isShortage(conn.error())) return;
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(1000));
      continue;
    }
    pause = std::chrono::milliseconds(5);
    try {
      std::thread([h, c = std::move(*conn)]() mutable { handle(*h, std::move(c)); }).detach();
    } catch (const std::system_error& e) {  // no thread to spare: this connection is dropped
      base::Logf("control: {}", e.what());
    }
  }
}

}  // namespace halvik::helper
