// Module requests of the diagnostic family (0x10096-0x100F9): application
// modules register and remove their own command tables, send texts,
// formatted messages, log records, events and response packets, and take
// delayed-response ids. Every pointer a module hands in is
// read and written through the checked user copies; only a caller of the
// firmware's own (the kernel module) is served in place. Bad pointers,
// failed copies and unknown numbers answer -1.
#include <cstdio>
#include <cstring>

#include "diag.h"
#include "diag_module_requests.h"
#include "hw/hw.h"
#include "memheap.h"
#include "msg.h"
#include "plix.h"
#include "zelt.h"
#include "zelt_boot.h"
#include "zelt_txm.h"

namespace {

constexpr int32_t kOk = 0, kFail = -1;
constexpr uint32_t kTextMessage = 0x100A6, kFormattedMessage = 0x100A7;
constexpr uint32_t kNextDelayId = 0x10097, kSendResponse = 0x10098;
constexpr uint32_t kLogSubmit = 0x100B6, kLogSetLength = 0x100B7, kLogSetCode = 0x100B8,
                   kLogSetTime = 0x100B9, kLogStatus = 0x100BA;
constexpr uint32_t kEvent = 0x100C6, kEventPayload = 0x100C7;
constexpr uint32_t kRegisterTable = 0x10096, kRemoveTable = 0x10099;
constexpr size_t kArgWords = 10;

struct Caller {
  rtos_module_instance *m;
  bool kernel() const { return m == ZELT_KERNEL_MODULE; }
  const char *name() const { return !kernel() && m->name ? m->name : "kernel"; }

  bool read(void *dst, uintptr_t src, size_t n) const {
    if (!src) return false;
    if (kernel()) return std::memcpy(dst, reinterpret_cast<const void *>(src), n), true;
    return zelt_copy_from_user_ext(m, dst, n, reinterpret_cast<const void *>(src), n) == 0;
  }
  bool write(uintptr_t dst, const void *src, size_t n) const {
    if (!dst) return false;
    if (kernel()) return std::memcpy(reinterpret_cast<void *>(dst), src, n), true;
    return zelt_copy_to_user_ext(m, reinterpret_cast<void *>(dst), n, src, n) == 0;
  }
  // A terminated text of at most size - 1 bytes from the caller's memory,
  // read a byte at a time so that a text ending just before the end of the
  // module's memory is still read; false when a byte lies outside it.
  bool read_text(char *out, size_t size, uintptr_t src) const {
    size_t n = 0;
    for (; n + 1 < size; n++) {
      if (!read(out + n, src + n, 1)) return false;
      if (out[n] == '\0') return true;
    }
    out[n] = '\0';
    return true;
  }
};

// Records up to the ring's largest allocation are copied through the heap:
// the handler runs on the calling module's thread, whose stack may be small.
struct HeapBuf {
  explicit HeapBuf(size_t n) : p(static_cast<uint8_t *>(zelt_malloc(n))) {}
  ~HeapBuf() { zelt_free(p); }
  HeapBuf(const HeapBuf &) = delete;
  HeapBuf &operator=(const HeapBuf &) = delete;
  uint8_t *p;
};

uint16_t get16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

// A module's text goes to the debug messages and to the console as
// "MODULE <name>: <text>".
void emit_text(const Caller &c, const char *text) {
  ZELT_MSG(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "module %s: %s", c.name(), text);
  char line[DIAG_MODULE_TEXT_MAX + 64];
  std::snprintf(line, sizeof line, "MODULE %s: %s", c.name(), text);
  hw_console_write(line);
}

class Out {
 public:
  void put(char ch) {
    if (at_ + 1 < sizeof buf_) buf_[at_++] = ch;
  }
  void put(const char *s) {
    while (*s) put(*s++);
  }
  const char *text() {
    buf_[at_] = '\0';
    return buf_;
  }

 private:
  char buf_[DIAG_MODULE_TEXT_MAX + 1] = {};
  size_t at_ = 0;
};

// Expands %d %i %u %x %X %c %s %p and %% (an 'l' size is accepted) with the
// argument words in order; a %s argument is an address in the caller's own
// memory, its text bounded. False for an unknown conversion, too few
// words, or a %s the caller does not own.
bool format_on_target(const Caller &c, const char *fmt, const uintptr_t *args, Out &out) {
  size_t next = 0;
  for (const char *f = fmt; *f; f++) {
    if (*f != '%') {
      out.put(*f);
      continue;
    }
    if (*++f == 'l') f++;
    if (*f == '%') {
      out.put('%');
      continue;
    }
    if (next == kArgWords) return false;
    const uintptr_t a = args[next++];
    char num[32];
    switch (*f) {
      case 'd':
      case 'i': std::snprintf(num, sizeof num, "%d", (int)(int32_t)a); break;
      case 'u': std::snprintf(num, sizeof num, "%u", (unsigned)(uint32_t)a); break;
      case 'x': std::snprintf(num, sizeof num, "%x", (unsigned)(uint32_t)a); break;
      case 'X': std::snprintf(num, sizeof num, "%X", (unsigned)(uint32_t)a); break;
      case 'p': std::snprintf(num, sizeof num, "0x%lx", (unsigned long)a); break;
      case 'c': num[0] = (char)a, num[1] = '\0'; break;
      case 's': {
        char s[DIAG_MODULE_TEXT_MAX + 1];
        if (!c.read_text(s, sizeof s, a)) return false;
        out.put(s);
        continue;
      }
      default: return false;
    }
    out.put(num);
  }
  return true;
}

int32_t text_message(const Caller &c, uintptr_t text, uintptr_t length) {
  if (!text || length == 0) return kFail;
  char buf[DIAG_MODULE_TEXT_MAX + 1] = {};
  const size_t n = length < DIAG_MODULE_TEXT_MAX ? (size_t)length : DIAG_MODULE_TEXT_MAX;
  if (!c.read(buf, text, n)) return kFail;
  buf[n] = '\0';
  emit_text(c, buf);
  return kOk;
}

int32_t formatted_message(const Caller &c, uintptr_t fmt, const uintptr_t *args) {
  char f[DIAG_MODULE_TEXT_MAX + 1];
  if (!fmt || !c.read_text(f, sizeof f, fmt)) return kFail;
  Out out;
  if (!format_on_target(c, f, args, out)) return kFail;
  emit_text(c, out.text());
  return kOk;
}

// A response packet the module built: a subsystem packet of at least its
// 4-byte header or a second-version one of at least 12; nothing else.
int32_t diagpkt_user_rsp_send(const Caller &c, uintptr_t pkt, uintptr_t length) {
  if (length == 0 || length > DIAGBUF_MAX_ALLOC) return kFail;
  HeapBuf buf(length);
  if (!buf.p || !c.read(buf.p, pkt, length)) return kFail;
  const uint8_t code = buf.p[0];
  if (code != DIAG_SUBSYS_CMD_F && code != DIAG_SUBSYS_CMD_VER_2_F) return kFail;
  if (length < (code == DIAG_SUBSYS_CMD_F ? 4u : DIAGPKT_V2_HDR_SIZE)) return kFail;
  void *out = diagbuf_alloc((uint32_t)length, 0, DIAGBUF_KIND_MSG, 0, 0);
  if (!out) return kFail;
  std::memcpy(out, buf.p, length);
  diagbuf_commit(out);
  return kOk;
}

// Log record header: u16 length, u16 code, u64 time stamp.
int32_t log_submit_from(const Caller &c, uintptr_t rec) {
  uint8_t hdr[LOG_HDR_SIZE];
  if (!c.read(hdr, rec, sizeof hdr)) return kFail;
  const uint16_t len = get16(hdr);
  if (len <= LOG_HDR_SIZE || len + 4u > DIAGBUF_MAX_ALLOC) return kFail;
  HeapBuf body(len);
  if (!body.p || !c.read(body.p, rec, len)) return kFail;
  // The header as first read: the module may have changed it since, and
  // its length bounds the copy.
  std::memcpy(body.p, hdr, 4);
  // Masked off or no room is no failure: counted by the ring, as for firmware loggers.
  (void)log_submit(body.p);
  return kOk;
}

// One header field of a record in the caller's memory, set by the log
// service's own setter on a copy of the header.
template <typename Set>
int32_t log_set_field(const Caller &c, uintptr_t rec, Set set) {
  uint8_t hdr[LOG_HDR_SIZE];
  if (!c.read(hdr, rec, sizeof hdr)) return kFail;
  set(hdr);
  return c.write(rec, hdr, sizeof hdr) ? kOk : kFail;
}

int32_t event_payload(const Caller &c, uintptr_t id, uintptr_t length, uintptr_t payload) {
  if (length > 0xFF) return kFail;
  if (length == 0) {
    event_report((uint16_t)id);
    return kOk;
  }
  uint8_t buf[0xFF];
  if (!c.read(buf, payload, length)) return kFail;
  event_report_payload((uint16_t)id, (uint8_t)length, buf);
  return kOk;
}

// ---- command tables of application modules ----------------------------
// A module's table enters the user-module table (one record per table,
// static, so the dispatcher that reads the dispatch list without a lock
// never sees freed memory) and the dispatch list behind the firmware's own
// tables: a module never shadows a command the firmware serves. A request
// for one of its rows is copied into the module's buffer and its
// dispatcher is called back on the module's callback thread with (row
// handler, buffer, length); the module answers with 0x10098.
constexpr uint32_t kUserTables = 128;

struct UserTable {
  diagpkt_user_table_type tbl;
  diagpkt_user_table_entry_type rows[DIAG_MODULE_TABLE_ROWS];
  uintptr_t handlers[DIAG_MODULE_TABLE_ROWS];
  rtos_module_instance *owner;
  uintptr_t key;  // the table's address in the module
  uintptr_t buf;
  uint32_t buf_size;
  plix_trampoline_t deliver;
};

UserTable g_user[kUserTables];
zelt_mutex_t g_user_lock;
bool g_user_ready;

// The lock is a kernel object of one boot: a later boot makes it again, and
// then takes the tables of the previous boot's modules out of the dispatch
// list (diag_module_requests_register), which keeps firmware tables across
// boots but must not keep dispatching to modules that are gone.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_user_lock = zelt_mutex_t{};
  g_user_ready = false;
});

// Runs on the diagnostic task for a request a module's row covers.
void *module_command(void *req, uint16_t len) {
  const auto *p = static_cast<const uint8_t *>(req);
  const uint16_t hdr = p[0] == DIAG_SUBSYS_CMD_VER_2_F ? DIAG_SUBSYS_CMD_VER_2_F : DIAGPKT_NO_SUBSYS;
  const uint16_t code = get16(p + 2);
  zelt_lock_guard hold(&g_user_lock);
  for (UserTable &u : g_user) {
    if (!u.owner || u.tbl.subsysid != p[1] || u.tbl.cmd_code != hdr) continue;
    for (uint16_t r = 0; r < u.tbl.count; r++) {
      if (code < u.rows[r].cmd_code_lo || code > u.rows[r].cmd_code_hi) continue;
      if (len > u.buf_size) return diagpkt_alloc_text(DIAG_BAD_LEN_F, req, len);
      if (zelt_copy_to_user_ext(u.owner, reinterpret_cast<void *>(u.buf), u.buf_size, req, len) != 0)
        return diagpkt_alloc_text(DIAG_BAD_CMD_F, req, len);
      u.deliver(u.handlers[r], u.buf, len, 0, 0, 0, 0, 0);
      return nullptr;  // the module answers on its own
    }
  }
  // Removed meanwhile.
  return diagpkt_alloc_text(DIAG_BAD_CMD_F, req, len);
}

void release(UserTable &u) {
  diagpkt_tbl_remove(&u.tbl);
  u.owner = nullptr;
  u.key = 0;
}

// A module that stops takes its tables with it.
void module_stopped(rtos_module_instance *m) {
  zelt_lock_guard hold(&g_user_lock);
  for (UserTable &u : g_user)
    if (u.owner == m) release(u);
}

// The module's table: {u8 command (0x4B or 0x80), u8 subsystem, u16 rows
// (1..16), u32 buffer size, rows address, dispatcher, buffer}; rows {u16
// first code, u16 last code, handler}. Every address is checked: rows and
// buffer in the module's memory, dispatcher and handlers in its code.
int32_t diagpkt_tbl_register_user(const Caller &c, uintptr_t addr) {
  if (c.kernel()) return kFail;  // firmware tables register directly
  zm_diag_cmd_table t{};
  if (!c.read(&t, addr, sizeof t)) return kFail;
  if (t.cmd_code != DIAG_SUBSYS_CMD_F && t.cmd_code != DIAG_SUBSYS_CMD_VER_2_F) return kFail;
  if (t.count == 0 || t.count > DIAG_MODULE_TABLE_ROWS) return kFail;
  if (t.buf_size < 4 || t.buf_size > DIAG_RX_BUF_SIZE) return kFail;
  if (!zelt_module_code_contains(t.dispatcher)) return kFail;
  zm_diag_cmd_row rows[DIAG_MODULE_TABLE_ROWS];
  if (!c.read(rows, t.rows, sizeof rows[0] * t.count)) return kFail;
  for (uint16_t r = 0; r < t.count; r++)
    if (rows[r].code_lo > rows[r].code_hi || !zelt_module_code_contains(rows[r].handler)) return kFail;
  {
    // The buffer must take a whole request now, not only when one comes.
    HeapBuf zero(t.buf_size);
    if (!zero.p) return kFail;
    std::memset(zero.p, 0, t.buf_size);
    if (!c.write(t.buf, zero.p, t.buf_size)) return kFail;
  }
  uintptr_t tramp = 0;
  if (plix_callback_register(DIAG_MODULE_CALLBACK_ID, 0, 0, 0, t.dispatcher, &tramp) != 0) return kFail;
  zelt_lock_guard hold(&g_user_lock);
  UserTable *free_slot = nullptr;
  for (UserTable &u : g_user) {
    if (u.owner == c.m && u.key == addr) return kFail;  // registered already
    if (!u.owner && !free_slot) free_slot = &u;
  }
  if (!free_slot) return kFail;
  UserTable &u = *free_slot;
  u.tbl = {};
  u.tbl.cmd_code = t.cmd_code == DIAG_SUBSYS_CMD_F ? DIAGPKT_NO_SUBSYS : DIAG_SUBSYS_CMD_VER_2_F;
  u.tbl.subsysid = t.subsys_id;
  u.tbl.count = t.count;
  u.tbl.proc_id = 1;
  u.tbl.module_slot = (int32_t)(free_slot - g_user);
  u.tbl.user_table = u.rows;
  for (uint16_t r = 0; r < t.count; r++) {
    u.rows[r] = {rows[r].code_lo, rows[r].code_hi, module_command, 0};
    u.handlers[r] = rows[r].handler;
  }
  u.owner = c.m;
  u.key = addr;
  u.buf = t.buf;
  u.buf_size = t.buf_size;
  u.deliver = reinterpret_cast<plix_trampoline_t>(tramp);
  diagpkt_tbl_insert(&u.tbl);
  return kOk;
}

int32_t diagpkt_tbl_deregister_user(const Caller &c, uintptr_t addr) {
  zelt_lock_guard hold(&g_user_lock);
  for (UserTable &u : g_user) {
    if (u.owner != c.m || u.key != addr || !addr) continue;
    release(u);
    return kOk;
  }
  return kFail;
}

}  // namespace

int32_t diag_module_request(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t a0, uintptr_t a1,
                            uintptr_t a2, uintptr_t a3, uintptr_t a4, uintptr_t a5, uintptr_t a6,
                            uintptr_t a7, uintptr_t a8, uintptr_t a9) {
  uint32_t id = 0;
  Caller c{nullptr};
  if (caller_module_info_get(&id, &c.m) != 0) return kFail;
  switch (request) {
    case kRegisterTable: return diagpkt_tbl_register_user(c, p0);
    case kRemoveTable: return diagpkt_tbl_deregister_user(c, p0);
    case kNextDelayId: {
      const uint16_t v = diagpkt_next_delayed_rsp_id();
      return c.write(p0, &v, sizeof v) ? kOk : kFail;
    }
    case kSendResponse: return diagpkt_user_rsp_send(c, p0, p1);
    case kTextMessage: return text_message(c, p0, p1);
    case kFormattedMessage: {
      // The format is p0; its arguments are the ten argument words.
      const uintptr_t args[kArgWords] = {a0, a1, a2, a3, a4, a5, a6, a7, a8, a9};
      return formatted_message(c, p0, args);
    }
    case kLogSubmit: return log_submit_from(c, p0);
    case kLogSetLength: return log_set_field(c, p0, [&](uint8_t *h) { log_set_length(h, (uint16_t)p1); });
    case kLogSetCode: return log_set_field(c, p0, [&](uint8_t *h) { log_set_code(h, (uint16_t)p1); });
    case kLogSetTime: {
      const uint64_t ts = ((uint64_t)(uint32_t)a0 << 32) | (uint32_t)p1;
      return log_set_field(c, p0, [&](uint8_t *h) { log_set_timestamp(h, ts); });
    }
    case kLogStatus: return log_status_ext((uint16_t)p0, nullptr) ? kOk : kFail;
    case kEvent: event_report((uint16_t)p0); return kOk;
    case kEventPayload: return event_payload(c, p0, p1, a0);
    default: return kFail;
  }
}

int diag_module_requests_register(void) {
  if (!g_user_ready) {
    if (zelt_pimutex_init(&g_user_lock) != 0 || zelt_module_stopped_hook_add(module_stopped) != 0) return -1;
    for (UserTable &u : g_user)
      if (u.owner) release(u);
    g_user_ready = true;
  }
  return plix_family_register(PLIX_DIAG_FIRST, diag_module_request);
}
