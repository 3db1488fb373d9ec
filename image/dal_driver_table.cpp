// The image's device-access drivers: the static driver list and the
// string-device table the start-up entry "dalsys" registers. Adding a
// driver is one row in kDrivers (its record, from the driver's header);
// a string device is one row in kStrings, its hash made here at compile
// time. Rows whose names share a hash list each other's indexes.
#include "DALProp.h"
#include "DALSys.h"
#include "DDIClock.h"
#include "DalChipInfo.h"
#include "DalHWIO.h"
#include "chipinfo_dal.h"
#include "devcfg/devcfg_structs.h"
#include "image_parts.h"
#include "hw/trace.h"
#include "startup_entries.h"
#include "gpioint_dal.h"
#include "intc_dal.h"
#include "platinfo_dal.h"
#include "sys_power_dal.h"
#include "tlmm_dal.h"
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
};
constexpr DalDriverList kDriverList{sizeof kDrivers / sizeof kDrivers[0], kDrivers};

constexpr DalStringDevice kStringRows[] = {
    {VORX_TMC_NAME, dal_djb2(VORX_TMC_NAME), 0, &vorx_tmc_dal_driver, 0, nullptr},
    {VORX_HWEVENT_NAME, dal_djb2(VORX_HWEVENT_NAME), 0, &vorx_hwevent_dal_driver, 0, nullptr},
    {VORX_CTI_NAME, dal_djb2(VORX_CTI_NAME), 0, &vorx_cti_dal_driver, 0, nullptr},
    {VORX_TPDA_NAME, dal_djb2(VORX_TPDA_NAME), 0, &vorx_tpda_dal_driver, 0, nullptr},
    {VORX_TPDM_NAME, dal_djb2(VORX_TPDM_NAME), 0, &vorx_tpdm_dal_driver, 0, nullptr},
    {VCS_DEVICE_NAME, dal_djb2(VCS_DEVICE_NAME), 0, &vcs_dal_driver, 0, nullptr},
};
constexpr DalStringDeviceTable kStrings{sizeof kStringRows / sizeof kStringRows[0], kStringRows};

// Device configuration: the trace blocks' properties. A funnel port is
// {funnel index, port} under its name.
constexpr uint32_t kFunnelBases[] = {HW_FUNNEL0_BASE, HW_FUNNEL1_BASE, HW_FUNNEL2_BASE};
constexpr uint32_t kPortRpm[] = {0, 0}, kPortMpss[] = {0, 1}, kPortAdsp[] = {0, 2}, kPortPrisko[] = {0, 3},
                   kPortAppsEtm[] = {1, 0}, kPortStm[] = {1, 7}, kPortModem[] = {2, 1};
// The cross triggers, the aggregator and the monitor (datasets 0x01, 0x02
// and 0x08, feeding the aggregator's port 3).
constexpr vorx_cti_block kCtis[] = {{"cti0", HW_CTI0_BASE}, {"cti1", HW_CTI1_BASE}};
constexpr vorx_tpda_device kTpdas[] = {{"vorx", HW_TPDA_BASE}};
constexpr vorx_tpdm_device kTpdms[] = {{"vorx", HW_TPDM_BASE, 0x0B, "vorx", 3}};
// The external host's lines by platform: {platform type, version, two
// further words, pins A, B, C, D}, ended by a row of 255.
constexpr uint32_t kHostPins[] = {
    0,   0,   0,   0,   0,   0,   0,   0,    //
    1,   0x10000, 1, 1, 55,  57,  54,  56,   //
    8,   0x10000, 1, 1, 55,  57,  54,  56,   //
    33,  0x10000, 1, 1, 55,  57,  54,  56,   //
    255, 255, 255, 255, 255, 255, 255, 255,  //
};
// The addresses the hardware-event block may write: the trace blocks' own
// register windows, {first, last address} each.
constexpr uint32_t window(uint32_t base) { return base + HW_TRACE_WINDOW_BYTES - 1; }
constexpr uint32_t kHweAllowed[] = {
    HW_CSR_BASE,     window(HW_HWEVENT_BASE),  // CSR, STM, aggregator, monitor, hardware events
    HW_CTI0_BASE,    window(HW_CTI1_BASE),     // the cross triggers
    HW_FUNNEL0_BASE, window(HW_ETM_BASE),      // funnels 0 and 1, the ETM
    HW_FUNNEL2_BASE, window(HW_ETR_BASE),      // funnel 2, replicator, ETF, ETR
};
uintptr_t addr(const void *p) { return reinterpret_cast<uintptr_t>(p); }
constexpr uint32_t kStm = VORX_DEVICE_STM_PORTS, kFun = VORX_DEVICE_FUNNEL, kU32 = DALPROP_ATTR_TYPE_UINT32,
                   kSeq = DALPROP_ATTR_TYPE_UINT32_SEQ;
const DalPropRow kProps[] = {
    {kStm, nullptr, "stm_claim_tag", 0, kU32, 4, 1},
    {kStm, nullptr, "stm_phys_addr", 0, kU32, 4, HW_STM_BASE},
    {kStm, nullptr, "stm_sp_base_addr", 0, kU32, 4, HW_STM_STIM_BASE},
    {kStm, nullptr, "stm_base_port", 0, kU32, 4, 0},
    {kStm, nullptr, "stm_num_ports", 0, kU32, 4, HW_STM_PORTS},
    {kFun, nullptr, "num_tfunnels", 0, kU32, 4, 3},
    {kFun, nullptr, "tfunnel_phys_addrs", 0, kSeq, 3, addr(kFunnelBases)},
    {kFun, nullptr, "port_rpm", 0, kSeq, 2, addr(kPortRpm)},
    {kFun, nullptr, "port_mpss", 0, kSeq, 2, addr(kPortMpss)},
    {kFun, nullptr, "port_adsp", 0, kSeq, 2, addr(kPortAdsp)},
    {kFun, nullptr, "port_prisko", 0, kSeq, 2, addr(kPortPrisko)},
    {kFun, nullptr, "port_apps_etm", 0, kSeq, 2, addr(kPortAppsEtm)},
    {kFun, nullptr, "port_stm", 0, kSeq, 2, addr(kPortStm)},
    {kFun, nullptr, "port_modem", 0, kSeq, 2, addr(kPortModem)},
    {0, VORX_CTI_NAME, "num_channels", 0, kU32, 4, HW_CTI_CHANNELS},
    {0, VORX_CTI_NAME, "num_triggers", 0, kU32, 4, HW_CTI_TRIGGERS},
    {0, VORX_CTI_NAME, "cti_phys_addrs_len", 0, kU32, 4, sizeof kCtis / sizeof kCtis[0]},
    {0, VORX_CTI_NAME, "cti_phys_addrs", 0, kSeq, sizeof kCtis, addr(kCtis)},
    {0, VORX_TPDA_NAME, "tpda_device_list_len", 0, kU32, 4, sizeof kTpdas / sizeof kTpdas[0]},
    {0, VORX_TPDA_NAME, "tpda_device_list", 0, kSeq, sizeof kTpdas, addr(kTpdas)},
    {0, VORX_TPDM_NAME, "tpdm_device_attributes_len", 0, kU32, 4, sizeof kTpdms / sizeof kTpdms[0]},
    {0, VORX_TPDM_NAME, "tpdm_device_attributes", 0, kSeq, sizeof kTpdms, addr(kTpdms)},
    {0, VORX_HWEVENT_NAME, "hwevent_addr_check_size", 0, kU32, 4, sizeof kHweAllowed / sizeof kHweAllowed[0] / 2},
    {0, VORX_HWEVENT_NAME, "hwevent_addr_check", 0, kSeq, sizeof kHweAllowed / sizeof kHweAllowed[0], addr(kHweAllowed)},
    {0, "ChipInfo", "chip_id", 0, DALPROP_ATTR_TYPE_STRING_PTR, 13, addr("APPS2013V0100")},
    // Chip identification: the hardware-revision word (part number in bits
    // 12-27, version identifier in 28-31) and the SOC version register
    // (major in bits 8-15, minor in 0-7); a part number the chip table
    // does not know reads as chip 388.
    {DALDEVICEID_CHIPINFO, nullptr, "HWREVNUM_PHYS_ADDR", 0, kU32, 4, 0x01938000u},
    {DALDEVICEID_CHIPINFO, nullptr, "HWREVNUM_OFFSET", 0, kU32, 4, 0},
    {DALDEVICEID_CHIPINFO, nullptr, "SOC_HW_VERSION_PHYS_ADDR", 0, kU32, 4, 0x0194D000u},
    {DALDEVICEID_CHIPINFO, nullptr, "SOC_HW_VERSION_OFFSET", 0, kU32, 4, 0},
    {DALDEVICEID_CHIPINFO, nullptr, "PARTNUM_BMSK", 0, kU32, 4, 0x0FFFF000u},
    {DALDEVICEID_CHIPINFO, nullptr, "PARTNUM_SHFT", 0, kU32, 4, 12},
    {DALDEVICEID_CHIPINFO, nullptr, "VERSION_ID_BMSK", 0, kU32, 4, 0xF0000000u},
    {DALDEVICEID_CHIPINFO, nullptr, "VERSION_ID_SHFT", 0, kU32, 4, 28},
    {DALDEVICEID_CHIPINFO, nullptr, "MAJOR_VERSION_BMSK", 0, kU32, 4, 0xFF00u},
    {DALDEVICEID_CHIPINFO, nullptr, "MAJOR_VERSION_SHFT", 0, kU32, 4, 8},
    {DALDEVICEID_CHIPINFO, nullptr, "MINOR_VERSION_BMSK", 0, kU32, 4, 0xFFu},
    {DALDEVICEID_CHIPINFO, nullptr, "MINOR_VERSION_SHFT", 0, kU32, 4, 0},
    {DALDEVICEID_CHIPINFO, nullptr, "ChipIdOverride", 0, kU32, 4, 388},
    {DALDEVICEID_HWIO, nullptr, "BaseMap", 0, kSeq, 0, addr(g_hwio_base_map)},
    {0, VCS_DEVICE_NAME, "VCSLogDefaults", 0, kU32, 4, 4096},
    {0, VCS_DEVICE_NAME, "VCSStubConfig", 0, kU32, 4, 0},
    {0, VCS_DEVICE_NAME, "VCSBSPConfig", 0, kSeq, sizeof g_vcs_bsp, addr(&g_vcs_bsp)},
    {0, "tms_sys_m", "pl_info_struct_arr", 0, kSeq, sizeof kHostPins, addr(kHostPins)},
    // The start-up sequencer's termination: the bailout time and each
    // group's time limit in milliseconds (0 disables a timer), whether a
    // bailout is fatal, the artificial latency (off).
    {0, "tms_rcinit", "rcinit_term_err_fatal_enable", 0, kU32, 4, 0},
    {0, "tms_rcinit", "rcinit_term_latency_enable", 0, kU32, 4, 0},
    {0, "tms_rcinit", "rcinit_term_timeout", 0, kU32, 4, 8500},
    {0, "tms_rcinit", "rcinit_term_timeout_group_0", 0, kU32, 4, 2000},
    {0, "tms_rcinit", "rcinit_term_timeout_group_1", 0, kU32, 4, 250},
    {0, "tms_rcinit", "rcinit_term_timeout_group_2", 0, kU32, 4, 250},
    {0, "tms_rcinit", "rcinit_term_timeout_group_3", 0, kU32, 4, 250},
    {0, "tms_rcinit", "rcinit_term_timeout_group_4", 0, kU32, 4, 250},
    {0, "tms_rcinit", "rcinit_term_timeout_group_5", 0, kU32, 4, 250},
    {0, "tms_rcinit", "rcinit_term_timeout_group_6", 0, kU32, 4, 250},
    {0, "tms_rcinit", "rcinit_term_timeout_group_7", 0, kU32, 4, 5000},
};

}  // namespace

void image_dal_properties_set() { DALSYS_SetProperties(kProps, sizeof kProps / sizeof kProps[0]); }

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
  DALSYS_SetStringDevices(&kStrings);
  image_dal_properties_set();
}
