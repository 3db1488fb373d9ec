// The access point's WWAN calls in the booted image against the modem
// stand-in: the answers to bring-up and bring-down in each state, the
// reports that follow the data-call events, the back-off of a call that
// keeps failing (virtual time), the refusal while roaming, and a start
// that fails at once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services_fixture.h"
#include "tembo_internal.h"
#include "tembo_test_client.h"

namespace {

using svctest::control;
using tembotest::Client;
using tembotest::Message;
using tembotest::wait_status;

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

constexpr uint64_t kTicksPerSecond = 19200000ull;

void enable(Client &c) {
  ASSERT_GE(c.slot(), 0);
  const tembo_resp r = c.ask(TEMBO_CMD_ENABLE, TEMBO_RSP_ENABLE);
  ASSERT_EQ(r.result, 0);
  ASSERT_EQ(r.value, TEMBO_HANDLE);
  ASSERT_TRUE(c.wait_for([](const Message &m) { return m.msg == TEMBO_MSG_STATUS && m.r.code == 1; }, 0));
  // The network-access client is made once the service is seen.
  ASSERT_TRUE(wait_status([](const tembo_status &s) { return s.nas_client != 0; }));
}

TEST(TemboWwan, BringUpAndDownAnswerByStateAndTheEventsFollow) {
  svctest::in_image([] {
    Client c;
    // No handle yet: error 9; a disable 26.
    EXPECT_EQ(c.ask(TEMBO_CMD_UP, TEMBO_RSP_UP, 1).error, TEMBO_ERR_HANDLE);
    EXPECT_EQ(c.ask(TEMBO_CMD_DISABLE, TEMBO_RSP_DISABLE).error, TEMBO_ERR_NO_EFFECT);
    tembo_set_live_flags(0, 0);
    enable(c);
    EXPECT_EQ(c.ask(TEMBO_CMD_ENABLE, TEMBO_RSP_ENABLE).error, TEMBO_ERR_NO_EFFECT);
    EXPECT_EQ(c.ask(TEMBO_CMD_UP, TEMBO_RSP_UP, 1, 0x12345).error, TEMBO_ERR_HANDLE);
    // Nothing to bring down yet.
    tembo_resp r = c.ask(TEMBO_CMD_DOWN, TEMBO_RSP_DOWN, 2);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.call_status, TEMBO_CALL_ALREADY_DOWN);

    struct Step {
      uint32_t cmd, rsp, family;
      int32_t result, error;
      uint8_t call_status, code, already;
      uint8_t then;  // the code reported after it, 0 none
    } const steps[] = {
        {TEMBO_CMD_UP, TEMBO_RSP_UP, 1, 0, 0, TEMBO_CALL_IN_PROGRESS, TEMBO_V4_CONNECTING, 0, TEMBO_V4_UP},
        {TEMBO_CMD_UP, TEMBO_RSP_UP, 1, 0, TEMBO_ERR_NO_EFFECT, TEMBO_CALL_ALREADY_UP, TEMBO_V4_UP, 1, 0},
        {TEMBO_CMD_UP, TEMBO_RSP_UP, 3, 1, TEMBO_ERR_FAMILY, TEMBO_CALL_FAILED_NO_HANDLE, 0, 0, 0},
        {TEMBO_CMD_UP, TEMBO_RSP_UP, 2, 0, 0, TEMBO_CALL_IN_PROGRESS, TEMBO_V6_CONNECTING, 0, TEMBO_V6_UP},
        {TEMBO_CMD_DOWN, TEMBO_RSP_DOWN, 1, 0, 0, TEMBO_CALL_IN_PROGRESS, TEMBO_V4_DISCONNECTING, 0, TEMBO_V4_DOWN},
        {TEMBO_CMD_DOWN, TEMBO_RSP_DOWN, 1, 0, TEMBO_ERR_NO_EFFECT, TEMBO_CALL_ALREADY_DOWN, TEMBO_V4_DOWN, 1, 0},
        {TEMBO_CMD_DOWN, TEMBO_RSP_DOWN, 7, 1, TEMBO_ERR_FAMILY, TEMBO_CALL_FAILED_NO_HANDLE, 0, 0, 0},
    };
    for (const Step &s : steps) {
      SCOPED_TRACE("command " + std::to_string(s.cmd) + " family " + std::to_string(s.family));
      const size_t from = c.count();
      r = c.ask(s.cmd, s.rsp, s.family);
      EXPECT_EQ(r.result, s.result);
      EXPECT_EQ(r.error, s.error);
      EXPECT_EQ(r.call_status, s.call_status);
      if (s.code) {
        EXPECT_EQ(r.code, s.code);
      }
      EXPECT_EQ(r.already, s.already);
      if (s.then) {
        EXPECT_TRUE(c.wait_code(s.then, from));
      }
    }
    // The bring-down's outcome went to the asking slot as message 12.
    bool down_result = false;
    for (const Message &m : c.all()) down_result |= m.msg == TEMBO_MSG_DOWN_RESULT && m.r.code == TEMBO_V4_DOWN;
    EXPECT_TRUE(down_result);

    // The network drops IPv6 while auto-connect is off: reported with the
    // reason, and not retried.
    size_t from = c.count();
    EXPECT_TRUE(has(control("modem call drop - v6 6 36"), "\"ok\":true")) << control("modem call list");
    Message m{};
    ASSERT_TRUE(c.wait_code(TEMBO_V6_DOWN, from, &m));
    EXPECT_EQ(m.r.reason_type, 6);
    EXPECT_EQ(m.r.reason_code, 36u);
    tembo_status st{};
    tembo_status_get(&st);
    EXPECT_EQ(st.state[1], 1);
    EXPECT_EQ(st.retry_pending[1], 0);

    // Auto-connect on brings both idle families up; a lost call is
    // retried after 1 s and its back-off starts over once it is up.
    from = c.count();
    EXPECT_EQ(c.ask(TEMBO_CMD_SET_AUTOCONNECT, TEMBO_RSP_SET_AUTOCONNECT, 1).result, 0);
    ASSERT_TRUE(c.wait_code(TEMBO_V4_UP, from));
    ASSERT_TRUE(c.wait_code(TEMBO_V6_UP, from));
    from = c.count();
    EXPECT_TRUE(has(control("modem call drop - v4"), "\"ok\":true"));
    size_t next = 0;
    ASSERT_TRUE(c.wait_code(TEMBO_V4_DOWN, from, &m, &next));
    const uint64_t lost = m.at;
    ASSERT_TRUE(c.wait_code(TEMBO_V4_UP, next, &m));
    EXPECT_GE(m.at - lost, kTicksPerSecond);
    EXPECT_LT(m.at - lost, 2 * kTicksPerSecond);
    tembo_status_get(&st);
    EXPECT_EQ(st.retry_pending[0], 0);
    EXPECT_EQ(st.retry_interval[0], 1);

    // A second client's enable only counts; its disable answers 26.
    Client other;
    EXPECT_EQ(other.ask(TEMBO_CMD_ENABLE, TEMBO_RSP_ENABLE).result, 0);
    r = other.ask(TEMBO_CMD_DISABLE, TEMBO_RSP_DISABLE);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.error, TEMBO_ERR_NO_EFFECT);

    // The last disable with calls up: result 0, error 0, then the calls
    // go down and the disabled status follows.
    from = c.count();
    r = c.ask(TEMBO_CMD_DISABLE, TEMBO_RSP_DISABLE);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.error, 0);
    EXPECT_TRUE(wait_status([](const tembo_status &s) { return !s.enabled && !s.disabling && s.state[0] == 0 && s.state[1] == 0; }));
    EXPECT_TRUE(has(control("modem call list"), "[]")) << control("modem call list");
  });
}

TEST(TemboWwan, ACallThatKeepsFailingIsRetriedWithADoublingBackOff) {
  svctest::in_image([] {
    Client c;
    tembo_set_live_flags(0, 0);
    enable(c);
    ASSERT_TRUE(has(control("modem apn refuse - 3 8"), "\"ok\":true"));
    const size_t from = c.count();
    EXPECT_EQ(c.ask(TEMBO_CMD_SET_AUTOCONNECT, TEMBO_RSP_SET_AUTOCONNECT, 1).result, 0);
    // Ten failures of the IPv4 call, then the gaps between them.
    std::vector<uint64_t> at;
    size_t next = from;
    for (int i = 0; i < 10; i++) {
      Message m{};
      ASSERT_TRUE(c.wait_code(TEMBO_V4_CONNECT_FAILED, next, &m, &next)) << "failure " << i;
      at.push_back(m.at);
    }
    // Each gap is the interval plus the time the next start takes to be
    // refused, give or take the 10 ms of the kernel's timer tick.
    const uint64_t expect_s[] = {1, 2, 4, 8, 16, 32, 64, 128, 128};
    const uint64_t tick = kTicksPerSecond / 100;
    for (size_t i = 0; i < 9; i++) {
      const uint64_t gap = at[i + 1] - at[i];
      EXPECT_GE(gap, expect_s[i] * kTicksPerSecond - tick) << "gap " << i;
      EXPECT_LT(gap, expect_s[i] * kTicksPerSecond + kTicksPerSecond / 2) << "gap " << i;
    }
    // Once the network accepts again the next retry connects and the
    // back-off starts over.
    ASSERT_TRUE(has(control("modem apn accept -"), "\"ok\":true"));
    ASSERT_TRUE(c.wait_code(TEMBO_V4_UP, next));
    EXPECT_TRUE(wait_status([](const tembo_status &s) { return s.retry_interval[0] == 1 && !s.retry_pending[0]; }));
  });
}

TEST(TemboWwan, WhileRoamingWithRoamingOffNothingStartsUntilTheNetworkIsHome) {
  svctest::in_image([] {
    Client c;
    tembo_set_live_flags(0, 0);
    enable(c);
    ASSERT_EQ(control("modem nw roaming 1"), "{\"ok\":true}");
    tembo_status before{};
    tembo_status_get(&before);
    tembo_resp r = c.ask(TEMBO_CMD_UP, TEMBO_RSP_UP, 1);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.error, TEMBO_ERR_ROAMING);
    EXPECT_EQ(r.call_status, TEMBO_CALL_FAILED);
    // Auto-connect on: refused as well, and the modem sees no start.
    EXPECT_EQ(c.ask(TEMBO_CMD_SET_AUTOCONNECT, TEMBO_RSP_SET_AUTOCONNECT, 1).result, 0);
    tembo_status st{};
    tembo_status_get(&st);
    EXPECT_EQ(st.starts[0], before.starts[0]);
    EXPECT_EQ(st.starts[1], before.starts[1]);
    EXPECT_TRUE(has(control("modem call list"), "[]")) << control("modem call list");
    // Back home: the serving-system indication brings both calls up.
    const size_t from = c.count();
    ASSERT_EQ(control("modem nw roaming 0"), "{\"ok\":true}");
    EXPECT_TRUE(c.wait_code(TEMBO_V4_UP, from));
    EXPECT_TRUE(c.wait_code(TEMBO_V6_UP, from));
    // Roaming allowed: a roaming network no longer refuses.
    EXPECT_EQ(c.ask(TEMBO_CMD_DOWN, TEMBO_RSP_DOWN, 1).call_status, TEMBO_CALL_IN_PROGRESS);
    EXPECT_TRUE(wait_status([](const tembo_status &s) { return s.state[0] == 1; }));
    EXPECT_EQ(c.ask(TEMBO_CMD_SET_ROAMING, TEMBO_RSP_SET_ROAMING, 1).result, 0);
    ASSERT_EQ(control("modem nw roaming 1"), "{\"ok\":true}");
    r = c.ask(TEMBO_CMD_UP, TEMBO_RSP_UP, 1);
    EXPECT_EQ(r.result, 0);
  });
}

int refuse_start(uint32_t) { return -1; }

TEST(TemboWwan, AStartThatFailsAtOnceAnswersFailedAndIsRetried) {
  svctest::in_image([] {
    Client c;
    tembo_set_live_flags(0, 0);
    enable(c);
    // The data-call layer refuses the start itself: no event will follow.
    tembo_set_start_fn(refuse_start);
    tembo_resp r = c.ask(TEMBO_CMD_UP, TEMBO_RSP_UP, 1);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.call_status, TEMBO_CALL_FAILED);
    EXPECT_EQ(r.error, TEMBO_ERR_INTERNAL);
    EXPECT_EQ(r.code, TEMBO_V4_CONNECT_FAILED);
    tembo_status st{};
    tembo_status_get(&st);
    EXPECT_EQ(st.state[0], 1);
    EXPECT_EQ(st.start_failures[0], 1u);
    EXPECT_EQ(st.retry_pending[0], 0);  // auto-connect off: no retry
    // Auto-connect on: each refused start arms the back-off again, and
    // the first retry after the layer takes starts connects.
    const size_t from = c.count();
    EXPECT_EQ(c.ask(TEMBO_CMD_SET_AUTOCONNECT, TEMBO_RSP_SET_AUTOCONNECT, 1).result, 0);
    ASSERT_TRUE(wait_status([](const tembo_status &s) { return s.start_failures[0] >= 4 && s.retry_pending[0]; }));
    tembo_status_get(&st);
    EXPECT_GE(st.retry_interval[0], 8);
    tembo_set_start_fn(nullptr);
    EXPECT_TRUE(c.wait_code(TEMBO_V4_UP, from));
    EXPECT_TRUE(wait_status([](const tembo_status &s) { return s.retry_interval[0] == 1 && !s.retry_pending[0]; }));
  });
}

}  // namespace
