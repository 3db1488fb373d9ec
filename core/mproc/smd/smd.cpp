// Shared-memory channels (smd.h), the layer itself: allocation tables,
// the shared-memory items of a channel, the channel lists, the contexts
// that serve channels, start-up with the stale halves of a previous run,
// and the task "smdtask".
//
// The other rooms of the layer: the stream engine, its state machine and
// the opening of a channel (smd_stream.cpp); the loopback client
// (smd_loopback.cpp); the clients' interface, packet mode, commands and
// ioctls (smd_client.cpp); the light client operations (smd_lite.cpp).
// What they share is smd_internal.h.
//
// Ownership and locking: a channel object is created by its open, lives on
// its (context, host) list and is served only in its context; it is freed
// to the free list when both sides have closed (its light-client record
// with it). Clients' callbacks run in the channel's context with no layer
// lock held; commands carry their requests there. A light client's own
// reads and writes take the channel's receive or transmit lock (leaves),
// and its write-space request the notify lock. The global mutex guards the
// command queues and free lists, the channel lists and the processing in
// the interrupt's deferred work. Allocation-table entries are read and
// changed under shared-memory lock 3. Each side writes only its own half
// (and the read index of the other's) and its own ring; every published
// index follows a memory barrier, and so does every interrupt.

#include <algorithm>
#include <cstring>

#include "DDIIPCInt.h"
#include "dsr.h"
#include "err.h"
#include "hw/hw.h"
#include "memheap.h"
#include "msg.h"
#include "rcinit.h"
#include "rtos/rtos.h"
#include "smem.h"
#include "smem_layout.h"
#include "smem_list.h"
#include "smd_internal.h"
#include "smsm.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace smd_internal {

constexpr const char *kTaskName = "smdtask";
constexpr uint32_t kHostSignalShift = 16;
constexpr uint32_t kVersionItem = 107, kVersion = 0x20000;
constexpr uint32_t kThreadStack = 4096;

struct HostIntr {
  uint32_t target;
  uint32_t out_irq;
  uint32_t in_line;
};
constexpr HostIntr kHosts[SMD_NUM_HOSTS] = {
    {kNone, kNone, kNone},
    {SMD_MODEM_OUT_TARGET, SMD_MODEM_OUT_INTERRUPT, SMD_MODEM_IN_IRQ},
    {6, 0, 188},
    {kNone, kNone, kNone},
    {9, 1, 174},
    {kNone, kNone, kNone},
    {8, 2, 202},
};
// Device "/core/mproc/smd", property "smd_intr_enabled": hosts 0, 1 and 6.
constexpr uint32_t kIntrEnabled = 0x43;

bool host_enabled(uint32_t h) { return h < SMD_NUM_HOSTS && h != 0 && (kIntrEnabled & (1u << h)) && kHosts[h].target != kNone; }

Layer g;
DalIPCIntHandle *g_ipcint = nullptr;
// The layer, its channels, commands and contexts belong to one boot: the
// next boot's start-up lays them out again.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g = Layer{};
  g_ipcint = nullptr;
});

// ---- shared memory ------------------------------------------------------

uint8_t *alloc_item(uint32_t host, uint32_t item, uint32_t size, bool must) {
  smem_alloc_params p{};
  p.remote_host = (uint16_t)host;
  p.smem_type = (uint16_t)item;
  p.size = size;
  p.flags = SMEM_FLAG_XPORT;
  const int32_t rc = smem_alloc_ex(&p);
  if (rc != SMEM_STATUS_SUCCESS || p.buffer == nullptr) {
    if (must) ERR_FATAL_AT(kFile, 140, host, item, (uint32_t)rc);
    return nullptr;
  }
  return static_cast<uint8_t *>(p.buffer);
}

uint8_t *lookup_item(uint32_t host, uint32_t item, uint32_t *size) {
  smem_alloc_params p{};
  p.remote_host = (uint16_t)host;
  p.smem_type = (uint16_t)item;
  if (smem_get_addr_ex(&p) != SMEM_STATUS_SUCCESS) return nullptr;
  if (size) *size = p.size;
  return static_cast<uint8_t *>(p.buffer);
}

void smd_send_interrupt(uint32_t host) {
  if (host >= SMD_NUM_HOSTS) return;  // nobody to ring
  if (kHosts[host].target == kNone) return;
  DalIPCInt_Trigger(g_ipcint, kHosts[host].target, kHosts[host].out_irq);
}

void smd_notify(smd_stream_info_type *c) {
  smem_memory_barrier();
  smd_send_interrupt(c->host);
}

void check_index(uint32_t v, uint32_t fifo, uint32_t line) {
  if (v >= fifo) ERR_FATAL_AT(kFile, line, v, fifo, 0);
}

// ---- channel lists ------------------------------------------------------

void list_add(smd_stream_info_type *c) {
  if (c->listed) return;
  zelt_pimutex_guard l(g.mutex);
  smem_list_append(&g.ctx[c->context].chans[c->host], c);
  c->listed = true;
}

void free_chan(smd_stream_info_type *c) {
  zelt_pimutex_guard l(g.mutex);
  if (c->listed) smem_list_remove(&g.ctx[c->context].chans[c->host], c);
  c->listed = false;
  c->alive = false;
  g.by_port[c->host][c->index] = nullptr;
  free_lite(c->lite);
  c->lite = nullptr;
  smem_list_append(&g.free_chans, c);
}

void run_commands(Context &x) {
  for (;;) {
    Cmd copy;
    {
      zelt_pimutex_guard l(g.mutex);
      auto *cmd = static_cast<Cmd *>(smem_list_first(&x.queue));
      if (cmd == nullptr) return;
      smem_list_remove(&x.queue, cmd);
      copy = *cmd;
      smem_list_append(&g.free_cmds, cmd);
    }
    run_command(copy);
  }
}

void smd_context_main(Context &x) {
  constexpr uint32_t kWaitMask = 0x570012u;  // commands (bit 1) and hosts 0, 1, 2, 4, 6
  run_commands(x);
  for (uint32_t h = 0; h < SMD_NUM_HOSTS; h++) process_host(x, h);
  for (;;) {
    const uint32_t bits = zelt_signal_wait(&x.sig, kWaitMask, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR);
    if (bits & kCmdSignal) run_commands(x);
    for (uint32_t h = 0; h < SMD_NUM_HOSTS; h++)
      if (bits & (1u << (kHostSignalShift + h))) process_host(x, h);
  }
}

void context_thread(void *arg) { smd_context_main(*static_cast<Context *>(arg)); }

void spawn(Context &x, int32_t prio) {
  zelt_thread_attr_t a;
  zelt_thread_attr_init(&a);
  zelt_thread_attr_set_name(&a, x.name);
  zelt_thread_attr_set_priority(&a, prio > 0 ? (uint32_t)prio : 1u);
  zelt_thread_attr_set_stack_size(&a, kThreadStack);
  zelt_thread_t t = nullptr;
  if (zelt_thread_create(&t, &a, context_thread, &x) != ZELT_EOK) ERR_FATAL_AT(kFile, 760, 0, 0, 0);
}

void isr_entry(uintptr_t host) {
  for (uint32_t i = 0; i < SMD_CONTEXT_ISR; i++)
    if (smem_list_count(&g.ctx[i].chans[host])) zelt_signal_set(&g.ctx[i].sig, 1u << (kHostSignalShift + host));
  if (smem_list_count(&g.ctx[SMD_CONTEXT_ISR].chans[host])) dsr_enqueue(g.dsr[host], 0);
}

void isr_dsr(dsr_obj *, uintptr_t host, uintptr_t) {
  zelt_pimutex_guard l(g.mutex);
  process_host(g.ctx[SMD_CONTEXT_ISR], (uint32_t)host);
}

// Closes, for this processor, every half a previous run left open.
void close_stale_halves() {
  for (uint32_t h = 1; h < SMD_NUM_HOSTS; h++) {
    if (g.tables[h] == nullptr) continue;
    bool changed = false;
    for (uint32_t i = 0; i < SMD_CHANNELS; i++) {
      const uint8_t *e = g.tables[h] + i * SMD_ALLOC_ENTRY_SIZE;
      if (e[SMD_AE_OFF_NAME] == 0) continue;
      const uint32_t edge = smem_le32(e + SMD_AE_OFF_TYPE) & SMD_TYPE_EDGE_MASK;
      if (edge >= SMD_NUM_EDGES || smd_edge_remote(edge) != h) continue;
      uint8_t *hdr = lookup_item(h, SMD_ITEM_HEADER_BASE + i, nullptr);
      if (hdr == nullptr) continue;
      Half mine;
      edge_halves(edge, hdr, &mine, nullptr);
      if (mine.get(SMD_H_STATE) == SMD_SS_CLOSED) continue;
      mine.set(SMD_H_STATE, SMD_SS_CLOSED);
      mine.clear_signals_and_flags();
      smem_memory_barrier();
      mine.set(SMD_H_FSTATE, 1);
      changed = true;
    }
    if (changed) {
      smem_memory_barrier();
      smd_send_interrupt(h);
    }
  }
}

void start_task() {
  RCINIT_INFO desc = rcinit_lookup(kTaskName);
  const rcinit_status s = rcinit_status_get();
  if (desc != nullptr && s.group == RCINIT_GROUP_0 && s.state == RCINIT_STATE_INITFN) {
    rcinit_initfn_spawn_task(desc, smd_task_main);
    return;
  }
  // Started outside the start-up sequence (tests): the same numbers.
  zelt_thread_attr_t a;
  zelt_thread_attr_init(&a);
  zelt_thread_attr_set_name(&a, kTaskName);
  const int16_t prio = rcinit_lookup_prio(kTaskName);
  zelt_thread_attr_set_priority(&a, prio > 0 ? (uint32_t)prio : 47u);
  const uint32_t stack = rcinit_lookup_stksz(kTaskName);
  zelt_thread_attr_set_stack_size(&a, stack ? stack : 8192u);
  zelt_thread_t t = nullptr;
  if (zelt_thread_create(&t, &a, [](void *) { smd_task_main(0); }, nullptr) != ZELT_EOK)
    ERR_FATAL_AT(kFile, 820, 0, 0, 0);
}

}  // namespace smd_internal

using namespace smd_internal;

extern "C" {

uint32_t smd_edge_remote(uint32_t edge) {
  if (edge >= SMD_NUM_EDGES) ERR_FATAL_AT(kFile, 830, edge, 0, 0);
  if (kEdges[edge][0] == 0) return kEdges[edge][1];
  if (kEdges[edge][1] == 0) return kEdges[edge][0];
  return SMD_HOST_NONE;
}

smd_port_id_type smd_alloc_channel(const char *name, uint32_t edge, uint32_t xfer) {
  const uint32_t host = smd_edge_remote(edge);
  if (host == SMD_HOST_NONE || host >= SMD_NUM_HOSTS || g.tables[host] == nullptr) ERR_FATAL_AT(kFile, 840, edge, host, 0);
  uint8_t *t = g.tables[host];
  smem_spin_lock(SMEM_LOCK_ALLOC);
  int found = -1;
  for (uint32_t i = 0; i < SMD_CHANNELS && found < 0; i++) {
    uint8_t *e = t + i * SMD_ALLOC_ENTRY_SIZE;
    if (e[0] == 0 || std::strncmp(reinterpret_cast<char *>(e), name, SMD_NAME_CMP) != 0) continue;
    const uint32_t type = smem_le32(e + SMD_AE_OFF_TYPE);
    if ((type & SMD_TYPE_EDGE_MASK) != edge) continue;
    const uint32_t have = (type & SMD_TYPE_XFER_MASK) >> SMD_TYPE_XFER_SHIFT;
    if ((type & SMD_TYPE_RESERVED_MASK) || (have && xfer && have != xfer)) {
      smem_spin_unlock(SMEM_LOCK_ALLOC);
      ERR_FATAL_AT(kFile, 850, i, type, xfer);
    }
    if (!have) smem_put32(e + SMD_AE_OFF_TYPE, edge | xfer << SMD_TYPE_XFER_SHIFT);
    found = (int)i;
  }
  if (found < 0) {
    const bool ds = std::strncmp(name, "DS", SMD_NAME_CMP) == 0 && edge == SMD_EDGE_APPS_MODEM;
    for (uint32_t i = ds ? 0 : 1; i < SMD_CHANNELS && found < 0; i++) {
      uint8_t *e = t + i * SMD_ALLOC_ENTRY_SIZE;
      if (e[0] != 0) {
        if (ds) {
          smem_spin_unlock(SMEM_LOCK_ALLOC);
          ERR_FATAL_AT(kFile, 862, i, 0, 0);
        }
        continue;
      }
      std::memset(e, 0, SMD_ALLOC_ENTRY_SIZE);
      std::strncpy(reinterpret_cast<char *>(e), name, SMD_NAME_CMP);
      smem_put32(e + SMD_AE_OFF_INDEX, i);
      smem_put32(e + SMD_AE_OFF_TYPE, edge | xfer << SMD_TYPE_XFER_SHIFT);
      found = (int)i;
    }
    if (found < 0) {
      smem_spin_unlock(SMEM_LOCK_ALLOC);
      ERR_FATAL_AT(kFile, 875, host, 0, 0);
    }
  }
  uint8_t *e = t + (uint32_t)found * SMD_ALLOC_ENTRY_SIZE;
  smem_put32(e + SMD_AE_OFF_REFCOUNT, smem_le32(e + SMD_AE_OFF_REFCOUNT) + 1);
  smem_memory_barrier();
  smem_spin_unlock(SMEM_LOCK_ALLOC);
  return (uint32_t)found | host << 8;
}

void smd_init(void) {
  if (g.started) return;
  g.started = true;
  if (zelt_pimutex_init(&g.mutex) != 0) ERR_FATAL_AT(kFile, 890, 0, 0, 0);
  if (smem_get_num_hosts() < SMD_NUM_HOSTS) ERR_FATAL_AT(kFile, 891, smem_get_num_hosts(), 0, 0);
  g.tables[0] = static_cast<uint8_t *>(smem_alloc(SMD_ITEM_ALLOC_TABLE, SMD_ALLOC_TABLE_SIZE));
  if (g.tables[0] == nullptr) ERR_FATAL_AT(kFile, 893, 0, 0, 0);
  for (uint32_t h = 1; h < SMD_NUM_HOSTS; h++)
    g.tables[h] = smem_get_partition_size(h) ? alloc_item(h, SMD_ITEM_ALLOC_TABLE, SMD_ALLOC_TABLE_SIZE, true)
                                             : g.tables[0];
  smem_list_init(&g.free_cmds);
  smem_list_init(&g.free_chans);
  for (Cmd &c : g.cmds) smem_list_append(&g.free_cmds, &c);
  if (smem_version_set(kVersionItem, kVersion, 0xFFFFFFFFu) == 0) ERR_FATAL_AT(kFile, 900, kVersion, 0, 0);

  const char *names[kContexts] = {"SMD_HIGH", kTaskName, "SMD_LOW", "SMD_ISR"};
  for (uint32_t i = 0; i < kContexts; i++) {
    Context &x = g.ctx[i];
    x.name = names[i];
    smem_list_init(&x.queue);
    for (smem_list_type &l : x.chans) smem_list_init(&l);
    zelt_signal_init(&x.sig);
    x.at_once = i == SMD_CONTEXT_ISR;
  }
  if (DalIPCInt_Attach(DALIPCINT_DEVICE_ID, &g_ipcint) != 0) ERR_FATAL_AT(kFile, 912, 0, 0, 0);
  close_stale_halves();
  for (uint32_t h = 1; h < SMD_NUM_HOSTS; h++) {
    if (!host_enabled(h) || kHosts[h].in_line == kNone) continue;
    if (dsr_create(&g.dsr[h], isr_dsr, h, DSR_PRIORITY_HIGH, DSR_CLASS_ISR) != 1) ERR_FATAL_AT(kFile, 917, h, 0, 0);
    rtos_isr_install(kHosts[h].in_line, isr_entry, h);
    hw_intc_enable(kHosts[h].in_line, 1);
  }
  uint32_t lines[SMD_NUM_HOSTS];
  for (uint32_t h = 0; h < SMD_NUM_HOSTS; h++) lines[h] = host_enabled(h) ? kHosts[h].in_line : kNone;
  smd_irq_table_init(lines);
  start_task();
}

void smd_task_main(uintptr_t) {
  rcinit_handshake_startup();
  smsm_state_set(smsm_entry_get(1), SMSM_SMDINIT);
  // A loopback request raised before this task ran is served now: the
  // callback below only hears later rising edges.
  if ((smsm_state_get(smsm_entry_get(1)) | smsm_state_get(smsm_entry_get(0))) & SMSM_SMD_LOOPBACK)
    smd_loopback_request(0, 0, SMSM_SMD_LOOPBACK, nullptr);
  spawn(g.ctx[SMD_CONTEXT_HIGH], rcinit_lookup_prio(kTaskName) - 1);
  spawn(g.ctx[SMD_CONTEXT_LOW], rcinit_lookup_prio("diag") - 1);
  smsm_cb_register(smsm_entry_get(0), SMSM_SMD_LOOPBACK, smd_loopback_request, nullptr);
  smd_context_main(g.ctx[SMD_CONTEXT_TASK]);
}

}  // extern "C"
