// The I2C device layer: one record per bus (kept for the process, found by
// device id), its power state, argument checks and the transfer calls that
// run the engine to the end of a sequence. It takes no lock: the driver's
// context mutex serialises every call on one bus.
#ifndef I2C_DEVICE_H
#define I2C_DEVICE_H

#include <cstdint>

#include "I2cTypes.h"
#include "ULogFront.h"
#include "i2c_engine.h"
#include "i2c_plat.h"

namespace i2c {

// The bus's log ("I2C_LOG", 1024 bytes, shared by the buses that enable
// it with "SW_ENABLE_DEVICE_LOGS"): entry and exit lines at call-trace
// level 1 or more, error lines whenever the bus has the log.
struct DevLog {
  ULogHandle log = nullptr;
  uint32_t trace = 0, data = 0;
};

struct DevRecord {
  Device eng;
  PlatRecord plat;
  DevLog log;
  bool core_initialised = false;
  uint32_t power_state = 0;
};

int32_t I2CDEV_Init(uint32_t device_id, DevRecord **out);
int32_t I2CDEV_SetPowerState(DevRecord *d, uint32_t state);
int32_t I2CDEV_Read(DevRecord *d, const I2cTransfer *t, const I2cClientConfig *cfg, uint32_t *read);
int32_t I2CDEV_Write(DevRecord *d, const I2cTransfer *t, const I2cClientConfig *cfg, uint32_t *written);
int32_t I2CDEV_BatchTransfer(DevRecord *d, const I2cSequence *s, const I2cClientConfig *cfg, I2cIoResult *res);

}  // namespace i2c

#endif
