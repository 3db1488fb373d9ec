// The modem stand-in's profile file "<state>/modem_profile.ini": identity,
// network values, the stored user profile (AT&W) and the PDP context
// definitions, as "key=value" lines ('#' starts a comment). Unknown keys
// and bad values are ignored (the default stays), so a hand-edited file
// never stops the modem. Written whole to a temporary file and renamed,
// so a crash leaves the old or the new file, never half of one.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "modem_at_internal.h"

namespace modem_at {
namespace {

std::string path() {
  State &st = state();
  return st.dir.empty() ? std::string() : st.dir + "/" + MODEM_AT_PROFILE_FILE;
}

bool to_int(const std::string &v, int lo, int hi, int &out) {
  if (v.empty() || v.size() > 9) return false;
  char *end = nullptr;
  const long n = std::strtol(v.c_str(), &end, 10);
  if (*end != 0 || n < lo || n > hi) return false;
  out = static_cast<int>(n);
  return true;
}

void set_int(const std::string &v, int lo, int hi, int &field) {
  int n = 0;
  if (to_int(v, lo, hi, n)) field = n;
}

// Identity texts are printable and short; anything else keeps the default.
void set_text(const std::string &v, std::string &field) {
  if (v.empty() || v.size() > 64) return;
  for (char c : v)
    if (c < 0x20 || c > 0x7E || c == '"') return;
  field = v;
}

void apply(State &st, const std::string &k, const std::string &v) {
  Identity &id = st.id;
  Settings &p = st.stored;
  if (k == "manufacturer") set_text(v, id.manufacturer);
  else if (k == "model") set_text(v, id.model);
  else if (k == "revision") set_text(v, id.revision);
  else if (k == "imei") set_text(v, id.imei);
  else if (k == "imsi") set_text(v, id.imsi);
  else if (k == "iccid") set_text(v, id.iccid);
  else if (k == "operator_long") set_text(v, id.oper_long);
  else if (k == "operator_short") set_text(v, id.oper_short);
  else if (k == "operator_numeric") set_text(v, id.oper_numeric);
  else if (k == "tac") set_text(v, id.tac);
  else if (k == "ci") set_text(v, id.ci);
  else if (k == "act") set_int(v, 7, 9, id.act);
  else if (k == "registration") set_int(v, 0, 5, st.reg_home);
  else if (k == "rssi") set_int(v, 0, 99, st.rssi);
  else if (k == "profile.echo") set_int(v, 0, 1, p.echo);
  else if (k == "profile.verbose") set_int(v, 0, 1, p.verbose);
  else if (k == "profile.quiet") set_int(v, 0, 1, p.quiet);
  else if (k == "profile.creg") set_int(v, 0, 2, p.creg);
  else if (k == "profile.cereg") set_int(v, 0, 5, p.cereg);
  else if (k == "profile.amp_c") set_int(v, 0, 1, p.amp_c);
  else if (k == "profile.amp_d") set_int(v, 0, 2, p.amp_d);
  else if (k == "profile.amp_k") set_int(v, 0, 4, p.amp_k);
  else if (k == "profile.ipr") set_int(v, 0, 921600, p.ipr);
  else if (k == "profile.cmgf") set_int(v, 0, 1, p.cmgf);
  else if (k == "profile.cmee") set_int(v, 0, 2, p.cmee);
  else if (k == "profile.s3") set_int(v, 0, 127, p.s3);
  else if (k == "profile.s4") set_int(v, 0, 127, p.s4);
  else if (k == "profile.s5") set_int(v, 0, 127, p.s5);
  else if (k.rfind("pdp.", 0) == 0) {
    int cid = 0;
    if (!to_int(k.substr(4), 1, 15, cid)) return;
    const auto comma = v.find(',');
    const std::string type = v.substr(0, comma);
    const std::string apn = comma == std::string::npos ? "" : v.substr(comma + 1);
    if (type != "IP" && type != "IPV6" && type != "IPV4V6" && type != "Non-IP") return;
    if (apn.size() > 99 || apn.find('"') != std::string::npos) return;
    st.pdp[cid] = Pdp{type, apn, false};
  }
}

}  // namespace

void profile_load() {
  State &st = state();
  std::lock_guard<std::recursive_mutex> l(st.m);
  st.id = Identity{};
  st.stored = st.factory = Settings{};
  st.pdp.clear();
  st.reg_home = 1;
  st.rssi = 20;
  const std::string p = path();
  if (!p.empty()) {
    std::ifstream in(p);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty() || line[0] == '#') continue;
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      apply(st, line.substr(0, eq), line.substr(eq + 1));
    }
  }
  if (st.pdp.empty()) st.pdp[1] = Pdp{"IP", "internet", false};
  st.cfun = 1;
  st.reg = st.reg_home;
  st.cops_mode = st.cops_format = 0;
  for (Settings &s : st.ch) s = st.stored;
}

void profile_save() {
  State &st = state();
  std::lock_guard<std::recursive_mutex> l(st.m);
  const std::string p = path();
  if (p.empty()) return;
  std::ostringstream o;
  const Identity &id = st.id;
  const Settings &s = st.stored;
  o << "# Profile of the modem stand-in: identity, network, stored AT profile (AT&W), PDP contexts.\n"
    << "manufacturer=" << id.manufacturer << "\nmodel=" << id.model << "\nrevision=" << id.revision
    << "\nimei=" << id.imei << "\nimsi=" << id.imsi << "\niccid=" << id.iccid << "\noperator_long=" << id.oper_long
    << "\noperator_short=" << id.oper_short << "\noperator_numeric=" << id.oper_numeric << "\ntac=" << id.tac
    << "\nci=" << id.ci << "\nact=" << id.act << "\nregistration=" << st.reg_home << "\nrssi=" << st.rssi
    << "\nprofile.echo=" << s.echo << "\nprofile.verbose=" << s.verbose << "\nprofile.quiet=" << s.quiet
    << "\nprofile.creg=" << s.creg << "\nprofile.cereg=" << s.cereg << "\nprofile.amp_c=" << s.amp_c
    << "\nprofile.amp_d=" << s.amp_d << "\nprofile.amp_k=" << s.amp_k << "\nprofile.ipr=" << s.ipr
    << "\nprofile.cmgf=" << s.cmgf << "\nprofile.cmee=" << s.cmee << "\nprofile.s3=" << s.s3
    << "\nprofile.s4=" << s.s4 << "\nprofile.s5=" << s.s5 << "\n";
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

}  // namespace modem_at
