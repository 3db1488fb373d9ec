/*
 * What the secure-socket service offers beside its objects and
 * connections: entry points of its callers, convenience operations built
 * on them, and small platform operations other subsystems use (signals,
 * tick conversion, socket sets, receive filters, send buffers,
 * hexadecimal text).
 */
#ifndef PLIX_SSL_SERVICES_H
#define PLIX_SSL_SERVICES_H

#include <stddef.h>
#include <stdint.h>

#include "plix_socket.h"
#include "zelt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- entry points ---- */
/* -2 when data or length is 0 (deleting is SSL_cert_delete), else
 * SSL_cert_store. */
int32_t SSL_cert_store_data(const char *name, uint32_t type, const uint8_t *data, uint32_t len);
/* Deletes a stored credential (and its session files): SSL_cert_store
 * without data. */
int32_t SSL_cert_delete(const char *name, uint32_t type);
/* 1 when the object was made by the module module_id, else 0. */
int plix_ssl_obj_owned_by(uint32_t obj, uint32_t module_id);
/* 0 when an open IP-stack socket carries the handle and records the module
 * module_id as its owner, else -1. */
int32_t plix_sock_owned_by(int32_t socket, uint32_t module_id);
/* The calling module's identity (id, and its instance) and whether the
 * object (kind 0) or connection (kind 1) is its own: 0, or -1 when the
 * identity cannot be read or the handle is another's. */
int32_t plix_ssl_check_caller(uint32_t kind, uint32_t handle, uint32_t *module_id, void **module);

/* ---- convenience operations ---- */
/* An object of role 1 (needs a certificate name) or 2, with the named
 * type-1 credential loaded when a name is given: 0 and *handle, else -1
 * (nothing left behind). */
int32_t plix_ssl_obj_with_cert(uint32_t *handle, const char *cert_name, uint32_t role);
/* A TLS connection on obj attached to socket: 0 and *handle, else -1. */
int32_t plix_ssl_con_on_socket(uint32_t obj, int32_t socket, uint32_t *handle);
/* The same, connected: 0 only when Connect answered -20007 (all checks
 * passed); else the connection is shut down and -1. */
int32_t plix_ssl_connect_socket(uint32_t obj, int32_t socket, uint32_t *handle);
/* 0 when Accept answers -20007, else -1. */
int32_t plix_ssl_accept_check(uint32_t con);

/* ---- signals ---- */
/* Waits for all of bits: 0 (-1 without a signal). */
int32_t plix_ssl_signal_wait_all(zelt_signal_t *sig, uint32_t bits);
int32_t plix_ssl_signal_set(zelt_signal_t *sig, uint32_t bits);
int32_t plix_ssl_signal_clear(zelt_signal_t *sig, uint32_t bits);
/* value in unit (the counter's units of timetick.h) as counter ticks. */
uint64_t plix_ssl_time_to_ticks(uint64_t value, uint32_t unit);

/* ---- socket sets (the socket API's; null arguments give -1) ---- */
int32_t plix_ssl_fd_zero(plix_fd_set_t *set);
int32_t plix_ssl_fd_remove(int32_t socket, plix_fd_set_t *set);
int32_t plix_ssl_fd_add(int32_t socket, plix_fd_set_t *set);
/* The socket API's answer: nonzero when socket is in the set. */
int32_t plix_ssl_fd_test(int32_t socket, plix_fd_set_t *set);
/* Waits for readability only (no write or exception set). */
int32_t plix_ssl_select(plix_fd_set_t *read_set, int32_t timeout_ms);

/* ---- receive filters ---- */
/* kind 0 allows and 3 denies the address (family 0 IPv4, 1 IPv6, as text);
 * kind 1 allows and 4 denies the local ports first..first+range-1. */
typedef struct plix_ssl_filter_req {
  uint32_t kind;
  uint32_t reserved0; /* 0 */
  uint16_t first;
  uint16_t second;
  uint32_t family;
  uint32_t reserved1; /* 0 */
  char address[48];   /* NUL-terminated */
} plix_ssl_filter_req;
/* The IP stack's answer (0), or -1 for a bad request. */
int32_t plix_ssl_filter_request(const plix_ssl_filter_req *req);

/* ---- send buffers ---- */
/* flags bit 0 clear: a zeroed heap block of len bytes; bit 0 alone: a
 * packet buffer with 88 bytes of head room before len bytes of data room
 * (the pkt_buf); bits 0 and 1: none. */
#define PLIX_SSL_BUF_PACKET 1u
#define PLIX_SSL_BUF_NONE 2u
#define PLIX_SSL_BUF_HEADROOM 88u
void *plix_ssl_buf_alloc(uint32_t len, uint32_t flags);
void plix_ssl_buf_free(void *buf, uint32_t flags);
/* Copies len bytes at offset: the bytes copied, or -1 (no buffer or data,
 * bits 0 and 1, or beyond a heap block's end). */
int32_t plix_ssl_buf_copy(void *buf, uint32_t offset, const void *data, uint32_t len, uint32_t flags);

/* ---- hexadecimal text ---- */
int plix_ssl_hex_digit(char c);   /* 1 for 0-9, a-f, A-F */
int plix_ssl_hex_value(char c);   /* 0..15, -1 for another character */
/* Two digits a byte into n bytes: 0 when all n were filled, -1 at the
 * first character that is no digit. */
int32_t plix_ssl_hex_to_bytes(const char *text, uint8_t *out, size_t n);
/* Skips spaces and tabs; an 'x' starts the value again (so "0x1f" is
 * 31); ends at the first other character. */
uint32_t plix_ssl_hex_number(const char *text);

#ifdef __cplusplus
}
#endif
#endif
