// PMIC register access over the SPMI driver (pm_comm.h). The driver
// serialises the bus; this layer only holds the one client handle, made
// once by pm_comm_init before any other PMIC call.
#include "pm_comm.h"

#include "DalSpmi.h"
#include "timetick.h"

namespace {

constexpr uint32_t kRetryGapUs = 5;
constexpr uint32_t kAddrLimit = 0xFFFF;

SpmiHandle *g_spmi = nullptr;
uint32_t g_tries = 1;

int read_run(uint32_t sid, uint16_t addr, uint32_t count, uint8_t *buf, uint32_t priority) {
  if (!g_spmi || addr >= kAddrLimit) return PM_ERR_BUS;
  int rc = -1;
  for (uint32_t t = 0; t < g_tries; t++) {
    uint32_t got = 0;
    rc = Spmi_ReadLong(g_spmi, sid, priority, addr, buf, count, &got);
    if (rc == 0) return 0;
    if (g_tries > 1) busywait_us(kRetryGapUs);
  }
  return PM_ERR_BUS;
}

int write_run(uint32_t sid, uint16_t addr, uint32_t count, const uint8_t *buf, uint32_t priority) {
  if (!g_spmi || addr >= kAddrLimit) return PM_ERR_BUS;
  return Spmi_WriteLong(g_spmi, sid, priority, addr, buf, count) == 0 ? 0 : PM_ERR_BUS;
}

}  // namespace

extern "C" {

int pm_comm_init(void) {
  if (g_spmi) return 0;
  SpmiHandle *h = nullptr;
  if (Spmi_DeviceAttach(SPMI_DEVICE_NAME, &h) != 0) return PM_ERR_BUS;
  if (Spmi_DeviceInit(h) != 0 || Spmi_DeviceOpen(h) != 0) {
    Spmi_DeviceDetach(h);
    return PM_ERR_BUS;
  }
  g_spmi = h;
  return 0;
}

void pm_comm_set_retry_count(uint32_t tries) { g_tries = tries ? tries : 1; }

int pm_comm_read_byte(uint32_t sid, uint16_t addr, uint8_t *out, uint32_t priority) {
  return read_run(sid, addr, 1, out, priority);
}

int pm_comm_read_byte_mask(uint32_t sid, uint16_t addr, uint8_t mask, uint8_t *out, uint32_t priority) {
  const int rc = read_run(sid, addr, 1, out, priority);
  if (rc == 0) *out &= mask;
  return rc;
}

int pm_comm_write_byte(uint32_t sid, uint16_t addr, uint8_t value, uint32_t priority) {
  return write_run(sid, addr, 1, &value, priority);
}

int pm_comm_write_byte_mask(uint32_t sid, uint16_t addr, uint8_t mask, uint8_t value, uint32_t priority) {
  uint8_t old = 0;
  const int rc = read_run(sid, addr, 1, &old, priority);
  if (rc != 0) return rc;
  const uint8_t v = (uint8_t)((old & ~mask) | (value & mask));
  return write_run(sid, addr, 1, &v, priority);
}

int pm_comm_read_byte_array(uint32_t sid, uint16_t addr, uint32_t count, uint8_t *buf, uint32_t priority) {
  return read_run(sid, addr, count, buf, priority);
}

int pm_comm_write_byte_array(uint32_t sid, uint16_t addr, uint32_t count, const uint8_t *buf, uint32_t priority) {
  return write_run(sid, addr, count, buf, priority);
}

}  // extern "C"
