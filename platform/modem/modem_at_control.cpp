// Control-socket sub-commands of the modem stand-in's AT side: raise an
// unsolicited code, change registration or signal, end calls or ring,
// the far end's line test, and the dial-up calls' PPP peers.
#include <string>
#include <vector>

#include "modem/modem.h"
#include "modem/modem_at.h"
#include "modem/modem_control.h"
#include "modem_at_ppp.h"
#include "modem_internal.h"

namespace {

using Args = std::vector<std::string>;

std::string urc(const Args &args, std::string &error) {
  std::string text;
  for (size_t i = 0; i < args.size(); i++) text += (i ? " " : "") + args[i];
  if (text.empty() || modem_at_urc(text.c_str()) != 0) error = "bad unsolicited text";
  return "";
}

// "creg" and "csq" take one number each.
modem_control::Handler number_command(int (*set)(int), const char *range) {
  return [set, range](const Args &args, std::string &error) {
    long v = 0;
    if (args.size() != 1 || !modem_control::parse_int(args[0], -999, 999, v)) {
      error = args.empty() ? std::string("missing number") : "not a number: " + args[0];
    } else if (set((int)v) != 0) {
      error = range;
    }
    return std::string();
  };
}

}  // namespace

namespace modem_internal {

void at_control_register() {
  modem_control::add("urc", "<text>", urc);
  modem_control::add("creg", "<stat 0-5>", number_command(modem_set_registration, "registration state must be 0..5"));
  modem_control::add("csq", "<rssi 0-31|99>", number_command(modem_set_signal, "rssi must be 0..31 or 99"));
  modem_control::add("hangup", "", [](const Args &, std::string &error) {
    if (modem_at_hangup() != 0) error = "modem not running";
    return std::string();
  });
  modem_control::add("loopback", "0|1", [](const Args &args, std::string &error) {
    if (args.size() != 1 || (args[0] != "0" && args[0] != "1")) error = "loopback takes 0 or 1";
    else modem_at_set_loopback(args[0] == "1");
    return std::string();
  });
  modem_control::add("ppp", "", [](const Args &, std::string &) {
    return "\"calls\":[" + modem_at::ppp::describe() + "]";
  });
  modem_control::add("ring", "", [](const Args &, std::string &error) {
    if (modem_at_ring(0) != 0) error = "modem not running";
    return std::string();
  });
}

}  // namespace modem_internal
