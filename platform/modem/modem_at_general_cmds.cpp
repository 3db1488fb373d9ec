// The general commands of the modem's AT parser stand-in that a host's
// connection manager probes beside identity and registration: +GCAP, +CIND,
// +IFC, the preferred operators (+CPOL on the list +CPLS selects), the
// call-related settings a data module keeps but has no calls for (+CLIP,
// +CRC, +CCWA, +CLCC, +CMER, +CUSD) and the time-zone settings (+CTZU, +CTZR).
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "modem_at_cmd.h"

namespace modem_at::cmd {
namespace {

// Indicators of +CIND in their order, with their ranges.
constexpr const char *kIndicators[] = {"battchg", "signal", "service", "message", "call", "roam", "smsfull"};
constexpr const char *kIndicatorRanges[] = {"(0-5)", "(0-5)", "(0,1)", "(0,1)", "(0,1)", "(0,1)", "(0,1)"};
constexpr int kBatteryFull = 5;
constexpr int kRssiPerBar = 6;  // +CSQ 0..31 over five bars

}  // namespace

int setting(Ctx &c, Form f, const std::vector<std::string> &a, const char *name, int *field, int max,
            const std::string &read_tail) {
  if (f == Form::kTest) {
    c.info.push_back(std::string(name) + ": (0" + (max == 1 ? ",1)" : "-" + std::to_string(max) + ")"));
    return kOk;
  }
  if (f == Form::kRead) {
    c.info.push_back(std::string(name) + ": " + std::to_string(*field) + read_tail);
    return kOk;
  }
  int v = 0;
  if (f == Form::kSet && (a.size() != 1 || (!a[0].empty() && (!to_int(a[0], v) || v > max)))) return kCmeInvalidParam;
  *field = v;
  return kOk;
}

namespace {

// ---- +CPOL / +CPLS: the PLMN selector files of the card (5 bytes an
// entry: the PLMN, then two access-technology bytes).
constexpr size_t kSelectorEntry = 5;

std::string plmn_numeric(const uint8_t *b) {
  std::string s;
  const int digits[6] = {b[0] & 15, b[0] >> 4, b[1] & 15, b[2] & 15, b[2] >> 4, b[1] >> 4};
  for (int d : digits)
    if (d <= 9) s += static_cast<char>('0' + d);
  return s;
}

bool numeric_plmn(const std::string &n, uint8_t out[3]) {
  if ((n.size() != 5 && n.size() != 6) || n.find_first_not_of("0123456789") != std::string::npos) return false;
  auto d = [&](size_t i) { return i < n.size() ? static_cast<uint8_t>(n[i] - '0') : static_cast<uint8_t>(0xF); };
  out[0] = static_cast<uint8_t>(d(1) << 4 | d(0));
  out[1] = static_cast<uint8_t>(d(5) << 4 | d(2));
  out[2] = static_cast<uint8_t>(d(4) << 4 | d(3));
  return true;
}

// The name of an entry in a +CPOL format: the operator's names for the
// home network, the number otherwise (no other names are known).
std::string entry_name(const Ctx &c, const std::string &numeric, int format) {
  if (format == 2 || numeric != c.st.op.numeric) return numeric;
  return to_charset(c.s, format == 0 ? c.st.op.long_name : c.st.op.short_name);
}

int cmd_cpol(Ctx &c, Form f, const std::vector<std::string> &a) {
  State &st = c.st;
  std::vector<uint8_t> &file = st.sim.plmn_sel[static_cast<size_t>(st.cpls)];
  const size_t entries = file.size() / kSelectorEntry;
  if (f == Form::kTest) {
    c.info.push_back("+CPOL: (1-" + std::to_string(entries) + "),(0-2)");
    return kOk;
  }
  if (f == Form::kRead) {
    for (size_t i = 0; i < entries; i++) {
      const uint8_t *e = file.data() + i * kSelectorEntry;
      if (e[0] == 0xFF && e[1] == 0xFF && e[2] == 0xFF) continue;
      // GSM, GSM compact, UTRAN, E-UTRAN (31.102's access-technology bits).
      const int gsm = (e[4] >> 7) & 1, compact = (e[4] >> 6) & 1, utran = (e[3] >> 7) & 1, eutran = (e[3] >> 6) & 1;
      char act[16];
      std::snprintf(act, sizeof act, ",%d,%d,%d,%d", gsm, compact, utran, eutran);
      c.info.push_back("+CPOL: " + std::to_string(i + 1) + "," + std::to_string(st.cpol_format) + "," +
                       q(entry_name(c, plmn_numeric(e), st.cpol_format)) + act);
    }
    return kOk;
  }
  // Set forms: <index> (delete), [<index>],<format>, or an entry with or
  // without its four access technologies.
  if (f != Form::kSet || (a.size() > 3 && a.size() != 7)) return kCmeInvalidParam;
  int index = 0, format = st.cpol_format;
  if (!a[0].empty() && (!to_int(a[0], index) || index < 1 || static_cast<size_t>(index) > entries))
    return kCmeInvalidParam;
  if (a.size() >= 2 && !a[1].empty() && (!to_int(a[1], format) || format > 2)) return kCmeInvalidParam;
  if (a.size() <= 2) {
    st.cpol_format = format;
    if (a.size() == 1 && index == 0) return kCmeInvalidParam;  // deleting names an entry
    if (a.size() == 1) std::fill_n(file.begin() + (index - 1) * kSelectorEntry, kSelectorEntry, 0xFF);
    return kOk;
  }
  // An entry written: numeric names only (the card stores numbers).
  std::string oper;
  uint8_t plmn[3];
  if (format != 2 || !unquote(a[2], oper) || !numeric_plmn(oper, plmn)) return kCmeInvalidParam;
  int act[4] = {0, 0, 0, 1};
  for (size_t i = 0; a.size() == 7 && i < 4; i++)
    if (!to_int(a[3 + i], act[i]) || act[i] > 1) return kCmeInvalidParam;
  if (index == 0) {
    for (size_t i = 0; i < entries && index == 0; i++)
      if (file[i * kSelectorEntry] == 0xFF && file[i * kSelectorEntry + 1] == 0xFF) index = static_cast<int>(i) + 1;
    if (index == 0) return kCmeMemoryFull;
  }
  uint8_t *e = file.data() + (index - 1) * kSelectorEntry;
  std::copy(plmn, plmn + 3, e);
  e[3] = static_cast<uint8_t>(act[2] << 7 | act[3] << 6);
  e[4] = static_cast<uint8_t>(act[0] << 7 | act[1] << 6);
  st.cpol_format = format;
  return kOk;
}

int cmd_cind(Ctx &c, Form f, const std::vector<std::string> &) {
  const State &st = c.st;
  if (f == Form::kTest) {
    std::string s;
    for (size_t i = 0; i < std::size(kIndicators); i++)
      s += std::string(i ? "," : "") + "(" + q(kIndicators[i]) + "," + kIndicatorRanges[i] + ")";
    c.info.push_back("+CIND: " + s);
    return kOk;
  }
  // No indicator is the host's to set.
  if (f != Form::kRead) return kCmeNotAllowed;
  const int signal = st.cfun != 1 || st.rssi == 99 ? 0 : std::min(5, (st.rssi + kRssiPerBar - 1) / kRssiPerBar);
  size_t unread = 0, stored = 0;
  for (const auto &kv : st.sms.box[0]) {
    stored++;
    if (kv.second.tag == 1) unread++;
  }
  const int values[] = {kBatteryFull, signal, registered(st) ? 1 : 0, unread ? 1 : 0, st.calls ? 1 : 0,
                        st.reg == 5 ? 1 : 0, stored >= static_cast<size_t>(st.sim.sms_slots) ? 1 : 0};
  std::string s;
  for (int v : values) s += (s.empty() ? "" : ",") + std::to_string(v);
  c.info.push_back("+CIND: " + s);
  return kOk;
}

// +IFC over the channel's &K: none both ways (&K0) or RTS/CTS both ways
// (&K3); the port cannot hold either way alone.
int cmd_ifc(Ctx &c, Form f, const std::vector<std::string> &a) {
  if (f == Form::kTest) {
    c.info.push_back("+IFC: (0,2),(0,2)");
    return kOk;
  }
  if (f == Form::kRead) {
    const int v = c.s.amp_k == 3 ? 2 : c.s.amp_k == 4 ? 1 : 0;
    c.info.push_back("+IFC: " + std::to_string(v) + "," + std::to_string(v));
    return kOk;
  }
  int by_dte = 0, by_dce = 0;
  if (f != Form::kSet || a.empty() || a.size() > 2 || !to_int(a[0], by_dte)) return kCmeInvalidParam;
  by_dce = by_dte;
  if (a.size() == 2 && !to_int(a[1], by_dce)) return kCmeInvalidParam;
  if (by_dte != by_dce || (by_dte != 0 && by_dte != 2)) return kCmeInvalidParam;
  c.s.amp_k = by_dte == 2 ? 3 : 0;
  return kOk;
}

int cmd_gcap(Ctx &c, Form f, const std::vector<std::string> &) {
  if (f == Form::kTest) return kOk;
  if (f != Form::kExec) return kError;
  c.info.push_back("+GCAP: +CGSM");  // the 3GPP command set; no fax, no data compression
  return kOk;
}

// +CCWA: the report setting; a query (mode 2) finds the service off for
// every class, and the network is not asked to change it.
int cmd_ccwa(Ctx &c, Form f, const std::vector<std::string> &a) {
  if (f != Form::kSet || a.size() < 2) return setting(c, f, a, "+CCWA", &c.s.ccwa, 1);
  int n = 0, mode = 0;
  if (a.size() > 3 || (!a[0].empty() && (!to_int(a[0], n) || n > 1)) || !to_int(a[1], mode) || mode > 2)
    return kCmeInvalidParam;
  if (mode != 2) return kCmeNotSupported;
  c.s.ccwa = n;
  c.info.push_back("+CCWA: 0,7");
  return kOk;
}

// +CUSD: the report setting; no supplementary service reaches this
// network (USSD over IMS is not offered), so a string is refused.
int cmd_cusd(Ctx &c, Form f, const std::vector<std::string> &a) {
  if (f == Form::kTest) {
    c.info.push_back("+CUSD: (0-2)");
    return kOk;
  }
  if (f == Form::kSet && a.size() > 1) return kCmeNotSupported;
  if (f == Form::kSet && a[0] == "2") {
    c.s.cusd = 0;  // cancel: there is no session
    return kOk;
  }
  return setting(c, f, a, "+CUSD", &c.s.cusd, 1);
}

// +CMER: event reporting. The module has no keypad or display, and its
// indicators are read with +CIND only: the mode is kept, every other field
// takes 0 alone.
int cmd_cmer(Ctx &c, Form f, const std::vector<std::string> &a) {
  if (f == Form::kTest) {
    c.info.push_back("+CMER: (0-3),(0),(0),(0),(0)");
    return kOk;
  }
  if (f == Form::kRead) {
    c.info.push_back("+CMER: " + std::to_string(c.s.cmer) + ",0,0,0,0");
    return kOk;
  }
  if (f != Form::kSet || a.empty() || a.size() > 5) return kCmeInvalidParam;
  int mode = c.s.cmer, v = 0;
  if (!a[0].empty() && (!to_int(a[0], mode) || mode > 3)) return kCmeInvalidParam;
  for (size_t i = 1; i < a.size(); i++)
    if (!a[i].empty() && (!to_int(a[i], v) || v != 0)) return kCmeInvalidParam;
  c.s.cmer = mode;
  return kOk;
}

int cmd_clcc(Ctx &, Form f, const std::vector<std::string> &) {
  if (f == Form::kTest) return kOk;
  if (f != Form::kExec) return kError;
  return kOk;  // no voice or circuit-switched calls on this module
}

}  // namespace

const std::vector<Ext> &general_commands() {
  static const std::vector<Ext> t = {
      {"+GCAP", cmd_gcap},
      {"+CIND", cmd_cind},
      {"+IFC", cmd_ifc},
      {"+CPOL", cmd_cpol},
      {"+CPLS", [](Ctx &c, Form f, const auto &a) { return setting(c, f, a, "+CPLS", &c.st.cpls, 2); }},
      // Calling line identification: the setting, and the service as the
      // network provides it to a data module (unknown).
      {"+CLIP", [](Ctx &c, Form f, const auto &a) { return setting(c, f, a, "+CLIP", &c.s.clip, 1, ",2"); }},
      {"+CRC", [](Ctx &c, Form f, const auto &a) { return setting(c, f, a, "+CRC", &c.s.crc, 1); }},
      {"+CCWA", cmd_ccwa},
      {"+CLCC", cmd_clcc},
      {"+CMER", cmd_cmer},
      {"+CUSD", cmd_cusd},
      {"+CTZU", [](Ctx &c, Form f, const auto &a) { return setting(c, f, a, "+CTZU", &c.st.ctzu, 1); }},
      {"+CTZR", [](Ctx &c, Form f, const auto &a) { return setting(c, f, a, "+CTZR", &c.s.ctzr, 3); }},
  };
  return t;
}

}  // namespace modem_at::cmd
