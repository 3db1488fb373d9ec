/*
 * Shared-memory channels as both processors see them: the channel
 * allocation table (item 13, 64 entries of 32 bytes), the shared header of
 * channel c (item 14 + c, two halves) and its FIFO item (338 + c, one ring
 * per half; the edge's host 0 owns the first half and ring). All fields
 * little-endian. Header only; shared by this processor's driver and the
 * modem's stand-in.
 */
#ifndef SMD_WIRE_H
#define SMD_WIRE_H

#include <stdint.h>

#define SMD_ITEM_ALLOC_TABLE 13u
#define SMD_ITEM_HEADER_BASE 14u
#define SMD_ITEM_FIFO_BASE 338u
#define SMD_CHANNELS 64u
#define SMD_ALLOC_ENTRY_SIZE 32u
#define SMD_ALLOC_TABLE_SIZE (SMD_CHANNELS * SMD_ALLOC_ENTRY_SIZE)
#define SMD_NAME_SIZE 20u
#define SMD_NAME_CMP 19u
#define SMD_AE_OFF_NAME 0u
#define SMD_AE_OFF_INDEX 20u
#define SMD_AE_OFF_TYPE 24u
#define SMD_AE_OFF_REFCOUNT 28u
#define SMD_TYPE_EDGE_MASK 0xFFu
#define SMD_TYPE_XFER_SHIFT 8u
#define SMD_TYPE_XFER_MASK 0xF00u
#define SMD_TYPE_RESERVED_MASK 0xF000u
#define SMD_XFER_STREAM 1u
#define SMD_XFER_PACKET 2u

#define SMD_EDGE_APPS_MODEM 0u

/* One half, byte format (20 bytes). */
#define SMD_HALF_SIZE 20u
#define SMD_HEADER_SIZE 40u
#define SMD_H_STATE 0u
#define SMD_H_DTR 4u
#define SMD_H_CTS 5u
#define SMD_H_CD 6u
#define SMD_H_RI 7u
#define SMD_H_FHEAD 8u
#define SMD_H_FTAIL 9u
#define SMD_H_FSTATE 10u
#define SMD_H_FBLOCKREADINTR 11u
#define SMD_H_READ_INDEX 12u
#define SMD_H_WRITE_INDEX 16u

/* One half, word format (44 bytes), on the edges that include the RPM
 * processor (host 6): the same fields in the same order, each a u32. A
 * field is named by its byte-format offset above; this is where it lies
 * in a half of either format. */
#define SMD_HALF_WORD_SIZE 44u
#define SMD_HEADER_WORD_SIZE 88u
#define SMD_WORD_HOST 6u
static inline uint32_t smd_half_field_offset(uint32_t field, int word_format) {
  if (!word_format) return field;
  /* state, DTR, CTS, CD, RI, fHEAD, fTAIL, fSTATE, fBLOCKREADINTR, read, write */
  if (field == SMD_H_STATE) return 0u;
  if (field <= SMD_H_FBLOCKREADINTR) return 4u * (field - SMD_H_DTR + 1u);
  return field == SMD_H_READ_INDEX ? 36u : 40u;
}

/* Stream states. */
#define SMD_SS_CLOSED 0u
#define SMD_SS_OPENING 1u
#define SMD_SS_OPENED 2u
#define SMD_SS_FLUSHING 3u
#define SMD_SS_CLOSING 4u
#define SMD_SS_RESET 5u
#define SMD_SS_RESET_OPENING 6u

#define SMD_FIFO_MIN 1024u
#define SMD_FIFO_MAX 0x20000u

/* The loopback channel. */
#define SMD_LOOPBACK_NAME "LOOPBACK"
#define SMD_LOOPBACK_FIFO 8192u
#define SMD_LOOPBACK_CHUNK 512u

/* Interrupts with the modem (target, interrupt number, line). */
#define SMD_MODEM_OUT_TARGET 2u
#define SMD_MODEM_OUT_INTERRUPT 0u
#define SMD_MODEM_IN_IRQ 57u

#endif
