// The modem stand-in's one profile parser: "<state>/modem_profile.ini"
// holds "key=value" lines ('#' starts a comment, blanks around key and
// value are ignored). Keys, with their defaults (modem_state.h):
//
//   identity   manufacturer (Ymra), model (YM-L1), revision (YM-L1.01.002),
//              imei (356938035643809), sw_version (YM-L1.01.002.B03),
//              factory_imei (none: the imei), tid (the secondary identifier,
//              32 hexadecimal digits, a comma and 0 or 1; none), smss (1;
//              1..3 digits)
//   SIM        imsi (001010123456789), iccid (89882806660004909182),
//              msisdn (+15550100123; empty for none), smsc (+15550100001),
//              smsc_type (145; 129..255), sms_slots (20; 0..255),
//              pin_enabled (0; 1 asks for the PIN at every power-up),
//              pin (1234; 4..8 digits), puk (12345678; 8 digits),
//              pin_left (3; 0..3, 0 wants the PUK), puk_left (10; 0..10,
//              0 is a blocked card), fwautosim (0; 0..1, #FWAUTOSIM),
//              spn (Sim Network; at most 16 printable characters, EF_SPN),
//              mnc_length (2; 2..3, EF_AD)
//   network    operator_long (Sim Network), operator_short (SimNet),
//              operator_numeric (00101), tac (1A2B), ci (01A2B3C4),
//              rac (01), act (7; 7..9), registration (1; 0..5),
//              rssi (20; 0..99), active_time (00100100) and periodic_tau
//              (00100001) as 8 binary digits or empty for none,
//              reject_cause (11; 0..255)
//   stored profile (AT&W)  profile.echo, .verbose, .quiet, .creg (0..3),
//              .cgreg (0..5), .cereg (0..5), .amp_c, .amp_d, .amp_k, .ipr,
//              .cmgf, .cmee, .s3, .s4, .s5
//   PDP contexts  pdp.<cid>=<type>,<apn>, then the addresses its APN's
//              data calls get (each optional, after the context's line):
//              pdp.<cid>.v4=<addr>/<len>, .gw=<addr>, .dns=<addr>[,<addr>],
//              .v6=<addr>/<len>, .gw6=<addr>, .dns6=<addr>[,<addr>],
//              .mtu=<576..9000>
//
// The SIM's PIN, PUK, lock and retry counts are the simulated card's own
// memory: the modem writes them back when they change, as a card keeps
// them across power cycles.
//
// A line that cannot be used (no '=', unknown key, a value out of range) is
// reported on stderr with its line number and skipped, so the default stays
// and a hand-edited file never stops the modem. A missing file means
// defaults. Written whole to a temporary file and renamed, so a crash
// leaves the old or the new file, never half of one.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "modem_data_internal.h"
#include "modem_state.h"

namespace modem_state {
namespace {

std::string path(const Record &st) {
  return st.dir.empty() ? std::string() : st.dir + "/" + MODEM_AT_PROFILE_FILE;
}

std::string trim(const std::string &s) {
  const size_t b = s.find_first_not_of(" \t");
  const size_t e = s.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

bool to_int(const std::string &v, int lo, int hi, int &out) {
  if (v.empty() || v.size() > 9) return false;
  char *end = nullptr;
  const long n = std::strtol(v.c_str(), &end, 10);
  if (*end != 0 || n < lo || n > hi) return false;
  out = static_cast<int>(n);
  return true;
}

bool set_int(const std::string &v, int lo, int hi, int &field) {
  int n = 0;
  if (!to_int(v, lo, hi, n)) return false;
  field = n;
  return true;
}

// Identity texts are printable and short; anything else keeps the default.
bool set_text(const std::string &v, std::string &field) {
  if (v.empty() || v.size() > 64) return false;
  for (char c : v)
    if (c < 0x20 || c > 0x7E || c == '"') return false;
  field = v;
  return true;
}

bool all_of(const std::string &v, const char *allowed) { return v.find_first_not_of(allowed) == std::string::npos; }

// A phone number as the SIM stores it: an optional '+' and 1..20 digits.
bool set_number(const std::string &v, std::string &field) {
  const std::string digits = !v.empty() && v[0] == '+' ? v.substr(1) : v;
  if (digits.empty() || digits.size() > 20 || !all_of(digits, "0123456789")) return false;
  field = v;
  return true;
}

bool set_digits(const std::string &v, size_t lo, size_t hi, std::string &field) {
  if (v.size() < lo || v.size() > hi || !all_of(v, "0123456789")) return false;
  field = v;
  return true;
}

// A one-byte timer value as 8 binary digits, or "" for none.
bool set_timer_bits(const std::string &v, std::string &field) {
  if (!v.empty() && (v.size() != 8 || !all_of(v, "01"))) return false;
  field = v;
  return true;
}

// "<addr>/<len>" of either family.
bool addr_len(const std::string &v, bool v6, uint32_t &a4, uint8_t a6[16], int &len) {
  const size_t slash = v.find('/');
  if (slash == std::string::npos || !to_int(v.substr(slash + 1), 0, v6 ? 128 : 32, len)) return false;
  return v6 ? modem_data_internal::ip6_parse(v.substr(0, slash), a6)
            : modem_data_internal::ip4_parse(v.substr(0, slash), a4);
}

// One or two servers, "<a>[,<b>]".
template <typename Parse>
int servers(const std::string &v, Parse parse) {
  const size_t comma = v.find(',');
  if (!parse(v.substr(0, comma), 0)) return 0;
  if (comma == std::string::npos) return 1;
  return parse(v.substr(comma + 1), 1) ? 2 : 0;
}

// A part of an APN's call plan: v4=<addr>/<len>, gw=<addr>,
// dns=<addr>[,<addr>], v6=<addr>/<len>, gw6=<addr>, dns6=<addr>[,<addr>],
// mtu=<576..9000>.
std::string apply_plan(CallPlan &p, const std::string &part, const std::string &v) {
  namespace mdi = modem_data_internal;
  uint32_t a4 = 0;
  uint8_t a6[16] = {};
  int len = 0;
  if (part == "v4") {
    if (!addr_len(v, false, a4, a6, len) || len == 0) return "needs <IPv4 address>/<1..32>";
    p.v4 = true;
    p.v4_addr = a4;
    p.v4_mask = 0xFFFFFFFFu << (32 - len);
  } else if (part == "gw") {
    if (!mdi::ip4_parse(v, p.v4_gw)) return "needs an IPv4 address";
    p.gw = true;
  } else if (part == "dns") {
    const int n = servers(v, [&](const std::string &t, int i) { return mdi::ip4_parse(t, p.dns[i]); });
    if (!n) return "needs one or two IPv4 addresses, comma-separated";
    p.dns_count = n;
    if (n == 1) p.dns[1] = 0;
  } else if (part == "v6") {
    if (!addr_len(v, true, a4, a6, len) || len == 0) return "needs <IPv6 address>/<1..128>";
    p.v6 = true;
    std::memcpy(p.v6_addr, a6, 16);
    p.v6_prefix = (uint8_t)len;
  } else if (part == "gw6") {
    if (!mdi::ip6_parse(v, p.v6_gw)) return "needs an IPv6 address";
    p.gw6 = true;
  } else if (part == "dns6") {
    const int n = servers(v, [&](const std::string &t, int i) { return mdi::ip6_parse(t, p.dns6[i]); });
    if (!n) return "needs one or two IPv6 addresses, comma-separated";
    p.dns6_count = n;
    if (n == 1) std::memset(p.dns6[1], 0, 16);
  } else if (part == "mtu") {
    int mtu = 0;
    if (!to_int(v, 576, 9000, mtu)) return "needs a number 576..9000";
    p.mtu = (uint32_t)mtu;
  } else {
    return "unknown part (v4, gw, dns, v6, gw6, dns6, mtu)";
  }
  return "";
}

// Applies one key; returns why the line was not used ("" when it was).
std::string apply(Record &st, const std::string &k, const std::string &v) {
  Identity &id = st.id;
  Operator &op = st.op;
  Settings &p = st.stored;
  const struct {
    const char *key;
    std::string *field;
  } texts[] = {
      {"manufacturer", &id.manufacturer}, {"model", &id.model},
      {"revision", &id.revision},         {"imei", &id.imei},
      {"sw_version", &id.sw_version},
      {"imsi", &st.sim.imsi},             {"iccid", &st.sim.iccid},
      {"operator_long", &op.long_name},   {"operator_short", &op.short_name},
      {"operator_numeric", &op.numeric},  {"tac", &op.tac},
      {"ci", &op.ci},
  };
  const struct {
    const char *key;
    bool (*set)(const std::string &, std::string &);
    std::string *field;
    const char *needs;
  } formatted[] = {
      {"msisdn", [](const std::string &v, std::string &f) { return v.empty() ? (f.clear(), true) : set_number(v, f); },
       &st.sim.msisdn, "needs a phone number ('+' and up to 20 digits) or nothing"},
      {"smsc", set_number, &st.sim.smsc, "needs a phone number ('+' and up to 20 digits)"},
      {"pin", [](const std::string &v, std::string &f) { return set_digits(v, 4, 8, f); }, &st.sim.pin,
       "needs 4..8 digits"},
      {"puk", [](const std::string &v, std::string &f) { return set_digits(v, 8, 8, f); }, &st.sim.puk,
       "needs 8 digits"},
      {"factory_imei", [](const std::string &v, std::string &f) { return v.empty() ? (f.clear(), true) : set_digits(v, 14, 16, f); },
       &id.factory_imei, "needs 14..16 digits or nothing"},
      {"tid",
       [](const std::string &v, std::string &f) {
         if (!v.empty() && (v.size() != 34 || v[32] != ',' || (v[33] != '0' && v[33] != '1') ||
                            v.substr(0, 32).find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos))
           return false;
         f = v;
         return true;
       },
       &id.tid, "needs 32 hexadecimal digits, a comma and 0 or 1, or nothing"},
      {"smss", [](const std::string &v, std::string &f) { return set_digits(v, 1, 3, f); }, &id.smss,
       "needs 1..3 digits"},
      {"spn",
       [](const std::string &v, std::string &f) {
         if (v.size() > 16 || !all_of(v, " !#$%&'()*+,-./0123456789:;<=>?ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"))
           return false;
         f = v;
         return true;
       },
       &st.sim.spn, "needs at most 16 letters, digits, blanks or punctuation"},
      {"rac",
       [](const std::string &v, std::string &f) {
         if (v.size() != 2 || !all_of(v, "0123456789ABCDEFabcdef")) return false;
         f = v;
         return true;
       },
       &op.rac, "needs 2 hexadecimal digits"},
      {"active_time", set_timer_bits, &op.active_time, "needs 8 binary digits or nothing"},
      {"periodic_tau", set_timer_bits, &op.periodic_tau, "needs 8 binary digits or nothing"},
  };
  const struct {
    const char *key;
    int lo, hi;
    int *field;
  } ints[] = {
      {"act", 7, 9, &op.act},
      {"reject_cause", 0, 255, &op.reject_cause},
      {"smsc_type", 129, 255, &st.sim.smsc_type},
      {"sms_slots", 0, 255, &st.sim.sms_slots},
      {"pin_left", 0, kPinTries, &st.sim.pin_left},
      {"puk_left", 0, kPukTries, &st.sim.puk_left},
      {"fwautosim", 0, 1, &st.sim.fwautosim},
      {"mnc_length", 2, 3, &st.sim.mnc_length},
      {"registration", 0, 5, &st.reg_home},
      {"rssi", 0, 99, &st.rssi},
      {"psm.threshold", 0, 0x7FFFFFFF, &st.psm.threshold},
      {"psm.oos", 0, 0x7FFFFFFF, &st.psm.oos},
      {"psm.randomization", 0, 0x7FFFFFFF, &st.psm.randomization},
      {"psm.bootup", -1, 0x7FFFFFFF, &st.psm.bootup},
      {"psm.cap_version", 0, 2, &st.psm.cap_version},
      {"psm.modem_only", -1, 0x7FFFFFFF, &st.psm.modem_only},
      {"psm.loaded", 0, 1, &st.psm.loaded},
      {"profile.echo", 0, 1, &p.echo},
      {"profile.verbose", 0, 1, &p.verbose},
      {"profile.quiet", 0, 1, &p.quiet},
      {"profile.creg", 0, 3, &p.creg},
      {"profile.cgreg", 0, 5, &p.cgreg},
      {"profile.cereg", 0, 5, &p.cereg},
      {"profile.amp_c", 0, 1, &p.amp_c},
      {"profile.amp_d", 0, 2, &p.amp_d},
      {"profile.amp_k", 0, 4, &p.amp_k},
      {"profile.ipr", 0, 921600, &p.ipr},
      {"profile.cmgf", 0, 1, &p.cmgf},
      {"profile.cmee", 0, 2, &p.cmee},
      {"profile.s3", 0, 127, &p.s3},
      {"profile.s4", 0, 127, &p.s4},
      {"profile.s5", 0, 127, &p.s5},
  };
  for (const auto &t : texts)
    if (k == t.key) return set_text(v, *t.field) ? "" : "needs 1..64 printable characters without '\"'";
  for (const auto &t : formatted)
    if (k == t.key) return t.set(v, *t.field) ? "" : t.needs;
  if (k == "psm.enabled") {
    int on = 0;
    if (!to_int(v, 0, 1, on)) return "needs 0 or 1";
    st.psm.enabled = on != 0;
    return "";
  }
  if (k == "pin_enabled") {
    int on = 0;
    if (!to_int(v, 0, 1, on)) return "needs 0 or 1";
    st.sim.pin_enabled = on != 0;
    return "";
  }
  for (const auto &t : ints)
    if (k == t.key)
      return set_int(v, t.lo, t.hi, *t.field) ? ""
                                               : "needs a number " + std::to_string(t.lo) + ".." + std::to_string(t.hi);
  if (k.rfind("pdp.", 0) == 0 && k.find('.', 4) != std::string::npos) {
    int cid = 0;
    const size_t dot = k.find('.', 4);
    if (!to_int(k.substr(4, dot - 4), 1, 15, cid)) return "context number must be 1..15";
    auto it = st.pdp.find(cid);
    if (it == st.pdp.end()) return "needs its context (pdp." + std::to_string(cid) + "=<type>,<apn>) before it";
    const std::string part = k.substr(dot + 1);
    const std::string why = apply_plan(it->second.plan, part, v);
    if (why.empty()) it->second.plan_lines.push_back(part + "=" + v);
    return why;
  }
  if (k.rfind("pdp.", 0) == 0) {
    int cid = 0;
    if (!to_int(k.substr(4), 1, 15, cid)) return "context number must be 1..15";
    const auto comma = v.find(',');
    const std::string type = v.substr(0, comma);
    const std::string apn = comma == std::string::npos ? "" : v.substr(comma + 1);
    if (type != "IP" && type != "IPV6" && type != "IPV4V6" && type != "Non-IP")
      return "type must be IP, IPV6, IPV4V6 or Non-IP";
    if (apn.size() > 99 || apn.find('"') != std::string::npos) return "APN must be at most 99 characters without '\"'";
    Pdp &pdp = st.pdp[cid];
    pdp.type = type;
    pdp.apn = apn;
    return "";
  }
  return "unknown key";
}

void report(const std::string &file, int line, const std::string &why, const std::string &text) {
  std::fprintf(stderr, "modem: %s:%d: %s (\"%s\"); the default stays\n", file.c_str(), line, why.c_str(),
               text.size() > 80 ? (text.substr(0, 80) + "...").c_str() : text.c_str());
}

}  // namespace

void profile_load(const std::string &dir) {
  Record &st = record();
  std::lock_guard<std::recursive_mutex> l(st.m);
  static_cast<State &>(st) = State{};
  st.psm.ready_time = 0;  // the last ready request was the last boot's
  st.psm.ready_status = -1;
  st.dir = dir;
  const std::string p = path(st);
  if (!p.empty()) {
    std::ifstream in(p);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
      n++;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const std::string t = trim(line);
      if (t.empty() || t[0] == '#') continue;
      const auto eq = t.find('=');
      if (eq == std::string::npos) {
        report(p, n, "not a key=value line", t);
        continue;
      }
      const std::string why = apply(st, trim(t.substr(0, eq)), trim(t.substr(eq + 1)));
      if (!why.empty()) report(p, n, trim(t.substr(0, eq)) + ": " + why, t);
    }
  }
  if (st.pdp.empty()) st.pdp[1] = Pdp{"IP", "internet", false};
  st.reg = network_registration(st);
  for (Settings &s : st.ch) s = st.stored;
}

void profile_save() {
  Record &st = record();
  std::lock_guard<std::recursive_mutex> l(st.m);
  const std::string p = path(st);
  if (p.empty()) return;
  std::ostringstream o;
  const Identity &id = st.id;
  const Operator &op = st.op;
  const Settings &s = st.stored;
  o << "# Profile of the modem stand-in: identity, SIM, network, stored AT profile (AT&W), PDP contexts.\n"
    << "manufacturer=" << id.manufacturer << "\nmodel=" << id.model << "\nrevision=" << id.revision
    << "\nimei=" << id.imei << "\nimsi=" << st.sim.imsi << "\niccid=" << st.sim.iccid
    << "\nmsisdn=" << st.sim.msisdn << "\nsmsc=" << st.sim.smsc << "\nsmsc_type=" << st.sim.smsc_type
    << "\nsms_slots=" << st.sim.sms_slots << "\npin_enabled=" << (st.sim.pin_enabled ? 1 : 0)
    << "\npin=" << st.sim.pin << "\npuk=" << st.sim.puk << "\npin_left=" << st.sim.pin_left
    << "\npuk_left=" << st.sim.puk_left << "\nfwautosim=" << st.sim.fwautosim << "\nspn=" << st.sim.spn
    << "\nmnc_length=" << st.sim.mnc_length
    << "\nsw_version=" << id.sw_version << "\nfactory_imei=" << id.factory_imei << "\ntid=" << id.tid
    << "\nsmss=" << id.smss
    << "\noperator_long=" << op.long_name << "\noperator_short=" << op.short_name
    << "\noperator_numeric=" << op.numeric << "\ntac=" << op.tac << "\nci=" << op.ci << "\nrac=" << op.rac << "\nact=" << op.act
    << "\nactive_time=" << op.active_time << "\nperiodic_tau=" << op.periodic_tau
    << "\nreject_cause=" << op.reject_cause
    << "\nregistration=" << st.reg_home << "\nrssi=" << st.rssi << "\nprofile.echo=" << s.echo
    << "\nprofile.verbose=" << s.verbose << "\nprofile.quiet=" << s.quiet << "\nprofile.creg=" << s.creg
    << "\nprofile.cgreg=" << s.cgreg
    << "\nprofile.cereg=" << s.cereg << "\nprofile.amp_c=" << s.amp_c << "\nprofile.amp_d=" << s.amp_d
    << "\nprofile.amp_k=" << s.amp_k << "\nprofile.ipr=" << s.ipr << "\nprofile.cmgf=" << s.cmgf
    << "\nprofile.cmee=" << s.cmee << "\nprofile.s3=" << s.s3 << "\nprofile.s4=" << s.s4
    << "\nprofile.s5=" << s.s5 << "\n";
  for (const auto &kv : st.pdp) {
    o << "pdp." << kv.first << "=" << kv.second.type << "," << kv.second.apn << "\n";
    for (const std::string &line : kv.second.plan_lines) o << "pdp." << kv.first << "." << line << "\n";
  }
  const std::string tmp = p + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return;
    out << o.str();
    if (!out.flush()) return;
  }
  std::rename(tmp.c_str(), p.c_str());
}

}  // namespace modem_state
