// The HTTP client engine: the task "HTTPTask" of one exchange, its
// messages, the connection (PDP binding, name, TCP, TLS through SSL ID 1),
// the request head, the status and header lines, and the result codes
// towards the AT layer. The bodies and the timers are iphttp_body.cpp.
//
// Everything here runs on the exchange's task; the PDP callback only
// posts a message. The client record has no lock: steps, timer events and
// requests all pass through the one queue.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "atpdp.h"
#include "atsocket.h"
#include "iphttp_internal.h"
#include "memheap.h"
#include "ymra_socket.h"
#include "zelt_boot.h"

// One client record serves the whole engine, so only one exchange runs at a time. Its profile
// field is -1 while no exchange owns it, and a body request for a profile that does not match is
// refused.
IPHTTPClient g_client;
IPHTTPSocket g_sock[ATHTTP_PROFILES];
ATHTTP_cfg *g_profiles[ATHTTP_PROFILES];
// Points at the slot that holds the exchange's record, not at the record. Users read the slot anew
// and check both levels for null, because the record may be absent while the slot exists.
ATHTTPTaskSync **g_sync_var = nullptr;
// The engine's client and sockets are the boot's (its descriptors, secure
// handles and buffers); the start-up's variable init takes the profile and
// exchange pointers again.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_client = IPHTTPClient{};
  for (IPHTTPSocket &s : g_sock) s = IPHTTPSocket{};
  for (ATHTTP_cfg *&p : g_profiles) p = nullptr;
  g_sync_var = nullptr;
});

namespace {

constexpr uint32_t kRequestBytes = 1407;
char g_request[kRequestBytes];
// Shared by the status line, the header lines and the chunk-size lines of a body. Each line read
// overwrites the last, so a line must be parsed before the next read.
char g_line[kLineBytes];

// Indexed by the request's command number, so the order must stay in step with the kHttp
// constants. Comparisons such as command <= kHttpDelete also rely on the methods without a body
// coming first.
const char *const kMethods[] = {"GET", "HEAD", "DELETE", "POST", "PUT"};
const char *const kContentTypes[] = {"application/x-www-form-urlencoded", "text/plain", "application/octet-stream",
                                     "multipart/form-data"};

// The volatile pointer keeps the compiler from dropping the writes, which it could do for an
// ordinary memset on a buffer that is freed or leaves scope right after.
void wipe(void *p, size_t n) {
  volatile uint8_t *w = static_cast<uint8_t *>(p);
  for (size_t i = 0; i < n; i++) w[i] = 0;
}

bool valid_profile(int32_t p) { return p >= 0 && p < (int32_t)ATHTTP_PROFILES; }

// Appends as much of text as fits the request buffer's 1406 characters.
void append(const char *text) {
  const size_t have = std::strlen(g_request);
  const size_t room = kRequestBytes - 1 - have;
  std::strncat(g_request, text, room);
}

void appendf(char *work, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Formats into work first and copies from there, so work must hold kRequestBytes and must not be
// g_request. What was in work before is overwritten.
void appendf(char *work, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(work, kRequestBytes, fmt, ap);
  va_end(ap);
  append(work);
}

// The two-byte payload belongs to the queue once the post succeeds and is freed by
// IPHTTP_DoIP_PDP_IND. It is freed here only when the post fails.
void IPHTTP_PdpInitCallback(ymra_pdp_handle, int32_t event, uint8_t cid, void *) {
  auto *m = static_cast<uint8_t *>(zelt_malloc(2));
  if (!m) return;
  m[0] = (uint8_t)event;
  m[1] = cid;
  if (iphttp_post(kMsgPdp, m) != 1) {
    HTTP_ERR("[%s] ERROR sending message to task", "iphttp");
    zelt_free(m);
  }
}

// Binds the profile's context: the #SGACT context must be up; the engine's
// own PDP handle joins it and holds it until the reset.
bool IPHTTP_PdpActivate(int16_t p) {
  const uint8_t cid = g_profiles[p]->cid;
  uint8_t *up = nullptr;
  if (atpdp_utils_sgact_get_var(ATPDP_VAR_UP, cid, &up) != 1 || !up) return false;
  if (*up != 1) {
    HTTP_ERR("[%s] PDP context is DOWN", "iphttp");
    return false;
  }
  // A handle left from an earlier step is used again. On each failure below it is released and set
  // to null, so a non-null handle means there is something for IPHTTP_Reset to undo.
  if (!g_client.pdp && ymra_pdp_init(&g_client.pdp, IPHTTP_PdpInitCallback, nullptr) != 1) {
    g_client.pdp = nullptr;
    return false;
  }
  uint8_t type = 0;
  if (ymra_pdp_type_get(g_client.pdp, cid, &type) != 1) {
    ymra_pdp_deinit(g_client.pdp);
    g_client.pdp = nullptr;
    return false;
  }
  // The context type becomes the engine's own family code: type 2 gives 1, type 3 gives 2, and
  // other types give 0. IPHTTP_GetHostAddress chooses the address kind from this code.
  g_client.family = type == 2 ? 1 : type == 3 ? 2 : 0;
  if (ymra_pdp_activate(g_client.pdp, cid, nullptr, nullptr, nullptr, g_client.family) != 1) {
    ymra_pdp_deactivate(g_client.pdp, cid);
    ymra_pdp_deinit(g_client.pdp);
    g_client.pdp = nullptr;
    return false;
  }
  g_client.pdp_cid = cid;
  // The lock is taken once and remembered in sgact_held, so that each lock is matched by one
  // unlock. A failed lock is only logged and the exchange goes on without it.
  if (!g_client.sgact_held) {
    if (atpdp_utils_sgact_lock(cid, 1) == 1) g_client.sgact_held = 1;
    else HTTP_ERR("[%s] ERROR locking #SGACT in modem", "iphttp");
  }
  return true;
}

// The server's address on the profile's context; 0 when not resolved.
int32_t IPHTTP_GetHostAddress(int16_t p, YMRA_SOCKET_HOST_ADDR *out) {
  const ATHTTP_cfg &c = *g_profiles[p];
  int32_t want = 0;  // IPv4 only
  if (g_client.family == 1) want = 1;
  // With family 2, want becomes 1 only if the context really returns an address for that request,
  // and otherwise stays 0 for IPv4.
  if (g_client.family == 2) {
    uint8_t v6[16];
    want = ymra_pdp_get_addresses(g_client.pdp, c.cid, 1, v6) == 1 ? 1 : 0;
  }
  const uint16_t port = c.port ? c.port : 80;
  if (ymra_socket_host_to_sockaddr(c.server, (uint32_t)std::strlen(c.server), c.cid, port, &want, out) != 0)
    return 0;
  return out->family;
}

// May be called again on a closed slot, since fd is then -1. The TLS shutdown comes before the
// socket close because it still needs the descriptor.
void close_socket(int16_t p) {
  IPHTTPSocket &s = g_sock[p];
  if (s.fd >= 0) {
    if (s.ssl) atssl_utils_shutdown(s.ssl);
    ymra_socket_bsd_close(s.fd);
  }
  s.ssl = nullptr;
  s.fd = -1;
}

// Common way out of a failed open. The profile is copied first because the request is released
// before the result is reported. The confirm resets the profile and queues the code, so callers
// must return at once and not touch req.
void IPHTTP_HandleError(ATHTTP_req *req, int32_t code, bool close) {
  const int16_t p = req->profile;
  athttp_utils_clean_req_resources(&req);
  if (close) close_socket(p);
  g_client.IPHTTPClientState = kStateIdle;
  IPHTTP_DobConfirm(code, 1, p);
}

int32_t set_opt(int32_t s, int32_t name, const void *v, int32_t len) {
  return ymra_socket_bsd_set_sock_opt(s, YMRA_SOL_SOCKET, name, v, len);
}

void IPHTTP_Client_DoIP_OPEN(ATHTTP_req *req) {
  const int16_t p = req->profile;
  g_client.port = (uint8_t)(req->instance + 1);
  g_client.instance = (uint8_t)req->instance;
  // Without a valid profile there is nothing to reset, so the code is reported with reset 0.
  if (!valid_profile(p) || !g_profiles[p]) {
    athttp_utils_clean_req_resources(&req);
    return IPHTTP_DobConfirm(kResConnect, 0, p);
  }
  // An open that arrives while a transfer is still running drops that transfer first, including
  // its pending request, buffers and timers.
  if (g_client.IPHTTPClientState != kStateIdle) {
    g_client.IPHTTPClientState = kStateIdle;
    IPHTTP_Reset(p);
  }
  const ATHTTP_cfg &c = *g_profiles[p];
  if (!c.server[0]) return IPHTTP_HandleError(req, kResConnect, false);
  if (!IPHTTP_PdpActivate(p)) return IPHTTP_HandleError(req, kResConnect, false);
  YMRA_SOCKET_HOST_ADDR addr{};
  const int32_t family = IPHTTP_GetHostAddress(p, &addr);
  if (family == 0) return IPHTTP_HandleError(req, kResResolve, false);
  const int32_t s = ymra_socket_bsd_socket(family, 1, 6);
  if (s < 0) return IPHTTP_HandleError(req, kResConnect, false);
  // Stored before any option is set, so that the error paths with close set to true can find the
  // descriptor and close it.
  g_sock[p].fd = s;
  const int32_t on = 1;
  if (set_opt(s, 0x0004, &on, 4) != 0 || ymra_socket_set_cid(s, c.cid) != 0)
    return IPHTTP_HandleError(req, kResConnect, true);
  // This limit matters for reading lines: IPHTTP_Gline reads byte by byte and gives up when one
  // read brings nothing, so a silent server is noticed after the profile's time-out in seconds.
  const ymra_socket_timeval tv{(int32_t)c.timeout, 0};
  if (set_opt(s, YMRA_SO_RCVTIMEO, &tv, sizeof tv) != 0) HTTP_ERR("[%s] receive time-out not set", "iphttp");
  set_opt(s, 0x1005, &tv, sizeof tv);
  atsocket_utils_set_socket_window_size(s);
  atsocket_utils_enable_selective_ack(s);
  const int32_t len = addr.addr.family == YMRA_AF_INET6 ? 28 : 16;
  if (ymra_socket_bsd_connect(s, &addr.addr, len) != 0) return IPHTTP_HandleError(req, kResConnect, true);
  if (c.ssl == 1) {
    DoConnParam cp{};
    cp.socket = s;
    cp.ssl_id = 1;
    cp.caller = ATSSL_OWNER_HTTP;
    std::snprintf(cp.host, sizeof cp.host, "%.63s", c.server);
    // The same time-out multiplied by 1000 for the handshake: 120 becomes 120000.
    cp.handshake_timeout = (uint32_t)c.timeout * 1000u;
    atsslhdl *h = nullptr;
    if (atssl_utils_do_ssl_conn(&cp, &h) != 1 || !h) {
      HTTP_ERR("[%s] ERROR secure connection", "iphttp");
      return IPHTTP_HandleError(req, kResConnect, true);
    }
    g_sock[p].ssl = h;
  }
  // A POST or PUT with no data has nothing to upload, so it takes the query path like GET. Its
  // state is kStateUploading until IPHTTP_Client_DoIP_QRY sets it to connected.
  if (req->command <= kHttpDelete || (req->data_len == 0)) {
    g_client.IPHTTPClientState = req->command <= kHttpDelete ? kStateConnected : kStateUploading;
    // The result is queued ahead of the query, so the AT layer is given the outcome of the connect
    // before the head is sent. Once the post succeeds the request belongs to the queue, hence the
    // return before the cleanup below.
    IPHTTP_DobConfirm(kResOk, 0, p);
    if (iphttp_post(kMsgQuery, req) == 1) return;
  } else {
    g_client.IPHTTPClientState = kStateUploading;
    if (iphttp_post(kMsgSend, req) == 1) return;
    HTTP_ERR("[%s] ERROR sending primitive", "iphttp");
    IPHTTP_DobConfirm(kResFailed, 1, p);
  }
  athttp_utils_clean_req_resources(&req);
}

// The extra header line at line runs to the next ">>" or to the end: its
// length goes to *len. Returns where the next line starts, none when
// nothing follows the ">>".
const char *IPHTTP_NextHeaderLine(const char *line, size_t *len) {
  const char *end = std::strstr(line, ">>");
  *len = end ? (size_t)(end - line) : std::strlen(line);
  return end && end[2] ? end + 2 : nullptr;
}

// Builds the head in g_request, with work as scratch space. The upload flag changes only the
// content type: an indexed type is sent for a POST, but not for a PUT whose body is to be
// uploaded.
void build_head(const ATHTTP_req *req, char *work, bool upload) {
  g_request[0] = '\0';
  appendf(work, "%s %s HTTP/1.1\r\nConnection: close", kMethods[req->command], req->resource ? req->resource : "/");
  const int16_t p = req->profile;
  if (const ATHTTP_cfg *c = g_profiles[p]) {
    uint8_t v6[16];
    // An IPv6 literal has colons of its own, so it is bracketed to keep them apart from the port.
    if (ymra_socket_bsd_inet_pton(YMRA_AF_INET6, c->server, v6) == 1)
      appendf(work, "\r\nHost: [%s]:%d", c->server, (int)c->port);
    else
      appendf(work, "\r\nHost: %s:%d", c->server, (int)c->port);
    if (c->auth == 1) {
      char encoded[kLineBytes];
      if (IPHTTP_BasicAuth(encoded, p) == 1) {
        appendf(work, "\r\nAuthorization: Basic %s", encoded);
        // Base64 is readable by anyone, so the encoded user and password are cleared like the
        // plain text.
        wipe(encoded, sizeof encoded);
      }
    }
  }
  if (req->command == kHttpPost || req->command == kHttpPut) {
    const bool indexed = req->content_type >= 0 && req->content_type <= 3;
    if (indexed && (!upload || req->command == kHttpPost)) {
      // Type 1 with the parameter "charset=utf-8" gives "text/plain; charset=utf-8". With type -1
      // the parameter alone is the whole value.
      if (req->param && req->param[0])
        appendf(work, "\r\nContent-Type: %s; %s", kContentTypes[req->content_type], req->param);
      else
        appendf(work, "\r\nContent-Type: %s", kContentTypes[req->content_type]);
    } else if (req->content_type == -1 && req->param && req->param[0]) {
      appendf(work, "\r\nContent-Type: %s", req->param);
    }
  }
  // Extra header lines, cut at each ">>"; nothing after a trailing one.
  for (const char *seg = req->headers; seg && *seg;) {
    size_t n = 0;
    const char *next = IPHTTP_NextHeaderLine(seg, &n);
    std::snprintf(work, kRequestBytes, "\r\n%.*s", (int)n, seg);
    append(work);
    seg = next;
  }
  if (req->command == kHttpPost || req->command == kHttpPut)
    appendf(work, "\r\nContent-Length: %u\r\n\r\n", (unsigned)req->data_len);
  else
    append("\r\n\r\n");
  // The scratch buffer may still hold credentials, and the caller frees it right after.
  wipe(work, kRequestBytes);
}

// Reads the header lines after a 2xx status line (not for HEAD); other
// heads stay in the connection for #HTTPRCV.
void read_head(ATHTTP_ring *ring, bool head_only) {
  // The status must be taken from g_line before IPHTTP_Getline reads over it.
  ring->status = (int16_t)IPHTTP_ParseNumericRes(g_line, "HTTP/");
  // -1 means the length is not known. The body code then reads to the close or the last chunk, and
  // a length of 0 would instead count as a complete body.
  g_client.content_length = -1;
  if (ring->status < 200 || ring->status > 206 || head_only) return;
  IPHTTPHead head;
  while (IPHTTP_Getline(ring->profile) == 0) iphttp_head_line(g_line, &head);
  g_client.content_length = head.content_length;
  g_client.chunked = head.chunked ? 1 : 0;
  ring->length = head.ring_length;
  std::memcpy(ring->content_type, head.content_type, sizeof ring->content_type);
}

ATHTTP_ring *new_ring(const ATHTTP_req *req) {
  auto *ring = static_cast<ATHTTP_ring *>(ymra_os_calloc(sizeof(ATHTTP_ring)));
  if (!ring) return nullptr;
  ring->instance = req->instance;
  ring->profile = req->profile;
  return ring;
}

void post_ring(ATHTTP_ring *ring) {
  if (iphttp_post(kMsgRing, ring) != 1) {
    HTTP_ERR("[%s] ERROR sending message to task", "iphttp");
    ymra_os_free(ring);
  }
}

// Makes this profile the one that #HTTPRCV may read from. A packet size outside 1 to
// ATHTTP_PKT_MAX is replaced by the default, which keeps a relay piece within its fixed buffer.
void make_current(const ATHTTP_req *req) {
  g_client.profile = req->profile;
  const uint16_t pkt = g_profiles[req->profile]->pkt;
  g_client.pkt = pkt >= 1 && pkt <= ATHTTP_PKT_MAX ? pkt : ATHTTP_PKT_DEFAULT;
}

// Clears what an earlier response left. read_head sets the chunked flag only for some responses,
// so an old value would otherwise make a plain body be parsed as chunks.
void clear_line_state() {
  g_client.chunked = 0;
  g_client.chunk_remaining = 0;
  g_line[0] = '\0';
}

// Sends a request that has no body and reads the start of the answer. The ring is posted on
// failure too, after the silent confirm has reset the connection, so the AT layer still hears
// about the exchange, without a status taken from a response.
void IPHTTP_Client_DoIP_QRY(ATHTTP_req *req) {
  ATHTTP_ring *ring = new_ring(req);
  auto *work = static_cast<char *>(ymra_os_calloc(kRequestBytes));
  const int16_t p = req->profile;
  if (!ring || !work) {
    HTTP_ERR("[%s] ERROR malloc failed", "iphttp");
    if (ring) ymra_os_free(ring);
    if (work) ymra_os_free(work);
    IPHTTP_DobConfirm(kResFailed, 1, p);
    athttp_utils_clean_req_resources(&req);
    return;
  }
  clear_line_state();
  build_head(req, work, false);
  ymra_os_free(work);
  if (g_client.IPHTTPClientState == kStateUploading) g_client.IPHTTPClientState = kStateConnected;
  // With read_first set, a return of 0 means that g_line now holds the status line that read_head
  // parses.
  if (IPHTTP_SendCommand(g_request, 1, p) != 0) {
    IPHTTP_DobConfirm(kResSilent, 1, p);
  } else {
    make_current(req);
    read_head(ring, req->command == kHttpHead);
  }
  // The head may carry the Authorization line, and this static buffer would keep it until the next
  // request.
  wipe(g_request, sizeof g_request);
  post_ring(ring);
  athttp_utils_clean_req_resources(&req);
}

// Sends only the head of an upload. The body follows in steps started by the kick timer, and the
// answer is read later through kMsgReadResponse.
void IPHTTP_Client_DoIP_SND(ATHTTP_req *req) {
  const int16_t p = req->profile;
  clear_line_state();
  auto *work = static_cast<char *>(ymra_os_calloc(kRequestBytes));
  if (!work) {
    HTTP_ERR("[%s] %s tmp Buffer", "iphttp", "ERROR");
    IPHTTP_DobConfirm(kResFailed, 1, p);
    athttp_utils_clean_req_resources(&req);
    return;
  }
  build_head(req, work, true);
  ymra_os_free(work);
  make_current(req);
  const bool sent = IPHTTP_SendCommand(g_request, 0, p) == 0;
  wipe(g_request, sizeof g_request);
  if (!sent) {
    HTTP_ERR("[%s] ERROR sending command", "iphttp");
    IPHTTP_DobConfirm(kResFailed, 1, p);
    athttp_utils_clean_req_resources(&req);
    return;
  }
  g_client.tx_remaining = req->data_len;
  // From here the client owns the request, and IPHTTP_Reset frees it. It is set only after the
  // last failure exit, because the confirm there resets and would free the request before the
  // explicit cleanup does so again.
  g_client.pending = req;
  // Periods are 100 ms: the kick of 10 comes after about 1 s, and a profile time-out of 120 gives
  // 1200 periods, or 120 s, for the idle guard.
  IPHTTP_RestartTimer(p, kTimerKick, 10);
  IPHTTP_RestartTimer(p, kTimerIdle, (uint32_t)g_profiles[p]->timeout * 10u);
  IPHTTP_DobConfirm(kResSendBody, 0, p);
}

void IPHTTP_readServerResponse(ATHTTP_req *req) {
  ATHTTP_ring *ring = new_ring(req);
  const int16_t p = req->profile;
  if (!ring) {
    HTTP_ERR("[%s] %s", "iphttp", "ERROR NULL pointer");
    athttp_utils_clean_req_resources(&req);
    return;
  }
  clear_line_state();
  // An empty first line counts as failure here, as does a read error. The confirm is silent, since
  // the ring posted below reports the end.
  if (g_sock[p].fd < 0 || IPHTTP_Gline(g_sock[p].fd, g_line, kLineBytes, p) <= 0) {
    IPHTTP_DobConfirm(kResSilent, 1, p);
  } else {
    make_current(req);
    read_head(ring, false);
  }
  post_ring(ring);
  athttp_utils_clean_req_resources(&req);
}

void IPHTTP_DoIP_PDP_IND(uint8_t *m) {
  const uint8_t event = m[0], cid = m[1];
  zelt_free(m);
  // Events for other contexts are ignored, as are those that arrive after a reset has already
  // released the handle.
  if (event != YMRA_PDP_EVENT_DOWN || !g_client.pdp || cid != g_client.pdp_cid) return;
  if (g_client.sgact_held) {
    if (atpdp_utils_sgact_lock(cid, 0) != 1) HTTP_ERR("[%s] ERROR unlocking #SGACT in modem", "iphttp");
    g_client.sgact_held = 0;
  }
  // With no current profile, 0 stands in so that the timer and reset calls get a valid index.
  const int16_t p = g_client.profile >= 0 ? g_client.profile : 0;
  IPHTTP_StopTimers(p);
  IPHTTP_DobConfirm(kResPdpDown, g_client.IPHTTPClientState != kStateIdle ? 1 : 0, p);
  // Checked again because the confirm above may have run IPHTTP_Reset, which releases the handle
  // itself.
  if (g_client.pdp) {
    ymra_pdp_deinit(g_client.pdp);
    g_client.pdp = nullptr;
  }
}

// Passes a result word either to the AT layer or, in other phases, to whoever waits on the
// semaphore, who gets only the wake-up and not the code. The word is freed here unless the AT call
// accepted it.
void IPHTTP_DoAT_response(int32_t *word) {
  ATHTTPTaskSync *s = g_sync_var ? *g_sync_var : nullptr;
  if (!s) {
    zelt_free(word);
    return;
  }
  const uint32_t phase = s->phase;
  if (phase == kPhaseWaiting || phase == kPhaseUpload || (phase == kPhaseComplete && *word == kResComplete)) {
    if (ymra_atp_data_out_process(s->h, (uint8_t)s->instance, word, sizeof *word) != 1) {
      HTTP_ERR("[%s] ERROR AT delegation call failed", "iphttp");
      zelt_free(word);
    }
    return;
  }
  ymra_os_sem_put(s->sem);
  zelt_free(word);
}

}  // namespace

// Releases a message that will not be handled. The choice must follow how each payload was
// allocated, and a new type that carries a request needs its own case, or only the outer record
// would be freed and by the wrong allocator.
void iphttp_drop_message(const HttpMsg &m) {
  void *pl = reinterpret_cast<void *>(m.payload);
  if (!pl) return;
  switch (m.type) {
    case kMsgOpen:
    case kMsgRcv:
    case kMsgReadResponse:
    case kMsgQuery:
    case kMsgSend:
    case kMsgOta: {
      auto *req = static_cast<ATHTTP_req *>(pl);
      athttp_utils_clean_req_resources(&req);
      break;
    }
    case kMsgRing: ymra_os_free(pl); break;
    default: zelt_free(pl); break;  // a step, a code word, a PDP event, an end
  }
}

// Returns 1 when the message is queued, and the payload then belongs to the receiver. On 0 the
// caller still owns it and must free it. It never waits, because the engine's task posts to the
// queue that it alone empties and would block itself when the queue is full.
int32_t iphttp_post(uint32_t type, void *payload) {
  ATHTTPTaskSync *s = g_sync_var ? *g_sync_var : nullptr;
  if (!s || !s->queue) return 0;
  const HttpMsg m{type, reinterpret_cast<uintptr_t>(payload)};
  return ymra_os_q_tx(s->queue, &m, YMRA_OS_NO_WAIT, 0) == 0 ? 1 : 0;
}

// Frees the three strings but not the record, and clears the pointers so that no stale ones
// remain.
void IPHTTP_FreeReqResources(ATHTTP_req *req) {
  if (!req) return;
  ymra_os_free(req->param);
  ymra_os_free(req->headers);
  ymra_os_free(req->resource);
  req->param = req->headers = req->resource = nullptr;
}

int32_t IPHTTP_VariableInit(void) {
  if (athttp_utils_get_var(1, 0, &g_sync_var) != 1) {
    HTTP_ERR("[%s] ERROR getting TaskSync ptr", "iphttp");
    return 0;
  }
  for (uint32_t p = 0; p < ATHTTP_PROFILES; p++) {
    g_profiles[p] = nullptr;
    if (athttp_utils_get_var(0, p, &g_profiles[p]) != 1) {
      HTTP_ERR("[%s] ERROR getting HTTPCFG ptr", "iphttp");
      return 0;
    }
  }
  // The records are overwritten and nothing is closed, so sockets, buffers and handles must have
  // been released before, as the kMsgExit case does.
  for (IPHTTPSocket &s : g_sock) s = IPHTTPSocket{};
  g_client = IPHTTPClient{};
  return 1;
}

// Reports a result and, with reset set, ends the exchange first. A reset also frees the pending
// request and the upload and update buffers, so callers must not use them afterwards. kResSilent
// resets without queuing a word.
void IPHTTP_DobConfirm(int32_t code, uint8_t reset, int16_t profile) {
  if (reset) {
    g_client.IPHTTPClientState = kStateIdle;
    if (valid_profile(profile)) IPHTTP_Reset(profile);
  }
  if (code == kResSilent) return;
  auto *word = static_cast<int32_t *>(zelt_malloc(sizeof(int32_t)));
  if (!word) return;
  *word = code;
  if (iphttp_post(kMsgResult, word) != 1) {
    HTTP_ERR("[%s] ERROR sending message to task", "iphttp");
    zelt_free(word);
  }
  // IPHTTP_DoAT_response looks at this phase when it takes the word from the queue, and still
  // delivers kResComplete in it. Other codes that arrive in this phase only release the semaphore.
  if (code == kResComplete && g_sync_var && *g_sync_var) (*g_sync_var)->phase = kPhaseComplete;
}

// Closes the socket and timers of one profile, and with them everything the shared client holds.
// It can be repeated, since each item is marked as released. It leaves IPHTTPClientState alone, so
// callers set that themselves.
void IPHTTP_Reset(int16_t p) {
  if (!valid_profile(p)) return;
  close_socket(p);
  IPHTTP_StopTimers(p);
  if (g_client.sgact_held) {
    if (atpdp_utils_sgact_lock(g_client.pdp_cid, 0) != 1) HTTP_ERR("[%s] ERROR unlocking #SGACT in modem", "iphttp");
    g_client.sgact_held = 0;
  }
  if (g_client.pdp) {
    ymra_pdp_deactivate(g_client.pdp, g_client.pdp_cid);
    ymra_pdp_deinit(g_client.pdp);
    g_client.pdp = nullptr;
  }
  g_client.profile = -1;
  IPHTTP_FreeTxBuffer();
  g_client.received = 0;
  if (g_client.pending) athttp_utils_clean_req_resources(&g_client.pending);
  IPHTTP_FreeOTASession();
}

int32_t iphttp_write(int16_t p, const void *data, int32_t len) {
  const IPHTTPSocket &s = g_sock[p];
  if (s.ssl) return atssl_utils_write(s.ssl, data, len);
  return ymra_socket_bsd_send(s.fd, data, len, 0);
}

int32_t iphttp_read(int16_t p, void *data, int32_t len) {
  const IPHTTPSocket &s = g_sock[p];
  if (s.ssl) return atssl_utils_read(s.ssl, data, len);
  return ymra_socket_bsd_recv(s.fd, data, len, 0);
}

// Returns 0 on success and 1 on failure. A short write continues where it stopped: if 200 of 300
// bytes go out, the next write starts at offset 200 with 100 left.
int32_t IPHTTP_SendCommand(const char *text, uint8_t read_first, int16_t p) {
  if (!valid_profile(p) || g_sock[p].fd < 0) return 1;
  size_t left = std::strlen(text);
  const char *at = text;
  while (left) {
    const int32_t n = iphttp_write(p, at, (int32_t)left);
    if (n < 0) return 1;
    if (n == 0 && g_sock[p].ssl) break;  // a secure write of 0 took everything
    at += n;
    left -= (size_t)n;
  }
  if (read_first && IPHTTP_Gline(g_sock[p].fd, g_line, kLineBytes, p) < 0) return 1;
  return 0;
}

// Reads one byte at a time so that nothing after the line end is taken; the body bytes must stay
// in the connection for the relay. Returns the length, 0 for a blank line, -1 for a bad profile,
// or -2 with an empty buffer when a read fails. The first argument is not used: the connection
// comes from the profile.
int32_t IPHTTP_Gline(int32_t, char *buffer, uint32_t size, int16_t p) {
  if (!valid_profile(p) || !g_profiles[p]) return -1;
  HTTP_INFO("[%s] waiting for srv response", "iphttp");
  IPHTTPLine line;
  line.start(buffer, size);
  for (;;) {
    char ch = 0;
    if (iphttp_read(p, &ch, 1) != 1) {
      buffer[0] = '\0';
      return -2;
    }
    if (line.feed(ch)) return (int32_t)line.length;
  }
}

// Returns 0 only for a line with text. A blank line and a failed read both give 1, which ends the
// header loop in read_head.
int32_t IPHTTP_Getline(int16_t p) {
  const int32_t n = IPHTTP_Gline(valid_profile(p) ? g_sock[p].fd : -1, g_line, kLineBytes, p);
  return n > 0 ? 0 : 1;
}

char *iphttp_line() { return g_line; }

int32_t IPHTTP_BasicAuth(char *out, int16_t p) {
  if (!valid_profile(p) || !g_profiles[p]) return 0;
  const ATHTTP_cfg &c = *g_profiles[p];
  char work[504];
  // At most 50 + 1 + 250 = 301 characters, so work is never too short and n is the true length.
  // Encoded, that is 4 * 101 = 404 characters.
  const int n = std::snprintf(work, sizeof work, "%.50s:%.250s", c.user, c.password);
  const int32_t rc = utils_base64_encode(reinterpret_cast<const uint8_t *>(work), (uint32_t)n, out, kLineBytes,
                                         nullptr, 0);
  wipe(work, sizeof work);
  return rc == 0 ? 1 : 0;
}

extern "C" int32_t utils_base64_encode(const uint8_t *in, uint32_t len, char *out, uint32_t out_size,
                                       uint32_t *out_len, uint8_t no_term) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (!in || !out || len > 49149) return -1;
  // Each started group of three bytes gives four characters: 4 bytes need 4 * (6 / 3) = 8. The
  // needed size is stored even when the buffer then proves too small and -2 is returned.
  const uint32_t need = 4 * ((len + 2) / 3);
  if (out_len) *out_len = need;
  if (out_size < need) return -2;
  uint32_t o = 0;
  for (uint32_t i = 0; i < len; i += 3) {
    // Missing bytes count as zero and their characters become "=". The single byte "A" (0x41)
    // gives b = 0x410000, so both first indexes are 16 and the result is "QQ==".
    const uint32_t b = (uint32_t)in[i] << 16 | (i + 1 < len ? (uint32_t)in[i + 1] << 8 : 0) |
                       (i + 2 < len ? in[i + 2] : 0);
    out[o++] = kAlphabet[b >> 18 & 63];
    out[o++] = kAlphabet[b >> 12 & 63];
    out[o++] = i + 1 < len ? kAlphabet[b >> 6 & 63] : '=';
    out[o++] = i + 2 < len ? kAlphabet[b & 63] : '=';
  }
  // A buffer of exactly the needed size is filled without a terminator, and the call still
  // succeeds.
  if (out_size > need && !no_term) out[need] = '\0';
  return 0;
}

void IPHTTP_TaskEntryFn(uintptr_t arg) {
  auto *s = reinterpret_cast<ATHTTPTaskSync *>(arg);
  if (!s || !g_sync_var) {
    HTTP_ERR("[%s] HTTPSync %s", "iphttp", "ERROR NULL pointer");
    return;
  }
  for (;;) {
    HttpMsg m{};
    // Worked out anew for each wait, so a timer armed while the last message was handled shortens
    // this one.
    const uint32_t wait = iphttp_timer_wait_ticks();
    const bool got = ymra_os_q_rx(s->queue, &m, wait) == 0;
    // Deadlines are served between messages too: a step that posts the
    // next one keeps the queue busy, and its idle guard must still end it.
    iphttp_timers_fire();
    if (!got) continue;
    void *pl = reinterpret_cast<void *>(m.payload);
    switch (m.type) {
      case kMsgOpen: IPHTTP_Client_DoIP_OPEN(static_cast<ATHTTP_req *>(pl)); break;
      case kMsgEnd: {
        const int16_t p = *static_cast<int16_t *>(pl);
        zelt_free(pl);
        // An invalid profile is replaced by 0, because the confirm would otherwise skip the reset
        // and leave the shared client's resources held.
        IPHTTP_DobConfirm(kResEnded, 1, valid_profile(p) ? p : 0);
        break;
      }
      case kMsgRcv: {
        auto *req = static_cast<ATHTTP_req *>(pl);
        // For this message data_len is not a body size but the number of bytes to relay, where 0
        // asks for the whole body.
        IPHTTP_DoDSIP_HTTP_RCV(req->profile, req->instance, req->data_len);
        athttp_utils_clean_req_resources(&req);
        break;
      }
      case kMsgStep: {
        auto *st = static_cast<HttpStep *>(pl);
        // The step is copied and its memory freed first, since handling it may post the next step
        // or reset the exchange.
        const HttpStep step = *st;
        zelt_free(st);
        iphttp_step(step);
        break;
      }
      case kMsgRing: athttp_ring_ind(static_cast<ATHTTP_ring *>(pl)); break;
      case kMsgReadResponse: IPHTTP_readServerResponse(static_cast<ATHTTP_req *>(pl)); break;
      case kMsgQuery: IPHTTP_Client_DoIP_QRY(static_cast<ATHTTP_req *>(pl)); break;
      case kMsgSend: IPHTTP_Client_DoIP_SND(static_cast<ATHTTP_req *>(pl)); break;
      case kMsgResult: IPHTTP_DoAT_response(static_cast<int32_t *>(pl)); break;
      case kMsgPdp: IPHTTP_DoIP_PDP_IND(static_cast<uint8_t *>(pl)); break;
      case kMsgOta: {
        auto *req = static_cast<ATHTTP_req *>(pl);
        IPHTTP_DoDSIP_HTTP_OTA(req->profile, req->instance, req->verbose);
        athttp_utils_clean_req_resources(&req);
        break;
      }
      case kMsgExit:
        // The exchange closes: whatever is still open goes, and the task
        // ends here rather than being ended in the middle of a wait.
        g_client.IPHTTPClientState = kStateIdle;
        for (int16_t p = 0; p < (int16_t)ATHTTP_PROFILES; p++) IPHTTP_Reset(p);
        // Signalled only after everything is released. The task does not touch the exchange's
        // record after this, so the waiting side may go on.
        ymra_os_sem_put(s->ended);
        return;
      default: HTTP_ERR("[%s] ERROR unknown message: %d", "iphttp", (int)m.type); break;
    }
  }
}
