/*
 * Table walker of the simulated MMU: translates a virtual address through
 * the ARMv7-A short-descriptor tables that TTBR0/TTBR1/TTBCR point at in
 * simulated physical memory, checks the domain (DACR) and the access
 * permissions, and decodes the memory type. With the MMU off (SCTLR.M
 * clear) addresses translate flat with every permission.
 *
 * The walker models what the core would do on an access; firmware code on
 * this host reaches its memory through host pointers, so tests and models
 * use the walker to check what the firmware's tables say.
 */
#ifndef HW_MMU_H
#define HW_MMU_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Access kinds; HW_MMU_USER marks an unprivileged access. */
#define HW_MMU_READ 0x0u
#define HW_MMU_WRITE 0x1u
#define HW_MMU_EXEC 0x2u
#define HW_MMU_USER 0x4u

typedef enum hw_mmu_fault {
  HW_MMU_OK = 0,
  HW_MMU_FAULT_TRANSLATION = 1, /* no valid descriptor (fault_level 1 or 2) */
  HW_MMU_FAULT_DOMAIN = 2,      /* domain "no access" (or reserved) */
  HW_MMU_FAULT_PERMISSION = 3,  /* descriptor refuses the access */
} hw_mmu_fault;

typedef enum hw_mmu_memtype {
  HW_MMU_STRONGLY_ORDERED = 0,
  HW_MMU_DEVICE = 1,
  HW_MMU_NORMAL = 2,
  HW_MMU_RESERVED = 3, /* an encoding the architecture leaves undefined */
} hw_mmu_memtype;

/* Cache policy of normal memory (inner and outer). */
#define HW_MMU_POLICY_NONCACHEABLE 0u
#define HW_MMU_POLICY_WB_WA 1u
#define HW_MMU_POLICY_WT 2u
#define HW_MMU_POLICY_WB 3u

typedef struct hw_mmu_result {
  uint32_t fault;       /* hw_mmu_fault */
  uint32_t fault_level; /* 1 or 2 for translation faults, else the level walked */
  uint32_t pa;          /* physical address of va (valid when no translation fault) */
  uint32_t page_size;   /* 4 KiB, 64 KiB, 1 MiB or 16 MiB; 0 when the MMU is off */
  uint32_t descriptor;  /* the final descriptor */
  uint32_t domain;
  uint8_t priv_read, priv_write, user_read, user_write;
  uint8_t xn;           /* execute-never */
  uint8_t not_global;
  uint8_t shareable;
  uint8_t memtype;      /* hw_mmu_memtype */
  uint8_t inner_policy, outer_policy; /* normal memory only */
  uint8_t tex, c, b;
  /* The same bits packed as the firmware's cache attribute:
   * bit 0 S, bit 1 B, bit 2 C, bits 3-5 TEX. */
  uint8_t cache_attr;
} hw_mmu_result;

/* Walks the tables for one access; returns the fault (HW_MMU_OK when the
 * access is allowed). The result is filled as far as the walk got. */
int hw_mmu_translate(uint32_t va, uint32_t access, hw_mmu_result *out);

/* TLB maintenance by address and address-space id: the model keeps no TLB
 * (every translation walks), so these only count. */
void hw_mmu_tlb_invalidate_mva(uint32_t va, uint32_t asid);
uint32_t hw_mmu_tlb_invalidate_count(void);
uint32_t hw_mmu_walk_count(void);

#ifdef __cplusplus
}
#endif
#endif
