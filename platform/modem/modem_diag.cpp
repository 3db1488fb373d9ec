// The modem's diagnostic service, on router ports of the modem node: it
// serves the command server (service 0x1001, instance 1) and answers the
// requests this processor forwards to it (its build identity 0x7C; any
// other request gets "bad command" 0x13 with the request echoed), and it
// sends to this processor's data (instance 2) and control (instance 0)
// servers: header-framed messages on the data server (`modem diag emit msg
// <n>`), and its feature mask on the control server, so that server learns
// its peer. What the control server sends back is kept for `modem diag
// masks`.
//
// Threads: the port callback runs on the router thread with the router
// lock held; the control commands run on the control thread. g_m guards
// the service's state and is a leaf: modem_router_send takes the router's
// lock, so it is never called with g_m held.
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ipc_router_wire.h"
#include "modem/modem_bxp.h"
#include "modem/modem_control.h"
#include "modem_internal.h"

namespace {

constexpr uint32_t kService = 0x1001;
constexpr uint32_t kCtrlInstance = 0, kCmdInstance = 1, kDataInstance = 2;
constexpr uint8_t kBadCmd = 0x13, kBuildId = 0x7C, kMsgExt = 0x79;
constexpr uint32_t kFeatureMaskId = 8, kEventMask = 10, kEventMaskPreset = 15;
constexpr int kMaxShownIds = 16;
constexpr uint32_t kEcho = 16;  // request bytes a "bad command" answer repeats
constexpr size_t kMaxKept = 32;  // control messages kept for `masks`; older ones are dropped
constexpr uint32_t kMaxDatagram = 2048;  // records per datagram up to this size
const char kBuildText[] = "YM-L1.01.002 modem diag";

std::mutex g_m;
uint32_t g_cmd_port = 0, g_out_port = 0;
bool g_said_hello = false;  // feature mask sent to the control server
std::vector<std::string> g_received;  // control messages, "id length", oldest first

using Bytes = std::vector<uint8_t>;

void on_cmd(uint32_t, uint32_t node, uint32_t port, const uint8_t *data, uint32_t len, void *) {
  if (len == 0) return;
  Bytes rsp;
  if (data[0] == kBuildId && len == 1) {
    rsp = {kBuildId, 0, 0, 0};
    rsp.insert(rsp.end(), kBuildText, kBuildText + sizeof kBuildText);
  } else {
    rsp.push_back(kBadCmd);
    rsp.insert(rsp.end(), data, data + (len < kEcho ? len : kEcho));
  }
  uint32_t cmd_port;
  {
    std::lock_guard<std::mutex> l(g_m);
    cmd_port = g_cmd_port;
  }
  modem_router_send(cmd_port, node, port, rsp.data(), (uint32_t)rsp.size());
}

// The event ids an event mask message enables: {stream, status, on, u32
// length, mask} (without presets; 15 carries a preset byte after stream).
std::string describe(uint32_t id, const uint8_t *b, uint32_t n) {
  const uint32_t lead = id == kEventMask ? 3 : id == kEventMaskPreset ? 4 : 0;
  if (!lead || n < lead + 4) return "";
  const uint32_t bytes = ipcr_le32(b + lead);
  if (bytes > n - lead - 4) return " malformed";
  std::string s = std::string(" events ") + (b[lead - 1] ? "on" : "off");
  int shown = 0;
  for (uint32_t i = 0; i < 8 * bytes && shown < kMaxShownIds; i++)
    if (b[lead + 4 + i / 8] >> (i % 8) & 1) {
      s += " " + std::to_string(i);
      shown++;
    }
  return s;
}

void on_out(uint32_t, uint32_t, uint32_t, const uint8_t *data, uint32_t len, void *) {
  // The control server's messages: {u32 id, u32 length, body}, aggregated.
  std::lock_guard<std::mutex> l(g_m);
  for (uint32_t off = 0; off + 8 <= len;) {
    const uint32_t id = ipcr_le32(data + off), n = ipcr_le32(data + off + 4);
    if (n > len - off - 8) break;
    if (g_received.size() >= kMaxKept) g_received.erase(g_received.begin());
    g_received.push_back(std::to_string(id) + " " + std::to_string(n) + describe(id, data + off + 8, n));
    off += 8 + n;
  }
}

bool find(uint32_t instance, uint32_t &node, uint32_t &port) {
  return modem_router_find_remote_exact(kService, instance, &node, &port) == 0;
}

// The feature mask to the control server once it is there.
void hello() {
  uint32_t node, port, out;
  {
    std::lock_guard<std::mutex> l(g_m);
    if (g_said_hello) return;
    out = g_out_port;
  }
  if (!find(kCtrlInstance, node, port)) return;
  const uint8_t msg[] = {kFeatureMaskId, 0, 0, 0, 2, 0, 0, 0, 0x60, 0x00};
  if (modem_router_send(out, node, port, msg, sizeof msg) != 0) return;
  std::lock_guard<std::mutex> l(g_m);
  g_said_hello = true;
}

void put_record(Bytes &b, const Bytes &payload) {
  b.push_back(0x7E);
  b.push_back(0x01);
  b.push_back((uint8_t)payload.size());
  b.push_back((uint8_t)(payload.size() >> 8));
  b.insert(b.end(), payload.begin(), payload.end());
  b.push_back(0x7E);
}

Bytes message(long i) {
  const std::string text = "modem msg " + std::to_string(i);
  Bytes p(20, 0);
  p[0] = kMsgExt;
  p[12] = 1;           // line
  p[14] = 20;          // ssid (a modem-side range)
  p[16] = 0x04;        // mask: high
  p.insert(p.end(), text.begin(), text.end());
  p.push_back(0);
  const char file[] = "modem_diag.c";
  p.insert(p.end(), file, file + sizeof file);
  return p;
}

std::string emit_cmd(const std::vector<std::string> &a, std::string &error) {
  long n = 0;
  if (a.size() != 2 || a[0] != "msg" || !modem_control::parse_int(a[1], 1, 100000, n)) {
    error = "usage: modem diag emit msg <n>";
    return "";
  }
  hello();
  uint32_t node, port, out;
  if (!find(kDataInstance, node, port)) {
    error = "no data server of the diagnostic service";
    return "";
  }
  {
    std::lock_guard<std::mutex> l(g_m);
    out = g_out_port;
  }
  Bytes dgram;
  long sent = 0;
  for (long i = 1; i <= n; i++) {
    const Bytes rec = message(i);
    if (dgram.size() + rec.size() + 5 > kMaxDatagram) {
      if (modem_router_send(out, node, port, dgram.data(), (uint32_t)dgram.size()) != 0) break;
      dgram.clear();
    }
    put_record(dgram, rec);
    sent = i;
  }
  if (!dgram.empty() && modem_router_send(out, node, port, dgram.data(), (uint32_t)dgram.size()) != 0) {
    error = "send failed";
    return "";
  }
  return "emitted " + std::to_string(sent);
}

std::string diag_cmd(const std::vector<std::string> &a, std::string &error) {
  if (!a.empty() && a[0] == "emit") return emit_cmd(std::vector<std::string>(a.begin() + 1, a.end()), error);
  if (a.size() == 1 && a[0] == "masks") {
    hello();
    std::lock_guard<std::mutex> l(g_m);
    std::string s = "control messages " + std::to_string(g_received.size());
    for (const auto &m : g_received) s += "\n" + m;
    return s;
  }
  error = "usage: modem diag emit msg <n> | modem diag masks";
  return "";
}

}  // namespace

namespace modem_internal {

int diag_start() {
  const uint32_t cmd = modem_router_open_port(on_cmd, nullptr);
  const uint32_t out = modem_router_open_port(on_out, nullptr);
  if (!cmd || !out) return -1;
  {
    std::lock_guard<std::mutex> l(g_m);
    g_cmd_port = cmd;
    g_out_port = out;
    g_said_hello = false;
    g_received.clear();
  }
  return modem_router_announce(kService, kCmdInstance, cmd);
}

void diag_stop() {
  uint32_t cmd, out;
  {
    std::lock_guard<std::mutex> l(g_m);
    cmd = g_cmd_port;
    out = g_out_port;
    g_cmd_port = g_out_port = 0;
  }
  if (cmd) {
    modem_router_withdraw(kService, kCmdInstance, cmd);
    modem_router_close_port(cmd);
  }
  if (out) modem_router_close_port(out);
}

void diag_control_register() { modem_control::add("diag", "emit msg <n> | masks", diag_cmd); }

}  // namespace modem_internal
