// The DNS client against Linux peers on the TUN of rmnet_data0: dnsmasq
// serves www.test over IPv4 and IPv6; python servers on further addresses
// of the TUN are silent, slow, or answer with a crafted bad reply before the
// right one.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "held_data_call.h"
#include "net_image.h"

namespace {

using testsupport::NetImage;

constexpr const char *kModule = "10.64.0.2";

// "serve ADDR MODE": one DNS server on ADDR port 53. Modes: silent (logs
// each request's arrival and answers nothing), slow (answers after 3 s),
// good (answers at once), bad (the first label of the name picks a fault
// sent first, then the right answer follows; "flood": 500 replies with
// wrong identifiers, 2 ms apart). Every answer of a name is
// 10.1.2.3 (A) or 2001:db8:77::3 (AAAA). Arrival lines: "ADDR TIME".
constexpr const char *kServer = R"PY(
import socket, struct, sys, time
addr, mode = sys.argv[1], sys.argv[2]
fam = socket.AF_INET6 if ":" in addr else socket.AF_INET
s = socket.socket(fam, socket.SOCK_DGRAM)
s.bind((addr, 53))
other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
if mode == "bad":
    other.bind(("10.64.0.9", 53))

def question(q):
    i = 12
    while q[i]:
        i += q[i] + 1
    return q[12:i + 5], struct.unpack(">H", q[i + 1:i + 3])[0]

def rr(name, rtype, data, cls=1, ttl=60):
    return name + struct.pack(">HHIH", rtype, cls, ttl, len(data)) + data

def answer(q, rcode=0, flags=0x8180, an=None, qd=None, qid=None, tail=b""):
    qsec, qtype = question(q)
    data = socket.inet_aton("10.1.2.3") if qtype == 1 else socket.inet_pton(socket.AF_INET6, "2001:db8:77::3")
    if an is None:
        an = [rr(b"\xc0\x0c", qtype, data)]
    hdr = struct.pack(">HHHHHH", q[0] << 8 | q[1] if qid is None else qid, flags | rcode,
                      1, len(an), 0, 0)
    return hdr + (qsec if qd is None else qd) + b"".join(an) + tail

def faults(q, label):
    qsec, qtype = question(q)
    qid = q[0] << 8 | q[1]
    a = socket.inet_aton("10.1.2.3")
    if label == b"wrongid": return [answer(q, qid=qid ^ 1)]
    if label == b"flood": return [answer(q, qid=(qid + 1 + i) & 0xFFFF) for i in range(500)]
    if label == b"wrongq": return [answer(q, qd=b"\x05other\x04test\x00" + qsec[-4:])]
    if label == b"tc": return [answer(q, flags=0x8380, an=[])]
    if label == b"loop": return [answer(q, an=[rr(b"\xc0\x1b", qtype, a)])]  # points at itself
    if label == b"forward": return [answer(q, an=[rr(b"\xc0\x60", qtype, a)])]
    if label == b"long":
        name = b"".join(bytes([63]) + b"a" * 63 for _ in range(4)) + b"\x00"
        return [answer(q, an=[rr(name, qtype, a)])]
    if label == b"past": return [answer(q)[:-2]]
    if label == b"short": return [answer(q, an=[rr(b"\xc0\x0c", 1, a[:3])])]
    if label == b"class3": return [answer(q, an=[rr(b"\xc0\x0c", qtype, a, cls=3)])]
    if label == b"servfail": return [answer(q, rcode=2, an=[])]
    if label == b"nxdomain": return [answer(q, rcode=3, an=[])]
    if label == b"ttl0": return [answer(q, an=[rr(b"\xc0\x0c", qtype, a, ttl=0)])]
    return []

while True:
    q, peer = s.recvfrom(1500)
    print(addr, "%.3f" % time.time(), flush=True)
    if mode == "silent":
        continue
    if mode == "slow":
        time.sleep(3)
    if mode == "bad":
        label = q[13:13 + q[12]]
        for f in faults(q, label):
            s.sendto(f, peer)
            if label == b"flood":
                time.sleep(0.002)  # at a rate the link carries: none is lost on the way
        if label == b"flood":
            time.sleep(0.1)
        if label == b"wrongport":
            s.sendto(answer(q), (peer[0], peer[1] ^ 1))
        if label == b"wrongsource":
            other.sendto(answer(q), peer)
        if label in (b"servfail", b"nxdomain", b"ttl0"):
            continue
    s.sendto(answer(q), peer)
)PY";

class NetDns : public ::testing::Test {
 protected:
  void SetUp() override {
    net_ = std::make_unique<NetImage>(std::vector<std::string>{"--rmnet0", "tun:tun0"},
                                      std::vector<std::pair<std::string, std::string>>{
                                          testsupport::held_call_config("internet", 10)});
    ASSERT_TRUE(net_->ok()) << net_->why();
    ASSERT_TRUE(net_->wait_address(0, kModule)) << net_->nettest("interface 0");
    std::string info;
    for (int i = 0; i < 100 && info.find("\"2001:db8::2\"") == std::string::npos; i++) {
      info = net_->nettest("ip6 info 0");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_NE(info.find("\"2001:db8::2\""), std::string::npos) << info;
    script_ = net_->dir() + "/server.py";
    testsupport::write_host(script_, kServer);
    for (const char *a : {"10.64.0.3/32", "10.64.0.4/32", "10.64.0.5/32", "10.64.0.9/32"})
      net_->ns().run(std::string("ip addr add ") + a + " dev tun0", nullptr, 5000);
    net_->ns().run("ip -6 addr add 2001:db8::5/128 dev tun0 nodad", nullptr, 5000);
    ASSERT_EQ(NetImage::field(net_->nettest("dns start"), "result"), 0);
  }
  void TearDown() override {
    for (pid_t p : spawned_) testsupport::NetNamespace::stop(p);
  }
  void dnsmasq() {
    spawned_.push_back(net_->ns().spawn(
        "dnsmasq -k --conf-file=/dev/null --pid-file= --user= --group= --no-resolv --no-hosts "
        "--listen-address=10.64.0.1 --listen-address=2001:db8::1 --bind-dynamic --local=/test/ "
        "--host-record=www.test,10.9.8.7,2001:db8:99::7 --host-record=mail.test,10.9.8.8 "
        "--local-ttl=60"));
    wait_server("10.64.0.1");
  }
  // A python server; its arrival lines go to the returned log file.
  std::string server(const std::string &addr, const std::string &mode) {
    const std::string log = net_->dir() + "/" + addr + ".log";
    spawned_.push_back(net_->ns().spawn("/usr/bin/python3 -u " + script_ + " " + addr + " " + mode, log));
    wait_server(addr);
    return log;
  }
  // Until something listens on port 53 of addr (bounded).
  void wait_server(const std::string &addr) {
    const std::string where = addr.find(':') == std::string::npos ? addr + ":53" : "[" + addr + "]:53";
    if (!net_->ns().wait_listening(where, true)) ADD_FAILURE() << "no server on " << addr;
  }
  std::string resolve(const std::string &name, const std::string &type) {
    return net_->nettest("dns resolve " + name + " " + type + " rmnet_data0", 20);
  }
  long requests_sent() { return NetImage::field(net_->nettest("dns show"), "requests_sent"); }
  static std::string address(const std::string &json) {
    const std::string k = "\"address\": \"";
    const size_t p = json.find(k);
    return p == std::string::npos ? "" : json.substr(p + k.size(), json.find('"', p + k.size()) - p - k.size());
  }
  std::unique_ptr<NetImage> net_;
  std::string script_;
  std::vector<pid_t> spawned_;
};

TEST_F(NetDns, DnsmasqAnswersOverBothFamiliesAndTheCacheHoldsWithinTheTtl) {
  dnsmasq();
  ASSERT_EQ(NetImage::field(net_->nettest("dns server 10.64.0.1"), "result"), 0);
  std::string r = resolve("www.test", "A");
  EXPECT_EQ(NetImage::field(r, "result"), 0) << r;
  EXPECT_EQ(address(r), "10.9.8.7") << r;
  r = resolve("www.test", "AAAA");
  EXPECT_EQ(address(r), "2001:db8:99::7") << r;
  // Within the TTL a repeat (any case) sends nothing.
  const long sent = requests_sent();
  r = resolve("WWW.Test", "A");
  EXPECT_EQ(address(r), "10.9.8.7") << r;
  EXPECT_EQ(requests_sent(), sent);
  r = resolve("nope.test", "A");
  EXPECT_EQ(NetImage::field(r, "result"), -43) << r;

  // The same over an IPv6 server alone.
  EXPECT_EQ(NetImage::field(net_->nettest("dns server del 0"), "result"), 0);
  ASSERT_EQ(NetImage::field(net_->nettest("dns server 2001:db8::1"), "result"), 0);
  r = resolve("mail.test", "A");
  EXPECT_EQ(address(r), "10.9.8.8") << r;
  r = resolve("www.test", "AAAA");
  EXPECT_EQ(address(r), "2001:db8:99::7") << r;
  EXPECT_EQ(NetImage::field(resolve("a..test", "A"), "result"), -10);
  EXPECT_EQ(NetImage::field(resolve(std::string(64, 'x') + ".test", "A"), "result"), -10);
}

TEST_F(NetDns, ServersAreAskedInSlotOrderOneTimeoutApart) {
  const std::string silent = server("10.64.0.3", "silent");
  const std::string slow = server("10.64.0.4", "slow");
  const std::string good = server("2001:db8::5", "good");
  for (const char *a : {"10.64.0.3", "10.64.0.4", "2001:db8::5"})
    ASSERT_EQ(NetImage::field(net_->nettest(std::string("dns server ") + a), "result"), 0) << a;
  const std::string r = resolve("slot.test", "A");
  EXPECT_EQ(NetImage::field(r, "result"), 0) << r;
  EXPECT_EQ(address(r), "10.1.2.3") << r;
  // Arrival times: each server once, two seconds apart (loosely: the
  // order and the gap are the behaviour, not the precise figure).
  auto first_time = [&](const std::string &log) {
    std::string text;
    net_->ns().run("cat " + log, &text, 5000);
    const size_t sp = text.find(' ');
    return sp == std::string::npos ? 0.0 : std::strtod(text.c_str() + sp + 1, nullptr);
  };
  const double t0 = first_time(silent), t1 = first_time(slow), t2 = first_time(good);
  ASSERT_GT(t0, 0);
  EXPECT_GT(t1 - t0, 1.5);
  EXPECT_LT(t1 - t0, 3.5);
  EXPECT_GT(t2 - t1, 1.5);
  EXPECT_LT(t2 - t1, 3.5);

  // One silent server alone: -24 once its time-out has passed.
  for (int slot = 0; slot < 4; slot++) net_->nettest("dns server del " + std::to_string(slot));
  ASSERT_EQ(NetImage::field(net_->nettest("dns server 10.64.0.3"), "result"), 0);
  const std::string t = resolve("quiet.test", "A");
  EXPECT_EQ(NetImage::field(t, "result"), -24) << t;
  EXPECT_GE(NetImage::field(t, "elapsed_ms"), 1900) << t;
}

// A tool that gives up while the module still works on its request (a
// resolution waiting on a silent server holds the diagnostic task) ends its
// session; the next tool, let in at once, sends its request before the task
// gets to that end: the request is the new session's and is answered.
TEST_F(NetDns, TheNextToolsRequestOutlivesTheEndOfTheSessionBeforeIt) {
  server("10.64.0.3", "silent");
  ASSERT_EQ(NetImage::field(net_->nettest("dns server 10.64.0.3"), "result"), 0);
  ASSERT_EQ(NetImage::field(net_->nettest("dns timeout 6000"), "result"), 0);
  EXPECT_EQ(net_->nettest("dns resolve gone.test A rmnet_data0", 1), "");  // gives up after 1 s
  const std::string show = net_->nettest("dns show");
  EXPECT_EQ(NetImage::field(show, "started"), 1) << show;
  EXPECT_EQ(NetImage::field(show, "timeout_ms"), 6000) << show;
}

TEST_F(NetDns, ThePlatformCallsRefuseWhatTheyMust) {
  struct Case {
    const char *command;
    long result;
  };
  const Case cases[] = {
      {"dns server 10.64.0.1", 0},
      {"dns server 10.64.0.1", -12},            // the same address again
      {"dns server 10.64.0.3", 0},
      {"dns server 10.64.0.4", -20024},         // a third IPv4 server, a slot still free
      {"dns server fe80::1", -20022},           // link-local without a scope
      {"dns server fe80::1%rmnet_data0", 0},
      {"dns server 224.0.0.1", -20021},         // not unicast
      {"dns server 2001:db8::1 1", -1},         // slot 1 is taken
      {"dns timeout 499", -1},
      {"dns timeout 65536", -1},
      {"dns timeout 65535", 0},
      {"dns timeout 500", 0},
      {"dns start", 0},                         // a second start ...
      {"dns stop", 0},                          // ... and one stop: still running
  };
  for (const Case &c : cases) {
    const std::string r = net_->nettest(c.command);
    EXPECT_EQ(NetImage::field(r, "result"), c.result) << c.command << ": " << r;
  }
  const std::string show = net_->nettest("dns show");
  EXPECT_EQ(NetImage::field(show, "started"), 1) << show;
  EXPECT_EQ(NetImage::field(show, "timeout_ms"), 500) << show;
  EXPECT_NE(show.find("\"fe80::1\""), std::string::npos) << show;
  // No server on rmnet_data2: -10 from the platform resolution.
  EXPECT_EQ(NetImage::field(net_->nettest("dns resolve www.test A rmnet_data2"), "result"), -10);
  EXPECT_EQ(NetImage::field(net_->nettest("dns stop"), "result"), 0);
  EXPECT_EQ(NetImage::field(net_->nettest("dns show"), "started"), 0);
  EXPECT_EQ(NetImage::field(net_->nettest("dns server 10.64.0.1"), "result"), -1);
}

TEST_F(NetDns, BadRepliesAreRefusedOrReportedAndTheRightAnswerIsStillTaken) {
  server("10.64.0.5", "bad");
  ASSERT_EQ(NetImage::field(net_->nettest("dns server 10.64.0.5"), "result"), 0);
  struct Case {
    const char *label;
    long result;
    bool refused;  // left to UDP, not a reply of the client
  };
  const Case cases[] = {
      {"wrongid", 0, true},   {"wrongport", 0, false}, {"wrongsource", 0, true},
      {"wrongq", 0, true},    {"tc", 0, false},        {"loop", 0, false},
      {"forward", 0, false},  {"long", 0, false},      {"past", 0, false},
      {"short", 0, false},    {"class3", 0, false},    {"servfail", -43, false},
      {"nxdomain", -43, false}, {"ttl0", 0, false},  // the waiting caller still gets it
  };
  for (const Case &c : cases) {
    const long refused = NetImage::field(net_->nettest("dns show"), "replies_refused");
    const std::string r = resolve(std::string(c.label) + ".test", "A");
    EXPECT_EQ(NetImage::field(r, "result"), c.result) << c.label << ": " << r;
    if (c.result == 0) {
      EXPECT_EQ(address(r), "10.1.2.3") << c.label << ": " << r;
    }
    const long after = NetImage::field(net_->nettest("dns show"), "replies_refused");
    if (c.refused) {
      EXPECT_GT(after, refused) << c.label;
    }
  }
  // The module stayed well: a plain name still resolves.
  EXPECT_EQ(address(resolve("plain.test", "AAAA")), "2001:db8:77::3");
}

// 500 replies with wrong identifiers before the right one: each is
// discarded without a port-unreachable (the port is the waiting query's)
// and the query waits on for its answer.
TEST_F(NetDns, AFloodOfWrongIdentifiersIsDiscardedAndTheAnswerBehindItTaken) {
  server("10.64.0.5", "bad");
  ASSERT_EQ(NetImage::field(net_->nettest("dns server 10.64.0.5"), "result"), 0);
  ASSERT_EQ(NetImage::field(net_->nettest("dns timeout 15000"), "result"), 0);  // a loaded machine paces slowly
  const long refused = NetImage::field(net_->nettest("dns show"), "replies_refused");
  const long unreachable = NetImage::field(net_->nettest("counters 0"), "udpNoPorts");
  const std::string r = resolve("flood.test", "A");
  EXPECT_EQ(NetImage::field(r, "result"), 0) << r;
  EXPECT_EQ(address(r), "10.1.2.3") << r;
  EXPECT_GT(NetImage::field(net_->nettest("dns show"), "replies_refused"), refused);
  EXPECT_EQ(NetImage::field(net_->nettest("counters 0"), "udpNoPorts"), unreachable);
}

}  // namespace
