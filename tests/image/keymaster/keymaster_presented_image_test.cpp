// Presented blobs in the booted image: a blob Morvane made, its header
// fields or plugin section changed and its MAC made again as Morvane would
// (the trusted OS stand-in derives Morvane's MAC key), then used through
// the key-master service. This reaches what no request can set: plugin
// data of a secure processor, use limits, authentication and dates.
#include <openssl/hmac.h>

#include <cstring>
#include <string>

#include "keymaster_test_util.h"
#include "secure/secure_tee.h"

namespace {

using namespace kmtest;

constexpr uint32_t kMacAt = 363, kPluginOffAt = 355, kPluginLenAt = 359;

void put32(Bytes &b, uint32_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = (uint8_t)(v >> (8 * i));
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

}  // namespace
