// The handshake state machine against the public Noise vectors for
// Noise_IK_25519_ChaChaPoly_BLAKE2s, both roles, every vector and message.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <sstream>

#include "crypto/noise.h"
#include "support/shared_dir.h"
#include "unit/crypto/hex.h"

namespace halvik::crypto::noise {
namespace {

using testing::fromHex;
using testing::fromHexArray;
using testing::toHex;

struct Message {
  std::vector<uint8_t> payload;
  std::vector<uint8_t> ciphertext;
};

// One test vector in the form that run() takes, whichever file it came from. The messages are in
// sending order, starting with the initiator's.
struct Vector {
  std::string source;
  std::vector<uint8_t> prologue;
  Key initStatic, initEphemeral, respStatic, respEphemeral;
  std::optional<Key> initRemoteStatic;  // when the file states it
  // Set only when the vector states it; run() then compares it as well, and otherwise just checks
  // that both sides agree.
  std::optional<Hash> handshakeHash;
  std::vector<Message> messages;
};

constexpr char jsonFile[] = "vectors/noise-ik-25519-chachapoly-blake2s.json";
constexpr char flynnFile[] = "vectors/noise-ik-25519-chachapoly-blake2s.flynn-vectors.txt";

std::vector<Vector> loadJSON() {
  std::vector<Vector> out;
  auto doc = nlohmann::json::parse(testing::readShared(jsonFile));
  for (const auto& v : doc.at("vectors")) {
    // The protocol is named under either of two keys, depending on the vector.
    std::string name = v.contains("protocol_name") ? v["protocol_name"] : v["name"];
    if (name != "Noise_IK_25519_ChaChaPoly_BLAKE2s") continue;
    // Vector keeps a single prologue for both roles, which is right only while the two sides state
    // the same one.
    EXPECT_EQ(v["init_prologue"], v["resp_prologue"]);
    Vector t;
    // The number counts the vectors kept so far, starting at 0, and not the position in the file,
    // because other protocols are skipped before this line.
    t.source = fmt::format("json #{}", out.size());
    t.prologue = fromHex(v["init_prologue"].get<std::string>());
    t.initStatic = fromHexArray<32>(v["init_static"].get<std::string>());
    t.initEphemeral = fromHexArray<32>(v["init_ephemeral"].get<std::string>());
    t.respStatic = fromHexArray<32>(v["resp_static"].get<std::string>());
    t.respEphemeral = fromHexArray<32>(v["resp_ephemeral"].get<std::string>());
    t.initRemoteStatic = fromHexArray<32>(v["init_remote_static"].get<std::string>());
    // On a const json object operator[] needs the key to be there, so an optional field has to be
    // looked for first.
    if (v.contains("handshake_hash"))
      t.handshakeHash = fromHexArray<32>(v["handshake_hash"].get<std::string>());
    for (const auto& m : v.at("messages"))
      t.messages.push_back({fromHex(m["payload"].get<std::string>()),
                            fromHex(m["ciphertext"].get<std::string>())});
    out.push_back(std::move(t));
  }
  return out;
}

// Blocks of key=value lines separated by blank lines; an absent prologue is empty.
std::vector<Vector> loadFlynn() {
  std::vector<Vector> out;
  std::istringstream in(testing::readShared(flynnFile));
  std::map<std::string, std::string> block;
  // Turns the lines gathered so far into one Vector and empties the map for the next block. An
  // empty map is skipped, so several blank lines in a row add nothing.
  auto flush = [&] {
    if (block.empty()) return;
    EXPECT_EQ(block["handshake"], "Noise_IK_25519_ChaChaPoly_BLAKE2s");
    Vector t;
    t.source = fmt::format("flynn #{}", out.size());
    t.prologue = fromHex(block["prologue"]);
    // operator[] on the map gives an empty string for a missing name. fromHexArray then throws on
    // the length, so a block without one of its keys cannot pass unnoticed.
    t.initStatic = fromHexArray<32>(block["init_static"]);
    t.initEphemeral = fromHexArray<32>(block["gen_init_ephemeral"]);
    t.respStatic = fromHexArray<32>(block["resp_static"]);
    t.respEphemeral = fromHexArray<32>(block["gen_resp_ephemeral"]);
    // Messages are numbered from 0 without gaps; the first missing payload ends the list.
    for (int i = 0;; ++i) {
      auto p = block.find(fmt::format("msg_{}_payload", i));
      if (p == block.end()) break;
      t.messages.push_back({fromHex(p->second), fromHex(block[fmt::format("msg_{}_ciphertext", i)])});
    }
    out.push_back(std::move(t));
    block.clear();
  };
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) {
      flush();
      continue;
    }
    auto eq = line.find('=');
    EXPECT_NE(eq, std::string::npos) << line;
    // The EXPECT above records the bad line but does not leave the function, and substr below
    // would go wrong with npos, so the line is skipped here.
    if (eq == std::string::npos) continue;
    block[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // The last block may end with the file and not with a blank line, and would be lost without this
  // call.
  flush();
  return out;
}

// Runs one vector: every message is written by its sender and compared with the vector's
// ciphertext, then read by the other side and compared with the payload. Messages alternate
// initiator, responder, initiator, ...; from the third on they are transport messages.
void run(const Vector& v) {
  SCOPED_TRACE(v.source);
  auto initKeys = KeyPairFromPrivate(v.initStatic);
  auto respKeys = KeyPairFromPrivate(v.respStatic);
  ASSERT_TRUE(initKeys && respKeys);
  if (v.initRemoteStatic) {
    ASSERT_EQ(toHex(respKeys->Public), toHex(*v.initRemoteStatic));
  }

  // Fixing both ephemeral keys makes the output repeatable, so it can be compared byte for byte.
  // The initiator is given the responder's static key up front, as the IK pattern requires; the
  // responder learns the initiator's from the first message.
  auto init = HandshakeState::Initiator(v.prologue, *initKeys, respKeys->Public, v.initEphemeral);
  auto resp = HandshakeState::Responder(v.prologue, *respKeys, v.respEphemeral);
  ASSERT_TRUE(init && resp);
  // The loop below reads messages 0 and 1 without a check of its own.
  ASSERT_GE(v.messages.size(), 2u);

  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(fmt::format("handshake message {}", i));
    HandshakeState& writer = i == 0 ? *init : *resp;
    HandshakeState& reader = i == 0 ? *resp : *init;
    auto ct = writer.WriteMessage(v.messages[i].payload);
    ASSERT_TRUE(ct) << ct.error().text();
    EXPECT_EQ(toHex(*ct), toHex(v.messages[i].ciphertext));
    // The reader gets the vector's ciphertext and not the one just written, so reading is tested
    // against the public data independently of the writer.
    auto pt = reader.ReadMessage(v.messages[i].ciphertext);
    ASSERT_TRUE(pt) << pt.error().text();
    EXPECT_EQ(toHex(*pt), toHex(v.messages[i].payload));
  }
  ASSERT_TRUE(init->Complete() && resp->Complete());
  EXPECT_EQ(toHex(init->remoteStatic()), toHex(respKeys->Public));
  EXPECT_EQ(toHex(resp->remoteStatic()), toHex(initKeys->Public));
  EXPECT_EQ(toHex(init->handshakeHash()), toHex(resp->handshakeHash()));
  if (v.handshakeHash) {
    EXPECT_EQ(toHex(init->handshakeHash()), toHex(*v.handshakeHash));
  }

  // Split returns the initiator-to-responder cipher first on both sides. That is the initiator's
  // sending half but the responder's receiving half, hence the swapped names.
  auto [initSend, initRecv] = init->Split();
  auto [respRecv, respSend] = resp->Split();
  for (size_t i = 2; i < v.messages.size(); ++i) {
    SCOPED_TRACE(fmt::format("transport message {}", i));
    // Message 2 comes from the initiator and message 3 from the responder. Each cipher counts its
    // own nonce, so the messages have to be run in order and none skipped.
    bool fromInit = i % 2 == 0;
    auto ct = (fromInit ? initSend : respSend).EncryptWithAd({}, v.messages[i].payload);
    ASSERT_TRUE(ct);
    EXPECT_EQ(toHex(*ct), toHex(v.messages[i].ciphertext));
    auto pt = (fromInit ? respRecv : initRecv).DecryptWithAd({}, v.messages[i].ciphertext);
    ASSERT_TRUE(pt) << pt.error().text();
    EXPECT_EQ(toHex(*pt), toHex(v.messages[i].payload));
  }
}

TEST(NoiseVectors, JSONCollections) {
  HALVIK_REQUIRE_SHARED();
  auto vectors = loadJSON();
  // Without this, a file in which no vector matched would run an empty loop and pass.
  ASSERT_FALSE(vectors.empty());
  for (const auto& v : vectors) run(v);
}

TEST(NoiseVectors, FlynnBlocks) {
  HALVIK_REQUIRE_SHARED();
  auto vectors = loadFlynn();
  ASSERT_FALSE(vectors.empty());
  for (const auto& v : vectors) run(v);
}

}  // namespace
}  // namespace halvik::crypto::noise
