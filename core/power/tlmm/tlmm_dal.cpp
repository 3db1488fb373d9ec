// The pin controller's interface table and attach (tlmm_dal.h). All
// clients share one static client context, so attach allocates nothing;
// the framework counts the references on the one device context per id.
#include "tlmm_dal.h"

#include <array>

#include "hw/gpio.h"
#include "hw/hw.h"
#include "tlmm.h"

namespace {

std::array<DalDeviceContext, 2> g_devices;
DalDriverContext g_driver{nullptr, nullptr, 2, sizeof(DalDeviceContext), 0, 0, g_devices.data()};
DalClientContext g_client;

uint32_t *out_word(uintptr_t p) { return reinterpret_cast<uint32_t *>(p); }

int32_t op_init(uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  TLMM_DeviceInit();
  return 0;
}
int32_t op_info(uintptr_t, uintptr_t rec, uintptr_t len, uintptr_t) {
  return DalStandard_Info(TLMM_INTERFACE_VERSION, rec, len);
}
int32_t op_config(uintptr_t, uintptr_t word, uintptr_t enable, uintptr_t) {
  return TLMM_ConfigGpio((TlmmGpioConfig)word, (uint32_t)enable);
}
int32_t op_set_oe(uintptr_t, uintptr_t word, uintptr_t, uintptr_t) { return TLMM_SetOutputEnable((TlmmGpioConfig)word); }
int32_t op_pin_of(uintptr_t, uintptr_t word, uintptr_t out, uintptr_t) {
  if (!out) return -1;
  *out_word(out) = TLMM_GPIO_PIN((uint32_t)word);
  return 0;
}
int32_t op_in(uintptr_t, uintptr_t word, uintptr_t out, uintptr_t) {
  return TLMM_GpioIn(TLMM_GPIO_PIN((uint32_t)word), out_word(out));
}
int32_t op_out(uintptr_t, uintptr_t word, uintptr_t value, uintptr_t) {
  return TLMM_GpioOut((TlmmGpioConfig)word, (uint32_t)value);
}
int32_t op_valid(uintptr_t, uintptr_t word, uintptr_t out, uintptr_t) {
  if (!out || TLMM_GPIO_PIN((uint32_t)word) >= TLMM_PIN_COUNT) return -1;
  *out_word(out) = 0;
  return 0;
}
// The word the pin's registers hold now, in configuration-word form.
int32_t op_current(uintptr_t, uintptr_t pin, uintptr_t out, uintptr_t) {
  if (!out || pin >= TLMM_PIN_COUNT) return -1;
  const uint32_t cfg = hw_read32(HW_GPIO_BASE + (uint32_t)pin * HW_GPIO_STRIDE + HW_GPIO_CFG);
  *out_word(out) = TLMM_GPIO_CFG((uint32_t)pin, (cfg & HW_GPIO_CFG_FUNC_MASK) >> HW_GPIO_CFG_FUNC_SHIFT,
                                 (cfg & HW_GPIO_CFG_OE) ? 1u : 0u, cfg & HW_GPIO_CFG_PULL_MASK,
                                 (cfg & HW_GPIO_CFG_DRIVE_MASK) >> HW_GPIO_CFG_DRIVE_SHIFT);
  return 0;
}
int32_t op_active(uintptr_t, uintptr_t pin, uintptr_t out, uintptr_t) {
  return TLMM_GetPinActive((uint32_t)pin, out_word(out));
}
int32_t op_set_inactive(uintptr_t, uintptr_t pin, uintptr_t word, uintptr_t) {
  return TLMM_SetInactiveConfig((uint32_t)pin, (TlmmGpioConfig)word);
}
int32_t op_get_inactive(uintptr_t, uintptr_t pin, uintptr_t out, uintptr_t) {
  return TLMM_GetInactiveConfig((uint32_t)pin, out_word(out));
}
int32_t op_in_by_pin(uintptr_t, uintptr_t pin, uintptr_t out, uintptr_t) {
  return TLMM_GpioIn((uint32_t)pin, out_word(out));
}
int32_t op_id_config(uintptr_t, uintptr_t id, uintptr_t word, uintptr_t) {
  return TLMM_ConfigGpioId((uint32_t)id, (TlmmGpioConfig)word);
}
int32_t op_id_in(uintptr_t, uintptr_t id, uintptr_t out, uintptr_t) {
  return TLMM_GpioIdIn((uint32_t)id, out_word(out));
}
int32_t op_id_out(uintptr_t, uintptr_t id, uintptr_t value, uintptr_t) {
  return TLMM_GpioIdOut((uint32_t)id, (uint32_t)value);
}
int32_t op_id_release(uintptr_t, uintptr_t id, uintptr_t, uintptr_t) { return TLMM_ReleaseGpioId((uint32_t)id); }

constexpr std::array<DalOp, TLMM_SLOT_COUNT> make_table() {
  auto t = dal_standard_table<TLMM_SLOT_COUNT>(op_init, op_info);
  t[TLMM_SLOT_CONFIG] = op_config;
  t[TLMM_SLOT_CONFIG_ALT] = op_config;
  t[TLMM_SLOT_SET_OE] = op_set_oe;
  t[TLMM_SLOT_PIN_OF] = op_pin_of;
  t[TLMM_SLOT_IN] = op_in;
  t[TLMM_SLOT_OUT] = op_out;
  t[TLMM_SLOT_VALID] = op_valid;
  t[TLMM_SLOT_CURRENT] = op_current;
  t[TLMM_SLOT_ACTIVE] = op_active;
  t[TLMM_SLOT_SET_INACTIVE] = op_set_inactive;
  t[TLMM_SLOT_GET_INACTIVE] = op_get_inactive;
  t[TLMM_SLOT_IN_BY_PIN] = op_in_by_pin;
  t[TLMM_SLOT_ID_CONFIG] = op_id_config;
  t[TLMM_SLOT_ID_IN] = op_id_in;
  t[TLMM_SLOT_ID_OUT] = op_id_out;
  t[TLMM_SLOT_ID_RELEASE] = op_id_release;
  t[TLMM_SLOT_ID_USER_CONFIG] = op_id_config;
  return t;
}
constexpr std::array<DalOp, TLMM_SLOT_COUNT> kTable = make_table();

int32_t attach(const char *name, uint32_t id, DalDeviceHandle **out) {
  return DalDriver_StandardAttach(name, id, out, &g_driver, kTable.data(), 0, &g_client, nullptr);
}

constexpr uint32_t kIds[] = {DALDEVICEID_TLMM, DALDEVICEID_TLMM_MASTER};

}  // namespace

extern "C" const DalDriverRecord tlmm_dal_driver = {attach, 2, kIds};
