/*
 * IPC router wire format: the two header versions, the 20-byte control
 * messages and the HELLO checksum. Pure byte encoding, shared by this
 * processor's router and the modem processor's router so that both write
 * and read the same bytes. All fields are little-endian.
 */
#ifndef IPC_ROUTER_WIRE_H
#define IPC_ROUTER_WIRE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define IPC_ROUTER_VERSION_1 1u
#define IPC_ROUTER_VERSION_3 3u
#define IPC_ROUTER_V1_HEADER_SIZE 32u
#define IPC_ROUTER_V3_HEADER_SIZE 16u
#define IPC_ROUTER_V3_NAME_OPTION_WORDS 3u
#define IPC_ROUTER_V3_OPTION_NAME 8u
#define IPC_ROUTER_MAX_HEADER_SIZE 32u
#define IPC_ROUTER_HEADROOM 32u

#define IPC_ROUTER_MSG_DATA 1u
#define IPC_ROUTER_MSG_HELLO 2u
#define IPC_ROUTER_MSG_BYE 3u
#define IPC_ROUTER_MSG_NEW_SERVER 4u
#define IPC_ROUTER_MSG_REMOVE_SERVER 5u
#define IPC_ROUTER_MSG_REMOVE_CLIENT 6u
#define IPC_ROUTER_MSG_RESUME_TX 7u
#define IPC_ROUTER_MSG_DATA_TO_NAME 8u

#define IPC_ROUTER_NODE_UNKNOWN 0xFFFFFFFFu
#define IPC_ROUTER_CONTROL_PORT 0xFFFFFFFEu
#define IPC_ROUTER_PORT_RESERVED_FIRST 0xFFFFFFF0u
#define IPC_ROUTER_APPS_NODE 2u
#define IPC_ROUTER_MODEM_NODE 0u

#define IPC_ROUTER_CONTROL_MSG_SIZE 20u
#define IPC_ROUTER_HELLO_MAGIC 0xE110u
#define IPC_ROUTER_HELLO_VERSIONS 10u /* bits 1 and 3: versions 1 and 3 */

/* Header-decode results. */
#define IPC_ROUTER_WIRE_OK 0
#define IPC_ROUTER_WIRE_BAD_VERSION 1
#define IPC_ROUTER_WIRE_MALFORMED 4
#define IPC_ROUTER_WIRE_SHORT 5

typedef struct ipc_router_header_type {
  uint32_t version;
  uint32_t type;
  uint32_t src_node;
  uint32_t src_port;
  uint32_t confirm_rx;
  uint32_t size;
  uint32_t dst_node;
  uint32_t dst_port;
} ipc_router_header_type;

static inline uint32_t ipcr_le32(const uint8_t *p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
static inline uint16_t ipcr_le16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }
static inline void ipcr_put32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}
static inline void ipcr_put16(uint8_t *p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}

/* A type 8 message whose name does not fit 16 bits carries the full name in
 * an option word group. */
static inline int ipc_router_wire_needs_name_option(const ipc_router_header_type *h) {
  return h->type == IPC_ROUTER_MSG_DATA_TO_NAME && (h->dst_node >= 0x10000u || h->dst_port >= 0x10000u);
}

/* Bytes the encoded header takes: 32 (v1), 16 or 28 (v3); 0 for another
 * version. */
static inline uint32_t ipc_router_wire_header_size(const ipc_router_header_type *h) {
  if (h->version == IPC_ROUTER_VERSION_1) return IPC_ROUTER_V1_HEADER_SIZE;
  if (h->version != IPC_ROUTER_VERSION_3) return 0;
  return IPC_ROUTER_V3_HEADER_SIZE + (ipc_router_wire_needs_name_option(h) ? 4u * IPC_ROUTER_V3_NAME_OPTION_WORDS : 0u);
}

/* Writes the header into out (room for ipc_router_wire_header_size bytes);
 * returns the bytes written, 0 for an unknown version. */
static inline uint32_t ipc_router_wire_encode_header(const ipc_router_header_type *h, uint8_t *out) {
  if (h->version == IPC_ROUTER_VERSION_1) {
    const uint32_t w[8] = {h->version, h->type, h->src_node, h->src_port,
                           h->confirm_rx, h->size, h->dst_node, h->dst_port};
    for (int i = 0; i < 8; i++) ipcr_put32(out + 4 * i, w[i]);
    return IPC_ROUTER_V1_HEADER_SIZE;
  }
  if (h->version != IPC_ROUTER_VERSION_3) return 0;
  const int opt = ipc_router_wire_needs_name_option(h);
  out[0] = IPC_ROUTER_VERSION_3;
  out[1] = (uint8_t)h->type;
  out[2] = h->confirm_rx ? 1u : 0u;
  out[3] = opt ? (uint8_t)IPC_ROUTER_V3_NAME_OPTION_WORDS : 0u;
  ipcr_put32(out + 4, h->size);
  ipcr_put16(out + 8, (uint16_t)h->src_node);
  ipcr_put16(out + 10, (uint16_t)h->src_port);
  ipcr_put16(out + 12, opt ? 0xFFFFu : (uint16_t)h->dst_node);
  ipcr_put16(out + 14, opt ? 0xFFFFu : (uint16_t)h->dst_port);
  if (!opt) return IPC_ROUTER_V3_HEADER_SIZE;
  out[16] = (uint8_t)IPC_ROUTER_V3_NAME_OPTION_WORDS;
  out[17] = (uint8_t)IPC_ROUTER_V3_OPTION_NAME;
  ipcr_put16(out + 18, 0);
  ipcr_put32(out + 20, h->dst_node);
  ipcr_put32(out + 24, h->dst_port);
  return IPC_ROUTER_V3_HEADER_SIZE + 4u * IPC_ROUTER_V3_NAME_OPTION_WORDS;
}

/* Reads a header from the first len bytes of in. On success *consumed is
 * the header's size on the wire (options included). */
static inline int ipc_router_wire_decode_header(const uint8_t *in, size_t len, ipc_router_header_type *h,
                                                uint32_t *consumed) {
  if (len < 1) return IPC_ROUTER_WIRE_SHORT;
  if (in[0] == IPC_ROUTER_VERSION_1) {
    if (len < IPC_ROUTER_V1_HEADER_SIZE) return IPC_ROUTER_WIRE_SHORT;
    h->version = ipcr_le32(in);
    h->type = ipcr_le32(in + 4);
    h->src_node = ipcr_le32(in + 8);
    h->src_port = ipcr_le32(in + 12);
    h->confirm_rx = ipcr_le32(in + 16);
    h->size = ipcr_le32(in + 20);
    h->dst_node = ipcr_le32(in + 24);
    h->dst_port = ipcr_le32(in + 28);
    if (h->version != IPC_ROUTER_VERSION_1) return IPC_ROUTER_WIRE_BAD_VERSION;
    *consumed = IPC_ROUTER_V1_HEADER_SIZE;
    return IPC_ROUTER_WIRE_OK;
  }
  if (in[0] != IPC_ROUTER_VERSION_3) return IPC_ROUTER_WIRE_BAD_VERSION;
  if (len < IPC_ROUTER_V3_HEADER_SIZE) return IPC_ROUTER_WIRE_SHORT;
  h->version = IPC_ROUTER_VERSION_3;
  h->type = in[1];
  h->confirm_rx = in[2] & 1u;
  uint32_t opt_words = in[3];
  h->size = ipcr_le32(in + 4);
  h->src_node = ipcr_le16(in + 8);
  h->src_port = ipcr_le16(in + 10);
  h->dst_node = ipcr_le16(in + 12);
  h->dst_port = ipcr_le16(in + 14);
  size_t off = IPC_ROUTER_V3_HEADER_SIZE;
  while (opt_words != 0) {
    if (len < off + 4) return IPC_ROUTER_WIRE_SHORT;
    uint32_t olen = in[off];
    const uint32_t otype = in[off + 1];
    off += 4;
    if (olen == 0) return IPC_ROUTER_WIRE_MALFORMED;
    olen--;
    opt_words--;
    if (otype == IPC_ROUTER_V3_OPTION_NAME && h->type == IPC_ROUTER_MSG_DATA_TO_NAME && olen >= 2 &&
        opt_words >= 2) {
      if (len < off + 8) return IPC_ROUTER_WIRE_SHORT;
      h->dst_node = ipcr_le32(in + off);
      h->dst_port = ipcr_le32(in + off + 4);
      off += 8;
      olen -= 2;
      opt_words -= 2;
    }
    while (olen != 0 && opt_words != 0) {
      if (len < off + 4) return IPC_ROUTER_WIRE_SHORT;
      off += 4;
      olen--;
      opt_words--;
    }
  }
  *consumed = (uint32_t)off;
  return IPC_ROUTER_WIRE_OK;
}

/* Ones'-complement sum of the ten 16-bit halves of a control message. */
static inline uint32_t ipc_router_hello_checksum(const uint8_t msg[IPC_ROUTER_CONTROL_MSG_SIZE]) {
  uint32_t sum = 0;
  for (int i = 0; i < 10; i++) sum += ipcr_le16(msg + 2 * i);
  while (sum >= 0x10000u) sum = (sum & 0xFFFFu) + (sum >> 16);
  return (~sum) & 0xFFFFu;
}

/* Writes the 20-byte control message {cmd, w1, w2, w3, w4}. */
static inline void ipc_router_control_encode(uint8_t out[IPC_ROUTER_CONTROL_MSG_SIZE], uint32_t cmd,
                                             uint32_t w1, uint32_t w2, uint32_t w3, uint32_t w4) {
  ipcr_put32(out, cmd);
  ipcr_put32(out + 4, w1);
  ipcr_put32(out + 8, w2);
  ipcr_put32(out + 12, w3);
  ipcr_put32(out + 16, w4);
}

/* The HELLO this system sends: versions 1 and 3, checksum in word 1. */
static inline void ipc_router_hello_build(uint8_t out[IPC_ROUTER_CONTROL_MSG_SIZE]) {
  ipc_router_control_encode(out, IPC_ROUTER_MSG_HELLO, IPC_ROUTER_HELLO_MAGIC, IPC_ROUTER_HELLO_VERSIONS, 0, 0);
  ipcr_put32(out + 4, ipc_router_hello_checksum(out));
}

/* An intact HELLO sums back to the magic value. */
static inline int ipc_router_hello_intact(const uint8_t msg[IPC_ROUTER_CONTROL_MSG_SIZE]) {
  return ipc_router_hello_checksum(msg) == IPC_ROUTER_HELLO_MAGIC;
}

#ifdef __cplusplus
}
#endif
#endif
