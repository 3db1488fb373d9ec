// The I2C device layer (i2c_device.h).
#include "i2c_device.h"

#include <array>

#include "DALProp.h"
#include "DDII2C.h"
#include "memheap.h"
#include "rcinit.h"
#include "zelt_boot.h"

namespace i2c {
namespace {

constexpr uint32_t kLogBytes = 1024;

std::array<DevRecord, I2C_INSTANCES> g_devices;

void open_log(DevRecord &d) {
  DALSYSPropertyHandle h{};
  if (DALSYS_GetDALPropertyHandle(d.eng.device_id, &h) != 0) return;
  uint32_t enabled = 0;
  dal_prop_get_u32_default(&h, "SW_ENABLE_DEVICE_LOGS", &enabled, 0);
  if (!enabled) return;
  dal_prop_get_u32_default(&h, "SW_LOGS_CALL_TRACE_LEVEL", &d.log.trace, 0);
  dal_prop_get_u32_default(&h, "SW_LOGS_CALL_DATA_LEVEL", &d.log.data, 0);
  if (ULogFront_RealTimeInit(&d.log.log, "I2C_LOG", kLogBytes, ULOG_MEM_HEAP, ULOG_LOCK_OS) != 0) d.log.log = nullptr;
}

// One call's entry, error and exit lines.
struct CallLog {
  DevRecord *d;
  const char *error_fmt, *exit_fmt;
  int32_t finish(int32_t r) const {
    if (!d || !d->log.log) return r;
    if (r) ULogFront_RealTimePrintf(d->log.log, 2, error_fmt, d, r);
    if (d->log.trace) ULogFront_RealTimePrintf(d->log.log, 2, exit_fmt, d, r);
    return r;
  }
};
std::array<bool, I2C_INSTANCES> g_used{};
// The bus records (their clock ids, log and DMA buffer) belong to one boot: a
// later boot's open used the last boot's clock ids.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_used = {};
  zelt_boot_restore(g_devices);
});

void release_all_dma();

// The first transfer brings the core up: the version read resets it. In
// interrupt mode the first one also hooks the core's interrupt, which then
// stays until shutdown: a power-off only switches the line off, since the
// hook's deferred work (and the lock and event it takes) may still be
// running for the transfer that just ended.
int32_t init_core(DevRecord &d) {
  if (d.core_initialised) return 0;
  if (d.eng.interrupt_mode && !d.eng.irq_ready) {
    if (zelt_pimutex_init(&d.eng.io_lock) != 0) return (int32_t)I2CPLAT_ERR_INTC;
    if (zelt_signal_init(&d.eng.irq_event) != 0) {
      zelt_pimutex_destroy(&d.eng.io_lock);
      return (int32_t)I2CPLAT_ERR_INTC;
    }
    if (const uint32_t r = I2CPLAT_RegisterInterrupt(d.plat, TRIVO_InterruptWork, &d.eng)) {
      zelt_signal_destroy(&d.eng.irq_event);
      zelt_pimutex_destroy(&d.eng.io_lock);
      return (int32_t)r;
    }
    d.eng.irq_ready = true;
    rcinit_register_termfn_group(0, release_all_dma);
  }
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
  {
    // The interrupt's work takes the same lock: it runs once the start is made.
    if (d->eng.irq_ready) zelt_pimutex_lock(&d->eng.io_lock);
    TRIVO_InitTransfer(d->eng, s);
    int32_t r = TRIVO_StartTransfer(d->eng);
    if (!r) TRIVO_PerformInputOutput(d->eng);
    if (d->eng.irq_ready) zelt_pimutex_unlock(&d->eng.io_lock);
    if (r) return r;
  }
  return TRIVO_WaitForCompletion(d->eng);
}

int32_t one_transfer(DevRecord *d, const I2cTransfer *t, const I2cClientConfig *cfg, uint32_t *count,
                     uint8_t dir) {
  if (!d) return I2C_ERR_NULL_DEVICE;
  const bool rd = dir == I2cTranDirIn;
  if (d->log.log && d->log.trace)
    ULogFront_RealTimePrintf(d->log.log, 5,
                             rd ? "[DEV:%p:]: I2CDEV_Read hdev=%p pTransfer=%p pClntCfg=%p puNumCompleted=%p"
                                : "[DEV:%p:] I2CDEV_Write(hdev=%p, pTransfer=%p,pClntCfg=%p, puNumCompleted=%p)",
                             d, d, t, cfg, count);
  const CallLog log{d, rd ? "[DEV:%p:] I2CDEV_Read() Error =%d" : "[DEV:%p:] I2CDEV_Write() Error =%d",
                    rd ? "[DEV:%p:] I2CDEV_Read()=%d" : "[DEV:%p:] I2CDEV_Write()=%d"};
  if (!t) return log.finish(I2C_ERR_NULL_TRANSFER);
  if (!count) return log.finish(I2C_ERR_NULL_COUNT);
  if (t->eTranDirection != dir) return log.finish(I2C_ERR_DIRECTION);
  I2cSequence s{const_cast<I2cTransfer *>(t), 1};
  const int32_t r = run(d, &s, cfg);
  *count = rd ? d->eng.read : d->eng.written;
  return log.finish(r);
}

// DMA, held while the bus is powered: the tag buffer and the input scratch
// area in memory the engine reaches, and the event its pipes wake; a bus
// without them runs through the FIFO.
void dma_buffers(DevRecord &d, bool take);
void interrupt_off(DevRecord &d);
// At shutdown, for every bus (before the heap the records point into goes):
// DMA and the interrupt hook given back.
void release_all_dma() {
  for (DevRecord &d : g_devices) {
    dma_buffers(d, false);
    I2CPLAT_ReleaseDma(d.plat);
    interrupt_off(d);
  }
}

void interrupt_off(DevRecord &d) {
  if (!d.eng.irq_ready) return;
  I2CPLAT_UnregisterInterrupt(d.plat);
  d.eng.irq_ready = false;
  zelt_signal_destroy(&d.eng.irq_event);
  zelt_pimutex_destroy(&d.eng.io_lock);
}

void dma_buffers(DevRecord &d, bool take) {
  Device &e = d.eng;
  if (!take || !I2CPLAT_IsBamEnabled(d.plat)) {
    if (e.dma_buf) {
      zelt_signal_destroy(&e.dma_signal);
      zelt_free(e.dma_buf);
    }
    e.dma_buf = nullptr;
    e.dma_allowed = false;
    return;
  }
  if (e.dma_buf) return;
  e.dma_buf = static_cast<uint8_t *>(zelt_malloc(kDmaBufBytes));
  if (!e.dma_buf) return;
  if (!I2CPLAT_DmaAddress(e.dma_buf, kDmaBufBytes) || zelt_signal_init(&e.dma_signal) != 0) {
    zelt_free(e.dma_buf);
    e.dma_buf = nullptr;
    return;
  }
  e.dma_allowed = true;
  // A bus left powered gives them back at shutdown, before the heap goes.
  rcinit_register_termfn_group(0, release_all_dma);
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
    const PlatConfig &info = I2CPLAT_GetTargetInfo(d.plat);
    d.eng.interrupt_mode = info.interrupt_mode;
    d.eng.plat = &d.plat;
    d.eng.dma_threshold = info.dma_threshold;
    d.eng.app_clk_khz = info.app_clk_khz;
    open_log(d);
    g_used[slot] = true;
  }
  *out = &d;
  return 0;
}

int32_t I2CDEV_SetPowerState(DevRecord *d, uint32_t state) {
  if (!d) return I2C_ERR_NULL_DEVICE;
  if (state != 2) {
    dma_buffers(*d, false);
    if (d->eng.irq_ready) I2CPLAT_EnableInterrupt(d->plat, false);
  }
  const uint32_t r = I2CPLAT_SetPowerState(d->plat, state);
  if (!r) d->power_state = state;
  if (!r && state == 2) {
    dma_buffers(*d, true);
    if (d->eng.irq_ready) I2CPLAT_EnableInterrupt(d->plat, true);
  }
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
  if (d->log.log && d->log.trace)
    ULogFront_RealTimePrintf(d->log.log, 5,
                             "[DEV:%p:] I2CDEV_BatchTransfer(hdev=%p, pSequence=%p,pClntCfg=%p, pIoRes=%p)", d, d,
                             s, cfg, res);
  const CallLog log{d, "[DEV:%p:] I2CDEV_BatchTransfer() Error =%d", "[DEV:%p:] I2CDEV_BatchTransfer()=%d"};
  if (!s) return log.finish(I2C_ERR_NULL_SEQUENCE);
  if (!res) return log.finish(I2C_ERR_NULL_COUNT);
  const int32_t r = s->uNumTransfers && s->pTransfer ? run(d, s, cfg) : I2C_ERR_NULL_SEQUENCE;
  res->nOperationResult = r;
  res->uOutByteCnt = d->eng.written;
  res->uInByteCnt = d->eng.read;
  return log.finish(r);
}

}  // namespace i2c
