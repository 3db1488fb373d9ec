// The MQTT module API in the booted image (link 0 on a TUN in the test's
// own namespace) against mosquitto: configuration and its refusals, a
// 3,000-byte payload out through the 1,024-byte transmit buffer and back
// through the receive buffer in pieces at every QoS, and a refused CONNACK
// from the scripted broker, several tasks publishing on one instance at
// once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cid_up.h"
#include "mqtt_api_util.h"
#include "mqttbed.h"
#include "tun_image.h"
#include "ymra_mqtt.h"
#include "ymra_pdp.h"

namespace {

// Gathers what the client's callback reports in one record per test, which the test then compares
// with what it sent. The networked tests bring context 1 up inside the image, open an instance
// with that record as the callback's user word, set the options and only then connect, because
// CONNECT carries the client id and credentials. Brokers and subscribers run outside the image.
// Where a subscriber is used, its output is checked after the image run, as an independent view of
// the same messages.
struct Received {
  std::string topic, payload;
  std::vector<uint8_t> more;  // the more-to-come flag of each piece
  int pieces = 0, messages = 0, disconnects = 0;
  int32_t reason = 0;
};

// The event decides what data points to: the reason code for a disconnect, and a message piece for
// anything else.
void on_event(ymra_mqtt_handle, uint32_t event, uint32_t, void *data, void *user) {
  auto *r = static_cast<Received *>(user);
  if (event == YMRA_MQTT_EVENT_DISCONNECT) {
    r->disconnects++;
    r->reason = *static_cast<int32_t *>(data);
    return;
  }
  const auto *ind = static_cast<ymra_mqtt_msg_ind *>(data);
  // A new message starts when there is no earlier piece or the last one had no more to come, so
  // the topic is taken there only. With flags 1, 1, 0 the fourth piece sets the topic again.
  if (r->more.empty() || !r->more.back()) r->topic.assign(ind->topic, ind->topic_len);
  // Payloads of successive messages are joined without a separator, so the tests compare against
  // one long string.
  r->payload.append(reinterpret_cast<const char *>(ind->payload), ind->payload_len);
  r->more.push_back(ind->more);
  r->pieces++;
  // Counted at the last piece and after its bytes are appended, so a test that waits for the count
  // finds whole messages.
  if (!ind->more) r->messages++;
}

using mqtttest::cid1_up;

// Returns nothing on a time-out: the expectation after the call must check the condition itself.
// The default gives up after 200 sleeps of 50 ms.
void wait_for(const std::function<bool()> &done, int ms = 10000) {
  for (int i = 0; i < ms / 50 && !done(); i++) ymra_os_taskSleep(ymra_os_ms2ticks(50));
}

// The list compare of client records: the whole record counts, its last
// byte too.
TEST(YmraMqtt, HandleCompareTakesTheWholeRecord) {
  static ymra_mqtt_client a{}, b{};
  EXPECT_EQ(0, ymra_mqtt_handle_compare(&a, &b));
  // Only the last byte differs, so a compare that stopped short of the record's end would still
  // return 0.
  reinterpret_cast<uint8_t *>(&b)[sizeof b - 1] = 1;
  EXPECT_EQ(-1, ymra_mqtt_handle_compare(&a, &b));
  EXPECT_EQ(-1, ymra_mqtt_handle_compare(&a, nullptr));
  EXPECT_EQ(-1, ymra_mqtt_handle_compare(nullptr, &a));
}

TEST(YmraMqtt, LongPayloadsBothWaysAtEveryQos) {
  mqtttest::Broker broker;
  Received got;
  // Declared outside the image run because it is started within it, once the client is connected,
  // and read after it.
  std::unique_ptr<mqtttest::Sub> sub;
  EXPECT_EQ(testsupport::run_in_tun_image([&] {
              ASSERT_TRUE(cid1_up());
              ymra_mqtt_handle h = nullptr;
              ASSERT_EQ(ymra_mqtt_init(&h, on_event, &got), 0);
              EXPECT_EQ(ymra_mqtt_init(&h, on_event, &got), -1) << "the out reference holds a handle";
              const uint32_t five = 5, three = 3, zero = 0;
              const uint16_t ka = 0;
              EXPECT_EQ(ymra_mqtt_conf(h, 1, YMRA_MQTT_OPT_PROTOCOL, &three), -1);
              // A missing value has its own code, -9, apart from the -1 of a value out of range.
              EXPECT_EQ(ymra_mqtt_conf(h, 1, YMRA_MQTT_OPT_PROTOCOL, nullptr), -9);
              EXPECT_EQ(ymra_mqtt_conf(h, 1, YMRA_MQTT_OPT_CMD_TIMEOUT, &zero), -1);
              EXPECT_EQ(ymra_mqtt_conf(h, 1, YMRA_MQTT_OPT_KEEPALIVE, &ka), -1);
              // No value argument is passed, so the refusal has to come from the option number
              // alone.
              EXPECT_EQ(ymra_mqtt_conf(h, 1, 18), -1);
              EXPECT_EQ(ymra_mqtt_conf(h, 1, YMRA_MQTT_OPT_PROTOCOL, &five), 0);
              EXPECT_EQ(ymra_mqtt_connect(h, "10.64.0.1", 1883), -1) << "no client id: CONNECT cannot be encoded";
              // Starts at a value the client is not expected to report, so the 0 below shows that
              // the call wrote it.
              uint8_t st = 9;
              EXPECT_EQ(ymra_mqtt_getClientStatus(h, &st), 0);
              EXPECT_EQ(st, 0);
              ASSERT_EQ(ymra_mqtt_conf(h, 1, YMRA_MQTT_OPT_CLIENT_ID, "api1"), 0);
              ASSERT_EQ(ymra_mqtt_conf(h, 1, YMRA_MQTT_OPT_USERNAME, "tester"), 0);
              ASSERT_EQ(ymra_mqtt_conf(h, 1, YMRA_MQTT_OPT_PASSWORD, "secret"), 0);
              // Level 5 keeps the level-4 layout, which a level-5 broker
              // reads as malformed and closes.
              EXPECT_EQ(ymra_mqtt_connect(h, "10.64.0.1", 1883), -8);
              // The same instance is set back to level 4 and connected, which also shows that a
              // failed connect leaves it usable.
              const uint32_t four = 4;
              ASSERT_EQ(ymra_mqtt_conf(h, 1, YMRA_MQTT_OPT_PROTOCOL, &four), 0);
              ASSERT_EQ(ymra_mqtt_connect(h, "10.64.0.1", 0), 0) << "port 0 is 1883";
              EXPECT_EQ(ymra_mqtt_connect(h, "10.64.0.1", 1883), -1) << "already connected";
              // The two lists differ only in the QoS, so the refusal of the second can come from
              // nothing else.
              const ymra_mqtt_topic t[] = {{"big/t", 2, 0, 0}}, bad[] = {{"big/t", 3, 0, 0}};
              EXPECT_EQ(ymra_mqtt_subscribe(h, 3, 1, bad), -1) << "QoS 3";
              ASSERT_EQ(ymra_mqtt_subscribe(h, 3, 1, t), 0);
              // Must be subscribed before the first publish, or it would miss messages that the
              // size check at the end counts.
              sub = std::make_unique<mqtttest::Sub>(broker, "big/t");
              std::string big(3000, '\0');
              for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
              const auto *p = reinterpret_cast<const uint8_t *>(big.data());
              // If this refused publish reached the broker, its 10 bytes would upset the payload
              // and size checks below.
              EXPECT_EQ(ymra_mqtt_publish(h, 3, 0, 7, "big/t", p, 10), -1) << "QoS 3";
              // QoS 0 carries no packet identifier, so 0 is passed; QoS 1 and 2 use 1 and 2.
              for (uint8_t q = 0; q <= 2; q++) EXPECT_EQ(ymra_mqtt_publish(h, q, 0, q ? q : 0, "big/t", p, 3000), 0) << +q;
              wait_for([&] { return got.messages >= 3; });
              EXPECT_EQ(got.messages, 3);
              EXPECT_EQ(got.topic, "big/t");
              EXPECT_EQ(got.payload, big + big + big);
              // Nine is the floor of three pieces for each of the three messages; smaller pieces
              // are allowed.
              EXPECT_GE(got.pieces, 9) << "each message in pieces of at most a receive buffer";
              EXPECT_EQ(ymra_mqtt_ping(h), 0);
              EXPECT_EQ(ymra_mqtt_unsubscribe(h, 4, 1, t), 0);
              EXPECT_EQ(ymra_mqtt_deinit(h), 0) << "a connected instance is disconnected first";
              EXPECT_EQ(got.disconnects, 0) << "no event for a disconnect asked for";
            }),
            "");
  ASSERT_TRUE(sub);
  const std::string big_line = "big/t " + std::string("abcdefghijklmnopqrstuvwxyz").substr(0, 10);
  EXPECT_TRUE(sub->peer.wait_output(big_line)) << sub->peer.output().substr(0, 200);
  // Three copies, each of 3,000 bytes and its topic.
  EXPECT_EQ(sub->peer.output().size(), 3u * (6 + 3000 + 1)) << sub->peer.output().size();
}

TEST(YmraMqtt, RefusedConnackAndALostBroker) {
  testsupport::TempDir d{"mqttapi_"};
  testsupport::Peer refusing("/usr/bin/python3 " FAULT_BROKER " 1884 connack5", d.path() + "/fault.log");
  ASSERT_TRUE(refusing.wait_output("ready"));
  // Held by pointer so that the test can end the broker while the client is connected to it.
  auto broker = std::make_unique<mqtttest::Broker>();
  Received got;
  EXPECT_EQ(testsupport::run_in_tun_image([&] {
              ASSERT_TRUE(cid1_up());
              ymra_mqtt_handle h = nullptr;
              ASSERT_EQ(ymra_mqtt_init(&h, on_event, &got), 0);
              ASSERT_EQ(ymra_mqtt_conf(h, 1, YMRA_MQTT_OPT_CLIENT_ID, "api2"), 0);
              // The refusal must leave the instance open but unconnected: the same handle is given
              // credentials below and connects to the other broker.
              EXPECT_EQ(ymra_mqtt_connect(h, "10.64.0.1", 1884), -55);
              uint8_t st = 9;
              EXPECT_EQ(ymra_mqtt_getClientStatus(h, &st), 0);
              EXPECT_EQ(st, 0);
              ASSERT_EQ(ymra_mqtt_conf(h, 1, YMRA_MQTT_OPT_USERNAME, "tester"), 0);
              ASSERT_EQ(ymra_mqtt_conf(h, 1, YMRA_MQTT_OPT_PASSWORD, "secret"), 0);
              ASSERT_EQ(ymra_mqtt_connect(h, "10.64.0.1", 1883), 0);
              broker.reset();  // the broker goes away
              wait_for([&] { return got.disconnects > 0; });
              // The count covers the whole test, so it also shows that the refused CONNACK raised
              // no event.
              EXPECT_EQ(got.disconnects, 1);
              EXPECT_EQ(got.reason, MQTT_CODE_ERROR_NETWORK);
              EXPECT_EQ(ymra_mqtt_getClientStatus(h, &st), 0);
              EXPECT_EQ(st, 0);
              EXPECT_EQ(ymra_mqtt_publish(h, 0, 0, 0, "x", reinterpret_cast<const uint8_t *>("y"), 1), -1);
              EXPECT_EQ(ymra_mqtt_deinit(h), 0);
              // An open instance without a connection answers 0 with status 0, as above; after
              // deinit the call itself fails.
              EXPECT_EQ(ymra_mqtt_getClientStatus(h, &st), -1) << "not an open instance";
            }),
            "");
}

// A disconnect or deinit while the ping task waits for a PINGRESP that
// never comes: the core's locks and the instance go only once the ping
// task is out of them. Each round ends at a different point of the ping.
TEST(YmraMqtt, DisconnectWhileThePingTaskWaits) {
  testsupport::TempDir d{"mqttping_"};
  testsupport::Peer silent("/usr/bin/python3 " FAULT_BROKER " 1885 no_pingresp", d.path() + "/fault.log");
  ASSERT_TRUE(silent.wait_output("ready"));
  Received got;
  EXPECT_EQ(testsupport::run_in_tun_image([&] {
              ASSERT_TRUE(cid1_up());
              const uint16_t ka = 1;
              // The ping goes out about 1 s after the connect and may wait 3 s for its answer. The
              // sleeps below last 1.0 to 1.4 s over the rounds, so each disconnect comes long
              // before that wait would time out.
              const uint32_t timeout = 3000;
              for (int round = 0; round < 5; round++) {
                ymra_mqtt_handle h = nullptr;
                ASSERT_EQ(ymra_mqtt_init(&h, on_event, &got), 0);
                ASSERT_EQ(ymra_mqtt_conf(h, 1, YMRA_MQTT_OPT_CLIENT_ID, "pinger"), 0);
                ASSERT_EQ(ymra_mqtt_conf(h, 1, YMRA_MQTT_OPT_KEEPALIVE, &ka), 0);
                ASSERT_EQ(ymra_mqtt_conf(h, 1, YMRA_MQTT_OPT_CMD_TIMEOUT, &timeout), 0);
                // The first connection is ended by a disconnect and the second by the deinit, so
                // both ways meet a waiting ping, and the instance is also reused after the first.
                for (int again = 0; again < 2; again++) {
                  ASSERT_EQ(ymra_mqtt_connect(h, "10.64.0.1", 1885), 0) << round;
                  // The keep-alive fires after 1 s; the ping then waits.
                  ymra_os_taskSleep(ymra_os_ms2ticks(1000 + 100 * round));
                  if (again == 0) {
                    EXPECT_EQ(ymra_mqtt_disconnect(h), 0) << round;
                  }
                }
                EXPECT_EQ(ymra_mqtt_deinit(h), 0) << "disconnects the second connection";
              }
              EXPECT_EQ(ymra_mqtt_instance_count(), 0u);
              // A ping time-out reported as a lost connection would show up here.
              EXPECT_EQ(got.disconnects, 0) << "every disconnect was asked for";
            }),
            "");
}

// Several tasks keep QoS 1 and QoS 2 publishes in flight on one instance,
// each with its own packet identifiers, while the broker sends the same
// messages back to the instance: every acknowledgement reaches the task
// that waits for it (whichever task read it), every message arrives once,
// and each task's messages keep their order.
struct Publisher {
  // One task's share of the work: k selects its texts, packet identifiers and QoS. The task alone
  // counts failures, and the test reads them after the task has been reaped.
  ymra_mqtt_handle h;
  int k, failures;
  YMRA_OS_TASK_HANDLE task;
  YMRA_OS_SEM_HANDLE done;
};
constexpr int kPublishers = 6, kEach = 20;

// The semicolon ends the number: without it m1-1 would also be found inside m1-10, and the search
// for duplicates would fail wrongly.
std::string message_of(int k, int i) { return "m" + std::to_string(k) + "-" + std::to_string(i) + ";"; }

void publisher_task(uintptr_t arg) {
  auto *p = reinterpret_cast<Publisher *>(arg);
  for (int i = 0; i < kEach; i++) {
    const std::string m = message_of(p->k, i);
    // Task 0 uses 1 to 20 and task 5 uses 501 to 520, so no identifier is 0 or shared by two
    // tasks. Keep kEach at 100 or less, or the ranges overlap.
    const auto id = static_cast<uint16_t>(p->k * 100 + i + 1);
    // Even tasks publish at QoS 1 and odd ones at QoS 2, so both kinds of handshake are in flight
    // together.
    if (ymra_mqtt_publish(p->h, static_cast<uint8_t>(1 + p->k % 2), 0, id, "many/t",
                          reinterpret_cast<const uint8_t *>(m.data()), static_cast<uint32_t>(m.size())) != 0)
      p->failures++;
  }
  // Given last, after the final write to the record, because the test waits on it before reading
  // the failures.
  ymra_os_sem_put(p->done);
}

TEST(YmraMqtt, SeveralTasksKeepPublishesInFlightOnOneInstance) {
  mqtttest::Broker broker;
  mqtttest::Sub sub(broker, "many/t");
  Received got;
  Publisher pubs[kPublishers]{};
  EXPECT_EQ(testsupport::run_in_tun_image([&] {
              ASSERT_TRUE(cid1_up());
              ymra_mqtt_handle h = nullptr;
              ASSERT_EQ(ymra_mqtt_init(&h, on_event, &got), 0);
              ASSERT_EQ(ymra_mqtt_conf(h, 1, YMRA_MQTT_OPT_CLIENT_ID, "many"), 0);
              ASSERT_EQ(ymra_mqtt_conf(h, 1, YMRA_MQTT_OPT_USERNAME, "tester"), 0);
              ASSERT_EQ(ymra_mqtt_conf(h, 1, YMRA_MQTT_OPT_PASSWORD, "secret"), 0);
              ASSERT_EQ(ymra_mqtt_connect(h, "10.64.0.1", 1883), 0);
              // Subscribed at QoS 1, so the QoS 2 publishes come back at QoS 1 as well.
              const ymra_mqtt_topic t[] = {{"many/t", 1, 0, 0}};
              ASSERT_EQ(ymra_mqtt_subscribe(h, 1, 1, t), 0);
              // All records and semaphores are ready before the first task starts, which keeps the
              // starts close together so that the publishes overlap.
              for (int k = 0; k < kPublishers; k++) {
                pubs[k].h = h;
                pubs[k].k = k;
                pubs[k].done = mqttapi::make_sem("many_done", 0, "attr", "init");
                ASSERT_TRUE(pubs[k].done);
              }
              for (Publisher &p : pubs) {
                p.task = mqttapi::make_task("many_pub", 200, publisher_task, reinterpret_cast<uintptr_t>(&p));
                ASSERT_TRUE(p.task);
              }
              for (Publisher &p : pubs) {
                EXPECT_EQ(mqttapi::reap_task(p.task, p.done), RTOS_COMPLETED) << p.k;
                EXPECT_EQ(p.failures, 0) << p.k;
                ymra_os_sem_deinit(p.done);
              }
              wait_for([&] { return got.messages >= kPublishers * kEach; });
              EXPECT_EQ(got.messages, kPublishers * kEach);
              EXPECT_EQ(ymra_mqtt_deinit(h), 0);
            }),
            "");
  std::string all;
  for (int k = 0; k < kPublishers; k++)
    for (int i = 0; i < kEach; i++) all += message_of(k, i);
  ASSERT_TRUE(sub.peer.wait_output(message_of(kPublishers - 1, kEach - 1)));
  // The same checks run on the client's own echo and on the outside subscriber's lines; the topic
  // and newline around each message there do not disturb the search.
  for (const std::string &seen : {got.payload, sub.peer.output()}) {
    for (int k = 0; k < kPublishers; k++) {
      size_t at = 0;
      for (int i = 0; i < kEach; i++) {
        const std::string m = message_of(k, i);
        // Searching from the task's previous message proves the order within that task only;
        // messages of different tasks may interleave freely.
        const size_t p = seen.find(m, at);
        ASSERT_NE(p, std::string::npos) << m << " in order in\n" << seen.substr(0, 400);
        EXPECT_EQ(seen.find(m, p + 1), std::string::npos) << m << " once";
        at = p;
      }
    }
  }
  // Each message was found above, so an equal length rules out extra or torn bytes in the echo.
  EXPECT_EQ(got.payload.size(), all.size());
}

}  // namespace
