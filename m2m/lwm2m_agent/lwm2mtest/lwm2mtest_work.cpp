// The commands of lwm2mtest (lwm2mtest.h), run on the service's task. The
// task acts as an agent task: load gives it the agent's slot (agent id,
// customisation, folder, configuration record) and builds the agent's
// client from its working tree; the other commands work on that client.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "diagpkt_wire.h"
#include "lwm2m_files.h"
#include "lwm2m_objects.h"
#include "lwm2m_port.h"
#include "lwm2m_request.h"
#include "lwm2mtest.h"
#include "lwm2mtest_internal.h"
#include "ostrel_lwm2m_appconfig.h"
#include "ostrel_lwm2m_carrier_config.h"
#include "ostrel_lwm2m_init.h"

namespace lwm2mtest {

namespace {

using diag_wire::Out;
using diag_wire::rd16;
using diag_wire::rd32;

constexpr char kLwm2mSrc[] = "lwm2mtest";

bool g_table_ready;
int32_t (*g_start_finished)(void);  // the image's LWM2M start, when it has one
bool g_loaded;
Lwm2mContext *g_client;
char g_dir[LWM2M_PATH_BYTES];

void port_log(const char *source, uint32_t line, uint32_t level, const char *format, va_list args) {
  ostrel_lwm2m_vlog(source, line, TC_LWM2M, level, format, args);
}

// The core's seams this service fills: the agent's trace and the client's
// instance files.
void install_port() {
  Lwm2mCorePort port{};
  port.log = port_log;
  port.save_object_instance = Lwm2mCore_SaveObjectInstance;
  port.delete_object_instance_file = Lwm2mCore_DeleteObjectInstanceFile;
  Lwm2mCore_SetPort(&port);
}

// A dotted IPv4 text into its four bytes.
bool ipv4(const char *text, uint8_t out[4]) {
  unsigned a[4];
  char tail = 0;
  if (std::sscanf(text, "%3u.%3u.%3u.%3u%c", &a[0], &a[1], &a[2], &a[3], &tail) != 4) return false;
  for (int i = 0; i < 4; i++) {
    if (a[i] > 255) return false;
    out[i] = uint8_t(a[i]);
  }
  return true;
}

// The address a request from a Security instance comes from: its URI's
// numeric host and port, recorded as resolved (the network seam's work).
bool source_of(Lwm2mSecurityInfo *s, Lwm2mAddress *out) {
  LwM2MUrlInfo u;
  if (!s || ostrel_lwm2m_utils_decode_url_info(s->serverUri, uint32_t(strnlen(s->serverUri, 255)), &u) != 0)
    return false;
  *out = {};
  out->family = LWM2M_AF_INET;
  out->port = uint16_t(u.port);
  if (!ipv4(u.host, out->addr)) return false;
  Lwm2mSecurity_SetResolvedAddress(g_client, s->instanceId, out, 0);
  Lwm2mSecurity_SetResolvedAddress(g_client, s->instanceId, out, 1);
  return true;
}

Lwm2mSecurityInfo *security_of(uint8_t who, uint16_t ssid) {
  Lwm2mList *list = Lwm2mCore_GetSecurityList(g_client);
  for (Lwm2mList *p = list->next; p != list; p = p->next) {
    auto *s = reinterpret_cast<Lwm2mSecurityInfo *>(p);
    if (who == 1 ? s->bootstrapServer : (!s->bootstrapServer && s->shortServerId == ssid)) return s;
  }
  return nullptr;
}

// Builds the agent's client: the core's objects 0 to 2, its working tree.
int32_t build_client(LwM2MAppConfig *cfg, uint32_t *loaded, uint32_t *failed) {
  coap_forget_client();
  if (g_client) Lwm2mCore_Free(g_client);
  install_port();
  Lwm2mClientSetup setup{};
  setup.agentId = int32_t(lwm2m_block_get_u32(cfg->configBlock, LWM2M_BLOCK_AGENT_ID));
  setup.configBlock = cfg->configBlock->bytes;
  setup.defaultContentType = LWM2M_CT_TLV;
  setup.fallbackContentType = LWM2M_CT_TLV;
  setup.configPersistent = 1;
  g_client = Lwm2mCore_NewClient(&setup);
  if (!g_client) return LWM2M_NO_MEMORY;
  ostrel_lwm2m_appconfig_set_client(Lwm2mCore_GetOwnerClient(g_client));
  Lwm2mCore_SetAgentDirectory(g_client, g_dir);
  Lwm2mCore_SetPersistencyEnabled(g_client, 1);
  Lwm2mList bad;
  Lwm2mList_Init(&bad);
  Lwm2mCore_LoadConfigFiles(g_client, g_dir, &bad);
  *failed = uint32_t(Lwm2mList_Count(&bad));
  Lwm2mCore_FreeFailedFiles(&bad);
  uint32_t n = 0;
  for (int32_t o = Lwm2mCore_GetNextObjectId(g_client, -1); o >= 0; o = Lwm2mCore_GetNextObjectId(g_client, o))
    n += uint32_t(Lwm2mCore_GetObjectNumInstances(g_client, o));
  *loaded = n;
  // A factory configuration with a management server and no bootstrap
  // server is the client's bootstrap data: the client counts as
  // bootstrapped, so its changes go to CUR/.
  if (lwm2m_block_get_u8(cfg->configBlock, LWM2M_BLOCK_USE_FACTORY_BS) && Lwm2mCore_CountServers(g_client) > 0 &&
      !security_of(1, 0))
    Lwm2mCore_SetBootstrapState(g_client, LWM2M_BS_BOOTSTRAPPED);
  // The service stands in for the registration: a server's requests reach
  // the client only once it is registered.
  Lwm2mCore_SetAllServersState(g_client, Lwm2mRegistrationState_Registered, true, false);
  return 0;
}

uint32_t load(const uint8_t *in, uint8_t *out) {
  char code[5] = {};
  std::memcpy(code, in, 4);
  int32_t rc = ostrel_lwm2m_get_carrier_index(code) < LWM2M_CARRIER_COUNT ? 0 : LWM2M_BAD_ARGS;
  if (rc == 0 && !g_table_ready && g_start_finished && g_start_finished() != 1) rc = LWM2MTEST_BUSY;
  if (rc == 0 && !g_table_ready) {
    initTaskTable();
    g_table_ready = true;
  }
  LwM2MAppConfig *cfg = nullptr;
  char ini[LWM2M_PATH_BYTES], dir[LWM2M_PATH_BYTES];
  if (rc == 0) {
    setCurrentCustId(code);
    if (setTaskCustomizationIDForTask(0, code) != 0 || setTaskDirPath(0, 1) != 0 || setTaskState(0, 2) != 0 ||
        setTaskStatus(0, 2) != 0 || !(cfg = ostrel_lwm2m_appconfig_get()) ||
        ostrel_lwm2m_appconfig_ini_path(code, ini, sizeof ini) != 0)
      rc = LWM2M_ERR;
  }
  uint32_t wd = LWM2M_WD_NONE, loaded = 0, failed = 0;
  if (rc == 0) {
    ostrel_lwm2m_appconfig_load(cfg->configBlock, ini);
    ostrel_lwm2m_appconfig_set_name(ini);
    setTaskAgentId(0, int32_t(lwm2m_block_get_u32(cfg->configBlock, LWM2M_BLOCK_AGENT_ID)));
    std::snprintf(dir, sizeof dir, "%s/%s", LWM2M_ROOT_DIR, code);
    std::snprintf(g_dir, sizeof g_dir, "%s/%s/", LWM2M_ROOT_DIR, code);
    wd = ostrel_lwm2m_cc_get_working_dir(dir);
    rc = build_client(cfg, &loaded, &failed);
    g_loaded = rc == 0;
  }
  LWM2M_INFO("load %s: %d", code, (int)rc);
  Out o(out);
  o.i32(rc);
  o.i32(cfg ? int32_t(lwm2m_block_get_u32(cfg->configBlock, LWM2M_BLOCK_AGENT_ID)) : -1);
  o.u32(cfg ? lwm2m_block_get_u32(cfg->configBlock, LWM2M_BLOCK_CUSTOM_MODE) : 0);
  o.u32(wd);
  o.u32(loaded);
  o.u32(failed);
  return 24;
}

uint32_t cc(bool set, const uint8_t *in, uint8_t *out) {
  const uint32_t agent = uint32_t(ostrel_lwm2m_get_agent_id(0));
  uint32_t value = set ? rd32(in + 4) : 0;
  const int32_t rc = !g_loaded ? LWM2MTEST_NOT_LOADED
                     : set     ? ostrel_lwm2m_cc_set_param(agent, rd32(in), value)
                               : ostrel_lwm2m_cc_get_param(agent, rd32(in), &value);
  Out o(out);
  o.i32(rc);
  if (set) return 4;
  o.u32(value);
  return 8;
}

uint32_t req(const uint8_t *in, uint32_t in_len, uint8_t *out) {
  Out o(out);
  const uint8_t who = in[0];
  const uint16_t ssid = rd16(in + 1);
  const int32_t method = in[3];
  const int32_t format = int32_t(rd32(in + 4)), accept = int32_t(rd32(in + 8));
  const uint32_t path_len = rd16(in + 12), query_len = rd16(in + 14), payload_len = rd16(in + 16);
  constexpr uint32_t kFields = kReqFields;
  if (!g_client) {
    o.i32(LWM2MTEST_NOT_LOADED);
    return 4;
  }
  if (in_len != kFields + path_len + query_len + payload_len || path_len == 0 || method > 5 || who > 2) {
    o.i32(LWM2M_BAD_ARGS);
    return 4;
  }
  const std::string path(reinterpret_cast<const char *>(in + kFields), path_len);
  const std::string query(reinterpret_cast<const char *>(in + kFields + path_len), query_len);
  Lwm2mAddress from{};
  const bool with_source = who != 0 && source_of(security_of(who, ssid), &from);
  if (who != 0 && !with_source) {
    o.i32(LWM2M_NOT_FOUND);
    return 4;
  }
  Lwm2mRequest rq{};
  rq.method = method;
  rq.context = g_client;
  rq.source = with_source ? &from : nullptr;
  rq.path = path.c_str();
  rq.query = query_len ? query.c_str() : nullptr;
  rq.contentFormat = method == 0 || method == 4 || method == 5 ? accept : format;
  rq.payload = payload_len ? in + kFields + path_len + query_len : nullptr;
  rq.payloadLength = int32_t(payload_len);
  static uint8_t buffer[LWM2MTEST_PAYLOAD_MAX];  // the service's one task
  Lwm2mResponse rs;
  Lwm2mResponse_Init(&rs, buffer, sizeof buffer);
  const int32_t rc = Lwm2mCore_HandleRequest(&rq, &rs);
  const uint32_t n = rs.length > 0 && uint32_t(rs.length) <= sizeof buffer ? uint32_t(rs.length) : 0;
  o.i32(rc);
  o.i32(rs.code);
  o.i32(rs.contentFormat);
  o.u16(uint16_t(n));
  o.bytes(buffer, n);
  return 14 + n;
}

uint32_t save(uint8_t *out) {
  Out o(out);
  if (!g_client) {
    o.i32(LWM2MTEST_NOT_LOADED);
    return 4;
  }
  int32_t rc = 0;
  uint32_t saved = 0;
  for (int32_t ob = Lwm2mCore_GetNextObjectId(g_client, -1); ob >= 0; ob = Lwm2mCore_GetNextObjectId(g_client, ob))
    for (int32_t i = Lwm2mCore_GetNextObjectInstanceId(g_client, ob, -1); i >= 0;
         i = Lwm2mCore_GetNextObjectInstanceId(g_client, ob, i)) {
      const int32_t r = Lwm2mCore_SaveObjectInstance(g_client, ob, i);
      if (r == 0) saved++;
      else if (rc == 0) rc = r;
    }
  o.i32(rc);
  o.u32(saved);
  return 8;
}

uint32_t tree(uint8_t *out) {
  Out o(out);
  if (!g_client) {
    o.i32(LWM2MTEST_NOT_LOADED);
    return 4;
  }
  constexpr uint32_t kMaxEntries = 64;
  uint32_t objects = 0, instances = 0, resources = 0, n = 0;
  uint16_t entries[kMaxEntries][2];
  for (int32_t ob = Lwm2mCore_GetNextObjectId(g_client, -1); ob >= 0; ob = Lwm2mCore_GetNextObjectId(g_client, ob)) {
    objects++;
    for (int32_t i = Lwm2mCore_GetNextObjectInstanceId(g_client, ob, -1); i >= 0;
         i = Lwm2mCore_GetNextObjectInstanceId(g_client, ob, i)) {
      instances++;
      resources += uint32_t(Lwm2mCore_GetNumResources(g_client, ob, i));
      if (n < kMaxEntries) {
        entries[n][0] = uint16_t(ob);
        entries[n][1] = uint16_t(i);
        n++;
      }
    }
  }
  uint32_t store_objects = 0, store_instances = 0;
  const Lwm2mObjectStore *store = Lwm2mCore_GetObjectStore(g_client);
  for (const Lwm2mList *p = store->objects.next; p != &store->objects; p = p->next) {
    store_objects++;
    store_instances += uint32_t(Lwm2mList_Count(&reinterpret_cast<const Lwm2mStoreObject *>(p)->instances));
  }
  o.i32(0);
  for (uint32_t v : {objects, instances, resources, store_objects, store_instances, n}) o.u32(v);
  for (uint32_t k = 0; k < n; k++) {
    o.u16(entries[k][0]);
    o.u16(entries[k][1]);
  }
  return 28 + 4 * n;
}

uint32_t not_loaded(uint8_t *out) {
  Out(out).i32(LWM2MTEST_NOT_LOADED);
  return 4;
}

}  // namespace

int32_t fixed_length(uint16_t cmd) {
  switch (cmd) {
    case LWM2MTEST_LOAD: return 4;
    case LWM2MTEST_REQ: return -1;
    case LWM2MTEST_SAVE:
    case LWM2MTEST_TREE: return 0;
    case LWM2MTEST_CC_GET: return 4;
    case LWM2MTEST_CC_SET: return 8;
    case LWM2MTEST_COAP: return 5;
    default: return 0;
  }
}

uint32_t run(uint16_t cmd, const uint8_t *in, uint32_t in_len, uint8_t *out) {
  switch (cmd) {
    case LWM2MTEST_LOAD: return load(in, out);
    case LWM2MTEST_REQ: return req(in, in_len, out);
    case LWM2MTEST_SAVE: return save(out);
    case LWM2MTEST_TREE: return tree(out);
    case LWM2MTEST_CC_GET: return cc(false, in, out);
    case LWM2MTEST_CC_SET: return cc(true, in, out);
    case LWM2MTEST_COAP: return coap(in, out, g_client);
    default: return not_loaded(out);
  }
}

}  // namespace lwm2mtest

extern "C" void lwm2mtest_set_start_gate(int32_t (*finished)(void)) { lwm2mtest::g_start_finished = finished; }
