// The identity, SIM and short-message commands of the modem's AT parser
// stand-in (modem_at_cmd.h): the numbers the modem and its card hold, the
// card's PIN and PUK with the attempts it counts, and what a host probes
// before it uses SMS.
#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <vector>

#include "modem_at_cmd.h"
#include "modem_sim_card.h"

namespace modem_at::cmd {
namespace {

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

// Type of address of a number: international with '+', else unknown.
int number_type(const std::string &n) { return !n.empty() && n[0] == '+' ? 145 : 129; }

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
  return modem_card::check_pin(st, pin) == modem_card::PinCheck::kOk ? kOk : kCmeWrongPassword;
}

// The SIM has just been unlocked: the modem registers as the network lets it.
void sim_unlocked(Ctx &c) {
  c.st.sim_verified = true;
  const int before = c.st.reg;
  c.st.reg = modem_state::network_registration(c.st);
  if (c.st.reg != before) registration_changed(c);
}

}  // namespace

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
  if (const int e = modem_state::card_identity_error(c.st)) return e;
  c.info.push_back(modem_state::card_imsi(c.st));
  return kOk;
}

int cmd_ccid(Ctx &c, Form f, const std::vector<std::string> &) {
  if (f == Form::kTest) return kOk;
  if (f != Form::kExec && f != Form::kRead) return kError;
  if (c.st.cfun == 0) return kCmeSimNotInserted;
  if (const int e = modem_state::card_identity_error(c.st)) return e;
  c.info.push_back("+CCID: " + modem_state::card_iccid(c.st));
  return kOk;
}

int cmd_cnum(Ctx &c, Form f, const std::vector<std::string> &) {
  if (f == Form::kTest) return kOk;
  if (f != Form::kExec) return kError;
  if (const int busy = sim_busy_cme(c.st)) return busy;
  const std::string &n = c.st.sim.msisdn;
  // +CSCS applies to the alpha field (none here), not to the number.
  if (!n.empty()) c.info.push_back("+CNUM: ," + q(n) + "," + std::to_string(number_type(n)));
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
      if (modem_card::unblock_pin(st, puk, pin) != modem_card::PinCheck::kOk) return kCmeWrongPassword;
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

// ---- the card's own commands: +CSIM passes APDUs, +CRSM selects a file and
// runs one command on it. Both answer with the card's status words; the
// MT's own errors (no card, bad parameters) are CME codes.
namespace {

constexpr size_t kMaxApduBytes = 261;   // header, Lc, 255 data bytes, Le
constexpr size_t kMaxPathBytes = 8;     // four file ids below the MF
constexpr size_t kMaxCrsmDataBytes = 255;

// A hexadecimal parameter (quoted or not) as bytes; false for an odd count
// or a character that is no hexadecimal digit.
bool hex_bytes(const std::string &v, modem_card::Bytes &out) {
  std::string h = v;
  if (!h.empty() && h.front() == '"' && !unquote(v, h)) return false;
  if (h.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < h.size(); i += 2) {
    if (!std::isxdigit(static_cast<unsigned char>(h[i])) || !std::isxdigit(static_cast<unsigned char>(h[i + 1])))
      return false;
    out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  }
  return true;
}

std::string hex_text(const modem_card::Bytes &b, size_t n) {
  static const char *d = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

// Whether the card can take commands at all: powered, not blocked for good,
// and (a remote card) read by the modem.
int card_unusable(const State &st) {
  if (st.cfun == 0) return kCmeSimNotInserted;
  if (modem_state::sim_status(st) == SimStatus::kBlocked) return kCmeSimFailure;
  return modem_state::card_identity_error(st);
}

// A command verified the PIN: the modem registers as with +CPIN.
void after_card_command(Ctx &c, bool verified_before) {
  if (!verified_before && c.st.sim_verified) sim_unlocked(c);
}

}  // namespace

int cmd_csim(Ctx &c, Form f, const std::vector<std::string> &a) {
  if (f == Form::kTest) return kOk;
  int len = 0;
  modem_card::Bytes apdu;
  if (f != Form::kSet || a.size() != 2 || !to_int(a[0], len) || !hex_bytes(a[1], apdu)) return kCmeInvalidParam;
  // The length counts the command's hexadecimal characters.
  if (static_cast<size_t>(len) != 2 * apdu.size() || apdu.size() < 4 || apdu.size() > kMaxApduBytes)
    return kCmeInvalidParam;
  if (const int e = card_unusable(c.st)) return e;
  const bool before = c.st.sim_verified;
  const modem_card::Bytes r = modem_card::run_apdu(c.st, c.st.card_channel[c.ch], apdu);
  after_card_command(c, before);
  c.info.push_back("+CSIM: " + std::to_string(2 * r.size()) + "," + q(hex_text(r, r.size())));
  return kOk;
}

int cmd_crsm(Ctx &c, Form f, const std::vector<std::string> &a) {
  if (f == Form::kTest) return kOk;
  if (f != Form::kSet || a.empty() || a.size() > 7 || a.size() == 3 || a.size() == 4) return kCmeInvalidParam;
  int command = 0, fid = 0, p[3] = {0, 0, 0};
  if (!to_int(a[0], command)) return kCmeInvalidParam;
  // READ BINARY, READ RECORD, GET RESPONSE, UPDATE BINARY, UPDATE RECORD,
  // STATUS, RETRIEVE DATA, SET DATA: the value is the instruction byte.
  static constexpr int kCommands[] = {176, 178, 192, 214, 220, 242, 203, 219};
  if (std::find(std::begin(kCommands), std::end(kCommands), command) == std::end(kCommands)) return kCmeInvalidParam;
  const bool status = command == 242;
  if (a.size() >= 2 && !a[1].empty() && (!to_int(a[1], fid) || fid > 0xFFFF)) return kCmeInvalidParam;
  if (!status && (a.size() < 2 || a[1].empty())) return kCmeInvalidParam;
  for (size_t i = 0; i < 3 && 2 + i < a.size(); i++)
    if (!to_int(a[2 + i], p[i]) || p[i] > 0xFF) return kCmeInvalidParam;
  const bool reads = command == 176 || command == 178;
  if ((reads || command == 214 || command == 220) && a.size() < 5) return kCmeInvalidParam;
  modem_card::Bytes data, path;
  if (a.size() >= 6 && !a[5].empty() && (!hex_bytes(a[5], data) || data.size() > kMaxCrsmDataBytes))
    return kCmeInvalidParam;
  if (a.size() == 7 && (!hex_bytes(a[6], path) || path.size() > kMaxPathBytes)) return kCmeInvalidParam;
  const bool updates = command == 214 || command == 220 || command == 219;
  if (updates ? data.size() != static_cast<size_t>(p[2]) : !data.empty()) return kCmeInvalidParam;
  if (const int e = card_unusable(c.st)) return e;
  State &st = c.st;
  modem_card::Channel ch;
  ch.df = 0x7FFF;  // the MT keeps the USIM application selected
  if (fid) {
    const uint16_t sel = modem_card::select_path(st, ch, path, static_cast<uint16_t>(fid));
    if (sel != modem_card::kSwOk) {
      c.info.push_back("+CRSM: " + std::to_string(sel >> 8) + "," + std::to_string(sel & 0xFF));
      return kOk;
    }
  }
  modem_card::Bytes r;
  if (command == 192) {
    // The MT answers GET RESPONSE with the selected file's FCP itself: all
    // of it unless P3 asks for fewer bytes.
    r = ch.pending;
    if (p[2] > 0 && static_cast<size_t>(p[2]) < r.size()) r.resize(static_cast<size_t>(p[2]));
    r.push_back(0x90);
    r.push_back(0x00);
  } else {
    modem_card::Bytes apdu = {static_cast<uint8_t>(status ? 0x80 : 0x00), static_cast<uint8_t>(command),
                              static_cast<uint8_t>(p[0]), static_cast<uint8_t>(p[1]), static_cast<uint8_t>(p[2])};
    apdu.insert(apdu.end(), data.begin(), data.end());
    const bool before = st.sim_verified;
    r = modem_card::run_apdu(st, ch, apdu);
    after_card_command(c, before);
  }
  const size_t n = r.size() - 2;
  std::string line = "+CRSM: " + std::to_string(r[n]) + "," + std::to_string(r[n + 1]);
  if (n) line += "," + q(hex_text(r, n));
  c.info.push_back(line);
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

}  // namespace modem_at::cmd
