// The LKV request encoder and answer decoder (format in lkv_protocol.h).
#include "lkv_protocol.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lkv_settings.h"
#include "loc_cfg.h"
#include "loc_db.h"
#include "msg.h"

#define LKV_LOG(...) MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, __VA_ARGS__)

namespace {

constexpr double kLatScale = 93206.75555555556;  // 2^23 / 90
constexpr double kLonScale = 46603.37777777778;  // 2^24 / 360
constexpr float kUnknownUncM = 9999000.0f;
constexpr uint32_t kStatusPosition = 4;
constexpr uint32_t kStatusNoPosition = 6;
constexpr uint8_t kAnswerPosition = 0x81;
constexpr uint8_t kAnswerError = 0x82;

// Measurement data area (the cell list's, and each crowd-sourcing data set's
// first 4,854 bytes and second half have the same record form).
constexpr uint32_t kMainRecordsAt = 3;
constexpr uint32_t kMainRecordBytes = 4854;
constexpr uint32_t kMainRecordsMax = 2;
constexpr uint32_t kClosingFlagAt = 9711;
constexpr uint32_t kClosingAt = 9712;
constexpr uint32_t kRecordMeasAt = 22;
constexpr uint32_t kMeasBytes = 151;
constexpr uint32_t kSubEntryBytes = 18;
constexpr uint32_t kSubEntriesMax = 8;
constexpr uint32_t kDataSetSecondHalfAt = 4854;
constexpr uint32_t kDataSetHalfBytes = 173;
constexpr uint32_t kDataSetHeaderAt = 5027;
constexpr uint32_t kDataSetFixFlagsAt = 5047;
constexpr uint32_t kDataSetFixAt = 5048;
constexpr uint32_t kDataSetCountAt = 5098;

uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }
float lef(const uint8_t *p) {
  const uint32_t v = le32(p);
  float f;
  std::memcpy(&f, &v, 4);
  return f;
}
double led(const uint8_t *p) {
  const uint64_t v = (uint64_t)le32(p) | (uint64_t)le32(p + 4) << 32;
  double d;
  std::memcpy(&d, &v, 8);
  return d;
}
void put_le(uint8_t *p, uint64_t v, uint32_t bytes) {
  for (uint32_t i = 0; i < bytes; i++) p[i] = (uint8_t)(v >> (8 * i));
}

double unc_metres(int k) { return 20.0 * (std::pow(1.0557, k) - 1.0); }

// A writer that remembers its first failure; later writes do nothing.
struct Writer {
  bitstream_t s{};
  bool ok = true;
  void put(uint32_t n, uint64_t v) {
    if (ok && !bitstream_put_bits(&s, n, v, 1)) ok = false;
  }
  void align() { bitstream_byte_align(&s); }
  void bytes(const uint8_t *p, uint32_t n) {
    for (uint32_t i = 0; i < n && ok; i++) put(8, p[i]);
  }
  void patch(bitstream_t at, uint32_t n, uint64_t v) {
    if (ok && !bitstream_put_bits(&at, n, v, 0)) ok = false;
  }
};

struct Reader {
  bitstream_t s{};
  bool ok = true;
  uint64_t get(uint32_t n) {
    uint64_t v = 0;
    if (ok && !bitstream_get_bits(&s, n, &v)) ok = false;
    return ok ? v : 0;
  }
  void skip(uint32_t n) {
    while (n > 0 && ok) {
      const uint32_t k = n > 64 ? 64 : n;
      get(k);
      n -= k;
    }
  }
  void align() { bitstream_byte_align(&s); }
};

// Texts are sent with their terminating zero behind an 8-bit count.
void put_text(Writer &w, const char *text, size_t room) {
  size_t len = strnlen(text, room);
  if (len > 254) len = 254;
  w.put(8, len + 1);
  w.bytes(reinterpret_cast<const uint8_t *>(text), (uint32_t)len);
  w.put(8, 0);
}

bool same_ids(uint32_t t1, uint32_t a1, uint32_t b1, uint32_t c1, uint32_t t2, uint32_t a2, uint32_t b2,
              uint32_t c2) {
  return t1 == t2 && a1 == a2 && b1 == b2 && c1 == c2;
}

// Cell description: 20 bytes {mask, u16, 4 unsent, u32, u32, time ms, byte}.
void put_cell_description(Writer &w, const uint8_t *d) {
  const uint8_t mask = d[0];
  w.put(8, mask);
  if (mask & 0x1) {
    w.put(16, le16(d + 1));
    w.put(24, le32(d + 15) / 1000u);
  }
  if (mask & 0x2) w.put(32, le32(d + 7));
  if (mask & 0x4) w.put(32, le32(d + 11));
  w.align();
  if (mask & 0x8) {
    w.put(16, le16(d + 1));
    w.put(32, le32(d + 15));
  }
  if (mask & 0x10) w.put(8, d[19]);
  w.align();
}

void put_measurement(Writer &w, const uint8_t *m) {
  const uint32_t word = le32(m);
  w.put(24, word & 0xFFFFFFu);
  w.put(8, word >> 24);
  w.put(16, le16(m + 4));
  const uint8_t count = m[6];
  w.put(8, count);
  const uint32_t n = count < kSubEntriesMax ? count : kSubEntriesMax;
  for (uint32_t i = 0; i < n; i++) {
    const uint8_t *e = m + 7 + kSubEntryBytes * i;
    const uint16_t flags = le16(e + 2);
    w.put(16, le16(e));
    w.put(16, flags);
    if (flags & 0x1) w.put(16, le16(e + 4));
    if (flags & 0x2) w.put(16, le16(e + 6));
    if (flags & 0x1) {
      w.put(16, le16(e + 8));
      w.put(32, le32(e + 10));
    }
    for (uint32_t b = 0; b < 4; b++)
      if (flags & (0x10u << b)) w.put(8, e[14 + b]);
  }
}

// A record header with its measurements; at most max_meas of them lie in
// the record's room.
void put_record(Writer &w, const uint8_t *r, uint8_t leading, uint32_t max_meas) {
  w.put(8, leading);
  put_cell_description(w, r + 1);
  const uint8_t count = r[21];
  w.put(8, count);
  const uint32_t n = count < max_meas ? count : max_meas;
  for (uint32_t i = 0; i < n; i++) put_measurement(w, r + kRecordMeasAt + kMeasBytes * i);
}

void put_observation(Writer &w, const LkvObservedEntry &e, bool grouped) {
  const bitstream_t at = w.s;
  w.put(8, 0);
  uint8_t sub = 0;
  if (!(e.flags & 0x4) || !(e.flags & 0x8) || !(e.flags & 0x10)) {
    LKV_LOG("LKV: observed entry without position (flags 0x%x)", e.flags);
    w.ok = false;
    return;
  }
  w.put(24, lkv_lat_code(e.latitude));
  w.put(24, lkv_lon_code(e.longitude));
  w.put(8, grouped ? ((uint32_t)e.hunc & 0xFFu) : lkv_unc_code(e.hunc));
  if (e.flags & 0x20) {
    w.put(16, lkv_alt_code(e.altitude));
    sub |= 0x1;
  }
  if (e.flags & 0x40) {
    w.put(8, lkv_unc_code(e.altUnc));
    sub |= 0x2;
  }
  if ((e.flags & 0x1) && (e.flags & 0x2)) {
    w.put(8, 1);
    w.put(16, e.value16);
    w.put(24, e.timeMs / 1000u);
    w.align();
    sub |= 0x4;
  }
  w.bytes(e.bytes, 6);
  w.align();
  w.patch(at, 8, sub | 0x8);
  w.put(16, lkv_meas_code(e.measurement));
  w.put(8, 2);
  w.put(32, e.value32);
  w.align();
}

void put_measurement_data(Writer &w, const uint8_t *data) {
  uint32_t n = data[2];
  if (n > kMainRecordsMax) n = kMainRecordsMax;
  const bool closing = data[kClosingFlagAt] != 0;
  w.put(8, n + (closing ? 1 : 0));
  const uint32_t main_meas = (kMainRecordBytes - kRecordMeasAt) / kMeasBytes;            // 32
  const uint32_t closing_meas = (LKV_MEAS_DATA_BYTES - kClosingAt - kRecordMeasAt) / kMeasBytes;  // 1
  for (uint32_t i = 0; i < n; i++) {
    const uint8_t *r = data + kMainRecordsAt + kMainRecordBytes * i;
    put_record(w, r, r[0], main_meas);
  }
  if (closing) put_record(w, data + kClosingAt, data[kClosingFlagAt], closing_meas);
}

bool half_present(const uint8_t *half) { return half[0] != 0 && half[21] != 0; }

void put_data_set(Writer &w, const uint8_t *ds) {
  const uint8_t *halves[2] = {ds, ds + kDataSetSecondHalfAt};
  const uint32_t meas_room[2] = {(kMainRecordBytes - kRecordMeasAt) / kMeasBytes,
                                 (kDataSetHalfBytes - kRecordMeasAt) / kMeasBytes};
  uint32_t present = 0;
  for (const uint8_t *h : halves) present += half_present(h) ? 1 : 0;
  w.put(8, present);
  for (int i = 0; i < 2; i++)
    if (half_present(halves[i])) put_record(w, halves[i], halves[i][0], meas_room[i]);
  w.align();
  const uint8_t mask = ds[kDataSetFixFlagsAt];
  const uint8_t *fix = ds + kDataSetFixAt;
  w.put(8, mask);
  w.put(24, lkv_lat_code(led(fix)));
  w.put(24, lkv_lon_code(led(fix + 8)));
  w.put(8, lkv_unc_code(lef(fix + 16) * 2.152));
  if (mask & 0x1) w.put(16, lkv_alt_code(lef(fix + 20)));
  if (mask & 0x2) w.put(8, lkv_unc_code(lef(fix + 24)));
  if (mask & 0x4) put_cell_description(w, ds + kDataSetHeaderAt);
  if (mask & 0x8) w.bytes(fix + 28, 6);
  w.align();
  if (mask & 0x10) {
    static constexpr double kScale[4] = {2.0, 7.968127490039841, 0.7107320540156361, 1.41643059490085};
    for (int i = 0; i < 4; i++) {
      const float v = lef(fix + 34 + 4 * i);
      long r = std::lround(v * kScale[i]);
      if (r < 0) r = 0;
      if (r > 255) r = 255;
      if (i == 3 && v == 0.0f) r = 0xFF;
      w.put(8, (uint64_t)r);
    }
    w.align();
  }
  const int16_t value = (int16_t)le16(ds + kDataSetCountAt);
  w.put(16, (uint16_t)(value * 100 - 32768));
  w.align();
}

struct Group {
  uint32_t technology, id1, id2, id3;
  std::vector<uint32_t> members;  // indexes into the source list
};

template <typename Item>
std::vector<Group> group_by_ids(const Item *items, uint32_t count) {
  std::vector<Group> groups;
  for (uint32_t i = 0; i < count; i++) {
    const Item &c = items[i];
    Group *g = nullptr;
    for (Group &x : groups)
      if (same_ids(x.technology, x.id1, x.id2, x.id3, c.technology, c.id1, c.id2, c.id3)) g = &x;
    if (g == nullptr) {
      groups.push_back(Group{c.technology, c.id1, c.id2, c.id3, {}});
      g = &groups.back();
    }
    g->members.push_back(i);
  }
  return groups;
}

void put_ids(Writer &w, uint32_t tech, uint32_t a, uint32_t b, uint32_t c) {
  w.put(8, tech);
  w.put(16, a);
  w.put(16, b);
  w.put(16, c);
}

// A group's head: its identifiers and how many cells follow.
void put_group_head(Writer &w, const Group &g) {
  put_ids(w, g.technology, g.id1, g.id2, g.id3);
  w.put(8, g.members.size());
}

// The grouped form of a list: the number of groups, then each group's head
// and its cells as put_cell writes them.
template <typename Item, typename PutCell>
void put_groups(Writer &w, const Item *items, uint32_t count, PutCell put_cell) {
  const std::vector<Group> groups = group_by_ids(items, count);
  w.put(8, groups.size());
  for (const Group &g : groups) {
    put_group_head(w, g);
    for (uint32_t m : g.members) put_cell(items[m]);
    w.align();
  }
}

}  // namespace

uint8_t lkv_unc_code(double r) {
  int k = 64;
  for (int step = 32; step >= 1; step /= 2) k += unc_metres(k) >= r ? -step : step;
  if (unc_metres(k) < r) k++;
  if (k < 1) k = 1;
  if (k > 127) k = 127;
  return (uint8_t)k;
}
double lkv_unc_metres(uint8_t code) { return unc_metres(code); }
uint32_t lkv_lat_code(double deg) { return (uint32_t)(int32_t)std::trunc(deg * kLatScale) & 0xFFFFFFu; }
uint32_t lkv_lon_code(double deg) { return (uint32_t)(int32_t)std::trunc(deg * kLonScale) & 0xFFFFFFu; }
static int32_t sign24(uint32_t v) { return (v & 0x800000u) ? (int32_t)v - 0x1000000 : (int32_t)v; }
double lkv_lat_degrees(uint32_t code) { return sign24(code) * 180.0 / 16777216.0; }
double lkv_lon_degrees(uint32_t code) { return sign24(code) * 360.0 / 16777216.0; }
uint16_t lkv_alt_code(double m) {
  if (m < -500.0) return 0;
  if (m > 15883.0) return 0x3FFF;
  return (uint16_t)std::round(m + 500.0);
}
uint16_t lkv_meas_code(int32_t v) {
  int32_t c = v + 28800;
  if (c < 0) c = 0;
  if (c > 57600) c = 57600;
  return (uint16_t)c;
}

LkvProtocol::~LkvProtocol() { releaseEncoder(); }

int LkvProtocol::prepare() {
  releaseEncoder();
  bitstream_detect_byte_order();
  buffer_ = static_cast<uint8_t *>(std::calloc(1, LKV_ENCODER_BYTES));
  return buffer_ != nullptr ? 1 : 0;
}

void LkvProtocol::releaseEncoder() {
  std::free(buffer_);
  buffer_ = nullptr;
  length_ = 0;
}

int LkvProtocol::encode(LkvObsRequest *rq, const LkvEncodeInput &in) {
  if (buffer_ == nullptr || rq == nullptr) return 0;
  Writer w;
  bitstream_init_zeroed(&w.s, buffer_, LKV_ENCODER_BYTES);
  const bitstream_t total_at = w.s;
  w.put(16, 0);
  w.align();

  // Header section.
  w.put(8, 5);
  w.put(8, 1);
  const bitstream_t hlen_at = w.s;
  w.put(16, 0);
  w.put(64, in.pcid);
  put_text(w, rq->text, sizeof rq->text);
  w.put(8, rq->first);
  w.put(8, rq->second);
  w.align();
  w.put(4, rq->headerOptions & 0xFu);
  rq->encoded = 1;
  w.put(4, 1);
  put_text(w, rq->oemId, sizeof rq->oemId);
  if (!w.ok) LKV_LOG("Encoding OEM_ID value %s", rq->oemId);
  put_text(w, rq->modelId, sizeof rq->modelId);
  rq->headerFlags |= 0x02;
  w.put(8, rq->headerFlags);
  if (rq->headerOptions & 0x1) {
    w.put(16, rq->valueListMask);
    for (int i = 0; i < 16; i++)
      if (rq->valueListMask & (1u << i)) w.put(16, rq->valueList[i]);
  }
  if (rq->headerOptions & 0x2) w.put(16, rq->additional);
  w.align();
  w.patch(hlen_at, 16, w.s.byte_pos - hlen_at.byte_pos + 1);

  // Body section.
  w.put(8, 2);
  const bitstream_t blen_at = w.s;
  w.put(16, 0);
  const uint32_t ncells = in.cells ? (in.cells->count < LKV_CELLS_MAX ? in.cells->count : LKV_CELLS_MAX) : 0;
  const uint32_t nobs =
      in.observed ? (in.observed->count < LKV_CELLS_MAX ? in.observed->count : LKV_CELLS_MAX) : 0;
  uint8_t flags = 0x01;
  if (ncells == 1) flags |= 0x02;
  if (ncells > 1) flags |= 0x08;
  if (nobs == 1) flags |= 0x04;
  if (nobs > 1) flags |= 0x10;
  if (in.cells && in.cells->dataComplete) flags = (uint8_t)((flags & ~0x02) | 0x20);
  if ((flags & 0x20) && in.dataSets && !in.dataSets->empty()) flags |= 0x40;
  flags_ = flags;
  w.put(8, flags);

  uint8_t opt = 0;
  if (rq->flagB) opt |= 0x02;
  if (rq->flagC) opt |= 0x04;
  if (rq->flagA) opt |= 0x08;
  if (rq->flagE) opt |= 0x10;
  if (rq->flagD) opt |= 0x20;
  if (in.singleShot) opt |= 0x40;
  w.put(8, opt);
  if (rq->flagB) w.put(8, rq->valueB);
  if (rq->flagC) w.put(8, rq->valueC);
  if (rq->flagA) w.put(8, rq->valueA & 0xFFu);
  if (rq->flagE) w.put(48, rq->valueE & 0xFFFFFFFFFFFFull);
  if (rq->flagD) w.put(8, rq->valueD);
  if (in.singleShot) w.put(40, in.singleShot & 0xFFFFFFFFFFull);
  w.align();

  if (flags & 0x02) {
    const LkvCell &c = in.cells->cells[0];
    put_ids(w, c.technology, c.id1, c.id2, c.id3);
    w.put(32, c.cellId);
    w.align();
    w.put(8, 0);
  }
  if (flags & 0x08) put_groups(w, in.cells->cells, ncells, [&w](const LkvCell &c) { w.put(32, c.cellId); });
  if (flags & 0x04) {
    const LkvObservedEntry &e = in.observed->entries[0];
    put_ids(w, e.technology, e.id1, e.id2, e.id3);
    w.put(32, e.cellId);
    w.align();
    put_observation(w, e, false);
  }
  if (flags & 0x10)
    put_groups(w, in.observed->entries, nobs, [&w](const LkvObservedEntry &e) {
      w.put(32, e.cellId);
      put_observation(w, e, true);
    });
  if (flags & 0x20) put_measurement_data(w, in.cells->data);
  if (flags & 0x40) {
    const uint32_t n = (uint32_t)in.dataSets->size();
    w.put(8, n);
    for (const std::vector<uint8_t> &ds : *in.dataSets) {
      if (ds.size() < LKV_DATA_SET_BYTES) {
        w.ok = false;
        break;
      }
      put_data_set(w, ds.data());
    }
  }
  w.align();
  w.patch(blen_at, 16, w.s.byte_pos - blen_at.byte_pos + 1);
  w.patch(total_at, 16, w.s.byte_pos);
  if (!w.ok) {
    LKV_LOG("LKV: request does not encode");
    length_ = 0;
    return 0;
  }
  length_ = w.s.byte_pos;
  return 1;
}

namespace {

struct PosFields {
  uint32_t valid = 0;
  double lat = 0, lon = 0;
  float unc = 0, alt = 0, altUnc = 0;
};

// A position block: flags, latitude, longitude, uncertainty code and the
// optional parts; listed cells carry their altitude in plain metres.
PosFields read_position(Reader &r, bool listed) {
  PosFields p;
  const uint8_t f = (uint8_t)r.get(8);
  p.lat = lkv_lat_degrees((uint32_t)r.get(24));
  p.lon = lkv_lon_degrees((uint32_t)r.get(24));
  p.unc = (float)lkv_unc_metres((uint8_t)r.get(8));
  if (f & 0x1) {
    const uint16_t a = (uint16_t)r.get(16);
    p.alt = listed ? (float)(a & 0xFFu) : (float)a - 500.0f;
    p.valid |= 0x1;
  }
  if (f & 0x2) {
    const uint8_t c = (uint8_t)r.get(8);
    p.altUnc = listed ? (float)c : (float)lkv_unc_metres(c);
    p.valid |= 0x2;
  }
  if (f & 0x4) {
    const uint8_t nf = (uint8_t)r.get(8);
    if (nf & 0x1) r.skip(16 + 24);
    if (nf & 0x2) r.skip(32);
    if (nf & 0x4) r.skip(32);
  }
  if (f & 0x8) r.skip(48);
  return p;
}

void set_cell_position(LocFdclCell &c, const PosFields &p) {
  c.validFlags = p.valid;
  c.latitude = p.lat;
  c.longitude = p.lon;
  c.uncertainty = p.unc;
  c.extraF1 = p.alt;
  c.extraF2 = p.altUnc;
}

void no_position(LocFdclCell &c) {
  c.validFlags = 0;
  c.uncertainty = kUnknownUncM;
}

bool conf_number(const char *conf, const char *key, uint64_t *out) {
  std::string v;
  if (LocDBIface::get(conf ? conf : LOC_CONF_PATH, key, &v) != 0) return false;
  *out = loc_util_string_to_uint64(v.c_str());
  return true;
}

void put_nibbles(uint8_t *dst, Reader &r, const int *widths, int n) {
  // Fields two to a byte, the first in the low half; a byte field takes a
  // whole byte of its own.
  int idx = 0;
  bool high = false;
  for (int i = 0; i < n; i++) {
    const uint8_t v = (uint8_t)r.get((uint32_t)widths[i]);
    if (widths[i] == 8) {
      if (high) {
        idx++;
        high = false;
      }
      dst[idx++] = v;
      continue;
    }
    if (!high) {
      dst[idx] = (uint8_t)(v & 0xF);
      high = true;
    } else {
      dst[idx] = (uint8_t)(dst[idx] | (v & 0xF) << 4);
      idx++;
      high = false;
    }
  }
}

void read_cell_description_into(Reader &r, uint8_t *set) {
  // set: the settings block; fields at their fixed offsets.
  set[0xBED] = 1;
  const uint8_t mask = (uint8_t)r.get(8);
  set[0xBEE] = mask;
  if (mask & 0x1) {
    put_le(set + 0xBEF, r.get(16), 2);
    put_le(set + 0xBF1, r.get(24), 4);
  }
  if (mask & 0x2) put_le(set + 0xBF5, r.get(32), 4);
  if (mask & 0x4) put_le(set + 0xBF9, r.get(32), 4);
  r.align();
  if (mask & 0x8) {
    put_le(set + 0xBEF, r.get(16), 2);
    put_le(set + 0xBFD, r.get(32), 4);
  }
  if (mask & 0x10) set[0xC01] = (uint8_t)r.get(8);
  r.align();
}

void read_scan_plan(Reader &r, uint8_t *set) {
  set[0x1F] = 1;
  put_le(set + 0x20, r.get(48), 8);
  const uint8_t items = (uint8_t)r.get(8);
  set[0x28] = items;
  if (items > 2) LKV_LOG("LKV: scan plan of %u items, 2 read", items);
  const uint32_t n = items < 2 ? items : 2;
  for (uint32_t i = 0; i < n && r.ok; i++) {
    uint8_t *item = set + 0x29 + 1506 * i;
    item[0] = (uint8_t)r.get(8);
    const uint8_t entries = (uint8_t)r.get(8);
    const uint32_t ne = entries < 32 ? entries : 32;
    item[1] = (uint8_t)ne;
    for (uint32_t j = 0; j < ne && r.ok; j++) {
      uint8_t *e = item + 2 + 47 * j;
      put_le(e, r.get(24), 3);
      e[3] = (uint8_t)r.get(4);
      e[4] = (uint8_t)r.get(4);
      if (e[4] & 0x1) {
        e[5] = 1;
        const uint8_t subs = (uint8_t)r.get(8);
        const uint32_t ns = subs < 8 ? subs : 8;
        e[6] = (uint8_t)ns;
        for (uint32_t k = 0; k < ns && r.ok; k++) {
          uint8_t *s = e + 7 + 5 * k;
          put_le(s, r.get(16), 2);
          s[2] = (uint8_t)r.get(8);
          if (s[2] & 0x1) s[3] = (uint8_t)r.get(8);
          if (s[2] & 0x2) s[4] = (uint8_t)r.get(8);
        }
      }
    }
  }
}

}  // namespace

int LkvProtocol::decode(const uint8_t *answer, uint32_t length, const LkvObsRequest &rq, const FdclRecord &cells,
                        LocFdclData *out, const LkvWwanNvItems *items, const char *conf) {
  if (answer == nullptr || length == 0 || out == nullptr) return 0;
  bitstream_detect_byte_order();
  Reader r;
  // The reader never writes: the buffer is only read through the stream.
  bitstream_init(&r.s, const_cast<uint8_t *>(answer), length);
  const uint16_t total = (uint16_t)r.get(16);
  LKV_LOG("LKV answer: total length %u of %u", total, length);
  r.align();
  const uint8_t type = (uint8_t)r.get(8);
  if (!r.ok) return 0;
  if (type == kAnswerError) {
    r.get(16);
    const uint8_t error = (uint8_t)r.get(8);
    const uint8_t blacklist = (uint8_t)r.get(8);
    const uint8_t n = (uint8_t)r.get(8);
    std::string text;
    for (uint32_t i = 0; i < n && r.ok; i++) text.push_back((char)r.get(8));
    if (!r.ok) return 0;
    LKV_LOG("LKV error answer %u, blacklist %u: %s", error, blacklist, text.c_str());
    static constexpr uint64_t kBlacklistSec[] = {2592000, 7776000, 31536000};  // 30, 90, 365 days
    if (items != nullptr && blacklist >= 3 && blacklist <= 5) items->setBlacklistTime(kBlacklistSec[blacklist - 3]);
    return 1;
  }
  if (type != kAnswerPosition) {
    LKV_LOG("LKV answer type 0x%x", type);
    return 0;
  }
  r.get(16);
  const uint8_t cf = (uint8_t)r.get(8);
  const bool alternate = rq.flagB && (rq.valueB & 0x40);
  uint32_t filled = 0;

  if (cf & 0x01) {
    out->limit16[0] = (uint16_t)r.get(8);
    out->limit16[1] = (uint16_t)r.get(4);
    out->limit32 = (uint32_t)r.get(8);
    out->limit16[3] = (uint16_t)r.get(4);
    out->limit16[2] = (uint16_t)(r.get(8) * 60u);
    out->limit16[4] = (uint16_t)r.get(8);
    for (int i : {0, 1, 2, 4, 5, 6}) out->limitValid[i] = 1;
    uint64_t v;
    if (conf_number(conf, "LKV_TEST_MIN_TIME_BTW_REQUESTS_SECS", &v)) out->limit16[2] = (uint16_t)v;
    if (conf_number(conf, "LKV_TEST_MAX_CELL_REQUEST_PER_DAY", &v)) out->limit16[4] = (uint16_t)v;
  }
  if (cf & 0x10) {
    LocFdclCell &c = out->cells[0];
    c = LocFdclCell{};
    if (cells.count > 0) {
      c.technology = cells.cells[0].technology;
      c.id1 = cells.cells[0].id1;
      c.id2 = cells.cells[0].id2;
      c.id3 = cells.cells[0].id3;
      c.cellId = cells.cells[0].cellId;
    }
    no_position(c);
    filled = 1;
    out->statusesValid = 1;
    out->statuses[0] = kStatusNoPosition;
    const uint8_t sub = (uint8_t)r.get(8);
    if (sub & 0x1) r.skip(32);
    if (sub & 0x2) {
      const PosFields p = read_position(r, false);
      if (alternate) {
        out->positionValid = 1;
        out->position = LocFdclPosition{};
        out->position.validFlags = p.valid;
        out->position.latitude = p.lat;
        out->position.longitude = p.lon;
        out->position.uncertainty = p.unc;
      } else {
        set_cell_position(c, p);
        out->statuses[0] = kStatusPosition;
      }
    }
    if (sub & 0x4) {
      out->statuses[0] = kStatusNoPosition;
      no_position(c);
      LKV_LOG("LKV serving cell: no position (%u)", (unsigned)r.get(8));
    }
    r.align();
  }
  if (cf & 0x02) {
    const uint8_t groups = (uint8_t)r.get(8);
    if (groups > LKV_CELLS_MAX) LKV_LOG("LKV answer: %u groups, %u kept at most", groups, LKV_CELLS_MAX);
    for (uint32_t g = 0; g < groups && r.ok; g++) {
      const uint32_t tech = (uint32_t)r.get(8);
      const uint32_t a = (uint32_t)r.get(16), b = (uint32_t)r.get(16), c3 = (uint32_t)r.get(16);
      const uint8_t n = (uint8_t)r.get(8);
      for (uint32_t i = 0; i < n && r.ok; i++) {
        LocFdclCell scratch{};
        const bool keep = filled < LOC_FDCL_MAX;
        LocFdclCell &c = keep ? out->cells[filled] : scratch;
        uint32_t status = kStatusNoPosition;
        c = LocFdclCell{};
        c.technology = tech;
        c.id1 = a;
        c.id2 = b;
        c.id3 = c3;
        no_position(c);
        const uint8_t f = (uint8_t)r.get(8);
        if (f & 0x1) c.cellId = (uint32_t)r.get(32);
        if (f & 0x2) {
          set_cell_position(c, read_position(r, true));
          status = kStatusPosition;
        }
        if (f & 0x4) {
          status = kStatusNoPosition;
          r.skip(8);
        }
        r.align();
        if (keep) {
          out->statuses[filled] = status;
          filled++;
        }
      }
    }
    out->statusesValid = 1;
  }
  out->count = filled;
  if (cf & 0x04) {
    const uint8_t n = (uint8_t)r.get(8);
    for (uint32_t i = 0; i < n && r.ok; i++) {
      const uint8_t f = (uint8_t)r.get(4);
      r.skip(8 + 16 + 16);
      if (f & 0x1) r.skip(16);
      if (f & 0x2) read_position(r, false);
      if (f & 0x4) r.skip(8);
      r.align();
    }
  }
  if (cf & 0x08) {
    out->tripletsValid = 1;
    out->limit8 = (uint8_t)r.get(8);
    out->limitValid[3] = 1;
    const uint8_t n = (uint8_t)r.get(8);
    if (n > LOC_FDCL_TRIPLETS_MAX) LKV_LOG("LKV answer: %u triplets, %u kept", n, LOC_FDCL_TRIPLETS_MAX);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < n && r.ok; i++) {
      const uint8_t f = (uint8_t)r.get(8);
      const uint32_t v1 = (uint32_t)r.get(12);
      uint32_t v2 = 0;
      uint8_t has2 = 0;
      if (f & 0x1) {
        v2 = (uint32_t)r.get(12);
        has2 = 1;
      }
      r.align();
      if (kept < LOC_FDCL_TRIPLETS_MAX) {
        out->triplets[kept].a = has2;
        out->triplets[kept].b = v1;
        out->triplets[kept].c = v2;
        kept++;
      }
    }
    out->tripletCount = kept;
    r.align();
  }
  r.align();
  if (!r.ok) {
    LKV_LOG("LKV answer cut before its positions ended");
    return 0;
  }
  out->answerDecoded = 1;
  uint8_t *set = out->settings;
  if (cf & 0x20) {
    set[4] = 1;
    static constexpr int kA[] = {4, 4, 4, 4, 8, 4, 4, 4, 4, 4, 4};
    put_nibbles(set + 5, r, kA, 11);
  }
  if (cf & 0x40) {
    set[11] = 1;
    const uint8_t n1 = (uint8_t)r.get(4);
    const uint8_t n2 = (uint8_t)r.get(4);
    set[12] = (uint8_t)(n1 | n2 << 4);
    uint32_t at = 13;
    for (uint8_t bit : {0x2, 0x4, 0x8}) {
      if (n1 & bit) {
        set[at] = 1;
        set[at + 1] = (uint8_t)r.get(8);
      }
      at += 2;
    }
    const uint8_t n3 = (uint8_t)r.get(4);
    const uint8_t n4 = (uint8_t)r.get(4);
    set[at++] = (uint8_t)(n3 | n4 << 4);
    for (uint8_t bit : {0x2, 0x4, 0x8}) {
      if (n3 & bit) {
        set[at] = 1;
        set[at + 1] = (uint8_t)r.get(8);
      }
      at += 2;
    }
  }
  if (cf & 0x80) {
    const uint8_t ef = (uint8_t)r.get(8);
    set[0] = ef;
    if (ef & 0x10) set[1] = (uint8_t)r.get(8);
    if (ef & 0x01) {
      set[0x1A] = 1;
      static constexpr int kD[] = {4, 4, 4, 4, 4, 4, 4, 4};
      put_nibbles(set + 0x1B, r, kD, 8);
      const char *keys[3] = {"LKV_TEST_SCAN_POS_DURATION_LTE", "LKV_TEST_SCAN_POS_DURATION_NB1",
                             "LKV_TEST_SCAN_POS_DURATION_GSM"};
      for (int i = 0; i < 3; i++) {
        uint64_t v;
        if (!conf_number(conf, keys[i], &v)) continue;
        uint8_t &b = set[0x1B + i / 2];
        b = (i % 2) == 0 ? (uint8_t)((b & 0xF0) | (v & 0xF)) : (uint8_t)((b & 0x0F) | (v & 0xF) << 4);
      }
    }
    if (ef & 0x02) read_scan_plan(r, set);
    if (ef & 0x04) read_cell_description_into(r, set);
    if (ef & 0x08) {
      set[0xC02] = 1;
      set[0xC03] = (uint8_t)r.get(8);
      set[0xC04] = (uint8_t)r.get(8);
    }
    if (ef & 0x20) {
      set[0xC05] = 1;
      set[0xC06] = (uint8_t)r.get(8);
    }
  }
  out->settingsLen = LOC_FDCL_SETTINGS_MAX;
  if (!r.ok) {
    LKV_LOG("LKV answer cut in its settings");
    return 0;
  }
  return 1;
}
