// The engine's file port: the KD_ file callbacks through which the engine
// touches files (the file-system update, the started marker, the backup
// file of an image update), each logging its call with the verbose flag
// (0x200000) and forwarding to the platform file operations installed
// here. Until a table is installed the placeholders answer 0x80000000 to
// every call (and a size of 0x80000000): the engine then behaves as on a
// port that refuses every file operation.
//
// Copying a file goes through open, read and write; resize, folders and
// sync-all through the table's optional members. Links and attributes
// always fail: the flash file system's update deltas carry neither.
//
// Who installs: the side that links the engine, before a run and for that
// run only (the table must outlive it); null restores the placeholders.
#pragma once

#include <stdint.h>

extern "C" {

typedef struct KD_FileHandle {
  uint32_t handle; // 0xFFFFFFFF: not open
  uint8_t mode;    // the open mode; non-zero: opened for writing (synced before close)
} KD_FileHandle;

#define KD_FILE_READ 0u       // the file must exist
#define KD_FILE_WRITE 1u      // created when missing
#define KD_FILE_READ_WRITE 2u // created when missing, contents kept
#define KD_FILE_NONE 0xFFFFFFFFu

// The platform's file operations: 0 or 0x80000000.
typedef struct KD_FileOps {
  void *ctx;
  uint32_t (*open)(void *ctx, const char *path, uint32_t mode, uint32_t *handle);
  uint32_t (*close)(void *ctx, uint32_t handle);
  uint32_t (*sync)(void *ctx, uint32_t handle);
  uint32_t (*read)(void *ctx, uint32_t handle, uint64_t position, uint8_t *buffer, uint32_t size);
  uint32_t (*write)(void *ctx, uint32_t handle, uint64_t position, const uint8_t *buffer, uint32_t size);
  uint64_t (*size)(void *ctx, uint32_t handle);
  uint32_t (*remove)(void *ctx, const char *path);
  uint32_t (*rename)(void *ctx, const char *from, const char *to);
  uint32_t (*free_space)(void *ctx, const char *partition, uint64_t *bytes);
  // Optional (null: the call fails with 0x80000000).
  uint32_t (*resize)(void *ctx, uint32_t handle, uint64_t size);
  uint32_t (*mkdir)(void *ctx, const char *path);    // an existing directory is success
  uint32_t (*rmdir)(void *ctx, const char *path);    // empty directories only; a missing one is success
  uint32_t (*sync_all)(void *ctx, const char *path);
} KD_FileOps;

void kd_file_ops_set(const KD_FileOps *ops);
const KD_FileOps *kd_file_ops_get(void); // the table in use (the placeholders' when none is set)

uint32_t KD_OpenFile(void *user, const char *path, uint32_t mode, KD_FileHandle *out);
uint32_t KD_CloseFile(void *user, KD_FileHandle *file);
uint32_t KD_FileExists(void *user, const char *path, uint8_t *exists);
uint32_t KD_ReadFile(void *user, uint32_t handle, uint64_t position, uint8_t *buffer, uint32_t size);
uint32_t KD_WriteFile(void *user, uint32_t handle, uint64_t position, const uint8_t *buffer, uint32_t size);
uint32_t KD_SyncFile(void *user, uint32_t handle);
uint32_t KD_WriteFileSync(void *user, uint32_t handle, uint64_t position, const uint8_t *buffer, uint32_t size);
uint64_t KD_GetFileSize(void *user, uint32_t handle);
uint32_t KD_ResizeFile(void *user, uint32_t handle, uint64_t size);
uint32_t KD_DeleteFile(void *user, const char *path);
uint32_t KD_MoveFile(void *user, const char *from, const char *to, uint8_t keep);
uint32_t KD_CopyFile(void *user, const char *from, const char *to);
uint32_t KD_CreateFolder(void *user, const char *path);
uint32_t KD_DeleteFolder(void *user, const char *path);
uint32_t KD_Link(void *user, const char *link, const char *target);
uint32_t KD_Unlink(void *user, const char *path);
uint32_t KD_SetFileAttributes(void *user, const char *path, uint8_t kind, const char *text);
uint32_t KD_SyncAll(void *user, const char *path);
uint32_t KD_GetAvailableFreeSpace(const char *partition, uint64_t *bytes);
// Process callbacks: no processes on this system (single-process mode).
uint32_t KD_GetMaxNumProcess(void *user);
}
