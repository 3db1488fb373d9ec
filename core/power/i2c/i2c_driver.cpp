// The I2C driver (DDII2C.h): the framework's interface table, one context
// per bus with its open count, and the transaction records of asynchronous
// calls.
//
// Every call on a bus holds the bus's context mutex from entry until the
// sequence has ended, so calls on one bus run one after the other; the
// device layer below takes no lock. An asynchronous call copies its
// arguments into one of the bus's 16 transaction records (taken under the
// pool mutex), runs the sequence on the caller's thread, fills the
// client's I/O result and then calls the client's callback with the real
// result, outside the context mutex, and gives the record back. The mutexes
// are made by the device's init, which the framework runs under its own
// mutex on a device's first attach.
#include "DDII2C.h"

#include <array>

#include "i2c_device.h"
#include "zelt.h"

namespace {

using i2c::DevRecord;

constexpr uint32_t kTransactionRecords = 16;

struct Context {
  bool ready = false;
  DevRecord *dev = nullptr;
  uint32_t open_count = 0;
  zelt_mutex_t mutex{};
  zelt_mutex_t pool_mutex{};
  uint32_t records_taken = 0;
};

constexpr uint32_t kIds[I2C_INSTANCES] = {0x02000021u, 0x02000022u, 0x02000023u, 0x02000024u,
                                          0x02000025u, 0x02000064u, 0x020000C6u, 0x020000C7u,
                                          0x020000C8u, 0x020000C9u, 0x020000CAu, 0x020000CBu};

std::array<Context, I2C_INSTANCES> g_ctx;
std::array<DalDeviceContext, I2C_INSTANCES> g_devices;
DalDriverContext g_driver{nullptr, nullptr, I2C_INSTANCES, sizeof(DalDeviceContext), 0, 0, g_devices.data()};

Context *context_of(uintptr_t h) {
  const DalDeviceContext *dc = dal_handle_device(reinterpret_cast<DalDeviceHandle *>(h));
  if (!dc) return nullptr;
  for (uint32_t i = 0; i < I2C_INSTANCES; i++)
    if (kIds[i] == dc->device_id) return g_ctx[i].ready ? &g_ctx[i] : nullptr;
  return nullptr;
}

struct Lock {
  explicit Lock(zelt_mutex_t &m) : m_(m) { zelt_pimutex_lock(&m_); }
  ~Lock() { zelt_pimutex_unlock(&m_); }
  zelt_mutex_t &m_;
};

int32_t op_init(uintptr_t h, uintptr_t, uintptr_t, uintptr_t) {
  const DalDeviceContext *dc = dal_handle_device(reinterpret_cast<DalDeviceHandle *>(h));
  if (!dc) return DAL_ERROR;
  for (uint32_t i = 0; i < I2C_INSTANCES; i++) {
    if (kIds[i] != dc->device_id) continue;
    Context &c = g_ctx[i];
    if (c.ready) return 0;
    if (i2c::I2CDEV_Init(dc->device_id, &c.dev) != 0) return DAL_ERROR;
    if (zelt_pimutex_init(&c.mutex) != 0 || zelt_pimutex_init(&c.pool_mutex) != 0) return I2CDRV_ERR_NO_MEMORY;
    c.ready = true;
    return 0;
  }
  return DAL_ERROR;
}

int32_t op_info(uintptr_t, uintptr_t rec, uintptr_t len, uintptr_t) {
  return DalStandard_Info(I2C_INTERFACE_VERSION, rec, len);
}

int32_t op_open(uintptr_t h, uintptr_t, uintptr_t, uintptr_t) {
  Context *c = context_of(h);
  if (!c) return I2CDRV_ERR_NULL_CONTEXT;
  Lock l(c->mutex);
  if (c->open_count == 0) {
    if (const int32_t r = i2c::I2CDEV_SetPowerState(c->dev, 2)) return r;
  }
  c->open_count++;
  return 0;
}

// A close without an open leaves the count at zero (the next open must
// still power the bus) and answers an error.
int32_t op_close(uintptr_t h, uintptr_t, uintptr_t, uintptr_t) {
  Context *c = context_of(h);
  if (!c) return I2CDRV_ERR_NULL_CONTEXT;
  Lock l(c->mutex);
  if (c->open_count == 0) return DAL_ERROR;
  if (c->open_count == 1) {
    if (const int32_t r = i2c::I2CDEV_SetPowerState(c->dev, 0)) return r;
  }
  c->open_count--;
  return 0;
}

int32_t op_read(uintptr_t h, uintptr_t t, uintptr_t cfg, uintptr_t count) {
  Context *c = context_of(h);
  if (!c) return I2CDRV_ERR_NULL_CONTEXT;
  if (!t) return I2CDRV_ERR_NULL_TRANSFER;
  if (!count) return I2CDRV_ERR_NULL_COUNT;
  Lock l(c->mutex);
  return i2c::I2CDEV_Read(c->dev, reinterpret_cast<const I2cTransfer *>(t),
                          reinterpret_cast<const I2cClientConfig *>(cfg), reinterpret_cast<uint32_t *>(count));
}

int32_t op_write(uintptr_t h, uintptr_t t, uintptr_t cfg, uintptr_t count) {
  Context *c = context_of(h);
  if (!c) return I2CDRV_ERR_NULL_CONTEXT;
  if (!t) return I2CDRV_ERR_NULL_TRANSFER;
  if (!count) return I2CDRV_ERR_NULL_COUNT;
  Lock l(c->mutex);
  return i2c::I2CDEV_Write(c->dev, reinterpret_cast<const I2cTransfer *>(t),
                           reinterpret_cast<const I2cClientConfig *>(cfg), reinterpret_cast<uint32_t *>(count));
}

int32_t op_batch(uintptr_t h, uintptr_t s, uintptr_t cfg, uintptr_t res) {
  Context *c = context_of(h);
  if (!c) return I2CDRV_ERR_NULL_CONTEXT;
  if (!s) return I2CDRV_ERR_NULL_SEQUENCE;
  if (!res) return I2CDRV_ERR_NULL_COUNT;
  Lock l(c->mutex);
  return i2c::I2CDEV_BatchTransfer(c->dev, reinterpret_cast<const I2cSequence *>(s),
                                   reinterpret_cast<const I2cClientConfig *>(cfg),
                                   reinterpret_cast<I2cIoResult *>(res));
}

enum class AsyncKind { kRead, kWrite, kBatch };

int32_t run_async(uintptr_t h, AsyncKind kind, uintptr_t x, uintptr_t cfg_w, uintptr_t args_w) {
  Context *c = context_of(h);
  if (!c) return I2CDRV_ERR_NULL_CONTEXT;
  if (!x) return kind == AsyncKind::kBatch ? I2CDRV_ERR_NULL_SEQUENCE : I2CDRV_ERR_NULL_TRANSFER;
  const auto *args = reinterpret_cast<const I2cAsyncArgs *>(args_w);
  if (!args || !args->io_result) return I2CDRV_ERR_NULL_IO_RESULT;
  if (!args->callback) return I2CDRV_ERR_NULL_CALLBACK;
  if (!args->arg) return I2CDRV_ERR_NULL_ARGUMENT;
  const I2cAsyncArgs a = *args;
  const auto *cfg = reinterpret_cast<const I2cClientConfig *>(cfg_w);
  {
    Lock p(c->pool_mutex);
    if (c->records_taken >= kTransactionRecords) return I2CDRV_ERR_NO_RECORD;
    c->records_taken++;
  }
  I2cIoResult res{};
  {
    Lock l(c->mutex);
    if (kind == AsyncKind::kBatch) {
      i2c::I2CDEV_BatchTransfer(c->dev, reinterpret_cast<const I2cSequence *>(x), cfg, &res);
    } else {
      const auto *t = reinterpret_cast<const I2cTransfer *>(x);
      uint32_t n = 0;
      res.nOperationResult = kind == AsyncKind::kRead ? i2c::I2CDEV_Read(c->dev, t, cfg, &n)
                                                      : i2c::I2CDEV_Write(c->dev, t, cfg, &n);
      (kind == AsyncKind::kRead ? res.uInByteCnt : res.uOutByteCnt) = n;
    }
  }
  *a.io_result = res;
  a.callback((uint32_t)res.nOperationResult, a.arg);
  Lock p(c->pool_mutex);
  c->records_taken--;
  return 0;
}

int32_t op_async_read(uintptr_t h, uintptr_t t, uintptr_t cfg, uintptr_t a) {
  return run_async(h, AsyncKind::kRead, t, cfg, a);
}
int32_t op_async_write(uintptr_t h, uintptr_t t, uintptr_t cfg, uintptr_t a) {
  return run_async(h, AsyncKind::kWrite, t, cfg, a);
}
int32_t op_async_batch(uintptr_t h, uintptr_t s, uintptr_t cfg, uintptr_t a) {
  return run_async(h, AsyncKind::kBatch, s, cfg, a);
}

constexpr DalSlotOp kOps[] = {
    {DAL_SLOT_OPEN, op_open},
    {DAL_SLOT_CLOSE, op_close},
    {I2C_SLOT_READ, op_read},
    {I2C_SLOT_WRITE, op_write},
    {I2C_SLOT_BATCH, op_batch},
    {I2C_SLOT_ASYNC_READ, op_async_read},
    {I2C_SLOT_ASYNC_WRITE, op_async_write},
    {I2C_SLOT_ASYNC_BATCH, op_async_batch},
};
constexpr std::array<DalOp, I2C_SLOT_COUNT> kTable = dal_driver_table<I2C_SLOT_COUNT>(op_init, op_info, kOps);

int32_t attach(const char *name, uint32_t id, DalDeviceHandle **out) {
  return DalDriver_StandardAttach(name, id, out, &g_driver, kTable.data(), sizeof(DalClientContext), nullptr,
                                  nullptr);
}

}  // namespace

extern "C" {

uint32_t i2c_instance_device_id(uint32_t instance) {
  return instance >= 1 && instance <= I2C_INSTANCES ? kIds[instance - 1] : 0;
}

const DalDriverRecord i2c_dal_driver = {attach, I2C_INSTANCES, kIds};

}  // extern "C"
