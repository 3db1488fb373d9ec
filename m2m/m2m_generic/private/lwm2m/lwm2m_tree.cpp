// Value trees and the tree builder. A tree belongs to whoever created its
// root and is freed by Lwm2mTreeNode_Delete on the root, which unlinks the
// node from a parent it still has. Children stay in ascending id order;
// equal ids keep their order of addition. The builder fills a tree from
// what the end-point index says exists, reading each value through the
// resource's read handler; a failing child is deleted by the level above
// it, and the caller deletes whatever *dest holds, also after a failure.
#include "lwm2m_internal.h"

#define LWM2M_SOURCE "lwm2m_tree_builder"

namespace {

Lwm2mTreeNode *node_of(Lwm2mList *link) {
  return reinterpret_cast<Lwm2mTreeNode *>(reinterpret_cast<char *>(link) - offsetof(Lwm2mTreeNode, sibling));
}

// Builder operation checks of a resource: 405 when refused, else 0.
int32_t operation_refused(const Lwm2mResourceDefinition *r, int32_t operation) {
  const bool readable = r->operations & LWM2M_OP_READ;
  const bool writable = r->operations & LWM2M_OP_WRITE;
  if ((operation == LWM2M_BUILD_READ || operation == LWM2M_BUILD_READ_WRITE) && !readable)
    return LWM2M_RESULT_NOT_ALLOWED;
  if ((operation == LWM2M_BUILD_WRITE || operation == LWM2M_BUILD_READ_WRITE) && !writable)
    return LWM2M_RESULT_NOT_ALLOWED;
  return 0;
}

Lwm2mTreeNode *new_node(uint8_t type, int32_t id) {
  Lwm2mTreeNode *n = Lwm2mTreeNode_Create();
  if (n) {
    n->type = type;
    n->id = id;
  }
  return n;
}

// Adds child under parent, or deletes it and answers code when code is not
// 200 (the level above a failed child deletes it).
int32_t adopt(Lwm2mTreeNode *parent, Lwm2mTreeNode *child, int32_t code) {
  if (code != LWM2M_RESULT_SUCCESS) {
    Lwm2mTreeNode_Delete(child);
    return code;
  }
  Lwm2mTreeNode_AddChild(parent, child);
  return code;
}

// The node of a resource or resource-instance level with its definition,
// or the code that refuses it (0 when it may be built).
int32_t resource_level(Lwm2mTreeNode **dest, Lwm2mContext *context, uint8_t type, int32_t id, int32_t objectId,
                       int32_t resourceId, int32_t operation, const Lwm2mResourceDefinition **definition) {
  if (!dest) return LWM2M_RESULT_BAD_REQUEST;
  *dest = new_node(type, id);
  if (!*dest) return LWM2M_RESULT_INTERNAL;
  const Lwm2mResourceDefinition *r =
      Lwm2mDefinition_LookupResourceById(Lwm2mDefinition_GetRegistry(context), objectId, resourceId);
  if (!r) {
    ::lwm2m::log(LWM2M_SOURCE, __LINE__, 2u, "ERROR: Failed to determine resource definition Object %d Resource %d\n",
                 objectId, resourceId);
    return LWM2M_RESULT_NOT_FOUND;
  }
  if (int32_t refused = operation_refused(r, operation)) return refused;
  (*dest)->definition = r;
  *definition = r;
  return 0;
}

}  // namespace

extern "C" {

Lwm2mTreeNode *Lwm2mTreeNode_Create(void) {
  auto *n = lwm2m::alloc_record<Lwm2mTreeNode>();
  if (n) Lwm2mTreeNode_Init(n);
  return n;
}

void Lwm2mTreeNode_Init(Lwm2mTreeNode *node) {
  if (!node) return;
  std::memset(node, 0, sizeof *node);
  Lwm2mList_Init(&node->sibling);
  Lwm2mList_Init(&node->children);
  node->type = LWM2M_NODE_NONE;
  node->id = -1;
}

int32_t Lwm2mTreeNode_SetID(Lwm2mTreeNode *node, int32_t id) {
  if (!node) return -1;
  node->id = id;
  return 0;
}

int32_t Lwm2mTreeNode_SetType(Lwm2mTreeNode *node, uint8_t type) {
  if (!node || type >= 6) return -1;
  node->type = type;
  return 0;
}

int32_t Lwm2mTreeNode_SetDefinition(Lwm2mTreeNode *node, const void *definition) {
  if (!node || !definition) return -1;
  node->definition = definition;
  return 0;
}

int32_t Lwm2mTreeNode_SetValue(Lwm2mTreeNode *node, const uint8_t *value, uint16_t length) {
  if (!node || !value) return -1;
  if (length != node->valueLength || !node->value) {
    auto *buffer = static_cast<uint8_t *>(lwm2m::alloc_zeroed(length));
    if (!buffer) return -1;
    lwm2m::release(node->value);
    node->value = buffer;
  }
  if (length) std::memcpy(node->value, value, length);
  node->valueLength = length;
  return 0;
}

int32_t Lwm2mTreeNode_AddChild(Lwm2mTreeNode *parent, Lwm2mTreeNode *child) {
  if (!parent || !child) return -1;
  child->parent = parent;
  Lwm2mList *after = &parent->children;
  for (Lwm2mList *p = parent->children.next; p != &parent->children; p = p->next) {
    if (node_of(p)->id > child->id) break;
    after = p;
  }
  Lwm2mList_InsertAfter(&child->sibling, after);
  return 0;
}

uint8_t Lwm2mTreeNode_GetType(const Lwm2mTreeNode *node) { return node ? node->type : LWM2M_NODE_NONE; }
const void *Lwm2mTreeNode_GetDefinition(const Lwm2mTreeNode *node) { return node ? node->definition : nullptr; }

int32_t Lwm2mTreeNode_GetID(const Lwm2mTreeNode *node, int32_t *id) {
  if (!node || !id) return -1;
  *id = node->id;
  return 0;
}

const uint8_t *Lwm2mTreeNode_GetValue(const Lwm2mTreeNode *node, uint16_t *length) {
  if (length) *length = node ? node->valueLength : 0;
  return node ? node->value : nullptr;
}

int32_t Lwm2mTreeNode_HasChildren(const Lwm2mTreeNode *node) { return node && !Lwm2mList_IsEmpty(&node->children); }
int32_t Lwm2mTreeNode_IsCreate(const Lwm2mTreeNode *node) { return node ? node->create : 0; }
int32_t Lwm2mTreeNode_IsReplace(const Lwm2mTreeNode *node) { return node ? node->replace : 0; }

Lwm2mTreeNode *Lwm2mTreeNode_GetFirstChild(const Lwm2mTreeNode *node) {
  if (!node || Lwm2mList_IsEmpty(&node->children)) return nullptr;
  return node_of(node->children.next);
}

Lwm2mTreeNode *Lwm2mTreeNode_GetNextChild(const Lwm2mTreeNode *parent, const Lwm2mTreeNode *child) {
  if (!parent || !child || child->sibling.next == &parent->children) return nullptr;
  return node_of(child->sibling.next);
}

Lwm2mTreeNode *Lwm2mTreeNode_FindChild(const Lwm2mTreeNode *node, int32_t id) {
  for (Lwm2mTreeNode *c = Lwm2mTreeNode_GetFirstChild(node); c; c = Lwm2mTreeNode_GetNextChild(node, c))
    if (c->id == id) return c;
  return nullptr;
}

int32_t Lwm2mTreeNode_ChildCount(const Lwm2mTreeNode *node) { return node ? Lwm2mList_Count(&node->children) : 0; }

int32_t Lwm2mTreeNode_CountNodes(const Lwm2mTreeNode *node) {
  if (!node) return 0;
  int32_t n = 1;
  for (Lwm2mTreeNode *c = Lwm2mTreeNode_GetFirstChild(node); c; c = Lwm2mTreeNode_GetNextChild(node, c))
    n += Lwm2mTreeNode_CountNodes(c);
  return n;
}

Lwm2mTreeNode *Lwm2mTreeNode_CopyTree(const Lwm2mTreeNode *node) {
  if (!node) return nullptr;
  Lwm2mTreeNode *copy = new_node(node->type, node->id);
  if (!copy) return nullptr;
  copy->definition = node->definition;
  copy->create = node->create;
  copy->replace = node->replace;
  if (node->value && Lwm2mTreeNode_SetValue(copy, node->value, node->valueLength) != 0) {
    Lwm2mTreeNode_Delete(copy);
    return nullptr;
  }
  for (Lwm2mTreeNode *c = Lwm2mTreeNode_GetFirstChild(node); c; c = Lwm2mTreeNode_GetNextChild(node, c)) {
    Lwm2mTreeNode *cc = Lwm2mTreeNode_CopyTree(c);
    if (!cc) {
      Lwm2mTreeNode_Delete(copy);
      return nullptr;
    }
    Lwm2mTreeNode_AddChild(copy, cc);
  }
  return copy;
}

int32_t Lwm2mTreeNode_Delete(Lwm2mTreeNode *node) {
  if (!node) return -1;
  Lwm2mList_Remove(&node->sibling);
  while (!Lwm2mList_IsEmpty(&node->children)) Lwm2mTreeNode_Delete(node_of(node->children.next));
  lwm2m::release(node->value);
  lwm2m::release(node);
  return 0;
}

// ---- builder ------------------------------------------------------------------------

int32_t Lwm2mTreeBuilder_CreateResourceInstanceNode(Lwm2mTreeNode **dest, Lwm2mContext *context, int32_t objectId,
                                                    int32_t instanceId, int32_t resourceId,
                                                    int32_t resourceInstanceId, int32_t operation) {
  const Lwm2mResourceDefinition *r = nullptr;
  if (int32_t refused = resource_level(dest, context, LWM2M_NODE_RESOURCE_INSTANCE, resourceInstanceId, objectId,
                                       resourceId, operation, &r))
    return refused;
  const uint8_t *value = nullptr;
  int32_t length = 0;
  if (Lwm2mCore_ReadResource(context, objectId, instanceId, resourceId, resourceInstanceId, &value, &length) < 0) {
    LWM2M_ERR("ERROR: Failed to retrieve resource instance from object store %d/%d/%d-%d", objectId, instanceId,
              resourceId, resourceInstanceId);
    return LWM2M_RESULT_NOT_FOUND;
  }
  static constexpr uint8_t kNothing = 0;
  if (Lwm2mTreeNode_SetValue(*dest, value ? value : &kNothing, static_cast<uint16_t>(value ? length : 0)) != 0) {
    LWM2M_ERR("ERROR: Failed to set value for resource instance node\n");
    return LWM2M_RESULT_BAD_REQUEST;
  }
  return LWM2M_RESULT_SUCCESS;
}

int32_t Lwm2mTreeBuilder_CreateResourceNode(Lwm2mTreeNode **dest, Lwm2mContext *context, int32_t origin,
                                            int32_t objectId, int32_t instanceId, int32_t resourceId,
                                            int32_t operation) {
  const Lwm2mResourceDefinition *r = nullptr;
  if (int32_t refused = resource_level(dest, context, LWM2M_NODE_RESOURCE, resourceId, objectId, resourceId,
                                       operation, &r))
    return refused;
  if (origin && !(r->operations & LWM2M_OP_READ)) {
    LWM2M_ERR("ERROR: Request origin is server and resource operation is %d\n", r->operations);
    return LWM2M_RESULT_NOT_ALLOWED;
  }
  // The Device object's Error Code (3/x/11) shows only its first instance.
  const bool only_first = objectId == 3 && resourceId == 11;
  if (!Lwm2mDefinition_IsMultiValued(r) || only_first) {
    if (only_first && !Lwm2mCore_EntityExists(context, objectId, instanceId, resourceId, 0))
      return LWM2M_RESULT_SUCCESS;
    Lwm2mTreeNode *child = nullptr;
    int32_t rc = Lwm2mTreeBuilder_CreateResourceInstanceNode(&child, context, objectId, instanceId, resourceId, 0,
                                                             operation);
    if (rc != LWM2M_RESULT_SUCCESS)
      LWM2M_ERR("ERROR: Failed to create resource instance node: /%d/%d/%d/%d\n", objectId, instanceId, resourceId,
                0);
    return adopt(*dest, child, rc);
  }
  for (int32_t ri = Lwm2mCore_GetNextResourceInstanceId(context, objectId, instanceId, resourceId, -1); ri >= 0;
       ri = Lwm2mCore_GetNextResourceInstanceId(context, objectId, instanceId, resourceId, ri)) {
    Lwm2mTreeNode *child = nullptr;
    int32_t rc = Lwm2mTreeBuilder_CreateResourceInstanceNode(&child, context, objectId, instanceId, resourceId, ri,
                                                             operation);
    if (rc != LWM2M_RESULT_SUCCESS) {
      LWM2M_ERR("ERROR: Failed to create resource instance node: /%d/%d/%d/%d\n", objectId, instanceId, resourceId,
                ri);
      return adopt(*dest, child, rc);
    }
    adopt(*dest, child, rc);
  }
  return LWM2M_RESULT_SUCCESS;
}

int32_t Lwm2mTreeBuilder_CreateObjectInstanceNode(Lwm2mTreeNode **dest, Lwm2mContext *context, int32_t origin,
                                                  int32_t objectId, int32_t instanceId, int32_t operation) {
  if (!dest) return LWM2M_RESULT_BAD_REQUEST;
  *dest = new_node(LWM2M_NODE_OBJECT_INSTANCE, instanceId);
  if (!*dest) return LWM2M_RESULT_INTERNAL;
  const Lwm2mDefinitionRegistry *registry = Lwm2mDefinition_GetRegistry(context);
  (*dest)->definition = Lwm2mDefinition_LookupObject(registry, objectId);
  for (int32_t res = Lwm2mCore_GetNextResourceId(context, objectId, instanceId, -1); res >= 0;
       res = Lwm2mCore_GetNextResourceId(context, objectId, instanceId, res)) {
    const Lwm2mResourceDefinition *r = Lwm2mDefinition_LookupResourceById(registry, objectId, res);
    if (!r) {
      LWM2M_ERR("ERROR: Failed to determine resource definition Object %d Resource %d\n", objectId, res);
      return LWM2M_RESULT_NOT_FOUND;
    }
    if (r->operations & LWM2M_OP_EXECUTE) continue;
    if ((operation == LWM2M_BUILD_READ || operation == LWM2M_BUILD_READ_WRITE) && !(r->operations & LWM2M_OP_READ))
      continue;
    if ((operation == LWM2M_BUILD_WRITE || operation == LWM2M_BUILD_READ_WRITE) && !(r->operations & LWM2M_OP_WRITE))
      continue;
    if (operation == LWM2M_BUILD_ANY && origin && r->operations == LWM2M_OP_WRITE) continue;
    Lwm2mTreeNode *child = nullptr;
    int32_t rc = Lwm2mTreeBuilder_CreateResourceNode(&child, context, origin, objectId, instanceId, res, operation);
    if (rc != LWM2M_RESULT_SUCCESS) {
      LWM2M_ERR("ERROR: Failed to create resource node: /%d/%d/%d\n", objectId, instanceId, res);
      return adopt(*dest, child, rc);
    }
    adopt(*dest, child, rc);
  }
  return Lwm2mTreeNode_HasChildren(*dest) ? LWM2M_RESULT_SUCCESS : LWM2M_RESULT_NOT_FOUND;
}

int32_t Lwm2mTreeBuilder_CreateObjectNode(Lwm2mTreeNode **dest, Lwm2mContext *context, int32_t origin,
                                          int32_t objectId, int32_t operation) {
  if (!dest) return LWM2M_RESULT_BAD_REQUEST;
  *dest = new_node(LWM2M_NODE_OBJECT, objectId);
  if (!*dest) return LWM2M_RESULT_INTERNAL;
  if (Lwm2mTreeNode_SetDefinition(*dest, Lwm2mDefinition_LookupObject(Lwm2mDefinition_GetRegistry(context),
                                                                       objectId)) != 0) {
    LWM2M_ERR("ERROR: Failed to set definition Object %d\n", objectId);
    return LWM2M_RESULT_INTERNAL;
  }
  for (int32_t inst = Lwm2mCore_GetNextObjectInstanceId(context, objectId, -1); inst >= 0;
       inst = Lwm2mCore_GetNextObjectInstanceId(context, objectId, inst)) {
    Lwm2mTreeNode *child = nullptr;
    int32_t rc = Lwm2mTreeBuilder_CreateObjectInstanceNode(&child, context, origin, objectId, inst, operation);
    if (rc != LWM2M_RESULT_SUCCESS) {
      LWM2M_ERR("ERROR: Failed to create object instance node: /%d/%d\n", objectId, inst);
      return adopt(*dest, child, rc);
    }
    adopt(*dest, child, rc);
  }
  return Lwm2mTreeNode_HasChildren(*dest) ? LWM2M_RESULT_SUCCESS : LWM2M_RESULT_NOT_FOUND;
}

int32_t Lwm2mTreeBuilder_CreateTreeFromOIR(Lwm2mTreeNode **dest, Lwm2mContext *context, int32_t origin,
                                           const int32_t *oir, int32_t oirLength, int32_t operation) {
  if (!dest) {
    LWM2M_ERR("dest is NULL\n");
    return LWM2M_RESULT_BAD_REQUEST;
  }
  switch (oirLength) {
    case 1: return Lwm2mTreeBuilder_CreateObjectNode(dest, context, origin, oir[0], operation);
    case 2: return Lwm2mTreeBuilder_CreateObjectInstanceNode(dest, context, origin, oir[0], oir[1], operation);
    case 3:
      return Lwm2mTreeBuilder_CreateResourceNode(dest, context, origin, oir[0], oir[1], oir[2], operation);
    default:
      LWM2M_ERR("Invalid OIR, length %d\n", oirLength);
      *dest = nullptr;
      return LWM2M_RESULT_BAD_REQUEST;
  }
}

int32_t Lwm2mTreeBuilder_CreateTreeFromOIRDefault(Lwm2mTreeNode **dest, Lwm2mContext *context, int32_t origin,
                                                  const int32_t *oir, int32_t oirLength) {
  return Lwm2mTreeBuilder_CreateTreeFromOIR(dest, context, origin, oir, oirLength, LWM2M_BUILD_ANY);
}

int32_t Lwm2mTreeBuilder_CreateObjectInstanceNodeDefault(Lwm2mTreeNode **dest, Lwm2mContext *context,
                                                         int32_t origin, int32_t objectId, int32_t instanceId) {
  return Lwm2mTreeBuilder_CreateObjectInstanceNode(dest, context, origin, objectId, instanceId, LWM2M_BUILD_ANY);
}

int32_t Lwm2mTreeBuilder_CreateResourceNodeDefault(Lwm2mTreeNode **dest, Lwm2mContext *context, int32_t origin,
                                                   int32_t objectId, int32_t instanceId, int32_t resourceId) {
  return Lwm2mTreeBuilder_CreateResourceNode(dest, context, origin, objectId, instanceId, resourceId,
                                             LWM2M_BUILD_ANY);
}

}  // extern "C"
