// PMIC driver (pm.h): detection of the PMICs on the SPMI bus, discovery of
// their peripherals, and the power-on status, the real-time clock and its
// alarm, and the power-on trigger bits, all as register reads and writes
// of slave 0 over SPMI (pm_comm.h).
#include "pm.h"

#include <array>
#include <cstring>

#include "ULogFront.h"
#include "efs.h"
#include "pm_charger.h"
#include "pm_comm.h"
#include "pm_pon.h"
#include "pm_rtc.h"
#include "pm_target.h"
#include "pm_vreg.h"
#include "time_genoff.h"
#include "timetick.h"
#include "zelt_boot.h"

namespace {

constexpr uint32_t kGpsEpochUnix = 315964800u;  // 6 January 1980, where the time of day counts from
constexpr uint32_t kPmicPositions = 7;
constexpr uint32_t kSlavesPerPmic = 2;
constexpr uint8_t kRevisionType = 0x51;
constexpr uint16_t kRevisionBytes = 0x102;  // minor, major, type, subtype
constexpr uint32_t kPeriphInfoBytes = 7;
constexpr uint32_t kLogBytes = 8192;
constexpr uint32_t kRetries = 2;
constexpr uint8_t kLogLevel = 2;  // errors and information lines

// Slave 0's registers this driver uses.
constexpr uint16_t kPonReason = 0x8C0;  // the status word's four bytes, low first
constexpr uint16_t kRtcSecs = 0x6048;
constexpr uint16_t kAlarmSecs = 0x6140;
constexpr uint16_t kAlarmMs = 0x6144;
constexpr uint16_t kAlarmEnable = 0x6146;
constexpr uint16_t kAlarmRtStatus = 0x6110;
constexpr uint8_t kEnableBit = 0x80;

// A model of 0 marks a position where no PMIC answered; discover() skips such positions.
struct Pmic {
  uint32_t model = 0;
  uint8_t major = 0, minor = 0;
  uint32_t first_sid = 0xFFFFFFFFu;
};

// The two flags gate the getters: queries that need detection, or the slave records, fail until
// detect() or build_slave_table() has finished.
struct State {
  bool detected = false;
  bool slaves_built = false;
  std::array<Pmic, kPmicPositions> pmic{};
  pm_slave_record slaves[kPmicPositions * kSlavesPerPmic] = {};
  // Type and subtype of each peripheral of each slave, PMIC-major.
  uint8_t type[kPmicPositions * kSlavesPerPmic][256] = {};
  // A type of 0 means no peripheral was found there, which pm_get_peripheral_type() reports as
  // PM_ERR_ABSENT.
  uint8_t subtype[kPmicPositions * kSlavesPerPmic][256] = {};
  ULogHandle log = nullptr;
} g;
// Detection, the records and the log belong to one boot: the next one
// detects the PMICs afresh.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g = State{}; });

// Low byte first: 80 51 01 00 gives 0x00015180, or 86400. The top byte is widened to unsigned
// before its shift, since 0x80 or more would otherwise reach the sign bit of int.
uint32_t le32(const uint8_t *b) { return b[0] | b[1] << 8 | b[2] << 16 | (uint32_t)b[3] << 24; }

// Each position owns two consecutive slave IDs, so position 3 is probed at ID 6. A failed read or
// a foreign type byte leaves the position at its defaults, and the scan goes on.
void detect() {
  for (uint32_t pos = 0; pos < kPmicPositions; pos++) {
    uint8_t rev[4] = {};
    Pmic &p = g.pmic[pos];
    p = Pmic{};
    if (pm_comm_read_byte_array(2 * pos, kRevisionBytes, 4, rev, 0) != 0 || rev[2] != kRevisionType) continue;
    p.model = rev[3];
    p.major = rev[1];
    p.minor = rev[0];
    p.first_sid = 2 * pos;
    // Model 1 reports one more than a register value of 0 or 1, so 1 becomes 2; the other models
    // change only 0, to 1.
    if (p.model == 1 ? p.major < 2 : p.major == 0) p.major++;
  }
  g.detected = true;
}

// Must follow detect(), because pm_get_slave_id() refuses to answer before then. Positions without
// a PMIC get records too, which keeps the index fixed: position 2, slave 1 is always record 5.
void build_slave_table() {
  for (uint32_t pos = 0; pos < kPmicPositions; pos++)
    for (uint32_t s = 0; s < kSlavesPerPmic; s++) {
      pm_slave_record &r = g.slaves[pos * kSlavesPerPmic + s];
      r.pmic = pos;
      r.flags = 0;
      uint32_t sid = 0;
      if (pm_get_slave_id(pos, s, &sid) == PM_ERR_NONE) r.slave_id = sid;
    }
  g.slaves_built = true;
}

// Each present peripheral goes to the record builder of its kind.
void hand_over(const pm_slave_record &slave, const pm_periph_info &info, uint32_t pos) {
  // A type without a case here gets no record builder but can still be looked up, as discover()
  // stores it before this call.
  switch (info.type) {
    case 0x03:
    case 0x1C: pm_smps_driver_init(&slave, &info, pos); break;
    case 0x04: pm_ldo_driver_init(&slave, &info, pos); break;
    case 0x06: pm_clk_driver_init(&slave, &info, pos); break;
    case 0x07: pm_rtc_driver_init(&slave, &info, pos); break;
    case 0x10: pm_gpio_driver_init(&slave, &info, pos); break;
    case 0x11: pm_mpp_driver_init(&slave, &info, pos); break;
    case 0x14:
      if (info.subtype == 0x19) pm_vbus_driver_init(&slave, &info, pos);
      break;
    default: break;
  }
}

void discover() {
  for (uint32_t pos = 0; pos < kPmicPositions; pos++) {
    if (!g.pmic[pos].model) continue;
    for (uint32_t s = 0; s < kSlavesPerPmic; s++) {
      const uint32_t rec = pos * kSlavesPerPmic + s;
      for (uint32_t n = 0; n < 256; n++) {
        pm_periph_info info{};
        // Each peripheral spans 256 registers, so number 0x60 starts at 0x6000 and holds the
        // clock's seconds at 0x6048.
        info.base = (uint16_t)(n << 8);
        if (pm_read_peripheral_info(&g.slaves[rec], &info) != PM_ERR_NONE) continue;
        g.type[rec][n] = info.type;
        g.subtype[rec][n] = info.subtype;
        hand_over(g.slaves[rec], info, pos);
      }
    }
  }
}

// Converts Unix seconds to seconds since the GPS epoch: 315964860 becomes 60. A failed register
// read arrives as 0, falls below the epoch and so ends as -1, with the outputs untouched.
int rtc_read(uint32_t *secs, uint32_t *msecs) {
  const uint32_t unix_secs = pm_rtc_read_unix();
  if (unix_secs < kGpsEpochUnix) return -1;
  *secs = unix_secs - kGpsEpochUnix;
  *msecs = 0;
  return 0;
}

int rtc_alarm(uint32_t secs_ahead) { return pm_rtc_alarm_in(secs_ahead); }

int item_get(const char *path, void *buf, uint32_t size) { return efs_get(path, buf, size); }

// Any result of efs_put() that is not negative counts as success and is flattened to 0.
int item_put(const char *path, const void *buf, uint32_t size, uint32_t flags, uint32_t mode) {
  return efs_put(path, buf, size, flags, mode) < 0 ? -1 : 0;
}

// Item files seed the bases at start-up and keep each changed base (and
// every base at shutdown) for the next boot.
const time_osal_ops_type kTimeOps = {rtc_read, rtc_alarm, item_get, item_put};

}  // namespace

extern "C" {

// The caller's status word is written only when the read succeeds.
int pm_status_read(uint32_t device, uint32_t *status) {
  if (!status) return PM_ERR_NULL;
  if (device != 0) return PM_ERR_INVALID;
  uint8_t b[4] = {};
  const int rc = pm_comm_read_byte_array(0, kPonReason, 4, b, 0);
  if (rc == PM_ERR_NONE) *status = le32(b);
  return rc;
}

// The reason is the lowest byte of the status word, the one held at 0x8C0 itself: a status of
// 0x00000120 yields 0x20.
int power_on_reason_read(uint8_t *reason) {
  uint32_t status = 0;
  if (!reason) return PM_ERR_NULL;
  const int rc = pm_status_read(0, &status);
  if (rc == PM_ERR_NONE) *reason = static_cast<uint8_t>(status & 0xFFu);
  return rc;
}

// Returns 0 when the read fails; there is no separate error code.
uint32_t pm_rtc_read_unix(void) {
  uint8_t b[4] = {};
  return pm_comm_read_byte_array(0, kRtcSecs, 4, b, 0) == 0 ? le32(b) : 0;
}

// Zero seconds switches the alarm off; any other value sets it that far ahead of the clock's
// present reading.
int pm_rtc_alarm_in(uint32_t seconds) {
  if (seconds == 0) return pm_comm_write_byte(0, kAlarmEnable, 0, 0) == 0 ? PM_ERR_NONE : PM_ERR_INVALID;
  const uint32_t now = pm_rtc_read_unix();
  // Compares against the room left, because the sum itself would wrap: at 0xFFFFFFF0 at most 15
  // seconds fit, and 16 is refused.
  if (seconds > 0xFFFFFFFFu - now) return PM_ERR_INVALID;
  const uint32_t at = now + seconds;
  const uint8_t secs[4] = {(uint8_t)at, (uint8_t)(at >> 8), (uint8_t)(at >> 16), (uint8_t)(at >> 24)};
  const uint8_t ms[2] = {0, 0};
  // The enable bit goes last, and a failed write ends the chain, so the alarm is not enabled here
  // unless both time fields were written.
  if (pm_comm_write_byte_array(0, kAlarmSecs, 4, secs, 0) != 0 || pm_comm_write_byte_array(0, kAlarmMs, 2, ms, 0) != 0 ||
      pm_comm_write_byte(0, kAlarmEnable, kEnableBit, 0) != 0)
    return PM_ERR_INVALID;
  return PM_ERR_NONE;
}

// A failed read counts as not reached.
int pm_rtc_alarm_reached(void) {
  uint8_t b = 0;
  return pm_comm_read_byte_mask(0, kAlarmRtStatus, 0x01, &b, 0) == 0 && b ? 1 : 0;
}

int pmic_pon_bit_write(uint32_t pmic, uint32_t bit, int set) {
  if (pmic != 0 || bit > 6) return PM_ERR_INVALID;
  return pm_pon_trigger_enable(pmic, bit, set);
}

// 0x7FFFFFFF means not yet detected or out of range, while 0 means a valid position with no PMIC.
uint32_t pm_get_pmic_model(uint32_t pmic) {
  return g.detected && pmic < kPmicPositions ? g.pmic[pmic].model : 0x7FFFFFFFu;
}

int pm_get_slave_id(uint32_t pmic, uint32_t slave, uint32_t *sid) {
  if (!g.detected || slave >= kSlavesPerPmic || pmic >= kPmicPositions || !sid) return PM_ERR_NOT_SUPPORTED;
  *sid = g.pmic[pmic].first_sid + slave;  // an absent PMIC's 0xFFFFFFFF wraps as well
  return PM_ERR_NONE;
}

// An empty position still succeeds, with model 0, so callers must check the model and not just the
// return code.
int pm_get_pmic_info(uint32_t pmic, pm_pmic_info *out) {
  if (!g.detected || pmic >= kPmicPositions || !out) return PM_ERR_NOT_SUPPORTED;
  *out = {g.pmic[pmic].model, g.pmic[pmic].major, g.pmic[pmic].minor};
  return PM_ERR_NONE;
}

// The pointer refers to the driver's own table, whose contents are cleared by the boot reset.
const pm_slave_record *pm_get_slave_record(uint32_t pmic, uint32_t slave) {
  if (!g.slaves_built || pmic >= kPmicPositions || slave >= kSlavesPerPmic) return nullptr;
  return &g.slaves[pmic * kSlavesPerPmic + slave];
}

// PM_ERR_NOT_SUPPORTED covers bad arguments and calls before detection. On a virtual platform
// discovery is skipped, so valid queries there give PM_ERR_ABSENT.
int pm_get_peripheral_type(uint32_t pmic, uint32_t slave, uint32_t peripheral, uint8_t *type, uint8_t *subtype) {
  if (!g.detected || pmic >= kPmicPositions || slave >= kSlavesPerPmic || peripheral > 0xFF || !type || !subtype)
    return PM_ERR_NOT_SUPPORTED;
  const uint32_t rec = pmic * kSlavesPerPmic + slave;
  if (!g.type[rec][peripheral]) return PM_ERR_ABSENT;
  *type = g.type[rec][peripheral];
  *subtype = g.subtype[rec][peripheral];
  return PM_ERR_NONE;
}

uint8_t pm_log_level(void) { return kLogLevel; }

void pm_init(void) {
  // The log handle doubles as the once-per-boot guard: later calls skip detection and only repeat
  // the two registrations at the end.
  if (!g.log) {
    ULogFront_RealTimeInit(&g.log, "PMIC Log", kLogBytes, ULOG_MEM_HEAP, ULOG_LOCK_OS);
    ULogCore_HeaderSet(g.log, "Content-Type: text/tagged-log-1.0;");
    pm_comm_set_log(g.log, kLogLevel);
    const int virtual_platform = pm_is_virtual_platform();
    pm_comm_init();
    // The order matters from here: the slave table needs the detected IDs, and discovery reads
    // through the slave table.
    detect();
    pm_target_information_init(virtual_platform);
    build_slave_table();
    if (!virtual_platform) discover();
    // Set after the scans, so detect() and discover() probe empty addresses with the retry count
    // in force before this call.
    pm_comm_set_retry_count(kRetries);
    pm_rtc_alarm_service_start();
    ULogFront_RealTimePrintf(g.log, 3, "PMIC 0: model %d, revision %d.%d", g.pmic[0].model, g.pmic[0].major,
                             g.pmic[0].minor);
  }
  pm_battery_requests_register();
  time_osal_ops_provide(&kTimeOps);
}

}  // extern "C"
