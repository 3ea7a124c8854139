// The running transcript hash of a handshake. Messages added before the hash function is
// known are kept and hashed once it is set.
#pragma once

#include <openssl/evp.h>

#include "transport/tls/bytes.h"

namespace halvik::tls {

class Transcript {
 public:
  Transcript();
  ~Transcript();
  Transcript(const Transcript&) = delete;
  Transcript& operator=(const Transcript&) = delete;

  void SetHash(const EVP_MD* md);
  void Add(ByteView message);
  // The hash of everything added so far.
  Bytes Hash() const;
  // Replaces the transcript by the synthetic message_hash message over it (after a
  // HelloRetryRequest, RFC 8446 section 4.4.1).
  void ToMessageHash();

 private:
  EVP_MD_CTX* ctx_;
  const EVP_MD* md_ = nullptr;
  Bytes pending_;
};

}  // namespace halvik::tls
