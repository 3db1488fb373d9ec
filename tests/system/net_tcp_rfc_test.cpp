// TCP's state machine against Linux and against crafted segments, over a
// data link whose far end is a TUN device in a network namespace.
//
// Linux's abortive close (SO_LINGER 0) reaches nettest's socket as error 8,
// a refused connect as 7; a connection half-closed by either side carries
// 1 MB more the other way; the module's TIME_WAIT shows in "tcp conns" for
// its 4 s. Segments written
// with scapy from an address Linux does not own (so Linux never answers
// for it): a RST in the window off rcv_nxt, a SYN in the window and an old
// acknowledgement get a challenge ACK or nothing and the transfer stays
// byte-exact; a RST at rcv_nxt resets; data on a SYN is delivered. 10,000 SYNs from random sources to a
// listener and to a closed port leave the stack bounded: ping answers and a
// real connect succeeds meanwhile.
#include "net_tcp_fixture.h"

namespace {

using namespace net_tcp;

constexpr const char *kPeer = R"PY(
import hashlib, socket, struct, sys, time
mode = sys.argv[1]
if mode == "abort":
    s = socket.create_connection((sys.argv[2], int(sys.argv[3])), timeout=10)
    s.sendall(b"x" * 100)
    time.sleep(3)  # the module's sink is reading by then
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
    print("closed", flush=True)
elif mode == "halfclose":
    # Sends 1000 bytes and shuts its side; then reads all the module sends.
    s = socket.create_connection((sys.argv[2], int(sys.argv[3])), timeout=60)
    s.sendall(b"x" * 1000)
    s.shutdown(socket.SHUT_WR)
    h, n = hashlib.sha256(), 0
    while True:
        b = s.recv(65536)
        if not b:
            break
        h.update(b)
        n += len(b)
    print(n, flush=True)
elif mode == "halfopen":
    # The module shuts its side first; then 1 MB goes the other way.
    s = socket.create_connection((sys.argv[2], int(sys.argv[3])), timeout=60)
    while s.recv(65536):
        pass
    s.sendall(bytes(range(256)) * 4096)
    s.close()
    print("sent", flush=True)
elif mode == "reach":
    s = socket.create_connection((sys.argv[2], int(sys.argv[3])), timeout=10)
    print("connected", flush=True)
elif mode == "connect":
    # Waits for the module to close first (its TIME_WAIT), then closes.
    s = socket.create_connection((sys.argv[2], int(sys.argv[3])), timeout=10)
    s.sendall(b"hello")
    while s.recv(100):
        pass
    s.close()
    print("connected", flush=True)
)PY";

// Scapy from 198.51.100.7, which the module reaches through its gateway
// (Linux does not own it and never answers for it).
constexpr const char *kScapy = R"PY(
import sys, time
from scapy.all import IP, TCP, Raw, AsyncSniffer, conf, send, RandIP, RandShort
conf.verb = 0
M, S = "10.64.0.2", "198.51.100.7"
mode, port = sys.argv[1], int(sys.argv[2])
if mode == "flood":
    n = int(sys.argv[3])
    pkts = [IP(src=RandIP("100.64.0.0/10"), dst=M) / TCP(sport=RandShort(), dport=port, flags="S", seq=i)
            for i in range(n)]
    send(pkts, iface="tun0", inter=0)
    print("sent", flush=True)
    sys.exit(0)
sport = {"inject": 40001, "reset": 40002, "syndata": 40003}[mode]
got = []
sn = AsyncSniffer(iface="tun0", store=False, prn=got.append,
                  lfilter=lambda p: IP in p and p[IP].src == M and TCP in p and p[TCP].dport == sport)
sn.start()
time.sleep(0.5)
def out(p):
    send(IP(src=S, dst=M) / p, iface="tun0")
def wait(n, t=3.0):
    end = time.time() + t
    while len(got) < n and time.time() < end:
        time.sleep(0.02)
    return len(got) >= n
if mode == "syndata":
    # 500 bytes on the SYN: the SYN+ACK acknowledges the SYN alone, the
    # handshake's ACK gets the bytes acknowledged; then the FIN.
    import hashlib
    payload = bytes((i * 3) & 0xFF for i in range(500))
    out(TCP(sport=sport, dport=port, flags="S", seq=5000, window=65535, options=[("MSS", 1460)]) / Raw(payload))
    if not wait(1):
        print("no syn-ack"); sys.exit(1)
    sa = got[0][TCP]
    out(TCP(sport=sport, dport=port, flags="A", seq=5501, ack=sa.seq + 1, window=65535))
    wait(2)
    data_acked = any(g[TCP].ack == 5501 for g in got[1:])
    out(TCP(sport=sport, dport=port, flags="FA", seq=5501, ack=sa.seq + 1, window=65535))
    time.sleep(0.5)
    print("syn-ack", sa.ack, "data-ack", data_acked, hashlib.sha256(payload).hexdigest(), flush=True)
    sys.exit(0)
out(TCP(sport=sport, dport=port, flags="S", seq=1000, window=65535))
if not wait(1):
    print("no syn-ack"); sys.exit(1)
sa = got[0][TCP]
rcv = sa.seq + 1
seq = 1001
out(TCP(sport=sport, dport=port, flags="A", seq=seq, ack=rcv, window=65535))
data = bytes((i * 7) & 0xFF for i in range(3000))
def data_seg(chunk):
    global seq
    out(TCP(sport=sport, dport=port, flags="PA", seq=seq, ack=rcv, window=65535) / Raw(chunk))
    seq += len(chunk)
if mode == "reset":
    data_seg(data[:100])
    wait(2)
    out(TCP(sport=sport, dport=port, flags="R", seq=seq, window=0))
    time.sleep(0.5)
    print("reset sent", flush=True)
    sys.exit(0)
results = []
data_seg(data[:1000])
wait(2)
def probe(name, p, expect_ack):
    before = len(got)
    out(p)
    time.sleep(0.4)
    acks = [g for g in got[before:] if g[TCP].flags & 0x10 and not g[TCP].flags & 0x06]
    ok = (len(acks) > 0) == expect_ack and all(a[TCP].ack == seq for a in acks)
    results.append(name + (" ok" if ok else " wrong"))
probe("rst-in-window", TCP(sport=sport, dport=port, flags="R", seq=seq + 500, window=0), True)
probe("syn-in-window", TCP(sport=sport, dport=port, flags="S", seq=seq + 10, window=65535), True)
probe("old-ack", TCP(sport=sport, dport=port, flags="PA", seq=seq, ack=(rcv - (1 << 30)) & 0xFFFFFFFF,
                     window=65535) / Raw(b"!" * 100), True)
data_seg(data[1000:2000])
data_seg(data[2000:])
wait(len(got) + 1)
out(TCP(sport=sport, dport=port, flags="FA", seq=seq, ack=rcv, window=65535))
time.sleep(0.5)
print(" ".join(results), flush=True)
sn.stop()
)PY";

class NetTcpRfc : public NetTcpTest {
 protected:
  void SetUp() override {
    boot(kPeer);
    scapy_ = net_->dir() + "/scapy_peer.py";
    testsupport::write_host(scapy_, kScapy);
  }
  std::string scapy(const std::string &args, int timeout_ms = 120000) {
    std::string out;
    // Scapy's warnings go to stderr; the answer is what it prints.
    net_->ns().run("/usr/bin/python3 " + scapy_ + " " + args + " 2>/dev/null", &out, timeout_ms);
    return out;
  }
  std::string scapy_;
};

TEST_F(NetTcpRfc, AbortiveCloseRefusedConnectHalfCloseAndTimeWait) {
  // Linux's SO_LINGER 0 close: error 8 on the module's side.
  const long l = listener(5101);
  const pid_t p = spawn_peer(std::string("abort ") + kModule + " 5101");
  const long c = accept(l);
  ASSERT_GT(c, 0);
  ASSERT_EQ(NetImage::field(net_->nettest("sink " + std::to_string(c)), "result"), 0);
  const std::string st = wait_job(c, 20);
  EXPECT_EQ(NetImage::field(st, "job_error"), 8) << st;
  testsupport::NetNamespace::stop(p);
  close(c);

  // A connect to a port nobody listens on: refused, 7.
  const long r = open_stream();
  const std::string rc = net_->nettest("sock connect " + std::to_string(r) + " 10.64.0.1 5999");
  EXPECT_EQ(NetImage::field(rc, "error"), 7) << rc << net_->nettest("tcp conns");
  close(r);

  // Half-close by Linux: the module reads to the end, then sends 1 MB
  // more, all read.
  const std::string log = net_->dir() + "/half.txt";
  const pid_t hp = spawn_peer(std::string("halfclose ") + kModule + " 5101", log);
  const long e = accept(l);
  ASSERT_GT(e, 0);
  const std::string es = std::to_string(e);
  ASSERT_EQ(NetImage::field(net_->nettest("sink " + es), "result"), 0);
  EXPECT_EQ(NetImage::field(wait_job(e), "bytes"), 1000);
  ASSERT_EQ(NetImage::field(net_->nettest("source " + es + " 1048576 5"), "result"), 0);
  EXPECT_EQ(NetImage::field(wait_job(e), "bytes"), 1048576);
  std::string out;
  for (int i = 0; i < 300 && (out.empty() || out.back() != '\n'); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    out = testsupport::read_host(log);
  }
  EXPECT_EQ(out, "1048576\n");
  testsupport::NetNamespace::stop(hp);
  close(e);
  // Half-close by the module: Linux then sends 1 MB, all read.
  const pid_t op = spawn_peer(std::string("halfopen ") + kModule + " 5101");
  const long o = accept(l);
  ASSERT_GT(o, 0);
  const std::string os = std::to_string(o);
  EXPECT_EQ(NetImage::field(net_->nettest("sock shutdown " + os + " 1"), "result"), 0);
  ASSERT_EQ(NetImage::field(net_->nettest("sink " + os), "result"), 0);
  EXPECT_EQ(NetImage::field(wait_job(o), "bytes"), 1048576);
  testsupport::NetNamespace::stop(op);
  close(o);
  // The module closes first: its TIME_WAIT shows in "tcp conns" for 4 s.
  const pid_t cp = spawn_peer(std::string("connect ") + kModule + " 5101");
  const long t = accept(l);
  ASSERT_GT(t, 0);
  close(t);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_NE(net_->nettest("tcp conns").find("TIME_WAIT"), std::string::npos);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const std::string after = net_->nettest("tcp conns");
  EXPECT_EQ(after.find("TIME_WAIT"), std::string::npos) << after;
  testsupport::NetNamespace::stop(cp);
  close(l);
}

TEST_F(NetTcpRfc, CraftedSegmentsGetChallengeAcksAndTheTransferStaysExact) {
  const long l = listener(5102);
  const std::string out = scapy("inject 5102");
  EXPECT_EQ(out, "rst-in-window ok syn-in-window ok old-ack ok\n") << out;
  const long c = accept(l, 2000);
  ASSERT_GT(c, 0);
  ASSERT_EQ(NetImage::field(net_->nettest("sink " + std::to_string(c)), "result"), 0);
  const std::string st = wait_job(c, 20);
  EXPECT_EQ(NetImage::field(st, "bytes"), 3000) << st;
  close(c);
  // A RST at rcv_nxt resets: the child is gone before anyone accepts it.
  const long resets = NetImage::field(net_->nettest("counters 0"), "tcpEstabResets");
  EXPECT_EQ(scapy("reset 5102"), "reset sent\n");
  EXPECT_EQ(NetImage::field(net_->nettest("counters 0"), "tcpEstabResets"), resets + 1);
  EXPECT_LT(accept(l, 500), 0);
  const std::string k = net_->nettest("tcp counters");
  EXPECT_GE(NetImage::field(k, "challenge_acks"), 2) << k;
  close(l);
}

// A SYN carrying data (written with scapy): the bytes wait for the
// handshake and reach the socket the listener gives out, byte for byte.
TEST_F(NetTcpRfc, DataOnASynReachesTheAcceptedSocket) {
  const long l = listener(5105);
  const std::string out = scapy("syndata 5105");
  ASSERT_EQ(out.rfind("syn-ack 5001 data-ack True ", 0), 0u) << out;
  const long c = accept(l, 2000);
  ASSERT_GT(c, 0);
  ASSERT_EQ(NetImage::field(net_->nettest("sink " + std::to_string(c)), "result"), 0);
  const std::string st = wait_job(c, 20);
  EXPECT_EQ(NetImage::field(st, "bytes"), 500) << st;
  EXPECT_EQ(sha_of(st) + "\n", out.substr(out.size() - 65)) << st;
  close(c);
  close(l);
}

TEST_F(NetTcpRfc, SynFloodLeavesTheStackBoundedAndRealClientsServed) {
  const long l = listener(5103);
  const std::string flood = scapy("flood 5103 10000", 300000);
  EXPECT_EQ(flood, "sent\n");
  scapy("flood 5104 10000", 300000);  // a closed port: nothing answers
  // The listener holds at most 8 children; a real client still gets in.
  const std::string conns = net_->nettest("tcp conns");
  EXPECT_LE(NetImage::field(conns, "connections"), 9) << conns;
  EXPECT_EQ(peer(std::string("reach ") + kModule + " 5103"), "connected\n");
  std::string ping;
  net_->ns().run(std::string("ping -c 1 -W 2 ") + kModule, &ping, 10000);
  EXPECT_NE(ping.find("1 received"), std::string::npos) << ping;
  const std::string k = net_->nettest("counters 0");
  EXPECT_LE(NetImage::field(k, "open_sockets"), 10) << k;
  close(l);
}

}  // namespace
