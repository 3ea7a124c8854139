/*
 * Frees this module's cached contexts first, then libcrypto's state for the thread.
 */
#include "crypto/thread_state.h"

#include <openssl/crypto.h>

#include "crypto/aead.h"

namespace halvik::crypto {

void ReleaseThreadState() {
  aead::releaseThreadContexts();
  OPENSSL_thread_stop();
}

}  // namespace halvik::crypto
