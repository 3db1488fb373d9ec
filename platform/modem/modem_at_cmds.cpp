// Command interpreter of the modem's AT parser stand-in: splits a command
// line into basic (E, V, Z, &F, S3=...) and extended (+CGMI, +CREG=1, ...)
// commands, runs them one after the other and renders information lines
// and the final result with the channel's V/Q/+CMEE settings. The first
// failing command ends the line with its error; an unknown extended
// command gives +CME ERROR 4 (operation not supported), an unknown basic
// command ERROR, and known ones with bad parameters their +CME ERROR.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <functional>
#include <string>
#include <vector>

#include "modem_at_internal.h"

namespace modem_at {
namespace {

enum class Form { kExec, kRead, kTest, kSet };

// CME error codes and their verbose texts (the standard ones).
constexpr int kCmeNotAllowed = 3;
constexpr int kCmeNotSupported = 4;
constexpr int kCmeSimNotInserted = 10;
constexpr int kCmeSimPin = 11;
constexpr int kCmeSimPuk = 12;
constexpr int kCmeSimFailure = 13;
constexpr int kCmeWrongPassword = 16;
constexpr int kCmeInvalidIndex = 21;
constexpr int kCmeNoNetwork = 30;
constexpr int kCmeInvalidParam = 50;
constexpr int kCmeUnknown = 100;

const char *cme_text(int code) {
  switch (code) {
    case kCmeNotAllowed: return "operation not allowed";
    case kCmeNotSupported: return "operation not supported";
    case kCmeSimNotInserted: return "SIM not inserted";
    case kCmeSimPin: return "SIM PIN required";
    case kCmeSimPuk: return "SIM PUK required";
    case kCmeSimFailure: return "SIM failure";
    case kCmeWrongPassword: return "incorrect password";
    case kCmeInvalidIndex: return "invalid index";
    case kCmeNoNetwork: return "no network service";
    case kCmeInvalidParam: return "Incorrect parameters";
    default: return "unknown";
  }
}

// Message-service (+CMS ERROR) results of the SMS commands, carried as
// kCms + the code.
constexpr int kCms = 0x10000;
constexpr int kCmsNotSupported = kCms + 303;
constexpr int kCmsSimNotInserted = kCms + 310;
constexpr int kCmsSimPin = kCms + 311;
constexpr int kCmsSimFailure = kCms + 313;
constexpr int kCmsSimPuk = kCms + 316;

constexpr int kMaxCid = 15;
constexpr int kRates[] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};

// Result of one command: 0 OK, -1 plain ERROR, > 0 a CME code.
constexpr int kOk = 0;
constexpr int kError = -1;

struct Ctx {
  uint32_t ch;
  State &st;
  Settings &s;
  std::vector<std::string> info;
  std::vector<std::string> &urcs;
  // Host commands of the line, sent once the state is unlocked: the host's
  // answer comes back through threads that read the state.
  std::vector<std::string> &host;
};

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

using modem_state::SimStatus;

// Why the SIM cannot serve a command now (0 when it can), as a CME code.
int sim_busy_cme(const State &st) {
  if (st.cfun == 0) return kCmeSimNotInserted;
  switch (modem_state::sim_status(st)) {
    case SimStatus::kReady: return 0;
    case SimStatus::kPin: return kCmeSimPin;
    case SimStatus::kPuk: return kCmeSimPuk;
    case SimStatus::kBlocked: return kCmeSimFailure;
  }
  return kCmeUnknown;
}

// The same as a message-service error.
int sim_busy_cms(const State &st) {
  switch (sim_busy_cme(st)) {
    case 0: return 0;
    case kCmeSimNotInserted: return kCmsSimNotInserted;
    case kCmeSimPin: return kCmsSimPin;
    case kCmeSimPuk: return kCmsSimPuk;
    default: return kCmsSimFailure;
  }
}

// Text parameters in the channel's character set (+CSCS). The modem keeps
// its texts in Latin-1. IRA carries them as they are; UCS2 carries each
// character as four hexadecimal digits; GSM carries the GSM 7-bit default
// alphabet, one octet per character, the extension table's characters as
// escape (0x1B) and their code. A text the modem sends in GSM shows a
// character the alphabet lacks as '?'; one the host sends that is not
// valid GSM, or names a character the modem does not keep, is refused.
constexpr const char *kCharsets[] = {"IRA", "GSM", "UCS2"};
constexpr int kGsm = 1;
constexpr int kUcs2 = 2;

// The Latin-1 character of each code of the default alphabet; 0 where it
// has none (the Greek capitals, and the escape code itself).
constexpr uint8_t kGsmToLatin1[128] = {
    0x40, 0xA3, 0x24, 0xA5, 0xE8, 0xE9, 0xF9, 0xEC, 0xF2, 0xC7, 0x0A, 0xD8, 0xF8, 0x0D, 0xC5, 0xE5,
    0,    0x5F, 0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0xC6, 0xE6, 0xDF, 0xC9,
    0x20, 0x21, 0x22, 0x23, 0xA4, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F,
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F,
    0xA1, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F,
    0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0xC4, 0xD6, 0xD1, 0xDC, 0xA7,
    0xBF, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F,
    0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0xE4, 0xF6, 0xF1, 0xFC, 0xE0,
};
constexpr uint8_t kGsmEscape = 0x1B;
// The extension table's Latin-1 characters: {code after the escape, character}.
constexpr uint8_t kGsmExtension[][2] = {{0x0A, 0x0C}, {0x14, '^'}, {0x28, '{'}, {0x29, '}'}, {0x2F, '\\'},
                                        {0x3C, '['},  {0x3D, '~'}, {0x3E, ']'}, {0x40, '|'}};
constexpr char kGsmUnknown = 0x3F;  // '?'

std::string to_gsm(const std::string &v) {
  std::string out;
  for (unsigned char c : v) {
    bool done = false;
    for (uint32_t g = 0; g < 128 && !done; g++)
      if (c != 0 && kGsmToLatin1[g] == c) {
        out += static_cast<char>(g);
        done = true;
      }
    for (const auto &e : kGsmExtension)
      if (!done && e[1] == c) {
        out += static_cast<char>(kGsmEscape);
        out += static_cast<char>(e[0]);
        done = true;
      }
    if (!done) out += kGsmUnknown;
  }
  return out;
}

bool from_gsm(const std::string &v, std::string &out) {
  out.clear();
  for (size_t i = 0; i < v.size(); i++) {
    const auto g = static_cast<unsigned char>(v[i]);
    uint8_t c = 0;
    if (g == kGsmEscape) {
      if (++i >= v.size()) return false;
      for (const auto &e : kGsmExtension)
        if (e[0] == static_cast<unsigned char>(v[i])) c = e[1];
    } else if (g < 128) {
      c = kGsmToLatin1[g];
    }
    if (c < 0x20) return false;  // not GSM, or nothing this modem keeps
    out += static_cast<char>(c);
  }
  return true;
}

std::string to_charset(const Settings &s, const std::string &v) {
  if (s.cscs == kGsm) return to_gsm(v);
  if (s.cscs != kUcs2) return v;
  std::string out;
  char b[8];
  for (unsigned char c : v) {
    std::snprintf(b, sizeof b, "%04X", c);
    out += b;
  }
  return out;
}

// Reads a text parameter given in the channel's character set; false when
// it is not valid in it (or not a character this modem keeps).
bool from_charset(const Settings &s, const std::string &v, std::string &out) {
  if (s.cscs == kGsm) return from_gsm(v, out);
  if (s.cscs != kUcs2) {
    out = v;
    return true;
  }
  if (v.size() % 4 != 0) return false;
  out.clear();
  for (size_t i = 0; i < v.size(); i += 4) {
    char *end = nullptr;
    const std::string hex = v.substr(i, 4);
    const long c = std::strtol(hex.c_str(), &end, 16);
    if (*end != 0 || hex.find_first_of("+- ") != std::string::npos || c < 0x20 || c > 0x7E) return false;
    out += static_cast<char>(c);
  }
  return true;
}

// Queues the registration URCs of every channel after a state change; the
// channel glue sends them to each channel per its report level.
void registration_changed(Ctx &c) { c.urcs.push_back(kRegistrationUrc); }

void set_cfun(State &st, int fun) {
  // Minimum functionality powers the SIM down: it asks for its PIN again.
  if (fun == 0) st.sim_verified = false;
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

std::string pdp_addr(int cid) { return "10.64." + std::to_string(cid) + ".2"; }

// ---- extended commands -----------------------------------------------------

using Handler = std::function<int(Ctx &, Form, const std::vector<std::string> &)>;

int simple_text(Ctx &c, Form f, const std::string &text) {
  if (f == Form::kTest) return kOk;
  if (f != Form::kExec) return kError;
  c.info.push_back(text);
  return kOk;
}

int cmd_cgsn(Ctx &c, Form f, const std::vector<std::string> &a) {
  if (f == Form::kTest) {
    c.info.push_back("+CGSN: (0-3)");
    return kOk;
  }
  if (f == Form::kExec) {
    c.info.push_back(c.st.id.imei);
    return kOk;
  }
  int n = 0;
  if (f != Form::kSet || a.size() != 1 || !to_int(a[0], n) || n > 3) return kCmeInvalidParam;
  if (n == 0) c.info.push_back(c.st.id.imei);
  else if (n == 1) c.info.push_back("+CGSN: " + q(c.st.id.imei));
  else if (n == 2) c.info.push_back("+CGSN: " + q(c.st.id.imei.substr(0, 8) + "0000000" + "00"));
  else c.info.push_back("+CGSN: " + q("01"));
  return kOk;
}

int cmd_cimi(Ctx &c, Form f, const std::vector<std::string> &) {
  if (f == Form::kTest) return kOk;
  if (f != Form::kExec) return kError;
  if (const int busy = sim_busy_cme(c.st)) return busy;
  c.info.push_back(c.st.sim.imsi);
  return kOk;
}

int cmd_ccid(Ctx &c, Form f, const std::vector<std::string> &) {
  if (f == Form::kTest) return kOk;
  if (f != Form::kExec && f != Form::kRead) return kError;
  if (c.st.cfun == 0) return kCmeSimNotInserted;
  c.info.push_back("+CCID: " + c.st.sim.iccid);
  return kOk;
}

// Type of address of a number: international with '+', else unknown.
int number_type(const std::string &n) { return !n.empty() && n[0] == '+' ? 145 : 129; }

int cmd_cnum(Ctx &c, Form f, const std::vector<std::string> &) {
  if (f == Form::kTest) return kOk;
  if (f != Form::kExec) return kError;
  if (const int busy = sim_busy_cme(c.st)) return busy;
  const std::string &n = c.st.sim.msisdn;
  if (!n.empty()) c.info.push_back("+CNUM: ," + q(to_charset(c.s, n)) + "," + std::to_string(number_type(n)));
  return kOk;
}

int cmd_cpas(Ctx &c, Form f, const std::vector<std::string> &) {
  if (f == Form::kTest) {
    c.info.push_back("+CPAS: (0-5)");
    return kOk;
  }
  if (f != Form::kExec) return kError;
  // 4 call in progress (on any channel), 3 ringing, 0 ready.
  const int activity = c.st.calls ? 4 : c.st.ringing ? 3 : 0;
  c.info.push_back("+CPAS: " + std::to_string(activity));
  return kOk;
}

// A PIN or PUK parameter: quoted or not, digits only.
bool password(const std::string &v, size_t lo, size_t hi, std::string &out) {
  std::string p = v;
  if (!p.empty() && p.front() == '"' && !unquote(v, p)) return false;
  if (p.size() < lo || p.size() > hi) return false;
  for (char ch : p)
    if (!std::isdigit(static_cast<unsigned char>(ch))) return false;
  out = p;
  return true;
}

// Checks a PIN against the card: a wrong one counts the attempts down and
// at none left the card wants its PUK. The card keeps the count.
int verify_pin(State &st, const std::string &pin) {
  if (pin == st.sim.pin) {
    st.sim.pin_left = modem_state::kPinTries;
    profile_save();
    return kOk;
  }
  st.sim.pin_left--;
  profile_save();
  return kCmeWrongPassword;
}

// The SIM has just been unlocked: the modem registers as the network lets it.
void sim_unlocked(Ctx &c) {
  c.st.sim_verified = true;
  const int before = c.st.reg;
  c.st.reg = modem_state::network_registration(c.st);
  if (c.st.reg != before) registration_changed(c);
}

int cmd_cpin(Ctx &c, Form f, const std::vector<std::string> &a) {
  State &st = c.st;
  if (f == Form::kTest) return kOk;
  if (st.cfun == 0) return kCmeSimNotInserted;
  const SimStatus status = modem_state::sim_status(st);
  if (f == Form::kRead) {
    if (status == SimStatus::kBlocked) return kCmeSimFailure;
    c.info.push_back(status == SimStatus::kReady ? "+CPIN: READY"
                     : status == SimStatus::kPin ? "+CPIN: SIM PIN"
                                                 : "+CPIN: SIM PUK");
    return kOk;
  }
  if (f != Form::kSet || a.empty() || a.size() > 2) return kCmeInvalidParam;
  switch (status) {
    case SimStatus::kReady: return kCmeNotAllowed;  // no password is asked for
    case SimStatus::kBlocked: return kCmeSimFailure;
    case SimStatus::kPin: {
      std::string pin;
      if (a.size() != 1 || !password(a[0], 4, 8, pin)) return kCmeInvalidParam;
      const int rc = verify_pin(st, pin);
      if (rc == kOk) sim_unlocked(c);
      return rc;
    }
    case SimStatus::kPuk: {
      // The PUK unblocks the card and sets the new PIN.
      std::string puk, pin;
      if (a.size() != 2 || !password(a[0], 8, 8, puk) || !password(a[1], 4, 8, pin)) return kCmeInvalidParam;
      if (puk != st.sim.puk) {
        st.sim.puk_left--;
        profile_save();
        return kCmeWrongPassword;
      }
      st.sim.pin = pin;
      st.sim.pin_left = modem_state::kPinTries;
      st.sim.puk_left = modem_state::kPukTries;
      profile_save();
      sim_unlocked(c);
      return kOk;
    }
  }
  return kCmeUnknown;
}

// Facility locks: the SIM lock "SC" only.
int cmd_clck(Ctx &c, Form f, const std::vector<std::string> &a) {
  State &st = c.st;
  if (f == Form::kTest) {
    c.info.push_back("+CLCK: (\"SC\")");
    return kOk;
  }
  std::string fac;
  int mode = 0;
  if (f != Form::kSet || a.size() < 2 || a.size() > 4 || !unquote(a[0], fac) || !to_int(a[1], mode) || mode > 2)
    return kCmeInvalidParam;
  if (upper(fac) != "SC") return kCmeNotSupported;
  if (const int busy = sim_busy_cme(st)) return busy;
  if (mode == 2) {
    c.info.push_back(std::string("+CLCK: ") + (st.sim.pin_enabled ? "1" : "0"));
    return kOk;
  }
  std::string pin;
  if (a.size() < 3 || !password(a[2], 4, 8, pin)) return kCmeInvalidParam;
  if (const int rc = verify_pin(st, pin); rc != kOk) return rc;
  st.sim.pin_enabled = mode == 1;
  st.sim_verified = true;
  profile_save();
  return kOk;
}

int cmd_cpwd(Ctx &c, Form f, const std::vector<std::string> &a) {
  State &st = c.st;
  if (f == Form::kTest) {
    c.info.push_back("+CPWD: (\"SC\",8)");
    return kOk;
  }
  std::string fac, oldpin, newpin;
  if (f != Form::kSet || a.size() != 3 || !unquote(a[0], fac)) return kCmeInvalidParam;
  if (upper(fac) != "SC") return kCmeNotSupported;
  if (const int busy = sim_busy_cme(st)) return busy;
  if (!st.sim.pin_enabled) return kCmeNotAllowed;  // the card changes an enabled PIN only
  if (!password(a[1], 4, 8, oldpin) || !password(a[2], 4, 8, newpin)) return kCmeInvalidParam;
  if (const int rc = verify_pin(st, oldpin); rc != kOk) return rc;
  st.sim.pin = newpin;
  profile_save();
  return kOk;
}

int cmd_cscs(Ctx &c, Form f, const std::vector<std::string> &a) {
  if (f == Form::kTest) {
    c.info.push_back("+CSCS: (\"IRA\",\"GSM\",\"UCS2\")");
    return kOk;
  }
  if (f == Form::kRead) {
    c.info.push_back(std::string("+CSCS: ") + q(kCharsets[c.s.cscs]));
    return kOk;
  }
  if (f == Form::kExec) {
    c.s.cscs = 0;
    return kOk;
  }
  std::string name;
  if (a.size() != 1 || !unquote(a[0], name)) return kCmeInvalidParam;
  for (int i = 0; i < static_cast<int>(std::size(kCharsets)); i++)
    if (upper(name) == kCharsets[i]) {
      c.s.cscs = i;
      return kOk;
    }
  return kCmeInvalidParam;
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

// ---- short-message service: what a host probes before it uses SMS; the
// storage itself holds no messages yet.

int cmd_csms(Ctx &c, Form f, const std::vector<std::string> &a) {
  if (f == Form::kTest) {
    c.info.push_back("+CSMS: (0,1)");
    return kOk;
  }
  if (f == Form::kRead) {
    c.info.push_back("+CSMS: " + std::to_string(c.s.csms) + ",1,1,1");
    return kOk;
  }
  int service = 0;
  if (f != Form::kSet || a.size() != 1 || !to_int(a[0], service)) return kCmsNotSupported;
  if (service > 1) return kCmsNotSupported;
  c.s.csms = service;
  c.info.push_back("+CSMS: 1,1,1");
  return kOk;
}

int cmd_cpms(Ctx &c, Form f, const std::vector<std::string> &a) {
  if (f == Form::kTest) {
    c.info.push_back("+CPMS: (\"SM\"),(\"SM\"),(\"SM\")");
    return kOk;
  }
  if (f != Form::kRead && f != Form::kSet) return kError;
  if (const int busy = sim_busy_cms(c.st)) return busy;
  // The card's storage is the short-message service's storage 0.
  const std::string slots = std::to_string(c.st.sms.box[0].size()) + "," + std::to_string(c.st.sim.sms_slots);
  if (f == Form::kRead) {
    c.info.push_back("+CPMS: \"SM\"," + slots + ",\"SM\"," + slots + ",\"SM\"," + slots);
    return kOk;
  }
  if (a.empty() || a.size() > 3) return kCmsNotSupported;
  for (const auto &v : a) {
    std::string mem;
    if (!unquote(v, mem) || upper(mem) != "SM") return kCmsNotSupported;
  }
  c.info.push_back("+CPMS: " + slots + "," + slots + "," + slots);
  return kOk;
}

int cmd_csca(Ctx &c, Form f, const std::vector<std::string> &a) {
  State &st = c.st;
  if (f == Form::kTest) return kOk;
  if (f != Form::kRead && f != Form::kSet) return kError;
  if (const int busy = sim_busy_cms(st)) return busy;
  if (f == Form::kRead) {
    c.info.push_back("+CSCA: " + q(to_charset(c.s, st.sim.smsc)) + "," + std::to_string(st.sim.smsc_type));
    return kOk;
  }
  std::string raw, number;
  int type = 0;
  if (a.empty() || a.size() > 2 || !unquote(a[0], raw) || !from_charset(c.s, raw, number)) return kCmsNotSupported;
  const std::string digits = !number.empty() && number[0] == '+' ? number.substr(1) : number;
  if (digits.empty() || digits.size() > 20 || digits.find_first_not_of("0123456789") != std::string::npos)
    return kCmsNotSupported;
  if (a.size() == 2 && (!to_int(a[1], type) || type < 129 || type > 255)) return kCmsNotSupported;
  st.sim.smsc = number;
  st.sim.smsc_type = a.size() == 2 ? type : number_type(number);
  profile_save();
  return kOk;
}

int cmd_cnmi(Ctx &c, Form f, const std::vector<std::string> &a) {
  // Supported values of mode, mt, bm, ds, bfr.
  static const std::vector<int> kAllowed[5] = {{0, 1, 2}, {0, 1, 2, 3}, {0, 2}, {0, 1, 2}, {0, 1}};
  if (f == Form::kTest) {
    c.info.push_back("+CNMI: (0-2),(0-3),(0,2),(0-2),(0,1)");
    return kOk;
  }
  if (f == Form::kRead) {
    std::string line = "+CNMI: ";
    for (size_t i = 0; i < c.s.cnmi.size(); i++) line += (i ? "," : "") + std::to_string(c.s.cnmi[i]);
    c.info.push_back(line);
    return kOk;
  }
  if (f == Form::kExec) {
    c.s.cnmi = {};
    return kOk;
  }
  if (a.size() > 5) return kCmsNotSupported;
  std::array<int, 5> v = c.s.cnmi;
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i].empty()) continue;
    if (!to_int(a[i], v[i]) || std::find(kAllowed[i].begin(), kAllowed[i].end(), v[i]) == kAllowed[i].end())
      return kCmsNotSupported;
  }
  c.s.cnmi = v;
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
    for (const auto &kv : st.pdp)
      c.info.push_back("+CGDCONT: " + std::to_string(kv.first) + "," + q(kv.second.type) + "," + q(kv.second.apn) +
                       "," + q(kv.second.active ? pdp_addr(kv.first) : "0.0.0.0") + ",0,0");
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
    it->second.active = on != 0;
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
  for (int cid : cids) {
    auto it = st.pdp.find(cid);
    if (it == st.pdp.end()) continue;
    const std::string addr = it->second.address.empty() ? pdp_addr(cid) : it->second.address;
    c.info.push_back("+CGPADDR: " + std::to_string(cid) + (it->second.active ? "," + q(addr) : ""));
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

struct Ext {
  const char *name;
  Handler fn;
};

const std::vector<Ext> &extended() {
  static const std::vector<Ext> t = {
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
      {"+CSMS", cmd_csms},
      {"+CPMS", cmd_cpms},
      {"+CMGF", [](Ctx &c, Form f, const auto &a) { return cmd_setting(c, f, a, "+CMGF", &Settings::cmgf, {0, 1}, "(0,1)"); }},
      {"+CSCA", cmd_csca},
      {"+CNMI", cmd_cnmi},
      {"+CMEE",
       [](Ctx &c, Form f, const auto &a) { return cmd_setting(c, f, a, "+CMEE", &Settings::cmee, {0, 1, 2}, "(0-2)"); }},
      {"+IPR", cmd_ipr},
      {"+CLAC", cmd_clac},
  };
  return t;
}

// Basic commands listed by +CLAC beside the extended ones.
constexpr const char *kBasicNames[] = {"&C", "&D", "&F", "&K", "&V", "&W", "E", "I", "Q", "S3", "S4", "S5", "V", "Z"};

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
                            std::vector<std::string> &host) {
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
  // The settings in force after the line render its answer (ATV0 answers
  // numerically at once).
  std::string out;
  for (const auto &t : c.info) out += frame_info(s, t);
  if (rc != kOk) out = "";  // a failed line shows only its error
  return out + final_text(s, rc);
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
  std::string out = run_line_locked(ch, raw, urcs, host);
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
