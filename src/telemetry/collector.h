// The event collector: events are cleaned, encoded as JSON, sealed to the operator's log key
// and appended to segment files in the data folder's "logs"; Upload sends the stored records
// to the operator's server and deletes them once the server confirms them all.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "telemetry/fields.h"
#include "tun/stream.h"

namespace halvik::telemetry {

inline constexpr size_t kLogKeySize = 32;
inline constexpr base::Duration kUploadTimeout = std::chrono::seconds(60);

// What an upload needs of a connection to the server: Read, Write, CloseWrite and Close.
using Stream = tun::Stream;
// Opens the stream an upload goes over (a session stream to "halvik:logs").
using StreamOpener = std::function<base::Result<tun::StreamPtr>()>;

// Every member function is safe to call from any thread.
class Collector {
 public:
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;
  ~Collector();

  // Events are recorded and uploads happen only while enabled; a new collector is disabled.
  // Switching off deletes every stored record.
  void SetEnabled(bool on);
  bool Enabled() const;

  // Cleans fields and merges them into the fields added to every event.
  void SetInfo(const Fields& fields);

  // Records one event of the given kind (dropped while disabled).
  void Event(std::string_view kind, const Fields& fields);

  // The install identifier (16 lower-case hexadecimal digits), made anew when it is missing,
  // malformed or 30 days old; ResetID always makes a new one.
  std::string InstallID();
  std::string ResetID();

  // Sends the oldest stored segments (just over 1 MiB at most) over a stream from open and
  // deletes them once the server confirms every record; returns the records stored.
  // The stream is closed once timeout has passed, failing a stalled exchange.
  base::Result<uint64_t> Upload(const StreamOpener& open, base::Duration timeout = kUploadTimeout);

 private:
  friend base::Result<std::shared_ptr<Collector>> Open(std::string dir, std::span<const uint8_t> key);
  Collector(std::string dir, const std::array<uint8_t, kLogKeySize>& pub);

  // With mu_ held.
  void append(std::span<const uint8_t> sealed);
  std::vector<std::string> segments() const;
  void trim();
  std::string installID(bool renew);
  void closeSegment();

  // The upload's own steps, without mu_.
  struct batch;
  batch readBatch(const std::vector<std::string>& names) const;
  void removeFiles(const std::vector<std::string>& names) const;

  std::string logsDir() const { return dir_ + "/logs"; }

  const std::string dir_;
  const std::array<uint8_t, kLogKeySize> pub_;
  mutable std::mutex mu_;
  bool enabled_ = false;
  uint64_t wipes_ = 0;                   // times the stored records were wiped
  std::shared_ptr<const Fields> info_;  // replaced whole, so that Event copies it cheaply
  int seg_ = -1;                         // the open segment's descriptor, or -1
  std::string segName_;                  // the open segment's file name
  int64_t segSize_ = 0;
  std::mutex uploadMu_;  // one upload at a time, so that no two send the same segments
};

// Opens the collector over dir (the data folder; records go to its sub-folder "logs", which
// is created with its parents). Fails with "telemetry: log key must be 32 bytes" unless key
// has 32 bytes, or with the error of creating the folder.
base::Result<std::shared_ptr<Collector>> Open(std::string dir, std::span<const uint8_t> key);

}  // namespace halvik::telemetry
