// Where a static client's first server comes from (lwm2m_client.h): the
// bootstrap information of the agent (a bootstrap server of the factory
// tree, the status file of an earlier bootstrap, the stored bootstrap
// key), the factory pair of the client's own configuration, server data
// the user entered and the bootstrap-finish resource.
//
// The bootstrap-information record is one per agent (the agent's client
// setup reads it while it prepares the credentials); the key it holds
// stays in RAM and is wiped when the record is cleared. All runs on the
// agent task of the client.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "lwm2m_client.h"
#include "lwm2m_files.h"
#include "ostrel_lwm2m_appconfig.h"
#include "ostrel_lwm2m_carrier_config.h"
#include "ostrel_lwm2m_forms.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_utils.h"

namespace {

constexpr char kLwm2mSrc[] = "lwm2m_static";
constexpr char kBootstrapSrc[] = "lwm2m_bootstrap";
constexpr uint32_t kAgents = 5;
constexpr int32_t kBootstrapUriChars = 96;
constexpr int32_t kNotApplicable = -5;
constexpr uint32_t kFilesHoldOffS = 30;

struct BootstrapInfo {
  uint16_t shortServerId;
  uint8_t bootstrap;
  uint8_t fromStatusFile;
  uint8_t keyPresent;
  char key[96];
};
BootstrapInfo g_info[kAgents];

BootstrapInfo *info_of_task() {
  const int32_t agent = ostrel_lwm2m_get_agent_id(0);
  return agent >= 0 && agent < int32_t(kAgents) ? &g_info[agent] : nullptr;
}

void clear(BootstrapInfo *b) {
  std::memset(b, 0, sizeof *b);
  b->shortServerId = 65535;
}

uint32_t custom_mode(const Lwm2mContext *c) {
  const auto *b = reinterpret_cast<const LwM2MAppConfigBlock *>(Lwm2mCore_GetConfigBlock(c));
  return b ? lwm2m_block_get_u32(b, LWM2M_BLOCK_CUSTOM_MODE) : 3;
}

// The working tree of an agent directory ("lwm2m/VRK/").
uint32_t working_dir(const char *dir) {
  char d[LWM2M_PATH_BYTES];
  std::snprintf(d, sizeof d, "%s", dir ? dir : "");
  const size_t n = std::strlen(d);
  if (n && d[n - 1] == '/') d[n - 1] = 0;
  return ostrel_lwm2m_cc_get_working_dir(d);
}

int32_t write_int(Lwm2mContext *c, int32_t o, int32_t i, int32_t r, int32_t v, int32_t ri = 0) {
  return Lwm2mCore_WriteResourceValue(c, o, i, r, ri, reinterpret_cast<const uint8_t *>(&v), 4);
}
int32_t write_text(Lwm2mContext *c, int32_t o, int32_t i, int32_t r, const char *t) {
  return Lwm2mCore_WriteResourceValue(c, o, i, r, 0, reinterpret_cast<const uint8_t *>(t), int32_t(std::strlen(t)));
}

// The record's Security and Server instances at instance id (the agent's
// SMS number from its block, custom mode 0's carrier values).
void write_pair(Lwm2mContext *c, int32_t instance, const KiriServerRecord *r) {
  const uint8_t flag = r->bootstrapServer;
  write_text(c, LWM2M_SECURITY_OBJECT, instance, 0, r->serverUri);
  Lwm2mCore_WriteResourceValue(c, LWM2M_SECURITY_OBJECT, instance, 1, 0, &flag, 1);
  write_int(c, LWM2M_SECURITY_OBJECT, instance, 2, int32_t(r->securityMode));
  write_text(c, LWM2M_SECURITY_OBJECT, instance, 3, r->publicKey);
  if (r->secretKeyLength)
    Lwm2mCore_WriteResourceValue(c, LWM2M_SECURITY_OBJECT, instance, 5, 0, r->secretKey, int32_t(r->secretKeyLength));
  const auto *b = reinterpret_cast<const LwM2MAppConfigBlock *>(Lwm2mCore_GetConfigBlock(c));
  const char *sms = b ? lwm2m_block_text(b, LWM2M_BLOCK_DM_SERVER_SMS_NUM) : "";
  if (sms && sms[0]) write_text(c, LWM2M_SECURITY_OBJECT, instance, 9, sms);
  write_int(c, LWM2M_SECURITY_OBJECT, instance, 10, int32_t(r->securityShortServerId));
  write_int(c, LWM2M_SECURITY_OBJECT, instance, 11, int32_t(r->holdOff));
  if (Lwm2mCore_CreateObjectInstance(c, LWM2M_SERVER_OBJECT, instance) < 0) return;
  write_int(c, LWM2M_SERVER_OBJECT, instance, 0, int32_t(r->serverShortServerId));
  write_int(c, LWM2M_SERVER_OBJECT, instance, 1, int32_t(r->lifetime));
  write_int(c, LWM2M_SERVER_OBJECT, instance, 2, int32_t(r->minimumPeriod));
  write_int(c, LWM2M_SERVER_OBJECT, instance, 3, int32_t(r->maximumPeriod));
  write_int(c, LWM2M_SERVER_OBJECT, instance, 5, int32_t(r->disableTimeout));
  const uint8_t storing = r->notificationStoring;
  Lwm2mCore_WriteResourceValue(c, LWM2M_SERVER_OBJECT, instance, 6, 0, &storing, 1);
  write_text(c, LWM2M_SERVER_OBJECT, instance, 7, r->binding);
  Lwm2mCore_SetBootstrapServerFlag(c, flag);
  if (custom_mode(c) == 0) {
    write_int(c, LWM2M_SERVER_OBJECT, instance, LWM2M_CARRIER_RESOURCE, 0, 0);
    write_int(c, LWM2M_SERVER_OBJECT, instance, LWM2M_CARRIER_RESOURCE, int32_t(kFilesHoldOffS), 1);
  }
  Lwm2mCore_MarkServerUpdate(c, instance);
}

// A new Security instance for the record at the lowest free id from 1.
int32_t new_security(Lwm2mContext *c) {
  const int32_t id = Lwm2mCore_GetFreeInstanceId(c, LWM2M_SECURITY_OBJECT, 1);
  if (id < 0 || Lwm2mCore_CreateObjectInstance(c, LWM2M_SECURITY_OBJECT, id) < 0) return -1;
  for (int32_t r : {9, 10, 11}) Lwm2mCore_CreateResource(c, LWM2M_SECURITY_OBJECT, id, r);
  return id;
}

}  // namespace

extern "C" {

int32_t searchForBootStrapServerInfo(KiriStaticClient *client, Lwm2mBootstrapServerOut *out) {
  if (!client || !out) {
    LWM2M_ERROR("searchForBootStrapServerInfo failed. INVALID ARGS");
    return -2;
  }
  Lwm2mStsRecord sts{};
  if (Lwm2m_parseStsObjInitFile(client->context, &sts) != 0) {
    LWM2M_ERROR("searchForBootStrapServerInfo failed. PARSING ERROR");
    return -1;
  }
  if (sts.bootstrapServer) {
    KiriStaticClient_setBootstrapRequired(client, 1);
    if (BootstrapInfo *b = info_of_task()) {
      b->bootstrap = 1;
      b->fromStatusFile = 1;
    }
  }
  std::snprintf(out->url, sizeof out->url, "%.255s", sts.serverUri);
  return 0;
}

int8_t KiriStaticClient_CheckBootstrapInfo(KiriStaticClient *client, Lwm2mBootstrapServerOut *out) {
  if (!client || !out) return kNotApplicable;
  Lwm2mContext *c = client->context;
  const char *dir = Lwm2mCore_GetAgentDirectory(c);
  const uint8_t maker_flag = Lwm2mCore_IsConfigPersistent(c);
  if (dir && std::strcmp(dir, "lwm2m/") == 0 && maker_flag == 1) return kNotApplicable;
  BootstrapInfo *b = info_of_task();
  if (!b) return kNotApplicable;
  clear(b);
  switch (working_dir(dir)) {
    case LWM2M_WD_DEF: {
      if (searchForBootStrapServerInfo(client, out) == 0) return int8_t(KiriStaticClient_isBootstrapRequired(client));
      char uri[kBootstrapUriChars] = {};
      uint8_t found = 0;
      const int32_t rc = Lwm2mCore_GetDefaultBootstrapUri(uri, &found, dir);
      if (rc == -3) {
        LWM2M_ERROR("ERROR: More than one Bootstrap server is present. Client Shutdown");
        return 0;
      }
      if (rc == 0 && found == 1) {
        std::snprintf(out->url, sizeof out->url, "%s", uri);
        KiriStaticClient_setBootstrapRequired(client, 1);
        b->bootstrap = 1;
        b->fromStatusFile = 0;
        return 1;
      }
      if (Lwm2mCore_ReadBstSecretKey(b->key, sizeof b->key, dir) == 0) b->keyPresent = 1;
      return 0;
    }
    case LWM2M_WD_NONE: {
      if (maker_flag == 1) return kNotApplicable;
      Lwm2mStsRecord sts{};
      if (Lwm2m_parseStsObjInitFile(c, &sts) != 0) return kNotApplicable;
      std::snprintf(out->url, sizeof out->url, "%.255s", sts.serverUri);
      b->fromStatusFile = 1;
      b->bootstrap = uint8_t(sts.bootstrapServer ? 1 : 0);
      return int8_t(b->bootstrap);
    }
    default:
      if (custom_mode(c) == 0 && Lwm2mCore_ReadBstSecretKey(b->key, sizeof b->key, dir) == 0) b->keyPresent = 1;
      return 0;
  }
}

int32_t KiriStaticClient_ApplyServerRecord(Lwm2mContext *context, const KiriServerRecord *record, int32_t option) {
  if (!record || !context) return -1;
  Lwm2mList failed;
  Lwm2mList_Init(&failed);
  const int32_t loaded = Lwm2mCore_LoadConfigFiles(context, Lwm2mCore_GetAgentDirectory(context), option ? &failed : nullptr);
  Lwm2mCore_FreeFailedFiles(&failed);
  int32_t instance = Lwm2mSecurity_GetInstanceByShortServerId(context, int32_t(record->securityShortServerId));
  if (instance < 0) instance = new_security(context);
  if (instance < 0) return -1;
  if (loaded) {
    write_pair(context, instance, record);
    return 0;
  }
  const uint32_t wd = Lwm2mCore_GetCurrentWorkingDir(context);
  uint8_t identity[LWM2M_SECURITY_KEY_BYTES] = {};
  const bool keep_identity = Lwm2mCore_IsConfigPersistent(context) == 1 && wd >= 1 && wd <= 99 && record->publicKey[0] &&
                             Lwm2mSecurity_GetIdentity(context, int32_t(record->securityShortServerId), identity,
                                                       sizeof identity) > 0;
  if (!keep_identity) write_text(context, LWM2M_SECURITY_OBJECT, instance, 3, record->publicKey);
  Lwm2mStsRecord sts{};
  if (Lwm2m_parseStsObjInitFile(context, &sts) == 0 && sts.bootstrapServer == 0)
    write_text(context, LWM2M_SECURITY_OBJECT, instance, 0, sts.serverUri);
  return 0;
}

int32_t KiriStaticClient_SetFactoryBootstrapInformation(KiriStaticClient *client, const KiriServerRecord *record,
                                                        Lwm2mList *failed) {
  if (!client || !record || !client->initialised || client->running || !client->ipv4Set) return 31;
  Lwm2mContext *c = client->context;
  // The working tree loads whatever the factory record is: the CUR/ or
  // certified BST/ of a factory tree that named only a bootstrap server
  // holds the DM servers that bootstrap gave.
  Lwm2mCore_LoadConfigFiles(c, Lwm2mCore_GetAgentDirectory(c), failed);
  if (record->securityShortServerId == 0 || record->securityShortServerId == 65535) return 31;
  // A tree that names the factory server keeps its own values.
  if (Lwm2mSecurity_GetInstanceByShortServerId(c, int32_t(record->securityShortServerId)) >= 0) return 0;
  const int32_t instance = new_security(c);
  if (instance < 0) return 3;
  write_pair(c, instance, record);
  return 0;
}

int32_t KiriStaticClient_ResetBootstrap(KiriStaticClient *client) {
  if (!client) return 0;
  Lwm2mCore_SetBootstrapStatus(client->context, LWM2M_BS_NOT_BOOTSTRAPPED);
  Lwm2mList *list = Lwm2mCore_GetServerList(client->context);
  for (Lwm2mList *p = list->next; p != list; p = p->next) {
    auto *s = reinterpret_cast<Lwm2mServerInfo *>(p);
    Lwm2mCore_SetServerUrIoFr(s, 0);
    Lwm2mCore_SetServerUrIoFrAsDone(s, 0);
  }
  return 0;
}

int32_t Lwm2m_BootstrapFinishHandler(int32_t method, Lwm2mContext *context, int32_t *contentFormat, int32_t *length,
                                     int32_t *code) {
  if (method != LWM2M_METHOD_WRITE && method != LWM2M_METHOD_POST) {
    if (contentFormat) *contentFormat = 65535;
    if (length) *length = 0;
    if (code) *code = LWM2M_RESULT_NOT_ALLOWED;
    return -1;
  }
  if (!contentFormat || !length || !code || !context) return -1;
  *length = 0;
  if (Lwm2mCore_GetBootstrapState(context) != LWM2M_BS_BOOTSTRAPPING) {
    *code = LWM2M_RESULT_BAD_REQUEST;
  } else if (Lwm2mCore_MarkBootstrapFinished(context) != 0) {
    ostrel_lwm2m_log(kBootstrapSrc, __LINE__, TC_LWM2M, 2u, "Failed to finish the bootstrap");
    *code = LWM2M_RESULT_INTERNAL;
  } else {
    *code = LWM2M_RESULT_CHANGED;
  }
  return 0;
}

int32_t Lwm2mCore_AddBootstrapFinishEndpoint(Lwm2mContext *context) {
  // Only the bootstrap server may end its bootstrap: a Bootstrap-Finish
  // from any other sender is refused and changes nothing.
  const Lwm2mRequestHandler finish = [](int32_t method, Lwm2mContext *c, const Lwm2mAddress *source, const char *,
                                        const char *, const uint8_t *, int32_t, int32_t, const uint8_t *, int32_t,
                                        int32_t *format, uint8_t *, int32_t *length, int32_t *code) -> int32_t {
    if (c && source && !Lwm2mCore_IsBootstrapServerAddress(c, source)) {
      if (format) *format = 65535;
      if (length) *length = 0;
      if (code) *code = LWM2M_RESULT_UNAUTHORIZED;
      return -1;
    }
    return Lwm2m_BootstrapFinishHandler(method, c, format, length, code);
  };
  return Lwm2mCore_AddResourceEndPoint(context, "/bs", finish);
}

uint8_t Lwm2m_BootstrapNoServer(Lwm2mContext *context) { return Lwm2mCore_GetUseFactoryBootstrap(context); }

int32_t Lwm2m_BootstrapFactoryCheck(Lwm2mContext *) { return 0; }

}  // extern "C"
