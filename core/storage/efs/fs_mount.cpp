// Mount table, root mount and the placeholder "nodev" file-system type.
//
// The table holds every registered instance; the flash type registers one
// instance, "nodev" 19. Mounting takes the first registered instance of the
// type that is not mounted yet. Built once in the fs task at start-up.
#include <cstring>

#include "err.h"
#include "fs_mount.h"
#include "msg.h"

// Filled by fs_mount_root only after the mount succeeded; until then root is null, which
// fs_root_vnode_ref reports as null.
fs_root_mount fs_root;

namespace {

constexpr const char *kFile = "fs_mount";
// Directory type bits with permissions 0755 (octal 040755).
constexpr uint16_t kNodevRootMode = 0x41ED;

// An entry's index doubles as its device number. Only entries below g_count are valid, and a
// non-null root marks an entry as mounted.
fs_mount_entry g_table[kFsMountMax];
uint32_t g_count;

// ---- "nodev": a root directory whose node operations answer -1019 ----
struct nodev_inst {
  // Must stay the first member: nodev_start and nodev_get_root cast the fs_mount_inst pointer
  // straight back to nodev_inst.
  fs_mount_inst base;
  fs_vnode *root;
};
nodev_inst g_nodev[kFsNodevInstances];
fs_vnode_ops g_nodev_ops;

constexpr int kNoDev = -EFS_ENODEV;
int n_rec(fs_lookup_rec *) { return kNoDev; }
int n_rec_mode(fs_lookup_rec *, uint16_t) { return kNoDev; }
int32_t n_write(fs_vnode *, uint32_t, const void *, uint32_t, uint32_t) { return kNoDev; }
int32_t n_read(fs_vnode *, uint32_t, void *, uint32_t) { return kNoDev; }
int n_u32(fs_vnode *, uint32_t) { return kNoDev; }
// The slot returns a pointer, so failure is null here and not kNoDev. As no iterator is ever
// handed out, n_closedir has nothing to free and succeeds.
void *n_opendir(fs_vnode *) { return nullptr; }
int n_readdir(fs_vnode *, void *, efs_dirent *) { return kNoDev; }
int n_closedir(fs_vnode *, void *) { return 0; }
int n_getstat(fs_vnode *, struct efs_stat *) { return kNoDev; }
int n_getsize(fs_vnode *, uint32_t *) { return kNoDev; }
int n_rename(fs_lookup_rec *, fs_lookup_rec *) { return kNoDev; }
int n_symlink(fs_lookup_rec *, const char *) { return kNoDev; }
int n_readlink(fs_vnode *, char *, uint32_t) { return kNoDev; }
int n_statvfs(fs_vnode *, struct efs_statvfs *) { return kNoDev; }
int n_item_write(fs_lookup_rec *, const void *, uint32_t, uint16_t) { return kNoDev; }
int n_item_read(fs_vnode *, void *, uint32_t) { return kNoDev; }
int n_mknod(fs_lookup_rec *, uint16_t, uint32_t) { return kNoDev; }
int n_chown(fs_vnode *, int32_t, int32_t) { return kNoDev; }
int n_group(fs_vnode *, uint32_t, uint32_t) { return kNoDev; }
int n_group_info(fs_vnode *, uint32_t, uint32_t *) { return kNoDev; }
// The one handler here that answers -EFS_EPERM instead of kNoDev.
int n_gc(fs_vnode *) { return -EFS_EPERM; }
int n_v(fs_vnode *) { return kNoDev; }
int n_times(fs_vnode *, const uint32_t *) { return kNoDev; }
int n_generic(fs_vnode *, uintptr_t, uintptr_t, uintptr_t) { return kNoDev; }
int n_devinfo(fs_vnode *, efs_device_info *) { return kNoDev; }
int n_chunk(fs_vnode *, void *, uint32_t) { return kNoDev; }

// All placeholder roots share this table, so it is filled once, before any of them is mounted.
void nodev_build_ops() {
  fs_vnode_ops &o = g_nodev_ops;
  o.lookup = n_rec;
  o.create = n_rec_mode;
  o.link = n_rec;
  o.unlink = n_rec;
  o.write = n_write;
  o.read = n_read;
  o.truncate = n_u32;
  o.mkdir = n_rec_mode;
  o.rmdir = n_rec;
  o.opendir = n_opendir;  // slot 9 answers 0: no iterator
  o.readdir = n_readdir;
  o.closedir = n_closedir;
  o.getstat = n_getstat;
  o.getsize = n_getsize;
  o.rename = n_rename;
  o.symlink = n_symlink;
  o.readlink = n_readlink;
  o.statvfs = n_statvfs;
  o.item_write = n_item_write;
  o.item_read = n_item_read;
  o.mknod = n_mknod;
  o.chmod = n_rec_mode;
  o.chown = n_chown;
  o.set_reservation = n_group;
  o.set_quota = n_group;
  o.get_group_info = n_group_info;
  o.gc_step = n_gc;
  o.sync_step = n_v;
  o.set_times = n_times;
  o.set_mtime = n_times;
  for (auto &f : o.sync_ops) f = n_generic;
  o.device_info = n_devinfo;
  o.factory_chunk = n_chunk;
  o.flush = n_v;
  for (auto &f : o.spare) f = n_generic;
  for (auto &f : o.passthrough) f = n_generic;
}

// Makes the root in memory only. It has no inode behind it, hence kFsNoInode, and the inode calls
// of this type refuse with null or -EFS_EINVAL. The device number must already be set in the
// instance, as it is copied here.
int nodev_start(fs_mount_inst *inst, const void *) {
  auto *n = reinterpret_cast<nodev_inst *>(inst);
  fs_vnode *v = fs_vnode_alloc();
  if (!v) return -EFS_ENOSPC;
  v->inst = inst;
  v->dev = inst->dev;
  v->inum = kFsNoInode;
  v->mode = kNodevRootMode;
  v->ops = &g_nodev_ops;
  n->root = v;
  return 0;
}
int nodev_stop(fs_mount_inst *) { return 0; }
int nodev_get_root(fs_mount_inst *inst, fs_vnode **root) {
  auto *n = reinterpret_cast<nodev_inst *>(inst);
  // Takes a reference for the caller, apart from the pointer that n->root keeps.
  fs_vnode_ref(n->root);
  *root = n->root;
  return 0;
}
fs_vnode *nodev_new_inode(fs_mount_inst *, uint16_t, uint16_t, uint16_t) { return nullptr; }
int nodev_write_inode(fs_mount_inst *, fs_vnode *) { return -EFS_EINVAL; }
int nodev_read_inode(fs_mount_inst *, fs_vnode *, uint32_t) { return -EFS_EINVAL; }

// The initialisers are positional, so their order must follow the fields of fs_mount_ops.
constexpr fs_mount_ops kNodevOps = {nodev_start,       nodev_stop,      nodev_get_root,
                                    nodev_new_inode,   nodev_write_inode, nodev_read_inode,
                                    nullptr,           nullptr};

}  // namespace

// Must run before the first registration, because it drops every entry and the root mount.
void fs_mount_init() {
  for (auto &e : g_table) e = fs_mount_entry{0xFFFF, 0, nullptr, nullptr, nullptr};
  g_count = 0;
  fs_root = fs_root_mount{};
}

// Keeps both pointers without copying, so the type string and the instance must live as long as
// the table. A full table stops the system.
void fs_mount_register(const char *type, fs_mount_inst *inst) {
  if (g_count >= kFsMountMax) ERR_FATAL_AT(kFile, __LINE__, g_count, 0, 0);
  g_table[g_count].type = type;
  g_table[g_count].inst = inst;
  g_table[g_count].root = nullptr;
  inst->mount_count = 1;
  g_count++;
}

// For example, with EFS2 at index 0 and the 19 "nodev" entries after it, the first "nodev" mount
// takes index 1 and the twentieth fails with -EFS_EMFILE. A type that was never registered gives
// -EFS_ENODEV.
int fs_mount(const char *type, const void *arg, fs_mount_entry **out) {
  bool candidates = false;
  for (uint32_t i = 0; i < g_count; i++) {
    fs_mount_entry &e = g_table[i];
    if (std::strcmp(e.type, type) != 0) continue;
    candidates = true;
    if (e.root) continue;
    // Set before start, since the types read it there: nodev_start copies it into its root, and
    // EFS2 looks up its root with it.
    e.inst->dev = static_cast<uint16_t>(i);
    const int rc = e.inst->ops->start(e.inst, arg);
    // The search ends here and no other instance is tried. The entry's root is still null, so a
    // later call picks the same entry again.
    if (rc != 0) return rc;
    // After a successful start, a missing root stops the system instead of returning an error.
    if (e.inst->ops->get_root(e.inst, &e.root) != 0 || !e.root)
      ERR_FATAL_AT(kFile, __LINE__, i, 0, 0);
    // Registration set the count to 1, so a mounted instance stands at 2.
    e.inst->mount_count++;
    if (out) *out = &e;
    return 0;
  }
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "EFS: mount of type %s failed (%s)", type,
              candidates ? "all mounted" : "unknown type");
  return candidates ? -EFS_EMFILE : -EFS_ENODEV;
}

int fs_mount_root(const char *type, const void *arg) {
  // fs_mount fills this in only on success, so it is read only after the rc check.
  fs_mount_entry *e = nullptr;
  const int rc = fs_mount(type, arg, &e);
  if (rc != 0) return rc;
  fs_root.dev = e->inst->dev;
  fs_root.count = g_count;
  fs_root.inst = e->inst;
  fs_root.root = e->root;
  return 0;
}

void fs_nodev_register() {
  // The shared table is built before the instances whose roots will point at it are registered.
  nodev_build_ops();
  for (auto &n : g_nodev) {
    n = nodev_inst{};
    n.base.ops = &kNodevOps;
    fs_mount_register("nodev", &n.base);
  }
}

const fs_mount_entry *fs_mount_entry_at(uint16_t dev) {
  // An entry that is registered but not mounted is returned too, with a null root, so callers must
  // check that field.
  return dev < g_count ? &g_table[dev] : nullptr;
}

fs_vnode *fs_root_vnode_ref() {
  if (!fs_root.root) return nullptr;
  // The caller owns this reference and must drop it with fs_vnode_unref, as the path walker does
  // when it leaves the root.
  fs_vnode_ref(fs_root.root);
  return fs_root.root;
}
