#include "token/access.h"

#include <algorithm>

#include "base/base64url.h"
#include "token/decode.h"
#include "token/errors.h"
#include "token/fields.h"
#include "token/labels.h"
#include "token/signed_message.h"
#include "token/verify.h"

namespace halvik::token {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

const Key32* AccessKeyTable::find(uint8_t number) const {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const auto& e) { return e.first == number; });
  return it == entries_.end() ? nullptr : &it->second;
}

base::Result<AccessKey> OpenAccess(std::string_view text, ByteView operatorKey, Instant now,
                                   const AccessKeyTable& table) {
  text = trim(text);
  if (text.starts_with(kAccessKeyPrefix))
    text.remove_prefix(kAccessKeyPrefix.size());
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  auto raw = base::DecodeBase64URL(text);
  if (!raw || raw->size() < kMinAccessKeySize || raw->size() > kMaxAccessKeySize) return ErrDamaged;
  if ((*raw)[0] != kAccessKeyVersion)
    return base::Errorf("token: access key version {} is not supported", (*raw)[0]);
  const Key32* key = table.find((*raw)[1]);
  if (!key) return ErrNewerAccessKey;
  if (operatorKey.size() != 32) return ErrOperatorKeySize;

  ByteView all(*raw);
  Nonce nonce{};
  std::copy_n(all.begin() + 2, nonce.size(), nonce.begin());
  auto plain = Aead(*key).open(nonce, all.subspan(14), all.first(2));
  if (!plain || plain->size() < kSignatureSize) return ErrDamaged;

  ByteView body = ByteView(*plain).first(plain->size() - kSignatureSize);
  ByteView sig = ByteView(*plain).last(kSignatureSize);
  if (base::Error err = verify(body, signedMessage(kAccessKeyLabel, {}, body), sig, operatorKey, kNoTime))
    return err;
  auto t = decode(body);
  if (!t) return t.error();

  AccessKey ak;
  ak.Token = std::move(*t);
  // decode has walked this body without error, so this walk cannot fail.
  (void)fields(body, [&](uint8_t type, ByteView v) -> base::Error {
    if (type == field::kSub) ak.Sub.assign(v.begin(), v.end());
    if (type == field::kSecret) ak.Secret.assign(v.begin(), v.end());
    return {};
  });
  if (ak.Sub.empty() || ak.Secret.size() < kMinSecretSize) return ErrNoSubscription;
  if (!IsZero(now) && now >= ak.Token.Expiry) return ErrExpired;
  return ak;
}

}  // namespace halvik::token
