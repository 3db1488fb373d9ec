// The SIM card of the modem stand-in (modem_sim_card.h): a UICC with the
// MF and the USIM application, each file made from the state record when a
// command reads it, and the commands a host sends through AT+CSIM or the
// modem through AT+CRSM.
//
// Files (2G paths 7F20 reach the same application files as 7FFF):
//   MF 3F00        EF_ICCID 2FE2 (read always), EF_PL 2F05
//   ADF 7FFF       EF_IMSI 6F07, EF_AD 6FAD, EF_SPN 6F46, EF_UST 6F38,
//                  EF_LI 6F05, EF_ACC 6F78, EF_HPPLMN 6F31, EF_FPLMN 6F7B,
//                  EF_PLMNwAcT 6F60, EF_OPLMNwAcT 6F61, EF_HPLMNwAcT 6F62,
//                  EF_EHPLMN 6FD9, EF_LOCI 6F7E, EF_PSLOCI 6F73,
//                  EF_EPSLOCI 6FE3, EF_MSISDN 6F40 (linear fixed)
// The files the services write (EF_FPLMN, EF_PLMNwAcT) take UPDATE BINARY
// once the PIN is verified or disabled; the others are the operator's.
// The MF's files, EF_AD, EF_SPN and EF_LI read always; the others behind
// the PIN.
//
// Commands: SELECT (by file id, path from the MF or from the current
// directory, the USIM application by name), STATUS, READ BINARY, UPDATE
// BINARY, READ RECORD, GET RESPONSE, VERIFY and UNBLOCK PIN (with no data:
// the attempts left, 63Cx). Length rules follow the T=0 transport: a read
// with a wrong Le on a record or a response answers 6Cxx with the right one.
#include "modem_sim_card.h"

#include <algorithm>
#include <cstring>

namespace modem_card {
namespace {

using modem_state::Record;

constexpr uint16_t kMf = 0x3F00, kAdf = 0x7FFF, kDfGsm = 0x7F20;
constexpr uint8_t kClaIso = 0x00, kClaProprietary = 0x80;
constexpr uint8_t kInsSelect = 0xA4, kInsStatus = 0xF2, kInsReadBinary = 0xB0, kInsUpdateBinary = 0xD6,
                  kInsReadRecord = 0xB2, kInsGetResponse = 0xC0, kInsVerify = 0x20, kInsUnblock = 0x2C;
constexpr uint16_t kSwEndOfFile = 0x6282, kSwWrongParams = 0x6B00, kSwIncompatible = 0x6981,
                   kSwSecurity = 0x6982, kSwBlocked = 0x6983, kSwNoEf = 0x6986, kSwRecordNotFound = 0x6A83,
                   kSwWrongP1P2 = 0x6A86, kSwRefNotFound = 0x6A88, kSwInsUnknown = 0x6D00, kSwClaUnknown = 0x6E00,
                   kSwChannelUnsupported = 0x6881, kSwNoResponse = 0x6985;
constexpr size_t kPinBytes = 8;
constexpr uint8_t kPin1 = 0x01;
// The USIM application's name (RID of 3GPP, application code 1002).
const Bytes kUsimAid = {0xA0, 0x00, 0x00, 0x00, 0x87, 0x10, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x89, 0x06, 0x19, 0x00, 0x00};

enum class Access { kAlways, kPin };

struct File {
  uint16_t fid;
  uint16_t parent;   // kMf or kAdf
  Access read;
  uint8_t record;    // record length of a linear fixed file, 0 transparent
  bool updatable;
};

constexpr File kFiles[] = {
    {0x2FE2, kMf, Access::kAlways, 0, false},  {0x2F05, kMf, Access::kAlways, 0, false},
    {0x6F07, kAdf, Access::kPin, 0, false},    {0x6FAD, kAdf, Access::kAlways, 0, false},
    {0x6F46, kAdf, Access::kAlways, 0, false}, {0x6F38, kAdf, Access::kPin, 0, false},
    {0x6F05, kAdf, Access::kAlways, 0, false}, {0x6F78, kAdf, Access::kPin, 0, false},
    {0x6F31, kAdf, Access::kPin, 0, false},    {0x6F7B, kAdf, Access::kPin, 0, true},
    {0x6F60, kAdf, Access::kPin, 0, true},     {0x6F61, kAdf, Access::kPin, 0, false},
    {0x6F62, kAdf, Access::kPin, 0, false},    {0x6FD9, kAdf, Access::kPin, 0, false},
    {0x6F7E, kAdf, Access::kPin, 0, false},    {0x6F73, kAdf, Access::kPin, 0, false},
    {0x6FE3, kAdf, Access::kPin, 0, false},    {0x6F40, kAdf, Access::kPin, 28, false},
};
constexpr uint8_t kMsisdnAlphaBytes = 14;

const File *find_file(uint16_t fid) {
  for (const File &f : kFiles)
    if (f.fid == fid) return &f;
  return nullptr;
}

bool is_df(uint16_t fid) { return fid == kMf || fid == kAdf || fid == kDfGsm; }
uint16_t as_df(uint16_t fid) { return fid == kDfGsm ? kAdf : fid; }

// Semi-octets of a digit string, low nibble first, 0xF filling.
Bytes bcd(const std::string &digits, size_t bytes) {
  Bytes b(bytes, 0xFF);
  for (size_t i = 0; i < digits.size() && i / 2 < bytes; i++) {
    const uint8_t d = (uint8_t)(digits[i] - '0');
    b[i / 2] = i % 2 ? (uint8_t)((b[i / 2] & 0x0F) | d << 4) : (uint8_t)(0xF0 | d);
  }
  return b;
}

// A PLMN of a numeric operator id (MCC then a 2- or 3-digit MNC) as 24.008
// codes it in three bytes.
Bytes plmn(const std::string &numeric) {
  auto d = [&](size_t i) { return i < numeric.size() ? (uint8_t)(numeric[i] - '0') : (uint8_t)0xF; };
  return {(uint8_t)(d(1) << 4 | d(0)), (uint8_t)(d(5) << 4 | d(2)), (uint8_t)(d(4) << 4 | d(3))};
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The tracking area code of the record's operator ("1A2B").
Bytes tac(const Record &st) {
  const unsigned v = (unsigned)std::strtoul(st.op.tac.c_str(), nullptr, 16);
  return {(uint8_t)(v >> 8), (uint8_t)v};
}

// EF_MSISDN's one record: no alpha identifier, then the number.
Bytes msisdn_record(const std::string &number) {
  Bytes r(kMsisdnAlphaBytes, 0xFF);
  const bool intl = !number.empty() && number[0] == '+';
  const std::string digits = intl ? number.substr(1) : number;
  if (digits.empty()) return concat({r, Bytes(14, 0xFF)});
  const Bytes num = bcd(digits, 10);
  const uint8_t len = (uint8_t)(1 + std::min<size_t>(10, (digits.size() + 1) / 2));
  return concat({r, {len, (uint8_t)(intl ? 0x91 : 0x81)}, num, {0xFF, 0xFF}});
}

// The content of an EF as the card holds it now.
Bytes content(const Record &st, uint16_t fid) {
  const std::string home = modem_state::card_imsi(st).substr(0, 3 + (size_t)st.sim.mnc_length);
  switch (fid) {
    case 0x2FE2: return iccid_file(modem_state::card_iccid(st));
    case 0x2F05: return {'e', 'n', 0xFF, 0xFF};
    case 0x6F07: return imsi_file(modem_state::card_imsi(st));
    case 0x6FAD: return {0x00, 0x00, 0x00, (uint8_t)st.sim.mnc_length};
    case 0x6F46: {
      Bytes f(17, 0xFF);
      f[0] = 0x00;  // the registered network's name need not be shown beside it
      std::memcpy(f.data() + 1, st.sim.spn.data(), std::min<size_t>(16, st.sim.spn.size()));
      return f;
    }
    // Services 10 (messages on the card), 19 (SPN), 20 (the user's PLMN
    // selector), 21 (MSISDN), 42 and 43 (the operator's and the home
    // selector), 71 (EHPLMN): service n is bit (n-1)%8 of byte (n-1)/8.
    case 0x6F38: return {0x00, 0x02, 0x1C, 0x00, 0x00, 0x06, 0x00, 0x00, 0x40, 0x00};
    case 0x6F05: return {'e', 'n', 0xFF, 0xFF};
    case 0x6F78: return {0x00, 0x01};
    case 0x6F31: return {0x05};
    case 0x6F7B: return st.sim.fplmn;
    case 0x6F60: case 0x6F61: case 0x6F62: return st.sim.plmn_sel[fid - 0x6F60];
    case 0x6FD9: return plmn(home);
    // Location files: no temporary identity, the last area of the operator.
    case 0x6F7E: return concat({{0xFF, 0xFF, 0xFF, 0xFF}, plmn(st.op.numeric), {0xFF, 0xFE, 0x00, 0x01}});
    case 0x6F73: return concat({Bytes(7, 0xFF), plmn(st.op.numeric), {0xFF, 0xFE, 0xFF, 0x01}});
    case 0x6FE3: return concat({Bytes(12, 0xFF), plmn(st.op.numeric), tac(st), {0x01}});
    case 0x6F40: return msisdn_record(st.sim.msisdn);
  }
  return {};
}

// The record's copy of a file the services write too.
std::vector<uint8_t> *writable(Record &st, uint16_t fid) {
  if (fid == 0x6F7B) return &st.sim.fplmn;
  if (fid == 0x6F60) return &st.sim.plmn_sel[0];
  return nullptr;
}

bool pin_satisfied(const Record &st) { return !st.sim.pin_enabled || st.sim_verified; }

void tlv(Bytes &out, uint8_t tag, const Bytes &v) {
  out.push_back(tag);
  out.push_back((uint8_t)v.size());
  out.insert(out.end(), v.begin(), v.end());
}

// The FCP template of a file (ETSI TS 102 221, 11.1.1.3).
Bytes fcp(const Record &st, uint16_t fid) {
  Bytes body;
  if (is_df(fid)) {
    tlv(body, 0x82, {0x78, 0x21});
    tlv(body, 0x83, {(uint8_t)(fid >> 8), (uint8_t)fid});
    if (as_df(fid) == kAdf) tlv(body, 0x84, kUsimAid);
    tlv(body, 0xA5, {0x80, 0x01, 0x71});  // proprietary: UICC characteristics
    tlv(body, 0x8A, {0x05});
    // PIN1 guards the application; the status byte says whether it is on.
    tlv(body, 0xC6, {0x90, 0x01, (uint8_t)(st.sim.pin_enabled ? 0x80 : 0x00), 0x83, 0x01, kPin1});
  } else {
    const File *f = find_file(fid);
    const size_t size = content(st, fid).size();
    if (f->record)
      tlv(body, 0x82, {0x42, 0x21, 0x00, f->record, (uint8_t)(size / f->record)});
    else
      tlv(body, 0x82, {0x41, 0x21});
    tlv(body, 0x83, {(uint8_t)(fid >> 8), (uint8_t)fid});
    tlv(body, 0x8A, {0x05});
    tlv(body, 0x8B, {0x6F, 0x06, 0x01});
    tlv(body, 0x80, {(uint8_t)(size >> 8), (uint8_t)size});
    tlv(body, 0x88, {});
  }
  Bytes out;
  tlv(out, 0x62, body);
  return out;
}

Bytes sw(uint16_t s, Bytes data = {}) {
  data.push_back((uint8_t)(s >> 8));
  data.push_back((uint8_t)s);
  return data;
}

// Selects one file id from the channel's current directory: a directory
// (the MF, the application by its id, the current one), a file of the
// current directory, or a file of the MF from the application.
uint16_t select_fid(Channel &ch, uint16_t fid) {
  if (is_df(fid)) {
    ch.df = as_df(fid);
    ch.ef = 0;
    return kSwOk;
  }
  const File *f = find_file(fid);
  if (!f || (f->parent != ch.df && f->parent != kMf)) return kSwNotFound;
  ch.ef = fid;
  return kSwOk;
}

// A response APDU for data asked with length le (0 = all, up to 256): the
// data, or 6Cxx with the length there is when le asks for another (T=0).
Bytes answer_with_length(const Bytes &data, uint32_t le, bool exact) {
  if (exact && le != data.size() && !(le == 0 && data.size() == 256)) {
    if (data.size() > 255) return sw(kSwWrongLength);
    return sw((uint16_t)(0x6C00 | data.size()));
  }
  const size_t n = le == 0 ? data.size() : std::min<size_t>(le, data.size());
  return sw(kSwOk, Bytes(data.begin(), data.begin() + (long)n));
}

Bytes do_select(Record &st, Channel &ch, uint8_t p1, uint8_t p2, const Bytes &data) {
  const bool want_fcp = (p2 & 0x0C) == 0x04;
  if (((p2 & 0x0C) != 0x04 && (p2 & 0x0C) != 0x0C) || (p2 & 0xF3) != 0) return sw(kSwWrongP1P2);
  Channel next = ch;
  uint16_t rc = kSwOk;
  uint16_t last = 0;
  switch (p1) {
    case 0x00:  // a file id
      if (data.size() != 2) return sw(kSwWrongLength);
      last = (uint16_t)(data[0] << 8 | data[1]);
      rc = select_fid(next, last);
      break;
    case 0x04:  // the application by (a prefix of) its name
      if (data.empty() || data.size() > kUsimAid.size() || !std::equal(data.begin(), data.end(), kUsimAid.begin()))
        return sw(kSwNotFound);
      last = kAdf;
      rc = select_fid(next, kAdf);
      break;
    case 0x08:  // a path from the MF (without it)
    case 0x09:  // a path from the current directory
      if (data.empty() || data.size() % 2) return sw(kSwWrongLength);
      if (p1 == 0x08) next = Channel{};
      for (size_t i = 0; i < data.size() && rc == kSwOk; i += 2) {
        last = (uint16_t)(data[i] << 8 | data[i + 1]);
        // A file can only end a path.
        if (!is_df(last) && i + 2 < data.size()) rc = kSwNotFound;
        else rc = select_fid(next, last);
      }
      break;
    default:
      return sw(kSwWrongP1P2);
  }
  if (rc != kSwOk) return sw(rc);
  next.pending = want_fcp ? fcp(st, next.ef ? next.ef : next.df) : Bytes{};
  ch = next;
  if (!want_fcp) return sw(kSwOk);
  // The FCP waits for GET RESPONSE, as the T=0 transport gives it.
  return sw((uint16_t)(0x6100 | ch.pending.size()));
}

// The checks before an EF command; 0 when it may go on.
uint16_t ef_check(const Record &st, const Channel &ch, bool write, bool record) {
  if (!ch.ef) return kSwNoEf;
  const File *f = find_file(ch.ef);
  if ((f->record != 0) != record) return kSwIncompatible;
  if (write && !f->updatable) return kSwSecurity;
  if ((write || f->read == Access::kPin) && !pin_satisfied(st)) return kSwSecurity;
  return 0;
}

// VERIFY and UNBLOCK PIN with no data: the attempts left (9000 when the
// PIN needs no verification).
Bytes retries(const Record &st, bool puk) {
  const int left = puk ? st.sim.puk_left : st.sim.pin_left;
  if (!puk && pin_satisfied(st) && st.sim.pin_left > 0) return sw(kSwOk);
  if (left <= 0) return sw(kSwBlocked);
  return sw((uint16_t)(0x63C0 | std::min(left, 15)));
}

// A PIN of the APDU: digits padded with 0xFF to eight bytes.
bool pin_of(const Bytes &data, size_t at, std::string &out) {
  out.clear();
  for (size_t i = at; i < at + kPinBytes; i++) {
    if (data[i] == 0xFF) break;
    if (data[i] < '0' || data[i] > '9') return false;
    out += (char)data[i];
  }
  for (size_t i = at + out.size(); i < at + kPinBytes; i++)
    if (data[i] != 0xFF) return false;
  return out.size() >= 4;
}

Bytes pin_answer(const Record &st, PinCheck r, bool puk) {
  switch (r) {
    case PinCheck::kOk: return sw(kSwOk);
    case PinCheck::kWrong: return retries(st, puk);
    case PinCheck::kBlocked:
    case PinCheck::kPermanentlyBlocked: return sw(kSwBlocked);
  }
  return sw(kSwBlocked);
}

}  // namespace

Bytes imsi_file(const std::string &imsi) {
  // The length byte, then the digits behind the parity nibble (9 for an
  // odd count), 0xF filling the last byte.
  std::vector<uint8_t> nib = {(uint8_t)(imsi.size() % 2 ? 9 : 1)};
  for (char c : imsi) nib.push_back((uint8_t)(c - '0'));
  if (nib.size() % 2) nib.push_back(0xF);
  Bytes f = {(uint8_t)(nib.size() / 2)};
  for (size_t i = 0; i < nib.size(); i += 2) f.push_back((uint8_t)(nib[i] | nib[i + 1] << 4));
  f.resize(9, 0xFF);
  return f;
}

Bytes iccid_file(const std::string &iccid) { return bcd(iccid, 10); }

PinCheck check_pin(Record &st, const std::string &pin) {
  if (st.sim.puk_left <= 0) return PinCheck::kPermanentlyBlocked;
  if (st.sim.pin_left <= 0) return PinCheck::kBlocked;
  if (pin != st.sim.pin) {
    st.sim.pin_left--;
    modem_state::profile_save();
    return PinCheck::kWrong;
  }
  st.sim.pin_left = modem_state::kPinTries;
  modem_state::profile_save();
  return PinCheck::kOk;
}

PinCheck unblock_pin(Record &st, const std::string &puk, const std::string &new_pin) {
  if (st.sim.puk_left <= 0) return PinCheck::kPermanentlyBlocked;
  if (puk != st.sim.puk) {
    st.sim.puk_left--;
    modem_state::profile_save();
    return st.sim.puk_left <= 0 ? PinCheck::kPermanentlyBlocked : PinCheck::kWrong;
  }
  st.sim.pin = new_pin;
  st.sim.pin_left = modem_state::kPinTries;
  st.sim.puk_left = modem_state::kPukTries;
  modem_state::profile_save();
  return PinCheck::kOk;
}

uint16_t select_path(Record &st, Channel &ch, const Bytes &path, uint16_t fid) {
  ch = Channel{};
  if (path.size() % 2) return kSwWrongLength;
  size_t at = 0;
  if (path.size() >= 2 && path[0] == 0x3F && path[1] == 0x00) at = 2;
  for (; at < path.size(); at += 2) {
    const uint16_t d = (uint16_t)(path[at] << 8 | path[at + 1]);
    if (!is_df(d)) return kSwNotFound;
    select_fid(ch, d);
  }
  if (path.empty() && !is_df(fid)) {
    const File *f = find_file(fid);
    if (!f) return kSwNotFound;
    ch.df = f->parent;
  }
  const uint16_t rc = select_fid(ch, fid);
  if (rc == kSwOk) ch.pending = fcp(st, ch.ef ? ch.ef : ch.df);
  return rc;
}

Bytes run_apdu(Record &st, Channel &ch, const Bytes &cmd) {
  if (cmd.size() < 4) return sw(kSwWrongLength);
  const uint8_t cla = cmd[0], ins = cmd[1], p1 = cmd[2], p2 = cmd[3];
  // Case 1: the header alone; case 2: P3 is Le; cases 3 and 4: P3 is Lc
  // and its data follow (a trailing Le byte of case 4 is allowed).
  Bytes data;
  uint32_t le = 0;
  const uint8_t p3 = cmd.size() >= 5 ? cmd[4] : 0;
  if (cmd.size() > 5) {
    if (cmd.size() != 5u + p3 && cmd.size() != 6u + p3) return sw(kSwWrongLength);
    data.assign(cmd.begin() + 5, cmd.begin() + 5 + p3);
  } else {
    le = p3;
  }
  if ((cla & 0x03) != 0) return sw(kSwChannelUnsupported);
  if ((cla & 0xFC) != kClaIso && (cla & 0xFC) != kClaProprietary) return sw(kSwClaUnknown);
  // Commands that take data refuse a P3 with none behind it, the others
  // refuse data (VERIFY and UNBLOCK PIN take data or none at all).
  const bool takes_data = ins == kInsSelect || ins == kInsUpdateBinary || ins == kInsVerify || ins == kInsUnblock;
  if (takes_data && data.empty() && p3 != 0) return sw(kSwWrongLength);
  if (!takes_data && !data.empty()) return sw(kSwWrongLength);
  ch.pending = ins == kInsGetResponse ? ch.pending : Bytes{};
  switch (ins) {
    case kInsSelect:
      return do_select(st, ch, p1, p2, data);
    case kInsStatus: {
      if (p1 != 0x00 || (p2 != 0x00 && p2 != 0x01 && p2 != 0x0C)) return sw(kSwWrongP1P2);
      if (p2 == 0x0C) return sw(kSwOk);
      const Bytes status = p2 == 0x01 ? (ch.df == kAdf ? kUsimAid : Bytes{}) : fcp(st, ch.df);
      return answer_with_length(status, le, false);
    }
    case kInsGetResponse: {
      if (p1 != 0 || p2 != 0) return sw(kSwWrongP1P2);
      if (ch.pending.empty()) return sw(kSwNoResponse);
      const Bytes r = ch.pending;
      const Bytes out = answer_with_length(r, le, true);
      if (out.size() > 2) ch.pending.clear();
      return out;
    }
    case kInsReadBinary:
    case kInsUpdateBinary: {
      const bool write = ins == kInsUpdateBinary;
      if (p1 & 0x80) return sw(kSwWrongP1P2);  // short file ids are not offered
      if (const uint16_t e = ef_check(st, ch, write, false)) return sw(e);
      const uint32_t offset = (uint32_t)(p1 << 8 | p2);
      if (write) {
        std::vector<uint8_t> *f = writable(st, ch.ef);
        if (offset + data.size() > f->size()) return sw(kSwWrongParams);
        std::copy(data.begin(), data.end(), f->begin() + offset);
        return sw(kSwOk);
      }
      const Bytes f = content(st, ch.ef);
      if (offset >= f.size()) return sw(kSwWrongParams);
      const uint32_t want = le == 0 ? 256 : le;
      const uint32_t n = std::min<uint32_t>(want, (uint32_t)f.size() - offset);
      Bytes out(f.begin() + offset, f.begin() + offset + n);
      return sw(n < want && le != 0 ? kSwEndOfFile : kSwOk, out);
    }
    case kInsReadRecord: {
      if (const uint16_t e = ef_check(st, ch, false, true)) return sw(e);
      if (p2 != 0x04) return sw(kSwWrongP1P2);  // absolute record numbers only
      const File *f = find_file(ch.ef);
      const Bytes all = content(st, ch.ef);
      const size_t count = all.size() / f->record;
      if (p1 == 0 || p1 > count) return sw(kSwRecordNotFound);
      const Bytes rec(all.begin() + (long)((p1 - 1) * f->record), all.begin() + (long)(p1 * f->record));
      return answer_with_length(rec, le, true);
    }
    case kInsVerify:
    case kInsUnblock: {
      const bool puk = ins == kInsUnblock;
      if (p1 != 0x00 || p2 != kPin1) return sw(p2 == kPin1 ? kSwWrongP1P2 : kSwRefNotFound);
      if (data.empty()) return retries(st, puk);
      if (data.size() != (puk ? 2 : 1) * kPinBytes) return sw(kSwWrongLength);
      std::string first, second;
      if (!pin_of(data, 0, first) || (puk && !pin_of(data, kPinBytes, second))) return sw(kSwWrongParams);
      if (puk) {
        const PinCheck r = unblock_pin(st, first, second);
        if (r == PinCheck::kOk) st.sim_verified = true;
        return pin_answer(st, r, true);
      }
      const PinCheck r = check_pin(st, first);
      if (r == PinCheck::kOk) st.sim_verified = true;
      return pin_answer(st, r, false);
    }
    default:
      return sw(kSwInsUnknown);
  }
}

}  // namespace modem_card
