/*
 * Byte layout of shared memory, as every processor of the chip sees it:
 * the target information record, the fixed items, the default area's heap
 * information and allocation table, the partition table, the partition
 * headers and the item headers. Both this processor's shared-memory driver
 * and the modem-processor stand-in (which lays shared memory out the way the
 * boot chain does) encode and decode through these helpers, so the layout is
 * written down once. All fields are little-endian.
 */
#ifndef SMEM_LAYOUT_H
#define SMEM_LAYOUT_H

#include <stdint.h>
#include <string.h>

/* Chip constants: the top-level control block and its registers. */
#define SMEM_CORE_TOP_CSR_BASE 0x01900000u
#define SMEM_CORE_TOP_CSR_SIZE 0x00040000u
#define SMEM_TARGET_INFO_REG_OFFSET 0x3D000u
#define SMEM_HW_MUTEX_REG_OFFSET 0x5000u
#define SMEM_HW_MUTEX_REG_STRIDE 0x1000u
#define SMEM_NUM_HW_MUTEXES 8u
#define SMEM_HW_MUTEX_VALUE_APPS 1u  /* this processor's lock value */
#define SMEM_HW_MUTEX_VALUE_MODEM 2u

/* Target information record. */
#define SMEM_TARGET_INFO_ID 0x49494953u /* "SIII" */
#define SMEM_TARGET_INFO_SIZE 16u
#define SMEM_TI_OFF_ID 0u
#define SMEM_TI_OFF_SIZE 4u
#define SMEM_TI_OFF_BASE 8u

/* Auxiliary region: the power processor's message RAM. */
#define SMEM_AUX_PHYS_BASE 0x00060000u
#define SMEM_AUX_SIZE 12288u

/* Items. */
#define SMEM_NUM_ITEMS 498u
#define SMEM_ITEM_VERSION 3u
#define SMEM_ITEM_HEAP_INFO 1u
#define SMEM_ITEM_ALLOC_TABLE 2u
#define SMEM_ITEM_SPINLOCK_ARRAY 7u
#define SMEM_ITEM_BARRIER 8u
#define SMEM_FIXED_ITEMS_END 0x21C8u
#define SMEM_FIXED_ITEM_COUNT 9u
#define SMEM_VERSION_SLOTS 32u
#define SMEM_VERSION_SLOT_APPS 8u
#define SMEM_VERSION_SLOT_MODEM 1u

/* The image-version table: one 128-byte row per software image of the
 * chip, laid down by the boot chain; each processor writes its own row. */
#define SMEM_IMAGE_VERSION_TABLE 469u
#define SMEM_IMAGE_VERSION_TABLE_SIZE 4096u
#define SMEM_IMAGE_VERSION_ROW_SIZE 128u
#define SMEM_IMAGE_VERSION_ROWS 32u

/* Heap information (item 1). */
#define SMEM_HEAP_OFF_INITIALIZED 0u
#define SMEM_HEAP_OFF_FREE_OFFSET 4u
#define SMEM_HEAP_OFF_REMAINING 8u

/* Allocation table entry (item 2, 16 bytes per id). */
#define SMEM_ALLOC_ENTRY_SIZE 16u
#define SMEM_AE_OFF_ALLOCATED 0u
#define SMEM_AE_OFF_OFFSET 4u
#define SMEM_AE_OFF_SIZE 8u
#define SMEM_AE_OFF_AUX_BASE 12u

/* Partition table (the last 4 KB of shared memory). */
#define SMEM_TOC_SIZE 4096u
#define SMEM_TOC_MAGIC 0x434F5424u /* "$TOC" */
#define SMEM_TOC_VERSION 1u
#define SMEM_TOC_MAX_ENTRIES 7u
#define SMEM_TOC_HDR_SIZE 32u
#define SMEM_TOC_OFF_MAGIC 0u
#define SMEM_TOC_OFF_VERSION 4u
#define SMEM_TOC_OFF_COUNT 8u
#define SMEM_TOC_ENTRY_SIZE 48u
#define SMEM_TE_OFF_OFFSET 0u
#define SMEM_TE_OFF_SIZE 4u
#define SMEM_TE_OFF_FLAGS 8u
#define SMEM_TE_OFF_HOST0 12u
#define SMEM_TE_OFF_HOST1 14u
#define SMEM_TE_OFF_CACHELINE 16u
#define SMEM_COMMON_HOST 0xFFFEu

/* Partition header (first 32 bytes of a partition). */
#define SMEM_PART_MAGIC 0x54525024u /* "$PRT" */
#define SMEM_PART_HDR_SIZE 32u
#define SMEM_PH_OFF_MAGIC 0u
#define SMEM_PH_OFF_HOST0 4u
#define SMEM_PH_OFF_HOST1 6u
#define SMEM_PH_OFF_SIZE 8u
#define SMEM_PH_OFF_FREE_UNCACHED 12u
#define SMEM_PH_OFF_FREE_CACHED 16u
#define SMEM_PART_ALIGN 4096u

/* Item header inside a partition (16 bytes). */
#define SMEM_ITEM_HDR_SIZE 16u
#define SMEM_ITEM_CANARY 0xA5A5u
#define SMEM_IH_OFF_CANARY 0u
#define SMEM_IH_OFF_ID 2u
#define SMEM_IH_OFF_SIZE 4u
#define SMEM_IH_OFF_PAD_DATA 8u
#define SMEM_IH_OFF_PAD_HDR 10u

/* Processor ids of shared memory. */
#define SMEM_HOST_APPS 0u
#define SMEM_HOST_MODEM 1u
#define SMEM_HOST_RPM 6u
#define SMEM_NUM_PARTITION_HOSTS 7u

#ifdef __cplusplus
extern "C" {
#endif

static inline uint16_t smem_le16(const void *p) {
  const uint8_t *b = (const uint8_t *)p;
  return (uint16_t)(b[0] | b[1] << 8);
}
static inline uint32_t smem_le32(const void *p) {
  const uint8_t *b = (const uint8_t *)p;
  return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}
static inline void smem_put16(void *p, uint16_t v) {
  uint8_t *b = (uint8_t *)p;
  b[0] = (uint8_t)v;
  b[1] = (uint8_t)(v >> 8);
}
static inline void smem_put32(void *p, uint32_t v) {
  uint8_t *b = (uint8_t *)p;
  b[0] = (uint8_t)v;
  b[1] = (uint8_t)(v >> 8);
  b[2] = (uint8_t)(v >> 16);
  b[3] = (uint8_t)(v >> 24);
}

/* Words that another processor writes while this one reads them (FIFO
 * indices, free offsets, allocation flags) are read and written whole, as
 * the bus does for an aligned word. The host is little-endian, like the
 * chip, so the atomic word holds the little-endian value. */
static inline uint32_t smem_shared_load32(const void *p) {
  return __atomic_load_n((const uint32_t *)p, __ATOMIC_ACQUIRE);
}
static inline void smem_shared_store32(void *p, uint32_t v) {
  __atomic_store_n((uint32_t *)p, v, __ATOMIC_RELEASE);
}
static inline void smem_memory_barrier(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

/* The fixed items in table order: {id, size}; offsets follow from sizes. */
#define SMEM_FIXED_ITEM_TABLE \
  {{0, 64}, {3, 128}, {1, 16}, {2, 8192}, {4, 8}, {5, 4}, {6, 200}, {7, 32}, {8, 4}}

/* Offset of fixed item `id` from the start of shared memory; 0xFFFFFFFF when
 * id is not a fixed item. *size receives its size. */
static inline uint32_t smem_fixed_item_offset(uint32_t id, uint32_t *size) {
  static const uint32_t table[SMEM_FIXED_ITEM_COUNT][2] = SMEM_FIXED_ITEM_TABLE;
  uint32_t off = 0;
  for (uint32_t i = 0; i < SMEM_FIXED_ITEM_COUNT; i++) {
    if (table[i][0] == id) {
      if (size) *size = table[i][1];
      return off;
    }
    off += table[i][1];
  }
  return 0xFFFFFFFFu;
}

#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "shared-memory words are accessed whole; the host must be little-endian"
#endif

#ifdef __cplusplus
}
#endif
#endif
