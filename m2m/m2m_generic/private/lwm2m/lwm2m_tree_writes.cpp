// Writes of decoded trees into the client's objects: a server's Write,
// partial update or Create, a bootstrap write, a restore after a failed
// write. Checks first (definitions and the requester's permissions, no data
// written), then the write of every resource-instance value through the
// resource's write path, then the save of the instance. The two safe forms
// read the previous content first and write it back when the write fails,
// so a refused request leaves the client as it was.
#include <cstdio>

#include "lwm2m_internal.h"

#define LWM2M_SOURCE "lwm2m_client_core"

namespace {

// Saves the instance after a successful write: "not stored" (persistence
// off) keeps the answer, any other failure makes it 500.
int32_t save_instance(Lwm2mContext *c, int32_t objectId, int32_t instanceId, int32_t answer) {
  const int32_t rc = Lwm2mCore_GetPort()->save_object_instance(c, objectId, instanceId);
  if (rc == 0 || rc == -3) return answer;
  LWM2M_ERR("Error saving object instance /%d/%d, error code: %d", objectId, instanceId, rc);
  return LWM2M_RESULT_INTERNAL;
}

// A resource-instance node is written when it carries both a value and a
// length, or neither (an empty value); with only one of them it is skipped.
bool writable_value(const Lwm2mTreeNode *n) { return (n->value != nullptr) == (n->valueLength != 0); }

int32_t report_leaf(Lwm2mContext *c, const Lwm2mTreeNode *n, const int32_t *ids) {
  char text[96];
  switch (n->type) {
    case LWM2M_NODE_ROOT: std::snprintf(text, sizeof text, "ERROR ON ROOT NODE"); break;
    case LWM2M_NODE_OBJECT: std::snprintf(text, sizeof text, "ERROR ON OBJECT /%d", ids[0]); break;
    case LWM2M_NODE_OBJECT_INSTANCE:
      std::snprintf(text, sizeof text, "ERROR ON OBJECT INSTANCE /%d/%d", ids[0], ids[1]);
      break;
    case LWM2M_NODE_RESOURCE:
      std::snprintf(text, sizeof text,
                    Lwm2mDefinition_LookupResourceById(Lwm2mDefinition_GetRegistry(c), ids[0], ids[2])
                        ? "ERROR ON RESOURCE /%d/%d/%d"
                        : "UNKNOWN RESOURCE /%d/%d/%d",
                    ids[0], ids[1], ids[2]);
      break;
    default:
      std::snprintf(text, sizeof text, "ERROR ON RESOURCE INSTANCE /%d/%d/%d-%d", ids[0], ids[1], ids[2], ids[3]);
      break;
  }
  if (Lwm2mCore_GetPort()->debug_urc(c, text) != 0) {
    LWM2M_ERR("Error sending URC");
    return -1;
  }
  return 0;
}

int32_t report_node(Lwm2mContext *c, const Lwm2mTreeNode *n, int32_t *ids) {
  if (n->id < 0 && n->type != LWM2M_NODE_ROOT) return -1;
  // ids run object, instance, resource, resource instance: a node of type t
  // (3 object .. 0 resource instance) sets level 3 - t.
  if (n->type <= LWM2M_NODE_OBJECT) ids[LWM2M_NODE_OBJECT - n->type] = n->id;
  if (!Lwm2mTreeNode_HasChildren(n)) return report_leaf(c, n, ids);
  if (n->type == LWM2M_NODE_RESOURCE_INSTANCE) {
    LWM2M_ERR("Error reading Error Node");
    return -1;
  }
  int32_t rc = 0;
  for (Lwm2mTreeNode *ch = Lwm2mTreeNode_GetFirstChild(n); ch; ch = Lwm2mTreeNode_GetNextChild(n, ch)) {
    if (ch->type != n->type - 1) {
      LWM2M_ERR("Unexpected Node Type %d (expected %d)", ch->type, n->type - 1);
      return -1;
    }
    if (report_node(c, ch, ids) != 0) rc = -1;
  }
  return rc;
}

}  // namespace

extern "C" {

int32_t Lwm2mCore_CheckResource(Lwm2mContext *context, int32_t requester, const Lwm2mTreeNode *resourceNode,
                                int32_t objectId, int32_t instanceId, bool create) {
  if (!context) {
    LWM2M_ERR("Error context pointer input arg is NULL");
    return LWM2M_RESULT_INTERNAL;
  }
  if (!resourceNode) {
    LWM2M_ERR("Error resourceNode input arg is NULL");
    return LWM2M_RESULT_INTERNAL;
  }
  const int32_t res = resourceNode->id;
  if (requester == LWM2M_REQUESTER_SERVER && objectId == LWM2M_SECURITY_OBJECT) {
    LWM2M_ERR("Permissions do not allow writing to %d/%d/%d\n", objectId, instanceId, res);
    return LWM2M_RESULT_UNAUTHORIZED;
  }
  const Lwm2mResourceDefinition *r =
      Lwm2mDefinition_LookupResourceById(Lwm2mDefinition_GetRegistry(context), objectId, res);
  if (!r) {
    LWM2M_ERR("Resource definition not found for object ID %d, resource ID %d\n", objectId, res);
    return LWM2M_RESULT_NOT_FOUND;
  }
  if (requester == LWM2M_REQUESTER_SERVER && !create && !(r->operations & LWM2M_OP_WRITE)) {
    LWM2M_ERR("Permissions do not allow writing to %d/%d/%d\n", objectId, instanceId, res);
    return LWM2M_RESULT_NOT_ALLOWED;
  }
  int32_t fresh = 0;
  for (Lwm2mTreeNode *c = Lwm2mTreeNode_GetFirstChild(resourceNode); c; c = Lwm2mTreeNode_GetNextChild(resourceNode, c)) {
    if (c->id != 0 && !Lwm2mDefinition_IsMultiValued(r)) {
      LWM2M_ERR("Permissions do not allow for creation of multiple instances of %d/%d/%d/%d\n", objectId, instanceId,
                res, c->id);
      return LWM2M_RESULT_NOT_ALLOWED;
    }
    if (!Lwm2mCore_EntityExists(context, objectId, instanceId, res, c->id)) fresh++;
  }
  const int32_t total = Lwm2mCore_GetNumResourceInstances(context, objectId, instanceId, res) + fresh;
  if (total > r->maximumInstances) {
    LWM2M_ERR("Too many resource instances for resource %d/%d/%d\n", objectId, instanceId, res);
    return LWM2M_RESULT_NOT_ALLOWED;
  }
  if (total < r->minimumInstances) {
    LWM2M_ERR("Not enough resource instances for resource %d/%d/%d\n", objectId, instanceId, res);
    return LWM2M_RESULT_NOT_ALLOWED;
  }
  return LWM2M_RESULT_SUCCESS;
}

int32_t Lwm2mCore_CheckObjectInstance(Lwm2mContext *context, int32_t requester, const Lwm2mTreeNode *instanceNode,
                                      int32_t objectId, bool create) {
  if (!context || !instanceNode) return LWM2M_RESULT_INTERNAL;
  const Lwm2mObjectDefinition *d = Lwm2mDefinition_LookupObject(Lwm2mDefinition_GetRegistry(context), objectId);
  const int32_t inst = instanceNode->id;
  if (!d) {
    LWM2M_ERR("definition not found\n");
    return LWM2M_RESULT_NOT_FOUND;
  }
  if (create && requester == LWM2M_REQUESTER_SERVER && objectId == LWM2M_SERVER_OBJECT) {
    LWM2M_ERR("Permissions do not allow creating /%d/%d", objectId, inst);
    return LWM2M_RESULT_UNAUTHORIZED;
  }
  if (create && inst != -1 && Lwm2mCore_EntityExists(context, objectId, inst, -1, -1)) {
    LWM2M_ERR("Cannot create object instance /%d/%d: Already exists\n", objectId, inst);
    return LWM2M_RESULT_BAD_REQUEST;
  }
  if (d->maximumInstances <= 1 && inst != 0 && !create) {
    LWM2M_ERR("Permissions do not allow for creation of multiple instances of %d\n", objectId);
    return LWM2M_RESULT_NOT_ALLOWED;
  }
  if (create && Lwm2mCore_GetObjectNumInstances(context, objectId) + 1 > d->maximumInstances) {
    LWM2M_ERR("Cannot create object instance: object %d already contains a maximum number of instances\n", objectId);
    return LWM2M_RESULT_NOT_ALLOWED;
  }
  for (Lwm2mTreeNode *c = Lwm2mTreeNode_GetFirstChild(instanceNode); c; c = Lwm2mTreeNode_GetNextChild(instanceNode, c)) {
    const int32_t rc = Lwm2mCore_CheckResource(context, requester, c, objectId, inst, create);
    if (rc != LWM2M_RESULT_SUCCESS) return rc;
  }
  return LWM2M_RESULT_SUCCESS;
}

int32_t Lwm2mCore_CheckObject(Lwm2mContext *context, int32_t requester, const Lwm2mTreeNode *objectNode,
                              bool create) {
  if (!context || !objectNode) return LWM2M_RESULT_INTERNAL;
  for (Lwm2mTreeNode *c = Lwm2mTreeNode_GetFirstChild(objectNode); c; c = Lwm2mTreeNode_GetNextChild(objectNode, c)) {
    const int32_t rc = Lwm2mCore_CheckObjectInstance(context, requester, c, objectNode->id, create);
    if (rc != LWM2M_RESULT_SUCCESS) return rc;
  }
  return LWM2M_RESULT_SUCCESS;
}

int32_t Lwm2mCore_WriteResourceNode(Lwm2mContext *context, const Lwm2mTreeNode *resourceNode, int32_t objectId,
                                    int32_t instanceId, bool createResources, bool continueOnError,
                                    Lwm2mTreeNode *errorTree) {
  if (!context || !resourceNode) return LWM2M_RESULT_BAD_REQUEST;
  const int32_t res = resourceNode->id;
  if (!Lwm2mDefinition_LookupResourceById(Lwm2mDefinition_GetRegistry(context), objectId, res)) {
    LWM2M_ERR("Unknown resource /%d/%d/%d", objectId, instanceId, res);
    return LWM2M_RESULT_BAD_REQUEST;
  }
  if (createResources && !Lwm2mCore_EntityExists(context, objectId, instanceId, res, -1) &&
      Lwm2mCore_CreateResource(context, objectId, instanceId, res) != 0) {
    LWM2M_ERR("Failed to create optional resource: /%d/%d/%d", objectId, instanceId, res);
    return LWM2M_RESULT_BAD_REQUEST;
  }
  int32_t answer = LWM2M_RESULT_CHANGED;
  for (Lwm2mTreeNode *c = Lwm2mTreeNode_GetFirstChild(resourceNode); c; c = Lwm2mTreeNode_GetNextChild(resourceNode, c)) {
    if (!writable_value(c)) continue;
    if (Lwm2mCore_WriteResourceValue(context, objectId, instanceId, res, c->id, c->value, c->valueLength) == 0)
      continue;
    LWM2M_ERR("Failed to set resource /%d/%d/%d-%d value", objectId, instanceId, res, c->id);
    answer = LWM2M_RESULT_BAD_REQUEST;
    if (errorTree && errorTree->type == LWM2M_NODE_RESOURCE) {
      Lwm2mTreeNode *copy = Lwm2mTreeNode_CopyTree(c);
      if (!copy || Lwm2mTreeNode_AddChild(errorTree, copy) != 0) {
        Lwm2mTreeNode_Delete(copy);
        LWM2M_ERR("Failed to add resource instance error node");
      }
    }
    if (!continueOnError) return answer;
  }
  return answer;
}

int32_t Lwm2mCore_WriteResource(Lwm2mContext *context, const Lwm2mTreeNode *resourceNode, int32_t objectId,
                                int32_t instanceId, bool createResources, bool continueOnError,
                                Lwm2mTreeNode *errorTree) {
  const int32_t answer = Lwm2mCore_WriteResourceNode(context, resourceNode, objectId, instanceId, createResources,
                                                     continueOnError, errorTree);
  return answer == LWM2M_RESULT_CHANGED ? save_instance(context, objectId, instanceId, answer) : answer;
}

int32_t Lwm2mCore_WriteObjectInstance(Lwm2mContext *context, const Lwm2mTreeNode *instanceNode, int32_t objectId,
                                      bool create, bool createResources, bool replace, int32_t *newInstanceId,
                                      bool continueOnError, Lwm2mTreeNode *errorTree) {
  if (!context) {
    LWM2M_ERR("Error: contex input argument is NULL");
    return LWM2M_RESULT_INTERNAL;
  }
  if (!instanceNode) {
    LWM2M_ERR("Error: instance node input argument is NULL");
    return LWM2M_RESULT_INTERNAL;
  }
  if (!newInstanceId) {
    LWM2M_ERR("Error: output param newObjectInstanceID is NULL");
    return LWM2M_RESULT_INTERNAL;
  }
  if (objectId < 0 || objectId >= 65535) {
    LWM2M_ERR("Invalid objectID");
    return LWM2M_RESULT_BAD_REQUEST;
  }
  if (!Lwm2mDefinition_LookupObject(Lwm2mDefinition_GetRegistry(context), objectId)) {
    LWM2M_ERR("Unknown object /%d", objectId);
    return LWM2M_RESULT_BAD_REQUEST;
  }
  int32_t id = instanceNode->id;
  *newInstanceId = id;
  int32_t answer = LWM2M_RESULT_CHANGED;
  const Lwm2mCorePort *port = Lwm2mCore_GetPort();
  if (!replace && create) {
    if (port->maker_object_ready(context, objectId) == 0) {
      if (port->create_maker_instance(context, objectId, id) != 0) {
        LWM2M_ERR("Failed to create dynamic object instance for objectID %hu\n", static_cast<uint16_t>(objectId));
        *newInstanceId = -1;
        return LWM2M_RESULT_BAD_REQUEST;
      }
    } else if (Lwm2mCore_CreateObjectInstance(context, objectId, id) < 0) {
      LWM2M_ERR("Failed to create object instance for objectID %hu\n", static_cast<uint16_t>(objectId));
      return LWM2M_RESULT_BAD_REQUEST;
    }
    answer = LWM2M_RESULT_CREATED;
  } else if (replace && (id == -1 || !Lwm2mCore_EntityExists(context, objectId, id, -1, -1))) {
    if (Lwm2mCore_CreateObjectInstance(context, objectId, id) < 0) {
      LWM2M_ERR("Failed to create object instance\n");
      return LWM2M_RESULT_BAD_REQUEST;
    }
  }
  if (id == -1) {
    LWM2M_ERR("Object instance ID is -1\n");
    return answer;
  }
  if (!Lwm2mCore_EntityExists(context, objectId, id, -1, -1)) {
    LWM2M_ERR("Object instance ID %d not found", id);
    return LWM2M_RESULT_BAD_REQUEST;
  }
  for (Lwm2mTreeNode *c = Lwm2mTreeNode_GetFirstChild(instanceNode); c; c = Lwm2mTreeNode_GetNextChild(instanceNode, c)) {
    if (replace) Lwm2mCore_RemoveAbsentResourceInstances(context, objectId, id, c->id, c);
    Lwm2mTreeNode *errorNode = nullptr;
    if (errorTree && errorTree->type == LWM2M_NODE_OBJECT_INSTANCE) {
      errorNode = Lwm2mTreeNode_Create();
      if (errorNode) {
        errorNode->id = c->id;
        errorNode->type = c->type;
        errorNode->definition = c->definition;
      }
    }
    const int32_t rc = Lwm2mCore_WriteResourceNode(context, c, objectId, id, createResources, continueOnError,
                                                   errorNode);
    if (rc != LWM2M_RESULT_CHANGED) {
      answer = rc;
      if (errorNode && Lwm2mTreeNode_AddChild(errorTree, errorNode) != 0) {
        LWM2M_ERR("Failed to add resource error node");
        Lwm2mTreeNode_Delete(errorNode);
      }
      errorNode = nullptr;
      if (!continueOnError) break;
    }
    Lwm2mTreeNode_Delete(errorNode);
  }
  if (Lwm2mResult_IsSuccess(answer)) answer = save_instance(context, objectId, id, answer);
  return answer;
}

int32_t Lwm2mCore_WriteObject(Lwm2mContext *context, const Lwm2mTreeNode *objectNode, bool create,
                              bool createResources, bool replace, int32_t *newInstanceId) {
  if (!context || !objectNode) return LWM2M_RESULT_INTERNAL;
  int32_t answer = LWM2M_RESULT_SUCCESS;
  for (Lwm2mTreeNode *c = Lwm2mTreeNode_GetFirstChild(objectNode); c; c = Lwm2mTreeNode_GetNextChild(objectNode, c)) {
    answer = Lwm2mCore_WriteObjectInstance(context, c, objectNode->id, create, createResources, replace,
                                           newInstanceId, false, nullptr);
    if (!Lwm2mResult_IsSuccess(answer)) break;
  }
  return answer;
}

int32_t Lwm2mCore_SafeWriteObjectInstance(Lwm2mContext *context, Lwm2mTreeNode *instanceNode, int32_t objectId,
                                          bool create, bool createResources, bool replace, int32_t *instanceId,
                                          bool continueOnError, Lwm2mTreeNode *errorTree) {
  if (!instanceId || !instanceNode || instanceNode->type != LWM2M_NODE_OBJECT_INSTANCE) return LWM2M_RESULT_INTERNAL;
  Lwm2mTreeNode *backup = nullptr;
  if (Lwm2mTreeBuilder_CreateObjectInstanceNodeDefault(&backup, context, LWM2M_REQUESTER_CLIENT, objectId,
                                                       instanceNode->id) != LWM2M_RESULT_SUCCESS) {
    Lwm2mTreeNode_Delete(backup);
    backup = nullptr;
  }
  int32_t answer = LWM2M_RESULT_SUCCESS;
  if (replace) answer = Lwm2mCore_CompleteInstanceForReplace(context, objectId, instanceNode->id, instanceNode);
  if (answer == LWM2M_RESULT_SUCCESS) {
    answer = Lwm2mCore_WriteObjectInstance(context, instanceNode, objectId, create, createResources, replace,
                                           instanceId, continueOnError, errorTree);
    if (answer != LWM2M_RESULT_CHANGED) {
      int32_t restoredId = -1;
      if (!backup)
        LWM2M_INFO("Write on object instance /%d/%d failed and could not backup the previous values", objectId,
                   instanceNode->id);
      else if (Lwm2mCore_WriteObjectInstance(context, backup, objectId, false, true, true, &restoredId, true,
                                             nullptr) != LWM2M_RESULT_CHANGED)
        LWM2M_INFO("Write on object instance /%d/%d failed and could not restore the previous values", objectId,
                   instanceNode->id);
    }
  }
  Lwm2mTreeNode_Delete(backup);
  return answer;
}

int32_t Lwm2mCore_SafeWriteResource(Lwm2mContext *context, const Lwm2mTreeNode *resourceNode, int32_t objectId,
                                    int32_t instanceId, int32_t resourceId, bool createResources, bool /*replace*/,
                                    bool continueOnError, Lwm2mTreeNode *errorTree) {
  if (!resourceNode || resourceNode->type != LWM2M_NODE_RESOURCE) return LWM2M_RESULT_INTERNAL;
  Lwm2mTreeNode *backup = nullptr;
  if (Lwm2mTreeBuilder_CreateResourceNodeDefault(&backup, context, LWM2M_REQUESTER_CLIENT, objectId, instanceId,
                                                 resourceId) != LWM2M_RESULT_SUCCESS) {
    Lwm2mTreeNode_Delete(backup);
    backup = nullptr;
  }
  const int32_t answer = Lwm2mCore_WriteResource(context, resourceNode, objectId, instanceId, createResources,
                                                 continueOnError, errorTree);
  if (answer != LWM2M_RESULT_CHANGED) {
    if (!backup) {
      LWM2M_INFO("Write on resource /%d/%d/%d failed and could not backup the previous values", objectId, instanceId,
                 resourceId);
    } else if (Lwm2mCore_RemoveAbsentResourceInstances(context, objectId, instanceId, resourceId, backup) !=
                   LWM2M_RESULT_SUCCESS ||
               Lwm2mCore_WriteResourceNode(context, backup, objectId, instanceId, true, true, nullptr) !=
                   LWM2M_RESULT_CHANGED) {
      LWM2M_INFO("Write on resource /%d/%d/%d failed and could not restore the previous values", objectId,
                 instanceId, resourceId);
    }
  }
  Lwm2mTreeNode_Delete(backup);
  return answer;
}

int32_t Lwm2mCore_ReportWriteErrors(Lwm2mContext *context, const Lwm2mTreeNode *node, int32_t objectId,
                                    int32_t instanceId, int32_t resourceId, int32_t /*target*/) {
  if (!context || !node) return -2;
  int32_t ids[4] = {objectId, instanceId, resourceId, -1};
  return report_node(context, node, ids);
}

}  // extern "C"
