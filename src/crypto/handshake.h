// The two sides of the session handshake: client (initiator) and server (responder).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "crypto/keys.h"
#include "crypto/noise.h"
#include "crypto/packet.h"

namespace halvik::crypto {

// The client's handshake between its first message and the server's reply. Used once.
class ClientHandshake {
 public:
  struct Result {
    Keys keys;
    std::vector<uint8_t> Payload;  // the server hello
  };

  explicit ClientHandshake(noise::HandshakeState hs) : hs(std::move(hs)) {}

  // Reads the server's reply. Failures are wrapped as "handshake: %w"; a second call fails
  // with "handshake: not complete".
  base::Result<Result> Finish(std::span<const uint8_t> reply);

 private:
  std::optional<noise::HandshakeState> hs;
};

struct ClientStart {
  ClientHandshake Handshake;
  std::vector<uint8_t> Message;  // the first message, carrying the client hello
};

// Starts an IK handshake as initiator with the session prologue; payload is the client hello.
// ephemeral replaces the fresh random ephemeral key (tests only).
base::Result<ClientStart> NewClientHandshake(const Key& staticPrivate, const Key& staticPublic,
                                             const Key& serverPublic,
                                             std::span<const uint8_t> payload,
                                             std::optional<Key> ephemeral = std::nullopt);

// The server's side: reads the client's first message, then replies once.
class ServerHandshake {
 public:
  struct Result {
    Keys keys;                     // send = server to client
    std::vector<uint8_t> Message;  // the reply, carrying the server hello
  };

  ServerHandshake(noise::HandshakeState hs, std::vector<uint8_t> payload)
      : hs(std::move(hs)), clientStatic(this->hs->remoteStatic()), payload(std::move(payload)) {}

  const Key& ClientStatic() const { return clientStatic; }
  const std::vector<uint8_t>& Payload() const { return payload; }  // the client hello

  // Writes the reply; a second call fails with "handshake: not complete".
  base::Result<Result> Reply(std::span<const uint8_t> payload);

 private:
  std::optional<noise::HandshakeState> hs;
  Key clientStatic;
  std::vector<uint8_t> payload;
};

// Reads a client's first message with the server's static key pair. Failures are wrapped as
// "handshake: %w".
base::Result<ServerHandshake> NewServerHandshake(const KeyPair& server,
                                                 std::span<const uint8_t> first,
                                                 std::optional<Key> ephemeral = std::nullopt);

}  // namespace halvik::crypto
