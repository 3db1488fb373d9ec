// What the network AT feature's tests share: a text search and a line to
// the modem stand-in's control commands (registered once per process).
#pragma once

#include <string>

#include "modem/modem_control.h"
#include "run/control.h"

namespace atnettest {

inline bool has(const std::string &reply, const std::string &text) { return reply.find(text) != std::string::npos; }

inline std::string modem(const std::string &line) {
  static const bool registered = (modem_register_control_commands(), true);
  (void)registered;
  return control::execute(line);
}

}  // namespace atnettest
