// Placeholders until the public-key arithmetic lands: every call fails.
#include "farrow_rsa.h"
#include "sw_internal.h"

extern "C" {
// Answers the self-test queries with fixed codes, except that the state comes from the shared
// farrow_ctx() record and the FIPS mode from fips_pairwise_test_enabled().
uint32_t crypto_selftest_get_state(void) { return farrow_ctx()->selftest_state; }
uint32_t crypto_selftest_lite(void) { return 3; }
uint32_t crypto_selftest_full(void) { return 3; }
uint32_t crypto_selftest_check(uint32_t) { return 1; }
uint32_t crypto_fips_mode(void) { return fips_pairwise_test_enabled(); }
uint32_t crypto_selftest_enabled(void) { return 0; }
uint32_t integrity_check_module(void) { return 20; }
}
