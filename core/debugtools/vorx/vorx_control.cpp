// Hardware trace control: the trace clock client, the drivers, the sinks
// and the control's diagnostic commands (subsystem 90, 0x100-0x104,
// 0x130-0x139, 0x146, 0x147, 0x1FE, 0x1FF).
//
// One control record under the control mutex; every operation takes it,
// readies the drivers and calls them. Nothing here stops the system.
//
// The numbered operations of the cross-trigger, monitor and aggregator
// drivers behind 0x134-0x139, 0x146 and 0x147 are those of vorx_dal.h:
// 0x146's "operation n" is the monitor driver's slot 8 + n.
//
// Sinks: 0 (the ETF's circular buffer), 1 (memory through the ETR: the
// reserved trace memory is a block of the default heap, which lies in
// simulated RAM), 2 (hardware FIFO), 3 (the ETR's USB path into the USB
// trace port 0x0214, whose host open and close start and stop it), 4 (the
// ETR's memory, sent on that port each sink-timer period) and 6 (the
// replicator's second output to the SD card); 5, 7 and above are refused
// with 3.
//
// Decisions: sink 3 also puts the TMC in mode 3 before it opens the port,
// so that the host's open starts a sink whose records reach the port. The
// sink timer of sink 4 drains what the ETR wrote since the last period
// into the stream. The CSR's pipe from the ETR towards the port follows the
// host's open and close; the BAM pipes behind it are the USB stack's to
// switch (vorx_usb_bam.cpp).
#include <atomic>
#include <cstring>

#include "crash_dump.h"
#include "diag.h"
#include "err.h"
#include "hw/trace.h"
#include "product_dump.h"
#include "sio.h"
#include "timer.h"
#include "timetick.h"
#include "tlmm_dal.h"
#include "hw/hw.h"
#include "memheap.h"
#include "dsm.h"
#include "dsm_queue.h"
#include "vorx_dal.h"
#include "vorx_internal.h"
#include "vorx_regs.h"
#include "zelt.h"
#include "zelt_boot.h"

using namespace vorx_internal;

namespace {

constexpr uint32_t kImemPage = 0x08628000u, kImemWordOffset = 0x728u;
constexpr uint32_t kEtrDefaultBytes = 0xFA000u;
constexpr uint32_t kSinkTimerDefaultUs = 1000000u;
constexpr uint32_t kReservedBytes = 0x10000u;
constexpr uint32_t kReadMax = 4000;
constexpr uint8_t kNoSink = 0xFF;

struct Control {
  bool initialised = false;
  uint32_t debug_allowed = 0;
  bool clock_client = false;
  DalDeviceHandle *tmc = nullptr, *funnel = nullptr, *stm = nullptr, *hwevent = nullptr;
  DalDeviceHandle *cti = nullptr, *tpdm = nullptr, *tpda = nullptr;
  uint8_t sink = kNoSink;
  bool running = false;
  uint8_t etm = 0;
  uint32_t etr_bytes = kEtrDefaultBytes;
  uint32_t sink_timer_us = kSinkTimerDefaultUs;
  void *reserved = nullptr;
  uint32_t reserved_addr = 0, reserved_bytes = 0;
  bool sd_vote = false;
} g_c;

zelt_lazy_pimutex g_mu;
std::atomic<vorx_agent_config_fn> g_agent_config{nullptr};
int g_fuse = -1;

// The trace-save area: a header word, three parts the boot loader's dump
// table names (each records its data's address at +0x28 and its length at
// +0x30; a saved part carries the mark in its first word), made once.
constexpr uint32_t kSaveMagic = 0x5D1DB1BFu, kSavedMark = 0x42445953u;
constexpr uint32_t kSaveBytes = 0x12000u;
constexpr uint32_t kPartAddr = 0x28, kPartLen = 0x30;
constexpr uint32_t kRegisterBytes = 0x1000u;
struct SavePart {
  uint32_t off, data_off, len, id;
};
// The ETF's registers, the ETR's registers, the ETF's trace memory.
constexpr SavePart kParts[] = {{0x1000, 0x2000, 0x1000, 0x101}, {0x3000, 0x4000, 0x1000, 0x100}, {0x5000, 0x6000, 0xC000, 0xF0}};
uint8_t *g_save = nullptr;

void wr32_at(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}
uint32_t rd32_at(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }

void vorx_crash_save_init() {
  if (g_save) return;
  g_save = static_cast<uint8_t *>(zelt_calloc(1, kSaveBytes));
  const uint32_t pa = g_save ? hw_phys_addr(g_save) : 0;
  if (!pa) return;
  wr32_at(g_save, kSaveMagic);
  for (const SavePart &p : kParts) {
    wr32_at(g_save + p.off + kPartAddr, pa + p.data_off);
    wr32_at(g_save + p.off + kPartLen, p.len);
    uint32_t entry[BOOT_DUMP_ENTRY_WORDS] = {};
    entry[BOOT_DUMP_ENTRY_ID / 4] = p.id;
    entry[BOOT_DUMP_ENTRY_TYPE / 4] = BOOT_DUMP_TYPE_REGION;
    entry[BOOT_DUMP_ENTRY_ADDR / 4] = pa + p.off;
    (void)dump_table_add(entry);  // no table on a boot without the dump cookie
  }
  (void)err_fatal_cb_register(vorx_crash_save);
}

// A block's registers, but not its read-data registers (offsets 16 and
// 36), whose reads would take data out of the buffer.
void save_registers(uint32_t base, uint8_t *out) {
  for (uint32_t off = 0; off < kRegisterBytes; off += 4)
    wr32_at(out + off, off == 16 || off == 36 ? 0u : hw_read32(base + off));
}

int stm_param(uint32_t id, uint32_t v) { return vorx_dal_call(g_c.stm, VORX_STM_SET_PARAM, id, v, 0); }
int stm_get(uint32_t id, int32_t *out) { return vorx_dal_call(g_c.stm, VORX_STM_GET_PARAM, id, reinterpret_cast<uintptr_t>(out), 0); }
int tmc(uint32_t slot, uintptr_t a = 0, uintptr_t b = 0, uintptr_t c = 0) { return vorx_dal_call(g_c.tmc, slot, a, b, c); }

constexpr uint32_t kVersion = VORX_STM_INTERFACE_VERSION;
bool attach_id(uint32_t id, DalDeviceHandle **h) {
  return *h || (DAL_DeviceAttachEx(nullptr, id, kVersion, h) == 0 && *h);
}
bool attach_name(const char *n, DalDeviceHandle **h) {
  return *h || (DAL_StringDeviceAttachEx(nullptr, n, kVersion, h) == 0 && *h);
}

// Attaches what is not attached yet, stopping at the first failure.
int attach_devices() {
  if (!g_c.tmc) {
    if (!attach_name(VORX_TMC_NAME, &g_c.tmc)) return VORX_NOT_READY;
    g_c.sink = 0;  // the memory controller is not configured yet
    vorx_crash_save_init();
  }
  if (!attach_id(VORX_DEVICE_FUNNEL, &g_c.funnel)) return VORX_NOT_READY;
  if (!g_c.stm) {
    if (!attach_id(VORX_DEVICE_STM_CONFIG, &g_c.stm)) return VORX_NOT_READY;
    if (vorx_dal_call(g_c.stm, VORX_STM_SET_PARAM, 0, 0, 0) != 0) return VORX_NOT_READY;
  }
  if (!attach_name(VORX_HWEVENT_NAME, &g_c.hwevent) || !attach_name(VORX_CTI_NAME, &g_c.cti) ||
      !attach_name(VORX_TPDM_NAME, &g_c.tpdm) || !attach_name(VORX_TPDA_NAME, &g_c.tpda))
    return VORX_NOT_READY;
  return 0;
}

// Makes every trace device ready, stopping at the first failure: 0, 2 (no
// clock client, an attach or the trace macrocell's first call failed) or 5
// (trace not permitted). The clock client is made only where trace is
// permitted, so that is asked first and 5 stays distinct. A device
// attached once stays attached; with all seven, nothing more is done.
// Caller holds g_mu.
int vorx_ensure_devices() {
  if (!g_c.debug_allowed) return VORX_NO_DEBUG;
  if (!g_c.clock_client) return VORX_NOT_READY;
  if (g_c.tmc && g_c.funnel && g_c.stm && g_c.hwevent && g_c.cti && g_c.tpdm && g_c.tpda) return 0;
  // The devices are reached with the trace clock on. The vote is the
  // sink's, as on the one "vorx" client: it stays only while a sink runs,
  // and a sink that stops lets it go.
  vorx_internal::clock_vote(vorx_internal::kClockVoterSink, true);
  const int rc = attach_devices();
  if (!g_c.running) vorx_internal::clock_vote(vorx_internal::kClockVoterSink, false);
  return rc;
}

template <typename F>
int op(F &&f) {
  if (!g_c.initialised) return VORX_NOT_READY;
  zelt_pimutex_guard g(g_mu.get());
  if (int rc = vorx_ensure_devices()) return rc;
  return f();
}

// ---- the sink timer and the USB trace port (sinks 3 and 4) ------------------
// The USB trace stream belongs to the control from its open to the close
// completion; the DTR handler (the USB driver's context, no lock) and the
// sink timer's callback (the timer task, no lock) read its id and the
// drain position, which only the opener and they change.
constexpr sio_port_id_type kUsbTracePort = 0x0214;
struct UsbTrace {
  sio_open_type open{};
  std::atomic<sio_stream_id_type> stream{SIO_NO_STREAM_ID};
  std::atomic<bool> pipe{false};  // opened in the sink-3 form: the ETR feeds the port
  bool queue_made = false;
  dsm_watermark_type tx{};
  q_type tx_backing{};
  struct {
    dsm_pool_mgmt_table_type *pool;
    uint32_t flag;
  } driver_param{};
  std::atomic<uint32_t> drained{0};  // ETR address sink 4 has sent up to (0: from the start)
};
UsbTrace g_usb;

timer_type g_sink_timer{};
bool g_sink_timer_made = false;

// The save area is in the boot's heap, the USB stream, its queue and the
// sink timer are the boot's, and the fuse is read through the boot's DAL:
// a later boot's crash save wrote to the last boot's area.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_save = nullptr;
  g_usb.open = sio_open_type{};
  g_usb.stream = SIO_NO_STREAM_ID;
  g_usb.pipe = false;
  g_usb.queue_made = false;
  g_usb.tx = dsm_watermark_type{};
  g_usb.tx_backing = q_type{};
  g_usb.driver_param = {};
  g_usb.drained = 0;
  g_sink_timer = timer_type{};
  g_sink_timer_made = false;
  g_fuse = -1;
});

bool timed_sink() { return g_c.sink == 4; }

// Sink 4's period: what the ETR wrote since the last period goes out on
// the USB trace stream (at most one buffer's worth; older records the ETR
// overwrote meanwhile are lost, as in any circular buffer).
void sink_drain(timer_cb_data_type) {
  const sio_stream_id_type s = g_usb.stream;
  const uint32_t base = g_c.reserved_addr, size = g_c.etr_bytes & ~3u;
  uint32_t rwp = 0;
  if (s == SIO_NO_STREAM_ID || !base || !size || tmc(VORX_TMC_WRITE_POINTER, reinterpret_cast<uintptr_t>(&rwp)) != 0 ||
      rwp < base || rwp >= base + size)
    return;
  uint32_t from = g_usb.drained ? g_usb.drained.load() : base;
  dsm_item_type *chain = nullptr;
  while (from != rwp) {
    const uint32_t end = rwp > from ? rwp : base + size;
    const void *p = hw_phys_ptr(from, end - from);
    if (!p || dsm_append(&chain, p, end - from, DSM_LARGE_ITEM_POOL, DSM_FILE_BASE, __LINE__) != end - from) break;
    from = end == base + size ? base : end;
  }
  g_usb.drained = from;
  if (chain) sio_transmit(s, chain);
}

int sink_timer_start() {
  if (!g_sink_timer_made) {
    if (timer_def_osal(&g_sink_timer, &timer_non_defer_group, TIMER_FUNC1_CB_TYPE, reinterpret_cast<void *>(sink_drain), 0) != 0)
      return VORX_FAIL;
    g_sink_timer_made = true;
  }
  g_usb.drained = 0;
  const uint32_t ms = g_c.sink_timer_us / 1000u;
  return timer_set(&g_sink_timer, ms, ms, TIME_UNIT_MSEC) == 0 ? 0 : (int)VORX_FAIL;
}

bool sink_timer_stop() {
  if (!g_sink_timer_made) return true;
  (void)timer_clr(&g_sink_timer, TIME_UNIT_MSEC);
  return true;
}

int common_start() {
  g_c.running = true;
  vorx_internal::clock_vote(vorx_internal::kClockVoterSink, true);
  if (tmc(VORX_TMC_ENABLE) != 0) return VORX_FAIL;
  int32_t on = 0;
  if (stm_get(VORX_STM_PARAM_ENABLE, &on) == 0 && on) {
    (void)stm_param(VORX_STM_PARAM_ENABLE, 0);
    (void)stm_param(VORX_STM_PARAM_ENABLE, 1);
  }
  if (timed_sink()) return sink_timer_start();
  return 0;
}

int common_stop() {
  if (timed_sink() && !sink_timer_stop()) return VORX_FAIL;
  g_c.running = false;
  vorx_internal::clock_vote(vorx_internal::kClockVoterSink, false);
  return tmc(VORX_TMC_DISABLE) == 0 ? 0 : VORX_FAIL;
}

// The host opening and closing the trace port starts and stops the sink;
// the CSR's pipe from the ETR follows.
// The ETR's pipe towards the USB trace port (sink 3's form only).
int usb_pipe(bool on) {
  if (!g_usb.pipe || g_usb.stream == SIO_NO_STREAM_ID) return VORX_FAIL;
  return tmc(VORX_TMC_USB_PIPE, on ? 1 : 0) == 0 ? 0 : (int)VORX_FAIL;
}

void usb_dtr_changed() {
  const sio_stream_id_type s = g_usb.stream;
  if (s == SIO_NO_STREAM_ID) return;
  uint8_t dtr = 0;
  sio_ioctl_param_type p{};
  p.out_byte = &dtr;
  sio_ioctl(s, SIO_IOCTL_GET_DTR, &p);
  if (dtr) {
    (void)usb_pipe(true);
    (void)common_start();
  } else {
    (void)common_stop();
    (void)usb_pipe(false);
  }
}

void usb_rx_discard(dsm_item_type **chain) { DSM_FREE_PACKET(chain); }
void usb_closed() { g_usb.stream = SIO_NO_STREAM_ID; }

// 0, or 1 when the port cannot be opened.
int usb_close();
int usb_open(bool sink3) {
  if (g_usb.stream != SIO_NO_STREAM_ID && g_usb.pipe != sink3) {
    // The port's form follows the sink: sink 3's hardware path carries no
    // software data, so sink 4 needs the port opened again (and back).
    (void)usb_close();
    if (g_usb.stream != SIO_NO_STREAM_ID) return VORX_FAIL;  // the close is still under way
  }
  if (g_usb.stream != SIO_NO_STREAM_ID) {
    usb_dtr_changed();
    return 0;
  }
  g_usb.open = sio_open_type{};
  if (!g_usb.queue_made) {
    dsm_queue_init(&g_usb.tx, 0x7FFFFFFFu, &g_usb.tx_backing);
    g_usb.queue_made = true;
  }
  const dsm_pool_mgmt_table_type *pool = DSM_LARGE_ITEM_POOL;
  const uint32_t mark = sink3 ? 0u : (uint32_t)pool->item_count * pool->item_size;
  dsm_set_low_wm(&g_usb.tx, mark);
  dsm_set_hi_wm(&g_usb.tx, mark);
  g_usb.driver_param = {DSM_LARGE_ITEM_POOL, sink3 ? 1u : 0u};
  g_usb.open.port_id = kUsbTracePort;
  g_usb.open.stream_mode = sink3 ? SIO_GENERIC_MODE : SIO_DS_AUTODETECT_MODE;
  g_usb.open.tx_queue = &g_usb.tx;
  g_usb.open.rx_func_ptr = usb_rx_discard;
  g_usb.open.open_param = &g_usb.driver_param;
  const sio_stream_id_type s = sio_open(&g_usb.open);
  if (s == SIO_NO_STREAM_ID) return VORX_FAIL;
  g_usb.pipe = sink3;
  g_usb.stream = s;
  sio_ioctl_param_type p{};
  p.callback = usb_dtr_changed;
  sio_ioctl(s, SIO_IOCTL_DTR_CB_ON, &p);
  usb_dtr_changed();  // a host already connected starts the sink now
  return 0;
}

// 0, or 2 when no stream is open.
int usb_close() {
  const sio_stream_id_type s = g_usb.stream;
  if (s == SIO_NO_STREAM_ID) return VORX_NOT_READY;
  sio_ioctl_param_type p{};
  sio_ioctl(s, SIO_IOCTL_DTR_CB_OFF, &p);
  g_usb.pipe = false;
  sio_close(s, usb_closed);
  return 0;
}

bool reserve_memory() {
  if (g_c.reserved) return true;
  g_c.reserved = zelt_malloc(kReservedBytes);
  if (!g_c.reserved) return false;
  g_c.reserved_addr = hw_phys_addr(g_c.reserved);
  g_c.reserved_bytes = g_c.reserved_addr ? kReservedBytes : 0;
  return g_c.reserved_addr != 0;
}

int sink_start(uint8_t s) {
  switch (s) {
    case 0:
    case 2:
      if (tmc(VORX_TMC_SET_MODE, s) != 0) return VORX_FAIL;
      return common_start();
    case 1:
      if (!reserve_memory() || tmc(VORX_TMC_SET_MODE, 1) != 0 ||
          tmc(VORX_TMC_SET_ETR_BUFFER, g_c.reserved_addr, g_c.reserved_bytes / 4) != 0)
        return VORX_FAIL;
      return common_start();
    case 3:
      // The ETR's USB path first, so that the host's open starts a sink
      // that feeds the port; then the port, whose DTR starts the rest.
      if (tmc(VORX_TMC_SET_MODE, 3) != 0) return VORX_FAIL;
      return usb_open(true);
    case 4:
      if (!reserve_memory()) return VORX_FAIL;
      if (g_c.reserved_bytes < g_c.etr_bytes) g_c.etr_bytes = g_c.reserved_bytes / 2;
      if (tmc(VORX_TMC_SET_MODE, 4) != 0 || tmc(VORX_TMC_SET_ETR_BUFFER, g_c.reserved_addr, g_c.etr_bytes / 4) != 0)
        return VORX_FAIL;
      return usb_open(false);
    case 6:
      if (tmc(VORX_TMC_SET_MODE, 6) != 0) return VORX_FAIL;
      g_c.sd_vote = true;  // "/pmic/client/sd", client "vorx"
      hw_write32(HW_SD_TRACE_CTL, HW_SD_TRACE_CTL_VALUE);
      hw_write32(HW_SD_TRACE_CFG, HW_SD_TRACE_CFG_VALUE);
      return common_start();
    default: return VORX_BAD_SINK;
  }
}

int sink_stop(uint8_t s) {
  if (s == 5 || s > 6) return VORX_BAD_SINK;
  if (s == 6) g_c.sd_vote = false;
  const int rc = common_stop();
  if (rc == 0 && s == 4) (void)usb_close();
  return rc;
}

// The processor's ETM: trace on or off under its trace id, then a wait
// (bounded) for its status to follow. 0, or 1 when it does not.
constexpr const char *kEtmFunnelPort = "port_apps_etm";
constexpr const char *kStmFunnelPort = "port_stm";
constexpr uint32_t kEtmTraceId = 0x20;
int etm_switch(bool on) {
  using namespace vorx_regs;
  changes(HW_ETM_BASE, 0, [&] {
    wr(HW_ETM_BASE, HW_ETM_TRACE_ID, kEtmTraceId);
    wr(HW_ETM_BASE, HW_ETM_PRGCTL, on ? 1u : 0u);
  });
  for (int i = 0; i < 100; i++) {
    if (((rd(HW_ETM_BASE, HW_ETM_STATUS) & HW_ETM_STATUS_IDLE) != 0) != on) return 0;
    rtos_thread_relinquish();
  }
  return VORX_FAIL;
}

// A block driver's answer as the tool's status: 0, 4 for a value the
// block refuses (a trigger, kind, dataset or index out of its range), 1
// for an unknown block or another failure.
int block_status(int32_t rc) {
  if (rc == 0) return 0;
  if (rc == VORX_DAL_UNKNOWN_NAME || rc == VORX_FAIL) return VORX_FAIL;
  return VORX_RANGE;
}

// An STM property as 0 or 1; 6 when the driver refuses.
int stm_flag(uint32_t id, uint8_t *on) {
  return op([&] {
    int32_t v = 0;
    if (stm_get(id, &v) != 0) return (int)VORX_REFUSED;
    *on = v ? 1 : 0;
    return 0;
  });
}

// The service's trigger type (1 input, 0 output) as the driver's (0 input,
// 1 output); another value stays another, which the driver refuses.
uint32_t driver_type(uint32_t type) {
  if (type == VORX_CTI_TRIGGER_IN) return CTI_TRIGGER_IN;
  return type == VORX_CTI_TRIGGER_OUT ? uint32_t(CTI_TRIGGER_OUT) : type;
}

}  // namespace

DalDeviceHandle *vorx_internal::tmc_handle() { return g_c.tmc; }

extern "C" {

uintptr_t vorx_imem_base(void) {
  auto *p = static_cast<uint8_t *>(hw_phys_ptr(kImemPage + kImemWordOffset, 4));
  return reinterpret_cast<uintptr_t>(p);
}

int vorx_fuse_check(void) {
  if (g_fuse >= 0) return g_fuse;
  // The vote "vorx_fuse_check" on "/clk/vorx" around the attach: the STM
  // configuration block answers only when debug is allowed.
  DalDeviceHandle *h = nullptr;
  g_fuse = DAL_DeviceAttach(nullptr, VORX_DEVICE_STM_CONFIG, &h) == 0 && h ? 1 : 0;
  return g_fuse;
}

int vorx_control(void) {
  g_c = Control{};
  g_usb.stream = SIO_NO_STREAM_ID;  // a new boot: no stream, no timer yet
  g_usb.pipe = false;
  g_sink_timer_made = false;
  (void)g_mu.get();
  g_c.initialised = true;
  g_c.debug_allowed = (uint32_t)vorx_fuse_check();
  g_c.clock_client = g_c.debug_allowed != 0;  // the client "vorx" on "/clk/vorx", required type
  if (g_c.clock_client) vorx_internal::clock_client_make();
  if (const auto *w = reinterpret_cast<const uint32_t *>(vorx_imem_base()); w && (*w >> 16) == 0x5144u && (*w & 0x5u)) {
    DalDeviceHandle *h = nullptr;
    if (DAL_StringDeviceAttach(VORX_HWEVENT_NAME, &h) == 0 && h) (void)vorx_dal_call(h, VORX_HWEVENT_APPLY, 0, 0, 0);
  }
  return 0;
}

int vorx_get_sink(uint8_t *sink) {
  return op([&] {
    uint32_t mode = 0;
    if (tmc(VORX_TMC_GET_MODE, reinterpret_cast<uintptr_t>(&mode)) != 0) return (int)VORX_FAIL;
    *sink = mode == 4 ? g_c.sink : (uint8_t)mode;
    return 0;
  });
}

int vorx_set_sink(uint8_t sink) {
  return op([&] {
    if (sink == 5 || sink > 6) return (int)VORX_BAD_SINK;
    if (sink == g_c.sink && (sink == 3 || sink == 4)) return 0;
    const uint8_t old = g_c.sink;
    if (int rc = sink_stop(old)) return rc;
    g_c.sink = sink;
    if (int rc = sink_start(sink)) {
      g_c.sink = old;
      (void)sink_start(old);
      return rc;
    }
    return 0;
  });
}

int vorx_get_stm(uint8_t *on) { return stm_flag(VORX_STM_PARAM_ENABLE, on); }

int vorx_set_stm(uint8_t on) {
  // As for the ETM: on, the funnel port first; off, the STM first.
  const auto stm = [&] { return op([&] { return stm_param(VORX_STM_PARAM_ENABLE, on) == 0 ? 0 : (int)VORX_REFUSED; }); };
  if (on) {
    if (int rc = vorx_funnel_set(kStmFunnelPort, 1)) return rc;
    return stm();
  }
  if (int rc = stm()) return rc;
  return vorx_funnel_set(kStmFunnelPort, 0);
}

int vorx_get_hwevent(uint8_t *on) { return stm_flag(VORX_STM_PARAM_HWEVENT, on); }

int vorx_set_hwevent(uint8_t on) {
  return op([&] {
    if (stm_param(VORX_STM_PARAM_HWEVENT, on) != 0) return (int)VORX_FAIL;
    if (on && vorx_dal_call(g_c.hwevent, VORX_HWEVENT_APPLY, 0, 0, 0) != 0) return (int)VORX_REFUSED;
    return 0;
  });
}

int vorx_hwevent_write(uint32_t reg, uint32_t value) {
  return op([&] {
    const int rc = vorx_dal_call(g_c.hwevent, VORX_HWEVENT_WRITE, reg, value, 0);
    return rc == 0 ? 0 : rc == 2 ? (int)VORX_NO_DEBUG : rc == 3 ? (int)VORX_RANGE : (int)VORX_FAIL;
  });
}

int vorx_funnel_set(const char *port, uint8_t on) {
  return op([&] { return vorx_dal_call(g_c.funnel, VORX_FUNNEL_SET, reinterpret_cast<uintptr_t>(port), on, 0) == 0 ? 0 : (int)VORX_FAIL; });
}

int vorx_cti_map(const char *block, uint8_t type, uint8_t trigger, uint8_t channel, uint8_t map) {
  return op([&] {
    return block_status(vorx_dal_call(g_c.cti, map ? VORX_CTI_MAP : VORX_CTI_UNMAP, reinterpret_cast<uintptr_t>(block),
                                      trigger, channel | driver_type(type) << 16));
  });
}

int vorx_cti_reset(const char *block) {
  return op([&] { return block_status(vorx_dal_call(g_c.cti, VORX_CTI_RESET, reinterpret_cast<uintptr_t>(block), 0, 0)); });
}

void vorx_agent_config_source_set(vorx_agent_config_fn fn) { g_agent_config = fn; }


int vorx_set_etm(uint8_t on) {
  // On: the funnel port first, so that the trace's start gets through;
  // off: the ETM first, so that its end does.
  if (on) {
    if (int rc = vorx_funnel_set(kEtmFunnelPort, 1)) return rc;
    if (int rc = op([] { return etm_switch(true); })) return rc;
  } else {
    if (int rc = op([] { return etm_switch(false); })) return rc;
    if (int rc = vorx_funnel_set(kEtmFunnelPort, 0)) return rc;
  }
  g_c.etm = on ? 1 : 0;
  return 0;
}

int vorx_get_etm(uint8_t *on) {
  *on = g_c.etm;
  return g_c.initialised ? 0 : (int)VORX_NOT_READY;
}

int vorx_flush(void) {
  return op([] { return tmc(VORX_TMC_FLUSH, 0) == 0 ? 0 : (int)VORX_FAIL; });
}

// On the failing thread, interrupts masked: registers only, no lock.
void vorx_crash_save(void) {
  if (!g_save) return;
  const bool etf = (hw_read32(HW_ETF_BASE + HW_TMC_CTL) & 1u) && hw_read32(HW_ETF_BASE + HW_TMC_MODE) == 0;
  const bool etr = (hw_read32(HW_ETR_BASE + HW_TMC_CTL) & 1u) != 0;
  if (!etf && !etr) return;
  const uint32_t base = etf ? HW_ETF_BASE : HW_ETR_BASE;
  hw_write32(base + HW_TRACE_LOCK_ACCESS, HW_TRACE_UNLOCK_KEY);
  hw_write32(base + HW_TMC_FFCR, hw_read32(base + HW_TMC_FFCR) | HW_TMC_FFCR_FLUSH | HW_TMC_FFCR_STOP_ON_FLUSH);
  for (int i = 0; i < 1000 && !(hw_read32(base + HW_TMC_STS) & HW_TMC_STS_READY); i++) {
  }
  for (uint32_t i = 0; i < 2; i++) {
    uint8_t *part = g_save + kParts[i].off;
    if (rd32_at(part) == kSavedMark) continue;
    save_registers(i == 0 ? HW_ETF_BASE : HW_ETR_BASE, g_save + kParts[i].data_off);
    wr32_at(part, kSavedMark);
  }
  uint8_t *mem = g_save + kParts[2].off;
  if (etf && rd32_at(mem) != kSavedMark) {
    uint32_t n = 0;
    for (uint32_t w; n + 4 <= kParts[2].len && (w = hw_read32(HW_ETF_BASE + HW_TMC_RRD)) != HW_TMC_EMPTY_WORD; n += 4)
      wr32_at(g_save + kParts[2].data_off + n, w);
    wr32_at(mem + kPartLen, n);
    wr32_at(mem, kSavedMark);
  }
  hw_write32(base + HW_TRACE_LOCK_ACCESS, HW_TRACE_LOCK_KEY);
}

const uint8_t *vorx_crash_save_area(uint32_t *bytes) {
  if (bytes) *bytes = g_save ? kSaveBytes : 0;
  return g_save;
}

int vorx_read(uint8_t *buf, uint32_t len, uint32_t *got) {
  return op([&] { return tmc(VORX_TMC_READ, reinterpret_cast<uintptr_t>(buf), len, reinterpret_cast<uintptr_t>(got)) == 0 ? 0 : (int)VORX_FAIL; });
}

}  // extern "C"

// ---- diagnostic commands ---------------------------------------------------------
namespace {

uint16_t rd16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
void wr16(uint8_t *p, uint32_t v) { p[0] = (uint8_t)v, p[1] = (uint8_t)(v >> 8); }
uint8_t *rsp(const uint8_t *q, uint32_t len) { return diag_rsp(q, len); }
void status(const uint8_t *q, int st) { diag_status(q, st); }
void error(uint8_t code, const void *req, uint16_t len) { diag_error(code, req, len); }

const char *funnel_name(uint8_t i) {
  static const char *const kNames[] = {"port_rpm",        "port_mpss",       "port_adsp",  "port_system_noc",
                                       "port_apps_etm",   "port_mmss_noc",   "port_peripheral_noc", nullptr,
                                       "port_rpm_itm",    "port_mmss",       "port_vavora", "port_bimc",
                                       "port_modem",      "port_ocmem_noc",  nullptr,      "port_stm",
                                       "port_debug_ui"};
  const char *n = i < sizeof kNames / sizeof kNames[0] ? kNames[i] : nullptr;
  return n ? n : "invalid";
}

void trace_memory(const uint8_t *q, uint16_t len) {
  const uint16_t sub = rd16(q + 4);
  static constexpr uint16_t kMin[] = {0, 9, 16, 9, 12, 12};
  if (sub >= 1 && sub <= 5 && len < kMin[sub]) {
    error(DIAG_BAD_LEN_F, q, len);
    return;
  }
  if (!g_c.initialised) {
    error(VORX_NOT_READY, q, len);
    return;
  }
  const uint32_t arg = len >= 12 ? rd32(q + 8) : (len >= 9 ? q[8] : 0);
  uint8_t *r = rsp(q, sub == 2 ? 12 + kReadMax : 8);
  if (!r) return;
  wr16(r + 4, sub);
  uint32_t st = 0;
  switch (sub) {
    case 1: st = (uint32_t)vorx_flush(); break;
    case 2: {
      const uint32_t want = arg < kReadMax ? arg : kReadMax;
      uint32_t got = 0;
      st = (uint32_t)vorx_read(r + 12, want, &got);
      wr32(r + 8, got);
      diagpkt_shorten(r, 12 + got);
      break;
    }
    case 3: {
      zelt_pimutex_guard g(g_mu.get());
      st = (uint32_t)(vorx_ensure_devices() ? vorx_ensure_devices() : (common_stop() | common_start()));
      break;
    }
    case 4:
      if (arg < 16 || arg > g_c.reserved_bytes) st = VORX_RANGE;
      else g_c.etr_bytes = arg;
      break;
    case 5:
      if (arg < 100) st = VORX_RANGE;
      else g_c.sink_timer_us = arg * 1000u;
      break;
    default: st = VORX_FAIL; break;
  }
  wr16(r + 6, st);
  diagpkt_rsp_commit(r);
}

void test_cmd(const uint8_t *q, uint16_t len) {
  const uint8_t sub = q[4];
  int st = VORX_FAIL;
  if (sub == 1) {
    st = tracer_test_data(q[5]);
  } else if (sub == 2) {
    st = len < 7 ? 7 : vorx_funnel_set(q[5] == 0xFF ? VORX_FUNNEL_ALL : funnel_name(q[5]), q[6]);
  } else if (sub == 3) {
    if (len < 21) {
      st = 7;
    } else {
      const int t = tracer_test_events(q[5], q[6]);
      st = t == 0 ? 0 : t == 2 ? 7 : t == 3 ? 3 : 1;
    }
  }
  status(q, st);
}

// The cross-trigger block named at bytes 4 to 66, ended at byte 67.
struct BlockName {
  char text[VORX_BLOCK_NAME_BYTES];
  explicit BlockName(const uint8_t *q) {
    std::memcpy(text, q + 4, VORX_BLOCK_NAME_BYTES - 1);
    text[VORX_BLOCK_NAME_BYTES - 1] = 0;
  }
};

int cti_call(uint32_t slot, const char *block, uintptr_t a, uintptr_t b) {
  return op([&] { return block_status(vorx_dal_call(g_c.cti, slot, reinterpret_cast<uintptr_t>(block), a, b)); });
}

// 0x137: status, count and the enables of the kind at byte 68, each word
// big-endian.
void cti_read(const uint8_t *q) {
  vorx_cti_enables e{};
  const int st = cti_call(VORX_CTI_READ, BlockName(q).text, driver_type(q[68]), reinterpret_cast<uintptr_t>(&e));
  uint8_t *r = rsp(q, 6 + 4 * VORX_CTI_MAX_TRIGGERS);
  if (!r) return;
  r[4] = (uint8_t)st;
  r[5] = st == 0 ? (uint8_t)e.count : 0;
  for (uint32_t i = 0; i < VORX_CTI_MAX_TRIGGERS; i++)
    for (int k = 0; k < 4; k++) r[6 + 4 * i + k] = (uint8_t)(e.words[i] >> (24 - 8 * k));
  diagpkt_rsp_commit(r);
}

// Routes a trace signal to a pin: {pin, function, direction}.
struct DebugPin {
  uint8_t pin, function, direction;
};
constexpr DebugPin kDebugPins[] = {{62, 1, 1}, {62, 2, 0}, {8, 6, 1},  {9, 6, 0},  {52, 2, 1}, {53, 2, 0},
                                   {63, 1, 0}, {63, 2, 1}, {67, 1, 1}, {70, 1, 0}, {92, 3, 1}, {93, 3, 0}};
constexpr uint32_t kPinEnabled = 0x20000000u, kPinShift = 4, kPinDirection = 0x4000u;
DalDeviceHandle *g_tlmm = nullptr;

int debug_pin(uint8_t entry) {
  if (entry >= sizeof kDebugPins / sizeof kDebugPins[0]) return VORX_RANGE;
  return op([&] {
    if (!attach_id(DALDEVICEID_TLMM, &g_tlmm)) return (int)VORX_NOT_READY;
    const DebugPin &d = kDebugPins[entry];
    const uint32_t word = d.function | (uint32_t)d.pin << kPinShift | d.direction * kPinDirection | kPinEnabled;
    return vorx_dal_call(g_tlmm, TLMM_SLOT_CONFIG, word, 1, 0) == 0 ? 0 : (int)VORX_FAIL;
  });
}

const char *monitor_name(uint8_t id) {
  struct Row {
    uint8_t id;
    const char *name;
  };
  static constexpr Row kMonitors[] = {{0, "vorx"},      {2, "modem_mcmb"}, {3, "nav"},       {6, "swao_mcmb"},
                                      {9, "modem_dsb"}, {10, "vsense"},    {18, "ddr"},      {21, "swao_dsb"},
                                      {22, "dcc"},      {38, "center"}};
  for (const Row &r : kMonitors)
    if (r.id == id) return r.name;
  return "invalid";
}
const char *aggregator_name(uint8_t id) {
  switch (id) {
    case 0: return "vorx";
    case 1: return "modem";
    case 4: return "nav";
    case 5: return "swao";
    default: return "invalid";
  }
}

int tpdm(uint32_t slot, const char *monitor, uintptr_t a, uintptr_t b = 0) {
  return vorx_dal_call(g_c.tpdm, slot, reinterpret_cast<uintptr_t>(monitor), a, b);
}

// The monitor's aggregator port on or off.
int monitor_port(const char *monitor, uint8_t on) {
  vorx_tpdm_route route{};
  if (int rc = tpdm(VORX_TPDM_ROUTE, monitor, reinterpret_cast<uintptr_t>(&route))) return rc;
  return vorx_dal_call(g_c.tpda, VORX_TPDA_PORT, reinterpret_cast<uintptr_t>(route.aggregator), route.port, on);
}

// 0x146: sub-command at byte 4, parameter at 6, monitor id at 8, bytes 9
// to 11, value at 12; the answer repeats the sub-command with a 16-bit
// status, and a 32-bit result for the reads.
void monitor_cmd(const uint8_t *q, uint16_t len) {
  const uint16_t sub = rd16(q + 4);
  static constexpr uint8_t kMin[] = {0, 10, 11, 10, 16, 12, 10, 16, 10, 16};
  if (sub < 1 || sub > 9) {
    error(VORX_FAIL, q, len);
    return;
  }
  if (len < kMin[sub]) {
    error(DIAG_BAD_LEN_F, q, len);
    return;
  }
  const uint16_t param = rd16(q + 6);
  const char *m = monitor_name(q[8]);
  const uint32_t value = len >= 16 ? rd32(q + 12) : 0;
  const bool reads = sub == 3 || sub == 6 || sub == 8;
  uint32_t result = 0;
  const int st = op([&] {
    const uintptr_t out = reinterpret_cast<uintptr_t>(&result);
    int32_t rc = 0;
    switch (sub) {
      case 1: rc = monitor_port(m, q[9]); break;
      case 2:
        rc = tpdm(VORX_TPDM_DATASETS, m, q[9], q[10]);
        if (rc == 0 && q[10]) rc = monitor_port(m, q[10]);
        break;
      case 3: rc = tpdm(VORX_TPDM_READ_WORD, m, (uint32_t)q[9] << 16 | param, out); break;
      case 4: rc = tpdm(VORX_TPDM_WRITE_WORD, m, (uint32_t)q[9] << 16 | param, value); break;
      case 5: rc = tpdm(VORX_TPDM_CONTROL_BIT, m, q[9] | (uint32_t)q[10] << 8 | (uint32_t)q[11] << 16); break;
      case 6: rc = tpdm(VORX_TPDM_READ_CONTROL, m, q[9], out); break;
      case 7: rc = tpdm(VORX_TPDM_WRITE_CONTROL, m, q[9], value); break;
      case 8: rc = tpdm(VORX_TPDM_READ_SECOND, m, q[9], out); break;
      default: rc = tpdm(VORX_TPDM_WRITE_SECOND, m, q[9], value); break;
    }
    return block_status(rc);
  });
  uint8_t *r = rsp(q, reads ? 12 : 9);
  if (!r) return;
  wr16(r + 4, sub);
  wr16(r + 6, (uint32_t)st);
  if (reads) wr32(r + 8, st == 0 ? result : 0);
  diagpkt_rsp_commit(r);
}

// 0x147 sub-command 1: an aggregator setting (id at byte 8, parameter at
// byte 9, value at 12).
void aggregator_cmd(const uint8_t *q, uint16_t len) {
  if (rd16(q + 4) != 1) {
    error(VORX_FAIL, q, len);
    return;
  }
  status(q, op([&] {
    return block_status(vorx_dal_call(g_c.tpda, VORX_TPDA_SET, reinterpret_cast<uintptr_t>(aggregator_name(q[8])), q[9],
                                      rd32(q + 12)));
  }));
}

void *handler(void *req, uint16_t len) {
  const auto *q = static_cast<const uint8_t *>(req);
  if (len < 4) {
    error(DIAG_BAD_LEN_F, req, len);
    return nullptr;
  }
  const uint16_t cmd = diagpkt_subsys_get_cmd_code(q);
  auto need = [&](uint16_t n) {
    if (len >= n) return true;
    error(DIAG_BAD_LEN_F, req, len);
    return false;
  };
  switch (cmd) {
    case 0x100:
      if (uint8_t *r = rsp(q, 7)) {
        uint8_t sink = 0, stm = 0;
        r[4] = vorx_get_sink(&sink) == 0 ? sink : kNoSink;
        r[5] = vorx_get_stm(&stm) == 0 ? stm : 0;
        r[6] = g_c.etm;
        diagpkt_rsp_commit(r);
      }
      break;
    case 0x101: if (need(5)) status(q, vorx_set_sink(q[4])); break;
    case 0x102: if (need(5)) status(q, vorx_set_etm(q[4])); break;
    case 0x103: if (need(5)) status(q, vorx_set_stm(q[4])); break;
    case 0x104: if (need(5)) status(q, vorx_set_hwevent(q[4])); break;
    case 0x130: if (need(9)) trace_memory(q, len); break;
    case 0x131:
      // Register writes reach only the trace blocks, and only while debug
      // is allowed (vorx_ensure_devices() answers 5 otherwise).
      if (need(12)) status(q, vorx_hwevent_write(rd32(q + 4), rd32(q + 8)));
      break;
    case 0x132:
    case 0x133:
      if (need(8)) status(q, op([&] { return stm_param(cmd == 0x132 ? 11 : 12, rd32(q + 4)) == 0 ? 0 : (int)VORX_FAIL; }));
      break;
    case 0x134:
    case 0x135:
      if (need(71)) status(q, vorx_cti_map(BlockName(q).text, q[70], q[68], q[69], cmd == 0x134));
      break;
    case 0x136: if (need(68)) status(q, vorx_cti_reset(BlockName(q).text)); break;
    case 0x137: if (need(69)) cti_read(q); break;
    case 0x139:
      if (need(70)) status(q, cti_call(VORX_CTI_CHANNEL, BlockName(q).text, q[68], q[69]));
      break;
    case 0x138: if (need(5)) status(q, debug_pin(q[4])); break;
    case 0x146: if (need(10)) monitor_cmd(q, len); break;
    case 0x147: if (need(16)) aggregator_cmd(q, len); break;
    case 0x1FE:
      if (need(8))
        if (uint8_t *r = rsp(q, 10)) {
          uint16_t v[3] = {0xFFFF, 0xFFFF, 0xFFFF};
          const vorx_agent_config_fn fn = g_agent_config.load();
          if (q[4] != 1 || !fn || fn(q[5], v) != 0) v[0] = v[1] = v[2] = 0xFFFF;
          for (int i = 0; i < 3; i++) wr16(r + 4 + 2 * i, v[i]);
          diagpkt_rsp_commit(r);
        }
      break;
    case 0x1FF: if (need(6)) test_cmd(q, len); break;
    default: error(DIAG_BAD_CMD_F, req, len); break;
  }
  return nullptr;
}

const diagpkt_user_table_entry_type kRows[] = {
    {0x100, 0x104, handler, 0}, {0x130, 0x139, handler, 0}, {0x146, 0x147, handler, 0}, {0x1FE, 0x1FF, handler, 0}};
diagpkt_user_table_type g_table = {0, 0xFF, kDiagSubsys, 4, 0xFF, -1, kRows};

}  // namespace

extern "C" int vorx_control_diag(void) {
  static bool done = false;
  if (!done) {
    done = true;
    diagpkt_tbl_register(&g_table);
  }
  return 0;
}
