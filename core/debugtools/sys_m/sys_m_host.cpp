// The external host's text commands (sys_m.h, sys_m_host_command). A
// command is at most SYS_M_HOST_CMD_MAX characters; the event names are
// those of the subsystem-restart event table (sys_m_ssr_event_lookup), and
// the rows below are compared after them, the later match winning, as the
// host's tools expect.
#include <cstdio>
#include <cstring>

#include "sys_m.h"

namespace {

struct Row {
  const char *text;
  sys_m_host_action action;
  const char *answer;
};
// Exact texts, in comparison order.
constexpr Row kRows[] = {
    {"ssr:shutdown", SYS_M_HOST_RESET, "ssr:ack"},
    {"system:reset", SYS_M_HOST_RESET, "system:ack"},
    {"ssr:poweroff", SYS_M_HOST_POWER_OFF, "ssr:ack"},
    {"system:shutdown", SYS_M_HOST_POWER_OFF, "system:ack"},
    {"ssr:retrieve:sfr", SYS_M_HOST_SEND_SFR, ""},
};
// First tokens that have a ":unknown" answer of their own.
constexpr const char *kPrefixes[] = {"ssr", "info"};

bool same(const char *a, const char *b) { return std::strncmp(a, b, SYS_M_HOST_CMD_MAX) == 0; }

}  // namespace

extern "C" sys_m_host_action sys_m_host_command(const char *text, char *answer, size_t answer_size) {
  if (!answer || answer_size == 0) return SYS_M_HOST_NONE;
  answer[0] = 0;
  char cmd[SYS_M_HOST_CMD_MAX + 1] = {};
  if (text) std::strncpy(cmd, text, SYS_M_HOST_CMD_MAX);
  sys_m_host_action action = SYS_M_HOST_NONE;
  const char *reply = nullptr;
  if (sys_m_ssr_event_lookup(cmd) == 0) {
    action = SYS_M_HOST_EVENT;
    reply = "ssr:ack";
  }
  for (const Row &r : kRows)
    if (same(cmd, r.text)) {
      action = r.action;
      reply = r.answer;
    }
  if (reply) {
    std::snprintf(answer, answer_size, "%s", reply);
    return action;
  }
  if (std::strstr(cmd, "info:version")) {
    std::snprintf(answer, answer_size, "info:version:0:1");
    return SYS_M_HOST_NONE;
  }
  const size_t token = std::strcspn(cmd, ":");
  for (const char *p : kPrefixes)
    if (token == std::strlen(p) && std::strncmp(cmd, p, token) == 0) {
      std::snprintf(answer, answer_size, "%.*s:unknown", (int)token, cmd);
      return SYS_M_HOST_NONE;
    }
  std::snprintf(answer, answer_size, "err:unknown");
  return SYS_M_HOST_NONE;
}
