// The #MQ commands typed on UART1 of the in-process image against
// mosquitto in the test's own network namespace (link 0 on a TUN: Linux
// 10.64.0.1, the module 10.64.0.2 once cid 1 is up), with mosquitto_pub
// and mosquitto_sub as the other clients, and a scripted broker for the
// faults.
#include "mqttbed.h"

namespace {

using mqtttest::Bed;
using mqtttest::has;
using mqtttest::pub;
using mqtttest::Sub;

TEST(AtMqtt, SettingsTestRepliesAndRefusals) {
  attest::AtPty at;
  ASSERT_TRUE(at.ok());
  at.command("AT+CMEE=1\r");
  const struct {
    const char *line, *answer;
  } cases[] = {
      {"AT#MQEN?\r", "#MQEN: 1,0\r\n\r\n#MQEN: 2,0\r\n\r\nOK"},
      {"AT#MQCFG?\r", "AT#MQCFG?\r\r\nOK\r\n"},
      {"AT#MQEN=1\r", "+CME ERROR: 3"},
      {"AT#MQEN=3,1\r", "+CME ERROR: 3"},
      {"AT#MQEN=1,2\r", "+CME ERROR: 3"},
      {"AT#MQCFG=1,\"broker\",1883,1\r", "+CME ERROR: 3"},  // not enabled
      {"AT#MQEN=1,1\r", "\r\nOK\r\n"},
      {"AT#MQEN=1,1\r", "+CME ERROR: 3"},
      {"AT#MQCFG?\r", "#MQCFG: 1,\"\",,,0\r\n"},
      {"AT#MQCFG=1,\"broker\",65536,1\r", "+CME ERROR: 3"},
      {"AT#MQCFG=1,\"\",1883,1\r", "+CME ERROR: 3"},
      {"AT#MQCFG=1,\"broker\",1883,7\r", "+CME ERROR: 3"},
      {"AT#MQCFG=1,\"broker\",1883,1,2\r", "+CME ERROR: 3"},
      {"AT#MQCFG2=1,0,1\r", "+CME ERROR: 3"},
      {"AT#MQCFG2=1,3601,1\r", "+CME ERROR: 3"},
      {"AT#MQCFG2=1,3600,0\r", "\r\nOK\r\n"},
      {"AT#MQCFG2?\r", "#MQCFG2: 1,3600,0\r\n"},
      {"AT#MQTCFG=1,0\r", "+CME ERROR: 3"},
      {"AT#MQTCFG=1,61\r", "+CME ERROR: 3"},
      {"AT#MQTCFG=1,60\r", "\r\nOK\r\n"},
      {"AT#MQTCFG?\r", "#MQTCFG: 1,60\r\n"},
      {"AT#MQWCFG=1,1,0,1,\"t\"\r", "+CME ERROR: 3"},
      {"AT#MQWCFG=1,1,0,1,\"w/t\",\"bye\"\r", "\r\nOK\r\n"},
      {"AT#MQWCFG?\r", "#MQWCFG: 1,1,0,1,w/t,bye\r\n"},
      {"AT#MQWCFG=1,1,0,3,\"w/t\",\"bye\"\r", "+CME ERROR: 1102"},  // QoS 3 refused by the client
      {"AT#MQWCFG=1,0\r", "\r\nOK\r\n"},
      {"AT#MQWCFG?\r", "#MQWCFG: 1,0\r\n"},
      {"AT#MQCONN?\r", "#MQCONN: 1,0\r\n"},
      {"AT#MQDISC=1\r", "+CME ERROR: 1104"},
      {"AT#MQSUB=1,\"a\"\r", "+CME ERROR: 1106"},
      {"AT#MQUNS=1,\"a\"\r", "+CME ERROR: 1107"},
      {"AT#MQPUBS=1,\"a\",0,0,\"m\"\r", "+CME ERROR: 1105"},
      {"AT#MQPUBS=1,\"a\",2,0,\"m\"\r", "+CME ERROR: 3"},
      {"AT#MQPUBS=1,\"a\",0,10,\"m\"\r", "+CME ERROR: 3"},
      {"AT#MQREAD?\r", "#MQREAD: 1,0\r\n"},
      {"AT#MQREAD=1,1\r", "+CME ERROR: 3"},
      {"AT#MQDISC?\r", "\r\nERROR\r\n"},
      {"AT#MQPUBS?\r", "\r\nERROR\r\n"},
      {"AT#MQEN=?\r", "#MQEN: (1-2),(0-1)\r\n"},
      {"AT#MQCFG=?\r", "#MQCFG: (1-2),512,(1-65535),(1-6),(0-1)\r\n"},
      {"AT#MQPUBS=?\r", "#MQPUBS: (1-2),256,(0-1),(0-2),65536\r\n"},
      {"AT#MQREAD=?\r", "#MQREAD: (1-2),(1-30)\r\n"},
      {"AT#MQCONN=?\r", "#MQCONN: (1-2),512,512,512\r\n"},
      {"AT#MQCONN=1,\"id\",\"u\"\r", "+CME ERROR: 3"},
      {"AT#MQCONN=1,\"id\",\"\",\"\"\r", "+CME ERROR: 1103"},  // no host configured
      {"AT#MQEN=1,0\r", "\r\nOK\r\n"},
      {"AT#MQEN?\r", "#MQEN: 1,0\r\n"},
      {"AT#MQTCFG?\r", "AT#MQTCFG?\r\r\nOK\r\n"},
  };
  for (const auto &c : cases) {
    const std::string r = at.command(c.line, 15000);
    EXPECT_TRUE(has(r, c.answer)) << c.line << " -> " << r;
  }
}

// The main road on instance 1: connect with a will and credentials,
// subscribe, receive and read, publish at every QoS, retained messages,
// disconnect and disable; instance 2 beside it.
TEST(AtMqtt, ExchangesMessagesWithMosquitto) {
  Bed bed;
  ASSERT_TRUE(bed.tun.ok);
  ASSERT_TRUE(bed.at.ok());
  ASSERT_TRUE(bed.up());
  attest::AtPty &at = bed.at;
  ASSERT_TRUE(bed.connect(1, "dev1", {"AT#MQWCFG=1,1,0,1,\"will/t\",\"bye\"\r"})) << bed.broker.log();
  EXPECT_TRUE(has(at.command("AT#MQCONN?\r"), "#MQCONN: 1,1\r\n"));
  EXPECT_TRUE(has(at.command("AT#MQCFG=1,\"x\",1883,1\r"), "+CME ERROR: 3")) << "refused while connected";
  EXPECT_TRUE(has(at.command("AT#MQCONN=1,\"dev1\",\"tester\",\"secret\"\r"), "+CME ERROR: 3"));
  EXPECT_TRUE(has(at.command("AT#MQSUB=1,\"a/b\"\r", 15000), "\r\nOK\r\n"));

  pub("-t a/b -m hello -q 1");
  EXPECT_TRUE(has(at.expect("#MQRING: 1,1,a/b,5\r\n", 10000), "#MQRING: 1,1,a/b,5\r\n"));
  EXPECT_TRUE(has(at.command("AT#MQREAD?\r"), "#MQREAD: 1,1\r\n"));
  EXPECT_TRUE(has(at.command("AT#MQREAD=2,1\r"), "+CME ERROR: 3"));
  const std::string read = at.command("AT#MQREAD=1,1\r");
  EXPECT_TRUE(has(read, "AT#MQREAD=1,1\r\r\n#MQREAD: 1,a/b,5\r\n<<<\r\nhello\r\n\r\nOK\r\n")) << read;
  EXPECT_TRUE(has(at.command("AT#MQREAD=1,1\r"), "+CME ERROR: 3")) << "read once";

  // Arrivals, each read at once: the line it gives and what AT#MQREAD=1,1
  // shows; an empty ring is a message that gives no line and is not stored
  // (the next arrival still takes id 1).
  const std::string big(3000, 'z');
  EXPECT_TRUE(has(at.command("AT#MQSUB=1,\"x,y\"\r", 15000), "\r\nOK\r\n"));
  const struct {
    std::string pub, ring, read;
  } arrivals[] = {
      {"-t a/b -n -q 1", "", ""},  // empty payload
      {"-t 'x,y' -q 1 -m c", "#MQRING: 1,1,x,y,1\r\n", "#MQREAD: 1,x,y,1\r\n<<<\r\nc\r\n\r\nOK"},  // a comma
      // 3,000 bytes through the 1,024-byte receive buffer, joined into one.
      {"-t 'x,y' -q 2 -m " + big, "#MQRING: 1,1,x,y,3000\r\n", "#MQREAD: 1,x,y,3000\r\n<<<\r\n" + big + "\r\n\r\nOK"},
  };
  for (const auto &a : arrivals) {
    SCOPED_TRACE(a.pub.substr(0, 40));
    pub(a.pub);
    if (a.ring.empty()) {
      const std::string quiet = at.drain(2000);
      EXPECT_FALSE(has(quiet, "#MQRING")) << quiet;
      EXPECT_TRUE(has(at.command("AT#MQREAD?\r"), "#MQREAD: 1,0\r\n"));
      continue;
    }
    EXPECT_TRUE(has(at.expect(a.ring, 10000), a.ring));
    const std::string got = at.command("AT#MQREAD=1,1\r");
    EXPECT_TRUE(has(got, a.read)) << got.substr(0, 200);
  }

  {
    Sub sub(bed.broker, "c/d");
    for (const char *q : {"0", "1", "2"})
      EXPECT_TRUE(has(at.command(std::string("AT#MQPUBS=1,\"c/d\",0,") + q + ",\"hi" + q + "\"\r", 15000),
                      "\r\nOK\r\n"))
          << q;
    for (const char *q : {"0", "1", "2"})
      EXPECT_TRUE(sub.peer.wait_output(std::string("c/d hi") + q)) << sub.peer.output();
  }
  EXPECT_TRUE(has(at.command("AT#MQPUBS=1,\"r/t\",1,1,\"kept\"\r", 15000), "\r\nOK\r\n"));
  {
    Sub later(bed.broker, "r/t");
    EXPECT_TRUE(later.peer.wait_output("r/t kept")) << later.peer.output();
  }

  // Instance 2 beside it; both get a message on the wildcard.
  ASSERT_TRUE(bed.connect(2, "dev2"));
  EXPECT_TRUE(has(at.command("AT#MQSUB=2,\"a/#\"\r", 15000), "\r\nOK\r\n"));
  pub("-t a/b -m both -q 0");
  const std::string two = at.expect("#MQRING: 2,", 10000) + at.drain(1500);
  EXPECT_TRUE(has(two, "#MQRING: 1,1,a/b,4\r\n") && has(two, "#MQRING: 2,2,a/b,4\r\n")) << two;
  EXPECT_TRUE(has(at.command("AT#MQREAD=2,2\r"), "\r\n#MQREAD: 2,a/b,4\r\n<<<\r\nboth\r\n"));
  EXPECT_TRUE(has(at.command("AT#MQUNS=2,\"a/#\"\r", 15000), "\r\nOK\r\n"));

  // A disconnect asked for sends no line; the will is not published.
  {
    Sub will(bed.broker, "will/t");
    const std::string d = at.command("AT#MQDISC=1\r", 15000);
    EXPECT_TRUE(has(d, "\r\nOK\r\n")) << d;
    EXPECT_FALSE(has(at.drain(1000), "DISCONNECT"));
    EXPECT_FALSE(has(will.peer.output(), "bye"));
  }
  EXPECT_TRUE(has(at.command("AT#MQCONN?\r"), "#MQCONN: 1,0\r\n\r\n#MQCONN: 2,1\r\n"));
  EXPECT_TRUE(has(at.command("AT#MQEN=2,0\r"), "+CME ERROR: 3")) << "connected";
  EXPECT_TRUE(has(at.command("AT#MQDISC=2\r", 15000), "\r\nOK\r\n"));
  EXPECT_TRUE(has(at.command("AT#MQEN=2,0\r"), "\r\nOK\r\n"));
  EXPECT_TRUE(has(at.command("AT#MQREAD?\r"), "#MQREAD: 1,1\r\n")) << "instance 1 keeps its message";
  EXPECT_TRUE(has(at.command("AT#MQEN=1,0\r"), "\r\nOK\r\n"));
}

// A broker that goes away and comes back: with clean session 0 the
// subscription and the QoS 1 messages published while the module was away
// survive both a disconnect and a restart of the broker, which gives the
// DISCONNECT line; AT#MQCONN then connects again.
TEST(AtMqtt, LossAndPersistentSession) {
  Bed bed;
  ASSERT_TRUE(bed.tun.ok);
  ASSERT_TRUE(bed.up());
  attest::AtPty &at = bed.at;
  const std::string conn = "AT#MQCONN=1,\"keeper\",\"tester\",\"secret\"\r";
  ASSERT_TRUE(bed.connect(1, "keeper", {"AT#MQCFG2=1,30,0\r"})) << bed.broker.log();
  EXPECT_TRUE(has(at.command("AT#MQSUB=1,\"p/q\"\r", 15000), "\r\nOK\r\n"));
  EXPECT_TRUE(has(at.command("AT#MQDISC=1\r", 15000), "\r\nOK\r\n"));
  pub("-t p/q -m away -q 1");
  EXPECT_TRUE(has(at.command(conn, 20000), "\r\nOK\r\n"));
  EXPECT_TRUE(has(at.expect("#MQRING: 1,1,p/q,4\r\n", 10000), "#MQRING: 1,1,p/q,4\r\n"));

  EXPECT_TRUE(bed.broker.restart());
  EXPECT_TRUE(has(at.expect("#MQCONN: 1,DISCONNECT\r\n", 15000), "#MQCONN: 1,DISCONNECT\r\n"));
  EXPECT_TRUE(has(at.command("AT#MQCONN?\r"), "#MQCONN: 1,0\r\n"));
  pub("-t p/q -m gone -q 1");
  const std::string again = at.command(conn, 20000);
  EXPECT_TRUE(has(again, "\r\nOK\r\n")) << again << bed.broker.log();
  EXPECT_TRUE(has(at.expect("#MQRING: 1,2,p/q,4\r\n", 10000), "#MQRING: 1,2,p/q,4\r\n")) << bed.broker.log();
  EXPECT_TRUE(has(at.command("AT#MQREAD=1,2\r"), "#MQREAD: 1,p/q,4\r\n<<<\r\ngone\r\n"));
  // Not subscribed again: the saved subscription carries new messages.
  pub("-t p/q -m back -q 1");
  const std::string ring = at.expect(",p/q,4\r\n", 10000);
  EXPECT_TRUE(has(ring, "#MQRING: 1,")) << ring;
  EXPECT_TRUE(has(at.command("AT#MQDISC=1\r", 15000), "\r\nOK\r\n"));
  EXPECT_TRUE(has(at.command("AT#MQEN=1,0\r"), "\r\nOK\r\n"));
}

// A cut link: the unanswered keep-alive ends the session with the line,
// the broker's own keep-alive time-out publishes the will, and once the
// link is back AT#MQCONN connects again.
TEST(AtMqtt, ACutLinkEndsTheSessionAndTheBrokerSendsTheWill) {
  Bed bed;
  ASSERT_TRUE(bed.tun.ok);
  ASSERT_TRUE(bed.up());
  attest::AtPty &at = bed.at;
  ASSERT_TRUE(bed.connect(1, "cut", {"AT#MQCFG2=1,5,1\r", "AT#MQTCFG=1,10\r",
                                     "AT#MQWCFG=1,1,0,1,\"will/t\",\"bye\"\r"}))
      << bed.broker.log();
  Sub will(bed.broker, "will/t");
  std::string error;
  ASSERT_TRUE(modem_net::link_down(0, error)) << error;
  const std::string lost = at.expect("#MQCONN: 1,DISCONNECT\r\n", 40000);
  EXPECT_TRUE(has(lost, "#MQCONN: 1,DISCONNECT\r\n")) << lost;
  EXPECT_TRUE(will.peer.wait_output("will/t bye", 20000)) << will.peer.output() << bed.broker.log();
  EXPECT_TRUE(has(at.command("AT#MQCONN?\r"), "#MQCONN: 1,0\r\n"));

  ASSERT_TRUE(modem_net::link_up(0, error)) << error;
  const std::string back = at.command("AT#MQCONN=1,\"cut\",\"tester\",\"secret\"\r", 20000);
  EXPECT_TRUE(has(back, "\r\nOK\r\n")) << back << bed.broker.log();
  EXPECT_TRUE(has(at.command("AT#MQDISC=1\r", 15000), "\r\nOK\r\n"));
}

}  // namespace
