#include "helper/qr_bits.h"

#include <gtest/gtest.h>

#include <string>

namespace halvik::helper {
namespace {

// The error-correction level written in a symbol's format information (read beside the
// top-left finder pattern and unmasked): 0 is M, 1 L, 2 H, 3 Q.
int formatLevel(const QRBits& q) {
  auto dark = [&](int row, int col) { return q.bits[size_t(row) * q.size + col] == '1'; };
  int word = 0;
  // Bits 14..9 along row 8, then bits 8 and 7 at (8,7) and (8,8), bit 6 at (7,8), 5..0 up
  // column 8.
  for (int col = 0; col <= 5; col++) word = (word << 1) | dark(8, col);
  word = (word << 1) | dark(8, 7);
  word = (word << 1) | dark(8, 8);
  word = (word << 1) | dark(7, 8);
  for (int row = 5; row >= 0; row--) word = (word << 1) | dark(row, 8);
  word ^= 0x5412;
  return word >> 13;
}

bool hasFinderAt(const QRBits& q, int top, int left) {
  for (int r = 0; r < 7; r++)
    for (int c = 0; c < 7; c++) {
      const bool ring = r == 0 || r == 6 || c == 0 || c == 6;
      const bool core = r >= 2 && r <= 4 && c >= 2 && c <= 4;
      if ((q.bits[size_t(top + r) * q.size + left + c] == '1') != (ring || core)) return false;
    }
  return true;
}

TEST(QRBits, SymbolsAtLevelM) {
  struct Case {
    const char* name;
    std::string text;
    int size;  // 17 + 4 × version
  };
  const Case cases[] = {
      {"short link", "https://halvik.example/r/ABC123", 29},                  // version 3
      {"one byte", "x", 21},                                                  // version 1
      {"long link", "https://halvik.example/r/" + std::string(300, 'q'), 69},  // version 13
      {"bytes with a zero", std::string("a\0b", 3), 21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QRBits q = qrBits(c.text);
    EXPECT_EQ(q.size, c.size);
    if (q.size < 21) continue;
    EXPECT_EQ(q.bits.size(), size_t(q.size) * q.size);
    EXPECT_EQ(q.bits.find_first_not_of("01"), std::string::npos);
    EXPECT_TRUE(hasFinderAt(q, 0, 0));
    EXPECT_TRUE(hasFinderAt(q, 0, q.size - 7));
    EXPECT_TRUE(hasFinderAt(q, q.size - 7, 0));
    EXPECT_EQ(formatLevel(q), 0);
  }
}

TEST(QRBits, NoSymbol) {
  // Version 40 at level M holds 2331 bytes.
  for (const std::string& text : {std::string(), std::string(2332, 'z'), std::string(100000, 'z')}) {
    SCOPED_TRACE(text.size());
    QRBits q = qrBits(text);
    EXPECT_EQ(q.size, 0);
    EXPECT_TRUE(q.bits.empty());
  }
  EXPECT_GT(qrBits(std::string(2331, 'z')).size, 0);
}

}  // namespace
}  // namespace halvik::helper
