// The USB stack's ring logs, the name table of the named-value writes, the
// 64 event counters, the stack timestamp, the activity markers and the
// one-entry traces.
//
// A log line stores the format's address and its argument words; nothing is
// formatted until the log is read, so every string argument (function
// names, names from the table) must live for the whole run. Writes mask
// interrupts for the ring append, so interrupt handlers may log; the ring
// itself is opened without a lock of its own for that reason. Opening a
// log and the first timestamp run in task context.
#include <array>
#include <cstdarg>
#include <cstring>
#include <string_view>

#include "ULogFront.h"
#include "ULogCore.h"
#include "err.h"
#include "hsusb_shared.h"
#include "rtos/rtos.h"
#include "rtos/rtos_irq_mask.h"
#include "zelt.h"
#include "zelt_tick.h"
#include "zelt_boot.h"

namespace {

// The handle is null until hsu_ulog_open creates the ring, and that null is the sole sign that a
// log is still closed. Size and name are fixed by the table below.
struct LogEntry {
  ULogHandle handle;
  uint32_t size;
  const char *name;
};

constexpr uint32_t kIfaceLogBytes = 1024;

// The log id is the index here, so the order must match the HSU_LOG_ constants: ids 0 to 15 are
// the interface logs, 16 is usb_bam and 25 is usb_eng. Moving a row would send lines to another
// log. With every log open the sizes add up to 76816 bytes.
std::array<LogEntry, HSU_LOG_COUNT> g_logs = {{
    {nullptr, kIfaceLogBytes, "usb_bxp_if_0"},  {nullptr, kIfaceLogBytes, "usb_bxp_if_1"},
    {nullptr, kIfaceLogBytes, "usb_bxp_if_2"},  {nullptr, kIfaceLogBytes, "usb_bxp_if_3"},
    {nullptr, kIfaceLogBytes, "usb_bxp_if_4"},  {nullptr, kIfaceLogBytes, "usb_bxp_if_5"},
    {nullptr, kIfaceLogBytes, "usb_bxp_if_6"},  {nullptr, kIfaceLogBytes, "usb_bxp_if_7"},
    {nullptr, kIfaceLogBytes, "usb_bxp_if_8"},  {nullptr, kIfaceLogBytes, "usb_bxp_if_9"},
    {nullptr, kIfaceLogBytes, "usb_bxp_if_10"}, {nullptr, kIfaceLogBytes, "usb_bxp_if_11"},
    {nullptr, kIfaceLogBytes, "usb_bxp_if_12"}, {nullptr, kIfaceLogBytes, "usb_bxp_if_13"},
    {nullptr, kIfaceLogBytes, "usb_bxp_if_14"}, {nullptr, kIfaceLogBytes, "usb_bxp_if_15"},
    {nullptr, 2048, "usb_bam"},                 {nullptr, 4096, "usb_bus"},
    {nullptr, 16384, "usb_data"},               {nullptr, 1024, "usb_snps_ctrl"},
    {nullptr, 2048, "usb_snps"},                {nullptr, 1024, "usb_ser4"},
    {nullptr, 16384, "usb_reg"},                {nullptr, 16, "usb_audio"},
    {nullptr, 1024, "usb_dbg_e"},               {nullptr, 16384, "usb_eng"},
}};
uint32_t g_total_log_bytes = 0;

// Groups of names laid end to end; callers add a group's base to a value to get the index. The
// DUMMY and GET_0x0C to GET_0x0E entries hold places for codes without a name, so that request 9
// still lands on SET_CONFIGURATION. Too many names fail to compile, but too few would leave null
// pointers at the end, so a new name needs HSU_NAME_COUNT and the later bases moved with it.
constexpr std::array<const char *, HSU_NAME_COUNT> kNames = {
    "EMPTY", "NOTIFY_DEVICE_CONNECT", "NOTIFY_DEVICE_DISCONNECT", "NOTIFY_DEVICE_SUSPEND",
    "NOTIFY_DEVICE_RESUME", "NOTIFY_DEVICE_RESUME_COMPLETED", "NOTIFY_DEVICE_REMOTE_WAKEUP",
    "NOTIFY_DEVICE_CONFIGURED", "NOTIFY_DEVICE_UNCONFIGURED", "NOTIFY_DEVICE_RESET",
    "NOTIFY_DEVICE_SPEED_CHANGE",
    "HSU_BAM_SM_NIL_EVT", "HSU_HOST_READY_RISE_EVT", "HSU_HOST_READY_FALL_EVT",
    "HSU_BUS_SUSPEND_EVT", "HSU_BUS_RESUME_EVT", "HSU_BUS_RESET_EVT", "HSU_BUS_CONFIGURED_EVT",
    "HSU_IPA_SUSPEND_COMPLETE_IND_EVT", "HSU_IPA_DATA_ACTIVITY_EVT", "HSU_TIMER_EVT",
    "HSU_BAM_SM_NIL_STATE", "FLOW_ENABLED_STATE", "FLOW_DISABLING_FROM_FORCE_SHUTDOWN",
    "FLOW_DISABLED_FROM_FORCE_SHUTDOWN", "DATA_ACTIVITY_WHILE_IN_FORCE_SHUTDOWN",
    "ENUMERATION_WITH_AP", "FLOW_DISABLING_FROM_SUSPEND", "FLOW_DISABLED_FROM_SUSPEND",
    "DATA_ACTIVITY_WHILE_SUSPENDED", "BOOTUP_FLOW_DISABLED",
    "SPEED_LOW", "SPEED_FULL", "SPEED_HIGH", "SPEED_SUPER", "SPEED_UNKNOWN",
    "NO_HSU_IFACE", "MS_HSU_IFACE", "DIAG_HSU_IFACE", "NMEA_HSU_IFACE", "SER3_HSU_IFACE",
    "SER4_HSU_IFACE", "SER5_HSU_IFACE", "SER6_HSU_IFACE", "DCI_HSU_IFACE", "VORX_HSU_IFACE",
    "VEXA_HSU_IFACE", "CSVT_HSU_IFACE", "NET1_HSU_IFACE", "NET2_HSU_IFACE", "NET3_HSU_IFACE",
    "NET4_HSU_IFACE", "NET5_HSU_IFACE", "NET6_HSU_IFACE", "NET7_HSU_IFACE", "NET8_HSU_IFACE",
    "MBIM_HSU_IFACE", "GNSS_HSU_IFACE", "IPCR_HSU_IFACE", "AUDIO_HSU_IFACE", "NUM_OF_HSU_IFACE",
    "HSU_CLKMGR__CLK_OFF", "HSU_CLKMGR__CLK_ON", "HSU_CLKMGR__NPA__CLK_OFF",
    "HSU_CLKMGR__NPA__CLK_ON",
    "USB2_CI_CORE", "UNKNOWN_CORE",
    "PWR_EVNT_SW", "PWR_EVNT_PHY_L2", "PWR_EVNT_PHY_P3", "QMP_PHY_LFPS_IRQ", "QUSB2_PHY_IRQ",
    "GENERIC_WAKEUP_EVNT",
    "HSU_CHP9_REQ_GET_STATUS", "HSU_CHP9_REQ_CLEAR_FEATURE", "HSU_DUMMY_1",
    "HSU_CHP9_REQ_SET_FEATURE", "HSU_DUMMY_2", "HSU_CHP9_REQ_SET_ADDRESS",
    "HSU_CHP9_REQ_GET_DESCRIPTOR", "HSU_CHP9_REQ_SET_DESCRIPTOR",
    "HSU_CHP9_REQ_GET_CONFIGURATION", "HSU_CHP9_REQ_SET_CONFIGURATION",
    "HSU_CHP9_REQ_GET_INTERFACE", "HSU_CHP9_REQ_SET_INTERFACE", "HSU_CHP9_REQ_SYNCH_FRAME",
    "HSU_CHP9_OUT_OF_CMD",
    "GET_DESCRIPTOR_INVALID", "GET_DEVICE_DESCRIPTOR", "GET_CONFIG_DESCRIPTOR",
    "GET_STRING_DESCRIPTOR", "GET_INTERFACE_DESCRIPTOR", "GET_ENDPOINT_DESCRIPTOR",
    "GET_DEVICE_QUALIFIER_DESCRIPTOR", "GET_OTHER_SPEED_CONFIG_DESCRIPTOR",
    "GET_INTERFACE_POWER_DESCRIPTOR", "GET_OTG_DESCRIPTOR", "GET_DEBUG_DESCRIPTOR",
    "GET_INTERFACE_ASSOCIATION_DESCRIPTOR", "GET_0x0C", "GET_0x0D", "GET_0x0E",
    "GET_BOS_DESCRIPTOR", "GET_DEVICE_CAPABILITY", "GET_DEVICE_DESCRIPTOR_OUT_OF_ULOG",
    "TX_CDC_TRANSFER_ERROR", "TX_CDC_TRANSFER_OK", "TX_CDC_TRANSFER_CANCELLED",
    "RX_CDC_TRANSFER_ERROR", "RX_CDC_TRANSFER_OK", "RX_CDC_TRANSFER_CANCELLED",
    "SNPS_CTRL_EVT_UNKNOWN", "SNPS_CTRL_EVT_XFER_COMPLETE", "SNPS_CTRL_EVT_XFER_NOTREADY",
    "SNPS_CTRL_EVT_XFER_ERROR", "SNPS_CTRL_EVT_CORE_REQ",
};
// These four tie a base constant to the first name of its group, so an entry added or dropped
// ahead of a group stops the build instead of shifting its names in the logs.
static_assert(kNames[HSU_NAME_SPEED] == std::string_view("SPEED_LOW"));
static_assert(kNames[HSU_NAME_CLK] == std::string_view("HSU_CLKMGR__CLK_OFF"));
static_assert(kNames[HSU_NAME_PWR_EVT] == std::string_view("PWR_EVNT_SW"));
static_assert(kNames[HSU_NAME_SNPS_CTRL] == std::string_view("SNPS_CTRL_EVT_UNKNOWN"));

constexpr uint32_t kEventCount = 64;
constexpr uint32_t kEventRing = 8;
// Event n is kept in g_events[n - 1]. Times are the low 32 bits of the 19.2 MHz counter, even in
// the 64-bit ring, and wrap after about 223 seconds, so compare them by unsigned 32-bit
// subtraction.
struct EventCounter {
  uint32_t flags;
  uint32_t count;
  uint8_t id;
  uint8_t ring_index;
  uint32_t last_time;
  std::array<uint64_t, kEventRing> ring;
};
std::array<EventCounter, kEventCount> g_events{};

std::array<uint8_t, 5> g_markers{};

// One entry that each mark overwrites; hsu_core_trace_mark fills it by position, so the field
// order matters.
struct CoreTrace {
  uint64_t timestamp;
  uint8_t mark;
  uint32_t value;
};
CoreTrace g_core_trace{};
hsu_xfer_trace_t g_xfer_trace{};
hsu_dma_trace_t g_dma_trace{};

// The logs live in the boot's heap, the counters and traces are that
// boot's: the next boot opens its logs afresh.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  // Clearing the handle alone is enough: the next write finds it null and opens the log again from
  // the size and name that stay in the table.
  for (LogEntry &e : g_logs) e.handle = nullptr;
  g_total_log_bytes = 0;
  g_events = {};
  g_markers = {};
  g_core_trace = CoreTrace{};
  g_xfer_trace = hsu_xfer_trace_t{};
  g_dma_trace = hsu_dma_trace_t{};
});

using IrqMask = RtosIrqMask;

// Opens the log on its first use, so callers need no set-up call. A log that interrupt handlers
// write to must therefore be open before they run.
ULogHandle checked_handle(uint32_t log_id, const char *fmt) {
  if (log_id >= HSU_LOG_COUNT || fmt == nullptr) ERR_FATAL_AT("hsu_log", __LINE__, log_id, 0, 0);
  if (g_logs[log_id].handle == nullptr) hsu_ulog_open(log_id);
  return g_logs[log_id].handle;
}

// The common path of every log write. nargs says how many of the passed words are stored, so it
// must match what the format consumes; words passed beyond it are ignored.
void write_words(uint32_t log_id, const char *fmt, uint32_t nargs, ...) {
  ULogHandle h = checked_handle(log_id, fmt);
  va_list ap;
  va_start(ap, nargs);
  {
    // The mask covers the append alone. checked_handle stays outside it because it may have to
    // create the log.
    IrqMask m;
    ULogFront_RealTimeVprintf(h, nargs, fmt, ap);
  }
  va_end(ap);
}

// Hands the pointer back so that the check fits inside an argument list; a null name stops the
// system here, before anything reaches the ring.
const char *checked_name(const char *fn) {
  if (fn == nullptr) ERR_FATAL_AT("hsu_log", __LINE__, 0, 0, 0);
  return fn;
}

}  // namespace

extern "C" {

void hsu_ulog_open(uint32_t log_id) {
  if (log_id >= HSU_LOG_COUNT) ERR_FATAL_AT("hsu_log", __LINE__, log_id, 0, 0);
  LogEntry &e = g_logs[log_id];
  // A repeated open keeps the ring and its contents, and does not count the size twice.
  if (e.handle != nullptr) return;
  if (ULogFront_RealTimeInit(&e.handle, e.name, e.size, ULOG_MEM_HEAP, ULOG_LOCK_NONE) != 0 ||
      e.handle == nullptr)
    ERR_FATAL_AT("hsu_log", __LINE__, log_id, 0, 0);
  // Added before the first line is written, so the total in that line includes this log: if
  // usb_data is the first one opened, it reports 16384.
  g_total_log_bytes += e.size;
  IrqMask m;
  ULogFront_RealTimePrintf(e.handle, 2, "ulog_type %s, total_ulog %u, init_success", e.name,
                           g_total_log_bytes);
}

uint32_t hsu_ulog_total_bytes(void) { return g_total_log_bytes; }

void hsu_ulog_0(uint32_t id, const char *fmt) { write_words(id, fmt, 0); }
// The number in these names counts the argument words, with the function name as the first, so the
// format must begin with a %s for it.
void hsu_ulog_1(uint32_t id, const char *fmt, const char *fn) {
  write_words(id, fmt, 1, checked_name(fn));
}
void hsu_ulog_2(uint32_t id, const char *fmt, const char *fn, uintptr_t a1) {
  write_words(id, fmt, 2, checked_name(fn), a1);
}
void hsu_ulog_3(uint32_t id, const char *fmt, const char *fn, uintptr_t a1, uintptr_t a2) {
  write_words(id, fmt, 3, checked_name(fn), a1, a2);
}
void hsu_ulog_4(uint32_t id, const char *fmt, const char *fn, uintptr_t a1, uintptr_t a2,
                uintptr_t a3) {
  write_words(id, fmt, 4, checked_name(fn), a1, a2, a3);
}
void hsu_ulog_5(uint32_t id, const char *fmt, const char *fn, uintptr_t a1, uintptr_t a2,
                uintptr_t a3, uintptr_t a4) {
  write_words(id, fmt, 5, checked_name(fn), a1, a2, a3, a4);
}
void hsu_ulog_6(uint32_t id, const char *fmt, const char *fn, uintptr_t a1, uintptr_t a2,
                uintptr_t a3, uintptr_t a4, uintptr_t a5) {
  write_words(id, fmt, 6, checked_name(fn), a1, a2, a3, a4, a5);
}

// Takes the index into the whole table, with the group's base already added. The names are
// literals, so the pointer can be stored in a log line as it is.
const char *hsu_ulog_name(uint32_t index) {
  if (index >= HSU_NAME_COUNT) ERR_FATAL_AT("hsu_log", __LINE__, index, 0, 0);
  return kNames[index];
}

// Writes the name of value, then nwords of the three extra words. SPEED_HIGH is 2 and its group
// starts at 31, giving entry 33. Only the sum is range-checked, so the caller must keep value
// within its group: 5 with the speed base would give entry 36, NO_HSU_IFACE.
void hsu_ulog_enum(uint32_t id, const char *fmt, uint32_t value, uint32_t base, uint32_t nwords,
                   uintptr_t w1, uintptr_t w2, uintptr_t w3) {
  const char *name = hsu_ulog_name(value + base);
  if (nwords > 3) ERR_FATAL_AT("hsu_log", __LINE__, nwords, 0, 0);
  write_words(id, fmt, 1 + nwords, name, w1, w2, w3);
}

// As hsu_ulog_enum, but with two names, each from its own group, ahead of at most one extra word.
void hsu_ulog_enum2(uint32_t id, const char *fmt, uint32_t v1, uint32_t b1, uint32_t v2,
                    uint32_t b2, uint32_t nwords, uintptr_t w1) {
  const char *n1 = hsu_ulog_name(v1 + b1);
  const char *n2 = hsu_ulog_name(v2 + b2);
  if (nwords > 1) ERR_FATAL_AT("hsu_log", __LINE__, nwords, 0, 0);
  write_words(id, fmt, 2 + nwords, n1, n2, w1);
}

// The id is checked before the core, so a bad id is fatal for any core, while a good id on a core
// other than 0 is dropped.
void hsu_event_record(uint32_t event_id, uint32_t core) {
  if (event_id < 1 || event_id > kEventCount) ERR_FATAL_AT("hsu_log", __LINE__, event_id, 0, 0);
  if (core != 0) return;
  // Tasks and interrupt handlers may record the same event. Taking the time under the mask as well
  // keeps the ring slots in time order.
  IrqMask m;
  EventCounter &e = g_events[event_id - 1];
  const uint32_t now = static_cast<uint32_t>(hsu_timestamp_get());
  e.last_time = now;
  e.ring[e.ring_index] = now;
  e.id = static_cast<uint8_t>(event_id);
  e.flags = 0;
  e.count++;
  // Points at the oldest slot once the ring is full: after eight records it is back at 0, and the
  // ninth replaces the first.
  e.ring_index = static_cast<uint8_t>((e.ring_index + 1) % kEventRing);
}

uint32_t hsu_event_count(uint32_t event_id, uint32_t core) {
  if (event_id < 1 || event_id > kEventCount) ERR_FATAL_AT("hsu_log", __LINE__, event_id, 0, 0);
  return core == 0 ? g_events[event_id - 1].count : 0;
}

// ring_index is a slot, not an age: the newest time is in slot (count - 1) % 8, so after 9 records
// it is slot 0 and the oldest is slot 1. A slot not yet written reads 0.
uint32_t hsu_event_time(uint32_t event_id, uint32_t ring_index) {
  if (event_id < 1 || event_id > kEventCount || ring_index >= kEventRing)
    ERR_FATAL_AT("hsu_log", __LINE__, event_id, ring_index, 0);
  return static_cast<uint32_t>(g_events[event_id - 1].ring[ring_index]);
}

// The system counter that the kernel's timer frame reads.
uint64_t hsu_timestamp_get(void) { return zelt_timetick_get(); }

// This and hsu_marker_clear work on slot 3 alone; the other slots change through
// hsu_marker_set_at.
void hsu_marker_set(uint8_t value) { g_markers[3] = value; }
void hsu_marker_clear(void) { g_markers[3] = 0; }
// An index of 5 or more is ignored rather than fatal, unlike a bad log or event id.
void hsu_marker_set_at(uint32_t index, uint8_t value) {
  if (index < g_markers.size()) g_markers[index] = value;
}
// Copies all five bytes. The array bound in the parameter is not enforced by the language, so the
// caller must provide the room.
void hsu_marker_snapshot(uint8_t out[5]) {
  if (out == nullptr) ERR_FATAL_AT("hsu_log", __LINE__, 0, 0, 0);
  std::memcpy(out, g_markers.data(), g_markers.size());
}
void hsu_trace_hook(void) {}

// Replaces the previous entry, under the mask so that an interrupt cannot mix the fields of two
// calls.
void hsu_event_log(uint16_t code, uintptr_t handle, uint32_t value) {
  IrqMask m;
  g_dma_trace = {hsu_timestamp_get(), code, handle, value, zelt_thread_get_id()};
}
void hsu_dma_trace_last(hsu_dma_trace_t *out) {
  if (out != nullptr) *out = g_dma_trace;
}

void hsu_xfer_trace_point(uint8_t code, uint32_t arg) {
  IrqMask m;
  g_xfer_trace = {hsu_timestamp_get(), code, arg};
}
void hsu_xfer_trace_last(hsu_xfer_trace_t *out) {
  if (out == nullptr) return;
  // Keeps an interrupt from replacing the entry halfway through the copy.
  IrqMask m;
  *out = g_xfer_trace;
}

void hsu_core_trace_mark(uint8_t mark, uint32_t value) {
  IrqMask m;
  g_core_trace = {hsu_timestamp_get(), mark, value};
}

}  // extern "C"
