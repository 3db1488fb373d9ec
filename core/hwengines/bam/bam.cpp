// The BAM DMA driver: attach and sharing of instances, pipes, transfers,
// the completion walk and the interrupt services (contract in bam.h, the
// records and the lock order in bam_internal.h).
//
// Ring invariants of a system-mode pipe: descriptors are written at the
// write offset, which advances by 8 and wraps at the FIFO size; the
// acknowledged offset trails it by the descriptors the hardware has not
// been seen to complete; the ring is full when the next write offset would
// equal the acknowledged one, so a FIFO of N bytes holds N / 8 - 1
// outstanding descriptors and a refused transfer writes nothing.
//
// Interrupt context: the interrupt entry takes no mutex (a kernel mutex
// cannot be waited for there). In deferred mode it only masks and records
// sources; the fields it writes (saved status and enables, the pending
// flags) are taken by the deferred service with interrupts disabled.
#include <cstring>

#include "bam_internal.h"
#include "dsr.h"
#include "memheap.h"
#include "zelt_bytes.h"
#include "rtos/rtos.h"
#include "zelt_boot.h"

namespace {

using namespace bamreg;

// Checked by bam_init before it touches g_mutex or the target table, because bam_drv_init is what
// sets both up.
bool g_inited;
zelt_mutex_t g_mutex;
// One pointer per BAM in the target configuration, null where the slot is free. The first attach
// allocates the table; it is freed when g_dev_count is zero, either at the last detach or after a
// failed attach. It is read and changed under g_mutex, apart from the two slot accessors, which
// take no lock.
bam_dev **g_pool;
uint32_t g_pool_slots;
uint32_t g_dev_count;
// The device pool and its records live on one boot's heap.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_inited = false;
  g_mutex = zelt_mutex_t{};
  g_pool = nullptr;
  g_pool_slots = 0;
  g_dev_count = 0;
});

// Flags in the second descriptor word, which also carries the byte count in its low 16 bits. They
// are the iovec flags of a transfer moved up by 20 bits.
constexpr uint32_t kDescFlagInt = 0x80000000u, kDescFlagEot = 0x40000000u, kDescFlagNwd = 0x10000000u,
                   kDescFlagCmd = 0x08000000u;
// Exclusive limit: sizes must be multiples of 8, so the largest FIFO accepted is 32760 bytes.
constexpr uint32_t kFifoSizeLimit = 32768u;
constexpr uint32_t kDsrPriority = 2;

// Gives the index used for the per-EE registers; a target without an EE of its own uses index 0.
// bamcore_check is passed the raw tgt->ee instead, so it can still tell the two apart.
uint8_t ee_of(const bam_dev *d) { return d->tgt->ee == kBamNoEe ? 0 : d->tgt->ee; }
// True when this side may initialise and disable the BAM core. With either option set, attach,
// bam_deinit and bam_reset leave the global hardware state alone, though pipes are still
// configured.
bool owns_hw(const bam_dev *d) { return (d->tgt->options & (kBamTgtOptAppsNoInit | kBamTgtOptRemoteInit)) == 0; }

uint32_t get32(const uint8_t *p) { return zelt_get_le32(p); }
uint8_t *desc_at(bam_pipe *p, uint32_t off) { return reinterpret_cast<uint8_t *>(p->cfg.desc_base_va) + off; }


void bam_isr(bam_dev *dev);

void dsr_entry(dsr_obj *, uintptr_t ctx, uintptr_t) { bam_isr(reinterpret_cast<bam_dev *>(ctx)); }

// The driver's interrupt entry, registered with the interrupt controller.
void bam_irq_handler(uintptr_t ctx) {
  // The context is the device record itself, so the record must outlive the interrupt
  // registration. bam_deinit deregisters before it reaches free_dev.
  auto *dev = reinterpret_cast<bam_dev *>(ctx);
  if (!dev->deferred) {
    bam_isr(dev);
    return;
  }
  const uint8_t ee_idx = ee_of(dev);
  const uint32_t srcs = bamcore_get_ee_irq_sources(dev->base, ee_idx, dev->active_mask);
  if (srcs == 0) return;
  if (srcs & kBamActiveBamLevel) {
    // The BAM-level source: masked here, served and unmasked by the deferred service.
    bam_hal_reg_write_field(dev->base, ee(kEeSrcsMsk, ee_idx), kBamActiveBamLevel, 31, 0);
    dev->bam_pending = true;
  }
  // Bit 31 of the source word is the BAM-level source, so pipes can use bits 0 to 30 and the loop
  // stops at 31 even if the table is larger.
  for (uint32_t n = 0; n < dev->pipe_table_size && n < 31; n++) {
    if (!(srcs & (1u << n))) continue;
    bam_pipe *p = dev->pipes[n];
    if (p == nullptr) continue;
    // Saved with OR because the entry can run again before the deferred service does. By then the
    // hardware enables read 0, and a plain store would lose the mask that bam_pipe_isr has to
    // write back. The status bits of both runs are merged for the same reason.
    p->saved_enables |= bamcore_pipe_get_irq_enable(dev->base, n);
    p->saved_status |= bamcore_pipe_get_irq_status(dev->base, n);
    // The pipe stays masked until bam_pipe_isr has served it. Without this the source could keep
    // interrupting before the deferred service gets to run.
    bamcore_pipe_set_irq_enable(dev->base, n, 0);
    p->pending = 1;
  }
  dsr_enqueue(dev->dsr, 0);
}

// Releases what the device record owns. The register mapping is undone only when the client gave
// no virtual address, since a supplied bam_va belongs to the client. Pipe records are not freed
// here, just the table that points to them.
void free_dev(bam_dev *dev) {
  if (dev->pipes) zelt_free(dev->pipes);
  if (!dev->cfg.bam_va) bam_osal_unmap_region(&dev->map);
  bam_osal_mutex_destroy(&dev->mutex);
  zelt_free(dev);
}

void drop_slot(bam_dev *dev) {
  for (uint32_t i = 0; i < g_pool_slots; i++)
    if (g_pool[i] == dev) g_pool[i] = nullptr;
}

// Builds the result for every pipe event that is not a transfer completion, so a wakeup or idle
// event also carries the status and the error words read at the start of the service.
bam_result_type error_result(const bam_pipe *p, uint32_t event, uint32_t status, uint32_t bus, uint32_t addr,
                             uint32_t data) {
  bam_result_type r{};
  r.cb_data = p->cb.data;
  r.event = event;
  r.data.error.status = status;
  r.data.error.address = addr;
  r.data.error.data = data;
  r.data.error.bus_ctrls = bus;
  return r;
}

// Walks completed descriptors; with `one` it stops at (and returns in it)
// the first event, else it delivers every event through the callback.
// Returns the number of events found.
uint32_t bam_pipe_event_walk(bam_pipe *p, bam_result_type *one) {
  bam_dev *dev = p->dev;
  // The walk mutex is taken before the pipe mutex and held until the function returns, callbacks
  // included. The collected results sit in the slots' pending fields, and a second walk on the
  // pipe would overwrite them before they were delivered.
  bam_pipe_lock walk(p, &bam_pipe::walk_mutex);
  bam_pipe_lock lock(p, &bam_pipe::pipe_mutex);
  // Covers pipes that were disabled, or dropped by bam_reset, as well as BAM-to-BAM pipes, which
  // have no slots.
  if (!(dev->active_mask & (1u << p->pipe_num)) || p->slots == nullptr) return 0;
  const uint32_t size = p->cfg.desc_size;
  const uint32_t hw = bamcore_pipe_get_hw_offset(dev->base, p->pipe_num);
  // A polled pipe's status is read once, with the hardware offset: the walk
  // covers the descriptors done up to that snapshot.
  if (p->acked_off != hw && !p->irq_mode && !bamcore_pipe_poll_status(dev->base, p->pipe_num)) return 0;
  uint32_t found = 0;
  while (p->acked_off != hw) {
    uint32_t event = 0, d_off;
    if (p->cfg.options & BAM_O_ACK_BATCH) {
      // Batch mode reports one event for everything completed, described by the last finished
      // descriptor, the one just before the hardware offset. With a 64-byte FIFO and hw at 0 that
      // is offset 56, slot 7; with hw at 24 it is offset 16, slot 2. Byte counts are not summed in
      // this mode.
      d_off = (hw == 0 ? size : hw) - 8;
      p->acked_off = hw;
      event = BAM_EVENT_ACKED;
    } else {
      d_off = p->acked_off;
      const uint32_t w1 = get32(desc_at(p, d_off) + 4);
      // Bytes add up over descriptors that raise no event and are reported with the next one that
      // does. Three descriptors of 512, 512 and 100 bytes with EOT on the last one give a single
      // event with 1124 accumulated bytes.
      p->accum_bytes += w1 & 0xFFFF;
      p->acked_off = d_off + 8 >= size ? 0 : d_off + 8;
      // A flag in the descriptor counts only if the pipe was configured for that event, and EOT
      // wins when both flags are present. A descriptor matching neither is still consumed, which
      // frees its place in the ring.
      if ((w1 & kDescFlagEot) && (p->cfg.options & BAM_O_EOT)) event = BAM_EVENT_EOT;
      else if ((w1 & kDescFlagInt) && (p->cfg.options & BAM_O_DESC_DONE)) event = BAM_EVENT_DESC_DONE;
    }
    if (event == 0) continue;
    bam_slot &s = p->slots[d_off / 8];
    bam_result_type r{};
    r.cb_data = p->cb.data;
    r.event = event;
    r.data.xfer.iovec_addr = get32(desc_at(p, d_off));
    r.data.xfer.iovec_size_flags = get32(desc_at(p, d_off) + 4);
    r.data.xfer.accum_size_bytes = p->accum_bytes;
    r.data.xfer.xfer_cb_data = s.user_data;
    p->accum_bytes = 0;
    s.user_data = 0;
    // The acknowledged offset already stands past this descriptor, so the next call carries on
    // with the one after it.
    if (one) {
      *one = r;
      return 1;
    }
    // Results are packed from slot 0 upwards, whatever descriptor they came from. The array cannot
    // overflow: it has one slot per descriptor, and a walk covers at most one fewer than that. The
    // pending field is separate from user_data, so descriptors still queued keep their user
    // values.
    p->slots[found++].pending = r;
  }
  // The pipe mutex is dropped before the callbacks so that a callback can queue new transfers on
  // the same pipe, which takes that mutex. The walked descriptors are already acknowledged, so
  // their places are free for it.
  lock.unlock();
  if (p->cb.func)
    for (uint32_t i = 0; i < found; i++) p->cb.func(p->slots[i].pending);
  return found;
}

// Serves one pipe: completions first, through bam_pipe_event_walk, then the remaining status bits
// one callback at a time. In deferred mode it works on the status the interrupt entry saved, and
// ends by giving the pipe its interrupts back.
void bam_pipe_isr(bam_dev *dev, uint32_t n) {
  if (n >= dev->core.num_pipes) {
    bam_drv_log(kBamLogError, "bam_pipe_isr:BAM:0x%x Invalid BAM pipe,max_pipe:%d,pipe_num:%d\n", dev->cfg.bam_pa,
                (int)dev->core.num_pipes, (int)n);
    return;
  }
  bam_pipe *p = dev->pipes[n];
  if (p == nullptr) {
    bam_drv_log(kBamLogError, "bam_pipe_isr:BAM:0x%x Pipe %d not intialized\n", dev->cfg.bam_pa, (int)n);
    return;
  }
  uint32_t bus, addr, data, status, enables;
  {
    bam_pipe_lock lock(p, &bam_pipe::pipe_mutex);
    bamcore_get_error_words(dev->base, &bus, &addr, &data);
    if (dev->deferred) {
      // Status is taken and cleared in one step with interrupts off, so bits the entry adds later
      // belong to the next service. saved_enables is read but left in place: while it is non-zero
      // it tells bam_pipe_done_irq that the pipe is masked.
      const uint32_t prev = rtos_interrupt_control(RTOS_INT_DISABLE);
      status = p->saved_status;
      enables = p->saved_enables;
      p->saved_status = 0;
      rtos_interrupt_control(prev);
    } else {
      status = bamcore_pipe_get_irq_status(dev->base, n);
      enables = bamcore_pipe_get_irq_enable(dev->base, n);
    }
  }
  // In deferred mode the hardware enables are already 0, so the filter has to use the saved copy;
  // the live register would discard every bit.
  status &= enables;
  // The two option bits have the same values as the matching status bits, which lets them be
  // tested directly here.
  if (status & (BAM_O_DESC_DONE | BAM_O_EOT)) bam_pipe_event_walk(p, nullptr);
  // Callbacks follow table order, not bit order: a status of 0x06 delivers WAKEUP and then EMPTY.
  // Entries with state set are also remembered in last_state_event, where the last match wins, so
  // 0xC0 leaves IDLE.
  struct {
    uint32_t bit, event;
    bool state;
  } constexpr kMap[] = {{0x04, BAM_EVENT_WAKEUP, false}, {0x02, BAM_EVENT_EMPTY, false},
                        {0x08, BAM_EVENT_OUT_OF_DESC, false}, {0x80, BAM_EVENT_IN_PROGRESS, true},
                        {0x40, BAM_EVENT_IDLE, true}, {0x10, BAM_EVENT_ERROR, true}};
  for (const auto &m : kMap) {
    if (!(status & m.bit)) continue;
    if (m.state) p->last_state_event = m.event;
    if (p->cb.func) p->cb.func(error_result(p, m.event, status, bus, addr, data));
  }
  if (dev->deferred) {
    const uint32_t prev = rtos_interrupt_control(RTOS_INT_DISABLE);
    // The enables are read again instead of using the copy from the start, because a callback may
    // have changed them through bam_pipe_done_irq. Clearing the field ends the masked period,
    // after which bam_pipe_done_irq goes to the register.
    const uint32_t en = p->saved_enables;
    p->saved_enables = 0;
    rtos_interrupt_control(prev);
    // A pipe disabled during its own callbacks must not get its interrupts back.
    if (dev->active_mask & (1u << n)) bamcore_pipe_set_irq_enable(dev->base, n, en);
  }
}

// Serves the BAM-level source for all clients of the device. The callbacks run with the device
// mutex held, which also keeps the client list stable during the loop.
void bam_level_isr(bam_dev *dev) {
  zelt_pimutex_guard g(dev->mutex);
  bam_result_type r{};
  bamcore_get_error_words(dev->base, &r.data.error.bus_ctrls, &r.data.error.address, &r.data.error.data);
  const uint32_t status = bamcore_get_irq_status(dev->base, dev->union_mask);
  bam_drv_log(kBamLogInfo, "BAM_ISR:BAM 0x%x ,mask = 0x%x\n", dev->cfg.bam_pa, status);
  // One event is chosen for the whole status word, by priority. For example 0x18 has both 0x10 and
  // 0x08 set and is reported as EMPTY, while 0x12 is reported as ERROR.
  r.event = (status & 0x06) ? BAM_EVENT_ERROR
            : (status & 0x10) ? BAM_EVENT_EMPTY
            : (status & 0x08) ? BAM_EVENT_BAM_ERROR
                              : BAM_EVENT_INVALID;
  r.data.error.status = status;
  dev->last_bam_result = r;
  for (bam_client *c = dev->clients.next; c != &dev->clients; c = c->next) {
    if (!(c->irq_mask & status) || c->cb.func == nullptr) continue;
    // Each client gets its own copy, with its own callback data and just the status bits it asked
    // for. A client with mask 0x10 sees status 0x10 when the device status is 0x12, and one whose
    // mask matches nothing is not called.
    bam_result_type cr = r;
    cr.cb_data = c->cb.data;
    cr.data.error.status = status & c->irq_mask;
    c->cb.func(cr);
  }
  // Undoes the mask set in bam_irq_handler, after the status has been read and the clients told.
  if (dev->deferred) bam_hal_reg_write_field(dev->base, ee(kEeSrcsMsk, ee_of(dev)), kBamActiveBamLevel, 31, 1);
}

// The BAM interrupt service: from the interrupt entry (direct mode) or as
// the device's deferred service.
void bam_isr(bam_dev *dev) {
  uint32_t pending = 0;
  if (dev->deferred) {
    // The flags are collected and cleared as one step with interrupts off. If the entry could run
    // between the test and the clear, its new flag would be wiped without being served. A flag on
    // a pipe that is no longer active is cleared and dropped.
    const uint32_t prev = rtos_interrupt_control(RTOS_INT_DISABLE);
    if (dev->bam_pending) pending |= kBamActiveBamLevel;
    dev->bam_pending = false;
    for (uint32_t n = 0; n < dev->pipe_table_size && n < 31; n++) {
      bam_pipe *p = dev->pipes[n];
      if (p && p->pending && (dev->active_mask & (1u << n))) pending |= 1u << n;
      if (p) p->pending = 0;
    }
    rtos_interrupt_control(prev);
  } else {
    pending = bamcore_get_ee_irq_sources(dev->base, ee_of(dev), dev->active_mask);
  }
  if (pending & kBamActiveBamLevel) bam_level_isr(dev);
  for (uint32_t n = 0; n < dev->core.num_pipes && n < 31; n++)
    if ((pending & (1u << n)) && (dev->active_mask & (1u << n))) bam_pipe_isr(dev, n);
}

// Steps 3 to 7 of an attach, under the global mutex: share an existing
// device or create one. Any failure frees what this call made.
bam_client *attach(const bam_config_type *config, const bam_callback_type *cb, const bam_target_config_type *tgt,
                   bam_mem_region &map, uint32_t base) {
  zelt_pimutex_guard g(g_mutex);
  bam_client *client = nullptr;
  // Common failure path. Ownership of the register mapping decides the branch: once a device
  // record exists it holds the mapping and free_dev releases it, and before that the mapping is
  // still this call's and is released here. A mapping supplied by the client is left alone. The
  // pool goes too if no device is using it.
  auto fail = [&](bam_dev *made) -> bam_client * {
    if (client) zelt_free(client);
    if (made) {
      drop_slot(made);
      free_dev(made);
    } else if (config->bam_va == 0) {
      bam_osal_unmap_region(&map);
    }
    if (g_dev_count == 0 && g_pool) {
      zelt_free(g_pool);
      g_pool = nullptr;
    }
    return nullptr;
  };
  if (g_pool == nullptr) {
    g_pool_slots = bam_tgt_config_count();
    g_pool = static_cast<bam_dev **>(zelt_calloc(g_pool_slots ? g_pool_slots : 1, sizeof(bam_dev *)));
    if (g_pool == nullptr) {
      bam_drv_log(kBamLogError, "bam_init:BAM 0x%x Buffer allocation failed for BAM device pool size:%d bytes\n",
                  config->bam_pa, (int)(g_pool_slots * sizeof(bam_dev *)));
      return fail(nullptr);
    }
  }
  bam_dev *dev = nullptr;
  int free_slot = -1;
  for (uint32_t i = 0; i < g_pool_slots; i++) {
    if (g_pool[i] && g_pool[i]->cfg.bam_pa == config->bam_pa) dev = g_pool[i];
    else if (!g_pool[i] && free_slot < 0) free_slot = (int)i;
  }
  if (dev) {
    // Sharing needs a target marked as shared and the same interrupt, threshold and options as the
    // first client, since these are set once per device. The interrupt mask and the callback may
    // differ from client to client.
    if (dev->cfg.bam_irq != config->bam_irq || dev->cfg.sum_thresh != config->sum_thresh ||
        dev->cfg.options != config->options || !(dev->tgt->options & kBamTgtOptShared)) {
      bam_drv_log(kBamLogError, "bam_init:BAM 0x%x: Client config doesn't match for shared device\n", config->bam_pa);
      return fail(nullptr);
    }
  } else if (free_slot < 0) {
    bam_drv_log(kBamLogError, "bam_init:BAM 0x%x: Couldn't find a free slot or BAMs array possibly corrupted\n",
                config->bam_pa);
    return fail(nullptr);
  }
  client = static_cast<bam_client *>(zelt_calloc(1, sizeof(bam_client)));
  if (client == nullptr) {
    bam_drv_log(kBamLogError, "bam_init:BAM 0x%x: Unable to allocate client context\n", config->bam_pa);
    return fail(nullptr);
  }
  client->irq_mask = config->bam_irq_mask;
  if (cb) client->cb = *cb;
  if (dev) {
    // The existing device already has its own register mapping, so the one made for this call is
    // surplus.
    if (config->bam_va == 0) bam_osal_unmap_region(&map);
    zelt_pimutex_guard gd(dev->mutex);
    client->dev = dev;
    bam_list_insert_head(&dev->clients, client);
    // The hardware is given the union of all client masks and is reprogrammed only if this client
    // adds a bit: a union of 0x06 and a new mask of 0x10 give 0x16. bam_level_isr filters by
    // client mask again, so nobody receives bits they did not ask for.
    if (client->irq_mask & ~dev->union_mask) {
      dev->union_mask |= client->irq_mask;
      dev->active_mask |= kBamActiveBamLevel;
      bamcore_setirqmode(dev->base, ee_of(dev), 1, dev->union_mask);
    }
    if (dev->cfg.bam_irq == 0 && config->bam_irq != 0) {
      dev->cfg.bam_irq = config->bam_irq;
      dev->irq_mode = 1;
    }
    return client;
  }
  dev = static_cast<bam_dev *>(zelt_calloc(1, sizeof(bam_dev)));
  if (dev == nullptr) return fail(nullptr);
  zelt_pimutex_init(&dev->mutex);
  bam_list_init(&dev->clients);
  g_pool[free_slot] = dev;
  dev->cfg = *config;
  dev->map = map;
  dev->base = base;
  dev->tgt = tgt;
  // With the no-check option neither the core properties nor the pipe table are set up. num_pipes
  // stays 0 and bam_pipe_init refuses every pipe until bam_reset has read the core and built the
  // table.
  if (!(tgt->options & kBamTgtOptNoCheck)) {
    if (owns_hw(dev)) bamcore_init(base, config->bam_irq, config->bam_irq_mask, config->sum_thresh, tgt);
    // A failed check is accepted when another processor initialises the BAM.
    if (bamcore_check(base, &dev->core, tgt->ee) != 0 && !(tgt->options & kBamTgtOptRemoteInit)) {
      bam_drv_log(kBamLogError, "bam_init:BAM 0x%x: Core Check Failed\n", config->bam_pa);
      return fail(dev);
    }
    dev->pipe_table_size = dev->core.num_pipes;
    dev->pipes = static_cast<bam_pipe **>(zelt_calloc(dev->pipe_table_size ? dev->pipe_table_size : 1, sizeof(bam_pipe *)));
    if (dev->pipes == nullptr) {
      bam_drv_log(kBamLogError, "bam_init:BAM 0x%x: pipe dev pool allocation failed, size:%d bytes\n", config->bam_pa,
                  (int)(dev->pipe_table_size * sizeof(bam_pipe *)));
      return fail(dev);
    }
  }
  if (config->bam_irq != 0) {
    dev->irq_mode = 1;
    if (config->bam_irq_mask != 0) dev->active_mask |= kBamActiveBamLevel;
  }
  dev->union_mask = config->bam_irq_mask;
  client->dev = dev;
  if (bam_list_insert_head(&dev->clients, client) != 0) {
    bam_drv_log(kBamLogError, "bam_init:BAM 0x%x:Failed to attach client to BAM device, Possible list corruption\n",
                config->bam_pa);
    return fail(dev);
  }
  // Counted before the deferred service is created, so a failure there has to take the count back
  // first; otherwise fail would see a device in use and keep the pool.
  g_dev_count++;
  if (dev->irq_mode && (tgt->options & kBamTgtOptDeferred)) {
    if (dsr_create(&dev->dsr, dsr_entry, reinterpret_cast<uintptr_t>(dev), kDsrPriority, DSR_CLASS_ISR) != 1) {
      g_dev_count--;
      return fail(dev);
    }
    // Set only once dev->dsr exists, since the interrupt entry enqueues it without a check. The
    // entry itself is registered later, by bam_init, after attach has returned a complete device.
    dev->deferred = true;
  }
  return client;
}

bam_dev *dev_of_pipe(bam_handle h) {
  auto *p = reinterpret_cast<bam_pipe *>(h);
  return p ? p->dev : nullptr;
}

}  // namespace

extern "C" {

// ---- client list (a ring through the device's sentinel) ----------------
void bam_list_init(bam_client *head) { head->next = head->prev = head; }
// Stricter than a bare splice: a head with either link unset, or a node
// whose neighbours no longer point back at it, is refused, and a removed
// node's links are cleared so a second removal is refused too.
int bam_list_insert_head(bam_client *head, bam_client *c) {
  if (head->next == nullptr || head->prev == nullptr) return -1;
  c->next = head->next;
  c->prev = head;
  head->next->prev = c;
  head->next = c;
  return 0;
}
int bam_list_remove(bam_client *c) {
  if (c->next == nullptr || c->prev == nullptr || c->next->prev != c || c->prev->next != c) return -1;
  c->prev->next = c->next;
  c->next->prev = c->prev;
  c->next = c->prev = nullptr;
  return 0;
}
// An empty list is the sentinel pointing at itself.
int bam_list_empty(const bam_client *head) { return head->next == head; }

bam_dev *bam_dev_pool_slot(uint32_t i) { return g_pool && i < g_pool_slots ? g_pool[i] : nullptr; }
uint32_t bam_dev_pool_slots(void) { return g_pool ? g_pool_slots : 0; }

// Loads the target table and prepares the global mutex; repeated calls do nothing. The flag is set
// last, so bam_init accepts calls only after both are ready.
void bam_drv_init(void) {
  if (g_inited) return;
  bam_tgt_config();
  zelt_pimutex_init(&g_mutex);
  g_inited = true;
}

// Maps the registers if the client gave no address, then lets attach share or create the device,
// and finally registers the interrupt. The returned handle is the client record, so clients
// sharing a BAM hold different handles.
bam_handle bam_init(const bam_config_type *config, const bam_callback_type *cb) {
  if (!g_inited) {
    bam_drv_log(kBamLogError, "bam_init:bam_drv_init is not called\n");
    return 0;
  }
  if (config == nullptr) return 0;
  const bam_target_config_type *tgt = bam_tgt_getcfg(config->bam_pa);
  if (tgt == nullptr) {
    bam_drv_log(kBamLogError, "bam_init:BAM 0x%x Does not exist in target config, tgt_cfg:0x%x\n", config->bam_pa, 0u);
    return 0;
  }
  bam_mem_region map{};
  map.pa = config->bam_pa;
  map.size = tgt->size;
  uint32_t base = (uint32_t)config->bam_va;
  if (config->bam_va == 0) {
    bam_osal_mem_region_alloc(&map, tgt->size, kBamMapDevice);
    if (map.valid != kBamMemValid) {
      bam_drv_log(kBamLogError, "bam_init:BAM 0x%x PA to VA mapping failed\n", config->bam_pa);
      return 0;
    }
    base = (uint32_t)map.va;
  }
  bam_client *client = attach(config, cb, tgt, map, base);
  // attach has already released the mapping on failure, so there is nothing to undo here.
  if (client == nullptr) return 0;
  bam_dev *dev = client->dev;
  // A later client of a shared device finds the interrupt registered and skips this step. If
  // registration fails it is logged and the client still gets its handle.
  if (dev->irq_mode && !dev->irq.registered &&
      bam_osal_register_isr(&dev->irq, dev->cfg.bam_irq, bam_irq_handler, reinterpret_cast<uintptr_t>(dev)) != 0)
    bam_drv_log(kBamLogError, "bam_init:BAM 0x%x: interrupt %d registration failed\n", config->bam_pa, (int)dev->cfg.bam_irq);
  return reinterpret_cast<bam_handle>(client);
}

// Detaches one client; the device is torn down when the last one leaves. The disable argument
// matters only for that last client, and only if this side owns the hardware.
uint32_t bam_deinit(bam_handle handle, uint32_t disable) {
  auto *client = reinterpret_cast<bam_client *>(handle);
  zelt_pimutex_guard g(g_mutex);
  if (client == nullptr || client->dev == nullptr) {
    bam_drv_log(kBamLogError, "bam_deinit:Bad handle,  handle:0x%X\n", (uint32_t)handle);
    return 1;
  }
  bam_dev *dev = client->dev;
  {
    // The inner scope releases the device mutex before free_dev destroys it. The global mutex
    // stays held throughout, so no other client can attach to a device that is being torn down.
    zelt_pimutex_guard gd(dev->mutex);
    if (bam_list_remove(client) != 0) {
      bam_drv_log(kBamLogError, "bam_deinit:Client context is corrupted handle:0x%X\n", (uint32_t)handle);
      return 1;
    }
  }
  zelt_free(client);
  if (!bam_list_empty(&dev->clients)) return 0;
  if (dev->dsr) dsr_object_destroy(dev->dsr);
  bam_osal_irq_deregister(&dev->irq);
  if (disable && owns_hw(dev)) bamcore_disable(dev->base);
  drop_slot(dev);
  g_dev_count--;
  if (dev->active_mask & ~kBamActiveBamLevel)
    bam_drv_log(kBamLogError, "bam_deinit:BAM 0x%x:Not all pipes were de-initialized: active pipes=%d\n",
                dev->cfg.bam_pa, (int)(dev->active_mask & ~kBamActiveBamLevel));
  free_dev(dev);
  if (g_dev_count == 0) {
    zelt_free(g_pool);
    g_pool = nullptr;
  }
  return 0;
}

// Reinitialises the core for all clients of the device, using the union of their interrupt masks
// and not just the caller's.
uint32_t bam_reset(bam_handle handle) {
  auto *client = reinterpret_cast<bam_client *>(handle);
  if (client == nullptr || client->dev == nullptr) {
    bam_drv_log(kBamLogError, "bam_reset:Invalid BAM handle, handle:0X%x\n", (uint32_t)handle);
    return 1;
  }
  bam_dev *dev = client->dev;
  zelt_pimutex_guard g(dev->mutex);
  if (owns_hw(dev)) bamcore_init(dev->base, dev->cfg.bam_irq, dev->union_mask, dev->cfg.sum_thresh, dev->tgt);
  if (bamcore_check(dev->base, &dev->core, dev->tgt->ee) != 0) {
    bam_drv_log(kBamLogError, "bam_reset:BAM 0x%x: BamCore check failed\n", dev->cfg.bam_pa);
    return 1;
  }
  // All pipe bits are dropped, so walks and interrupt services ignore the pipes until
  // bam_pipe_enable configures each one again. Pipe records and handles are kept.
  dev->active_mask = dev->union_mask ? kBamActiveBamLevel : 0;
  if (dev->pipes == nullptr) {
    dev->pipe_table_size = dev->core.num_pipes;
    dev->pipes = static_cast<bam_pipe **>(zelt_calloc(dev->pipe_table_size ? dev->pipe_table_size : 1, sizeof(bam_pipe *)));
    if (dev->pipes == nullptr) {
      bam_drv_log(kBamLogError, "bam_reset:BAM 0x%x: pipe device poll allocation failed, size:%d bytes\n",
                  dev->cfg.bam_pa, (int)(dev->pipe_table_size * sizeof(bam_pipe *)));
      return 1;
    }
  }
  return 0;
}

uint32_t bam_get_properties(bam_handle handle, bam_properties_type *out) {
  auto *client = reinterpret_cast<bam_client *>(handle);
  if (client == nullptr || client->dev == nullptr || out == nullptr) return 1;
  bam_dev *dev = client->dev;
  zelt_pimutex_guard g(dev->mutex);
  out->num_pipes = dev->core.num_pipes;
  out->version = dev->core.version;
  out->pa = dev->cfg.bam_pa;
  return 0;
}

bam_handle bam_pipe_init(bam_handle handle, uint32_t pipe_num, const bam_pipe_config_type *cfg_in,
                         const bam_callback_type *cb) {
  auto *client = reinterpret_cast<bam_client *>(handle);
  if (client == nullptr || client->dev == nullptr || cfg_in == nullptr) {
    bam_drv_log(kBamLogError, "bam_pipe_init: Invalid BAM Pipe init params, pipe:%d, pipe_cfg:0X%X, handle:0X%X\n",
                (int)pipe_num, (uint32_t)(uintptr_t)cfg_in, (uint32_t)handle);
    return 0;
  }
  bam_dev *dev = client->dev;
  // Work is done on a copy; addresses filled in later go into the pipe's own configuration, and
  // the caller's structure is not changed.
  bam_pipe_config_type cfg = *cfg_in;
  if (cfg.mode == BAM_MODE_BAM2BAM && (cfg.desc_base_pa == 0 || cfg.data_base_pa == 0)) {
    bam_drv_log(kBamLogError, "bam_pipe_init:BAM 0x%x:Invalid BAM Pipe init config, pipe_cfg:0x%x,pipe:%d\n",
                dev->cfg.bam_pa, (uint32_t)(uintptr_t)cfg_in, (int)pipe_num);
    return 0;
  }
  zelt_pimutex_guard g(dev->mutex);
  if (dev->pipes == nullptr || pipe_num >= dev->pipe_table_size || (dev->active_mask & (1u << pipe_num))) {
    bam_drv_log(kBamLogError, "bam_pipe_init:BAM 0x%x: Pipe already active (0x%x) or invalid pipe number (%d)\n",
                dev->cfg.bam_pa, dev->active_mask, (int)pipe_num);
    return 0;
  }
  // Descriptors are 8 bytes, so base and size must both be multiples of 8. The minimum of 16 bytes
  // holds two descriptors, of which one can be outstanding, as one place always stays empty.
  if ((cfg.desc_base_pa & 7) || (cfg.desc_size & 7) || cfg.desc_size >= kFifoSizeLimit || cfg.desc_size < 16) {
    bam_drv_log(kBamLogError,
                "bam_pipe_init:BAM 0x%x: Desc fifo or Desc fifo size not aligned to 8 byte boundary Desc pa:0x%x, Desc fio size:0x%x\n",
                dev->cfg.bam_pa, cfg.desc_base_pa, cfg.desc_size);
    return 0;
  }
  auto *p = static_cast<bam_pipe *>(zelt_calloc(1, sizeof(bam_pipe)));
  if (p == nullptr) {
    bam_drv_log(kBamLogError, "bam_pipe_init:BAM 0x%x: Pipe dev allocation failed, size:%d bytes\n", dev->cfg.bam_pa,
                (int)sizeof(bam_pipe));
    return 0;
  }
  // The callback decides the mode: with one the pipe is interrupt driven, without one it must be
  // polled.
  const bool irq_on = cb != nullptr && cb->func != nullptr;
  // Frees whatever the record holds so far; fields not yet set are still zero from zelt_calloc.
  // The data FIFO mapping is not handled, as no path comes here after it is made.
  auto fail = [&]() -> bam_handle {
    if (p->has_mutexes) {
      bam_osal_mutex_destroy(&p->walk_mutex);
      bam_osal_mutex_destroy(&p->pipe_mutex);
    }
    if (p->slots) zelt_free(p->slots);
    bam_osal_unmap_region(&p->desc_map);
    zelt_free(p);
    return 0;
  };
  if (!(cfg.options & BAM_O_NO_HW_CONFIG)) {
    if (bamcore_pipe_init(dev->base, pipe_num, &cfg, irq_on ? 1 : 0, ee_of(dev), dev->core.addr_ext) != 0) return fail();
    p->hw_status_bit20 = (bam_hal_reg_read(dev->base, pipe(kPTimerCtrl, pipe_num)) >> 20) & 1;
  }
  p->dev = dev;
  p->pipe_num = pipe_num;
  p->cfg = cfg;
  if (!(dev->tgt->options & kBamTgtOptNoPipeLocks)) {
    zelt_pimutex_init(&p->walk_mutex);
    zelt_pimutex_init(&p->pipe_mutex);
    p->has_mutexes = true;
  }
  if (irq_on) {
    p->cb = *cb;
    p->irq_mode = 1;
  }
  dev->active_mask |= 1u << pipe_num;
  if (cfg.mode == BAM_MODE_SYSTEM) {
    // One slot per descriptor, indexed by offset / 8, holds the user value until completion.
    // BAM-to-BAM pipes get none, and the transfer and walk code use the null pointer to recognise
    // them.
    p->slots = static_cast<bam_slot *>(zelt_calloc(cfg.desc_size / 8, sizeof(bam_slot)));
    if (p->slots == nullptr) {
      bam_drv_log(kBamLogError, "bam_pipe_init:BAM 0x%x: Desc FIFO allocation failed, size:%d bytes\n",
                  dev->cfg.bam_pa, (int)(cfg.desc_size / 8 * sizeof(bam_slot)));
      dev->active_mask &= ~(1u << pipe_num);
      return fail();
    }
  }
  // -1 means no descriptor has been written yet; 0 would not do, as it is the offset of the first
  // one.
  p->last_desc_offset = -1;
  dev->pipes[pipe_num] = p;
  if (!(cfg.options & BAM_O_NO_HW_CONFIG)) {
    // A FIFO address given by the caller is used as it is and never unmapped here, since desc_map
    // then stays empty. Otherwise the driver maps the FIFO and desc_map keeps what bam_pipe_deinit
    // must undo.
    if (p->cfg.desc_base_va == 0) {
      p->desc_map.pa = cfg.desc_base_pa;
      p->desc_map.size = cfg.desc_size;
      bam_osal_mem_region_alloc(&p->desc_map, cfg.desc_size, kBamMapFifo);
      if (p->desc_map.valid != kBamMemValid) {
        bam_drv_log(kBamLogError, "bam_pipe_init:BAM 0x%x: Descriptor fifo PA to VA mapping failed\n", dev->cfg.bam_pa);
        dev->pipes[pipe_num] = nullptr;
        dev->active_mask &= ~(1u << pipe_num);
        return fail();
      }
      p->cfg.desc_base_va = p->desc_map.va;
    }
    std::memset(reinterpret_cast<void *>(p->cfg.desc_base_va), 0, cfg.desc_size);
    if (cfg.mode == BAM_MODE_BAM2BAM) {
      if (p->cfg.data_base_va == 0) {
        p->data_map.pa = cfg.data_base_pa;
        p->data_map.size = cfg.data_size;
        bam_osal_mem_region_alloc(&p->data_map, cfg.data_size, kBamMapFifo);
        if (p->data_map.valid != kBamMemValid) {
          bam_drv_log(kBamLogError, "bam_pipe_init:BAM 0x%xl: Data fifo PA to VA mapping failed\n", dev->cfg.bam_pa);
          return reinterpret_cast<bam_handle>(p);
        }
        p->cfg.data_base_va = p->data_map.va;
      }
      bam_pipe_map_peer(p);
    }
  }
  return reinterpret_cast<bam_handle>(p);
}

// Configures the pipe again from its stored settings and starts with an empty ring. Both offsets
// must return to 0 together, because their difference is the count of outstanding descriptors;
// whatever was queued before is forgotten.
uint32_t bam_pipe_enable(bam_handle h) {
  auto *p = reinterpret_cast<bam_pipe *>(h);
  if (p == nullptr) {
    bam_drv_log(kBamLogError, "bam_pipe_enable:Invalid BAM pipe handle, handle:0X%x\n", (uint32_t)h);
    return 1;
  }
  bam_dev *dev = p->dev;
  zelt_pimutex_guard g(dev->mutex);
  bam_pipe_lock lock(p, &bam_pipe::pipe_mutex);
  if (!(p->cfg.options & BAM_O_NO_HW_CONFIG) &&
      bamcore_pipe_init(dev->base, p->pipe_num, &p->cfg, p->irq_mode, ee_of(dev), dev->core.addr_ext) != 0) {
    bam_drv_log(kBamLogError, "bam_pipe_enable:BAM 0x%x: BamCore pipe init failed, pipe:%d\n", dev->cfg.bam_pa,
                (int)p->pipe_num);
    return 1;
  }
  p->write_off = p->acked_off = p->accum_bytes = p->last_state_event = 0;
  p->last_desc_offset = -1;
  dev->active_mask |= 1u << p->pipe_num;
  return 0;
}

// Stops the pipe but keeps its record, slots and mappings, so that bam_pipe_enable can restart it
// with the same handle.
uint32_t bam_pipe_disable(bam_handle h) {
  auto *p = reinterpret_cast<bam_pipe *>(h);
  if (p == nullptr) {
    bam_drv_log(kBamLogError, "bam_pipe_disable:Invalid BAM pipe handle  handle:0X%x\n", (uint32_t)h);
    return 1;
  }
  bam_dev *dev = p->dev;
  zelt_pimutex_guard g(dev->mutex);
  bam_pipe_lock lock(p, &bam_pipe::pipe_mutex);
  if (!(p->cfg.options & BAM_O_NO_HW_CONFIG)) bamcore_pipe_disable(dev->base, p->pipe_num, p->irq_mode, ee_of(dev));
  dev->active_mask &= ~(1u << p->pipe_num);
  return 0;
}

uint32_t bam_pipe_deinit(bam_handle h) {
  auto *p = reinterpret_cast<bam_pipe *>(h);
  if (p == nullptr) return 1;
  bam_dev *dev = p->dev;
  zelt_pimutex_guard g(dev->mutex);
  if (!(p->cfg.options & BAM_O_NO_HW_CONFIG)) bamcore_pipe_disable(dev->base, p->pipe_num, p->irq_mode, ee_of(dev));
  // The interrupt entry reads the pipe table without a mutex. With interrupts off, the table entry
  // and the active bit disappear together, and this must happen before the record is freed.
  const uint32_t prev = rtos_interrupt_control(RTOS_INT_DISABLE);
  dev->pipes[p->pipe_num] = nullptr;
  dev->active_mask &= ~(1u << p->pipe_num);
  rtos_interrupt_control(prev);
  bam_osal_unmap_region(&p->desc_map);
  bam_osal_unmap_region(&p->data_map);
  // The mask passed on no longer contains this pipe's own bit.
  bam_pipe_release_peer_mapping(p, dev->active_mask);
  if (p->has_mutexes) {
    bam_osal_mutex_destroy(&p->walk_mutex);
    bam_osal_mutex_destroy(&p->pipe_mutex);
  }
  if (p->slots) zelt_free(p->slots);
  zelt_free(p);
  return 0;
}

// Writes one descriptor; the caller holds the pipe mutex.
uint32_t bami_pipe_transfer_no_lock(bam_pipe *p, uint32_t pa, uint16_t size, uint16_t flags, uintptr_t user) {
  bam_dev *dev = p->dev;
  const uint32_t fifo = p->cfg.desc_size;
  const uint32_t next = p->write_off + 8 >= fifo ? 0 : p->write_off + 8;
  // Equal offsets mean an empty ring, so the write offset may never catch up with the acknowledged
  // one. In a 64-byte FIFO with nothing acknowledged, seven transfers fit and the eighth is
  // refused: the write offset is 56 and its successor wraps to 0.
  if (next == p->acked_off) {
    bam_drv_log(kBamLogError, "bami_pipe_transfer_no_lock:BAM 0x%x:BAM out of descriptors next_Write_offset: %d, acked_offset %d \n",
                dev->cfg.bam_pa, (int)next, (int)p->acked_off);
    return 1;
  }
  if (flags & BAM_IOVEC_FLAG_CMD) {
    // A command may follow another command or a data descriptor with NWD set. The previous
    // descriptor is read back from the FIFO, and the first one after an init or enable has no
    // predecessor to check.
    if (p->last_desc_offset >= 0 &&
        !(get32(desc_at(p, (uint32_t)p->last_desc_offset) + 4) & (kDescFlagCmd | kDescFlagNwd))) {
      bam_drv_log(kBamLogError, "bami_pipe_transfer_no_lock:BAM 0x%x:DD descriptor preceding CMD must have NWD bit set\n",
                  dev->cfg.bam_pa);
      return 1;
    }
    if (flags & BAM_IOVEC_FLAG_EOT) {
      bam_drv_log(kBamLogError, "bami_pipe_transfer_no_lock:BAM 0x%x: CMD descriptor cannot have EOT, pipeno:%d\n",
                  dev->cfg.bam_pa, (int)p->pipe_num);
      return 1;
    }
    if (flags & BAM_IOVEC_FLAG_IMM_CMD) {
      bam_drv_log(kBamLogError, "bami_pipe_transfer_no_lock:CMD descriptor cannot have immediate flag set,pipeno:%d\n",
                  (int)p->pipe_num);
      return 1;
    }
  }
  if ((flags & BAM_IOVEC_FLAG_NWD) && !(flags & (BAM_IOVEC_FLAG_EOT | BAM_IOVEC_FLAG_CMD))) {
    bam_drv_log(kBamLogError, "bami_pipe_transfer_no_lock:BAM 0x%x: NWD must be paired with EOT or CMD descriptor,pipeno:%d\n",
                dev->cfg.bam_pa, (int)p->pipe_num);
    return 1;
  }
  uint8_t *d = desc_at(p, p->write_off);
  zelt_put_le32(d, pa);
  // Flag bits 4 to 11 move to bits 24 to 31 and the other flags, such as the no-submit request,
  // stay out of the descriptor. A size of 0x200 with flag 0x800 becomes 0x80000200, which the walk
  // reads as 512 bytes with kDescFlagInt.
  zelt_put_le32(d + 4, (uint32_t)size | ((uint32_t)(flags & 0xFF0u) << 20));
  p->last_desc_offset = (int32_t)p->write_off;
  p->slots[p->write_off / 8].user_data = user;
  p->write_off = next;
  // An unsubmitted descriptor is already in the ring and takes up a place, but the hardware is not
  // told. The next submitting transfer writes an offset that covers it too, so a chain can be
  // queued and started with one register write.
  if (!(flags & BAM_IOVEC_FLAG_NO_SUBMIT)) {
    // The whole FIFO is cleaned, which also covers descriptors queued earlier without a submit.
    // Clean and barrier must come before the offset write, or the hardware could fetch a
    // descriptor that has not reached memory.
    bam_osal_cache_op(kBamCacheClean, p->cfg.desc_base_va, fifo);
    bam_osal_mem_barrier();
    bamcore_pipe_setwriteoffset(dev->base, p->pipe_num, p->write_off, 0);
    bam_osal_mem_barrier();
  }
  return 0;
}

// Checks the handle, the mode and the hardware enable, then writes the descriptor under the pipe
// mutex. buf_pa goes into the descriptor unchanged, so it must be an address the BAM can use.
uint32_t bam_pipe_transfer(bam_handle h, uint32_t buf_pa, uint16_t size, uint16_t flags, uintptr_t user_data) {
  auto *p = reinterpret_cast<bam_pipe *>(h);
  if (p == nullptr) {
    bam_drv_log(kBamLogError, "bam_pipe_transfer: Invalid BAM pipe handle, handle:0x%x buf_pa: 0x%xl \n", (uint32_t)h,
                buf_pa);
    return 1;
  }
  if (p->cfg.mode == BAM_MODE_BAM2BAM || p->slots == nullptr) {
    bam_drv_log(kBamLogError, "bam_pipe_transfer:BAM 0x%x: BAM2BAM mode, cannot call pipe transfer,\n", p->dev->cfg.bam_pa);
    return 1;
  }
  if (!bamcore_pipe_isenabled(p->dev->base, p->pipe_num)) {
    bam_drv_log(kBamLogError, "bam_pipe_transfer:BAM 0x%x: BAM Pipe not enabled Pipe:%d,\n", p->dev->cfg.bam_pa,
                (int)p->pipe_num);
    return 1;
  }
  bam_pipe_lock lock(p, &bam_pipe::pipe_mutex);
  return bami_pipe_transfer_no_lock(p, buf_pa, size, flags, user_data);
}

uint32_t bam_pipe_getfreecount(bam_handle h) {
  auto *p = reinterpret_cast<bam_pipe *>(h);
  if (p == nullptr || p->cfg.desc_size == 0) return 0;
  const uint32_t fifo = p->cfg.desc_size;
  const uint32_t next = p->write_off + 8 >= fifo ? 0 : p->write_off + 8;
  // Distance from the next write offset to the acknowledged one, with the FIFO size added so the
  // unsigned subtraction cannot wrap. For 64 bytes, an empty ring at 0 gives (0 + 64 - 8) % 64 / 8
  // = 7, and write 56 with acknowledged 16 gives 2. No lock is taken, so the count is a snapshot.
  return ((p->acked_off + fifo - next) % fifo) / 8;
}

uint32_t bam_pipe_setirqmode(bam_handle h, uint32_t irq_en, uint32_t options) {
  auto *p = reinterpret_cast<bam_pipe *>(h);
  if (p == nullptr) {
    bam_drv_log(kBamLogError, "bam_pipe_setirqmode:Invalid BAM pipe handle handle:0x%x\n", (uint32_t)h);
    return 1;
  }
  bam_dev *dev = dev_of_pipe(h);
  zelt_pimutex_guard g(dev->mutex);
  bam_pipe_lock lock(p, &bam_pipe::pipe_mutex);
  if (irq_en && !p->irq_mode) bamcore_pipe_get_irq_status(dev->base, p->pipe_num);
  p->irq_mode = irq_en ? 1 : 0;
  // The new options replace the old ones completely. They also choose the walk's behaviour, batch
  // mode and reported events included, so the caller must pass the full set.
  p->cfg.options = options;
  bamcore_pipe_setirqmode(dev->base, p->pipe_num, ee_of(dev), p->irq_mode, options);
  return 0;
}

// Switches just the completion interrupts of an interrupt-driven pipe and keeps its other enables.
// With them off, completions can still be collected through bam_pipe_walk.
uint32_t bam_pipe_done_irq(bam_handle h, uint32_t on) {
  auto *p = reinterpret_cast<bam_pipe *>(h);
  if (p == nullptr || !p->irq_mode) return 1;
  bam_dev *dev = p->dev;
  if (!(dev->active_mask & (1u << p->pipe_num))) return 1;
  constexpr uint32_t kDone = BAM_O_DESC_DONE | BAM_O_EOT;
  bam_pipe_lock lock(p, &bam_pipe::pipe_mutex);
  const uint32_t all = bamcore_pipe_irq_enables(p->cfg.options);
  const uint32_t want = on ? all : all & ~kDone;
  // The interrupt entry and the deferred service touch saved_enables with
  // interrupts masked; so does this.
  const uint32_t prev = rtos_interrupt_control(RTOS_INT_DISABLE);
  // While a deferred service is outstanding the hardware enables are 0 and bam_pipe_isr will write
  // saved_enables back. The change then goes into the saved copy; writing the register would
  // unmask the pipe too early and be overwritten afterwards.
  const bool masked = dev->deferred && p->saved_enables != 0;
  const uint32_t now = masked ? p->saved_enables : bamcore_pipe_get_irq_enable(dev->base, p->pipe_num);
  if ((now & kDone) != (want & kDone)) {
    if (masked) {
      p->saved_enables = want;
    } else {
      // Old completion status is cleared before the enable, so it does not raise an interrupt at
      // once. Descriptors finished before the clear are still found by the next walk, which goes
      // by the hardware offset.
      if (on) bamcore_pipe_clear_irq(dev->base, p->pipe_num, kDone & p->cfg.options);
      bamcore_pipe_set_irq_enable(dev->base, p->pipe_num, want);
    }
  }
  rtos_interrupt_control(prev);
  return 0;
}

uint32_t bam_pipe_walk(bam_handle h) {
  auto *p = reinterpret_cast<bam_pipe *>(h);
  return p == nullptr ? 0 : bam_pipe_event_walk(p, nullptr);
}

// With no result structure it drains the pipe through the callback. With one it takes a single
// event per call and either delivers it or copies it out, depending on the deliver field the
// caller set.
uint32_t bam_pipe_poll(bam_handle h, bam_result_type *result) {
  auto *p = reinterpret_cast<bam_pipe *>(h);
  if (p == nullptr) {
    bam_drv_log(kBamLogError, "bam_pipe_poll:Invalid BAM pipe handle, pipe:0X%x\n", (uint32_t)h);
    return 1;
  }
  if (result == nullptr) {
    // Repeated because each walk stops at the hardware offset it read at its start; descriptors
    // finished meanwhile, or queued by a callback, need another pass.
    while (bam_pipe_event_walk(p, nullptr) != 0) {
    }
    return 0;
  }
  bam_result_type r{};
  // Read before the walk because deliver is an input that shares the structure with the output;
  // the copy below would overwrite it, so it is put back afterwards.
  const bool deliver = result->deliver == 1;
  if (bam_pipe_event_walk(p, &r) != 0 && deliver) {
    if (p->cb.func) p->cb.func(r);
    result->event = BAM_EVENT_INVALID;
    return BAM_POLL_DELIVERED;
  }
  // When nothing has completed, r is still all zero and the caller gets a cleared result with
  // return value 0.
  const uint32_t flag = result->deliver;
  *result = r;
  result->deliver = flag;
  return 0;
}

}  // extern "C"
