// F3 trace: settings (device configuration, item files, command) and the
// 64 KB RAM ring that keeps recent debug messages for a crash dump. Writers
// reserve their bytes with a compare-and-swap of the write offset and then
// fill them alone, so records of different threads never overlap.
#include <atomic>
#include <cstring>

#include "DALProp.h"
#include "diag.h"
#include "file_seam.h"
#include "msg.h"
#include "msg_tables.h"

namespace {

constexpr uint16_t kCmdF3Config = 0x20E;
constexpr uint8_t kCtrlSave = 0x01;
constexpr uint8_t kCtrlSaveAll = 0x08;
constexpr uint8_t kDetailArgs = 0x01;
constexpr uint8_t kDetailTime = 0x02;
constexpr uint8_t kDetailKeepMask = 0x04;
constexpr uint32_t kSourceItemFiles = 1;
constexpr uint32_t kSourceDevcfg = 2;
constexpr uint32_t kSourceCommand = 3;

std::atomic<uint8_t> g_control{0};
std::atomic<uint8_t> g_detail{0};
std::atomic<uint32_t> save_mask{0};
uint32_t g_base_mask = 0;
uint32_t g_source = 0;
uint8_t g_buf[F3_TRACE_BUF_SIZE];
std::atomic<uint32_t> g_write{0};
std::atomic<uint8_t> g_wrapped{0};
std::atomic<uint32_t> g_hdr_start{0}, g_hdr_done{0};
struct Header {
  uint32_t zero[2];
  const void *self;
  char version[40];
} g_header;

uint32_t rd32(const uint8_t *p) { return (uint32_t)p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24); }

void header_init() {
  uint32_t expected = 0;
  if (g_hdr_done.load() || !g_hdr_start.compare_exchange_strong(expected, 1)) return;
  g_write = 0;
  g_wrapped = 0;
  g_header.zero[0] = g_header.zero[1] = 0;
  g_header.self = &g_header;
  std::memset(g_header.version, 0, sizeof g_header.version);
  std::strncpy(g_header.version, "appsimage", sizeof g_header.version - 1);
  g_hdr_done = 1;
}

void *config_handler(void *req, uint16_t len) {
  if (!req) return diagpkt_alloc_text(DIAG_BAD_PARM_F, req, len);
  auto *q = static_cast<uint8_t *>(req);
  if (len < 8) return diagpkt_alloc_text(DIAG_BAD_LEN_F, req, len);
  if (rd32(q + 4) != 0 || len < 16) return diagpkt_alloc_text(DIAG_BAD_PARM_F, req, len);
  g_source = kSourceCommand;
  diag_f3_trace_set((uint8_t)rd32(q + 8), (uint8_t)rd32(q + 12));
  auto *r = static_cast<uint8_t *>(diagpkt_subsys_alloc(DIAG_SUBSYS_DIAG_SERV, kCmdF3Config, 8));
  if (r) std::memset(r + 4, 0, 4);
  return r;
}

const diagpkt_user_table_entry_type kRows[] = {{kCmdF3Config, kCmdF3Config, config_handler, 0}};
const diagpkt_user_table_type kTbl = {0, 0xFF, DIAG_SUBSYS_DIAG_SERV, 1, 1, -1, kRows};

void put(uint32_t &off, uint8_t b) {
  g_buf[off] = b;
  off = (off + 1) % F3_TRACE_BUF_SIZE;
}

}  // namespace

extern "C" {

void diag_f3_trace_set(uint8_t control, uint8_t detail) {
  g_control = control;
  g_detail = detail;
  const uint32_t m = (uint32_t)detail >> 3;
  save_mask = (detail & kDetailKeepMask) ? (g_base_mask | m) : m;
}

// The device-configuration group "diag_f3_trace" (a string device of the
// board's configuration); false when the group or the word is missing.
static bool devcfg_read(const char *group, const char *name, uint32_t *out) {
  DALSYSPropertyHandle h{};
  DALSYSPropertyVar v{};
  if (DALSYS_GetDALPropertyHandleStr(group, &h) != 0 || DALSYS_GetPropertyValue(&h, name, 0, &v) != 0 ||
      v.type != DALPROP_ATTR_TYPE_UINT32)
    return false;
  *out = static_cast<uint32_t>(v.value);
  return true;
}

void diag_f3_trace_devcfg(void) {
  static constexpr const char *kGroup = "diag_f3_trace";
  uint32_t control = 0, detail = 0;
  if (!devcfg_read(kGroup, "diag_f3_trace_control", &control)) {
    MSG_SPRINTF(MSG_SSID_DIAG, MSG_LEGACY_LOW, "diag_f3_trace_devcfg: cannot read diag_f3_trace_control");
    return;
  }
  if (!(control & kCtrlSave)) {
    diag_f3_trace_set(0, 0);
    return;
  }
  if (!devcfg_read(kGroup, "diag_f3_trace_detail", &detail)) {
    MSG_SPRINTF(MSG_SSID_DIAG, MSG_LEGACY_LOW, "diag_f3_trace_devcfg: cannot read diag_f3_trace_detail");
    return;
  }
  g_source = kSourceDevcfg;
  diag_f3_trace_set(static_cast<uint8_t>(control), static_cast<uint8_t>(detail));
}

// The group "config" (items and their list files); read again once the
// flash file system serves the seam.
void diag_f3_trace_nvcfg(void) {
  static bool hooked = false;
  if (!hooked) {
    hooked = true;
    file_seam_on_backend(diag_f3_trace_nvcfg);
  }
  f3_trace_control_register();
  uint8_t c = g_control, d = g_detail;
  if (f3_trace_nv_read(F3_TRACE_ITEM_CONTROL, 1, &c) != 0) c = g_control;
  if (f3_trace_nv_read(F3_TRACE_ITEM_DETAIL, 1, &d) != 0) d = g_detail;
  if (c != g_control || d != g_detail) {
    g_source = kSourceItemFiles;
    diag_f3_trace_set(c, d);
  }
}

void diag_f3_trace(void) {
  static std::atomic<int> registered{0};
  header_init();
  int expected = 0;
  if (registered.compare_exchange_strong(expected, 1)) diagpkt_tbl_insert(&kTbl);
}

void f3_trace_save(const void *msg, const uint32_t *args, uint32_t nargs, const void *time_source,
                   uint32_t kind, uint32_t extended, const uint32_t *ext_id, uint32_t arg_width) {
  const uint8_t control = g_control.load(std::memory_order_relaxed);
  if (!msg || kind >= 5 || !(control & kCtrlSave) || extended >= 2 || (extended == 1 && !ext_id))
    return;
  if (!(control & kCtrlSaveAll)) {
    uint32_t mask = 0;
    if (kind <= 2)
      mask = static_cast<const msg_const_type *>(msg)->ss_mask;
    else if (kind == 4)
      mask = static_cast<const msg_hash_const_type *>(msg)->ss_mask;
    if (!(mask & save_mask.load(std::memory_order_relaxed))) return;
  }
  header_init();
  const uint8_t detail = g_detail.load(std::memory_order_relaxed);
  if (!args) nargs = 0;
  uint32_t width = 0;
  if ((detail & kDetailArgs) && nargs) {
    if (arg_width >= 1 && arg_width <= 4) {
      width = arg_width;
    } else {
      uint32_t mx = 0;
      for (uint32_t i = 0; i < nargs; i++) mx = args[i] > mx ? args[i] : mx;
      width = mx <= 0xFF ? 1 : mx <= 0xFFFF ? 2 : mx <= 0xFFFFFF ? 3 : 4;
    }
  }
  const bool ts = detail & kDetailTime;
  const uint32_t len = 6 + (extended ? 5 : 0) + 4 + (ts ? 6 : 0) + (width ? nargs * width : 0);
  uint32_t off = g_write.load(), next;
  do {
    next = (off + len) % F3_TRACE_BUF_SIZE;
  } while (!g_write.compare_exchange_weak(off, next));
  if (off + len >= F3_TRACE_BUF_SIZE) g_wrapped = 1;
  uint32_t p = off;
  for (int i = 0; i < 4; i++) put(p, (uint8_t)(F3_TRACE_MARKER >> (8 * i)));
  const uint16_t flags = (uint16_t)((width ? 1 : 0) | (ts ? 2 : 0) | ((width ? (4 - width) : 0) << 2) |
                                    (kind << 4) | (extended ? 0x80 : 0) | ((nargs & 0x1F) << 8) | 0x2000);
  put(p, (uint8_t)flags);
  put(p, (uint8_t)(flags >> 8));
  if (extended) {
    put(p, 1);
    for (int i = 0; i < 4; i++) put(p, (uint8_t)(*ext_id >> (8 * i)));
  }
  const uint32_t addr = kind == 4 ? msg_hash_address(static_cast<const msg_hash_const_type *>(msg))
                                  : (uint32_t)(uintptr_t)msg;
  for (int i = 0; i < 4; i++) put(p, (uint8_t)(addr >> (8 * i)));
  if (ts) {
    uint64_t t = 0;
    if (time_source) {
      const auto *r = static_cast<const uint8_t *>(time_source) + (extended ? 12 : 4);
      for (int i = 0; i < 8; i++) t |= (uint64_t)r[i] << (8 * i);
    } else {
      t = diag_time_stamp() & ~0x3FFull;
    }
    put(p, (uint8_t)(t >> 16));
    put(p, (uint8_t)(t >> 24));
    for (int i = 0; i < 4; i++) put(p, (uint8_t)(t >> (32 + 8 * i)));
  }
  if (width)
    for (uint32_t a = 0; a < nargs; a++)
      for (uint32_t b = 0; b < width; b++) put(p, (uint8_t)(args[a] >> (8 * b)));
}

const uint8_t *f3_trace_buffer(uint32_t *write_offset, uint8_t *wrapped) {
  if (write_offset) *write_offset = g_write;
  if (wrapped) *wrapped = g_wrapped;
  return g_buf;
}
uint32_t f3_trace_save_mask(void) { return save_mask; }
uint32_t f3_trace_settings_source(void) { return g_source; }

}  // extern "C"
