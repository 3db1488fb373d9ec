/*
 * The update package area (logical partition 3 of the update partition
 * layer, fota_api.h: "scrub" behind the backup area) as the firmware
 * downloads of the AT FTP and AT HTTP commands write it, and the resume
 * record of an interrupted FTP download. On a board whose NAND has no
 * update partitions the area is not available (item reads answer 0).
 *
 * Writing: the caller's context holds a ymra_fota_writer (zero at start).
 * Bytes collect in a staging buffer of one erase block (allocated on the
 * first write); each full block is erased and programmed at the writer's
 * partition offset, which then advances by the block size. The last,
 * partial block is written by ymra_fota_ftp_write_last_block, its unused
 * rest erased (0xFF). ymra_fota_ftp_writer_free releases the buffer.
 *
 * The resume record, "/nv/item_files/ostrel/fota/ftp_restart": the
 * partition offset (4 bytes, little-endian) committed so far; a resumed
 * download starts writing there.
 *
 * Results: as each call says; -1 bad arguments.
 */
#ifndef YMRA_FOTA_H
#define YMRA_FOTA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define YMRA_FOTA_SUB_BLOCK_BYTES 2048u
#define YMRA_FOTA_RESTART_FILE "/nv/item_files/ostrel/fota/ftp_restart"

typedef struct ymra_fota_writer {
  uint8_t *blockBuffer; /* one erase block */
  uint32_t fill;        /* bytes staged */
  uint32_t room;        /* bytes the staging buffer still takes */
  uint32_t offset;      /* partition offset of the staged block */
} ymra_fota_writer;

/* Items: 0 erase-block size, 1 the area's size, 2 sub-block size (the
 * call also tells whether the area can take a download). 1, or 0 when the
 * area is not there. */
int32_t ymra_fota_ftp_partition_info_get(uint32_t item, uint32_t *value);
/* Stages len bytes, writing each full block; bytes accepted (0..len), or
 * negative when a block could not be written or the partition is full. */
int32_t ymra_fota_ftp_write_partition(ymra_fota_writer *w, const uint8_t *bytes, uint32_t len);
/* Writes what is staged; 0, or negative on failure. */
int32_t ymra_fota_ftp_write_last_block(ymra_fota_writer *w);
void ymra_fota_ftp_writer_free(ymra_fota_writer *w);
/* 1 and the stored resume offset; 0 when there is no record. */
int32_t ymra_fota_ftp_restart_get(uint32_t *offset);
/* Mode 0 prepares the record with offset (the download's start), 1 stores
 * offset in it, 2 removes it. 1, or 0 on failure. */
int32_t ymra_fota_ftp_restart_set(uint32_t offset, uint32_t mode);
/* Reads len bytes of the area at offset (tests, checks): 1 or 0. */
int32_t ymra_fota_partition_read(uint32_t offset, uint8_t *out, uint32_t len);

/* What the partition holds, as the firmware last wrote it: the writer
 * updates the record at every committed block and at the end of a
 * download (when it also reads the bytes back for their SHA-256), the
 * resume record's calls keep its offset. For the control socket's
 * "fota info", from any thread. */
typedef struct ymra_fota_status {
  uint32_t partition_bytes;  /* 0 until the partition was opened */
  uint32_t block_bytes;
  uint32_t committed_blocks; /* whole blocks the current or last download committed */
  uint32_t written_bytes;    /* the last download's end offset; 0 none since start-up */
  int32_t resume_offset;     /* the resume record's offset; -1 none */
  uint8_t sha256[32];        /* of the partition's first written_bytes bytes */
} ymra_fota_status;
/* 1 and a consistent snapshot; 0 when a writer kept changing it. */
int32_t ymra_fota_status_get(ymra_fota_status *out);
/* Reads the resume record into the status (the AT FTP feature's init). */
void ymra_fota_status_load(void);

#ifdef __cplusplus
}
#endif
#endif
