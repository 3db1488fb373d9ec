// Secure-socket connections: ten slots named by random handles, their
// configuration and options, the handshake driven through an engine's
// operations table (started in the caller's thread, continued by the IP
// stack's receive hooks), and plaintext handed to the socket's receive
// queue in the packets that carried the ciphertext.
#include <cstdlib>
#include <cstring>
#include <new>

#include "net_ssl.h"
#include "plix_socket.h"
#include "ssl_internal.h"
#include "tls13.h"
#include "tls13_crypto_port.h"
#include "tee_random.h"
#include "tls_kit.h"
#include "zelt_boot.h"

using namespace net;

namespace plix_ssl {
namespace {

constexpr uint32_t kDefaultTimeoutMs = 60000;
constexpr uint32_t kDefaultLifetimeS = 86400;
constexpr uint16_t kMaxFragment = 16384;

Con *g_cons[PLIX_SSL_MAX_CONNECTIONS + 1];
uint32_t g_queued_total = 0;  // bytes of packets kept by all connections (lock 11)
plix_ssl_handle_map g_map = {};
// A boot starts with no connections. A record left at power-off goes; its
// signal and kept packets lived in the last boot's heap.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  for (Con *&c : g_cons) {
    if (!c) continue;
    std::free(c->server_name);
    delete c;
    c = nullptr;
  }
  g_queued_total = 0;
  g_map = {};
});

Con *con_find(uint32_t handle) {
  if (!handle) return nullptr;
  for (const plix_ssl_handle_map::pair &p : g_map.pairs)
    if (p.slot && p.handle == handle) return g_cons[p.slot];
  return nullptr;
}

void con_free(Con *c);

// A caller's use of a connection: the record found under lock 11 and
// counted (with its socket then), so that Shutdown frees it only once
// every caller inside an entry point has left.
class ConUse {
 public:
  explicit ConUse(uint32_t handle) {
    lock();
    c_ = con_find(handle);
    if (c_) {
      c_->users++;
      socket_ = c_->socket;
    }
    unlock();
  }
  ~ConUse() {
    if (!c_) return;
    lock();
    const bool last = --c_->users == 0 && c_->orphaned;
    unlock();
    if (last) con_free(c_);
  }
  ConUse(const ConUse &) = delete;
  ConUse &operator=(const ConUse &) = delete;
  Con *get() const { return c_; }
  int32_t socket() const { return socket_; }

 private:
  Con *c_ = nullptr;
  int32_t socket_ = 0;
};

// An IPv4 dotted quad or an IPv6 literal (hex digits, ':' and dots, with
// at least two ':').
bool address_literal(const char *s, size_t n) {
  int dots = 0, digits = 0, value = 0;
  bool v4 = n > 0;
  for (size_t i = 0; i < n && v4; i++) {
    if (s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + (s[i] - '0');
      v4 = ++digits <= 3 && value <= 255;
    } else if (s[i] == '.') {
      v4 = digits > 0 && ++dots <= 3;
      digits = value = 0;
    } else {
      v4 = false;
    }
  }
  if (v4 && dots == 3 && digits > 0) return true;
  int colons = 0;
  for (size_t i = 0; i < n; i++) {
    const char c = s[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (c == ':') colons++;
    else if (!hex && c != '.') return false;
  }
  return colons >= 2;
}

bool tls13_group_ok(uint8_t g) { return g == 23 || g == 24 || g == 25 || g == 29; }

}  // namespace

}  // namespace plix_ssl

using namespace plix_ssl;

extern "C" {

uint32_t plix_Net_SSL_Con_New(uint32_t obj, uint32_t transport) {
  if (transport != PLIX_SSL_TRANSPORT_TLS && transport != PLIX_SSL_TRANSPORT_DTLS) return 0;
  lock();
  plix_ssl_obj *o = obj_find(obj);
  uint32_t slot = 0;
  for (uint32_t s = 1; s <= PLIX_SSL_MAX_CONNECTIONS && o; s++)
    if (!g_cons[s]) {
      slot = s;
      break;
    }
  // Nothing to check a server with: no connection (unless the debugging
  // switch turned certificate checks off).
  if (o && slot && !o->ca.data && !o->psk.data && !o->ndis && !o->no_verify && !cert_check_off()) {
    SSL_MSG("ssl: object holds no CA list, PSK table or identifier certificates");
    slot = 0;
  }
  uint32_t h = 0;
  if (slot) {
    plix_ssl_handle_map::pair *free_pair = nullptr;
    for (plix_ssl_handle_map::pair &p : g_map.pairs)
      if (!p.slot) {
        free_pair = &p;
        break;
      }
    while (free_pair && !h) {
      uint32_t v = 0;
      if (vesk_prng_get_data(sizeof v, reinterpret_cast<uint8_t *>(&v)) != 0) break;
      if (v && !con_find(v)) h = v;
    }
    auto *c = h ? new (std::nothrow) Con() : nullptr;
    if (c && zelt_signal_init(&c->sig) != 0) {
      delete c;
      c = nullptr;
    }
    if (c) {
      c->sig_made = true;
      c->handle = h;
      c->svc = &g_service_calls;
      c->role = o->role;
      c->lifetime_s = kDefaultLifetimeS;
      c->timeout_ms = kDefaultTimeoutMs;
      c->datagram_size = 1280;
      c->obj = obj;
      c->transport = static_cast<uint8_t>(transport);
      c->cred_bits = static_cast<uint8_t>((o->ncerts ? 1 : 0) | (o->nrpks ? 4 : 0));
      g_cons[slot] = c;
      *free_pair = plix_ssl_handle_map::pair{slot, h};
      o->in_use++;
    } else {
      h = 0;
    }
  }
  unlock();
  // A server connection gets the kit's engine now.
  const ConUse use(h);
  Con *c = use.get();
  if (c && c->role == PLIX_SSL_ROLE_SERVER) {
    net_ssl_lock();
    c->ops = &plix_ssl_kit_ops;
    c->kit = c->ops->create(c);
    if (c->kit) {
      if (c->ops->stream(c)) {
        c->max_fragment = kMaxFragment;
      } else {
        c->max_fragment = c->datagram_size;
        c->fragment_off = 1;
      }
    }
    net_ssl_unlock();
  }
  return h;
}

// The socket is found under lock 4 (net_ssl_attach: -2 when unknown, not
// open or closing); any open socket the stack has will do, a non-IP data
// socket too, which has no address of its own to ask for.
int32_t plix_Net_SSL_Fd_Set(uint32_t con, int32_t socket) {
  const ConUse use(con);
  Con *c = use.get();
  if (!c) return -2;
  net_ssl_lock();
  // A connection being shut down takes no socket (its record goes).
  const int rc = c->closing ? -2 : net_ssl_attach(socket, c);
  if (rc == 0) {
    // A socket attached before lets go of the connection (a closed one
    // too, whose record TCP may still hold).
    if (c->socket && c->socket != socket) net_ssl_attach(c->socket, nullptr);
    c->socket = socket;
    c->peer_closed = false;
    c->datagram_size = net_ssl_socket_type(socket) == 2 ? 1460 : 1280;
  }
  net_ssl_unlock();
  return rc == 0 ? 0 : -2;
}

int32_t plix_Net_SSL_Configure(uint32_t con, const plix_ssl_config *cfg) {
  lock();
  Con *c = con_find(con);
  int32_t rc = c && cfg ? 0 : -2;
  if (rc == 0) {
    const bool tls = c->transport == PLIX_SSL_TRANSPORT_TLS;
    const uint16_t p = cfg->protocol;
    if (tls ? (p < 0x31 || p > 0x34) : (p != 0xEF && p != 0xED)) rc = -2;
    for (uint16_t s : cfg->suites)
      if (rc == 0 && s && !kit_suite_known(s) && !(p == 0x34 && hal_cipher_suite_find(s))) rc = -2;
    const uint16_t f = cfg->max_fragment_length;
    if (rc == 0 && f && !cfg->fragment_negotiation_off && f != 512 && f != 1024 && f != 2048 && f != 4096) rc = -2;
    if (rc == 0 && cfg->server_name && cfg->server_name_len &&
        address_literal(cfg->server_name, strnlen(cfg->server_name, cfg->server_name_len))) {
      SSL_LOG("SSL: SNI name[%s] is IPv4/v6 literal, not allowed!!", cfg->server_name);
      rc = -2;
    }
  }
  if (rc == 0) {
    c->protocol = cfg->protocol;
    std::memcpy(&c->policy, cfg->policy, sizeof c->policy);
    c->policy.name[sizeof c->policy.name - 1] = '\0';
    c->max_fragment = cfg->max_fragment_length >= kMaxFragment ? kMaxFragment : cfg->max_fragment_length;
    c->fragment_off = cfg->fragment_negotiation_off;
    std::memcpy(c->suites, cfg->suites, sizeof c->suites);
    if (cfg->server_name && cfg->server_name_len) {
      auto *copy = static_cast<char *>(std::calloc(cfg->server_name_len + 1u, 1));
      if (!copy) {
        rc = -3;
      } else {
        std::memcpy(copy, cfg->server_name, strnlen(cfg->server_name, cfg->server_name_len));
        std::free(c->server_name);
        c->server_name = copy;
        c->server_name_len = cfg->server_name_len;
      }
    } else {
      c->server_name_len = 0;
    }
  }
  unlock();
  return rc;
}

int32_t plix_Net_SSL_Option_Set(uint32_t con, uint32_t id, const void *value, uint32_t len) {
  if (!value || !len) return -2;
  lock();
  Con *c = con_find(con);
  int32_t rc = c ? 0 : -2;
  const auto *b = static_cast<const uint8_t *>(value);
  uint32_t u = 0;
  if (len >= 4) std::memcpy(&u, value, 4);
  auto u32 = [&](uint32_t max, uint32_t min = 0) { return len == 4 && u >= min && u <= max; };
  auto flag = [&] { return len == 1 && b[0] <= 1; };
  const bool tls13 = c && c->transport == PLIX_SSL_TRANSPORT_TLS && c->protocol == 0x34;
  if (rc == 0) {
    switch (id) {
      case 0: {
        const size_t n = strnlen(static_cast<const char *>(value), len);
        if (n >= len || n >= SSL_CERT_PATH_MAX) { rc = -2; break; }
        std::memset(c->session_file, 0, sizeof c->session_file);
        std::memcpy(c->session_file, value, n);
        break;
      }
      case 1: if (u32(86400)) c->lifetime_s = u; else rc = -2; break;
      case 2: if (u32(60, 1)) c->timeout_ms = u * 1000; else rc = -2; break;
      case 3: if (u32(1)) c->no_close_notify = uint8_t(u); else rc = -2; break;
      case 4:
        if (len == 1 && b[0] >= '1' && b[0] <= '4' && tls13) c->lowest_version = b[0]; else rc = -2;
        break;
      case 5: {
        if (len > 5 || !tls13) { rc = -2; break; }
        c->ngroups = 0;
        std::memset(c->groups, 0, sizeof c->groups);
        for (uint32_t i = 0; i < len; i++)
          if (!tls13_group_ok(b[i])) rc = -2;
        if (rc == 0) {
          std::memcpy(c->groups, b, len);
          c->ngroups = uint8_t(len);
        }
        break;
      }
      case 6: if (flag() && tls13) c->no_key_share = b[0]; else rc = -2; break;
      case 7: if (u32(1)) c->opt7 = uint8_t(u); else rc = -2; break;
      case 8: if (flag() && c->transport == PLIX_SSL_TRANSPORT_DTLS) c->opt8 = b[0]; else rc = -2; break;
      case 9: if (flag()) c->opt9 = b[0]; else rc = -2; break;
      case 10: if (flag()) c->opt10 = b[0]; else rc = -2; break;
      case 11: if (flag()) c->opt11 = b[0]; else rc = -2; break;
      case 12: if (flag()) c->opt12 = b[0]; else rc = -2; break;
      default: rc = -2;
    }
  }
  if (rc == 0) SSL_MSG("ssl: option %d set, %d bytes", id, len);
  unlock();
  return rc;
}

}  // extern "C"

namespace plix_ssl {
namespace {

// ---- waiting for the receive hooks ----

// 1 finished, 2 progressed, 0 timeout, -1 another caller already waits.
int wait_event(Con *c, uint32_t ms) {
  net_ssl_lock();
  if (c->waiting) {
    net_ssl_unlock();
    return -1;
  }
  c->waiting = true;
  net_ssl_unlock();
  uint64_t ticks = uint64_t(ms) * ZELT_TICKS_PER_KERNEL_TICK / 10;
  if (ms && ticks < ZELT_TICKS_PER_KERNEL_TICK) ticks = ZELT_TICKS_PER_KERNEL_TICK;
  uint32_t bits = 0;
  zelt_signal_wait_timed_ext(&c->sig, kSigDone | kSigProgress, ZELT_SIGNAL_ANY, &bits, ticks);
  net_ssl_lock();
  bits = zelt_signal_get(&c->sig);
  zelt_signal_clear(&c->sig, kSigDone | kSigProgress);
  c->waiting = false;
  net_ssl_unlock();
  return (bits & kSigDone) ? 1 : (bits & kSigProgress) ? 2 : 0;
}

// Under lock 4: raises a bit. The bits stay until a waiter takes them (the
// caller clears them before it starts a handshake step), so a handshake
// that ends before its caller waits is not missed.
void raise(Con *c, uint32_t bit) { zelt_signal_set(&c->sig, bit); }

bool connected_status(int32_t s) { return s <= PLIX_SSL_CONNECTED && s >= PLIX_SSL_CONNECTED_BOTH; }

// Sends an engine's pending output: true when all of it went.
bool send_pending(Con *c) {
  const uint32_t n = c->ops->out_len(c);
  if (!n) return true;
  return c->svc->send(c, c->socket, c->ops->out(c), n) == int32_t(n);
}

void send_alert(Con *c, uint8_t level, uint8_t description) {
  if (!c->ops) return;
  if (level == 2 && !c->ops->unusable(c)) c->ops->abandon(c);
  SSL_MSG("ssl: alert %d/%d sent", level, description);
  c->ops->send_alert(c, c->socket, level, description);
}

// Step result to status, with the alert the result asks for.
int32_t plix_ssl_step_error(Con *c, int r) {
  const uint8_t level = c->ops->alert_level(c), desc = c->ops->alert_description(c);
  switch (r) {
    case PLIX_SSL_STEP_ERROR: send_alert(c, 2, 80); return PLIX_SSL_ERR_ENGINE;
    case PLIX_SSL_STEP_NO_MEMORY: send_alert(c, 2, 80); return -3;
    case PLIX_SSL_STEP_ALERT_READY:
      send_alert(c, level, desc);
      return level == 1 ? 0 : PLIX_SSL_ERR_ALERT;
    case PLIX_SSL_STEP_PEER_ALERT:
      if (desc == 0) send_alert(c, 1, 0);
      if (level == 2 || desc == 0) {
        // The session of a connection ended by an alert is not resumed.
        if (level == 2) c->svc->session_drop(c);
        return PLIX_SSL_ERR_ALERT;
      }
      return PLIX_SSL_WARNING_ALERT;
    case PLIX_SSL_STEP_KIT_9: return PLIX_SSL_ERR_KIT;
    case PLIX_SSL_STEP_KIT_11: return PLIX_SSL_ERR_NO_CERT;
    case PLIX_SSL_STEP_KIT_13: send_alert(c, 2, 80); return PLIX_SSL_ERR_NO_PACKETS;
    default:
      SSL_MSG("ssl: engine step result %d", r);
      send_alert(c, 2, 80);
      return -1;
  }
}

// ---- the packet queue (lock 4; its byte count also under lock 11) ----

void queue_put(Con *c, pkt_buf *p, bool head = false) {
  p->q_next = nullptr;
  if (head) {
    p->q_next = c->q_head;
    c->q_head = p;
    if (!c->q_tail) c->q_tail = p;
  } else {
    if (c->q_tail) c->q_tail->q_next = p;
    else c->q_head = p;
    c->q_tail = p;
  }
  lock();
  c->q_bytes += p->buf_size;
  g_queued_total += p->buf_size;
  unlock();
}

pkt_buf *queue_take(Con *c) {
  pkt_buf *p = c->q_head;
  if (!p) return nullptr;
  c->q_head = p->q_next;
  if (!c->q_head) c->q_tail = nullptr;
  p->q_next = nullptr;
  lock();
  c->q_bytes -= p->buf_size;
  g_queued_total -= p->buf_size;
  unlock();
  return p;
}

void queue_free(Con *c) {
  while (pkt_buf *p = queue_take(c)) pk_free(p);
}

// Packets may be kept while 1460 bytes of packet memory stay free of them.
bool may_keep(uint32_t bytes) {
  lock();
  const uint32_t held = g_queued_total;
  unlock();
  const uint32_t free_bytes = net_ssl_free_packet_bytes();
  return free_bytes >= held + bytes + 1460;
}

// Moves the engine's plaintext into the kept packets (new ones when they
// run short) and onto the socket's receive queue; then keeps as many
// packets as the engine's still-buffered input can fill. False when a
// packet cannot be had.
bool move_plaintext(Con *c) {
  const uint8_t *data = nullptr;
  uint32_t len = c->ops->take_plain(c, &data);
  if (!c->ops->stream(c)) {
    // A datagram connection's plaintext is one record: one datagram through
    // the socket's datagram delivery, from the peer it came from.
    if (!len) return true;
    pkt_buf *p = pk_alloc(len, 1);
    if (!p) return false;
    std::memcpy(p->buffer, data, len);
    p->data = p->buffer;
    p->len = p->total_len = len;
    p->chain_next = p->chain_prev = nullptr;
    // A block of a non-IP data socket came from no address.
    const bool addressed = c->peer_address[0] != 0 || c->peer_address[1] != 0;
    if (net_ssl_deliver_dgram(c->socket, p, addressed ? c->peer_address : nullptr) != 0) {
      // A full receive buffer drops the datagram, as it would a plain one.
      pk_free(p);
      SSL_MSG("ssl: datagram of %d bytes dropped", len);
    }
    return true;
  }
  while (len) {
    pkt_buf *p = queue_take(c);
    if (!p) p = pk_alloc(len < 1460 ? len : 1460, 1);
    if (!p) return false;
    const uint32_t n = len < p->buf_size ? len : p->buf_size;
    std::memcpy(p->buffer, data, n);
    p->data = p->buffer;
    p->len = p->total_len = n;
    p->chain_next = p->chain_prev = nullptr;
    if (net_ssl_deliver_stream(c->socket, p) != 0) {
      pk_free(p);
      return false;
    }
    data += n;
    len -= n;
  }
  uint32_t need = c->ops->buffered(c), kept = 0;
  pkt_buf *keep = nullptr, **tail = &keep;
  while (pkt_buf *p = queue_take(c)) {
    if (kept < need) {
      kept += p->buf_size;
      *tail = p;
      tail = &p->q_next;
    } else {
      pk_free(p);
    }
  }
  while (keep) {
    pkt_buf *next = keep->q_next;
    queue_put(c, keep);
    keep = next;
  }
  return true;
}

// The record size from the engine's fragment limit and overhead.
void set_record_size(Con *c) {
  const uint32_t frag = c->ops->max_fragment(c), over = c->ops->overhead(c);
  uint32_t size = 1460 > over ? 1460 - over : 512;
  if (!c->ops->stream(c)) size = c->datagram_size;
  else if (frag && frag < size) size = frag;
  c->record_size = uint16_t(size);
  c->ops->set_record_size(c);
}

}  // namespace

// The state machine, under lock 4: feeds p's bytes (none: p null) to the
// engine and runs it until it needs more. The packet is taken in every
// case: kept for plaintext once connected, else freed.
int32_t plix_ssl_engine_run(Con *c, pkt_buf *p) {
  const plix_ssl_engine_ops *ops = c->ops;
  if (!ops) {
    if (p) pk_free(p);
    return -1;
  }
  if (p && ops->unusable(c)) {
    pk_free(p);
    return c->last_result;
  }
  uint32_t n = 0;
  if (p) {
    n = p->len;
    if (!n) {
      pk_free(p);
      return 0;
    }
    if (!ops->room(c, n) && !ops->grow(c, n)) {
      pk_free(p);
      return -1;
    }
    std::memcpy(ops->in_pos(c), p->data, n);
    uint16_t pair[2] = {uint16_t(n), 0};
    const int r = ops->reassemble(c, pair);
    if (r == PLIX_SSL_STEP_NEED_INPUT) {
      pk_free(p);
      return PLIX_SSL_IN_PROGRESS;
    }
    // Once connected the packet may carry plaintext back.
    if (ops->complete(c) && ops->stream(c)) {
      if (!may_keep(p->buf_size)) {
        pk_free(p);
        return plix_ssl_step_error(c, PLIX_SSL_STEP_KIT_13);
      }
      queue_put(c, p);
    } else {
      pk_free(p);
    }
    p = nullptr;
  }
  for (;;) {
    const int r = ops->process(c, n);
    n = 0;
    if (r == PLIX_SSL_STEP_NEED_INPUT) {
      if (!ops->complete(c)) {
        if (ops->another_record(c) == PLIX_SSL_STEP_OUTPUT) continue;
        return PLIX_SSL_IN_PROGRESS;
      }
      if (!ops->buffered(c)) queue_free(c);
      return 0;
    }
    if (r == PLIX_SSL_STEP_FALLBACK) {
      // The TLS 1.3 engine met a server below TLS 1.3: the kit continues
      // unless option 4 allows TLS 1.3 only.
      c->fallback = c->lowest_version != '4';
      if (!c->fallback) SSL_MSG("ssl: server below TLS 1.3, only TLS 1.3 allowed");
      return PLIX_SSL_ERR_ENGINE;
    }
    if (r == PLIX_SSL_STEP_RECORD_HANDLED) continue;
    if (r == PLIX_SSL_STEP_PLAINTEXT) {
      if (!move_plaintext(c)) return plix_ssl_step_error(c, PLIX_SSL_STEP_KIT_13);
      continue;
    }
    if (r == PLIX_SSL_STEP_OUTPUT) {
      if (!send_pending(c)) return PLIX_SSL_ERR_ENGINE;
      if (ops->complete(c) && !connected_status(c->hs_status)) {
        if (!ops->trim(c)) {
          c->hs_status = -3;
          return -3;
        }
        int32_t st = 0;
        if (ops->resumed(c)) st = ops->stored_status(c);
        else st = c->verify_status;
        c->hs_status = st ? st : PLIX_SSL_CONNECTED;
        SSL_MSG("ssl: handshake done, status %d", c->hs_status);
        return c->hs_status;
      }
      continue;
    }
    const int32_t st = plix_ssl_step_error(c, r);
    if (!ops->complete(c)) c->hs_status = st;
    if (st != PLIX_SSL_WARNING_ALERT) {
      if (st != 0) c->last_result = st;
      return st;
    }
  }
}

int32_t plix_ssl_fallback_tls12(Con *c) {
  c->fallback = false;
  std::vector<uint8_t> hello, server;
  uint8_t random[32];
  if (!tls13_handover(c, &hello, random, &server)) return PLIX_SSL_ERR_ENGINE;
  SSL_MSG("ssl: TLS 1.2 server, the kit continues");
  session_restore_base(c);  // the kit names its own session file
  c->ops = &plix_ssl_kit_ops;
  c->kit = c->ops->create(c);
  if (!c->kit) {
    plix_ssl_tls13_ops.free_engine(c);
    return PLIX_SSL_ERR_ENGINE;
  }
  c->protocol = 0x33;
  int32_t rc = c->ops->configure(c);
  if (rc == 0) rc = plix_ssl_kit_take_over(c, random, hello.data(), hello.size(), server.data(), server.size());
  plix_ssl_tls13_ops.free_engine(c);
  return rc != 0 ? rc : plix_ssl_engine_run(c, nullptr);
}

}  // namespace plix_ssl

using namespace plix_ssl;

namespace {

// ---- the IP stack's hooks ----

// A connection that failed with r: its status, its kept packets freed, its
// socket failed (its reader hears of it at once) and its waiter woken.
void fail(Con *c, int32_t r) {
  c->last_result = r;
  if (!connected_status(c->hs_status)) c->hs_status = r;
  queue_free(c);
  net_ssl_fail_socket(c->socket);
  raise(c, kSigDone);
}

// The source of a datagram. A server serves the client whose datagram came
// first: one from anywhere else is not for this connection (false).
bool take_peer(Con *c, const uint8_t *address36) {
  if (!address36) return true;
  if (c->role != PLIX_SSL_ROLE_SERVER) {
    std::memcpy(c->peer_address, address36, sizeof c->peer_address);
    return true;
  }
  if (!c->peer_fixed) {
    std::memcpy(c->peer_address, address36, sizeof c->peer_address);
    c->peer_fixed = true;
    return true;
  }
  if (std::memcmp(c->peer_address, address36, peer_address_bytes(address36)) == 0) return true;
  SSL_MSG("ssl: datagram from another peer dropped");
  return false;
}

// Received bytes through the state machine; datagram connections also
// hear of progress (their waits pace retransmissions).
void on_rx(Con *c, pkt_buf *p, bool datagram) {
  int32_t r = plix_ssl_engine_run(c, p);
  if (r == PLIX_SSL_ERR_ENGINE && c->fallback) r = plix_ssl_fallback_tls12(c);
  // Bytes that came with the server's last flight (data, tickets) are
  // read at once.
  if (connected_status(r) && c->ops->buffered(c)) {
    const int32_t more = plix_ssl_engine_run(c, nullptr);
    if (more != 0 && more != PLIX_SSL_IN_PROGRESS) r = more;
  }
  if (r == PLIX_SSL_IN_PROGRESS || r == 0) {
    if (r == PLIX_SSL_IN_PROGRESS && datagram) raise(c, kSigProgress);
    return;
  }
  if (connected_status(r)) {
    raise(c, kSigDone);
    return;
  }
  fail(c, r);
}

void on_tcp_rx(void *con, int32_t, pkt_buf *p) { on_rx(static_cast<Con *>(con), p, false); }

void on_datagram_rx(void *con, int32_t, pkt_buf *p, const uint8_t *address36) {
  // Datagram connections run on the kit; the same state machine serves
  // them, their plaintext going to the socket's datagram delivery.
  Con *c = static_cast<Con *>(con);
  if (!take_peer(c, address36)) {
    pk_free(p);
    return;
  }
  on_rx(c, p, true);
}

// A block of a non-IP data socket: the same state machine as a datagram's,
// with no source to check (the socket is bound to one data call).
void on_datagram_alt_rx(void *con, int32_t, pkt_buf *p) { on_rx(static_cast<Con *>(con), p, true); }

// The stack frees the socket's record (it cleared the field first): the
// connection forgets the socket and a waiting caller hears it closed.
void on_socket_closed(void *con) {
  Con *c = static_cast<Con *>(con);
  c->hs_status = c->last_result = PLIX_SSL_ERR_CLOSED;
  c->socket = 0;
  raise(c, kSigDone);
}

// The TCP connection ended under a secure one (the peer's FIN or reset):
// a handshake still running can never finish, so it fails with -20012 and
// its socket fails as a failed handshake's does. A connected connection
// keeps what it delivered; its reader sees the end of the stream.
void on_peer_closed(void *con) {
  Con *c = static_cast<Con *>(con);
  c->peer_closed = true;
  if (!c->ops || (!c->kit && !c->tls13) || c->ops->complete(c)) return;
  if (c->hs_status && c->hs_status != PLIX_SSL_IN_PROGRESS) return;  // already failed
  SSL_MSG("ssl: peer closed during the handshake");
  fail(c, PLIX_SSL_ERR_CLOSED);
}

uint32_t on_held_bytes(void *con) {
  Con *c = static_cast<Con *>(con);
  lock();
  const uint32_t n = c->q_bytes;
  unlock();
  return n;
}

const net::net_ssl_hooks kHooks = {on_tcp_rx,       on_datagram_rx, on_socket_closed, on_held_bytes,
                                   on_peer_closed, on_datagram_alt_rx};

// Under lock 4, for a stream server: what the client sent before the
// connection was attached (its hello often comes with the accept) sits in
// the socket's receive buffer; it goes through the state machine first.
// The state machine's answer (-20006 when it wants more).
int32_t take_early_bytes(Con *c) {
  int32_t r = PLIX_SSL_IN_PROGRESS;
  while (r == PLIX_SSL_IN_PROGRESS) {
    pkt_buf *p = pk_alloc(1460, 1);
    if (!p) return -3;
    const int32_t n = plix_recv(c->socket, p->buffer, int32_t(p->buf_size < 1460 ? p->buf_size : 1460),
                                PLIX_MSG_DONTWAIT);
    if (n <= 0) {
      pk_free(p);
      break;
    }
    p->data = p->buffer;
    p->len = p->total_len = uint32_t(n);
    SSL_MSG("ssl: %d bytes received before the accept", n);
    r = plix_ssl_engine_run(c, p);
  }
  return r;
}

// Under lock 4, for a datagram server: datagrams that came before the
// connection was attached, from the client the first of them names.
int32_t take_early_datagrams(Con *c) {
  int32_t r = PLIX_SSL_IN_PROGRESS;
  while (r == PLIX_SSL_IN_PROGRESS) {
    pkt_buf *p = pk_alloc(c->datagram_size, 1);
    if (!p) return -3;
    uint8_t from[36] = {};
    int32_t from_len = sizeof from;
    const int32_t n = plix_recvfrom(c->socket, p->buffer, int32_t(p->buf_size < c->datagram_size ? p->buf_size : c->datagram_size),
                                    PLIX_MSG_DONTWAIT, from, &from_len);
    if (n <= 0 || !take_peer(c, from)) {
      pk_free(p);
      if (n <= 0) break;
      continue;
    }
    p->data = p->buffer;
    p->len = p->total_len = uint32_t(n);
    SSL_MSG("ssl: datagram of %d bytes received before the accept", n);
    r = plix_ssl_engine_run(c, p);
  }
  return r;
}

// DTLS: waits one retransmission interval after another.
int32_t dtls_wait(Con *c) {
  for (;;) {
    const uint32_t interval = (c->ops->retransmit_s ? c->ops->retransmit_s(c) : 1) * 1000;
    const bool last = c->timeout_ms <= interval;
    const int w = wait_event(c, last ? c->timeout_ms : interval);
    if (c->hs_status) {
      if (connected_status(c->hs_status)) set_record_size(c);
      return c->hs_status;
    }
    if (w == 0) {
      if (last) return -9;
      net_ssl_lock();
      const int32_t r = plix_ssl_engine_run(c, nullptr);
      c->last_result = r;
      net_ssl_unlock();
      if (r != PLIX_SSL_IN_PROGRESS) return r;
    } else if (w != 2) {
      return -9;
    }
  }
}

}  // namespace

namespace plix_ssl {
void hooks_install() { net::net_ssl_hooks_install(&kHooks); }

size_t peer_address_bytes(const uint8_t *a) { return a[0] == 2 && a[1] == 0 ? 8 : 24; }
int32_t peer_address_len(const uint8_t *a) { return a[0] == 2 && a[1] == 0 ? 16 : 28; }
}  // namespace plix_ssl

namespace plix_ssl {
namespace {

constexpr uint32_t kShutdownWaitTicks = 500;  // kernel ticks (10 ms each)

// Frees a connection no caller uses any more: close_notify unless the
// option or the engine's state forbids it, the kept packets, the engine,
// the signal and the record; the object counts one connection less.
void con_free(Con *c) {
  net_ssl_lock();
  if (c->ops && !c->no_close_notify && (c->kit || c->tls13) && !c->ops->unusable(c) &&
      c->ops->alert_level(c) != 2)
    send_alert(c, 1, 0);
  queue_free(c);
  if (c->ops && (c->kit || c->tls13)) c->ops->free_engine(c);
  c->kit = c->tls13 = nullptr;
  net_ssl_unlock();
  lock();
  if (plix_ssl_obj *o = obj_find(c->obj)) o->in_use--;
  unlock();
  if (c->sig_made) zelt_signal_destroy(&c->sig);
  std::free(c->server_name);
  delete c;
}

// Waits, in kernel sleeps, until no caller is inside an entry point on c:
// true. After the bound the record is left to the last of them, which
// frees it on its way out (false).
bool wait_unused(Con *c) {
  for (uint32_t waited = 0;; waited++) {
    lock();
    const bool idle = c->users == 0;
    const bool give_up = !idle && waited == kShutdownWaitTicks;
    if (give_up) c->orphaned = true;  // the record may be gone once unlocked
    unlock();
    if (idle) return true;
    if (give_up) break;
    zelt_sleep(1);
  }
  SSL_MSG("ssl: shutdown leaves the connection to its last caller");
  return false;
}

}  // namespace
}  // namespace plix_ssl

extern "C" {

int32_t plix_Net_SSL_Connect(uint32_t con) {
  const ConUse use(con);
  Con *c = use.get();
  if (!c) return -2;
  net_ssl_lock();
  if (c->protocol == 0x34 && !c->tls13 && !c->kit) {
    c->ops = &plix_ssl_tls13_ops;
    c->tls13 = c->ops->create(c);
  } else if (!c->kit && !c->tls13) {
    c->ops = &plix_ssl_kit_ops;
    c->kit = c->ops->create(c);
  }
  if (!c->ops || (!c->kit && !c->tls13)) {
    net_ssl_unlock();
    SSL_MSG("ssl: no engine for protocol 0x%x", c->protocol);
    return -1;
  }
  if (c->ops->complete(c)) {
    net_ssl_unlock();
    return PLIX_SSL_CONNECTED;
  }
  int32_t rc = c->ops->configure(c);
  net_ssl_unlock();
  if (rc != 0) return rc;
  const int type = net_ssl_socket_type(c->socket);
  if (type == 2 || type == 3) {
    int32_t size = 0, len = sizeof size;
    if (plix_getsockopt(c->socket, 0xFFFF, 0x1002, &size, &len) < 0) return -2;
    const int32_t need = int32_t(c->ops->receive_need(c));
    if (size < need && plix_setsockopt(c->socket, 0xFFFF, 0x1002, &need, sizeof need) < 0) return -2;
  }
  SSL_MSG("ssl: session lifetime %d s", c->lifetime_s);
  net_ssl_lock();
  c->hs_status = c->last_result = 0;
  zelt_signal_clear(&c->sig, kSigDone | kSigProgress);
  // Shut down meanwhile, or a stream that ended before the handshake
  // began: no answer can come.
  if (c->closing || (c->peer_closed && c->ops->stream(c))) {
    c->hs_status = c->last_result = PLIX_SSL_ERR_CLOSED;
    net_ssl_unlock();
    return PLIX_SSL_ERR_CLOSED;
  }
  rc = c->ops->start(c);
  if (rc == PLIX_SSL_IN_PROGRESS && !send_pending(c)) rc = PLIX_SSL_ERR_ENGINE;
  net_ssl_unlock();
  if (rc != PLIX_SSL_IN_PROGRESS) return rc;
  if (!c->ops->stream(c)) return dtls_wait(c);
  const int w = wait_event(c, c->timeout_ms);
  if (w != 1 && !c->hs_status) return -9;
  if (connected_status(c->hs_status)) set_record_size(c);
  return c->last_result ? c->last_result : c->hs_status;
}

int32_t plix_Net_SSL_Accept(uint32_t con) {
  const ConUse use(con);
  Con *c = use.get();
  if (!c) return -2;
  net_ssl_lock();
  if (!c->kit) {
    c->ops = &plix_ssl_kit_ops;
    c->kit = c->ops->create(c);
  }
  if (!c->kit) {
    net_ssl_unlock();
    return -1;
  }
  if (c->ops->complete(c)) {
    net_ssl_unlock();
    return PLIX_SSL_CONNECTED;
  }
  zelt_signal_clear(&c->sig, kSigDone | kSigProgress);
  if (c->closing) {
    net_ssl_unlock();
    return PLIX_SSL_ERR_CLOSED;
  }
  int32_t r = plix_ssl_engine_run(c, nullptr);
  if (r == PLIX_SSL_IN_PROGRESS) r = c->ops->stream(c) ? take_early_bytes(c) : take_early_datagrams(c);
  // The client's stream ended with what it sent before the accept.
  if (r == PLIX_SSL_IN_PROGRESS && c->peer_closed && c->ops->stream(c))
    r = c->hs_status = c->last_result = PLIX_SSL_ERR_CLOSED;
  net_ssl_unlock();
  if (r != PLIX_SSL_IN_PROGRESS) return r;
  if (!c->ops->stream(c)) return dtls_wait(c);
  if (wait_event(c, c->timeout_ms) != 1 && !c->hs_status) return -9;
  if (c->hs_status == PLIX_SSL_CONNECTED) set_record_size(c);
  return c->hs_status;
}

int32_t plix_Net_SSL_Read(uint32_t con, void *buf, int32_t len) {
  if (!buf || len <= 0) return -2;
  const ConUse use(con);
  if (!use.get()) return -2;
  return use.socket() ? plix_recv(use.socket(), buf, len, 0) : -1;
}

int32_t plix_Net_SSL_Write(uint32_t con, const void *data, int32_t len) {
  if (!data || len <= 0) return -2;
  const ConUse use(con);
  Con *c = use.get();
  if (!c) return -2;
  const int32_t sock = use.socket();
  if (!sock || !c->ops) return -1;
  // The engine encrypts under lock 4 (the receive hooks drive the same
  // engine connection in the IP task); the send itself waits without it.
  net_ssl_lock();
  const bool unusable = c->ops->unusable(c);
  if (!unusable && !c->record_size) set_record_size(c);
  net_ssl_unlock();
  if (unusable) return c->last_result ? c->last_result : -1;
  const auto *d = static_cast<const uint8_t *>(data);
  for (int32_t at = 0; at < len;) {
    if (c->closing) return PLIX_SSL_ERR_CLOSED;
    const uint32_t n = uint32_t(len - at) < c->record_size ? uint32_t(len - at) : c->record_size;
    const int32_t r = c->ops->write(c, sock, d + at, n);
    if (r < 0) return r;
    at += int32_t(n);
  }
  return len;
}

int plix_ssl_handle_owned_by(uint32_t kind, uint32_t handle, uint32_t module_id) {
  lock();
  uint32_t obj = handle;
  if (kind == 1) {
    const Con *c = con_find(handle);
    obj = c ? c->obj : 0;
  }
  const plix_ssl_obj *o = (kind <= 1 && obj) ? obj_find(obj) : nullptr;
  const int owned = o && o->owner_id == module_id;
  unlock();
  return owned;
}

int32_t plix_ssl_con_socket(uint32_t con) {
  lock();
  const Con *c = con_find(con);
  const int32_t s = c ? c->socket : -2;
  unlock();
  return s;
}

int32_t plix_Net_SSL_Shutdown(uint32_t con) {
  // Out of the table first: no new call finds it.
  lock();
  Con *c = con_find(con);
  uint32_t users = 0;
  if (c) {
    for (plix_ssl_handle_map::pair &p : g_map.pairs)
      if (p.slot && p.handle == con) {
        g_cons[p.slot] = nullptr;
        p = plix_ssl_handle_map::pair{};
        break;
      }
    users = c->users;
  }
  unlock();
  if (!c) return -2;
  SSL_MSG("ssl: shutdown");
  // The IP task lets go of it (it reads the socket's field under lock 4).
  // A socket the caller closed first is cleared too: TCP frees its record
  // later and would hand this connection to socket_closed then.
  // A caller waiting on the handshake hears the connection closed; one in
  // a socket call on it is woken by the socket's failure.
  net_ssl_lock();
  c->closing = true;
  if (c->socket) net_ssl_attach(c->socket, nullptr);
  if (users) {
    c->last_result = PLIX_SSL_ERR_CLOSED;
    if (!connected_status(c->hs_status)) c->hs_status = PLIX_SSL_ERR_CLOSED;
    if (c->socket) net_ssl_fail_socket(c->socket);
    raise(c, kSigDone);
  }
  net_ssl_unlock();
  if (!users || wait_unused(c)) con_free(c);
  return 0;
}

}  // extern "C"

// ---- the hooks of the TLS 1.3 engine's port ----
int tls13_port_cert_type_enabled(tls13_conn *tc, int type) {
  const auto *c = static_cast<const plix_ssl_con *>(tls13_conn_config(tc)->port_handle);
  const uint8_t bits = c ? c->cred_bits : 0;
  return (type == 0 && (bits & 1)) || (type == 2 && (bits & 4));
}

void tls13_port_drop_session(tls13_conn *tc) {
  auto *c = static_cast<plix_ssl_con *>(tls13_conn_config(tc)->port_handle);
  if (c) plix_ssl_session_drop(c);
}
