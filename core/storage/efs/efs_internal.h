/*
 * Flash file system, upper half: state shared by the file API, the
 * descriptor layer, the rollback journal and the fs task.
 *
 * Lock order: fs task lock, then the put mutex, then the global lock. The
 * global lock is a priority-inheritance mutex its holder may take again;
 * every file call holds it for its whole body. The shared lookup records
 * and scratch buffers are valid only inside one call under that lock (the
 * scratch path also under the put mutex).
 */
#ifndef EFS_INTERNAL_H
#define EFS_INTERNAL_H

#include <cstdint>

#include "efs.h"
#include "fs_vnode.h"
#include "timer.h"
#include "zelt.h"

// ---- locks (efs_task.cpp) ---------------------------------------------------
void fs_global_lock();
void fs_global_unlock();
void fs_put_lock();
void fs_put_unlock();
void fs_task_lock();
void fs_task_unlock();
// The two mutexes themselves, for zelt_pimutex_guard (fatal before they exist).
zelt_mutex_t *fs_global_mutex();
zelt_mutex_t *fs_put_mutex();

// ---- OS layer (fs_osal.cpp; fs_osal_tls_init in efs_api.cpp) ------------------
// Each call stops the system on a null handle or a zero mask.
void fs_osal_mutex_init(zelt_mutex_t *mutex);
void fs_osal_mutex_lock(zelt_mutex_t *mutex);
void fs_osal_mutex_unlock(zelt_mutex_t *mutex);
void fs_osal_signal_init(zelt_signal_t *signal);
void fs_osal_signal_set(zelt_signal_t *signal, uint32_t mask);
void fs_osal_signal_clear(zelt_signal_t *signal, uint32_t mask);
// Waits for any of the mask's signals; returns the ones set.
uint32_t fs_osal_signal_wait(zelt_signal_t *signal, uint32_t mask);
// A timer of the timer service that sets the mask on the signal object
// when it expires (never deferred by sleep), and arming it once.
void fs_osal_timer_define(timer_type *timer, zelt_signal_t *signal, uint32_t mask);
void fs_osal_timer_set(timer_type *timer, uint32_t ms);
// Arms the timer (defined on this signal object and mask) and waits for the
// mask; the mask is clear again on return.
void fs_osal_sleep(timer_type *timer, uint32_t ms, zelt_signal_t *signal, uint32_t mask);
// The calling task's name.
void fs_osal_task_name(char *buf, size_t size);
// Creates the task-local key behind efs_errno, once; a failure is fatal.
void fs_osal_tls_init();

// ---- shared records (efs_api.cpp) ----------------------------------------------
extern fs_lookup_rec efs_lookup;
extern fs_lookup_rec efs_lookup2;
extern char efs_scratch_path[EFS_PATH_MAX + 1];

// Stores -rc in the caller's efs_errno and returns -1 (rc < 0), else rc.
int efs_result(int rc);

// ---- descriptors and directory slots (efs_desc.cpp) ----------------------
constexpr uint32_t kEfsDescFree = 0;
constexpr uint32_t kEfsDescOpenFile = 1;

struct efs_desc;
struct efs_desc_ops {
  int (*close)(efs_desc *d);
  int32_t (*write)(efs_desc *d, const void *buf, uint32_t count);
  int32_t (*read)(efs_desc *d, void *buf, uint32_t count);
};

struct efs_desc {
  int32_t fd;
  uint32_t state;
  uint32_t unused;
  uint32_t oflag;
  uint32_t pos;
  fs_vnode *vnode;
  const efs_desc_ops *ops;
};

struct efs_dir_slot {
  uint32_t in_use;
  void *iter;
  efs_dirent entry;
  fs_vnode *vnode;
};

extern const efs_desc_ops efs_file_desc_ops;
void efs_desc_reset();
efs_desc *efs_desc_alloc();
void efs_desc_free(efs_desc *d);
efs_desc *efs_desc_lookup(int fd);
void efs_dir_reset();
uint32_t efs_desc_open_count();  // descriptors in use (tests, leak checks)

// ---- start-up (efs_task.cpp) --------------------------------------------------
int efs_initialize();
// Mounts the file system again over the medium it finds, as a restart
// does, under the three fs locks in their order; no descriptor may be open.
int efs_remount();
// True once the fs task has started the file system.
int efs_is_running();
// Heartbeat expiries the fs task has served since it started (tests).
uint32_t efs_heartbeat_count();
void efs_rollback_recover();
// Termination callbacks: group 7 refuses further syncs, group 0 runs the
// final shutdown sync.
void efs_shutdown_begin();
void efs_shutdown_final();

// ---- stream modes (efs_rollback.cpp) -----------------------------------------
// Parses a stream mode string: -> 0 with oflag and mode flags, or -5.
int efs_estdio_parse_mode(const char *mode, uint32_t *oflag, uint32_t *flags);

#endif
