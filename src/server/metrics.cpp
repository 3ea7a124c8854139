#include "server/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <exception>

namespace halvik::server {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;

serverMetrics::serverMetrics() : registry_(std::make_shared<prometheus::Registry>()) {
  auto& sessions = BuildGauge().Name("halvik_sessions").Help("Client sessions by state").Register(*registry_);
  open_ = &sessions.Add({{"state", "open"}});
  unconfirmed_ = &sessions.Add({{"state", "unconfirmed"}});
  paths_ = &BuildGauge().Name("halvik_paths_total").Help("Paths of the sessions, by transport").Register(*registry_);
  handshakes_ = &BuildCounter()
                     .Name("halvik_handshakes_total")
                     .Help("First handshake messages, by result and reason of refusal")
                     .Register(*registry_);
  accepted_ = &handshakes_->Add({{"result", "accepted"}, {"reason", ""}});
  reality_ = &BuildCounter()
                  .Name("halvik_reality_connections_total")
                  .Help("REALITY connections admitted as clients or relayed to the fallback site")
                  .Register(*registry_);
  realityAdmitted_ = &reality_->Add({{"outcome", "admitted"}});
  realityFallback_ = &reality_->Add({{"outcome", "fallback"}});
  bytes_ = &BuildCounter().Name("halvik_bytes_total").Help("Session bytes by transport and direction").Register(*registry_);
  resets_ = &BuildCounter().Name("halvik_stream_resets_total").Help("Streams reset by the server, by code").Register(*registry_);
  logRecords_ = &BuildCounter()
                     .Name("halvik_log_records_stored_total")
                     .Help("Uploaded log records stored")
                     .Register(*registry_)
                     .Add({});
  storeErrors_ = &BuildCounter().Name("halvik_store_errors_total").Help("Store calls that failed").Register(*registry_).Add({});
  storeLatency_ = &BuildHistogram()
                       .Name("halvik_store_latency_seconds")
                       .Help("Duration of store calls")
                       .Register(*registry_)
                       .Add({}, prometheus::Histogram::BucketBoundaries{0.0001, 0.0005, 0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1});
}

serverMetrics::~serverMetrics() = default;

base::Result<std::string> serverMetrics::serve(const std::string& addr) {
  try {
    exposer_ = std::make_unique<prometheus::Exposer>(addr, 2);
    exposer_->RegisterCollectable(registry_);
    auto ports = exposer_->GetListeningPorts();
    if (ports.empty()) return base::Errorf("metrics {}: not listening", addr);
    return addr.substr(0, addr.rfind(':') + 1) + std::to_string(ports.front());
  } catch (const std::exception& e) {
    exposer_.reset();
    return base::Errorf("metrics {}: {}", addr, e.what());
  }
}

void serverMetrics::sessions(int64_t open, int64_t unconfirmed) {
  open_->Set(double(open));
  unconfirmed_->Set(double(unconfirmed));
}

void serverMetrics::path(std::string_view transport, bool up) {
  prometheus::Gauge& g = paths_->Add({{"transport", std::string(transport)}});
  if (up)
    g.Increment();
  else
    g.Decrement();
}
void serverMetrics::handshakeAccepted() { accepted_->Increment(); }
void serverMetrics::handshakeRefused(std::string_view reason) {
  handshakes_->Add({{"result", "refused"}, {"reason", std::string(reason)}}).Increment();
}
void serverMetrics::realityAdmitted() { realityAdmitted_->Increment(); }
void serverMetrics::realityFallback() { realityFallback_->Increment(); }

void serverMetrics::bytes(std::string_view transport, uint64_t in, uint64_t out) {
  if (in) bytes_->Add({{"transport", std::string(transport)}, {"direction", "in"}}).Increment(double(in));
  if (out) bytes_->Add({{"transport", std::string(transport)}, {"direction", "out"}}).Increment(double(out));
}

void serverMetrics::streamReset(uint64_t code) { resets_->Add({{"code", std::to_string(code)}}).Increment(); }
void serverMetrics::logRecordsStored(uint64_t n) { logRecords_->Increment(double(n)); }

void serverMetrics::storeCall(base::Duration took, bool failed) {
  storeLatency_->Observe(std::chrono::duration<double>(took).count());
  if (failed) storeErrors_->Increment();
}

}  // namespace halvik::server
