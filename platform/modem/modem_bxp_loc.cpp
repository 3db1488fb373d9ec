// The modem's location service (0x50): each client's event mask (0x21)
// and fix sessions (0x22 with its interval from element 0x13, a single fix
// (recurrence 2) ending with its first report that carries a position;
// 0x23), the position report 0x24 and the NMEA sentences 0x60 of the
// stand-in's own builder at each session's interval (and at once when the fix changes),
// the best available position (0x38), aiding-data deletion (0x4D,
// counted) and assistance parts (0x4E: totals and part numbers checked,
// one injection status per part). Every request is answered {result,
// error}; answers that carry data follow as indications of the same id
// to the client that asked. `pravo-request` has the modem ask every
// client that registered for it (event bit 0x10) for assistance data
// (indication 0x26).
//
//   modem gnss fix <lat> <lon> <alt> <speed m/s> <course> <sats>
//   modem gnss nofix | show | pravo-request | fault hold|94|off
//
// The service's further messages and their words (batching, distance
// tracking, geofences, injections, queries, satellites, `request`, `alert`,
// `pzrn1`, `raw`, `fault geofence|gone`) are modem_bxp_loc_more.cpp's.
//
// Sessions run on one host thread of the process, started with the
// service; it sleeps until the next session is due or the record changes.
#include <algorithm>
#include <mbedtls/sha256.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hw/host_thread.h"
#include "loc_service_v02.h"
#include "modem/modem_bxp.h"
#include "modem/modem_control.h"
#include "modem_internal.h"
#include "modem_state.h"

namespace {

using Clock = std::chrono::steady_clock;
using Addr = std::pair<uint32_t, uint32_t>;
constexpr uint16_t kErrInvalidArg = 48, kErrNoFix = 1;
constexpr uint32_t kDefaultIntervalMs = 1000;

modem_state::Record &rec() { return modem_state::record(); }

// When each session is due next, guarded by rec().m, and the wake-up of
// the sessions' thread: made once and never freed, as the thread lives as
// long as the process (a condition destroyed at exit under its waiter
// would hang the exit).
struct Timing {
  std::map<std::pair<Addr, uint8_t>, Clock::time_point> due;
  std::condition_variable_any cv;
};
Timing &timing() {
  static Timing *t = new Timing;
  return *t;
}

// The SHA-256 of the injected bytes, kept up to date part by part (guarded
// by rec().m): `show` is polled while a large file is injected, and
// hashing the whole file on each look would hold the record's lock for
// milliseconds and stall the parts behind it.
struct InjectedDigest {
  InjectedDigest() { restart(); }
  void restart() {
    mbedtls_sha256_free(&ctx);
    mbedtls_sha256_init(&ctx);
    mbedtls_sha256_starts_ret(&ctx, 0);
    hashed = 0;
  }
  void add(const uint8_t *p, size_t n) {
    mbedtls_sha256_update_ret(&ctx, p, n);
    hashed += n;
  }
  // The digest of `bytes`; they are hashed afresh when the record was
  // reset behind this digest's back.
  void finish(const std::vector<uint8_t> &bytes, uint8_t out[32]) {
    if (hashed != bytes.size()) {
      restart();
      add(bytes.data(), bytes.size());
    }
    mbedtls_sha256_context copy;
    mbedtls_sha256_init(&copy);
    mbedtls_sha256_clone(&copy, &ctx);
    mbedtls_sha256_finish_ret(&copy, out);
    mbedtls_sha256_free(&copy);
  }
  mbedtls_sha256_context ctx{};
  size_t hashed = 0;
};
InjectedDigest &injected_digest() {
  static InjectedDigest *d = new InjectedDigest;
  return *d;
}

Addr caller() {
  Addr a{};
  modem_bxp_current_client(&a.first, &a.second);
  return a;
}

using modem_internal::utc_ms;

// The fault every request meets: 0 answer, MODEM_BXP_HOLD, or an error.
int32_t fault() {
  std::lock_guard<std::recursive_mutex> l(rec().m);
  return rec().gnss.fault;
}

void result(void *resp) { std::memset(resp, 0, sizeof(loc_result_resp_msg_v02)); }

int32_t reg_events(void *, uint16_t, const void *req, void *resp) {
  if (const int32_t f = fault()) return f;
  result(resp);
  std::lock_guard<std::recursive_mutex> l(rec().m);
  rec().gnss.clients[caller()].mask = static_cast<const loc_reg_events_req_msg_v02 *>(req)->event_mask;
  timing().cv.notify_all();
  return 0;
}

int32_t start(void *, uint16_t, const void *req, void *resp) {
  if (const int32_t f = fault()) return f;
  const auto *q = static_cast<const loc_start_req_msg_v02 *>(req);
  result(resp);
  const uint32_t interval = q->min_interval_valid && q->min_interval ? q->min_interval : kDefaultIntervalMs;
  std::lock_guard<std::recursive_mutex> l(rec().m);
  const Addr a = caller();
  rec().gnss.clients[a].sessions[q->session_id] = interval;
  if (q->recurrence_valid && q->recurrence == 2) {
    rec().gnss.clients[a].single.insert(q->session_id);
  } else {
    rec().gnss.clients[a].single.erase(q->session_id);
  }
  timing().due[{a, q->session_id}] = Clock::now() + std::chrono::milliseconds(interval);
  timing().cv.notify_all();
  return 0;
}

int32_t stop(void *, uint16_t, const void *req, void *resp) {
  if (const int32_t f = fault()) return f;
  const uint8_t id = static_cast<const loc_stop_req_msg_v02 *>(req)->session_id;
  result(resp);
  std::lock_guard<std::recursive_mutex> l(rec().m);
  const Addr a = caller();
  rec().gnss.clients[a].sessions.erase(id);
  rec().gnss.clients[a].single.erase(id);
  timing().due.erase({a, id});
  return 0;
}

void fill_best(loc_best_position_ind_msg_v02 &m, const modem_state::Record::GnssFix &f) {
  if (!f.valid) {
    m.status = kErrNoFix;
    return;
  }
  m.latitude_valid = m.longitude_valid = m.uncertainty_valid = m.timestamp_valid = 1;
  m.speed_valid = m.altitude_valid = m.heading_valid = m.altitude_ell_valid = 1;
  m.latitude = f.lat;
  m.longitude = f.lon;
  m.uncertainty = 5.0f;
  m.altitude = m.altitude_ell = (float)f.alt;
  m.speed = (float)f.speed;
  m.heading = (float)f.course;
  m.timestamp = utc_ms();
}

int32_t best(void *, uint16_t, const void *, void *resp) {
  if (const int32_t f = fault()) return f;
  result(resp);
  const Addr a = caller();
  auto *m = new loc_best_position_ind_msg_v02{};
  {
    std::lock_guard<std::recursive_mutex> l(rec().m);
    fill_best(*m, rec().gnss.fix);
  }
  modem_internal::defer([a, m] {
    modem_bxp_send_ind_to(LOC_SERVICE_ID_V02, a.first, a.second, LOC_BEST_POSITION_REQ_V02, m);
    delete m;
  });
  return 0;
}

int32_t delete_aiding(void *, uint16_t, const void *, void *resp) {
  if (const int32_t f = fault()) return f;
  result(resp);
  {
    std::lock_guard<std::recursive_mutex> l(rec().m);
    rec().gnss.deletions++;
  }
  const Addr a = caller();
  modem_internal::defer([a] {
    loc_status_ind_msg_v02 m{};
    modem_bxp_send_ind_to(LOC_SERVICE_ID_V02, a.first, a.second, LOC_DELETE_AIDING_REQ_V02, &m);
  });
  return 0;
}

// One part: the first (part 1) sets the totals; every later part must
// carry the same totals and the next number, and the bytes may not pass
// the total. A bad part is refused and ends the injection in progress.
int32_t inject_part(void *, uint16_t, const void *req, void *resp_v) {
  if (const int32_t f = fault()) return f;
  const auto *q = static_cast<const loc_inject_part_req_msg_v02 *>(req);
  auto *r = static_cast<loc_result_resp_msg_v02 *>(resp_v);
  result(r);
  {
    std::lock_guard<std::recursive_mutex> l(rec().m);
    auto &g = rec().gnss;
    if (q->part_number == 1) {
      g.part_total = q->total_size;
      g.part_count = q->total_parts;
      g.next_part = 1;
      g.injected.clear();
      injected_digest().restart();
    }
    const bool ok = q->total_parts != 0 && q->part_number == g.next_part && q->total_size == g.part_total &&
                    q->total_parts == g.part_count && q->part_number <= q->total_parts && q->data_len != 0 &&
                    q->data_len <= LOC_PART_MAX_V02 && g.injected.size() + q->data_len <= g.part_total &&
                    (q->part_number < q->total_parts || g.injected.size() + q->data_len == g.part_total);
    if (!ok) {
      g.next_part = 0;  // nothing but a new part 1 is taken now
      r->resp = {1, kErrInvalidArg};
      return 0;
    }
    g.injected.insert(g.injected.end(), q->data, q->data + q->data_len);
    injected_digest().add(q->data, q->data_len);
    g.parts++;
    g.next_part++;
    if (q->part_number == q->total_parts) g.injections++;
  }
  const Addr a = caller();
  const uint16_t part = q->part_number;
  modem_internal::defer([a, part] {
    loc_inject_part_ind_msg_v02 m{};
    m.part_number_valid = 1;
    m.part_number = part;
    modem_bxp_send_ind_to(LOC_SERVICE_ID_V02, a.first, a.second, LOC_INJECT_PART_REQ_V02, &m);
  });
  return 0;
}

const modem_bxp_msg_handler kHandlers[] = {
    {LOC_REG_EVENTS_REQ_V02, reg_events, 0},      {LOC_START_REQ_V02, start, 0},
    {LOC_STOP_REQ_V02, stop, 0},                  {LOC_BEST_POSITION_REQ_V02, best, 0},
    {LOC_DELETE_AIDING_REQ_V02, delete_aiding, 0}, {LOC_INJECT_PART_REQ_V02, inject_part, 0},
};

// One session's reports: the position (mask bit 0, with a fix) and the
// sentences (mask bit 2).
void report(const Addr &a, uint8_t id, uint64_t mask, const modem_state::Record::GnssFix &f) {
  const uint64_t now = utc_ms();
  if ((mask & LOC_EVENT_POSITION_REPORT_V02) && f.valid) {
    loc_position_report_ind_msg_v02 p{};
    p.session_id = id;
    p.latitude_valid = p.longitude_valid = p.uncertainty_valid = p.speed_valid = 1;
    p.altitude_valid = p.altitude_ell_valid = p.vspeed_valid = p.heading_valid = p.timestamp_valid = 1;
    p.latitude = f.lat;
    p.longitude = f.lon;
    p.uncertainty = 5.0f;
    p.speed = (float)f.speed;
    p.altitude = p.altitude_ell = (float)f.alt;  // no geoid: both altitudes alike
    p.heading = (float)f.course;
    p.timestamp = now;
    // The dilutions and the satellites used of the stand-in's own sentences
    // (PRNs 1 to the fix's count), so that sentences built from the report
    // tell the same fix.
    p.dops_valid = 1;
    p.dops.pdop = 1.2f;
    p.dops.hdop = 0.9f;
    p.dops.vdop = 0.8f;
    p.sats_len = (uint32_t)std::clamp(f.sats, 0, 12);
    p.sats_valid = p.sats_len != 0;
    for (uint32_t i = 0; i < p.sats_len; i++) p.sats[i] = (uint16_t)(i + 1);
    modem_bxp_send_ind_to(LOC_SERVICE_ID_V02, a.first, a.second, LOC_POSITION_REPORT_IND_V02, &p);
  }
  // The modem's own standard sentences go out only when it is asked to be
  // the NMEA provider (`modem gnss nmea on`): the location engine builds
  // them from the reports above by default, and a second set would reach
  // the engine's clients beside its own.
  if ((mask & LOC_EVENT_NMEA_V02) && modem_internal::loc_modem_nmea()) {
    auto *n = new loc_nmea_ind_msg_v02{};
    for (const std::string &s : modem_internal::nmea_sentences(f, now)) {
      std::memset(n, 0, sizeof *n);
      std::memcpy(n->nmea, s.data(), s.size());
      modem_bxp_send_ind_to(LOC_SERVICE_ID_V02, a.first, a.second, LOC_NMEA_IND_V02, n);
    }
    delete n;
  }
  modem_internal::loc_more_session_report(a.first, a.second, mask, f);
}

// A client that left has no sessions, batch, tracking or geofences any
// more (the router's thread, under the registry's lock: nothing is sent).
void client_gone(uint32_t node, uint32_t port) {
  std::lock_guard<std::recursive_mutex> l(rec().m);
  const Addr a{node, port};
  rec().gnss.clients.erase(a);
  for (auto it = timing().due.begin(); it != timing().due.end();)
    it = it->first.first == a ? timing().due.erase(it) : std::next(it);
  modem_internal::loc_more_client_gone(node, port);
}

[[noreturn]] void sessions_main() {
  hw_host_thread_begin("modem_gnss");
  std::unique_lock<std::recursive_mutex> l(rec().m);
  for (;;) {
    auto next = Clock::time_point::max();
    for (const auto &[k, t] : timing().due) next = std::min(next, t);
    next = std::min(next, modem_internal::loc_more_next_due());
    if (next == Clock::time_point::max())
      timing().cv.wait(l);
    else
      timing().cv.wait_until(l, next);
    const auto now = Clock::now();
    struct Due {
      Addr a;
      uint8_t id;
      uint64_t mask;
    };
    std::vector<Due> due;
    const auto fix = rec().gnss.fix;
    for (auto it = timing().due.begin(); it != timing().due.end();) {
      auto &[k, t] = *it;
      auto &c = rec().gnss.clients[k.first];
      const auto s = c.sessions.find(k.second);
      if (t > now || s == c.sessions.end()) {
        ++it;
        continue;
      }
      due.push_back({k.first, k.second, c.mask});
      t = now + std::chrono::milliseconds(s->second);
      // A single fix ends with the report that carries its position.
      if (fix.valid && c.single.count(k.second)) {
        c.single.erase(k.second);
        c.sessions.erase(s);
        it = timing().due.erase(it);
        continue;
      }
      ++it;
    }
    l.unlock();  // the router is never called under the record's lock
    for (const Due &d : due) report(d.a, d.id, d.mask, fix);
    modem_internal::loc_more_tick(now, fix);
    l.lock();
  }
}

// Every session due now (a new fix goes out at once).
void all_due() {
  std::lock_guard<std::recursive_mutex> l(rec().m);
  for (auto &[k, t] : timing().due) t = Clock::now();
  timing().cv.notify_all();
}

// The modem's request for assistance data to every client that registered
// for it: the number of clients asked.
int pravo_request() {
  std::vector<Addr> asked;
  {
    std::lock_guard<std::recursive_mutex> l(rec().m);
    for (const auto &[a, c] : rec().gnss.clients)
      if (c.mask & LOC_EVENT_PRAVO_REQUEST_V02) asked.push_back(a);
  }
  for (const Addr &a : asked) {
    loc_pravo_request_ind_msg_v02 m{};
    modem_bxp_send_ind_to(LOC_SERVICE_ID_V02, a.first, a.second, LOC_PRAVO_REQUEST_IND_V02, &m);
  }
  return (int)asked.size();
}

bool parse_double(const std::string &s, double lo, double hi, double &out) {
  if (s.empty() || s.size() > 24) return false;
  char *end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (*end != 0 || !(v >= lo && v <= hi)) return false;
  out = v;
  return true;
}

// The state as the control socket's JSON fields.
std::string show() {
  std::lock_guard<std::recursive_mutex> l(rec().m);
  const auto &g = rec().gnss;
  char b[200];
  std::string out;
  if (g.fix.valid)
    std::snprintf(b, sizeof b, "\"fix\":{\"lat\":%.6f,\"lon\":%.6f,\"alt\":%.2f,\"speed\":%.2f,\"course\":%.2f,\"sats\":%d}",
                  g.fix.lat, g.fix.lon, g.fix.alt, g.fix.speed, g.fix.course, g.fix.sats);
  else
    std::snprintf(b, sizeof b, "\"fix\":null");
  out += b;
  out += ",\"sessions\":[";
  bool first = true;
  for (const auto &[a, c] : g.clients)
    for (const auto &[id, ms] : c.sessions) {
      std::snprintf(b, sizeof b, "%s{\"client\":\"%u:%u\",\"id\":%u,\"mask\":%llu,\"interval\":%u}",
                    first ? "" : ",", a.first, a.second, id, (unsigned long long)c.mask, ms);
      out += b;
      first = false;
    }
  uint8_t digest[32] = {};
  injected_digest().finish(g.injected, digest);
  std::string hex;
  for (uint8_t d : digest) {
    std::snprintf(b, sizeof b, "%02x", d);
    hex += b;
  }
  std::snprintf(b, sizeof b, "],\"deletions\":%u,\"parts\":%u,\"injections\":%u,\"injected\":%zu,", g.deletions,
                g.parts, g.injections, g.injected.size());
  out += b;
  out += "\"sha256\":\"" + hex + "\",\"fault\":\"";
  out += g.fault == 0 ? "off" : g.fault == MODEM_BXP_HOLD ? "hold" : "94";
  return out + "\"" + modem_internal::loc_more_show();
}

std::string gnss(const std::vector<std::string> &a, std::string &error) {
  const char *usage =
      "usage: modem gnss fix <lat> <lon> <alt> <speed m/s> <course> <sats> | nofix | show | pravo-request | "
      "fault hold|94|off";
  if (a.empty()) {
    error = usage;
    return "";
  }
  std::string more;
  if (modem_internal::loc_more_command(a, more, error)) return more;
  if (!error.empty()) return "";
  if (a[0] == "show" && a.size() == 1) return show();
  if (a[0] == "pravo-request" && a.size() == 1) return "\"asked\":" + std::to_string(pravo_request());
  modem_state::Record::GnssFix before;
  if (a[0] == "nofix" && a.size() == 1) {
    {
      std::lock_guard<std::recursive_mutex> l(rec().m);
        before = rec().gnss.fix;
      rec().gnss.fix.valid = false;
    }
    modem_internal::loc_more_fix_changed(before, modem_state::Record::GnssFix{});
    all_due();
    return "";
  }
  if (a[0] == "fault" && a.size() == 2 && (a[1] == "hold" || a[1] == "94" || a[1] == "off")) {
    std::lock_guard<std::recursive_mutex> l(rec().m);
    rec().gnss.fault = a[1] == "hold" ? MODEM_BXP_HOLD : a[1] == "94" ? 94 : 0;
    return "";
  }
  modem_state::Record::GnssFix f;
  long sats = 0;
  if (a[0] != "fix" || a.size() != 7 || !parse_double(a[1], -90, 90, f.lat) || !parse_double(a[2], -180, 180, f.lon) ||
      !parse_double(a[3], -1000, 100000, f.alt) || !parse_double(a[4], 0, 1000, f.speed) ||
      !parse_double(a[5], 0, 360, f.course) || !modem_control::parse_int(a[6], 0, 12, sats)) {
    error = usage;
    return "";
  }
  f.sats = (int)sats;
  f.valid = true;
  {
    std::lock_guard<std::recursive_mutex> l(rec().m);
    before = rec().gnss.fix;
    rec().gnss.fix = f;
  }
  modem_internal::loc_more_fix_changed(before, f);
  all_due();
  return "";
}

}  // namespace

namespace modem_internal {

int loc_start() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread(sessions_main).detach();
    modem_bxp_add_client_gone(client_gone);
  });
  {
    std::lock_guard<std::recursive_mutex> l(rec().m);
    // A service that comes up has no clients yet, and the receiver of a
    // modem that starts has no fix, session, aiding or fault from before.
    rec().gnss = modem_state::Record::Gnss{};
    timing().due.clear();
  }
  modem_internal::loc_more_reset();
  modem_bxp_service s{};
  s.svc = loc_get_service_object_v02();
  s.handlers = kHandlers;
  s.handler_count = sizeof kHandlers / sizeof kHandlers[0];
  s.raw_handlers = modem_internal::loc_raw_handlers(&s.raw_handler_count);
  return modem_bxp_service_register(&s);
}

void loc_wake() { timing().cv.notify_all(); }

uint64_t utc_ms() {
  return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void gnss_control_register() {
  modem_control::add("gnss",
                     "fix <lat> <lon> <alt> <speed m/s> <course> <sats> | nofix | show | pravo-request | "
                     "request time|pravo|observed | alert <code> | nmea on|off | pzrn1 <fields>|off | raw <id> <hex> | sv <n> | "
                     "fault hold|94|geofence <n>|gone|off",
                     gnss);
}

}  // namespace modem_internal
