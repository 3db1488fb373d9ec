// The answers of the client's own requests (lwm2m_client.h): the CoAP
// seam calls these with the answer's code (class x 100 + detail), or 0
// when no answer came, on the agent task's processing step. They move the
// Server record's registration state (or the context's bootstrap status),
// keep the registration location, tell the agent and clear the message id
// from the server's list of unacknowledged ids.
#include <cstdio>
#include <cstring>

#include "lwm2m_client.h"
#include "ostrel_lwm2m_appconfig.h"
#include "ostrel_lwm2m_debug.h"
#include "ostrel_lwm2m_forms.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_primitives.h"
#include "ostrel_lwm2m_state_machine.h"
#include "ostrel_lwm2m_utils.h"

namespace {

constexpr char kLwm2mSrc[] = "lwm2m_registration";
constexpr char kBootstrapSrc[] = "lwm2m_client_core";
constexpr int32_t kCreated = 201, kChanged = 204, kDeleted = 202;
constexpr int32_t kCarrierLifetimeServer = 102;
constexpr int32_t kCarrierLongLifetimeS = 2592000;
constexpr int32_t kRepositoryServer = 1000;
constexpr uint8_t kInfoRegFailure = 5;

uint64_t now_ms() { return Lwm2mCore_GetMsFromEpoch(); }

const LwM2MAppConfigBlock *block_of(const Lwm2mContext *c) {
  return reinterpret_cast<const LwM2MAppConfigBlock *>(Lwm2mCore_GetConfigBlock(c));
}
uint32_t custom_mode(const Lwm2mContext *c) {
  const LwM2MAppConfigBlock *b = block_of(c);
  return b ? lwm2m_block_get_u32(b, LWM2M_BLOCK_CUSTOM_MODE) : 3;
}

void forget_mid(Lwm2mServerInfo *s, uint16_t mid, const char *invalid) {
  if (mid < 1) {
    LWM2M_ERROR(invalid, (int)mid);
    return;
  }
  if (Lwm2mServer_RemoveNackMid(s->context, s->shortServerId, mid) != 0) LWM2M_ERROR("msgID %d not removed", (int)mid);
}

void set_urIoFr(Lwm2mServerInfo *s, uint8_t flag, uint8_t done) {
  if (Lwm2mCore_SetServerUrIoFr(s, flag) != 0) LWM2M_ERROR("Lwm2mCore_SetServerUrIoFr failed");
  if (Lwm2mCore_SetServerUrIoFrAsDone(s, done) != 0) LWM2M_ERROR("Lwm2mCore_SetServerUrIoFrAsDone failed");
}

// The calling task's agent is stopping, or the maker's agent does not
// take registrations now.
bool agent_refuses() {
  const int32_t status = getTaskStatus();
  if (status == 3 || status == 4) return true;
  return ostrel_lwm2m_get_agent_id(0) == 0 && (!ostrel_lwm2m_sm_is_enabled() || ostrel_lwm2m_sm_is_disabling());
}

// An 8-byte server-information payload posted to the calling agent.
void post_srv_info(uint32_t primitive, uint32_t code, const Lwm2mServerInfo *s) {
  if (!ostrel_lwm2m_sm_exists()) return;
  const int32_t agent = ostrel_lwm2m_get_agent_id(0);
  auto *p = static_cast<Lwm2mSrvInfoPayload *>(ymra_os_calloc(sizeof(Lwm2mSrvInfoPayload)));
  if (!p) return;
  p->code = code;
  p->shortServerId = static_cast<uint16_t>(s->shortServerId);
  if (agent < 0 || agent >= 5 || ostrel_lwm2m_primitive_send(uint32_t(agent), primitive, p) != 0) ymra_os_free(p);
}

}  // namespace

extern "C" {

int32_t HandleRegisterResponse(uint16_t messageId, void *server, void *, const char *path, int32_t code, int16_t,
                               const uint8_t *, int32_t) {
  auto *s = static_cast<Lwm2mServerInfo *>(server);
  if (!s) {
    LWM2M_ERROR("HandleRegisterResponse failed. INVALID ARGS");
    return -1;
  }
  Lwm2mContext *c = s->context;
  const bool ignored =
      agent_refuses() || s->state == Lwm2mRegistrationState_Deregister || s->state == Lwm2mRegistrationState_Deregistering;
  if (!ignored && code == kCreated) {
    std::memset(s->location, 0, sizeof s->location);
    const size_t n = path ? strnlen(path, LWM2M_SERVER_LOCATION_BYTES) : 0;
    if (n >= 1 && n <= LWM2M_SERVER_LOCATION_BYTES - 1)
      std::memcpy(s->location, path, n);
    else
      LWM2M_ERROR("Registered but token is invalid (size %d)", (int)n);
    const uint64_t now = now_ms();
    s->lastAttempt = s->lastRegistered = s->lastActivity = now;
    s->updatePending = 0;
    s->srvInfoSent = 0;
    s->updateOngoing = 0;
    s->state = Lwm2mRegistrationState_Registered;
    s->attempts = 0;
    set_urIoFr(s, 1, 1);
    s->retryDelay = Lwm2mCore_GetCoapContext(c) ? Lwm2m_GetRegistrationTimeout(c) : LWM2M_REG_DEFAULT_TIMEOUT_MS;
    const LwM2MAppConfigBlock *b = block_of(c);
    if (custom_mode(c) == 0 && b && lwm2m_block_get_u8(b, LWM2M_BLOCK_FORCE_DM_LIFETIME) &&
        s->shortServerId == kCarrierLifetimeServer && s->lifetime == kCarrierLongLifetimeS)
      s->lifetime = int32_t(lwm2m_block_get_u32(b, LWM2M_BLOCK_DM_LIFETIME));
    ostrel_lwm2m_utils_fota_clear_sync(Lwm2mCore_GetAgentId(c) == 0 ? 0 : 1);
    if (ostrel_lwm2m_send_srv_info(s, LWM2M_SRV_REGISTERED) != 0) LWM2M_ERROR("Error Sending registered SRV-Info");
    ostrel_lwm2m_utils_debug_urc("REGISTERED", s->shortServerId);
    Lwm2m_SetCarrierServerStatus(s, 1);
    Lwm2m_StoreRegistrationPersistency(s);
  } else if (!ignored) {
    LWM2M_INFO("Change status to RegisterFailedRetry. Attempts %d", (int)s->attempts);
    s->srvInfoSent = 0;
    s->state = Lwm2mRegistrationState_RegisterFailedRetry;
    const int32_t agent = ostrel_lwm2m_get_agent_id(0);
    auto *info = static_cast<uint8_t *>(ymra_os_calloc(LWM2M_INFO_PAYLOAD_BYTES));
    if (!info) {
      LWM2M_ERROR("Error allocating info msg pointer");
    } else {
      info[0] = kInfoRegFailure;
      const uint32_t ssid = uint32_t(s->shortServerId);
      std::memcpy(info + 4, &ssid, 4);
      if (agent < 0 || agent >= 5 || ostrel_lwm2m_primitive_send(uint32_t(agent), INFO_IND, info) != 0)
        ymra_os_free(info);
    }
    ostrel_lwm2m_utils_debug_urc("REG_FAILURE", s->shortServerId);
    const LwM2MAppConfigBlock *b = block_of(c);
    if (custom_mode(c) == 0 && b && lwm2m_block_get_u8(b, LWM2M_BLOCK_SKIP_VZW_REPO) == 1 &&
        s->shortServerId == kRepositoryServer) {
      s->state = Lwm2mRegistrationState_NotRegistered;
      Lwm2m_StoreRegistrationPersistency(s);
    }
    Lwm2m_SetCarrierServerStatus(s, 0);
  }
  forget_mid(s, messageId, "Register Response got invalid msgID %d");
  return 0;
}

int32_t HandleRegisterUpdateResponse(uint16_t messageId, void *server, void *, const char *, int32_t code, int16_t,
                                     const uint8_t *, int32_t) {
  auto *s = static_cast<Lwm2mServerInfo *>(server);
  if (!s) {
    LWM2M_ERROR("HandleRegisterUpdateResponse failed. INVALID ARGS");
    return -1;
  }
  const int32_t status = getTaskStatus();
  const int32_t st = s->state;
  const bool ignored = status == 3 || status == 4 || st == 4 || st == 5 || st == 10 || st == 11 || st == 12 || st == 14;
  if (!ignored) {
    if (code == kChanged) {
      const uint64_t now = now_ms();
      s->lastAttempt = s->lastActivity = now;
      s->state = Lwm2mRegistrationState_Registered;
      s->srvInfoSent = 0;
      s->updateOngoing = 0;
      set_urIoFr(s, 1, 1);
      // A mark that came after this Update was sent (a Registration Update
      // Trigger while it was on its way) asks for another one.
      if (!(s->updateReasons & (LWM2M_UPDATE_LIFETIME | LWM2M_UPDATE_BINDING | LWM2M_UPDATE_OBJECTS)))
        s->updatePending = s->updateMarkedInFlight;
      s->updateMarkedInFlight = 0;
      s->lastRegistered = s->lastAttempt;
    } else {
      s->state = Lwm2mRegistrationState_UpdateFailed;
      s->srvInfoSent = 0;
      s->updateOngoing = 0;
    }
    Lwm2m_StoreRegistrationPersistency(s);
  }
  forget_mid(s, messageId, "Register Update Response got invalid msgID %d");
  return 0;
}

int32_t HandleDeregisterResponse(uint16_t messageId, void *server, void *, const char *, int32_t code, int16_t,
                                 const uint8_t *, int32_t) {
  auto *s = static_cast<Lwm2mServerInfo *>(server);
  if (!s) {
    LWM2M_ERROR("HandleDeregisterResponse failed. INVALID ARGS");
    return -1;
  }
  bool deregistered_told = false;
  if (code == kDeleted) {
    if (s->state == Lwm2mRegistrationState_Suspending) {
      ostrel_lwm2m_utils_debug_urc("SUSPENDED", s->shortServerId);
    } else {
      std::memset(s->location, 0, sizeof s->location);
      ostrel_lwm2m_utils_debug_urc("DEREGISTERED", s->shortServerId);
      deregistered_told = true;
    }
    s->srvInfoSent = 0;
    Lwm2m_SetCarrierServerStatus(s, 0);
  }
  const int32_t st = s->state;
  if (st != Lwm2mRegistrationState_NotRegistered && st != Lwm2mRegistrationState_Suspended &&
      st != Lwm2mRegistrationState_Deregistered) {
    if (st == Lwm2mRegistrationState_Suspending) {
      s->state = Lwm2mRegistrationState_Suspended;
      post_srv_info(SRV_INFO_IND, LWM2M_SRV_SUSPENDED, s);
    } else {
      s->state = Lwm2mRegistrationState_Deregistered;
      std::memset(s->location, 0, sizeof s->location);
      if (!deregistered_told) ostrel_lwm2m_utils_debug_urc("DEREGISTERED", s->shortServerId);
      if (Lwm2mSecurity_ResetAddressByShortServerId(s->context, s->shortServerId) != 0)
        LWM2M_ERROR("Reset address for shsid %d failed", (int)s->shortServerId);
      post_srv_info(DEREGISTERED_IND, LWM2M_SRV_DEREGISTERED, s);
    }
    set_urIoFr(s, 0, 0);
    Lwm2m_StoreRegistrationPersistency(s);
  }
  forget_mid(s, messageId, "Deregister Response got invalid msgID %d");
  return 0;
}

int32_t Lwm2mCore_HandleBootstrapResponse(uint16_t, void *server, void *, const char *, int32_t code, int16_t,
                                          const uint8_t *, int32_t) {
  auto *s = static_cast<Lwm2mServerInfo *>(server);
  if (!s) return -1;
  Lwm2mContext *c = s->context;
  ymra_os_free(s);
  if (!c) return -1;
  if (code == kChanged) {
    Lwm2mCore_SetBootstrapStatus(c, LWM2M_BS_BOOTSTRAPPING);
    Lwm2mCore_SetBootstrapActivityTime(c, now_ms());
  } else {
    ::ostrel_lwm2m_log(kBootstrapSrc, __LINE__, TC_LWM2M, 3u, "Bootstrap-Request answered %d", (int)code);
    Lwm2mCore_SetBootstrapStatus(c, LWM2M_BS_FAILED);
  }
  return 0;
}

}  // extern "C"
