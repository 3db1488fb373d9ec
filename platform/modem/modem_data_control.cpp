// Control-socket sub-commands of the data calls (modem/modem_data.h):
//   modem call list
//   modem call drop <apn> [v4|v6|nonip] [<type> <reason>]
//   modem call addr <apn> v4|v6 <addr>/<len> gw <addr> dns <addr> [<addr>] [mtu <n>]
//   modem call traffic <apn> <tx> <rx> [v4|v6]   packets of 100 bytes each way
//   modem call nonip <apn> <hex>   non-IP data to the APN's non-IP call
//   modem apn refuse <apn> <type> <reason> | accept <apn> | link <apn> <1-4|0>
// An APN given as "-" is the empty (default) APN.
#include <string>
#include <vector>

#include "modem/modem_control.h"
#include "modem/modem_data.h"
#include "modem_internal.h"

namespace {

using Args = std::vector<std::string>;

std::string apn_of(const std::string &a) { return a == "-" ? "" : a; }

bool family(const std::string &w, modem_data::Family &f) {
  if (w == "v4") f = modem_data::kV4;
  else if (w == "v6") f = modem_data::kV6;
  else if (w == "nonip") f = modem_data::kNonIp;
  else return false;
  return true;
}

bool u32(const std::string &w, uint32_t &out) {
  long v = 0;
  if (!modem_control::parse_int(w, 0, 0x7FFFFFFF, v)) return false;
  out = (uint32_t)v;
  return true;
}

// An even number of hexadecimal digits.
bool hex_bytes(const std::string &w, std::vector<uint8_t> &out) {
  if (w.empty() || w.size() % 2) return false;
  auto nib = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; };
  for (size_t i = 0; i < w.size(); i += 2) {
    const int hi = nib(w[i]), lo = nib(w[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back((uint8_t)(hi << 4 | lo));
  }
  return true;
}

constexpr uint32_t kDropType = 6, kDropReason = 36;  // network: regular deactivation

std::string call(const Args &a, std::string &error) {
  const std::string sub = a.empty() ? "" : a[0];
  if (sub == "list" && a.size() == 1) return modem_data::list_json();
  if (sub == "drop" && a.size() >= 2 && a.size() <= 5) {
    unsigned mask = 7;
    size_t i = 2;
    modem_data::Family f;
    if (a.size() > i && family(a[i], f)) {
      mask = 1u << f;
      i++;
    }
    uint32_t type = kDropType, reason = kDropReason;
    if (a.size() == i + 2 && u32(a[i], type) && u32(a[i + 1], reason)) i += 2;
    if (i == a.size()) {
      if (modem_data::drop(apn_of(a[1]), mask, type, reason) != 0) error = "no such call up";
      return "";
    }
  }
  if (sub == "addr" && a.size() >= 8 && a[4] == "gw" && a[6] == "dns") {
    modem_data::Family f;
    std::vector<std::string> dns = {a[7]};
    size_t i = 8;
    if (a.size() > i && a[i] != "mtu") dns.push_back(a[i++]);
    uint32_t mtu = 0;
    if (a.size() == i + 2 && a[i] == "mtu" && u32(a[i + 1], mtu)) i += 2;
    if (i == a.size() && family(a[2], f)) {
      modem_data::set_addr(apn_of(a[1]), f, a[3], a[5], dns, mtu, error);
      return "";
    }
  }
  if (sub == "traffic" && (a.size() == 4 || a.size() == 5)) {
    uint32_t tx = 0, rx = 0;
    modem_data::Family f = modem_data::kV4;
    if (u32(a[2], tx) && u32(a[3], rx) && (a.size() == 4 || family(a[4], f))) {
      if (modem_data::traffic(apn_of(a[1]), f, tx, rx) != 0) error = "no such call up";
      return "";
    }
  }
  if (sub == "nonip" && a.size() == 3) {
    std::vector<uint8_t> data;
    if (hex_bytes(a[2], data)) {
      const int n = modem_data::nonip_data(apn_of(a[1]), data, error);
      return n > 0 ? "\"clients\":" + std::to_string(n) : "";
    }
  }
  error = "usage: modem call list | drop <apn> [v4|v6|nonip] [<type> <reason>] | addr <apn> v4|v6 <addr>/<len> gw "
          "<addr> dns <addr> [<addr>] [mtu <n>] | traffic <apn> <tx> <rx> [v4|v6] | nonip <apn> <hex>";
  return "";
}

std::string apn(const Args &a, std::string &error) {
  const std::string sub = a.empty() ? "" : a[0];
  uint32_t type = 0, reason = 0;
  long link = 0;
  if (sub == "refuse" && a.size() == 4 && u32(a[2], type) && u32(a[3], reason)) {
    modem_data::refuse_apn(apn_of(a[1]), type, reason);
    return "";
  }
  if (sub == "accept" && a.size() == 2) {
    modem_data::accept_apn(apn_of(a[1]));
    return "";
  }
  if (sub == "link" && a.size() == 3 && modem_control::parse_int(a[2], 0, modem_data::kLinks, link)) {
    modem_data::pin_link(apn_of(a[1]), (int)link);
    return "";
  }
  error = "usage: modem apn refuse <apn> <type> <reason> | accept <apn> | link <apn> <1-4|0>";
  return "";
}

}  // namespace

namespace modem_internal {

void data_control_register() {
  modem_control::add("call", "list | drop | addr | traffic | nonip (data calls)", call);
  modem_control::add("apn", "refuse <apn> <type> <reason> | accept <apn> | link <apn> <n>", apn);
}

}  // namespace modem_internal
