/*
 * The agent task table and the agent's locks.
 *
 * Ten slots keyed by module-API task handle: each agent task, and every
 * task that acts for an agent, finds its agent id, customisation id,
 * service handles, configuration record and per-task values here. A slot
 * is claimed by the first lookup of a task (ostrel_lwm2m_task_slot_get)
 * and stays with it until the table is initialised again; an eleventh
 * task gets slot 10 ("none") and every accessor then answers its default.
 * A task handle of 0 means the calling task; a caller that is no module-API
 * task is looked up under the handle value 10, and all such callers share
 * one slot.
 *
 * Locks: the table and every slot field are guarded by "myMtxAppConfig"
 * (agent mutex 3), taken without time limit and re-entrant for its owner
 * (agent activation holds it around calls that take it again). The
 * common details' four sections each have their own mutex, never taken
 * while the table's is held. The nine agent mutexes are made once, before
 * any agent task runs (initTaskTable), and never deleted except after a
 * failed creation.
 *
 * Results: 0, -1 (no slot, no mutex, lock failed), -2 (bad argument or a
 * refused agent id); getters answer the default each one names.
 */
#ifndef OSTREL_LWM2M_INIT_H
#define OSTREL_LWM2M_INIT_H

#include <stdint.h>

#include "ostrel_lwm2m_utils.h"
#include "ymra_os.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LWM2M_TASK_SLOTS 10u
#define LWM2M_NO_SLOT 10u
#define LWM2M_NO_AGENT 6u
#define LWM2M_NO_CID 255u
#define LWM2M_HANDLE_KINDS 20u
#define LWM2M_DIR_PATH_BYTES 80u
#define LWM2M_PDP_EVENTS 6u

/* Handle kinds (index of lwm2mHandles and handleUserData). */
enum Lwm2mHandleKind {
  LWM2M_H_INFO = 0,
  LWM2M_H_NET = 1,
  LWM2M_H_NET_EV = 2,
  LWM2M_H_NV = 3,
  LWM2M_H_NV_EV = 4,
  LWM2M_H_PDP = 5,
  LWM2M_H_SMS_PUSH = 6,
  LWM2M_H_TASK_EV = 7,
  LWM2M_H_ATI = 8,
  LWM2M_H_FOTA = 9,
  LWM2M_H_SMS = 10,
  LWM2M_H_SMS_EV = 11,
  LWM2M_H_SYS = 12,
  LWM2M_H_SYS_EV = 13,
  LWM2M_H_XML = 14,
  LWM2M_H_PSM = 15,
  LWM2M_H_PSM_EV = 16,
  LWM2M_H_GNSS = 17,
  LWM2M_H_ATP = 18,
  LWM2M_H_APP_FOTA = 19
};

struct LwM2MAppConfig;
typedef int32_t (*Lwm2mObjCallback)(void *client, uint16_t object_id);
typedef void (*Lwm2mDeregCallback)(void *server);

typedef struct LwM2MTaskEntry {
  uintptr_t taskHandle; /* 0 = free */
  int32_t agentId;      /* 6 = none */
  int32_t custId;       /* 6 = none */
  uintptr_t lwm2mHandles[LWM2M_HANDLE_KINDS];
  char *nvData;
  uint32_t nvDataLen;
  int32_t nvLastResult;
  uintptr_t handleUserData[LWM2M_HANDLE_KINDS];
  int32_t state;  /* 0 idle, 1 starting, 2 running, 3 stopping */
  int32_t status; /* 0 none, 1 activation started, 2 activated, 3 deactivation requested */
  uint64_t statusTime;
  uint64_t stateTime;
  struct LwM2MAppConfig *appConfig;
  void *stateMachine;
  Lwm2mList objCallbacks;
  Lwm2mList objInitCallbacks;
  Lwm2mDeregCallback deregCallback;
  char dirPath[LWM2M_DIR_PATH_BYTES];
  uint32_t pdpCid;
  int32_t dtlsTimeout; /* -1 = not set */
  uint32_t pdpUserActivated;
  uint64_t pdpUserActivatedTime;
  uint32_t writeCount;
  uint32_t pollingCycle;
  uint8_t deltaInfo;
  uint8_t pdpActivatedInfo[LWM2M_PDP_EVENTS];
  uint64_t pdpActivatedTime[LWM2M_PDP_EVENTS];
  uint8_t ipv4Only;
  Lwm2mList serviceList;
  uint8_t fileInfo;
  uint8_t socketBinding; /* 1 once the client's sockets were bound to the active context */
} LwM2MTaskEntry;

/* ---- the agent mutexes ------------------------------------------------------ */
enum Lwm2mAgentMutex {
  LWM2M_MTX_DTLS = 0,
  LWM2M_MTX_AGENT_OBJ_INIT = 1,
  LWM2M_MTX_COAP_INIT = 2,
  LWM2M_MTX_APP_CONFIG = 3,
  LWM2M_MTX_CONN_CONFIG = 4,
  LWM2M_MTX_CONN_STAT = 5,
  LWM2M_MTX_AT_COMMANDS = 6,
  LWM2M_MTX_INIT_EVENTS = 7,
  LWM2M_MTX_COAP_BW = 8,
  LWM2M_MTX_COUNT = 9
};
int32_t ostrel_lwm2m_utils_mutexes_init(void);
/* 0, 254 for a null out, 28 when the mutex could not be made. */
int32_t ostrel_lwm2m_utils_mutex_create(YMRA_OS_MTX_HANDLE *out, const char *name, uint32_t inherit);
YMRA_OS_MTX_HANDLE ostrel_lwm2m_utils_mutex_get(uint32_t index);
YMRA_OS_MTX_HANDLE ostrel_lwm2m_static_get_mutex(void); /* mutex 1 */
int32_t ostrel_lwm2m_utils_mtx_lock(const char *file, uint32_t line, YMRA_OS_MTX_HANDLE mtx);
int32_t ostrel_lwm2m_utils_mtx_unlock(const char *file, uint32_t line, YMRA_OS_MTX_HANDLE mtx);
/* A semaphore of count 1 named by name (shorter than 20 characters); 0
 * also when *out already holds one. */
int32_t ostrel_lwm2m_utils_sem_init(const char *file, uint32_t line, YMRA_OS_SEM_HANDLE *out,
                                    YMRA_OS_SEM_ATTR_HANDLE *attr, const char *name);
int32_t ostrel_lwm2m_utils_sem_deinit(const char *file, uint32_t line, YMRA_OS_SEM_HANDLE sem,
                                      YMRA_OS_SEM_ATTR_HANDLE *attr);
/* Take (with no time limit) and release a semaphore: 0, -2 for null, -1
 * when the OS refuses (logged against file and line). */
int32_t ostrel_lwm2m_utils_sem_get(const char *file, uint32_t line, YMRA_OS_SEM_HANDLE sem);
int32_t ostrel_lwm2m_utils_sem_put(const char *file, uint32_t line, YMRA_OS_SEM_HANDLE sem);

/* ---- table and slots ------------------------------------------------------------ */
void initTaskTable(void);
int32_t isTaskTableReady(void);
uint32_t ostrel_lwm2m_task_slot_get(uintptr_t task);
/* The slot of a task without claiming one (LWM2M_NO_SLOT when it has none). */
uint32_t ostrel_lwm2m_task_slot_find(uintptr_t task);
/* Three-letter carrier code of the task's agent, "---" without a slot. */
const char *ostrel_lwm2m_get_task_carrier_name(uintptr_t task);
int32_t ostrel_lwm2m_get_agent_id(uintptr_t task);
int32_t setTaskAgentId(uintptr_t task, int32_t agent);
int32_t getTaskCustId(uintptr_t task);
int32_t setTaskCustomizationIDForTask(uintptr_t task, const char *code);
int32_t setTaskDirPath(uintptr_t task, uint8_t with_root);
const char *getTaskDirPath(uintptr_t task);
LwM2MTaskEntry *getTaskEntry(uintptr_t task);
uintptr_t getAgentTaskHandle(uint32_t agent);
struct LwM2MAppConfig *ostrel_lwm2m_get_agent_handle(uint32_t agent);
int32_t isAgentActive(uint32_t agent);
uintptr_t getAgentTaskData(uint32_t agent, uint32_t kind);
/* The handles of a kind of every slot whose agent id is below 5 and that
 * holds one, into out (at most max): their number. */
uint32_t getAllAgentsTaskData(uint32_t kind, uintptr_t *out, uint32_t max);
uint32_t countActiveAgents(void);
/* A new array (module-API pool) of the running agents' records. */
struct LwM2MAppConfig **getActiveAgentConfigs(uint32_t *count);

/* ---- handles -------------------------------------------------------------------- */
uintptr_t ostrel_lwm2m_get_task_data(uintptr_t task, uint32_t kind);
int32_t setTaskLwm2mHandle(uintptr_t task, uint32_t kind, uintptr_t handle);
uintptr_t *getTaskHandleUserData(uintptr_t task, uint32_t kind);
int32_t setTaskHandleUserData(uintptr_t task, uint32_t kind, uintptr_t value);
int32_t ostrel_lwm2m_utils_get_pdp_type_by_cid(const uintptr_t *task_ref, uint8_t cid, uint8_t *type);
uint8_t ostrel_lwm2m_utils_pdp_get_state(uint8_t cid);

/* ---- state and status ------------------------------------------------------------- */
int32_t setTaskState(uintptr_t task, int32_t state);
int32_t getTaskState(void);
uint64_t getTaskStateTime(void);
int32_t setTaskStatus(uintptr_t task, int32_t status);
int32_t getTaskStatus(void);
int32_t setTaskAppConfig(uintptr_t task, struct LwM2MAppConfig *cfg);
struct LwM2MAppConfig *getTaskAppConfig(uintptr_t task, uint32_t *slot);
int32_t setTaskStateMachine(void *sm);
void *ostrel_lwm2m_sm_get(void);
void *ostrel_lwm2m_sm_get_by_agent(uint32_t agent);
int32_t setTaskDeregCallback(uintptr_t task, Lwm2mDeregCallback cb);
Lwm2mDeregCallback getTaskDeregCallback(uintptr_t task);

/* ---- object callbacks --------------------------------------------------------------- */
int32_t ostrel_lwm2m_add_object_callback(uintptr_t task, Lwm2mObjCallback cb, uint16_t object_id);
int32_t addTaskObjCallback(uintptr_t task, Lwm2mObjCallback cb, uint16_t object_id);
Lwm2mObjCallback getTaskObjInitCallback(uintptr_t task, uint16_t object_id);
Lwm2mList *getAgentServiceList(uint32_t agent);

/* ---- PDP, DTLS, polling and IP settings ------------------------------------------------- */
uint8_t ostrel_lwm2m_get_task_ctx_id(uintptr_t task);
int32_t setTaskContext(uintptr_t task, uint32_t cid);
int32_t setAgentContext(uint32_t agent, uint32_t cid);
uint8_t getAgentContext(uint32_t agent);
int32_t setTaskPdpUserActivated(uintptr_t task, uint32_t value);
int32_t setPdpUserActivatedByCid(uint32_t cid);
uint32_t getTaskPdpUserActivated(uintptr_t task);
uint64_t getAgentPdpUserActivatedTime(uint32_t agent);
int32_t setAgentDtlsTimeout(uint32_t agent, int32_t value);
int32_t getAgentDtlsTimeout(uint32_t agent, int32_t *out);
int32_t setAgentPollingTime(uint32_t agent, uint32_t seconds);
int32_t getAgentPollingTime(uint32_t agent, uint32_t *out);
int32_t setAgentIPv4Only(uint32_t agent, uint8_t flag);
int32_t getAgentIPv4Only(uint32_t agent, uint8_t *out);
int32_t setTaskPdpActivatedInfo(uintptr_t task, uint32_t event, uint8_t value, uint64_t time);
int32_t getTaskPdpActivatedInfo(uintptr_t task, uint32_t event, uint8_t *value, uint64_t *time);
int32_t getTaskSocketBinding(uintptr_t task, uint8_t *out);
int32_t setTaskSocketBinding(uintptr_t task, uint8_t value);
int32_t setTaskDeltaInfo(uint8_t value);
int32_t getTaskDeltaInfo(uint8_t *out);
int32_t setTaskFileInfo(uint8_t value);
int32_t getTaskFileInfo(uint8_t *out);

/* ---- counters and NV data ------------------------------------------------------------------- */
int32_t setTaskWriteCount(uintptr_t task, uint32_t mode);
uint32_t getTaskWriteCount(uintptr_t task);
uint32_t getTaskPollingCycle(void);
int32_t getTaskNVData(uintptr_t task, char *buffer);
int32_t updateTaskNVData(uintptr_t task, const char *data, uint32_t length);
int32_t getTaskNVLastResult(uintptr_t task, int32_t *out);
int32_t setTaskNVLastResult(uintptr_t task, int32_t value);

/* ---- common details (each section under its own mutex) ---------------------------------------- */
#define LWM2M_SCA_MAX_CHARS 21u
typedef struct Lwm2mOperatingMode {
  uint8_t mode;
  uint8_t flag;
} Lwm2mOperatingMode;
int32_t getTaskLwm2mNETHandleData(uintptr_t task, uint32_t index, uint32_t *out);
int32_t setTaskLwm2mNETHandleData(uintptr_t task, uint32_t index, uint32_t value);
int32_t getTaskLwm2mNETHandleLastResult(uintptr_t task, int32_t *out);
int32_t setTaskLwm2mNETHandleLastResult(uintptr_t task, int32_t value);
int32_t getTaskLwm2mSMSHandleLastResult(uintptr_t task, int32_t *out);
int32_t setTaskLwm2mSMSHandleLastResult(uintptr_t task, int32_t value);
int32_t getTaskLwm2mSMSHandleSCA(uintptr_t task, char *buffer);
int32_t setTaskLwm2mSMSHandleSCA(uintptr_t task, const char *text);
int32_t getTaskLwm2mSYSHandleLastResult(uintptr_t task, int32_t *out);
int32_t setTaskLwm2mSYSHandleLastResult(uintptr_t task, int32_t value);
int32_t getTaskLwm2mSYSHandleOperatingMode(uintptr_t task, Lwm2mOperatingMode *out);
int32_t setTaskLwm2mSYSHandleOperatingMode(uintptr_t task, Lwm2mOperatingMode mode);
int32_t getTaskLwm2mPSMHandleLastResult(uintptr_t task, int32_t *out);
int32_t setTaskLwm2mPSMHandleLastResult(uintptr_t task, int32_t value);
int32_t getTaskLwm2mPSMHandleConfParam(uintptr_t task, int32_t param, uint32_t *out);
int32_t setTaskLwm2mPSMHandleConfParam(uintptr_t task, int32_t param, uint32_t value);

/* ---- agent-wide values ---------------------------------------------------------------------------- */
int32_t setCurrentCustId(const char *code);
int32_t getCurrentCustId(void);
int32_t setBootstrapFinished(uint8_t value);
uint8_t getBootstrapFinished(void);
int32_t setNetAttached(uint8_t value);
uint8_t ostrel_lwm2m_get_net_status(void);

#ifdef __cplusplus
}

/* Holds one agent mutex for a scope (ok(): it was taken). */
class Lwm2mMutexGuard {
 public:
  Lwm2mMutexGuard(const char *file, uint32_t line, YMRA_OS_MTX_HANDLE mtx) : file_(file), line_(line), mtx_(mtx) {
    ok_ = mtx_ && ostrel_lwm2m_utils_mtx_lock(file_, line_, mtx_) == 0;
  }
  ~Lwm2mMutexGuard() {
    if (ok_) ostrel_lwm2m_utils_mtx_unlock(file_, line_, mtx_);
  }
  bool ok() const { return ok_; }
  Lwm2mMutexGuard(const Lwm2mMutexGuard &) = delete;
  Lwm2mMutexGuard &operator=(const Lwm2mMutexGuard &) = delete;

 private:
  const char *file_;
  uint32_t line_;
  YMRA_OS_MTX_HANDLE mtx_;
  bool ok_ = false;
};
#endif
#endif
