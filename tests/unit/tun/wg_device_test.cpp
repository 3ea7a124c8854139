// The one-packet Device over a batch adapter.
#include "tun/wg_device.h"

#include <gtest/gtest.h>

#include <deque>

namespace halvik::tun {
namespace {

using Bytes = std::vector<uint8_t>;

// Hands out scripted batches and records what is written.
class scriptedAdapter final : public batchAdapter {
 public:
  explicit scriptedAdapter(int batch) : batch_(batch) {}
  std::deque<std::vector<Bytes>> batches;
  int reads = 0;
  std::vector<Bytes> written;
  std::vector<size_t> offsets;

  base::Error Close() override { return {}; }
  int BatchSize() const override { return batch_; }
  // Packets at odd places of a batch come with their checksums checked.
  bool Checked(int i) const override { return i % 2 == 1; }
  base::Result<int> Read(std::span<std::vector<uint8_t>> bufs, std::span<size_t> sizes,
                         size_t offset) override {
    // Counted before the script is looked at, so empty batches and the failing read at the end
    // count as well.
    ++reads;
    // A script that has run out acts as a closed adapter, which gives the tests a definite end.
    if (batches.empty()) return base::ErrClosed;
    auto b = batches.front();
    batches.pop_front();
    EXPECT_LE(b.size(), bufs.size());
    for (size_t i = 0; i < b.size(); ++i) {
      // The packet goes behind the headroom, while its size leaves the headroom out. An empty
      // batch touches no buffer and returns 0, which is not an error.
      std::copy(b[i].begin(), b[i].end(), bufs[i].begin() + offset);
      sizes[i] = b[i].size();
    }
    return static_cast<int>(b.size());
  }
  base::Error Write(std::span<const std::span<const uint8_t>> bufs, size_t offset) override {
    // The spans include the headroom; it is cut off here, so written holds bare packets and
    // offsets keeps the headroom used.
    for (auto b : bufs) written.emplace_back(b.begin() + offset, b.end());
    offsets.push_back(offset);
    return {};
  }

 private:
  int batch_;
};

TEST(WGDevice, BatchesAreHandedOutOnePacketAtATime) {
  struct Case {
    int batchSize;
    std::deque<std::vector<Bytes>> batches;
    std::vector<Bytes> packets;
    std::vector<int> readsSeen;  // adapter reads made by the time each packet is handed out
  } cases[] = {
      // One adapter read per packet.
      {1, {{{1}}, {{2, 2}}, {{3}}}, {{1}, {2, 2}, {3}}, {1, 2, 3}},
      // One read for the batch of three, then two more (the empty batch is read again).
      {3, {{{1}, {2, 2}, {3, 3, 3}}, {}, {{4}}}, {{1}, {2, 2}, {3, 3, 3}, {4}}, {1, 1, 1, 3}},
  };
  for (auto& c : cases) {
    auto owned = std::make_unique<scriptedAdapter>(c.batchSize);
    // The device takes ownership below; this pointer stays usable for the counters as long as d
    // lives.
    auto* a = owned.get();
    a->batches = c.batches;
    wgDevice d(std::move(owned));
    Bytes buf(8);
    std::vector<Bytes> got;
    std::vector<int> readsSeen;
    for (size_t i = 0; i < c.packets.size(); ++i) {
      auto n = d.Read(buf);
      ASSERT_TRUE(n) << "batch " << c.batchSize;
      got.emplace_back(buf.begin(), buf.begin() + static_cast<long>(*n));
      // Noted right after each packet, so a read made too early or too often shows at the packet
      // where it happened.
      readsSeen.push_back(a->reads);
    }
    EXPECT_EQ(got, c.packets) << "batch " << c.batchSize;
    EXPECT_EQ(readsSeen, c.readsSeen) << "batch " << c.batchSize;
    // All packets are out, so this call reaches the adapter again and must pass its error on.
    EXPECT_FALSE(d.Read(buf)) << "the adapter's error";
  }
}

TEST(WGDevice, EachPacketCarriesItsOwnCheckedFlag) {
  auto owned = std::make_unique<scriptedAdapter>(3);
  owned->batches = {{{1}, {2}, {3}}, {{4}, {5}}};
  wgDevice d(std::move(owned));
  Bytes buf(8);
  std::vector<bool> got;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(d.Read(buf));
    got.push_back(d.LastChecked());
  }
  // The places within the batches are 0, 1, 2 and then 0, 1, and odd places are checked. A flag
  // counted across batches would give true for the fourth packet and false for the fifth.
  EXPECT_EQ(got, (std::vector<bool>{false, true, false, false, true}));
}

TEST(WGDevice, LongPacketIsCutToTheBuffer) {
  auto owned = std::make_unique<scriptedAdapter>(1);
  owned->batches = {{{1, 2, 3, 4, 5}}};
  wgDevice d(std::move(owned));
  Bytes buf(3);
  auto n = d.Read(buf);
  ASSERT_TRUE(n);
  // The result is the number of bytes copied, 3, and not the packet's own length of 5.
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(buf, (Bytes{1, 2, 3}));
}

TEST(WGDevice, WriteHandsTheAdapterOnePacketAfterTheHeadroom) {
  auto owned = std::make_unique<scriptedAdapter>(1);
  auto* a = owned.get();
  wgDevice d(std::move(owned));
  Bytes pkt{0x45, 1, 2, 3};
  auto n = d.Write(pkt);
  ASSERT_TRUE(n);
  // The count covers the caller's 4 bytes only, without the headroom put in front for the adapter.
  EXPECT_EQ(*n, 4u);
  ASSERT_EQ(a->written.size(), 1u);
  // As the adapter strips the offset it was given, equality shows that the packet begins exactly
  // there and nothing follows it.
  EXPECT_EQ(a->written[0], pkt);
  EXPECT_EQ(a->offsets, std::vector<size_t>{kHeadroom});
}

}  // namespace
}  // namespace halvik::tun
