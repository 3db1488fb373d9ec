// Network settings the modem takes only as AT commands, run on the internal
// AT channel: LTE bands, the EARFCN lock and the band of a channel, +WS46
// and #WS46, and the BSR timer.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "net_internal.h"
#include "ymra_trace.h"
#include "zelt.h"

namespace {

#define TRACE_ERR(...) YMRA_TRACE(TC_NET, YMRA_TRACE_LEVEL_ERROR, __VA_ARGS__)

constexpr uint32_t kBsrMax = 1800;

// 0 when the command completed with OK; the answer text in buf.
int run(const char *line, char *buf, size_t size) {
  std::memset(buf, 0, size);
  return at_internal_cmd_exec(line, buf, size);
}

// Fills the record from the band command's values (a, b, c, d, e).
void bands_from_bnd(YMRA_NET_BANDS *o, const uint64_t *v, int n) {
  if (n > 0) o->v1 = (uint8_t)v[0];
  if (n > 1) o->v2 = (uint8_t)v[1];
  if (n > 2) o->a = o->c = v[2];
  if (n > 3) o->v4 = (uint16_t)v[3];
  if (n > 4) o->b = o->d = v[4];
}

void bands_from_iot(YMRA_NET_BANDS *o, const uint64_t *v) {
  o->a = v[0];
  o->b = v[1];
  o->c = v[2];
  o->d = v[3];
}

zelt_mutex_t *bsr_mutex() {
  static zelt_lazy_pimutex m;  // made again at each boot
  return m.get();
}

}  // namespace

extern "C" {

uint32_t ymra_net_bands_parse_test(const char *answer, uint64_t *values, uint32_t n) {
  if (answer == nullptr || values == nullptr) return 0;
  uint32_t found = 0;
  const char *p = answer;
  while (found < n) {
    const char *close = std::strchr(p, ')');
    if (close == nullptr || close == p) break;
    const char *end = close;
    const char *q = end;
    while (q > p && q[-1] >= '0' && q[-1] <= '9') q--;
    const size_t digits = (size_t)(end - q);
    if (digits > 31) break;
    if (digits > 0) {
      uint64_t v = 0;
      for (const char *d = q; d < end; d++) v = v * 10 + (uint64_t)(*d - '0');
      values[found++] = v;
    }
    p = close + 1;
    if (std::strlen(p) <= 1) break;
  }
  return found;
}

int32_t ymra_net_get_current_bands(ymra_net_handle h, YMRA_NET_BANDS *out) {
  if (h == nullptr || out == nullptr) return -1;
  char buf[64];
  if (run("at#bnd?", buf, sizeof buf) != 0) {
    TRACE_ERR("%s@%d: at#bnd? failed", __func__, __LINE__);
    return 0;
  }
  unsigned long long v[5] = {};
  const char *at = std::strstr(buf, "#BND: ");
  const int n = at ? std::sscanf(at, "#BND: %llu,%llu,%llu,%llu,%llu", &v[0], &v[1], &v[2], &v[3], &v[4]) : 0;
  if (n < 3) return 0;
  uint64_t u[5];
  for (int i = 0; i < 5; i++) u[i] = v[i];
  bands_from_bnd(out, u, n);
  if (run("at#iotbnd?", buf, sizeof buf) != 0) {
    TRACE_ERR("%s@%d: at#iotbnd? failed", __func__, __LINE__);
    return 0;
  }
  unsigned long long w[4] = {};
  at = std::strstr(buf, "#IOTBND: ");
  if (!at || std::sscanf(at, "#IOTBND: %llu,%llu,%llu,%llu", &w[0], &w[1], &w[2], &w[3]) != 4) return 0;
  const uint64_t x[4] = {w[0], w[1], w[2], w[3]};
  bands_from_iot(out, x);
  return 1;
}

int32_t ymra_net_get_supported_bands(ymra_net_handle h, YMRA_NET_BANDS *out) {
  if (h == nullptr || out == nullptr) return -1;
  char buf[96];
  if (run("at#bnd=?", buf, sizeof buf) != 0) {
    TRACE_ERR("%s@%d: at#bnd=? failed", __func__, __LINE__);
    return 0;
  }
  uint64_t v[5] = {};
  const uint32_t n = ymra_net_bands_parse_test(buf, v, 5);
  if (n < 3) return 0;
  bands_from_bnd(out, v, (int)n);
  if (run("at#iotbnd=?", buf, sizeof buf) != 0) {
    TRACE_ERR("%s@%d: at#iotbnd=? failed", __func__, __LINE__);
    return 0;
  }
  uint64_t w[4] = {};
  if (ymra_net_bands_parse_test(buf, w, 4) != 4) return 0;
  bands_from_iot(out, w);
  return 1;
}

int32_t ymra_net_get_lte_band_from_channel(ymra_net_handle h, uint32_t channel, uint8_t *band) {
  if (h == nullptr || band == nullptr) return -1;
  char line[40], buf[32];
  std::snprintf(line, sizeof line, "at#earfcnband=0,%d", (int)channel);
  if (run(line, buf, sizeof buf) != 0) {
    TRACE_ERR("%s@%d: at#earfcnband= failed", __func__, __LINE__);
    return 0;
  }
  int b = 0;
  const char *at = std::strstr(buf, "#EARFCNBAND: ");
  if (!at || std::sscanf(at, "#EARFCNBAND: %d", &b) != 1) return 0;
  *band = (uint8_t)b;
  return 1;
}

int32_t ymra_net_get_channels_from_lte_bands(ymra_net_handle h, uint8_t b1, uint8_t b2, uint32_t *c1, uint32_t *c2) {
  if (h == nullptr || c1 == nullptr || c2 == nullptr || b2 < b1) return -1;
  char line[40], buf[32];
  std::snprintf(line, sizeof line, "at#earfcnband=1,%d,%d", b1, b2);
  if (run(line, buf, sizeof buf) != 0) {
    TRACE_ERR("%s@%d: at#earfcnband= failed", __func__, __LINE__);
    return 0;
  }
  int x = 0, y = 0;
  const char *at = std::strstr(buf, "#EARFCNBAND: ");
  if (!at || std::sscanf(at, "#EARFCNBAND: %d,%d", &x, &y) != 2) return 0;
  *c1 = (uint32_t)x;
  *c2 = (uint32_t)y;
  return 1;
}

int32_t ymra_net_get_lte_earfcn_lock(ymra_net_handle h, YMRA_NET_EARFCN_LOCK *out) {
  if (h == nullptr || out == nullptr) return -1;
  char buf[32];
  if (run("at#earfcnlock?", buf, sizeof buf) != 0) {
    TRACE_ERR("%s@%d: at#earfcnlock? failed", __func__, __LINE__);
    return 0;
  }
  int a = 0;
  unsigned b = 0;
  const char *at = std::strstr(buf, "#EARFCNLOCK: ");
  if (!at || std::sscanf(at, "#EARFCNLOCK: %d,%x", &a, &b) != 2) return 0;
  out->v1 = (uint32_t)a;
  out->v2 = (uint16_t)b;
  return 1;
}

int32_t ymra_net_set_lte_earfcn_lock(ymra_net_handle h, const YMRA_NET_EARFCN_LOCK *lock) {
  if (h == nullptr || lock == nullptr) return -1;
  char line[40], buf[32];
  std::snprintf(line, sizeof line, "at#earfcnlock=%d,%x", (int)lock->v1, (unsigned)lock->v2);
  if (run(line, buf, sizeof buf) != 0) {
    TRACE_ERR("%s@%d: at#earfcnlock= failed", __func__, __LINE__);
    return 0;
  }
  return std::strncmp(buf, "OK", 2) == 0 ? 1 : 0;
}

int32_t ymra_net_get_ws46(ymra_net_handle, YMRA_NET_WS46 *out) {
  if (out == nullptr) return -1;
  char buf[32];
  if (run("at#ws46?", buf, sizeof buf) != 0) {
    TRACE_ERR("at resp to at#ws46? failed");
    return 0;
  }
  int own = 0;
  const char *at = std::strstr(buf, "#WS46: ");
  if (!at || std::sscanf(at, "#WS46: %d", &own) != 1) {
    TRACE_ERR("failed to parse at#ws46? response");
    return 0;
  }
  if (own < 0 || own >= 4) {
    TRACE_ERR("at#ws46? response (%d) was out of range", own);
    return 0;
  }
  out->own = (uint8_t)own;
  if (run("at+ws46?", buf, sizeof buf) != 0) {
    TRACE_ERR("at resp to at+ws46? failed");
    return 0;
  }
  int ws = 0;
  at = std::strstr(buf, "+WS46: ");
  if (!at || std::sscanf(at, "+WS46: %d", &ws) != 1) {
    TRACE_ERR("failed to parse at+ws46? response");
    return 0;
  }
  if (ws != 12 && ws != 22 && ws != 25 && ws != 28 && ws != 29 && ws != 30 && ws != 31) {
    TRACE_ERR("at+ws46? response (%d) was out of range", ws);
    return 0;
  }
  out->ws46 = (uint8_t)ws;
  return 1;
}

int32_t ymra_net_bsr_config(ymra_net_handle h, uint32_t request, uintptr_t value) {
  static const char *const fn = "ymra_net_bsr_config";
  if (h == nullptr) return -1;
  zelt_lock_guard g(*bsr_mutex());
  if (!net_at_channel_up() && at_internal_init() != 0) net_set_at_channel_up();
  char line[40], buf[32];
  if (request == 0) {
    const unsigned long v = (unsigned long)value;
    if (v < 1 || v > kBsrMax) {
      TRACE_ERR("[%s] ERROR set %lu failed", fn, v);
      return 0;
    }
    std::snprintf(line, sizeof line, "at#bsrcfg=%d,%lu", 0, v);
    const int rc = run(line, buf, sizeof buf);
    if (rc == 0 && std::strncmp(buf, "OK", 2) == 0) return 1;
    if (std::strncmp(buf, "N/A", 3) == 0) return -3;  // the modem's own final answer: not an OK
    if (rc != 0 && std::strncmp(buf, "ERROR", 5) == 0) TRACE_ERR("[%s] got ERROR response from modem", fn);
    TRACE_ERR("[%s] ERROR set %lu failed", fn, v);
    return 0;
  }
  if (request == 1) {
    std::snprintf(line, sizeof line, "at#bsrcfg=%d", 1);
    const int rc = run(line, buf, sizeof buf);
    if (rc == 0 && (std::strncmp(buf, "#bsrcfg: ", 9) == 0 || std::strncmp(buf, "#BSRCFG: ", 9) == 0)) {
      unsigned long v = 0;
      auto *out = reinterpret_cast<uint32_t *>(value);
      if (std::sscanf(buf + 9, "%lu", &v) == 1 && out != nullptr && v >= 1 && v <= kBsrMax) {
        *out = (uint32_t)v;
        return 1;
      }
      TRACE_ERR("[%s] ERROR wrong parameter Get prt 0x%x, bsr: %lu", fn, (unsigned)(uintptr_t)out, v);
      TRACE_ERR("[%s] ERROR get failed", fn);
      return 0;
    }
    if (std::strncmp(buf, "N/A", 3) == 0) return -3;
    TRACE_ERR("[%s] ERROR get failed", fn);
    return 0;
  }
  TRACE_ERR("[%s] ERROR Unknown request", fn);
  return -1;
}

}  // extern "C"
