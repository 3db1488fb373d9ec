// The character sets of +CSCS: the modem's texts towards the host and the
// host's text parameters back (modem_at_cmd.h).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "modem_at_cmd.h"

namespace modem_at::cmd {
namespace {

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

}  // namespace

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

}  // namespace modem_at::cmd
