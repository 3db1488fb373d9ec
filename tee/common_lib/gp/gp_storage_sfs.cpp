/*
 * Secure files: the file-style API over the GP trusted storage. A secure
 * file is a persistent object of the TA's private storage whose id is the
 * path (at most 64 characters, no directories); reads, writes and seeks are
 * the GP calls. The handle the TA holds is a small number that the storage
 * context maps to the object handle, so it fits 32 bits whatever a pointer
 * is and a stale or made-up number is refused instead of followed. The last
 * error (0 ok, 1 other, 2 out of memory, 3 storage not available, 4 not
 * found, 5 corrupt) lives in the context block.
 */
#include "farrow_gp_storage.h"
#include "farrow_internal.h"
#include "gp_storage_internal.h"

namespace {

constexpr size_t kPathMax = 64;
constexpr uint32_t kCreate = 0x40, kTruncate = 0x200, kAppend = 0x400;

#define SFS_LOG(code) vesk_log(VESK_LOG_ERROR, "%s:%d retvalue=[0x%x]", __func__, __LINE__, (unsigned)(code))

void set_error(TEE_Result r) {
  int32_t e = 1;
  switch (r) {
    case TEE_SUCCESS: e = 0; break;
    case TEE_ERROR_OUT_OF_MEMORY: e = 2; break;
    case TEE_ERROR_STORAGE_NOT_AVAILABLE: e = 3; break;
    case TEE_ERROR_ITEM_NOT_FOUND: e = 4; break;
    case TEE_ERROR_CORRUPT_OBJECT: e = 5; break;
    default: break;
  }
  farrow_ctx()->fs_error = e;
}

bool path_ok(const char *path) { return path && strnlen(path, kPathMax + 1) <= kPathMax; }

uint32_t access_of(int flags) {
  switch (flags & 3) {
    case 0: return TEE_DATA_FLAG_ACCESS_READ | TEE_DATA_FLAG_ACCESS_WRITE_META;
    case 1: return TEE_DATA_FLAG_ACCESS_WRITE | TEE_DATA_FLAG_ACCESS_WRITE_META;
    default: return TEE_DATA_FLAG_ACCESS_READ | TEE_DATA_FLAG_ACCESS_WRITE | TEE_DATA_FLAG_ACCESS_WRITE_META;
  }
}

/* A failure of the storage: error set, logged, the object closed when the
 * storage did not close it itself. */
uint32_t fail_open(TEE_ObjectHandle h, TEE_Result r) {
  set_error(r);
  SFS_LOG(r);
  if (h && r != TEE_ERROR_CORRUPT_OBJECT) TEE_CloseObject(h);
  return 0;
}

/* The live object of a handle, or null (logged). */
TEE_ObjectHandle live(uint32_t handle, const char *fn, int line) {
  const TEE_ObjectHandle h = gpCommon_Sfs_Find(handle);
  if (!h) vesk_log(VESK_LOG_ERROR, "%s:%d retvalue=[0x%x]", fn, line, (unsigned)TEE_ERROR_BAD_PARAMETERS);
  return h;
}

/* A corrupt object's handle is gone: its number goes too. */
void forget_if_corrupt(uint32_t handle, TEE_Result r) {
  if (r == TEE_ERROR_CORRUPT_OBJECT) gpCommon_Sfs_Drop(handle);
}

int transfer(uint32_t handle, void *buffer, int length, bool write, const char *fn, int line) {
  const TEE_ObjectHandle h = live(handle, fn, line);
  if (!h) return -1;
  if (length < 0 || (!buffer && length)) {
    vesk_log(VESK_LOG_ERROR, "%s:%d retvalue=[0x%x]", fn, line, (unsigned)TEE_ERROR_BAD_PARAMETERS);
    return -1;
  }
  TEE_ObjectInfo info;
  TEE_Result r = TEE_GetObjectInfo1(h, &info);
  if (r != TEE_SUCCESS) {
    set_error(r);
    vesk_log(VESK_LOG_ERROR, "%s:%d retvalue=[0x%x]", fn, line, (unsigned)r);
    return -1;
  }
  if (!(info.handleFlags & (write ? TEE_DATA_FLAG_ACCESS_WRITE : TEE_DATA_FLAG_ACCESS_READ))) {
    farrow_ctx()->fs_error = 1;
    vesk_log(VESK_LOG_ERROR, "%s:%d retvalue=[0x%x]", fn, line, (unsigned)TEE_ERROR_GENERIC);
    return -1;
  }
  uint32_t n = 0;
  r = write ? TEE_WriteObjectData(h, buffer, (uint32_t)length)
            : length ? TEE_ReadObjectData(h, buffer, (uint32_t)length, &n) : TEE_SUCCESS;
  if (r != TEE_SUCCESS) {
    forget_if_corrupt(handle, r);
    set_error(r);
    vesk_log(VESK_LOG_ERROR, "%s:%d retvalue=[0x%x]", fn, line, (unsigned)r);
    return -1;
  }
  return write ? length : (int)n;
}

}  // namespace

uint32_t vesk_sfs_open(const char *path, int flags) {
  if (!path_ok(path)) {
    SFS_LOG(TEE_ERROR_BAD_PARAMETERS);
    return 0;
  }
  const uint32_t len = (uint32_t)strlen(path), access = access_of(flags);
  TEE_ObjectHandle h = TEE_HANDLE_NULL;
  TEE_Result r = TEE_OpenPersistentObject(TEE_STORAGE_PRIVATE, path, len, access, &h);
  if (r == TEE_ERROR_ITEM_NOT_FOUND && (flags & kCreate))
    r = TEE_CreatePersistentObject(TEE_STORAGE_PRIVATE, path, len, access, TEE_HANDLE_NULL, nullptr, 0, &h);
  if (r != TEE_SUCCESS) return fail_open(TEE_HANDLE_NULL, r);
  if ((flags & kTruncate) && (r = TEE_TruncateObjectData(h, 0)) != TEE_SUCCESS) return fail_open(h, r);
  if ((flags & kAppend) && (r = TEE_SeekObjectData(h, 0, TEE_DATA_SEEK_END)) != TEE_SUCCESS) return fail_open(h, r);
  const uint32_t handle = gpCommon_Sfs_Add(h);
  if (!handle) return fail_open(h, TEE_ERROR_OUT_OF_MEMORY);
  return handle;
}

int vesk_sfs_close(uint32_t handle) {
  const TEE_ObjectHandle h = live(handle, __func__, __LINE__);
  if (!h) return 1;
  gpCommon_Sfs_Drop(handle);
  TEE_CloseObject(h);
  return 0;
}

int vesk_sfs_read(uint32_t handle, void *buffer, int length) {
  return transfer(handle, buffer, length, false, __func__, __LINE__);
}

int vesk_sfs_write(uint32_t handle, const void *buffer, int length) {
  return transfer(handle, const_cast<void *>(buffer), length, true, __func__, __LINE__);
}

int vesk_sfs_seek(uint32_t handle, int offset, int whence) {
  if (whence < 0 || whence >= 3) {
    SFS_LOG(0);
    return -1;
  }
  const TEE_ObjectHandle h = live(handle, __func__, __LINE__);
  if (!h) return -1;
  TEE_Result r = TEE_SeekObjectData(h, offset, (TEE_Whence)whence);
  TEE_ObjectInfo info;
  if (r == TEE_SUCCESS) r = TEE_GetObjectInfo1(h, &info);
  if (r != TEE_SUCCESS) {
    set_error(r);
    SFS_LOG(r);
    return -1;
  }
  return (int)info.dataPosition;
}

int vesk_sfs_getSize(uint32_t handle, uint32_t *size) {
  const TEE_ObjectHandle h = size ? live(handle, __func__, __LINE__) : TEE_HANDLE_NULL;
  if (!h) {
    if (!size) SFS_LOG(TEE_ERROR_BAD_PARAMETERS);
    return 1;
  }
  TEE_ObjectInfo info;
  const TEE_Result r = TEE_GetObjectInfo1(h, &info);
  if (r != TEE_SUCCESS) {
    set_error(r);
    SFS_LOG(r);
    return 1;
  }
  *size = info.dataSize;
  return 0;
}

int vesk_sfs_rm(const char *path) {
  if (!path_ok(path)) {
    SFS_LOG(TEE_ERROR_BAD_PARAMETERS);
    return 1;
  }
  TEE_ObjectHandle h = TEE_HANDLE_NULL;
  const uint32_t len = (uint32_t)strlen(path);
  TEE_Result r = TEE_OpenPersistentObject(TEE_STORAGE_PRIVATE, path, len, TEE_DATA_FLAG_ACCESS_WRITE_META, &h);
  /* A corrupt file cannot be opened, and the storage keeps it until told:
   * the remove is that word. An empty file takes its place and goes. */
  if (r == TEE_ERROR_CORRUPT_OBJECT)
    r = TEE_CreatePersistentObject(TEE_STORAGE_PRIVATE, path, len,
                                   TEE_DATA_FLAG_ACCESS_WRITE_META | TEE_DATA_FLAG_OVERWRITE, TEE_HANDLE_NULL,
                                   nullptr, 0, &h);
  if (r != TEE_SUCCESS) {
    set_error(r);
    SFS_LOG(r);
    return 1;
  }
  TEE_CloseAndDeletePersistentObject(h);
  return 0;
}

int vesk_sfs_error(void) { return farrow_ctx()->fs_error; }

int vesk_sfs_get_file_list(vesk_sfs_file_info **list, uint32_t *count) {
  if (!list || !count) {
    SFS_LOG(TEE_ERROR_BAD_PARAMETERS);
    return 1;
  }
  *count = 0;
  TEE_ObjectEnumHandle e = nullptr;
  TEE_Result r = TEE_AllocatePersistentObjectEnumerator(&e);
  if (r != TEE_SUCCESS) {
    set_error(r);
    SFS_LOG(r);
    return 1;
  }
  r = TEE_StartPersistentObjectEnumerator(e, TEE_STORAGE_PRIVATE);
  if (r == TEE_ERROR_ITEM_NOT_FOUND) {
    *list = nullptr;
    TEE_FreePersistentObjectEnumerator(e);
    return 0;
  }
  /* Collect one element at a time: the index's count can run ahead of the
   * objects that still verify. */
  vesk_sfs_file_info *out = nullptr;
  uint32_t n = 0;
  while (r == TEE_SUCCESS) {
    uint8_t id[TEE_OBJECT_ID_MAX_LEN];
    uint32_t len = 0;
    TEE_ObjectInfo info;
    r = TEE_GetNextPersistentObject(e, &info, id, &len);
    if (r == TEE_ERROR_ITEM_NOT_FOUND) {
      r = TEE_SUCCESS;
      break;
    }
    if (r != TEE_SUCCESS) break;
    auto *grown = static_cast<vesk_sfs_file_info *>(vesk_realloc(out, (n + 1) * sizeof *out));
    if (!grown) {
      r = TEE_ERROR_OUT_OF_MEMORY;
      break;
    }
    out = grown;
    memset(&out[n], 0, sizeof out[n]);
    memcpy(out[n].name, id, len);
    out[n].size = info.dataSize;
    n++;
  }
  TEE_FreePersistentObjectEnumerator(e);
  if (r != TEE_SUCCESS) {
    vesk_free(out);
    *list = nullptr;
    set_error(r);
    SFS_LOG(r);
    return 1;
  }
  *list = out;
  *count = n;
  return 0;
}

void vesk_sfs_clean_file_list(vesk_sfs_file_info *list) {
  if (!list) {
    SFS_LOG(TEE_ERROR_BAD_PARAMETERS);
    return;
  }
  vesk_free(list);
}

int vesk_sfs_is_anti_rollback_enabled(uint8_t *enabled) {
  if (!enabled) {
    SFS_LOG(TEE_ERROR_BAD_PARAMETERS);
    return 1;
  }
  *enabled = gpCommon_Rpmb_In_Use() ? 1 : 0;
  return 0;
}
