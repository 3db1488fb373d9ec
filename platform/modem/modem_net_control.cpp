// The control socket's "net" command: the packet bridge's links seen and
// driven from outside (bring a link up or down, its plan and counters,
// exact bytes into the module's receive path, and the backends' own
// subcommands such as slirp's hostfwd).
#include <cstdlib>
#include <string>
#include <vector>

#include "modem/modem_net.h"
#include "run/control.h"

namespace modem_net::internal {
std::string link_info(int link);
bool link_command(int link, const std::vector<std::string> &args, std::string &reply, std::string &error);
bool impair(int link, const std::vector<std::string> &args, std::string &error);
std::string impair_state(int link);
}  // namespace modem_net::internal

namespace {

constexpr const char *kUsage =
    "usage: net up N | net down N | net info | net stats N | net inject N HEX | "
    "net impair N [up|down|both] [loss P] [dup P] [reorder P] [delay MS] [jitter MS] [corrupt P] [seed S] | "
    "net impair N off | net hostfwd tcp|udp HOSTPORT GUESTPORT";

bool parse_link(const std::string &v, int &link, std::string &error) {
  char *end = nullptr;
  const long n = std::strtol(v.c_str(), &end, 10);
  if (v.empty() || *end != 0 || n < 0 || n >= modem_net::kLinkCount) {
    error = "bad link: " + v;
    return false;
  }
  link = static_cast<int>(n);
  return true;
}

bool parse_hex(const std::string &hex, std::vector<uint8_t> &out, std::string &error) {
  if (hex.size() % 2 != 0 || hex.empty()) {
    error = "HEX is an even number of hexadecimal digits";
    return false;
  }
  out.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    auto nib = [](char c) {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = nib(hex[i]), lo = nib(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      error = "not hexadecimal: " + hex.substr(i, 2);
      return false;
    }
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

std::string stats_json(int link) {
  const modem_net::Stats s = modem_net::stats(link);
  auto u = [](uint64_t v) { return std::to_string(v); };
  return "\"link\":" + std::to_string(link) + ",\"tx\":{\"packets\":" + u(s.tx_packets) + ",\"bytes\":" +
         u(s.tx_bytes) + ",\"drops\":" + u(s.tx_drops) + "},\"rx\":{\"packets\":" + u(s.rx_packets) +
         ",\"bytes\":" + u(s.rx_bytes) + ",\"drops\":" + u(s.rx_drops) +
         "},\"impair\":" + modem_net::internal::impair_state(link);
}

std::string net_command(const std::vector<std::string> &args, std::string &error) {
  const std::string what = args.empty() ? std::string() : args[0];
  if (what == "info") {
    std::string links;
    for (int l = 0; l < modem_net::kLinkCount; l++) links += (l ? "," : "") + modem_net::internal::link_info(l);
    return "\"links\":[" + links + "]";
  }
  int link = 0;
  if ((what == "up" || what == "down" || what == "stats") && args.size() == 2) {
    if (!parse_link(args[1], link, error)) return "";
    if (what == "up") modem_net::link_up(link, error);
    if (what == "down") modem_net::link_down(link, error);
    return error.empty() ? stats_json(link) : "";
  }
  if (what == "impair" && args.size() >= 3) {
    if (parse_link(args[1], link, error) && modem_net::internal::impair(link, args, error)) return stats_json(link);
    return "";
  }
  if (what == "inject" && args.size() == 3) {
    std::vector<uint8_t> bytes;
    if (parse_link(args[1], link, error) && parse_hex(args[2], bytes, error))
      modem_net::inject(link, bytes.data(), bytes.size(), error);
    return "";
  }
  // A backend's own subcommand goes to the backend of the link it names
  // (hostfwd: link 0, slirp's link by default).
  if (!what.empty()) {
    std::string reply;
    for (int l = 0; l < modem_net::kLinkCount; l++) {
      if (modem_net::internal::link_command(l, args, reply, error)) return reply;
      error.clear();
    }
  }
  error = kUsage;
  return "";
}

}  // namespace

namespace modem_net {
void register_control_commands() {
  control::register_command("net", std::string("packet bridge of the data links: ") + kUsage, net_command);
}
}  // namespace modem_net
