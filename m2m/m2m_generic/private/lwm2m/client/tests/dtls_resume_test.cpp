// The resume decision before a send to a "coaps" server, in the booted
// image on virtual time with no peer: when a resume is asked of the DTLS layer (which, with no
// session for the server, refuses it: -1), when it is skipped (0), which
// agents get a full handshake instead and which are made to send a
// registration update. Then the socket walk of the address resolution.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lwm2m_coap_harness.h"
#include "lwm2m_dtls.h"
#include "lwm2m_network.h"
#include "ostrel_lwm2m_connectivity.h"

namespace {

using coaptest::Agent;

constexpr uint16_t kSecurePort = 5684;
constexpr const char *kUri = "coaps://127.0.0.1:5684";

lwm2mtest::ClientValues secure_values() {
  lwm2mtest::ClientValues v = coaptest::loopback_values();
  v.security[1].uri = kUri;
  v.security[1].address = lwm2mtest::ipv4(127, 0, 0, 1, kSecurePort);
  v.security[1].identity = "dev1";
  v.security[1].key = "secret1234";
  return v;
}

// A registered server last heard idle_ms ago, never resumed, on a data
// connection that came up activated_ago_ms ago.
void prepare(Agent &a, uint64_t idle_ms, uint64_t activated_ago_ms, int32_t state) {
  Lwm2mContext *c = a.client->context;
  Lwm2mServerInfo *s = a.server();
  const uint64_t now = Lwm2mCore_GetMsFromEpoch();
  s->state = state;
  std::snprintf(s->location, sizeof s->location, "%s", "rd/1");
  ASSERT_EQ(Lwm2mServer_SetLastActivity(c, 1, now - idle_ms), 0);
  ASSERT_EQ(Lwm2mServer_SetLastResume(c, 1, 0), 0);
  ASSERT_EQ(ostrel_lwm2m_utils_pdp_set_last_action_time(1, 1, now - activated_ago_ms), 0);
}

TEST(Lwm2mDtlsResume, TheAgentsTimeoutTheActivationAndTheUpdateDecideWhetherAResumeIsAsked) {
  coaptest::run_agent(
      [](Agent &a) {
        Lwm2mContext *c = a.client->context;
        struct Case {
          const char *name;
          int32_t timeout_s;  // agent 0's dtls_timeout
          uint64_t idle_ms, activated_ago_ms;
          int32_t state;
          int32_t want;  // 0 skipped, -1 asked (and refused: no session)
        } cases[] = {
            {"timeout 0: never", 0, 500000, 600000, Lwm2mRegistrationState_Registered, 0},
            {"60 s: idle 50 s is within 60 - 10", 60, 50000, 600000, Lwm2mRegistrationState_Registered, 0},
            {"60 s: idle 51 s", 60, 51000, 600000, Lwm2mRegistrationState_Registered, -1},
            {"20 s is not shortened: idle 21 s", 20, 21000, 600000, Lwm2mRegistrationState_Registered, -1},
            {"heard before the connection came up", 60, 2000, 1000, Lwm2mRegistrationState_Registered, -1},
            {"an update under way", 60, 500000, 600000, Lwm2mRegistrationState_Updating, 0},
        };
        for (const Case &k : cases) {
          ASSERT_EQ(setAgentDtlsTimeout(0, k.timeout_s), 0);
          prepare(a, k.idle_ms, k.activated_ago_ms, k.state);
          EXPECT_EQ(Lwm2mCore_checkForDTLSResume(c, 1, 0), k.want) << k.name;
        }
        // A resume forced in the last 5 s is not forced again.
        ASSERT_EQ(setAgentDtlsTimeout(0, 60), 0);
        prepare(a, 500000, 600000, Lwm2mRegistrationState_Registered);
        ASSERT_EQ(Lwm2mServer_SetLastResume(c, 1, Lwm2mCore_GetMsFromEpoch() - 4000), 0);
        EXPECT_EQ(Lwm2mCore_checkForDTLSResume(c, 1, 0), 0);
        ASSERT_EQ(Lwm2mServer_SetLastResume(c, 1, Lwm2mCore_GetMsFromEpoch() - 6000), 0);
        EXPECT_EQ(Lwm2mCore_checkForDTLSResume(c, 1, 0), -1);
        EXPECT_EQ(Lwm2mCore_checkForDTLSResume(nullptr, 1, 0), -2);
        EXPECT_EQ(Lwm2mCore_checkForDTLSResume(c, 77, 0), -2) << "no Server record";
        setAgentDtlsTimeout(0, -1);
      },
      secure_values());
}

TEST(Lwm2mDtlsResume, AgentsThatCannotResumeGetAFullHandshakeAndAgents1_3_4AnUpdate) {
  coaptest::run_agent(
      [](Agent &a) {
        Lwm2mContext *c = a.client->context;
        struct Case {
          int32_t agent;
          int32_t registration;  // the call is itself a registration operation
          int32_t want;          // -1: resume asked and refused (no session); 0: full handshake made ready
          bool update;           // a registration update was queued
        } cases[] = {
            {0, 0, -1, false},
            {1, 0, -1, true},  // the update whatever the handshake did
            {3, 0, 0, true},
            {4, 1, 0, false},  // a registration operation gets no second one
        };
        NetworkAddress *peer = NetworkAddress_FromUri(kUri, int32_t(std::strlen(kUri)), 0);
        ASSERT_NE(peer, nullptr);
        for (const Case &k : cases) {
          DTLS_Reset(peer);
          Lwm2mCore_SetAgent(c, k.agent, Lwm2mCore_GetConfigBlock(c));
          prepare(a, 500000, 600000, Lwm2mRegistrationState_Registered);
          a.server()->updateOngoing = 0;
          const uint32_t before = coap_TransactionCount(a.coap);
          EXPECT_EQ(Lwm2mCore_checkForDTLSResume(c, 1, k.registration), k.want) << "agent " << k.agent;
          EXPECT_EQ(coap_TransactionCount(a.coap) - before, k.update ? 1u : 0u) << "agent " << k.agent;
          DtlsSessionState st{};
          if (k.want == 0) {
            EXPECT_EQ(DTLS_GetSessionState(peer, &st), 0) << "the full handshake's session";
          }
          uint64_t resumed = 0;
          ASSERT_EQ(Lwm2mServer_GetLastResume(c, 1, &resumed), 0);
          EXPECT_EQ(resumed != 0, k.want == 0) << "the resume time moves only on success, agent " << k.agent;
        }
        DTLS_Reset(peer);
        NetworkAddress_Free(&peer);
        Lwm2mCore_SetAgent(c, 0, Lwm2mCore_GetConfigBlock(c));
      },
      secure_values());
}

TEST(Lwm2mDtlsResume, TheAddressIsResolvedOnTheSocketInUseElseOnTheLastSocketOfTheWalk) {
  coaptest::run_agent(
      [](Agent &a) {
        Lwm2mContext *c = a.client->context;
        Lwm2mSecurityInfo *s = Lwm2mSecurity_LookupByShortServerId(c, 1);
        ASSERT_NE(s, nullptr);
        // In use and resolvable: it stays.
        ASSERT_EQ(Lwm2mServer_SetSocketIndex(c, 1, 0), 0);
        s->addressValid[0] = s->addressValid[1] = 0;
        int16_t index = -1;
        EXPECT_EQ(Lwm2mCore_ResolveServerAddress(c, 1, &index), 0);
        EXPECT_EQ(index, 0);
        EXPECT_EQ(s->addressValid[0], 1);
        // The IPv4 literal does not resolve for the IPv6 socket: from index
        // 1 the walk reaches 0, resolves there and keeps it.
        ASSERT_EQ(Lwm2mServer_SetSocketIndex(c, 1, 1), 0);
        s->addressValid[0] = s->addressValid[1] = 0;
        index = -1;
        EXPECT_EQ(Lwm2mCore_ResolveServerAddress(c, 1, &index), 0);
        EXPECT_EQ(index, 0);
        // A server without a URI resolves nowhere; its index stays.
        char saved[sizeof s->serverUri];
        std::memcpy(saved, s->serverUri, sizeof saved);
        s->serverUri[0] = 0;
        ASSERT_EQ(Lwm2mServer_SetSocketIndex(c, 1, 1), 0);
        EXPECT_EQ(Lwm2mCore_ResolveServerAddress(c, 1, &index), -1);
        uint16_t kept = 0;
        ASSERT_EQ(Lwm2mServer_GetSocketIndex(c, 1, &kept), 0);
        EXPECT_EQ(kept, 1);
        std::memcpy(s->serverUri, saved, sizeof saved);
        EXPECT_EQ(Lwm2mCore_ResolveServerAddress(nullptr, 1, &index), -2);
        EXPECT_EQ(Lwm2mCore_ResolveSecurityAddress(c, 1, -1), -2);
        // Handshake info and address reset refuse bad arguments.
        uint8_t info[52] = {};
        info[51] = 1;
        EXPECT_EQ(Lwm2mCore_GetHandshakeInfo(kUri, info, 0), -2) << "a record with a non-zero word";
        EXPECT_EQ(Lwm2mCore_ResetAddress(nullptr, 0), -2);
        EXPECT_EQ(Lwm2mCore_ResetAddress("", 0), -1);
        // A dropped address leaves the cache; its holder keeps a live
        // record, and the next resolution makes a fresh one.
        NetworkAddress *held = NetworkAddress_FromUri(kUri, int32_t(std::strlen(kUri)), 0);
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(Lwm2mCore_ResetAddress(kUri, 0), 0);
        EXPECT_EQ(NetworkAddress_Lookup(kUri, int32_t(std::strlen(kUri)), 0), nullptr);
        EXPECT_EQ(held->secure, 1) << "the holder's record is still there";
        NetworkAddress *fresh = NetworkAddress_FromUri(kUri, int32_t(std::strlen(kUri)), 0);
        ASSERT_NE(fresh, nullptr);
        EXPECT_NE(fresh, held);
        NetworkAddress_Free(&fresh);
        NetworkAddress_Free(&held);
      },
      secure_values());
}

}  // namespace
