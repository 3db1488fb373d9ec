// Data link 0 on the TUN "tun0" of the process's own network namespace
// (own_netns.h) for as long as the object lives; made before the image
// boots, for the in-process test beds that reach Linux over a data call.
#pragma once

#include <string>

#include "modem/modem_control.h"
#include "modem/modem_net.h"

namespace testsupport {

struct TunLink {
  TunLink() {
    static const bool registered = (modem_register_control_commands(), true);
    (void)registered;
    std::string error;
    ok = modem_net::configure(0, "tun:tun0", error);
  }
  ~TunLink() { modem_net::stop(); }
  bool ok = false;
};

}  // namespace testsupport
