// The LAN's DHCP server against Linux clients on the TAP of ecm5 (moved into
// the LAN namespace): busybox udhcpc and dhclient get their leases, and a
// python client of raw frames checks the options, NAKs, RELEASE, the full
// table and lease expiry. Host names of requests reach the DNS proxy. The
// mobile access point configures the server from its settings file (laid
// in before the boot, with the lease time each case wants) when the host's
// DTR starts it, and switches it off on a client's request.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net_image.h"
#include "net_pools.h"

namespace {

using testsupport::NetImage;
using testsupport::NetNamespace;

bool wait_for(const std::function<bool()> &pred, int seconds = 30) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// "dora MAC[,MAC...] [name=N] [noprl]": for each client a DISCOVER, then a
// REQUEST of the offer; prints "offer ADDR CODES" and "ack ADDR" / "nak",
// or "none" without an offer.
// "release MAC ADDR": a RELEASE of ADDR.
// "flood MAC N SECS": N DISCOVERs of MAC spread over SECS seconds, their
// OFFERs unread.
constexpr const char *kClient = R"PY(
import socket, struct, sys, os, time
cmd = sys.argv[1]
macs = [bytes.fromhex(m.replace(":", "")) for m in sys.argv[2].split(",")]
mac = macs[0]
opts = dict(a.split("=", 1) if "=" in a else (a, "1") for a in sys.argv[3:])
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0800))
s.bind(("tap0", 0))
s.settimeout(0.5)
xid = struct.unpack(">I", os.urandom(4))[0]
def csum(b):
    if len(b) % 2: b += b"\0"
    t = sum(struct.unpack(">%dH" % (len(b) // 2), b))
    while t >> 16: t = (t & 0xFFFF) + (t >> 16)
    return ~t & 0xFFFF
def frame(options, ciaddr=b"\0\0\0\0"):
    bootp = struct.pack(">BBBBIHH", 1, 1, 6, 0, xid, 0, 0x8000) + ciaddr + bytes(12) + mac + bytes(10)
    bootp += bytes(192) + bytes([99, 130, 83, 99]) + options + b"\xff"
    udp = struct.pack(">HHHH", 68, 67, 8 + len(bootp), 0) + bootp
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 1, 0, 64, 17, 0, bytes(4), b"\xff" * 4)
    ip = ip[:10] + struct.pack(">H", csum(ip)) + ip[12:]
    return b"\xff" * 6 + mac + b"\x08\x00" + ip + udp
def reply():
    end = time.time() + 3
    while time.time() < end:
        try:
            f = s.recv(2000)
        except socket.timeout:
            continue
        ip = f[14:]
        if len(ip) < 28 or ip[9] != 17: continue
        udp = ip[(ip[0] & 15) * 4:]
        if struct.unpack(">H", udp[2:4])[0] != 68: continue
        b = udp[8:]
        if b[0] != 2 or struct.unpack(">I", b[4:8])[0] != xid: continue
        codes, i, mtype = [], 240, 0
        while i < len(b) and b[i] != 255:
            if b[i] == 0: i += 1; continue
            codes.append(b[i])
            if b[i] == 53: mtype = b[i + 2]
            i += 2 + b[i + 1]
        return mtype, socket.inet_ntoa(b[16:20]), codes
    return None
prl = b"" if "noprl" in opts else b"\x37\x03\x01\x03\x06"
name = opts.get("name", "").encode()
hn = bytes([12, len(name)]) + name if name else b""
if cmd == "flood":
    n, secs = int(sys.argv[3]), float(sys.argv[4])
    start = time.time()
    for i in range(n):
        while time.time() < start + secs * i / n:
            pass
        xid = i
        s.send(frame(b"\x35\x01\x01" + b"\x37\x03\x01\x03\x06"))
    print("sent")
    sys.exit(0)
if cmd == "release":
    s.send(frame(b"\x35\x01\x07", socket.inet_aton(sys.argv[3])))
    print("released")
    sys.exit(0)
for m in macs:
    mac = m
    xid = struct.unpack(">I", os.urandom(4))[0]
    s.send(frame(b"\x35\x01\x01" + prl))
    r = reply()
    if not r or r[0] != 2:
        print("none"); continue
    print("offer", r[1], ",".join(str(c) for c in r[2]))
    s.send(frame(b"\x35\x01\x03" + b"\x32\x04" + socket.inet_aton(r[1]) + hn + prl))
    r = reply()
    print("none" if not r else "ack " + r[1] if r[0] == 5 else "nak" if r[0] == 6 else "type %d" % r[0])
)PY";

// udhcpc's script: the lease's values on "bound", and the address taken.
constexpr const char *kUdhcpcScript =
    "#!/bin/sh\n[ \"$1\" = bound ] && echo \"lease ip=$ip router=$router dns=$dns subnet=$subnet lease=$lease\" && "
    "ip addr add $ip/24 dev $interface\nexit 0\n";

class NetDhcp : public ::testing::Test {
 protected:
  // Boots with the access point's settings: the default LAN with lease_s;
  // without a WAN it makes no call. With one (the TUN), its call
  // auto-connects there (no other call is held) and turns the DNS proxy on.
  void boot(int lease_s, bool wan = false) {
    const std::string cfg =
        std::string(wan ? "" : "Autoconnect=0\n") + "DHCP_Lease=" + std::to_string(lease_s) + "\n";
    net_ = std::make_unique<NetImage>(
        std::vector<std::string>{"--rmnet0", wan ? "tun:tun0" : "none", "--ecm", "tap:tap0"},
        std::vector<std::pair<std::string, std::string>>{{"/datatx/tembo_config", cfg}},
        std::vector<std::pair<std::string, std::string>>{}, false);
    ASSERT_TRUE(net_->ok()) << net_->why();
    lan_ = net_->tap_to_lan("ip link set tap0 up");
    ASSERT_NE(lan_, nullptr);
    ASSERT_TRUE(net_->wait_access_point()) << net_->ap("get autoconnect");
    ASSERT_TRUE(net_->wait_address(5, "192.168.225.1"));
    client_ = net_->dir() + "/client.py";
    testsupport::write_host(client_, kClient);
  }
  std::string client(const std::string &args) {
    std::string out;
    lan_->run("/usr/bin/python3 " + client_ + " " + args, &out, 20000);
    return out;
  }
  static std::string mac(int n) {
    char b[32];
    std::snprintf(b, sizeof b, "02:00:00:00:01:%02x", n);
    return b;
  }
  std::unique_ptr<NetImage> net_;
  NetNamespace *lan_ = nullptr;
  std::string client_;
};

TEST_F(NetDhcp, LinuxClientsGetTheFirstAddressesWithRouterAndDns) {
  boot(3600, true);
  const std::string script = net_->dir() + "/udhcpc.sh";
  testsupport::write_host(script, kUdhcpcScript);
  std::string out;
  lan_->run("chmod +x " + script + " && busybox udhcpc -f -q -n -t 3 -T 1 -i tap0 -s " + script +
                " -x hostname:lanhost",
            &out, 30000);
  EXPECT_NE(out.find("lease ip=192.168.225.20 router=192.168.225.1 dns=192.168.225.1 subnet=255.255.255.0 "
                     "lease=3600"),
            std::string::npos)
      << out;
  // dhclient, from another hardware address, gets the next one.
  ASSERT_EQ(lan_->run("ip link set tap0 address 02:00:00:00:00:22"), 0);
  const std::string leases = net_->dir() + "/dhclient.leases";
  out.clear();
  lan_->run("dhclient -1 -v -sf /bin/true -lf " + leases + " -pf " + net_->dir() + "/dhclient.pid tap0 2>&1",
            &out, 30000);
  std::string lf;
  lan_->run("cat " + leases, &lf, 5000);
  EXPECT_NE(lf.find("fixed-address 192.168.225.21;"), std::string::npos) << out << lf;
  lan_->run("dhclient -x -pf " + net_->dir() + "/dhclient.pid tap0", nullptr, 10000);
  const std::string show = net_->nettest("dhcp show");
  EXPECT_NE(show.find("\"address\": \"192.168.225.20\""), std::string::npos) << show;
  EXPECT_NE(show.find("\"address\": \"192.168.225.21\""), std::string::npos) << show;
  // udhcpc's host name is in the proxy's table with its address, and the
  // proxy, on since the access point's call came up, answers it by its
  // single label in any case.
  const std::string names = net_->nettest("proxy show");
  EXPECT_NE(names.find("\"name\": \"lanhost\", \"address\": \"192.168.225.20\""), std::string::npos) << names;
  std::string proxy;
  ASSERT_TRUE(wait_for([&] { return NetImage::field(proxy = net_->nettest("proxy show"), "a_on") == 1; })) << proxy;
  for (const char *name : {"lanhost", "LANHOST"}) {
    out.clear();
    lan_->run(std::string("dig @192.168.225.1 +noedns +tries=2 +time=2 +short ") + name, &out, 15000);
    EXPECT_EQ(out, "192.168.225.20\n") << name;
  }
}

TEST_F(NetDhcp, OffersRequestsReleasesAndAFullTable) {
  boot(3600);
  // Options in the server's order; the router and DNS are the module.
  EXPECT_EQ(client("dora " + mac(1) + " name=office1"), "offer 192.168.225.20 53,1,54,28,3,51,6\nack 192.168.225.20\n");
  // No parameter request list: NAK, whatever the address.
  EXPECT_EQ(client("dora " + mac(1) + " noprl"), "offer 192.168.225.20 53,1,54,28,3,51,6\nnak\n");
  // WPAD names are not recorded; a name with a dot neither.
  EXPECT_EQ(client("dora " + mac(2) + " name=WPAD-office"), "offer 192.168.225.21 53,1,54,28,3,51,6\nack 192.168.225.21\n");
  EXPECT_EQ(client("dora " + mac(3) + " name=www.example"), "offer 192.168.225.22 53,1,54,28,3,51,6\nack 192.168.225.22\n");
  std::string names = net_->nettest("proxy show");
  EXPECT_NE(names.find("\"name\": \"office1\""), std::string::npos) << names;
  EXPECT_EQ(names.find("WPAD"), std::string::npos) << names;
  EXPECT_EQ(names.find("example"), std::string::npos) << names;
  // RELEASE frees the lease and its name.
  EXPECT_EQ(client("release " + mac(1) + " 192.168.225.20"), "released\n");
  std::string show;
  EXPECT_TRUE(wait_for([&] { return (show = net_->nettest("dhcp show")).find("\"192.168.225.20\"") == std::string::npos; }))
      << show;
  EXPECT_EQ(net_->nettest("proxy show").find("office1"), std::string::npos);
  // Fill the table: ten leases, then an eleventh client is offered an
  // address but, with no lease kept for it, its REQUEST gets a NAK.
  std::string macs = mac(4);
  for (int n = 5; n <= 11; n++) macs += "," + mac(n);
  const std::string eight = client("dora " + macs);
  size_t acks = 0;
  for (size_t p = eight.find("\nack "); p != std::string::npos; p = eight.find("\nack ", p + 1)) ++acks;
  EXPECT_EQ(acks, 8u) << eight;
  const std::string eleventh = client("dora " + mac(12));
  EXPECT_EQ(eleventh.rfind("offer 192.168.225.", 0), 0u) << eleventh;
  EXPECT_NE(eleventh.find("\nnak\n"), std::string::npos) << eleventh;
}

// 3,000 DISCOVERs of one client in 3 s, each answered with a broadcast
// OFFER while buffers last: afterwards another client gets its lease at
// once and every packet buffer is back.
TEST_F(NetDhcp, AFloodOfDiscoversLeavesTheServerAnsweringAndThePoolsWhole) {
  boot(3600);
  const testsupport::NetPools before = testsupport::net_pools(*net_);
  ASSERT_TRUE(before.whole()) << before.json;
  std::string out;
  lan_->run("/usr/bin/python3 " + client_ + " flood " + mac(1) + " 3000 3", &out, 120000);
  EXPECT_EQ(out, "sent\n");
  std::string dora;
  for (int i = 0; i < 5 && dora.find("ack ") == std::string::npos; i++) dora = client("dora " + mac(2));
  EXPECT_NE(dora.find("\nack 192.168.225."), std::string::npos) << dora;
  const testsupport::NetPools now = testsupport::net_pools_back(*net_, before.mbufs);
  EXPECT_TRUE(now.whole()) << now.json;
  EXPECT_EQ(now.mbufs, before.mbufs) << now.json;
}

TEST_F(NetDhcp, ALeaseNotRenewedInItsTimeIsFreeAgain) {
  boot(3);
  // Ten clients and a newcomer in one go, well inside the three seconds.
  std::string macs = mac(1);
  for (int n = 2; n <= 11; n++) macs += "," + mac(n);
  const std::string all = client("dora " + macs);
  EXPECT_EQ(all.substr(all.size() - 4), "nak\n") << all;
  // Once the leases' time has run out, the newcomer gets one.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_NE(client("dora " + mac(11)).find("\nack 192.168.225."), std::string::npos);
  // With the server switched off at the access point's request nothing is
  // answered.
  const std::string off = net_->ap("dhcp 0");
  ASSERT_EQ(NetImage::field(off, "ap_result"), 0) << off;
  EXPECT_EQ(client("dora " + mac(12)), "none\n");
}

}  // namespace
