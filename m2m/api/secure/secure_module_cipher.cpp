// The cipher of encrypted application files (secure_module_cipher.h).
// A session is a Quillon AES context allocated here and freed by close.
#include "secure_module_cipher.h"

#include "at_services.h"
#include "secure_store.h"
#include "ymra_crypto.h"
#include "ymra_trace.h"
#include "memheap.h"

namespace {

// Once session is known to be non-null, *session stays null on every failure, so only a result of
// 0 hands over a context to close.
int open_session(uint16_t number, void **session) {
  if (!session) return ZELT_MODULE_CTX_DECRYPT;
  *session = nullptr;
  auto *ctx = static_cast<ymra_crypto_sym_ctx *>(zelt_calloc(1, sizeof(ymra_crypto_sym_ctx)));
  if (!ctx) return ZELT_MODULE_CTX_DEC_NO_MEMORY;
  if (ymra_crypto_sym_init(ctx) != 1) {
    zelt_free(ctx);
    return ZELT_MODULE_CTX_DECRYPT;
  }
  // The staged selector searches the current stage's list, then the lower ones. The store turns
  // down numbers below 3, which end as a decrypt error, not a missing key.
  if (secure_ms_import_key(SECURE_MS_STAGED, number, ctx) != 1) {
    // Reading the last error also resets it to 0, so it is taken once for both trace and result.
    const bool missing = secure_ms_last_error() == SECURE_MS_E_NOT_FOUND;
    YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "module key %u: %s", (unsigned)number,
               missing ? "not found" : "import failed");
    ymra_crypto_sym_deinit(ctx);
    zelt_free(ctx);
    return missing ? ZELT_MODULE_CTX_KEY_NOT_FOUND : ZELT_MODULE_CTX_DECRYPT;
  }
  *session = ctx;
  return 0;
}

int decrypt(void *session, const void *in, void *out, uint32_t len, uint8_t iv[16]) {
  auto *ctx = static_cast<ymra_crypto_sym_ctx *>(session);
  // The crypto client's requests stay within Quillon's accept buffer.
  static_assert(ZELT_MODULE_CIPHER_PIECE + 64 <= YMRA_CRYPTO_MAX_REQUEST);
  // A piece of exactly ZELT_MODULE_CIPHER_PIECE bytes still passes; longer data has to arrive in
  // several calls.
  if (!ctx || len > ZELT_MODULE_CIPHER_PIECE) return ZELT_MODULE_CTX_DECRYPT;
  return ymra_crypto_sym_enc_dec(ctx, 1, in, out, len, iv) == 1 ? 0 : ZELT_MODULE_CTX_DECRYPT;
}

void close_session(void *session) {
  auto *ctx = static_cast<ymra_crypto_sym_ctx *>(session);
  if (!ctx) return;
  // Deinit works on the struct, so it comes before the free.
  ymra_crypto_sym_deinit(ctx);
  zelt_free(ctx);
}

constexpr zelt_module_cipher_ops kOps = {at_app_file_key_id, open_session, decrypt, close_session};

}  // namespace

extern "C" const zelt_module_cipher_ops *secure_ms_module_cipher(void) { return &kOps; }
