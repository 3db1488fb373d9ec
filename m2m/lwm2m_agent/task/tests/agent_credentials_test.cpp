// The agent's credentials on the booted image: settings come from the
// agent's protected config folder only (none built in), and the keys the
// module derives are digests under the secure world's key, never the
// identity text itself.
#include <cstring>
#include <string>

#include "agent_harness.h"
#include "ostrel_lwm2m_agent_task.h"
#include "ostrel_lwm2m_devinfo.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_injected.h"
#include "lwm2m_fixture.h"

namespace {

// An empty string passes too, because nothing in it falls outside the set, so the caller checks
// the length of 32 first. Lower-case digits fail.
bool hex(const std::string &s) { return s.find_first_not_of("0123456789ABCDEF") == std::string::npos; }

TEST(AgentCredentials, SettingsComeFromTheConfigFolderAndDerivedKeysAreDigests) {
  EXPECT_EQ(0, agenttest::boot([] {
    initTaskTable();
    agenttest::on_task([] {
      ASSERT_LT(ostrel_lwm2m_task_slot_get(0), LWM2M_TASK_SLOTS);
      ASSERT_EQ(0, setTaskAgentId(0, 0));
      agenttest::mkdirs("/lwm2m/VRK/config");
      // The buffer starts as "x" so that the empty string expected after the failed lookup proves
      // the call cleared it, not that it was empty already.
      char out[LWM2M_PSK_BYTES] = "x";
      EXPECT_EQ(-1, ostrel_lwm2m_credential_setting("default_psk", out, sizeof out)) << "empty by default";
      EXPECT_STREQ(out, "");
      // The lines are chosen to trip a loose reader. "default_psk_old" comes first and shares a
      // prefix with "default_psk", so a prefix match would answer "11" instead of "00ff". One line
      // ends in CR LF, and the CR must not reach the value. "carrier_psk" is present but empty,
      // which counts as not set.
      agenttest::put_file("/lwm2m/VRK/config/credentials",
                          "default_psk_old=11\ndefault_psk=00ff\r\nidentity.M1=dev-1\ncarrier_psk=\n");
      struct Case {
        const char *key;
        int32_t rc;
        const char *value;
      } cases[] = {{"default_psk", 0, "00ff"}, {"identity.M1", 0, "dev-1"}, {"default", -1, ""},
                   {"carrier_psk", -1, ""},    {"dm_host", -1, ""}};
      for (const Case &c : cases) {
        // The same buffer serves every case, so "default" right after "dev-1" also shows that a
        // failed lookup leaves no earlier value behind.
        EXPECT_EQ(c.rc, ostrel_lwm2m_credential_setting(c.key, out, sizeof out)) << c.key;
        EXPECT_STREQ(out, c.value) << c.key;
      }
      // "dev-1" needs six bytes with its terminator and the buffer has four; the setting is
      // refused, not cut short.
      char small[4];
      EXPECT_EQ(-1, ostrel_lwm2m_credential_setting("identity.M1", small, sizeof small)) << "too long for the buffer";

      const std::string imei = "356938035643809";
      // Each buffer holds the longest key, 64 characters, and its terminator. The number passed to
      // the derivation is the count of characters wanted, not the size of the buffer.
      char a[65] = {}, b[65] = {}, c[65] = {}, full[65] = {};
      ASSERT_EQ(0, ostrel_lwm2m_derive_key(("identity:" + imei).c_str(), a, 32));
      ASSERT_EQ(0, ostrel_lwm2m_derive_key(("identity:" + imei).c_str(), b, 32));
      ASSERT_EQ(0, ostrel_lwm2m_derive_key("identity:356938035643810", c, 32));
      ASSERT_EQ(0, ostrel_lwm2m_derive_key(("identity:" + imei).c_str(), full, 64));
      EXPECT_EQ(std::strlen(a), 32u);
      EXPECT_TRUE(hex(a)) << a;
      EXPECT_STREQ(a, b) << "the same key of the secure world each time";
      EXPECT_STRNE(a, c);
      // The short key is the first half of the long one for the same text, so both lengths come
      // from one digest.
      EXPECT_EQ(std::string(full).substr(0, 32), a);
      // The IMEI is all decimal digits, which are valid hex digits too, so the alphabet check
      // above could not rule it out; this search does.
      EXPECT_EQ(std::string(full).find(imei), std::string::npos);
      const std::string sealed = agenttest::get_file("/lwm2m/VRK/config/PskKey.sealed");
      EXPECT_NE(sealed, "<missing>") << "the derivation key is kept sealed";
      EXPECT_EQ(-1, ostrel_lwm2m_derive_key("x", a, 40)) << "32 or 64 characters only";
      // Without a secondary identifier the identity is the module API's
      // formatting of the factory IMEI with device-data item 3.
      const char *identity = lwm2m_device_identity();
      ASSERT_NE(identity, nullptr);
      EXPECT_GT(std::strlen(identity), 0u);
      EXPECT_LT(std::strlen(identity), 36u);
    });
  }));
}

// An endpoint name and keys injected for the agent are what the client is
// set up with; without them the module's own come back.
TEST(AgentCredentials, InjectedNameAndKeysComeFirst) {
  EXPECT_EQ(0, agenttest::boot([] {
    initTaskTable();
    agenttest::on_task([] {
      ASSERT_EQ(0, setTaskAgentId(0, 0));
      lwm2mtest::Client c(lwm2mtest::standard_values());
      auto *client = static_cast<KiriStaticClient *>(Lwm2mCore_GetOwnerClient(c.context));
      ASSERT_NE(nullptr, client);
      char own[65] = {};
      // The module's own name is read before anything is injected, as the value to compare with
      // once the injected name is withdrawn.
      ASSERT_EQ(0, ostrel_init_module(own, sizeof own));
      char name[] = "app-ep", identity[] = "app-id", key[] = "00112233";
      // The lengths leave out the terminators: 6 for "app-ep" and "app-id", 8 for "00112233". The
      // string comparisons below therefore also check that the results come back terminated.
      LwM2MGenericData n{6, reinterpret_cast<uint8_t *>(name)}, i{6, reinterpret_cast<uint8_t *>(identity)},
          k{8, reinterpret_cast<uint8_t *>(key)};
      ASSERT_EQ(0, ostrel_lwm2m_utils_injected_epn(0, &n, 1));
      ASSERT_EQ(0, ostrel_lwm2m_utils_injected_sec_keys(0, &i, &k, 1));
      char endpoint[65] = {};
      ASSERT_EQ(0, ostrel_init_module(endpoint, sizeof endpoint));
      EXPECT_STREQ("app-ep", endpoint);
      char *psk = nullptr, *publicKey = nullptr;
      // The injected identity comes back through the last parameter and the key through the one
      // before it. Both are allocated strings that the caller releases with ymra_os_free.
      ASSERT_EQ(0, ostrel_get_psk_info(client, endpoint, &psk, &publicKey));
      EXPECT_STREQ("app-id", publicKey);
      EXPECT_STREQ("00112233", psk);
      ymra_os_free(psk);
      ymra_os_free(publicKey);
      LwM2MGenericData none{};
      // A record with no data and length 0 withdraws the injected name. The endpoint buffer still
      // holds "app-ep" here, so the next call has to overwrite it.
      ASSERT_EQ(0, ostrel_lwm2m_utils_injected_epn(0, &none, 1));
      ASSERT_EQ(0, ostrel_init_module(endpoint, sizeof endpoint));
      EXPECT_STREQ(own, endpoint);
    });
  }));
}

}  // namespace
