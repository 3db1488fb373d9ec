// The error-fatal path: from a broken invariant to the forced watchdog bite.
//
// Everything here runs with interrupts masked, on the failing thread (or in
// the failing interrupt handler), and never waits on the kernel: the only
// waits are busy-waits on the system counter with watchdog kicks between
// them. The crash record is written in place, field by field, so that it is
// in memory for the boot loader whatever step hangs or resets; the data
// cache is cleaned before each action and callback for the same reason, and
// current_action names the step being run.
//
// Order (it is the dump's evidence, keep it): enter (mask, entry time,
// kick), register snapshot, kick, record address, console line and debug
// message, store where and why, then the actions: header and bite when the
// service is not initialised, reentrancy text and bite on a nested error,
// else the early callback, the pre-flush actions, the ten crash callbacks,
// and the final actions ending in the bite.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "HALdog.h"
#include "crash_dump.h"
#include "err.h"
#include "err_action.h"
#include "err_internal.h"
#include "hw/hw.h"
#include "hw/watchdog.h"
#include "msg.h"
#include "rtos/rtos.h"
#include "scm.h"
#include "time_genoff.h"
#include "timetick.h"
#include "zelt.h"
#include "zelt_boot.h"
#include "zelt_mem.h"

static_assert(ERR_FATAL_EXIT_CODE == HW_WDOG_BITE_EXIT_CODE,
              "the fatal path ends the run through the watchdog bite");
// The dump format's offsets.
static_assert(ERR_CR_CPU_KIND == 0x004 && ERR_CR_CPU_VERSION == 0x008 && ERR_CR_REGS == 0x00C &&
                  ERR_CR_OS_KIND == 0x0AC && ERR_CR_OS_VERSION == 0x0B0 && ERR_CR_THREAD_ID == 0x0B4 &&
                  ERR_CR_RECORD_KIND == 0x0B8 && ERR_CR_LINE == 0x0BC && ERR_CR_TIME_OF_DAY == 0x0C0 &&
                  ERR_CR_ENTRY_TICKS == 0x0D0 && ERR_CR_RESET_TICKS == 0x0D8 && ERR_CR_FILE == 0x0E0 &&
                  ERR_CR_MESSAGE == 0x112 && ERR_CR_PARAM == 0x164 && ERR_CR_AUX_MESSAGE == 0x1C0 &&
                  ERR_CR_PREFLUSH_CB == 0x210 && ERR_CR_PREFLUSH_CALLED == 0x214 && ERR_CR_PREFLUSH_TICKS == 0x218 &&
                  ERR_CR_CRASH_CB == 0x220 && ERR_CR_CRASH_CB_SLOT == 16 && ERR_CR_CALLBACKS_DONE_TICKS == 0x2C8 &&
                  ERR_CR_CURRENT_ACTION == 0x2D0 && ERR_CR_RECORD == 0x2D4 && ERR_CR_IMAGE_VERSION == 0x2D8 &&
                  ERR_CRASH_RECORD_SIZE == 0x458,
              "crash record layout");
static_assert(ERR_CRASH_RECORD_SIZE == BOOT_CRASH_RECORD_BYTES && ERR_CR_LINE == BOOT_CR_LINE &&
                  ERR_CR_FILE == BOOT_CR_FILE && ERR_CR_MESSAGE == BOOT_CR_MESSAGE &&
                  ERR_CR_PARAM == BOOT_CR_PARAM && ERR_CR_AUX_MESSAGE == BOOT_CR_AUX_MESSAGE &&
                  ERR_CR_THREAD_ID == BOOT_CR_THREAD_ID && ERR_CR_RECORD == BOOT_CR_RECORD,
              "the boot loader reads the record with these offsets");

namespace err_internal {

namespace {
err_state fresh_state() {
  err_state s{};
  s.register_area = ERR_CR_REGS;
  return s;
}
err_state g_state = fresh_state();
// The service, its buffers and its callbacks belong to one boot: the next
// boot's services register again, and its err_init starts from scratch.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_state = fresh_state(); });
uint8_t g_host_record[ERR_CRASH_RECORD_SIZE];
err_last_record g_last;

constexpr uint32_t kFatalMask = 0x10;        // message mask of the fatal text
constexpr uint32_t kCpsrIrqBit = 0x80;
constexpr uint32_t kSecureSvcFatal = 254, kSecureCmdFatal = 2;
constexpr uint32_t kModemSignalBit = 0x1;
constexpr uint32_t kModemAckBit = 0x8;
constexpr uint32_t kModemAckAttempts = 20;
constexpr uint32_t kModemAckWaitUs = 100000;
constexpr uint32_t kResetDelayUs = 50000;
constexpr uint32_t kSpinWaitUs = 10000;
constexpr uint32_t kSpinKickEvery = 5;
constexpr uint32_t kGpioBase = 0x01000000u, kGpioStride = 0x1000u, kGpioInOut = 4, kGpioHigh = 2;
constexpr uint32_t kCacheCleanAll = 3, kDataCache = 1;
constexpr uint16_t kStackGuardLine = 98;
constexpr uint32_t kSmemEventLog = 0, kSmemThreadEvent = 0x60002, kSmemPlaceEvent = 0x60001;
}  // namespace

err_state &state() { return g_state; }

namespace {
std::atomic<const err_sys_m_hooks *> g_sys_m{nullptr};
}  // namespace

std::atomic<err_smem_log_fn> g_smem_log{nullptr};

const err_sys_m_hooks *sys_m_hooks() { return g_sys_m.load(std::memory_order_acquire); }
void set_sys_m_hooks(const err_sys_m_hooks *hooks) { g_sys_m.store(hooks, std::memory_order_release); }

uint8_t *record() {
  if (auto *p = static_cast<uint8_t *>(hw_phys_ptr(BOOT_CRASH_RECORD_PA, ERR_CRASH_RECORD_SIZE)))
    return p;
  return g_host_record;
}

void put8(uint32_t off, uint8_t v) { record()[off] = v; }
void put32(uint32_t off, uint32_t v) {
  uint8_t *b = record() + off;
  for (int i = 0; i < 4; i++) b[i] = (uint8_t)(v >> (8 * i));
}
void put64(uint32_t off, uint64_t v) {
  put32(off, (uint32_t)v);
  put32(off + 4, (uint32_t)(v >> 32));
}
uint32_t get32(uint32_t off) {
  const uint8_t *b = record() + off;
  return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}
void put_text(uint32_t off, uint32_t size, const char *s) {
  uint8_t *b = record() + off;
  size_t n = s ? strnlen(s, size - 1) : 0;
  std::memcpy(b, s ? s : "", n);
  std::memset(b + n, 0, size - n);
}

uint32_t word_of(const void *p) {
  if (!p) return 0;
  if (uint32_t pa = hw_phys_addr(p)) return pa;
  return (uint32_t)reinterpret_cast<uintptr_t>(p);
}

void write_header() {
  put32(ERR_CR_FORMAT_VERSION, 1);
  put8(ERR_CR_CPU_KIND, 1);
  put32(ERR_CR_CPU_VERSION, 1);
  put8(ERR_CR_OS_KIND, 2);
  put32(ERR_CR_OS_VERSION, 1);
  put32(ERR_CR_RECORD_KIND, 4);
}

namespace {

// Time stamps come from the system timer once err_init attached it; before
// that the fields are left as they are.
void stamp(uint32_t off) {
  uint64_t t = 0;
  if (g_state.timer_handle && Timetick_GetTimetick64(g_state.timer_handle, &t) == 0) put64(off, t);
}

void clean_cache() { zelt_mem_cache_clean(0, 0, kCacheCleanAll, kDataCache); }

void delay_us(uint32_t us) { err_busywait_pet(us); }

// The debug console line every fatal error leaves, and the last-record view.
void announce(uint32_t line, uint32_t p1, uint32_t p2, uint32_t p3, const char *fmt) {
  char file[ERR_CR_FILE_SIZE];
  std::memcpy(file, record() + ERR_CR_FILE, sizeof file);
  file[sizeof file - 1] = 0;
  err_last_record r{};
  r.valid = 1;
  r.line = (uint16_t)line;
  std::snprintf(r.file, sizeof r.file, "%s", file);
  zelt_fatal_expand(r.message, sizeof r.message, fmt, p1, p2, p3);
  r.params[0] = p1;
  r.params[1] = p2;
  r.params[2] = p3;
  g_last = r;
  zelt_fatal_console_line(file, line, r.message);
}

void enter() {
  const uint32_t prev = rtos_interrupt_control(RTOS_INT_DISABLE);
  g_state.saved_irq_mask = prev & kCpsrIrqBit;
  stamp(ERR_CR_ENTRY_TICKS);
  HALdog_kick();
}

// The snapshot of the simulated core: R4 to R7 carry the record and the
// three parameters as on the chip, SP and LR are the host frame and return
// address (low words), word 16 is this routine, word 39 CPSR with IRQs
// masked. R0 to R3 and R8 to R12 hold nothing useful here.
__attribute__((noinline)) void err_save_registers(const err_const_type *rec, uint32_t p1, uint32_t p2,
                                              uint32_t p3) {
  const uint32_t base = g_state.register_area;
  uint32_t regs[ERR_CR_REG_WORDS];
  for (uint32_t i = 0; i < ERR_CR_REG_WORDS; i++) regs[i] = get32(base + 4 * i);
  for (uint32_t i = 0; i <= 12; i++) regs[i] = 0;
  regs[4] = word_of(rec);
  regs[5] = p1;
  regs[6] = p2;
  regs[7] = p3;
  regs[13] = word_of(__builtin_frame_address(0));
  regs[14] = word_of(__builtin_return_address(0));
  regs[16] = word_of_fn(&err_save_registers);
  regs[39] = hw_sysreg_read(HW_CPSR) | kCpsrIrqBit;
  for (uint32_t i = 0; i < ERR_CR_REG_WORDS; i++) put32(base + 4 * i, regs[i]);
}

void store_info(uint32_t line, const char *file, const char *message, uint32_t p1, uint32_t p2,
                uint32_t p3) {
  uint64_t tod = 0;
  time_get(&tod);
  put64(ERR_CR_TIME_OF_DAY, tod);
  // A nested error keeps the first failing thread.
  if (get32(ERR_CR_THREAD_ID) == 0) put32(ERR_CR_THREAD_ID, word_of(rtos_thread_identify()));
  put32(ERR_CR_LINE, line);
  if (file) put_text(ERR_CR_FILE, ERR_CR_FILE_SIZE, file);
  if (message) put_text(ERR_CR_MESSAGE, ERR_CR_MESSAGE_SIZE, message);
  put32(ERR_CR_PARAM, p1);
  put32(ERR_CR_PARAM + 4, p2);
  put32(ERR_CR_PARAM + 8, p3);
}

// ---- actions ------------------------------------------------------------

void err_fatal_secure_call() {
  uint32_t req = 0, resp = 1;
  scm_call(kSecureSvcFatal, kSecureCmdFatal, &req, sizeof req, &resp, sizeof resp);
}

void sys_m_raise_error_gpio() {
  const err_sys_m_hooks *sm = sys_m_hooks();
  if (sm && sm->error_gpio_pin)
    hw_write32(kGpioBase + kGpioStride * *sm->error_gpio_pin + kGpioInOut, kGpioHigh);
}

// Five little-endian words of the first 20 bytes of a text (zero-filled).
void text_words(const char *text, uint32_t (&w)[5]) {
  uint8_t b[20] = {};
  if (text) std::memcpy(b, text, strnlen(text, sizeof b));
  for (uint32_t i = 0; i < 5; i++) w[i] = (uint32_t)b[4 * i] | b[4 * i + 1] << 8 | b[4 * i + 2] << 16 | (uint32_t)b[4 * i + 3] << 24;
}

// The failing thread and the place, as two events of the shared event log
// that the other processors' dumps keep too.
void err_fatal_smem_log() {
  const err_smem_log_fn write = g_smem_log.load(std::memory_order_acquire);
  const uint32_t thread = get32(ERR_CR_THREAD_ID);
  if (!write || thread == 0) return;
  uint32_t w[5];
  const rtos_thread *t = rtos_thread_identify();
  text_words(t ? t->name : nullptr, w);
  write(kSmemEventLog, kSmemThreadEvent, 0, w[0], w[1], w[2], w[3], w[4], thread, 1);
  char file[ERR_CR_FILE_SIZE];
  std::memcpy(file, record() + ERR_CR_FILE, sizeof file);
  file[sizeof file - 1] = 0;
  text_words(file, w);
  write(kSmemEventLog, kSmemPlaceEvent, 0, w[0], w[1], w[2], w[3], w[4], get32(ERR_CR_LINE), 1);
}

void err_fatal_write_sfr() {
  if (g_state.sfr_written || !g_state.sfr_buffer) return;
  const err_sys_m_hooks *sm = sys_m_hooks();
  if (sm && sm->peer_sfr_written && *sm->peer_sfr_written) return;
  char file[ERR_CR_FILE_SIZE];
  std::memcpy(file, record() + ERR_CR_FILE, sizeof file);
  file[sizeof file - 1] = 0;
  char fmt[ERR_CR_MESSAGE_SIZE];
  std::memcpy(fmt, record() + ERR_CR_MESSAGE, sizeof fmt);
  fmt[sizeof fmt - 1] = 0;
  char *b = g_state.sfr_buffer;
  int n = std::snprintf(b, ERR_SFR_SIZE, "%s:%u:", file, (unsigned)get32(ERR_CR_LINE));
  if (n >= 0 && (uint32_t)n < ERR_SFR_SIZE)
    zelt_fatal_expand(b + n, ERR_SFR_SIZE - n, fmt, get32(ERR_CR_PARAM), get32(ERR_CR_PARAM + 4),
           get32(ERR_CR_PARAM + 8));
  g_state.sfr_written = 1;
}

// The crash goes to the modem as bit value 1 of the outgoing state-bit
// entry "master-kernel", and the modem acknowledges with bit 3 of its own
// entry. Both entries belong to the point-to-point state bits between the
// processors, which this image does not build yet: until they exist the
// system monitor registers neither hook, so no bit is set, the wait ends at
// once, and the modem learns of the crash from the reset alone.
void err_fatal_signal_modem() {
  const err_sys_m_hooks *sm = sys_m_hooks();
  if (sm && sm->set_local_bits) sm->set_local_bits(kModemSignalBit);
}

void err_fatal_wait_modem_ack() {
  const err_sys_m_hooks *sm = sys_m_hooks();
  if (!sm || !sm->read_peer_bits) return;  // no state bits from the modem: nobody to wait for
  for (uint32_t i = 0; i < kModemAckAttempts; i++) {
    if (sm->read_peer_bits() & kModemAckBit) return;
    HALdog_kick();
    delay_us(kModemAckWaitUs);
  }
}

void err_fatal_reset() {
  stamp(ERR_CR_RESET_TICKS);
  clean_cache();
  // The fatal action leaves the boot mode of the next boot in its register.
  const uint8_t action = err_action_get();
  if (action == 0) dload_err_clear_magic();
  else if (action == 1) dload_err_set_magic();
  delay_us(kResetDelayUs);
  HALdog_bite_now();
}


void clean_cache_action() { clean_cache(); }

void run(void (*action)(void), bool clean) {
  put32(ERR_CR_CURRENT_ACTION, word_of_fn(action));
  if (clean) clean_cache();
  action();
}

// Before err_init, or on reentry: straight to the bite.
void err_fatal_halt() {
  clean_cache();
  if (g_state.initialised != 1) {
    sys_m_raise_error_gpio();
    err_fatal_signal_modem();
  }
  HALdog_bite_now();
  while (g_state.release == 0) {
  }
}

[[noreturn]] void err_fatal_run_actions() {
  if (g_state.initialised != 1) {
    write_header();
    err_fatal_halt();
  } else if (g_state.in_fatal == 1) {
    put_text(ERR_CR_AUX_MESSAGE, ERR_CR_AUX_MESSAGE_SIZE, ERR_REENTRANCY_TEXT);
    err_fatal_halt();
  } else {
    g_state.in_fatal = 1;
  }

  HALdog_kick();
  stamp(ERR_CR_PREFLUSH_TICKS);
  clean_cache();
  if (g_state.preflush_cb) {
    put32(ERR_CR_CURRENT_ACTION, word_of_fn(g_state.preflush_cb));
    put8(ERR_CR_PREFLUSH_CALLED, 1);
    clean_cache();
    g_state.preflush_cb();
  }
  HALdog_kick();

  static void (*const kPreflush[])(void) = {err_fatal_secure_call, sys_m_raise_error_gpio, err_fatal_smem_log, err_fatal_write_sfr,
                                            err_fatal_signal_modem};
  for (auto *a : kPreflush) run(a, true);

  for (uint32_t i = 0; i < ERR_CRASH_CB_SLOTS; i++) {
    const uint32_t slot = ERR_CR_CRASH_CB + i * ERR_CR_CRASH_CB_SLOT;
    stamp(slot + (uint32_t)offsetof(err_crash_cb_slot, ticks));
    if (void (*fn)(void) = g_state.crash_cb[i]) {
      HALdog_kick();
      put32(ERR_CR_CURRENT_ACTION, word_of_fn(fn));
      put8(slot + (uint32_t)offsetof(err_crash_cb_slot, called), 1);
      clean_cache();
      fn();
    }
  }
  stamp(ERR_CR_CALLBACKS_DONE_TICKS);
  HALdog_kick();

  static void (*const kFinal[])(void) = {err_fatal_wait_modem_ack, clean_cache_action, err_fatal_reset};
  for (auto *a : kFinal) run(a, false);
  // err_final_spin has C linkage: through the template its function type
  // would share a mangled name with the C++ functions above.
  put32(ERR_CR_CURRENT_ACTION, word_of(reinterpret_cast<const void *>(&err_final_spin)));
  clean_cache();
  err_final_spin();
}

}  // namespace
}  // namespace err_internal

using namespace err_internal;

extern "C" {

uint8_t *err_crash_record(void) { return record(); }

uint32_t err_crash_record_pa(void) { return hw_phys_addr(record()); }

const err_last_record *err_last(void) { return &g_last; }

void err_state_get(err_state_view *out) {
  if (!out) return;
  *out = err_state_view{g_state.initialised, g_state.sfr_written, g_state.in_fatal,
                        g_state.saved_irq_mask, g_state.sfr_buffer};
}

void err_fatal_enter(void) { enter(); }

// The bite normally resets the chip within one count; this only runs while
// it has not yet taken effect, and keeps the watchdog from a second,
// unrecorded bark meanwhile.
void err_final_spin(void) {
  HALdog_kick();
  for (;;) {
    delay_us(kSpinWaitUs);
    if (++g_state.spin_count >= kSpinKickEvery) {
      HALdog_kick();
      g_state.spin_count = 0;
    }
  }
}

void err_fatal_store_info(uint32_t line, const char *file, const char *message, uint32_t p1,
                          uint32_t p2, uint32_t p3) {
  store_info(line, file, message, p1, p2, p3);
  announce(line, p1, p2, p3, message ? message : "");
  err_fatal_run_actions();
}

void err_fatal(const err_const_type *rec, uint32_t p1, uint32_t p2, uint32_t p3) {
  enter();
  err_save_registers(rec, p1, p2, p3);
  HALdog_kick();
  put32(ERR_CR_RECORD, word_of(rec));
  // The record is packed: read its fields one by one.
  uint16_t line;
  const char *fmt;
  const char *file;
  std::memcpy(&line, &rec->line, sizeof line);
  std::memcpy(&fmt, &rec->fmt, sizeof fmt);
  std::memcpy(&file, &rec->file, sizeof file);
  if (!file) file = "";
  if (!fmt) fmt = "";
  store_info(line, file, fmt, p1, p2, p3);
  announce(line, p1, p2, p3, fmt);
  // The same text through the debug-message service, for the tool.
  const msg_const_type m = {line, MSG_SSID_DFLT, kFatalMask, fmt, file};
  msg_send_3(&m, p1, p2, p3);
  err_fatal_run_actions();
}

int err_fatal_cb_register(void (*fn)(void)) {
  if (!fn) return 0;
  const uint32_t prev = rtos_interrupt_control(RTOS_INT_DISABLE);
  int ok = 0;
  for (uint32_t i = 0; i < ERR_CRASH_CB_SLOTS && !ok; i++) {
    if (g_state.crash_cb[i]) continue;
    g_state.crash_cb[i] = fn;
    put32(ERR_CR_CRASH_CB + i * ERR_CR_CRASH_CB_SLOT, word_of_fn(fn));
    ok = 1;
  }
  rtos_interrupt_control(prev);
  return ok;
}

void err_set_preflush_callback(void (*fn)(void)) {
  g_state.preflush_cb = fn;
  put32(ERR_CR_PREFLUSH_CB, word_of_fn(fn));
}

void __stack_chk_fail(void) {
  static const err_const_type rec = {kStackGuardLine, ERR_FATAL_FMT, "zelt_init"};
  err_fatal(&rec, 0, 0, 0);
}

}  // extern "C"

extern "C" void err_set_sys_m_hooks(const err_sys_m_hooks *hooks) { err_internal::set_sys_m_hooks(hooks); }
extern "C" void err_set_smem_log_writer(err_smem_log_fn writer) {
  err_internal::g_smem_log.store(writer, std::memory_order_release);
}
