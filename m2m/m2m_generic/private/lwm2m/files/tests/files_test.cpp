// The client's instance files on the booted image: a test object with a
// resource of every type written and read back through the writer and the
// reader, the value rules at their edges, the Security keys sealed, the
// object list and the copies between trees.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "agent_harness.h"
#include "lwm2m_files.h"
#include "lwm2m_objects.h"
#include "lwm2m_port.h"
#include "lwm2m_request.h"
#include "ostrel_lwm2m_appconfig.h"
#include "ostrel_lwm2m_carrier_config.h"
#include "ostrel_lwm2m_init.h"

namespace {

using agenttest::get_file;
using agenttest::mkdirs;
using agenttest::put_file;

constexpr int32_t kObj = 3300;
constexpr char kDir[] = "lwm2m/VRK/";

void port_log(const char *source, uint32_t line, uint32_t level, const char *format, va_list args) {
  ostrel_lwm2m_vlog(source, line, TC_LWM2M, level, format, args);
}

// A client of agent 0 over the VRK folder with the test object: resource
// n of type n (2 string ... 8 object link), 9 a string array, 10 a
// resource kept out of the files (mode 1).
Lwm2mContext *client() {
  Lwm2mCorePort port{};
  port.log = port_log;
  Lwm2mCore_SetPort(&port);
  LwM2MAppConfig *cfg = ostrel_lwm2m_appconfig_get();
  Lwm2mClientSetup setup{};
  setup.agentId = 0;
  setup.configBlock = cfg->configBlock->bytes;
  setup.configPersistent = 1;
  Lwm2mContext *c = Lwm2mCore_NewClient(&setup);
  EXPECT_NE(nullptr, c);
  Lwm2mCore_SetAgentDirectory(c, kDir);
  Lwm2mCore_SetPersistencyEnabled(c, 1);
  // Kept in the context's object store.
  static const Lwm2mObjectHandlers objects = {Lwm2mCore_StoreDelete, Lwm2mCore_StoreCreateInstance};
  static const Lwm2mResourceHandlers resources = {
      Lwm2mCore_StoreSetValue, Lwm2mCore_StoreGetValue, nullptr, [](Lwm2mContext *c, int32_t o, int32_t i, int32_t r) {
        return Lwm2mObjectStore_CreateResource(Lwm2mCore_GetObjectStore(c), o, i, r) >= 0 ? 0 : -1;
      }};
  Lwm2mCore_DefineObject(c, "test", kObj, 4, 0, &objects);
  const Lwm2mResourceHandlers *h = &resources;
  for (int32_t r = 2; r <= 8; r++) Lwm2mCore_DefineResource(c, "r", kObj, r, uint16_t(r), 1, 0, LWM2M_OP_READ_WRITE, h);
  Lwm2mCore_DefineResource(c, "arr", kObj, 9, KiriResourceType_StringArray, 4, 0, LWM2M_OP_READ_WRITE, h);
  Lwm2mCore_DefineResource(c, "hidden", kObj, 10, KiriResourceType_Integer, 1, 0, LWM2M_OP_READ_WRITE, h);
  Lwm2mCore_SetResourcePersistencyMode(c, kObj, 10, 1);
  return c;
}

template <typename T>
void write(Lwm2mContext *c, int32_t i, int32_t r, int32_t ri, const T &v) {
  if (!Lwm2mCore_EntityExists(c, kObj, i, r, -1)) Lwm2mCore_CreateResource(c, kObj, i, r);
  EXPECT_EQ(0, Lwm2mCore_WriteResourceValue(c, kObj, i, r, ri, reinterpret_cast<const uint8_t *>(&v), int32_t(sizeof v)))
      << r;
}

std::string read(Lwm2mContext *c, int32_t o, int32_t i, int32_t r, int32_t ri = 0) {
  const uint8_t *v = nullptr;
  int32_t n = 0;
  if (Lwm2mCore_ReadResource(c, o, i, r, ri, &v, &n) < 0 || !v) return "<none>";
  return std::string(reinterpret_cast<const char *>(v), size_t(n));
}

void setup_agent() {
  initTaskTable();
  ASSERT_EQ(0, setTaskAgentId(0, 0));
  ASSERT_EQ(0, setTaskState(0, 2));
  mkdirs("lwm2m/VRK/DEF");
}

TEST(Lwm2mFiles, EveryTypeWrittenAndReadBack) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::on_task([] {
      setup_agent();
      put_file("lwm2m/VRK/DEF/object_list", "");
      Lwm2mContext *c = client();
      ASSERT_NE(nullptr, c);
      ASSERT_EQ(0, Lwm2mCore_CreateObjectInstance(c, kObj, 0));
      Lwm2mCore_CreateResource(c, kObj, 0, 2);
      ASSERT_EQ(0, Lwm2mCore_WriteResourceValue(c, kObj, 0, 2, 0, reinterpret_cast<const uint8_t *>("text"), 4));
      write(c, 0, 3, 0, int64_t(-42));
      write(c, 0, 4, 0, 1.5);
      write(c, 0, 5, 0, uint8_t(7));
      const uint8_t opaque[2] = {0x01, 0xAB};
      Lwm2mCore_CreateResource(c, kObj, 0, 6);
      Lwm2mCore_WriteResourceValue(c, kObj, 0, 6, 0, opaque, 2);
      write(c, 0, 7, 0, int64_t(1700000000));
      const uint16_t link[2] = {3, 0};
      write(c, 0, 8, 0, link);
      write(c, 0, 10, 0, int64_t(5));
      ASSERT_EQ(0, Lwm2mCore_CopyDirectory(kDir, "CUR/", 0));
      EXPECT_EQ(LWM2M_WD_CUR, Lwm2mCore_SelectWorkingDir(c, kDir));
      ASSERT_EQ(0, Lwm2mCore_StoreObjectInstance(kDir, c, kObj, 0));
      ASSERT_EQ(0, Lwm2mCore_ObjectListAdd(kDir, kObj, 0));
      EXPECT_EQ(0, Lwm2mCore_ObjectListAdd(kDir, kObj, 0));
      EXPECT_EQ("3300_0\r\n", get_file("lwm2m/VRK/CUR/object_list")) << "a line already there is not added again";
      EXPECT_EQ("2_0=text\r\n3_0=-42\r\n4_0=1.5\r\n5_0=1\r\n6_0=0x01AB\r\n7_0=1700000000\r\n8_0=3:0\r\n",
                get_file("lwm2m/VRK/CUR/3300_0"))
          << "mode 1 stays out of the file";

      Lwm2mCore_Free(c);
      c = client();
      EXPECT_EQ(1, Lwm2mCore_LoadConfigFiles(c, kDir, nullptr));
      EXPECT_EQ("text", read(c, kObj, 0, 2));
      int64_t n = 0;
      std::memcpy(&n, read(c, kObj, 0, 3).data(), 8);
      EXPECT_EQ(-42, n);
      double d = 0;
      std::memcpy(&d, read(c, kObj, 0, 4).data(), 8);
      EXPECT_EQ(1.5, d);
      EXPECT_EQ(std::string("\x01\xAB", 2), read(c, kObj, 0, 6));
      EXPECT_EQ(std::string("\x03\0\0\0", 4), read(c, kObj, 0, 8));
      EXPECT_EQ("<none>", read(c, kObj, 0, 10));
      EXPECT_EQ(0, Lwm2mCore_ObjectListRemove(kDir, kObj, 0));
      EXPECT_EQ("", get_file("lwm2m/VRK/CUR/object_list")) << "the last line removed: an empty file";
      EXPECT_EQ(-1, Lwm2mCore_DeleteObjectInstanceFile(c, kObj, 0)) << "the instance still exists";
      Lwm2mCore_Free(c);
    });
  }));
}

// The reader's value rules at their edges: each case one file of the test
// object, what resource 2 (a string), 6 (opaque) or 8 (object link) holds
// after the load, and the neighbour that must load all the same.
TEST(Lwm2mFiles, ValuesAtTheirEdgesLoseOnlyThemselves) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::TraceLines t;
    agenttest::on_task([&] {
      setup_agent();
      struct Case {
        std::string file;
        int32_t resource;
        std::string want;
      } cases[] = {
          {"2_0=a\r\nb\r\nc\r\n\r\n3_0=1\r\n", 2, "a\r\nb\r\nc\r\n"},
          {"6_0=0x00ff\r\n3_0=1\r\n", 6, std::string("\0\xff", 2)},
          {"6_0=00ff\r\n3_0=1\r\n", 6, "00ff"},
          {"8_0=70000:1\r\n3_0=1\r\n", 8, "<none>"},
          {"3_0=99999999999999999999\r\n2_0=kept\r\n", 2, "kept"},
          {"2_0=" + std::string(3000, 'l') + "\r\n3_0=1\r\n", 2, std::string(3000, 'l')},
          {"2_0=" + std::string(7000, 'v') + "\r\n3_0=1\r\n", 2, std::string(6144, 'v')},
      };
      for (const Case &k : cases) {
        put_file("lwm2m/VRK/DEF/object_list", "3300_0\r\n");
        put_file("lwm2m/VRK/DEF/3300_0", k.file);
        Lwm2mContext *c = client();
        Lwm2mCore_LoadConfigFiles(c, kDir, nullptr);
        EXPECT_EQ(k.want, read(c, kObj, 0, k.resource)) << k.file.substr(0, 40);
        EXPECT_NE("<none>", read(c, kObj, 0, k.resource == 2 && k.want == "kept" ? 2 : 3)) << "the neighbour loads";
        Lwm2mCore_Free(c);
      }
      EXPECT_TRUE(t.has("Syntax error"));
      put_file("lwm2m/VRK/DEF/3300_0", "2_0=x\r\nno resource line\r\n");
      put_file("lwm2m/VRK/DEF/3300_0", "garbage\r\n2_0=x\r\n");
      Lwm2mContext *c = client();
      Lwm2mList failed;
      Lwm2mList_Init(&failed);
      EXPECT_EQ(1, Lwm2mCore_LoadConfigFiles(c, kDir, &failed));
      EXPECT_EQ(1, Lwm2mList_Count(&failed)) << "a malformed line fails its file";
      Lwm2mCore_FreeFailedFiles(&failed);
      Lwm2mCore_Free(c);
    });
  }));
}

// Security keys in every customisation mode: sealed in the file, read back
// to the same bytes; a plain factory key taken as it stands; a value
// sealed under another key refused alone.
TEST(Lwm2mFiles, SecurityKeysSealedAndReadBack) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::TraceLines t;
    agenttest::on_task([&] {
      setup_agent();
      put_file("lwm2m/VRK/DEF/object_list", "0_0\r\n");
      put_file("lwm2m/VRK/DEF/0_0",
               "0_0=coaps://10.64.0.1:5684\r\n1_0=0\r\n2_0=0\r\n3_0=my-identity\r\n5_0=0x00112233445566778899aabbccddeeff\r\n"
               "10_0=1\r\n");
      Lwm2mContext *c = client();
      ASSERT_EQ(1, Lwm2mCore_LoadConfigFiles(c, kDir, nullptr));
      EXPECT_EQ("my-identity", read(c, 0, 0, 3));
      const std::string key("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);
      EXPECT_EQ(key, read(c, 0, 0, 5));
      ASSERT_EQ(0, Lwm2mCore_CopyDirectory(kDir, "CUR/", 0));
      ASSERT_EQ(0, Lwm2mCore_StoreObjectInstance(kDir, c, 0, 0));
      const std::string file = get_file("lwm2m/VRK/CUR/0_0");
      EXPECT_EQ(std::string::npos, file.find("my-identity"));
      EXPECT_EQ(std::string::npos, file.find("00112233445566778899AABBCCDDEEFF"));
      EXPECT_NE(std::string::npos, file.find("0_0=coaps://10.64.0.1:5684"));
      Lwm2mCore_Free(c);

      c = client();
      ASSERT_EQ(1, Lwm2mCore_LoadConfigFiles(c, kDir, nullptr));
      EXPECT_EQ("my-identity", read(c, 0, 0, 3)) << "the same bytes back";
      EXPECT_EQ(key, read(c, 0, 0, 5));
      Lwm2mCore_Free(c);

      // Another key's seal (same form, other bytes): refused, the rest loads.
      std::string other = file;
      const size_t at = other.find("3_0=01") + 8;
      other[at] = other[at] == 'A' ? 'B' : 'A';
      put_file("lwm2m/VRK/CUR/0_0", other);
      c = client();
      Lwm2mCore_LoadConfigFiles(c, kDir, nullptr);
      EXPECT_TRUE(t.has("ERROR! decrypt_and_tag"));
      EXPECT_EQ(key, read(c, 0, 0, 5));
      EXPECT_EQ("coaps://10.64.0.1:5684", read(c, 0, 0, 0));
      Lwm2mCore_Free(c);
    });
  }));
}

TEST(Lwm2mFiles, TreesBootstrapServerAndStatusFile) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::on_task([] {
      setup_agent();
      put_file("lwm2m/VRK/DEF/object_list", "0_0\r\n0_1\r\n1_0\r\n3300_0\r\n");
      for (const char *f : {"0_0", "0_1", "1_0", "3300_0"}) put_file(std::string("lwm2m/VRK/DEF/") + f, "x");
      ASSERT_EQ(0, Lwm2mCore_CopyDirectory(kDir, "BST/", 1));
      EXPECT_EQ("<missing>", get_file("lwm2m/VRK/BST/0_0")) << "factory Security and Server stay out of BST/";
      EXPECT_EQ("<missing>", get_file("lwm2m/VRK/BST/1_0"));
      EXPECT_EQ("x", get_file("lwm2m/VRK/BST/3300_0"));

      put_file("lwm2m/VRK/DEF/0_0", "0_0=coap://bs.example:5683\r\n1_0=1\r\n");
      put_file("lwm2m/VRK/DEF/0_1", "0_0=coap://dm.example:5683\r\n1_0=0\r\n");
      char uri[96] = {};
      uint8_t found = 0;
      EXPECT_EQ(0, Lwm2mCore_GetDefaultBootstrapUri(uri, &found, kDir));
      EXPECT_EQ(1, found);
      EXPECT_STREQ("coap://bs.example:5683", uri);
      put_file("lwm2m/VRK/DEF/0_1", "0_0=coap://bs2.example:5683\r\n1_0=1\r\n");
      EXPECT_EQ(-3, Lwm2mCore_GetDefaultBootstrapUri(uri, &found, kDir)) << "two bootstrap servers";

      put_file("lwm2m/VRK/0_0_STS", "0_0=coap://sts.example\r\n");
      Lwm2mContext *c = client();
      Lwm2mStsRecord rec{};
      rec.bootstrapServer = 7;
      EXPECT_EQ(0, Lwm2m_parseStsObjInitFile(c, &rec));
      EXPECT_STREQ("coap://sts.example", rec.serverUri);
      EXPECT_EQ(7, rec.bootstrapServer) << "a missing second line keeps the flag";
      Lwm2mCore_Free(c);
    });
  }));
}

}  // namespace
