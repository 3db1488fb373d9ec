// Secure monitor stand-in: decodes a monitor call in the configured
// convention, serves the few services the image needs of the secure world
// (warm-boot address, power collapse, CPU suspend, random bytes, secure
// register writes, the fatal notification) and records every call.
//
// Locking: g_lock guards the recorded state, the log, the injections, the
// handler tables and the random generator. It is never held while a
// registered handler or the CPU-suspend handler runs: the suspend handler
// may not come back (the core "powers down" and the image resumes from its
// warm-boot path), and a handler may read this module's state.
#include "secure/secure.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>
#include <random>
#include <unordered_map>
#include <utility>

#include "crash_dump.h"
#include "hw/hw.h"

namespace {

// Each monitor call enters through secure_smc, which first spends a queued injected answer, then
// treats the PSCI suspend call apart, and otherwise dispatches by the configured convention. Both
// conventions end in the same few helpers (set_warm_boot, io_write, fill_random, update), so
// g_state reads alike whichever one the image uses. Calls that no built-in case serves go to
// handlers registered from outside. The helpers take g_lock themselves, and the mutex is not
// recursive, so none of them may be called with the lock held, except draw_locked, which needs it.
constexpr uint32_t kMaxArgs = 10;
constexpr uint32_t kRegisterArgs = 4;  // arguments 0..3 travel in registers
// With more than four arguments, register a[5] no longer holds argument 3 but the address of a
// buffer with arguments 3 to 9, so 3 + 7 gives kMaxArgs.
constexpr uint32_t kIndirectArgs = 7;  // arguments 3..9 in the indirect buffer
constexpr uint32_t kArgCountMask = 0xF;
constexpr uint32_t kMaxHandlers = 32;

// A slot is free when h is null; id is kept without the fast-call bit, as the dispatcher looks it
// up.
struct FnEntry {
  uint32_t id;
  secure_fn_handler h;
  void *ctx;
};
struct CmdEntry {
  uint32_t id;
  secure_cmd_handler h;
  void *ctx;
};

std::mutex g_lock;
secure_convention g_convention = SECURE_CONVENTION_NEW;
secure_state g_state{};
// A ring: g_log_next is the slot written next and g_log_count stops at the ring's size, while
// g_calls and g_calls_by_r0 go on counting calls whose records have been overwritten.
std::array<secure_call_record, SECURE_CALL_LOG_SIZE> g_log;
uint32_t g_log_next = 0, g_log_count = 0, g_calls = 0;
std::unordered_map<uint32_t, uint32_t> g_calls_by_r0;
// Pairs of answer and remaining uses, spent from the front.
std::deque<std::pair<int32_t, uint32_t>> g_injections;
std::array<FnEntry, kMaxHandlers> g_fns{};
std::array<CmdEntry, kMaxHandlers> g_cmds{};
// Zero means that random bytes come from the host; any other value means that g_seeded supplies
// them.
uint64_t g_seed = 0;
std::mt19937_64 g_seeded;
// Atomic rather than guarded by g_lock, so cpu_suspend can read it with no lock object alive in
// its frame.
std::atomic<secure_cpu_suspend_fn> g_suspend{nullptr};

uint32_t rd32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
void wr32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

void record(const uint32_t args[SECURE_SMC_ARGS], int32_t answer) {
  std::lock_guard<std::mutex> g(g_lock);
  secure_call_record &r = g_log[g_log_next];
  std::memcpy(r.args, args, sizeof r.args);
  r.answer = answer;
  g_log_next = (g_log_next + 1) % SECURE_CALL_LOG_SIZE;
  if (g_log_count < SECURE_CALL_LOG_SIZE) g_log_count++;
  g_calls++;
  g_calls_by_r0[args[0]]++;
}

// Entries are spent in the order they were queued: (A, 2) followed by (B, 1) answers two calls
// with A and the third with B. An entry stays in front at count 0 until the next call drops it.
bool take_injection(int32_t *answer) {
  std::lock_guard<std::mutex> g(g_lock);
  while (!g_injections.empty() && g_injections.front().second == 0) g_injections.pop_front();
  if (g_injections.empty()) return false;
  *answer = g_injections.front().first;
  g_injections.front().second--;
  return true;
}

// Counts a buffer that does not lie in simulated RAM or is malformed. It locks g_lock, so callers
// must reach it before taking their own guard.
int32_t bad_buffer() {
  std::lock_guard<std::mutex> g(g_lock);
  g_state.bad_buffers++;
  return SECURE_E_INVALID;
}

// Caller holds g_lock.
void draw_locked(uint8_t *p, size_t len) {
  static std::random_device host;
  for (size_t i = 0; i < len; i += 4) {
    // Each 32-bit draw yields up to four bytes, lowest first, and what is left of the last draw is
    // dropped. Five bytes therefore cost two draws, and a seeded run repeats only if the requests
    // have the same sizes in the same order.
    uint32_t v = g_seed ? (uint32_t)g_seeded() : host();
    for (size_t k = 0; k < 4 && i + k < len; k++) p[i + k] = (uint8_t)(v >> (8 * k));
  }
  g_state.random_bytes += (uint32_t)len;
}

int32_t fill_random(uint32_t pa, uint32_t len) {
  // An empty request succeeds before the address is looked at; one over the limit is refused
  // without counting as a bad buffer.
  if (len == 0) return SECURE_OK;
  if (len > SECURE_RANDOM_MAX_BYTES) return SECURE_E_INVALID;
  auto *p = static_cast<uint8_t *>(hw_phys_ptr(pa, len));
  if (!p) return bad_buffer();
  // Taken only after the pointer is known to be good, because bad_buffer() locks the same mutex.
  std::lock_guard<std::mutex> g(g_lock);
  draw_locked(p, len);
  return SECURE_OK;
}

// The registers the secure world writes for the image; any other address
// is refused, as the chip's secure world guards its own and the other
// processors' registers.
constexpr uint32_t kWritableRegisters[] = {BOOT_MODE_REG_PA};

int32_t io_write(uint32_t addr, uint32_t value) {
  if (std::find(std::begin(kWritableRegisters), std::end(kWritableRegisters), addr) ==
      std::end(kWritableRegisters))
    return SECURE_E_DENIED;
  {
    // The scope ends before hw_write32, so the register write runs without g_lock. A refused
    // address never gets here and leaves io_writes and the last address and value unchanged.
    std::lock_guard<std::mutex> g(g_lock);
    g_state.io_writes++;
    g_state.last_io_addr = addr;
    g_state.last_io_value = value;
  }
  hw_write32(addr, value);
  return SECURE_OK;
}

void set_warm_boot(uint64_t entry, uint32_t flags) {
  std::lock_guard<std::mutex> g(g_lock);
  g_state.warm_boot_entry = entry;
  g_state.warm_boot_flags = flags;
  g_state.warm_boot_sets++;
}

template <typename F>
void update(F f) {
  // f runs under g_lock and so must not call record(), bad_buffer() or anything else that locks
  // it.
  std::lock_guard<std::mutex> g(g_lock);
  f(g_state);
}

// PSCI CPU_SUSPEND. Logged before the handler runs: the handler normally
// does not return. No object with a destructor may be alive in this frame
// or its callers' frames in this file when the handler is called.
int32_t cpu_suspend(const uint32_t a[SECURE_SMC_ARGS]) {
  uint32_t state = a[1];
  // Only the two power-down states are accepted; any other is logged as invalid and neither
  // counted nor passed to the handler.
  if (state != SECURE_PSCI_STATE_POWERDOWN && state != SECURE_PSCI_STATE_POWERDOWN_DEEP) {
    record(a, SECURE_E_INVALID);
    return SECURE_E_INVALID;
  }
  update([&](secure_state &s) {
    s.cpu_suspends++;
    s.last_power_state = state;
  });
  record(a, SECURE_OK);
  // The resume address comes in two halves, low word first: a[2] = 0x80001000 with a[3] = 1 gives
  // 0x180001000. With no handler set, or one that returns, the image sees a successful call.
  if (secure_cpu_suspend_fn h = g_suspend.load()) h((uint64_t)a[2] | (uint64_t)a[3] << 32);
  return SECURE_OK;
}

bool builtin_fn(uint32_t fn) {
  switch (fn) {
    case SECURE_FN_AVAILABLE: case SECURE_FN_WARM_BOOT: case SECURE_FN_COLLAPSE:
    case SECURE_FN_SMALL_CALL: case SECURE_FN_IO_WRITE: case SECURE_FN_RANDOM:
    case SECURE_FN_RANDOM_ALT:
      return true;
    default:
      return false;
  }
}

// Copies the entry out so that the handler can run after the lock is released. A call that has its
// copy may still run the handler after the slot is cleared, so ctx has to outlive such calls.
bool find_fn(uint32_t fn, FnEntry *out) {
  std::lock_guard<std::mutex> g(g_lock);
  for (const FnEntry &e : g_fns)
    if (e.h && e.id == fn) {
      *out = e;
      return true;
    }
  return false;
}

bool find_cmd(uint32_t cmd, CmdEntry *out) {
  std::lock_guard<std::mutex> g(g_lock);
  for (const CmdEntry &e : g_cmds)
    if (e.h && e.id == cmd) {
      *out = e;
      return true;
    }
  return false;
}

bool fn_available(uint32_t id) {
  // Tested before the 64-bit check and the table because secure_smc serves this id itself, under
  // either convention.
  if (id == SECURE_PSCI_CPU_SUSPEND) return true;
  if (id & SECURE_FN_64BIT_BIT) return false;  // this core has no 64-bit calls
  // The fast-call bit makes no difference to the answer, just as dispatch_new ignores it.
  uint32_t fn = id & ~SECURE_FN_FAST_BIT;
  FnEntry e;
  return builtin_fn(fn) || find_fn(fn, &e);
}

int32_t serve_fn(uint32_t fn, const uint32_t *args, uint32_t nargs, uint32_t res[SECURE_SMC_RESULTS]) {
  switch (fn) {
    case SECURE_FN_AVAILABLE:
      if (nargs < 1) return SECURE_E_INVALID;
      res[0] = fn_available(args[0]) ? 1 : 0;
      return SECURE_OK;
    case SECURE_FN_WARM_BOOT:
      if (nargs < 1) return SECURE_E_INVALID;
      // The flags are the sixth argument, so they arrive only through the indirect buffer; a
      // shorter call stores 0.
      set_warm_boot(args[0], nargs >= 6 ? args[5] : 0);
      return SECURE_OK;
    case SECURE_FN_COLLAPSE:
      // The core keeps its context here: the call returns as after a
      // wake-up, as a collapse that was aborted by a pending interrupt does.
      update([](secure_state &s) { s.collapses++; });
      return SECURE_OK;
    case SECURE_FN_SMALL_CALL:
      update([&](secure_state &s) {
        s.small_calls++;
        s.small_call_words[0] = nargs > 0 ? args[0] : 0;
        s.small_call_words[1] = nargs > 1 ? args[1] : 0;
      });
      return SECURE_OK;
    case SECURE_FN_IO_WRITE:
      if (nargs < 2) return SECURE_E_INVALID;
      return io_write(args[0], args[1]);
    case SECURE_FN_RANDOM:
    case SECURE_FN_RANDOM_ALT:
      if (nargs < 2) return SECURE_E_INVALID;
      return fill_random(args[0], args[1]);
    default: {
      FnEntry e;
      // Built-in cases come first, so a handler registered under one of their ids is never
      // reached. The handler runs unlocked and its return value becomes the call's answer.
      if (find_fn(fn, &e)) return e.h(e.ctx, fn, args, nargs, res);
      return SECURE_E_UNSUPPORTED;
    }
  }
}

int32_t dispatch_new(const uint32_t a[SECURE_SMC_ARGS], uint32_t res[SECURE_SMC_RESULTS]) {
  if (a[0] & SECURE_FN_64BIT_BIT) return SECURE_E_UNSUPPORTED;
  uint32_t fn = a[0] & ~SECURE_FN_FAST_BIT;
  // The mask lets through 0 to 15, so 11 to 15 have to be refused before the count is used with
  // the ten-element array.
  uint32_t nargs = a[1] & kArgCountMask;
  if (nargs > kMaxArgs) return SECURE_E_INVALID;
  // Arguments the call does not pass stay zero.
  uint32_t args[kMaxArgs] = {a[2], a[3], a[4], a[5]};
  if (nargs > kRegisterArgs) {
    // The full 28 bytes must lie in RAM even if only five arguments are used. Argument 3, set from
    // a[5] above, is then replaced by the buffer's first word.
    auto *p = static_cast<const uint8_t *>(hw_phys_ptr(a[5], kIndirectArgs * 4));
    if (!p) return bad_buffer();
    for (uint32_t i = 0; i < kIndirectArgs; i++) args[3 + i] = rd32(p + 4 * i);
  }
  return serve_fn(fn, args, nargs, res);
}

int32_t serve_cmd(uint32_t cmd, const uint8_t *req, uint32_t req_len, uint8_t *resp, uint32_t resp_len) {
  switch (cmd) {
    case SECURE_CMD_BOOT_ADDRESS:
      if (req_len < 8) return SECURE_E_INVALID;
      // The flags come first and the entry address second, the reverse of set_warm_boot's
      // parameters.
      set_warm_boot(rd32(req + 4), rd32(req));
      return SECURE_OK;
    case SECURE_CMD_SMALL_CALL:
      if (req_len < 8) return SECURE_E_INVALID;
      update([&](secure_state &s) {
        s.small_calls++;
        s.small_call_words[0] = rd32(req);
        s.small_call_words[1] = rd32(req + 4);
      });
      // The result word is optional: the service is done even if the response has no room for it.
      if (resp_len >= 4) wr32(resp, 0);
      return SECURE_OK;
    case SECURE_CMD_RANDOM:
      if (req_len < 8) return SECURE_E_INVALID;
      return fill_random(rd32(req), rd32(req + 4));
    case SECURE_CMD_FATAL_NOTIFY:
      update([](secure_state &s) { s.fatal_notifies++; });
      if (resp_len >= 4) wr32(resp, 0);
      return SECURE_OK;
    case SECURE_CMD_ERR_MODE:
      if (req_len < 4) return SECURE_E_INVALID;
      update([&](secure_state &s) { s.err_mode = rd32(req); });
      return SECURE_OK;
    default: {
      CmdEntry e;
      // The handler gets pointers straight into simulated RAM, with the lengths that
      // command_buffer worked out.
      if (find_cmd(cmd, &e)) return e.h(e.ctx, cmd, req, req_len, resp, resp_len);
      return SECURE_E_UNSUPPORTED;
    }
  }
}

// A command buffer as the image lays it out; every offset is checked
// against the buffer's own length and the buffer against simulated RAM.
int32_t command_buffer(uint32_t pa) {
  auto *hdr = static_cast<uint8_t *>(hw_phys_ptr(pa, SECURE_LEGACY_HEADER_BYTES));
  if (!hdr) return bad_buffer();
  // The header is resolved alone first, since the total length needed to resolve the whole buffer
  // is one of its words.
  uint32_t total = rd32(hdr), req_off = rd32(hdr + 4), resp_off = rd32(hdr + 8), cmd = rd32(hdr + 12);
  // The lower bound also keeps total - SECURE_LEGACY_RESPONSE_HEADER_BYTES from wrapping below
  // zero in the next check.
  if (total < SECURE_LEGACY_HEADER_BYTES + SECURE_LEGACY_RESPONSE_HEADER_BYTES ||
      total > SECURE_LEGACY_MAX_BUFFER)
    return bad_buffer();
  auto *buf = static_cast<uint8_t *>(hw_phys_ptr(pa, total));
  if (!buf) return bad_buffer();
  // With these bounds neither length below can wrap. For example, req_off 16 and resp_off 24 give
  // an 8-byte request, just enough for a command that reads two words.
  if (req_off < SECURE_LEGACY_HEADER_BYTES || req_off > resp_off ||
      resp_off > total - SECURE_LEGACY_RESPONSE_HEADER_BYTES)
    return bad_buffer();
  uint32_t req_len = resp_off - req_off;
  uint32_t resp_len = total - resp_off - SECURE_LEGACY_RESPONSE_HEADER_BYTES;
  uint8_t *resp = buf + resp_off + SECURE_LEGACY_RESPONSE_HEADER_BYTES;
  int32_t answer = serve_cmd(cmd, buf + req_off, req_len, resp, resp_len);
  // The response header is written after the service, and only on success; after any other answer
  // its three words stay as the image left them.
  if (answer == SECURE_OK) {
    wr32(buf + resp_off, resp_len + SECURE_LEGACY_RESPONSE_HEADER_BYTES);
    wr32(buf + resp_off + 4, SECURE_LEGACY_RESPONSE_HEADER_BYTES);
    wr32(buf + resp_off + 8, 1);
  }
  return answer;
}

// Only SECURE_LEGACY_CALL uses a buffer, whose address is in a[2]; the others take their values
// from registers. The results stay zero under this convention.
int32_t dispatch_legacy(const uint32_t a[SECURE_SMC_ARGS]) {
  switch (a[0]) {
    case SECURE_LEGACY_CALL:
      return command_buffer(a[2]);
    case SECURE_LEGACY_WARM_START:
      update([](secure_state &s) { s.warm_starts++; });
      return SECURE_OK;
    case SECURE_LEGACY_COLLAPSE:
      update([](secure_state &s) { s.collapses++; });
      return SECURE_OK;
    case SECURE_LEGACY_IO_WRITE:
      return io_write(a[1], a[2]);
    default:
      return SECURE_E_UNSUPPORTED;
  }
}

}  // namespace

extern "C" {

// The results are cleared first, so a refused or injected call leaves zeros unless a handler wrote
// to them. An injected answer replaces the service entirely, even for a CPU suspend, yet is logged
// and counted like a real one.
int32_t secure_smc(const uint32_t args[SECURE_SMC_ARGS], uint32_t results[SECURE_SMC_RESULTS]) {
  results[0] = results[1] = results[2] = 0;
  int32_t answer;
  if (take_injection(&answer)) {
    record(args, answer);
    return answer;
  }
  // Returns without record() because cpu_suspend has already logged the call; recording it here
  // would count it twice.
  if (args[0] == SECURE_PSCI_CPU_SUSPEND) return cpu_suspend(args);
  answer = secure_get_convention() == SECURE_CONVENTION_NEW ? dispatch_new(args, results)
                                                           : dispatch_legacy(args);
  record(args, answer);
  return answer;
}

void secure_set_convention(secure_convention c) {
  std::lock_guard<std::mutex> g(g_lock);
  g_convention = c;
}

secure_convention secure_get_convention(void) {
  std::lock_guard<std::mutex> g(g_lock);
  return g_convention;
}

void secure_set_cpu_suspend_handler(secure_cpu_suspend_fn handler) { g_suspend = handler; }

void secure_random_seed(uint64_t seed) {
  std::lock_guard<std::mutex> g(g_lock);
  g_seed = seed;
  // The same seed restarts the same sequence; seed 0 switches back to the host's generator.
  if (seed) g_seeded.seed(seed);
}

// Draws from the same generator as the image's random calls, so with a seed set each use here
// shifts what the image gets next. The image's size limit does not apply.
void secure_random_bytes(uint8_t *out, size_t len) {
  if (!out || !len) return;
  std::lock_guard<std::mutex> g(g_lock);
  draw_locked(out, len);
}

// Registering an id again replaces its handler, and a null handler frees the slot. The search goes
// through the whole table before using a free slot, since the id may sit behind one and would
// otherwise be entered twice. Returns -1 only when a new id finds all 32 slots taken.
int secure_register_fn(uint32_t fn_id, secure_fn_handler h, void *ctx) {
  std::lock_guard<std::mutex> g(g_lock);
  fn_id &= ~SECURE_FN_FAST_BIT;
  FnEntry *free_slot = nullptr;
  for (FnEntry &e : g_fns) {
    if (e.h && e.id == fn_id) {
      e = FnEntry{fn_id, h, ctx};
      return 0;
    }
    if (!e.h && !free_slot) free_slot = &e;
  }
  if (!h) return 0;
  if (!free_slot) return -1;
  *free_slot = FnEntry{fn_id, h, ctx};
  return 0;
}

// Works as secure_register_fn does, but the id is matched as given, with no bit removed.
int secure_register_cmd(uint32_t cmd_id, secure_cmd_handler h, void *ctx) {
  std::lock_guard<std::mutex> g(g_lock);
  CmdEntry *free_slot = nullptr;
  for (CmdEntry &e : g_cmds) {
    if (e.h && e.id == cmd_id) {
      e = CmdEntry{cmd_id, h, ctx};
      return 0;
    }
    if (!e.h && !free_slot) free_slot = &e;
  }
  if (!h) return 0;
  if (!free_slot) return -1;
  *free_slot = CmdEntry{cmd_id, h, ctx};
  return 0;
}

void secure_inject_answer(int32_t answer, uint32_t count) {
  // A zero count queues nothing.
  if (count == 0) return;
  std::lock_guard<std::mutex> g(g_lock);
  g_injections.emplace_back(answer, count);
}

void secure_inject_busy(uint32_t count) { secure_inject_answer(SECURE_E_BUSY, count); }
void secure_inject_interrupted(uint32_t count) { secure_inject_answer(SECURE_INTERRUPTED, count); }

void secure_inject_clear(void) {
  std::lock_guard<std::mutex> g(g_lock);
  g_injections.clear();
}

uint32_t secure_call_log(secure_call_record *out, uint32_t max) {
  std::lock_guard<std::mutex> g(g_lock);
  uint32_t n = g_log_count < max ? g_log_count : max;
  // A null out asks how many records are held, whatever max is.
  if (!out) return g_log_count;
  // The newest n records, oldest first. In a ring of 8 with g_log_next 2 and n 5, first is (2 + 8
  // - 5) % 8 = 5, and slots 5, 6, 7, 0 and 1 are copied.
  uint32_t first = (g_log_next + SECURE_CALL_LOG_SIZE - n) % SECURE_CALL_LOG_SIZE;
  for (uint32_t i = 0; i < n; i++) out[i] = g_log[(first + i) % SECURE_CALL_LOG_SIZE];
  return n;
}

uint32_t secure_call_count(void) {
  std::lock_guard<std::mutex> g(g_lock);
  return g_calls;
}

uint32_t secure_call_count_r0(uint32_t r0) {
  std::lock_guard<std::mutex> g(g_lock);
  // find() rather than [], so asking about an unseen value adds no entry.
  auto it = g_calls_by_r0.find(r0);
  return it == g_calls_by_r0.end() ? 0 : it->second;
}

void secure_state_get(secure_state *out) {
  if (!out) return;
  std::lock_guard<std::mutex> g(g_lock);
  *out = g_state;
}

// Clears what was observed and the pending injections; the convention, the registered handlers,
// the suspend handler and the random seed stay. Old log slots need no clearing, as a count of 0
// hides them.
void secure_reset(void) {
  std::lock_guard<std::mutex> g(g_lock);
  g_state = secure_state{};
  g_log_next = g_log_count = g_calls = 0;
  g_calls_by_r0.clear();
  g_injections.clear();
}

}  // extern "C"
