// The resource commands: #LWM2MR, #LWM2MW and #LWM2ME on a resource of a
// chosen agent, typed by the resource's own data type, and #LWM2MSET and
// #LWM2MGET on agent 0 with a type the host names.
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "at_utils.h"
#include "atlwm2m_internal.h"

namespace {

constexpr uint32_t kStringMax = 255, kOpaqueMax = 1024;

const char *range_line(char *buf, size_t size, const char *name) {
  std::snprintf(buf, size, "%s: (0-%d),(0-%d),(0-%d),(0-%d),(0-%d)", name, 4, 65535, 65535, 65535, 65535);
  return buf;
}

// Positions 1-4 as the four levels of the path (1 to 5 digits, at most
// 65535 each), position 0 the agent (one digit).
bool parse_uri(const AtCmd &c, uint32_t *agent, YMRA_LWM2M_RES_PATH *path) {
  uint16_t v[4];
  for (uint32_t i = 0; i < 4; i++) {
    uint32_t n = 0;
    if (!atlwm2m_number(c.arg(i + 1), 5, &n)) {
      ATLWM2M_LOG("Parameter %d is not in the correct format", (int)i + 2);
      return false;
    }
    if (n > 65535) {
      ATLWM2M_LOG("Uri parameter %d out of range", (int)i + 2);
      return false;
    }
    v[i] = uint16_t(n);
  }
  if (!atlwm2m_check_str_param(c.arg(0), 0, 1, false)) return false;
  *agent = uint32_t(std::strtoul(c.arg(0), nullptr, 10));
  *path = YMRA_LWM2M_RES_PATH{4, v[0], v[1], v[2], v[3]};
  return true;
}

// The start of #LWM2MR, #LWM2MW and #LWM2ME: minCount to maxCount
// parameters, the agent and the path, the agent's reboot gate; false once
// the command ended.
bool uri_start(const AtCmd &c, uint32_t minCount, uint32_t maxCount, uint32_t *agent, YMRA_LWM2M_RES_PATH *path) {
  if (c.count() < minCount || c.count() > maxCount) {
    ATLWM2M_LOG("Invalid parameters number: %d", (int)c.count());
    c.cme(4);
    return false;
  }
  if (!parse_uri(c, agent, path)) {
    c.cme(3);
    return false;
  }
  return !(*agent < 4 && atlwm2m_reboot_gate(c, *agent));
}

// Type and path of #LWM2MSET / #LWM2MGET.
bool parse_typed_uri(const AtCmd &c, uint32_t *type, YMRA_LWM2M_RES_PATH *path) {
  for (uint32_t i = 0; i < 5; i++)
    if (!at_utils_is_number(c.arg(i))) {
      ATLWM2M_LOG("At least one parameter is not numerical");
      return false;
    }
  if (std::strlen(c.arg(0)) != 1) {
    ATLWM2M_LOG("Data type wrong format");
    return false;
  }
  *type = uint32_t(c.arg(0)[0] - '0');
  if (*type > 6) {
    ATLWM2M_LOG("data type out of valid values: (%d)", (int)*type);
    return false;
  }
  uint32_t v[4];
  for (uint32_t i = 0; i < 4; i++) {
    char *t = at_utils_strip_leading_zeros(c.arg(i + 1));
    if (std::strlen(t) > 5) return false;
    v[i] = uint32_t(std::strtoul(t, nullptr, 10));
  }
  if (v[0] > 65535 || v[2] > 65535 || v[1] > 65534 || v[3] > 65534) return false;
  *path = YMRA_LWM2M_RES_PATH{4, uint16_t(v[0]), uint16_t(v[1]), uint16_t(v[2]), uint16_t(v[3])};
  return true;
}

// The start of #LWM2MSET / #LWM2MGET: agent 0's reboot gate, count
// parameters, the type and the path; false once the command ended.
bool typed_start(const AtCmd &c, uint32_t count, uint32_t *type, YMRA_LWM2M_RES_PATH *path) {
  if (atlwm2m_reboot_gate(c, 0)) return false;
  if (c.count() != count) {
    ATLWM2M_LOG("Parameter number mismatch: (%d)", (int)c.count());
    c.cme(3);
    return false;
  }
  if (!parse_typed_uri(c, type, path)) {
    c.cme(3);
    return false;
  }
  return true;
}

// The value line of a read (prefix then value by the data type); false when
// the value cannot be printed.
bool print_value(char *out, size_t size, const char *prefix, uint32_t type, const uint8_t *d, uint32_t len) {
  switch (type) {
    case 2:
    case 9: {
      if (len > kStringMax) return false;
      std::snprintf(out, size, "%s\"%.*s\"", prefix, (int)len, reinterpret_cast<const char *>(d));
      return true;
    }
    case 3:
    case 7:
    case 10:
    case 14:
      if (len == 1) std::snprintf(out, size, "%s%d", prefix, int(int8_t(d[0])));
      else if (len == 2) {
        int16_t v;
        std::memcpy(&v, d, 2);
        std::snprintf(out, size, "%s%d", prefix, int(v));
      } else if (len == 4) {
        int32_t v;
        std::memcpy(&v, d, 4);
        std::snprintf(out, size, "%s%d", prefix, int(v));
      } else if (len == 8) {
        int64_t v;
        std::memcpy(&v, d, 8);
        std::snprintf(out, size, "%s%lld", prefix, (long long)v);
      } else {
        ATLWM2M_LOG("Invalid data length (%d)", (int)len);
        return false;
      }
      return true;
    case 4:
    case 11:
      if (len == 4) {
        float f;
        std::memcpy(&f, d, 4);
        atlwm2m_format_float(out, size, prefix, double(f));
      } else if (len == 8) {
        double f;
        std::memcpy(&f, d, 8);
        atlwm2m_format_float(out, size, prefix, f);
      } else {
        return false;
      }
      return true;
    case 5:
    case 12:
      if (len < 1 || d[0] > 1) {
        ATLWM2M_LOG("Not boolean value returned");
        return false;
      }
      std::snprintf(out, size, "%s%d", prefix, d[0]);
      return true;
    case 6:
    case 13: {
      if (len < 1 || len > kOpaqueMax || std::strlen(prefix) + 2 * len + 1 > size) return false;
      std::strcpy(out, prefix);
      atlwm2m_hex_encode(out + std::strlen(prefix), d, len);
      return true;
    }
    case 8:
    case 15: {
      if (len != 4) return false;
      uint16_t o, i;
      std::memcpy(&o, d, 2);
      std::memcpy(&i, d + 2, 2);
      std::snprintf(out, size, "%s%hu:%hu", prefix, o, i);
      return true;
    }
    default: ATLWM2M_LOG("Invalid data type: (%d)", (int)type); return false;
  }
}

uint32_t read_size(uint16_t type) {
  switch (type) {
    case 2:
    case 9: return kStringMax;
    case 3:
    case 10:
    case 4:
    case 11:
    case 5:
    case 12:
    case 7:
    case 14: return 8;
    case 6:
    case 13: return kOpaqueMax;
    case 8:
    case 15: return 4;
    default: return 6144;
  }
}

// A parameter that must be a signed 64-bit decimal value of the type.
bool parse_i64(const char *t, int64_t *out) {
  errno = 0;
  char *end = nullptr;
  const long long v = std::strtoll(t, &end, 10);
  if (errno == ERANGE || !end || *end) return false;
  *out = v;
  return true;
}

}  // namespace

// ---- #LWM2MR ---------------------------------------------------------------------------------------
ATLWM2M_HANDLER(atlwm2mRCallback) {
  char test[96];
  if (atlwm2m_common_forms(c, range_line(test, sizeof test, "#LWM2MR"))) return;
  uint32_t agent = 0;
  YMRA_LWM2M_RES_PATH path;
  if (!uri_start(c, 5, 5, &agent, &path)) return;
  AtLwm2mLock lock;
  if (!atlwm2m_begin(c, lock, int32_t(agent))) return;
  uint16_t type = 0;
  if (ATLWM2M_CHECK(c, atlwm2m_get_res_type(&path, &type) != 1, 3)) return;
  const uint32_t size = read_size(type);
  auto *buf = static_cast<uint8_t *>(ymra_os_calloc(size));
  if (ATLWM2M_CHECK(c, !buf, 3)) return;
  YMRA_LWM2M_READ_RES_T r;
  const int32_t rc = atlwm2m_request(
      &r, sizeof r, YMRA_LWM2M_READ_RES, [&] { return ymra_lwm2m_read(atlwm2m_ctx().general, &path, buf, size); },
      offsetof(YMRA_LWM2M_READ_RES_T, data), buf);
  if (rc != kAnswered || r.path.result != 0) {
    atlwm2m_release_buffer(buf);
    c.cme(3);
    return;
  }
  char *out = atlwm2m_out();
  std::memset(out, 0, kAtlwm2mOutBytes);
  const bool printed = print_value(out, kAtlwm2mOutBytes, "#LWM2MR: ", r.type, buf, r.length < size ? r.length : size);
  atlwm2m_release_buffer(buf);
  if (ATLWM2M_CHECK(c, !printed, 3, "Invalid data returned")) return;
  c.text(out);
  c.ok();
}

// ---- #LWM2MW ---------------------------------------------------------------------------------------
ATLWM2M_HANDLER(atlwm2mWCallback) {
  char test[96];
  if (atlwm2m_common_forms(c, range_line(test, sizeof test, "#LWM2MW"))) return;
  uint32_t agent = 0;
  YMRA_LWM2M_RES_PATH path;
  if (!uri_start(c, 5, 6, &agent, &path)) return;
  char *data = c.count() == 6 ? at_utils_strip_quotes(c.arg(5)) : nullptr;
  if (ATLWM2M_CHECK(c, !data || !*data, 3)) return;
  AtLwm2mLock lock;
  if (!atlwm2m_begin(c, lock, int32_t(agent))) return;
  uint16_t type = 0;
  if (ATLWM2M_CHECK(c, atlwm2m_get_res_type(&path, &type) != 1, 3)) return;
  const int32_t limit = (type == 2 || type == 9) ? 255 : (type == 6 || type == 13) ? 2048 : 512;
  const int32_t size = atlwm2m_getDataSizeForType(type, data, limit);
  if (ATLWM2M_CHECK(c, size < 0, 4)) return;
  auto *value = static_cast<uint8_t *>(ymra_os_calloc(uint32_t(size ? size : 1)));
  if (ATLWM2M_CHECK(c, !value, 4)) return;
  if (atlwm2m_convertDataForWrite(type, data, value, size) != 1) {
    ymra_os_free(value);
    c.cme(4);
    return;
  }
  YMRA_LWM2M_WRITE_RES_T r;
  const int32_t rc = atlwm2m_request(&r, sizeof r, YMRA_LWM2M_WRITE_RES, [&] {
    return ymra_lwm2m_write(atlwm2m_ctx().general, &path, value, uint32_t(size));
  });
  ymra_os_free(value);  // the request carries a copy
  atlwm2m_end(c, rc, r.path.result);
}

// ---- #LWM2ME ---------------------------------------------------------------------------------------
ATLWM2M_HANDLER(atlwm2mECallback) {
  char test[96];
  if (atlwm2m_common_forms(c, range_line(test, sizeof test, "#LWM2ME"))) return;
  uint32_t agent = 0;
  YMRA_LWM2M_RES_PATH path;
  if (!uri_start(c, 5, 5, &agent, &path)) return;
  AtLwm2mLock lock;
  if (ATLWM2M_CHECK(c, !lock.ok() || !atlwm2m_bind(agent) || !atlwm2m_slot_free(), 3)) return;
  YMRA_LWM2M_PATH_PART r;
  const int32_t rc =
      atlwm2m_request(&r, sizeof r, YMRA_LWM2M_EXEC_RES, [&] { return ymra_lwm2m_exec(atlwm2m_ctx().general, &path); });
  atlwm2m_end(c, rc, r.result);
}

// ---- #LWM2MSET -------------------------------------------------------------------------------------
ATLWM2M_HANDLER(atlwm2mSETCallback) {
  if (c.form() == YMRA_ATP_CMD_TEST) {
    char *out = atlwm2m_out();
    const char *kU = "(0-65535),(0-65535),(0-65535),(0-65535)";
    std::snprintf(out, kAtlwm2mOutBytes,
                  "#LWM2MSET: 0,%s,(%lld-%lld)\r\n#LWM2MSET: 1,%s,(%e-%e)\r\n#LWM2MSET: 2,%s,%d\r\n"
                  "#LWM2MSET: 3,%s,%d\r\n#LWM2MSET: 4,%s,11\r\n#LWM2MSET: 5,%s,(%lld-%lld)\r\n",
                  kU, (long long)LLONG_MIN, (long long)LLONG_MAX, kU, -DBL_MAX, DBL_MAX, kU, 255, kU, 2048, kU, kU,
                  (long long)LLONG_MIN, (long long)LLONG_MAX);
    c.text(out);
    c.ok();
    return;
  }
  if (atlwm2m_common_forms(c, nullptr)) return;
  uint32_t type = 0;
  YMRA_LWM2M_RES_PATH path;
  if (!typed_start(c, 6, &type, &path)) return;
  uint8_t value[2048 / 2 + 256];
  uint32_t size = 0;
  char *t = c.arg(5);
  switch (type) {
    case 0:
    case 5: {
      int64_t v = 0;
      if (ATLWM2M_CHECK(c, atlwm2m_checkNumericFormat(type == 0 ? 3 : 7, t) != 1 || !parse_i64(t, &v), 4,
                        "Parameter not valid for %s SET", type == 0 ? "INTEGER" : "TIME"))
        return;
      std::memcpy(value, &v, 8);
      size = 8;
      break;
    }
    case 1: {
      if (ATLWM2M_CHECK(c, atlwm2m_checkNumericFormat(4, t) != 1, 4, "Parameter not valid for FLOAT SET")) return;
      const double d = std::strtod(t, nullptr);
      std::memcpy(value, &d, 8);
      size = 8;
      break;
    }
    case 2: {
      t = at_utils_strip_quotes(t);
      size = uint32_t(std::strlen(t));
      if (ATLWM2M_CHECK(c, size > 255, 4, "Data value string too long (%d)", (int)size)) return;
      std::memcpy(value, t, size);
      break;
    }
    case 3: {
      if (ATLWM2M_CHECK(c, !at_utils_is_quoted(t), 4, "HEX string not well formatted!")) return;
      t = at_utils_strip_quotes(t);
      const size_t n = std::strlen(t);
      if (ATLWM2M_CHECK(c, n % 2, 4, "Data value string is odd")) return;
      if (ATLWM2M_CHECK(c, n > 2048 || (n && !at_utils_all_hex(t)), 4, "Not HEX number in input string")) return;
      for (size_t i = 0; i < n / 2; i++)
        value[i] = uint8_t(at_utils_hex_nibble(t[2 * i]) << 4 | at_utils_hex_nibble(t[2 * i + 1]));
      size = uint32_t(n / 2);
      break;
    }
    case 4: {
      t = at_utils_strip_quotes(t);
      long long a = -1, b = -1;
      if (ATLWM2M_CHECK(c,
                        std::strlen(t) > 255 || std::sscanf(t, "%lld:%lld", &a, &b) != 2 || a < 0 || a > 65535 ||
                            b < 0 || b > 65535,
                        4, "Wrong ObjLink format %s", t))
        return;
      const uint16_t o = uint16_t(a), i = uint16_t(b);
      std::memcpy(value, &o, 2);
      std::memcpy(value + 2, &i, 2);
      size = 4;
      break;
    }
    default: c.cme(4); return;
  }
  AtLwm2mLock lock;
  if (!atlwm2m_begin(c, lock, int32_t(0))) return;
  uint16_t dataType = 0;
  if (ATLWM2M_CHECK(c, atlwm2m_get_res_type(&path, &dataType) != 1, 3, "Internal failure")) return;
  if (ATLWM2M_CHECK(c, !atlwm2m_check_data_type(uint16_t(type), dataType), 3, "Internal failure, wrong data type"))
    return;
  YMRA_LWM2M_SET_RES_T r;
  const int32_t rc = atlwm2m_request(&r, sizeof r, YMRA_LWM2M_SET_RES,
                                     [&] { return ymra_lwm2m_set(atlwm2m_ctx().general, &path, value, size); });
  atlwm2m_end(c, rc, r.result);
}

// ---- #LWM2MGET -------------------------------------------------------------------------------------
ATLWM2M_HANDLER(atlwm2mGETCallback) {
  char test[128];
  std::snprintf(test, sizeof test, "#LWM2MGET: (0-%d),(0-65535),(0-65535),(0-65535),(0-65535)", 5);
  if (atlwm2m_common_forms(c, test)) return;
  uint32_t type = 0;
  YMRA_LWM2M_RES_PATH path;
  if (!typed_start(c, 5, &type, &path)) return;
  static const uint32_t kSizes[7] = {8, 8, 255, 1024, 4, 8, 8};
  const uint32_t size = kSizes[type];
  AtLwm2mLock lock;
  if (!atlwm2m_begin(c, lock, int32_t(0))) return;
  uint16_t dataType = 0;
  if (ATLWM2M_CHECK(
          c, atlwm2m_get_res_type(&path, &dataType) != 1 || !atlwm2m_check_data_type(uint16_t(type), dataType), 3))
    return;
  auto *buf = static_cast<uint8_t *>(ymra_os_calloc(size));
  if (ATLWM2M_CHECK(c, !buf, 3)) return;
  YMRA_LWM2M_GET_RES_T r;
  const int32_t rc = atlwm2m_request(
      &r, sizeof r, YMRA_LWM2M_GET_RES, [&] { return ymra_lwm2m_get(atlwm2m_ctx().general, &path, buf, size); },
      offsetof(YMRA_LWM2M_GET_RES_T, data), buf);
  bool printed = false;
  char *out = atlwm2m_out();
  std::memset(out, 0, kAtlwm2mOutBytes);
  if (rc == kAnswered && r.path.result == 0 && r.data) {
    // Printed by the host's type: integer-like as integers, the rest as the
    // read of the matching resource type.
    static const uint32_t kAs[6] = {3, 4, 2, 6, 8, 7};
    printed = print_value(out, kAtlwm2mOutBytes, "#LWM2MGET: ", kAs[type], buf, r.length < size ? r.length : size);
  }
  atlwm2m_release_buffer(buf);
  if (ATLWM2M_CHECK(c, !printed, 3, "Invalid data returned")) return;
  c.text(out);
  c.ok();
}
