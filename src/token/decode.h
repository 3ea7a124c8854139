// Turning a verified body into a Token, and the rules every token must meet.
#pragma once

#include "base/error.h"
#include "base/result.h"
#include "token/token.h"

namespace halvik::token {

// Walks body into a Token, then checks it. Unknown field types are skipped; for single-valued
// fields the last occurrence counts.
base::Result<Token> decode(ByteView body);

// The first rule the token breaks, in a fixed order, or no error.
base::Error check(const Token& t);

}  // namespace halvik::token
