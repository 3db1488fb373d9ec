// The board's partitions as production and a test bench reach them: the
// factory application image in a blank "apps", partitions programmed
// before the boot (`appsimage --program`), and the control socket's
// "flash sha256 <partition> [length]" and "flash info".
#include <mbedtls/sha256.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "board/board.h"
#include "board_internal.h"
#include "boot/apps_image.h"
#include "hw/nand.h"
#include "run/control.h"

namespace {

std::vector<uint8_t> table() {
  std::vector<uint8_t> t(HW_NAND_PTABLE_MAX_BYTES);
  t.resize(hw_nand_boot_ptable(t.data(), (uint32_t)t.size(), 0));
  return t;
}

bool parse_u64(const std::string &s, uint64_t &out) {
  if (s.empty()) return false;
  char *end = nullptr;
  out = std::strtoull(s.c_str(), &end, 0);
  return end && !*end;
}

}  // namespace

namespace board_internal {

void program_factory_apps() {
  const std::vector<uint8_t> t = table();
  uint32_t first = 0;
  if (hw_nand_partition_find(t.data(), (uint32_t)t.size(), "apps", &first, nullptr) != 0) return;
  const hw_nand_chip *chip = hw_nand_chip_info();
  std::vector<uint8_t> page(chip->page_size);
  uint64_t size = 0;
  if (hw_nand_partition_size(t.data(), (uint32_t)t.size(), "apps", &size) != 0 ||
      size < BOOT_APPS_HEADER_BYTES + BOOT_FACTORY_BODY_BYTES)
    return;
  // Blank: the first page of every block the factory image would take is
  // erased. One such page is not enough: a power cut between an update's
  // erase of the first block and its program leaves that block erased and
  // the others holding the half-applied image, which the update agent
  // resumes; the factory image must not be written over it.
  const uint32_t image_bytes = BOOT_APPS_HEADER_BYTES + BOOT_FACTORY_BODY_BYTES;
  const uint32_t block = chip->page_size * chip->pages_per_block;
  for (uint32_t at = 0; at < image_bytes; at += block) {
    if (hw_nand_partition_read(t.data(), (uint32_t)t.size(), "apps", at, page.data(), (uint32_t)page.size()) != 0)
      return;
    for (uint8_t b : page)
      if (b != HW_NAND_ERASED) return;
  }
  std::vector<uint8_t> image(image_bytes);
  boot_factory_image(image.data());
  if (hw_nand_partition_program(t.data(), (uint32_t)t.size(), "apps", 0, image.data(), (uint32_t)image.size()) != 0)
    std::fprintf(stderr, "board: cannot program the factory application image\n");
}

}  // namespace board_internal

extern "C" int board_program_partition(const char *name, uint64_t offset, const void *data, uint32_t len) {
  const std::vector<uint8_t> t = table();
  uint64_t size = 0;
  if (!hw_nand_chip_info() || hw_nand_partition_size(t.data(), (uint32_t)t.size(), name, &size) != 0 ||
      offset > size || len > size - offset)
    return -1;
  return hw_nand_partition_program(t.data(), (uint32_t)t.size(), name, offset, data, len);
}

extern "C" int board_partition_sha256(const char *name, uint64_t length, uint8_t out[32], uint64_t *covered) {
  const std::vector<uint8_t> t = table();
  uint64_t size = 0;
  if (!hw_nand_chip_info() || hw_nand_partition_size(t.data(), (uint32_t)t.size(), name, &size) != 0) return -1;
  if (length == UINT64_MAX) length = size;
  if (length > size) return -1;
  std::vector<uint8_t> chunk(64 * 1024);
  mbedtls_sha256_context c;
  mbedtls_sha256_init(&c);
  bool ok = mbedtls_sha256_starts_ret(&c, 0) == 0;
  for (uint64_t at = 0; ok && at < length; at += chunk.size()) {
    const uint32_t n = length - at < chunk.size() ? (uint32_t)(length - at) : (uint32_t)chunk.size();
    ok = hw_nand_partition_read(t.data(), (uint32_t)t.size(), name, at, chunk.data(), n) == 0 &&
         mbedtls_sha256_update_ret(&c, chunk.data(), n) == 0;
  }
  ok = ok && mbedtls_sha256_finish_ret(&c, out) == 0;
  mbedtls_sha256_free(&c);
  if (covered) *covered = length;
  return ok ? 0 : -1;
}

namespace board_internal {

void flash_control_register() {
  control::register_command(
      "flash",
      "the board's partitions: flash info | flash sha256 <partition> [length] (SHA-256 of the partition's "
      "first length bytes, the good blocks in order; default all)",
      [](const std::vector<std::string> &a, std::string &err) -> std::string {
        if (!hw_nand_chip_info()) {
          err = "the NAND is not open";
          return {};
        }
        if (a.size() == 1 && a[0] == "info") {
          const std::vector<uint8_t> t = table();
          const uint32_t n = t.size() >= 16 ? (uint32_t)t[12] | (uint32_t)t[13] << 8 | (uint32_t)t[14] << 16 | (uint32_t)t[15] << 24 : 0;
          std::string out = "\"blocks\":" + std::to_string(hw_nand_chip_info()->blocks) + ",\"partitions\":[";
          for (uint32_t i = 0; i < n && 16 + (i + 1) * 28 <= t.size(); i++) {
            char name[17] = {};
            std::memcpy(name, t.data() + 16 + i * 28, 16);
            uint32_t first = 0, blocks = 0;
            uint64_t bytes = 0;
            hw_nand_partition_find(t.data(), (uint32_t)t.size(), name, &first, &blocks);
            hw_nand_partition_size(t.data(), (uint32_t)t.size(), name, &bytes);
            out += std::string(i ? "," : "") + "{\"name\":\"" + control::json_escape(name) +
                   "\",\"first_block\":" + std::to_string(first) + ",\"blocks\":" + std::to_string(blocks) +
                   ",\"bytes\":" + std::to_string(bytes) + "}";
          }
          return out + "]";
        }
        uint64_t len = UINT64_MAX;
        if ((a.size() == 2 || a.size() == 3) && a[0] == "sha256" && (a.size() == 2 || parse_u64(a[2], len))) {
          uint8_t d[32];
          uint64_t covered = 0;
          if (board_partition_sha256(a[1].c_str(), len, d, &covered) != 0) {
            err = "no such partition, a length beyond it, or a page that cannot be read";
            return {};
          }
          char hex[65] = {};
          for (int i = 0; i < 32; i++) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
          return "\"partition\":\"" + control::json_escape(a[1]) + "\",\"length\":" + std::to_string(covered) +
                 ",\"sha256\":\"" + hex + "\"";
        }
        err = "usage: flash info | flash sha256 <partition> [length]";
        return {};
      });
}

}  // namespace board_internal
