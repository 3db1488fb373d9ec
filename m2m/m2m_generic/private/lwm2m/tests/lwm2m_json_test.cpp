// The LWM2M JSON codec (11543) through the request entry: reads of a
// resource, an instance and an object as documents, writes of documents,
// and the documents the decoder refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lwm2m_fixture.h"
#include "lwm2m_objget.h"

using lwm2mtest::Client;
using lwm2mtest::kServer1;

namespace {

constexpr int32_t kThing = 9;


// Object 9: 0 String, 1 Integer, 2 Integer up to 3 instances, 3 Float,
// 4 Boolean, 5 Opaque, 6 Time, 7 Object link, 8 Integer refusing 666; all
// readable and writable.
struct Json : Client {
  Json() {
    const Lwm2mObjectHandlers *oh = Lwm2mCore_GetDefaultObjectHandlers(context);
    const Lwm2mResourceHandlers *rh = Lwm2mCore_GetDefaultResourceHandlers(context);
    EXPECT_EQ(Lwm2mCore_DefineObject(context, "Thing", kThing, 4, 0, oh), 0);
    const struct {
      int32_t id;
      uint16_t type, max;
    } rows[] = {{0, KiriResourceType_String, 1},  {1, KiriResourceType_Integer, 1}, {2, KiriResourceType_Integer, 3},
                {3, KiriResourceType_Float, 1},   {4, KiriResourceType_Boolean, 1}, {5, KiriResourceType_Opaque, 1},
                {6, KiriResourceType_Time, 1},    {7, KiriResourceType_ObjectLink, 1}};
    for (const auto &r : rows)
      EXPECT_EQ(Lwm2mCore_DefineResource(context, "R", kThing, r.id, r.type, r.max, 0, LWM2M_OP_READ_WRITE, rh), 0);
    Lwm2mResourceHandlers picky = *rh;
    picky.write = lwm2mtest::picky_write;
    EXPECT_EQ(Lwm2mCore_DefineResource(context, "Picky", kThing, 8, KiriResourceType_Integer, 1, 0,
                                       LWM2M_OP_READ_WRITE, &picky), 0);
    EXPECT_EQ(Lwm2mCore_CreateObjectInstance(context, kThing, 0), 0);
  }
  template <typename T> void put(int32_t r, int32_t ri, const T &v) {
    if (!Lwm2mCore_EntityExists(context, kThing, 0, r, -1)) {
      EXPECT_EQ(Lwm2mCore_CreateResource(context, kThing, 0, r), 0);
    }
    EXPECT_EQ(Lwm2mCore_WriteResourceValue(context, kThing, 0, r, ri, reinterpret_cast<const uint8_t *>(&v), sizeof v), 0);
  }
  void put_text(int32_t r, const std::string &v) {
    if (!Lwm2mCore_EntityExists(context, kThing, 0, r, -1)) {
      EXPECT_EQ(Lwm2mCore_CreateResource(context, kThing, 0, r), 0);
    }
    EXPECT_EQ(Lwm2mCore_WriteResourceValue(context, kThing, 0, r, 0, reinterpret_cast<const uint8_t *>(v.data()),
                                           int32_t(v.size())), 0);
  }
  std::vector<uint8_t> value(int32_t r, int32_t ri = 0) {
    const uint8_t *v = nullptr;
    int32_t n = 0;
    if (Lwm2mCore_ReadResource(context, kThing, 0, r, ri, &v, &n) < 0 || !v) return {};
    return std::vector<uint8_t>(v, v + n);
  }
  int64_t integer(int32_t r, int32_t ri = 0) {
    const std::vector<uint8_t> v = value(r, ri);
    if (v.empty()) return -999;
    int64_t x = 0;
    std::memcpy(&x, v.data(), v.size() < 8 ? v.size() : 8);
    return x;
  }
  std::string read(const char *path) {
    const Reply r = request(&kServer1, LWM2M_METHOD_READ, path, LWM2M_CT_JSON);
    EXPECT_EQ(r.code, 205) << path;
    EXPECT_EQ(r.format, LWM2M_CT_JSON) << path;
    return r.text();
  }
  // A replace (PUT), or a partial update (POST) with update set.
  int32_t write(const char *path, const std::string &doc, bool update = false) {
    return request(&kServer1, update ? LWM2M_METHOD_POST : LWM2M_METHOD_WRITE, path, LWM2M_CT_JSON,
                   std::vector<uint8_t>(doc.begin(), doc.end()))
        .code;
  }
};

TEST(Json, ReadsAResourceAnInstanceAndEscapesStrings) {
  Json c;
  c.put(1, 0, int64_t(-42));
  c.put_text(0, "a\"b/c");
  // A single-instance resource: one entry without a name (the base time
  // is the read's own, so only the head and the entry are compared).
  std::string doc = c.read("/9/0/1");
  EXPECT_EQ(doc.rfind("{\"bn\":\"/9/0/1\",\"e\":[{\"v\":-42,\"t\":0}],\"bt\":", 0), 0u) << doc;
  doc = c.read("/9/0/0");
  EXPECT_NE(doc.find("{\"sv\":\"a\\\"b\\/c\",\"t\":0}"), std::string::npos) << doc;
  // An instance: "bn" ends in "/", names are the resource ids, and
  // resource and instance for a multiple resource.
  c.put(2, 0, int32_t(7));
  c.put(2, 2, int16_t(9));
  c.put(4, 0, uint8_t(1));
  c.put(7, 0, uint32_t(3u | 5u << 16));
  doc = c.read("/9/0");
  for (const char *e : {"\"bn\":\"/9/0/\"", "{\"n\":\"1\",\"v\":-42,\"t\":0}", "{\"n\":\"2/0\",\"v\":7,\"t\":0}",
                        "{\"n\":\"2/2\",\"v\":9,\"t\":0}", "{\"n\":\"4\",\"bv\":true,\"t\":0}",
                        "{\"n\":\"7\",\"ov\":\"3:5\",\"t\":0}"})
    EXPECT_NE(doc.find(e), std::string::npos) << e << " in " << doc;
  // An object: names carry the instance.
  doc = c.read("/9");
  EXPECT_NE(doc.find("\"bn\":\"/9/\""), std::string::npos) << doc;
  EXPECT_NE(doc.find("{\"n\":\"0/2/2\",\"v\":9,\"t\":0}"), std::string::npos) << doc;
  // A buffer too small for the document is refused, never cut.
  EXPECT_EQ(c.request(&kServer1, LWM2M_METHOD_READ, "/9/0", LWM2M_CT_JSON, {}, nullptr, 40).code, 400);
}

TEST(Json, WritesDocumentsBackIntoTheirResources) {
  Json c;
  c.put(1, 0, int64_t(0));
  ASSERT_EQ(c.write("/9/0", "{\"bn\":\"/9/0/\",\"bt\":400,\"e\":[{\"n\":\"1\",\"v\":12},{\"n\":\"0\",\"sv\":\"x\\ny\\/\"},"
                            "{\"n\":\"2/1\",\"v\":-3},{\"n\":\"3\",\"v\":2.5},{\"n\":\"4\",\"bv\":false},"
                            "{\"n\":\"5\",\"sv\":\"AAEC/w==\"},{\"n\":\"6\",\"v\":1000},{\"n\":\"7\",\"ov\":\"10:20\"}]}"),
            204);
  EXPECT_EQ(c.integer(1), 12);
  const std::vector<uint8_t> text = c.value(0);
  EXPECT_EQ(std::string(text.begin(), text.end()), "x\ny/") << "stored without a terminator";
  EXPECT_EQ(c.integer(2, 1), -3);
  double d = 0;
  const std::vector<uint8_t> level = c.value(3);
  ASSERT_EQ(level.size(), 8u);
  std::memcpy(&d, level.data(), 8);
  EXPECT_EQ(d, 2.5);
  EXPECT_EQ(c.integer(4), 0);
  EXPECT_EQ(c.value(5), (std::vector<uint8_t>{0, 1, 2, 255}));
  EXPECT_EQ(c.integer(6), 600) << "a time is stored less the base time";
  EXPECT_EQ(c.integer(7), int64_t(10 | 20 << 16));
  // A value member before "n" (a partial update): "n" is ignored and the
  // base name is the path.
  ASSERT_EQ(c.write("/9/0", "{\"bn\":\"/9/0/1\",\"e\":[{\"v\":77,\"n\":\"6\"}]}", true), 204);
  EXPECT_EQ(c.integer(1), 77);
  EXPECT_EQ(c.integer(6), 600);
  // Entries outside the instance written are skipped.
  EXPECT_EQ(c.write("/9/0", "{\"bn\":\"/9/1/\",\"e\":[{\"n\":\"1\",\"v\":5}]}", true), 204);
  EXPECT_EQ(c.integer(1), 77);
}

TEST(Json, RefusesDocumentsThatAreNotLwm2mJson) {
  const struct {
    const char *why, *doc;
  } cases[] = {
      {"no \"e\"", "{\"bn\":\"/9/0/\"}"},
      {"an empty \"e\"", "{\"bn\":\"/9/0/\",\"e\":[]}"},
      {"\"bv\" for an integer", "{\"bn\":\"/9/0/\",\"e\":[{\"n\":\"1\",\"bv\":true}]}"},
      {"a value before \"n\" leaves no resource in the path", "{\"bn\":\"/9/0/\",\"e\":[{\"v\":1,\"n\":\"1\"}]}"},
      {"a string for an integer", "{\"bn\":\"/9/0/\",\"e\":[{\"n\":\"1\",\"v\":\"12\"}]}"},
      {"an integer past 64 bits", "{\"bn\":\"/9/0/\",\"e\":[{\"n\":\"1\",\"v\":1e19}]}"},
      {"bad Base64", "{\"bn\":\"/9/0/\",\"e\":[{\"n\":\"5\",\"sv\":\"AA=A\"}]}"},
      {"a bad object link", "{\"bn\":\"/9/0/\",\"e\":[{\"n\":\"7\",\"ov\":\"10-20\"}]}"},
      {"an unknown value member", "{\"bn\":\"/9/0/\",\"e\":[{\"n\":\"1\",\"x\":1}]}"},
      {"not an object", "[1,2]"},
      {"cut short", "{\"bn\":\"/9/0/\",\"e\":[{\"n\":\"1\",\"v\":1}"},
      {"trailing text", "{\"e\":[{\"n\":\"/9/0/1\",\"v\":1}]} x"},
      {"a base name of 256 characters", nullptr},
  };
  for (const auto &k : cases) {
    Json c;
    c.put(1, 0, int64_t(5));
    const std::string doc = k.doc ? k.doc : "{\"bn\":\"/" + std::string(255, '9') + "\",\"e\":[{\"v\":1}]}";
    EXPECT_EQ(c.write("/9/0", doc), 400) << k.why;
    EXPECT_EQ(c.integer(1), 5) << k.why << ": nothing written";
  }
  // Deep nesting and too many tokens end in a refusal, not a crash.
  Json c;
  EXPECT_EQ(c.write("/9/0", std::string(5000, '[') + std::string(5000, ']')), 400);
  std::string many = "{\"bn\":\"/9/0/\",\"e\":[";
  for (int i = 0; i < 300; i++) many += std::string(i ? "," : "") + "{\"n\":\"1\",\"v\":1}";
  EXPECT_EQ(c.write("/9/0", many + "]}"), 400);
}

std::vector<std::string> &debug_lines() {
  static std::vector<std::string> l;
  return l;
}

TEST(Json, ObjectGetAndSetForTheAgent) {
  Json c;
  Lwm2mCorePort port = *Lwm2mCore_GetPort();
  port.debug_urc = [](Lwm2mContext *, const char *text) {
    debug_lines().emplace_back(text);
    return 0;
  };
  Lwm2mCore_SetPort(&port);
  debug_lines().clear();
  c.put(1, 0, int64_t(3));
  c.put(4, 0, uint8_t(0));
  char out[512];
  uint16_t code = 0;
  // An instance as one document, a line end behind every entry, no time.
  ASSERT_EQ(Lwm2mCore_atObjGet(c.context, kThing, 0, 0, 2, out, sizeof out, &code), 0);
  EXPECT_EQ(code, 200);
  const std::string doc = out;
  EXPECT_EQ(doc, "{\"bn\":\"/9/0/\",\n\"e\":[\n{\"n\":\"1\",\"v\":3},\n{\"n\":\"4\",\"bv\":false}]\n}\n");
  // The capacity must exceed the text by its terminator.
  EXPECT_EQ(Lwm2mCore_atObjGet(c.context, kThing, 0, 0, 2, out, int32_t(doc.size()), &code), -1);
  EXPECT_EQ(code, 500);
  EXPECT_EQ(Lwm2mCore_atObjGet(c.context, kThing, 0, 0, 2, out, int32_t(doc.size() + 1), &code), 0);
  EXPECT_EQ(Lwm2mCore_atObjGet(c.context, kThing, 3, 0, 2, out, sizeof out, &code), -1);
  EXPECT_EQ(code, 404);
  // The protected objects are never reached.
  EXPECT_EQ(Lwm2mCore_atObjGet(c.context, 1, 0, 0, 2, out, sizeof out, &code), -1);
  EXPECT_EQ(code, 401);
  EXPECT_EQ(Lwm2mCore_atObjSet(c.context, 5, 0, "{}", 2, &code), -1);
  EXPECT_EQ(code, 401);
  EXPECT_EQ(Lwm2mCore_atObjGet(c.context, kThing, 0, 0, 4, out, sizeof out, &code), -2);

  // A set writes the document into the instance.
  const std::string set = "{\"bn\":\"/9/0/\",\"e\":[{\"n\":\"1\",\"v\":8},{\"n\":\"4\",\"bv\":true}]}";
  ASSERT_EQ(Lwm2mCore_atObjSet(c.context, kThing, 0, set.c_str(), int32_t(set.size()), &code), 0);
  EXPECT_EQ(code, 204);
  EXPECT_EQ(c.integer(1), 8);
  EXPECT_EQ(c.integer(4), 1);
  // Bad documents, a missing object and a client waiting for its bootstrap.
  EXPECT_EQ(Lwm2mCore_atObjSet(c.context, kThing, 0, "{\"e\":[]}", 8, &code), -1);
  EXPECT_EQ(code, 400);
  EXPECT_EQ(Lwm2mCore_atObjSet(c.context, 77, 0, set.c_str(), int32_t(set.size()), &code), -1);
  EXPECT_EQ(code, 400);
  EXPECT_EQ(debug_lines(), (std::vector<std::string>{"JSON DESERIALIZATION FAILED", "ERROR ON OBJECT 77"}));
  Lwm2mCore_SetBootstrapState(c.context, LWM2M_BS_REQUESTED);
  EXPECT_EQ(Lwm2mCore_atObjSet(c.context, kThing, 0, set.c_str(), int32_t(set.size()), &code), -1);
  EXPECT_EQ(code, 500);
  Lwm2mCore_SetBootstrapState(c.context, LWM2M_BS_BOOTSTRAPPED);
  // One resource the write refuses: the answer is the failure, reported as
  // a debug line.
  debug_lines().clear();
  const std::string bad = "{\"bn\":\"/9/0/\",\"e\":[{\"n\":\"1\",\"v\":9},{\"n\":\"8\",\"v\":666}]}";
  EXPECT_EQ(Lwm2mCore_atObjSet(c.context, kThing, 0, bad.c_str(), int32_t(bad.size()), &code), -1);
  EXPECT_EQ(code, 400);
  EXPECT_EQ(debug_lines().size(), 1u);
  EXPECT_EQ(c.integer(1), 8) << "the instance's previous values are back";
}

}  // namespace
