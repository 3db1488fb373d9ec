// The I2C driver (DDII2C.h): the framework's interface table, one context
// per bus with its open count, and the transaction records of asynchronous
// calls.
//
// Every sequence on a bus runs under the bus's context mutex, so sequences
// on one bus run one after the other; the device layer below takes no
// lock. A synchronous call runs its sequence on the caller's thread (the
// buses are polled). An asynchronous call copies its transfer or sequence
// record and configuration into one of the bus's 16 transaction records
// (none free: 0x40000017), queues it and returns; the bus's worker thread
// runs it, fills the client's I/O result and then calls the client's
// callback with the real result, outside the context mutex, and gives the
// record back. The buffers the records point to stay the client's until
// its callback. The mutexes, the worker and its signal are made by the
// device's init, which the framework runs under its own mutex on a
// device's first attach.
#include "DDII2C.h"

#include <array>

#include "i2c_device.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

using i2c::DevRecord;

constexpr uint32_t kTransactionRecords = 16;
constexpr uint32_t kWorkBit = 1u;
constexpr uint32_t kWorkerPriority = 200;  // below the application modules' threads
constexpr uint32_t kWorkerStack = 8192;

enum class AsyncKind { kRead, kWrite, kBatch };

struct Transaction {
  AsyncKind kind;
  I2cTransfer transfer;
  I2cSequence sequence;
  I2cClientConfig cfg;
  bool has_cfg;
  I2cAsyncArgs args;
  Transaction *next;
};

struct Context {
  bool ready = false;
  DevRecord *dev = nullptr;
  uint32_t open_count = 0;
  zelt_mutex_t mutex{};
  // The pool and the pending queue (FIFO), under the pool mutex.
  zelt_mutex_t pool_mutex{};
  std::array<Transaction, kTransactionRecords> records{};
  Transaction *free_list = nullptr, *head = nullptr, *tail = nullptr;
  zelt_signal_t work{};
  zelt_thread_t worker = nullptr;
};

constexpr uint32_t kIds[I2C_INSTANCES] = {0x02000021u, 0x02000022u, 0x02000023u, 0x02000024u,
                                          0x02000025u, 0x02000064u, 0x020000C6u, 0x020000C7u,
                                          0x020000C8u, 0x020000C9u, 0x020000CAu, 0x020000CBu};

std::array<Context, I2C_INSTANCES> g_ctx;
std::array<DalDeviceContext, I2C_INSTANCES> g_devices;
DalDriverContext g_driver{nullptr, nullptr, I2C_INSTANCES, sizeof(DalDeviceContext), 0, 0, g_devices.data()};
// The instances (their device records, locks and workers) belong to one boot:
// a later boot found them ready and used the last boot's locks.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { zelt_boot_restore(g_ctx); });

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

void worker_main(void *arg);

int32_t I2CDRV_Init(uintptr_t h, uintptr_t, uintptr_t, uintptr_t) {
  const DalDeviceContext *dc = dal_handle_device(reinterpret_cast<DalDeviceHandle *>(h));
  if (!dc) return DAL_ERROR;
  for (uint32_t i = 0; i < I2C_INSTANCES; i++) {
    if (kIds[i] != dc->device_id) continue;
    Context &c = g_ctx[i];
    if (c.ready) return 0;
    if (i2c::I2CDEV_Init(dc->device_id, &c.dev) != 0) return DAL_ERROR;
    if (zelt_pimutex_init(&c.mutex) != 0 || zelt_pimutex_init(&c.pool_mutex) != 0 || zelt_signal_init(&c.work) != 0)
      return I2CDRV_ERR_NO_MEMORY;
    for (Transaction &t : c.records) {
      t.next = c.free_list;
      c.free_list = &t;
    }
    zelt_thread_attr_t a;
    zelt_thread_attr_init(&a);
    zelt_thread_attr_set_name(&a, "i2c_worker");
    zelt_thread_attr_set_priority(&a, kWorkerPriority);
    zelt_thread_attr_set_stack_size(&a, kWorkerStack);
    if (zelt_thread_create(&c.worker, &a, worker_main, &c) != 0) return I2CDRV_ERR_WORKER;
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

// One queued transaction to its end, then its client's callback.
void run_transaction(Context &c, Transaction &t) {
  const I2cClientConfig *cfg = t.has_cfg ? &t.cfg : nullptr;
  I2cIoResult res{};
  {
    Lock l(c.mutex);
    if (t.kind == AsyncKind::kBatch) {
      i2c::I2CDEV_BatchTransfer(c.dev, &t.sequence, cfg, &res);
    } else {
      uint32_t n = 0;
      res.nOperationResult = t.kind == AsyncKind::kRead ? i2c::I2CDEV_Read(c.dev, &t.transfer, cfg, &n)
                                                        : i2c::I2CDEV_Write(c.dev, &t.transfer, cfg, &n);
      (t.kind == AsyncKind::kRead ? res.uInByteCnt : res.uOutByteCnt) = n;
    }
  }
  *t.args.io_result = res;
  t.args.callback((uint32_t)res.nOperationResult, t.args.arg);
}

void worker_main(void *arg) {
  Context &c = *static_cast<Context *>(arg);
  for (;;) {
    zelt_signal_wait(&c.work, kWorkBit, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR);
    for (;;) {
      Transaction *t;
      {
        Lock p(c.pool_mutex);
        t = c.head;
        if (!t) break;
        c.head = t->next;
        if (!c.head) c.tail = nullptr;
      }
      run_transaction(c, *t);
      Lock p(c.pool_mutex);
      t->next = c.free_list;
      c.free_list = t;
    }
  }
}

int32_t run_async(uintptr_t h, AsyncKind kind, uintptr_t x, uintptr_t cfg_w, uintptr_t args_w) {
  Context *c = context_of(h);
  if (!c) return I2CDRV_ERR_NULL_CONTEXT;
  if (!x) return kind == AsyncKind::kBatch ? I2CDRV_ERR_NULL_SEQUENCE : I2CDRV_ERR_NULL_TRANSFER;
  const auto *args = reinterpret_cast<const I2cAsyncArgs *>(args_w);
  if (!args || !args->io_result) return I2CDRV_ERR_NULL_IO_RESULT;
  if (!args->callback) return I2CDRV_ERR_NULL_CALLBACK;
  if (!args->arg) return I2CDRV_ERR_NULL_ARGUMENT;
  {
    Lock p(c->pool_mutex);
    Transaction *t = c->free_list;
    if (!t) return I2CDRV_ERR_NO_RECORD;
    c->free_list = t->next;
    *t = Transaction{};
    t->kind = kind;
    if (kind == AsyncKind::kBatch)
      t->sequence = *reinterpret_cast<const I2cSequence *>(x);
    else
      t->transfer = *reinterpret_cast<const I2cTransfer *>(x);
    t->has_cfg = cfg_w != 0;
    if (cfg_w) t->cfg = *reinterpret_cast<const I2cClientConfig *>(cfg_w);
    t->args = *args;
    (c->tail ? c->tail->next : c->head) = t;
    c->tail = t;
  }
  zelt_signal_set(&c->work, kWorkBit);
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
constexpr std::array<DalOp, I2C_SLOT_COUNT> kTable = dal_driver_table<I2C_SLOT_COUNT>(I2CDRV_Init, op_info, kOps);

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
