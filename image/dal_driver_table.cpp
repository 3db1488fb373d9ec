// The image's device-access drivers: the static driver list and the
// string-device table the start-up entry "dalsys" registers. Adding a
// driver is one row in kDrivers (its record, from the driver's header);
// a string device is one row in kStrings, its hash made here at compile
// time. Rows whose names share a hash list each other's indexes.
#include "DALSys.h"
#include "startup_entries.h"
#include "gpioint_dal.h"
#include "intc_dal.h"
#include "sys_power_dal.h"
#include "tlmm_dal.h"

namespace {

const DalDriverRecord *const kDrivers[] = {
    &tlmm_dal_driver,     // pin controller 0x02000020, 0x0200002B
    &gpioint_dal_driver,  // GPIO interrupt controller 0x020000AB, 0x0200008B
    &intc_dal_driver,       // interrupt controller 0x02000004
    &sys_power_dal_driver,  // system power driver 0x02000144
};
constexpr DalDriverList kDriverList{sizeof kDrivers / sizeof kDrivers[0], kDrivers};

// No string devices yet: drivers reached by name add their rows here, e.g.
// {"SystemTimer", dal_djb2("SystemTimer"), 0, &timer_dal_driver, 0, nullptr}.
constexpr DalStringDeviceTable kStrings{0, nullptr};

}  // namespace

extern "C" void dalsys_init(void) {
  DALSYS_Init();
  (void)DALSYS_RegisterDriverList(&kDriverList);
  DALSYS_SetStringDevices(&kStrings);
}
