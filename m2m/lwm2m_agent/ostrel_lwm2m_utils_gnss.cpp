// The agents' GNSS glue (ostrel_lwm2m_gnss.h).
#include "ostrel_lwm2m_gnss.h"

#include <cstring>

#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_utils.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

constexpr char kLwm2mSrc[] = "ostrel_lwm2m_utils_gnss";
constexpr uint32_t kModePositioning = 0;
// The GNSS power state: 0 off, 1 on through the GNSS AT commands, 2 on
// through this agent.
constexpr uint8_t kStatusStopped = 0;
constexpr uint8_t kStatusByAgent = 2;

zelt_lazy_pimutex g_lock;
GnssPositionReport g_position;
bool g_have_position = false;

// A new boot has no position yet.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_position = {};
  g_have_position = false;
});

YMRA_GNSS_HANDLE task_handle() { return reinterpret_cast<YMRA_GNSS_HANDLE>(ostrel_lwm2m_get_task_data(0, LWM2M_H_GNSS)); }

}  // namespace

extern "C" {

int32_t ostrel_lwm2m_utils_gnss_init(void) {
  if (task_handle()) return -1;
  YMRA_GNSS_HANDLE h = nullptr;
  if (ymra_gnss_init(&h,
                     [](YMRA_GNSS_HANDLE, uint32_t event, uint16_t size, void *data, void *) {
                       if (event == YMRA_GNSS_EV_POSITION && data && size >= sizeof(GnssPositionReport))
                         ostrel_lwm2m_utils_gnss_position_store(static_cast<const GnssPositionReport *>(data));
                     },
                     nullptr) != 1 ||
      !h) {
    LWM2M_ERROR("%s@%d: failed initializing gnss service", __func__, __LINE__);
    return -1;
  }
  if (setTaskLwm2mHandle(0, LWM2M_H_GNSS, reinterpret_cast<uintptr_t>(h)) != 0) {
    ymra_gnss_deinit(h);
    return -1;
  }
  return 0;
}

int32_t ostrel_lwm2m_utils_gnss_deinit(void) {
  YMRA_GNSS_HANDLE h = task_handle();
  if (!h) return 0;
  if (ymra_gnss_deinit(h) != 1) {
    LWM2M_ERROR("%s@%d: error in deinitializing gnss", __func__, __LINE__);
    return -1;
  }
  return setTaskLwm2mHandle(0, LWM2M_H_GNSS, 0) == 0 ? 0 : -1;
}

int32_t ostrel_lwm2m_utils_gnss_start(void) {
  if (ostrel_lwm2m_utils_gnss_init() != 0) return -1;
  YMRA_GNSS_HANDLE h = task_handle();
  uint8_t status = 0;
  const bool read = ymra_gnss_get_power_state(h, &status) == 1;
  if (gnss_enable_mode(h, kModePositioning) != 1) {
    LWM2M_ERROR("%s@%d: error in gnss enabling", __func__, __LINE__);
    return -1;
  }
  if (ymra_gnss_start(h) != 1) {
    LWM2M_ERROR("%s@%d: error in gnss starting", __func__, __LINE__);
    return -1;
  }
  // The receiver's state shared with the GNSS AT commands: 2 when the
  // agent switched it on from off; one they switched on stays theirs.
  if (!read || (status == kStatusStopped && ymra_gnss_set_power_state(h, kStatusByAgent) != 1)) {
    LWM2M_ERROR("%s@%d: error in gnss status setting", __func__, __LINE__);
    return -1;
  }
  return 0;
}

int32_t ostrel_lwm2m_utils_gnss_stop(void) {
  YMRA_GNSS_HANDLE h = task_handle();
  if (!h) return 0;
  uint8_t status = 0;
  const bool read = ymra_gnss_get_power_state(h, &status) == 1;
  if (ymra_gnss_stop(h) != 1) {
    LWM2M_ERROR("%s@%d: error in gnss stopping", __func__, __LINE__);
    return -1;
  }
  if (gnss_disable_mode(h, kModePositioning) != 1) {
    LWM2M_ERROR("%s@%d: error in gnss disabling", __func__, __LINE__);
    return -1;
  }
  if (!read || (status == kStatusByAgent && ymra_gnss_set_power_state(h, kStatusStopped) != 1)) {
    LWM2M_ERROR("%s@%d: error in gnss status setting", __func__, __LINE__);
    return -1;
  }
  return ostrel_lwm2m_utils_gnss_deinit();
}

int32_t ostrel_lwm2m_utils_gnss_position_store(const GnssPositionReport *position) {
  if (!position) return 0;
  zelt_pimutex_guard lock(g_lock.get());
  g_position = *position;
  g_have_position = true;
  return 0;
}

int32_t ostrel_lwm2m_utils_gnss_get_position(GnssPositionReport *out) {
  if (!out) return -1;
  zelt_pimutex_guard lock(g_lock.get());
  if (!g_have_position) return -1;
  *out = g_position;
  return 0;
}

}  // extern "C"
