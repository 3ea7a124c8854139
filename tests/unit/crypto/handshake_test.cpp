// The session handshake: a client and a server that agree on keys, message sizes, and the
// failures of each side.
#include <gtest/gtest.h>

#include "crypto/handshake.h"
#include "unit/crypto/hex.h"

namespace halvik::crypto {
namespace {

using testing::toHex;

// The same seed gives the same pair: seed 1 makes the private bytes 13, 14, up to 44. The result
// is dereferenced unchecked, which holds as long as KeyPairFromPrivate accepts any 32 bytes used
// here.
KeyPair pairOf(uint8_t seed) {
  Key k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed * 13 + i);
  return *KeyPairFromPrivate(k);
}

const std::vector<uint8_t> clientHello = {0x00, 0x02, 0x80, 0x80, 0x80, 0x04, 0x00, 0x00};
const std::vector<uint8_t> serverHello(60, 0x5A);

// What both ends hold after one exchange. The two Results are each side's own outcome, first is
// the client's opening message as sent, and clientStatic and clientPayload are what the server
// read out of that message.
struct Done {
  ClientHandshake::Result client;
  ServerHandshake::Result server;
  std::vector<uint8_t> first;
  Key clientStatic;
  std::vector<uint8_t> clientPayload;
};

// Runs the exchange in its only working order: the client's message feeds the server, whose reply
// feeds Finish. It uses EXPECT because ASSERT needs a void function, so a failed step is reported
// and the next line still dereferences its result.
Done handshake(const KeyPair& client, const KeyPair& server) {
  auto start = NewClientHandshake(client.Private, client.Public, server.Public, clientHello);
  EXPECT_TRUE(start) << start.error().text();
  auto srv = NewServerHandshake(server, start->Message);
  EXPECT_TRUE(srv) << srv.error().text();
  auto reply = srv->Reply(serverHello);
  EXPECT_TRUE(reply) << reply.error().text();
  auto fin = start->Handshake.Finish(reply->Message);
  EXPECT_TRUE(fin) << fin.error().text();
  return {std::move(*fin), std::move(*reply), start->Message, srv->ClientStatic(), srv->Payload()};
}

// True only if the packet opens and both number and payload come back unchanged. A refusal by Open
// gives false and not a test failure, so callers can also expect false for keys that must not
// match.
bool carries(const Keys& from, const Keys& to, uint64_t number) {
  std::vector<uint8_t> packet;
  const std::vector<uint8_t> payload = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  from.Seal(packet, number, payload);
  auto opened = to.Open(packet);
  return opened && opened->Number == number &&
         std::equal(payload.begin(), payload.end(), opened->Payload.begin(), opened->Payload.end());
}

TEST(Handshake, ClientAndServerAgree) {
  const KeyPair client = pairOf(1), server = pairOf(2);
  Done d = handshake(client, server);
  // The 32 bytes are the client's ephemeral public key, the 48 its encrypted static key (32 + 16
  // tag), then the payload with its own tag: 32 + 48 + 8 + 16 = 104.
  EXPECT_EQ(d.first.size(), 32 + 48 + clientHello.size() + 16);
  // The reply carries no static key, as the client knows it beforehand: 32 + 60 + 16 = 108.
  EXPECT_EQ(d.server.Message.size(), 32 + serverHello.size() + 16);
  EXPECT_EQ(toHex(d.clientStatic), toHex(client.Public));
  EXPECT_EQ(d.clientPayload, clientHello);
  EXPECT_EQ(d.client.Payload, serverHello);

  EXPECT_TRUE(carries(d.client.keys, d.server.keys, 0));
  EXPECT_TRUE(carries(d.server.keys, d.client.keys, 0));
  EXPECT_TRUE(carries(d.client.keys, d.server.keys, 1000));
  // Each side refuses its own direction.
  EXPECT_FALSE(carries(d.client.keys, d.client.keys, 1));
  EXPECT_FALSE(carries(d.server.keys, d.server.keys, 1));
}

TEST(Handshake, FreshEphemeralsGiveFreshKeys) {
  const KeyPair client = pairOf(3), server = pairOf(4);
  // Both runs use the same static keys and payloads and pass no ephemeral key, so a difference
  // between them can only come from the ephemerals drawn inside.
  Done a = handshake(client, server), b = handshake(client, server);
  EXPECT_NE(toHex(a.first), toHex(b.first));
  EXPECT_FALSE(carries(a.client.keys, b.server.keys, 7));
}

TEST(Handshake, FixedEphemeralIsDeterministic) {
  const KeyPair client = pairOf(5), server = pairOf(6);
  Key eph = pairOf(7).Private;
  auto a = NewClientHandshake(client.Private, client.Public, server.Public, clientHello, eph);
  auto b = NewClientHandshake(client.Private, client.Public, server.Public, clientHello, eph);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(toHex(a->Message), toHex(b->Message));
  // The message opens with the ephemeral public key in the clear, so its first 32 bytes must be
  // the public half of the private key passed in.
  EXPECT_EQ(toHex(std::span(a->Message).first(32)), toHex(pairOf(7).Public));
}

TEST(Handshake, ServerRejectsBadFirstMessages) {
  const KeyPair client = pairOf(8), server = pairOf(9), other = pairOf(10);
  auto start = NewClientHandshake(client.Private, client.Public, server.Public, clientHello);
  ASSERT_TRUE(start);
  auto flipped = start->Message;
  flipped[40] ^= 0x01;  // inside the encrypted static key
  auto tail = start->Message;
  tail.back() ^= 0x80;  // inside the payload's tag
  // The server is held by reference, so the pairs above have to outlive the table. The "too short"
  // case keeps 95 bytes, one below 32 + 48 + 16 = 96, the size of a first message with an empty
  // payload.
  struct Case {
    const char* name;
    const KeyPair& server;
    std::vector<uint8_t> message;
  } cases[] = {
      {"other server key", other, start->Message},
      {"static key corrupted", server, flipped},
      {"payload tag corrupted", server, tail},
      {"too short", server, std::vector<uint8_t>(start->Message.begin(), start->Message.begin() + 95)},
      {"empty", server, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // ASSERT returns from the enclosing function. Inside this lambda it ends only the current
    // case, and the loop goes on to the next.
    [&] {
      auto srv = NewServerHandshake(c.server, c.message);
      ASSERT_FALSE(srv) << c.name;
      // rfind with position 0 can match only at the start, so a result of 0 means the text begins
      // with this prefix.
      EXPECT_EQ(srv.error().text().rfind("handshake: ", 0), 0u) << srv.error().text();
    }();
  }
}

TEST(Handshake, ClientRejectsBadReplies) {
  const KeyPair client = pairOf(11), server = pairOf(12);
  // A complete exchange between the same two static pairs. Its reply is well formed but belongs to
  // another client ephemeral, which the last case relies on.
  auto reference = handshake(client, server);
  struct Case {
    const char* name;
    // The lambdas take their argument by value, so they damage a copy and the good reply stays
    // intact for the second Finish below. The "truncated" case keeps 47 bytes, one below the 32 +
    // 16 of a reply with an empty payload.
    std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> reply;
  } cases[] = {
      {"first byte flipped", [](auto r) { r[0] ^= 1; return r; }},
      {"tag flipped", [](auto r) { r.back() ^= 1; return r; }},
      {"truncated", [](auto r) { r.resize(47); return r; }},
      {"the first message echoed", [](auto) { return std::vector<uint8_t>(96, 0x11); }},
      {"reply to another handshake", [&](auto) { return reference.server.Message; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      // Each case needs a handshake of its own, because a Finish uses it up even when it fails.
      auto start = NewClientHandshake(client.Private, client.Public, server.Public, clientHello);
      ASSERT_TRUE(start);
      auto srv = NewServerHandshake(server, start->Message);
      auto reply = srv->Reply(serverHello);
      ASSERT_TRUE(reply);
      auto fin = start->Handshake.Finish(c.reply(reply->Message));
      ASSERT_FALSE(fin) << c.name;
      EXPECT_EQ(fin.error().text().rfind("handshake: ", 0), 0u) << fin.error().text();
      // The handshake is used up either way.
      auto again = start->Handshake.Finish(reply->Message);
      // This attempt got the undamaged reply, so the refusal comes from the used-up state and not
      // from the message.
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().text(), "handshake: not complete") << c.name;
    }();
  }
}

TEST(Handshake, EachSideFinishesOnce) {
  const KeyPair client = pairOf(13), server = pairOf(14);
  auto start = NewClientHandshake(client.Private, client.Public, server.Public, clientHello);
  auto srv = NewServerHandshake(server, start->Message);
  auto reply = srv->Reply(serverHello);
  ASSERT_TRUE(reply);
  // The same call with the same payload succeeded just before, so only the server's state can make
  // this one fail.
  auto second = srv->Reply(serverHello);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "handshake: not complete");
  ASSERT_TRUE(start->Handshake.Finish(reply->Message));
  auto again = start->Handshake.Finish(reply->Message);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "handshake: not complete");
}

}  // namespace
}  // namespace halvik::crypto
