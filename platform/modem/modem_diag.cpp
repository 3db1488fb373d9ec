// The modem's diagnostic service, on router ports of the modem node.
//
// - Command server (service 0x1001, instance 1): answers the requests this
//   processor forwards: its build identity 0x7C, the mode change 0x29, its
//   own subsystem 0x80 0x37 (6 file-system image, 4 image switch, 11 save,
//   12 rebuild) and the file subsystem 0x4B 0x13 (open, write, close,
//   unlink, sync) over a small file store of its own; anything else gets
//   "bad command" 0x13 with the request echoed.
// - Control: it sends its feature mask to this processor's control server
//   (instance 0) and applies the log, event and message masks it gets
//   back, so that only enabled traffic leaves it. What it received is kept
//   for `modem diag masks`.
// - Data: header-framed messages, logs and events to this processor's data
//   server (instance 2), honouring the router's flow control: it waits
//   while the receiver has not confirmed a quota of packets.
//
// Threads: the port callbacks run on the router thread; the control
// commands on the control thread. g_m guards the service's state and is a
// leaf: modem_router_send takes the router's lock, so it is never called
// with g_m held.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc_router_wire.h"
#include "modem/modem_bxp.h"
#include "modem/modem_control.h"
#include "modem_internal.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kService = 0x1001;
constexpr uint32_t kCtrlInstance = 0, kCmdInstance = 1, kDataInstance = 2;
constexpr uint8_t kBadCmd = 0x13, kBuildId = 0x7C, kModeChange = 0x29, kMsgExt = 0x79;
constexpr uint8_t kLogCode = 0x10, kEventCode = 0x60, kSubsys = 0x4B, kSubsysV2 = 0x80;
constexpr uint8_t kFsSubsys = 0x13, kOwnSubsys = 0x37;
constexpr uint32_t kFeatureMaskId = 8, kLogMask = 9, kEventMask = 10, kMsgMask = 11;
constexpr uint32_t kLogMaskPreset = 14, kEventMaskPreset = 15, kMsgMaskPreset = 16;
constexpr uint32_t kPresetSwitch = 13;
// What the modem reports about itself after its feature mask: its presets
// (12), its largest event id (22), its log equipment ids (23) and a message
// range of its own with build masks (25), each of version 1 but the first.
constexpr uint32_t kReportPresets = 12, kReportEventId = 22, kReportLogEquip = 23, kReportRangesMasks = 25;
constexpr uint8_t kModemPresets = 1;
constexpr uint16_t kModemLargestEventId = 3300;
constexpr uint32_t kModemLogEquipIds = 15, kModemLogEquip = 1, kModemLogLastItem = 3300;
constexpr uint16_t kModemSsidFirst = 20000, kModemSsidLast = 20003;
constexpr uint32_t kModemBuildMasks[] = {0x1F, 0x1E, 0x1C, 0x18};
constexpr uint8_t kAllOff = 1, kAllOn = 2;
constexpr int kMaxShown = 16;
constexpr uint32_t kEcho = 16;        // request bytes a "bad command" answer repeats
// Records per datagram up to this size: with the router header it fits
// the largest receive intent this processor queues on the router channel
// (1,152 bytes); a larger packet would wait for an intent that never comes.
constexpr uint32_t kMaxDatagram = 1024;
constexpr uint32_t kQuota = 10;       // unconfirmed packets the receiver's router allows
constexpr int kFlowWaitMs = 10000;    // a receiver that stops confirming for this long fails the emit
constexpr int kFirstMasksWaitMs = 2000;
// What the emitted traffic is: messages of subsystem 20 at level 0x04,
// log code 0x1010 (equipment 1, item 0x10), event 1000.
constexpr uint16_t kMsgSsid = 20;
constexpr uint32_t kMsgLevel = 0x04;
constexpr uint16_t kLogEmitCode = 0x1010;
constexpr uint16_t kEventEmitId = 1000;
constexpr size_t kMaxFiles = 32, kMaxFileBytes = 65536, kMaxFds = 8;
const char kBuildText[] = "YM-L1.01.002 modem diag";

struct FileStore {
  std::map<std::string, Bytes> files;
  std::map<int32_t, std::string> fds;
  int32_t next_fd = 1;
};

std::mutex g_m;
std::condition_variable g_cv;  // a control message arrived
uint32_t g_cmd_port = 0, g_out_port = 0;
bool g_said_hello = false;     // feature mask sent to the control server
uint8_t g_features[2] = {0x60, 0x00};
uint32_t g_received = 0;  // control messages
std::string g_last_event;  // the last event mask message, "id length events on|off ids..."
std::map<uint8_t, std::string> g_last_log;  // per equipment id, "id length logs <id> codes..."
std::string g_last_log_all, g_last_msg_all;
std::string g_last_preset;  // "preset <n>" after a preset switch
uint8_t g_kinds_seen = 0;  // bit 0 events, 1 logs, 2 messages: which masks arrived at least once
// Masks as the control server set them.
std::map<uint8_t, Bytes> g_log_masks;  // equipment id -> bits
// Mask messages of one equipment id and of one subsystem-id range received.
uint32_t g_log_equip_msgs = 0, g_msg_range_msgs = 0;
// The configuration indexes saved (0x80 0x37 11), in order.
std::vector<uint8_t> g_saves;
bool g_log_all = false;
Bytes g_event_mask;
bool g_events_on = false;
std::map<uint16_t, uint32_t> g_msg_masks;
bool g_msg_all = false;
FileStore g_fs;
bool g_hold = false;
std::vector<std::pair<std::pair<uint32_t, uint32_t>, Bytes>> g_held;  // {node, port}, request

uint32_t le32(const uint8_t *p) { return ipcr_le32(p); }
void put16(Bytes &b, uint32_t v) {
  b.push_back((uint8_t)v);
  b.push_back((uint8_t)(v >> 8));
}
void put32(Bytes &b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back((uint8_t)(v >> (8 * i)));
}

// ---- command server ------------------------------------------------------------

Bytes bad_cmd(const uint8_t *d, uint32_t n) {
  const uint32_t echo = n < kEcho ? n : kEcho;
  Bytes r;
  r.reserve(1 + echo);
  r.push_back(kBadCmd);
  r.insert(r.end(), d, d + echo);
  return r;
}

std::string c_string(const uint8_t *d, uint32_t n) {
  const void *z = std::memchr(d, 0, n);
  return z ? std::string(reinterpret_cast<const char *>(d), static_cast<const uint8_t *>(z) - d) : std::string();
}

// 0x4B 0x13: {hdr, fields}; the answer repeats the header, then the
// fields named per command, the error number last (0 ok, 2 no such file).
Bytes fs_request(const uint8_t *d, uint32_t n) {
  constexpr int32_t kOk = 0, kNoEnt = 2, kBadF = 9, kNoSpace = 28, kInval = 22;
  const uint16_t cmd = (uint16_t)(d[2] | d[3] << 8);
  Bytes r(d, d + 4);
  std::lock_guard<std::mutex> l(g_m);
  switch (cmd) {
    case 2: {  // open {u32 flags, u32 mode, path} -> {i32 fd, i32 err}
      if (n < 13) return bad_cmd(d, n);
      const std::string path = c_string(d + 12, n - 12);
      int32_t fd = -1, e = kOk;
      if (path.empty()) e = kInval;
      else if (g_fs.fds.size() >= kMaxFds || (!g_fs.files.count(path) && g_fs.files.size() >= kMaxFiles)) e = kNoSpace;
      else {
        fd = g_fs.next_fd++;
        g_fs.fds[fd] = path;
        Bytes &f = g_fs.files[path];
        if (le32(d + 4) & 0x200) f.clear();  // truncate
      }
      put32(r, (uint32_t)fd);
      put32(r, (uint32_t)e);
      return r;
    }
    case 5: {  // write {u32 fd, u32 offset, data} -> {u32 fd, u32 offset, i32 written, i32 err}
      if (n < 12) return bad_cmd(d, n);
      const int32_t fd = (int32_t)le32(d + 4);
      const uint32_t off = le32(d + 8), len = n - 12;
      put32(r, (uint32_t)fd);
      put32(r, off);
      auto it = g_fs.fds.find(fd);
      if (it == g_fs.fds.end() || (uint64_t)off + len > kMaxFileBytes) {
        put32(r, (uint32_t)-1);
        put32(r, (uint32_t)(it == g_fs.fds.end() ? kBadF : kNoSpace));
        return r;
      }
      Bytes &f = g_fs.files[it->second];
      if (f.size() < off + len) f.resize(off + len);
      std::memcpy(f.data() + off, d + 12, len);
      put32(r, len);
      put32(r, kOk);
      return r;
    }
    case 3: {  // close {u32 fd} -> {i32 err}
      if (n < 8) return bad_cmd(d, n);
      put32(r, g_fs.fds.erase((int32_t)le32(d + 4)) ? kOk : kBadF);
      return r;
    }
    case 8: {  // unlink {path} -> {i32 err}
      const std::string path = n > 4 ? c_string(d + 4, n - 4) : std::string();
      put32(r, g_fs.files.erase(path) ? kOk : kNoEnt);
      return r;
    }
    case 0x30: {  // sync {u16 seq, path} -> {u16 seq, i32 err}
      if (n < 7) return bad_cmd(d, n);
      r.push_back(d[4]);
      r.push_back(d[5]);
      put32(r, kOk);
      return r;
    }
    default:
      return bad_cmd(d, n);
  }
}

// 0x80 0x37: {hdr 4 bytes, 8 bytes, args}; the answer is 12 header-sized
// bytes with the status at offset 12 (and the image number after it).
Bytes own_request(const uint8_t *d, uint32_t n) {
  const uint16_t cmd = (uint16_t)(d[2] | d[3] << 8);
  if (cmd != 6 && cmd != 4 && cmd != 11 && cmd != 12) return bad_cmd(d, n);
  if (cmd == 11) {
    std::lock_guard<std::mutex> l(g_m);
    g_saves.push_back(n > 12 ? d[12] : 0);
  }
  Bytes r(d, d + 4);
  r.resize(12, 0);
  r.push_back(cmd == 6 ? 1 : 0);  // 6: an image is there (status 1); the others succeed (0)
  if (cmd == 4) r.push_back(1);   // the image switched to
  return r;
}

Bytes answer(const uint8_t *d, uint32_t n) {
  if (d[0] == kBuildId && n == 1) {
    Bytes r{kBuildId, 0, 0, 0};
    r.insert(r.end(), kBuildText, kBuildText + sizeof kBuildText);
    return r;
  }
  if (d[0] == kModeChange && n >= 2) return Bytes(d, d + n);  // accepted: the request echoed
  if (d[0] == kSubsys && n >= 4 && d[1] == kFsSubsys) return fs_request(d, n);
  if (d[0] == kSubsysV2 && n >= 12 && d[1] == kOwnSubsys) return own_request(d, n);
  return bad_cmd(d, n);
}

void serve(uint32_t node, uint32_t port, const Bytes &req) {
  const Bytes rsp = answer(req.data(), (uint32_t)req.size());
  uint32_t cmd_port;
  {
    std::lock_guard<std::mutex> l(g_m);
    cmd_port = g_cmd_port;
  }
  modem_router_send(cmd_port, node, port, rsp.data(), (uint32_t)rsp.size());
}

void on_cmd(uint32_t, uint32_t node, uint32_t port, const uint8_t *data, uint32_t len, void *) {
  if (len == 0) return;
  {
    std::lock_guard<std::mutex> l(g_m);
    if (g_hold) {
      g_held.push_back({{node, port}, Bytes(data, data + len)});
      return;
    }
  }
  serve(node, port, Bytes(data, data + len));
}

// ---- control messages from this processor --------------------------------------

std::string shown_bits(const uint8_t *bits, uint32_t bytes, uint32_t base, const char *fmt) {
  std::string s;
  int shown = 0;
  char buf[16];
  for (uint32_t i = 0; i < 8 * bytes && shown < kMaxShown; i++)
    if (bits[i / 8] >> (i % 8) & 1) {
      std::snprintf(buf, sizeof buf, fmt, base + i);
      s += buf;
      shown++;
    }
  return s;
}

// Which last-message slot of `masks` a message fills.
enum class Slot { kNone, kEvent, kLogEquip, kLogAll, kMsgAll, kMsgRange };

// Applies one mask message (g_m held); its description for `masks`.
std::string apply(uint32_t id, const uint8_t *b, uint32_t n, Slot &slot, uint8_t &equip_out) {
  slot = Slot::kNone;
  const bool preset = id == kLogMaskPreset || id == kEventMaskPreset || id == kMsgMaskPreset;
  const uint32_t p = preset ? 1 : 0;  // the preset byte after the stream
  if (id == kEventMask || id == kEventMaskPreset) {
    if (n < p + 7) return " malformed";
    g_kinds_seen |= 1;
    slot = Slot::kEvent;
    const uint8_t status = b[p + 1];
    const uint32_t bytes = le32(b + p + 3);
    if (bytes > n - p - 7) return " malformed";
    g_events_on = status != kAllOff && b[p + 2] != 0;
    if (status == kAllOn) g_event_mask.assign(512, 0xFF);
    else g_event_mask.assign(b + p + 7, b + p + 7 + bytes);
    if (status == kAllOff) g_event_mask.clear();
    return std::string(" events ") + (g_events_on ? "on" : "off") +
           shown_bits(g_event_mask.data(), (uint32_t)g_event_mask.size(), 0, " %u");
  }
  if (id == kLogMask || id == kLogMaskPreset) {
    if (n < p + 11) return " malformed";
    g_kinds_seen |= 2;
    const uint8_t status = b[p + 1], equip = b[p + 2];
    const uint32_t bytes = le32(b + p + 7);
    if (bytes > n - p - 11 || equip > 15) return " malformed";
    if (status != 3) {
      slot = Slot::kLogAll;
      g_log_all = status == kAllOn;
      g_log_masks.clear();
      return std::string(" logs all ") + (g_log_all ? "on" : "off");
    }
    g_log_all = false;
    slot = Slot::kLogEquip;
    equip_out = equip;
    g_log_masks[equip].assign(b + p + 11, b + p + 11 + bytes);
    return " logs " + std::to_string(equip) + shown_bits(b + p + 11, bytes, (uint32_t)equip << 12, " 0x%04x");
  }
  if (id == kPresetSwitch) {
    if (n < 1) return " malformed";
    g_last_preset = "preset " + std::to_string(b[0]);
    return " " + g_last_preset;
  }
  if (id == kMsgMask || id == kMsgMaskPreset) {
    if (n < p + 11) return " malformed";
    g_kinds_seen |= 4;
    const uint8_t status = b[p + 1];
    const uint16_t first = (uint16_t)(b[p + 3] | b[p + 4] << 8), last = (uint16_t)(b[p + 5] | b[p + 6] << 8);
    const uint32_t count = le32(b + p + 7);
    if (last < first || count > (n - p - 11) / 4) return " malformed";
    slot = status != 3 ? Slot::kMsgAll : Slot::kMsgRange;
    if (status != 3) {
      g_msg_all = status == kAllOn;
      g_msg_masks.clear();
      return std::string(" msgs all ") + (g_msg_all ? "on" : "off");
    }
    g_msg_all = false;
    for (uint32_t i = 0; i < count && first + i <= last; i++) g_msg_masks[(uint16_t)(first + i)] = le32(b + p + 11 + 4 * i);
    return " msgs " + std::to_string(first) + "-" + std::to_string(last);
  }
  return "";
}

void on_out(uint32_t, uint32_t, uint32_t, const uint8_t *data, uint32_t len, void *) {
  // The control server's messages: {u32 id, u32 length, body}, aggregated.
  {
    std::lock_guard<std::mutex> l(g_m);
    for (uint32_t off = 0; off + 8 <= len;) {
      const uint32_t id = le32(data + off), n = le32(data + off + 4);
      if (n > len - off - 8) break;
      Slot slot;
      uint8_t equip = 0;
      const std::string text = std::to_string(id) + " " + std::to_string(n) + apply(id, data + off + 8, n, slot, equip);
      g_received++;
      if (slot == Slot::kLogEquip) g_log_equip_msgs++;
      if (slot == Slot::kMsgRange) g_msg_range_msgs++;
      if (slot == Slot::kEvent) g_last_event = text;
      if (slot == Slot::kLogEquip) g_last_log[equip] = text, g_last_log_all.clear();
      if (slot == Slot::kMsgRange) g_last_msg_all.clear();
      if (slot == Slot::kLogAll) g_last_log.clear(), g_last_log_all = text;
      if (slot == Slot::kMsgAll) g_last_msg_all = text;
      off += 8 + n;
    }
  }
  g_cv.notify_all();
}

// The file store (g_m held): "files <name>:<bytes>:<hex of the first 64>
// ...; saved <index> ...".
std::string files_text() {
  std::string s = "files";
  for (const auto &[name, data] : g_fs.files) {
    s += " " + name + ":" + std::to_string(data.size()) + ":";
    char b[3];
    for (size_t i = 0; i < data.size() && i < 64; i++) std::snprintf(b, sizeof b, "%02x", data[i]), s += b;
  }
  s += "; saved";
  for (uint8_t i : g_saves) s += " " + std::to_string(i);
  return s;
}

// What the masks are now, from the last message of each kind (g_m held):
// the event mask, each equipment id's log mask that enables something, the
// message subsystem ids with a non-zero mask. One line (the control
// socket's answers are lines): the parts are separated by "; ".
std::string masks_text() {
  std::string s = "control messages " + std::to_string(g_received) + " (log entries " +
                  std::to_string(g_log_equip_msgs) + ", msg ranges " + std::to_string(g_msg_range_msgs) + ")";
  if (!g_last_event.empty()) s += "; " + g_last_event;
  if (!g_last_log_all.empty()) s += "; " + g_last_log_all;
  for (const auto &[e, text] : g_last_log)
    if (text.find(" 0x") != std::string::npos) s += "; " + text;
  if (!g_last_msg_all.empty()) s += "; " + g_last_msg_all;
  if (!g_last_preset.empty()) s += "; " + g_last_preset;
  std::string ids;
  int shown = 0, more = 0;
  for (const auto &[id, m] : g_msg_masks) {
    if (!m) continue;
    if (shown++ >= kMaxShown) {
      more++;
      continue;
    }
    char buf[24];
    std::snprintf(buf, sizeof buf, " %u:0x%x", id, m);
    ids += buf;
  }
  if (!ids.empty()) s += "; msgs" + ids + (more ? " and " + std::to_string(more) + " more" : "");
  return s;
}

bool find(uint32_t instance, uint32_t &node, uint32_t &port) {
  return modem_router_find_remote_exact(kService, instance, &node, &port) == 0;
}

// The feature mask to the control server once it is there; the first one
// gets every kind of mask back, which this waits for a moment so that what
// is emitted next is filtered by them.
void hello() {
  uint32_t node, port, out;
  uint8_t f[2];
  {
    std::lock_guard<std::mutex> l(g_m);
    if (g_said_hello) return;
    out = g_out_port;
    f[0] = g_features[0];
    f[1] = g_features[1];
  }
  if (!find(kCtrlInstance, node, port)) return;
  Bytes msg = {kFeatureMaskId, 0, 0, 0, 6, 0, 0, 0, 2, 0, 0, 0, f[0], f[1]};
  auto report = [&msg](uint32_t id, const Bytes &body) {
    put32(msg, id);
    put32(msg, (uint32_t)body.size());
    msg.insert(msg.end(), body.begin(), body.end());
  };
  report(kReportPresets, {kModemPresets});
  Bytes ev, equip, ranges;
  put32(ev, 1), put16(ev, kModemLargestEventId);
  report(kReportEventId, ev);
  put32(equip, 1), put32(equip, kModemLogEquipIds), put32(equip, 1), put32(equip, kModemLogEquip),
      put32(equip, kModemLogLastItem);
  report(kReportLogEquip, equip);
  put32(ranges, 1), put32(ranges, 1), put16(ranges, kModemSsidFirst), put16(ranges, kModemSsidLast);
  for (uint32_t m : kModemBuildMasks) put32(ranges, m);
  report(kReportRangesMasks, ranges);
  if (modem_router_send(out, node, port, msg.data(), (uint32_t)msg.size()) != 0) return;
  std::unique_lock<std::mutex> l(g_m);
  g_said_hello = true;
  g_cv.wait_for(l, std::chrono::milliseconds(kFirstMasksWaitMs), [] { return g_kinds_seen == 7; });
}

// ---- emitted traffic ---------------------------------------------------------------

void put_record(Bytes &b, const Bytes &payload) {
  b.push_back(0x7E);
  b.push_back(0x01);
  put16(b, (uint32_t)payload.size());
  b.insert(b.end(), payload.begin(), payload.end());
  b.push_back(0x7E);
}

uint64_t now_ts() {
  return (uint64_t)std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Bytes message(long i) {
  const std::string text = "modem msg " + std::to_string(i);
  Bytes p(20, 0);
  p.reserve(20 + text.size() + 1);
  p[0] = kMsgExt;
  p[12] = 1;                  // line
  p[14] = (uint8_t)kMsgSsid;  // ssid (a modem-side range)
  p[16] = (uint8_t)kMsgLevel;
  p.insert(p.end(), text.begin(), text.end());
  p.push_back(0);
  const char file[] = "modem_diag.c";
  p.insert(p.end(), file, file + sizeof file);
  return p;
}

// {0x10, 0, u16 length, u16 length, u16 code, u64 time, u32 sequence}
Bytes log_record(long i) {
  constexpr uint32_t kLen = 12 + 4;
  Bytes p{kLogCode, 0};
  put16(p, kLen);
  put16(p, kLen);
  put16(p, kLogEmitCode);
  const uint64_t ts = now_ts();
  put32(p, (uint32_t)ts);
  put32(p, (uint32_t)(ts >> 32));
  put32(p, (uint32_t)i);
  return p;
}

// {0x60, u16 length, u16 id | 2-byte payload, u64 time, u16 sequence}
Bytes event_record(long i) {
  Bytes p{kEventCode};
  put16(p, 2 + 8 + 2);
  put16(p, kEventEmitId | 2u << 13);
  const uint64_t ts = now_ts();
  put32(p, (uint32_t)ts);
  put32(p, (uint32_t)(ts >> 32));
  put16(p, (uint32_t)i);
  return p;
}

bool bit(const Bytes &m, uint32_t i) { return i / 8 < m.size() && (m[i / 8] >> (i % 8) & 1); }

// Whether the masks let a record of this kind out (g_m held).
bool enabled(const std::string &kind) {
  if (kind == "msg") {
    auto it = g_msg_masks.find(kMsgSsid);
    return g_msg_all || (it != g_msg_masks.end() && (it->second & kMsgLevel));
  }
  if (kind == "log") {
    if (g_log_all) return true;
    auto it = g_log_masks.find((uint8_t)(kLogEmitCode >> 12));
    return it != g_log_masks.end() && bit(it->second, kLogEmitCode & 0xFFF);
  }
  return g_events_on && bit(g_event_mask, kEventEmitId);
}

// Sends one datagram once the receiver has confirmed enough of the last.
bool send_paced(uint32_t out, uint32_t node, uint32_t port, const Bytes &d) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFlowWaitMs);
  while (modem_router_unconfirmed(node, port) >= kQuota) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return modem_router_send(out, node, port, d.data(), (uint32_t)d.size()) == 0;
}

std::string emit_cmd(const std::vector<std::string> &a, std::string &error) {
  long n = 0, rate = 0;
  const bool kind_ok = !a.empty() && (a[0] == "msg" || a[0] == "log" || a[0] == "event");
  if (!kind_ok || a.size() < 2 || a.size() > 3 || !modem_control::parse_int(a[1], 1, 100000, n) ||
      (a.size() == 3 && !modem_control::parse_int(a[2], 1, 100000, rate))) {
    error = "usage: modem diag emit msg|log|event <n> [per-second]";
    return "";
  }
  hello();
  uint32_t node, port, out;
  if (!find(kDataInstance, node, port)) {
    error = "no data server of the diagnostic service";
    return "";
  }
  bool on;
  {
    std::lock_guard<std::mutex> l(g_m);
    out = g_out_port;
    on = enabled(a[0]);
  }
  if (!on) return "emitted 0 (masked " + std::to_string(n) + ")";
  Bytes dgram;
  long sent = 0;
  const auto start = std::chrono::steady_clock::now();
  for (long i = 1; i <= n; i++) {
    const Bytes rec = a[0] == "msg" ? message(i) : a[0] == "log" ? log_record(i) : event_record(i);
    if (rate || dgram.size() + rec.size() + 5 > kMaxDatagram) {
      if (!dgram.empty() && !send_paced(out, node, port, dgram)) break;
      sent = i - 1;
      dgram.clear();
    }
    if (rate) std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * (i - 1) / rate));
    put_record(dgram, rec);
  }
  if (!dgram.empty()) {
    if (send_paced(out, node, port, dgram)) sent = n;
  }
  if (sent < n) {
    error = "send failed after " + std::to_string(sent);
    return "";
  }
  return "emitted " + std::to_string(sent);
}

std::string diag_cmd(const std::vector<std::string> &a, std::string &error) {
  if (!a.empty() && a[0] == "emit") return emit_cmd(std::vector<std::string>(a.begin() + 1, a.end()), error);
  if (a.size() == 1 && a[0] == "files") {
    std::lock_guard<std::mutex> l(g_m);
    return files_text();
  }
  if (a.size() == 1 && a[0] == "masks") {
    hello();
    std::lock_guard<std::mutex> l(g_m);
    return masks_text();
  }
  long v = 0;
  if (a.size() == 2 && a[0] == "features" && modem_control::parse_int(a[1], 0, 0xFFFF, v)) {
    {
      std::lock_guard<std::mutex> l(g_m);
      g_features[0] = (uint8_t)v;
      g_features[1] = (uint8_t)(v >> 8);
      g_said_hello = false;  // the next hello carries the new mask
    }
    hello();
    return "features 0x" + [&] {
      char buf[8];
      std::snprintf(buf, sizeof buf, "%04lx", v);
      return std::string(buf);
    }();
  }
  if (a.size() == 2 && a[0] == "hold" && modem_control::parse_int(a[1], 0, 1, v)) {
    decltype(g_held) held;
    {
      std::lock_guard<std::mutex> l(g_m);
      g_hold = v != 0;
      if (!g_hold) held.swap(g_held);
    }
    for (const auto &h : held) serve(h.first.first, h.first.second, h.second);
    return std::string("hold ") + (v ? "on" : "off, answered " + std::to_string(held.size()));
  }
  error = "usage: modem diag emit msg|log|event <n> [per-second] | masks | files | features <hex> | hold 0|1";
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
    g_received = 0;
    g_last_event.clear();
    g_last_log.clear();
    g_last_log_all.clear();
    g_last_msg_all.clear();
    g_last_preset.clear();
    g_kinds_seen = 0;
    g_log_masks.clear();
    g_event_mask.clear();
    g_msg_masks.clear();
    g_log_all = g_events_on = g_msg_all = false;
    g_fs = FileStore{};
    g_hold = false;
    g_held.clear();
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

void diag_control_register() {
  modem_control::add("diag", "emit msg|log|event <n> [per-second] | masks | files | features <hex> | hold 0|1", diag_cmd);
}

}  // namespace modem_internal
