// Resource access of the module API by agent (ostrel_lwm2m_obj_if.h): the
// agent's client from its task slot, the checks of the API's path, then the
// client-handle operations.
#include "ostrel_lwm2m_obj_if.h"

#include "lwm2m_objects.h"
#include "ostrel_lwm2m_state_machine.h"
#include "ostrel_lwm2m_utils.h"
#include "ostrel_lwm2m_whitelist.h"

namespace {

constexpr char kLwm2mSrc[] = "ostrel_lwm2m_obj_if";
constexpr int32_t kRefused = 1, kNotWritable = 3, kFailed = 5, kInvalid = 6;
constexpr uint32_t kAgents = 5;

KiriStaticClient *client_of(uint32_t agent) {
  return static_cast<KiriStaticClient *>(ostrel_lwm2m_get_client_of_agent(agent));
}

// The client operations' path; false for an id that no level can hold.
bool client_path(const ostrel_lwm2m_res_path &p, Lwm2mResPath *out) {
  if (p.object >= LWM2M_RES_PATH_NONE || p.instance > LWM2M_RES_PATH_NONE || p.resource > LWM2M_RES_PATH_NONE)
    return false;
  const uint32_t ri = p.resourceInstance;
  if (ri > LWM2M_RES_PATH_NONE && ri != 0xFFFFFFFFu) return false;
  *out = {uint16_t(p.object), uint16_t(p.instance), uint16_t(p.resource),
          uint16_t(ri == 0xFFFFFFFFu ? LWM2M_RES_PATH_NONE : ri)};
  return true;
}

}  // namespace

extern "C" {

int32_t ostrel_lwm2m_obj_if_read(const ostrel_lwm2m_res_path *path, const uint8_t **data, int32_t *length,
                                 uint16_t *type) {
  Lwm2mResPath p{};
  if (!path || !data || *data || !length || !type || path->agent >= kAgents || !client_path(*path, &p))
    return kInvalid;
  KiriStaticClient *c = client_of(path->agent);
  if (p.object != 0 && !KiriStaticClient_IsResourceReadable(c, p.object, p.resource)) return kRefused;
  return ostrel_lwm2m_res_read(c, &p, data, length, type);
}

int32_t ostrel_lwm2m_obj_if_write(const ostrel_lwm2m_res_path *path, const uint8_t *data, int32_t length,
                                  uint8_t create, uint16_t *type) {
  Lwm2mResPath p{};
  if (!path || !data || path->agent >= kAgents || !client_path(*path, &p)) return kInvalid;
  KiriStaticClient *c = client_of(path->agent);
  if (p.object != 0 && !KiriStaticClient_IsResourceWritable(c, p.object, p.resource)) {
    LWM2M_ERROR("Resource not writable");
    return kNotWritable;
  }
  return ostrel_lwm2m_res_write(c, &p, data, length, create, type);
}

int32_t ostrel_lwm2m_obj_if_exec(const ostrel_lwm2m_res_path *path) {
  Lwm2mResPath p{};
  if (!path || path->agent >= kAgents || !client_path(*path, &p)) return kInvalid;
  return ostrel_lwm2m_res_exec(client_of(path->agent), &p);
}

int32_t ostrel_lwm2m_obj_if_get(const ostrel_lwm2m_res_path *path, const uint8_t **data, int32_t *length) {
  Lwm2mResPath p{};
  if (!path || !data || !length || path->agent >= kAgents) return kInvalid;
  LwM2MUri uri{};
  if (!client_path(*path, &p) ||
      ostrel_lwm2m_uri_init(&uri, p.object, p.instance, p.resource, p.resourceInstance, 0) != 0)
    return kFailed;
  if (ostrel_lwm2m_whitelist_is_whitelisted(path->agent, &uri) != 0) return kRefused;
  KiriStaticClient *c = client_of(path->agent);
  // A resource whose object the client does not define keeps its value
  // only in the whitelist's store.
  if (KiriStaticClient_GetResourceType(c, p.object, p.instance, p.resource) == 0) {
    uint32_t size = 0;
    if (ostrel_lwm2m_get_custom(&uri, data, &size) != 0 || size > 0x7FFFFFFFu) return kRefused;
    *length = int32_t(size);
    return 0;
  }
  uint16_t type = 0;
  return ostrel_lwm2m_res_read(c, &p, data, length, &type);
}

}  // extern "C"
