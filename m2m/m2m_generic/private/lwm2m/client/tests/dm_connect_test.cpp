// A user-inserted connection ("URI,kind") on the booted image: the pending
// status file and CUR_DM/ it leaves, the injected keys stored sealed (never
// in clear) and opening to what was injected, and the texts and old
// instances it refuses without touching the persisted trees.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "efs.h"
#include "lwm2m_dm_connect.h"
#include "lwm2m_files.h"
#include "lwm2m_fixture.h"
#include "lwm2m_objects.h"
#include "net_api_fixture.h"
#include "ostrel_lwm2m_appconfig.h"
#include "ostrel_lwm2m_crypto.h"
#include "ostrel_lwm2m_files.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_utils.h"

namespace {

constexpr char kSrc[] = "dm_connect_test";
constexpr char kDef0[] = "0_0=coaps://old:5684\r\n1_0=0\r\n2_0=0\r\n3_0=oldid\r\n5_0=AABB\r\n9_0=+1555\r\n10_0=7\r\n11_0=30\r\n";

void put(const std::string &path, const std::string &data) {
  const int fd = efs_open(path.c_str(), EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0666);
  ASSERT_GE(fd, 0) << path;
  if (!data.empty()) efs_write(fd, data.data(), uint32_t(data.size()));
  efs_close(fd);
}
std::string get(const std::string &path) {
  LwM2MGenericData d{};
  if (ostrel_lwm2m_utils_files_read(path.c_str(), &d) != 0) return "<missing>";
  std::string s(reinterpret_cast<char *>(d.data), d.size);
  ostrel_lwm2m_utils_generic_reset(kSrc, __LINE__, &d);
  return s;
}
std::string value_of(const std::string &text, const std::string &key) {
  const size_t at = text.find(key);
  if (at == std::string::npos) return "";
  return text.substr(at + key.size(), text.find("\r\n", at) - at - key.size());
}
std::string opened(const std::string &hex) {
  uint8_t *raw = nullptr, *plain = nullptr;
  uint32_t n = 0;
  if (ostrel_lwm2m_utils_hexstr_to_bytes(hex.c_str(), &raw, uint32_t(hex.size())) != 0) return "<not hex>";
  const int32_t rc = ostrel_lwm2m_utils_crypto_decrypt(raw, uint32_t(hex.size() / 2), &plain, &n, 0);
  ymra_os_free(raw);
  if (rc != 0) return "<not sealed>";
  std::string s(reinterpret_cast<char *>(plain), n);
  ymra_os_free(plain);
  return s;
}

const char *g_identity = "dev1";
const char *g_secret = "73656372657431323334";
int32_t fake_keys(uint32_t, LwM2MGenericData *identity, LwM2MGenericData *secret) {
  if (!g_identity) return -1;
  ostrel_lwm2m_utils_generic_set(kSrc, __LINE__, identity, g_identity, uint32_t(std::strlen(g_identity)), 0);
  ostrel_lwm2m_utils_generic_set(kSrc, __LINE__, secret, g_secret, uint32_t(std::strlen(g_secret)), 0);
  return 0;
}

// A context of the maker's agent over lwm2m/VRK/ with DEF/ holding the
// Security instance def0 and a CUR/ that a set-up removes.
struct Agent {
  Lwm2mContext *c;
  explicit Agent(const std::string &def0 = kDef0) {
    initTaskTable();
    setTaskAgentId(0, 0);
    ostrel_lwm2m_utils_files_removeDirFromEfs("lwm2m/VRK");
    for (const char *d : {"lwm2m", "lwm2m/VRK", "lwm2m/VRK/DEF", "lwm2m/VRK/CUR"}) efs_mkdir(d, 0777);
    put("lwm2m/VRK/DEF/object_list", "0_0\r\n1_0\r\n");
    put("lwm2m/VRK/DEF/0_0", def0);
    put("lwm2m/VRK/DEF/1_0", "0_0=7\r\n1_0=60\r\n");
    put("lwm2m/VRK/CUR/1_0", "0_0=7\r\n1_0=30\r\n");
    c = Lwm2mCore_New();
    Lwm2mCore_SetAgent(c, 0, nullptr);
    Lwm2mCore_SetAgentDirectory(c, "lwm2m/VRK/");
    Lwm2mCore_SetInjectedKeysReader(fake_keys);
  }
  ~Agent() {
    Lwm2mCore_SetInjectedKeysReader(nullptr);
    Lwm2mCore_Free(c);
  }
  int32_t setup(const std::string &text) { return Lwm2mCore_DMConnectSetup(c, text.c_str(), uint32_t(text.size())); }
};

TEST(Lwm2mDmConnect, ADmServerIsLeftPendingWithItsKeysSealed) {
  nettest_api::on_api_task([] {
    Agent a;
    ASSERT_EQ(0, a.setup("coaps://10.64.0.1:5684,0"));
    const std::string sts = get("lwm2m/VRK/0_0_STS_NC");
    EXPECT_EQ(0u, sts.find("0_0=coaps://10.64.0.1:5684\r\n1_0=0\r\n2_0=0\r\n3_0=")) << sts;
    EXPECT_NE(std::string::npos, sts.find("\r\n10_0=7\r\n11_0=30\r\n")) << "the rest carried over: " << sts;
    EXPECT_EQ(std::string::npos, sts.find("9_0=")) << "the SMS lines are not: " << sts;
    EXPECT_EQ(std::string::npos, sts.find("dev1")) << "no identity in clear";
    EXPECT_EQ(std::string::npos, sts.find(g_secret)) << "no secret in clear";
    EXPECT_EQ("dev1", opened(value_of(sts, "3_0=")));
    EXPECT_EQ("secret1234", opened(value_of(sts, "5_0=")));
    EXPECT_EQ(sts, get("lwm2m/VRK/CUR_DM/0_0")) << "CUR_DM/ holds the rebuilt instance";
    EXPECT_EQ("0_0=7\r\n1_0=60\r\n", get("lwm2m/VRK/CUR_DM/1_0")) << "and the rest of DEF/";
    EXPECT_EQ("<missing>", get("lwm2m/VRK/CUR/1_0")) << "CUR/ is gone";
  });
}

TEST(Lwm2mDmConnect, ABootstrapServerKeepsTheOldKeysAndMakesNoDmTree) {
  nettest_api::on_api_task([] {
    Agent a;
    put("lwm2m/VRK/0_0_STS", "earlier");
    ASSERT_EQ(0, a.setup("coaps://bs.example:5684,1"));
    EXPECT_EQ("0_0=coaps://bs.example:5684\r\n1_0=1\r\n" + std::string(kDef0).substr(std::string(kDef0).find("2_0=")),
              get("lwm2m/VRK/0_0_STS_NC"));
    EXPECT_EQ("<missing>", get("lwm2m/VRK/0_0_STS"));
    EXPECT_EQ("<missing>", get("lwm2m/VRK/CUR_DM/0_0"));
  });
}

// Each refusal answers -1 and writes no pending file; the texts refused
// before anything is removed keep CUR/ as well.
TEST(Lwm2mDmConnect, RefusedTextsAndInstances) {
  nettest_api::on_api_task([] {
    struct Case {
      const char *name, *text;
      std::string def0;
      bool keys;
      bool keeps_cur;
    } cases[] = {
        {"no comma", "coaps://h:5684", kDef0, true, true},
        {"two commas", "coaps://h:5684,0,1", kDef0, true, true},
        {"no kind", "coaps://h:5684,", kDef0, true, true},
        {"no URI", ",0", kDef0, true, true},
        {"plain coap", "coap://h:5683,0", kDef0, true, true},
        {"URI of 256", nullptr, kDef0, true, true},
        {"no keys injected", "coaps://h:5684,0", kDef0, false, false},
        {"old instance without 2_0", "coaps://h:5684,0", "0_0=coaps://o\r\n1_0=0\r\n10_0=7\r\n", true, false},
        {"old instance without 10_0", "coaps://h:5684,1", "0_0=coaps://o\r\n1_0=0\r\n2_0=0\r\n", true, false},
    };
    for (const Case &c : cases) {
      Agent a(c.def0);
      const char *saved = g_identity;
      if (!c.keys) g_identity = nullptr;
      const std::string text = c.text ? c.text : "coaps://" + std::string(248, 'h') + ",0";
      EXPECT_EQ(-1, a.setup(text)) << c.name;
      g_identity = saved;
      EXPECT_EQ("<missing>", get("lwm2m/VRK/0_0_STS_NC")) << c.name;
      EXPECT_EQ(c.keeps_cur, get("lwm2m/VRK/CUR/1_0") != "<missing>") << c.name;
    }
    Agent a;
    EXPECT_EQ(-2, Lwm2mCore_DMConnectSetup(nullptr, "coaps://h,0", 11));
    EXPECT_EQ(-1, Lwm2mCore_DMConnectSetup(a.c, nullptr, 0));
  });
}

// A bootstrap server the user inserted earlier (its status file) becomes
// the client's bootstrap account with the agent's bootstrap keys; without
// a status file, or with one naming a DM server, nothing changes.
TEST(Lwm2mDmConnect, AnInsertedBootstrapServerBecomesTheBootstrapAccount) {
  nettest_api::on_api_task([] {
    initTaskTable();
    ASSERT_EQ(0, setTaskAgentId(0, 0));
    static LwM2MAppConfig cfg{};
    std::snprintf(cfg.clientInfo.pskIdentity, sizeof cfg.clientInfo.pskIdentity, "user-id");
    cfg.clientInfo.pskKey[0] = 0xAB;
    cfg.clientInfo.pskKeyLength = 1;
    ASSERT_EQ(0, setTaskAppConfig(0, &cfg));
    ASSERT_EQ(0, setTaskState(0, 1));
    ostrel_lwm2m_utils_files_removeDirFromEfs("lwm2m/VRK");
    for (const char *d : {"lwm2m", "lwm2m/VRK"}) efs_mkdir(d, 0777);
    uint8_t block[548] = {};
    lwm2mtest::Client c(lwm2mtest::standard_values(), block);
    ASSERT_NE(nullptr, c.context);
    Lwm2mCore_SetAgentDirectory(c.context, "lwm2m/VRK/");
    auto uri = [&] {
      char u[256] = {};
      Lwm2m_GetServerURI(c.context, 0, u, sizeof u);
      return std::string(u);
    };
    EXPECT_EQ(-2, Lwm2mCore_SetCustomBootstrap(nullptr));
    EXPECT_EQ(-1, Lwm2mCore_SetCustomBootstrap(c.context)) << "no status file";
    put("lwm2m/VRK/0_0_STS", "0_0=coaps://dm.example:5684\r\n1_0=0\r\n");
    EXPECT_EQ(-1, Lwm2mCore_SetCustomBootstrap(c.context)) << "a DM server's status file";
    EXPECT_EQ("coaps://192.0.2.9:5684", uri());
    put("lwm2m/VRK/0_0_STS", "0_0=coaps://bs.example:5684\r\n1_0=1\r\n");
    ASSERT_EQ(0, Lwm2mCore_SetCustomBootstrap(c.context));
    EXPECT_EQ("coaps://bs.example:5684", uri());
    EXPECT_EQ(1, Lwm2mCore_isBootstrapRequired(c.context));
    uint8_t identity[32] = {}, key[8] = {};
    ASSERT_GE(Lwm2mSecurity_GetIdentity(c.context, 0, identity, sizeof identity), 0);
    EXPECT_STREQ("user-id", reinterpret_cast<char *>(identity));
    ASSERT_EQ(1, Lwm2mSecurity_GetSecretKey(c.context, 0, key, sizeof key));
    EXPECT_EQ(0xAB, key[0]);
    setTaskAppConfig(0, nullptr);
  });
}

}  // namespace
