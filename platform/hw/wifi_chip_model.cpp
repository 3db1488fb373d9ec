// The external Wi-Fi chip model (see hw/wifi_chip_model.h).
#include "hw/wifi_chip_model.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hw/gpio.h"
#include "run/control.h"

namespace {

// These two octets only mark a frame's ends; payload bytes equal to them are not escaped, so a
// receiver has to go by the length field.
constexpr uint8_t kStx = 0x02, kEtx = 0x03;
constexpr uint8_t kRssiRaise = 96;  // the chip sends the signal byte raised by 96
// One scan entry: channel 1, signal 1, address 6, name length 1, name 32, together 41.
constexpr size_t kEntryBytes = 41;
// The entry count travels in one octet. A full answer has 15 + 255 * 41 = 10470 payload bytes,
// which still fits the frame's 16-bit length.
constexpr size_t kMaxAps = 255;

struct Ap {
  uint8_t mac[6];
  int8_t rssi;
  uint8_t channel;
  std::string ssid;
};

// m guards the fields once the chip is attached; fd is set before anything else can reach it.
struct Chip {
  std::mutex m;
  int fd = -1;  // the chip's end
  bool powered = false, muted = false;
  uint32_t lines = 0, scans = 0;
  uint8_t mac[6] = {0x02, 0x57, 0x49, 0x46, 0x49, 0x01};
  std::vector<Ap> aps;
};

Chip g_chip;

// Caller holds g_chip.m, which keeps frames from different threads whole on the stream. The loop
// is there because write may take only part of the bytes; an error gives up the rest.
void send_locked(const std::vector<uint8_t> &bytes) {
  size_t at = 0;
  while (at < bytes.size() && g_chip.fd >= 0) {
    const ssize_t n = write(g_chip.fd, bytes.data() + at, bytes.size() - at);
    if (n <= 0) return;
    at += (size_t)n;
  }
}

// Eight octets surround the payload, so a 6-byte address makes a 14-byte frame with length octets
// 6, 0. The tag must have at least 4 characters; its terminator is not copied.
std::vector<uint8_t> frame(const char *tag, const std::vector<uint8_t> &payload) {
  // STX, the 4-character tag, the payload's length (low octet first), the
  // payload, ETX.
  std::vector<uint8_t> f(8 + payload.size());
  f[0] = kStx;
  std::memcpy(&f[1], tag, 4);
  f[5] = (uint8_t)payload.size();
  f[6] = (uint8_t)(payload.size() >> 8);
  std::copy(payload.begin(), payload.end(), f.begin() + 7);
  f.back() = kEtx;
  return f;
}

void on_power_pin(uint32_t, int level) {
  std::lock_guard<std::mutex> g(g_chip.m);
  const bool on = level != 0;
  // Only a change of level counts, so setting the pin high twice announces the address once.
  if (on == g_chip.powered) return;
  g_chip.powered = on;
  // A chip powered on while muted stays silent; unmuting does not send the address later.
  if (on && !g_chip.muted) send_locked(frame("MAC=", std::vector<uint8_t>(g_chip.mac, g_chip.mac + 6)));
}

void answer_line(const std::string &line) {
  std::lock_guard<std::mutex> g(g_chip.m);
  // Counted before the power check: lines sent to an unpowered or muted chip raise lines but not
  // scans.
  g_chip.lines++;
  if (!g_chip.powered || g_chip.muted) return;
  // Prefix 9 plus id 8 is 17, and at least one more character must follow. "ATM=SCAN,0000002A,1"
  // passes with id 0000002A.
  if (line.rfind("ATM=SCAN,", 0) != 0 || line.size() < 18) return;
  g_chip.scans++;
  std::vector<uint8_t> p(line.begin() + 9, line.begin() + 17);  // the request id, as sent
  p.insert(p.end(), 6, 0);                                       // scan header
  const size_t n = std::min(g_chip.aps.size(), kMaxAps);
  p.push_back((uint8_t)n);
  for (size_t i = 0; i < n; i++) {
    const Ap &a = g_chip.aps[i];
    uint8_t e[kEntryBytes] = {};
    e[0] = a.channel;
    // A signal of -60 is sent as 36.
    e[1] = (uint8_t)(a.rssi + kRssiRaise);
    std::memcpy(e + 2, a.mac, 6);
    // A 40-character name is cut to 32; a shorter one leaves zeros up to the entry's fixed size.
    e[8] = (uint8_t)std::min<size_t>(a.ssid.size(), 32);
    std::memcpy(e + 9, a.ssid.data(), e[8]);
    p.insert(p.end(), e, e + kEntryBytes);
  }
  send_locked(frame("APS=", p));
}

// The partial line outlives each read, since the stream may split a command anywhere. Characters
// past 512 are dropped until the newline, and the thread ends when read reports end of stream or
// an error.
void chip_thread(int fd) {
  std::string line;
  char buf[256];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; i++) {
      if (buf[i] == '\n') {
        if (!line.empty()) answer_line(line);
        line.clear();
      } else if (line.size() < 512) {
        line.push_back(buf[i]);
      }
    }
  }
}

bool parse_mac(const std::string &s, uint8_t out[6]) {
  unsigned v[6];
  if (std::sscanf(s.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) return false;
  for (int i = 0; i < 6; i++) {
    // Rejects "1ff" instead of cutting it to ff; out may then be partly written, so callers
    // discard it.
    if (v[i] > 255) return false;
    out[i] = (uint8_t)v[i];
  }
  return true;
}

// Returns JSON members without the braces, or an empty string with err set.
std::string control_wifi(const std::vector<std::string> &args, std::string &err) {
  const std::string what = args.empty() ? "" : args[0];
  std::lock_guard<std::mutex> g(g_chip.m);
  if (what == "ap" && args.size() >= 2 && args[1] == "clear") {
    g_chip.aps.clear();
    return "\"aps\":0";
  }
  if (what == "ap" && args.size() == 6 && args[1] == "add") {
    Ap a{};
    char *end = nullptr;
    const long rssi = std::strtol(args[3].c_str(), &end, 10);
    const long ch = std::strtol(args[4].c_str(), nullptr, 10);
    if (!parse_mac(args[2], a.mac) || !end || *end || rssi < -127 || rssi > 0 || ch < 0 || ch > 255 ||
        g_chip.aps.size() >= kMaxAps) {
      err = "usage: wifi ap add <aa:bb:cc:dd:ee:ff> <rssi -127..0> <channel> <ssid>";
      return {};
    }
    // The range checks above make both narrowing casts lossless.
    a.rssi = (int8_t)rssi;
    a.channel = (uint8_t)ch;
    a.ssid = args[5];
    g_chip.aps.push_back(a);
    return "\"aps\":" + std::to_string(g_chip.aps.size());
  }
  if (what == "mute" && args.size() == 2 && (args[1] == "0" || args[1] == "1")) {
    g_chip.muted = args[1] == "1";
    return "\"muted\":" + args[1];
  }
  // Works whatever the power and mute state. The pairs are all parsed before sending, so one bad
  // pair sends nothing; "02ff" sends two bytes.
  if (what == "garbage" && args.size() == 2 && args[1].size() % 2 == 0) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < args[1].size(); i += 2) {
      char *end = nullptr;
      const std::string h = args[1].substr(i, 2);
      const long v = std::strtol(h.c_str(), &end, 16);
      if (!end || *end) {
        err = "garbage takes hexadecimal bytes";
        return {};
      }
      bytes.push_back((uint8_t)v);
    }
    send_locked(bytes);
    return "\"sent\":" + std::to_string(bytes.size());
  }
  if (what == "show") {
    return "\"power\":" + std::to_string(g_chip.powered ? 1 : 0) + ",\"pin\":" +
           std::to_string(hw_gpio_level(HW_WIFI_CHIP_POWER_PIN)) + ",\"lines\":" + std::to_string(g_chip.lines) +
           ",\"scans\":" + std::to_string(g_chip.scans) + ",\"aps\":" + std::to_string(g_chip.aps.size()) +
           ",\"muted\":" + std::to_string(g_chip.muted ? 1 : 0);
  }
  err = "usage: wifi ap add <mac> <rssi> <channel> <ssid> | ap clear | mute 0|1 | garbage <hex> | show";
  return {};
}

}  // namespace

// Repeated calls return the same descriptor, or -1 for good if the first socketpair failed.
extern "C" int hw_wifi_chip_attach(void) {
  static std::once_flag once;
  static int uart_end = -1;
  std::call_once(once, [] {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
    g_chip.fd = sv[1];
    uart_end = sv[0];
    hw_gpio_set_listener(HW_WIFI_CHIP_POWER_PIN, on_power_pin);
    control::register_command("wifi", "the Wi-Fi chip on a UART: wifi ap add|ap clear|mute|garbage|show",
                              control_wifi);
    // Started last, when g_chip.fd is already set for its answers.
    std::thread(chip_thread, sv[1]).detach();
  });
  return uart_end;
}
