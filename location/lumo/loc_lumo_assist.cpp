// The location-service operations of several steps: time and Pravo data
// injection, deletion of aiding data, cell-data injection and the read of
// the base-station observed data; and the device clock set from location
// times.
#include <algorithm>
#include <cstring>
#include <new>

#include "loc_cfg.h"
#include "loc_lumo_msgs.h"
#include "loc_service_v02.h"
#include "time_genoff.h"
#include "zelt.h"

namespace {

constexpr uint64_t kPositionTimeGapMs = 1800000ull;

struct ClockState {
  bool accepted = false;
  uint64_t last = 0;
};
ClockState g_clock;
zelt_lazy_pimutex g_clock_lock;

}  // namespace

int time_get_of_day(loc_time_of_day *out) {
  if (out == nullptr) {
    LOC_LUMO_LOG("time_get_of_day: null argument");
    return -1;
  }
  const uint64_t ms = time_get_ms() + kLocGpsEpochUnixMs;
  out->seconds = ms / 1000;
  out->microseconds = (uint32_t)(ms % 1000) * 1000;
  return 0;
}

void time_set_from_location(uint64_t utcMs, uint32_t source) {
  zelt_pimutex_guard lock(g_clock_lock.get());
  if (source != LOC_TIME_SOURCE_INJECTION && g_clock.accepted && utcMs >= g_clock.last &&
      utcMs - g_clock.last < kPositionTimeGapMs)
    return;
  uint32_t enabled = 1;
  uint8_t set = 0;
  const loc_param_entry table[] = {{"TIME_INJECTION_ENABLED", &enabled, &set, 'n'}};
  loc_read_conf(LOC_CONF_PATH, table, 1);
  if (set && enabled == 0) {
    LOC_LUMO_LOG("time injection disabled");
    return;
  }
  g_clock.accepted = true;
  g_clock.last = utcMs;
  if (utcMs <= kLocGpsEpochUnixMs) {
    LOC_LUMO_LOG("location time %llu before the GPS epoch", (unsigned long long)utcMs);
    return;
  }
  uint64_t ms = utcMs - kLocGpsEpochUnixMs;
  time_genoff_set(1, &ms, TIME_FMT_MSEC);
}

uint32_t LumoApiV02::injectTime(uint64_t utcMs, uint64_t referenceMs, uint32_t uncertaintyMs) {
  loc_inject_time_req_msg_v02 req{};
  if (utcMs == 0) {
    LOC_LUMO_LOG("injectTime: no time, injecting the GPS epoch");
    req.utc_ms = kLocGpsEpochUnixMs;
    req.uncertainty = 0;
  } else {
    loc_time_of_day now{};
    time_get_of_day(&now);
    const uint64_t nowMs = now.seconds * 1000 + now.microseconds / 1000;
    if (nowMs > referenceMs) {
      utcMs += nowMs - referenceMs;
    } else {
      LOC_LUMO_LOG("injectTime: reference %llu not before now", (unsigned long long)referenceMs);
    }
    req.utc_ms = utcMs;
    req.uncertainty = uncertaintyMs;
    time_set_from_location(utcMs, LOC_TIME_SOURCE_INJECTION);
  }
  loc_status_ind_msg_v02 ans;
  const bool ok = loc_lumo_sync(handle_, LOC_INJECT_TIME_REQ_V02, &req, &ans) && ans.status == 0;
  LOC_LUMO_LOG("injectTime %llu: %s", (unsigned long long)req.utc_ms, ok ? "done" : "failed");
  return ok ? 0 : 1;
}

uint32_t LumoApiV02::injectPravoData(const uint8_t *data, uint32_t length) {
  if (data == nullptr || length == 0) return 2;
  const uint32_t parts = (length - 1) / LOC_PART_MAX_V02 + 1;
  auto *req = new (std::nothrow) loc_inject_part_req_msg_v02;
  if (req == nullptr) return 1;
  uint32_t result = 0;
  for (uint32_t p = 1; p <= parts; p++) {
    const uint32_t at = (p - 1) * LOC_PART_MAX_V02;
    const uint32_t n = std::min<uint32_t>(LOC_PART_MAX_V02, length - at);
    std::memset(req, 0, sizeof *req);
    req->total_size = length;
    req->total_parts = (uint16_t)parts;
    req->part_number = (uint16_t)p;
    req->data_len = n;
    std::memcpy(req->data, data + at, n);
    req->format_valid = 1;
    req->format = 0;
    loc_inject_part_ind_msg_v02 ans;
    if (!loc_lumo_sync(handle_, LOC_INJECT_PART_REQ_V02, req, &ans) || ans.status != 0 || ans.part_number != p) {
      LOC_LUMO_LOG("Pravo data part %u of %u failed", (unsigned)p, (unsigned)parts);
      result = 1;
      break;
    }
  }
  delete req;
  return result;
}

uint32_t LumoApiV02::deleteAidingData(const LocDeleteAidingRecord &r) {
  loc_delete_aiding_req_msg_v02 req{};
  if (r.deleteAll) {
    req.delete_all = 1;
  } else {
    const uint32_t first = r.first & 0xFFFu;
    if (first != 0) {
      req.masks_valid = 1;
      req.masks.first = first;
      req.masks.second = r.second & 0x1Fu;
    }
    const uint32_t third = r.third & 0x1Fu;
    if (third != 0) {
      req.third_mask_valid = 1;
      req.third_mask = third;
    }
    if (r.third & 0x20u) {
      req.all_mask_valid = 1;
      req.all_mask = 0x3FF;
    }
  }
  loc_status_ind_msg_v02 ans;
  return loc_lumo_sync(handle_, LOC_DELETE_AIDING_REQ_V02, &req, &ans) && ans.status == 0 ? 0 : 1;
}

uint32_t LumoApiV02::injectFdclData(const LocFdclData &d) {
  auto *req = new (std::nothrow) loc_inject_cells_req_msg_v02();
  auto *ans = new (std::nothrow) loc_inject_cells_ind_msg_v02();
  if (req == nullptr || ans == nullptr) {
    delete req;
    delete ans;
    return 0;
  }
  req->cells_len = std::min<uint32_t>(d.count, LOC_CELLS_MAX_V02);
  for (uint32_t i = 0; i < req->cells_len; i++) {
    const LocFdclCell &c = d.cells[i];
    loc_cell_entry_v02 &e = req->cells[i];
    e.valid_flags = c.validFlags;
    e.ids.technology = c.technology > 5 ? c.technology - 2 : c.technology;
    e.ids.id1 = c.id1;
    e.ids.id2 = c.id2;
    e.ids.id3 = c.id3;
    e.ids.cell_id = c.cellId;
    e.latitude = c.latitude;
    e.longitude = c.longitude;
    e.uncertainty = c.uncertainty;
    if (c.validFlags & 0x1) e.extra_f1 = c.extraF1;
    if (c.validFlags & 0x2) e.extra_f2 = c.extraF2;
    if (c.validFlags & 0x4) e.extra_u8 = c.extraU8;
    if (c.validFlags & 0x8) e.extra_u32 = c.extraU32;
  }
  req->result_code = d.resultCode;
  if (d.statusesValid) {
    req->statuses_valid = 1;
    req->statuses_len = req->cells_len;
    std::memcpy(req->statuses, d.statuses, sizeof req->statuses);
  }
  uint8_t *valid[] = {&req->limit1_valid, &req->limit2_valid, &req->limit3_valid, &req->limit4_valid,
                      &req->limit5_valid, &req->limit6_valid, &req->limit7_valid};
  for (int i = 0; i < 7; i++) *valid[i] = d.limitValid[i] ? 1 : 0;
  req->limit1 = d.limit16[0];
  req->limit2 = d.limit16[1];
  req->limit3 = d.limit16[2];
  req->limit4 = d.limit8;
  req->limit5 = d.limit16[3];
  req->limit6 = d.limit16[4];
  req->limit7 = d.limit32;
  if (d.tripletsValid) {
    req->triplets_valid = 1;
    req->triplets_len = std::min<uint32_t>(d.tripletCount, LOC_TRIPLETS_MAX_V02);
    for (uint32_t i = 0; i < req->triplets_len; i++)
      req->triplets[i] = {d.triplets[i].a, d.triplets[i].b, d.triplets[i].c};
  }
  if (d.positionValid) {
    req->position_valid = 1;
    loc_cell_position_v02 &p = req->position;
    p.valid_flags = d.position.validFlags;
    p.latitude = d.position.latitude;
    p.longitude = d.position.longitude;
    p.uncertainty = d.position.uncertainty;
    if (p.valid_flags & 0x1) p.v1 = d.position.v1;
    if (p.valid_flags & 0x2) p.v2 = d.position.v2;
    if (p.valid_flags & 0x4) p.v3 = d.position.v3;
    if (p.valid_flags & 0x8) p.v4 = d.position.v4;
    p.u8 = d.position.u8;
  }
  if (d.answerDecoded) {
    req->settings_valid = 1;
    req->settings_len = std::min<uint32_t>(d.settingsLen, LOC_FDCL_SETTINGS_MAX);
    std::memcpy(req->settings, d.settings, req->settings_len);
  }
  const bool ok = loc_lumo_sync(handle_, LOC_INJECT_CELLS_REQ_V02, req, ans) && ans->status == 0;
  LOC_LUMO_LOG("cell-data injection: %s", ok ? "done" : "failed");
  delete req;
  delete ans;
  return 0;
}

uint32_t LumoApiV02::getBsObservedData(LocBsObservedData *out) {
  if (out == nullptr) return 1;
  loc_opt_u16_req_msg_v02 req{1, 1};
  auto *ans = new (std::nothrow) loc_observed_data_ind_msg_v02;
  if (ans == nullptr) return 1;
  uint32_t result = 1;
  if (loc_lumo_sync(handle_, LOC_OBSERVED_DATA_REQ_V02, &req, ans) && ans->status == 0) {
    result = 0;
    std::memset(out, 0, sizeof *out);
    out->count = std::min<uint32_t>(ans->entries_len, LOC_BS_OBSERVED_MAX);
    for (uint32_t i = 0; i < out->count; i++) {
      const loc_observed_entry_v02 &a = ans->entries[i];
      LocBsObservedEntry &e = out->entries[i];
      e.validFlags = (uint32_t)a.a;
      e.technology = a.ids.technology > 3 ? a.ids.technology + 2 : a.ids.technology;
      e.id1 = a.ids.id1;
      e.id2 = a.ids.id2;
      e.id3 = a.ids.id3;
      e.cellId = a.ids.cell_id;
      if (a.a & 0x1) e.value16 = a.b;
      if (a.a & 0x2) e.value32b = a.c;
      if (a.a & 0x4) e.value64[0] = a.record.a;
      if (a.a & 0x8) e.value64[1] = a.record.b;
      if (a.a & 0x10) e.value32[0] = a.record.c;
      if (a.a & 0x20) e.value32[1] = a.record.d;
      if (a.a & 0x40) e.value32[2] = a.record.e;
      e.recordA = a.record.a;
      e.recordB = a.record.b;
      e.recordC = a.d;
      e.recordD = a.e;
      std::memcpy(e.recordF, a.record.f, sizeof e.recordF);
    }
  }
  delete ans;
  return result;
}
