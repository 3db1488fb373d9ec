// #MQ over TLS: SSL ID 1 of the secure-socket AT commands with the CA
// stored by #SSLSECDATA, against mosquitto's TLS listener on 8883 under
// the name "server.test" (dnsmasq in the namespace); a CA that did not
// sign the broker's certificate is refused.
#include "mqttbed.h"

namespace {

using mqtttest::Bed;
using mqtttest::has;

struct CertDir {
  CertDir() : certs(dir.path()) {
    std::system(("chmod 755 " + dir.path() + " && chmod 644 " + dir.path() + "/*").c_str());
  }
  testsupport::TempDir dir{"mqttcerts_"};
  testsupport::Certs certs;
};

std::string tls_listener(const testsupport::Certs &c) {
  return "listener 8883\ncafile " + c.path("ca.pem") + "\ncertfile " + c.path("server.pem") + "\nkeyfile " +
         c.path("server.key") + "\n";
}

// Stores a PEM as SSL ID 1's CA through the prompt of #SSLSECDATA.
std::string store_ca(attest::AtPty &at, const std::string &pem) {
  at.send("AT#SSLSECDATA=1,1,1," + std::to_string(pem.size()) + "\r");
  const std::string p = at.expect("> ", 5000);
  if (!has(p, "> ")) return p;
  return at.command(pem + "\x1a", 15000);
}

TEST(AtMqttTls, ConnectsOverSslId1AndRefusesAWrongCa) {
  CertDir cd;
  ASSERT_TRUE(cd.certs.ok) << testsupport::read_file(cd.dir.path() + "/certs.log");
  Bed bed(tls_listener(cd.certs));
  ASSERT_TRUE(bed.tun.ok);
  ASSERT_TRUE(bed.up());
  testsupport::Peer dns(
      "dnsmasq -k --conf-file=/dev/null --pid-file= --user= --group= --no-resolv --no-hosts "
      "--listen-address=10.64.0.1 --bind-dynamic --local=/test/ --host-record=server.test,10.64.0.1",
      bed.broker.dir() + "/dns.log");
  attest::AtPty &at = bed.at;
  EXPECT_TRUE(has(at.command("AT#SSLEN=1,1\r"), "\r\nOK\r\n"));
  EXPECT_TRUE(has(store_ca(at, cd.certs.text("ca.pem")), "\r\nOK\r\n"));
  EXPECT_TRUE(has(at.command("AT#SSLSECCFG2=1,4,1,1,0\r"), "\r\nOK\r\n"));
  // The socket dials hold an enabled SSL ID: MQTT cannot reserve it then,
  // and takes it for its own once they let it go.
  ASSERT_TRUE(has(at.command("AT#MQEN=1,1\r"), "\r\nOK\r\n"));
  EXPECT_TRUE(has(at.command("AT#MQCFG=1,\"server.test\",8883,1,1\r"), "+CME ERROR: 1003"));
  EXPECT_TRUE(has(at.command("AT#MQCFG?\r"), "#MQCFG: 1,server.test,8883,1,0\r\n"));
  EXPECT_TRUE(has(at.command("AT#SSLEN=1,0\r"), "\r\nOK\r\n"));
  const std::string cfg = at.command("AT#MQCFG=1,\"server.test\",8883,1,1\r");
  ASSERT_TRUE(has(cfg, "\r\nOK\r\n")) << cfg;
  EXPECT_TRUE(has(at.command("AT#MQCFG?\r"), "#MQCFG: 1,server.test,8883,1,1\r\n"));
  const std::string conn = at.command("AT#MQCONN=1,\"tls1\",\"tester\",\"secret\"\r", 30000);
  ASSERT_TRUE(has(conn, "\r\nOK\r\n")) << conn << bed.broker.log();
  EXPECT_TRUE(has(at.command("AT#MQSUB=1,\"s/x\"\r", 15000), "\r\nOK\r\n"));
  mqtttest::pub("-t s/x -m secure -q 1");
  EXPECT_TRUE(has(at.expect("#MQRING: 1,1,s/x,6\r\n", 10000), "#MQRING: 1,1,s/x,6\r\n"));
  EXPECT_TRUE(has(at.command("AT#MQREAD=1,1\r"), "<<<\r\nsecure\r\n"));
  EXPECT_TRUE(has(at.command("AT#MQPUBS=1,\"s/x\",0,2,\"back\"\r", 15000), "\r\nOK\r\n"));
  EXPECT_TRUE(has(at.command("AT#MQDISC=1\r", 15000), "\r\nOK\r\n"));
  EXPECT_TRUE(has(at.command("AT#MQCFG=1,\"server.test\",8883,1\r"), "+CME ERROR: 3")) << "TLS stays on";

  EXPECT_TRUE(has(store_ca(at, cd.certs.text("ca2.pem")), "\r\nOK\r\n"));
  EXPECT_TRUE(has(at.command("AT#MQCONN=1,\"tls1\",\"tester\",\"secret\"\r", 30000), "+CME ERROR: 1103"));
  EXPECT_TRUE(has(at.command("AT#MQCONN?\r"), "#MQCONN: 1,0\r\n"));
  EXPECT_TRUE(has(at.command("AT#MQEN=1,0\r"), "\r\nOK\r\n"));
}

}  // namespace
