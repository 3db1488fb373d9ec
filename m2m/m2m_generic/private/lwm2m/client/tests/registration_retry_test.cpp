// Registration with a server that never answers, on virtual time: the
// client registers, and after each attempt that timed out registers again
// after 2, 4, 6 and 8 times the registration time-out, then after 1,440
// times it (24 h with the default time-out of 60 s), until its attempts
// are used up (state 6). The test's CoAP parameters make the time-out 3 s.
// Also: the interval from a registration to its Update, and an Update
// asked for while one is on its way.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "lwm2m_client.h"
#include "lwm2m_coap_harness.h"

namespace {

using coaptest::Agent;
using coaptest::Bytes;
using coaptest::Peer;

constexpr uint32_t kStepS = 1;  // the registration pass runs every second of virtual time

TEST(Lwm2mRegistration, AnUnreachableServerIsTriedAgainOnTheRetryScheduleUntilTheAttemptsAreUsedUp) {
  coaptest::run_agent(
      [](Agent &a) {
        Peer server(coaptest::kServerPort);
        Lwm2mServerInfo *s = a.server();
        ASSERT_NE(s, nullptr);
        // CoAP transactions of 1 + 2 s: a registration time-out of 3 s.
        ASSERT_EQ(coap_set_param(a.coap, 1, 2), 0);
        const uint64_t timeout_s = Lwm2m_GetRegistrationTimeout(a.client->context) / 1000;
        ASSERT_EQ(timeout_s, 3u);
        s->state = Lwm2mRegistrationState_Register;
        const uint64_t start = coaptest::now_ms() / 1000;
        std::vector<uint64_t> registers;  // seconds from the start of each new Register
        std::set<uint16_t> mids;
        const uint64_t end = start + 1500 * timeout_s + 600;
        while (coaptest::now_ms() / 1000 < end && s->state != Lwm2mRegistrationState_RegisterFailed) {
          Lwm2m_UpdateRegistrationStates(a.client->context);
          a.step();
          for (Bytes b; !(b = server.poll()).empty();) {
            CoapMessage m;
            Bytes storage;
            if (coaptest::decode(b, m, storage) != 0 || m.code != COAP_POST) continue;
            if (mids.insert(m.messageId).second) registers.push_back(coaptest::now_ms() / 1000 - start);
          }
          zelt_sleep(kStepS * 100);
        }
        EXPECT_EQ(s->state, Lwm2mRegistrationState_RegisterFailed);
        EXPECT_EQ(s->attempts, 0u) << "the counter starts again at the limit";
        // The gaps between Registers, in time-outs (each within one pass).
        const std::vector<uint64_t> want = {2, 4, 6, 8, 1440};
        ASSERT_EQ(registers.size(), want.size() + 1);
        for (size_t i = 0; i < want.size(); i++) {
          const uint64_t gap = registers[i + 1] - registers[i];
          EXPECT_GE(gap, want[i] * timeout_s) << "retry " << i + 1;
          EXPECT_LE(gap, want[i] * timeout_s + kStepS) << "retry " << i + 1;
        }
      },
      coaptest::loopback_values(), nullptr, 2 * 3600 * 1000u);
}

// The interval from a registration to its Update, by lifetime (and agent).
TEST(Lwm2mRegistration, UpdateIntervalsByLifetime) {
  struct Case {
    int32_t lifetime;
    uint32_t agent;
    uint64_t ms;
  } cases[] = {{20, 0, 10000},      {60, 0, 30000},       {60, 2, 45000},        {61, 0, 31000},
               {250, 0, 220000},    {251, 0, 230920},     {3600, 0, 3312000},    {3601, 0, 3301000},
               {86400, 0, 86100000}};
  for (const Case &c : cases)
    EXPECT_EQ(Lwm2m_GetUpdateInterval(c.lifetime, c.agent), c.ms) << c.lifetime << " s, agent " << c.agent;
}

}  // namespace

namespace {

// A Registration Update Trigger that comes while an Update is on its way
// is not lost with that Update's 2.04: a second Update follows it.
TEST(Lwm2mRegistration, AnUpdateAskedForWhileOneIsOnItsWayIsSentAfterIt) {
  coaptest::run_agent([](Agent &a) {
    Peer server(coaptest::kServerPort);
    Lwm2mServerInfo *s = a.server();
    ASSERT_NE(s, nullptr);
    // The next request the server gets within 5 s of virtual time (code 0
    // when none came), and the server's answer to one.
    auto next_post = [&](Bytes &storage) {
      CoapMessage m{};
      const uint64_t end = coaptest::now_ms() + 5000;
      while (coaptest::now_ms() < end) {
        Lwm2m_UpdateRegistrationStates(a.client->context);
        a.step();
        for (Bytes b; !(b = server.poll()).empty();)
          if (coaptest::decode(b, m, storage) == 0 && m.code == COAP_POST) return m;
        zelt_sleep(kStepS * 100);
      }
      return CoapMessage{};
    };
    auto answer = [&](const CoapMessage &request, uint8_t code) {
      CoapMessage r;
      coap_InitMessage(&r, COAP_TYPE_ACK, code, request.messageId);
      coap_SetToken(&r, request.token, request.tokenLength);
      if (code == COAP_201_CREATED) coap_SetLocationPath(&r, "rd/5");
      server.send(coaptest::encode(r), server.last_from());
    };
    Bytes storage;
    s->state = Lwm2mRegistrationState_Register;
    const CoapMessage reg = next_post(storage);
    ASSERT_EQ(reg.code, COAP_POST) << "no Register";
    answer(reg, COAP_201_CREATED);
    for (int i = 0; i < 50 && s->state != Lwm2mRegistrationState_Registered; i++) a.run_for(10);
    ASSERT_EQ(s->state, Lwm2mRegistrationState_Registered);

    ASSERT_EQ(Lwm2mServer_RegistrationUpdateTrigger(a.client->context, 1, s->instanceId, 8, nullptr, 0), 0);
    const CoapMessage first = next_post(storage);
    ASSERT_EQ(first.code, COAP_POST) << "no Update after the trigger";
    ASSERT_EQ(s->state, Lwm2mRegistrationState_Updating);
    // The trigger again before the server's answer, then the answer.
    ASSERT_EQ(Lwm2mServer_RegistrationUpdateTrigger(a.client->context, 1, s->instanceId, 8, nullptr, 0), 0);
    answer(first, COAP_204_CHANGED);
    const CoapMessage second = next_post(storage);
    ASSERT_EQ(second.code, COAP_POST) << "the second trigger was lost with the first Update's answer";
    EXPECT_NE(second.messageId, first.messageId);
    answer(second, COAP_204_CHANGED);
    // Answered, and nothing more asked: no third.
    EXPECT_EQ(next_post(storage).code, 0);
    EXPECT_EQ(s->state, Lwm2mRegistrationState_Registered);
  });
}

}  // namespace
