// The objects the GPIO interrupt controller's test boards point at, and
// the start of a test on one of them.
#pragma once

#include "DALProp.h"
#include "DALSys.h"
#include "hw/hw.h"
#include "intc_dal.h"

extern const InterruptConfigData g_gpioint_test_intc;

namespace gpioint_test {

inline uint32_t soc_version(void *, uint32_t) { return 0x20130100u; }

// The board's models, a chip the table selects (0x2013), the table and
// the drivers. 0, or -1 when the drivers could not be registered.
inline int boot_board(const DalPropInfoEntry *table, const DalDriverList *drivers) {
  hw_board_init();
  static const int added = hw_mmio_add(DALPROP_HW_VERSION_PA, 4, soc_version, nullptr, nullptr);
  (void)added;
  DALSYS_SetPropertyInfoTable(table);
  DALSYS_Init();
  return DALSYS_RegisterDriverList(drivers) >= 0 ? 0 : -1;
}

}  // namespace gpioint_test
