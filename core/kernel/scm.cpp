// Secure monitor calls of the kernel layer.
//
// State: the enable flag, the probed convention, the owner bits, and two
// legacy command buffers (the 200-byte main buffer and the 40-byte small
// buffer of the fixed call), each a one-page region from the default
// physical pool, created by the secure-call start-up and kept for the life
// of the image. The boot-address buffer of the legacy warm-boot call is a
// third such region, created at cold boot.
//
// Lock: one kernel-layer mutex, created on first use, serialises legacy
// calls (they share the main buffer) and each attempt of a new-convention
// call with retries; it is never held while sleeping between attempts.
// Calls made outside a kernel thread (cold boot, before the kernel runs)
// take no lock: nothing else runs then. The small buffer has one user, the
// reset path with interrupts masked, and is used without the lock.
//
// The indirect argument buffer of a new-convention call is a region held in
// the call's descriptor from scm_args_prepare to scm_args_release, so
// concurrent calls with more than four arguments each have their own.
#include "scm.h"

#include <cstring>

#include "rtos/rtos.h"
#include "secure/secure.h"
#include "zelt.h"
#include "zelt_boot.h"
#include "zelt_mem.h"

namespace {

constexpr uint32_t kRandomArgInfo = 0x22u;  // two arguments, both 64-bit values
constexpr uint32_t kRandomService = 10;
constexpr uint32_t kRandomCommand = 1;  // command id 0x2801 with the service bits

constexpr uint32_t kLegacyCallCommand = 1;  // r0 of a command-buffer call
constexpr int32_t kAnswerInterrupted = 1;
constexpr int32_t kAnswerBusy = -12;
constexpr uint64_t kRetryDelayTicks = hw::ms_to_ticks(SCM_RETRY_DELAY_MS);
constexpr uint32_t kMainBufferBytes = SCM_LEGACY_MAX_TOTAL;
constexpr uint32_t kLegacyClearBytes = SCM_LEGACY_MAX_TOTAL - 1;
constexpr uint32_t kResponseHeaderBytes = 12;
constexpr uint32_t kIndirectBufferBytes = 4096;
constexpr uint32_t kIndirectSlotsFirst = 3, kIndirectSlotsLast = 9;
constexpr uint32_t kRegisterArgs = 4;
constexpr uint8_t kBufferCacheAttr = ZELT_MEM_ATTR_NONCACHEABLE;
constexpr uint8_t kBufferPerm = ZELT_MEM_PERM_RWX;  // execute is dropped by the pool
constexpr uint32_t kBootAddrBufferBytes = 0x24;
constexpr uint32_t kBootAddrRespOffset = 0x18;
constexpr uint32_t kBootAddrCmd = 0x401;  // service 1, command 1
constexpr uint64_t kAllOnes = ~0ull;

enum class MutexState { kNone, kCreating, kReady };

struct LegacyBuffer {
  zelt_mem_region_t region;
  uint8_t *va;
  uint32_t pa;
};

struct ScmState {
  uint8_t enabled = 1;
  uint8_t convention = SCM_CONVENTION_UNKNOWN;
  uint32_t owner_bits = 0;
  LegacyBuffer main{};
  LegacyBuffer small{};
  LegacyBuffer boot_addr{};
  MutexState mutex_state = MutexState::kNone;
  zelt_mutex_t mutex{};
};

ScmState g;
// Each boot probes the secure world's convention again and makes its own
// call mutex (the last boot's is gone with its kernel). The buffers are
// regions of the physical pool, which outlives the boot.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g.convention = SCM_CONVENTION_UNKNOWN;
  g.mutex_state = MutexState::kNone;
  g.mutex = zelt_mutex_t{};
});

void wr32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

bool in_kernel_thread() { return rtos_thread_identify() != nullptr; }

// Creates the call mutex once. A thread that finds another one halfway
// through the creation (it was pre-empted inside the kernel call) waits for
// it to finish.
int ensure_mutex() {
  while (g.mutex_state != MutexState::kReady) {
    if (g.mutex_state == MutexState::kCreating) {
      rtos_thread_relinquish();
      continue;
    }
    g.mutex_state = MutexState::kCreating;
    if (zelt_pimutex_init(&g.mutex) != 0) {
      g.mutex_state = MutexState::kNone;
      return SCM_EFAILED;
    }
    g.mutex_state = MutexState::kReady;
  }
  return SCM_EOK;
}

// Lock guard for the call mutex; a no-op when not asked to take it and
// outside kernel threads.
class CallLock {
 public:
  explicit CallLock(bool take = true) {
    if (!take || !in_kernel_thread()) return;
    if (ensure_mutex() != SCM_EOK) {
      failed_ = true;
      return;
    }
    held_ = zelt_pimutex_lock(&g.mutex) == 0;
    failed_ = !held_;
  }
  ~CallLock() {
    if (held_) zelt_pimutex_unlock(&g.mutex);
  }
  CallLock(const CallLock &) = delete;
  CallLock &operator=(const CallLock &) = delete;
  bool failed() const { return failed_; }

 private:
  bool held_ = false;
  bool failed_ = false;
};

int translate_legacy(int32_t r) {
  switch (r) {
    case 0: case -2: case -3: case -4: case -5: case -15: case -16: case -17: case -18:
      return r;
    default:
      return SCM_EFAILED;
  }
}

int translate_new(int32_t r) {
  switch (r) {
    case 0: return SCM_EOK;
    case 1: return SCM_EINTERRUPTED;
    case -1: return SCM_EFAILED;
    case -2: return SCM_EINVALID;
    case -3: return SCM_EDENIED;
    case -4: return SCM_ENOT_AVAILABLE;
    case -5: return SCM_ENOBUFFER;
    case kAnswerBusy: case SCM_EBUSY: return SCM_EBUSY;
    default: return r;
  }
}

// One legacy monitor call on a command buffer, repeated while the secure
// world answers a positive value.
int32_t scm_smc_legacy(uint32_t buffer_pa) {
  const uint32_t in[SCM_SMC_ARGS] = {kLegacyCallCommand, 0, buffer_pa, 0, 0, 0};
  uint32_t out[SCM_SMC_RESULTS];
  int32_t r;
  do {
    r = scm_smc(in, out);
  } while (r > 0);
  return r;
}

// A one-page, non-cacheable region from the default physical pool.
int create_buffer(uint32_t size, LegacyBuffer *b) {
  zelt_mem_pool_t pool;
  if (zelt_mem_pool_attach(ZELT_MEM_DEFAULT_POOL, &pool) != 0) return SCM_EFAILED;
  zelt_mem_region_attr_t attr;
  zelt_mem_region_attr_init(&attr);
  attr.mapping = ZELT_MEM_MAP_ANY_PAGES;
  attr.cache_mode = ZELT_MEM_CACHE_USE_ATTR;
  attr.cache_attr = kBufferCacheAttr;
  attr.perm = kBufferPerm;
  zelt_mem_region_t region;
  if (zelt_mem_region_create(&region, size, pool, &attr) != 0) return SCM_EFAILED;
  if (zelt_mem_region_attr_get(region, &attr) != 0 || attr.virtaddr == 0) {
    zelt_mem_region_delete(region);
    return SCM_EFAILED;
  }
  b->region = region;
  b->va = reinterpret_cast<uint8_t *>(attr.virtaddr);
  b->pa = attr.physaddr;
  return SCM_EOK;
}

void release_buffer(LegacyBuffer *b) {
  if (b->region) zelt_mem_region_delete(b->region);
  *b = LegacyBuffer{};
}

uint32_t probe() {
  if (!g.enabled) return SCM_CONVENTION_LEGACY;  // not stored
  if (g.convention != SCM_CONVENTION_UNKNOWN) return g.convention;
  uint32_t out[SCM_SMC_RESULTS];
  const uint32_t q64 = SCM_FN_AVAILABLE64 | g.owner_bits;
  const uint32_t in64[SCM_SMC_ARGS] = {q64, 1, q64, 0, 0, 0};
  if (scm_smc(in64, out) == 0 && out[0] != 0) {
    g.convention = SCM_CONVENTION_NEW64;
    return g.convention;
  }
  const uint32_t q32 = SCM_FN_AVAILABLE32 | g.owner_bits;
  const uint32_t in32[SCM_SMC_ARGS] = {q32, 1, q32, 0, 0, 0};
  g.convention = scm_smc(in32, out) == 0 && out[0] != 0 ? SCM_CONVENTION_NEW32 : SCM_CONVENTION_LEGACY;
  return g.convention;
}

int call2(uint32_t fn_id, scm_desc *d, bool retry) {
  if (!g.enabled) return SCM_EOK;
  if (!scm_is_new_convention()) return SCM_ENOT_AVAILABLE;
  if (!d) return SCM_EINVALID;
  uint32_t id = fn_id | g.owner_bits;
  if (!retry) id |= SCM_FAST_CALL_BIT;
  if (scm_args_prepare(d) != 0) return SCM_ENOBUFFER;

  const uint32_t attempts = retry ? SCM_RETRY_ATTEMPTS : 1;
  int32_t answer = 0;
  for (uint32_t attempt = 1; attempt <= attempts; attempt++) {
    {
      // Only the retry form takes the lock; the fast form may run where
      // blocking is not allowed (reset path, interrupts masked).
      CallLock lock(retry);
      if (lock.failed()) {
        answer = SCM_EFAILED;
        break;
      }
      for (uint64_t &r : d->ret) r = 0;
      const uint32_t in[SCM_SMC_ARGS] = {id, d->arginfo, (uint32_t)d->args[0], (uint32_t)d->args[1],
                                         (uint32_t)d->args[2], (uint32_t)d->x5};
      uint32_t out[SCM_SMC_RESULTS];
      answer = scm_smc(in, out);
      for (int i = 0; i < SCM_SMC_RESULTS; i++) d->ret[i] = out[i];
    }
    if (answer != kAnswerBusy || attempt == attempts) break;
    zelt_sleep_timetick_nondeferrable(kRetryDelayTicks);
  }
  scm_args_release(d);
  return answer < 0 ? translate_new(answer) : SCM_EOK;
}

}  // namespace

extern "C" {

int32_t scm_smc(const uint32_t in[SCM_SMC_ARGS], uint32_t out[SCM_SMC_RESULTS]) {
  int32_t r;
  do {
    r = secure_smc(in, out);
  } while (r == kAnswerInterrupted);
  return r;
}

int32_t scm_smc_armv8(uint32_t record[SCM_SMC_ARGS]) {
  uint32_t in[SCM_SMC_ARGS], out[SCM_SMC_RESULTS];
  for (int i = 0; i < SCM_SMC_ARGS; i++) in[i] = record[i];
  const int32_t r = scm_smc(in, out);
  for (int i = 0; i < SCM_SMC_RESULTS; i++) record[i] = out[i];
  return r;
}

int scm_is_new_convention(void) {
  uint32_t c = probe();
  return c == SCM_CONVENTION_NEW32 || c == SCM_CONVENTION_NEW64;
}

uint32_t scm_convention(void) { return g.convention; }
void scm_set_enabled(int on) { g.enabled = on ? 1 : 0; }
int scm_enabled(void) { return g.enabled; }
void scm_set_owner_bits(uint32_t bits) { g.owner_bits = bits; }

int scm_call_legacy(uint32_t svc_id, uint32_t cmd_id, const void *req, uint32_t req_len, void *resp,
                    uint32_t resp_len) {
  if (scm_is_new_convention()) return SCM_EWRONG_CONVENTION;
  const uint64_t total = (uint64_t)req_len + resp_len + SCM_LEGACY_OVERHEAD;
  if (!g.main.va || total >= SCM_LEGACY_MAX_TOTAL) return SCM_ENOBUFFER;
  if (!req && req_len) return SCM_EINVALID;

  uint8_t *b = g.main.va;
  const uint32_t resp_off = SCM_LEGACY_REQUEST_OFFSET + req_len;
  std::memset(b, 0, kLegacyClearBytes);
  wr32(b, (uint32_t)total);
  wr32(b + 4, SCM_LEGACY_REQUEST_OFFSET);
  wr32(b + 8, resp_off);
  wr32(b + 12, (svc_id << 10) | cmd_id);
  if (req_len) std::memcpy(b + SCM_LEGACY_REQUEST_OFFSET, req, req_len);

  int32_t r = scm_smc_legacy(g.main.pa);
  if (r != 0) return translate_legacy(r);
  wr32(b + resp_off, resp_len + kResponseHeaderBytes);
  wr32(b + resp_off + 4, kResponseHeaderBytes);
  wr32(b + resp_off + 8, 0);
  if (resp && resp_len) std::memcpy(resp, b + resp_off + kResponseHeaderBytes, resp_len);
  wr32(b + resp_off + 8, 1);
  return SCM_EOK;
}

int scm_call(uint32_t svc_id, uint32_t cmd_id, const void *req, uint32_t req_len, void *resp,
             uint32_t resp_len) {
  if (!g.enabled) return SCM_EOK;
  CallLock lock;
  if (lock.failed()) return SCM_EFAILED;
  return scm_call_legacy(svc_id, cmd_id, req, req_len, resp, resp_len);
}

int scm_call_small(const uint32_t req[2]) {
  if (!g.enabled) return SCM_EOK;
  if (scm_is_new_convention()) {
    // The secure world takes the fixed words 1 and 0 in this form.
    scm_desc d{};
    d.arginfo = 2;
    d.args[0] = 1;
    d.args[1] = 0;
    return scm_call2(SCM_FN_SMALL_CALL, &d);
  }
  if (!g.small.va) return SCM_ENOBUFFER;
  if (!req) return SCM_EINVALID;
  wr32(g.small.va + SCM_LEGACY_REQUEST_OFFSET, req[0]);
  wr32(g.small.va + SCM_LEGACY_REQUEST_OFFSET + 4, req[1]);
  return translate_legacy(scm_smc_legacy(g.small.pa));
}

}  // extern "C"

namespace {

int io_write(uint32_t pa, uint32_t value, bool lock) {
  if (!g.enabled) return SCM_EOK;
  CallLock l(lock);
  if (l.failed()) return SCM_EFAILED;
  if (scm_is_new_convention()) {
    const uint32_t in[SCM_SMC_ARGS] = {(SCM_FN_IO_WRITE | g.owner_bits) | SCM_FAST_CALL_BIT, 2, pa, value, 0, 0};
    uint32_t out[SCM_SMC_RESULTS];
    const int32_t r = scm_smc(in, out);
    return r < 0 ? translate_new(r) : SCM_EOK;
  }
  const uint32_t in[SCM_SMC_ARGS] = {SCM_LEGACY_IO_WRITE, pa, value, 0, 0, 0};
  uint32_t out[SCM_SMC_RESULTS];
  return translate_legacy(scm_smc(in, out));
}

}  // namespace

extern "C" {

int scm_io_write(uint32_t pa, uint32_t value) { return io_write(pa, value, true); }
int scm_io_write_nolock(uint32_t pa, uint32_t value) { return io_write(pa, value, false); }

int scm_call2(uint32_t fn_id, scm_desc *desc) { return call2(fn_id, desc, false); }
int scm_call2_retry(uint32_t fn_id, scm_desc *desc) { return call2(fn_id, desc, true); }

int scm_set_boot_address(uint64_t entry, uint32_t flags) {
  if (!scm_is_new_convention()) return SCM_ENOT_AVAILABLE;
  scm_desc d{};
  d.arginfo = 6;
  d.args[0] = entry;
  for (int i = 1; i <= 4; i++) d.args[i] = kAllOnes;
  d.args[5] = flags;
  return scm_call2(SCM_FN_WARM_BOOT, &d);
}

int scm_legacy_boot_address(uint64_t entry, uint32_t flags) {
  if (scm_is_new_convention()) return SCM_EWRONG_CONVENTION;
  if (!g.boot_addr.va && create_buffer(kBootAddrBufferBytes, &g.boot_addr) != SCM_EOK)
    return SCM_ENOBUFFER;
  uint8_t *b = g.boot_addr.va;
  wr32(b, kBootAddrBufferBytes);
  wr32(b + 4, SCM_LEGACY_REQUEST_OFFSET);
  wr32(b + 8, kBootAddrRespOffset);
  wr32(b + 12, kBootAddrCmd);
  wr32(b + 16, flags);
  wr32(b + 20, (uint32_t)entry);  // one word on the chip
  wr32(b + kBootAddrRespOffset, kResponseHeaderBytes);
  wr32(b + kBootAddrRespOffset + 4, kResponseHeaderBytes);
  wr32(b + kBootAddrRespOffset + 8, 0);
  zelt_mem_cache_clean(reinterpret_cast<uintptr_t>(b), kBootAddrBufferBytes, 0, 1);
  return translate_legacy(scm_smc_legacy(g.boot_addr.pa));
}

int scm_buffer_init(void) {
  if (g.main.va) return SCM_EOK;
  return create_buffer(kMainBufferBytes, &g.main) == SCM_EOK ? SCM_EOK : SCM_EFAILED;
}

void *scm_buffer_alloc(uint32_t req_len, uint32_t resp_len, uint32_t *phys_out) {
  const uint64_t total = (uint64_t)req_len + resp_len + SCM_LEGACY_OVERHEAD;
  if (total > kIndirectBufferBytes) return nullptr;  // a command buffer is one page at most
  release_buffer(&g.small);
  LegacyBuffer b{};
  if (create_buffer((uint32_t)total, &b) != SCM_EOK) return nullptr;
  wr32(b.va, (uint32_t)total);
  wr32(b.va + 4, SCM_LEGACY_REQUEST_OFFSET);
  wr32(b.va + 8, SCM_LEGACY_REQUEST_OFFSET + req_len);
  g.small.region = b.region;
  if (phys_out) *phys_out = b.pa;
  return b.va;
}

int scm_small_buffer_init(void) {
  if (g.small.va) return SCM_EOK;
  uint32_t pa = 0;
  auto *va = static_cast<uint8_t *>(scm_buffer_alloc(8, 4, &pa));
  if (!va) return SCM_ENOBUFFER;
  g.small.va = va;
  g.small.pa = pa;
  wr32(va + 12, SCM_SMALL_CMD_ID);
  return SCM_EOK;
}

int scm_args_prepare(scm_desc *d) {
  if (!d) return SCM_EINVALID;
  d->x5 = d->args[3];
  if ((d->arginfo & SCM_ARGINFO_COUNT_MASK) <= kRegisterArgs) {
    d->extra_arg_buf = 0;
    d->extra_region = nullptr;
    return SCM_EOK;
  }
  LegacyBuffer b{};
  if (create_buffer(kIndirectBufferBytes, &b) != SCM_EOK) return SCM_ENOBUFFER;
  d->x5 = b.pa;  // upper word 0
  d->extra_arg_buf = reinterpret_cast<uintptr_t>(b.va);
  d->extra_region = b.region;
  // Slots 3..9 whatever the count: one word each for 32-bit calls, two for
  // 64-bit calls.
  const bool wide = g.convention == SCM_CONVENTION_NEW64;
  uint8_t *p = b.va;
  for (uint32_t i = kIndirectSlotsFirst; i <= kIndirectSlotsLast; i++) {
    wr32(p, (uint32_t)d->args[i]);
    p += 4;
    if (wide) {
      wr32(p, (uint32_t)(d->args[i] >> 32));
      p += 4;
    }
  }
  return SCM_EOK;
}

int scm_args_release(scm_desc *d) {
  if (!d || !d->extra_arg_buf) return SCM_EOK;
  if (d->extra_region) zelt_mem_region_delete(d->extra_region);
  d->extra_region = nullptr;
  d->extra_arg_buf = 0;
  return SCM_EOK;
}

int scm_random_fill(uint32_t fn_id, uint32_t pa, uint32_t len) {
  if (scm_is_new_convention()) {
    scm_desc d{};
    d.arginfo = kRandomArgInfo;
    d.args[0] = pa;
    d.args[1] = len;
    return scm_call2(fn_id, &d);
  }
  // The first heap comes up before the start-up table's secure-call
  // initialisation; the legacy call needs its command buffer, so make sure
  // it exists (scm_init does nothing when it already ran).
  scm_init();
  uint8_t req[16] = {};
  wr32(req, pa);
  wr32(req + 4, len);
  return scm_call(kRandomService, kRandomCommand, req, sizeof req, nullptr, 0);
}

int scm_init(void) {
  if (in_kernel_thread() && ensure_mutex() != SCM_EOK) return SCM_EFAILED;
  if (scm_is_new_convention()) return SCM_EOK;
  if (scm_buffer_init() != SCM_EOK) return SCM_ENOBUFFER;
  return scm_small_buffer_init();
}

void scm_reset_state(void) {
  release_buffer(&g.main);
  release_buffer(&g.small);
  release_buffer(&g.boot_addr);
  g = ScmState{};
}

}  // extern "C"
extern "C" void scm_startup(void) { scm_init(); }
