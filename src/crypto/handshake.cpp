/*
 * Runs the one-round-trip handshake over noise::HandshakeState and turns the outcome into packet
 * keys. The client writes message 1 in NewClientHandshake and reads message 2 in Finish; the
 * server reads message 1 in NewServerHandshake and writes message 2 in Reply. Both ends split the
 * same chaining key and hand the two cipher states to newKeys in opposite order, so that one
 * side's sending key is the other's receiving key.
 */
#include "crypto/handshake.h"

namespace halvik::crypto {
namespace {

base::Error notComplete() { return base::New("handshake: not complete"); }

}  // namespace

base::Result<ClientStart> NewClientHandshake(const Key& staticPrivate, const Key& staticPublic,
                                             const Key& serverPublic,
                                             std::span<const uint8_t> payload,
                                             std::optional<Key> ephemeral) {
  const KeyPair self{staticPrivate, staticPublic};
  auto hs = noise::HandshakeState::Initiator(noise::sessionPrologue, self, serverPublic, ephemeral);
  if (!hs) return hs.error();
  auto msg = hs->WriteMessage(payload);
  if (!msg) return msg.error();
  return ClientStart{ClientHandshake(std::move(*hs)), std::move(*msg)};
}

base::Result<ClientHandshake::Result> ClientHandshake::Finish(std::span<const uint8_t> reply) {
  if (!hs) return notComplete();
  // Taken out before the reply is read, so a reply that fails to authenticate also uses the
  // handshake up, and a retry has to start from NewClientHandshake.
  noise::HandshakeState state = std::move(*hs);
  hs.reset();  // used once
  auto payload = state.ReadMessage(reply);
  if (!payload) return base::Errorf("handshake: {}", payload.error());
  if (!state.Complete()) return notComplete();
  auto [c1, c2] = state.Split();
  // Split gives the initiator-to-responder state first, and that is the one the client sends with.
  auto keys = newKeys(&c1, &c2);
  if (!keys) return base::Errorf("handshake: {}", keys.error());
  return Result{std::move(*keys), std::move(*payload)};
}

base::Result<ServerHandshake> NewServerHandshake(const KeyPair& server,
                                                 std::span<const uint8_t> first,
                                                 std::optional<Key> ephemeral) {
  auto hs = noise::HandshakeState::Responder(noise::sessionPrologue, server, ephemeral);
  if (!hs) return base::Errorf("handshake: {}", hs.error());
  // Has to precede the ServerHandshake, whose constructor copies the client's static key out of
  // the state; reading message 1 is what sets it.
  auto payload = hs->ReadMessage(first);
  if (!payload) return base::Errorf("handshake: {}", payload.error());
  return ServerHandshake(std::move(*hs), std::move(*payload));
}

base::Result<ServerHandshake::Result> ServerHandshake::Reply(std::span<const uint8_t> hello) {
  if (!hs) return notComplete();
  noise::HandshakeState state = std::move(*hs);
  hs.reset();
  auto msg = state.WriteMessage(hello);
  if (!msg) return base::Errorf("handshake: {}", msg.error());
  if (!state.Complete()) return notComplete();
  auto [c1, c2] = state.Split();
  auto keys = newKeys(&c2, &c1);  // the server sends with the responder-to-initiator key
  if (!keys) return base::Errorf("handshake: {}", keys.error());
  return Result{std::move(*keys), std::move(*msg)};
}

}  // namespace halvik::crypto
