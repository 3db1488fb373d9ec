// The Wi-Fi positioning kit (format in wifi_pos_kit.h).
#include "wifi_pos_kit.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Serialises a request into the caller's buffer and parses the answer, with one global kit holding
// the device, the partner and the last position. The order is open, new request, add access points
// and cells, finalize, then decode if the server has to be asked, and close. Decode stores the
// position together with the request's MACs, and a later finalize compares its own MACs with those
// to answer without the server. Close writes that cache into a blob from which the next open
// restores it.
constexpr size_t kApBytes = 6 + 1 + 2 + 4;
constexpr size_t kCellBytes = 1 + 2 + 2 + 4 + 4 + 2;
constexpr size_t kHeadBytes = 4 + 4 + 6 + 1 + 1;

// Held in host form; finalize writes the fields one by one, so padding and byte order here never
// reach the wire.
struct Ap {
  uint8_t mac[6];
  int8_t rssi;
  uint16_t freq;
  uint32_t time;
};
struct Cell {
  uint8_t type;
  uint16_t mcc, mnc;
  uint32_t area, id;
  int16_t rssi;
};

// last, last_count and last_macs belong together: the position is the answer to exactly those
// access points. cached is true only when at least one address is stored.
struct Kit {
  bool open = false;
  uint8_t device[6] = {};
  uint32_t partner = 0;
  bool cached = false;
  wpk_location_t last{};
  uint8_t last_count = 0;
  uint8_t last_macs[WPK_MAX_APS][6] = {};
};
Kit g_kit;

// Writes the low n bytes of v, lowest first, and moves p past them: 2437 (0x0985) in two bytes
// becomes 85 09. The caller has checked the room.
void put(uint8_t *&p, uint64_t v, int n) {
  for (int i = 0; i < n; i++) *p++ = (uint8_t)(v >> (8 * i));
}
// The reverse of put: reads n bytes, lowest first, and moves p on. It checks no bounds, so the
// length must be verified before the first call.
uint64_t get(const uint8_t *&p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v |= (uint64_t)*p++ << (8 * i);
  return v;
}

// Stores the code if the caller wants one. Callers use it on the left of a comma operator, so its
// false is dropped and the value after the comma is returned.
bool fail(wpk_errno_t *err, wpk_errno_t e) {
  if (err) *err = e;
  return false;
}

}  // namespace

// The workspace's content. Only the first aps and cells entries are set; the rest of the arrays
// stays uninitialised and must not be read.
struct wpk_ctx {
  uint32_t aps = 0, cells = 0;
  Ap ap[WPK_MAX_APS];
  Cell cell[WPK_MAX_CELLS];
};

int wpk_open(wpk_errno_t *err, const uint8_t device_id[6], uint32_t partner_id, const void *state,
             size_t state_len) {
  if (device_id == nullptr) return fail(err, WPK_ERROR_BAD_ARGUMENT), -1;
  // Starts from an empty kit, so a second open also drops the cache of the one before unless it
  // comes back through state.
  g_kit = Kit{};
  std::memcpy(g_kit.device, device_id, 6);
  g_kit.partner = partner_id;
  // A state blob that does not add up is ignored: the kit opens without one.
  const uint8_t *p = static_cast<const uint8_t *>(state);
  // 15 bytes are the blob's fixed part; checking them first lets the reads up to the count go
  // ahead.
  if (p != nullptr && state_len >= 4 + 4 + 4 + 2 + 1 && std::memcmp(p, "WPS1", 4) == 0) {
    const uint8_t *q = p + 4;
    // The two reads happen in the order written, since each declarator is complete before the next
    // one starts; lat must come first.
    const int32_t lat = (int32_t)get(q, 4), lon = (int32_t)get(q, 4);
    const uint16_t hpe = (uint16_t)get(q, 2);
    const uint8_t n = *q++;
    // The first test keeps the copy inside last_macs, the second inside the blob: five addresses
    // need exactly 15 + 30 = 45 bytes.
    if (n <= WPK_MAX_APS && state_len == 15u + 6u * n) {
      g_kit.last = {lat * 1e-7, lon * 1e-7, hpe};
      g_kit.last_count = n;
      std::memcpy(g_kit.last_macs, q, 6u * n);
      g_kit.cached = n > 0;
    }
  }
  g_kit.open = true;
  if (err) *err = WPK_ERROR_NONE;
  return 0;
}

uint32_t wpk_sizeof_workspace(void) { return (uint32_t)sizeof(wpk_ctx); }

wpk_ctx_t *wpk_new_request(void *workspace, uint32_t size, wpk_errno_t *err) {
  if (!g_kit.open) return fail(err, WPK_ERROR_NOT_OPEN), nullptr;
  if (workspace == nullptr || size < sizeof(wpk_ctx)) return fail(err, WPK_ERROR_SMALL_BUFFER), nullptr;
  // Constructs in the caller's memory, which sets both counts to 0, so a used workspace can start
  // a new request. The memory must be aligned for wpk_ctx and outlive the pointer; nothing is
  // allocated here.
  return new (workspace) wpk_ctx;
}

int wpk_add_ap(wpk_ctx_t *ctx, wpk_errno_t *err, const uint8_t mac[6], uint32_t time, int8_t rssi,
               uint32_t freq_mhz) {
  if (ctx == nullptr || mac == nullptr) return fail(err, WPK_ERROR_BAD_ARGUMENT), -1;
  if (ctx->aps >= WPK_MAX_APS) return fail(err, WPK_ERROR_FULL), -1;
  Ap &a = ctx->ap[ctx->aps++];
  std::memcpy(a.mac, mac, 6);
  a.rssi = rssi;
  a.freq = (uint16_t)freq_mhz;
  a.time = time;
  return 0;
}

int wpk_add_cell(wpk_ctx_t *ctx, wpk_errno_t *err, uint8_t type, uint16_t mcc, uint16_t mnc, uint32_t area,
                 uint32_t cell_id, int16_t rssi) {
  // Types 1 to 3 are accepted; the test for room comes after, so a bad type is reported as such
  // even when the request is full.
  if (ctx == nullptr || type < 1 || type > 3) return fail(err, WPK_ERROR_BAD_ARGUMENT), -1;
  if (ctx->cells >= WPK_MAX_CELLS) return fail(err, WPK_ERROR_FULL), -1;
  ctx->cell[ctx->cells++] = Cell{type, mcc, mnc, area, cell_id, rssi};
  return 0;
}

int32_t wpk_sizeof_request(wpk_ctx_t *ctx, wpk_errno_t *err) {
  if (ctx == nullptr) return fail(err, WPK_ERROR_BAD_ARGUMENT), -1;
  return (int32_t)(kHeadBytes + kApBytes * ctx->aps + kCellBytes * ctx->cells);
}

wpk_finalize_t wpk_finalize(wpk_ctx_t *ctx, wpk_errno_t *err, uint8_t *buf, uint32_t size, wpk_location_t *cached,
                            uint32_t *answer_size) {
  if (!g_kit.open) return fail(err, WPK_ERROR_NOT_OPEN), WPK_FINALIZE_ERROR;
  const int32_t need = wpk_sizeof_request(ctx, err);
  if (need < 0 || buf == nullptr) return fail(err, WPK_ERROR_BAD_ARGUMENT), WPK_FINALIZE_ERROR;
  // Tested before the cache is looked at, so the buffer must hold the whole request even when the
  // answer turns out to be cached.
  if (size < (uint32_t)need) return fail(err, WPK_ERROR_SMALL_BUFFER), WPK_FINALIZE_ERROR;
  // The same access points as the last answer: that answer still holds.
  if (g_kit.cached && ctx->aps == g_kit.last_count && ctx->aps > 0) {
    // Compares MACs in any order and ignores signal, time, frequency and cells. Together with the
    // equal count this means the same set, provided the request repeats no address.
    bool all = true;
    for (uint32_t i = 0; i < ctx->aps && all; i++) {
      bool found = false;
      for (uint32_t j = 0; j < g_kit.last_count && !found; j++)
        found = std::memcmp(ctx->ap[i].mac, g_kit.last_macs[j], 6) == 0;
      all = found;
    }
    // Without a place for the position, the request is built for the server instead. A cached
    // answer leaves buf and answer_size untouched.
    if (all && cached) {
      *cached = g_kit.last;
      return WPK_FINALIZE_CACHED;
    }
  }
  uint8_t *p = buf;
  std::memcpy(p, "WPQ1", 4);
  p += 4;
  put(p, g_kit.partner, 4);
  std::memcpy(p, g_kit.device, 6);
  p += 6;
  *p++ = (uint8_t)ctx->aps;
  *p++ = (uint8_t)ctx->cells;
  for (uint32_t i = 0; i < ctx->aps; i++) {
    const Ap &a = ctx->ap[i];
    std::memcpy(p, a.mac, 6);
    p += 6;
    // The signal travels as its two's complement byte: -50 is written as CE.
    put(p, (uint8_t)a.rssi, 1);
    put(p, a.freq, 2);
    put(p, a.time, 4);
  }
  for (uint32_t i = 0; i < ctx->cells; i++) {
    const Cell &c = ctx->cell[i];
    put(p, c.type, 1);
    put(p, c.mcc, 2);
    put(p, c.mnc, 2);
    put(p, c.area, 4);
    put(p, c.id, 4);
    put(p, (uint16_t)c.rssi, 2);
  }
  if (answer_size) *answer_size = WPK_ANSWER_BYTES;
  if (err) *err = WPK_ERROR_NONE;
  return WPK_FINALIZE_ASK_SERVER;
}

// ctx must be the request this answer belongs to, because its MACs become the cache's key. Every
// check comes before the first store, so a refused answer leaves both out and the cache as they
// were.
int wpk_decode(wpk_ctx_t *ctx, wpk_errno_t *err, const uint8_t *answer, uint32_t length, wpk_location_t *out) {
  if (ctx == nullptr || answer == nullptr || out == nullptr) return fail(err, WPK_ERROR_BAD_ARGUMENT), -1;
  if (length != WPK_ANSWER_BYTES || std::memcmp(answer, "WPA1", 4) != 0) return fail(err, WPK_ERROR_BAD_ANSWER), -1;
  const uint8_t *p = answer + 4;
  const uint8_t status = *p++;
  if (status != 0) return fail(err, WPK_ERROR_SERVER), -1;
  const int32_t lat = (int32_t)get(p, 4), lon = (int32_t)get(p, 4);
  const uint16_t hpe = (uint16_t)get(p, 2);
  // The limits are 90 and 180 degrees in units of 1e-7: 950000000 would be 95 degrees and is
  // refused.
  if (lat < -900000000 || lat > 900000000 || lon < -1800000000 || lon > 1800000000)
    return fail(err, WPK_ERROR_BAD_ANSWER), -1;
  *out = {lat * 1e-7, lon * 1e-7, hpe};
  g_kit.last = *out;
  g_kit.last_count = (uint8_t)ctx->aps;
  for (uint32_t i = 0; i < ctx->aps; i++) std::memcpy(g_kit.last_macs[i], ctx->ap[i].mac, 6);
  g_kit.cached = ctx->aps > 0;
  if (err) *err = WPK_ERROR_NONE;
  return 0;
}

int wpk_close(wpk_errno_t *err, void **state, size_t *state_len) {
  if (!g_kit.open) return fail(err, WPK_ERROR_NOT_OPEN), -1;
  // Closed from here on, even if the blob cannot be allocated below. A caller that passes no place
  // for the state ends the kit without saving it.
  g_kit.open = false;
  if (state == nullptr || state_len == nullptr) return 0;
  const size_t n = 15u + 6u * g_kit.last_count;
  uint8_t *blob = static_cast<uint8_t *>(std::malloc(n));
  if (blob == nullptr) return fail(err, WPK_ERROR_SMALL_BUFFER), -1;
  uint8_t *p = blob;
  std::memcpy(p, "WPS1", 4);
  p += 4;
  // Rounded, not cut: a product such as 48.85 * 1e7 may land just below 488500000, and truncation
  // would shift the position by one unit at a save.
  put(p, (uint32_t)(int32_t)std::lround(g_kit.last.lat * 1e7), 4);
  put(p, (uint32_t)(int32_t)std::lround(g_kit.last.lon * 1e7), 4);
  put(p, g_kit.last.hpe, 2);
  *p++ = g_kit.last_count;
  std::memcpy(p, g_kit.last_macs, 6u * g_kit.last_count);
  *state = blob;
  *state_len = n;
  return 0;
}

const char *wpk_perror(wpk_errno_t err) {
  switch (err) {
    case WPK_ERROR_NONE: return "no error";
    case WPK_ERROR_NOT_OPEN: return "kit not open";
    case WPK_ERROR_BAD_ARGUMENT: return "bad argument";
    case WPK_ERROR_FULL: return "request full";
    case WPK_ERROR_SMALL_BUFFER: return "buffer too small";
    case WPK_ERROR_BAD_ANSWER: return "answer not understood";
    case WPK_ERROR_SERVER: return "server error";
  }
  return "unknown error";
}
