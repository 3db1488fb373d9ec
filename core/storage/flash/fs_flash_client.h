// Flash client operations (private to the flash device layer): page and
// block requests of one partition, turned into the NAND driver's transfer
// vectors. Pages here are flash pages of the partition.
#ifndef FS_FLASH_CLIENT_H
#define FS_FLASH_CLIENT_H

#include <cstdint>

#include "fs_device.h"

int fs_flash_read_pages(fs_flash_client *c, uint32_t kind, uint32_t page, uint32_t count, void *main, void *spare,
                        uint32_t spare_len);
int fs_flash_write_pages(fs_flash_client *c, uint32_t kind, uint32_t page, uint32_t count, const void *main,
                         const void *spare, uint32_t spare_len);
int fs_flash_erase_block(fs_flash_client *c, uint32_t block);
int fs_flash_block_state(fs_flash_client *c, uint32_t block, uint32_t *state);
int fs_flash_set_block_state(fs_flash_client *c, uint32_t block, uint32_t state);
int fs_flash_copy_page(fs_flash_client *c, uint32_t src, uint32_t dst);
// 1 when the flash page's cells are blank (read raw through the client's
// page buffer): a page torn by a cut program is not.
int fs_flash_page_erased(fs_flash_client *c, uint32_t page);

#endif
