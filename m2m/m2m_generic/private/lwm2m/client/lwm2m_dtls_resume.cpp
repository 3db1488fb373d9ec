// The DTLS session resume before a send to a server (lwm2m_client.h):
// a server silent for longer than the agent's DTLS timeout (dtls_timeout,
// 60 s by default; one of 30 s or more is shortened by 10 s) gets its
// session resumed (an abbreviated handshake on the stored session) before
// the next message goes, unless its registration is being updated or a
// resume was forced in the last 5 s. A server named "coap" has no session:
// nothing is done for it.
#include <cstring>

#include "lwm2m_client.h"
#include "lwm2m_dtls.h"
#include "lwm2m_network.h"
#include "lwm2m_objects.h"
#include "ostrel_lwm2m_carrier_config.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_utils.h"

namespace {

constexpr char kLwm2mSrc[] = "lwm2m_client_core";
constexpr int32_t kDefaultTimeoutS = 60;
constexpr uint64_t kLongTimeoutMs = 30000, kShorteningMs = 10000;
constexpr uint64_t kResumeGapMs = 5000;
constexpr int32_t kUriBytes = 256;

}  // namespace

extern "C" {

int32_t Lwm2mCore_checkForDTLSResume(Lwm2mContext *context, int32_t shortServerId, int32_t registration) {
  if (!context) return -2;
  if (ostrel_lwm2m_get_net_status() == 0) return -3;
  uint64_t last = 0;
  if (Lwm2mServer_GetLastActivity(context, shortServerId, &last) != 0) return -2;
  const int32_t agent = Lwm2mCore_GetAgentId(context);
  const uint64_t now = Lwm2mCore_GetMsFromEpoch();
  const uint64_t elapsed = now > last ? now - last : 0;
  int32_t seconds = kDefaultTimeoutS;
  if (agent < 0 || ostrel_lwm2m_cc_get_dtls_timeout(uint32_t(agent), &seconds) != 0) seconds = kDefaultTimeoutS;
  uint64_t timeout = seconds > 0 ? uint64_t(seconds) * 1000u : 0;
  if (timeout >= kLongTimeoutMs) timeout -= kShorteningMs;
  const bool updating = Lwm2mServer_IsUpdating(context, shortServerId) != 0;
  LWM2M_LOG(3u, "Lwm2mCore_checkForDTLSResume: isRegOperation %d isRegUpdOngoing %d", int(registration),
            int(updating));
  if (timeout == 0 || updating || elapsed <= timeout) {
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
  NetworkAddress *address = NetworkAddress_FromUri(uri, int32_t(length), 0);
  if (!address) {
    LWM2M_ERROR("Failed resolving network address: context %p, shsid %d. ERR %d", static_cast<void *>(context),
                int(shortServerId), -1);
    return -1;
  }
  LWM2M_LOG(2u, "Forcing HSResume for %s", uri);
  const int32_t rc = NetworkAddress_ForceDTLSResume(address);
  NetworkAddress_Free(&address);
  if (rc != 0) {
    LWM2M_ERROR("HSResume force failed");
    LWM2M_ERROR("Failed to verify resume condition for notify (shsid %d). RES %d", int(shortServerId), int(rc));
    return rc;
  }
  Lwm2mServer_SetLastResume(context, shortServerId, now);
  return 0;
}

}  // extern "C"
