// Control-socket commands of the modem stand-in's AT side: raise an
// unsolicited code, change registration or signal, end calls or ring.
#include <cstdlib>
#include <string>
#include <vector>

#include "modem/modem.h"
#include "modem/modem_at.h"
#include "run/control.h"

namespace {

bool parse_int(const std::string &v, int &out) {
  if (v.empty() || v.size() > 3) return false;
  char *end = nullptr;
  out = static_cast<int>(std::strtol(v.c_str(), &end, 10));
  return *end == 0;
}

std::string modem_command(const std::vector<std::string> &args, std::string &error) {
  const std::string &what = args.empty() ? std::string() : args[0];
  if (what == "hangup") {
    if (modem_at_hangup() != 0) error = "modem not running";
    return "";
  }
  if (what == "ring") {
    if (modem_at_ring(0) != 0) error = "modem not running";
    return "";
  }
  if (args.size() < 2) {
    error = "usage: modem urc <text> | modem creg <stat 0-5> | modem csq <rssi 0-31|99> | modem hangup | modem ring";
    return "";
  }
  if (what == "urc") {
    std::string text;
    for (size_t i = 1; i < args.size(); i++) text += (i > 1 ? " " : "") + args[i];
    if (modem_at_urc(text.c_str()) != 0) error = "bad unsolicited text";
    return "";
  }
  int v = 0;
  if (!parse_int(args[1], v)) {
    error = "not a number: " + args[1];
    return "";
  }
  if (what == "creg") {
    if (modem_set_registration(v) != 0) error = "registration state must be 0..5";
  } else if (what == "csq") {
    if (modem_set_signal(v) != 0) error = "rssi must be 0..31 or 99";
  } else {
    error = "unknown modem command: " + what;
  }
  return "";
}

}  // namespace

extern "C" void modem_at_register_control_commands(void) {
  control::register_command("modem",
                            "modem stand-in: modem urc <text> | modem creg <stat> | modem csq <rssi> | modem hangup | modem ring",
                            modem_command);
}
