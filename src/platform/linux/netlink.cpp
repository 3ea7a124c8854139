/*
 * Carries rtnetlink messages over one socket that is opened on first use and kept for later calls.
 * request and dump take the mutex, let the caller fill in the message, and pass it to
 * exchangeLocked, which sends it and reads until the acknowledgement or the end of the dump. After
 * a receive error or a failed dump the socket is closed, and the next call opens another.
 */
#include "platform/linux/netlink.h"

#include <libmnl/libmnl.h>

#include <cerrno>
#include <vector>

namespace halvik::platform {

namespace {
constexpr size_t kBufferSize = 32768;
}

Netlink::~Netlink() {
  if (sock_) mnl_socket_close(sock_);
}

base::Error Netlink::openLocked() {
  if (sock_) return {};
  mnl_socket* s = mnl_socket_open(NETLINK_ROUTE);
  if (!s) return base::Errno(errno, "netlink socket");
  if (mnl_socket_bind(s, 0, MNL_SOCKET_AUTOPID) < 0) {
    // Saved first, because closing the socket may change errno.
    int e = errno;
    mnl_socket_close(s);
    return base::Errno(e, "netlink bind");
  }
  sock_ = s;
  portid_ = mnl_socket_get_portid(s);
  return {};
}

// Needs mu_ held. A null each means that only the acknowledgement matters.
base::Error Netlink::exchangeLocked(nlmsghdr* msg, const Each* each) {
  if (base::Error err = openLocked()) return err;
  // A fresh number for each exchange lets mnl_cb_run tell this answer from messages that belong to
  // another.
  msg->nlmsg_seq = ++seq_;
  if (mnl_socket_sendto(sock_, msg, msg->nlmsg_len) < 0) return base::Errno(errno, "netlink send");
  std::vector<char> buf(kBufferSize);
  auto callback = [](const nlmsghdr* m, void* data) -> int {
    auto* f = static_cast<const Each*>(data);
    if (*f) (*f)(m);
    return MNL_CB_OK;
  };
  const Each none;
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(sock_, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      base::Error err = base::Errno(errno, "netlink receive");
      mnl_socket_close(sock_);
      sock_ = nullptr;
      return err;
    }
    // mnl_cb_run handles acknowledgements, errors and the end of a dump itself: STOP means
    // finished, ERROR leaves the kernel's refusal in errno, and anything else means more datagrams
    // are to come.
    int r = mnl_cb_run(buf.data(), static_cast<size_t>(n), msg->nlmsg_seq, portid_, callback,
                       const_cast<Each*>(each ? each : &none));
    if (r == MNL_CB_ERROR) return base::Errno(errno);
    if (r == MNL_CB_STOP) return {};
  }
}

base::Error Netlink::request(uint16_t type, uint16_t flags, const Build& build) {
  std::lock_guard lock(mu_);
  std::vector<char> buf(kBufferSize);
  nlmsghdr* msg = mnl_nlmsg_put_header(buf.data());
  msg->nlmsg_type = type;
  msg->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
  build(msg);
  return exchangeLocked(msg, nullptr);
}

// Both build and each run with mu_ held, so neither may call back into this object.
base::Error Netlink::dump(uint16_t type, const Build& build, const Each& each) {
  std::lock_guard lock(mu_);
  std::vector<char> buf(kBufferSize);
  nlmsghdr* msg = mnl_nlmsg_put_header(buf.data());
  msg->nlmsg_type = type;
  msg->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  build(msg);
  base::Error err = exchangeLocked(msg, &each);
  if (err && sock_) {
    // The rest of a failed dump may still be queued; a fresh socket starts clean.
    mnl_socket_close(sock_);
    sock_ = nullptr;
  }
  return err;
}

}  // namespace halvik::platform
