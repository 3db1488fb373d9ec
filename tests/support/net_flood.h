// Floods from a NetImage's namespace at the module (10.64.0.2): the peer
// script and its one-line result.
#pragma once

#include <cstdlib>
#include <string>

#include "fsput_tool.h"
#include "net_image.h"

namespace testsupport {

// A flood from the namespace: N datagrams of a kind spread over S seconds
// at the module's port, from the LWM2M server's address (the CoAP kind
// from the server's port, so the client serves every one; the DHCP kind
// from port 68, the server's only client port). Then, at once and each on
// its own clock from the burst's end: a ping answered, a TCP connection to
// the module's listener made, and a GET of the client answered (sent again
// every 2 s, as a server would). One JSON line of the seconds each took
// (-1: not within 60 s).
inline constexpr const char *kNetFloodScript = R"PY(
import json, os, socket, struct, subprocess, sys, time
module, port, kind, n, secs, coap_port, tcp_port = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), float(sys.argv[5]), int(sys.argv[6]), int(sys.argv[7])
coap = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
coap.bind(("10.64.0.1", 5683))
if kind == "coap":
    s = coap
else:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("10.64.0.1", 68 if kind == "dhcp" else 0))
path = bytes([0xB1]) + b"1" + bytes([0x01]) + b"0" + bytes([0x01]) + b"1" + bytes([0x61, 0x00])
def datagram(i):
    if kind == "coap":
        return bytes([0x40, 0x01, (i >> 8) & 0xFF, i & 0xFF]) + path
    if kind == "dns":
        return struct.pack(">HHHHHH", i & 0xFFFF, 0x0100, 1, 0, 0, 0) + b"\x07example\x03com\x00\x00\x01\x00\x01"
    if kind == "dhcp":
        return bytes([1, 1, 6, 0]) + struct.pack(">I", i) + bytes(228) + b"\x63\x82\x53\x63\x35\x01\x01\xff"
    return os.urandom(48)
start = time.monotonic()
for i in range(n):
    due = start + secs * i / n
    while time.monotonic() < due:
        pass
    try:
        s.sendto(datagram(i), (module, port))
    except OSError:
        pass
end = time.monotonic()
def until(ok):
    t0 = time.monotonic()
    while time.monotonic() - t0 < 60:
        if ok():
            return round(time.monotonic() - end, 3)
    return -1
def ping():
    return subprocess.run(["ping", "-n", "-c", "1", "-W", "2", module], stdout=subprocess.DEVNULL).returncode == 0
def tcp():
    try:
        socket.create_connection((module, tcp_port), timeout=2).close()
        return True
    except OSError:
        return False
def get():
    mid = 0xF00D
    coap.sendto(bytes([0x40, 0x01, mid >> 8, mid & 0xFF]) + path, (module, coap_port))
    t0 = time.monotonic()
    while time.monotonic() - t0 < 2:
        coap.settimeout(max(0.01, 2 - (time.monotonic() - t0)))
        try:
            a = coap.recvfrom(4096)[0]
        except socket.timeout:
            return False
        if len(a) >= 4 and a[1] == 0x45 and a[2:4] == bytes([mid >> 8, mid & 0xFF]):
            return True
    return False
result = {"burst_s": round(end - start, 3), "ping_s": until(ping), "tcp_s": until(tcp), "coap_s": until(get)}
print(json.dumps(result))
)PY";

// The seconds of a flood's result line: the burst's length and how long
// after it ping, TCP and the client's GET took (-1: not within 60 s).
struct NetFlood {
  double burst = -1, ping = -1, tcp = -1, coap = -1;
  std::string line;
};

inline double net_flood_seconds(const std::string &line, const std::string &key) {
  const std::string k = "\"" + key + "\": ";
  const size_t at = line.find(k);
  return at == std::string::npos ? -1 : std::strtod(line.c_str() + at + k.size(), nullptr);
}

// Runs the script (written beside the image's state once) against port
// with n datagrams of kind over secs seconds; the client's CoAP port and a
// TCP listener's port of the module are what it probes after the burst.
inline NetFlood net_flood(NetImage &net, long port, const std::string &kind, int n, double secs, long coap_port,
                          long tcp_port) {
  const std::string script = net.dir() + "/flood.py";
  write_host(script, kNetFloodScript);
  NetFlood f;
  net.ns().run("/usr/bin/python3 " + script + " 10.64.0.2 " + std::to_string(port) + " " + kind + " " +
                   std::to_string(n) + " " + std::to_string(secs) + " " + std::to_string(coap_port) + " " +
                   std::to_string(tcp_port),
               &f.line, 300000);
  f.burst = net_flood_seconds(f.line, "burst_s");
  f.ping = net_flood_seconds(f.line, "ping_s");
  f.tcp = net_flood_seconds(f.line, "tcp_s");
  f.coap = net_flood_seconds(f.line, "coap_s");
  return f;
}

}  // namespace testsupport
