/*
 * Shared memory with the other processors: numbered items in the default
 * area (one allocation table entry per id, one bump allocator) and in the
 * partitions reserved for a pair of processors (item headers with a canary,
 * uncached items growing up, cached items growing down), the version check
 * between processors and the chip's hardware mutexes.
 *
 * None of these calls may be made from an interrupt handler: allocation and
 * lookup take lock 3 (this processor's spinlock mutex and hardware mutex 3).
 * Returned addresses are host pointers into simulated physical memory.
 */
#ifndef SMEM_H
#define SMEM_H

#include <stdint.h>

#include "smem_layout.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of smem_alloc_ex / smem_get_addr_ex. */
#define SMEM_STATUS_SUCCESS 0
#define SMEM_STATUS_OUT_OF_RESOURCES (-1)
#define SMEM_STATUS_INVALID_PARAM (-2)
#define SMEM_STATUS_PARTITION_FULL (-3)
#define SMEM_STATUS_NOT_FOUND (-4)
#define SMEM_STATUS_SIZE_MISMATCH (-6)

#define SMEM_INVALID_HOST 0xFFFFu  /* remote_host for the default area */
#define SMEM_FLAG_CACHED 0x80000000u
#define SMEM_FLAG_XPORT 0x40000000u /* set by channel and G-Link callers */

#define SMEM_LOCK_LOG 2u
#define SMEM_LOCK_ALLOC 3u

#define SMEM_STATE_UNINIT 0u
#define SMEM_STATE_INITIALIZED 3u

#define SMEM_VERSION_ID 0x000B2002u
#define SMEM_VERSION_MASK 0xFFFF0000u
#define SMEM_NUM_HOSTS 8u

typedef struct smem_alloc_params {
  uint16_t remote_host;
  uint16_t smem_type;
  uint32_t size;
  void *buffer;
  uint32_t flags;
} smem_alloc_params;

void smem_init(void);
void *smem_alloc(uint32_t smem_type, uint32_t size);
void *smem_get_addr(uint32_t smem_type, uint32_t *size);
int32_t smem_alloc_ex(smem_alloc_params *params);
int32_t smem_get_addr_ex(smem_alloc_params *params);
uint32_t smem_version_set(uint32_t smem_type, uint32_t version, uint32_t mask);
uint32_t smem_get_partition_size(uint32_t host);
uint32_t smem_get_num_hosts(void);

void smem_hw_mutex_lock(uint32_t lock);
void smem_hw_mutex_unlock(uint32_t lock);
uint32_t smem_hw_mutex_owner(uint32_t lock);

/* The kernel layer's spinlock front-end over the hardware mutexes. */
void smem_spin_lock(uint32_t lock);
void smem_spin_unlock(uint32_t lock);

/* Physical base and size of shared memory (after initialisation). */
uint32_t smem_phys_base(void);
uint32_t smem_size(void);
uint32_t smem_state(void);

#ifdef __cplusplus
}
#endif
#endif
