// AT#NIPDCFG, #NIPDCONN, #NIPDSEND, #NIPDRECV and the unsolicited
// "#NIPDSRING: <len>": a non-IP data call on one cid for the host, with the
// received blocks queued until #NIPDRECV reads them.
//
// The receive queue is filled by the data service's task (event
// callback) and emptied by the module's AT task; one mutex guards it and
// the counters. Its bound: kQueueBlocksMax blocks and kQueueBytesMax bytes;
// a block past either is dropped (traced, no unsolicited code), so a host
// that never reads cannot exhaust the heap.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "atnet.h"
#include "hw/hw.h"
#include "ymra_nipd.h"
#include "ymra_nv.h"
#include "ymra_trace.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

#define TRACE_ERR(...) YMRA_TRACE(TC_NET, YMRA_TRACE_LEVEL_ERROR, __VA_ARGS__)
#define TRACE_INFO(...) YMRA_TRACE(TC_NET, YMRA_TRACE_LEVEL_INFO, __VA_ARGS__)

constexpr int32_t kCmeNotAllowed = 3, kCmeSyntax = 4, kCmeNoMemory = 23;
constexpr uint32_t kCidMax = 6, kAuthMax = 127, kSendTextMax = 100, kRecvMax = 1024;
constexpr uint32_t kConnectTries = 10, kConnectWaitMs = 3000, kNvWaitMs = 5000;
constexpr uint32_t kQueueBlocksMax = 64, kQueueBytesMax = 64 * 1024;
constexpr uint32_t kNvCarrier = 50107, kNvCommandsOff = 90000;
constexpr uint32_t kNvBit = 1u << 1;
constexpr uint8_t kTechnologyWithNipd = 4;

struct State {
  zelt_mutex_t m;  // queue, current block and counters
  uint8_t option = 0, cid = 1, nv_90000 = 0;
  std::string user, password;
  bool have_auth = false;
  char carrier[4] = {};
  std::deque<std::vector<uint8_t>> queue;
  uint32_t queued_bytes = 0;
  std::vector<uint8_t> current;
  uint32_t offset = 0, received = 0, read = 0;
  ymra_nipd_handle nipd = nullptr;
  ymra_atp_handle_t atp = nullptr;
  atptask_handle_t task = nullptr;
  State() { zelt_pimutex_init(&m); }
};

// The state belongs to one boot (its mutex and AT task are objects of the
// boot's kernel): a later boot's first use makes it afresh.
State *g_state = nullptr;
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  delete g_state;
  g_state = nullptr;
});

State &S() {
  if (!g_state) g_state = new State();
  return *g_state;
}

void done(ymra_atp_handle_t h, uint8_t i, int32_t cme) {
  if (cme == 0) ymra_atp_release(h, i, YMRA_ATP_RESULT_OK, -1, nullptr);
  else ymra_atp_release(h, i, YMRA_ATP_RESULT_CME, cme, nullptr);
}

bool digits(const char *s) {
  if (s == nullptr || *s == 0) return false;
  for (; *s; s++)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// One decimal digit after leading zeros are removed ("0" stays).
bool one_digit(const char *s, uint8_t &out) {
  if (!digits(s)) return false;
  while (s[0] == '0' && s[1]) s++;
  if (s[1] != 0) return false;
  out = (uint8_t)(s[0] - '0');
  return true;
}

// The text without its double quotes, when it has them.
std::string unquoted(const char *s) {
  std::string t = s ? s : "";
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
  return t;
}

void free_received() {
  zelt_lock_guard g(S().m);
  S().queue.clear();
  S().queued_bytes = 0;
  S().current.clear();
  S().offset = S().read = S().received = 0;
}

void atnipd_disconnect() {
  {
    zelt_lock_guard g(S().m);
    S().queue.clear();
    S().queued_bytes = 0;
  }
  ymra_nipd_deactivate(S().nipd, S().cid);
  free_received();
}

uint8_t state_of(uint8_t cid) {
  uint8_t st = 0;
  ymra_nipd_get_state(S().nipd, cid, &st);
  return st;
}

bool atnipd_connect() {
  const uint8_t cid = S().cid;
  for (uint32_t i = 0; state_of(cid) != 1 && i < kConnectTries; i++) {
    ymra_nipd_release(S().nipd, cid);
    ymra_nipd_activate(S().nipd, cid, S().have_auth ? S().user.c_str() : nullptr,
                       S().have_auth ? S().password.c_str() : nullptr, S().option);
    zelt_sleep_timetick(hw::ms_to_ticks(kConnectWaitMs));
  }
  return state_of(cid) == 1;
}

void atnipd_event_cb(ymra_nipd_handle, YMRA_NIPD_EVENT event, const void *data, uint32_t len, uint8_t, void *) {
  if (event == YMRA_NIPD_EVENT_DOWN) {
    atnipd_disconnect();
    return;
  }
  if (event != YMRA_NIPD_EVENT_DATA || len == 0) return;
  if (data == nullptr) {
    TRACE_ERR("_nipd_add_cmd_list NULL data\n");
    return;
  }
  {
    zelt_lock_guard g(S().m);
    if (S().queue.size() >= kQueueBlocksMax || S().queued_bytes + len > kQueueBytesMax) {
      TRACE_ERR("_nipd_add_cmd_list queue full, block of %u dropped", (unsigned)len);
      return;
    }
    const auto *p = static_cast<const uint8_t *>(data);
    S().queue.emplace_back(p, p + len);
    S().queued_bytes += len;
    S().received += len;
  }
  char urc[32];
  std::snprintf(urc, sizeof urc, "#NIPDSRING: %u", (unsigned)len);
  ymra_atp_unsolicited_broadcast(S().atp, urc, 0);
}

// The oldest queued block becomes the current one; false when none is
// left. The caller holds the state lock.
bool atnipd_pop_item() {
  State &s = S();
  if (s.queue.empty()) return false;
  s.current = std::move(s.queue.front());
  s.queue.pop_front();
  s.queued_bytes -= (uint32_t)s.current.size();
  s.offset = 0;
  return true;
}

// Up to want queued bytes into out, oldest first.
uint32_t atnipd_read_queue(uint8_t *out, uint32_t want) {
  zelt_lock_guard g(S().m);
  State &s = S();
  uint32_t got = 0;
  while (got < want) {
    if (s.current.empty() && !atnipd_pop_item()) break;
    const uint32_t n = std::min(want - got, (uint32_t)s.current.size() - s.offset);
    std::memcpy(out + got, s.current.data() + s.offset, n);
    got += n;
    s.offset += n;
    if (s.offset == s.current.size()) {
      s.current.clear();
      s.offset = 0;
    }
  }
  s.read += got;
  return got;
}

// ---- commands -----------------------------------------------------------------

int32_t cfg_set(const ymra_atp_request_t &r) {
  if (r.count < 2 || r.count > 6) return kCmeSyntax;
  uint8_t option = 0, cid = 0;
  if (!one_digit(r.params[0], option) || option > 1 || !one_digit(r.params[1], cid) || cid < 1 || cid > kCidMax)
    return kCmeSyntax;
  for (uint16_t k = 4; k < r.count; k++)
    if (r.params[k][0] != 0 && std::strcmp(r.params[k], "0") != 0) return kCmeSyntax;
  std::string user = r.count >= 3 ? unquoted(r.params[2]) : "";
  std::string password = r.count >= 4 ? unquoted(r.params[3]) : "";
  if (!user.empty()) {
    if (password.empty() || user.size() > kAuthMax || password.size() > kAuthMax) return kCmeSyntax;
    S().user = user;
    S().password = password;
    S().have_auth = true;
  }
  std::fill(password.begin(), password.end(), 0);
  S().option = option;
  S().cid = cid;
  return 0;
}

void at_nipdcfg(ymra_atp_handle_t h, uint8_t i) {
  ymra_atp_request_t *r = nullptr;
  if (ymra_atp_get_input_data(h, i, &r) != 1 || r == nullptr) return done(h, i, kCmeSyntax);
  char line[200];
  switch (r->type) {
    case YMRA_ATP_CMD_SET: return done(h, i, cfg_set(*r));
    case YMRA_ATP_CMD_READ:
      // The password is never shown.
      std::snprintf(line, sizeof line, "#NIPDCFG: %d,%d,\"%s\",0,0", (int)S().option, (int)S().cid,
                    S().have_auth ? S().user.c_str() : "");
      ymra_atp_msgout(h, i, line);
      return done(h, i, 0);
    case YMRA_ATP_CMD_TEST:
      std::snprintf(line, sizeof line, "#NIPDCFG: (0,1),(1-%d),%d,%d,(0),(0)", (int)kCidMax, (int)kAuthMax,
                    (int)kAuthMax);
      ymra_atp_msgout(h, i, line);
      return done(h, i, 0);
    case YMRA_ATP_CMD_NOPAR: return done(h, i, 0);
    default: return done(h, i, kCmeSyntax);
  }
}

void at_nipdconn(ymra_atp_handle_t h, uint8_t i) {
  ymra_atp_request_t *r = nullptr;
  if (ymra_atp_get_input_data(h, i, &r) != 1 || r == nullptr) return done(h, i, kCmeSyntax);
  char line[32];
  switch (r->type) {
    case YMRA_ATP_CMD_SET: {
      uint8_t mode = 0;
      if (r->count != 1 || !one_digit(r->params[0], mode) || mode > 1) return done(h, i, kCmeSyntax);
      if (mode == 0) {
        atnipd_disconnect();
        return done(h, i, 0);
      }
      return done(h, i, atnipd_connect() ? 0 : kCmeNotAllowed);
    }
    case YMRA_ATP_CMD_READ:
      std::snprintf(line, sizeof line, "#NIPDCONN: %d", (int)state_of(S().cid));
      ymra_atp_msgout(h, i, line);
      return done(h, i, 0);
    case YMRA_ATP_CMD_TEST: ymra_atp_msgout(h, i, "#NIPDCONN: (0,1)"); return done(h, i, 0);
    default: return done(h, i, kCmeSyntax);
  }
}

int nibble(char c) {
  return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

int32_t send_set(const ymra_atp_request_t &r) {
  if (r.count < 2 || r.count > 3) return kCmeSyntax;
  uint8_t format = 0;
  if (r.params[0][0] != 0 && !one_digit(r.params[0], format)) return kCmeSyntax;
  const std::string text = unquoted(r.params[1]);
  if (text.size() > kSendTextMax) return kCmeSyntax;
  uint32_t rai = 0;
  if (r.count == 3 && r.params[2][0] != 0) {
    if (!digits(r.params[2])) return kCmeSyntax;
    rai = (uint32_t)std::strtoul(r.params[2], nullptr, 10);
    if (std::strlen(r.params[2]) > 3 || rai > 2) return kCmeNotAllowed;
  }
  std::vector<uint8_t> data;
  if (format == 1) {
    // Pairs of digits; an odd last digit is dropped.
    for (size_t k = 0; k + 1 < text.size(); k += 2) {
      const int hi = nibble(text[k]), lo = nibble(text[k + 1]);
      if (hi < 0 || lo < 0) return kCmeSyntax;
      data.push_back((uint8_t)(hi << 4 | lo));
    }
  } else {
    data.assign(text.begin(), text.end());
  }
  if (rai != 0 && ymra_nipd_set_rai(S().nipd, S().cid, rai) != 1) {
    TRACE_ERR("%s RAI set failed", "NIPDSENDCallback");
    return kCmeSyntax;
  }
  return ymra_nipd_send(S().nipd, S().cid, data.data(), (uint32_t)data.size()) == 1 ? 0 : kCmeNotAllowed;
}

void at_nipdsend(ymra_atp_handle_t h, uint8_t i) {
  ymra_atp_request_t *r = nullptr;
  if (ymra_atp_get_input_data(h, i, &r) != 1 || r == nullptr) return done(h, i, kCmeSyntax);
  if (r->type == YMRA_ATP_CMD_SET) return done(h, i, send_set(*r));
  if (r->type == YMRA_ATP_CMD_TEST) {
    char line[48];
    std::snprintf(line, sizeof line, "#NIPDSEND: (0,1),%d,(%d-%d)", (int)kSendTextMax, 0, 2);
    ymra_atp_msgout(h, i, line);
    return done(h, i, 0);
  }
  done(h, i, kCmeSyntax);
}

void at_nipdrecv(ymra_atp_handle_t h, uint8_t i) {
  ymra_atp_request_t *r = nullptr;
  if (ymra_atp_get_input_data(h, i, &r) != 1 || r == nullptr) return done(h, i, kCmeSyntax);
  if (r->type == YMRA_ATP_CMD_TEST) {
    char line[32];
    std::snprintf(line, sizeof line, "#NIPDRECV: (0-%d)", (int)kRecvMax);
    ymra_atp_msgout(h, i, line);
    return done(h, i, 0);
  }
  if (r->type != YMRA_ATP_CMD_SET || r->count < 1 || r->count > 2 || !digits(r->params[0]) ||
      (r->count == 2 && !digits(r->params[1])) || std::strlen(r->params[0]) > 5)
    return done(h, i, kCmeSyntax);
  const uint32_t len = (uint32_t)std::strtoul(r->params[0], nullptr, 10);
  const bool hex = r->count == 2 && std::strtoul(r->params[1], nullptr, 10) == 1;
  if (len == 0) {
    uint32_t rx, rd;
    {
      zelt_lock_guard g(S().m);
      rx = S().received;
      rd = S().read;
    }
    char line[64];
    std::snprintf(line, sizeof line, "#NIPDRECV: %u,%u,%u", (unsigned)rx, (unsigned)rd, (unsigned)(rx - rd));
    ymra_atp_msgout(h, i, line);
    return done(h, i, 0);
  }
  if (len > kRecvMax) return done(h, i, kCmeSyntax);
  std::vector<uint8_t> buf(len);
  const uint32_t got = atnipd_read_queue(buf.data(), len);
  if (got == 0) return done(h, i, kCmeNotAllowed);
  std::string line = "#NIPDRECV: " + std::to_string(got) + ",";
  if (hex) {
    static const char kHex[] = "0123456789ABCDEF";
    for (uint32_t k = 0; k < got; k++) {
      line += kHex[buf[k] >> 4];
      line += kHex[buf[k] & 0xF];
    }
  } else {
    line.append(reinterpret_cast<const char *>(buf.data()), strnlen(reinterpret_cast<const char *>(buf.data()), got));
  }
  ymra_atp_msgout(h, i, line.c_str());
  done(h, i, 0);
}

// ---- NV items ---------------------------------------------------------------------

// One read of an NV item, its answer waited for at most 5 s (the default
// stands otherwise). The record outlives a late answer: it is static, and
// reads run one at a time at start-up.
struct NvRead {
  zelt_signal_t sig;
  uint8_t buf[8];
  uint32_t len;
  bool ok;
};

void nv_cb(YMRA_NV_HANDLE *, uint32_t event, uint32_t, void *record, void *user) {
  auto *rd = static_cast<NvRead *>(user);
  if (event != YMRA_NV_EV_READ) {
    TRACE_ERR("nv_ind_cb wrong nv event");
    return;
  }
  if (record == nullptr) {
    TRACE_ERR("nvCallback: resp_struct NULL");
  } else {
    const auto *ev = static_cast<YMRA_NV_READ_EVENT *>(record);
    if (!ev->success || ev->data == nullptr) TRACE_ERR("NV read ERROR: Data NULL");
    else {
      rd->len = std::min<uint32_t>(ev->length, sizeof rd->buf);
      std::memcpy(rd->buf, ev->data, rd->len);
      rd->ok = true;
    }
  }
  zelt_signal_set(&rd->sig, kNvBit);
}

bool nv_read(uint32_t item, uint32_t max, uint8_t *out, uint32_t *len) {
  static NvRead rd;
  static const bool made = (zelt_signal_init(&rd.sig), true);
  (void)made;
  static uint8_t dst[8];
  YMRA_NV_HANDLE *nv = nullptr;
  if (ymra_nv_init(&nv, nv_cb, &rd) != 1 || nv == nullptr) {
    TRACE_ERR("ymra_nv_init error");
    return false;
  }
  zelt_signal_clear(&rd.sig, kNvBit);
  rd.ok = false;
  rd.len = 0;
  bool ok = false;
  // Only the bytes kept are read: the read checks the item's size itself,
  // and asking it first was one more modem round trip per item.
  if (ymra_nv_read(nv, item, max, dst) != 1) {
    TRACE_ERR("ymra_nv_read error");
  } else {
    uint32_t bits = 0;
    ok = zelt_signal_wait_timed(&rd.sig, kNvBit, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR, &bits,
                                hw::ms_to_ticks(kNvWaitMs)) == 0 &&
         rd.ok;
  }
  if (ok) {
    *len = std::min(rd.len, max);
    std::memcpy(out, rd.buf, *len);
  }
  if (ymra_nv_deinit(nv) != 1) TRACE_ERR("ymra_nv_deinit failed");
  return ok;
}

// The carrier name item (at most 3 characters) into the state; false when
// it cannot be read.
bool atnipd_read_carrier_name() {
  uint8_t b[8] = {};
  uint32_t n = 0;
  if (!nv_read(kNvCarrier, 3, b, &n)) return false;
  std::memcpy(S().carrier, b, std::min<uint32_t>(n, 3));
  return true;
}

// The one-byte technology item into the state; false when it cannot be
// read.
bool atnipd_read_nv_90000() {
  uint8_t b[8] = {};
  uint32_t n = 0;
  if (!(nv_read(kNvCommandsOff, 1, b, &n) && n == 1)) return false;
  S().nv_90000 = b[0];
  return true;
}

}  // namespace

extern "C" void app_init_NIPD(ymra_atp_handle_t h) {
  TRACE_INFO("app_init_NIPD");
  State &s = S();
  s.atp = h;
  if (atnipd_read_carrier_name() && std::strcmp(s.carrier, "VZW") == 0) s.cid = 3;
  if (!s.task && atptask_init(&s.task, 0, 0) != 1) {
    s.task = nullptr;
    return;
  }
  // The module's technology item: values 0..3 are builds without non-IP
  // data, and then the commands do not exist.
  const bool read = atnipd_read_nv_90000();
  if (!(read && s.nv_90000 < kTechnologyWithNipd)) {
    atptask_register(h, "#NIPDCFG", 3, at_nipdcfg, nullptr, s.task);
    atptask_register(h, "#NIPDCONN", 0, at_nipdconn, nullptr, s.task);
    atptask_register(h, "#NIPDSEND", 0, at_nipdsend, nullptr, s.task);
    atptask_register(h, "#NIPDRECV", 0, at_nipdrecv, nullptr, s.task);
  }
  if (s.nipd == nullptr && ymra_nipd_init(&s.nipd, atnipd_event_cb, nullptr) != 1) TRACE_ERR("atnipd_init_handle error");
}
