// Charger and battery information (pm_charger.h).
//
// Lock: g.lock (the charger mutex) is held by each query from its
// initialisation to its last register access; the ADC driver's mutex,
// SPMI's and the I2C driver's are taken inside it, never the other way round.
#include "pm_charger.h"

#include <cstring>

#include "DDIAdc.h"
#include "plix.h"
#include "pm.h"
#include "zelt.h"

namespace {

constexpr int32_t kVbattFloorMv = 2300;
constexpr int32_t kVbattSpanMv = 2500;
constexpr int32_t kBattIdLow = 6375, kBattIdSpan = 2251;

struct Charger {
  zelt_lazy_pimutex lock;
  pm_charger_transport t{};
  bool has_transport = false;
  bool init = false;
  bool present = false;
  bool usable = false;
  bool vbus = false;
  uint32_t last_mv = 0, last_level = 0;
  // The USB side's accesses: attached, their failures, the last error.
  bool usb_attached = false;
  uint32_t usb_failed_reads = 0, usb_failed_writes = 0;
  int usb_last_error = 0;
} g;

// The ADC front driver's handle, attached at the first channel read (and
// again after a failed attach).
struct Adc {
  zelt_lazy_pimutex lock;
  DalDeviceHandle *h = nullptr;
} g_adc;

// One channel through the ADC front driver: PM_ERR_ADC_ATTACH when the
// driver cannot be attached, PM_ERR_ADC_CHANNEL for an unknown channel,
// PM_ERR_ADC_READ for a failed read.
int pm_adc_read_channel(const char *name, AdcResultType *r) {
  DalDeviceHandle *h;
  {
    zelt_pimutex_guard l(g_adc.lock.get());
    if (!g_adc.h && DAL_DeviceAttachEx(nullptr, DALDEVICEID_ADC, ADC_INTERFACE_VERSION, &g_adc.h) != 0) {
      g_adc.h = nullptr;
      return PM_ERR_ADC_ATTACH;
    }
    h = g_adc.h;
  }
  AdcInputPropertiesType ch{};
  if (DalAdc_GetChannel(h, name, &ch) != 0) return PM_ERR_ADC_CHANNEL;
  *r = AdcResultType{};
  return DalAdc_ReadChannel(h, &ch, r) == 0 ? PM_ERR_NONE : PM_ERR_ADC_READ;
}

int reg_read(uint8_t reg, uint8_t *v) { return g.t.read(g.t.ctx, reg, v) == 0 ? 0 : PM_ERR_CHARGER_CLOSE; }
int reg_write(uint8_t reg, uint8_t v) { return g.t.write(g.t.ctx, reg, v) == 0 ? 0 : PM_ERR_CHARGER_CLOSE; }

// Read, OR in bits, write; the read's result is ignored as the set-up does.
int set_bits(uint8_t reg, uint8_t bits) {
  uint8_t v = 0;
  reg_read(reg, &v);
  return reg_write(reg, (uint8_t)(v | bits));
}

bool identified_battery(int32_t id) { return (uint32_t)(id - kBattIdLow) < (uint32_t)kBattIdSpan; }

int configure_locked() {
  int32_t id = 0;
  const int w = set_bits(0x30, 0x80);
  const int r = pm_get_batt_id(&id);
  if (w || r) return w | r;
  if (identified_battery(id)) set_bits(0x30, 0x02);
  return set_bits(0x06, 0x03) | set_bits(0x09, 0x20);
}

// The USB side's register access: the bus opened and closed around each
// one, failures counted (and, for writes, remembered).
int usb_read_locked(uint8_t reg, uint8_t *v) {
  if (g.usb_attached && g.t.open(g.t.ctx) == 0) {
    const bool ok = g.t.read(g.t.ctx, reg, v) == 0;
    if (g.t.close(g.t.ctx) == 0 && ok) return 0;
  }
  g.usb_failed_reads++;
  return PM_ERR_CHARGER_CLOSE;
}

int usb_write_locked(uint8_t reg, uint8_t v) {
  if (g.usb_attached && g.t.open(g.t.ctx) == 0) {
    const bool ok = g.t.write(g.t.ctx, reg, v) == 0;
    if (g.t.close(g.t.ctx) == 0 && ok) return 0;
  }
  g.usb_failed_writes++;
  return g.usb_last_error = PM_ERR_CHARGER_CLOSE;
}

// Read, replace the bits of mask with value, write; a failed read stops
// it (the USB side writes nothing it has not read).
int usb_update_locked(uint8_t reg, uint8_t mask, uint8_t value) {
  uint8_t v = 0;
  if (int rc = usb_read_locked(reg, &v)) return rc;
  return usb_write_locked(reg, (uint8_t)((v & ~mask) | (value & mask)));
}

int usb_configure_locked() {
  if (int rc = usb_update_locked(0x30, 0x80, 0x80)) return rc;
  int32_t id = 0;
  if (int rc = pm_get_batt_id(&id)) return rc;
  if (identified_battery(id))
    if (int rc = usb_update_locked(0x30, 0x02, 0x02)) return rc;
  return usb_write_locked(0x09, 0x01) | usb_update_locked(0x04, 0x03, 0x02) | usb_update_locked(0x06, 0x30, 0x20);
}

void init_locked() {
  if (g.init) return;
  if (!g.has_transport || g.t.open(g.t.ctx) != 0) {
    g.present = false;
    return;
  }
  uint8_t probe = 0;
  g.present = g.t.read(g.t.ctx, 0x00, &probe) == 0;
  if (g.present) {
    uint8_t r39 = 0;
    if (configure_locked() != 0 || reg_read(0x39, &r39) != 0) return;
    g.usable = (r39 & 0x10) == 0;
  }
  if (g.t.close(g.t.ctx) != 0) return;
  g.init = true;
}

// The common steps of a register query: usable, open, read, close.
int query_locked(uint8_t reg, uint8_t *v) {
  if (!g.present || !g.usable) return PM_ERR_CHARGER_UNAVAILABLE;
  if (g.t.open(g.t.ctx) != 0) return PM_ERR_CHARGER_BUS;
  if (g.t.read(g.t.ctx, reg, v) != 0) {
    g.t.close(g.t.ctx);
    return PM_ERR_CHARGER_BUS;
  }
  return g.t.close(g.t.ctx) == 0 ? PM_ERR_NONE : PM_ERR_CHARGER_CLOSE;
}

template <typename F>
int byte_query(uint8_t *out, uint8_t reg, F map) {
  zelt_pimutex_guard l(g.lock.get());
  init_locked();
  if (!out) return PM_ERR_NULL;
  uint8_t v = 0;
  const int rc = query_locked(reg, &v);
  if (rc == PM_ERR_NONE) *out = map(v);
  return rc;
}

// One query by request number into a kernel buffer of 4 bytes.
int battery_query(uint32_t request, void *out) {
  switch (request) {
    case PM_REQ_BATTERY_LEVEL: return pm_charger_get_battery_level(static_cast<uint32_t *>(out));
    case PM_REQ_CHARGE_STATE: return pm_charger_get_charge_state(static_cast<uint8_t *>(out));
    case PM_REQ_INPUT_STATE: return pm_charger_get_input_state(static_cast<uint8_t *>(out));
    case PM_REQ_RESERVED: return pm_charger_get_reserved(static_cast<uint8_t *>(out));
    case PM_REQ_FLAG_3D: return pm_charger_get_flag_3d(static_cast<uint8_t *>(out));
    default: return pm_charger_get_state_3e(static_cast<uint8_t *>(out));
  }
}

int module_code(int rc) {
  switch (rc) {
    case PM_ERR_NONE: return 0;
    case PM_ERR_NOT_SUPPORTED: return PM_MODULE_NOT_SUPPORTED;
    case PM_ERR_INVALID: return PM_MODULE_NULL;
    case PM_ERR_CHARGER_UNAVAILABLE: return PM_MODULE_CHARGER_UNAVAILABLE;
    default: return -1;
  }
}

// The power family's row: p0 is the answer's address in the calling
// module's memory. The query answers into a kernel buffer, which the
// checked copy then hands to the module (a failed copy is 115).
int32_t family_request(uint32_t request, uintptr_t p0, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                       uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  if (!p0) return PM_MODULE_NULL;
  if (request < PM_REQ_BATTERY_LEVEL || request > PM_REQ_STATE_3E) return 0;
  uint32_t id = 0;
  rtos_module_instance *inst = nullptr;
  if (caller_module_info_get(&id, &inst) != 0) return -1;
  uint8_t answer[4] = {};
  int rc = battery_query(request, answer);
  const size_t n = request == PM_REQ_BATTERY_LEVEL ? 4 : 1;
  if (rc == PM_ERR_NONE) {
    void *dst = reinterpret_cast<void *>(p0);
    if (!inst || inst == ZELT_KERNEL_MODULE)
      std::memcpy(dst, answer, n);
    else if (zelt_copy_to_user_ext(inst, dst, n, answer, n) != 0)
      rc = PM_ERR_NULL;
  }
  return module_code(rc);
}

}  // namespace

extern "C" {

void pm_charger_set_transport(const pm_charger_transport *t) {
  zelt_pimutex_guard l(g.lock.get());
  g.has_transport = t && t->open && t->close && t->read && t->write;
  g.t = g.has_transport ? *t : pm_charger_transport{};
  g.init = g.present = g.usable = false;
  g.usb_attached = false;
  // Set at each boot: the ADC handle of an earlier boot went with its heap.
  zelt_pimutex_guard a(g_adc.lock.get());
  g_adc.h = nullptr;
}

int pm_get_vbatt_mv(uint32_t *mv) {
  AdcResultType r{};
  const int rc = pm_adc_read_channel("VBATT", &r);
  if (rc != PM_ERR_NONE) return rc;
  if (r.status != ADC_RESULT_VALID) return PM_ERR_ADC_CHANNEL;
  *mv = r.microvolts / 1000;
  return PM_ERR_NONE;
}

int pm_get_batt_id(int32_t *value) {
  AdcResultType r{};
  const int rc = pm_adc_read_channel("BATT_ID", &r);
  if (rc != PM_ERR_NONE) return rc;
  if (r.status != ADC_RESULT_VALID) return PM_ERR_ADC_CHANNEL;
  *value = r.physical;
  return PM_ERR_NONE;
}

int pm_charger_get_charge_state(uint8_t *out) {
  return byte_query(out, 0x39, [](uint8_t v) -> uint8_t {
    switch (v & 0x54) {
      case 0x04: return 1;
      case 0x10: return 2;
      case 0x40: return 0;
      default: return 3;
    }
  });
}

int pm_charger_get_input_state(uint8_t *out) {
  return byte_query(out, 0x38, [](uint8_t v) -> uint8_t {
    switch (v & 0x55) {
      case 0x01: case 0x10: case 0x11: return 0;
      case 0x04: case 0x40: case 0x44: return 1;
      default: return 2;
    }
  });
}

int pm_charger_get_flag_3d(uint8_t *out) {
  return byte_query(out, 0x3D, [](uint8_t v) -> uint8_t { return (v & 0x06) ? 1 : 0; });
}

int pm_charger_get_state_3e(uint8_t *out) {
  const bool vbus = [] {
    zelt_pimutex_guard l(g.lock.get());
    return g.vbus;
  }();
  return byte_query(out, 0x3E, [vbus](uint8_t v) -> uint8_t {
    if (!vbus) return 3;
    const uint8_t s = v & 0x0F;
    return s == 1 ? 0 : (s == 2 || s == 3) ? 1 : 2;
  });
}

int pm_charger_get_reserved(uint8_t *out) {
  zelt_pimutex_guard l(g.lock.get());
  init_locked();
  if (!g.present || !g.usable) return PM_ERR_CHARGER_UNAVAILABLE;
  if (!out) return PM_ERR_NULL;
  *out = 0;
  return PM_ERR_NONE;
}

int pm_charger_get_battery_level(uint32_t *percent) {
  zelt_pimutex_guard l(g.lock.get());
  init_locked();
  if (!percent) return PM_ERR_NULL;
  uint32_t mv = 0;
  const int rc = pm_get_vbatt_mv(&mv);
  if (rc != PM_ERR_NONE) return rc;
  const int32_t v = (int32_t)mv < kVbattFloorMv ? kVbattFloorMv : (int32_t)mv;
  g.last_mv = (uint32_t)v;
  int32_t level = (v - kVbattFloorMv) * 100 / kVbattSpanMv;
  if (level > 100) level = 100;
  g.last_level = (uint32_t)level;
  *percent = (uint32_t)level;
  return PM_ERR_NONE;
}

void pm_charger_set_vbus_present(int present) {
  zelt_pimutex_guard l(g.lock.get());
  g.vbus = present != 0;
}

int pmapp_usb_charger_attach(void) {
  zelt_pimutex_guard l(g.lock.get());
  g.usb_attached = g.has_transport;
  return g.usb_attached ? 0 : PM_ERR_CHARGER_BUS;
}

int pmapp_usb_bxp_send_sync(uint8_t reg, uint8_t *value) {
  if (!value) return PM_ERR_NULL;
  zelt_pimutex_guard l(g.lock.get());
  return usb_read_locked(reg, value);
}

int pm_usb_charger_write_reg(uint8_t reg, uint8_t value) {
  zelt_pimutex_guard l(g.lock.get());
  return usb_write_locked(reg, value);
}

int pm_usb_charger_configure(void) {
  zelt_pimutex_guard l(g.lock.get());
  return usb_configure_locked();
}

int pmapp_usb_charger_setup(void) {
  {
    zelt_pimutex_guard l(g.lock.get());
    if (!g.usb_attached) g.usb_attached = g.has_transport;
  }
  return pm_usb_charger_configure();
}

void pm_usb_charger_counters(uint32_t out[3]) {
  zelt_pimutex_guard l(g.lock.get());
  out[0] = g.usb_failed_reads;
  out[1] = g.usb_failed_writes;
  out[2] = (uint32_t)g.usb_last_error;
}

int pm_module_battery_request(uint32_t request, void *out) {
  if (!out) return PM_MODULE_NULL;
  if (request < PM_REQ_BATTERY_LEVEL || request > PM_REQ_STATE_3E) return 0;
  return module_code(battery_query(request, out));
}

int pm_battery_requests_register(void) { return plix_family_register(PLIX_POWER_FIRST, family_request); }

int devinfo_battery_query(uint32_t item, uint32_t *out) {
  if (!out) return -1;
  if (item == DEVINFO_ITEM_BATTERY_LEVEL) return pm_charger_get_battery_level(out) == PM_ERR_NONE ? 0 : -1;
  if (item == DEVINFO_ITEM_CHARGE_STATE) {
    uint8_t state = 0;
    if (pm_charger_get_charge_state(&state) != PM_ERR_NONE) return -1;
    *out = state;
    return 0;
  }
  return -1;
}

}  // extern "C"
