// The application image's header check and the board's factory image
// (boot/apps_image.h). The digest is the host's SHA-256 (secure/host_sha256.h,
// on the processor's hash instructions), as a boot loader uses the chip's
// crypto engine rather than software: the check is on every boot's path.
#include "boot/apps_image.h"

#include <cstring>
#include <vector>

#include "secure/host_sha256.h"

namespace {

constexpr char kMagic[4] = {'Y', 'A', 'P', 'P'};
constexpr uint32_t kFormat = 1;
// Large reads: each read finds the partition's good blocks from its start.
constexpr uint32_t kChunk = 256 * 1024;

uint32_t le32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

}  // namespace

extern "C" {

void boot_factory_image(uint8_t *out) {
  uint8_t *body = out + BOOT_APPS_HEADER_BYTES;
  uint32_t x = BOOT_FACTORY_SEED;
  for (uint32_t i = 0; i < BOOT_FACTORY_BODY_BYTES; i += 4) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    for (uint32_t k = 0; k < 4 && i + k < BOOT_FACTORY_BODY_BYTES; k++) body[i + k] = (uint8_t)(x >> (8 * k));
  }
  std::memset(out, 0, BOOT_APPS_HEADER_BYTES);
  std::memcpy(out, kMagic, sizeof kMagic);
  put32(out + 4, kFormat);
  put32(out + 8, BOOT_FACTORY_BODY_BYTES);
  std::memcpy(out + 12, BOOT_FACTORY_VERSION, sizeof BOOT_FACTORY_VERSION - 1);
  host_sha256_of(body, BOOT_FACTORY_BODY_BYTES, out + 32);
}

int boot_apps_image_verify(boot_read_fn read, void *ctx, uint64_t size, char *version) {
  uint8_t h[BOOT_APPS_HEADER_BYTES];
  if (!read || size < sizeof h || read(ctx, 0, h, sizeof h) != 0) return 0;
  if (std::memcmp(h, kMagic, sizeof kMagic) != 0 || le32(h + 4) != kFormat) return 0;
  const uint32_t body = le32(h + 8);
  if (body > size - sizeof h) return 0;
  // Read from the partition's start in whole chunks (whole blocks and
  // pages for the flash); the header's octets are not hashed.
  std::vector<uint8_t> chunk(kChunk);
  host_sha256 c;
  host_sha256_init(&c);
  bool ok = true;
  const uint64_t end = sizeof h + (uint64_t)body;
  for (uint64_t at = 0; ok && at < end; at += kChunk) {
    const uint32_t n = end - at < kChunk ? (uint32_t)(end - at) : kChunk;
    const uint32_t skip = at == 0 ? (uint32_t)sizeof h : 0;
    ok = read(ctx, at, chunk.data(), n) == 0;
    if (ok) host_sha256_update(&c, chunk.data() + skip, n - skip);
  }
  uint8_t digest[32];
  host_sha256_final(&c, digest);
  ok = ok && std::memcmp(digest, h + 32, sizeof digest) == 0;
  if (!ok) return 0;
  if (version) {
    std::memcpy(version, h + 12, BOOT_APPS_VERSION_BYTES);
    version[BOOT_APPS_VERSION_BYTES] = '\0';
  }
  return 1;
}

}  // extern "C"
