// The fixed failures of opening credentials. Each is a sentinel, so callers can test for it
// with base::Is; messages that carry a number are made where they occur.
#pragma once

#include "base/error.h"

namespace halvik::token {

extern const base::Error ErrDamaged;           // "token: not for this client, or damaged"
extern const base::Error ErrTruncatedField;    // "token: truncated field"
extern const base::Error ErrBadNumber;         // "token: bad number"
extern const base::Error ErrBadExpiry;         // "token: bad expiry"
extern const base::Error ErrOperatorKeySize;   // "token: operator key must be 32 bytes"
extern const base::Error ErrBadSignature;      // "token: bad signature"
extern const base::Error ErrCertNotSigned;     // "token: directory cert not signed by the operator"
extern const base::Error ErrCertExpired;       // "token: directory cert expired"
extern const base::Error ErrExpired;           // "token: expired"
extern const base::Error ErrNewerAccessKey;    // "token: access key from a newer app; update the app"
extern const base::Error ErrNoSubscription;    // "token: access key without a subscription"

}  // namespace halvik::token
