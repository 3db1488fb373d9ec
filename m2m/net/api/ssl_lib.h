// The TLS library as the secure-socket layer sees it: a thin adapter over
// two libraries. wolfSSL serves every protocol version but TLS 1.0, which
// Debian's wolfSSL has no client of; a context made for TLS 1.0 runs on
// mbedTLS. ssl_lib_wolfssl.cpp is the only file that includes wolfSSL's
// headers and holds the entry points below (one branch each towards the
// mbedTLS backend, so the wolfSSL path calls its library directly);
// ssl_lib_mbedtls.cpp is the only file that includes mbedTLS's TLS headers.
//
// The types are the adapter's own records, opaque here: a library context
// (Ctx), a connection (Conn, which is also the API's connection handle)
// and the certificate store a verification callback is given
// (VerifyStore). Each holds the objects of the backend it was made for;
// a connection is of its context's backend. Results are wolfSSL's numbers
// on both backends: the mbedTLS backend answers the constants below for
// the conditions they name and its own (negative) error numbers else.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct ssl_lib_conn;

namespace ssl_lib {

struct Ctx;
struct VerifyStore;
using Conn = ::ssl_lib_conn;

// Library results and error numbers the layer acts on.
constexpr int kSuccess = 1;
constexpr int kErrorWantRead = 2;
constexpr int kErrorWantWrite = 3;
constexpr int kErrorZeroReturn = 6;   // the peer ended with close-notify
constexpr int kZeroReturn = -343;     // close-notify as an error number
constexpr int kPeerClosed = -397;     // the transport closed under the library
constexpr int kShutdownNotDone = 0;   // shutdown: ours sent, the peer's not yet taken

// What the I/O callbacks return for a failed transfer.
constexpr int kIoGeneral = -1;
constexpr int kIoWant = -2;  // read or write again
constexpr int kIoReset = -3;
constexpr int kIoInterrupted = -4;
constexpr int kIoClosed = -5;
constexpr int kIoTimeout = -6;

using IoFn = int (*)(Conn *conn, char *buf, int size, void *io_ctx);
using VerifyFn = int (*)(int preverify, VerifyStore *store);
using PskFn = unsigned int (*)(Conn *conn, const char *hint, char *identity, unsigned int identity_max,
                               unsigned char *key, unsigned int key_max);

int init();
int cleanup();

// A library context for the module API's protocol version (0..5 the
// highest version offered, anything else the library's highest), which
// negotiates down to the server's version (TLS 1.3 to 1.1, DTLS 1.2 to
// 1.0); version 0 offers TLS 1.0 alone. Null when the library has no
// client method of that version or cannot make the context.
Ctx *ctx_new(uint32_t version);
void ctx_free(Ctx *ctx);
void ctx_set_io(Ctx *ctx, IoFn recv, IoFn send);
// The smallest DH group a server may use, in bits: the library's result.
int ctx_set_min_dh_bits(Ctx *ctx, uint16_t bits);
// The lowest TLS version the context speaks, 0..3 (1.0 .. 1.3).
uint32_t ctx_lowest_version(const Ctx *ctx);
// Minimum TLS version 0..3 (1.0 .. 1.3): the library's result (refused
// below the context's lowest or above its highest on the TLS 1.0 one).
int ctx_set_min_version(Ctx *ctx, uint32_t tls_minor);
int ctx_load_ca(Ctx *ctx, const uint8_t *data, size_t len, bool pem);
int ctx_use_certificate_pem(Ctx *ctx, const uint8_t *data, size_t len);
int ctx_use_key_pem(Ctx *ctx, const uint8_t *data, size_t len);

Conn *conn_new(Ctx *ctx);
void conn_free(Conn *conn);
Ctx *conn_ctx(Conn *conn);
void *conn_io_ctx(Conn *conn);
void conn_set_io_ctx(Conn *conn, void *io_ctx);
bool conn_is_dtls(Conn *conn);
void conn_set_dtls_nonblocking(Conn *conn);
bool conn_dtls_nonblocking(Conn *conn);
void conn_set_verify(Conn *conn, bool verify_peer, VerifyFn cb);
// A list of suite names as suite_name gives them for this connection,
// separated by ':'.
int conn_set_cipher_list(Conn *conn, const char *list);
int conn_use_sni(Conn *conn, const char *name, uint16_t len);
int conn_check_domain_name(Conn *conn, const char *name);
void conn_set_psk_client(Conn *conn, PskFn cb);
// True once the negotiated version is TLS 1.3 or later (or the
// connection's method is).
bool conn_is_tls13(Conn *conn);

int connect(Conn *conn);
int get_error(Conn *conn, int ret);
int dtls_current_timeout_s(Conn *conn);
int dtls_got_timeout(Conn *conn);
int read(Conn *conn, void *buf, int len);
int peek(Conn *conn, void *buf, int len);
int write(Conn *conn, const void *buf, int len);
int pending(Conn *conn);
// kSuccess when both close-notify messages went, kShutdownNotDone when
// ours went and the peer's has not come, negative when ours could not go.
int shutdown(Conn *conn);

// The suite's name as the connection's cipher list takes it; null when
// the connection's library does not know the suite.
const char *suite_name(Conn *conn, uint8_t first, uint8_t second);
// The library's text of an error number of either backend (into buf, at
// least 80 bytes).
const char *error_text(int code, char *buf, size_t size);
int verify_store_error(VerifyStore *store);

}  // namespace ssl_lib
