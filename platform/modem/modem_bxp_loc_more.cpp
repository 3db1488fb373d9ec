// The location service's (0x50) further messages, which the stand-in reads
// and writes as elements (TLVs: id, 16-bit length, value) itself, so that
// their layouts stay here beside the handlers:
//
//   batching       0x3C size (granted at most kMaxBatch), 0x3D start, 0x3F
//                  read (newest first, at most 5 a read), 0x40 stop, 0x41
//                  release; a fix kept every batching interval, 0x3E once
//                  the batch is full; `show` lists the fixes each read of
//                  the current batching handed out
//   distance       0x47 start, 0x4A stop; 0x48 {request id, position, 0}
//                  when the fix has moved at least the distance from the
//                  last one reported
//   geofences      0x36 add, 0x37 delete; 0x35 when `modem gnss fix`
//                  crosses a circle the way its breach mask asks; 0x34
//                  (`modem gnss alert <code>`)
//   ZPP            0x42, answered with the current fix
//   injections     0x2D time, 0x2E position, 0x2F coded-mode steps, 0x4F
//                  client id, 0x56 cell data (packed 62-byte base-station
//                  entries): recorded
//   cells          `modem gnss cells ...` sets what 0x55 names;
//                  `modem gnss cells-data <hex>` the measurement data it
//                  carries beside them, `modem gnss scan <hex>` the blob
//                  0x64 answers (`show` counts the 0x64 asks)
//   queries        0x2B, 0x44, 0x50, 0x51, 0x55, 0x59, 0x5E, 0x61, 0x62,
//                  0x64, answered from the record
//   session        0x63 satellites (event bit 0x2) from the fix's count and
//                  "$PZRN1" in 0x60 (bit 0x4) once `modem gnss pzrn1` set it;
//                  `modem gnss sv <n>` sends one report of n satellites to
//                  every client (more than a fix may carry)
//   modem's asks   `modem gnss request time|pravo|observed`: 0x25, 0x26,
//                  0x54 to every client; 0x26 and 0x2B name the servers
//                  `modem gnss pravo-servers <url>...` set
//
// Every request is answered {0, 0} (or an error response for a request it
// cannot read: 1 malformed, 48 a bad value) and, when it carries data, by an
// indication of the same id (the answer) with status element 0x01. Lists
// carry a 16-bit count and strings in records and lists a 16-bit length,
// as the tree's element tables write every array.
//
// The position record of 0x35 and 0x48 is {u64 UTC ms, f64 lat, f64 lon,
// f32 semi-minor, f32 semi-major, u32 0, five {u8 present, u32 value}}: the
// pairs carry altitude, speed and bearing as float bit patterns, the last
// two absent. `fault geofence <n>` refuses the n-th add from then on with
// status kGeofenceRefused; `fault gone` takes the service away until
// `fault off`.
#include <array>
#include <atomic>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "loc_service_v02.h"
#include "modem/modem_bxp.h"
#include "modem/modem_control.h"
#include "modem_internal.h"
#include "modem_state.h"

namespace {

using Clock = std::chrono::steady_clock;
using Addr = std::pair<uint32_t, uint32_t>;
using Fix = modem_state::Record::GnssFix;

constexpr uint16_t kErrMalformed = 1, kErrInvalidArg = 48;
constexpr uint32_t kMaxBatch = 100, kReadMax = 5, kDefaultBatchMs = 1000;
constexpr uint32_t kGeofenceRefused = 3, kNoFix = 2, kUnknownId = 2;
constexpr size_t kNmeaMax = LOC_NMEA_MAX_V02;

enum : uint16_t {
  kTimeRequestInd = 0x25,
  kPravoRequestInd = 0x26,
  kPravoServers = 0x2B,
  kInjectTime = 0x2D,
  kInjectPosition = 0x2E,
  kCodedStep = 0x2F,
  kGeofenceAlertInd = 0x34,
  kGeofenceBreachInd = 0x35,
  kAddGeofence = 0x36,
  kDeleteGeofence = 0x37,
  kBatchSize = 0x3C,
  kStartBatching = 0x3D,
  kBatchFullInd = 0x3E,
  kReadBatch = 0x3F,
  kStopBatching = 0x40,
  kReleaseBatch = 0x41,
  kZpp = 0x42,
  kVersionMode = 0x44,
  kStartDistance = 0x47,
  kDistanceInd = 0x48,
  kStopDistance = 0x4A,
  kClientId = 0x4F,
  kSupported = 0x50,
  kPravoInfo = 0x51,
  kObservedInd = 0x54,
  kFdclList = 0x55,
  kInjectCells = 0x56,
  kGnssTime = 0x59,
  kObservedData = 0x5E,
  kBackOff = 0x61,
  kEnergy = 0x62,
  kSatelliteInd = 0x63,
  kWwanScan = 0x64,
};

modem_state::Record &rec() { return modem_state::record(); }

// ---- elements ----------------------------------------------------------------

struct Out {
  std::vector<uint8_t> b;
  size_t at = 0;
  Out &begin(uint8_t id) {
    b.push_back(id);
    at = b.size();
    b.push_back(0);
    b.push_back(0);
    return *this;
  }
  Out &end() {
    const size_t n = b.size() - at - 2;
    b[at] = (uint8_t)n;
    b[at + 1] = (uint8_t)(n >> 8);
    return *this;
  }
  Out &le(uint64_t v, int n) {
    for (int i = 0; i < n; i++) b.push_back((uint8_t)(v >> (8 * i)));
    return *this;
  }
  Out &u8(uint64_t v) { return le(v, 1); }
  Out &u16(uint64_t v) { return le(v, 2); }
  Out &u32(uint64_t v) { return le(v, 4); }
  Out &u64(uint64_t v) { return le(v, 8); }
  Out &f32(float v) {
    uint32_t x;
    std::memcpy(&x, &v, 4);
    return u32(x);
  }
  Out &f64(double v) {
    uint64_t x;
    std::memcpy(&x, &v, 8);
    return u64(x);
  }
  Out &str(const std::string &s) {  // inside a record or list: 16-bit length
    u16(s.size());
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Out &e8(uint8_t id, uint64_t v) { return begin(id).u8(v).end(); }
  Out &e16(uint8_t id, uint64_t v) { return begin(id).u16(v).end(); }
  Out &e32(uint8_t id, uint64_t v) { return begin(id).u32(v).end(); }
  Out &e64(uint8_t id, uint64_t v) { return begin(id).u64(v).end(); }
  Out &ef32(uint8_t id, float v) { return begin(id).f32(v).end(); }
  Out &ef64(uint8_t id, double v) { return begin(id).f64(v).end(); }
};

// A request's elements by id; false when an element runs past the message.
struct In {
  std::map<uint8_t, std::pair<const uint8_t *, uint32_t>> e;
  bool parse(const uint8_t *p, uint32_t len) {
    uint32_t i = 0;
    while (i < len) {
      if (len - i < 3) return false;
      const uint32_t n = p[i + 1] | (uint32_t)p[i + 2] << 8;
      if (len - i - 3 < n) return false;
      e[p[i]] = {p + i + 3, n};
      i += 3 + n;
    }
    return true;
  }
  bool has(uint8_t id) const { return e.count(id) != 0; }
  // The value of an element of exactly n bytes (1, 2, 4 or 8).
  bool uint(uint8_t id, int n, uint64_t &v) const {
    const auto it = e.find(id);
    if (it == e.end() || it->second.second != (uint32_t)n) return false;
    v = 0;
    for (int i = 0; i < n; i++) v |= (uint64_t)it->second.first[i] << (8 * i);
    return true;
  }
  bool f64_at(uint8_t id, size_t off, double &v) const {
    const auto it = e.find(id);
    if (it == e.end() || it->second.second < off + 8) return false;
    std::memcpy(&v, it->second.first + off, 8);
    return true;
  }
  uint32_t size(uint8_t id) const {
    const auto it = e.find(id);
    return it == e.end() ? 0 : it->second.second;
  }
  const uint8_t *data(uint8_t id) const {
    const auto it = e.find(id);
    return it == e.end() ? nullptr : it->second.first;
  }
};

using modem_internal::utc_ms;

double metres(double lat1, double lon1, double lat2, double lon2) {
  constexpr double kR = 6371000.0, kRad = M_PI / 180.0;
  const double dlat = (lat2 - lat1) * kRad, dlon = (lon2 - lon1) * kRad;
  const double h = std::sin(dlat / 2) * std::sin(dlat / 2) +
                   std::cos(lat1 * kRad) * std::cos(lat2 * kRad) * std::sin(dlon / 2) * std::sin(dlon / 2);
  return 2 * kR * std::asin(std::min(1.0, std::sqrt(h)));
}

void position_record(Out &o, const Fix &f, uint64_t ts) {
  o.u64(ts).f64(f.lat).f64(f.lon).f32(5.0f).f32(5.0f).u32(0);
  for (float v : {(float)f.alt, (float)f.speed, (float)f.course}) o.u8(1).f32(v);
  for (int i = 0; i < 2; i++) o.u8(0).u32(0);
}

// ---- the record ----------------------------------------------------------------

struct Fence {
  Addr owner;
  double lat, lon;
  uint32_t radius;
  uint8_t mask;
  bool inside;
};
struct Batch {
  uint32_t granted = 0;
  bool active = false;
  uint32_t interval_ms = kDefaultBatchMs;
  Clock::time_point due{};
  std::deque<std::pair<Fix, uint64_t>> fixes;
  bool full_told = false;
  std::vector<uint32_t> reads;  // fixes per read since the start
};
struct Distance {
  uint8_t request_id = 0;
  uint32_t min_distance = 0;
  bool reported = false;
  double lat = 0, lon = 0;
};
struct More {
  std::map<Addr, Batch> batches;
  std::map<Addr, Distance> distance;
  std::map<uint32_t, Fence> fences;
  uint32_t next_fence = 1;
  uint32_t fence_adds = 0, fence_fault = 0;  // refuse the fence_fault-th add counted from the fault
  uint32_t zpp = 0;
  bool gone = false;
  std::string pzrn1;  // the sentence, "" when not asked
  // Injections.
  uint32_t times = 0, positions = 0, cells = 0, client_ids = 0;
  uint64_t last_time = 0, client_id = 0;
  uint64_t last_time_host = 0;  // the host's clock (ms since 1970) when the time came
  double last_lat = 0, last_lon = 0;
  std::vector<uint8_t> steps;
  uint32_t cell_entries = 0, cell_result = 0;
  // The last 0x56's entries (latitude, longitude, uncertainty) and the
  // cells `modem gnss cells` set, which 0x55 answers.
  std::vector<std::array<double, 3>> cell_data;
  std::vector<std::array<uint32_t, 5>> cells_seen;
  // What `modem gnss cells-data` and `modem gnss scan` set: the measurement
  // data 0x55 carries beside its cells and the blob 0x64 answers; the
  // number of 0x64 requests.
  std::vector<uint8_t> cells_blob, scan_blob;
  uint32_t scans = 0;
  uint32_t version_mode = 0;
  std::vector<std::string> servers{"http://127.0.0.1/pravo.bin"};
  uint64_t energy_since_start = 0, energy_total = 0;
};
More &more() {
  static More *m = new More;  // lives as long as the sessions' thread
  return *m;
}

Addr caller() {
  Addr a{};
  modem_bxp_current_client(&a.first, &a.second);
  return a;
}

int32_t fault() {
  std::lock_guard<std::recursive_mutex> l(rec().m);
  return rec().gnss.fault;
}

// The answer (an indication of the request's id) to the caller, after the
// response has gone.
void answer(uint16_t id, Out o) {
  const Addr a = caller();
  modem_internal::defer([a, id, o] {
    modem_bxp_send_raw_ind_to(LOC_SERVICE_ID_V02, a.first, a.second, id, o.b.data(), (uint32_t)o.b.size());
  });
}
void status_answer(uint16_t id, uint32_t status = 0) { answer(id, Out().e32(0x01, status)); }

bool inside(const Fence &g, const Fix &f) { return f.valid && metres(g.lat, g.lon, f.lat, f.lon) <= g.radius; }

// ---- handlers ------------------------------------------------------------------

// Each handler gets the request's elements parsed; it returns 0, an error
// number, or MODEM_BXP_HOLD.
using Handler = int32_t (*)(uint16_t id, const In &q);

int32_t add_geofence(uint16_t id, const In &q) {
  uint64_t txn = 0, mask = 0, pos = 0;
  double lat = 0, lon = 0;
  if (!q.uint(0x01, 4, txn) || q.size(0x02) != 20 || !q.f64_at(0x02, 0, lat) || !q.f64_at(0x02, 8, lon) ||
      !q.uint(0x03, 1, mask) || !q.uint(0x04, 1, pos))
    return kErrMalformed;
  uint32_t radius = 0;
  std::memcpy(&radius, q.data(0x02) + 16, 4);
  if (lat < -90 || lat > 90 || lon < -180 || lon > 180 || radius == 0) return kErrInvalidArg;
  Out o;
  {
    std::lock_guard<std::recursive_mutex> l(rec().m);
    auto &m = more();
    if (m.fence_fault && ++m.fence_adds == m.fence_fault) {
      o.e32(0x01, kGeofenceRefused).e32(0x10, txn);
    } else {
      const uint32_t fid = m.next_fence++;
      Fence g{caller(), lat, lon, radius, (uint8_t)mask, false};
      g.inside = inside(g, rec().gnss.fix);
      m.fences[fid] = g;
      o.e32(0x01, 0).e32(0x10, txn).e32(0x11, fid);
    }
  }
  answer(id, o);
  return 0;
}

int32_t delete_geofence(uint16_t id, const In &q) {
  uint64_t fid = 0, txn = 0;
  if (!q.uint(0x01, 4, fid) || !q.uint(0x02, 4, txn)) return kErrMalformed;
  bool found;
  {
    std::lock_guard<std::recursive_mutex> l(rec().m);
    found = more().fences.erase((uint32_t)fid) != 0;
  }
  answer(id, Out().e32(0x01, found ? 0 : kUnknownId).e32(0x10, txn).e32(0x11, fid));
  return 0;
}

int32_t batch_size(uint16_t id, const In &q) {
  uint64_t one = 0, want = 0;
  if (!q.uint(0x01, 4, one) || !q.uint(0x02, 4, want)) return kErrMalformed;
  const uint32_t granted = (uint32_t)std::min<uint64_t>(want, kMaxBatch);
  {
    std::lock_guard<std::recursive_mutex> l(rec().m);
    more().batches[caller()].granted = granted;
  }
  answer(id, Out().e32(0x01, 0).e32(0x02, 0).e32(0x03, granted));
  return 0;
}

int32_t start_batching(uint16_t id, const In &q) {
  uint64_t interval = 0;
  const bool given = q.uint(0x10, 4, interval);
  {
    std::lock_guard<std::recursive_mutex> l(rec().m);
    Batch &b = more().batches[caller()];
    if (!b.granted) return kErrInvalidArg;  // no size asked yet
    b.active = true;
    b.reads.clear();
    b.interval_ms = given && interval ? (uint32_t)interval : kDefaultBatchMs;
    b.due = Clock::now() + std::chrono::milliseconds(b.interval_ms);
  }
  modem_internal::loc_wake();
  status_answer(id);
  return 0;
}

void fix_entry(Out &o, const Fix &f, uint64_t ts) {
  constexpr uint64_t kValid = 0x1 | 0x2 | 0x4 | 0x8 | 0x20 | 0x80 | 0x400;
  o.u32(0).u64(kValid).f64(f.lat).f64(f.lon).f32(5.0f).f32((float)f.speed).u32(0).f32((float)f.alt).u32(0);
  o.f32((float)f.course).u32(0).u32(0).u64(ts).u32(0).u32(0).u32(0).u8(0).u16(0).u32(0);
}

int32_t read_batch(uint16_t id, const In &q) {
  uint64_t n = 0, one = 0;
  if (!q.uint(0x01, 4, n) || !q.uint(0x02, 4, one)) return kErrMalformed;
  std::vector<std::pair<Fix, uint64_t>> got;
  {
    std::lock_guard<std::recursive_mutex> l(rec().m);
    Batch &b = more().batches[caller()];
    while (got.size() < std::min<uint64_t>(n, kReadMax) && !b.fixes.empty()) {
      got.push_back(b.fixes.back());
      b.fixes.pop_back();
    }
    if (b.fixes.size() < b.granted) b.full_told = false;
    b.reads.push_back((uint32_t)got.size());
  }
  Out o;
  o.e32(0x01, 0).e32(0x02, 0).e32(0x10, got.size());
  o.begin(0x11).u16(got.size());
  for (const auto &[f, ts] : got) fix_entry(o, f, ts);
  o.end();
  answer(id, o);
  return 0;
}

int32_t stop_batching(uint16_t id, const In &q) {
  uint64_t zero = 0;
  if (!q.uint(0x01, 4, zero)) return kErrMalformed;
  {
    std::lock_guard<std::recursive_mutex> l(rec().m);
    more().batches[caller()].active = false;
  }
  answer(id, Out().e32(0x01, 0).e32(0x02, 0));
  return 0;
}

int32_t release_batch(uint16_t id, const In &q) {
  uint64_t one = 0;
  if (!q.uint(0x01, 4, one)) return kErrMalformed;
  {
    std::lock_guard<std::recursive_mutex> l(rec().m);
    more().batches.erase(caller());
  }
  answer(id, Out().e32(0x01, 0).e32(0x02, 0));
  return 0;
}

int32_t zpp(uint16_t id, const In &q) {
  uint64_t txn = 0;
  if (!q.uint(0x01, 4, txn)) return kErrMalformed;
  Fix f;
  {
    std::lock_guard<std::recursive_mutex> l(rec().m);
    more().zpp++;
    f = rec().gnss.fix;
  }
  Out o;
  if (!f.valid) {
    o.e32(0x01, kNoFix);
  } else {
    o.e32(0x01, 0).ef64(0x11, f.lat).ef64(0x12, f.lon).ef32(0x13, 5.0f).ef32(0x14, (float)f.alt);
    o.ef32(0x15, 10.0f).e64(0x16, utc_ms()).e8(0x1B, 63);
  }
  answer(id, o);
  return 0;
}

int32_t start_distance(uint16_t id, const In &q) {
  uint64_t req = 0, dist = 0, one = 0, zero = 0;
  if (!q.uint(0x01, 1, req) || !q.uint(0x02, 4, dist) || !q.uint(0x03, 4, one) || !q.uint(0x04, 1, zero))
    return kErrMalformed;
  {
    std::lock_guard<std::recursive_mutex> l(rec().m);
    Distance &d = more().distance[caller()];
    d = Distance{};
    d.request_id = (uint8_t)req;
    d.min_distance = (uint32_t)dist;
  }
  answer(id, Out().e32(0x01, 0).e8(0x10, req));
  return 0;
}

int32_t stop_distance(uint16_t id, const In &q) {
  uint64_t req = 0;
  if (!q.uint(0x01, 1, req)) return kErrMalformed;
  {
    std::lock_guard<std::recursive_mutex> l(rec().m);
    more().distance.erase(caller());
  }
  answer(id, Out().e32(0x01, 0).e8(0x10, req));
  return 0;
}

int32_t inject(uint16_t id, const In &q) {
  std::lock_guard<std::recursive_mutex> l(rec().m);
  More &m = more();
  uint64_t v = 0, unc = 0;
  switch (id) {
    case kInjectTime:
      if (!q.uint(0x01, 8, v) || !q.uint(0x02, 4, unc)) return kErrMalformed;
      m.times++;
      m.last_time = v;
      m.last_time_host = (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
      break;
    case kInjectPosition: {
      double lat = 0, lon = 0;
      if (!q.f64_at(0x10, 0, lat) || !q.f64_at(0x11, 0, lon) || q.size(0x10) != 8 || q.size(0x11) != 8)
        return kErrMalformed;
      m.positions++;
      m.last_lat = lat;
      m.last_lon = lon;
      break;
    }
    case kCodedStep:
      if (!q.uint(0x01, 1, v)) return kErrMalformed;
      m.steps.push_back((uint8_t)v);
      break;
    case kClientId:
      if (!q.uint(0x01, 8, v)) return kErrMalformed;
      m.client_ids++;
      m.client_id = v;
      break;
    case kVersionMode:
      if (!q.uint(0x01, 4, v)) return kErrMalformed;
      if (v > 3) return kErrInvalidArg;
      m.version_mode = (uint32_t)v;
      break;
    default: {  // kInjectCells: a count and packed 62-byte entries, at most 10
      constexpr uint32_t kEntry = 62;
      const uint32_t n = q.size(0x01);
      if (!n || !q.uint(0x02, 4, unc) || !q.uint(0x03, 4, v)) return kErrMalformed;
      if (n < 2) return kErrMalformed;
      const uint32_t count = q.data(0x01)[0] | (uint32_t)q.data(0x01)[1] << 8;
      if (count > 10 || n != 2 + count * kEntry) return kErrMalformed;
      m.cells++;
      m.cell_entries = count;
      m.cell_result = (uint32_t)v;
      m.cell_data.clear();
      for (uint32_t i = 0; i < count; i++) {
        const uint8_t *e = q.data(0x01) + 2 + i * kEntry;
        double lat, lon;
        float u;
        std::memcpy(&lat, e + 24, 8);
        std::memcpy(&lon, e + 32, 8);
        std::memcpy(&u, e + 40, 4);
        m.cell_data.push_back({lat, lon, (double)u});
      }
      answer(id, Out().e32(0x01, 0).e32(0x02, 0));
      return 0;
    }
  }
  status_answer(id);
  return 0;
}

int32_t query(uint16_t id, const In &q) {
  Out o;
  std::lock_guard<std::recursive_mutex> l(rec().m);
  More &m = more();
  switch (id) {
    case kPravoServers:
      o.e32(0x01, 0).begin(0x11).u16(m.servers.size());
      for (const auto &s : m.servers) o.str(s);
      o.end();
      break;
    case kSupported: {
      std::vector<uint8_t> bits(13, 0);  // message ids 0 to 103
      auto set = [&](uint16_t x) { bits[x / 8] |= (uint8_t)(1u << (x % 8)); };
      for (uint16_t x : {LOC_REG_EVENTS_REQ_V02, LOC_START_REQ_V02, LOC_STOP_REQ_V02, LOC_BEST_POSITION_REQ_V02,
                         LOC_DELETE_AIDING_REQ_V02, LOC_INJECT_PART_REQ_V02})
        set(x);
      uint32_t n = 0;
      for (const modem_bxp_raw_handler *h = modem_internal::loc_raw_handlers(&n), *e = h + n; h != e; h++)
        set(h->msg_id);
      o.e32(0x01, 0).begin(0x02).u16(bits.size());
      o.b.insert(o.b.end(), bits.begin(), bits.end());
      o.end();
      break;
    }
    case kPravoInfo: {
      uint64_t arg = 0;
      if (!q.uint(0x01, 4, arg)) return kErrMalformed;
      o.e32(0x01, 0).begin(0x02).u32(arg & 1).u16(1).u64(utc_ms()).u16(m.servers.size());
      for (const auto &s : m.servers) o.str(s);
      o.u32(0).u16(0).u8(0).u16(0).end();
      break;
    }
    case kFdclList:
      o.e32(0x01, 0).begin(0x02).u16(m.cells_seen.size());
      for (const auto &c : m.cells_seen) o.u32(c[0]).u32(c[1]).u32(c[2]).u32(c[3]).u32(c[4]);
      o.end();
      if (!m.cells_blob.empty()) {
        o.e8(0x10, 0).begin(0x12).u16(m.cells_blob.size());
        o.b.insert(o.b.end(), m.cells_blob.begin(), m.cells_blob.end());
        o.end();
      }
      break;
    case kGnssTime: {
      // GPS time: weeks and ms of week since 6 January 1980, 18 leap seconds.
      constexpr uint64_t kGpsEpochMs = 315964800000ull, kLeapMs = 18000, kWeekMs = 604800000ull;
      const uint64_t gps = utc_ms() - kGpsEpochMs + kLeapMs;
      o.e32(0x01, 1).begin(0x10).u8(1).u16(gps / kWeekMs).u32(gps % kWeekMs).u8(0).u8(0).u8(0);
      o.u16(gps / kWeekMs).u32(gps % kWeekMs).u8(0).u8(0).end().e32(0x11, 10);
      break;
    }
    case kObservedData:
      o.e32(0x01, 0).begin(0x02).u16(0).end();
      break;
    case kBackOff:
      o.e32(0x01, 0).e32(0x11, 0).e32(0x12, 0);
      break;
    case kEnergy:
      o.e64(0x01, m.energy_since_start).e64(0x02, m.energy_total);
      break;
    default: {  // kWwanScan
      uint64_t a16 = 0, a8 = 0, a32 = 0;
      if (!q.uint(0x01, 2, a16) || !q.uint(0x02, 1, a8) || !q.uint(0x03, 4, a32)) return kErrMalformed;
      m.scans++;
      o.e32(0x01, 0).e8(0x10, 0).begin(0x11).u16(m.scan_blob.size());
      o.b.insert(o.b.end(), m.scan_blob.begin(), m.scan_blob.end());
      o.end();
      break;
    }
  }
  answer(id, o);
  return 0;
}

struct Row {
  uint16_t id;
  Handler fn;
};
constexpr Row kRows[] = {
    {kPravoServers, query},      {kInjectTime, inject},        {kInjectPosition, inject},
    {kCodedStep, inject},        {kAddGeofence, add_geofence}, {kDeleteGeofence, delete_geofence},
    {kBatchSize, batch_size},    {kStartBatching, start_batching}, {kReadBatch, read_batch},
    {kStopBatching, stop_batching}, {kReleaseBatch, release_batch}, {kZpp, zpp},
    {kVersionMode, inject},      {kStartDistance, start_distance}, {kStopDistance, stop_distance},
    {kClientId, inject},         {kSupported, query},          {kPravoInfo, query},
    {kFdclList, query},          {kInjectCells, inject},       {kGnssTime, query},
    {kObservedData, query},      {kBackOff, query},            {kEnergy, query},
    {kWwanScan, query},
};

int32_t dispatch(void *, uint16_t id, const uint8_t *tlv, uint32_t len) {
  if (const int32_t f = fault()) return f;
  In q;
  if (!q.parse(tlv, len)) return kErrMalformed;
  for (const Row &r : kRows)
    if (r.id == id) return r.fn(id, q);
  return kErrMalformed;
}

modem_bxp_raw_handler g_raw[sizeof kRows / sizeof kRows[0]];

// ---- what the modem sends on its own ---------------------------------------------

void send_to(const Addr &a, uint16_t id, const Out &o) {
  modem_bxp_send_raw_ind_to(LOC_SERVICE_ID_V02, a.first, a.second, id, o.b.data(), (uint32_t)o.b.size());
}

// A satellite report of n GPS satellites, all used, each with its
// elevation, azimuth and carrier-to-noise present (information bits 0x20,
// 0x40 and 0x80).
Out satellites(int n) {
  Out o;
  o.e8(0x01, 0).begin(0x10).u16((uint16_t)n);
  for (int i = 0; i < n; i++) {
    constexpr uint64_t kPresent = 0xE0, kUsed = 0x7;
    o.u64(kPresent).u32(1).u16((uint16_t)(i + 1)).u8(0).u32(0).u64(kUsed);
    o.f32(45.0f).f32(360.0f * i / n).f32(40.0f).u64(0x1);
  }
  o.end();
  return o;
}

std::vector<Addr> clients() {
  std::lock_guard<std::recursive_mutex> l(rec().m);
  std::vector<Addr> v;
  for (const auto &[a, c] : rec().gnss.clients) v.push_back(a);
  return v;
}

int request(const std::string &what) {
  Out o;
  uint16_t id;
  if (what == "time") {
    id = kTimeRequestInd;
    o.begin(0x10).u32(1).u16(1).str("127.0.0.1").end();
  } else if (what == "pravo") {
    id = kPravoRequestInd;
    o.begin(0x01).u32(0).u32(0).end();
    std::lock_guard<std::recursive_mutex> l(rec().m);
    o.begin(0x10).u16(more().servers.size());
    for (const auto &s : more().servers) o.str(s);
    o.end();
  } else {
    id = kObservedInd;
    o.begin(0x10).u8(1).u8(0).end();
  }
  const auto to = clients();
  for (const Addr &a : to) send_to(a, id, o);
  return (int)to.size();
}

bool hex_bytes(const std::string &h, std::vector<uint8_t> &out) {
  if (h.size() % 2 || h.size() > 2 * 0xFFFF) return false;
  for (size_t i = 0; i < h.size(); i += 2) {
    char *end = nullptr;
    const std::string pair = h.substr(i, 2);
    const long v = std::strtol(pair.c_str(), &end, 16);
    if (*end || !std::isxdigit((unsigned char)pair[0]) || !std::isxdigit((unsigned char)pair[1])) return false;
    out.push_back((uint8_t)v);
  }
  return true;
}

}  // namespace

namespace {
std::atomic<bool> g_modem_nmea{false};
}  // namespace

namespace modem_internal {

int loc_modem_nmea() { return g_modem_nmea.load() ? 1 : 0; }


const modem_bxp_raw_handler *loc_raw_handlers(uint32_t *count) {
  static std::once_flag once;
  std::call_once(once, [] {
    for (size_t i = 0; i < sizeof kRows / sizeof kRows[0]; i++) g_raw[i] = {kRows[i].id, dispatch};
  });
  *count = sizeof kRows / sizeof kRows[0];
  return g_raw;
}

void loc_more_reset() {
  std::lock_guard<std::recursive_mutex> l(rec().m);
  More &m = more();
  m.batches.clear();
  m.distance.clear();
  m.fences.clear();
}

void loc_more_client_gone(uint32_t node, uint32_t port) {
  std::lock_guard<std::recursive_mutex> l(rec().m);
  More &m = more();
  const Addr a{node, port};
  m.batches.erase(a);
  m.distance.erase(a);
  for (auto it = m.fences.begin(); it != m.fences.end();)
    it = it->second.owner == a ? m.fences.erase(it) : std::next(it);
}

void loc_more_fix_changed(const Fix &, const Fix &now) {
  struct Send {
    Addr a;
    uint16_t id;
    Out o;
  };
  std::vector<Send> out;
  const uint64_t ts = utc_ms();
  {
    std::lock_guard<std::recursive_mutex> l(rec().m);
    More &m = more();
    for (auto &[fid, g] : m.fences) {
      const bool in = inside(g, now);
      if (in == g.inside) continue;
      g.inside = in;
      const uint8_t want = in ? 0x1 : 0x2;
      if (!(g.mask & want)) continue;
      Out o;
      o.e32(0x01, fid).e32(0x02, in ? 1 : 2).begin(0x10);
      position_record(o, now, ts);
      o.end();
      out.push_back({g.owner, kGeofenceBreachInd, o});
    }
    if (now.valid)
      for (auto &[a, d] : m.distance) {
        if (d.reported && metres(d.lat, d.lon, now.lat, now.lon) < d.min_distance) continue;
        d.reported = true;
        d.lat = now.lat;
        d.lon = now.lon;
        Out o;
        o.e8(0x01, d.request_id).begin(0x02);
        position_record(o, now, ts);
        o.end().e32(0x03, 0);
        out.push_back({a, kDistanceInd, o});
      }
  }
  for (const Send &s : out) send_to(s.a, s.id, s.o);
}

void loc_more_session_report(uint32_t node, uint32_t port, uint64_t mask, const Fix &f) {
  const Addr a{node, port};
  if ((mask & LOC_EVENT_SATELLITE_REPORT_V02) && f.valid) send_to(a, kSatelliteInd, satellites(f.sats));
  std::string pzrn1;
  {
    std::lock_guard<std::recursive_mutex> l(rec().m);
    pzrn1 = more().pzrn1;
  }
  if ((mask & LOC_EVENT_NMEA_V02) && !pzrn1.empty()) {
    auto *n = new loc_nmea_ind_msg_v02{};
    std::memcpy(n->nmea, pzrn1.data(), pzrn1.size());
    modem_bxp_send_ind_to(LOC_SERVICE_ID_V02, node, port, LOC_NMEA_IND_V02, n);
    delete n;
  }
}

Clock::time_point loc_more_next_due() {
  auto next = Clock::time_point::max();
  for (const auto &[a, b] : more().batches)
    if (b.active) next = std::min(next, b.due);
  return next;
}

void loc_more_tick(Clock::time_point now, const Fix &f) {
  std::vector<std::pair<Addr, uint32_t>> full;
  {
    std::lock_guard<std::recursive_mutex> l(rec().m);
    for (auto &[a, b] : more().batches) {
      if (!b.active || b.due > now) continue;
      b.due = now + std::chrono::milliseconds(b.interval_ms);
      if (!f.valid || b.fixes.size() >= b.granted) continue;
      b.fixes.push_back({f, utc_ms()});
      if (b.fixes.size() == b.granted && !b.full_told) {
        b.full_told = true;
        full.push_back({a, (uint32_t)b.fixes.size()});
      }
    }
  }
  for (const auto &[a, n] : full) send_to(a, kBatchFullInd, Out().e32(0x01, n));
}

bool loc_more_command(const std::vector<std::string> &a, std::string &out, std::string &error) {
  const char *usage =
      "usage: modem gnss request time|pravo|observed | pravo-servers <url>... | cells <rat> <mcc> <mnc> <tac> <cid> <rsrp>... | cells-data|scan [<hex>] | alert <code> | pzrn1 <fields>|off | "
      "raw <id> <hex> | sv <n> | fault geofence <n>|gone|off";
  if (a.empty()) return false;
  long n = 0;
  if (a[0] == "request") {
    if (a.size() != 2 || (a[1] != "time" && a[1] != "pravo" && a[1] != "observed")) {
      error = usage;
      return true;
    }
    out = "\"asked\":" + std::to_string(request(a[1]));
    return true;
  }
  if (a[0] == "cells") {
    // The cells 0x55 names: groups of <rat> <mcc> <mnc> <tac> <cid> <rsrp>
    // (rsrp is taken and not sent: 0x55 carries identities only), at most 10.
    std::vector<std::array<uint32_t, 5>> cells;
    bool ok = a.size() >= 7 && (a.size() - 1) % 6 == 0 && (a.size() - 1) / 6 <= 10;
    for (size_t i = 1; ok && i < a.size(); i += 6) {
      long v[6];
      for (int k = 0; k < 6 && ok; k++)
        ok = modem_control::parse_int(a[i + k], k == 5 ? -200 : 0, k == 4 ? 0x7FFFFFFF : 0xFFFF, v[k]);
      if (ok) cells.push_back({(uint32_t)v[0], (uint32_t)v[1], (uint32_t)v[2], (uint32_t)v[3], (uint32_t)v[4]});
    }
    if (!ok) {
      error = "usage: modem gnss cells <rat> <mcc> <mnc> <tac> <cid> <rsrp>... (1 to 10 cells)";
      return true;
    }
    std::lock_guard<std::recursive_mutex> l(rec().m);
    more().cells_seen = cells;
    out = "\"cells\":" + std::to_string(cells.size());
    return true;
  }
  if (a[0] == "pravo-servers") {
    // What 0x2B and the modem's ask for assistance data (0x26) name: at
    // most three URLs.
    if (a.size() < 2 || a.size() > 1 + LOC_URLS_MAX_V02 ||
        std::any_of(a.begin() + 1, a.end(), [](const std::string &u) { return u.size() > LOC_URL_MAX_V02; })) {
      error = "usage: modem gnss pravo-servers <url>... (1 to 3)";
      return true;
    }
    std::lock_guard<std::recursive_mutex> l(rec().m);
    more().servers.assign(a.begin() + 1, a.end());
    out = "\"servers\":" + std::to_string(more().servers.size());
    return true;
  }
  if (a[0] == "alert") {
    if (a.size() != 2 || !modem_control::parse_int(a[1], 0, 0x7FFFFFFF, n)) {
      error = usage;
      return true;
    }
    const auto to = clients();
    for (const Addr &c : to) send_to(c, kGeofenceAlertInd, Out().e32(0x01, (uint64_t)n));
    out = "\"told\":" + std::to_string(to.size());
    return true;
  }
  if (a[0] == "nmea") {
    if (a.size() != 2 || (a[1] != "on" && a[1] != "off")) {
      error = usage;
      return true;
    }
    g_modem_nmea.store(a[1] == "on");
    out = "\"nmea\":\"" + a[1] + "\"";
    return true;
  }
  if (a[0] == "pzrn1") {
    std::string fields;
    for (size_t i = 1; i < a.size(); i++) fields += (i > 1 ? "," : "") + a[i];
    const bool off = a.size() == 2 && a[1] == "off";
    const bool ok = !fields.empty() && std::all_of(fields.begin(), fields.end(), [](char c) {
      return std::isdigit((unsigned char)c) || c == ',' || c == '.' || c == '-';
    });
    const std::string s = off ? "" : nmea_sentence("PZRN1," + fields);
    if (!off && (!ok || s.size() > kNmeaMax)) {
      error = usage;
      return true;
    }
    std::lock_guard<std::recursive_mutex> l(rec().m);
    more().pzrn1 = s;
    return true;
  }
  if (a[0] == "sv") {
    if (a.size() != 2 || !modem_control::parse_int(a[1], 0, 255, n)) {
      error = usage;
      return true;
    }
    const auto to = clients();
    const Out o = satellites((int)n);
    for (const Addr &c : to) send_to(c, kSatelliteInd, o);
    out = "\"sent\":" + std::to_string(to.size());
    return true;
  }
  if ((a[0] == "cells-data" || a[0] == "scan") && a.size() <= 2) {
    // One blob of at most 4,000 bytes (one answer's part); none clears it.
    std::vector<uint8_t> bytes;
    if ((a.size() == 2 && !hex_bytes(a[1], bytes)) || bytes.size() > LOC_BLOB_MAX_V02) {
      error = "usage: modem gnss cells-data|scan [<hex>] (at most 4000 bytes)";
      return true;
    }
    std::lock_guard<std::recursive_mutex> l(rec().m);
    (a[0] == "scan" ? more().scan_blob : more().cells_blob) = bytes;
    out = "\"bytes\":" + std::to_string(bytes.size());
    return true;
  }
  if (a[0] == "raw") {
    std::vector<uint8_t> bytes;
    if (a.size() != 3 || !modem_control::parse_int(a[1], 0, 0xFFFF, n) || !hex_bytes(a[2], bytes)) {
      error = usage;
      return true;
    }
    const auto to = clients();
    for (const Addr &c : to)
      modem_bxp_send_raw_ind_to(LOC_SERVICE_ID_V02, c.first, c.second, (uint16_t)n, bytes.data(),
                                (uint32_t)bytes.size());
    out = "\"sent\":" + std::to_string(to.size());
    return true;
  }
  if (a[0] == "fault" && a.size() == 3 && a[1] == "geofence") {
    if (!modem_control::parse_int(a[2], 1, 1000, n)) {
      error = usage;
      return true;
    }
    std::lock_guard<std::recursive_mutex> l(rec().m);
    more().fence_fault = (uint32_t)n;
    more().fence_adds = 0;
    return true;
  }
  if (a[0] == "fault" && a.size() == 2 && (a[1] == "gone" || a[1] == "off")) {
    bool gone;
    {
      std::lock_guard<std::recursive_mutex> l(rec().m);
      gone = more().gone;
      more().gone = a[1] == "gone";
      if (a[1] == "off") more().fence_fault = 0;
    }
    if (a[1] == "gone" && !gone) modem_bxp_service_remove(LOC_SERVICE_ID_V02);
    if (a[1] == "off" && gone) modem_bxp_service_restore(LOC_SERVICE_ID_V02);
    return a[1] == "gone";
  }
  return false;
}

std::string loc_more_show() {
  std::lock_guard<std::recursive_mutex> l(rec().m);
  const More &m = more();
  uint32_t fix = 0, batching = 0;
  for (const auto &[a, c] : rec().gnss.clients) fix += (uint32_t)c.sessions.size();
  std::string batch = "[";
  for (const auto &[a, b] : m.batches) {
    batching += b.active;
    batch += (batch.size() > 1 ? "," : "") + std::string("{\"client\":\"") + std::to_string(a.first) + ":" +
             std::to_string(a.second) + "\",\"size\":" + std::to_string(b.granted) +
             ",\"active\":" + (b.active ? "true" : "false") + ",\"stored\":" + std::to_string(b.fixes.size()) +
             ",\"reads\":[";
    for (size_t i = 0; i < b.reads.size(); i++) batch += (i ? "," : "") + std::to_string(b.reads[i]);
    batch += "]}";
  }
  batch += "]";
  std::string fences = "[";
  char buf[320];
  for (const auto &[id, g] : m.fences) {
    std::snprintf(buf, sizeof buf, "%s{\"id\":%u,\"lat\":%.6f,\"lon\":%.6f,\"radius\":%u,\"mask\":%u,\"inside\":%s}",
                  fences.size() > 1 ? "," : "", id, g.lat, g.lon, g.radius, g.mask, g.inside ? "true" : "false");
    fences += buf;
  }
  fences += "]";
  std::string out = ",\"kinds\":{\"fix\":" + std::to_string(fix) + ",\"batching\":" + std::to_string(batching) +
                    ",\"distance\":" + std::to_string(m.distance.size()) + ",\"zpp\":" + std::to_string(m.zpp) +
                    "},\"batch\":" + batch + ",\"geofences\":" + fences;
  std::snprintf(buf, sizeof buf,
                ",\"injections\":{\"time\":%u,\"position\":%u,\"steps\":%zu,\"client_id\":%u,\"cells\":%u,"
                "\"cell_entries\":%u,\"cell_result\":%u,\"scans\":%u,\"version_mode\":%u,\"last_time\":%llu,"
                "\"last_time_host\":%llu},\"gone\":%s",
                m.times, m.positions, m.steps.size(), m.client_ids, m.cells, m.cell_entries, m.cell_result,
                m.scans, m.version_mode, (unsigned long long)m.last_time,
                (unsigned long long)m.last_time_host, m.gone ? "true" : "false");
  std::string cells = ",\"cell_data\":[";
  for (size_t i = 0; i < m.cell_data.size(); i++) {
    char c[96];
    std::snprintf(c, sizeof c, "%s{\"lat\":%.6f,\"lon\":%.6f,\"unc\":%.1f}", i ? "," : "", m.cell_data[i][0],
                  m.cell_data[i][1], m.cell_data[i][2]);
    cells += c;
  }
  return out + buf + cells + "]";
}

}  // namespace modem_internal
