// Registration (lwm2m_client.h): one pass of the registration state
// machine moves every server of the client one step; the Register, Update
// and De-register requests; the query and binding texts; the intervals,
// time-outs and retry delays; the announcement of a send to the agent.
//
// Runs on the agent task that owns the client context (the core's
// processing step calls the pass through its port); the server records are
// the context's and take no lock. The agent's state machine is asked
// through its predicates and told through primitives.
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "lwm2m_client.h"
#include "lwm2m_port.h"
#include "ostrel_lwm2m_files.h"
#include "lwm2m_coap.h"
#include "lwm2m_dtls.h"
#include "lwm2m_network.h"
#include "lwm2m_files.h"
#include "ostrel_lwm2m_appconfig.h"
#include "ostrel_lwm2m_carrier_config.h"
#include "ostrel_lwm2m_devinfo.h"
#include "ostrel_lwm2m_debug.h"
#include "ostrel_lwm2m_forms.h"
#include "ostrel_lwm2m_radio.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_state_machine.h"
#include "ostrel_lwm2m_utils.h"

namespace {

constexpr char kLwm2mSrc[] = "lwm2m_registration";
constexpr uint32_t kVerboseWindowMs = 1000, kVerbosePeriodMs = 10000;
constexpr int32_t kRepositoryServer = 1000;
constexpr uint32_t kUriBytes = 256;
constexpr int32_t kUpdateLifetimeDefaultS = 60;
constexpr uint32_t kRetryMultipliers[5] = {1440, 2, 4, 6, 8};

Lwm2mServerInfo *server_of(Lwm2mList *p) { return reinterpret_cast<Lwm2mServerInfo *>(p); }

// The addresses the client talks to, one reference each (the network seam
// lets in only the datagrams of cached addresses). Owned by the agent
// task of the context; released when the server's address is reset or
// the client goes.
constexpr size_t kHeldAddresses = 16;
struct HeldAddress {
  Lwm2mContext *context;
  int32_t shortServerId;
  char uri[kUriBytes];
  NetworkAddress *address;
};
HeldAddress g_held[kHeldAddresses];

void hold_address(Lwm2mContext *c, int32_t ssid, NetworkAddress *a) {
  HeldAddress *free_slot = nullptr;
  for (HeldAddress &h : g_held) {
    if (h.address && h.context == c && h.shortServerId == ssid) {
      NetworkAddress_Free(&h.address);
      h = HeldAddress{};
    }
    if (!h.address && !free_slot) free_slot = &h;
  }
  if (!free_slot) {
    NetworkAddress_Free(&a);
    LWM2M_ERROR("No room to keep the address of server %d", (int)ssid);
    return;
  }
  free_slot->context = c;
  free_slot->shortServerId = ssid;
  char uri[kUriBytes] = {};
  Lwm2m_GetServerURI(c, ssid, uri, sizeof uri);
  std::memcpy(free_slot->uri, uri, sizeof uri);
  free_slot->address = a;
}

const LwM2MAppConfigBlock *block_of(const Lwm2mContext *c) {
  return reinterpret_cast<const LwM2MAppConfigBlock *>(Lwm2mCore_GetConfigBlock(c));
}
uint32_t custom_mode(const Lwm2mContext *c) {
  const LwM2MAppConfigBlock *b = block_of(c);
  return b ? lwm2m_block_get_u32(b, LWM2M_BLOCK_CUSTOM_MODE) : 3;
}
uint8_t block_u8(const Lwm2mContext *c, uint32_t pos, uint8_t fallback = 0) {
  const LwM2MAppConfigBlock *b = block_of(c);
  return b ? lwm2m_block_get_u8(b, pos) : fallback;
}

uint64_t now_ms() { return Lwm2mCore_GetMsFromEpoch(); }
uint64_t since(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

bool network_available() { return ostrel_lwm2m_get_net_status() == 1; }
// The agent lets the client talk to its servers.
bool may_send() { return ostrel_lwm2m_sm_is_enabled() == 1 && ostrel_lwm2m_utils_send_allowed() == 1; }

void store(Lwm2mServerInfo *s) { Lwm2m_StoreRegistrationPersistency(s); }

void reset_address(Lwm2mContext *c, Lwm2mServerInfo *s) {
  if (Lwm2mSecurity_ResetAddressByShortServerId(c, s->shortServerId) != 0)
    LWM2M_ERROR("Reset address for shsid %d failed", (int)s->shortServerId);
}

void clear_urIoFr(Lwm2mServerInfo *s) {
  if (Lwm2mCore_SetServerUrIoFr(s, 0) != 0) LWM2M_ERROR("Lwm2mCore_SetServerUrIoFr failed");
  if (Lwm2mCore_SetServerUrIoFrAsDone(s, 0) != 0) LWM2M_ERROR("Lwm2mCore_SetServerUrIoFrAsDone failed");
}

// The update-instead-of-full-registration flag is set and not yet done.
bool urIoFr_pending(const Lwm2mServerInfo *s) {
  uint8_t flag = 0, done = 1;
  if (Lwm2mCore_GetServerUrIoFr(s, &flag) != 0) LWM2M_ERROR("Lwm2mCore_GetServerUrIoFr failed");
  if (Lwm2mCore_GetServerUrIoFrAsDone(s, &done) != 0) LWM2M_ERROR("Lwm2mCore_GetServerUrIoFrAsDone failed");
  return flag && !done;
}

// "%s" joins a text to a bounded buffer only when it fits whole.
bool append(char *buffer, uint32_t capacity, const char *text) {
  const size_t used = strnlen(buffer, capacity), n = std::strlen(text);
  if (used + n >= capacity) return false;
  std::memcpy(buffer + used, text, n + 1);
  return true;
}

// 0 within the fallback's settling window; the fallback to bootstrap of
// the pass's tail.
void tail(Lwm2mContext *c, uint64_t now, uint32_t valid, uint32_t failed) {
  const int32_t run_state = getTaskState();
  const uint64_t changed = getTaskStateTime();
  const int32_t status = Lwm2m_GetClientRegistrationStatus(c);
  const bool considered = (status == 4 && since(now, changed) >= LWM2M_REG_FALLBACK_SETTLE_MS) || run_state == 2;
  if (considered) {
    if (failed >= valid && valid > 0) {
      LWM2M_INFO("Registration from any existing server entry failed");
      bool line = false;
      char path[LWM2M_PATH_BYTES];
      const char *dir = Lwm2mCore_GetAgentDirectory(c);
      LwM2MGenericData d{};
      std::snprintf(path, sizeof path, "%s%s0_0_STS", dir ? dir : "", dir && dir[0] && dir[std::strlen(dir) - 1] != '/' ? "/" : "");
      if (ostrel_lwm2m_utils_files_read(path, &d) != 0) {
        LWM2M_INFO("Not able to retrieve data for task %d", (int)ostrel_lwm2m_get_agent_id(0));
      } else {
        line = d.data && d.size >= 5 && std::memcmp(d.data, "1_0=0", 5) == 0;
        if (!line && d.data)
          for (uint32_t i = 0; i + 6 <= d.size && !line; i++)
            line = d.data[i] == '\n' && std::memcmp(d.data + i + 1, "1_0=0", 5) == 0;
      }
      ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &d);
      Lwm2mCore_SetBootstrapStatus(c, line ? LWM2M_BS_NOT_BOOTSTRAPPED : LWM2M_BS_HOLD_OFF);
    }
  } else if (Lwm2mDeregCallback cb = getTaskDeregCallback(0)) {
    cb(c);
  }
}

void on_register(Lwm2mContext *c, Lwm2mServerInfo *s, uint64_t now, bool verbose) {
  if (!network_available()) {
    if (verbose) LWM2M_INFO("Skip register for server %d. NO NET", (int)s->shortServerId);
    return;
  }
  if (s->updateOngoing) return;
  if (urIoFr_pending(s)) {
    s->state = Lwm2mRegistrationState_UpdateFailed;
    return;
  }
  const uint64_t elapsed = since(now, s->lastAttempt);
  if (Lwm2m_PrepareToSendEvent(s, elapsed, elapsed) != 0)
    LWM2M_ERROR("Lwm2m_PrepareToSendEvent failed for server %d with RegStatus %d", (int)s->shortServerId,
                (int)s->state);
  if (!may_send()) return;
  s->srvInfoSent = 0;
  if (s->attempts > 0) {
    LWM2M_INFO("Attempt %d, switch socket", (int)s->attempts);
    uint16_t index = 0;
    Lwm2m_ResolveServerAddress(c, s->shortServerId, &index);
  }
  Lwm2m_RegisterWithServer(c, s);
  s->retryDelay = Lwm2m_GetRetryDelay(c, int32_t(s->attempts));
  LWM2M_INFO("Full registration ongoing (attempt %d, delay from next %llu)", (int)s->attempts,
             (unsigned long long)s->retryDelay);
}

void on_registered(Lwm2mContext *c, Lwm2mServerInfo *s, uint64_t now, uint64_t timeout, bool verbose) {
  const uint64_t lifetime_ms = uint64_t(s->lifetime > 0 ? s->lifetime : 0) * 1000u;
  const uint64_t since_reg = since(now, s->lastRegistered), since_attempt = since(now, s->lastAttempt);
  if (since_reg >= lifetime_ms) {
    if (s->updatePending && (s->updateReasons & LWM2M_UPDATE_LIFETIME)) {
      LWM2M_INFO("server: ShortServerID %d, RegistrationState: Registered, UpdateRegistration %d, UpdRegReason "
                 "Lifetime, elapsedMsFromReg %llu, LifeTime %d",
                 (int)s->shortServerId, (int)s->updatePending, (unsigned long long)since_reg, (int)s->lifetime);
    } else {
      LWM2M_INFO("Lifetime expired. Go to re-register for shsid %d", (int)s->shortServerId);
      s->state = Lwm2mRegistrationState_Register;
      Lwm2mServer_SetupFullRegistration(c, s->shortServerId);
    }
    return;
  }
  Lwm2mCore_ResetBootstrapCounters(c);
  const uint64_t interval = Lwm2m_GetUpdateInterval(s->lifetime, uint32_t(Lwm2mCore_GetAgentId(c)));
  if (interval == 0) LWM2M_ERROR("Invalid registration interval, cannot send update registration");
  if (!s->updatePending && since_attempt < interval) {
    if (urIoFr_pending(s)) s->state = Lwm2mRegistrationState_UpdateFailed;
    return;
  }
  if (!network_available()) {
    if (verbose)
      LWM2M_INFO("Skip reg update for server %d, RegistrationState %d. isNetRegistered %d", (int)s->shortServerId,
                 (int)s->state, 0);
    return;
  }
  if (s->updateOngoing) return;
  if (Lwm2m_PrepareToSendEvent(s, since_attempt, interval) != 0)
    LWM2M_ERROR("PrepareToSendEvent failed for server %d with RegStatus %d", (int)s->shortServerId, (int)s->state);
  if (!may_send()) return;
  s->srvInfoSent = 0;
  if (since_attempt >= interval || !(s->updateReasons & LWM2M_UPDATE_SMS) || since_attempt >= timeout) {
    Lwm2m_SendRegistrationUpdate(c, s);
    s->lastAttempt = now;
    if (s->state == Lwm2mRegistrationState_Updating) s->updatePending = 0;
  } else {
    LWM2M_INFO("RegStatus %d, UpdateRegistration skipped", (int)s->state);
  }
}

void on_deregister(Lwm2mContext *c, Lwm2mServerInfo *s, uint64_t now) {
  const bool located = s->location[0] && strcasecmp(s->location, LWM2M_INVALID_LOCATION) != 0;
  if (located) {
    const uint64_t elapsed = since(now, s->lastAttempt);
    Lwm2m_PrepareToSendEvent(s, elapsed, elapsed);
    if (!may_send()) return;
    s->srvInfoSent = 0;
    s->updateOngoing = 0;
    ostrel_lwm2m_utils_debug_urc(s->state == Lwm2mRegistrationState_Deregister ? "DEREGISTERING" : "SUSPENDING",
                                 s->shortServerId);
    Lwm2m_SendDeregister(c, s);
    s->lastAttempt = now;
    s->updatePending = 0;
    store(s);
    return;
  }
  s->state = Lwm2mRegistrationState_Deregistered;
  s->srvInfoSent = 0;
  s->updateOngoing = 0;
  store(s);
  reset_address(c, s);
}

void on_deregistering(Lwm2mContext *c, Lwm2mServerInfo *s, uint64_t now) {
  if (since(now, s->lastAttempt) < LWM2M_REG_DEREGISTER_WAIT_MS) return;
  if (s->state == Lwm2mRegistrationState_Suspending) {
    LWM2M_INFO("Suspend timed out. Forcing status to Suspended");
    s->state = Lwm2mRegistrationState_Suspended;
    s->srvInfoSent = 0;
    s->updateOngoing = 0;
    ostrel_lwm2m_utils_debug_urc("SUSPENDED", s->shortServerId);
  } else {
    LWM2M_INFO("Deregister timed out. Forcing status to Deregistered");
    s->state = Lwm2mRegistrationState_Deregistered;
    std::memset(s->location, 0, sizeof s->location);
    s->srvInfoSent = 0;
    s->updateOngoing = 0;
    ostrel_lwm2m_utils_debug_urc("DEREGISTERED", s->shortServerId);
    reset_address(c, s);
  }
  store(s);
  Lwm2m_SetCarrierServerStatus(s, 0);
}

void on_retry(Lwm2mServerInfo *s, uint64_t now, uint64_t timeout, uint32_t max_attempts, bool verbose) {
  const uint64_t wait = s->retryDelay > timeout ? s->retryDelay : timeout;
  if (s->attempts < max_attempts) {
    const uint64_t elapsed = since(now, s->lastAttempt);
    if (elapsed >= wait) {
      s->state = Lwm2mRegistrationState_Register;
    } else if (verbose) {
      LWM2M_INFO("Next attempt for server %d will be at %llu (wait %llu ms)", (int)s->shortServerId,
                 (unsigned long long)(s->lastAttempt + wait), (unsigned long long)(wait - elapsed));
    }
    return;
  }
  s->state = Lwm2mRegistrationState_RegisterFailed;
  s->srvInfoSent = 0;
  s->attempts = 0;
}

void on_update_due(Lwm2mContext *c, Lwm2mServerInfo *s, uint64_t now, bool verbose) {
  const uint64_t lifetime_ms = uint64_t(s->lifetime > 0 ? s->lifetime : 0) * 1000u;
  if (since(now, s->lastRegistered) >= lifetime_ms) {
    LWM2M_INFO("Lifetime expired. Go to re-register for shsid");
    clear_urIoFr(s);
    s->state = Lwm2mRegistrationState_Register;
    Lwm2mServer_SetupFullRegistration(c, s->shortServerId);
    return;
  }
  if (!network_available()) {
    if (verbose)
      LWM2M_INFO("Skip reg update for server %d, RegistrationState %d. NO NET", (int)s->shortServerId, (int)s->state);
    return;
  }
  const uint64_t since_activity = since(now, s->lastActivity);
  if (s->state == Lwm2mRegistrationState_UpdateFailed && s->updateOngoing) {
    LWM2M_INFO("Skip reg update for server %d. Already ongoing", (int)s->shortServerId);
    return;
  }
  if (since_activity < LWM2M_REG_UPDATE_SPACING_MS) {
    LWM2M_INFO("Skip reg update for server %d. Too early (%llu)", (int)s->shortServerId,
               (unsigned long long)since_activity);
    return;
  }
  if (s->state == Lwm2mRegistrationState_UpdateFailed) {
    const uint64_t elapsed = since(now, s->lastAttempt);
    Lwm2m_PrepareToSendEvent(s, elapsed, elapsed);
    if (!may_send()) return;
    Lwm2m_SendRegistrationUpdate(c, s);
    s->updateOngoing = 1;
    s->srvInfoSent = 0;
    return;
  }
  // 9: the Update timed out. The DTLS session is checked, and the Update
  // goes out again (a timed-out Update is never left unsent).
  if (!may_send()) return;
  LWM2M_INFO("Lwm2mRegistrationState_UpdatingRegistrationFailed...");
  if (Lwm2mCore_checkForDTLSResume(c, s->shortServerId, 0) == 0) {
    Lwm2m_SendRegistrationUpdate(c, s);
    s->lastAttempt = now;
    s->updateOngoing = 1;
  }
}

void on_suspended(Lwm2mServerInfo *s, uint64_t now) {
  const uint64_t elapsed = since(now, s->lastAttempt);
  const int64_t due = (int64_t(s->disableTimeout) - 2) * 1000;
  Lwm2m_PrepareToSendEvent(s, elapsed, due > 0 ? uint64_t(due) : 0);
  if (!may_send()) return;
  s->srvInfoSent = 0;
  if (int64_t(elapsed) >= due) s->state = Lwm2mRegistrationState_Register;
}

// Sends one POST with the server's socket; the message id or 0.
uint16_t post(Lwm2mServerInfo *s, const char *path, int32_t format, const char *payload, CoapResponseHandler handler) {
  const int32_t n = payload ? int32_t(std::strlen(payload)) : 0;
  return coap_createCoapPostRequest(s, path, n ? format : -1, reinterpret_cast<const uint8_t *>(payload), n, handler,
                                    s->socketIndex < 0 ? 0 : s->socketIndex);
}

void remember_mid(Lwm2mContext *c, uint16_t mid) {
  const int32_t agent = Lwm2mCore_GetAgentId(c);
  if (agent >= 0 && agent < 5) ostrel_lwm2m_cc_store_last_msgid(uint32_t(agent), mid);
}

}  // namespace

extern "C" {

int32_t Lwm2m_UpdateRegistrationStates(Lwm2mContext *context) {
  if (!context) return 0;
  const uint64_t now = now_ms();
  bool verbose_window = now % kVerbosePeriodMs < kVerboseWindowMs;
  const uint64_t timeout = Lwm2m_GetRegistrationTimeout(context);
  const uint32_t max_attempts = block_u8(context, LWM2M_BLOCK_DM_MAX_ATTEMPTS, 6);
  uint8_t persistency = 1;
  if (ostrel_lwm2m_appconfig_get_persistency_check(&persistency) != 0) {
    LWM2M_INFO("Warning! not able to retrieve SRVOBS status info. Using default value (true)");
    persistency = 1;
  }
  const bool bs_complete = true;
  uint32_t valid = 0, failed = 0;
  Lwm2mList *list = Lwm2mCore_GetServerList(context);
  for (Lwm2mList *p = list->next; p != list;) {
    Lwm2mList *next = p->next;
    Lwm2mServerInfo *s = server_of(p);
    if (s->shortServerId != 65535) {
      bool verbose = verbose_window;
      const bool changed = s->state != s->previousState;
      if (changed) {
        verbose = true;
        if (s->state == Lwm2mRegistrationState_Deregistered)
          Lwm2mCore_GetPort()->free_observations_of_server(context, s->shortServerId);
      }
      s->previousState = s->state;
      if (verbose)
        LWM2M_INFO("%sStatus of server %d: %s (%d)", changed ? "New " : "", (int)s->shortServerId,
                   Lwm2m_GetRegStateName(s->state), (int)s->state);
      valid++;
      if (bs_complete && persistency) {
        if (verbose)
          LWM2M_INFO("Timestamps: lastReg %llu \t lastSMS %llu \t lastActivity %llu",
                     (unsigned long long)since(now, s->lastAttempt), (unsigned long long)since(now, s->lastRegistered),
                     (unsigned long long)since(now, s->lastActivity));
        switch (s->state) {
          case Lwm2mRegistrationState_NotRegistered:
          case Lwm2mRegistrationState_Deregistered: break;
          case Lwm2mRegistrationState_Register: on_register(context, s, now, verbose); break;
          case Lwm2mRegistrationState_Registering:
            if (since(now, s->lastAttempt) >= timeout) {
              LWM2M_INFO("Reg attempt %d to server %d timed out. Change status to RegisterFailedRetry",
                         (int)s->attempts, (int)s->shortServerId);
              s->state = Lwm2mRegistrationState_RegisterFailedRetry;
            }
            break;
          case Lwm2mRegistrationState_Registered: on_registered(context, s, now, timeout, verbose); break;
          case Lwm2mRegistrationState_Deregister:
          case Lwm2mRegistrationState_SuspendRequested: on_deregister(context, s, now); break;
          case Lwm2mRegistrationState_Deregistering:
          case Lwm2mRegistrationState_Suspending: on_deregistering(context, s, now); break;
          case Lwm2mRegistrationState_RegisterFailed: failed++; break;
          case Lwm2mRegistrationState_RegisterFailedRetry: on_retry(s, now, timeout, max_attempts, verbose); break;
          case Lwm2mRegistrationState_Updating:
            if (since(now, s->lastAttempt) >= timeout) {
              LWM2M_INFO("RegUpdate attempt of server %d timed out", (int)s->shortServerId);
              s->srvInfoSent = 0;
              s->state = Lwm2mRegistrationState_UpdateTimedOut;
            }
            break;
          case Lwm2mRegistrationState_UpdateTimedOut:
          case Lwm2mRegistrationState_UpdateFailed: on_update_due(context, s, now, verbose); break;
          case Lwm2mRegistrationState_Suspended: on_suspended(s, now); break;
          default:
            LWM2M_ERROR("WARNING: Lwm2mRegistrationState UNKNOWN (%d) for server %d", (int)s->state,
                        (int)s->shortServerId);
            break;
        }
      }
    }
    tail(context, now, valid, failed);
    p = next;
  }
  if (valid == 0) {
    LWM2M_INFO("Empty serverList. Retry Bootstrap");
    Lwm2mCore_SetBootstrapStatus(context, LWM2M_BS_HOLD_OFF);
  }
  return 0;
}

void Lwm2m_RegisterWithServer(Lwm2mContext *context, Lwm2mServerInfo *s) {
  if (!s) {
    LWM2M_ERROR("invalid server parameter");
    return;
  }
  s->state = Lwm2mRegistrationState_RegisterFailedRetry;
  s->attempts++;
  s->lastAttempt = now_ms();
  if (custom_mode(context) == 0 && block_u8(context, LWM2M_BLOCK_SKIP_VZW_REPO) == 2 &&
      s->shortServerId == kRepositoryServer) {
    LWM2M_INFO("SKIP Registration to REPO server (forever)");
    s->state = Lwm2mRegistrationState_NotRegistered;
    s->srvInfoSent = 0;
    return;
  }
  char uri[kUriBytes] = {};
  char *payload = nullptr;
  uint16_t index = 0;
  if (Lwm2m_ResolveServerAddress(context, s->shortServerId, &index) != 0) {
    if (s->shortServerId != 0)
      LWM2M_INFO("Registration: network address not yet resolved. %d (%d)", (int)s->shortServerId,
                 (int)Lwm2mCore_GetBootstrapState(context));
    s->srvInfoSent = 0;
    LWM2M_INFO("Change status to RegisterFailedRetry. Attempts %d", (int)s->attempts);
  } else if (Lwm2m_GetServerURI(context, s->shortServerId, uri, sizeof uri) <= 0) {
    LWM2M_ERROR("Registration: Server URI is not specified");
    s->state = Lwm2mRegistrationState_RegisterFailed;
    s->srvInfoSent = 0;
  } else if (!(payload = static_cast<char *>(ymra_os_calloc(LWM2M_REG_PAYLOAD_BYTES)))) {
    LWM2M_ERROR("Registration fail, memory allocation error");
  } else {
    if (Lwm2mServer_SyncSecurityInfo(context, s->shortServerId) != 0)
      LWM2M_ERROR("Failed sync between Server and security object - shsid %d", (int)s->shortServerId);
    char query[LWM2M_REG_QUERY_BYTES] = {};
    Lwm2m_BuildRegistrationQuery(context, s->shortServerId, query, sizeof query);
    bool truncated = false;
    Lwm2mCore_GetObjectLinks(context, "/", payload, LWM2M_REG_PAYLOAD_BYTES, true, &truncated);
    Lwm2mCore_GetPort()->free_observations_of_server(context, s->shortServerId);
    char path[kUriBytes + 4 + LWM2M_REG_QUERY_BYTES];
    std::snprintf(path, sizeof path, "%s%s%s", uri, "/rd", query);
    s->context = context;
    if (Lwm2mServer_RemoveNackMid(context, s->shortServerId, 0) != 0)
      LWM2M_ERROR("NACK mid list not removed, server %hu", static_cast<unsigned short>(s->shortServerId));
    const uint16_t mid = post(s, path, LWM2M_CT_LINK_FORMAT, payload, HandleRegisterResponse);
    if (mid < 1) {
      LWM2M_ERROR("Post Request fail. Invalid msgID %d", (int)mid);
    } else {
      remember_mid(context, mid);
      s->state = Lwm2mRegistrationState_Registering;
      ostrel_lwm2m_utils_debug_urc("REGISTERING", s->shortServerId);
      if (Lwm2mServer_AddNackMid(context, s->shortServerId, mid) != 0) LWM2M_ERROR("msgID %d not added", (int)mid);
    }
  }
  store(s);
  ymra_os_free(payload);
}

void Lwm2m_SendRegistrationUpdate(Lwm2mContext *context, Lwm2mServerInfo *s) {
  if (!context || !s) return;
  s->updateMarkedInFlight = 0;  // this Update carries every mark so far
  const int32_t lifetime = s->lifetime;
  const int32_t dtls = Lwm2mCore_checkForDTLSResume(context, s->shortServerId, 1);
  if (dtls != 0)
    LWM2M_ERROR("Check for DTLS session resume failed. shsid %d RES %d", (int)s->shortServerId, (int)dtls);
  char uri[kUriBytes] = {};
  Lwm2m_GetServerURI(context, s->shortServerId, uri, sizeof uri);
  char query[LWM2M_REG_QUERY_BYTES] = {};
  if (s->updateReasons & LWM2M_UPDATE_LIFETIME)
    std::snprintf(query, sizeof query, "?lt=%d", (int)(lifetime > 0 ? lifetime : kUpdateLifetimeDefaultS));
  if (s->updateReasons & LWM2M_UPDATE_BINDING) {
    const size_t used = std::strlen(query);
    Lwm2m_AppendBinding(context, s->shortServerId, query + used, uint32_t(sizeof query - used), used ? '&' : '?');
  }
  auto *payload = static_cast<char *>(ymra_os_calloc(LWM2M_REG_PAYLOAD_BYTES));
  if (!payload) {
    LWM2M_ERROR("Registration update fail, memory allocation error");
    return;
  }
  if (s->updateReasons & LWM2M_UPDATE_OBJECTS) {
    bool truncated = false;
    Lwm2mCore_GetObjectLinks(context, "/", payload, LWM2M_REG_PAYLOAD_BYTES, true, &truncated);
  }
  char path[kUriBytes + LWM2M_SERVER_LOCATION_BYTES + LWM2M_REG_QUERY_BYTES];
  std::snprintf(path, sizeof path, "%s%s%s", uri, s->location, query);
  const uint16_t mid = post(s, path, LWM2M_CT_LINK_FORMAT, payload, HandleRegisterUpdateResponse);
  if (mid < 1) {
    LWM2M_ERROR("Post Request fail, invalid msgID %d", (int)mid);
  } else {
    remember_mid(context, mid);
    s->updateReasonsSent = s->updateReasons;
    s->updateReasons = 0;
    s->lastAttempt = now_ms();
    s->state = Lwm2mRegistrationState_Updating;
    store(s);
    if (Lwm2mServer_AddNackMid(context, s->shortServerId, mid) != 0) LWM2M_ERROR("msgID %d not added", (int)mid);
  }
  ymra_os_free(payload);
}

int32_t Lwm2m_PrepareToSendEvent(Lwm2mServerInfo *s, uint64_t elapsedMs, uint64_t dueMs) {
  if (!s) return -2;
  if (!ostrel_lwm2m_sm_exists()) {
    LWM2M_ERROR("Lwm2m_PrepareToSendEvent failed for SSHID %d with RegStatus %d. SM-ERR", (int)s->shortServerId,
                (int)s->state);
    return -1;
  }
  uint32_t window = 0;
  if (ostrel_lwm2m_sm_get_param(1, &window) != 0) {
    LWM2M_ERROR("Lwm2m_PrepareToSendEvent failed for SSHID %d with RegStatus %d. SM-GET-ERR", (int)s->shortServerId,
                (int)s->state);
    return -1;
  }
  uint32_t event;
  switch (s->state) {
    case Lwm2mRegistrationState_Register: event = LWM2M_SRV_REGISTRATION; break;
    case Lwm2mRegistrationState_Registered:
    case Lwm2mRegistrationState_UpdateTimedOut:
    case Lwm2mRegistrationState_UpdateFailed: event = LWM2M_SRV_UPDATE; break;
    case Lwm2mRegistrationState_Deregister: event = LWM2M_SRV_DEREGISTRATION; break;
    case Lwm2mRegistrationState_SuspendRequested: event = LWM2M_SRV_SUSPENSION; break;
    case Lwm2mRegistrationState_Suspended:
    case Lwm2mRegistrationState_Deregistered: event = LWM2M_SRV_REREGISTRATION; break;
    default:
      LWM2M_ERROR("Lwm2m_PrepareToSendEvent failed for SSHID %d with RegStatus %d. UNK-EVT", (int)s->shortServerId,
                  (int)s->state);
      return -1;
  }
  if (int64_t(elapsedMs) + int64_t(window) * 1000 >= int64_t(dueMs) && !s->srvInfoSent) {
    if (ostrel_lwm2m_send_srv_info(s, event) != 0) {
      LWM2M_ERROR("Lwm2m_PrepareToSendEvent for SSHID %d with RegStatus %d. SRVINFO-EVT", (int)s->shortServerId,
                  (int)s->state);
      return -1;
    }
    s->srvInfoSent = 1;
    if (event == LWM2M_SRV_UPDATE) s->updatePending = 1;
  }
  return 0;
}

void Lwm2m_SetUpdateRegistration(Lwm2mContext *context) {
  if (!context) {
    LWM2M_ERROR("Lwm2m_SetUpdateRegistration fails. INVALID CONTEXT!");
    return;
  }
  if (Lwm2mCore_GetBootstrapState(context) != LWM2M_BS_BOOTSTRAPPED) return;
  Lwm2mList *list = Lwm2mCore_GetServerList(context);
  for (Lwm2mList *p = list->next; p != list; p = p->next) {
    Lwm2mServerInfo *s = server_of(p);
    if (s->shortServerId != 0 && s->shortServerId != 65535) s->updatePending = 1;
  }
}

int32_t Lwm2m_ForceRegistrationUpdate(Lwm2mContext *context, int32_t shortServerId) {
  Lwm2mServerInfo *s =
      shortServerId >= 1 && shortServerId <= 65535 ? Lwm2mServer_LookupInfo(context, shortServerId) : nullptr;
  if (!s) {
    LWM2M_ERROR("Force registration update for shsid %d failed", (int)shortServerId);
    return -1;
  }
  if (!s->updateOngoing) Lwm2m_SendRegistrationUpdate(context, s);
  return 0;
}

int32_t Lwm2m_GetRemainingUpdateTime(Lwm2mContext *context, uint64_t *out) {
  Lwm2mList *list = context ? Lwm2mCore_GetServerList(context) : nullptr;
  int32_t rc = -1;
  if (list && out && Lwm2mList_Count(list) == 1) {
    const Lwm2mServerInfo *s = server_of(list->next);
    if (s->state == Lwm2mRegistrationState_Registered) {
      const uint64_t interval = Lwm2m_GetUpdateInterval(s->lifetime, uint32_t(Lwm2mCore_GetAgentId(context)));
      const uint64_t elapsed = since(now_ms(), s->lastAttempt);
      *out = interval > elapsed ? interval - elapsed : 0;
      rc = 0;
    }
  }
  if (rc) LWM2M_ERROR("Failed retrieving remaining time. RES %d", (int)rc);
  return rc;
}

int32_t Lwm2m_IsDeregistrationOngoing(Lwm2mContext *context, uint8_t *flag) {
  if (!context || !flag) return -2;
  *flag = 0;
  bool any = false;
  Lwm2mList *list = Lwm2mCore_GetServerList(context);
  for (Lwm2mList *p = list->next; p != list; p = p->next) {
    const Lwm2mServerInfo *s = server_of(p);
    if (s->shortServerId == 65535) continue;
    any = true;
    if (s->state == Lwm2mRegistrationState_Deregistering) *flag = 1;
  }
  if (!any) {
    LWM2M_ERROR("Failed with code %d", -1);
    return -1;
  }
  return 0;
}

int32_t Lwm2m_IsRegistrationActive(Lwm2mContext *context, uint8_t *flag) {
  if (!context || !flag) return -2;
  *flag = 0;
  Lwm2mList *list = Lwm2mCore_GetServerList(context);
  if (Lwm2mList_IsEmpty(list)) return -1;
  for (Lwm2mList *p = list->next; p != list; p = p->next) {
    const Lwm2mServerInfo *s = server_of(p);
    if (s->state != Lwm2mRegistrationState_NotRegistered && s->state != Lwm2mRegistrationState_Deregistered) *flag = 1;
  }
  return 0;
}

int32_t Lwm2m_GetClientRegistrationStatus(Lwm2mContext *context) {
  if (!context) return -1;
  int32_t value = -1;
  Lwm2mList *list = Lwm2mCore_GetServerList(context);
  for (Lwm2mList *p = list->next; p != list; p = p->next) {
    const Lwm2mServerInfo *s = server_of(p);
    if (s->shortServerId == 65535) continue;
    switch (s->state) {
      case 0: case 4: case 5:
        if (value == -1) value = 2;
        break;
      case 1: case 2:
        if (value != 4 && value != 5) value = 3;
        break;
      case 3: case 8: value = 4; break;
      case 6: case 7:
        if (value != 4) value = 5;
        break;
      default:
        if (value == -1) value = 0;
        break;
    }
  }
  return value;
}

void Lwm2m_StoreRegistrationPersistency(Lwm2mServerInfo *s) {
  if (!s || !s->context) return;
  const int32_t rc = Lwm2mServer_StoreRegistrationActivity(s->context, s->shortServerId);
  if (rc != 0)
    LWM2M_ERROR("Store registration persistency for SHSID %d failed. ERROR %d", (int)s->shortServerId, (int)rc);
}

uint64_t Lwm2m_GetUpdateInterval(int32_t lifetimeS, uint32_t agent) {
  if (!ostrel_lwm2m_cc_check_task(agent, 0)) return 0;
  const uint64_t lt = lifetimeS > 0 ? uint64_t(lifetimeS) : 0;
  if (lt < 61) return agent == 2 ? lt * 750 : lt * 500;
  if (lt <= 250) return (lt - 30) * 1000;
  if (lt <= 3600) return lt * 920;
  return (lt - 300) * 1000;
}

uint64_t Lwm2m_GetRegistrationTimeout(Lwm2mContext *context) {
  if (!context) {
    LWM2M_INFO("NULL context, using default value %d", (int)LWM2M_REG_DEFAULT_TIMEOUT_MS);
    return LWM2M_REG_DEFAULT_TIMEOUT_MS;
  }
  uint32_t seconds = 0;
  auto *handle = static_cast<CoapHandle *>(Lwm2mCore_GetCoapContext(context));
  const int32_t rc = handle ? coap_GetTransactionTimeout(handle, &seconds) : -1;
  if (rc != 0 || seconds == 0) {
    LWM2M_INFO("res %d, tTimeout %d, using default value %d", (int)rc, (int)seconds, (int)LWM2M_REG_DEFAULT_TIMEOUT_MS);
    return LWM2M_REG_DEFAULT_TIMEOUT_MS;
  }
  return uint64_t(seconds) * 1000u;
}

uint64_t Lwm2m_GetRetryDelay(Lwm2mContext *context, int32_t attempts) {
  const uint64_t timeout = Lwm2m_GetRegistrationTimeout(context);
  return attempts <= 0 ? timeout : timeout * kRetryMultipliers[attempts % 5];
}

const char *Lwm2m_GetRegStateName(int32_t state) {
  static constexpr const char *kNames[] = {"NOT REG",       "REG TO DO",       "REG ONGOING", "REG OK",
                                           "DEREG TO DO",   "DEREG ONGOING",   "REG FAILED",  "RETRY REG",
                                           "UPDATING REG",  "REG UPDATE TO DO", "SUSPEND TO DO", "SUSPEND ONGOING",
                                           "SUSPENDED",     "REG UPDATE TO DO", "DEREGISTERED"};
  return state >= 0 && state <= 14 ? kNames[state] : "---";
}

void Lwm2m_SetCarrierServerStatus(Lwm2mServerInfo *s, uint8_t registered) {
  if (!s || !s->context || custom_mode(s->context) != 0) return;
  const int32_t instance = s->shortServerId == 101 ? 2 : s->shortServerId == 102 ? 1 : s->shortServerId == 1000 ? 3 : -1;
  if (instance < 0) return;
  Lwm2mCore_WriteServerCustomFlag(s->context, instance, registered);
}

void Lwm2m_BuildRegistrationQuery(Lwm2mContext *context, int32_t shortServerId, char *buffer, uint32_t capacity) {
  if (!buffer || capacity == 0) return;
  buffer[0] = 0;
  char name[LWM2M_ENDPOINT_NAME_MAX + 1] = {};
  Lwm2mCore_GetEndPointName(context, name);
  char part[LWM2M_ENDPOINT_NAME_MAX + 8];
  std::snprintf(part, sizeof part, "?ep=%s", name);
  if (!append(buffer, capacity, part)) return;
  const int32_t lifetime = Lwm2mServer_GetLifetime(context, shortServerId);
  if (lifetime > 0) {
    std::snprintf(part, sizeof part, "&lt=%d", (int)lifetime);
    append(buffer, capacity, part);
  }
  const size_t used = std::strlen(buffer);
  Lwm2m_AppendBinding(context, shortServerId, buffer + used, uint32_t(capacity - used), '&');
  std::snprintf(part, sizeof part, "&lwm2m=%s", LWM2M_VERSION_TEXT);
  append(buffer, capacity, part);
  if (block_u8(context, LWM2M_BLOCK_SMS_IN_REG) == 1) {
    char msisdn[LWM2M_MSISDN_MAX + 1] = {};
    if (ostrel_lwm2m_utils_get_msisdn(msisdn, sizeof msisdn, 0) == 0 && msisdn[0]) {
      std::snprintf(part, sizeof part, "&sms=%s", msisdn);
      append(buffer, capacity, part);
    }
  }
}

int32_t Lwm2m_AppendBinding(Lwm2mContext *context, int32_t shortServerId, char *buffer, uint32_t capacity,
                            char separator) {
  char binding[LWM2M_SERVER_BINDING_BYTES + 1] = {};
  if (!buffer || Lwm2mServer_GetBinding(context, shortServerId, binding, sizeof binding) <= 0) {
    LWM2M_ERROR("binding mode not specified\n");
    return -1;
  }
  const int n = std::snprintf(nullptr, 0, "%cb=%s", separator, binding);
  if (n < 0 || uint32_t(n) >= capacity) return -1;
  return std::snprintf(buffer, capacity, "%cb=%s", separator, binding);
}

void Lwm2m_SendDeregister(Lwm2mContext *context, Lwm2mServerInfo *s) {
  if (!s) {
    LWM2M_ERROR("Deregister failed. INVALID ARGS");
    return;
  }
  if (!s->location[0] || strcasecmp(s->location, LWM2M_INVALID_LOCATION) == 0) {
    LWM2M_INFO("Deregistered for Location value");
    s->state = Lwm2mRegistrationState_NotRegistered;
    s->updatePending = 0;
  } else {
    const int32_t dtls = Lwm2mCore_checkForDTLSResume(context, s->shortServerId, 0);
    if (dtls != 0)
      LWM2M_ERROR("Check for DTLS session resume failed. shsid %d RES %d", (int)s->shortServerId, (int)dtls);
    char uri[kUriBytes] = {};
    Lwm2m_GetServerURI(context, s->shortServerId, uri, sizeof uri);
    char target[kUriBytes + LWM2M_SERVER_LOCATION_BYTES + 1];
    std::snprintf(target, sizeof target, s->location[0] == '/' ? "%s%s" : "%s/%s", uri, s->location);
    const uint16_t mid = coap_createCoapDeleteRequest(s, target, HandleDeregisterResponse,
                                                      s->socketIndex < 0 ? 0 : s->socketIndex);
    if (mid < 1) {
      LWM2M_ERROR("Delete Request fail, invalid msgID %d", (int)mid);
    } else {
      remember_mid(context, mid);
      s->state = s->state == Lwm2mRegistrationState_SuspendRequested ? Lwm2mRegistrationState_Suspending
                                                                      : Lwm2mRegistrationState_Deregistering;
      if (Lwm2mServer_AddNackMid(context, s->shortServerId, mid) != 0) LWM2M_ERROR("msgID %d not added", (int)mid);
    }
  }
  Lwm2mCore_GetPort()->free_observations_of_server(context, s->shortServerId);
  store(s);
}

int32_t Lwm2m_ResolveServerAddress(Lwm2mContext *context, int32_t shortServerId, uint16_t *socketIndex) {
  char uri[kUriBytes] = {};
  if (!context || !socketIndex || Lwm2m_GetServerURI(context, shortServerId, uri, sizeof uri) <= 0) return -1;
  // A bracketed host is an IPv6 literal: the IPv6 socket (index 1).
  const int32_t ipv6 = std::strchr(uri, '[') ? 1 : 0;
  NetworkAddress *a = NetworkAddress_FromUri(uri, int32_t(std::strlen(uri)), ipv6);
  if (!a) return -1;
  hold_address(context, shortServerId, a);
  Lwm2mAddress address{};
  NetworkAddress_ToLwm2m(&a->address, &address);
  *socketIndex = address.family == LWM2M_AF_INET6 ? 1 : 0;
  const int32_t instance = Lwm2mSecurity_GetInstanceByShortServerId(context, shortServerId);
  if (instance >= 0) {
    Lwm2mSecurity_SetResolvedAddress(context, instance, &address, 0);
    Lwm2mSecurity_SetResolvedAddress(context, instance, &address, 1);
  }
  if (Lwm2mServer_LookupInfo(context, shortServerId)) Lwm2mServer_SetSocketIndex(context, shortServerId, *socketIndex);
  return 0;
}

int32_t Lwm2m_ReleaseServerAddress(Lwm2mContext *context, const char *uri) {
  int32_t released = 0;
  for (HeldAddress &h : g_held)
    if (h.address && h.context == context && (!uri || std::strcmp(h.uri, uri) == 0)) {
      NetworkAddress_Free(&h.address);
      h = HeldAddress{};
      released++;
    }
  return released;
}

}  // extern "C"
