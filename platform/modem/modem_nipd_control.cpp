// Control-socket words of the stand-in's non-IP data and application
// locks:
//   modem nipd                    the uplink blocks this processor sent, oldest first,
//                                 each with its data in hex and its release assistance
//   modem nipd <apn> <hex>        a downlink block to the APN's non-IP call
//   modem applock                 the #SGACTAPPSEN owners and whether #SSLAPPSEN locks
//   modem applock ssl 0|1         #SSLAPPSEN answers LOCKED (1) or OK (0)
#include <string>
#include <vector>

#include "modem/modem_control.h"
#include "modem/modem_data.h"
#include "modem_internal.h"
#include "modem_state.h"

namespace {

using Args = std::vector<std::string>;

std::string hex(const std::vector<uint8_t> &b) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t c : b) {
    s += kHex[c >> 4];
    s += kHex[c & 0xF];
  }
  return s;
}

bool parse_hex(const std::string &w, std::vector<uint8_t> &out) {
  if (w.empty() || w.size() % 2) return false;
  auto nib = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  for (size_t i = 0; i < w.size(); i += 2) {
    const int hi = nib(w[i]), lo = nib(w[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back((uint8_t)(hi << 4 | lo));
  }
  return true;
}

// The release assistance as the two flag bytes carry it: both set is the
// "no more data" indication (2), none is none.
int rai_of(const modem_data::NipdSend &s) { return s.flag1 && s.flag2 ? 2 : s.flag1 ? 1 : 0; }

std::string nipd(const Args &a, std::string &error) {
  if (a.empty()) {
    std::string out = "[";
    for (const auto &s : modem_data::nipd_sent())
      out += std::string(out.size() > 1 ? "," : "") + "{\"len\":" + std::to_string(s.len) + ",\"data\":\"" + hex(s.data) +
             "\",\"rai\":" + std::to_string(rai_of(s)) + "}";
    return out + "]";
  }
  std::vector<uint8_t> data;
  if (a.size() == 2 && parse_hex(a[1], data)) {
    modem_data::nonip_data(a[0] == "-" ? "" : a[0], data, error);
    return "";
  }
  error = "usage: modem nipd [<apn> <hex>]";
  return "";
}

std::string applock(const Args &a, std::string &error) {
  modem_state::Record &st = modem_state::record();
  std::lock_guard<std::recursive_mutex> l(st.m);
  long v = 0;
  if (a.size() == 2 && a[0] == "ssl" && modem_control::parse_int(a[1], 0, 1, v)) {
    st.net.ssl_locked = (int)v;
    return "";
  }
  if (!a.empty()) {
    error = "usage: modem applock [ssl 0|1]";
    return "";
  }
  std::string out = "{\"sgact\":{";
  bool first = true;
  for (const auto &kv : st.net.appsen) {
    out += std::string(first ? "" : ",") + "\"" + std::to_string(kv.first) + "\":" + std::to_string(kv.second);
    first = false;
  }
  return out + "},\"ssl_locked\":" + std::to_string(st.net.ssl_locked) + "}";
}

}  // namespace

namespace modem_internal {

void nipd_control_register() {
  modem_control::add("nipd", "[<apn> <hex>] (non-IP blocks up; one down)", nipd);
  modem_control::add("applock", "[ssl 0|1]", applock);
}

}  // namespace modem_internal
