// Command interpreter of the modem's AT parser stand-in: splits a command
// line into basic (E, V, Z, &F, S3=...) and extended (+CGMI, +CREG=1, ...)
// commands, runs them one after the other and renders information lines
// and the final result with the channel's V/Q/+CMEE settings. The first
// failing command ends the line with its error; an unknown extended
// command gives +CME ERROR 4 (operation not supported), an unknown basic
// command ERROR, and known ones with bad parameters their +CME ERROR.
// The identity, SIM and short-message commands and the character sets are
// files of their own (modem_at_cmd.h).
#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "modem/modem_smsm.h"
#include "modem_at_cmd.h"
#include "modem_internal.h"

namespace modem_at {
namespace cmd {

std::string upper(std::string v) {
  for (char &c : v) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return v;
}

// Splits a parameter list on commas outside double quotes; keeps quotes.
std::vector<std::string> split_args(const std::string &a) {
  std::vector<std::string> out;
  std::string cur;
  bool q = false;
  for (char c : a) {
    if (c == '"') q = !q;
    if (c == ',' && !q) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  for (auto &v : out) {
    const auto b = v.find_first_not_of(' '), e = v.find_last_not_of(' ');
    v = b == std::string::npos ? std::string() : v.substr(b, e - b + 1);
  }
  return out;
}

bool to_int(const std::string &v, int &out) {
  if (v.empty() || v.size() > 9) return false;
  for (char c : v)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  out = std::atoi(v.c_str());
  return true;
}

bool unquote(const std::string &v, std::string &out) {
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return false;
  out = v.substr(1, v.size() - 2);
  return out.find('"') == std::string::npos;
}

std::string q(const std::string &v) { return "\"" + v + "\""; }

bool registered(const State &st) { return st.reg == 1 || st.reg == 5; }

// Queues the registration URCs of every channel after a state change; the
// channel glue sends them to each channel per its report level.
void registration_changed(Ctx &c) { c.urcs.push_back(kRegistrationUrc); }

}  // namespace cmd

using namespace cmd;

namespace {

const char *cme_text(int code) {
  switch (code) {
    case kCmeNotAllowed: return "operation not allowed";
    case kCmeNotSupported: return "operation not supported";
    case kCmeSimNotInserted: return "SIM not inserted";
    case kCmeSimPin: return "SIM PIN required";
    case kCmeSimPuk: return "SIM PUK required";
    case kCmeSimFailure: return "SIM failure";
    case kCmeSimBusy: return "SIM busy";
    case kCmeWrongPassword: return "incorrect password";
    case kCmeInvalidIndex: return "invalid index";
    case kCmeNoNetwork: return "no network service";
    case kCmeInvalidParam: return "Incorrect parameters";
    default: return "unknown";
  }
}

constexpr int kRates[] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};


void set_cfun(State &st, int fun) {
  // Minimum functionality powers the SIM down: it asks for its PIN again.
  if (fun == 0) st.sim_verified = false;
  // The radio coming on attaches again.
  if (fun == 1 && st.cfun != 1) st.ps_detached = false;
  st.cfun = fun;
  st.reg = modem_state::network_registration(st);
  if (fun != 1)
    for (auto &kv : st.pdp) kv.second.active = false;
}

// The registration reports: +CREG (levels 0..3), +CGREG and +CEREG (0..5).
// Each level adds fields after the state: 2 the location (area code, cell,
// access technology; +CGREG also the routing area), 3 the reject cause
// when the network denied registration, 4 the power-saving timers the
// network granted, 5 both. Fields that do not apply stay empty and
// trailing empty ones are left out.
enum class RegKind { kCreg, kCgreg, kCereg };

struct RegReport {
  const char *name;
  int max;
  int Settings::*level;
};

constexpr RegReport kRegReports[] = {
    {"+CREG", 3, &Settings::creg}, {"+CGREG", 5, &Settings::cgreg}, {"+CEREG", 5, &Settings::cereg}};

const RegReport &report_of(RegKind k) { return kRegReports[static_cast<int>(k)]; }

// What follows "<name>: " (and "<n>," in the read form) for level n.
std::string reg_fields(const State &st, RegKind k, int n) {
  std::vector<std::string> f{std::to_string(st.reg)};
  const bool loc = n >= 2 && registered(st);
  f.push_back(loc ? q(st.op.tac) : "");
  f.push_back(loc ? q(st.op.ci) : "");
  f.push_back(loc ? std::to_string(st.op.act) : "");
  if (k == RegKind::kCgreg) f.push_back(loc ? q(st.op.rac) : "");
  const bool denied = (n == 3 || n == 5) && st.reg == 3;
  f.push_back(denied ? "0" : "");
  f.push_back(denied ? std::to_string(st.op.reject_cause) : "");
  if (k != RegKind::kCreg) {
    const bool psm = n >= 4 && registered(st);
    f.push_back(psm && !st.op.active_time.empty() ? q(st.op.active_time) : "");
    f.push_back(psm && !st.op.periodic_tau.empty() ? q(st.op.periodic_tau) : "");
  }
  while (f.size() > 1 && f.back().empty()) f.pop_back();
  std::string out = f[0];
  for (size_t i = 1; i < f.size(); i++) out += "," + f[i];
  return out;
}

std::string reg_line(const State &st, RegKind k, int n) {
  return std::string(report_of(k).name) + ": " + std::to_string(n) + "," + reg_fields(st, k, n);
}

// ---- extended commands -----------------------------------------------------


int simple_text(Ctx &c, Form f, const std::string &text) {
  if (f == Form::kTest) return kOk;
  if (f != Form::kExec) return kError;
  c.info.push_back(text);
  return kOk;
}

// The modem's clock: the host's, moved by what +CCLK set, in the time zone
// +CCLK gave (quarter hours).
int cmd_cclk(Ctx &c, Form f, const std::vector<std::string> &a) {
  State &st = c.st;
  if (f == Form::kTest) return kOk;
  if (f == Form::kRead) {
    const std::time_t local = std::time(nullptr) + st.clock_offset_s + st.clock_tz * 15 * 60;
    std::tm t{};
    gmtime_r(&local, &t);
    char b[96];
    std::snprintf(b, sizeof b, "+CCLK: \"%02d/%02d/%02d,%02d:%02d:%02d%c%02d\"", t.tm_year % 100, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, st.clock_tz < 0 ? '-' : '+', std::abs(st.clock_tz));
    c.info.push_back(b);
    return kOk;
  }
  std::string v;
  if (f != Form::kSet || a.size() != 1 || !unquote(a[0], v)) return kCmeInvalidParam;
  int yy, mo, dd, hh, mi, ss, zz;
  char sign;
  int used = 0;
  if (v.size() != 20 ||
      std::sscanf(v.c_str(), "%2d/%2d/%2d,%2d:%2d:%2d%c%2d%n", &yy, &mo, &dd, &hh, &mi, &ss, &sign, &zz, &used) != 8 ||
      used != 20 || (sign != '+' && sign != '-'))
    return kCmeInvalidParam;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = yy % 4 == 0;
  if (mo < 1 || mo > 12 || dd < 1 || dd > kDays[mo - 1] || (mo == 2 && dd == 29 && !leap) || hh > 23 || mi > 59 ||
      ss > 59 || zz > 96)
    return kCmeInvalidParam;
  std::tm t{};
  t.tm_year = 100 + yy;
  t.tm_mon = mo - 1;
  t.tm_mday = dd;
  t.tm_hour = hh;
  t.tm_min = mi;
  t.tm_sec = ss;
  st.clock_tz = sign == '-' ? -zz : zz;
  st.clock_offset_s = static_cast<long long>(timegm(&t)) - st.clock_tz * 15 * 60 - std::time(nullptr);
  return kOk;
}

int cmd_cfun(Ctx &c, Form f, const std::vector<std::string> &a) {
  if (f == Form::kTest) {
    c.info.push_back("+CFUN: (0,1,4,5),(0,1)");
    return kOk;
  }
  if (f == Form::kRead) {
    c.info.push_back("+CFUN: " + std::to_string(c.st.cfun));
    return kOk;
  }
  int fun = 0, rst = 0;
  if (f != Form::kSet || a.empty() || a.size() > 2 || !to_int(a[0], fun)) return kCmeInvalidParam;
  // 5: sleep while the host holds DTR off (the application processor's
  // low-power handling reads it).
  if (fun != 0 && fun != 1 && fun != 4 && fun != 5) return kCmeInvalidParam;
  if (a.size() == 2 && (!to_int(a[1], rst) || rst > 1)) return kCmeInvalidParam;
  if (rst == 1 && fun != 1) return kCmeInvalidParam;
  const int before = c.st.reg;
  set_cfun(c.st, fun);
  if (c.st.reg != before) registration_changed(c);
  // A reset of the whole module: once the OK has left, the modem asks
  // this processor to restart (its "slave-kernel" restart bit), as the
  // module's power-on reset would take both processors down.
  if (rst == 1) c.reset_after = true;
  return kOk;
}

// The firmware's automatic switch to the inserted SIM's: the modem's own
// form answers the bare value ("<n>", then OK), kept in the profile.
int cmd_fwautosim(Ctx &c, Form f, const std::vector<std::string> &a) {
  if (f == Form::kTest) {
    c.info.push_back("(0,1)");
    return kOk;
  }
  if (f == Form::kRead) {
    c.info.push_back(std::to_string(c.st.sim.fwautosim));
    return kOk;
  }
  int n = 0;
  if (f != Form::kSet || a.size() != 1 || !to_int(a[0], n) || n > 1) return kCmeInvalidParam;
  if (c.st.sim.fwautosim != n) {
    c.st.sim.fwautosim = n;
    profile_save();
  }
  return kOk;
}

int cmd_reg(Ctx &c, Form f, const std::vector<std::string> &a, RegKind k) {
  const RegReport &r = report_of(k);
  if (f == Form::kTest) {
    c.info.push_back(std::string(r.name) + ": (0-" + std::to_string(r.max) + ")");
    return kOk;
  }
  if (f == Form::kRead) {
    c.info.push_back(reg_line(c.st, k, c.s.*r.level));
    return kOk;
  }
  int n = 0;
  if (f == Form::kSet && (a.size() != 1 || !to_int(a[0], n) || n > r.max)) return kCmeInvalidParam;
  c.s.*r.level = n;
  return kOk;
}

int cmd_csq(Ctx &c, Form f, const std::vector<std::string> &) {
  if (f == Form::kTest) {
    c.info.push_back("+CSQ: (0-31,99),(0-7,99)");
    return kOk;
  }
  if (f != Form::kExec) return kError;
  const bool on = c.st.cfun == 1;
  c.info.push_back("+CSQ: " + std::to_string(on ? c.st.rssi : 99) + "," + std::to_string(on ? c.st.ber : 99));
  return kOk;
}

int cmd_cesq(Ctx &c, Form f, const std::vector<std::string> &) {
  if (f == Form::kTest) {
    c.info.push_back("+CESQ: (0-63,99),(0-7,99),(0-96,255),(0-49,255),(0-34,255),(0-97,255)");
    return kOk;
  }
  if (f != Form::kExec) return kError;
  if (c.st.cfun != 1 || c.st.rssi == 99) {
    c.info.push_back("+CESQ: 99,99,255,255,255,255");
    return kOk;
  }
  // RSRP index follows the CSQ level: -113 dBm + 2 dB steps against
  // -140 dBm + 1 dB steps.
  const int rsrp = std::min(97, std::max(0, 27 + 2 * c.st.rssi));
  const int rsrq = std::min(34, std::max(0, 10 + c.st.rssi / 2));
  c.info.push_back("+CESQ: 99,99,255,255," + std::to_string(rsrq) + "," + std::to_string(rsrp));
  return kOk;
}

int cmd_cops(Ctx &c, Form f, const std::vector<std::string> &a) {
  State &st = c.st;
  if (f == Form::kTest) {
    if (st.cfun != 1) return kCmeNoNetwork;
    c.info.push_back("+COPS: (" + std::string(registered(st) ? "2" : "1") + "," +
                     q(to_charset(c.s, st.op.long_name)) + "," + q(to_charset(c.s, st.op.short_name)) + "," +
                     q(st.op.numeric) + "," + std::to_string(st.op.act) + "),,(0-4),(0-2)");
    return kOk;
  }
  if (f == Form::kRead) {
    if (!registered(st)) {
      c.info.push_back("+COPS: " + std::to_string(st.cops_mode));
      return kOk;
    }
    const std::string name = st.cops_format == 0   ? to_charset(c.s, st.op.long_name)
                             : st.cops_format == 1 ? to_charset(c.s, st.op.short_name)
                                                   : st.op.numeric;
    c.info.push_back("+COPS: " + std::to_string(st.cops_mode) + "," + std::to_string(st.cops_format) + "," + q(name) +
                     "," + std::to_string(st.op.act));
    return kOk;
  }
  int mode = 0, format = st.cops_format;
  if (f != Form::kSet || a.empty() || a.size() > 4 || !to_int(a[0], mode) || mode > 4) return kCmeInvalidParam;
  if (a.size() >= 2 && !a[1].empty() && (!to_int(a[1], format) || format > 2)) return kCmeInvalidParam;
  int act = st.op.act;
  if (a.size() == 4 && !a[3].empty() && (!to_int(a[3], act) || act > 9)) return kCmeInvalidParam;
  if (mode == 1 || mode == 4) {
    std::string raw, oper;
    if (a.size() < 3 || !unquote(a[2], raw)) return kCmeInvalidParam;
    if (format == 2) oper = raw;
    else if (!from_charset(c.s, raw, oper)) return kCmeInvalidParam;
    // Only the one network is there, on its own access technology.
    if (act != st.op.act && mode == 1) return kCmeNoNetwork;
    if (oper != st.op.long_name && oper != st.op.short_name && oper != st.op.numeric) {
      if (mode == 1) return kCmeNoNetwork;
    }
  }
  st.cops_format = format;
  if (mode == 3) return kOk;
  st.cops_mode = mode;
  if (mode != 2) st.ps_detached = false;  // registering attaches on E-UTRAN
  const int before = st.reg;
  st.reg = modem_state::network_registration(st);
  if (st.reg != before) registration_changed(c);
  return kOk;
}

int cmd_cgdcont(Ctx &c, Form f, const std::vector<std::string> &a) {
  State &st = c.st;
  if (f == Form::kTest) {
    for (const char *t : {"IP", "IPV6", "IPV4V6", "Non-IP"})
      c.info.push_back("+CGDCONT: (1-" + std::to_string(kMaxCid) + ")," + q(t) + ",,,(0-2),(0-4)");
    return kOk;
  }
  if (f == Form::kRead) {
    // The address the network gave the context's call while it is active,
    // else none (the empty string).
    for (const auto &kv : st.pdp)
      c.info.push_back("+CGDCONT: " + std::to_string(kv.first) + "," + q(kv.second.type) + "," + q(kv.second.apn) +
                       "," + q(kv.second.active ? kv.second.address : "") + ",0,0");
    return kOk;
  }
  int cid = 0;
  if (f != Form::kSet || a.empty() || !to_int(a[0], cid) || cid < 1 || cid > kMaxCid) return kCmeInvalidParam;
  if (a.size() == 1) {
    auto it = st.pdp.find(cid);
    if (it != st.pdp.end() && it->second.active) return kCmeNotAllowed;
    st.pdp.erase(cid);
    profile_save();
    return kOk;
  }
  std::string type, apn;
  if (!unquote(a[1], type)) return kCmeInvalidParam;
  type = upper(type);
  if (type == "NON-IP") type = "Non-IP";
  if (type != "IP" && type != "IPV6" && type != "IPV4V6" && type != "Non-IP") return kCmeInvalidParam;
  if (a.size() >= 3 && !a[2].empty() && !unquote(a[2], apn)) return kCmeInvalidParam;
  if (apn.size() > 99) return kCmeInvalidParam;
  Pdp &p = st.pdp[cid];
  if (p.active) return kCmeNotAllowed;
  p.type = type;
  p.apn = apn;
  profile_save();
  return kOk;
}

int cmd_cgact(Ctx &c, Form f, const std::vector<std::string> &a) {
  State &st = c.st;
  if (f == Form::kTest) {
    c.info.push_back("+CGACT: (0,1)");
    return kOk;
  }
  if (f == Form::kRead) {
    for (const auto &kv : st.pdp)
      c.info.push_back("+CGACT: " + std::to_string(kv.first) + "," + (kv.second.active ? "1" : "0"));
    return kOk;
  }
  int on = 0;
  if (f != Form::kSet || a.empty() || !to_int(a[0], on) || on > 1) return kCmeInvalidParam;
  std::vector<int> cids;
  for (size_t i = 1; i < a.size(); i++) {
    int cid = 0;
    if (!to_int(a[i], cid) || cid < 1 || cid > kMaxCid) return kCmeInvalidParam;
    cids.push_back(cid);
  }
  if (cids.empty())
    for (const auto &kv : st.pdp) cids.push_back(kv.first);
  for (int cid : cids) {
    auto it = st.pdp.find(cid);
    if (it == st.pdp.end()) return kCmeInvalidIndex;
    if (on && !registered(st)) return kCmeNoNetwork;
    if (it->second.active == (on != 0)) continue;
    it->second.active = on != 0;
    if (!on) it->second.address.clear();
    packet_event(c, std::string(on ? "ME PDN ACT " : "ME PDN DEACT ") + std::to_string(cid));
  }
  return kOk;
}

int cmd_cgpaddr(Ctx &c, Form f, const std::vector<std::string> &a) {
  State &st = c.st;
  if (f == Form::kTest) {
    std::string list;
    for (const auto &kv : st.pdp) list += (list.empty() ? "" : ",") + std::to_string(kv.first);
    c.info.push_back("+CGPADDR: (" + list + ")");
    return kOk;
  }
  std::vector<int> cids;
  if (f == Form::kSet) {
    for (const auto &v : a) {
      int cid = 0;
      if (!to_int(v, cid) || cid < 1 || cid > kMaxCid) return kCmeInvalidParam;
      cids.push_back(cid);
    }
  } else if (f == Form::kExec) {
    for (const auto &kv : st.pdp) cids.push_back(kv.first);
  } else {
    return kError;
  }
  // The addresses the network gave the context's calls: IPv4, IPv6 or
  // both; none for a context no call carries.
  for (int cid : cids) {
    auto it = st.pdp.find(cid);
    if (it == st.pdp.end()) continue;
    std::string line = "+CGPADDR: " + std::to_string(cid);
    if (it->second.active) {
      const std::string v6 = context_v6_address(cid);
      if (!it->second.address.empty()) line += "," + q(it->second.address);
      if (!v6.empty()) line += "," + q(v6);
    }
    c.info.push_back(line);
  }
  return kOk;
}

int cmd_setting(Ctx &c, Form f, const std::vector<std::string> &a, const char *name, int Settings::*field,
                std::initializer_list<int> allowed, const char *range) {
  if (f == Form::kTest) {
    c.info.push_back(std::string(name) + ": " + range);
    return kOk;
  }
  if (f == Form::kRead) {
    c.info.push_back(std::string(name) + ": " + std::to_string(c.s.*field));
    return kOk;
  }
  int v = 0;
  if (f != Form::kSet || a.size() != 1 || !to_int(a[0], v)) return kCmeInvalidParam;
  if (std::find(allowed.begin(), allowed.end(), v) == allowed.end()) return kCmeInvalidParam;
  c.s.*field = v;
  return kOk;
}

int cmd_ipr(Ctx &c, Form f, const std::vector<std::string> &a) {
  if (f == Form::kTest) {
    std::string list = "0";
    for (int r : kRates) list += "," + std::to_string(r);
    c.info.push_back("+IPR: (" + list + ")");
    return kOk;
  }
  if (f == Form::kRead) {
    c.info.push_back("+IPR: " + std::to_string(c.s.ipr));
    return kOk;
  }
  int v = 0;
  if (f != Form::kSet || a.size() != 1 || !to_int(a[0], v)) return kCmeInvalidParam;
  if (v != 0 && std::find(std::begin(kRates), std::end(kRates), v) == std::end(kRates)) return kCmeInvalidParam;
  c.s.ipr = v;
  return kOk;
}

int cmd_clac(Ctx &c, Form f, const std::vector<std::string> &);

// +CMUX on a data channel: the modem agrees to basic-option mode 0 and
// nothing more; the frames themselves are the application side's (the
// data multiplexer of its serial bridge starts on the host's first SABM).
int cmd_cmux(Ctx &c, Form f, const std::vector<std::string> &a) {
  if (f == Form::kTest) {
    c.info.push_back("+CMUX: (0)");
    return kOk;
  }
  if (f == Form::kRead) {
    c.info.push_back("+CMUX: 0");
    return kOk;
  }
  int v = -1;
  if (f != Form::kSet || a.empty() || !to_int(a[0], v) || v != 0) return kCmeInvalidParam;
  return kOk;
}

const std::vector<Ext> &extended() {
  static const std::vector<Ext> t = [] {
    std::vector<Ext> rows = {
      {"+CGMI", [](Ctx &c, Form f, const auto &) { return simple_text(c, f, c.st.id.manufacturer); }},
      {"+CGMM", [](Ctx &c, Form f, const auto &) { return simple_text(c, f, c.st.id.model); }},
      {"+CGMR", [](Ctx &c, Form f, const auto &) { return simple_text(c, f, c.st.id.revision); }},
      {"+GMI", [](Ctx &c, Form f, const auto &) { return simple_text(c, f, c.st.id.manufacturer); }},
      {"+GMM", [](Ctx &c, Form f, const auto &) { return simple_text(c, f, c.st.id.model); }},
      {"+GMR", [](Ctx &c, Form f, const auto &) { return simple_text(c, f, c.st.id.revision); }},
      {"+CGSN", cmd_cgsn},
      {"+GSN", [](Ctx &c, Form f, const auto &) { return simple_text(c, f, c.st.id.imei); }},
      {"+CIMI", cmd_cimi},
      {"+CCID", cmd_ccid},
      {"+CNUM", cmd_cnum},
      {"+CPAS", cmd_cpas},
      {"+CPIN", cmd_cpin},
      {"+CLCK", cmd_clck},
      {"+CPWD", cmd_cpwd},
      {"+CSCS", cmd_cscs},
      {"+CCLK", cmd_cclk},
      {"+CFUN", cmd_cfun},
      {"+CMUX", cmd_cmux},
      {"#FWAUTOSIM", cmd_fwautosim},
      {"#BND", [](Ctx &c, Form f, const auto &a) { return net_command("#BND", (int)f, a, c.st, c.info); }},
      {"#IOTBND", [](Ctx &c, Form f, const auto &a) { return net_command("#IOTBND", (int)f, a, c.st, c.info); }},
      {"#EARFCNBAND", [](Ctx &c, Form f, const auto &a) { return net_command("#EARFCNBAND", (int)f, a, c.st, c.info); }},
      {"#EARFCNLOCK", [](Ctx &c, Form f, const auto &a) { return net_command("#EARFCNLOCK", (int)f, a, c.st, c.info); }},
      {"#WS46", [](Ctx &c, Form f, const auto &a) { return net_command("#WS46", (int)f, a, c.st, c.info); }},
      {"+WS46", [](Ctx &c, Form f, const auto &a) { return net_command("+WS46", (int)f, a, c.st, c.info); }},
      {"#BSRCFG", [](Ctx &c, Form f, const auto &a) { return net_command("#BSRCFG", (int)f, a, c.st, c.info); }},
      {"#GETDEFCID", [](Ctx &c, Form f, const auto &a) { return net_command("#GETDEFCID", (int)f, a, c.st, c.info); }},
      {"#SGACTAPPSEN", [](Ctx &c, Form f, const auto &a) { return net_command("#SGACTAPPSEN", (int)f, a, c.st, c.info); }},
      {"#SSLAPPSEN", [](Ctx &c, Form f, const auto &a) { return net_command("#SSLAPPSEN", (int)f, a, c.st, c.info); }},
      {"+CREG", [](Ctx &c, Form f, const auto &a) { return cmd_reg(c, f, a, RegKind::kCreg); }},
      {"+CGREG", [](Ctx &c, Form f, const auto &a) { return cmd_reg(c, f, a, RegKind::kCgreg); }},
      {"+CEREG", [](Ctx &c, Form f, const auto &a) { return cmd_reg(c, f, a, RegKind::kCereg); }},
      {"+CSQ", cmd_csq},
      {"+CESQ", cmd_cesq},
      {"+COPS", cmd_cops},
      {"+CGDCONT", cmd_cgdcont},
      {"+CGACT", cmd_cgact},
      {"+CGPADDR", cmd_cgpaddr},
      {"+CGAUTH", cmd_cgauth},
      {"+CSMS", cmd_csms},
      {"+CPMS", cmd_cpms},
      {"+CMGF", [](Ctx &c, Form f, const auto &a) { return cmd_setting(c, f, a, "+CMGF", &Settings::cmgf, {0, 1}, "(0,1)"); }},
      {"+CSCA", cmd_csca},
      {"+CNMI", cmd_cnmi},
      {"+CMGS", cmd_cmgs},
      {"+CMGW", cmd_cmgw},
      {"+CMGR", cmd_cmgr},
      {"+CMGL", cmd_cmgl},
      {"+CMGD", cmd_cmgd},
      {"+CMSS", cmd_cmss},
      {"+CMEE",
       [](Ctx &c, Form f, const auto &a) { return cmd_setting(c, f, a, "+CMEE", &Settings::cmee, {0, 1, 2}, "(0-2)"); }},
      {"+IPR", cmd_ipr},
      {"+CLAC", cmd_clac},
      {"+CSIM", cmd_csim},
      {"+CRSM", cmd_crsm},
      {"+CGATT", cmd_cgatt},
      {"+CGEREP", cmd_cgerep},
      {"+CGCONTRDP", cmd_cgcontrdp},
      // The EPS mode of operation: 0 PS mode 2, 1 CS/PS mode 1, 2 CS/PS
      // mode 2, 3 PS mode 1.
      {"+CEMODE", [](Ctx &c, Form f, const auto &a) { return setting(c, f, a, "+CEMODE", &c.st.cemode, 3); }},
    };
    const std::vector<Ext> &more = general_commands();
    rows.insert(rows.end(), more.begin(), more.end());
    return rows;
  }();
  return t;
}

// Basic commands listed by +CLAC beside the extended ones.
constexpr const char *kBasicNames[] = {"&C", "&D", "&F", "&K", "&V", "&W", "E", "I", "Q", "S3", "S4", "S5", "V", "X", "Z"};

int cmd_clac(Ctx &c, Form f, const std::vector<std::string> &) {
  if (f == Form::kTest) return kOk;
  if (f != Form::kExec) return kError;
  for (const char *b : kBasicNames) c.info.push_back(std::string(b));
  for (const Ext &e : extended()) c.info.push_back(e.name);
  return kOk;
}

// ---- basic commands --------------------------------------------------------

std::string profile_line(const Settings &s) {
  char b[160];
  std::snprintf(b, sizeof b, "E%d Q%d V%d &C%d &D%d &K%d S03:%03d S04:%03d S05:%03d +CMEE: %d +IPR: %d +CMGF: %d",
                s.echo, s.quiet, s.verbose, s.amp_c, s.amp_d, s.amp_k, s.s3, s.s4, s.s5, s.cmee, s.ipr, s.cmgf);
  return b;
}

// Runs a basic command (letter or &letter, with its number or S-register
// form); n < 0 when no number was given.
int run_basic(Ctx &c, const std::string &name, int n, bool has_set, int set_value, bool is_query) {
  Settings &s = c.s;
  auto flag = [&](int &field, int max) {
    const int v = n < 0 ? 0 : n;
    if (v > max) return kError;
    field = v;
    return kOk;
  };
  if (name == "E") return flag(s.echo, 1);
  if (name == "V") return flag(s.verbose, 1);
  if (name == "Q") return flag(s.quiet, 1);
  // Result-code selection: every form is kept; the module has no dial tone
  // or busy detection to report, so the codes it sends are the same.
  if (name == "X") return flag(s.x, 4);
  if (name == "&C") return flag(s.amp_c, 1);
  if (name == "&D") return flag(s.amp_d, 2);
  if (name == "&K") {
    const int v = n < 0 ? 0 : n;
    if (v != 0 && v != 3 && v != 4) return kError;
    s.amp_k = v;
    return kOk;
  }
  if (name == "S") {
    int *reg = n == 3 ? &s.s3 : n == 4 ? &s.s4 : n == 5 ? &s.s5 : nullptr;
    if (reg == nullptr) return kError;
    if (is_query) {
      char b[8];
      std::snprintf(b, sizeof b, "%03d", *reg);
      c.info.push_back(b);
      return kOk;
    }
    if (!has_set || set_value > 127) return kError;
    *reg = set_value;
    return kOk;
  }
  if (name == "I") {
    if (n > 0) return kError;
    c.info.push_back(c.st.id.manufacturer);
    c.info.push_back(c.st.id.model);
    c.info.push_back("Revision: " + c.st.id.revision);
    return kOk;
  }
  if (name == "&F") {
    if (n > 0) return kError;
    s = c.st.factory;
    c.host.push_back("restore profile_" + std::to_string(n < 0 ? 0 : n) + "0");
    return kOk;
  }
  if (name == "Z") {
    if (n > 0) return kError;
    s = c.st.stored;
    c.host.push_back("soft-reset profile_" + std::to_string(n < 0 ? 0 : n) + "0");
    return kOk;
  }
  if (name == "&W") {
    if (n > 0) return kError;
    c.st.stored = s;
    profile_save();
    return kOk;
  }
  if (name == "&V") {
    if (n > 0) return kError;
    c.info.push_back("ACTIVE PROFILE:");
    c.info.push_back(profile_line(s));
    c.info.push_back("STORED PROFILE 0:");
    c.info.push_back(profile_line(c.st.stored));
    return kOk;
  }
  return kError;
}

int parse_number(const std::string &l, size_t &i) {
  if (i >= l.size() || !std::isdigit(static_cast<unsigned char>(l[i]))) return -1;
  int v = 0;
  while (i < l.size() && std::isdigit(static_cast<unsigned char>(l[i]))) {
    if (v < 100000) v = v * 10 + (l[i] - '0');
    i++;
  }
  return v;
}

}  // namespace

std::string final_text(const Settings &s, int rc) {
  if (s.quiet) return "";
  if (rc == kOk) return s.verbose ? "\r\nOK\r\n" : "0\r";
  if (rc == kNetAnswerNa) return frame_info(s, "N/A");
  if (rc == kNetAnswerLocked) return frame_info(s, "LOCKED");
  if (rc >= kCms && s.cmee != 0) return frame_info(s, "+CMS ERROR: " + std::to_string(rc - kCms));
  if (rc > 0 && s.cmee == 1) return frame_info(s, "+CME ERROR: " + std::to_string(rc));
  if (rc > 0 && s.cmee == 2) return frame_info(s, std::string("+CME ERROR: ") + cme_text(rc));
  return s.verbose ? "\r\nERROR\r\n" : "4\r";
}

namespace {

}  // namespace

std::string frame_info(const Settings &s, const std::string &text) {
  return s.verbose ? "\r\n" + text + "\r\n" : text + "\r\n";
}

std::vector<std::string> registration_urcs(const Settings &s) {
  State &st = state();
  std::vector<std::string> out;
  for (RegKind k : {RegKind::kCreg, RegKind::kCgreg, RegKind::kCereg}) {
    const RegReport &r = report_of(k);
    if (s.*r.level > 0) out.push_back(std::string(r.name) + ": " + reg_fields(st, k, s.*r.level));
  }
  return out;
}

uint32_t channel_sigs(const Settings &s) {
  uint32_t sigs = MODEM_AT_SIG_DTR | MODEM_AT_SIG_CTS;
  // &C0: carrier always on; &C1: carrier follows a data call (none here).
  if (s.amp_c == 0) sigs |= MODEM_AT_SIG_DCD;
  return sigs;
}

namespace {

std::string run_line_locked(uint32_t ch, const std::string &raw, std::vector<std::string> &urcs,
                            std::vector<std::string> &host, bool &reset) {
  State &st = state();
  std::lock_guard<std::recursive_mutex> l(st.m);
  Settings &s = st.ch[ch];
  std::string line = raw;
  if (upper(line) == "A/") line = st.last_line[ch];
  if (line.size() < 2 || std::toupper(static_cast<unsigned char>(line[0])) != 'A' ||
      std::toupper(static_cast<unsigned char>(line[1])) != 'T')
    return "";  // not a command line: a modem ignores it
  st.last_line[ch] = line;
  Ctx c{ch, st, s, {}, urcs, host};
  int rc = kOk;
  size_t i = 2;
  while (i < line.size() && rc == kOk) {
    const char ch0 = line[i];
    if (ch0 == ' ' || ch0 == ';') {
      i++;
      continue;
    }
    std::string out_before;
    if (ch0 == '+' || ch0 == '#' || ch0 == '$' || ch0 == '%' || ch0 == '^') {
      size_t j = i + 1;
      while (j < line.size() && (std::isalnum(static_cast<unsigned char>(line[j])) || line[j] == '_')) j++;
      const std::string name = upper(line.substr(i, j - i));
      Form f = Form::kExec;
      std::string args;
      if (j < line.size() && line[j] == '=') {
        if (j + 1 < line.size() && line[j + 1] == '?') {
          f = Form::kTest;
          j += 2;
        } else {
          f = Form::kSet;
          size_t k = ++j;
          bool quoted = false;
          while (k < line.size() && (quoted || line[k] != ';')) {
            if (line[k] == '"') quoted = !quoted;
            k++;
          }
          if (quoted) {
            rc = kError;
            break;
          }
          args = line.substr(j, k - j);
          j = k;
        }
      } else if (j < line.size() && line[j] == '?') {
        f = Form::kRead;
        j++;
      }
      i = j;
      const Ext *e = nullptr;
      for (const Ext &x : extended())
        if (name == x.name) e = &x;
      if (e == nullptr) {
        // An extended command this modem does not know: "operation not
        // supported", which the host's +CMEE setting renders (plain ERROR
        // under +CMEE=0, the verbose text under +CMEE=2).
        rc = kCmeNotSupported;
        break;
      }
      std::vector<std::string> a;
      if (f == Form::kSet) a = split_args(args);
      rc = e->fn(c, f, a);
      continue;
    }
    std::string name;
    if (ch0 == '&') {
      if (i + 1 >= line.size()) {
        rc = kError;
        break;
      }
      name = "&" + upper(std::string(1, line[i + 1]));
      i += 2;
    } else if (std::isalpha(static_cast<unsigned char>(ch0))) {
      name = upper(std::string(1, ch0));
      i++;
    } else {
      rc = kError;
      break;
    }
    const int n = parse_number(line, i);
    bool has_set = false, is_query = false;
    int set_value = 0;
    if (name == "S") {
      if (i < line.size() && line[i] == '?') {
        is_query = true;
        i++;
      } else if (i < line.size() && line[i] == '=') {
        i++;
        set_value = parse_number(line, i);
        has_set = set_value >= 0;
      }
    }
    rc = run_basic(c, name, n, has_set, set_value, is_query);
  }
  reset = c.reset_after && rc == kOk;
  // The settings in force after the line render its answer (ATV0 answers
  // numerically at once).
  std::string out;
  for (const auto &t : c.info) out += frame_info(s, t);
  if (rc == kPrompt) return out + "\r\n> ";
  if (rc != kOk) out = "";  // a failed line shows only its error
  return out + final_text(s, rc);
}

}  // namespace

namespace {

// The modem's restart request to this processor ("slave-kernel" bit 4),
// from the services' worker a moment after the answer: the answer leaves
// first, as a module's reset comes after its OK.
void reset_module() {
  constexpr uint32_t kRestartRequest = 0x10;
  constexpr auto kAnswerLeavesMs = std::chrono::milliseconds(100);
  modem_internal::defer([kAnswerLeavesMs] {
    std::this_thread::sleep_for(kAnswerLeavesMs);
    modem_smp2p_set("slave-kernel", 0, kRestartRequest);
  });
}

}  // namespace

std::string run_line(uint32_t ch, const std::string &raw, std::vector<std::string> &urcs) {
  State &st = modem_state::record();
  int fun_before;
  {
    std::lock_guard<std::recursive_mutex> l(st.m);
    fun_before = st.cfun;
  }
  std::vector<std::string> host;
  bool reset = false;
  std::string out = run_line_locked(ch, raw, urcs, host, reset);
  if (reset) reset_module();
  // Before the answer leaves, as the host expects.
  for (const std::string &h : host) host_command(h);
  bool fun_moved;
  {
    std::lock_guard<std::recursive_mutex> l(st.m);
    fun_moved = st.cfun != fun_before;
  }
  if (fun_moved) modem_state::changed(modem_state::Change::kFunctionality, &kAtOrigin);
  // The line changed registration (+CFUN, +COPS): the other services hear
  // of it from the record, the parser's own channels from urcs.
  for (const auto &u : urcs)
    if (u == kRegistrationUrc) {
      modem_state::changed(modem_state::Change::kRegistration, &kAtOrigin);
      break;
    }
  return out;
}

}  // namespace modem_at
