// Control sub-commands of the A2 far end: "modem a2 on|off|auto|noack|ack|
// slow <ms>" and "modem dmux open|close <ch> [opts] [keep] | stats | info".
#include <string>
#include <vector>

#include "bam_dmux_wire.h"

#include "modem/modem_a2.h"
#include "modem/modem_control.h"
#include "modem/modem_net.h"
#include "modem_internal.h"

namespace {

std::string a2_command(const std::vector<std::string> &args, std::string &error) {
  const std::string what = args.empty() ? "" : args[0];
  if (what == "on") modem_a2_set_mode(MODEM_A2_MODE_ON);
  else if (what == "off") modem_a2_set_mode(MODEM_A2_MODE_OFF);
  else if (what == "auto") modem_a2_set_mode(MODEM_A2_MODE_AUTO);
  else if (what == "noack") modem_a2_set_noack(1);
  else if (what == "ack") modem_a2_set_noack(0);
  else if (what == "slow") {
    long ms = 0;
    if (args.size() != 2 || !modem_control::parse_int(args[1], 0, 60000, ms)) {
      error = "usage: modem a2 slow <ms 0-60000>";
      return "";
    }
    modem_a2_set_slow_ms((uint32_t)ms);
  } else {
    error = "usage: modem a2 on|off|auto|noack|ack|slow <ms>";
  }
  return "";
}

std::string stats_json() {
  modem_a2_stats s{};
  modem_a2_stats_get(&s);
  auto n = [](uint64_t v) { return std::to_string(v); };
  return "\"frames_in\":" + n(s.frames_in) + ",\"bytes_in\":" + n(s.bytes_in) + ",\"frames_out\":" + n(s.frames_out) +
         ",\"bytes_out\":" + n(s.bytes_out) + ",\"drops\":" + n(s.drops) + ",\"errors\":" + n(s.errors) +
         ",\"votes\":" + n(s.votes) + ",\"acks\":" + n(s.acks) + ",\"power_ons\":" + n(s.power_ons) +
         ",\"power_offs\":" + n(s.power_offs) + ",\"tether_in\":" + n(s.tether_in) +
         ",\"tether_out\":" + n(s.tether_out) + ",\"tether_drops\":" + n(s.tether_drops) + ",\"a2_on\":" + (s.a2_on ? "true" : "false") +
         ",\"usable\":" + (s.usable ? "true" : "false");
}

std::string dmux_command(const std::vector<std::string> &args, std::string &error) {
  const std::string what = args.empty() ? "" : args[0];
  if (what == "stats") return stats_json();
  if (what == "info") {
    std::string links;
    for (int l = 0; l < modem_net::kLinkCount; l++) {
      links += std::string(l ? "," : "") + "\"link" + std::to_string(l) + "\":\"" +
               (modem_net::link_is_up(l) ? "up" : "down") + "\"";
    }
    std::string chans;
    for (uint32_t c = 0; c < BAM_DMUX_NUM_CHANNELS; c++)
      chans += std::string(c ? "," : "") + std::to_string(modem_a2_channel_state(c));
    return links + ",\"channels\":[" + chans + "]," + stats_json();
  }
  long ch = 0, opts = BAM_DMUX_OPTS_4096;
  if ((what != "open" && what != "close") || args.size() < 2 || !modem_control::parse_int(args[1], 0, 8, ch)) {
    error = "usage: modem dmux open|close <ch 0-8> [opts] [keep] | modem dmux stats | modem dmux info";
    return "";
  }
  if (what == "close") {
    modem_a2_dmux_close((uint32_t)ch);
    return "";
  }
  bool keep = false;
  for (size_t i = 2; i < args.size(); i++) {
    if (args[i] == "keep") keep = true;
    else if (!modem_control::parse_int(args[i], 0, 255, opts)) {
      error = "open options are 0-255 (0x42: announce 4096 bytes)";
      return "";
    }
  }
  modem_a2_dmux_open((uint32_t)ch, (uint32_t)opts, keep ? 1 : 0);
  return "";
}

}  // namespace

namespace modem_internal {

void a2_control_register() {
  modem_control::add("a2", "on|off|auto|noack|ack|slow <ms>", a2_command);
  modem_control::add("dmux", "open|close <ch> [opts] [keep] | stats | info", dmux_command);
}

}  // namespace modem_internal
