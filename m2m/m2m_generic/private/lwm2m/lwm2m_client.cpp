// The client handle (KiriStaticClient, whose first word is the core
// context): building a client with the core's own objects, and the module
// API's reads, writes and executes of resources through the handle. The
// handle and its context are driven by one task, the agent task that owns
// them (or a test's or the diagnostic service's single caller).
#include "lwm2m_internal.h"
#include "lwm2m_request.h"

#define LWM2M_SOURCE "lwm2m_client"

namespace {

constexpr int32_t kOk = 0;
constexpr int32_t kRefused = 1;
constexpr int32_t kNoSuchPath = 2;
constexpr int32_t kNotWritable = 3;
constexpr int32_t kNotAllowed = 4;
constexpr int32_t kFailed = 5;
constexpr int32_t kInvalid = 6;

int32_t level(uint16_t id) { return id == LWM2M_RES_PATH_NONE ? -1 : id; }

}  // namespace

extern "C" {

Lwm2mContext *Lwm2mCore_NewClient(const Lwm2mClientSetup *setup) {
  Lwm2mContext *c = Lwm2mCore_New();
  if (!c) return nullptr;
  auto *client = lwm2m::alloc_record<KiriStaticClient>();
  if (!client) {
    Lwm2mCore_Free(c);
    return nullptr;
  }
  client->context = c;
  client->initialised = 1;
  client->defaultDmSecurityInstance = -1;
  client->hideObjectRange = 1;
  c->staticClient = client;
  c->clientData = client;
  c->ownsStaticClient = 1;
  if (setup) {
    Lwm2mCore_SetAgent(c, setup->agentId, setup->configBlock);
    Lwm2mCore_SetContentTypes(c, setup->defaultContentType, setup->fallbackContentType);
    c->configPersistent = setup->configPersistent;
  }
  if (Lwm2mSecurity_DefineObject(c) != 0 || Lwm2mServer_DefineObject(c) != 0 || OstrelACL_DefineObject(c) != 0) {
    Lwm2mCore_Free(c);
    return nullptr;
  }
  return c;
}

int32_t KiriStaticClient_Restart(KiriStaticClient *client) {
  if (!client || !client->context) return 0;
  Lwm2mCore_SetBootstrapState(client->context, LWM2M_BS_NOT_BOOTSTRAPPED);
  Lwm2mCore_SetAllServersState(client->context, Lwm2mRegistrationState_Register, false, false);
  return 0;
}

int32_t KiriStaticClient_IsDeregistrationOngoing(KiriStaticClient *client, uint8_t *flag) {
  if (!client || !client->context || !flag) return -2;
  Lwm2mContext *c = client->context;
  *flag = 0;
  if (Lwm2mCore_GetBootstrapState(c) != LWM2M_BS_BOOTSTRAPPED) return 0;
  if (Lwm2mCore_CountServers(c) == 0) return -1;
  bool ongoing = false;
  Lwm2mCore_IsDeregistering(c, &ongoing);
  *flag = ongoing ? 1 : 0;
  return 0;
}

int32_t Lwm2mCore_StoreServerChange(Lwm2mContext *context, int32_t shortServerId, uint32_t reasons) {
  if (!context) return -5;
  if (shortServerId != 65535) {
    Lwm2mServerInfo *s = Lwm2mServer_LookupInfo(context, shortServerId);
    if (!s) return -5;
    return Lwm2mServer_MarkUpdate(s, reasons) == 0 ? 0 : -3;
  }
  int32_t rc = -5;
  Lwm2mList *list = Lwm2mCore_GetServerList(context);
  for (Lwm2mList *p = list->next; p != list; p = p->next) {
    auto *s = reinterpret_cast<Lwm2mServerInfo *>(p);
    if (s->shortServerId == 65535) continue;
    if (Lwm2mServer_MarkUpdate(s, reasons) == 0) rc = 0;
    else if (rc == -5) rc = -3;
  }
  return rc;
}

KiriStaticClient *Lwm2mCore_GetOwnerClient(const Lwm2mContext *context) {
  return context ? static_cast<KiriStaticClient *>(context->clientData) : nullptr;
}

int32_t KiriStaticClient_GetResourceInstanceCount(KiriStaticClient *client, int32_t objectId, int32_t instanceId,
                                                  int32_t resourceId) {
  return client ? Lwm2mCore_GetNumResourceInstances(client->context, objectId, instanceId, resourceId) : 0;
}

int32_t KiriStaticClient_GetResourceInstanceValue(KiriStaticClient *client, int32_t objectId, int32_t instanceId,
                                                  int32_t resourceId, int32_t resourceInstanceId,
                                                  const uint8_t **data, int32_t *length) {
  if (!client || !data || !length) return 3;
  return Lwm2mCore_ReadResource(client->context, objectId, instanceId, resourceId,
                                resourceInstanceId < 0 ? 0 : resourceInstanceId, data, length) < 0
             ? 1
             : 0;
}

uint16_t KiriStaticClient_GetResourceType(KiriStaticClient *client, int32_t objectId, int32_t /*instanceId*/,
                                          int32_t resourceId) {
  return client ? Lwm2mCore_GetResourceType(client->context, objectId, resourceId) : 0;
}

int32_t KiriStaticClient_GetTimeSinceRegistration(KiriStaticClient *client, uint64_t *ms) {
  return client && Lwm2mServer_GetTimeSinceRegistration(client->context, ms) == 0 ? 0 : 3;
}

int32_t KiriStaticClient_IsResourceExecutable(KiriStaticClient *client, int32_t objectId, int32_t resourceId) {
  return client && Lwm2mCore_IsResourceExecutable(client->context, objectId, resourceId) == 1;
}
int32_t KiriStaticClient_IsResourceReadable(KiriStaticClient *client, int32_t objectId, int32_t resourceId) {
  return client && Lwm2mCore_IsResourceReadable(client->context, objectId, resourceId) == 1;
}
int32_t KiriStaticClient_IsResourceWritable(KiriStaticClient *client, int32_t objectId, int32_t resourceId) {
  return client && Lwm2mCore_IsResourceWritable(client->context, objectId, resourceId) == 1;
}
int32_t KiriStaticClient_isConfigPersistent(KiriStaticClient *client) {
  return client ? Lwm2mCore_IsConfigPersistent(client->context) : 0;
}

int32_t ostrel_lwm2m_res_is_protected(int32_t objectId) {
  return objectId == 0 || objectId == 1 || objectId == 2 || objectId == 5;
}

int32_t ostrel_lwm2m_res_full_access(const Lwm2mContext *context) {
  const uint8_t *block = Lwm2mCore_GetConfigBlock(context);
  return block ? block[lwm2m::kCfgFullAccess] : 0;
}

int32_t ostrel_lwm2m_res_check_path(KiriStaticClient *client, Lwm2mResPath *path) {
  int32_t rc;
  if (!client || !path) {
    rc = kFailed;
  } else {
    const int32_t instances =
        KiriStaticClient_GetResourceInstanceCount(client, path->object, level(path->instance), level(path->resource));
    rc = kOk;
    if (instances < 2) {
      if (path->resourceInstance != 0 && path->resourceInstance != LWM2M_RES_PATH_NONE) {
        LWM2M_ERR("Not a multiple resource instance");
        rc = kInvalid;
      }
      path->resourceInstance = LWM2M_RES_PATH_NONE;
    }
    if (rc == kOk && !Lwm2mCore_EntityExists(client->context, path->object, level(path->instance),
                                             level(path->resource), level(path->resourceInstance)))
      rc = kNoSuchPath;
  }
  if (rc) LWM2M_ERR("Failed. RES %d", rc);
  return rc;
}

int32_t ostrel_lwm2m_res_read(KiriStaticClient *client, Lwm2mResPath *path, const uint8_t **data, int32_t *length,
                              uint16_t *type) {
  if (!client || !path || !data || !length || !type) {
    LWM2M_ERR("client is not defined");
    return kInvalid;
  }
  if (ostrel_lwm2m_res_is_protected(path->object) && !ostrel_lwm2m_res_full_access(client->context)) {
    LWM2M_ERR("Operation not allowed on Object %d", path->object);
    return kRefused;
  }
  if (ostrel_lwm2m_res_check_path(client, path) != kOk) return kNoSuchPath;
  *type = KiriStaticClient_GetResourceType(client, path->object, path->instance, path->resource);
  if (*type == KiriResourceType_Invalid || *type == KiriResourceType_None) return kRefused;
  const int32_t rc = KiriStaticClient_GetResourceInstanceValue(client, path->object, path->instance, path->resource,
                                                               level(path->resourceInstance), data, length);
  if (rc == 1) {
    LWM2M_ERR("KiriStaticClient_GetResourceInstanceValue KiriError_Unspecified");
    return Lwm2mCore_GetLastError() == LWM2M_RESULT_NOT_FOUND ? kNoSuchPath : kRefused;
  }
  if (rc != 0) {
    LWM2M_ERR("KiriStaticClient_GetResourceInstanceValue failed");
    return kFailed;
  }
  return kOk;
}

int32_t ostrel_lwm2m_res_exec(KiriStaticClient *client, Lwm2mResPath *path) {
  if (!client || !path) {
    LWM2M_ERR("client is not defined");
    return kInvalid;
  }
  if (ostrel_lwm2m_res_is_protected(path->object) && !ostrel_lwm2m_res_full_access(client->context)) {
    LWM2M_ERR("Operation not allowed on Object %d", path->object);
    return kNotAllowed;
  }
  if (!KiriStaticClient_IsResourceExecutable(client, path->object, path->resource)) return kNotAllowed;
  if (Lwm2mCore_ExecuteResource(client->context, path->object, path->instance, path->resource, 0, nullptr, 0) < 0) {
    LWM2M_ERR("EXEC KO!");
    return kFailed;
  }
  return kOk;
}

int32_t ostrel_lwm2m_res_write(KiriStaticClient *client, Lwm2mResPath *path, const uint8_t *data, int32_t length,
                               uint8_t create, uint16_t *type) {
  if (!client || !path || !data) return kNotWritable;
  Lwm2mContext *c = client->context;
  if (Lwm2mCore_GetCurrentWorkingDir(c) == 100) {
    LWM2M_ERR("ERROR: working dir not resolved by the agent!");
    return kFailed;
  }
  if (!create && ostrel_lwm2m_res_is_protected(path->object) && !ostrel_lwm2m_res_full_access(c)) return kNotWritable;
  if (path->object == LWM2M_SECURITY_OBJECT) {
    // "URI,flag": the device-management server's connection set-up.
    char text[LWM2M_SECURITY_URI_BYTES + 8] = {};
    if (length < 0 || static_cast<size_t>(length) >= sizeof text) return kNotWritable;
    std::memcpy(text, data, static_cast<size_t>(length));
    return Lwm2mCore_GetPort()->set_server_from_text(client, text) == 0 ? kOk : kNotWritable;
  }
  if (ostrel_lwm2m_res_check_path(client, path) != kOk) return kNoSuchPath;
  const int32_t ri = level(path->resourceInstance);
  if (Lwm2mCore_WriteResourceValue(c, path->object, path->instance, path->resource, ri < 0 ? 0 : ri, data, length) !=
      0)
    return kNotWritable;
  if (type) *type = Lwm2mCore_GetResourceType(c, path->object, path->resource);
  // Saving the instance only follows the write: its result does not change
  // the answer.
  if (Lwm2mCore_IsConfigPersistent(c)) Lwm2mCore_GetPort()->save_object_instance(c, path->object, path->instance);
  return kOk;
}

}  // extern "C"
