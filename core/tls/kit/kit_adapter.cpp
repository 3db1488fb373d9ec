// The kit's adapter: the 31 operations of the engine table
// (`plix_ssl_kit_ops`) over the kit library, for TLS 1.0 to 1.2 and DTLS
// 1.0/1.2, client and server, and the hand-over of a TLS 1.3 handshake
// that met a TLS 1.2 server (`plix_ssl_kit_take_over`).
//
// One `KitConn` per connection, made by slot 0 and freed by slot 5; the
// connection record's `kit` field holds it. The library runs sans-I/O: its
// receive callback reads the adapter's input buffer (kit::InputBuffer, fed
// by the service at the input position), its send callback appends to the
// step's output, which the service sends (slots 16, 17) and the next step
// drops. A DTLS flight of several datagrams goes out as it is made: each
// datagram but the last is sent at once through the service's send, the
// last stays as the step's output.
//
// Each connection has its own library configuration (versions, suites,
// fragments and credentials are per connection) and no generator, entropy
// or session-cache object of the library: random bytes come from the
// platform's random-byte service, sessions from the service's session files.
// The server's chain is not judged by the library (its verification mode is
// none): after the Certificate message the service's policy runs on the
// chain as received, by the module's time of day.
//
// Lock: the connection's mutex (a leaf) around every library call. The
// service calls the slots under the IP stack's socket lock (lock 4), except
// the write slot; the write slot encrypts under lock 4 (the service's
// engine_lock) and the mutex, and sends after releasing both, so a writer
// blocked in a full socket never holds up the receive path.
#include <mbedtls/ecp.h>
#include <mbedtls/error.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_ciphersuites.h>
#include <mbedtls/ssl_internal.h>
#include <mbedtls/x509_crt.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "hw/hw.h"
#include "kit_internal.h"
#include "msg.h"
#include "plix_ssl_engine.h"
#include "tls_kit.h"
#include "zelt.h"
#include "zelt_tick.h"

#define KIT_MSG(...) MSG_HASH(MSG_SSID_DFLT, MSG_LEGACY_MED, __VA_ARGS__)
#define KIT_LOG(...) MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, __VA_ARGS__)

namespace {

constexpr uint8_t kLevelWarning = 1, kLevelFatal = 2;
constexpr uint8_t kCloseNotify = 0, kBadRecordMac = 20, kHandshakeFailure = 40, kIllegalParameter = 47,
                  kDecodeError = 50, kProtocolVersion = 70, kInternalError = 80;
constexpr size_t kTlsHeader = 5, kDtlsHeader = 13;
constexpr uint16_t kDefaultFragment = 1024;  // offered on a stream connection with none configured
constexpr uint16_t kNoMaxFragment = 16384;
constexpr size_t kFirstInput = 1460, kTrimInput = 1460;
constexpr uint32_t kNoFlightRetransmitS = 30;  // slot 29 before the first flight
constexpr size_t kMaxChain = 10;
constexpr uint8_t kDowngrade[7] = {'D', 'O', 'W', 'N', 'G', 'R', 'D'};

// The kit's own step results, mapped to the table's by step_result().
enum KitResult : int {
  kError = 1,
  kNoMemory = 2,
  kPlaintext = 3,
  kOutput = 4,
  kNeedInput = 5,
  kAlertReady = 6,
  kPeerAlert = 7,
  kEncrypted = 8,
  kNoCertificate = 11,  // a server object without a certificate or PSK table
};

int step_result(int kit) {
  if (kit >= 1 && kit <= 9) return kit;
  switch (kit) {
    case 11: return PLIX_SSL_STEP_KIT_11;
    case 12: return PLIX_SSL_STEP_KIT_12;
    case 13: return PLIX_SSL_STEP_KIT_13;
    case 15: return PLIX_SSL_STEP_RECORD_HANDLED;
    default: return PLIX_SSL_STEP_ERROR;
  }
}

struct KitConn {
  explicit KitConn(plix_ssl_con *con) : c(con), in(con->transport != PLIX_SSL_TRANSPORT_DTLS) {}
  plix_ssl_con *c;
  zelt_mutex_t mutex{};
  mbedtls_ssl_config conf;
  mbedtls_ssl_context ssl;
  mbedtls_x509_crt own_chain;
  mbedtls_pk_context own_key;
  bool have_own = false;
  const uint8_t *psk_table = nullptr;  // the object's, while it lives
  uint32_t psk_table_len = 0;
  std::vector<int> suites;  // zero-ended; the library keeps the pointer
  std::vector<mbedtls_ecp_group_id> curves;
  kit::InputBuffer in;
  std::vector<uint8_t> out, taken_out;
  std::vector<uint8_t> *sink = nullptr;
  std::vector<uint8_t> plain, taken;
  uint16_t fragment = 0;  // configured or default maximum fragment
  bool fragment_off = false;
  uint8_t alert_level = 0, alert_desc = 0;
  bool alert_in_output = false;  // the library wrote an alert this step
  int pending_alert = -1;        // an alert the adapter decided on
  int deferred = 0;              // an error met behind plaintext, for the next step
  uint32_t absorbed = 0;         // bytes slot 7 took in that slot 6 may be told of again
  bool configured = false, started = false, failed = false, closed = false, complete = false;
  bool resumed = false, verified = false, ems = false, forget_session = false;
  bool took_over = false, sentinel_checked = false;
  uint32_t session_created = 0;  // the offered session's creation time
  uint64_t timer_start = 0, timer_int_ms = 0, timer_fin_ms = 0;
  bool timer_on = false, flight_sent = false;
};

KitConn *kit_of(plix_ssl_con *c) { return c ? static_cast<KitConn *>(c->kit) : nullptr; }
bool stream(const KitConn *k) { return k->c->transport != PLIX_SSL_TRANSPORT_DTLS; }
bool client(const KitConn *k) { return k->c->role != PLIX_SSL_ROLE_SERVER; }
uint16_t datagram_size(const plix_ssl_con *c) { return c->datagram_size ? c->datagram_size : 1280; }

uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }

// ---- library callbacks ------------------------------------------------------

int on_send(void *ctx, const unsigned char *buf, size_t len) {
  auto *k = static_cast<KitConn *>(ctx);
  if (k->sink == &k->out && !stream(k) && !k->out.empty()) {
    // A further datagram of the flight: the one before goes out now.
    k->c->svc->send(k->c, k->c->socket, k->out.data(), uint32_t(k->out.size()));
    k->out.clear();
  }
  const size_t header = stream(k) ? kTlsHeader : kDtlsHeader;
  if (len > header + 1 && buf[0] == MBEDTLS_SSL_MSG_ALERT) {
    k->alert_in_output = true;
    if (k->ssl.transform_out == nullptr) {
      k->alert_level = buf[header];
      k->alert_desc = buf[header + 1];
    }
  }
  if (!stream(k)) k->flight_sent = true;
  k->sink->insert(k->sink->end(), buf, buf + len);
  return int(len);
}

int on_recv(void *ctx, unsigned char *buf, size_t len) {
  auto *k = static_cast<KitConn *>(ctx);
  const size_t n = k->in.read(buf, len);
  return n ? int(n) : MBEDTLS_ERR_SSL_WANT_READ;
}

uint64_t now_ms() { return hw::ticks_to_ms(zelt_timetick_get()); }

void on_set_timer(void *ctx, uint32_t int_ms, uint32_t fin_ms) {
  auto *k = static_cast<KitConn *>(ctx);
  k->timer_on = fin_ms != 0;
  k->timer_start = now_ms();
  k->timer_int_ms = int_ms;
  k->timer_fin_ms = fin_ms;
}

int on_get_timer(void *ctx) {
  auto *k = static_cast<KitConn *>(ctx);
  if (!k->timer_on) return -1;
  const uint64_t elapsed = now_ms() - k->timer_start;
  return elapsed >= k->timer_fin_ms ? 2 : elapsed >= k->timer_int_ms ? 1 : 0;
}

// A server's PSK: the identity's key from the object's table.
int on_psk(void *ctx, mbedtls_ssl_context *ssl, const unsigned char *id, size_t id_len) {
  auto *k = static_cast<KitConn *>(ctx);
  const uint8_t *t = k->psk_table;
  const uint32_t len = k->psk_table_len;
  if (!t || len < 4 || t[0] != 0xB7) return -1;
  size_t at = 4;
  for (uint16_t i = 0, n = be16(t + 2); i < n; ++i) {
    if (len - at < 2) return -1;
    const size_t il = be16(t + at);
    if (len - at - 2 < il + 2) return -1;
    const uint8_t *ident = t + at + 2;
    const size_t kl = be16(t + at + 2 + il);
    if (len - at - 4 - il < kl) return -1;
    if (il == id_len && std::memcmp(ident, id, il) == 0)
      return mbedtls_ssl_set_hs_psk(ssl, t + at + 4 + il, kl);
    at += 4 + il + kl;
  }
  return -1;
}

// ---- configuration ----------------------------------------------------------

// Protocol byte to library minor version (TLS 1.0 = 1 .. 1.2 = 3; DTLS 1.0
// = 2, 1.2 = 3); 0 for a protocol the transport cannot run.
int minor_of(const KitConn *k, uint16_t protocol) {
  const uint8_t p = uint8_t(protocol);
  if (stream(k)) return p >= 0x31 && p <= 0x33 ? p - 0x30 : 0;
  return p == 0xEF ? MBEDTLS_SSL_MINOR_VERSION_2 : p == 0xED ? MBEDTLS_SSL_MINOR_VERSION_3 : 0;
}

// The library knows the ChaCha20-Poly1305 suites by their final ids; the
// kit's table still lists the earlier ones.
uint16_t library_id(uint16_t id) {
  switch (id) {
    case 0xCC13: return 0xCCA8;
    case 0xCC14: return 0xCCA9;
    case 0xCC15: return 0xCCAA;
    default: return id;
  }
}

void add_suite(std::vector<int> &list, uint16_t id) {
  id = library_id(id);
  if (!mbedtls_ssl_ciphersuite_from_id(id)) return;
  if (std::find(list.begin(), list.end(), int(id)) == list.end()) list.push_back(id);
}

void set_suites(KitConn *k, std::vector<int> list) {
  list.push_back(0);
  k->suites = std::move(list);
  mbedtls_ssl_conf_ciphersuites(&k->conf, k->suites.data());
}

// The kit's default list: the 55 suites when PSK suites are asked for, the
// object holds a PSK table, or the version is below TLS 1.2 (the 11 are
// all TLS 1.2 AEAD suites); else the 11.
std::vector<int> default_suites(const KitConn *k) {
  size_t n = 0;
  const bool wide = k->c->opt12 || k->psk_table || k->conf.max_minor_ver < MBEDTLS_SSL_MINOR_VERSION_3;
  const uint16_t *ids = kit_tls12_suites(wide, &n);
  std::vector<int> list;
  for (size_t i = 0; i < n; ++i) add_suite(list, ids[i]);
  return list;
}

int mfl_code(uint16_t f) {
  switch (f) {
    case 512: return MBEDTLS_SSL_MAX_FRAG_LEN_512;
    case 1024: return MBEDTLS_SSL_MAX_FRAG_LEN_1024;
    case 2048: return MBEDTLS_SSL_MAX_FRAG_LEN_2048;
    case 4096: return MBEDTLS_SSL_MAX_FRAG_LEN_4096;
    default: return MBEDTLS_SSL_MAX_FRAG_LEN_NONE;
  }
}

// A stored certificate item ('C' '1', count, DER certificates, DER key):
// the chain and key the connection presents.
bool load_own(KitConn *k, const uint8_t *d, uint32_t len) {
  if (!d || len < 4 || d[0] != 'C' || d[1] != '1') return false;
  size_t at = 4;
  const uint16_t count = be16(d + 2);
  for (uint16_t i = 0; i <= count; ++i) {
    if (len - at < 4 || len - at - 4 < be32(d + at)) return false;
    const uint32_t l = be32(d + at);
    if (i < count) {
      if (mbedtls_x509_crt_parse_der(&k->own_chain, d + at + 4, l) != 0) return false;
    } else if (mbedtls_pk_parse_key(&k->own_key, d + at + 4, l, nullptr, 0) != 0) {
      return false;
    }
    at += 4 + l;
  }
  return count > 0;
}

// Credentials from the object: its first certificate item, its PSK table.
void load_credentials(KitConn *k) {
  plix_ssl_creds cr{};
  if (!k->c->svc || !k->c->svc->creds || k->c->svc->creds(k->c, &cr) != 0) return;
  if (!k->have_own && cr.certs > 0) {
    if (load_own(k, cr.cert_data[0], cr.cert_len[0]) &&
        mbedtls_ssl_conf_own_cert(&k->conf, &k->own_chain, &k->own_key) == 0) {
      k->have_own = true;
    } else {
      KIT_MSG("kit: certificate item not usable");
      mbedtls_x509_crt_free(&k->own_chain);
      mbedtls_pk_free(&k->own_key);
      mbedtls_x509_crt_init(&k->own_chain);
      mbedtls_pk_init(&k->own_key);
    }
  }
  if (cr.psk && cr.psk_len >= 4 && cr.psk[0] == 0xB7) {
    k->psk_table = cr.psk;
    k->psk_table_len = cr.psk_len;
    if (client(k)) {
      // A client offers the table's first identity.
      const uint8_t *t = cr.psk;
      if (be16(t + 2) > 0 && cr.psk_len >= 6) {
        const size_t il = be16(t + 4);
        if (cr.psk_len >= 8 + il && cr.psk_len >= 8 + il + be16(t + 6 + il))
          mbedtls_ssl_conf_psk(&k->conf, t + 8 + il, be16(t + 6 + il), t + 6, il);
      }
    } else {
      mbedtls_ssl_conf_psk_cb(&k->conf, on_psk, k);
    }
  }
}

int32_t configure_locked(KitConn *k) {
  plix_ssl_con *c = k->c;
  if (c->protocol) {
    const int minor = minor_of(k, c->protocol);
    if (!minor) return -2;
    mbedtls_ssl_conf_min_version(&k->conf, MBEDTLS_SSL_MAJOR_VERSION_3, minor);
    mbedtls_ssl_conf_max_version(&k->conf, MBEDTLS_SSL_MAJOR_VERSION_3, minor);
  }
  load_credentials(k);
  std::vector<int> list;
  bool named = false;
  for (uint16_t s : c->suites) {
    if (!s) continue;
    named = true;
    const size_t before = list.size();
    add_suite(list, s);
    if (list.size() == before) KIT_MSG("kit: suite %x refused", s);
  }
  set_suites(k, named ? list : default_suites(k));

  if (c->max_fragment) {
    k->fragment = c->max_fragment;
    k->fragment_off = c->fragment_off != 0;
  } else if (stream(k)) {
    k->fragment = kDefaultFragment;
    k->fragment_off = false;
  } else {
    k->fragment = datagram_size(c);
    k->fragment_off = true;
  }
  mbedtls_ssl_conf_max_frag_len(&k->conf, uint8_t(k->fragment_off ? MBEDTLS_SSL_MAX_FRAG_LEN_NONE : mfl_code(k->fragment)));
  if (!stream(k)) mbedtls_ssl_set_mtu(&k->ssl, datagram_size(c));

  // Option 9 is checked after the ServerHello (the library has no switch
  // for it); option 10 is the library's own refusal of a hello without
  // renegotiation_info. Options 7, 8 and 11 have no kit counterpart.
  mbedtls_ssl_conf_legacy_renegotiation(&k->conf, c->opt10 ? MBEDTLS_SSL_LEGACY_BREAK_HANDSHAKE
                                                           : MBEDTLS_SSL_LEGACY_NO_RENEGOTIATION);
  if (c->server_name && c->server_name_len) {
    if (mbedtls_ssl_set_hostname(&k->ssl, c->server_name) != 0) return -1;
  }
  k->configured = true;
  return 0;
}

// ---- steps ------------------------------------------------------------------

int record_alert(KitConn *k, uint8_t level, uint8_t desc, int result) {
  k->alert_level = level;
  k->alert_desc = desc;
  return result;
}

int fail(KitConn *k, int ret) {
  k->failed = true;
  switch (ret) {
    case MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE:
      return record_alert(k, kLevelFatal, k->ssl.in_msg ? k->ssl.in_msg[1] : kInternalError, kPeerAlert);
    case MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY:
      k->closed = true;
      return record_alert(k, kLevelWarning, kCloseNotify, kPeerAlert);
    case MBEDTLS_ERR_SSL_ALLOC_FAILED:
      return kNoMemory;
    default:
      break;
  }
  char text[96];
  mbedtls_strerror(ret, text, sizeof text);
  KIT_LOG("kit: step failed -0x%04x %s", unsigned(-ret), text);
  uint8_t desc = 0;
  switch (ret) {
    case MBEDTLS_ERR_SSL_BAD_HS_PROTOCOL_VERSION: desc = kProtocolVersion; break;
    case MBEDTLS_ERR_SSL_NO_USABLE_CIPHERSUITE:
    case MBEDTLS_ERR_SSL_NO_CLIENT_CERTIFICATE: desc = kHandshakeFailure; break;
    case MBEDTLS_ERR_SSL_INVALID_MAC: desc = kBadRecordMac; break;
    case MBEDTLS_ERR_SSL_INVALID_RECORD:
    case MBEDTLS_ERR_SSL_BAD_HS_SERVER_HELLO:
    case MBEDTLS_ERR_SSL_BAD_HS_CLIENT_HELLO: desc = kDecodeError; break;
    default: break;
  }
  if (k->alert_in_output) {
    // The library sent its own alert; a sealed one is known by the error.
    if (k->ssl.transform_out != nullptr) record_alert(k, kLevelFatal, desc ? desc : kInternalError, 0);
    return kAlertReady;
  }
  return desc ? record_alert(k, kLevelFatal, desc, kAlertReady) : kError;
}

// What a step learnt that the adapter judges itself: the ServerHello's
// extended_master_secret (option 9), whether the session resumed, and the
// server's chain through the service's policy.
void after_step(KitConn *k) {
  mbedtls_ssl_handshake_params *hs = k->ssl.handshake;
  if (!hs || !client(k)) return;
  const int state = k->ssl.state;
  if (state > MBEDTLS_SSL_SERVER_HELLO) {
    k->resumed = hs->resume != 0;
    k->ems = hs->extended_ms == MBEDTLS_SSL_EXTENDED_MS_ENABLED;
    if (k->c->opt9 && !k->ems && k->pending_alert < 0 && !k->verified) {
      KIT_MSG("kit: server hello lacks extended_master_secret");
      k->pending_alert = kHandshakeFailure;
      k->verified = true;
      return;
    }
  }
  if (k->verified || k->resumed || state <= MBEDTLS_SSL_SERVER_CERTIFICATE) return;
  k->verified = true;
  const mbedtls_x509_crt *peer = k->ssl.session_negotiate ? k->ssl.session_negotiate->peer_cert : nullptr;
  if (!peer) return;  // a PSK suite: no certificate to judge
  plix_ssl_der chain[kMaxChain];
  size_t n = 0;
  for (const mbedtls_x509_crt *p = peer; p && n < kMaxChain; p = p->next) chain[n++] = {p->raw.p, p->raw.len};
  const int alert = k->c->svc->verify_chain(k->c, chain, n);
  if (alert) k->pending_alert = alert;
}

// A TLS 1.2 (or lower) answer to a hello that offered TLS 1.3 must not
// carry the downgrade sentinel in its random.
bool downgrade_sentinel(KitConn *k) {
  const size_t need = kTlsHeader + 4 + 2 + 32;
  if (k->sentinel_checked || k->in.ready() < need) return false;
  k->sentinel_checked = true;
  const uint8_t *p = k->in.peek();
  if (p[0] != MBEDTLS_SSL_MSG_HANDSHAKE || p[kTlsHeader] != MBEDTLS_SSL_HS_SERVER_HELLO) return false;
  const uint8_t *tail = p + need - 8;
  return std::memcmp(tail, kDowngrade, 7) == 0 && (tail[7] == 0 || tail[7] == 1);
}

void save_session(KitConn *k) {
  const mbedtls_ssl_session *s = k->ssl.session;
  if (!s || s->id_len == 0 || k->forget_session || !k->c->svc->session_save) return;
  uint8_t rec[PLIX_SSL_SESSION_RECORD] = {};
  std::memcpy(rec + PLIX_SSL_SES_ID, s->id, std::min<size_t>(s->id_len, 32));
  const uint16_t suite = uint16_t(s->ciphersuite);
  std::memcpy(rec + PLIX_SSL_SES_SUITE, &suite, 2);
  std::memcpy(rec + PLIX_SSL_SES_MASTER, s->master, 48);
  // A resumed session keeps its first creation time, so its lifetime ends.
  const uint32_t created = k->resumed && k->session_created ? k->session_created : k->c->svc->now_s();
  std::memcpy(rec + PLIX_SSL_SES_CREATED, &created, 4);
  const uint32_t word = uint32_t(s->mfl_code) | uint32_t(s->encrypt_then_mac ? 1 : 0) << 8;
  std::memcpy(rec + PLIX_SSL_SES_WORD, &word, 4);
  const uint16_t half = uint16_t(k->ssl.minor_ver);
  std::memcpy(rec + PLIX_SSL_SES_HALF, &half, 2);
  rec[PLIX_SSL_SES_ID_LEN] = uint8_t(std::min<size_t>(s->id_len, 32));
  rec[PLIX_SSL_SES_EMS] = k->ems ? 1 : 0;
  k->c->svc->session_save(k->c, rec);
  mbedtls_platform_zeroize(rec, sizeof rec);
}

// A client's first step: the session file named after its credential,
// offered when the service finds it usable.
void offer_session(KitConn *k) {
  plix_ssl_con *c = k->c;
  if (!c->svc->session_name || !c->svc->session_load || c->svc->session_name(c) != 1) return;
  uint8_t rec[PLIX_SSL_SESSION_RECORD];
  if (c->svc->session_load(c, rec) != 0) return;
  mbedtls_ssl_session s;
  mbedtls_ssl_session_init(&s);
  uint16_t suite, half;
  uint32_t word;
  std::memcpy(&suite, rec + PLIX_SSL_SES_SUITE, 2);
  std::memcpy(&word, rec + PLIX_SSL_SES_WORD, 4);
  std::memcpy(&half, rec + PLIX_SSL_SES_HALF, 2);
  std::memcpy(&k->session_created, rec + PLIX_SSL_SES_CREATED, 4);
  s.ciphersuite = suite;
  s.id_len = std::min<size_t>(rec[PLIX_SSL_SES_ID_LEN], 32);
  std::memcpy(s.id, rec + PLIX_SSL_SES_ID, s.id_len);
  std::memcpy(s.master, rec + PLIX_SSL_SES_MASTER, 48);
  s.mfl_code = uint8_t(word);
  s.encrypt_then_mac = (word >> 8) & 1;
  s.start = mbedtls_time(nullptr);
  if (mbedtls_ssl_set_session(&k->ssl, &s) == 0)
    KIT_LOG("kit: offering stored session, status %d", int(c->stored_status));
  mbedtls_ssl_session_free(&s);
  mbedtls_platform_zeroize(rec, sizeof rec);
}

void finish(KitConn *k) {
  k->complete = true;
  k->in.pass_through();
  k->timer_on = false;
  if (client(k)) save_session(k);
}

int step_handshake(KitConn *k) {
  if (!k->started) {
    k->started = true;
    if (!client(k) && !k->have_own && !k->psk_table) return kNoCertificate;
  }
  for (;;) {
    if (k->took_over && k->ssl.state == MBEDTLS_SSL_SERVER_HELLO && downgrade_sentinel(k)) {
      KIT_MSG("kit: downgrade sentinel in server hello");
      k->pending_alert = kIllegalParameter;
    }
    if (k->pending_alert >= 0) {
      k->failed = true;
      return record_alert(k, kLevelFatal, uint8_t(k->pending_alert), kAlertReady);
    }
    const int ret = mbedtls_ssl_handshake_step(&k->ssl);
    after_step(k);
    if (k->pending_alert >= 0) continue;
    if (ret == 0) {
      if (k->ssl.state == MBEDTLS_SSL_HANDSHAKE_OVER) {
        finish(k);
        return kOutput;
      }
      continue;
    }
    if (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE)
      return k->out.empty() ? kNeedInput : kOutput;
    return fail(k, ret);
  }
}

// After the handshake: every whole record decrypted into the plaintext
// buffer. Output made on the way (an answer to a renegotiation request) is
// sent at once; an error behind plaintext waits for the next step.
int step_data(KitConn *k) {
  if (k->deferred) {
    const int r = k->deferred;
    k->deferred = 0;
    return fail(k, r);
  }
  int result = kNeedInput;
  for (;;) {
    const size_t old = k->plain.size();
    k->plain.resize(old + MBEDTLS_SSL_IN_CONTENT_LEN);
    const int ret = mbedtls_ssl_read(&k->ssl, k->plain.data() + old, MBEDTLS_SSL_IN_CONTENT_LEN);
    k->plain.resize(old + (ret > 0 ? size_t(ret) : 0));
    // A datagram's plaintext is handed on one record at a time (each is
    // its own datagram); the next step reads the next record.
    if (ret > 0 && !stream(k)) break;
    if (ret > 0) continue;
    if (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE || ret == 0) break;
    if (k->plain.empty()) {
      result = fail(k, ret);
    } else {
      k->deferred = ret;
    }
    break;
  }
  if (!k->out.empty() && result == kNeedInput) {
    k->c->svc->send(k->c, k->c->socket, k->out.data(), uint32_t(k->out.size()));
    k->out.clear();
  }
  if (result != kNeedInput) return result;
  return k->plain.empty() ? kNeedInput : kPlaintext;
}

// Under the mutex: the step's output from before is dropped.
void new_step(KitConn *k) {
  k->out.clear();
  k->alert_in_output = false;
}

// ---- the slots ----------------------------------------------------------------

void *kit_create(plix_ssl_con *c) {
  KIT_LOG("kit: new %s %s connection", c->transport == PLIX_SSL_TRANSPORT_DTLS ? "DTLS" : "TLS",
          c->role == PLIX_SSL_ROLE_SERVER ? "server" : "client");
  auto *k = new (std::nothrow) KitConn(c);
  if (!k) return nullptr;
  zelt_pimutex_init(&k->mutex);
  mbedtls_ssl_config_init(&k->conf);
  mbedtls_ssl_init(&k->ssl);
  mbedtls_x509_crt_init(&k->own_chain);
  mbedtls_pk_init(&k->own_key);
  k->sink = &k->out;
  const int endpoint = c->role == PLIX_SSL_ROLE_SERVER ? MBEDTLS_SSL_IS_SERVER : MBEDTLS_SSL_IS_CLIENT;
  const int transport = stream(k) ? MBEDTLS_SSL_TRANSPORT_STREAM : MBEDTLS_SSL_TRANSPORT_DATAGRAM;
  bool ok = mbedtls_ssl_config_defaults(&k->conf, endpoint, transport, MBEDTLS_SSL_PRESET_DEFAULT) == 0;
  if (ok) {
    mbedtls_ssl_conf_rng(&k->conf, kit::rng, nullptr);
    mbedtls_ssl_conf_authmode(&k->conf, MBEDTLS_SSL_VERIFY_NONE);
    mbedtls_ssl_conf_session_tickets(&k->conf, MBEDTLS_SSL_SESSION_TICKETS_DISABLED);
    // TLS 1.2 (DTLS 1.2) until the connection names its protocol.
    mbedtls_ssl_conf_min_version(&k->conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_max_version(&k->conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    if (!stream(k)) mbedtls_ssl_conf_dtls_cookies(&k->conf, nullptr, nullptr, nullptr);
    ok = mbedtls_ssl_setup(&k->ssl, &k->conf) == 0 && k->in.resize(kFirstInput);
  }
  if (!ok) {
    mbedtls_ssl_free(&k->ssl);
    mbedtls_ssl_config_free(&k->conf);
    zelt_pimutex_destroy(&k->mutex);
    delete k;
    return nullptr;
  }
  mbedtls_ssl_set_bio(&k->ssl, k, on_send, on_recv, nullptr);
  if (!stream(k)) {
    mbedtls_ssl_set_timer_cb(&k->ssl, k, on_set_timer, on_get_timer);
    mbedtls_ssl_set_mtu(&k->ssl, datagram_size(c));
  }
  return k;
}

int32_t kit_configure(plix_ssl_con *c) {
  KitConn *k = kit_of(c);
  if (!k) return -2;
  zelt_pimutex_guard g(k->mutex);
  return configure_locked(k);
}

int32_t kit_start(plix_ssl_con *c) {
  KitConn *k = kit_of(c);
  if (!k) return PLIX_SSL_ERR_ENGINE;
  zelt_pimutex_guard g(k->mutex);
  new_step(k);
  if (!k->configured && configure_locked(k) != 0) return PLIX_SSL_ERR_ENGINE;
  if (client(k)) offer_session(k);
  return step_handshake(k) == kOutput ? PLIX_SSL_IN_PROGRESS : PLIX_SSL_ERR_ENGINE;
}

int32_t kit_write(plix_ssl_con *c, int32_t socket, const uint8_t *data, uint32_t len) {
  KitConn *k = kit_of(c);
  if (!k) return -1;
  if (!data || !len) return -2;
  std::vector<uint8_t> &records = k->taken_out;
  std::vector<size_t> ends;  // DTLS: where each datagram ends
  {
    // Lock 4 first, as the receive path holds it when it calls the slots.
    struct Lock4 {
      const plix_ssl_service_calls *svc;
      explicit Lock4(const plix_ssl_service_calls *s) : svc(s) {
        if (svc->engine_lock) svc->engine_lock();
      }
      ~Lock4() {
        if (svc->engine_unlock) svc->engine_unlock();
      }
    } lock4(c->svc);
    zelt_pimutex_guard g(k->mutex);
    if (!k->complete || k->failed) return PLIX_SSL_ERR_ENGINE;
    records.clear();
    k->sink = &records;
    uint32_t done = 0;
    int ret = 0;
    while (done < len) {
      // A datagram holds one record of at most what the path allows; a
      // longer write goes as several.
      uint32_t n = len - done;
      if (!stream(k)) {
        const int room = mbedtls_ssl_get_max_out_record_payload(&k->ssl);
        if (room > 0 && n > uint32_t(room)) n = uint32_t(room);
      }
      ret = mbedtls_ssl_write(&k->ssl, data + done, n);
      if (ret <= 0) break;
      done += uint32_t(ret);
      ends.push_back(records.size());
    }
    k->sink = &k->out;
    if (done < len) {
      KIT_MSG("kit: encrypt failed %d", ret);
      return PLIX_SSL_ERR_ENGINE;
    }
  }
  int32_t sent = 0, want = int32_t(records.size());
  if (stream(k)) {
    sent = c->svc->send(c, socket, records.data(), uint32_t(records.size()));
  } else {
    for (size_t i = 0, from = 0; i < ends.size(); from = ends[i++]) {
      const int32_t r = c->svc->send(c, socket, records.data() + from, uint32_t(ends[i] - from));
      if (r != int32_t(ends[i] - from)) break;
      sent += r;
    }
  }
  mbedtls_platform_zeroize(records.data(), records.size());
  return sent == want ? int32_t(len) : PLIX_SSL_ERR_CLOSED;
}

int32_t kit_send_alert(plix_ssl_con *c, int32_t socket, uint8_t level, uint8_t desc) {
  KitConn *k = kit_of(c);
  if (!k) return -1;
  zelt_pimutex_guard g(k->mutex);
  if (level == kLevelFatal || (desc == kCloseNotify && !k->complete)) {
    if (c->svc->session_drop) c->svc->session_drop(c);
  }
  if (level == kLevelFatal) k->forget_session = true;
  if (!k->alert_in_output) {
    k->out.clear();
    if (mbedtls_ssl_send_alert_message(&k->ssl, level, desc) != 0) return -1;
  }
  k->alert_level = level;
  k->alert_desc = desc;
  if (!k->out.empty()) c->svc->send(c, socket, k->out.data(), uint32_t(k->out.size()));
  k->out.clear();
  k->alert_in_output = false;
  if (level == kLevelFatal) k->failed = true;
  if (desc == kCloseNotify) k->closed = true;
  return -1;
}

int32_t kit_free(plix_ssl_con *c) {
  KitConn *k = kit_of(c);
  KIT_MSG("kit: connection freed");
  if (!k) return 0;
  {
    zelt_pimutex_guard g(k->mutex);
    mbedtls_ssl_free(&k->ssl);
    mbedtls_ssl_config_free(&k->conf);
    mbedtls_x509_crt_free(&k->own_chain);
    mbedtls_pk_free(&k->own_key);
    mbedtls_platform_zeroize(k->plain.data(), k->plain.size());
    mbedtls_platform_zeroize(k->taken.data(), k->taken.size());
  }
  zelt_pimutex_destroy(&k->mutex);
  delete k;
  c->kit = nullptr;
  return 0;
}

int kit_process(plix_ssl_con *c, uint32_t n) {
  KitConn *k = kit_of(c);
  if (!k) return PLIX_SSL_STEP_ERROR;
  zelt_pimutex_guard g(k->mutex);
  new_step(k);
  // Slot 7 already took the bytes in; a caller that hands slot 6 the same
  // count again (rather than the pair slot 7 cleared) does not add them twice.
  if (n && n == k->absorbed) n = 0;
  k->absorbed = 0;
  if (n && k->in.commit(n) != 0) return PLIX_SSL_STEP_ERROR;
  if (k->failed || k->closed) return PLIX_SSL_STEP_ERROR;
  if (!k->configured && configure_locked(k) != 0) return PLIX_SSL_STEP_ERROR;
  return step_result(k->complete ? step_data(k) : step_handshake(k));
}

int kit_reassemble(plix_ssl_con *c, uint16_t pair[2]) {
  KitConn *k = kit_of(c);
  if (!k) return PLIX_SSL_STEP_ERROR;
  zelt_pimutex_guard g(k->mutex);
  if (pair[0] && k->in.commit(pair[0]) != 0) return PLIX_SSL_STEP_ERROR;
  k->absorbed = pair[0];
  pair[0] = pair[1] = 0;
  return k->in.holding() && k->in.ready() == 0 ? PLIX_SSL_STEP_NEED_INPUT : PLIX_SSL_STEP_OUTPUT;
}

int kit_another_record(plix_ssl_con *c) {
  KitConn *k = kit_of(c);
  if (!k || !stream(k)) return PLIX_SSL_STEP_NEED_INPUT;
  return k->in.ready() > 0 ? PLIX_SSL_STEP_OUTPUT : PLIX_SSL_STEP_NEED_INPUT;
}

void kit_abandon(plix_ssl_con *c) {
  if (KitConn *k = kit_of(c)) {
    zelt_pimutex_guard g(k->mutex);
    k->failed = true;
    k->timer_on = false;
  }
}

int kit_complete(plix_ssl_con *c) {
  const KitConn *k = kit_of(c);
  return k && k->complete;
}
int kit_stream(plix_ssl_con *c) {
  const KitConn *k = kit_of(c);
  return k ? stream(k) : c->transport != PLIX_SSL_TRANSPORT_DTLS;
}
int kit_unusable(plix_ssl_con *c) {
  const KitConn *k = kit_of(c);
  return !k || k->failed || k->closed;
}
int kit_room(plix_ssl_con *c, uint32_t n) {
  const KitConn *k = kit_of(c);
  return k && k->in.space() >= n;
}
int kit_keeps_input(plix_ssl_con *) { return 0; }
int kit_resumed(plix_ssl_con *c) {
  const KitConn *k = kit_of(c);
  return k && k->complete && k->resumed;
}
uint32_t kit_out_len(plix_ssl_con *c) {
  const KitConn *k = kit_of(c);
  return k ? uint32_t(k->out.size()) : 0;
}
const uint8_t *kit_out(plix_ssl_con *c) {
  const KitConn *k = kit_of(c);
  return k ? k->out.data() : nullptr;
}
uint8_t *kit_in_pos(plix_ssl_con *c) {
  KitConn *k = kit_of(c);
  return k ? k->in.put_position() : nullptr;
}
uint32_t kit_buffered(plix_ssl_con *c) {
  const KitConn *k = kit_of(c);
  return k ? uint32_t(k->in.buffered()) : 0;
}
uint32_t kit_take_plain(plix_ssl_con *c, const uint8_t **data) {
  KitConn *k = kit_of(c);
  if (!k) return 0;
  zelt_pimutex_guard g(k->mutex);
  mbedtls_platform_zeroize(k->taken.data(), k->taken.size());
  k->taken.swap(k->plain);
  k->plain.clear();
  *data = k->taken.data();
  return uint32_t(k->taken.size());
}

uint32_t kit_max_fragment(plix_ssl_con *c) {
  const KitConn *k = kit_of(c);
  if (!k) return kNoMaxFragment;
  if (k->fragment_off) return std::min<uint32_t>(k->fragment ? k->fragment : kNoMaxFragment, kNoMaxFragment);
  return uint32_t(mbedtls_ssl_get_output_max_frag_len(&k->ssl));
}

int kit_trim(plix_ssl_con *c) {
  KitConn *k = kit_of(c);
  if (!k) return 0;
  zelt_pimutex_guard g(k->mutex);
  if (k->in.capacity() <= kit_max_fragment(c)) return 1;
  return k->in.resize(kTrimInput);
}

int kit_grow(plix_ssl_con *c, uint32_t n) {
  KitConn *k = kit_of(c);
  if (!k) return 0;
  zelt_pimutex_guard g(k->mutex);
  if (k->in.space() >= n) return 1;
  return k->in.resize(n - k->in.space() + k->in.capacity());
}

uint8_t kit_alert_level(plix_ssl_con *c) {
  const KitConn *k = kit_of(c);
  return k ? k->alert_level : 0;
}
uint8_t kit_alert_description(plix_ssl_con *c) {
  const KitConn *k = kit_of(c);
  return k ? k->alert_desc : 0;
}
int kit_set_record_size(plix_ssl_con *) { return 0; }  // the library cuts no records itself
uint32_t kit_overhead(plix_ssl_con *c) {
  KitConn *k = kit_of(c);
  if (!k) return 0;
  const int r = mbedtls_ssl_get_record_expansion(&k->ssl);
  return r > 0 ? uint32_t(r) : 0;
}
uint32_t kit_receive_need(plix_ssl_con *c) {
  const KitConn *k = kit_of(c);
  if (!k) return 0;
  return uint32_t(k->in.capacity()) + 320 + kit_max_fragment(c) + uint32_t(stream(k) ? kTlsHeader : kDtlsHeader);
}
uint32_t kit_retransmit_s(plix_ssl_con *c) {
  KitConn *k = kit_of(c);
  if (!k || !k->flight_sent || !k->timer_on) return kNoFlightRetransmitS;
  const uint64_t elapsed = now_ms() - k->timer_start;
  const uint64_t left = elapsed >= k->timer_fin_ms ? 0 : k->timer_fin_ms - elapsed;
  return std::max<uint32_t>(1, uint32_t((left + 999) / 1000));
}
int32_t kit_stored_status(plix_ssl_con *c) { return kit_resumed(c) ? c->stored_status : 0; }

// ---- the hand-over ----------------------------------------------------------

// What the TLS 1.3 hello offered, so that the kit accepts the same answer:
// its session id, its suites, and the extensions that change what a TLS 1.2
// ServerHello may carry.
struct HelloOffer {
  const uint8_t *sid = nullptr;
  size_t sid_len = 0;
  std::vector<int> suites;
  std::vector<mbedtls_ecp_group_id> curves;
  int mfl = MBEDTLS_SSL_MAX_FRAG_LEN_NONE;
  bool ems = false, etm = false;
};

bool parse_hello(const uint8_t *h, size_t len, HelloOffer &o) {
  // type, length (3), version (2), random (32), session id, suites, methods, extensions
  size_t at = 4 + 2 + 32;
  if (len < at + 1 || h[0] != MBEDTLS_SSL_HS_CLIENT_HELLO) return false;
  o.sid_len = h[at];
  o.sid = h + at + 1;
  at += 1 + o.sid_len;
  if (o.sid_len > 32 || len < at + 2) return false;
  const size_t sl = be16(h + at);
  if (len < at + 2 + sl + 1) return false;
  for (size_t i = 0; i + 1 < sl; i += 2) add_suite(o.suites, be16(h + at + 2 + i));
  at += 2 + sl;
  at += 1 + h[at];
  if (len < at + 2) return at == len;
  const size_t end = std::min(len, at + 2 + be16(h + at));
  at += 2;
  while (end - at >= 4) {
    const uint16_t type = be16(h + at), el = be16(h + at + 2);
    const uint8_t *e = h + at + 4;
    if (end - at - 4 < el) return false;
    if (type == MBEDTLS_TLS_EXT_MAX_FRAGMENT_LENGTH && el == 1) o.mfl = e[0];
    if (type == MBEDTLS_TLS_EXT_EXTENDED_MASTER_SECRET) o.ems = true;
    if (type == MBEDTLS_TLS_EXT_ENCRYPT_THEN_MAC) o.etm = true;
    if (type == MBEDTLS_TLS_EXT_SUPPORTED_ELLIPTIC_CURVES && el >= 2) {
      for (size_t i = 2; i + 1 < size_t(el) && i < size_t(2 + be16(e)); i += 2) {
        const mbedtls_ecp_curve_info *ci = mbedtls_ecp_curve_info_from_tls_id(be16(e + i));
        if (ci) o.curves.push_back(ci->grp_id);
      }
    }
    at += 4 + el;
  }
  return true;
}

}  // namespace

extern "C" {

const plix_ssl_engine_ops plix_ssl_kit_ops = {
    kit_create,        kit_configure,      kit_start,         kit_write,      kit_send_alert,
    kit_free,          kit_process,        kit_reassemble,    kit_another_record, kit_abandon,
    kit_complete,      kit_stream,         kit_unusable,      kit_room,       kit_keeps_input,
    kit_resumed,       kit_out_len,        kit_out,           kit_in_pos,     kit_buffered,
    kit_take_plain,    kit_trim,           kit_grow,          kit_alert_level, kit_alert_description,
    kit_max_fragment,  kit_set_record_size, kit_overhead,     kit_receive_need, kit_retransmit_s,
    kit_stored_status,
};

int32_t plix_ssl_kit_take_over(plix_ssl_con *c, const uint8_t client_random[32], const uint8_t *hello,
                               size_t hello_len, const uint8_t *server_bytes, size_t server_len) {
  KitConn *k = kit_of(c);
  if (!k || !client(k) || !stream(k) || !client_random || !hello) return PLIX_SSL_ERR_ENGINE;
  zelt_pimutex_guard g(k->mutex);
  mbedtls_ssl_handshake_params *hs = k->ssl.handshake;
  HelloOffer offer;
  if (!hs || k->started || k->ssl.state != MBEDTLS_SSL_HELLO_REQUEST || !parse_hello(hello, hello_len, offer)) {
    KIT_MSG("kit: hand-over refused");
    return PLIX_SSL_ERR_ENGINE;
  }
  if (!k->configured && configure_locked(k) != 0) return PLIX_SSL_ERR_ENGINE;
  // The versions the hello offered below TLS 1.3 (option 4), the suites,
  // groups and extensions as it offered them.
  const int lowest = c->lowest_version >= '1' && c->lowest_version <= '3' ? c->lowest_version - '0' : 1;
  mbedtls_ssl_conf_min_version(&k->conf, MBEDTLS_SSL_MAJOR_VERSION_3, lowest);
  mbedtls_ssl_conf_max_version(&k->conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
  set_suites(k, offer.suites);
  if (!offer.curves.empty()) {
    k->curves = offer.curves;
    k->curves.push_back(MBEDTLS_ECP_DP_NONE);
    mbedtls_ssl_conf_curves(&k->conf, k->curves.data());
  }
  mbedtls_ssl_conf_max_frag_len(&k->conf, uint8_t(offer.mfl));
  mbedtls_ssl_conf_extended_master_secret(&k->conf, offer.ems ? MBEDTLS_SSL_EXTENDED_MS_ENABLED
                                                               : MBEDTLS_SSL_EXTENDED_MS_DISABLED);
  mbedtls_ssl_conf_encrypt_then_mac(&k->conf, offer.etm ? MBEDTLS_SSL_ETM_ENABLED : MBEDTLS_SSL_ETM_DISABLED);

  // The stored TLS 1.2 session whose id the hello carried resumes here too.
  offer_session(k);
  mbedtls_ssl_session *sn = k->ssl.session_negotiate;
  if (hs->resume && (sn->id_len != offer.sid_len || std::memcmp(sn->id, offer.sid, offer.sid_len) != 0))
    hs->resume = 0;
  if (!hs->resume) {
    sn->id_len = offer.sid_len;
    std::memcpy(sn->id, offer.sid, offer.sid_len);
  }

  // Our hello is the transcript's first message; the handshake goes on at
  // the ServerHello as if the kit had sent it.
  std::memcpy(hs->randbytes, client_random, 32);
  hs->update_checksum(&k->ssl, hello, hello_len);
  k->ssl.major_ver = MBEDTLS_SSL_MAJOR_VERSION_3;
  k->ssl.minor_ver = lowest;
  k->ssl.state = MBEDTLS_SSL_SERVER_HELLO;
  k->started = true;
  k->took_over = true;
  if (server_len) {
    if (k->in.space() < server_len && !k->in.resize(k->in.capacity() + server_len)) return PLIX_SSL_ERR_ENGINE;
    std::memcpy(k->in.put_position(), server_bytes, server_len);
    k->in.commit(server_len);
  }
  KIT_MSG("kit: took over a TLS 1.3 hello, %d server bytes", int(server_len));
  return 0;
}

}  // extern "C"
