// A UDP socket of the test on the LWM2M server's address (10.64.0.1),
// inside a NetImage's namespace, for the client's bad-input cases: "send
// HEX..." sends each datagram from 10.64.0.1:FROM and gives each answer's
// hex (or "-") a line, the answer being the one with the datagram's message
// id; "burst N" sends N confirmable GETs of /1/0/1 and gives the count of
// answers until 3 s pass without one (20 s before the first). The table of
// bad datagrams and the answers they get is shared by the tests of the
// CoAP seam and of the agents.
#pragma once

#include <string>
#include <vector>

#include "fsput_tool.h"
#include "net_image.h"

namespace testsupport {

constexpr const char *kLwm2mUdpPeerScript = R"PY(
import socket, sys, time
port, target = int(sys.argv[1]), (sys.argv[2], int(sys.argv[3]))
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.64.0.1", port))
def answer(wait):
    s.settimeout(wait)
    try:
        return s.recvfrom(4096)[0]
    except socket.timeout:
        return None
def answer_to(mid, wait):
    # The answer with the request's message id: late answers to earlier
    # requests (a burst before) are passed over.
    end = time.monotonic() + wait
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return None
        a = answer(left)
        if a is None or (len(a) >= 4 and a[2:4] == mid):
            return a
if sys.argv[4] == "send":
    for h in sys.argv[5:]:
        d = bytes.fromhex(h)
        s.sendto(d, target)
        a = answer_to(d[2:4], 1.5) if len(d) >= 4 else answer(1.5)
        print(a.hex() if a is not None else "-")
elif sys.argv[4] == "burst":
    n, got = int(sys.argv[5]), 0
    path = bytes([0xB1]) + b"1" + bytes([0x01]) + b"0" + bytes([0x01]) + b"1" + bytes([0x61, 0x00])
    for i in range(n):
        s.sendto(bytes([0x40, 0x01, 0x50 + (i >> 8), i & 0xFF]) + path, target)
        s.settimeout(0)
        while True:
            try:
                s.recvfrom(4096)
                got += 1
            except (BlockingIOError, socket.timeout):
                break
    # A loaded host may keep the first answer a while; after it, 3 s
    # without one ends the count.
    while answer(3 if got else 20) is not None:
        got += 1
    print(got)
)PY";

class Lwm2mUdpPeer {
 public:
  // To the client at module:port.
  Lwm2mUdpPeer(NetImage &net, const std::string &module, long port)
      : net_(net), target_(module + " " + std::to_string(port)), script_(net.dir() + "/udp_peer.py") {
    write_host(script_, kLwm2mUdpPeerScript);
  }
  std::string run(int from, const std::string &args) {
    std::string out;
    net_.ns().run("/usr/bin/python3 " + script_ + " " + std::to_string(from) + " " + target_ + " " + args, &out, 120000);
    return out;
  }

 private:
  NetImage &net_;
  std::string target_, script_;
};

// GET /1/0/1 with Accept 0, message id aa01.
inline const char *kLwm2mGetLifetime = "4001aa01b131013001316100";

// The bad datagrams (sent in this order) and the start of the answer each
// gets ("-": none); the last is the GET above, served as before.
struct Lwm2mBadDatagram {
  std::string hex, answer, what;
};
inline std::vector<Lwm2mBadDatagram> lwm2m_bad_datagrams() {
  std::string big = "4003aa10b13101300131" "10ff";  // PUT /1/0/1 with 1,500 bytes
  for (int i = 0; i < 1500; i++) big += "37";
  std::string long_path = "4001aa11bdbb";  // a Uri-Path of 200 bytes
  for (int i = 0; i < 200; i++) long_path += "70";
  return {
      {"400112", "-", "shorter than a header"},
      {"4901aa02010203040506070809", "6080aa02ff", "token length 9: 4.00 and its text"},
      {"4001aa03b561", "6080aa03ff", "an option past the end: 4.00"},
      {"4001aa04d030", "6080aa04ff", "option 61: 4.00"},
      {"4001aa05d11678", "60a5aa05ff", "Proxy-Uri: 5.05"},
      {"5001aa06b561", "-", "non-confirmable and bad: dropped"},
      {long_path, "608eaa11", "Uri-Path of 200 bytes: 4.14"},
      {big, "608", "1,500 bytes (cut to the receive buffer): the core's class-4 answer"},
      {"4001aa07b1310130013161006156", "6082aa07", "Block2 past the end: 4.02"},
      {"4000aa08", "7000aa08", "an empty ping: a reset"},
      {"7000beef", "-", "a reset for an unknown message id"},
      {kLwm2mGetLifetime, "6045aa01", "and it goes on serving"},
  };
}

// Sends the table from the server's port; one failure line per answer that
// differs ("" when all match).
inline std::string lwm2m_bad_datagram_mismatches(Lwm2mUdpPeer &peer, int from) {
  const std::vector<Lwm2mBadDatagram> table = lwm2m_bad_datagrams();
  std::string args = "send";
  for (const auto &d : table) args += " " + d.hex;
  const std::string out = peer.run(from, args);
  std::string bad;
  size_t p = 0;
  for (const auto &d : table) {
    const size_t e = out.find('\n', p);
    const std::string line = p < out.size() ? out.substr(p, e - p) : "";
    if (line.substr(0, d.answer.size()) != d.answer)
      bad += d.what + ": got " + line.substr(0, 40) + ", want " + d.answer + "\n";
    p = e == std::string::npos ? out.size() : e + 1;
  }
  return bad;
}

}  // namespace testsupport
