/*
 * The streaming writer of the update package area (logical partition 3 of
 * the update partition layer, fota_api.h: "scrub" behind the backup area)
 * and the resume record of an interrupted FTP download. The firmware's own
 * downloads (m2m/fota/download), #FTPGETOTA and #HTTPRCVOTA write through
 * it. On a board whose NAND has no update partitions the area is not
 * available (information reads answer 0).
 *
 * Units: the erase unit (the area's block size) and the write unit (its
 * sub-block, 0x8000), read once from the partition layer's extended
 * information by the first call that needs them.
 *
 * Writing: the caller's context holds a ymra_fota_writer, all zero at the
 * start of a transfer (a resumed transfer sets `offset` to the partition
 * offset it resumes at, a multiple of the erase unit), and calls
 * ymra_fota_ftp_writer_begin before the transfer starts. Bytes collect in a
 * buffer of one write unit (made by the first write, 0xFF-filled); each
 * full buffer is written at its offset, the block erased first when the
 * offset starts an erase unit, and the offset advances by a write unit. A
 * buffer filled exactly is written by the next call or by the last-block
 * call, which writes what is buffered (the unfilled rest stays 0xFF).
 * ymra_fota_ftp_writer_free releases the buffer.
 *
 * Results of the writer: 0; -1 a null context or data or zero length;
 * -21 no buffer; -22 erase failed; -23 write failed (or the area is full);
 * the last block: 0 (also with nothing buffered), -1 null, -24 erase
 * failed, -25 write failed.
 *
 * The resume record, "/nv/item_files/ostrel/fota_ftp_restart", 20 bytes,
 * little-endian: magic 0x464F5441 ("ATOF"), flag (0 created, 1 offset
 * valid), the offset already stored, the sum of the 8 bytes of flag and
 * offset, the magic's complement 0xB9B0ABBE. A record of the wrong size,
 * magic, complement or sum is refused. A 4-byte record left at
 * "/nv/item_files/ostrel/fota/ftp_restart" by an older image (its offset,
 * little-endian) is taken over once, into the new record, and removed.
 */
#ifndef YMRA_FOTA_H
#define YMRA_FOTA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define YMRA_FOTA_RESTART_FILE "/nv/item_files/ostrel/fota_ftp_restart"
#define YMRA_FOTA_RESTART_OLD_FILE "/nv/item_files/ostrel/fota/ftp_restart"
#define YMRA_FOTA_RESTART_BYTES 20u
#define YMRA_FOTA_RESTART_MAGIC 0x464F5441u

/* ymra_fota_ftp_restart_set's actions. */
#define YMRA_FOTA_RESTART_CREATE 0u
#define YMRA_FOTA_RESTART_STORE 1u
#define YMRA_FOTA_RESTART_CLEAR 2u

typedef struct ymra_fota_writer {
  uint8_t *buffer; /* one write unit */
  uint32_t fill;   /* write position in the buffer */
  uint32_t room;   /* free bytes left in the buffer */
  uint32_t offset; /* partition offset of the buffer */
} ymra_fota_writer;

/* Action 0 the erase unit, 1 the area's size, 2 the write unit, each into
 * the uint32_t pointer that follows; 3 all three into three pointers. 1;
 * 0 when the information cannot be read; -1 a null pointer or an unknown
 * action. */
int32_t ymra_fota_ftp_partition_info_get(uint32_t action, ...);
/* Reads the units when they are not yet read: 1, or 0. */
int32_t ymra_fota_ftp_units_init(void);
/* The start of a transfer, before anything is received: the package the
 * area holds is invalidated (its first erase unit erased, the
 * package-checked flag cleared), so a download that delivers nothing, or
 * fails, leaves nothing that can be armed. A resumed transfer (offset not
 * 0) keeps what it committed. 0; -1 a null writer; -21 the area is not
 * available; -22 the erase failed. */
int32_t ymra_fota_ftp_writer_begin(ymra_fota_writer *w);
int32_t ymra_fota_ftp_write_partition(ymra_fota_writer *w, const uint8_t *bytes, uint32_t len);
int32_t ymra_fota_ftp_write_last_block(ymra_fota_writer *w);
void ymra_fota_ftp_writer_free(ymra_fota_writer *w);
/* 1 and the record's offset (kept in memory); 0 when there is no valid
 * record; -1 for a null pointer. */
int32_t ymra_fota_ftp_restart_get(uint32_t *offset);
/* Action 0 (create): the record of a download starting at offset (flag 1
 * when offset is not 0), written whole; 1 (store): needs a record in
 * memory, stores offset with flag 1; 2 (clear): removes the file and the
 * memory copy. 1 on success, 0 on failure, -1 an unknown action. */
int32_t ymra_fota_ftp_restart_set(uint32_t offset, uint32_t action);
/* Reads len bytes of the area at offset (tests, checks): 1 or 0. */
int32_t ymra_fota_partition_read(uint32_t offset, uint8_t *out, uint32_t len);

/* What the partition holds, as the firmware last wrote it: the writer
 * updates the record at every committed write unit and at the end of a
 * download (when it also reads the bytes back for their SHA-256), the
 * resume record's calls keep its offset. For the control socket's
 * "fota info", from any thread. */
typedef struct ymra_fota_status {
  uint32_t partition_bytes;  /* 0 until the partition was opened */
  uint32_t block_bytes;
  uint32_t committed_blocks; /* whole erase units the current or last download committed */
  uint32_t written_bytes;    /* the last download's end offset; 0 none since start-up */
  int32_t resume_offset;     /* the resume record's offset; -1 none */
  uint8_t sha256[32];        /* of the partition's first written_bytes bytes */
} ymra_fota_status;
/* 1 and a consistent snapshot; 0 when a writer kept changing it. */
int32_t ymra_fota_status_get(ymra_fota_status *out);
/* Reads the resume record into the status (the AT FTP feature's init),
 * taking over an older image's record. */
void ymra_fota_status_load(void);

#ifdef __cplusplus
}
#endif
#endif
