// The location engine's data call: synchronous bring-up and tear-down
// over the data service's events, and name resolution on the call.
//
// Shared state (one set for every LocNetIface): the start and stop state
// mutexes with their conditions and the five status words. Lock order:
// the connect (or disconnect) gate, then the start (or stop) mutex; the
// event handler takes the start mutex, then (separately) the stop mutex,
// never a gate. The callback runs with no lock held.
#include "loc_net_iface.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "dss.h"
#include "loc_db.h"
#include "loc_msgq.h"
#include "loc_util.h"
#include "msg.h"
#include "net_utils.h"
#include "time_genoff.h"
#include "timer.h"
#include "zelt.h"

#define NET_LOG(...) MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, __VA_ARGS__)

namespace {

constexpr int kDssEventUp = 1;
constexpr int kDssEventDown = 2;
constexpr uint32_t kDnsRetryPauseMs = 1000;
constexpr uint16_t kFamilyV4 = 2, kFamilyV6 = 3, kFamilyBoth = 4, kFamilyCallBound = 11;

struct Shared {
  zelt_mutex_t connectGate{}, disconnectGate{};
  zelt_mutex_t startMutex{}, stopMutex{};
  zelt_cond startCond{}, stopCond{};
  bool stopWaiting = false, stopDone = false;
  bool startWaiting = false, startConnected = false, startFailed = false;
  Shared() {
    zelt_pimutex_init(&connectGate);
    zelt_pimutex_init(&disconnectGate);
    zelt_pimutex_init(&startMutex);
    zelt_pimutex_init(&stopMutex);
    zelt_sem_init(&startCond);
    zelt_sem_init(&stopCond);
  }
};

Shared &shared() {
  static Shared s;
  return s;
}

// Waits on cond (mutex held) until *flag clears or seconds pass.
void waitWhile(zelt_cond *cond, zelt_mutex_t *mutex, const bool *flag, uint32_t seconds) {
  const uint64_t deadline = time_get_ms() + (uint64_t)seconds * 1000u;
  while (*flag) {
    const uint64_t now = time_get_ms();
    if (now >= deadline) break;
    const uint64_t left_ms = deadline - now;
    loc_cond_timedwait_sec(cond, mutex, (uint32_t)((left_ms + 999) / 1000));
  }
}

int setText(dss_hndl h, int id, const char *text) {
  dss_call_param_value_t v{text, (uint32_t)strlen(text)};
  return dss_set_data_call_param(h, id, &v);
}

int setNumber(dss_hndl h, int id, uint32_t n) {
  dss_call_param_value_t v{nullptr, n};
  return dss_set_data_call_param(h, id, &v);
}

}  // namespace

uint32_t loc_dss_conf_number(const char *key, uint32_t dflt) {
  std::string v;
  if (LocDBIface::get(LOC_DSS_CONF_PATH, key, &v) != 0 || v.empty()) return dflt;
  return (uint32_t)loc_util_string_to_int(v.c_str(), v.size());
}

LocNetIface::LocNetIface(EventCallback callback, void *user) : callback_(callback), user_(user) {
  (void)shared();
}

LocNetIface::~LocNetIface() {
  if (handle_ != 0) tearDown(true);
}

void LocNetIface::releaseHandle() {
  if (handle_ != 0) dss_rel_data_srvc_hndl(handle_);
  handle_ = 0;
}

int LocNetIface::bringUp() {
  Shared &s = shared();
  if (startPending_) return 0;
  if (stopPending_) return -1;
  if (handle_ != 0) {
    s.startConnected = true;
    return 0;
  }
  // The data service needs no initialisation of its own; the byte only
  // records that this object asked once.
  dssInitialised_ = true;
  dss_hndl h = 0;
  if (dss_get_data_srvc_hndl(&LocNetIface::dataCallEvent, this, &h) != 0 || h == 0) {
    NET_LOG("LocNetIface: no data-service handle");
    return -1;
  }
  handle_ = h;
  setNumber(h, PLIX_DSS_CALL_INFO_TECH_PREF_E, 0);
  std::string apn;
  if (LocDBIface::get(LOC_DSS_CONF_PATH, "APN", &apn) == 0 && !apn.empty()) {
    NET_LOG("PLIX_DSS_CALL_INFO_APN_NAME_E = %s", apn.c_str());
    setText(h, PLIX_DSS_CALL_INFO_APN_NAME_E, apn.c_str());
  }
  std::string ipv;
  uint32_t ipFamily = 4;
  family_ = kFamilyV4;
  if (LocDBIface::get(LOC_DSS_CONF_PATH, "IP_VERSION", &ipv) == 0) {
    if (ipv == "6") {
      ipFamily = 6;
      family_ = kFamilyV6;
    } else if (ipv == "10") {
      ipFamily = 10;
      family_ = kFamilyBoth;
    } else if (ipv == "2") {
      ipFamily = 2;
      family_ = kFamilyCallBound;
    }
  }
  setNumber(h, PLIX_DSS_CALL_INFO_IP_VERSION_E, ipFamily);
  if (ipFamily == 2) setNumber(h, PLIX_DSS_CALL_INFO_CALL_OPTION_E, 2);
  dnsRetries_ = loc_dss_conf_number("DNS_RETRY_COUNT", 30);
  dnsTimeoutSec_ = loc_dss_conf_number("DNS_REQ_TIMEOUT_SEC", 2);
  startPending_ = 1;
  if (dss_start_data_call(h) != 0) {
    NET_LOG("LocNetIface: data call start refused");
    startPending_ = 0;
    releaseHandle();
    return -1;
  }
  return 0;
}

int LocNetIface::connect(uint32_t seconds) {
  Shared &s = shared();
  zelt_lock_guard<zelt_mutex_t> gate(&s.connectGate);
  zelt_lock_guard<zelt_mutex_t> lock(&s.startMutex);
  s.startWaiting = true;
  s.startConnected = false;
  s.startFailed = false;
  const int rc = bringUp();
  if (rc == 0 && s.startWaiting && !s.startConnected) waitWhile(&s.startCond, &s.startMutex, &s.startWaiting, seconds);
  if (s.startWaiting && !s.startConnected) {
    // The start time-out: the call may still come up later (its event
    // reaches the callback); the handle stays.
    NET_LOG("LocNetIface: data call start timed out");
    startPending_ = 0;
  }
  s.startWaiting = false;
  if (s.startFailed) releaseHandle();
  int result = -1;
  if (s.startConnected && handle_ != 0) {
    result = 0;
    if (family_ == kFamilyBoth) {
      dss_addr_info_t a{};
      if (dss_get_ip_addr_by_family(handle_, &a, 4) == 0)
        family_ = kFamilyV4;
      else if (dss_get_ip_addr_by_family(handle_, &a, 6) == 0)
        family_ = kFamilyV6;
      else
        family_ = 0;
    }
  }
  return result;
}

int LocNetIface::tearDown(bool immediate) {
  Shared &s = shared();
  if (handle_ == 0) {
    s.stopDone = true;
    return 0;
  }
  if (stopPending_ && !immediate) return 0;
  if (startPending_ && !immediate) return -1;
  stopPending_ = 1;
  if (dss_stop_data_call(handle_) == 0) {
    if (!immediate) return 0;
    releaseHandle();
    stopPending_ = 0;
    return 0;
  }
  NET_LOG("LocNetIface: data call stop failed");
  releaseHandle();
  stopPending_ = 0;
  return -1;
}

int LocNetIface::disconnect(uint32_t seconds) {
  Shared &s = shared();
  zelt_lock_guard<zelt_mutex_t> gate(&s.disconnectGate);
  zelt_lock_guard<zelt_mutex_t> lock(&s.stopMutex);
  s.stopWaiting = true;
  s.stopDone = false;
  const int rc = tearDown(false);
  if (rc == 0 && s.stopWaiting && !s.stopDone) waitWhile(&s.stopCond, &s.stopMutex, &s.stopWaiting, seconds);
  if (s.stopWaiting && !s.stopDone) {
    // The stop time-out: nothing more is awaited from this call.
    NET_LOG("LocNetIface: data call stop timed out");
    startPending_ = 0;
    stopPending_ = 0;
    releaseHandle();
  }
  s.stopWaiting = false;
  if (s.stopDone) {
    releaseHandle();
    return 0;
  }
  return -1;
}

void LocNetIface::dataCallEvent(dss_hndl, void *user, int event, dss_evt_payload_t *) {
  auto *self = static_cast<LocNetIface *>(user);
  if (self == nullptr || self->handle_ == 0) {
    NET_LOG("LocNetIface: event %d without a call", event);
    return;
  }
  Shared &s = shared();
  if (event == kDssEventUp) {
    {
      zelt_lock_guard<zelt_mutex_t> lock(&s.startMutex);
      if (s.startWaiting) {
        s.startWaiting = false;
        s.startConnected = true;
        zelt_cond_signal(&s.startCond);
      }
    }
    if (self->callback_ != nullptr)
      self->callback_(self->user_, 1);
    else
      NET_LOG("LocNetIface: no callback");
    self->startPending_ = 0;
  } else if (event == kDssEventDown) {
    {
      zelt_lock_guard<zelt_mutex_t> lock(&s.startMutex);
      if (s.startWaiting) {
        s.startWaiting = false;
        s.startFailed = true;
        zelt_cond_signal(&s.startCond);
      }
    }
    {
      zelt_lock_guard<zelt_mutex_t> lock(&s.stopMutex);
      if (s.stopWaiting) {
        s.stopWaiting = false;
        s.stopDone = true;
        zelt_cond_signal(&s.stopCond);
      }
    }
    if (self->callback_ != nullptr) self->callback_(self->user_, 0);
    self->startPending_ = 0;
    self->stopPending_ = 0;
  }
}

int LocNetIface::setupDnsServers() {
  if (handle_ == 0) return -1;
  const int fam = family_ == kFamilyV6 ? 6 : 4;
  dss_addr_info_t a{};
  if (dss_get_ip_addr_by_family(handle_, &a, fam) != 0) return -1;
  if (!a.dnsp_addr_valid && !a.dnss_addr_valid) return -1;
  if (plix_Net_DNSc_Command(1) != 0) return -1;
  const int af = fam == 6 ? NET_AF_INET6 : NET_AF_INET;
  const struct {
    uint8_t valid;
    const uint8_t *addr;
    bool primary;
  } servers[2] = {{a.dnsp_addr_valid, a.dnsp_addr, true}, {a.dnss_addr_valid, a.dnss_addr, false}};
  for (const auto &srv : servers) {
    if (!srv.valid) continue;
    char text[50];
    if (inet_ntop(af, srv.addr, text, sizeof text) == nullptr) return -1;
    const int rc = plix_Net_DNSc_Add_Server(text, 0xFFFF, LOC_NET_DNS_IFACE);
    if (rc != 0 && rc != -12)
      NET_LOG("LocNetIface: DNS server %s not added (%d)", text, rc);
    else if (srv.primary)
      NET_LOG("Added Primary DNS Server to DNSc [%s]", text);
    else
      NET_LOG("Added Secondary DNS Server to DNSc [%s]", text);
  }
  if (plix_Net_DNSc_Set_Client_timeout(dnsTimeoutSec_ * 1000u) != 0) NET_LOG("LocNetIface: DNS time-out not set");
  return 0;
}

int LocNetIface::gethostbyname(const char *host, LocNetAddress *out) {
  if (host == nullptr || out == nullptr) return -1;
  NET_LOG("LocNetIface_gethostbyname() [%s]", host);
  const uint16_t family = family_ == kFamilyV6 ? NET_AF_INET6 : NET_AF_INET;
  *out = LocNetAddress{};
  out->family = family;
  if (inet_pton(family, host, &out->addr) == 0) return 0;
  if (setupDnsServers() != 0) return -1;
  bool ok = false;
  for (uint32_t i = 0; i < dnsRetries_ && handle_ != 0; i++) {
    LocNetAddress rec{};
    rec.family = family;
    const int rc = plix_Net_DNSc_Reshost(host, &rec, LOC_NET_DNS_IFACE);
    if (rc == 0) {
      *out = rec;
      ok = true;
      break;
    }
    NET_LOG("LocNetIface: resolving %s failed (%d), attempt %u", host, rc, (unsigned)(i + 1));
    if (i + 1 < dnsRetries_) time_sleep_ms(kDnsRetryPauseMs);
  }
  if (ok) {
    char text[50] = "";
    inet_ntop(family, &out->addr, text, sizeof text);
    NET_LOG("DNS done, %s = %s", host, text);
  }
  plix_Net_DNSc_Command(2);
  return ok ? 0 : -1;
}

int LocNetIface::resolveToSockAddr(const char *host, uint8_t *buffer, uint32_t *length, uint16_t port) {
  if (buffer == nullptr || length == nullptr) return 0;
  LocNetAddress a{};
  if (gethostbyname(host, &a) != 0) {
    NET_LOG("DNS resolution on %s failed..", host ? host : "");
    return 0;
  }
  memset(buffer, 0, 36);
  const uint16_t nport = (uint16_t)((port >> 8) | (port << 8));
  if (a.family == NET_AF_INET) {
    const uint16_t fam = NET_AF_INET;
    memcpy(buffer, &fam, 2);
    memcpy(buffer + 2, &nport, 2);
    memcpy(buffer + 4, &a.addr.v4, 4);
    *length = 16;
    return 1;
  }
  if (a.family == NET_AF_INET6) {
    const uint16_t fam = NET_AF_INET6;
    memcpy(buffer, &fam, 2);
    memcpy(buffer + 2, &nport, 2);
    memcpy(buffer + 8, a.addr.v6, 16);
    *length = 28;
    return 1;
  }
  NET_LOG("Undefined IP family type %d", (int)a.family);
  return 0;
}
