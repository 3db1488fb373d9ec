// The request side of the HTTP client: the client's start and stop, the
// session table, connecting (name resolution, TCP, proxy), building and
// sending requests, bodies, form parameters and header blocks.
#include <cstdio>
#include <cstring>

#include "dns.h"
#include "httpc_internal.h"
#include "net_port.h"
#include "net_utils.h"
#include "plix.h"
#include "plix_ssl_engine.h"
#include "zelt_boot.h"

namespace httpc {
namespace {

httpc_context g_client;
zelt_mutex_t g_table;
zelt_mutex_t g_slot[HTTPC_MAX_SESSIONS];
bool g_locks_made;
zelt_thread_t g_task;
zelt_signal_t *g_signal;  // the task's wake-up, made by the boot's first start
// The client's record (its sessions lie in the boot's heap), its locks,
// its task and the task's signal are the boot's: each boot starts the
// client afresh (a start that found the last boot's client started made
// no task, and no request was ever served).
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  std::memset(&g_client, 0, sizeof g_client);
  g_locks_made = false;
  g_task = nullptr;
  g_signal = nullptr;
});

constexpr uint32_t kTaskPriority = 110;
constexpr uint32_t kTaskStack = 8192;
constexpr int32_t kErrInProgress = 22;
constexpr int32_t kErrWouldBlock = 6;
constexpr int32_t kErrNoBuffers = 1;
constexpr int32_t kOptNonBlocking = 0x1016;

void make_locks() {
  if (g_locks_made) return;
  zelt_pimutex_init(&g_table);
  for (auto &m : g_slot) zelt_pimutex_init(&m);
  g_locks_made = true;
}

void sleep_ms(uint32_t ms) { net_task_sleep(static_cast<uint32_t>(ms_to_ticks(ms))); }

// CR or LF in a text (a NUL ends it): such a text would split the request.
bool has_ctl(const char *t) {
  for (; *t; t++)
    if (*t == '\r' || *t == '\n') return true;
  return false;
}

// The session of handle, with its slot: -7 when no slot holds it.
int32_t find(uint32_t handle, httpc_session **out) {
  if (!handle) return -7;
  for (httpc_session *s : g_client.slots) {
    if (s && s->handle == handle) {
      *out = s;
      return 0;
    }
  }
  return -7;
}

uint16_t config_chunk(const httpc_session *s) { return s->config && s->config->chunk_size ? s->config->chunk_size : 2000; }
uint16_t config_delay(const httpc_session *s) { return s->config && s->config->chunk_delay_ms ? s->config->chunk_delay_ms : 400; }
uint8_t config_send_retries(const httpc_session *s) { return s->config && s->config->send_retries ? s->config->send_retries : 10; }
uint8_t config_conn_retries(const httpc_session *s) { return s->config && s->config->connect_retries ? s->config->connect_retries : 15; }
uint32_t config_conn_delay(const httpc_session *s) {
  return s->config && s->config->connect_retry_delay_ms ? s->config->connect_retry_delay_ms : 500;
}

int32_t resolve(httpc_session *s) {
  uint8_t a[16];
  if (inet_pton(NET_AF_INET, s->server, a) == 0) {
    if (s->bind_family && s->bind_family != NET_AF_INET) return -7;
    s->res_family = NET_AF_INET;
    std::memcpy(s->res_addr, a, 4);
    return 0;
  }
  if (inet_pton(NET_AF_INET6, s->server, a) == 0) {
    if (s->bind_family && s->bind_family != NET_AF_INET6) return -7;
    s->res_family = NET_AF_INET6;
    s->ipv6_literal = 1;
    std::memcpy(s->res_addr, a, 16);
    return 0;
  }
  const uint16_t pref = s->config ? s->config->family : 0;
  if (pref && s->bind_family && pref != s->bind_family) return -7;
  const uint16_t want = pref ? pref : s->bind_family;
  const char *ifn = s->dns_if[0] ? s->dns_if : "rmnet_data0";
  const uint16_t order[2] = {want ? want : static_cast<uint16_t>(NET_AF_INET),
                             want ? static_cast<uint16_t>(0) : static_cast<uint16_t>(NET_AF_INET6)};
  for (uint16_t fam : order) {
    if (!fam) break;
    plix_ip_addr rec{};
    rec.family = fam;
    if (plix_Net_DNSc_Reshost(s->server, &rec, ifn) == 0) {
      s->res_family = fam;
      std::memcpy(s->res_addr, &rec.addr, fam == NET_AF_INET ? 4 : 16);
      return 0;
    }
  }
  HTTPC_DBG("httpc: slot %u could not resolve the server", s->slot);
  return -3;
}

int32_t tcp_connect(httpc_session *s) {
  int32_t rc = resolve(s);
  if (rc) return rc;
  s->sock = plix_socket(s->res_family, PLIX_SOCK_STREAM, 0);
  if (s->sock < 0) {
    s->sock = -1;
    return -8;
  }
  if (s->config) {
    for (uint32_t i = 0; i < s->config->option_count; i++) {
      const httpc_sock_option &o = s->options[i];
      rc = plix_setsockopt(s->sock, o.level, o.name, o.value, o.length);
      if (rc) return rc;
    }
  }
  const int32_t one = 1;
  rc = plix_setsockopt(s->sock, -1, kOptNonBlocking, &one, 4);
  if (rc) return rc;
  if (s->bind_family == NET_AF_INET) {
    plix_sockaddr_in b{};
    b.family = NET_AF_INET;
    std::memcpy(&b.addr, s->bind_addr, 4);
    if ((rc = plix_bind(s->sock, &b, sizeof b)) != 0) return rc;
  } else if (s->bind_family == NET_AF_INET6) {
    plix_sockaddr_in6 b{};
    b.family = NET_AF_INET6;
    std::memcpy(b.addr, s->bind_addr, 16);
    if ((rc = plix_bind(s->sock, &b, sizeof b)) != 0) return rc;
  }
  const uint16_t port = static_cast<uint16_t>(s->port ? s->port : 80);
  const uint16_t nport = static_cast<uint16_t>((port >> 8) | (port << 8));
  plix_sockaddr_in a4{};
  plix_sockaddr_in6 a6{};
  a4.family = NET_AF_INET;
  a4.port = nport;
  std::memcpy(&a4.addr, s->res_addr, 4);
  a6.family = NET_AF_INET6;
  a6.port = nport;
  std::memcpy(a6.addr, s->res_addr, 16);
  if (s->res_family == NET_AF_INET) rc = plix_connect(s->sock, &a4, sizeof a4);
  else rc = plix_connect(s->sock, &a6, sizeof a6);
  if (rc == 0) return 0;
  // A non-blocking connect in progress (error 22, or 0 when the handshake
  // finished since): asking again reports its outcome.
  int32_t err = plix_errno(s->sock);
  for (uint32_t i = 0; (err == kErrInProgress || err == 0) && i < config_conn_retries(s); i++) {
    if (err == kErrInProgress) sleep_ms(config_conn_delay(s));
    if (s->res_family == NET_AF_INET) rc = plix_connect(s->sock, &a4, sizeof a4);
    else rc = plix_connect(s->sock, &a6, sizeof a6);
    if (rc == 0) return 0;
    err = plix_errno(s->sock);
  }
  HTTPC_DBG("httpc: slot %u connect failed, error %d", s->slot, err);
  return -3;
}

bool address_literal(const char *host) {
  uint8_t a[16];
  return inet_pton(NET_AF_INET, host, a) == 0 || inet_pton(NET_AF_INET6, host, a) == 0;
}

// The configuration the session's secure connection gets: the one set,
// with the session's server as the name to check when it asks for the
// domain check and names none. When it names no server name (SNI), the
// name checked is sent, else the session's server, unless that is an
// address; a connection's tickets are kept by that name, so a session
// checking another name never resumes one checked for the first. Without
// a configuration, a host name is still checked and sent (on the
// service's default protocol, TLS 1.2); false when there is nothing to
// configure (an address without a configuration).
bool tls_config_of(const httpc_session *s, plix_ssl_config *cfg) {
  if (s->tls_config) {
    *cfg = *s->tls_config;
  } else {
    if (address_literal(s->server)) return false;
    *cfg = plix_ssl_config{};
    cfg->protocol = 0x33;
    cfg->policy[0] = 1;
  }
  char *check = reinterpret_cast<char *>(cfg->policy + 3);
  const size_t check_cap = sizeof cfg->policy - 3;
  if (cfg->policy[0] && !check[0]) {
    const size_t n = strnlen(s->server, check_cap - 1);
    std::memcpy(check, s->server, n);
    check[n] = 0;
  }
  const char *sni = cfg->policy[0] && check[0] ? check : s->server;
  if ((!cfg->server_name || !cfg->server_name_len) && !address_literal(sni)) {
    cfg->server_name = sni;
    cfg->server_name_len = static_cast<uint16_t>(std::strlen(sni));
  }
  return true;
}

// The secure connection over the session's socket, on its TLS context:
// made (-8), configured (-10), connected; only a handshake whose checks
// all passed counts (else -8). A connection that fails after it is made
// stays on the session for the caller's disconnect to shut down.
int32_t tls_start(httpc_session *s) {
  if (s->tls_conn) return 0;
  const uint32_t con = plix_Net_SSL_Con_New(s->tls_context, PLIX_SSL_TRANSPORT_TLS);
  if (!con) {
    HTTPC_DBG("httpc: slot %u no secure connection on context %x", s->slot, s->tls_context);
    return -8;
  }
  if (plix_Net_SSL_Fd_Set(con, s->sock) != 0) {
    plix_Net_SSL_Shutdown(con);
    HTTPC_DBG("httpc: slot %u socket not taken by the secure connection", s->slot);
    return -8;
  }
  plix_ssl_config cfg;
  if (tls_config_of(s, &cfg)) {
    const int32_t rc = plix_Net_SSL_Configure(con, &cfg);
    if (rc != 0) {
      plix_Net_SSL_Shutdown(con);
      HTTPC_DBG("httpc: slot %u secure configuration refused (%d)", s->slot, rc);
      return -10;
    }
  }
  s->tls_conn = con;
  const int32_t st = plix_Net_SSL_Connect(con);
  if (st != PLIX_SSL_CONNECTED) {
    HTTPC_DBG("httpc: slot %u secure handshake gave %d", s->slot, st);
    return -8;
  }
  return 0;
}

void reset(httpc_session *s) {
  if (!(s->flags & kFlagReconnect)) {
    s->server[0] = 0;
    s->port = 0;
    s->ipv6_literal = 0;
  }
  s->res_family = 0;
  std::memset(s->res_addr, 0, sizeof s->res_addr);
  s->connected = 0;
  s->status = 0;
  s->content_length = 0;
  s->header_length = 0;
  end_response(s, 0);
  if (s->hdr) std::memset(s->hdr, 0, s->hdr_cap);
  s->hdr_len = 0;
}

void disconnect(httpc_session *s) {
  if (s->tls_conn && plix_Net_SSL_Shutdown(s->tls_conn) != 0)
    HTTPC_DBG("httpc: slot %u secure connection already gone", s->slot);
  s->tls_conn = 0;
  if (s->sock >= 0 && plix_socketclose(s->sock) != 0)
    HTTPC_DBG("httpc: slot %u socket close failed", s->slot);
  s->sock = -1;
  reset(s);
  s->last_activity = now_ticks();
  s->state = kIdle;
}

int32_t connect_locked(httpc_session *s) {
  int32_t rc = tcp_connect(s);
  if (rc == 0 && s->tls_context) rc = tls_start(s);
  if (rc) {
    s->last_activity = now_ticks();
    disconnect(s);
    return rc;
  }
  s->state = kReady;
  return 0;
}

int32_t store_server(httpc_session *s, const char *server, uint16_t port) {
  const size_t n = std::strlen(server);
  if (n == 0 || n > 256 || has_ctl(server)) return -7;
  std::memcpy(s->server, server, n + 1);
  s->port = port;
  return 0;
}

int32_t send_all(httpc_session *s, const char *data, uint32_t len) {
  const uint32_t chunk = config_chunk(s);
  uint32_t retries = config_send_retries(s);
  for (uint32_t off = 0; off < len;) {
    const uint32_t n = len - off < chunk ? len - off : chunk;
    const int32_t sent = s->tls_conn ? plix_Net_SSL_Write(s->tls_conn, data + off, static_cast<int32_t>(n))
                                     : plix_send(s->sock, data + off, static_cast<int32_t>(n), 0);
    if (sent > 0) {
      off += static_cast<uint32_t>(sent);
      retries = config_send_retries(s);
      if (off < len) sleep_ms(config_delay(s));
      continue;
    }
    const int32_t err = plix_errno(s->sock);
    if (err == kErrWouldBlock) {
      sleep_ms(1000);
    } else if (err == kErrNoBuffers && retries > 0) {
      retries--;
      sleep_ms(1000);
    } else {
      HTTPC_DBG("httpc: slot %u send failed, error %d", s->slot, err);
      return -4;
    }
  }
  return 0;
}

void free_session(httpc_session *s) {
  disconnect(s);
  NP_FREE(s->body);
  NP_FREE(s->hdr);
  NP_FREE(s->resp);
  NP_FREE(s->tls_config);
  NP_FREE(s->tls_name);
  NP_FREE(s->options);
  NP_FREE(s->config);
  NP_FREE(s);
}

// Runs f on the session of handle under its slot lock: -7 when no slot
// holds the handle, -2 when the slot changed before the lock was taken.
// The table lock is held only to find the session and take its lock, so a
// long connect (a handshake waits for the server) holds up no other
// session; what adds or removes sessions takes both.
template <typename F>
int32_t with_session(uint32_t handle, F f) {
  httpc_session *s = nullptr;
  zelt_pimutex_lock(&g_table);
  if (find(handle, &s)) {
    zelt_pimutex_unlock(&g_table);
    return -7;
  }
  zelt_mutex_t *lock = slot_lock(s->slot);
  zelt_pimutex_lock(lock);
  zelt_pimutex_unlock(&g_table);
  const int32_t rc = g_client.slots[s->slot] != s ? -2 : f(s);
  zelt_pimutex_unlock(lock);
  return rc;
}

}  // namespace

httpc_context &client() { return g_client; }
zelt_mutex_t *table_lock() { return &g_table; }
zelt_mutex_t *slot_lock(uint32_t slot) { return &g_slot[slot & 3]; }

uint64_t now_ticks() {
  uint32_t t[2] = {0, 0};
  net_timetick_read(t);
  return (static_cast<uint64_t>(t[1]) << 32) | t[0];
}
uint64_t ms_to_ticks(uint64_t ms) { return ms * (NET_TICKS_1S / 1000); }

void httpc_notify(httpc_session *s, int32_t result, const void *data, uint32_t length) {
  if (s->owner) {
    const void *h = s->header_ref;
    s->header_ref = nullptr;
    s->result = result;
    return module_deliver(s, result, data && length ? data : nullptr, length, h, h ? s->header_length : 0);
  }
  httpc_response r{};
  r.length = length;
  r.code = s->status;
  r.data = data && length ? data : nullptr;
  if (s->header_ref) {
    r.header = s->header_ref;
    r.header_length = s->header_length;
    s->header_ref = nullptr;
  }
  s->result = result;
  if (s->cb) s->cb(s->cb_arg, result, &r);
}

int32_t httpc_recv(httpc_session *s, void *buf, int32_t len) {
  return s->tls_conn ? plix_Net_SSL_Read(s->tls_conn, buf, len) : plix_recv(s->sock, buf, len, 0);
}

void httpc_close_connection(httpc_session *s, int lock) {
  if (lock) {
    zelt_pimutex_guard g(slot_lock(s->slot));
    disconnect(s);
  } else {
    disconnect(s);
  }
}

int32_t normalise_url(uint32_t command, const char *url, char *out, uint32_t cap) {
  if (!url) url = "";
  if (has_ctl(url)) return -7;
  uint32_t o = 0;
  auto put = [&](char c) {
    if (o + 1 >= cap) return false;
    out[o++] = c;
    return true;
  };
  const bool absolute = url[0] == '/' || std::strncmp(url, "https://", 8) == 0 || std::strncmp(url, "http://", 7) == 0;
  if (command != HTTPC_CONNECT && !absolute && !put('/')) return -5;
  for (const char *p = url; *p; p++) {
    if (*p == ' ') {
      if (!put('%') || !put('2') || !put('0')) return -5;
    } else if (!put(*p)) {
      return -5;
    }
  }
  out[o] = 0;
  return static_cast<int32_t>(o);
}

int32_t build_request(const httpc_session *s, const char *url, char *out, uint32_t cap) {
  static const char *const kMethod[] = {"", "GET", "POST", "PUT", "PATCH", "HEAD", "CONNECT", "DELETE"};
  uint32_t o = 0;
  bool fits = true;
  auto add = [&](const char *fmt, auto... args) {
    if (!fits) return;
    const int n = std::snprintf(out + o, cap - o, fmt, args...);
    if (n < 0 || static_cast<uint32_t>(n) >= cap - o) fits = false;
    else o += static_cast<uint32_t>(n);
  };
  const bool query = s->command == HTTPC_GET && s->body_len > 0;
  if (query) add("GET %s?%.*s HTTP/1.1\r\n", url, static_cast<int>(s->body_len), reinterpret_cast<const char *>(s->body));
  else add("%s %s HTTP/1.1\r\n", kMethod[s->command], url);
  const uint32_t port = s->port ? s->port : 80;
  if (s->ipv6_literal) add("Host: [%s]:%u\r\n", s->server, port);
  else if (port == 80 || port == 443) add("Host: %s\r\n", s->server);
  else add("Host: %s:%u\r\n", s->server, port);
  const bool length_line = !(s->command == HTTPC_HEAD || s->command == HTTPC_CONNECT ||
                             s->command == HTTPC_DELETE || query);
  if (s->hdr_len) {
    if (length_line) add("Content-length: %u\r\n", s->body_len);
    add("%.*s", static_cast<int>(s->hdr_len), s->hdr);
  } else {
    add("Accept: text/html, */*\r\n");
    add("User-Agent: DAV Client\r\n");
    add("Content-Type: application/x-www-form-urlencoded\r\n");
    if (length_line) add("Content-length: %u\r\n", s->body_len);
    add("Connection: keep-alive\r\n");
    add("Cache-control: no-cache\r\n");
  }
  add("\r\n");
  if (!fits) return -5;
  if (s->command >= HTTPC_POST && s->command <= HTTPC_PATCH && s->body_len) {
    if (s->body_len > cap - o) return -5;
    std::memcpy(out + o, s->body, s->body_len);
    o += s->body_len;
  }
  return static_cast<int32_t>(o);
}

int32_t append_form(httpc_session *s, const char *key, const char *value) {
  auto encoded = [](const char *t) {
    uint32_t n = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(t); *p; p++) {
      const bool plain = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') ||
                         *p == '-' || *p == '_' || *p == '.' || *p == '~' || *p == ' ';
      n += plain ? 1 : 3;
    }
    return n;
  };
  const uint32_t need = (s->body_len ? 1 : 0) + encoded(key) + 1 + encoded(value);
  if (need > s->body_cap - s->body_len) return -7;
  auto put = [&](const char *t) {
    static const char kHex[] = "0123456789abcdef";
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(t); *p; p++) {
      const bool plain = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') ||
                         *p == '-' || *p == '_' || *p == '.' || *p == '~';
      if (plain) s->body[s->body_len++] = *p;
      else if (*p == ' ') s->body[s->body_len++] = '+';
      else {
        s->body[s->body_len++] = '%';
        s->body[s->body_len++] = static_cast<uint8_t>(kHex[*p >> 4]);
        s->body[s->body_len++] = static_cast<uint8_t>(kHex[*p & 15]);
      }
    }
  };
  if (s->body_len) s->body[s->body_len++] = '&';
  put(key);
  s->body[s->body_len++] = '=';
  put(value);
  return 0;
}

int32_t adopt(uint32_t handle, rtos_module_instance *owner, uint32_t owner_id, uintptr_t tramp, uintptr_t cb,
              uintptr_t arg) {
  return with_session(handle, [&](httpc_session *s) -> int32_t {
    s->owner = owner;
    s->owner_id = owner_id;
    s->owner_handle = reinterpret_cast<uintptr_t>(owner);
    s->mod_tramp = tramp;
    s->mod_cb = cb;
    s->mod_arg = arg;
    return 0;
  });
}

void free_module_sessions(const rtos_module_instance *owner) {
  make_locks();
  zelt_pimutex_guard t(&g_table);
  for (uint32_t i = 0; i < HTTPC_MAX_SESSIONS; i++) {
    httpc_session *s = g_client.slots[i];
    if (!s || s->owner != owner) continue;
    zelt_pimutex_guard g(slot_lock(i));
    g_client.slots[i] = nullptr;
    free_session(s);
  }
}

}  // namespace httpc

using namespace httpc;

extern "C" {

int32_t plix_Net_HTTPc_Start(void) {
  make_locks();
  zelt_pimutex_guard t(&g_table);
  if (g_client.started) return 0;
  std::memset(&g_client, 0, sizeof g_client);
  // One wake-up signal for the boot: the task may still be waiting on it
  // after a stop.
  if (!g_signal) g_signal = net_signal_create();
  g_client.signal = g_signal;
  g_client.started = 1;
  if (!g_task) {
    if (net_task_create(httpc_rx_task, kTaskStack, "httpc", kTaskPriority, 0, nullptr, &g_task) != 0) {
      g_client.started = 0;
      g_task = nullptr;
      return -1;
    }
  }
  net_task_resume(g_task);
  return 0;
}

int32_t plix_Net_HTTPc_Stop(void) {
  make_locks();
  zelt_pimutex_guard t(&g_table);
  if (!g_client.started) return -1;
  for (uint32_t i = 0; i < HTTPC_MAX_SESSIONS; i++) {
    httpc_session *s = g_client.slots[i];
    if (!s) continue;
    zelt_pimutex_guard g(slot_lock(i));
    g_client.slots[i] = nullptr;
    free_session(s);
  }
  g_client.started = 0;
  g_task = nullptr;
  zelt_signal_t *sig = g_client.signal;
  std::memset(&g_client, 0, sizeof g_client);
  g_client.signal = sig;
  if (sig) net_signal_set(sig, 0x1);  // the task finds the client stopped and ends
  return 0;
}

uint32_t plix_Net_HTTPc_New_Session(uint32_t timeout_ms, uint32_t tls_context, httpc_callback cb,
                                    void *arg, uint32_t body_capacity, uint32_t header_capacity) {
  if (!cb || !body_capacity || !header_capacity || (timeout_ms > 0 && timeout_ms < 3000)) return 0;
  make_locks();
  zelt_pimutex_guard t(&g_table);
  if (!g_client.started) return 0;
  uint32_t slot = 0;
  while (slot < HTTPC_MAX_SESSIONS && g_client.slots[slot]) slot++;
  if (slot == HTTPC_MAX_SESSIONS) return 0;
  auto *s = static_cast<httpc_session *>(NP_ALLOC(sizeof(httpc_session)));
  if (!s) return 0;
  std::memset(s, 0, sizeof *s);
  for (;;) {
    s->handle = secure_random_u32();
    httpc_session *other = nullptr;
    if (s->handle && find(s->handle, &other) != 0) break;
  }
  s->slot = static_cast<uint8_t>(slot);
  s->sock = -1;
  s->state = kIdle;
  s->timeout_ms = timeout_ms;
  s->tls_context = tls_context;
  s->cb = cb;
  s->cb_arg = arg;
  s->body_cap = body_capacity;
  s->hdr_cap = header_capacity;
  s->resp_cap = HTTPC_RESPONSE_BUFFER;
  s->body = static_cast<uint8_t *>(NP_ALLOC(body_capacity));
  s->hdr = static_cast<char *>(NP_ALLOC(header_capacity));
  s->resp = static_cast<uint8_t *>(NP_ALLOC(HTTPC_RESPONSE_BUFFER));
  if (!s->body || !s->hdr || !s->resp) {
    NP_FREE(s->body);
    NP_FREE(s->hdr);
    NP_FREE(s->resp);
    NP_FREE(s);
    return 0;
  }
  s->owner_id = ZELT_KERNEL_MODULE_ID;
  s->owner_handle = reinterpret_cast<uintptr_t>(ZELT_KERNEL_MODULE);
  s->last_activity = now_ticks();
  g_client.slots[slot] = s;
  return s->handle;
}

int32_t plix_Net_HTTPc_Free_Session(uint32_t handle) {
  if (!handle) return -1;
  make_locks();
  zelt_pimutex_guard t(&g_table);
  httpc_session *s = nullptr;
  if (find(handle, &s)) return -7;
  {
    zelt_pimutex_guard g(slot_lock(s->slot));
    g_client.slots[s->slot] = nullptr;
    free_session(s);
  }
  return 0;
}

}  // extern "C"

extern "C" {

int32_t plix_Net_HTTPc_Connect(uint32_t handle, const char *server, uint16_t port) {
  if (!handle || !server) return -1;
  return with_session(handle, [&](httpc_session *s) -> int32_t {
    if (s->state != kIdle) return -6;
    const int32_t rc = store_server(s, server, port);
    if (rc) return rc;
    s->last_activity = now_ticks();
    return connect_locked(s);
  });
}

int32_t plix_Net_HTTPc_Proxy_Connect(uint32_t handle, const char *host, uint16_t port, uint8_t secure) {
  if (!handle || !host) return -1;
  return with_session(handle, [&](httpc_session *s) -> int32_t {
    if ((secure != 0) != (s->tls_context != 0)) return -7;
    if (s->state != kIdle && (secure != 0) != (s->secure != 0)) return -7;
    s->last_activity = now_ticks();
    int32_t rc = 0;
    if (s->state == kIdle) {
      if ((rc = store_server(s, host, port)) != 0) return rc;
      if ((rc = tcp_connect(s)) != 0) {
        disconnect(s);
        return rc;
      }
      s->secure = secure ? 1 : 0;
      s->connected = 1;
      s->state = kTcpConnected;
      return 0;
    }
    if (s->state != kTcpConnected) return -6;
    if ((rc = store_server(s, host, port)) != 0) return rc;
    if (s->secure) {
      if ((rc = tls_start(s)) != 0) {
        disconnect(s);
        return rc;
      }
    }
    s->state = kReady;
    return 0;
  });
}

int32_t plix_Net_HTTPc_Disconnect(uint32_t handle) {
  if (!handle) return -1;
  return with_session(handle, [](httpc_session *s) -> int32_t {
    disconnect(s);
    return 0;
  });
}

int32_t plix_Net_HTTPc_Request(uint32_t handle, uint32_t command, const char *url) {
  if (!handle || !url) return -1;
  if (command < HTTPC_GET || command > HTTPC_DELETE) return -7;
  uint32_t spaces = 0;
  for (const char *p = url; *p; p++) spaces += *p == ' ';
  const uint32_t ucap = static_cast<uint32_t>(std::strlen(url)) + 2 * spaces + 258;
  char *u = static_cast<char *>(NP_ALLOC(ucap));
  if (!u) return -5;
  int32_t rc = normalise_url(command, url, u, ucap);
  if (rc < 0) {
    NP_FREE(u);
    return rc;
  }
  rc = with_session(handle, [&](httpc_session *s) -> int32_t {
    s->last_activity = now_ticks();
    if (pending(s)) return -6;
    if (s->state == kIdle && (s->flags & kFlagReconnect)) {
      s->flags &= ~kFlagReconnect;
      const int32_t r = connect_locked(s);
      if (r) return r;
    }
    if ((!s->tls_context && s->state != kReady) || (s->tls_context && s->state == kIdle))
      return s->state >= kReady ? -6 : -3;
    if (command == HTTPC_CONNECT) {
      if (std::strlen(u) > 256) return -5;
      std::strcpy(s->server, u);
      s->port = 443;
    }
    s->command = command;
    const uint32_t cap = s->hdr_len + s->body_len + 1024 + static_cast<uint32_t>(std::strlen(u));
    char *req = static_cast<char *>(NP_ALLOC(cap));
    if (!req) return -5;
    int32_t r = build_request(s, u, req, cap);
    if (r >= 0) r = send_all(s, req, static_cast<uint32_t>(r));
    NP_FREE(req);
    std::memset(s->body, 0, s->body_cap);
    s->body_len = 0;
    std::memset(s->hdr, 0, s->hdr_cap);
    s->hdr_len = 0;
    if (r) return r;
    set_pending(s, 1);
    s->last_activity = now_ticks();
    net_signal_set(g_client.signal, 0x1);
    return 0;
  });
  NP_FREE(u);
  return rc;
}

int32_t plix_Net_HTTPc_Set_Body(uint32_t handle, const void *body, uint32_t length) {
  if (!handle || (!body && length)) return -1;
  return with_session(handle, [&](httpc_session *s) -> int32_t {
    if (length > s->body_cap) return -7;
    std::memset(s->body, 0, s->body_cap);
    if (length) std::memcpy(s->body, body, length);
    s->body_len = length;
    s->last_activity = now_ticks();
    return 0;
  });
}

int32_t plix_Net_HTTPc_Set_Param(uint32_t handle, const char *key, const char *value) {
  if (!handle || !key || !value) return -1;
  return with_session(handle, [&](httpc_session *s) -> int32_t {
    s->last_activity = now_ticks();
    return append_form(s, key, value);
  });
}

int32_t plix_Net_HTTPc_Add_Header_Field(uint32_t handle, const char *name, const char *value) {
  if (!handle || !name || !value) return -1;
  if (has_ctl(name) || has_ctl(value)) return -7;
  return with_session(handle, [&](httpc_session *s) -> int32_t {
    const uint32_t nl = static_cast<uint32_t>(std::strlen(name)), vl = static_cast<uint32_t>(std::strlen(value));
    if (static_cast<uint64_t>(nl) + vl + 4 + s->hdr_len >= s->hdr_cap) return -7;
    std::memcpy(s->hdr + s->hdr_len, name, nl);
    std::memcpy(s->hdr + s->hdr_len + nl, ": ", 2);
    std::memcpy(s->hdr + s->hdr_len + nl + 2, value, vl);
    std::memcpy(s->hdr + s->hdr_len + nl + 2 + vl, "\r\n", 2);
    s->hdr_len += nl + vl + 4;
    s->last_activity = now_ticks();
    return 0;
  });
}

int32_t plix_Net_HTTPc_Clear_Header(uint32_t handle) {
  if (!handle) return -1;
  return with_session(handle, [](httpc_session *s) -> int32_t {
    std::memset(s->hdr, 0, s->hdr_cap);
    s->hdr_len = 0;
    s->last_activity = now_ticks();
    return 0;
  });
}

int32_t plix_Net_HTTPc_Configure_SSL(uint32_t handle, const plix_ssl_config *tls_config) {
  if (!handle || !tls_config) return -1;
  const uint16_t name_len = tls_config->server_name ? tls_config->server_name_len : 0;
  return with_session(handle, [&](httpc_session *s) -> int32_t {
    if (!s->tls_config) s->tls_config = static_cast<plix_ssl_config *>(NP_ALLOC(sizeof(plix_ssl_config)));
    if (!s->tls_config) return -5;
    char *name = nullptr;
    if (name_len) {
      name = static_cast<char *>(NP_ALLOC(name_len + 1u));
      if (!name) return -5;
      std::memset(name, 0, name_len + 1u);
      std::memcpy(name, tls_config->server_name, strnlen(tls_config->server_name, name_len));
    }
    NP_FREE(s->tls_name);
    s->tls_name = name;
    *s->tls_config = *tls_config;
    s->tls_config->server_name = name;
    s->tls_config->server_name_len = name ? static_cast<uint16_t>(std::strlen(name)) : 0;
    s->last_activity = now_ticks();
    return 0;
  });
}

int32_t plix_Net_HTTPc_Configure(uint32_t handle, const httpc_config *config) {
  if (!handle || !config) return -1;
  return with_session(handle, [&](httpc_session *s) -> int32_t {
    if (!s->config) s->config = static_cast<httpc_config *>(NP_ALLOC(sizeof(httpc_config)));
    if (!s->config) return -5;
    NP_FREE(s->options);
    s->options = nullptr;
    *s->config = *config;
    if (config->option_count && config->options) {
      s->options = static_cast<httpc_sock_option *>(NP_ALLOC(config->option_count * sizeof(httpc_sock_option)));
      if (!s->options) {
        s->config->option_count = 0;
        return -5;
      }
      std::memcpy(s->options, config->options, config->option_count * sizeof(httpc_sock_option));
    } else {
      s->config->option_count = 0;
    }
    s->config->options = s->options;
    s->last_activity = now_ticks();
    return 0;
  });
}

int32_t plix_Net_HTTPc_Set_Extended_Config(uint32_t handle, uint32_t kind, const void *value, uint32_t length) {
  if (!handle || !value || !length) return -1;
  return with_session(handle, [&](httpc_session *s) -> int32_t {
    char text[64];
    const uint32_t n = length < sizeof text - 1 ? length : sizeof text - 1;
    std::memcpy(text, value, n);
    text[n] = 0;
    if (kind == HTTPC_EXT_DNS_IF) {
      if (std::strlen(text) > 30) return -7;
      std::strcpy(s->dns_if, text);
    } else if (kind == HTTPC_EXT_BIND_ADDR) {
      uint8_t a[16] = {};
      if (inet_pton(NET_AF_INET, text, a) == 0) s->bind_family = NET_AF_INET;
      else if (inet_pton(NET_AF_INET6, text, a) == 0) s->bind_family = NET_AF_INET6;
      else return -7;
      std::memcpy(s->bind_addr, a, 16);
    } else {
      return -1;
    }
    s->last_activity = now_ticks();
    return 0;
  });
}

int32_t httpc_get_owner(uint32_t handle, uint32_t *owner_id, uintptr_t *owner_handle) {
  if (!owner_id || !owner_handle) return -7;
  return with_session(handle, [&](httpc_session *s) -> int32_t {
    *owner_id = s->owner_id;
    *owner_handle = s->owner_handle;
    return 0;
  });
}

void http_client_init(void) {
  make_locks();
  plix_Net_HTTPc_Start();
  module_requests_register();
}

}  // extern "C"
