// Diagnostic subsystem 77: the diagnostic tool's reader of the named logs.
//
// Requests are {u8 75, u8 77, u16 command} and then u32 fields ("log" is an
// index from command 0x101); every response is the same 4-byte header and
// u32 fields. The handler runs on the diagnostic task, builds and commits
// its response itself and hands none back to the dispatcher.
//
//   0x100 {}                 -> {1, 0}
//   0x101 {name}             -> {index, status 0 | 13 no such log | 14 no memory}
//   0x102 {log}              -> {log_buffer_reset}
//   0x103 {log, size}        -> {ulog_set_buffer_size}
//   0x104 {start}            -> {result, total, start, count, names[1024]}
//   0x105 {log, mode}        -> {status, length, data[1024]}  (mode 1 binary, else text)
//   0x106 {log, offset}      -> {result, length, header[1024]}
//   0x107 {log}              -> {ulog_disable}
//   0x109 {log}              -> {ulog_trace_off}
//   0x10A / 0x10B {log, u8}  -> {ulog_trace_raw / ulog_trace_text}
//   0x10C {client, word}, 0x10D {client, length, data} -> {result}
//
// Decisions: a request shorter than its fields gets the bad-length error
// (21) with its first bytes; 0x105 for an index that names no log gets the
// bad-parameter error (20) rather than silence, so a tool is never left
// waiting; 0x108, 0x10E and unknown codes get error 20 too. No client of
// 0x10C/0x10D exists: they answer 5 (0x10D with more than 2,048 bytes: 15).
#include <cstring>
#include <initializer_list>

#include "ULogFront.h"
#include "diag.h"
#include "ulog_internal.h"

namespace {

constexpr uint32_t kHdr = 4;
constexpr uint32_t kDataMax = 1024;
constexpr uint32_t kNameSlot = 24;         // the list's cut: a name's share of the response
constexpr uint32_t kTextReserve = 255;     // a text read stops with less room than this
constexpr uint32_t kClientDataMax = 2048;
constexpr uint32_t kClientDataTooLong = 15;
constexpr uint32_t kStatusBinary = 1, kStatusBinaryLoss = 3, kStatusText = 0, kStatusTextLoss = 2;

enum : uint16_t {
  kVersion = 0x100,
  kOpen = 0x101,
  kReset = 0x102,
  kSetSize = 0x103,
  kNames = 0x104,
  kRead = 0x105,
  kHeader = 0x106,
  kDisable = 0x107,
  kTraceOff = 0x109,
  kTraceRaw = 0x10A,
  kTraceText = 0x10B,
  kClientWord = 0x10C,
  kClientData = 0x10D,
  kLast = 0x10E,
};

uint32_t rd32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void wr32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

void error(uint8_t code, const void *req, uint16_t len) { diagpkt_rsp_commit(diagpkt_alloc_text(code, req, len)); }

// A response of body bytes after the echoed header; null without memory.
uint8_t *response(uint16_t cmd, uint32_t body) {
  auto *r = static_cast<uint8_t *>(diagpkt_subsys_alloc(ULOG_DIAG_SUBSYS_ID, cmd, kHdr + body));
  return r ? r + kHdr : nullptr;
}
void commit(uint8_t *body) { diagpkt_rsp_commit(body - kHdr); }

// Answers {v...} as u32 words.
void words(uint16_t cmd, std::initializer_list<uint32_t> v) {
  uint8_t *r = response(cmd, (uint32_t)(4 * v.size()));
  if (r == nullptr) return;
  uint32_t o = 0;
  for (uint32_t x : v) wr32(r + 4 * o++, x);
  commit(r);
}

void open_by_name(const uint8_t *q, uint16_t len) {
  char name[ULOG_NAME_MAX] = {};
  const uint32_t n = len - kHdr < ULOG_NAME_MAX - 1 ? len - kHdr : ULOG_NAME_MAX - 1;
  std::memcpy(name, q + kHdr, n);
  ULogHandle h = ULogCore_FindLog(name);
  if (h == nullptr) return words(kOpen, {0, ULOG_ERR_NOT_FOUND});
  const uint32_t index = ulog_index_get(h);
  if (index == 0) return words(kOpen, {0, ULOG_ERR_NO_INDEX});
  ulog_read_restart(h);
  words(kOpen, {index, ULOG_OK});
}

void name_list(uint32_t start) {
  uint8_t *r = response(kNames, 16 + kDataMax);
  if (r == nullptr) return;
  uint32_t total = 0, count = 0;
  const int rc = ulog_name_list(start, &total, kDataMax, &count, reinterpret_cast<char *>(r + 16));
  wr32(r, (uint32_t)rc);
  wr32(r + 4, total);
  wr32(r + 8, start);
  wr32(r + 12, count);
  if (kHdr + 16 + kNameSlot * count < kHdr + 16 + kDataMax) diagpkt_shorten(r - kHdr, kHdr + 16 + kNameSlot * count);
  commit(r);
}

void read_log(const void *req, uint16_t len, ULogHandle h, uint32_t mode) {
  if (h == nullptr) return error(DIAG_BAD_PARM_F, req, len);
  uint8_t *r = response(kRead, 8 + kDataMax);
  if (r == nullptr) return;
  char *data = reinterpret_cast<char *>(r + 8);
  if (mode == 1) {
    uint32_t n = 0;
    const int rc = ulog_read(h, kDataMax, data, &n);
    wr32(r, rc == ULOG_ERR_LOSS ? kStatusBinaryLoss : kStatusBinary);
    wr32(r + 4, n);
    return commit(r);
  }
  static char msg[kDataMax];  // the diagnostic task is the one caller
  uint32_t o = 0;
  int rc = ULOG_OK;
  data[0] = 0;
  while (kDataMax - o >= kTextReserve) {
    uint32_t n = 0;
    rc = ulog_read_messages(h, sizeof msg, msg, &n, 1);
    if (n <= 4) break;
    uint32_t used = 0;
    ulog_message_to_text(h, msg + 4, data + o, kDataMax - o, &used);
    o += (uint32_t)std::strlen(data + o);
    if (rc == ULOG_ERR_LOSS) break;
  }
  wr32(r, rc == ULOG_ERR_LOSS ? kStatusTextLoss : kStatusText);
  wr32(r + 4, o);
  diagpkt_shorten(r - kHdr, kHdr + 8 + o + 1);
  commit(r);
}

void header_copy(ULogHandle h, uint32_t offset) {
  uint8_t *r = response(kHeader, 8 + kDataMax);
  if (r == nullptr) return;
  uint32_t n = 0;
  const int rc = ulog_header_copy(h, offset, reinterpret_cast<char *>(r + 8), kDataMax, &n);
  wr32(r, (uint32_t)rc);
  wr32(r + 4, n);
  commit(r);
}

// The u32 field i after the header (the caller checked the length).
uint32_t field(const uint8_t *q, uint32_t i) { return rd32(q + kHdr + 4 * i); }

void *handler(void *req, uint16_t len) {
  const auto *q = static_cast<const uint8_t *>(req);
  if (len < kHdr) {
    error(DIAG_BAD_LEN_F, req, len);
    return nullptr;
  }
  const uint16_t cmd = diagpkt_subsys_get_cmd_code(req);
  // Fields each command needs (bytes after the header).
  uint32_t need = 0;
  switch (cmd) {
    case kReset: case kDisable: case kTraceOff: case kNames: need = 4; break;
    case kSetSize: case kRead: case kHeader: case kClientWord: need = 8; break;
    case kTraceRaw: case kTraceText: need = 5; break;
    case kClientData: need = 8; break;
    case kOpen: need = 1; break;
    default: break;
  }
  if (len < kHdr + need) {
    error(DIAG_BAD_LEN_F, req, len);
    return nullptr;
  }
  auto log = [q] { return ulog_index_lookup(field(q, 0)); };
  switch (cmd) {
    case kVersion: words(cmd, {1, 0}); break;
    case kOpen: open_by_name(q, len); break;
    case kReset: words(cmd, {(uint32_t)log_buffer_reset(log())}); break;
    case kSetSize: words(cmd, {(uint32_t)ulog_set_buffer_size(log(), field(q, 1))}); break;
    case kNames: name_list(field(q, 0)); break;
    case kRead: read_log(req, len, log(), field(q, 1)); break;
    case kHeader: header_copy(log(), field(q, 1)); break;
    case kDisable: words(cmd, {(uint32_t)ulog_disable(log())}); break;
    case kTraceOff: words(cmd, {(uint32_t)ulog_trace_off(log())}); break;
    case kTraceRaw: words(cmd, {(uint32_t)ulog_trace_raw(log(), q[kHdr + 4])}); break;
    case kTraceText: words(cmd, {(uint32_t)ulog_trace_text(log(), q[kHdr + 4])}); break;
    case kClientWord: words(cmd, {(uint32_t)ULOG_ERR_NO_CLIENT}); break;
    case kClientData:
      words(cmd, {field(q, 1) > kClientDataMax ? kClientDataTooLong : (uint32_t)ULOG_ERR_NO_CLIENT});
      break;
    default: error(DIAG_BAD_PARM_F, req, len); break;
  }
  return nullptr;
}

const diagpkt_user_table_entry_type kRows[] = {{kVersion, kLast, handler, 0}};
diagpkt_user_table_type g_table = {0, 0xFF, ULOG_DIAG_SUBSYS_ID, 1, 0xFF, -1, kRows};

}  // namespace

extern "C" {

void ulog_diag_register(void) {
  static bool registered = false;
  if (registered) return;
  registered = true;
  diagpkt_tbl_register(&g_table);
}

void ulog_backend_init(void) { ulog_diag_register(); }

}  // extern "C"
