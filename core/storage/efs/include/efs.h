/*
 * Flash file system, upper half: the public file API.
 *
 * Every call returns a non-negative value on success (0, a byte count, a
 * descriptor or a position) and -1 (or a null pointer) on failure, leaving
 * the positive result code in the calling task's efs_errno. A successful
 * call leaves efs_errno untouched.
 *
 * Paths are NUL-terminated; absolute and relative paths are both resolved
 * from the root directory. The calls may be made from any task once the
 * "fs" task has started the file system.
 */
#ifndef EFS_H
#define EFS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- result codes (left in efs_errno) ---------------------------------- */
#define EFS_EINVAL 5            /* invalid argument */
#define EFS_EROLLBACK 304       /* rollback record could not be written */
#define EFS_ESIZE 305           /* item size mismatch */
#define EFS_EPERM 1001          /* operation not permitted */
#define EFS_EIO 1005            /* I/O error: a page of the file cannot be read */
#define EFS_ENOENT 1002         /* no such file or directory */
#define EFS_EEXIST 1006         /* exists */
#define EFS_EACCES 1013         /* permission denied: a protected path */
#define EFS_EBADF 1009          /* bad descriptor */
#define EFS_EBUSY_OPEN 1026     /* busy: the file is open */
#define EFS_EXDEV 1018          /* rename across file systems */
#define EFS_ENODEV 1019         /* no such file-system type or device */
#define EFS_ENOTDIR 1020        /* not a directory */
#define EFS_EISDIR 1021         /* is a directory */
#define EFS_EMFILE 1024         /* too many open */
#define EFS_ENOSPC 1028         /* no space left */
#define EFS_ESPIPE 1029         /* illegal seek */
#define EFS_ENAMETOOLONG 1036   /* name too long */
#define EFS_ENOTEMPTY 1039      /* directory not empty */
#define EFS_ELOOP 1040          /* too many symbolic links */
#define EFS_EDQUOT 1122         /* quota exceeded */
#define EFS_EEOF 0x8000         /* end of directory (internal only) */
#define EFS_ENOVNODE 6          /* no free in-memory node */

/* ---- open flags ---------------------------------------------------------- */
#define EFS_O_ACCMODE 0x3u
#define EFS_O_RDONLY 0x0u
#define EFS_O_WRONLY 0x1u
#define EFS_O_RDWR 0x2u
#define EFS_O_CREAT 0x40u
#define EFS_O_EXCL 0x80u
#define EFS_O_TRUNC 0x200u
#define EFS_O_APPEND 0x400u
#define EFS_O_NOFOLLOW 0x20000u
#define EFS_O_AUTODIR 0x80000u /* efs_put only: create missing parents */

/* ---- mode word: kind in bits 12-15 -------------------------------------- */
#define EFS_S_IFMT 0xF000u
#define EFS_S_IFIFO 0x1000u
#define EFS_S_IFCHR 0x2000u
#define EFS_S_IFDIR 0x4000u
#define EFS_S_IFBLK 0x6000u
#define EFS_S_IFREG 0x8000u
#define EFS_S_IFLNK 0xA000u
#define EFS_S_IFSOCK 0xC000u
#define EFS_S_IFITM 0xE000u
#define EFS_S_PERM_MASK 0x0FFFu
#define EFS_S_ISDIR(m) (((m) & EFS_S_IFMT) == EFS_S_IFDIR)
#define EFS_S_ISREG(m) (((m) & EFS_S_IFMT) == EFS_S_IFREG)
#define EFS_S_ISLNK(m) (((m) & EFS_S_IFMT) == EFS_S_IFLNK)
#define EFS_S_ISITM(m) (((m) & EFS_S_IFMT) == EFS_S_IFITM)

/* ---- limits ---------------------------------------------------------------- */
#define EFS_PATH_MAX 256u      /* characters, without the terminator */
#define EFS_NAME_MAX 256u
#define EFS_ITEM_MAX 128u      /* bytes of an item value */
#define EFS_SYMLOOP_MAX 8u
#define EFS_MAX_DESCRIPTORS 10u
#define EFS_MAX_DIR_STREAMS 5u

/* Stat record: 44 bytes whose in-memory layout (little-endian host) is the
 * record that crosses into application modules. */
struct efs_stat {
  uint16_t st_dev;
  uint16_t st_pad0;
  uint32_t st_ino;
  uint16_t st_mode;
  uint8_t st_nlink;
  uint8_t st_pad1;
  uint32_t st_size;
  uint32_t st_blksize;
  uint32_t st_blocks;
  uint32_t st_atime_sec;
  uint32_t st_mtime_sec;
  uint32_t st_ctime_sec;
  uint32_t st_rdev;
  uint16_t st_uid;
  uint16_t st_gid;
};

/* Volume statistics. */
struct efs_statvfs {
  uint32_t f_bsize;
  uint32_t f_blocks;
  uint32_t f_bfree;
  uint32_t f_bavail;
  uint32_t f_pad0;
  uint32_t f_files;
  uint32_t f_ffree;
  uint32_t f_favail;
  uint32_t f_fsid;
  uint32_t f_namemax;
  uint32_t f_maxwrite;
  uint32_t f_balloc;
  uint32_t f_balloc_avail;
  uint32_t f_pathmax;
  uint32_t f_is_case_sensitive;
  uint32_t f_is_case_preserving;
  uint32_t f_max_file_size;
  uint32_t f_max_file_size_unit;
  uint32_t f_max_open_files;
  uint8_t f_name_rule;
  uint8_t f_name_encoding;
};

/* Directory entry returned by efs_readdir (308 bytes). */
struct efs_dirent {
  char d_name[EFS_NAME_MAX + 1];
  uint8_t d_pad[3];
  uint8_t d_stat_reserved[44];
  uint32_t d_stats_present;
};

/* Device information of the file system holding a path. */
struct efs_device_info {
  uint32_t figures[6];
  uint32_t kind;
  uint32_t reserved[2];
  char name[EFS_NAME_MAX + 1];
};

typedef struct efs_dir_slot EFSDIR;

/* ---- per-task error ------------------------------------------------------- */
/* The calling task's code, kept in its own local-storage word (it goes with
 * the task; nothing is allocated). */
int32_t *efs_get_errno_address(void);
#define efs_errno (*efs_get_errno_address())

/* ---- descriptor calls -------------------------------------------------- */
int efs_open(const char *path, uint32_t oflag, uint32_t mode);
int efs_open_posix(const char *path, uint32_t oflag, ...);
int32_t efs_read(int fd, void *buf, uint32_t count);
int32_t efs_write(int fd, const void *buf, uint32_t count);
int efs_close(int fd);
int32_t efs_lseek(int fd, int32_t offset, int whence);
int64_t efs_lseek64(int fd, int64_t offset, int whence);
int efs_ftruncate(int fd, int32_t length);
int efs_ftruncate64(int fd, int64_t length);
int efs_fstat(int fd, struct efs_stat *st);

/* ---- path calls ------------------------------------------------------------ */
int efs_truncate(const char *path, int32_t length);
int efs_truncate64(const char *path, int64_t length);
int efs_stat(const char *path, struct efs_stat *st);
int efs_lstat(const char *path, struct efs_stat *st);
int efs_statvfs(const char *path, struct efs_statvfs *buf);
int efs_mkdir(const char *path, uint32_t mode);
int efs_rmdir(const char *path);
int efs_unlink(const char *path);
int efs_rename(const char *old_path, const char *new_path);
int efs_symlink(const char *target, const char *link_path);
int efs_readlink(const char *path, char *buf, uint32_t size);
char *efs_realpath(const char *path, char *out);
/* For callers that confine what an outside party names. efs_path_fold
 * folds ".", ".." and repeated slashes of a path taken from the root into
 * out (EFS_PATH_MAX + 1 bytes): 0, or -1 when it does not fit.
 * efs_canonical_path fills folded with that and real with where the path
 * leads once every symbolic link on the way is followed (for a name still
 * to be made: its folder's real path and the name): 0; 1 when the path is
 * a dangling link (real then names the link's folder and name); -1 when
 * the result is too long. efs_errno is left as it was. */
int efs_path_fold(const char *path, char *out);
int efs_canonical_path(const char *path, char *folded, char *real);

/* ---- access filters (protected paths) ----------------------------------- */
/* Owners of paths decide what application modules may do to them. Firmware
 * calls never consult the table; the file calls that serve application
 * modules check every path an application names. A path covers itself and
 * everything below it; a write above it is refused too. A filter gets the
 * path (as resolved) and the operation (EFS_ACCESS_*) and answers nonzero
 * to let it pass. At most 15 filters; the path lists must stay valid. */
#define EFS_ACCESS_READ 1u
#define EFS_ACCESS_WRITE 2u /* create, write, truncate, remove, rename, mkdir */
typedef int (*fs_access_filter_fn)(const char *path, uint32_t op);
/* Stores the filter for the first count paths of the list (a null list:
 * every path). The same routine again replaces its entry; a null routine
 * or a full table stores nothing. */
void fs_access_filter_register(const char *const *paths, uint32_t count, fs_access_filter_fn fn);
/* 1 when no filter refuses op on path; 0 when one does, and for a null
 * path or one of 257 characters or more. */
int fs_access_check(const char *path, uint32_t op);
/* The same table with results for the module file API: register gives 0,
 * or -1 for a bad list or a full table; check gives 0 when the access may
 * be made (an empty or overlong path is left to the call to refuse), -1
 * when a filter refuses it. */
typedef fs_access_filter_fn efs_protected_access_fn;
int efs_protected_paths_register(const char *const *paths, uint32_t count, efs_protected_access_fn fn);
int efs_protected_check(const char *path, uint32_t access);
int efs_chmod(const char *path, uint32_t mode);
int efs_chown(const char *path, int32_t uid, int32_t gid);
int efs_get_device_info(const char *path, struct efs_device_info *info);
int efs_set_reservation(const char *path, uint32_t group, uint32_t bytes);
int efs_set_quota(const char *path, uint32_t group, uint32_t bytes);
int efs_get_group_info(const char *path, uint32_t group, uint32_t info[3]);
int efs_full_gc_step(const char *path);

/* ---- directory streams ------------------------------------------------- */
EFSDIR *efs_opendir(const char *path);
struct efs_dirent *efs_readdir(EFSDIR *dir);
int efs_closedir(EFSDIR *dir);

/* ---- item files ------------------------------------------------------------ */
int efs_put(const char *path, const void *data, uint32_t length, uint32_t oflag, uint32_t mode);
int efs_get(const char *path, void *data, uint32_t length);
int efs_raw_put(const char *path, const void *data, uint32_t length, uint32_t oflag,
                uint32_t mode);
int efs_raw_get(const char *path, void *data, uint32_t length);

/* ---- utilities -------------------------------------------------------------- */
int efs_read_file(const char *path, void *buf, uint32_t length);
int efs_write_file(const char *path, const void *buf, uint32_t length);
int efs_mkdir_parents(const char *path);
int efs_is_directory(const char *path);
int efs_delete_tree(const char *path);

/* ---- sync, shutdown -------------------------------------------------------- */
int efs_sync(const char *path);
int efs_sync_core(const char *path, uint32_t force, uint32_t reason);
int efs_sync_start(const char *path, uint32_t *token);
int efs_sync_status(const char *path, uint32_t token, uint32_t *status);
int efs_shutdown(uint32_t reason);
void efs_erase_log_region(void);
/* Keeps the damaged image (efs_damage_found), erases the log region and
 * stops the system: the next start formats. */
void efs_fatal_erase(void) __attribute__((noreturn));

/* ---- damage ------------------------------------------------------------------ */
/* Called when the mount finds a file system it cannot keep (log records
 * lost, sequence broken, no valid superblock on a chip that is not blank)
 * and is about to erase it: `what` says which. It runs before anything is
 * erased, under the file system's lock, so whoever owns the medium can keep
 * a copy of it as it was. One hook; null removes it. */
typedef void (*efs_damage_hook_fn)(const char *what);
void efs_set_damage_hook(efs_damage_hook_fn fn);
/* Says loudly that the file system is given up: an error-level message, the
 * diagnostic event EVENT_EFS_FORMATTED_AFTER_DAMAGE, then the hook. */
void efs_damage_found(const char *what);
/* The chip cannot hold a file system: only `usable` of the log region's
 * `blocks` blocks read good, fewer than the `needed` the log needs. Said once on the
 * console, then a fatal error that ends in download mode, so the module
 * stays down for its programming tool instead of formatting and failing
 * again at every start. Nothing is erased. */
void efs_chip_failing(uint32_t usable, uint32_t blocks, uint32_t needed) __attribute__((noreturn));

/* Sync reasons. */
#define EFS_SYNC_REASON_CALL 1u
#define EFS_SYNC_REASON_RCINIT 2u
#define EFS_SYNC_REASON_CM 3u

/* ---- rollback-protected writes ------------------------------------------- */
struct efs_rollback_rec {
  uint32_t number;
  int32_t descriptor;
};
int efs_rollback_begin(const char *path, struct efs_rollback_rec *rec);
int efs_rollback_save(int rollback_fd, int data_fd, uint32_t length, uint32_t offset);
void efs_rollback_end(struct efs_rollback_rec *rec);

/* ---- start-up entries ------------------------------------------------------ */
void fs_task(uintptr_t arg);
void efs_rcinit_group_3_func(void);

#ifdef __cplusplus
}
#endif
#endif
