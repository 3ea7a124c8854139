// TLS extension type numbers, shared by the code that writes a ClientHello and the code that
// reads the hello messages.
#pragma once

#include <cstdint>

namespace halvik::tls {

inline constexpr uint16_t kExtServerName = 0x0000;
inline constexpr uint16_t kExtStatusRequest = 0x0005;
inline constexpr uint16_t kExtSupportedGroups = 0x000A;
inline constexpr uint16_t kExtEcPointFormats = 0x000B;
inline constexpr uint16_t kExtSignatureAlgorithms = 0x000D;
inline constexpr uint16_t kExtAlpn = 0x0010;
inline constexpr uint16_t kExtSct = 0x0012;
inline constexpr uint16_t kExtExtendedMasterSecret = 0x0017;
inline constexpr uint16_t kExtCompressCertificate = 0x001B;
inline constexpr uint16_t kExtSessionTicket = 0x0023;
inline constexpr uint16_t kExtPreSharedKey = 0x0029;
inline constexpr uint16_t kExtEarlyData = 0x002A;
inline constexpr uint16_t kExtSupportedVersions = 0x002B;
inline constexpr uint16_t kExtCookie = 0x002C;
inline constexpr uint16_t kExtPskModes = 0x002D;
inline constexpr uint16_t kExtKeyShare = 0x0033;
inline constexpr uint16_t kExtAlps = 0x44CD;
inline constexpr uint16_t kExtEch = 0xFE0D;
inline constexpr uint16_t kExtRenegotiationInfo = 0xFF01;

}  // namespace halvik::tls
