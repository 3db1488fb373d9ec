// PMIC driver (pm.h): register reads and writes of the chip's window.
#include "pm.h"

#include "efs.h"
#include "hw/hw.h"
#include "hw/pmic.h"
#include "time_genoff.h"
#include "timetick.h"

namespace {

constexpr uint32_t kGpsEpochUnix = 315964800u;  // 6 January 1980, where the time of day counts from

int rtc_read(uint32_t *secs, uint32_t *msecs) {
  const uint32_t unix_secs = pm_rtc_read_unix();
  if (unix_secs < kGpsEpochUnix) return -1;
  *secs = unix_secs - kGpsEpochUnix;
  *msecs = 0;
  return 0;
}

int rtc_alarm(uint32_t secs_ahead) { return pm_rtc_alarm_in(secs_ahead); }

int item_get(const char *path, void *buf, uint32_t size) { return efs_get(path, buf, size); }

int item_put(const char *path, const void *buf, uint32_t size, uint32_t flags, uint32_t mode) {
  return efs_put(path, buf, size, flags, mode) < 0 ? -1 : 0;
}

// Item files seed the bases at start-up and keep each changed base (and
// every base at shutdown) for the next boot.
const time_osal_ops_type kTimeOps = {rtc_read, rtc_alarm, item_get, item_put};

}  // namespace

extern "C" {

int pm_status_read(uint32_t device, uint32_t *status) {
  if (!status) return PM_ERR_NULL;
  if (device != 0) return PM_ERR_INVALID;
  *status = hw_read32(HW_PMIC_BASE + HW_PMIC_PON_STATUS);
  return PM_ERR_NONE;
}

int power_on_reason_read(uint8_t *reason) {
  uint32_t status = 0;
  if (!reason) return PM_ERR_NULL;
  const int rc = pm_status_read(0, &status);
  if (rc == PM_ERR_NONE) *reason = static_cast<uint8_t>(status & 0xFFu);
  return rc;
}

uint32_t pm_rtc_read_unix(void) { return hw_read32(HW_PMIC_BASE + HW_PMIC_RTC_SECS); }

int pm_rtc_alarm_in(uint32_t seconds) {
  if (seconds == 0) {
    hw_write32(HW_PMIC_BASE + HW_PMIC_ALARM_CTRL, 0);
    return PM_ERR_NONE;
  }
  const uint32_t now = pm_rtc_read_unix();
  if (seconds > 0xFFFFFFFFu - now) return PM_ERR_INVALID;
  hw_write32(HW_PMIC_BASE + HW_PMIC_ALARM_SECS, now + seconds);
  hw_write32(HW_PMIC_BASE + HW_PMIC_ALARM_CTRL, HW_PMIC_ALARM_ENABLE);
  return PM_ERR_NONE;
}

int pm_rtc_alarm_reached(void) {
  return (hw_read32(HW_PMIC_BASE + HW_PMIC_ALARM_CTRL) & HW_PMIC_ALARM_REACHED) ? 1 : 0;
}

int pmic_pon_bit_write(uint32_t pmic, uint32_t bit, int set) {
  if (pmic != 0 || bit > 6) return PM_ERR_INVALID;
  busywait_us(100);
  const uint32_t mask = 1u << (bit + 1);
  const uint32_t value = set ? 0xFFFFFFFFu : 0u;
  const uint32_t old = hw_read32(HW_PMIC_BASE + HW_PMIC_PON_CTRL);
  hw_write32(HW_PMIC_BASE + HW_PMIC_PON_CTRL, (old & ~mask) | (value & mask));
  return PM_ERR_NONE;
}

void pm_init(void) { time_osal_ops_provide(&kTimeOps); }

}  // extern "C"
