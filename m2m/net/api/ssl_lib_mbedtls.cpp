// The TLS adapter's mbedTLS backend: the context the module API makes for
// protocol version 0 and its connections, which offer TLS 1.0 alone
// (Debian's wolfSSL has no TLS 1.0 client). The only file that includes
// mbedTLS's TLS headers; ssl_lib_wolfssl.cpp calls it for the records
// that hold its objects (ssl_lib_records.h).
//
// A context holds what its connections share: a random generator of its
// own (seeded from the host's entropy, as wolfSSL's is), the CA chain,
// the client certificate with its key, the minimum version and DH size.
// Each connection has its own library configuration, filled from the
// context and from the connection's settings (verification, suites, PSK,
// names) when its handshake starts: the library's configuration must not
// change once a connection uses it, and the layer sets a connection up
// before it connects. The generator is the library's, under its own lock;
// the context's certificates and key are only read once connections use
// them. A connection has no lock here: the layer guards a read against the
// pending query, not against a write on another task, and the library
// promises nothing for a read and a write at once on one connection, so a
// caller of the TLS 1.0 context that needs both at once serialises them.
//
// The results are wolfSSL's numbers where the layer acts on them (see
// get_error); the server name goes into the hello only (the library's
// check of it against the certificate is undone), and the host name of
// conn_check_domain_name is checked against the certificate's DNS names
// (its common name when it has none) by verify_cert.
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/oid.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_ciphersuites.h>
#include <mbedtls/x509_crt.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ssl_lib_records.h"

namespace ssl_lib::mbed {

namespace {

constexpr int kMajor = MBEDTLS_SSL_MAJOR_VERSION_3;
constexpr int kTls10 = MBEDTLS_SSL_MINOR_VERSION_1;  // the only version offered
constexpr size_t kMaxSuites = 64;
constexpr size_t kSuiteNameMax = 64;
constexpr unsigned int kPskIdentityMax = 128;
constexpr size_t kShutdownScratch = 256;
constexpr char kPersonalisation[] = "ssl_lib tls1.0";

}  // namespace

struct CtxParts {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_x509_crt ca;
  mbedtls_x509_crt own;
  mbedtls_pk_context key;
  bool have_ca, have_own, have_key;
  int min_minor;  // the library's minor version number
  unsigned int min_dh_bits;
};

struct ConnParts {
  mbedtls_ssl_config conf;
  mbedtls_ssl_context ssl;
  bool verify_peer;
  bool set_up;  // the configuration is filled and the library context made
  bool handshake_done;
  bool close_sent, close_received;
  int last_error;  // the library's number of the last failure
  int suites[kMaxSuites + 1];  // 0-terminated; empty: the library's defaults
  char *sni, *domain;
  // Bytes a peek took from the library, which the next reads give first.
  unsigned char *held;
  size_t held_len, held_off;
};

namespace {

// A NUL-terminated copy of PEM data, as the library's parsers take it:
// the parse's result, the copy wiped (it may hold a key).
template <class Parse>
int parse_pem(const uint8_t *data, size_t len, Parse parse) {
  auto *copy = static_cast<unsigned char *>(std::malloc(len + 1));
  if (copy == nullptr) return MBEDTLS_ERR_X509_ALLOC_FAILED;
  std::memcpy(copy, data, len);
  copy[len] = '\0';
  const int r = parse(copy, len + 1);
  mbedtls_platform_zeroize(copy, len + 1);
  std::free(copy);
  return r;
}

// The library's parse result as the adapter's: a chain of which some
// certificates failed (a positive count) is a failure.
int parse_result(int r) {
  if (r == 0) return kSuccess;
  return r > 0 ? MBEDTLS_ERR_X509_INVALID_FORMAT : r;
}

char *copy_text(const char *s, size_t len) {
  auto *c = static_cast<char *>(std::malloc(len + 1));
  if (c == nullptr) return nullptr;
  std::memcpy(c, s, len);
  c[len] = '\0';
  return c;
}

int io_result(int r, int want, int failed) {
  if (r >= 0) return r;
  switch (r) {
    case kIoWant: return want;
    case kIoClosed: return MBEDTLS_ERR_SSL_CONN_EOF;
    case kIoReset: return MBEDTLS_ERR_NET_CONN_RESET;
    case kIoTimeout: return MBEDTLS_ERR_SSL_TIMEOUT;
    default: return failed;
  }
}

// The layer's I/O callbacks under the library's: an interrupted transfer
// is tried again at once.
int bio_send(void *p, const unsigned char *buf, size_t len) {
  Conn *c = static_cast<Conn *>(p);
  const int n = len > INT_MAX ? INT_MAX : (int)len;
  int r;
  do {
    r = c->ctx->send(c, const_cast<char *>(reinterpret_cast<const char *>(buf)), n, c->io_ctx);
  } while (r == kIoInterrupted);
  return io_result(r, MBEDTLS_ERR_SSL_WANT_WRITE, MBEDTLS_ERR_NET_SEND_FAILED);
}

int bio_recv(void *p, unsigned char *buf, size_t len) {
  Conn *c = static_cast<Conn *>(p);
  const int n = len > INT_MAX ? INT_MAX : (int)len;
  int r;
  do {
    r = c->ctx->recv(c, reinterpret_cast<char *>(buf), n, c->io_ctx);
  } while (r == kIoInterrupted);
  return io_result(r, MBEDTLS_ERR_SSL_WANT_READ, MBEDTLS_ERR_NET_RECV_FAILED);
}

bool same_letter(char a, char b) {
  if (a >= 'A' && a <= 'Z') a = (char)(a - 'A' + 'a');
  if (b >= 'A' && b <= 'Z') b = (char)(b - 'A' + 'a');
  return a == b;
}

bool same_text(const char *a, size_t alen, const char *b, size_t blen) {
  if (alen != blen) return false;
  for (size_t i = 0; i < alen; i++)
    if (!same_letter(a[i], b[i])) return false;
  return true;
}

// A certificate's DNS name against the host: equal but for case, or
// "*.rest" standing for exactly one leftmost label of the host.
bool name_matches(const unsigned char *pattern, size_t len, const char *host) {
  const char *p = reinterpret_cast<const char *>(pattern);
  const size_t hlen = std::strlen(host);
  if (len > 2 && p[0] == '*' && p[1] == '.') {
    const char *dot = static_cast<const char *>(std::memchr(host, '.', hlen));
    if (dot == nullptr || dot == host) return false;
    return same_text(p + 1, len - 1, dot, hlen - (size_t)(dot - host));
  }
  return same_text(p, len, host, hlen);
}

bool host_matches(const mbedtls_x509_crt *crt, const char *host) {
  if (crt->ext_types & MBEDTLS_X509_EXT_SUBJECT_ALT_NAME) {
    for (const mbedtls_x509_sequence *s = &crt->subject_alt_names; s != nullptr; s = s->next) {
      mbedtls_x509_subject_alternative_name san{};
      if (mbedtls_x509_parse_subject_alt_name(&s->buf, &san) != 0 || san.type != MBEDTLS_X509_SAN_DNS_NAME) continue;
      if (name_matches(san.san.unstructured_name.p, san.san.unstructured_name.len, host)) return true;
    }
    return false;
  }
  for (const mbedtls_x509_name *n = &crt->subject; n != nullptr; n = n->next)
    if (MBEDTLS_OID_CMP(MBEDTLS_OID_AT_CN, &n->oid) == 0 && name_matches(n->val.p, n->val.len, host)) return true;
  return false;
}

// The library's verification of each certificate of the server's chain,
// the root first: the host-name check, then the layer's callback, whose
// answer decides as wolfSSL's verification callback's does.
int verify_cert(void *p, mbedtls_x509_crt *crt, int depth, uint32_t *flags) {
  Conn *c = static_cast<Conn *>(p);
  if (depth == 0) {
    *flags &= ~(uint32_t)MBEDTLS_X509_BADCERT_CN_MISMATCH;  // the checked name is the server name's
    if (c->mbed->domain != nullptr && !host_matches(crt, c->mbed->domain)) *flags |= MBEDTLS_X509_BADCERT_CN_MISMATCH;
  }
  if (c->verify == nullptr) return 0;
  VerifyStore store{nullptr, *flags != 0 ? MBEDTLS_ERR_X509_CERT_VERIFY_FAILED : 0};
  if (c->verify(*flags == 0, &store) != 0)
    *flags = 0;
  else if (*flags == 0)
    *flags = MBEDTLS_X509_BADCERT_OTHER;
  return 0;
}

int fail(ConnParts &m, int code) {
  m.last_error = code;
  return -1;
}

// Fills the connection's configuration and makes its library context, at
// its first handshake: false with last_error on failure.
bool set_up(Conn *c) {
  ConnParts &m = *c->mbed;
  if (m.set_up) return true;
  CtxParts &k = *c->ctx->mbed;
  int r = 0;
  if (k.have_ca) mbedtls_ssl_conf_ca_chain(&m.conf, &k.ca, nullptr);
  if (k.have_own && k.have_key) r = mbedtls_ssl_conf_own_cert(&m.conf, &k.own, &k.key);
  if (r == 0 && m.suites[0] != 0) mbedtls_ssl_conf_ciphersuites(&m.conf, m.suites);
  mbedtls_ssl_conf_authmode(&m.conf, m.verify_peer ? MBEDTLS_SSL_VERIFY_REQUIRED : MBEDTLS_SSL_VERIFY_NONE);
  if (m.verify_peer) mbedtls_ssl_conf_verify(&m.conf, verify_cert, c);
  if (r == 0 && c->psk != nullptr) {
    // The client gives its one key before the hello: the server's hint is
    // not known yet.
    char identity[kPskIdentityMax + 1] = {};
    unsigned char key[MBEDTLS_PSK_MAX_LEN];
    const unsigned int n = c->psk(c, "", identity, kPskIdentityMax, key, sizeof key);
    if (n > 0)
      r = mbedtls_ssl_conf_psk(&m.conf, key, n, reinterpret_cast<const unsigned char *>(identity),
                               std::strlen(identity));
    mbedtls_platform_zeroize(key, sizeof key);
  }
  if (r == 0) r = mbedtls_ssl_setup(&m.ssl, &m.conf);
  if (r == 0 && m.sni != nullptr) r = mbedtls_ssl_set_hostname(&m.ssl, m.sni);
  if (r != 0) {
    m.last_error = r;
    return false;
  }
  mbedtls_ssl_set_bio(&m.ssl, c, bio_send, bio_recv, nullptr);
  m.set_up = true;
  return true;
}

// One read from the library: bytes, or 0 / -1 with last_error (0 for the
// peer's close-notify and for a transport that closed without one).
int library_read(ConnParts &m, unsigned char *buf, size_t len) {
  const int r = mbedtls_ssl_read(&m.ssl, buf, len);
  if (r > 0) return r;
  if (r == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) m.close_received = true;
  m.last_error = r == 0 ? MBEDTLS_ERR_SSL_CONN_EOF : r;
  return r == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || r == 0 ? 0 : -1;
}

void drop_held(ConnParts &m) {
  std::free(m.held);
  m.held = nullptr;
  m.held_len = m.held_off = 0;
}

}  // namespace

bool ctx_init(Ctx *ctx) {
  auto *k = new (std::nothrow) CtxParts{};
  if (k == nullptr) return false;
  mbedtls_entropy_init(&k->entropy);
  mbedtls_ctr_drbg_init(&k->drbg);
  mbedtls_x509_crt_init(&k->ca);
  mbedtls_x509_crt_init(&k->own);
  mbedtls_pk_init(&k->key);
  k->min_minor = kTls10;
  ctx->mbed = k;
  if (mbedtls_ctr_drbg_seed(&k->drbg, mbedtls_entropy_func, &k->entropy,
                            reinterpret_cast<const unsigned char *>(kPersonalisation), sizeof kPersonalisation - 1) != 0) {
    mbed::ctx_free(ctx);
    return false;
  }
  return true;
}

void ctx_free(Ctx *ctx) {
  CtxParts *k = ctx->mbed;
  if (k == nullptr) return;
  mbedtls_pk_free(&k->key);
  mbedtls_x509_crt_free(&k->own);
  mbedtls_x509_crt_free(&k->ca);
  mbedtls_ctr_drbg_free(&k->drbg);
  mbedtls_entropy_free(&k->entropy);
  delete k;
  ctx->mbed = nullptr;
}

int ctx_set_min_dh_bits(Ctx *ctx, uint16_t bits) {
  ctx->mbed->min_dh_bits = bits;
  return kSuccess;
}

// The context speaks TLS 1.0 only: a minimum above it is refused.
int ctx_set_min_version(Ctx *ctx, uint32_t tls_minor) {
  if (tls_minor != 0) return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
  ctx->mbed->min_minor = kTls10;
  return kSuccess;
}

int ctx_load_ca(Ctx *ctx, const uint8_t *data, size_t len, bool pem) {
  CtxParts &k = *ctx->mbed;
  int r;
  if (pem)
    r = parse_pem(data, len, [&](const unsigned char *b, size_t n) { return mbedtls_x509_crt_parse(&k.ca, b, n); });
  else
    r = mbedtls_x509_crt_parse_der(&k.ca, data, len);
  if (r >= 0 && k.ca.version != 0) k.have_ca = true;  // what parsed stays, as in wolfSSL's store
  return parse_result(r);
}

// A second certificate or key takes the place of the first.
int ctx_use_certificate_pem(Ctx *ctx, const uint8_t *data, size_t len) {
  CtxParts &k = *ctx->mbed;
  mbedtls_x509_crt_free(&k.own);
  mbedtls_x509_crt_init(&k.own);
  const int r =
      parse_pem(data, len, [&](const unsigned char *b, size_t n) { return mbedtls_x509_crt_parse(&k.own, b, n); });
  k.have_own = r == 0;
  return parse_result(r);
}

int ctx_use_key_pem(Ctx *ctx, const uint8_t *data, size_t len) {
  CtxParts &k = *ctx->mbed;
  mbedtls_pk_free(&k.key);
  mbedtls_pk_init(&k.key);
  const int r = parse_pem(
      data, len, [&](const unsigned char *b, size_t n) { return mbedtls_pk_parse_key(&k.key, b, n, nullptr, 0); });
  k.have_key = r == 0;
  return parse_result(r);
}

bool conn_init(Conn *conn) {
  auto *m = new (std::nothrow) ConnParts{};
  if (m == nullptr) return false;
  mbedtls_ssl_config_init(&m->conf);
  mbedtls_ssl_init(&m->ssl);
  conn->mbed = m;
  CtxParts &k = *conn->ctx->mbed;
  if (mbedtls_ssl_config_defaults(&m->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                  MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
    mbed::conn_free(conn);
    return false;
  }
  mbedtls_ssl_conf_rng(&m->conf, mbedtls_ctr_drbg_random, &k.drbg);
  mbedtls_ssl_conf_max_version(&m->conf, kMajor, kTls10);
  mbedtls_ssl_conf_min_version(&m->conf, kMajor, k.min_minor);
  if (k.min_dh_bits != 0) mbedtls_ssl_conf_dhm_min_bitlen(&m->conf, k.min_dh_bits);
  return true;
}

void conn_free(Conn *conn) {
  ConnParts *m = conn->mbed;
  if (m == nullptr) return;
  mbedtls_ssl_free(&m->ssl);
  mbedtls_ssl_config_free(&m->conf);
  drop_held(*m);
  std::free(m->sni);
  std::free(m->domain);
  delete m;
  conn->mbed = nullptr;
}

void conn_set_verify(Conn *conn, bool verify_peer) { conn->mbed->verify_peer = verify_peer; }

// The names suite_name gives, ':' between them; unknown names are left out.
int conn_set_cipher_list(Conn *conn, const char *list) {
  ConnParts &m = *conn->mbed;
  size_t count = 0;
  for (const char *at = list; *at != '\0' && count < kMaxSuites;) {
    const size_t len = std::strcspn(at, ":");
    if (len < kSuiteNameMax) {
      char name[kSuiteNameMax];
      std::memcpy(name, at, len);
      name[len] = '\0';
      if (const int id = mbedtls_ssl_get_ciphersuite_id(name)) m.suites[count++] = id;
    }
    at += len;
    if (*at == ':') at++;
  }
  m.suites[count] = 0;
  return count != 0 ? kSuccess : MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
}

int conn_use_sni(Conn *conn, const char *name, uint16_t len) {
  ConnParts &m = *conn->mbed;
  std::free(m.sni);
  m.sni = copy_text(name, len);
  return m.sni ? kSuccess : MBEDTLS_ERR_SSL_ALLOC_FAILED;
}

int conn_check_domain_name(Conn *conn, const char *name) {
  ConnParts &m = *conn->mbed;
  std::free(m.domain);
  m.domain = copy_text(name, std::strlen(name));
  return m.domain ? kSuccess : MBEDTLS_ERR_SSL_ALLOC_FAILED;
}

int connect(Conn *conn) {
  ConnParts &m = *conn->mbed;
  if (!set_up(conn)) return -1;
  if (m.handshake_done) return kSuccess;
  const int r = mbedtls_ssl_handshake(&m.ssl);
  if (r != 0) return fail(m, r);
  m.handshake_done = true;
  return kSuccess;
}

// The last failure in wolfSSL's numbers where the layer acts on them.
int get_error(Conn *conn) {
  switch (const int e = conn->mbed->last_error) {
    case MBEDTLS_ERR_SSL_WANT_READ: return kErrorWantRead;
    case MBEDTLS_ERR_SSL_WANT_WRITE: return kErrorWantWrite;
    case MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY: return kErrorZeroReturn;
    case MBEDTLS_ERR_SSL_CONN_EOF: return kPeerClosed;
    default: return e;
  }
}

int read(Conn *conn, void *buf, int len) {
  ConnParts &m = *conn->mbed;
  if (len <= 0 || !set_up(conn)) return fail(m, len <= 0 ? MBEDTLS_ERR_SSL_BAD_INPUT_DATA : m.last_error);
  if (m.held != nullptr) {
    const size_t n = m.held_len - m.held_off < (size_t)len ? m.held_len - m.held_off : (size_t)len;
    std::memcpy(buf, m.held + m.held_off, n);
    m.held_off += n;
    if (m.held_off == m.held_len) drop_held(m);
    return (int)n;
  }
  return library_read(m, static_cast<unsigned char *>(buf), (size_t)len);
}

int peek(Conn *conn, void *buf, int len) {
  ConnParts &m = *conn->mbed;
  if (len <= 0 || !set_up(conn)) return fail(m, len <= 0 ? MBEDTLS_ERR_SSL_BAD_INPUT_DATA : m.last_error);
  if (m.held == nullptr) {
    m.held = static_cast<unsigned char *>(std::malloc((size_t)len));
    if (m.held == nullptr) return fail(m, MBEDTLS_ERR_SSL_ALLOC_FAILED);
    const int r = library_read(m, m.held, (size_t)len);
    if (r <= 0) {
      drop_held(m);
      return r;
    }
    m.held_len = (size_t)r;
  }
  const size_t n = m.held_len - m.held_off < (size_t)len ? m.held_len - m.held_off : (size_t)len;
  std::memcpy(buf, m.held + m.held_off, n);
  return (int)n;
}

// All of buf, or what went before the library could take no more (the
// rest is written by the next call, which must start there).
int write(Conn *conn, const void *buf, int len) {
  ConnParts &m = *conn->mbed;
  if (len <= 0 || !set_up(conn)) return fail(m, len <= 0 ? MBEDTLS_ERR_SSL_BAD_INPUT_DATA : m.last_error);
  const auto *p = static_cast<const unsigned char *>(buf);
  int done = 0;
  while (done < len) {
    const int r = mbedtls_ssl_write(&m.ssl, p + done, (size_t)(len - done));
    if (r <= 0) {
      if (done > 0) break;
      return fail(m, r == 0 ? MBEDTLS_ERR_SSL_INTERNAL_ERROR : r);
    }
    done += r;
  }
  return done;
}

int pending(Conn *conn) {
  ConnParts &m = *conn->mbed;
  if (!m.set_up) return 0;
  return (int)(m.held_len - m.held_off + mbedtls_ssl_get_bytes_avail(&m.ssl));
}

// The first call sends the close-notify (refused before a handshake, as
// there is no session to close); a later one takes the peer's if it came.
int shutdown(Conn *conn) {
  ConnParts &m = *conn->mbed;
  if (!m.handshake_done) return fail(m, MBEDTLS_ERR_SSL_BAD_INPUT_DATA);
  if (!m.close_sent) {
    const int r = mbedtls_ssl_close_notify(&m.ssl);
    if (r != 0) return fail(m, r);
    m.close_sent = true;
  } else if (!m.close_received) {
    unsigned char scratch[kShutdownScratch];
    drop_held(m);
    if (library_read(m, scratch, sizeof scratch) < 0 && m.last_error != MBEDTLS_ERR_SSL_WANT_READ) return -1;
  }
  return m.close_received ? kSuccess : kShutdownNotDone;
}

const char *suite_name(uint8_t first, uint8_t second) {
  const int id = first << 8 | second;
  return mbedtls_ssl_ciphersuite_from_id(id) != nullptr ? mbedtls_ssl_get_ciphersuite_name(id) : nullptr;
}

// The library's high-level numbers lie below -0x1000 (wolfSSL's above
// -1000); of its low-level ones only the transport's come from here.
bool owns_error(int code) {
  return (code <= -0x1000 && code > -0x8000) || code == MBEDTLS_ERR_NET_CONN_RESET ||
         code == MBEDTLS_ERR_NET_SEND_FAILED || code == MBEDTLS_ERR_NET_RECV_FAILED;
}

const char *error_text(int code, char *buf, size_t size) {
  mbedtls_strerror(code, buf, size);
  return buf;
}

}  // namespace ssl_lib::mbed
