// Module customisation: the carrier code in the marker file "lwm2m/carrier"
// (its whole content, 1 to 3 characters, no line end), read once by the
// LWM2M main task at start-up and set or removed by the CUST request.
#include <cstdio>
#include <cstring>

#include "ostrel_lwm2m_carrier_config.h"
#include "ostrel_lwm2m_files.h"
#include "ostrel_lwm2m_module_config.h"
#include "ostrel_lwm2m_utils.h"

namespace {

constexpr char kLwm2mSrc[] = "ostrel_lwm2m_module_config";
constexpr size_t kPathBytes = 114;
constexpr size_t kCodeMax = 3;
constexpr size_t kStoredMax = 7;

bool marker_path(char (&out)[kPathBytes]) {
  const int n = std::snprintf(out, sizeof out, "%s/%s", "lwm2m", "carrier");
  return n > 0 && size_t(n) < sizeof out;
}

}  // namespace

extern "C" {

int32_t ostrel_lwm2m_module_config_get_carrier(char *buffer) {
  if (!buffer) return -2;
  char path[kPathBytes];
  if (!marker_path(path)) return -102;
  if (ostrel_lwm2m_utils_files_exists(path) != 0) return -1;
  LwM2MGenericData d{};
  if (ostrel_lwm2m_utils_files_read(path, &d) != 0) {
    LWM2M_ERROR("%s exists, but could not be read", path);
    ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &d);
    return -1;
  }
  int32_t rc = -1;
  if (d.data && d.size >= 1 && d.size <= kCodeMax) {
    std::memcpy(buffer, d.data, d.size);
    buffer[d.size] = 0;
    LWM2M_INFO("Got customized carrier string: \"%s\"", buffer);
    rc = 0;
  } else {
    LWM2M_ERROR("%s is empty or invalid", path);
    if (!d.data) LWM2M_ERROR("File descriptor is null");
    else LWM2M_ERROR("File size: %d", (int)d.size);
  }
  ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &d);
  return rc;
}

int32_t ostrel_lwm2m_module_config_set(const char *code, uint32_t action) {
  int32_t rc = 0;
  char path[kPathBytes];
  if (action > 1 || (action == 0 && !code)) {
    LWM2M_ERROR("Invalid ARGS, action %d", (int)action);
    rc = -2;
  } else if (!marker_path(path)) {
    rc = -102;
  } else if (action == 1) {
    if (ostrel_lwm2m_utils_files_exists(path) == 0 && ostrel_lwm2m_utils_files_remove(path) != 0) {
      LWM2M_ERROR("Failed to remove the file");
      rc = -1;
    }
  } else {
    const uint32_t index = ostrel_lwm2m_get_carrier_index(code);
    if (index == 0 || index == 4) {
      LWM2M_ERROR("Invalid customization: %s", code);
      rc = -1;
    } else if (index >= 5) {
      LWM2M_ERROR("Invalid task id: %d", (int)index);
      rc = -1;
    } else {
      LWM2M_INFO("New customization index %d", (int)index);
      char stored[kStoredMax + 1] = {};
      std::memcpy(stored, code, strnlen(code, kStoredMax));
      LwM2MGenericData d{};
      if (ostrel_lwm2m_utils_generic_set(kLwm2mSrc, __LINE__, &d, stored, uint32_t(std::strlen(stored)), 0) != 0) {
        LWM2M_ERROR("Failed to set data for carrier string id");
        rc = -1;
      } else if (setContentOnFileAsValue(path, &d, 0) != 0) {
        LWM2M_ERROR("Failed to create carrier marker file");
        rc = -1;
      }
      ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &d);
    }
  }
  if (rc != 0) LWM2M_ERROR("Carrier reset failed. Res %d", (int)rc);
  return rc;
}

}  // extern "C"
