// The BAM driver's OS layer: mappings of register spaces and FIFOs through
// the kernel layer's memory regions, the pipe-memory clock, the count of
// target entries, pipe register offsets, the peer mapping of BAM-to-BAM
// pipes, interrupt registration, barriers and cache maintenance.
//
// A mapping record belongs to its caller (inside a device or pipe record);
// the region behind it is deleted on release only when this layer created
// it. The cached entry count is written without a lock: every writer
// computes the same value.
#include <cstring>

#include "bam_internal.h"
#include "hw/hw.h"
#include "rtos/rtos.h"

namespace {

uint32_t g_tgt_count;  // 0 until counted

// The pipe-memory clock has no clock driver behind it on this target: the
// device-access framework is not built, and the target has no dedicated
// pipe memory to clock. Enabling and disabling succeed for a named clock.
uint32_t clock_call(const uint32_t *clock_id) { return clock_id == nullptr ? 1u : 0u; }

bool read_attrs(bam_mem_region *rec) {
  zelt_mem_region_attr_t a;
  if (zelt_mem_region_attr_get(rec->region, &a) != 0) return false;
  rec->va = a.virtaddr;
  return true;
}

}  // namespace

extern "C" {

void bam_osal_mem_region_alloc(bam_mem_region *rec, uint32_t size, uint32_t kind) {
  if (rec == nullptr) return;
  rec->valid = 0;
  if (kind != kBamMapDevice && kind != kBamMapFifo) return;
  uintptr_t va = 0;
  if (zelt_mem_region_query(&va, rec->pa, size, ZELT_MEM_ATTR_SHARED_DEVICE, ZELT_MEM_PERM_RW) == 0) {
    rec->va = va;
    rec->created = 0;
    rec->valid = kBamMemValid;
    return;
  }
  if (kind == kBamMapDevice) return;
  zelt_mem_region_t r = nullptr;
  if (zelt_mem_region_find(&r, 0, rec->pa) == 0 && r != nullptr) {
    rec->region = r;
    rec->created = 0;
    if (read_attrs(rec)) rec->valid = kBamMemValid;
    return;
  }
  zelt_mem_pool_t pool;
  if (zelt_mem_pool_attach(ZELT_MEM_DEFAULT_POOL, &pool) != 0) return;
  zelt_mem_region_attr_t a;
  zelt_mem_region_attr_init(&a);
  a.mapping = ZELT_MEM_MAP_CONTIGUOUS;
  a.physaddr = rec->pa;
  a.cache_attr = ZELT_MEM_ATTR_NONCACHEABLE;
  a.perm = ZELT_MEM_PERM_RW;
  if (zelt_mem_region_create(&r, size, pool, &a) != 0) return;
  rec->region = r;
  rec->created = 1;
  if (read_attrs(rec)) rec->valid = kBamMemValid;
}

int bam_desc_fifo_region_create(uint32_t size, zelt_mem_region_t *region, zelt_mem_region_attr_t *attr) {
  *region = nullptr;
  zelt_mem_pool_t pool = nullptr;
  if (zelt_mem_pool_attach(ZELT_MEM_DEFAULT_POOL, &pool) != 0) return -1;
  zelt_mem_region_attr_t a;
  zelt_mem_region_attr_init(&a);
  a.cache_attr = ZELT_MEM_ATTR_NONCACHEABLE;
  a.perm = ZELT_MEM_PERM_RWX;
  zelt_mem_region_t r = nullptr;
  if (zelt_mem_region_create(&r, size, pool, &a) != 0 || r == nullptr) return -1;
  *region = r;
  return zelt_mem_region_attr_get(r, attr) == 0 ? 0 : -1;
}

void bam_osal_unmap_region(bam_mem_region *rec) {
  if (rec == nullptr || rec->valid != kBamMemValid) return;
  if (rec->created && rec->region) zelt_mem_region_delete(rec->region);
  rec->valid = 0;
  rec->created = 0;
  rec->region = nullptr;
}

uint32_t bam_osal_clock_enable(const uint32_t *clock_id) { return clock_call(clock_id); }
uint32_t bam_osal_clock_disable(const uint32_t *clock_id) { return clock_call(clock_id); }

uint32_t bam_tgt_config_count(void) {
  if (g_tgt_count != 0) return g_tgt_count;
  const bam_target_config_type *t = bam_tgt_table();
  if (t == nullptr) return 0;
  uint32_t n = 0;
  while (t[n].bam_pa != 0 && n < kBamTgtMaxEntries) n++;
  if (n >= kBamTgtMaxEntries) return 0;  // no end marker: counts as empty
  g_tgt_count = n;
  return n;
}

uint32_t bam_pipe_mem_start(void) { return 0; }
uint32_t bam_pipe_mem_end(void) { return 0; }
uint32_t bam_pipe_reg_offset(uint32_t pipe_num) { return pipe_num * 4096u + 0x13818u; }

uint32_t bam_osal_register_isr(bam_irq_reg *irq, uint32_t num, void (*handler)(uintptr_t), uintptr_t ctx) {
  if (irq == nullptr || handler == nullptr || num >= HW_IRQ_LINES) return 1;
  rtos_isr_install(num, handler, ctx);
  hw_intc_enable(num, 1);
  irq->irq = num;
  irq->registered = true;
  return 0;
}

void bam_osal_irq_deregister(bam_irq_reg *irq) {
  if (irq == nullptr || !irq->registered) return;
  hw_intc_enable(irq->irq, 0);
  rtos_isr_install(irq->irq, nullptr, 0);
  irq->registered = false;
}

void bam_osal_mem_barrier(void) {
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  hw_cache(HW_DMB, 0);
}

void bam_osal_cache_op(uint32_t op, uintptr_t addr, uint32_t size) {
  // This layer numbers 0 invalidate, 1 clean; the kernel layer the reverse.
  // Any other kind does nothing.
  if (op > kBamCacheFlush) return;
  const uint32_t zop = op == kBamCacheInvalidate ? 1u : op == kBamCacheClean ? 0u : 2u;
  zelt_mem_cache_clean(addr, size, zop, 1);
}

uint32_t bam_osal_mutex_destroy(zelt_mutex_t *m) {
  zelt_pimutex_destroy(m);
  return 0;
}

// Peer mapping of a BAM-to-BAM pipe: an attached device at the peer's base
// lends its mapping; else another BAM-to-BAM pipe of the same device with
// the same peer lends its own; else 256 KiB are mapped at the peer base.
void bam_pipe_map_peer(bam_pipe *pipe) {
  const uint32_t peer = pipe->cfg.peer_base_pa;
  for (uint32_t i = 0; i < bam_dev_pool_slots(); i++) {
    bam_dev *d = bam_dev_pool_slot(i);
    if (d && d->cfg.bam_pa == peer) {
      pipe->peer_va = d->base;
      return;
    }
  }
  bam_dev *dev = pipe->dev;
  for (uint32_t n = 0; n < 31 && n < dev->pipe_table_size; n++) {
    bam_pipe *o = dev->pipes[n];
    if (n == pipe->pipe_num || !(dev->active_mask & (1u << n)) || o == nullptr) continue;
    if (o->cfg.mode == BAM_MODE_BAM2BAM && o->cfg.peer_base_pa == peer && o->peer_va != 0) {
      pipe->peer_va = o->peer_va;
      pipe->peer_map = o->peer_map;
      pipe->peer_map.created = 0;  // the lender keeps what it created
      return;
    }
  }
  bam_mem_region rec{};
  rec.pa = peer;
  rec.size = 0x40000u;
  bam_osal_mem_region_alloc(&rec, rec.size, kBamMapDevice);
  if (rec.valid == kBamMemValid) {
    pipe->peer_va = rec.va;
    pipe->peer_map = rec;
  }
}

void bam_pipe_release_peer_mapping(bam_pipe *pipe, uint32_t active_mask) {
  if (pipe->cfg.mode != BAM_MODE_BAM2BAM || pipe->peer_va == 0) return;
  bam_dev *dev = pipe->dev;
  for (uint32_t n = 0; n < 31 && n < dev->pipe_table_size; n++) {
    bam_pipe *o = dev->pipes[n];
    if (o == nullptr || o == pipe || !(active_mask & (1u << n))) continue;
    if (o->cfg.mode == BAM_MODE_BAM2BAM && o->peer_va == pipe->peer_va) return;  // still in use
  }
  bam_osal_unmap_region(&pipe->peer_map);
  pipe->peer_va = 0;
}

}  // extern "C"
