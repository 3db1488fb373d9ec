// The module API's NTP client: handles in a small slot table, their
// options, one query task per handle and its release; the MD5 MAC and the
// client's trace call.
#include "ymra_ntp.h"

#include <wolfssl/options.h>
#include <wolfssl/wolfcrypt/md5.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "hw/hw.h"
#include "net_port.h"
#include "sntp_core.h"
#include "time_genoff.h"
#include "ymra_os.h"
#include "ymra_pdp.h"
#include "ymra_trace.h"
#include "zelt.h"

// One client. The setters write the options in the upper part, and a query works only on its copy
// in q, so a set_param during a query takes effect at the next one.
struct ymra_ntp_client {
  uint32_t in_use;  // 1 while the handle is open
  ymra_ntp_cb cb;
  void *user;
  uint8_t cid;
  uint32_t timeout_s;
  uint16_t port;
  uint8_t auth;
  uint32_t key_id;
  char server[YMRA_NTP_SERVER_MAX + 1];
  char keys_file[YMRA_NTP_KEYS_FILE_MAX + 1];
  // The running query: its task, its copy of the options, the key it
  // loaded and its socket, all released by the task or by deinit.
  YMRA_OS_TASK_HANDLE task;
  // True from just before the task is created until its callback has returned; a second query is
  // refused while it is set.
  std::atomic<bool> running;
  // Set by end_task and polled by the query between sends and between receive slices; it also
  // suppresses the callback.
  std::atomic<bool> cancel;
  zelt_signal_t done;  // bit 0: the task has given its answer and stopped
  // -1 when there is none. Atomic because both the task and end_task close it.
  std::atomic<int32_t> socket;
  bool key_loaded;
  sntp_key key;
  struct {
    uint8_t cid, auth;
    uint32_t timeout_s, key_id;
    uint16_t port;
    char server[YMRA_NTP_SERVER_MAX + 1];
    char keys_file[YMRA_NTP_KEYS_FILE_MAX + 1];
  } q;
};

namespace {

#define NTP_ERR(...) ntp_trace(__FILE__, __LINE__, YMRA_TRACE_LEVEL_ERROR, __VA_ARGS__)
#define NTP_INFO(...) ntp_trace(__FILE__, __LINE__, YMRA_TRACE_LEVEL_INFO, __VA_ARGS__)

constexpr uint32_t kTaskStack = 8192, kTaskPriority = 150;
// One receive blocks for at most 250 ms, so a waiting query notices cancel well within the 1000 ms
// that end_task allows before it terminates the task.
constexpr uint32_t kSendTries = 3, kRecvSliceMs = 250, kStopWaitMs = 1000;

struct Slots {
  zelt_mutex_t m;  // the slot table; never held across a callback or a wait
  ymra_ntp_client *slot[YMRA_NTP_CLIENTS] = {};
  bool net_up = false;
  Slots() { zelt_pimutex_init(&m); }
};
// Built on first use and never destroyed, so the table and its mutex outlive static destruction.
Slots &S() {
  static Slots *s = new Slots();
  return *s;
}

// The pointer is looked up in the table before it is dereferenced, so a null or unknown handle is
// only compared, never read.
bool is_open(ymra_ntp_client *c) {
  if (c == nullptr) return false;
  zelt_lock_guard g(S().m);
  for (ymra_ntp_client *s : S().slot)
    if (s == c) return c->in_use == 1;
  return false;
}

void wipe_key(ymra_ntp_client *c) {
  std::memset(&c->key, 0, sizeof c->key);
  c->key_loaded = false;
}

void close_socket(ymra_ntp_client *c) {
  // The exchange hands the descriptor to one caller only, so a second call finds -1 and does not
  // close a number that may since belong to another socket.
  const int32_t s = c->socket.exchange(-1);
  if (s >= 0) ymra_socket_bsd_close(s);
}

// The transmit time of a request: the time of day in NTP format with a
// random fraction, so a reply's originate time cannot be guessed.
uint64_t transmit_time() {
  const uint64_t secs = time_get_ms() / 1000 + SNTP_UNIX_OFFSET;
  const uint32_t frac = secure_random_u32();
  // Only the low 32 bits of the seconds fit the format. A fraction of 0 becomes 1, so the result
  // is never 0.
  return (secs & 0xFFFFFFFFu) << 32 | (frac ? frac : 1u);
}

// Resolves the server and opens the socket on the context: 0, or the error.
int32_t open_path(ymra_ntp_client *c, sntp_net_ctx *ctx) {
  YMRA_SOCKET_HOST_ADDR a{};
  int32_t type = YMRA_PDP_TYPE_IPV4V6;
  const int32_t rc = ymra_socket_host_to_sockaddr(c->q.server, (uint32_t)std::strlen(c->q.server), c->q.cid, c->q.port,
                                                  &type, &a);
  // Result 2 is reported as a bad parameter, every other failure as a failed resolve.
  if (rc == 2) return YMRA_NTP_ERR_PARAM;
  if (rc != 0) return YMRA_NTP_ERR_RESOLVE;
  const bool v6 = a.addr.family == YMRA_AF_INET6;
  ctx->domain = v6 ? SNTP_DOMAIN_V6 : SNTP_DOMAIN_V4;
  if (v6) std::memcpy(ctx->addr, a.addr.u.v6.addr, 16);
  else std::memcpy(ctx->addr, &a.addr.u.v4.addr, 4);
  ctx->port = c->q.port;
  const int32_t s = ymra_socket_bsd_socket(v6 ? YMRA_AF_INET6 : YMRA_AF_INET, PLIX_SOCK_DGRAM, 0);
  if (s < 0) return YMRA_NTP_ERR_SOCKET_OPEN;
  // Stored in the client at once, so the error returns below need no close of their own:
  // query_task or end_task does it.
  c->socket = s;
  ctx->socket = s;
  if (ymra_socket_set_cid(s, c->q.cid) != 0) {
    NTP_ERR("cannot bind to the context of cid %d", (int)c->q.cid);
    return YMRA_NTP_ERR_SOCKET;
  }
  // The microseconds field gets 250 * 1000 = 250000. Without this timeout a receive could block
  // past the deadline and not see cancel.
  const plix_timeval tv{0, (int32_t)kRecvSliceMs * 1000};
  if (ymra_socket_bsd_set_sock_opt(s, YMRA_SOL_SOCKET, YMRA_SO_RCVTIMEO, &tv, sizeof tv) != 0)
    return YMRA_NTP_ERR_SOCKET;
  return 0;
}

bool from_server(const sntp_net_ctx *ctx, const ymra_socket_addr *from) {
  // The sender's port is in network order and the context's in host order, hence the conversion.
  if (ymra_socket_bsd_ntohs(from->port) != ctx->port) return false;
  if (ctx->domain == SNTP_DOMAIN_V4)
    return from->family == YMRA_AF_INET && std::memcmp(&from->u.v4.addr, ctx->addr, 4) == 0;
  return from->family == YMRA_AF_INET6 && std::memcmp(from->u.v6.addr, ctx->addr, 16) == 0;
}

// Only status 204 becomes -8; the others, such as 201 or 205, all become -9.
int32_t send_error(int32_t st) { return st == SNTP_ST_TIMEOUT ? YMRA_NTP_ERR_SEND_TIMEOUT : YMRA_NTP_ERR_SEND; }

// One query: 0 with the server time, or the error.
int32_t run_query(ymra_ntp_client *c, uint32_t *unix_secs) {
  // Server and port are checked first, so a handle whose server was never set ends with -6 before
  // any file or network work.
  if (c->q.server[0] == 0 || c->q.port == 0) return YMRA_NTP_ERR_PARAM;
  if (c->q.auth == 1) {
    const int32_t k = sntp_load_key(c->q.keys_file, c->q.key_id, &c->key);
    if (k != 0) return k;
    c->key_loaded = true;
  }
  sntp_net_ctx ctx{};
  ctx.socket = -1;
  int32_t rc = open_path(c, &ctx);
  if (rc != 0) return rc;
  // A null key makes both the request and the reply check run without authentication.
  const sntp_key *key = c->key_loaded ? &c->key : nullptr;
  uint8_t msg[SNTP_MSG_BYTES + SNTP_MAC_BYTES];
  const uint64_t tx = transmit_time();
  const uint32_t len = sntp_build_request(msg, tx, key);
  if (len == 0) return YMRA_NTP_ERR_GENERIC;
  int32_t st = SNTP_ST_OTHER;
  // Up to three tries with the same message. As all carry the same tx, a reply to any of them
  // matches.
  for (uint32_t i = 0; i < kSendTries && st != SNTP_ST_OK && !c->cancel; i++) st = sntp_core_send_to(&ctx, msg, len, nullptr);
  if (st != SNTP_ST_OK) return send_error(st);
  // A timeout of 60 is cut to 30. With 0 the receive loop is not entered and the query ends with
  // -11 right after the send.
  const uint32_t wait_s = c->q.timeout_s < YMRA_NTP_TIMEOUT_MAX_S ? c->q.timeout_s : YMRA_NTP_TIMEOUT_MAX_S;
  const uint64_t deadline = hw_clock_now() + hw::ms_to_ticks(wait_s * 1000ull);
  bool bad_mac = false;
  uint8_t reply[128];
  while (!c->cancel && hw_clock_now() < deadline) {
    uint32_t n = 0;
    ymra_socket_addr from{};
    st = sntp_core_recv_from(&ctx, reply, sizeof reply, 0, &n, &from);
    if (st == SNTP_ST_RECV) {
      const int32_t e = ymra_socket_errno();
      // The slice ran out (34 timed out, 35 would block), or an ICMP port
      // unreachable came back (9): no answer yet, keep waiting.
      if (e == 34 || e == 35 || e == 9 || e == 0) continue;
      NTP_ERR("receive failed, socket error %d", (int)e);
      return YMRA_NTP_ERR_SOCKET;
    }
    // An empty datagram is passed over like a reply that does not count; the deadline stays as it
    // was.
    if (st != SNTP_ST_OK) continue;
    if (!from_server(&ctx, &from)) {
      NTP_ERR("reply ignored: not from the server's address and port");
      continue;
    }
    const int32_t v = sntp_check_reply(reply, n, tx, key, unix_secs);
    if (v == 0) return 0;
    // Remembered rather than returned, because a right reply may still arrive before the deadline.
    if (v == 2) bad_mac = true;
  }
  return bad_mac ? YMRA_NTP_ERR_AUTH : YMRA_NTP_ERR_RESPONSE_TIMEOUT;
}

void query_task(uintptr_t arg) {
  auto *c = reinterpret_cast<ymra_ntp_client *>(arg);
  uint32_t secs = 0;
  const int32_t err = run_query(c, &secs);
  // Socket and key are released before the callback, so they are not held for however long the
  // user's code runs.
  close_socket(c);
  wipe_key(c);
  if (err != 0) NTP_ERR("query failed: %d", (int)err);
  // secs lives on this task's stack, so the time pointer is valid only during the callback.
  // running is still true here, so a new query started from the callback is refused with 0.
  if (!c->cancel && c->cb) c->cb(c, err, 0, err == 0 ? &secs : nullptr, c->user);
  c->running = false;
  zelt_signal_set(&c->done, 1);
}

// Ends the handle's task (asked to stop, terminated when it has not
// stopped within kStopWaitMs) and deletes it: true when no task is left.
bool end_task(ymra_ntp_client *c) {
  if (c->task == nullptr) return true;
  if (c->running) {
    NTP_INFO("Destroying task..");
    c->cancel = true;
    uint32_t bits = 0;
    // The result is not looked at: whether the task answered or the wait ran out, it is terminated
    // and deleted next.
    zelt_signal_wait_timed(&c->done, 1, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR, &bits, hw::ms_to_ticks(kStopWaitMs));
  }
  if (ymra_os_taskTerminate(c->task) != 0 || ymra_os_taskDelete(c->task) != 0) return false;
  c->task = nullptr;
  c->running = false;
  // A task terminated in mid-query did not reach its own cleanup, so it is repeated here; after a
  // normal end both calls change nothing.
  close_socket(c);
  wipe_key(c);
  return true;
}

}  // namespace

extern "C" {

// Returns 1 with the handle, 0 when memory or the four slots run out, and -1 for a null out. A
// null cb is accepted: the query then runs without giving an answer.
int32_t ymra_ntp_init(YMRA_NTP_HANDLE *out, ymra_ntp_cb cb, void *user) {
  if (out == nullptr) return -1;
  *out = nullptr;
  auto *c = static_cast<ymra_ntp_client *>(ymra_os_calloc(sizeof(ymra_ntp_client)));
  if (c == nullptr) return 0;
  new (c) ymra_ntp_client{};
  c->cb = cb;
  c->user = user;
  c->cid = 1;
  c->timeout_s = 10;
  c->port = 123;
  // The zero left by the initialisation would pass for an open descriptor in close_socket.
  c->socket = -1;
  zelt_signal_init(&c->done);
  zelt_lock_guard g(S().m);
  for (ymra_ntp_client *&s : S().slot) {
    if (s != nullptr) continue;
    s = c;
    c->in_use = 1;
    S().net_up = true;
    *out = c;
    return 1;
  }
  // No slot was free. The client was never in the table, so it can be taken apart directly.
  zelt_signal_destroy(&c->done);
  c->~ymra_ntp_client();
  ymra_os_free(c);
  return 0;
}

int32_t ymra_ntp_get_version(YMRA_NTP_HANDLE h, char *buf, uint32_t size) {
  if (!is_open(h) || buf == nullptr || size == 0) return -1;
  std::snprintf(buf, size, "%s", YMRA_NTP_VERSION);
  return 1;
}

int32_t ymra_ntp_set_cid(YMRA_NTP_HANDLE h, uint8_t cid) {
  if (!is_open(h)) return -1;
  // A cid out of range gives 0 and keeps the old one, unlike the -1 for a bad handle.
  if (cid < 1 || cid > YMRA_PDP_CID_MAX) return 0;
  h->cid = cid;
  return 1;
}

// value must point to data of the option's own type: 4 bytes for timeout and key id, 2 for the
// port, 1 for authentication, a terminated string for the others. The numbers are copied bytewise,
// so value need not be aligned.
int32_t ymra_ntp_set_param(YMRA_NTP_HANDLE h, uint32_t id, const void *value) {
  if (!is_open(h) || value == nullptr || id > YMRA_NTP_OPT_KEYS_FILE) return -1;
  switch (id) {
    case YMRA_NTP_OPT_TIMEOUT: std::memcpy(&h->timeout_s, value, 4); break;
    case YMRA_NTP_OPT_PORT: std::memcpy(&h->port, value, 2); break;
    case YMRA_NTP_OPT_SERVER: std::snprintf(h->server, sizeof h->server, "%s", static_cast<const char *>(value)); break;
    case YMRA_NTP_OPT_AUTH: h->auth = *static_cast<const uint8_t *>(value); break;
    case YMRA_NTP_OPT_KEY_ID: std::memcpy(&h->key_id, value, 4); break;
    default: std::snprintf(h->keys_file, sizeof h->keys_file, "%s", static_cast<const char *>(value)); break;
  }
  return 1;
}

int32_t ymra_ntp_queryServerTime(YMRA_NTP_HANDLE h) {
  if (!is_open(h)) return -1;
  // A finished query leaves its task object behind, and end_task deletes it here before a new one
  // is created.
  if (h->running || !end_task(h)) return 0;
  h->q.cid = h->cid;
  h->q.auth = h->auth;
  h->q.timeout_s = h->timeout_s;
  h->q.key_id = h->key_id;
  h->q.port = h->port;
  std::memcpy(h->q.server, h->server, sizeof h->server);
  std::memcpy(h->q.keys_file, h->keys_file, sizeof h->keys_file);
  h->cancel = false;
  // Set before the task exists: a short query may finish before taskCreate returns, and setting it
  // afterwards would leave it true for good.
  h->running = true;
  // The previous query may have left the bit set, which would make end_task's wait return at once.
  zelt_signal_clear(&h->done, 1);
  YMRA_OS_TASK_ATTR_HANDLE ta = nullptr;
  YMRA_OS_TASK_HANDLE t = nullptr;
  if (ymra_os_taskSetAttrItem(&ta, 6, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_TASK_ATTR_STACK_SIZE,
                              YMRA_OS_TASK_ATTR_PRIORITY, YMRA_OS_TASK_ATTR_THRESHOLD, YMRA_OS_TASK_ATTR_AUTOSTART,
                              YMRA_OS_V(0), YMRA_OS_V("ymra_ntp"), YMRA_OS_V(kTaskStack), YMRA_OS_V(kTaskPriority),
                              YMRA_OS_V(kTaskPriority), YMRA_OS_V(1)) != 0 ||
      ymra_os_taskCreate(&t, &ta, query_task, reinterpret_cast<uintptr_t>(h)) != 0) {
    NTP_ERR("cannot create the query task");
    h->running = false;
    return 0;
  }
  h->task = t;
  return 1;
}

int32_t ymra_ntp_deinit(YMRA_NTP_HANDLE h) {
  if (!is_open(h)) return -1;
  // The task sets done only after its callback returns, so waiting for it from inside that
  // callback could only run into the timeout and then terminate the caller itself.
  if (h->task != nullptr && ymra_os_taskGetId() == h->task) {
    NTP_ERR("Failed destroying task");  // called from its own callback
    return 0;
  }
  if (!end_task(h)) {
    NTP_ERR("Failed destroying task");
    return 0;
  }
  {
    zelt_lock_guard g(S().m);
    bool any = false;
    for (ymra_ntp_client *&s : S().slot) {
      // The handle leaves the table before its memory is freed, so later calls with it fail in
      // is_open.
      if (s == h) s = nullptr;
      any |= s != nullptr;
    }
    S().net_up = any;
  }
  h->in_use = 0;
  zelt_signal_destroy(&h->done);
  h->~ymra_ntp_client();
  ymra_os_free(h);
  return 1;
}

int32_t ntp_make_mac(uint8_t *digest, const char *, const uint8_t *data, uint32_t len, const uint8_t *key,
                     uint32_t key_len) {
  if (digest == nullptr || data == nullptr || key == nullptr) return 0;
  wc_Md5 md5;
  if (wc_InitMd5(&md5) != 0) {
    NTP_ERR("cannot init ctx!");
    return 0;
  }
  // The order matters: key first, then message, as the server computes it. A failed step skips the
  // rest.
  const bool ok = wc_Md5Update(&md5, key, key_len) == 0 && wc_Md5Update(&md5, data, len) == 0 &&
                  wc_Md5Final(&md5, digest) == 0;
  wc_Md5Free(&md5);
  if (!ok) {
    NTP_ERR("cannot setup md!");
    return 0;
  }
  return 16;
}

int32_t ntp_trace(const char *source, uint32_t line, uint32_t level, const char *fmt, ...) {
  char *text = static_cast<char *>(ymra_os_malloc(YMRA_TRACE_USER_BUFFER_BYTES));
  if (text == nullptr) return -1;
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, YMRA_TRACE_USER_BUFFER_BYTES, fmt, ap);
  va_end(ap);
  // The finished text goes in as an argument, not as the format, so a '%' in a server or file name
  // is not interpreted again.
  ymra_trace_log(source, line, TC_M2M_USER, level, " NTP - %s", text);
  ymra_os_free(text);
  return 0;
}

}  // extern "C"
