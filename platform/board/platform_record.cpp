// The platform record the boot chain leaves in the global context
// (shared-memory item 404, glbctxt_layout.h), from "<state>/board.ini":
//
//   external_host  1 when an external application processor drives the
//                  module (default 0)
//   chip_id        the chip identifier (decimal, default HW_CHIP_DEFAULT_ID)
//   hw_version     the hardware version word (default
//                  HW_CHIP_DEFAULT_HW_VERSION), both written into the
//                  chip's identification registers (hw/chip_id.h)
//   chip_version   the chip version of SOC_HW_VERSION, major << 8 | minor
//                  (16 bits, default HW_CHIP_DEFAULT_VERSION)
//
// The record: platform type 8, version 0x10000, subtype 1 with an external
// host (0 without), the external-host flag, no key/value pairs. Beside it
// the boot chain leaves the image-version table (item 469, zeroed: each
// image writes its own row) and the chip's identification registers.
//
// With an external host the board also wires the host's side of its four
// lines: it holds line C (pin 54) high and line D (pin 56) low, as a
// running host does; the control socket's "gpio" command moves them later.
// Lines A (55) and B (57) are the module's outputs.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board_internal.h"
#include "glbctxt_layout.h"
#include "hw/chip_id.h"
#include "hw/gpio.h"
#include "hw/hw.h"
#include "modem/modem.h"
#include "smem_layout.h"

namespace {

constexpr uint32_t kPlatformType = 8, kPlatformVersion = 0x10000;
constexpr uint32_t kHostLineC = 54, kHostLineD = 56;

}  // namespace

namespace board_internal {

void lay_platform_record(const char *state_dir) {
  bool external_host = false;
  uint32_t chip_id = HW_CHIP_DEFAULT_ID, hw_version = HW_CHIP_DEFAULT_HW_VERSION, chip_version = HW_CHIP_DEFAULT_VERSION;
  read_ini(state_dir, "board.ini", [&](const std::string &k, const std::string &v) -> std::string {
    if (k == "chip_id" || k == "hw_version") {
      char *end = nullptr;
      const unsigned long n = std::strtoul(v.c_str(), &end, 0);
      if (v.empty() || *end || n > 0xFFFFFFFFul) return "must be a 32-bit number";
      (k == "chip_id" ? chip_id : hw_version) = (uint32_t)n;
      return "";
    }
    if (k == "chip_version") {
      char *end = nullptr;
      const unsigned long n = std::strtoul(v.c_str(), &end, 0);
      if (v.empty() || *end || n > 0xFFFFul) return "must be a 16-bit number";
      chip_version = (uint32_t)n;
      return "";
    }
    if (k != "external_host") return "unknown key";
    if (v != "0" && v != "1") return "must be 0 or 1";
    external_host = v == "1";
    return "";
  });
  hw_write32(HW_CHIP_HW_VERSION_PA, hw_version);
  hw_write32(HW_CHIP_ID_PA, chip_id);
  hw_chip_set_version(chip_version);
  auto *area = static_cast<uint8_t *>(modem_smem_default_alloc(GLBCTXT_SMEM_ITEM, GLBCTXT_SMEM_BYTES));
  if (!area) {
    std::fprintf(stderr, "board: no room for the global context in shared memory\n");
    return;
  }
  std::memset(area, 0, GLBCTXT_CHAIN_BYTES);
  glbctxt_record_init(area, GLBCTXT_SPINLOCK_BYTES, GLBCTXT_SPINLOCK_NAME);
  uint8_t *rec = area + GLBCTXT_SPINLOCK_BYTES;
  const uint32_t words[] = {kPlatformType, kPlatformVersion, external_host ? 1u : 0u, external_host ? 1u : 0u, 0};
  glbctxt_record_init(rec, GLBCTXT_HDR_BYTES + sizeof words, GLBCTXT_PLATFORM_INFO_NAME);
  for (uint32_t i = 0; i < sizeof words / sizeof words[0]; i++) smem_put32(rec + GLBCTXT_HDR_BYTES + 4 * i, words[i]);
  if (void *versions = modem_smem_default_alloc(SMEM_IMAGE_VERSION_TABLE, SMEM_IMAGE_VERSION_TABLE_SIZE))
    std::memset(versions, 0, SMEM_IMAGE_VERSION_TABLE_SIZE);
  if (external_host) {
    hw_gpio_drive(kHostLineC, 1);
    hw_gpio_drive(kHostLineD, 0);
  }
}

}  // namespace board_internal
