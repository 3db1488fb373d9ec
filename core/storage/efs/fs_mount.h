/*
 * Flash file system, upper half: the mount table, the root mount, the
 * placeholder "nodev" type and the device layer's share.
 *
 * The table is built once in the fs task at file-system start and never
 * changes afterwards (no unmount, nothing mounted on a directory).
 */
#ifndef FS_MOUNT_H
#define FS_MOUNT_H

#include <cstdint>

#include "fs_vnode.h"

constexpr uint32_t kFsMountMax = 36;
constexpr uint32_t kFsNodevInstances = 19;

struct fs_mount_entry {
  uint16_t covered_dev;
  uint32_t covered_inum;
  fs_vnode *root;
  fs_mount_inst *inst;
  const char *type;
};

struct fs_root_mount {
  uint16_t dev;
  uint32_t count;
  fs_mount_inst *inst;
  fs_vnode *root;
};

extern fs_root_mount fs_root;

void fs_mount_init();
void fs_mount_register(const char *type, fs_mount_inst *inst);
int fs_mount(const char *type, const void *arg, fs_mount_entry **out);
int fs_mount_root(const char *type, const void *arg);
void fs_nodev_register();
const fs_mount_entry *fs_mount_entry_at(uint16_t dev);

// The root vnode of the root mount, referenced (null before the root mount).
fs_vnode *fs_root_vnode_ref();

#endif
