// The GP crypto operations through Farrow's exports in the test process:
// which programming errors end the TA and with which code, which output
// buffers that are too short are answered with the size needed (the
// operation untouched, so the same call with room succeeds), and the rules
// on the order of calls.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "farrow_gp_crypto.h"
#include "gp_host.h"

namespace {

using gptest::Bytes;
using gptest::Files;
using gptest::TaHost;
using Fatal = teetest::FarrowHost::Fatal;

const Bytes kApp(32, 0xC5);
const Bytes kKey16(16, 0x2B), kKey32(32, 0x3C), kNonce(12, 0x4D), kData(48, 0x5E);

TEE_ObjectHandle secret(uint32_t type, const Bytes &value) {
  TEE_ObjectHandle k = TEE_HANDLE_NULL;
  EXPECT_EQ(TEE_AllocateTransientObject(type, (uint32_t)value.size() * 8, &k), TEE_SUCCESS);
  TEE_Attribute a;
  TEE_InitRefAttribute(&a, TEE_ATTR_SECRET_VALUE, value.data(), (uint32_t)value.size());
  EXPECT_EQ(TEE_PopulateTransientObject(k, &a, 1), TEE_SUCCESS);
  return k;
}

// An operation of the algorithm, keyed with the value under the key type
// when one is given (type 0: no key).
TEE_OperationHandle op(uint32_t alg, uint32_t mode, uint32_t max_bits, uint32_t type = 0, const Bytes &key = {}) {
  TEE_OperationHandle o = TEE_HANDLE_NULL;
  EXPECT_EQ(TEE_AllocateOperation(&o, alg, mode, max_bits), TEE_SUCCESS) << std::hex << alg;
  if (type) {
    TEE_ObjectHandle k = secret(type, key);
    EXPECT_EQ(TEE_SetOperationKey(o, k), TEE_SUCCESS);
    TEE_FreeTransientObject(k);
  }
  return o;
}

TEE_OperationHandle aes(uint32_t alg, uint32_t mode = TEE_MODE_ENCRYPT) {
  return op(alg, mode, 128, TEE_TYPE_AES, kKey16);
}
TEE_OperationHandle hmac() { return op(TEE_ALG_HMAC_SHA256, TEE_MODE_MAC, 256, TEE_TYPE_HMAC_SHA256, kKey32); }

std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%x", (unsigned)v);
  return b;
}

// The call must end the TA with the code; the TA is gone afterwards.
void expect_panic(TaHost &ta, const char *what, const std::function<void()> &call, TEE_Result code) {
  try {
    call();
    ADD_FAILURE() << what << ": no panic";
  } catch (const Fatal &) {
    EXPECT_TRUE(ta.host_.logged("PanicCode[0x" + hex(code) + "]")) << what;
  }
  ta.ok = false;  // the TA has ended; its heap goes with the test's host
}

TEST(GpCrypto, ProgrammingErrorsEndTheTaWithTheirCodes) {
  uint8_t out[64];
  uint32_t len = sizeof out;
  struct Row {
    const char *what;
    std::function<void()> call;
    TEE_Result code;
  } const rows[] = {
      // operations and keys
      {"free of a null operation", [] { TEE_FreeOperation(TEE_HANDLE_NULL); }, TEE_ERROR_BAD_PARAMETERS},
      {"a 128-bit key on an AES-256 operation",
       [] { op(TEE_ALG_AES_ECB_NOPAD, TEE_MODE_ENCRYPT, 256, TEE_TYPE_AES, kKey16); }, TEE_ERROR_BAD_PARAMETERS},
      {"a key on an operation that has processed data",
       [&] {
         TEE_OperationHandle o = aes(TEE_ALG_AES_ECB_NOPAD);
         TEE_CipherInit(o, nullptr, 0);
         ASSERT_EQ(TEE_CipherUpdate(o, kData.data(), 16, out, &len), TEE_SUCCESS);
         TEE_ObjectHandle k = secret(TEE_TYPE_AES, kKey16);
         TEE_SetOperationKey(o, k);
       },
       TEE_ERROR_BAD_STATE},
      {"reset of an operation without a key",
       [] { TEE_ResetOperation(op(TEE_ALG_AES_ECB_NOPAD, TEE_MODE_ENCRYPT, 128)); }, TEE_ERROR_BAD_STATE},
      {"copy between two algorithms",
       [] { TEE_CopyOperation(op(TEE_ALG_SHA256, TEE_MODE_DIGEST, 0), op(TEE_ALG_SHA1, TEE_MODE_DIGEST, 0)); },
       TEE_ERROR_BAD_PARAMETERS},
      // ciphers
      {"cipher init without a key",
       [] { TEE_CipherInit(op(TEE_ALG_AES_ECB_NOPAD, TEE_MODE_ENCRYPT, 128), nullptr, 0); },
       TEE_ERROR_BAD_PARAMETERS},
      {"cipher final before init",
       [&] { TEE_CipherDoFinal(aes(TEE_ALG_AES_ECB_NOPAD), kData.data(), 16, out, &len); }, TEE_ERROR_BAD_PARAMETERS},
      {"CBC without padding ending on 15 bytes",
       [&] {
         TEE_OperationHandle o = aes(TEE_ALG_AES_CBC_NOPAD);
         TEE_CipherInit(o, kKey16.data(), 16);
         TEE_CipherDoFinal(o, kData.data(), 15, out, &len);
       },
       TEE_ERROR_BAD_PARAMETERS},
      // MACs
      {"MAC init without a key", [] { TEE_MACInit(op(TEE_ALG_HMAC_SHA256, TEE_MODE_MAC, 256), nullptr, 0); },
       TEE_ERROR_BAD_PARAMETERS},
      {"MAC update before init", [] { TEE_MACUpdate(hmac(), kData.data(), 4); }, TEE_ERROR_BAD_STATE},
      {"MAC final into no buffer",
       [&] {
         TEE_OperationHandle o = hmac();
         TEE_MACInit(o, nullptr, 0);
         TEE_MACComputeFinal(o, kData.data(), 4, nullptr, &len);
       },
       TEE_ERROR_BAD_PARAMETERS},
      {"a digest call on a MAC operation", [] { TEE_DigestUpdate(hmac(), kData.data(), 4); }, TEE_ERROR_BAD_STATE},
      // authenticated encryption
      {"AE init without a key",
       [] { TEE_AEInit(op(TEE_ALG_AES_GCM, TEE_MODE_ENCRYPT, 128), kNonce.data(), 12, 128, 0, 16); },
       TEE_ERROR_BAD_PARAMETERS},
      {"a CCM nonce of 6 bytes", [] { TEE_AEInit(aes(TEE_ALG_AES_CCM), kNonce.data(), 6, 128, 0, 16); },
       TEE_ERROR_BAD_PARAMETERS},
      {"an AE update of 15 bytes",
       [&] {
         TEE_OperationHandle o = aes(TEE_ALG_AES_GCM);
         ASSERT_EQ(TEE_AEInit(o, kNonce.data(), 12, 128, 0, 32), TEE_SUCCESS);
         TEE_AEUpdate(o, kData.data(), 15, out, &len);
       },
       TEE_ERROR_BAD_PARAMETERS},
      {"a CCM final short of the payload announced",
       [&] {
         TEE_OperationHandle o = aes(TEE_ALG_AES_CCM);
         ASSERT_EQ(TEE_AEInit(o, kNonce.data(), 12, 128, 0, 32), TEE_SUCCESS);
         uint8_t tag[16];
         uint32_t tag_len = sizeof tag;
         TEE_AEEncryptFinal(o, kData.data(), 16, out, &len, tag, &tag_len);
       },
       TEE_ERROR_BAD_PARAMETERS},
  };
  for (const auto &r : rows) {
    Files files;
    TaHost ta(files, kApp);
    ASSERT_TRUE(ta.ok);
    expect_panic(ta, r.what, r.call, r.code);
  }
}

// Each row builds the same operation twice: the first is asked for its
// output into one byte less than it needs, told the size and asked again
// with room; the second gets room at once. Both outputs must agree, so the
// short call consumed nothing.
TEST(GpCrypto, AShortOutputBufferIsToldTheSizeAndConsumesNothing) {
  struct Row {
    const char *what;
    std::function<TEE_OperationHandle()> make;
    // The call whose output is measured; cap is the room given, and the
    // call sets it to the bytes written or the bytes needed.
    std::function<TEE_Result(TEE_OperationHandle, uint8_t *, uint32_t *)> call;
    uint32_t need;
  } const rows[] = {
      {"SHA-256 final", [] { return op(TEE_ALG_SHA256, TEE_MODE_DIGEST, 0); },
       [](TEE_OperationHandle o, uint8_t *b, uint32_t *n) { return TEE_DigestDoFinal(o, kData.data(), 40, b, n); },
       32},
      {"HMAC-SHA-256 final",
       [] {
         TEE_OperationHandle o = hmac();
         TEE_MACInit(o, nullptr, 0);
         TEE_MACUpdate(o, kData.data(), 7);
         return o;
       },
       [](TEE_OperationHandle o, uint8_t *b, uint32_t *n) { return TEE_MACComputeFinal(o, kData.data(), 9, b, n); },
       32},
      {"AES-CMAC final",
       [] {
         TEE_OperationHandle o = op(TEE_ALG_AES_CMAC, TEE_MODE_MAC, 128, TEE_TYPE_AES, kKey16);
         TEE_MACInit(o, nullptr, 0);
         return o;
       },
       [](TEE_OperationHandle o, uint8_t *b, uint32_t *n) { return TEE_MACComputeFinal(o, kData.data(), 20, b, n); },
       16},
      {"CBC update with 5 bytes held",
       [] {
         TEE_OperationHandle o = aes(TEE_ALG_AES_CBC_NOPAD);
         TEE_CipherInit(o, kKey16.data(), 16);
         uint8_t none[16];
         uint32_t n = sizeof none;
         EXPECT_EQ(TEE_CipherUpdate(o, kData.data(), 5, none, &n), TEE_SUCCESS);
         EXPECT_EQ(n, 0u);
         return o;
       },
       [](TEE_OperationHandle o, uint8_t *b, uint32_t *n) { return TEE_CipherUpdate(o, kData.data(), 27, b, n); },
       32},
      {"CTR final of a partial block",
       [] {
         TEE_OperationHandle o = aes(TEE_ALG_AES_CTR);
         TEE_CipherInit(o, kKey16.data(), 16);
         return o;
       },
       [](TEE_OperationHandle o, uint8_t *b, uint32_t *n) { return TEE_CipherDoFinal(o, kData.data(), 21, b, n); },
       21},
      {"GCM update",
       [] {
         TEE_OperationHandle o = aes(TEE_ALG_AES_GCM);
         EXPECT_EQ(TEE_AEInit(o, kNonce.data(), 12, 128, 0, 48), TEE_SUCCESS);
         return o;
       },
       [](TEE_OperationHandle o, uint8_t *b, uint32_t *n) { return TEE_AEUpdate(o, kData.data(), 32, b, n); }, 32},
  };
  for (const auto &r : rows) {
    Files files;
    TaHost ta(files, kApp);
    ASSERT_TRUE(ta.ok);
    TEE_OperationHandle first = r.make(), second = r.make();
    Bytes a(64, 0), b(64, 0);
    uint32_t n = r.need - 1;
    EXPECT_EQ(r.call(first, a.data(), &n), TEE_ERROR_SHORT_BUFFER) << r.what;
    EXPECT_EQ(n, r.need) << r.what << ": the size needed";
    n = (uint32_t)a.size();
    ASSERT_EQ(r.call(first, a.data(), &n), TEE_SUCCESS) << r.what;
    EXPECT_EQ(n, r.need) << r.what;
    uint32_t m = (uint32_t)b.size();
    ASSERT_EQ(r.call(second, b.data(), &m), TEE_SUCCESS) << r.what;
    EXPECT_EQ(a, b) << r.what << ": the short call changed the operation";
    TEE_FreeOperation(first);
    TEE_FreeOperation(second);
  }
}

// One TA up for the whole test, its heap checked empty at the end.
class GpCryptoTa : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ta_.ok); }
  Files files_;
  TaHost ta_{files_, kApp};
};

// The AE finals and the multiple-key info have sizes of their own: a tag
// buffer is short below 16 bytes whatever the tag length, and the info
// needs its header and eight bytes a key.
TEST_F(GpCryptoTa, TagBuffersAndOperationInfoAreShortByTheirOwnRules) {
  TEE_OperationHandle o = aes(TEE_ALG_AES_GCM);
  ASSERT_EQ(TEE_AEInit(o, kNonce.data(), 12, 96, 0, 16), TEE_SUCCESS);
  uint8_t out[32], tag[16];
  uint32_t n = sizeof out, tag_len = 12;
  EXPECT_EQ(TEE_AEEncryptFinal(o, kData.data(), 16, out, &n, tag, &tag_len), TEE_ERROR_SHORT_BUFFER);
  EXPECT_EQ(tag_len, 16u) << "the room a tag needs";
  ASSERT_EQ(TEE_AEEncryptFinal(o, kData.data(), 16, out, &n, tag, &tag_len), TEE_SUCCESS);
  EXPECT_EQ(tag_len, 12u) << "a 96-bit tag";
  EXPECT_EQ(n, 16u);
  TEE_FreeOperation(o);

  alignas(8) uint8_t info[32 + 2 * 8];
  auto *mi = reinterpret_cast<TEE_OperationInfoMultiple *>(info);
  TEE_OperationHandle xts = op(TEE_ALG_AES_XTS, TEE_MODE_ENCRYPT, 256);
  uint32_t size = 32 + 8;
  EXPECT_EQ(TEE_GetOperationInfoMultiple(xts, mi, &size), TEE_ERROR_SHORT_BUFFER) << "XTS takes two keys";
  size = sizeof info;
  ASSERT_EQ(TEE_GetOperationInfoMultiple(xts, mi, &size), TEE_SUCCESS);
  EXPECT_EQ(mi->numberOfKeys, 2u);
  TEE_OperationHandle sha = op(TEE_ALG_SHA256, TEE_MODE_DIGEST, 0);
  size = 32;
  ASSERT_EQ(TEE_GetOperationInfoMultiple(sha, mi, &size), TEE_SUCCESS) << "a digest takes no key";
  EXPECT_EQ(mi->numberOfKeys, 0u);
  TEE_FreeOperation(xts);
  TEE_FreeOperation(sha);
}

// What may follow what: a reset or a final makes an operation initial
// again, so a key may be set and the same input gives the same output.
TEST_F(GpCryptoTa, FinalsAndResetsReturnAnOperationToItsInitialState) {
  TEE_OperationHandle o = aes(TEE_ALG_AES_CBC_NOPAD);
  uint8_t a[48], b[48];
  uint32_t n = sizeof a;
  TEE_CipherInit(o, kKey16.data(), 16);
  ASSERT_EQ(TEE_CipherUpdate(o, kData.data(), 16, a, &n), TEE_SUCCESS);
  TEE_ResetOperation(o);
  TEE_ObjectHandle k = secret(TEE_TYPE_AES, kKey16);
  EXPECT_EQ(TEE_SetOperationKey(o, k), TEE_SUCCESS) << "a reset operation takes a key";
  TEE_FreeTransientObject(k);
  TEE_CipherInit(o, kKey16.data(), 16);
  n = sizeof a;
  ASSERT_EQ(TEE_CipherDoFinal(o, kData.data(), 48, a, &n), TEE_SUCCESS);
  TEE_CipherInit(o, kKey16.data(), 16);
  n = sizeof b;
  ASSERT_EQ(TEE_CipherDoFinal(o, kData.data(), 48, b, &n), TEE_SUCCESS);
  EXPECT_EQ(Bytes(a, a + 48), Bytes(b, b + 48));

  // A compare final with a MAC one byte off or one byte short is refused,
  // and the operation can run again after either.
  TEE_OperationHandle m = hmac();
  uint8_t mac[32];
  uint32_t mac_len = sizeof mac;
  TEE_MACInit(m, nullptr, 0);
  ASSERT_EQ(TEE_MACComputeFinal(m, kData.data(), 10, mac, &mac_len), TEE_SUCCESS);
  TEE_MACInit(m, nullptr, 0);
  EXPECT_EQ(TEE_MACCompareFinal(m, kData.data(), 10, mac, 31), TEE_ERROR_MAC_INVALID);
  mac[5] ^= 1;
  TEE_MACInit(m, nullptr, 0);
  EXPECT_EQ(TEE_MACCompareFinal(m, kData.data(), 10, mac, 32), TEE_ERROR_MAC_INVALID);
  mac[5] ^= 1;
  TEE_MACInit(m, nullptr, 0);
  EXPECT_EQ(TEE_MACCompareFinal(m, kData.data(), 10, mac, 32), TEE_SUCCESS);

  TEE_OperationHandle none = TEE_HANDLE_NULL;
  EXPECT_EQ(TEE_AllocateOperation(&none, TEE_ALG_SHA256, TEE_MODE_DIGEST, 128), TEE_ERROR_NOT_SUPPORTED)
      << "a digest takes no key size";
  EXPECT_EQ(none, nullptr);
  TEE_OperationHandle ccm = aes(TEE_ALG_AES_CCM);
  EXPECT_EQ(TEE_AEInit(ccm, kNonce.data(), 12, 40, 0, 16), TEE_ERROR_NOT_SUPPORTED) << "a 40-bit CCM tag";
  for (TEE_OperationHandle h : {o, m, ccm}) TEE_FreeOperation(h);
}

// Signatures: a P-256 pair generated, a signing and a verifying operation
// keyed with it. Each operation does only its own mode, takes only a digest
// of its length, and a signature buffer that is too small is told 64.
struct Signers {
  TEE_OperationHandle sign = TEE_HANDLE_NULL, verify = TEE_HANDLE_NULL;
  Signers() {
    TEE_ObjectHandle pair = TEE_HANDLE_NULL;
    EXPECT_EQ(TEE_AllocateTransientObject(TEE_TYPE_ECDSA_KEYPAIR, 256, &pair), TEE_SUCCESS);
    TEE_Attribute curve;
    TEE_InitValueAttribute(&curve, TEE_ATTR_ECC_CURVE, TEE_ECC_CURVE_NIST_P256, 0);
    EXPECT_EQ(TEE_GenerateKey(pair, 256, &curve, 1), TEE_SUCCESS);
    EXPECT_EQ(TEE_AllocateOperation(&sign, TEE_ALG_ECDSA_SHA256, TEE_MODE_SIGN, 256), TEE_SUCCESS);
    EXPECT_EQ(TEE_AllocateOperation(&verify, TEE_ALG_ECDSA_SHA256, TEE_MODE_VERIFY, 256), TEE_SUCCESS);
    EXPECT_EQ(TEE_SetOperationKey(sign, pair), TEE_SUCCESS);
    EXPECT_EQ(TEE_SetOperationKey(verify, pair), TEE_SUCCESS);
    TEE_FreeTransientObject(pair);
  }
};

TEST_F(GpCryptoTa, SignaturesAreToldTheirRoomAndVerify) {
  Signers s;
  const Bytes digest(32, 0x61);
  uint8_t sig[64];
  uint32_t n = 63;
  EXPECT_EQ(TEE_AsymmetricSignDigest(s.sign, nullptr, 0, digest.data(), 32, sig, &n), TEE_ERROR_SHORT_BUFFER);
  EXPECT_EQ(n, 64u);
  ASSERT_EQ(TEE_AsymmetricSignDigest(s.sign, nullptr, 0, digest.data(), 32, sig, &n), TEE_SUCCESS);
  EXPECT_EQ(TEE_AsymmetricVerifyDigest(s.verify, nullptr, 0, digest.data(), 32, sig, n), TEE_SUCCESS);
  sig[10] ^= 4;
  EXPECT_EQ(TEE_AsymmetricVerifyDigest(s.verify, nullptr, 0, digest.data(), 32, sig, n),
            TEE_ERROR_SIGNATURE_INVALID);
  TEE_FreeOperation(s.sign);
  TEE_FreeOperation(s.verify);
}

TEST(GpCrypto, SignaturesKeepToTheirModeAndTheirDigest) {
  const Bytes digest(32, 0x61);
  uint8_t sig[64] = {};
  uint32_t n = sizeof sig;
  struct Row {
    const char *what;
    std::function<void(Signers &)> call;
  } const rows[] = {
      {"a signature asked of the verifying operation",
       [&](Signers &s) { TEE_AsymmetricSignDigest(s.verify, nullptr, 0, digest.data(), 32, sig, &n); }},
      {"a verification asked of the signing operation",
       [&](Signers &s) { TEE_AsymmetricVerifyDigest(s.sign, nullptr, 0, digest.data(), 32, sig, 64); }},
      {"a digest of 31 bytes",
       [&](Signers &s) { TEE_AsymmetricSignDigest(s.sign, nullptr, 0, digest.data(), 31, sig, &n); }},
      {"a signing operation without a key",
       [&](Signers &) {
         TEE_OperationHandle bare = TEE_HANDLE_NULL;
         ASSERT_EQ(TEE_AllocateOperation(&bare, TEE_ALG_ECDSA_SHA256, TEE_MODE_SIGN, 256), TEE_SUCCESS);
         TEE_AsymmetricSignDigest(bare, nullptr, 0, digest.data(), 32, sig, &n);
       }},
  };
  for (const auto &r : rows) {
    Files files;
    TaHost ta(files, kApp);
    ASSERT_TRUE(ta.ok);
    Signers s;
    expect_panic(ta, r.what, [&] { r.call(s); }, TEE_ERROR_BAD_PARAMETERS);
  }
}

}  // namespace
