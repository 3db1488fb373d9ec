/*
 * NAND flash driver: the device-access driver of the flash (device id
 * 0x2000050) and its operations on one open partition.
 *
 * A handle comes from flash_dal_attach and is initialised by
 * flash_dal_device_init, which probes the NAND device once (id bytes, the
 * static part table, id decoding or the ONFI parameter page) and reads the
 * boot partition table from shared-memory item 9. Each handle then opens
 * one partition by name; pages and blocks are numbered within it.
 *
 * Every operation takes the device mutex (shared by all handles); calls
 * come from kernel threads, never from an interrupt handler. Results are
 * the FLASH_DEVICE_* codes.
 */
#ifndef FLASH_H
#define FLASH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FLASH_DEVICE_ID 0x2000050u
#define FLASH_DEVICE_ID_2 0x200013Fu

/* Results. */
#define FLASH_DEVICE_DONE 0
#define FLASH_DEVICE_FAIL (-1)
#define FLASH_DEVICE_NOT_SUPPORTED (-2)
#define FLASH_DEVICE_CP_READ_FAIL (-3)
#define FLASH_DEVICE_CP_WRITE_FAIL (-4)
#define FLASH_DEVICE_FAIL_PAGE_ERASED (-5)
#define FLASH_DEVICE_INVALID_PARAMETER (-6)
#define FLASH_DEVICE_NO_MEM (-7)

/* Transfer kinds. */
#define FLASH_MAIN 0u
#define FLASH_SPARE 1u
#define FLASH_MAIN_SPARE 2u
#define FLASH_RAW 3u

/* Block states. */
#define FLASH_BLOCK_OK 1u
#define FLASH_BLOCK_BAD 2u

/* Driver types. */
#define FLASH_TYPE_NOR 0u
#define FLASH_TYPE_NOR_PAGED 1u
#define FLASH_TYPE_NAND 2u

/* ECC states of a partition. */
#define FLASH_ECC_OFF 1u
#define FLASH_ECC_MAIN 2u
#define FLASH_ECC_MAIN_SPARE 3u

#define FLASH_NAME_BYTES 32u

/* Information record. */
typedef struct flash_info {
  uint32_t type;          /* FLASH_TYPE_NAND */
  uint32_t plane_flag;
  uint32_t width;         /* bus width, 8 or 16 */
  uint32_t write_mode;    /* 1 */
  char device_name[FLASH_NAME_BYTES];
  uint32_t maker_id;
  uint32_t device_id;
  uint32_t version_id;
  uint32_t block_count;   /* of the device */
  uint32_t ecc_state;
  uint32_t partition_block_count;
  uint32_t pages_per_block;
  uint32_t page_size_bytes;
  uint32_t total_page_size_bytes; /* main + spare */
  uint32_t max_spare_udata_bytes; /* spare octets the ECC protects for the user */
  uint32_t partition_start_block;
  uint32_t partition_attributes;  /* attribute 1 | 2 << 8 | 3 << 16 */
  uint32_t ecc_flags;             /* ECC bits needed per codeword */
  uint32_t extra[3];
} flash_info;

/* Page request: pages [start_page, start_page + total_page_count). */
typedef struct flash_page_iovec {
  uint32_t start_page;
  uint32_t total_page_count;
  uint32_t main_size_bytes;  /* per page */
  uint32_t spare_size_bytes; /* per page */
} flash_page_iovec;

/* Transfer vector: where the pages' main and spare octets go or come from. */
typedef struct flash_mem_desc_buf {
  void *main_buf;
  uint32_t main_len;
  uint32_t main_pages;
  void *spare_buf;
  uint32_t spare_len;
  uint32_t spare_pages;
} flash_mem_desc_buf;

typedef struct flash_block_vector {
  uint32_t start_block;
  uint32_t block_count;
  int *result_vector; /* one result per block */
} flash_block_vector;

typedef struct flash_copy_iovec {
  uint32_t src_page;
  uint32_t dest_page;
  uint32_t copy_count;
} flash_copy_iovec;

typedef struct flash_handle flash_handle;

/* Device-access framework entry of the driver. attach -> 0, or -1 (unknown
 * device id, no memory); init -> 0, or -1 when no entry of the device's init
 * list succeeds (no boot partition table, or one without the file-system
 * entries). detach releases the handle; the last one closes the device. */
int flash_dal_attach(uint32_t device_id, flash_handle **out);
int flash_dal_device_init(flash_handle *h);
int flash_dal_detach(flash_handle *h);

int flash_nand_open_partition(flash_handle *h, const char *name);
int flash_get_info(flash_handle *h, flash_info *info);
int flash_nand_erase_blocks(flash_handle *h, flash_block_vector *blocks, uint32_t count);
int flash_block_set_state(flash_handle *h, uint32_t block, uint32_t state);
int flash_nand_get_block_state(flash_handle *h, uint32_t block, uint32_t *state);
int flash_write_pages(flash_handle *h, uint32_t kind, flash_mem_desc_buf *buf, flash_page_iovec *iov);
int flash_read_pages(flash_handle *h, uint32_t kind, flash_mem_desc_buf *buf, flash_page_iovec *iov);
int flash_nand_copy_pages(flash_handle *h, flash_copy_iovec *copies, uint32_t count);
int flash_nand_get_uuid(flash_handle *h, void *buf, uint32_t len, uint32_t *out_len);
/* The result of the device's last operation (diagnostics). */
int flash_last_result(void);

/* Driver configuration items (flash_dal_config_get): -1 for unknown items. */
intptr_t flash_dal_config_get(uint32_t item);
/* Boot partition table state: 2 when item 9 holds a valid table with an
 * "0:EFS2" or "efs2" entry, 3 when it has none or item 9 is absent, 0 when
 * the table is malformed. */
#define FLASH_PTABLE_STATE_EFS2 2u
#define FLASH_PTABLE_STATE_NO_EFS2 3u
uint32_t flash_boot_ptable_state(void);

/* Boot partition table (shared-memory item 9). */
#define FLASH_PTABLE_ITEM 9u
#define FLASH_PTABLE_MAX_BYTES 912u
#define FLASH_PTABLE_MAGIC1 0x55EE73AAu
#define FLASH_PTABLE_MAGIC2 0xE35EBDDBu
#define FLASH_PTABLE_VERSION 4u
#define FLASH_PTABLE_MAX_ENTRIES 32u

#ifdef __cplusplus
}
#endif
#endif
