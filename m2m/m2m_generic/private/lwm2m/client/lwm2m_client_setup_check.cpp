// The client setup check (lwm2m_client.h): before each processing step of
// its client the agent keeps its PDP context as the PDP management options
// want it: a context that went down comes back up, a context the user
// manages is handed over, a context the agent brought up and no longer
// needs goes down, a client that gave up is stopped, and the client's
// sockets follow a context that came back.
//
// Runs on the agent task (its main loop and its state machine).
#include "lwm2m_client.h"
#include "ostrel_lwm2m_appconfig.h"
#include "ostrel_lwm2m_carrier_config.h"
#include "ostrel_lwm2m_connectivity.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_os.h"
#include "ostrel_lwm2m_state_machine.h"
#include "ostrel_lwm2m_utils.h"

namespace {

constexpr char kLwm2mSrc[] = "lwm2m_client_setup";
constexpr int32_t kFailed = 3;
// The window of the agent's disable-radio period (not built yet) that
// keeps the context alone; none yet.
constexpr int32_t kWindowKeepsContext = 2;
int32_t time_window() { return 0; }

void release_mark(uintptr_t task, uint8_t cid) {
  uint64_t now = 0;
  if (ostrel_lwm2m_utils_os_get_ms_timestamp(&now) != 0) LWM2M_ERROR("Error retrieving timestamp info");
  if (setTaskPdpActivatedInfo(task, cid, 0, now) != 0) LWM2M_ERROR("Error resetting lwm2m pdp management option!");
}

}  // namespace

extern "C" {

int32_t checkClientSetup(void *contextWord, uint8_t checkContext, uint8_t manage, uint32_t *errors) {
  auto *context = static_cast<Lwm2mContext *>(contextWord);
  auto *client = context ? static_cast<KiriStaticClient *>(Lwm2mCore_GetStaticClient(context)) : nullptr;
  const uint32_t agent = ostrel_lwm2m_get_agent_by_client(client);
  const uintptr_t task = agent < 5 ? getAgentTaskHandle(agent) : 0;
  if (!client || !task || !ostrel_lwm2m_cc_check_task(agent, 0)) {
    LWM2M_ERROR("checkClientSetup failure. Bad Arguments.");
    return kFailed;
  }
  int32_t rc = 0;
  const uint8_t cid = getAgentContext(agent);
  uint8_t user_managed = 0;
  if (agent == 0 && ostrel_lwm2m_appconfig_get_pdp_managed_by_user(&user_managed) != 0) {
    LWM2M_ERROR("Error retrieving pdp management option!");
    user_managed = 0;
  }
  uint8_t activated = 0;
  if (getTaskPdpActivatedInfo(task, cid, &activated, nullptr) != 0) {
    LWM2M_ERROR("Error retrieving lwm2m pdp management option!");
    activated = 0;
  }
  bool up = ostrel_lwm2m_utils_is_cid_active(cid) == 1;

  if (checkContext) {
    if (time_window() != kWindowKeepsContext && !up && (agent != 0 || !user_managed) && manage) {
      LWM2M_INFO("Ctx down. It should be activated again!");
      if (ostrel_lwm2m_utils_pdp_activate(agent, cid) != 0) {
        LWM2M_ERROR("Error activating context!");
        rc = kFailed;
      }
      if (agent != 0 && errors) {
        (*errors)++;
        LWM2M_INFO("Increasing Activation Context Error to %d", (int)*errors);
      }
    }
    if (up && user_managed && activated == 1) {
      LWM2M_INFO("Ctx is going to be managed by user...");
      if (ostrel_lwm2m_utils_pdp_deactivate(agent, cid) == 0) release_mark(task, cid);
    }
  }
  if (!checkContext || KiriStaticClient_AttemptsExhausted(client)) {
    uint8_t busy = 0;
    if (KiriStaticClient_IsRegistrationActive(client, &busy) == 0 && !busy) {
      if (!up && activated == 1) release_mark(task, cid);
      if (up && activated == 1 && manage && (agent != 0 || !user_managed)) {
        LWM2M_INFO("Ctx UP! It should be deactivated");
        if (ostrel_lwm2m_utils_pdp_deactivate(agent, cid) != 0) {
          LWM2M_ERROR("Error deactivating context!");
          rc = kFailed;
        }
      }
      uint8_t deregistering = 0;
      if (manage == 1 && (agent != 0 || ostrel_lwm2m_sm_is_enabled()) &&
          (KiriStaticClient_IsDeregistering(client, &deregistering) != 0 || !deregistering)) {
        if (ostrel_lwm2m_force_sm_deregistered() != 0) LWM2M_ERROR("Error forcing SM to deregistered.");
        if (agent != 0 && getTaskStatus() != 3 && setTaskStatus(0, 3) != 0) {
          LWM2M_ERROR("Error deactivating LwM2M agent instance.");
          rc = kFailed;
        }
      }
    }
  }

  up = ostrel_lwm2m_utils_is_cid_active(cid) == 1;
  if (up) {
    uint8_t bound = 0;
    if (ostrel_lwm2m_utils_get_socket_binding(&task, &bound) != 0) {
      LWM2M_ERROR("Error retrieving binding setting");
      bound = 0;
    }
    if (errors) *errors = 0;
    if (getTaskPdpUserActivated(task) || (user_managed && !bound)) {
      if (KiriStaticClient_RefreshSocket(client, cid) != 0) LWM2M_ERROR("Socket refresh failed");
      setTaskPdpUserActivated(task, 0);
      ostrel_lwm2m_utils_set_socket_binding(&task, 1);
    }
  } else {
    ostrel_lwm2m_utils_set_socket_binding(&task, 0);
  }
  return rc;
}

}  // extern "C"
