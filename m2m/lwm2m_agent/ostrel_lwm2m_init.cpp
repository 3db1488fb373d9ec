// The agent task table of ostrel_lwm2m_init.h: ten slots, the common
// details and the agent-wide values. Nothing else touches this memory.
//
// Lock order: the table's mutex ("myMtxAppConfig") is taken alone; no
// section mutex of the common details is taken while it is held, and no
// trace is written while it is held (the trace call takes its semaphore
// and then this mutex for the task tag: a trace under the mutex could
// deadlock against a trace in progress). Accessors copy what they need,
// unlock, then log.
#include "ostrel_lwm2m_init.h"

#include <cstdio>
#include <cstring>

#include "ostrel_lwm2m_appconfig.h"
#include "ostrel_lwm2m_carrier_config.h"
#include "time_genoff.h"
#include "ymra_pdp.h"
#include "zelt_boot.h"

namespace {

constexpr char kLwm2mSrc[] = "ostrel_lwm2m_init";
// The span is 3657 days: 3657 x 86400 s x 1000 = 315964800000 ms.
constexpr uint64_t kGpsEpochOffsetMs = 315964800000ull;  // 1970-01-01 to 1980-01-06

// One registered callback, keyed by object id. add_callback and getTaskObjInitCallback cast a list
// pointer straight to this type, so the cast is right only while node sits at offset 0.
struct CallbackEntry {
  Lwm2mList node;  // first: the list link is the entry
  Lwm2mObjCallback cb;
  uint16_t object_id;
};

// The mutex handle is null until section_mutex_create fills it, and in_section answers -1 as long
// as it is null.
struct Section {
  YMRA_OS_MTX_HANDLE mtx;
  int32_t last_result;
};

// There is a single instance for the whole table, not one per task. The accessors take a task
// argument, but they use it only to print a slot index when they fail; a value set on behalf of
// one task is what another task reads.
struct CommonDetails {
  Section net;
  uint32_t net_value;
  Section sms;
  // The getter copies LWM2M_SCA_MAX_CHARS + 1 bytes out of this array whatever the text length, so
  // the array must stay at least that large.
  char sca[24];
  Section sys;
  Lwm2mOperatingMode mode;
  Section psm;
  uint8_t psm_param0;
  uint32_t psm_param1, psm_param2;
};

LwM2MTaskEntry g_slots[LWM2M_TASK_SLOTS];
CommonDetails g_common;
// -1 until initTaskTable has run, then 0. Zero therefore means ready.
int32_t g_ready = -1;
int32_t g_cust_id = LWM2M_NO_AGENT;
uint8_t g_bootstrap_finished;
// Starts as 1, so the network counts as attached until setNetAttached says otherwise.
uint8_t g_net_attached = 1;

// Adds the epoch span to the clock reading, so a reading of 0 gives 315964800000. The state,
// status and user-activation times of the slots are all taken from here.
uint64_t now_ms() { return time_get_ms() + kGpsEpochOffsetMs; }

YMRA_OS_MTX_HANDLE table_mtx() { return ostrel_lwm2m_utils_mutex_get(LWM2M_MTX_APP_CONFIG); }

// Holds the table's mutex for a scope; ok() is false when it is missing
// or could not be taken (the failure is logged by the wrapper).
class TableLock : public Lwm2mMutexGuard {
 public:
  // The line is that of the call site, passed down by the accessors as __LINE__, so that a failed
  // lock can be traced to the accessor that wanted it.
  explicit TableLock(uint32_t line) : Lwm2mMutexGuard(kLwm2mSrc, line, table_mtx()) {}
};

// Task 0 stands for the calling task throughout the slot accessors.
uintptr_t resolve(uintptr_t task) { return task ? task : ostrel_lwm2m_get_current_task(); }

// The slot of a task under the held lock, claimed when claim and missing.
LwM2MTaskEntry *slot_locked(uintptr_t task, bool claim) {
  const uintptr_t h = resolve(task);
  // The first free slot is only remembered, because the task's own slot may lie behind it. With
  // slot 0 = A, slot 1 free and slot 2 = B, a search for B must return slot 2; stopping at slot 1
  // would give B a second entry. A claim for a new task C takes slot 1.
  LwM2MTaskEntry *free_slot = nullptr;
  for (auto &s : g_slots) {
    if (s.taskHandle == h) return &s;
    if (!free_slot && s.taskHandle == 0) free_slot = &s;
  }
  if (!claim || !free_slot) return nullptr;
  // Only the handle is written. The other fields keep what reset_slot put there, so a freshly
  // claimed slot has agent and customization ids of LWM2M_NO_AGENT and state 0.
  free_slot->taskHandle = h;
  return free_slot;
}

// Runs fn on the task's slot under the lock: true when it ran.
template <typename F>
bool with_slot(uintptr_t task, uint32_t line, F fn) {
  // The slot is claimed when missing, so even a plain getter built on this can use up a free slot
  // for a task not seen before. The result is false when the mutex is not taken or the table is
  // full, and then fn has not run and the caller's default stands. fn runs with the mutex held, so
  // it must not trace.
  TableLock l(line);
  if (!l.ok()) return false;
  LwM2MTaskEntry *s = slot_locked(task, true);
  if (!s) return false;
  fn(*s);
  return true;
}

// Runs fn on the first slot of the agent under the lock.
template <typename F>
bool with_agent(uint32_t agent, uint32_t line, F fn) {
  // Unlike with_slot this claims nothing: an agent without a slot gives false. When several tasks
  // carry the same agent id, only the one in the lowest slot is read or changed.
  TableLock l(line);
  if (!l.ok()) return false;
  for (auto &s : g_slots)
    if (s.taskHandle && s.agentId == static_cast<int32_t>(agent)) {
      fn(s);
      return true;
    }
  return false;
}

// Without locking: the caller's own slot (words it alone writes).
LwM2MTaskEntry *own_slot() {
  // Claims nothing, so a task that has no slot yet gets null and each caller supplies its own
  // default.
  const uintptr_t h = ostrel_lwm2m_get_current_task();
  for (auto &s : g_slots)
    if (s.taskHandle == h) return &s;
  return nullptr;
}

void reset_slot(LwM2MTaskEntry &s) {
  // The buffer allocated by updateTaskNVData has to be released before the memset, which wipes the
  // only pointer to it.
  ymra_os_free(s.nvData);
  std::memset(&s, 0, sizeof s);
  // Zero is a valid agent id and carrier index, so the unset markers must be written after the
  // memset.
  s.agentId = LWM2M_NO_AGENT;
  s.custId = LWM2M_NO_AGENT;
  s.dtlsTimeout = -1;
  // An empty list is a head that points to itself. The zeroed head would have a null next, and the
  // walks in add_callback and getTaskObjInitCallback end only when they come back to the head.
  Lwm2mList_Init(&s.objCallbacks);
  Lwm2mList_Init(&s.objInitCallbacks);
  Lwm2mList_Init(&s.serviceList);
}

// The table belongs to one boot: its slots' records and callbacks lived in
// that boot's heap, and its section mutexes in that boot's handle table, so
// a new boot starts from the table as loaded (nothing to free).
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  for (auto &s : g_slots) {
    // Cleared first so that reset_slot passes null to the free call rather than an address from
    // the previous boot's heap.
    s.nvData = nullptr;
    reset_slot(s);
  }
  // This also drops the section mutex handles, so section accessors fail with -1 until
  // initTaskTable creates new ones.
  std::memset(&g_common, 0, sizeof g_common);
  g_ready = -1;
  g_cust_id = LWM2M_NO_AGENT;
  g_bootstrap_finished = 0;
  g_net_attached = 1;
});

// Turns a carrier code into its position in the carrier names, by exact, case-sensitive
// comparison. A null or unknown code gives LWM2M_NO_AGENT.
int32_t table_index(const char *code) {
  if (!code) return LWM2M_NO_AGENT;
  for (uint32_t i = 0; i < LWM2M_CARRIER_COUNT; i++)
    if (std::strcmp(ostrel_lwm2m_get_carrier_name(i), code) == 0) return static_cast<int32_t>(i);
  return LWM2M_NO_AGENT;
}

// The pointer to member selects which of the slot's lists is extended, so one routine serves both
// registrations. The outcome is carried out of the lambda in ok, because with_slot reports only
// that the lambda ran, not that the allocation succeeded.
int32_t add_callback(Lwm2mList LwM2MTaskEntry::*list, uintptr_t task, Lwm2mObjCallback cb, uint16_t id) {
  bool ok = false;
  with_slot(task, __LINE__, [&](LwM2MTaskEntry &s) {
    Lwm2mList *head = &(s.*list);
    // An object id appears at most once in a list, and a second registration counts as success
    // without replacing anything: after callback A for object 3, adding B for object 3 returns 0
    // and A stays in place.
    for (Lwm2mList *p = head->next; p != head; p = p->next)
      if (reinterpret_cast<CallbackEntry *>(p)->object_id == id) {
        ok = true;
        return;
      }
    auto *e = static_cast<CallbackEntry *>(ymra_os_calloc(sizeof(CallbackEntry)));
    if (!e) return;
    Lwm2mList_Init(&e->node);
    e->cb = cb;
    e->object_id = id;
    Lwm2mList_AddTail(&e->node, head);
    ok = true;
  });
  return ok ? 0 : -1;
}

// ---- common details ----------------------------------------------------------
const char *const kSectionNames[4][2] = {{"myMtxNetObjInit", "myUserMtxNetObjInit"},
                                         {"myMtxSmsObjInit", "myUserSmsNetObjInit"},
                                         {"myMtxSysObjInit", "myUserSysNetObjInit"},
                                         {"myMtxPsmObjInit", "myUserPsmNetObjInit"}};

// The order net, sms, sys, psm gives the indexes 0 to 3. It must match the rows of kSectionNames
// and the literal section numbers that the accessors pass in.
Section *section(uint32_t i) {
  Section *s[4] = {&g_common.net, &g_common.sms, &g_common.sys, &g_common.psm};
  return i < 4 ? s[i] : nullptr;
}

// Returns -2 for an index outside 0 to 3, and -1 when the attributes or the mutex cannot be set
// up.
int32_t section_mutex_create(uint32_t i) {
  Section *s = section(i);
  if (!s) return -2;
  YMRA_OS_MTX_ATTR_HANDLE attr = nullptr;
  if (ymra_os_mtx_setAttrItem(&attr, 4, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_ATTR_USER_NAME,
                              YMRA_OS_MTX_ATTR_INHERIT, YMRA_OS_V(0), YMRA_OS_V(kSectionNames[i][0]),
                              YMRA_OS_V(kSectionNames[i][1]), YMRA_OS_V(0)) != 0) {
    LWM2M_ERROR("Error occurs setting %s mutex attributes.", kSectionNames[i][0]);
    return -1;
  }
  if (ymra_os_mtx_init(&s->mtx, &attr) != 0) {
    // The attribute object already exists when the mutex creation fails, so it is destroyed on
    // this path.
    ymra_os_mtx_setAttrItem(&attr, 1, YMRA_OS_ATTR_DESTROY, YMRA_OS_V(0));
    LWM2M_ERROR("Error occurs initializing %s mutex", kSectionNames[i][0]);
    return -1;
  }
  return 0;
}

// Runs fn under a section's mutex: 0, or -1 (the caller logs its text).
template <typename F>
int32_t in_section(uint32_t i, uint32_t line, F fn) {
  // A section without a mutex is refused before anything is locked. fn's own result is returned
  // only when the unlock works as well: a failed unlock yields -1 even though fn has already read
  // or written the data.
  Section *s = section(i);
  if (!s || !s->mtx || ostrel_lwm2m_utils_mtx_lock(kLwm2mSrc, line, s->mtx) != 0) return -1;
  const int32_t rc = fn(*s);
  return ostrel_lwm2m_utils_mtx_unlock(kLwm2mSrc, line, s->mtx) == 0 ? rc : -1;
}

// Uses the searching lookup and not the claiming one, so that reporting an error does not take a
// slot. It locks the table's mutex, and the callers reach it only after in_section has returned.
uint32_t index_for_log(uintptr_t task) { return ostrel_lwm2m_task_slot_find(task); }

// A null out fails with -1 without touching the mutex. fmt must hold exactly one integer
// conversion, which receives the slot index.
int32_t last_result_get(uint32_t sec, uintptr_t task, int32_t *out, const char *fmt) {
  const int32_t rc = out ? in_section(sec, __LINE__, [&](Section &s) { *out = s.last_result; return 0; }) : -1;
  if (rc != 0) LWM2M_ERROR(fmt, (int)index_for_log(task));
  return rc;
}

int32_t last_result_set(uint32_t sec, uintptr_t task, int32_t value, const char *fmt) {
  const int32_t rc = in_section(sec, __LINE__, [&](Section &s) { s.last_result = value; return 0; });
  if (rc != 0) LWM2M_ERROR(fmt, (int)index_for_log(task));
  return rc;
}

}  // namespace

extern "C" {

// ---- table and slots ------------------------------------------------------------
void initTaskTable(void) {
  // The mutexes come first, because the TableLock below fetches its handle from the set created
  // here. A failure is traced and the remaining steps still run.
  if (ostrel_lwm2m_utils_mutexes_init() != 0) LWM2M_ERROR("Init of Mutexes failed");
  // The sections are cleared before their mutexes are created; the other way round would erase the
  // new handles.
  std::memset(&g_common, 0, sizeof g_common);
  for (uint32_t i = 0; i < 4; i++)
    if (section_mutex_create(i) != 0) LWM2M_ERROR("Init of common details %u mutex failed", (unsigned)i);
  {
    TableLock l(__LINE__);
    for (auto &s : g_slots) reset_slot(s);
  }
  g_bootstrap_finished = 0;
  g_net_attached = 1;
  // Set last, so a task polling isTaskTableReady sees 0 only once the slots have been reset.
  g_ready = 0;
}

// 0 when the table has been initialised, -1 before; this is a result code and not a truth value.
int32_t isTaskTableReady(void) { return g_ready; }

// Returns the index of the task's slot and claims one if needed. LWM2M_NO_SLOT means the lock
// failed or no slot was free.
uint32_t ostrel_lwm2m_task_slot_get(uintptr_t task) {
  TableLock l(__LINE__);
  if (!l.ok()) return LWM2M_NO_SLOT;
  LwM2MTaskEntry *s = slot_locked(task, true);
  return s ? static_cast<uint32_t>(s - g_slots) : LWM2M_NO_SLOT;
}

// The same index without claiming: a task that has no slot gets LWM2M_NO_SLOT and the table stays
// as it was.
uint32_t ostrel_lwm2m_task_slot_find(uintptr_t task) {
  TableLock l(__LINE__);
  if (!l.ok()) return LWM2M_NO_SLOT;
  LwM2MTaskEntry *s = slot_locked(task, false);
  return s ? static_cast<uint32_t>(s - g_slots) : LWM2M_NO_SLOT;
}

const char *ostrel_lwm2m_get_task_carrier_name(uintptr_t task) {
  // The agent id doubles as the index into the carrier names. It is copied under the lock and the
  // name is looked up afterwards; without a slot the lookup receives LWM2M_NO_AGENT.
  int32_t agent = LWM2M_NO_AGENT;
  {
    TableLock l(__LINE__);
    if (l.ok())
      if (LwM2MTaskEntry *s = slot_locked(task, false)) agent = s->agentId;
  }
  return ostrel_lwm2m_get_carrier_name(static_cast<uint32_t>(agent));
}

// LWM2M_NO_AGENT comes back for a failed lock, a full table and a slot whose agent has not been
// set, so the caller cannot tell these apart.
int32_t ostrel_lwm2m_get_agent_id(uintptr_t task) {
  int32_t id = LWM2M_NO_AGENT;
  with_slot(task, __LINE__, [&](LwM2MTaskEntry &s) { id = s.agentId; });
  return id;
}

int32_t setTaskAgentId(uintptr_t task, int32_t agent) {
  return with_slot(task, __LINE__, [&](LwM2MTaskEntry &s) { s.agentId = agent; }) ? 0 : -1;
}

int32_t getTaskCustId(uintptr_t task) {
  int32_t id = LWM2M_NO_AGENT;
  with_slot(task, __LINE__, [&](LwM2MTaskEntry &s) { id = s.custId; });
  return id;
}

int32_t setTaskCustomizationIDForTask(uintptr_t task, const char *code) {
  // An unknown code is stored as LWM2M_NO_AGENT and the call still returns 0; the return value
  // tells only whether the slot was written.
  const int32_t id = table_index(code);
  return with_slot(task, __LINE__, [&](LwM2MTaskEntry &s) { s.custId = id; }) ? 0 : -1;
}

int32_t setTaskDirPath(uintptr_t task, uint8_t with_root) {
  // The path is built and stored under the lock, while the directory is made from this local copy
  // after the lock is released. For a carrier named abc the text is abc/ without the root, and
  // LWM2M_ROOT_DIR followed by /abc/ with it.
  char path[LWM2M_DIR_PATH_BYTES] = {};
  bool ok = with_slot(task, __LINE__, [&](LwM2MTaskEntry &s) {
    // Leaving here keeps path empty although with_slot reports true, which is why the path[0] test
    // below is needed as well.
    if (s.custId < 0 || s.custId >= static_cast<int32_t>(LWM2M_CARRIER_COUNT)) return;
    const int n = std::snprintf(path, sizeof path, "%s%s/", with_root ? LWM2M_ROOT_DIR "/" : "",
                                ostrel_lwm2m_get_carrier_name(static_cast<uint32_t>(s.custId)));
    // snprintf returns the length the full text would have had, so a value of sizeof path or more
    // means it was cut. The text is emptied so that a shortened path is neither stored nor
    // created.
    if (n <= 0 || n >= static_cast<int>(sizeof path)) {
      path[0] = 0;
      return;
    }
    // Copies the whole buffer, so dirPath must hold at least LWM2M_DIR_PATH_BYTES. It is stored
    // before the directory is made and stays stored if making it fails.
    std::memcpy(s.dirPath, path, sizeof path);
  });
  ok = ok && path[0] && ostrel_lwm2m_utils_files_mkdir_path(path) == 0;
  if (!ok) LWM2M_ERROR("Error. Not able to get task dir info. ");
  return ok ? 0 : -1;
}

const char *getTaskDirPath(uintptr_t task) {
  const char *dir = nullptr;
  with_slot(task, __LINE__, [&](LwM2MTaskEntry &s) {
    // A task in state 0 has no directory of its own to offer and borrows that of the first slot
    // with the same agent id and a nonzero state. If there is none the result is null. The
    // returned pointer leads into the slot and is not a copy.
    if (s.state != 0) {
      dir = s.dirPath;
      return;
    }
    for (auto &o : g_slots)
      if (o.taskHandle && o.agentId == s.agentId && o.state != 0) {
        dir = o.dirPath;
        return;
      }
  });
  return dir;
}

LwM2MTaskEntry *getTaskEntry(uintptr_t task) {
  // The entry itself is handed out. Its address stays good because the table is static, but the
  // mutex is released on return and does not cover what the caller then does with the fields.
  LwM2MTaskEntry *e = nullptr;
  with_slot(task, __LINE__, [&](LwM2MTaskEntry &s) { e = &s; });
  return e;
}

uintptr_t getAgentTaskHandle(uint32_t agent) {
  // Zero serves for an id out of range as well as for an agent that has no slot.
  if (agent >= LWM2M_TASK_SLOTS) return 0;
  uintptr_t h = 0;
  with_agent(agent, __LINE__, [&](LwM2MTaskEntry &s) { h = s.taskHandle; });
  return h;
}

LwM2MAppConfig *ostrel_lwm2m_get_agent_handle(uint32_t agent) {
  // Takes the first slot of the agent that has both a nonzero state and a configuration. A slot of
  // the same agent still in state 0 is passed over, so a later one can answer.
  TableLock l(__LINE__);
  if (!l.ok()) return nullptr;
  for (auto &s : g_slots)
    if (s.taskHandle && s.agentId == static_cast<int32_t>(agent) && s.state != 0 && s.appConfig) return s.appConfig;
  return nullptr;
}

// Result code style: 0 means active, -1 means inactive or that the lock was not obtained.
int32_t isAgentActive(uint32_t agent) {
  TableLock l(__LINE__);
  if (!l.ok()) return -1;
  for (auto &s : g_slots)
    if (s.taskHandle && s.agentId == static_cast<int32_t>(agent) && s.state != 0) return 0;
  return -1;
}

uintptr_t getAgentTaskData(uint32_t agent, uint32_t kind) {
  if (kind >= LWM2M_HANDLE_KINDS) return 0;
  // The slot must be in a nonzero state and have a configuration, so this can pick a later slot
  // than with_agent would for the same agent. A zero result also stands for a handle that has not
  // been set.
  TableLock l(__LINE__);
  if (!l.ok()) return 0;
  for (auto &s : g_slots)
    if (s.taskHandle && s.agentId == static_cast<int32_t>(agent) && s.appConfig && s.state != 0)
      return s.lwm2mHandles[kind];
  return 0;
}

uint32_t getAllAgentsTaskData(uint32_t kind, uintptr_t *out, uint32_t max) {
  if (kind >= LWM2M_HANDLE_KINDS || !out) return 0;
  TableLock l(__LINE__);
  if (!l.ok()) return 0;
  // Gathers the nonzero handles of agents 0 to 4 whatever their state. Writing stops at max, and
  // the count returned is that of the entries written, not of the matches.
  uint32_t n = 0;
  for (auto &s : g_slots)
    if (n < max && s.taskHandle && s.agentId >= 0 && s.agentId < 5 && s.lwm2mHandles[kind]) out[n++] = s.lwm2mHandles[kind];
  return n;
}

uint32_t countActiveAgents(void) {
  uint32_t n = 0;
  // Each comparison adds 0 or 1: a slot counts when its state is exactly 2 and its agent id is 0
  // to 4.
  for (auto &s : g_slots) n += s.state == 2 && s.agentId >= 0 && s.agentId < 5;
  return n;
}

LwM2MAppConfig **getActiveAgentConfigs(uint32_t *count) {
  // The count is zeroed before anything can fail, so a null result goes with a count of 0.
  if (count) *count = 0;
  const uint32_t n = countActiveAgents();
  if (!count || n == 0) return nullptr;
  // The caller receives this array and has to release it. Its elements are the configuration
  // pointers held by the slots, not copies.
  auto **out = static_cast<LwM2MAppConfig **>(ymra_os_calloc(sizeof(LwM2MAppConfig *) * n));
  if (!out) {
    LWM2M_ERROR("Not enough heap space");
    return nullptr;
  }
  // Counting and filling are two separate passes, and states may change in between. The test k < n
  // keeps a slot that has just become active from writing past the array, and the count reported
  // is the number actually filled.
  uint32_t k = 0;
  for (auto &s : g_slots)
    if (k < n && s.state == 2 && s.agentId >= 0 && s.agentId < 5) out[k++] = s.appConfig;
  *count = k;
  return out;
}

// ---- handles ------------------------------------------------------------------------
uintptr_t ostrel_lwm2m_get_task_data(uintptr_t task, uint32_t kind) {
  // An unknown kind and a handle that was not set both give 0.
  uintptr_t h = 0;
  if (kind < LWM2M_HANDLE_KINDS) with_slot(task, __LINE__, [&](LwM2MTaskEntry &s) { h = s.lwm2mHandles[kind]; });
  return h;
}

int32_t setTaskLwm2mHandle(uintptr_t task, uint32_t kind, uintptr_t handle) {
  if (kind >= LWM2M_HANDLE_KINDS) return -1;
  return with_slot(task, __LINE__, [&](LwM2MTaskEntry &s) { s.lwm2mHandles[kind] = handle; }) ? 0 : -1;
}

uintptr_t *getTaskHandleUserData(uintptr_t task, uint32_t kind) {
  // Returns the address of the word inside the slot, so the caller can change it in place; null
  // for an unknown kind or when no slot is available.
  uintptr_t *p = nullptr;
  if (kind < LWM2M_HANDLE_KINDS) with_slot(task, __LINE__, [&](LwM2MTaskEntry &s) { p = &s.handleUserData[kind]; });
  return p;
}

int32_t setTaskHandleUserData(uintptr_t task, uint32_t kind, uintptr_t value) {
  if (kind >= LWM2M_HANDLE_KINDS) return -1;
  return with_slot(task, __LINE__, [&](LwM2MTaskEntry &s) { s.handleUserData[kind] = value; }) ? 0 : -1;
}

int32_t ostrel_lwm2m_utils_get_pdp_type_by_cid(const uintptr_t *task_ref, uint8_t cid, uint8_t *type) {
  // A null reference, or one holding 0, means the calling task. The PDP calls report success as 1,
  // which is turned into this table's 0 for success and -1 for failure.
  const uintptr_t pdp = ostrel_lwm2m_get_task_data(task_ref ? *task_ref : 0, LWM2M_H_PDP);
  if (!pdp || !type) return -1;
  return ymra_pdp_type_get(reinterpret_cast<ymra_pdp_handle>(pdp), cid, type) == 1 ? 0 : -1;
}

// Zero is returned when there is no PDP handle or the request fails, so it cannot be told from a
// reported state of 0.
uint8_t ostrel_lwm2m_utils_pdp_get_state(uint8_t cid) {
  const uintptr_t pdp = ostrel_lwm2m_get_task_data(0, LWM2M_H_PDP);
  uint8_t state = 0;
  if (!pdp || ymra_pdp_request_op(reinterpret_cast<ymra_pdp_handle>(pdp), cid, &state) != 1) return 0;
  return state;
}

// ---- state and status -----------------------------------------------------------------
int32_t setTaskState(uintptr_t task, int32_t state) {
  // States 0 to 4 are accepted. The rest of the table reads 0 as not started and 2 as the state
  // that countActiveAgents counts.
  if (state < 0 || state >= 5) return -1;
  // The clock is read before the lock is taken; state and time are then stored under one lock, so
  // they belong to the same change.
  const uint64_t t = now_ms();
  return with_slot(task, __LINE__, [&](LwM2MTaskEntry &s) {
           s.state = state;
           s.stateTime = t;
         })
             ? 0
             : -1;
}

int32_t getTaskState(void) {
  LwM2MTaskEntry *s = own_slot();
  // A task without a slot is reported as state 2, not as state 0.
  return s ? s->state : 2;
}

uint64_t getTaskStateTime(void) {
  LwM2MTaskEntry *s = own_slot();
  return s ? s->stateTime : 0;
}

int32_t setTaskStatus(uintptr_t task, int32_t status) {
  // The status has the same range, 0 to 4, as the state but is kept apart from it with a time of
  // its own; setting one leaves the other alone.
  if (status < 0 || status >= 5) return -1;
  const uint64_t t = now_ms();
  return with_slot(task, __LINE__, [&](LwM2MTaskEntry &s) {
           s.status = status;
           s.statusTime = t;
         })
             ? 0
             : -1;
}

int32_t getTaskStatus(void) {
  LwM2MTaskEntry *s = own_slot();
  return s ? s->status : 2;
}

int32_t setTaskAppConfig(uintptr_t task, LwM2MAppConfig *cfg) {
  // Only the pointer is stored, so the configuration must outlive its use through the slot.
  return with_slot(task, __LINE__, [&](LwM2MTaskEntry &s) { s.appConfig = cfg; }) ? 0 : -1;
}

LwM2MAppConfig *getTaskAppConfig(uintptr_t task, uint32_t *slot) {
  const uintptr_t h = resolve(task);
  for (uint32_t i = 0; i < LWM2M_TASK_SLOTS; i++) {
    LwM2MTaskEntry &s = g_slots[i];
    if (s.taskHandle != h) continue;
    if (slot) *slot = i;
    // A task still in state 0 is given the configuration of its agent's first active slot. With
    // the task in slot 3, state 0 and agent 1, slot receives 3 while the configuration comes from
    // another slot of agent 1, or is null if none is active.
    return s.state != 0 ? s.appConfig : ostrel_lwm2m_get_agent_handle(static_cast<uint32_t>(s.agentId));
  }
  if (slot) *slot = LWM2M_NO_SLOT;
  return nullptr;
}

int32_t setTaskStateMachine(void *sm) {
  // Task 0 makes this the calling task's slot, the same one ostrel_lwm2m_sm_get reads, so the
  // state machine's own task has to make the call.
  return with_slot(0, __LINE__, [&](LwM2MTaskEntry &s) { s.stateMachine = sm; }) ? 0 : -1;
}

void *ostrel_lwm2m_sm_get(void) {
  LwM2MTaskEntry *s = own_slot();
  return s ? s->stateMachine : nullptr;
}

void *ostrel_lwm2m_sm_get_by_agent(uint32_t agent) {
  for (uint32_t i = 0; i < 5; i++)
    if (g_slots[i].taskHandle && g_slots[i].agentId == static_cast<int32_t>(agent)) return g_slots[i].stateMachine;
  return nullptr;
}

int32_t setTaskDeregCallback(uintptr_t task, Lwm2mDeregCallback cb) {
  return with_slot(task, __LINE__, [&](LwM2MTaskEntry &s) { s.deregCallback = cb; }) ? 0 : -1;
}

Lwm2mDeregCallback getTaskDeregCallback(uintptr_t task) {
  // Looks the task up without claiming a slot: an unknown task gives null, as does a slot with no
  // callback set.
  const uintptr_t h = resolve(task);
  for (auto &s : g_slots)
    if (s.taskHandle == h) return s.deregCallback;
  return nullptr;
}

// ---- object callbacks ----------------------------------------------------------------------
int32_t ostrel_lwm2m_add_object_callback(uintptr_t task, Lwm2mObjCallback cb, uint16_t object_id) {
  // The two registrations fill separate lists of the slot, so the same object id may stand in
  // both. getTaskObjInitCallback searches only the list filled here.
  return add_callback(&LwM2MTaskEntry::objInitCallbacks, task, cb, object_id);
}

int32_t addTaskObjCallback(uintptr_t task, Lwm2mObjCallback cb, uint16_t object_id) {
  return add_callback(&LwM2MTaskEntry::objCallbacks, task, cb, object_id);
}

Lwm2mObjCallback getTaskObjInitCallback(uintptr_t task, uint16_t object_id) {
  Lwm2mObjCallback cb = nullptr;
  with_slot(task, __LINE__, [&](LwM2MTaskEntry &s) {
    for (Lwm2mList *p = s.objInitCallbacks.next; p != &s.objInitCallbacks; p = p->next)
      if (reinterpret_cast<CallbackEntry *>(p)->object_id == object_id) {
        cb = reinterpret_cast<CallbackEntry *>(p)->cb;
        return;
      }
  });
  return cb;
}

Lwm2mList *getAgentServiceList(uint32_t agent) {
  // The agent has to pass the carrier configuration check first. The result is then the list head
  // inside the slot, so additions the caller makes go directly into the table.
  if (ostrel_lwm2m_cc_check_task(agent, 0) != 1) return nullptr;
  Lwm2mList *l = nullptr;
  with_agent(agent, __LINE__, [&](LwM2MTaskEntry &s) { l = &s.serviceList; });
  return l;
}

// ---- PDP, DTLS, polling and IP settings ------------------------------------------------------
uint8_t ostrel_lwm2m_get_task_ctx_id(uintptr_t task) {
  uint8_t cid = LWM2M_NO_CID;
  // The slot keeps the context id in 32 bits and this returns the low eight: a stored 5 comes back
  // as 5, a stored 261 also as 5.
  with_slot(task, __LINE__, [&](LwM2MTaskEntry &s) { cid = static_cast<uint8_t>(s.pdpCid); });
  return cid;
}

int32_t setTaskContext(uintptr_t task, uint32_t cid) {
  if (with_slot(task, __LINE__, [&](LwM2MTaskEntry &s) { s.pdpCid = cid; })) return 0;
  LWM2M_ERROR("Error. Not able to set context");
  return -1;
}

int32_t setAgentContext(uint32_t agent, uint32_t cid) {
  // The agent must already own a slot, as none is claimed here. Setting by task, in contrast,
  // takes a free slot when needed.
  if (agent < LWM2M_TASK_SLOTS && with_agent(agent, __LINE__, [&](LwM2MTaskEntry &s) { s.pdpCid = cid; })) return 0;
  LWM2M_ERROR("Error. Not able to set context");
  return -1;
}

uint8_t getAgentContext(uint32_t agent) {
  uint8_t cid = LWM2M_NO_CID;
  with_agent(agent, __LINE__, [&](LwM2MTaskEntry &s) { cid = static_cast<uint8_t>(s.pdpCid); });
  return cid;
}

int32_t setTaskPdpUserActivated(uintptr_t task, uint32_t value) {
  const uint64_t t = now_ms();
  return with_slot(task, __LINE__, [&](LwM2MTaskEntry &s) {
           s.pdpUserActivated = value;
           s.pdpUserActivatedTime = t;
         })
             ? 0
             : -1;
}

int32_t setPdpUserActivatedByCid(uint32_t cid) {
  const uint64_t t = now_ms();
  TableLock l(__LINE__);
  if (!l.ok()) return -1;
  // Every occupied slot on this context is marked, since several tasks can share one PDP context.
  // They all get the same time, read once above. No match is not an error and gives 0.
  for (auto &s : g_slots)
    if (s.taskHandle && s.pdpCid == cid) {
      s.pdpUserActivated = 1;
      s.pdpUserActivatedTime = t;
    }
  return 0;
}

uint32_t getTaskPdpUserActivated(uintptr_t task) {
  uint32_t v = 0;
  with_slot(task, __LINE__, [&](LwM2MTaskEntry &s) { v = s.pdpUserActivated; });
  return v;
}

uint64_t getAgentPdpUserActivatedTime(uint32_t agent) {
  if (ostrel_lwm2m_cc_check_task(agent, 0) != 1) return 0;
  uint64_t t = 0;
  with_agent(agent, __LINE__, [&](LwM2MTaskEntry &s) { t = s.pdpUserActivatedTime; });
  return t;
}

int32_t setAgentDtlsTimeout(uint32_t agent, int32_t value) {
  // The result separates the causes: -2 for an agent refused by the configuration check, -1 when
  // the lock or the slot is missing. The trace comes after with_agent has released the mutex.
  int32_t rc = ostrel_lwm2m_cc_check_task(agent, 0) == 1 ? 0 : -2;
  if (rc == 0) rc = with_agent(agent, __LINE__, [&](LwM2MTaskEntry &s) { s.dtlsTimeout = value; }) ? 0 : -1;
  if (rc == 0) LWM2M_INFO("NEW DTLS TOUT %d", (int)value);
  else LWM2M_ERROR("Set DTLS TOUT failed. RES %d", (int)rc);
  return rc;
}

int32_t getAgentDtlsTimeout(uint32_t agent, int32_t *out) {
  // A null out is reported as -2 like a refused agent; out is left unwritten on failure.
  int32_t rc = out && ostrel_lwm2m_cc_check_task(agent, 0) == 1 ? 0 : -2;
  if (rc == 0) rc = with_agent(agent, __LINE__, [&](LwM2MTaskEntry &s) { *out = s.dtlsTimeout; }) ? 0 : -1;
  if (rc != 0) LWM2M_ERROR("GET current DTLS TOUT failed RES %d", (int)rc);
  return rc;
}

int32_t setAgentPollingTime(uint32_t agent, uint32_t seconds) {
  // The polling period lives in the agent's configuration block and not in the slot. It can
  // therefore be set only while the agent has an active slot with a configuration; otherwise b
  // stays null and the result is -2.
  LwM2MAppConfigBlock *b = nullptr;
  if (ostrel_lwm2m_cc_check_task(agent, 0) == 1)
    if (LwM2MAppConfig *cfg = ostrel_lwm2m_get_agent_handle(agent)) b = cfg->configBlock;
  if (!b) {
    LWM2M_ERROR("Set POLLING TIME failed. RES %d", -2);
    return -2;
  }
  lwm2m_block_put_u32(b, LWM2M_BLOCK_POLLING_PERIOD, seconds);
  LWM2M_INFO("NEW POLLING TIME %d", (int)seconds);
  return 0;
}

int32_t getAgentPollingTime(uint32_t agent, uint32_t *out) {
  LwM2MAppConfigBlock *b = nullptr;
  if (out && ostrel_lwm2m_cc_check_task(agent, 0) == 1)
    if (LwM2MAppConfig *cfg = ostrel_lwm2m_get_agent_handle(agent)) b = cfg->configBlock;
  if (!b) {
    LWM2M_ERROR("GET current External Polling Time failed RES %d", -2);
    return -2;
  }
  *out = lwm2m_block_get_u32(b, LWM2M_BLOCK_POLLING_PERIOD);
  return 0;
}

int32_t setAgentIPv4Only(uint32_t agent, uint8_t flag) {
  int32_t rc = ostrel_lwm2m_cc_check_task(agent, 0) == 1 ? 0 : -2;
  if (rc == 0) rc = with_agent(agent, __LINE__, [&](LwM2MTaskEntry &s) { s.ipv4Only = flag; }) ? 0 : -1;
  if (rc == 0) LWM2M_INFO("NEW IPv4-use setting %d", (int)flag);
  else LWM2M_ERROR("SET current IPv4-only use setting failed. RES %d", (int)rc);
  return rc;
}

int32_t getAgentIPv4Only(uint32_t agent, uint8_t *out) {
  int32_t rc = out && ostrel_lwm2m_cc_check_task(agent, 0) == 1 ? 0 : -2;
  if (rc == 0) rc = with_agent(agent, __LINE__, [&](LwM2MTaskEntry &s) { *out = s.ipv4Only; }) ? 0 : -1;
  if (rc != 0) LWM2M_ERROR("GET current IPv4-only use status failed. RES %d", (int)rc);
  return rc;
}

int32_t setTaskPdpActivatedInfo(uintptr_t task, uint32_t event, uint8_t value, uint64_t time) {
  // Events are numbered from 1 and the arrays from 0, so event 1 uses element 0 and event
  // LWM2M_PDP_EVENTS the last one. Event 0 must be refused, as it would index before the array.
  if (event == 0 || event > LWM2M_PDP_EVENTS) return -1;
  if (!table_mtx()) {
    LWM2M_ERROR("Error. Not able to set pdp LwM2M activated info. INVALID MTX");
    return -1;
  }
  const bool ok = with_slot(task, __LINE__, [&](LwM2MTaskEntry &s) {
    s.pdpActivatedInfo[event - 1] = value;
    // The time comes from the caller, unlike the state and status times, which this table reads
    // from the clock.
    s.pdpActivatedTime[event - 1] = time;
  });
  if (!ok) LWM2M_ERROR("Error. Not able to set pdp LwM2M activated info.");
  return ok ? 0 : -1;
}

int32_t getTaskPdpActivatedInfo(uintptr_t task, uint32_t event, uint8_t *value, uint64_t *time) {
  // value is required, but time may be null when the caller wants only the flag. Bad arguments
  // give -2, a missing mutex or slot -1.
  if (event == 0 || event > LWM2M_PDP_EVENTS || !value) {
    LWM2M_ERROR("Error. Not able to get pdp LwM2M activated info. Invalid ARGS");
    return -2;
  }
  if (!table_mtx()) {
    LWM2M_ERROR("Error. Not able to get pdp LwM2M activated info. INVALID MTX");
    return -1;
  }
  const bool ok = with_slot(task, __LINE__, [&](LwM2MTaskEntry &s) {
    *value = s.pdpActivatedInfo[event - 1];
    if (time) *time = s.pdpActivatedTime[event - 1];
  });
  if (!ok) LWM2M_ERROR("Error. Not able to get pdp LwM2M activated info.");
  return ok ? 0 : -1;
}

// delta info and file info: one byte each of the calling task's slot.
static int32_t byte_get(uint8_t LwM2MTaskEntry::*field, uint8_t *out, const char *what) {
  // The pointer to member picks the byte, so deltaInfo and fileInfo share one body; what only
  // completes the error text.
  if (!out) {
    LWM2M_ERROR("Error. Not able to get %s info. NULL PTR", what);
    return -2;
  }
  if (!table_mtx()) {
    LWM2M_ERROR("Error. Not able to get %s info. INVALID MTX", what);
    return -1;
  }
  if (!with_slot(0, __LINE__, [&](LwM2MTaskEntry &s) { *out = s.*field; })) {
    LWM2M_ERROR("Error. Not able to get %s info.", what);
    return -1;
  }
  return 0;
}

// Works on the calling task's slot only, as with_slot is given task 0.
static int32_t byte_set(uint8_t LwM2MTaskEntry::*field, uint8_t value, const char *what) {
  if (!table_mtx()) {
    LWM2M_ERROR("Error. Not able to set %s info. INVALID MTX", what);
    return -1;
  }
  if (!with_slot(0, __LINE__, [&](LwM2MTaskEntry &s) { s.*field = value; })) {
    LWM2M_ERROR("Error. Not able to set %s info.", what);
    return -1;
  }
  return 0;
}

int32_t getTaskSocketBinding(uintptr_t task, uint8_t *out) {
  if (!out) return -2;
  return with_slot(task, __LINE__, [&](LwM2MTaskEntry &s) { *out = s.socketBinding; }) ? 0 : -1;
}

int32_t setTaskSocketBinding(uintptr_t task, uint8_t value) {
  return with_slot(task, __LINE__, [&](LwM2MTaskEntry &s) { s.socketBinding = value; }) ? 0 : -1;
}

int32_t setTaskDeltaInfo(uint8_t value) { return byte_set(&LwM2MTaskEntry::deltaInfo, value, "delta"); }
int32_t getTaskDeltaInfo(uint8_t *out) { return byte_get(&LwM2MTaskEntry::deltaInfo, out, "delta"); }
int32_t setTaskFileInfo(uint8_t value) { return byte_set(&LwM2MTaskEntry::fileInfo, value, "file"); }
int32_t getTaskFileInfo(uint8_t *out) { return byte_get(&LwM2MTaskEntry::fileInfo, out, "file"); }

// ---- counters and NV data --------------------------------------------------------------------------
int32_t setTaskWriteCount(uintptr_t task, uint32_t mode) {
  // A nonzero mode adds one and 0 starts over: a count of 4 becomes 5 with mode 1 and 0 with mode
  // 0.
  return with_slot(task, __LINE__, [&](LwM2MTaskEntry &s) { s.writeCount = mode ? s.writeCount + 1 : 0; }) ? 0 : -1;
}

uint32_t getTaskWriteCount(uintptr_t task) {
  uint32_t n = 0;
  with_slot(task, __LINE__, [&](LwM2MTaskEntry &s) { n = s.writeCount; });
  return n;
}

uint32_t getTaskPollingCycle(void) {
  LwM2MTaskEntry *s = own_slot();
  if (!s) {
    LWM2M_ERROR("Error. Not able to retrieve current task polling cycle");
    return 0;
  }
  // Returns the count before the increase, so the first call on a reset slot gives 0 and the next
  // one 1. Reading it always advances it.
  return s->pollingCycle++;
}

int32_t getTaskNVData(uintptr_t task, char *buffer) {
  bool ok = false;
  if (buffer)
    with_slot(task, __LINE__, [&](LwM2MTaskEntry &s) {
      if (!s.nvData) return;
      // No size is passed in, so the buffer must hold the stored length plus one byte for the
      // terminator. The copy is made under the lock because updateTaskNVData may free the old
      // data.
      std::memcpy(buffer, s.nvData, s.nvDataLen);
      buffer[s.nvDataLen] = 0;
      ok = true;
    });
  if (!ok) LWM2M_ERROR("NVData get fails: taskHandle %x", (unsigned)resolve(task));
  return ok ? 0 : -1;
}

int32_t updateTaskNVData(uintptr_t task, const char *data, uint32_t length) {
  bool ok = false;
  if (data)
    with_slot(task, __LINE__, [&](LwM2MTaskEntry &s) {
      // The extra byte, zeroed by calloc, terminates the text. The copy is allocated before the
      // old data is freed, so when memory runs out the slot keeps its previous data and the call
      // returns -1.
      auto *copy = static_cast<char *>(ymra_os_calloc(length + 1));
      if (!copy) return;
      std::memcpy(copy, data, length);
      ymra_os_free(s.nvData);
      s.nvData = copy;
      s.nvDataLen = length;
      ok = true;
    });
  if (!ok) LWM2M_ERROR("NVData update fails: taskHandle %x", (unsigned)resolve(task));
  return ok ? 0 : -1;
}

int32_t getTaskNVLastResult(uintptr_t task, int32_t *out) {
  // With a null out the slot is not even looked up, so nothing is claimed.
  const bool ok = out && with_slot(task, __LINE__, [&](LwM2MTaskEntry &s) { *out = s.nvLastResult; });
  if (!ok) LWM2M_ERROR("NVLastResult get fails: taskHandle %x", (unsigned)resolve(task));
  return ok ? 0 : -1;
}

int32_t setTaskNVLastResult(uintptr_t task, int32_t value) {
  const bool ok = with_slot(task, __LINE__, [&](LwM2MTaskEntry &s) { s.nvLastResult = value; });
  if (!ok) LWM2M_ERROR("NVLastResult set fails: taskHandle %x", (unsigned)resolve(task));
  return ok ? 0 : -1;
}

// ---- common details ---------------------------------------------------------------------------------------
int32_t getTaskLwm2mNETHandleData(uintptr_t task, uint32_t index, uint32_t *out) {
  // Index 0 is the only one that exists. Any other index, or a null out, fails with -1 before the
  // section is locked.
  const int32_t rc = index == 0 && out ? in_section(0, __LINE__, [&](Section &) { *out = g_common.net_value; return 0; }) : -1;
  if (rc != 0) LWM2M_ERROR("NetData get fails: taskIndex %d netDataIndex %d", (int)index_for_log(task), (int)index);
  return rc;
}

int32_t setTaskLwm2mNETHandleData(uintptr_t task, uint32_t index, uint32_t value) {
  const int32_t rc = index == 0 ? in_section(0, __LINE__, [&](Section &) { g_common.net_value = value; return 0; }) : -1;
  if (rc != 0) LWM2M_ERROR("NetData set fails: taskIndex %d netDataIndex %d", (int)index_for_log(task), (int)index);
  return rc;
}

int32_t getTaskLwm2mNETHandleLastResult(uintptr_t task, int32_t *out) {
  // The first argument is the section number in the order of section(): 0 net, 1 sms, 2 sys, 3
  // psm. The following pairs differ only in that number and in their error text.
  return last_result_get(0, task, out, "NetData get Last Res fails: taskIndex %d");
}
int32_t setTaskLwm2mNETHandleLastResult(uintptr_t task, int32_t value) {
  return last_result_set(0, task, value, "NetData set Last Res fails: taskIndex %d");
}
int32_t getTaskLwm2mSMSHandleLastResult(uintptr_t task, int32_t *out) {
  return last_result_get(1, task, out, "SmsData get Last Res fails: taskIndex %d");
}
int32_t setTaskLwm2mSMSHandleLastResult(uintptr_t task, int32_t value) {
  return last_result_set(1, task, value, "SmsData set Last Res fails: taskIndex %d");
}
int32_t getTaskLwm2mSYSHandleLastResult(uintptr_t task, int32_t *out) {
  return last_result_get(2, task, out, "SysData get Last Res fails: taskIndex %d");
}
int32_t setTaskLwm2mSYSHandleLastResult(uintptr_t task, int32_t value) {
  return last_result_set(2, task, value, "SysData set Last Res fails: taskIndex %d");
}
int32_t getTaskLwm2mPSMHandleLastResult(uintptr_t task, int32_t *out) {
  return last_result_get(3, task, out, "PsmData get Last Res fails: taskIndex %d");
}
int32_t setTaskLwm2mPSMHandleLastResult(uintptr_t task, int32_t value) {
  return last_result_set(3, task, value, "PsmData set Last Res fails: taskIndex %d");
}

int32_t getTaskLwm2mSMSHandleSCA(uintptr_t task, char *buffer) {
  const int32_t rc = buffer ? in_section(1, __LINE__, [&](Section &) {
    // A fixed number of bytes is copied, terminator included, so the buffer must offer
    // LWM2M_SCA_MAX_CHARS + 1 bytes even for a short text.
    std::memcpy(buffer, g_common.sca, LWM2M_SCA_MAX_CHARS + 1);
    return 0;
  }) : -1;
  if (rc != 0) LWM2M_ERROR("SMS sca update fails to get: taskIndex %d", (int)index_for_log(task));
  return rc;
}

int32_t setTaskLwm2mSMSHandleSCA(uintptr_t task, const char *text) {
  // The scan stops one character past the limit: a text of exactly LWM2M_SCA_MAX_CHARS passes,
  // while a longer one yields the limit plus one and is refused without reading further.
  const int32_t rc = text && strnlen(text, LWM2M_SCA_MAX_CHARS + 1) <= LWM2M_SCA_MAX_CHARS
                         ? in_section(1, __LINE__, [&](Section &) {
                             // Clearing first supplies the terminator and removes the tail of a
                             // longer earlier text.
                             std::memset(g_common.sca, 0, sizeof g_common.sca);
                             std::memcpy(g_common.sca, text, std::strlen(text));
                             return 0;
                           })
                         : -1;
  if (rc != 0) LWM2M_ERROR("SMS sca update fails to set: taskIndex %d", (int)index_for_log(task));
  return rc;
}

int32_t getTaskLwm2mSYSHandleOperatingMode(uintptr_t task, Lwm2mOperatingMode *out) {
  const int32_t rc = out ? in_section(2, __LINE__, [&](Section &) { *out = g_common.mode; return 0; }) : -1;
  if (rc != 0) LWM2M_ERROR("SYS operating mode update fails to get: taskIndex %d", (int)index_for_log(task));
  return rc;
}

int32_t setTaskLwm2mSYSHandleOperatingMode(uintptr_t task, Lwm2mOperatingMode mode) {
  // Modes 0 to 4 are accepted; a higher one returns -1 and leaves the stored mode unchanged.
  const int32_t rc = mode.mode < 5 ? in_section(2, __LINE__, [&](Section &) { g_common.mode = mode; return 0; }) : -1;
  if (rc != 0) LWM2M_ERROR("SYS operating mode update fails to set: taskIndex %d", (int)index_for_log(task));
  return rc;
}

int32_t getTaskLwm2mPSMHandleConfParam(uintptr_t task, int32_t param, uint32_t *out) {
  if (param < 0) {
    LWM2M_ERROR("getTaskLwm2mPSMHandleConfParam got invalid confParam");
    return -2;
  }
  // The three parameters are numbered 0 to 2. A negative number has already given -2; one above 2,
  // or a null out, gives -1.
  const int32_t rc = param <= 2 && out ? in_section(3, __LINE__, [&](Section &) {
    *out = param == 0 ? g_common.psm_param0 : param == 1 ? g_common.psm_param1 : g_common.psm_param2;
    return 0;
  }) : -1;
  if (rc != 0) LWM2M_ERROR("PSM conf param update fails to get: taskIndex %d", (int)index_for_log(task));
  return rc;
}

int32_t setTaskLwm2mPSMHandleConfParam(uintptr_t task, int32_t param, uint32_t value) {
  if (param < 0) {
    LWM2M_ERROR("setTaskLwm2mPSMHandleConfParam got invalid confParam");
    return -2;
  }
  // Parameter 0 is a switch kept in one byte, so only 0 and 1 pass. Without this test a value such
  // as 256 would be cut to 0 by the cast below. Parameters 1 and 2 take the full 32 bits.
  if (param == 0 && value > 1) {
    LWM2M_ERROR("setTaskLwm2mPSMHandleConfParam got invalid confParamValue");
    return -2;
  }
  const int32_t rc = param <= 2 ? in_section(3, __LINE__, [&](Section &) {
    if (param == 0) g_common.psm_param0 = static_cast<uint8_t>(value);
    else if (param == 1) g_common.psm_param1 = value;
    else g_common.psm_param2 = value;
    return 0;
  }) : -1;
  if (rc != 0) LWM2M_ERROR("PSM conf param update fails to set: taskIndex %d", (int)index_for_log(task));
  return rc;
}

// ---- agent-wide values ------------------------------------------------------------------------------------
int32_t setCurrentCustId(const char *code) {
  // Agent-wide, in contrast to the custId of each slot. An unknown code stores LWM2M_NO_AGENT and
  // the call still returns 0.
  g_cust_id = table_index(code);
  return 0;
}

int32_t getCurrentCustId(void) { return g_cust_id; }

int32_t setBootstrapFinished(uint8_t value) {
  g_bootstrap_finished = value;
  return 0;
}

uint8_t getBootstrapFinished(void) {
  const LwM2MAppConfigBlock *b = ostrel_lwm2m_appconfig_get_config_block();
  if (!b) {
    LWM2M_ERROR("Could not get the Lwm2m agent configuration");
    return 0;
  }
  // The flag counts only in custom mode 3. With the flag set to 1 and the mode at 2 the answer is
  // 0, and the flag stays stored should the mode become 3.
  return lwm2m_block_get_u32(b, LWM2M_BLOCK_CUSTOM_MODE) == 3 ? g_bootstrap_finished : 0;
}

int32_t setNetAttached(uint8_t value) {
  bool changed = false;
  {
    TableLock l(__LINE__);
    if (!l.ok()) return -1;
    // Comparison and store share one lock, so of two tasks reporting the same change only one sees
    // it as a change. The trace waits until the mutex is released. Going from 1 to 1 traces
    // nothing; going from 1 to 0 traces NOK.
    changed = g_net_attached != value;
    g_net_attached = value;
  }
  if (changed) LWM2M_INFO("NET REG STATUS CHANGES TO %s", value == 1 ? "OK" : "NOK");
  return 0;
}

uint8_t ostrel_lwm2m_get_net_status(void) {
  TableLock l(__LINE__);
  // When the lock fails the network is taken as attached, the same assumption the flag starts
  // with.
  return l.ok() ? g_net_attached : 1;
}

}  // extern "C"
