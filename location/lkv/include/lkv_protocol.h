/*
 * LkvProtocol: the LKV server's bit-packed request and answer.
 *
 * One request is built per observed-data request of the modem: a total
 * length, a header section (version 5, type 1: PCID, the request's texts
 * and values, the OEM and model identities) and a body section (type 2:
 * the content flags, the optional fields, then the cell list, the observed
 * entries, the measurement data and the crowd-sourcing data sets, as the
 * content flags say). Every length is patched in place after its section.
 * The answer is a position answer (0x81: limits, the serving cell's
 * position, the listed cells' positions, triplets and the settings blocks
 * handed to the modem) or an error answer (0x82: error and blacklist
 * codes and a text).
 *
 * Bounds (the answer is outside input): at most LOC_FDCL_MAX cells and
 * LOC_FDCL_TRIPLETS_MAX triplets are stored; an answer announcing more is
 * still read to its end and what fits is kept. Measurement records are
 * read only within the cell list's data area: at most 2 main records of
 * 32 measurements and a closing record of 1, 8 sub-entries each. A cut
 * answer fails at the first field that is not there.
 *
 * Ownership: the encoder's 3,000-byte buffer belongs to the protocol
 * object until releaseEncoder; the answer given to decode stays the
 * caller's. One object serves one request on one task at a time.
 */
#ifndef LKV_PROTOCOL_H
#define LKV_PROTOCOL_H

#include <stdint.h>

#include <vector>

#include "lkv_bitstream.h"
#include "loc_lumo_api.h"

class LkvWwanNvItems;

#define LKV_ENCODER_BYTES 3000u
#define LKV_CELLS_MAX 10u
#define LKV_MEAS_DATA_BYTES 9888u
#define LKV_DATA_SET_BYTES 5100u

/* The observed-data request as the encoder reads it. */
struct LkvObsRequest {
  uint8_t first = 0, second = 0;
  char text[256] = {};
  uint8_t flagA = 0;
  uint16_t valueA = 0;
  uint8_t flagB = 0, valueB = 0; /* valueB: the request's option byte */
  uint8_t flagC = 0, valueC = 0;
  char oemId[256] = {};
  char modelId[256] = {};
  uint8_t encoded = 0;
  uint8_t headerFlags = 0;
  uint8_t headerOptions = 0; /* 0x1 value list, 0x2 additional value */
  uint16_t valueListMask = 0;
  uint16_t valueList[16] = {};
  uint16_t additional = 0;
  uint8_t flagD = 0, valueD = 0;
  uint8_t flagE = 0;
  uint64_t valueE = 0;
};

/* One observed cell (flags: 0x1 value16, 0x2 time, 0x4 latitude, 0x8
 * longitude, 0x10 horizontal uncertainty, 0x20 altitude, 0x40 altitude
 * uncertainty). */
struct LkvObservedEntry {
  uint32_t flags = 0;
  uint32_t technology = 0, id1 = 0, id2 = 0, id3 = 0, cellId = 0;
  uint16_t value16 = 0;
  uint32_t timeMs = 0;
  uint32_t value32 = 0;
  int16_t measurement = 0;
  double latitude = 0, longitude = 0;
  float hunc = 0, altitude = 0, altUnc = 0;
  uint8_t bytes[6] = {};
};
struct LkvObservedData {
  uint32_t count = 0;
  LkvObservedEntry entries[LKV_CELLS_MAX];
};

struct LkvCell {
  uint32_t technology = 0, id1 = 0, id2 = 0, id3 = 0, cellId = 0;
};
/* The cell list with its measurement data (FdclRecord). */
struct FdclRecord {
  uint32_t count = 0;
  LkvCell cells[LKV_CELLS_MAX];
  uint8_t servingValid = 0;
  uint32_t servingWords[7] = {};
  uint8_t servingBytes[6] = {};
  uint8_t dataComplete = 0;
  uint8_t data[LKV_MEAS_DATA_BYTES] = {};
};

/* What one request carries besides the request record. */
struct LkvEncodeInput {
  uint64_t pcid = 0;
  const LkvObservedData *observed = nullptr;
  const FdclRecord *cells = nullptr;
  uint64_t singleShot = 0;
  /* crowd-sourcing data sets (LKV_DATA_SET_BYTES each); sent when the
   * measurement data is and the list is not empty */
  const std::vector<std::vector<uint8_t>> *dataSets = nullptr;
};

class LkvProtocol {
 public:
  LkvProtocol() = default;
  ~LkvProtocol();
  LkvProtocol(const LkvProtocol &) = delete;
  LkvProtocol &operator=(const LkvProtocol &) = delete;

  /* 1, or 0 when the buffer cannot be allocated. */
  int prepare();
  /* 1 with the request in the encoder; 0 at the first field that does not
   * fit or an observed entry without position (request->encoded and
   * headerFlags are updated as the request records them). */
  int encode(LkvObsRequest *request, const LkvEncodeInput &in);
  const uint8_t *encoded() const { return buffer_; }
  uint32_t encodedLength() const { return length_; }
  uint8_t requestFlags() const { return flags_; }
  void releaseEncoder();

  /* 1 for a position or error answer read to its end, else 0. The cell
   * list names the serving cell; items (when given) take the blacklist of
   * an error answer; conf (when given) the test overrides. */
  int decode(const uint8_t *answer, uint32_t length, const LkvObsRequest &request, const FdclRecord &cells,
             LocFdclData *out, const LkvWwanNvItems *items, const char *conf = nullptr);

 private:
  uint8_t *buffer_ = nullptr;
  uint32_t length_ = 0;
  uint8_t flags_ = 0;
};

/* The codes the format uses, shared with its tests. */
uint8_t lkv_unc_code(double metres);
double lkv_unc_metres(uint8_t code);
uint32_t lkv_lat_code(double degrees);
uint32_t lkv_lon_code(double degrees);
double lkv_lat_degrees(uint32_t code);
double lkv_lon_degrees(uint32_t code);
uint16_t lkv_alt_code(double metres);
uint16_t lkv_meas_code(int32_t value);

#endif
