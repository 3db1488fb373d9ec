// The modem's radio commands that have no messaging form, over the state
// record's radio part: #BND and #IOTBND (LTE bands), #EARFCNBAND (band of a
// channel, channels of bands), #EARFCNLOCK, #WS46 and +WS46, #BSRCFG, and
// the commands the applications side sends about contexts it owns
// (#GETDEFCID, #SGACTAPPSEN, #SSLAPPSEN).
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "modem_at_internal.h"

namespace modem_at {

namespace {

constexpr int kOk = 0, kError = -1, kCmeInvalidParam = 50;
constexpr int kExec = 0, kRead = 1, kTest = 2, kSet = 3;

bool number(const std::string &v, long long &out, bool hex = false) {
  if (v.empty() || v.size() > 20) return false;
  for (char c : v)
    if (!(hex ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c))))
      return false;
  out = std::stoll(v, nullptr, hex ? 16 : 10);
  return true;
}

std::string u64(uint64_t v) { return std::to_string(v); }

// The E-UTRA band of a downlink channel (a few bands of the tables).
int band_of(long long earfcn) {
  struct Range {
    int band, lo, hi;
  } const kBands[] = {{1, 0, 599}, {2, 600, 1199}, {3, 1200, 1949}, {4, 1950, 2399}, {5, 2400, 2649},
                      {8, 3450, 3799}, {12, 5010, 5179}, {13, 5180, 5279}, {20, 6150, 6449}, {28, 9210, 9659}};
  for (const Range &r : kBands)
    if (earfcn >= r.lo && earfcn <= r.hi) return r.band;
  return 0;
}

int first_channel(int band, bool last) {
  struct Range {
    int band, lo, hi;
  } const kBands[] = {{1, 0, 599}, {2, 600, 1199}, {3, 1200, 1949}, {4, 1950, 2399}, {5, 2400, 2649},
                      {8, 3450, 3799}, {12, 5010, 5179}, {13, 5180, 5279}, {20, 6150, 6449}, {28, 9210, 9659}};
  for (const Range &r : kBands)
    if (r.band == band) return last ? r.hi : r.lo;
  return -1;
}

}  // namespace

int net_command(const std::string &name, int form, const std::vector<std::string> &a, State &st,
                std::vector<std::string> &info) {
  modem_state::Net &n = st.net;
  long long v = 0, w = 0;
  if (name == "#BND") {
    if (form == kTest) {
      info.push_back("#BND: (0-3),(0-7),(0-4294967295),(0),(0-15)");
      return kOk;
    }
    if (form != kRead) return kCmeInvalidParam;
    info.push_back("#BND: " + u64(n.bnd[0]) + "," + u64(n.bnd[1]) + "," + u64(n.bnd[2]) + "," + u64(n.bnd[3]) + "," +
                   u64(n.bnd[4]));
    return kOk;
  }
  if (name == "#IOTBND") {
    if (form == kTest) {
      info.push_back("#IOTBND: (0-1048575),(0),(0-1048575),(0)");
      return kOk;
    }
    if (form != kRead) return kCmeInvalidParam;
    info.push_back("#IOTBND: " + u64(n.iotbnd[0]) + "," + u64(n.iotbnd[1]) + "," + u64(n.iotbnd[2]) + "," +
                   u64(n.iotbnd[3]));
    return kOk;
  }
  if (name == "#EARFCNBAND") {
    if (form != kSet || a.empty() || !number(a[0], v)) return kCmeInvalidParam;
    if (v == 0 && a.size() == 2 && number(a[1], w)) {
      const int b = band_of(w);
      if (b == 0) return kCmeInvalidParam;
      info.push_back("#EARFCNBAND: " + std::to_string(b));
      return kOk;
    }
    if (v == 1 && a.size() == 3 && number(a[1], v) && number(a[2], w)) {
      const int lo = first_channel((int)v, false), hi = first_channel((int)w, true);
      if (lo < 0 || hi < 0) return kCmeInvalidParam;
      info.push_back("#EARFCNBAND: " + std::to_string(lo) + "," + std::to_string(hi));
      return kOk;
    }
    return kCmeInvalidParam;
  }
  if (name == "#EARFCNLOCK") {
    if (form == kRead) {
      char b[48];
      std::snprintf(b, sizeof b, "#EARFCNLOCK: %d,%x", n.earfcn_lock_mode, n.earfcn_lock);
      info.push_back(b);
      return kOk;
    }
    if (form != kSet || a.size() != 2 || !number(a[0], v) || v > 1 || !number(a[1], w, true) || w > 0xFFFF)
      return kCmeInvalidParam;
    n.earfcn_lock_mode = (int)v;
    n.earfcn_lock = (int)w;
    return kOk;
  }
  if (name == "#WS46" || name == "+WS46") {
    const bool own = name == "#WS46";
    // The radio technologies the module offers (27.007's +WS46 values):
    // E-UTRAN only (LTE-M and NB-IoT), GSM only, GSM and E-UTRAN.
    static constexpr long long kOffered[] = {12, 28, 30};
    if (form == kTest) {
      info.push_back(own ? "#WS46: (0-3)" : "+WS46: (12,28,30)");
      return kOk;
    }
    if (form == kRead) {
      info.push_back(name + ": " + std::to_string(own ? n.own_ws46 : n.ws46));
      return kOk;
    }
    if (form != kSet || a.size() != 1 || !number(a[0], v)) return kCmeInvalidParam;
    if (own ? v > 3 : std::find(std::begin(kOffered), std::end(kOffered), v) == std::end(kOffered))
      return kCmeInvalidParam;
    (own ? n.own_ws46 : n.ws46) = (int)v;
    return kOk;
  }
  if (name == "#BSRCFG") {
    if (form != kSet || a.empty() || !number(a[0], v)) return kCmeInvalidParam;
    if (v == 0 && a.size() == 2 && number(a[1], w) && w >= 1 && w <= 1800) {
      n.bsr = (unsigned long)w;
      return kOk;
    }
    if (v == 1 && a.size() == 1) {
      if (n.bsr == 0) return kNetAnswerNa;
      info.push_back("#BSRCFG: " + std::to_string(n.bsr));
      return kOk;
    }
    return kCmeInvalidParam;
  }
  if (name == "#GETDEFCID") {
    if (form != kExec) return kError;
    info.push_back("#GETDEFCID: " + std::to_string(n.default_cid));
    return kOk;
  }
  if (name == "#SGACTAPPSEN") {
    // The read form lists the marks set so far (for tests and the host).
    if (form == kRead) {
      for (const auto &[cid, mark] : n.appsen)
        info.push_back("#SGACTAPPSEN: " + std::to_string(cid) + "," + std::to_string(mark));
      return kOk;
    }
    if (form != kSet || a.size() != 2 || !number(a[0], v) || v < 1 || v > 20 || !number(a[1], w) || w > 1)
      return kCmeInvalidParam;
    n.appsen[(int)v] = (int)w;
    return kOk;
  }
  if (name == "#SSLAPPSEN") {
    if (form != kSet || a.size() != 1 || !number(a[0], v) || v > 1) return kError;
    return n.ssl_locked ? kNetAnswerLocked : kOk;
  }
  return kError;
}

}  // namespace modem_at
