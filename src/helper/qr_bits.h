// The QR symbol of a text as the app draws it: modules on a side and one character per module.
#pragma once

#include <string>
#include <string_view>

namespace halvik::helper {

struct QRBits {
  int size = 0;      // modules on a side, no quiet zone; 0 when there is no symbol
  std::string bits;  // size × size characters, rows top to bottom, "1" dark and "0" light
};

// Encodes text's bytes as a QR code (ISO/IEC 18004) at error-correction level M. The empty
// text, and a text too long for any symbol, give size 0.
QRBits qrBits(std::string_view text);

}  // namespace halvik::helper
