// The %q form of a string: double-quoted, with Go's escapes (\" \\ \a \b \f \n \r \t \v,
// \xNN for a byte that is not valid UTF-8 and for ASCII controls, \uNNNN and \UNNNNNNNN for
// other non-printable characters); printable UTF-8 is kept as it is.
#pragma once

#include <string>
#include <string_view>

namespace halvik::base {

std::string Quote(std::string_view s);

// Whether a code point is printable in Go's sense: a letter, mark, number, punctuation or
// symbol, or the ASCII space.
bool IsPrint(char32_t r);

// Decodes one UTF-8 sequence at the front of s (not empty). Returns the code point and its
// length; an invalid or truncated sequence gives U+FFFD with length 1.
struct DecodedRune {
  char32_t rune;
  size_t size;
};
DecodedRune DecodeRune(std::string_view s);

}  // namespace halvik::base
