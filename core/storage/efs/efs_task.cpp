// The "fs" task: locks, file-system start-up, sync, shutdown in the
// termination groups, the heartbeat, and the tree-removal utility.
//
// Lock order: fs task lock, put mutex, global lock. The fs task creates all
// three and holds them while the file system starts, so no other task can
// use it half-built. A sync keeps the fs task lock while it waits for the
// flush (one sync at a time) but lets go of the other two.
#include <cstring>

#include "efs_estdio.h"
#include "efs_file_seam.h"
#include "efs_internal.h"
#include "err.h"
#include "fs_counters.h"
#include "fs_efs2.h"
#include "fs_golden.h"
#include "fs_mount.h"
#include "fs_pm.h"
#include "fs_profile.h"
#include "plix_fs.h"
#include "msg.h"
#include "rcinit.h"
#include "zelt_boot.h"

namespace {

constexpr const char *kFile = "efs_task";
constexpr uint32_t kSigHeartbeat = 0x01;
constexpr uint32_t kSigSync = 0x08;
constexpr uint32_t kSigImage = 0x10;
constexpr uint32_t kSigGolden = 0x20;
constexpr uint32_t kSigSpare = 0xC0;
constexpr uint32_t kWaitMask = 0xF9;
constexpr uint32_t kPrivateMode = 0755;
constexpr const char *kHeartbeatFile = "/fs_heartbeat";
constexpr const char *kShutdownLogCfg = "/efs_shutdown_log.cfg";
constexpr const char *kShutdownRcinit = "/efs_shutdown_from_rcinit";
constexpr const char *kShutdownCm = "/efs_shutdown_from_cm";
constexpr const char *kForceSyncFile = "/.efs/config/efs_force_shutdown_sync";
constexpr const char *kPrivateDir = "/.efs_private";
constexpr const char *kIterDir = "/.efs_private/iter";
constexpr const char *kSafeDir = "/safe";

struct fs_task_record {
  volatile uint32_t shutdown;
  uint32_t cleared;
  zelt_thread_t task;
  zelt_signal_t *signal;
  uint32_t words[2];
};

fs_task_record g_task;
zelt_signal_t g_signal;
zelt_mutex_t g_task_lock, g_put_lock, g_global_lock;
bool g_locks_made;
bool g_signal_made;
bool g_running;
uint32_t g_heartbeat_ms;
timer_type g_heartbeat_timer;
uint32_t g_heartbeats;  // expiries served since the task started
uint32_t g_sync_stats[3];
bool g_shutdown_log_enabled;
// The task, its signal, locks and heartbeat timer are one boot's.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_task = fs_task_record{};
  g_signal = zelt_signal_t{};
  g_task_lock = g_put_lock = g_global_lock = zelt_mutex_t{};
  g_locks_made = false;
  g_signal_made = false;
  g_running = false;
  g_heartbeat_ms = 0;
  g_heartbeat_timer = timer_type{};
  g_heartbeats = 0;
  for (uint32_t &s : g_sync_stats) s = 0;
  g_shutdown_log_enabled = false;
});

void make_locks() {
  if (g_locks_made) return;
  fs_osal_mutex_init(&g_task_lock);
  fs_osal_mutex_init(&g_put_lock);
  fs_osal_mutex_init(&g_global_lock);
  g_locks_made = true;
}

void lock_all() {
  fs_task_lock();
  fs_put_lock();
  fs_global_lock();
}

void unlock_all() {
  fs_global_unlock();
  fs_put_unlock();
  fs_task_unlock();
}

int sync_errno() { return efs_errno; }

void make_private_dir(const char *path) {
  if (efs_is_directory(path)) return;
  efs_delete_tree(path);
  efs_mkdir(path, kPrivateMode);
}

void shutdown_log(uint32_t reason) {
  struct efs_stat st{};
  const bool active = g_shutdown_log_enabled || efs_stat(kShutdownLogCfg, &st) == 0;
  if (!active) return;
  const char *file = reason == EFS_SYNC_REASON_RCINIT ? kShutdownRcinit
                     : reason == EFS_SYNC_REASON_CM   ? kShutdownCm
                                                      : nullptr;
  if (!file) return;
  uint8_t b[4] = {};
  const uint32_t value = efs_read_file(file, b, sizeof b) == 0 ? le32(b) + 1 : 1;
  put32(b, value);
  if (efs_write_file(file, b, sizeof b) != 0)
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "EFS: shutdown log write failed");
}

}  // namespace

void efs_shutdown_begin() {
  zelt_pimutex_guard g(fs_global_mutex());
  g_task.shutdown = 1;
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "EFS: shutdown begun");
}

void efs_shutdown_final() {
  {
    zelt_pimutex_guard g(fs_global_mutex());
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "EFS: final shutdown sync");
  }
  efs_shutdown(EFS_SYNC_REASON_RCINIT);
}

namespace {

// A period in "/fs_heartbeat" arms the heartbeat timer on the task's
// signal; without the file (or with a short one) no timer runs.
void start_heartbeat() {
  uint8_t b[4] = {};
  g_heartbeat_ms = efs_read_file(kHeartbeatFile, b, sizeof b) == 0 ? le32(b) : 0;
  if (g_heartbeat_ms == 0) return;
  fs_osal_timer_define(&g_heartbeat_timer, &g_signal, kSigHeartbeat);
  fs_osal_signal_clear(&g_signal, kSigHeartbeat);
  fs_osal_timer_set(&g_heartbeat_timer, g_heartbeat_ms);
}

}  // namespace

// A file-system call before the fs task made the locks is a broken
// start-up order; stop with a record rather than take a mutex that is not
// there.
void fs_task_lock() {
  if (!g_locks_made) ERR_FATAL_AT(kFile, __LINE__, 0, 0, 0);
  fs_osal_mutex_lock(&g_task_lock);
}
void fs_task_unlock() { fs_osal_mutex_unlock(&g_task_lock); }
zelt_mutex_t *fs_put_mutex() {
  if (!g_locks_made) ERR_FATAL_AT(kFile, __LINE__, 1, 0, 0);
  return &g_put_lock;
}
zelt_mutex_t *fs_global_mutex() {
  if (!g_locks_made) ERR_FATAL_AT(kFile, __LINE__, 2, 0, 0);
  return &g_global_lock;
}
void fs_put_lock() { fs_osal_mutex_lock(fs_put_mutex()); }
void fs_put_unlock() { fs_osal_mutex_unlock(&g_put_lock); }
void fs_global_lock() { fs_osal_mutex_lock(fs_global_mutex()); }
void fs_global_unlock() { fs_osal_mutex_unlock(&g_global_lock); }

int efs_is_running() { return g_running; }
uint32_t efs_heartbeat_count() { return g_heartbeats; }

int efs_initialize() {
  g_task.cleared = 0;
  g_task.task = zelt_thread_get_id();
  g_task.signal = &g_signal;
  if (!g_signal_made) {
    fs_osal_signal_init(&g_signal);  // the task may already wait on it (re-mount)
    g_signal_made = true;
  }
  fs_osal_tls_init();
  fs_counters_init();
  fs_ticks_init();
  fs_profile_init();
  std::memset(g_sync_stats, 0, sizeof g_sync_stats);
  fs_malloc_init();
  efs_desc_reset();
  fs_vnode_pool_init();
  fs_mount_init();
  plix_fs_register_requests();
  fs_efs2_register();
  fs_nodev_register();
  const int rc = fs_mount_root("EFS2", "");
  if (rc != 0) ERR_FATAL_AT(kFile, __LINE__, static_cast<uint32_t>(rc), 0, 0);
  efs_dir_reset();
  g_task.words[0] = g_task.words[1] = 0;

  make_private_dir(kPrivateDir);
  efs_delete_tree(kIterDir);
  make_private_dir(kSafeDir);
  efs_rollback_recover();

  efs_estdio_init();
  fs_malloc_close();
  fs_sync_bind(efs_sync, sync_errno);
  fs_golden_copy_request_init(g_task.task, &g_signal);
  g_running = true;
  efs_seam_install();  // the early services' files now live here
  return 0;
}

int efs_remount() {
  lock_all();
  const int rc = efs_initialize();
  unlock_all();
  return rc;
}

extern "C" void fs_task(uintptr_t) {
  rcinit_register_termfn_group(0, efs_shutdown_final);
  rcinit_register_termfn_group(7, efs_shutdown_begin);
  make_locks();
  lock_all();
  rcinit_handshake_startup();
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "EFS: fs task started");
  if (efs_initialize() != 0) ERR_FATAL_AT(kFile, __LINE__, 0, 0, 0);
  start_heartbeat();
  unlock_all();
  fs_golden_copy_files_list();  // takes the global lock itself
  for (;;) {
    const uint32_t got = fs_osal_signal_wait(&g_signal, kWaitMask);
    if (got & kSigHeartbeat) {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_LOW, "EFS: heartbeat %u ms", g_heartbeat_ms);
      fs_osal_signal_clear(&g_signal, kSigHeartbeat);
      g_heartbeats++;
      fs_osal_timer_set(&g_heartbeat_timer, g_heartbeat_ms);
    }
    if (got & kSigSync) {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_LOW, "EFS: periodic sync");
      fs_osal_signal_clear(&g_signal, kSigSync);
      fs_sync_run();
    }
    if (got & kSigImage) {
      fs_osal_signal_clear(&g_signal, kSigImage);
      fs_golden_copy_run_request();
    }
    if (got & kSigGolden) {
      fs_osal_signal_clear(&g_signal, kSigGolden);
      fs_golden_copy_restore();
    }
    if (got & kSigSpare) {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_LOW, "EFS: signal %x", got & kSigSpare);
      fs_osal_signal_clear(&g_signal, kSigSpare);
    }
  }
}

extern "C" void efs_rcinit_group_3_func(void) {
  if (!g_task.task || !g_task.signal) ERR_FATAL_AT(kFile, __LINE__, 0, 0, 0);
  fs_osal_signal_set(g_task.signal, kSigGolden);
}

// ---- sync ---------------------------------------------------------------------------------
extern "C" int efs_sync_core(const char *path, uint32_t force, uint32_t reason) {
  if (!path || !path[0]) return efs_result(-EFS_EINVAL);
  if (g_task.shutdown) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "EFS: sync refused, shutting down");
    return efs_result(-EFS_EPERM);
  }
  lock_all();
  const uint64_t start = fs_time_ms();
  int rc = fs_namei(&efs_lookup, path, 0);
  fs_vnode *t = nullptr;
  if (rc == 0) {
    t = efs_lookup.target;
    efs_lookup.target = nullptr;
    fs_lookup_release(&efs_lookup);
    const uintptr_t shutdown = reason == EFS_SYNC_REASON_RCINIT || reason == EFS_SYNC_REASON_CM;
    rc = t->ops->sync_ops[kFsSyncStart](t, force, shutdown, 0);
    if (rc == 0) {
      fs_global_unlock();
      fs_put_unlock();
      rc = t->ops->sync_ops[kFsSyncWait](t, 0, 0, 0);
      fs_put_lock();
      fs_global_lock();
      rc = t->ops->sync_ops[kFsSyncEnd](t, 0, 0, 0);
    } else if (rc > 0) {
      rc = 0;
    }
    fs_vnode_unref(t);
  }
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_LOW, "EFS: sync %u ms result %d",
              static_cast<uint32_t>(fs_time_ms() - start), rc);
  unlock_all();
  return efs_result(rc);
}

extern "C" int efs_sync(const char *path) {
  fs_profile_scope profile(FS_PROFILE_SYNC);
  return efs_sync_core(path, 0, EFS_SYNC_REASON_CALL);
}

extern "C" int efs_sync_start(const char *path, uint32_t *token) {
  if (!token) return efs_result(-EFS_EINVAL);
  char name[ZELT_THREAD_NAME_SIZE] = {};
  fs_osal_task_name(name, sizeof name);
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "EFS: EFS-Sync caller task: %s", name);
  if (!path || !path[0]) return efs_result(-EFS_EINVAL);
  zelt_pimutex_guard g(fs_global_mutex());
  fs_vnode *t = nullptr;
  int rc = fs_namei(&efs_lookup, path, 0);
  if (rc == 0) {
    t = efs_lookup.target;
    efs_lookup.target = nullptr;
    fs_lookup_release(&efs_lookup);
    rc = t->ops->sync_ops[kFsSyncAsync](t, reinterpret_cast<uintptr_t>(token), 0, 0);
    if (rc > 0) rc = 0;
    fs_vnode_unref(t);
  }
  return efs_result(rc);
}

extern "C" int efs_sync_status(const char *path, uint32_t token, uint32_t *status) {
  if (!status || !path || !path[0]) return efs_result(-EFS_EINVAL);
  zelt_pimutex_guard g(fs_global_mutex());
  int rc = fs_namei(&efs_lookup, path, 0);
  if (rc == 0) {
    fs_vnode *t = efs_lookup.target;
    efs_lookup.target = nullptr;
    fs_lookup_release(&efs_lookup);
    uint8_t done = 0;
    rc = t->ops->sync_ops[kFsSyncStatus](t, token, reinterpret_cast<uintptr_t>(&done), 0);
    *status = done;
    fs_vnode_unref(t);
  }
  return efs_result(rc);
}

extern "C" int efs_shutdown(uint32_t reason) {
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "EFS: shutdown reason %u", reason);
  shutdown_log(reason);
  uint8_t b[4] = {};
  const int r = efs_read_file(kForceSyncFile, b, sizeof b);
  const uint32_t force = r == 0 ? le32(b) : 0;
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_LOW, "EFS: force-sync read %d value %u", r, force);
  g_task.shutdown = 0;
  return efs_sync_core("/", force, reason);
}

// Erases what the next mount looks for first, so it finds no file system
// and formats a fresh one.
extern "C" void efs_erase_log_region(void) {
  lock_all();
  efs_device_erase_log_region();
  unlock_all();
}

extern "C" void efs_fatal_erase(void) {
  lock_all();
  efs_erase_log_region();
  ERR_FATAL_AT(kFile, __LINE__, 0, 0, 0);
}

// ---- tree removal ---------------------------------------------------------------------------
extern "C" int efs_delete_tree(const char *path) {
  if (!path || !path[0]) return efs_result(-EFS_EINVAL);
  zelt_pimutex_guard p(fs_put_mutex());
  struct efs_stat st{};
  if (efs_lstat(path, &st) != 0) return -1;
  if (!EFS_S_ISDIR(st.st_mode)) return efs_unlink(path) == 0 ? 0 : -1;
  const size_t base = std::strlen(path);
  if (base > EFS_PATH_MAX) return efs_result(-EFS_ENAMETOOLONG);
  static char buf[EFS_PATH_MAX + 1];
  std::memcpy(buf, path, base + 1);
  size_t len = base;
  EFSDIR *dir = efs_opendir(buf);
  if (!dir) return -1;
  int result = 0;
  for (;;) {
    efs_dirent *e = efs_readdir(dir);
    if (e && (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)) continue;
    if (e) {
      const size_t n = std::strlen(e->d_name);
      if (len + 1 + n > EFS_PATH_MAX) {
        efs_errno = EFS_ENAMETOOLONG;
        result = -1;
        break;
      }
      buf[len] = '/';
      std::memcpy(buf + len + 1, e->d_name, n + 1);
      if (efs_lstat(buf, &st) != 0) {
        result = -1;
        break;
      }
      if (!EFS_S_ISDIR(st.st_mode)) {
        if (efs_unlink(buf) != 0) {
          result = -1;
          break;
        }
        buf[len] = '\0';
        continue;
      }
      efs_closedir(dir);
      len += 1 + n;
      dir = efs_opendir(buf);
      if (!dir) return -1;
      continue;
    }
    efs_closedir(dir);
    dir = nullptr;
    if (efs_rmdir(buf) != 0) {
      result = -1;
      break;
    }
    if (len == base) break;
    while (len > base && buf[len] != '/') len--;
    buf[len] = '\0';
    dir = efs_opendir(buf);
    if (!dir) return -1;
  }
  if (dir) efs_closedir(dir);
  if (result == 0 && efs_lstat(path, &st) == 0) ERR_FATAL_AT(kFile, __LINE__, 0, 0, 0);
  return result;
}
