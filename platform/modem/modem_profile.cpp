// The modem stand-in's one profile parser: "<state>/modem_profile.ini"
// holds the identity (manufacturer, model, revision, imei), the SIM (imsi,
// iccid), the network (operator_long, operator_short, operator_numeric,
// tac, ci, act, registration, rssi), the stored user profile (AT&W,
// "profile.*") and the PDP context definitions ("pdp.<cid>=<type>,<apn>"),
// as "key=value" lines ('#' starts a comment, blanks around key and value
// are ignored). A line that cannot be used (no '=', unknown key, a value
// out of range) is reported on stderr with its line number and skipped, so
// the default stays and a hand-edited file never stops the modem. A
// missing file means defaults. Written whole to a temporary file and
// renamed, so a crash leaves the old or the new file, never half of one.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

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
      {"imsi", &st.sim.imsi},             {"iccid", &st.sim.iccid},
      {"operator_long", &op.long_name},   {"operator_short", &op.short_name},
      {"operator_numeric", &op.numeric},  {"tac", &op.tac},
      {"ci", &op.ci},
  };
  const struct {
    const char *key;
    int lo, hi;
    int *field;
  } ints[] = {
      {"act", 7, 9, &op.act},
      {"registration", 0, 5, &st.reg_home},
      {"rssi", 0, 99, &st.rssi},
      {"profile.echo", 0, 1, &p.echo},
      {"profile.verbose", 0, 1, &p.verbose},
      {"profile.quiet", 0, 1, &p.quiet},
      {"profile.creg", 0, 2, &p.creg},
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
  for (const auto &t : ints)
    if (k == t.key)
      return set_int(v, t.lo, t.hi, *t.field) ? ""
                                               : "needs a number " + std::to_string(t.lo) + ".." + std::to_string(t.hi);
  if (k.rfind("pdp.", 0) == 0) {
    int cid = 0;
    if (!to_int(k.substr(4), 1, 15, cid)) return "context number must be 1..15";
    const auto comma = v.find(',');
    const std::string type = v.substr(0, comma);
    const std::string apn = comma == std::string::npos ? "" : v.substr(comma + 1);
    if (type != "IP" && type != "IPV6" && type != "IPV4V6" && type != "Non-IP")
      return "type must be IP, IPV6, IPV4V6 or Non-IP";
    if (apn.size() > 99 || apn.find('"') != std::string::npos) return "APN must be at most 99 characters without '\"'";
    st.pdp[cid] = Pdp{type, apn, false};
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
  st.dir = dir;
  st.id = Identity{};
  st.sim = Sim{};
  st.op = Operator{};
  st.stored = st.factory = Settings{};
  st.pdp.clear();
  st.reg_home = kDefaultRegistration;
  st.rssi = kDefaultRssi;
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
  st.cfun = 1;
  st.reg = st.reg_home;
  st.cops_mode = st.cops_format = 0;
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
  o << "# Profile of the modem stand-in: identity, network, stored AT profile (AT&W), PDP contexts.\n"
    << "manufacturer=" << id.manufacturer << "\nmodel=" << id.model << "\nrevision=" << id.revision
    << "\nimei=" << id.imei << "\nimsi=" << st.sim.imsi << "\niccid=" << st.sim.iccid
    << "\noperator_long=" << op.long_name << "\noperator_short=" << op.short_name
    << "\noperator_numeric=" << op.numeric << "\ntac=" << op.tac << "\nci=" << op.ci << "\nact=" << op.act
    << "\nregistration=" << st.reg_home << "\nrssi=" << st.rssi << "\nprofile.echo=" << s.echo
    << "\nprofile.verbose=" << s.verbose << "\nprofile.quiet=" << s.quiet << "\nprofile.creg=" << s.creg
    << "\nprofile.cereg=" << s.cereg << "\nprofile.amp_c=" << s.amp_c << "\nprofile.amp_d=" << s.amp_d
    << "\nprofile.amp_k=" << s.amp_k << "\nprofile.ipr=" << s.ipr << "\nprofile.cmgf=" << s.cmgf
    << "\nprofile.cmee=" << s.cmee << "\nprofile.s3=" << s.s3 << "\nprofile.s4=" << s.s4
    << "\nprofile.s5=" << s.s5 << "\n";
  for (const auto &kv : st.pdp) o << "pdp." << kv.first << "=" << kv.second.type << "," << kv.second.apn << "\n";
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
