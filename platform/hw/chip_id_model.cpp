// The SOC_HW_VERSION register (hw/chip_id.h): one read-only word the board
// sets; firmware writes are ignored.
#include <atomic>
#include <mutex>

#include "hw/chip_id.h"
#include "hw/hw.h"

namespace {

std::atomic<uint32_t> g_version{HW_CHIP_DEFAULT_VERSION};

uint32_t soc_read(void *, uint32_t off) {
  return off == 0 ? HW_CHIP_SOC_DEVICE << 16 | (g_version.load() & 0xFFFFu) : 0;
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
