/*
 * The crash-dump layout the image and the boot loader share: the dump
 * cookie in on-chip memory, the dump tables the image publishes there, and
 * the crash record and failure-reason text at their fixed places in RAM.
 * The image writes these structures, the boot loader only reads them after
 * a reset, so this header is the one description of the shared format; it
 * belongs to the firmware (library crash_dump_layout, header only) and the
 * boot loader includes it. All words are little-endian; all addresses are
 * physical.
 *
 * Dump table (1544 bytes): u32 version 0x200000, u32 entry count (at most
 * 32), then 32 entries of 48 bytes: u32 id at +0, u32 type at +36, u64
 * address at +40. The top-level table has one entry of type 1 whose
 * address is the second-level table; the entries of the second-level table
 * (type 0) point at region descriptors.
 *
 * Region descriptor (56 bytes): u64 address at +40, u64 size at +48; the
 * other bytes are zero.
 */
#ifndef CRASH_DUMP_H
#define CRASH_DUMP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Always-on on-chip memory; it keeps its contents across a chip reset. */
#define BOOT_IMEM_BASE 0x08600000u
#define BOOT_IMEM_SIZE 0x00029000u

/* The dump cookie: the boot loader leaves "SYDB" there when it takes dumps;
 * the image replaces it with the physical address of its top-level table. */
#define BOOT_DUMP_COOKIE_PA 0x08628010u
#define BOOT_DUMP_COOKIE_SYDB 0x42445953u
/* What a planned reset leaves there: the next boot is a normal one. */
#define BOOT_DUMP_COOKIE_NORMAL 0u

/* The programming flag the boot loader leaves in the always-on memory for
 * the file-programming boot: bytes 04 06 24 19, then the mode byte (0x10
 * the UART log only; 0x20, 0x21, 0x31, 0x41, 0x51 programming). */
#define BOOT_XFP_FLAG_PA 0x08628A95u
#define BOOT_XFP_FLAG_BYTES 5u

/* The boot-mode register: the chip keeps it across a reset (not across a
 * power-off), and the boot loader reads it at the next boot. The image
 * writes it only through the secure register write. The download-mode
 * cookie of the secure register write's description lies at 0x0193D100;
 * the boot chain of this board reads 0x0193C000, so the cookie is written
 * here. */
#define BOOT_MODE_REG_PA 0x0193C000u
#define BOOT_MODE_NORMAL 0u
#define BOOT_MODE_EMERGENCY_DOWNLOAD 1u
#define BOOT_MODE_DOWNLOAD 0x10u

#define BOOT_DUMP_TABLE_VERSION 0x200000u
#define BOOT_DUMP_TABLE_MAX_ENTRIES 32u
#define BOOT_DUMP_ENTRY_BYTES 48u
#define BOOT_DUMP_ENTRY_WORDS 12u
#define BOOT_DUMP_TABLE_BYTES (8u + BOOT_DUMP_TABLE_MAX_ENTRIES * BOOT_DUMP_ENTRY_BYTES)
#define BOOT_DUMP_OFF_VERSION 0u
#define BOOT_DUMP_OFF_COUNT 4u
#define BOOT_DUMP_OFF_ENTRIES 8u
#define BOOT_DUMP_ENTRY_ID 0u
#define BOOT_DUMP_ENTRY_TYPE 36u
#define BOOT_DUMP_ENTRY_ADDR 40u
#define BOOT_DUMP_TYPE_REGION 0u
#define BOOT_DUMP_TYPE_TABLE 1u

#define BOOT_DUMP_DESC_BYTES 56u
#define BOOT_DUMP_DESC_ADDR 40u
#define BOOT_DUMP_DESC_SIZE 48u

/* Region ids of the second-level table. */
#define BOOT_DUMP_ID_PRODUCT_BUFFER 0u
#define BOOT_DUMP_ID_CRASH_RECORD 1u

/* The error-fatal crash record, at a fixed place at the end of the image's
 * data, so the boot loader finds it even after a crash that came before the
 * dump tables were published. */
#define BOOT_CRASH_RECORD_PA 0x813BE000u
#define BOOT_CRASH_RECORD_BYTES 0x458u
/* The failure-reason text: 90 bytes that the boot chain reserves in shared
 * memory, between the fixed items and the default area, where every
 * processor and the boot loader find it at the same address. The error
 * service writes at most 80 of them, a peer's reason up to 90. */
#define BOOT_SFR_PA 0x87C02F00u
#define BOOT_SFR_BYTES 90u

/* Fields of the crash record the boot loader reports. */
#define BOOT_CR_FORMAT_VERSION 0x000u
#define BOOT_CR_THREAD_ID 0x0B4u
#define BOOT_CR_LINE 0x0BCu
#define BOOT_CR_FILE 0x0E0u
#define BOOT_CR_FILE_BYTES 50u
#define BOOT_CR_MESSAGE 0x112u
#define BOOT_CR_MESSAGE_BYTES 80u
#define BOOT_CR_PARAM 0x164u
#define BOOT_CR_AUX_MESSAGE 0x1C0u
#define BOOT_CR_AUX_MESSAGE_BYTES 80u
#define BOOT_CR_RECORD 0x2D4u

/* A fault in the kernel's own mode, as the kernel's fault path hands it to
 * the board (hw_keep_abort) for the next boot: a fixed 64-byte record,
 * little-endian words at the offsets below, the faulting thread's name
 * NUL-padded. It is written from the fault's signal context, so it is
 * built whole in a fixed buffer and written once. */
#define BOOT_KABORT_BYTES 64u
#define BOOT_KABORT_MAGIC 0x5442414Bu /* "KABT" */
#define BOOT_KABORT_OFF_MAGIC 0u
#define BOOT_KABORT_OFF_CODE 4u
#define BOOT_KABORT_OFF_THREAD 8u
#define BOOT_KABORT_OFF_ADDRESS 12u
#define BOOT_KABORT_OFF_STATE 16u
#define BOOT_KABORT_OFF_NAME 20u
#define BOOT_KABORT_NAME_BYTES 32u

#ifdef __cplusplus
}
#endif
#endif
