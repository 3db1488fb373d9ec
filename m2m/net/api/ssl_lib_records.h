// The TLS adapter's records and its mbedTLS backend's entry points: shared
// by ssl_lib_wolfssl.cpp (the entry points of ssl_lib.h, which own the
// records) and ssl_lib_mbedtls.cpp, and by no other file.
//
// Ownership: ctx_new makes a Ctx record and its backend's objects,
// ctx_free frees both; conn_new makes a Conn record and its backend's
// objects, conn_free frees both. A connection keeps a pointer to its
// context, which must outlive it. The library's I/O, verification and PSK
// callbacks reach the layer's functions through the Conn record (wolfSSL
// gets it as the I/O and verification callback contexts).
#pragma once

#include "ssl_lib.h"

struct WOLFSSL;
struct WOLFSSL_CTX;
struct WOLFSSL_X509_STORE_CTX;

namespace ssl_lib {

namespace mbed {
struct CtxParts;
struct ConnParts;
}  // namespace mbed

// Exactly one of wolf and mbed is set.
struct Ctx {
  WOLFSSL_CTX *wolf;
  mbed::CtxParts *mbed;
  IoFn recv, send;  // the layer's, for every connection of the context
};

// What a verification callback is given: wolfSSL's store, or (mbedTLS)
// the error number of the certificate in question, 0 when it passed.
struct VerifyStore {
  WOLFSSL_X509_STORE_CTX *wolf;
  int error;
};

}  // namespace ssl_lib

// Exactly one of wolf and mbed is set, as in its context.
struct ssl_lib_conn {
  WOLFSSL *wolf;
  ssl_lib::mbed::ConnParts *mbed;
  ssl_lib::Ctx *ctx;
  void *io_ctx;
  ssl_lib::VerifyFn verify;
  ssl_lib::PskFn psk;
};

// The mbedTLS backend: the TLS 1.0 context and its connections. Results
// are those of the entry points of the same names in ssl_lib.h.
namespace ssl_lib::mbed {

// Makes ctx->mbed: false when it cannot be had.
bool ctx_init(Ctx *ctx);
void ctx_free(Ctx *ctx);
int ctx_set_min_dh_bits(Ctx *ctx, uint16_t bits);
int ctx_set_min_version(Ctx *ctx, uint32_t tls_minor);
int ctx_load_ca(Ctx *ctx, const uint8_t *data, size_t len, bool pem);
int ctx_use_certificate_pem(Ctx *ctx, const uint8_t *data, size_t len);
int ctx_use_key_pem(Ctx *ctx, const uint8_t *data, size_t len);

// Makes conn->mbed for conn->ctx: false when it cannot be had.
bool conn_init(Conn *conn);
void conn_free(Conn *conn);
void conn_set_verify(Conn *conn, bool verify_peer);
int conn_set_cipher_list(Conn *conn, const char *list);
int conn_use_sni(Conn *conn, const char *name, uint16_t len);
int conn_check_domain_name(Conn *conn, const char *name);

int connect(Conn *conn);
int get_error(Conn *conn);
int read(Conn *conn, void *buf, int len);
int peek(Conn *conn, void *buf, int len);
int write(Conn *conn, const void *buf, int len);
int pending(Conn *conn);
int shutdown(Conn *conn);

const char *suite_name(uint8_t first, uint8_t second);
// True for the error numbers this backend gives (none of them is one of
// wolfSSL's).
bool owns_error(int code);
const char *error_text(int code, char *buf, size_t size);

}  // namespace ssl_lib::mbed
