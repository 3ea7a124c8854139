// A route netlink socket (libmnl): one request at a time with its acknowledgement, or a dump
// with every message handed to a callback. Safe from any thread.
#pragma once

#include <linux/netlink.h>

#include <functional>
#include <mutex>

#include "base/error.h"

struct mnl_socket;

namespace halvik::platform {

class Netlink {
 public:
  Netlink() = default;
  ~Netlink();
  Netlink(const Netlink&) = delete;
  Netlink& operator=(const Netlink&) = delete;

  // A message under construction: the header is written; add the family header and attributes.
  using Build = std::function<void(nlmsghdr* msg)>;
  using Each = std::function<void(const nlmsghdr* msg)>;

  // Sends a request (type and flags; NLM_F_REQUEST and NLM_F_ACK are added) and waits for its
  // acknowledgement. A refusal is an errno error (EEXIST, ESRCH, ...).
  base::Error request(uint16_t type, uint16_t flags, const Build& build);
  // Sends a dump request and calls each for every message of the answer.
  base::Error dump(uint16_t type, const Build& build, const Each& each);

 private:
  base::Error openLocked();
  base::Error exchangeLocked(nlmsghdr* msg, const Each* each);

  std::mutex mu_;
  mnl_socket* sock_ = nullptr;
  unsigned portid_ = 0;
  unsigned seq_ = 0;
};

}  // namespace halvik::platform
