// Farrow's big numbers against Python's integers (cases and answers made by
// /usr/bin/python3 with a fixed seed), and the record rules at their edges.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "farrow_rsa.h"
#include "vectors.h"

namespace {

using cryptotest::Lib;

// Each line: op, then signed hexadecimal operands and answers ("-" prefix
// for negative). Values have at most 129 digits; the signed ones keep
// products within 128 digits, as the library asks.
const char *kCases = R"PY(
import random
random.seed(59)
def h(v): return ('-' if v < 0 else '') + format(abs(v), 'x')
def rnd(words, signed=True):
    kind = random.random()
    if kind < 0.1: v = (1 << (32 * words)) - 1
    elif kind < 0.2: v = 1 << (32 * max(words - 1, 0))
    else: v = random.getrandbits(32 * words)
    return -v if signed and random.random() < 0.4 else v
out = []
for _ in range(300):
    a, b = rnd(random.randint(0, 128)), rnd(random.randint(0, 128))
    if abs(a).bit_length() > 32 * 128 or abs(b).bit_length() > 32 * 128 or abs(a + b).bit_length() > 32 * 129: continue
    out.append(f"add {h(a)} {h(b)} {h(a + b)}")
    out.append(f"sub {h(a)} {h(b)} {h(a - b)}")
for _ in range(200):
    a, b = rnd(random.randint(0, 64)), rnd(random.randint(0, 64))
    out.append(f"mul {h(a)} {h(b)} {h(a * b)}")
for _ in range(300):
    a, b = rnd(random.randint(0, 129)), rnd(random.randint(1, 129))
    if b == 0: continue
    q = abs(a) // abs(b) * (-1 if (a < 0) != (b < 0) else 1)
    r = a - q * b
    out.append(f"div {h(a)} {h(b)} {h(q)} {h(r)}")
    if b > 0: out.append(f"mod {h(a)} {h(b)} {h(a % b)}")
for _ in range(150):
    m = rnd(random.randint(1, 64), False) | 1 if random.random() < 0.6 else rnd(random.randint(1, 64), False)
    a = rnd(random.randint(1, 64), False)
    if m < 2: continue
    try: inv = pow(a, -1, m)
    except ValueError: inv = None
    out.append(f"inv {h(a)} {h(m)} {h(inv) if inv is not None else 'none'}")
for _ in range(60):
    words = random.randint(2, 64)
    m = random.getrandbits(32 * words) | 1 | (1 << (32 * words - random.randint(1, 31)))
    b = random.randrange(m)
    e = random.choice([0, 1, 2, 3, 65537, random.getrandbits(random.randint(1, 32 * words))])
    out.append(f"exp {h(b)} {h(e)} {h(m)} {h(pow(b, e, m))}")
print("\n".join(out))
)PY";

// Checks the big-number calls in two ways: python_cases() runs a script that prints random
// operations with their answers, which the first test replays, and the later tests pin return
// codes and results at chosen limits. num() and text() carry values between signed hexadecimal and
// the digit records, so answers are compared as strings. The word order of the script's lines must
// match the c[...] indexes of the replaying test: the operation, its operands, then its answers.
std::vector<std::vector<std::string>> python_cases() {
  const std::string path = ::testing::TempDir() + "/bignum_cases.py";
  FILE *f = fopen(path.c_str(), "w");
  fputs(kCases, f);
  fclose(f);
  FILE *p = popen(("/usr/bin/python3 " + path).c_str(), "r");
  std::string text;
  char buf[4096];
  while (p && fgets(buf, sizeof buf, p)) text += buf;
  if (p) pclose(p);
  std::vector<std::vector<std::string>> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream w(line);
    std::vector<std::string> f;
    for (std::string t; w >> t;) f.push_back(t);
    if (!f.empty()) out.push_back(f);
  }
  return out;
}

// Converts signed hexadecimal to a record. The minus is cut off first because the radix reader
// refuses any character that is not a hexadecimal digit, and the sign is set afterwards; the cast
// relies on both record types keeping used and digits in the same places.
s_bigint num(const std::string &text) {
  s_bigint v{};
  const bool neg = text[0] == '-';
  const std::string digits = neg ? text.substr(1) : text;
  EXPECT_EQ(vesk_BIGINT_read_radix(reinterpret_cast<BIGINT *>(&v), digits.c_str(), 16), 0) << text;
  // Zero never gets a sign, so "-0" and "0" give the same record and compare equal as text.
  v.sign = neg && !(v.used == 1 && v.digits[0] == 0);
  return v;
}

// Digits are stored lowest first, so the loop starts at used - 1 and writes eight characters per
// digit, then drops the leading zeros: one digit 0x1FF becomes 000001ff and then 1ff. Surplus zero
// digits at the top therefore do not affect a comparison.
std::string text(const s_bigint &v) {
  static const char *kHex = "0123456789abcdef";
  std::string s;
  for (int i = v.used - 1; i >= 0; i--)
    for (int k = 7; k >= 0; k--) s += kHex[v.digits[i] >> (4 * k) & 15];
  const size_t nz = s.find_first_not_of('0');
  s = nz == std::string::npos ? "0" : s.substr(nz);
  return (v.sign ? "-" : "") + s;
}

class Bignum : public Lib {};

// Replays each generated line. c[1] and c[2] are operands in every operation; the answer starts at
// c[3], except for exp, whose modulus stands there and pushes the answer to c[4].
TEST_F(Bignum, AgreesWithPythonIntegers) {
  const auto cases = python_cases();
  // Without this floor a missing interpreter would leave the loop with nothing to do and the test
  // would pass.
  ASSERT_GT(cases.size(), 1000u) << "python3 produced no cases";
  std::map<std::string, int> seen;
  for (const auto &c : cases) {
    s_bigint out{}, rem{};
    const s_bigint a = num(c[1]), b = num(c[2]);
    const std::string &op = c[0];
    seen[op]++;
    if (op == "add") {
      ASSERT_EQ(_ce_util_add(&a, &b, &out), 0);
      EXPECT_EQ(text(out), c[3]) << c[1] << " + " << c[2];
    } else if (op == "sub") {
      ASSERT_EQ(_ce_util_sub(&a, &b, &out), 0);
      EXPECT_EQ(text(out), c[3]) << c[1] << " - " << c[2];
    } else if (op == "mul") {
      out = a;  // the output may alias an operand
      ASSERT_EQ(_ce_util_mul(&out, &b, &out), 0);
      EXPECT_EQ(text(out), c[3]) << c[1] << " * " << c[2];
    } else if (op == "div") {
      // Division truncates toward zero and the remainder takes the dividend's sign, which is why
      // the script divides absolute values instead of using Python's flooring // on signed ones.
      ASSERT_EQ(_ce_util_div(&a, &b, &out, &rem), 0);
      EXPECT_EQ(text(out), c[3]) << c[1] << " / " << c[2];
      EXPECT_EQ(text(rem), c[4]) << c[1] << " % " << c[2];
    } else if (op == "mod") {
      ASSERT_EQ(_ce_util_mod(&a, &b, &out), 0);
      EXPECT_EQ(text(out), c[3]) << c[1] << " mod " << c[2];
    } else if (op == "inv") {
      const int r = _ce_util_invmod(&a, &b, &out);
      const int rs = _ce_util_invmod_slow(&a, &b, &rem);
      if (c[3] == "none") {
        EXPECT_EQ(r, 1) << c[1] << " mod " << c[2];
        EXPECT_EQ(rs, 1);
      } else {
        ASSERT_EQ(r, 0) << c[1] << " mod " << c[2];
        ASSERT_EQ(rs, 0);
        EXPECT_EQ(text(out), c[3]);
        EXPECT_EQ(text(rem), c[3]);
      }
    } else if (op == "exp") {
      const s_bigint m = num(c[3]);
      BIGINT r{};
      ASSERT_EQ(_secmath_BIGINT_modexp(&r, reinterpret_cast<const BIGINT *>(&a), reinterpret_cast<const BIGINT *>(&b),
                                       reinterpret_cast<const BIGINT *>(&m)),
                0);
      s_bigint rs{};
      memcpy(rs.digits, r.digits, sizeof r.digits);
      rs.used = r.used;
      // The result is as many digits long as the modulus, however small its value; text() strips
      // the padding.
      EXPECT_EQ(r.used, m.used);
      EXPECT_EQ(text(rs), c[4]) << c[1] << " ^ " << c[2] << " mod " << c[3];
    }
  }
  // The script prints seven kinds of line; a kind that never came up, or an unknown name that
  // matched no branch, changes the count.
  EXPECT_EQ(seen.size(), 7u);
}

TEST_F(Bignum, RecordEdges) {
  // Byte reading: 516 bytes fit, 517 do not, zero length and null refused, 00 is one zero digit.
  BIGINT v{};
  std::vector<uint8_t> bytes(517, 0xA5);
  EXPECT_EQ(vesk_BIGINT_read_unsigned_bin(&v, bytes.data(), 516), 0);
  EXPECT_EQ(v.used, 129);
  EXPECT_EQ(vesk_BIGINT_read_unsigned_bin(&v, bytes.data(), 517), -4);
  EXPECT_EQ(vesk_BIGINT_read_unsigned_bin(&v, bytes.data(), 0), -6);
  EXPECT_EQ(vesk_BIGINT_read_unsigned_bin(nullptr, bytes.data(), 1), -6);
  const uint8_t zero = 0;
  ASSERT_EQ(vesk_BIGINT_read_unsigned_bin(&v, &zero, 1), 0);
  EXPECT_EQ(v.used, 1);
  EXPECT_EQ(v.digits[0], 0u);

  // Text: hexadecimal only, an odd count read as if a 0 led.
  ASSERT_EQ(vesk_BIGINT_read_radix(&v, "abc", 16), 0);
  EXPECT_EQ(v.digits[0], 0xABCu);
  for (const char *bad : {"", "-1", "0x12", "12 34", "g"}) EXPECT_EQ(vesk_BIGINT_read_radix(&v, bad, 16), -1) << bad;
  EXPECT_EQ(vesk_BIGINT_read_radix(&v, "12", 10), -1);
  const std::string longest(1040, 'f');  // only the first 1031 digits are read
  ASSERT_EQ(vesk_BIGINT_read_radix(&v, longest.c_str(), 16), 0);
  EXPECT_EQ(v.used, 129);
  // 1031 characters are odd, so a leading 0 makes 1032, or 129 digits of eight; the top one gets
  // that 0 and seven f's.
  EXPECT_EQ(v.digits[128], 0x0FFFFFFFu);

  // Writing: used x 4 bytes, or 4 when they do not fit.
  BIGINT three{};
  three.used = 3;
  three.digits[0] = 1;
  uint8_t out[12];
  EXPECT_EQ(_secmath_BIGINT_to_unsigned_bin(&three, out, 12), 0);
  EXPECT_EQ(out[11], 1);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(_secmath_BIGINT_to_unsigned_bin(&three, out, 11), 4);
  three.used = 130;
  EXPECT_EQ(_secmath_BIGINT_to_unsigned_bin(&three, out, 12), 6);

  // Byte-granular lengths.
  s_bigint x = num("1ff");
  EXPECT_EQ(_ce_util_count_bits(&x), 16u);
  EXPECT_EQ(vesk_util_count_bytes(&x), 2u);
  uint8_t two[2];
  uint32_t cap = 1;
  EXPECT_EQ(_ce_util_to_unsigned_bin(&x, two, &cap), 5);
  cap = 2;
  ASSERT_EQ(_ce_util_to_unsigned_bin(&x, two, &cap), 0);
  EXPECT_EQ(two[0], 1);
  EXPECT_EQ(two[1], 0xFF);

  // Products past 128 digits, signed division and modulus, inverses.
  s_bigint a{}, b{}, r{}, q{};
  a.used = 64, b.used = 64;
  a.digits[63] = b.digits[63] = 1;
  EXPECT_EQ(_ce_util_mul(&a, &b, &r), 0);
  a.used = 65;
  a.digits[64] = 1;
  // The limit goes by digit counts, not by the value: 65 + 64 = 129 is refused although this
  // product would need only 128 digits.
  EXPECT_EQ(_ce_util_mul(&a, &b, &r), 4);
  const s_bigint m7 = num("-7"), p5 = num("5"), p8 = num("8"), p3 = num("3"), p2 = num("2"), p4 = num("4");
  ASSERT_EQ(_ce_util_mod(&m7, &p5, &r), 0);
  EXPECT_EQ(text(r), "3");
  ASSERT_EQ(_ce_util_div(&m7, &p5, &q, &r), 0);
  EXPECT_EQ(text(q), "-1");
  EXPECT_EQ(text(r), "-2");
  const s_bigint z{};
  EXPECT_EQ(_ce_util_div(&p5, &z, &q, &r), 1);
  ASSERT_EQ(_ce_util_invmod(&p3, &p8, &r), 0);
  EXPECT_EQ(text(r), "3");
  EXPECT_EQ(_ce_util_invmod(&p2, &p4, &r), 1);
  // A record claiming more than 129 digits is refused, never read past.
  s_bigint big = p5;
  big.used = 200;
  EXPECT_NE(_ce_util_add(&big, &p5, &r), 0);
  EXPECT_NE(_ce_util_div(&big, &p5, &q, &r), 0);
  // The comparison clamps the count; since the digits above the first are zero, the record still
  // equals 5.
  EXPECT_EQ(_ce_util_cmp(&big, &p5), 0);  // read as 129 digits
  // The digits 5 and 1 stand for 2^32 + 5; 2^32 leaves 4 when divided by 7, so the answer is (4 +
  // 5) mod 7 = 2.
  EXPECT_EQ(_bignum_mod_uint32(std::vector<uint32_t>{5, 1}.data(), 7, 2), 2u);
}

// Begins with a call that succeeds, then spoils one condition at a time, so each refusal has a
// single cause.
TEST_F(Bignum, ExponentiationRefusals) {
  BIGINT m{}, base{}, e{}, out{};
  m.used = 2;
  m.digits[0] = 0xFFFFFFF1u;
  m.digits[1] = 0x3FFFFFFFu;  // any odd modulus of two digits or more
  base.used = 1;
  base.digits[0] = 7;
  e.used = 1;
  EXPECT_EQ(_secmath_BIGINT_modexp(&out, &base, &e, &m), 0);  // exponent 0
  EXPECT_EQ(out.digits[0], 1u);
  EXPECT_EQ(out.digits[1], 0u);
  EXPECT_EQ(_secmath_BIGINT_modexp(&out, &m, &e, &m), 1);  // base not below the modulus
  m.digits[0] = 0xFFFFFFF0u;
  EXPECT_EQ(_secmath_BIGINT_modexp(&out, &base, &e, &m), 1);  // even
  m.used = 1;
  m.digits[0] = 0xFFFFFFF1u;
  EXPECT_EQ(_secmath_BIGINT_modexp(&out, &base, &e, &m), 1);  // one digit
}

TEST_F(Bignum, ProbablePrimes) {
  BIGINT n{};
  uint32_t result = 7;
  uint8_t r8 = 7;
  // Trial division reports the table's own primes and their multiples as composite.
  for (uint32_t v : {17881u, 3u * 17881u, 17881u * 17881u, 2u, 1u}) {
    n.used = 1;
    n.digits[0] = v;
    // The value 1 is refused with return code 1, the others return 0; result is 0 for all five,
    // even the primes 2 and 17881, so it proves nothing about small numbers.
    EXPECT_EQ(_secmath_BIGINT_prime_test(&n, 8, &result), v == 1 ? 1 : 0) << v;
    EXPECT_EQ(result, 0u) << v;
  }
  // 2^521 - 1 is prime; 2^512 - 569 is the largest 512-bit prime; 2^512 - 567 is not.
  const struct {
    // 521 bits are a 1 and 130 f's; 569 is 0x239, and 0x1000 - 0x239 = 0xdc7 ends the
    // 128-character number.
    std::string hex;
    uint32_t prime;
  } cases[] = {
      {"1" + std::string(130, 'f'), 1},
      {std::string(125, 'f') + "dc7", 1},
      {std::string(125, 'f') + "dc9", 0},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(vesk_BIGINT_read_radix(&n, c.hex.c_str(), 16), 0);
    EXPECT_EQ(_secmath_BIGINT_prime_test(&n, 8, &result), 0) << c.hex;
    EXPECT_EQ(result, c.prime) << c.hex;
    EXPECT_EQ(_secmath_BIGINT_is_prime(&n, 8, &r8), 0);
    EXPECT_EQ(r8, c.prime);
  }
  // A random source that comes up short ends the test without a verdict.
  short_random_ = true;
  ASSERT_EQ(vesk_BIGINT_read_radix(&n, cases[0].hex.c_str(), 16), 0);
  // The number is the first prime from the table above, so trial division cannot settle it and
  // random bases are needed; the return code tells this 0 apart from a composite.
  EXPECT_EQ(_secmath_BIGINT_prime_test(&n, 8, &result), 1);
  EXPECT_EQ(result, 0u);
}

}  // namespace
