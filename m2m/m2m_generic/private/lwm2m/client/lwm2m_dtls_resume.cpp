// The DTLS session resume before a send to a server and the address work
// it rests on (lwm2m_dtls.h).
//
// Resume decision: a server silent for longer than the agent's DTLS
// timeout (dtls_timeout, 60 s by default; one of 30 s or more is shortened
// by 10 s), or last heard before the agent's data connection last came up,
// gets its session resumed (an abbreviated handshake on the stored
// session) before the next message goes, unless its registration is being
// updated or a resume was forced in the last 5 s. Agents 0 to 2 resume;
// agents 3 and 4 cannot and get a full handshake. Agents 1, 3 and 4 then
// send a registration update whatever the handshake did, unless the call
// is itself a registration operation. A server named "coap" has no
// session: nothing is done for it.
//
// Addresses: a server's URI is resolved for the socket index in use (0
// IPv4, 1 IPv6); when it does not resolve there the agent's sockets are
// walked and the last index that resolved becomes the one in use.
//
// Decisions:
//  - The address a forced full handshake resolved is released as a
//    resumed one's is (a reference left taken would keep the cached
//    address, and its key, for good).
//  - Dropping a cached address takes it out of the cache and leaves the
//    record to its holders, rather than freeing it under them.
#include <cstring>

#include "lwm2m_client.h"
#include "lwm2m_coap.h"
#include "lwm2m_dtls.h"
#include "lwm2m_network.h"
#include "lwm2m_objects.h"
#include "ostrel_lwm2m_carrier_config.h"
#include "ostrel_lwm2m_connectivity.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_utils.h"

namespace {

constexpr char kLwm2mSrc[] = "lwm2m_client_core";
constexpr int32_t kDefaultTimeoutS = 60;
constexpr uint64_t kLongTimeoutMs = 30000, kShorteningMs = 10000;
constexpr uint64_t kResumeGapMs = 5000;
constexpr int32_t kUriBytes = 256;
constexpr int32_t kKeyRoom = 255;
constexpr uint16_t kNoIndex = 0xFFFF;
constexpr int32_t kSockets = 2;

// Agents 3 and 4 keep no session to resume.
bool resume_supported(int32_t agent) { return agent >= 0 && agent <= 2; }

// When the calling agent's data connection last came up (0 unknown).
uint64_t activation_ms() {
  uint64_t t = 0;
  const uint8_t cid = ostrel_lwm2m_get_task_ctx_id(0);
  if (ostrel_lwm2m_utils_pdp_get_last_action_time(cid, 1, &t) != 0) return 0;
  return t;
}

int32_t index_in_use(Lwm2mContext *c, int32_t ssid) {
  uint16_t i = kNoIndex;
  if (ssid == 0) i = Lwm2mCore_GetBootstrapSocketIndex(c);
  else if (Lwm2mServer_GetSocketIndex(c, ssid, &i) != 0) i = kNoIndex;
  return i == kNoIndex ? -1 : int32_t(i);
}

void set_index_in_use(Lwm2mContext *c, int32_t ssid, int32_t index) {
  if (ssid == 0) Lwm2mCore_SetBootstrapSocketIndex(c, uint16_t(index));
  else Lwm2mServer_SetSocketIndex(c, ssid, index);
}

}  // namespace

extern "C" {

int32_t Lwm2mCore_ResolveSecurityAddress(Lwm2mContext *context, int32_t shortServerId, int32_t socketIndex) {
  if (!context || socketIndex < 0) return -2;
  Lwm2mSecurityInfo *s = Lwm2mSecurity_LookupByShortServerId(context, shortServerId);
  if (!s || !s->serverUri[0]) {
    LWM2M_ERROR("Invalid Server%s", s ? " URI" : "");
    return -1;
  }
  if (socketIndex < kSockets && s->addressValid[socketIndex]) return 0;
  LWM2M_LOG(2u, "resolving network address for server %s, socket index %d", s->serverUri, int(socketIndex));
  NetworkAddress *a = NetworkAddress_FromUri(s->serverUri, int32_t(strnlen(s->serverUri, sizeof s->serverUri)),
                                             socketIndex != 0);
  if (!a) {
    LWM2M_ERROR("Failed resolving network address for context %p shsid %d and index %d. ERR %d",
                static_cast<void *>(context), int(shortServerId), int(socketIndex), -1);
    return -1;
  }
  Lwm2mAddress address{};
  NetworkAddress_ToLwm2m(&a->address, &address);
  NetworkAddress_Free(&a);
  if (socketIndex < kSockets) Lwm2mSecurity_SetResolvedAddress(context, s->instanceId, &address, socketIndex);
  return 0;
}

int32_t Lwm2mCore_ResolveServerAddress(Lwm2mContext *context, int32_t shortServerId, int16_t *socketIndex) {
  if (!context) return -2;
  int32_t rc = -1;
  const int32_t current = index_in_use(context, shortServerId);
  if (current != -1 && Lwm2mCore_ResolveSecurityAddress(context, shortServerId, current) == 0) {
    rc = 0;
  } else {
    // Walk the agent's sockets from the one in use until the walk comes
    // back to where it started; the last index that resolved is taken.
    const uint32_t task = ostrel_lwm2m_task_slot_find(0);
    int32_t index = current, first = -2, resolved = -1;
    for (int32_t step = 0; step <= kSockets; step++) {
      const int32_t sw = coap_NetworkSocketSwitch(task, &index, 0);
      if (sw != 0) {
        LWM2M_LOG(2u, "coap_NetworkSocketSwitch ret %d, taskID %d, socketId %d", int(sw), int(task), int(index));
        break;
      }
      if (index == first) break;
      if (first == -2) first = index;
      if (Lwm2mCore_ResolveSecurityAddress(context, shortServerId, index) == 0) resolved = index;
    }
    if (resolved >= 0) {
      set_index_in_use(context, shortServerId, resolved);
      rc = 0;
    }
  }
  if (rc == 0 && socketIndex) *socketIndex = int16_t(index_in_use(context, shortServerId));
  if (rc != 0)
    LWM2M_ERROR("Failed resolving network address: context %p, shsid %d. ERR %d", static_cast<void *>(context),
                int(shortServerId), int(rc));
  return rc;
}

int32_t Lwm2mCore_VerifyDTLSKeys(Lwm2mContext *context, int32_t shortServerId, NetworkAddress *address) {
  if (!context || !address) {
    LWM2M_ERROR("Verify DTLS keys setup failed. RES %d", -2);
    return -2;
  }
  int32_t has = 0;
  if (NetworkAddress_HasPSK(address, &has) == 0 && has) return 0;
  auto *identity = static_cast<uint8_t *>(ymra_os_calloc(kKeyRoom));
  auto *key = static_cast<uint8_t *>(ymra_os_calloc(kKeyRoom));
  int32_t rc = 0;
  if (!identity || !key) {
    rc = -1;
  } else {
    const int32_t il = Lwm2mSecurity_GetIdentity(context, shortServerId, identity, kKeyRoom);
    const int32_t kl = Lwm2mSecurity_GetSecretKey(context, shortServerId, key, kKeyRoom);
    if (il > 0 && kl > 0)
      NetworkAddress_SetPSK(address, reinterpret_cast<const char *>(identity), il, reinterpret_cast<const char *>(key),
                            kl);
  }
  if (key) std::memset(key, 0, kKeyRoom);
  if (identity) ymra_os_free(identity);
  if (key) ymra_os_free(key);
  if (rc != 0) LWM2M_ERROR("Verify DTLS keys setup failed. RES %d", int(rc));
  return rc;
}

int32_t Lwm2mCore_ForceHSResume(Lwm2mContext *context, const char *uri, int32_t shortServerId, int32_t useSocket,
                                int32_t socketIndex) {
  (void)useSocket;  // the DTLS layer keeps the socket of each session's last send
  if (!uri || socketIndex < 0) return -2;
  NetworkAddress *a = NetworkAddress_FromUri(uri, int32_t(strnlen(uri, kUriBytes)), socketIndex != 0);
  if (!a) return -1;
  LWM2M_LOG(2u, "Forcing HSResume for %s", uri);
  Lwm2mCore_VerifyDTLSKeys(context, shortServerId, a);
  int32_t rc;
  if (resume_supported(Lwm2mCore_GetAgentId(context))) {
    LWM2M_INFO("Forcing resume");
    rc = NetworkAddress_ForceDTLSResume(a);
  } else {
    LWM2M_INFO("Resume not supported, forcing full handshake instead");
    rc = NetworkAddress_ForceFullHandshake(a);
  }
  NetworkAddress_Free(&a);
  if (rc != 0) LWM2M_ERROR("Lwm2mCore force HS resume failed. ERR %d", int(rc));
  return rc;
}

int32_t Lwm2mCore_GetHandshakeInfo(const char *uri, uint8_t info[52], int32_t socketIndex) {
  bool zero = info != nullptr;
  for (int32_t i = 0; zero && i < 52; i++) zero = info[i] == 0;
  if (!uri || !zero || socketIndex < 0) {
    LWM2M_ERROR("Lwm2mCore_GetHandshakeInfo failed. INVALID ARGS");
    return -2;
  }
  NetworkAddress *a = NetworkAddress_FromUri(uri, int32_t(strnlen(uri, kUriBytes)), socketIndex != 0);
  if (!a) {
    LWM2M_ERROR("Lwm2mCore_GetHandshakeInfo failed. ERROR %d", -1);
    return -1;
  }
  const int32_t rc = NetworkAddress_GetHandshakeInfo(a, info);
  NetworkAddress_Free(&a);
  if (rc != 0) LWM2M_ERROR("Lwm2mCore_GetHandshakeInfo failed. ERROR %d", int(rc));
  return rc;
}

int32_t Lwm2mCore_GetHandshakeSecret(const char *uri, uint8_t master[48], int32_t socketIndex) {
  if (!uri || !master || socketIndex < 0) return -2;
  NetworkAddress *a = NetworkAddress_FromUri(uri, int32_t(strnlen(uri, kUriBytes)), socketIndex != 0);
  if (!a) return -1;
  const int32_t rc = DTLS_GetSessionSecret(a, master);
  NetworkAddress_Free(&a);
  return rc;
}

int32_t Lwm2mCore_ResetAddress(const char *uri, int32_t socketIndex) {
  if (!uri) {
    LWM2M_ERROR("Reset address failed. ERR %d", -2);
    return -2;
  }
  const size_t n = strnlen(uri, kUriBytes);
  if (n < 1 || n > 255) {
    LWM2M_ERROR("Reset address failed. ERR %d", -1);
    return -1;
  }
  // Out of the cache only: a pending request or a registration may still
  // hold the record, and freeing it under them would leave them a freed
  // one; it goes with its last holder.
  NetworkAddress_Uncache(NetworkAddress_Lookup(uri, int32_t(n), socketIndex != 0));
  return 0;
}

int32_t Lwm2mCore_checkForDTLSResume(Lwm2mContext *context, int32_t shortServerId, int32_t registration) {
  if (!context) return -2;
  if (ostrel_lwm2m_get_net_status() == 0) return -3;
  uint64_t last = 0;
  if (Lwm2mServer_GetLastActivity(context, shortServerId, &last) != 0) return -2;
  const int32_t agent = Lwm2mCore_GetAgentId(context);
  const uint64_t activated = activation_ms();
  const uint64_t now = Lwm2mCore_GetMsFromEpoch();
  const uint64_t elapsed = now > last ? now - last : 0;
  int32_t seconds = kDefaultTimeoutS;
  if (agent < 0 || ostrel_lwm2m_cc_get_dtls_timeout(uint32_t(agent), &seconds) != 0) seconds = kDefaultTimeoutS;
  uint64_t timeout = seconds > 0 ? uint64_t(seconds) * 1000u : 0;
  if (timeout >= kLongTimeoutMs) timeout -= kShorteningMs;
  const bool updating = Lwm2mServer_IsUpdating(context, shortServerId) != 0;
  LWM2M_LOG(3u, "Lwm2mCore_checkForDTLSResume: isRegOperation %d isRegUpdOngoing %d", int(registration),
            int(updating));
  if (timeout == 0 || updating || (elapsed <= timeout && last >= activated)) {
    LWM2M_LOG(4u, "Skip DTLS session resume for SHSID %d. LastActivity %llu -IsRegOngoing %s - TOUT %u",
              int(shortServerId), static_cast<unsigned long long>(elapsed), updating ? "T" : "F", unsigned(timeout));
    return 0;
  }
  uint64_t resumed = 0;
  if (Lwm2mServer_GetLastResume(context, shortServerId, &resumed) != 0) resumed = now - kResumeGapMs;
  if (now - resumed <= kResumeGapMs) return 0;
  char uri[kUriBytes] = {};
  Lwm2m_GetServerURI(context, shortServerId, uri, sizeof uri);
  const size_t length = strnlen(uri, sizeof uri);
  if (length == 0 || length > 255) {
    LWM2M_LOG(2u, "Invalid URL");
    return -1;
  }
  if (std::strncmp(uri, "coaps:", 6) != 0) return 0;
  int16_t index = 0;
  if (Lwm2mCore_ResolveServerAddress(context, shortServerId, &index) != 0) return -1;
  const int32_t rc = Lwm2mCore_ForceHSResume(context, uri, shortServerId, 0, index);
  if (rc != 0) LWM2M_ERROR("HSResume force failed");
  else Lwm2mServer_SetLastResume(context, shortServerId, now);
  if ((!resume_supported(agent) || agent == 1) && !registration) {
    LWM2M_LOG(2u, "Forcing regUpdate for %d", int(shortServerId));
    if (Lwm2m_ForceRegistrationUpdate(context, shortServerId) != 0) LWM2M_LOG(2u, "RegUpdate force failed");
  }
  if (rc != 0)
    LWM2M_ERROR("Failed to verify resume condition for notify (shsid %d). RES %d", int(shortServerId), int(rc));
  return rc;
}

}  // extern "C"
