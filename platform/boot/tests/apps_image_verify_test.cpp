// The boot loader's check of an application image: the factory image
// verifies from a partition held in memory, and any changed octet of the
// body (in the first, a middle or the last of the chunks the check reads
// and hashes side by side), a read that fails part-way, or a body longer
// than the partition makes it fail.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "boot/apps_image.h"

namespace {

struct Partition {
  std::vector<uint8_t> bytes;
  uint64_t fail_at = UINT64_MAX;  // a read reaching this offset fails
};

int read_mem(void *ctx, uint64_t offset, void *out, uint32_t len) {
  const auto *p = static_cast<const Partition *>(ctx);
  if (offset + len > p->bytes.size() || (offset <= p->fail_at && p->fail_at < offset + len)) return -1;
  std::memcpy(out, p->bytes.data() + offset, len);
  return 0;
}

Partition factory() {
  Partition p;
  p.bytes.resize(BOOT_APPS_HEADER_BYTES + BOOT_FACTORY_BODY_BYTES + 4096, 0xFF);
  boot_factory_image(p.bytes.data());
  return p;
}

int verify(Partition &p, char *version = nullptr) {
  return boot_apps_image_verify(read_mem, &p, p.bytes.size(), version);
}

TEST(AppsImageVerify, TheFactoryImageVerifiesWithItsVersion) {
  Partition p = factory();
  char version[BOOT_APPS_VERSION_BYTES + 1] = {};
  EXPECT_EQ(1, verify(p, version));
  EXPECT_STREQ(BOOT_FACTORY_VERSION, version);
  // Twice in a row: nothing of the first check is left over.
  EXPECT_EQ(1, verify(p));
}

TEST(AppsImageVerify, AnyChangedBodyOctetFails) {
  const uint64_t body = BOOT_APPS_HEADER_BYTES;
  const uint64_t last = BOOT_APPS_HEADER_BYTES + BOOT_FACTORY_BODY_BYTES - 1;
  for (const uint64_t at : {body, body + 256 * 1024 - 1, body + 256 * 1024, body + 1024 * 1024 + 7, last}) {
    Partition p = factory();
    p.bytes[at] ^= 0x01;
    EXPECT_EQ(0, verify(p)) << "octet " << at;
  }
  // The octets after the body are not the image's.
  Partition p = factory();
  p.bytes[last + 1] ^= 0x01;
  EXPECT_EQ(1, verify(p));
}

TEST(AppsImageVerify, AFailedReadOrABodyPastThePartitionFails) {
  for (const uint64_t at : {uint64_t{0}, uint64_t{300 * 1024}, uint64_t{BOOT_FACTORY_BODY_BYTES}}) {
    Partition p = factory();
    p.fail_at = at;
    EXPECT_EQ(0, verify(p)) << "read failing at " << at;
  }
  Partition p = factory();
  EXPECT_EQ(0, boot_apps_image_verify(read_mem, &p, BOOT_APPS_HEADER_BYTES + BOOT_FACTORY_BODY_BYTES - 1, nullptr));
}

}  // namespace
