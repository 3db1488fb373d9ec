// The location service's sentence builder: every sentence is "$...*hh"
// with its line end and a checksum that is the XOR of its body, at most 200
// characters; a fix shows in its fields, no fix gives empty positions.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "modem_internal.h"

namespace {

constexpr uint64_t kNoon = 1798459200000ull;  // 2026-12-28 12:00:00 UTC

// The ASSERTs leave this helper only, so a caller carries on with its next sentence. The minimum
// of 8 also keeps the size() - 2 and size() - 5 below from wrapping around on a short string.
void expect_well_formed(const std::string &s) {
  ASSERT_GE(s.size(), 8u) << s;
  EXPECT_LE(s.size(), 200u) << s;
  EXPECT_EQ(s[0], '$') << s;
  EXPECT_EQ(s.substr(s.size() - 2), "\r\n") << s;
  const size_t star = s.rfind('*');
  // The tail "*hh\r\n" is five characters, so the last star must stand exactly there.
  ASSERT_EQ(star, s.size() - 5) << s;
  unsigned x = 0;
  // The sum leaves out both the '$' and the '*'.
  for (size_t i = 1; i < star; i++) x ^= (unsigned char)s[i];
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02X", x);
  EXPECT_EQ(s.substr(star + 1, 2), hex) << s;
}

// Matching starts at index 1 to skip the '$'. The first match wins, and a missing sentence gives
// "", which then fails the caller's expectation.
std::string find(const std::vector<std::string> &all, const std::string &address) {
  for (const auto &s : all)
    if (s.compare(1, address.size(), address) == 0) return s;
  return "";
}

TEST(ModemGnssNmea, AFixShowsInEverySentenceAndEachChecksumHolds) {
  modem_state::Record::GnssFix f;
  f.valid = true;
  // 0.4642 degrees is 27.852 minutes, hence 4527.8520 with S for the minus sign; 9.19 west becomes
  // 00911.4000,W.
  f.lat = -45.4642;
  f.lon = -9.19;
  f.alt = 122;
  // 10 m/s shows as 19.4 knots and 36.0 km/h.
  f.speed = 10;
  f.course = 87.5;
  f.sats = 12;
  const auto all = modem_internal::nmea_sentences(f, kNoon + 470);
  for (const auto &s : all) expect_well_formed(s);
  EXPECT_EQ(find(all, "GPGGA").substr(0, 56), "$GPGGA,120000.47,4527.8520,S,00911.4000,W,1,12,0.9,122.0");
  EXPECT_NE(find(all, "GPRMC").find(",A,4527.8520,S,00911.4000,W,19.4,87.5,281226,"), std::string::npos);
  EXPECT_NE(find(all, "GPGSA").find("GPGSA,A,3,01,02,03,04,05,06,07,08,09,10,11,12,"), std::string::npos);
  EXPECT_NE(find(all, "GPVTG").find("87.5,T,,M,19.4,N,36.0,K,A"), std::string::npos);
  EXPECT_NE(find(all, "GPZDA").find(",28,12,2026,00,00*"), std::string::npos);
  int gsv = 0;
  for (const auto &s : all) gsv += s.compare(1, 5, "GPGSV") == 0;
  EXPECT_EQ(gsv, 3) << "twelve satellites, four a sentence";
}

TEST(ModemGnssNmea, NoFixLeavesThePositionEmpty) {
  const auto all = modem_internal::nmea_sentences(modem_state::Record::GnssFix{}, kNoon);
  for (const auto &s : all) expect_well_formed(s);
  EXPECT_NE(find(all, "GPGGA").find("GPGGA,120000.00,,,,,0,00,"), std::string::npos);
  EXPECT_NE(find(all, "GPGSA").find("GPGSA,A,1,,,,,,,,,,,,,,,"), std::string::npos);
  EXPECT_NE(find(all, "GPRMC").find(",V,,,,,"), std::string::npos);
}

// A minute that rounds up to 60 carries into the degree.
TEST(ModemGnssNmea, MinutesNeverRoundToSixty) {
  modem_state::Record::GnssFix f;
  f.valid = true;
  // 0.9999999 degrees is 59.999994 minutes, which four decimals would print as 60.0000; the
  // expected text is 4500.0000.
  f.lat = 44.9999999;
  f.lon = 8.99999999;
  f.sats = 4;
  const std::string gga = find(modem_internal::nmea_sentences(f, kNoon), "GPGGA");
  EXPECT_NE(gga.find(",4500.0000,N,00900.0000,E,"), std::string::npos) << gga;
}

}  // namespace
