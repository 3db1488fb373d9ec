// The NMEA builder (loc_nmea.h).
#include "loc_nmea.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "msg.h"
#include "time_genoff.h"

// The generate functions return nothing to their caller, so a sentence that was refused or did not
// fit shows up here, as an error message.
#define LOC_NMEA_LOG(...) MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, __VA_ARGS__)

namespace {

// 3,657 days of 86,400 seconds lie between the two epochs.
constexpr uint64_t kGpsToUnixSeconds = 315964800;  // 6 January 1980 in Unix seconds
// Further used satellites are left out of the sentence but still count in the number
// loc_nmea_put_GSA returns.
constexpr uint32_t kGsaNumbers = 12;                // satellite fields of one GSA
// As wide as the 32-bit usedMask, so collecting one number per set bit cannot overrun the array.
constexpr uint32_t kGsaCollectMax = 32;
constexpr uint32_t kGgaSatellitesMax = 12;
// 3600 seconds over the 1852 metres of a nautical mile.
constexpr double kKnotsPerMs = 1.9438444;
constexpr double kKmhPerMs = 3.6;

// One row per constellation the builder writes.
struct System {
  uint8_t constellation;
  const char *talker;
  uint32_t systemId;
  // Brings the engine's numbers down to those written: Galileo 305 less 300 is 05.
  uint32_t svIdOffset;
  // Picks the signal family the GSV sentences cover, and stands in for a satellite reported
  // without a signal type.
  uint32_t primarySignal;
  uint32_t maskIndex;   // index into LocationInfo::svUsed
  uint32_t usedBits;    // bits of its used mask that count toward the total
  uint32_t callerMask;  // its bit of the callers' constellation mask
  // Sent as it stands when there is no fix; finish adds the checksum.
  const char *noFixGsa;
};
// The references below pick rows by position, so a row that is moved or inserted has to be matched
// there. The order of output comes from separate lists, not from this table.
constexpr System kSystems[] = {
    {LOC_CONSTELLATION_GPS, "GP", 1, 0, 0x1, LOC_SV_GPS, 32, LOC_NMEA_MASK_GPS, "$GPGSA,A,1,,,,,,,,,,,,,,,"},
    {LOC_CONSTELLATION_GLONASS, "GL", 2, 0, 0x10, LOC_SV_GLONASS, 32, LOC_NMEA_MASK_GLONASS,
     "$GLGSA,A,1,,,,,,,,,,,,,,,"},
    {LOC_CONSTELLATION_GALILEO, "GA", 3, 300, 0x40, LOC_SV_GALILEO, 36, LOC_NMEA_MASK_GALILEO,
     "$GAGSA,A,1,,,,,,,,,,,,,,,"},
    {LOC_CONSTELLATION_BEIDOU, "GB", 4, 200, 0x200, LOC_SV_BEIDOU, 35, LOC_NMEA_MASK_BEIDOU,
     "$GBGSA,A,1,,,,,,,,,,,,,,,"},
    {LOC_CONSTELLATION_QZSS, "GQ", 5, 192, 0x2000, LOC_SV_QZSS, 5, LOC_NMEA_MASK_QZSS, "$GQGSA,A,1,,,,,,,,,,,,,,,"},
};
constexpr const System &kGps = kSystems[0];
constexpr const System &kGlonass = kSystems[1];
constexpr const System &kGalileo = kSystems[2];
constexpr const System &kBeidou = kSystems[3];
constexpr const System &kQzss = kSystems[4];
// The order of the GSA and GSV families of a fix and a satellite report.
constexpr const System *kReportOrder[] = {&kGps, &kGlonass, &kGalileo, &kQzss, &kBeidou};

// Returns a pointer into the static table, or null for a constellation without a row, such as
// SBAS; callers have to test it before use.
const System *system_of(uint8_t constellation) {
  for (const System &s : kSystems)
    if (s.constellation == constellation) return &s;
  return nullptr;
}

// Set bits among the low `bits` bits of a mask (more than 64 counts 64).
uint32_t count_bits(uint64_t mask, uint32_t bits) {
  if (bits > 64) {
    LOC_NMEA_LOG("loc_nmea: %u bits asked of a 64-bit mask", (unsigned)bits);
    bits = 64;
  }
  // Shifting a 64-bit value by 64 is undefined, so a full-width count skips the masking. With bits
  // 5, the mask 0xFF is cut to 0x1F and counts 5.
  if (bits < 64) mask &= (uint64_t(1) << bits) - 1;
  return uint32_t(__builtin_popcountll(mask));
}

// One sentence in its 200-byte buffer: every piece is appended with
// bounded formatting; a piece that fails or does not fit spoils it.
class Sentence {
 public:
  // Starting from an empty string lets one buffer serve sentence after sentence, and keeps the
  // text printable in the log if the first piece already fails.
  Sentence(char *buffer, int32_t size) : buf_(buffer), size_(size) {
    if (buf_ && size_ > 0) buf_[0] = 0;
  }
  Sentence &add(const char *format, ...) __attribute__((format(printf, 2, 3))) {
    // Once a piece is lost the later ones are dropped too, so a sentence with a hole in it cannot
    // be finished. Callers can therefore chain pieces and test the result once, in finish.
    if (!ok_) return *this;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buf_ + len_, size_t(size_ - len_), format, args);
    va_end(args);
    // vsnprintf returns the length the piece needed, without its terminator, so a result equal to
    // the room left was already cut. With 4 bytes left a 3-character piece fits and a 4-character
    // one does not.
    if (n < 0 || n >= size_ - len_) {
      LOC_NMEA_LOG("loc_nmea: sentence does not fit: %.16s", buf_);
      ok_ = false;
    } else {
      // The terminator is not counted, so the next piece overwrites it.
      len_ += n;
    }
    return *this;
  }
  // "%d.%d" of a value: truncated toward zero and its first decimal digit,
  // the sign kept for values between -1 and 0.
  // One decimal, cut (not rounded). The values come as floats, whose
  // representation lies just below many tenths (0.9 is 0.8999...): a
  // thousandth of a tenth is added before the cut, so that such a value is
  // not read one tenth low.
  Sentence &tenths(double v, const char *after) {
    // For 0.75 this is 7.501, written 0.7; for -0.5 it is -5.001. The nudge points away from zero,
    // so negative values are treated like positive ones.
    const double t = v * 10 + (v < 0 ? -1e-3 : 1e-3);
    const int whole = int(t / 10);
    // The digit is taken without its sign, which the whole part or the format supplies: -12.34
    // gives -12 and 3.
    const int digit = std::abs(int(t)) % 10;
    // A whole part of 0 has no sign to print, so the format carries it.
    return add(v < 0 && whole == 0 ? "-%d.%d%s" : "%d.%d%s", whole, digit, after);
  }
  // Closes the sentence with its checksum and appends it: false when it
  // was spoilt or the checksum does not fit.
  bool finish(NmeaSentences &out) {
    if (!ok_ || loc_nmea_put_checksum(buf_, size_) == 0) {
      // Logged just for a failure that arises here; a spoilt sentence was already logged by add.
      if (ok_) LOC_NMEA_LOG("loc_nmea: no room for the checksum: %.16s", buf_);
      ok_ = false;
      return false;
    }
    // The string copies the text, which frees the buffer for the next sentence.
    out.emplace_back(buf_);
    return true;
  }
  bool ok() const { return ok_; }

 private:
  // Borrowed from the caller and not freed here.
  char *buf_;
  int32_t size_;
  int32_t len_ = 0;
  bool ok_ = true;
};

// A report's time split for printing. While valid is false the sentences leave their time and date
// fields empty.
struct UtcTime {
  bool valid = false;
  time_julian_type cal{};
  int hundredths = 0;
};

UtcTime utc_of(const Location &l) {
  UtcTime t;
  // A zero timestamp means the report has no time.
  if (l.timestamp == 0) return t;
  const uint64_t secs = l.timestamp / 1000;
  // Milliseconds are cut, not rounded, so the hundredths stay below 100: 780 ms gives 78 and 999
  // ms gives 99.
  t.hundredths = int((l.timestamp % 1000) / 10);
  // The calendar conversion counts from the GPS epoch. A time before it is held at 0, because the
  // unsigned subtraction would otherwise wrap to a huge value.
  time_julian_from_secs(uint32_t(secs > kGpsToUnixSeconds ? secs - kGpsToUnixSeconds : 0), &t.cal);
  t.valid = true;
  return t;
}

void put_time(Sentence &s, const UtcTime &t) {
  s.add("%02d%02d%02d.%02d,", t.cal.hour, t.cal.minute, t.cal.second, t.hundredths);
}

void put_date(Sentence &s, const UtcTime &t) {
  // Day, month and the last two digits of the year, so 28 December 2026 is 281226.
  s.add("%2.2d%2.2d%2.2d,", t.cal.day, t.cal.month, t.cal.year % 100);
}

bool has_position(const Location &l) { return (l.flags & LOCATION_HAS_LAT_LONG) != 0; }

// Latitude and longitude as degrees, minutes and five decimals of minutes,
// cut. The count of hundred-thousandths of a minute takes a thousandth of
// one more before the cut, so that a value whose binary form lies just
// below (9.19 degrees is 9.18999...) is not written one digit low; the
// degrees and minutes come from that one count, so a carry reaches them.
void put_position(Sentence &s, const Location &l) {
  if (!has_position(l)) {
    // Four commas stand for value, hemisphere, value and hemisphere, which keeps the later fields
    // in their places.
    s.add(",,,,");
    return;
  }
  const char ns = l.latitude > 0 ? 'N' : 'S';
  const char ew = l.longitude >= 0 ? 'E' : 'W';
  constexpr long long kPerMinute = 100000, kPerDegree = 60 * kPerMinute;
  // The sign is dropped here because the hemisphere letters carry it. 45.4642 degrees counts
  // 272785200: 45 degrees of 6000000 leave 2785200, which is 27 minutes and .85200.
  const auto count = [](double deg) { return (long long)(std::fabs(deg) * 60.0 * 100000.0 + 1e-3); };
  const long long la = count(l.latitude), lo = count(l.longitude);
  s.add("%02d%02d.%05d,%c,%03d%02d.%05d,%c,", int(uint8_t(la / kPerDegree)), int(la % kPerDegree / kPerMinute),
        int(la % kPerMinute), ns, int(uint8_t(lo / kPerDegree)), int(lo % kPerDegree / kPerMinute),
        int(lo % kPerMinute), ew);
}

bool has_info(const LocationInfo &i, uint64_t flag) { return (i.flags & flag) != 0; }

// VTG/RMC mode letter and GGA quality.
void mode_and_quality(const Location &l, const LocationInfo &i, char *mode, char *quality) {
  // The first match wins. Sensors are compared for equality, so a fix made from GNSS and sensors
  // together is reported as A and 1, not as an estimate.
  if (!has_position(l)) {
    *mode = 'N', *quality = '0';
  } else if (has_info(i, LOCATION_INFO_HAS_SOLUTION_MASK) && (i.solutionMask & LOC_SOLUTION_SBAS)) {
    *mode = 'D', *quality = '2';
  } else if (has_info(i, LOCATION_INFO_HAS_TECHNOLOGY_MASK) && i.technologyMask == LOC_TECHNOLOGY_SENSORS) {
    *mode = 'E', *quality = '6';
  } else {
    *mode = 'A', *quality = '1';
  }
}

// GNS mode: one character per GPS, GLONASS, Galileo, BeiDou, QZSS and a
// sixth that stays "N".
void gns_mode(const Location &l, const LocationInfo &i, char out[7]) {
  // Seven bytes bring the terminator along; the sixth letter is outside the reach of mark.
  std::memcpy(out, "NNNNNN", 7);
  if (!has_position(l)) return;
  // Translates letter positions into svUsed indices; the order is that of the GNS field.
  static constexpr uint32_t kOrder[] = {LOC_SV_GPS, LOC_SV_GLONASS, LOC_SV_GALILEO, LOC_SV_BEIDOU, LOC_SV_QZSS};
  // Sets the letter just for systems with a satellite in the low 32 bits of their used mask. An
  // RTK-fixed solution with GPS alone gives RNNNNN.
  auto mark = [&](char c) {
    for (uint32_t k = 0; k < 5; k++)
      if (uint32_t(i.svUsed[kOrder[k]])) out[k] = c;
  };
  char c = 0;
  if (has_info(i, LOCATION_INFO_HAS_SOLUTION_MASK)) {
    const uint32_t m = i.solutionMask;
    // Solution bits can be set together, so the order of the tests is the priority: PPP with DGNSS
    // gives P.
    c = (m & LOC_SOLUTION_PPP)         ? 'P'
        : (m & LOC_SOLUTION_RTK_FIXED) ? 'R'
        : (m & LOC_SOLUTION_RTK_FLOAT) ? 'F'
        : (m & LOC_SOLUTION_DGNSS)     ? 'D'
        : (m & LOC_SOLUTION_SBAS)      ? 'D'
                                       : 0;
  }
  // Technology decides when no solution bit did. GNSS is tested before sensors, and a sensor-only
  // position overwrites all six letters, since no system's satellites stand behind it.
  if (c) {
    mark(c);
  } else if (has_info(i, LOCATION_INFO_HAS_TECHNOLOGY_MASK)) {
    if (i.technologyMask & LOC_TECHNOLOGY_GNSS)
      mark('A');
    else if (i.technologyMask & LOC_TECHNOLOGY_SENSORS)
      std::memcpy(out, "EEEEEE", 7);
  }
}

// The fixed sentences of a report without a usable fix.
void no_fix_set(const Location &l, uint32_t mask, NmeaSentences &out) {
  char buf[LOC_NMEA_SENTENCE_BYTES];
  const UtcTime t = utc_of(l);
  // Builds one sentence in the shared buffer, closes it and reports whether it was appended; a
  // false result makes the callers below stop.
  auto one = [&](auto &&build) {
    Sentence s(buf, sizeof buf);
    build(s);
    return s.finish(out);
  };
  // BeiDou comes before QZSS here, the reverse of kReportOrder.
  static constexpr const System *kNoFixOrder[] = {&kGps, &kGlonass, &kGalileo, &kBeidou, &kQzss};
  for (const System *sys : kNoFixOrder)
    if ((mask & sys->callerMask) && !one([&](Sentence &s) { s.add("%s", sys->noFixGsa); })) return;
  // Sent whatever the mask holds, as are the three sentences after it; a mask of 0 therefore still
  // yields four.
  if (!one([](Sentence &s) { s.add("$GNGSA,A,1,,,,,,,,,,,,,,,"); })) return;
  if (!one([](Sentence &s) { s.add("$GNVTG,,T,,M,,N,,K,N"); })) return;
  // The return inside the builder leaves the lambda alone, so the RMC without a time is still
  // closed and appended.
  if (!one([&](Sentence &s) {
        if (!t.valid) {
          s.add("$GNRMC,,V,,,,,,,,,,N,V");
          return;
        }
        s.add("$GNRMC,%02d%02d%02d.%02d,V,,,,,,,%2.2d%2.2d%2.2d,,,N,V", t.cal.hour, t.cal.minute, t.cal.second,
              t.hundredths, t.cal.day, t.cal.month, t.cal.year % 100);
      }))
    return;
  // Nothing follows this sentence, so its result is not tested.
  one([&](Sentence &s) {
    if (!t.valid)
      s.add("$GPGGA,,,,,,0,,,,,,,,");
    else
      s.add("$GPGGA,%02d%02d%02d.%02d,,,,,0,,,,,,,,", t.cal.hour, t.cal.minute, t.cal.second, t.hundredths);
  });
}

}  // namespace

uint32_t loc_nmea_signal_id(uint32_t signalType) {
  // The cases are single bits, so a mask with several set falls to 0. Signals of different
  // constellations share an id, which is why loc_nmea_put_GSV compares the constellation as well.
  switch (signalType) {
    case 0x1: case 0x10: case 0x80: case 0x200: case 0x2000: return 1;
    case 0x4: case 0x8000: return 6;
    case 0x8: case 0x10000: return 8;
    case 0x20: case 0x800: return 3;
    case 0x40: return 7;
    case 0x100: case 0x400: return 2;
    case 0x1000: return 4;
    default: return 0;
  }
}

int32_t loc_nmea_put_checksum(char *buffer, int32_t size) {
  if (!buffer || size <= 0) return 0;
  const size_t len = strnlen(buffer, size_t(size));
  uint8_t sum = 0;
  // The checksum leaves out the dollar sign but takes in the rest of the text, commas included.
  for (size_t k = buffer[0] == '$' ? 1 : 0; k < len; k++) sum ^= uint8_t(buffer[k]);
  const int n = std::snprintf(buffer + len, size_t(size) - len, "*%02X\r\n", sum);
  // The ending takes five characters and a terminator, so at least six bytes must be free after
  // the text.
  if (n < 0 || size_t(n) >= size_t(size) - len) {
    // A cut ending may already have been written in part; this restores the text as it was passed
    // in.
    buffer[len] = 0;
    return 0;
  }
  return int32_t(len) + n;
}

NmeaSvMeta *loc_nmea_sv_meta_init(NmeaSvMeta &meta, const uint64_t usedMasks[LOC_SV_SYSTEMS], uint8_t constellation,
                                  uint32_t signalType, bool multi) {
  const System *sys = system_of(constellation);
  // An unknown constellation leaves the caller's meta as it was.
  if (!sys) {
    LOC_NMEA_LOG("loc_nmea: unknown constellation %u", (unsigned)constellation);
    return nullptr;
  }
  meta = NmeaSvMeta{};
  std::memcpy(meta.talker, sys->talker, 3);
  meta.constellation = constellation;
  meta.usedMask = uint32_t(usedMasks[sys->maskIndex]);
  meta.svIdOffset = sys->svIdOffset;
  meta.signalId = loc_nmea_signal_id(signalType);
  meta.systemId = sys->systemId;
  uint32_t systems_used = 0;
  // The total runs over the five systems whichever one was asked for, because loc_nmea_put_GSA
  // derives the fix type from it. A system counts as used when the low 32 bits of its mask are not
  // zero.
  for (const System &s : kSystems) {
    meta.totalSvUsed += count_bits(usedMasks[s.maskIndex], s.usedBits);
    systems_used += uint32_t(usedMasks[s.maskIndex]) != 0;
  }
  // GSA asks for the shared talker with multi; GSV passes false and so keeps the constellation's
  // own.
  if (multi && systems_used > 1) std::memcpy(meta.talker, "GN", 3);
  return &meta;
}

// Returns the satellites collected even when the sentence did not fit, so the caller has to look
// at the size of out to learn whether it was appended.
uint32_t loc_nmea_put_GSA(const LocationInfo &info, char *buffer, int32_t size, const NmeaSvMeta *meta,
                          NmeaSentences &out) {
  if (!buffer || size < 1 || !meta) {
    LOC_NMEA_LOG("loc_nmea: GSA refused (buffer %p, size %d, meta %p)", (void *)buffer, (int)size, (const void *)meta);
    return 0;
  }
  uint32_t numbers[kGsaCollectMax];
  uint32_t n = 0;
  // GLONASS satellites are numbered from 65, so bit 2 gives 67 there and 03 for GPS.
  const uint32_t base = meta->constellation == LOC_CONSTELLATION_GLONASS ? 64 : 0;
  for (uint32_t bit = 0; bit < 32 && n < kGsaCollectMax; bit++)
    if (meta->usedMask & (1u << bit)) numbers[n++] = bit + 1 + base;
  // A system without used satellites sends no GSA, but GPS goes on and sends one with empty number
  // fields.
  if (n == 0 && meta->constellation != LOC_CONSTELLATION_GPS) return 0;
  // One to three satellites over all systems make a 2D fix and four or more a 3D one; the position
  // itself is not looked at.
  const char fix = meta->totalSvUsed == 0 ? '1' : meta->totalSvUsed < 4 ? '2' : '3';
  Sentence s(buffer, size);
  s.add("$%sGSA,A,%c,", meta->talker, fix);
  // Twelve fields are written however few satellites there are, since readers find the DOP values
  // by position.
  for (uint32_t k = 0; k < kGsaNumbers; k++) {
    if (k < n)
      s.add("%02d,", (int)numbers[k]);
    else
      s.add(",");
  }
  if (info.flags & LOCATION_INFO_HAS_DOP)
    s.tenths(info.pdop, ",").tenths(info.hdop, ",").tenths(info.vdop, ",");
  else
    s.add(",,,");
  s.add("%d", (int)meta->systemId);
  s.finish(out);
  return n;
}

void loc_nmea_put_GSV(const GnssSvNotification &report, char *buffer, int32_t size, const NmeaSvMeta *meta,
                      NmeaSentences &out) {
  if (!buffer || size < 1 || !meta) {
    LOC_NMEA_LOG("loc_nmea: GSV refused (buffer %p, size %d, meta %p)", (void *)buffer, (int)size, (const void *)meta);
    return;
  }
  if (meta->svCount < 1) {
    LOC_NMEA_LOG("SV count less than zero for talker id %s", meta->talker);
    Sentence s(buffer, size);
    s.add("$%sGSV,1,1,0,%d", meta->talker, (int)meta->systemId);
    s.finish(out);
    return;
  }
  // Four satellites go into a sentence, rounded up: 9 satellites need 3 sentences.
  const uint32_t sentences = (meta->svCount + 3) / 4;
  // The report's own count may not lead the scan past the end of its array.
  const uint32_t entries = report.count < GNSS_SV_MAX ? report.count : GNSS_SV_MAX;
  uint32_t next = 0;  // the report entry the next sentence starts its scan at
  for (uint32_t k = 1; k <= sentences; k++) {
    Sentence s(buffer, size);
    s.add("$%sGSV,%d,%d,%02d", meta->talker, (int)sentences, (int)k, (int)meta->svCount);
    // next moves on past skipped entries too and keeps its place between sentences, while put
    // grows only for a satellite that was written. That is how entries of mixed constellations
    // still fill groups of four.
    for (uint32_t put = 0; put < 4 && next < entries; next++) {
      const GnssSv &sv = report.sv[next];
      const System *sys = system_of(sv.constellation);
      if (!sys) {
        LOC_NMEA_LOG("loc_nmea: satellite %u of unknown constellation %u", (unsigned)sv.svId,
                     (unsigned)sv.constellation);
        continue;
      }
      // Without a signal type the satellite is taken to be on its system's primary signal.
      const uint32_t signal = loc_nmea_signal_id(sv.signalType ? sv.signalType : sys->primarySignal);
      if (sv.constellation != meta->constellation || signal != meta->signalId) continue;
      // Subtracted as signed integers, so a number below the offset shows as negative instead of
      // wrapping.
      s.add(",%02d", int(sv.svId) - int(meta->svIdOffset));
      // Adding a half before the cut rounds: 44.6 is written 45. A missing value keeps its comma,
      // so the fields after it do not shift.
      if (sv.infoFlags & GNSS_SV_HAS_ELEVATION)
        s.add(",%02d", int(sv.elevation + 0.5f));
      else
        s.add(",");
      if (sv.infoFlags & GNSS_SV_HAS_AZIMUTH)
        s.add(",%03d", int(sv.azimuth + 0.5f));
      else
        s.add(",");
      if (sv.infoFlags & GNSS_SV_HAS_CARRIER_TO_NOISE)
        s.add(",%02d", int(sv.carrierToNoise + 0.5f));
      else
        s.add(",");
      put++;
    }
    s.add(",%d", (int)meta->systemId);
    if (!s.finish(out)) return;
  }
}

// Works in two passes: the first counts satellites per system, the second writes each requested
// family, scanning the report again inside loc_nmea_put_GSV.
void loc_nmea_generate_sv(const GnssSvNotification &report, NmeaSentences &out, uint32_t constellationMask) {
  uint64_t used[LOC_SV_SYSTEMS] = {};
  uint32_t count[LOC_SV_SYSTEMS] = {};
  const uint32_t entries = report.count < GNSS_SV_MAX ? report.count : GNSS_SV_MAX;
  for (uint32_t k = 0; k < entries; k++) {
    const GnssSv &sv = report.sv[k];
    const System *sys = system_of(sv.constellation);
    if (!sys) continue;
    // Numbers past 64 (GLONASS's 65 to 96) have no bit in a 64-bit mask.
    if ((sv.flags & GNSS_SV_USED_IN_FIX) && sv.svId >= 1 && sv.svId <= 64)
      used[sys->maskIndex] |= uint64_t(1) << (sv.svId - 1);
    count[sys->maskIndex]++;
  }
  char buf[LOC_NMEA_SENTENCE_BYTES];
  for (const System *sys : kReportOrder) {
    if (!(constellationMask & sys->callerMask)) continue;
    NmeaSvMeta meta;
    if (!loc_nmea_sv_meta_init(meta, used, sys->constellation, sys->primarySignal, false)) continue;
    // Set after the init, which clears the whole meta. A requested system with none in the report
    // keeps 0 and gets the one empty sentence.
    meta.svCount = count[sys->maskIndex];
    loc_nmea_put_GSV(report, buf, sizeof buf, &meta, out);
  }
}

void loc_nmea_generate_pos(const Location &l, const LocationInfo &info, uint8_t fromFix, NmeaSentences &out,
                           uint32_t /*unused*/, uint32_t constellationMask) {
  // Without a fix the satellite info is not used; the set needs just the time and the mask.
  if (!fromFix) {
    no_fix_set(l, constellationMask, out);
    return;
  }
  char buf[LOC_NMEA_SENTENCE_BYTES];
  // GSA per constellation; the talker of VTG and RMC follows the GPS,
  // GLONASS or Galileo family that used satellites (the last one wins).
  char talker[3] = "GP";
  uint32_t gps_used = 0, all_used = 0;
  for (const System *sys : kReportOrder) {
    if (!(constellationMask & sys->callerMask)) continue;
    NmeaSvMeta meta;
    if (!loc_nmea_sv_meta_init(meta, info.svUsed, sys->constellation, sys->primarySignal, true)) continue;
    // The list's size before the call shows whether a GSA was really added, which the returned
    // number does not tell.
    const size_t had = out.size();
    const uint32_t n = loc_nmea_put_GSA(info, buf, sizeof buf, &meta, out);
    if (out.size() == had && (n > 0 || sys == &kGps)) return;  // a GSA that should be there failed
    if (n > 0 && (sys == &kGps || sys == &kGlonass || sys == &kGalileo)) std::memcpy(talker, meta.talker, 3);
    // GGA reports GPS satellites alone, while GNS reports the sum over the requested systems.
    if (sys == &kGps) gps_used = n;
    all_used += n;
  }
  const UtcTime t = utc_of(l);
  char mode = 'N', quality = '0';
  mode_and_quality(l, info, &mode, &quality);
  const bool has_bearing = l.flags & LOCATION_HAS_BEARING, has_speed = l.flags & LOCATION_HAS_SPEED;
  const bool has_dop = has_info(info, LOCATION_INFO_HAS_DOP);
  const bool has_msl = has_info(info, LOCATION_INFO_HAS_ALTITUDE_MSL);
  // The geoid separation needs both heights: 170.0 above the ellipsoid less 122.0 above sea level
  // gives 48.0.
  const bool has_sep = has_msl && (l.flags & LOCATION_HAS_ALTITUDE);
  const double separation = has_sep ? l.altitude - double(info.altitudeMeanSeaLevel) : 0;

  // VTG
  {
    Sentence s(buf, sizeof buf);
    if (has_bearing) {
      // An easterly deviation is positive and is subtracted from the true course; without one the
      // true course stands in both fields.
      const double magnetic = has_info(info, LOCATION_INFO_HAS_MAGNETIC_DEVIATION)
                                  ? double(l.bearing) - double(info.magneticDeviation)
                                  : double(l.bearing);
      s.add("$%sVTG,", talker).tenths(l.bearing, ",T,").tenths(magnetic, ",M,");
    } else {
      s.add("$%sVTG,,T,,M,", talker);
    }
    if (has_speed)
      s.tenths(l.speed * kKnotsPerMs, ",N,").tenths(l.speed * kKmhPerMs, ",K,");
    else
      s.add(",N,,K,");
    s.add("%c", mode);
    if (!s.finish(out)) return;
  }
  // RMC
  {
    Sentence s(buf, sizeof buf);
    s.add("$%sRMC,", talker);
    // put_time ends with its own comma, so the other branch supplies that comma for the empty
    // field. The optional fields below keep the field count the same way.
    if (t.valid) put_time(s, t);
    else s.add(",");
    s.add("A,");
    put_position(s, l);
    if (has_speed) s.tenths(l.speed * kKnotsPerMs, ",");
    else s.add(",");
    if (has_bearing) s.tenths(l.bearing, ",");
    else s.add(",");
    if (t.valid) put_date(s, t);
    else s.add(",");
    // The deviation is written as a magnitude and a letter, so -1.25 becomes 1.2 and W.
    if (has_info(info, LOCATION_INFO_HAS_MAGNETIC_DEVIATION))
      s.tenths(std::fabs(info.magneticDeviation), "").add(",%c,", info.magneticDeviation < 0 ? 'W' : 'E');
    else
      s.add(",,");
    s.add("%c,%c", mode, 'V');
    if (!s.finish(out)) return;
  }
  // GGA (always the GPS talker)
  {
    Sentence s(buf, sizeof buf);
    s.add("$GPGGA,");
    if (t.valid) put_time(s, t);
    else s.add(",");
    put_position(s, l);
    // Held at 12 for GGA: 14 used satellites are written as 12 here and as 14 in GNS.
    const int sats = int(gps_used < kGgaSatellitesMax ? gps_used : kGgaSatellitesMax);
    if (has_dop) s.add("%c,%02d,", quality, sats).tenths(info.hdop, ",");
    else s.add("%c,%02d,,", quality, sats);
    if (has_msl) s.tenths(info.altitudeMeanSeaLevel, ",M,");
    else s.add(",,");
    // Both branches write three commas, leaving the two fields after the separation empty.
    if (has_sep) s.tenths(separation, ",M,,");
    else s.add(",,,");
    if (!s.finish(out)) return;
  }
  // GNS
  {
    Sentence s(buf, sizeof buf);
    s.add("$GNGNS,");
    if (t.valid) put_time(s, t);
    else s.add(",");
    put_position(s, l);
    char modes[7];
    gns_mode(l, info, modes);
    s.add("%s,", modes);
    if (has_dop) s.add("%02d,", (int)all_used).tenths(info.hdop, ",");
    else s.add("%02d,,", (int)all_used);
    if (has_msl) s.tenths(info.altitudeMeanSeaLevel, ",");
    else s.add(",");
    if (has_sep) s.tenths(separation, ",");
    else s.add(",");
    if (has_info(info, LOCATION_INFO_HAS_DGNSS_AGE)) s.tenths(double(info.dgnssAgeMs / 1000), ",");  // whole seconds
    else s.add(",");
    // No comma of its own, because the next piece starts with one whether or not there is a
    // station.
    if (has_info(info, LOCATION_INFO_HAS_DGNSS_STATION)) s.add("%04d", (int)info.dgnssStationId);
    s.add(",%c", 'V');
    s.finish(out);
  }
}
