// The LWM2M client from outside: its test service (lwm2mtest) on the
// diagnostic port of a booted appsimage, with the agent's files laid in by
// fsput and looked at between boots.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "lwm2m_image.h"

namespace {

using testsupport::Lwm2mImage;

constexpr const char *kIni = "/lwm2m/VRK/lwm2m_VRK.ini";
constexpr const char *kIdentity = "ep-identity-1";
constexpr const char *kSecret = "00112233445566778899AABBCCDDEEFF";

// The maker's agent with a factory tree: one management server with its
// Security account and an Access Control instance for /1/0 it owns.
std::vector<std::pair<std::string, std::string>> factory_tree() {
  return {{kIni, "[GENERAL]\nAGENT_ID=0\n"},
          {"/lwm2m/VRK/DEF/object_list", "0_0\r\n1_0\r\n2_0\r\n"},
          {"/lwm2m/VRK/DEF/0_0", std::string("0_0=coaps://10.64.0.1:5684\r\n1_0=0\r\n2_0=0\r\n3_0=") + kIdentity +
                                     "\r\n5_0=0x" + kSecret + "\r\n10_0=1\r\n"},
          {"/lwm2m/VRK/DEF/1_0", "0_0=1\r\n1_0=20\r\n6_0=0\r\n7_0=U\r\n"},
          {"/lwm2m/VRK/DEF/2_0", "0_0=1\r\n1_0=0\r\n2_1=15\r\n3_0=1\r\n"}};
}

// The host TLV codec (the core's, tests/support/lwm2m_tlv.py): JSON items
// to hex, and hex back through decode and encode.
std::string tlv(const std::string &dir, const std::string &items_json) {
  const std::string file = dir + "/items.json";
  testsupport::write_host(file, items_json);
  std::string out;
  if (FILE *p = popen(("/usr/bin/python3 " LWM2M_TLV_TOOL " encode " + file).c_str(), "r")) {
    char buf[4096];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string unhex(const std::string &h) {
  std::string s;
  for (size_t i = 0; i + 1 < h.size(); i += 2) s += char(std::stoi(h.substr(i, 2), nullptr, 16));
  return s;
}

TEST(SystemLwm2m, ServerRequestsThroughTheCoreAndTheirFilesAcrossARestart) {
  Lwm2mImage img(factory_tree());
  ASSERT_TRUE(img.ok()) << img.console();
  const std::string load = img.lwm2mtest("load VRK");
  ASSERT_EQ(0, Lwm2mImage::field(load, "result")) << load;
  EXPECT_EQ(3, Lwm2mImage::field(load, "loaded")) << load;
  EXPECT_EQ(0, Lwm2mImage::field(load, "failed")) << load;
  auto req = [&](const std::string &args) { return img.lwm2mtest("req " + args); };
  auto code = [&](const std::string &args) { return Lwm2mImage::field(req(args), "code"); };

  const std::string lifetime = req("client GET /1/0/1 accept=0");
  EXPECT_EQ(205, Lwm2mImage::field(lifetime, "code")) << lifetime;
  EXPECT_EQ(0, Lwm2mImage::field(lifetime, "format"));
  EXPECT_EQ("3230", Lwm2mImage::text(lifetime, "payload"));

  // The instance in TLV is what the host codec makes of the same values;
  // an instance written in TLV reads back as the same bytes.
  const std::string inst = req("1 GET /1/0 accept=11542");
  EXPECT_EQ(205, Lwm2mImage::field(inst, "code")) << inst;
  EXPECT_EQ(11542, Lwm2mImage::field(inst, "format"));
  const std::string host = tlv(img.dir(), R"([{"t":"res","id":0,"v":{"int":1}},{"t":"res","id":1,"v":{"int":20}},)"
                                           R"({"t":"res","id":2,"v":{"int":0}},{"t":"res","id":3,"v":{"int":86400}},)"
                                           R"({"t":"res","id":5,"v":{"int":86400}},{"t":"res","id":6,"v":{"bool":false}},)"
                                           R"({"t":"res","id":7,"v":{"str":"U"}}])");
  EXPECT_EQ(host, Lwm2mImage::text(inst, "payload")) << "the host codec's bytes for the same values";
  // A whole instance written (the short server id is read-only, so not
  // written) reads back as what was written behind its id.
  const std::string example =
      tlv(img.dir(), R"([{"t":"res","id":1,"v":{"int":86400}},{"t":"res","id":2,"v":{"int":10}},)"
                     R"({"t":"res","id":3,"v":{"int":60}},{"t":"res","id":5,"v":{"int":3600}},)"
                     R"({"t":"res","id":6,"v":{"bool":true}},{"t":"res","id":7,"v":{"str":"UQ"}}])");
  ASSERT_FALSE(example.empty());
  EXPECT_EQ(204, code("1 PUT /1/0 format=11542 hex=" + example));
  EXPECT_EQ("c10001" + example, Lwm2mImage::text(req("1 GET /1/0 accept=11542"), "payload")) << "written and read back";

  // Discover and write attributes.
  const std::string links = unhex(Lwm2mImage::text(req("1 GET /1 accept=40"), "payload"));
  EXPECT_EQ(0u, links.find("</1>")) << links;
  EXPECT_NE(std::string::npos, links.find("</1/0/1>")) << links;
  EXPECT_EQ(204, code("1 PUT /1/0/1 'query=?pmin=10&pmax=60'"));
  const std::string attrs = unhex(Lwm2mImage::text(req("1 GET /1/0 accept=40"), "payload"));
  EXPECT_NE(std::string::npos, attrs.find("pmin=10")) << attrs;
  EXPECT_NE(std::string::npos, attrs.find("pmax=60")) << attrs;
  EXPECT_EQ(400, code("1 PUT /1/0/1 'query=?pmin=10&pmax=5'"));
  EXPECT_EQ(400, code("1 PUT /1/0/1 query=?nokey=1"));

  // Writes, a create and its delete, an execute, and the refusals.
  EXPECT_EQ(204, code("1 PUT /1/0 format=11542 hex=" + tlv(img.dir(), R"([{"t":"res","id":1,"v":{"int":30}}])")));
  const std::string created =
      req("client POST /2 format=11542 hex=" + tlv(img.dir(), R"([{"t":"res","id":0,"v":{"int":3}},)"
                                                            R"({"t":"res","id":1,"v":{"int":0}},)"
                                                            R"({"t":"res","id":3,"v":{"int":1}}])"));
  EXPECT_EQ(201, Lwm2mImage::field(created, "code")) << created;
  const std::string where = unhex(Lwm2mImage::text(created, "payload"));
  ASSERT_EQ(0u, where.find("/2/")) << where;
  EXPECT_EQ(202, code("client DELETE " + where));
  EXPECT_EQ(204, code("1 POST /1/0/8"));
  EXPECT_EQ(405, code("1 PUT /1"));
  EXPECT_EQ(404, code("1 GET /1/0/1/0"));
  EXPECT_EQ(401, code("1 GET /0 accept=40"));
  EXPECT_EQ(400, code("1 PUT /1/0/1 format=0 hex=" + std::string("3939393939393939393939393939393939393939")))
      << "a plain-text integer past 64 bits";
  // TLV faults: a header cut short, a length past the payload, a resource
  // instance outside a multiple resource, a value wider than an integer.
  for (const char *bad : {"c8", "c80105", "c20114", "410114", "c90101020304050607080900"})
    EXPECT_EQ(400, code(std::string("1 PUT /1/0 format=11542 hex=") + bad)) << bad;
  EXPECT_EQ(205, code("client GET /1/0/1 accept=0")) << "the instance as it was";

  const std::string saved = img.lwm2mtest("save");
  EXPECT_EQ(0, Lwm2mImage::field(saved, "result")) << saved << img.console();

  ASSERT_TRUE(img.restart());
  ASSERT_EQ(0, Lwm2mImage::field(img.lwm2mtest("load VRK"), "result"));
  EXPECT_EQ("3330", Lwm2mImage::text(req("client GET /1/0/1 accept=0"), "payload")) << "lifetime 30 kept";
  const std::string tree = img.lwm2mtest("tree");
  EXPECT_EQ(std::string::npos, tree.find("\"" + where.substr(1) + "\"")) << "the deleted instance stays deleted: " << tree;
  EXPECT_NE(std::string::npos, img.cat("/lwm2m/VRK/CUR/1_0").find("1_0=30\r\n"));
  const std::string security = img.cat("/lwm2m/VRK/CUR/0_0");
  EXPECT_NE(std::string::npos, security.find("0_0=coaps://10.64.0.1:5684")) << security;
  EXPECT_EQ(std::string::npos, security.find(kIdentity)) << security;
  EXPECT_EQ(std::string::npos, security.find(kSecret)) << security;
  EXPECT_EQ(std::string::npos, security.find("AABBCCDDEEFF")) << security;
  // The secrets still load: the next start reads them sealed.
  ASSERT_EQ(0, Lwm2mImage::field(img.lwm2mtest("load VRK"), "result"));
  EXPECT_EQ(0, Lwm2mImage::field(img.lwm2mtest("load VRK"), "failed"));
}

TEST(SystemLwm2m, CarrierFilesKeepTheirRangesAcrossARestart) {
  Lwm2mImage img({{kIni, "[GENERAL]\nAGENT_ID=0\n"}, {"/lwm2m/VRK/DEF/object_list", ""}});
  ASSERT_TRUE(img.ok()) << img.console();
  const std::string before = img.lwm2mtest("cc get 0");
  EXPECT_EQ(-3, Lwm2mImage::field(before, "result")) << "nothing before load: " << before;
  const std::string load = img.lwm2mtest("load VRK");
  ASSERT_EQ(0, Lwm2mImage::field(load, "result")) << load;
  EXPECT_EQ(0, Lwm2mImage::field(load, "agent"));
  EXPECT_EQ(3, Lwm2mImage::field(load, "custom_mode"));
  EXPECT_EQ(60, Lwm2mImage::field(img.lwm2mtest("cc get 0"), "value")) << "the default";
  EXPECT_EQ(-2, Lwm2mImage::field(img.lwm2mtest("cc set 0 29"), "result"));
  EXPECT_EQ(0, Lwm2mImage::field(img.lwm2mtest("cc set 0 30"), "result"));
  EXPECT_EQ(-1, Lwm2mImage::field(img.lwm2mtest("cc set 5 3"), "result")) << "the maker's agent keeps its context";
  EXPECT_EQ(-2, Lwm2mImage::field(img.lwm2mtest("cc set 7 1"), "result"));

  ASSERT_TRUE(img.restart());
  ASSERT_EQ(0, Lwm2mImage::field(img.lwm2mtest("load VRK"), "result"));
  EXPECT_EQ(30, Lwm2mImage::field(img.lwm2mtest("cc get 0"), "value")) << "\"dtls_timeout\" kept 30";
  const std::string raw = img.cat("/lwm2m/VRK/config/dtls_timeout");
  EXPECT_EQ(std::string("\x1e\0\0\0", 4), raw) << "a raw 4-byte value";
}

// Bad files answer their codes and lose nothing: an INI line of 300
// characters and unknown keys are passed over and the other keys load; in
// the tree a 7,000-character URI, a 3,000-character line and a malformed
// line cost only their own resources and files; the service and the port
// go on answering.
TEST(SystemLwm2m, BadConfigurationFilesLoseNothing) {
  const std::string long_line = "EP_NAME=" + std::string(292, 'x');
  Lwm2mImage img({{kIni, "\xEF\xBB\xBF[GENERAL]\n" + long_line + "\nNO_SUCH=1\n[NOPE\nAGENT_ID=0\nOPERATOR : OSTREL\n"},
                  {"/lwm2m/VRK/DEF/object_list", "0_0\r\n1_0\r\n2_0\r\n"},
                  {"/lwm2m/VRK/DEF/0_0", "0_0=coaps://" + std::string(7000, 'h') + "\r\n10_0=1\r\n2_0=0\r\n"},
                  {"/lwm2m/VRK/DEF/1_0", "0_0=1\r\n7_0=" + std::string(3000, 'U') + "\r\n1_0=20\r\n"},
                  {"/lwm2m/VRK/DEF/2_0", "garbage\r\n0_0=1\r\n"}});
  ASSERT_TRUE(img.ok()) << img.console();
  const std::string load = img.lwm2mtest("load VRK");
  EXPECT_EQ(0, Lwm2mImage::field(load, "result")) << load;
  EXPECT_EQ(0, Lwm2mImage::field(load, "agent")) << "the keys after the bad lines load";
  EXPECT_EQ(0, Lwm2mImage::field(load, "working_dir"));
  EXPECT_EQ(1, Lwm2mImage::field(load, "failed")) << "the malformed file; the others end on a good line: " << load;
  EXPECT_EQ("3230", Lwm2mImage::text(img.lwm2mtest("req client GET /1/0/1 accept=0"), "payload"))
      << "the lifetime behind the long binding loads";
  EXPECT_EQ(0, Lwm2mImage::field(img.lwm2mtest("cc get 9"), "result")) << "dtls_retrans absent: its default";
  EXPECT_NE(img.tool("version").find("\"kind\": \"version\""), std::string::npos) << "the port goes on";
  const std::string bad = img.tool("raw 4b4f0000");
  EXPECT_NE(bad.find("bad length"), std::string::npos) << bad;
}

}  // namespace
