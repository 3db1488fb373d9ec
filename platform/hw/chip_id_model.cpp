// The SOC_HW_VERSION register and the boot configuration words
// (hw/chip_id.h): read-only words the board sets; firmware writes are
// ignored.
#include <atomic>
#include <mutex>

#include "hw/chip_id.h"
#include "hw/hw.h"

namespace {

// One read function serves the version and both boot words from atomics, so the setters need no
// lock. The page is registered once, by the static initialiser or by an earlier setter call.
std::atomic<uint32_t> g_version{HW_CHIP_DEFAULT_VERSION};
std::atomic<uint32_t> g_boot1{0}, g_boot2{0};

uint32_t soc_read(void *, uint32_t off) {
  switch (off) {
    // The device number fills the upper half and the version the lower 16 bits.
    case 0: return HW_CHIP_SOC_DEVICE << 16 | (g_version.load() & 0xFFFFu);
    // The case labels are distances from the start of the page, as off is.
    case HW_CHIP_BOOT_CONFIG1_PA - HW_CHIP_SOC_VERSION_PA: return g_boot1.load();
    case HW_CHIP_BOOT_CONFIG2_PA - HW_CHIP_SOC_VERSION_PA: return g_boot2.load();
    default: return 0;
  }
}

void soc_write(void *, uint32_t, uint32_t) {}

void install() {
  static std::once_flag once;
  std::call_once(once, [] { hw_mmio_add(HW_CHIP_SOC_VERSION_PA, 0x1000, soc_read, soc_write, nullptr); });
}

[[maybe_unused]] const bool g_added = [] {
  install();
  return true;
}();

}  // namespace

extern "C" void hw_chip_set_version(uint32_t version) {
  install();
  g_version = version & 0xFFFFu;
}

extern "C" void hw_chip_set_boot_config(uint32_t word1, uint32_t word2) {
  install();
  g_boot1 = word1;
  g_boot2 = word2;
}
