// Readiness of many descriptors, waited on by one thread: each watched descriptor has a key and
// the directions it is watched for, and Wait reports the keys of those that are ready for one of
// them (for as long as they stay ready). A descriptor watched for neither direction is not
// watched at all (Remove it), so that a hang-up cannot wake the waiter over and over.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace halvik::base {

class Poller {
 public:
  struct Event {
    uint64_t key = 0;
    bool readable = false;  // also on an error or a hang-up, which the next read reports
    bool writable = false;  // also on an error, which the next write reports
  };

  static Result<std::unique_ptr<Poller>> Make();
  virtual ~Poller() = default;

  // Add, Modify, Remove and Wait belong to the waiting thread; at least one direction each.
  virtual Error Add(int fd, uint64_t key, bool read, bool write) = 0;
  virtual Error Modify(int fd, uint64_t key, bool read, bool write) = 0;
  virtual Error Remove(int fd) = 0;
  // Fills out with ready descriptors, waiting up to timeout for the first (a negative one waits
  // without limit); 0 after the time-out or a Wake.
  virtual Result<size_t> Wait(std::span<Event> out, Duration timeout) = 0;
  // Makes the current or the next Wait return; any thread.
  virtual void Wake() = 0;
};

}  // namespace halvik::base
