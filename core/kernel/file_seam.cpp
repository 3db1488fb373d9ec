// File seam: calls go to the installed backend (the flash file system once
// it is mounted), else to an in-memory file table.
//
// Ownership: each file's contents are one default-heap block owned by its
// table record; an open descriptor holds a reference, so a file removed or
// replaced while open stays readable through that descriptor and is freed at
// its last close.
//
// Concurrency: the table and descriptors are changed with interrupts masked
// (short sections, no kernel calls inside); allocation and freeing happen
// outside the mask.
#include <cstring>

#include "file_seam.h"
#include "memheap.h"
#include "zelt_boot.h"
#include "zelt_internal.h"

namespace {

struct File {
  char path[FILE_SEAM_PATH_SIZE];
  uint8_t *data;
  size_t len;
  uint32_t refs;  // the table's reference plus one per open descriptor
};

struct Open {
  File *file;
  size_t pos;
};

const file_seam_backend *volatile g_backend;

// Descriptors of the backend carry this bit, so a descriptor opened on the
// in-memory table before the backend came (or after it went) still reads
// from where it was opened.
constexpr int kBackendFd = 0x10000;
const file_seam_backend *g_opened_on;  // the backend the tagged descriptors belong to

File *g_files[FILE_SEAM_MAX_FILES];
Open g_open[FILE_SEAM_MAX_OPEN];

// The table's records live in the boot's heap, and the backend is the file
// system a boot mounts: a later boot starts with an empty table and no
// backend until its own file system is up.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_backend = nullptr;
  g_opened_on = nullptr;
  for (File *&f : g_files) f = nullptr;
  for (Open &o : g_open) o = Open{};
});

// Drops a reference; the caller frees the file when this returns true.
bool unref(File *f) { return --f->refs == 0; }

void destroy(File *f) {
  zelt_free(f->data);
  zelt_free(f);
}

int find_slot(const char *path) {
  for (uint32_t i = 0; i < FILE_SEAM_MAX_FILES; i++)
    if (g_files[i] && std::strcmp(g_files[i]->path, path) == 0) return static_cast<int>(i);
  return -1;
}

}  // namespace

namespace {
constexpr uint32_t kBackendHooks = 4;
struct BackendHook {
  void (*fn)(void);
  bool of_boot;  // registered by a kernel thread: a service of the running boot
};
BackendHook g_backend_hooks[kBackendHooks];

// A service registers its hook as it starts, so the hook belongs to that
// boot: left for the next one, it ran at that boot's mount, before the
// service's own start. The board's hooks, given before the kernel runs,
// stay.
[[maybe_unused]] const int g_hooks_reset = zelt_boot_reset_add([] {
  uint32_t kept = 0;
  for (const BackendHook &h : g_backend_hooks)
    if (h.fn && !h.of_boot) g_backend_hooks[kept++] = h;
  while (kept < kBackendHooks) g_backend_hooks[kept++] = BackendHook{};
});
}  // namespace

extern "C" void file_seam_set_backend(const file_seam_backend *backend) {
  g_backend = backend;
  if (!backend) return;
  for (const BackendHook &h : g_backend_hooks)
    if (h.fn) h.fn();
}

extern "C" int file_seam_on_backend(void (*fn)(void)) {
  if (!fn) return -1;
  for (BackendHook &slot : g_backend_hooks) {
    if (slot.fn == fn) return 0;
    if (!slot.fn) {
      slot = BackendHook{fn, rtos_thread_identify() != nullptr};
      return 0;
    }
  }
  return -1;
}

extern "C" int file_seam_open(const char *path) {
  if (const file_seam_backend *b = g_backend) {
    const int fd = b->open(path);
    if (fd < 0 || fd >= kBackendFd) return -1;
    g_opened_on = b;
    return fd | kBackendFd;
  }
  if (!path) return -1;
  zelt::IrqMask mask;
  const int slot = find_slot(path);
  if (slot < 0) return -1;
  for (uint32_t fd = 0; fd < FILE_SEAM_MAX_OPEN; fd++) {
    if (!g_open[fd].file) {
      g_open[fd] = Open{g_files[slot], 0};
      g_files[slot]->refs++;
      return static_cast<int>(fd);
    }
  }
  return -1;
}

extern "C" int32_t file_seam_read(int fd, void *buf, uint32_t len) {
  if (fd >= 0 && (fd & kBackendFd)) return g_opened_on ? g_opened_on->read(fd & ~kBackendFd, buf, len) : -1;
  if (fd < 0 || static_cast<uint32_t>(fd) >= FILE_SEAM_MAX_OPEN || (!buf && len)) return -1;
  zelt::IrqMask mask;
  Open &o = g_open[fd];
  if (!o.file) return -1;
  size_t n = o.file->len - o.pos;
  if (n > len) n = len;
  if (n > INT32_MAX) n = INT32_MAX;
  if (n) std::memcpy(buf, o.file->data + o.pos, n);
  o.pos += n;
  return static_cast<int32_t>(n);
}

extern "C" int file_seam_close(int fd) {
  if (fd >= 0 && (fd & kBackendFd)) return g_opened_on ? g_opened_on->close(fd & ~kBackendFd) : -1;
  if (fd < 0 || static_cast<uint32_t>(fd) >= FILE_SEAM_MAX_OPEN) return -1;
  File *gone = nullptr;
  {
    zelt::IrqMask mask;
    Open &o = g_open[fd];
    if (!o.file) return -1;
    if (unref(o.file)) gone = o.file;
    o = Open{};
  }
  if (gone) destroy(gone);
  return 0;
}

extern "C" int file_seam_mem_put(const char *path, const void *data, size_t len) {
  if (const file_seam_backend *b = g_backend) return b->put(path, data, len);
  if (!path || (!data && len) || std::strlen(path) >= FILE_SEAM_PATH_SIZE) return -1;
  auto *f = static_cast<File *>(zelt_calloc(1, sizeof(File)));
  if (!f) return -1;
  f->data = static_cast<uint8_t *>(zelt_malloc(len ? len : 1));
  if (!f->data) {
    zelt_free(f);
    return -1;
  }
  if (len) std::memcpy(f->data, data, len);
  f->len = len;
  std::strcpy(f->path, path);
  f->refs = 1;
  File *old = nullptr;
  bool placed = false;
  {
    zelt::IrqMask mask;
    int slot = find_slot(path);
    if (slot >= 0) {
      old = g_files[slot];
      if (!unref(old)) old = nullptr;
    } else {
      for (uint32_t i = 0; i < FILE_SEAM_MAX_FILES && slot < 0; i++)
        if (!g_files[i]) slot = static_cast<int>(i);
    }
    if (slot >= 0) {
      g_files[slot] = f;
      placed = true;
    }
  }
  if (old) destroy(old);
  if (!placed) {
    destroy(f);
    return -1;
  }
  return 0;
}

extern "C" int file_seam_mem_remove(const char *path) {
  if (const file_seam_backend *b = g_backend) return b->remove(path);
  if (!path) return -1;
  File *gone = nullptr;
  {
    zelt::IrqMask mask;
    const int slot = find_slot(path);
    if (slot < 0) return -1;
    File *f = g_files[slot];
    g_files[slot] = nullptr;
    if (unref(f)) gone = f;
  }
  if (gone) destroy(gone);
  return 0;
}

extern "C" void file_seam_mem_clear(void) {
  for (uint32_t i = 0; i < FILE_SEAM_MAX_FILES; i++) {
    char path[FILE_SEAM_PATH_SIZE] = {};
    {
      zelt::IrqMask mask;
      if (g_files[i]) std::memcpy(path, g_files[i]->path, sizeof path);
    }
    if (path[0] || g_files[i]) file_seam_mem_remove(path);
  }
}
