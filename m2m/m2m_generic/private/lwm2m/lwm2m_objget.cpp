// Object get and set in LWM2M JSON for the agent (lwm2m_objget.h).
#include "lwm2m_objget.h"

#include <cstdio>

#include "lwm2m_codec.h"
#include "lwm2m_internal.h"
#include "lwm2m_observe.h"

#define LWM2M_SOURCE "lwm2m_client_core"

namespace {

void debug_line(Lwm2mContext *c, const char *text) {
  if (Lwm2mCore_GetPort()->debug_urc(c, text) != 0) LWM2M_INFO("Error sending URC");
}

}  // namespace

extern "C" {

int32_t ostrel_lwm2m_is_protected_object(int32_t objectId) {
  return objectId == 0 || objectId == 1 || objectId == 2 || objectId == 5 ? 1 : 0;
}

int32_t Lwm2mCore_atObjGet(Lwm2mContext *context, int32_t objectId, int32_t instanceId, int32_t resourceId,
                           int32_t depth, char *output, int32_t capacity, uint16_t *code) {
  if (!context || objectId < 0 || objectId > 65535 || instanceId < 0 || instanceId > 65534 || resourceId < 0 ||
      resourceId > 65535 || depth < 1 || depth > 3 || !output || capacity <= 0 || !code)
    return -2;
  *code = LWM2M_RESULT_INTERNAL;
  if (ostrel_lwm2m_is_protected_object(objectId)) {
    *code = LWM2M_RESULT_UNAUTHORIZED;
    LWM2M_ERR("Failed to retrieve object content. Res %d", -1);
    return -1;
  }
  uint16_t used = 0;
  const int32_t n = Lwm2mCore_EncodePath(context, LWM2M_REQUESTER_CLIENT, objectId, depth >= 2 ? instanceId : -1,
                                         depth >= 3 ? resourceId : -1, LWM2M_CT_JSON, 0, 1,
                                         reinterpret_cast<uint8_t *>(output), capacity, &used);
  if (n == -404) {
    *code = LWM2M_RESULT_NOT_FOUND;
  } else if (n < 0 || n >= capacity || used != LWM2M_CT_JSON) {
    LWM2M_ERR("Serialization failed");
  } else {
    output[n] = 0;
    *code = LWM2M_RESULT_SUCCESS;
    return 0;
  }
  LWM2M_ERR("Failed to retrieve object content. Res %d", -1);
  return -1;
}

int32_t Lwm2mCore_atObjSet(Lwm2mContext *context, int32_t objectId, int32_t instanceId, const char *payload,
                           int32_t length, uint16_t *code) {
  if (!context || !code || objectId < 0 || objectId > 65535 || instanceId < 0 || instanceId > 65534) return -2;
  int32_t rc = -1;
  Lwm2mTreeNode *decoded = nullptr;
  Lwm2mTreeNode *errors = nullptr;
  do {
    if (ostrel_lwm2m_is_protected_object(objectId)) {
      *code = LWM2M_RESULT_UNAUTHORIZED;
      break;
    }
    if (!Lwm2mCore_EntityExists(context, objectId, -1, -1, -1)) {
      LWM2M_ERR("Object %d does not exists", objectId);
      char line[40];
      std::snprintf(line, sizeof line, "ERROR ON OBJECT %d", objectId);
      debug_line(context, line);
      *code = LWM2M_RESULT_BAD_REQUEST;
      break;
    }
    *code = LWM2M_RESULT_INTERNAL;
    if (Lwm2mCore_GetBootstrapState(context) == LWM2M_BS_REQUESTED) {
      LWM2M_INFO("Operation not allowed before bootstrap is complete");
      break;
    }
    const int32_t oir[2] = {objectId, instanceId};
    if (!payload || length <= 0 ||
        Lwm2mCore_Deserialise(reinterpret_cast<const uint8_t *>(payload), LWM2M_CT_JSON, context, oir, 2, length,
                              &decoded) < 0) {
      *code = LWM2M_RESULT_BAD_REQUEST;
      LWM2M_ERR("JSON deserialization failed");
      debug_line(context, "JSON DESERIALIZATION FAILED");
      break;
    }
    if (!decoded || Lwm2mTreeNode_GetType(decoded) != LWM2M_NODE_OBJECT_INSTANCE) {
      *code = LWM2M_RESULT_BAD_REQUEST;
      LWM2M_ERR("JSON deserialization failed: object instance not found");
      debug_line(context, "OBJECT INSTANCE NOT FOUND");
      break;
    }
    errors = Lwm2mTreeNode_Create();
    if (!errors) break;
    Lwm2mTreeNode_SetType(errors, LWM2M_NODE_OBJECT_INSTANCE);
    Lwm2mTreeNode_SetID(errors, instanceId);
    Lwm2mTreeNode_SetDefinition(errors, Lwm2mDefinition_LookupObject(Lwm2mDefinition_GetRegistry(context), objectId));
    int32_t id = instanceId;
    const int32_t answer =
        Lwm2mCore_SafeWriteObjectInstance(context, decoded, objectId, false, true, false, &id, true, errors);
    *code = uint16_t(answer);
    if (answer == LWM2M_RESULT_CHANGED) {
      rc = 0;
      break;
    }
    LWM2M_ERR("Write on /%d/%d failed on %d resources", objectId, instanceId, Lwm2mTreeNode_ChildCount(errors));
    if (Lwm2mCore_ReportWriteErrors(context, errors, objectId, instanceId, -1, 0) != 0)
      LWM2M_ERR("Failed to read error node");
  } while (false);
  Lwm2mTreeNode_Delete(errors);
  Lwm2mTreeNode_Delete(decoded);
  if (rc != 0) LWM2M_ERR("%s failed with code %d", "Lwm2mCore_atObjSet", rc);
  return rc;
}

}  // extern "C"
