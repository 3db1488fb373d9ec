// The SPI driver (DDISPI.h): per bus a context with its open count, a
// circular queue of 12 transfer records and a worker thread that runs them.
//
// Each client keeps its own configuration (the default until it sets one)
// and open flag; a transfer takes a copy of its client's configuration.
//
// Locks: the context mutex guards the queue, the open count and the
// client configurations; the worker runs a transfer without it so clients
// can queue meanwhile. Callbacks run after it is released: a callback's
// owner may take its own locks, which others hold while they close the bus.
// A synchronous caller waits on the context's done signal, bit = its slot.
#include "DDISPI.h"

#include <array>

#include "spi_device.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

constexpr uint32_t kIds[SPI_INSTANCES] = {0x2000048u, 0x20000B9u, 0x20000BAu, 0x20000BBu, 0x20000BCu, 0x200012Au};
constexpr uint32_t kWorkBit = 1u;
// Above the application modules' threads (the kernel holds those at its
// module ceiling or below): a module that spins cannot hold up the bus for
// the firmware's own users.
constexpr uint32_t kWorkerPriority = 200;
constexpr uint32_t kWorkerStack = 8192;

struct Record {
  uint32_t id = 0;
  uint8_t status = 0;
  SpiConfig cfg{};
  SpiTransfer t{};
  bool sync = false;
};

// Until a client sets its own: 6.3 MHz, mode 0, 8-bit words, chip select 0
// active low and kept asserted, 3175 ns deassertion time.
constexpr SpiConfig kDefaultConfig = {0, 0, 0, 3175, 0, 6300000, 0, 1, 0, 0, 1, 8, 0, 0, {0, 0, 0}};

// A client: the framework's context first, then its configuration and
// whether it has the bus open (zeroed by the framework's attach).
struct Client {
  DalClientContext base;
  SpiConfig cfg;
  bool opened;
};

Client *client_of(uintptr_t h) {
  return reinterpret_cast<Client *>(reinterpret_cast<DalDeviceHandle *>(h)->client_context);
}

struct Context {
  bool ready = false;
  spi::Device dev;
  uint32_t open_count = 0;
  zelt_mutex_t mutex{};
  zelt_signal_t work{}, done{};
  zelt_thread_t worker = nullptr;
  std::array<Record, SPI_QUEUE_RECORDS> q{};
  uint32_t head = 0, count = 0, next_id = 0;
};

std::array<Context, SPI_INSTANCES> g_ctx;
std::array<DalDeviceContext, SPI_INSTANCES> g_devices;
DalDriverContext g_driver{nullptr, nullptr, SPI_INSTANCES, sizeof(DalDeviceContext), 0, 0, g_devices.data()};
// The instances (their devices, locks and workers) belong to one boot: a later
// boot found them ready and used the last boot's locks.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_ctx = {}; });

struct Lock {
  explicit Lock(zelt_mutex_t &m) : m_(m) { zelt_pimutex_lock(&m_); }
  ~Lock() { zelt_pimutex_unlock(&m_); }
  zelt_mutex_t &m_;
};

int slot_of(uintptr_t h) {
  const DalDeviceContext *dc = dal_handle_device(reinterpret_cast<DalDeviceHandle *>(h));
  if (!dc) return -1;
  for (uint32_t i = 0; i < SPI_INSTANCES; i++)
    if (kIds[i] == dc->device_id) return (int)i;
  return -1;
}

Context *context_of(uintptr_t h) {
  const int s = slot_of(h);
  return s >= 0 && g_ctx[(uint32_t)s].ready ? &g_ctx[(uint32_t)s] : nullptr;
}

void Spi_ProcessQueue(void *arg) {
  Context &c = *static_cast<Context *>(arg);
  for (;;) {
    zelt_signal_wait(&c.work, kWorkBit, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR);
    for (;;) {
      Record *r;
      {
        Lock l(c.mutex);
        if (!c.count) break;
        r = &c.q[c.head];
        r->status = SPI_STATUS_RUNNING;
      }
      const uint32_t res = spi::SpiDevice_Transfer(c.dev, &r->cfg, r->t.in, r->t.in_len, r->t.out, r->t.out_len);
      SpiCallback cb = nullptr;
      void *arg = nullptr;
      uint32_t status;
      {
        Lock l(c.mutex);
        status = r->status = res ? SPI_STATUS_FAILED : SPI_STATUS_DONE;
        const uint32_t slot = c.head;
        c.head = (c.head + 1) % SPI_QUEUE_RECORDS;
        c.count--;
        if (r->sync) zelt_signal_set(&c.done, 1u << slot);
        if (!r->sync) cb = r->t.callback, arg = r->t.arg;
      }
      if (cb) cb(status, arg);
    }
  }
}

int32_t Spi_DeviceInit(uintptr_t h, uintptr_t, uintptr_t, uintptr_t) {
  const int s = slot_of(h);
  if (s < 0) return DAL_ERROR;
  Context &c = g_ctx[(uint32_t)s];
  if (c.ready) return 0;
  if (spi::SpiDevice_Init(kIds[s], c.dev) != 0) return DAL_ERROR;
  if (zelt_pimutex_init(&c.mutex) != 0 || zelt_signal_init(&c.work) != 0 || zelt_signal_init(&c.done) != 0)
    return DAL_ERROR;
  zelt_thread_attr_t a;
  zelt_thread_attr_init(&a);
  zelt_thread_attr_set_name(&a, "spi_worker");
  zelt_thread_attr_set_priority(&a, kWorkerPriority);
  zelt_thread_attr_set_stack_size(&a, kWorkerStack);
  if (zelt_thread_create(&c.worker, &a, Spi_ProcessQueue, &c) != 0) return DAL_ERROR;
  c.ready = true;
  return 0;
}

int32_t op_info(uintptr_t, uintptr_t rec, uintptr_t len, uintptr_t) {
  return DalStandard_Info(SPI_INTERFACE_VERSION, rec, len);
}

// A client opens once; the bus is powered while any client has it open.
int32_t Spi_Open(uintptr_t h, uintptr_t, uintptr_t, uintptr_t) {
  Context *c = context_of(h);
  if (!c) return DAL_ERROR;
  Client *cl = client_of(h);
  Lock l(c->mutex);
  if (cl->opened) return DAL_ERROR;
  if (c->open_count == 0) {
    if (spi::SpiDevice_SetPowerState(c->dev, 2) != 0) return DAL_ERROR;
    if (spi::SpiDevice_SetGpioState(c->dev, 0) != 0 || spi::SpiDevice_SetBusVote(c->dev, 0) != 0) {
      spi::SpiDevice_SetBusVote(c->dev, 1);
      spi::SpiDevice_SetGpioState(c->dev, 1);
      spi::SpiDevice_SetPowerState(c->dev, 0);
      return DAL_ERROR;
    }
  }
  c->open_count++;
  cl->opened = true;
  return 0;
}

int32_t Spi_Close(uintptr_t h, uintptr_t, uintptr_t, uintptr_t) {
  Context *c = context_of(h);
  if (!c) return DAL_ERROR;
  Client *cl = client_of(h);
  Lock l(c->mutex);
  if (!cl->opened || c->open_count == 0) return DAL_ERROR;
  if (c->open_count == 1 &&
      (spi::SpiDevice_SetGpioState(c->dev, 1) != 0 || spi::SpiDevice_SetBusVote(c->dev, 1) != 0 ||
       spi::SpiDevice_SetPowerState(c->dev, 0) != 0))
    return DAL_ERROR;
  c->open_count--;
  cl->opened = false;
  return 0;
}

int32_t op_configure(uintptr_t h, uintptr_t cfg, uintptr_t, uintptr_t) {
  Context *c = context_of(h);
  if (!c || !cfg) return DAL_ERROR;
  Lock l(c->mutex);
  client_of(h)->cfg = *reinterpret_cast<const SpiConfig *>(cfg);
  return 0;
}

int32_t Spi_StartTransferAsync(uintptr_t h, uintptr_t tw, uintptr_t id_out, bool sync) {
  Context *c = context_of(h);
  const auto *t = reinterpret_cast<const SpiTransfer *>(tw);
  if (!c || !t) return DAL_ERROR;
  uint32_t slot;
  {
    Lock l(c->mutex);
    if (c->count >= SPI_QUEUE_RECORDS) return SPI_QUEUE_FULL;
    if (!(t->in && t->in_len) && !(t->out && t->out_len)) return SPI_EMPTY_REQUEST;
    slot = (c->head + c->count) % SPI_QUEUE_RECORDS;
    Record &r = c->q[slot];
    r = Record{++c->next_id, SPI_STATUS_QUEUED, client_of(h)->cfg, *t, sync};
    c->count++;
    if (id_out) *reinterpret_cast<uint32_t *>(id_out) = r.id;
    if (sync) zelt_signal_clear(&c->done, 1u << slot);
  }
  zelt_signal_set(&c->work, kWorkBit);
  if (!sync) return SPI_STATUS_QUEUED;
  zelt_signal_wait(&c->done, 1u << slot, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR);
  Lock l(c->mutex);
  return c->q[slot].status;
}

int32_t op_transfer(uintptr_t h, uintptr_t t, uintptr_t id, uintptr_t) {
  return Spi_StartTransferAsync(h, t, id, true);
}
int32_t op_transfer_cb(uintptr_t h, uintptr_t t, uintptr_t id, uintptr_t) {
  const auto *tr = reinterpret_cast<const SpiTransfer *>(t);
  if (tr && !tr->callback) return DAL_ERROR;
  return Spi_StartTransferAsync(h, t, id, false);
}

int32_t op_status(uintptr_t h, uintptr_t id, uintptr_t out, uintptr_t) {
  Context *c = context_of(h);
  if (!c || !out) return DAL_ERROR;
  Lock l(c->mutex);
  // Ids count up from 1: the record of id n sits in slot (n - 1) mod 12 ...
  // unless a later id has taken it.
  const Record &r = c->q[((uint32_t)id - 1) % SPI_QUEUE_RECORDS];
  *reinterpret_cast<uint32_t *>(out) = r.id == (uint32_t)id ? r.status : (uint32_t)SPI_STALE_ID;
  return 0;
}

int32_t op_get_config(uintptr_t h, uintptr_t out, uintptr_t, uintptr_t) {
  Context *c = context_of(h);
  if (!c || !out) return DAL_ERROR;
  Lock l(c->mutex);
  *reinterpret_cast<SpiConfig *>(out) = client_of(h)->cfg;
  return 0;
}

int32_t op_block_sizes(uintptr_t h, uintptr_t in, uintptr_t out, uintptr_t) {
  Context *c = context_of(h);
  if (!c || !in || !out) return DAL_ERROR;
  spi::SpiDevice_GetBlockSizes(c->dev, reinterpret_cast<uint32_t *>(in), reinterpret_cast<uint32_t *>(out), nullptr,
                               nullptr);
  return 0;
}

// The running record (status 3, at the head) finishes; the rest fail.
int32_t op_cancel(uintptr_t h, uintptr_t, uintptr_t, uintptr_t) {
  Context *c = context_of(h);
  if (!c) return DAL_ERROR;
  struct Note {
    SpiCallback cb;
    void *arg;
  };
  std::array<Note, SPI_QUEUE_RECORDS> notes{};
  uint32_t n = 0;
  {
    Lock l(c->mutex);
    const uint32_t keep = c->count && c->q[c->head].status == SPI_STATUS_RUNNING ? 1 : 0;
    for (uint32_t i = keep; i < c->count; i++) {
      const uint32_t slot = (c->head + i) % SPI_QUEUE_RECORDS;
      Record &r = c->q[slot];
      r.status = SPI_STATUS_FAILED;
      if (r.sync)
        zelt_signal_set(&c->done, 1u << slot);
      else if (r.t.callback)
        notes[n++] = Note{r.t.callback, r.t.arg};
    }
    c->count = keep;
  }
  for (uint32_t i = 0; i < n; i++) notes[i].cb(SPI_STATUS_FAILED, notes[i].arg);
  return 0;
}

constexpr DalSlotOp kOps[] = {
    {DAL_SLOT_OPEN, Spi_Open},          {DAL_SLOT_CLOSE, Spi_Close},
    {SPI_SLOT_CONFIGURE, op_configure}, {SPI_SLOT_TRANSFER, op_transfer},
    {SPI_SLOT_TRANSFER_CB, op_transfer_cb}, {SPI_SLOT_STATUS, op_status},
    {SPI_SLOT_GET_CONFIG, op_get_config},   {SPI_SLOT_BLOCK_SIZES, op_block_sizes},
    {SPI_SLOT_CANCEL, op_cancel},
};
constexpr std::array<DalOp, SPI_SLOT_COUNT> kTable = dal_driver_table<SPI_SLOT_COUNT>(Spi_DeviceInit, op_info, kOps);

int32_t client_defaults(DalClientContext *client) {
  reinterpret_cast<Client *>(client)->cfg = kDefaultConfig;
  return DAL_SUCCESS;
}

int32_t attach(const char *name, uint32_t id, DalDeviceHandle **out) {
  return DalDriver_StandardAttach(name, id, out, &g_driver, kTable.data(), sizeof(Client), nullptr,
                                  client_defaults);
}

}  // namespace

extern "C" {

uint32_t spi_instance_device_id(uint32_t instance) {
  return instance >= 1 && instance <= SPI_INSTANCES ? kIds[instance - 1] : 0;
}

const DalDriverRecord spi_dal_driver = {attach, SPI_INSTANCES, kIds};

}  // extern "C"
