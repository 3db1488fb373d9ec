/*
 * Wire formats of the IP data path to the modem.
 *
 * Multiplexer frame header (8 bytes, little-endian, at the start of every
 * buffer on either pipe): magic 0x33FC (u16), command options (u8), command
 * (u8), pad (u8; 0 in every frame this side sends, not interpreted on
 * receipt), channel id (u8, 0-8), payload length (u16; 0 in command frames;
 * 0xFFFF in a received data frame: the payload fills the transfer).
 *
 * Open options: bit 1 set means bits 7-6 announce the sender's receive
 * buffer size (0: 2048, 1: 4096, 2: 8192, 3: 16384 bytes).
 *
 * Rmnet multiplexing header (4 bytes, in front of every IP packet on
 * multiplexer channel 0): byte 0 bits 0-5 the pad count (0-3) that makes
 * the packet a multiple of 4 bytes, byte 1 the link's channel number (1-5),
 * bytes 2-3 the padded packet length, most significant byte first.
 */
#ifndef BAM_DMUX_WIRE_H
#define BAM_DMUX_WIRE_H

#include <stdint.h>

#define BAM_DMUX_HDR_SIZE 8u
#define BAM_DMUX_MAGIC 0x33FCu
#define BAM_DMUX_NUM_CHANNELS 9u
#define BAM_DMUX_LEN_REST 0xFFFFu

#define BAM_DMUX_CMD_DATA 0u
#define BAM_DMUX_CMD_OPEN 1u
#define BAM_DMUX_CMD_CLOSE 2u
#define BAM_DMUX_CMD_OPEN_KEEP_POWER 4u

#define BAM_DMUX_OPT_SIZE_ANNOUNCED 0x02u
#define BAM_DMUX_OPT_SIZE_SHIFT 6u
#define BAM_DMUX_OPTS_4096 0x42u /* announced, 4096 bytes */

/* Pipes of the multiplexer's BAM: this side transmits on 4, receives on 5. */
#define BAM_DMUX_TX_PIPE 4u
#define BAM_DMUX_RX_PIPE 5u

/* The 32-bit word the client writes at the start of the transmit headroom. */
#define BAM_DMUX_HEADROOM_SIG 0xF4520BADu
#define BAM_DMUX_HEADROOM 8u

#define RMNET_MUX_HDR_SIZE 4u
#define RMNET_MUX_PAD_MASK 0x3Fu
#define RMNET_FIRST_LINK 1u
#define RMNET_LAST_LINK 5u

/* A2 power handshake: state-bit entries and bits. */
#define BAM_DMUX_SMSM_APPS_ENTRY 0u
#define BAM_DMUX_SMSM_MODEM_ENTRY 1u
#define BAM_DMUX_SMSM_VOTE 0x2u      /* apps entry: this side votes for the A2 */
#define BAM_DMUX_SMSM_A2_ON 0x2u     /* modem entry: the A2 is powered */
#define BAM_DMUX_SMSM_ACK 0x800u     /* either entry: acknowledge toggle */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct bam_dmux_hdr {
  uint16_t magic;
  uint8_t cmd_opts;
  uint8_t cmd;
  uint8_t pad;
  uint8_t ch_id;
  uint16_t len;
} bam_dmux_hdr;

static inline void bam_dmux_hdr_put(uint8_t *b, const bam_dmux_hdr *h) {
  b[0] = (uint8_t)h->magic;
  b[1] = (uint8_t)(h->magic >> 8);
  b[2] = h->cmd_opts;
  b[3] = h->cmd;
  b[4] = h->pad;
  b[5] = h->ch_id;
  b[6] = (uint8_t)h->len;
  b[7] = (uint8_t)(h->len >> 8);
}

static inline bam_dmux_hdr bam_dmux_hdr_get(const uint8_t *b) {
  bam_dmux_hdr h;
  h.magic = (uint16_t)(b[0] | b[1] << 8);
  h.cmd_opts = b[2];
  h.cmd = b[3];
  h.pad = b[4];
  h.ch_id = b[5];
  h.len = (uint16_t)(b[6] | b[7] << 8);
  return h;
}

/* The receive-buffer size an open's options announce; 0 when none. */
static inline uint32_t bam_dmux_announced_size(uint8_t opts) {
  if (!(opts & BAM_DMUX_OPT_SIZE_ANNOUNCED)) return 0;
  return 2048u << ((opts >> BAM_DMUX_OPT_SIZE_SHIFT) & 3u);
}

static inline void rmnet_mux_hdr_put(uint8_t *b, uint8_t pad, uint8_t link, uint16_t padded_len) {
  b[0] = (uint8_t)(pad & RMNET_MUX_PAD_MASK);
  b[1] = link;
  b[2] = (uint8_t)(padded_len >> 8);
  b[3] = (uint8_t)padded_len;
}

#ifdef __cplusplus
}
#endif
#endif
