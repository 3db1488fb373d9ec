// The two indexes of what the client exposes: the end-point index, a tree of
// the object, instance, resource and resource-instance ids that exist
// (node types 3, 2, 1, 0 below a root of type 4, children in ascending id
// order), and the list of resource end points, the request paths served by
// a handler of their own. Requests are routed by the list; registration,
// discovery and the tree builder walk the index.
#include <cstdio>

#include "lwm2m_internal.h"

#define LWM2M_SOURCE "lwm2m_endpoints"

namespace {

constexpr int32_t kMaxObjectId = 65534;
constexpr int32_t kMaxOtherId = 65535;

bool id_ok(int32_t id, int32_t max) { return id >= 0 && id <= max; }

// The node of the deepest level given (levels after the first -1 ignored).
Lwm2mTreeNode *lookup(Lwm2mTreeNode *root, const int32_t *ids) {
  Lwm2mTreeNode *node = root;
  for (int level = 0; level < 4 && node; level++) {
    if (ids[level] == -1) return level == 0 ? nullptr : node;
    node = Lwm2mTreeNode_FindChild(node, ids[level]);
  }
  return node;
}

// Finds or makes the nodes of the first count ids; -1 for a bad id or no
// memory. *created tells whether the last node is new.
int32_t add_path(Lwm2mTreeNode **root, const int32_t *ids, int count, bool *created) {
  if (!root || !*root) return -1;
  if (!id_ok(ids[0], kMaxObjectId)) return -1;
  for (int level = 1; level < count; level++)
    if (!id_ok(ids[level], kMaxOtherId)) return -1;
  Lwm2mTreeNode *node = *root;
  *created = false;
  for (int level = 0; level < count; level++) {
    Lwm2mTreeNode *child = Lwm2mTreeNode_FindChild(node, ids[level]);
    if (!child) {
      child = Lwm2mEndPoints_GetOrAddChild(node, ids[level], static_cast<uint8_t>(LWM2M_NODE_OBJECT - level));
      if (!child) return -1;
      if (level == count - 1) *created = true;
    }
    node = child;
  }
  return 0;
}

int32_t next_child(Lwm2mTreeNode **root, Lwm2mEndPointIterator *state, int level) {
  if (!root || !*root || !state) return -1;
  Lwm2mTreeNode *parent = *root;
  for (int l = 0; l < level; l++) {
    parent = Lwm2mTreeNode_FindChild(parent, state->ids[l]);
    if (!parent) return -1;
  }
  Lwm2mTreeNode *child;
  if (state->ids[level] == -1) {
    child = Lwm2mTreeNode_GetFirstChild(parent);
  } else {
    child = Lwm2mTreeNode_FindChild(parent, state->ids[level]);
    child = child ? Lwm2mTreeNode_GetNextChild(parent, child) : nullptr;
    // A given id that no longer exists continues with the first greater id.
    if (!child && !Lwm2mTreeNode_FindChild(parent, state->ids[level]))
      for (Lwm2mTreeNode *c = Lwm2mTreeNode_GetFirstChild(parent); c; c = Lwm2mTreeNode_GetNextChild(parent, c))
        if (c->id > state->ids[level]) {
          child = c;
          break;
        }
  }
  state->ids[level] = child ? child->id : -1;
  return state->ids[level];
}

int32_t count_children(Lwm2mTreeNode **root, int32_t o, int32_t i, int32_t r) {
  if (!root) return 0;
  const int32_t ids[4] = {o, i, r, -1};
  Lwm2mTreeNode *n = lookup(*root, ids);
  return n ? Lwm2mTreeNode_ChildCount(n) : 0;
}

Lwm2mResourceEndPoint *end_point_of(Lwm2mList *p) { return reinterpret_cast<Lwm2mResourceEndPoint *>(p); }

void free_end_point(Lwm2mResourceEndPoint *e) {
  Lwm2mList_Remove(&e->link);
  lwm2m::release(e->root);
  lwm2m::release(e->path);
  lwm2m::release(e);
}

}  // namespace

extern "C" {

int32_t Lwm2mEndPoints_NewIndex(Lwm2mTreeNode **root) {
  if (!root) return -1;
  *root = Lwm2mTreeNode_Create();
  if (!*root) return -1;
  (*root)->type = LWM2M_NODE_ROOT;
  return 0;
}

void Lwm2mEndPoints_FreeIndex(Lwm2mTreeNode **root) {
  if (!root) return;
  Lwm2mTreeNode_Delete(*root);
  *root = nullptr;
}

Lwm2mTreeNode *Lwm2mEndPoints_GetOrAddChild(Lwm2mTreeNode *parent, int32_t id, uint8_t type) {
  if (!parent) return nullptr;
  if (Lwm2mTreeNode *c = Lwm2mTreeNode_FindChild(parent, id)) return c;
  Lwm2mTreeNode *c = Lwm2mTreeNode_Create();
  if (!c) return nullptr;
  c->id = id;
  c->type = type;
  Lwm2mTreeNode_AddChild(parent, c);
  return c;
}

int32_t Lwm2mEndPoints_AddObject(Lwm2mTreeNode **root, int32_t objectId) {
  const int32_t ids[1] = {objectId};
  bool created = false;
  return add_path(root, ids, 1, &created) == 0 && created ? 0 : -1;
}

int32_t Lwm2mEndPoints_AddObjectInstance(Lwm2mTreeNode **root, int32_t objectId, int32_t instanceId) {
  const int32_t ids[2] = {objectId, instanceId};
  bool created = false;
  return add_path(root, ids, 2, &created) == 0 && created ? 0 : -1;
}

int32_t Lwm2mEndPoints_AddResource(Lwm2mTreeNode **root, int32_t objectId, int32_t instanceId, int32_t resourceId) {
  const int32_t ids[3] = {objectId, instanceId, resourceId};
  bool created = false;
  return add_path(root, ids, 3, &created) == 0 && created ? 0 : -1;
}

int32_t Lwm2mEndPoints_AddResourceInstance(Lwm2mTreeNode **root, int32_t objectId, int32_t instanceId,
                                           int32_t resourceId, int32_t resourceInstanceId) {
  const int32_t ids[4] = {objectId, instanceId, resourceId, resourceInstanceId};
  bool created = false;
  return add_path(root, ids, 4, &created);
}

Lwm2mTreeNode *Lwm2mEndPoints_Lookup(Lwm2mTreeNode **root, int32_t objectId, int32_t instanceId, int32_t resourceId,
                                     int32_t resourceInstanceId) {
  if (!root || !*root) return nullptr;
  const int32_t ids[4] = {objectId, instanceId, resourceId, resourceInstanceId};
  return lookup(*root, ids);
}

int32_t Lwm2mEndPoints_Exists(Lwm2mTreeNode **root, int32_t objectId, int32_t instanceId, int32_t resourceId,
                              int32_t resourceInstanceId) {
  return Lwm2mEndPoints_Lookup(root, objectId, instanceId, resourceId, resourceInstanceId) != nullptr;
}

int32_t Lwm2mEndPoints_Remove(Lwm2mTreeNode **root, int32_t objectId, int32_t instanceId, int32_t resourceId,
                              int32_t resourceInstanceId) {
  if (objectId == -1) return -1;
  Lwm2mTreeNode *n = Lwm2mEndPoints_Lookup(root, objectId, instanceId, resourceId, resourceInstanceId);
  if (!n || n == *root) return -1;
  Lwm2mTreeNode_Delete(n);
  return 0;
}

void Lwm2mEndPoints_SetIterator(Lwm2mEndPointIterator *state, int32_t /*unused*/, int32_t objectId,
                                int32_t instanceId, int32_t resourceId, int32_t resourceInstanceId) {
  if (!state) return;
  state->ids[0] = objectId;
  state->ids[1] = instanceId;
  state->ids[2] = resourceId;
  state->ids[3] = resourceInstanceId;
}

int32_t Lwm2mEndPoints_GetNextObjectId(Lwm2mTreeNode **root, Lwm2mEndPointIterator *state) {
  return next_child(root, state, 0);
}
int32_t Lwm2mEndPoints_GetNextObjectInstanceId(Lwm2mTreeNode **root, Lwm2mEndPointIterator *state) {
  return next_child(root, state, 1);
}
int32_t Lwm2mEndPoints_GetNextResourceId(Lwm2mTreeNode **root, Lwm2mEndPointIterator *state) {
  return next_child(root, state, 2);
}
int32_t Lwm2mEndPoints_GetNextResourceInstanceId(Lwm2mTreeNode **root, Lwm2mEndPointIterator *state) {
  return next_child(root, state, 3);
}

int32_t Lwm2mEndPoints_CountObjectInstances(Lwm2mTreeNode **root, int32_t objectId) {
  return count_children(root, objectId, -1, -1);
}
int32_t Lwm2mEndPoints_CountResources(Lwm2mTreeNode **root, int32_t objectId, int32_t instanceId) {
  return count_children(root, objectId, instanceId, -1);
}
int32_t Lwm2mEndPoints_CountResourceInstances(Lwm2mTreeNode **root, int32_t objectId, int32_t instanceId,
                                              int32_t resourceId) {
  return count_children(root, objectId, instanceId, resourceId);
}

// ---- resource end points ------------------------------------------------------------

int32_t Lwm2mEndPoints_InitList(Lwm2mList *list) {
  Lwm2mList_Init(list);
  return 0;
}

void Lwm2mEndPoints_FreeList(Lwm2mList *list) {
  if (!list) return;
  while (!Lwm2mList_IsEmpty(list)) free_end_point(end_point_of(list->next));
}

int32_t Lwm2mEndPoints_AddResourcePath(Lwm2mList *list, const char *path, Lwm2mRequestHandler handler) {
  if (!list || !path) return -1;
  for (Lwm2mList *p = list->next; p != list; p = p->next)
    if (std::strcmp(end_point_of(p)->path, path) == 0) return 0;
  auto *e = lwm2m::alloc_record<Lwm2mResourceEndPoint>();
  char *root = lwm2m::copy_text("/");
  char *copy = lwm2m::copy_text(path);
  if (!e || !root || !copy) {
    lwm2m::release(e);
    lwm2m::release(root);
    lwm2m::release(copy);
    LWM2M_ERR("Unable to allocate memory for Resource end point %s\n", path);
    return -1;
  }
  e->root = root;
  e->path = copy;
  e->handler = handler;
  Lwm2mList_AddTail(&e->link, list);
  return 0;
}

Lwm2mResourceEndPoint *Lwm2mEndPoints_FindResourcePath(const Lwm2mList *list, const char *path) {
  if (!list || !path) return nullptr;
  const char *dash = std::strchr(path, '-');
  for (Lwm2mList *p = list->next; p != list; p = p->next) {
    const char *entry = end_point_of(p)->path;
    if (dash ? std::strncmp(entry, path, static_cast<size_t>(dash - path)) == 0 : std::strcmp(entry, path) == 0)
      return end_point_of(p);
  }
  return nullptr;
}

Lwm2mResourceEndPoint *Lwm2mEndPoints_FindBestMatch(const Lwm2mList *list, const char *path) {
  if (!list || !path) return nullptr;
  char work[256];
  std::snprintf(work, sizeof work, "%s", path);
  for (;;) {
    for (Lwm2mList *p = list->next; p != list; p = p->next)
      if (std::strcmp(end_point_of(p)->path, work) == 0) return end_point_of(p);
    char *cut = std::strrchr(work, '/');
    if (!cut || cut == work) return nullptr;
    *cut = 0;
  }
}

int32_t Lwm2mEndPoints_RemoveResourcePath(Lwm2mList *list, const char *path) {
  if (!list || !path) return -1;
  for (Lwm2mList *p = list->next; p != list; p = p->next)
    if (std::strcmp(end_point_of(p)->path, path) == 0) {
      free_end_point(end_point_of(p));
      return 0;
    }
  return -1;
}

}  // extern "C"
