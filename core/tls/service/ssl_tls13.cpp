// The TLS 1.3 engine's operations table: the engine's configuration and
// hello options built from a connection and its object, the connection's
// input, plaintext and output buffers, ticket files, the key log, and the
// server-chain check through the service's verification policy.
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "efs.h"
#include "ssl_internal.h"
#include "tls13.h"
#include "tls13_cert_port.h"
#include "tls13_crypto_port.h"
#include "tls_kit.h"

namespace plix_ssl {
namespace {

// Drives a client-side TLS 1.3 engine that does no I/O of its own. One heap object per connection,
// reached through the connection's tls13 pointer, holds the engine's configuration, its callbacks
// and all the buffers. Creation fills the configuration, configure sets the per-handshake options,
// and start produces the ClientHello. After that the caller writes received bytes at in_pos and
// reports their count to the process step, whose result says whether to send output, take
// plaintext, read more, or hand over to the TLS 1.2 code. Writes and alerts go through a temporary
// buffer straight to the service's send function.
constexpr uint32_t kInputStart = 1460;
// 5 + 1 + 16 = 22 bytes added to each protected record.
constexpr uint32_t kOverhead = 5 + 1 + 16;  // header, content type, tag
// Certificates past the eighth are not shown to the policy; the leaf is entry 0, so the cut never
// removes it.
constexpr size_t kMaxChain = 8;

struct T13;

struct Clock : tls13_clock_cb {};
// The engine passes the callback record itself back as self. Because the record is the base class
// here, a static_cast recovers the derived object and with it the connection state, so t must be
// set before the engine can call.
struct Verifier : tls13_check_chain_cb {
  T13 *t;
};
struct TicketStore : tls13_store_ticket_cb {
  T13 *t;
};
struct KeyLog : tls13_key_log_cb {
  T13 *t;
};

// The adapter's state of one connection (what slot 0 hands the service).
struct T13 {
  Con *con = nullptr;
  // The engine keeps using this configuration and writes a few fields into it, so it has to live
  // as long as conn.
  tls13_config cfg{};
  tls13_conn *conn = nullptr;
  tls13_hello_options opts{};
  // Owned copy of the session file's content; opts.session_ticket points into it, so it must stay
  // allocated while those options are in use.
  uint8_t *ticket = nullptr;
  size_t ticket_len = 0;
  int32_t ticket_status = 0;
  // The engine reads both lists up to a null entry, so one slot of each array is reserved for the
  // terminator.
  const tls13_group *groups[6] = {};
  const tls13_suite *suites[5] = {};
  std::vector<uint8_t> in;  // bytes [start, used) not consumed yet
  size_t start = 0, used = 0;
  // The two buffers below start out pointing at these arrays inside the object, so a T13 must
  // never be copied or moved.
  uint8_t plain_small[256], out_small[512];
  tls13_buf plain{}, out{};
  std::vector<uint8_t> first_flight;  // the ClientHello, kept for the kit
  Clock clock;
  Verifier verifier;
  TicketStore store;
  KeyLog keylog;
  tls13_port_selector selector{};  // the client certificate's choice
  uint8_t *owned[2 * TLS13_PORT_MAX_ITEMS] = {};  // the selector's items, own copies
  uint32_t owned_len[2 * TLS13_PORT_MAX_ITEMS] = {};
  size_t nowned = 0;
  // failed makes write refuse and unusable report true; nothing resets it except a peer's
  // close_notify, handled in engine_result.
  bool started = false, failed = false;
  uint8_t alert_level = 0, alert_desc = 0;
};

// Null before creation has succeeded and after free_engine, which is why most slots test the
// result first.
T13 *of(plix_ssl_con *c) { return static_cast<T13 *>(c->tls13); }


// ---- the CertificateVerify check with the leaf's key ----
int scheme_hash(uint16_t scheme, int *pss, uint16_t *curve, size_t *dlen) {
  *pss = (scheme >> 8) == 0x08;
  const int i = *pss ? (scheme & 0xFF) - 4 : (scheme >> 8) - 4;
  if (i < 0 || i > 2 || (!*pss && (scheme & 0xFF) != 3)) return -1;
  static constexpr uint16_t kCurves[] = {23, 24, 25};
  static constexpr size_t kLens[] = {32, 48, 64};
  *curve = kCurves[i];
  *dlen = kLens[i];
  return i;
}

// Consumes its context: the chain is freed on every path, so it may be called only once per
// check_chain. A null input means there is no signature to check and only the release is wanted.
int cv_check(void *ctx, uint16_t scheme, const uint8_t *input, size_t len, const uint8_t *sig, size_t sig_len) {
  auto *chain = static_cast<kit_chain *>(ctx);
  int r = 0;
  if (input) {
    int pss = 0;
    uint16_t curve = 0;
    size_t dlen = 0;
    const int alg = scheme_hash(scheme, &pss, &curve, &dlen);
    uint8_t digest[64];
    void *h = alg >= 0 ? kit_hash_new(alg) : nullptr;
    if (alg < 0) {
      r = TLS13_HANDSHAKE_FAILURE;
    } else if (!h) {
      r = TLS13_NO_MEMORY;
    } else {
      // The leaf check takes a digest, not the message, so the signed input is hashed here with
      // the hash the scheme names.
      kit_hash_update(h, input, len);
      kit_hash_finish(h, digest);
      kit_hash_free(h);
      const int v = kit_chain_leaf_verify(chain, pss, alg, curve, digest, dlen, sig, sig_len);
      // -2 from the kit becomes handshake_failure, any other non-zero value decrypt_error.
      r = v == 0 ? 0 : v == -2 ? TLS13_HANDSHAKE_FAILURE : TLS13_DECRYPT_ERROR;
      tls13_wipe(digest, sizeof digest);
    }
  }
  kit_chain_free(chain);
  return r;
}

// The server's chain: the service's policy, then the key for the
// CertificateVerify.
int check_chain(tls13_check_chain_cb *self, tls13_conn *, tls13_cv_verifier *verifier, void **verifier_ctx,
                const tls13_bytes *certs, size_t count) {
  T13 *t = static_cast<Verifier *>(self)->t;
  plix_ssl_der ders[kMaxChain];
  const size_t n = count < kMaxChain ? count : kMaxChain;
  for (size_t i = 0; i < n; i++) ders[i] = plix_ssl_der{certs[i].ptr, certs[i].len};
  // The policy runs before any key is extracted, and its non-zero result goes back to the engine
  // unchanged as the alert.
  if (const int alert = policy_verify(t->con, ders, n)) return alert;
  kit_chain *chain = kit_chain_new();
  if (!chain) return TLS13_NO_MEMORY;
  // Only the leaf is loaded, since its key alone checks the CertificateVerify. An empty chain or a
  // leaf the kit cannot parse ends with alert 43, unsupported_certificate.
  if (!n || kit_chain_add_der(chain, certs[0].ptr, certs[0].len) != 0) {
    kit_chain_free(chain);
    return 43;
  }
  *verifier = cv_check;
  *verifier_ctx = chain;
  return 0;
}

uint64_t tls13_port_time_ms(tls13_clock_cb *) { return uint64_t(now_s()) * 1000; }

// The file is the engine's ticket blob followed by four bytes of verify status in host byte order,
// so a 200-byte blob makes a 204-byte file. tls13_port_load_ticket splits it the same way. A
// failed write is only logged: returning 0 keeps the connection going without a saved session.
int tls13_port_save_ticket(tls13_store_ticket_cb *self, tls13_conn *, const uint8_t *blob, size_t len) {
  T13 *t = static_cast<TicketStore *>(self)->t;
  Con *c = t->con;
  if (!c->lifetime_s || !c->session_file[0]) return 0;
  std::vector<uint8_t> file(blob, blob + len);
  const uint8_t *st = reinterpret_cast<const uint8_t *>(&c->verify_status);
  file.insert(file.end(), st, st + 4);
  const int rc = ssl_cert_file_write(c->session_file, file.data(), uint32_t(file.size()));
  // The ticket blob is session secret material, so the heap copy is wiped before the vector
  // releases it.
  tls13_wipe(file.data(), file.size());
  SSL_LOG("save session file[%s] result[%d]", c->session_file, rc);
  return 0;
}

// Traffic secrets for debugging, only with the debugging setting.
void tls13_port_log_secret(tls13_key_log_cb *self, tls13_conn *conn, const char *label, const char *, const char *hex) {
  (void)self;
  if (!tls_debug()) return;
  const tls13_bytes cr = tls13_conn_client_random(conn);
  char random[65] = {};
  // 32 bytes at most become 64 hex digits, leaving the last byte of random for the terminator.
  tls13_to_hex(random, cr.ptr, cr.len < 32 ? cr.len : 32);
  SSL_LOG("TLS13 Key Random:%s %s ", label, random);
  SSL_LOG("TLS13 Key       :%.254s", hex);
}

// The client's certificates: own copies of the object's stored type-1 and
// type-5 items (a reload of the object may release its data meanwhile),
// handed to the port's selector, which picks one when the server asks.
bool tls13_port_set_credentials(T13 *t, const plix_ssl_creds &cr) {
  tls13_port_selector_init(&t->selector);
  auto copy = [&](const uint8_t *d, uint32_t len, const uint8_t **item, uint32_t *item_len) {
    auto *own = d && len ? static_cast<uint8_t *>(std::malloc(len)) : nullptr;
    if (!own) return false;
    std::memcpy(own, d, len);
    // Ownership is recorded at once, so that if a later item fails, release still wipes and frees
    // the copies already made.
    t->owned[t->nowned] = own;
    t->owned_len[t->nowned++] = len;
    *item = own;
    *item_len = len;
    return true;
  };
  for (uint32_t i = 0; i < cr.certs && i < TLS13_PORT_MAX_ITEMS; i++) {
    // The count goes up only after a successful copy, so the selector never counts an empty slot.
    // A null or zero-length item counts as a failure and makes creation fail.
    if (!copy(cr.cert_data[i], cr.cert_len[i], &t->selector.items[t->selector.nitems],
              &t->selector.item_lens[t->selector.nitems]))
      return false;
    t->selector.nitems++;
  }
  for (uint32_t i = 0; i < cr.rpks && i < TLS13_PORT_MAX_ITEMS; i++) {
    if (!copy(cr.rpk_data[i], cr.rpk_len[i], &t->selector.rpks[t->selector.nrpks],
              &t->selector.rpk_lens[t->selector.nrpks]))
      return false;
    t->selector.nrpks++;
  }
  // With no credentials the callback stays null, so the engine has no client certificate chooser.
  if (t->selector.nitems || t->selector.nrpks) t->cfg.choose_client_certificate = &t->selector.head;
  return true;
}

const tls13_group *group_of(uint8_t id) {
  switch (id) {
    case 29: return &tls13_group_x25519;
    case 23: return &tls13_group_secp256r1;
    case 24: return &tls13_group_secp384r1;
    case 25: return &tls13_group_secp521r1;
    default: return nullptr;
  }
}

// X25519 is left out whenever a TLS 1.2 fallback is allowed.
bool tls13_port_select_groups(T13 *t) {
  const Con *c = t->con;
  const bool fallback = c->lowest_version != '4';
  static constexpr uint8_t kBuiltIn[] = {29, 23, 24, 25};
  const uint8_t *ids = c->ngroups ? c->groups : kBuiltIn;
  const size_t n = c->ngroups ? c->ngroups : sizeof kBuiltIn;
  size_t k = 0;
  for (size_t i = 0; i < n; i++) {
    const tls13_group *g = group_of(ids[i]);
    if (g && !(fallback && ids[i] == 29)) t->groups[k++] = g;
  }
  t->groups[k] = nullptr;
  t->cfg.groups = t->groups;
  return k > 0;
}

// The engine connection goes first because it still refers to the configuration, callbacks and
// credentials inside this object. Creation also calls this for a half-built object, hence the null
// and empty checks.
void release(T13 *t) {
  if (t->conn) tls13_conn_destroy(t->conn);
  t->conn = nullptr;
  tls13_port_selector_release(&t->selector);
  for (size_t i = 0; i < t->nowned; i++) wipe_free(t->owned[i], t->owned_len[i]);
  t->nowned = 0;
  if (t->ticket) wipe_free(t->ticket, t->ticket_len);
  t->ticket = nullptr;
  tls13_buf_wipe_free(&t->plain);
  tls13_buf_wipe_free(&t->out);
  if (!t->in.empty()) tls13_wipe(t->in.data(), t->in.size());
  delete t;
}

// ---- the slots ----

void *tls13_port_create(plix_ssl_con *pc) {
  auto *t = new (std::nothrow) T13;
  if (!t) return nullptr;
  t->con = con_of(pc);
  // The buffers are set up before the first step that can fail, because release wipes and frees
  // them.
  tls13_buf_setup(&t->plain, t->plain_small, sizeof t->plain_small);
  tls13_buf_setup(&t->out, t->out_small, sizeof t->out_small);
  plix_ssl_creds cr{};
  if (plix_ssl_obj_creds(pc->obj, &cr) != 0 || !tls13_port_select_groups(t)) {
    release(t);
    return nullptr;
  }
  // Every certificate handshake meets the policy (which refuses one that
  // no CA list vouches for); a PSK table serves PSK handshakes.
  t->verifier.op = check_chain;
  t->verifier.t = t;
  t->cfg.check_server_chain = &t->verifier;
  // The PSK table is used only when no CA list is configured. The configuration borrows the
  // pointer; no copy is made here.
  if (!cr.ca && cr.psk) {
    t->cfg.psk_table = reinterpret_cast<const tls13_psk_table *>(cr.psk);
    t->cfg.psk_table_len = cr.psk_len;
  }
  if (!tls13_port_set_credentials(t, cr)) {
    release(t);
    return nullptr;
  }
  // A TLS 1.2 session the kit stored for the client credential: its id
  // goes into the hello, so a TLS 1.2 server that answers resumes it after
  // the hand-over.
  if (cr.certs || cr.rpks) {
    uint32_t n = 0;
    t->cfg.use_stored_session_id = session_id12(pc, t->cfg.stored_session_id, &n) ? 1 : 0;
    t->cfg.stored_session_id_len = n;
  }
  t->clock.op = tls13_port_time_ms;
  t->store.op = tls13_port_save_ticket;
  t->store.t = t;
  t->keylog.op = tls13_port_log_secret;
  t->keylog.t = t;
  t->cfg.fill_random = tls13_fill_random;
  t->cfg.clock_ms = &t->clock;
  t->cfg.flags = psk_with_dhe_only;
  t->cfg.store_ticket = &t->store;
  t->cfg.key_log = &t->keylog;
  // 0xFF marks both certificate types as not negotiated; the engine overwrites them from
  // EncryptedExtensions.
  t->cfg.client_cert_type = t->cfg.server_cert_type = 0xFF;
  t->cfg.port_handle = pc;
  // Creation comes last because the engine receives the finished configuration, and reads and
  // adjusts it from here on.
  t->conn = tls13_conn_create(&t->cfg, 0);
  if (!t->conn) {
    release(t);
    return nullptr;
  }
  return t;
}

// The connection's TLS 1.3 suites become the config's list (the built-in
// one when it names none); its other suites are offered as legacy ones.
void tls13_port_suites(T13 *t, const Con *c) {
  size_t ns = 0, nl = 0;
  for (uint16_t s : c->suites) {
    if (!s) continue;
    const tls13_suite *suite = (s >= 0x1301 && s <= 0x1303) ? hal_cipher_suite_find(s) : nullptr;
    if (suite && ns < 4) t->suites[ns++] = suite;
    else if (!suite && nl < 8) t->opts.legacy_suites[nl++] = s;
  }
  t->suites[ns] = nullptr;
  t->cfg.suites = ns ? t->suites : tls13_builtin_suites;
}

// The stored ticket, when the connection has a session file.
void tls13_port_load_ticket(T13 *t, Con *c) {
  if (t->ticket) wipe_free(t->ticket, t->ticket_len);
  t->ticket = nullptr;
  t->ticket_len = 0;
  t->ticket_status = 0;
  if (session_name13(c)) {
    uint8_t *d = nullptr;
    uint32_t n = 0;
    // More than four bytes are required because the last four are the verify status; a file of
    // exactly four would hold no ticket.
    if (session_read(c->session_file, &d, &n) == 0 && n > 4) {
      t->ticket = d;
      t->ticket_len = n;
      std::memcpy(&t->ticket_status, d + n - 4, 4);
      t->opts.session_ticket = tls13_bytes{d, n - 4};
    } else {
      if (d) wipe_free(d, n);
      SSL_LOG("No session present(%s)", c->session_file);
    }
  }
}

// Must follow creation and precede start, which sends what is set here. The options are cleared
// first, so a repeated call keeps no pointer to a ticket that the load step is about to free.
int32_t tls13_port_configure(plix_ssl_con *pc) {
  T13 *t = of(pc);
  if (!t) return -1;
  Con *c = t->con;
  t->opts = tls13_hello_options{};
  if (c->server_name && c->server_name_len &&
      tls13_set_sni_name(t->conn, c->server_name, std::strlen(c->server_name)) != 0)
    return -3;
  tls13_port_suites(t, c);
  const char low = char(c->lowest_version ? c->lowest_version : '1');
  // The list runs from TLS 1.3 down to the minimum: '3' gives 0x0304, 0x0303, and an unset minimum
  // counts as '1' and gives all four. For '4' the array stays zero.
  if (low != '4') {
    size_t v = 0;
    t->opts.versions[v++] = 0x0304;
    if (low < '4') t->opts.versions[v++] = 0x0303;
    if (low < '3') t->opts.versions[v++] = 0x0302;
    if (low < '2') t->opts.versions[v++] = 0x0301;
  }
  t->opts.skip_key_share = c->no_key_share ? 1 : 0;
  t->cfg.max_fragment_length = c->max_fragment ? c->max_fragment : 1024;
  t->cfg.max_fragment_length_disabled = c->max_fragment ? uint8_t(c->fragment_off ? 1 : 0) : 0;
  // 604800 seconds is seven days, the longest ticket lifetime TLS 1.3 allows.
  t->cfg.ticket_lifetime_limit = c->lifetime_s ? c->lifetime_s : 604800;
  t->cfg.offer_server_cert_type = c->opt7 == 1;
  t->cfg.renegotiation_mode = c->opt11 == 1;
  t->cfg.offer_psk_suites = c->opt12 == 1;
  tls13_port_load_ticket(t, c);
  return 0;
}

// Only an idle engine can begin; otherwise the call reports the connection as already connected.
// The ClientHello is left in out for the caller to fetch through out and out_len; nothing is sent
// here.
int32_t start(plix_ssl_con *pc) {
  T13 *t = of(pc);
  if (!t || !t->conn) return -1;
  if (!tls13_is_idle(t->conn)) return PLIX_SSL_CONNECTED;
  t->in.assign(kInputStart, 0);
  t->start = t->used = 0;
  t->out.length = t->plain.length = 0;
  size_t none = 0;
  const int r = tls13_drive_handshake(t->conn, &t->out, nullptr, &none, &t->opts);
  // With no server input yet, TLS13_IN_PROGRESS is the normal outcome of producing the hello.
  if (r != 0 && r != TLS13_IN_PROGRESS) return PLIX_SSL_ERR_ENGINE;
  t->started = true;
  // The copy is needed because the process step empties out, while a TLS 1.2 hand-over needs the
  // hello's exact bytes.
  t->first_flight.assign(t->out.base, t->out.base + t->out.length);
  return PLIX_SSL_IN_PROGRESS;
}

// Wipes and frees the buffer whatever the send returns, so a caller that needs the length must
// read it beforehand.
int32_t send_buf(T13 *t, int32_t socket, tls13_buf *b) {
  const int32_t n = int32_t(b->length);
  const int32_t sent = n ? t->con->svc->send(t->con, socket, b->base, b->length) : 0;
  tls13_buf_wipe_free(b);
  return sent;
}

// Returns the plaintext length, not the record length. A partial send counts as a closed
// connection: the unsent rest of the record is already wiped, so it cannot be continued.
int32_t write(plix_ssl_con *pc, int32_t socket, const uint8_t *data, uint32_t len) {
  T13 *t = of(pc);
  if (!t || !t->conn || !data) return -2;
  uint8_t small[256];
  tls13_buf b;
  tls13_buf_setup(&b, small, sizeof small);
  // The lock covers only the encryption; the socket send happens after it is released.
  pc->svc->engine_lock();
  const int r = (!t->started || tls13_is_idle(t->conn) || t->failed) ? -1 : tls13_write_data(t->conn, &b, data, len);
  pc->svc->engine_unlock();
  if (r != 0) {
    tls13_buf_wipe_free(&b);
    return PLIX_SSL_ERR_ENGINE;
  }
  const int32_t n = int32_t(b.length);
  return send_buf(t, socket, &b) == n ? int32_t(len) : PLIX_SSL_ERR_CLOSED;
}

int32_t send_alert(plix_ssl_con *pc, int32_t socket, uint8_t level, uint8_t description) {
  T13 *t = of(pc);
  if (!t || !t->conn) return -1;
  // A fatal alert (level 2) also drops the stored session, so it is not resumed later.
  if (level == 2) plix_ssl_session_drop(pc);
  uint8_t small[64];
  tls13_buf b;
  tls13_buf_setup(&b, small, sizeof small);
  t->alert_level = level;
  t->alert_desc = description;
  if (tls13_write_alert(t->conn, &b, level, description) == 0 && b.length) {
    const int32_t n = int32_t(b.length);
    if (send_buf(t, socket, &b) != n) SSL_MSG("ssl: alert only partly sent");
  } else {
    tls13_buf_wipe_free(&b);
  }
  return 0;
}

int32_t free_engine(plix_ssl_con *pc) {
  if (T13 *t = of(pc)) release(t);
  pc->tls13 = nullptr;
  return 0;
}

// Splits the engine's result ranges and records the alert. 47 means this side failed, so a fatal
// alert 47 is ready to send; 296 = 256 + 40 means the peer sent alert 40; from 512 up the error is
// the engine's own and has no alert.
int engine_result(T13 *t, int r) {
  t->failed = true;
  if (r > 0 && r < 256) {
    t->alert_level = 2;
    t->alert_desc = uint8_t(r);
    return PLIX_SSL_STEP_ALERT_READY;
  }
  if (r >= TLS13_PEER_ALERT && r < TLS13_MISSING_ARG) {
    t->alert_level = tls13_last_alert_level(t->conn);
    t->alert_desc = uint8_t(r - TLS13_PEER_ALERT);
    if (!t->alert_level) t->alert_level = 2;
    // A close_notify leaves the connection readable to its end.
    if (t->alert_desc == 0 && t->alert_level == 1) t->failed = false;
    return PLIX_SSL_STEP_PEER_ALERT;
  }
  return r == TLS13_NO_MEMORY ? PLIX_SSL_STEP_NO_MEMORY : PLIX_SSL_STEP_ERROR;
}

// Consumed input goes; what remains moves to the front.
void consume(T13 *t, size_t n) {
  t->start += n;
  if (t->start == t->used) {
    t->start = t->used = 0;
  }
}

// room and in_pos count free space only behind used, so the consumed front has to be reclaimed by
// moving the rest down. The ranges can overlap, hence memmove.
void compact(T13 *t) {
  if (!t->start) return;
  std::memmove(t->in.data(), t->in.data() + t->start, t->used - t->start);
  t->used -= t->start;
  t->start = 0;
}

// n is the number of bytes the caller has just written at in_pos. It may be 0, to continue with
// bytes still buffered, for instance records that arrived together with the server's Finished.
int tls13_port_process(plix_ssl_con *pc, uint32_t n) {
  T13 *t = of(pc);
  if (!t || !t->conn) return PLIX_SSL_STEP_ERROR;
  t->used += n;
  if (t->used == t->start) return PLIX_SSL_STEP_NEED_INPUT;
  if (tls13_is_idle(t->conn)) return PLIX_SSL_STEP_ERROR;
  if (!tls13_is_established(t->conn)) {
    t->out.length = 0;
    while (t->used > t->start) {
      size_t len = t->used - t->start;
      const int r = tls13_drive_handshake(t->conn, &t->out, t->in.data() + t->start, &len, &t->opts);
      // Returns before consume, so the server's bytes stay in the buffer for tls13_handover.
      if (r == TLS13_PROTOCOL_VERSION && t->con->lowest_version != '4') {
        // A TLS 1.2 server: the kit takes over from the buffered bytes.
        return PLIX_SSL_STEP_FALLBACK;
      }
      if ((r == TLS13_PROTOCOL_VERSION || r == TLS13_PEER_ALERT + TLS13_PROTOCOL_VERSION) &&
          t->con->lowest_version == '4') {
        // A server below TLS 1.3 while only TLS 1.3 is allowed: the
        // fallback it would ask for is refused (an engine failure).
        t->failed = true;
        return PLIX_SSL_STEP_FALLBACK;
      }
      // The engine has accepted the server's answer as its own, so the hello copy is dropped; from
      // here on tls13_handover returns false.
      t->first_flight.clear();
      consume(t, len);
      if (r == 0) {
        // Bytes behind the finished handshake are kept for the next call, which reads them as
        // records.
        compact(t);
        return PLIX_SSL_STEP_OUTPUT;
      }
      if (r != TLS13_IN_PROGRESS) return engine_result(t, r);
      // No bytes consumed means the engine needs more than is buffered; without this exit the loop
      // would not end.
      if (!len) break;
    }
    compact(t);
    return PLIX_SSL_STEP_OUTPUT;
  }
  // Stops at the first record that yields plaintext. Records without any, such as session tickets,
  // are passed over. Until take_plain empties the buffer, further calls report the same plaintext
  // and read nothing more.
  while (t->used > t->start && !t->plain.length) {
    size_t len = t->used - t->start;
    const int r = tls13_read_records(t->conn, &t->plain, t->in.data() + t->start, &len);
    consume(t, len);
    if (r != 0) return engine_result(t, r);
    if (!len) break;
  }
  compact(t);
  if (t->plain.length) return PLIX_SSL_STEP_PLAINTEXT;
  // Leftover bytes are an incomplete record, so more input is needed.
  return t->used ? PLIX_SSL_STEP_NEED_INPUT : PLIX_SSL_STEP_RECORD_HANDLED;
}

int reassemble(plix_ssl_con *, uint16_t *) { return PLIX_SSL_STEP_OUTPUT; }
int another_record(plix_ssl_con *) { return PLIX_SSL_STEP_NEED_INPUT; }
// Only marks the connection as failed; the memory stays until free_engine.
void abandon(plix_ssl_con *pc) {
  if (T13 *t = of(pc)) t->failed = true;
}
int complete(plix_ssl_con *pc) {
  T13 *t = of(pc);
  return t && t->conn && tls13_is_established(t->conn);
}
int stream(plix_ssl_con *) { return 1; }
int unusable(plix_ssl_con *pc) {
  T13 *t = of(pc);
  return !t || !t->conn || !t->started || t->failed;
}
// To be asked before writing at in_pos; when it says no, grow can enlarge the buffer.
int room(plix_ssl_con *pc, uint32_t n) {
  T13 *t = of(pc);
  return t && t->in.size() - t->used >= n;
}
int keeps_input(plix_ssl_con *) { return 0; }
int resumed(plix_ssl_con *pc) {
  T13 *t = of(pc);
  return t && t->conn && tls13_used_psk(t->conn);
}
uint32_t out_len(plix_ssl_con *pc) { return of(pc) ? uint32_t(of(pc)->out.length) : 0; }
const uint8_t *out(plix_ssl_con *pc) { return of(pc) ? of(pc)->out.base : nullptr; }
uint8_t *in_pos(plix_ssl_con *pc) { return of(pc)->in.data() + of(pc)->used; }
uint32_t buffered(plix_ssl_con *pc) { return of(pc) ? uint32_t(of(pc)->used - of(pc)->start) : 0; }
// Lends the plaintext without copying it. The bytes stay in place but count as taken, so they must
// be used before the next process call, which may overwrite them.
uint32_t take_plain(plix_ssl_con *pc, const uint8_t **data) {
  T13 *t = of(pc);
  *data = t->plain.base;
  const uint32_t n = uint32_t(t->plain.length);
  t->plain.length = 0;
  return n;
}
// The engine may change the configured value when the server does not acknowledge the offer, so
// this is read anew each time. 0 means the protocol's limit of 16384.
uint32_t max_fragment(plix_ssl_con *pc) {
  T13 *t = of(pc);
  return t && t->cfg.max_fragment_length ? t->cfg.max_fragment_length : 16384;
}
int trim(plix_ssl_con *pc) {
  T13 *t = of(pc);
  // Shrinks only when the buffered bytes fit in the starting size; with a 1024 limit, a 4000-byte
  // buffer holding 200 bytes goes back to 1460.
  if (t->in.size() > max_fragment(pc) && t->used <= kInputStart) t->in.resize(kInputStart);
  return 1;
}
// Makes space for exactly n more bytes, up to 65536 in total. Resizing can move the storage, so a
// pointer from in_pos must be fetched again.
int grow(plix_ssl_con *pc, uint32_t n) {
  T13 *t = of(pc);
  if (t->used + n > 65536) return 0;
  t->in.resize(t->used + n);
  return 1;
}
uint8_t alert_level(plix_ssl_con *pc) { return of(pc) ? of(pc)->alert_level : 0; }
uint8_t alert_description(plix_ssl_con *pc) { return of(pc) ? of(pc)->alert_desc : 0; }
int set_record_size(plix_ssl_con *) { return 0; }
uint32_t overhead(plix_ssl_con *) { return kOverhead; }
uint32_t receive_need(plix_ssl_con *pc) { return max_fragment(pc) + uint32_t(of(pc)->in.size()) + 309; }
int32_t stored_status(plix_ssl_con *pc) {
  T13 *t = of(pc);
  // The status saved with the ticket matters only if the handshake used a PSK; after a full
  // handshake the result is 0.
  return t && resumed(pc) ? t->ticket_status : 0;
}

}  // namespace

// What the kit needs of a connection this engine began: the ClientHello
// as sent (without its record header), its random, and the server's bytes.
bool tls13_handover(plix_ssl_con *pc, std::vector<uint8_t> *hello, uint8_t random[32], std::vector<uint8_t> *server) {
  T13 *t = of(pc);
  if (!t || t->first_flight.size() <= 5) return false;
  // Skips the 5-byte record header.
  hello->assign(t->first_flight.begin() + 5, t->first_flight.end());
  const tls13_bytes cr = tls13_conn_client_random(t->conn);
  std::memcpy(random, cr.ptr, cr.len < 32 ? cr.len : 32);
  server->assign(t->in.begin() + long(t->start), t->in.begin() + long(t->used));
  return true;
}

}  // namespace plix_ssl

using namespace plix_ssl;

// The initializer is positional, so its order must match the fields of plix_ssl_engine_ops. The
// slot before stored_status is left null.
extern "C" const plix_ssl_engine_ops plix_ssl_tls13_ops = {
    tls13_port_create, tls13_port_configure, start, write, send_alert, free_engine, tls13_port_process,
    reassemble,   another_record, abandon,  complete,   stream,       unusable,     room,
    keeps_input,  resumed,      out_len,    out,        in_pos,       buffered,     take_plain,
    trim,         grow,         alert_level, alert_description, max_fragment, set_record_size,
    overhead,     receive_need, nullptr,    stored_status,
};
