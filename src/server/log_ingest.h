// The log upload service: a line {"id":..,"v":1}, then sealed records in the datagram framing
// until the client half-closes; the records are appended to the install's file in the log
// store and confirmed with "ok N".
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "base/result.h"
#include "tun/stream.h"

namespace halvik::server {

inline constexpr size_t kMaxUploadLine = 256;
inline constexpr size_t kMaxUploadBytes = 8u << 20;  // per upload

class logStore {
 public:
  // dir holds one file per install identifier, "<id>.seg": 4-byte big-endian lengths, each
  // followed by one sealed record as received (the server cannot read them).
  explicit logStore(std::string dir) : dir_(std::move(dir)) {}
  // Serves one upload on st; returns the records stored. The answer is written and the
  // stream half-closed on success; on a malformed upload nothing is stored and the error comes
  // back (the caller resets the stream).
  base::Result<uint64_t> serve(tun::Stream& st);

 private:
  std::string dir_;
  std::mutex mu_;  // appends of different uploads do not interleave
};

// Whether id is an install identifier: 16 lower-case hexadecimal digits.
bool isInstallID(std::string_view id);

// The install identifier of the upload's first line: 16 lower-case hexadecimal digits and
// version 1; "log upload: bad header" otherwise.
base::Result<std::string> parseUploadHeader(std::string_view line);

}  // namespace halvik::server
