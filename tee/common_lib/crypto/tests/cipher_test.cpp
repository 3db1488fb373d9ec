// The software ciphers through vesk_SW_Cipher_*, vesk_SW_AE_* and the DES
// calls: the CAVP AES and triple-DES MMT files (whole and streamed), the
// RFC 3686 CTR file, the CAVP GCM and CCM files, and the mode rules (GCM
// tags shorter than 8 bytes refused, partial blocks, stale handles).
#include <gtest/gtest.h>

#include "farrow_crypto.h"
#include "vectors.h"

namespace {

using cryptotest::hex;
using cryptotest::Lib;
using cryptotest::read_records;
using Bytes = std::vector<uint8_t>;

// Drives the software ciphers through their handle interface and compares the results with
// published vectors and hand-built cases. A handle goes through a set sequence: init, direction,
// mode, key and IV, then data calls, then de-init; aes() does the set-up, run() feeds the data
// whole or in pieces, and once() does a single run and frees the handle. The authenticated modes
// add AAD before data, and the tag is set before the final call when decrypting and read after it
// when encrypting. The DES calls follow the same pattern through their own functions.
class SwCipher : public Lib {
 protected:
  // Returns a handle that is ready for data and that the caller must de-init. A key length other
  // than 16 or 32 selects AES-192. An empty iv skips that parameter, for modes without one and for
  // tests that set the nonce themselves; a failed step is recorded, but the handle is still
  // returned.
  uint32_t aes(size_t key_len, uint32_t mode, bool encrypt, const Bytes &key, const Bytes &iv) {
    uint32_t h = 0;
    const uint32_t size = key_len == 16 ? SW_CIPHER_AES128 : key_len == 32 ? SW_CIPHER_AES256 : SW_CIPHER_AES192;
    EXPECT_EQ(vesk_SW_Cipher_Init(&h, size), SW_RES_OK);
    const uint32_t dir = encrypt ? SW_CIPHER_ENCRYPT : SW_CIPHER_DECRYPT;
    EXPECT_EQ(vesk_SW_Cipher_SetParam(h, SW_CIPHER_PARAM_DIRECTION, &dir, 4), SW_RES_OK);
    EXPECT_EQ(vesk_SW_Cipher_SetParam(h, SW_CIPHER_PARAM_MODE, &mode, 4), SW_RES_OK);
    EXPECT_EQ(vesk_SW_Cipher_SetParam(h, SW_CIPHER_PARAM_KEY, key.data(), (uint32_t)key.size()), SW_RES_OK);
    if (!iv.empty()) {
      EXPECT_EQ(vesk_SW_Cipher_SetParam(h, SW_CIPHER_PARAM_IV, iv.data(), (uint32_t)iv.size()), SW_RES_OK);
    }
    return h;
  }
  // One CipherData call, or one per piece (the IV carries the chain on).
  static uint32_t run(uint32_t h, const Bytes &in, Bytes &out, size_t piece = 0) {
    out.assign(in.size(), 0);
    // A piece of 0 means the whole input in one call; for empty input it becomes 1 so that the
    // step is never 0.
    if (!piece) piece = in.size() ? in.size() : 1;
    // The at == 0 test lets empty input make one call too; otherwise the loop would end with the
    // library never asked.
    for (size_t at = 0; at < in.size() || at == 0; at += piece) {
      const size_t n = std::min(piece, in.size() - at);
      SwBufDesc i{const_cast<uint8_t *>(in.data()) + at, (uint32_t)n}, o{out.data() + at, (uint32_t)n};
      SwBufList l{&o, 1};
      const uint32_t r = vesk_SW_CipherData(h, &i, 1, &l);
      if (r != SW_RES_OK || in.empty()) return r;
    }
    return SW_RES_OK;
  }
  // One CipherData call on a fresh object, which is then freed: the output,
  // and the result in *r (or expected to be success).
  static Bytes once(uint32_t h, const Bytes &in, uint32_t *r) {
    Bytes out;
    const uint32_t got = run(h, in, out);
    if (r) *r = got;
    else EXPECT_EQ(got, SW_RES_OK);
    // Freed even when the data call failed. h is this function's own copy, so the caller's
    // variable is not cleared and must not be used again.
    EXPECT_EQ(vesk_SW_Cipher_DeInit(&h), SW_RES_OK);
    return out;
  }
};

// Each record runs three times on a new handle: whole, in 16-byte and in 32-byte pieces. CBC gives
// the file's answer in pieces only if the handle keeps the last ciphertext block between calls.
TEST_F(SwCipher, AesMmtFilesInEcbAndCbcWholeAndStreamed) {
  for (const char *mode : {"ECB", "CBC"})
    for (const char *bits : {"128", "192", "256"}) {
      const std::string file = std::string("ciphers/AES/") + mode + "/" + mode + "MMT" + bits + ".rsp";
      int n = 0;
      for (const auto &r : read_records(file)) {
        if (!r.has("KEY")) continue;
        const bool enc = r.section == "ENCRYPT";
        const Bytes key = hex(r["KEY"]), iv = r.has("IV") ? hex(r["IV"]) : Bytes{};
        const Bytes in = hex(enc ? r["PLAINTEXT"] : r["CIPHERTEXT"]), want = hex(enc ? r["CIPHERTEXT"] : r["PLAINTEXT"]);
        for (size_t piece : {(size_t)0, (size_t)16, (size_t)32}) {
          // The second letter tells the modes apart: C in ECB, B in CBC.
          const uint32_t h = aes(key.size(), mode[1] == 'C' ? SW_CIPHER_MODE_ECB : SW_CIPHER_MODE_CBC, enc, key, iv);
          Bytes out;
          ASSERT_EQ(run(h, in, out, piece), SW_RES_OK) << file;
          EXPECT_EQ(out, want) << file << " COUNT=" << r["COUNT"] << " piece " << piece;
          if (mode[1] == 'B') {  // the IV holds the chaining value: the last ciphertext block
            uint8_t next[16];
            ASSERT_EQ(vesk_SW_Cipher_GetParam(h, SW_CIPHER_PARAM_IV, next, 16), SW_RES_OK);
            // The chaining value is ciphertext in both directions: the output when encrypting, the
            // input when decrypting.
            const Bytes &ct = enc ? out : in;
            EXPECT_EQ(Bytes(next, next + 16), Bytes(ct.end() - 16, ct.end()));
          }
          uint32_t hh = h;
          EXPECT_EQ(vesk_SW_Cipher_DeInit(&hh), SW_RES_OK);
        }
        n++;
      }
      EXPECT_EQ(n, 20) << file;
    }
}

TEST_F(SwCipher, CtrRfc3686AndPartialBlocks) {
  for (const char *f : {"ciphers/AES/CTR/aes-128-ctr.txt", "ciphers/AES/CTR/aes-192-ctr.txt",
                        "ciphers/AES/CTR/aes-256-ctr.txt"}) {
    for (const auto &r : read_records(f)) {
      if (!r.has("KEY")) continue;
      const Bytes key = hex(r["KEY"]), iv = hex(r["IV"]), pt = hex(r["PLAINTEXT"]), ct = hex(r["CIPHERTEXT"]);
      // Pieces of 5 end inside a block, so the unused keystream bytes must carry over to the next
      // call; starting a new counter block per call would fail here.
      for (size_t piece : {(size_t)0, (size_t)5, (size_t)16}) {
        uint32_t h = aes(key.size(), SW_CIPHER_MODE_CTR, true, key, iv);
        Bytes out;
        ASSERT_EQ(run(h, pt, out, piece), SW_RES_OK);
        EXPECT_EQ(out, ct) << f << " " << r["COUNT"] << " piece " << piece;
        EXPECT_EQ(vesk_SW_Cipher_DeInit(&h), SW_RES_OK);
      }
    }
  }
  // The counter is the whole 16-byte block: after ...00 FF FF FF FF comes ...01 00 00 00 00.
  const Bytes key(16, 7);
  Bytes iv(16, 0);
  for (int i = 12; i < 16; i++) iv[i] = 0xFF;
  uint32_t h = aes(16, SW_CIPHER_MODE_CTR, true, key, iv);
  Bytes two, one;
  ASSERT_EQ(run(h, Bytes(32, 0), two), SW_RES_OK);
  EXPECT_EQ(vesk_SW_Cipher_DeInit(&h), SW_RES_OK);
  Bytes iv2 = iv;
  // The carry out of the low four bytes lands in byte 11. A counter of 32 bits would wrap and
  // leave that byte 0, so the second block would differ.
  iv2[11] = 1;
  for (int i = 12; i < 16; i++) iv2[i] = 0;
  h = aes(16, SW_CIPHER_MODE_CTR, true, key, iv2);
  ASSERT_EQ(run(h, Bytes(16, 0), one), SW_RES_OK);
  EXPECT_EQ(Bytes(two.begin() + 16, two.end()), one);
  EXPECT_EQ(vesk_SW_Cipher_DeInit(&h), SW_RES_OK);
}

TEST_F(SwCipher, PartialBlocksAndMissingParametersAreRefused) {
  const Bytes key(16, 1), iv(16, 2);
  uint32_t h = aes(16, SW_CIPHER_MODE_CBC, true, key, iv);
  Bytes out;
  EXPECT_EQ(run(h, Bytes(20, 0), out), SW_RES_FAILURE);  // not a whole number of blocks
  EXPECT_EQ(vesk_SW_Cipher_DeInit(&h), SW_RES_OK);
  EXPECT_EQ(h, 0u);
  // No key yet.
  ASSERT_EQ(vesk_SW_Cipher_Init(&h, SW_CIPHER_AES128), SW_RES_OK);
  EXPECT_EQ(run(h, Bytes(16, 0), out), SW_RES_FAILURE);
  EXPECT_EQ(vesk_SW_Cipher_SetParam(h, SW_CIPHER_PARAM_KEY, key.data(), 15), SW_RES_FAILURE);
  EXPECT_EQ(vesk_SW_Cipher_SetParam(h, SW_CIPHER_PARAM_IV, iv.data(), 8), SW_RES_FAILURE);
  const uint32_t bad_mode = 7, bad_dir = 2;
  // Three refusals are told apart: a wrong length is a failure, a known parameter with a bad value
  // a bad argument, and an unknown parameter number is unsupported.
  EXPECT_EQ(vesk_SW_Cipher_SetParam(h, SW_CIPHER_PARAM_MODE, &bad_mode, 4), SW_RES_BAD_ARG);
  EXPECT_EQ(vesk_SW_Cipher_SetParam(h, SW_CIPHER_PARAM_DIRECTION, &bad_dir, 4), SW_RES_BAD_ARG);
  EXPECT_EQ(vesk_SW_Cipher_SetParam(h, 12, key.data(), 4), SW_RES_UNSUPPORTED);
  EXPECT_EQ(vesk_SW_Cipher_SetParam(h, SW_CIPHER_PARAM_KEY, nullptr, 16), SW_RES_BAD_ARG);
  EXPECT_EQ(vesk_SW_Cipher_Init(&h, 3), SW_RES_BAD_ARG);
  // Copied because de-init clears h; the old number must then be refused by both set-param and
  // data calls.
  const uint32_t stale = h;
  EXPECT_EQ(vesk_SW_Cipher_DeInit(&h), SW_RES_OK);
  EXPECT_EQ(vesk_SW_Cipher_SetParam(stale, SW_CIPHER_PARAM_KEY, key.data(), 16), SW_RES_FAILURE);
  EXPECT_EQ(run(stale, Bytes(16, 0), out), SW_RES_FAILURE);
}

TEST_F(SwCipher, TripleDesMmtFilesAndDesRules) {
  for (const char *f : {"ciphers/3DES/ECB/TECBMMT3.rsp", "ciphers/3DES/CBC/TCBCMMT3.rsp"}) {
    const bool cbc = std::string(f).find("CBC") != std::string::npos;
    int n = 0;
    for (const auto &r : read_records(f)) {
      if (!r.has("KEY1")) continue;
      const bool enc = r.section == "ENCRYPT";
      const Bytes key = hex(r["KEY1"] + r["KEY2"] + r["KEY3"]);
      const Bytes in = hex(enc ? r["PLAINTEXT"] : r["CIPHERTEXT"]), want = hex(enc ? r["CIPHERTEXT"] : r["PLAINTEXT"]);
      uint32_t h = 0;
      ASSERT_EQ(vesk_SW_Cipher_DES_Init(&h, SW_CIPHER_3DES), SW_RES_OK);
      const uint32_t dir = enc ? SW_CIPHER_ENCRYPT : SW_CIPHER_DECRYPT;
      const uint8_t mode = cbc ? 1 : 0;
      ASSERT_EQ(vesk_SW_Cipher_DES_SetParam(h, SW_DES_PARAM_DIRECTION, &dir, 4), SW_RES_OK);
      ASSERT_EQ(vesk_SW_Cipher_DES_SetParam(h, SW_DES_PARAM_MODE, &mode, 1), SW_RES_OK);
      ASSERT_EQ(vesk_SW_Cipher_DES_SetParam(h, SW_DES_PARAM_KEY, key.data(), 24), SW_RES_OK);
      if (cbc) {
        const Bytes iv = hex(r["IV"]);
        ASSERT_EQ(vesk_SW_Cipher_DES_SetParam(h, SW_DES_PARAM_IV, iv.data(), 8), SW_RES_OK);
      }
      Bytes out(in.size());
      SwBufDesc i{const_cast<uint8_t *>(in.data()), (uint32_t)in.size()}, o{out.data(), (uint32_t)out.size()};
      SwBufList l{&o, 1};
      ASSERT_EQ(vesk_SW_CipherDESData(h, &i, 1, &l), SW_RES_OK);
      EXPECT_EQ(out, want) << f << " " << r["COUNT"];
      EXPECT_EQ(vesk_SW_Cipher_DES_DeInit(&h), SW_RES_OK);
      n++;
    }
    EXPECT_EQ(n, 20) << f;
  }
  // Single DES: parity bits are ignored, K1 = K2 = K3 is single DES, and the IV is 8 bytes.
  auto des = [](uint32_t alg, const Bytes &key, const Bytes &in, uint32_t *result = nullptr) {
    uint32_t h = 0;
    EXPECT_EQ(vesk_SW_Cipher_DES_Init(&h, alg), SW_RES_OK);
    // No direction is set: the object encrypts by default, as the expected ciphertexts below show.
    const uint8_t ecb = 0;
    EXPECT_EQ(vesk_SW_Cipher_DES_SetParam(h, SW_DES_PARAM_MODE, &ecb, 1), SW_RES_OK);
    EXPECT_EQ(vesk_SW_Cipher_DES_SetParam(h, SW_DES_PARAM_KEY, key.data(), (uint32_t)key.size()), SW_RES_OK);
    Bytes out(in.size());
    SwBufDesc i{const_cast<uint8_t *>(in.data()), (uint32_t)in.size()}, o{out.data(), (uint32_t)out.size()};
    SwBufList l{&o, 1};
    const uint32_t r = vesk_SW_CipherDESData(h, &i, 1, &l);
    if (result) *result = r;
    EXPECT_EQ(vesk_SW_Cipher_DES_DeInit(&h), SW_RES_OK);
    return out;
  };
  // FIPS 81's example: key 0123456789abcdef, "Now is t" -> 3fa40e8a984d4815.
  const Bytes k = hex("0123456789abcdef"), pt = {'N', 'o', 'w', ' ', 'i', 's', ' ', 't'};
  EXPECT_EQ(des(SW_CIPHER_DES, k, pt), hex("3fa40e8a984d4815"));
  Bytes flipped = k;
  // The lowest bit of each key byte is the parity bit, so flipping it leaves the 56 key bits, and
  // the answer, unchanged.
  for (auto &b : flipped) b ^= 1;
  EXPECT_EQ(des(SW_CIPHER_DES, flipped, pt), hex("3fa40e8a984d4815"));
  Bytes k3 = k;
  k3.insert(k3.end(), k.begin(), k.end());
  k3.insert(k3.end(), k.begin(), k.end());
  // Triple DES encrypts, decrypts and encrypts again; with equal keys the first two steps cancel
  // out and one DES remains.
  EXPECT_EQ(des(SW_CIPHER_3DES, k3, pt), hex("3fa40e8a984d4815"));
  uint32_t r = 0;
  des(SW_CIPHER_DES, k, Bytes(12, 0), &r);
  EXPECT_EQ(r, SW_RES_FAILURE);
  uint32_t h = 0;
  ASSERT_EQ(vesk_SW_Cipher_DES_Init(&h, SW_CIPHER_DES), SW_RES_OK);
  const Bytes iv16(16, 0);
  EXPECT_EQ(vesk_SW_Cipher_DES_SetParam(h, SW_DES_PARAM_IV, iv16.data(), 16), SW_RES_FAILURE);
  const uint8_t bad = 2;
  EXPECT_EQ(vesk_SW_Cipher_DES_SetParam(h, SW_DES_PARAM_MODE, &bad, 1), SW_RES_BAD_ARG);
  EXPECT_EQ(vesk_SW_Cipher_DES_SetParam(h, 5, &bad, 1), SW_RES_UNSUPPORTED);
  EXPECT_EQ(vesk_SW_Cipher_DES_DeInit(&h), SW_RES_OK);
  EXPECT_EQ(vesk_SW_Cipher_DES_Init(&h, 2), SW_RES_BAD_ARG);
}

// GCM: the CAVP encrypt and decrypt files. Expected tags shorter than 8
// bytes are refused at the set-param, so those rows never verify.
TEST_F(SwCipher, GcmFilesAndShortTagRefusal) {
  // Three counts, checked at the end, show that the encrypting, decrypting and short-tag branches
  // were all really taken.
  int enc_rows = 0, dec_rows = 0, short_rows = 0;
  for (const char *bits : {"128", "192", "256"}) {
    for (const bool decrypt : {false, true}) {
      const std::string f = std::string("ciphers/AES/GCM/") + (decrypt ? "gcmDecrypt" : "gcmEncryptExtIV") + bits + ".rsp";
      int taken = 0;
      for (const auto &r : read_records(f)) {
        // taken rises only for records with a key, as || stops early; the remainder is 0 at the
        // 3rd, 6th and 9th, and those are run.
        if (!r.has("Key") || ++taken % 3) continue;  // every third row of each file
        const Bytes key = hex(r["Key"]), iv = hex(r["IV"]), aad = hex(r["AAD"]), tag = hex(r["Tag"]);
        // A record without PT gets an empty one; rows marked FAIL never compare it.
        const Bytes pt = r.has("PT") ? hex(r["PT"]) : Bytes{}, ct = hex(r["CT"]);
        if (iv.size() > 60) {  // nonces hold at most 60 bytes
          // Built without an IV, since aes() expects success and this nonce must be refused.
          uint32_t h = aes(key.size(), SW_CIPHER_MODE_GCM, !decrypt, key, {});
          EXPECT_EQ(vesk_SW_Cipher_SetParam(h, SW_CIPHER_PARAM_IV, iv.data(), (uint32_t)iv.size()), SW_RES_FAILURE);
          EXPECT_EQ(vesk_SW_Cipher_DeInit(&h), SW_RES_OK);
          continue;
        }
        uint32_t h = aes(key.size(), SW_CIPHER_MODE_GCM, !decrypt, key, iv);
        if (!aad.empty()) {
          ASSERT_EQ(vesk_SW_AE_UpdateAAD(h, aad.data(), (uint32_t)aad.size()), SW_RES_OK);
        }
        const Bytes &in = decrypt ? ct : pt;
        // One byte more than the data, so the output pointer is not null for an empty message;
        // comparisons use only the first in.size() bytes.
        Bytes out(in.size() + 1);
        SwBufDesc i{in.empty() ? nullptr : const_cast<uint8_t *>(in.data()), (uint32_t)in.size()};
        SwBufDesc o{out.data(), (uint32_t)out.size()};
        SwBufList l{&o, 1};
        if (!decrypt) {
          ASSERT_EQ(vesk_SW_AE_FinalData(h, &i, 1, &l), SW_RES_OK);
          // Asks for as many bytes as the row's tag has, so short tags are read as prefixes.
          Bytes got(tag.size());
          ASSERT_EQ(vesk_SW_Cipher_GetParam(h, SW_CIPHER_PARAM_TAG, got.data(), (uint32_t)got.size()), SW_RES_OK);
          EXPECT_EQ(Bytes(out.begin(), out.begin() + (long)in.size()), ct) << f << " " << r["Count"];
          EXPECT_EQ(got, tag) << f << " " << r["Count"];
          enc_rows++;
        } else {
          const uint32_t set = vesk_SW_Cipher_SetParam(h, SW_CIPHER_PARAM_TAG, tag.data(), (uint32_t)tag.size());
          const uint32_t fin = vesk_SW_AE_FinalData(h, &i, 1, &l);
          if (tag.size() < 8) {
            EXPECT_EQ(set, SW_RES_FAILURE);
            // The final call fails even when the row's tag is right, as it does for a handle that
            // was given no tag.
            EXPECT_EQ(fin, SW_RES_FAILURE) << "a short tag never verifies";
            short_rows++;
          } else {
            EXPECT_EQ(set, SW_RES_OK);
            // FAIL is a bare word in the file, which the reader keeps as a name with an empty
            // value; hence has() and not the value.
            const bool pass = !r.has("FAIL");
            EXPECT_EQ(fin, pass ? SW_RES_OK : SW_RES_FAILURE) << f << " " << r["Count"];
            if (pass) {
              EXPECT_EQ(Bytes(out.begin(), out.begin() + (long)in.size()), pt);
            }
          }
          dec_rows++;
        }
        EXPECT_EQ(vesk_SW_Cipher_DeInit(&h), SW_RES_OK);
      }
    }
  }
  EXPECT_GT(enc_rows, 500);
  EXPECT_GT(dec_rows, 500);
  EXPECT_GT(short_rows, 50);
}

TEST_F(SwCipher, GcmPhaseRules) {
  const Bytes key(16, 3), nonce(12, 4), data(20, 5);
  uint32_t h = aes(16, SW_CIPHER_MODE_GCM, true, key, nonce);
  Bytes out(20);
  SwBufDesc i{const_cast<uint8_t *>(data.data()), 20}, o{out.data(), 20};
  SwBufList l{&o, 1};
  ASSERT_EQ(vesk_SW_AE_UpdateData(h, &i, 1, &l), SW_RES_OK);
  EXPECT_EQ(vesk_SW_AE_UpdateAAD(h, data.data(), 4), SW_RES_FAILURE);  // AAD after data
  // All data went in with the update, so the final call only closes the message and makes the tag.
  SwBufDesc empty{nullptr, 0};
  ASSERT_EQ(vesk_SW_AE_FinalData(h, &empty, 1, &l), SW_RES_OK);
  uint8_t tag8[8], tag16[16];
  ASSERT_EQ(vesk_SW_Cipher_GetParam(h, SW_CIPHER_PARAM_TAG, tag16, 16), SW_RES_OK);
  ASSERT_EQ(vesk_SW_Cipher_GetParam(h, SW_CIPHER_PARAM_TAG, tag8, 8), SW_RES_OK);
  EXPECT_EQ(Bytes(tag8, tag8 + 8), Bytes(tag16, tag16 + 8));
  // Selecting GCM again gives a fresh message: the same input, the same output.
  const uint32_t gcm = SW_CIPHER_MODE_GCM;
  ASSERT_EQ(vesk_SW_Cipher_SetParam(h, SW_CIPHER_PARAM_MODE, &gcm, 4), SW_RES_OK);
  // The nonce is given again for the new message; the key set at the start still holds.
  ASSERT_EQ(vesk_SW_Cipher_SetParam(h, SW_CIPHER_PARAM_IV, nonce.data(), 12), SW_RES_OK);
  Bytes again(20);
  SwBufDesc o2{again.data(), 20};
  SwBufList l2{&o2, 1};
  ASSERT_EQ(vesk_SW_AE_FinalData(h, &i, 1, &l2), SW_RES_OK);
  EXPECT_EQ(again, out);
  EXPECT_EQ(vesk_SW_Cipher_DeInit(&h), SW_RES_OK);
  // Decrypting without an expected tag fails at the final step.
  h = aes(16, SW_CIPHER_MODE_GCM, false, key, nonce);
  Bytes plain(20);
  SwBufDesc ci{out.data(), 20}, po{plain.data(), 20};
  SwBufList pl{&po, 1};
  EXPECT_EQ(vesk_SW_AE_FinalData(h, &ci, 1, &pl), SW_RES_FAILURE);
  EXPECT_EQ(vesk_SW_Cipher_DeInit(&h), SW_RES_OK);
}

// CCM: the CAVP VTT (tag lengths) and DVPT (decrypt, pass and fail) files.
TEST_F(SwCipher, CcmFiles) {
  int rows = 0;
  // Runs one whole message and returns the final call's result. CCM mixes the nonce, the payload
  // and tag lengths and whether there is AAD into its first block, so all of them are set before
  // any AAD or data goes in.
  auto ccm = [&](const Bytes &key, const Bytes &nonce, const Bytes &aad, const Bytes &in, uint32_t tlen, bool encrypt,
                 const Bytes &tag, Bytes &out, Bytes &got_tag) {
    uint32_t h = aes(key.size(), SW_CIPHER_MODE_CCM, encrypt, key, {});
    EXPECT_EQ(vesk_SW_Cipher_SetParam(h, SW_CIPHER_PARAM_NONCE, nonce.data(), (uint32_t)nonce.size()), SW_RES_OK);
    // The AAD length travels in the length argument with a null pointer, unlike the payload
    // length, which is read from a 4-byte value.
    EXPECT_EQ(vesk_SW_Cipher_SetParam(h, SW_CIPHER_PARAM_AAD_LEN, nullptr, (uint32_t)aad.size()), SW_RES_OK);
    const uint32_t plen = (uint32_t)in.size();
    EXPECT_EQ(vesk_SW_Cipher_SetParam(h, SW_CIPHER_PARAM_PAYLOAD_LEN, &plen, 4), SW_RES_OK);
    // When encrypting, this call only fixes the tag length; the key is passed as a buffer long
    // enough for the 16 bytes a tag can have.
    EXPECT_EQ(vesk_SW_Cipher_SetParam(h, SW_CIPHER_PARAM_TAG, encrypt ? key.data() : tag.data(), tlen), SW_RES_OK);
    if (!aad.empty()) {
      EXPECT_EQ(vesk_SW_AE_UpdateAAD(h, aad.data(), (uint32_t)aad.size()), SW_RES_OK);
    }
    out.assign(in.size() + 1, 0);
    SwBufDesc i{in.empty() ? nullptr : const_cast<uint8_t *>(in.data()), (uint32_t)in.size()};
    SwBufDesc o{out.data(), (uint32_t)out.size()};
    SwBufList l{&o, 1};
    const uint32_t r = vesk_SW_AE_FinalData(h, &i, 1, &l);
    out.resize(in.size());
    got_tag.assign(tlen, 0);
    if (encrypt) {
      EXPECT_EQ(vesk_SW_Cipher_GetParam(h, SW_CIPHER_PARAM_TAG, got_tag.data(), tlen), SW_RES_OK);
    }
    EXPECT_EQ(vesk_SW_Cipher_DeInit(&h), SW_RES_OK);
    return r;
  };
  for (const char *bits : {"128", "256"}) {
    // Kept outside the loop because a record may leave out the key or nonce and then uses the last
    // ones seen.
    Bytes key, nonce;
    for (const auto &r : read_records(std::string("ciphers/AES/CCM/VTT") + bits + ".rsp")) {
      if (r.has("Key")) key = hex(r["Key"]);
      if (r.has("Nonce")) nonce = hex(r["Nonce"]);
      if (!r.has("Payload")) continue;
      const uint32_t tlen = (uint32_t)std::stoul(r.section.substr(r.section.find('=') + 1));
      const Bytes pt = hex(r["Payload"]), ct = hex(r["CT"]), aad = hex(r["Adata"]);
      Bytes out, tag;
      ASSERT_EQ(ccm(key, nonce, aad, pt, tlen, true, {}, out, tag), SW_RES_OK);
      // The file's CT is the ciphertext with the tag behind it, so the two outputs are joined
      // before the comparison.
      out.insert(out.end(), tag.begin(), tag.end());
      EXPECT_EQ(out, ct) << bits << " Tlen " << tlen << " Count " << r["Count"];
      rows++;
    }
    for (const auto &r : read_records(std::string("ciphers/AES/CCM/DVPT") + bits + ".rsp")) {
      if (r.has("Key")) key = hex(r["Key"]);
      if (!r.has("Result")) continue;
      auto num = [&](const char *name) {
        // Finds the name first and then the = after it; in "Alen = 0, Plen = 24, Tlen = 4", Plen
        // gives 24, as stoul stops at the comma.
        const size_t at = r.section.find(name);
        return (uint32_t)std::stoul(r.section.substr(r.section.find('=', at) + 1));
      };
      const uint32_t alen = num("Alen"), plen = num("Plen"), tlen = num("Tlen");
      const Bytes all = hex(r["CT"]);
      const Bytes ct(all.begin(), all.begin() + plen), tag(all.begin() + plen, all.end());
      // The section's length decides, not the field: with Alen 0 whatever Adata holds is ignored.
      const Bytes aad = alen ? hex(r["Adata"]) : Bytes{};
      Bytes out, unused;
      const uint32_t res = ccm(key, hex(r["Nonce"]), aad, ct, tlen, false, tag, out, unused);
      const bool pass = r["Result"] == "Pass";
      EXPECT_EQ(res, pass ? SW_RES_OK : SW_RES_FAILURE) << r.section << " " << r["Count"];
      if (pass && plen) {
        EXPECT_EQ(out, hex(r["Payload"]));
      }
      rows++;
    }
  }
  EXPECT_GT(rows, 500);
}

}  // namespace

namespace {

// CBC with ciphertext stealing: aligned data is plain CBC; otherwise the
// last block is the zero-padded tail chained on the penultimate ciphertext,
// followed by that ciphertext's leading bytes; every length from 16 on
// decrypts back.
TEST_F(SwCipher, CiphertextStealing) {
  const Bytes key = hex("000102030405060708090a0b0c0d0e0f"), iv(16, 0x42);
  Bytes msg(80);
  // 7 is odd, so these 80 bytes are all different and a misplaced byte cannot go unseen.
  for (size_t i = 0; i < msg.size(); i++) msg[i] = (uint8_t)(i * 7 + 1);
  auto one = [&](uint32_t mode, bool enc, const Bytes &in, uint32_t *r = nullptr) {
    return once(aes(16, mode, enc, key, iv), in, r);
  };
  const Bytes m32(msg.begin(), msg.begin() + 32), m17(msg.begin(), msg.begin() + 17);
  EXPECT_EQ(one(SW_CIPHER_MODE_CTS, true, m32), one(SW_CIPHER_MODE_CBC, true, m32));
  const Bytes c17 = one(SW_CIPHER_MODE_CTS, true, m17);
  ASSERT_EQ(c17.size(), 17u);
  // The ciphertext block the tail is chained on: the first 16 bytes alone under CBC.
  const Bytes first = one(SW_CIPHER_MODE_CBC, true, Bytes(m17.begin(), m17.begin() + 16));
  Bytes padded(16, 0);
  padded[0] = m17[16];
  // The CBC step by hand: XOR with the previous ciphertext, then one bare block encryption in ECB
  // mode.
  for (int i = 0; i < 16; i++) padded[i] ^= first[i];
  uint32_t h = aes(16, SW_CIPHER_MODE_ECB, true, key, {});
  Bytes last;
  ASSERT_EQ(run(h, padded, last), SW_RES_OK);
  EXPECT_EQ(vesk_SW_Cipher_DeInit(&h), SW_RES_OK);
  EXPECT_EQ(Bytes(c17.begin(), c17.begin() + 16), last);
  // 17 - 16 = 1 byte is left for the earlier block, so only its first byte is kept; the zero
  // padding lets decryption get the other 15 back from the last block.
  EXPECT_EQ(c17[16], first[0]);
  // Lengths 16 to 80 cover every tail from 0 to 15 bytes.
  for (size_t n = 16; n <= msg.size(); n++) {
    const Bytes m(msg.begin(), msg.begin() + (long)n);
    const Bytes c = one(SW_CIPHER_MODE_CTS, true, m);
    EXPECT_EQ(one(SW_CIPHER_MODE_CTS, false, c), m) << n;
  }
  uint32_t r = 0;
  one(SW_CIPHER_MODE_CTS, true, Bytes(5, 1), &r);
  EXPECT_EQ(r, SW_RES_FAILURE);
}

}  // namespace

namespace {

// XTS: the CAVP XTSGen files (byte-sized data units, one unit per record),
// units that continue one tweak sequence, and the refusals.
TEST_F(SwCipher, XtsFilesAndUnits) {
  auto xts = [&](const Bytes &k1, const Bytes &k2, const Bytes &iv, uint32_t unit, bool enc, const Bytes &in,
                 uint32_t *r = nullptr) {
    // k1 goes in as the ordinary key and its length picks the cipher; k2 has its own parameter. An
    // empty k2 or a unit of 0 leaves that parameter unset, which the refusals below depend on.
    uint32_t h = aes(k1.size(), SW_CIPHER_MODE_XTS, enc, k1, iv);
    if (!k2.empty()) {
      EXPECT_EQ(vesk_SW_Cipher_SetParam(h, SW_CIPHER_PARAM_XTS_KEY2, k2.data(), (uint32_t)k2.size()), SW_RES_OK);
    }
    if (unit) {
      EXPECT_EQ(vesk_SW_Cipher_SetParam(h, SW_CIPHER_PARAM_XTS_DU_SIZE, &unit, 4), SW_RES_OK);
    }
    return once(h, in, r);
  };
  int rows = 0;
  for (const char *bits : {"128", "256"}) {
    for (const auto &r : read_records(std::string("ciphers/AES/XTS/tweak-128hexstr/XTSGenAES") + bits + ".rsp")) {
      // DataUnitLen counts bits; units that are not whole bytes are left out.
      if (!r.has("Key") || std::stoul(r["DataUnitLen"]) % 8) continue;
      const Bytes key = hex(r["Key"]);
      // The file joins both keys, so AES-128 has 32 bytes and each half is 16.
      const Bytes k1(key.begin(), key.begin() + (long)key.size() / 2), k2(key.begin() + (long)key.size() / 2, key.end());
      const bool enc = r.section == "ENCRYPT";
      const Bytes in = hex(enc ? r["PT"] : r["CT"]), want = hex(enc ? r["CT"] : r["PT"]);
      EXPECT_EQ(xts(k1, k2, hex(r["i"]), (uint32_t)in.size(), enc, in), want) << bits << " " << r["COUNT"];
      rows++;
    }
  }
  EXPECT_GT(rows, 300);
  const Bytes k1(16, 1), k2(16, 2), iv(16, 3);
  Bytes data(1024);
  for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)i;
  // Two 512-byte units continue the tweak sequence of one 1024-byte unit.
  EXPECT_EQ(xts(k1, k2, iv, 512, true, data), xts(k1, k2, iv, 1024, true, data));
  uint32_t r = 0;
  xts(k1, k2, iv, 512, true, Bytes(1000, 0), &r);
  EXPECT_EQ(r, SW_RES_FAILURE);  // not a whole number of units
  xts(k1, {}, iv, 512, true, data, &r);
  EXPECT_EQ(r, SW_RES_FAILURE);  // no tweak key
  xts(k1, k2, iv, 0, true, data, &r);
  EXPECT_EQ(r, SW_RES_FAILURE);  // no unit size
  xts(k1, k1, iv, 512, true, data, &r);
  EXPECT_EQ(r, SW_RES_OK);  // equal keys pass while the platform asks for no pairwise tests
  // Replaces the platform's answer: op 2 now returns four bytes beginning with 1, which turns the
  // pairwise tests on, and other operations succeed without writing.
  host_.classes[0x85] = [](uint32_t op, BroltArg *a, uint32_t) -> int32_t {
    if (op != 2) return 0;
    static_cast<uint8_t *>(a[0].b.ptr)[0] = 1, a[0].b.size = 4;
    return 0;
  };
  host_.context()->selftest_state = CRYPTO_SELFTEST_FULL_PASSED;  // FIPS mode gates on the self-tests
  // The same arguments passed a few lines up, so the new answer alone causes the refusal. The
  // helper still expects success from setting the second key, so it is the data call that refuses
  // the equal pair.
  xts(k1, k1, iv, 512, true, data, &r);
  EXPECT_EQ(r, SW_RES_FAILURE);
}

}  // namespace
