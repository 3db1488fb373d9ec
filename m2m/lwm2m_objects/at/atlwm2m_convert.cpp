// Between the host's AT text and a resource's value: whether a host value
// type fits a resource data type, the numeric forms, the size of a value
// and the conversion into the binary value sent to the agent.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "at_utils.h"
#include "atlwm2m_internal.h"

namespace {

bool digits(const char *p) {
  if (!*p) return false;
  for (; *p; p++)
    if (*p < '0' || *p > '9') return false;
  return true;
}

// The text after one optional sign (skipped only in a text longer than one).
const char *after_sign(const char *t) {
  return std::strlen(t) > 1 && (*t == '-' || *t == '+') ? t + 1 : t;
}

}  // namespace

extern "C" int32_t atlwm2m_check_data_type(uint16_t hostType, uint16_t dataType) {
  static const uint16_t kAccepted[6][4] = {{3, 5, 10, 12}, {4, 11, 0, 0}, {2, 9, 0, 0},
                                           {6, 13, 0, 0},  {8, 15, 0, 0}, {7, 14, 0, 0}};
  if (hostType < 6)
    for (uint16_t t : kAccepted[hostType])
      if (t && t == dataType) return 1;
  ATLWM2M_LOG("AT type %hu not compatible with data type %hu", hostType, dataType);
  return 0;
}

extern "C" int32_t atlwm2m_checkNumericFormat(uint16_t dataType, const char *text) {
  if (!text) return -1;
  switch (dataType) {
    case 3:
    case 7:
    case 10:
    case 14:
      if (std::strchr(text, '.')) {
        ATLWM2M_LOG("Format not valid for INTEGER/TIME");
        return 0;
      }
      if (!digits(after_sign(text))) {
        ATLWM2M_LOG("Format not valid for INTEGER/TIME type");
        return 0;
      }
      return 1;
    case 4:
    case 11: {
      const char *dot = std::strchr(text, '.');
      if (!dot || std::strchr(dot + 1, '.')) {
        ATLWM2M_LOG("format not valid for FLOAT type (check . presence)");
        return 0;
      }
      const char *p = after_sign(text);
      // Every non-empty piece around the point is digits.
      for (const char *q = p; q < text + std::strlen(text); q++)
        if (*q != '.' && (*q < '0' || *q > '9')) {
          ATLWM2M_LOG("format not valid for FLOAT type");
          return 0;
        }
      return 1;
    }
    default: ATLWM2M_LOG("Data type not supported"); return 0;
  }
}

extern "C" int32_t atlwm2m_getDataSizeForType(uint16_t dataType, const char *text, int32_t maximum) {
  if (!text) return -1;
  const int32_t len = int32_t(std::strlen(text));
  int32_t size = -1;
  switch (dataType) {
    case 2:
    case 9:
      if (len <= maximum) size = len;
      else ATLWM2M_LOG("string size not valid");
      break;
    case 3:
    case 10:
    case 4:
    case 11:
    case 7:
    case 14: size = 8; break;
    case 5:
    case 12:
      if (len == 1) size = 1;
      else ATLWM2M_LOG("boolean length not valid");
      break;
    case 6:
    case 13:
      if (len <= maximum) size = len / 2;
      else ATLWM2M_LOG("string size not valid");
      break;
    case 8:
    case 15: size = 4; break;
    default: ATLWM2M_LOG("Data type not supported. Resource not writable"); break;
  }
  if (size >= 0) ATLWM2M_LOG("Data size (%d)", (int)size);
  return size;
}

extern "C" int32_t atlwm2m_convertDataForWrite(uint16_t dataType, const char *text, uint8_t *out, int32_t outSize) {
  if (!text || !out || outSize < 0) return -1;
  const int32_t len = int32_t(std::strlen(text));
  switch (dataType) {
    case 3:
    case 10: {
      if (outSize < 8) {
        ATLWM2M_LOG("output size not valid for Int");
        return -1;
      }
      if (std::strchr(text, '.') || !digits(after_sign(text))) {
        ATLWM2M_LOG("parameter not valid for Int write");
        return -1;
      }
      errno = 0;
      const long long v = std::strtoll(text, nullptr, 10);
      if (errno == ERANGE) {
        ATLWM2M_LOG("Integer value out of range");
        return -1;
      }
      const int64_t w = v;
      std::memcpy(out, &w, 8);
      return 1;
    }
    case 4:
    case 11: {
      if (outSize < 8) {
        ATLWM2M_LOG("output size not valid for Float");
        return -1;
      }
      if (!std::strchr(text, '.')) return -1;
      const double d = std::strtod(text, nullptr);
      std::memcpy(out, &d, 8);
      return 1;
    }
    case 7:
    case 14: {
      if (outSize < 8) {
        ATLWM2M_LOG("output size not valid for Time");
        return -1;
      }
      if (!digits(text)) return -1;
      errno = 0;
      const long long v = std::strtoll(text, nullptr, 10);
      if (errno == ERANGE) return -1;
      const int64_t w = v;
      std::memcpy(out, &w, 8);
      return 1;
    }
    case 5:
    case 12:
      if (outSize == 0) {
        ATLWM2M_LOG("output size not valid for Bool");
        return -1;
      }
      if (len != 1 || (text[0] != '0' && text[0] != '1')) return -1;
      out[0] = uint8_t(text[0] - '0');
      return 1;
    case 2:
    case 9:
      if (len > outSize) return -1;
      std::memset(out, 0, size_t(outSize));
      std::memcpy(out, text, size_t(len));
      return 1;
    case 6:
    case 13:
      if (len > 2 * outSize) return -1;
      if (len % 2) {
        ATLWM2M_LOG("Parameter for Opaque type not valid");
        return -1;
      }
      for (int32_t i = 0; i < len; i++)
        if (at_utils_hex_nibble(text[i]) < 0) {
          ATLWM2M_LOG("invalid chars in the input string");
          return -1;
        }
      for (int32_t i = 0; i < len / 2; i++) out[i] = uint8_t(at_utils_hex_nibble(text[2 * i]) << 4 | at_utils_hex_nibble(text[2 * i + 1]));
      return 1;
    case 8:
    case 15: {
      if (outSize < 4) {
        ATLWM2M_LOG("size %d invalid for ObjLink", (int)outSize);
        return -1;
      }
      long long a = -1, b = -1;
      if (std::sscanf(text, "%lld:%lld", &a, &b) != 2 || a < 0 || a > 65535 || b < 0 || b > 65535) return -1;
      const uint16_t o = uint16_t(a), i = uint16_t(b);
      std::memcpy(out, &o, 2);
      std::memcpy(out + 2, &i, 2);
      return 1;
    }
    default: ATLWM2M_LOG("Data type not supported. Resource not writable"); return 0;
  }
}
