// File descriptors (10) and directory streams (5).
//
// A descriptor entry is created on first need and reused afterwards; an
// open descriptor owns one reference to its vnode, dropped by close. A
// directory slot owns one reference to the directory's vnode and the node
// layer's iterator until efs_closedir. Runs under the global lock.
#include <cstring>

#include "efs_internal.h"

namespace {

// Entries below g_desc_count have been created since the last reset, and each one's fd equals its
// index here.
efs_desc g_desc[EFS_MAX_DESCRIPTORS];
uint32_t g_desc_count;
efs_dir_slot g_dirs[EFS_MAX_DIR_STREAMS];

// Adding 1 turns the access mode into two bits, 1 for read and 2 for write: mode 0 gives 1, mode 1
// gives 2, mode 2 gives 3 (both), and mode 3 gives 4, which permits neither.
bool can_read(uint32_t oflag) { return ((oflag & EFS_O_ACCMODE) + 1) & 1; }
bool can_write(uint32_t oflag) { return ((oflag & EFS_O_ACCMODE) + 1) & 2; }

int file_close(efs_desc *d) {
  d->state = kEfsDescFree;
  fs_vnode_unref(d->vnode);
  d->vnode = nullptr;
  return 0;
}

int32_t file_write(efs_desc *d, const void *buf, uint32_t count) {
  if (!can_write(d->oflag)) return -EFS_EBADF;
  if (count == 0) return 0;
  fs_vnode *v = d->vnode;
  const int32_t n = v->ops->write(v, d->pos, buf, count, d->oflag);
  if (n > 0) {
    // The position after an append is the new file size, not the old position plus n: appending 20
    // bytes at position 0 to a 100-byte file leaves it at 120. If neither call yields a size, it
    // stays put.
    if (d->oflag & EFS_O_APPEND) {
      uint32_t size = 0;
      struct efs_stat st{};
      if (d->vnode->ops->getsize(d->vnode, &size) == 0) {
        d->pos = size;
      } else if (d->vnode->ops->getstat(d->vnode, &st) == 0) {
        d->pos = st.st_size;
      }
    } else {
      d->pos += static_cast<uint32_t>(n);
    }
  }
  return n;
}

int32_t file_read(efs_desc *d, void *buf, uint32_t count) {
  if (!can_read(d->oflag)) return -EFS_EBADF;
  if (count == 0) return 0;
  fs_vnode *v = d->vnode;
  const int32_t n = v->ops->read(v, d->pos, buf, count);
  if (n > 0) d->pos += static_cast<uint32_t>(n);
  return n;
}

// Compares addresses before reading anything, so a null or foreign pointer is rejected without
// being dereferenced.
efs_dir_slot *valid_slot(EFSDIR *dir) {
  for (auto &s : g_dirs)
    if (&s == dir && s.in_use) return &s;
  return nullptr;
}

}  // namespace

const efs_desc_ops efs_file_desc_ops = {file_close, file_write, file_read};

void efs_desc_reset() {
  g_desc_count = 0;
  for (auto &d : g_desc) d = efs_desc{};
}

// Takes the lowest free entry before creating one: with 0 to 2 created and 1 closed, the next is
// 1. A reused entry keeps its old oflag, pos and ops, so the caller must set them.
efs_desc *efs_desc_alloc() {
  for (uint32_t i = 0; i < g_desc_count; i++) {
    if (g_desc[i].state == kEfsDescFree) {
      g_desc[i].state = kEfsDescOpenFile;
      return &g_desc[i];
    }
  }
  if (g_desc_count >= EFS_MAX_DESCRIPTORS) return nullptr;
  efs_desc &d = g_desc[g_desc_count];
  d = efs_desc{};
  d.fd = static_cast<int32_t>(g_desc_count);
  d.state = kEfsDescOpenFile;
  g_desc_count++;
  return &d;
}

// Drops no vnode reference, unlike file_close.
void efs_desc_free(efs_desc *d) { d->state = kEfsDescFree; }

efs_desc *efs_desc_lookup(int fd) {
  if (fd < 0 || static_cast<uint32_t>(fd) >= g_desc_count) return nullptr;
  return g_desc[fd].state != kEfsDescFree ? &g_desc[fd] : nullptr;
}

uint32_t efs_desc_open_count() {
  uint32_t n = 0;
  for (uint32_t i = 0; i < g_desc_count; i++) n += g_desc[i].state != kEfsDescFree;
  return n;
}

void efs_dir_reset() {
  for (auto &s : g_dirs) s = efs_dir_slot{};
}

extern "C" EFSDIR *efs_opendir(const char *path) {
  if (!path || !path[0]) {
    efs_result(-EFS_EINVAL);
    return nullptr;
  }
  zelt_pimutex_guard g(fs_global_mutex());
  efs_dir_slot *slot = nullptr;
  for (auto &s : g_dirs)
    if (!s.in_use && !slot) slot = &s;
  if (!slot) {
    efs_result(-EFS_EMFILE);
    return nullptr;
  }
  const int rc = fs_namei(&efs_lookup, path, 0);
  if (rc < 0) {
    efs_result(rc);
    return nullptr;
  }
  fs_vnode *v = efs_lookup.target;
  // The reference moves from the shared record to v, so from here each failure path must drop it
  // itself.
  efs_lookup.target = nullptr;
  fs_lookup_release(&efs_lookup);
  void *it = v->ops->opendir(v);
  if (!it) {
    fs_vnode_unref(v);
    efs_result(-EFS_ENOTDIR);
    return nullptr;
  }
  slot->in_use = 1;
  slot->iter = it;
  slot->vnode = v;
  return slot;
}

extern "C" struct efs_dirent *efs_readdir(EFSDIR *dir) {
  zelt_pimutex_guard g(fs_global_mutex());
  efs_dir_slot *s = valid_slot(dir);
  if (!s) {
    efs_result(-EFS_EINVAL);
    return nullptr;
  }
  const int rc = s->vnode->ops->readdir(s->vnode, s->iter, &s->entry);
  // The end of the directory leaves efs_errno untouched, which tells it apart from an error. The
  // returned entry lives in the slot, and the next read of this stream overwrites it.
  if (rc == -EFS_EEOF) {
    s->entry.d_name[0] = '\0';
    return nullptr;
  }
  if (rc < 0) {
    efs_result(rc);
    return nullptr;
  }
  return &s->entry;
}

extern "C" int efs_closedir(EFSDIR *dir) {
  zelt_pimutex_guard g(fs_global_mutex());
  efs_dir_slot *s = valid_slot(dir);
  if (!s) return efs_result(-EFS_EINVAL);
  // The iterator is closed while the vnode is still referenced. The slot is freed even if this
  // fails, so the caller must not close it again.
  const int rc = s->vnode->ops->closedir(s->vnode, s->iter);
  s->in_use = 0;
  s->iter = nullptr;
  fs_vnode_unref(s->vnode);
  s->vnode = nullptr;
  return efs_result(rc < 0 ? rc : 0);
}
