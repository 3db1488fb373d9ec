// The modem's clients of the services this processor hosts for it, and
// their control sub-commands:
//   modem alarm <s>     arm the alarm service's alarm s seconds from now
//                       ("outcome"); modem alarm alone gives the number of
//                       alarm indications received ("indications")
//   modem at <line>     hand one AT line to this processor's AT engine
//                       ("result" 0 OK / 1 not, "answer")
//   modem fs <id>       send an empty request of that id to the file-access
//                       service ("result", "error")
// Each client is opened on first use and kept (one modem port each).
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "at_parser_svc_v01.h"
#include "fs_svc_v01.h"
#include "modem/modem_bxp.h"
#include "modem/modem_control.h"
#include "modem_internal.h"
#include "rtc_svc_v01.h"

namespace {

using Args = std::vector<std::string>;

constexpr int kCallTimeoutMs = 35000;  // above the AT-parser service's own bound
constexpr uint32_t kHostedInstance = 1;

std::mutex g_m;

modem_bxp_client *client(modem_bxp_client *&slot, const bxp_idl_service_object *svc) {
  std::lock_guard<std::mutex> l(g_m);
  if (!slot) slot = modem_bxp_client_open(svc, kHostedInstance);
  return slot;
}

modem_bxp_client *g_alarm = nullptr, *g_at = nullptr, *g_fs = nullptr;

std::string call_error(int rc) {
  return rc == -1 ? "no server of the service" : rc == -3 ? "no answer" : "request not sent";
}

std::string alarm(const Args &args, std::string &error) {
  modem_bxp_client *c =
      client(g_alarm, bxp_rtc_svc_get_service_object(RTC_SVC_V01_IDL_MAJOR_VERS, RTC_SVC_V01_IDL_MINOR_VERS,
                                                     BXP_IDL_LIB_VERSION));
  if (!c) {
    error = "modem not running";
    return "";
  }
  if (args.empty())
    return "\"indications\":" + std::to_string(modem_bxp_client_indications(c, 1, RTC_SVC_ALARM_IND_V01));
  long s = 0;
  if (args.size() != 1 || !modem_control::parse_int(args[0], 0, 0xFFFFFFFFL, s)) {
    error = "usage: modem alarm [<seconds>]";
    return "";
  }
  rtc_svc_set_alarm_req_msg_v01 req{(uint32_t)s};
  rtc_svc_set_alarm_resp_msg_v01 resp{};
  modem_bxp_reply rep{};
  const int rc = modem_bxp_client_call(c, RTC_SVC_SET_ALARM_V01, &req, &resp, sizeof resp, kCallTimeoutMs, &rep);
  if (rc != 0) {
    error = call_error(rc);
    return "";
  }
  return "\"result\":" + std::to_string(rep.result) + ",\"outcome\":" + std::to_string(resp.outcome);
}

std::string at(const Args &args, std::string &error) {
  std::string line;
  for (size_t i = 0; i < args.size(); i++) line += (i ? " " : "") + args[i];
  // The command is what comes before its parameters ('=' or '?').
  const size_t split = line.find_first_of("=?");
  const std::string cmd = line.substr(0, split), params = split == std::string::npos ? "" : line.substr(split);
  if (cmd.empty() || cmd.size() > AT_PARSER_SVC_COMMAND_MAX_V01 || params.size() > AT_PARSER_SVC_PARAMS_MAX_V01) {
    error = "usage: modem at <line> (command of 1..64 characters, parameters of at most 260)";
    return "";
  }
  modem_bxp_client *c = client(g_at, bxp_at_parser_svc_get_service_object(AT_PARSER_SVC_V01_IDL_MAJOR_VERS,
                                                                          AT_PARSER_SVC_V01_IDL_MINOR_VERS,
                                                                          BXP_IDL_LIB_VERSION));
  if (!c) {
    error = "modem not running";
    return "";
  }
  static at_parser_svc_invoke_req_msg_v01 req;
  static at_parser_svc_invoke_resp_msg_v01 resp;
  std::lock_guard<std::mutex> l(g_m);  // the two records above
  std::memset(&req, 0, sizeof req);
  std::memset(&resp, 0, sizeof resp);
  std::memcpy(req.command, cmd.data(), cmd.size());
  std::memcpy(req.params, params.data(), params.size());
  req.params_len = (uint32_t)params.size();
  modem_bxp_reply rep{};
  const int rc = modem_bxp_client_call(c, AT_PARSER_SVC_INVOKE_V01, &req, &resp, sizeof resp, kCallTimeoutMs, &rep);
  if (rc != 0) {
    error = call_error(rc);
    return "";
  }
  const uint32_t n = resp.answer_len < sizeof resp.answer ? resp.answer_len : sizeof resp.answer;
  return "\"result\":" + std::to_string(rep.result) + ",\"error\":" + std::to_string(rep.error) + ",\"answer\":\"" +
         control::json_escape(std::string(reinterpret_cast<const char *>(resp.answer), n)) + "\"";
}

std::string fs(const Args &args, std::string &error) {
  long id = 0;
  if (args.size() != 1 || !modem_control::parse_int(args[0], 0, 0xFFFF, id)) {
    error = "usage: modem fs <message id>";
    return "";
  }
  modem_bxp_client *c = modem_internal::hosted_fs_client();
  if (!c) {
    error = "modem not running";
    return "";
  }
  modem_bxp_reply rep{};
  const int rc = modem_bxp_client_call(c, (uint16_t)id, nullptr, nullptr, 0, kCallTimeoutMs, &rep);
  if (rc != 0) {
    error = call_error(rc);
    return "";
  }
  return "\"result\":" + std::to_string(rep.result) + ",\"error\":" + std::to_string(rep.error);
}

}  // namespace

namespace modem_internal {

modem_bxp_client *hosted_fs_client() {
  return client(g_fs,
                bxp_fs_svc_get_service_object(FS_SVC_V01_IDL_MAJOR_VERS, FS_SVC_V01_IDL_MINOR_VERS, BXP_IDL_LIB_VERSION));
}

void hosted_clients_control_register() {
  modem_control::add("alarm", "[<seconds>]", alarm);
  modem_control::add("at", "<line>", at);
  modem_control::add("fs", "<message id>", fs);
}

}  // namespace modem_internal
