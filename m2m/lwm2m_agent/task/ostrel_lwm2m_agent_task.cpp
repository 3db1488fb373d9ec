// The agent task (ostrel_lwm2m_agent_task.h): activation, the processing
// loop of 500 ms passes, the forced exit and the final wait on the
// primitive queue.
//
// The task is the only one that runs its client's processing, its state
// machine and its persistence load; the loop drains at most three
// primitives a pass so that the queue is served while the agent is busy.
// An interactive agent (custom mode 3) spends its disabled time blocked in
// the wait for ENABLE_REQ, using no CPU.
#include <cstdio>
#include <cstring>

#include "lwm2m_client.h"
#include "lwm2m_coap_details.h"
#include "lwm2m_files.h"
#include "lwm2m_port.h"
#include "ostrel_firmware_object.h"
#include "ostrel_object_changes.h"
#include "ostrel_lwm2m_agent_task.h"
#include "ostrel_lwm2m_appconfig.h"
#include "ostrel_lwm2m_carrier_config.h"
#include "ostrel_lwm2m_connectivity.h"
#include "ostrel_lwm2m_custom_objects.h"
#include "ostrel_lwm2m_files.h"
#include "ostrel_lwm2m_debug.h"
#include "ostrel_lwm2m_forms.h"
#include "ostrel_lwm2m_fota.h"
#include "ostrel_lwm2m_service_mgmt.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_maker_objects.h"
#include "ostrel_lwm2m_os.h"
#include "ostrel_lwm2m_primitives.h"
#include "ostrel_lwm2m_sms_push.h"
#include "ostrel_lwm2m_state_machine.h"
#include "ostrel_lwm2m_utils.h"
#include "ostrel_lwm2m_whitelist.h"
#include "ostrel_sw_mgmt_object.h"

namespace {

constexpr char kLwm2mSrc[] = "ostrel_lwm2m_agent_task";
constexpr uint32_t kInteractiveMode = 3;
constexpr uint32_t kRefreshReadPasses = 8, kThirtySecondPasses = 60, kServicesPasses = 10, kSignalPasses = 60;
constexpr uint32_t kPersistenceAfterPasses = 4;
constexpr uint32_t kDefaultFotaPeriodPasses = 60;
constexpr uint32_t kPrimitivesPerPass = 3;
constexpr int32_t kProcessBudget = 5;
constexpr size_t kEnabledLineChars = 50;
constexpr uint16_t kApnRetryObject = 10308;

void sleep_pass() { ymra_os_taskSleep(ymra_os_ms2ticks(LWM2M_AGENT_LOOP_MS)); }

const LwM2MAppConfigBlock *block() { return ostrel_lwm2m_appconfig_get_config_block(); }
uint32_t custom_mode() { return block() ? lwm2m_block_get_u32(block(), LWM2M_BLOCK_CUSTOM_MODE) : kInteractiveMode; }
bool exists(const char *path) { return ostrel_lwm2m_utils_files_exists(path) == 0; }

// The task's life between activation and loop.
struct AgentFrame {
  KiriStaticClient *client = nullptr;
  char endpoint[LWM2M_ENDPOINT_BYTES] = {};
  uint32_t agent = LWM2M_NO_AGENT;
  uintptr_t task = 0;
  uint32_t passes = 0;
  uint8_t pdp = 0;
  uint8_t enabled = 0;
  uint8_t sm_enabled = 0;
  uint32_t fota_period = 0, swmgmt_period = 0;
  int32_t services = -1;
  int32_t forced_exit = -1;
  int32_t load = -1;
  int32_t check_set = -1;
  uint32_t processing_passes = 0;
  uint8_t resume = 1;
  uint32_t retry_word = 0;
};

// An ENABLE_REQ with the defaults, or with what "lwm2m_enabled" holds for
// a module that woke from power saving by its clock.
void enable_at_activation(AgentFrame &f) {
  uint32_t psm = 0;
  if (ostrel_lwm2m_utils_psm_init() != 0) {
    LWM2M_ERROR("ostrel_lwm2m_utils_psm_init error");
  } else {
    if (ostrel_lwm2m_utils_psm_get_psm_enabled(&psm) != 0) {
      LWM2M_ERROR("ostrel_lwm2m_utils_psm_get_psm_enabled Error");
      psm = 0;
    }
    if (ostrel_lwm2m_utils_psm_deinit() != 0) LWM2M_ERROR("ostrel_lwm2m_utils_psm_deinit error");
  }
  const bool psm_woken = psm && exists("lwm2m_enabled");
  const bool b01 = exists("lwm2m_b01_enabled"), swmgm = exists("lwm2m_swmgm_success");
  uint8_t rtc = 0;
  const bool restore = psm_woken && ostrel_lwm2m_utils_get_pon_reason_rtc(&rtc) == 0 && rtc == 1;
  if (!restore && !b01 && !swmgm) return;
  auto *p = static_cast<Lwm2mEnablePayload *>(ymra_os_calloc(sizeof(Lwm2mEnablePayload)));
  if (!p) return;
  p->cid = getAgentContext(f.agent);
  p->timeout1 = p->timeout2 = LWM2M_SM_TIMEOUT_DEFAULT_S;
  if (restore) {
    LwM2MGenericData d{};
    if (ostrel_lwm2m_utils_files_read("lwm2m_enabled", &d) != 0) {
      LWM2M_ERROR("file lwm2m_enabled not opened");
    } else if (d.size == 0 || ostrel_lwm2m_utils_generic_terminate(kLwm2mSrc, __LINE__, &d) != 0) {
      LWM2M_ERROR("file lwm2m_enabled empty");
    } else {
      char line[kEnabledLineChars + 1] = {};
      std::snprintf(line, sizeof line, "%s", reinterpret_cast<const char *>(d.data));
      int cid = 0, flag = 0, t1 = 0, t2 = 0;
      if (std::sscanf(line, "%d,%d,%d,%d", &cid, &flag, &t1, &t2) != 4) {
        LWM2M_ERROR("file lwm2m_enabled not well formatted");
      } else {
        if (cid >= 1 && cid <= 6) p->cid = uint8_t(cid);
        if (flag >= 0 && flag < 3) p->flag = uint32_t(flag);
        if (t1 >= 1 && t1 <= 100) p->timeout1 = uint8_t(t1);
        if (t2 >= 1 && t2 <= 100) p->timeout2 = uint8_t(t2);
      }
    }
    ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &d);
  }
  if (ostrel_lwm2m_primitive_send(f.agent, ENABLE_REQ, p) == 0) {
    f.resume = 0;
  } else {
    ymra_os_free(p);
  }
  if (b01 && ostrel_lwm2m_utils_files_remove("lwm2m_b01_enabled") != 0) LWM2M_ERROR("Removing b01 file failed");
  if (swmgm && ostrel_lwm2m_utils_files_remove("lwm2m_swmgm_success") != 0) LWM2M_ERROR("Removing swmgm file failed");
}

void wait_for_enable() {
  while (ostrel_lwm2m_primitives_wait(1) != 0) {
    LWM2M_ERROR("manageATCommandLoop FAILED!");
    sleep_pass();
  }
}

// Activation; false ends the task.
bool activate(AgentFrame &f, const char *iniPath) {
  ostrel_lwm2m_utils_rtc_open();
  while (isTaskTableReady() != 0) sleep_pass();
  f.task = ostrel_lwm2m_get_current_task();
  setTaskStatus(0, 1);
  setTaskState(0, 1);
  LwM2MAppConfig *cfg = ostrel_lwm2m_appconfig_get();
  if (!cfg || !cfg->configBlock) {
    LWM2M_ERROR("Error retrieving application data.");
    return false;
  }
  ostrel_lwm2m_appconfig_set_name(std::strlen(iniPath) > 10 ? iniPath + 10 : iniPath);
  ostrel_lwm2m_appconfig_load(cfg->configBlock, iniPath);
  if (lwm2m_block_get_u32(cfg->configBlock, LWM2M_BLOCK_AGENT_ID) == LWM2M_NO_AGENT)
    lwm2m_block_put_u32(cfg->configBlock, LWM2M_BLOCK_AGENT_ID, uint32_t(getTaskCustId(0)));
  f.agent = lwm2m_block_get_u32(cfg->configBlock, LWM2M_BLOCK_AGENT_ID);
  YMRA_OS_MTX_HANDLE init = ostrel_lwm2m_utils_mutex_get(LWM2M_MTX_APP_CONFIG);
  if (lwm2m_block_get_u8(cfg->configBlock, LWM2M_BLOCK_AGENT_RUN_OUT) != 0 || !init) {
    LWM2M_ERROR("Activation of agent %d denied.", (int)f.agent);
    return false;
  }
  if (ostrel_lwm2m_utils_mtx_lock(kLwm2mSrc, __LINE__, init) != 0) return false;
  const bool running = isAgentActive(f.agent) == 0;
  if (!running) {
    setTaskAgentId(0, int32_t(f.agent));
    setTaskStatus(0, 2);
    setTaskState(0, 2);
  }
  ostrel_lwm2m_utils_mtx_unlock(kLwm2mSrc, __LINE__, init);
  if (running) {
    LWM2M_ERROR("Error activating agent %d. Already running. ", (int)f.agent);
    return false;
  }
  if (setTaskHandleUserData(0, LWM2M_H_PDP, f.task) != 0) {
    LWM2M_ERROR("Error Setting PDP context user data.");
    return false;
  }
  const char *dir = getTaskDirPath(0);
  if (dir) ostrel_lwm2m_utils_files_mkdir_path(dir);
  ostrel_lwm2m_utils_services_init();
  if (ostrel_lwm2m_utils_init_times(f.agent) != 0)
    LWM2M_ERROR("Failed Activity Times initialization for task %d", (int)f.agent);
  if (ostrel_init_module(f.endpoint, sizeof f.endpoint) != 0) {
    ostrel_lwm2m_utils_rtc_close();
    return false;
  }
  const int32_t bs = ostrel_lwm2m_cc_check_bootstrap(f.agent);
  if (bs != 0) {
    if (bs == LWM2M_NOT_CERTIFIED) LWM2M_ERROR("Bootstrap info rejected.");
    else if (bs != LWM2M_NOT_THIS_DIR) LWM2M_ERROR("Failed to check bootstrap info.");
    if (dir) ostrel_lwm2m_utils_files_mkdir_path(dir);
  }
  ostrel_lwm2m_install_port();
  Lwm2mList failed;
  Lwm2mList_Init(&failed);
  if (ostrel_lwm2m_client_create(&f.client, f.endpoint, dir, &failed) != 0) {
    Lwm2mCore_FreeFailedFiles(&failed);
    ostrel_lwm2m_utils_rtc_close();
    return false;
  }
  // Its answer is only logged: every failure has its own line already.
  ostrel_lwm2m_load_custom_objects(f.agent, f.client, &failed);
  Lwm2mCore_FreeFailedFiles(&failed);
  if (custom_mode() == kInteractiveMode && ostrel_lwm2m_service_mgmt_pdp_user_disable(f.client) != 0)
    LWM2M_ERROR("Failed to disable PdpUserActivatedStatus");
  uint8_t cid = 0;
  if (ostrel_lwm2m_cc_load_apn_cid(f.agent, &cid) != 0 || cid == 0)
    cid = lwm2m_block_get_u8(cfg->configBlock, LWM2M_BLOCK_APN_CID);
  setAgentContext(f.agent, cid);
  if (ostrel_lwm2m_agent_load_coap_details(f.agent) != 0) LWM2M_ERROR("Failed to load coap details");
  ostrel_lwm2m_queue_create(f.agent);
  if (custom_mode() == kInteractiveMode) {
    ostrel_lwm2m_state_machine_init(f.client, 0);
    enable_at_activation(f);
    uint8_t attached = 0;
    if (ostrel_lwm2m_utils_is_registered(&attached) != 0 || setNetAttached(attached) != 0)
      LWM2M_ERROR("Network attached status update failed!");
    Lwm2m_UpdateBootstrapState(f.client->context);
    wait_for_enable();
  } else {
    ostrel_lwm2m_state_machine_init(f.client, 1);
    f.resume = 0;
  }
  if (ostrel_lwm2m_agent_fota_hook(f.client) != 0) LWM2M_ERROR("Failed to set the FOTA hook");
  return true;
}

void loop_pass(AgentFrame &f) {
  // Changes the objects saw on other tasks reach the observations here.
  Ostrel_MakerObjects_FlushChanges(f.client);
  if (ostrel_lwm2m_sm_is_enabled()) {
    if (f.passes % kRefreshReadPasses == 0) {
      uint32_t seconds = 0;
      if (Ostrel_FirmwareObject_GetRefreshPeriod(f.client, &seconds) != 0) {
        LWM2M_ERROR("Failed to retrieve FOTA refresh period");
        f.fota_period = kDefaultFotaPeriodPasses;
      } else {
        f.fota_period = seconds * 2;
      }
      if (Ostrel_SwMgmObject_GetRefreshPeriod(f.client, &seconds) != 0) {
        LWM2M_ERROR("Failed to retrieve SWMgm refresh period");
        f.swmgmt_period = kDefaultFotaPeriodPasses;
      } else {
        f.swmgmt_period = seconds * 2;
      }
    }
    if (f.pdp == 1 && f.fota_period && f.passes % f.fota_period == 0 &&
        Ostrel_FirmwareObject_Refresh(Ostrel_FirmwareObject_GetInstance(f.client)) != 0)
      LWM2M_ERROR("Failed to refresh FOTA state machine");
    if (f.pdp == 1 && f.swmgmt_period && f.passes % f.swmgmt_period == 0 &&
        Ostrel_SwMgmObject_refreshState(Ostrel_SwMgmObject_GetInstance(f.client)) != 0)
      LWM2M_INFO("Failed to refresh SWMGM");
  }
  ostrel_lwm2m_sms_push_sync_security(f.client->context);
  const uint8_t thirty = f.passes % kThirtySecondPasses == 0 ? 1 : 0;
  uint8_t retry_flag = 0;
  if (thirty && ostrel_lwm2m_apn_retry_update(f.client, getAgentContext(f.agent), &retry_flag, &f.retry_word) != 0)
    LWM2M_ERROR("Failed to update state of ATT connectivity extension");
  checkClientSetup(f.client->context, f.enabled, thirty, &f.retry_word);
  if (f.passes % kServicesPasses == 0 && f.services != 0) ostrel_lwm2m_agent_sync_services(f.task, f.enabled, &f.services);
  if (f.passes % kSignalPasses == 0 && ostrel_lwm2m_utils_refresh_srxlev() < 0) LWM2M_ERROR("error in updating srxlev!");
  f.passes++;
  const uint8_t sm_at_start = uint8_t(ostrel_lwm2m_sm_is_enabled());
  uint8_t pdp = f.pdp;
  if (getTaskStatus() == 2) {
    pdp = uint8_t(ostrel_lwm2m_utils_is_cid_active(getAgentContext(f.agent)));
    const bool changed = pdp != f.pdp;
    if (changed) LWM2M_INFO("LWM2MPDP CHANGE TO %s", pdp == 1 ? "UP" : "DOWN");
    if (f.load == 0 && KiriStaticClient_HasObsQueue(f.client) && sm_at_start)
      ostrel_lwm2m_utils_polling_check(f.client, changed ? 1 : 0);
    uint8_t enable_seen = 0;
    if (ostrel_lwm2m_primitives_manage(kPrimitivesPerPass, &enable_seen) < 0) LWM2M_ERROR("failed to manage the primitives");
    if (custom_mode() == kInteractiveMode) {
      if (ostrel_lwm2m_sm_take_deregistration()) {
        KiriStaticClient_Deregister(f.client);
        // No server registered or registering: no Deregister goes out and
        // no server's answer would end the disable, so it ends now.
        uint8_t active = 1, deregistering = 1;
        if (KiriStaticClient_IsRegistrationActive(f.client, &active) == 0 && !active &&
            KiriStaticClient_IsDeregistering(f.client, &deregistering) == 0 && !deregistering &&
            ostrel_lwm2m_force_sm_deregistered() != 0)
          LWM2M_ERROR("Error forcing SM to deregistered.");
      }
      const int32_t slot = ostrel_lwm2m_sms_push_task_slot();
      if (slot >= 0 && ostrel_lwm2m_sms_push_count(uint8_t(slot)))
        ostrel_lwm2m_primitive_send(f.agent, SMS_PUSH_IND, nullptr);
    }
    const uint8_t enabled =
        f.agent == 0 && (!ostrel_lwm2m_sm_is_enabled() || ostrel_lwm2m_sm_is_disabling()) ? 0 : 1;
    if (enabled != f.enabled) {
      LWM2M_INFO("Task changed status... from %d to %d", (int)f.enabled, (int)enabled);
      f.passes = 0;
      f.forced_exit = -1;
      f.services = -1;
      KiriStaticClient_ResetRetryState(f.client);
      f.enabled = enabled;
      if (enabled == 1 && setPdpUserActivatedByCid(getAgentContext(f.agent)) != 0)
        LWM2M_ERROR("Can't notify context change");
    }
  }
  f.pdp = pdp;
  if (f.enabled && KiriStaticClient_AttemptsExhausted(f.client) && f.forced_exit != 0) {
    f.forced_exit = ostrel_lwm2m_agent_force_exit(f.task);
    if (f.forced_exit != 0) LWM2M_ERROR("Error deactivating agent");
  }
  const uint8_t now_enabled = uint8_t(ostrel_lwm2m_sm_is_enabled());
  if (now_enabled == 1 && f.pdp == 1) {
    if (f.processing_passes > kPersistenceAfterPasses && f.load != 0) f.load = ostrel_lwm2m_load_conn_info(f.client, f.resume);
    if (f.load == 0 && f.check_set != 0) {
      f.check_set = ostrel_lwm2m_appconfig_set_persistency_check(1);
      if (f.check_set != 0) LWM2M_ERROR("Set of conn persistency check status failed!");
    }
    f.processing_passes++;
    if (KiriStaticClient_CheckSrvBootstrapStatus(f.client) != 0) LWM2M_ERROR("Check srv bs finished failed.");
    KiriStaticClient_Process(f.client, kProcessBudget);
  } else if (ostrel_lwm2m_sm_is_disabling()) {
    KiriStaticClient_DeregistrationStep(f.client);
  }
  if (now_enabled == 1) KiriStaticClient_ProcessObservers(f.client);
  if (now_enabled == 0 && f.sm_enabled == 1 && KiriStaticClient_ClearTransactions(f.client) != 0)
    LWM2M_ERROR("Clear of transactions failed.");
  f.sm_enabled = now_enabled;
}

// The rest of a pass. While the client processes, the pass is spent
// waiting on its sockets, and a request that comes in is served at once
// (a server's exchange does not wait for the next pass).
void wait_pass(AgentFrame &f) {
  if (!f.client || f.pdp != 1 || f.sm_enabled != 1) return sleep_pass();
  const uint64_t start = Lwm2mCore_GetPort()->now_ms();
  for (;;) {
    const uint64_t now = Lwm2mCore_GetPort()->now_ms();
    if (now < start || now - start >= LWM2M_AGENT_LOOP_MS) return;
    const uint32_t left = uint32_t(LWM2M_AGENT_LOOP_MS - (now - start));
    const int32_t ready = KiriStaticClient_WaitMessages(f.client, left);
    if (ready < 0) {
      ymra_os_taskSleep(ymra_os_ms2ticks(left));
      return;
    }
    if (ready == 1) KiriStaticClient_Process(f.client, kProcessBudget);
  }
}

}  // namespace

extern "C" {

int32_t ostrel_lwm2m_agent_fota_hook(void *client) {
  if (!client || !Ostrel_FirmwareObject_GetInstance(client)) return 0;
  return Ostrel_FirmwareObject_SetController(client, ostrel_lwm2m_fota_event_cb) == 0 ? 0 : -1;
}

uint32_t ostrel_lwm2m_agent_loop_period(void) { return LWM2M_AGENT_LOOP_MS; }

void ostrel_lwm2m_agent_task(uintptr_t iniPath) {
  AgentFrame f;
  if (!iniPath || !activate(f, reinterpret_cast<const char *>(iniPath))) return;
  f.enabled = uint8_t(ostrel_lwm2m_sm_is_enabled());
  for (;;) {
    if (getTaskState() == 3) break;
    loop_pass(f);
    if (getTaskStatus() == 3 && getTaskState() != 3) setTaskState(0, 3);
    if (f.agent == 0 && f.sm_enabled == 0 && f.pdp == 0) wait_for_enable();
    wait_pass(f);
  }
  while (ostrel_lwm2m_primitives_wait(0) != 0) {
    LWM2M_ERROR("manageATCommandLoop FAILED!");
    sleep_pass();
  }
}

int32_t ostrel_lwm2m_agent_force_exit(uintptr_t task) {
  const int32_t agent = ostrel_lwm2m_get_agent_id(task);
  if (agent < 0 || agent >= 5) return -1;
  if (agent == 0) {
    auto *info = static_cast<uint8_t *>(ymra_os_calloc(LWM2M_INFO_PAYLOAD_BYTES));
    if (!info) {
      LWM2M_ERROR("Error allocating info msg pointer");
      return -1;
    }
    info[0] = 3;
    if (ostrel_lwm2m_primitive_send(0, INFO_IND, info) != 0) {
      ymra_os_free(info);
      return -1;
    }
    void *disable = ymra_os_calloc(8);
    const int32_t rc = disable ? ostrel_lwm2m_primitive_send(0, DISABLE_REQ, disable) : -1;
    if (rc != 0) ymra_os_free(disable);
    ostrel_lwm2m_utils_debug_urc_agent(0, "FORCE_EXIT", 1);
    return rc;
  }
  if (LwM2MAppConfig *cfg = ostrel_lwm2m_get_agent_handle(uint32_t(agent)); cfg && cfg->client) {
    KiriStaticClient_Deregister(static_cast<KiriStaticClient *>(cfg->client));
    ostrel_lwm2m_utils_debug_urc_agent(uint32_t(agent), "FORCE_EXIT", 1);
  }
  return 0;
}

int32_t ostrel_lwm2m_agent_sync_services(uintptr_t task, uint8_t enabled, int32_t *state) {
  if (!task || !state || !block()) return -2;
  if (*state == 0) return 0;
  *state = ostrel_lwm2m_agent_optional_services(custom_mode(), enabled) == 0 ? 0 : -1;
  return *state;
}

int32_t ostrel_lwm2m_agent_load_coap_details(uint32_t agent) {
  LwM2MAppConfig *cfg = ostrel_lwm2m_get_agent_handle(agent);
  if (!cfg && agent == uint32_t(ostrel_lwm2m_get_agent_id(0))) cfg = ostrel_lwm2m_appconfig_get();
  if (!cfg) return -2;
  auto *client = static_cast<KiriStaticClient *>(cfg->client);
  return client ? Lwm2mCore_LoadCoapDetails(client->context) : -2;
}

int32_t ostrel_lwm2m_apn_retry_update(void *client, uint8_t cid, uint8_t *flag, uint32_t *word) {
  if (!flag || !word) return -2;
  int32_t rc = 0;
  if (ostrel_lwm2m_utils_is_cid_active(cid) == 1) {
    if (ostrel_lwm2m_apn_retry_reset(client, cid) == 0) {
      *word = 0;
      return 0;
    }
    LWM2M_ERROR("Can't reset state of the APN retry selection");
    rc = -1;
  } else {
    const uint16_t path[3] = {kApnRetryObject, 0, 65535};
    uint8_t exists_flag = 0;
    const int32_t found = KiriStaticClient_InstanceExists(static_cast<KiriStaticClient *>(client), path, &exists_flag);
    if (found == 0) {
      uint8_t attached = 0;
      ostrel_lwm2m_utils_is_registered(&attached);
      if (!attached) {
        *flag = 0;
        return 0;
      }
      // The Connectivity Extension's retry settings of the context's class
      // go to the agent's retry state.
      if (Ostrel_ConnExtObject_UpdateRetry(client, 0, cid) != 0) rc = -1;
    } else if (found == 11) {
      *flag = 1;
      return 0;
    } else {
      LWM2M_ERROR("Failed to find object instance /%d/%d", (int)kApnRetryObject, 0);
      *flag = 1;
      rc = -1;
    }
  }
  if (rc != 0) LWM2M_ERROR("Failed to update the state of APN retry");
  return rc;
}

int32_t ostrel_lwm2m_apn_retry_reset(void *client, uint8_t cid) {
  const uint16_t path[3] = {kApnRetryObject, 0, 65535};
  uint8_t present = 0;
  if (KiriStaticClient_InstanceExists(static_cast<KiriStaticClient *>(client), path, &present) != 0) return 0;
  if (Ostrel_ConnExtObject_ResetRetry(client, 0, cid) != 0) {
    LWM2M_ERROR("Failed to reset the state of APN retry");
    return -1;
  }
  return 0;
}

}  // extern "C"
