// The reload of persisted connection state at activation
// (ostrel_lwm2m_conn_info.h).
#include "ostrel_lwm2m_conn_info.h"

#include <cstring>
#include <initializer_list>

#include "lwm2m_core.h"
#include "ostrel_lwm2m_carrier_config.h"
#include "ostrel_lwm2m_forms.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_utils.h"
#include "ymra_os.h"

namespace {

constexpr char kLwm2mSrc[] = "ostrel_lwm2m_conn_info";
constexpr uint32_t kSrv = 0, kObs = 1, kCoap = 3, kAttr = 4;
// The persistence's own number of each feature of the record.
constexpr uint32_t kStoreFeature[LWM2M_CONN_FEATURES] = {0, 1, 3, 4, 2};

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
  if (!client || !client->context || !pending || feature < 1 || feature > 3) return -2;
  if (ostrel_lwm2m_cc_check_task(uint32_t(agent_of(client)), 1) != 1) return -1;
  Lwm2mConnFilter *failed = nullptr;
  uint32_t failedCount = 0;
  int32_t rc = KIRI_LoadConnInfo(client, static_cast<const Lwm2mConnFilter *>(pending->entries), pending->count,
                                 &failed, &failedCount, feature);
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
    if (k == kSrv) rc = ostrel_lwm2m_load_dm_info(client, &f[k].pending, resume);
    else if (k == kAttr) rc = 0;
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

// The agent task's call: one loading pass on the agent's own record.
int32_t ostrel_lwm2m_load_conn_info(void *client, uint8_t resume) {
  auto *k = static_cast<KiriStaticClient *>(client);
  if (!k || !k->context) return -2;
  static LwM2MConnPersistRecord records[LWM2M_CARRIER_COUNT];
  static bool ready[LWM2M_CARRIER_COUNT];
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
