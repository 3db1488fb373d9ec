// The trace blocks' drivers (vorx_dal.h): STM with its stimulus-port
// allocator, the trace memory controller, the funnels and the
// hardware-event block.
//
// Each driver keeps one state record, filled from its device properties on
// first attach, and one kernel mutex around its operations (created on
// first attach, never freed). The register windows are reached at their
// physical addresses, which the chip's memory map gives a fixed device
// mapping. Lock order: a driver's mutex alone; no driver calls another.
#include <array>
#include <cstring>

#include "DALProp.h"
#include "hw/hw.h"
#include "hw/trace.h"
#include "rtos/rtos.h"
#include "vorx_dal.h"
#include "vorx_regs.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

using namespace vorx_regs;
using Mutex = zelt_lazy_pimutex;

// One row per driver: the attach functions below take g_drv[0] for STM, [1] for the trace memory
// controller, [2] for the funnels and [3] for hardware events, so the rows can't be reordered on
// their own. STM answers to two device ids and has two contexts; the others declare one and leave
// the second element of their row idle.
DalDeviceContext g_dev_ctx[4][2];
DalDriverContext g_drv[4] = {
    {nullptr, nullptr, 2, sizeof(DalDeviceContext), 0, 0, g_dev_ctx[0]},
    {nullptr, nullptr, 1, sizeof(DalDeviceContext), 0, 0, g_dev_ctx[1]},
    {nullptr, nullptr, 1, sizeof(DalDeviceContext), 0, 0, g_dev_ctx[2]},
    {nullptr, nullptr, 1, sizeof(DalDeviceContext), 0, 0, g_dev_ctx[3]},
};

int32_t info(uintptr_t, uintptr_t rec, uintptr_t len, uintptr_t) {
  return DalStandard_Info(VORX_STM_INTERFACE_VERSION, rec, len);
}

// ---- STM ------------------------------------------------------------------
constexpr uint32_t kPortsPerBlock = 16;
// Caps each allocator at 8 blocks of 16, that is 128 ports. The chunk table has room for both
// allocators at that cap.
constexpr uint32_t kMaxBlocks = 8;
constexpr uint32_t kStmCtlEnable = 0x1, kStmCtlTimestamp = 0x2, kStmCtlSync = 0x4, kStmCtlCompress = 0x20;
constexpr uint32_t kStmTraceIdShift = 16, kStmTraceIdMask = 0x7Fu << 16, kStmTraceId = 16;
constexpr uint32_t kStmE60 = 0xE60, kStmE64 = 0xE64, kStmE70 = 0xE70, kStmE8C = 0xE8C, kStmE90 = 0xE90;
constexpr uint32_t kStmD00 = 0xD00, kStmD20 = 0xD20, kStmD64 = 0xD64;
constexpr uint32_t kStmE64Keep = 0x7F8000u;  // bits 15-22
constexpr uint32_t kStmE90Max = 4095;

// One range of stimulus ports. Ports are claimed from it a block of 16 at a time, and bit n of
// blocks_used stands for the ports from base_port + 16 * n.
struct Allocator {
  uint32_t base_port = 0, ports = 0;
  uint32_t blocks_used = 0;  // bit per block of 16
};
// A block in use, with its ports tracked one by one. free is always 16 minus the set bits of
// bitmap. A used chunk has at least one port taken, because alloc_port takes one as soon as it
// opens the chunk and stm_free_port clears the chunk when the last one comes back.
struct Chunk {
  bool used = false;
  bool dma = false;
  uint32_t first_port = 0, free = 0, bitmap = 0;
  // Address of the block's first port; the port for bit n lies n * HW_STM_PORT_BYTES above it.
  uint32_t window = 0;
};

struct Stm {
  bool configured = false, ok = false, first_enable_done = false;
  Mutex mu;
  uint32_t claim = 0, base = 0, sp_base = 0;
  Allocator normal, dma;
  std::array<Chunk, 2 * kMaxBlocks> chunks{};
} g_stm;

// Rounds up to whole blocks, the unit the allocators work in: 1 gives 16, 16 stays 16 and 20 gives
// 32.
uint32_t round16(uint32_t n) { return (n + 15u) & ~15u; }

void stm_configure() {
  if (g_stm.configured) return;
  // Set before the lookup, so a failed configuration is not retried: ok stays false and attaches
  // keep failing until the boot reset clears both flags.
  g_stm.configured = true;
  DALSYSPropertyHandle h{};
  if (DALSYS_GetDALPropertyHandle(VORX_DEVICE_STM_PORTS, &h) != 0) return;
  g_stm.claim = prop_u32(h, "stm_claim_tag", 0);
  g_stm.base = prop_u32(h, "stm_phys_addr", 0);
  g_stm.sp_base = prop_u32(h, "stm_sp_base_addr", 0);
  g_stm.normal.base_port = prop_u32(h, "stm_base_port", 0);
  g_stm.normal.ports = round16(prop_u32(h, "stm_num_ports", 0));
  g_stm.dma.base_port = prop_u32(h, "stm_base_port_dma", 0);
  g_stm.dma.ports = round16(prop_u32(h, "stm_num_ports_dma", 0));
  // Each block needs a chunk entry and a bit, so larger counts are cut here: 200 ports round to
  // 208 and end as 128.
  if (g_stm.normal.ports > kMaxBlocks * kPortsPerBlock) g_stm.normal.ports = kMaxBlocks * kPortsPerBlock;
  if (g_stm.dma.ports > kMaxBlocks * kPortsPerBlock) g_stm.dma.ports = kMaxBlocks * kPortsPerBlock;
  // The DMA range may be empty. A DMA allocation then finds no block and returns -1, while normal
  // ports still work.
  g_stm.ok = g_stm.base != 0 && g_stm.sp_base != 0 && g_stm.normal.ports != 0;
}

// The lowest clear bit below size, set; -1 when none.
int32_t take_bit(uint32_t &bits, uint32_t size) {
  // The limit of 32 keeps the shift within the word whatever size is passed. With bits 0101 and
  // size 4, bit 1 is taken and bits becomes 0111; a size of 0 gives -1 at once.
  for (uint32_t i = 0; i < size && i < 32; i++)
    if (!(bits & (1u << i))) {
      bits |= 1u << i;
      return (int32_t)i;
    }
  return -1;
}

// Hands out one port in two steps: find a chunk of the right kind with a free port, or open a new
// one, then take its lowest free bit. The result is the port's physical address, which is also
// what stm_free_port expects back. The caller holds the STM mutex.
int32_t alloc_port(bool dma, uint32_t *out) {
  Allocator &a = dma ? g_stm.dma : g_stm.normal;
  Chunk *c = nullptr;
  // Partly used blocks are filled before a new one is claimed, so a block is opened only when the
  // open ones of its kind are full.
  for (Chunk &k : g_stm.chunks)
    if (k.used && k.dma == dma && k.free) {
      c = &k;
      break;
    }
  if (!c) {
    Chunk *slot = nullptr;
    for (Chunk &k : g_stm.chunks)
      if (!k.used) {
        slot = &k;
        break;
      }
    // The table slot is found before the block bit is taken, so neither failure leaves a block
    // marked as used with no chunk to release it.
    if (!slot) return -1;
    const int32_t block = take_bit(a.blocks_used, a.ports / kPortsPerBlock);
    if (block < 0) return -1;
    *slot = Chunk{true, dma, a.base_port + (uint32_t)block * kPortsPerBlock, kPortsPerBlock, 0, 0};
    // With base port 32 and block 1, first_port is 48, and the window starts 48 port sizes above
    // the stimulus base.
    slot->window = g_stm.sp_base + slot->first_port * HW_STM_PORT_BYTES;
    c = slot;
  }
  // This can't return -1: a chunk found above has free above zero, and a new one has an empty
  // bitmap.
  const int32_t bit = take_bit(c->bitmap, kPortsPerBlock);
  c->free--;
  *out = c->window + (uint32_t)bit * HW_STM_PORT_BYTES;
  return 0;
}

// Finds the chunk whose window holds the address and clears the port's bit. An address anywhere
// inside a port frees that port, as the division drops the remainder. An address outside the open
// chunks, or a port that is already free, gives -1 and changes nothing.
int32_t stm_free_port(uint32_t addr) {
  for (Chunk &c : g_stm.chunks) {
    // The lower bound is tested first because the subtraction is unsigned and would wrap for an
    // address below the window.
    if (!c.used || addr < c.window || addr - c.window >= kPortsPerBlock * HW_STM_PORT_BYTES) continue;
    const uint32_t bit = (addr - c.window) / HW_STM_PORT_BYTES;
    if (!(c.bitmap & (1u << bit))) return -1;
    c.bitmap &= ~(1u << bit);
    // When the last port comes back, the whole block returns to its allocator. With base port 32
    // and first_port 48 this clears block bit (48 - 32) / 16 = 1. The bit must be cleared before
    // the chunk, since first_port and dma are read from it.
    if (++c.free == kPortsPerBlock) {
      Allocator &a = c.dma ? g_stm.dma : g_stm.normal;
      a.blocks_used &= ~(1u << ((c.first_port - a.base_port) / kPortsPerBlock));
      c = Chunk{};
    }
    return 0;
  }
  return -1;
}

// Mode 1 accepts 12 to 27, so 40 becomes 27 and the register gets 0x101B. Mode 0 is limited only
// from above: 5000 becomes 4095 and gives 0x0FFF. The upper limit also keeps the value from
// spilling into the mode bit.
void stm_e90(uint32_t mode, uint32_t v) {
  if (mode == 1) v = v < 12 ? 12 : (v > 27 ? 27 : v);
  if (v > kStmE90Max) v = kStmE90Max;
  wr(g_stm.base, kStmE90, (mode ? 0x1000u : 0u) | v);  // bit 12 mode, bits 0-11 the value (×4 in the block)
}

// Applies one setting under the mutex held by stm_locked. Ids used as switches treat a non-zero
// value as on; the others pass the number through. An unknown id writes no setting and returns -1.
int32_t stm_set_param(uint32_t id, uint32_t value) {
  const bool on = value != 0;
  const uint32_t b = g_stm.base;
  int32_t rc = 0;
  changes(b, g_stm.claim, [&] {
    switch (id) {
      case VORX_STM_PARAM_ENABLE:
        // The block's base set-up runs once per boot, just before the first enable. It opens all
        // ports and turns timestamps on, so a port or timestamp setting made earlier is
        // overwritten; such settings hold only after the first enable.
        if (on && !g_stm.first_enable_done) {
          g_stm.first_enable_done = true;
          wr(b, kStmE64, rd(b, kStmE64) & kStmE64Keep);
          wr(b, HW_STM_PORT_ENABLE, 0xFFFFFFFFu);
          wr(b, kStmE60, rd(b, kStmE60) & ~0xFFFFFu);
          // The old trace id is masked out first, as OR alone would mix it with the new one. Id 16
          // and the timestamp bit together add 0x100002.
          const uint32_t ctl = rd(b, HW_STM_CONTROL) & ~kStmTraceIdMask;
          wr(b, HW_STM_CONTROL, ctl | kStmCtlTimestamp | kStmTraceId << kStmTraceIdShift);
          set_bits(b, kStmE70, 0x10, true);
          stm_e90(0, kStmE90Max);
        }
        // The enable bit comes last, after the set-up, so the block doesn't start on half-written
        // settings. Switching off clears only this bit and keeps the rest for the next enable.
        set_bits(b, HW_STM_CONTROL, kStmCtlEnable, on);
        break;
      case VORX_STM_PARAM_PORTS: wr(b, HW_STM_PORT_ENABLE, on ? 0xFFFFFFFFu : 0u); break;
      case VORX_STM_PARAM_HWEVENT: set_bits(b, kStmD64, 0x3, on); break;
      case VORX_STM_PARAM_COMPRESSION: set_bits(b, HW_STM_CONTROL, kStmCtlCompress, on); break;
      case VORX_STM_PARAM_TIMESTAMP: set_bits(b, HW_STM_CONTROL, kStmCtlTimestamp, on); break;
      case 6: wr(b, kStmE8C, value); break;
      // Writes the register's own content back; the value argument is ignored.
      case 7: wr(b, kStmE8C, rd(b, kStmE8C)); break;
      case 8:
        // The bit is touched only when the features register reads the expected value. Otherwise
        // nothing is written and the call still returns 0.
        if (rd(b, HW_STM_FEATURES) == HW_STM_FEATURES_VALUE) set_bits(b, HW_STM_CONTROL, kStmCtlSync, on);
        break;
      case 9: stm_e90(0, value); break;
      case 10: stm_e90(1, value); break;
      case 11: wr(b, kStmD00, value); break;
      case 12: wr(b, kStmD20, value); break;
      default: rc = -1; break;
    }
  });
  return rc;
}

// Only two settings can be read back, each as 0 or 1. Any other id stores -1 and also returns -1.
int32_t stm_get_param(uint32_t id, int32_t *out) {
  if (!out) return -1;
  switch (id) {
    case VORX_STM_PARAM_ENABLE: *out = (int32_t)(rd(g_stm.base, HW_STM_CONTROL) & kStmCtlEnable); return 0;
    // The setter writes both low bits together, so the lowest one is enough to tell the state.
    case VORX_STM_PARAM_HWEVENT: *out = (int32_t)(rd(g_stm.base, kStmD64) & 1u); return 0;
    default: *out = -1; return -1;
  }
}

// Common entry for the operations that touch STM state or registers. It refuses with -1 until a
// configuration has succeeded, since without one there is no base address to work on, then holds
// the mutex for the whole callback.
template <typename F>
int32_t stm_locked(F &&f) {
  if (!g_stm.ok) return -1;
  zelt_pimutex_guard g(g_stm.mu.get());
  return f();
}

int32_t op_stm_set(uintptr_t, uintptr_t id, uintptr_t v, uintptr_t) {
  return stm_locked([&] { return stm_set_param((uint32_t)id, (uint32_t)v); });
}
int32_t op_stm_get(uintptr_t, uintptr_t id, uintptr_t out, uintptr_t) {
  return stm_locked([&] { return stm_get_param((uint32_t)id, reinterpret_cast<int32_t *>(out)); });
}
int32_t op_stm_alloc(uintptr_t, uintptr_t dma, uintptr_t out, uintptr_t) {
  if (!out) return -1;
  return stm_locked([&] { return alloc_port(dma != 0, reinterpret_cast<uint32_t *>(out)); });
}
int32_t op_stm_free(uintptr_t, uintptr_t addr, uintptr_t, uintptr_t) {
  return stm_locked([&] { return stm_free_port((uint32_t)addr); });
}
int32_t op_stm_cap(uintptr_t, uintptr_t out, uintptr_t, uintptr_t) {
  if (!out) return -1;
  *reinterpret_cast<uint32_t *>(out) = VORX_STM_INTERFACE_VERSION;
  return 0;
}

constexpr DalSlotOp kStmOps[] = {{VORX_STM_SET_PARAM, op_stm_set},
                                 {VORX_STM_GET_PARAM, op_stm_get},
                                 {VORX_STM_ALLOC_PORT, op_stm_alloc},
                                 {VORX_STM_FREE_PORT, op_stm_free},
                                 {VORX_STM_CAPABILITY, op_stm_cap}};
constexpr auto kStmTable = dal_driver_table<VORX_STM_SLOTS>(DalStandard_Zero, info, kStmOps);

// Reads the configuration on the first attach only; later attaches, under either device id, get
// the same stored outcome.
int32_t stm_attach_step(DalClientContext *) {
    stm_configure();
  return g_stm.ok ? 0 : -1;
}
int32_t stm_attach(const char *name, uint32_t id, DalDeviceHandle **out) {
  return DalDriver_StandardAttach(name, id, out, &g_drv[0], kStmTable.data(), 0, nullptr, stm_attach_step);
}
constexpr uint32_t kStmIds[] = {VORX_DEVICE_STM_CONFIG, VORX_DEVICE_STM_PORTS};

// ---- trace memory controller ---------------------------------------------
constexpr uint32_t kFfcrFormatter = 0x33, kFfcrFormatterStop = 0x2033;
constexpr uint32_t kCsrEtrRoute = HW_CSR_ROUTE, kCsrByteCounter = 0x34, kCsrByteThreshold = 0x6C;
constexpr uint32_t kReplicatorFilter = 0x04, kReplicatorBlockSecond = 255;
constexpr uint32_t kUsbByteCounter = 4096;

// mode holds the last mode accepted by tmc_set_mode and decides what enable, disable, flush and
// read act on. The ETR size is kept in 32-bit words.
struct Tmc {
  Mutex mu;
  uint32_t mode = 0;
  uint32_t etr_addr = 0, etr_words = 0;
  bool initialised = false;
} g_tmc;

// The port allocations and the blocks' first set-up belong to one boot: a
// later boot's allocations found the last boot's ports still taken.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  // Clearing configured makes the next attach read the properties again, and clearing
  // first_enable_done makes the next enable repeat the base set-up. The mutexes are left in place.
  g_stm.configured = g_stm.ok = g_stm.first_enable_done = false;
  g_stm.claim = g_stm.base = g_stm.sp_base = 0;
  g_stm.normal = g_stm.dma = Allocator{};
  g_stm.chunks = {};
  g_tmc.mode = 0;
  g_tmc.etr_addr = g_tmc.etr_words = 0;
  g_tmc.initialised = false;
});

// Starts the ETF in mode 0 on the first attach of a boot. The caller holds the mutex.
void tmc_init_hw() {
  if (g_tmc.initialised) return;
  g_tmc.initialised = true;
  if (rd(HW_ETF_BASE, HW_TMC_CTL) & 1u) return;  // already capturing: leave it
  changes(HW_ETF_BASE, 0, [] {
    wr(HW_ETF_BASE, HW_TMC_MODE, 0);
    wr(HW_ETF_BASE, HW_TMC_FFCR, kFfcrFormatter);
    // Capture is switched on last, so that it starts with the mode and formatter already in place.
    wr(HW_ETF_BASE, HW_TMC_CTL, 1);
  });
  g_tmc.mode = 0;
}

// Modes 1, 3 and 4 send the trace on to the ETR; 0, 2 and 6 don't use it.
bool etr_mode(uint32_t m) { return m == 1 || m == 3 || m == 4; }

// Stops the ETF before the ETR it feeds, then clears the route. Whether the ETR is included
// depends on the mode held now, not on the one in force at the enable.
int32_t tmc_disable() {
  changes(HW_ETF_BASE, 0, [] { wr(HW_ETF_BASE, HW_TMC_CTL, 0); });
  if (etr_mode(g_tmc.mode)) {
    changes(HW_ETR_BASE, 0, [] { wr(HW_ETR_BASE, HW_TMC_CTL, 0); });
    changes(HW_CSR_BASE, 0, [] { wr(HW_CSR_BASE, kCsrEtrRoute, 0); });
  }
  return 0;
}

// Programs the hardware for the stored mode, from the far end back: ETR, then its route, then the
// ETF, so the receiver is running before data is sent to it. The mode and the ETR buffer must be
// set beforehand, as later changes to them reach these registers only with another enable.
int32_t tmc_enable() {
  const uint32_t m = g_tmc.mode;
  if (etr_mode(m)) {
    changes(HW_ETR_BASE, 0, [] {
      wr(HW_ETR_BASE, HW_TMC_MODE, 0);
      wr(HW_ETR_BASE, HW_TMC_DBALO, g_tmc.etr_addr);
      // The stored buffer address has 32 bits, so the upper half is zero.
      wr(HW_ETR_BASE, HW_TMC_DBAHI, 0);
      wr(HW_ETR_BASE, HW_TMC_RSZ, g_tmc.etr_words);
      wr(HW_ETR_BASE, HW_TMC_FFCR, kFfcrFormatterStop);
      wr(HW_ETR_BASE, HW_TMC_CTL, 1);
    });
    changes(HW_CSR_BASE, 0, [m] {
      // Mode 3 takes route value 5 and also sets the byte counter to 4096; modes 1 and 4 take
      // route value 1 and leave the counter alone.
      wr(HW_CSR_BASE, kCsrEtrRoute, m == 3 ? 0x5u : 0x1u);
      if (m == 3) wr(HW_CSR_BASE, kCsrByteCounter, kUsbByteCounter);
    });
  }
  changes(HW_ETF_BASE, 0, [m] {
    wr(HW_ETF_BASE, HW_TMC_MODE, m == 0 ? 0u : 2u);
    wr(HW_ETF_BASE, HW_TMC_FFCR, kFfcrFormatter);
    wr(HW_ETF_BASE, HW_TMC_CTL, 1);
  });
  return 0;
}

int32_t tmc_set_mode(uint32_t m) {
  // Accepts 0 to 4 and 6. A refused mode, such as 5, leaves both the stored mode and the
  // replicator as they were.
  if (m > 4 && m != 6) return VORX_DAL_UNSUPPORTED;
  g_tmc.mode = m;
  // Only the replicator follows the mode at once: modes 2 and 6 write 0, the others the blocking
  // value. The ETF and ETR wait for tmc_enable.
  changes(HW_REPLICATOR_BASE, 0, [m] {
    wr(HW_REPLICATOR_BASE, kReplicatorFilter, (m == 2 || m == 6) ? 0u : kReplicatorBlockSecond);
  });
  return 0;
}

// Requests a flush on the ETR when the mode uses it, otherwise on the ETF. The formatter bits are
// written again along with the flush bit because the write replaces the whole register.
int32_t tmc_flush(bool stop) {
  const uint32_t base = etr_mode(g_tmc.mode) ? HW_ETR_BASE : HW_ETF_BASE;
  changes(base, 0, [&] {
    wr(base, HW_TMC_FFCR, (stop ? kFfcrFormatterStop : kFfcrFormatter) | HW_TMC_FFCR_FLUSH);
  });
  // Only a stopping flush waits. The wait yields the thread between polls and gives up after 1000
  // of them, so an idle or stuck block can't hold the mutex for ever; the result is 0 in either
  // case.
  if (stop)
    for (int i = 0; i < 1000 && !(rd(base, HW_TMC_STS) & HW_TMC_STS_READY); i++) rtos_thread_relinquish();
  return 0;
}

// Mode 0 drains the ETF through its read register, so each word is delivered once. The ETR modes
// copy from the start of the memory buffer on every call, whatever the write pointer says. Other
// modes, or an ETR with no buffer set, give 0 bytes and still return 0.
int32_t tmc_read(uint8_t *buf, uint32_t bytes, uint32_t *got) {
  uint32_t n = 0;
  if (g_tmc.mode == 0) {
    // Only whole words are read, so a 10-byte buffer receives at most 8 bytes and no word is taken
    // from the ETF and then cut.
    while (n + 4 <= bytes) {
      const uint32_t w = rd(HW_ETF_BASE, HW_TMC_RRD);
      if (w == HW_TMC_EMPTY_WORD) break;
      // Low byte first: 0x11223344 is stored as 44 33 22 11.
      for (int i = 0; i < 4; i++) buf[n++] = (uint8_t)(w >> (8 * i));
    }
  } else if (etr_mode(g_tmc.mode) && g_tmc.etr_addr) {
    const uint32_t size = g_tmc.etr_words * 4;
    // With a 4096-byte trace buffer, a request for 10 bytes copies 8 and a request for 5000 copies
    // 4096.
    n = bytes < size ? bytes & ~3u : size;
    if (const void *p = hw_phys_ptr(g_tmc.etr_addr, n)) std::memcpy(buf, p, n);
    else n = 0;
  }
  *got = n;
  return 0;
}

template <typename F>
int32_t tmc_locked(F &&f) {
  zelt_pimutex_guard g(g_tmc.mu.get());
  return f();
}
int32_t op_tmc_set_mode(uintptr_t, uintptr_t m, uintptr_t, uintptr_t) {
  return tmc_locked([&] { return tmc_set_mode((uint32_t)m); });
}
int32_t op_tmc_get_mode(uintptr_t, uintptr_t out, uintptr_t, uintptr_t) {
  if (!out) return -1;
  return tmc_locked([&] {
    *reinterpret_cast<uint32_t *>(out) = g_tmc.mode;
    return 0;
  });
}
int32_t op_tmc_enable(uintptr_t, uintptr_t, uintptr_t, uintptr_t) { return tmc_locked(tmc_enable); }
int32_t op_tmc_disable(uintptr_t, uintptr_t, uintptr_t, uintptr_t) { return tmc_locked(tmc_disable); }
int32_t op_tmc_flush(uintptr_t, uintptr_t stop, uintptr_t, uintptr_t) {
  return tmc_locked([&] { return tmc_flush(stop != 0); });
}
int32_t op_tmc_read(uintptr_t, uintptr_t buf, uintptr_t bytes, uintptr_t got) {
  if (!buf || !got) return -1;
  return tmc_locked([&] {
    return tmc_read(reinterpret_cast<uint8_t *>(buf), (uint32_t)bytes, reinterpret_cast<uint32_t *>(got));
  });
}
// Only records the buffer; tmc_enable writes it to the ETR, and tmc_read uses it to find the data.
int32_t op_tmc_etr(uintptr_t, uintptr_t addr, uintptr_t words, uintptr_t) {
  return tmc_locked([&] {
    g_tmc.etr_addr = (uint32_t)addr;
    g_tmc.etr_words = (uint32_t)words;
    return 0;
  });
}
int32_t op_tmc_rwp(uintptr_t, uintptr_t out, uintptr_t, uintptr_t) {
  if (!out) return -1;
  return tmc_locked([&] {
    *reinterpret_cast<uint32_t *>(out) = rd(HW_ETR_BASE, HW_TMC_RWP);
    return 0;
  });
}
int32_t op_tmc_usb_pipe(uintptr_t, uintptr_t on, uintptr_t, uintptr_t) {
  return tmc_locked([&] {
    changes(HW_CSR_BASE, 0, [&] { wr(HW_CSR_BASE, HW_CSR_USB_PIPE, on ? 1u : 0u); });
    return 0;
  });
}
constexpr DalSlotOp kTmcOps[] = {{VORX_TMC_SET_MODE, op_tmc_set_mode}, {VORX_TMC_GET_MODE, op_tmc_get_mode},
                                 {VORX_TMC_ENABLE, op_tmc_enable},     {VORX_TMC_DISABLE, op_tmc_disable},
                                 {VORX_TMC_FLUSH, op_tmc_flush},       {VORX_TMC_READ, op_tmc_read},
                                 {VORX_TMC_SET_ETR_BUFFER, op_tmc_etr}, {VORX_TMC_WRITE_POINTER, op_tmc_rwp},
                                 {VORX_TMC_USB_PIPE, op_tmc_usb_pipe}};
constexpr auto kTmcTable = dal_driver_table<VORX_TMC_SLOTS>(DalStandard_Zero, info, kTmcOps);
// Takes the mutex itself, because tmc_init_hw tests and sets its flag without locking.
int32_t tmc_attach_step(DalClientContext *) {
    zelt_pimutex_guard g(g_tmc.mu.get());
  tmc_init_hw();
  return 0;
}
int32_t tmc_attach(const char *name, uint32_t id, DalDeviceHandle **out) {
  return DalDriver_StandardAttach(name, id, out, &g_drv[1], kTmcTable.data(), 0, nullptr, tmc_attach_step);
}

// ---- funnels ----------------------------------------------------------------
constexpr uint32_t kFunnelCtl = 0x00;
constexpr uint32_t kMaxFunnels = 4;
// props is kept after the attach because each port operation looks its name up again. count stays
// 0 until the addresses have been read, which makes every port lookup fail before that.
struct Funnels {
  Mutex mu;
  bool configured = false;
  uint32_t count = 0;
  std::array<uint32_t, kMaxFunnels> base{};
  DALSYSPropertyHandle props{};
} g_fun;

// A port property is {funnel index, port}; 2 for an unknown name.
int32_t funnel_port(const char *name, uint32_t *base, uint32_t *port) {
  DALSYSPropertyVar v{};
  // A property of {1, 3} means port 3 of the second funnel. A null name, a missing property and
  // one shorter than two words are all reported as an unknown name.
  if (!name || DALSYS_GetPropertyValue(&g_fun.props, name, 0, &v) != 0 || v.length < 2) return VORX_DAL_UNKNOWN_NAME;
  const auto *w = reinterpret_cast<const uint32_t *>(v.value);
  // The index is checked against the funnels actually loaded, and the port against the eight
  // enable bits, before either is used.
  if (w[0] >= g_fun.count || w[1] > 7) return VORX_DAL_UNKNOWN_NAME;
  *base = g_fun.base[w[0]];
  *port = w[1];
  return 0;
}
int32_t op_funnel_set(uintptr_t, uintptr_t name, uintptr_t on, uintptr_t) {
  zelt_pimutex_guard g(g_fun.mu.get());
  // The special name is handled before the lookup and writes all eight port bits of every funnel
  // at once. A single port changes only its own bit, for port 3 the value 0x08, and leaves its
  // neighbours as they are.
  if (name && std::strcmp(reinterpret_cast<const char *>(name), VORX_FUNNEL_ALL) == 0) {
    for (uint32_t i = 0; i < g_fun.count; i++)
      changes(g_fun.base[i], 0, [&] { wr(g_fun.base[i], kFunnelCtl, on ? 0xFFu : 0u); });
    return 0;
  }
  uint32_t base = 0, port = 0;
  if (int32_t rc = funnel_port(reinterpret_cast<const char *>(name), &base, &port)) return rc;
  changes(base, 0, [&] { set_bits(base, kFunnelCtl, 1u << port, on != 0); });
  return 0;
}
// Reads one port as 0 or 1. The name for all funnels gets no special treatment here, as one bit
// couldn't answer for several ports.
int32_t op_funnel_get(uintptr_t, uintptr_t name, uintptr_t out, uintptr_t) {
  if (!out) return -1;
  zelt_pimutex_guard g(g_fun.mu.get());
  uint32_t base = 0, port = 0;
  if (int32_t rc = funnel_port(reinterpret_cast<const char *>(name), &base, &port)) return rc;
  *reinterpret_cast<uint32_t *>(out) = (rd(base, kFunnelCtl) >> port) & 1u;
  return 0;
}
constexpr DalSlotOp kFunnelOps[] = {{VORX_FUNNEL_SET, op_funnel_set}, {VORX_FUNNEL_GET, op_funnel_get}};
constexpr auto kFunnelTable = dal_driver_table<VORX_FUNNEL_SLOTS>(DalStandard_Zero, info, kFunnelOps);
int32_t funnel_attach_step(DalClientContext *) {
    zelt_pimutex_guard g(g_fun.mu.get());
  // Later attaches repeat the first outcome: a failed first attempt left count at 0 and so keeps
  // returning -1.
  if (g_fun.configured) return g_fun.count ? 0 : -1;
  g_fun.configured = true;
  if (DALSYS_GetDALPropertyHandle(VORX_DEVICE_FUNNEL, &g_fun.props) != 0) return -1;
  DALSYSPropertyVar v{};
  const uint32_t n = prop_u32(g_fun.props, "num_tfunnels", 0);
  // The list must hold at least as many addresses as the announced count, or the loop below would
  // read past its end.
  if (DALSYS_GetPropertyValue(&g_fun.props, "tfunnel_phys_addrs", 0, &v) != 0 || v.length < n) return -1;
  // Funnels beyond the fourth are dropped, and ports that refer to them count as unknown names.
  g_fun.count = n < kMaxFunnels ? n : kMaxFunnels;
  for (uint32_t i = 0; i < g_fun.count; i++) g_fun.base[i] = reinterpret_cast<const uint32_t *>(v.value)[i];
  return g_fun.count ? 0 : -1;
}
int32_t funnel_attach(const char *name, uint32_t id, DalDeviceHandle **out) {
  return DalDriver_StandardAttach(name, id, out, &g_drv[2], kFunnelTable.data(), 0, nullptr, funnel_attach_step);
}
constexpr uint32_t kFunnelIds[] = {VORX_DEVICE_FUNNEL};

// ---- hardware events --------------------------------------------------------
// Only the addresses the device configuration allows ("hwevent_addr_check",
// read at the first attach; the device does not attach without it): the
// tool and the boot script must not reach any other part of the chip
// through this block.
constexpr uint32_t kMaxHweRanges = 32;
// Both ends are included, so a range with first equal to last allows a single address.
struct HweRange {
  uint32_t first, last;
};
struct {
  Mutex mu;
  bool configured = false;
  uint32_t count = 0;
  HweRange ranges[kMaxHweRanges];
} g_hwe;

// An empty table allows nothing, so writes are refused until an attach has loaded the ranges.
bool hwe_allowed(uint32_t addr) {
  for (uint32_t i = 0; i < g_hwe.count; i++)
    if (addr >= g_hwe.ranges[i].first && addr <= g_hwe.ranges[i].last) return true;
  return false;
}
// The one path to the registers for both the single write and the stored configuration, so the
// address check covers both. Unaligned addresses are refused too. The caller holds the mutex.
int32_t hwe_write(uint32_t addr, uint32_t value) {
  if (!hwe_allowed(addr) || (addr & 3u)) return VORX_DAL_UNSUPPORTED;
  // Splits the address into window and offset; the mask relies on the window size being a power of
  // two. With a window of 0x1000 bytes, 0x5024 would split into 0x5000 and 0x24.
  const uint32_t base = addr & ~(HW_TRACE_WINDOW_BYTES - 1);
  changes(base, 0, [&] { wr(base, addr - base, value); });
  return 0;
}
int32_t op_hwe_write(uintptr_t, uintptr_t addr, uintptr_t value, uintptr_t) {
  zelt_pimutex_guard g(g_hwe.mu.get());
  return hwe_write((uint32_t)addr, (uint32_t)value);
}
// Writes the configured address and value pairs in order. A refused pair doesn't stop the rest,
// but the call then returns VORX_DAL_UNSUPPORTED.
int32_t op_hwe_apply(uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  zelt_pimutex_guard g(g_hwe.mu.get());
  DALSYSPropertyHandle h{};
  DALSYSPropertyVar v{};
  if (DALSYS_GetDALPropertyHandleStr(VORX_HWEVENT_NAME, &h) != 0 ||
      DALSYS_GetPropertyValue(&h, "hwevent_config", 0, &v) != 0)
    return 0;  // nothing configured
  const auto *w = reinterpret_cast<const uint32_t *>(v.value);
  uint32_t pairs = prop_u32(h, "hwevent_config_size", v.length / 2);
  // The announced size can't run past the data: with 7 words at most 3 pairs are used and the odd
  // word is ignored.
  if (pairs > v.length / 2) pairs = v.length / 2;
  int32_t rc = 0;
  for (uint32_t i = 0; i < pairs; i++)
    if (hwe_write(w[2 * i], w[2 * i + 1]) != 0) rc = VORX_DAL_UNSUPPORTED;
  return rc;
}
constexpr DalSlotOp kHweOps[] = {{VORX_HWEVENT_WRITE, op_hwe_write}, {VORX_HWEVENT_APPLY, op_hwe_apply}};
constexpr auto kHweTable = dal_driver_table<VORX_HWEVENT_SLOTS>(DalStandard_Zero, info, kHweOps);
// Loads the allowed ranges once; count is set only after they are filled in, and later attaches
// return the first outcome.
int32_t hwe_attach_step(DalClientContext *) {
  zelt_pimutex_guard g(g_hwe.mu.get());
  if (g_hwe.configured) return g_hwe.count ? 0 : -1;
  g_hwe.configured = true;
  DALSYSPropertyHandle h{};
  DALSYSPropertyVar v{};
  if (DALSYS_GetDALPropertyHandleStr(VORX_HWEVENT_NAME, &h) != 0 ||
      DALSYS_GetPropertyValue(&h, "hwevent_addr_check", 0, &v) != 0)
    return -1;
  // Without a size property there are no ranges and the attach fails, whereas op_hwe_apply falls
  // back to the length of its data.
  uint32_t n = prop_u32(h, "hwevent_addr_check_size", 0);
  if (n > v.length / 2) n = v.length / 2;
  // The table holds 32 ranges, so of 40 configured ones the last 8 are ignored and their addresses
  // stay refused.
  if (n > kMaxHweRanges) n = kMaxHweRanges;
  const auto *w = reinterpret_cast<const uint32_t *>(v.value);
  for (uint32_t i = 0; i < n; i++) g_hwe.ranges[i] = {w[2 * i], w[2 * i + 1]};
  g_hwe.count = n;
  return n ? 0 : -1;
}
int32_t hwe_attach(const char *name, uint32_t id, DalDeviceHandle **out) {
  return DalDriver_StandardAttach(name, id, out, &g_drv[3], kHweTable.data(), 0, nullptr, hwe_attach_step);
}

}  // namespace

extern "C" {

// The number in each record must match the length of its id list. The trace memory controller and
// the hardware-event block list no ids.
const DalDriverRecord vorx_stm_dal_driver = {stm_attach, 2, kStmIds};
const DalDriverRecord vorx_tmc_dal_driver = {tmc_attach, 0, nullptr};
const DalDriverRecord vorx_funnel_dal_driver = {funnel_attach, 1, kFunnelIds};
const DalDriverRecord vorx_hwevent_dal_driver = {hwe_attach, 0, nullptr};

// Calls an operation straight through the handle's table. A null handle or table gives -1; slot is
// used as the index as it stands, so it must be below the slot count of the driver that was
// attached.
int32_t vorx_dal_call(DalDeviceHandle *h, uint32_t slot, uintptr_t a, uintptr_t b, uintptr_t c) {
  if (!h || !h->table) return -1;
  return h->table[slot](reinterpret_cast<uintptr_t>(h), a, b, c);
}

}  // extern "C"
