// The object model: definitions, the object store, the end-point index,
// value trees and the builder, the context's object tree, the resource
// operations and the writes of decoded trees with their checks and restores.
#include "lwm2m_fixture.h"

namespace {

using lwm2mtest::Lwm2mPort;

// The other ids used beside it are 3, 40 and 50, so the objects never collide. The report test at
// the end of the file spells the id out as "/9/0/5-0", so a new value here needs that text changed
// too.
constexpr int32_t kThing = 9;  // a store-backed test object, any number of instances


// A context with object 9 (0 String RW mandatory, 1 Integer RW optional,
// 2 Integer RW up to 3 instances, 3 Float R mandatory, 4 executable, 5
// Integer RW refusing 666) and object 3 with its Error Code (11).
struct Model : Lwm2mPort {
  // The base class is constructed before this body runs, so a port is in place when the context is
  // made. The checks are EXPECT ones because gtest's ASSERT macros return from the function, which
  // a constructor does not allow.
  Model() {
    context = Lwm2mCore_New();
    const Lwm2mObjectHandlers *oh = Lwm2mCore_GetDefaultObjectHandlers(context);
    const Lwm2mResourceHandlers *rh = Lwm2mCore_GetDefaultResourceHandlers(context);
    // A copy of the default handler table with just the write replaced, so resource 5 differs from
    // the other resources only in how it takes a write.
    Lwm2mResourceHandlers picky = *rh;
    picky.write = lwm2mtest::picky_write;
    EXPECT_EQ(Lwm2mCore_DefineObject(context, "Thing", kThing, 100, 0, oh), 0);
    // After the type come the maximum number of instances and the mandatory flag. "Name" with 1, 1
    // is a single mandatory resource, which comes with each new instance, while "List" with 3, 0
    // may hold three instances and is absent until something creates it.
    EXPECT_EQ(Lwm2mCore_DefineResource(context, "Name", kThing, 0, KiriResourceType_String, 1, 1, LWM2M_OP_READ_WRITE, rh), 0);
    EXPECT_EQ(Lwm2mCore_DefineResource(context, "Count", kThing, 1, KiriResourceType_Integer, 1, 0, LWM2M_OP_READ_WRITE, rh), 0);
    EXPECT_EQ(Lwm2mCore_DefineResource(context, "List", kThing, 2, KiriResourceType_Integer, 3, 0, LWM2M_OP_READ_WRITE, rh), 0);
    EXPECT_EQ(Lwm2mCore_DefineResource(context, "Level", kThing, 3, KiriResourceType_Float, 1, 1, LWM2M_OP_READ, rh), 0);
    EXPECT_EQ(Lwm2mCore_DefineResource(context, "Go", kThing, 4, KiriResourceType_None, 1, 0, LWM2M_OP_EXECUTE, rh), 0);
    EXPECT_EQ(Lwm2mCore_DefineResource(context, "Picky", kThing, 5, KiriResourceType_Integer, 1, 0, LWM2M_OP_READ_WRITE, &picky), 0);
    EXPECT_EQ(Lwm2mCore_DefineObject(context, "Device", 3, 1, 1, oh), 0);
    EXPECT_EQ(Lwm2mCore_DefineResource(context, "ErrorCode", 3, 11, KiriResourceType_IntegerArray, 8, 1, LWM2M_OP_READ, rh), 0);
  }
  // The derived destructor runs before the base one, so the context is freed while the port still
  // exists.
  ~Model() override { Lwm2mCore_Free(context); }

  // Writes a value as the configuration readers do: the resource is made
  // first when the instance has none yet.
  void put(int32_t i, int32_t r, int32_t ri, int64_t v) {
    if (!Lwm2mCore_EntityExists(context, kThing, i, r, -1)) {
      // ASSERT in a void helper returns from the helper only. After a failure here the calling
      // test goes on, with the failure recorded.
      ASSERT_EQ(Lwm2mCore_CreateResource(context, kThing, i, r), 0);
    }
    ASSERT_EQ(Lwm2mCore_WriteResourceValue(context, kThing, i, r, ri, reinterpret_cast<const uint8_t *>(&v), 8), 0);
  }
  // Returns -999 when the read fails, so a test should not store that number as a value. Shorter
  // values fill the first bytes of x and leave the others zero; they are not sign-extended, so a
  // negative 4-byte value would not come back negative.
  int64_t get(int32_t i, int32_t r, int32_t ri = 0) {
    const uint8_t *v = nullptr;
    int32_t n = 0;
    if (Lwm2mCore_ReadResource(context, kThing, i, r, ri, &v, &n) < 0) return -999;
    int64_t x = 0;
    std::memcpy(&x, v, n < 8 ? n : 8);
    return x;
  }
  std::string text(int32_t i, int32_t r) {
    const uint8_t *v = nullptr;
    int32_t n = 0;
    if (Lwm2mCore_ReadResource(context, kThing, i, r, 0, &v, &n) < 0) return "<none>";
    return std::string(reinterpret_cast<const char *>(v), static_cast<size_t>(n));
  }

  Lwm2mContext *context;
};

// ---- definitions -------------------------------------------------------------------

TEST(Lwm2mDefinitions, IdRangesDuplicatesAndExecutableRules) {
  Lwm2mPort port;
  Lwm2mDefinitionRegistry *r = Lwm2mDefinition_NewRegistry();
  // 65535 is the last id accepted, for objects and resources alike, and 65536 is the first one
  // refused. A refusal returns -1, and the reason is found in the log or the last result.
  EXPECT_EQ(Lwm2mDefinition_DefineObject(r, "Edge", 65535, 1, 0, nullptr), 0);
  EXPECT_EQ(Lwm2mDefinition_DefineObject(r, "Past", 65536, 1, 0, nullptr), -1);
  EXPECT_TRUE(Lwm2mPort::logged("object ID out of range"));
  EXPECT_EQ(Lwm2mDefinition_DefineResource(r, "Edge", 65535, 65535, KiriResourceType_Integer, 1, 0, 1, nullptr, nullptr), 0);
  EXPECT_EQ(Lwm2mDefinition_DefineResource(r, "Past", 65535, 65536, KiriResourceType_Integer, 1, 0, 1, nullptr, nullptr), -1);
  EXPECT_EQ(Lwm2mResult_GetLast(), 400);

  // Both kinds of redefinition return -1, so only the last result tells them apart: a maximum of 1
  // again is the same definition, a maximum of 2 a different one. The lookup afterwards still
  // finds 1, so the first definition stands.
  EXPECT_EQ(Lwm2mDefinition_DefineObject(r, "Edge", 65535, 1, 0, nullptr), -1);
  EXPECT_EQ(Lwm2mResult_GetLast(), LWM2M_RESULT_DEFINED_SAME);
  EXPECT_EQ(Lwm2mDefinition_DefineObject(r, "Edge", 65535, 2, 0, nullptr), -1);
  EXPECT_EQ(Lwm2mResult_GetLast(), LWM2M_RESULT_DEFINED_DIFFERENT);
  EXPECT_EQ(Lwm2mDefinition_LookupObject(r, 65535)->maximumInstances, 1);

  // Executable checks come before the duplicate and object checks.
  EXPECT_EQ(Lwm2mDefinition_DefineResource(r, "X", 77, 1, KiriResourceType_String, 1, 0, LWM2M_OP_EXECUTE, nullptr, nullptr), -1);
  EXPECT_TRUE(Lwm2mPort::logged("Executable resource must be type None"));
  EXPECT_EQ(Lwm2mDefinition_DefineResource(r, "X", 77, 1, KiriResourceType_None, 2, 0, LWM2M_OP_EXECUTE, nullptr, nullptr), -1);
  EXPECT_TRUE(Lwm2mPort::logged("Executable resource must be single-instance"));
  // Object 77 was missing in the two calls above as well, but their executable rules failed first.
  // With type None and one instance those rules pass, and the missing object finally shows as 404.
  EXPECT_EQ(Lwm2mDefinition_DefineResource(r, "X", 77, 1, KiriResourceType_None, 1, 0, LWM2M_OP_EXECUTE, nullptr, nullptr), -1);
  EXPECT_EQ(Lwm2mResult_GetLast(), 404);
  Lwm2mDefinition_FreeRegistry(r);

  // Searching on from -1 asks for the first object id. With nothing defined the answer is -1, the
  // same value that ends a walk.
  Lwm2mDefinitionRegistry *empty = Lwm2mDefinition_NewRegistry();
  EXPECT_EQ(Lwm2mDefinition_GetNextObjectId(empty, -1), -1);
  Lwm2mDefinition_FreeRegistry(empty);
}

TEST(Lwm2mDefinitions, SensibleDefaultsByType) {
  Lwm2mPort port;
  struct Case {
    uint16_t type;
    int32_t length;
    bool value;
  } cases[] = {{KiriResourceType_Float, 4, true},     {KiriResourceType_Integer, 8, true},
               {KiriResourceType_String, 1, true},    {KiriResourceType_Boolean, 1, true},
               {KiriResourceType_ObjectLink, 4, true}, {KiriResourceType_TimeArray, 8, true},
               {KiriResourceType_Opaque, 0, false},   {KiriResourceType_None, 0, false},
               {99, 0, false}};
  for (const Case &k : cases) {
    Lwm2mResourceDefinition d = {};
    d.type = k.type;
    // The outputs start as a non-null pointer and a length of -1, values no row expects. A type
    // without a default must therefore really set null and 0, and not just leave the outputs
    // alone.
    const uint8_t *v = reinterpret_cast<const uint8_t *>(1);
    int32_t n = -1;
    // The unknown type 99 also returns 0. It gets the same null and zero length as Opaque and
    // None, and only the log line checked after the loop sets it apart.
    EXPECT_EQ(Lwm2mDefinition_GetSensibleDefault(&d, &v, &n), 0);
    EXPECT_EQ(n, k.length) << k.type;
    EXPECT_EQ(v != nullptr, k.value) << k.type;
    for (int32_t i = 0; i < n; i++) EXPECT_EQ(v[i], 0);
  }
  EXPECT_TRUE(Lwm2mPort::logged("Invalid resource type 99"));
}

TEST(Lwm2mDefinitions, PointerHandlerKeepsWritesWithinTheElement) {
  lwm2mtest::Client c(lwm2mtest::ClientValues{});
  KiriStaticClient *client = Lwm2mCore_GetOwnerClient(c.context);
  // One row of 8 bytes for each of the two instances the object allows. The handler reaches row i
  // for instance i, as the write to instance 1 below shows by changing area[1].
  uint8_t area[2][8] = {{1, 2, 3, 4, 5, 6, 7, 8}, {}};
  ASSERT_EQ(Lwm2mCore_DefineObject(c.context, "Table", 40, 2, 0, nullptr), 0);
  ASSERT_EQ(KiriStaticClient_AddResourceDefinitionWithData(client, "Cell", 40, 0, KiriResourceType_Opaque, 0, 1,
                                                           LWM2M_OP_READ_WRITE, nullptr, &area[0][0], 0, 8, 8),
            0);
  uint8_t nine[9] = {9, 9, 9, 9, 9, 9, 9, 9, 9};
  uint8_t *value = nine;
  int32_t length = 9;
  // Nine bytes do not fit an element of 8, so the write is refused as a whole: the first byte
  // keeps its 1, which shows that nothing was copied before the refusal.
  EXPECT_EQ(KiriStaticClient_PointerHandler(client, KIRI_OP_WRITE, 40, 0, 0, 0, &value, &length, nullptr), 400);
  EXPECT_EQ(area[0][0], 1);
  length = 2;
  EXPECT_EQ(KiriStaticClient_PointerHandler(client, KIRI_OP_WRITE, 40, 1, 0, 0, &value, &length, nullptr), 204);
  EXPECT_EQ(area[1][0], 9);
  EXPECT_EQ(area[1][2], 0);
  // Cleared so that the read has to set it. The handler returns the address of the element itself
  // and not of a copy, together with the full element length of 8.
  value = nullptr;
  EXPECT_EQ(KiriStaticClient_PointerHandler(client, KIRI_OP_READ, 40, 0, 0, 0, &value, &length, nullptr), 205);
  EXPECT_EQ(value, &area[0][0]);
  EXPECT_EQ(length, 8);
  EXPECT_EQ(KiriStaticClient_PointerHandler(client, 7, 40, 0, 0, 0, &value, &length, nullptr), 400);
  // Creating an instance carries no value, so the value, length and changed pointers may all be
  // null for this operation.
  EXPECT_EQ(KiriStaticClient_PointerHandler(client, KIRI_OP_CREATE_INSTANCE, 40, 0, -1, -1, nullptr, nullptr, nullptr), 201);
}

// ---- object store ------------------------------------------------------------------

TEST(Lwm2mObjectStore, InstancesAndDeletion) {
  Lwm2mPort port;
  Lwm2mObjectStore *s = Lwm2mObjectStore_Create();
  Lwm2mStoreObject *o = Lwm2mObjectStore_GetOrCreateObject(s, 3);
  // Instance 3 is made before 0 and 1 to leave a gap at 2, which the search for the lowest free id
  // has to find. A second instance 3 is refused with a null pointer and the EXISTS result.
  ASSERT_NE(Lwm2mObjectStore_CreateInstance(o, 3), nullptr);
  EXPECT_EQ(Lwm2mObjectStore_CreateInstance(o, 3), nullptr);
  EXPECT_EQ(Lwm2mResult_GetLast(), LWM2M_RESULT_EXISTS);
  for (int32_t i : {0, 1}) ASSERT_NE(Lwm2mObjectStore_CreateInstance(o, i), nullptr);
  // The lowest free id, then the maximum (checked before the id).
  EXPECT_EQ(Lwm2mObjectStore_CreateObjectInstance(s, 3, -1, 10), 2);
  // Instances 0 to 3 now exist, so a maximum of 4 is reached. Id 0 is taken as well, and the
  // logged text shows which of the two reasons refused the call.
  EXPECT_EQ(Lwm2mObjectStore_CreateObjectInstance(s, 3, 0, 4), -1);
  EXPECT_TRUE(Lwm2mPort::logged("already contains a maximum number of instances"));

  // Resource instances 0, 2, 2: deleting 2 frees both.
  Lwm2mStoreResource *r = Lwm2mObjectStore_GetOrCreateResource(Lwm2mObjectStore_FindInstance(o, 1), 7);
  for (int32_t ri : {0, 2, 2}) {
    // The values are linked in by hand because the setter updates a value whose id is already
    // there and so would not make two with id 2. From the list on they belong to the store, and
    // the test does not free them.
    auto *v = static_cast<Lwm2mStoreValue *>(std::calloc(1, sizeof(Lwm2mStoreValue)));
    v->resourceInstanceId = ri;
    Lwm2mList_AddTail(&v->link, &r->values);
  }
  EXPECT_EQ(Lwm2mObjectStore_DeleteResourceInstance(s, 3, 1, 7, 2), 0);
  EXPECT_EQ(Lwm2mList_Count(&r->values), 1);
  EXPECT_EQ(Lwm2mObjectStore_DeleteResourceInstance(s, 3, 1, 7, 2), -1);

  // Deleting an object in the store removes its instances but keeps the object: the count is 0 and
  // the object still exists. A maximum of 1 then leaves room for instance 0 again.
  EXPECT_EQ(Lwm2mObjectStore_DeleteObject(s, 3), 0);
  EXPECT_EQ(Lwm2mObjectStore_GetInstanceCount(s, 3), 0);
  EXPECT_EQ(Lwm2mObjectStore_Exists(s, 3, -1, -1), 1);
  EXPECT_EQ(Lwm2mObjectStore_CreateObjectInstance(s, 3, 0, 1), 0);
  // A path of only -1 names nothing, and the store refuses it instead of emptying itself.
  EXPECT_EQ(Lwm2mObjectStore_Delete(s, -1, -1, -1, -1), -1);
  Lwm2mObjectStore_Destroy(s);
}

TEST(Lwm2mObjectStore, ValuesResizeCompareAndStayInIdOrder) {
  Lwm2mPort port;
  Lwm2mObjectStore *s = Lwm2mObjectStore_Create();
  ASSERT_EQ(Lwm2mObjectStore_CreateObjectInstance(s, 3, 0, 1), 0);
  ASSERT_EQ(Lwm2mObjectStore_CreateResource(s, 3, 0, 5), 5);
  bool changed = false;
  const uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8}, four[4] = {};
  // The arguments after the ids are the total size, the data, the offset and the length of this
  // part. The result is the size of the stored value.
  EXPECT_EQ(Lwm2mObjectStore_SetResourceInstanceValue(s, 3, 0, 5, 0, 8, eight, 0, 8, &changed), 8);
  EXPECT_TRUE(changed);
  // The flag is still true from the call before, so the setter has to clear it itself when the
  // bytes are equal.
  EXPECT_EQ(Lwm2mObjectStore_SetResourceInstanceValue(s, 3, 0, 5, 0, 8, eight, 0, 8, &changed), 8);
  EXPECT_FALSE(changed);
  // Resized to 4 zero bytes before the comparison: four zeros change nothing.
  EXPECT_EQ(Lwm2mObjectStore_SetResourceInstanceValue(s, 3, 0, 5, 0, 4, four, 0, 4, &changed), 4);
  EXPECT_FALSE(changed);
  const uint8_t *v = nullptr;
  int32_t n = 0;
  // The size is now 4 although the write before reported no change. The changed flag speaks of the
  // bytes compared after the resize, so a caller cannot use it to notice a new length.
  EXPECT_EQ(Lwm2mObjectStore_GetResourceInstanceValue(s, 3, 0, 5, 0, &v, &n), 4);
  EXPECT_EQ(Lwm2mObjectStore_SetResourceInstanceValue(s, 3, 0, 5, 1, 0, nullptr, 0, 0, &changed), 0);
  EXPECT_FALSE(changed);
  // Offset 2 plus length 4 makes 6, which is more than the total size of 4.
  EXPECT_EQ(Lwm2mObjectStore_SetResourceInstanceValue(s, 3, 0, 5, 1, 4, four, 2, 4, &changed), -1);  // past the size
  // Instance 1 already exists with an empty value and is filled, while 5 and 3 are new. Together
  // with instance 0 that makes four entries, sorted by id whatever the order of the writes.
  for (int32_t ri : {5, 1, 3}) Lwm2mObjectStore_SetResourceInstanceValue(s, 3, 0, 5, ri, 1, eight, 0, 1, &changed);
  std::vector<int32_t> order;
  Lwm2mStoreResource *r = Lwm2mObjectStore_FindResource(
      Lwm2mObjectStore_FindInstance(Lwm2mObjectStore_FindObject(s, 3), 0), 5);
  // The list is circular with r->values as its head, so the walk ends when it comes back to the
  // head. The cast needs the link to be the first member of Lwm2mStoreValue.
  for (Lwm2mList *p = r->values.next; p != &r->values; p = p->next)
    order.push_back(reinterpret_cast<Lwm2mStoreValue *>(p)->resourceInstanceId);
  EXPECT_EQ(order, (std::vector<int32_t>{0, 1, 3, 5}));
  // The text stops at the first -1, so resource 5 is dropped here because the instance before it
  // is missing.
  EXPECT_STREQ(Lwm2mObjectStore_PathText(3, -1, 5), "3");
  EXPECT_STREQ(Lwm2mObjectStore_PathText(3, 0, -1), "3/0");
  EXPECT_STREQ(Lwm2mObjectStore_PathText(3, 0, 5), "3/0/5");
  Lwm2mObjectStore_Destroy(s);
}

TEST(Lwm2mObjectStore, AttributesInheritFromTheNearestLevelThatSetsThem) {
  Lwm2mAttributeRecord object = {}, instance = {}, resource = {};
  object.set[LWM2M_ATTR_PMIN] = 1;
  instance.set[LWM2M_ATTR_GT] = 1;
  resource.set[LWM2M_ATTR_GT] = 1;
  // The search goes from resource to instance to object and returns the record that sets the
  // attribute. PMIN is set on the object alone; GT is set on both resource and instance, and the
  // nearer one wins. With no record setting it, the result is null.
  EXPECT_EQ(Lwm2mObjectStore_InheritAttribute(LWM2M_ATTR_PMIN, &resource, &instance, &object), &object);
  EXPECT_EQ(Lwm2mObjectStore_InheritAttribute(LWM2M_ATTR_GT, &resource, &instance, &object), &resource);
  EXPECT_EQ(Lwm2mObjectStore_InheritAttribute(LWM2M_ATTR_STEP, &resource, &instance, &object), nullptr);
  EXPECT_EQ(Lwm2mObjectStore_InheritAttribute(5, &resource, &instance, &object), nullptr);
}

// ---- end points ---------------------------------------------------------------------

TEST(Lwm2mEndPoints, IndexLimitsAndIteration) {
  Lwm2mPort port;
  Lwm2mTreeNode *root = nullptr;
  ASSERT_EQ(Lwm2mEndPoints_NewIndex(&root), 0);
  // The index takes object ids up to 65534, one less than the definition registry, but it does
  // accept 65535 as an instance id.
  EXPECT_EQ(Lwm2mEndPoints_AddObject(&root, 65535), -1);
  EXPECT_EQ(Lwm2mEndPoints_AddObject(&root, 65534), 0);
  EXPECT_EQ(Lwm2mEndPoints_AddObjectInstance(&root, 65534, 65535), 0);
  EXPECT_EQ(Lwm2mEndPoints_AddObjectInstance(&root, 7, 5), 0);  // makes object 7 too
  EXPECT_EQ(Lwm2mEndPoints_AddObjectInstance(&root, 7, 5), -1);
  for (int32_t i : {2, 0}) Lwm2mEndPoints_AddObjectInstance(&root, 7, i);
  Lwm2mEndPointIterator it;
  // The iterator is fixed to object 7 and keeps its own position, so each call returns the next
  // higher instance id until a negative one ends the loop. Instances were added as 5, 2, 0 and
  // come back as 0, 2, 5.
  Lwm2mEndPoints_SetIterator(&it, 0, 7, -1, -1, -1);
  std::vector<int32_t> ids;
  for (int32_t i = Lwm2mEndPoints_GetNextObjectInstanceId(&root, &it); i >= 0;
       i = Lwm2mEndPoints_GetNextObjectInstanceId(&root, &it))
    ids.push_back(i);
  EXPECT_EQ(ids, (std::vector<int32_t>{0, 2, 5}));
  EXPECT_EQ(Lwm2mEndPoints_Remove(&root, 7, 2, -1, -1), 0);
  EXPECT_EQ(Lwm2mEndPoints_CountObjectInstances(&root, 7), 2);
  EXPECT_EQ(Lwm2mEndPoints_Remove(&root, -1, -1, -1, -1), -1);
  Lwm2mEndPoints_FreeIndex(&root);
}

TEST(Lwm2mEndPoints, RequestPathsMatchExactlyByPrefixOrBeforeADash) {
  Lwm2mPort port;
  Lwm2mList list;
  Lwm2mEndPoints_InitList(&list);
  Lwm2mEndPoints_AddResourcePath(&list, "/3", nullptr);
  Lwm2mEndPoints_AddResourcePath(&list, "/30/1", nullptr);
  // Adding a path that is already there succeeds without a second entry: three calls leave a count
  // of 2.
  EXPECT_EQ(Lwm2mEndPoints_AddResourcePath(&list, "/3", nullptr), 0);
  EXPECT_EQ(Lwm2mList_Count(&list), 2);
  // The best match accepts a registered path that is a leading part of the request, so "/3" serves
  // "/3/0/1". The plain find below does not do this: "/3/0" finds nothing, while "/3-x" is
  // compared only up to the dash.
  EXPECT_STREQ(Lwm2mEndPoints_FindBestMatch(&list, "/3/0/1")->path, "/3");
  EXPECT_EQ(Lwm2mEndPoints_FindBestMatch(&list, "/4/0"), nullptr);
  EXPECT_EQ(Lwm2mEndPoints_FindResourcePath(&list, "/3/0"), nullptr);
  EXPECT_STREQ(Lwm2mEndPoints_FindResourcePath(&list, "/3-x")->path, "/3");
  EXPECT_EQ(Lwm2mEndPoints_RemoveResourcePath(&list, "/3"), 0);
  EXPECT_EQ(Lwm2mEndPoints_RemoveResourcePath(&list, "/3"), -1);
  Lwm2mEndPoints_FreeList(&list);
}

// ---- trees ------------------------------------------------------------------------

TEST(Lwm2mTrees, ChildrenStayInIdOrderAndLeaveTheirParentWhenDeleted) {
  Lwm2mPort port;
  Lwm2mTreeNode *parent = Lwm2mTreeNode_Create();
  Lwm2mTreeNode *second3 = nullptr;
  for (int32_t id : {5, 1, 3, 3}) {
    Lwm2mTreeNode *n = Lwm2mTreeNode_Create();
    Lwm2mTreeNode_SetID(n, id);
    Lwm2mTreeNode_AddChild(parent, n);
    // Overwritten by the later of the two nodes with id 3, so the pointer ends on the one that
    // must come second among equals.
    if (id == 3) second3 = n;
  }
  std::vector<int32_t> ids;
  for (Lwm2mTreeNode *c = Lwm2mTreeNode_GetFirstChild(parent); c; c = Lwm2mTreeNode_GetNextChild(parent, c))
    ids.push_back(c->id);
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 3, 3, 5}));
  // Equal ids keep the order in which they were added.
  EXPECT_EQ(Lwm2mTreeNode_GetNextChild(parent, Lwm2mTreeNode_GetNextChild(parent, Lwm2mTreeNode_GetFirstChild(parent))),
            second3);
  // Deleting a node also unlinks it from its parent, so the count falls from 4 to 3 and the parent
  // can be deleted afterwards without meeting a freed child.
  Lwm2mTreeNode_Delete(second3);
  EXPECT_EQ(Lwm2mTreeNode_ChildCount(parent), 3);
  EXPECT_EQ(Lwm2mTreeNode_SetType(parent, 6), -1);
  EXPECT_EQ(Lwm2mTreeNode_SetDefinition(parent, nullptr), -1);
  Lwm2mTreeNode_Delete(parent);
}

TEST(Lwm2mTrees, BuilderCodesAndTheDeviceErrorCode) {
  Model m;
  Lwm2mTreeNode *tree = nullptr;
  const int32_t thing[1] = {kThing};
  // A 404 still hands out a tree, here a bare object node, so the caller has to delete it even
  // though the code is not 200.
  EXPECT_EQ(Lwm2mTreeBuilder_CreateTreeFromOIRDefault(&tree, m.context, 0, thing, 1), 404);  // no instances
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(tree->type, LWM2M_NODE_OBJECT);
  Lwm2mTreeNode_Delete(tree);
  const int32_t four[4] = {kThing, 0, 0, 0};
  // The variable still holds the address of the tree just deleted. Finding null afterwards shows
  // that the builder clears the output on a 400, so a caller cannot delete an old tree twice.
  EXPECT_EQ(Lwm2mTreeBuilder_CreateTreeFromOIRDefault(&tree, m.context, 0, four, 4), 400);
  EXPECT_EQ(tree, nullptr);

  ASSERT_EQ(Lwm2mCore_CreateObjectInstance(m.context, 3, 0), 0);
  const int64_t codes[3] = {0, 5, 7};
  // codes is indexed by resource instance id. The loop starts at 1 and writes 5 to instance 1 and
  // 7 to instance 2, leaving entry 0 unused.
  for (int32_t ri = 1; ri < 3; ri++)
    ASSERT_EQ(Lwm2mCore_WriteResourceValue(m.context, 3, 0, 11, ri, reinterpret_cast<const uint8_t *>(&codes[ri]), 8), 0);
  const int32_t errors[3] = {3, 0, 11};
  EXPECT_EQ(Lwm2mTreeBuilder_CreateTreeFromOIRDefault(&tree, m.context, 1, errors, 3), 200);
  EXPECT_EQ(Lwm2mTreeNode_ChildCount(tree), 1);
  Lwm2mTreeNode_Delete(tree);
}

// ---- the context -------------------------------------------------------------------

TEST(Lwm2mContext, NewContextDefaults) {
  Lwm2mPort port;
  Lwm2mContext *c = Lwm2mCore_New();
  EXPECT_EQ(Lwm2mCore_GetBootstrapState(c), 0);
  EXPECT_EQ(Lwm2mCore_GetCurrentWorkingDir(c), 100u);
  EXPECT_EQ(Lwm2mCore_GetNotificationLimit(c), 3);
  EXPECT_EQ(Lwm2mCore_GetBootstrapSocketIndex(c), 65535);
  EXPECT_EQ(Lwm2mCore_Process(c), 1000);
  Lwm2mCore_Free(c);
}

TEST(Lwm2mContext, CreatingInstancesAndFreeIds) {
  Model m;
  // The gap at 2 is what the free id search below must return. A successful create returns the
  // instance id, so 0 is a valid answer here and not just a status.
  for (int32_t i : {0, 1, 3}) ASSERT_EQ(Lwm2mCore_CreateObjectInstance(m.context, kThing, i), i);
  // Mandatory resources came with the instance, with their defaults.
  EXPECT_EQ(m.text(0, 0), std::string(1, '\0'));
  EXPECT_EQ(m.get(0, 1), -999);
  // Creating an instance that exists returns its id and 201, just as for a new one. The object
  // store below this layer refuses the same duplicate.
  EXPECT_EQ(Lwm2mCore_CreateObjectInstance(m.context, kThing, 0), 0);
  EXPECT_EQ(Lwm2mResult_GetLast(), 201);
  EXPECT_EQ(Lwm2mCore_GetFreeInstanceId(m.context, kThing, -1), 2);
  EXPECT_EQ(Lwm2mCore_GetFreeInstanceId(m.context, kThing, 65535), -1);
  EXPECT_TRUE(Lwm2mPort::logged("Invalid StartObjectInstanceID 65535"));
  // The core does not choose an id for -1, as the store does. A caller gets one from
  // Lwm2mCore_GetFreeInstanceId first.
  EXPECT_EQ(Lwm2mCore_CreateObjectInstance(m.context, kThing, -1), -1);
  EXPECT_EQ(Lwm2mCore_CreateObjectInstance(m.context, 4242, 0), -1);
  EXPECT_EQ(Lwm2mResult_GetLast(), 404);
}

TEST(Lwm2mContext, DeleteRulesByRequester) {
  lwm2mtest::Client c;
  Lwm2mContext *x = c.context;
  ASSERT_EQ(Lwm2mCore_DefineObject(x, "Device", 3, 1, 1, Lwm2mCore_GetDefaultObjectHandlers(x)), 0);
  ASSERT_EQ(Lwm2mCore_CreateObjectInstance(x, 3, 0), 0);
  // The rows run in order against one client, and only the last one deletes anything. It has to
  // stay last, because rows before it expect their codes with /1/0 still in place.
  struct Case {
    int32_t requester;
    int32_t o, i, r;
    int32_t code;
  } cases[] = {
      {LWM2M_REQUESTER_SERVER, 3, 0, -1, 405},    {LWM2M_REQUESTER_BOOTSTRAP, 3, 0, -1, 405},
      {LWM2M_REQUESTER_SERVER, 1, 0, -1, 401},    {LWM2M_REQUESTER_SERVER, 1, 0, 1, 405},
      {LWM2M_REQUESTER_SERVER, 1, -1, -1, 405},   {LWM2M_REQUESTER_CLIENT, -1, -1, -1, 401},
      {LWM2M_REQUESTER_SERVER, 2, 5, -1, 404},    {LWM2M_REQUESTER_CLIENT, 1, 0, -1, 202},
  };
  for (const Case &k : cases)
    EXPECT_EQ(Lwm2mCore_Delete(x, k.requester, k.o, k.i, k.r, -1, false), k.code) << k.requester << " /" << k.o << "/" << k.i << "/" << k.r;
  EXPECT_EQ(Lwm2mServer_LookupInfo(x, 1), nullptr);
}

TEST(Lwm2mContext, BootstrapDeletesEverythingButTheDeviceAndTheBootstrapAccount) {
  lwm2mtest::Client c;
  Lwm2mContext *x = c.context;
  ASSERT_EQ(Lwm2mCore_DefineObject(x, "Device", 3, 1, 1, Lwm2mCore_GetDefaultObjectHandlers(x)), 0);
  ASSERT_EQ(Lwm2mCore_CreateObjectInstance(x, 3, 0), 0);
  // The same path of only -1 that is refused with 401 for the client requester is allowed for the
  // bootstrap requester. The code is 202 even though some instances are kept, so it does not tell
  // that everything went.
  EXPECT_EQ(Lwm2mCore_Delete(x, LWM2M_REQUESTER_BOOTSTRAP, -1, -1, -1, -1, false), 202);
  EXPECT_TRUE(Lwm2mCore_EntityExists(x, 0, 0, -1, -1));   // the bootstrap account stays
  EXPECT_FALSE(Lwm2mCore_EntityExists(x, 0, 1, -1, -1));
  EXPECT_TRUE(Lwm2mCore_EntityExists(x, 3, 0, -1, -1));   // Device refused, whole
  EXPECT_FALSE(Lwm2mCore_EntityExists(x, 1, -1, -1, -1));
  EXPECT_EQ(Lwm2mList_Count(Lwm2mCore_GetServerList(x)), 0);
}

// Answers a create with the expected 201, but a delete with 200 and the rest with 204. A read
// needs 205 and an execute 200, so both of those fail.
int32_t answers(void *, int32_t op, int32_t, int32_t, int32_t, int32_t, uint8_t **, int32_t *, bool *) {
  return op == KIRI_OP_CREATE_INSTANCE ? 201 : op == KIRI_OP_DELETE_INSTANCE ? 200 : 204;
}

TEST(Lwm2mContext, HandlersThatAnswerTheWrongCodeLeaveTheTreeAlone) {
  Model m;
  ASSERT_EQ(Lwm2mCore_DefineObject(m.context, "Static", 50, 5, 0, nullptr), 0);
  // The object was defined without a handler table, so its operations go to this one function, as
  // do those of resource 0, defined with null handlers below.
  Lwm2mDefinition_SetObjectHandler(Lwm2mDefinition_LookupObject(Lwm2mDefinition_GetRegistry(m.context), 50), answers);
  ASSERT_EQ(Lwm2mCore_DefineResource(m.context, "V", 50, 0, KiriResourceType_Integer, 1, 0, LWM2M_OP_READ, nullptr), 0);
  ASSERT_EQ(Lwm2mCore_CreateObjectInstance(m.context, 50, 0), 0);
  // The handler's 200 is not taken as a successful delete. The caller gets 404 and the instance
  // stays in the tree, so the tree changes only on the expected code.
  EXPECT_EQ(Lwm2mCore_Delete(m.context, LWM2M_REQUESTER_CLIENT, 50, 0, -1, -1, false), 404);
  EXPECT_TRUE(Lwm2mCore_EntityExists(m.context, 50, 0, -1, -1));
  const uint8_t *v = nullptr;
  int32_t n = 0;
  EXPECT_EQ(Lwm2mCore_ReadResource(m.context, 50, 0, 0, 0, &v, &n), -1);
  EXPECT_TRUE(Lwm2mPort::logged("Read on 50/0/0 failed, handler returned 204 (expected 205)"));
  EXPECT_EQ(Lwm2mCore_ExecuteResource(m.context, 50, 0, 0, 0, nullptr, 0), -1);
  EXPECT_TRUE(Lwm2mPort::logged("(expected 200)"));
}

TEST(Lwm2mContext, PathsAddressesAndQueries) {
  Lwm2mPort port;
  // levels counts the ids that were scanned, and valid is judged separately. "/70000" has one
  // level but is out of range, and 65535 is refused as an instance id in "/3/65535" yet accepted
  // as a resource id in "/1/0/65535".
  struct Case {
    const char *text;
    int32_t levels;
    int32_t o, i, r;
    bool valid;
  } cases[] = {
      {"/3/0", 2, 3, 0, -1, true},      {"/70000", 1, 70000, -1, -1, false}, {"", -1, -1, -1, -1, false},
      {"/", -1, -1, -1, -1, true},      {"/3/65535", 2, 3, 65535, -1, false}, {"/1/0/65535", 3, 1, 0, 65535, true},
      {"/x", 0, -1, -1, -1, false},     {"/-1", 1, -1, -1, -1, false},
      // Text the scan would leave unread makes the path invalid.
      {"/1/0/1/0", 3, 1, 0, 1, false},  {"/1/0/123456", 3, 1, 0, 12345, false}, {"/1/ 0", 2, 1, 0, -1, false},
      {"/1/+0", 2, 1, 0, -1, false},    {"/1/0/", 2, 1, 0, -1, false},          {"/1x", 1, 1, -1, -1, false},
  };
  for (const Case &k : cases) {
    int32_t levels, o, i, r;
    bool valid;
    // The call returns 0 for malformed text too, so a caller must look at the valid flag and not
    // at the return value.
    ASSERT_EQ(Lwm2mCore_ParsePath(k.text, &levels, &o, &i, &r, &valid), 0) << k.text;
    EXPECT_EQ(levels, k.levels) << k.text;
    EXPECT_EQ(valid, k.valid) << k.text;
    // Ids are compared only for valid paths, folded into one number: "/1/0/65535" gives 1000000 +
    // 0 + 65535 = 1065535. The ids written in the invalid rows are not checked.
    if (k.valid) {
      EXPECT_EQ(o * 1000000 + i * 1000 + r, k.o * 1000000 + k.i * 1000 + k.r) << k.text;
    }
  }
  Lwm2mAddress a = {}, b = {};
  a.family = b.family = LWM2M_AF_INET6;
  a.addr[15] = b.addr[15] = 1;
  a.port = 5684;
  b.port = 5683;
  // Family and address bytes are equal, so the port decides: 5684 against 5683 gives 1, and
  // swapping the arguments gives -1.
  EXPECT_EQ(Lwm2mCore_CompareAddresses(&a, &b), 1);
  EXPECT_EQ(Lwm2mCore_CompareAddresses(&b, &a), -1);
  b.port = 5684;
  EXPECT_EQ(Lwm2mCore_CompareAddresses(&a, &b), 0);
  EXPECT_STREQ(Lwm2mCore_AddressToString(&a), "[::1]:5684");
  a.family = 1;
  EXPECT_EQ(Lwm2mCore_CompareAddresses(&a, &b), -1);
  EXPECT_EQ(Lwm2mCore_CountQueryParameters("pmin=1&pmax=2"), 2);
  EXPECT_EQ(Lwm2mCore_CountQueryParameters("&&"), 0);
  // A leading question mark does not disturb the count, the empty piece between the two ampersands
  // is not counted, and "b" counts although it has no value.
  EXPECT_EQ(Lwm2mCore_CountQueryParameters("?a=1&&b"), 2);
}

// ---- resource operations -----------------------------------------------------------

// Counts the changes a write tells the observers and the monitoring list.
struct Counting : Lwm2mPort {
  // The counters are statics because the hooks below are lambdas without captures and have no
  // object to reach. They outlive a test, which is why setting up the port resets them.
  static int &observed() {
    static int n;
    return n;
  }
  static int &monitored() {
    static int n;
    return n;
  }
  Counting()
      : Lwm2mPort([](Lwm2mCorePort &p) {
          observed() = monitored() = 0;
          p.observers_changed = [](Lwm2mContext *, int32_t, int32_t, int32_t, int32_t) { observed()++; };
          p.resource_changed = [](Lwm2mContext *, const uint16_t *) { monitored()++; };
        }) {}
};

TEST(Lwm2mResourceOps, WriteLimitsAndWhatAChangeTells) {
  Model m;
  // Made after the model so that its hooks are the ones in force during the writes, and destroyed
  // before the model.
  Counting counting;
  ASSERT_EQ(Lwm2mCore_CreateObjectInstance(m.context, kThing, 0), 0);
  const int64_t v = 4;
  EXPECT_EQ(Lwm2mCore_WriteResourceValue(m.context, 3, 65535, 0, 0, reinterpret_cast<const uint8_t *>(&v), 8), -1);
  EXPECT_EQ(Lwm2mResult_GetLast(), 500);
  EXPECT_TRUE(Lwm2mPort::logged("Invalid Uri /3/65535/0/0"));
  EXPECT_EQ(Lwm2mCore_WriteResourceValue(m.context, 3, 65534, 0, 0, reinterpret_cast<const uint8_t *>(&v), 8), -1);
  EXPECT_EQ(Lwm2mResult_GetLast(), 404);  // within the limits: no such resource
  // Creating the instance may already have counted something, so both counters start again just
  // before the writes under test.
  Counting::observed() = Counting::monitored() = 0;
  m.put(0, 1, 0, 4);
  EXPECT_EQ(Counting::monitored(), 1);
  EXPECT_TRUE(Lwm2mCore_EntityExists(m.context, kThing, 0, 1, 0));
  // put first creates the resource and then writes it, and both steps may tell the observers. The
  // test therefore keeps the number reached and checks only that the second write adds nothing.
  const int observed = Counting::observed();
  m.put(0, 1, 0, 4);  // the same value: no change to tell
  EXPECT_EQ(Counting::monitored(), 1);
  EXPECT_EQ(Counting::observed(), observed);
}

int32_t failing_create(Lwm2mContext *, int32_t, int32_t, int32_t) { return -1; }

TEST(Lwm2mResourceOps, CreateExecuteAndTheDefaultCreateHandler) {
  Model m;
  ASSERT_EQ(Lwm2mCore_CreateObjectInstance(m.context, kThing, 0), 0);
  // The default create handler: a single integer gets 8 zero bytes.
  ASSERT_EQ(Lwm2mCore_CreateResource(m.context, kThing, 0, 1), 0);
  EXPECT_EQ(Lwm2mResult_GetLast(), 201);
  EXPECT_EQ(m.get(0, 1), 0);
  EXPECT_EQ(Lwm2mCore_CreateResource(m.context, kThing, 0, 1), -1);
  EXPECT_EQ(Lwm2mResult_GetLast(), 405);
  // A missing instance gives the same -1 and 405 as a resource that already exists, so the last
  // result alone does not tell a caller which one it was.
  EXPECT_EQ(Lwm2mCore_CreateResource(m.context, kThing, 8, 1), -1);  // no such instance
  EXPECT_EQ(Lwm2mResult_GetLast(), 405);
  // A direct create that fails still answers 201 but registers nothing.
  Lwm2mResourceHandlers h = *Lwm2mCore_GetDefaultResourceHandlers(m.context);
  h.create = failing_create;
  ASSERT_EQ(Lwm2mCore_DefineResource(m.context, "Odd", kThing, 6, KiriResourceType_Integer, 1, 0, LWM2M_OP_READ, &h), 0);
  EXPECT_EQ(Lwm2mCore_CreateResource(m.context, kThing, 0, 6), 0);
  EXPECT_FALSE(Lwm2mCore_EntityExists(m.context, kThing, 0, 6, -1));
}

TEST(Lwm2mResourceOps, CarrierResourceOfAServerInCustomModeZeroHasBothInstances) {
  uint8_t block[548] = {};  // custom mode 0
  lwm2mtest::Client c(lwm2mtest::standard_values(), block);
  // Nothing in this test writes the resource, so both instances must have come from building the
  // client.
  EXPECT_TRUE(Lwm2mCore_EntityExists(c.context, 1, 0, LWM2M_CARRIER_RESOURCE, 0));
  EXPECT_TRUE(Lwm2mCore_EntityExists(c.context, 1, 0, LWM2M_CARRIER_RESOURCE, 1));
  const auto r = c.request(&lwm2mtest::kServer1, LWM2M_METHOD_READ, "/1/0/30000", LWM2M_CT_TLV);
  EXPECT_EQ(r.code, 205);
  EXPECT_EQ(lwm2mtest::hex(r.payload), "a6753041000041011e") << "flag 0, carrier value 30";
}

// ---- writes of decoded trees --------------------------------------------------------

Lwm2mTreeNode *node(uint8_t type, int32_t id) {
  // The caller owns the new node until it is added to a parent; the tests then delete only the top
  // node of each tree.
  Lwm2mTreeNode *n = Lwm2mTreeNode_Create();
  n->type = type;
  n->id = id;
  return n;
}

Lwm2mTreeNode *integer_resource(int32_t id, std::initializer_list<std::pair<int32_t, int64_t>> values) {
  Lwm2mTreeNode *r = node(LWM2M_NODE_RESOURCE, id);
  for (const auto &[ri, v] : values) {
    Lwm2mTreeNode *i = node(LWM2M_NODE_RESOURCE_INSTANCE, ri);
    // v is gone after this pass of the loop, so the node has to hold its own copy of the 8 bytes.
    // Each pair is a resource instance id and its value: {{2, 1}, {3, 1}} makes instances 2 and 3,
    // both holding 1.
    Lwm2mTreeNode_SetValue(i, reinterpret_cast<const uint8_t *>(&v), 8);
    Lwm2mTreeNode_AddChild(r, i);
  }
  return r;
}

TEST(Lwm2mTreeWrites, ChecksByRequesterAndInstanceCounts) {
  Model m;
  ASSERT_EQ(Lwm2mCore_CreateObjectInstance(m.context, kThing, 0), 0);
  // Resource 2 now holds instances 0 and 1 out of at most 3. In the table, adding 2 and 3 would
  // make four and is refused, while writing 0 and 1 again keeps the count at two and passes.
  m.put(0, 2, 0, 1);
  m.put(0, 2, 1, 2);
  struct Case {
    const char *what;
    Lwm2mTreeNode *resource;
    int32_t objectId;
    bool create;
    int32_t code;
  } cases[] = {
      {"read-only", integer_resource(3, {{0, 1}}), kThing, false, 405},
      {"read-only in a create", integer_resource(3, {{0, 1}}), kThing, true, 200},
      {"second instance of a single resource", integer_resource(1, {{1, 1}}), kThing, false, 405},
      {"too many", integer_resource(2, {{2, 1}, {3, 1}}), kThing, false, 405},
      {"replacing with 0 and 1", integer_resource(2, {{0, 1}, {1, 1}}), kThing, false, 200},
      {"security before its definition", integer_resource(99, {{0, 1}}), 0, false, 401},
      {"unknown resource", integer_resource(99, {{0, 1}}), kThing, false, 404},
  };
  for (const Case &k : cases) {
    // Access to object 0 is judged before the definition is looked up, so the server gets 401
    // there, while the same unknown resource 99 gives 404 on object 9. The create flag lifts the
    // read-only check.
    EXPECT_EQ(Lwm2mCore_CheckResource(m.context, LWM2M_REQUESTER_SERVER, k.resource, k.objectId, 0, k.create), k.code)
        << k.what;
    // The check only looks at the tree, so each one still belongs to the test.
    Lwm2mTreeNode_Delete(k.resource);
  }
  ASSERT_EQ(Lwm2mCore_CreateObjectInstance(m.context, 3, 0), 0);
  Lwm2mTreeNode *second = node(LWM2M_NODE_OBJECT_INSTANCE, 1);
  EXPECT_EQ(Lwm2mCore_CheckObjectInstance(m.context, LWM2M_REQUESTER_SERVER, second, 3, true), 405);
  EXPECT_TRUE(Lwm2mPort::logged("object 3 already contains a maximum number of instances"));
  Lwm2mTreeNode_Delete(second);
}

TEST(Lwm2mTreeWrites, AFailedWriteRestoresWhatWasWrittenBeforeIt) {
  Model m;
  ASSERT_EQ(Lwm2mCore_CreateObjectInstance(m.context, kThing, 0), 0);
  m.put(0, 1, 0, 10);
  m.put(0, 5, 0, 50);
  Lwm2mTreeNode *instance = node(LWM2M_NODE_OBJECT_INSTANCE, 0);
  // Children are kept in id order, so resource 1 changes from 10 to 11 and resource 2 is written
  // before resource 5 refuses 666. Reading 10 afterwards shows that the earlier write was undone,
  // not that it was never reached.
  Lwm2mTreeNode_AddChild(instance, integer_resource(1, {{0, 11}}));
  Lwm2mTreeNode_AddChild(instance, integer_resource(2, {{0, 21}}));
  Lwm2mTreeNode_AddChild(instance, integer_resource(5, {{0, 666}}));
  int32_t id = 0;
  EXPECT_EQ(Lwm2mCore_SafeWriteObjectInstance(m.context, instance, kThing, false, true, false, &id, false, nullptr), 400);
  EXPECT_EQ(m.get(0, 1), 10);
  EXPECT_EQ(m.get(0, 5), 50);
  Lwm2mTreeNode_Delete(instance);
}

TEST(Lwm2mTreeWrites, ValuesWithOnlyAPointerAreSkippedAndEmptyOnesWritten) {
  Model m;
  ASSERT_EQ(Lwm2mCore_CreateObjectInstance(m.context, kThing, 0), 0);
  Lwm2mTreeNode *name = node(LWM2M_NODE_RESOURCE, 0);
  Lwm2mTreeNode *value = node(LWM2M_NODE_RESOURCE_INSTANCE, 0);
  Lwm2mTreeNode_SetValue(value, reinterpret_cast<const uint8_t *>("ab"), 2);
  Lwm2mTreeNode_AddChild(name, value);
  ASSERT_EQ(Lwm2mCore_WriteResource(m.context, name, kThing, 0, true, false, nullptr), 204);
  EXPECT_EQ(m.text(0, 0), "ab");
  value->valueLength = 0;  // a pointer without a length: skipped
  ASSERT_EQ(Lwm2mCore_WriteResource(m.context, name, kThing, 0, true, false, nullptr), 204);
  EXPECT_EQ(m.text(0, 0), "ab");
  // SetValue left the node with an allocated buffer. It is freed and the pointer cleared, so that
  // deleting the tree at the end does not free it again.
  std::free(value->value);
  value->value = nullptr;  // neither: an empty value
  ASSERT_EQ(Lwm2mCore_WriteResource(m.context, name, kThing, 0, true, false, nullptr), 204);
  EXPECT_EQ(m.text(0, 0), "");
  Lwm2mTreeNode_Delete(name);
}

TEST(Lwm2mTreeWrites, PersistenceDecidesBetween204And500) {
  Model m;
  ASSERT_EQ(Lwm2mCore_CreateObjectInstance(m.context, kThing, 0), 0);
  Lwm2mTreeNode *count = integer_resource(1, {{0, 5}});
  EXPECT_EQ(Lwm2mCore_WriteResource(m.context, count, kThing, 0, true, false, nullptr), 204);  // "not stored"
  EXPECT_EQ(Lwm2mPort::saves(), 1);
  {
    // This port lives only inside the block, so the failing save applies to the second write
    // alone.
    Lwm2mPort failing([](Lwm2mCorePort &p) { p.save_object_instance = [](Lwm2mContext *, int32_t, int32_t) { return -1; }; });
    Lwm2mTreeNode_Delete(count);
    count = integer_resource(1, {{0, 6}});
    EXPECT_EQ(Lwm2mCore_WriteResource(m.context, count, kThing, 0, true, false, nullptr), 500);
  }
  // A failed save does not undo the write, unlike a refused value in the safe write above. After a
  // 500 the value in memory may be newer than the saved one.
  EXPECT_EQ(m.get(0, 1), 6);  // the value stays written
  Lwm2mTreeNode_Delete(count);
}

std::vector<std::string> &urcs() {
  static std::vector<std::string> sent;
  return sent;
}

TEST(Lwm2mTreeWrites, ErrorTreesReportEachFailedResource) {
  Model m;
  ASSERT_EQ(Lwm2mCore_CreateObjectInstance(m.context, kThing, 0), 0);
  Lwm2mTreeNode *instance = node(LWM2M_NODE_OBJECT_INSTANCE, 0);
  Lwm2mTreeNode_AddChild(instance, integer_resource(5, {{0, 666}}));
  Lwm2mTreeNode_AddChild(instance, integer_resource(1, {{0, 3}}));
  // An empty instance node into which the write puts the resources that failed. It is a tree of
  // its own, apart from the one being written, and the test deletes both.
  Lwm2mTreeNode *errors = node(LWM2M_NODE_OBJECT_INSTANCE, 0);
  int32_t id = 0;
  EXPECT_EQ(Lwm2mCore_WriteObjectInstance(m.context, instance, kThing, false, true, false, &id, true, errors), 400);
  EXPECT_EQ(m.get(0, 1), 3);  // continue on error wrote the rest
  // Installed after the write, so the list holds only what the report sends. The hook has no
  // captures and reaches the texts through the static in urcs().
  Lwm2mPort port([](Lwm2mCorePort &p) {
    urcs().clear();
    p.debug_urc = [](Lwm2mContext *, const char *t) {
      urcs().emplace_back(t);
      return 0;
    };
  });
  EXPECT_EQ(Lwm2mCore_ReportWriteErrors(m.context, errors, kThing, 0, -1, 0), 0);
  // The text reads as object 9, instance 0, resource 5, resource instance 0. Resource 1 was
  // written successfully and so has no line.
  EXPECT_EQ(urcs(), (std::vector<std::string>{"ERROR ON RESOURCE INSTANCE /9/0/5-0"}));
  Lwm2mTreeNode_Delete(instance);
  Lwm2mTreeNode_Delete(errors);
}

}  // namespace
