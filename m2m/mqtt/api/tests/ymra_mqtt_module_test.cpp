// The MQTT client from an application's side: examples/mqttapp in the
// booted image (link 0 on a TUN in the test's own namespace) connects
// through the router to mosquitto, subscribes, publishes a 3,000-byte
// message at QoS 0, 1 and 2 and reads each back through its receive area,
// disconnects and deinitialises; a mosquitto_sub sees the three messages.
// The instance it leaves open is released when the module is stopped.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "hw/hw.h"
#include "listed_module.h"
#include "mqttbed.h"
#include "rtos/rtos_module.h"
#include "tun_image.h"
#include "ymra_mqtt.h"
#include "ymra_mqttsn.h"
#include "zelt_txm.h"

namespace {

// Judges the sample application by its console text, since it runs as a separate module and
// reports its steps only there. The test starts the far ends first, then the module, and polls the
// console until the application ends. It then checks the steps in order, stops the module and
// watches both instance counts fall to zero. What the outside subscriber printed is compared last,
// after the image run.
std::string console() {
  std::string s(hw_console_snapshot(nullptr, 0) + 1, '\0');
  hw_console_snapshot(s.data(), s.size());
  return s;
}

bool wait_for(const std::function<bool()> &done, uint32_t ms) {
  // Checks before each 10 ms sleep and once more at the end, so a condition met during the last
  // sleep still counts; below 10 ms it is a single check.
  for (uint32_t i = 0; i < ms / 10 && !done(); i++) zelt_sleep_timetick(10 * hw::kCounterTicksPerMs);
  return done();
}

TEST(MqttModule, SampleApplicationExchangesMessagesThroughTheRouter) {
  mqtttest::Broker broker;
  mqtttest::Sub sub(broker, "app/echo");
  testsupport::Peer gateway(std::string("/usr/bin/python3 " SN_GATEWAY " 1885"), broker.dir() + "/gateway.log");
  ASSERT_TRUE(gateway.wait_output("ready"));
  EXPECT_EQ(testsupport::run_in_tun_image([&] {
              testsupport::start_listed_module(MQTTAPP_MODULE_IMAGE, "mqttapp.bin");
              // Either closing line ends the wait, so a failed run is reported at once and not
              // after the full minute.
              ASSERT_TRUE(wait_for(
                  [] {
                    const std::string c = console();
                    return mqtttest::has(c, "mqttapp: done") || mqtttest::has(c, "mqttapp: FAILED");
                  },
                  60000))
                  << console();
              const std::string log = console();
              EXPECT_FALSE(mqtttest::has(log, "mqttapp: FAILED")) << log;
              const std::string steps[] = {
                  "mqttapp: cid 1 up",
                  "mqttapp: refused option -1",  // the PDP handle is a firmware reference
                  "mqttapp: connected 1",
                  "mqttapp: subscribed",
                  "mqttapp: qos 0 echo 3000 same 1",
                  "mqttapp: qos 1 echo 3000 same 1",
                  "mqttapp: qos 2 echo 3000 same 1",
                  "mqttapp: publish qos 3 -1",
                  "mqttapp: disconnected 0",
                  "mqttapp: stale handle -1",
                  "mqttapp: kept 1",
                  "mqttapp: sn connected 2",
                  "mqttapp: sn registered 33",
                  "mqttapp: sn subscribed 33",
                  "mqttapp: sn echo snhello type 0",
                  "mqttapp: sn qos -1 normal -1",
                  "mqttapp: sn disconnected 0",
                  "mqttapp: sn kept 1",
                  "mqttapp: done",
              };
              size_t at = 0;
              for (const std::string &s : steps) {
                const size_t p = log.find(s, at);
                EXPECT_NE(std::string::npos, p) << s << "\n" << log;
                // The next search starts at this match, which enforces the order. A missing step
                // leaves the position alone, so the steps after it are still checked.
                if (p != std::string::npos) at = p;
              }
              EXPECT_EQ(ymra_mqtt_instance_count(), 1u) << "the kept instance";
              EXPECT_EQ(ymra_mqttsn_instance_count(), 1u) << "the kept MQTT-SN instance";
              rtos_module_instance *m = oem_app_instance(ZELT_MODULE_SOURCE_FS, 0);
              ASSERT_NE(m, nullptr);
              // Stopping the module runs the router's release for what it still holds, which
              // disconnects where the client asks for it and then deinitialises. The counts are
              // polled because this may end after the call returns.
              rtos_module_stop(m);
              EXPECT_TRUE(wait_for([] { return ymra_mqtt_instance_count() == 0 && ymra_mqttsn_instance_count() == 0; },
                                   10000))
                  << "a stopped module's instances are released";
            }),
            "");
  std::string seen;
  // Refreshes the output on each pass and gives up after about 5 s; the count below then reports
  // what is missing.
  for (int i = 0; i < 50 && (seen = sub.peer.output(), std::count(seen.begin(), seen.end(), '\n') < 3); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(std::count(seen.begin(), seen.end(), '\n'), 3) << seen;
  std::string payload(3000, '\0');
  // Must match the application's own pattern. The bytes run a, h, o, v, c and repeat after 26, so
  // a shifted copy does not compare equal.
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>('a' + (i * 7) % 26);
  EXPECT_TRUE(mqtttest::has(seen, "app/echo " + payload + "\n")) << seen.substr(0, 200);
}

}  // namespace
