// Farrow's crypto self-tests and the gate in front of the software engine:
// the image's integrity (FIPS mode only) and known answers of HMAC, AES-CCM,
// triple DES, ECDH, ECDSA and RSA, in a lite run (integrity, HMAC, AES) and
// a full run (all of them).
//
// State lives per TA in LibraryContext.selftest_state (0 not run, 1 lite
// passed, 2 full passed, 3 failed, 4 running) and is also stored in the
// trusted OS's self-test status service (class 133), from which a later run
// of the same TA takes a known result instead of testing again. State 4 is
// what lets the tests call the gated ECC and RSA operations themselves.
//
// The FIPS flag (status service operation 2) is asked afresh by every
// gated operation, so a change of the device's mode ('tee fips 1') reaches
// a TA that is already running.
//
// FARROW_SELFTEST_BREAK_KAT (a test build setting) breaks the AES known
// answer on purpose, so that the failure path can be seen end to end.
#include "sw_selftest.h"
#include "sw_ecc_ops.h"

#include "farrow_integrity.h"
#include "farrow_rsa.h"

namespace {

constexpr uint32_t kStatusClass = 0x85u;
enum : uint32_t { kOpStore = 0, kOpLoad = 1, kOpFips = 2 };
constexpr uint32_t kIntegrityFailed = 20;

// Makes one call to the status service. *value is copied into the buffer first, so it must be
// initialised even for the operations that read.
uint32_t status_op(uint32_t op, uint32_t *value) {
  uint8_t buf[4];
  farrow_wr32(buf, *value);
  BroltArg a[1];
  int opened = 0;
  int32_t r;
  if (op == kOpStore) {
    brolt_in(&a[0], buf, 4);
    r = farrow_invoke_once(kStatusClass, op, a, BROLT_COUNTS(1, 0, 0, 0), &opened);
  } else {
    brolt_out(&a[0], buf, 4);
    r = farrow_invoke_once(kStatusClass, op, a, BROLT_COUNTS(0, 1, 0, 0), &opened);
    // A successful answer of another size leaves *value as it was and still returns 0, so callers
    // preset it to 0.
    if (opened && r == 0 && a[0].b.size == 4) *value = farrow_rd32(buf);
  }
  return opened && r == 0 ? 0 : 1;
}

// Returns a reference, so assigning through it changes only this TA's context. Results that later
// runs should find go through crypto_selftest_set_state.
uint32_t &state() { return farrow_ctx()->selftest_state; }

// A result already known: the TA's own, or (loaded from the status
// service) the stored one; `full` accepts only 2 and 3.
bool known(bool full, uint32_t *out) {
  // A failure (3) satisfies both kinds of run, so it is reported again and not retested. A lite
  // pass does not satisfy a full run.
  auto accept = [full](uint32_t s) { return s == 2 || s == 3 || (!full && s == 1); };
  if (accept(state())) {
    *out = state();
    return true;
  }
  uint32_t stored = 0;
  if (status_op(kOpLoad, &stored) != 0) stored = 0;
  // The loaded value replaces the TA's own state even when it is not accepted below, and a failed
  // load sets it to 0. The runs therefore call known before they set the running state.
  state() = stored;
  if (accept(stored)) {
    *out = stored;
    return true;
  }
  return false;
}

uint32_t fail(const char *what, const char *run) {
  vesk_log(VESK_LOG_ERROR, "%s", what);
  vesk_log(VESK_LOG_ERROR, "%s", run);
  crypto_selftest_set_state(CRYPTO_SELFTEST_FAILED);
  return CRYPTO_SELFTEST_FAILED;
}

bool same(const void *a, const void *b, uint32_t n) { return vesk_memcmp_ct(a, b, n) == 0; }

}  // namespace

// ---- the record teesign fills ------------------------------------------------------------------
extern "C" {
// The zero offsets cannot pass the range checks in integrity_check_module, so a record that has
// not been filled in counts as an integrity failure.
FARROW_HIDDEN FarrowIntegrityRecord farrow_integrity_record = {
    {'F', 'a', 'r', 'r', 'o', 'w', 'I', 'n', 't', 'e', 'g', 'r', 'i', 't', 'y', '1'}, 0, 0, 0, 0, {}};
// The linker defines this symbol at the ELF header; the record's covered offsets are counted from
// it.
extern const char __ehdr_start[] __attribute__((visibility("hidden")));
}

// Computes HMAC-SHA256 over the loaded image from covered_start up to, but not including,
// covered_end and compares it with the value in the record. Returns 0 or kIntegrityFailed.
uint32_t integrity_check_module(void) {
  // Read through a volatile view: teesign changes these bytes in the file.
  FarrowIntegrityRecord rec;
  const volatile uint8_t *src = reinterpret_cast<const volatile uint8_t *>(&farrow_integrity_record);
  for (uint32_t i = 0; i < sizeof rec; i++) reinterpret_cast<uint8_t *>(&rec)[i] = src[i];
  // Requiring end above start keeps the length passed to the HMAC from being zero or wrapping.
  if (rec.covered_end <= rec.covered_start || rec.value_end <= rec.value_start ||
      rec.value_end - rec.value_start != FARROW_INTEGRITY_VALUE_BYTES ||
      rec.value_start != FARROW_INTEGRITY_OFF_VALUE)
    return kIntegrityFailed;
  uint8_t mac[32];
  SwBufDesc in = {const_cast<char *>(__ehdr_start + rec.covered_start), rec.covered_end - rec.covered_start};
  SwBufDesc out = {mac, sizeof mac};
  SwBufList ol = {&out, 1};
  if (vesk_SW_Hmac(kFarrowIntegrityKey, sizeof kFarrowIntegrityKey, &in, 1, &ol, SW_HASH_SHA256) != SW_RES_OK)
    return kIntegrityFailed;
  return same(mac, rec.value, sizeof mac) ? 0 : kIntegrityFailed;
}

// Checks the image again before giving out the stored value. On failure neither buffer nor
// *written is touched.
int integrity_get_module_mac(uint8_t *buffer, size_t size, size_t *written) {
  if (!buffer || !written || size < FARROW_INTEGRITY_VALUE_BYTES) return FARROW_E_BAD_ARGUMENT;
  if (integrity_check_module() != 0) return FARROW_E_INTEGRITY;
  const volatile uint8_t *v = farrow_integrity_record.value;
  for (uint32_t i = 0; i < FARROW_INTEGRITY_VALUE_BYTES; i++) buffer[i] = v[i];
  *written = FARROW_INTEGRITY_VALUE_BYTES;
  return 0;
}

// ---- known answers -------------------------------------------------------------------------------
uint32_t selftest_hmac(void) {
  const struct {
    uint32_t hash;
    const uint8_t *key, *msg, *mac;
    uint32_t key_len, mac_len;
  } vectors[] = {
      {SW_HASH_SHA1, kat::kHmacSha1Key, kat::kHmacSha1Msg, kat::kHmacSha1Mac, 16, 20},
      {SW_HASH_SHA512, kat::kHmacSha512Key, kat::kHmacSha512Msg, kat::kHmacSha512Mac, 20, 64},
  };
  for (const auto &v : vectors) {
    uint8_t mac[64];
    SwBufDesc in = {const_cast<uint8_t *>(v.msg), 128};
    SwBufDesc out = {mac, sizeof mac};
    SwBufList ol = {&out, 1};
    // A digest length that disagrees with the vector fails the test before the comparison.
    if (v.mac_len != sw_digest_length(v.hash)) return 1;
    if (vesk_SW_Hmac(v.key, v.key_len, &in, 1, &ol, v.hash) != SW_RES_OK || !same(mac, v.mac, v.mac_len)) return 1;
  }
  return 0;
}

namespace {

// One AES-256-CCM pass over 32 bytes; encryption reads the tag back.
uint32_t ccm_pass(uint32_t direction, const uint8_t *in, uint8_t *out, uint8_t *tag) {
  // The handle exists once Init succeeds. From there errors are carried in r and not returned at
  // once, so that DeInit below runs on failures too.
  uint32_t h = 0;
  if (vesk_SW_Cipher_Init(&h, SW_CIPHER_AES256) != SW_RES_OK) return 1;
  const uint32_t mode = SW_CIPHER_MODE_CCM, len = 32;
  uint32_t r = vesk_SW_Cipher_SetParam(h, SW_CIPHER_PARAM_DIRECTION, &direction, 4);
  if (r == 0) r = vesk_SW_Cipher_SetParam(h, SW_CIPHER_PARAM_MODE, &mode, 4);
  if (r == 0) r = vesk_SW_Cipher_SetParam(h, SW_CIPHER_PARAM_KEY, kat::kAesKey, 32);
  if (r == 0) r = vesk_SW_Cipher_SetParam(h, SW_CIPHER_PARAM_NONCE, kat::kAesNonce, 7);
  if (r == 0) r = vesk_SW_Cipher_SetParam(h, SW_CIPHER_PARAM_PAYLOAD_LEN, &len, 4);
  // The length itself travels in the size argument here, with no data pointer. It must agree with
  // the 32 bytes given to UpdateAAD.
  if (r == 0) r = vesk_SW_Cipher_SetParam(h, SW_CIPHER_PARAM_AAD_LEN, nullptr, 32);
  // For decryption the caller has put the expected tag here; for encryption the bytes are
  // overwritten by the GetParam call further down.
  if (r == 0) r = vesk_SW_Cipher_SetParam(h, SW_CIPHER_PARAM_TAG, tag, 4);
  if (r == 0) r = vesk_SW_AE_UpdateAAD(h, kat::kAesAad, 32);
  SwBufDesc i = {const_cast<uint8_t *>(in), 32};
  // The descriptor announces 33 bytes for a 32-byte payload, so out must be at least 33 bytes
  // long, as it is in selftest_aes.
  SwBufDesc o = {out, 33};
  SwBufList ol = {&o, 1};
  if (r == 0) r = vesk_SW_AE_FinalData(h, &i, 1, &ol);
  if (r == 0 && direction == SW_CIPHER_ENCRYPT) r = vesk_SW_Cipher_GetParam(h, SW_CIPHER_PARAM_TAG, tag, 4);
  vesk_SW_Cipher_DeInit(&h);
  return r;
}

}  // namespace

uint32_t selftest_aes(void) {
  uint8_t want[32];
  memcpy(want, kat::kAesCipher, 32);
#ifdef FARROW_SELFTEST_BREAK_KAT
  // want is a local copy, so the flipped bit leaves the vector itself alone. The encryption
  // comparison then fails, and with it both the lite and the full run.
  want[0] ^= 1;  // a known answer broken on purpose (test build setting)
#endif
  uint8_t out[33], tag[4] = {0, 0, 0, 0};
  if (ccm_pass(SW_CIPHER_ENCRYPT, kat::kAesPlain, out, tag) != 0 || !same(out, want, 32) ||
      !same(tag, kat::kAesTag, 4))
    return 1;
  // Decryption starts from the stored tag and ciphertext, not from what the encryption pass
  // produced, so the two directions are tested independently.
  memcpy(tag, kat::kAesTag, 4);
  if (ccm_pass(SW_CIPHER_DECRYPT, kat::kAesCipher, out, tag) != 0 || !same(out, kat::kAesPlain, 32)) return 1;
  return 0;
}

// Runs a single 8-byte block in each direction, with the plain and cipher vectors trading places
// as input and expected output.
uint32_t selftest_tdes(void) {
  static const uint32_t kDirections[] = {SW_CIPHER_ENCRYPT, SW_CIPHER_DECRYPT};
  for (uint32_t direction : kDirections) {
    uint32_t h = 0;
    if (vesk_SW_Cipher_DES_Init(&h, SW_CIPHER_3DES) != SW_RES_OK) return 1;
    const uint8_t mode = 0;  // ECB
    uint8_t out[8];
    const uint8_t *in = direction == SW_CIPHER_ENCRYPT ? kat::kTdesPlain : kat::kTdesCipher;
    const uint8_t *want = direction == SW_CIPHER_ENCRYPT ? kat::kTdesCipher : kat::kTdesPlain;
    uint32_t r = vesk_SW_Cipher_DES_SetParam(h, SW_DES_PARAM_DIRECTION, &direction, 4);
    if (r == 0) r = vesk_SW_Cipher_DES_SetParam(h, SW_DES_PARAM_MODE, &mode, 1);
    if (r == 0) r = vesk_SW_Cipher_DES_SetParam(h, SW_DES_PARAM_KEY, kat::kTdesKey, 24);
    SwBufDesc i = {const_cast<uint8_t *>(in), 8};
    SwBufDesc o = {out, 8};
    SwBufList ol = {&o, 1};
    if (r == 0) r = vesk_SW_CipherDESData(h, &i, 1, &ol);
    // Released before r is judged, so a failed step does not leak the handle.
    vesk_SW_Cipher_DES_DeInit(&h);
    if (r != 0 || !same(out, want, 8)) return 1;
  }
  return 0;
}

// Derives a secret from a fixed private key and peer point and compares its x coordinate with the
// stored one. All values are 48 bytes long.
uint32_t selftest_ecdh(void) {
  SwEccContext *ctx = nullptr;
  if (ecc_builtin_ctx_create(&ctx, 1) != 0) return 1;
  SwEccAffinePoint peer{};
  SwEccBigval priv{}, secret{};
  uint8_t out[48];
  // The || chain stops at the first step that fails, so no step works on the output of a failed
  // one. The wipes and the context release below run either way.
  uint32_t r = vesk_SW_GENERIC_ECC_binary_to_bigval(&peer.x, kat::kEcdhPeerX, 48, ctx, SW_ECC_KIND_X) != 0 ||
               vesk_SW_GENERIC_ECC_binary_to_bigval(&peer.y, kat::kEcdhPeerY, 48, ctx, SW_ECC_KIND_Y) != 0 ||
               vesk_SW_GENERIC_ECC_binary_to_bigval(&priv, kat::kEcdhPrivate, 48, ctx, SW_ECC_KIND_PRIVATE) != 0 ||
               vesk_SW_GENERIC_ECDH_shared_key_derive(&secret, &priv, &peer, ctx) != 0 ||
               vesk_SW_GENERIC_ECC_bigval_to_binary(out, 48, &secret, ctx, SW_ECC_KIND_X) != 0 ||
               !same(out, kat::kEcdhSecret, 48);
  sw_wipe(&priv, sizeof priv);
  sw_wipe(&secret, sizeof secret);
  ecc_builtin_ctx_destroy(&ctx);
  return r;
}

// Uses a freshly generated key, so there is no stored signature to compare with: the test is that
// a signature made with the private key verifies with the public one.
uint32_t selftest_ecdsa(void) {
  SwEccContext *ctx = nullptr;
  if (ecc_builtin_ctx_create(&ctx, 1) != 0) return 1;
  SwEccBigval priv{};
  SwEccAffinePoint pub{};
  // In FIPS mode the key generation runs its own pairwise test.
  uint32_t r = vesk_SW_GENERIC_ECC_keypair_generate(&priv, &pub, ctx) != 0;
  if (r == 0 && crypto_fips_mode() != 1) {
    uint8_t digest[32];
    // The cast keeps the low byte: i = 0 gives 0x3C, and i = 31 gives 277, which becomes 0x15.
    for (uint32_t i = 0; i < 32; i++) digest[i] = (uint8_t)(0x3C + 7 * i);
    SwEccSignature sig{};
    r = vesk_SW_GENERIC_ECDSA_sign(digest, 32, &priv, &sig, ctx) != 0 ||
        vesk_SW_GENERIC_ECDSA_verify(digest, 32, &pub, &sig, ctx) != 0;
  }
  sw_wipe(&priv, sizeof priv);
  ecc_builtin_ctx_destroy(&ctx);
  return r;
}

uint32_t selftest_rsa(void) {
  // The order matters: v[0] to v[7] are placed by position into vesk_rsa_key below, so a change
  // here needs the same change there.
  const char *texts[8] = {kat::kRsaE, kat::kRsaD, kat::kRsaN, kat::kRsaP, kat::kRsaQ, kat::kRsaQinv, kat::kRsaDp, kat::kRsaDq};
  s_bigint *v[8] = {};
  uint8_t *sig = static_cast<uint8_t *>(vesk_malloc(256)), *buf = static_cast<uint8_t *>(vesk_malloc(256));
  uint32_t r = sig && buf ? 0 : 1;
  // Stops at the first failure, leaving the later entries null. The key built next is then not
  // used, because the steps below require r == 0.
  for (int i = 0; i < 8 && r == 0; i++)
    r = vesk_util_init_s_bigint(&v[i]) != 0 || vesk_BIGINT_read_radix(reinterpret_cast<BIGINT *>(v[i]), texts[i], 16) != 0;
  vesk_rsa_key key = {RSA_KEY_PRIVATE_CRT, 2048, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
  // len goes in as the buffer's capacity and comes back as the bytes written, which is why it is
  // set to 256 again before the encryption.
  uint32_t len = 256;
  // (1) the signature equals the known one; (2) it verifies.
  if (r == 0)
    r = vesk_rsa_sign_hash(&key, RSA_PAD_PKCS1_SIGN, nullptr, SW_HASH_SHA256, kat::kRsaDigest, 32, sig, &len) != 0 ||
        len != 256 || !same(sig, kat::kRsaSignature, 256);
  // One key object serves both roles: verification and encryption run with the public type,
  // signing and decryption with the private one.
  key.type = RSA_KEY_PUBLIC;
  if (r == 0)
    r = vesk_rsa_verify_signature(&key, RSA_PAD_PKCS1_SIGN, nullptr, SW_HASH_SHA256, kat::kRsaDigest, 32, sig, 256) != 0;
  // (3) encryption (random padding) changes the bytes; (4) decryption restores them.
  len = 256;
  if (r == 0)
    r = vesk_rsa_encrypt(&key, RSA_PAD_PKCS1_ENCRYPT, nullptr, kat::kRsaDigest, 32, buf, &len) != 0 ||
        same(buf, kat::kRsaDigest, 32);
  key.type = RSA_KEY_PRIVATE_CRT;
  // The decrypted text goes into sig, whose signature is no longer needed. plen must drop from 256
  // to the 32 bytes that were encrypted.
  uint32_t plen = 256;
  if (r == 0)
    r = vesk_rsa_decrypt(&key, RSA_PAD_PKCS1_ENCRYPT, nullptr, buf, 256, sig, &plen) != 0 || plen != 32 ||
        !same(sig, kat::kRsaDigest, 32);
  for (s_bigint *x : v)
    if (x) {
      sw_wipe(x, sizeof *x);
      vesk_util_free_s_bigint(x);
    }
  vesk_free(sig);
  if (buf) sw_wipe(buf, 256);
  vesk_free(buf);
  return r;
}

// ---- runs, state and the gate --------------------------------------------------------------------
uint32_t crypto_selftest_get_state(void) { return state(); }

// Only 1, 2 and 3 are passed on to the status service; 0 and 4 stay in this TA. The result of the
// store is ignored, so the TA's own state holds even if the service did not take it.
void crypto_selftest_set_state(uint32_t s) {
  state() = s;
  if (s < CRYPTO_SELFTEST_LITE_PASSED || s > CRYPTO_SELFTEST_FAILED) return;
  if (s == CRYPTO_SELFTEST_FAILED) vesk_log(VESK_LOG_ERROR, "SW crypto selftest failed");
  status_op(kOpStore, &s);
}

// Turns a non-zero flag into 1. If the service cannot be reached the mode reads as 0.
uint32_t crypto_fips_mode(void) {
  uint32_t flag = 0;
  return status_op(kOpFips, &flag) == 0 && flag != 0 ? 1 : 0;
}

uint32_t fips_pairwise_test_enabled(void) { return crypto_fips_mode(); }

// A TA can ask for the self-tests through its properties even outside FIPS mode; in that case the
// status service is not called.
uint32_t crypto_selftest_enabled(void) {
  const TAProperties *p = farrow_ctx()->props;
  if (p && p->crypto_self_test) return 1;
  return crypto_fips_mode();
}

// Returns the resulting state, not a success flag: 1 or 3 after a run, and possibly 2 when a full
// pass is already known.
uint32_t crypto_selftest_lite(void) {
  uint32_t s;
  if (known(false, &s)) return s;
  // Must be set before the first test, so that gated operations called by the tests pass
  // crypto_selftest_check instead of starting another run.
  state() = CRYPTO_SELFTEST_RUNNING;
  if (crypto_fips_mode() == 1 && integrity_check_module() != 0)
    return fail("integrity_check_module() failed", "Farrow lite mode crypto selftest failed");
  if (selftest_hmac() != 0) return fail("selftest_hmac() failed", "Farrow lite mode crypto selftest failed");
  if (selftest_aes() != 0) return fail("selftest_aes() failed", "Farrow lite mode crypto selftest failed");
  crypto_selftest_set_state(CRYPTO_SELFTEST_LITE_PASSED);
  return CRYPTO_SELFTEST_LITE_PASSED;
}

// Starts from the beginning even after a lite pass, so HMAC and AES are tested again along with
// the rest.
uint32_t crypto_selftest_full(void) {
  uint32_t s;
  if (known(true, &s)) return s;
  state() = CRYPTO_SELFTEST_RUNNING;
  vesk_log(VESK_LOG_SELFTEST, "Running full mode crypto selftest");
  static const char kRun[] = "Farrow full mode crypto selftest failed";
  if (crypto_fips_mode() == 1 && integrity_check_module() != 0) return fail("integrity_check_module() failed", kRun);
  const struct {
    uint32_t (*test)(void);
    const char *message;
  } tests[] = {
      {selftest_hmac, "selftest_hmac() failed"}, {selftest_aes, "selftest_aes() failed"},
      {selftest_tdes, "selftest_tdes() failed"}, {selftest_ecdh, "selftest_ecdh() failed"},
      {selftest_ecdsa, "selftest_ecdsa() failed"}, {selftest_rsa, "selftest_rsa() failed"},
  };
  // The first failing test ends the run, and its message is the one logged.
  for (const auto &t : tests)
    if (t.test() != 0) return fail(t.message, kRun);
  crypto_selftest_set_state(CRYPTO_SELFTEST_FULL_PASSED);
  return CRYPTO_SELFTEST_FULL_PASSED;
}

// Returns 1 to allow the operation and 0 to refuse it, running the tests on first use if no result
// is known. With only a lite pass known, kind 5 triggers a full run, while kind 3 is allowed at
// once. Kinds outside the two groups, such as 4, are allowed without a test.
uint32_t crypto_selftest_check(uint32_t kind) {
  if (crypto_selftest_enabled() == 0) return 1;
  // The tests themselves arrive here through the operations they call. Without this return they
  // would start the run again from inside itself.
  if (state() == CRYPTO_SELFTEST_RUNNING) return 1;
  switch (kind) {
    case 1:
    case 2:
    case 5:
    case 7: return crypto_selftest_full() == CRYPTO_SELFTEST_FULL_PASSED ? 1 : 0;
    case 0:
    case 3:
    case 6: {
      const uint32_t s = crypto_selftest_lite();
      // A full pass includes the lite tests, so both states count.
      return s == CRYPTO_SELFTEST_LITE_PASSED || s == CRYPTO_SELFTEST_FULL_PASSED ? 1 : 0;
    }
    default: return 1;
  }
}

uint32_t crypto_algorithm_permitted(uint32_t algorithm_class) { return crypto_selftest_check(algorithm_class); }
