// Packet protection: sealing, opening, header protection and the reserved packet number.
#include <gtest/gtest.h>

#include <thread>

#include "crypto/aead.h"
#include "crypto/packet.h"
#include "unit/crypto/hex.h"

namespace halvik::crypto {
namespace {

using testing::fromHex;
using testing::fromHexArray;
using testing::toHex;

// Steps by 7 and wraps at 256: seed 6 starts 6, 13, 20. Neighbouring seeds give different keys.
Key keyOf(uint8_t seed) {
  Key k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + 7 * i);
  return k;
}

// Both sides of one set of transport keys, as a handshake leaves them.
struct Pair {
  Keys client, server;
};

// The client sends with keyOf(seed) and receives with keyOf(seed + 1), and the server has the two
// swapped. Seeds used together in a test must therefore lie more than one apart: pairOf(5) and
// pairOf(6) would share keyOf(6).
Pair pairOf(uint8_t seed) {
  noise::CipherState c1(keyOf(seed)), c2(keyOf(seed + 1));
  auto client = newKeys(&c1, &c2);
  auto server = newKeys(&c2, &c1);
  EXPECT_TRUE(client && server);
  return {*client, *server};
}

std::vector<uint8_t> payloadOf(size_t n) {
  std::vector<uint8_t> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 31 + 5);
  return p;
}

// Reads the packet number from the first 8 bytes, highest byte first; the caller must supply at
// least 8.
uint64_t bigEndian(const uint8_t* p) {
  uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n = n << 8 | p[i];
  return n;
}

TEST(HeaderMask, RFC9001ChaChaExample) {
  // RFC 9001, appendix A.5: QUIC's 5-byte mask is the start of this one.
  auto hp = fromHexArray<32>("25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4");
  auto sample = fromHexArray<16>("5e5cd55c41f69080575d7999c25a5bfb");
  auto mask = headerMask(hp, sample);
  // Ten hex digits are the five bytes that QUIC uses. This mask is longer, and the rest has no
  // counterpart in the RFC's example.
  EXPECT_EQ(toHex(mask).substr(0, 10), "aefefe7d03");
}

TEST(Keys, RoundTrips) {
  const Pair keys = pairOf(1);
  // Sizes lie on both sides of the 16-byte block and go up to a large datagram. 0x0102030405060708
  // has a different value in each byte, so a swapped byte order shows. The last number is 2^64 -
  // 2, just below the reserved one.
  struct Case {
    uint64_t number;
    size_t size;
  } cases[] = {{0, 0},  {1, 1},      {0x0102030405060708, 15}, {77, 16},
               {78, 17}, {1u << 20, 1326}, {~uint64_t{0} - 1, 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("number {} size {}", c.number, c.size));
    [&] {
      const auto payload = payloadOf(c.size);
      std::vector<uint8_t> packet;
      keys.client.Seal(packet, c.number, payload);
      // The overhead is 8 bytes of number and 16 of tag, so a payload of 1326 bytes makes a packet
      // of 1350.
      ASSERT_EQ(packet.size(), c.size + packetOverhead);
      EXPECT_NE(bigEndian(packet.data()), c.number) << "header left unmasked";

      // Open works inside the packet: it unmasks the number and decrypts where the bytes lie, and
      // Payload is a view into that buffer. The packet must therefore be writable and outlive the
      // result.
      auto opened = keys.server.Open(packet);
      ASSERT_TRUE(opened) << opened.error().text();
      EXPECT_EQ(opened->Number, c.number);
      EXPECT_EQ(toHex(opened->Payload), toHex(payload));
      EXPECT_EQ(opened->Payload.data(), packet.data() + packetNumberLen) << "not opened in place";
      EXPECT_EQ(bigEndian(packet.data()), c.number) << "number not unmasked in the buffer";
    }();
  }
}

TEST(Keys, SealsInPlaceAndAppends) {
  const Pair keys = pairOf(2);
  const auto payload = payloadOf(100);
  std::vector<uint8_t> separate;
  keys.server.Seal(separate, 9, payload);

  // Built in the packet buffer itself, as the sender does.
  std::vector<uint8_t> buf(payload.size() + packetOverhead);
  std::copy(payload.begin(), payload.end(), buf.begin() + packetNumberLen);
  // The plaintext already lies where its ciphertext will go, at bytes 8 to 107 of the 124, so
  // sealing has to work with input and output overlapping exactly.
  auto packet = keys.server.SealInto(buf, 9, std::span(buf).subspan(packetNumberLen, payload.size()));
  EXPECT_EQ(toHex(packet), toHex(separate));

  // Appending keeps what the buffer held.
  std::vector<uint8_t> out = {0xAA, 0xBB};
  keys.server.Seal(out, 9, payload);
  ASSERT_EQ(out.size(), 2 + separate.size());
  EXPECT_EQ(out[0], 0xAA);
  EXPECT_EQ(toHex(std::span(out).subspan(2)), toHex(separate));
}

TEST(Keys, EveryBitFlipFailsAuthentication) {
  const Pair keys = pairOf(3);
  std::vector<uint8_t> sealed;
  keys.client.Seal(sealed, 123456789, payloadOf(29));
  // The packet has 29 + 24 = 53 bytes, so 424 flips cover the masked number, the ciphertext and
  // the tag. A flip in bytes 8 to 23 also changes the sample from which the header mask is made,
  // so the number is unmasked wrongly as well.
  for (size_t bit = 0; bit < sealed.size() * 8; ++bit) {
    // A fresh copy each time, since Open writes to the buffer it is given, and the flips must not
    // add up.
    auto packet = sealed;
    packet[bit / 8] ^= uint8_t(1) << (bit % 8);
    auto opened = keys.server.Open(packet);
    ASSERT_FALSE(opened) << "bit " << bit;
    // Checks the error's identity and not only its text, so that callers can tell this failure
    // apart with base::Is.
    EXPECT_TRUE(base::Is(opened.error(), errPacketAuth));
    EXPECT_EQ(opened.error().text(), "packet authentication failed");
  }
  EXPECT_TRUE(keys.server.Open(sealed)) << "the unflipped packet must still open";
}

TEST(Keys, ShortInputsFailUntouched) {
  const Pair keys = pairOf(4);
  // An empty payload still makes 24 bytes, so 23 is the longest input that cannot be a packet. It
  // has to be refused before anything is unmasked, or the comparison with before would fail.
  for (size_t n : {0, 1, 8, 23}) {
    auto packet = payloadOf(n);
    const auto before = packet;
    auto opened = keys.server.Open(packet);
    ASSERT_FALSE(opened) << n;
    EXPECT_EQ(opened.error().text(), "packet authentication failed");
    EXPECT_EQ(packet, before) << n;
  }
}

// The receiver opens a datagram where the socket read left it into a buffer of its own: the
// datagram stays as it came whether or not it opens (the server compares a failed one with the
// first handshake message).
TEST(Keys, OpensIntoAnotherBufferLeavingThePacketAsItCame) {
  const Pair keys = pairOf(11);
  std::vector<uint8_t> sealed;
  keys.client.Seal(sealed, 4242, payloadOf(300));
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    bool opens;
  } cases[] = {
      {"sealed", sealed, true},
      {"number flipped", sealed, false},
      {"tag flipped", sealed, false},
      {"short", std::vector<uint8_t>(sealed.begin(), sealed.begin() + 23), false},
  };
  // The damage is applied by position, so the order of the table matters. Byte 3 lies in the
  // masked number, and the last byte in the tag.
  cases[1].packet[3] ^= 0x10;
  cases[2].packet.back() ^= 0x01;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto packet = c.packet;
    // Five bytes longer than the packet and filled with 0xEE, so that a write reaching the last
    // byte shows in the final check.
    std::vector<uint8_t> out(packet.size() + 5, 0xEE);
    auto opened = keys.server.OpenTo(packet, out);
    EXPECT_EQ(packet, c.packet) << "the packet was written to";
    EXPECT_EQ(opened.ok(), c.opens);
    // A refused packet has no Payload to look at. The second condition stops here too if a damaged
    // packet opened, which the line above has already reported.
    if (!opened.ok() || !c.opens) continue;
    EXPECT_EQ(opened->Number, 4242u);
    EXPECT_EQ(toHex(opened->Payload), toHex(payloadOf(300)));
    EXPECT_EQ(opened->Payload.data(), out.data() + packetNumberLen);
    EXPECT_EQ(bigEndian(out.data()), 4242u) << "number not unmasked in out";
    EXPECT_EQ(out.back(), 0xEE) << "written past the packet's length";
  }
}

// The packet is sealed with keyOf(5). The other handshake's server expects keyOf(9), and the
// sending client itself receives with keyOf(6), so neither may open it.
TEST(Keys, WrongKeysAndWrongDirectionFail) {
  const Pair a = pairOf(5), b = pairOf(9);
  std::vector<uint8_t> sealed;
  a.client.Seal(sealed, 5, payloadOf(64));
  struct Case {
    const char* name;
    const Keys& opener;
  } cases[] = {{"other handshake", b.server}, {"own send direction", a.client}};
  for (const auto& c : cases) {
    auto packet = sealed;
    auto opened = c.opener.Open(packet);
    EXPECT_FALSE(opened) << c.name;
  }
}

// A packet built by hand the way Seal builds it, with the header-protection key derived
// independently: the encryption of 32 zero bytes under nonce 2^64 - 1 with "hk2 hp".
std::vector<uint8_t> handBuilt(const Key& key, uint64_t number, std::span<const uint8_t> payload) {
  // Sealing 32 zero bytes gives 32 bytes of ciphertext and a 16-byte tag. Only the ciphertext
  // becomes the key; the tag is dropped.
  std::array<uint8_t, 48> hpOut;
  const std::array<uint8_t, 32> zero{};
  const std::array<uint8_t, 6> label = {'h', 'k', '2', ' ', 'h', 'p'};
  aead::seal(key, ~uint64_t{0}, label, zero, hpOut.data());
  Key hp;
  std::copy_n(hpOut.begin(), 32, hp.begin());

  std::vector<uint8_t> packet(8 + payload.size() + 16);
  // The number goes in with its highest byte first: 5 becomes seven zero bytes and then 05.
  for (int i = 0; i < 8; ++i) packet[i] = static_cast<uint8_t>(number >> (56 - 8 * i));
  // The plain number is the associated data, so this has to come before the masking below; sealing
  // over a masked header would give a tag that the opener could not match.
  aead::seal(key, number, std::span(packet).first(8), payload, packet.data() + 8);
  // The sample is the 16 bytes right after the number. With an empty payload these would be the
  // tag, so there are enough bytes at any size.
  auto mask = headerMask(hp, std::span<const uint8_t, 16>(packet.data() + 8, 16));
  for (int i = 0; i < 8; ++i) packet[i] ^= mask[i];
  return packet;
}

TEST(Keys, ReservedPacketNumberIsRefused) {
  const Pair keys = pairOf(6);
  const auto payload = payloadOf(32);

  // Shows first that a hand-built packet with an ordinary number equals Seal's output and opens.
  // The refusal further down can then only be due to the number. keyOf(6) is the key the client of
  // pairOf(6) sends with.
  auto ordinary = handBuilt(keyOf(6), 5, payload);
  std::vector<uint8_t> sealed;
  keys.client.Seal(sealed, 5, payload);
  EXPECT_EQ(toHex(ordinary), toHex(sealed)) << "hand-built packet differs from Seal";
  ASSERT_TRUE(keys.server.Open(ordinary));

  // The same construction with the nonce that made the header-protection keys.
  auto reserved = handBuilt(keyOf(6), reservedPacketNumber, payload);
  auto opened = keys.server.Open(reserved);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "packet authentication failed");
}

TEST(KeysDeathTest, SealRefusesReservedNumber) {
  const Pair keys = pairOf(7);
  std::vector<uint8_t> out;
  // GoogleTest runs the statement in a child process and passes only if that process dies with
  // "reserved" in its error output.
  EXPECT_DEATH(keys.client.Seal(out, reservedPacketNumber, payloadOf(4)), "reserved");
}

TEST(NewKeys, MissingCipherState) {
  // The second state is built without a key. newKeys must refuse it in either position, with the
  // same error as for a null pointer.
  noise::CipherState keyed(keyOf(1)), keyless;
  struct Case {
    const noise::CipherState* send;
    const noise::CipherState* recv;
  } cases[] = {{nullptr, &keyed}, {&keyed, nullptr}, {&keyless, &keyed}, {&keyed, &keyless}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
    [&] {
      auto k = newKeys(c.send, c.recv);
      ASSERT_FALSE(k);
      EXPECT_EQ(k.error().text(), "missing cipher state");
    }();
  }
}

TEST(Keys, AlternatingKeysOnOneThread) {
  // A thread's cipher contexts keep the last key; switching Keys must re-key them every time.
  const Pair a = pairOf(20), b = pairOf(40);
  const auto payload = payloadOf(50);
  for (int i = 0; i < 6; ++i) {
    const Pair& k = i % 2 ? b : a;
    const Pair& other = i % 2 ? a : b;
    std::vector<uint8_t> packet;
    k.client.Seal(packet, i, payload);
    auto copy = packet;
    // Opening with the wrong keys is tried on a copy, because Open writes to its buffer and the
    // packet is still needed for the right keys. It also puts the other key into the thread's
    // contexts just before the real Open.
    EXPECT_FALSE(other.server.Open(copy)) << i;
    auto opened = k.server.Open(packet);
    ASSERT_TRUE(opened) << i;
    EXPECT_EQ(toHex(opened->Payload), toHex(payload));
  }
}

TEST(Keys, SharedAcrossThreads) {
  // One sender and several receivers use the same Keys at once.
  const Pair keys = pairOf(8);
  constexpr int threads = 4, perThread = 300;
  std::vector<std::thread> pool;
  // Sized before any thread starts and written by each thread only at its own index, so no lock is
  // needed. A vector<bool> would not do, since its neighbouring elements share bytes.
  std::vector<int> good(threads);
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      std::vector<uint8_t> packet;
      for (int i = 0; i < perThread; ++i) {
        // Gives each thread its own range, 0 to 299 for the first and 300 to 599 for the second,
        // so no number, and so no nonce, is used twice under the shared key.
        const uint64_t number = uint64_t(t) * perThread + i;
        auto payload = payloadOf(100 + i % 50);
        // Seal appends to what the vector holds, so without this the next packet would start
        // behind the last one and Open would get both.
        packet.clear();
        keys.client.Seal(packet, number, payload);
        auto opened = keys.server.Open(packet);
        // Adds 1 only if the packet opened with its own number and payload. A failure just leaves
        // the count short, and the main thread reports it afterwards.
        good[t] += opened && opened->Number == number &&
                   std::equal(payload.begin(), payload.end(), opened->Payload.begin(),
                              opened->Payload.end());
      }
    });
  // The joins must come before the counts are read, as they make each thread's writes visible
  // here.
  for (auto& t : pool) t.join();
  for (int t = 0; t < threads; ++t) EXPECT_EQ(good[t], perThread) << t;
}

}  // namespace
}  // namespace halvik::crypto
