// The #HTTP commands: registration on the AT HTTP task, the handlers
// (checks, then a request handed to the exchange's engine) and the
// delegations that turn the engine's result codes into the command's end.
// Every handler ends its command once, unless it leaves it waiting for the
// engine, whose result a delegation turns into the end.
#include <cstdio>
#include <cstring>

#include "at_utils.h"
#include "athttp_internal.h"
#include "atpdp.h"
#include "atssl.h"
#include "memheap.h"
#include "zelt_boot.h"

namespace {

atptask_handle_t g_task = nullptr;
// The AT task is a thread of one boot's kernel: a later boot makes its own.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_task = nullptr; });

struct Cmd {
  ymra_atp_handle_t h;
  uint8_t i;
  ymra_atp_request_t *r = nullptr;
  const char *arg(uint32_t n) const { return n < r->count ? r->params[n] : ""; }
  bool given(uint32_t n) const { return n < r->count && r->params[n][0]; }
  uint32_t count() const { return r->count; }
  uint8_t form() const { return r->type; }
  void ok() const { ymra_atp_release(h, i, YMRA_ATP_RESULT_OK, -1, nullptr); }
  void cme(int32_t code) const { ymra_atp_release(h, i, YMRA_ATP_RESULT_CME, code, nullptr); }
  void line(const char *text) const { ymra_atp_msgout(h, i, text); }
};

template <typename F>
void with_cmd(ymra_atp_handle_t h, uint8_t i, F body) {
  Cmd c{h, i};
  if (!h) {
    HTTP_ERR("[%s] ERROR NULL handle", "athttp");
    ymra_atp_release(h, i, YMRA_ATP_RESULT_CME, 3, nullptr);
    return;
  }
  if (ymra_atp_get_input_data(h, i, &c.r) != 1 || !c.r) return c.cme(3);
  body(c);
}

// A string parameter bare or in one pair of quotes, at most max characters.
bool text_param(const char *t, char *dest, size_t max) { return at_param_unquote(t, dest, max + 1) == 1; }

// Single digit or empty: -1 not one; else the value (empty gives dflt).
int32_t digit(const char *t, int32_t dflt) {
  if (at_utils_digit_or_empty(t) != 1) return -1;
  return t[0] ? t[0] - '0' : dflt;
}

// A decimal number: -1 not one (or over 32 bits).
int64_t number(const char *t) {
  uint32_t v = 0;
  if (at_utils_is_number(t) != 1 || std::strlen(t) > 10 || strToUL(t, &v) != AT_STR_OK) return -1;
  return v;
}

char *dup_text(const char *t) {
  const size_t n = std::strlen(t);
  auto *d = static_cast<char *>(ymra_os_malloc((uint32_t)n + 1));
  if (d) std::memcpy(d, t, n + 1);
  return d;
}

ATHTTPTaskSync *sync_rec() { return *athttp_sync_var(); }

void close_exchange() {
  ATHTTPTaskSync *s = sync_rec();
  if (s && athttp_utils_deinit_sync(s->profile) != 1) HTTP_ERR("[%s] ERROR deinit failed", "athttp");
}

bool context_up(uint8_t cid) {
  uint8_t *up = nullptr;
  return atpdp_utils_sgact_get_var(ATPDP_VAR_UP, cid, &up) == 1 && up && *up == 1;
}

// Hands the request to the exchange: phase 1, the message, the waiting
// mode. Failures end the command.
void hand_over(const Cmd &c, ATHTTP_req *req, uint32_t type, bool opened) {
  ATHTTPTaskSync *s = sync_rec();
  s->phase = kPhaseWaiting;
  if (iphttp_post(type, req) != 1) {
    athttp_utils_clean_req_resources(&req);
    s->phase = kPhaseIdle;
    if (opened) close_exchange();
    return c.cme(23);
  }
  ymra_atp_change_input_mode(c.h, c.i, YMRA_ATP_MODE_PENDING);
}

// Opens the exchange for a request of profile p; false when the command
// has been ended.
bool open_exchange(const Cmd &c, int16_t p) {
  const int32_t rc = athttp_utils_init_sync(c.h, c.i, p);
  if (rc == 1) return true;
  c.cme(rc == -23 ? 23 : 3);
  return false;
}

ATHTTP_req *new_req(const Cmd &c, int16_t p, int32_t command) {
  auto *req = static_cast<ATHTTP_req *>(ymra_os_calloc(sizeof(ATHTTP_req)));
  if (!req) return nullptr;
  req->profile = p;
  req->instance = c.i;
  req->command = command;
  return req;
}

// A single digit (or empty, 0) of at most max into *v; false when the
// command has been ended (3 not a digit, 36 over max).
bool digit_upto(const Cmd &c, const char *t, int32_t max, int32_t *v) {
  *v = digit(t, 0);
  if (*v < 0) return c.cme(3), false;
  if (*v > max) return c.cme(36), false;
  return true;
}

// A decimal number from lo to hi into *v; false when the command has been
// ended (3 not a number, 36 out of range).
bool number_in(const Cmd &c, const char *t, int64_t lo, int64_t hi, int64_t *v) {
  if ((*v = number(t)) < 0) return c.cme(3), false;
  if (*v < lo || *v > hi) return c.cme(36), false;
  return true;
}

// The forms of a command that only acts: its test reply, and the set form
// with lo to hi parameters; false when the command has been ended.
bool set_form(const Cmd &c, const char *test, uint32_t lo, uint32_t hi) {
  if (c.form() == YMRA_ATP_CMD_TEST) {
    c.line(test);
    c.ok();
    return false;
  }
  if (c.form() != YMRA_ATP_CMD_SET || c.count() < lo || c.count() > hi) return c.cme(4), false;
  return true;
}

// The profile of a request that opens an exchange (#HTTPQRY, #HTTPSND):
// one of 0 to 2 whose context is up, the exchange opened; false when the
// command has been ended.
bool open_profile(const Cmd &c, int32_t *prof_id) {
  if (!digit_upto(c, c.arg(0), 2, prof_id)) return false;
  const ATHTTP_cfg *g = athttp_profile((uint32_t)*prof_id);
  if (!g) return c.cme(36), false;
  if (!context_up(g->cid)) return c.cme(556), false;
  return open_exchange(c, (int16_t)*prof_id);
}

// Profile and exchange checks shared by #HTTPRCV and #HTTPRCVOTA.
bool exchange_ready(const Cmd &c, int16_t *p) {
  int32_t prof_id = 0;
  if (!digit_upto(c, c.arg(0), 2, &prof_id)) return false;
  ATHTTPTaskSync *s = sync_rec();
  if (!s || s->phase != kPhaseIdle) return c.cme(3), false;
  *p = (int16_t)prof_id;
  return true;
}

// ---- #HTTPCFG --------------------------------------------------------------
void athttp_cfg_cb(ymra_atp_handle_t h, uint8_t i) {
  with_cmd(h, i, [](Cmd &c) {
    char text[600];
    switch (c.form()) {
      case YMRA_ATP_CMD_TEST:
        std::snprintf(text, sizeof text,
                      "%s: (%d-%d),%d,(%d-%d),(%d,%d),%d,%d,(%d,%d),(%d-%d),(%d-%d),(%d-%d),(0),(0)", "#HTTPCFG", 0,
                      2, 63, 1, 65535, 0, 1, 50, 250, 0, 1, 1, 65535, 1, 6, 0, 1500);
        c.line(text);
        return c.ok();
      case YMRA_ATP_CMD_READ:
        for (uint32_t p = 0; p < ATHTTP_PROFILES; p++) {
          const ATHTTP_cfg *g = athttp_profile(p);
          std::snprintf(text, sizeof text, "%s: %d,\"%s\",%d,%d,\"%s\",\"******\",%d,%d,%d,%u,0,0", "#HTTPCFG", (int)p,
                        g->server, g->port, g->auth, g->user, g->ssl, g->timeout, g->cid, (unsigned)g->pkt);
          c.line(text);
        }
        return c.ok();
      case YMRA_ATP_CMD_SET: break;
      default: return c.cme(4);
    }
    if (c.count() < 1 || c.count() > 12) return c.cme(4);
    char server_address[ATHTTP_SERVER_MAX + 1] = {}, username[ATHTTP_USER_MAX + 1] = {};
    char password[ATHTTP_PASSWORD_MAX + 1] = {};
    int64_t port = -1, timeOut = -1, CID = -1, pktSz = -1;
    int32_t auth_type = -1, ssl_enabled = -1;
    // From the last parameter given down to the first.
    for (uint32_t k = c.count(); k-- > 0;) {
      const char *t = c.arg(k);
      if (!t[0] && k != 0) continue;
      switch (k) {
        case 11:
        case 10: {
          int32_t d = 0;
          if (!digit_upto(c, t, 0, &d)) return;
          break;
        }
        case 9:
          if (!number_in(c, t, 0, ATHTTP_PKT_MAX, &pktSz)) return;
          break;
        case 8:
          if (!number_in(c, t, 1, ATPDP_CID_MAX, &CID)) return;
          break;
        case 7:
          if (!number_in(c, t, 1, 65535, &timeOut)) return;
          break;
        case 6:
          if (!digit_upto(c, t, 1, &ssl_enabled)) return;
          break;
        case 5:
          if (!text_param(t, password, ATHTTP_PASSWORD_MAX)) return c.cme(3);
          break;
        case 4:
          if (!text_param(t, username, ATHTTP_USER_MAX)) return c.cme(3);
          break;
        case 3:
          if (!digit_upto(c, t, 1, &auth_type)) return;
          break;
        case 2:
          if (!number_in(c, t, 1, 65535, &port)) return;
          break;
        case 1:
          if (!text_param(t, server_address, ATHTTP_SERVER_MAX)) return c.cme(3);
          break;
        case 0: {
          int32_t d = 0;
          if (!digit_upto(c, t, 2, &d)) return;
          break;
        }
      }
    }
    const uint32_t prof_id = (uint32_t)digit(c.arg(0), 0);
    ATHTTP_cfg *g = athttp_profile(prof_id);
    if (!g) return c.cme(23);
    ATHTTP_cfg next = *g;
    if (c.count() == 1) {
      if (athttps_utils_get_default_config(prof_id, &next) != 1) return c.cme(4);
      ssl_enabled = next.ssl;
    } else {
      if (c.given(1)) std::memcpy(next.server, server_address, sizeof server_address);
      if (port >= 0) next.port = (uint16_t)port;
      if (auth_type >= 0) next.auth = (uint16_t)auth_type;
      if (c.given(4)) std::memcpy(next.user, username, sizeof username);
      if (c.given(5)) std::memcpy(next.password, password, sizeof password);
      if (timeOut >= 0) next.timeout = (uint16_t)timeOut;
      if (CID >= 0) next.cid = (uint8_t)CID;
      if (pktSz >= 0) next.pkt = (uint16_t)(pktSz == 0 ? ATHTTP_PKT_DEFAULT : pktSz);
    }
    volatile char *w = password;
    for (size_t k = 0; k < sizeof password; k++) w[k] = 0;
    if (ssl_enabled == 0 && g->ssl == 1 && atssl_utils_unlock_instance(1, ATSSL_OWNER_HTTP) != 1) return c.cme(1002);
    if (ssl_enabled == 1 && atssl_utils_lock_instance(1, ATSSL_OWNER_HTTP) != 1) return c.cme(1003);
    if (ssl_enabled >= 0) next.ssl = (uint16_t)ssl_enabled;
    *g = next;
    volatile uint8_t *wn = reinterpret_cast<uint8_t *>(&next);
    for (size_t k = 0; k < sizeof next; k++) wn[k] = 0;
    if (athttp_utils_fs_write_config(prof_id, g, 0) != 1) return c.cme(23);
    c.ok();
  });
}

// ---- #HTTPQRY --------------------------------------------------------------
void athttp_qry_cb(ymra_atp_handle_t h, uint8_t i) {
  with_cmd(h, i, [](Cmd &c) {
    if (!set_form(c, "#HTTPQRY: (0-2),(0-2),200,100", 3, 4)) return;
    char extra_header_line[101] = {}, resource[201] = {};
    if (c.count() == 4 && !text_param(c.arg(3), extra_header_line, 100)) return c.cme(3);
    if (!text_param(c.arg(2), resource, 200)) return c.cme(3);
    int32_t command = 0, prof_id = 0;
    if (!digit_upto(c, c.arg(1), 2, &command) || !open_profile(c, &prof_id)) return;
    ATHTTP_req *req = new_req(c, (int16_t)prof_id, command);
    if (req) {
      req->resource = dup_text(resource);
      if (extra_header_line[0]) req->headers = dup_text(extra_header_line);
    }
    if (!req || !req->resource || (extra_header_line[0] && !req->headers)) {
      athttp_utils_clean_req_resources(&req);
      close_exchange();
      return c.cme(3);
    }
    hand_over(c, req, kMsgOpen, true);
  });
}

// Ends a waiting command by the engine's result code; true when the
// exchange is over.
void end_by_code(ymra_atp_handle_t h, uint8_t i, int32_t code) {
  ATHTTPTaskSync *s = sync_rec();
  if (s) s->phase = kPhaseIdle;
  if (code == kResComplete || code == kResEnded) {
    close_exchange();
    return (void)ymra_atp_release(h, i, YMRA_ATP_RESULT_OK, -1, nullptr);
  }
  close_exchange();
  ymra_atp_release(h, i, YMRA_ATP_RESULT_CME, code == kResResolve ? 558 : 562, nullptr);
}

// The engine's ok for a waiting command: the exchange idle, OK. True when
// the code was that, or when there is no exchange (ended with error 23).
bool ended_ok(ymra_atp_handle_t h, uint8_t i, ATHTTPTaskSync *s, int32_t code) {
  if (!s) return ymra_atp_release(h, i, YMRA_ATP_RESULT_CME, 23, nullptr), true;
  if (code != kResOk) return false;
  s->phase = kPhaseIdle;
  ymra_atp_release(h, i, YMRA_ATP_RESULT_OK, -1, nullptr);
  return true;
}

// A code word of the engine (freed here); -1 when the event carries none.
int32_t take_code(void *data) {
  if (!data) return -1;
  const int32_t code = *static_cast<int32_t *>(data);
  zelt_free(data);
  return code;
}

// Events 1 and 3: the host left the data mode; the exchange ends.
void abandon(ymra_atp_handle_t h, uint8_t i) {
  ATHTTPTaskSync *s = sync_rec();
  if (!s) return;
  auto *pp = static_cast<int16_t *>(zelt_malloc(sizeof(int16_t)));
  if (pp) *pp = s->profile;
  if (!pp || iphttp_post(kMsgEnd, pp) != 1) {
    if (pp) zelt_free(pp);
    s->phase = kPhaseIdle;
    ymra_atp_release(h, i, YMRA_ATP_RESULT_CME, 23, nullptr);
  }
}

void athttp_qry_delegation(ymra_atp_handle_t h, uint8_t i, uint8_t ind, void *data) {
  if (ind != YMRA_ATP_IND_DATA) return;
  const int32_t code = take_code(data);
  if (code < 0) return;
  if (ended_ok(h, i, sync_rec(), code)) return;
  end_by_code(h, i, code == kResResolve ? kResResolve : kResFailed);
}

// ---- #HTTPSND --------------------------------------------------------------
void athttp_snd_cb(ymra_atp_handle_t h, uint8_t i) {
  with_cmd(h, i, [](Cmd &c) {
    if (!set_form(c, "#HTTPSND: (0-2),(0,1),200,(0-4294967295),102,100", 4, 6)) return;
    char extra_header_line[101] = {}, postParam[103] = {}, resource[201] = {};
    if (c.count() == 6 && !text_param(c.arg(5), extra_header_line, 100)) return c.cme(3);
    if (c.count() >= 5 && !text_param(c.arg(4), postParam, 102)) return c.cme(3);
    const int64_t data_len = number(c.arg(3));
    if (data_len < 0) return c.cme(3);
    if (!text_param(c.arg(2), resource, 200)) return c.cme(3);
    int32_t command = 0, prof_id = 0;
    if (!digit_upto(c, c.arg(1), 1, &command)) return;
    if (command == 1 && postParam[0]) return c.cme(3);
    if (!open_profile(c, &prof_id)) return;
    ATHTTP_req *req = new_req(c, (int16_t)prof_id, command == 0 ? kHttpPost : kHttpPut);
    if (!req) {
      close_exchange();
      return c.cme(23);
    }
    req->data_len = (uint32_t)data_len;
    req->resource = dup_text(resource);
    if (extra_header_line[0]) req->headers = dup_text(extra_header_line);
    // The content type: an index, an index with its parameter, or a text.
    const size_t n = std::strlen(postParam);
    const char *ctype_param = nullptr;
    if (n < 3) {
      req->content_type = (int16_t)(postParam[0] - '0');
    } else if (postParam[1] == ':') {
      req->content_type = (int16_t)(postParam[0] - '0');
      ctype_param = postParam + 2;
    } else {
      req->content_type = -1;
      ctype_param = postParam;
    }
    if (ctype_param) req->param = dup_text(ctype_param);
    if (!req->resource || (extra_header_line[0] && !req->headers) || (ctype_param && !req->param)) {
      athttp_utils_clean_req_resources(&req);
      close_exchange();
      return c.cme(23);
    }
    hand_over(c, req, kMsgOpen, true);
  });
}

// One step of the exchange of profile p posted to the engine: false when
// it could not be.
bool step(int16_t p) {
  auto *st = static_cast<HttpStep *>(zelt_malloc(sizeof(HttpStep)));
  if (!st) return false;
  st->profile = (int8_t)p;
  st->force = 0;
  if (iphttp_post(kMsgStep, st) == 1) return true;
  zelt_free(st);
  return false;
}

void post_step(ymra_atp_handle_t h, uint8_t i, int16_t p) {
  if (step(p)) return;
  close_exchange();
  ymra_atp_release(h, i, YMRA_ATP_RESULT_CME, 23, nullptr);
}

void write_prompt(ymra_atp_handle_t h, uint8_t i, const char *prompt) {
  ymra_atp_tx(h, i, reinterpret_cast<const uint8_t *>(prompt), (int32_t)std::strlen(prompt));
}

void athttp_snd_delegation(ymra_atp_handle_t h, uint8_t i, uint8_t ind, void *data) {
  ATHTTPTaskSync *s = sync_rec();
  if (ind == YMRA_ATP_IND_ESCAPE || ind == YMRA_ATP_IND_CLOSE) return abandon(h, i);
  if (ind != YMRA_ATP_IND_DATA) return;
  if (!data) {
    // The host's bytes arrived in data mode: an upload step.
    if (s && s->phase == kPhaseUpload) step(s->profile);
    return;
  }
  const int32_t code = take_code(data);
  if (ended_ok(h, i, s, code)) return;
  switch (code) {
    case kResSendBody:
      ymra_atp_change_input_mode(h, i, YMRA_ATP_MODE_DATA);
      write_prompt(h, i, "\r\n>>>");
      s->phase = kPhaseUpload;
      // Bytes the host sent at once after the prompt.
      if (ymra_atp_rx(h, i, nullptr, -1) > 0) athttp_snd_delegation(h, i, YMRA_ATP_IND_DATA, nullptr);
      return;
    default: return end_by_code(h, i, code == kResEnded ? kResEnded : code == kResResolve ? kResResolve : kResFailed);
  }
}

// ---- #HTTPRCV and #HTTPRCVOTA ------------------------------------------------
// The body of the exchange's response towards this instance: relayed to
// the port (#HTTPRCV) or written into the update partition (#HTTPRCVOTA).
void start_receive(const Cmd &c, int32_t command, uint32_t limit, uint8_t verbose) {
  int16_t p = 0;
  if (!exchange_ready(c, &p)) return;
  ATHTTP_req *req = new_req(c, p, command);
  if (!req) {
    close_exchange();
    return c.cme(3);
  }
  req->data_len = limit;
  req->verbose = verbose;
  sync_rec()->instance = c.i;
  hand_over(c, req, command == kHttpRcv ? kMsgRcv : kMsgOta, true);
}

// Both receive commands' delegation; only #HTTPRCV shows a prompt.
void receive_delegation(ymra_atp_handle_t h, uint8_t i, uint8_t ind, void *data, const char *prompt) {
  ATHTTPTaskSync *s = sync_rec();
  if (ind == YMRA_ATP_IND_ESCAPE || ind == YMRA_ATP_IND_CLOSE) return abandon(h, i);
  if (ind == YMRA_ATP_IND_SENT) {
    // Room on the port: the relay that waited for it goes on.
    if (s && iphttp_take_room_wait()) post_step(h, i, s->profile);
    return;
  }
  if (ind != YMRA_ATP_IND_DATA || !data) return;
  const int32_t code = take_code(data);
  if (ended_ok(h, i, s, code)) return;
  switch (code) {
    case kResReceive:
      ymra_atp_change_input_mode(h, i, YMRA_ATP_MODE_DATA);
      if (prompt) write_prompt(h, i, prompt);
      return post_step(h, i, s->profile);
    case kResProfile:
      s->phase = kPhaseIdle;
      return (void)ymra_atp_release(h, i, YMRA_ATP_RESULT_CME, 3, nullptr);
    default: return end_by_code(h, i, code == kResComplete || code == kResEnded ? code : kResFailed);
  }
}

void athttp_rcv_cb(ymra_atp_handle_t h, uint8_t i) {
  with_cmd(h, i, [](Cmd &c) {
    if (!set_form(c, "#HTTPRCV: (0-2),(0,64-1500)", 1, 2)) return;
    uint32_t maxByte = 0;
    if (c.given(1)) {
      const int64_t v = number(c.arg(1));
      if (v < 0) return c.cme(3);
      if (v != 0 && (v < 64 || v > ATHTTP_PKT_MAX)) return c.cme(36);
      maxByte = (uint32_t)v;
    }
    start_receive(c, kHttpRcv, maxByte, 0);
  });
}

void athttp_rcv_delegation(ymra_atp_handle_t h, uint8_t i, uint8_t ind, void *data) {
  receive_delegation(h, i, ind, data, "\r\n<<<");
}

void athttp_rcvota_cb(ymra_atp_handle_t h, uint8_t i) {
  with_cmd(h, i, [](Cmd &c) {
    if (!set_form(c, "#HTTPRCVOTA: (0-2),(0,1)", 1, 2)) return;
    int32_t verbose_lvl = 0;
    if (!digit_upto(c, c.arg(1), 1, &verbose_lvl)) return;
    start_receive(c, kHttpOta, 0, (uint8_t)verbose_lvl);
  });
}

void athttp_rcvota_delegation(ymra_atp_handle_t h, uint8_t i, uint8_t ind, void *data) {
  receive_delegation(h, i, ind, data, nullptr);
}

}  // namespace

void athttp_ring_ind(ATHTTP_ring *ring) {
  if (!ring) {
    HTTP_ERR("[%s] %s", "athttp", "ERROR NULL pointer");
    return;
  }
  if (ATHTTPTaskSync *s = sync_rec()) {
    s->replace_allowed = 1;
    char text[160];
    std::snprintf(text, sizeof text, "#HTTPRING: %d,%d,\"%s\",%u", (int)ring->profile, (int)ring->status,
                  ring->content_type, (unsigned)ring->length);
    ymra_atp_unsolicited_add((uint8_t)ring->instance, text, 0);
  }
  ymra_os_free(ring);
}

extern "C" void app_init_HTTP(ymra_atp_handle_t h) {
  if (!g_task && atptask_init(&g_task, 0, 0) != 1) {
    g_task = nullptr;
    return;
  }
  if (athttp_utils_var_init() != 1) HTTP_ERR("[%s] WARNING profile store not fully initialised", "athttp");
  struct Row {
    const char *name;
    uint32_t flags;
    ymra_atp_handler_t handler;
    ymra_atp_delegation_t delegation;
  };
  static const Row kRows[] = {
      {"#HTTPCFG", 0, athttp_cfg_cb, nullptr},
      {"#HTTPQRY", 0, athttp_qry_cb, athttp_qry_delegation},
      {"#HTTPRCV", 0, athttp_rcv_cb, athttp_rcv_delegation},
      {"#HTTPSND", 0, athttp_snd_cb, athttp_snd_delegation},
      {"#HTTPRCVOTA", 0x80, athttp_rcvota_cb, athttp_rcvota_delegation},
  };
  for (const Row &r : kRows) atptask_register(h, r.name, r.flags, r.handler, r.delegation, g_task);
}
