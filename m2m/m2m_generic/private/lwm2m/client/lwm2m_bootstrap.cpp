// Bootstrap (lwm2m_client.h): the bootstrap status of a client context and
// the step that moves it, the Bootstrap-Request to the bootstrap server
// ("/bs?ep=..."), the hold-off and the 180-second waits.
//
// Every wait is bounded: a silent bootstrap server costs 180 s, a failed
// bootstrap the hold-off (never less than 180 s). While the network is
// down or the agent forbids sending, the statuses that would send wait.
// Runs on the agent task that owns the context.
#include <cstdio>
#include <cstring>

#include "lwm2m_client.h"
#include "lwm2m_coap.h"
#include "lwm2m_dm_connect.h"
#include "ostrel_lwm2m_appconfig.h"
#include "ostrel_lwm2m_carrier_config.h"
#include "ostrel_lwm2m_debug.h"
#include "ostrel_lwm2m_forms.h"
#include "ostrel_lwm2m_radio.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_state_machine.h"
#include "ostrel_lwm2m_utils.h"

namespace {

constexpr char kLwm2mSrc[] = "lwm2m_client_core";
constexpr int32_t kBootstrapShortServerId = 0;
constexpr uint32_t kUriChars = 127;
constexpr uint32_t kPathBytes = 1024;

uint32_t now_low() { return static_cast<uint32_t>(Lwm2mCore_GetMsFromEpoch()); }
uint32_t elapsed(const Lwm2mContext *c) { return now_low() - Lwm2mCore_GetBootstrapActivityTime(c); }

// The hold-off wait: the larger of 180 s and the bootstrap server's Client
// Hold Off Time.
uint32_t hold_off_ms(Lwm2mContext *c) {
  int32_t seconds = 0;
  Lwm2mSecurity_GetClientHoldOffTime(c, kBootstrapShortServerId, &seconds);
  const uint64_t ms = seconds > 0 ? uint64_t(seconds) * 1000u : 0;
  return ms > LWM2M_BS_TIMEOUT_MS ? static_cast<uint32_t>(ms) : LWM2M_BS_TIMEOUT_MS;
}

bool can_send() {
  return ostrel_lwm2m_get_net_status() == 1 && ostrel_lwm2m_sm_is_enabled() == 1 && ostrel_lwm2m_utils_send_allowed() == 1;
}

uint32_t custom_mode(const Lwm2mContext *c) {
  const auto *b = reinterpret_cast<const LwM2MAppConfigBlock *>(Lwm2mCore_GetConfigBlock(c));
  return b ? lwm2m_block_get_u32(b, LWM2M_BLOCK_CUSTOM_MODE) : 3;
}

void request(Lwm2mContext *c) {
  // The bootstrap data of an earlier attempt is dropped by the bootstrap
  // completion; a bootstrap server the user inserted comes first.
  if (Lwm2mCore_SetCustomBootstrap(c) != 0) LWM2M_INFO("Loading the default client settings");
  Lwm2mCore_setBootstrapRequired(c, 1);
  Lwm2mCore_SetBootstrapStatus(c, LWM2M_BS_REQUESTED);
  Lwm2m_SendBootstrapRequest(c, kBootstrapShortServerId);
  Lwm2mCore_SetBootstrapActivityTime(c, Lwm2mCore_GetMsFromEpoch());
  ostrel_lwm2m_send_srv_info(nullptr, LWM2M_SRV_BOOTSTRAPPING);
  if (custom_mode(c) == 3) {
    const bool raise = getBootstrapFinished() == 0;
    if (raise) setBootstrapFinished(1);
    ostrel_lwm2m_utils_debug_urc("BOOTSTRAPPING", kBootstrapShortServerId);
    if (raise) setBootstrapFinished(0);
  }
}

}  // namespace

extern "C" {

void Lwm2mCore_SetBootstrapStatus(Lwm2mContext *context, uint8_t status) {
  if (!context) return;
  Lwm2mCore_SetBootstrapState(context, status);
  if (status == LWM2M_BS_BOOTSTRAPPED && Lwm2mCore_GetBootstrapState(context) == LWM2M_BS_BOOTSTRAPPED)
    setTaskWriteCount(0, 0);
  if (status == LWM2M_BS_FAILED) {
    uint16_t index = 0;
    Lwm2m_ResolveServerAddress(context, kBootstrapShortServerId, &index);
  }
}

void Lwm2m_UpdateBootstrapState(Lwm2mContext *context) {
  if (!context) return;
  switch (Lwm2mCore_GetBootstrapState(context)) {
    case LWM2M_BS_NOT_BOOTSTRAPPED:
      Lwm2mCore_SetBootstrapStatus(context, Lwm2mCore_GetUseFactoryBootstrap(context) ? LWM2M_BS_BOOTSTRAPPED
                                                                                       : LWM2M_BS_TO_REQUEST);
      Lwm2mCore_SetAllServersState(context, Lwm2mRegistrationState_Register, false, false);
      break;
    case LWM2M_BS_REQUESTED:
      if (elapsed(context) >= LWM2M_BS_TIMEOUT_MS) {
        LWM2M_INFO("No response to client initiated bootstrap");
        Lwm2mCore_SetBootstrapStatus(context, LWM2M_BS_FAILED);
      }
      break;
    case LWM2M_BS_HOLD_OFF:
      if (elapsed(context) < hold_off_ms(context)) break;
      if (can_send()) request(context);
      break;
    case LWM2M_BS_TO_REQUEST:
      if (can_send()) request(context);
      break;
    case LWM2M_BS_BOOTSTRAPPING:
      if (elapsed(context) >= LWM2M_BS_TIMEOUT_MS) {
        LWM2M_INFO("No bootstrap finished after %ld seconds, retrying...", (long)(LWM2M_BS_TIMEOUT_MS / 1000));
        Lwm2mCore_SetBootstrapStatus(context, LWM2M_BS_FAILED);
      }
      break;
    case LWM2M_BS_BOOTSTRAPPED: break;
    case LWM2M_BS_FAILED:
      if (elapsed(context) >= hold_off_ms(context) && ostrel_lwm2m_get_net_status() == 1) {
        LWM2M_INFO("Hold Off Expired - Re-attempt bootstrap\n");
        Lwm2mCore_SetBootstrapStatus(context, LWM2M_BS_NOT_BOOTSTRAPPED);
      }
      break;
    case LWM2M_BS_ABORTED: LWM2M_INFO("Bootstrap request aborted."); break;
    default: LWM2M_ERROR("Unhandled bootstrap state %d\n", (int)Lwm2mCore_GetBootstrapState(context)); break;
  }
}

void Lwm2m_SendBootstrapRequest(Lwm2mContext *context, int32_t shortServerId) {
  auto *record = static_cast<Lwm2mServerInfo *>(ymra_os_calloc(sizeof(Lwm2mServerInfo)));
  if (!record || !context) {
    LWM2M_ERROR("Bootstrap request not sent");
    ymra_os_free(record);
    return;
  }
  Lwm2mList_Init(&record->link);
  Lwm2mList_Init(&record->nackMids);
  record->shortServerId = shortServerId;
  record->context = context;
  record->socketIndex = -1;
  char name[LWM2M_ENDPOINT_NAME_MAX + 1] = {};
  Lwm2mCore_GetEndPointName(context, name);
  char query[LWM2M_ENDPOINT_NAME_MAX + 8];
  std::snprintf(query, sizeof query, "?ep=%s", name);
  char uri[kUriChars + 1] = {};
  const int32_t n = Lwm2m_GetServerURI(context, shortServerId, uri, sizeof uri);
  if (n <= 0) {
    LWM2M_ERROR("Invalid data size: %d. No bootstrap will be performed!", (int)n);
    ymra_os_free(record);
    return;
  }
  char path[kPathBytes];
  std::snprintf(path, sizeof path, "%s%s%s", uri, "/bs", query);
  uint16_t index = 0;
  if (Lwm2m_ResolveServerAddress(context, shortServerId, &index) != 0) {
    LWM2M_ERROR("Bootstrap request not sent");
    ymra_os_free(record);
    return;
  }
  record->socketIndex = static_cast<int16_t>(index);
  Lwm2mCore_SetBootstrapSocketIndex(context, index);
  coap_ResetServerInstance(path, index);
  Lwm2mList *list = Lwm2mCore_GetServerList(context);
  for (Lwm2mList *p = list->next; p != list; p = p->next) {
    const auto *s = reinterpret_cast<const Lwm2mServerInfo *>(p);
    if (s->shortServerId != 0 && s->shortServerId != 65535 &&
        Lwm2mServer_RemoveNackMid(context, s->shortServerId, 0) != 0)
      LWM2M_ERROR("NACK mid list not removed, server %hu", static_cast<unsigned short>(s->shortServerId));
  }
  const uint16_t mid =
      coap_createCoapPostRequest(record, path, -1, nullptr, 0, Lwm2mCore_HandleBootstrapResponse, index);
  if (mid > 0) {
    const int32_t agent = Lwm2mCore_GetAgentId(context);
    if (agent >= 0 && agent < 5) ostrel_lwm2m_cc_store_last_msgid(uint32_t(agent), mid);
  } else {
    LWM2M_ERROR("Bootstrap request not sent");
    ymra_os_free(record);
  }
}

int32_t Lwm2mSecurity_GetClientHoldOffTime(Lwm2mContext *context, int32_t shortServerId, int32_t *seconds) {
  const Lwm2mSecurityInfo *s = Lwm2mSecurity_LookupByShortServerId(context, shortServerId);
  if (!s || !seconds) return -1;
  *seconds = s->clientHoldOffTime;
  return 0;
}

int32_t SetClientInitiatedBootstrapRequest(Lwm2mContext *context, int32_t serverInstance) {
  if (!context || !Lwm2mServer_LookupByInstance(context, serverInstance)) {
    LWM2M_ERROR("SetClientInitiatedBootstrapRequest Error");
    return -1;
  }
  Lwm2mCore_SetBootstrapStatus(context, LWM2M_BS_TO_REQUEST);
  return 0;
}

int32_t Lwm2mServer_BootstrapRequestTrigger(Lwm2mContext *context, int32_t, int32_t instanceId, int32_t,
                                            const uint8_t *, int32_t) {
  SetClientInitiatedBootstrapRequest(context, instanceId);
  return 0;
}

}  // extern "C"
