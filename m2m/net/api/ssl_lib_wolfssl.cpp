// The TLS library adapter's entry points and its wolfSSL backend: every
// library call of the secure-socket layer, one function each, and the only
// file that includes wolfSSL's headers. A record of the mbedTLS backend
// (the TLS 1.0 context and its connections) goes to ssl_lib_mbedtls.cpp
// at the first line of each function; everything else calls wolfSSL
// directly. It makes no decisions; the layer above does.
//
// wolfSSL's callbacks get the connection record as their context (the
// I/O read and write contexts and the verification callback's context)
// and pass it to the layer's functions.
#include <wolfssl/options.h>
#include <wolfssl/ssl.h>
#include <wolfssl/error-ssl.h>
#include <wolfssl/wolfio.h>

#include <new>

#include "ssl_lib_records.h"

namespace ssl_lib {

static_assert(kSuccess == WOLFSSL_SUCCESS);
static_assert(kErrorWantRead == WOLFSSL_ERROR_WANT_READ && kErrorWantWrite == WOLFSSL_ERROR_WANT_WRITE);
static_assert(kErrorZeroReturn == WOLFSSL_ERROR_ZERO_RETURN);
static_assert(kZeroReturn == ZERO_RETURN && kPeerClosed == SOCKET_PEER_CLOSED_E);
static_assert(kShutdownNotDone == WOLFSSL_SHUTDOWN_NOT_DONE);
static_assert(kIoGeneral == WOLFSSL_CBIO_ERR_GENERAL && kIoWant == WOLFSSL_CBIO_ERR_WANT_READ &&
              kIoWant == WOLFSSL_CBIO_ERR_WANT_WRITE && kIoReset == WOLFSSL_CBIO_ERR_CONN_RST &&
              kIoInterrupted == WOLFSSL_CBIO_ERR_ISR && kIoClosed == WOLFSSL_CBIO_ERR_CONN_CLOSE &&
              kIoTimeout == WOLFSSL_CBIO_ERR_TIMEOUT);

namespace {

// A context's I/O before ctx_set_io.
int no_io(Conn *, char *, int, void *) { return kIoGeneral; }

int wolf_recv(WOLFSSL *, char *buf, int size, void *ctx) {
  Conn *c = static_cast<Conn *>(ctx);
  return c->ctx->recv(c, buf, size, c->io_ctx);
}

int wolf_send(WOLFSSL *, char *buf, int size, void *ctx) {
  Conn *c = static_cast<Conn *>(ctx);
  return c->ctx->send(c, buf, size, c->io_ctx);
}

int wolf_verify(int preverify, WOLFSSL_X509_STORE_CTX *store) {
  Conn *c = store ? static_cast<Conn *>(store->userCtx) : nullptr;
  if (c == nullptr || c->verify == nullptr) return preverify;
  VerifyStore s{store, 0};
  return c->verify(preverify, &s);
}

unsigned int wolf_psk(WOLFSSL *ssl, const char *hint, char *identity, unsigned int identity_max, unsigned char *key,
                      unsigned int key_max) {
  Conn *c = static_cast<Conn *>(wolfSSL_GetIOReadCtx(ssl));
  if (c == nullptr || c->psk == nullptr) return 0;
  return c->psk(c, hint, identity, identity_max, key, key_max);
}

// A version offers itself and negotiates down to what the server speaks.
// The library's methods of one version refuse any other, so a version is
// made of the method that negotiates (TLS or DTLS) capped at that version;
// DTLS 1.2 goes down to DTLS 1.0, whose method has nothing below it.
WOLFSSL_CTX *wolf_ctx_new(uint32_t version) {
  WOLFSSL_METHOD *m = nullptr;
  int max = 0, min = 0;
  switch (version) {
    case 1: m = wolfSSLv23_client_method(); max = TLS1_1_VERSION; break;
    case 2: m = wolfSSLv23_client_method(); max = TLS1_2_VERSION; break;
    case 3: m = wolfSSLv23_client_method(); max = TLS1_3_VERSION; break;
    case 4: m = wolfDTLSv1_client_method(); break;
    case 5: m = wolfDTLS_client_method(); max = DTLS1_2_VERSION; min = WOLFSSL_DTLSV1; break;
    default: m = wolfSSLv23_client_method(); break;
  }
  if (m == nullptr) return nullptr;
  // The context takes the method and frees it with itself (also when the
  // context cannot be made).
  WOLFSSL_CTX *ctx = wolfSSL_CTX_new(m);
  if (ctx == nullptr) return nullptr;
  if ((max != 0 && wolfSSL_CTX_set_max_proto_version(ctx, max) != WOLFSSL_SUCCESS) ||
      (min != 0 && wolfSSL_CTX_SetMinVersion(ctx, min) != WOLFSSL_SUCCESS)) {
    wolfSSL_CTX_free(ctx);
    return nullptr;
  }
  wolfSSL_CTX_SetIORecv(ctx, wolf_recv);
  wolfSSL_CTX_SetIOSend(ctx, wolf_send);
  return ctx;
}

}  // namespace

int init() { return wolfSSL_Init(); }
int cleanup() { return wolfSSL_Cleanup(); }

// Version 0 (TLS 1.0) is the mbedTLS backend's: this build of wolfSSL has
// no TLS 1.0 client.
Ctx *ctx_new(uint32_t version) {
  auto *c = new (std::nothrow) Ctx{nullptr, nullptr, no_io, no_io};
  if (c == nullptr) return nullptr;
  if (version == 0 ? !mbed::ctx_init(c) : (c->wolf = wolf_ctx_new(version)) == nullptr) {
    delete c;
    return nullptr;
  }
  return c;
}

void ctx_free(Ctx *ctx) {
  if (ctx == nullptr) return;
  if (ctx->mbed)
    mbed::ctx_free(ctx);
  else
    wolfSSL_CTX_free(ctx->wolf);
  delete ctx;
}

void ctx_set_io(Ctx *ctx, IoFn recv, IoFn send) {
  ctx->recv = recv;
  ctx->send = send;
}

int ctx_set_min_dh_bits(Ctx *ctx, uint16_t bits) {
  if (ctx->mbed) return mbed::ctx_set_min_dh_bits(ctx, bits);
  return wolfSSL_CTX_SetMinDhKey_Sz(ctx->wolf, bits);
}

uint32_t ctx_lowest_version(const Ctx *ctx) { return ctx->mbed ? 0 : 1; }

int ctx_set_min_version(Ctx *ctx, uint32_t tls_minor) {
  if (ctx->mbed) return mbed::ctx_set_min_version(ctx, tls_minor);
  static constexpr int kVersions[] = {WOLFSSL_TLSV1, WOLFSSL_TLSV1_1, WOLFSSL_TLSV1_2, WOLFSSL_TLSV1_3};
  if (tls_minor > 3) return BAD_FUNC_ARG;
  return wolfSSL_CTX_SetMinVersion(ctx->wolf, kVersions[tls_minor]);
}

int ctx_load_ca(Ctx *ctx, const uint8_t *data, size_t len, bool pem) {
  if (ctx->mbed) return mbed::ctx_load_ca(ctx, data, len, pem);
  return wolfSSL_CTX_load_verify_buffer(ctx->wolf, data, (long)len, pem ? WOLFSSL_FILETYPE_PEM : WOLFSSL_FILETYPE_ASN1);
}

int ctx_use_certificate_pem(Ctx *ctx, const uint8_t *data, size_t len) {
  if (ctx->mbed) return mbed::ctx_use_certificate_pem(ctx, data, len);
  return wolfSSL_CTX_use_certificate_buffer(ctx->wolf, data, (long)len, WOLFSSL_FILETYPE_PEM);
}

int ctx_use_key_pem(Ctx *ctx, const uint8_t *data, size_t len) {
  if (ctx->mbed) return mbed::ctx_use_key_pem(ctx, data, len);
  return wolfSSL_CTX_use_PrivateKey_buffer(ctx->wolf, data, (long)len, WOLFSSL_FILETYPE_PEM);
}

Conn *conn_new(Ctx *ctx) {
  auto *c = new (std::nothrow) Conn{nullptr, nullptr, ctx, nullptr, nullptr, nullptr};
  if (c == nullptr) return nullptr;
  if (ctx->mbed ? !mbed::conn_init(c) : (c->wolf = wolfSSL_new(ctx->wolf)) == nullptr) {
    delete c;
    return nullptr;
  }
  if (c->wolf) {
    wolfSSL_SetIOReadCtx(c->wolf, c);
    wolfSSL_SetIOWriteCtx(c->wolf, c);
    wolfSSL_SetCertCbCtx(c->wolf, c);
  }
  return c;
}

void conn_free(Conn *conn) {
  if (conn == nullptr) return;
  if (conn->mbed)
    mbed::conn_free(conn);
  else
    wolfSSL_free(conn->wolf);
  delete conn;
}

Ctx *conn_ctx(Conn *conn) { return conn->ctx; }
void *conn_io_ctx(Conn *conn) { return conn->io_ctx; }
void conn_set_io_ctx(Conn *conn, void *io_ctx) { conn->io_ctx = io_ctx; }

bool conn_is_dtls(Conn *conn) { return conn->wolf && wolfSSL_dtls(conn->wolf) != 0; }

void conn_set_dtls_nonblocking(Conn *conn) {
  if (conn->wolf) wolfSSL_dtls_set_using_nonblock(conn->wolf, 1);
}

bool conn_dtls_nonblocking(Conn *conn) { return conn->wolf && wolfSSL_dtls_get_using_nonblock(conn->wolf) != 0; }

void conn_set_verify(Conn *conn, bool verify_peer, VerifyFn cb) {
  conn->verify = cb;
  if (conn->mbed) return mbed::conn_set_verify(conn, verify_peer);
  if (verify_peer)
    wolfSSL_set_verify(conn->wolf, WOLFSSL_VERIFY_PEER, cb ? wolf_verify : nullptr);
  else
    wolfSSL_set_verify(conn->wolf, WOLFSSL_VERIFY_NONE, nullptr);
}

int conn_set_cipher_list(Conn *conn, const char *list) {
  if (conn->mbed) return mbed::conn_set_cipher_list(conn, list);
  return wolfSSL_set_cipher_list(conn->wolf, list);
}

int conn_use_sni(Conn *conn, const char *name, uint16_t len) {
  if (conn->mbed) return mbed::conn_use_sni(conn, name, len);
  return wolfSSL_UseSNI(conn->wolf, WOLFSSL_SNI_HOST_NAME, name, len);
}

int conn_check_domain_name(Conn *conn, const char *name) {
  if (conn->mbed) return mbed::conn_check_domain_name(conn, name);
  return wolfSSL_check_domain_name(conn->wolf, name);
}

// The mbedTLS backend asks the callback for its key when its handshake
// starts.
void conn_set_psk_client(Conn *conn, PskFn cb) {
  conn->psk = cb;
  if (conn->wolf) wolfSSL_set_psk_client_callback(conn->wolf, cb ? wolf_psk : nullptr);
}

bool conn_is_tls13(Conn *conn) {
  return conn->wolf && !conn_is_dtls(conn) && wolfSSL_GetVersion(conn->wolf) >= WOLFSSL_TLSV1_3;
}

int connect(Conn *conn) {
  if (conn->mbed) return mbed::connect(conn);
  return wolfSSL_connect(conn->wolf);
}

int get_error(Conn *conn, int ret) {
  if (conn->mbed) return mbed::get_error(conn);
  return wolfSSL_get_error(conn->wolf, ret);
}

int dtls_current_timeout_s(Conn *conn) { return conn->wolf ? wolfSSL_dtls_get_current_timeout(conn->wolf) : 0; }
int dtls_got_timeout(Conn *conn) { return conn->wolf ? wolfSSL_dtls_got_timeout(conn->wolf) : 0; }

int read(Conn *conn, void *buf, int len) {
  if (conn->mbed) return mbed::read(conn, buf, len);
  return wolfSSL_read(conn->wolf, buf, len);
}

int peek(Conn *conn, void *buf, int len) {
  if (conn->mbed) return mbed::peek(conn, buf, len);
  return wolfSSL_peek(conn->wolf, buf, len);
}

int write(Conn *conn, const void *buf, int len) {
  if (conn->mbed) return mbed::write(conn, buf, len);
  return wolfSSL_write(conn->wolf, buf, len);
}

int pending(Conn *conn) {
  if (conn->mbed) return mbed::pending(conn);
  return wolfSSL_pending(conn->wolf);
}

int shutdown(Conn *conn) {
  if (conn->mbed) return mbed::shutdown(conn);
  return wolfSSL_shutdown(conn->wolf);
}

const char *suite_name(Conn *conn, uint8_t first, uint8_t second) {
  if (conn->mbed) return mbed::suite_name(first, second);
  const char *n = wolfSSL_get_cipher_name_from_suite(first, second);
  // Suites this build lacks come back as "None" (or not at all).
  if (n == nullptr || n[0] == '\0' || __builtin_strcmp(n, "None") == 0) return nullptr;
  return n;
}

const char *error_text(int code, char *buf, size_t size) {
  if (mbed::owns_error(code)) return mbed::error_text(code, buf, size);
  wolfSSL_ERR_error_string_n((unsigned long)code, buf, (unsigned long)size);
  return buf;
}

int verify_store_error(VerifyStore *store) {
  return store->wolf ? wolfSSL_X509_STORE_CTX_get_error(store->wolf) : store->error;
}

}  // namespace ssl_lib
