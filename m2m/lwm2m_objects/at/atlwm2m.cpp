// The LWM2M AT module's frame: start-up and registration of its commands,
// the worker that runs them, the one pending request and its wait, the
// callbacks of its LWM2M API handles (answers, #LWM2MENA's confirmation,
// the #LWM2MMON and #LWM2MNFYACK unsolicited codes) and the helpers every
// command uses.
#include <cstdio>
#include <cstring>
#include <new>

#include "atlwm2m_internal.h"
#include "at_utils.h"
#include "memheap.h"
#include "ostrel_lwm2m_init.h"
#include "ymra_nv.h"
#include "ymra_power.h"
#include "zelt_boot.h"

const char *const kAtlwm2mAgentCodes[kAtlwm2mAgents] = {"VRK", "VZW", "ATT", "DCM", "RS4"};

namespace {

constexpr uint32_t kCustomItem = 50107;
constexpr uint32_t kWorkerStack = 16384, kWorkerPriority = 231;
constexpr uint32_t kRebootDelayMs = 2000;
constexpr uint32_t kEnaMessageBytes = 18;

AtLwm2mCtx g_ctx;
char g_out[kAtlwm2mOutBytes];

YMRA_OS_MTX_HANDLE at_mutex() { return ostrel_lwm2m_utils_mutex_get(LWM2M_MTX_AT_COMMANDS); }
YMRA_OS_MTX_HANDLE events_mutex() { return ostrel_lwm2m_utils_mutex_get(LWM2M_MTX_INIT_EVENTS); }

// The leaf lock of the pending slot and of the event group's creation.
struct LeafLock {
  YMRA_OS_MTX_HANDLE m = events_mutex();
  bool held = m && ymra_os_mtx_get(m, YMRA_OS_WAIT_FOREVER) == 0;
  ~LeafLock() {
    if (held) ymra_os_mtx_put(m);
  }
};

bool events_init() {
  LeafLock l;
  if (!l.held) return false;
  if (g_ctx.waitEv) return true;
  YMRA_OS_EV_ATTR_HANDLE attr = nullptr;
  if (ymra_os_ev_setAttrItem(&attr, 2, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_V(0), YMRA_OS_V("atlwm2mEv")) !=
          0 ||
      ymra_os_ev_init(&g_ctx.waitEv, &attr) != 0) {
    ATLWM2M_LOG("Failure in os Events allocation");
    if (attr) ymra_os_ev_setAttrItem(&attr, 1, YMRA_OS_ATTR_DESTROY, YMRA_OS_V(0));
    g_ctx.waitEv = nullptr;
    return false;
  }
  return true;
}

// Blocks the handler until the agent's confirmation sets a bit of the mask
// (or the wait times out): the bits received, 0 when the wait failed.
uint32_t atlwm2m_wait_resource(uint32_t mask) {
  uint32_t bits = 0;
  const YMRA_OS_RESULT_E rc = ymra_os_ev_get(g_ctx.waitEv, mask, YMRA_OS_EV_OR_CLEAR, &bits, g_ctx.waitTicks);
  if (rc != 0) ATLWM2M_LOG("Wait Lwm2m Resource: OS event get result %d, handle %p", (int)rc, (void *)g_ctx.waitEv);
  if (bits & kAtlwm2mBitNoData) ATLWM2M_LOG("Wait Lwm2m Resource: error mask set. AT indication callback in error");
  return rc == 0 ? bits : 0;
}

// Wakes the waiting handler with the bits.
void atlwm2m_release_resource(uint32_t bits) {
  const YMRA_OS_RESULT_E rc = ymra_os_ev_set(g_ctx.waitEv, bits, YMRA_OS_EV_SET);
  if (rc != 0)
    ATLWM2M_LOG("atlwm2m_release_resource: ymra_os_ev_set res %d, osEv_handle %p", (int)rc, (void *)g_ctx.waitEv);
}

// Buffers an answer may still be written into (the agent has not retired
// the request that named them).
constexpr uint32_t kOrphans = 8;
void *g_orphans[kOrphans];

// Whether the agent may still answer a request of the module (the API
// handle's count of requests not yet retired, written under its list lock).
bool requests_in_flight() {
  return g_ctx.general && __atomic_load_n(&g_ctx.general->pending, __ATOMIC_ACQUIRE) != 0;
}

void free_orphans() {
  if (requests_in_flight()) return;
  for (void *&p : g_orphans) {
    if (p) ymra_os_free(p);
    p = nullptr;
  }
}

// ---- the worker ---------------------------------------------------------------------------
struct Job {
  void (*fn)(void *, uint32_t) = nullptr;
  void *arg = nullptr;
  uint32_t turn = 0;
};
Job g_job;
YMRA_OS_SEM_HANDLE g_jobSem = nullptr;
YMRA_OS_TASK_HANDLE g_worker = nullptr;

void worker_entry(uintptr_t) {
  for (;;) {
    if (ymra_os_sem_get(g_jobSem, YMRA_OS_WAIT_FOREVER) != 0) continue;
    const Job j = g_job;
    g_job = Job{};
    if (j.fn) j.fn(j.arg, j.turn);
  }
}

bool worker_start() {
  YMRA_OS_SEM_ATTR_HANDLE sa = nullptr;
  if (ymra_os_sem_setAttrItem(&sa, 3, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_SEM_ATTR_INITIAL, YMRA_OS_V(0),
                              YMRA_OS_V("atlwm2mJob"), YMRA_OS_V(0)) != 0 ||
      ymra_os_sem_init(&g_jobSem, &sa) != 0) {
    if (sa) ymra_os_sem_setAttrItem(&sa, 1, YMRA_OS_ATTR_DESTROY, YMRA_OS_V(0));
    g_jobSem = nullptr;
    return false;
  }
  YMRA_OS_TASK_ATTR_HANDLE ta = nullptr;
  if (ymra_os_taskSetAttrItem(&ta, 6, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_TASK_ATTR_STACK_SIZE,
                              YMRA_OS_TASK_ATTR_PRIORITY, YMRA_OS_TASK_ATTR_THRESHOLD, YMRA_OS_TASK_ATTR_AUTOSTART,
                              YMRA_OS_V(0), YMRA_OS_V("atlwm2mWorker"), YMRA_OS_V(kWorkerStack),
                              YMRA_OS_V(kWorkerPriority), YMRA_OS_V(kWorkerPriority), YMRA_OS_V(1)) != 0 ||
      ymra_os_taskCreate(&g_worker, &ta, worker_entry, 0) != 0) {
    if (ta) ymra_os_taskSetAttrItem(&ta, 1, YMRA_OS_ATTR_DESTROY, YMRA_OS_V(0));
    g_worker = nullptr;
    return false;
  }
  return true;
}

// A command handed from the AT task to the worker.
struct CmdJob {
  ATLWM2M_HANDLER((*fn));
  ymra_atp_handle_t h;
  uint8_t inst;
};
CmdJob g_cmdJob;

void run_cmd(void *, uint32_t turn) {
  const CmdJob j = g_cmdJob;
  AtCmd c;
  c.h = j.h;
  c.inst = j.inst;
  c.turn = turn;
  if (ymra_atp_get_input_data(j.h, j.inst, &c.req) != 1 || !c.req) {
    ATLWM2M_LOG("Invalid atpHandle");
    c.cme(3);
    return;
  }
  j.fn(c);
  c.finish();  // those left open (#LWM2MENA, #LWM2MOBJSET) gave it back before their delegation could end them
}

// The engine's entry of every command: on to the worker, or +CME ERROR: 3
// at once while it runs another.
template <ATLWM2M_HANDLER((*F))>
void on_at_task(ymra_atp_handle_t h, uint8_t inst) {
  const uint32_t turn = atlwm2m_take_turn();
  if (!turn) {
    ATLWM2M_LOG("Response struct busy");
    ymra_atp_release(h, inst, YMRA_ATP_RESULT_CME, 3, nullptr);
    return;
  }
  g_cmdJob = CmdJob{F, h, inst};
  g_job = Job{run_cmd, nullptr, turn};
  if (!g_jobSem || ymra_os_sem_put(g_jobSem) != 0) {
    atlwm2m_end_turn(turn);
    ymra_atp_release(h, inst, YMRA_ATP_RESULT_CME, 3, nullptr);
  }
}

// ---- the callbacks ------------------------------------------------------------------------
void broadcast(const char *text, const char *kind) {
  ymra_atp_handle_t h = nullptr;
  if (ymra_atp_get_atp_handle(&h) != 1 || !h || ymra_atp_unsolicited_broadcast(h, text, 0) != 1)
    ATLWM2M_LOG("%s: atp_unsolicited_broadcast can not be sent", kind);
}

void on_mon_ind(const YMRA_LWM2M_MON_INFO *m) {
  if (reinterpret_cast<ymra_lwm2m_handle *>(m->owner) != g_ctx.general) return;  // another API user's
  char *t = static_cast<char *>(ymra_os_malloc(kAtlwm2mOutBytes));
  if (!t) {
    ATLWM2M_LOG("%s: atp_unsolicited_broadcast can not be sent", "YMRA_LWM2M_MON_INFO_IND");
    return;
  }
  std::snprintf(t, kAtlwm2mOutBytes, "#LWM2MMON: UPD,\"/%d/%d/%d/%d\"", m->object, m->instance, m->resource,
                m->resourceInstance);
  broadcast(t, "YMRA_LWM2M_MON_INFO_IND");
  ymra_os_free(t);
}

void on_nfyack_ind(const YMRA_LWM2M_NFYACK_INFO *n) {
  char *t = static_cast<char *>(ymra_os_malloc(kAtlwm2mOutBytes));
  if (!t) {
    ATLWM2M_LOG("%s: atp_unsolicited_broadcast can not be sent", "YMRA_LWM2M_NFYACK_INFO_IND");
    return;
  }
  const char *ack = n->acknowledged == 1 ? "ACK" : "NACK";
  if (n->resource != 65535)
    std::snprintf(t, kAtlwm2mOutBytes, "#LWM2MNFYACK: %hu,%hu,\"/%hu/%hu/%hu\",\"%s\"", n->agent, n->shortServerId,
                  n->object, n->instance, n->resource, ack);
  else
    std::snprintf(t, kAtlwm2mOutBytes, "#LWM2MNFYACK: %hu,%hu,\"/%hu/%hu\",\"%s\"", n->agent, n->shortServerId,
                  n->object, n->instance, ack);
  broadcast(t, "YMRA_LWM2M_NFYACK_INFO_IND");
  ymra_os_free(t);
}

// A per-instance handle's callback: #LWM2MENA's confirmation to the AT
// engine, for the instance whose #LWM2MENA waits for it.
void atlwm2m_instance_event_cb(void *, uint32_t event, uint32_t size, void *record, uintptr_t user) {
  if (event != YMRA_LWM2M_ENABLE_RES && event != YMRA_LWM2M_DISABLE_RES) return;
  const uint8_t inst = static_cast<uint8_t>(user);
  if (inst >= AT_INSTANCE_COUNT) return;
  uint8_t open = 1;
  if (!g_ctx.enaOpen[inst].compare_exchange_strong(open, 0)) return;  // no #LWM2MENA waits on it
  ymra_atp_handle_t h = nullptr;
  ymra_atp_get_atp_handle(&h);
  if (!record) {
    ATLWM2M_LOG("*******ERROR: event (%u) has resp_struct or userdata set to NULL", (unsigned)event);
    ymra_atp_change_input_mode(h, inst, YMRA_ATP_MODE_COMMAND);
    ymra_atp_release(h, inst, YMRA_ATP_RESULT_CME, 3, nullptr);
    return;
  }
  auto *m = static_cast<uint8_t *>(zelt_malloc(kEnaMessageBytes));
  if (!m) {
    ATLWM2M_LOG("heap error");
    ymra_atp_change_input_mode(h, inst, YMRA_ATP_MODE_COMMAND);
    ymra_atp_release(h, inst, YMRA_ATP_RESULT_CME, 3, nullptr);
    return;
  }
  std::memset(m, 0, kEnaMessageBytes);
  const auto *r = static_cast<const uint8_t *>(record);
  if (r[0] != 0) ATLWM2M_LOG("Event %u failed; status code (%d)", (unsigned)event, r[1]);
  if (event == YMRA_LWM2M_ENABLE_RES) {
    m[0] = 1;
    std::memcpy(m + 1, r, size < kEnaMessageBytes - 1 ? size : kEnaMessageBytes - 1);
  } else {
    m[0] = 0;
    m[1] = r[0];
    m[2] = size > 1 ? r[1] : 0;
  }
  if (ymra_atp_data_out_process(h, inst, m, kEnaMessageBytes) != 1) {
    zelt_free(m);
    ymra_atp_change_input_mode(h, inst, YMRA_ATP_MODE_COMMAND);
    ymra_atp_release(h, inst, YMRA_ATP_RESULT_CME, 3, nullptr);
  }
}

// ---- start-up -------------------------------------------------------------------------------
// One NV transfer at a time, through static storage: a transfer whose
// answer is late (the wait is bounded) writes only there, and its leftover
// semaphore count is drained before the next.
constexpr uint32_t kNvBytes = 512, kNvWaitMs = 5000;
YMRA_OS_SEM_HANDLE g_nvSem = nullptr;
uint8_t g_nvBuf[kNvBytes];
struct NvIo {
  uint32_t got = 0;
  bool ok = false;
};
NvIo g_nvIo;

// The commands' state is one boot's: the worker task, its semaphores, the
// API handles and the buffers a request named lived in that boot.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  AtLwm2mCtx &c = g_ctx;
  c.odisEnabled = 0;
  c.waitEv = nullptr;
  c.atpTask = nullptr;
  c.general = nullptr;
  c.pending = nullptr;
  c.pendingSize = c.pendingEvent = 0;
  c.pendingBufferAt = 0;
  c.pendingBuffer = 0;
  for (uint8_t &r : c.rebootNeeded) r = 0;
  for (char &ch : c.custom) ch = 0;
  for (ymra_lwm2m_handle *&h : c.instanceHandle) h = nullptr;
  for (std::atomic<uint8_t> &e : c.enaOpen) e.store(0);
  c.turn.store(0);
  c.turns = 0;
  c.coapAck = kAtlwm2mCoapAckDefault;
  c.waitTicks = kAtlwm2mWaitTicks;
  g_out[0] = 0;
  for (void *&p : g_orphans) p = nullptr;
  g_job = Job{};
  g_jobSem = nullptr;
  g_worker = nullptr;
  g_cmdJob = CmdJob{};
  g_nvSem = nullptr;
  g_nvIo = NvIo{};
});

void nvCallback(YMRA_NV_HANDLE *, uint32_t event, uint32_t, void *record, void *) {
  if (!record) {
    ATLWM2M_LOG("nv_ind_cb wrong nv event");
  } else if (event == YMRA_NV_EV_READ) {
    const auto *r = static_cast<const YMRA_NV_READ_EVENT *>(record);
    if (!r->data || r->success != 1) {
      ATLWM2M_LOG("NV read ERROR: Data NULL");
    } else {
      g_nvIo.got = r->length < kNvBytes ? r->length : kNvBytes;
      if (r->data != g_nvBuf) std::memcpy(g_nvBuf, r->data, g_nvIo.got);
      g_nvIo.ok = true;
    }
  } else if (event == YMRA_NV_EV_WRITE) {
    g_nvIo.ok = static_cast<const YMRA_NV_WRITE_EVENT *>(record)->success == 1;
  } else {
    ATLWM2M_LOG("nv_ind_cb wrong nv event");
  }
  if (g_nvSem) ymra_os_sem_put(g_nvSem);
}

bool nv_io(uint32_t item, uint8_t *buffer, uint32_t size, bool write, uint32_t *got) {
  if (!g_nvSem) {
    YMRA_OS_SEM_ATTR_HANDLE sa = nullptr;
    if (ymra_os_sem_setAttrItem(&sa, 3, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_SEM_ATTR_INITIAL,
                                YMRA_OS_V(0), YMRA_OS_V("atlwm2mNv"), YMRA_OS_V(0)) != 0 ||
        ymra_os_sem_init(&g_nvSem, &sa) != 0) {
      if (sa) ymra_os_sem_setAttrItem(&sa, 1, YMRA_OS_ATTR_DESTROY, YMRA_OS_V(0));
      g_nvSem = nullptr;
      return false;
    }
  }
  while (ymra_os_sem_get(g_nvSem, YMRA_OS_NO_WAIT) == 0) {
  }
  if (size > kNvBytes) size = kNvBytes;
  g_nvIo = NvIo{};
  YMRA_NV_HANDLE *nv = nullptr;
  if (ymra_nv_init(&nv, nvCallback, nullptr) != 1 || !nv) return false;
  const uint32_t itemSize = ymra_nv_select(nv, item);
  bool done = false;
  if (itemSize != 0) {
    const uint32_t n = write ? size : (itemSize < size ? itemSize : size);
    if (write) std::memcpy(g_nvBuf, buffer, n);
    const bool started = (write ? ymra_nv_write(nv, item, n, g_nvBuf) : ymra_nv_read(nv, item, n, g_nvBuf)) == 1;
    done = started && ymra_os_sem_get(g_nvSem, ymra_os_ms2ticks(kNvWaitMs)) == 0;
    if (started && !done) ATLWM2M_LOG("NV item %u: no answer", (unsigned)item);
  }
  ymra_nv_deinit(nv);
  if (!done || !g_nvIo.ok) return false;
  if (!write) {
    std::memcpy(buffer, g_nvBuf, g_nvIo.got < size ? g_nvIo.got : size);
    if (got) *got = g_nvIo.got < size ? g_nvIo.got : size;
  }
  return true;
}

void atlwm2m_read_customisation() {
  uint8_t item[64] = {};
  uint32_t got = 0;
  if (!nv_io(kCustomItem, item, sizeof item, false, &got)) return;
  const uint32_t n = got < 3 ? got : 3;
  std::memcpy(g_ctx.custom, item, n);
  g_ctx.custom[n] = 0;
  if (std::strcmp(g_ctx.custom, "ATT") == 0) g_ctx.odisEnabled = 1;
}

struct Row {
  const char *name;
  uint32_t flags;
  ymra_atp_handler_t handler;
  ymra_atp_delegation_t delegation;
};
#define ROW(n, f, cb, d) Row{n, f, on_at_task<cb>, d}
const Row kFirst[] = {
    ROW("#LWM2MENA", 0, atlwm2mENACallback, atlwm2mENADelegation),
    ROW("#LWM2MACK", 0, atlwm2mACKCallback, nullptr),
    ROW("#LWM2MSTAT", 0, atlwm2mSTATCallback, nullptr),
    ROW("#LWM2MR", 0, atlwm2mRCallback, nullptr),
    ROW("#LWM2MW", 0, atlwm2mWCallback, nullptr),
    ROW("#LWM2ME", 0, atlwm2mECallback, nullptr),
    ROW("#LWM2MSTS", 0, atlwm2mSTSCallback, nullptr),
    ROW("#LWM2MSET", 0, atlwm2mSETCallback, nullptr),
    ROW("#LWM2MGET", 0, atlwm2mGETCallback, nullptr),
    ROW("#LWM2MMON", 0, atlwm2mMONCallback, nullptr),
    ROW("#LWM2MNEWINST", 0, atlwm2mNEWINSTCallback, nullptr),
    ROW("#LWM2MLIST", 0, atlwm2mLISTCallback, nullptr),
    ROW("#LWM2MSKIP", 0x83, atlwm2mSKIPCallback, nullptr),
    ROW("#LWM2MEXIST", 0, atlwm2mEXISTCallback, nullptr),
    ROW("#LWM2MFOTACFG", 0, atlwm2mFOTACFGCallback, nullptr),
    ROW("#LWM2MFOTAACK", 0, atlwm2mFOTAACKCallback, nullptr),
    ROW("#LWM2MFOTASTATE", 0, atlwm2mFOTASTATECallback, nullptr),
    ROW("#LWM2MNFYACKENA", 0, atlwm2mNFYACKENACallback, nullptr),
    ROW("#LWM2MNFYACKURI", 0, atlwm2mNFYACKURICallback, nullptr),
};
const Row kOdis = ROW("+ODIS", 0, atlwm2mODISCallback, nullptr);
const Row kLast[] = {
    ROW("#LWM2MCOAPACK", 0x80, atlwm2mCOAPACKCallback, nullptr),
    ROW("#LWM2MINJKEYS", 0, atlwm2mINJKEYSCallback, nullptr),
    ROW("#LWM2MCUST", 0, atlwm2mCUSTCallback, nullptr),
    ROW("#FOTAURC", 0, atlwm2mFOTAURCCallback, nullptr),
    ROW("#LWM2MREG", 0, atlwm2mREGCallback, nullptr),
    ROW("#LWM2MOBJSET", 0, atlwm2mOBJSETCallback, atlwm2mOBJSETDelegation),
    ROW("#LWM2MOBJGET", 0, atlwm2mOBJGETCallback, nullptr),
    ROW("#LWM2MCIPHERENA", 0, atlwm2mCIPHERENACallback, nullptr),
    ROW("#LWM2MCFG", 0, atlwm2mCFGCallback, nullptr),
};
#undef ROW

void register_row(ymra_atp_handle_t h, const Row &r) {
  if (atptask_register(h, r.name, r.flags, r.handler, r.delegation, g_ctx.atpTask) != 1)
    ATLWM2M_LOG("Error registering %s cmd callback", r.name);
}

}  // namespace

// ---- the answers ------------------------------------------------------------------------------------
// The general handle's callback, on the agent's task.
void atlwm2m_event_cb(void *, uint32_t event, uint32_t size, void *record, uintptr_t) {
  if (event == YMRA_LWM2M_MON_INFO_IND || event == YMRA_LWM2M_NFYACK_INFO_IND) {
    if (!record) {
      ATLWM2M_LOG("*******ERROR: event (%u) has resp_struct or userdata set to NULL", (unsigned)event);
    } else if (event == YMRA_LWM2M_MON_INFO_IND) {
      on_mon_ind(static_cast<const YMRA_LWM2M_MON_INFO *>(record));
    } else {
      on_nfyack_ind(static_cast<const YMRA_LWM2M_NFYACK_INFO *>(record));
    }
    return;
  }
  LeafLock l;
  if (!g_ctx.pending || event != g_ctx.pendingEvent || !g_ctx.waitEv) {
    if (event != YMRA_LWM2M_ENABLE_RES && event != YMRA_LWM2M_DISABLE_RES && event < YMRA_LWM2M_CONN_REQ_IND)
      ATLWM2M_LOG("Event %u: bad data received. Invalid data structure", (unsigned)event);
    return;
  }
  if (!record) {
    ATLWM2M_LOG("*******ERROR: event (%u) has resp_struct or userdata set to NULL", (unsigned)event);
    atlwm2m_release_resource(kAtlwm2mBitNoData);
    return;
  }
  if (g_ctx.pendingBufferAt != SIZE_MAX) {
    uintptr_t named = 0;
    if (size >= g_ctx.pendingBufferAt + sizeof named)
      std::memcpy(&named, static_cast<const uint8_t *>(record) + g_ctx.pendingBufferAt, sizeof named);
    if (named != g_ctx.pendingBuffer && named != 0) {
      ATLWM2M_LOG("Event %u: answer of an earlier request dropped", (unsigned)event);
      return;
    }
  }
  std::memcpy(g_ctx.pending, record, size < g_ctx.pendingSize ? size : g_ctx.pendingSize);
  if (*static_cast<const uint8_t *>(record) != 0)
    ATLWM2M_LOG("Event %u failed; error code (%d)", (unsigned)event, *static_cast<const uint8_t *>(record));
  atlwm2m_release_resource(kAtlwm2mBitData);
}

// ---- shared helpers -----------------------------------------------------------------------------
AtLwm2mCtx &atlwm2m_ctx() { return g_ctx; }
char *atlwm2m_out() { return g_out; }

void atlwm2m_log(uint32_t line, const char *func, const char *fmt, ...) {
  char text[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  ymra_trace_log("atlwm2m", line, TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "%s: %s", func, text);
}

char *AtCmd::arg(uint32_t n) const {
  static char empty[1];
  empty[0] = 0;
  return req && n < req->count && req->params[n] ? req->params[n] : empty;
}

void AtCmd::line(const char *fmt, ...) const {
  char t[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(t, sizeof t, fmt, ap);
  va_end(ap);
  ymra_atp_msgout(h, inst, t);
}

bool atlwm2m_common_forms(const AtCmd &c, const char *testLine, bool readOk) {
  if (c.form() == YMRA_ATP_CMD_TEST) {
    if (testLine) c.text(testLine);
    c.ok();
    return true;
  }
  if (c.form() == YMRA_ATP_CMD_READ && readOk) {
    c.ok();
    return true;
  }
  return c.form() != YMRA_ATP_CMD_READ && atlwm2m_not_set(c);
}

void atlwm2m_end(const AtCmd &c, int32_t outcome, uint8_t result) {
  if (outcome == kAnswered && result == 0)
    c.ok();
  else
    c.cme(3);
}

bool atlwm2m_count(const AtCmd &c, uint32_t lo, uint32_t hi) {
  if (c.count() >= lo && c.count() <= hi) return true;
  ATLWM2M_LOG("Parameter number mismatch: (%d)", (int)c.count());
  c.cme(4);
  return false;
}

bool atlwm2m_not_set(const AtCmd &c) {
  if (c.form() == YMRA_ATP_CMD_SET) return false;
  ATLWM2M_LOG("***** DEFAULT *****");
  c.cme(4);
  return true;
}

AtLwm2mLines::AtLwm2mLines() { g_out[0] = 0; }

void AtLwm2mLines::add(const char *fmt, ...) {
  if (used_ >= kAtlwm2mOutBytes - 1) return;
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(g_out + used_, kAtlwm2mOutBytes - used_, fmt, ap);
  va_end(ap);
  if (n > 0) used_ = used_ + size_t(n) < kAtlwm2mOutBytes ? used_ + size_t(n) : kAtlwm2mOutBytes - 1;
  if (used_ + 2 < kAtlwm2mOutBytes) {
    g_out[used_++] = '\r';
    g_out[used_++] = '\n';
    g_out[used_] = 0;
  }
}

void AtLwm2mLines::send(const AtCmd &c) {
  atlwm2m_cut_crlf(g_out);
  if (*g_out) c.text(g_out);
}

bool atlwm2m_begin(const AtCmd &c, const AtLwm2mLock &lock, int32_t agent, int32_t bindCme) {
  if (!lock.ok() || !atlwm2m_slot_free()) {
    c.cme(3);
    return false;
  }
  if (agent >= 0 && !atlwm2m_bind(uint32_t(agent))) {
    c.cme(bindCme);
    return false;
  }
  return true;
}

AtLwm2mLock::AtLwm2mLock() {
  held_ = ostrel_lwm2m_utils_mtx_lock("atlwm2m", __LINE__, at_mutex()) == 0;
  if (!held_) ATLWM2M_LOG("Failed getting the mutex");
}
AtLwm2mLock::~AtLwm2mLock() {
  if (held_) ostrel_lwm2m_utils_mtx_unlock("atlwm2m", __LINE__, at_mutex());
}

bool atlwm2m_slot_free() {
  LeafLock l;
  if (g_ctx.pending) {
    ATLWM2M_LOG("Response struct busy");
    return false;
  }
  return true;
}

int32_t atlwm2m_exchange(void *record, uint32_t size, uint32_t event, size_t bufferAt, const void *buffer,
                         AtLwm2mSend send, void *arg) {
  if (!events_init()) {
    ATLWM2M_LOG("Wait Lwm2m Resource: init failed");
    return kNotSent;
  }
  free_orphans();
  std::memset(record, 0, size);
  {
    LeafLock l;
    if (g_ctx.pending) {
      ATLWM2M_LOG("Response struct busy");
      return kBusy;
    }
    uint32_t stale = 0;
    ymra_os_ev_get(g_ctx.waitEv, kAtlwm2mBitData | kAtlwm2mBitNoData, YMRA_OS_EV_OR_CLEAR, &stale, 0);
    g_ctx.pending = record;
    g_ctx.pendingSize = size;
    g_ctx.pendingEvent = event;
    g_ctx.pendingBufferAt = bufferAt;
    g_ctx.pendingBuffer = reinterpret_cast<uintptr_t>(buffer);
  }
  int32_t outcome = kNotSent;
  const int32_t sent = send(arg);
  if (sent != 1) {
    ATLWM2M_LOG("Internal failure. Error code: (%d)", (int)sent);
  } else {
    const uint32_t bits = atlwm2m_wait_resource(kAtlwm2mBitData | kAtlwm2mBitNoData);
    outcome = (bits & kAtlwm2mBitData) ? kAnswered : kNoAnswer;
  }
  LeafLock l;
  g_ctx.pending = nullptr;
  g_ctx.pendingEvent = 0;
  return outcome;
}

void atlwm2m_release_buffer(void *buffer) {
  if (!buffer) return;
  if (!requests_in_flight()) {
    ymra_os_free(buffer);
    return;
  }
  for (void *&p : g_orphans) {
    if (!p) {
      p = buffer;
      return;
    }
  }
  // Kept for good: an answer may still be written into it.
  ATLWM2M_LOG("buffer %p kept for a late answer", buffer);
}

bool atlwm2m_list_answer(const AtCmd &c, int32_t outcome, uint8_t result, uint32_t entries, uint32_t max,
                         uintptr_t named, void *list) {
  int32_t cme = 0;
  if (outcome != kAnswered || result != 0)
    cme = 3;
  else if (entries && (entries > max || named != reinterpret_cast<uintptr_t>(list)))
    cme = 4;
  if (!cme) return true;
  atlwm2m_release_buffer(list);
  c.cme(cme);
  return false;
}

bool atlwm2m_bind(uint32_t agent) {
  if (agent >= kAtlwm2mAgents || !g_ctx.general || ymra_lwm2m_agent_config(g_ctx.general, uint16_t(agent)) != 1) {
    ATLWM2M_LOG("Wrong result in agent setting");
    return false;
  }
  return true;
}

bool atlwm2m_is_reboot_needed(uint32_t agent) {
  if (agent >= 4) {
    ATLWM2M_LOG("Invalid agent %u", (unsigned)agent);
    return false;
  }
  return g_ctx.rebootNeeded[agent] != 0;
}

bool atlwm2m_reboot_gate(const AtCmd &c, uint32_t agent) {
  if (!atlwm2m_is_reboot_needed(agent)) return false;
  ATLWM2M_LOG("Reboot needed before next LWM2M AT commands");
  c.cme(1250);
  return true;
}

void atlwm2m_reboot_module() {
  YMRA_POWER_HANDLE *p = nullptr;
  if (ymra_power_init(&p, nullptr, 0) != 1 || !p) {
    ATLWM2M_LOG("Reboot attempt failed!");
    return;
  }
  ymra_os_taskSleep(ymra_os_ms2ticks(kRebootDelayMs));
  ymra_power_reboot(p);
  ymra_power_deinit(p);
  ATLWM2M_LOG("Reboot attempt failed!");
}

int32_t atlwm2m_get_res_type(const YMRA_LWM2M_RES_PATH *path, uint16_t *type) {
  if (!path || !type) return -1;
  YMRA_LWM2M_GET_TYPE_RES_T r;
  uint16_t scratch = 0;
  const int32_t rc = atlwm2m_request(&r, sizeof r, YMRA_LWM2M_GET_TYPE_RES,
                                     [&] { return ymra_lwm2m_get_res_type(g_ctx.general, path, &scratch); });
  if (rc != kAnswered || r.path.result != 0) {
    ATLWM2M_LOG("Get res type failed. RES %d", (int)rc);
    return -1;
  }
  *type = r.type;
  return 1;
}

uint32_t atlwm2m_take_turn() {
  uint32_t turn = ++g_ctx.turns;
  if (!turn) turn = ++g_ctx.turns;
  uint32_t free = 0;
  return g_ctx.turn.compare_exchange_strong(free, turn) ? turn : 0;
}

void atlwm2m_end_turn(uint32_t turn) {
  if (turn) g_ctx.turn.compare_exchange_strong(turn, 0);
}

bool atlwm2m_worker_post(void (*fn)(void *, uint32_t), void *arg) {
  const uint32_t turn = atlwm2m_take_turn();
  if (!turn) return false;
  g_job = Job{fn, arg, turn};
  if (!g_jobSem || ymra_os_sem_put(g_jobSem) != 0) {
    atlwm2m_end_turn(turn);
    return false;
  }
  return true;
}

bool atlwm2m_nv_read(uint32_t item, uint8_t *buffer, uint32_t size, uint32_t *got) {
  return nv_io(item, buffer, size, false, got);
}
bool atlwm2m_nv_write(uint32_t item, const uint8_t *buffer, uint32_t size) {
  return nv_io(item, const_cast<uint8_t *>(buffer), size, true, nullptr);
}

// The per-instance handle of an AT instance, made on first use.
ymra_lwm2m_handle *atlwm2m_get_instance_handle(ymra_atp_handle_t h, uint8_t inst) {
  if (!h || inst >= AT_INSTANCE_COUNT) return nullptr;
  if (!g_ctx.instanceHandle[inst] &&
      ymra_lwm2m_init(&g_ctx.instanceHandle[inst], atlwm2m_instance_event_cb, inst) != 1)
    g_ctx.instanceHandle[inst] = nullptr;
  return g_ctx.instanceHandle[inst];
}

extern "C" void app_init_LWM2M(ymra_atp_handle_t h) {
  if (!g_ctx.atpTask && atptask_init(&g_ctx.atpTask, 0, 0) != 1) {
    g_ctx.atpTask = nullptr;
    ATLWM2M_LOG("Failed creating the AT task");
    return;
  }
  if (!worker_start()) ATLWM2M_LOG("Failed creating the worker");
  // The commands serve as soon as they are registered, while the agents
  // (whose start-up would make them otherwise) start later: the agent
  // mutexes the commands lock are made first.
  if (ostrel_lwm2m_utils_mutexes_init() != 0) ATLWM2M_LOG("Failed creating the agent mutexes");
  for (const Row &r : kFirst) register_row(h, r);
  atlwm2m_read_customisation();
  if (g_ctx.odisEnabled) register_row(h, kOdis);
  for (const Row &r : kLast) register_row(h, r);
  if (ymra_lwm2m_init(&g_ctx.general, atlwm2m_event_cb, 0) != 1) {
    g_ctx.general = nullptr;
    ATLWM2M_LOG("Failure in ymra_lwm2m_init allocation");
  }
}
