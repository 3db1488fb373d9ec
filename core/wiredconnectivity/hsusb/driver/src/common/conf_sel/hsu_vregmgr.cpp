// The PHY regulator: the NPA client "hsusb" votes its power mode and the
// control pin (configuration word 0x2007C1D0) switches it; and power init,
// which brings the regulator, the clocks and the oscillator vote up in
// that order. Nothing here touches hardware on platform kind 4.
//
// State: one record, changed at power init and by low-power entry and exit
// (the stack thread, under the stack lock).
#include "DALSys.h"
#include "err.h"
#include "hsu_conf_sel.h"
#include "hsu_power.h"
#include "npa.h"
#include "tlmm.h"
#include "tlmm_dal.h"

namespace {

constexpr const char *kRegulatorResource = "/pmic/client/usb_hs1";
constexpr TlmmGpioConfig kControlPin = 0x2007C1D0u;

struct VregMgr {
  npa_client_handle client = nullptr;
  bool has_resource = false;
  bool on = false;
  DalDeviceHandle *tlmm = nullptr;
  bool inited = false;
};
VregMgr g;

bool no_hw() {
  const hsu_platform_info_t *p = hsu_platform_get_info();
  return p != nullptr && p->kind == HSU_PLATFORM_NO_HW;
}

}  // namespace

extern "C" {

void hsu_vregmgr_init(void) {
  g = VregMgr{};  // nothing of an earlier boot: its client and handle are gone
  if (no_hw()) {
    g.on = true;
    g.inited = true;
    return;
  }
  // A board without a PMIC client resource for the PHY supply keeps the
  // supply on by itself; only the control pin is switched then.
  g.has_resource = npa_resource_available(kRegulatorResource) != 0;
  if (g.has_resource) {
    g.client = npa_create_sync_client(kRegulatorResource, "hsusb", NPA_CLIENT_REQUIRED);
    if (g.client == nullptr) ERR_FATAL_AT("hsu_vregmgr", __LINE__, 0, 0, 0);
  } else {
    hsu_ulog_1(HSU_LOG_BUS, "%s, no_regulator_resource", "hsu_vregmgr_init");
  }
  if (DAL_DeviceAttach(nullptr, DALDEVICEID_TLMM, &g.tlmm) != 0 || g.tlmm == nullptr) {
    ERR_FATAL_AT("hsu_vregmgr", __LINE__, 1, 0, 0);
  }
  g.on = false;
  g.inited = true;
}

void hsu_vregmgr_turn_on(uint32_t core) {
  if (core != 0 || no_hw()) return;
  if (!g.inited || (g.has_resource && g.client == nullptr)) {
    ERR_FATAL_AT("hsu_vregmgr", __LINE__, 0, 0, 0);
  }
  if (!g.on) {
    if (g.client != nullptr) hsu_npa_issue_required_request(g.client, HSU_VREG_ACTIVE);
    g.on = true;
    hsu_ulog_2(HSU_LOG_BUS, "%s, pmic_npa_mode_id_usb_hs_peri_lpm_0_active, vreg_id %u",
               "hsu_vregmgr_turn_on", 0);
  }
  TLMM_ConfigGpio(kControlPin, 1);
  if (TLMM_GpioOut(kControlPin, 1) != 0) ERR_FATAL_AT("hsu_vregmgr", __LINE__, 0, 0, 0);
}

void hsu_vregmgr_turn_off(uint32_t core) {
  if (core != 0 || no_hw() || !g.on) return;
  if (TLMM_GpioOut(kControlPin, 0) != 0 || TLMM_ConfigGpio(kControlPin, 0) != 0) {
    ERR_FATAL_AT("hsu_vregmgr", __LINE__, 0, 0, 0);
  }
  if (g.client != nullptr) hsu_npa_issue_required_request(g.client, HSU_VREG_OFF);
  hsu_ulog_2(HSU_LOG_BUS, "%s, pmic_npa_mode_id_usb_power_off, vreg_id %u", "hsu_vregmgr_turn_off",
             0);
  g.on = false;
}

int hsu_vregmgr_is_on(void) { return g.on; }

void hsu_power_init(void) {
  hsu_vregmgr_init();
  hsu_vregmgr_turn_on(0);
  hsu_clkmgr_init();
  hsu_xo_init();
}

}  // extern "C"
