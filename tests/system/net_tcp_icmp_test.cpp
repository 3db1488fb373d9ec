// ICMP and ICMPv6 errors about the module's own datagrams reach TCP and
// UDP over both families, crafted with scapy on the data link's TUN by a
// router at Linux's addresses about a far host Linux does not own
// (198.51.100.7 and 2001:db8::7, so Linux never answers for it):
//  - a destination unreachable answering a SYN refuses the connect (7),
//    whether it waits or not;
//  - a time exceeded or a parameter problem answering a SYN is soft: the
//    connect is still in progress (22) and a soft error is counted;
//  - each of the three reaches a connected UDP socket as error 7.
#include "net_tcp_fixture.h"

namespace {

using namespace net_tcp;

// Answers every TCP SYN and every UDP datagram from the module to the far
// host with the ICMP or ICMPv6 error its destination port names (table
// below), quoting it, until killed; prints "ready" once sniffing.
constexpr const char *kReflector = R"PY(
import time
from scapy.all import (IP, IPv6, TCP, UDP, ICMP, ICMPv6DestUnreach, ICMPv6TimeExceeded, ICMPv6ParamProblem,
                       AsyncSniffer, conf, send)
conf.verb = 0
M4, M6 = "10.64.0.2", "2001:db8::2"
R4, R6 = "10.64.0.1", "2001:db8::1"
FAR4, FAR6 = "198.51.100.7", "2001:db8::7"
ERR4 = {1: ICMP(type=3, code=3), 2: ICMP(type=11, code=0), 3: ICMP(type=12, code=0)}
ERR6 = {4: ICMPv6DestUnreach(code=4), 5: ICMPv6TimeExceeded(code=0), 6: ICMPv6ParamProblem(code=0, ptr=6)}
def answer(p):
    b = bytes(p)
    if not b or b[0] >> 4 not in (4, 6):
        return
    v6 = b[0] >> 4 == 6
    q = IPv6(b) if v6 else IP(b)
    if (q.src, q.dst) != ((M6, FAR6) if v6 else (M4, FAR4)):
        return
    l4 = q[TCP] if TCP in q else q[UDP] if UDP in q else None
    if l4 is None or (TCP in q and not q[TCP].flags & 0x02):
        return
    e = (ERR6 if v6 else ERR4).get(l4.dport % 10)
    if e is not None:
        router = IPv6(src=R6, dst=M6) if v6 else IP(src=R4, dst=M4)
        send(router / e / b[:1232 if v6 else q.ihl * 4 + 8], iface="tun0")
sn = AsyncSniffer(iface="tun0", store=False, prn=answer)
sn.start()
time.sleep(0.5)
print("ready", flush=True)
while True:
    time.sleep(1)
)PY";

class NetTcpIcmp : public NetTcpTest {
 protected:
  void SetUp() override {
    boot(kTransferPeer, {testsupport::held_call_config("internet", 10)});
    wait_ip6_address();
    const std::string script = net_->dir() + "/reflector.py";
    testsupport::write_host(script, kReflector);
    const std::string log = net_->dir() + "/reflector.txt";
    reflector_ = net_->ns().spawn("/usr/bin/python3 " + script + " 2>/dev/null", log);
    ASSERT_EQ(wait_file(log, 60), "ready\n");
  }
  void TearDown() override {
    if (reflector_ > 0) testsupport::NetNamespace::stop(reflector_);
  }
  static const char *far(bool v6) { return v6 ? "2001:db8::7" : "198.51.100.7"; }
  // A connect of a new stream socket to the far host's port: blocking, or
  // non-blocking with a select of wait_ms; the answer's result and error.
  std::pair<long, long> connect(bool v6, int port, int wait_ms) {
    const long h = open_stream(v6 ? "inet6" : "inet");
    std::string c = "sock connect " + std::to_string(h) + " " + far(v6) + " " + std::to_string(port);
    if (wait_ms) c += " " + std::to_string(wait_ms);
    const std::string a = net_->nettest(c, 15);
    close(h);
    return {NetImage::field(a, "result"), NetImage::field(a, "error")};
  }
  long soft() { return NetImage::field(net_->nettest("tcp counters"), "icmp_soft"); }
  pid_t reflector_ = -1;
};

TEST_F(NetTcpIcmp, ErrorsReachTcpAndUdpOfBothFamilies) {
  struct Case {
    bool v6;
    int port;  // its last digit picks the reflector's answer
    const char *error;
    long connect_error;  // 7 refused, 22 still in progress (soft)
  };
  const Case cases[] = {
      {false, 7001, "port unreachable", 7},
      {false, 7002, "time exceeded", 22},
      {false, 7003, "parameter problem", 22},
      {true, 7004, "ICMPv6 port unreachable", 7},
      {true, 7005, "ICMPv6 time exceeded", 22},
      {true, 7006, "ICMPv6 parameter problem", 22},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.error);
    // The non-blocking connect the diagnostic command runs with a wait; a
    // soft error is counted (once per SYN the reflector answered).
    const long soft_before = soft();
    EXPECT_EQ(connect(c.v6, c.port, 1500), std::make_pair(-1L, c.connect_error));
    if (c.connect_error == 22) {
      EXPECT_GE(soft() - soft_before, 1);
    }
    if (c.connect_error == 7) {
      EXPECT_EQ(connect(c.v6, c.port, 0), std::make_pair(-1L, 7L));
    }

    const long u = NetImage::field(net_->nettest(std::string("sock open ") + (c.v6 ? "inet6" : "inet") + " dgram"),
                                   "result");
    ASSERT_GT(u, 0);
    const std::string us = std::to_string(u);
    const std::string cn =
        net_->nettest("sock connect " + us + " " + far(c.v6) + " " + std::to_string(c.port));
    ASSERT_EQ(NetImage::field(cn, "result"), 0) << cn;
    const std::string s = net_->nettest("udp send " + us + " 0.0.0.0 0 10 1 3000");
    EXPECT_EQ(NetImage::field(s, "error"), 7) << s;
    close(u);
  }
}

}  // namespace
