/*
 * Buffering modes of the modem's traffic and the ring of compressed entries.
 *
 * In streaming mode (0) the forwarding task sends each modem record to the
 * tool as it comes. In threshold (1) and circular (2) mode the records are
 * staged, compressed as one LZ4 block per entry and kept in the ring until
 * a drain sends them as 0x9B packets: threshold mode refuses new entries
 * while the ring is full, circular mode drops the oldest whole entries.
 *
 * Entry layout in the ring (4-byte aligned, (length + 8 + 3) & ~3 bytes):
 *   u8 marker (0xA3 being written, 0xA0 complete, 0xA1 wrap: continue at
 *   offset 0, 0xA5 dropped), u8 0x9B, u16 compressed length, u8 kind, u8 0,
 *   u16 1, the LZ4 block. Bytes 1 .. 7 + length are the packet to the tool.
 *
 * Ownership: the ring and the staging area are this module's, guarded by
 * one mutex ("MUTEX_DIAG_COMPRESSION"), a leaf: the drain frames an entry
 * under it into its own buffer and sends it after dropping it.
 *
 * Decisions:
 * - The staging area holds DIAG_COMPRESS_STAGE_BYTES (8 KiB, the largest
 *   datagram the modem's data record receives, so every forwarded chain
 *   fits), and its compressed entry framed twice over still fits the
 *   tool's three-item transmit chain. The ring holds 256 KiB. The marks
 *   (percent x ring / 100) and the threshold-mode staging limit (half the
 *   ring) scale with it.
 * - An entry that would reach the ring's end exactly wraps: reaching the
 *   end is enough.
 * - The power vote is recorded only (no power-resource framework yet).
 */
#ifndef DIAG_BUFFERING_H
#define DIAG_BUFFERING_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DIAG_TX_MODE_STREAMING 0u
#define DIAG_TX_MODE_THRESHOLD 1u
#define DIAG_TX_MODE_CIRCULAR 2u
#define DIAG_TX_MODE_HI_WM_DEFAULT 95u
#define DIAG_TX_MODE_LO_WM_DEFAULT 0u

#define DIAG_COMPRESS_STAGE_BYTES 8192u
#define DIAG_COMPRESS_RING_BYTES 262144u
#define DIAG_COMPRESS_ENTRY_HDR 8u
#define DIAG_COMPRESSED_PKT_CODE 0x9Bu
#define DIAG_COMPRESS_MARK_WRITING 0xA3u
#define DIAG_COMPRESS_MARK_DONE 0xA0u
#define DIAG_COMPRESS_MARK_WRAP 0xA1u
#define DIAG_COMPRESS_MARK_DROPPED 0xA5u

/* ---- buffering mode ------------------------------------------------------ */
/* Start-up state: streaming, high mark 95 %, low mark 0 %. */
void diag_tx_mode_init(void);
/* Sets and applies a mode (0..2); a larger one is refused with a debug
 * message. Returns the mode in force. */
uint8_t diag_set_tx_mode(uint8_t mode);
uint8_t diag_get_tx_mode(void);
/* Accepted when above the low mark and below 95; the mark in force. */
uint8_t diag_set_hi_wm(uint8_t percent);
/* Accepted when below the high mark; the mark in force. */
uint8_t diag_set_lo_wm(uint8_t percent);
uint8_t diag_get_hi_wm(void);
uint8_t diag_get_lo_wm(void);
/* The marks in bytes of the ring. */
uint32_t diag_hi_wm_bytes(void);
uint32_t diag_lo_wm_bytes(void);
/* Asks for a drain of the buffered entries and wakes the forwarding. */
void diag_tx_mode_drain(void);
/* Takes (and clears) a pending drain request. */
int diag_tx_mode_drain_take(void);
/* Re-applies the settings of the mode in force. */
void diag_config_tx_mode(void);
/* The forwarding path's hooks: resume wakes the forwarding (a mode change,
 * a drain request); announce tells the modem a mode was applied (control
 * message 3 with the voting flag). Either may be null. */
typedef void (*diag_tx_mode_resume_fn)(void);
typedef void (*diag_tx_mode_announce_fn)(uint8_t mode, uint8_t voting);
void diag_tx_mode_hooks_set(diag_tx_mode_resume_fn resume, diag_tx_mode_announce_fn announce);

/* ---- compressed ring ----------------------------------------------------- */
void diagcompressed_buffer_init(void);
/* Stage results */
#define DIAG_STAGE_OK 0
#define DIAG_STAGE_NO_ROOM (-1)  /* the input does not fit the staging area */
#define DIAG_STAGE_REFUSED (-2)  /* threshold mode, ring full: the entry was not kept */
#define DIAG_STAGE_STREAMING (-3)
/* Appends input to the staging area; finish compresses what is staged
 * into a new entry (an empty staging area makes none). */
int diagcompressed_buffer_stage(const uint8_t *data, uint32_t length, int finish);
/* Space left in the staging area. */
uint32_t diagcompressed_buffer_stage_room(void);
/* 1 unless the mode is threshold and half the ring or more is buffered. */
int diag_compress_can_stage(void);
/* Sends the oldest complete entry through send (a whole frame; 0 when the
 * port has no room now): 1 an entry went, 0 nothing to send, -1 the send
 * was refused (the entry stays). */
typedef int (*diag_compress_send_fn)(const uint8_t *frame, uint32_t len);
int diagcompressed_buffer_drain(diag_compress_send_fn send);
/* Bytes held in the ring (entries, headers, padding and wrap fill). */
uint32_t diagcompressed_buffer_bytes(void);
/* Drops everything held and staged (streaming mode again). */
void diagcompressed_buffer_reset(void);
typedef struct diag_compress_stats {
  uint32_t staged;       /* input bytes staged for the current entry */
  uint32_t allocs;       /* entries made */
  uint32_t refused;      /* entries refused (threshold mode, ring full) */
  uint32_t wraps;
  uint32_t dropped;      /* entries dropped by overwriting */
  uint32_t dropped_bytes;
  uint32_t sent;         /* entries sent to the tool */
} diag_compress_stats;
void diagcompressed_buffer_stats(diag_compress_stats *out);

/* ---- transport and buffering commands (subsystem 18) ---------------------- */
void diag_buffering_cmds_register(void);

#ifdef __cplusplus
}
#endif
#endif
