// Private plumbing of the packet bridge: the backends' make functions,
// one per kind (modem_net_backends.cpp lists them).
#pragma once

#include <memory>
#include <string>

#include "modem/modem_net.h"

namespace modem_net {
std::unique_ptr<Backend> make_slirp(int link, const std::string &arg, std::string &error);
std::unique_ptr<Backend> make_tun(int link, const std::string &arg, std::string &error);
}  // namespace modem_net
