// The server's metrics in the Prometheus text format, served over HTTP on /metrics at an
// operator-set address. The series are always counted (atomic counters); they are exposed only
// once serve is called.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"

namespace prometheus {
class Counter;
class Exposer;
class Gauge;
class Histogram;
class Registry;
template <typename T>
class Family;
}  // namespace prometheus

namespace halvik::server {

class serverMetrics {
 public:
  serverMetrics();
  ~serverMetrics();
  // Listens on addr ("host:port", port 0 for any); the bound address, or why not.
  base::Result<std::string> serve(const std::string& addr);

  void sessions(int64_t open, int64_t unconfirmed);
  // A path of a session came up or went down. transport: "udp", "tcp" or "reality".
  void path(std::string_view transport, bool up);
  void handshakeAccepted();
  // reason: "not_allowed", "revoked", "bad_hello", "session_limit" or "no_thread".
  void handshakeRefused(std::string_view reason);
  void realityAdmitted();
  void realityFallback();
  void bytes(std::string_view transport, uint64_t in, uint64_t out);
  void streamReset(uint64_t code);
  void logRecordsStored(uint64_t n);
  void storeCall(base::Duration took, bool failed);

 private:
  std::shared_ptr<prometheus::Registry> registry_;
  std::unique_ptr<prometheus::Exposer> exposer_;
  prometheus::Gauge *open_, *unconfirmed_;
  prometheus::Family<prometheus::Gauge>* paths_;
  prometheus::Family<prometheus::Counter>*handshakes_, *reality_, *bytes_, *resets_;
  prometheus::Counter *accepted_, *realityAdmitted_, *realityFallback_, *logRecords_, *storeErrors_;
  prometheus::Histogram* storeLatency_;
};

}  // namespace halvik::server
