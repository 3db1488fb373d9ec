// TCP recovery on an impaired data link: the bridge loses, duplicates,
// reorders and delays packets both ways ("net impair 0 both loss 2 dup 1
// reorder 2 delay 20 seed 7"), and a transfer each way between nettest and
// a Linux peer still arrives byte for byte, with SACK on and off. The
// module's counters show retransmissions; a capture on the TUN shows a
// segment sent again right after three duplicate acknowledgements.
//
// The size is a parameter: NET_TCP_IMPAIR_BYTES (default 1,000,000, what
// CI runs).
#include <unistd.h>

#include "net_tcp_fixture.h"

namespace {

using namespace net_tcp;


// Reads a capture: "yes" when the module sends data again (below the
// highest sequence it has sent on that port) at a sequence that Linux
// acknowledged three times over. The link joins the module's segments in
// sequence into one packet for Linux, as a NIC's receive coalescing does,
// so a segment's own start need not show as a packet's.
constexpr const char *kPcap = R"PY(
import sys
from scapy.all import rdpcap, IP, TCP
sent_to, dup, found = {}, {}, False
for p in rdpcap(sys.argv[1]):
    if IP not in p or TCP not in p:
        continue
    t = p[TCP]
    payload = len(t.payload)
    if p[IP].src == "10.64.0.2" and payload:
        top = sent_to.get(t.sport)
        if top is not None and (top - t.seq) % 2**32 < 2**31 and top != t.seq and dup.get((t.sport, t.seq), 0) >= 3:
            found = True
        end = (t.seq + payload) % 2**32
        if top is None or (end - top) % 2**32 < 2**31:
            sent_to[t.sport] = end
    elif p[IP].dst == "10.64.0.2" and not payload and t.flags & 0x10:
        k = (t.dport, t.ack)
        dup[k] = dup.get(k, 0) + 1
print("yes" if found else "no")
)PY";

class NetTcpImpair : public NetTcpTest {
 protected:
  void SetUp() override { boot(kTransferPeer); }
  long open_with_sack(bool sack) {
    const long h = NetImage::field(net_->nettest("sock open inet stream"), "result");
    const std::string hs = std::to_string(h);
    net_->nettest("sock opt " + hs + " set 65535 512 " + (sack ? "1" : "0"));
    return h;
  }
  // The module's source to a python sink, then a python source to the
  // module's sink; the SHA-256 of each side compared.
  void both_ways(bool sack, int port) {
    const long n = bytes_from_env("NET_TCP_IMPAIR_BYTES", 1000000);
    const std::string bytes = std::to_string(n);
    const std::string what = sack ? "with SACK" : "without SACK";
    const std::string sink_log = net_->dir() + "/sink" + std::to_string(port) + ".txt";
    const pid_t sink = spawn_peer("sink " + std::to_string(port), sink_log);
    const long h = connect_to_linux(port, std::string("set 65535 512 ") + (sack ? "1" : "0"));
    ASSERT_GT(h, 0) << what;
    ASSERT_EQ(NetImage::field(net_->nettest("source " + std::to_string(h) + " " + bytes + " 3"), "result"), 0);
    const std::string st = wait_job(h);
    EXPECT_EQ(NetImage::field(st, "bytes"), n) << what << st;
    EXPECT_EQ(wait_file(sink_log), bytes + " " + sha_of(st) + "\n") << what;
    testsupport::NetNamespace::stop(sink);
    net_->nettest("sock close " + std::to_string(h));

    const long l = open_with_sack(sack);
    const std::string ls = std::to_string(l);
    const int mport = port + 1000;
    ASSERT_EQ(NetImage::field(net_->nettest("sock bind " + ls + " 0.0.0.0 " + std::to_string(mport)), "result"), 0);
    ASSERT_EQ(NetImage::field(net_->nettest("sock listen " + ls + " 1"), "result"), 0);
    const std::string send_log = net_->dir() + "/send" + std::to_string(port) + ".txt";
    const pid_t src = spawn_peer(std::string("send ") + kModule + " " + std::to_string(mport) + " " + bytes, send_log);
    // The peer is a fresh python process, and its SYN or the answer may be
    // lost and sent again (2 % loss each way): its connection can take
    // seconds on a loaded machine.
    const long c = NetImage::field(net_->nettest("sock accept " + ls + " 30000", 35), "result");
    ASSERT_GT(c, 0) << what << " " << testsupport::read_host(send_log);
    ASSERT_EQ(NetImage::field(net_->nettest("sink " + std::to_string(c)), "result"), 0);
    const std::string sst = wait_job(c);
    EXPECT_EQ(NetImage::field(sst, "bytes"), n) << what << sst;
    net_->nettest("sock close " + std::to_string(c));
    EXPECT_EQ(wait_file(send_log), bytes + " " + sha_of(sst) + "\n") << what;
    testsupport::NetNamespace::stop(src);
    net_->nettest("sock close " + ls);
  }
};

TEST_F(NetTcpImpair, ByteExactBothWaysWithAndWithoutSackAndResendsAfterThreeDuplicates) {
  const std::string imp = net_->img().command("net impair 0 both loss 2 dup 1 reorder 2 delay 20 seed 7");
  ASSERT_NE(imp.find("\"ok\":true"), std::string::npos) << imp;
  const std::string pcap = net_->dir() + "/tun0.pcap";
  const bool capturing = net_->ns().capture("tun0", pcap);
  both_ways(true, 6101);
  both_ways(false, 6102);
  if (capturing) net_->ns().stop_capture();
  const std::string stats = net_->img().command("net stats 0");
  EXPECT_EQ(stats.find("\"lost\":0,"), std::string::npos) << stats;
  const std::string k = net_->nettest("tcp counters");
  EXPECT_GT(NetImage::field(k, "snd_rexmit_packets"), 0) << k;
  EXPECT_GT(NetImage::field(k, "fast_retransmits"), 0) << k;
  // tcpdump enters the namespace's network only with the machine's root;
  // as root a capture that did not start is a fault of the test host.
  if (!capturing) {
    ASSERT_NE(geteuid(), 0u) << "tcpdump did not start on tun0: " << testsupport::read_host(pcap + ".log");
    GTEST_SKIP() << "tcpdump needs the machine's root: the resend after three duplicate ACKs is not checked";
  }
  const std::string reader = net_->dir() + "/pcap.py";
  testsupport::write_host(reader, kPcap);
  std::string out;
  testsupport::run_argv({"/usr/bin/python3", reader, pcap}, &out, 120000);
  EXPECT_EQ(out, "yes\n");
}

}  // namespace
