/*
 * The file-programming protocol of the host side: frames in, one status
 * byte out per answered frame. A programming transfer goes to the
 * programming engine (xfp_io.engine) piece by piece in the programming
 * record; the file mode deletes, creates and writes files through
 * xfp_file_ops. Runs on one task (the diagnostic task); the engine may
 * answer later with xfp_send_status from another.
 *
 * Protocol states: 0 idle (before the first reset), 1 command, 2
 * programming pieces, 3 programming checksum, 4 file mode, 5 file-write
 * header, 6 file pieces, 7 file checksum, 8 error (final: only a restart
 * leaves it).
 *
 * Decisions:
 * - A programming piece longer than the 538 data bytes of the programming
 *   record, and a chunk of more than 269 words, is refused with 0xB8: a
 *   chunk must fit the record whole.
 * - Frames are delimited by their expected length (xfp_frame_expected),
 *   on every transport, so a frame cut across reads is put together
 *   before it is processed; bytes beyond the frame buffer end the frame.
 *   A first frame of a transfer is therefore always a whole chunk or the
 *   whole transfer, and a shorter one waits for the rest (0xB9 is kept for
 *   a frame the buffer's end cut).
 */
#ifndef DIAG_XFP_PROTO_H
#define DIAG_XFP_PROTO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define XFP_FRAME_MAX 2048u
#define XFP_PATH_MAX 256u
#define XFP_PROG_DATA_MAX 538u
#define XFP_PROG_RECORD_BYTES 553u
#define XFP_LOG_LINE_BYTES 16u

/* Status bytes */
#define XFP_ST_DONE 0xA0u
#define XFP_ST_FAILED 0xB0u
#define XFP_ST_BAD_REQUEST 0xB2u
#define XFP_ST_BAD_COMMAND 0xB3u
#define XFP_ST_BAD_SUBWORD 0xB4u
#define XFP_ST_BAD_LENGTH 0xB5u
#define XFP_ST_BAD_TYPE 0xB7u
#define XFP_ST_BAD_CHUNK 0xB8u
#define XFP_ST_FRAGMENT 0xB9u
#define XFP_ST_PATH_TOO_LONG 0xBAu

/* Engine events */
#define XFP_PROG_START 0u
#define XFP_PROG_RESPONSE 1u
#define XFP_PROG_PIECE 2u
#define XFP_PROG_BAD_SUM 3u
#define XFP_PROG_GOOD_SUM 4u
#define XFP_PROG_CST_DEL 6u
#define XFP_PROG_RESET 7u
#define XFP_PROG_SKU 8u

typedef struct xfp_io {
  void (*status)(uint8_t code);                       /* one status byte to the host */
  void (*log)(const uint8_t line[XFP_LOG_LINE_BYTES]); /* may be null */
  void (*engine)(uint32_t event);                     /* answers with its own status byte */
} xfp_io;

/* File operations of the file mode: 0 (open: a descriptor >= 0) or -1 with
 * *err the file system's error number. */
typedef struct xfp_file_ops {
  int (*remove_tree)(const char *path, int *err);
  int (*mkdir)(const char *path, int *err);
  int (*open_write)(const char *path, int *err);
  int32_t (*write)(int fd, const uint8_t *data, uint32_t len, int *err);
  int (*close)(int fd, int *err);
  int (*sync)(const char *path, int *err);
} xfp_file_ops;

/* Start: idle, inactive, with these hooks. */
void xfp_proto_setup(const xfp_io *io, const xfp_file_ops *ops);
/* Request 0 resets the protocol, 1 processes the frame held; others 0xB2. */
void xfp_process(uint32_t request);
/* Appends received bytes; 1 when a whole frame is held (process it). */
int xfp_frame_append(const uint8_t *data, uint32_t len);
/* Bytes held in the frame buffer. */
uint32_t xfp_frame_held(void);
uint8_t xfp_state(void);
int xfp_is_active(void);
void xfp_set_active(int on);

/* For the engine: the programming record {0x4B, 0x13, 0x05, 5 zero bytes,
 * u32 offset, data} and its length (0 when consumed), the transfer's data
 * type, the SKU flag. */
const uint8_t *xfp_prog_record(uint16_t *len);
void xfp_prog_record_consume(void);
uint32_t xfp_transfer_type(void);
uint8_t xfp_sku_flag(void);
/* The 16-bit word sum of the checksum. */
uint32_t xfp_word_sum(const uint8_t *data, uint32_t len);

#ifdef __cplusplus
}
#endif
#endif
