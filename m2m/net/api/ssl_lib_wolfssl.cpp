// The TLS library adapter: every wolfSSL call of the secure-socket layer,
// one function each, and the only file that includes the library's
// headers. It makes no decisions; the layer above does.
#include <wolfssl/options.h>
#include <wolfssl/ssl.h>
#include <wolfssl/error-ssl.h>
#include <wolfssl/wolfio.h>

#include "ssl_lib.h"

namespace ssl_lib {

static_assert(kSuccess == WOLFSSL_SUCCESS);
static_assert(kErrorWantRead == WOLFSSL_ERROR_WANT_READ && kErrorWantWrite == WOLFSSL_ERROR_WANT_WRITE);
static_assert(kErrorZeroReturn == WOLFSSL_ERROR_ZERO_RETURN);
static_assert(kZeroReturn == ZERO_RETURN && kPeerClosed == SOCKET_PEER_CLOSED_E);
static_assert(kIoGeneral == WOLFSSL_CBIO_ERR_GENERAL && kIoWant == WOLFSSL_CBIO_ERR_WANT_READ &&
              kIoWant == WOLFSSL_CBIO_ERR_WANT_WRITE && kIoReset == WOLFSSL_CBIO_ERR_CONN_RST &&
              kIoInterrupted == WOLFSSL_CBIO_ERR_ISR && kIoClosed == WOLFSSL_CBIO_ERR_CONN_CLOSE &&
              kIoTimeout == WOLFSSL_CBIO_ERR_TIMEOUT);

int init() { return wolfSSL_Init(); }
int cleanup() { return wolfSSL_Cleanup(); }

// A version offers itself and negotiates down to what the server speaks.
// The library's methods of one version refuse any other, so a version is
// made of the method that negotiates (TLS or DTLS) capped at that version;
// DTLS 1.2 goes down to DTLS 1.0, whose method has nothing below it.
Ctx *ctx_new(uint32_t version) {
  WOLFSSL_METHOD *m = nullptr;
  int max = 0, min = 0;
  switch (version) {
    case 0:
      // This build of the library has no TLS 1.0 client method.
      return nullptr;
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
  Ctx *ctx = wolfSSL_CTX_new(m);
  if (ctx == nullptr) return nullptr;
  if ((max != 0 && wolfSSL_CTX_set_max_proto_version(ctx, max) != WOLFSSL_SUCCESS) ||
      (min != 0 && wolfSSL_CTX_SetMinVersion(ctx, min) != WOLFSSL_SUCCESS)) {
    wolfSSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

void ctx_free(Ctx *ctx) { wolfSSL_CTX_free(ctx); }

int ctx_set_min_dh_bits(Ctx *ctx, uint16_t bits) { return wolfSSL_CTX_SetMinDhKey_Sz(ctx, bits); }

void ctx_set_io(Ctx *ctx, IoFn recv, IoFn send) {
  wolfSSL_CTX_SetIORecv(ctx, recv);
  wolfSSL_CTX_SetIOSend(ctx, send);
}

int ctx_set_min_version(Ctx *ctx, uint32_t tls_minor) {
  static constexpr int kVersions[] = {WOLFSSL_TLSV1, WOLFSSL_TLSV1_1, WOLFSSL_TLSV1_2, WOLFSSL_TLSV1_3};
  if (tls_minor > 3) return BAD_FUNC_ARG;
  return wolfSSL_CTX_SetMinVersion(ctx, kVersions[tls_minor]);
}

int ctx_load_ca(Ctx *ctx, const uint8_t *data, size_t len, bool pem) {
  return wolfSSL_CTX_load_verify_buffer(ctx, data, (long)len, pem ? WOLFSSL_FILETYPE_PEM : WOLFSSL_FILETYPE_ASN1);
}

int ctx_use_certificate_pem(Ctx *ctx, const uint8_t *data, size_t len) {
  return wolfSSL_CTX_use_certificate_buffer(ctx, data, (long)len, WOLFSSL_FILETYPE_PEM);
}

int ctx_use_key_pem(Ctx *ctx, const uint8_t *data, size_t len) {
  return wolfSSL_CTX_use_PrivateKey_buffer(ctx, data, (long)len, WOLFSSL_FILETYPE_PEM);
}

Conn *conn_new(Ctx *ctx) { return wolfSSL_new(ctx); }
void conn_free(Conn *conn) { wolfSSL_free(conn); }
Ctx *conn_ctx(Conn *conn) { return wolfSSL_get_SSL_CTX(conn); }
void *conn_io_ctx(Conn *conn) { return wolfSSL_GetIOReadCtx(conn); }

void conn_set_io_ctx(Conn *conn, void *io_ctx) {
  wolfSSL_SetIOReadCtx(conn, io_ctx);
  wolfSSL_SetIOWriteCtx(conn, io_ctx);
}

bool conn_is_dtls(Conn *conn) { return wolfSSL_dtls(conn) != 0; }
void conn_set_dtls_nonblocking(Conn *conn) { wolfSSL_dtls_set_using_nonblock(conn, 1); }
bool conn_dtls_nonblocking(Conn *conn) { return wolfSSL_dtls_get_using_nonblock(conn) != 0; }

void conn_set_verify(Conn *conn, bool verify_peer, VerifyFn cb) {
  if (verify_peer)
    wolfSSL_set_verify(conn, WOLFSSL_VERIFY_PEER, cb);
  else
    wolfSSL_set_verify(conn, WOLFSSL_VERIFY_NONE, nullptr);
}

int conn_set_cipher_list(Conn *conn, const char *list) { return wolfSSL_set_cipher_list(conn, list); }

int conn_use_sni(Conn *conn, const char *name, uint16_t len) {
  return wolfSSL_UseSNI(conn, WOLFSSL_SNI_HOST_NAME, name, len);
}

int conn_check_domain_name(Conn *conn, const char *name) { return wolfSSL_check_domain_name(conn, name); }

void conn_set_psk_client(Conn *conn, PskFn cb) { wolfSSL_set_psk_client_callback(conn, cb); }

bool conn_is_tls13(Conn *conn) { return !conn_is_dtls(conn) && wolfSSL_GetVersion(conn) >= WOLFSSL_TLSV1_3; }

int connect(Conn *conn) { return wolfSSL_connect(conn); }
int get_error(Conn *conn, int ret) { return wolfSSL_get_error(conn, ret); }
int dtls_current_timeout_s(Conn *conn) { return wolfSSL_dtls_get_current_timeout(conn); }
int dtls_got_timeout(Conn *conn) { return wolfSSL_dtls_got_timeout(conn); }
int read(Conn *conn, void *buf, int len) { return wolfSSL_read(conn, buf, len); }
int peek(Conn *conn, void *buf, int len) { return wolfSSL_peek(conn, buf, len); }
int write(Conn *conn, const void *buf, int len) { return wolfSSL_write(conn, buf, len); }
int pending(Conn *conn) { return wolfSSL_pending(conn); }
int shutdown(Conn *conn) { return wolfSSL_shutdown(conn); }

const char *suite_name(uint8_t first, uint8_t second) {
  const char *n = wolfSSL_get_cipher_name_from_suite(first, second);
  // Suites this build lacks come back as "None" (or not at all).
  if (n == nullptr || n[0] == '\0' || __builtin_strcmp(n, "None") == 0) return nullptr;
  return n;
}

const char *error_text(int code, char *buf, size_t size) {
  wolfSSL_ERR_error_string_n((unsigned long)code, buf, (unsigned long)size);
  return buf;
}

int verify_store_error(VerifyStore *store) { return wolfSSL_X509_STORE_CTX_get_error(store); }

}  // namespace ssl_lib
