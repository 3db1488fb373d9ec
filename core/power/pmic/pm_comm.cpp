// PMIC register access over the SPMI device (pm_comm.h). The driver
// serialises the bus; this layer only holds the one device handle, made
// once by pm_comm_init before any other PMIC call.
#include "pm_comm.h"

#include "DDISpmi.h"
#include "ULogFront.h"
#include "timetick.h"
#include "zelt_report.h"
#include "zelt_boot.h"

namespace {

constexpr uint32_t kRetryGapUs = 5;
constexpr uint32_t kAddrLimit = 0xFFFF;

constexpr uint8_t kStartLogLevel = 2;

DalDeviceHandle *g_spmi = nullptr;
uint32_t g_tries = 1;
ULogHandle g_log = nullptr;
uint8_t g_log_level = kStartLogLevel;
// The device handles belong to one boot: the next attaches afresh, and
// starts with the single unlogged try (its probes of absent slaves fail).
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_spmi = nullptr;
  g_tries = 1;
  g_log = nullptr;
  g_log_level = kStartLogLevel;
});

void log_failure(const char *fn, uint32_t sid, uint16_t addr, int rc) {
  if (g_log && g_log_level)
    ULogFront_RealTimePrintf(g_log, 4, "ERROR: %s: slave_id=%d, address=%x, error=%d", fn, sid, addr, rc);
}

// Tried up to the retry count, 5 us apart; only a start-up's single try
// goes unlogged.
int read_run(const char *fn, uint32_t sid, uint16_t addr, uint32_t count, uint8_t *buf, uint32_t priority) {
  if (!g_spmi || addr >= kAddrLimit) return PM_ERR_BUS;
  int rc = -1;
  for (uint32_t t = 0; t < g_tries; t++) {
    uint32_t got = 0;
    rc = DalSpmi_ReadLong(g_spmi, sid, priority, addr, buf, count, &got);
    if (rc == 0) return 0;
    if (g_tries > 1) busywait_us(kRetryGapUs);
  }
  if (g_tries > 1) log_failure(fn, sid, addr, PM_ERR_BUS);
  return PM_ERR_BUS;
}

int write_run(const char *fn, uint32_t sid, uint16_t addr, uint32_t count, const uint8_t *buf, uint32_t priority) {
  if (!g_spmi || addr >= kAddrLimit) return PM_ERR_BUS;
  if (DalSpmi_WriteLong(g_spmi, sid, priority, addr, buf, count) == 0) return 0;
  log_failure(fn, sid, addr, PM_ERR_BUS);
  return PM_ERR_BUS;
}

}  // namespace

extern "C" {

int pm_comm_init(void) {
  if (g_spmi) return 0;
  // Without its bus the PMIC driver cannot stand: stop the system.
  DalDeviceHandle *h = nullptr;
  const int32_t rc = DAL_StringDeviceAttach(SPMI_DEVICE_NAME, &h);
  if (rc != 0) ZELT_FATAL_AT("pm_comm_spmi_dal", __LINE__, rc, 0, 0);
  const int32_t open = DalSpmi_Open(h);
  if (open != 0) ZELT_FATAL_AT("pm_comm_spmi_dal", __LINE__, open, 0, 0);
  g_spmi = h;
  return 0;
}

void pm_comm_set_retry_count(uint32_t tries) { g_tries = tries ? tries : 1; }

void pm_comm_set_log(ULogHandle log, uint8_t level) {
  g_log = log;
  g_log_level = level;
}

int pm_comm_read_byte(uint32_t sid, uint16_t addr, uint8_t *out, uint32_t priority) {
  return read_run("pm_comm_read_byte", sid, addr, 1, out, priority);
}

int pm_comm_read_byte_mask(uint32_t sid, uint16_t addr, uint8_t mask, uint8_t *out, uint32_t priority) {
  const int rc = read_run("pm_comm_read_byte", sid, addr, 1, out, priority);
  if (rc == 0) *out &= mask;
  return rc;
}

int pm_comm_write_byte(uint32_t sid, uint16_t addr, uint8_t value, uint32_t priority) {
  return write_run("pm_comm_write_byte", sid, addr, 1, &value, priority);
}

int pm_comm_write_byte_mask(uint32_t sid, uint16_t addr, uint8_t mask, uint8_t value, uint32_t priority) {
  uint8_t old = 0;
  const int rc = read_run("pm_comm_write_byte_mask", sid, addr, 1, &old, priority);
  if (rc != 0) return rc;
  const uint8_t v = (uint8_t)((old & ~mask) | (value & mask));
  return write_run("pm_comm_write_byte", sid, addr, 1, &v, priority);
}

int pm_comm_read_byte_array(uint32_t sid, uint16_t addr, uint32_t count, uint8_t *buf, uint32_t priority) {
  return read_run("pm_comm_read_byte_array", sid, addr, count, buf, priority);
}

int pm_comm_write_byte_array(uint32_t sid, uint16_t addr, uint32_t count, const uint8_t *buf, uint32_t priority) {
  return write_run("pm_comm_write_byte_array", sid, addr, count, buf, priority);
}

uint32_t pm_comm_shift(uint32_t shift, uint32_t value) { return shift < 32 ? value << shift : 0; }

}  // extern "C"
