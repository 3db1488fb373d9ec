// The I2C device layer (i2c_device.h).
#include "i2c_device.h"

#include <array>

#include "DDII2C.h"

namespace i2c {
namespace {

std::array<DevRecord, I2C_INSTANCES> g_devices;
std::array<bool, I2C_INSTANCES> g_used{};

// The first transfer brings the core up: the version read resets it.
int32_t init_core(DevRecord &d) {
  if (d.core_initialised) return 0;
  HAL_TRIVO_GetHwInfo(d.eng.base, nullptr);
  if (I2CDEVTRIVO_ResetTrivoCore(d.eng)) return I2C_ERR_STATE_INVALID;
  HAL_TRIVO_GetFifoInfo(d.eng.base, &d.eng.fifo);
  HAL_TRIVO_ConfigureI2cCore(d.eng.base);
  d.core_initialised = true;
  return 0;
}

// A bus left active by someone else is cleared once; still active is busy.
int32_t check_bus(DevRecord &d) {
  if (!HAL_TRIVO_I2cIsBusActive(d.eng.base)) return 0;
  HAL_TRIVO_I2cBusClear(d.eng.base);
  busy_wait_us(d.eng.cfg.uByteTransferTimeoutUs);
  HAL_TRIVO_Reset(d.eng.base);
  HAL_TRIVO_ConfigureI2cCore(d.eng.base);
  return HAL_TRIVO_I2cIsBusActive(d.eng.base) ? I2C_ERR_BUS_BUSY : 0;
}

int32_t run(DevRecord *d, const I2cSequence *s, const I2cClientConfig *cfg) {
  d->eng.written = d->eng.read = 0;
  if (d->power_state != 2) return I2C_ERR_NOT_POWERED;
  if (int32_t r = init_core(*d)) return r;
  if (int32_t r = check_bus(*d)) return r;
  if (cfg) d->eng.cfg = *cfg;
  TRIVO_InitTransfer(d->eng, s);
  int32_t r = TRIVO_StartTransfer(d->eng);
  if (r) return r;
  TRIVO_PerformInputOutput(d->eng);
  return TRIVO_WaitForCompletion(d->eng);
}

int32_t one_transfer(DevRecord *d, const I2cTransfer *t, const I2cClientConfig *cfg, uint32_t *count,
                     uint8_t dir) {
  if (!d) return I2C_ERR_NULL_DEVICE;
  if (!t) return I2C_ERR_NULL_TRANSFER;
  if (!count) return I2C_ERR_NULL_COUNT;
  if (t->eTranDirection != dir) return I2C_ERR_DIRECTION;
  I2cSequence s{const_cast<I2cTransfer *>(t), 1};
  const int32_t r = run(d, &s, cfg);
  *count = dir == I2cTranDirIn ? d->eng.read : d->eng.written;
  return r;
}

}  // namespace

int32_t I2CDEV_Init(uint32_t device_id, DevRecord **out) {
  uint32_t slot = I2C_INSTANCES;
  for (uint32_t i = 1; i <= I2C_INSTANCES; i++)
    if (i2c_instance_device_id(i) == device_id) slot = i - 1;
  if (slot == I2C_INSTANCES || !out) return I2C_ERR_NULL_DEVICE;
  DevRecord &d = g_devices[slot];
  if (!g_used[slot]) {
    d = DevRecord{};
    if (const uint32_t r = I2CPLAT_InitTarget(device_id, d.plat)) return (int32_t)r;
    d.eng.device_id = device_id;
    d.eng.base = d.plat.core_base;
    d.eng.interrupt_mode = false;  // polled: see i2c_plat.h
    d.eng.dma_allowed = false;
    d.eng.app_clk_khz = d.plat.cfg.app_clk_khz;
    g_used[slot] = true;
  }
  *out = &d;
  return 0;
}

int32_t I2CDEV_SetPowerState(DevRecord *d, uint32_t state) {
  if (!d) return I2C_ERR_NULL_DEVICE;
  const uint32_t r = I2CPLAT_SetPowerState(d->plat, state);
  if (!r) d->power_state = state;
  if (state != 2) d->core_initialised = false;  // the core's clock stops: bring it up again
  return (int32_t)r;
}

int32_t I2CDEV_Read(DevRecord *d, const I2cTransfer *t, const I2cClientConfig *cfg, uint32_t *read) {
  return one_transfer(d, t, cfg, read, I2cTranDirIn);
}

int32_t I2CDEV_Write(DevRecord *d, const I2cTransfer *t, const I2cClientConfig *cfg, uint32_t *written) {
  return one_transfer(d, t, cfg, written, I2cTranDirOut);
}

int32_t I2CDEV_BatchTransfer(DevRecord *d, const I2cSequence *s, const I2cClientConfig *cfg, I2cIoResult *res) {
  if (!d) return I2C_ERR_NULL_DEVICE;
  if (!s) return I2C_ERR_NULL_SEQUENCE;
  if (!res) return I2C_ERR_NULL_COUNT;
  const int32_t r = s->uNumTransfers && s->pTransfer ? run(d, s, cfg) : I2C_ERR_NULL_SEQUENCE;
  res->nOperationResult = r;
  res->uOutByteCnt = d->eng.written;
  res->uInByteCnt = d->eng.read;
  return r;
}

}  // namespace i2c
