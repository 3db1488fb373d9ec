// The connection commands of the AT secure sockets on the service's AT
// task: #SSLD, #SSLO and the online-data callback, #SSLSEND, #SSLSENDEXT
// and their prompt input, #SSLRECV, #SSLH, #SSLI and #SSLS. Each posts its
// request to the IPSSL engine and waits on "NPTSem" for the result; #SSLI
// and #SSLS only read the connection's record.
#include <cstdio>
#include <cstring>

#include "at_utils.h"
#include "atssl_engine_internal.h"

namespace ipssl {
namespace {

constexpr int32_t kCmeNotAllowed = 3, kCmeUnknown = 4, kCmeCancelled = 7, kCmeLost = 19, kCmeNoMem = 23,
                  kCmeNotEnabled = 1000, kCmeGeneric = 1002, kCmeLocked = 1003;

// ---- AT side ---------------------------------------------------------------------

void ok(ymra_atp_handle_t h, uint8_t i) { ymra_atp_release(h, i, YMRA_ATP_RESULT_OK, -1, nullptr); }
void err(ymra_atp_handle_t h, uint8_t i) { ymra_atp_release(h, i, YMRA_ATP_RESULT_ERROR, -1, nullptr); }
void cme(ymra_atp_handle_t h, uint8_t i, int32_t c) { ymra_atp_release(h, i, YMRA_ATP_RESULT_CME, c, nullptr); }

bool digits(const char *p, uint32_t max_len, int32_t lo, int32_t hi, int32_t *out) {
  uint32_t v = 0;
  if (!p || !at_utils_is_number(p) || std::strlen(p) > max_len || strToUL(p, &v) != AT_STR_OK) return false;
  if ((int64_t)v < lo || (int64_t)v > hi) return false;
  *out = (int32_t)v;
  return true;
}

// The request of a command; 3 when there is none.
ymra_atp_request_t *input(ymra_atp_handle_t h, uint8_t i) {
  ymra_atp_request_t *r = nullptr;
  if (!h || ymra_atp_get_input_data(h, i, &r) != 1 || !r) {
    cme(h, i, kCmeNotAllowed);
    return nullptr;
  }
  return r;
}

void test_line(ymra_atp_handle_t h, uint8_t i, const char *fmt, const char *name, int a, int b, int c = 0, int d = 0,
               int e = 0) {
  char buf[128];
  std::snprintf(buf, sizeof buf, fmt, name, a, b, c, d, e);
  ymra_atp_msgout(h, i, buf);
  ok(h, i);
}

void atssl_sd_cb(ymra_atp_handle_t h, uint8_t i) {
  ymra_atp_request_t *r = input(h, i);
  if (!r) return;
  if (r->type == YMRA_ATP_CMD_TEST)
    return test_line(h, i, "%s: (%d-%d),(1-65535),,(0),(0,1),(%d-%d)", r->name, 1, 10, 1, 5000);
  if (r->type != YMRA_ATP_CMD_SET) return cme(h, i, kCmeUnknown);
  int32_t id = 0, port = 0, closure = 0, mode = 1, timeout = 0;
  char host[ATSSL_HOST_MAX + 1];
  if (r->count < 4 || r->count > 6 || !digits(r->params[0], 2, 1, ATSSL_ID_MAX, &id) ||
      !digits(r->params[1], 5, 1, 65535, &port) || !at_param_unquote(r->params[2], host, sizeof host) || !*host ||
      !digits(r->params[3], 1, 0, 0, &closure) || (r->count > 4 && !digits(r->params[4], 1, 0, 1, &mode)) ||
      (r->count > 5 && !digits(r->params[5], 4, 1, 5000, &timeout)))
    return err(h, i);
  if (!ipssl_isEnabled((int8_t)(id - 1))) return cme(h, i, kCmeNotEnabled);
  atssl_instance *in = atssl_inst(id);
  if (!in) return cme(h, i, kCmeUnknown);
  auto *q = alloc<ConnectReq>();
  char *hc = static_cast<char *>(ymra_os_calloc(ATSSL_HOST_MAX + 1));
  if (!q || !hc) {
    ymra_os_free(q);
    ymra_os_free(hc);
    return cme(h, i, kCmeNoMem);
  }
  std::memcpy(hc, host, std::strlen(host));
  *q = ConnectReq{(int8_t)(id - 1), 0, 0, hc, (uint16_t)port, (uint32_t)timeout, (uint8_t)mode, (uint8_t)(i + 1), h, i};
  in->first_send = 0;
  drain_results();
  if (!ipssl_postMsg(kConnect, q)) {
    ymra_os_free(hc);
    ymra_os_free(q);
    return cme(h, i, kCmeNoMem);
  }
  const IPSSL_RESULT res = wait_result();
  switch (res.status) {
    case kOnline:
      g_io[i].connId = (int8_t)(id - 1);
      g_io[i].timeout = (uint32_t)timeout;
      ymra_atp_change_input_mode(h, i, YMRA_ATP_MODE_ONLINE);
      ipssl_send_decode_req((int8_t)(id - 1), 0);
      return;
    case kDone: return ok(h, i);
    case kRefused: return cme(h, i, kCmeLocked);
    case kInvalidState: return cme(h, i, kCmeNotAllowed);
    default: return cme(h, i, kCmeGeneric);
  }
}

void atssl_so_cb(ymra_atp_handle_t h, uint8_t i) {
  ymra_atp_request_t *r = input(h, i);
  if (!r) return;
  if (r->type == YMRA_ATP_CMD_TEST) return test_line(h, i, "%s: (%d-%d)", r->name, 1, 10);
  if (r->type != YMRA_ATP_CMD_SET) return cme(h, i, kCmeUnknown);
  int32_t id = 0;
  if (r->count != 1 || !digits(r->params[0], 2, 1, ATSSL_ID_MAX, &id)) return err(h, i);
  if (!ipssl_isEnabled((int8_t)(id - 1))) return cme(h, i, kCmeNotEnabled);
  const IPSSL_CONN &c = g_conn[id - 1];
  if (c.mode != 3 || c.state != 3 || c.atInstance != i) return err(h, i);
  auto *q = alloc<ConnectReq>();
  if (!q) return cme(h, i, kCmeNoMem);
  *q = ConnectReq{};
  q->connId = (int8_t)(id - 1);
  q->subKind = 3;
  q->atHandle = h;
  q->atInstance = i;
  IPSSL_RESULT res{};
  if (!request(kConnect, q, &res)) return cme(h, i, kCmeNoMem);
  if (res.status == kOnline) {
    g_io[i].connId = (int8_t)(id - 1);
    ymra_atp_change_input_mode(h, i, YMRA_ATP_MODE_ONLINE);
    return;
  }
  if (res.status == kInvalidState) return cme(h, i, kCmeNotAllowed);
  cme(h, i, kCmeGeneric);
}

void atssl_sd_delegation(ymra_atp_handle_t h, uint8_t i, uint8_t event, void *) {
  if (i >= AT_INSTANCE_COUNT) return;
  const int8_t id = g_io[i].connId;
  if (id < 0 || id >= (int8_t)ATSSL_ID_MAX) return;
  IPSSL_CONN &c = g_conn[id];
  if (event == YMRA_ATP_IND_ESCAPE) {
    TRACE_INFO("[%s] escape/close ind %d", __func__, (int)event);
    auto *s = alloc<SuspendReq>();
    if (!s) return;
    *s = {id, h, i};
    if (!ipssl_postMsg(kSuspend, s)) ymra_os_free(s);
    return;
  }
  if (event == YMRA_ATP_IND_CLOSE) {
    auto *s = alloc<CloseReq>();
    if (!s) return;
    *s = {id, 0, 1, 1};
    if (!ipssl_postMsg(kClose, s)) ymra_os_free(s);
    return;
  }
  if (event == YMRA_ATP_IND_SENT) {
    // Room on the port again: the data the engine holds back goes on.
    if (!g_wants_room[id].exchange(false)) return;
    ipssl_send_decode_req(id, 0);
    if (c.mode == 2) {
      // A suspend waiting for the port to drain tries again.
      auto *s = alloc<SuspendReq>();
      if (!s) return;
      *s = {id, c.atHandle, c.atInstance};
      if (!ipssl_postMsg(kSuspend, s)) ymra_os_free(s);
    }
    return;
  }
  if (event != YMRA_ATP_IND_DATA || c.mode != 1) return;
  atssl_instance *in = atssl_inst((uint32_t)id + 1);
  if (!in) return;
  if (ipssl_enc_req_pending(id)) return;
  if (g_cfg[id].equalizeTx) {
    if (in->first_send) return;
    in->first_send = 1;
  }
  auto *s = alloc<SendReq>();
  if (!s) return;
  *s = {id, 0xCAB0, nullptr, g_io[i].timeout, 0};
  if (!ipssl_postMsgWait(kSend, s)) ymra_os_free(s);
}

// #SSLSEND and #SSLSENDEXT.
void send_cb(ymra_atp_handle_t h, uint8_t i, bool ext) {
  ymra_atp_request_t *r = input(h, i);
  if (!r) return;
  if (r->type == YMRA_ATP_CMD_TEST) {
    if (ext) return test_line(h, i, "%s: (%d-%d),(1-%d),(%d-%d)", r->name, 1, 10, 1500, 1, 5000);
    return test_line(h, i, "%s: (%d-%d),(%d-%d)", r->name, 1, 10, 1, 5000);
  }
  if (r->type != YMRA_ATP_CMD_SET) return cme(h, i, kCmeUnknown);
  int32_t id = 0, bytes = 1023, timeout = 0;
  const uint32_t tpos = ext ? 2 : 1;
  if (r->count < tpos || r->count > tpos + 1 || !digits(r->params[0], 2, 1, ATSSL_ID_MAX, &id) ||
      (ext && !digits(r->params[1], 4, 1, 1500, &bytes)) ||
      (r->count > tpos && *r->params[tpos] && !digits(r->params[tpos], 4, 0, 5000, &timeout)))
    return err(h, i);
  if (!ipssl_isEnabled((int8_t)(id - 1))) return cme(h, i, kCmeNotEnabled);
  const IPSSL_CONN &c = g_conn[id - 1];
  if (c.state != 3 || c.mode != 3) return err(h, i);
  atssl_io_ctx &io = g_io[i];
  ymra_os_free(io.buffer);
  io.buffer = static_cast<uint8_t *>(ymra_os_calloc((uint32_t)bytes + 1));
  if (!io.buffer) {
    TRACE_ERR("[at_ftp_append_ext_cb] data_buffer->buffer pointer NULL - init failed!\r\n");
    return cme(h, i, kCmeNoMem);
  }
  io.size = (uint32_t)bytes;
  io.count = 0;
  io.connId = (int8_t)(id - 1);
  io.timeout = (uint32_t)timeout;
  io.inputMode = ext ? 1 : 0;
  if (ymra_atp_change_input_mode(h, i, YMRA_ATP_MODE_PROMPT) != 1) {
    ymra_os_free(io.buffer);
    io.buffer = nullptr;
    return cme(h, i, kCmeNoMem);
  }
}
void atssl_send_cb(ymra_atp_handle_t h, uint8_t i) { send_cb(h, i, false); }
void atssl_sendext_cb(ymra_atp_handle_t h, uint8_t i) { send_cb(h, i, true); }

// The prompt input of the instance's send (inputMode 0 #SSLSEND, 1
// #SSLSENDEXT) into its buffer: 0x1A complete, 0x1B cancelled, 0 or 0xFF
// the prompt stays open.
uint8_t atssl_read_prompt_data(ymra_atp_handle_t h, uint8_t i, uint8_t inputMode) {
  atssl_io_ctx &io = g_io[i];
  return atssl_utils_cmd_input_handler(h, i, io.buffer, io.size, &io.count, inputMode);
}

void send_delegation(ymra_atp_handle_t h, uint8_t i, uint8_t event) {
  if (i >= AT_INSTANCE_COUNT) return;
  atssl_io_ctx &io = g_io[i];
  if (event == YMRA_ATP_IND_ESCAPE || event == YMRA_ATP_IND_CLOSE) {
    if (!io.buffer) return;
    ymra_os_free(io.buffer);
    io.buffer = nullptr;
    return cme(h, i, kCmeCancelled);
  }
  if (event != YMRA_ATP_IND_DATA) return;
  if (!io.buffer) return cme(h, i, kCmeLost);
  const uint8_t rc = atssl_read_prompt_data(h, i, io.inputMode);
  if (rc == 0 || rc == 0xFF) return;
  uint8_t *data = io.buffer;
  io.buffer = nullptr;
  ymra_atp_change_input_mode(h, i, YMRA_ATP_MODE_COMMAND);
  if (rc == 0x1B) {
    ymra_os_free(data);
    return cme(h, i, kCmeCancelled);
  }
  auto *s = alloc<SendReq>();
  if (!s) {
    ymra_os_free(data);
    return cme(h, i, kCmeNoMem);
  }
  *s = {io.connId, (uint16_t)io.count, data, io.timeout, 0};
  drain_results();
  if (!ipssl_postMsg(kSend, s)) {
    ymra_os_free(data);
    ymra_os_free(s);
    return cme(h, i, kCmeNoMem);
  }
  const IPSSL_RESULT res = wait_result();
  if (res.status == kDone) return ok(h, i);
  cme(h, i, kCmeCancelled);
}
void atssl_send_delegation(ymra_atp_handle_t h, uint8_t i, uint8_t event, void *) { send_delegation(h, i, event); }
void atssl_sendext_delegation(ymra_atp_handle_t h, uint8_t i, uint8_t event, void *) { send_delegation(h, i, event); }

void atssl_recv_cb(ymra_atp_handle_t h, uint8_t i) {
  ymra_atp_request_t *r = input(h, i);
  if (!r) return;
  if (r->type == YMRA_ATP_CMD_TEST) return test_line(h, i, "%s: (%d-%d),(1-%d),(%d-%d)", r->name, 1, 10, 1000, 1, 5000);
  if (r->type != YMRA_ATP_CMD_SET) return cme(h, i, kCmeUnknown);
  int32_t id = 0, max = 0, timeout = 0;
  if (r->count < 2 || r->count > 3 || !digits(r->params[0], 2, 1, ATSSL_ID_MAX, &id) ||
      !digits(r->params[1], 4, 1, kRecvMax, &max) ||
      (r->count > 2 && *r->params[2] && !digits(r->params[2], 4, 0, 5000, &timeout)))
    return err(h, i);
  if (!ipssl_isEnabled((int8_t)(id - 1))) return cme(h, i, kCmeNotEnabled);
  const IPSSL_CONN &c = g_conn[id - 1];
  if (c.state != 3 || c.mode != 3) return err(h, i);
  auto *q = alloc<RecvReq>();
  if (!q) return cme(h, i, kCmeNoMem);
  *q = {(int8_t)(id - 1), (uint16_t)max, (uint32_t)timeout, 1};
  IPSSL_RESULT res{};
  if (!request(kRecv, q, &res)) return cme(h, i, kCmeNoMem);
  if (res.status != kDone) {
    ymra_os_free(res.data);
    return cme(h, i, kCmeUnknown);
  }
  char line[40];
  std::snprintf(line, sizeof line, "%s: %d", r->name, (int)res.length);
  if (res.data && res.length) {
    atssl_write_line_then_raw(h, i, line, res.data, res.length);
  } else {
    ymra_atp_msgout(h, i, line);
    ymra_atp_msgout(h, i, "TIMEOUT");
  }
  ymra_os_free(res.data);
  ok(h, i);
}

void atssl_sh_cb(ymra_atp_handle_t h, uint8_t i) {
  ymra_atp_request_t *r = input(h, i);
  if (!r) return;
  if (r->type == YMRA_ATP_CMD_TEST) return test_line(h, i, "%s: (%d-%d),(0)", r->name, 1, 10);
  if (r->type != YMRA_ATP_CMD_SET) return cme(h, i, kCmeUnknown);
  int32_t id = 0, closure = 0;
  if (r->count < 1 || r->count > 2 || !digits(r->params[0], 2, 1, ATSSL_ID_MAX, &id) ||
      (r->count > 1 && !digits(r->params[1], 1, 0, 0, &closure)))
    return err(h, i);
  if (!ipssl_isEnabled((int8_t)(id - 1))) return cme(h, i, kCmeNotEnabled);
  const uint8_t state = g_conn[id - 1].state;
  if (state == 1) return ok(h, i);
  if (state == 0) return cme(h, i, kCmeNotEnabled);
  auto *q = alloc<CloseReq>();
  if (!q) return cme(h, i, kCmeNoMem);
  *q = {(int8_t)(id - 1), 0, 0, 1};
  IPSSL_RESULT res{};
  if (!request(kClose, q, &res)) {
    TRACE_ERR("[atssl_en_cb] message tx fail %d", 0);
    return cme(h, i, kCmeNoMem);
  }
  if (res.status == kClosed || res.status == kDone) return ok(h, i);
  if (res.status == kInvalidState) return cme(h, i, kCmeNotAllowed);
  cme(h, i, kCmeGeneric);
}

// The address of a connection's status field: 0 sentBytes, 1
// receivedBytes, 2 pendingBytes (u32 each), 3 sendBufferFlag, 4 state, 5
// mode (u8 each). 1; 0 for another variable; -1 for a connId out of range
// or a null out. The AT side reads without a lock: a value may be one
// check old.
int32_t ipssl_utils_get_var(uint32_t var, int8_t connId, const void **out) {
  if (connId < 0 || connId >= (int8_t)ATSSL_ID_MAX) {
    TRACE_ERR("[ipssl_utils_get_var] ERROR");
    return -1;
  }
  if (!out) {
    TRACE_ERR("[ipssl_utils_get_var] ERROR out pointer NULL");
    return -1;
  }
  const IPSSL_CONN &c = g_conn[connId];
  switch (var) {
    case 0: *out = &c.sentBytes; return 1;
    case 1: *out = &c.receivedBytes; return 1;
    case 2: *out = &c.pendingBytes; return 1;
    case 3: *out = &c.sendBufferFlag; return 1;
    case 4: *out = &c.state; return 1;
    case 5: *out = &c.mode; return 1;
    default: TRACE_ERR("[ipssl_utils_get_var] ERROR wrong variable %d", (int)var); return 0;
  }
}
template <typename T>
T conn_var(uint32_t var, int8_t connId) {
  const void *p = nullptr;
  return ipssl_utils_get_var(var, connId, &p) == 1 ? *static_cast<const T *>(p) : T{};
}

void si_line(ymra_atp_handle_t h, uint8_t i, const char *name, uint32_t id) {
  const int8_t c = (int8_t)(id - 1);
  char line[96];
  std::snprintf(line, sizeof line, "%s: %d,%u,%u,%u,%d", name, (int)id, (unsigned)conn_var<uint32_t>(0, c),
                (unsigned)conn_var<uint32_t>(1, c), (unsigned)conn_var<uint32_t>(2, c), conn_var<uint8_t>(3, c));
  ymra_atp_msgout(h, i, line);
}

void atssl_si_cb(ymra_atp_handle_t h, uint8_t i) {
  ymra_atp_request_t *r = input(h, i);
  if (!r) return;
  if (r->type == YMRA_ATP_CMD_TEST) return test_line(h, i, "%s: (%d-%d)", r->name, 1, 10);
  if (r->type == YMRA_ATP_CMD_EXEC || r->type == YMRA_ATP_CMD_NOPAR) {
    for (uint32_t id = 1; id <= ATSSL_ID_MAX; id++) {
      const atssl_instance *in = atssl_inst(id);
      if (in && in->locked) si_line(h, i, r->name, id);
    }
    return ok(h, i);
  }
  if (r->type != YMRA_ATP_CMD_SET) return cme(h, i, kCmeUnknown);
  int32_t id = 0;
  if (r->count != 1 || !digits(r->params[0], 2, 1, ATSSL_ID_MAX, &id)) return err(h, i);
  const atssl_instance *in = atssl_inst(id);
  if (!in) return cme(h, i, kCmeUnknown);
  if (!in->locked) {
    TRACE_ERR("[atssl_si_cb] SSL not enabled for SSL ID %d", (int)id);
    return cme(h, i, kCmeNotEnabled);
  }
  si_line(h, i, r->name, id);
  ok(h, i);
}

void atssl_ss_cb(ymra_atp_handle_t h, uint8_t i) {
  ymra_atp_request_t *r = input(h, i);
  if (!r) return;
  if (r->type == YMRA_ATP_CMD_TEST) return test_line(h, i, "%s: (%d-%d)", r->name, 1, 10);
  if (r->type != YMRA_ATP_CMD_SET) return cme(h, i, kCmeUnknown);
  int32_t id = 0;
  if (r->count != 1 || !digits(r->params[0], 2, 1, ATSSL_ID_MAX, &id)) return err(h, i);
  const atssl_instance *in = atssl_inst(id);
  if (!in) return cme(h, i, kCmeUnknown);
  const void *st = nullptr;
  if (ipssl_utils_get_var(4, (int8_t)(id - 1), &st) != 1) return err(h, i);
  const uint8_t state = *static_cast<const uint8_t *>(st);
  char line[64];
  if (state == 3 || state == 4)
    std::snprintf(line, sizeof line, in->cipher_is_hex ? "%s: %d,%d,0x%04x" : "%s: %d,%d,%d", r->name, (int)id, 2,
                  in->cipher_suite);
  else
    std::snprintf(line, sizeof line, "%s: %d,%d", r->name, (int)id, (state == 1 || state == 2 || state == 5) ? 1 : 0);
  ymra_atp_msgout(h, i, line);
  ok(h, i);
}

}  // namespace
}  // namespace ipssl

using namespace ipssl;

void atssl_engine_register(ymra_atp_handle_t h, atptask_handle_t task) {
  atptask_register(h, "#SSLD", 0, atssl_sd_cb, atssl_sd_delegation, task);
  atptask_register(h, "#SSLSEND", 0, atssl_send_cb, atssl_send_delegation, task);
  atptask_register(h, "#SSLSENDEXT", 0, atssl_sendext_cb, atssl_sendext_delegation, task);
  atptask_register(h, "#SSLRECV", 0, atssl_recv_cb, nullptr, task);
  atptask_register(h, "#SSLH", 0, atssl_sh_cb, nullptr, task);
  atptask_register(h, "#SSLI", 0, atssl_si_cb, nullptr, task);
  atptask_register(h, "#SSLS", 0, atssl_ss_cb, nullptr, task);
  atptask_register(h, "#SSLO", 0, atssl_so_cb, atssl_sd_delegation, task);
}
