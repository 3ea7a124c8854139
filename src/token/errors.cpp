#include "token/errors.h"

namespace halvik::token {

const base::Error ErrDamaged = base::New("token: not for this client, or damaged");
const base::Error ErrTruncatedField = base::New("token: truncated field");
const base::Error ErrBadNumber = base::New("token: bad number");
const base::Error ErrBadExpiry = base::New("token: bad expiry");
const base::Error ErrOperatorKeySize = base::New("token: operator key must be 32 bytes");
const base::Error ErrBadSignature = base::New("token: bad signature");
const base::Error ErrCertNotSigned = base::New("token: directory cert not signed by the operator");
const base::Error ErrCertExpired = base::New("token: directory cert expired");
const base::Error ErrExpired = base::New("token: expired");
const base::Error ErrNewerAccessKey = base::New("token: access key from a newer app; update the app");
const base::Error ErrNoSubscription = base::New("token: access key without a subscription");

}  // namespace halvik::token
