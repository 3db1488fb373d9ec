// Morvane's CBOR and DER codecs in the test process: the decoder's and
// encoder's numbered results, RFC 8949 Appendix A against cbor2, and the
// PKCS#8 reader's refusals.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "morvane_internal.h"

// Empty logging functions let the codecs link without the platform. morvane_util.cpp also defines
// km_log_fail, so it cannot be linked into the same test binary.
extern "C" void vesk_log(uint32_t, const char *, ...) {}
void km_log_fail(const char *, unsigned, int32_t) {}

namespace {

using Bytes = std::vector<uint8_t>;

// Turns pairs of digits into bytes; an odd digit at the end is dropped without complaint, so the
// inputs must have even length.
Bytes hex(const std::string &h) {
  Bytes v;
  for (size_t i = 0; i + 1 < h.size(); i += 2) v.push_back((uint8_t)std::stoul(h.substr(i, 2), nullptr, 16));
  return v;
}

std::string tohex(const uint8_t *p, uint32_t n) {
  std::string s;
  // Two digits and the terminating zero that snprintf writes.
  char b[3];
  for (uint32_t i = 0; i < n; i++) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// The items of one input: each item's type, nesting and value, or the
// code that ended the walk.
struct Walk {
  // Byte and text items point into the decoded input, so the input must outlive the walk that
  // describes it.
  std::vector<CborItem> items;
  int end;
};
// Decodes until the first non-zero result, which becomes end. Code 6 means that the input ran out,
// both after the last complete item and in the middle of one, so the tests compare the item types
// as well.
Walk walk(const Bytes &in) {
  CborDecoder d;
  cbor_decode_open(&d, in.data(), (uint32_t)in.size());
  Walk w;
  CborItem it;
  while ((w.end = cbor_get_next(&d, &it)) == 0) w.items.push_back(it);
  return w;
}

TEST(MorvaneCbor, DecoderResults) {
  struct Case {
    const char *in;
    std::vector<uint8_t> types;  // of the items before the end
    int end;
  } cases[] = {
      {"a10102", {CBOR_MAP, CBOR_INT}, 6},
      {"a2018105020600", {CBOR_MAP, CBOR_ARRAY, CBOR_INT, CBOR_INT, CBOR_INT}, 6},
      {"9f", {}, 5},
      {"ff", {}, 5},
      {"3bffffffffffffffff", {}, 9},
      {"3b7fffffffffffffff", {CBOR_INT}, 6},
      {"f810", {}, 14},
      {"f820", {CBOR_SIMPLE}, 6},
      {"f93c00", {CBOR_SIMPLE}, 6},
      {"c11a5a000000", {CBOR_EPOCH_DATE}, 6},
      {"c163616263", {}, 15},
      {"c24101", {CBOR_POS_BIGNUM}, 6},
      {"c0c101", {}, 15},
      {"c11bffffffffffffffff", {}, 13},
      {"44010203", {}, 6},
      {"8181818181818181818181", {CBOR_ARRAY, CBOR_ARRAY, CBOR_ARRAY, CBOR_ARRAY, CBOR_ARRAY, CBOR_ARRAY, CBOR_ARRAY,
                                  CBOR_ARRAY, CBOR_ARRAY, CBOR_ARRAY}, 2},
      {"a1f501", {CBOR_MAP}, 10},
      {"1c", {}, 5},
      {"9a00010000", {}, 3},
      {"1a0000", {}, 6},
  };
  // Some cases sit at a limit. 3b7fffffffffffffff is -1 - (2^63 - 1), the lowest value a signed
  // 64-bit integer holds, and the all-ones form lies beyond it. Eleven nested arrays deliver ten
  // items and then code 2. The truncated 44010203 and 1a0000 end with 6 like complete input, but
  // without an item.
  for (const Case &c : cases) {
    const Bytes b = hex(c.in);
    const Walk w = walk(b);
    std::vector<uint8_t> types;
    for (const CborItem &i : w.items) types.push_back(i.type);
    EXPECT_EQ(c.types, types) << c.in;
    EXPECT_EQ(c.end, w.end) << c.in;
  }
  // Labels and levels: {1: [5], 2: 6} then a top-level 0.
  const Bytes map = hex("a2018105020600");
  const Walk w = walk(map);
  // An assertion, because the checks below index the items and must not run on a shorter list.
  ASSERT_EQ(5u, w.items.size());
  EXPECT_EQ(1, w.items[1].label.i);
  EXPECT_EQ(1u, w.items[1].nesting);
  EXPECT_EQ(2u, w.items[2].nesting);
  EXPECT_EQ(5, w.items[2].value.i);
  EXPECT_EQ(2, w.items[3].label.i);
  EXPECT_EQ(1u, w.items[3].nesting);
  // Both pairs of the map are used up by then, so the final 0 stands outside it and must not
  // inherit the label of the item before.
  EXPECT_EQ(0, w.items[4].label_type) << "not a map label";
  const Bytes min = hex("3b7fffffffffffffff");
  EXPECT_EQ(INT64_MIN, walk(min).items[0].value.i);
}

// Encoder calls report nothing themselves; errors surface in cbor_finish, so each sequence is
// checked at its end.
TEST(MorvaneCbor, EncoderResults) {
  uint8_t buf[64];
  CborEncoder e;
  cbor_encode_open(&e, buf, sizeof buf);
  cbor_open_map(&e, CBOR_NO_LABEL);
  cbor_add_int(&e, 51, 1);
  cbor_open_array(&e, 53);
  cbor_add_int(&e, CBOR_NO_LABEL, 2);
  cbor_add_int(&e, CBOR_NO_LABEL, 3);
  cbor_close(&e);
  cbor_close(&e);
  uint32_t n = 0;
  ASSERT_EQ(0, cbor_finish(&e, &n));
  // a2 is a map of two pairs, 1833 the label 51 with value 01, 1835 the label 53, and 820203 the
  // array [2, 3]. The calls never state a count, so the encoder has to fill it in when a container
  // is closed.
  EXPECT_EQ(hex("a21833011835820203"), Bytes(buf, buf + n));

  cbor_encode_open(&e, buf, sizeof buf);
  cbor_open_array(&e, CBOR_NO_LABEL);
  // Finishing with the array still open gives 11. The first close below then balances it, and the
  // second has nothing to close, which gives 4.
  EXPECT_EQ(11, cbor_finish(&e, &n));
  cbor_close(&e);
  cbor_close(&e);
  EXPECT_EQ(4, cbor_finish(&e, &n));

  // The map a1183301 needs 4 bytes, one more than this buffer is said to have.
  cbor_encode_open(&e, buf, 3);
  cbor_open_map(&e, CBOR_NO_LABEL);
  cbor_add_int(&e, 51, 1);
  cbor_close(&e);
  EXPECT_EQ(1, cbor_finish(&e, &n));
  // Without a buffer the encoder only measures: the same map succeeds and reports 4 bytes.
  cbor_encode_open(&e, nullptr, 100);
  cbor_open_map(&e, CBOR_NO_LABEL);
  cbor_add_int(&e, 51, 1);
  cbor_close(&e);
  ASSERT_EQ(0, cbor_finish(&e, &n));
  EXPECT_EQ(4u, n);
  cbor_encode_open(&e, buf, sizeof buf);
  // The eleventh level is refused with 2, the same limit and code as in the decoder.
  for (int i = 0; i < 11; i++) cbor_open_array(&e, CBOR_NO_LABEL);
  EXPECT_EQ(2, cbor_finish(&e, &n));
}

// The decoder's items flattened as the oracle script flattens cbor2's.
std::string flatten(const Walk &w) {
  std::string s;
  auto tok = [&](const std::string &t) { s += (s.empty() ? "" : " ") + t; };
  auto value = [&](uint8_t type, const CborValue &v, uint64_t tags) {
    // tags is a bit mask in which bit 63 stands for tag 55799. Bits 0 to 3 are not printed,
    // because dates and bignums already show up as item types of their own.
    for (int b = 0; b < 64; b++)
      if ((tags >> b & 1) && b > 3) tok("tag" + std::to_string(b == 63 ? 55799 : b));
    switch (type) {
      case CBOR_INT: tok("i:" + std::to_string(v.i)); break;
      case CBOR_UINT64: tok("i:" + std::to_string((uint64_t)v.i)); break;
      case CBOR_BYTES: tok("b:" + tohex(v.ptr, v.len)); break;
      case CBOR_TEXT: tok("t:" + tohex(v.ptr, v.len)); break;
      case CBOR_ARRAY: tok("a:" + std::to_string(v.i)); break;
      case CBOR_MAP: tok("m:" + std::to_string(v.i)); break;
      case CBOR_TRUE: tok("T"); break;
      case CBOR_FALSE: tok("F"); break;
      case CBOR_NULL: tok("N"); break;
      case CBOR_UNDEF: tok("U"); break;
      case CBOR_DATE_STRING:
      case CBOR_EPOCH_DATE: tok("date"); break;
      case CBOR_POS_BIGNUM:
      case CBOR_NEG_BIGNUM: {
        // Works on a copy, as the bytes belong to the input. The increment starts at the last byte
        // and carries on while a byte wraps to 0: c349010000000000000000 has n = 2^64, so its
        // printed magnitude is 2^64 + 1.
        Bytes n(v.ptr, v.ptr + v.len);
        if (type == CBOR_NEG_BIGNUM)  // -1 - n: the magnitude n + 1
          for (size_t i = n.size(); i-- > 0;)
            if (++n[i]) break;
        std::string h = tohex(n.data(), (uint32_t)n.size());
        // Leading zeros are stripped, since the number of bytes used for a bignum does not change
        // its value.
        h.erase(0, h.find_first_not_of('0'));
        tok("big:" + std::string(type == CBOR_NEG_BIGNUM ? "-" : "") + h);
        break;
      }
      default: tok("OTHER");
    }
  };
  for (const CborItem &i : w.items) {
    // A label is printed without tags; the item's tags are passed with its value.
    if (i.label_type) value(i.label_type, i.label, 0);
    value(i.type, i.value, i.tags);
  }
  return s;
}

TEST(MorvaneCbor, AppendixAAgreesWithCbor2) {
  // RFC 8949 Appendix A, every example of definite length.
  const char *examples[] = {
      "00", "01", "0a", "17", "1818", "1819", "1864", "1903e8", "1a000f4240", "1b000000e8d4a51000",
      "1bffffffffffffffff", "c249010000000000000000", "c349010000000000000000", "20",
      "29", "3863", "3903e7", "f90000", "f98000", "f93c00", "fb3ff199999999999a", "f93e00", "f97bff",
      "fa47c35000", "fa7f7fffff", "fb7e37e43c8800759c", "f90001", "f90400", "f9c400", "fbc010666666666666",
      "f97c00", "f97e00", "f9fc00", "fa7f800000", "fa7fc00000", "faff800000", "fb7ff0000000000000",
      "fb7ff8000000000000", "fbfff0000000000000", "f4", "f5", "f6", "f7", "f0", "f8ff",
      "c074323031332d30332d32315432303a30343a30305a", "c11a514b67b0", "d74401020304",
      "d818456449455446", "d82076687474703a2f2f7777772e6578616d706c652e636f6d", "40", "4401020304", "60",
      "6161", "6449455446", "62225c", "62c3bc", "63e6b0b4", "64f0908591", "80", "83010203", "8301820203820405",
      "98190102030405060708090a0b0c0d0e0f101112131415161718181819", "a0", "a201020304",
      "a26161016162820203", "826161a161626163", "a56161614161626142616361436164614461656145"};
  // The script reads one example per line from a file, because the pipe opened below is used for
  // reading its output only.
  std::string in;
  for (const char *e : examples) in += std::string(e) + "\n";
  char path[] = "/tmp/morvane_cbor_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ((ssize_t)in.size(), write(fd, in.data(), in.size()));
  close(fd);
  const std::string cmd = "/usr/bin/python3 " MORVANE_CBOR_ORACLE " < " + std::string(path);
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(nullptr, p);
  std::map<std::string, std::string> oracle;
  char line[4096];
  while (fgets(line, sizeof line, p)) {
    std::string l(line);
    while (!l.empty() && l.back() == '\n') l.pop_back();
    // An answer has the form input, bar, flattened items. Keying the map by the input makes the
    // comparison independent of the order of the answers.
    const size_t bar = l.find('|');
    if (bar != std::string::npos) oracle[l.substr(0, bar)] = l.substr(bar + 1);
  }
  EXPECT_EQ(0, pclose(p)) << "python3-cbor2 (scripts/deps)";
  unlink(path);
  // Catches lines the script skipped; otherwise the lookup below would quietly create an empty
  // expectation for them.
  ASSERT_EQ(sizeof examples / sizeof *examples, oracle.size());
  for (const char *e : examples) {
    const Bytes b = hex(e);  // the items refer into it
    const Walk w = walk(b);
    EXPECT_EQ(6, w.end) << e;
    const std::string want = oracle[e];
    // The script marks floats and other simple values this way. The codec does not interpret them,
    // so the test asks only for one item of the simple type.
    if (want == "OTHER") {
      ASSERT_EQ(1u, w.items.size()) << e;
      EXPECT_EQ(CBOR_SIMPLE, w.items[0].type) << e << ": floats and other simple values";
      continue;
    }
    EXPECT_EQ(want, flatten(w)) << e;
  }
  // What the codec leaves out: indefinite lengths (5), integers below
  // -2^63 (9), an epoch date that is a float (15).
  const std::pair<const char *, int> refused[] = {{"5f42010243030405ff", 5}, {"7f657374726561646d696e67ff", 5},
                                                  {"9fff", 5}, {"bf61610161629f0203ffff", 5},
                                                  {"3bffffffffffffffff", 9}, {"c1fb41d452d9ec200000", 15}};
  for (const auto &[e, code] : refused) {
    const Bytes b = hex(e);
    EXPECT_EQ(code, walk(b).end) << e;
  }
}

int32_t parse(const std::string &h, KmEcKey *k) {
  // The bytes are gone when this returns, and the tests accordingly look at result codes and
  // lengths, not at what the key's pointers refer to.
  const Bytes b = hex(h);
  return pkcs8_parse(b.data(), (uint32_t)b.size(), k);
}

// A DER item in hexadecimal: identifier, length, content.
std::string tlv(const std::string &id, const std::string &content) {
  // Two digits make a byte. Below 128 the length is a single byte, above that 81 and one more, so
  // content must not exceed 255 bytes: 135 bytes get the header 8187.
  const size_t n = content.size() / 2;
  char len[8];
  if (n < 128) std::snprintf(len, sizeof len, "%02x", (unsigned)(n & 0x7F));
  else std::snprintf(len, sizeof len, "81%02x", (unsigned)(n & 0xFF));
  return id + len + content;
}

// A P-256 PKCS#8 key: version, algorithm, and ECPrivateKey {1, d, [1] point}.
std::string p256_key(const std::string &inner_extra = "", bool with_point = true, uint8_t point_form = 4,
                     const std::string &curve = "06082a8648ce3d030107") {
  // A bit string with no unused bits, the form byte and 64 coordinate bytes, 66 in all. Asking for
  // a compressed point changes only the form byte, not the length, so that byte is what the
  // refusal has to rest on.
  const std::string point = tlv("03", "00" + std::string(point_form == 4 ? "04" : "02") + std::string(128, '2'));
  // inner_extra goes between the private value and the public point, the place where optional
  // curve parameters belong in an ECPrivateKey.
  const std::string ec =
      tlv("30", "020101" + tlv("04", std::string(64, '1')) + inner_extra + (with_point ? tlv("a1", point) : ""));
  return tlv("30", "020100" + tlv("30", "06072a8648ce3d0201" + curve) + tlv("04", ec));
}

TEST(MorvaneDer, Pkcs8EcKeys) {
  KmEcKey k;
  ASSERT_EQ(0, parse(p256_key(), &k));
  EXPECT_EQ(3u, k.type);
  EXPECT_EQ(1u, k.curve);
  EXPECT_EQ(32u, k.d.len);
  EXPECT_EQ(32u, k.x.len);
  EXPECT_EQ(32u, k.y.len);
  struct Case {
    const char *what;
    std::string der;
    int32_t want;
  } cases[] = {
      {"[0] parameters inside", p256_key("a00a06082a8648ce3d030107"), -1},
      {"no public point", p256_key("", false), -38},
      {"a compressed point", p256_key("", true, 2), -38},
      {"brainpoolP256r1", p256_key("", true, 4, "06092b2403030208010107"), -61},
      {"Ed25519", "302e020100300506032b657004220420" + std::string(64, '3'), -4},
      {"trailing bytes after the key", p256_key() + "0000", 0},
      {"an indefinite length", "3080" + p256_key().substr(6), -1},
      {"a length past the input", "3082ffff" + p256_key().substr(6), -1},
      {"cut short", p256_key().substr(0, 60), -1},
      {"empty", "", -1},
  };
  // Cases that replace the outer header cut six digits from the key: its content is 135 bytes, so
  // the header is the three bytes 30 81 87. A change to p256_key that shortens the content below
  // 128 would shift that cut.
  for (const Case &c : cases) EXPECT_EQ(c.want, parse(c.der, &k)) << c.what;
  // Trailing bytes inside the outer SEQUENCE.
  const std::string key = p256_key();
  // Here the outer length covers the two extra bytes, so they are part of the key and refused,
  // while the same kind of surplus after the SEQUENCE was accepted above.
  EXPECT_EQ(-1, parse(tlv("30", key.substr(6) + "0500"), &k));
  // The same cut with nothing added must parse, which shows that the refusal before it comes from
  // the extra bytes and not from the rebuilding.
  ASSERT_EQ(0, parse(tlv("30", key.substr(6)), &k)) << "the same key rebuilt";
}

TEST(MorvaneDer, SubjectPublicKeyInfoOfP256) {
  uint8_t x[32], y[32], out[128];
  memset(x, 0x11, 32);
  memset(y, 0x22, 32);
  uint32_t n = 0;
  ASSERT_EQ(0, X509SubKeyInfo_write_noCert(KM_ALG_EC, 1, x, 32, y, 32, out, sizeof out, &n));
  // 27 bytes of fixed header, ending in the uncompressed-point byte 04, followed by two
  // coordinates of 32 bytes.
  ASSERT_EQ(91u, n);
  EXPECT_EQ(hex("3059301306072a8648ce3d020106082a8648ce3d030107034200"
                "04"),
            Bytes(out, out + 27));
  // One byte less than the 91 needed, so this pins the room check to its exact limit.
  EXPECT_EQ(-29, X509SubKeyInfo_write_noCert(KM_ALG_EC, 1, x, 32, y, 32, out, 90, &n));
  // Curve number 4 is refused with -61, the code the PKCS#8 reader gives for a curve it does not
  // know.
  EXPECT_EQ(-61, X509SubKeyInfo_write_noCert(KM_ALG_EC, 4, x, 32, y, 32, out, sizeof out, &n));
}

}  // namespace
