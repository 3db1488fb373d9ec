// The cross-trigger driver "DALDEVICEID_CTI" (vorx_dal.h): map, unmap and
// reset of the CTI blocks named in its device properties, the query of a
// block's enables and the raising of its channels, all through the CTI
// register layer (hal_cti_*).
//
// State: one device context (the block table and the counts), filled by
// the attach step once and only read afterwards; the register layer's one
// current base. Lock: the driver lock, one mutex for the whole driver,
// held by every operation from before its first check to after its last
// register write, because the selection of a block and the writes that
// follow go through the one current base. The routines beneath the
// operations (cti_find_block, cti_select_block, cti_set_mapping,
// cti_reset_block) take no lock: they run with it held.
//
// Order of every map and unmap: the argument checks, then the lookup, then
// the unlock, so a refused operation writes no register.
#include <cstring>

#include "DALProp.h"
#include "osal.h"
#include "vorx_dal.h"
#include "vorx_regs.h"

namespace {

using namespace vorx_regs;

struct CtiDevice {
  zelt_lazy_pimutex lock;
  bool configured = false, ok = false;
  cti_block blocks[VORX_CTI_MAX_BLOCKS] = {};
  uint8_t blockCount = 0, channels = 0, triggers = 0;
};
CtiDevice g_cti;
uint32_t g_base = 0;  // the register layer's current block

DalDeviceContext g_dev_ctx[1];
DalDriverContext g_drv = {nullptr, nullptr, 1, sizeof(DalDeviceContext), 0, 0, g_dev_ctx};

// The device context a handle reaches through its client context.
CtiDevice *device_of(DalDeviceHandle *h) {
  return h && h->client_context && h->client_context->device_context == &g_dev_ctx[0] ? &g_cti : nullptr;
}

// The properties, once: the block table, whose names must fit 63
// characters, and the counts.
bool configure(CtiDevice &d) {
  if (d.configured) return d.ok;
  d.configured = true;
  DALSYSPropertyHandle h{};
  DALSYSPropertyVar v{};
  if (DALSYS_GetDALPropertyHandleStr(VORX_CTI_NAME, &h) != 0 ||
      DALSYS_GetPropertyValue(&h, "cti_phys_addrs", 0, &v) != 0)
    return false;
  d.channels = uint8_t(prop_u32(h, "num_channels", 0));
  d.triggers = uint8_t(prop_u32(h, "num_triggers", 0));
  if (d.triggers > VORX_CTI_MAX_TRIGGERS) d.triggers = VORX_CTI_MAX_TRIGGERS;
  const uint8_t n = uint8_t(prop_u32(h, "cti_phys_addrs_len", 0));
  if (v.length < n * sizeof(vorx_cti_block) || n > VORX_CTI_MAX_BLOCKS) return false;
  const auto *entries = reinterpret_cast<const vorx_cti_block *>(v.value);
  for (uint8_t i = 0; i < n; i++) {
    if (strnlen(entries[i].name, sizeof entries[i].name) >= sizeof d.blocks[i].name) return false;
    std::memcpy(d.blocks[i].name, entries[i].name, sizeof d.blocks[i].name);
    d.blocks[i].base = entries[i].address;
  }
  d.blockCount = n;
  d.ok = d.channels != 0;
  return d.ok;
}

int32_t attach_step(DalClientContext *) {
  zelt_pimutex_guard g(g_cti.lock.get());
  return configure(g_cti) ? 0 : -1;
}

// The driver lock for one operation.
struct Held {
  explicit Held(CtiDevice &d) : m(d.lock.get()) { osal_lock_mutex(m); }
  ~Held() { osal_unlock_mutex(m); }
  zelt_mutex_t *m;
};

}  // namespace

extern "C" {

// ---- the register layer -------------------------------------------------------------------
void hal_cti_set_base(uint32_t base) { g_base = base; }
void hal_cti_unlock(void) { wr(g_base, HW_TRACE_LOCK_ACCESS, HW_TRACE_UNLOCK_KEY); }
void hal_cti_lock(void) { wr(g_base, HW_TRACE_LOCK_ACCESS, HW_TRACE_LOCK_KEY); }
void hal_cti_enable(void) { wr(g_base, HW_CTI_CONTROL, 1); }
void hal_cti_disable(void) { wr(g_base, HW_CTI_CONTROL, 0); }
void hal_cti_trigin_channel(uint32_t set, uint32_t trigger, uint32_t channel) {
  const uint32_t off = HW_CTI_INEN + 4 * trigger, v = rd(g_base, off);
  if (channel >= 32) return wr(g_base, off, v);
  wr(g_base, off, set ? v | (1u << channel) : v & ~(1u << channel));
}
void hal_cti_trigout_channel(uint32_t set, uint32_t trigger, uint32_t channel) {
  const uint32_t off = HW_CTI_OUTEN + 4 * trigger, v = rd(g_base, off);
  if (channel >= 32) return wr(g_base, off, v);
  wr(g_base, off, set ? v | (1u << channel) : v & ~(1u << channel));
}
void hal_cti_clear_trigin(uint32_t trigger) { wr(g_base, HW_CTI_INEN + 4 * trigger, 0); }
void hal_cti_clear_trigout(uint32_t trigger) { wr(g_base, HW_CTI_OUTEN + 4 * trigger, 0); }

// ---- the routines beneath the operations (driver lock held) -------------------------------------
int32_t cti_find_block(DalDeviceHandle *h, const char *name, uint32_t *base) {
  const CtiDevice *d = device_of(h);
  if (base) *base = 0;
  if (!d || !name) return CTI_NO_BLOCK;
  for (uint8_t i = 0; i < d->blockCount; i++)
    if (std::strncmp(d->blocks[i].name, name, sizeof d->blocks[i].name) == 0) {
      if (base) *base = d->blocks[i].base;
      return CTI_OK;
    }
  return CTI_NO_BLOCK;
}

int32_t cti_select_block(DalDeviceHandle *h, const char *name) {
  uint32_t base = 0;
  const int32_t rc = cti_find_block(h, name, &base);
  if (rc == CTI_OK) hal_cti_set_base(base);
  return rc;
}

int32_t cti_set_mapping(DalDeviceHandle *h, const char *name, uint32_t type, uint32_t trigger, uint32_t channel,
                        uint32_t map) {
  const CtiDevice *d = device_of(h);
  if (!d) return CTI_NO_BLOCK;
  if (type != CTI_TRIGGER_IN && type != CTI_TRIGGER_OUT) return CTI_BAD_TYPE;
  if (trigger >= d->triggers) return CTI_BAD_TRIGGER;
  if (channel >= d->channels) return CTI_BAD_CHANNEL;
  if (const int32_t rc = cti_select_block(h, name)) return rc;
  hal_cti_unlock();
  if (type == CTI_TRIGGER_OUT) hal_cti_trigout_channel(map, trigger, channel);
  else hal_cti_trigin_channel(map, trigger, channel);
  if (map == 1) hal_cti_enable();
  hal_cti_lock();
  return CTI_OK;
}

int32_t cti_reset_block(DalDeviceHandle *h, const char *name) {
  const CtiDevice *d = device_of(h);
  if (!d) return CTI_NO_BLOCK;
  if (const int32_t rc = cti_select_block(h, name)) return rc;
  hal_cti_unlock();
  for (uint32_t t = 0; t < d->triggers; t++) {
    hal_cti_clear_trigin(t);
    hal_cti_clear_trigout(t);
  }
  hal_cti_disable();
  hal_cti_lock();
  return CTI_OK;
}

// ---- the operations ---------------------------------------------------------------------------
int32_t cti_dal_map(DalDeviceHandle *h, const char *name, uint32_t type, uint32_t trigger, uint32_t channel) {
  Held held(g_cti);
  return cti_set_mapping(h, name, type, trigger, channel, 1);
}

int32_t cti_dal_unmap(DalDeviceHandle *h, const char *name, uint32_t type, uint32_t trigger, uint32_t channel) {
  Held held(g_cti);
  return cti_set_mapping(h, name, type, trigger, channel, 0);
}

int32_t cti_dal_reset(DalDeviceHandle *h, const char *name) {
  Held held(g_cti);
  const CtiDevice *d = device_of(h);
  if (!d || !name || std::strcmp(name, "all") != 0) return cti_reset_block(h, name);
  // Every block under its own name, in table order, up to the first
  // failure (two blocks of one name: the first is reset twice).
  for (uint8_t i = 0; i < d->blockCount; i++)
    if (const int32_t rc = cti_reset_block(h, d->blocks[i].name)) return rc;
  return CTI_OK;
}

int32_t cti_dal_query(DalDeviceHandle *h, const char *name, uint32_t type, vorx_cti_enables *out) {
  Held held(g_cti);
  const CtiDevice *d = device_of(h);
  if (!d || !out) return -1;
  if (type != CTI_TRIGGER_IN && type != CTI_TRIGGER_OUT) return CTI_BAD_TYPE;
  if (const int32_t rc = cti_select_block(h, name)) return rc;
  const uint32_t first = type == CTI_TRIGGER_IN ? HW_CTI_INEN : HW_CTI_OUTEN;
  *out = vorx_cti_enables{};
  out->count = d->triggers;
  for (uint32_t t = 0; t < d->triggers; t++) out->words[t] = rd(g_base, first + 4 * t);
  return CTI_OK;
}

int32_t cti_dal_trigger(DalDeviceHandle *h, const char *name, uint32_t kind, uint32_t channel) {
  static constexpr uint32_t kReg[] = {HW_CTI_APPSET, HW_CTI_APPCLEAR, HW_CTI_APPPULSE};
  Held held(g_cti);
  const CtiDevice *d = device_of(h);
  if (!d) return -1;
  if (kind > VORX_CTI_PULSE) return CTI_BAD_TYPE;
  if (channel >= d->channels) return CTI_BAD_CHANNEL;
  if (const int32_t rc = cti_select_block(h, name)) return rc;
  hal_cti_unlock();
  wr(g_base, kReg[kind], 1u << channel);
  hal_cti_lock();
  return CTI_OK;
}

}  // extern "C"

namespace {

// The table's slots: the handle, then the operation's arguments as words
// (map and unmap: name, trigger, channel | type << 16).
DalDeviceHandle *handle(uintptr_t h) { return reinterpret_cast<DalDeviceHandle *>(h); }
const char *text(uintptr_t p) { return reinterpret_cast<const char *>(p); }
int32_t op_map(uintptr_t h, uintptr_t name, uintptr_t trigger, uintptr_t arg) {
  return cti_dal_map(handle(h), text(name), uint32_t(arg) >> 16, uint32_t(trigger), uint32_t(arg) & 0xFFFFu);
}
int32_t op_unmap(uintptr_t h, uintptr_t name, uintptr_t trigger, uintptr_t arg) {
  return cti_dal_unmap(handle(h), text(name), uint32_t(arg) >> 16, uint32_t(trigger), uint32_t(arg) & 0xFFFFu);
}
int32_t op_reset(uintptr_t h, uintptr_t name, uintptr_t, uintptr_t) { return cti_dal_reset(handle(h), text(name)); }
int32_t op_query(uintptr_t h, uintptr_t name, uintptr_t type, uintptr_t out) {
  return cti_dal_query(handle(h), text(name), uint32_t(type), reinterpret_cast<vorx_cti_enables *>(out));
}
int32_t op_trigger(uintptr_t h, uintptr_t name, uintptr_t kind, uintptr_t channel) {
  return cti_dal_trigger(handle(h), text(name), uint32_t(kind), uint32_t(channel));
}
int32_t info(uintptr_t, uintptr_t rec, uintptr_t len, uintptr_t) {
  return DalStandard_Info(VORX_STM_INTERFACE_VERSION, rec, len);
}

constexpr DalSlotOp kOps[] = {{VORX_CTI_MAP, op_map},
                              {VORX_CTI_UNMAP, op_unmap},
                              {VORX_CTI_RESET, op_reset},
                              {VORX_CTI_READ, op_query},
                              {VORX_CTI_CHANNEL, op_trigger}};
constexpr auto kTable = dal_driver_table<VORX_CTI_SLOTS>(DalStandard_Zero, info, kOps);
int32_t cti_attach(const char *name, uint32_t id, DalDeviceHandle **out) {
  return DalDriver_StandardAttach(name, id, out, &g_drv, kTable.data(), 0, nullptr, attach_step);
}

}  // namespace

const DalDriverRecord vorx_cti_dal_driver = {cti_attach, 0, nullptr};
