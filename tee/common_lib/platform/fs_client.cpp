/*
 * The file client over the normal world's file-system listener (id 10;
 * farrow_fs.h). Requests and responses are packed little-endian records,
 * written and read byte by byte; path fields are 256 bytes, NUL-ended and
 * zero-padded (each request is cleared before it is filled).
 *
 * State in the context block: the error number of the last failed command
 * (fetched with the 0x21C query) and the directory table, which maps the
 * small ids handed to the TA to the normal world's 64-bit handles. The
 * table lives from Farrow_init to Farrow_release; its records from a
 * successful opendir to a successful closedir.
 */
#include "farrow_fs.h"
#include "farrow_internal.h"

enum {
  kOpen = 0x202,
  kOpenat = 0x203,
  kUnlinkat = 0x204,
  kFcntl = 0x205,
  kCreat = 0x206,
  kRead = 0x207,
  kWrite = 0x208,
  kClose = 0x209,
  kLseek = 0x20A,
  kUnlink = 0x20C,
  kRmdir = 0x20D,
  kFstat = 0x20E,
  kLstat = 0x20F,
  kMkdir = 0x210,
  kTestdir = 0x211,
  kTelldir = 0x212,
  kRemove = 0x213,
  kChownChmod = 0x214,
  kFsync = 0x216,
  kFrename = 0x217,
  kPartitionFree = 0x218,
  kOpendir = 0x219,
  kReaddir = 0x21A,
  kClosedir = 0x21B,
  kErrno = 0x21C,
};

enum {
  kPath = FARROW_FS_PATH_BYTES,
  kChunk = FARROW_FS_CHUNK_BYTES,
  kDefaultResponse = 8,
  kReadResponse = 8008,
  kWriteRequest = 8012,
  kStatResponse = 104,
  kSizeResponse = 16,
  kDirentResponse = 283,
  kDirError = -2,
  kDirPathTooLong = -4,
  kDirMissing = -3,
};

#define FS_LOG 0x3u

/* A path into its 256-byte field: 0, or -1 (logged) for 256 characters or more. */
static int put_path(uint8_t *field, const char *path, const char *fn, int line) {
  const size_t n = strlen(path);
  if (n >= kPath) {
    vesk_log(FS_LOG, "[%s:%d] FS ERROR: Path to long.\n", fn, line);
    return -1;
  }
  memcpy(field, path, n);
  return 0;
}

/* The normal world's error number, stored for get_error_number. */
static void fetch_errno(void) {
  uint8_t req[4], rsp[kDefaultResponse];
  memset(rsp, 0, sizeof rsp);
  farrow_wr32(req, kErrno);
  const int r = vesk_request_service(FARROW_LISTENER_FS, req, 4, rsp, sizeof rsp);
  int32_t e;
  if (r != 0) {
    vesk_log(FS_LOG, "[%s:%d] FS VRS ERROR %d\n", "get_errno_from_hlos", __LINE__, r);
    e = r;
  } else {
    e = (int32_t)farrow_rd32(rsp + 4);
  }
  farrow_ctx()->error_number = e;
}

/* One command: the request (already filled) and a response of rsp_len
 * whose result word sits at result_at. On a negative result the error
 * number is fetched and `what` logged. The response is left in rsp. */
static int exchange(const uint8_t *req, uint32_t req_len, uint8_t *rsp, uint32_t rsp_len, uint32_t result_at,
                    const char *fn, const char *what, int line) {
  const int r = vesk_request_service(FARROW_LISTENER_FS, req, req_len, rsp, rsp_len);
  if (r != 0) {
    vesk_log(FS_LOG, "[%s:%d] FS VRS ERROR %d\n", fn, line, r);
    return r;
  }
  const int32_t result = (int32_t)farrow_rd32(rsp + result_at);
  if (result < 0) {
    fetch_errno();
    vesk_log(FS_LOG, "[%s:%d] %s error number %d\n", fn, line, what, (int)farrow_ctx()->error_number);
  }
  return result;
}

/* The common sequence around a request record the caller fills. */
typedef struct FsCall {
  uint8_t *req;
  uint8_t *rsp;
} FsCall;

static int call_begin(FsCall *c, uint32_t command, uint32_t req_len, uint32_t rsp_len) {
  c->req = (uint8_t *)vesk_malloc(req_len);
  c->rsp = (uint8_t *)vesk_malloc(rsp_len);
  if (!c->req || !c->rsp) {
    vesk_free(c->req);
    vesk_free(c->rsp);
    return -1;
  }
  farrow_wr32(c->req, command);
  return 0;
}
static int call_end(FsCall *c, int r) {
  vesk_free(c->req);
  vesk_free(c->rsp);
  return r;
}

/* A command whose request is {id, path} and maybe a word after it. */
static int path_command(uint32_t command, const char *path, int has_word, uint32_t word, const char *fn,
                        const char *what, int line) {
  if (!path) return -1;
  FsCall c;
  const uint32_t len = 4 + kPath + (has_word ? 4 : 0);
  if (call_begin(&c, command, len, kDefaultResponse) != 0) return -1;
  if (put_path(c.req + 4, path, fn, line) != 0) return call_end(&c, -1);
  if (has_word) farrow_wr32(c.req + 4 + kPath, word);
  return call_end(&c, exchange(c.req, len, c.rsp, kDefaultResponse, 4, fn, what, line));
}

/* A command whose request is {id, dirfd, path, word}. */
static int at_command(uint32_t command, int dirfd, const char *path, uint32_t word, const char *fn,
                      const char *what, int line) {
  if (!path) return -1;
  FsCall c;
  const uint32_t len = 8 + kPath + 4;
  if (call_begin(&c, command, len, kDefaultResponse) != 0) return -1;
  farrow_wr32(c.req + 4, (uint32_t)dirfd);
  if (put_path(c.req + 8, path, fn, line) != 0) return call_end(&c, -1);
  farrow_wr32(c.req + 8 + kPath, word);
  return call_end(&c, exchange(c.req, len, c.rsp, kDefaultResponse, 4, fn, what, line));
}

/* A command whose request is {id, fd, words...}. */
static int fd_command(uint32_t command, int fd, const uint32_t *words, int n, const char *fn, const char *what,
                      int line) {
  FsCall c;
  const uint32_t len = 8 + 4 * (uint32_t)n;
  if (call_begin(&c, command, len, kDefaultResponse) != 0) return -1;
  farrow_wr32(c.req + 4, (uint32_t)fd);
  for (int i = 0; i < n; i++) farrow_wr32(c.req + 8 + 4 * i, words[i]);
  return call_end(&c, exchange(c.req, len, c.rsp, kDefaultResponse, 4, fn, what, line));
}

int open(const char *path, uint32_t flags) { return path_command(kOpen, path, 1, flags, __func__, "OPEN", __LINE__); }
int openat(int dirfd, const char *path, uint32_t flags) {
  return at_command(kOpenat, dirfd, path, flags, __func__, "OPENAT", __LINE__);
}
int unlinkat(int dirfd, const char *path, uint32_t flags) {
  return at_command(kUnlinkat, dirfd, path, flags, __func__, "UNLINKAT", __LINE__);
}
int fcntl(int fd, uint32_t command) { return fd_command(kFcntl, fd, &command, 1, __func__, "FCNTL", __LINE__); }
int creat(const char *path, uint32_t mode) { return path_command(kCreat, path, 1, mode, __func__, "CREAT", __LINE__); }
int close(int fd) { return fd_command(kClose, fd, 0, 0, __func__, "CLOSE", __LINE__); }
int lseek(int fd, int32_t offset, uint32_t whence) {
  const uint32_t w[2] = {(uint32_t)offset, whence};
  return fd_command(kLseek, fd, w, 2, __func__, "LSEEK", __LINE__);
}
int unlink(const char *path) { return path_command(kUnlink, path, 0, 0, __func__, "UNLINK", __LINE__); }
int rmdir(const char *path) { return path_command(kRmdir, path, 0, 0, __func__, "RMDIR", __LINE__); }
int mkdir(const char *path, uint32_t mode) { return path_command(kMkdir, path, 1, mode, __func__, "MKDIR", __LINE__); }
int testdir(const char *path) { return path_command(kTestdir, path, 0, 0, __func__, "TESTDIR", __LINE__); }
int telldir(const char *path) { return path_command(kTelldir, path, 0, 0, __func__, "TELLDIR", __LINE__); }
int remove(const char *path) { return path_command(kRemove, path, 0, 0, __func__, "REMOVE", __LINE__); }
int fsync(int fd) { return fd_command(kFsync, fd, 0, 0, __func__, "FSYNC", __LINE__); }

int read(int fd, void *buffer, uint32_t count) {
  uint8_t *req = (uint8_t *)vesk_malloc(12);
  uint8_t *rsp = (uint8_t *)vesk_malloc(kReadResponse);
  int total = 0;
  if (!req || !rsp || !buffer) goto done;
  while ((uint32_t)total < count) {
    const uint32_t want = count - (uint32_t)total < (uint32_t)kChunk ? count - (uint32_t)total : (uint32_t)kChunk;
    memset(req, 0, 12);
    farrow_wr32(req, kRead);
    farrow_wr32(req + 4, (uint32_t)fd);
    farrow_wr32(req + 8, want);
    const int r = vesk_request_service(FARROW_LISTENER_FS, req, 12, rsp, kReadResponse);
    if (r != 0) {
      vesk_log(FS_LOG, "[%s:%d] FS VRS ERROR %d\n", __func__, __LINE__, r);
      goto done;
    }
    const int32_t got = (int32_t)farrow_rd32(rsp + 4 + kChunk);
    if (got < 0) {
      fetch_errno();
      vesk_log(FS_LOG, "[%s:%d] READ error number %d\n", __func__, __LINE__, (int)farrow_ctx()->error_number);
      total = -1;
      goto done;
    }
    /* End of file, or an answer that claims more than was asked: stop
     * with what was copied, nothing of that answer. */
    if (got == 0 || (uint32_t)got > count || (uint32_t)got > kChunk || (uint32_t)got > count - (uint32_t)total) break;
    memcpy((uint8_t *)buffer + total, rsp + 4, (size_t)got);
    total += got;
  }
done:
  vesk_free(req);
  vesk_free(rsp);
  return total;
}

int write(int fd, const void *buffer, uint32_t count) {
  if (fd < 0 || !buffer || count == 0) {
    vesk_log(VESK_LOG_ERROR, "write: invalid args");
    return 0;
  }
  uint8_t *req = (uint8_t *)vesk_malloc(kWriteRequest);
  if (!req) {
    vesk_log(VESK_LOG_ERROR, "write: vesk_malloc req=%d", 0);
    return 0;
  }
  uint8_t *rsp = (uint8_t *)vesk_malloc(kDefaultResponse);
  if (!rsp) {
    vesk_log(VESK_LOG_ERROR, "write: vesk_malloc rsp=%d", 0);
    vesk_free(req);
    return 0;
  }
  uint32_t written = 0;
  int result;
  for (;;) {
    if (count - written < 1) {
      result = (int)written;
      break;
    }
    const uint32_t chunk = count - written < (uint32_t)kChunk ? count - written : (uint32_t)kChunk;
    memset(req, 0, kWriteRequest);
    farrow_wr32(req, kWrite);
    farrow_wr32(req + 4, (uint32_t)fd);
    memcpy(req + 8, (const uint8_t *)buffer + written, chunk);
    farrow_wr32(req + 8 + kChunk, chunk);
    const int r = vesk_request_service(FARROW_LISTENER_FS, req, kWriteRequest, rsp, kDefaultResponse);
    if (r != 0) {
      vesk_log(FS_LOG, "[%s:%d] write: VESK Request Service ERROR %d\n", __func__, __LINE__, r);
      result = (int)written;
      break;
    }
    const int32_t n = (int32_t)farrow_rd32(rsp + 4);
    if (n < 0) {
      fetch_errno();
      vesk_log(FS_LOG, "[%s:%d] WRITE error number %d\n", __func__, __LINE__, (int)farrow_ctx()->error_number);
      result = -1;
      break;
    }
    if (n == 0) {
      result = (int)written;
      break;
    }
    /* A short write is resent from where it stopped; more than was sent is not believed. */
    written += (uint32_t)n < chunk ? (uint32_t)n : chunk;
  }
  vesk_free(req);
  vesk_free(rsp);
  return result;
}

static int stat_command(uint32_t command, const uint8_t *arg, uint32_t arg_len, farrow_stat *st, const char *fn,
                        const char *what, int line) {
  FsCall c;
  const uint32_t len = 4 + arg_len;
  if (call_begin(&c, command, len, kStatResponse) != 0) return -1;
  memcpy(c.req + 4, arg, arg_len);
  const int r = vesk_request_service(FARROW_LISTENER_FS, c.req, len, c.rsp, kStatResponse);
  if (r != 0) {
    vesk_log(FS_LOG, "[%s:%d] FS VRS ERROR %d\n", fn, line, r);
    return call_end(&c, r);
  }
  if (st) memcpy(st->bytes, c.rsp + 4, FARROW_FS_STAT_BYTES);
  const int32_t result = (int32_t)farrow_rd32(c.rsp + 100);
  if (result < 0) {
    fetch_errno();
    vesk_log(FS_LOG, "[%s:%d] %s error number %d\n", fn, line, what, (int)farrow_ctx()->error_number);
  }
  return call_end(&c, result);
}

int fstat(int fd, farrow_stat *st) {
  uint8_t w[4];
  farrow_wr32(w, (uint32_t)fd);
  return stat_command(kFstat, w, 4, st, __func__, "FSTAT", __LINE__);
}

int lstat(const char *path, farrow_stat *st) {
  if (!path) return -1;
  uint8_t field[kPath];
  memset(field, 0, sizeof field);
  if (put_path(field, path, __func__, __LINE__) != 0) return -1;
  return stat_command(kLstat, field, kPath, st, __func__, "LSTAT", __LINE__);
}

int file_dir_chown_chmod(const char *t1, uint32_t u1, const char *t2, uint32_t u2, const char *t3, uint32_t u3,
                         const char *t4, uint32_t u4, uint32_t u5) {
  const char *t[4] = {t1, t2, t3, t4};
  const uint32_t u[4] = {u1, u2, u3, u4};
  for (int i = 0; i < 4; i++)
    if (!t[i] || u[i] == 0 || u[i] > 255) return -1;
  if (u5 > 64) return -1;
  FsCall c;
  const uint32_t len = 1048;
  if (call_begin(&c, kChownChmod, len, kDefaultResponse) != 0) return -1;
  for (int i = 0; i < 4; i++) {
    uint8_t *at = c.req + 4 + 260 * (uint32_t)i;
    if (put_path(at, t[i], __func__, __LINE__) != 0) return call_end(&c, -1);
    farrow_wr32(at + kPath, u[i]);
  }
  farrow_wr32(c.req + 1044, u5);
  return call_end(&c, exchange(c.req, len, c.rsp, kDefaultResponse, 4, __func__, "file_dir_chown_chmod", __LINE__));
}

int frename(const char *old_path, const char *new_path) {
  if (!old_path || !new_path) {
    vesk_log(VESK_LOG_ERROR, "FS ERROR in frename Invalid input args oldfilename: %x newfilename: %x",
             (unsigned)(uintptr_t)old_path, (unsigned)(uintptr_t)new_path);
    return -1;
  }
  if (strlen(old_path) >= kPath) {
    vesk_log(VESK_LOG_ERROR, "FS ERROR in frename old file name too long");
    return -1;
  }
  if (strlen(new_path) >= kPath) {
    vesk_log(VESK_LOG_ERROR, "FS ERROR in frename new file name too long");
    return -1;
  }
  FsCall c;
  const uint32_t len = 4 + 2 * kPath;
  if (call_begin(&c, kFrename, len, kDefaultResponse) != 0) return -1;
  put_path(c.req + 4, old_path, __func__, __LINE__);
  put_path(c.req + 4 + kPath, new_path, __func__, __LINE__);
  return call_end(&c, exchange(c.req, len, c.rsp, kDefaultResponse, 4, __func__, "FRENAME", __LINE__));
}

int file_get_partition_free_size(const char *path, uint64_t *free_bytes) {
  if (!path || !free_bytes || strlen(path) > kPath || path[0] != '/') return -1;
  FsCall c;
  const uint32_t len = 4 + kPath;
  if (call_begin(&c, kPartitionFree, len, kSizeResponse) != 0) return -1;
  size_t n = 0;
  while (path[1 + n] && path[1 + n] != '/' && n < kPath - 1) n++;
  memcpy(c.req + 4, path + 1, n);
  const int r = exchange(c.req, len, c.rsp, kSizeResponse, 12, __func__, "FILE_PARTITION", __LINE__);
  if (r == 0) *free_bytes = farrow_rd64(c.rsp + 4);
  return call_end(&c, r);
}

/* ---- directories ------------------------------------------------------------------------------ */
static FarrowDirRecord *dir_head(FarrowDirTable *t) { return (FarrowDirRecord *)&t->first; }

static FarrowDirRecord *dir_find(FarrowDirTable *t, farrow_dir id) {
  if (!t || id == 0) return 0;
  for (FarrowDirRecord *r = t->first; r != dir_head(t); r = r->next)
    if (r->id == id) return r;
  return 0;
}

farrow_dir opendir(const char *path) {
  if (!path) {
    vesk_log(FS_LOG, "[%s:%d] FS ERROR: directory path pointer is null\n", __func__, __LINE__);
    return 0;
  }
  if (strlen(path) >= kPath) {
    vesk_log(FS_LOG, "[%s:%d] FS ERROR: Path too long\n", __func__, __LINE__);
    return 0;
  }
  FsCall c;
  const uint32_t len = 4 + kPath;
  if (call_begin(&c, kOpendir, len, kSizeResponse) != 0) return 0;
  put_path(c.req + 4, path, __func__, __LINE__);
  const int r = vesk_request_service(FARROW_LISTENER_FS, c.req, len, c.rsp, kSizeResponse);
  if (r != 0) {
    vesk_log(FS_LOG, "[%s:%d] FS VRS ERROR %d\n", __func__, __LINE__, r);
    return (farrow_dir)call_end(&c, 0);
  }
  const int32_t result = (int32_t)farrow_rd32(c.rsp + 12);
  const uint64_t handle = farrow_rd64(c.rsp + 4);
  call_end(&c, 0);
  if (result == kDirPathTooLong) {
    vesk_log(FS_LOG, "[%s:%d] FS ERROR: Path too long received in client\n", __func__, __LINE__);
    return 0;
  }
  if (result == kDirMissing) {
    vesk_log(FS_LOG, "[%s:%d] FS ERROR: Dir doeasn't exist\n", __func__, __LINE__);
    return 0;
  }
  if (result < 0) {
    vesk_log(FS_LOG, "[%s:%d] FS ERROR: An error occurred in client\n", __func__, __LINE__);
    return 0;
  }
  FarrowDirTable *t = farrow_ctx()->dirs;
  FarrowDirRecord *rec = t ? (FarrowDirRecord *)vesk_malloc(sizeof *rec) : 0;
  if (!rec) {
    vesk_log(FS_LOG, "[%s:%d] FS ERROR: An error occurred while storing the DIR* received\n", __func__, __LINE__);
    return 0;
  }
  /* An id that no open directory holds; a counter that wraps to 0 gives up. */
  do
    t->next_id++;
  while (t->next_id != 0 && dir_find(t, t->next_id));
  if (t->next_id == 0) {
    vesk_free(rec);
    vesk_log(FS_LOG, "[%s:%d] FS ERROR: An error occurred while storing the DIR* received\n", __func__, __LINE__);
    return 0;
  }
  rec->handle = handle;
  rec->id = t->next_id;
  rec->next = dir_head(t);
  rec->prev = t->last;
  t->last->next = rec;
  t->last = rec;
  return rec->id;
}

farrow_dirent *readdir(farrow_dir dir, farrow_dirent *entry) {
  FarrowDirRecord *rec = dir_find(farrow_ctx()->dirs, dir);
  if (!rec || !entry) {
    vesk_log(FS_LOG, "[%s:%d] FS ERROR: Invalid input args. pdir: %x entry: %x\n", __func__, __LINE__,
             (unsigned)dir, (unsigned)(uintptr_t)entry);
    return 0;
  }
  FsCall c;
  if (call_begin(&c, kReaddir, 12, kDirentResponse) != 0) return 0;
  farrow_wr64(c.req + 4, rec->handle);
  const int r = vesk_request_service(FARROW_LISTENER_FS, c.req, 12, c.rsp, kDirentResponse);
  if (r != 0) {
    vesk_log(FS_LOG, "[%s:%d] FS VRS ERROR %d\n", __func__, __LINE__, r);
    call_end(&c, 0);
    return 0;
  }
  const int32_t result = (int32_t)farrow_rd32(c.rsp + 279);
  farrow_dirent *out = 0;
  if (result == kDirError)
    vesk_log(FS_LOG, "[%s:%d] FS ERROR: Invalid argument received in client\n", __func__, __LINE__);
  else if (result < 0)
    vesk_log(FS_LOG, "[%s:%d] FS ERROR: An error occurred in client\n", __func__, __LINE__);
  else if (farrow_rd64(c.rsp + 4) != 0) {
    memcpy(entry->bytes, c.rsp + 4, FARROW_FS_DIRENT_BYTES);
    out = entry;
  }
  call_end(&c, 0);
  return out;
}

int closedir(farrow_dir dir) {
  FarrowDirTable *t = farrow_ctx()->dirs;
  FarrowDirRecord *rec = dir_find(t, dir);
  if (!rec) {
    vesk_log(FS_LOG, "[%s:%d] FS ERROR: Invalid input args. pdir: %x \n", __func__, __LINE__, (unsigned)dir);
    return -1;
  }
  uint8_t *req = (uint8_t *)vesk_malloc(12);
  if (!req) {
    vesk_log(FS_LOG, "[%s:%d] FS ERROR: Malloc failed for req buffer allocation\n", __func__, __LINE__);
    return -1;
  }
  uint8_t *rsp = (uint8_t *)vesk_malloc(kDefaultResponse);
  if (!rsp) {
    vesk_log(FS_LOG, "[%s:%d] FS ERROR: Malloc failed for rsp buffer allocation\n", __func__, __LINE__);
    vesk_free(req);
    return -1;
  }
  FsCall c = {req, rsp};
  farrow_wr32(req, kClosedir);
  farrow_wr64(req + 4, rec->handle);
  const int r = vesk_request_service(FARROW_LISTENER_FS, req, 12, rsp, kDefaultResponse);
  if (r != 0) {
    fetch_errno();
    vesk_log(FS_LOG, "[%s:%d] close dir error number %d\n", __func__, __LINE__, (int)farrow_ctx()->error_number);
    return call_end(&c, -1);
  }
  const int32_t result = (int32_t)farrow_rd32(rsp + 4);
  if (result == kDirError) {
    vesk_log(FS_LOG, "[%s:%d] FS ERROR: Invalid argument received in client %d\n", __func__, __LINE__, (int)result);
    return call_end(&c, -1);
  }
  if (result < 0) {
    vesk_log(FS_LOG, "[%s:%d] FS ERROR: An error occurred in client %d\n", __func__, __LINE__, (int)result);
    return call_end(&c, -1);
  }
  rec->prev->next = rec->next;
  rec->next->prev = rec->prev;
  vesk_free(rec);
  return call_end(&c, 0);
}

int get_error_number(void) {
  const int32_t e = farrow_ctx()->error_number;
  vesk_log(FS_LOG, "[%s:%d] error number IS %d\n", __func__, __LINE__, (int)e);
  return e;
}
