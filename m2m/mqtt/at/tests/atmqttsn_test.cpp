// The #MQSN commands typed on UART1 of the in-process image against our
// own MQTT-SN gateway (sn_gateway.py on UDP 1885) in the test's own network
// namespace (link 0 on a TUN: Linux 10.64.0.1, the module 10.64.0.2 once
// cid 1 is up): the settings and their refusals, the main road with every
// topic type, QoS -1 to 2, sleep and awake, will updates and the gateway's
// DISCONNECT, and a table of gateway faults.
#include "mqttbed.h"

namespace {

using mqtttest::has;

constexpr const char *kOk = "\r\nOK\r\n";

struct GatewayBed {
  explicit GatewayBed(const std::string &args = "")
      : gw(std::string("/usr/bin/python3 " SN_GATEWAY " 1885") + args, dir.path() + "/gateway.log") {}
  bool up() {
    at.command("AT+CMEE=1\r");
    return gw.wait_output("ready") && has(at.command("AT#SGACT=1,1\r", 30000), kOk);
  }
  // Instance n enabled, configured, its socket open and connected.
  bool connect(int n, const std::string &id, const std::string &extra = "") {
    const std::string i = std::to_string(n);
    for (const std::string &line :
         {"AT#MQSNEN=" + i + ",1\r", "AT#MQSNCFG=" + i + ",\"10.64.0.1\",1885,1\r", extra, "AT#MQSNSOCK=" + i + ",1\r"})
      if (!line.empty() && !has(at.command(line), kOk)) return false;
    return has(at.command("AT#MQSNCONN=" + i + ",\"" + id + "\"\r", 20000), kOk);
  }
  // A line to the gateway, answered once it has acted on it.
  void tell(const std::string &line) {
    gw.feed(line + "\n");
    gw.wait_output("DONE " + line);
  }

  testsupport::TempDir dir{"mqttsn_"};
  testsupport::TunLink tun;
  attest::AtPty at;
  testsupport::Peer gw;
};

TEST(AtMqttSn, SettingsTestRepliesAndRefusals) {
  attest::AtPty at;
  ASSERT_TRUE(at.ok());
  at.command("AT+CMEE=1\r");
  const struct {
    const char *line, *answer;
  } cases[] = {
      {"AT#MQSNEN?\r", "#MQSNEN: 1,0\r\n\r\n#MQSNEN: 2,0\r\n\r\nOK"},
      {"AT#MQSNCFG?\r", "AT#MQSNCFG?\r\r\nOK\r\n"},
      {"AT#MQSNEN=1\r", "+CME ERROR: 277"},
      {"AT#MQSNEN=3,1\r", "+CME ERROR: 3"},
      {"AT#MQSNEN=1,2\r", "+CME ERROR: 3"},
      {"AT#MQSNDISC?\r", "+CME ERROR: 4"},
      {"AT#MQSNDISC=?\r", "#MQSNDISC: (1-2)\r\n\r\nOK"},
      {"AT#MQSNEN\r", "+CME ERROR: 4"},
      {"AT#MQSNPUBS=?\r", "#MQSNPUBS: (1-2),(0-2),2,(0-1),(0-3),1024\r\n"},
      {"AT#MQSNSTATE=?\r", "#MQSNSTATE: (1-2),(0-2),(1-3600)\r\n"},
      {"AT#MQSNCFG=1,\"gw\",1885,1\r", "+CME ERROR: 3"},  // not enabled
      {"AT#MQSNEN=1,1\r", kOk},
      {"AT#MQSNEN=1,1\r", "+CME ERROR: 3"},
      {"AT#MQSNCFG?\r", "#MQSNCFG: ,\"\",,\r\n\r\nOK"},
      {"AT#MQSNCFG=1,\"gw\",65536,1\r", "+CME ERROR: 3"},
      {"AT#MQSNCFG=1,\"gw\",1885,7\r", "+CME ERROR: 3"},
      {"AT#MQSNCFG=1,\"gw\",1885\r", "+CME ERROR: 277"},
      {"AT#MQSNCFG2=1,0,1\r", "+CME ERROR: 3"},
      {"AT#MQSNCFG2=1,3601,1\r", "+CME ERROR: 3"},
      {"AT#MQSNCFG2=1,3600,0\r", kOk},
      {"AT#MQSNCFG2?\r", "#MQSNCFG2: 1,3600,0\r\n"},
      {"AT#MQSNTCFG=1,61\r", "+CME ERROR: 3"},
      {"AT#MQSNTCFG=1,5\r", kOk},
      {"AT#MQSNTCFG?\r", "#MQSNTCFG: 1,5\r\n"},
      {"AT#MQSNWCFG=1,1,0,1,\"t\"\r", "+CME ERROR: 277"},
      {"AT#MQSNWCFG=1,1,0,3,\"w/t\",\"bye\"\r", "+CME ERROR: 3"},
      {"AT#MQSNWCFG=1,1,1,2,\"w/t\",\"bye\"\r", kOk},
      {"AT#MQSNWCFG?\r", "#MQSNWCFG: 1,1,1,2,w/t,bye\r\n"},
      {"AT#MQSNWCFG=1,0\r", kOk},
      {"AT#MQSNWCFG?\r", "#MQSNWCFG: 1,0\r\n"},
      {"AT#MQSNCONN=1,\"id\"\r", "+CME ERROR: 1214"},  // no socket yet
      {"AT#MQSNCONN=1,\"abcdefghijklmnopqrstuvwx\"\r", "+CME ERROR: 3"},  // 24 characters
      {"AT#MQSNSOCK=1,0\r", "+CME ERROR: 1214"},
      {"AT#MQSNDISC=1\r", "+CME ERROR: 1214"},
      {"AT#MQSNREG=1,\"t\"\r", "+CME ERROR: 1214"},
      {"AT#MQSNPUBS=1,0,\"123\",0,0,\"m\"\r", "+CME ERROR: 3"},  // three characters
      {"AT#MQSNPUBS=1,2,\"ab\",0,3,\"m\"\r", "+CME ERROR: 1214"},   // QoS -1 needs the socket
      {"AT#MQSNSUB=1,0,1,\"123\"\r", "+CME ERROR: 3"},
      {"AT#MQSNUNS=1,2,\"abc\"\r", "+CME ERROR: 3"},
      {"AT#MQSNSTATE=1,1\r", "+CME ERROR: 277"},
      {"AT#MQSNSTATE=1,3\r", "+CME ERROR: 3"},
      {"AT#MQSNSTATE=1,2\r", "+CME ERROR: 1214"},
      {"AT#MQSNSTATE?\r", "#MQSNSTATE: 1,0\r\n"},
      {"AT#MQSNREAD?\r", "#MQSNREAD: 1,0\r\n"},
      {"AT#MQSNREAD=1,1\r", "+CME ERROR: 3"},
      {"AT#MQSNEN=1,0\r", kOk},
      {"AT#MQSNEN?\r", "#MQSNEN: 1,0\r\n"},
  };
  for (const auto &c : cases) {
    const std::string r = at.command(c.line, 15000);
    EXPECT_TRUE(has(r, c.answer)) << c.line << " -> " << r;
  }
}

// The main road on instance 1, with instance 2 beside it.
TEST(AtMqttSn, ExchangesWithTheGateway) {
  GatewayBed bed;
  ASSERT_TRUE(bed.tun.ok);
  ASSERT_TRUE(bed.at.ok());
  ASSERT_TRUE(bed.up());
  attest::AtPty &at = bed.at;
  testsupport::Peer &gw = bed.gw;

  // QoS -1 on an open socket, without CONNECT; then a connection with a will.
  ASSERT_TRUE(has(at.command("AT#MQSNEN=1,1\r"), kOk));
  ASSERT_TRUE(has(at.command("AT#MQSNCFG=1,\"10.64.0.1\",1885,1\r"), kOk));
  ASSERT_TRUE(has(at.command("AT#MQSNSOCK=1,1\r"), kOk));
  EXPECT_TRUE(has(at.command("AT#MQSNSOCK?\r"), "#MQSNSOCK: 1,1\r\n"));
  EXPECT_TRUE(has(at.command("AT#MQSNPUBS=1,1,\"7\",0,3,\"early\"\r"), kOk));
  EXPECT_TRUE(gw.wait_output("PUB pre/7 -1 early")) << gw.output();
  EXPECT_TRUE(has(at.command("AT#MQSNPUBS=1,0,\"7\",0,3,\"no\"\r"), "+CME ERROR: 1208")) << "normal id at QoS -1";
  EXPECT_TRUE(has(at.command("AT#MQSNWCFG=1,1,0,1,\"will/t\",\"bye\"\r"), kOk));
  ASSERT_TRUE(has(at.command("AT#MQSNCONN=1,\"sn1\"\r", 20000), kOk)) << gw.output();
  EXPECT_TRUE(gw.wait_output("WILLTOPIC will/t qos=1 retain=0") && gw.wait_output("WILLMSG bye")) << gw.output();
  EXPECT_TRUE(has(at.command("AT#MQSNCONN?\r"), "#MQSNCONN: 1,2\r\n"));
  EXPECT_TRUE(has(at.command("AT#MQSNCONN=1,\"sn1\"\r"), "+CME ERROR: 3")) << "already connected";
  EXPECT_TRUE(has(at.command("AT#MQSNSOCK=1,0\r"), "+CME ERROR: 1214")) << "disconnect first";

  // Registration, then subscriptions of each topic type.
  const std::string reg = at.command("AT#MQSNREG=1,\"a/b\"\r", 15000);
  EXPECT_TRUE(has(reg, "#MQSNREG: 33\r\n\r\nOK")) << reg;
  bed.tell("fault refuse");
  EXPECT_TRUE(has(at.command("AT#MQSNREG=1,\"c/d\"\r", 15000), "+CME ERROR: 1209"));
  const std::string sub0 = at.command("AT#MQSNSUB=1,1,0,\"s/t\"\r", 15000);
  EXPECT_TRUE(has(sub0, "#MQSNSUB: 1,35\r\n\r\nOK")) << sub0;
  EXPECT_TRUE(has(at.command("AT#MQSNSUB=1,2,1,\"7\"\r", 15000), "#MQSNSUB: 2\r\n\r\nOK"));
  EXPECT_TRUE(has(at.command("AT#MQSNSUB=1,0,2,\"zz\"\r", 15000), "#MQSNSUB: 0\r\n\r\nOK"));

  // Messages from the gateway: #MQSNRING and #MQSNREAD for each type.
  bed.tell("pub s/t 1 hello");
  EXPECT_TRUE(has(at.expect("#MQSNRING: 1,1,0,35,5\r\n", 10000), "#MQSNRING: 1,1,0,35,5\r\n"));
  bed.tell("pub pre/7 2 seven");
  EXPECT_TRUE(has(at.expect("#MQSNRING: 1,2,1,7,5\r\n", 10000), "#MQSNRING: 1,2,1,7,5\r\n"));
  bed.tell("pub zz 0 short");
  EXPECT_TRUE(has(at.expect("#MQSNRING: 1,3,2,zz,5\r\n", 10000), "#MQSNRING: 1,3,2,zz,5\r\n"));
  EXPECT_TRUE(has(at.command("AT#MQSNREAD?\r"), "#MQSNREAD: 1,3\r\n"));
  const std::string read = at.command("AT#MQSNREAD=1,1\r");
  EXPECT_TRUE(has(read, "AT#MQSNREAD=1,1\r\r\n#MQSNREAD: 1,0,35,5\r\n<<<\r\nhello\r\n\r\nOK\r\n")) << read;
  EXPECT_TRUE(has(at.command("AT#MQSNREAD=1,2\r"), "#MQSNREAD: 1,1,7,5\r\n<<<\r\nseven\r\n"));
  EXPECT_TRUE(has(at.command("AT#MQSNREAD=2,3\r"), "+CME ERROR: 3")) << "another instance's id";
  EXPECT_TRUE(has(at.command("AT#MQSNREAD=1,3\r"), "#MQSNREAD: 1,2,zz,5\r\n<<<\r\nshort\r\n"));
  EXPECT_TRUE(gw.wait_output("ACK 14")) << "the QoS 2 delivery completes";

  // Publications at QoS 0 to 2 reach the gateway; one comes back.
  EXPECT_TRUE(has(at.command("AT#MQSNUNS=1,1,\"7\"\r", 15000), kOk));
  EXPECT_TRUE(gw.wait_output("UNSUBSCRIBE pre/7"));
  for (const char *q : {"0", "1", "2"}) {
    const std::string line = std::string("AT#MQSNPUBS=1,1,\"7\",0,") + q + ",\"hi" + q + "\"\r";
    EXPECT_TRUE(has(at.command(line, 15000), kOk)) << q;
    EXPECT_TRUE(gw.wait_output(std::string("PUB pre/7 ") + q + " hi" + q)) << gw.output();
  }
  EXPECT_TRUE(has(at.command("AT#MQSNPUBS=1,2,\"zz\",1,1,\"self\"\r", 15000), kOk));
  EXPECT_TRUE(has(at.expect("#MQSNRING: 1,1,2,zz,4\r\n", 10000), "#MQSNRING: 1,1,2,zz,4\r\n"));
  EXPECT_TRUE(has(at.command("AT#MQSNREAD=1,1\r"), "<<<\r\nself\r\n"));
  EXPECT_TRUE(has(at.command("AT#MQSNUNS=1,2,\"zz\"\r", 15000), kOk));

  // Will updates while connected.
  EXPECT_TRUE(has(at.command("AT#MQSNWTUP=1,1,1,2,\"will/u\"\r", 15000), kOk));
  EXPECT_TRUE(gw.wait_output("WILLTOPICUPD will/u"));
  EXPECT_TRUE(has(at.command("AT#MQSNWMUP=1,\"later\"\r", 15000), kOk)) << "the will flag stays set";
  EXPECT_TRUE(gw.wait_output("WILLMSGUPD later"));
  EXPECT_TRUE(has(at.command("AT#MQSNWCFG?\r"), "#MQSNWCFG: 1,1,1,2,will/u,later\r\n"));

  // Sleep; a message kept by the gateway comes at the awake ping; active again.
  ASSERT_TRUE(has(at.command("AT#MQSNSTATE=1,1,60\r", 15000), kOk)) << gw.output();
  EXPECT_TRUE(gw.wait_output("SLEEP 60"));
  EXPECT_TRUE(has(at.command("AT#MQSNSTATE?\r"), "#MQSNSTATE: 1,1,60\r\n"));
  EXPECT_TRUE(has(at.command("AT#MQSNCONN?\r"), "#MQSNCONN: 1,6\r\n"));
  bed.tell("pub s/t 1 kept");
  EXPECT_FALSE(has(at.drain(1000), "#MQSNRING")) << "kept while asleep";
  EXPECT_TRUE(has(at.command("AT#MQSNSTATE=1,2\r", 15000), kOk));
  EXPECT_TRUE(gw.wait_output("AWAKE sn1"));
  EXPECT_TRUE(has(at.expect("#MQSNRING: 1,1,0,35,4\r\n", 10000), "#MQSNRING: 1,1,0,35,4\r\n"));
  EXPECT_TRUE(has(at.command("AT#MQSNSTATE?\r"), "#MQSNSTATE: 1,2\r\n"));
  EXPECT_TRUE(has(at.command("AT#MQSNSTATE=1,0\r", 15000), kOk));
  EXPECT_TRUE(has(at.command("AT#MQSNSTATE?\r"), "#MQSNSTATE: 1,0\r\n"));
  EXPECT_TRUE(has(at.command("AT#MQSNCONN?\r"), "#MQSNCONN: 1,2\r\n"));

  // Instance 2 beside it; the gateway's DISCONNECT ends both.
  ASSERT_TRUE(bed.connect(2, "sn2"));
  EXPECT_TRUE(has(at.command("AT#MQSNCONN?\r"), "#MQSNCONN: 1,2\r\n\r\n#MQSNCONN: 2,2\r\n"));
  EXPECT_TRUE(has(at.command("AT#MQSNDISC=2\r", 15000), kOk));
  EXPECT_FALSE(has(at.drain(500), "DISCONNECT")) << "a disconnect asked for sends no line";
  bed.tell("disconnect");
  EXPECT_TRUE(has(at.expect("#MQSNCONN: 1,DISCONNECT\r\n", 10000), "#MQSNCONN: 1,DISCONNECT\r\n"));
  EXPECT_TRUE(has(at.command("AT#MQSNCONN?\r"), "#MQSNCONN: 1,0\r\n\r\n#MQSNCONN: 2,0\r\n"));
  EXPECT_TRUE(has(at.command("AT#MQSNREAD?\r"), "#MQSNREAD: 1,1\r\n")) << "messages survive the loss";
  EXPECT_TRUE(has(at.command("AT#MQSNEN=1,0\r"), kOk));
  EXPECT_TRUE(has(at.command("AT#MQSNEN=2,0\r"), kOk));
}

// The gateway relays to mosquitto: a message from mosquitto_pub reaches
// the module, one the module publishes reaches mosquitto_sub.
TEST(AtMqttSn, RelayedThroughMosquitto) {
  mqtttest::Broker broker;
  GatewayBed bed(" --relay 127.0.0.1 1883 tester secret");
  ASSERT_TRUE(bed.tun.ok);
  ASSERT_TRUE(bed.up());
  attest::AtPty &at = bed.at;
  ASSERT_TRUE(bed.connect(1, "relayed"));
  ASSERT_TRUE(has(at.command("AT#MQSNSUB=1,1,0,\"m/in\"\r", 15000), "#MQSNSUB: 1,33\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // mosquitto_sub subscribes
  mqtttest::pub("-t m/in -q 1 -m frombroker");
  EXPECT_TRUE(has(at.expect("#MQSNRING: 1,1,0,33,10\r\n", 10000), "#MQSNRING: 1,1,0,33,10\r\n")) << bed.gw.output();
  EXPECT_TRUE(has(at.command("AT#MQSNREAD=1,1\r"), "<<<\r\nfrombroker\r\n"));
  ASSERT_TRUE(has(at.command("AT#MQSNREG=1,\"m/out\"\r", 15000), "#MQSNREG: 34\r\n"));
  mqtttest::Sub sub(broker, "m/out");
  EXPECT_TRUE(has(at.command("AT#MQSNPUBS=1,0,\"34\",0,1,\"tobroker\"\r", 15000), kOk));
  EXPECT_TRUE(sub.peer.wait_output("m/out tobroker")) << sub.peer.output() << bed.gw.output();
  EXPECT_TRUE(has(at.command("AT#MQSNDISC=1\r", 15000), kOk));
}

// Gateway faults on instance 1 while instance 2 stays connected: each ends
// with its answer, the image running and instance 2 unaffected.
TEST(AtMqttSn, GatewayFaults) {
  GatewayBed bed;
  ASSERT_TRUE(bed.tun.ok);
  ASSERT_TRUE(bed.up());
  attest::AtPty &at = bed.at;
  ASSERT_TRUE(bed.connect(2, "steady", "AT#MQSNTCFG=2,2\r"));
  ASSERT_TRUE(has(at.command("AT#MQSNSUB=2,0,2,\"st\"\r", 15000), kOk));
  ASSERT_TRUE(bed.connect(1, "faulty", "AT#MQSNTCFG=1,1\r"));
  ASSERT_TRUE(has(at.command("AT#MQSNSUB=1,0,2,\"zz\"\r", 15000), kOk));

  const struct {
    const char *fault, *line, *answer;
  } cases[] = {
      {"zero", "AT#MQSNREG=1,\"z/0\"\r", "#MQSNREG: "},     // first byte 00, then the REGACK
      {"beyond", "AT#MQSNREG=1,\"z/1\"\r", "#MQSNREG: "},   // a length beyond the datagram
      {"pingreq", "AT#MQSNREG=1,\"z/p\"\r", "#MQSNREG: "},  // answered while the REGACK is awaited
      {"advertise", "AT#MQSNREG=1,\"z/a\"\r", "#MQSNREG: "},  // ADVERTISE and GWINFO ignored
      {"short_ack", "AT#MQSNREG=1,\"z/2\"\r", "+CME ERROR: 1209"},
      {"short_suback", "AT#MQSNSUB=1,0,0,\"z/3\"\r", "+CME ERROR: 1209"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.fault);
    bed.tell(std::string("fault ") + c.fault);
    const std::string r = at.command(c.line, 20000);
    EXPECT_TRUE(has(r, c.answer)) << r << bed.gw.output();
    EXPECT_TRUE(has(at.command("AT#MQSNCONN?\r"), "#MQSNCONN: 1,2\r\n\r\n#MQSNCONN: 2,2\r\n"));
  }
  EXPECT_TRUE(bed.gw.wait_output("PINGRESP")) << bed.gw.output();
  // A REGISTER filling the receive buffer is refused; a small one is
  // answered with "not supported".
  bed.tell("fill");
  bed.tell("register g/r");
  EXPECT_TRUE(bed.gw.wait_output("REGACK 39 rc=3")) << bed.gw.output();
  EXPECT_FALSE(has(bed.gw.output(), "REGACK 112"));
  // A PUBLISH from another port is not read; the gateway's own is.
  bed.tell("other zz");
  EXPECT_FALSE(has(at.drain(1000), "#MQSNRING"));
  bed.tell("pub zz 0 right");
  EXPECT_TRUE(has(at.expect("#MQSNRING: 1,1,2,zz,5\r\n", 10000), "#MQSNRING: 1,1,2,zz,5\r\n"));
  // Instance 2 still gets its messages.
  bed.tell("pub st 0 still");
  EXPECT_TRUE(has(at.expect("#MQSNRING: 2,2,2,st,5\r\n", 10000), "#MQSNRING: 2,2,2,st,5\r\n"));
  // No PINGRESP: the keep-alive drops instance 1 only.
  EXPECT_TRUE(has(at.command("AT#MQSNDISC=1\r", 15000), kOk));
  ASSERT_TRUE(has(at.command("AT#MQSNCFG2=1,1,1\r"), kOk));
  ASSERT_TRUE(has(at.command("AT#MQSNSOCK=1,1\r"), kOk));
  ASSERT_TRUE(has(at.command("AT#MQSNCONN=1,\"faulty\"\r", 15000), kOk));
  bed.tell("fault no_pingresp");
  EXPECT_TRUE(has(at.expect("#MQSNCONN: 1,DISCONNECT\r\n", 20000), "#MQSNCONN: 1,DISCONNECT\r\n"));
  EXPECT_TRUE(has(at.command("AT#MQSNCONN?\r"), "#MQSNCONN: 1,0\r\n\r\n#MQSNCONN: 2,2\r\n"));
  // A refused CONNACK leaves the socket open, not connected.
  bed.tell("fault connack3");
  ASSERT_TRUE(has(at.command("AT#MQSNSOCK=1,1\r"), kOk));
  EXPECT_TRUE(has(at.command("AT#MQSNCONN=1,\"faulty\"\r", 15000), "+CME ERROR: 1205"));
  EXPECT_TRUE(has(at.command("AT#MQSNCONN?\r"), "#MQSNCONN: 1,1\r\n"));
  EXPECT_TRUE(has(at.command("AT#MQSNSOCK=1,0\r"), kOk));

  // Thirty unread messages over both instances: the next is announced as
  // "#MQRING: 0" and dropped; a read frees its id for the next one. Each
  // QoS 0 datagram is sent once its predecessor is announced: a burst of 28
  // could lose one on a loaded host, as QoS 0 over UDP may.
  for (int i = 3; i <= 30; i++) {
    const std::string payload = "fill" + std::to_string(i);
    bed.tell("pub st 0 " + payload);
    const std::string ring = "#MQSNRING: 2," + std::to_string(i) + ",2,st," + std::to_string(payload.size()) + "\r\n";
    ASSERT_TRUE(has(at.expect(ring, 15000), ring)) << ring;
  }
  bed.tell("pub st 0 over");
  EXPECT_TRUE(has(at.expect("#MQRING: 0\r\n", 10000), "#MQRING: 0\r\n"));
  EXPECT_TRUE(has(at.command("AT#MQSNREAD=2,2\r"), "<<<\r\nstill\r\n"));
  bed.tell("pub st 0 again");
  EXPECT_TRUE(has(at.expect("#MQSNRING: 2,2,2,st,5\r\n", 10000), "#MQSNRING: 2,2,2,st,5\r\n"));
  EXPECT_TRUE(has(at.command("AT#MQSNDISC=2\r", 15000), kOk));
  EXPECT_TRUE(has(at.command("AT#MQSNEN=2,0\r"), kOk));
  EXPECT_TRUE(has(at.command("AT#MQSNEN=1,0\r"), kOk));
  EXPECT_TRUE(has(at.command("AT#MQSNEN=2,1\r"), kOk));
  EXPECT_TRUE(has(at.command("AT#MQSNREAD?\r"), "#MQSNREAD: 2,0\r\n")) << "a disable frees the messages";
}

}  // namespace
