// Presented blobs in the booted image: a blob Morvane made, its header
// fields or plugin section changed and its MAC made again as Morvane would
// (the trusted OS stand-in derives Morvane's MAC key), then used through
// the key-master service. This reaches what no request can set: plugin
// data of a secure processor, use limits, authentication and dates. The
// image runs on the host's clock: the interval case sleeps in it.
#include <openssl/hmac.h>

#include <cstring>
#include <string>

#include "keymaster_test_util.h"
#include "secure/secure_tee.h"
#include "timer.h"

namespace {

using namespace kmtest;

constexpr uint32_t kMacAt = 363, kPluginOffAt = 355, kPluginLenAt = 359;
// Header fields (flag, then value, where a flag is shown).
constexpr uint32_t kMinSecondsAt = 184, kMaxUsesAt = 189, kSidsAt = 195, kSidCountAt = 235, kNoAuthAt = 239,
                   kAuthTypeAt = 240, kAuthTimeoutAt = 245, kActiveAt = 277, kOriginationExpireAt = 286,
                   kUsageExpireAt = 295, kUserIdAt = 304, kRollbackAt = 257;
constexpr uint64_t kFirstDate = 1522188337000ull;  // the application's clock at its first reading

void put32(Bytes &b, uint32_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = (uint8_t)(v >> (8 * i));
}
void put64(Bytes &b, uint32_t at, uint64_t v) {
  for (int i = 0; i < 8; i++) b[at + i] = (uint8_t)(v >> (8 * i));
}
// A present flag and its value.
void opt32(Bytes &b, uint32_t at, uint32_t v) {
  b[at] = 1;
  put32(b, at + 1, v);
}
void opt64(Bytes &b, uint32_t at, uint64_t v) {
  b[at] = 1;
  put64(b, at + 1, v);
}
// The blob's MAC again, over the whole blob with the MAC field zeroed.
void reseal(Bytes &blob) {
  static const char kLabel[] = "KeymasterBlobIntegrityLabel01";
  static const char kContext[] = "MorvaneKeyBlobIntegrityContextVersion1";
  uint8_t key[32];
  ASSERT_EQ(0, secure_tee_app_kdf("Morvane", kLabel, sizeof kLabel - 1, kContext, sizeof kContext - 1, key, 32));
  std::memset(blob.data() + kMacAt, 0, 32);
  unsigned int n = 32;
  ASSERT_NE(nullptr, HMAC(EVP_sha256(), key, 32, blob.data(), blob.size(), blob.data() + kMacAt, &n));
}

// Appends a plugin section (kind, then data) and names it in the header.
void add_plugin(Bytes &blob, const char kind[4], const Bytes &data) {
  put32(blob, kPluginOffAt, (uint32_t)blob.size());
  put32(blob, kPluginLenAt, (uint32_t)(8 + data.size()));
  blob.insert(blob.end(), kind, kind + 4);
  blob.insert(blob.end(), 4, 0);
  blob.insert(blob.end(), data.begin(), data.end());
}

Bytes ec_sign_key(Service &s) {
  Bytes blob;
  EXPECT_EQ(0, s.generate(Map().u(51, 3).u(52, 256).arr(53, {2}).arr(54, {4}).done(), &blob));
  return blob;
}

// Begin and finish of a signature: the first failing code.
int32_t sign_with(Service &s, const Bytes &blob) {
  BroltObject o{};
  if (const int32_t r = s.begin(4, 2, blob, Map().u(54, 4).done(), &o)) return r;
  Bytes out;
  const int32_t r = finish(o, pattern(40, 1), &out);
  release(&o);
  return r;
}

int32_t characteristics_of(Service &s, const Bytes &blob) {
  Bytes c;
  return s.characteristics(blob, &c);
}

TEST(KeyMasterPresented, PluginSectionsOfPresentedBlobs) {
  boot([] {
    Service s;
    ASSERT_TRUE(s.ok());
    const Bytes plain = ec_sign_key(s);
    {
      Bytes b = plain;
      reseal(b);
      EXPECT_EQ(0, sign_with(s, b)) << "a blob sealed again unchanged still works";
    }
    Bytes spu(197, 0x5A);
    spu[12] = 1;
    {
      // A secure processor's key: it opens and begins, but this system has
      // no secure processor to finish with.
      Bytes b = plain;
      add_plugin(b, "_esu", spu);
      reseal(b);
      EXPECT_EQ(0, characteristics_of(s, b));
      EXPECT_EQ(-49, sign_with(s, b));
    }
    {
      // The same kind with byte 12 clear names no secure-processor key.
      Bytes b = plain;
      spu[12] = 0;
      add_plugin(b, "_esu", spu);
      reseal(b);
      EXPECT_EQ(0, sign_with(s, b));
    }
    struct Case {
      const char *what, *kind;
      size_t bytes;
      int32_t code;
    } cases[] = {
        {"secure-processor data one byte short", "_esu", 196, -33},
        {"secure-processor data one byte long", "_esu", 198, -33},
        {"the second kind, which has no reader", "_hsm", 197, -100},
        {"an unknown kind", "_abc", 197, -33},
    };
    for (const Case &c : cases) {
      Bytes b = plain;
      add_plugin(b, c.kind, Bytes(c.bytes, 1));
      reseal(b);
      EXPECT_EQ(c.code, characteristics_of(s, b)) << c.what;
    }
    {
      // A section inside the header, or past the blob's end.
      Bytes b = plain;
      put32(b, kPluginOffAt, 100);
      put32(b, kPluginLenAt, 16);
      reseal(b);
      EXPECT_EQ(-33, characteristics_of(s, b));
      b = plain;
      put32(b, kPluginOffAt, (uint32_t)b.size() - 4);
      put32(b, kPluginLenAt, 16);
      reseal(b);
      EXPECT_EQ(-33, characteristics_of(s, b));
    }
  });
}

// An AES key for ECB without padding (encrypt and decrypt), and one block
// through an operation of the purpose: the first failing code.
Bytes aes_key(Service &s) {
  Bytes blob;
  EXPECT_EQ(0, s.generate(Map().u(51, 32).u(52, 128).arr(53, {0, 1}).arr(56, {1}).arr(55, {1}).done(), &blob));
  return blob;
}
int32_t begin_aes(Service &s, uint32_t purpose, const Bytes &blob, BroltObject *o) {
  return s.begin(5, purpose, blob, Map().u(56, 1).u(55, 1).done(), o);
}
int32_t one_block(Service &s, uint32_t purpose, const Bytes &blob) {
  BroltObject o{};
  if (const int32_t r = begin_aes(s, purpose, blob, &o)) return r;
  Bytes out;
  const int32_t r = finish(o, pattern(16, 3), &out);
  release(&o);
  return r;
}
// A begin that is aborted at once: what the use checks said.
int32_t begin_only(Service &s, const Bytes &blob) {
  BroltObject o{};
  const int32_t r = begin_aes(s, 0, blob, &o);
  release(&o);
  return r;
}

TEST(KeyMasterPresented, AuthenticationOfTheUserIsRequiredAndNeverProven) {
  boot([] {
    Service s;
    ASSERT_TRUE(s.ok());
    const Bytes plain = aes_key(s);
    // The key needs an authenticated user (secure id 77, any authenticator).
    Bytes needs_auth = plain;
    needs_auth[kNoAuthAt] = 0;
    put64(needs_auth, kSidsAt, 77);
    put32(needs_auth, kSidCountAt, 1);
    opt32(needs_auth, kAuthTypeAt, 0xFFFFFFFFu);
    {
      // With a time-out the begin checks the token: there is none.
      Bytes b = needs_auth;
      opt32(b, kAuthTimeoutAt, 30000);
      reseal(b);
      EXPECT_EQ(-26, begin_only(s, b));
    }
    {
      // Per use: the begin passes, the first update fails and ends the
      // operation.
      Bytes b = needs_auth;
      reseal(b);
      BroltObject o{};
      ASSERT_EQ(0, begin_aes(s, 0, b, &o));
      Bytes out;
      uint32_t consumed = 0;
      EXPECT_EQ(-26, cipher_update(o, pattern(16, 1), &out, &consumed));
      EXPECT_EQ(-28, finish(o, {}, &out));
      release(&o);
    }
    {
      // No authenticator type, or no secure id: refused at begin.
      Bytes b = needs_auth;
      b[kAuthTypeAt] = 0;
      reseal(b);
      EXPECT_EQ(-26, begin_only(s, b));
      b = needs_auth;
      put32(b, kSidCountAt, 0);
      reseal(b);
      EXPECT_EQ(-26, begin_only(s, b));
    }
    {
      // Bound to user 5: no begin names a user.
      Bytes b = plain;
      opt32(b, kUserIdAt, 5);
      reseal(b);
      EXPECT_EQ(-26, begin_only(s, b));
    }
  });
}

TEST(KeyMasterPresented, UsesPerStartAndTheIntervalBetweenThem) {
  boot([] {
    Service s;
    ASSERT_TRUE(s.ok());
    const Bytes plain = aes_key(s);
    {
      // Two uses per start: the third begin is refused, and keeps being.
      Bytes b = plain;
      opt32(b, kMaxUsesAt, 2);
      reseal(b);
      EXPECT_EQ(0, begin_only(s, b));
      EXPECT_EQ(0, one_block(s, 1, b));
      EXPECT_EQ(-56, begin_only(s, b));
      EXPECT_EQ(-56, begin_only(s, b));
      // Another key's count is its own.
      Bytes other = aes_key(s);
      opt32(other, kMaxUsesAt, 1);
      reseal(other);
      EXPECT_EQ(0, begin_only(s, other));
      EXPECT_EQ(-56, begin_only(s, other));
    }
    {
      // Two seconds between operations; a refused begin does not count as
      // the last operation.
      Bytes b = aes_key(s);
      opt32(b, kMinSecondsAt, 2);
      reseal(b);
      EXPECT_EQ(0, begin_only(s, b));
      EXPECT_EQ(-54, begin_only(s, b));
      time_sleep_ms(1200);
      EXPECT_EQ(-54, begin_only(s, b));
      time_sleep_ms(1200);
      EXPECT_EQ(0, begin_only(s, b));
      EXPECT_EQ(-54, begin_only(s, b));
    }
  });
}

// The rollback table is never open here: no key made gets the mark, and a
// key that carries it is not looked for.
TEST(KeyMasterPresented, RollbackResistanceWithTheStoreClosed) {
  boot([] {
    Service s;
    ASSERT_TRUE(s.ok());
    const Bytes made = aes_key(s);
    EXPECT_EQ(0, made[kRollbackAt]);
    Bytes b = made;
    b[kRollbackAt] = 1;
    reseal(b);
    EXPECT_EQ(0, characteristics_of(s, b));
    EXPECT_EQ(0, one_block(s, 0, b));
  });
}

TEST(KeyMasterPresented, ValidityDatesByPurpose) {
  boot([] {
    Service s;
    ASSERT_TRUE(s.ok());
    const Bytes plain = aes_key(s);
    const uint64_t past = 1000, future = kFirstDate + 1000ull * 3600 * 24 * 365;
    struct Case {
      const char *what;
      uint32_t field;
      uint64_t date;
      int32_t encrypt, decrypt;
    } cases[] = {
        {"active from a date to come", kActiveAt, future, -24, -24},
        {"active since long ago", kActiveAt, past, 0, 0},
        {"no new data after its expiry", kOriginationExpireAt, past, -25, 0},
        {"no use of old data after its expiry", kUsageExpireAt, past, 0, -25},
        {"expiring later", kUsageExpireAt, future, 0, 0},
    };
    for (const Case &c : cases) {
      Bytes b = plain;
      opt64(b, c.field, c.date);
      reseal(b);
      EXPECT_EQ(c.encrypt, one_block(s, 0, b)) << c.what;
      EXPECT_EQ(c.decrypt, one_block(s, 1, b)) << c.what;
    }
    // A key made here has no limits, dates or authentication: every check
    // passes at once.
    EXPECT_EQ(0, one_block(s, 0, plain));
    EXPECT_EQ(0, one_block(s, 1, plain));
  });
}

}  // namespace
