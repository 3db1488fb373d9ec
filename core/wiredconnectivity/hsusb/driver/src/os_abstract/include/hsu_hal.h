/*
 * Access layer of the high-speed USB controller's wrapper registers: one
 * table of operations by slot number, through which callers read and
 * change single register fields without knowing the layout, and access to
 * the ULPI PHY registers through the controller's viewport.
 *
 * Three core records; only core 0 exists (base 0x01A00000, one ULPI port of
 * type 0). Every operation takes the core index first. A failing operation
 * stores its code in the core's status byte (and the ULPI operations
 * return it); a succeeding one leaves the byte as it was.
 *
 * Decisions: the default of a slot no layer fills sets status 1 and answers
 * 0 (slot 44, a pipe number, answers 0x1F). Slots 32 to 35 (bits 8 and 9 of
 * 0x9C) come with the version-5 layer, so that only 12, 13 and 46 to 71
 * stay unsupported. An operation on a core without registers sets status 1
 * and touches nothing.
 *
 * Set, clear and modify mask interrupts around their read-modify-write and
 * may be called from any context; the ULPI operations busy-wait and belong
 * to thread context.
 */
#ifndef HSU_HAL_H
#define HSU_HAL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  HSU_HAL_OK = 0,
  HSU_HAL_NOT_SUPPORTED = 1,
  HSU_HAL_BAD_PORT = 2,
  HSU_HAL_NOT_ULPI = 3,
  HSU_HAL_TIMEOUT = 4,
};
#define HSU_HAL_CORES 3u
#define HSU_HAL_SLOTS 112u
#define HSU_HAL_VERSION 8u
#define HSU_HAL_CORE0_BASE 0x01A00000u
/* Slot 43: bit 13 of 0x9C, the controller's BAM path (set: disabled). */
#define HSU_HAL_SLOT_BAM_DISABLE 43u

/* Builds the table once; later calls do nothing. */
void hsu_hal_init(void);
/* The table's version (0 before hsu_hal_init). */
uint16_t hsu_hal_version(void);
/* Runs operation slot (1-112) on core with up to three arguments, as the
 * slot's row says: a field read returns the field; a set/clear takes a
 * flag in a (non-zero sets); a modify takes the value in a; slot 2 takes
 * (port, register, uint8_t *out) and slot 3 (port, register, value); slots
 * 44, 45 and 72-75 take the endpoint number in a (45: the pipe number in
 * b, the direction flag of 44/45 in c). An unknown slot sets status 1. */
uint32_t hsu_hal_op(uint32_t slot, uint32_t core, uintptr_t a, uintptr_t b, uintptr_t c);
/* The core's status byte. */
uint8_t hsu_hal_status(uint32_t core);

/* Register primitives on the core's base. */
uint32_t hsu_hal_reg_read(uint32_t core, uint32_t offset, uint32_t mask);
void hsu_hal_reg_set_bits(uint32_t core, uint32_t offset, uint32_t bits);
void hsu_hal_reg_clear_bits(uint32_t core, uint32_t offset, uint32_t bits);
void hsu_hal_reg_modify(uint32_t core, uint32_t offset, uint32_t mask, uint32_t value);
void hsu_hal_reg_write(uint32_t core, uint32_t offset, uint32_t value);
uint32_t hsu_hal_reg_read_whole(uint32_t core, uint32_t offset);

#ifdef __cplusplus
}
#endif
#endif
