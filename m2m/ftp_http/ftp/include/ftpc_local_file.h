/*
 * A local file that a download replaces only once it is complete: the
 * bytes go to a file beside it (".<name>.part" in the same folder) and,
 * when the download has ended well, that file is flushed to the flash and
 * renamed over the local one, which the file system does in one step. So
 * a failed or stopped download, or a power cut at any point, leaves the
 * old file as it was (or no file, when there was none) or the complete new
 * one; never a file cut short. A file beside left by a power cut is
 * written over by the next download of the same name.
 */
#ifndef FTPC_LOCAL_FILE_H
#define FTPC_LOCAL_FILE_H

#include <stdint.h>

#include "efs.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ftpc_local_file {
  int fd;                          /* the file beside, open for writing; -1 none */
  char path[EFS_PATH_MAX + 1];     /* the local file */
  char partial[EFS_PATH_MAX + 1];  /* the file beside it */
} ftpc_local_file;

/* The file beside path created (truncated) for writing with mode; path
 * itself is not touched. -> the descriptor (also in f->fd), or -1 when the
 * names do not fit or the file cannot be created (f->fd is then -1). */
int ftpc_local_file_open(ftpc_local_file *f, const char *path, uint32_t mode);
/* The download ended well: the file beside closed, flushed and renamed
 * over the local file. -> 1, or 0 (the file beside is removed, the local
 * file kept as it was). Nothing open: 0. */
int32_t ftpc_local_file_commit(ftpc_local_file *f);
/* The download failed or was stopped: the file beside closed and removed;
 * the local file kept. Harmless when nothing is open. */
void ftpc_local_file_drop(ftpc_local_file *f);

#ifdef __cplusplus
}
#endif

#endif
