/*
 * The location engine's records of a position and of a satellite report:
 * what the client of the modem's location service fills from its
 * indications and hands to the adapters, the NMEA builder and the clients.
 *
 *  - Location (80 bytes): one position. Flags say which values hold.
 *  - LocationInfo (128 bytes): what travels with a position report
 *    (dilutions, satellites used, solution and technology).
 *  - GnssSvNotification (2,892 bytes): up to 80 satellites of one report.
 *
 * The layouts are fixed (the records cross into application modules and
 * the engine's messages copy them whole): the sizes are checked below.
 */
#ifndef LOC_RECORDS_H
#define LOC_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Location flags. */
#define LOCATION_HAS_LAT_LONG 0x1u
#define LOCATION_HAS_ALTITUDE 0x2u
#define LOCATION_HAS_SPEED 0x4u
#define LOCATION_HAS_BEARING 0x8u
#define LOCATION_HAS_ACCURACY 0x10u
#define LOCATION_HAS_VERTICAL_ACCURACY 0x20u
#define LOCATION_HAS_SPEED_ACCURACY 0x40u
#define LOCATION_HAS_BEARING_ACCURACY 0x80u
#define LOCATION_HAS_ALTITUDE_MSL 0x100u

typedef struct Location {
  uint32_t size;      /* 80 */
  uint16_t flags;     /* LOCATION_HAS_* */
  uint16_t reserved0;
  uint64_t timestamp; /* UTC milliseconds since 1 January 1970; 0 unknown */
  double latitude;    /* degrees */
  double longitude;   /* degrees */
  double altitude;    /* metres above the ellipsoid */
  double altitudeMeanSeaLevel;
  float speed;        /* m/s */
  float bearing;      /* degrees */
  float accuracy;     /* horizontal, metres */
  float verticalAccuracy;
  float speedAccuracy;
  float bearingAccuracy;
  uint8_t further[8]; /* left 0 */
} Location;

/* LocationInfo flags (64 bits). */
#define LOCATION_INFO_HAS_DOP 0x1ull
#define LOCATION_INFO_HAS_ALTITUDE_MSL 0x2ull
#define LOCATION_INFO_HAS_MAGNETIC_DEVIATION 0x4ull
#define LOCATION_INFO_HAS_VERTICAL_UNCERTAINTY 0x10ull
#define LOCATION_INFO_HAS_SPEED_UNCERTAINTY 0x20ull
#define LOCATION_INFO_HAS_BEARING_UNCERTAINTY 0x40ull
#define LOCATION_INFO_HAS_HOR_RELIABILITY 0x80ull
#define LOCATION_INFO_HAS_VER_RELIABILITY 0x100ull
#define LOCATION_INFO_HAS_SEMI_MAJOR 0x200ull
#define LOCATION_INFO_HAS_SEMI_MINOR 0x400ull
#define LOCATION_INFO_HAS_ELLIPSE_AZIMUTH 0x800ull
#define LOCATION_INFO_HAS_SV_USED 0x1000ull
#define LOCATION_INFO_HAS_SOLUTION_MASK 0x2000ull
#define LOCATION_INFO_HAS_TECHNOLOGY_MASK 0x4000ull
#define LOCATION_INFO_HAS_DGNSS_AGE (1ull << 34)
#define LOCATION_INFO_HAS_DGNSS_STATION (1ull << 35)

/* Satellites-used masks, in this order. */
enum { LOC_SV_GPS = 0, LOC_SV_GLONASS = 1, LOC_SV_GALILEO = 2, LOC_SV_BEIDOU = 3, LOC_SV_QZSS = 4, LOC_SV_SYSTEMS = 5 };

/* Solution mask: SBAS correction, differential, RTK float, precise point, RTK fixed. */
#define LOC_SOLUTION_SBAS 0x1u
#define LOC_SOLUTION_DGNSS 0x10u
#define LOC_SOLUTION_RTK_FLOAT 0x20u
#define LOC_SOLUTION_PPP 0x40u
#define LOC_SOLUTION_RTK_FIXED 0x80u
/* Technology mask: GNSS, sensors. */
#define LOC_TECHNOLOGY_GNSS 0x1u
#define LOC_TECHNOLOGY_SENSORS 0x8u

typedef struct LocationInfo {
  uint32_t size; /* 128 */
  uint32_t reserved0;
  uint64_t flags; /* LOCATION_INFO_HAS_* */
  float altitudeMeanSeaLevel;
  float pdop;
  float hdop;
  float vdop;
  float magneticDeviation;
  float verticalUncertainty;
  float speedUncertainty;
  float bearingUncertainty;
  float semiMajor;
  float semiMinor;
  float ellipseAzimuth;
  uint32_t horizontalReliability;
  uint32_t verticalReliability;
  uint32_t reserved1;
  uint64_t svUsed[LOC_SV_SYSTEMS]; /* GPS, GLONASS, Galileo, BeiDou, QZSS */
  uint32_t solutionMask;
  uint32_t technologyMask;
  uint16_t dgnssStationId;
  uint16_t reserved2;
  uint32_t dgnssAgeMs;
} LocationInfo;

/* Satellite entry: info flags, engine constellations. */
#define GNSS_SV_HAS_ELEVATION 0x20u
#define GNSS_SV_HAS_AZIMUTH 0x40u
#define GNSS_SV_HAS_CARRIER_TO_NOISE 0x80u
#define GNSS_SV_USED_IN_FIX 0x4u /* of the flags byte */
enum {
  LOC_CONSTELLATION_GPS = 1,
  LOC_CONSTELLATION_SBAS = 2,
  LOC_CONSTELLATION_GLONASS = 3,
  LOC_CONSTELLATION_QZSS = 4,
  LOC_CONSTELLATION_BEIDOU = 5,
  LOC_CONSTELLATION_GALILEO = 6,
};
#define GNSS_SV_MAX 80u

typedef struct GnssSv {
  uint32_t size;       /* 36 */
  uint32_t infoFlags;  /* GNSS_SV_HAS_* */
  uint16_t svId;       /* satellite number */
  uint8_t constellation;
  uint8_t reserved0;
  float carrierToNoise;
  float elevation;
  float azimuth;
  uint8_t flags;       /* GNSS_SV_USED_IN_FIX */
  uint8_t reserved1[3];
  float carrierFrequency; /* Hz */
  uint32_t signalType;    /* one bit, or 0 */
} GnssSv;

typedef struct GnssSvNotification {
  uint32_t size; /* 2,892 */
  uint32_t count;
  GnssSv sv[GNSS_SV_MAX];
  uint32_t reserved; /* the record's last 4 bytes, unused */
} GnssSvNotification;

#ifdef __cplusplus
}  // extern "C"
static_assert(sizeof(Location) == 80, "Location is 80 bytes");
static_assert(sizeof(LocationInfo) == 128, "LocationInfo is 128 bytes");
static_assert(sizeof(GnssSv) == 36, "a satellite entry is 36 bytes");
static_assert(sizeof(GnssSvNotification) == 2892, "GnssSvNotification is 2,892 bytes");
#endif

#endif /* LOC_RECORDS_H */
