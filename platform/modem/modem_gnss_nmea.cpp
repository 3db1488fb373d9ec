// The location service's own sentence builder: the fix of the state
// record as GGA, RMC, GSA, GSV (one to three), VTG, GNS and ZDA at a UTC
// time, each "$...*hh" with its checksum and CR LF, at most 200 characters.
// Without a fix the same sentences carry empty position fields, fix
// quality 0 and GSA fix type 1.
#include <cmath>
#include <cstdio>
#include <ctime>

#include "modem_internal.h"

namespace {

constexpr double kKnotsPerMs = 1.943844, kKmhPerMs = 3.6;

// "$" body "*hh\r\n".
std::string sentence(const std::string &body) {
  uint8_t x = 0;
  for (char c : body) x ^= (uint8_t)c;
  char tail[8];
  std::snprintf(tail, sizeof tail, "*%02X\r\n", x);
  return "$" + body + tail;
}

// ddmm.mmmm,N / dddmm.mmmm,E
std::string coord(double deg, bool lat) {
  const char hemi = lat ? (deg < 0 ? 'S' : 'N') : (deg < 0 ? 'W' : 'E');
  deg = std::fabs(deg);
  int d = (int)deg;
  double m = (deg - d) * 60.0;
  if (std::round(m * 10000.0) >= 600000.0) {
    d++;
    m = 0;
  }
  char b[32];
  std::snprintf(b, sizeof b, lat ? "%02d%07.4f,%c" : "%03d%07.4f,%c", d, m, hemi);
  return b;
}

std::string fmt(const char *f, double v) {
  char b[32];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

}  // namespace

namespace modem_internal {

std::string nmea_sentence(const std::string &body) { return sentence(body); }

std::vector<std::string> nmea_sentences(const modem_state::Record::GnssFix &fix, uint64_t utc_ms) {
  const time_t secs = (time_t)(utc_ms / 1000);
  std::tm t{};
  gmtime_r(&secs, &t);
  char hms[48], date[40], zda[64];
  std::snprintf(hms, sizeof hms, "%02d%02d%02d.%02u", t.tm_hour, t.tm_min, t.tm_sec, (unsigned)(utc_ms % 1000) / 10);
  std::snprintf(date, sizeof date, "%02d%02d%02d", t.tm_mday, t.tm_mon + 1, t.tm_year % 100);
  std::snprintf(zda, sizeof zda, "%02d,%02d,%04d,00,00", t.tm_mday, t.tm_mon + 1, t.tm_year + 1900);
  const bool ok = fix.valid;
  const int sats = ok ? fix.sats : 0;
  const std::string pos = ok ? coord(fix.lat, true) + "," + coord(fix.lon, false) : ",,,";
  const std::string hdop = ok ? "0.9" : "", pdop = ok ? "1.2" : "", vdop = ok ? "0.8" : "";
  const std::string alt = ok ? fmt("%.1f", fix.alt) : "";
  const std::string knots = ok ? fmt("%.1f", fix.speed * kKnotsPerMs) : "";
  const std::string kmh = ok ? fmt("%.1f", fix.speed * kKmhPerMs) : "";
  const std::string course = ok ? fmt("%.1f", fix.course) : "";
  char n2[8];
  std::snprintf(n2, sizeof n2, "%02d", sats);

  std::vector<std::string> out;
  out.push_back(sentence("GPGGA," + std::string(hms) + "," + pos + "," + (ok ? "1" : "0") + "," + n2 + "," + hdop +
                         "," + alt + ",M,0.0,M,,"));
  out.push_back(sentence("GPRMC," + std::string(hms) + "," + (ok ? "A" : "V") + "," + pos + "," + knots + "," +
                         course + "," + date + ",,," + (ok ? "A" : "N")));
  std::string gsa = std::string("GPGSA,A,") + (ok ? "3" : "1");
  for (int i = 0; i < 12; i++) {
    char prn[8] = ",";
    if (i < sats) std::snprintf(prn, sizeof prn, ",%02d", i + 1);
    gsa += prn;
  }
  out.push_back(sentence(gsa + "," + pdop + "," + hdop + "," + vdop));
  const int in_view = sats, msgs = in_view ? (in_view + 3) / 4 : 1;
  for (int m = 0; m < msgs; m++) {
    char head[32];
    std::snprintf(head, sizeof head, "GPGSV,%d,%d,%02d", msgs, m + 1, in_view);
    std::string gsv = head;
    for (int i = m * 4; i < in_view && i < m * 4 + 4; i++) {
      char sv[32];
      std::snprintf(sv, sizeof sv, ",%02d,%02d,%03d,%02d", i + 1, 20 + (i * 7) % 60, (i * 45) % 360, 30 + i % 15);
      gsv += sv;
    }
    out.push_back(sentence(gsv));
  }
  out.push_back(sentence("GPVTG," + course + ",T,,M," + knots + ",N," + kmh + ",K," + (ok ? "A" : "N")));
  out.push_back(sentence("GNGNS," + std::string(hms) + "," + pos + "," + (ok ? "AN" : "NN") + "," + n2 + "," + hdop +
                         "," + alt + ",0.0,,"));
  out.push_back(sentence("GPZDA," + std::string(hms) + "," + zda));
  return out;
}

}  // namespace modem_internal
