// What the secure-socket files share: the configuration, context and I/O
// context records, the certificate list's look-ups and the library
// callbacks.
//
// Ownership: a configuration and a context belong to their creator until
// their delete call. A connection's I/O context is made by
// ymra_ssl_secure_socket (or prepared by the DTLS peer option and moved
// from the configuration to the next connection) and freed with the
// connection by ymra_ssl_shutdown. The certificate list owns its items and
// their copies; its lock is a leaf, never held across a library call that
// does I/O (loading into a library context is done under it: that call
// only parses).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ssl_lib.h"
#include "tls_reframe.h"
#include "ymra_os.h"
#include "ymra_socket.h"
#include "ymra_ssl.h"
#include "ymra_trace.h"

#define SSL_TRACE_ERR(...) YMRA_TRACE(TC_SOCKET, YMRA_TRACE_LEVEL_ERROR, __VA_ARGS__)
#define SSL_TRACE_INFO(...) YMRA_TRACE(TC_SOCKET, YMRA_TRACE_LEVEL_INFO, __VA_ARGS__)

struct ymra_ssl_io_ctx {
  int32_t socket;
  uint32_t ipv6;
  ymra_socket_addr peer_v4;  // 16 bytes used
  ymra_socket_addr peer_v6;  // 28 bytes
  uint32_t peer_len;
  uint8_t *pending_buf;
  int32_t pending_len;
  int32_t pending_off;
  uint32_t rcv_timeout_ms;
  uint32_t nonblocking;
  uint32_t handshake;  // budget until connect starts, then attempts without traffic
  uint32_t sem_created;
  YMRA_OS_SEM_HANDLE io_sem;
  // Beyond the record the API describes: what the PSK callback and the
  // DTLS filter need.
  ymra_ssl_ctxt_handle ctxt;
  uint32_t owner;
  uint32_t peer_set;  // a DTLS peer address was given
  uint32_t dropped;   // datagrams from another source
  // A TLS (stream) connection's handshake input (ymra_ssl_io.cpp): made
  // with the connection, passing bytes as they come once the handshake is
  // over, freed when it is empty then or with the I/O context.
  tls_reframe::InputBuffer *reframe;
};

struct ymra_ssl_config_s {
  uint32_t version;
  uint8_t auth_mode;
  uint8_t *cipher_list;
  uint8_t cipher_count;
  ymra_ssl_io_ctx *io_ctx;
  char *sni;
  char *domain_name;
  uint32_t handshake_timeout;
  uint32_t min_version;
  uint32_t min_version_set;
  uint32_t dtls_family;
};

struct ymra_ssl_ctxt_s {
  ssl_lib::Ctx *lib;
};

inline bool ssl_version_is_dtls(uint32_t v) { return v == YMRA_SSL_DTLS_1_0 || v == YMRA_SSL_DTLS_1_2; }

// The caller's owner word: 0 for firmware, else the application's token.
uint32_t ssl_caller_owner();

// Library context of a context, made from the configuration when absent:
// 0, or -1 when the library cannot make it (traced).
int32_t ssl_make_lib_ctx(ymra_ssl_config_handle config, ymra_ssl_ctxt_handle ctxt);
int32_t ssl_apply_min_version(ymra_ssl_config_handle config, ymra_ssl_ctxt_handle ctxt);
int32_t ssl_set_cipher_list(ymra_ssl_config_handle config, ssl_lib::Conn *conn);
// The suite bytes of a module-API cipher number; false when unsupported.
bool ssl_cipher_bytes(uint8_t n, uint8_t *first, uint8_t *second);

// Loads the caller's attached items not yet loaded into the context: 0 or
// the first failure.
int32_t ssl_cert_load_attached(ymra_ssl_ctxt_handle ctxt, uint32_t owner);
// True when the owner has a PSK item with text.
bool ssl_cert_has_psk(uint32_t owner);
// Copies the PSK text the callback should use (the item last attached to
// ctxt, else the owner's newest) into out: its length, 0 when none.
size_t ssl_cert_psk_text(uint32_t owner, ymra_ssl_ctxt_handle ctxt, char *out, size_t size);

// The handshake input of a TLS connection: ssl_reframe_start makes it
// (false when it cannot be had), ssl_reframe_end lets it pass what it holds
// and go once empty (the handshake is over), ssl_reframe_free frees it.
// ssl_reframe_held: raw bytes it holds that the library has not read yet,
// as good as bytes waiting on the socket.
bool ssl_reframe_start(ymra_ssl_io_ctx *io);
void ssl_reframe_end(ymra_ssl_io_ctx *io);
void ssl_reframe_free(ymra_ssl_io_ctx *io);
int32_t ssl_reframe_held(const ymra_ssl_io_ctx *io);

// The library callbacks.
int ymra_ssl_io_recv(ssl_lib::Conn *conn, char *buf, int size, void *io_ctx);
int ymra_ssl_io_send(ssl_lib::Conn *conn, char *buf, int size, void *io_ctx);
int ymra_ssl_verify_cb(int preverify, ssl_lib::VerifyStore *store);
unsigned int ymra_ssl_psk_client_cb(ssl_lib::Conn *conn, const char *hint, char *identity, unsigned int identity_max,
                                    unsigned char *key, unsigned int key_max);
// The PSK text's parts: identity (may be empty) and key digits; false when
// the text is not "identity:hex" or "hex" with an even digit count.
bool ssl_psk_text_valid(const char *text, size_t len);

void ssl_sleep_ms(uint32_t ms);
