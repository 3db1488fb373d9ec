// "EFS2" node layer: the pass-through and maintenance operations, the
// node-operation tables, the device the file system runs on, the format of
// a fresh volume and the mount.
#include <cstring>

#include "err.h"
#include "fs_counters.h"
#include "fs_device.h"
#include "fs_inode_internal.h"
#include "fs_mount.h"
#include "fs_pm.h"
#include "msg.h"

namespace efs2 {

namespace {

// Each ERR_FATAL_AT in these functions passes this tag with the line, and format_root adds a
// number from 0 to 3 that tells which of its steps failed.
constexpr const char *kFile = "fs_inode_mount";
// fs_efs2_start stops the system when the device page is larger than this or is not a multiple of
// kPageAlign: 2048 passes (16 * 128), 2000 does not (remainder 80).
constexpr uint32_t kMaxPageBytes = 2048;
constexpr uint32_t kPageAlign = 128;
// Directory type bits with permissions 0777 (octal 040777).
constexpr uint16_t kRootMode = 0x41FF;

// The device the mounts open; null: the flash partition.
const efs_device_source *g_source = nullptr;
// There is one buffer layer and one database object, so only one EFS2 instance can run at a time;
// fs_efs2_start points I.buf and I.db at them.
fs_buffer g_buffer;
fs_db g_db;

// ---- pass-through and maintenance ---------------------------------------------
int any_set_reservation(fs_vnode *, uint32_t group, uint32_t bytes) {
  // Group 0 is refused before the transaction opens, so this return has nothing to roll back. Once
  // fs_efs2_begin has run, each way out must go through fail_rollback or finish.
  if (group == 0) return -EFS_EPERM;
  fs_efs2_begin();
  const int rc = fs_buffer_set_reservation(I.buf, group, bytes);
  if (rc != 0) return fail_rollback(rc);
  return finish(0);
}

int any_set_quota(fs_vnode *, uint32_t group, uint32_t bytes) {
  if (group == 0) return -EFS_EPERM;
  fs_efs2_begin();
  const int rc = fs_buffer_set_limit(I.buf, group, bytes);
  if (rc != 0) return fail_rollback(rc);
  return finish(0);
}

// A pure read, so no transaction is opened. The caller must supply room for three words.
int any_group_info(fs_vnode *, uint32_t group, uint32_t out[3]) {
  return fs_buffer_get_group(I.buf, group, &out[0], &out[1], &out[2]);
}

int any_gc(fs_vnode *) { return fs_buffer_full_gc_step(I.buf); }
int any_sync_step(fs_vnode *) { return fs_buffer_sync_step(I.buf); }

// The request number is a template argument, so each instantiation is a plain function that fits a
// table slot. sync_ops[n] carries request 13 + n and passthrough[n] carries 18 + n.
template <unsigned kPmSlot>
int pm_pass(fs_vnode *, uintptr_t a, uintptr_t b, uintptr_t c) {
  return fs_buffer_pm_request(I.buf, kPmSlot, a, b, c);
}

int any_flush(fs_vnode *) {
  // With nothing pending the call answers 0 and opens no transaction; otherwise an empty
  // transaction is opened just to be finished.
  if (fs_buffer_pending(I.buf) == 0) return 0;
  fs_efs2_begin();
  return finish(1);
}

int any_device_info(fs_vnode *, efs_device_info *info) {
  *info = efs_device_info{};
  info->kind = 2;  // flash kind 0 maps to code 2
  std::strcpy(info->name, "page_store");
  return 0;
}

void fill_common(fs_vnode_ops &o) {
  // The defaults go in first because they set up the whole table; slots not assigned afterwards
  // keep them. Callers therefore run this before their own assignments, or those would be lost.
  fs_vnode_default_ops(&o);
  o.statvfs = any_statvfs;
  o.gc_step = any_gc;
  o.sync_step = any_sync_step;
  o.sync_ops[0] = pm_pass<13>;
  o.sync_ops[1] = pm_pass<14>;
  o.sync_ops[2] = pm_pass<15>;
  o.sync_ops[3] = pm_pass<16>;
  o.sync_ops[4] = pm_pass<17>;
  o.device_info = any_device_info;
  o.flush = any_flush;
  o.passthrough[0] = pm_pass<18>;
  // Slots 1 and 2 are left at their defaults here; build_tables sets them for directories alone.
  o.passthrough[3] = pm_pass<21>;
  o.passthrough[4] = pm_pass<22>;
  o.passthrough[5] = pm_pass<23>;
  o.passthrough[6] = pm_pass<24>;
}

// Status, mode, owner, times and group figures of nodes with an inode.
void fill_inode_common(fs_vnode_ops &o) {
  fill_common(o);
  o.getstat = inode_getstat;
  o.chmod = inode_chmod;
  o.chown = inode_chown;
  o.get_group_info = any_group_info;
  o.set_times = inode_set_times;
  o.set_mtime = inode_set_times;
}

// Adds to a table that is already filled and resets nothing, so it must follow fill_common or
// fill_inode_common. Items get their get_group_info from here, since fill_common does not set it.
void fill_quota(fs_vnode_ops &o) {
  o.set_reservation = any_set_reservation;
  o.set_quota = any_set_quota;
  o.get_group_info = any_group_info;
}

// Each table starts with a common filler and is then specialised. The order within a table
// matters, because the filler resets it.
void build_tables() {
  fill_inode_common(g_dir_ops);
  fill_quota(g_dir_ops);
  g_dir_ops.lookup = dir_lookup;
  g_dir_ops.create = dir_create;
  g_dir_ops.link = dir_link;
  g_dir_ops.unlink = dir_unlink;
  g_dir_ops.mkdir = dir_mkdir;
  g_dir_ops.rmdir = dir_rmdir;
  g_dir_ops.opendir = dir_opendir;
  g_dir_ops.readdir = dir_readdir;
  g_dir_ops.closedir = dir_closedir;
  g_dir_ops.getsize = inode_getsize;
  g_dir_ops.rename = dir_rename;
  g_dir_ops.symlink = dir_symlink;
  g_dir_ops.item_write = dir_item_write;
  g_dir_ops.mknod = dir_mknod;
  g_dir_ops.passthrough[1] = pm_pass<19>;
  g_dir_ops.passthrough[2] = pm_pass<20>;

  fill_inode_common(g_reg_ops);
  fill_quota(g_reg_ops);
  g_reg_ops.write = reg_write;
  g_reg_ops.read = reg_read;
  g_reg_ops.truncate = reg_truncate;
  g_reg_ops.getsize = inode_getsize;

  // Links and items take their status from entry_getstat and skip the inode helpers; a link also
  // gets no quota calls.
  fill_common(g_link_ops);
  g_link_ops.getstat = entry_getstat;
  g_link_ops.readlink = link_readlink;

  fill_common(g_item_ops);
  g_item_ops.write = item_write;
  g_item_ops.read = item_fread;
  g_item_ops.truncate = item_truncate;
  g_item_ops.getstat = entry_getstat;
  g_item_ops.getsize = item_getsize;
  g_item_ops.item_read = item_read;
  g_item_ops.chmod = item_chmod;
  g_item_ops.chown = item_chown;
  fill_quota(g_item_ops);

  fill_inode_common(g_special_ops);
}


// Rounds up: 2048 gives 11, 2049 gives 12, and both 0 and 1 give 0. The results are used as
// shifts, which match the divisions they replace only for powers of two.
uint32_t log2u(uint32_t v) {
  uint32_t n = 0;
  while ((1u << n) < v) n++;
  return n;
}

// Page size of the device the file system was started on.
uint32_t g_device_page_bytes = 0;

// Opens the device behind the file system: the flash device's file-system
// partition from the boot chain's partition table, where the page manager
// runs, unless a test put another device source in its place.
fs_pm_base *open_device() {
  // A replacement source must also store its page size through the pointer, because fs_efs2_start
  // sizes its buffers from it.
  if (g_source) return g_source->open(&g_device_page_bytes);
  uint8_t kind = FS_DEVICE_KIND_NONE;
  efs_device_t dev = fs_device_open_root(&kind);
  if (dev == nullptr) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "EFS: no flash partition for the file system");
    return nullptr;
  }
  g_device_page_bytes = dev->ops.page_size(dev);
  return fs_pm_start(dev);
}

// Builds an empty volume in one transaction: the info cluster, a cluster for inodes, the info
// block in memory, and a root directory. Any failure stops the system, so the caller needs no
// error path.
void format_root() {
  fs_efs2_begin();
  uint32_t info = kNone;
  if (fs_buffer_alloc_cluster(I.buf, 0, &info) != 0) ERR_FATAL_AT(kFile, __LINE__, 0, 0, 0);
  uint8_t *d = fs_buffer_new_cluster(I.buf, info, 1, 2);
  std::memset(d, 0, kEfs2InfoBytes);
  put32(d + kInfoMagic, kEfs2InfoMagic);
  put32(d + kInfoVersion, kEfs2InfoVersion);
  put32(d + kInfoOnes, kNone);
  fs_buffer_release(I.buf, info);
  // The next start reads this counter to find the info block; while it is unset, the volume counts
  // as unformatted.
  fs_buffer_set_counter(I.buf, FS_BUF_CTR_INFO, info);
  I.info_cluster = info;
  uint32_t ic = kNone;
  if (fs_buffer_alloc_cluster(I.buf, 0, &ic) != 0) ERR_FATAL_AT(kFile, __LINE__, 1, 0, 0);
  fs_buffer_new_cluster(I.buf, ic, 1, FS_BUF_TAG_INODE);
  fs_buffer_release(I.buf, ic);
  // The root takes the first inode of its cluster. With an inode_shift of 4, cluster 5 gives root
  // inode 80, and the next unused number is 81.
  const uint32_t root = ic << I.inode_shift;
  std::memset(I.info, 0, sizeof I.info);
  put32(I.info + kInfoMagic, kEfs2InfoMagic);
  put32(I.info + kInfoVersion, kEfs2InfoVersion);
  put32(I.info + kInfoOnes, kNone);
  put32(I.info + kInfoNextInode, root + 1);
  // Empty lists must be written as kNone, since the memset above left these fields 0.
  put32(I.info + kInfoFreeInode, kNone);
  put32(I.info + kInfoRoot, root);
  for (uint32_t l = 0; l < 3; l++) put32(I.info + kInfoPending + 4 * l, kNone);
  I.info_changed = 1;
  fs_vnode *r = fs_efs2_new_inode(&I.base, kRootMode, 0, 0);
  if (!r) ERR_FATAL_AT(kFile, __LINE__, 2, 0, 0);
  // The number is replaced before the entries are made, so the vnode agrees with the value stored
  // at kInfoRoot.
  r->inum = root;
  // Both entries name the root itself, so ".." at the top of the tree stays there.
  if (link_in(r, ".", 1, r) != 0 || link_in(r, "..", 2, r) != 0)
    ERR_FATAL_AT(kFile, __LINE__, 3, 0, 0);
  fs_vnode_writeback(r);
  fs_efs2_commit();
  I.root = r;
}

// Brings up the layers in dependency order: tables, device, buffers, geometry, database, info
// block, root. Only a missing device returns an error; the later failures stop the system.
int fs_efs2_start(fs_mount_inst *, const void *) {
  build_tables();
  fs_pm_base *pm = open_device();
  if (!pm) return -1;
  const uint32_t page = g_device_page_bytes;
  if (page > kMaxPageBytes || page % kPageAlign) ERR_FATAL_AT(kFile, __LINE__, page, 0, 0);
  uint8_t *bufs[FS_BUFFER_COUNT];
  for (auto &b : bufs) b = static_cast<uint8_t *>(fs_malloc_aligned_or_die(page));
  fs_buffer_init(&g_buffer, pm, page, bufs, nullptr);
  I.buf = &g_buffer;
  I.db = &g_db;
  I.csize = fs_buffer_cluster_size(I.buf);
  I.max_transfer = kEfs2MaxTransferClusters * I.csize;
  I.csize_log2 = log2u(I.csize);
  // Counts the 4-byte words in a cluster. For 2048 bytes that is 512, with mask 511 and shift 9.
  I.P = I.csize / 4;
  I.ptr_mask = I.P - 1;
  I.ptr_shift = log2u(I.P);
  I.ndirect = kEfs2Direct;
  I.P2 = I.P * I.P;
  // The cube no longer fits 32 bits from 8192-byte clusters on: 2048 cubed is 2^33. At 4096 bytes
  // it is 2^30 and still fits.
  I.P3 = I.csize >= 8192 ? kNone : I.P2 * I.P;
  I.depth = 0;
  I.inode_shift = static_cast<uint8_t>(log2u(I.csize / kFsInodeBytes));
  I.inode_mask = (1u << I.inode_shift) - 1;
  I.info_changed = 0;
  fs_db_init(I.db, I.buf);
  // Checked before the info counter, so that a volume with an unreadable database never reaches
  // the format branch below.
  if (I.db->levels_unknown) {
    efs_damage_found("the directory database's root is unreadable");
    efs_fatal_erase();
  }

  I.info_cluster = fs_buffer_get_counter(I.buf, FS_BUF_CTR_INFO);
  if (I.info_cluster == FS_BUF_CTR_UNSET) {
    format_root();
    I.formatted = 1;
  } else {
    const uint8_t *d = fs_buffer_read_cluster(I.buf, I.info_cluster);
    // Without the info block (or the root below) nothing can be found or
    // changed safely: the file system is given up loudly, its image kept,
    // and the next start formats (a mount that failed would stop every
    // boot the same way).
    if (d == nullptr) {
      efs_damage_found("the info block is unreadable");
      efs_fatal_erase();
    }
    const uint32_t magic = le32(d + kInfoMagic), version = le32(d + kInfoVersion);
    if (magic != kEfs2InfoMagic || (version != 5 && version != kEfs2InfoVersion)) {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_FATAL, "EFS: bad info block %x v%u", magic, version);
      ERR_FATAL_AT(kFile, __LINE__, magic, version, 0);
    }
    // The block is copied out before its buffer is released, because d points into that buffer.
    std::memcpy(I.info, d, kEfs2InfoBytes);
    fs_buffer_release(I.buf, I.info_cluster);
    // A version 5 block keeps only its first 24 bytes. The rest is cleared, the three pending
    // heads become kNone, and the new version is committed before the root is looked up.
    if (version == 5) {
      std::memset(I.info + 24, 0, kEfs2InfoBytes - 24);
      for (uint32_t l = 0; l < 3; l++) put32(I.info + kInfoPending + 4 * l, kNone);
      put32(I.info + kInfoVersion, kEfs2InfoVersion);
      fs_efs2_begin();
      I.info_changed = 1;
      fs_efs2_commit();
    }
    // A null vnode alone does not tell a read error from other causes. A failure count that rose
    // during the lookup selects the damage path; an unchanged one leads to the plain fatal stop.
    const uint32_t failures = fs_buffer_read_failures(I.buf);
    I.root = fs_vnode_lookup(&I.base, I.base.dev, info32(kInfoRoot));
    if (!I.root && fs_buffer_read_failures(I.buf) != failures) {
      efs_damage_found("the root directory's inode is unreadable");
      efs_fatal_erase();
    }
    if (!I.root) ERR_FATAL_AT(kFile, __LINE__, info32(kInfoRoot), 0, 0);
  }
  if (I.info[kInfoDeferPass] != 0) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "EFS: finishing a pending deletion");
    // The transaction is empty on purpose: begin and commit are all that is needed to resume the
    // deletion, and I.root is already set by now.
    fs_efs2_begin();
    fs_efs2_commit();
  }
  return 0;
}

const fs_mount_ops kEfs2Ops = {fs_efs2_start,       fs_efs2_stop,        fs_efs2_get_root,
                               fs_efs2_new_inode,   fs_efs2_write_inode, fs_efs2_read_inode,
                               fs_efs2_load_entry,  nullptr};

}  // namespace

}  // namespace efs2

using namespace efs2;

// Clears the whole instance, including the formatted flag and old pointers, so it must run before
// the mount and not during use.
void fs_efs2_register() {
  g_efs2 = fs_efs2_inst{};
  g_efs2.base.ops = &kEfs2Ops;
  fs_mount_register("EFS2", &g_efs2.base);
}

int fs_efs2_formatted() { return g_efs2.formatted ? 1 : 0; }

// The pointer is kept, not copied, so the source must outlive its use. It takes effect at the next
// open; null selects the flash partition again.
void efs_set_device_source(const efs_device_source *source) { g_source = source; }

// Without a replacement source, the answer is -1 if the page manager has not been started yet.
int efs_device_erase_log_region() {
  if (!g_source) return fs_pm_erase_log_region();
  g_source->erase_log_region();
  return 0;
}

