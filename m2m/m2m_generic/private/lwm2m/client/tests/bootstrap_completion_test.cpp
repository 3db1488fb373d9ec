// The end of a bootstrap on virtual time: a finished bootstrap that left no
// usable DM server (here a client without its agent's configuration block,
// which never certifies) is thrown away, its DM accounts go while the
// bootstrap account stays, and after the hold-off of 180 s the client is
// due to ask for a bootstrap again.
#include <gtest/gtest.h>

#include "lwm2m_bootstrap_completion.h"
#include "lwm2m_bootstrap_data.h"
#include "lwm2m_client.h"
#include "lwm2m_coap_harness.h"
#include "ostrel_lwm2m_init.h"

namespace {

using coaptest::Agent;

TEST(Lwm2mBootstrapCompletion, AnUncertifiedBootstrapIsThrownAwayAndAskedForAgainAfterTheHoldOff) {
  coaptest::run_agent(
      [](Agent &a) {
        Lwm2mContext *c = a.client->context;
        setNetAttached(1);
        Lwm2mCore_SetBootstrapState(c, LWM2M_BS_BOOTSTRAPPING);
        ASSERT_EQ(0, Lwm2mCore_AddBootstrapEntry(c, 0, 1));
        ASSERT_EQ(0, Lwm2mCore_MarkBootstrapFinished(c));
        // The default DM server while the client still has its accounts.
        int32_t instance = 7;
        EXPECT_EQ(0, Lwm2mCore_GetDefaultDMInstance(0, c, &instance));
        EXPECT_EQ(Lwm2mServer_LookupInfo(c, 1)->instanceId, instance);
        EXPECT_EQ(0, Lwm2mCore_GetDefaultDMInstance(1, c, &instance));
        EXPECT_EQ(1, instance) << "agent 1's is always instance 1";
        EXPECT_EQ(-2, Lwm2mCore_GetDefaultDMInstance(5, c, &instance));
        EXPECT_EQ(-1, instance);
        uint8_t valid = 9;
        ASSERT_EQ(0, Lwm2mCore_HasValidServerUri(c, &valid));
        EXPECT_EQ(0, valid) << "no configuration block: nothing qualifies";

        // As if the Bootstrap-Request had just been sent (the client's clock).
        const uint64_t start = Lwm2mCore_GetMsFromEpoch();
        Lwm2mCore_SetBootstrapActivityTime(c, start);
        EXPECT_EQ(0, Lwm2mCore_CheckBootstrapStatus(c));
        EXPECT_EQ(LWM2M_BS_FAILED, Lwm2mCore_GetBootstrapState(c));
        EXPECT_EQ(0, Lwm2mCore_GetBootstrapCompletion(c));
        EXPECT_EQ(0, Lwm2mList_Count(Lwm2mCore_GetBootstrapEntries(c)));
        EXPECT_EQ(1, Lwm2mCore_GetBootstrapDataToStore(c));
        EXPECT_EQ(0, Lwm2mCore_GetUseFactoryBootstrap(c));
        EXPECT_EQ(nullptr, Lwm2mServer_LookupInfo(c, 1)) << "the DM server's account is gone";
        EXPECT_EQ(-1, Lwm2mSecurity_GetInstanceByShortServerId(c, 1));
        EXPECT_EQ(-5, Lwm2mCore_GetDefaultDMInstance(0, c, &instance)) << "no DM server left";
        int32_t found = 0;
        EXPECT_EQ(1, Lwm2mSecurity_IsBootstrapServer(c, 0, &found)) << "the bootstrap account stays";
        EXPECT_EQ(1, found);

        // The hold-off: still failed just before 180 s, then a new start
        // that, without the factory bootstrap, asks for a bootstrap.
        while (Lwm2mCore_GetMsFromEpoch() < start + LWM2M_BS_TIMEOUT_MS - 1000) {
          Lwm2m_UpdateBootstrapState(c);
          ASSERT_EQ(LWM2M_BS_FAILED, Lwm2mCore_GetBootstrapState(c));
          zelt_sleep(100);
        }
        while (Lwm2mCore_GetMsFromEpoch() < start + LWM2M_BS_TIMEOUT_MS + 1000 &&
               Lwm2mCore_GetBootstrapState(c) == LWM2M_BS_FAILED) {
          Lwm2m_UpdateBootstrapState(c);
          zelt_sleep(10);
        }
        EXPECT_EQ(LWM2M_BS_NOT_BOOTSTRAPPED, Lwm2mCore_GetBootstrapState(c));
        Lwm2m_UpdateBootstrapState(c);
        EXPECT_EQ(LWM2M_BS_TO_REQUEST, Lwm2mCore_GetBootstrapState(c));

        EXPECT_EQ(0, Lwm2mCore_CheckBootstrapStatus(c)) << "nothing finished: nothing to do";
        EXPECT_EQ(-2, Lwm2mCore_CheckBootstrapStatus(nullptr));
        EXPECT_EQ(-2, ClientInitiatedBootstrapRequest(nullptr));
      },
      coaptest::loopback_values(), nullptr, 600 * 1000u);
}

}  // namespace
