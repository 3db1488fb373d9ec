// The reload of persisted connection state at activation
// (ostrel_lwm2m_conn_info.h).
#include "ostrel_lwm2m_conn_info.h"

#include <cstring>
#include <initializer_list>

#include "lwm2m_core.h"
#include "lwm2m_dtls.h"
#include "lwm2m_objects.h"
#include "lwm2m_port.h"
#include "lwm2m_request.h"
#include "ostrel_lwm2m_crypto.h"
#include "ostrel_lwm2m_carrier_config.h"
#include "ostrel_conn_persistency.h"
#include "ostrel_lwm2m_forms.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_utils.h"
#include "ymra_os.h"
#include "zelt_boot.h"

namespace {

constexpr char kLwm2mSrc[] = "ostrel_lwm2m_conn_info";
constexpr uint32_t kSrv = 0, kObs = 1, kCoap = 3;
// The persistence's own number of each feature of the record.
constexpr uint32_t kStoreFeature[LWM2M_CONN_FEATURES] = {0, 1, 3, 4, 2};

// Each agent's loading pass: its record is made at the pass's first call
// and released when the pass ends. Both belong to one boot (the record's
// data lived in its heap).
struct LoadingPass {
  LwM2MConnPersistRecord records[LWM2M_CARRIER_COUNT];
  bool ready[LWM2M_CARRIER_COUNT];
};
LoadingPass g_pass;
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_pass = {}; });

uint32_t entry_bytes(uint32_t feature) { return feature == kSrv ? sizeof(uint16_t) : sizeof(Lwm2mConnFilter); }

void release(LwM2MConnPending &p) {
  if (p.entries) ymra_os_free(p.entries);
  p.entries = nullptr;
  p.count = 0;
}

// The pending list becomes its entries followed by the failed ones: 0, or
// -102 with the list kept.
int32_t merge(LwM2MConnPending &p, const void *failed, uint32_t count, uint32_t feature) {
  if (!count) return 0;
  const uint32_t size = entry_bytes(feature);
  auto *joined = static_cast<uint8_t *>(ymra_os_calloc((p.count + count) * size));
  if (!joined) return -102;
  if (p.count) std::memcpy(joined, p.entries, p.count * size);
  std::memcpy(joined + p.count * size, failed, count * size);
  release(p);
  p.entries = joined;
  p.count += count;
  return 0;
}

int32_t agent_of(KiriStaticClient *client) { return Lwm2mCore_GetAgentId(client->context); }

constexpr int32_t kUriBytes = 256;
constexpr uint32_t kMasterBytes = 48;

// The server's URI and the socket index in use: false when either is
// missing.
bool server_address(Lwm2mContext *c, int32_t ssid, char (&uri)[kUriBytes], int32_t *index) {
  uint16_t i = 0xFFFF;
  if (Lwm2m_GetServerURI(c, ssid, uri, kUriBytes) <= 0) return false;
  if (Lwm2mServer_GetSocketIndex(c, ssid, &i) != 0 || i == 0xFFFF) i = 0;
  *index = i;
  return true;
}

// The 52-byte handshake info of a server's session (the core's layout:
// session id length and bytes, the suite's two bytes at 36, creation time
// and lifetime little-endian at 44 and 48).
int32_t port_handshake_info(Lwm2mContext *c, int32_t ssid, uint8_t info[52]) {
  char uri[kUriBytes] = {};
  int32_t index = 0;
  if (!c || !info || !server_address(c, ssid, uri, &index)) return -1;
  return Lwm2mCore_GetHandshakeInfo(uri, info, index);
}

uint32_t word_le(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// A registration activity of the core's server object into "srv_cfg": the
// registration part always, the DTLS part with the session of a
// registered server (its master secret sealed by the persistence).
int32_t port_store_registration(Lwm2mContext *c, const Lwm2mServerPersistRecord *record) {
  if (!c || !record) return -2;
  const int32_t agent = Lwm2mCore_GetAgentId(c);
  if (agent < 0) return -2;
  ConnPersistenceSrvInfo info{};
  info.shortServerId = record->shortServerId;
  info.regPresent = 1;
  ConnPersistenceRegInfo &r = info.reg;
  r.registrationTime = record->lastRegistered;
  r.value2 = record->lastAttempt;
  r.value3 = record->lastActivity;
  r.state = record->status;
  r.token = {record->locationLength, reinterpret_cast<uint8_t *>(const_cast<char *>(record->location))};
  r.updateFlag = record->urIoFr;
  r.value16 = int16_t(record->socketIndex);
  uint8_t master[kMasterBytes] = {};
  char uri[kUriBytes] = {};
  int32_t index = 0;
  const uint8_t *h = record->handshake;
  if (record->handshakeValid && record->status == 1 && h[0] <= 32 && server_address(c, record->shortServerId, uri, &index) &&
      Lwm2mCore_GetHandshakeSecret(uri, master, index) == 0) {
    ConnPersistenceDtlsInfo &d = info.dtls;
    d.sessionId = {h[0], const_cast<uint8_t *>(h + 4)};
    d.masterSecret = {kMasterBytes, master};
    d.cipherSuite1 = h[36];
    d.cipherSuite2 = h[37];
    d.creationTime = word_le(h + 44);
    d.timeout = word_le(h + 48);
    info.dtlsPresent = 1;
  }
  const int32_t rc =
      ostrel_conn_persistency_update_cfg(uint32_t(agent), CONN_PERSISTENCE_SRV, &info, CONN_PERSISTENCE_SET, nullptr);
  ostrel_lwm2m_utils_wipe(master, sizeof master);
  return rc;
}

// Write-attributes into "attr_cfg": a record with nothing set removes the
// element of its server and path.
int32_t port_store_attributes(Lwm2mContext *c, const Lwm2mAttributeRecord *record) {
  if (!c || !record) return -2;
  const int32_t agent = Lwm2mCore_GetAgentId(c);
  if (agent < 0) return -2;
  auto lvl = [](int32_t v) { return v < 0 || v > 65535 ? uint16_t(LWM2M_URI_UNSET) : uint16_t(v); };
  ConnPersistenceAttrInfo a{};
  a.shortServerId = uint16_t(record->shortServerId);
  a.uri = {lvl(record->objectId), lvl(record->instanceId), lvl(record->resourceId), LWM2M_URI_UNSET};
  a.pmin = uint32_t(record->pmin < 0 ? 0 : record->pmin);
  a.pmax = uint32_t(record->pmax < 0 ? 0 : record->pmax);
  a.gt = record->gt;
  a.lt = record->lt;
  a.st = record->st;
  a.pminSet = record->set[LWM2M_ATTR_PMIN];
  a.pmaxSet = record->set[LWM2M_ATTR_PMAX];
  a.gtSet = record->set[LWM2M_ATTR_GT];
  a.ltSet = record->set[LWM2M_ATTR_LT];
  a.stSet = record->set[LWM2M_ATTR_STEP];
  const bool any = a.pminSet || a.pmaxSet || a.gtSet || a.ltSet || a.stSet;
  return ostrel_conn_persistency_update_cfg(uint32_t(agent), CONN_PERSISTENCE_ATTR, &a,
                                            any ? CONN_PERSISTENCE_SET : CONN_PERSISTENCE_REMOVE, nullptr);
}

}  // namespace

extern "C" {

void ostrel_lwm2m_conn_persistency_init(LwM2MConnPersistRecord *record) {
  if (!record) return;
  std::memset(record, 0, sizeof *record);
  for (LwM2MConnPersistEntry &e : record->features) e.result = -1;
}

void ostrel_lwm2m_conn_persistency_release(LwM2MConnPersistRecord *record) {
  if (!record) return;
  for (LwM2MConnPersistEntry &e : record->features) release(e.pending);
}

int32_t ostrel_lwm2m_load_info(KiriStaticClient *client, LwM2MConnPending *pending, uint32_t feature) {
  if (!client || !client->context || !pending || feature < 1 || feature >= LWM2M_CONN_FEATURES || feature == kCoap)
    return -2;
  if (ostrel_lwm2m_cc_check_task(uint32_t(agent_of(client)), 1) != 1) return -1;
  Lwm2mConnFilter *failed = nullptr;
  uint32_t failedCount = 0;
  // The core's loader numbers the kinds as the files are numbered.
  int32_t rc = KIRI_LoadConnInfo(client, static_cast<const Lwm2mConnFilter *>(pending->entries), pending->count,
                                 &failed, &failedCount, kStoreFeature[feature]);
  if (rc == 0 && pending->entries) release(*pending);
  if (failedCount || rc != 0) {
    LWM2M_INFO("Load %d info issues: Res %d, ServersToLoad %d", int(feature), int(rc), int(failedCount));
    const int32_t merged = merge(*pending, failed, failedCount, feature);
    if (merged != 0) rc = merged;
    else if (failedCount && rc == 0) rc = -1;
  }
  if (failed) ymra_os_free(failed);
  if (rc != 0) LWM2M_ERROR("Load %d info failed. ERR %d", int(feature), int(rc));
  return rc;
}

int32_t ostrel_lwm2m_load_dm_info(KiriStaticClient *client, LwM2MConnPending *pending, uint8_t resume) {
  if (!client || !client->context || !pending) return -2;
  if (ostrel_lwm2m_cc_check_task(uint32_t(agent_of(client)), 1) != 1) return -1;
  uint16_t *failed = nullptr;
  uint32_t failedCount = 0;
  int32_t rc = KIRI_LoadConnSRVInfo(client, static_cast<const uint16_t *>(pending->entries), pending->count, &failed,
                                    &failedCount, resume != 0);
  if (rc == 0 && pending->entries) release(*pending);
  if (failedCount || rc != 0) {
    LWM2M_INFO("Load DM connection info issues: Res %d, ServersToLoad %d", int(rc), int(failedCount));
    const int32_t merged = merge(*pending, failed, failedCount, kSrv);
    if (merged != 0) rc = merged;
    else if (failedCount && rc == 0) rc = -1;
  }
  if (failed) ymra_os_free(failed);
  if (rc != 0) LWM2M_ERROR("Load DM connection info failed. ERR %d", int(rc));
  return rc;
}

int32_t ostrel_lwm2m_check_conn_persistency(KiriStaticClient *client, LwM2MConnPersistRecord *record, uint8_t resume) {
  if (!client || !client->context || !record) return -2;
  const uint32_t agent = uint32_t(agent_of(client));
  if (ostrel_lwm2m_cc_check_task(agent, 1) != 1) return -1;
  uint8_t bootstrapped = 1;
  if (KiriStaticClient_IsBootstrapped(client, &bootstrapped) != 0) {
    LWM2M_INFO("Default bootstrapped status: true");
    bootstrapped = 1;
  }
  LwM2MConnPersistEntry *f = record->features;
  if (!bootstrapped) {
    LWM2M_INFO("Module is not bootstrapped. Reset info related to connections");
    for (uint32_t k = 0; k < LWM2M_CONN_FEATURES; k++) {
      const int32_t rc = ostrel_conn_persistency_reset_cfg(agent, kStoreFeature[k]);
      if (rc != 0 && rc != -3) LWM2M_ERROR("Reset info failed. FEATURE %d", int(k));
      f[k].result = 0;
    }
    return 0;
  }
  if (resume == 1) {
    // A session that is not resumed: its observations and CoAP state go.
    for (uint32_t k : {kObs, kCoap}) {
      f[k].result = 0;
      ostrel_conn_persistency_reset_cfg(agent, kStoreFeature[k]);
    }
  }
  uint8_t worst = 0;
  for (uint32_t k = 0; k < LWM2M_CONN_FEATURES; k++) {
    if (f[k].result == 0) continue;
    if (f[k].attempts > worst) worst = f[k].attempts;
    int32_t rc;
    // The CoAP details are loaded by the core when it sets CoAP up.
    if (k == kSrv) rc = ostrel_lwm2m_load_dm_info(client, &f[k].pending, resume);
    else if (k == kCoap) rc = 0;
    else rc = ostrel_lwm2m_load_info(client, &f[k].pending, k);
    f[k].result = rc;
    if (rc != 0) f[k].attempts++;
  }
  int32_t answer = 0;
  for (const LwM2MConnPersistEntry &e : record->features)
    if (e.result != 0) {
      answer = e.result;
      break;
    }
  if (answer != 0 && worst > LWM2M_CONN_GIVE_UP_ATTEMPTS) {
    LWM2M_INFO("Persistency Load canceled");
    for (uint32_t k : {0u, 1u, 2u}) release(f[k].pending);
    LWM2M_INFO("Unknown ID %d", int(kCoap));
    return 0;
  }
  if (answer != 0) LWM2M_ERROR("Check connection persistency failed. ERR %d", int(answer));
  return answer;
}

void ostrel_lwm2m_conn_info_port(Lwm2mCorePort *port) {
  if (!port) return;
  port->store_server_registration = port_store_registration;
  port->store_attributes = port_store_attributes;
  port->dtls_handshake_info = port_handshake_info;
}

// The agent task's call: one loading pass on the agent's own record.
int32_t ostrel_lwm2m_load_conn_info(void *client, uint8_t resume) {
  auto *k = static_cast<KiriStaticClient *>(client);
  if (!k || !k->context) return -2;
  auto &records = g_pass.records;
  auto &ready = g_pass.ready;
  const int32_t agent = agent_of(k);
  if (agent < 0 || agent >= int32_t(LWM2M_CARRIER_COUNT)) return -1;
  if (!ready[agent]) {
    ostrel_lwm2m_conn_persistency_init(&records[agent]);
    ready[agent] = true;
  }
  const int32_t rc = ostrel_lwm2m_check_conn_persistency(k, &records[agent], resume);
  if (rc == 0) {
    ostrel_lwm2m_conn_persistency_release(&records[agent]);
    ready[agent] = false;
  }
  return rc;
}

}  // extern "C"
