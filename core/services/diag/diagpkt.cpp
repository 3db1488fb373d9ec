// Request dispatch and the response path. Tables are registered by their
// owners (any task, under g_tbl_cs) and read by the dispatcher without the
// lock: a slot is written before the count that makes it visible.
// Responses are allocated from the firmware heap by the diagnostic task,
// queued on commit and freed by the task once sent.
//
// Response layout: header {next, callback, parameter, magic, requested
// length, current length}, body, guard 0xDE 0xAD after the current length.
#include <atomic>
#include <cstring>

#include "diag.h"
#include "diag_internal.h"
#include "err.h"
#include "memheap.h"
#include "msg.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

constexpr uint32_t kMaxTables = 128;
constexpr uint32_t kRspOverhead = 30;
constexpr uint32_t kRspLimit = 8192;
constexpr uint32_t kMagicFilling = 0xDEADD00Du;
constexpr uint32_t kMagicCommitted = 0x21522FF2u;
constexpr uint32_t kErrEchoBytes = 16;
constexpr uint16_t kProcHere = 1;
constexpr uint16_t kProcHereAndModem = 2;
constexpr uint16_t kProcAny = 0xFF;

struct RspHdr {
  RspHdr *next;
  diagpkt_rsp_cb cb;
  void *param;
  uint32_t magic;
  uint32_t requested;
  uint32_t length;
};

const diagpkt_user_table_type *g_tables[kMaxTables];
std::atomic<uint32_t> g_table_count{0};
zelt_mutex_t g_tbl_cs;
std::atomic<uint32_t> g_tbl_init{0};  // 0 none, 1 initialising, 2 ready

// Delayed responses: {next, magic, length} ahead of the body, from the
// general heap; queued by any task under g_delay_cs, sent and freed by the
// diagnostic task.
struct DelayHdr {
  DelayHdr *next;
  uint32_t magic;
  uint32_t length;
};
constexpr uint16_t kRegReportCmd = 0x206;
constexpr uint8_t kSetModem = 0;
constexpr uint8_t kSetLocal = 1;
DelayHdr *g_delay_head = nullptr;
DelayHdr *g_delay_tail = nullptr;
zelt_mutex_t g_delay_cs;
uint16_t g_delay_id = 0;
uint16_t g_delay_wrap = 0;
uint32_t g_delay_wraps = 0, g_delay_allocs = 0, g_delay_refused = 0;

RspHdr *g_rsp_head = nullptr;
RspHdr *g_rsp_tail = nullptr;
uint32_t g_rsp_refused = 0;
uint32_t g_rsp_allocs = 0;

struct PendingCb {
  bool set;
  diagpkt_rsp_cb cb;
  void *param;
} g_pending;

std::atomic<diagpkt_forward_fn> g_forward{nullptr};

// The queued responses lived in the boot's heap, and the delayed-response
// numbering, its wrap switch and the counters belong to one boot; the
// locks are made again. The registered tables and the forwarder stay.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_tbl_init = 0;
  g_delay_head = g_delay_tail = nullptr;
  g_delay_id = 0;
  g_delay_wrap = 0;
  g_delay_wraps = g_delay_allocs = g_delay_refused = 0;
  g_rsp_head = g_rsp_tail = nullptr;
  g_rsp_refused = g_rsp_allocs = 0;
  g_pending = PendingCb{};
});

void tbl_init() {
  uint32_t expected = 0;
  if (g_tbl_init.compare_exchange_strong(expected, 1)) {
    if (zelt_pimutex_init(&g_tbl_cs) != 0 || zelt_pimutex_init(&g_delay_cs) != 0)
      ERR_FATAL_AT("diagpkt", __LINE__, 0, 0, 0);
    g_tbl_init = 2;
  }
  while (g_tbl_init.load() != 2) zelt_sleep(1);
}

RspHdr *hdr_of(void *body) { return reinterpret_cast<RspHdr *>(static_cast<uint8_t *>(body) - sizeof(RspHdr)); }
uint8_t *body_of(RspHdr *h) { return reinterpret_cast<uint8_t *>(h) + sizeof(RspHdr); }

void write_guard(RspHdr *h) {
  body_of(h)[h->length] = 0xDE;
  body_of(h)[h->length + 1] = 0xAD;
}

void fill_v2(uint8_t *p, uint8_t subsys_id, uint16_t cmd, uint16_t delay_id, uint16_t count) {
  p[1] = subsys_id;
  p[2] = (uint8_t)cmd;
  p[3] = (uint8_t)(cmd >> 8);
  std::memset(p + 4, 0, 4);  // status
  p[8] = (uint8_t)delay_id;
  p[9] = (uint8_t)(delay_id >> 8);
  p[10] = (uint8_t)count;
  p[11] = (uint8_t)(count >> 8);
}

// The delay flag of a subsystem command: the first table of that subsystem
// whose rows cover the code, else the last table of the subsystem, else 0.
uint16_t delay_flag_of(uint8_t subsys, uint16_t code) {
  const uint32_t n = g_table_count.load(std::memory_order_acquire);
  const diagpkt_user_table_type *last = nullptr;
  for (uint32_t i = 0; i < n; i++) {
    const diagpkt_user_table_type *t = g_tables[i];
    if (!t || t->subsysid != subsys) continue;
    last = t;
    for (uint16_t r = 0; r < t->count; r++)
      if (code >= t->user_table[r].cmd_code_lo && code <= t->user_table[r].cmd_code_hi)
        return t->delay_flag;
  }
  return last ? last->delay_flag : 0;
}

void diagpkt_shorten_delayed(void *body, uint32_t length) {
  auto *h = reinterpret_cast<DelayHdr *>(static_cast<uint8_t *>(body) - sizeof(DelayHdr));
  if (length >= h->length) return;
  h->length = length;
  static_cast<uint8_t *>(body)[length] = 0xDE;
  static_cast<uint8_t *>(body)[length + 1] = 0xAD;
}

void registration_report_locked(uint8_t set, uint16_t delay_id);

void err_rsp(uint8_t code, const void *req, uint16_t len) {
  void *r = diagpkt_alloc_text(code, req, len);
  diagpkt_rsp_commit(r);
}

}  // namespace

extern "C" {

void diagpkt_tbl_register(diagpkt_user_table_type *tbl) {
  if (!tbl) return;
  if (tbl->proc_id == kProcAny) tbl->proc_id = kProcHere;
  diagpkt_tbl_insert(tbl);
}

void diagpkt_tbl_insert(const diagpkt_user_table_type *tbl) {
  if (!tbl || tbl->count == 0) return;
  tbl_init();
  zelt_pimutex_lock(&g_tbl_cs);
  const uint32_t n = g_table_count.load();
  if (n < kMaxTables) {
    g_tables[n] = tbl;
    g_table_count.store(n + 1, std::memory_order_release);
  }
  zelt_pimutex_unlock(&g_tbl_cs);
}

// The later tables move up over the gap. The dispatcher reads without the
// lock, so a removed table's memory must stay valid (module tables live in
// a static pool).
void diagpkt_tbl_remove(const diagpkt_user_table_type *tbl) {
  if (!tbl) return;
  tbl_init();
  zelt_pimutex_lock(&g_tbl_cs);
  const uint32_t n = g_table_count.load();
  for (uint32_t i = 0; i < n; i++) {
    if (g_tables[i] != tbl) continue;
    for (uint32_t k = i; k + 1 < n; k++) g_tables[k] = g_tables[k + 1];
    g_tables[n - 1] = nullptr;
    g_table_count.store(n - 1, std::memory_order_release);
    break;
  }
  zelt_pimutex_unlock(&g_tbl_cs);
}

void *diagpkt_alloc(uint8_t code, uint32_t length) {
  if (length + kRspOverhead > kRspLimit) {
    g_rsp_refused++;
    return nullptr;
  }
  if (!diag_is_diag_task()) return nullptr;
  auto *h = static_cast<RspHdr *>(zelt_malloc(sizeof(RspHdr) + length + 2));
  if (!h) return nullptr;  // the queued responses free memory once sent
  g_rsp_allocs++;
  h->next = nullptr;
  h->magic = kMagicFilling;
  h->requested = length;
  h->length = length;
  if (g_pending.set) {
    h->cb = g_pending.cb;
    h->param = g_pending.param;
  } else {
    h->cb = nullptr;
    h->param = nullptr;
  }
  g_pending = {};
  write_guard(h);
  if (length) body_of(h)[0] = code;
  return body_of(h);
}

void *diagpkt_subsys_alloc(uint8_t subsys_id, uint16_t subsys_cmd, uint32_t length) {
  if (!diag_is_diag_task()) ERR_FATAL_AT("diagpkt", __LINE__, subsys_id, subsys_cmd, 0);
  if (length < 4) return nullptr;
  auto *p = static_cast<uint8_t *>(diagpkt_alloc(DIAG_SUBSYS_CMD_F, length));
  if (p) {
    p[1] = subsys_id;
    p[2] = (uint8_t)subsys_cmd;
    p[3] = (uint8_t)(subsys_cmd >> 8);
  }
  return p;
}

void *diagpkt_alloc_text(uint8_t code, const void *req, uint32_t length) {
  const uint32_t n = length < kErrEchoBytes ? length : kErrEchoBytes;
  auto *p = static_cast<uint8_t *>(diagpkt_alloc(code, n + 1));
  if (!p) return nullptr;
  if (req)
    std::memcpy(p + 1, req, n);
  else if (n) {
    std::memset(p + 1, 0, n);
    MSG_SPRINTF(MSG_SSID_DIAG, MSG_LEGACY_ERROR, "diagpkt: error response without request");
  }
  return p;
}

void diagpkt_shorten(void *body, uint32_t length) {
  if (!body) return;
  RspHdr *h = hdr_of(body);
  if (length < h->requested) {
    h->length = length;
    write_guard(h);
  }
}

void diagpkt_rsp_commit(void *body) {
  if (!body) return;
  RspHdr *h = hdr_of(body);
  if (h->magic == kMagicCommitted) return;
  if (h->magic != kMagicFilling) ERR_FATAL_AT("diagpkt", __LINE__, h->magic, 0, 0);
  if (body_of(h)[h->length] != 0xDE || body_of(h)[h->length + 1] != 0xAD)
    ERR_FATAL_AT("diagpkt", __LINE__, h->length, 0, 0);
  h->magic = kMagicCommitted;
  if (h->length == 0) {
    zelt_free(h);
    return;
  }
  // Only the diagnostic task commits responses: the queue needs no lock.
  h->next = nullptr;
  if (g_rsp_tail)
    g_rsp_tail->next = h;
  else
    g_rsp_head = h;
  g_rsp_tail = h;
  diag_set_sigs(DIAG_RSP_SIG);
}

void *diagpkt_rsp_take(uint32_t *len, diagpkt_rsp_cb *cb, void **param) {
  RspHdr *h = g_rsp_head;
  if (!h) return nullptr;
  g_rsp_head = h->next;
  if (!g_rsp_head) g_rsp_tail = nullptr;
  if (len) *len = h->length;
  if (cb) *cb = h->cb;
  if (param) *param = h->param;
  return body_of(h);
}

void diagpkt_rsp_free(void *body) {
  if (body) zelt_free(hdr_of(body));
}

uint32_t diagpkt_rsp_refused(void) { return g_rsp_refused; }
void diagpkt_rsp_counters(uint32_t out[2]) {
  out[0] = g_rsp_refused;
  out[1] = g_rsp_allocs;
}
void diagpkt_rsp_counters_reset(void) {
  g_rsp_refused = 0;
  g_rsp_allocs = 0;
}

// ---- second-version and delayed responses -----------------------------------
void *diagpkt_subsys_alloc_v2(uint8_t subsys_id, uint16_t subsys_cmd, uint32_t length) {
  if (!diag_is_diag_task()) ERR_FATAL_AT("diagpkt", __LINE__, subsys_id, subsys_cmd, 0);
  if (length < DIAGPKT_V2_HDR_SIZE) return nullptr;
  auto *p = static_cast<uint8_t *>(diagpkt_alloc(DIAG_SUBSYS_CMD_VER_2_F, length));
  if (!p) return nullptr;
  fill_v2(p, subsys_id, subsys_cmd, delay_flag_of(subsys_id, subsys_cmd) ? diagpkt_next_delayed_rsp_id() : 0, 0);
  return p;
}

void *diagpkt_subsys_alloc_v2_delay(uint8_t subsys_id, uint16_t subsys_cmd, uint16_t delay_id,
                                    uint32_t length) {
  if (length < DIAGPKT_V2_HDR_SIZE || length > DIAGPKT_MAX_DELAYED_RSP) {
    g_delay_refused++;
    MSG_SPRINTF(MSG_SSID_DIAG, MSG_LEGACY_ERROR, "diagpkt: delayed response of %u bytes refused",
                (unsigned)length);
    return nullptr;
  }
  // Header, body and guard, rounded up to whole words.
  const uint32_t total = (uint32_t)((sizeof(DelayHdr) + length + 2 + 3) & ~3u);
  auto *h = static_cast<DelayHdr *>(zelt_malloc(total));
  if (!h) {
    g_delay_refused++;
    MSG_SPRINTF(MSG_SSID_DIAG, MSG_LEGACY_ERROR, "diagpkt: no memory for a delayed response");
    return nullptr;
  }
  g_delay_allocs++;
  h->next = nullptr;
  h->magic = kMagicFilling;
  h->length = length;
  uint8_t *p = reinterpret_cast<uint8_t *>(h) + sizeof(DelayHdr);
  p[length] = 0xDE;
  p[length + 1] = 0xAD;
  p[0] = DIAG_SUBSYS_CMD_VER_2_F;
  fill_v2(p, subsys_id, subsys_cmd, delay_id, 1);
  return p;
}

uint16_t diagpkt_subsys_get_delayed_rsp_id(const void *pkt) {
  const auto *p = static_cast<const uint8_t *>(pkt);
  if (!p || p[0] != DIAG_SUBSYS_CMD_VER_2_F) ERR_FATAL_AT("diagpkt", __LINE__, 0, 0, 0);
  return (uint16_t)(p[8] | (p[9] << 8));
}

void diagpkt_subsys_set_rsp_cnt(void *pkt, uint16_t count) {
  auto *p = static_cast<uint8_t *>(pkt);
  if (!p || p[0] != DIAG_SUBSYS_CMD_VER_2_F) return;
  p[10] = (uint8_t)count;
  p[11] = (uint8_t)(count >> 8);
}

void diagpkt_delay_commit(void *body) {
  if (!body) return;
  tbl_init();
  auto *h = reinterpret_cast<DelayHdr *>(static_cast<uint8_t *>(body) - sizeof(DelayHdr));
  if (h->magic == kMagicCommitted) return;
  if (h->magic != kMagicFilling) ERR_FATAL_AT("diagpkt", __LINE__, h->magic, 0, 0);
  const auto *p = static_cast<const uint8_t *>(body);
  if (p[h->length] != 0xDE || p[h->length + 1] != 0xAD) ERR_FATAL_AT("diagpkt", __LINE__, h->length, 0, 0);
  h->magic = kMagicCommitted;
  if (h->length == 0) {
    zelt_free(h);
    return;
  }
  // Any task may commit: the queue takes the lock.
  zelt_pimutex_lock(&g_delay_cs);
  if (g_delay_tail) g_delay_tail->next = h;
  else g_delay_head = h;
  g_delay_tail = h;
  zelt_pimutex_unlock(&g_delay_cs);
  diag_set_sigs(DIAG_DELAY_RSP_SIG);
}

void *diagpkt_delay_take(uint32_t *len) {
  tbl_init();
  zelt_pimutex_lock(&g_delay_cs);
  DelayHdr *h = g_delay_head;
  if (h) {
    g_delay_head = h->next;
    if (!g_delay_head) g_delay_tail = nullptr;
  }
  zelt_pimutex_unlock(&g_delay_cs);
  if (!h) return nullptr;
  if (len) *len = h->length;
  return reinterpret_cast<uint8_t *>(h) + sizeof(DelayHdr);
}

void diagpkt_delay_free(void *body) {
  if (body) zelt_free(static_cast<uint8_t *>(body) - sizeof(DelayHdr));
}

uint16_t diagpkt_next_delayed_rsp_id(void) {
  tbl_init();
  zelt_pimutex_lock(&g_delay_cs);
  if (g_delay_id != 0xFFFF) {
    g_delay_id++;
  } else if (g_delay_wrap == 1) {
    g_delay_id = 1;
    g_delay_wraps++;
  }
  const uint16_t id = g_delay_id;
  zelt_pimutex_unlock(&g_delay_cs);
  return id;
}

void diagpkt_set_delayed_rsp_wrap(uint16_t wrap) { g_delay_wrap = wrap; }

uint16_t diagpkt_delayed_rsp_wrap(uint32_t *wraps) {
  if (wraps) *wraps = g_delay_wraps;
  return g_delay_wrap;
}

void diagpkt_delay_counters(uint32_t out[2]) {
  out[0] = g_delay_allocs;
  out[1] = g_delay_refused;
}

uint8_t diagpkt_table_count(uint8_t set) {
  return set == kSetLocal ? (uint8_t)g_table_count.load() : 0;  // no modem tables here
}

void diagpkt_registration_report(uint8_t set, uint16_t delay_id) {
  // Only the local set has tables on this build; the modem's set reports
  // an empty list. The list holds still while it is read: modules may
  // remove tables meanwhile.
  if (set != kSetLocal && set != kSetModem) return;
  tbl_init();
  zelt_lock_guard hold(&g_tbl_cs);
  registration_report_locked(set, delay_id);
}

}  // extern "C"

namespace {
void registration_report_locked(uint8_t set, uint16_t delay_id) {
  const uint32_t n = set == kSetLocal ? g_table_count.load(std::memory_order_acquire) : 0;
  uint32_t total = DIAGPKT_V2_HDR_SIZE;
  for (uint32_t i = 0; i < n; i++) total += 8 + 4u * g_tables[i]->count;
  uint16_t count = 1;
  uint32_t size = total < DIAGPKT_MAX_DELAYED_RSP ? total : DIAGPKT_MAX_DELAYED_RSP;
  auto *r = static_cast<uint8_t *>(diagpkt_subsys_alloc_v2_delay(DIAG_SUBSYS_DIAG_SERV, kRegReportCmd, delay_id, size));
  if (!r) return;
  uint32_t off = DIAGPKT_V2_HDR_SIZE;
  uint32_t left = total - DIAGPKT_V2_HDR_SIZE;
  auto put16 = [&](uint16_t v) {
    r[off++] = (uint8_t)v;
    r[off++] = (uint8_t)(v >> 8);
  };
  for (uint32_t i = 0; i < n; i++) {
    const diagpkt_user_table_type *t = g_tables[i];
    const uint32_t entry = 8 + 4u * t->count;
    if (off + entry > size) {
      // This response is full: send it and number the next one.
      diagpkt_shorten_delayed(r, off);
      diagpkt_delay_commit(r);
      count++;
      size = DIAGPKT_V2_HDR_SIZE + left < DIAGPKT_MAX_DELAYED_RSP ? DIAGPKT_V2_HDR_SIZE + left
                                                                  : DIAGPKT_MAX_DELAYED_RSP;
      r = static_cast<uint8_t *>(diagpkt_subsys_alloc_v2_delay(DIAG_SUBSYS_DIAG_SERV, kRegReportCmd, delay_id, size));
      if (!r) return;
      diagpkt_subsys_set_rsp_cnt(r, count);
      off = DIAGPKT_V2_HDR_SIZE;
    }
    put16(t->cmd_code);
    put16(t->subsysid);
    put16(t->proc_id);
    put16(t->count);
    for (uint16_t k = 0; k < t->count; k++) {
      put16(t->user_table[k].cmd_code_lo);
      put16(t->user_table[k].cmd_code_hi);
    }
    left -= entry;
  }
  diagpkt_shorten_delayed(r, off);
  diagpkt_delay_commit(r);
}
}  // namespace

extern "C" {

uint8_t diagpkt_get_cmd_code(const void *pkt) {
  return pkt ? static_cast<const uint8_t *>(pkt)[0] : 0xFF;
}
uint8_t diagpkt_subsys_get_id(const void *pkt) {
  if (!pkt) return 0xFF;
  const auto *p = static_cast<const uint8_t *>(pkt);
  return (p[0] == DIAG_SUBSYS_CMD_F || p[0] == DIAG_SUBSYS_CMD_VER_2_F) ? p[1] : 0xFF;
}
uint16_t diagpkt_subsys_get_cmd_code(const void *pkt) {
  if (!pkt) return 0xFFFF;
  const auto *p = static_cast<const uint8_t *>(pkt);
  return (p[0] == DIAG_SUBSYS_CMD_F || p[0] == DIAG_SUBSYS_CMD_VER_2_F)
             ? (uint16_t)(p[2] | (p[3] << 8))
             : 0xFFFF;
}

void diagpkt_dispatch(void *req, uint16_t len, diagpkt_rsp_cb cb, void *param, int trusted) {
  (void)trusted;  // restricted mode is never entered: nothing sets it
  if (!req || len == 0) return;
  const auto *p = static_cast<const uint8_t *>(req);
  const uint8_t cmd = p[0];
  uint16_t subsys = 0xFF, hdr_cmd = 0xFF, code = cmd;
  if (cmd == DIAG_SUBSYS_CMD_F || cmd == DIAG_SUBSYS_CMD_VER_2_F) {
    if (len < 4) {
      err_rsp(DIAG_BAD_LEN_F, req, len);
      return;
    }
    subsys = p[1];
    code = (uint16_t)(p[2] | (p[3] << 8));
    hdr_cmd = cmd == DIAG_SUBSYS_CMD_VER_2_F ? DIAG_SUBSYS_CMD_VER_2_F : 0xFF;
  }
  const uint32_t n = g_table_count.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < n; i++) {
    const diagpkt_user_table_type *t = g_tables[i];
    if (!t || t->subsysid != subsys || t->cmd_code != hdr_cmd) continue;
    if (t->proc_id != kProcHere && t->proc_id != kProcHereAndModem) continue;
    for (uint16_t r = 0; r < t->count; r++) {
      const diagpkt_user_table_entry_type &row = t->user_table[r];
      if (code < row.cmd_code_lo || code > row.cmd_code_hi) continue;
      if (!row.func_ptr) {
        err_rsp(DIAG_BAD_CMD_F, req, len);
        return;
      }
      if (cb) g_pending = {true, cb, param};
      void *rsp = row.func_ptr(req, len);
      if (g_pending.set) {
        g_pending = {};
        cb(nullptr, 0, param);
      }
      diagpkt_rsp_commit(rsp);
      return;
    }
  }
  // Not served here: the modem answers it when its command server is
  // connected, else it is unknown.
  const diagpkt_forward_fn fwd = g_forward.load(std::memory_order_acquire);
  if (fwd && fwd(req, len) == 0) return;
  err_rsp(DIAG_BAD_CMD_F, req, len);
}

void diagpkt_forward_set(diagpkt_forward_fn fn) { g_forward.store(fn, std::memory_order_release); }

int diagpkt_forward(const void *req, uint16_t len) {
  const diagpkt_forward_fn fwd = g_forward.load(std::memory_order_acquire);
  return fwd ? fwd(req, len) : -1;
}

}  // extern "C"
