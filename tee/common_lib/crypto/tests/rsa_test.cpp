// Farrow's RSA through its exports: the PKCS#1 v2.1 OAEP and PSS examples,
// the PKCS#1 v1.5 encryption and signature examples (reproduced exactly by
// handing the library the examples' seeds and salts as its random bytes),
// the CAVP SigVer15 and SigVerPSS files with their failing rows, the
// documented refusals, and key generation.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <memory>

#include "farrow_rsa.h"
#include "vectors.h"

namespace {

using Bytes = std::vector<uint8_t>;
using cryptotest::hex;
using cryptotest::read_records;

// One key of the PKCS#1 example files, its examples after it.
struct Example {
  // Values are filed under the heading that came before them, such as "Modulus" or "Prime 1",
  // except that the exponents are renamed "e" and "d" while reading.
  std::map<std::string, Bytes> key;
  // One map for each message, in file order; the tests look up "Message" with "Seed" and
  // "Encryption", or with "Salt" and "Signature".
  std::vector<std::map<std::string, Bytes>> items;
};

// The layout of the PKCS#1 example files: "# Name:" then lines of hex bytes.
std::vector<Example> read_examples(const std::string &rel) {
  std::ifstream in(std::string(CRYPTO_VECTORS_DIR) + "/asymmetric/RSA/" + rel);
  EXPECT_TRUE(in.good()) << rel;
  std::vector<Example> out;
  // Points at the value now being filled, inside the newest example. It is cleared or set again
  // whenever an example or item is added, so it is never used after a vector may have moved its
  // elements.
  Bytes *field = nullptr;
  for (std::string line; std::getline(in, line);) {
    line = cryptotest::trim(line);
    // Only a line that begins with "# Example" opens a new key. A heading with that word further
    // along does not match and leaves the current key in place.
    if (line.rfind("# Example", 0) == 0) {
      out.emplace_back();
      field = nullptr;
      continue;
    }
    if (line.rfind("# ", 0) == 0 && line.back() == ':' && !out.empty()) {
      // Drops the leading "# " and the closing colon: "# Seed:" has 7 characters, so substr(2, 4)
      // gives "Seed".
      std::string name = line.substr(2, line.size() - 3);
      Example &ex = out.back();
      // A message heading starts a new item, and both spellings are stored as "Message" so that
      // the tests need one name. Headings seen before a key's first message therefore belong to
      // the key, later ones to the newest item.
      if (name == "Message" || name == "Message to be signed") ex.items.emplace_back(), name = "Message";
      if (!ex.items.empty()) {
        // Indexing creates the entry at once, so a heading with no bytes after it still gives an
        // empty value and at() in the tests does not throw.
        field = &ex.items.back()[name];
      } else {
        // A plain "Exponent" is ambiguous: it is taken as e while the key has none, and as d
        // afterwards. This depends on the public exponent coming first in the file.
        if (name == "Exponent") name = ex.key.count("e") ? "d" : "e";
        if (name == "Public exponent") name = "e";
        field = &ex.key[name];
        // A key heading may occur twice, and the second occurrence replaces the first. Without the
        // clear the bytes would be appended and a repeated modulus would come out twice as long.
        field->clear();
      }
      continue;
    }
    if (line.empty() || line[0] == '#' || line[0] == '=') {
      // A blank line or a line of '=' ends the value, while a '#' line that is no heading leaves
      // it open.
      if (line.empty() || line[0] != '#') field = nullptr;
      continue;
    }
    if (field) {
      std::string digits;
      for (char c : line)
        if (isxdigit((unsigned char)c)) digits += c;
      const Bytes b = hex(digits);
      // A value may run over several lines, so each line's bytes are appended to those already
      // read.
      field->insert(field->end(), b.begin(), b.end());
    }
  }
  return out;
}

// A key record and its values.
struct Key {
  s_bigint n{}, e{}, d{}, p{}, q{}, dp{}, dq{}, qinv{};
  // The record holds pointers to the numbers above in this same object. A copied Key would still
  // point into its source, so keys are built in place and passed by reference or pointer.
  vesk_rsa_key k{};
  // The list is positional: type and bits, then e and d before n, and the coefficient before the
  // two CRT exponents.
  Key() { k = {0, 0, &e, &d, &n, &p, &q, &qinv, &dp, &dq}; }
  static void load(s_bigint &v, const Bytes &b) {
    // An empty value leaves the number at zero. The ASSERT inside returns from load only, so a
    // failed read is reported but the caller goes on.
    if (!b.empty()) {
      ASSERT_EQ(_ce_util_read_unsigned_bin(&v, b.data(), (uint32_t)b.size()), 0);
    }
  }
  // Delegates to the default constructor first, so the record's pointers are set before the
  // numbers are filled. A field that the examples lack is passed on as empty bytes and stays zero.
  explicit Key(const std::map<std::string, Bytes> &f) : Key() {
    auto get = [&](const char *name) { return f.count(name) ? f.at(name) : Bytes{}; };
    load(n, get("Modulus"));
    load(e, get("e"));
    load(d, get("d"));
    load(p, get("Prime 1"));
    load(q, get("Prime 2"));
    load(dp, get("Prime exponent 1"));
    load(dq, get("Prime exponent 2"));
    load(qinv, get("Coefficient"));
  }
  uint32_t size() const { return vesk_util_count_bytes(&n); }
  // Changes the type in place and returns the same record, so one set of numbers serves as public,
  // private or CRT key from one call to the next.
  vesk_rsa_key *as(uint32_t type) {
    k.type = type;
    return &k;
  }
};

// The library's random bytes: queued ones first (an example's seed or
// salt), then /dev/urandom.
class Rsa : public cryptotest::Lib {
 protected:
  void SetUp() override {
    Lib::SetUp();
    host_.svc_answer = 0;  // the bandwidth votes succeed
    host_.classes[TEE_OS_CLASS_RANDOM] = [this](uint32_t op, BroltArg *a, uint32_t counts) -> int32_t {
      // Only operation 0 with a single output buffer is answered; another request shape gets an
      // error, which would show up as a failing test.
      if (op != 0 || counts != BROLT_COUNTS(0, 1, 0, 0)) return TEE_OS_EINVAL;
      auto *p = static_cast<uint8_t *>(a[0].b.ptr);
      size_t i = 0;
      // Queued bytes are consumed once and in order. An example is reproduced only if its seed or
      // salt is the first thing the library draws after queue().
      for (; i < a[0].b.size && !queued_.empty(); i++) p[i] = queued_.front(), queued_.pop_front();
      // Whatever the queue could not fill comes from the system, so a request may be served partly
      // from each source.
      if (i < a[0].b.size) urandom_.read(reinterpret_cast<char *>(p + i), (std::streamsize)(a[0].b.size - i));
      return 0;
    };
  }
  // Replaces the queue and does not append, so bytes left over from an earlier example cannot
  // shift the next one.
  void queue(const Bytes &b) { queued_.assign(b.begin(), b.end()); }

  std::deque<uint8_t> queued_;
  std::ifstream urandom_{"/dev/urandom", std::ios::binary};
};

// Encrypts each example with its own seed and compares the whole ciphertext, then decrypts that
// ciphertext with the private key. Exact output is possible because the seed is OAEP's only random
// input.
TEST_F(Rsa, OaepExamplesEncryptExactlyAndDecryptByBothPrivateForms) {
  const auto examples = read_examples("pkcs-1v2-1d2-vec/oaep-vect.txt");
  ASSERT_EQ(examples.size(), 10u);
  const vesk_rsa_oaep_params sha1{2, nullptr, 0};
  int n = 0;
  for (const auto &ex : examples) {
    Key key(ex.key);
    const uint32_t k = key.size();
    for (const auto &it : ex.items) {
      Bytes ct(k), pt(k);
      // The length is read as the buffer's capacity and written as the result's size, so it is set
      // back to k before each further call.
      uint32_t len = k;
      queue(it.at("Seed"));
      ASSERT_EQ(vesk_rsa_encrypt(key.as(RSA_KEY_PUBLIC), RSA_PAD_OAEP, &sha1, it.at("Message").data(),
                                 (uint32_t)it.at("Message").size(), ct.data(), &len),
                0);
      EXPECT_EQ(ct, it.at("Encryption")) << "key of " << k << " bytes";
      // Both private forms for a key's first message, the CRT form after it.
      for (uint32_t type : {RSA_KEY_PRIVATE, RSA_KEY_PRIVATE_CRT}) {
        // The loop variable is a reference into the vector, so comparing addresses tells whether
        // this is the key's first message. Later messages skip the plain private form.
        if (type == RSA_KEY_PRIVATE && &it != &ex.items.front()) continue;
        len = k;
        ASSERT_EQ(vesk_rsa_decrypt(key.as(type), RSA_PAD_OAEP, &sha1, ct.data(), k, pt.data(), &len), 0)
            << "type " << type << " key of " << k << " bytes, message of " << it.at("Message").size();
        // Only the first len bytes are the message; the rest of the k-byte buffer is not compared.
        EXPECT_EQ(Bytes(pt.begin(), pt.begin() + len), it.at("Message"));
      }
      // One flipped byte of the ciphertext: status 1 (or 6 when no longer below n).
      ct[k / 2] ^= 1;
      len = k;
      const int bad = vesk_rsa_decrypt(key.as(RSA_KEY_PRIVATE_CRT), RSA_PAD_OAEP, &sha1, ct.data(), k, pt.data(), &len);
      EXPECT_TRUE(bad == -1 || bad == -6) << bad;
      n++;
    }
  }
  // Ten keys with six messages each; the total catches a reader that silently drops items.
  EXPECT_EQ(n, 60);
}

// Signs with the example's salt and expects the published signature, then verifies that signature
// both with the salt length given and with the length read from the encoding.
TEST_F(Rsa, PssExamplesSignExactlyAndVerifyWithGivenOrReadSaltLength) {
  const auto examples = read_examples("pkcs-1v2-1d2-vec/pss-vect.txt");
  ASSERT_EQ(examples.size(), 10u);
  int n = 0;
  for (const auto &ex : examples) {
    Key key(ex.key);
    const uint32_t k = key.size();
    for (const auto &it : ex.items) {
      const Bytes &msg = it.at("Message"), &salt = it.at("Salt"), &want = it.at("Signature");
      // The salt length comes from the example itself, so the signer asks for exactly as many
      // random bytes as were queued.
      const vesk_rsa_pss_params pss{SW_HASH_SHA1, (uint32_t)salt.size()};
      Bytes sig(k);
      uint32_t len = k;
      queue(salt);
      ASSERT_EQ(vesk_rsa_sign_ex(key.as(RSA_KEY_PRIVATE_CRT), RSA_PAD_PSS, &pss, SW_HASH_SHA1, msg.data(),
                                 (uint32_t)msg.size(), sig.data(), &len),
                0);
      EXPECT_EQ(sig, want) << "key of " << k << " bytes";
      for (uint32_t pad : {RSA_PAD_PSS, RSA_PAD_PSS_ANY_SALT})
        EXPECT_EQ(vesk_rsa_verify_signature_ex(key.as(RSA_KEY_PUBLIC), pad, &pss, SW_HASH_SHA1, msg.data(),
                                               (uint32_t)msg.size(), want.data(), k),
                  0)
            << pad;
      Bytes other = msg;
      // Flipping a single bit of the message changes its digest, so a signature that just verified
      // must now be reported as bad.
      other[0] ^= 0x80;
      EXPECT_EQ(vesk_rsa_verify_signature_ex(key.as(RSA_KEY_PUBLIC), RSA_PAD_PSS, &pss, SW_HASH_SHA1, other.data(),
                                             (uint32_t)other.size(), want.data(), k),
                RSA_ERR_BAD_SIGNATURE);
      n++;
    }
  }
  EXPECT_EQ(n, 60);
}

// Runs both v1.5 files. Encryption and verification cover every message, while the private
// operations are limited to the first four of each key.
TEST_F(Rsa, Pkcs1v15EncryptionAndSignatureExamples) {
  int n = 0;
  for (const auto &ex : read_examples("pkcs1v15crypt-vectors.txt")) {
    Key key(ex.key);
    const uint32_t k = key.size();
    for (const auto &it : ex.items) {
      Bytes ct(k), pt(k);
      uint32_t len = k;
      queue(it.at("Seed"));  // the padding string: non-zero bytes, used as drawn
      ASSERT_EQ(vesk_rsa_encrypt(key.as(RSA_KEY_PUBLIC), RSA_PAD_PKCS1_ENCRYPT, nullptr, it.at("Message").data(),
                                 (uint32_t)it.at("Message").size(), ct.data(), &len),
                0);
      EXPECT_EQ(ct, it.at("Encryption"));
      n++;
      // The difference of the two addresses is the item's index within the key, so items 0 to 3 go
      // on to decryption.
      if (&it - &ex.items.front() >= 4) continue;  // private operations for a key's first four
      len = (uint32_t)it.at("Message").size();  // v1.5 decryption needs only the message's room
      ASSERT_EQ(vesk_rsa_decrypt(key.as(RSA_KEY_PRIVATE_CRT), RSA_PAD_PKCS1_ENCRYPT, nullptr, ct.data(), k, pt.data(),
                                 &len),
                0);
      EXPECT_EQ(Bytes(pt.begin(), pt.begin() + len), it.at("Message"));
    }
  }
  EXPECT_EQ(n, 300);
  n = 0;
  for (const auto &ex : read_examples("pkcs1v15sign-vectors.txt")) {
    Key key(ex.key);
    const uint32_t k = key.size();
    for (const auto &it : ex.items) {
      const Bytes &msg = it.at("Message");
      Bytes sig(k);
      uint32_t len = k;
      // Signing (deterministic) for a key's first four messages; verification for all.
      if (&it - &ex.items.front() < 4) {
        ASSERT_EQ(vesk_rsa_sign_ex(key.as(RSA_KEY_PRIVATE_CRT), RSA_PAD_PKCS1_SIGN, nullptr, SW_HASH_SHA1, msg.data(),
                                   (uint32_t)msg.size(), sig.data(), &len),
                  0);
      } else {
        // For later messages the file's signature is used directly. The comparison below then
        // holds trivially, and the verification is what tests them.
        sig = it.at("Signature");
      }
      EXPECT_EQ(sig, it.at("Signature"));
      EXPECT_EQ(vesk_rsa_verify_signature_ex(key.as(RSA_KEY_PUBLIC), RSA_PAD_PKCS1_SIGN, nullptr, SW_HASH_SHA1,
                                             msg.data(), (uint32_t)msg.size(), sig.data(), k),
                0);
      // Changes the lowest bit, so the number moves by one; the result is a bad signature, or -6
      // if the number is no longer below n.
      sig[k - 1] ^= 1;
      const int bad = vesk_rsa_verify_signature_ex(key.as(RSA_KEY_PUBLIC), RSA_PAD_PKCS1_SIGN, nullptr, SW_HASH_SHA1,
                                                   msg.data(), (uint32_t)msg.size(), sig.data(), k);
      EXPECT_TRUE(bad == RSA_ERR_BAD_SIGNATURE || bad == -6) << bad;
      n++;
    }
  }
  EXPECT_EQ(n, 300);
}

uint32_t sha_id(const std::string &name) {
  static const std::map<std::string, uint32_t> ids = {{"SHA1", SW_HASH_SHA1},     {"SHA224", SW_HASH_SHA224},
                                                      {"SHA256", SW_HASH_SHA256}, {"SHA384", SW_HASH_SHA384},
                                                      {"SHA512", SW_HASH_SHA512}};
  // Uses at(), so a hash name that is not in the table throws and fails the test instead of
  // falling back to some default.
  return ids.at(name);
}

TEST_F(Rsa, CavpSigVerFilesWithTheirFailingRows) {
  for (const char *file : {"FIPS_186-2/SigVer15_186-3.rsp", "FIPS_186-2/SigVerPSS_186-3.rsp"}) {
    const bool pss = std::string(file).find("PSS") != std::string::npos;
    // The modulus stands in a record of its own and applies to the rows after it, so it has to
    // outlive the loop's single pass.
    Bytes n;
    int pass = 0, fail = 0;
    for (const auto &r : read_records(std::string("asymmetric/RSA/") + file)) {
      if (r.has("n")) n = hex(r["n"]);
      // A record without a Result only carries settings such as the modulus, so there is nothing
      // to verify.
      if (!r.has("Result")) continue;
      Key key;
      Key::load(key.n, n);
      Key::load(key.e, hex(r["e"]));
      const Bytes msg = hex(r["Msg"]), sig = hex(r["S"]);
      const uint32_t id = sha_id(r["SHAAlg"]);
      // The salt length is taken from the row's salt bytes for PSS. For v1.5 rows the same record
      // is passed with a salt length of zero.
      const vesk_rsa_pss_params params{id, pss ? (uint32_t)hex(r["SaltVal"]).size() : 0};
      const int got = vesk_rsa_verify_signature_ex(key.as(RSA_KEY_PUBLIC), pss ? RSA_PAD_PSS : RSA_PAD_PKCS1_SIGN,
                                                   &params, id, msg.data(), (uint32_t)msg.size(), sig.data(),
                                                   (uint32_t)sig.size());
      if (r["Result"][0] == 'P') {
        EXPECT_EQ(got, 0) << file << " " << r["SHAAlg"] << " mod " << n.size();
        pass++;
      } else {
        // Failing rows are broken in different ways, so any non-zero status is accepted and the
        // row's own reason is printed if one passes.
        EXPECT_NE(got, 0) << file << " " << r["Result"];
        fail++;
      }
    }
    // Each file must yield 450 judged rows, 75 good and 375 bad. Without these totals a file that
    // parsed to nothing would pass.
    EXPECT_EQ(pass, 75) << file;
    EXPECT_EQ(fail, 375) << file;
  }
}

// The first key of the OAEP examples (1024 bits), for the refusal table.
class RsaKey1024 : public Rsa {
 protected:
  void SetUp() override {
    Rsa::SetUp();
    key_ = std::make_unique<Key>(read_examples("pkcs-1v2-1d2-vec/oaep-vect.txt").at(0).key);
  }
  // Built on the heap during SetUp, after the base fixture is ready, because loading a key already
  // calls the library.
  std::unique_ptr<Key> key_;
};

TEST_F(RsaKey1024, RefusalsAndShortBuffers) {
  Key &key = *key_;
  const uint32_t k = key.size();
  // The expectations below are worked out for a 128-byte modulus, so the test stops here if the
  // key has another size.
  ASSERT_EQ(k, 128u);
  // The all-0xFF buffer is one byte longer than the modulus so that it can also serve as an
  // over-long ciphertext.
  Bytes msg(k, 0x11), out(k + 1), big(k + 1, 0xFF);
  uint32_t len;
  const vesk_rsa_oaep_params sha256{3, nullptr, 0}, sha512{6, nullptr, 0}, mode12{12, nullptr, 0};

  // One encryption attempt: padding, parameters, message length and output capacity, with the
  // expected status and the length left afterwards. For the 128-byte key, OAEP with SHA-256 holds
  // 128 - 2*32 - 2 = 62 bytes and v1.5 holds 128 - 11 = 117, so the rows sit on both sides of
  // these limits.
  struct Enc {
    uint32_t pad;
    const vesk_rsa_oaep_params *oaep;
    uint32_t msg_len, cap;
    int want;
    uint32_t len_after;
  } enc[] = {
      {RSA_PAD_NONE, nullptr, k - 1, k, -1, k},  // raw needs exactly k bytes
      {RSA_PAD_NONE, nullptr, k, k, -1, k},      // k bytes of 0x11.. are above n (0xa8..)
      {RSA_PAD_OAEP, &sha256, 62, k, 0, k},      {RSA_PAD_OAEP, &sha256, 63, k, -1, k},
      {RSA_PAD_OAEP, &sha512, 1, k, -1, k},      // k < 2 hLen + 2
      {RSA_PAD_OAEP, &mode12, 1, k, -1, k},      {RSA_PAD_OAEP, nullptr, 1, k, -1, k},
      {RSA_PAD_PKCS1_ENCRYPT, nullptr, k - 11, k, 0, k},
      {RSA_PAD_PKCS1_ENCRYPT, nullptr, k - 10, k, -1, k},
      {RSA_PAD_PKCS1_ENCRYPT, nullptr, 4, k - 1, -1, k},  // short output: the length says k
      {RSA_PAD_PSS, nullptr, 4, k, -1, k},
  };
  // With this first byte the k-byte raw message is larger than the modulus, which begins with
  // 0xa8; a first byte of 0x11 would leave it smaller.
  msg[0] = 0xFF;
  for (const auto &c : enc) {
    len = c.cap;
    EXPECT_EQ(vesk_rsa_encrypt(key.as(RSA_KEY_PUBLIC), c.pad, c.oaep, msg.data(), c.msg_len, out.data(), &len), c.want)
        << "pad " << c.pad << " len " << c.msg_len;
    EXPECT_EQ(len, c.len_after);
  }
  len = k - 1;
  // An output one byte short is refused, and the length then reports the 128 bytes needed.
  EXPECT_EQ(vesk_rsa_exptmod(key.as(RSA_KEY_PUBLIC), msg.data() + 1, 4, out.data(), &len, 0), -4);
  EXPECT_EQ(len, k);
  len = k;
  // The stated 517 bytes are far more than the buffer holds, so this call counts on the length
  // being refused before any input is read.
  EXPECT_EQ(vesk_rsa_exptmod(key.as(RSA_KEY_PUBLIC), big.data(), 517, out.data(), &len, 0), -4);
  EXPECT_EQ(vesk_rsa_exptmod(key.as(RSA_KEY_PUBLIC), big.data(), 4, out.data(), &len, 1), -6);  // mode and type
  // The pair types describe a key for generation. Before a private operation the type has to be
  // switched to one of the private forms.
  EXPECT_EQ(vesk_rsa_exptmod(key.as(RSA_KEY_PAIR), big.data(), 4, out.data(), &len, 1), -6);
  // A short input to the CRT form has fewer words than p: refused.
  EXPECT_EQ(vesk_rsa_exptmod(key.as(RSA_KEY_PRIVATE_CRT), big.data(), 32, out.data(), &len, 1), -6);

  // Decryption: the ciphertext is k bytes, OAEP needs a k-byte output.
  Bytes ct(k);
  const Bytes m(10, 0x42);
  len = k;
  ASSERT_EQ(vesk_rsa_encrypt(key.as(RSA_KEY_PUBLIC), RSA_PAD_OAEP, &sha256, m.data(), 10, ct.data(), &len), 0);
  len = k;
  EXPECT_EQ(vesk_rsa_decrypt(key.as(RSA_KEY_PRIVATE), RSA_PAD_OAEP, &sha256, big.data(), k + 1, out.data(), &len),
            RSA_ERR_CIPHERTEXT_LEN);
  len = k - 1;
  // The message has only 10 bytes and would fit, but OAEP decryption judges the capacity against
  // k, so 127 is refused.
  EXPECT_EQ(vesk_rsa_decrypt(key.as(RSA_KEY_PRIVATE), RSA_PAD_OAEP, &sha256, ct.data(), k, out.data(), &len), -1);
  len = k;
  // The same unknown hash number gives -6 here but -1 when encrypting, so the two directions have
  // to be checked separately.
  EXPECT_EQ(vesk_rsa_decrypt(key.as(RSA_KEY_PRIVATE), RSA_PAD_OAEP, &mode12, ct.data(), k, out.data(), &len), -6);
  EXPECT_EQ(vesk_rsa_decrypt(key.as(RSA_KEY_PRIVATE), RSA_PAD_OAEP, &sha512, ct.data(), k, out.data(), &len), -1);
  EXPECT_EQ(vesk_rsa_decrypt(key.as(RSA_KEY_PRIVATE), RSA_PAD_PSS, nullptr, ct.data(), k, out.data(), &len), -6);

  // Signatures.
  Bytes digest(32, 0x5A), sig(k);
  len = k;
  EXPECT_EQ(vesk_rsa_sign_hash(key.as(RSA_KEY_PRIVATE), RSA_PAD_PKCS1_SIGN, nullptr, SW_HASH_SHA256, digest.data(),
                               20, sig.data(), &len),
            -1);  // a 20-byte digest for SHA-256
  len = k;
  // With no hash named, the caller's bytes are padded as they are, and 128 - 11 = 117 of them are
  // accepted.
  EXPECT_EQ(vesk_rsa_sign_hash(key.as(RSA_KEY_PRIVATE), RSA_PAD_PKCS1_SIGN, nullptr, RSA_HASH_NONE, msg.data(), k - 11,
                               sig.data(), &len),
            0);
  for (uint32_t pad : {RSA_PAD_PKCS1_ENCRYPT, RSA_PAD_OAEP}) {
    len = k;
    EXPECT_EQ(vesk_rsa_sign_hash(key.as(RSA_KEY_PRIVATE), pad, nullptr, SW_HASH_SHA256, digest.data(), 32, sig.data(),
                                 &len),
              -1);
    // The verifying side reports an encryption padding as -6, where signing above reports -1.
    EXPECT_EQ(vesk_rsa_verify_signature(key.as(RSA_KEY_PUBLIC), pad, nullptr, SW_HASH_SHA256, digest.data(), 32,
                                        sig.data(), k),
              -6);
  }
  // Raw: a 32-byte digest signs, but verification compares it with the
  // block's first 32 bytes; a k-byte value round-trips.
  len = k;
  ASSERT_EQ(vesk_rsa_sign_hash(key.as(RSA_KEY_PRIVATE), RSA_PAD_NONE, nullptr, 0, digest.data(), 32, sig.data(), &len),
            0);
  // The recovered block is 128 bytes with the digest at its end, after 96 zero bytes. Its first 32
  // bytes are therefore zeros, not 0x5A.
  EXPECT_EQ(vesk_rsa_verify_signature(key.as(RSA_KEY_PUBLIC), RSA_PAD_NONE, nullptr, 0, digest.data(), 32, sig.data(),
                                      k),
            RSA_ERR_BAD_SIGNATURE);
  Bytes whole(k, 0x01);
  len = k;
  ASSERT_EQ(vesk_rsa_sign_hash(key.as(RSA_KEY_PRIVATE), RSA_PAD_NONE, nullptr, 0, whole.data(), k, sig.data(), &len),
            0);
  EXPECT_EQ(
      vesk_rsa_verify_signature(key.as(RSA_KEY_PUBLIC), RSA_PAD_NONE, nullptr, 0, whole.data(), k, sig.data(), k), 0);
  len = k;
  // A 32-byte value that the plain private form accepts raw is refused by the CRT form, here with
  // -1 instead of the -6 that the exponentiation itself gave.
  EXPECT_EQ(vesk_rsa_sign_hash(key.as(RSA_KEY_PRIVATE_CRT), RSA_PAD_NONE, nullptr, 0, digest.data(), 32, sig.data(),
                               &len),
            -1);
  // PSS with the salt length read from the encoding wants at least 16 bytes of salt.
  for (uint32_t salt : {15u, 16u}) {
    const vesk_rsa_pss_params pss{SW_HASH_SHA256, salt};
    len = k;
    // Signing works with either salt length, and the hash argument is 0 because the PSS record
    // names the hash. Only the verification below tells 15 from 16.
    ASSERT_EQ(vesk_rsa_sign_hash(key.as(RSA_KEY_PRIVATE), RSA_PAD_PSS, &pss, 0, digest.data(), 32, sig.data(), &len),
              0);
    EXPECT_EQ(vesk_rsa_verify_signature(key.as(RSA_KEY_PUBLIC), RSA_PAD_PSS_ANY_SALT, &pss, 0, digest.data(), 32,
                                        sig.data(), k),
              salt < 16 ? RSA_ERR_BAD_SIGNATURE : 0);
  }
  // The largest 32-bit salt length: 32 + 0xFFFFFFFF + 2 wraps round to 33, which would seem to fit
  // in 128 bytes if the sum were trusted.
  const vesk_rsa_pss_params huge{SW_HASH_SHA256, 0xFFFFFFFFu};
  len = k;
  EXPECT_EQ(vesk_rsa_sign_hash(key.as(RSA_KEY_PRIVATE), RSA_PAD_PSS, &huge, 0, digest.data(), 32, sig.data(), &len),
            -1);
}

// Generates a 128-byte key in both pair forms, then proves it by using it: sign and verify for
// each form, and encrypt and decrypt as well for CRT.
TEST_F(Rsa, KeyGenerationMakesAConsistentPairAndHoldsItsVote) {
  for (uint32_t type : {RSA_KEY_PAIR, RSA_KEY_PAIR_CRT}) {
    Key key;
    key.k.type = type;
    const uint8_t e[3] = {1, 0, 1};
    // Empties the call log so that only the votes of this generation are counted.
    host_.calls.clear();
    ASSERT_EQ(vesk_rsa_key_gen(&key.k, 128, e, 3), 0);
    EXPECT_EQ(key.k.type, type);
    EXPECT_EQ(key.k.bits, 1024u);
    // The modulus must have its top bit set; a product of two 512-bit primes can otherwise come
    // out at 1023 bits.
    EXPECT_EQ(_ce_util_count_bits(&key.n), 1024u);
    // One vote for the random-source clock, then its withdrawal.
    int votes = 0;
    for (const auto &c : host_.calls)
      if ((int32_t)(uint32_t)c.r[0] == TEE_OS_SVC_SET_BANDWIDTH) votes++;
    EXPECT_EQ(votes, 2);
    Bytes msg = {1, 2, 3}, sig(128), pt(128);
    uint32_t len = 128;
    ASSERT_EQ(vesk_rsa_sign_ex(key.as(type == RSA_KEY_PAIR ? RSA_KEY_PRIVATE : RSA_KEY_PRIVATE_CRT),
                               RSA_PAD_PKCS1_SIGN, nullptr, SW_HASH_SHA256, msg.data(), 3, sig.data(), &len),
              0);
    EXPECT_EQ(vesk_rsa_verify_signature_ex(key.as(RSA_KEY_PUBLIC), RSA_PAD_PKCS1_SIGN, nullptr, SW_HASH_SHA256,
                                           msg.data(), 3, sig.data(), 128),
              0);
    if (type == RSA_KEY_PAIR_CRT) {
      // The primes are far apart, and the CRT values agree with d.
      s_bigint diff{};
      ASSERT_EQ(_ce_util_sub(&key.p, &key.q, &diff), 0);
      // The difference must have more than 412 bits, which means that p and q differ by at least
      // 2^412.
      EXPECT_GT(_ce_util_count_bits(&diff), 512u - 100u);
      Bytes ct(128);
      len = 128;
      ASSERT_EQ(vesk_rsa_encrypt(key.as(RSA_KEY_PUBLIC), RSA_PAD_PKCS1_ENCRYPT, nullptr, msg.data(), 3, ct.data(), &len),
                0);
      len = 128;
      ASSERT_EQ(vesk_rsa_decrypt(key.as(RSA_KEY_PRIVATE_CRT), RSA_PAD_PKCS1_ENCRYPT, nullptr, ct.data(), 128,
                                 pt.data(), &len),
                0);
      EXPECT_EQ(Bytes(pt.begin(), pt.begin() + len), msg);
    }
  }
}

TEST_F(Rsa, KeyGenerationRefusesWhatCanNeverSucceed) {
  // Exponents are big-endian bytes: 65537, the even 65538, 1, and a six-byte value that is odd but
  // too long.
  const uint8_t f4[3] = {1, 0, 1}, even[3] = {1, 0, 2}, one[1] = {1}, six[6] = {1, 0, 0, 0, 0, 1};
  // Sizes are in bytes. The first five rows pair a good exponent with a bad size, the next three a
  // good size with a bad exponent, and the last takes away the place for p.
  const struct {
    uint32_t size;
    const uint8_t *e;
    uint32_t e_len;
    bool crt_without_p;
  } cases[] = {
      {130, f4, 3, false}, {520, f4, 3, false}, {8, f4, 3, false},  {0, f4, 3, false},
      {132, f4, 3, false}, {128, even, 3, false}, {128, one, 1, false}, {128, six, 6, false},
      {128, f4, 3, true},
  };
  for (const auto &c : cases) {
    Key key;
    key.k.type = c.crt_without_p ? RSA_KEY_PAIR_CRT : RSA_KEY_PAIR;
    if (c.crt_without_p) key.k.p = nullptr;
    EXPECT_EQ(vesk_rsa_key_gen(&key.k, c.size, c.e, c.e_len), -6) << c.size << " " << c.e_len;
  }
  // A random source that never delivers: bounded, then -49.
  host_.classes[TEE_OS_CLASS_RANDOM] = [](uint32_t, BroltArg *a, uint32_t) -> int32_t {
    // Reports success but zero bytes delivered, so the generator can notice the shortage only from
    // the returned size.
    a[0].b.size = 0;
    return 0;
  };
  Key key;
  key.k.type = RSA_KEY_PAIR;
  // A 16-byte size passes the argument checks, so the call gets as far as the random source and
  // ends when its attempts run out.
  EXPECT_EQ(vesk_rsa_key_gen(&key.k, 16, f4, 3), RSA_ERR_KEYGEN_ATTEMPTS);
}

}  // namespace
