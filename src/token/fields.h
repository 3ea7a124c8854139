// The field encoding of credential bodies: a type byte, an unsigned LEB128 length and the value,
// repeated to the end of the body. Reading and writing live together so both sides agree.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "token/token.h"

namespace halvik::token {

// Field type numbers of token and access-key bodies.
namespace field {
inline constexpr uint8_t kSerial = 1;
inline constexpr uint8_t kExpiry = 2;
inline constexpr uint8_t kServerKey = 3;
inline constexpr uint8_t kLogKey = 4;
inline constexpr uint8_t kEndpoint = 5;
inline constexpr uint8_t kCert = 6;
inline constexpr uint8_t kSub = 7;
inline constexpr uint8_t kSecret = 8;
}  // namespace field

// Field type numbers inside an endpoint field.
namespace endpoint_field {
inline constexpr uint8_t kAddr = 1;
inline constexpr uint8_t kTransports = 2;
inline constexpr uint8_t kUDPPort = 3;
inline constexpr uint8_t kRealityPub = 4;
inline constexpr uint8_t kSNI = 5;
inline constexpr uint8_t kShortID = 6;
}  // namespace endpoint_field

// Field type numbers of a directory cert body.
namespace cert_field {
inline constexpr uint8_t kKey = 1;
inline constexpr uint8_t kExpiry = 2;
}  // namespace cert_field

using FieldVisitor = std::function<base::Error(uint8_t type, ByteView value)>;

// Calls visit with each field of body in order. Stops at the first error visit returns and
// returns it; a length that cannot be read or a value past the end is ErrTruncatedField.
base::Error fields(ByteView body, const FieldVisitor& visit);

// The number held by a number field: one varint that fills value exactly, else ErrBadNumber.
base::Result<uint64_t> uintOf(ByteView value);

// Appends an unsigned LEB128 varint.
void appendUvarint(Bytes& out, uint64_t v);
// Appends one field.
void appendField(Bytes& out, uint8_t type, ByteView value);
void appendField(Bytes& out, uint8_t type, std::string_view value);
void appendUintField(Bytes& out, uint8_t type, uint64_t v);

}  // namespace halvik::token
