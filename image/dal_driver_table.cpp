// The image's device-access drivers: the static driver list the start-up
// entry "dalsys" registers, and the board's device configuration. Adding a
// driver is one row in kDrivers (its record, from the driver's header); a
// string device and every property are lines of devcfg/board.devcfg.
#include "DALProp.h"
#include "DDIAdc.h"
#include "DALSys.h"
#include "DDIClock.h"
#include "DDII2C.h"
#include "DDISPI.h"
#include "DalHWIO.h"
#include "chipinfo_dal.h"
#include "image_parts.h"
#include "startup_entries.h"
#include "gpioint_dal.h"
#include "intc_dal.h"
#include "platinfo_dal.h"
#include "sys_power_dal.h"
#include "tlmm_dal.h"
#include "tsens_dal.h"
#include "vorx_dal.h"

namespace {

const DalDriverRecord *const kDrivers[] = {
    &tlmm_dal_driver,     // pin controller 0x02000020, 0x0200002B
    &gpioint_dal_driver,  // GPIO interrupt controller 0x020000AB, 0x0200008B
    &intc_dal_driver,       // interrupt controller 0x02000004
    &sys_power_dal_driver,  // system power driver 0x02000144
    &vorx_stm_dal_driver,     // STM 0x0200014D (configuration), 0x0200014E (stimulus ports)
    &vorx_funnel_dal_driver,  // trace funnels 0x0200014F
    &platinfo_dal_driver,     // platform information 0x02000139
    &chip_info_dal_driver,    // chip information 0x0200006F
    &clock_dal_driver,        // clock driver 0x02000145
    &hwio_dal_driver,         // register mapping 0x02000070
    &i2c_dal_driver,          // I2C buses 0x02000021-25, 0x02000064, 0x020000C6-CB
    &spi_dal_driver,          // SPI buses 0x02000048, 0x020000B9-BC, 0x0200012A
    &tsens_dal_driver,        // temperature sensors 0x020000AD
    &adc_dal_driver,          // ADC front driver 0x02000067
};
constexpr DalDriverList kDriverList{sizeof kDrivers / sizeof kDrivers[0], kDrivers};

}  // namespace

// The board's device configuration, laid out by tools/devcfg from
// devcfg/board.devcfg (the generated devcfg_blob.cpp).
extern const DalPropInfoEntry image_devcfg_table[];

void image_dal_properties_set() { DALSYS_SetPropertyInfoTable(image_devcfg_table); }

int image_devcfg_u32(const char *entry, const char *property, uint32_t *value) {
  DALSYSPropertyHandle h{};
  DALSYSPropertyVar v{};
  if (!value || DALSYS_GetDALPropertyHandleStr(entry, &h) != 0 || DALSYS_GetPropertyValue(&h, property, 0, &v) != 0 ||
      v.type != DALPROP_ATTR_TYPE_UINT32)
    return 0;
  *value = static_cast<uint32_t>(v.value);
  return 1;
}

extern "C" void dalsys_init(void) {
  DALSYS_Init();
  (void)DALSYS_RegisterDriverList(&kDriverList);
  image_dal_properties_set();
}
