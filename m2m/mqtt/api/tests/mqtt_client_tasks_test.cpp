// Several tasks publishing at QoS 1 on one client record at once beside a
// receive task that waits for messages with a short time-out (as the
// module API's does), over a network interface that answers every PUBLISH
// with its PUBACK and hands the client its bytes one at a time, some of
// them late: the task that holds the receive lock is often part-way
// through a packet when the receive task gives up waiting for the lock and
// starts its next wait. Every publish must get its own acknowledgement;
// no reader may see a torn packet.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>

#include "mqtt_api_util.h"
#include "mqtt_client.h"
#include "tun_image.h"
#include "ymra_os.h"

namespace {

// The far end: PUBACKs for the QoS 1 PUBLISHes written, read back a byte
// per call.
struct Peer {
  std::mutex m;
  std::string written;
  std::deque<uint8_t> answer;
  uint32_t reads = 0;
};
Peer g_peer;
// A late byte comes after longer than the receive task waits for the lock.
constexpr uint32_t kLateMs = 20;
constexpr int32_t kReceiveWaitMs = 5;

int32_t net_connect(void *, const char *, uint16_t, int32_t) { return 0; }
int32_t net_disconnect(void *) { return 0; }

// Whole packets only; remaining lengths below 128, as the test sends.
int32_t net_write(void *, const uint8_t *buf, int32_t len, int32_t) {
  std::lock_guard<std::mutex> g(g_peer.m);
  std::string &w = g_peer.written;
  w.append(reinterpret_cast<const char *>(buf), static_cast<size_t>(len));
  while (w.size() >= 2 && w.size() >= 2u + static_cast<uint8_t>(w[1])) {
    const auto type = static_cast<uint8_t>(w[0]);
    if ((type >> 4) == MQTT_PACKET_TYPE_PUBLISH && ((type >> 1) & 3) == 1) {
      const size_t topic = static_cast<uint8_t>(w[2]) << 8 | static_cast<uint8_t>(w[3]);
      for (uint8_t b : {uint8_t(0x40), uint8_t(2), uint8_t(w[4 + topic]), uint8_t(w[5 + topic])})
        g_peer.answer.push_back(b);
    }
    w.erase(0, 2u + static_cast<uint8_t>(w[1]));
  }
  return len;
}

int32_t net_read(void *, uint8_t *buf, int32_t len, int32_t timeout_ms) {
  if (len < 1) return MQTT_CODE_ERROR_BAD_ARG;
  for (int32_t waited = 0;; waited++) {
    bool got = false, late = false;
    {
      std::lock_guard<std::mutex> g(g_peer.m);
      if (!g_peer.answer.empty()) {
        buf[0] = g_peer.answer.front();
        g_peer.answer.pop_front();
        got = true;
        // Every third byte comes late, at a different place in each
        // 4-byte PUBACK: the reader stays inside its packet while the
        // other tasks run.
        late = g_peer.reads++ % 3 == 1;
      }
    }
    if (got) {
      if (late) ymra_os_taskSleep(ymra_os_ms2ticks(kLateMs));
      return 1;
    }
    if (waited >= timeout_ms) return MQTT_CODE_ERROR_TIMEOUT;
    ymra_os_taskSleep(ymra_os_ms2ticks(1));
  }
}

constexpr int kTasks = 4, kEach = 40;

struct Receiver {
  MqttClient *c;
  volatile bool stop;
  YMRA_OS_TASK_HANDLE task;
  YMRA_OS_SEM_HANDLE done;
};

void receive_task(uintptr_t arg) {
  auto *r = reinterpret_cast<Receiver *>(arg);
  while (!r->stop) MqttClient_WaitMessage(r->c, kReceiveWaitMs);
  ymra_os_sem_put(r->done);
}

struct Publisher {
  MqttClient *c;
  int k, failures;
  int32_t first_error;
  YMRA_OS_TASK_HANDLE task;
  YMRA_OS_SEM_HANDLE done;
};

void publisher_task(uintptr_t arg) {
  auto *p = reinterpret_cast<Publisher *>(arg);
  static const char kTopic[] = "t";
  for (int i = 0; i < kEach; i++) {
    const std::string payload = "p" + std::to_string(p->k) + "-" + std::to_string(i);
    MqttPublish m{};
    m.qos = 1;
    m.packet_id = static_cast<uint16_t>(p->k * 1000 + i + 1);
    m.topic_name = kTopic;
    m.buffer = reinterpret_cast<uint8_t *>(const_cast<char *>(payload.data()));
    m.total_len = static_cast<uint32_t>(payload.size());
    const int32_t rc = MqttClient_Publish(p->c, &m);
    if (rc != 0 && p->failures++ == 0) p->first_error = rc;
  }
  ymra_os_sem_put(p->done);
}

TEST(MqttClientTasks, QoS1PublishesFromSeveralTasksEachGetTheirAcknowledgement) {
  EXPECT_EQ(testsupport::run_in_tun_image([] {
              static MqttClient c{};
              static uint8_t tx[256], rx[256];
              static MqttNet net{};
              net.connect = net_connect;
              net.read = net_read;
              net.write = net_write;
              net.disconnect = net_disconnect;
              ASSERT_EQ(MqttClient_Init(&c, &net, nullptr, tx, sizeof tx, rx, sizeof rx, 5000), 0);
              Publisher pubs[kTasks]{};
              for (int k = 0; k < kTasks; k++) {
                pubs[k].c = &c;
                pubs[k].k = k;
                pubs[k].done = mqttapi::make_sem("pub_done", 0, "attr", "init");
                ASSERT_TRUE(pubs[k].done);
              }
              static Receiver r{};
              r.c = &c;
              r.done = mqttapi::make_sem("recv_done", 0, "attr", "init");
              ASSERT_TRUE(r.done);
              r.task = mqttapi::make_task("recv", 200, receive_task, reinterpret_cast<uintptr_t>(&r));
              ASSERT_TRUE(r.task);
              for (Publisher &p : pubs) {
                p.task = mqttapi::make_task("pub", 200, publisher_task, reinterpret_cast<uintptr_t>(&p));
                ASSERT_TRUE(p.task);
              }
              for (Publisher &p : pubs) {
                EXPECT_EQ(mqttapi::reap_task(p.task, p.done), RTOS_COMPLETED) << p.k;
                EXPECT_EQ(p.failures, 0) << "task " << p.k << " first error " << p.first_error;
                ymra_os_sem_deinit(p.done);
              }
              r.stop = true;
              EXPECT_EQ(mqttapi::reap_task(r.task, r.done), RTOS_COMPLETED);
              ymra_os_sem_deinit(r.done);
              EXPECT_EQ(c.fault, 0) << "no torn packet ended the connection";
              std::lock_guard<std::mutex> g(g_peer.m);
              EXPECT_TRUE(g_peer.answer.empty()) << g_peer.answer.size() << " bytes left unread";
              MqttClient_DeInit(&c);
            }),
            "");
}

}  // namespace
