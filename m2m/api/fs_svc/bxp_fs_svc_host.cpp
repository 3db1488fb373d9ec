// Host commands from the modem (request 4 of service 0xE5): the modem's
// AT parser asks its host to act, and this processor is that host. The
// command table (matched by the start of the text, the LWM2M entries
// first) is data at the top; every failure is result 1 and a debug
// message, and a missing hook fails its command rather than being called.
//
// Runs on the "BXP_FS_SVC" task only; the check result byte is its own.
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "at_port.h"
#include "at_services.h"
#include "bxp_fs_svc.h"
#include "bxp_fs_svc_internal.h"
#include "dss.h"
#include "efs.h"
#include "msg.h"
#include "sio.h"
#include "sio_ioctl.h"
#include "sys_m.h"
#include "ymra_uart.h"

namespace {

using namespace fs_svc;

constexpr uint16_t kOk = 0, kFailed = 1;
constexpr uint32_t kUart1 = 1, kUart2 = 2;  // the AT engine's UART codes (ports 0x0101, 0x0102)
constexpr uint32_t kSkipMode = 0666;
constexpr char kSuffix[] = "XXXXX";

enum class Cmd {
  kPowerSetting, kFlowUart1, kFlowUart2, kDtrSet, kDtrReset, kRingSet, kRingReset, kDcdSet, kDcdReset,
  kShutdown, kDelete, kRestore, kSoftReset, kExtReset, kPdp, kPsmCheck, kLwm2mRead, kLwm2mCmd, kLwm2mCfg,
  kLwm2mSkip,
};

struct Entry {
  const char *text;
  Cmd cmd;
};

// In matching order: the LWM2M entries (19 to 22), then 0 to 18.
constexpr Entry kTable[] = {
    {"lwm2m-read", Cmd::kLwm2mRead},
    {"lwm2m-cmd", Cmd::kLwm2mCmd},
    {"lwm2m-cfg", Cmd::kLwm2mCfg},
    {"lwm2m-skip", Cmd::kLwm2mSkip},
    {"echo 100 > /sys/devices/78b1000.uart/power/autosuspend_delay_ms", Cmd::kPowerSetting},
    {"echo \"on\" > /sys/devices/78b1000.uart/power/control", Cmd::kPowerSetting},
    {"echo \"off\" > /sys/devices/78b1000.uart/power/control", Cmd::kPowerSetting},
    {"echo \"auto\" > /sys/devices/78b1000.uart/power/control", Cmd::kPowerSetting},
    {"stty -F /dev/ttyHS0", Cmd::kFlowUart1},
    {"stty -F /dev/ttyHS1", Cmd::kFlowUart2},
    {"dtr-set gpio_", Cmd::kDtrSet},
    {"dtr-reset gpio_", Cmd::kDtrReset},
    {"ring-set gpio_", Cmd::kRingSet},
    {"ring-reset gpio_", Cmd::kRingReset},
    {"dcd-set gpio_", Cmd::kDcdSet},
    {"dcd-reset gpio_", Cmd::kDcdReset},
    {"shutdown -P -h now", Cmd::kShutdown},
    {"m2m-delete", Cmd::kDelete},
    {"restore profile_", Cmd::kRestore},
    {"soft-reset profile_", Cmd::kSoftReset},
    {"ext-reset profile_", Cmd::kExtReset},
    {"pdp_ctx", Cmd::kPdp},
    {"psmurc-sent-check-req", Cmd::kPsmCheck},
};

uint8_t g_psm_result;

// The AT engine's stream on a UART: whether it holds one.
bool uart_held(uint32_t code) { return atport_uart_host_ioctl(code, 0, nullptr) == 0; }

uint16_t flow(uint32_t code, const char *rest) {
  if (!uart_held(code)) return kFailed;
  if (rest[0] == '\0' || rest[1] == '\0') return kFailed;  // one character, then the argument
  const char *arg = rest + 1;
  sio_ioctl_param_type p{};
  if (!std::strncmp(arg, "crtscts", 7)) {
    p.flow.tx_flow = p.flow.rx_flow = SIO_CTSRFR_FCTL;
  } else if (!std::strncmp(arg, "-crtscts", 8)) {
    p.flow.tx_flow = p.flow.rx_flow = SIO_FCTL_OFF;
  } else {
    return kOk;  // other arguments do nothing
  }
  return atport_uart_host_ioctl(code, SIO_IOCTL_SET_FLOW, &p) == 0 ? kOk : kFailed;
}

uint16_t line_gpio(Cmd c, const char *rest) {
  static constexpr uint32_t kIoctl[] = {SIO_IOCTL_DTR_GPIO_SET, SIO_IOCTL_DTR_GPIO_CLEAR, SIO_IOCTL_RI_GPIO_SET,
                                        SIO_IOCTL_RI_GPIO_CLEAR, SIO_IOCTL_DCD_GPIO_SET, SIO_IOCTL_DCD_GPIO_CLEAR};
  if (!uart_held(kUart1) || rest[0] < '0' || rest[0] > '9') return kFailed;
  sio_ioctl_param_type p{};
  p.word = (uint32_t)(rest[0] - '0');
  const uint32_t which = (uint32_t)c - (uint32_t)Cmd::kDtrSet;
  return atport_uart_host_ioctl(kUart1, kIoctl[which], &p) == 0 ? kOk : kFailed;
}

uint16_t delete_file(const char *rest) {
  if (!rest[0] || !rest[1]) return kFailed;
  const char *path = rest + 1;  // after one separator
  struct efs_stat st{};
  if (efs_stat(path, &st) != 0 || EFS_S_ISDIR(st.st_mode)) return kFailed;
  return efs_unlink(path) == 0 ? kOk : kFailed;
}

uint16_t profile(Cmd c, const char *rest) {
  if (rest[0] < '0' || rest[0] > '9' || rest[1] < '0' || rest[1] > '9') return kFailed;
  const int p = rest[0] - '0', q = rest[1] - '0';
  int ok;
  switch (c) {
    case Cmd::kRestore: ok = at_profile_hook_call(1, p, 0, q != 0); break;
    case Cmd::kSoftReset: ok = at_profile_hook_call(0, p, q, 0); break;
    default: ok = at_profile_hook_call(0, p, q, 1); break;
  }
  return ok ? kOk : kFailed;
}

// "pdp_ctx": a data context per context id, each one call of the
// data-call API made on first use; activation sets the call's APN, user,
// password and IP version and starts it, deactivation stops it. The
// answer is whether the request was taken (the call's outcome comes as
// its events, which are only logged).
constexpr uint32_t kContexts = 10;  // context ids are one digit
dss_hndl g_context[kContexts];

void context_event(dss_hndl, void *user, int event, dss_evt_payload_t *) {
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "BXP_FS_SVC: context %d event %d", (int)(uintptr_t)user, event);
}

bool set_text(dss_hndl h, int id, const std::string &v) {
  const dss_call_param_value_t p{v.c_str(), (uint32_t)v.size()};
  return dss_set_data_call_param(h, id, &p) == 0;
}

uint16_t pdp_context(const char *rest) {
  // " <0|1>,<cid>" then the end or ",<apn>,<user>,<password>,<type>".
  if (rest[0] != ' ' || (rest[1] != '0' && rest[1] != '1') || rest[2] != ',' || rest[3] < '0' || rest[3] > '9' ||
      (rest[4] != '\0' && rest[4] != ','))
    return kFailed;
  const uint32_t cid = (uint32_t)(rest[3] - '0');
  if (!g_context[cid] && dss_get_data_srvc_hndl(context_event, (void *)(uintptr_t)cid, &g_context[cid]) != 0) {
    g_context[cid] = 0;
    return kFailed;
  }
  const dss_hndl h = g_context[cid];
  if (rest[1] == '0' && rest[4] == '\0') return dss_stop_data_call(h) == 0 ? kOk : kFailed;
  if (rest[4] != ',') return kFailed;
  // Exactly four fields: APN, user, password (empty: none), type.
  std::string f[4];
  size_t n = 0;
  for (const char *p = rest + 5; *p; p++) {
    if (*p != ',') f[n] += *p;
    else if (++n == 4) return kFailed;
  }
  if (n != 3) return kFailed;
  uint32_t version;
  if (f[3] == "IPV4V6") version = 10;
  else if (f[3] == "IPV4") version = 4;
  else if (f[3] == "IPV6") version = 6;
  else return kFailed;
  const dss_call_param_value_t ip{nullptr, version};
  const bool ok = (f[0].empty() || set_text(h, PLIX_DSS_CALL_INFO_APN_NAME_E, f[0])) &&
                  (f[1].empty() || set_text(h, PLIX_DSS_CALL_INFO_USERNAME_E, f[1])) &&
                  (f[2].empty() || set_text(h, PLIX_DSS_CALL_INFO_PASSWORD_E, f[2])) &&
                  dss_set_data_call_param(h, PLIX_DSS_CALL_INFO_IP_VERSION_E, &ip) == 0;
  return ok && dss_start_data_call(h) == 0 ? kOk : kFailed;
}

uint16_t psm_check() {
  g_psm_result = 0;
  if (!at_psm_urc_setting) return kOk;
  if (!at_psm_hook_call()) return kOk;  // no check needed
  YMRA_UART_HANDLE open[YMRA_UART_PORTS];
  const int n = ymra_uart_open_handles(open, YMRA_UART_PORTS);
  bool busy = false;
  for (int i = 0; i < n; i++) {
    uint8_t tx = 0;
    if (ymra_uart_ioctl(open[i], YMRA_UART_IOCTL_GET_TX_IN_PROGRESS, &tx) != 0) return kFailed;
    busy = busy || tx;
  }
  g_psm_result = busy ? 0 : 1;
  return kOk;
}

uint16_t lwm2m_cfg(const char *text) {
  int a = 0, b = 0;
  char server[BXP_FS_SVC_SERVER_MAX + 1] = {};
  const int n = std::sscanf(text, "lwm2m-cfg%*c%d,%d,%255s", &a, &b, server);
  if (n == 3) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_LOW, "Found Server URL is (%s)", server);
  } else {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "Malformed URL string! Only %d matches", n < 0 ? 0 : n);
  }
  if (!g_write_hook) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "*** lwm2mWrite not registered! %s", text);
    return kFailed;
  }
  // The server text, "XXXXX", then the flag digit: within the record's text.
  bxp_fs_svc_lwm2m_req r{};
  r.v[0] = a;
  std::snprintf(r.text, sizeof r.text, "%s%s%c", server, kSuffix, b == 1 ? '1' : '0');
  return g_write_hook(&r, r.text, 1) == 0 ? kOk : kFailed;
}

uint16_t lwm2m_skip(const char *text) {
  int v = -1;
  if (std::sscanf(text, "lwm2m-skip,%d", &v) != 1) return kFailed;
  if (v == 0) {
    struct efs_stat st{};
    if (efs_stat(BXP_FS_SVC_LWM2M_SKIP_FILE, &st) != 0) return kOk;
    return efs_unlink(BXP_FS_SVC_LWM2M_SKIP_FILE) == 0 ? kOk : kFailed;
  }
  if (v == 1) {
    const int fd = efs_open(BXP_FS_SVC_LWM2M_SKIP_FILE, EFS_O_WRONLY | EFS_O_CREAT, kSkipMode);
    return fd >= 0 && efs_close(fd) == 0 ? kOk : kFailed;
  }
  return kFailed;
}

uint16_t run(Cmd c, const char *text, const char *rest) {
  switch (c) {
    case Cmd::kPowerSetting: return uart_held(kUart1) || uart_held(kUart2) ? kOk : kFailed;
    case Cmd::kFlowUart1: return flow(kUart1, rest);
    case Cmd::kFlowUart2: return flow(kUart2, rest);
    case Cmd::kDtrSet:
    case Cmd::kDtrReset:
    case Cmd::kRingSet:
    case Cmd::kRingReset:
    case Cmd::kDcdSet:
    case Cmd::kDcdReset: return line_gpio(c, rest);
    case Cmd::kShutdown: sys_m_request_shutdown(); return kFailed;  // the answer carries 1
    case Cmd::kDelete: return delete_file(rest);
    case Cmd::kRestore:
    case Cmd::kSoftReset:
    case Cmd::kExtReset: return profile(c, rest);
    case Cmd::kPdp: return pdp_context(rest);
    case Cmd::kPsmCheck: return psm_check();
    case Cmd::kLwm2mRead: {
      if (rest[0]) (void)parse_lwm2m(rest + 1, &g_lwm2m_read, false);
      return kOk;
    }
    case Cmd::kLwm2mCmd: {
      bxp_fs_svc_lwm2m_req r;
      const bool parsed = rest[0] && parse_lwm2m(rest + 1, &r, false);
      const uint16_t result = g_cmd_hook && parsed && g_cmd_hook(&r) == 0 ? kOk : kFailed;
      g_lwm2m_read = bxp_fs_svc_lwm2m_req{};
      return result;
    }
    case Cmd::kLwm2mCfg: return lwm2m_cfg(text);
    case Cmd::kLwm2mSkip: return lwm2m_skip(text);
  }
  return kFailed;
}

}  // namespace

extern "C" {

uint16_t bxp_fs_svc_host_command(const char *text) {
  if (!text) return kFailed;
  for (const Entry &e : kTable) {
    const size_t n = std::strlen(e.text);
    if (std::strncmp(text, e.text, n) == 0) return run(e.cmd, text, text + n);
  }
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "BXP_FS_SVC: unknown host command");
  return kFailed;
}

uint8_t bxp_fs_svc_psm_check_result(void) { return g_psm_result; }

}  // extern "C"
