// Servers' requests through the core's request entry, on a client built
// from values: reads, discovers, writes, write-attributes, executes,
// creates and deletes, with their codes, payloads and what they leave in the
// client.
#include "lwm2m_fixture.h"

namespace {

using lwm2mtest::Client;
using lwm2mtest::Lwm2mPort;
using lwm2mtest::hex;
using lwm2mtest::host_tlv;
using lwm2mtest::kBootstrapServer;
using lwm2mtest::kServer1;
using lwm2mtest::unhex;

constexpr const Lwm2mAddress *kLocal = nullptr;  // a source no Security instance resolves to

const char *kServer0Items =
    R"([{"t":"res","id":0,"v":{"int":1}},{"t":"res","id":1,"v":{"int":20}},)"
    R"({"t":"res","id":2,"v":{"int":1}},{"t":"res","id":3,"v":{"int":60}},)"
    R"({"t":"res","id":5,"v":{"int":86400}},{"t":"res","id":6,"v":{"bool":false}},)"
    R"({"t":"res","id":7,"v":{"str":"U"}}])";

TEST(Lwm2mRequests, ReadsAResourceAsPlainTextAndAnInstanceAsTheHostCodecsTlv) {
  Client c;
  const auto text = c.request(kLocal, LWM2M_METHOD_READ, "/1/0/1", LWM2M_CT_PLAIN_TEXT);
  EXPECT_EQ(text.code, 205);
  EXPECT_EQ(text.format, LWM2M_CT_PLAIN_TEXT);
  EXPECT_EQ(text.text(), "20");

  const auto tlv = c.request(&kServer1, LWM2M_METHOD_READ, "/1/0", LWM2M_CT_TLV);
  EXPECT_EQ(tlv.code, 205);
  EXPECT_EQ(tlv.format, LWM2M_CT_TLV);
  EXPECT_EQ(hex(tlv.payload), host_tlv(kServer0Items));
}

TEST(Lwm2mRequests, ReadsTheRightCodeForPathsThatAreNotThere) {
  Client c;
  struct Case {
    const char *path;
    int32_t accept;
    int32_t code;
  } cases[] = {
      {"/1/0/1/0", LWM2M_CT_TLV, 404},  // resource instances are no end points
      {"/", LWM2M_CT_TLV, 404},
      {"/1/7", LWM2M_CT_TLV, 404},
      {"/0", LWM2M_CT_LINK_FORMAT, 401},  // Discover of Security
      {"/0/1", LWM2M_CT_TLV, 405},        // no Security resource is readable by a server
  };
  for (const Case &k : cases) EXPECT_EQ(c.request(&kServer1, LWM2M_METHOD_READ, k.path, k.accept).code, k.code) << k.path;
}

TEST(Lwm2mRequests, DiscoverListsTheObjectTheInstanceAndItsAttributes) {
  Client c;
  const auto object = c.request(&kServer1, LWM2M_METHOD_READ, "/1", LWM2M_CT_LINK_FORMAT);
  EXPECT_EQ(object.code, 205);
  EXPECT_EQ(object.format, LWM2M_CT_LINK_FORMAT);
  EXPECT_EQ(object.text(),
            "</1>,</1/0>,</1/0/0>,</1/0/1>,</1/0/2>,</1/0/3>,</1/0/4>,</1/0/5>,</1/0/6>,</1/0/7>,</1/0/8>");

  EXPECT_EQ(c.request(&kServer1, LWM2M_METHOD_WRITE, "/1/0/1", LWM2M_CT_NONE, {}, "?pmin=10&pmax=60").code, 204);
  EXPECT_EQ(c.request(&kServer1, LWM2M_METHOD_WRITE, "/1/0", LWM2M_CT_NONE, {}, "?gt=10&lt=0.25").code, 204);
  EXPECT_EQ(c.request(&kServer1, LWM2M_METHOD_READ, "/1/0/1", LWM2M_CT_LINK_FORMAT).text(),
            "</1/0/1>;pmin=10;pmax=60;gt=10;lt=0.25");
  const auto instance = c.request(&kServer1, LWM2M_METHOD_READ, "/1/0", LWM2M_CT_LINK_FORMAT).text();
  EXPECT_EQ(instance.rfind("</1/0>;gt=10;lt=0.25,</1/0/0>,</1/0/1>;pmin=10;pmax=60,</1/0/2>", 0), 0u) << instance;
  // The object's own link carries no instance or resource attributes.
  EXPECT_EQ(c.request(&kServer1, LWM2M_METHOD_READ, "/1", LWM2M_CT_LINK_FORMAT).text().rfind("</1>,", 0), 0u);
}

TEST(Lwm2mRequests, WriteAttributesRulesAndKeys) {
  Client c;
  struct Case {
    const char *query;
    int32_t code;
  } cases[] = {
      {"?pmin=10&pmax=5", 400},      {"?pmin=10&pmax=0", 204},  {"?nope=1", 400},
      {"?pmin=ten", 400},            {"?gt=10&lt=4&st=3", 400}, {"?gt=10&lt=3&st=3", 204},
      {"?lt=10&gt=4", 400},          {"?pmin=99999999999", 400},
  };
  for (const Case &k : cases)
    EXPECT_EQ(c.request(&kServer1, LWM2M_METHOD_WRITE, "/1/0/2", LWM2M_CT_NONE, {}, k.query).code, k.code) << k.query;
  // A refused query changes nothing: the last accepted values stand.
  EXPECT_EQ(c.request(&kServer1, LWM2M_METHOD_READ, "/1/0/2", LWM2M_CT_LINK_FORMAT).text(),
            "</1/0/2>;pmin=10;pmax=0;gt=10;lt=3;st=3");
  // A key without a value removes the attribute.
  EXPECT_EQ(c.request(&kServer1, LWM2M_METHOD_WRITE, "/1/0/2", LWM2M_CT_NONE, {}, "?pmin&st=").code, 204);
  EXPECT_EQ(c.request(&kServer1, LWM2M_METHOD_READ, "/1/0/2", LWM2M_CT_LINK_FORMAT).text(),
            "</1/0/2>;pmax=0;gt=10;lt=3");
  EXPECT_EQ(c.request(&kServer1, LWM2M_METHOD_WRITE, "/1/0/8", LWM2M_CT_NONE, {}, "?pmin=1").code, 405);
  EXPECT_EQ(c.request(&kServer1, LWM2M_METHOD_WRITE, "/1/5", LWM2M_CT_NONE, {}, "?pmin=1").code, 404);
}

TEST(Lwm2mRequests, ReplaceOfAnInstanceKeepsWhatTheServerCannotWrite) {
  Client c;
  // Only the lifetime (30) in the payload.
  EXPECT_EQ(c.request(&kServer1, LWM2M_METHOD_WRITE, "/1/0", LWM2M_CT_TLV, unhex("c1011e")).code, 204);
  EXPECT_EQ(c.request(&kServer1, LWM2M_METHOD_READ, "/1/0/1", LWM2M_CT_PLAIN_TEXT).text(), "30");
  EXPECT_EQ(c.request(&kServer1, LWM2M_METHOD_READ, "/1/0/0", LWM2M_CT_PLAIN_TEXT).text(), "1");
  EXPECT_EQ(c.request(&kServer1, LWM2M_METHOD_POST, "/1/0/8").code, 204);
  // The replace gave the absent writable resources their defaults.
  EXPECT_EQ(c.request(&kServer1, LWM2M_METHOD_READ, "/1/0/3", LWM2M_CT_PLAIN_TEXT).text(), "0");
}

TEST(Lwm2mRequests, RefusedPutsAndPosts) {
  Client c;
  EXPECT_EQ(c.request(&kServer1, LWM2M_METHOD_WRITE, "/1", LWM2M_CT_TLV, unhex("c1011e")).code, 405);
  EXPECT_EQ(c.request(&kServer1, LWM2M_METHOD_WRITE, "/1/4", LWM2M_CT_TLV, unhex("c1011e")).code, 404);
  EXPECT_EQ(c.request(&kServer1, LWM2M_METHOD_WRITE, "/1/0/0", LWM2M_CT_TLV, unhex("c10005")).code, 405);
  EXPECT_EQ(c.request(&kServer1, LWM2M_METHOD_WRITE, "/0/1/0", LWM2M_CT_TLV, unhex("c30061622e")).code, 401);
  EXPECT_EQ(c.request(&kServer1, LWM2M_METHOD_POST, "/1", LWM2M_CT_TLV, unhex("c1011e")).code, 401);
  EXPECT_EQ(c.request(&kServer1, LWM2M_METHOD_POST, "/1/0/4").code, 405);  // Disable has no handler here
  EXPECT_EQ(c.request(&kServer1, LWM2M_METHOD_READ, "/1/0/1", LWM2M_CT_PLAIN_TEXT).text(), "20");
}

// Bad payloads get 4.00 and change nothing.
TEST(Lwm2mRequests, MalformedPayloadsAreRefusedAndLoseNothing) {
  Client c;
  const auto before = c.request(&kServer1, LWM2M_METHOD_READ, "/1/0", LWM2M_CT_TLV).payload;
  struct Case {
    const char *what;
    const char *path;
    int32_t format;
    std::string payload;
  } cases[] = {
      {"value past the payload", "/1/0", LWM2M_CT_TLV, "c2011e"},
      {"length form past the payload", "/1/0", LWM2M_CT_TLV, "d801ffffff1e"},
      {"instance id other than the path's", "/1/0", LWM2M_CT_TLV, "080503c1011e"},
      {"resource instance past its resource", "/1/0", LWM2M_CT_TLV, "8307427f0701c1011e"},
      {"header cut short", "/1/0", LWM2M_CT_TLV, "e1"},
      {"lifetime below 12", "/1/0", LWM2M_CT_TLV, "c1010b"},
      {"integer past 64 bits", "/1/0/1", LWM2M_CT_PLAIN_TEXT, "99999999999999999999"},
      {"not a number", "/1/0/1", LWM2M_CT_PLAIN_TEXT, "x"},
      {"no codec for the format", "/1/0/1", 60, "30"},
  };
  for (const Case &k : cases) {
    std::vector<uint8_t> payload = k.format == LWM2M_CT_TLV ? unhex(k.payload)
                                                            : std::vector<uint8_t>(k.payload.begin(), k.payload.end());
    EXPECT_EQ(c.request(&kServer1, LWM2M_METHOD_WRITE, k.path, k.format, payload).code, 400) << k.what;
    EXPECT_EQ(c.request(&kServer1, LWM2M_METHOD_READ, "/1/0", LWM2M_CT_TLV).payload, before) << k.what;
  }
}

TEST(Lwm2mRequests, CreateAnswersTheNewPathAndDeleteRemovesIt) {
  Client c;
  // An Access Control instance without an instance header: governs /3/0,
  // server 1 may read (1), owner 1.
  const auto created = c.request(kLocal, LWM2M_METHOD_POST, "/2", LWM2M_CT_TLV, unhex("c10003c10100830241" "0101" "c10301"));
  ASSERT_EQ(created.code, 201);
  EXPECT_EQ(created.text(), "/2/0");
  EXPECT_EQ(hex(c.request(kLocal, LWM2M_METHOD_READ, "/2/0", LWM2M_CT_TLV).payload),
            "c10003c101008302410101c10301");
  EXPECT_EQ(c.request(kLocal, LWM2M_METHOD_READ, "/2/0", LWM2M_CT_LINK_FORMAT).code, 405);  // unknown sender
  EXPECT_EQ(c.request(&kServer1, LWM2M_METHOD_READ, "/2/0/2", LWM2M_CT_LINK_FORMAT).text(), "</2/0/2>;dim=1");
  EXPECT_EQ(c.request(kLocal, LWM2M_METHOD_DELETE, "/2/0").code, 202);
  EXPECT_EQ(c.request(kLocal, LWM2M_METHOD_READ, "/2/0", LWM2M_CT_TLV).code, 404);
  EXPECT_EQ(c.request(kLocal, LWM2M_METHOD_DELETE, "/2/0").code, 404);
}

TEST(Lwm2mRequests, AnOmaExampleWrittenThenReadIsTheSameBytes) {
  Client c;
  // The two Access Control instances of the LwM2M 1.0 TLV example.
  const std::string acl = lwm2mtest::host_example("acl");
  ASSERT_FALSE(acl.empty());
  ASSERT_EQ(c.request(kLocal, LWM2M_METHOD_POST, "/2", LWM2M_CT_TLV, unhex(acl)).code, 201);
  EXPECT_EQ(hex(c.request(kLocal, LWM2M_METHOD_READ, "/2", LWM2M_CT_TLV).payload), acl);
}

int32_t refuse_666(Lwm2mContext *c, int32_t o, int32_t i, int32_t r, int32_t ri, const uint8_t *v, int32_t n,
                   bool *changed) {
  int64_t x = 0;
  if (n == 8) std::memcpy(&x, v, 8);
  return x == 666 ? -1 : Lwm2mCore_StoreSetValue(c, o, i, r, ri, v, n, changed);
}

TEST(Lwm2mRequests, ACreateThatFailsHalfwayLeavesNoInstance) {
  Client c;
  Lwm2mResourceHandlers picky = *Lwm2mCore_GetDefaultResourceHandlers(c.context);
  picky.write = refuse_666;
  ASSERT_EQ(Lwm2mCore_DefineObject(c.context, "Thing", 9, 10, 0, Lwm2mCore_GetDefaultObjectHandlers(c.context)), 0);
  ASSERT_EQ(Lwm2mCore_DefineResource(c.context, "A", 9, 0, KiriResourceType_Integer, 1, 0, LWM2M_OP_READ_WRITE,
                                     Lwm2mCore_GetDefaultResourceHandlers(c.context)),
            0);
  ASSERT_EQ(Lwm2mCore_DefineResource(c.context, "B", 9, 1, KiriResourceType_Integer, 1, 0, LWM2M_OP_READ_WRITE, &picky), 0);
  // Resource 0 is written, resource 1 refuses 666 (0x029a).
  EXPECT_EQ(c.request(&kServer1, LWM2M_METHOD_POST, "/9", LWM2M_CT_TLV, unhex("c10005c201029a")).code, 400);
  EXPECT_FALSE(Lwm2mCore_EntityExists(c.context, 9, 0, -1, -1));
  EXPECT_EQ(c.request(&kServer1, LWM2M_METHOD_READ, "/9/0", LWM2M_CT_TLV).code, 404);
  EXPECT_EQ(c.request(&kServer1, LWM2M_METHOD_POST, "/9", LWM2M_CT_TLV, unhex("c10005c10107")).code, 201);
  EXPECT_EQ(hex(c.request(&kServer1, LWM2M_METHOD_READ, "/9/0", LWM2M_CT_TLV).payload), "c10005c10107");
}

TEST(Lwm2mRequests, ManagementServerCreateGetsAllRightsOnItsInstance) {
  Client c;
  ASSERT_EQ(c.request(&kServer1, LWM2M_METHOD_POST, "/2", LWM2M_CT_TLV, unhex("c10003c10100c10301")).code, 201);
  const Lwm2mAclInfo *grant = Lwm2mAcl_LookupByTarget(c.context, 2, 0);
  ASSERT_NE(grant, nullptr);
  EXPECT_EQ(grant->owner, 1);
  const Lwm2mAclEntry *e = Lwm2mAcl_LookupEntry(const_cast<Lwm2mAclInfo *>(grant), 1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->access, LWM2M_ACL_ALL);
  // Deleting /2/0 takes the instance that governed it too.
  EXPECT_EQ(c.request(&kServer1, LWM2M_METHOD_DELETE, "/2/0").code, 202);
  EXPECT_EQ(Lwm2mAcl_LookupByTarget(c.context, 2, 0), nullptr);
}

TEST(Lwm2mRequests, SendersOutsideRegistrationAreDroppedOrFiltered) {
  auto values = lwm2mtest::standard_values();
  values.servers[0].state = Lwm2mRegistrationState_Suspended;
  Client suspended(values);
  const auto r = suspended.request(&kServer1, LWM2M_METHOD_READ, "/1/0/1", LWM2M_CT_PLAIN_TEXT);
  EXPECT_EQ(r.code, LWM2M_RESPONSE_NONE);
  EXPECT_TRUE(r.payload.empty());
}

TEST(Lwm2mRequests, ExecuteNeedsTheRightAndAHandler) {
  // Two servers: the Access Control instance of /1/0 is owned by server 2
  // and lets server 1 only read.
  auto values = lwm2mtest::standard_values();
  values.security.push_back({2, "coap://192.0.2.2:5683", false, 2, "", "", lwm2mtest::ipv4(192, 0, 2, 2, 5683)});
  values.servers.push_back({1, 2, 20, 1, 60, "U", Lwm2mRegistrationState_Registered});
  values.acl = {{0, 1, 0, {{1, LWM2M_ACL_READ}}, 2}};
  Client c(values, nullptr);
  EXPECT_EQ(c.request(&kServer1, LWM2M_METHOD_POST, "/1/0/8").code, 401);
  EXPECT_EQ(c.request(&kServer1, LWM2M_METHOD_READ, "/1/0/1", LWM2M_CT_PLAIN_TEXT).code, 205);
  const Lwm2mAddress server2 = lwm2mtest::ipv4(192, 0, 2, 2, 5683);
  EXPECT_EQ(c.request(&server2, LWM2M_METHOD_POST, "/1/0/8").code, 204);
}

TEST(Lwm2mRequests, ObserveAndCancel) {
  Client c;
  EXPECT_EQ(c.request(&kServer1, LWM2M_METHOD_OBSERVE, "/1/0/1", LWM2M_CT_LINK_FORMAT).code, 405);
  EXPECT_EQ(c.request(&kServer1, LWM2M_METHOD_OBSERVE, "/1/3", LWM2M_CT_TLV).code, 404);
  const auto first = c.request(&kServer1, LWM2M_METHOD_OBSERVE, "/1/0/1", LWM2M_CT_PLAIN_TEXT);
  EXPECT_EQ(first.code, 205);
  EXPECT_EQ(first.text(), "20");
  EXPECT_EQ(c.request(&kServer1, LWM2M_METHOD_CANCEL_OBSERVE, "/1", LWM2M_CT_TLV).code, 400);
  EXPECT_TRUE(Client::logged("Missing Instance ID"));
  EXPECT_EQ(c.request(&kServer1, LWM2M_METHOD_CANCEL_OBSERVE, "/1/0/1", LWM2M_CT_PLAIN_TEXT).code, 205);
}

TEST(Lwm2mRequests, BootstrapServerWritesDeletesAndDiscoversWhileBootstrapping) {
  uint8_t block[548] = {};
  block[24] = 3;  // custom mode 3: no carrier resources; access control off
  Client c(lwm2mtest::standard_values(), block, 2);
  Lwm2mCore_SetBootstrapState(c.context, LWM2M_BS_BOOTSTRAPPING);
  // A new Server instance for server 7 written whole.
  EXPECT_EQ(c.request(&kBootstrapServer, LWM2M_METHOD_WRITE, "/1/3", LWM2M_CT_TLV, unhex("c10007c10178")).code, 204);
  EXPECT_EQ(Lwm2mServer_GetLifetime(c.context, 7), 120);
  EXPECT_EQ(c.request(&kBootstrapServer, LWM2M_METHOD_DELETE, "/1/9").code, 202);  // absent: 202 while bootstrapping
  EXPECT_EQ(c.request(&kBootstrapServer, LWM2M_METHOD_READ, "/1", LWM2M_CT_LINK_FORMAT).text(),
            "lwm2m=\"1.0\",</1/0>;ssid=1,</1/3>;ssid=7");
  EXPECT_EQ(c.request(&kBootstrapServer, LWM2M_METHOD_READ, "/0", LWM2M_CT_LINK_FORMAT).text(),
            "lwm2m=\"1.0\",</0/0>,</0/1>;ssid=1");
  EXPECT_EQ(c.request(&kBootstrapServer, LWM2M_METHOD_READ, "/2", LWM2M_CT_LINK_FORMAT).text(), "lwm2m=\"1.0\",</2>");
  EXPECT_EQ(c.request(&kServer1, LWM2M_METHOD_READ, "/1", LWM2M_CT_LINK_FORMAT).code, 405);
  // Outside bootstrapping the bootstrap server's writes go nowhere.
  Lwm2mCore_SetBootstrapState(c.context, LWM2M_BS_BOOTSTRAPPED);
  EXPECT_EQ(c.request(&kBootstrapServer, LWM2M_METHOD_DELETE, "/1/3").code, 400);
  EXPECT_EQ(Lwm2mServer_GetLifetime(c.context, 7), 120);
}

TEST(Lwm2mRequests, RegistrationListsObjectsAndInstancesAndStopsBeforeWhatDoesNotFit) {
  Client c;
  char list[128];
  bool truncated = true;
  ASSERT_EQ(Lwm2mCore_GetObjectLinks(c.context, nullptr, list, sizeof list, true, &truncated), 200);
  EXPECT_STREQ(list, "</>;ct=11543,</1/0>,</2>");  // the Security object is never listed
  EXPECT_FALSE(truncated);
  int32_t links = 0;
  EXPECT_EQ(Lwm2mCore_CountRegistrationLinks(c.context, &links), 200);
  EXPECT_EQ(links, 2);
  ASSERT_EQ(Lwm2mCore_GetObjectLinks(c.context, nullptr, list, 32, true, &truncated), 200);
  EXPECT_STREQ(list, "</>;ct=11543,</1/0>");
  EXPECT_TRUE(truncated);
  Client carrier(lwm2mtest::standard_values(), nullptr, 2);
  ASSERT_EQ(Lwm2mCore_GetObjectLinks(carrier.context, "/rd/", list, sizeof list, true, &truncated), 200);
  EXPECT_STREQ(list, "</rd/1/0>,</rd/2>");
}

TEST(Lwm2mRequests, AWriteWithOnlyAQueryIsWriteAttributesEvenFromTheBootstrapServer) {
  uint8_t block[548] = {};
  block[24] = 3;
  Client c(lwm2mtest::standard_values(), block, 2);
  Lwm2mCore_SetBootstrapState(c.context, LWM2M_BS_BOOTSTRAPPING);
  EXPECT_EQ(c.request(&kBootstrapServer, LWM2M_METHOD_WRITE, "/1/0/1", LWM2M_CT_NONE, {}, "?pmin=5").code, 400);
  EXPECT_TRUE(Client::logged("Write attributes cannot be set. Invalid URI /1/0/1"));
}

TEST(Lwm2mRequests, DiscoverOfTheMakersAgentOnlyFromAnAgentThatMayDiscover) {
  Client carrier(lwm2mtest::standard_values(), nullptr, 1);
  EXPECT_EQ(carrier.request(&kServer1, LWM2M_METHOD_READ, "/1", LWM2M_CT_LINK_FORMAT).code, 405);
}

TEST(Lwm2mRequests, LastActivityMovesOncePerSecondOfRequests) {
  Client c;
  uint64_t t = 0;
  c.request(&kServer1, LWM2M_METHOD_READ, "/1/0/1", LWM2M_CT_PLAIN_TEXT);
  ASSERT_EQ(Lwm2mServer_GetLastActivity(c.context, 1, &t), 0);
  const uint64_t first = t;
  EXPECT_EQ(first, Client::now());
  Client::now() += 500;
  c.request(&kServer1, LWM2M_METHOD_READ, "/1/0/1", LWM2M_CT_PLAIN_TEXT);
  Lwm2mServer_GetLastActivity(c.context, 1, &t);
  EXPECT_EQ(t, first);
  Client::now() += 600;
  c.request(&kServer1, LWM2M_METHOD_READ, "/1/0/1", LWM2M_CT_PLAIN_TEXT);
  Lwm2mServer_GetLastActivity(c.context, 1, &t);
  EXPECT_EQ(t, Client::now());
}

TEST(Lwm2mRequests, ReadsFallBackToTlvWhenTheFormatCannotCarryThePath) {
  Client c;
  struct Case {
    const char *path;
    int32_t accept;
    int32_t format;
  } cases[] = {
      {"/1/0", LWM2M_CT_PLAIN_TEXT, LWM2M_CT_TLV},  // plain text: single resources only
      {"/1/0/1", LWM2M_CT_OPAQUE, LWM2M_CT_TLV},    // not an opaque resource
      {"/1/0/1", LWM2M_CT_JSON_50, LWM2M_CT_TLV},   // no SenML JSON codec
      {"/1/0/1", LWM2M_CT_JSON, LWM2M_CT_JSON},     // the maker's agent speaks LWM2M JSON
      {"/1/0/1", 60, LWM2M_CT_TLV},                 // unknown: the default
  };
  for (const Case &k : cases) {
    const auto r = c.request(&kServer1, LWM2M_METHOD_READ, k.path, k.accept);
    EXPECT_EQ(r.code, 205) << k.path << " " << k.accept;
    EXPECT_EQ(r.format, k.format) << k.path << " " << k.accept;
  }
}

TEST(Lwm2mRequests, WritesAndExecutesOfPathsPastTheResourceLevelAreRefused) {
  Client c;
  const std::vector<uint8_t> thirty = {'3', '0'};
  struct Case {
    int32_t method;
    const char *path;
  } cases[] = {
      {LWM2M_METHOD_WRITE, "/1/0/1/0"},      // a resource instance, read before as /1/0/1
      {LWM2M_METHOD_WRITE, "/1/0/1/7"},
      {LWM2M_METHOD_WRITE, "/1/0/100001"},   // read before as /1/0/10000
      {LWM2M_METHOD_POST, "/1/0/8/0"},       // the Update trigger, executed before
      {LWM2M_METHOD_POST, "/1/0/1/0"},
      {LWM2M_METHOD_DELETE, "/1/0/1/0"},
  };
  for (const Case &k : cases) {
    Lwm2mPort::lines().clear();
    EXPECT_EQ(c.request(&kServer1, k.method, k.path, LWM2M_CT_PLAIN_TEXT, thirty).code, 400) << k.path;
    EXPECT_TRUE(Lwm2mPort::logged("Received invalid OIR")) << k.path;
  }
  EXPECT_EQ(c.request(&kServer1, LWM2M_METHOD_READ, "/1/0/1", LWM2M_CT_PLAIN_TEXT).text(), "20");
  EXPECT_EQ(c.request(&kServer1, LWM2M_METHOD_WRITE, "/1/0/1", LWM2M_CT_PLAIN_TEXT, thirty).code, 204);
  EXPECT_EQ(c.request(&kServer1, LWM2M_METHOD_READ, "/1/0/1", LWM2M_CT_PLAIN_TEXT).text(), "30");
}

TEST(Lwm2mRequests, AnswersThatDoNotFitTheBufferAreRefused) {
  Client c;
  EXPECT_EQ(c.request(&kServer1, LWM2M_METHOD_READ, "/1/0", LWM2M_CT_TLV, {}, nullptr, 8).code, 400);
  EXPECT_EQ(c.request(&kServer1, LWM2M_METHOD_READ, "/1/0/1", LWM2M_CT_PLAIN_TEXT, {}, nullptr, 2).code, 400);
  EXPECT_EQ(c.request(&kServer1, LWM2M_METHOD_READ, "/1", LWM2M_CT_LINK_FORMAT, {}, nullptr, 16).code, 500);
}

}  // namespace
