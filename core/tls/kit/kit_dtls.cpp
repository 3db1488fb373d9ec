// The kit's DTLS 1.2 client and server with pre-shared keys (tls_kit.h):
// one library context per session, run sans-I/O. The library's receive callback reads
// the one datagram the caller handed in; its send callback goes to the
// configured send function, or, while sealing, into the caller's buffer.
//
// Time: the library's retransmission timer never runs out by itself; the
// caller's resend makes it run out once, so the library resends its flight
// through its own path (and doubles its timeout, which only bounds the
// number of resends here).
//
// A datagram that is not a sequence of whole DTLS records is dropped before
// the library sees it; records the library rejects (bad MAC, replay, wrong
// epoch) are dropped by the library and those with a bad MAC counted.
//
// Server: a client's first ClientHello is answered with a
// HelloVerifyRequest whose cookie binds the client's transport address
// (the library's cookie module, keyed per session); the context then
// starts over and waits for the hello that returns the cookie. The client
// must name the configured identity.
#include <mbedtls/platform_util.h>
#include <mbedtls/ssl_cookie.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_ciphersuites.h>
#include <mbedtls/ssl_internal.h>

#include <climits>
#include <atomic>
#include <cstring>
#include <new>

#include "kit_internal.h"
#include "tls_kit.h"

namespace {

constexpr uint16_t kSuites[] = {0xC0A8, 0x008C, 0xC037, 0xC0AC};
constexpr uint16_t kDefaultSuites[] = {0xC0A8, 0x008C};
constexpr size_t kMaxSuites = 4;
constexpr uint16_t kDefaultMtu = 1280;
constexpr size_t kRecordHeader = 13;
constexpr uint32_t kTimeoutMinMs = 1000, kTimeoutMaxMs = 0x7FFFFFFF;

std::atomic<uint32_t (*)(void)> g_clock{nullptr};

}  // namespace

struct kit_dtls {
  mbedtls_ssl_config conf;
  mbedtls_ssl_context ssl;
  bool server = false;
  mbedtls_ssl_cookie_ctx cookie;
  uint8_t client_id[32] = {};
  size_t client_id_len = 0;
  mbedtls_ssl_session saved;  // the last completed handshake's session, offered on a restart
  bool have_saved = false;
  int suites[kMaxSuites + 1] = {};
  uint16_t mtu = kDefaultMtu;
  int (*send)(void *, const uint8_t *, size_t) = nullptr;
  void *arg = nullptr;
  // The datagram handed in, read once by the library.
  const uint8_t *in = nullptr;
  size_t in_len = 0;
  // The caller's buffer while sealing.
  uint8_t *out = nullptr;
  size_t out_cap = 0, out_len = 0;
  bool sealing = false, seal_overflow = false;
  bool timer_on = false, expire = false;
  bool connected = false, failed = false, resumed = false;
  uint8_t alert_level = 0, alert_desc = 0;
  uint32_t alerts = 0, dropped = 0;
  int last_error = 0;
};

namespace {

int on_send(void *ctx, const unsigned char *buf, size_t len) {
  auto *d = static_cast<kit_dtls *>(ctx);
  if (d->sealing) {
    if (len > d->out_cap - d->out_len) {
      d->seal_overflow = true;
      return MBEDTLS_ERR_SSL_BUFFER_TOO_SMALL;
    }
    std::memcpy(d->out + d->out_len, buf, len);
    d->out_len += len;
    return int(len);
  }
  // A datagram the network could not take is lost like one lost on the
  // way: the flight is resent as a whole.
  if (d->send) (void)d->send(d->arg, buf, len);
  return int(len);
}

int on_recv(void *ctx, unsigned char *buf, size_t len) {
  auto *d = static_cast<kit_dtls *>(ctx);
  if (!d->in || !d->in_len) return MBEDTLS_ERR_SSL_WANT_READ;
  const size_t n = d->in_len < len ? d->in_len : len;
  std::memcpy(buf, d->in, n);
  d->in = nullptr;
  d->in_len = 0;
  return int(n);
}

void on_set_timer(void *ctx, uint32_t, uint32_t fin_ms) {
  auto *d = static_cast<kit_dtls *>(ctx);
  d->timer_on = fin_ms != 0;
  d->expire = false;
}

int on_get_timer(void *ctx) {
  const auto *d = static_cast<const kit_dtls *>(ctx);
  if (!d->timer_on) return -1;
  return d->expire ? 2 : 0;
}

// Whole DTLS records (type 20 to 23, version 254.x) and nothing else.
bool whole_records(const uint8_t *p, size_t n) {
  if (!p || n < kRecordHeader) return false;
  size_t at = 0;
  while (at < n) {
    if (n - at < kRecordHeader) return false;
    const uint8_t type = p[at];
    if (type < MBEDTLS_SSL_MSG_CHANGE_CIPHER_SPEC || type > MBEDTLS_SSL_MSG_APPLICATION_DATA) return false;
    if (p[at + 1] != 0xFE || (p[at + 2] != 0xFD && p[at + 2] != 0xFF)) return false;
    const size_t len = size_t(p[at + 11]) << 8 | p[at + 12];
    if (n - at - kRecordHeader < len) return false;
    at += kRecordHeader + len;
  }
  return true;
}

int end_session(kit_dtls *d, uint8_t level, uint8_t desc, bool from_peer) {
  if (from_peer) {
    d->alert_level = level;
    d->alert_desc = desc;
    d->alerts++;
  }
  d->failed = true;
  d->connected = false;
  return KIT_DTLS_FAILED;
}

// A fresh handshake on the context (a server's with the client's transport
// address again, which the reset drops).
bool start_over(kit_dtls *d) {
  if (mbedtls_ssl_session_reset(&d->ssl) != 0) return false;
  mbedtls_ssl_set_mtu(&d->ssl, d->mtu);
  return !d->server || mbedtls_ssl_set_client_transport_id(&d->ssl, d->client_id, d->client_id_len) == 0;
}

// The library's result of a step on the session.
int judge(kit_dtls *d, int ret) {
  switch (ret) {
    case MBEDTLS_ERR_SSL_WANT_READ:
    case MBEDTLS_ERR_SSL_WANT_WRITE:
      return KIT_DTLS_WAIT;
    case MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE:
      return end_session(d, MBEDTLS_SSL_ALERT_LEVEL_FATAL, d->ssl.in_msg ? d->ssl.in_msg[1] : 0, true);
    case MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY:
      return end_session(d, MBEDTLS_SSL_ALERT_LEVEL_WARNING, MBEDTLS_SSL_ALERT_MSG_CLOSE_NOTIFY, true);
    case MBEDTLS_ERR_SSL_HELLO_VERIFY_REQUIRED:
      // The cookie went out: wait for the hello that returns it.
      return start_over(d) ? KIT_DTLS_WAIT : end_session(d, 0, 0, false);
    default:
      d->last_error = ret;
      return end_session(d, 0, 0, false);
  }
}

// A fresh session starts now by the kit's clock; a resumed one keeps the
// start of the session it resumed.
void keep_session(kit_dtls *d) {
  const mbedtls_time_t started = d->have_saved ? d->saved.start : 0;
  mbedtls_ssl_session_free(&d->saved);
  mbedtls_ssl_session_init(&d->saved);
  d->have_saved = mbedtls_ssl_get_session(&d->ssl, &d->saved) == 0;
  if (!d->have_saved) return;
  if (d->resumed) d->saved.start = started;
  else if (uint32_t (*clock)(void) = g_clock.load()) d->saved.start = mbedtls_time_t(clock());
}

int handshake(kit_dtls *d) {
  while (d->ssl.state != MBEDTLS_SSL_HANDSHAKE_OVER) {
    if (d->ssl.handshake) d->resumed = d->ssl.handshake->resume != 0;
    const int ret = mbedtls_ssl_handshake_step(&d->ssl);
    if (ret != 0) return judge(d, ret);
  }
  d->connected = true;
  keep_session(d);
  return KIT_DTLS_CONNECTED;
}

bool configure(kit_dtls *d, const kit_dtls_config *c) {
  mbedtls_ssl_config_init(&d->conf);
  mbedtls_ssl_init(&d->ssl);
  mbedtls_ssl_session_init(&d->saved);
  mbedtls_ssl_cookie_init(&d->cookie);
  d->server = c->accept != 0;
  if (mbedtls_ssl_config_defaults(&d->conf, d->server ? MBEDTLS_SSL_IS_SERVER : MBEDTLS_SSL_IS_CLIENT,
                                  MBEDTLS_SSL_TRANSPORT_DATAGRAM, MBEDTLS_SSL_PRESET_DEFAULT) != 0)
    return false;
  if (d->server) {
    if (!c->client_id || !c->client_id_len || c->client_id_len > sizeof d->client_id) return false;
    std::memcpy(d->client_id, c->client_id, c->client_id_len);
    d->client_id_len = c->client_id_len;
    if (mbedtls_ssl_cookie_setup(&d->cookie, kit::rng, nullptr) != 0) return false;
    mbedtls_ssl_conf_dtls_cookies(&d->conf, mbedtls_ssl_cookie_write, mbedtls_ssl_cookie_check, &d->cookie);
  }
  mbedtls_ssl_conf_min_version(&d->conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
  mbedtls_ssl_conf_max_version(&d->conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
  mbedtls_ssl_conf_rng(&d->conf, kit::rng, nullptr);
  // Certificates are never trusted without a CA: a certificate suite the
  // server might pick fails instead of running unauthenticated.
  mbedtls_ssl_conf_authmode(&d->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
  mbedtls_ssl_conf_session_tickets(&d->conf, MBEDTLS_SSL_SESSION_TICKETS_DISABLED);
  mbedtls_ssl_conf_handshake_timeout(&d->conf, kTimeoutMinMs, kTimeoutMaxMs);
  mbedtls_ssl_conf_dtls_badmac_limit(&d->conf, UINT_MAX);
  const uint16_t *ids = c->suites ? c->suites : kDefaultSuites;
  const size_t count = c->suites ? c->suite_count : sizeof kDefaultSuites / sizeof kDefaultSuites[0];
  size_t n = 0;
  for (size_t i = 0; i < count && n < kMaxSuites; ++i) {
    if (!kit_dtls_suite_known(ids[i]) || !mbedtls_ssl_ciphersuite_from_id(ids[i])) continue;
    bool dup = false;
    for (size_t j = 0; j < n; ++j) dup = dup || d->suites[j] == ids[i];
    if (!dup) d->suites[n++] = ids[i];
  }
  if (!n) return false;
  d->suites[n] = 0;
  mbedtls_ssl_conf_ciphersuites(&d->conf, d->suites);
  if (mbedtls_ssl_conf_psk(&d->conf, c->key, c->key_len, c->identity, c->identity_len) != 0) return false;
  if (mbedtls_ssl_setup(&d->ssl, &d->conf) != 0) return false;
  d->mtu = c->mtu ? c->mtu : kDefaultMtu;
  mbedtls_ssl_set_mtu(&d->ssl, d->mtu);
  mbedtls_ssl_set_bio(&d->ssl, d, on_send, on_recv, nullptr);
  mbedtls_ssl_set_timer_cb(&d->ssl, d, on_set_timer, on_get_timer);
  if (d->server && mbedtls_ssl_set_client_transport_id(&d->ssl, d->client_id, d->client_id_len) != 0) return false;
  d->send = c->send;
  d->arg = c->arg;
  return true;
}

}  // namespace

extern "C" {

int kit_dtls_suite_known(uint16_t id) {
  for (uint16_t s : kSuites)
    if (s == id) return 1;
  return 0;
}

kit_dtls *kit_dtls_new(const kit_dtls_config *c) {
  if (!c || !c->identity || !c->identity_len || !c->key || !c->key_len || c->key_len > MBEDTLS_PSK_MAX_LEN)
    return nullptr;
  auto *d = new (std::nothrow) kit_dtls;
  if (!d) return nullptr;
  if (!configure(d, c)) {
    kit_dtls_free(d);
    return nullptr;
  }
  return d;
}

void kit_dtls_free(kit_dtls *d) {
  if (!d) return;
  mbedtls_ssl_free(&d->ssl);
  mbedtls_ssl_config_free(&d->conf);  // wipes the key
  mbedtls_ssl_session_free(&d->saved);
  mbedtls_ssl_cookie_free(&d->cookie);
  delete d;
}

int kit_dtls_input(kit_dtls *d, const uint8_t *datagram, size_t len, uint8_t *plain, size_t cap,
                   size_t *plain_len) {
  if (plain_len) *plain_len = 0;
  if (!d) return KIT_DTLS_FAILED;
  if (d->failed) return KIT_DTLS_FAILED;
  if (datagram && len) {
    if (!whole_records(datagram, len)) {
      d->dropped++;
      return d->connected ? KIT_DTLS_CONNECTED : KIT_DTLS_WAIT;
    }
    d->in = datagram;
    d->in_len = len;
  }
  const unsigned bad_before = d->ssl.badmac_seen;
  int result = KIT_DTLS_CONNECTED;
  if (!d->connected) result = handshake(d);
  if (result == KIT_DTLS_CONNECTED && d->in) {
    // Application data of this datagram (or a retransmitted flight of the
    // peer, which the library answers with its own).
    size_t n = 0;
    uint8_t sink[64];  // what finds no room in plain is read and dropped
    for (;;) {
      const bool room = plain && n < cap;
      const int ret = room ? mbedtls_ssl_read(&d->ssl, plain + n, cap - n) : mbedtls_ssl_read(&d->ssl, sink, sizeof sink);
      if (ret > 0) {
        if (room) n += size_t(ret);
        if (!d->in && mbedtls_ssl_check_pending(&d->ssl) == 0) break;
        continue;
      }
      if (ret == 0 || ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE) break;
      if (ret == MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE || ret == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) {
        result = judge(d, ret);
        break;
      }
      if (ret == MBEDTLS_ERR_SSL_CLIENT_RECONNECT) {
        // A server's client started over from the same address: the
        // library reset the context on its hello, which the handshake
        // answers (with a cookie first).
        d->connected = false;
        result = handshake(d);
        break;
      }
      // Anything else the library met in one datagram is that datagram's
      // fault, not the session's.
      d->dropped++;
      break;
    }
    if (result != KIT_DTLS_FAILED && n) {
      if (plain_len) *plain_len = n;
      result = KIT_DTLS_DATA;
    }
  }
  d->in = nullptr;
  d->in_len = 0;
  d->dropped += d->ssl.badmac_seen - bad_before;
  return result;
}

int kit_dtls_resend(kit_dtls *d) {
  if (!d || d->failed || d->connected || !d->timer_on) return -1;
  d->expire = true;
  const int r = handshake(d);
  if (d->expire) {  // the library did not resend
    d->expire = false;
    return -1;
  }
  return r == KIT_DTLS_FAILED ? -1 : 0;
}

int kit_dtls_connected(const kit_dtls *d) { return d && d->connected && !d->failed ? 1 : 0; }
int kit_dtls_resumed(const kit_dtls *d) { return d && d->connected && d->resumed ? 1 : 0; }

int kit_dtls_seal(kit_dtls *d, const uint8_t *plain, size_t len, uint8_t *out, size_t cap, size_t *out_len) {
  if (out_len) *out_len = 0;
  if (!d || !d->connected || d->failed || !plain || !len || !out || !out_len) return -1;
  const int expansion = mbedtls_ssl_get_record_expansion(&d->ssl);
  if (expansion < 0 || len + size_t(expansion) > cap) return -1;
  d->sealing = true;
  d->seal_overflow = false;
  d->out = out;
  d->out_cap = cap;
  d->out_len = 0;
  const int ret = mbedtls_ssl_write(&d->ssl, plain, len);
  d->sealing = false;
  d->out = nullptr;
  if (ret != int(len) || d->seal_overflow) return -1;
  *out_len = d->out_len;
  return 0;
}

uint16_t kit_dtls_suite(const kit_dtls *d) {
  if (!d || !d->connected || !d->ssl.session) return 0;
  return uint16_t(d->ssl.session->ciphersuite);
}

void kit_dtls_last_alert(const kit_dtls *d, uint8_t *level, uint8_t *description) {
  if (level) *level = d ? d->alert_level : 0;
  if (description) *description = d ? d->alert_desc : 0;
}
uint32_t kit_dtls_alerts(const kit_dtls *d) { return d ? d->alerts : 0; }
uint32_t kit_dtls_dropped(const kit_dtls *d) { return d ? d->dropped : 0; }
int kit_dtls_last_error(const kit_dtls *d) { return d ? d->last_error : 0; }

int kit_dtls_restart(kit_dtls *d, int forget) {
  if (!d) return -1;
  if (!start_over(d)) return -1;
  d->last_error = 0;
  d->connected = d->failed = d->resumed = false;
  d->timer_on = d->expire = false;
  if (forget) {
    mbedtls_ssl_session_free(&d->saved);
    mbedtls_ssl_session_init(&d->saved);
    d->have_saved = false;
  } else if (d->have_saved && mbedtls_ssl_set_session(&d->ssl, &d->saved) != 0) {
    return -1;
  }
  return 0;
}

int kit_dtls_close(kit_dtls *d) {
  if (!d || !d->connected || d->failed) return -1;
  (void)mbedtls_ssl_close_notify(&d->ssl);
  d->connected = false;
  d->failed = true;
  return 0;
}

int kit_dtls_session_export(const kit_dtls *d, uint8_t *out, size_t cap, size_t *len) {
  if (len) *len = 0;
  if (!d || !d->have_saved || !len) return -1;
  size_t n = 0;
  const int ret = mbedtls_ssl_session_save(&d->saved, out, cap, &n);
  if (ret == MBEDTLS_ERR_SSL_BUFFER_TOO_SMALL) {
    *len = n;
    return -2;
  }
  if (ret != 0) return -1;
  *len = n;
  return 0;
}

int kit_dtls_session_import(kit_dtls *d, const uint8_t *record, size_t len) {
  if (!d || !record || !len) return -1;
  mbedtls_ssl_session s;
  mbedtls_ssl_session_init(&s);
  if (mbedtls_ssl_session_load(&s, record, len) != 0 || s.id_len == 0) {
    mbedtls_ssl_session_free(&s);
    return -1;
  }
  mbedtls_ssl_session_free(&d->saved);
  d->saved = s;  // the record's owned parts move with it
  d->have_saved = true;
  return kit_dtls_restart(d, 0);
}

int kit_dtls_session_offer(kit_dtls *d, const uint8_t *id, size_t id_len, const uint8_t master[48], int suite,
                           int64_t start) {
  if (!d || !id || !master || id_len == 0 || id_len > sizeof d->saved.id || !mbedtls_ssl_ciphersuite_from_id(suite))
    return -1;
  mbedtls_ssl_session_free(&d->saved);
  mbedtls_ssl_session_init(&d->saved);
  d->saved.id_len = id_len;
  std::memcpy(d->saved.id, id, id_len);
  std::memcpy(d->saved.master, master, sizeof d->saved.master);
  d->saved.ciphersuite = suite;
  d->saved.start = static_cast<mbedtls_time_t>(start);
  d->have_saved = true;
  return kit_dtls_restart(d, 0);
}

int kit_dtls_session_fields(const kit_dtls *d, uint8_t id[32], size_t *id_len, uint8_t master[48]) {
  if (!d || !d->have_saved || !id || !id_len || !master) return -1;
  *id_len = d->saved.id_len;
  std::memcpy(id, d->saved.id, d->saved.id_len);
  std::memcpy(master, d->saved.master, sizeof d->saved.master);
  return 0;
}

void kit_set_clock(uint32_t (*now_s)(void)) { g_clock.store(now_s); }

int64_t kit_dtls_session_start(const kit_dtls *d) { return d && d->have_saved ? int64_t(d->saved.start) : -1; }

}  // extern "C"
