// VBUS detection: the PMIC's USB peripheral (0xC0 on slave 0) raises its
// interrupt on every VBUS change; the SPMI interrupt handler only queues a
// deferred service, which clears the latched interrupt, reads the level
// from the real-time status register (0xC010 bit 0) in thread context and
// hands the level to the registered callback (the stack's VBUS
// callback, which posts it on to the adaptation-layer task).
//
// Platforms without PMIC VBUS detection (kinds 4 and 5) get a 500 ms timer
// that reports VBUS high once instead.
//
// Every level is also reported to the power-management side's PMIC
// application service (message 0x27) while a client of it is connected;
// the connection follows the service's arrival and departure.
//
// State: one record, written by the registration (start-up thread) and by
// the deferred service (one DSR worker at a time: a DSR runs at most once
// per enqueue), read by the cable-connected query.
#include <atomic>
#include <memory>

#include "DalSpmi.h"
#include "bxp_client.h"
#include "dsr.h"
#include "err.h"
#include "hsu_conf_sel.h"
#include "hsu_vbus.h"
#include "pmapp_service_v01.h"
#include "pm_charger.h"
#include "pm_comm.h"
#include "timer.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

constexpr uint32_t kSid = 0;
constexpr uint8_t kUsbPeripheral = 0xC0;
constexpr uint16_t kRtStatus = 0xC010, kIntClear = 0xC014;
constexpr uint32_t kNoDetectionDelayMs = 500;

// The interrupt's configuration, in order: type, both polarities, latched
// clear, enable, and the peripheral's own detection settings.
constexpr struct {
  uint16_t addr;
  uint8_t value;
} kIrqConfig[] = {{0xC011, 1}, {0xC012, 1}, {0xC013, 1}, {0xC014, 1},
                  {0xC015, 1}, {0xC040, 0}, {0xC046, 0x80}};

struct State {
  bool registered = false;
  hsu_vbus_cb_t cb = nullptr;
  std::atomic<uint8_t> level{0};
  dsr_obj *dsr = nullptr;
  SpmiHandle *spmi = nullptr;
  std::atomic<uint32_t> dsr_runs{0};
  std::atomic<uint32_t> read_errors{0};
  bool detection_disabled = false;
  hsu_vbus_cb_t vreg_sink = nullptr;
  timer_type no_detection_timer{};
  bool timer_defined = false;
  // The messaging client: connected flag and handle under bxp_lock, a
  // kernel mutex: its holders are kernel tasks (the deferred service, the
  // start-up thread, the messaging link's worker), and one that waits for
  // it gives up the CPU instead of stalling every task.
  zelt_lazy_pimutex bxp_lock;
  bool bxp_connected = false;
  bxp_client_handle bxp_client = 0;
  bxp_client_handle bxp_notifier = 0;
  std::atomic<uint32_t> bxp_sent{0};
  std::atomic<int> bxp_last_sent{-1};
};
State g;

// The registration's objects (the deferred service, the SPMI handle and its
// handler, the timer, the messaging clients) belong to one boot's kernel:
// a record kept from the last boot made a later boot skip registering, and
// no VBUS edge reached its stack.
void reset_state() {
  std::destroy_at(&g);
  std::construct_at(&g);
}

void dsr_callback(dsr_obj *, uintptr_t, uintptr_t) { pmapp_usb_dsr_callback(); }

// The response area of one report; a report still in flight when the next
// is sent keeps its own slot.
constexpr uint32_t kRespSlots = 4;
uint8_t g_resp[kRespSlots][8];
std::atomic<uint32_t> g_resp_next{0};
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  reset_state();
  g_resp_next = 0;
});

void msg_async_cb(bxp_client_handle, uint32_t, void *, uint32_t, void *data, bxp_client_error err) {
  const auto level = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data));
  if (err != BXP_NO_ERR) {
    hsu_ulog_2(HSU_LOG_BUS, "Info: %s: async cb err %d", "pmapp_bxp_msg_async_cb",
               static_cast<uint32_t>(err));
    return;
  }
  g.bxp_last_sent = static_cast<int>(level);
  g.bxp_sent++;
  hsu_ulog_2(HSU_LOG_BUS, "Info: %s: sent vbus %d", "pmapp_bxp_msg_async_cb", level);
}

// Sends the level when connected; the caller holds bxp_lock.
void send_level_locked(uint8_t level) {
  if (!g.bxp_connected) return;
  pmapp_vbus_status_req_msg_v01 req{1, level};
  uint8_t *resp = g_resp[g_resp_next++ % kRespSlots];
  const bxp_client_error e = bxp_client_send_msg_async(
      g.bxp_client, PMAPP_VBUS_STATUS_REQ_V01, &req, sizeof req, resp, 8, msg_async_cb,
      reinterpret_cast<void *>(static_cast<uintptr_t>(level)), nullptr);
  if (e != BXP_NO_ERR) {
    hsu_ulog_2(HSU_LOG_BUS, "Info: %s: bxp async call err %d", "pmapp_usb_dsr_callback",
               static_cast<uint32_t>(e));
  }
}

void on_usb_irq(void *, uint32_t) {
  if (g.dsr != nullptr) dsr_enqueue(g.dsr, 0);
}

}  // namespace

extern "C" {

void pmapp_usb_dsr_callback(void) {
  // The latched interrupt is cleared before the level is read: an edge
  // after the read latches it again and runs the service once more, where
  // clearing after the read would lose it (and keep a stale level).
  pm_comm_write_byte(kSid, kIntClear, 1, 0);
  uint8_t rt = 0;
  if (pm_comm_read_byte(kSid, kRtStatus, &rt, 0) != 0) {
    g.read_errors++;
  } else {
    const uint8_t level = rt & 0x01u;
    g.level = level;
    // The charger's query on register 0x3E reads the VBUS-present flag.
    pm_charger_set_vbus_present(level);
    if (g.cb != nullptr) g.cb(level);
  }
  {
    zelt_pimutex_guard l(g.bxp_lock.get());
    send_level_locked(g.level);
  }
  g.dsr_runs++;
}

void pmapp_bxp_vbus_notify_cb_main(uint32_t event) {
  const char *const fn = "pmapp_bxp_vbus_notify_cb_main";
  zelt_pimutex_guard l(g.bxp_lock.get());
  const bxp_idl_service_object *svc = pmapp_get_service_object_v01();
  if (event == BXP_CLIENT_SERVICE_NEW && !g.bxp_connected) {
    bxp_service_info info{};
    bxp_client_error e = bxp_client_get_any_service(svc, 0, &info);
    if (e != BXP_NO_ERR) {
      hsu_ulog_2(HSU_LOG_BUS, "Info: %s: bxp service get instance err %d", fn, static_cast<uint32_t>(e));
      return;
    }
    e = bxp_client_init(&info, svc, nullptr, nullptr, nullptr, &g.bxp_client);
    if (e != BXP_NO_ERR) {
      hsu_ulog_2(HSU_LOG_BUS, "Info: %s: bxp client init err %d", fn, static_cast<uint32_t>(e));
      return;
    }
    g.bxp_connected = true;
    send_level_locked(g.level);
  } else if (event == BXP_CLIENT_SERVICE_LEFT && g.bxp_connected) {
    // The notification runs on the router link's worker, which is also the
    // thread that reports the client's port closed: a release that waited
    // for that report here would wedge the link for good (a restarted
    // modem's link never came back). The release completes on its own.
    const bxp_client_error e = bxp_client_release_async(g.bxp_client, nullptr, nullptr);
    if (e != BXP_NO_ERR) {
      hsu_ulog_2(HSU_LOG_BUS, "Info: %s: bxp release err %d", fn, static_cast<uint32_t>(e));
    }
    g.bxp_client = 0;
    g.bxp_connected = false;
  }
}

int pmapp_usb_bxp_register(void) {
  const bxp_idl_service_object *svc = pmapp_get_service_object_v01();
  if (svc == nullptr) return PMAPP_USB_ERR_NO_SERVICE;
  if (g.bxp_notifier != 0) return 0;
  const bxp_client_error e = bxp_client_notifier_init(svc, nullptr, &g.bxp_notifier);
  if (e != BXP_NO_ERR) {
    hsu_ulog_2(HSU_LOG_BUS, "Info: %s: bxp clt notifier err %d", "pmapp_usb_bxp_register",
               static_cast<uint32_t>(e));
    return PMAPP_USB_ERR_NOTIFIER;
  }
  const auto on_event = [](bxp_client_handle, const bxp_idl_service_object *, uint32_t event,
                           void *) { pmapp_bxp_vbus_notify_cb_main(event); };
  if (bxp_client_register_notify_cb(g.bxp_notifier, on_event, nullptr) != BXP_NO_ERR) {
    return PMAPP_USB_ERR_NOTIFIER;
  }
  // A service that is already up does not arrive again.
  pmapp_bxp_vbus_notify_cb_main(BXP_CLIENT_SERVICE_NEW);
  return 0;
}

uint32_t pmapp_usb_bxp_sent_count(void) { return g.bxp_sent; }
int pmapp_usb_bxp_last_sent(void) { return g.bxp_last_sent; }

int pmapp_usb_vbus_register(hsu_vbus_cb_t cb) {
  if (g.detection_disabled || g.registered) return 0;
  g.cb = cb;
  int result = 0;
  for (const auto &w : kIrqConfig) pm_comm_write_byte(kSid, w.addr, w.value, 0);
  if (g.dsr == nullptr &&
      !dsr_create(&g.dsr, dsr_callback, 0, DSR_PRIORITY_HIGH, DSR_CLASS_ISR)) {
    return PMAPP_USB_ERR_DSR;
  }
  if (g.spmi == nullptr && (Spmi_DeviceAttach(SPMI_DEVICE_NAME, &g.spmi) != 0 ||
                            Spmi_DeviceOpen(g.spmi) != 0)) {
    result = PMAPP_USB_ERR_IRQ;
  } else if (Spmi_RegisterIsr(g.spmi, kSid << 8 | kUsbPeripheral, 0xFF, on_usb_irq, nullptr) !=
             0) {
    result = PMAPP_USB_ERR_IRQ;
  }
  // The level at registration is reported at once, not at the first edge.
  pmapp_usb_dsr_callback();
  result |= pmapp_usb_bxp_register();
  g.registered = true;
  return result;
}

uint8_t pmapp_usb_vbus_level(void) { return g.level; }
uint32_t pmapp_usb_dsr_run_count(void) { return g.dsr_runs; }

void hsusb_vregmgr_vbus_callback(uint8_t is_high) {
  hsu_ulog_2(HSU_LOG_BUS, "%s, pmic_usb_vbus_isr, is_high %u", "hsusb_vregmgr_vbus_callback",
             is_high);
  if (g.vreg_sink != nullptr) g.vreg_sink(is_high);
}

void hsu_vregmgr_set_vbus_sink(hsu_vbus_cb_t sink) { g.vreg_sink = sink; }

void hsu_vregmgr_pmic_vbus_register(void) {
  const hsu_platform_info_t *p = hsu_platform_get_info();
  const uint8_t kind = p ? p->kind : 0;
  if (kind != HSU_PLATFORM_NO_HW && kind != HSU_PLATFORM_NO_PMIC_VBUS) {
    if (pmapp_usb_vbus_register(hsusb_vregmgr_vbus_callback) != 0) {
      ERR_FATAL_AT("hsu_vregmgr", __LINE__, kind, 0, 0);
    }
    return;
  }
  hsu_ulog_1(HSU_LOG_BUS, "%s, entry", "hsu_vregmgr_pmic_vbus_register");
  if (!g.timer_defined) {
    const auto report_high = [](timer_cb_data_type) { hsusb_vregmgr_vbus_callback(1); };
    if (timer_def_osal(&g.no_detection_timer, &timer_non_defer_group, TIMER_FUNC1_CB_TYPE,
                       reinterpret_cast<void *>(+report_high), 0) != TE_SUCCESS) {
      ERR_FATAL_AT("hsu_vregmgr", __LINE__, 0, 0, 0);
    }
    g.timer_defined = true;
  }
  timer_set(&g.no_detection_timer, kNoDetectionDelayMs, 0, TIME_UNIT_MSEC);
}

}  // extern "C"
