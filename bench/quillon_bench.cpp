// Quillon, the crypto trusted application, through the module API's crypto
// client in the booted image (the build's Farrow and Quillon on the trusted
// OS stand-in), each beside libcrypto in the same run, medians of 5
// repetitions:
//  - SHA-256 of a 4 KiB request (one MD_ID command) against EVP;
//  - AES-256-CBC of 4 KiB (one AES_CBC_ENCDEC_ID command) against EVP;
//  - one P-256 ECDH (the secret sealed in a key blob) against EVP's derive.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "bench_ratio.h"
#include "image_bench.h"
#include "in_process_image.h"
#include "ymra_crypto.h"

namespace {

constexpr uint32_t kBytes = 4096;
bench::RatioReporter g_reporter;
bool g_ok = true;
std::vector<uint8_t> g_data(kBytes, 0x5A), g_out(kBytes);
ymra_crypto_sym_ctx g_aes{};
uint32_t g_ecc = 0;
std::vector<uint8_t> g_ecdh_req;
EVP_PKEY *g_peer = nullptr, *g_mine = nullptr;

void put32(std::vector<uint8_t> &v, uint32_t x) {
  for (int i = 0; i < 4; i++) v.push_back((uint8_t)(x >> (8 * i)));
}
uint32_t rd32(const uint8_t *p) { return (uint32_t)p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
// A failed step says which, once: a run that prints no figure says why.
void fail(const char *what, long detail = 0) {
  if (g_ok) std::fprintf(stderr, "quillon_bench: %s failed (%ld)\n", what, detail);
  g_ok = false;
}

std::vector<uint8_t> command(const std::vector<uint8_t> &req, size_t rsp_len) {
  std::vector<uint8_t> rsp(rsp_len);
  const int rc = ymra_crypto_tz_send(req.data(), (uint32_t)req.size(), rsp.data(), (uint32_t)rsp.size());
  if (rc != 0) fail("the trusted application's command", rc);
  else if (rd32(rsp.data() + 4) != 0) fail("the trusted application's command status", (long)rd32(rsp.data() + 4));
  return rsp;
}

void BM_QuillonSha256(benchmark::State &state) {
  uint8_t d[32];
  for (auto _ : state)
    if (ymra_crypto_md(6, g_data.data(), kBytes, d) != 1) fail("SHA-256");
  state.SetBytesProcessed(state.iterations() * kBytes);
}
void BM_LibcryptoSha256(benchmark::State &state) {
  uint8_t d[32];
  unsigned n = 0;
  for (auto _ : state) EVP_Digest(g_data.data(), kBytes, d, &n, EVP_sha256(), nullptr);
  state.SetBytesProcessed(state.iterations() * kBytes);
}
void BM_QuillonAes256Cbc(benchmark::State &state) {
  uint8_t iv[16] = {0};
  for (auto _ : state)
    if (ymra_crypto_sym_enc_dec(&g_aes, 0, g_data.data(), g_out.data(), kBytes, iv) != 1) fail("AES-256-CBC");
  state.SetBytesProcessed(state.iterations() * kBytes);
}
void BM_LibcryptoAes256Cbc(benchmark::State &state) {
  uint8_t key[32] = {1}, iv[16] = {0};
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, key, iv);
  EVP_CIPHER_CTX_set_padding(c, 0);
  int n = 0;
  for (auto _ : state) EVP_EncryptUpdate(c, g_out.data(), &n, g_data.data(), kBytes);
  EVP_CIPHER_CTX_free(c);
  state.SetBytesProcessed(state.iterations() * kBytes);
}
void BM_QuillonEcdhP256(benchmark::State &state) {
  for (auto _ : state) command(g_ecdh_req, 14 + 80);
  state.SetItemsProcessed(state.iterations());
}
void BM_LibcryptoEcdhP256(benchmark::State &state) {
  uint8_t z[32];
  for (auto _ : state) {
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(g_mine, nullptr);
    size_t n = sizeof z;
    if (EVP_PKEY_derive_init(c) != 1 || EVP_PKEY_derive_set_peer(c, g_peer) != 1 || EVP_PKEY_derive(c, z, &n) != 1)
      fail("libcrypto's ECDH");
    EVP_PKEY_CTX_free(c);
  }
  state.SetItemsProcessed(state.iterations());
}

// Short runs: with the library's default half second per repetition the
// image was reset part-way through (its watchdog, real time on a loaded
// host); 50 ms gives thousands of iterations of each.
BENCHMARK(BM_QuillonSha256)->UseRealTime()->MinTime(0.05);
BENCHMARK(BM_LibcryptoSha256)->UseRealTime()->MinTime(0.05);
BENCHMARK(BM_QuillonAes256Cbc)->UseRealTime()->MinTime(0.05);
BENCHMARK(BM_LibcryptoAes256Cbc)->UseRealTime()->MinTime(0.05);
BENCHMARK(BM_QuillonEcdhP256)->UseRealTime()->MinTime(0.05);
BENCHMARK(BM_LibcryptoEcdhP256)->UseRealTime()->MinTime(0.05);


// Quillon's P-256 context with a key pair, and the ECDH request towards a
// libcrypto key.
void setup_ecdh() {
  std::vector<uint8_t> q;
  put32(q, 36);
  put32(q, 0);
  g_ecc = rd32(command(q, 16).data() + 12);
  q.clear();
  put32(q, 37);
  put32(q, g_ecc);
  for (const char *s : ymra_crypto_p256) put32(q, (uint32_t)strlen(s));
  put32(q, 4);
  for (const char *s : ymra_crypto_p256) q.insert(q.end(), s, s + strlen(s));
  put32(q, 1);
  command(q, 12);
  q.clear();
  put32(q, 38);
  put32(q, g_ecc);
  command(q, 12);
  g_peer = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  g_mine = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  uint8_t pub[65];
  size_t n = 0;
  EVP_PKEY_get_octet_string_param(g_peer, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &n);
  g_ecdh_req.clear();
  put32(g_ecdh_req, 39);
  put32(g_ecdh_req, g_ecc);
  g_ecdh_req.push_back(80);
  g_ecdh_req.push_back(0);
  put32(g_ecdh_req, 0);
  put32(g_ecdh_req, 32);
  g_ecdh_req.insert(g_ecdh_req.end(), pub + 1, pub + 65);
}

void scenario() {
  const uint8_t key[32] = {1};
  const int32_t made = ymra_crypto_sym_init(&g_aes);
  const int32_t keyed = made == 1 ? ymra_crypto_sym_import_key(&g_aes, key, sizeof key) : 0;
  if (made != 1 || keyed != 1) {
    fail(made != 1 ? "the AES context's creation" : "the AES key's import", made != 1 ? made : keyed);
    return;
  }
  setup_ecdh();
  if (!g_ok) return;
  benchmark::RunSpecifiedBenchmarks(&g_reporter);
  g_reporter.print_ratio("SHA-256 of 4 KiB, Quillon vs libcrypto", "BM_QuillonSha256/min_time:0.050/real_time",
                         "BM_LibcryptoSha256/min_time:0.050/real_time");
  g_reporter.print_ratio("AES-256-CBC of 4 KiB, Quillon vs libcrypto", "BM_QuillonAes256Cbc/min_time:0.050/real_time",
                         "BM_LibcryptoAes256Cbc/min_time:0.050/real_time");
  g_reporter.print_ratio("P-256 ECDH, Quillon vs libcrypto", "BM_QuillonEcdhP256/min_time:0.050/real_time",
                         "BM_LibcryptoEcdhP256/min_time:0.050/real_time");
  ymra_crypto_sym_deinit(&g_aes);
  EVP_PKEY_free(g_peer);
  EVP_PKEY_free(g_mine);
}

}  // namespace

int main(int argc, char **argv) {
  bench::initialize_with_repetitions(argc, argv, 5);
  testsupport::InProcessImageOptions opt = bench::host_clock_options();
  opt.tee_images = QUILLON_TEE_IMAGES_DIR;
  const int rc = testsupport::run_in_process_image(scenario, opt);
  if (rc != 0) std::fprintf(stderr, "quillon_bench: the image ended with %d\n", rc);
  benchmark::Shutdown();
  return rc == 0 && g_ok ? 0 : 1;
}
