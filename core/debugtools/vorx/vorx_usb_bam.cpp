// The trace side of the USB hardware path: the trace BAM's pipe 0, a
// BAM-to-BAM producer fed by the ETR while the sink is in mode 3, whose
// peer is the USB BAM's consumer pipe (the USB stack connects it with
// vorx_usb_bam_connect and switches it with vorx_bam_pipe_enable and
// vorx_bam_pipe_disable).
//
// Lock: one mutex around the trace BAM's handles and the buffer record;
// the BAM driver's and the trace drivers' locks come after it.
#include <cstring>

#include "bam.h"
#include "vorx_dal.h"
#include "vorx_internal.h"
#include "zelt_boot.h"
#include "zelt_mem.h"

namespace {

constexpr uint32_t kTraceBamPa = 0x06064000u, kTraceBamBytes = 0x15000u;
constexpr uint32_t kTracePipe = 0;
constexpr uint32_t kTraceBamResetValue = 16;  // register 0x8 at a reset
constexpr uint32_t kTracePipeThreshold = 4;
constexpr uint32_t kTraceSinkUsbMode = 3;

struct TraceBam {
  uintptr_t mapped = 0;
  bam_handle bam = 0;
  bam_handle pipe = 0;
  uint32_t buf_start = 0, buf_end = 0, buf_write = 0;
};
TraceBam g_tb;
// The mapping and the BAM handles are the boot's.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_tb = TraceBam{}; });
zelt_lazy_pimutex g_mu;

void trace_bam_notify(bam_result_type) {}

}  // namespace

extern "C" {

int vorx_map_region(uint32_t pa, uint32_t size, uint32_t pool_choice, uintptr_t *mapped) {
  if (mapped == nullptr) return -1;
  uintptr_t va = 0;
  if (zelt_mem_region_query(&va, pa, size, ZELT_MEM_ATTR_SHARED_DEVICE, ZELT_MEM_PERM_RW) == 0) {
    *mapped = va;
    return 0;
  }
  zelt_mem_pool_t pool = nullptr;
  if (zelt_mem_pool_attach(pool_choice ? "STATIC_POOL" : "HWIO_POOL", &pool) != 0) return -1;
  zelt_mem_region_attr_t a;
  zelt_mem_region_attr_init(&a);
  a.mapping = ZELT_MEM_MAP_CONTIGUOUS;
  a.physaddr = pa;
  a.cache_attr = ZELT_MEM_ATTR_SHARED_DEVICE;
  a.perm = ZELT_MEM_PERM_RW;
  zelt_mem_region_t r = nullptr;
  if (zelt_mem_region_create(&r, size, pool, &a) != 0 || r == nullptr) return -1;
  const uint32_t v = zelt_mem_region_vaddr(r);
  if (v == ZELT_MEM_NO_ADDR) return -1;
  *mapped = v;
  return 0;
}

int vorx_trace_sink_set_mode(DalDeviceHandle *sink, uint32_t mode) {
  return vorx_dal_call(sink, VORX_TMC_SET_MODE, mode, 0, 0);
}

int vorx_set_trace_buffer(uint32_t addr, uint32_t bytes) {
  const int rc = vorx_dal_call(vorx_internal::tmc_handle(), VORX_TMC_SET_ETR_BUFFER, addr, bytes / 4, 0);
  if (rc == 0) {
    g_tb.buf_start = g_tb.buf_write = addr;
    g_tb.buf_end = addr + bytes;
  }
  return rc;
}

int vorx_usb_bam_connect(const bam_pipe_config_type *cfg, bam_handle *pipe, uint32_t *peer_pipe) {
  if (cfg == nullptr || pipe == nullptr || peer_pipe == nullptr) return 1;
  zelt_pimutex_guard g(g_mu.get());
  if (g_tb.bam == 0) {
    if (vorx_map_region(kTraceBamPa, kTraceBamBytes, 0, &g_tb.mapped) != 0) return 1;
    bam_config_type c{};
    c.bam_pa = kTraceBamPa;
    c.bam_va = g_tb.mapped;
    c.bam_irq = 0;
    c.bam_irq_mask = 0;
    c.sum_thresh = kTraceBamResetValue;
    const bam_callback_type cb{trace_bam_notify, 0};
    g_tb.bam = bam_init(&c, &cb);
    if (g_tb.bam == 0) return 1;
  }
  if (g_tb.pipe != 0) {
    if (const uint32_t rc = bam_pipe_deinit(g_tb.pipe)) return (int)rc;
    g_tb.pipe = 0;
  }
  bam_pipe_config_type p = *cfg;
  p.options = 0;
  p.dir = BAM_DIR_PRODUCER;
  p.mode = BAM_MODE_BAM2BAM;
  p.evt_thresh = kTracePipeThreshold;
  g_tb.pipe = bam_pipe_init(g_tb.bam, kTracePipe, &p, nullptr);
  *pipe = g_tb.pipe;
  *peer_pipe = kTracePipe;
  if (g_tb.pipe == 0) return 1;
  if (int rc = vorx_trace_sink_set_mode(vorx_internal::tmc_handle(), kTraceSinkUsbMode)) return rc;
  return vorx_set_trace_buffer(cfg->data_base_pa, cfg->data_size);
}

int vorx_bam_pipe_enable(void) {
  zelt_pimutex_guard g(g_mu.get());
  return g_tb.pipe != 0 ? (int)bam_pipe_enable(g_tb.pipe) : 1;
}

int vorx_bam_pipe_disable(void) {
  zelt_pimutex_guard g(g_mu.get());
  return g_tb.pipe != 0 ? (int)bam_pipe_disable(g_tb.pipe) : 1;
}

}  // extern "C"
