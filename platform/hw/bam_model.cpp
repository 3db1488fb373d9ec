// BAM DMA engine model (contract in hw/bam.h).
//
// Each instance's state (its register words, the ring state of every pipe,
// the BAM-level interrupt status, the far end) lives in one Bam record
// under its mutex. Three kinds of caller touch it: the simulated CPU
// through the register window, the far end (the modem stand-in's host
// thread) delivering receive transfers or kicking a transmit pipe it had
// refused, and tests injecting faults. The lock is a leaf: far-end
// callbacks, interrupt raises and busy changes happen after it is dropped.
//
// A transmit pipe is consumed by whichever thread rings or kicks it; a
// consumer already at work on the pipe is told to go round again instead,
// so descriptors leave in ring order exactly once. A pipe reset or a new
// enable bumps the pipe's generation, and a consumer that finds it changed
// after a far-end call drops what it was doing. The model works only inside
// those calls, so it is busy (hw_device_busy) only while one runs.
#include "hw/bam.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "hw/host_mutex.h"
#include "hw/hw.h"
#include "hw/usb_dcd.h"
#include "hw_internal.h"

namespace {

constexpr uint32_t kCtrl = 0x0000, kBamIrqStatus = 0x0014, kBamIrqClear = 0x0018,
                   kBamIrqEnable = 0x001C, kRevision = 0x1000, kNumPipes = 0x1008,
                   kTestBusSel = 0x1010, kTestBusWord = 0x1014, kErrBusCtrl = 0x1024,
                   kErrAddr = 0x1028, kErrData = 0x102C, kEeSources = 0x3000,
                   kEeMask = 0x3004, kEeEnabled = 0x300C;
constexpr uint32_t kPipeBase = 0x13000, kPipeStride = 0x1000;
constexpr uint32_t kPCtrl = 0x000, kPReset = 0x004, kPIrqStatus = 0x010, kPIrqClear = 0x014,
                   kPIrqEnable = 0x018, kPStatus = 0x028, kPHwOffset = 0x800,
                   kPEventReg = 0x818, kPDescAddr = 0x81C, kPFifoSizes = 0x820, kPDataAddr = 0x824,
                   kPEventDest = 0x82C;
constexpr uint32_t kCtrlReset = 0x1, kCtrlEnable = 0x2, kPCtrlEnable = 0x2, kPCtrlDirRx = 0x8,
                   kPCtrlSystemMode = 0x20;
constexpr uint32_t kDescIntFlag = 0x80000000u, kDescEotFlag = 0x40000000u;
constexpr uint32_t kMaxInstances = 8;
constexpr uint32_t kErrBusCtrlWord = 0x00010010u;

// A word the model changes under its lock that a register read returns
// without it: single ordered loads and stores (what the model wrote before
// a store, a descriptor's completion among it, is seen by a reader of the
// new value).
class SharedWord {
 public:
  SharedWord(uint32_t v = 0) : v_(v) {}
  operator uint32_t() const { return v_.load(std::memory_order_acquire); }
  SharedWord &operator=(uint32_t v) {
    v_.store(v, std::memory_order_release);
    return *this;
  }
  SharedWord &operator|=(uint32_t m) { return *this = *this | m; }
  SharedWord &operator&=(uint32_t m) { return *this = *this & m; }

 private:
  std::atomic<uint32_t> v_;
};

struct Pipe {
  SharedWord hw_off = 0;
  uint32_t sw_off = 0;
  SharedWord status = 0;
  uint32_t generation = 0;
  uint32_t rx_fill = 0;  // bytes a peripheral streamed into the buffer at hw_off
  bool stalled = false;
  bool refuse_enable = false;
  bool consuming = false;
  bool again = false;
  hw_bam_pipe_stats stats{};
};

struct Bam {
  uint32_t base = 0, size = 0, irq = 0, npipes = 0;
  hw_internal::ZeroWords regs;  // the whole window, dense: most of it is never written
  Pipe pipes[HW_BAM_MAX_PIPES];
  SharedWord bam_status = 0;
  SharedWord revision = HW_BAM_REVISION_DEFAULT;  // this and addr_ext: read by bam_read without the lock
  SharedWord addr_ext = 0;
  uint32_t active = 0;  // the unmasked sources when the line was last looked at
  bool enabled_at_power_on = false;
  hw_bam_far_end fe{};
  hw_bam_far_end pipe_fe[HW_BAM_MAX_PIPES]{};
  hw_bam_sink sink[HW_BAM_MAX_PIPES]{};
  uint32_t data_wr[HW_BAM_MAX_PIPES]{};  // a BAM-to-BAM producer's write position in its data FIFO
  hw_bam_write log[HW_BAM_WRITE_LOG];
  uint32_t log_count = 0;  // writes since the last clear
  uint32_t irq_holds = 0;  // hw_bam_hold_irq: a far end's batch of deliveries is under way
  bool irq_owed = false;   // an edge came while held
  HostMutex m;  // the core's register accesses and a far end's deliveries
};

std::mutex g_list_lock;
Bam *g_bams[kMaxInstances];
uint32_t g_count = 0;

Bam *find(uint32_t base) {
  std::lock_guard<std::mutex> g(g_list_lock);
  for (uint32_t i = 0; i < g_count; i++)
    if (g_bams[i]->base == base) return g_bams[i];
  return nullptr;
}

// The far end serving a pipe. Lock held.
hw_bam_far_end far_end(const Bam &b, uint32_t n) {
  const hw_bam_far_end &p = b.pipe_fe[n];
  return p.tx || p.tx_desc || p.rx_ready ? p : b.fe;
}

uint32_t reg(const Bam &b, uint32_t off) { return b.regs.load(off / 4); }
uint32_t pipe_reg_off(uint32_t n, uint32_t r) { return kPipeBase + n * kPipeStride + r; }
uint32_t preg(const Bam &b, uint32_t n, uint32_t r) { return reg(b, pipe_reg_off(n, r)); }
bool pipe_enabled(Bam &b, uint32_t n) { return (preg(b, n, kPCtrl) & kPCtrlEnable) != 0; }
bool pipe_is_rx(Bam &b, uint32_t n) { return (preg(b, n, kPCtrl) & kPCtrlDirRx) != 0; }
uint32_t fifo_size(Bam &b, uint32_t n) { return preg(b, n, kPFifoSizes) & 0xFFFFu; }
bool bam_enabled(Bam &b) { return (reg(b, kCtrl) & kCtrlEnable) != 0; }
bool pipe_b2b(Bam &b, uint32_t n) { return pipe_enabled(b, n) && !(preg(b, n, kPCtrl) & kPCtrlSystemMode); }

uint32_t sources(Bam &b) {
  uint32_t s = 0;
  for (uint32_t n = 0; n < b.npipes; n++)
    if (b.pipes[n].status & preg(b, n, kPIrqEnable)) s |= 1u << n;
  if (b.bam_status & reg(b, kBamIrqEnable)) s |= 0x80000000u;
  return s;
}

// True when an unmasked source has just turned on (the caller raises the
// line). The line is level: a source that turns on while another still
// holds it asserted must interrupt too, or a service that read the sources
// just before it appeared returns with the line still asserted and no
// interrupt ever comes for it again.
bool update_line(Bam &b) {
  const uint32_t now = sources(b) & reg(b, kEeMask);
  const bool rising = (now & ~b.active) != 0;
  b.active = now;
  return rising;
}

void pipe_reset(Bam &b, uint32_t n) {
  Pipe &p = b.pipes[n];
  for (uint32_t r = 0; r < kPipeStride; r += 4)
    b.regs.set(pipe_reg_off(n, r) / 4, 0);  // a page never written stays untouched
  p.hw_off = p.sw_off = p.status = p.rx_fill = 0;
  p.generation++;
  p.stats.reset_pulses++;
  b.data_wr[n] = 0;
}

void bam_power_on_state(Bam &b) {
  b.regs.clear();
  for (uint32_t n = 0; n < b.npipes; n++) {
    Pipe &p = b.pipes[n];
    p.hw_off = p.sw_off = p.status = p.rx_fill = 0;
    p.generation++;
    p.stalled = false;
  }
  b.bam_status = 0;
  b.active = 0;
  if (b.enabled_at_power_on) b.regs.set(kCtrl / 4, kCtrlEnable);
}

// Descriptor at the pipe's hardware offset, in simulated memory.
uint8_t *desc_at_hw(Bam &b, uint32_t n) {
  const uint32_t size = fifo_size(b, n);
  if (size < 8 || b.pipes[n].hw_off + 8 > size) return nullptr;
  return static_cast<uint8_t *>(hw_phys_ptr(preg(b, n, kPDescAddr) + b.pipes[n].hw_off, 8));
}

uint32_t get32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// One descriptor done: offset, status, counters. Lock held.
void complete_desc(Bam &b, uint32_t n, uint32_t word1, uint32_t bytes) {
  Pipe &p = b.pipes[n];
  p.rx_fill = 0;
  // One store each: a register read without the lock must never see an
  // offset past the ring's end, nor half of the status bits. The offset
  // goes first, so a reader that sees the status sees the descriptor done.
  const uint32_t next = p.hw_off + 8;
  p.hw_off = next >= fifo_size(b, n) ? 0 : next;
  const uint32_t bits = (word1 & kDescIntFlag ? HW_BAM_PIPE_IRQ_DESC : 0u) | (word1 & kDescEotFlag ? HW_BAM_PIPE_IRQ_EOT : 0u);
  if (bits) p.status |= bits;
  p.stats.consumed++;
  p.stats.bytes += bytes;
}

bool can_consume(Bam &b, uint32_t n) {
  Pipe &p = b.pipes[n];
  return pipe_enabled(b, n) && !p.stalled && p.hw_off != p.sw_off;
}

// Hands a transmit pipe's pending buffers to the far end, in ring order.
void consume_tx(Bam &b, uint32_t n) {
  Pipe &p = b.pipes[n];
  std::unique_lock g(b.m);
  if (p.consuming) {
    p.again = true;
    return;
  }
  p.consuming = true;
  p.again = false;
  g.unlock();
  hw_device_busy(+1);
  g.lock();
  // The lock is held from one descriptor's completion to the next one's
  // read unless an interrupt must be raised in between (a polled pipe's
  // run of descriptors takes it once a descriptor, not twice).
  for (;;) {
    const uint8_t *d = can_consume(b, n) && !pipe_is_rx(b, n) ? desc_at_hw(b, n) : nullptr;
    if (d == nullptr) {
      if (p.again && can_consume(b, n)) {
        p.again = false;
        continue;
      }
      p.consuming = false;
      break;
    }
    const uint32_t addr = get32(d), word1 = get32(d + 4), len = word1 & 0xFFFFu;
    const uint32_t gen = p.generation;
    const hw_bam_far_end fe = far_end(b, n);
    g.unlock();
    const auto *data = static_cast<const uint8_t *>(len ? hw_phys_ptr(addr, len) : nullptr);
    const int taken = fe.tx_desc ? fe.tx_desc(fe.ctx, n, data, data ? len : 0, word1)
                      : fe.tx    ? fe.tx(fe.ctx, n, data, data ? len : 0)
                                 : 1;
    g.lock();
    if (p.generation != gen) continue;  // reset while the far end held it: start over
    if (!taken) {
      if (p.again) {
        p.again = false;
        continue;
      }
      p.consuming = false;
      break;
    }
    complete_desc(b, n, word1, len);
    if (update_line(b)) {
      g.unlock();
      hw_intc_raise(b.irq);
      g.lock();
    }
  }
  g.unlock();
  hw_device_busy(-1);
}

void log_write(Bam &b, uint32_t off, uint32_t v) {
  b.log[b.log_count % HW_BAM_WRITE_LOG] = {off, v};
  b.log_count++;
}

enum class After { kNothing, kConsumeTx, kRxPosted };

// Takes no lock but for the sources word, which is made of several: every
// other register is one word the model stores whole (a data path reads
// tens of them per packet, while the far end's thread takes the lock for
// its deliveries).
uint32_t bam_read(void *ctx, uint32_t off) {
  Bam &b = *static_cast<Bam *>(ctx);
  off &= ~3u;
  if (off == kEeSources) {
    std::lock_guard g(b.m);
    return sources(b);
  }
  if (off >= kPipeBase) {
    const uint32_t n = (off - kPipeBase) / kPipeStride, r = (off - kPipeBase) % kPipeStride;
    if (n < b.npipes) {
      if (r == kPIrqStatus) return b.pipes[n].status;
      if (r == kPStatus) return 0;
      if (r == kPHwOffset) return b.pipes[n].hw_off;
    }
    return reg(b, off);
  }
  switch (off) {
    case kBamIrqStatus: return b.bam_status;
    case kRevision: return b.revision;
    case kNumPipes: return b.npipes | (b.addr_ext ? 1u << 14 : 0u);
    case kTestBusWord: return HW_BAM_TESTBUS_WORD(reg(b, kTestBusSel) & 0x7Fu);
    case kEeEnabled: return (reg(b, kCtrl) & kCtrlEnable) ? 0x80000000u : 0u;
    default: return reg(b, off);
  }
}

void bam_write(void *ctx, uint32_t off, uint32_t v) {
  Bam &b = *static_cast<Bam *>(ctx);
  After after = After::kNothing;
  uint32_t pipe = 0;
  bool raise;
  hw_bam_far_end fe;
  {
    std::lock_guard g(b.m);
    off &= ~3u;
    log_write(b, off, v);
    if (off >= kPipeBase) {
      const uint32_t n = (off - kPipeBase) / kPipeStride, r = (off - kPipeBase) % kPipeStride;
      if (n >= b.npipes) {
        b.regs.set(off / 4, v);
      } else if (r == kPCtrl) {
        const uint32_t old = reg(b, off);
        if (b.pipes[n].refuse_enable) v &= ~kPCtrlEnable;
        b.regs.set(off / 4, v);
        if (!(old & kPCtrlEnable) && (v & kPCtrlEnable)) {
          Pipe &p = b.pipes[n];
          p.hw_off = p.sw_off = p.rx_fill = 0;
          p.generation++;
        }
      } else if (r == kPReset) {
        if (v & 1u) pipe_reset(b, n);
      } else if (r == kPIrqClear) {
        b.pipes[n].status &= ~v;
      } else if (r == kPIrqStatus || r == kPHwOffset || r == kPStatus) {
        // read-only
      } else {
        b.regs.set(off / 4, v);
        if (r == kPEventReg) {
          Pipe &p = b.pipes[n];
          p.sw_off = v & 0xFFFFu;
          p.stats.doorbells++;
          pipe = n;
          after = pipe_is_rx(b, n) ? After::kRxPosted : After::kConsumeTx;
        }
      }
    } else {
      switch (off) {
        case kCtrl:
          b.regs.set(off / 4, v);
          if (v & kCtrlReset) {
            for (uint32_t n = 0; n < b.npipes; n++) pipe_reset(b, n);
            b.bam_status = 0;
            b.regs.set(kBamIrqEnable / 4, 0);
            b.regs.set(kEeMask / 4, 0);
          }
          break;
        case kBamIrqClear: b.bam_status &= ~v; break;
        case kTestBusSel: b.regs.set(off / 4, v & 0x7Fu); break;
        case kBamIrqStatus: case kRevision: case kNumPipes: case kTestBusWord: case kEeSources:
        case kEeEnabled:
          break;  // read-only
        default: b.regs.set(off / 4, v); break;
      }
    }
    raise = update_line(b);
    fe = far_end(b, pipe);
  }
  if (raise) hw_intc_raise(b.irq);
  if (after == After::kConsumeTx) consume_tx(b, pipe);
  if (after == After::kRxPosted && fe.rx_ready) fe.rx_ready(fe.ctx, pipe);
}

void bams_power_on() {
  std::lock_guard<std::mutex> g(g_list_lock);
  for (uint32_t i = 0; i < g_count; i++) {
    std::lock_guard gb(g_bams[i]->m);
    bam_power_on_state(*g_bams[i]);
  }
}

// The instance whose window holds pa. List lock taken.
Bam *find_containing(uint32_t pa) {
  std::lock_guard<std::mutex> g(g_list_lock);
  for (uint32_t i = 0; i < g_count; i++)
    if (pa >= g_bams[i]->base && pa - g_bams[i]->base < g_bams[i]->size) return g_bams[i];
  return nullptr;
}

}  // namespace

extern "C" {

int hw_bam_add(uint32_t base, uint32_t size, uint32_t irq, uint32_t pipes) {
  if (find(base)) return 0;
  if (pipes == 0 || pipes > HW_BAM_MAX_PIPES || (uint64_t)kPipeBase + (uint64_t)pipes * kPipeStride > size ||
      irq >= HW_IRQ_LINES)
    return -1;
  std::lock_guard<std::mutex> g(g_list_lock);
  if (g_count >= kMaxInstances) return -1;
  auto *b = new Bam;  // lives for the process, like the window that points at it
  b->base = base;
  b->size = size;
  b->irq = irq;
  b->npipes = pipes;
  if (!b->regs.assign(size / 4) || hw_mmio_add(base, size, bam_read, bam_write, b) != 0) {
    delete b;
    return -1;
  }
  g_bams[g_count++] = b;
  static std::once_flag hook;
  std::call_once(hook, [] { hw_power_on_hook_add(bams_power_on); });
  return 0;
}

void hw_bam_power_off(void) { bams_power_on(); }

void hw_bam_usb_trace_add(void) {
  (void)hw_phys_add_ram(HW_BAM_PIPE_MEM_BASE, HW_BAM_PIPE_MEM_SIZE);
  hw_bam_add(HW_BAM_USB_BASE, HW_BAM_USB_SIZE, HW_BAM_USB_IRQ, HW_BAM_USB_PIPES);
  hw_bam_add(HW_BAM_TRACE_BASE, HW_BAM_TRACE_SIZE, 0, HW_BAM_TRACE_PIPES);
  static const hw_bam_sink kDbm = {
      [](void *, uint32_t n, const uint8_t *d, uint32_t len) { return hw_usb_dcd_dbm_write(n, d, len); },
      [](void *, uint32_t n) { return hw_usb_dcd_dbm_room(n); }, nullptr};
  for (uint32_t n = 0; n < HW_BAM_USB_PIPES; n++) hw_bam_set_pipe_sink(HW_BAM_USB_BASE, n, &kDbm);
}

void hw_bam_dmux_add(void) { hw_bam_add(HW_BAM_DMUX_BASE, HW_BAM_DMUX_SIZE, HW_BAM_DMUX_IRQ, HW_BAM_DMUX_PIPES); }

void hw_bam_set_pipe_sink(uint32_t base, uint32_t pipe, const hw_bam_sink *sink) {
  Bam *b = find(base);
  if (!b || pipe >= HW_BAM_MAX_PIPES) return;
  std::lock_guard g(b->m);
  b->sink[pipe] = sink ? *sink : hw_bam_sink{};
}

uint32_t hw_bam_b2b_produce(uint32_t base, uint32_t pipe, const uint8_t *data, uint32_t len) {
  Bam *b = find(base);
  if (!b || pipe >= b->npipes || len == 0 || !data) return 0;
  uint32_t dest, fifo = 0, fifo_bytes = 0;
  {
    std::lock_guard g(b->m);
    const bool ok = bam_enabled(*b) && pipe_b2b(*b, pipe) && pipe_is_rx(*b, pipe) && !b->pipes[pipe].stalled;
    dest = preg(*b, pipe, kPEventDest);
    fifo = preg(*b, pipe, kPDataAddr);
    fifo_bytes = preg(*b, pipe, kPFifoSizes) >> 16;
    if (!ok || fifo_bytes < len) {
      b->pipes[pipe].stats.refused += len;
      return 0;
    }
  }
  // The peer: the pipe whose event register the destination word names.
  Bam *peer = find_containing(dest);
  hw_bam_sink sink{};
  uint32_t pn = HW_BAM_MAX_PIPES;
  if (peer && peer != b && dest - peer->base >= kPipeBase + kPEventReg) {
    const uint32_t off = dest - peer->base - kPipeBase;
    if (off % kPipeStride == kPEventReg) pn = off / kPipeStride;
  }
  if (pn < HW_BAM_MAX_PIPES) {
    std::lock_guard g(peer->m);
    if (pn < peer->npipes && bam_enabled(*peer) && pipe_b2b(*peer, pn) && !pipe_is_rx(*peer, pn) &&
        !peer->pipes[pn].stalled)
      sink = peer->sink[pn];
  }
  // All or nothing: the sink must have room for every byte.
  const bool moves = sink.put && (!sink.room || sink.room(sink.ctx, pn) >= len);
  if (!moves) {
    std::lock_guard g(b->m);
    b->pipes[pipe].stats.refused += len;
    return 0;
  }
  hw_device_busy(+1);
  // Through the data FIFO in the pipe memory, as the hardware moves it.
  const uint8_t *from = data;
  {
    std::lock_guard g(b->m);
    uint32_t &wr = b->data_wr[pipe];
    if (wr + len > fifo_bytes) wr = 0;
    if (auto *mem = static_cast<uint8_t *>(hw_phys_ptr(fifo + wr, len))) {
      std::memcpy(mem, data, len);
      from = mem;
    }
    wr += len;
  }
  const uint32_t put = sink.put(sink.ctx, pn, from, len);
  {
    std::lock_guard g(b->m);
    b->pipes[pipe].stats.bytes += put;
    if (put < len) b->pipes[pipe].stats.refused += len - put;
  }
  {
    std::lock_guard g(peer->m);
    peer->pipes[pn].stats.bytes += put;
  }
  hw_device_busy(-1);
  return put == len ? len : 0;
}

void hw_bam_set_far_end(uint32_t base, const hw_bam_far_end *fe) {
  Bam *b = find(base);
  if (!b) return;
  std::lock_guard g(b->m);
  b->fe = fe ? *fe : hw_bam_far_end{};
}

void hw_bam_set_pipe_far_end(uint32_t base, uint32_t pipe, const hw_bam_far_end *fe) {
  Bam *b = find(base);
  if (!b || pipe >= HW_BAM_MAX_PIPES) return;
  std::lock_guard g(b->m);
  b->pipe_fe[pipe] = fe ? *fe : hw_bam_far_end{};
}

int hw_bam_deliver(uint32_t base, uint32_t pipe, const uint8_t *data, uint32_t len) {
  Bam *b = find(base);
  if (!b || pipe >= b->npipes) return 0;
  bool raise;
  {
    std::lock_guard g(b->m);
    if (!can_consume(*b, pipe) || !pipe_is_rx(*b, pipe)) return 0;
    uint8_t *d = desc_at_hw(*b, pipe);
    if (!d) return 0;
    const uint32_t addr = get32(d), word1 = get32(d + 4), room = word1 & 0xFFFFu;
    if (len > room) return -1;
    auto *dst = static_cast<uint8_t *>(len ? hw_phys_ptr(addr, len) : nullptr);
    if (len && !dst) return -1;
    if (len) std::memcpy(dst, data, len);
    d[4] = (uint8_t)len;  // the transferred size, written back into the descriptor
    d[5] = (uint8_t)(len >> 8);
    complete_desc(*b, pipe, word1, len);
    raise = update_line(*b);
    if (raise && b->irq_holds) {
      b->irq_owed = true;
      raise = false;
    }
  }
  if (raise) hw_intc_raise(b->irq);
  return 1;
}

void hw_bam_hold_irq(uint32_t base, int hold) {
  Bam *b = find(base);
  if (!b) return;
  bool raise = false;
  {
    std::lock_guard g(b->m);
    if (hold) {
      b->irq_holds++;
      return;
    }
    if (b->irq_holds == 0 || --b->irq_holds > 0) return;
    raise = b->irq_owed && (sources(*b) & reg(*b, kEeMask)) != 0;
    b->irq_owed = false;
  }
  if (raise) hw_intc_raise(b->irq);
}

uint32_t hw_bam_rx_stream(uint32_t base, uint32_t pipe, const uint8_t *data, uint32_t len, int end_transfer,
                          int *raise) {
  if (raise) *raise = 0;
  Bam *b = find(base);
  if (!b || pipe >= b->npipes || (!data && len)) return 0;
  std::lock_guard g(b->m);
  if (!pipe_is_rx(*b, pipe)) return 0;
  Pipe &p = b->pipes[pipe];
  uint32_t taken = 0;
  bool completed = false;
  for (;;) {
    uint8_t *d = can_consume(*b, pipe) ? desc_at_hw(*b, pipe) : nullptr;
    if (!d) break;
    const uint32_t addr = get32(d), word1 = get32(d + 4), size = word1 & 0xFFFFu;
    const uint32_t n = std::min(len - taken, size - p.rx_fill);
    if (n) {
      auto *dst = static_cast<uint8_t *>(hw_phys_ptr(addr + p.rx_fill, n));
      if (!dst) break;
      std::memcpy(dst, data + taken, n);
      p.rx_fill += n;
      taken += n;
    }
    const bool full = p.rx_fill == size;
    if (!full && !(end_transfer && taken == len && p.rx_fill)) break;
    const uint32_t fill = p.rx_fill;
    d[4] = (uint8_t)fill;  // the transferred size, written back into the descriptor
    d[5] = (uint8_t)(fill >> 8);
    // A transfer the peripheral ended early carries EOT.
    complete_desc(*b, pipe, full ? word1 : word1 | kDescEotFlag, fill);
    completed = true;
    if (!full) break;
  }
  if (completed && update_line(*b) && raise) *raise = 1;
  return taken;
}

uint32_t hw_bam_rx_stream_room(uint32_t base, uint32_t pipe) {
  Bam *b = find(base);
  if (!b || pipe >= b->npipes) return 0;
  std::lock_guard g(b->m);
  const uint8_t *d = can_consume(*b, pipe) && pipe_is_rx(*b, pipe) ? desc_at_hw(*b, pipe) : nullptr;
  return d ? (get32(d + 4) & 0xFFFFu) - b->pipes[pipe].rx_fill : 0;
}

uint32_t hw_bam_rx_posted(uint32_t base, uint32_t pipe) {
  Bam *b = find(base);
  if (!b || pipe >= b->npipes) return 0;
  std::lock_guard g(b->m);
  const Pipe &p = b->pipes[pipe];
  const uint32_t size = fifo_size(*b, pipe);
  if (!pipe_enabled(*b, pipe) || size < 8) return 0;
  return ((p.sw_off + size - p.hw_off) % size) / 8;
}

void hw_bam_kick(uint32_t base, uint32_t pipe) {
  Bam *b = find(base);
  if (b && pipe < b->npipes) consume_tx(*b, pipe);
}

void hw_bam_inject_pipe_error(uint32_t base, uint32_t pipe, uint32_t address, uint32_t data) {
  Bam *b = find(base);
  if (!b || pipe >= b->npipes) return;
  bool raise;
  {
    std::lock_guard g(b->m);
    // The error words before the status bit, as a completion's offset goes
    // before its bits: a reader that sees the bit reads the words it names.
    b->regs.set(kErrBusCtrl / 4, kErrBusCtrlWord | pipe << 8);
    b->regs.set(kErrAddr / 4, address);
    b->regs.set(kErrData / 4, data);
    b->pipes[pipe].status |= HW_BAM_PIPE_IRQ_ERROR;
    b->pipes[pipe].stats.errors++;
    raise = update_line(*b);
  }
  if (raise) hw_intc_raise(b->irq);
}

void hw_bam_stall(uint32_t base, uint32_t pipe, int on) {
  Bam *b = find(base);
  if (!b || pipe >= b->npipes) return;
  bool rx;
  hw_bam_far_end fe;
  {
    std::lock_guard g(b->m);
    b->pipes[pipe].stalled = on != 0;
    rx = pipe_is_rx(*b, pipe);
    fe = far_end(*b, pipe);
  }
  if (on) return;
  if (!rx) consume_tx(*b, pipe);
  else if (fe.rx_ready) fe.rx_ready(fe.ctx, pipe);
}

void hw_bam_refuse_enable(uint32_t base, uint32_t pipe, int on) {
  Bam *b = find(base);
  if (!b || pipe >= b->npipes) return;
  std::lock_guard g(b->m);
  b->pipes[pipe].refuse_enable = on != 0;
}

void hw_bam_set_enabled_at_power_on(uint32_t base, int on) {
  if (Bam *b = find(base)) {
    std::lock_guard g(b->m);
    b->enabled_at_power_on = on != 0;
    if (on) b->regs.set(kCtrl / 4, reg(*b, kCtrl) | kCtrlEnable);
  }
}

void hw_bam_set_revision(uint32_t base, uint32_t revision) {
  if (Bam *b = find(base)) {
    std::lock_guard g(b->m);
    b->revision = revision;
  }
}

void hw_bam_set_addr_ext(uint32_t base, int on) {
  if (Bam *b = find(base)) {
    std::lock_guard g(b->m);
    b->addr_ext = on != 0 ? 1u : 0u;
  }
}

int hw_bam_pipe_stats_get(uint32_t base, uint32_t pipe, hw_bam_pipe_stats *out) {
  Bam *b = find(base);
  if (!b || pipe >= b->npipes || !out) return -1;
  std::lock_guard g(b->m);
  *out = b->pipes[pipe].stats;
  out->enabled = bam_enabled(*b) && pipe_enabled(*b, pipe) ? 1u : 0u;
  return 0;
}

uint32_t hw_bam_write_log(uint32_t base, hw_bam_write *out, uint32_t max) {
  Bam *b = find(base);
  if (!b) return 0;
  std::lock_guard g(b->m);
  const uint32_t held = b->log_count < HW_BAM_WRITE_LOG ? b->log_count : HW_BAM_WRITE_LOG;
  if (!out) return held;
  const uint32_t n = max < held ? max : held;
  const uint32_t first = b->log_count - n;
  for (uint32_t i = 0; i < n; i++) out[i] = b->log[(first + i) % HW_BAM_WRITE_LOG];
  return n;
}

void hw_bam_write_log_clear(uint32_t base) {
  if (Bam *b = find(base)) {
    std::lock_guard g(b->m);
    b->log_count = 0;
  }
}

}  // extern "C"
