// The charger's bus access: device 0x02000022 (I2C bus 2) through the I2C
// driver, slave 0x12 at 100 kHz with a 2500 us byte time. The handle is
// attached on first use, so a query after start-up finds the driver ready;
// it stays attached and is opened and closed around each access sequence.
//
// The records are used only under the charger mutex (pm_charger.cpp).
#include <cstdint>

#include "DDII2C.h"
#include "pm_charger.h"
#include "zelt_boot.h"

namespace {

constexpr uint32_t kChargerBusDevice = 0x02000022;
constexpr uint32_t kBusKhz = 100, kByteTimeUs = 2500;

struct Bus {
  DalDeviceHandle *h = nullptr;
  I2cClientConfig cfg{kBusKhz, kByteTimeUs, 0, 0};
  uint32_t failed_opens = 0, failed_writes = 0, failed_reads = 0, failed_closes = 0;
} g_bus;
// The attached handle is the last boot's device record: each boot attaches
// afresh.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_bus = Bus{}; });

int bus_write(const uint8_t *bytes, uint32_t len) {
  I2cBuffDesc desc{const_cast<uint8_t *>(bytes), len};
  const I2cTransfer t{&desc, len, PM_CHARGER_I2C_ADDR, I2cTranDirOut, I2cTrCtxNotASequence};
  uint32_t done = 0;
  if (I2CDRV_Write(g_bus.h, &t, &g_bus.cfg, &done) != 0 || done != len) {
    g_bus.failed_writes++;
    return -1;
  }
  return 0;
}

int pm_charger_bus_open(void *) {
  if (!g_bus.h && DAL_DeviceAttachEx(nullptr, kChargerBusDevice, I2C_INTERFACE_VERSION, &g_bus.h) != 0) {
    g_bus.h = nullptr;
    g_bus.failed_opens++;
    return -1;
  }
  if (I2CDRV_Open(g_bus.h) != 0) {
    g_bus.failed_opens++;
    return -1;
  }
  return 0;
}

int pm_charger_bus_close(void *) {
  if (!g_bus.h || I2CDRV_Close(g_bus.h) != 0) {
    g_bus.failed_closes++;
    return -1;
  }
  return 0;
}

// The register number is written, then one byte is read back.
int pm_charger_read_reg(void *, uint8_t reg, uint8_t *value) {
  if (!g_bus.h || bus_write(&reg, 1) != 0) return -1;
  uint8_t b = 0;
  I2cBuffDesc desc{&b, 1};
  const I2cTransfer t{&desc, 1, PM_CHARGER_I2C_ADDR, I2cTranDirIn, I2cTrCtxNotASequence};
  uint32_t done = 0;
  if (I2CDRV_Read(g_bus.h, &t, &g_bus.cfg, &done) != 0 || done != 1) {
    g_bus.failed_reads++;
    return -1;
  }
  *value = b;
  return 0;
}

int pm_charger_write_reg(void *, uint8_t reg, uint8_t value) {
  const uint8_t bytes[2] = {reg, value};
  return g_bus.h ? bus_write(bytes, 2) : -1;
}

const pm_charger_transport kI2c = {pm_charger_bus_open, pm_charger_bus_close, pm_charger_read_reg, pm_charger_write_reg,
                                   nullptr};

}  // namespace

extern "C" void pm_charger_use_i2c(void) { pm_charger_set_transport(&kI2c); }
