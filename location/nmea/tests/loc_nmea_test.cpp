// The NMEA builder's sentences from position and satellite reports.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "loc_nmea.h"

namespace {

// The sentence of out that starts with head ("" when none does).
std::string find(const NmeaSentences &out, const std::string &head) {
  // Returns the first match, so a head shared by several sentences finds the earliest of them.
  for (const std::string &s : out)
    if (s.rfind(head, 0) == 0) return s;
  // body turns this empty string into a "bad form" text, so a missing sentence fails the
  // comparison by itself.
  return "";
}

// A sentence without its "*hh\r\n", after checking that the checksum is
// the XOR of the text after "$".
std::string body(const std::string &sentence) {
  const size_t star = sentence.rfind('*');
  // The star must be followed by exactly two digits, a carriage return and a line feed, hence star
  // + 5. Errors come back as text, so the failing comparison shows the sentence.
  if (star == std::string::npos || sentence.size() != star + 5) return "bad form: " + sentence;
  uint8_t sum = 0;
  // Starts at 1 to leave the dollar sign out of the sum.
  for (size_t k = 1; k < star; k++) sum ^= uint8_t(sentence[k]);
  char want[8];
  std::snprintf(want, sizeof want, "*%02X\r\n", sum);
  if (sentence.substr(star) != want) return "bad checksum: " + sentence;
  return sentence.substr(0, star);
}

Location fix(double lat, double lon) {
  Location l{};
  l.size = sizeof l;
  // The position flag alone is set; time, speed, course and altitude stay absent until a test adds
  // their flags.
  l.flags = LOCATION_HAS_LAT_LONG;
  l.latitude = lat;
  l.longitude = lon;
  return l;
}

LocationInfo used_gps(uint32_t count) {
  LocationInfo i{};
  i.size = sizeof i;
  i.flags = LOCATION_INFO_HAS_SV_USED;
  // The low count bits, so 5 gives 0x1F. Shifting by 64 is undefined, hence the separate full
  // mask.
  i.svUsed[LOC_SV_GPS] = count >= 64 ? ~0ull : (1ull << count) - 1;
  return i;
}

TEST(LocNmea, ChecksumClosesTheSentenceAsTheStandardExampleHasIt) {
  char buf[LOC_NMEA_SENTENCE_BYTES] = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,";
  const int32_t n = loc_nmea_put_checksum(buf, sizeof buf);
  EXPECT_STREQ("$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n", buf);
  EXPECT_EQ(int32_t(std::strlen(buf)), n);
  EXPECT_EQ(0, loc_nmea_put_checksum(nullptr, 10));
  char tight[8] = "$GPABC";  // no room for "*hh\r\n"
  // Six characters, the five-character ending and a terminator need 12 bytes, and there are 8.
  EXPECT_EQ(0, loc_nmea_put_checksum(tight, sizeof tight));
  // The refused call must leave the text without a piece of the ending.
  EXPECT_STREQ("$GPABC", tight);
}

TEST(LocNmea, PositionSpeedAndHemispheres) {
  struct Case {
    double lat, lon;
    const char *fields;
  } cases[] = {
      {37.5, -122.25, "3730.00000,N,12215.00000,W,"},
      {0.0, 0.0, "0000.00000,S,00000.00000,E,"},
      {-33.75, 151.125, "3345.00000,S,15107.50000,E,"},
  };
  for (const Case &c : cases) {
    Location l = fix(c.lat, c.lon);
    l.flags |= LOCATION_HAS_SPEED;
    // 10 m/s is 19.438 knots, cut to 19.4, and 36.0 km/h.
    l.speed = 10.0f;
    NmeaSentences out;
    loc_nmea_generate_pos(l, used_gps(5), 1, out, 0, LOC_NMEA_MASK_GPS);
    const std::string rmc = body(find(out, "$GPRMC"));
    // Without a timestamp, bearing or deviation their fields are empty, but the commas remain.
    EXPECT_EQ("$GPRMC,,A," + std::string(c.fields) + "19.4,,,,,A,V", rmc) << c.lat << "," << c.lon;
    EXPECT_EQ("$GPVTG,,T,,M,19.4,N,36.0,K,A", body(find(out, "$GPVTG")));
  }
  // Without a position the four fields stay empty and the mode is N.
  Location none{};
  NmeaSentences out;
  // fromFix is 1 here, so this is the ordinary path with fields missing, not the fixed no-fix set.
  loc_nmea_generate_pos(none, used_gps(0), 1, out, 0, LOC_NMEA_MASK_GPS);
  EXPECT_EQ("$GPRMC,,A,,,,,,,,,,N,V", body(find(out, "$GPRMC")));
  EXPECT_EQ("$GPGGA,,,,,,0,00,,,,,,,", body(find(out, "$GPGGA")));
}

TEST(LocNmea, TimeDateCoursesAndValuesJustBelowZeroKeepTheirSign) {
  Location l = fix(45.4642, 9.19);  // minutes truncated: 27.85199, 11.39999
  l.timestamp = 1798461296780ull;  // 2026-12-28 12:34:56.78 UTC
  l.flags |= LOCATION_HAS_BEARING | LOCATION_HAS_ALTITUDE;
  // Written 0.2, since the second decimal is cut and not rounded.
  l.bearing = 0.25f;
  l.altitude = 170.0;
  LocationInfo i = used_gps(8);
  i.flags |= LOCATION_INFO_HAS_MAGNETIC_DEVIATION | LOCATION_INFO_HAS_DOP | LOCATION_INFO_HAS_ALTITUDE_MSL;
  i.magneticDeviation = 0.75f;  // magnetic course 0.25 - 0.75 = -0.5
  i.pdop = 1.5f, i.hdop = 0.75f, i.vdop = 1.25f;  // truncated: 1.5, 0.7, 1.2
  // Together with the altitude of 170.0 this gives the separation of 48.0 expected in GGA and GNS.
  i.altitudeMeanSeaLevel = 122.0f;
  NmeaSentences out;
  loc_nmea_generate_pos(l, i, 1, out, 0, LOC_NMEA_MASK_GPS);
  EXPECT_EQ("$GPVTG,0.2,T,-0.5,M,,N,,K,A", body(find(out, "$GPVTG")));
  EXPECT_EQ("$GPRMC,123456.78,A,4527.85200,N,00911.40000,E,,0.2,281226,0.7,E,A,V", body(find(out, "$GPRMC")));
  EXPECT_EQ("$GPGGA,123456.78,4527.85200,N,00911.40000,E,1,08,0.7,122.0,M,48.0,M,,", body(find(out, "$GPGGA")));
  // The GNS letters stay N although satellites are used, because neither the solution flag nor the
  // technology flag is set.
  EXPECT_EQ("$GNGNS,123456.78,4527.85200,N,00911.40000,E,NNNNNN,08,0.7,122.0,48.0,,,V", body(find(out, "$GNGNS")));
  // Eight used satellites fill eight of the twelve number fields and leave four empty; being at
  // least four, they make the fix type 3.
  EXPECT_EQ("$GPGSA,A,3,01,02,03,04,05,06,07,08,,,,,1.5,0.7,1.2,1", body(find(out, "$GPGSA")));
}

TEST(LocNmea, GsaNumbersTalkersAndCounts) {
  // Bit 2 of the GLONASS mask is satellite 67, of the GPS mask 03.
  LocationInfo i{};
  i.flags = LOCATION_INFO_HAS_SV_USED;
  i.svUsed[LOC_SV_GPS] = 0x4;
  i.svUsed[LOC_SV_GLONASS] = 0x4;
  NmeaSentences out;
  loc_nmea_generate_pos(fix(1, 1), i, 1, out, 0, LOC_NMEA_MASK_GPS | LOC_NMEA_MASK_GLONASS);
  // Two systems used: the GSA and VTG/RMC talker is GN.
  ASSERT_EQ(6u, out.size());
  // Two satellites over both systems are fewer than four, hence fix type 2.
  EXPECT_EQ("$GNGSA,A,2,03,,,,,,,,,,,,,,,1", body(out[0]));
  EXPECT_EQ("$GNGSA,A,2,67,,,,,,,,,,,,,,,2", body(out[1]));
  // Checks presence alone: find gives an empty string for a missing sentence, and searching that
  // does not return 0.
  EXPECT_EQ(0u, find(out, "$GNVTG").find("$GNVTG"));
  EXPECT_EQ(0u, find(out, "$GNRMC").find("$GNRMC"));

  // 14 GPS satellites used: GGA says 12, GNS 14.
  out.clear();
  loc_nmea_generate_pos(fix(1, 1), used_gps(14), 1, out, 0, LOC_NMEA_MASK_GPS);
  // Quality 1, the capped count, then the empty HDOP field.
  EXPECT_NE(std::string::npos, body(find(out, "$GPGGA")).find(",1,12,,"));
  EXPECT_NE(std::string::npos, body(find(out, "$GNGNS")).find(",14,,"));

  // A constellation without used satellites has no GSA, but GPS always has one.
  out.clear();
  // An empty info has no used satellites in either requested system, which sets GPS and Galileo
  // apart.
  loc_nmea_generate_pos(fix(1, 1), LocationInfo{}, 1, out, 0, LOC_NMEA_MASK_GPS | LOC_NMEA_MASK_GALILEO);
  EXPECT_EQ("$GPGSA,A,1,,,,,,,,,,,,,,,,1", body(out.at(0)));
  EXPECT_EQ("", find(out, "$GAGSA"));

  // Refusals.
  NmeaSvMeta meta{};
  char buf[LOC_NMEA_SENTENCE_BYTES];
  EXPECT_EQ(0u, loc_nmea_put_GSA(i, nullptr, 10, &meta, out));
  EXPECT_EQ(0u, loc_nmea_put_GSA(i, buf, 0, &meta, out));
  EXPECT_EQ(0u, loc_nmea_put_GSA(i, buf, sizeof buf, nullptr, out));
  const uint64_t masks[LOC_SV_SYSTEMS] = {};
  // SBAS has no row in the builder's table, so the meta cannot be filled.
  EXPECT_EQ(nullptr, loc_nmea_sv_meta_init(meta, masks, LOC_CONSTELLATION_SBAS, 0, false));
}

// The RTK row shows that the sentences differ: RMC and GGA look at the SBAS bit alone and say A
// and 1, while GNS says R.
TEST(LocNmea, ModeLettersFollowSolutionAndTechnology) {
  struct Case {
    uint32_t solution, technology;
    const char *rmc_mode, *gga_quality, *gns;
  } cases[] = {
      {LOC_SOLUTION_SBAS, LOC_TECHNOLOGY_GNSS, "D,V", ",2,", "DNNNNN"},
      {0, LOC_TECHNOLOGY_SENSORS, "E,V", ",6,", "EEEEEE"},
      {0, LOC_TECHNOLOGY_GNSS, "A,V", ",1,", "ANNNNN"},
      {LOC_SOLUTION_RTK_FIXED, LOC_TECHNOLOGY_GNSS, "A,V", ",1,", "RNNNNN"},
  };
  for (const Case &c : cases) {
    // With GPS alone in use, a solution letter changes just the first of the six GNS letters.
    LocationInfo i = used_gps(4);
    i.flags |= LOCATION_INFO_HAS_SOLUTION_MASK | LOCATION_INFO_HAS_TECHNOLOGY_MASK;
    i.solutionMask = c.solution;
    i.technologyMask = c.technology;
    NmeaSentences out;
    loc_nmea_generate_pos(fix(1, 1), i, 1, out, 0, LOC_NMEA_MASK_GPS);
    const std::string rmc = body(find(out, "$GPRMC"));
    // The last occurrence must start three characters before the end, so the sentence ends with
    // the expected mode.
    EXPECT_EQ(rmc.size() - 3, rmc.rfind(c.rmc_mode)) << rmc;
    EXPECT_NE(std::string::npos, body(find(out, "$GPGGA")).find(c.gga_quality)) << c.gga_quality;
    EXPECT_NE(std::string::npos, body(find(out, "$GNGNS")).find(std::string(",") + c.gns + ",")) << c.gns;
  }
}

TEST(LocNmea, NoFixSetWithAndWithoutTime) {
  NmeaSentences out;
  loc_nmea_generate_pos(Location{}, LocationInfo{}, 0, out, 0, LOC_NMEA_MASK_GPS | LOC_NMEA_MASK_BEIDOU);
  // Two GSA sentences for the mask, then the GN one, VTG, RMC and GGA.
  ASSERT_EQ(6u, out.size());
  EXPECT_EQ("$GPGSA,A,1,,,,,,,,,,,,,,,", body(out[0]));
  EXPECT_EQ("$GBGSA,A,1,,,,,,,,,,,,,,,", body(out[1]));
  EXPECT_EQ("$GNGSA,A,1,,,,,,,,,,,,,,,", body(out[2]));
  EXPECT_EQ("$GNVTG,,T,,M,,N,,K,N", body(out[3]));
  // Compared with its literal checksum, which does not go through body.
  EXPECT_EQ("$GNRMC,,V,,,,,,,,,,N,V*37\r\n", out[4]);
  EXPECT_EQ("$GPGGA,,,,,,0,,,,,,,,*66\r\n", out[5]);
  Location timed{};
  timed.timestamp = 1798461296780ull;
  out.clear();
  // With an empty mask the constellation sentences drop out and four remain.
  loc_nmea_generate_pos(timed, LocationInfo{}, 0, out, 0, 0);
  ASSERT_EQ(4u, out.size());
  EXPECT_EQ("$GNRMC,123456.78,V,,,,,,,281226,,,N,V", body(out[2]));
  EXPECT_EQ("$GPGGA,123456.78,,,,,0,,,,,,,,", body(out[3]));
}

TEST(LocNmea, SatelliteSentencesByConstellation) {
  GnssSvNotification r{};
  r.size = sizeof r;
  // Nine satellites spread over three sentences as four, four and one.
  for (uint32_t k = 0; k < 9; k++) {
    GnssSv &sv = r.sv[r.count++];
    sv.size = sizeof sv;
    sv.constellation = LOC_CONSTELLATION_GPS;
    sv.svId = uint16_t(k + 1);
    sv.infoFlags = GNSS_SV_HAS_ELEVATION | GNSS_SV_HAS_AZIMUTH | GNSS_SV_HAS_CARRIER_TO_NOISE;
    // These three values are rounded, unlike the cut decimals elsewhere: 45, 007 and 31.
    sv.elevation = 44.6f, sv.azimuth = 7.4f, sv.carrierToNoise = 30.5f;
    sv.flags = k < 3 ? GNSS_SV_USED_IN_FIX : 0;
  }
  GnssSv &gal = r.sv[r.count++];  // Galileo 305 is written 05
  gal.constellation = LOC_CONSTELLATION_GALILEO;
  gal.svId = 305;
  gal.infoFlags = GNSS_SV_HAS_ELEVATION;
  gal.elevation = 10.2f;
  GnssSv &odd = r.sv[r.count++];  // an unknown constellation is skipped
  odd.constellation = 9;
  odd.svId = 1;
  NmeaSentences out;
  // QZSS is asked for although the report holds none, which should give its one empty sentence.
  loc_nmea_generate_sv(r, out, LOC_NMEA_MASK_GPS | LOC_NMEA_MASK_GALILEO | LOC_NMEA_MASK_QZSS);
  // Three for GPS and one each for Galileo and QZSS; the unknown constellation adds none.
  ASSERT_EQ(5u, out.size());
  EXPECT_EQ("$GPGSV,3,1,09,01,45,007,31,02,45,007,31,03,45,007,31,04,45,007,31,1", body(out[0]));
  EXPECT_EQ("$GPGSV,3,2,09,05,45,007,31,06,45,007,31,07,45,007,31,08,45,007,31,1", body(out[1]));
  EXPECT_EQ("$GPGSV,3,3,09,09,45,007,31,1", body(out[2]));
  EXPECT_EQ("$GAGSV,1,1,01,05,10,,,3", body(out[3]));
  EXPECT_EQ("$GQGSV,1,1,0,5", body(out[4]));

  // The GPS bit set and no GPS satellite: the one empty sentence.
  out.clear();
  GnssSvNotification empty{};
  loc_nmea_generate_sv(empty, out, LOC_NMEA_MASK_GPS);
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ("$GPGSV,1,1,0,1*54\r\n", out[0]);
}

TEST(LocNmea, ASentenceThatDoesNotFitEndsTheCallAndKeepsWhatCameBefore) {
  NmeaSvMeta meta{};
  // Twelve used satellites, enough to fill each number field of a GSA.
  const uint64_t masks[LOC_SV_SYSTEMS] = {0xFFF};
  ASSERT_NE(nullptr, loc_nmea_sv_meta_init(meta, masks, LOC_CONSTELLATION_GPS, 0x1, true));
  NmeaSentences out;
  char small[24];
  // The head takes 11 characters and four numbers take 12 more, so the fifth number no longer fits
  // the 24 bytes. The returned count is still 12, which is why the empty list is checked
  // separately.
  EXPECT_EQ(12u, loc_nmea_put_GSA(LocationInfo{}, small, sizeof small, &meta, out));
  EXPECT_TRUE(out.empty()) << "a spoilt sentence is not appended";
}

}  // namespace
