// The signed wrapper of trusted-environment images (secure/tee_image.h).
#include "secure/tee_image.h"

#include <cstring>

#include "secure/secure_auth.h"

namespace {

constexpr size_t kMagicAt = 0, kVersionAt = 4, kHeaderLenAt = 8, kElfLenAt = 12, kNameAt = 16;
constexpr uint8_t kElfMagic[4] = {0x7F, 'E', 'L', 'F'};

uint32_t rd32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
void wr32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

void tag_of(const uint8_t *key, const uint8_t *bytes, size_t len, uint8_t tag[TEE_IMAGE_TAG_BYTES]) {
  secure_auth_hmac(key, TEE_IMAGE_KEY_BYTES, bytes, len, nullptr, 0, tag);
}

// Compares without an early exit: how much of a forged tag matched must
// not show in the time taken.
bool same_tag(const uint8_t *a, const uint8_t *b) {
  uint8_t diff = 0;
  for (size_t i = 0; i < TEE_IMAGE_TAG_BYTES; i++) diff |= (uint8_t)(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

extern "C" {

size_t tee_image_wrapped_size(size_t elf_len) { return TEE_IMAGE_HEADER_BYTES + elf_len + TEE_IMAGE_TAG_BYTES; }

int tee_image_wrap(const uint8_t key[TEE_IMAGE_KEY_BYTES], const char *name, const uint8_t *elf, size_t elf_len,
                   uint8_t *out) {
  const size_t name_len = name ? std::strlen(name) : 0;
  if (!key || !out || !elf || name_len == 0 || name_len > TEE_IMAGE_NAME_BYTES || elf_len > TEE_IMAGE_MAX_ELF)
    return -1;
  std::memset(out, 0, TEE_IMAGE_HEADER_BYTES);
  std::memcpy(out + kMagicAt, TEE_IMAGE_MAGIC, 4);
  wr32(out + kVersionAt, TEE_IMAGE_VERSION);
  wr32(out + kHeaderLenAt, TEE_IMAGE_HEADER_BYTES);
  wr32(out + kElfLenAt, (uint32_t)elf_len);
  std::memcpy(out + kNameAt, name, name_len);
  std::memcpy(out + TEE_IMAGE_HEADER_BYTES, elf, elf_len);
  tag_of(key, out, TEE_IMAGE_HEADER_BYTES + elf_len, out + TEE_IMAGE_HEADER_BYTES + elf_len);
  return 0;
}

int tee_image_check(const uint8_t key[TEE_IMAGE_KEY_BYTES], const uint8_t *image, size_t len,
                    tee_image_view *view) {
  if (!key || !image || !view || len < TEE_IMAGE_HEADER_BYTES + TEE_IMAGE_TAG_BYTES) return TEE_IMAGE_E_FORMAT;
  if (std::memcmp(image + kMagicAt, TEE_IMAGE_MAGIC, 4) != 0 || rd32(image + kVersionAt) != TEE_IMAGE_VERSION ||
      rd32(image + kHeaderLenAt) != TEE_IMAGE_HEADER_BYTES)
    return TEE_IMAGE_E_FORMAT;
  const uint32_t elf_len = rd32(image + kElfLenAt);
  if (elf_len > TEE_IMAGE_MAX_ELF || tee_image_wrapped_size(elf_len) != len) return TEE_IMAGE_E_FORMAT;
  const uint8_t *name = image + kNameAt;
  size_t name_len = 0;
  while (name_len < TEE_IMAGE_NAME_BYTES && name[name_len]) name_len++;
  if (name_len == 0) return TEE_IMAGE_E_FORMAT;
  for (size_t i = name_len; i < TEE_IMAGE_NAME_BYTES; i++)
    if (name[i]) return TEE_IMAGE_E_FORMAT;  // one name only, NUL-padded
  uint8_t tag[TEE_IMAGE_TAG_BYTES];
  tag_of(key, image, TEE_IMAGE_HEADER_BYTES + elf_len, tag);
  if (!same_tag(tag, image + TEE_IMAGE_HEADER_BYTES + elf_len)) return TEE_IMAGE_E_TAG;
  const uint8_t *elf = image + TEE_IMAGE_HEADER_BYTES;
  if (elf_len < sizeof kElfMagic || std::memcmp(elf, kElfMagic, sizeof kElfMagic) != 0) return TEE_IMAGE_E_NOT_ELF;
  std::memcpy(view->name, name, name_len);
  view->name[name_len] = 0;
  view->elf = elf;
  view->elf_len = elf_len;
  return TEE_IMAGE_OK;
}

const char *tee_image_error_text(int code) {
  switch (code) {
    case TEE_IMAGE_OK: return "ok";
    case TEE_IMAGE_E_FORMAT: return "not a signed image";
    case TEE_IMAGE_E_TAG: return "bad tag";
    case TEE_IMAGE_E_NOT_ELF: return "not an ELF shared object";
    default: return "refused";
  }
}

}  // extern "C"
