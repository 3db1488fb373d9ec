// The engine's file port (kd_fileport.h).
#include "kd_fileport.h"

#include "kd_engine.h"

namespace {

constexpr uint32_t kFail = 0x80000000u;
constexpr uint32_t kVerboseFiles = 0x200000u;

uint32_t fail_open(void *, const char *, uint32_t, uint32_t *) { return kFail; }
uint32_t fail_handle(void *, uint32_t) { return kFail; }
uint32_t fail_read(void *, uint32_t, uint64_t, uint8_t *, uint32_t) { return kFail; }
uint32_t fail_write(void *, uint32_t, uint64_t, const uint8_t *, uint32_t) { return kFail; }
uint64_t fail_size(void *, uint32_t) { return kFail; }
uint32_t fail_path(void *, const char *) { return kFail; }
uint32_t fail_rename(void *, const char *, const char *) { return kFail; }
uint32_t fail_space(void *, const char *, uint64_t *) { return kFail; }

// The placeholders: every operation fails.
constexpr KD_FileOps kFailing = {nullptr,    fail_open, fail_handle, fail_handle, fail_read,   fail_write,
                                 fail_size,  fail_path, fail_rename, fail_space,  nullptr,     nullptr,
                                 nullptr,    nullptr};
const KD_FileOps *g_ops = &kFailing;

bool verbose() { return (kd::g_ctx.flags & kVerboseFiles) != 0; }
uint32_t sig(const uint8_t *p, uint32_t n) { return kd::signature(0, p, n); }

} // namespace

extern "C" {

void kd_file_ops_set(const KD_FileOps *ops) { g_ops = ops ? ops : &kFailing; }
const KD_FileOps *kd_file_ops_get(void) { return g_ops; }

uint32_t KD_OpenFile(void *, const char *path, uint32_t mode, KD_FileHandle *out) {
  uint32_t h = KD_FILE_NONE;
  uint32_t r = path && out ? g_ops->open(g_ops->ctx, path, mode, &h) : kFail;
  if (r != 0) h = KD_FILE_NONE;
  if (out) {
    out->handle = h;
    out->mode = uint8_t(mode);
  }
  if (verbose())
    kd::trace("Sylvane: KD_OpenFile path %s, wFlag 0x%08x, handle 0x%08x ret value %d\n", path ? path : "", mode, h,
              int(r));
  return r;
}

uint32_t KD_CloseFile(void *, KD_FileHandle *file) {
  if (!file || file->handle == KD_FILE_NONE) return kFail;
  if (verbose()) kd::trace("Sylvane: KD_CloseFile handle 0x%08x\n", file->handle);
  uint32_t synced = 0;
  if (file->mode) {
    if (verbose()) kd::trace("Sylvane: KD_SyncFile handle 0x%08x\n", file->handle);
    synced = g_ops->sync(g_ops->ctx, file->handle);
  }
  uint32_t closed = g_ops->close(g_ops->ctx, file->handle);
  file->handle = KD_FILE_NONE;
  return synced ? synced : closed;
}

uint32_t KD_FileExists(void *user, const char *path, uint8_t *exists) {
  KD_FileHandle f;
  *exists = 0;
  if (KD_OpenFile(user, path, KD_FILE_READ, &f) == 0) {
    *exists = 1;
    KD_CloseFile(user, &f);
  }
  return 0;
}

uint32_t KD_ReadFile(void *, uint32_t handle, uint64_t position, uint8_t *buffer, uint32_t size) {
  if (size == 0) return 0;
  uint32_t r = g_ops->read(g_ops->ctx, handle, position, buffer, size);
  if (verbose())
    kd::trace("Sylvane: KD_ReadFile handle 0x%08x, position 0x%llx, dwSize 0x%08x, ret 0x%08x, signature 0x%08x\n",
              handle, (unsigned long long)position, size, r, r == 0 ? sig(buffer, size) : 0);
  return r;
}

uint32_t KD_WriteFile(void *, uint32_t handle, uint64_t position, const uint8_t *buffer, uint32_t size) {
  uint32_t r = g_ops->write(g_ops->ctx, handle, position, buffer, size);
  if (verbose())
    kd::trace("Sylvane: KD_WriteFile handle 0x%08x, pos 0x%llx, dwSize 0x%08x ret 0x%08x signature 0x%08x\n", handle,
              (unsigned long long)position, size, r, sig(buffer, size));
  return r;
}

uint32_t KD_SyncFile(void *, uint32_t handle) {
  if (verbose()) kd::trace("Sylvane: KD_SyncFile handle 0x%08x\n", handle);
  return g_ops->sync(g_ops->ctx, handle);
}

uint32_t KD_WriteFileSync(void *, uint32_t handle, uint64_t position, const uint8_t *buffer, uint32_t size) {
  if (verbose())
    kd::trace("Sylvane: KD_WriteFile (sync) handle 0x%08x, pos 0x%08x, dwSize 0x%08x signature 0x%08x\n", handle,
              unsigned(position), size, sig(buffer, size));
  uint32_t r = g_ops->write(g_ops->ctx, handle, position, buffer, size);
  return r ? r : g_ops->sync(g_ops->ctx, handle);
}

uint64_t KD_GetFileSize(void *, uint32_t handle) {
  uint64_t n = g_ops->size(g_ops->ctx, handle);
  if (verbose()) kd::trace("Sylvane: KD_GetFileSize handle 0x%08x, size 0x%llx\n", handle, (unsigned long long)n);
  return n;
}

uint32_t KD_ResizeFile(void *, uint32_t handle, uint64_t size) {
  if (verbose()) kd::trace("Sylvane: KD_ResizeFile handle 0x%08x, size 0x%llx\n", handle, (unsigned long long)size);
  return g_ops->resize ? g_ops->resize(g_ops->ctx, handle, size) : kFail;
}

uint32_t KD_DeleteFile(void *user, const char *path) {
  if (verbose()) kd::trace("Sylvane: KD_DeleteFile %s\n", path);
  uint8_t exists = 0;
  KD_FileExists(user, path, &exists);
  return exists ? g_ops->remove(g_ops->ctx, path) : 0;
}

uint32_t KD_MoveFile(void *user, const char *from, const char *to, uint8_t keep) {
  if (verbose()) kd::trace("Sylvane: KD_MoveFile from %s to %s\n", from, to);
  if (keep) {
    KD_FileHandle f;
    if (KD_OpenFile(user, to, KD_FILE_READ, &f) == 0) return KD_CloseFile(user, &f);
  }
  return g_ops->rename(g_ops->ctx, from, to);
}

uint32_t KD_CopyFile(void *user, const char *from, const char *to) {
  if (verbose()) kd::trace("Sylvane: KD_CopyFile from %s to %s\n", from, to);
  KD_FileHandle a, b;
  uint32_t r = KD_OpenFile(user, from, KD_FILE_READ, &a);
  if (r != 0) return r;
  if ((r = KD_OpenFile(user, to, KD_FILE_WRITE, &b)) != 0) {
    KD_CloseFile(user, &a);
    return r;
  }
  uint8_t buf[2048];
  const uint64_t size = g_ops->size(g_ops->ctx, a.handle);
  for (uint64_t at = 0; r == 0 && at < size;) {
    uint32_t n = size - at < sizeof buf ? uint32_t(size - at) : uint32_t(sizeof buf);
    r = g_ops->read(g_ops->ctx, a.handle, at, buf, n);
    if (r == 0) r = g_ops->write(g_ops->ctx, b.handle, at, buf, n);
    at += n;
  }
  KD_CloseFile(user, &a);
  uint32_t c = KD_CloseFile(user, &b);
  return r ? r : c;
}

uint32_t KD_CreateFolder(void *, const char *path) {
  if (verbose()) kd::trace("Sylvane: KD_CreateFolder %s\n", path);
  return g_ops->mkdir ? g_ops->mkdir(g_ops->ctx, path) : kFail;
}

uint32_t KD_DeleteFolder(void *, const char *path) {
  if (verbose()) kd::trace("Sylvane: KD_DeleteFolder %s\n", path);
  return g_ops->rmdir ? g_ops->rmdir(g_ops->ctx, path) : kFail;
}

uint32_t KD_Link(void *, const char *link, const char *target) {
  if (verbose()) kd::trace("Sylvane: KD_Link link %s reference %s\n", link, target);
  return kFail;
}

uint32_t KD_Unlink(void *, const char *path) {
  if (verbose()) kd::trace("Sylvane: KD_Unlink %s\n", path);
  return kFail;
}

uint32_t KD_SetFileAttributes(void *, const char *path, uint8_t, const char *text) {
  if (verbose()) kd::trace("Sylvane: KD_SetFileAttributes %s size 0x%08x\n", path, unsigned(text ? std::strlen(text) : 0));
  return kFail;
}

uint32_t KD_SyncAll(void *, const char *path) {
  if (verbose()) kd::trace("Sylvane: KD_SyncAll for %s\n", path);
  return g_ops->sync_all ? g_ops->sync_all(g_ops->ctx, path) : kFail;
}

uint32_t KD_GetAvailableFreeSpace(const char *partition, uint64_t *bytes) {
  uint32_t r = g_ops->free_space(g_ops->ctx, partition, bytes);
  if (verbose())
    kd::trace("Sylvane: KD_GetAvailableFreeSpace partition_name %s, available_flash_size 0x%llx\n", partition,
              (unsigned long long)(r == 0 ? *bytes : 0));
  return r;
}

uint32_t KD_GetMaxNumProcess(void *) { return 0; }

} // extern "C"
