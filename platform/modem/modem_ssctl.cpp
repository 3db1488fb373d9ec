// Subsystem control on the modem stand-in: the modem's own service
// (instance 34, subsystem 18) that this processor's system monitor asks,
// and the modem's clients of this processor's service (instance 16).
//
// The service answers 0x20 / 0x21 with success, sets "slave-kernel" bit 7
// (the modem's acknowledgement) and then indicates their completion, answers 0x23 (subsystem events) and 0x24; every request it
// gets is written to the console ("modem: ssctl request 0x20"), and so is
// every indication the modem's clients get ("modem: ssctl indication
// 0x20"), so what crossed can be read from outside in order.
//
// Control sub-commands:
//   modem crash <reason>                    the modem's fatal error: its
//                                           reason in item 421, bit 0 set
//   modem ssctl event <subsystem> <event>   a subsystem event (0x23)
//   modem ssctl silent on|off               answer 0x20 / 0x21 without the
//                                           acknowledgement bit
//   modem noack [on|off]                    the same (on when alone)
//   modem wdog                              the modem's watchdog bites:
//                                           this processor's interrupt 56
//   modem ssctl [other] restart|shutdown|sfr
// ask this processor to restart (0x20) or shut down (0x21), or read its
// failure reason (0x22); "other" uses a second client of the modem, which
// this processor refuses while the first is connected.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "hw/hw.h"
#include "hw/watchdog.h"
#include "modem/modem_bxp.h"
#include "modem/modem_control.h"
#include "modem/modem_smsm.h"
#include "modem_internal.h"
#include "ssctl_v02.h"

namespace {

using Args = std::vector<std::string>;

constexpr uint8_t kModemInstance = 34;
constexpr uint32_t kAppsInstance = 16;
constexpr int kCallTimeoutMs = 10000;
constexpr const char *kSlaveKernel = "slave-kernel";
constexpr uint32_t kShutdownAck = 0x80, kFatal = 0x1;
constexpr uint16_t kSfrItem = 421;
constexpr uint32_t kSfrSize = 90;

const bxp_idl_service_object *svc() {
  return ssctl_get_service_object_v02(SSCTL_V02_IDL_MAJOR_VERS, SSCTL_V02_IDL_MINOR_VERS, BXP_IDL_LIB_VERSION);
}

// "modem ssctl silent on": the modem answers but never acknowledges.
std::atomic<bool> g_silent{false};

int32_t on_command(void *, uint16_t msg_id, const void *req, void *resp_v) {
  auto *resp = static_cast<ssctl_result_resp_msg_v02 *>(resp_v);
  std::memset(resp, 0, sizeof *resp);
  char line[96];
  if (msg_id == SSCTL_SUBSYS_EVENT_V02) {
    const auto *ev = static_cast<const ssctl_subsys_event_req_msg_v02 *>(req);
    const int n = (int)(ev->subsys_name_len < SSCTL_SUBSYS_NAME_MAX_V02 ? ev->subsys_name_len : SSCTL_SUBSYS_NAME_MAX_V02);
    std::snprintf(line, sizeof line, "modem: ssctl request 0x%x %.*s %u", msg_id, n, ev->subsys_name,
                  (unsigned)ev->event);
  } else {
    std::snprintf(line, sizeof line, "modem: ssctl request 0x%x", msg_id);
  }
  hw_console_write(line);
  // The modem acknowledges a restart or shutdown request with bit 7 of its
  // "slave-kernel" state bits, which moves this processor's sequence on.
  if ((msg_id == SSCTL_RESTART_V02 || msg_id == SSCTL_SHUTDOWN_V02) && !g_silent.load())
    modem_smp2p_set(kSlaveKernel, 0, kShutdownAck);
  return 0;
}

const modem_bxp_msg_handler kHandlers[] = {
    {SSCTL_RESTART_V02, on_command, 1},
    {SSCTL_SHUTDOWN_V02, on_command, 1},
    {SSCTL_SUBSYS_EVENT_V02, on_command, 0},
    {SSCTL_HIBERNATION_V02, on_command, 1},
};

std::mutex g_m;
modem_bxp_client *g_client[2] = {nullptr, nullptr};

void on_ind(modem_bxp_client *, uint16_t msg_id, void *ctx) {
  char line[64];
  std::snprintf(line, sizeof line, "modem: ssctl indication 0x%x%s", msg_id, ctx ? " (other)" : "");
  hw_console_write(line);
}

modem_bxp_client *client(int which) {
  std::lock_guard<std::mutex> l(g_m);
  if (!g_client[which]) {
    g_client[which] = modem_bxp_client_open(svc(), kAppsInstance);
    if (g_client[which]) modem_bxp_client_set_ind_fn(g_client[which], on_ind, which ? g_client : nullptr);
  }
  return g_client[which];
}

int send_event(modem_bxp_client *c, const std::string &subsys, uint32_t event, int timeout_ms, modem_bxp_reply *rep) {
  ssctl_subsys_event_req_msg_v02 req{};
  req.subsys_name_len = (uint32_t)std::min<size_t>(subsys.size(), SSCTL_SUBSYS_NAME_MAX_V02);
  std::memcpy(req.subsys_name, subsys.data(), req.subsys_name_len);
  req.event = event;
  ssctl_result_resp_msg_v02 resp{};
  return modem_bxp_client_call(c, SSCTL_SUBSYS_EVENT_V02, &req, &resp, sizeof resp, timeout_ms, rep);
}

// "modem ssctl event <subsystem> <event>": request 0x23.
std::string event(const Args &args, std::string &error) {
  long ev = 0;
  if (args.size() != 3 || args[1].empty() || args[1].size() > SSCTL_SUBSYS_NAME_MAX_V02 ||
      !modem_control::parse_int(args[2], 0, 0xFFFFFFFFL, ev)) {
    error = "usage: modem ssctl event <subsystem (1-15 characters)> <event>";
    return "";
  }
  modem_bxp_client *c = client(0);
  if (!c) {
    error = "modem not running";
    return "";
  }
  modem_bxp_reply rep{};
  const int rc = send_event(c, args[1], (uint32_t)ev, kCallTimeoutMs, &rep);
  if (rc != 0) {
    error = rc == -1 ? "no subsystem-control server" : "no answer";
    return "";
  }
  return "\"result\":" + std::to_string(rep.result) + ",\"error\":" + std::to_string(rep.error);
}

std::string ssctl(const Args &args, std::string &error) {
  if (!args.empty() && args[0] == "event") return event(args, error);
  if (args.size() == 2 && args[0] == "silent" && (args[1] == "on" || args[1] == "off")) {
    g_silent = args[1] == "on";
    return "";
  }
  const bool other = !args.empty() && args[0] == "other";
  const std::string what = args.size() > (other ? 1u : 0u) ? args[other ? 1 : 0] : "";
  const uint16_t id = what == "restart"    ? SSCTL_RESTART_V02
                      : what == "shutdown" ? SSCTL_SHUTDOWN_V02
                      : what == "sfr"      ? SSCTL_GET_FAILURE_REASON_V02
                                           : 0;
  if (!id || args.size() != (other ? 2u : 1u)) {
    error = "usage: modem ssctl [other] restart|shutdown|sfr";
    return "";
  }
  modem_bxp_client *c = client(other ? 1 : 0);
  if (!c) {
    error = "modem not running";
    return "";
  }
  ssctl_get_failure_reason_resp_msg_v02 resp{};
  modem_bxp_reply rep{};
  const int rc = modem_bxp_client_call(c, id, nullptr, &resp, sizeof resp, kCallTimeoutMs, &rep);
  if (rc != 0) {
    error = rc == -1 ? "no subsystem-control server" : "no answer";
    return "";
  }
  std::string out = "\"result\":" + std::to_string(rep.result) + ",\"error\":" + std::to_string(rep.error);
  if (id == SSCTL_GET_FAILURE_REASON_V02 && resp.error_message_valid) {
    const uint32_t n =
        resp.error_message_len < SSCTL_ERROR_REASON_MAX_V02 ? resp.error_message_len : SSCTL_ERROR_REASON_MAX_V02;
    out += ",\"sfr\":\"" + control::json_escape(std::string(reinterpret_cast<const char *>(resp.error_message), n)) +
           "\"";
  }
  return out;
}

// "modem crash <text>": the modem's failure reason into shared-memory item
// 421, then its fatal-error bit (bit 0 of "slave-kernel").
std::string crash(const Args &args, std::string &error) {
  std::string text;
  for (size_t i = 0; i < args.size(); i++) text += (i ? " " : "") + args[i];
  if (text.empty() || text.size() >= kSfrSize) {
    error = "usage: modem crash <reason of 1-89 characters>";
    return "";
  }
  uint32_t size = 0;
  auto *item = static_cast<char *>(modem_smem_part_find(kSfrItem, &size));
  if (!item) item = static_cast<char *>(modem_smem_default_alloc(kSfrItem, kSfrSize));
  if (!item) {
    error = "no room for the failure reason";
    return "";
  }
  std::memset(item, 0, kSfrSize);
  std::memcpy(item, text.data(), text.size());
  if (modem_smp2p_set(kSlaveKernel, 0, kFatal) != 0) error = "SMP2P is not up";
  return "";
}

// "modem wdog": the modem's watchdog bites, which this processor sees as
// its interrupt 56.
std::string wdog(const Args &args, std::string &error) {
  if (!args.empty()) {
    error = "usage: modem wdog";
    return "";
  }
  hw_intc_raise(HW_IRQ_MODEM_WDOG);
  return "";
}

// "modem noack [on|off]": the modem answers restart and shutdown commands
// but never acknowledges them (on without an argument).
std::string noack(const Args &args, std::string &error) {
  if (args.size() > 1 || (args.size() == 1 && args[0] != "on" && args[0] != "off")) {
    error = "usage: modem noack [on|off]";
    return "";
  }
  g_silent = args.empty() || args[0] == "on";
  return "";
}

}  // namespace

namespace modem_internal {

int ssctl_send_event(const char *subsys, uint32_t event, int timeout_ms) {
  modem_bxp_client *c = client(0);
  if (!c) return -1;
  modem_bxp_reply rep{};
  return send_event(c, subsys, event, timeout_ms, &rep);
}

int ssctl_start() {
  modem_bxp_service s{};
  s.svc = svc();
  s.instance = kModemInstance;
  s.handlers = kHandlers;
  s.handler_count = sizeof kHandlers / sizeof kHandlers[0];
  return modem_bxp_service_register(&s);
}

void ssctl_control_register() {
  modem_control::add("ssctl", "[other] restart|shutdown|sfr | event <subsystem> <event> | silent on|off", ssctl);
  modem_control::add("crash", "<reason>", crash);
  modem_control::add("wdog", "(the modem's watchdog bites)", wdog);
  modem_control::add("noack", "[on|off] (shutdown commands answered, never acknowledged)", noack);
}

}  // namespace modem_internal
