// Placeholders until the public-key arithmetic lands: every call fails.
#include "farrow_rsa.h"
#include "sw_internal.h"

extern "C" {
int vesk_util_init_s_bigint(s_bigint **out) { return out ? -5 : -6; }
void vesk_util_free_s_bigint(s_bigint *) {}
uint32_t vesk_util_count_bytes(const s_bigint *) { return 0; }
uint32_t _ce_util_count_bits(const s_bigint *) { return 0; }
int _ce_util_cmp(const s_bigint *, const s_bigint *) { return 0; }
int _ce_util_add(const s_bigint *, const s_bigint *, s_bigint *) { return 1; }
int _ce_util_sub(const s_bigint *, const s_bigint *, s_bigint *) { return 1; }
int _ce_util_mul(const s_bigint *, const s_bigint *, s_bigint *) { return 1; }
int _ce_util_div(const s_bigint *, const s_bigint *, s_bigint *, s_bigint *) { return 1; }
int _ce_util_mod(const s_bigint *, const s_bigint *, s_bigint *) { return 1; }
int _ce_util_invmod(const s_bigint *, const s_bigint *, s_bigint *) { return 1; }
int _ce_util_invmod_slow(const s_bigint *, const s_bigint *, s_bigint *) { return 1; }
int _ce_util_read_unsigned_bin(s_bigint *, const uint8_t *, uint32_t) { return 1; }
int _ce_util_to_unsigned_bin(const s_bigint *, uint8_t *, const uint32_t *) { return 1; }
int vesk_BIGINT_read_unsigned_bin(BIGINT *, const uint8_t *, uint32_t) { return -1; }
int vesk_BIGINT_read_radix(BIGINT *, const char *, uint32_t) { return -1; }
int _secmath_BIGINT_to_unsigned_bin(const BIGINT *, uint8_t *, uint32_t) { return 1; }
int _secmath_BIGINT_modexp(BIGINT *, const BIGINT *, const BIGINT *, const BIGINT *) { return 1; }
int _secmath_BIGINT_prime_test(const BIGINT *, uint32_t, uint32_t *r) { if (r) *r = 0; return 1; }
int _secmath_BIGINT_is_prime(const BIGINT *, uint32_t, uint8_t *r) { if (r) *r = 0; return 1; }
uint32_t _bignum_mod_uint32(const uint32_t *, uint32_t, uint32_t) { return 0; }
int vesk_rsa_key_gen(vesk_rsa_key *, uint32_t, const uint8_t *, uint32_t) { return -1; }
int vesk_rsa_encrypt(vesk_rsa_key *, uint32_t, const vesk_rsa_oaep_params *, const uint8_t *, uint32_t, uint8_t *, uint32_t *) { return -1; }
int vesk_rsa_decrypt(vesk_rsa_key *, uint32_t, const vesk_rsa_oaep_params *, const uint8_t *, uint32_t, uint8_t *, uint32_t *) { return -1; }
int vesk_rsa_sign_hash(vesk_rsa_key *, uint32_t, const vesk_rsa_pss_params *, uint32_t, const uint8_t *, uint32_t, uint8_t *, uint32_t *) { return -1; }
int vesk_rsa_sign_ex(vesk_rsa_key *, uint32_t, const vesk_rsa_pss_params *, uint32_t, const uint8_t *, uint32_t, uint8_t *, uint32_t *) { return -1; }
int vesk_rsa_verify_signature(vesk_rsa_key *, uint32_t, const vesk_rsa_pss_params *, uint32_t, const uint8_t *, uint32_t, const uint8_t *, uint32_t) { return -1; }
int vesk_rsa_verify_signature_ex(vesk_rsa_key *, uint32_t, const vesk_rsa_pss_params *, uint32_t, const uint8_t *, uint32_t, const uint8_t *, uint32_t) { return -1; }
int vesk_rsa_exptmod(vesk_rsa_key *, const uint8_t *, uint32_t, uint8_t *, uint32_t *, uint32_t) { return -1; }
int vesk_secpkcs8_parse(const uint8_t *der, uint32_t, vesk_pkcs8_key *) { return der ? -21 : -16; }
uint32_t crypto_selftest_get_state(void) { return farrow_ctx()->selftest_state; }
uint32_t crypto_selftest_lite(void) { return 3; }
uint32_t crypto_selftest_full(void) { return 3; }
uint32_t crypto_selftest_check(uint32_t) { return 1; }
uint32_t crypto_fips_mode(void) { return fips_pairwise_test_enabled(); }
uint32_t crypto_selftest_enabled(void) { return 0; }
uint32_t integrity_check_module(void) { return 20; }
}
