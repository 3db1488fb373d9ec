// The codecs: TLV against the examples of the LwM2M 1.0 text and the host
// codec, its limits and refusals; plain text and opaque; the table from a
// content format to its codec and the fallback of reads.
#include <cmath>

#include "lwm2m_fixture.h"

namespace {

using lwm2mtest::hex;
using lwm2mtest::host_tlv;
using lwm2mtest::Lwm2mPort;
using lwm2mtest::unhex;

// A context with the Device object (3) kept in the object store, and a
// test object 9 with one resource of each type.
struct Codecs : Lwm2mPort {
  // The Lwm2mPort base is constructed before this body runs and destroyed after the destructor's
  // body, so the context lives wholly within the lifetime of the port. Keep the context tied to
  // this constructor and destructor to preserve that nesting.
  Codecs() {
    context = Lwm2mCore_New();
    const Lwm2mResourceHandlers *h = Lwm2mCore_GetDefaultResourceHandlers(context);
    Lwm2mCore_DefineObject(context, "Device", 3, 1, 0, Lwm2mCore_GetDefaultObjectHandlers(context));
    struct Row {
      int32_t id;
      uint16_t type;
      uint16_t maximum;
    } device[] = {{0, KiriResourceType_String, 1},  {1, KiriResourceType_String, 1},  {2, KiriResourceType_String, 1},
                  {3, KiriResourceType_String, 1},  {6, KiriResourceType_Integer, 8}, {7, KiriResourceType_Integer, 8},
                  {8, KiriResourceType_Integer, 8}, {9, KiriResourceType_Integer, 1}, {10, KiriResourceType_Integer, 1},
                  {11, KiriResourceType_Integer, 8}, {13, KiriResourceType_Time, 1},  {14, KiriResourceType_String, 1},
                  {16, KiriResourceType_String, 1}};
    for (const Row &r : device)
      Lwm2mCore_DefineResource(context, "r", 3, r.id, r.type, r.maximum, 0, LWM2M_OP_READ_WRITE, h);
    Lwm2mCore_DefineObject(context, "Types", 9, 10, 0, Lwm2mCore_GetDefaultObjectHandlers(context));
    // The type's number doubles as the resource id, so tests pass a KiriResourceType value
    // wherever a resource id of object 9 is wanted. The payloads written as hex depend on this
    // too: id 3 is the integer, 4 the float and 8 the object link.
    for (uint16_t t = KiriResourceType_String; t <= KiriResourceType_ObjectLink; t++)
      Lwm2mCore_DefineResource(context, "t", 9, t, t, 1, 0, LWM2M_OP_READ_WRITE, h);
    // Id 20 (0x14 in the payloads below) is the one resource of object 9 that takes several
    // instances, up to four.
    Lwm2mCore_DefineResource(context, "multi", 9, 20, KiriResourceType_IntegerArray, 4, 0, LWM2M_OP_READ_WRITE, h);
  }
  ~Codecs() override { Lwm2mCore_Free(context); }

  const Lwm2mDefinitionRegistry *registry() const { return Lwm2mDefinition_GetRegistry(context); }

  // The TLV of a path read from the context.
  std::string read_tlv(std::initializer_list<int32_t> path) {
    // Builds a tree from the stored values, encodes it and frees it, so the result shows what the
    // store holds and not what a decoder produced. A failed encode comes back as its code in angle
    // brackets, such as "<-1>", which cannot equal any hex text and so shows up in the caller's
    // comparison.
    std::vector<int32_t> oir(path);
    Lwm2mTreeNode *tree = nullptr;
    EXPECT_EQ(Lwm2mTreeBuilder_CreateTreeFromOIRDefault(&tree, context, 0, oir.data(), static_cast<int32_t>(oir.size())),
              200);
    std::vector<uint8_t> out(512);
    uint16_t used = 0;
    const int32_t n = Lwm2mCore_SerialiseWithFallback(context, tree, LWM2M_CT_TLV, oir.data(),
                                                      static_cast<int32_t>(oir.size()), &used, out.data(),
                                                      static_cast<int32_t>(out.size()), nullptr);
    Lwm2mTreeNode_Delete(tree);
    if (n < 0) return "<" + std::to_string(n) + ">";
    out.resize(static_cast<size_t>(n));
    return hex(out);
  }

  Lwm2mContext *context;
};

// A round trip: payload to tree, tree to object store, store to a new tree, and that tree back to
// bytes. Equality at the end means no resource was lost, reordered or given another width on the
// way.
TEST(Lwm2mTlv, TheOmaDeviceExampleDecodesWritesAndEncodesToTheSameBytes) {
  Codecs c;
  const std::string device = lwm2mtest::host_example("device");
  ASSERT_FALSE(device.empty());
  const std::vector<uint8_t> bytes = unhex(device);
  const int32_t oir[2] = {3, 0};
  Lwm2mTreeNode *tree = nullptr;
  ASSERT_GE(Lwm2mCore_Deserialise(bytes.data(), LWM2M_CT_TLV, c.context, oir, 2, static_cast<int32_t>(bytes.size()),
                                  &tree),
            0);
  int32_t id = -1;
  EXPECT_EQ(Lwm2mCore_WriteObjectInstance(c.context, tree, 3, true, true, false, &id, false, nullptr), 201);
  // The tree is gone before the first read, so the reads below can only draw on values that the
  // write put in the store.
  Lwm2mTreeNode_Delete(tree);
  EXPECT_EQ(c.read_tlv({3, 0}), device);
  // Each resource on its own, and the instance inside an object.
  EXPECT_EQ(c.read_tlv({3, 0, 7}), "88070842000ed842011388");
  // In the line above, 88 07 08 opens multiple resource 7 with 8 bytes of content: 42 00 0ed8 is
  // instance 0 with 3800, and 42 01 1388 is instance 1 with 5000. Here c1 09 64 is resource 9 with
  // the single byte 100.
  EXPECT_EQ(c.read_tlv({3, 0, 9}), "c10964");
  EXPECT_EQ(c.read_tlv({3}), "080079" + device);  // 121 bytes in one instance
}

// Encodes each number under its own id, joins the results and compares them with the host codec's
// encoding of the same list. The ids run on from the integers (0 to 12) into the floats (13 to
// 16), so both sides must keep the same order.
TEST(Lwm2mTlv, IntegerAndFloatWidthsMatchTheHostCodec) {
  Lwm2mPort port;
  // Every value as its own resource, all in one list for the host codec.
  const int64_t ints[] = {0, 127, 128, -128, -129, 32767, 32768, -32768, 2147483647, -2147483647,
                          -2147483648LL, 2147483648LL, INT64_MIN};
  std::string ours, items = "[";
  uint16_t id = 0;
  for (int64_t v : ints) {
    // The longest result here is 11 bytes: three of header, since a length of 8 no longer fits the
    // type byte, and eight of value.
    uint8_t out[16];
    const int32_t n = Lwm2mTLV_EncodeInteger(out, sizeof out, LWM2M_TLV_RESOURCE_VALUE, id, v);
    ASSERT_GT(n, 0);
    ours += hex(std::vector<uint8_t>(out, out + n));
    items += (id ? "," : "") + std::string(R"({"t":"res","id":)") + std::to_string(id) + R"(,"v":{"int":)" +
             std::to_string(v) + "}}";
    id++;
  }
  // A float takes four bytes only where single precision holds it exactly, as with 0.5 and -1.25.
  // 0.1 would lose digits and 1e300 is out of range, so both take eight.
  struct Float {
    double v;
    int32_t bytes;
  } floats[] = {{0.5, 4}, {0.1, 8}, {-1.25, 4}, {1e300, 8}};
  for (const Float &f : floats) {
    uint8_t out[16];
    const int32_t n = Lwm2mTLV_EncodeFloat(out, sizeof out, LWM2M_TLV_RESOURCE_VALUE, id, f.v);
    ASSERT_GT(n, f.bytes);
    double back = 0;
    // The value is the tail of the encoding, so stepping back from the end by its width skips the
    // header whatever its length.
    EXPECT_EQ(Lwm2mTLV_DecodeFloat(&back, out + n - f.bytes, f.bytes), 0) << f.v;
    EXPECT_EQ(back, f.v);
    ours += hex(std::vector<uint8_t>(out, out + n));
    char v[64];
    // Seventeen significant digits are enough to bring any double back unchanged, so the host
    // codec starts from the same number.
    std::snprintf(v, sizeof v, "%.17g", f.v);
    items += R"(,{"t":"res","id":)" + std::to_string(id) + R"(,"v":{"float":)" + v + "}}";
    id++;
  }
  EXPECT_EQ(ours, host_tlv(items + "]"));
  // The widths themselves: 127 one byte, 128 two, -2^31 eight.
  EXPECT_EQ(ours.substr(6, 6), "c1017f");
  // Offsets count hex digits. The entry for 0 takes the first six, 127 the next six, and 128
  // starts at 12 with eight digits. 128 needs a second byte because the values are signed: 0x80
  // alone would read as -128.
  EXPECT_EQ(ours.substr(12, 8), "c2020080");
}

// Each case sits at an edge of the header's forms. Length 7 still fits in the type byte (c7),
// while 8 needs a length byte of its own (c8 01 08). Id 300 takes two bytes (012c), 256 takes two
// length bytes, and 65536 takes three.
TEST(Lwm2mTlv, HeaderFormsAndTheirLimits) {
  Lwm2mPort port;
  uint8_t out[8];
  struct Case {
    uint8_t type;
    uint16_t id;
    int64_t length;
    const char *header;
  } cases[] = {
      {LWM2M_TLV_RESOURCE_VALUE, 1, 7, "c701"},          {LWM2M_TLV_RESOURCE_VALUE, 1, 8, "c80108"},
      {LWM2M_TLV_RESOURCE_VALUE, 300, 1, "e1012c"},      {LWM2M_TLV_RESOURCE_VALUE, 1, 256, "d0010100"},
      {LWM2M_TLV_OBJECT_INSTANCE, 1, 65536, "1801010000"}, {LWM2M_TLV_MULTIPLE_RESOURCE, 2, 0xFFFFFF, "9802ffffff"},
  };
  for (const Case &k : cases) {
    const int32_t n = Lwm2mTLV_EncodeHeader(out, k.type, k.id, k.length);
    EXPECT_EQ(hex(std::vector<uint8_t>(out, out + n)), k.header) << k.length;
    uint8_t type = 0;
    uint16_t id = 0;
    uint32_t length = 0;
    // Only the header's own bytes are passed in, with no value behind them. The decoder still
    // returns the full length, so checking that length against the payload is left to its caller.
    EXPECT_EQ(Lwm2mTLV_DecodeHeader(&type, &id, &length, out, n), n);
    EXPECT_EQ(type, k.type);
    EXPECT_EQ(id, k.id);
    EXPECT_EQ(length, k.length);
  }
  // 1 << 24 is one more than 0xFFFFFF, the largest length that three bytes hold.
  EXPECT_EQ(Lwm2mTLV_EncodeHeader(out, LWM2M_TLV_RESOURCE_VALUE, 1, 1 << 24), -1);
  EXPECT_TRUE(Lwm2mPort::logged("Length exceeds 24 bits"));
  EXPECT_EQ(Lwm2mTLV_EncodeHeader(out, LWM2M_TLV_RESOURCE_VALUE, 1, -1), -1);
  EXPECT_TRUE(Lwm2mPort::logged("Length is negative"));
  const uint8_t value[4] = {};
  EXPECT_EQ(Lwm2mTLV_EncodeValue(out, 5, LWM2M_TLV_RESOURCE_VALUE, 1, value, 4), -1);  // 6 bytes needed
}

// Each payload breaks one rule. In 8314420001, resource 20 announces three bytes, but the instance
// inside claims two value bytes where one is left. In c16301, id 0x63 is 99, which object 9 does
// not define. d803010000 has a whole header announcing 65536 bytes and nothing after it.
TEST(Lwm2mTlv, DecoderRefusesWhatDoesNotHoldTogether) {
  Codecs c;
  struct Case {
    const char *what;
    const char *payload;
    int32_t instance;
  } cases[] = {
      {"value past the payload", "c3030102", 0},
      {"resource instance at the top", "410301", 0},
      {"resource with value inside a multiple resource", "8314c10301", 0},
      {"resource instance past its multiple resource", "8314420001", 0},
      {"integer of three bytes", "c303010203", 0},
      {"float of two bytes", "c2040102", 0},
      {"object link of three bytes", "c308000100", 0},
      {"resource without a definition", "c16301", 0},
      {"instance other than the path's", "080003c10301", 1},
      {"three length bytes past the payload", "d803010000", 0},
  };
  for (const Case &k : cases) {
    const std::vector<uint8_t> b = unhex(k.payload);
    Lwm2mTreeNode *node = nullptr;
    EXPECT_LT(Lwm2mTLV_DeserialiseObjectInstance(nullptr, &node, c.registry(), 9, k.instance, b.data(),
                                                 static_cast<int32_t>(b.size())),
              0)
        << k.what;
    Lwm2mTreeNode_Delete(node);
  }
}

// The payload holds resources 3 and 5 with no instance around them. The decoder supplies the
// instance node and gives it id -1, because 0 would be a real instance id.
TEST(Lwm2mTlv, PlainResourcesAimedAtAnObjectAreOneInstanceWithoutAnId) {
  Codecs c;
  const std::vector<uint8_t> b = unhex("c10305c10501");
  Lwm2mTreeNode *node = nullptr;
  ASSERT_GT(Lwm2mTLV_DeserialiseObject(nullptr, &node, c.registry(), 9, b.data(), static_cast<int32_t>(b.size())), 0);
  const Lwm2mTreeNode *instance = Lwm2mTreeNode_GetFirstChild(node);
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(instance->id, -1);
  EXPECT_EQ(Lwm2mTreeNode_ChildCount(instance), 2);
  Lwm2mTreeNode_Delete(node);
  // An object whose only instance has nothing in it cannot be written.
  Lwm2mTreeNode *object = Lwm2mTreeNode_Create();
  object->type = LWM2M_NODE_OBJECT;
  Lwm2mTreeNode *empty = Lwm2mTreeNode_Create();
  empty->type = LWM2M_NODE_OBJECT_INSTANCE;
  empty->id = 0;
  Lwm2mTreeNode_AddChild(object, empty);
  uint8_t out[16];
  EXPECT_EQ(Lwm2mTLV_SerialiseObject(nullptr, object, 9, out, sizeof out), -1);
  // The instance was handed to the object as its child, so this one delete covers both nodes.
  Lwm2mTreeNode_Delete(object);
}

// ---- plain text and opaque -------------------------------------------------------------

TEST(Lwm2mPlainText, ParsesEachTypeWithinItsRules) {
  // The type is also passed as the resource id, which selects the matching definition. Expected
  // values are the node's bytes in memory, lowest byte first: "010" is read as octal and gives 8,
  // and "5" as an object link gives object 5, instance 0. Malformed or out-of-range text answers
  // -1, while a type that plain text cannot carry answers -2.
  Codecs c;
  struct Case {
    uint16_t type;
    const char *text;
    int32_t rc;
    std::string value;  // hex of what the node holds
  } cases[] = {
      {KiriResourceType_Integer, "0x1F", 0, "1f00000000000000"},
      {KiriResourceType_Integer, "010", 0, "0800000000000000"},
      {KiriResourceType_Integer, "-5", 0, "fbffffffffffffff"},
      {KiriResourceType_Integer, "99999999999999999999", -1, ""},
      {KiriResourceType_Integer, "", -1, ""},
      {KiriResourceType_Boolean, "1", 0, "01"},
      {KiriResourceType_Boolean, "0", 0, "00"},
      {KiriResourceType_Boolean, "true", -1, ""},
      {KiriResourceType_Boolean, "2", -1, ""},
      {KiriResourceType_ObjectLink, "5", 0, "05000000"},
      {KiriResourceType_ObjectLink, "5:3", 0, "05000300"},
      {KiriResourceType_ObjectLink, "70000:1", -1, ""},
      {KiriResourceType_Float, "1.5", 0, "000000000000f83f"},
      {KiriResourceType_Float, "abc", -1, ""},
      {KiriResourceType_String, "hi", 0, "6869"},
      {KiriResourceType_Opaque, "x", -2, ""},
  };
  for (const Case &k : cases) {
    Lwm2mTreeNode *node = nullptr;
    const int32_t rc = Lwm2mPlainText_DeserialiseResource(nullptr, &node, c.registry(), 9, 0, k.type,
                                                          reinterpret_cast<const uint8_t *>(k.text),
                                                          static_cast<int32_t>(std::strlen(k.text)));
    EXPECT_EQ(rc < 0 ? rc : 0, k.rc) << k.type << " " << k.text;
    const Lwm2mTreeNode *v = Lwm2mTreeNode_GetFirstChild(node);
    if (rc == 0) {
      ASSERT_NE(v, nullptr) << k.text;
      EXPECT_EQ(hex(std::vector<uint8_t>(v->value, v->value + v->valueLength)), k.value) << k.text;
    } else {
      // A refused text must leave no value node, or a later write could store a half-parsed value.
      EXPECT_EQ(v, nullptr) << k.text;
    }
    Lwm2mTreeNode_Delete(node);
  }
}

TEST(Lwm2mPlainText, WritesSingleResourcesWithinTheBuffer) {
  Codecs c;
  ASSERT_EQ(Lwm2mCore_CreateObjectInstance(c.context, 9, 0), 0);
  // Creates the resource on first use and then writes its instance 0. An ASSERT inside a lambda
  // leaves only the lambda, so the test goes on after a failed put.
  auto put = [&](int32_t r, const void *v, int32_t n) {
    if (!Lwm2mCore_EntityExists(c.context, 9, 0, r, -1)) Lwm2mCore_CreateResource(c.context, 9, 0, r);
    ASSERT_EQ(Lwm2mCore_WriteResourceValue(c.context, 9, 0, r, 0, static_cast<const uint8_t *>(v), n), 0);
  };
  const double big = 1e300;
  // Stored in four bytes although other integers here use eight, so the serialiser must go by the
  // stored length and keep the sign.
  const int32_t small = -7;
  // Any nonzero byte counts as true and is written as "1".
  const uint8_t yes = 3;
  const uint16_t link[2] = {3, 0};
  put(KiriResourceType_Float, &big, 8);
  put(KiriResourceType_Integer, &small, 4);
  put(KiriResourceType_Boolean, &yes, 1);
  put(KiriResourceType_ObjectLink, link, 4);
  put(KiriResourceType_String, "Open Mobile Alliance", 20);
  // The capacity must exceed the text by one byte: "-7" does not fit in 2, nor the 20 characters
  // of the string in 20. The returned length leaves that extra byte out.
  struct Case {
    int32_t resource;
    int32_t capacity;
    int32_t rc;
    const char *text;
  } cases[] = {
      {KiriResourceType_Integer, 64, 2, "-7"},    {KiriResourceType_Boolean, 64, 1, "1"},
      {KiriResourceType_ObjectLink, 64, 3, "3:0"}, {KiriResourceType_String, 64, 20, "Open Mobile Alliance"},
      {KiriResourceType_String, 20, -1, ""},      {KiriResourceType_Float, 64, -1, ""},  // "%f" of 1e300 is 308 digits
      {KiriResourceType_Integer, 2, -1, ""},
  };
  for (const Case &k : cases) {
    Lwm2mTreeNode *tree = nullptr;
    ASSERT_EQ(Lwm2mTreeBuilder_CreateResourceNodeDefault(&tree, c.context, 0, 9, 0, k.resource), 200);
    std::vector<uint8_t> out(static_cast<size_t>(k.capacity), 0xEE);
    const int32_t n = Lwm2mPlainText_SerialiseResource(nullptr, tree, 9, 0, k.resource, out.data(), k.capacity);
    EXPECT_EQ(n, k.rc) << k.resource << " in " << k.capacity;
    if (n > 0) {
      EXPECT_EQ(std::string(reinterpret_cast<char *>(out.data()), static_cast<size_t>(n)), k.text);
    }
    Lwm2mTreeNode_Delete(tree);
  }
}

TEST(Lwm2mPlainText, OpaqueOnlyForOpaqueResources) {
  Codecs c;
  // A zero byte and 0xFF show that the value is taken by length and not as text.
  const uint8_t bytes[3] = {0, 0xFF, 7};
  Lwm2mTreeNode *node = nullptr;
  ASSERT_EQ(Lwm2mOpaque_DeserialiseResource(nullptr, &node, c.registry(), 9, 0, KiriResourceType_Opaque, bytes, 3), 0);
  const Lwm2mTreeNode *v = Lwm2mTreeNode_GetFirstChild(node);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(hex(std::vector<uint8_t>(v->value, v->value + v->valueLength)), "00ff07");
  EXPECT_EQ(Lwm2mOpaque_SerialiseResource(nullptr, node, 9, 0, 6, nullptr, 0), -2);
  Lwm2mTreeNode_Delete(node);
  // Cleared so that the second decode and the delete after it never see the node already freed.
  node = nullptr;
  EXPECT_EQ(Lwm2mOpaque_DeserialiseResource(nullptr, &node, c.registry(), 9, 0, KiriResourceType_String, bytes, 3), -2);
  Lwm2mTreeNode_Delete(node);
}

// ---- the table and the fallback -----------------------------------------------------------

TEST(Lwm2mSerdes, KnownFormatsAndTheFallbackOfMultipleResources) {
  // Being in the table does not mean that a format works both ways. 50 is found by the lookup, yet
  // decoding an object from it fails below, and an unknown format such as 60 has its own code, -5,
  // when serialising.
  Codecs c;
  for (int32_t f : {1543, 11542, 11543, 1542, 0, 42, 1541, 50, 1544}) EXPECT_NE(Lwm2mSerdes_Lookup(f), nullptr) << f;
  EXPECT_EQ(Lwm2mSerdes_Lookup(60), nullptr);
  EXPECT_EQ(Lwm2mSerdes_SerialiseObject(nullptr, 60, nullptr, 9, nullptr, 0), -5);
  EXPECT_TRUE(Lwm2mPort::logged("Object Serialiser not found for type 60"));
  const uint8_t b[1] = {0};
  Lwm2mTreeNode *root = nullptr;
  EXPECT_EQ(Lwm2mSerdes_DecodeObject(nullptr, 50, b, c.registry(), 9, 1, &root), -1);
  EXPECT_TRUE(Lwm2mPort::logged("Deserialiser not found for type 50"));

  // A multiple resource asked as plain text with plain text as the default
  // goes out as TLV.
  Lwm2mCore_SetContentTypes(c.context, LWM2M_CT_PLAIN_TEXT, LWM2M_CT_TLV);
  ASSERT_EQ(Lwm2mCore_CreateObjectInstance(c.context, 9, 0), 0);
  ASSERT_EQ(Lwm2mCore_CreateResource(c.context, 9, 0, 20), 0);
  const int64_t one = 1;
  // Instance 2 is the only one present, so the encoding must carry its id and not a position
  // counted from 0.
  ASSERT_EQ(Lwm2mCore_WriteResourceValue(c.context, 9, 0, 20, 2, reinterpret_cast<const uint8_t *>(&one), 8), 0);
  const int32_t oir[3] = {9, 0, 20};
  Lwm2mTreeNode *tree = nullptr;
  ASSERT_EQ(Lwm2mTreeBuilder_CreateTreeFromOIRDefault(&tree, c.context, 0, oir, 3), 200);
  uint8_t out[32];
  uint16_t used = 0;
  // The five bytes are 83 14 for resource 20 with three bytes of content, then 41 02 01 for
  // instance 2 with value 1. The eight stored bytes shrink to one.
  EXPECT_EQ(Lwm2mCore_SerialiseWithFallback(c.context, tree, LWM2M_CT_PLAIN_TEXT, oir, 3, &used, out, sizeof out, nullptr), 5);
  // The caller learns from this output which format was really written; the requested one would
  // mislabel the payload.
  EXPECT_EQ(used, LWM2M_CT_TLV);
  Lwm2mTreeNode_Delete(tree);
}

}  // namespace
