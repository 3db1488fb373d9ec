// Outbound ring (diagbuf): every debug message, log and event record bound
// for the tool is written here by its producer and drained by the diagnostic
// task, which frames it and hands it to the port.
//
// Ownership: a producer owns its record from diagbuf_alloc until it commits
// (or shortens it to 0); the diagnostic task alone moves tail. The only
// shared write on the allocation path is the compare-and-swap of head.
// Status nibbles go 0 -> 1 or 3 (owner) and back to 0 (consumer). Shortening
// runs under g_buf_cs.
//
// Indices run over 0 .. 2 * size - 1 so that a full ring (difference of
// size) differs from an empty one (equal indices).
#include <atomic>
#include <cstring>

#include "diag.h"
#include "diag_internal.h"
#include "err.h"
#include "hw/hw.h"
#include "msg.h"
#include "rcinit.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

constexpr int32_t kSize = (int32_t)DIAGBUF_SIZE;
constexpr int32_t kIndexRange = 2 * kSize;
constexpr uint32_t kHdrBytes = 4;
constexpr uint32_t kMinFreeBytes = 320;  // kept free beyond the caller's nice value
constexpr uint8_t kGuard0 = 0xDE;
constexpr uint8_t kGuard1 = 0xAD;
constexpr uint32_t kStreamingThreshold = 0x2000;

enum : uint8_t {
  kStatusAlloc = 0,
  kStatusCommitted = 1,
  kStatusWrap = 2,
  kStatusHole = 3,
  kStatusInitial = 4,
};

alignas(4) uint8_t g_ring[DIAGBUF_SIZE];
std::atomic<int32_t> g_head{0};
std::atomic<int32_t> g_tail{0};
std::atomic<int> g_initialised{0};
zelt_mutex_t g_buf_cs;
std::atomic<int> g_cs_ready{0};

std::atomic<uint32_t> g_log_drops{0}, g_msg_drops{0}, g_log_allocs{0}, g_msg_allocs{0};
std::atomic<uint32_t> g_commit_threshold{kStreamingThreshold};
std::atomic<uint32_t> g_committed_since{0};

// Framing staging area of the diagnostic task: one record framed whole.
uint8_t g_frame[2 * DIAGBUF_MAX_ALLOC + 16];
// A two-record chain leaves as one packet: the head's identifier prefix,
// then the body. Assembled here by the diagnostic task.
uint8_t g_chain_pkt[DIAGBUF_MAX_ALLOC + 8];
std::atomic<int> g_stats_reset{0};

// The ring, its lock and its counters belong to one boot: the last boot's
// records (some allocated and never committed) would hold up the drain.
// The drain hooks stay (each boot registers the same ones again).
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_initialised = 0;
  g_cs_ready = 0;
  g_head = g_tail = 0;
  for (std::atomic<uint32_t> *c : {&g_log_drops, &g_msg_drops, &g_log_allocs, &g_msg_allocs, &g_committed_since})
    c->store(0);
  g_commit_threshold = kStreamingThreshold;
  g_stats_reset = 0;
});

// Drain hooks: a record whose first byte names a hook leaves as what the
// hook makes of it (in g_hook_out), or not at all. Registered at start-up
// before records flow; read by the diagnostic task only.
constexpr uint32_t kDrainHooks = 6;
constexpr uint8_t kNoHook = 0xFF;
struct DrainHook {
  std::atomic<uint8_t> cmd{kNoHook};
  std::atomic<diag_drain_hook_fn> fn{nullptr};
} g_hooks[kDrainHooks];
uint8_t g_hook_out[DIAGBUF_MAX_ALLOC + 1100];

diag_drain_hook_fn hook_of(uint8_t cmd) {
  for (const DrainHook &h : g_hooks)
    if (h.cmd.load(std::memory_order_acquire) == cmd) return h.fn.load(std::memory_order_acquire);
  return nullptr;
}

// Chain records: the head's payload plus guard and pad take 3 words, and the
// body's header follows at once, so the head lies a fixed distance before it.
constexpr uint32_t kChainHeadWords = 3;
constexpr uint32_t kChainHeadPayload = 8;
constexpr uint32_t kChainAllocExtra = 16;
constexpr uint8_t kRoleHead = 1;
constexpr uint8_t kRoleBody = 2;
constexpr uint8_t kExtPrefixCode = 0x98;

void sat_inc(std::atomic<uint32_t> &c) {
  uint32_t v = c.load(std::memory_order_relaxed);
  while (v != 0xFFFFFFFFu && !c.compare_exchange_weak(v, v + 1, std::memory_order_relaxed)) {
  }
}

int32_t wrap_index(int32_t v) { return ((v % kIndexRange) + kIndexRange) % kIndexRange; }
uint32_t used_bytes(int32_t head, int32_t tail) { return (uint32_t)wrap_index(head - tail); }
uint32_t offset_of(int32_t idx) { return (uint32_t)(idx % kSize); }
uint32_t aligned_total(uint32_t length) { return (length + 6 + 3) & ~3u; }

uint8_t status_of(const uint8_t *h) { return h[0] & 0x0F; }
void set_status(uint8_t *h, uint8_t s) { h[0] = (uint8_t)((h[0] & 0xF0) | s); }
uint16_t length_of(const uint8_t *h) { return (uint16_t)(h[2] | (h[3] << 8)); }
void set_length(uint8_t *h, uint32_t n) {
  h[2] = (uint8_t)n;
  h[3] = (uint8_t)(n >> 8);
}

void check_index(int32_t v, int line) {
  if (v < 0 || v >= kIndexRange) ERR_FATAL_AT("diagbuf", line, v, 0, 0);
}

// Sets the status nibble of every 4-byte word of [off, off + bytes) to 0.
void clear_status(uint32_t off, uint32_t bytes) {
  for (uint32_t i = 0; i < bytes; i += 4) g_ring[(off + i) % DIAGBUF_SIZE] &= 0xF0;
}

uint8_t *header_of(void *payload) {
  auto *p = static_cast<uint8_t *>(payload);
  if (p < g_ring + kHdrBytes || p > g_ring + DIAGBUF_SIZE) return nullptr;
  return p - kHdrBytes;
}

uint8_t chain_role_of(const uint8_t *h) { return (h[0] >> 4) & 3; }
bool chain_flag_of(const uint8_t *h) { return (h[0] >> 6) & 1; }
bool is_chain_body(const uint8_t *h) { return chain_role_of(h) == kRoleBody && chain_flag_of(h); }
// The head of the chain whose body header is h (null when it cannot lie in
// the ring: the allocation never wraps between head and body).
uint8_t *chain_head_of(uint8_t *h) {
  const uint32_t back = kChainHeadWords * 4 + kHdrBytes;
  if (h < g_ring + back) return nullptr;
  return h - back;
}

void diagbuf_tx_notify() { diag_set_sigs(DIAG_TX_SIG); }

std::atomic<void (*)(void)> g_shutdown_fwd{nullptr};

// Transmit sleep: after every threshold bytes handed to the port the drain
// pauses for the set milliseconds, so that a long drain leaves the tasks
// below the diagnostic task their turn. The count is the diagnostic task's.
std::atomic<uint64_t> g_tx_sleep_threshold{16384};
std::atomic<uint32_t> g_tx_sleep_ms{10};
uint64_t g_tx_sleep_bytes = 0;

void tx_sleep_count(uint32_t bytes) {
  g_tx_sleep_bytes += bytes;
  const uint64_t threshold = g_tx_sleep_threshold.load();
  if (!threshold || g_tx_sleep_bytes < threshold) return;
  g_tx_sleep_bytes = 0;
  if (const uint32_t ms = g_tx_sleep_ms.load()) diag_internal::task_wait(DIAG_TX_SLEEP_SIG, ms);
}

}  // namespace

namespace diag_internal {
void diagbuf_cs_init() {
  int expected = 0;
  if (g_cs_ready.compare_exchange_strong(expected, 1)) {
    if (zelt_pimutex_init(&g_buf_cs) != 0) ERR_FATAL_AT("diagbuf", __LINE__, 0, 0, 0);
    g_cs_ready = 2;
  }
}
void diagbuf_commit_chain_head(void *body_payload) {
  uint8_t *h = header_of(body_payload);
  if (!h || !is_chain_body(h)) return;
  if (uint8_t *head = chain_head_of(h)) diagbuf_commit(head + kHdrBytes);
}
void diagbuf_set_stream(void *payload, uint8_t stream_mask) {
  if (uint8_t *h = header_of(payload)) h[1] = (uint8_t)((h[1] & 0x07) | ((stream_mask & 0x1F) << 3));
}
bool stats_reset_take() { return g_stats_reset.exchange(0) != 0; }
}  // namespace diag_internal

extern "C" {

void diagbuf_init(void) {
  // The termination callbacks are one boot's; the ring is laid out once.
  rcinit_register_termfn_group(RCINIT_GROUP_7, diagbuf_shutdown);
  int expected = 0;
  if (!g_initialised.compare_exchange_strong(expected, 1)) return;
  g_head = 0;
  g_tail = 0;
  g_tx_sleep_bytes = 0;
  g_ring[0] = kStatusInitial;
}

// The first step of the shutdown: from here on every commit drains, and
// what the ring and the modem path hold goes to the tool now.
void diagbuf_shutdown(void) {
  g_commit_threshold = 0;
  if (void (*fwd)(void) = g_shutdown_fwd.load()) fwd();
  diagbuf_tx_notify();
}

void diagbuf_shutdown_fwd_set(void (*flush)(void)) { g_shutdown_fwd = flush; }

void *diagbuf_alloc(uint32_t length, uint32_t nice, uint32_t kind, uint8_t chain_role,
                    uint8_t chain_flag) {
  std::atomic<uint32_t> &drops = kind == DIAGBUF_KIND_LOG ? g_log_drops : g_msg_drops;
  std::atomic<uint32_t> &allocs = kind == DIAGBUF_KIND_LOG ? g_log_allocs : g_msg_allocs;
  if (!g_initialised.load(std::memory_order_acquire)) return nullptr;
  if (length > DIAGBUF_MAX_ALLOC) {
    MSG_SPRINTF(MSG_SSID_DIAG, MSG_LEGACY_ERROR, "diagbuf: alloc of %u bytes above %u",
                (unsigned)length, DIAGBUF_MAX_ALLOC);
    sat_inc(drops);
    return nullptr;
  }
  const uint32_t total = aligned_total(length);
  int32_t head, tail, new_head;
  int32_t wrap_at = -1;
  for (;;) {
    int32_t h1;
    do {
      h1 = g_head.load(std::memory_order_acquire);
      tail = g_tail.load(std::memory_order_acquire);
      head = g_head.load(std::memory_order_acquire);
    } while (h1 != head);
    check_index(head, __LINE__);
    check_index(tail, __LINE__);
    const uint32_t used = used_bytes(head, tail);
    if (DIAGBUF_SIZE - used <= nice + kMinFreeBytes) {
      sat_inc(drops);
      return nullptr;
    }
    new_head = head;
    wrap_at = -1;
    const uint32_t hoff = offset_of(head);
    if (offset_of(tail) <= hoff && used < DIAGBUF_SIZE && hoff + total >= DIAGBUF_SIZE) {
      // The record cannot end before the ring's end: mark the rest unused
      // and continue at offset 0.
      wrap_at = (int32_t)hoff;
      new_head = wrap_index(head + kSize - (int32_t)hoff);
      if (new_head != 0 && new_head != kSize) ERR_FATAL_AT("diagbuf", __LINE__, new_head, 0, 0);
    }
    if (DIAGBUF_SIZE - used_bytes(new_head, tail) < total) {
      sat_inc(drops);
      return nullptr;
    }
    const int32_t start = new_head;
    new_head = wrap_index(new_head + (int32_t)total);
    if (g_head.compare_exchange_weak(head, new_head, std::memory_order_acq_rel)) {
      head = start;
      break;
    }
  }
  uint8_t *h = g_ring + offset_of(head);
  h[0] = (uint8_t)(kStatusAlloc | ((chain_role & 3) << 4) | ((chain_flag & 1) << 6));
  const uint32_t pad = total - length - 6;
  h[1] = (uint8_t)(pad | (1u << 3));  // stream mask 1: the primary stream
  set_length(h, length);
  h[kHdrBytes + length] = kGuard0;
  h[kHdrBytes + length + 1] = kGuard1;
  if (wrap_at >= 0) set_status(g_ring + wrap_at, kStatusWrap);
  sat_inc(allocs);
  return h + kHdrBytes;
}

void *diagbuf_alloc_code(uint8_t code, uint32_t length, uint32_t nice, uint32_t kind,
                         uint8_t chain_role, uint8_t chain_flag) {
  auto *p = static_cast<uint8_t *>(diagbuf_alloc(length, nice, kind, chain_role, chain_flag));
  if (p && length) p[0] = code;
  return p;
}

void diagbuf_commit(void *payload) {
  uint8_t *h = header_of(payload);
  if (!h) return;
  if (status_of(h) != kStatusHole) {
    const uint32_t len = length_of(h);
    if (h[kHdrBytes + len] != kGuard0 || h[kHdrBytes + len + 1] != kGuard1) {
      g_tail.store(g_head.load());
      ERR_FATAL_AT("diagbuf", __LINE__, len, (uint32_t)(h - g_ring), 0);
    }
    std::atomic_thread_fence(std::memory_order_release);
    set_status(h, kStatusCommitted);
  }
  const uint32_t n = g_committed_since.fetch_add(length_of(h)) + length_of(h);
  if (n >= g_commit_threshold.load()) {
    g_committed_since = 0;
    diagbuf_tx_notify();
  } else {
    diag_internal::diagbuf_periodic_notify();
  }
}

void *diagbuf_alloc_chain(uint8_t code, uint32_t length, uint32_t nice, uint32_t kind,
                          uint8_t chain_role, uint8_t chain, uint32_t chain_param, uint8_t stream_mask) {
  if (code != 0x10 || chain_role > 2 || chain > 1) return nullptr;
  if (chain == 0) return diagbuf_alloc_code(code, length, nice, kind, chain_role, 0);
  if (length + kChainAllocExtra > DIAGBUF_MAX_ALLOC) {
    // Too long once the head is added: counted like any oversized record.
    return diagbuf_alloc(DIAGBUF_MAX_ALLOC + 1, nice, kind, 0, 0);
  }
  auto *p = static_cast<uint8_t *>(diagbuf_alloc(length + kChainAllocExtra, nice, kind, kRoleHead, 1));
  if (!p) return nullptr;
  uint8_t *head = p - kHdrBytes;
  const uint8_t whole_pad = head[1] & 0x07;
  // Head record: {0x10, 0x01, u16 1, u32 parameter}, guard, pad 2.
  const uint32_t head_pad = kChainHeadWords * 4 - kChainHeadPayload - 2;
  head[1] = (uint8_t)(head_pad | ((stream_mask & 0x1F) << 3));
  set_length(head, kChainHeadPayload);
  p[0] = code;
  p[1] = 0x01;
  p[2] = 1;
  p[3] = 0;
  for (int i = 0; i < 4; i++) p[4 + i] = (uint8_t)(chain_param >> (8 * i));
  p[kChainHeadPayload] = kGuard0;
  p[kChainHeadPayload + 1] = kGuard1;
  // Body header right behind the head's 3 words.
  uint8_t *body = head + kHdrBytes + kChainHeadWords * 4;
  body[0] = (uint8_t)(kStatusAlloc | (kRoleBody << 4) | (1u << 6));
  body[1] = (uint8_t)(whole_pad | ((stream_mask & 0x1F) << 3));
  set_length(body, length);
  body[kHdrBytes + length] = kGuard0;
  body[kHdrBytes + length + 1] = kGuard1;
  if (length) body[kHdrBytes] = code;
  return body + kHdrBytes;
}

void diagbuf_shorten(void *payload, uint32_t n) {
  uint8_t *h = header_of(payload);
  if (!h || (uint8_t *)payload > g_ring + DIAGBUF_SIZE - 2) return;
  diag_internal::diagbuf_cs_init();
  zelt_pimutex_lock(&g_buf_cs);
  const uint32_t len = length_of(h);
  if (n == 0) {
    const uint32_t total = aligned_total(len);
    h[1] = (uint8_t)(h[1] & 0xF8);
    set_length(h, total - kHdrBytes);
    set_status(h, kStatusHole);
    if (is_chain_body(h)) {
      if (uint8_t *head = chain_head_of(h)) {
        head[1] = (uint8_t)(head[1] & 0xF8);
        set_length(head, kChainHeadWords * 4);
        set_status(head, kStatusHole);
      }
    }
    zelt_pimutex_unlock(&g_buf_cs);
    diagbuf_tx_notify();
    return;
  }
  if (n < len) {
    const uint32_t old_total = aligned_total(len);
    const uint32_t new_total = aligned_total(n);
    set_length(h, n);
    h[1] = (uint8_t)((h[1] & 0xF8) | (new_total - n - 6));
    h[kHdrBytes + n] = kGuard0;
    h[kHdrBytes + n + 1] = kGuard1;
    const uint32_t freed = old_total - new_total;
    if (freed >= 4) {
      uint8_t *hole = h + new_total;
      hole[0] = kStatusHole;
      hole[1] = 0;
      set_length(hole, freed - kHdrBytes);
    }
  }
  zelt_pimutex_unlock(&g_buf_cs);
}

// A log record its producer will not send: a hole the drain skips, its
// chain head hidden with it, committed so that the drain goes past it.
void diagbuf_free_log(void *log) {
  if (!log) return;
  uint8_t *payload = static_cast<uint8_t *>(log) - 4;
  if (!header_of(payload) || payload[0] != 0x10) return;
  diagbuf_shorten(payload, 0);
  diagbuf_commit(payload);
  diag_internal::diagbuf_commit_chain_head(payload);
}

int diagbuf_drain(uint32_t stop_mask) {
  if (!diag_is_diag_task()) {
    MSG_SPRINTF(MSG_SSID_DIAG, MSG_LEGACY_ERROR, "diagbuf: drain outside the diag task");
    return 2;
  }
  const int32_t snap = g_head.load(std::memory_order_acquire);
  if (used_bytes(snap, g_tail.load()) > DIAGBUF_SIZE) ERR_FATAL_AT("diagbuf", __LINE__, snap, 0, 0);
  if (!(diag_request_received() & 1)) return 2;
  int result = 0;
  for (;;) {
    int32_t tail = g_tail.load(std::memory_order_relaxed);
    if (tail == snap) {
      result = 0;
      break;
    }
    uint8_t *h = g_ring + offset_of(tail);
    const uint8_t st = status_of(h);
    if (st == kStatusAlloc || st == kStatusInitial) {
      result = 2;  // records drain strictly in order: wait for the producer
      break;
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    const uint32_t len = length_of(h);
    if (st == kStatusWrap) {
      set_status(h, 0);
      g_tail.store(wrap_index(tail + kSize - (int32_t)offset_of(tail)));
      continue;
    }
    if (st == kStatusHole) {
      clear_status(offset_of(tail), kHdrBytes + len);
      g_tail.store(wrap_index(tail + (int32_t)(kHdrBytes + len)));
      continue;
    }
    const uint8_t stream = h[1] >> 3;
    const uint8_t *pkt = h + kHdrBytes;
    uint32_t pkt_len = len;
    uint32_t total = aligned_total(len);
    if (chain_role_of(h) == kRoleHead && chain_flag_of(h)) {
      // A chain goes out as one packet once its body is committed too: the
      // head turns into the identifier prefix {0x98, 1, u16 1, u32 id}.
      uint8_t *body = h + kHdrBytes + kChainHeadWords * 4;
      const uint8_t bst = status_of(body);
      if (bst == kStatusAlloc || bst == kStatusInitial) {
        result = 2;
        break;
      }
      const uint32_t blen = length_of(body);
      total = kHdrBytes + kChainHeadWords * 4 + aligned_total(blen);
      if (bst == kStatusHole) {
        pkt_len = 0;  // the body was given back: the head goes with it
      } else {
        std::memcpy(g_chain_pkt, pkt, kChainHeadPayload);
        g_chain_pkt[0] = kExtPrefixCode;
        std::memcpy(g_chain_pkt + kChainHeadPayload, body + kHdrBytes, blen);
        pkt = g_chain_pkt;
        pkt_len = kChainHeadPayload + blen;
      }
    }
    if (pkt_len && diagcomm_sio_data_is_open() && (stream & 1)) {
      if (diag_drain_hook_fn hook = hook_of(pkt[0])) {
        const uint32_t n = hook(pkt, pkt_len, g_hook_out, sizeof g_hook_out);
        if (n != DIAG_DRAIN_HOOK_PASS) {
          pkt_len = n;
          pkt = g_hook_out;
        }
      }
    }
    if (pkt_len && diagcomm_sio_data_is_open() && (stream & 1)) {
      const uint32_t n = diag_frame_encode(pkt, pkt_len, g_frame, sizeof g_frame);
      if (!diag_internal::port_send(g_frame, n)) {
        result = 1;  // flow control: the port cannot take the frame now
        diag_internal::flow_blocked();
        break;
      }
      tx_sleep_count(n);
    }
    clear_status(offset_of(tail), total);
    g_tail.store(wrap_index(tail + (int32_t)total), std::memory_order_release);
    const uint32_t sigs = diag_internal::pending_sigs();
    if (sigs & DIAG_DOG_RPT_SIG) diag_kick_watchdog();  // a long drain still reports
    if (sigs & stop_mask) {
      result = g_tail.load() == snap ? 0 : 1;
      if (result) diagbuf_tx_notify();
      break;
    }
  }
  if (used_bytes(g_head.load(), g_tail.load()) > DIAGBUF_SIZE)
    ERR_FATAL_AT("diagbuf", __LINE__, 0, 0, 0);
  return result;
}

void diagbuf_register_outbound_pkt_handler(uint8_t cmd, diag_drain_hook_fn fn) {
  if (!fn) return;
  for (DrainHook &h : g_hooks) {
    const uint8_t c = h.cmd.load();
    if (c == cmd || c == kNoHook) {
      h.fn.store(fn, std::memory_order_release);
      h.cmd.store(cmd, std::memory_order_release);
      return;
    }
  }
}

void diagbuf_set_commit_threshold(uint32_t bytes) { g_commit_threshold = bytes; }

void diagbuf_set_tx_sleep(uint64_t byte_threshold, uint32_t sleep_ms) {
  g_tx_sleep_threshold = byte_threshold;
  g_tx_sleep_ms = sleep_ms;
}

void diagbuf_counters(uint32_t out[4]) {
  out[0] = g_log_drops;
  out[1] = g_msg_drops;
  out[2] = g_log_allocs;
  out[3] = g_msg_allocs;
}
void diagbuf_reset_log_counters(void) {
  g_log_drops = 0;
  g_log_allocs = 0;
  g_stats_reset = 1;
}
void diagbuf_reset_msg_counters(void) {
  g_msg_drops = 0;
  g_msg_allocs = 0;
  g_stats_reset = 1;
}
uint32_t diagbuf_used(void) { return used_bytes(g_head.load(), g_tail.load()); }

uint64_t diag_time_stamp(void) {
  // 1.25 ms units: 24,000 counter ticks each.
  const uint64_t t = hw_clock_now();
  return ((t / 24000u) << 16) | ((t % 24000u) * 0xFFFFu / 24000u);
}

}  // extern "C"
