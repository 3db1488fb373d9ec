// The boot-configuration fields (zelt_boot.h): decoded from the chip's
// boot configuration words at every call, as the chip latched them at reset.
#include "hw/chip_id.h"
#include "hw/hw.h"
#include "zelt_boot.h"

extern "C" uint32_t kernel_boot_mode(uint32_t field) {
  switch (field) {
    case 0: return hw_read32(HW_CHIP_BOOT_CONFIG1_PA) & 0xFu;
    case 1: return hw_read32(HW_CHIP_BOOT_CONFIG1_PA) >> 4 & 0x7u;
    case 2: return hw_read32(HW_CHIP_BOOT_CONFIG2_PA) >> 1 & 0x1u;
    default: return 255;
  }
}
