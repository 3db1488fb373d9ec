// The location service's indications turned into the engine's records and
// report messages: positions, satellites, NMEA, geofence events, the
// modem's asks, batch-full, and the ZPP answer.
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>

#include "loc_lumo_msgs.h"
#include "loc_service_v02.h"
#include "time_genoff.h"

namespace {

constexpr uint64_t kTimeKnownMs = 315360000ull;
constexpr double kBreachScale = 180.0 / 33554432.0;  // 180 / 2^25

std::atomic<uint32_t> g_dropped{0};

void drop(const char *what) {
  g_dropped++;
  LOC_LUMO_LOG("location report dropped: %s", what);
}

Location empty_location() {
  Location l{};
  l.size = sizeof(Location);
  return l;
}

LocationInfo empty_info() {
  LocationInfo i{};
  i.size = sizeof(LocationInfo);
  return i;
}

float ellipse_accuracy(float a, float b) { return std::sqrt(a * a + b * b); }

void set_sv_used(LocationInfo &info, const uint16_t *sats, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) {
    const uint32_t s = sats[i];
    if (s >= 1 && s <= 32) {
      info.svUsed[LOC_SV_GPS] |= 1ull << (s - 1);
    } else if (s >= 65 && s <= 96) {
      info.svUsed[LOC_SV_GLONASS] |= 1ull << (s - 65);
    } else if (s >= 301 && s <= 336) {
      info.svUsed[LOC_SV_GALILEO] |= 1ull << (s - 301);
    } else if (s >= 201 && s <= 235) {
      info.svUsed[LOC_SV_BEIDOU] |= 1ull << (s - 201);
    } else if (s >= 193 && s <= 197) {
      info.svUsed[LOC_SV_QZSS] |= 1ull << (s - 193);
    }
  }
}

uint8_t constellation(uint32_t service) {
  switch (service) {
    case 1:
      return LOC_CONSTELLATION_GPS;
    case 2:
      return LOC_CONSTELLATION_GALILEO;
    case 3:
      return LOC_CONSTELLATION_SBAS;
    case 4:
    case 6:
      return LOC_CONSTELLATION_BEIDOU;
    case 5:
      return LOC_CONSTELLATION_GLONASS;
    case 7:
      return LOC_CONSTELLATION_QZSS;
    default:
      LOC_LUMO_LOG("unknown constellation %u", (unsigned)service);
      return 0;
  }
}

// The carrier frequency of a signal type; k + 8 is a GLONASS channel,
// applied for passed values 1 to 14 only.
float carrier_frequency(uint32_t signal, uint32_t channel) {
  const int32_t k = channel >= 1 && channel <= 14 ? (int32_t)channel - 8 : 0;
  switch (signal) {
    case 0x1:
    case 0x2:
    case 0x40:
    case 0x400:
    case 0x2000:
    case 0x4000:
    case 0x20000:
      return 1575420000.0f;
    case 0x4:
    case 0x8000:
      return 1227600000.0f;
    case 0x8:
    case 0x80:
    case 0x1000:
    case 0x10000:
      return 1176450000.0f;
    case 0x10:
      return (float)(1602000000.0 + k * 562500.0);
    case 0x20:
      return (float)(1246000000.0 + k * 437500.0);
    case 0x100:
    case 0x800:
      return 1207140000.0f;
    case 0x200:
      return 1561098000.0f;
    default:
      LOC_LUMO_LOG("no carrier frequency for signal type 0x%x", (unsigned)signal);
      return 0.0f;
  }
}

// A breach or distance-tracking position record: latitude and longitude,
// time, altitude, speed, bearing and the ellipse as the accuracy.
void position_record(const loc_position_record_v02 &p, Location &l, bool scale) {
  double lat = p.latitude, lon = p.longitude;
  if (scale && (std::fabs(lat) > 90.0 || std::fabs(lon) > 180.0)) {
    lat *= kBreachScale;
    lon *= kBreachScale;
  }
  l.flags |= LOCATION_HAS_LAT_LONG;
  l.latitude = lat;
  l.longitude = lon;
  l.timestamp = p.utc_ms;
  float v;
  if (p.pairs[0].present) {
    std::memcpy(&v, &p.pairs[0].value, 4);
    l.flags |= LOCATION_HAS_ALTITUDE;
    l.altitude = v;
  }
  if (p.pairs[1].present) {
    std::memcpy(&v, &p.pairs[1].value, 4);
    l.flags |= LOCATION_HAS_SPEED;
    l.speed = v;
  }
  if (p.pairs[2].present) {
    std::memcpy(&v, &p.pairs[2].value, 4);
    l.flags |= LOCATION_HAS_BEARING;
    l.bearing = v;
  }
  l.flags |= LOCATION_HAS_ACCURACY;
  l.accuracy = ellipse_accuracy(p.semi_minor, p.semi_major);
}

}  // namespace

// ---- functions on reports ----------------------------------------------------

bool loc_sv_is_weak(const GnssSvNotification &sv) {
  uint32_t strong = 0;
  const uint32_t n = sv.count < GNSS_SV_MAX ? sv.count : GNSS_SV_MAX;
  for (uint32_t i = 0; i < n; i++)
    if (sv.sv[i].constellation == LOC_CONSTELLATION_GPS && sv.sv[i].carrierToNoise > 28.0f) strong++;
  return strong < 4;
}

bool loc_time_is_known() { return time_get_ms() > kTimeKnownMs; }

uint64_t loc_time_utc_ms() { return loc_time_is_known() ? time_get_ms() + kLocGpsEpochUnixMs : 0; }

float loc_accuracy_to_68(float accuracy, uint8_t confidence) {
  struct Row {
    uint8_t confidence;
    float factor;
  };
  static constexpr Row kTable[] = {{39, 1.517f}, {50, 1.287f}, {63, 1.072f}};
  if (confidence >= 68) return accuracy;
  // Every caller passes the flag that reads a lower confidence as 63 %.
  const uint8_t c = 63;
  for (const Row &r : kTable)
    if (r.confidence >= c) return accuracy * r.factor;
  return accuracy;
}

uint32_t LumoApiV02::droppedReports() const { return g_dropped.load(); }

// ---- indications ---------------------------------------------------------------

void LumoApiV02::handleIndication(locClientHandle, uint32_t id, const void *payload) {
  if (payload == nullptr) return;
  LOC_LUMO_LOG("location indication 0x%x", (unsigned)id);
  switch (id) {
    case LOC_POSITION_REPORT_IND_V02: {
      const auto &r = *static_cast<const loc_position_report_ind_msg_v02 *>(payload);
      Location l = empty_location();
      LocationInfo info = empty_info();
      uint32_t status;
      switch (r.status) {
        case 0:
        case 1:
          if (!r.latitude_valid || !r.longitude_valid) return;
          status = r.status == 1 ? 1 : 0;
          l.flags = LOCATION_HAS_LAT_LONG;
          l.latitude = r.latitude;
          l.longitude = r.longitude;
          if (r.timestamp_valid) {
            l.timestamp = r.timestamp;
            time_set_from_location(r.timestamp, LOC_TIME_SOURCE_POSITION);
          }
          loc_put(r.altitude_ell_valid, l.flags, LOCATION_HAS_ALTITUDE, l.altitude, r.altitude_ell);
          loc_put(r.altitude_valid, l.flags, LOCATION_HAS_ALTITUDE_MSL, l.altitudeMeanSeaLevel, r.altitude);
          loc_put(r.altitude_valid, info.flags, LOCATION_INFO_HAS_ALTITUDE_MSL, info.altitudeMeanSeaLevel, r.altitude);
          loc_put(r.speed_valid, l.flags, LOCATION_HAS_SPEED, l.speed, r.speed);
          loc_put(r.heading_valid, l.flags, LOCATION_HAS_BEARING, l.bearing, r.heading);
          if (r.uncertainty_valid) {
            l.flags |= LOCATION_HAS_ACCURACY;
            l.accuracy = r.confidence_valid ? loc_accuracy_to_68(r.uncertainty, r.confidence) : r.uncertainty;
          } else if (r.semi_minor_valid && r.semi_major_valid) {
            l.flags |= LOCATION_HAS_ACCURACY;
            l.accuracy = ellipse_accuracy(r.semi_minor, r.semi_major);
          }
          loc_put(r.vuncertainty_valid, l.flags, LOCATION_HAS_VERTICAL_ACCURACY, l.verticalAccuracy, r.vuncertainty);
          loc_put(r.vuncertainty_valid, info.flags, LOCATION_INFO_HAS_VERTICAL_UNCERTAINTY, info.verticalUncertainty,
                  r.vuncertainty);
          loc_put(r.speed_unc_valid, l.flags, LOCATION_HAS_SPEED_ACCURACY, l.speedAccuracy, r.speed_unc);
          loc_put(r.speed_unc_valid, info.flags, LOCATION_INFO_HAS_SPEED_UNCERTAINTY, info.speedUncertainty,
                  r.speed_unc);
          loc_put(r.heading_unc_valid, l.flags, LOCATION_HAS_BEARING_ACCURACY, l.bearingAccuracy, r.heading_unc);
          loc_put(r.heading_unc_valid, info.flags, LOCATION_INFO_HAS_BEARING_UNCERTAINTY, info.bearingUncertainty,
                  r.heading_unc);
          if (r.dops_valid) {
            info.flags |= LOCATION_INFO_HAS_DOP;
            info.pdop = r.dops.pdop;
            info.hdop = r.dops.hdop;
            info.vdop = r.dops.vdop;
          }
          loc_put(r.magnetic_valid, info.flags, LOCATION_INFO_HAS_MAGNETIC_DEVIATION, info.magneticDeviation,
                  r.magnetic);
          loc_put(r.semi_major_valid, info.flags, LOCATION_INFO_HAS_SEMI_MAJOR, info.semiMajor, r.semi_major);
          loc_put(r.semi_minor_valid, info.flags, LOCATION_INFO_HAS_SEMI_MINOR, info.semiMinor, r.semi_minor);
          loc_put(r.azimuth_valid, info.flags, LOCATION_INFO_HAS_ELLIPSE_AZIMUTH, info.ellipseAzimuth, r.azimuth);
          loc_put(r.reliability_valid, info.flags, LOCATION_INFO_HAS_HOR_RELIABILITY, info.horizontalReliability,
                  r.reliability <= 4 ? r.reliability : 0);
          loc_put(r.vreliability_valid, info.flags, LOCATION_INFO_HAS_VER_RELIABILITY, info.verticalReliability,
                  r.vreliability <= 4 ? r.vreliability : 0);
          if (r.sats_ext_valid && r.sats_ext_len != 0) {
            info.flags |= LOCATION_INFO_HAS_SV_USED;
            set_sv_used(info, r.sats_ext, std::min<uint32_t>(r.sats_ext_len, LOC_POSITION_SATS_EXT_MAX_V02));
          } else if (r.sats_valid) {
            info.flags |= LOCATION_INFO_HAS_SV_USED;
            set_sv_used(info, r.sats, std::min<uint32_t>(r.sats_len, LOC_POSITION_SATS_MAX_V02));
          }
          loc_put(r.solution_valid, info.flags, LOCATION_INFO_HAS_SOLUTION_MASK, info.solutionMask,
                  (uint32_t)(r.solution & 0xF));
          loc_put(r.technology_valid, info.flags, LOCATION_INFO_HAS_TECHNOLOGY_MASK, info.technologyMask,
                  r.technology & 0xFF);
          break;
        case 3:
          status = 3;
          break;
        case 8:
          status = 4;
          break;
        case 2:
          status = 2;
          break;
        default:
          drop("position report status");
          return;
      }
      if (msgTask_ != nullptr) msgTask_->post(new (std::nothrow) MsgReportLocation(this, l, info, status));
      return;
    }
    case LOC_TIME_REQUEST_IND_V02:
      LumoApiBase::requestTime();
      return;
    case LOC_PRAVO_REQUEST_IND_V02: {
      // A copy: the URLs are cut at their buffers' ends.
      loc_pravo_request_ind_msg_v02 r;
      std::memcpy(&r, payload, sizeof r);
      const char *s[3] = {"", "", ""};
      if (r.urls_valid) {
        const uint32_t n = std::min<uint32_t>(r.urls_len, LOC_URLS_MAX_V02);
        for (uint32_t i = 0; i < n; i++) {
          r.urls[i].url[LOC_URL_MAX_V02] = '\0';
          s[i] = r.urls[i].url;
        }
      }
      LumoApiBase::reportPravoServers(s[0], s[1], s[2]);
      LumoApiBase::requestPravoData();
      return;
    }
    case LOC_GEOFENCE_ALERT_IND_V02: {
      const uint32_t code = static_cast<const loc_u32_msg_v02 *>(payload)->value;
      if (msgTask_ != nullptr)
        msgTask_->post(new (std::nothrow) MsgGeofenceAlert(this, code >= 1 && code <= 5 ? (uint8_t)code : 0));
      return;
    }
    case LOC_GEOFENCE_BREACH_IND_V02: {
      const auto &b = *static_cast<const loc_geofence_breach_ind_msg_v02 *>(payload);
      const uint8_t type = b.breach_type == 1   ? LOC_BREACH_ENTER
                           : b.breach_type == 2 ? LOC_BREACH_EXIT
                                                : LOC_BREACH_UNKNOWN;
      Location l = empty_location();
      if (b.position_valid) position_record(b.position, l, true);
      if (msgTask_ != nullptr)
        msgTask_->post(new (std::nothrow) MsgGeofenceBreach(this, b.geofence_id, l, type, loc_time_utc_ms()));
      return;
    }
    case LOC_BATCH_FULL_IND_V02: {
      const uint32_t count = static_cast<const loc_batch_full_ind_msg_v02 *>(payload)->count;
      if (msgTask_ != nullptr) msgTask_->post(new (std::nothrow) LocBatchFullMsg(this, count));
      return;
    }
    case LOC_DISTANCE_IND_V02: {
      const auto &d = *static_cast<const loc_distance_position_ind_msg_v02 *>(payload);
      Location l = empty_location();
      position_record(d.position, l, false);
      if (msgTask_ != nullptr) msgTask_->post(new (std::nothrow) MsgReportLocation(this, l, empty_info(), 0));
      return;
    }
    case LOC_OBSERVED_IND_V02: {
      const auto &o = *static_cast<const loc_observed_ind_msg_v02 *>(payload);
      LocBsObsDataRequest r{};
      if (o.e10_valid) {
        r.a = o.e10.a;
        r.b = o.e10.b;
      }
      if (o.e11_valid) std::memcpy(r.url1, o.e11, sizeof r.url1 - 1);
      if (o.e12_valid) {
        r.value = o.e12.b;
        r.secondValid = o.e12.a;
        r.second = o.e12.c;
      }
      if (o.e13_valid) std::memcpy(r.url2, o.e13, sizeof r.url2 - 1);
      if (o.e14_valid) r.v16a = o.e14;
      if (o.e15_valid) r.v16b = o.e15;
      if (o.e16_valid) r.v32 = o.e16;
      if (o.e18_valid) {
        r.ids[0] = o.e18.technology;
        r.ids[1] = o.e18.id1;
        r.ids[2] = o.e18.id2;
        r.ids[3] = o.e18.id3;
        r.ids[4] = o.e18.cell_id;
        LOC_LUMO_LOG("id1,2,3,4 = %d,%d,%d,%d", (int)r.ids[1], (int)r.ids[2], (int)r.ids[3], (int)r.ids[4]);
      }
      r.flags[0] = o.e19_valid ? o.e19 : 0;
      r.flags[1] = o.e1a_valid ? o.e1a : 0;
      r.flags[2] = o.e1f_valid ? o.e1f : 0;
      if (msgTask_ != nullptr) msgTask_->post(new (std::nothrow) MsgReportBsObsDataRequest(this, r));
      return;
    }
    case LOC_NMEA_IND_V02: {
      const auto &n = *static_cast<const loc_nmea_ind_msg_v02 *>(payload);
      const char *s = n.expanded_valid ? n.expanded : n.nmea;
      const size_t len = strnlen(s, n.expanded_valid ? LOC_NMEA_EXPANDED_MAX_V02 : LOC_NMEA_MAX_V02);
      if (len == 0) return;
      LOC_LUMO_LOG("Sending NMEA string: %.*s", (int)len, s);
      if (msgTask_ != nullptr) msgTask_->post(new (std::nothrow) MsgReportNmea(this, s, len));
      return;
    }
    case LOC_SATELLITE_IND_V02: {
      const auto &r = *static_cast<const loc_satellite_ind_msg_v02 *>(payload);
      if (!r.satellites_valid || r.satellites_len > 79) {
        drop("satellite report");
        return;
      }
      auto *sv = new (std::nothrow) GnssSvNotification();
      if (sv == nullptr) return;
      sv->size = sizeof(GnssSvNotification);
      sv->count = r.satellites_len;
      for (uint32_t i = 0; i < r.satellites_len; i++) {
        const loc_satellite_v02 &s = r.satellites[i];
        GnssSv &e = sv->sv[i];
        e.size = sizeof(GnssSv);
        e.infoFlags = (uint32_t)(s.info_bits & 0xFF);
        e.svId = s.number;
        e.constellation = constellation(s.constellation);
        e.carrierToNoise = s.cn0;
        e.elevation = s.elevation;
        e.azimuth = s.azimuth;
        e.flags = (uint8_t)(s.flags & 0xFF);
        const uint64_t t = s.signal_type;
        const bool single = t >= 0x1 && t <= 0x20000 && (t & (t - 1)) == 0;
        if (!single) LOC_LUMO_LOG("signal type 0x%llx is not one bit", (unsigned long long)t);
        e.signalType = single ? (uint32_t)t : 0;
        e.carrierFrequency = carrier_frequency(e.signalType, 0);
      }
      if (msgTask_ != nullptr) msgTask_->post(new (std::nothrow) MsgReportSv(this, *sv));
      delete sv;
      return;
    }
    default:
      return;
  }
}

void LumoApiV02::handleZppAnswer(const void *payload) {
  if (payload == nullptr) return;
  const auto &z = *static_cast<const loc_zpp_ind_msg_v02 *>(payload);
  Location l = empty_location();
  uint8_t status;
  if (z.status == 0 && z.latitude_valid && z.longitude_valid && z.uncertainty_valid) {
    status = 0;
    l.flags = LOCATION_HAS_LAT_LONG | LOCATION_HAS_ACCURACY;
    l.latitude = z.latitude;
    l.longitude = z.longitude;
    l.accuracy = z.confidence_valid ? loc_accuracy_to_68(z.uncertainty, z.confidence) : z.uncertainty;
    loc_put(z.altitude_valid, l.flags, LOCATION_HAS_ALTITUDE, l.altitude, z.altitude);
    loc_put(z.vuncertainty_valid, l.flags, LOCATION_HAS_VERTICAL_ACCURACY, l.verticalAccuracy, z.vuncertainty);
    if (z.timestamp_valid) l.timestamp = z.timestamp;
  } else {
    status = z.status == 0 ? 1 : z.status == 2 ? 11 : 1;
  }
  if (msgTask_ != nullptr) msgTask_->post(new (std::nothrow) MsgReportWwanZppFix(this, l, status));
}
