// The client's start at boot (lwm2m_client.h): the task "lwm2m" decides
// which agents run (the operator code of NV item 50107, the module's own
// customisation, the skip files, the INI files) and creates one task per
// agent, then ends. Beside it: the callback that turns agent events into
// the LWM2M lines of the AT ports, the check that re-enables the maker's
// agent after a firmware update, the time sources and the root flag.
//
// The task "lwm2m" and the NV service's callback share the operator code
// and event bit 1: the callback writes the code before it sets the bit and
// the task reads it only after the bit. Everything else of the start runs
// on the task "lwm2m"; lwm2mCbk runs on the agent task that raised the
// event and only formats and broadcasts text.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "lwm2m_client.h"
#include "lwm2m_dtls.h"
#include "ostrel_lwm2m_appconfig.h"
#include "ostrel_lwm2m_carrier_config.h"
#include "ostrel_lwm2m_forms.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_module_config.h"
#include "ostrel_lwm2m_objects.h"
#include "ostrel_lwm2m_os.h"
#include "ostrel_lwm2m_persistency.h"
#include "ostrel_lwm2m_state_machine.h"
#include "ostrel_lwm2m_utils.h"
#include "lwm2m_sms_manager.h"
#include "prng.h"
#include "ymra_nv.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

constexpr char kLwm2mSrc[] = "lwm2m_client_start";
constexpr uint32_t kOperatorItem = 50107;
constexpr uint32_t kNvDoneBit = 1u << 1;
constexpr uint32_t kIniBytes = 65;
constexpr uint32_t kPathBytes = 128;
constexpr uint32_t kAgentStackBytes = 32768;
constexpr uint32_t kAgentPriority = 220;
constexpr uint32_t kAttAgent = 2;
constexpr uint64_t kFotaCheckUptimeS = 15;
constexpr size_t kUrcTextMax = 63;

Lwm2mAgentEntry g_entry = nullptr;
char g_operator[4];
char g_ini_maker[kIniBytes], g_ini_operator[kIniBytes];
uint32_t g_root = 0;
bool g_started = false;
std::atomic<bool> g_finished{false};  // the start task has created what it creates
void start_agents();
YMRA_OS_EV_HANDLE g_nv_group = nullptr;
ymra_lwm2m_handle *g_handle = nullptr;

// The start runs once per boot: a new boot starts the task "lwm2m" again
// (whose agent table, mutexes and handle belong to that boot). The agent
// entry stays, installed by the composition before any boot.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  std::memset(g_operator, 0, sizeof g_operator);
  std::memset(g_ini_maker, 0, sizeof g_ini_maker);
  std::memset(g_ini_operator, 0, sizeof g_ini_operator);
  g_root = 0;
  g_started = false;
  g_finished.store(false);
  g_nv_group = nullptr;
  g_handle = nullptr;
});

bool exists(const char *path) { return ostrel_lwm2m_utils_files_exists(path) == 0; }

void remove_enabled_without_psm() {
  uint32_t enabled = 0;
  bool psm = false;
  if (ostrel_lwm2m_utils_psm_init() != 0) {
    LWM2M_ERROR("ostrel_lwm2m_utils_psm_init error");
  } else {
    if (ostrel_lwm2m_utils_psm_get_psm_enabled(&enabled) != 0) LWM2M_ERROR("Unable to get PSM mode");
    else psm = enabled != 0;
    if (ostrel_lwm2m_utils_psm_deinit() != 0) LWM2M_ERROR("ostrel_lwm2m_utils_psm_deinit error");
  }
  if (!psm && exists("lwm2m_enabled") && ostrel_lwm2m_utils_files_remove("lwm2m_enabled") != 0)
    LWM2M_ERROR(" PSM disabled, ostrel_lwm2m_utils_files_removeFileFromEfs Error");
}

// True when the NV service accepted the read; the code (if any) is then
// in g_operator. One read at a time (the start task, the SMS manager).
bool read_operator_code() {
  static zelt_lazy_pimutex lock;
  zelt_pimutex_guard guard(lock.get());
  YMRA_NV_HANDLE *nv = nullptr;
  if (ymra_nv_init(&nv, [](YMRA_NV_HANDLE *nh, uint32_t e, uint32_t n, void *r, void *u) { lwm2m_nv_read_cb(nh, e, n, r, u); }, nullptr) != 1 || !nv) {
    LWM2M_ERROR("Cannot init NV item");
    return false;
  }
  bool accepted = false;
  if (ostrel_lwm2m_utils_os_ev_init(&g_nv_group) == 0) {
    const uint32_t size = ymra_nv_select(nv, kOperatorItem);
    void *buffer = size ? ymra_os_calloc(size) : nullptr;
    uint32_t got = 0;
    accepted = buffer && ymra_nv_read(nv, kOperatorItem, size, buffer) == 1;
    if (accepted)
      ostrel_lwm2m_utils_os_ev_wait(g_nv_group, kNvDoneBit, &got);
    else
      LWM2M_ERROR("Cannot read NV item...");
    ostrel_lwm2m_utils_os_ev_deinit(g_nv_group);
    g_nv_group = nullptr;
    ymra_os_free(buffer);
  }
  ymra_nv_deinit(nv);
  return accepted;
}

// An agent is eligible when its directory has no "lwm2m_skip", the module
// is not told not to start and its INI file exists.
bool eligible(const char *code, const char *ini, bool dont_start, char *path) {
  std::snprintf(path, kPathBytes, "%s/%s/%s", "lwm2m", code, "lwm2m_skip");
  if (exists(path) || dont_start) {
    LWM2M_INFO("lwm2m '%s' agent is being skipped", code);
    return false;
  }
  return exists(ini);
}

void send_urc(uint32_t kind, const char *text) {
  if (atlwm2m_send_broadcast_ind(kind, text) != 1) LWM2M_ERROR("lwm2mCbk: atlwm2m_send_broadcast_ind failed");
}

void cbk_adapter(void *handle, uint32_t event, uint32_t size, void *record, uintptr_t user) {
  lwm2mCbk(handle, event, size, record, user);
}

}  // namespace

extern "C" {

void lwm2m_set_agent_entry(Lwm2mAgentEntry entry) { g_entry = entry; }

int32_t lwm2m_start(int32_t priority, uint32_t stackBytes) {
  if (g_started) return 0;
  YMRA_OS_TASK_ATTR_HANDLE attr = nullptr;
  YMRA_OS_TASK_HANDLE task = nullptr;
  if (ymra_os_taskSetAttrItem(&attr, 5, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_TASK_ATTR_STACK_SIZE,
                              YMRA_OS_TASK_ATTR_PRIORITY, YMRA_OS_TASK_ATTR_AUTOSTART, YMRA_OS_V(0), YMRA_OS_V("lwm2m"),
                              YMRA_OS_V(stackBytes), YMRA_OS_V(priority), YMRA_OS_V(1)) != 0 ||
      ymra_os_taskCreate(&task, &attr, lwm2m_main_task, 0) != 0) {
    LWM2M_ERROR("Error Creating task lwm2m");
    return -1;
  }
  g_started = true;
  if (ymra_lwm2m_init(&g_handle, cbk_adapter, 0) != 1) LWM2M_ERROR("lwm2m API handle not opened");
  return 0;
}

void lwm2m_main_task(uintptr_t) {
  start_agents();
  g_finished.store(true);
}

int32_t lwm2m_start_finished(void) { return g_finished.load() ? 1 : 0; }

int32_t lwm2m_read_customization(char code[4]) {
  if (!code) return 0;
  if (!read_operator_code()) return 0;
  std::memcpy(code, g_operator, 3);
  code[3] = 0;
  return 1;
}

}  // extern "C"

namespace {

void start_agents() {
  const char *maker = ostrel_lwm2m_get_carrier_name(0);
  LWM2M_INFO("lwm2m main started...");
  initTaskTable();
  remove_enabled_without_psm();
  read_operator_code();
  g_operator[3] = 0;
  uint32_t index = ostrel_lwm2m_get_carrier_index(g_operator[0] ? g_operator : "?");
  if (index >= LWM2M_CARRIER_COUNT) {
    char own[8] = {};
    if (ostrel_lwm2m_module_config_get_carrier(own) == 0) {
      std::memcpy(g_operator, own, sizeof g_operator - 1);
      index = ostrel_lwm2m_get_carrier_index(g_operator);
    }
  }
  setCurrentCustId(g_operator);
  if (!maker || std::strcmp(maker, "---") == 0) {
    LWM2M_ERROR("Error retrieving Ostrel customization string! Agent start will be compromised ");
    maker = "VRK";
  }
  ostrel_lwm2m_utils_set_lwm2m_root(1);
  ostrel_lwm2m_appconfig_ini_path(maker, g_ini_maker, sizeof g_ini_maker);
  // The operator agent is a carrier's (index 1-4); the maker's own code, an
  // unknown code or none leave the maker's agent alone.
  const bool has_operator = index >= 1 && index < LWM2M_CARRIER_COUNT;
  const char *op = has_operator ? ostrel_lwm2m_get_carrier_name(index) : nullptr;
  if (op) ostrel_lwm2m_appconfig_ini_path(op, g_ini_operator, sizeof g_ini_operator);
  if (exists("lwm2m_skip")) {
    LWM2M_INFO("Any lwm2m agent is being skipped by AT command!");
    return;
  }
  char *path = static_cast<char *>(ymra_os_malloc(kPathBytes));
  if (!path) {
    LWM2M_ERROR("not enough space in HEAP, lwm2m agents won't be executed");
    return;
  }
  // The persisted trees are settled before any agent reads them: a
  // pending DM connection is committed, then firmware-update and
  // factory-reset markers clean what they ask for.
  const char *checked = op ? op : maker;
  if (ostrel_lwm2m_utils_sts_clean_fs(checked) != 0)
    LWM2M_ERROR("Failed cleaning fs files at module startup after #STS");
  if (ostrel_lwm2m_utils_check_files_after_reboot(checked) != 0) LWM2M_ERROR("Failed cleaning files at module startup");
  const bool dont_start = exists("lwm2m_dont_start");
  bool op_ok = op && eligible(op, g_ini_operator, dont_start, path);
  const bool maker_ok = eligible(maker, g_ini_maker, dont_start, path);
  if (op_ok && index == kAttAgent && !exists("att_ag_flag")) {
    LWM2M_INFO("\"%s\" file check: special ATT agent skip!", "att_ag_flag");
    op_ok = false;
  }
  ymra_os_free(path);
  if (!op_ok && !maker_ok) {
    LWM2M_INFO("INI file DOESN'T exist. Bye bye LWM2M...");
    return;
  }
  // Only a module that runs an agent takes the SMS binding: without one, the
  // host's messages stay unread and unacknowledged for the host.
  if (lwm2m_sms_manager_init(g_ini_maker) != 0) LWM2M_ERROR("lwm2m_sms_manager_init failed!");
  uint32_t seconds = 0;
  if (lwm2m_time(&seconds) != 0) prng_seed(seconds);
  uintptr_t task = 0;
  if (maker_ok) lwm2m_create_agent_task(g_ini_maker, maker, &task);
  // The handshake timer task, with dtls_retrans 1 on agent 0 alone.
  if (DTLS_TimerInit() != 0) LWM2M_INFO("No DTLS handshake timer task");
  // The first carrier's persisted data goes with a new MSISDN, checked
  // before its agent reads it; one read of the SIM, never a wait.
  if (op_ok && index == 1 && ostrel_lwm2m_utils_check_msisdn_change_now(index) != 0)
    LWM2M_ERROR("Failed check on MSISDN change and cleaning");
  if (op_ok) lwm2m_create_agent_task(g_ini_operator, op, &task);
}

}  // namespace

extern "C" {

int32_t lwm2m_create_agent_task(const char *iniPath, const char *code, uintptr_t *task) {
  if (!code || !task || !iniPath || !g_entry) {
    LWM2M_ERROR("Error Creating task %s", code ? code : "UNKNOWN");
    return -1;
  }
  YMRA_OS_TASK_ATTR_HANDLE attr = nullptr;
  if (ymra_os_taskSetAttrItem(&attr, 7, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_TASK_ATTR_STACK_SIZE,
                              YMRA_OS_TASK_ATTR_PRIORITY, YMRA_OS_TASK_ATTR_THRESHOLD, YMRA_OS_TASK_ATTR_AUTOSTART,
                              YMRA_OS_ATTR_USER_NAME, YMRA_OS_V(0), YMRA_OS_V(code), YMRA_OS_V(kAgentStackBytes),
                              YMRA_OS_V(kAgentPriority), YMRA_OS_V(kAgentPriority), YMRA_OS_V(1),
                              YMRA_OS_V(code)) != 0)
    return -1;
  YMRA_OS_TASK_HANDLE t = nullptr;
  if (ymra_os_taskCreate(&t, &attr, reinterpret_cast<YMRA_OS_TASK_ENTRY>(g_entry),
                         reinterpret_cast<uintptr_t>(iniPath)) != 0) {
    LWM2M_ERROR("Error Creating tasks. Agent%s!", code);
    return -1;
  }
  *task = reinterpret_cast<uintptr_t>(t);
  if (setTaskCustomizationIDForTask(*task, code) != 0)
    LWM2M_ERROR("setTaskCustomizationIDForTask failed. Data could be compromised.");
  if (setTaskDirPath(*task, exists(LWM2M_ROOT_DIR) ? 1 : 0) != 0)
    LWM2M_ERROR("setTaskDirPath failed. Data could be compromised.");
  LWM2M_INFO("Created task Agent%s with handle %x", code, static_cast<unsigned>(*task));
  return 0;
}

int32_t lwm2m_check_skip_file(const char *path) {
  if (!path) {
    LWM2M_ERROR("Invalid parameters");
    return 1;
  }
  return exists(path) ? 1 : 0;
}

void lwm2m_nv_read_cb(void *, uint32_t event, uint32_t, void *response, void *) {
  if (event != YMRA_NV_EV_READ) return;
  const auto *r = static_cast<const YMRA_NV_READ_EVENT *>(response);
  if (!r) {
    LWM2M_ERROR("NV READ ERROR: null pData");
  } else if (r->success == 1 && r->data) {
    const size_t n = r->length < 3 ? r->length : 3;
    std::memcpy(g_operator, r->data, n);
    g_operator[n] = 0;
    LWM2M_INFO("NV READ: value=%s", g_operator);
  } else {
    LWM2M_ERROR("NV READ ERROR: wrong pData (%d %d %d)", r->success != 1, r->data == nullptr, (int)r->length);
  }
  if (g_nv_group) ostrel_lwm2m_utils_os_ev_set(g_nv_group, kNvDoneBit);
}

void lwm2m_fota_agent_enable_check(uint8_t *done, uint64_t uptimeS) {
  if (!done || *done || uptimeS < kFotaCheckUptimeS) return;
  *done = 1;
  if (!exists("FOTA_SUCCESS") || !exists("FOTA_LWM2M_VRK")) return;
  LWM2M_INFO("FOTA_LWM2M: Enable VRK LWM2M AGENT");
  const YMRA_LWM2M_ENABLE_PARAMS p = {0, getAgentContext(0), 5, 5, 0};
  if (g_handle) ymra_lwm2m_enable(g_handle, &p);
}

void lwm2mCbk(void *, uint32_t event, uint32_t, void *response, uintptr_t) {
  LWM2M_INFO("lwm2mCbk %d", (int)event);
  if (!response) {
    LWM2M_ERROR("resp_struct NULL");
    return;
  }
  const auto *r = static_cast<const uint8_t *>(response);
  char text[kUrcTextMax + 1] = {};
  switch (event) {
    case 6: LWM2M_INFO("#LWM2MSET res=%d", (int)r[0]); break;
    case YMRA_LWM2M_CONN_REQ_INFO_IND: {
      LWM2M_INFO("#LWM2MRING: %d,%d", (int)r[0], (int)r[1]);
      static constexpr const char *kRing[] = {"BST", "REG", "REG", "UPD", "SMS", "NOT", "DRG"};
      if (r[0] < 7) send_urc(ATLWM2M_IND_RING, kRing[r[0]]);
      break;
    }
    case YMRA_LWM2M_END_SESSION_INFO_IND:
      LWM2M_INFO("#LWM2MEND: %d,%d", (int)r[0], (int)r[1]);
      std::snprintf(text, sizeof text, "%d", (int)r[0]);
      send_urc(ATLWM2M_IND_END, text);
      break;
    case YMRA_LWM2M_INFO_IND: {
      const auto *info = static_cast<const YmraLwm2mInfoRecord *>(response);
      if (!info->data && info->length != 0) break;
      const auto *d = static_cast<const uint8_t *>(info->data);
      uint32_t value = 0;
      bool send = false;
      switch (info->code) {
        case 0:
        case 1:
        case 5:
          if (d && info->length >= 4) {
            std::memcpy(&value, d, 4);
            std::snprintf(text, sizeof text, "%s", info->code == 0   ? "\"FOTA REBOOT\""
                                                   : info->code == 1 ? "\"DEVICE REBOOT\""
                                                                     : "\"REG FAILURE\"");
            send = info->code != 5;
          }
          break;
        case 2:
          if (d && info->length >= 10) {
            uint16_t p[5];
            std::memcpy(p, d, sizeof p);
            std::snprintf(text, sizeof text, "\"EXEC: /%d/%d/%d/%d\"", p[1], p[2], p[3], p[4]);
            send = true;
          }
          break;
        case 3: std::snprintf(text, sizeof text, "\"FORCE_EXIT\""); break;
        case 4: std::snprintf(text, sizeof text, "\"CLIENT_DISABLED\""); break;
        default: std::snprintf(text, sizeof text, "\"UNK\""); break;
      }
      LWM2M_INFO("#LWM2MINFO: \"GEN\",%s,%d", text, (int)value);
      if (send && text[0]) send_urc(ATLWM2M_IND_INFO, text);
      break;
    }
    case YMRA_LWM2M_SRV_INFO_IND: {
      static constexpr const char *kState[] = {"\"DEREGISTERED\"", "\"BOOTSTRAPPING\"", "\"BOOTSTRAPPED\"",
                                               "\"REGISTERING\"",  "\"REGISTERED\"",    "\"DEREGISTERING\"",
                                               "\"SUSPENDED\""};
      uint16_t number = 0;
      std::memcpy(&number, r + 2, 2);
      LWM2M_INFO("#LWM2MINFO: \"SRV\",%s,%d", r[0] < 7 ? kState[r[0]] : "\"UNK\"", (int)number);
      break;
    }
    default: break;
  }
}

uint32_t lwm2m_time(uint32_t *seconds) {
  Lwm2mTimeOfDay t{};
  if (m2m_get_timeofday(&t) != 0) {
    LWM2M_ERROR("lwm2m_time failed. TIME ERR");
    return 0;
  }
  if (seconds) *seconds = t.seconds;
  return t.seconds;
}

int32_t m2m_get_timeofday(Lwm2mTimeOfDay *out) {
  if (!out) return -2;
  uint64_t ms = 0;
  const int32_t rc = ostrel_lwm2m_utils_os_get_ms_timestamp(&ms);
  if (rc != 0) return rc;
  out->seconds = ms < 1000 ? 0 : static_cast<uint32_t>(ms / 1000);
  out->milliseconds = static_cast<uint32_t>(ms % 1000);
  return 0;
}

void ostrel_lwm2m_utils_set_lwm2m_root(uint32_t value) { g_root = value; }
uint32_t ostrel_lwm2m_utils_is_lwm2m_root(void) { return g_root; }

uint64_t Lwm2mCore_GetMsFromEpoch(void) {
  uint64_t ms = 0;
  if (ostrel_lwm2m_utils_os_get_ms_timestamp(&ms) != 0) {
    LWM2M_ERROR("Lwm2mCore_GetMsFromEpoch FAILED");
    return 0;
  }
  return ms;
}

const char *lwm2m_operator_code(void) { return g_operator; }

}  // extern "C"
