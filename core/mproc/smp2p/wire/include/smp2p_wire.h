/*
 * The item of point-to-point state bits, as both processors of a pair see
 * it in their partition of shared memory: a 20-byte header and 16 entries
 * of {16-byte NUL-padded name, u32 value}, all little-endian. Each side
 * writes only its own item. Header only; shared by this processor's driver
 * and the modem's stand-in.
 */
#ifndef SMP2P_WIRE_H
#define SMP2P_WIRE_H

#include <stdint.h>

#define SMP2P_MAGIC 0x504D5324u /* "$SMP" */
#define SMP2P_VERSION 1u
#define SMP2P_VERSION_FAILED 0xFFu
#define SMP2P_FEATURE_SSR_ACK 0x1u
#define SMP2P_ITEM_SIZE 340u
#define SMP2P_ENTRIES 16u
#define SMP2P_MAX_REMOTE_ENTRIES 1024u
#define SMP2P_NAME_LEN 16u
#define SMP2P_ENTRY_SIZE 20u

#define SMP2P_OFF_MAGIC 0u
#define SMP2P_OFF_VERSION 4u /* u8 version, then 3 bytes of features */
#define SMP2P_OFF_FEATURES 5u
#define SMP2P_OFF_WRITER 8u
#define SMP2P_OFF_READER 10u
#define SMP2P_OFF_TOTAL 12u
#define SMP2P_OFF_VALID 14u
#define SMP2P_OFF_FLAGS 16u
#define SMP2P_OFF_ENTRIES 20u

#define SMP2P_FLAG_RESTART_DONE 0x1u
#define SMP2P_FLAG_RESTART_ACK 0x2u

/* This processor's item towards host h, and the item host h writes. */
#define SMP2P_ITEM_APPS_BASE 427u
#define SMP2P_ITEM_MODEM 435u

/* Interrupts with the modem (target, interrupt number, line). */
#define SMP2P_MODEM_OUT_TARGET 2u
#define SMP2P_MODEM_OUT_INTERRUPT 2u
#define SMP2P_MODEM_IN_IRQ 59u

#ifdef __cplusplus
extern "C" {
#endif

/* The version-and-features word of an item (version in the low byte). */
static inline uint32_t smp2p_vf_word(const uint8_t *item) {
  return (uint32_t)item[4] | (uint32_t)item[5] << 8 | (uint32_t)item[6] << 16 | (uint32_t)item[7] << 24;
}
static inline uint8_t *smp2p_entry(uint8_t *item, uint32_t i) {
  return item + SMP2P_OFF_ENTRIES + i * SMP2P_ENTRY_SIZE;
}

#ifdef __cplusplus
}
#endif
#endif
