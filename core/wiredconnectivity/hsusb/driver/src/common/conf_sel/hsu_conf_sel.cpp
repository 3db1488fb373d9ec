// The USB configuration selector: the start-up entry `hsusb`, the choice
// and check of the composition, the device parameters of core 0 and the
// composition queries of the adaptation layers.
//
// All state below is written by `hsusb` in the start-up thread before the
// stack runs and is read-only afterwards (hsu_conf_sel.h). The device
// parameters are static: the core keeps pointers into them for its whole
// life.
#include <cstdio>
#include <cstring>

#include "err.h"
#include "hsu_bringup.h"
#include "hsu_conf_sel.h"
#include "hsu_health_diag.h"
#include "hsu_lpm.h"
#include "hsu_os_bus.h"
#include "hsu_power.h"
#include "hsu_vbus.h"
#include "hw/hw.h"

namespace {

// The bus layer and the low-power sequences lend each other their pieces;
// VBUS reports reach the bus layer on "hsu_al_task".
void vbus_to_al_task(uint8_t is_high) {
  hsu_al_task_enqueue_cmd_ex([](uintptr_t level) { hsusb_vregmgr_vbus_callback_al_queued(static_cast<uint8_t>(level)); },
                             is_high, 1);
}

void connect_bus_and_lpm() {
  static const hsu_lpm_ops_t lpm_side = {
      [] { hsu_os_bus_interrupt_init(0); },
      [] { hsu_os_bus_interrupt_uninit(0); },
      []() -> int { return pmapp_usb_vbus_level(); },
      nullptr,
  };
  static const hsu_os_bus_lpm_ops_t bus_side = {
      [](uint32_t, uint32_t event) { hsu_lpm_snps_enter(event); },
      [](uint32_t, uint32_t event) { hsu_lpm_snps_exit(event); },
      [](uint32_t core) -> int { return hsu_lpm_cable_connected(core); },
      [](uint32_t) -> int { return hsu_lpm_status()->in_low_power_mode; },
      [](uint32_t) -> int { return hsu_lpm_status()->connected_at_entry; },
      hsu_bus_mode_changed,
  };
  hsu_lpm_init(&lpm_side);
  hsu_os_bus_set_lpm_ops(&bus_side);
  hsu_os_bus_set_lpm_enabled(hsu_conf_sel_nv_lpm_allowed());
  hsu_os_bus_set_remote_wakeup_delay(hsu_conf_sel_remote_wakeup_delay());
  hsu_os_bus_set_reconnect_on_reset_during_suspend(hsu_conf_sel_reconnect_on_reset_during_suspend());
  hsu_vregmgr_set_vbus_sink(vbus_to_al_task);
}

constexpr uint32_t kChipConfigPa = 0x000A6070u;  // bits 1-5: 1 selects item value 0x42
constexpr uint32_t kChipSerialPa = 0x000A6134u;
constexpr uint8_t kChipConfigDefaultNv = 0x42;
constexpr uint8_t kInitialDefaultNv = 0x23;
constexpr uint8_t kNvMissing = 0xFF;
constexpr uint8_t kEcmSharingCompId = 0x18;
constexpr uint32_t kPoolBytes = 73936, kPoolBytesDunLog = 90320;
// The function drivers carry every bulk transfer through a buffer of this
// pool (the memory items they are handed are not reachable by the
// controller's DMA here), so the pool holds those copies beside what the
// stack itself needs: room for the transfers the functions of a composition
// keep in flight at once (the receive buffers of the serial and network
// functions, and the diagnostic port's responses while its host is slow).
constexpr uint32_t kTransferCopyBytes = 128 * 1024;
constexpr uint8_t kMaxPower2mA = 250;  // 500 mA
constexpr uint8_t kCoreKindDevice = 1;  // the one core: a device core
constexpr uint8_t kControllerModeDevice = 2;
constexpr uint8_t kVendorNullRequest = 0x81;
constexpr uint32_t kSerialBytes = 128;

uint8_t default_nv = kInitialDefaultNv;
const hsu_comp_info *cur_comp = nullptr;
uint8_t instance_map[HSU_IFACE_KINDS];
bool stack_started = false;
bool ecm_int_ep_sharing = false;
uint16_t vendor_id = HSU_VENDOR_ID_PLACEHOLDER;
char serial[kSerialBytes] = "1234567890ABCDEF";
uint32_t pool_size = kPoolBytes;

device_info_t dev_info{};
fd_instance_t fd_instances[4]{};
config_param_t config_param{};
device_params_t dev_params{};
hsu_conf_sel_seams_t seams{};
void (*restart_hook)(uint8_t) = nullptr;

[[noreturn]] void fatal(uint32_t line, uint32_t a = 0, uint32_t b = 0) {
  ERR_FATAL_AT("hsu_conf_sel", line, a, b, 0);
}

bool lists_kind(const hsu_comp_info &c, uint8_t kind) {
  for (uint8_t k : c.ifaces) {
    if (k == kind) return true;
  }
  return false;
}

// Whether a stored composition may be used on this platform.
bool usable(const hsu_comp_info *c) {
  if (c == nullptr || lists_kind(*c, HSU_IFACE_NO_CLASS_13)) return false;
  const hsu_platform_info_t *p = hsu_platform_get_info();
  const uint8_t platform = p ? p->kind : 0;
  if (platform == 2 && c->kind != 3) return false;
  if (platform == 3 && c->kind != 5) return false;
  return true;
}

uint8_t default_choice() {
  const uint32_t cfg = hw_read32(kChipConfigPa);
  return ((cfg >> 1) & 0x1Fu) == 1 ? kChipConfigDefaultNv : default_nv;
}

int vendor_in(uint8_t bRequest, uint16_t, uint16_t, uint8_t *, uint16_t, uint16_t *reply_size) {
  if (bRequest != kVendorNullRequest) return HSU_ENOTSUP;
  if (reply_size != nullptr) *reply_size = 0;
  return 0;
}

void std_request_notify(uint8_t, uint8_t, uint16_t, uint16_t) {}

void open_logs(const hsu_comp_info &c) {
  for (uint32_t id = HSU_LOG_BAM; id <= HSU_LOG_REG; ++id) hsu_ulog_open(id);
  hsu_ulog_open(HSU_LOG_ERR);
  hsu_ulog_open(HSU_LOG_ENG);
  if (lists_kind(c, HSU_IFACE_AUDIO_LOG)) hsu_ulog_open(HSU_LOG_AUDIO);
}

void hsu_err_fatal() { hsu_ulog_1(HSU_LOG_ERR, "%s, ERROR_FATAL", "hsu_err_fatal"); }

}  // namespace

extern "C" {

const hsu_comp_info *hsu_conf_sel_comp_by_nv_value(uint8_t v) {
  for (const hsu_comp_info &c : hsu_comp_table) {
    if (c.enabled && c.nv_value == v) return &c;
  }
  return nullptr;
}

const hsu_comp_info *hsu_conf_sel_get_cur_comp(void) { return cur_comp; }

void hsu_conf_sel_comp_utils_update_default_comp_nv_value(uint32_t value) {
  if (value >= 255) {
    hsu_ulog_2(HSU_LOG_ERR, "%s, nv_value_greater_than_limit, nv_value %u",
               "hsu_conf_sel_comp_utils_update_default_comp_nv_value", value);
    return;
  }
  default_nv = static_cast<uint8_t>(value);
}

uint8_t hsu_conf_sel_default_nv_value(void) { return default_nv; }

void hsu_conf_sel_comp_validate(const hsu_comp_info *comp) {
  if (comp == nullptr) fatal(__LINE__);
  std::memset(instance_map, HSU_INSTANCE_NONE, sizeof instance_map);
  uint8_t obex = 0, acm = 0, ecm = 0;
  for (uint8_t k : comp->ifaces) {
    if (k >= HSU_IFACE_KINDS) fatal(__LINE__, comp->id, k);
    if (k >= DIAG_HSU_IFACE && k <= VORX_HSU_IFACE) {
      instance_map[k] = obex++;
    } else if (k == VEXA_HSU_IFACE || k == CSVT_HSU_IFACE) {
      instance_map[k] = acm++;
    } else if (k >= HSU_IFACE_ECM_FIRST && k <= HSU_IFACE_ECM_LAST) {
      instance_map[k] = ecm++;
    }
  }
  if (obex != comp->num_obex || acm != comp->num_acm || ecm != comp->num_ecm) {
    fatal(__LINE__, comp->id, (obex << 16) | (acm << 8) | ecm);
  }
}

const hsu_comp_info *hsu_conf_sel_choose_composition(void) {
  const uint32_t stored = hsu_conf_sel_nv_value(HSU_NV_DEVICE_COMPOSITION);
  uint8_t v = stored == HSU_NV_UNREAD ? kNvMissing : static_cast<uint8_t>(stored);
  if (v == 0x54 || v == 0x4F || !usable(hsu_conf_sel_comp_by_nv_value(v))) {
    const uint8_t d = default_choice();
    if (!usable(hsu_conf_sel_comp_by_nv_value(d))) fatal(__LINE__, d);
    hsu_ulog_3(HSU_LOG_ERR, "%s, unusable_composition, nv_value %u, default %u",
               "hsu_conf_sel_choose_composition", v, d);
    if (!hsu_conf_sel_nv_efs_write(HSU_NV_DEVICE_COMPOSITION, d)) fatal(__LINE__, d);
    hsu_conf_sel_nv_read_item(HSU_NV_DEVICE_COMPOSITION);
    v = d;
  }
  const hsu_comp_info *c = hsu_conf_sel_comp_by_nv_value(v);
  if (c == nullptr) fatal(__LINE__, v);
  hsu_conf_sel_comp_validate(c);
  cur_comp = c;
  return c;
}

uint8_t hsu_conf_sel_iface_instance(uint32_t kind) {
  if (kind == 0 || kind >= HSU_IFACE_KINDS) fatal(__LINE__, kind);
  if (cur_comp == nullptr) return HSU_INSTANCE_NONE;  // before the start chose one
  const uint8_t n = instance_map[kind];
  if (n > 29 && n != HSU_INSTANCE_NONE) fatal(__LINE__, kind, n);
  return n;
}

int hsu_conf_sel_uses_alt_product_string(void) { return cur_comp && cur_comp->kind == 6; }

int hsu_conf_sel_is_standard_ecm(void) {
  return cur_comp && (cur_comp->id == 0x06 || cur_comp->id == 0x41);
}

uint8_t hsu_conf_sel_num_net_instances(void) {
  if (cur_comp == nullptr) return 0;
  uint8_t n = cur_comp->num_ecm;
  if (lists_kind(*cur_comp, 25)) n--;
  if (lists_kind(*cur_comp, 26)) n--;
  return n;
}

int hsu_conf_sel_ecm_instance_is_net(uint8_t instance) {
  const uint8_t n = hsu_conf_sel_num_net_instances();
  return instance < (n < 2 ? n : 2);
}

int hsu_conf_sel_ecm_int_ep_sharing(void) { return ecm_int_ep_sharing; }
int hsu_conf_sel_stack_started(void) { return stack_started; }
uint32_t hsu_conf_sel_num_of_cores(void) { return 1; }
uint8_t hsu_conf_sel_primary_core_index(void) { return 0; }
uint32_t hsu_conf_sel_pool_size(void) { return pool_size; }

void hsu_conf_sel_set_vendor_id(uint16_t vid) { vendor_id = vid; }
uint16_t hsu_conf_sel_vendor_id(void) { return vendor_id; }

const char *hsu_conf_sel_serial_number(void) {
  const uint32_t word = hw_read32(kChipSerialPa);
  std::snprintf(serial, sizeof serial, "%lx", static_cast<unsigned long>(word));
  return serial;
}

const device_params_t *hsu_conf_sel_device_params(void) { return &dev_params; }

int hsu_conf_sel_build_device_params(const hsu_comp_info *comp) {
  if (comp == nullptr) return HSU_EINVAL;
  dev_info = device_info_t{};
  dev_info.vendor = vendor_id;
  dev_info.product = comp->product_id;
  dev_info.dev_class = comp->kind == 1 ? 2 : 0;
  dev_info.product_name = comp->kind == 6 ? "Nimbo CDMA Tech" : "Ostrel Zandor";
  dev_info.product_manufacturer = "Ostrel";
  dev_info.configuration = "Ostrel Configuration";
  dev_info.product_serial = hsu_conf_sel_serial_number();
  dev_info.bcd_usb = 0x0200;

  if (comp->reserved != 0) fatal(__LINE__, comp->id);
  const struct {
    uint8_t type, count;
  } classes[] = {{FD_OBEX, comp->num_obex},
                 {FD_ACM, comp->num_acm},
                 {FD_ECM, comp->num_ecm},
                 {FD_VENDOR, comp->num_type11}};
  uint8_t n = 0;
  for (const auto &cl : classes) {
    if (cl.count != 0) fd_instances[n++] = fd_instance_t{cl.type, cl.count, nullptr};
  }
  if (n < 1 || n > 9) fatal(__LINE__, comp->id, n);
  config_param = config_param_t{};
  config_param.num_of_fd_instances = n;
  config_param.fd_instances = fd_instances;
  config_param.config_name = "USB3.0 configuration 0";
  config_param.attributes = CONFIG_SELF_POWERED | CONFIG_REMOTE_WAKEUP;
  config_param.max_power = kMaxPower2mA;

  dev_params = device_params_t{};
  dev_params.kind = kCoreKindDevice;
  dev_params.full_speed_only = 0;
  dev_params.dev_info = &dev_info;
  dev_params.num_of_configs = 1;
  dev_params.config_param = &config_param;
  dev_params.vendor_in = vendor_in;
  dev_params.std_request_notify = std_request_notify;
  return 0;
}

namespace {

void bring_up_again(void *) {
  const hsu_platform_info_t *p = hsu_platform_get_info();
  hsu_init_snps_usb(p != nullptr ? p->kind : 0);
}

}  // namespace

// The core started afresh for a cable that came back: the controller
// driver detached and attached again around a new bring-up of the
// controller and its PHY, the core enabled again. Runs on "hsu_al_task"
// with the stack lock taken. Enumeration is held off meanwhile and allowed
// again at the end: nothing else in this system allows it after a plug.
void hsu_conf_sel_stack_utils_device_restart_core(uintptr_t core) {
  const char *const fn = "hsu_conf_sel_stack_utils_device_restart_core";
  const auto idx = static_cast<uint8_t>(core);
  core_disallow_enumeration(idx);
  // A reconfiguration waiting to rebuild is taken over: the rebuild runs
  // once, on this task after the restart.
  if (core_reconfig_take_pending(idx))
    hsu_al_task_enqueue_cmd([](uintptr_t i) { core_reconfig_run_pending(static_cast<uint8_t>(i)); }, idx);
  HSU_LOCK();
  hsu_ulog_2(HSU_LOG_BUS, "%s, core_index %u", fn, idx);
  if (core_get_by_idx(idx) == nullptr) fatal(__LINE__, idx);
  core_stop_wakeups(idx);
  hsu_os_bus_cancel_scheduled_lpm_entry(idx);
  if (const int rc = jos_restart_controller(seams.bring_up != nullptr ? bring_up_again : nullptr, nullptr))
    fatal(__LINE__, static_cast<uint32_t>(rc));
  if (const int rc = core_enable_by_idx(idx)) fatal(__LINE__, static_cast<uint32_t>(rc));
  if (idx == 0 && !pmapp_usb_vbus_level()) hsu_os_bus_lpm_timer_control(idx, 1);
  HSU_UNLOCK();
  if (restart_hook != nullptr) restart_hook(idx);
  core_allow_enumeration(idx);
}

void hsu_conf_sel_set_restart_hook(void (*hook)(uint8_t core)) { restart_hook = hook; }

void hsu_conf_sel_set_seams(const hsu_conf_sel_seams_t *s) {
  seams = s ? *s : hsu_conf_sel_seams_t{};
}

void hsusb(void) {
  // The bring-up's clock and PHY steps are the clock manager's and the
  // low-power module's.
  static const hsu_bringup_clock_ops_t clock_side = {
      hsu_clkmgr_clocks_on, hsu_clkmgr_clocks_off, hsu_clkmgr_clocks_second_on,
      hsu_clkmgr_select_utmi_clk, hsu_phy_init, hsu_lpm_snps_set_hs_phy_suspend_L2_transition,
  };
  hsu_bringup_set_clock_ops(&clock_side);
  hsu_platform_init();
  hsu_conf_sel_nv_write_conf_files();
  hsu_conf_sel_nv_read_all();
  const hsu_comp_info *comp = hsu_conf_sel_choose_composition();
  open_logs(*comp);

  pool_size = (hsu_conf_sel_nv_value(HSU_NV_DUN_LOG_ENABLED) != 0 ? kPoolBytesDunLog : kPoolBytes) + kTransferCopyBytes;
  void *pool_virt = nullptr;
  uint32_t pool_phys = 0;
  if (!usb_alloc_memory(pool_size, &pool_virt, &pool_phys)) fatal(__LINE__, pool_size);
  if (seams.al_init && seams.al_init() != 0) fatal(__LINE__);
  ecm_int_ep_sharing = comp->id == kEcmSharingCompId;
  (seams.power_init ? seams.power_init : hsu_power_init)();
  if (seams.bring_up && seams.bring_up(0) != 0) fatal(__LINE__);

  if (hsu_conf_sel_build_device_params(comp) != 0) fatal(__LINE__);
  if (comp->kind != 6) hsu_boot_dload_fill(comp->product_id, dev_info.product_serial, 0);

  static jcontroller_entry_t controller;
  controller = jcontroller_entry_t{0, kControllerModeDevice, &dev_params};
  static jstart_options_t opts;
  opts = jstart_options_t{};
  opts.mem.pool0_virt = reinterpret_cast<uintptr_t>(pool_virt);
  opts.mem.pool0_phys = pool_phys;
  opts.mem.pool0_size = pool_size;
  opts.num_controllers = 1;
  opts.controllers = &controller;
  opts.core0_kind = kCoreKindDevice;
  opts.bus_init = hsu_os_bus_init;
  opts.bus_uninit = hsu_os_bus_uninit;
  connect_bus_and_lpm();
  const int rc = (seams.start_stack ? seams.start_stack : jstart_stack)(&opts);
  if (rc != 0) fatal(__LINE__, static_cast<uint32_t>(rc));
  (seams.vbus_start ? seams.vbus_start : hsu_vregmgr_pmic_vbus_register)();
  hsu_os_bus_start_lpm_timer();

  hsu_os_notify_set_restart_core(hsu_conf_sel_stack_utils_device_restart_core);
  stack_started = true;
  hsu_health_diag_init();
  if (!err_fatal_cb_register(hsu_err_fatal)) fatal(__LINE__);
  hsu_run_post_init(0);
}

}  // extern "C"
