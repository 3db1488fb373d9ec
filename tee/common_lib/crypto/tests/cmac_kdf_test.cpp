// The engine's CMAC back end and key-derivation object, driven through the
// engine's own calls: the SP 800-38B files, SP 800-108 counter-mode rows
// (HMAC and CMAC) of the CAVP file, RFC 6070 for PBKDF2, and the ordering
// of the derivation's refusals.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "sw_kdf.h"
#include "sw_mac_be.h"
#include "vectors.h"

namespace {

using cryptotest::hex;
using cryptotest::Lib;
using cryptotest::read_records;

using Bytes = std::vector<uint8_t>;

// Key length in bytes to the engine's cipher id: 16 gives 2, 24 gives 3, and any other length
// falls through to 4. It checks nothing, so a wrong length has to be caught by the key call. The
// CMAC rows of the counter-mode table below use the same ids.
uint32_t aes_id(size_t key_len) { return key_len == 16 ? 2 : key_len == 24 ? 3 : 4; }

// A CMAC over the message fed in pieces of `piece` bytes.
Bytes cmac(const Bytes &key, const Bytes &msg, size_t piece, uint32_t *status = nullptr) {
  // A new object for each call, so no chaining value or partial block can carry over from the
  // piece size tried before.
  const uint32_t h = sw_mac_new(sw_env_get());
  EXPECT_NE(h, 0u);
  EXPECT_EQ(sw_mac_select(h, SW_MAC_CMAC, 1), SW_OK);
  EXPECT_EQ(sw_mac_param(h, SW_MAC_PARAM_CIPHER, aes_id(key.size()), nullptr, 0, nullptr), SW_OK);
  // r keeps the first failure. If the key is refused, the loop and the final call are skipped, out
  // stays sixteen zero bytes, and the caller sees the reason only through status.
  uint32_t r = sw_mac_param(h, SW_MAC_PARAM_KEY, 0, key.data(), (uint32_t)key.size(), nullptr);
  Bytes out(16);
  // piece must not be zero, or at would never advance. 40 bytes with a piece of 17 go in as 17, 17
  // and 6. An empty message makes no update call at all, so the final call alone has to produce
  // its MAC.
  for (size_t at = 0; r == SW_OK && at < msg.size(); at += piece)
    r = sw_mac_update(h, msg.data() + at, (uint32_t)std::min(piece, msg.size() - at));
  if (r == SW_OK) r = sw_mac_final(h, out.data(), 16);
  // Reached after a refusal too, so the handle is released on every path.
  EXPECT_EQ(sw_mac_free(h), SW_OK);
  if (status) *status = r;
  return out;
}

class SwCmacKdf : public Lib {};

TEST_F(SwCmacKdf, CmacVectorFilesWholeAndInPieces) {
  for (const char *file : {"CMAC/nist-800-38b-aes128.txt", "CMAC/nist-800-38b-aes192.txt", "CMAC/nist-800-38b-aes256.txt"}) {
    int n = 0;
    for (const auto &r : read_records(file)) {
      if (!r.has("KEY") || !r.has("OUTPUT")) continue;
      const Bytes key = hex(r["KEY"]), msg = hex(r["MESSAGE"]), want = hex(r["OUTPUT"]);
      // CMAC treats the last block differently, so a full block must be held back until it is
      // known whether more data follows. Feeding 8 and 16 ends pieces on block edges, 17 makes
      // them straddle the edges, and 1 fills the buffer byte by byte. An empty message takes 1 for
      // its whole length because a piece of 0 is not allowed.
      for (size_t piece : {msg.size() ? msg.size() : 1, (size_t)1, (size_t)8, (size_t)16, (size_t)17})
        EXPECT_EQ(cmac(key, msg, piece), want) << file << " COUNT " << r["COUNT"] << " piece " << piece;
      n++;
    }
    // Without the count, a file that yielded no usable records would pass with nothing compared.
    EXPECT_EQ(n, 4) << file;
  }
}

// The steps share one object and build on each other: cipher first, then key, then length or data.
// Moving a call changes which refusal it meets.
TEST_F(SwCmacKdf, CmacRefusalsAndResetStartsAFreshMessage) {
  const uint32_t h = sw_mac_new(sw_env_get());
  ASSERT_EQ(sw_mac_select(h, SW_MAC_CMAC, 1), SW_OK);
  const Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c");
  uint8_t x[16] = {0};
  uint32_t size = 0, len = 0;
  // Before a cipher or a key: the key call, the length and data are refused.
  EXPECT_EQ(sw_mac_param(h, SW_MAC_PARAM_KEY, 0, key.data(), 16, nullptr), 0xB00001u);
  EXPECT_EQ(sw_mac_update(h, x, 1), 0xB00002u);
  EXPECT_EQ(sw_mac_param(h, SW_MAC_PARAM_CIPHER, 5, nullptr, 0, nullptr), SW_ERR_BAD_ARG);
  // DES has 64-bit blocks: its key call fails and leaves no key.
  ASSERT_EQ(sw_mac_param(h, SW_MAC_PARAM_CIPHER, 0, nullptr, 0, nullptr), SW_OK);
  // Only failure is required here, not a certain code. The two calls after it show the state: the
  // length query and the update answer just as they do for an object that never had a key.
  EXPECT_NE(sw_mac_param(h, SW_MAC_PARAM_KEY, 0, key.data(), 8, nullptr), SW_OK);
  EXPECT_EQ(sw_mac_param(h, SW_MAC_PARAM_LENGTH, 0, nullptr, 0, &size), 0xB00001u);
  EXPECT_EQ(sw_mac_update(h, x, 1), 0xB00002u);
  // AES-128 with a 24-byte key is refused too.
  ASSERT_EQ(sw_mac_param(h, SW_MAC_PARAM_CIPHER, 2, nullptr, 0, nullptr), SW_OK);
  // The temporary vector lives until the end of the full expression, so its pointer stays valid
  // during the call.
  EXPECT_NE(sw_mac_param(h, SW_MAC_PARAM_KEY, 0, Bytes(24).data(), 24, nullptr), SW_OK);
  ASSERT_EQ(sw_mac_param(h, SW_MAC_PARAM_KEY, 0, key.data(), 16, nullptr), SW_OK);
  // With a null buffer the query reports the size of the value, 4 bytes, through the last
  // argument. With a buffer it writes the value itself, 16, and a buffer of 2 bytes is refused.
  EXPECT_EQ(sw_mac_param(h, SW_MAC_PARAM_LENGTH, 0, nullptr, 0, &size), SW_OK);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(sw_mac_param(h, SW_MAC_PARAM_LENGTH, 0, &len, 4, nullptr), SW_OK);
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(sw_mac_param(h, SW_MAC_PARAM_LENGTH, 0, &len, 2, nullptr), SW_ERR_BAD_ARG);
  uint8_t mac[16];
  // A MAC buffer one byte short is refused rather than filled with a truncated MAC, and the object
  // still accepts data afterwards.
  EXPECT_EQ(sw_mac_final(h, mac, 15), SW_ERR_BAD_ARG);
  // Half a message, then a reset: the next message's MAC is its own.
  ASSERT_EQ(sw_mac_update(h, x, 16), SW_OK);
  // 21 bytes are now in: more than one block, with a partial one pending. The reset must drop both
  // the chaining value and the leftover bytes, or the MAC below would differ.
  ASSERT_EQ(sw_mac_update(h, x, 5), SW_OK);
  // The reset ends the message but keeps cipher and key, since the final call succeeds without
  // setting them again.
  ASSERT_EQ(sw_mac_reset(h), SW_OK);
  ASSERT_EQ(sw_mac_final(h, mac, 16), SW_OK);
  EXPECT_EQ(Bytes(mac, mac + 16), hex("bb1d6929e95937287fa37d129b756746"));  // the empty message
  EXPECT_EQ(sw_mac_free(h), SW_OK);
}

// Owns one derivation handle for its scope, so it is freed even when an ASSERT leaves the test
// early. A copy would free the same handle twice; use it in place or by reference.
struct Kdf {
  uint32_t h = sw_kdf_new(sw_env_get());
  ~Kdf() { EXPECT_EQ(sw_kdf_free(h), SW_OK); }
  // The argument type picks the overload: a number travels in the value argument with a null
  // buffer, bytes travel as pointer and length with a value of 0.
  uint32_t set(uint32_t id, uint32_t v) const { return sw_kdf_param(h, id, v, nullptr, 0, nullptr); }
  uint32_t set(uint32_t id, const Bytes &b) const { return sw_kdf_param(h, id, 0, b.data(), (uint32_t)b.size(), nullptr); }
  // len has to cover the whole derived length, as a shorter buffer is refused. got starts at 0, so
  // the check also proves that the engine reported the count.
  Bytes out(uint32_t len) const {
    Bytes o(len);
    uint32_t got = 0;
    EXPECT_EQ(sw_kdf_param(h, SW_KDF_PARAM_OUTPUT, 0, o.data(), len, &got), SW_OK);
    EXPECT_EQ(got, len);
    return o;
  }
};

TEST_F(SwCmacKdf, CounterModeCavpRowsWithHmacAndCmac) {
  // function is 0 for HMAC and 1 for CMAC, and it decides what id means: a hash id for the first,
  // a cipher id for the second. Id 2 is therefore SHA-256 in one row and AES-128 in another.
  struct Prf {
    const char *name;
    uint32_t function, id;
  } prfs[] = {{"HMAC_SHA1", 0, 0},     {"HMAC_SHA224", 0, 1},  {"HMAC_SHA256", 0, 2}, {"HMAC_SHA384", 0, 3},
              {"HMAC_SHA512", 0, 4},   {"CMAC_AES128", 1, 2},  {"CMAC_AES192", 1, 3}, {"CMAC_AES256", 1, 4}};
  // The sections come three deep (PRF, location, counter length): read
  // them straight from the lines.
  std::map<std::string, int> rows;
  // sec keeps the latest value of each bracketed name. A new inner section replaces only its own
  // entry, and the outer ones stay in force.
  std::map<std::string, std::string> sec, rec;
  std::vector<std::pair<std::map<std::string, std::string>, std::map<std::string, std::string>>> all;
  std::ifstream in(std::string(CRYPTO_VECTORS_DIR) + "/KDF/nist-800-108-KBKDF-CTR.txt");
  ASSERT_TRUE(in.good());
  for (std::string line; std::getline(in, line);) {
    line = cryptotest::trim(line);
    if (line.size() > 2 && line[0] == '[') {
      const size_t eq = line.find('=');
      // For "[PRF=CMAC_AES128]" the '=' is at 4 and the ']' at 16: the name is the 3 characters
      // from 1, the value the 16 - 4 - 1 = 11 characters from 5.
      sec[line.substr(1, eq - 1)] = line.substr(eq + 1, line.find(']') - eq - 1);
    } else if (const size_t eq = line.find('='); eq != std::string::npos && line[0] != '#') {
      rec[cryptotest::trim(line.substr(0, eq))] = cryptotest::trim(line.substr(eq + 1));
      // KO closes a record. The sections are copied along with it, because sec changes as reading
      // goes on; only rec is cleared.
      if (rec.count("KO")) all.emplace_back(sec, rec), rec.clear();
    }
  }
  for (auto &[s, r] : all) {
    const std::string prf = s["PRF"], where = s["CTRLOCATION"], rlen = s["RLEN"];
    // This test sets the counter before or after the fixed input only, so rows with the counter
    // inside it are left out.
    if (where == "MIDDLE_FIXED") continue;
    const Prf *p = nullptr;
    for (const Prf &x : prfs)
      if (prf == x.name) p = &x;
    if (!p) continue;  // triple-DES CMAC: no 64-bit-block CMAC here
    // L is in bits and the engine's length in bytes: 320 becomes 40.
    const uint32_t bytes = (uint32_t)std::stoul(r["L"]) / 8;

    Kdf k;
    ASSERT_EQ(sw_kdf_select(k.h, SW_KDF_COUNTER, 1), SW_OK);
    ASSERT_EQ(k.set(SW_KDF_PARAM_FUNCTION, p->function), SW_OK);
    ASSERT_EQ(k.set(p->function ? SW_KDF_PARAM_CIPHER : SW_KDF_PARAM_HASH, p->id), SW_OK);
    // stoul reads the leading digits and stops, so text after the number does no harm. 16 bits
    // become a 2-byte counter.
    ASSERT_EQ(k.set(SW_KDF_PARAM_CTR_LEN, (uint32_t)std::stoul(rlen) / 8), SW_OK);
    ASSERT_EQ(k.set(SW_KDF_PARAM_CTR_POS, where == "BEFORE_FIXED" ? 3u : 4u), SW_OK);
    ASSERT_EQ(k.set(SW_KDF_PARAM_LENGTH, bytes), SW_OK);
    ASSERT_EQ(k.set(SW_KDF_PARAM_KEY, hex(r["KI"])), SW_OK);
    ASSERT_EQ(k.set(SW_KDF_PARAM_FIXED_INPUT, hex(r["FixedInputData"])), SW_OK);
    ASSERT_EQ(sw_kdf_derive(k.h), SW_OK);
    EXPECT_EQ(k.out(bytes), hex(r["KO"])) << prf << " " << where << " " << rlen << " COUNT " << r["COUNT"];
    rows[prf]++;
  }
  // Indexing the map gives 0 for a PRF that never came up, so a missing section fails here instead
  // of passing unseen.
  for (const Prf &p : prfs) EXPECT_EQ(rows[p.name], 320) << p.name;
}

TEST_F(SwCmacKdf, FeedbackAndPipelineFollowTheirChains) {
  // Built from HMAC-SHA-256 calls on the same MAC object: feedback K(i) =
  // PRF(K(i-1) || [i] || fixed), pipeline A(i) = PRF(A(i-1)), K(i) = PRF(A(i) || fixed).
  const Bytes key(32, 0x0B), iv(32, 0x11), label = {'l', 'a', 'b'}, context = {'c', 't', 'x'};
  // One-shot HMAC-SHA-256 used to build the expected chains. The descriptor wants a mutable
  // pointer, hence the const_cast on the input.
  auto hmac = [&](const Bytes &m) {
    Bytes out(32);
    SwBufDesc in{const_cast<uint8_t *>(m.data()), (uint32_t)m.size()}, o{out.data(), 32};
    SwBufList l{&o, 1};
    EXPECT_EQ(vesk_SW_Hmac(key.data(), 32, &in, 1, &l, SW_HASH_SHA256), SW_RES_OK);
    return out;
  };
  // The fixed input is label, a zero byte, context, then the output length in bits as four
  // big-endian bytes: 3 + 1 + 3 + 4 = 11 bytes. The engine gets label, context and length
  // separately below and must assemble the same string.
  Bytes fixed = label;
  fixed.push_back(0);
  fixed.insert(fixed.end(), context.begin(), context.end());
  for (uint8_t b : {0, 0, 0x01, 0x40}) fixed.push_back(b);  // 40 bytes = 320 bits
  auto cat = [](Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The IV stands in for K(0). The first HMAC input is 32 + 1 + 11 = 44 bytes, and the second has
  // k1 in place of the IV.
  Bytes k1 = hmac(cat(cat(iv, {0x01}), fixed)), k2 = hmac(cat(cat(k1, {0x02}), fixed));
  Bytes feedback = cat(k1, k2);
  // Two blocks give 64 bytes and 40 are wanted, so the last block keeps only its first 8.
  feedback.resize(40);
  // A(0) is the fixed input itself, so A(1) is its HMAC. No counter enters this chain, although
  // the loop below sets a counter length for both modes.
  Bytes a1 = hmac(fixed), a2 = hmac(a1);
  Bytes pipeline = cat(hmac(cat(a1, fixed)), hmac(cat(a2, fixed)));
  pipeline.resize(40);
  for (uint32_t alg : {SW_KDF_FEEDBACK, SW_KDF_PIPELINE}) {
    Kdf k;
    ASSERT_EQ(sw_kdf_select(k.h, alg, 0), SW_OK);
    ASSERT_EQ(k.set(SW_KDF_PARAM_FUNCTION, 0u), SW_OK);
    ASSERT_EQ(k.set(SW_KDF_PARAM_HASH, 2u), SW_OK);
    ASSERT_EQ(k.set(SW_KDF_PARAM_CTR_LEN, 1u), SW_OK);
    EXPECT_EQ(k.set(SW_KDF_PARAM_CTR_POS, 3u), SW_ERR_BAD_ARG);
    if (alg == SW_KDF_FEEDBACK) {
      ASSERT_EQ(k.set(SW_KDF_PARAM_CTR_POS, 2u), SW_OK);
      // Length and key are not set either at this point, so the code returned also shows that the
      // IV is checked before them.
      EXPECT_EQ(sw_kdf_derive(k.h), 0xC0000Eu);  // no IV yet
      ASSERT_EQ(k.set(SW_KDF_PARAM_IV, iv), SW_OK);
    } else {
      EXPECT_EQ(k.set(SW_KDF_PARAM_IV, iv), SW_ERR_UNSUPPORTED);
    }
    ASSERT_EQ(k.set(SW_KDF_PARAM_LENGTH, 40u), SW_OK);
    ASSERT_EQ(k.set(SW_KDF_PARAM_KEY, key), SW_OK);
    ASSERT_EQ(k.set(SW_KDF_PARAM_LABEL, label), SW_OK);
    ASSERT_EQ(k.set(SW_KDF_PARAM_CONTEXT, context), SW_OK);
    ASSERT_EQ(sw_kdf_derive(k.h), SW_OK);
    EXPECT_EQ(k.out(40), alg == SW_KDF_FEEDBACK ? feedback : pipeline) << alg;
  }
}

TEST_F(SwCmacKdf, DerivationRefusalsInTheirOrder) {
  Kdf k;
  EXPECT_EQ(sw_kdf_derive(k.h), SW_ERR_UNSUPPORTED);  // not selected
  EXPECT_EQ(sw_kdf_select(k.h, 5, 1), SW_ERR_BAD_ARG);
  EXPECT_EQ(sw_kdf_select(k.h, 1, 2), SW_ERR_UNSUPPORTED);
  ASSERT_EQ(sw_kdf_select(k.h, SW_KDF_COUNTER, 1), SW_OK);
  // Each missing piece in turn, the one checked first named each time.
  struct Step {
    // want is what the derivation returns before this row's parameter is set. Setting it clears
    // that obstacle, and the next row expects the next one: first the counter position, then the
    // function, and so on to the hash.
    uint32_t want;
    uint32_t id, value;
  } steps[] = {{0xC00004u, SW_KDF_PARAM_CTR_POS, 3}, {0xC00001u, SW_KDF_PARAM_FUNCTION, 0},
               {0xC00003u, SW_KDF_PARAM_CTR_LEN, 1}, {0xC0000Bu, SW_KDF_PARAM_LENGTH, 32 * 256},
               {0xC0000Du, SW_KDF_PARAM_KEY, 0},      {0xC00007u, SW_KDF_PARAM_HASH, 2}};
  for (const Step &s : steps) {
    EXPECT_EQ(sw_kdf_derive(k.h), s.want) << s.id;
    // The key is the one parameter passed as bytes, so its value column is not read. The length of
    // 32 * 256 is accepted here and refused only by the derivation.
    ASSERT_EQ(s.id == SW_KDF_PARAM_KEY ? k.set(s.id, Bytes{1, 2, 3}) : k.set(s.id, s.value), SW_OK);
  }
  // 256 blocks do not fit a one-byte counter; 255 do.
  EXPECT_EQ(sw_kdf_derive(k.h), SW_ERR_BAD_ARG);
  // 8160 bytes are 255 SHA-256 blocks, the most that a counter running from 1 to 255 can number.
  ASSERT_EQ(k.set(SW_KDF_PARAM_LENGTH, 32u * 255), SW_OK);
  EXPECT_EQ(sw_kdf_derive(k.h), SW_OK);
  // Reading into a buffer shorter than L fails and copies nothing.
  Bytes small(100, 0xEE);
  EXPECT_EQ(sw_kdf_param(k.h, SW_KDF_PARAM_OUTPUT, 0, small.data(), 100, nullptr), SW_ERR_BAD_ARG);
  EXPECT_EQ(small, Bytes(100, 0xEE));
  uint32_t len = 0;
  // A null buffer of length 0 asks for the output's size, so a caller can allocate before reading.
  EXPECT_EQ(sw_kdf_param(k.h, SW_KDF_PARAM_OUTPUT, 0, nullptr, 0, &len), SW_OK);
  EXPECT_EQ(len, 32u * 255);
  EXPECT_EQ(k.set(99, 0u), SW_ERR_UNSUPPORTED);
  EXPECT_EQ(sw_kdf_param(k.h, SW_KDF_PARAM_LABEL, 0, nullptr, 4, nullptr), SW_ERR_BAD_ARG);
  // After a reset the object is unselected again.
  EXPECT_EQ(sw_kdf_reset(k.h), SW_OK);
  EXPECT_EQ(sw_kdf_derive(k.h), SW_ERR_UNSUPPORTED);
  EXPECT_EQ(sw_kdf_derive(0), SW_ERR_BAD_HANDLE);
}

TEST_F(SwCmacKdf, Pbkdf2Rfc6070) {
  int n = 0;
  for (const auto &r : read_records("KDF/rfc-6070-PBKDF2-SHA1.txt")) {
    if (!r.has("DERIVED_KEY")) continue;
    const uint32_t iterations = (uint32_t)std::stoul(r["ITERATIONS"]);
    if (iterations > 100000) continue;  // the 16,777,216-round row: minutes, nothing new
    // Copies, because the escapes are rewritten in place: the two characters of each \0 become one
    // NUL byte, which makes "pass\0word" 9 bytes long. The lengths must come from the strings, not
    // from strlen.
    std::string pw = r["PASSWORD"], salt = r["SALT"];
    // The file writes the RFC's NUL bytes as \0.
    for (std::string *s : {&pw, &salt})
      for (size_t at; (at = s->find("\\0")) != std::string::npos;) s->replace(at, 2, std::string(1, '\0'));
    const uint32_t len = (uint32_t)std::stoul(r["LENGTH"]);
    Kdf k;
    ASSERT_EQ(sw_kdf_select(k.h, SW_KDF_PBKDF2, 1), SW_OK);
    EXPECT_EQ(k.set(SW_KDF_PARAM_FUNCTION, 1u), SW_ERR_BAD_ARG);
    ASSERT_EQ(k.set(SW_KDF_PARAM_FUNCTION, 0u), SW_OK);
    // Derivation is tried between the settings to show the order of the checks: hash first, then
    // password, then iteration count.
    EXPECT_EQ(sw_kdf_derive(k.h), 0xC00007u);
    ASSERT_EQ(k.set(SW_KDF_PARAM_HASH, 0u), SW_OK);
    EXPECT_EQ(sw_kdf_derive(k.h), 0xC00008u);
    ASSERT_EQ(k.set(SW_KDF_PARAM_PASSWORD, Bytes(pw.begin(), pw.end())), SW_OK);
    ASSERT_EQ(k.set(SW_KDF_PARAM_SALT, Bytes(salt.begin(), salt.end())), SW_OK);
    EXPECT_EQ(sw_kdf_derive(k.h), 0xC0000Au);
    EXPECT_EQ(k.set(SW_KDF_PARAM_ITERATIONS, 0u), SW_ERR_BAD_ARG);
    ASSERT_EQ(k.set(SW_KDF_PARAM_ITERATIONS, iterations), SW_OK);
    ASSERT_EQ(k.set(SW_KDF_PARAM_LENGTH, len), SW_OK);
    ASSERT_EQ(sw_kdf_derive(k.h), SW_OK);
    EXPECT_EQ(k.out(len), hex(r["DERIVED_KEY"])) << "COUNT " << r["COUNT"];
    n++;
  }
  // RFC 6070 has six vectors, and the skipped one leaves five.
  EXPECT_EQ(n, 5);
  // More than 255 blocks: the block index is four bytes, as the exported PBKDF2 has it.
  Kdf k;
  ASSERT_EQ(sw_kdf_select(k.h, SW_KDF_PBKDF2, 1), SW_OK);
  for (auto [id, v] : {std::pair{SW_KDF_PARAM_FUNCTION, 0u}, {SW_KDF_PARAM_HASH, 0u}, {SW_KDF_PARAM_ITERATIONS, 2u},
                       {SW_KDF_PARAM_LENGTH, 20u * 300}})
    ASSERT_EQ(k.set(id, v), SW_OK);
  ASSERT_EQ(k.set(SW_KDF_PARAM_PASSWORD, Bytes{'p', 'w'}), SW_OK);
  ASSERT_EQ(k.set(SW_KDF_PARAM_SALT, Bytes{'s', 'a'}), SW_OK);
  ASSERT_EQ(sw_kdf_derive(k.h), SW_OK);
  // 6000 bytes are 300 SHA-1 blocks. A one-byte index would wrap after block 255, so the output
  // would go wrong from there on. The exported function supplies the expected bytes.
  Bytes want(20 * 300);
  ASSERT_EQ(vesk_SW_pbkdf2(SW_HASH_SHA1, "pw", 2, "sa", 2, 2, want.data(), (uint32_t)want.size()), SW_RES_OK);
  EXPECT_EQ(k.out(20 * 300), want);
}

}  // namespace
