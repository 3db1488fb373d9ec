// The generic public-key object with its SM2 back end: signatures checked
// both ways with openssl pkeyutl (an SM2 key and a distinguishing id),
// openssl's ciphertexts decrypted, a key exchange agreeing on both sides,
// and the object's argument, state and control rules.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "farrow_crypto.h"
#include "vectors.h"

namespace {

using cryptotest::hex;
using cryptotest::Lib;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kBadArg = 2, kUnsupported = 5, kBadHandle = 6, kNotValid = 0x900006;

// Big-endian hex in the same order as the control numbers in kCurveIds; the two arrays are walked
// with one index. Entry 5, the group order, is also used to build an out-of-range signature.
const char *kCurve[6] = {
    "fffffffeffffffffffffffffffffffffffffffff00000000ffffffffffffffff",  // p
    "fffffffeffffffffffffffffffffffffffffffff00000000fffffffffffffffc",  // a
    "28e9fa9e9d9f5e344d5a9e4bcf6509a7f39789f515ab8f92ddbcbd414d940e93",  // b
    "32c4ae2c1f1981195f9904466a39c9948fe30bbff2660be1715a4589334c74c7",  // Gx
    "bc3736a2f4f6779c59bdcee36b692153d0a9877cc62a474002df32e52139f0a0",  // Gy
    "fffffffeffffffffffffffffffffffff7203df6b21c6052b53bbf40939d54123",  // n
};
const uint32_t kCurveIds[6] = {SW_PKEY_CTRL_P,  SW_PKEY_CTRL_A,  SW_PKEY_CTRL_B,
                               SW_PKEY_CTRL_GX, SW_PKEY_CTRL_GY, SW_PKEY_CTRL_N};
const std::string kId = "1234567812345678";

// Returns what the command printed, errors included, and drops its exit status. Callers have to
// judge by the text or by the files written, so a missing openssl shows up as a failed
// expectation.
std::string sh(const std::string &cmd) {
  std::unique_ptr<FILE, int (*)(FILE *)> p(popen((cmd + " 2>&1").c_str(), "r"), pclose);
  std::string out;
  char buf[512];
  while (p && fgets(buf, sizeof buf, p.get())) out += buf;
  return out;
}

Bytes read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
void write_file(const std::string &path, const Bytes &b) {
  // The temporary stream is flushed and closed at the end of this statement, so a command started
  // next sees the whole file.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(b.data()), (std::streamsize)b.size());
}

// The hex bytes that follow a label in openssl's key text, colons and breaks removed.
Bytes field(const std::string &text, const std::string &label) {
  const size_t at = text.find(label);
  std::string h;
  // Reads on over colons and indented lines. A line break followed by text in the first column
  // ends the value, because the next label may begin with a letter that is also a hex digit.
  for (size_t i = at + label.size(); i < text.size(); i++) {
    const char c = text[i];
    if (isxdigit((unsigned char)c))
      h += c;
    else if (c != ':' && !isspace((unsigned char)c))
      break;
    else if (c == '\n' && i + 1 < text.size() && !isspace((unsigned char)text[i + 1]))
      break;
  }
  return hex(h);
}

// DER: SEQUENCE of two INTEGERs <-> r || s of 32 bytes each.
Bytes der_int(Bytes v) {
  while (v.size() > 1 && v[0] == 0 && !(v[1] & 0x80)) v.erase(v.begin());
  // DER integers are signed, so a value with its top bit set needs a zero byte in front; a 32-byte
  // r of this kind becomes 33 bytes.
  if (v[0] & 0x80) v.insert(v.begin(), 0);
  v.insert(v.begin(), {0x02, (uint8_t)v.size()});
  return v;
}
// Expects exactly 64 bytes. Each integer takes at most 2 + 33 bytes, so the body stays within 70
// and one length byte is enough.
Bytes to_der(const Bytes &rs) {
  Bytes body = der_int(Bytes(rs.begin(), rs.begin() + 32));
  const Bytes s = der_int(Bytes(rs.begin() + 32, rs.end()));
  body.insert(body.end(), s.begin(), s.end());
  body.insert(body.begin(), {0x30, (uint8_t)body.size()});
  return body;
}
// The DER items inside the outer SEQUENCE, each as its content bytes.
std::vector<Bytes> der_items(const Bytes &d) {
  std::vector<Bytes> out;
  size_t i = 2;
  // A long-form length puts more bytes before the content: with 0x81 in the second place, the
  // items start at offset 3.
  if (d[1] & 0x80) i = 2 + (d[1] & 0x7F);
  while (i + 2 <= d.size()) {
    size_t len = d[i + 1], hdr = 2;
    // In the long form the low seven bits count the length bytes that follow, big-endian: 0x81
    // 0x80 means 128 bytes after a 3-byte header.
    if (len & 0x80) {
      const size_t n = len & 0x7F;
      len = 0;
      for (size_t k = 0; k < n; k++) len = len << 8 | d[i + 2 + k];
      hdr = 2 + n;
    }
    // The tag is not looked at, so integers and octet strings are returned alike and the caller
    // must know their order.
    out.emplace_back(d.begin() + (long)(i + hdr), d.begin() + (long)(i + hdr + len));
    i += hdr + len;
  }
  return out;
}
Bytes pad32(Bytes v) {
  while (v.size() > 32) v.erase(v.begin());
  // Longer values have already lost their leading bytes, such as DER's sign byte. A shorter one,
  // say 31 bytes, gets zeros in front so that its numeric value is kept.
  v.insert(v.begin(), 32 - v.size(), 0);
  return v;
}

class SwSm2 : public Lib {
 protected:
  void SetUp() override {
    Lib::SetUp();
    // The process id keeps the key files of test programs running side by side apart.
    dir_ = testing::TempDir() + "sm2." + std::to_string(getpid());
    sh("mkdir -p " + dir_);
  }
  void TearDown() override {
    sh("rm -rf " + dir_);
    Lib::TearDown();
  }
  // A handle with the SM2 curve, and the keys and id when given.
  uint32_t object(const Bytes &priv, const Bytes &pub, const std::string &id) {
    // The caller owns the returned handle and must free it. Failures are recorded with EXPECT
    // because the function has a return value.
    const uint32_t h = vesk_pkey_new();
    EXPECT_NE(h, 0u);
    // Initialisation has to come before the controls, which an object without a back end refuses.
    EXPECT_EQ(vesk_pkey_init(h, SW_PKEY_SM2, 0), 0u);
    for (int i = 0; i < 6; i++) {
      const Bytes v = hex(kCurve[i]);
      EXPECT_EQ(vesk_pkey_ctrl(h, kCurveIds[i], 0, v.data(), (uint32_t)v.size(), nullptr), 0u);
    }
    // The cofactor 1 is handed over as exactly eight bytes with the value in the first one, unlike
    // the big-endian curve numbers.
    const uint8_t one[8] = {1};
    EXPECT_EQ(vesk_pkey_ctrl(h, SW_PKEY_CTRL_COFACTOR, 0, one, 8, nullptr), 0u);
    // Empty arguments are skipped, which allows a handle with a public key only, enough for
    // verifying.
    if (!priv.empty()) {
      EXPECT_EQ(vesk_pkey_ctrl(h, SW_PKEY_CTRL_PRIVATE, 0, priv.data(), (uint32_t)priv.size(), nullptr), 0u);
    }
    if (!pub.empty()) {
      EXPECT_EQ(vesk_pkey_ctrl(h, SW_PKEY_CTRL_PUBLIC, 0, pub.data(), (uint32_t)pub.size(), nullptr), 0u);
    }
    if (!id.empty()) {
      EXPECT_EQ(vesk_pkey_ctrl(h, SW_PKEY_CTRL_ID, 0, id.data(), (uint32_t)id.size(), nullptr), 0u);
    }
    return h;
  }
  // An openssl SM2 key: private bytes and X || Y.
  void key(Bytes &priv, Bytes &pub) {
    sh("openssl genpkey -algorithm SM2 -out " + dir_ + "/k.pem && openssl pkey -in " + dir_ + "/k.pem -pubout -out " +
       dir_ + "/p.pem");
    const std::string text = sh("openssl pkey -in " + dir_ + "/k.pem -text -noout");
    // The printed number may have an extra zero byte or be short, so it is brought to 32 bytes.
    priv = pad32(field(text, "priv:"));
    pub = field(text, "pub:");
    // The printed point is 0x04 followed by X and Y, 1 + 64 bytes; the marker is removed because
    // the tests pass 64-byte keys.
    ASSERT_EQ(pub.size(), 65u) << text;
    pub.erase(pub.begin());
  }
  std::string dir_;
};

TEST_F(SwSm2, SignaturesBothWaysWithOpenssl) {
  Bytes priv, pub;
  key(priv, pub);
  const std::string msg = "message digest";
  write_file(dir_ + "/m", Bytes(msg.begin(), msg.end()));
  // The usual 16-byte id, and a 40-byte one whose bit length (0x0140) needs both ENTL bytes.
  for (const std::string &id : {kId, std::string("0123456789abcdefghijklmnopqrstuvwxyzABCD")}) {
    const uint32_t h = object(priv, pub, id);
    // openssl gets the raw message and hashes it itself together with the id, so both sides must
    // agree on the id as well as on the key.
    const std::string opts = " -rawin -digest sm3 -pkeyopt distid:" + id;
    for (int round = 0; round < 2; round++) {
      // Ours, verified by openssl.
      uint8_t sig[64];
      uint32_t written = 0;
      ASSERT_EQ(vesk_pkey_sign(h, msg.data(), (uint32_t)msg.size(), sig, sizeof sig, &written), 0u);
      ASSERT_EQ(written, 64u);
      EXPECT_EQ(vesk_pkey_verify(h, msg.data(), (uint32_t)msg.size(), sig, 64), 0u);
      write_file(dir_ + "/s.der", to_der(Bytes(sig, sig + 64)));
      // The command's status is not available here, so success is recognised by the text openssl
      // prints.
      EXPECT_NE(sh("openssl pkeyutl -verify -in " + dir_ + "/m -sigfile " + dir_ + "/s.der -pubin -inkey " + dir_ +
                   "/p.pem" + opts)
                    .find("Verified Successfully"),
                std::string::npos);
      // openssl's, verified here.
      sh("openssl pkeyutl -sign -in " + dir_ + "/m -inkey " + dir_ + "/k.pem -out " + dir_ + "/o.der" + opts);
      const auto items = der_items(read_file(dir_ + "/o.der"));
      ASSERT_EQ(items.size(), 2u);
      // openssl's integers have no fixed width, while the library wants r and s at exactly 32
      // bytes each.
      Bytes rs = pad32(items[0]);
      const Bytes s = pad32(items[1]);
      rs.insert(rs.end(), s.begin(), s.end());
      EXPECT_EQ(vesk_pkey_verify(h, msg.data(), (uint32_t)msg.size(), rs.data(), 64), 0u);
      // Another message, another id: not valid.
      const std::string other = "message digesu";
      EXPECT_EQ(vesk_pkey_verify(h, other.data(), (uint32_t)other.size(), rs.data(), 64), kNotValid);
    }
    EXPECT_EQ(vesk_pkey_free(h), 0u);
  }
  const uint32_t h = object(priv, pub, kId);
  // A handle with the same public key but another id and no private key. The id is part of what is
  // signed, so the signature made under the first id must fail here.
  const uint32_t h2 = object({}, pub, "another id");
  uint8_t sig[64];
  uint32_t written = 0;
  ASSERT_EQ(vesk_pkey_sign(h, msg.data(), (uint32_t)msg.size(), sig, 64, &written), 0u);
  EXPECT_EQ(vesk_pkey_verify(h2, msg.data(), (uint32_t)msg.size(), sig, 64), kNotValid);
  // r = 0 is refused before any arithmetic; so is s = n.
  Bytes bad(64, 0);
  // Leaves r at zero and makes s = 1, so only r is out of range.
  bad[63] = 1;
  EXPECT_EQ(vesk_pkey_verify(h, msg.data(), (uint32_t)msg.size(), bad.data(), 64), kBadArg);
  // r is 0x01 followed by 31 zero bytes, a value below n, so the refusal must come from s being
  // equal to n.
  bad = hex(std::string("01") + std::string(62, '0') + kCurve[5]);
  EXPECT_EQ(vesk_pkey_verify(h, msg.data(), (uint32_t)msg.size(), bad.data(), 64), kBadArg);
  EXPECT_EQ(vesk_pkey_free(h), 0u);
  EXPECT_EQ(vesk_pkey_free(h2), 0u);
}

TEST_F(SwSm2, EncryptionRoundTripAndOpensslCiphertexts) {
  Bytes priv, pub;
  key(priv, pub);
  const uint32_t h = object(priv, pub, kId);
  const Bytes msg = {'e', 'n', 'c', 'r', 'y', 'p', 't', 'i', 'o', 'n'};
  Bytes ct(200);
  uint32_t written = 0;
  ASSERT_EQ(vesk_pkey_encrypt(h, msg.data(), 10, ct.data(), (uint32_t)ct.size(), &written), 0u);
  EXPECT_EQ(written, 107u);  // 1 + 64 + 10 + 32
  EXPECT_EQ(ct[0], 0x04);
  ct.resize(written);
  Bytes out(10);
  // The output size also tells decryption how long the message part is: with 10, the 32-byte check
  // value C3 starts at 1 + 64 + 10 = 75. The caller must therefore pass the exact message length,
  // not just enough room.
  ASSERT_EQ(vesk_pkey_decrypt(h, ct.data(), written, out.data(), 10, &written), 0u);
  EXPECT_EQ(out, msg);
  // One byte less capacity: the C3 position moves and the check fails.
  EXPECT_NE(vesk_pkey_decrypt(h, ct.data(), 107, out.data(), 9, &written), 0u);
  Bytes tampered = ct;
  // Offsets 65 to 74 hold the encrypted message, so this changes the plaintext and only the check
  // value can reveal it.
  tampered[70] ^= 1;
  EXPECT_EQ(vesk_pkey_decrypt(h, tampered.data(), 107, out.data(), 10, &written), 1u);
  tampered = ct;
  tampered[5] ^= 1;  // C1 off the curve
  EXPECT_EQ(vesk_pkey_decrypt(h, tampered.data(), 107, out.data(), 10, &written), 0x90000Cu);
  // One byte less than the 107 that the result needs.
  EXPECT_EQ(vesk_pkey_encrypt(h, msg.data(), 10, ct.data(), 106, &written), kBadArg);
  // openssl's ciphertext (x, y, C3, C2 in DER) decrypts here.
  write_file(dir_ + "/m", msg);
  sh("openssl pkeyutl -encrypt -pubin -inkey " + dir_ + "/p.pem -in " + dir_ + "/m -out " + dir_ + "/c.der");
  const auto items = der_items(read_file(dir_ + "/c.der"));
  ASSERT_EQ(items.size(), 4u);
  Bytes theirs = {0x04};
  // The library expects the point, then the message part, then the check value. openssl puts the
  // check value third, so items 3 and 2 change places.
  for (const Bytes &b : {pad32(items[0]), pad32(items[1]), items[3], items[2]})
    theirs.insert(theirs.end(), b.begin(), b.end());
  // Clears the message left by the earlier decryption, so the comparison below can succeed only
  // with freshly written bytes.
  out.assign(10, 0);
  ASSERT_EQ(vesk_pkey_decrypt(h, theirs.data(), (uint32_t)theirs.size(), out.data(), 10, &written), 0u);
  EXPECT_EQ(out, msg);
  EXPECT_EQ(vesk_pkey_free(h), 0u);
}

// Each side makes an ephemeral key, receives the other's ephemeral and long-term public keys and
// id, and derives. The keys match only when exactly one side has the starting role.
TEST_F(SwSm2, KeyExchangeAgreesOnBothSides) {
  Bytes pa, qa, pb, qb;
  key(pa, qa);
  key(pb, qb);
  const uint32_t a = object(pa, qa, "ALICE123@YAHOO.COM"), b = object(pb, qb, "BILL456@YAHOO.COM");
  const std::string ida = "ALICE123@YAHOO.COM", idb = "BILL456@YAHOO.COM";
  uint8_t ra[64], rb[64], ra2[64];
  uint32_t size = 0;
  ASSERT_EQ(vesk_pkey_ctrl(a, SW_PKEY_CTRL_EPHEMERAL, 0, ra, 64, &size), 0u);
  EXPECT_EQ(size, 64u);
  ASSERT_EQ(vesk_pkey_ctrl(a, SW_PKEY_CTRL_EPHEMERAL, 0, ra2, 64, nullptr), 0u);
  EXPECT_EQ(Bytes(ra, ra + 64), Bytes(ra2, ra2 + 64));  // the same pair until cleanup
  ASSERT_EQ(vesk_pkey_ctrl(b, SW_PKEY_CTRL_EPHEMERAL, 0, rb, 64, nullptr), 0u);
  ASSERT_EQ(vesk_pkey_ctrl(a, SW_PKEY_CTRL_PEER_EPHEMERAL, 0, rb, 64, nullptr), 0u);
  ASSERT_EQ(vesk_pkey_ctrl(b, SW_PKEY_CTRL_PEER_EPHEMERAL, 0, ra, 64, nullptr), 0u);
  ASSERT_EQ(vesk_pkey_ctrl(a, SW_PKEY_CTRL_PEER_PUBLIC, 0, qb.data(), 64, nullptr), 0u);
  ASSERT_EQ(vesk_pkey_ctrl(b, SW_PKEY_CTRL_PEER_PUBLIC, 0, qa.data(), 64, nullptr), 0u);
  // 48 bytes are more than one 32-byte SM3 output, so the derivation has to produce a second
  // block.
  uint8_t ka[48], kb[48];
  EXPECT_EQ(vesk_pkey_derive(a, ka, 48, &size), kBadArg);  // no peer id yet
  ASSERT_EQ(vesk_pkey_ctrl(a, SW_PKEY_CTRL_PEER_ID, 0, idb.data(), (uint32_t)idb.size(), nullptr), 0u);
  ASSERT_EQ(vesk_pkey_ctrl(b, SW_PKEY_CTRL_PEER_ID, 0, ida.data(), (uint32_t)ida.size(), nullptr), 0u);
  // Only the first side is told that it starts; the second keeps its default role, which must be
  // that of the responder.
  ASSERT_EQ(vesk_pkey_ctrl(a, SW_PKEY_CTRL_ROLE, 1, nullptr, 0, nullptr), 0u);
  ASSERT_EQ(vesk_pkey_derive(a, ka, 48, &size), 0u);
  EXPECT_EQ(size, 48u);
  ASSERT_EQ(vesk_pkey_derive(b, kb, 48, &size), 0u);
  EXPECT_EQ(Bytes(ka, ka + 48), Bytes(kb, kb + 48));
  // Both sides claiming to start: the user hashes change places, the keys differ.
  ASSERT_EQ(vesk_pkey_ctrl(b, SW_PKEY_CTRL_ROLE, 1, nullptr, 0, nullptr), 0u);
  ASSERT_EQ(vesk_pkey_derive(b, kb, 48, &size), 0u);
  EXPECT_NE(Bytes(ka, ka + 48), Bytes(kb, kb + 48));
  EXPECT_EQ(vesk_pkey_free(a), 0u);
  EXPECT_EQ(vesk_pkey_free(b), 0u);
}

// Takes one handle through its whole life: before init, configured step by step, reset and freed.
// The steps build on each other, so their order matters.
TEST_F(SwSm2, ObjectRulesStatesAndControls) {
  const uint32_t h = vesk_pkey_new();
  ASSERT_NE(h, 0u);
  uint8_t buf[64] = {1}, out[64];
  uint32_t written = 0, size = 0;
  EXPECT_EQ(vesk_pkey_init(h, 1, 0), kBadArg);
  EXPECT_EQ(vesk_pkey_init(h, 0, 2), kUnsupported);
  EXPECT_EQ(vesk_pkey_init(h, 0, 7), kBadArg);
  // The failed inits above have left the object without a back end, so it still counts as not
  // initialised.
  EXPECT_EQ(vesk_pkey_sign(h, buf, 1, out, 64, &written), kUnsupported);  // not initialised
  ASSERT_EQ(vesk_pkey_init(h, 0, 0), 0u);
  EXPECT_EQ(vesk_pkey_keygen(h, nullptr, 0), kUnsupported);
  EXPECT_EQ(vesk_pkey_ctrl(h, 22, 0, buf, 4, nullptr), kUnsupported);
  EXPECT_EQ(vesk_pkey_ctrl(h, SW_PKEY_CTRL_ID, 0, buf, 0, nullptr), kBadArg);
  EXPECT_EQ(vesk_pkey_sign(h, buf, 1, out, 0, &written), kBadArg);
  // The six domain values build no curve without the cofactor; with it they do.
  for (int i = 0; i < 6; i++) {
    const Bytes v = hex(kCurve[i]);
    ASSERT_EQ(vesk_pkey_ctrl(h, kCurveIds[i], 0, v.data(), (uint32_t)v.size(), nullptr), 0u);
  }
  EXPECT_EQ(vesk_pkey_ctrl(h, SW_PKEY_CTRL_WIDTH, 0, nullptr, 0, &size), kBadArg);
  const uint8_t one[8] = {1};
  // The right value in four bytes is refused; the cofactor must be eight bytes long.
  EXPECT_EQ(vesk_pkey_ctrl(h, SW_PKEY_CTRL_COFACTOR, 0, one, 4, nullptr), kBadArg);
  ASSERT_EQ(vesk_pkey_ctrl(h, SW_PKEY_CTRL_COFACTOR, 0, one, 8, nullptr), 0u);
  // Without a buffer the control only reports how much room the answer needs, 4 bytes; the next
  // query then fetches the width itself, 64.
  EXPECT_EQ(vesk_pkey_ctrl(h, SW_PKEY_CTRL_WIDTH, 0, nullptr, 0, &size), 0u);
  EXPECT_EQ(size, 4u);
  uint32_t width = 0;
  EXPECT_EQ(vesk_pkey_ctrl(h, SW_PKEY_CTRL_WIDTH, 0, &width, 4, nullptr), 0u);
  EXPECT_EQ(width, 64u);
  // A key but no identity: signing is refused.
  const Bytes d = hex("3945208f7b2144b13f36e38ac6d39f95889393692860b51a42fb81ef4df7c5b8");
  // This key and the public point below belong together, since the verification further down must
  // accept what this key signs.
  ASSERT_EQ(vesk_pkey_ctrl(h, SW_PKEY_CTRL_PRIVATE, 0, d.data(), 32, nullptr), 0u);
  const Bytes q =
      hex("09f9df311e5421a150dd7d161e4bc5c672179fad1833fc076bb08ff356f35020"
          "ccea490ce26775a52dc6ea718cc1aa600aed05fbf35e084a6632f6072da9ad13");
  ASSERT_EQ(vesk_pkey_ctrl(h, SW_PKEY_CTRL_PUBLIC, 0, q.data(), 64, nullptr), 0u);
  EXPECT_EQ(vesk_pkey_sign(h, buf, 1, out, 64, &written), kBadArg);
  ASSERT_EQ(vesk_pkey_ctrl(h, SW_PKEY_CTRL_ID, 0, kId.data(), (uint32_t)kId.size(), nullptr), 0u);
  // A signature takes 64 bytes, so 63 is refused before the same call succeeds with full room.
  EXPECT_EQ(vesk_pkey_sign(h, buf, 1, out, 63, &written), kBadArg);
  ASSERT_EQ(vesk_pkey_sign(h, buf, 1, out, 64, &written), 0u);
  EXPECT_EQ(vesk_pkey_verify(h, buf, 1, out, 64), 0u);
  // After a reset every operation is unsupported until the next init.
  ASSERT_EQ(vesk_pkey_reset(h), 0u);
  EXPECT_EQ(vesk_pkey_ctrl(h, SW_PKEY_CTRL_ID, 0, buf, 4, nullptr), kUnsupported);
  EXPECT_EQ(vesk_pkey_keygen(h, nullptr, 0), kUnsupported);
  EXPECT_EQ(vesk_pkey_sign(h, buf, 1, out, 64, &written), kUnsupported);
  EXPECT_EQ(vesk_pkey_verify(h, buf, 1, out, 64), kUnsupported);
  EXPECT_EQ(vesk_pkey_encrypt(h, buf, 1, out, 64, &written), kUnsupported);
  EXPECT_EQ(vesk_pkey_decrypt(h, buf, 1, out, 64, &written), kUnsupported);
  EXPECT_EQ(vesk_pkey_derive(h, out, 16, &written), kUnsupported);
  EXPECT_EQ(vesk_pkey_free(h), 0u);
  // A freed handle is unknown, which is a different status from that of a reset one, whose handle
  // stays valid and can be freed.
  EXPECT_EQ(vesk_pkey_sign(h, buf, 1, out, 64, &written), kBadHandle);
  // Zero is never a usable handle, which is why a zero from vesk_pkey_new counts as failure.
  EXPECT_EQ(vesk_pkey_init(0, 0, 0), kBadHandle);
  EXPECT_EQ(vesk_pkey_free(0), kBadHandle);
}

}  // namespace
