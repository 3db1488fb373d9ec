// Application manager: the manager task "TskAppMng" and its queue
// "appMng_Q", the application records, and the load, start and stop of
// application modules.
//
// Ownership: application records live in g_apps (this file); a record
// points at its configuration entry, which the configuration file's
// reader owns. A record's module instance is allocated from the firmware
// heap when the manager loads the image and freed when it stops it.
// Lock order: the manager lock first, then the module manager's own locks.
#include <cstdio>
#include <cstring>

#include "appmng_internal.h"
#include "efs.h"
#include "memheap.h"
#include "ymra_appmng.h"
#include "ymra_os.h"
#include "ymra_rm.h"
#include "ymra_trace.h"
#include "zelt.h"
#include "zelt_boot.h"
#include "zelt_mem.h"
#include "zelt_txm.h"

namespace appmng {
ymra_appmng_app g_apps[YMRA_APPMNG_MAX_APPS];
}
using namespace appmng;

namespace {

constexpr uint32_t kTaskStack = 3072;
constexpr uint32_t kTaskPriority = YMRA_APPMNG_TASK_PRIORITY;
constexpr uint32_t kStateMask = 0x0Fu;
constexpr uint32_t kRunBit = 0x10u;
constexpr uint32_t kInitWaitMs = 1000;
constexpr uint32_t kInitWaitTries = 5;
constexpr uint32_t kRetryMs = 2000;
constexpr uint32_t kRestartPauseMs = 1500;
constexpr uint32_t kDelayedMinS = 10;
constexpr uint32_t kStartResultQueued = 3, kStartResultBusy13 = 13;

// A request message: two words (pointer-sized here, four 32-bit words).
struct Msg {
  uintptr_t primitive;
  ymra_appmng_app *app;
};
constexpr uint32_t kMsgWords = sizeof(Msg) / 4;
// Room for a start request of every application at once (a start-all posts
// them from the manager task itself, without waiting).
constexpr uint32_t kQueueBytes = sizeof(Msg) * (YMRA_APPMNG_MAX_APPS + 4);

uint8_t g_init_status;  // 0 running, 1 finished, 2 failed
uint8_t g_skip_run_mode;
uint8_t g_kill_pending;
YMRA_OS_TASK_HANDLE g_task;
YMRA_OS_Q_HANDLE g_queue;
YMRA_OS_TMR_HANDLE g_run_timer;
YMRA_OS_MTX_HANDLE g_mutex;
YMRA_OS_SEM_HANDLE g_kick;

void start_args_clear();

// The manager's task, queue, timer, lock and semaphore, its application
// records and the configuration read from the ini belong to one boot: they
// lived in the previous boot's heap and kernel, so a later boot that took
// them for made would lock a mutex that no longer exists and never start
// its own manager.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_init_status = 0;
  g_kill_pending = 0;
  g_task = nullptr;
  g_queue = nullptr;
  g_run_timer = nullptr;
  g_mutex = nullptr;
  g_kick = nullptr;
  for (ymra_appmng_app &a : g_apps) a = ymra_appmng_app{};
  for (ymra_appmng_entry &e : g_entries) e = ymra_appmng_entry{};
  g_entry_count = 0;
  g_settings = Settings{};
  start_args_clear();
});

}  // namespace

void appmng::set_state(ymra_appmng_app *a, uint32_t s) { a->state = (a->state & ~kStateMask) | (s & kStateMask); }

namespace {

uint32_t post(uint32_t primitive, ymra_appmng_app *app) {
  if (!g_queue) return 1;
  Msg m{primitive, app};
  const uint32_t rc = ymra_os_q_tx(g_queue, &m, YMRA_OS_NO_WAIT, 0);
  if (rc != 0) YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "Send message to appHandle_Q queue failed; error %d", (int)rc);
  return rc == 0 ? 0 : 1;
}

void delete_timer(YMRA_OS_TMR_HANDLE *t) {
  if (!*t) return;
  ymra_os_tmr_stop(*t);
  ymra_os_tmr_deinit(*t);
  *t = nullptr;
}

// load_image's answer for an unsigned image while allow_unsigned does not
// hold 1.
constexpr int kRefusedUnsigned = -7;

bool unsigned_images_allowed() {
  const int fd = efs_open(ZELT_MODULE_ALLOW_UNSIGNED_FILE, EFS_O_RDONLY, 0);
  if (fd < 0) return false;
  char c = 0;
  const bool yes = efs_read(fd, &c, 1) == 1 && c == '1';
  efs_close(fd);
  return yes;
}

// The arguments each started application was given, for its own read
// (ymra_os_api_args): set at its start, dropped when its instance goes.
// They have a leaf lock of their own, so a module's read never waits for
// the manager, which may be busy stopping that very module.
struct StartArgs {
  const rtos_module_instance *m;
  char text[YMRA_APPMNG_ARGS_MAX + 1];
};
StartArgs g_start_args[YMRA_APPMNG_MAX_APPS];
zelt_lazy_pimutex g_start_args_lock;

void start_args_set(const rtos_module_instance *m, const ymra_appmng_entry &e) {
  zelt_pimutex_guard g(g_start_args_lock.get());
  StartArgs *free_slot = nullptr;
  for (StartArgs &a : g_start_args) {
    if (a.m == m) free_slot = &a;
    if (!free_slot && !a.m) free_slot = &a;
  }
  if (!free_slot) return;  // one slot per application record: never full
  free_slot->m = m;
  std::snprintf(free_slot->text, sizeof free_slot->text, "%s", e.has_args ? e.args : "");
}

void start_args_clear() {
  for (StartArgs &a : g_start_args) a = StartArgs{};
}

void start_args_drop(const rtos_module_instance *m) {
  zelt_pimutex_guard g(g_start_args_lock.get());
  for (StartArgs &a : g_start_args)
    if (a.m == m) a = StartArgs{};
}

int32_t start_args_of(const rtos_module_instance *m, char *out, uint32_t size) {
  zelt_pimutex_guard g(g_start_args_lock.get());
  for (const StartArgs &a : g_start_args)
    if (a.m == m) {
      std::snprintf(out, size, "%s", a.text);
      return static_cast<int32_t>(std::strlen(a.text));
    }
  return -1;
}

}  // namespace

void appmng::free_instance(ymra_appmng_app *a) {
  rtos_module_instance *m = a->instance;
  if (!m) return;
  start_args_drop(m);
  if (m->id == RTOS_MODULE_ID) rtos_module_unload(m);
  zelt_module_release(m);
  zelt_free(m);
  a->instance = nullptr;
}

int appmng::load_image(ymra_appmng_app *a, const char *module_name, const char *path, uint32_t source) {
  // A protected (encrypted) application file is read by the module
  // manager's decrypting reader under the key its number names.
  std::snprintf(a->module_name, sizeof a->module_name, "%s", module_name);
  auto *m = static_cast<rtos_module_instance *>(zelt_calloc(1, ZELT_MODULE_INSTANCE_BYTES));
  if (!m) return kLoadNoMemory;
  a->instance = m;
  int rc = module_file_set_source(m, source);
  if (rc == 0) rc = zelt_module_load(m, a->module_name, 0, path);
  if (rc == 0) {
    if (module_file_is_elf(m, path, 1) == 0)
      rc = zelt_module_authenticate(m);
    else if (!unsigned_images_allowed())
      rc = kRefusedUnsigned;
  }
  if (rc != 0) free_instance(a);
  return rc;
}

namespace {

// Loads "/mod/<name>" into a new instance; 0, or 1 (traced).
uint32_t load(ymra_appmng_app *a) {
  if (a->instance) return 0;
  char path[EFS_PATH_MAX + 1];
  std::snprintf(path, sizeof path, "%s/%s", YMRA_APPMNG_DIR, a->entry->name);
  const int rc = load_image(a, a->entry->name, path);
  if (rc == kRefusedUnsigned) {
    YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR,
               "app_mng_load %s refused: the image is not signed (%s holding 1 allows unsigned images)",
               a->entry->name, ZELT_MODULE_ALLOW_UNSIGNED_FILE);
    return 1;
  }
  if (rc != 0) {
    YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "app_mng_load %s failed %d", a->entry->name, rc);
    return 1;
  }
  return 0;
}

ymra_appmng_app *new_record(ymra_appmng_entry *e) {
  for (ymra_appmng_app &a : g_apps)
    if (!a.used) {
      std::memset(&a, 0, sizeof a);
      a.used = 1;
      a.entry = e;
      a.run = e->run;
      a.start_delay = (uint16_t)e->delay;
      a.state = e->run ? kRunBit : 0;
      return &a;
    }
  return nullptr;
}

ymra_appmng_app *record_of(const ymra_appmng_entry *e) {
  for (ymra_appmng_app &a : g_apps)
    if (a.used && a.entry == e) return &a;
  return nullptr;
}

// Drops a record (its module stopped and unloaded first); with the
// configuration entry too when asked.
void drop_record(ymra_appmng_app *a, bool with_entry) {
  delete_timer(&a->timer);
  app_mng_stop(a);
  ymra_appmng_entry *e = a->entry;
  ymra_appMng_free_app(a);
  if (with_entry && e) {
    remove_entry(e);
    ymra_appMng_saveConfig();
  }
}

void on_delay_timer(uintptr_t arg) {
  auto *a = reinterpret_cast<ymra_appmng_app *>(arg);
  post(YMRA_APPMNG_PRIM_LOAD, a);
}

void on_run_timer(uintptr_t) {
  if (g_kill_pending == 1) ymra_appMng_stopAll();
  post(YMRA_APPMNG_PRIM_START_ALL, nullptr);
}

void finish_init(uint8_t status) {
  g_init_status = status;
  if (g_kick) {
    ymra_os_sem_deinit(g_kick);  // releases every task waiting for the manager
    g_kick = nullptr;
  }
}

// Waits while the initialisation runs; false when it failed.
bool wait_for_manager() {
  for (uint32_t i = 0; g_init_status == 0 && i < kInitWaitTries; i++) {
    if (g_kick)
      ymra_os_sem_get(g_kick, YMRA_OS_WAIT_FOREVER);
    else
      ymra_os_genSleep(ymra_os_ms2ticks(kInitWaitMs));
  }
  return g_init_status == 1 && g_queue;
}

void teardown(bool free_lists) {
  if (g_task) {
    const uint32_t rc = ymra_os_taskTerminate(g_task);
    if (rc == 0)
      ymra_os_taskDelete(g_task);
    else
      YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "Terminate and Delete apptaskHandle ERROR %d", (int)rc);
    g_task = nullptr;
  }
  if (g_queue) {
    const uint32_t rc = ymra_os_q_deinit(g_queue);
    if (rc != 0) YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "ymra_os_q_deinit appHandle_Q fails; error %d", (int)rc);
    g_queue = nullptr;
  }
  if (free_lists) ymra_appMng_reset();
}

void handle(const Msg &m) {
  uint32_t code = 0;
  ymra_appmng_app *a = m.app;
  switch (m.primitive) {
    case YMRA_APPMNG_PRIM_LOAD: {
      if (ymra_appMng_checkHandle(a, &code) != 0) {
        YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "appMngThread APP_LOAD pAppMngHandle == NULL");
        return;
      }
      delete_timer(&a->timer);
      // An application whose module ended starts again from a fresh load.
      if (a->instance && a->instance->state == RTOS_MODULE_STOPPED && a->instance->faults) free_instance(a);
      uint32_t rc = load(a);
      if (rc == 0) rc = app_mng_start(a);
      if (rc == YMRA_APPMNG_RESULT_ERROR) {
        YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "appMngThread APP_LOAD pAppMngHandle == YMRA_APPMNG_RESULT_ERROR");
        free_instance(a);
        set_state(a, YMRA_APPMNG_STATE_IDLE);
      } else {
        set_state(a, YMRA_APPMNG_STATE_RUNNING);
        YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_INFO, "appMngThread app_mng_start app: %s STARTED", a->entry->name);
      }
      return;
    }
    case YMRA_APPMNG_PRIM_STOP:
    case YMRA_APPMNG_PRIM_DELETE:
    case YMRA_APPMNG_PRIM_RESTART: {
      if (ymra_appMng_checkHandle(a, &code) != 0) {
        YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "appMngThread pAppMngHandle == NULL");
        return;
      }
      delete_timer(&a->timer);
      const uint32_t rc = app_mng_stop(a);
      if (rc != 0) {
        YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "appMngThread app_mng_stop ERROR");
        if (m.primitive == YMRA_APPMNG_PRIM_DELETE) drop_record(a, true);
        else if (!ymra_appMng_checkImage(a->entry->name)) drop_record(a, false);
        return;
      }
      if (m.primitive == YMRA_APPMNG_PRIM_DELETE) {
        drop_record(a, true);
        return;
      }
      set_state(a, YMRA_APPMNG_STATE_STOPPED);
      if (a->pending_delay) {
        a->start_delay = a->pending_delay;
        a->pending_delay = 0;
      }
      if (!ymra_appMng_checkImage(a->entry->name)) {
        drop_record(a, false);
        return;
      }
      if (m.primitive == YMRA_APPMNG_PRIM_RESTART) {
        ymra_os_genSleep(ymra_os_ms2ticks(kRestartPauseMs));
        ymra_appMng_start(a);
      }
      return;
    }
    case YMRA_APPMNG_PRIM_START_ALL:
      delete_timer(&g_run_timer);
      for (ymra_appmng_app &r : g_apps) {
        if (!r.used || !r.entry) continue;
        if (!(r.state & kRunBit)) continue;
        const uint32_t rc = ymra_appMng_start(&r);
        if (rc != 0 && rc != kStartResultQueued && rc != kStartResultBusy13 && rc != YMRA_APPMNG_RESULT_BUSY) {
          YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "appMngThread START_ALL_APP ymra_appMng_start ERROR");
          drop_record(&r, false);
        }
      }
      return;
    default: YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "appMngThread error default case");
  }
}

void appMngThread(uintptr_t) {
  for (;;) {
    YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_INFO, "appMngThread back at beginning with <<< ymra_os_q_rx >>>");
    Msg m{};
    const uint32_t rc = ymra_os_q_rx(g_queue, &m, YMRA_OS_WAIT_FOREVER);
    if (rc != 0) {
      ymra_os_genSleep(ymra_os_ms2ticks(kRetryMs));
      YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "appMng q error %d", (int)rc);
      continue;
    }
    LockGuard lock;
    YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_INFO, "appMngThread new message msg_app.primitive: %d", (int)m.primitive);
    handle(m);
  }
}

}  // namespace

namespace appmng {

int lock() {
  if (!g_mutex) {
    YMRA_OS_MTX_ATTR_HANDLE attr = nullptr;
    if (ymra_os_mtx_setAttrItem(&attr, 3, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_MTX_ATTR_INHERIT,
                                YMRA_OS_V(0), YMRA_OS_V("appMngMtx"), YMRA_OS_V(1)) != 0 ||
        ymra_os_mtx_init(&g_mutex, &attr) != 0) {
      g_mutex = nullptr;
      return -1;
    }
  }
  const uint32_t rc = ymra_os_mtx_get(g_mutex, YMRA_OS_WAIT_FOREVER);
  return rc == 0 ? 0 : rc == 4 ? -2 : -3;
}

int unlock() {
  if (!g_mutex) return -1;
  return ymra_os_mtx_put(g_mutex) == 0 ? 0 : -2;
}

}  // namespace appmng

extern "C" {

uint8_t ymra_appMng_initStatus(void) { return g_init_status; }

void ymra_appMng_getRun(uint32_t *delay, uint32_t *run_mode) {
  if (delay) *delay = g_settings.delay;
  if (run_mode) *run_mode = g_settings.run_mode;
}

uint32_t ymra_appMng_setRun(uint32_t delay, uint32_t run_mode) {
  if (delay > YMRA_APPMNG_DELAY_MAX) return 0;
  if (run_mode != YMRA_APPMNG_RUN_NONE && run_mode != YMRA_APPMNG_RUN_START && run_mode != YMRA_APPMNG_RUN_DELAYED)
    return 0;
  LockGuard lock;
  read_config();
  g_settings.delay = (uint8_t)delay;
  g_settings.run_mode = (uint8_t)run_mode;
  g_settings.run_key_read = true;
  return ymra_appMng_saveConfig();
}

void ymra_appMng_reset(void) {
  LockGuard lock;
  for (ymra_appmng_app &a : g_apps)
    if (a.used) drop_record(&a, false);
  reset_config();
}

YMRA_OS_TASK_HANDLE ymra_appMng_task(void) { return g_task; }

uint8_t ymra_appMng_count(void) {
  uint8_t n = 0;
  for (const ymra_appmng_app &a : g_apps) n = (uint8_t)(n + (a.used ? 1 : 0));
  return n;
}

ymra_appmng_app *ymra_appMng_getHandleByIndex(uint8_t index) {
  for (ymra_appmng_app &a : g_apps)
    if (a.used && index-- == 0) return &a;
  return nullptr;
}

ymra_appmng_app *ymra_appMng_getHandleByName(const char *name) {
  if (!name) return nullptr;
  for (ymra_appmng_app &a : g_apps)
    if (a.used && ymra_appMng_cmp_name(const_cast<char *>(name), &a) == 0) return &a;
  return nullptr;
}

int ymra_appMng_cmp_name(void *name, void *app) {
  if (!name || !app) return -1;
  const ymra_appmng_entry *e = static_cast<ymra_appmng_app *>(app)->entry;
  if (!e) return -1;
  const int c = std::strcmp(static_cast<const char *>(name), e->name);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

void ymra_appMng_free_app(void *p) {
  auto *a = static_cast<ymra_appmng_app *>(p);
  if (!a) return;
  delete_timer(&a->timer);
  if ((a->state & YMRA_APPMNG_RESERVED_BIT) && a->entry) std::memset(a->entry, 0, sizeof *a->entry);
  std::memset(a, 0, sizeof *a);
}

uint32_t ymra_appMng_checkHandle(ymra_appmng_app *app, uint32_t *code) {
  uint32_t c = 0;
  if (!app) c = YMRA_APPMNG_RESULT_NULL;
  else if (reserved_contains(app)) c = 0;
  else if (ymra_appMng_count() == 0) c = YMRA_APPMNG_RESULT_EMPTY;
  else if (app < g_apps || app >= g_apps + YMRA_APPMNG_MAX_APPS || !app->used || !app->entry) c = YMRA_APPMNG_RESULT_NOT_FOUND;
  if (code) *code = c;
  return c ? 1 : 0;
}

// A running application whose module has ended without the manager (the
// kernel stopped it after a fault of one of its threads) counts as stopped.
uint32_t ymra_appMng_state(const ymra_appmng_app *app) {
  if (!app) return 0;
  const uint32_t s = app->state & kStateMask;
  const rtos_module_instance *m = app->instance;
  if (s == YMRA_APPMNG_STATE_RUNNING && m && m->state != RTOS_MODULE_STARTED && m->faults)
    return YMRA_APPMNG_STATE_STOPPED;
  return s;
}

uint32_t ymra_appMng_update(void) {
  LockGuard lock;
  const bool existed = config_exists();
  read_config();
  for (uint32_t i = 0; i < g_entry_count; i++) {
    ymra_appmng_entry *e = &g_entries[i];
    if (record_of(e)) continue;
    if (!new_record(e)) {
      YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "YMRA_APPMNG_UPDATE_RESULT_ALLOC_ERROR");
      return 3;
    }
  }
  for (ymra_appmng_app &a : g_apps) {
    if (!a.used) continue;
    if (!a.entry) {
      YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "YMRA_APPMNG_UPDATE_RESULT_POINTER_ERROR");
      return 5;
    }
    if (!ymra_appMng_checkImage(a.entry->name)) drop_record(&a, false);
  }
  if (!existed && !ymra_appMng_saveConfig()) {
    YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "YMRA_APPMNG_UPDATE_RESULT_WRITE_INI_ERROR");
    return 4;
  }
  return 0;
}

ymra_appmng_app *ymra_appMng_addByName(const char *name) {
  LockGuard lock;
  if (ymra_appmng_app *a = ymra_appMng_getHandleByName(name)) return a;
  if (!ymra_appMng_checkImage(name)) return nullptr;
  ymra_appmng_entry *e = ymra_appMng_configAdd(name);
  if (!e) return nullptr;
  ymra_appmng_app *a = new_record(e);
  if (!a) {
    remove_entry(e);
    return nullptr;
  }
  ymra_appMng_saveConfig();
  return a;
}

uint32_t app_mng_start(ymra_appmng_app *app) {
  if (!app) return YMRA_APPMNG_RESULT_NULL;
  rtos_module_instance *m = app->instance;
  if (!m) return YMRA_APPMNG_RESULT_ERROR;
  // Image source, address space with the entry page, and the module's
  // memory in its own space and the firmware's.
  if (zelt_module_map_memory(m) != 0) {
    zelt_module_release_asid(m);
    return YMRA_APPMNG_RESULT_ERROR;
  }
  app->phys_base = zelt_lookup_physaddr(m->memory_base);
  YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_INFO, "app_mng_start zelt_mapping  module_phys_base: %d size: %d",
             (int)app->phys_base, (int)m->memory_size);
  // The link address kept in the configuration is the 32-bit (physical)
  // base of the module's memory: the host's virtual base does not fit it.
  YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_INFO, "app_mng_start txm_module_instance_virt_base: %d  app_tostart->address: %d",
             (int)app->phys_base, (int)app->entry->address);
  if (app->entry->address != app->phys_base) {
    app->entry->address = app->phys_base;
    ymra_appMng_saveConfig();
  }
  start_args_set(m, *app->entry);
  if (rtos_module_start(m) != 0) {
    start_args_drop(m);
    zelt_module_release_asid(m);
    return YMRA_APPMNG_RESULT_ERROR;
  }
  ymra_rm_module_loaded(m);
  return YMRA_APPMNG_RESULT_OK;
}

uint32_t app_mng_stop(ymra_appmng_app *app) {
  if (!app) return YMRA_APPMNG_RESULT_NULL;
  rtos_module_instance *m = app->instance;
  if (!m) return 0;
  if (m->state == RTOS_MODULE_STARTED && rtos_module_stop(m) != 0) return YMRA_APPMNG_RESULT_ERROR;
  free_instance(app);
  return 0;
}

uint32_t ymra_appMng_start(ymra_appmng_app *app) {
  uint32_t code = 0;
  if (ymra_appMng_checkHandle(app, &code) != 0) return code;
  if (!wait_for_manager()) return g_init_status == 2 ? YMRA_APPMNG_RESULT_INIT_FAILED : YMRA_APPMNG_RESULT_ERROR;
  const uint32_t s = ymra_appMng_state(app);
  if (s == YMRA_APPMNG_STATE_STARTING || s == YMRA_APPMNG_STATE_RUNNING || s == YMRA_APPMNG_STATE_STOPPING)
    return YMRA_APPMNG_RESULT_BUSY;
  const uint32_t before = app->state;
  set_state(app, YMRA_APPMNG_STATE_STARTING);
  if (app->start_delay) {
    YMRA_OS_TMR_ATTR_HANDLE attr = nullptr;
    uint32_t rc = ymra_os_tmr_setAttrItem(&attr, 7, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_TMR_ATTR_CALLBACK,
                                          YMRA_OS_TMR_ATTR_ARG, YMRA_OS_TMR_ATTR_PERIOD, YMRA_OS_TMR_ATTR_PERIODIC,
                                          YMRA_OS_TMR_ATTR_START, YMRA_OS_V(0), YMRA_OS_V("tmr_app_start"),
                                          YMRA_OS_V(on_delay_timer), YMRA_OS_V(app),
                                          YMRA_OS_V(ymra_os_ms2ticks((uint32_t)app->start_delay * 1000u)),
                                          YMRA_OS_V(0), YMRA_OS_V(1));
    if (rc == 0) rc = ymra_os_tmr_init(&app->timer, &attr);
    if (rc != 0) {
      app->timer = nullptr;
      app->state = before;
      return 11;
    }
    return 0;
  }
  if (post(YMRA_APPMNG_PRIM_LOAD, app) != 0) {
    app->state = before;
    return 1;
  }
  return 0;
}

uint32_t ymra_appMng_stop(ymra_appmng_app *app) {
  uint32_t code = 0;
  if (ymra_appMng_checkHandle(app, &code) != 0) return code;
  if (!wait_for_manager()) return g_init_status == 2 ? YMRA_APPMNG_RESULT_INIT_FAILED : YMRA_APPMNG_RESULT_ERROR;
  return post(YMRA_APPMNG_PRIM_STOP, app);
}

uint32_t ymra_appMng_restart(ymra_appmng_app *app) {
  uint32_t code = 0;
  if (ymra_appMng_checkHandle(app, &code) != 0) return code;
  if (!wait_for_manager()) return g_init_status == 2 ? YMRA_APPMNG_RESULT_INIT_FAILED : YMRA_APPMNG_RESULT_ERROR;
  return post(YMRA_APPMNG_PRIM_RESTART, app);
}

uint32_t ymra_appMng_del(ymra_appmng_app *app) {
  uint32_t code = 0;
  if (ymra_appMng_checkHandle(app, &code) != 0) return code;
  LockGuard lock;
  drop_record(app, true);
  return 0;
}

void ymra_appMng_stopAll(void) {
  LockGuard lock;
  for (ymra_appmng_app &a : g_apps)
    if (a.used && a.instance) {
      app_mng_stop(&a);
      set_state(&a, YMRA_APPMNG_STATE_STOPPED);
    }
}

int32_t stopOrRun(int32_t mode, int32_t delay) {
  constexpr uint32_t kStopRefused = 23;
  if (mode == YMRA_APPMNG_STOP_ALL_MODE && delay == -1) {
    bool ok = true;
    for (ymra_appmng_app &a : g_apps)
      if (a.used && a.instance && ymra_appMng_stop(&a) == kStopRefused) ok = false;
    return ok ? 1 : 0;
  }
  if (mode == YMRA_APPMNG_RUN_ALL_MODE) return post(YMRA_APPMNG_PRIM_START_ALL, nullptr) == 0 ? 1 : 0;
  return 0;
}

uint32_t ymra_appMng_init(void) {
  uint32_t result = 0;
  ymra_os_set_args_lookup(start_args_of);
  if (!config_exists()) {
    ymra_appMng_setRun(0, YMRA_APPMNG_RUN_NONE);
    YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_INFO, "ymra_appMng_init no file ini => m2m = 0");
  }
  YMRA_OS_SEM_ATTR_HANDLE sa = nullptr;
  if (ymra_os_sem_setAttrItem(&sa, 4, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_SEM_ATTR_TYPE,
                              YMRA_OS_SEM_ATTR_INITIAL, YMRA_OS_V(0), YMRA_OS_V("appMngKick"),
                              YMRA_OS_V(YMRA_OS_SEM_BINARY), YMRA_OS_V(0)) != 0 ||
      ymra_os_sem_init(&g_kick, &sa) != 0) {
    g_kick = nullptr;
    finish_init(2);
    return 1;
  }
  YMRA_OS_Q_ATTR_HANDLE qa = nullptr;
  if (ymra_os_q_setAttrItem(&qa, 4, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_Q_ATTR_MSG_WORDS,
                            YMRA_OS_Q_ATTR_AREA_SIZE, YMRA_OS_V(0), YMRA_OS_V("appMng_Q"), YMRA_OS_V(kMsgWords),
                            YMRA_OS_V(kQueueBytes)) != 0 ||
      ymra_os_q_init(&g_queue, &qa) != 0) {
    YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "ymra_appMng_init ymra_os_q_init error EXIT");
    g_queue = nullptr;
    finish_init(2);
    return 1;
  }
  YMRA_OS_TASK_ATTR_HANDLE ta = nullptr;
  uint32_t rc = ymra_os_taskSetAttrItem(&ta, 6, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_TASK_ATTR_STACK_SIZE,
                                        YMRA_OS_TASK_ATTR_PRIORITY, YMRA_OS_TASK_ATTR_THRESHOLD,
                                        YMRA_OS_TASK_ATTR_AUTOSTART, YMRA_OS_V(0), YMRA_OS_V("TskAppMng"),
                                        YMRA_OS_V(kTaskStack), YMRA_OS_V(kTaskPriority), YMRA_OS_V(kTaskPriority),
                                        YMRA_OS_V(1));
  if (rc == 0) rc = ymra_os_taskCreate(&g_task, &ta, appMngThread, 0);
  if (rc != 0) {
    YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "ymra_appMng_init Thread creation failed; error %d", (int)rc);
    g_task = nullptr;
    teardown(false);
    finish_init(2);
    return 1;
  }
  if (lock() != 0) {
    YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "ymra_appMng_init Thread creation failed; error %d", -1);
    teardown(false);
    finish_init(2);
    return 1;
  }
  unlock();
  if (ymra_appMng_update() != 0) {
    teardown(true);
    finish_init(2);
    return YMRA_APPMNG_RESULT_INIT_FAILED;
  }
  if (!g_skip_run_mode) {
    switch (g_settings.run_mode) {
      case YMRA_APPMNG_RUN_NONE: break;
      case YMRA_APPMNG_RUN_START:
        if (g_settings.delay) {
          if (!ymra_appMng_setRun(0, YMRA_APPMNG_RUN_START)) {
            YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "ymra_appMng_init ini_app_mod_m2m_fields save to ini FALSE ");
            result = 15;
          }
        }
        // The manager task takes the request at once; its starts wait on
        // "appMngKick" until this initialisation has finished.
        if (post(YMRA_APPMNG_PRIM_START_ALL, nullptr) != 0) result = 1;
        break;
      case YMRA_APPMNG_RUN_DELAYED: {
        if (g_settings.delay < kDelayedMinS || g_settings.delay > YMRA_APPMNG_DELAY_MAX) {
          result = 1;
          break;
        }
        YMRA_OS_TMR_ATTR_HANDLE attr = nullptr;
        rc = ymra_os_tmr_setAttrItem(&attr, 7, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_TMR_ATTR_CALLBACK,
                                     YMRA_OS_TMR_ATTR_ARG, YMRA_OS_TMR_ATTR_PERIOD, YMRA_OS_TMR_ATTR_PERIODIC,
                                     YMRA_OS_TMR_ATTR_START, YMRA_OS_V(0), YMRA_OS_V("tmr_m2m_run"),
                                     YMRA_OS_V(on_run_timer), YMRA_OS_V(0),
                                     YMRA_OS_V(ymra_os_ms2ticks((uint32_t)g_settings.delay * 1000u)), YMRA_OS_V(0),
                                     YMRA_OS_V(1));
        if (rc == 0) rc = ymra_os_tmr_init(&g_run_timer, &attr);
        if (rc != 0) {
          YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "ymra_os_tmr_setAttrItem ERROR");
          g_run_timer = nullptr;
          result = 1;
        }
        break;
      }
      default: result = 1;
    }
  }
  if (result != 0 && result != 15) {
    // The manager is gone: later calls answer "initialisation failed".
    teardown(false);
    finish_init(2);
    return result;
  }
  finish_init(1);
  return result;
}

// Applications change the configuration and the images only through the
// manager (its AT commands and calls): a write by an application to
// "/mod/appcfg.ini" or to an image (a ".bin" file of the folder) is refused.
static int appmng_path_access(const char *path, uint32_t access) {
  if (access == EFS_ACCESS_READ) return 1;
  const size_t dir = std::strlen(YMRA_APPMNG_DIR);
  if (path[dir] != '/') return 0;  // the folder itself: renaming or removing it moves both
  const char *name = path + dir + 1;
  const char *slash = std::strchr(name, '/');
  const size_t len = slash ? size_t(slash - name) : std::strlen(name);
  const char *cfg = &YMRA_APPMNG_CONFIG_FILE[dir + 1];
  if (len == std::strlen(cfg) && std::strncmp(name, cfg, len) == 0) return 0;
  return !(len >= 4 && std::strncmp(name + len - 4, ".bin", 4) == 0);
}

int32_t ymra_hivebay_start(void) {
  static const char *const kManaged[] = {YMRA_APPMNG_DIR "/"};
  static bool guarded;
  if (!guarded) guarded = efs_protected_paths_register(kManaged, 1, appmng_path_access) == 0;
  EFSDIR *d = efs_opendir(YMRA_APPMNG_DIR);
  if (d)
    efs_closedir(d);
  else
    efs_mkdir(YMRA_APPMNG_DIR, 0660);
  const uint32_t rc = ymra_appMng_init();
  if (rc != 0) YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "ERROR starting hivebay applications");
  return (int32_t)rc;
}

}  // extern "C"
