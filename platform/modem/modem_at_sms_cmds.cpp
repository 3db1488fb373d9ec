// The short-message commands a host's SMS tool uses, over the message
// store of the short-message service (modem_sms.h): +CMGL, +CMGR, +CMGS,
// +CMGW, +CMGD and +CMSS, in PDU mode (+CMGF=0, hexadecimal PDUs with the
// service centre first) and text mode (+CMGF=1, the GSM default alphabet
// for the printable ASCII characters). The card's storage "SM" is storage
// 0 of the service; AT indexes count from 1 (index i is the service's
// storage index i - 1).
//
// +CMGS and +CMGW end their line with the prompt "> ": what the host
// types next, up to Ctrl-Z, is the message (ESC cancels it, answering OK).
// The prompt's state is the channel's, under the state lock; the channel
// glue hands each byte of the channel to sms_prompt_byte while a prompt is
// open.
//
// Errors are +CMS ERROR codes: 302 not allowed (a received message to
// send), 304 a PDU that is no SMS-SUBMIT or whose length is not the one
// given, 305 a bad text-mode parameter, 321 an index with no message, 322
// a full storage, 331 no network to send on.
#include <array>
#include <cctype>
#include <string>
#include <vector>

#include "modem_at_cmd.h"
#include "modem_sms.h"
#include "wms_service_v01.h"

namespace modem_at::cmd {

namespace {

constexpr int kCmsNotAllowed = kCms + 302;
constexpr int kCmsBadPdu = kCms + 304;
constexpr int kCmsBadText = kCms + 305;
constexpr int kCmsBadIndex = kCms + 321;
constexpr int kCmsFull = kCms + 322;
constexpr int kCmsNoNetwork = kCms + 331;

constexpr char kCtrlZ = 0x1A, kEsc = 0x1B;
constexpr size_t kPromptMax = 2 * WMS_SEND_PDU_MAX_V01 + 2;  // what a prompt keeps; more is a bad message

constexpr uint32_t kCard = WMS_STORAGE_CARD_V01;

// The prompt of one channel.
struct Prompt {
  bool open = false;
  bool write = false;      // +CMGW (store) rather than +CMGS (send)
  int length = 0;          // PDU mode: the TPDU's bytes
  uint32_t tag = WMS_TAG_MO_NOT_SENT_V01;
  std::string address;     // text mode: the destination
  std::string typed;
  bool overflow = false;
};
std::array<Prompt, 8> g_prompt;

// <stat> of 27.005 and the service's tags.
uint32_t tag_of_stat(int stat) {
  static constexpr uint32_t kTags[] = {WMS_TAG_MT_NOT_READ_V01, WMS_TAG_MT_READ_V01, WMS_TAG_MO_NOT_SENT_V01,
                                       WMS_TAG_MO_SENT_V01};
  return kTags[stat];
}
int stat_of_tag(uint32_t tag) {
  switch (tag) {
    case WMS_TAG_MT_NOT_READ_V01: return 0;
    case WMS_TAG_MT_READ_V01: return 1;
    case WMS_TAG_MO_NOT_SENT_V01: return 2;
    default: return 3;
  }
}
const char *stat_text(int stat) {
  static constexpr const char *kTexts[] = {"REC UNREAD", "REC READ", "STO UNSENT", "STO SENT", "ALL"};
  return kTexts[stat];
}
int stat_from_text(const std::string &t) {
  for (int i = 0; i <= 4; i++)
    if (upper(t) == stat_text(i)) return i;
  return -1;
}

// ---- text mode: the GSM default alphabet for printable ASCII --------------
uint8_t to_gsm(char c) {
  switch (c) {
    case '@': return 0x00;
    case '$': return 0x02;
    case '_': return 0x11;
    default: return static_cast<uint8_t>(c) & 0x7F;
  }
}
char from_gsm(uint8_t g) {
  switch (g) {
    case 0x00: return '@';
    case 0x02: return '$';
    case 0x11: return '_';
    default: return g >= 0x20 && g < 0x7F ? static_cast<char>(g) : '?';
  }
}

// A semi-octet address: length in digits, type, swapped digits.
void put_address(std::vector<uint8_t> &p, const std::string &number) {
  const bool intl = !number.empty() && number[0] == '+';
  const std::string d = intl ? number.substr(1) : number;
  p.push_back(static_cast<uint8_t>(d.size()));
  p.push_back(intl ? 0x91 : 0x81);
  for (size_t i = 0; i < d.size(); i += 2) {
    const uint8_t lo = static_cast<uint8_t>(d[i] - '0');
    const uint8_t hi = i + 1 < d.size() ? static_cast<uint8_t>(d[i + 1] - '0') : 0xF;
    p.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
}
std::string get_address(const std::vector<uint8_t> &p, size_t &i) {
  if (i + 2 > p.size()) return "";
  const size_t digits = p[i];
  const bool intl = p[i + 1] == 0x91;
  i += 2;
  std::string out = intl ? "+" : "";
  for (size_t k = 0; k < digits && i + k / 2 < p.size(); k++) {
    const uint8_t b = p[i + k / 2];
    const uint8_t d = k % 2 ? b >> 4 : b & 0xF;
    if (d <= 9) out += static_cast<char>('0' + d);
  }
  i += (digits + 1) / 2;
  return out;
}

// An SMS-SUBMIT of the text (no service centre given, no validity).
std::vector<uint8_t> submit_of_text(const std::string &da, const std::string &text) {
  std::vector<uint8_t> p{0x00, 0x01, 0x00};
  put_address(p, da);
  p.push_back(0x00);  // protocol identifier
  p.push_back(0x00);  // default alphabet
  p.push_back(static_cast<uint8_t>(text.size()));
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    acc |= static_cast<uint32_t>(to_gsm(c)) << bits;
    bits += 7;
    while (bits >= 8) {
      p.push_back(static_cast<uint8_t>(acc));
      acc >>= 8;
      bits -= 8;
    }
  }
  if (bits) p.push_back(static_cast<uint8_t>(acc));
  return p;
}

// Text mode's view of a stored message: its other party and text (the
// default alphabet unpacked, other codings as hexadecimal).
void text_view(const std::vector<uint8_t> &p, std::string &party, std::string &text) {
  party.clear();
  text.clear();
  if (p.empty()) return;
  size_t i = 1u + p[0];
  if (i >= p.size()) return;
  const uint8_t fo = p[i++];
  const bool submit = (fo & 3) == 1;
  if (submit) i++;  // message reference
  party = get_address(p, i);
  if (i + 2 > p.size()) return;
  const uint8_t dcs = p[i + 1];
  i += 2;
  if (submit) {
    const uint8_t vpf = (fo >> 3) & 3;
    i += vpf == 2 ? 1 : vpf ? 7 : 0;
  } else {
    i += 7;
  }
  if (i >= p.size()) return;
  const size_t udl = p[i++];
  if ((dcs & 0x0C) != 0 || (dcs & 0xC0) != 0) {
    text = modem_sms::hex(p.data() + i, std::min(udl, p.size() - i));
    return;
  }
  for (size_t k = 0; k < udl; k++) {
    const size_t bit = k * 7, at = i + bit / 8;
    if (at >= p.size()) break;
    uint32_t v = p[at];
    if (at + 1 < p.size()) v |= static_cast<uint32_t>(p[at + 1]) << 8;
    text += from_gsm(static_cast<uint8_t>((v >> (bit % 8)) & 0x7F));
  }
}

size_t tpdu_length(const std::vector<uint8_t> &p) { return p.empty() ? 0 : p.size() - std::min<size_t>(p.size(), 1u + p[0]); }

// The message at an AT index of the card, or null.
modem_state::Record::StoredSms *at_index(Ctx &c, const std::string &v, uint32_t *storage_index = nullptr) {
  int n = 0;
  if (!to_int(v, n) || n < 1) return nullptr;
  auto &box = c.st.sms.box[kCard];
  auto it = box.find(static_cast<uint32_t>(n - 1));
  if (it == box.end()) return nullptr;
  if (storage_index) *storage_index = it->first;
  return &it->second;
}

void show(Ctx &c, const char *cmd, const std::string &head, const modem_state::Record::StoredSms &m) {
  const int stat = stat_of_tag(m.tag);
  if (c.s.cmgf == 0) {
    c.info.push_back(std::string(cmd) + head + std::to_string(stat) + ",," + std::to_string(tpdu_length(m.pdu)));
    c.info.push_back(modem_sms::hex(m.pdu.data(), m.pdu.size()));
    return;
  }
  std::string party, text;
  text_view(m.pdu, party, text);
  c.info.push_back(std::string(cmd) + head + q(stat_text(stat)) + "," + q(party) + ",");
  c.info.push_back(text);
}

int open_prompt(Ctx &c, const std::vector<std::string> &a, bool write) {
  Prompt p;
  p.write = write;
  if (c.s.cmgf == 0) {
    int stat = 2;
    if (a.empty() || a.size() > 2 || !to_int(a[0], p.length) || p.length < 1 ||
        p.length > static_cast<int>(WMS_SEND_PDU_MAX_V01) || (a.size() == 2 && (!to_int(a[1], stat) || stat < 0 || stat > 3)))
      return kCmsBadPdu;
    p.tag = tag_of_stat(stat);
  } else {
    std::string da;
    if (a.empty() || a.size() > 3 || !unquote(a[0], da) || da.empty() ||
        da.find_first_not_of("0123456789", da[0] == '+' ? 1 : 0) != std::string::npos || da.size() > 21)
      return kCmsBadText;
    p.address = da;
  }
  if (c.ch >= g_prompt.size()) return kCmsNotAllowed;
  p.open = true;
  g_prompt[c.ch] = p;
  return kPrompt;
}

// The message typed at a prompt: sent or stored.
std::string finish(uint32_t ch, const Prompt &p) {
  State &st = state();
  Settings &s = st.ch[ch];
  std::vector<uint8_t> pdu;
  int rc = kOk;
  std::string info;
  if (p.overflow) {
    rc = s.cmgf ? kCmsBadText : kCmsBadPdu;
  } else if (s.cmgf == 0) {
    if (!modem_sms::unhex(p.typed, pdu, WMS_SEND_PDU_MAX_V01) || tpdu_length(pdu) != static_cast<size_t>(p.length) ||
        (pdu.size() > 0 && 1u + pdu[0] > pdu.size()) ||
        !(modem_sms::submit_ok(pdu.data(), static_cast<uint32_t>(pdu.size())) ||
          (p.write && modem_sms::deliver_ok(pdu.data(), static_cast<uint32_t>(pdu.size())))))
      rc = kCmsBadPdu;
  } else if (p.typed.size() > 160) {
    rc = kCmsBadText;
  } else {
    pdu = submit_of_text(p.address, p.typed);
  }
  if (rc == kOk && p.write) {
    uint32_t index = 0;
    if (!modem_sms::put(st, kCard, {p.tag, WMS_FORMAT_GW_PP_V01, pdu}, index)) rc = kCmsFull;
    else info = "+CMGW: " + std::to_string(index + 1);
  } else if (rc == kOk) {
    const uint16_t ref = modem_sms::send(st, pdu.data(), static_cast<uint32_t>(pdu.size()));
    if (ref == 0) rc = kCmsNoNetwork;
    else info = "+CMGS: " + std::to_string(ref);
  }
  std::string out = rc == kOk ? frame_info(s, info) : "";
  return out + final_text(s, rc);
}

}  // namespace

void sms_prompt_close(uint32_t ch) {
  std::lock_guard<std::recursive_mutex> l(state().m);
  if (ch < g_prompt.size()) g_prompt[ch] = Prompt{};
}

bool sms_prompt_open(uint32_t ch) {
  std::lock_guard<std::recursive_mutex> l(state().m);
  return ch < g_prompt.size() && g_prompt[ch].open;
}

bool sms_prompt_byte(uint32_t ch, char b, std::string &out) {
  std::lock_guard<std::recursive_mutex> l(state().m);
  if (ch >= g_prompt.size() || !g_prompt[ch].open) return false;
  Prompt &p = g_prompt[ch];
  if (b == kEsc) {
    p = Prompt{};
    out = final_text(state().ch[ch], kOk);
    return true;
  }
  if (b == kCtrlZ) {
    const Prompt done = p;
    p = Prompt{};
    out = finish(ch, done);
    return true;
  }
  if (b == '\r' || b == '\n') {
    // Text mode keeps line breaks in the message; PDU mode has none.
    if (state().ch[ch].cmgf == 1 && b == '\r') p.typed += '\n';
    return false;
  }
  if (p.typed.size() >= kPromptMax) p.overflow = true;
  else p.typed += b;
  return false;
}

int cmd_cmgs(Ctx &c, Form f, const std::vector<std::string> &a) {
  if (f == Form::kTest) return kOk;
  if (f != Form::kSet) return kError;
  return open_prompt(c, a, false);
}

int cmd_cmgw(Ctx &c, Form f, const std::vector<std::string> &a) {
  if (f == Form::kTest) return kOk;
  if (f != Form::kSet) return kError;
  return open_prompt(c, a, true);
}

int cmd_cmgr(Ctx &c, Form f, const std::vector<std::string> &a) {
  if (f == Form::kTest) return kOk;
  if (f != Form::kSet || a.size() != 1) return kError;
  auto *m = at_index(c, a[0]);
  if (!m) return kCmsBadIndex;
  show(c, "+CMGR: ", "", *m);
  if (m->tag == WMS_TAG_MT_NOT_READ_V01) m->tag = WMS_TAG_MT_READ_V01;
  return kOk;
}

int cmd_cmgl(Ctx &c, Form f, const std::vector<std::string> &a) {
  if (f == Form::kTest) {
    c.info.push_back(c.s.cmgf ? "+CMGL: (\"REC UNREAD\",\"REC READ\",\"STO UNSENT\",\"STO SENT\",\"ALL\")"
                              : "+CMGL: (0-4)");
    return kOk;
  }
  int stat = 0;
  if (f == Form::kSet) {
    std::string t;
    if (a.size() != 1) return kError;
    if (c.s.cmgf == 0 ? !to_int(a[0], stat) || stat < 0 || stat > 4 : !unquote(a[0], t) || (stat = stat_from_text(t)) < 0)
      return c.s.cmgf ? kCmsBadText : kCmsBadPdu;
  } else if (f != Form::kExec) {
    return kError;
  }
  for (auto &[index, m] : c.st.sms.box[kCard]) {
    if (stat != 4 && stat_of_tag(m.tag) != stat) continue;
    show(c, "+CMGL: ", std::to_string(index + 1) + ",", m);
    if (m.tag == WMS_TAG_MT_NOT_READ_V01) m.tag = WMS_TAG_MT_READ_V01;
  }
  return kOk;
}

int cmd_cmgd(Ctx &c, Form f, const std::vector<std::string> &a) {
  if (f == Form::kTest) {
    std::string line = "+CMGD: (";
    bool first = true;
    for (const auto &[index, m] : c.st.sms.box[kCard]) {
      line += (first ? "" : ",") + std::to_string(index + 1);
      first = false;
    }
    c.info.push_back(line + "),(0-4)");
    return kOk;
  }
  int flag = 0;
  if (f != Form::kSet || a.empty() || a.size() > 2 || (a.size() == 2 && (!to_int(a[1], flag) || flag < 0 || flag > 4)))
    return kError;
  auto &box = c.st.sms.box[kCard];
  if (flag == 0) {
    uint32_t index = 0;
    if (!at_index(c, a[0], &index)) return kCmsBadIndex;
    box.erase(index);
    return kOk;
  }
  // 1 read ones, 2 and the sent, 3 and the unsent, 4 all.
  for (auto it = box.begin(); it != box.end();) {
    const int stat = stat_of_tag(it->second.tag);
    const bool gone = flag == 4 || stat == 1 || (flag >= 2 && stat == 3) || (flag >= 3 && stat == 2);
    it = gone ? box.erase(it) : std::next(it);
  }
  return kOk;
}

int cmd_cmss(Ctx &c, Form f, const std::vector<std::string> &a) {
  if (f == Form::kTest) return kOk;
  if (f != Form::kSet || a.empty() || a.size() > 3) return kError;
  auto *m = at_index(c, a[0]);
  if (!m) return kCmsBadIndex;
  if (!modem_sms::submit_ok(m->pdu.data(), static_cast<uint32_t>(m->pdu.size()))) return kCmsNotAllowed;
  const uint16_t ref = modem_sms::send(c.st, m->pdu.data(), static_cast<uint32_t>(m->pdu.size()));
  if (ref == 0) return kCmsNoNetwork;
  m->tag = WMS_TAG_MO_SENT_V01;
  c.info.push_back("+CMSS: " + std::to_string(ref));
  return kOk;
}

bool urc_wanted(const Settings &s, const std::string &urc) {
  if (urc.rfind("+CMTI: ", 0) == 0) return s.cnmi[0] != 0 && s.cnmi[1] != 0;
  if (urc.rfind("+CMT: ", 0) == 0) return s.cnmi[0] != 0 && s.cnmi[1] >= 2;
  if (urc.rfind("+CGEV: ", 0) == 0) return s.cgerep != 0;
  return true;
}

}  // namespace modem_at::cmd
