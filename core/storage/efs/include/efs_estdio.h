/*
 * Flash file system, upper half: the buffered-stream table behind the
 * maker's stream calls, with its write-through and optional rollback
 * protection (mode letter 'u'). The stream calls themselves (open, read,
 * write, close) live with the maker's file API; they take a stream from
 * efs_estdio_alloc, fill its descriptor and mode flags, buffer data and
 * push it out with efs_efflush.
 */
#ifndef EFS_ESTDIO_H
#define EFS_ESTDIO_H

#include <stdint.h>

#include "efs.h"
#include "zelt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define EFS_ESTDIO_STREAMS 32u
#define EFS_ESTDIO_MAGIC 0x279B0D00u
#define EFS_ESTDIO_SHORT_WRITE 0x8000

/* Mode flags. */
#define EFS_ESTDIO_READ 0x01u
#define EFS_ESTDIO_WRITE 0x02u
#define EFS_ESTDIO_APPEND 0x04u
#define EFS_ESTDIO_ROLLBACK 0x08u
#define EFS_ESTDIO_DIRTY 0x10u
#define EFS_ESTDIO_TAKEN 0x20u

typedef struct efs_estdio_stream {
  uint32_t magic;
  uint32_t pos;      /* file position of the buffered data */
  uint32_t pending;  /* buffered bytes waiting to be written */
  uint32_t advance;  /* by how much the position moves once they are */
  uint8_t *buffer;
  int32_t fd;
  uint16_t mode_flags;
  zelt_mutex_t mutex;
  struct efs_rollback_rec rollback;
} efs_estdio_stream;

/* Stream mode string: 'r', 'w' or 'a', then up to three of '+' and 'u'.
 * -> 0 with the open flags and mode flags, or -1 with efs_errno 5. */
int efs_estdio_parse_mode_string(const char *mode, uint32_t *oflag, uint32_t *flags);
void efs_estdio_init(void);
efs_estdio_stream *efs_estdio_alloc(void);
void efs_estdio_release(efs_estdio_stream *s);
/* -> 0, or EFS_ESTDIO_SHORT_WRITE when not every buffered byte was written. */
int efs_efflush(efs_estdio_stream *s);
/* -> bytes written; 0 with efs_errno 304 when the rollback record could
 * not be saved first (nothing is written then). */
uint32_t efs_estdio_write_through(const void *buf, uint32_t count, efs_estdio_stream *s);

#ifdef __cplusplus
}
#endif
#endif
