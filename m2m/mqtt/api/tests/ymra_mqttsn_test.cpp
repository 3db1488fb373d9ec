// The MQTT-SN module API in the booted image (link 0 on a TUN in the
// test's own namespace) against our own gateway (sn_gateway.py): the
// configuration's refusals, status rules, message ids, QoS -1 on an open
// socket, retried CONNECTs, a predefined topic's message, sleep and awake.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "cid_up.h"
#include "mqttbed.h"
#include "tun_image.h"
#include "ymra_mqttsn.h"
#include "ymra_pdp.h"

namespace {

// The last message the gateway delivered, copied so that it can be compared after the callback has
// returned.
struct Received {
  std::string topic, payload;
  int messages = 0;
};

// The user pointer is the one given to ymra_mqttsn_init. Topic and payload are copied by length,
// so neither needs a terminator, and the count goes up last because the test polls it before it
// looks at the strings.
void on_event(ymra_mqttsn_handle, uint32_t event, uint32_t, void *data, void *user) {
  if (event != YMRA_MQTTSN_EVENT_MESSAGE) return;
  auto *r = static_cast<Received *>(user);
  const auto *m = static_cast<ymra_mqttsn_msg_ind *>(data);
  r->topic.assign(m->topic, m->topic_len);
  r->payload.assign(reinterpret_cast<const char *>(m->payload), m->payload_len);
  r->messages++;
}

using mqtttest::cid1_up;

// Starts from 0xFF, a value no expectation uses, so a call that writes nothing shows up as a
// failure.
uint8_t status(ymra_mqttsn_handle h) {
  uint8_t st = 0xFF;
  ymra_mqttsn_getClientStatus(h, &st);
  return st;
}

TEST(YmraMqttSn, RulesRetriesAndSleep) {
  testsupport::TempDir dir{"mqttsn_api_"};
  testsupport::Peer gw(std::string("/usr/bin/python3 " SN_GATEWAY " 1885"), dir.path() + "/gateway.log");
  ASSERT_TRUE(gw.wait_output("ready"));
  // Waits for the gateway's DONE line, so that a fault or a publish has been taken up before the
  // next API call is made.
  auto tell = [&](const std::string &line) {
    gw.feed(line + "\n");
    gw.wait_output("DONE " + line);
  };
  Received got;
  EXPECT_EQ(testsupport::run_in_tun_image([&] {
              ASSERT_TRUE(cid1_up());
              ymra_mqttsn_handle h = nullptr;
              ASSERT_EQ(ymra_mqttsn_init(&h, on_event, &got), 0);
              // The same variable is passed again on purpose: init refuses a reference that is not
              // null, and h still serves the rest of the test.
              EXPECT_EQ(ymra_mqttsn_init(&h, on_event, &got), -1) << "the out reference holds a handle";
              uint32_t zero = 0, two = 2;
              int32_t minus = -1;
              ymra_mqttsn_will qos3{1, 3, 0, "w", "m", 1};
              // A null value gives -9 for the timeout and the will but -1 for the PDP handle; a
              // value out of range gives -1.
              const struct {
                uint32_t option;
                void *value;
                int32_t want;
              } refusals[] = {
                  {YMRA_MQTTSN_OPT_SSL, &two, -1},          {YMRA_MQTTSN_OPT_CMD_TIMEOUT, &zero, -1},
                  {YMRA_MQTTSN_OPT_CMD_TIMEOUT, nullptr, -9}, {YMRA_MQTTSN_OPT_KEEPALIVE, &zero, -1},
                  {YMRA_MQTTSN_OPT_CLEAN_SESSION, &two, -1},  {YMRA_MQTTSN_OPT_WILL, &qos3, -1},
                  {YMRA_MQTTSN_OPT_WILL, nullptr, -9},        {YMRA_MQTTSN_OPT_PDP_CID, &minus, -1},
                  {YMRA_MQTTSN_OPT_PDP_HANDLE, nullptr, -1},  {14, &two, -1},
              };
              for (const auto &r : refusals) EXPECT_EQ(ymra_mqttsn_conf(h, 1, r.option, r.value), r.want) << r.option;
              EXPECT_EQ(ymra_mqttsn_connect(h, nullptr), -1) << "no socket yet";

              // Message ids run 1 to 65535, then 1 again.
              h->packet_id = 65534;
              // The counter is set by hand instead of using up 65534 ids: the next one is 65535,
              // and the one after skips 0.
              EXPECT_EQ(ymra_mqttsn_next_packet_id(h), 65535);
              EXPECT_EQ(ymra_mqttsn_next_packet_id(h), 1);

              int32_t cid = 1;
              // Kept short because the two drop cases below leave eight CONNECTs unanswered.
              uint32_t half_second = 500;
              ASSERT_EQ(ymra_mqttsn_conf(h, 1, YMRA_MQTTSN_OPT_PDP_CID, &cid), 0);
              ASSERT_EQ(ymra_mqttsn_conf(h, 1, YMRA_MQTTSN_OPT_CLIENT_ID, (void *)"api-sn"), 0);
              ASSERT_EQ(ymra_mqttsn_conf(h, 1, YMRA_MQTTSN_OPT_CMD_TIMEOUT, &half_second), 0);
              ASSERT_EQ(ymra_mqttsn_socket(h, "10.64.0.1", 1885), 0);
              EXPECT_EQ(status(h), 1);

              // QoS -1 on the open socket: a predefined id goes out, a normal one is refused.
              EXPECT_EQ(ymra_mqttsn_publish(h, 3, 0, 0, 7, nullptr, "x", 0, nullptr), -1);
              // QoS -1 is passed as 3, and the gateway logs it as -1. The fourth argument selects
              // a predefined id (1) or a normal one (0).
              EXPECT_EQ(ymra_mqttsn_publish(h, 3, 0, 1, 7, nullptr, "early", 0, nullptr), 0);
              EXPECT_EQ(ymra_mqttsn_publish(h, 4, 0, 1, 7, nullptr, "x", 0, nullptr), -1);
              EXPECT_EQ(ymra_mqttsn_publish(h, 1, 0, 1, 7, nullptr, "x", 0, nullptr), -1) << "not connected";

              // Three CONNECTs unanswered: the fourth try connects.
              tell("fault drop3");
              // Starts at 9, so the 0 expected below must have been written by the connect.
              uint8_t code = 9;
              EXPECT_EQ(ymra_mqttsn_connect(h, &code), 0);
              EXPECT_EQ(code, 0);
              EXPECT_EQ(status(h), 2);
              EXPECT_EQ(ymra_mqttsn_deinit(h), -1) << "disconnect first";
              // The 3 that publish takes as QoS -1 has no meaning for a subscription.
              EXPECT_EQ(ymra_mqttsn_subscribe(h, 3, 1, nullptr, 1234, nullptr, nullptr), -1) << "QoS 3";
              EXPECT_EQ(ymra_mqttsn_subscribe(h, 0, 1, nullptr, 1234, nullptr, &code), 0);
              tell("pub pre/1234 0 predefined");
              // Waits at most 100 times 20 ms, about two seconds, and stops at the first message.
              for (int i = 0; i < 100 && got.messages == 0; i++) ymra_os_taskSleep(ymra_os_ms2ticks(20));
              // A message on a predefined topic carries the id as decimal text.
              EXPECT_EQ(got.topic, "1234");
              EXPECT_EQ(got.payload, "predefined");
              EXPECT_EQ(ymra_mqttsn_willMsgUpdate(h, "m", 1, nullptr), -100) << "no will stored";

              // Sleep, awake (still asleep), then active again.
              EXPECT_EQ(ymra_mqttsn_sleep(h, 600), 0);
              EXPECT_EQ(status(h), 6);
              EXPECT_EQ(ymra_mqttsn_awake(h), 0);
              EXPECT_EQ(status(h), 6);
              // Waking up fully takes a connect but no new socket: the one opened before the sleep
              // is still in use.
              EXPECT_EQ(ymra_mqttsn_connect(h, &code), 0);
              EXPECT_EQ(status(h), 2);
              EXPECT_EQ(ymra_mqttsn_disconnect(h), 0);
              EXPECT_EQ(status(h), 0);

              // Five CONNECTs unanswered: -7, the socket stays open.
              ASSERT_EQ(ymra_mqttsn_socket(h, "10.64.0.1", 1885), 0);
              tell("fault drop5");
              // Three lost CONNECTs were survived above; five use up all the tries.
              EXPECT_EQ(ymra_mqttsn_connect(h, &code), -7);
              EXPECT_EQ(status(h), 1);
              EXPECT_EQ(ymra_mqttsn_disconnect(h), 0) << "closes the socket without sending";
              EXPECT_EQ(status(h), 0);
              EXPECT_EQ(ymra_mqttsn_deinit(h), 0);
              EXPECT_EQ(ymra_mqttsn_instance_count(), 0u);
            }),
            "");
  const std::string log = gw.output();
  EXPECT_TRUE(mqtttest::has(log, "PUB pre/7 -1 early")) << log;
  size_t dropped = 0;
  // Moving one character past each hit lets the search find the next one.
  for (size_t p = 0; (p = log.find("DROPPED", p)) != std::string::npos; p++) dropped++;
  // Three plus five: a sixth try in the last connect would not change this count, but fewer than
  // five would.
  EXPECT_EQ(dropped, 8u) << log;
  EXPECT_TRUE(mqtttest::has(log, "SLEEP 600") && mqtttest::has(log, "AWAKE api-sn")) << log;
}

}  // namespace
