// Test double of what the controller driver stands on (the OS layer's
// memory, DMA, locks and tasks, the driver framework, the bus layer and a
// device core that answers EP0 from a table), over the controller model:
// the driver runs on its registers and the model's host side plays the PC.
//
// The interrupt is served by pump(): the handler, then its deferred half
// whenever the handler asks for it, until the event line stays quiet.
#ifndef DCD_HARNESS_H
#define DCD_HARNESS_H

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "hw/hw.h"
#include "hw/usb_dcd.h"
#include "hsu_dcd.h"

namespace harness {

constexpr uint32_t kDmaBase = HW_RAM_BASE + 0x01C00000, kDmaSize = 0x00200000;

struct State {
  std::vector<std::string> log;  // formats of the log lines written
  std::vector<uint32_t> notify;  // bus notifications
  std::vector<int> l2_calls;     // allowed flags of the L2-transition calls
  uint32_t dma_next = kDmaBase;
  int dma_live = 0;
  const driver_methods_t *methods = nullptr;
  uint16_t softc_size = 0;
  const dcd_ops_t *ops = nullptr;
  int registered = 0;
  jinterrupt_isr isr = nullptr;
  jinterrupt_dsr dsr = nullptr;
  void *isr_arg = nullptr, *dsr_arg = nullptr;
  uint32_t vbus_flags = 0;
  int disallowed = 0;
  int irq_teardowns = 0;
  hsu_lpm_fn lpm_enter = nullptr, lpm_exit = nullptr;  // the bus layer's low-power functions
};
inline State &st() {
  static State s;
  return s;
}

inline bool logged(const char *fmt) {
  for (const std::string &l : st().log)
    if (l == fmt) return true;
  return false;
}

}  // namespace harness

struct jdevice_s {
  void *softc;
};
struct jdma_block {
  void *virt;
  uint32_t pa, size;
};
struct jbus_resource {
  int type;
};
struct jtask {
  int scheduled;
};
struct hsu_spinlock {
  int depth;
};

extern "C" {
void hsu_ulog_0(uint32_t, const char *fmt) { harness::st().log.push_back(fmt); }
void hsu_ulog_1(uint32_t, const char *fmt, const char *) { harness::st().log.push_back(fmt); }
void hsu_ulog_2(uint32_t, const char *fmt, const char *, uintptr_t) { harness::st().log.push_back(fmt); }
void hsu_ulog_3(uint32_t, const char *fmt, const char *, uintptr_t, uintptr_t) { harness::st().log.push_back(fmt); }
void hsu_ulog_4(uint32_t, const char *fmt, const char *, uintptr_t, uintptr_t, uintptr_t) {
  harness::st().log.push_back(fmt);
}void hsu_ulog_5(uint32_t, const char *fmt, const char *, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  harness::st().log.push_back(fmt);
}

void hsu_event_record(uint32_t, uint32_t) {}
void hsu_marker_set_at(uint32_t, uint8_t) {}
// The transfer trace's one entry; the time stamp counts the points.
hsu_xfer_trace_t g_xfer_trace_last{};
void hsu_xfer_trace_point(uint8_t code, uint32_t arg) {
  g_xfer_trace_last = {g_xfer_trace_last.timestamp + 1, code, arg};
}
void hsu_xfer_trace_last(hsu_xfer_trace_t *out) { *out = g_xfer_trace_last; }

void *jos_malloc(uint32_t size, uint32_t, const char *, uint32_t) { return std::calloc(1, size); }
void jos_free(void *p, const char *, uint32_t) { std::free(p); }
int jdma_alloc(uint32_t size, uint32_t align, void **vaddr, uint32_t *paddr, uint32_t, jdma_handle *handle) {
  harness::State &s = harness::st();
  const uint32_t a = align ? align : 4;
  const uint32_t pa = (s.dma_next + a - 1) / a * a;
  if (pa + size > harness::kDmaBase + harness::kDmaSize) return -12;
  s.dma_next = pa + size;
  auto *b = new jdma_block{hw_phys_ptr(pa, size ? size : 1), pa, size};
  std::memset(b->virt, 0, size);
  *vaddr = b->virt;
  *paddr = pa;
  *handle = b;
  s.dma_live++;
  return 0;
}
void jdma_free(jdma_handle h) {
  harness::st().dma_live--;
  delete h;
}

void hsu_os_spinlock_init(jspinlock_h *out) { *out = new hsu_spinlock{0}; }
void hsu_os_spinlock_uninit(jspinlock_h h) { delete h; }
void hsu_os_spinlock_lock(jspinlock_h h) { h->depth++; }
void hsu_os_spinlock_unlock(jspinlock_h h) { h->depth--; }

int jtask_init(jtask_t **task_out, uint32_t) {
  *task_out = new jtask{0};
  return 0;
}
int jtask_schedule_d(jtask_t *task, uint32_t, jthread_func, void *, const char *, uint32_t) {
  task->scheduled = 1;
  return 0;
}
void jtask_stop(jtask_t *task) { task->scheduled = 0; }
void jtask_uninit(jtask_t *task) { delete task; }

int jdriver_register(uint8_t, const driver_methods_t *ops, const char *, uint32_t, uint16_t softc_size) {
  harness::st().methods = ops;
  harness::st().softc_size = softc_size;
  return 0;
}
void *j_device_get_softc(jdevice_t dev) { return dev->softc; }

int core_register_dcd(jdevice_t, const dcd_ops_t *ops, void **core_out) {
  harness::st().ops = ops;
  harness::st().registered++;
  *core_out = &harness::st();
  return 0;
}
void core_unregister_dcd(void *) { harness::st().registered--; }
void core_disable(void *) {}
int core_enable(void *) { return 0; }
void core_disallow_enumeration(uint8_t) { harness::st().disallowed++; }
uint8_t core_get_index(void *) { return 0; }
// A core with no configuration: no interface asks for a function wake.
uint8_t core_get_state(core_t *) { return 5; }
uint8_t core_iface_count(void *) { return 0; }
uint32_t core_iface_func_wake_flags(void *, uint8_t) { return 0; }
void core_iface_request_func_wake(void *, uint8_t) {}
void core_clear_func_wake_flags(void *) {}
int core_any_iface_func_wakeup_enabled(void *) { return 0; }
int core_remote_wakeup_in_progress(void *) { return 0; }
int core_schedule_function_wake(void *, uint32_t, jthread_func, void *) { return HSU_ENOTSUP; }
int jslave_wakeup_host(uint8_t) { return 0; }
int hsu_os_notify(uint32_t, uint32_t event) {
  harness::st().notify.push_back(event);
  return 0;
}

jbus_resource_h hsu_os_bus_alloc_resource(jdevice_t, int type, int) { return new jbus_resource{type}; }
void hsu_os_bus_release_resource(jdevice_t, jbus_resource_h res) { delete res; }
volatile uint32_t *j_bus_resource_vbus_flags(jbus_resource_h) { return &harness::st().vbus_flags; }
int jinterrupt_setup(jbus_resource_h, jinterrupt_isr isr, void *isr_arg, jinterrupt_dsr dsr, void *dsr_arg,
                     void **handle) {
  harness::State &s = harness::st();
  s.isr = isr;
  s.dsr = dsr;
  s.isr_arg = isr_arg;
  s.dsr_arg = dsr_arg;
  *handle = &s;
  return 0;
}
void jinterrupt_teardown(jbus_resource_h, void *) {
  harness::st().isr = nullptr;
  harness::st().irq_teardowns++;
}
hsu_lpm_fn hsu_os_bus_lpm_enter_fn(uint32_t) { return harness::st().lpm_enter; }
hsu_lpm_fn hsu_os_bus_lpm_exit_fn(uint32_t) { return harness::st().lpm_exit; }
void hsu_lpm_snps_set_hs_phy_suspend_L2_transition(int allow) { harness::st().l2_calls.push_back(allow); }
}

namespace harness {

// A bulk pipe as a function driver describes it, not yet allocated.
inline fd_pipe_desc bulk_pipe(bool out, uint16_t mps = 512) {
  fd_pipe_desc p{};
  p.type = PIPE_BULK;
  p.flags = out ? PIPE_DIR_OUT : 0;
  p.max_pkt_size = mps;
  p.req_tail = &p.req_queue;
  return p;
}

// Serves the controller's interrupt until it stays quiet.
inline void pump() {
  State &s = st();
  for (int i = 0; i < 64 && s.isr; i++) {
    const bool line = hw_intc_is_pending(HW_USB_DCD_IRQ) || hw_intc_is_pending(HW_USB_PWR_EVT_IRQ) || s.vbus_flags;
    if (!line) return;
    hw_intc_clear(HW_USB_DCD_IRQ);
    hw_intc_clear(HW_USB_PWR_EVT_IRQ);
    if (s.isr(s.isr_arg)) s.dsr(s.dsr_arg);
  }
}

}  // namespace harness

#endif
