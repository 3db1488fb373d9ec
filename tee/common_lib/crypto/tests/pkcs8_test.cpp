// PKCS#8 parsing: openssl's own keys against python3-cryptography's reading
// of them, then keys built field by field for each rule, and every
// truncation of a real key in a buffer of exactly its length.
#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "farrow_rsa.h"
#include "vectors.h"

namespace {

using Bytes = std::vector<uint8_t>;
using cryptotest::hex;

// Returns what the command wrote to standard output. A failed popen gives an empty string and the
// exit status is dropped, so callers have to judge the output itself.
std::string run(const std::string &cmd) {
  FILE *p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) pclose(p);
  return out;
}

// A fresh key from openssl, as unencrypted PKCS#8 DER.
Bytes openssl_key(const std::string &genpkey_args) {
  // A failure here shows up only as empty or short output; the caller's size check is what turns
  // it into a test failure.
  const std::string s = run("openssl genpkey " + genpkey_args + " 2>/dev/null | openssl pkcs8 -topk8 -nocrypt -outform DER");
  return Bytes(s.begin(), s.end());
}

// python3-cryptography's view of a DER key: "name hex" lines.
std::map<std::string, std::string> python_view(const Bytes &der) {
  const std::string path = ::testing::TempDir() + "/pkcs8_key.der";
  FILE *f = fopen(path.c_str(), "wb");
  fwrite(der.data(), 1, der.size(), f);
  // Closing flushes the key to disk, which must happen before python opens the file. Each call
  // overwrites the same path.
  fclose(f);
  // The shell passes the script inside single quotes, so the script itself cannot contain one. The
  // path follows as its first argument.
  const std::string text = run("/usr/bin/python3 -c '\n"
                               "import sys\n"
                               "from cryptography.hazmat.primitives.serialization import load_der_private_key\n"
                               "from cryptography.hazmat.primitives.asymmetric import rsa\n"
                               "k = load_der_private_key(open(sys.argv[1], \"rb\").read(), None)\n"
                               "h = lambda v: format(v, \"x\")\n"
                               "if isinstance(k, rsa.RSAPrivateKey):\n"
                               "  p = k.private_numbers(); u = p.public_numbers\n"
                               "  vals = dict(n=u.n, e=u.e, d=p.d, p=p.p, q=p.q, dp=p.dmp1, dq=p.dmq1, qinv=p.iqmp)\n"
                               "else:\n"
                               "  p = k.private_numbers(); u = p.public_numbers\n"
                               "  vals = dict(priv=p.private_value, x=u.x, y=u.y)\n"
                               "for n, v in vals.items(): print(n, h(v))\n"
                               "' " + path);
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  // Reads whitespace-separated pairs. If python fails, the map is simply empty.
  for (std::string name, value; in >> name >> value;) out[name] = value;
  return out;
}

// Drops leading zero digits to match python's format(v, "x"): bytes 00 0a give "a". All-zero bytes
// or a length of 0 give "0".
std::string hex_of(const uint8_t *p, uint32_t n) {
  std::string s;
  char b[3];
  for (uint32_t i = 0; i < n; i++) snprintf(b, sizeof b, "%02x", p[i]), s += b;
  const size_t nz = s.find_first_not_of('0');
  return nz == std::string::npos ? "0" : s.substr(nz);
}

TEST(Pkcs8, OpensslKeysReadAsPythonReadsThem) {
  for (const char *args : {"-algorithm RSA -pkeyopt rsa_keygen_bits:1024", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"}) {
    const Bytes der = openssl_key(args);
    ASSERT_GT(der.size(), 500u) << "openssl genpkey";
    const auto want = python_view(der);
    // The script prints eight numbers for an RSA key, so any other count means that python did not
    // read it.
    ASSERT_EQ(want.size(), 8u) << "python3-cryptography";
    vesk_pkcs8_key k;
    ASSERT_EQ(vesk_secpkcs8_parse(der.data(), (uint32_t)der.size(), &k), 0);
    EXPECT_EQ(k.key_type, PKCS8_KEY_RSA);
    const auto &r = k.u.rsa;
    const std::pair<const char *, std::string> got[] = {
        {"n", hex_of(r.n, r.n_len)},   {"e", hex_of(r.e, r.e_len)},    {"d", hex_of(r.d, r.d_len)},
        {"p", hex_of(r.p, r.p_len)},   {"q", hex_of(r.q, r.q_len)},    {"dp", hex_of(r.dp, r.dp_len)},
        {"dq", hex_of(r.dq, r.dq_len)}, {"qinv", hex_of(r.qinv, r.qinv_len)},
    };
    for (const auto &[name, value] : got) EXPECT_EQ(value, want.at(name)) << name;
    EXPECT_EQ(r.n[0] & 0x80, 0x80);  // the INTEGER's leading 00 is gone
  }
  const Bytes ec = openssl_key("-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
  const auto want = python_view(ec);
  vesk_pkcs8_key k;
  ASSERT_EQ(vesk_secpkcs8_parse(ec.data(), (uint32_t)ec.size(), &k), 0);
  EXPECT_EQ(k.key_type, PKCS8_KEY_EC);
  // This is the version inside the EC key structure, not the outer PKCS#8 one, which is 0 in the
  // keys that parse.
  EXPECT_EQ(k.key_version, 1);
  EXPECT_EQ(k.u.ec.curve, PKCS8_CURVE_P256);
  // The lead byte of an uncompressed point, after which x and y follow in full.
  EXPECT_EQ(k.u.ec.point_format, 4);
  EXPECT_EQ(hex_of(k.u.ec.priv, k.u.ec.priv_len), want.at("priv"));
  EXPECT_EQ(hex_of(k.u.ec.x, k.u.ec.x_len), want.at("x"));
  EXPECT_EQ(hex_of(k.u.ec.y, k.u.ec.y_len), want.at("y"));
  const Bytes p384 = openssl_key("-algorithm EC -pkeyopt ec_paramgen_curve:P-384");
  // A well-formed key on another curve gets -4, the code also used for unknown algorithms and
  // versions, as opposed to -21 for a broken rule.
  EXPECT_EQ(vesk_secpkcs8_parse(p384.data(), (uint32_t)p384.size(), &k), -4);

  // Every truncation, and one byte more than the encoding, in buffers of
  // exactly the length given (a read past it is a sanitizer report).
  for (const Bytes *key : {&ec, &p384}) {
    for (size_t n = 0; n < key->size(); n++) {
      // Length 0 still gets a one-byte allocation, while the parser is told 0.
      std::unique_ptr<uint8_t[]> cut(new uint8_t[n ? n : 1]);
      memcpy(cut.get(), key->data(), n);
      // Which error comes back depends on where the cut falls, so only success is ruled out. The
      // P-384 key is refused even when whole, and must stay refused when cut.
      EXPECT_NE(vesk_secpkcs8_parse(cut.get(), (uint32_t)n, &k), 0) << n;
    }
  }
  Bytes longer = ec;
  longer.push_back(0);
  EXPECT_EQ(vesk_secpkcs8_parse(longer.data(), (uint32_t)longer.size(), &k), -1);
  EXPECT_EQ(vesk_secpkcs8_parse(nullptr, 10, &k), -16);
}

// ---- keys built field by field ----------------------------------------------------------------
Bytes tlv(uint8_t tag, const Bytes &content) {
  Bytes out = {tag};
  // Picks the shortest DER length form: 32 bytes give 20, 129 give 81 81 and 513 give 82 02 01.
  // Content must stay below 65536 bytes, since only two length bytes are written.
  const size_t n = content.size();
  if (n < 0x80) out.push_back((uint8_t)n);
  else if (n < 0x100) out.insert(out.end(), {0x81, (uint8_t)n});
  else out.insert(out.end(), {0x82, (uint8_t)(n >> 8), (uint8_t)n});
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes seq(std::initializer_list<Bytes> parts) { return tlv(0x30, cat(parts)); }
Bytes integer(const Bytes &v) { return tlv(0x02, v); }
Bytes filled(size_t n, uint8_t lead, uint8_t rest = 0x33) {
  // Sets the first byte apart from the rest, so a test can choose a leading zero or the top bit:
  // filled(129, 0x00, 0xC5) is one 00 and then 128 bytes of C5. A size of 0 gives an empty vector.
  Bytes b(n, rest);
  if (n) b[0] = lead;
  return b;
}

// Complete encodings, tag and length included, so they go straight into seq and must not be
// wrapped in tlv again.
const Bytes kRsaOid = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
const Bytes kEcOid = {0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
const Bytes kP256 = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
const Bytes kNull = {0x05, 0x00};

// Fields of an RSA key that a test can change one at a time before der() encodes them. The
// defaults have plausible lengths but no arithmetic relation: n is not p * q. The parser accepts
// them, so it checks form and lengths, not the mathematics.
struct RsaParts {
  // n carries a leading 00 because C5 has its top bit set and a DER INTEGER is signed. That makes
  // 129 bytes of content for a 128-byte modulus.
  Bytes version = {0}, n = filled(129, 0x00, 0xC5), e = {1, 0, 1}, d = filled(128, 0x44), p = filled(64, 0xE1),
        q = filled(64, 0xD1), dp = filled(64, 0x11), dq = filled(64, 0x22), qinv = filled(64, 0x33);
  // Empty by default, which adds no bytes at all. They land in three different places: inside the
  // key's SEQUENCE, at the end of the outer one, and after the key but still within the OCTET
  // STRING.
  Bytes extra_in_key, attributes, after_key_seq;
  Bytes der() const {
    const Bytes key = cat({seq({integer({0}), integer(n), integer(e), integer(d), integer(p), integer(q), integer(dp),
                                integer(dq), integer(qinv), extra_in_key}),
                           after_key_seq});
    return seq({integer(version), seq({kRsaOid, kNull}), tlv(0x04, key), attributes});
  }
};

// The parsed record points into der, so der has to outlive any use of k's fields. Passing a
// temporary is fine only when nothing but the return code is read.
int parse(const Bytes &der, vesk_pkcs8_key *k) { return vesk_secpkcs8_parse(der.data(), (uint32_t)der.size(), k); }

TEST(Pkcs8, RsaRules) {
  vesk_pkcs8_key k;
  RsaParts base;
  const Bytes based = base.der();
  // The unchanged key has to parse first, otherwise the refusals below could not be put down to
  // the one field each case changes.
  ASSERT_EQ(parse(based, &k), 0);
  EXPECT_EQ(k.u.rsa.n_len, 128);  // the leading 00 removed
  EXPECT_EQ(k.u.rsa.e_len, 3);
  EXPECT_EQ(k.u.rsa.d_len, 128);

  struct Case {
    const char *what;
    void (*change)(RsaParts &);
    // -4 marks a readable value that is not supported, such as version 1; -21 marks a broken
    // length or structure, so the two-byte version 00 00 gets -21 although its value is 0.
    int want;
  } cases[] = {
      {"4096-bit modulus", [](RsaParts &r) { r.n = filled(513, 0, 0xC1); }, 0},
      {"4104-bit modulus", [](RsaParts &r) { r.n = filled(513, 0xC1); }, -21},
      {"empty modulus", [](RsaParts &r) { r.n = {0}; }, -21},
      {"exponent longer than the modulus", [](RsaParts &r) { r.d = filled(129, 0x01); }, -21},
      {"exponent with surplus zero bytes", [](RsaParts &r) { r.d = cat({Bytes(3, 0), filled(128, 0x44)}); }, 0},
      {"prime longer than the modulus", [](RsaParts &r) { r.p = filled(129, 0x11); }, -21},
      {"CRT exponent longer than its prime", [](RsaParts &r) { r.dq = filled(65, 0x11); }, -21},
      {"otherPrimeInfos", [](RsaParts &r) { r.extra_in_key = integer({1}); }, -21},
      {"attributes", [](RsaParts &r) { r.attributes = tlv(0xA0, {}); }, -21},
      {"OneAsymmetricKey version 1", [](RsaParts &r) { r.version = {1}; }, -4},
      {"two-byte version", [](RsaParts &r) { r.version = {0, 0}; }, -21},
      {"bytes after the key inside the OCTET STRING", [](RsaParts &r) { r.after_key_seq = {1, 2, 3}; }, 0},
  };
  for (const Case &c : cases) {
    // A fresh set of parts for every case keeps one change from leaking into the next.
    RsaParts r;
    c.change(r);
    EXPECT_EQ(parse(r.der(), &k), c.want) << c.what;
  }

  // With surplus zero bytes the exponent is shortened to the modulus's length.
  RsaParts z;
  // 3 + 128 = 131 bytes shrink to 128, the modulus's length. The 129-byte exponent in the table
  // has 01 in front, so nothing can be dropped and it is refused.
  z.d = cat({Bytes(3, 0), filled(128, 0x44)});
  const Bytes zd = z.der();  // the record points into it
  ASSERT_EQ(parse(zd, &k), 0);
  EXPECT_EQ(k.u.rsa.d_len, 128);
  EXPECT_EQ(k.u.rsa.d[0], 0x44);

  // Lengths: one more than the encoding, and an unknown algorithm.
  Bytes der = base.der();
  der.push_back(0);
  EXPECT_EQ(vesk_secpkcs8_parse(der.data(), (uint32_t)der.size(), &k), -1);
  Bytes other = base.der();
  // The outer header takes 4 bytes, the version 3, the inner SEQUENCE header 2 and the OID header
  // 2, so the arcs start at offset 11 and 17 is their seventh byte. The lengths stay intact and
  // only the algorithm becomes unknown.
  other[other.size() > 20 ? 17 : 0] ^= 1;  // a byte of the OID's arcs
  EXPECT_EQ(parse(other, &k), -4);
}

TEST(Pkcs8, IndefiniteLengthsOnlyWhereASequenceIsExpected) {
  vesk_pkcs8_key k;
  RsaParts r;
  const Bytes def = r.der();
  // The same key with an indefinite outer SEQUENCE: header 30 80, then 00 00 at the end.
  size_t hdr = def[1] == 0x82 ? 4 : def[1] == 0x81 ? 3 : 2;
  Bytes indef = {0x30, 0x80};
  indef.insert(indef.end(), def.begin() + (long)hdr, def.end());
  indef.insert(indef.end(), {0, 0});
  EXPECT_EQ(parse(indef, &k), 0);
  EXPECT_EQ(k.u.rsa.n_len, 128);
  // Without the closing 00 00 the outer SEQUENCE never ends, which is a structure error.
  Bytes unterminated(indef.begin(), indef.end() - 2);
  EXPECT_EQ(parse(unterminated, &k), -21);
  // An INTEGER may not be indefinite.
  const Bytes bad = seq({tlv(0x02, {}), seq({kRsaOid, kNull})});
  // The content is only 17 bytes, so the outer header takes two bytes, the INTEGER's tag is at
  // index 2 and its length at index 3.
  Bytes bad_int = bad;
  bad_int[3] = 0x80;  // the INTEGER's length octet
  EXPECT_EQ(parse(bad_int, &k), -21);
}

// The EC counterpart of RsaParts. The curve goes into the outer algorithm identifier, while params
// is an optional field within the key itself and is empty by default.
struct EcParts {
  // The point is BIT STRING content: 00 for no unused bits, 04 for the format, then 32 bytes each
  // of x and y, 66 bytes in all.
  Bytes version = {1}, curve = kP256, params, point = cat({{0x00, 0x04}, filled(64, 0x04)});
  bool with_public = true;
  Bytes der() const {
    // Switching the flag off removes the whole [1] field, which differs from keeping it with an
    // empty point: the first is refused, the second accepted.
    const Bytes pub = with_public ? tlv(0xA1, tlv(0x03, point)) : Bytes{};
    const Bytes key = seq({integer(version), tlv(0x04, filled(32, 0x7F)), params, pub});
    return seq({integer({0}), seq({kEcOid, curve}), tlv(0x04, key)});
  }
};

TEST(Pkcs8, EcRules) {
  vesk_pkcs8_key k;
  const Bytes base = EcParts().der();
  ASSERT_EQ(parse(base, &k), 0);
  EXPECT_EQ(k.u.ec.priv_len, 32);
  EXPECT_EQ(k.u.ec.x_len, 32);
  EXPECT_EQ(k.u.ec.y_len, 32);
  struct Case {
    const char *what;
    void (*change)(EcParts &);
    int want;
  } cases[] = {
      {"[0] parameters", [](EcParts &e) { e.params = tlv(0xA0, kP256); }, -21},
      {"no [1] public key", [](EcParts &e) { e.with_public = false; }, -21},
      {"P-384", [](EcParts &e) { e.curve = {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x22}; }, -4},
      {"version 2", [](EcParts &e) { e.version = {2}; }, -4},
      {"no point (00 00)", [](EcParts &e) { e.point = {0, 0}; }, 0},
      {"compressed point", [](EcParts &e) { e.point = cat({{0x00, 0x02}, filled(32, 1)}); }, -21},
      {"one-byte BIT STRING", [](EcParts &e) { e.point = {0}; }, -21},
  };
  for (const Case &c : cases) {
    EcParts e;
    c.change(e);
    EXPECT_EQ(parse(e.der(), &k), c.want) << c.what;
  }
  // Two bytes only, the unused-bits count and a format byte of 00. The key parses, and both
  // coordinate lengths come back as 0, so a caller must check them before using x and y.
  EcParts bare;
  bare.point = {0, 0};
  const Bytes bared = bare.der();
  ASSERT_EQ(parse(bared, &k), 0);
  EXPECT_EQ(k.u.ec.x_len, 0);
  EXPECT_EQ(k.u.ec.y_len, 0);
}

}  // namespace
