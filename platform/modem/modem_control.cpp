// The "modem" control command and its sub-command table. The table is
// filled once, before the control socket starts, by the feature files'
// registration functions listed below; afterwards it is only read (the
// control thread dispatches), so it needs no lock.
#include "modem/modem_control.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

#include "modem_internal.h"

namespace {

struct Sub {
  std::string usage;
  modem_control::Handler fn;
};

std::map<std::string, Sub> &table() {
  // Never destroyed: a control command may still arrive during exit.
  static std::map<std::string, Sub> &t = *new std::map<std::string, Sub>;
  return t;
}

// Each feature file of the stand-in that has control commands adds them
// here, one registration function per file.
void (*const kFeatureRegistrations[])() = {
    modem_internal::at_control_register,
    modem_internal::hosted_clients_control_register,
    modem_internal::fs_client_control_register,
    modem_internal::smd_control_register,
    modem_internal::smp2p_control_register,
    modem_internal::svc_control_register,
    modem_internal::nas_control_register,
    modem_internal::pdc_control_register,
    modem_internal::ssctl_control_register,
    modem_internal::tracectl_control_register,
    modem_internal::a2_control_register,
    modem_internal::restart_control_register,
    modem_internal::data_control_register,
    modem_internal::time_control_register,
    modem_internal::diag_control_register,
    modem_internal::profile_control_register,
    modem_internal::nipd_control_register,
    modem_internal::snsr_control_register,
    modem_internal::tmd_control_register,
    modem_internal::pmapp_control_register,
    modem_internal::dport_control_register,
    modem_internal::gnss_control_register,
    modem_internal::sms_control_register,
    modem_internal::aux_control_register,
    modem_internal::dms_control_register,
    modem_internal::at_service_control_register,
    modem_internal::vsim_control_register,
    modem_internal::rsim_control_register,
    modem_internal::hwmutex_control_register,
    modem_internal::tether_control_register,
};

std::string usage_text() {
  std::string u;
  for (const auto &s : table()) u += (u.empty() ? "" : " | ") + ("modem " + s.first + " " + s.second.usage);
  return u;
}

std::string dispatch(const std::vector<std::string> &args, std::string &error) {
  if (args.empty()) {
    error = "usage: " + usage_text();
    return "";
  }
  auto it = table().find(args[0]);
  if (it == table().end()) {
    error = "unknown modem command: " + args[0] + " (usage: " + usage_text() + ")";
    return "";
  }
  return it->second.fn(std::vector<std::string>(args.begin() + 1, args.end()), error);
}

}  // namespace

namespace modem_control {

void add(const std::string &name, const std::string &usage, Handler h) { table()[name] = Sub{usage, std::move(h)}; }

bool parse_int(const std::string &text, long lo, long hi, long &out) {
  if (text.empty() || text.size() > 12) return false;
  char *end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != 0 || v < lo || v > hi) return false;
  out = v;
  return true;
}

}  // namespace modem_control

extern "C" void modem_register_control_commands(void) {
  static std::once_flag once;
  std::call_once(once, [] {
    for (auto reg : kFeatureRegistrations) reg();
  });
  control::register_command("modem", "modem stand-in: " + usage_text(), dispatch);
}
