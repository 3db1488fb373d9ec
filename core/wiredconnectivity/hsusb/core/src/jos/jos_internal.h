// The OS layer's calls among its own files and for its tests.
#ifndef JOS_INTERNAL_H
#define JOS_INTERNAL_H

#include <stdint.h>

#include "hsusb_shared.h"

extern "C" {

struct JosMemStats {
  uint32_t dma_bytes_in_use;
  uint32_t dma_blocks_in_use;
  uint32_t free_list_count;
  uint32_t free_list_max;
  uint32_t descriptors_created;
  uint32_t dma_blocks_max;
  uint32_t dma_bytes_max;
  uint32_t ram_in_use;
  uint32_t ram_max;
  uint32_t pool_item_bytes;  // bytes taken from pool 0 for items
};

int pool_init(uint32_t index, uintptr_t virt, uint32_t phys, uint32_t size);
int pool_alloc(uint32_t size, uintptr_t *virt, uint32_t *phys, uint32_t index);
uintptr_t memp_item_alloc(uint32_t capacity);
void *jos_block_alloc(uint32_t size, uint32_t flags);
void jos_block_free(void *p);
const JosMemStats *jos_mem_stats(void);
uint32_t jos_pool_cursor(uint32_t index);
uint32_t jos_class_in_use(uint32_t cls);

int hsu_os_sync_init(void);
void hsu_os_sync_uninit(void);
int jos_sync_init(void);
void jos_sync_uninit(void);
int hsu_os_init(void);
void hsu_os_uninit(void);
int jos_init(const jos_mem_options_t *opts);
void jos_uninit(void);
}

#endif
