/*
 * The LWM2M client core's object model: the definition registry, value
 * trees and the tree builder, the object store, the end-point index, the
 * core context with its object tree, the resource operations and the writes
 * of decoded trees.
 *
 * Ownership. A context (Lwm2mCore_New, or Lwm2mCore_NewClient with the
 * core's own objects) owns its registry, store, index, end points and
 * records until Lwm2mCore_Free. Trees belong to whoever made their root.
 * A value read from a handler or the store stays the handler's (valid until
 * the value changes): callers copy what they keep.
 *
 * Threads. The owner of a context is the one task that drives it; the core
 * takes no lock of its own. The last result and the static texts of
 * Lwm2mCore_AddressToString and Lwm2mObjectStore_PathText are shared by all
 * contexts and meaningful only right after the call, in the calling task.
 *
 * Where stored data and handlers meet. Objects served by the core's own
 * records (Security, Server, Access Control) keep their values in those
 * records; objects defined with the context's default handlers
 * (Lwm2mCore_GetDefaultObjectHandlers / ..ResourceHandlers) keep them in
 * the object store. Either way the end-point index records what exists and
 * every read goes through the resource's read handler (direct, else the
 * static-client handler with operation 2).
 */
#ifndef LWM2M_CORE_H
#define LWM2M_CORE_H

#include "lwm2m_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- definition registry ----------------------------------------------------- */
Lwm2mDefinitionRegistry *Lwm2mDefinition_NewRegistry(void);
/* Definition pointers handed out by the lookup functions point at the registry's own entries, so
   they must not be used after this call. A registry that a context owns goes with Lwm2mCore_Free
   and must not be freed here as well. */
void Lwm2mDefinition_FreeRegistry(Lwm2mDefinitionRegistry *registry);
/* The maximum comes before the minimum, and both are uint16_t, so swapped limits compile without a
   word. An object with exactly one instance passes 1 and 1; one that may be absent and can have up
   to four passes 4 and 0. */
int32_t Lwm2mDefinition_DefineObject(Lwm2mDefinitionRegistry *registry, const char *name, int32_t objectId,
                                     uint16_t maximumInstances, uint16_t minimumInstances,
                                     const Lwm2mObjectHandlers *handlers);
/* A new object definition, not yet in a registry (null with 999). */
Lwm2mObjectDefinition *Lwm2mCore_ObjectDefinitionNew(const char *name, int32_t objectId, uint16_t maximumInstances,
                                                     uint16_t minimumInstances, const Lwm2mObjectHandlers *handlers,
                                                     KiriOperationHandler staticHandler);
/* Takes a definition built by Lwm2mCore_ObjectDefinitionNew. Until it has been added, no registry
   knows it, so freeing a registry does not release it and its maker has to call
   Lwm2mDefinition_FreeObject. Once it is added, it belongs to the registry and the maker must not
   free it separately. */
int32_t Lwm2mDefinition_AddObject(Lwm2mDefinitionRegistry *registry, Lwm2mObjectDefinition *definition);
/* The type, the maximum and the minimum are three uint16_t arguments in a row, so the compiler
   cannot catch a mix-up in their order. The object is named by its id here, while
   Lwm2mDefinition_NewResourceDefinition takes the object definition itself and skips the checks
   made here. */
int32_t Lwm2mDefinition_DefineResource(Lwm2mDefinitionRegistry *registry, const char *name, int32_t objectId,
                                       int32_t resourceId, uint16_t type, uint16_t maximumInstances,
                                       uint16_t minimumInstances, uint8_t operations,
                                       const Lwm2mResourceHandlers *handlers, const Lwm2mTreeNode *defaultValues);
/* Builds a resource definition and appends it to the object, without the
 * checks of Lwm2mDefinition_DefineResource (null with 999). */
Lwm2mResourceDefinition *Lwm2mDefinition_NewResourceDefinition(Lwm2mObjectDefinition *object, const char *name,
                                                               int32_t resourceId, uint16_t type,
                                                               uint16_t maximumInstances, uint16_t minimumInstances,
                                                               uint8_t operations,
                                                               const Lwm2mResourceHandlers *handlers,
                                                               const Lwm2mTreeNode *defaultValues);
/* The registry is const but the result is not: the caller gets the live definition, and a change
   made through it is seen by everyone who uses this registry. */
Lwm2mObjectDefinition *Lwm2mDefinition_LookupObject(const Lwm2mDefinitionRegistry *registry, int32_t objectId);
/* Goes from the registry by both ids. Code that already holds the object definition can use
   Lwm2mDefinition_LookupResource and spare the search for the object. */
Lwm2mResourceDefinition *Lwm2mDefinition_LookupResourceById(const Lwm2mDefinitionRegistry *registry,
                                                            int32_t objectId, int32_t resourceId);
Lwm2mResourceDefinition *Lwm2mDefinition_LookupResource(const Lwm2mObjectDefinition *object, int32_t resourceId);
/* Walks the defined objects, one id per call, each call being given the id the last one returned.
   A defined object need not have an instance; to walk what exists, use Lwm2mCore_GetNextObjectId,
   which takes the context. */
int32_t Lwm2mDefinition_GetNextObjectId(const Lwm2mDefinitionRegistry *registry, int32_t previousId);
/* Walks the resources in the object's definition, whichever of them an instance really has.
   Lwm2mCore_GetNextResourceId also takes an instance id and so answers for that one instance. */
int32_t Lwm2mDefinition_GetNextResourceId(const Lwm2mObjectDefinition *object, int32_t previousId);
uint16_t Lwm2mDefinition_GetResourceType(const Lwm2mDefinitionRegistry *registry, int32_t objectId,
                                         int32_t resourceId);
/* This query and the readable and writable ones below look at the definition alone. They take no
   instance and no requester, so a positive answer says neither that the resource exists in an
   instance nor that a given server may use it. */
int32_t Lwm2mDefinition_IsExecutable(const Lwm2mDefinitionRegistry *registry, int32_t objectId, int32_t resourceId);
int32_t Lwm2mDefinition_IsReadable(const Lwm2mDefinitionRegistry *registry, int32_t objectId, int32_t resourceId);
int32_t Lwm2mDefinition_IsWritable(const Lwm2mDefinitionRegistry *registry, int32_t objectId, int32_t resourceId);
int32_t Lwm2mDefinition_IsMultipleInstance(const Lwm2mObjectDefinition *object);
/* 1 when more than one instance is allowed or the type is an array type. */
int32_t Lwm2mDefinition_IsMultiValued(const Lwm2mResourceDefinition *resource);
int32_t Lwm2mDefinition_IsOptional(const Lwm2mDefinitionRegistry *registry, int32_t objectId, int32_t resourceId);
int32_t Lwm2mDefinition_SetObjectHandler(Lwm2mObjectDefinition *object, KiriOperationHandler handler);
/* The mode comes back through the pointer, and the return value is a separate result. This form
   needs the resource definition; Lwm2mCore_GetResourcePersistencyMode starts from the two ids
   instead. */
int32_t Lwm2mDefinition_GetPersistenceMode(const Lwm2mResourceDefinition *resource, uint8_t *mode);
int32_t Lwm2mDefinition_SetPersistenceMode(Lwm2mResourceDefinition *resource, uint8_t mode);
/* The type's sensible default (shared constants, never written). */
int32_t Lwm2mDefinition_GetSensibleDefault(const Lwm2mResourceDefinition *resource, const uint8_t **value,
                                           int32_t *length);
/* Meant for a definition that stands outside a registry. Freeing one that a registry still lists
   would leave that registry with a dangling entry, which Lwm2mDefinition_FreeRegistry would later
   meet. */
void Lwm2mDefinition_FreeObject(Lwm2mObjectDefinition *object);

/* Node helpers of the JSON decoder: the child with the id, else a new one. */
Lwm2mTreeNode *Lwm2mJson_GetObjectNode(Lwm2mTreeNode *parent, const Lwm2mDefinitionRegistry *registry,
                                       int32_t objectId);
/* Takes no registry, unlike its object and resource siblings, because an instance has no
   definition of its own: object and resource nodes are the levels that definitions describe. */
Lwm2mTreeNode *Lwm2mJson_GetObjectInstanceNode(Lwm2mTreeNode *objectNode, int32_t instanceId);
Lwm2mTreeNode *Lwm2mJson_GetResourceNode(Lwm2mTreeNode *parent, const Lwm2mDefinitionRegistry *registry,
                                         int32_t objectId, int32_t resourceId);

/* ---- value trees ------------------------------------------------------------- */
Lwm2mTreeNode *Lwm2mTreeNode_Create(void);
/* Works on a node whose memory the caller already has, while Lwm2mTreeNode_Create supplies the
   memory too. Calling it on a node that already has children or a value risks losing the only
   pointers to them. */
void Lwm2mTreeNode_Init(Lwm2mTreeNode *node);
int32_t Lwm2mTreeNode_SetID(Lwm2mTreeNode *node, int32_t id);
int32_t Lwm2mTreeNode_SetType(Lwm2mTreeNode *node, uint8_t type);
/* The pointer is untyped because object nodes and resource nodes refer to different definition
   structs. The compiler cannot catch a cast to the wrong one, so readers of
   Lwm2mTreeNode_GetDefinition have to know the node's level first. */
int32_t Lwm2mTreeNode_SetDefinition(Lwm2mTreeNode *node, const void *definition);
/* The length is 16 bits, so one node takes at most 65535 bytes. Reads from handlers and the store
   give an int32_t length; passing that on unchecked wraps it, so that 65536 becomes 0 and 70000
   becomes 4464. Check the range before the call. */
int32_t Lwm2mTreeNode_SetValue(Lwm2mTreeNode *node, const uint8_t *value, uint16_t length);
/* Joins the child to the parent's tree, and from then on it goes with that tree's root. Deleting
   the child separately while the parent still links to it would leave a dangling pointer. */
int32_t Lwm2mTreeNode_AddChild(Lwm2mTreeNode *parent, Lwm2mTreeNode *child);
uint8_t Lwm2mTreeNode_GetType(const Lwm2mTreeNode *node);
const void *Lwm2mTreeNode_GetDefinition(const Lwm2mTreeNode *node);
/* The id is delivered through the pointer and the return value is a result code, so the two must
   not be confused: an id of 0 is an ordinary id. */
int32_t Lwm2mTreeNode_GetID(const Lwm2mTreeNode *node, int32_t *id);
const uint8_t *Lwm2mTreeNode_GetValue(const Lwm2mTreeNode *node, uint16_t *length);
int32_t Lwm2mTreeNode_HasChildren(const Lwm2mTreeNode *node);
int32_t Lwm2mTreeNode_IsCreate(const Lwm2mTreeNode *node);
int32_t Lwm2mTreeNode_IsReplace(const Lwm2mTreeNode *node);
Lwm2mTreeNode *Lwm2mTreeNode_GetFirstChild(const Lwm2mTreeNode *node);
/* Needs the parent as well as the current child. In a loop that deletes nodes, fetch the next
   child before the current one is freed, since the step starts from the current child. */
Lwm2mTreeNode *Lwm2mTreeNode_GetNextChild(const Lwm2mTreeNode *parent, const Lwm2mTreeNode *child);
Lwm2mTreeNode *Lwm2mTreeNode_FindChild(const Lwm2mTreeNode *node, int32_t id);
/* Counts one level, while Lwm2mTreeNode_CountNodes goes through the whole tree. For an instance
   with two resources that have no children, this gives 2 and the other gives 3, the instance
   itself included. */
int32_t Lwm2mTreeNode_ChildCount(const Lwm2mTreeNode *node);
/* Nodes of the tree, the root included. */
int32_t Lwm2mTreeNode_CountNodes(const Lwm2mTreeNode *node);
/* The copy has a new root, so its caller must release it with Lwm2mTreeNode_Delete, independently
   of the source. Use it before handing a tree to a function that takes the node without const, if
   the original is still needed afterwards. */
Lwm2mTreeNode *Lwm2mTreeNode_CopyTree(const Lwm2mTreeNode *node);
int32_t Lwm2mTreeNode_Delete(Lwm2mTreeNode *node);

/* Builder operations: 1 read, 2 write, 3 read and write, 5 no check. */
#define LWM2M_BUILD_READ 1
/* Read and write are single bits, 1 and 2, and reading and writing together is their sum, 3. */
#define LWM2M_BUILD_WRITE 2
#define LWM2M_BUILD_READ_WRITE 3
/* Compare with this code as a whole and not bit by bit: 5 & LWM2M_BUILD_READ is 1 and 5 &
   LWM2M_BUILD_WRITE is 0, so a plain mask test would take it for a read. */
#define LWM2M_BUILD_ANY 5
int32_t Lwm2mTreeBuilder_CreateTreeFromOIR(Lwm2mTreeNode **dest, Lwm2mContext *context, int32_t origin,
                                           const int32_t *oir, int32_t oirLength, int32_t operation);
/* Has no operation argument, unlike Lwm2mTreeBuilder_CreateTreeFromOIR, so a caller cannot ask for
   a particular check here. The same holds for the other builders whose names end in Default. */
int32_t Lwm2mTreeBuilder_CreateTreeFromOIRDefault(Lwm2mTreeNode **dest, Lwm2mContext *context, int32_t origin,
                                                  const int32_t *oir, int32_t oirLength);
/* The new node comes back through dest and the return value is a result code. The caller owns the
   tree it receives and has to delete it, also when a later step of its own fails. */
int32_t Lwm2mTreeBuilder_CreateObjectNode(Lwm2mTreeNode **dest, Lwm2mContext *context, int32_t origin,
                                          int32_t objectId, int32_t operation);
int32_t Lwm2mTreeBuilder_CreateObjectInstanceNode(Lwm2mTreeNode **dest, Lwm2mContext *context, int32_t origin,
                                                  int32_t objectId, int32_t instanceId, int32_t operation);
int32_t Lwm2mTreeBuilder_CreateObjectInstanceNodeDefault(Lwm2mTreeNode **dest, Lwm2mContext *context,
                                                         int32_t origin, int32_t objectId, int32_t instanceId);
/* The ids and the operation are all int32_t and follow the origin, so a misplaced argument
   compiles. The order is origin, object, instance, resource, operation. */
int32_t Lwm2mTreeBuilder_CreateResourceNode(Lwm2mTreeNode **dest, Lwm2mContext *context, int32_t origin,
                                            int32_t objectId, int32_t instanceId, int32_t resourceId,
                                            int32_t operation);
int32_t Lwm2mTreeBuilder_CreateResourceNodeDefault(Lwm2mTreeNode **dest, Lwm2mContext *context, int32_t origin,
                                                   int32_t objectId, int32_t instanceId, int32_t resourceId);
/* Takes no origin, unlike the builders for the levels above, so it cannot tell who is asking. A
   decision that depends on the requester has to be made before this call. */
int32_t Lwm2mTreeBuilder_CreateResourceInstanceNode(Lwm2mTreeNode **dest, Lwm2mContext *context, int32_t objectId,
                                                    int32_t instanceId, int32_t resourceId,
                                                    int32_t resourceInstanceId, int32_t operation);

/* ---- object store ------------------------------------------------------------ */
typedef struct Lwm2mStoreValue {
  /* The link is the first member of each record in the store, so in C its address is also the
     address of the record. Moving it would break code that converts a list node to its record. */
  Lwm2mList link;
  /* The bytes are raw and may contain zeros or lack a final zero, so size is what bounds them and
     string functions must not be relied on. The resource's type in the registry tells how to read
     them. */
  uint8_t *value;
  uint32_t size;
  int32_t resourceInstanceId;
} Lwm2mStoreValue;
/* A single-valued resource has the same shape as a multiple one: its value is an entry in this
   list, not a field here, so readers go through the list in both cases. */
typedef struct Lwm2mStoreResource {
  Lwm2mList link;
  Lwm2mList values; /* ascending resource-instance id */
  int32_t resourceId;
} Lwm2mStoreResource;
typedef struct Lwm2mStoreInstance {
  Lwm2mList link;
  Lwm2mList resources;
  int32_t instanceId;
} Lwm2mStoreInstance;
/* The store is four nested lists: objects, instances, resources, values. An address such as
   3/0/7/1 is found by looking for 3, then 0, then 7, then 1, each in the list of the record found
   before. Limits and types are not kept here; they are in the registry. */
typedef struct Lwm2mStoreObject {
  Lwm2mList link;
  Lwm2mList instances;
  int32_t objectId;
} Lwm2mStoreObject;
typedef struct Lwm2mObjectStore {
  Lwm2mList objects;
} Lwm2mObjectStore;

/* Lwm2mCore_New already gives each context its store, reached with Lwm2mCore_GetObjectStore. That
   one is released by Lwm2mCore_Free and must not also be passed to Lwm2mObjectStore_Destroy. */
Lwm2mObjectStore *Lwm2mObjectStore_Create(void);
void Lwm2mObjectStore_Destroy(Lwm2mObjectStore *store);
Lwm2mStoreObject *Lwm2mObjectStore_GetOrCreateObject(Lwm2mObjectStore *store, int32_t objectId);
/* Takes a const store and creates nothing, so it suits queries. With
   Lwm2mObjectStore_GetOrCreateObject a mere question would leave an empty object behind. */
Lwm2mStoreObject *Lwm2mObjectStore_FindObject(const Lwm2mObjectStore *store, int32_t objectId);
/* Has no limit argument, and the object record holds none, so the number of instances cannot be
   checked here. Lwm2mObjectStore_CreateObjectInstance is the form that is given the maximum. */
Lwm2mStoreInstance *Lwm2mObjectStore_CreateInstance(Lwm2mStoreObject *object, int32_t instanceId);
Lwm2mStoreInstance *Lwm2mObjectStore_FindInstance(const Lwm2mStoreObject *object, int32_t instanceId);
Lwm2mStoreResource *Lwm2mObjectStore_GetOrCreateResource(Lwm2mStoreInstance *instance, int32_t resourceId);
Lwm2mStoreResource *Lwm2mObjectStore_FindResource(const Lwm2mStoreInstance *instance, int32_t resourceId);
Lwm2mStoreValue *Lwm2mObjectStore_FindValue(const Lwm2mStoreResource *resource, int32_t resourceInstanceId);
/* The delete functions take the whole address, one id fewer for each level up. A value pointer
   obtained earlier from anything at or below the deleted level is dead afterwards. */
int32_t Lwm2mObjectStore_DeleteResourceInstance(Lwm2mObjectStore *store, int32_t objectId, int32_t instanceId,
                                                int32_t resourceId, int32_t resourceInstanceId);
int32_t Lwm2mObjectStore_DeleteResource(Lwm2mObjectStore *store, int32_t objectId, int32_t instanceId,
                                        int32_t resourceId);
int32_t Lwm2mObjectStore_DeleteInstance(Lwm2mObjectStore *store, int32_t objectId, int32_t instanceId);
int32_t Lwm2mObjectStore_DeleteObject(Lwm2mObjectStore *store, int32_t objectId);
/* The maximum is an argument because the store knows no definitions: the caller brings it from the
   object's definition. With a maximum of 1, an object that already has instance 0 has no room for
   instance 1. */
int32_t Lwm2mObjectStore_CreateObjectInstance(Lwm2mObjectStore *store, int32_t objectId, int32_t instanceId,
                                              uint16_t maximumInstances);
int32_t Lwm2mObjectStore_CreateResource(Lwm2mObjectStore *store, int32_t objectId, int32_t instanceId,
                                        int32_t resourceId);
/* Size is the length of the whole value, while offset and length place the bytes of source within
   it, so a value can arrive in pieces. With size 100, a piece at offset 64 with length 36 ends at
   64 + 36 = 100, exactly at the end. Changed is an answer apart from the return value: a write can
   succeed without altering the stored bytes. */
int32_t Lwm2mObjectStore_SetResourceInstanceValue(Lwm2mObjectStore *store, int32_t objectId, int32_t instanceId,
                                                  int32_t resourceId, int32_t resourceInstanceId, uint32_t size,
                                                  const uint8_t *source, uint32_t offset, uint32_t length,
                                                  bool *changed);
/* Hands out the store's own bytes and not a copy. The size is an int32_t here but a uint32_t in
   Lwm2mStoreValue, so sizes above 2147483647 cannot be represented by this call. */
int32_t Lwm2mObjectStore_GetResourceInstanceValue(const Lwm2mObjectStore *store, int32_t objectId,
                                                  int32_t instanceId, int32_t resourceId,
                                                  int32_t resourceInstanceId, const uint8_t **value, int32_t *size);
int32_t Lwm2mObjectStore_Delete(Lwm2mObjectStore *store, int32_t objectId, int32_t instanceId, int32_t resourceId,
                                int32_t resourceInstanceId);
/* Goes down to the resource and no further. To learn whether one particular resource instance has
   a value, use Lwm2mObjectStore_FindValue or ask Lwm2mCore_EntityExists. */
int32_t Lwm2mObjectStore_Exists(const Lwm2mObjectStore *store, int32_t objectId, int32_t instanceId,
                                int32_t resourceId);
int32_t Lwm2mObjectStore_GetInstanceCount(const Lwm2mObjectStore *store, int32_t objectId);
const char *Lwm2mObjectStore_PathText(int32_t objectId, int32_t instanceId, int32_t resourceId);

/* The context's default handlers, backed by its object store. */
int32_t Lwm2mCore_StoreCreateInstance(Lwm2mContext *context, int32_t objectId, int32_t instanceId);
/* The functions of this group take the context and not the store, because they have the form that
   handlers are called in; they reach the store through the context. Calling them directly on an
   object with other handlers would touch the store while that object's values live elsewhere. */
int32_t Lwm2mCore_StoreDelete(Lwm2mContext *context, int32_t objectId, int32_t instanceId, int32_t resourceId,
                              int32_t resourceInstanceId);
int32_t Lwm2mCore_StoreGetValue(Lwm2mContext *context, int32_t objectId, int32_t instanceId, int32_t resourceId,
                                int32_t resourceInstanceId, const uint8_t **value, int32_t *length);
int32_t Lwm2mCore_StoreSetValue(Lwm2mContext *context, int32_t objectId, int32_t instanceId, int32_t resourceId,
                                int32_t resourceInstanceId, const uint8_t *value, int32_t length, bool *changed);
int32_t Lwm2mCore_StoreCreateOptionalResource(Lwm2mContext *context, int32_t objectId, int32_t instanceId,
                                              int32_t resourceId);
/* Passing these handlers when defining an object is what places its data in the object store. The
   pointer stays usable no longer than the context. */
const Lwm2mObjectHandlers *Lwm2mCore_GetDefaultObjectHandlers(const Lwm2mContext *context);
const Lwm2mResourceHandlers *Lwm2mCore_GetDefaultResourceHandlers(const Lwm2mContext *context);

/* ---- end-point index and resource end points --------------------------------- */
int32_t Lwm2mEndPoints_NewIndex(Lwm2mTreeNode **root);
/* The index is itself a value tree, with one node for each existing object, instance, resource and
   resource instance. An id that is already present yields the existing node, so registering
   something twice adds no duplicate. */
Lwm2mTreeNode *Lwm2mEndPoints_GetOrAddChild(Lwm2mTreeNode *parent, int32_t id, uint8_t type);
/* The root is passed by address here and in the other index functions, so that the caller's own
   pointer can be set or replaced. Pass what Lwm2mCore_GetEndPointIndex returns, not the address of
   a local copy, or the context would miss such a change. */
int32_t Lwm2mEndPoints_AddObject(Lwm2mTreeNode **root, int32_t objectId);
int32_t Lwm2mEndPoints_AddObjectInstance(Lwm2mTreeNode **root, int32_t objectId, int32_t instanceId);
int32_t Lwm2mEndPoints_AddResource(Lwm2mTreeNode **root, int32_t objectId, int32_t instanceId, int32_t resourceId);
int32_t Lwm2mEndPoints_AddResourceInstance(Lwm2mTreeNode **root, int32_t objectId, int32_t instanceId,
                                           int32_t resourceId, int32_t resourceInstanceId);
Lwm2mTreeNode *Lwm2mEndPoints_Lookup(Lwm2mTreeNode **root, int32_t objectId, int32_t instanceId, int32_t resourceId,
                                     int32_t resourceInstanceId);
int32_t Lwm2mEndPoints_Exists(Lwm2mTreeNode **root, int32_t objectId, int32_t instanceId, int32_t resourceId,
                              int32_t resourceInstanceId);
/* Changes the index and is given neither store nor context, so stored values are out of its reach.
   Lwm2mCore_Delete is the operation for removing data and index entry together. */
int32_t Lwm2mEndPoints_Remove(Lwm2mTreeNode **root, int32_t objectId, int32_t instanceId, int32_t resourceId,
                              int32_t resourceInstanceId);
/* A cursor that holds ids and no node pointers, so it does not keep hold of index memory. A local
   one has undefined contents until Lwm2mEndPoints_SetIterator has filled it. */
typedef struct Lwm2mEndPointIterator {
  int32_t ids[4]; /* object, instance, resource, resource instance */
} Lwm2mEndPointIterator;
/* The object id is the third argument, not the second, and all the arguments after the state are
   int32_t, so ids shifted by one place are not reported by the compiler. */
void Lwm2mEndPoints_SetIterator(Lwm2mEndPointIterator *state, int32_t unused, int32_t objectId, int32_t instanceId,
                                int32_t resourceId, int32_t resourceInstanceId);
int32_t Lwm2mEndPoints_GetNextObjectId(Lwm2mTreeNode **root, Lwm2mEndPointIterator *state);
/* Finds the next instance of the object held in the state. The upper ids must be set before a
   lower level is walked: instances need the object id, resources also the instance id, and
   resource instances all three. */
int32_t Lwm2mEndPoints_GetNextObjectInstanceId(Lwm2mTreeNode **root, Lwm2mEndPointIterator *state);
int32_t Lwm2mEndPoints_GetNextResourceId(Lwm2mTreeNode **root, Lwm2mEndPointIterator *state);
int32_t Lwm2mEndPoints_GetNextResourceInstanceId(Lwm2mTreeNode **root, Lwm2mEndPointIterator *state);
int32_t Lwm2mEndPoints_CountObjectInstances(Lwm2mTreeNode **root, int32_t objectId);
int32_t Lwm2mEndPoints_CountResources(Lwm2mTreeNode **root, int32_t objectId, int32_t instanceId);
int32_t Lwm2mEndPoints_CountResourceInstances(Lwm2mTreeNode **root, int32_t objectId, int32_t instanceId,
                                              int32_t resourceId);
/* Takes the address of the root so that the caller's pointer can be cleared with the tree. Nodes
   found earlier by Lwm2mEndPoints_Lookup are invalid afterwards. */
void Lwm2mEndPoints_FreeIndex(Lwm2mTreeNode **root);

/* Handler of a CoAP end point: the request dispatcher's form. */
typedef int32_t (*Lwm2mRequestHandler)(int32_t method, Lwm2mContext *context, const Lwm2mAddress *source,
                                       const char *path, const char *query, const uint8_t *token,
                                       int32_t tokenLength, int32_t contentFormat, const uint8_t *payload,
                                       int32_t payloadLength, int32_t *responseContentFormat, uint8_t *buffer,
                                       int32_t *length, int32_t *code);
/* One entry in a list that maps CoAP paths to handlers. This list is separate from the end-point
   index, which is a tree keyed by numeric ids. */
typedef struct Lwm2mResourceEndPoint {
  Lwm2mList link;
  char *root; /* "/" */
  char *path;
  Lwm2mRequestHandler handler;
} Lwm2mResourceEndPoint;
int32_t Lwm2mEndPoints_InitList(Lwm2mList *list);
int32_t Lwm2mEndPoints_AddResourcePath(Lwm2mList *list, const char *path, Lwm2mRequestHandler handler);
/* Looks for the path itself, while Lwm2mEndPoints_FindBestMatch can settle for an entry that
   covers a longer path. The result is the list's own entry and must not be used after that path is
   removed. */
Lwm2mResourceEndPoint *Lwm2mEndPoints_FindResourcePath(const Lwm2mList *list, const char *path);
Lwm2mResourceEndPoint *Lwm2mEndPoints_FindBestMatch(const Lwm2mList *list, const char *path);
int32_t Lwm2mEndPoints_RemoveResourcePath(Lwm2mList *list, const char *path);
void Lwm2mEndPoints_FreeList(Lwm2mList *list);

/* ---- the context ------------------------------------------------------------- */
Lwm2mContext *Lwm2mCore_New(void);
/* Frees the context with everything it owns (records, trees, definitions). */
void Lwm2mCore_Free(Lwm2mContext *context);

/* Bootstrap states. */
#define LWM2M_BS_NOT_BOOTSTRAPPED 0
/* The value 2 has no name in this set, so the codes are not contiguous and cannot serve as an
   index into a table without allowing for the gap. */
#define LWM2M_BS_REQUESTED 1
#define LWM2M_BS_HOLD_OFF 3
#define LWM2M_BS_BOOTSTRAPPING 4
/* The numbers do not give the order of progress: failed is 6, to request is 7 and aborted is 8. A
   test such as state >= 5 would therefore count those as bootstrapped; compare for equality. */
#define LWM2M_BS_BOOTSTRAPPED 5
#define LWM2M_BS_FAILED 6
#define LWM2M_BS_TO_REQUEST 7
#define LWM2M_BS_ABORTED 8
uint8_t Lwm2mCore_GetBootstrapState(const Lwm2mContext *context);
void Lwm2mCore_SetBootstrapState(Lwm2mContext *context, uint8_t state);

/* The static client, the client data and the CoAP context are kept as untyped pointers. Whoever
   reads one back must cast it to the type that was set. */
void Lwm2mCore_SetStaticClient(Lwm2mContext *context, void *staticClient);
void *Lwm2mCore_GetStaticClient(const Lwm2mContext *context);
void Lwm2mCore_SetClientData(Lwm2mContext *context, void *clientData);
void *Lwm2mCore_GetClientData(const Lwm2mContext *context);
void Lwm2mCore_SetBootstrapServerFlag(Lwm2mContext *context, uint32_t flag);
int32_t Lwm2mCore_HasBootstrapServerFlag(const Lwm2mContext *context);
/* The value is a number and not a path, in spite of the name. The text path is the one handled by
   Lwm2mCore_SetAgentDirectory. */
void Lwm2mCore_SetCurrentWorkingDir(Lwm2mContext *context, uint32_t code);
uint32_t Lwm2mCore_GetCurrentWorkingDir(const Lwm2mContext *context);
void Lwm2mCore_SetCoapContext(Lwm2mContext *context, void *coapContext);
void *Lwm2mCore_GetCoapContext(const Lwm2mContext *context);
Lwm2mObjectStore *Lwm2mCore_GetObjectStore(const Lwm2mContext *context);
Lwm2mList *Lwm2mCore_GetAttributeStore(const Lwm2mContext *context);
Lwm2mDefinitionRegistry *Lwm2mDefinition_GetRegistry(const Lwm2mContext *context);
/* The three lists hold the core's own records for Access Control, Security and Server. Values of
   those objects are found here and not in the object store, so a search in the store does not
   answer for them. */
Lwm2mList *Lwm2mCore_GetAclList(Lwm2mContext *context);
Lwm2mList *Lwm2mCore_GetSecurityList(Lwm2mContext *context);
Lwm2mList *Lwm2mCore_GetServerList(Lwm2mContext *context);
Lwm2mTreeNode **Lwm2mCore_GetEndPointIndex(Lwm2mContext *context);
Lwm2mList *Lwm2mCore_GetResourceEndPoints(Lwm2mContext *context);
const char *Lwm2mCore_GetAgentDirectory(const Lwm2mContext *context);
void Lwm2mCore_SetAgentDirectory(Lwm2mContext *context, const char *directory);
uint32_t Lwm2mCore_GetBootstrapActivityTime(const Lwm2mContext *context);
/* Takes 64-bit milliseconds, while the getter returns 32 bits. A 32-bit number ends at 4294967295,
   which as milliseconds is about 49.7 days, so the two must not be assumed to give back the same
   number. */
void Lwm2mCore_SetBootstrapActivityTime(Lwm2mContext *context, uint64_t milliseconds);
uint8_t Lwm2mCore_GetUseFactoryBootstrap(const Lwm2mContext *context);
void Lwm2mCore_SetUseFactoryBootstrap(Lwm2mContext *context, uint8_t flag);
int32_t Lwm2mCore_SetEndPointName(Lwm2mContext *context, const char *name);
/* There is no length argument, so the function cannot know how large the buffer is. The caller
   must provide room for the longest name that can have been set, with its final zero. */
int32_t Lwm2mCore_GetEndPointName(const Lwm2mContext *context, char *buffer);
/* One function serves both counters, and the argument failed selects which of them is returned. */
int32_t Lwm2mCore_GetBootstrapCount(const Lwm2mContext *context, int32_t failed);
void Lwm2mCore_ResetBootstrapCounters(Lwm2mContext *context);
int32_t Lwm2mCore_MarkBootstrapFinished(Lwm2mContext *context);
/* The answer is in the flag and the return value is the result code of the query. Testing the
   return value as if it were the answer gives a wrong decision; the same goes for
   Lwm2mCore_IsDeregistering and Lwm2mCore_IsRegistrationActive. */
int32_t Lwm2mCore_IsBootstrapDataAbsent(const Lwm2mContext *context, bool *flag);
void Lwm2mCore_setBootstrapRequired(Lwm2mContext *context, uint8_t flag);
uint8_t Lwm2mCore_isBootstrapRequired(const Lwm2mContext *context);
void Lwm2mCore_SetPersistencyEnabled(Lwm2mContext *context, uint8_t flag);
uint8_t Lwm2mCore_IsPersistencyEnabled(const Lwm2mContext *context);
int32_t Lwm2mCore_GetNotificationLimit(const Lwm2mContext *context);
uint16_t Lwm2mCore_GetBootstrapSocketIndex(const Lwm2mContext *context);
void Lwm2mCore_SetBootstrapSocketIndex(Lwm2mContext *context, uint16_t index);
int32_t Lwm2mCore_IsDeregistering(Lwm2mContext *context, bool *flag);
int32_t Lwm2mCore_IsRegistrationActive(Lwm2mContext *context, bool *flag);
Lwm2mList *Lwm2mCore_DeregisterAllServers(Lwm2mContext *context);
/* The agent of the client (0 the maker's own, 1-4 carriers, 6 none) and its
 * configuration block (the agent's; null when there is none). */
void Lwm2mCore_SetAgent(Lwm2mContext *context, int32_t agentId, uint8_t *configBlock);
int32_t Lwm2mCore_GetAgentId(const Lwm2mContext *context);
/* Null is a normal answer here, so test for it before reading a field of the block. The block
   belongs to the agent and must not be freed by the caller. */
uint8_t *Lwm2mCore_GetConfigBlock(const Lwm2mContext *context);
/* The client's default and fallback content formats (0 / 11542 unset). */
void Lwm2mCore_SetContentTypes(Lwm2mContext *context, uint16_t defaultType, uint16_t fallbackType);
uint16_t Lwm2mCore_GetDefaultContentType(const Lwm2mContext *context);
uint16_t Lwm2mCore_GetFallbackContentType(const Lwm2mContext *context);
/* The client keeps its configuration in files. */
void Lwm2mCore_SetConfigPersistent(Lwm2mContext *context, uint8_t flag);
uint8_t Lwm2mCore_IsConfigPersistent(const Lwm2mContext *context);

uint16_t Lwm2mCore_GetResourceType(const Lwm2mContext *context, int32_t objectId, int32_t resourceId);
int32_t Lwm2mCore_IsResourceExecutable(const Lwm2mContext *context, int32_t objectId, int32_t resourceId);
int32_t Lwm2mCore_IsResourceReadable(const Lwm2mContext *context, int32_t objectId, int32_t resourceId);
int32_t Lwm2mCore_IsResourceWritable(const Lwm2mContext *context, int32_t objectId, int32_t resourceId);

/* ---- the object tree --------------------------------------------------------- */
void Lwm2mCore_RegisterObject(Lwm2mContext *context, int32_t objectId);
/* Registering puts an entry into the end-point index, which makes the instance visible to the
   walking and existence functions. It carries no values, and defining the object is a step of its
   own. */
int32_t Lwm2mCore_RegisterObjectInstance(Lwm2mContext *context, int32_t objectId, int32_t instanceId);
void Lwm2mCore_RegisterResource(Lwm2mContext *context, int32_t objectId, int32_t instanceId, int32_t resourceId);
int32_t Lwm2mCore_AddResourceEndPoint(Lwm2mContext *context, const char *path, Lwm2mRequestHandler handler);
int32_t Lwm2mCore_DefineObject(Lwm2mContext *context, const char *name, int32_t objectId,
                               uint16_t maximumInstances, uint16_t minimumInstances,
                               const Lwm2mObjectHandlers *handlers);
/* Has no argument for default values. A resource that needs them is defined with
   Lwm2mDefinition_DefineResource on the registry returned by Lwm2mDefinition_GetRegistry. */
int32_t Lwm2mCore_DefineResource(Lwm2mContext *context, const char *name, int32_t objectId, int32_t resourceId,
                                 uint16_t type, uint16_t maximumInstances, uint16_t minimumInstances,
                                 uint8_t operations, const Lwm2mResourceHandlers *handlers);
int32_t Lwm2mCore_CreateObjectInstance(Lwm2mContext *context, int32_t objectId, int32_t instanceId);
/* Finding a free id and creating the instance are two calls. The rule that one task drives the
   context is what keeps the id from being taken between them. */
int32_t Lwm2mCore_GetFreeInstanceId(Lwm2mContext *context, int32_t objectId, int32_t firstId);
/* The requester stands before the four ids and has their type, so leaving it out of place compiles
   and would address another entity. One function serves all levels, from an object down to a
   resource instance. */
int32_t Lwm2mCore_Delete(Lwm2mContext *context, int32_t requester, int32_t objectId, int32_t instanceId,
                         int32_t resourceId, int32_t resourceInstanceId, bool forced);
/* The value is lent by whoever serves the resource, so copy it before a write or delete that could
   change it. A pointer to it must not be freed. */
int32_t Lwm2mCore_ReadResource(Lwm2mContext *context, int32_t objectId, int32_t instanceId, int32_t resourceId,
                               int32_t resourceInstanceId, const uint8_t **value, int32_t *length);
int32_t Lwm2mCore_EntityExists(Lwm2mContext *context, int32_t objectId, int32_t instanceId, int32_t resourceId,
                               int32_t resourceInstanceId);
int32_t Lwm2mCore_GetNextObjectId(Lwm2mContext *context, int32_t objectId);
int32_t Lwm2mCore_GetNextObjectInstanceId(Lwm2mContext *context, int32_t objectId, int32_t instanceId);
int32_t Lwm2mCore_GetNextResourceId(Lwm2mContext *context, int32_t objectId, int32_t instanceId, int32_t resourceId);
int32_t Lwm2mCore_GetNextResourceInstanceId(Lwm2mContext *context, int32_t objectId, int32_t instanceId,
                                            int32_t resourceId, int32_t resourceInstanceId);
int32_t Lwm2mCore_GetObjectNumInstances(Lwm2mContext *context, int32_t objectId);
int32_t Lwm2mCore_GetNumResources(Lwm2mContext *context, int32_t objectId, int32_t instanceId);
int32_t Lwm2mCore_GetNumResourceInstances(Lwm2mContext *context, int32_t objectId, int32_t instanceId,
                                          int32_t resourceId);
int32_t Lwm2mCore_CountResourceInstances(Lwm2mContext *context, int32_t objectId, int32_t instanceId,
                                         int32_t resourceId);
/* Capacity is the number of ids the array can hold, not its size in bytes: an array of eight
   int32_t has capacity 8 and not 32. */
int32_t Lwm2mCore_ListObjectInstances(Lwm2mContext *context, int32_t objectId, int32_t *ids, int32_t capacity,
                                      int32_t *count);
int32_t Lwm2mCore_CountRegistrationLinks(Lwm2mContext *context, int32_t *count);
/* ---- CoAP details per bearer ---------------------------------------------------- */
/* The CoAP parameters the client uses on one network bearer (0 GSM, 2
 * WCDMA, 6 LTE-M, 7 NB-IoT); the context keeps one record per bearer it
 * was given. */
typedef struct Lwm2mCoapDetails {
  uint32_t bearer;
  /* In seconds, as the 90 s limit of Lwm2mCore_CoapPairAllowed shows. */
  uint8_t ackTimeout;
  /* Counts the repeats after the first transmission, and each one doubles the wait. That is why
     the limit depends on both fields together and neither can be judged alone. */
  uint8_t maxRetransmit;
} Lwm2mCoapDetails;
/* 0 with the two values of the record's bearer; -5 when the context keeps
 * none for it; -2 for null arguments. */
int32_t Lwm2mCore_GetCoapParams(Lwm2mContext *context, Lwm2mCoapDetails *record);
/* Persist 0: applies the values to the client's CoAP layer. Persist 1:
 * applies them when applyNow, else only checks them against the CoAP
 * layer's rule, then keeps them as the bearer's record. -2 for null
 * arguments or a bearer that is not one of the four; non-zero when the
 * CoAP layer refuses. */
/* Empties the context's list of pairs. */
void Lwm2mCore_ClearCoapParams(Lwm2mContext *context);
/* 1 when ack x (2^(retransmissions+1) - 1) is at most 90 s, or with no
 * retransmission. */
int32_t Lwm2mCore_CoapPairAllowed(uint8_t ackTimeout, uint8_t maxRetransmit);
/* The meaning of persist and applyNow is described above Lwm2mCore_ClearCoapParams. By the 90 s
   limit, 2 s with 4 retransmissions gives 2 x 31 = 62 and passes, 6 s with 3 gives 6 x 15 = 90 and
   just passes, and 3 s with 4 gives 3 x 31 = 93 and is refused. */
int32_t Lwm2mCore_SetCoapParams(Lwm2mContext *context, const Lwm2mCoapDetails *record, uint8_t persist,
                                uint8_t applyNow);

/* One processing step; the milliseconds until the next (1000). */
int32_t Lwm2mCore_Process(Lwm2mContext *context);

int32_t Lwm2mCore_CompareAddresses(const Lwm2mAddress *a, const Lwm2mAddress *b);
/* To show two addresses in one message, copy the first text before asking for the second, since
   the second call may overwrite it. */
const char *Lwm2mCore_AddressToString(const Lwm2mAddress *address);
/* Keep the result in 64 bits. Present-day values are above 1.6 million million, far beyond the
   4294967295 that a 32-bit variable holds. */
uint64_t Lwm2mCore_GetMsFromEpochUTC(void);
int32_t Lwm2mCore_CountQueryParameters(const char *query);

/* ---- resource operations ----------------------------------------------------- */
int32_t Lwm2mCore_WriteResourceValue(Lwm2mContext *context, int32_t objectId, int32_t instanceId,
                                     int32_t resourceId, int32_t resourceInstanceId, const uint8_t *value,
                                     int32_t length);
int32_t Lwm2mCore_CreateResource(Lwm2mContext *context, int32_t objectId, int32_t instanceId, int32_t resourceId);
int32_t Lwm2mCore_ExecuteResource(Lwm2mContext *context, int32_t objectId, int32_t instanceId, int32_t resourceId,
                                  int32_t resourceInstanceId, const uint8_t *args, int32_t argsLength);
/* The node is not const, because the tree itself is what gets completed. Copy it with
   Lwm2mTreeNode_CopyTree first if the tree as it was decoded is still needed. */
int32_t Lwm2mCore_CompleteInstanceForReplace(Lwm2mContext *context, int32_t objectId, int32_t instanceId,
                                             Lwm2mTreeNode *instanceNode);
/* Here the tree is const and the context is what changes. With resource instances 0, 1 and 2
   present and a node that lists 0 and 2, instance 1 is the one to go. */
int32_t Lwm2mCore_RemoveAbsentResourceInstances(Lwm2mContext *context, int32_t objectId, int32_t instanceId,
                                                int32_t resourceId, const Lwm2mTreeNode *resourceNode);
/* Valid is the verdict on the path, apart from the return value. A path such as /3/0 carries two
   ids and so has none for the resource; look at valid and levels before using the ids. */
int32_t Lwm2mCore_ParsePath(const char *path, int32_t *levels, int32_t *objectId, int32_t *instanceId,
                            int32_t *resourceId, bool *valid);
int32_t Lwm2mCore_SetResourcePersistencyMode(Lwm2mContext *context, int32_t objectId, int32_t resourceId,
                                             uint8_t mode);
int32_t Lwm2mCore_GetResourcePersistencyMode(Lwm2mContext *context, int32_t objectId, int32_t resourceId,
                                             uint8_t *mode);
int32_t Lwm2mCore_IsResourceOptional(Lwm2mContext *context, int32_t objectId, int32_t resourceId);
char Lwm2mUtil_FirstChar(const char *text);
/* Edits the text in place, so it must not be given a string literal. The second argument is the
   index of the last character, not the length: for 1.500 it is 4, while the length is 5. */
int32_t Lwm2mUtil_TrimTrailingZeros(char *number, int32_t lastIndex);

/* ---- writes of decoded trees ------------------------------------------------- */
int32_t Lwm2mCore_CheckResource(Lwm2mContext *context, int32_t requester, const Lwm2mTreeNode *resourceNode,
                                int32_t objectId, int32_t instanceId, bool create);
/* The check functions are given the requester, while the write functions below are not. Whether a
   server may make the change therefore has to be settled here, before a write is started. The tree
   is const, so the one that was checked is the one that is then written. */
int32_t Lwm2mCore_CheckObjectInstance(Lwm2mContext *context, int32_t requester, const Lwm2mTreeNode *instanceNode,
                                      int32_t objectId, bool create);
int32_t Lwm2mCore_CheckObject(Lwm2mContext *context, int32_t requester, const Lwm2mTreeNode *objectNode,
                              bool create);
int32_t Lwm2mCore_WriteResourceNode(Lwm2mContext *context, const Lwm2mTreeNode *resourceNode, int32_t objectId,
                                    int32_t instanceId, bool createResources, bool continueOnError,
                                    Lwm2mTreeNode *errorTree);
/* The error tree belongs to the caller, who creates its root and deletes it afterwards. With
   continueOnError a failed part need not end the write, so the return value alone does not tell
   which parts were stored. */
int32_t Lwm2mCore_WriteResource(Lwm2mContext *context, const Lwm2mTreeNode *resourceNode, int32_t objectId,
                                int32_t instanceId, bool createResources, bool continueOnError,
                                Lwm2mTreeNode *errorTree);
/* The id of the instance comes back through newInstanceId, which matters when the tree to be
   created does not name one. Create, createResources and replace are three bools in a row, so
   their order deserves care at each call. */
int32_t Lwm2mCore_WriteObjectInstance(Lwm2mContext *context, const Lwm2mTreeNode *instanceNode, int32_t objectId,
                                      bool create, bool createResources, bool replace, int32_t *newInstanceId,
                                      bool continueOnError, Lwm2mTreeNode *errorTree);
int32_t Lwm2mCore_WriteObject(Lwm2mContext *context, const Lwm2mTreeNode *objectNode, bool create,
                              bool createResources, bool replace, int32_t *newInstanceId);
/* Unlike Lwm2mCore_WriteObjectInstance, this one takes the node without const, so the tree may be
   altered by the write. Do not reuse it afterwards as the record of what was received. */
int32_t Lwm2mCore_SafeWriteObjectInstance(Lwm2mContext *context, Lwm2mTreeNode *instanceNode, int32_t objectId,
                                          bool create, bool createResources, bool replace, int32_t *instanceId,
                                          bool continueOnError, Lwm2mTreeNode *errorTree);
/* The resource id is an argument in addition to the node, so the resource is addressed even apart
   from what the tree says. */
int32_t Lwm2mCore_SafeWriteResource(Lwm2mContext *context, const Lwm2mTreeNode *resourceNode, int32_t objectId,
                                    int32_t instanceId, int32_t resourceId, bool createResources, bool replace,
                                    bool continueOnError, Lwm2mTreeNode *errorTree);
/* Walks an error tree filled by the write functions, so it belongs after the write and before that
   tree is deleted. */
int32_t Lwm2mCore_ReportWriteErrors(Lwm2mContext *context, const Lwm2mTreeNode *node, int32_t objectId,
                                    int32_t instanceId, int32_t resourceId, int32_t target);

#ifdef __cplusplus
}
#endif

#endif
