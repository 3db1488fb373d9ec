// Generic timer frames: a 56-bit view of the system counter, a 64-bit
// compare value and a control register per frame.
//
// A frame raises its line once per arming: when it is enabled, unmasked and
// the count has reached the compare value, hw_poll_deadlines raises the line
// and marks the frame "fired"; a write of either compare half or a control
// write that sets the enable bit arms it again. The status bit is computed
// on every read (count >= compare), as the hardware does.
//
// Lock order: g_lock is a leaf. The clock is read before taking it and
// interrupt lines are raised after dropping it, because the interrupt
// controller may wake the kernel, which may ask hw_next_deadline again.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#define TIMER_FRAME_TSC_GUARD 1
#endif

#include "hw/hw.h"
#include "hw_internal.h"

namespace {

constexpr uint32_t kMaxFrames = 8;
constexpr uint32_t kFrameWindowBytes = 0x1000;
constexpr uint64_t kCountMask = (1ull << 56) - 1;
constexpr uint32_t kCountHighMask = 0x00FFFFFFu;
constexpr uint32_t kCtlEnable = 0x1, kCtlMask = 0x2, kCtlStatus = 0x4;

struct Frame {
  uint32_t base = 0;
  uint32_t irq = 0;
  uint64_t compare = 0;
  uint32_t ctl = 0;          // enable and mask bits only; status is computed
  bool fired = false;        // line raised for the current arming
  uint32_t compare_writes = 0;
};

std::mutex g_lock;
std::array<Frame, kMaxFrames> g_frames;
uint32_t g_frame_count = 0;
// The earliest compare value of an armed frame (UINT64_MAX: none), kept
// under g_lock and read without it: hw_poll_deadlines runs at every
// scheduling point of the simulated core and takes the lock only when a
// frame may be due.
std::atomic<uint64_t> g_next{UINT64_MAX};
// While the power processor holds the collapsed core with the crystal off,
// the frames do not fire: only its wake-up at g_wake_at raises g_wake_irq.
bool g_hold = false, g_wake_fired = false;
uint64_t g_wake_at = UINT64_MAX;
uint32_t g_wake_irq = 0;

uint64_t count_now() { return hw_clock_now() & kCountMask; }

#ifdef TIMER_FRAME_TSC_GUARD
// hw_poll_deadlines runs at every scheduling point of the simulated core,
// tens of times per packet on a data path, and a host clock read costs
// about three times a read of the processor's time-stamp counter. After a
// read that found the earliest deadline ahead, the time-stamp counter tells
// when to read the clock again: at that deadline or kGuardTicks later,
// whichever comes first, with the counter's rate taken a tenth low, so the
// guard never holds a due deadline back by more than a few microseconds
// even if the rate is misjudged. Host time only (virtual time does not
// run by itself); only the simulated core's current owner polls.
constexpr uint64_t kGuardTicks = 384;                  // 20 us of the 19.2 MHz counter
constexpr uint64_t kCalibrateTicks = HW_COUNTER_HZ / 100;  // 10 ms of host time before the first guard
// Relaxed atomics: a poll from outside the core (a test) only reads the
// clock where it could have skipped it.
struct TscGuard {
  std::atomic<uint64_t> tsc0{0}, count0{0};  // the first pair of host mode; tsc0 0: none yet
  std::atomic<uint64_t> for_next{UINT64_MAX};  // the deadline the guard was set for
  std::atomic<uint64_t> until{0};              // time-stamp count of the next clock read
};
TscGuard g_guard;
constexpr auto kRelaxed = std::memory_order_relaxed;

// True while the guard says `next` cannot be due yet.
bool guard_holds(uint64_t next) {
  return next >= g_guard.for_next.load(kRelaxed) && __rdtsc() < g_guard.until.load(kRelaxed);
}

// After a clock read of `now` that found `next` ahead: the guard for it.
void guard_set(uint64_t now, uint64_t next) {
  const uint64_t tsc = __rdtsc();
  g_guard.until.store(0, kRelaxed);
  if (hw_clock_is_virtual()) {
    g_guard.tsc0.store(0, kRelaxed);  // the counter may jump: calibrate again in host mode
    return;
  }
  const uint64_t tsc0 = g_guard.tsc0.load(kRelaxed), count0 = g_guard.count0.load(kRelaxed);
  if (tsc0 == 0 || now < count0 || tsc < tsc0) {
    g_guard.count0.store(now, kRelaxed);
    g_guard.tsc0.store(tsc, kRelaxed);
    return;
  }
  const uint64_t span = now - count0;
  if (span < kCalibrateTicks) return;
  const uint64_t ahead = std::min(next - now, kGuardTicks);
  // Time-stamp ticks for `ahead` counter ticks at nine tenths of the rate seen.
  const unsigned __int128 t = (unsigned __int128)(tsc - tsc0) * ahead * 9 / (10 * (unsigned __int128)span);
  g_guard.for_next.store(next, kRelaxed);
  g_guard.until.store(tsc + (uint64_t)t, kRelaxed);
}
#endif

bool armed(const Frame &f) { return (f.ctl & kCtlEnable) && !(f.ctl & kCtlMask) && !f.fired; }

// After any change of a frame; g_lock held.
void refresh_next_locked() {
  if (g_hold) {
    g_next.store(g_wake_fired ? UINT64_MAX : g_wake_at, std::memory_order_release);
    return;
  }
  uint64_t best = UINT64_MAX;
  for (uint32_t i = 0; i < g_frame_count; i++)
    if (armed(g_frames[i]) && g_frames[i].compare < best) best = g_frames[i].compare;
  g_next.store(best, std::memory_order_release);
}

// The 64-bit count is read as high, low and high word again (every reader
// of the firmware does so, to see a carry between the halves): the first
// high word samples the clock for the three, as the hardware's 64-bit
// snapshot would, so a count read costs one clock read, not three. Any
// other read, of this frame or another, on the thread ends the sequence.
struct CountLatch {
  const Frame *frame = nullptr;
  int step = 0;  // 1: high word read, 2: and the low word
  uint64_t count = 0;
};
thread_local CountLatch tl_latch;

uint32_t frame_read(void *ctx, uint32_t offset) {
  auto *f = static_cast<Frame *>(ctx);
  CountLatch &l = tl_latch;
  // The count is the clock's alone: the stack's and the kernel's time reads
  // take no lock.
  if (offset == HW_TIMER_CNT_HI) {
    if (l.frame == f && l.step == 2) {
      l.step = 0;
      return (uint32_t)(l.count >> 32) & kCountHighMask;
    }
    l = CountLatch{f, 1, count_now()};
    return (uint32_t)(l.count >> 32) & kCountHighMask;
  }
  if (offset == HW_TIMER_CNT_LO) {
    if (l.frame == f && l.step == 1) {
      l.step = 2;
      return (uint32_t)l.count;
    }
    l.step = 0;
    return (uint32_t)count_now();
  }
  l.step = 0;
  uint64_t now = count_now();
  std::lock_guard<std::mutex> g(g_lock);
  switch (offset) {
    case HW_TIMER_CVAL_LO: return (uint32_t)f->compare;
    case HW_TIMER_CVAL_HI: return (uint32_t)(f->compare >> 32);
    case HW_TIMER_CTL: return f->ctl | (now >= f->compare ? kCtlStatus : 0);
    case HW_TIMER_FREQ: return (uint32_t)HW_COUNTER_HZ;
    default: return 0;
  }
}

void frame_write(void *ctx, uint32_t offset, uint32_t value) {
  auto *f = static_cast<Frame *>(ctx);
  std::lock_guard<std::mutex> g(g_lock);
  switch (offset) {
    case HW_TIMER_CVAL_LO:
      f->compare = (f->compare & ~0xFFFFFFFFull) | value;
      f->fired = false;
      f->compare_writes++;
      break;
    case HW_TIMER_CVAL_HI:
      f->compare = (f->compare & 0xFFFFFFFFull) | (uint64_t)value << 32;
      f->fired = false;
      f->compare_writes++;
      break;
    case HW_TIMER_CTL:
      if (value & kCtlEnable) f->fired = false;
      f->ctl = value & (kCtlEnable | kCtlMask);  // status is read-only
      break;
    default:
      break;  // the count is read-only
  }
  refresh_next_locked();
}

// The control block: frequency, security and access-control words.
struct Ctrl {
  uint32_t freq = (uint32_t)HW_COUNTER_HZ;
  uint32_t nsar = 0;
  uint32_t acr[HW_TIMER_CTRL_FRAMES] = {};
};
Ctrl g_ctrl;
constexpr uint32_t kTidrFramesPresent = 0x11111111u, kAcrBits = 0x3F;

uint32_t ctrl_read(void *, uint32_t offset) {
  std::lock_guard<std::mutex> g(g_lock);
  if (offset == HW_TIMER_CTRL_FREQ) return g_ctrl.freq;
  if (offset == HW_TIMER_CTRL_NSAR) return g_ctrl.nsar;
  if (offset == HW_TIMER_CTRL_TIDR) return kTidrFramesPresent;
  if (offset >= HW_TIMER_CTRL_ACR(0) && offset < HW_TIMER_CTRL_ACR(HW_TIMER_CTRL_FRAMES) && offset % 4 == 0)
    return g_ctrl.acr[(offset - HW_TIMER_CTRL_ACR(0)) / 4];
  return 0;
}

void ctrl_write(void *, uint32_t offset, uint32_t value) {
  std::lock_guard<std::mutex> g(g_lock);
  if (offset == HW_TIMER_CTRL_FREQ) g_ctrl.freq = value;
  else if (offset == HW_TIMER_CTRL_NSAR) g_ctrl.nsar = value;
  else if (offset >= HW_TIMER_CTRL_ACR(0) && offset < HW_TIMER_CTRL_ACR(HW_TIMER_CTRL_FRAMES) && offset % 4 == 0)
    g_ctrl.acr[(offset - HW_TIMER_CTRL_ACR(0)) / 4] = value & kAcrBits;
}

Frame *find_frame(uint32_t base) {
  for (uint32_t i = 0; i < g_frame_count; i++)
    if (g_frames[i].base == base) return &g_frames[i];
  return nullptr;
}

}  // namespace

namespace hw_internal {

void timer_ctrl_install() { hw_mmio_add(HW_TIMER_CTRL_BASE, kFrameWindowBytes, ctrl_read, ctrl_write, nullptr); }

void timer_frames_power_on() {
  std::lock_guard<std::mutex> g(g_lock);
  g_ctrl = Ctrl{};
  g_hold = false;
  for (uint32_t i = 0; i < g_frame_count; i++) {
    Frame &f = g_frames[i];
    f.compare = 0;
    f.ctl = 0;
    f.fired = false;
    f.compare_writes = 0;
  }
  refresh_next_locked();
}

}  // namespace hw_internal

extern "C" {

int hw_timer_frame_add(uint32_t base, uint32_t irq_line) {
  if (irq_line >= HW_IRQ_LINES) return -1;
  static std::mutex add_lock;  // one add at a time; g_lock stays a leaf
  std::lock_guard<std::mutex> serial(add_lock);
  Frame *f;
  {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_frame_count >= kMaxFrames || find_frame(base)) return -1;
    f = &g_frames[g_frame_count];
    *f = Frame{};
    f->base = base;
    f->irq = irq_line;
  }
  if (hw_mmio_add(base, kFrameWindowBytes, frame_read, frame_write, f) != 0) return -1;
  std::lock_guard<std::mutex> g(g_lock);
  g_frame_count++;  // visible to the deadline scan only once its window exists
  return 0;
}

uint32_t hw_timer_ctrl_access(uint32_t frame) {
  std::lock_guard<std::mutex> g(g_lock);
  return frame < HW_TIMER_CTRL_FRAMES ? g_ctrl.acr[frame] : 0;
}

uint32_t hw_timer_frame_compare_writes(uint32_t base) {
  std::lock_guard<std::mutex> g(g_lock);
  Frame *f = find_frame(base);
  return f ? f->compare_writes : 0;
}

void hw_timer_frames_hold(uint64_t wake_at, uint32_t wake_irq) {
  std::lock_guard<std::mutex> g(g_lock);
  g_hold = true;
  g_wake_fired = false;
  // A time past the 56-bit counter's range is no timer: only an interrupt
  // ends the hold (on virtual time the clock must not leap to it).
  g_wake_at = (wake_at >> 56) ? UINT64_MAX : wake_at;
  g_wake_irq = wake_irq;
  refresh_next_locked();
}

void hw_timer_frames_release(void) {
  std::lock_guard<std::mutex> g(g_lock);
  g_hold = false;
  refresh_next_locked();
}

// Other models' deadlines (the serial-engine cores' next byte in interrupt
// mode, the power key's release): each one's next deadline joins the
// frames', and its poll runs with theirs; both must be cheap when nothing is
// due. A hook is written before the count that publishes it, so the
// scheduler's lock-free reads see only whole entries.
struct ModelHook {
  std::atomic<uint64_t (*)(void)> next{nullptr};
  std::atomic<void (*)(void)> poll{nullptr};
};
constexpr uint32_t kMaxModelHooks = 4;
std::array<ModelHook, kMaxModelHooks> g_model_hooks;
std::atomic<uint32_t> g_model_hook_count{0};
std::mutex g_model_hook_lock;  // serialises installers only

void hw_model_deadline_hook(uint64_t (*next)(void), void (*poll)(void)) {
  std::lock_guard<std::mutex> g(g_model_hook_lock);
  const uint32_t n = g_model_hook_count.load(std::memory_order_relaxed);
  for (uint32_t i = 0; i < n; i++)
    if (g_model_hooks[i].next.load(std::memory_order_relaxed) == next &&
        g_model_hooks[i].poll.load(std::memory_order_relaxed) == poll)
      return;  // installed already (a model installed once per process)
  if (n == kMaxModelHooks) std::abort();  // a build with more models than slots: grow kMaxModelHooks
  g_model_hooks[n].next.store(next, std::memory_order_relaxed);
  g_model_hooks[n].poll.store(poll, std::memory_order_relaxed);
  g_model_hook_count.store(n + 1, std::memory_order_release);
}

uint64_t hw_next_deadline(void) {
  uint64_t best = g_next.load(std::memory_order_acquire);
  const uint32_t n = g_model_hook_count.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < n; i++) best = std::min(best, g_model_hooks[i].next.load(std::memory_order_relaxed)());
  return best;
}

void hw_poll_deadlines(void) {
  const uint32_t hooks = g_model_hook_count.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < hooks; i++) g_model_hooks[i].poll.load(std::memory_order_relaxed)();
  const uint64_t next = g_next.load(std::memory_order_acquire);
  if (next == UINT64_MAX) return;
#ifdef TIMER_FRAME_TSC_GUARD
  if (guard_holds(next)) return;
  uint64_t now = count_now();
  if (now < next) return guard_set(now, next);
#else
  uint64_t now = count_now();
  if (now < next) return;
#endif
  uint32_t lines[kMaxFrames];
  uint32_t n = 0;
  {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_hold) {
      if (!g_wake_fired && now >= g_wake_at) {
        g_wake_fired = true;
        lines[n++] = g_wake_irq;
      }
    }
    for (uint32_t i = 0; i < g_frame_count && !g_hold; i++) {
      Frame &f = g_frames[i];
      if (armed(f) && now >= f.compare) {
        f.fired = true;
        lines[n++] = f.irq;
      }
    }
    refresh_next_locked();
  }
  for (uint32_t i = 0; i < n; i++) hw_intc_raise(lines[i]);
}

}  // extern "C"
