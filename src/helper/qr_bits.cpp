#include "helper/qr_bits.h"

#include <qrencode.h>

#include <climits>
#include <memory>

namespace halvik::helper {

QRBits qrBits(std::string_view text) {
  if (text.empty() || text.size() > INT_MAX) return {};
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(text.size()),
                        reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M),
      &QRcode_free);
  if (!code || code->width <= 0) return {};
  QRBits out;
  out.size = code->width;
  const size_t n = static_cast<size_t>(out.size) * out.size;
  out.bits.resize(n);
  // The library's lowest bit of each module byte is its colour.
  for (size_t i = 0; i < n; i++) out.bits[i] = (code->data[i] & 1) ? '1' : '0';
  return out;
}

}  // namespace halvik::helper
