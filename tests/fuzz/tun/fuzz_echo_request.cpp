// IPv4 packets from the machine as the echo proxy reads them; an accepted request must lie
// inside the packet and give a reply whose checksums verify.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tun/checksum.h"
#include "tun/pinger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> pkt(data, size);
  auto req = halvik::tun::parseEchoRequest(pkt);
  if (!req) return 0;
  if (req->data.data() < data || req->data.data() + req->data.size() > data + size) abort();
  std::vector<uint8_t> out(28 + req->data.size());
  auto reply = halvik::tun::echoReply(out, req->identifier, req->sequence, req->data, req->dst,
                                      req->src);
  if (halvik::tun::InternetChecksum(reply.first(20)) != 0 ||
      halvik::tun::InternetChecksum(reply.subspan(20)) != 0)
    abort();
  return 0;
}
