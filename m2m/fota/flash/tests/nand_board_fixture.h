// The board's NAND model open, the modem stand-in started (no G-Link) and
// the boot loader's partition table laid into shared memory, as the flash
// driver finds them at start-up; and the NAND closed again. Shared by the
// flash-partition and the firmware-update tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "flash.h"
#include "hw/nand.h"
#include "modem/modem.h"
#include "smem.h"

namespace nandboard {

inline void up() {
  ASSERT_EQ(0, hw_nand_open(nullptr, nullptr));
  modem_config c;
  modem_config_default(&c);
  c.glink = 0;
  ASSERT_EQ(0, modem_start(&c));
  smem_init();
  uint8_t t[HW_NAND_PTABLE_MAX_BYTES];
  const uint32_t n = hw_nand_boot_ptable(t, sizeof t, 0);
  void *item = smem_alloc(FLASH_PTABLE_ITEM, n);
  ASSERT_NE(nullptr, item);
  std::memcpy(item, t, n);
}

inline void down() { hw_nand_close(); }

}  // namespace nandboard
