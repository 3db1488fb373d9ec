// TCP over IPv6 between the module (2001:db8::2) and Linux (2001:db8::1)
// over the data link's TUN, byte for byte: the module connects to a python
// sink, Linux connects to the module's listener and sends to its sink, and
// python's bytes come back through the module's echo; the accepted peer is
// Linux's IPv6 address, a connect to a port nobody listens on is refused,
// "tcp conns" shows both ends' IPv6 addresses, and afterwards every buffer
// is back. ICMPv6 errors crafted with scapy reach TCP: a packet too big
// quoting a segment in flight shrinks the segment size and the data is sent
// again at once at the new size, a destination unreachable leaves an
// established connection alone (a soft error) but refuses a connect still
// in its handshake, and one quoting a sequence outside what is in flight is
// ignored.
//
// The size is a parameter: NET_TCP_BULK_BYTES (default 1,000,000, what CI
// runs).
#include "net_tcp_fixture.h"

namespace {

using namespace net_tcp;

constexpr const char *kModule6 = "2001:db8::2";
constexpr const char *kLinux6 = "2001:db8::1";

// Scapy as a TCP peer at 2001:db8::7 (on the link's prefix, not Linux's),
// which never acknowledges data, and ICMPv6 errors about the module's
// segments from Linux's address as the router on the path.
// "errors PORT": connects to the module's PORT; once data comes, sends a
// packet too big (MTU 1280) quoting the first segment, then a destination
// unreachable quoting a sequence long acknowledged and one quoting the
// segment; prints "resent LEN" with the payload length of the segment sent
// again after the packet too big. "refuse": answers every SYN from the
// module with a port unreachable quoting it, for 20 s, once "ready".
constexpr const char *kScapy6 = R"PY(
import sys, time
from scapy.all import IPv6, TCP, ICMPv6PacketTooBig, ICMPv6DestUnreach, AsyncSniffer, conf, send
conf.verb = 0
M, S, R = "2001:db8::2", "2001:db8::7", "2001:db8::1"
mode = sys.argv[1]
got = []
def from_module(p):
    b = bytes(p)
    if not b or b[0] >> 4 != 6:
        return None
    q = IPv6(b)
    return q if q.src == M and q.dst == S and TCP in q else None
sn = AsyncSniffer(iface="tun0", store=False, prn=lambda p: got.append(from_module(p)), lfilter=from_module)
sn.start()
time.sleep(0.5)
def wait(pred, t=10.0):
    end = time.time() + t
    while time.time() < end:
        for g in list(got):
            if pred(g):
                return g
        time.sleep(0.02)
    return None
if mode == "refuse":
    print("ready", flush=True)
    seen = 0
    end = time.time() + 20
    while time.time() < end:
        while seen < len(got):
            g = got[seen]
            seen += 1
            if g[TCP].flags & 0x02:
                send(IPv6(src=R, dst=M) / ICMPv6DestUnreach(code=4) / bytes(g), iface="tun0")
                print("refused", g[TCP].seq, flush=True)
        time.sleep(0.02)
    sys.exit(0)
port, sport = int(sys.argv[2]), 40001
send(IPv6(src=S, dst=M) / TCP(sport=sport, dport=port, flags="S", seq=1000, window=65535,
                               options=[("MSS", 1440)]), iface="tun0")
sa = wait(lambda g: g[TCP].flags & 0x12 == 0x12)
if not sa:
    print("no syn-ack", flush=True); sys.exit(1)
send(IPv6(src=S, dst=M) / TCP(sport=sport, dport=port, flags="A", seq=1001, ack=sa[TCP].seq + 1, window=65535),
     iface="tun0")
first = wait(lambda g: len(g[TCP].payload) > 0, 30.0)
if not first:
    print("no data", flush=True); sys.exit(1)
seq = first[TCP].seq
before = len(got)
send(IPv6(src=R, dst=M) / ICMPv6PacketTooBig(mtu=1280) / bytes(first)[:1232], iface="tun0")
again = wait(lambda g: got.index(g) >= before and g[TCP].seq == seq and len(g[TCP].payload) > 0, 5.0)
old = first.copy()
old[TCP].seq = (seq - 100000) & 0xFFFFFFFF
send(IPv6(src=R, dst=M) / ICMPv6DestUnreach(code=3) / bytes(old)[:1232], iface="tun0")
send(IPv6(src=R, dst=M) / ICMPv6DestUnreach(code=3) / bytes(first)[:1232], iface="tun0")
time.sleep(0.5)
print("resent", len(again[TCP].payload) if again else 0, flush=True)
sn.stop()
)PY";

class NetTcpIp6 : public NetTcpTest {
 protected:
  void SetUp() override {
    // A call of both families: the link's IPv6 address is the call's.
    boot(kTransferPeer, {testsupport::held_call_config("internet", 10)});
    wait_ip6_address();
  }
  // A stream socket of the module connected to Linux's port once a peer
  // listens there, or -1; last_connect_ keeps the answer for the failure
  // message.
  std::string last_connect_;
  long connect6(int port) {
    if (!wait_linux_listening(port)) {
      last_connect_ = "nobody listens on " + std::to_string(port);
      return -1;
    }
    const long h = open_stream("inet6");
    last_connect_ = net_->nettest(
        "sock connect " + std::to_string(h) + " " + kLinux6 + " " + std::to_string(port) + " 20000", 30);
    if (NetImage::field(last_connect_, "result") == 0) return h;
    close(h);
    return -1;
  }
};

TEST_F(NetTcpIp6, ByteExactEachWayAndThroughTheEcho) {
  const long n = bytes_from_env("NET_TCP_BULK_BYTES", 1000000);
  const std::string bytes = std::to_string(n);

  // Nobody listens on 6199: the connect is refused (7).
  const long r = open_stream("inet6");
  const std::string rc = net_->nettest("sock connect " + std::to_string(r) + " " + kLinux6 + " 6199", 10);
  EXPECT_EQ(NetImage::field(rc, "result"), -1) << rc;
  EXPECT_EQ(NetImage::field(rc, "error"), 7) << rc;
  close(r);

  // The module's source to a python sink on Linux's IPv6 address.
  const std::string sink_log = net_->dir() + "/sink6.txt";
  const pid_t sink = spawn_peer(std::string("sink 6101 ") + kLinux6, sink_log);
  const long h = connect6(6101);
  ASSERT_GT(h, 0) << last_connect_ << "\nsink: " << testsupport::read_host(sink_log);
  const std::string conns = net_->nettest("tcp conns", 20);
  EXPECT_NE(conns.find(std::string("\"local\": \"[") + kModule6 + "]:"), std::string::npos) << conns;
  EXPECT_NE(conns.find(std::string("\"foreign\": \"[") + kLinux6 + "]:6101\""), std::string::npos) << conns;
  ASSERT_EQ(NetImage::field(net_->nettest("source " + std::to_string(h) + " " + bytes + " 7"), "result"), 0);
  const std::string st = wait_job(h, 120);
  EXPECT_EQ(NetImage::field(st, "bytes"), n) << st;
  EXPECT_EQ(wait_file(sink_log, 120), bytes + " " + sha_of(st) + "\n");
  testsupport::NetNamespace::stop(sink);
  close(h);

  // Linux connects to the module's IPv6 listener and sends.
  const long l = listener(5101, 5, "inet6");
  const std::string send_log = net_->dir() + "/send6.txt";
  const pid_t src = spawn_peer(std::string("send ") + kModule6 + " 5101 " + bytes, send_log);
  const std::string acc = net_->nettest("sock accept6 " + std::to_string(l) + " 10000", 15);
  const long c = NetImage::field(acc, "result");
  ASSERT_GT(c, 0) << acc;
  EXPECT_NE(acc.find(std::string("\"peer\": \"") + kLinux6 + "\""), std::string::npos) << acc;
  ASSERT_EQ(NetImage::field(net_->nettest("sink " + std::to_string(c)), "result"), 0);
  const std::string sst = wait_job(c, 120);
  EXPECT_EQ(NetImage::field(sst, "bytes"), n) << sst;
  close(c);
  EXPECT_EQ(wait_file(send_log, 120), bytes + " " + sha_of(sst) + "\n");
  testsupport::NetNamespace::stop(src);

  // Python's bytes through the module's echo and back at once.
  EXPECT_EQ(echo_through(l, kModule6, 5101, bytes, 120), bytes + " same\n");
  close(l);
  expect_every_buffer_back();
}

TEST_F(NetTcpIp6, IcmpErrorsReachTcp) {
  const std::string script = net_->dir() + "/scapy6.py";
  testsupport::write_host(script, kScapy6);
  const std::string run = "/usr/bin/python3 " + script + " ";

  // A packet too big quoting what is in flight: sent again at 1280 - 60.
  const long l = listener(5201, 5, "inet6");
  const std::string log = net_->dir() + "/scapy6.txt";
  const pid_t peer = net_->ns().spawn(run + "errors 5201 2>/dev/null", log);
  const std::string acc = net_->nettest("sock accept6 " + std::to_string(l) + " 10000", 15);
  const long c = NetImage::field(acc, "result");
  ASSERT_GT(c, 0) << acc;
  ASSERT_EQ(NetImage::field(net_->nettest("source " + std::to_string(c) + " 20000 7"), "result"), 0);
  EXPECT_EQ(wait_file(log, 60), "resent 1220\n");
  testsupport::NetNamespace::stop(peer);
  const std::string conns = net_->nettest("tcp conns", 20);
  EXPECT_NE(conns.find("\"foreign\": \"[2001:db8::7]:40001\""), std::string::npos) << conns;
  EXPECT_NE(conns.find("\"maxseg\": 1220"), std::string::npos) << conns;
  // The unreachables: one ignored, one kept as a soft error; the
  // connection (shown above) stays.
  const std::string k = net_->nettest("tcp counters");
  EXPECT_GE(NetImage::field(k, "icmp_ignored"), 1) << k;
  EXPECT_GE(NetImage::field(k, "icmp_soft"), 1) << k;
  close(c);
  close(l);

  // A port unreachable in answer to the SYN refuses the connect (7).
  const std::string refuse_log = net_->dir() + "/refuse.txt";
  const pid_t refuse = net_->ns().spawn(run + "refuse", refuse_log);
  EXPECT_EQ(wait_file(refuse_log, 30), "ready\n");
  const long h = open_stream("inet6");
  const std::string rc = net_->nettest("sock connect " + std::to_string(h) + " 2001:db8::7 7000", 15);
  EXPECT_EQ(NetImage::field(rc, "result"), -1) << rc;
  EXPECT_EQ(NetImage::field(rc, "error"), 7) << rc << net_->nettest("tcp conns");
  testsupport::NetNamespace::stop(refuse);
  close(h);
}

}  // namespace
