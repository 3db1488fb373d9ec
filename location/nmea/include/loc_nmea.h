/*
 * The NMEA builder: NMEA 0183 sentences (4.10 style, with GNSS system ids)
 * from the engine's own position and satellite reports, for when the
 * engine is the NMEA provider. The fused-location adapter calls it for
 * every position report (GSA, VTG, RMC, GGA, GNS) and every satellite
 * report (GSV) and hands the sentences to its clients.
 *
 * Each sentence is built in one 200-byte buffer, closed with its checksum
 * ("*hh\r\n") and appended to the caller's list. A step that fails or
 * would fill the buffer is logged and ends the whole call; the sentences
 * appended before it stay.
 *
 * Numbers are written "%d.%d": the value truncated toward zero, a point and
 * the first decimal digit. A value between -1 and 0 keeps its sign
 * ("-0.5"), which the whole-part integer alone would lose. Satellite
 * elevations, azimuths and carrier-to-noise values are rounded.
 *
 * Constellation mask of the callers: bit 0 GPS, bit 1 Galileo, bit 2
 * GLONASS, bit 3 QZSS, bit 4 BeiDou.
 */
#ifndef LOC_NMEA_H
#define LOC_NMEA_H

#include <stdint.h>

#include <string>
#include <vector>

#include "loc_records.h"

#define LOC_NMEA_SENTENCE_BYTES 200

#define LOC_NMEA_MASK_GPS 0x1u
#define LOC_NMEA_MASK_GALILEO 0x2u
#define LOC_NMEA_MASK_GLONASS 0x4u
#define LOC_NMEA_MASK_QZSS 0x8u
#define LOC_NMEA_MASK_BEIDOU 0x10u

/* What one sentence family of one constellation is written with. */
struct NmeaSvMeta {
  char talker[3];          /* "GP", "GL", "GA", "GB", "GQ", or "GN" */
  uint8_t constellation;   /* the engine's constellation (loc_records.h) */
  uint32_t usedMask;       /* low 32 bits of its satellites-used mask */
  uint32_t svCount;        /* satellites of the report (GSV) */
  uint32_t svIdOffset;     /* subtracted from satellite numbers */
  uint32_t signalId;       /* NMEA signal id */
  uint32_t systemId;       /* NMEA system id */
  uint32_t totalSvUsed;    /* satellites used over all five systems */
};
static_assert(sizeof(NmeaSvMeta) == 28, "NmeaSvMeta is 28 bytes");

using NmeaSentences = std::vector<std::string>;

/* The position sentences of one report. Without a usable fix (fromFix 0)
 * the fixed no-fix set; otherwise a GSA per constellation of the mask,
 * then VTG, RMC, GGA and GNS. `unused` is not read. */
void loc_nmea_generate_pos(const Location &location, const LocationInfo &info, uint8_t fromFix, NmeaSentences &out,
                           uint32_t unused, uint32_t constellationMask);
/* The GSV sentences of one satellite report, per constellation of the mask. */
void loc_nmea_generate_sv(const GnssSvNotification &report, NmeaSentences &out, uint32_t constellationMask);

/* One GSA; the number of satellite numbers collected (at most 32). A null
 * buffer or meta, or a size below 1, is refused (0). */
uint32_t loc_nmea_put_GSA(const LocationInfo &info, char *buffer, int32_t size, const NmeaSvMeta *meta,
                          NmeaSentences &out);
/* The GSV sentences of the meta's constellation. */
void loc_nmea_put_GSV(const GnssSvNotification &report, char *buffer, int32_t size, const NmeaSvMeta *meta,
                      NmeaSentences &out);
/* Fills the meta of an engine constellation (null for an unknown one). With
 * multi set and more than one of the five masks non-zero the talker is
 * "GN". */
NmeaSvMeta *loc_nmea_sv_meta_init(NmeaSvMeta &meta, const uint64_t usedMasks[LOC_SV_SYSTEMS], uint8_t constellation,
                                  uint32_t signalType, bool multi);
/* Appends "*hh\r\n" after the text: the XOR of every character after the
 * leading "$". The sentence's length, 0 for a null buffer or no room. */
int32_t loc_nmea_put_checksum(char *buffer, int32_t size);

/* The NMEA signal id of a signal type (one bit), 0 for any other. */
uint32_t loc_nmea_signal_id(uint32_t signalType);

#endif /* LOC_NMEA_H */
