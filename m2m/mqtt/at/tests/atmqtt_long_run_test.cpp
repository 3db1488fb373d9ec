// A long run of the AT MQTT client against mosquitto: LONG_RUN_CYCLES
// (default 200) cycles of #MQCONN and #MQDISC on instance 1, every tenth
// with a subscription and a message published to it and read back (the
// receive task, the message store), end with the image's shared resources
// where the first cycle left them: heap, module-API pool, memory items,
// timers, threads, sockets.
#include <gtest/gtest.h>

#include <string>

#include "at_test_commands.h"
#include "mqttbed.h"
#include "resource_counts.h"

namespace {

using mqtttest::has;

TEST(AtMqttLongRun, ConnectDisconnectCyclesGiveBackWhatTheyTake) {
  mqtttest::Bed bed("", [] { attest::register_on_own_task("#TRES", testsupport::tres); });
  ASSERT_TRUE(bed.tun.ok);
  ASSERT_TRUE(bed.up());
  attest::AtPty &at = bed.at;
  ASSERT_TRUE(has(at.command("AT#MQEN=1,1\r"), "\r\nOK\r\n"));
  ASSERT_TRUE(has(at.command("AT#MQCFG=1,\"10.64.0.1\",1883,1\r"), "\r\nOK\r\n"));
  auto cycle = [&](int i) {
    ASSERT_TRUE(has(at.command("AT#MQCONN=1,\"cycler\",\"tester\",\"secret\"\r", 20000), "\r\nOK\r\n"))
        << "cycle " << i << bed.broker.log();
    if (i % 10 == 0) {
      ASSERT_TRUE(has(at.command("AT#MQSUB=1,\"lr/t\"\r", 15000), "\r\nOK\r\n")) << "cycle " << i;
      mqtttest::pub("-t lr/t -m m" + std::to_string(i) + " -q 1");
      const std::string ring = at.expect(",lr/t,", 10000);
      const size_t at_ring = ring.find("#MQRING: 1,");
      ASSERT_NE(at_ring, std::string::npos) << "cycle " << i << ": " << ring;
      const std::string slot = ring.substr(at_ring + 11, ring.find(',', at_ring + 11) - at_ring - 11);
      ASSERT_TRUE(has(at.command("AT#MQREAD=1," + slot + "\r"), "\r\nm" + std::to_string(i) + "\r\n"))
          << "cycle " << i;
    }
    ASSERT_TRUE(has(at.command("AT#MQDISC=1\r", 15000), "\r\nOK\r\n")) << "cycle " << i;
  };
  testsupport::expect_cycles_give_back(at, cycle);
}

}  // namespace
