// Morvane, the key master, through its service in the booted image (the
// build's Farrow and Morvane on the trusted OS stand-in), each beside
// libcrypto in the same run, medians of 5 repetitions:
//  - ECDSA P-256 SHA-256 signatures per second (begin and finish of a
//    sign operation on a key blob) against EVP_DigestSign;
//  - RSA-2048 PSS SHA-256 signatures per second against EVP_DigestSign;
//  - AES-256-GCM of 4 KiB through km_cipher_with_blob (the stores' path)
//    against EVP.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_ratio.h"
#include "image_bench.h"
#include "in_process_image.h"
#include "km_client.h"
#include "lorn_invoke.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kBytes = 4096;
bench::RatioReporter g_reporter;
// Sticky: starts true and is only ever set to false. A failed call does not stop its benchmark, so
// times may still be printed, but main() then exits with 1.
bool g_ok = true;
// The benchmark functions get no argument for these, so scenario() must fill the objects, blobs
// and keys before it runs the benchmarks.
BroltObject g_opener{}, g_svc{};
Bytes g_ec_blob, g_rsa_blob, g_km_blob, g_msg(256, 0x5A), g_data(kBytes, 0xA5);
EVP_PKEY *g_ec = nullptr, *g_rsa = nullptr;

// CBOR maps of integer labels with small integer values or arrays.
struct Map {
  Bytes b;
  uint32_t n = 0;
  // The top three bits of the first byte are the major type. A value below 24 sits in the low five
  // bits; otherwise 24, 25 or 26 there announces 1, 2 or 4 big-endian bytes. So 256 becomes 19 01
  // 00 and 65537 becomes 1A 00 01 00 01. The widest form is four bytes, so v must fit 32 bits.
  void head(uint8_t major, uint64_t v) {
    const uint8_t m = (uint8_t)(major << 5);
    if (v < 24) return b.push_back((uint8_t)(m | v));
    const int k = v < 256 ? 1 : v < 65536 ? 2 : 4;
    b.push_back((uint8_t)(m | (k == 1 ? 24 : k == 2 ? 25 : 26)));
    for (int i = k - 1; i >= 0; i--) b.push_back((uint8_t)(v >> (8 * i)));
  }
  // Pairs are written in call order, neither sorted nor checked for repeated labels; n counts
  // pairs, not bytes.
  Map &u(uint64_t l, uint64_t v) { return head(0, l), head(0, v), n++, *this; }
  // The value is an array of exactly one element: head(4, 1) writes 81, then the element follows.
  Map &arr(uint64_t l, uint64_t v) { return head(0, l), head(4, 1), head(0, v), n++, *this; }
  // The map's head holds the pair count, known only once the last pair is in, so it is written to
  // a fresh Map and the pairs are appended. With no pairs the result is the single byte A0.
  Bytes done() const {
    Map m;
    m.head(5, n);
    m.b.insert(m.b.end(), b.begin(), b.end());
    return m.b;
  }
};

Bytes generate(const Bytes &params) {
  Bytes p = params, blob(2047);
  BroltArg a[2] = {};
  a[0].b = BroltBuf{p.data(), p.size()};
  a[1].b = BroltBuf{blob.data(), blob.size()};
  // The last argument counts the buffers in a: the low digit is the inputs, the next the outputs,
  // here one each.
  if (g_svc.invoke(g_svc.context, 0, a, 0x11) != 0) g_ok = false;
  // The call leaves the length it wrote in the size field, so the blob shrinks from its 2047-byte
  // capacity to that.
  blob.resize(a[1].b.size);
  return blob;
}

void sign(const Bytes &blob, const Bytes &params) {
  uint32_t purpose = 2;
  // 512 bytes hold either signature: 256 for RSA-2048, at most 72 for a DER-encoded P-256 one.
  Bytes b = blob, p = params, sig(512), none = Map().done();
  BroltArg a[4] = {};
  a[0].b = BroltBuf{&purpose, 4};
  a[1].b = BroltBuf{b.data(), b.size()};
  a[2].b = BroltBuf{p.data(), p.size()};
  // 0x1003 is three input buffers and, in the top digit, one output object: the operation,
  // returned in a[3].
  if (g_svc.invoke(g_svc.context, 4, a, 0x1003) != 0) {
    g_ok = false;
    return;
  }
  BroltObject op = a[3].o;
  BroltArg f[3] = {};
  f[0].b = BroltBuf{g_msg.data(), g_msg.size()};
  f[1].b = BroltBuf{none.data(), none.size()};
  f[2].b = BroltBuf{sig.data(), sig.size()};
  if (op.invoke(op.context, 1, f, 0x12) != 0) g_ok = false;
  // Released whether or not the finish succeeded; otherwise each iteration would leave one more
  // operation object held.
  op.invoke(op.context, BROLT_OP_RELEASE, nullptr, 0);
}

// Sets up a new context for each signature, as sign() begins a new operation each time. The
// context owns pc, so freeing m is enough.
void openssl_sign(EVP_PKEY *k, bool pss) {
  uint8_t sig[512];
  size_t n = sizeof sig;
  EVP_MD_CTX *m = EVP_MD_CTX_new();
  EVP_PKEY_CTX *pc = nullptr;
  if (EVP_DigestSignInit(m, &pc, EVP_sha256(), nullptr, k) != 1 ||
      (pss && (EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PSS_PADDING) != 1 ||
               EVP_PKEY_CTX_set_rsa_pss_saltlen(pc, 32) != 1)) ||
      EVP_DigestSign(m, sig, &n, g_msg.data(), g_msg.size()) != 1)
    g_ok = false;
  EVP_MD_CTX_free(m);
}

void BM_MorvaneEcdsaP256(benchmark::State &state) {
  // Encoded once outside the timed loop; the copies sign() makes of the blob and parameters are
  // inside it.
  const Bytes p = Map().u(54, 4).done();
  for (auto _ : state) sign(g_ec_blob, p);
  state.SetItemsProcessed(state.iterations());
}
void BM_LibcryptoEcdsaP256(benchmark::State &state) {
  for (auto _ : state) openssl_sign(g_ec, false);
  state.SetItemsProcessed(state.iterations());
}
void BM_MorvaneRsa2048Pss(benchmark::State &state) {
  // Labels 54 and 55 repeat the values scenario() gave this key when generating it, 4 and 3.
  const Bytes p = Map().u(54, 4).u(55, 3).done();
  for (auto _ : state) sign(g_rsa_blob, p);
  state.SetItemsProcessed(state.iterations());
}
void BM_LibcryptoRsa2048Pss(benchmark::State &state) {
  for (auto _ : state) openssl_sign(g_rsa, true);
  state.SetItemsProcessed(state.iterations());
}
void BM_MorvaneAes256Gcm(benchmark::State &state) {
  const uint8_t nonce[KM_NONCE_BYTES] = {1};
  for (auto _ : state) {
    uint8_t *out = nullptr;
    uint32_t n = 0;
    if (km_cipher_with_blob(g_km_blob.data(), (uint32_t)g_km_blob.size(), nonce, g_data.data(), kBytes, &out, &n,
                            KM_MODE_ENCRYPT) != 0)
      g_ok = false;
    // The caller owns the output buffer, so its release is part of each timed iteration.
    std::free(out);
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}
void BM_LibcryptoAes256Gcm(benchmark::State &state) {
  const uint8_t key[32] = {1}, iv[12] = {1};
  // Ciphertext fills bytes 0 to 4095 and the 16-byte tag follows at 4096.
  Bytes out(kBytes + 16);
  for (auto _ : state) {
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key, iv);
    EVP_EncryptUpdate(c, out.data(), &n, g_data.data(), kBytes);
    EVP_EncryptFinal_ex(c, out.data() + n, &n);
    // The tag exists only after EVP_EncryptFinal_ex, so this order matters.
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + kBytes);
    EVP_CIPHER_CTX_free(c);
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}

// Short runs, as for Quillon: the image's watchdog runs on real time.
BENCHMARK(BM_MorvaneEcdsaP256)->UseRealTime()->MinTime(0.05);
BENCHMARK(BM_LibcryptoEcdsaP256)->UseRealTime()->MinTime(0.05);
BENCHMARK(BM_MorvaneRsa2048Pss)->UseRealTime()->MinTime(0.05);
BENCHMARK(BM_LibcryptoRsa2048Pss)->UseRealTime()->MinTime(0.05);
BENCHMARK(BM_MorvaneAes256Gcm)->UseRealTime()->MinTime(0.05);
BENCHMARK(BM_LibcryptoAes256Gcm)->UseRealTime()->MinTime(0.05);

void scenario() {
  // The opener has to exist before the service can be opened through it; a null invoke marks a
  // failed open.
  if (lorn_get_client_opener(&g_opener) != 0 || !(g_svc = IOpener_open(g_opener, 121)).invoke) {
    g_ok = false;
    return;
  }
  g_ec_blob = generate(Map().u(51, 3).u(52, 256).arr(53, 2).arr(54, 4).done());
  Map rsa;
  rsa.u(51, 1).u(52, 2048).u(59, 65537).arr(53, 2).arr(54, 4).arr(55, 3);
  g_rsa_blob = generate(rsa.done());
  uint8_t *blob = nullptr;
  uint32_t n = 0;
  if (km_generate_key_blob(&blob, &n) != 0) g_ok = false;
  // Copied into a vector so that the malloc'ed buffer can be freed at once.
  g_km_blob.assign(blob, blob + n);
  std::free(blob);
  g_ec = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  g_rsa = EVP_RSA_gen(2048);
  if (!g_ok) return;
  // Has to run here, while the image is up and g_svc is still held, because the benchmarks call
  // into the service.
  benchmark::RunSpecifiedBenchmarks(&g_reporter);
  // These names must match the registered ones, suffixes included: MinTime(0.05) appears as
  // min_time:0.050 and UseRealTime as real_time. Changing either registration means changing these
  // strings.
  g_reporter.print_ratio("ECDSA P-256 signatures, Morvane vs libcrypto", "BM_MorvaneEcdsaP256/min_time:0.050/real_time",
                         "BM_LibcryptoEcdsaP256/min_time:0.050/real_time");
  g_reporter.print_ratio("RSA-2048 PSS signatures, Morvane vs libcrypto",
                         "BM_MorvaneRsa2048Pss/min_time:0.050/real_time",
                         "BM_LibcryptoRsa2048Pss/min_time:0.050/real_time");
  g_reporter.print_ratio("AES-256-GCM of 4 KiB, km_cipher_with_blob vs libcrypto",
                         "BM_MorvaneAes256Gcm/min_time:0.050/real_time", "BM_LibcryptoAes256Gcm/min_time:0.050/real_time");
  EVP_PKEY_free(g_ec);
  EVP_PKEY_free(g_rsa);
  g_svc.invoke(g_svc.context, BROLT_OP_RELEASE, nullptr, 0);
  g_opener.invoke(g_opener.context, BROLT_OP_RELEASE, nullptr, 0);
}

}  // namespace

int main(int argc, char **argv) {
  bench::initialize_with_repetitions(argc, argv, 5);
  testsupport::InProcessImageOptions opt = bench::host_clock_options();
  opt.tee_images = MORVANE_TEE_IMAGES_DIR;
  const int rc = testsupport::run_in_process_image(scenario, opt);
  benchmark::Shutdown();
  return rc == 0 && g_ok ? 0 : 1;
}
