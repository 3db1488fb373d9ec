// The LWM2M AT module's exchange with the agent, on the in-process image:
// an answer is taken only while its request is pending and only when it is
// the answer that request expects; a wait that runs out, or an answer
// without data, is no answer; an answer that comes too late sets nothing
// that a later request could take for its own. The conversions of AT
// text into resource values, and the commands answering from boot on.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "at_pty.h"
#include "atlwm2m_internal.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_objects.h"

namespace {

struct Answer {
  bool call = false;  // the agent answers inside the send
  uint32_t event = YMRA_LWM2M_STS_RES;
  bool null_record = false;
  uint8_t result = 0;
};

// One exchange for the STS answer (a one-byte record).
int32_t exchange(const Answer &a, uint8_t *result) {
  YMRA_LWM2M_RESULT_T r;
  const int32_t rc = atlwm2m_request(&r, sizeof r, YMRA_LWM2M_STS_RES, [&] {
    if (a.call) {
      YMRA_LWM2M_RESULT_T ans{a.result};
      atlwm2m_event_cb(nullptr, a.event, sizeof ans, a.null_record ? nullptr : &ans, 0);
    }
    return 1;
  });
  *result = r.result;
  return rc;
}

TEST(AtLwm2mExchange, OnlyThePendingRequestsOwnAnswerIsTaken) {
  struct Row {
    const char *what;
    int32_t outcome;
    uint8_t result;
  };
  std::vector<Row> rows;
  attest::AtPty at([&] {
    ostrel_lwm2m_utils_mutexes_init();
    AtLwm2mCtx &x = atlwm2m_ctx();
    x.waitTicks = 30;
    uint8_t res = 0;
    int32_t rc = exchange({true, YMRA_LWM2M_STS_RES, false, 7}, &res);
    rows.push_back({"its answer", rc, res});
    rc = exchange({}, &res);
    rows.push_back({"no answer", rc, res});
    rc = exchange({true, YMRA_LWM2M_STS_RES, true, 0}, &res);
    rows.push_back({"an answer without data", rc, res});
    rc = exchange({true, YMRA_LWM2M_CUST_RES, false, 0}, &res);
    rows.push_back({"another request's answer", rc, res});
    // An answer after its request ended: dropped, no bits left behind.
    YMRA_LWM2M_RESULT_T late{0};
    atlwm2m_event_cb(nullptr, YMRA_LWM2M_STS_RES, sizeof late, &late, 0);
    rc = exchange({}, &res);
    rows.push_back({"a request after a late answer", rc, res});
    // An answer naming another buffer than the request's.
    uint8_t mine[4], other[4];
    YMRA_LWM2M_READ_RES_T rr;
    rc = atlwm2m_request(
        &rr, sizeof rr, YMRA_LWM2M_READ_RES,
        [&] {
          YMRA_LWM2M_READ_RES_T a{};
          a.data = reinterpret_cast<uintptr_t>(other);
          atlwm2m_event_cb(nullptr, YMRA_LWM2M_READ_RES, sizeof a, &a, 0);
          return 1;
        },
        offsetof(YMRA_LWM2M_READ_RES_T, data), mine);
    rows.push_back({"an answer for another buffer", rc, 0});
    // Not posted; a second request while one is pending.
    rc = atlwm2m_request(&late, sizeof late, YMRA_LWM2M_STS_RES, [] { return 0; });
    rows.push_back({"not posted", rc, 0});
    int32_t inner = 0;
    atlwm2m_request(&late, sizeof late, YMRA_LWM2M_STS_RES, [&] {
      YMRA_LWM2M_RESULT_T r2;
      inner = atlwm2m_request(&r2, sizeof r2, YMRA_LWM2M_CUST_RES, [] { return 1; });
      return 0;
    });
    rows.push_back({"a second request while one is pending", inner, 0});
  });
  ASSERT_TRUE(at.ok());
  const Row want[] = {{"its answer", kAnswered, 7},
                      {"no answer", kNoAnswer, 0},
                      {"an answer without data", kNoAnswer, 0},
                      {"another request's answer", kNoAnswer, 0},
                      {"a request after a late answer", kNoAnswer, 0},
                      {"an answer for another buffer", kNoAnswer, 0},
                      {"not posted", kNotSent, 0},
                      {"a second request while one is pending", kBusy, 0}};
  ASSERT_EQ(rows.size(), std::size(want));
  for (size_t i = 0; i < rows.size(); i++) {
    EXPECT_EQ(rows[i].outcome, want[i].outcome) << want[i].what;
    EXPECT_EQ(rows[i].result, want[i].result) << want[i].what;
  }
}

// The agents' unsolicited lines: a text of 63 characters goes out in its
// form; 64 characters, a null text or an unknown code send nothing.
TEST(AtLwm2mBroadcast, TheAgentsLinesAndTheirLimits) {
  const std::string t63(63, 'x'), t64(64, 'y');
  int32_t rc[6] = {};
  attest::AtPty at([&] {
    rc[0] = atlwm2m_send_broadcast_ind(ATLWM2M_IND_RING, "REG");
    rc[1] = atlwm2m_send_broadcast_ind(ATLWM2M_IND_END, t63.c_str());
    rc[2] = atlwm2m_send_broadcast_ind(ATLWM2M_IND_INFO, "1,2");
    rc[3] = atlwm2m_send_broadcast_ind(ATLWM2M_IND_RING, t64.c_str());
    rc[4] = atlwm2m_send_broadcast_ind(3, "REG");
    rc[5] = atlwm2m_send_broadcast_ind(ATLWM2M_IND_RING, nullptr);
  });
  ASSERT_TRUE(at.ok());
  const int32_t want[6] = {1, 1, 1, -1, -1, -1};
  for (int i = 0; i < 6; i++) EXPECT_EQ(rc[i], want[i]) << i;
  const std::string got = at.expect("#LWM2MINFO: \"GEN\",1,2", 5000);
  EXPECT_NE(got.find("#LWM2MRING: \"REG\""), std::string::npos) << got;
  EXPECT_NE(got.find("#LWM2MEND: " + t63 + "\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("#LWM2MINFO: \"GEN\",1,2"), std::string::npos) << got;
  EXPECT_EQ(got.find("yyyy"), std::string::npos) << got;
}

// The agent's indications on the module's handle: a notification's
// acknowledgement in its four- and five-field forms, a monitored change
// only when it was asked through the module's own handle.
TEST(AtLwm2mIndications, AcknowledgementAndMonitoringCodes) {
  attest::AtPty at([&] {
    for (int i = 0; i < 1000 && !atlwm2m_ctx().general; i++) zelt_sleep(1);
    YMRA_LWM2M_NFYACK_INFO n{};
    n.code = 3;
    n.object = 3;
    n.instance = 0;
    n.resource = 65535;
    n.agent = 0;
    n.shortServerId = 1;
    n.acknowledged = 1;
    atlwm2m_event_cb(nullptr, YMRA_LWM2M_NFYACK_INFO_IND, sizeof n, &n, 0);
    n.resource = 13;
    n.acknowledged = 0;
    atlwm2m_event_cb(nullptr, YMRA_LWM2M_NFYACK_INFO_IND, sizeof n, &n, 0);
    YMRA_LWM2M_MON_INFO m{};
    m.code = 4;
    m.object = 16;
    m.resource = 1;
    m.owner = 0x1234;  // another API user's
    atlwm2m_event_cb(nullptr, YMRA_LWM2M_MON_INFO_IND, sizeof m, &m, 0);
    m.object = 3;
    m.resource = 14;
    m.owner = reinterpret_cast<uintptr_t>(atlwm2m_ctx().general);
    atlwm2m_event_cb(nullptr, YMRA_LWM2M_MON_INFO_IND, sizeof m, &m, 0);
  });
  ASSERT_TRUE(at.ok());
  const std::string got = at.expect("#LWM2MMON: UPD,\"/3/0/14/0\"", 5000);
  EXPECT_NE(got.find("#LWM2MNFYACK: 0,1,\"/3/0\",\"ACK\"\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("#LWM2MNFYACK: 0,1,\"/3/0/13\",\"NACK\"\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("/16/"), std::string::npos) << got;
  EXPECT_NE(got.find("#LWM2MMON: UPD,\"/3/0/14/0\""), std::string::npos) << got;
}

// The conversions between the host's text and a resource's value.
TEST(AtLwm2mConvert, ChecksSizesAndValues) {
  struct Conv {
    uint16_t type;
    const char *text;
    int32_t outSize, rc;
    std::vector<uint8_t> bytes;
  };
  auto le64 = [](int64_t v) {
    std::vector<uint8_t> b(8);
    std::memcpy(b.data(), &v, 8);
    return b;
  };
  const Conv convs[] = {
      {3, "9223372036854775807", 8, 1, le64(INT64_MAX)},
      {3, "9223372036854775808", 8, -1, {}},
      {3, "-9223372036854775808", 8, 1, le64(INT64_MIN)},
      {3, "+5", 8, 1, le64(5)},
      {3, "5.0", 8, -1, {}},
      {3, "5", 4, -1, {}},
      {7, "-5", 8, -1, {}},
      {7, "1700000000", 8, 1, le64(1700000000)},
      {8, "3:65535", 4, 1, {3, 0, 0xFF, 0xFF}},
      {8, "3:65536", 4, -1, {}},
      {8, "3", 4, -1, {}},
      {8, "-1:0", 4, -1, {}},
      {6, "0a1B", 2, 1, {0x0A, 0x1B}},
      {6, "0a1", 2, -1, {}},
      {6, "0a1b2c", 2, -1, {}},
      {6, "0g", 1, -1, {}},
      {5, "1", 1, 1, {1}},
      {5, "01", 1, -1, {}},
      {5, "2", 1, -1, {}},
      {2, "abc", 3, 1, {'a', 'b', 'c'}},
      {2, "abcd", 3, -1, {}},
      {1, "x", 8, 0, {}},
  };
  struct Fmt {
    uint16_t type;
    const char *text;
    int32_t rc;
  };
  const Fmt fmts[] = {{3, "-5", 1}, {3, "+5", 1},  {3, "-", 0},    {3, "5.0", 0},  {4, "1.2.3", 0},
                      {4, "-.5", 1}, {4, ".5", 1}, {4, "5.", 1},   {4, "12.5", 1}, {4, "12", 0},
                      {4, "1a.5", 0}, {2, "5", 0}, {14, "12", 1}};
  std::vector<std::string> bad;
  attest::AtPty at([&] {
    for (const Conv &c : convs) {
      uint8_t out[16] = {};
      const int32_t rc = atlwm2m_convertDataForWrite(c.type, c.text, out, c.outSize);
      if (rc != c.rc || (rc == 1 && std::memcmp(out, c.bytes.data(), c.bytes.size()) != 0))
        bad.push_back(std::string("convert ") + std::to_string(c.type) + " " + c.text + " -> " + std::to_string(rc));
    }
    for (const Fmt &f : fmts)
      if (atlwm2m_checkNumericFormat(f.type, f.text) != f.rc)
        bad.push_back(std::string("format ") + std::to_string(f.type) + " " + f.text);
    struct Compat {
      uint16_t host, data;
      int32_t rc;
    } compat[] = {{0, 5, 1}, {0, 12, 1}, {1, 3, 0}, {1, 11, 1}, {3, 13, 1}, {4, 8, 1}, {5, 7, 1}, {6, 2, 0}};
    for (const Compat &c : compat)
      if (atlwm2m_check_data_type(c.host, c.data) != c.rc)
        bad.push_back("compat " + std::to_string(c.host) + "/" + std::to_string(c.data));
    struct Size {
      uint16_t type;
      const char *text;
      int32_t max, size;
    } sizes[] = {{2, "abc", 255, 3}, {2, "abc", 2, -1}, {5, "1", 0, 1}, {5, "10", 0, -1},
                 {6, "0a1b", 2048, 2}, {8, "1:2", 0, 4}, {3, "1", 0, 8}, {1, "1", 0, -1}};
    for (const Size &z : sizes)
      if (atlwm2m_getDataSizeForType(z.type, z.text, z.max) != z.size)
        bad.push_back(std::string("size ") + std::to_string(z.type) + " " + z.text);
    struct Param {
      const char *text;
      uint32_t kind, max;
      bool plus, ok;
      const char *after;
    } params[] = {{"-5", 0, 2, false, true, "-5"},   {"+5", 0, 2, false, false, "+5"}, {"+5", 0, 2, true, true, "+5"},
                  {"-", 0, 2, false, false, "-"},    {"007", 1, 1, false, true, "7"},  {"000", 1, 1, false, true, "0"},
                  {"1a", 1, 5, false, false, "1a"},  {"fF", 2, 2, false, true, "fF"},  {"123", 1, 2, false, false, "123"}};
    for (const Param &p : params) {
      char t[16];
      std::strcpy(t, p.text);
      if (atlwm2m_check_str_param(t, p.kind, p.max, p.plus) != p.ok || (p.ok && std::strcmp(t, p.after) != 0))
        bad.push_back(std::string("param ") + p.text + " -> " + t);
    }
  });
  ASSERT_TRUE(at.ok());
  for (const std::string &b : bad) ADD_FAILURE() << b;
}

}  // namespace

// The commands serve from the moment they are registered: the agents start
// later, off the path of the AT ports, so a command typed first after boot
// must find the AT commands' mutex already made and answer as it would
// later on.
TEST(AtLwm2mStartup, TheFirstCommandsAfterBootFindTheirMutex) {
  bool made_at_setup = false;
  attest::AtPty at([&] { made_at_setup = ostrel_lwm2m_utils_mutex_get(LWM2M_MTX_AT_COMMANDS) != nullptr; });
  ASSERT_TRUE(at.ok());
  EXPECT_TRUE(made_at_setup);
  at.send("AT#FOTAURC?\r");
  const std::string got = at.expect("OK\r\n", 5000);
  EXPECT_NE(got.find("#FOTAURC: 0\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("ERROR"), std::string::npos) << got;
}
