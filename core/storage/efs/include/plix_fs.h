/*
 * Platform file API: the file interface the platform offers its own
 * services and, through module requests 0x1012C to 0x1018F, application
 * modules.
 *
 * Every call is a thin shell over the file API (efs.h): platform flags,
 * mode bits and whence values are converted, results go out through
 * pointer arguments and the return value is a platform status computed
 * from the task's efs_errno (plix_fs_errno_to_status). A null out-pointer
 * gives PLIX_FS_BAD_POINTER and calls nothing.
 *
 * Modules are confined to their own folder "/<id>" (the module id in
 * lower-case hexadecimal): every path a module names is put under that
 * folder, made canonical (".", ".." and symbolic links resolved) and
 * refused with the status of EFS_EPERM when it ends up anywhere else.
 * Descriptors a module opened belong to it; any other descriptor is
 * refused with PLIX_FS_NOT_OWNER.
 */
#ifndef PLIX_FS_H
#define PLIX_FS_H

#include <stdint.h>

#include "efs.h"
#include "rtos/rtos_module.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- statuses ------------------------------------------------------------- */
#define PLIX_FS_OK 0
#define PLIX_FS_BAD_POINTER (-2)
#define PLIX_FS_DIR_ITER_REFUSED (-8)     /* directory iteration from a module */
#define PLIX_FS_NOT_OWNER (-150003)       /* descriptor not opened by the caller */
#define PLIX_FS_UNKNOWN_REQUEST (-150019)
#define PLIX_FS_UNKNOWN_ERRNO (-150020)
#define PLIX_FS_NOT_A_MODULE (-1)
#define PLIX_FS_DIR_FAILED (-7)           /* plix_fs_module_dir's file call failed */

/* ---- platform open flags ------------------------------------------------ */
#define PLIX_FS_O_WRONLY 0x2u
#define PLIX_FS_O_RDWR 0x4u /* with PLIX_FS_O_WRONLY: access mode 3 (neither) */
#define PLIX_FS_O_CREAT 0x8u
#define PLIX_FS_O_EXCL 0x10u
#define PLIX_FS_O_TRUNC 0x20u
#define PLIX_FS_O_APPEND 0x40u

/* ---- platform whence ------------------------------------------------------ */
#define PLIX_FS_SEEK_SET 0x0u
#define PLIX_FS_SEEK_CUR 0x2u
#define PLIX_FS_SEEK_END 0x4u

/* ---- module requests ------------------------------------------------------ */
#define PLIX_FS_REQ_FIRST 0x1012Cu
#define PLIX_FS_REQ_COUNT 100u
#define PLIX_FS_REQ_OPEN_MODE 0x1012Cu /* path, flags, mode (low 16 bits), out fd */
#define PLIX_FS_REQ_OPEN 0x1012Du      /* path, flags, out fd */
#define PLIX_FS_REQ_READ 0x1012Eu      /* fd, buffer, count, out count */
#define PLIX_FS_REQ_WRITE 0x1012Fu     /* fd, buffer, count, out count */
#define PLIX_FS_REQ_CLOSE 0x10130u     /* fd */
#define PLIX_FS_REQ_TRUNCATE 0x10131u  /* path, 32-bit length */
#define PLIX_FS_REQ_RENAME 0x10132u    /* old path, new path */
#define PLIX_FS_REQ_SEEK 0x10133u      /* fd, 32-bit offset (unsigned), whence, out 64-bit position */
#define PLIX_FS_REQ_MKDIR 0x10134u     /* path, mode (low 16 bits) */
#define PLIX_FS_REQ_RMDIR 0x10135u     /* path */
#define PLIX_FS_REQ_UNLINK 0x10136u    /* path */
#define PLIX_FS_REQ_STAT 0x10137u      /* path, 44-byte stat record */
#define PLIX_FS_REQ_FSTAT 0x10138u     /* fd, stat record */
#define PLIX_FS_REQ_STATVFS 0x10139u   /* path, 80-byte volume record */
#define PLIX_FS_REQ_ITER_FIRST 0x1013Au
#define PLIX_FS_REQ_ITER_LAST 0x1013Cu
#define PLIX_FS_REQ_LAST_ERROR 0x1013Du
#define PLIX_FS_REQ_MODULE_API 0x10150u /* handed on to the module API's router */

#define PLIX_FS_STAT_BYTES 44u
#define PLIX_FS_STATVFS_BYTES 80u
#define PLIX_FS_DIRENT_BYTES 820u

/* Directory entry: the file API's entry record, the rest zero. */
typedef struct plix_fs_dirent {
  uint8_t bytes[PLIX_FS_DIRENT_BYTES];
} plix_fs_dirent;

int32_t plix_fs_errno_to_status(int32_t code);
/* Platform flags, mode bits and whence to the file API's. */
uint32_t plix_fs_flags_to_oflag(uint32_t flags);
uint32_t plix_fs_mode_to_efs(uint32_t mode);
int plix_fs_whence_to_efs(uint32_t whence);

int32_t plix_FS_Open(const char *path, uint32_t flags, int *fd);
int32_t plix_FS_Open_With_Mode(const char *path, uint32_t flags, uint32_t mode, int *fd);
int32_t plix_FS_Read(int fd, void *buf, uint32_t count, int32_t *done);
int32_t plix_FS_Write(int fd, const void *buf, uint32_t count, int32_t *done);
int32_t plix_FS_Seek(int fd, int64_t offset, uint32_t whence, int64_t *position);
int32_t plix_FS_Close(int fd);
int32_t plix_FS_Unlink(const char *path);
int32_t plix_FS_Rename(const char *old_path, const char *new_path);
int32_t plix_FS_Mk_Dir(const char *path, uint32_t mode);
int32_t plix_FS_Rm_Dir(const char *path);
int32_t plix_FS_Stat(const char *path, struct efs_stat *st);
int32_t plix_FS_Stat_With_Handle(int fd, struct efs_stat *st);
int32_t plix_FS_Statvfs(const char *path, struct efs_statvfs *vfs);
int32_t plix_FS_Truncate(const char *path, int64_t length);
int32_t plix_FS_Iter_Open(const char *path, EFSDIR **iter);
int32_t plix_FS_Iter_Next(EFSDIR *iter, plix_fs_dirent *entry);
int32_t plix_FS_Iter_Close(EFSDIR *iter);
int32_t plix_FS_Last_Error(void);

/* The handler of module requests 0x1012C to 0x1018F (words as the module
 * passed them: p0, p1, then the argument block). */
int32_t plix_fs_module_request(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t a0,
                               uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4,
                               uintptr_t a5, uintptr_t a6, uintptr_t a7, uintptr_t a8,
                               uintptr_t a9);
/* The module manager's call when a module starts (operation 1: make
 * "/<id>" with platform mode 0x1F8) or is unloaded (any other: remove it,
 * which leaves a folder that still holds files). 0, or PLIX_FS_DIR_FAILED. */
int32_t plix_fs_module_dir(rtos_module_instance *module, uint32_t operation);
/* Registers the request family and the module start and unload hooks;
 * the file system's start calls it. */
void plix_fs_register_requests(void);
/* Owner (module id) of a descriptor, -1 when no module owns it. */
int64_t plix_fs_descriptor_owner(int fd);

#ifdef __cplusplus
}
#endif
#endif
