// The message a credential signature covers: a label, an optional key and the body.
#pragma once

#include <string_view>

#include "token/token.h"

namespace halvik::token {

inline Bytes signedMessage(std::string_view label, ByteView key, ByteView body) {
  Bytes m;
  m.reserve(label.size() + key.size() + body.size());
  m.insert(m.end(), label.begin(), label.end());
  m.insert(m.end(), key.begin(), key.end());
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

}  // namespace halvik::token
