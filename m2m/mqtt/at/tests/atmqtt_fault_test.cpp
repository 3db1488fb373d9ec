// Faulty brokers: instance 1 against the scripted broker (fault_broker.py on
// port 1884), one fault at a time, while instance 2 stays connected to
// mosquitto. Each ends with its answer or the DISCONNECT line, and the
// image and instance 2 go on.
#include "mqttbed.h"

namespace {

using mqtttest::Bed;
using mqtttest::has;

struct Case {
  const char *fault;
  const char *line;    // typed once connected; null: the connect is the step
  const char *answer;  // in the line's answer (or the connect's)
  bool dropped;        // "#MQCONN: 1,DISCONNECT" follows
};

TEST(AtMqttFaults, MalformedAndMisbehavingBrokers) {
  Bed bed;
  ASSERT_TRUE(bed.tun.ok);
  ASSERT_TRUE(bed.up());
  attest::AtPty &at = bed.at;
  ASSERT_TRUE(bed.connect(2, "steady"));
  EXPECT_TRUE(has(at.command("AT#MQSUB=2,\"s/t\"\r", 15000), "\r\nOK\r\n"));
  ASSERT_TRUE(has(at.command("AT#MQEN=1,1\r"), "\r\nOK\r\n"));
  ASSERT_TRUE(has(at.command("AT#MQCFG=1,\"10.64.0.1\",1884,1\r"), "\r\nOK\r\n"));
  ASSERT_TRUE(has(at.command("AT#MQTCFG=1,2\r"), "\r\nOK\r\n"));

  const Case cases[] = {
      {"remain4", "AT#MQSUB=1,\"a\"\r", "", true},  // four length bytes
      {"remain5", "AT#MQSUB=1,\"a\"\r", "", true},
      {"cut", "AT#MQSUB=1,\"a\"\r", "", true},  // closed inside a packet
      {"topic_past", "AT#MQSUB=1,\"a\"\r", "", true},
      {"id_past", "AT#MQSUB=1,\"a\"\r", "", true},
      {"connect", "AT#MQSUB=1,\"a\"\r", "", true},    // a CONNECT sent by the broker
      {"subscribe", "AT#MQSUB=1,\"a\"\r", "", true},  // a SUBSCRIBE sent by the broker
      {"long_suback", "AT#MQSUB=1,\"a\"\r", "", true},  // longer than the receive buffer
      {"short_puback", "AT#MQSUB=1,\"a\"\r", "", true},
      {"suback_id", "AT#MQSUB=1,\"a\"\r", "+CME ERROR: 1106", false},
      {"puback_id", "AT#MQPUBS=1,\"a\",0,1,\"m\"\r", "+CME ERROR: 1105", false},
      {"pubcomp_id", "AT#MQPUBS=1,\"a\",0,2,\"m\"\r", "+CME ERROR: 1105", false},
      {"connack1", nullptr, "+CME ERROR: 1103", false},
      {"connack5", nullptr, "+CME ERROR: 1103", false},
      {"no_pingresp", nullptr, "\r\nOK\r\n", true},  // keep-alive of 1 s, no answer
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fault);
    testsupport::Peer broker(std::string("/usr/bin/python3 " FAULT_BROKER " 1884 ") + c.fault,
                             bed.broker.dir() + "/fault_" + c.fault + ".log");
    ASSERT_TRUE(broker.wait_output("ready"));
    const bool ping = std::string(c.fault) == "no_pingresp";
    at.command(ping ? "AT#MQCFG2=1,1,1\r" : "AT#MQCFG2=1,60,1\r");
    const std::string conn = at.command("AT#MQCONN=1,\"f\",\"\",\"\"\r", 15000);
    if (!c.line) {
      EXPECT_TRUE(has(conn, c.answer)) << conn;
    } else {
      ASSERT_TRUE(has(conn, "\r\nOK\r\n")) << conn;
      const std::string r = at.command(c.line, 15000);
      EXPECT_TRUE(has(r, c.answer)) << r;
    }
    if (c.dropped) {
      const std::string d = at.expect("#MQCONN: 1,DISCONNECT\r\n", 15000);
      EXPECT_TRUE(has(d, "#MQCONN: 1,DISCONNECT\r\n")) << d;
    } else if (c.line) {
      EXPECT_TRUE(has(at.command("AT#MQDISC=1\r", 15000), "\r\nOK\r\n"));
    }
    const std::string st = at.command("AT#MQCONN?\r");
    EXPECT_TRUE(has(st, "#MQCONN: 1,0\r\n") && has(st, "#MQCONN: 2,1\r\n")) << st;
  }
  // Instance 2 still receives.
  mqtttest::pub("-t s/t -m fine -q 1");
  EXPECT_TRUE(has(at.expect("#MQRING: 2,", 10000), "#MQRING: 2,"));
}

// Thirty unread messages over both instances fill the store: the next
// arrival is "#MQRING: 0"; a read frees its id for the next one.
TEST(AtMqttFaults, FullStoreAnnouncesZero) {
  Bed bed;
  ASSERT_TRUE(bed.tun.ok);
  ASSERT_TRUE(bed.up());
  attest::AtPty &at = bed.at;
  ASSERT_TRUE(bed.connect(1, "one"));
  ASSERT_TRUE(bed.connect(2, "two"));
  EXPECT_TRUE(has(at.command("AT#MQSUB=1,\"f/1\"\r", 15000), "\r\nOK\r\n"));
  EXPECT_TRUE(has(at.command("AT#MQSUB=2,\"f/2\"\r", 15000), "\r\nOK\r\n"));
  // One at a time, so the ids follow the order of publication.
  for (int i = 0; i < 30; i++) {
    const std::string inst = i % 2 ? "2" : "1", n = std::to_string(i);
    mqtttest::pub("-q 1 -m m" + n + " -t f/" + inst);
    const std::string ring = "#MQRING: " + inst + "," + std::to_string(i + 1) + ",f/" + inst + ",";
    ASSERT_TRUE(has(at.expect(ring, 10000), ring)) << ring;
  }
  mqtttest::pub("-q 1 -m over -t f/1");
  EXPECT_TRUE(has(at.expect("#MQRING: 0\r\n", 10000), "#MQRING: 0\r\n"));
  EXPECT_TRUE(has(at.command("AT#MQREAD?\r"), "#MQREAD: 1,15\r\n\r\n#MQREAD: 2,15\r\n"));
  EXPECT_TRUE(has(at.command("AT#MQREAD=2,4\r"), "<<<\r\nm3\r\n"));
  mqtttest::pub("-q 1 -m next -t f/1");
  EXPECT_TRUE(has(at.expect("#MQRING: 1,4,f/1,4\r\n", 10000), "#MQRING: 1,4,f/1,4\r\n"));
  // Disabling frees an instance's messages and their ids.
  EXPECT_TRUE(has(at.command("AT#MQDISC=2\r", 15000), "\r\nOK\r\n"));
  EXPECT_TRUE(has(at.command("AT#MQEN=2,0\r"), "\r\nOK\r\n"));
  EXPECT_TRUE(has(at.command("AT#MQEN=2,1\r"), "\r\nOK\r\n"));
  EXPECT_TRUE(has(at.command("AT#MQREAD?\r"), "#MQREAD: 2,0\r\n"));
  EXPECT_TRUE(has(at.command("AT#MQDISC=1\r", 15000), "\r\nOK\r\n"));
}

}  // namespace
