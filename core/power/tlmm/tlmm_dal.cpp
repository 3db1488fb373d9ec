// The pin controller's interface table and attach (tlmm_dal.h). All
// clients share one static client context, so attach allocates nothing;
// the framework counts the references on the one device context per id.
#include "tlmm_dal.h"

#include <array>

#include "tlmm.h"

namespace {

// Every operation has the same four-argument shape: the handle, which the wrappers ignore, and up
// to three values that they cast to the types of the TLMM calls. make_table puts the wrappers into
// their slots, and attach hands that table, the two device contexts and the one client context to
// the framework's standard attach. The pin state itself lives in the driver, so both device ids
// act on the same pins.
std::array<DalDeviceContext, 2> g_devices;
// The 2 must match the size of g_devices, one context for each id in kIds.
DalDriverContext g_driver{nullptr, nullptr, 2, sizeof(DalDeviceContext), 0, 0, g_devices.data()};
DalClientContext g_client;

// A null pointer passes through unchanged; the TLMM calls that receive it refuse null themselves.
uint32_t *out_word(uintptr_t p) { return reinterpret_cast<uint32_t *>(p); }

int32_t op_init(uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  // Does nothing if the driver has already started in this boot, so a second device or client
  // doesn't reset pins or ids.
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
  // This wrapper writes the answer itself, so it has to check the pointer. The pin number is just
  // decoded, not compared with the pin count.
  if (!out) return -1;
  *out_word(out) = TLMM_GPIO_PIN((uint32_t)word);
  return 0;
}
int32_t op_in(uintptr_t, uintptr_t word, uintptr_t out, uintptr_t) {
  // Only the pin field of the word is used; its function, direction and pull have no effect on a
  // read.
  return TLMM_GpioIn(TLMM_GPIO_PIN((uint32_t)word), out_word(out));
}
int32_t op_out(uintptr_t, uintptr_t word, uintptr_t value, uintptr_t) {
  return TLMM_GpioOut((TlmmGpioConfig)word, (uint32_t)value);
}
int32_t op_valid(uintptr_t, uintptr_t word, uintptr_t out, uintptr_t) {
  // TLMM_PinTotal is 0 until the driver has started, so every pin is refused before then. Success
  // is the return value; the 0 written below is not a false.
  if (!out || TLMM_GPIO_PIN((uint32_t)word) >= TLMM_PinTotal()) return -1;
  *out_word(out) = 0;
  return 0;
}
int32_t op_current(uintptr_t, uintptr_t pin, uintptr_t out, uintptr_t) {
  return TLMM_GetCurrentConfig((uint32_t)pin, out_word(out));
}
const TlmmGpioConfig *words_at(uintptr_t p) { return reinterpret_cast<const TlmmGpioConfig *>(p); }
// The enable comes before the words here, while the other two group slots start with the words.
int32_t op_config_group(uintptr_t, uintptr_t enable, uintptr_t words, uintptr_t n) {
  return TLMM_ConfigGpioGroup((uint32_t)enable, words_at(words), (uint32_t)n);
}
// The group's output enables are set, and the slot still answers -1.
int32_t op_set_oe_group(uintptr_t, uintptr_t words, uintptr_t n, uintptr_t) {
  (void)TLMM_SetOutputEnableGroup(words_at(words), (uint32_t)n);
  // Callers can't learn from this answer whether the words were accepted; a list with a bad pin
  // changes nothing and answers the same.
  return -1;
}
int32_t op_out_group(uintptr_t, uintptr_t words, uintptr_t n, uintptr_t value) {
  return TLMM_GpioOutGroup(words_at(words), (uint32_t)n, (uint32_t)value);
}
int32_t op_port(uintptr_t, uintptr_t port, uintptr_t enable, uintptr_t) {
  return TLMM_SetPort((uint32_t)port, (uint32_t)enable);
}
int32_t op_id_by_name(uintptr_t, uintptr_t name, uintptr_t out, uintptr_t) {
  return TLMM_GetGpioId(reinterpret_cast<const char *>(name), out_word(out));
}
int32_t op_id_inactive(uintptr_t, uintptr_t id, uintptr_t, uintptr_t) { return TLMM_ConfigGpioIdInactive((uint32_t)id); }
// The function counts only when settings is null; otherwise it comes from the pin's default word.
int32_t op_id_user(uintptr_t, uintptr_t id, uintptr_t settings, uintptr_t function) {
  return TLMM_ConfigGpioIdUser((uint32_t)id, reinterpret_cast<const TlmmUserSettings *>(settings), (uint32_t)function);
}
int32_t op_status(uintptr_t, uintptr_t pin, uintptr_t out, uintptr_t) {
  return TLMM_GetPinStatus((uint32_t)pin, reinterpret_cast<TlmmPinStatus *>(out));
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
// The driver also enables the pin's output here, unlike op_out, which changes the level alone.
int32_t op_id_out(uintptr_t, uintptr_t id, uintptr_t value, uintptr_t) {
  return TLMM_GpioIdOut((uint32_t)id, (uint32_t)value);
}
int32_t op_id_release(uintptr_t, uintptr_t id, uintptr_t, uintptr_t) { return TLMM_ReleaseGpioId((uint32_t)id); }

constexpr std::array<DalOp, TLMM_SLOT_COUNT> make_table() {
  // Starts from the framework's standard table; a slot not assigned below keeps the entry it got
  // there.
  auto t = dal_standard_table<TLMM_SLOT_COUNT>(op_init, op_info);
  t[TLMM_SLOT_CONFIG] = op_config;
  // Both configure slots share one operation, so they can't drift apart.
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
  t[TLMM_SLOT_ID_USER_CONFIG] = op_id_user;
  t[TLMM_SLOT_CONFIG_GROUP] = op_config_group;
  t[TLMM_SLOT_SET_OE_GROUP] = op_set_oe_group;
  t[TLMM_SLOT_OUT_GROUP] = op_out_group;
  t[TLMM_SLOT_PORT] = op_port;
  t[TLMM_SLOT_GET_ID_BY_NAME] = op_id_by_name;
  t[TLMM_SLOT_ID_CONFIG_INACTIVE] = op_id_inactive;
  t[TLMM_SLOT_STATUS] = op_status;
  return t;
}
// Built at compile time, so the table is complete before any attach can hand it out.
constexpr std::array<DalOp, TLMM_SLOT_COUNT> kTable = make_table();

int32_t attach(const char *name, uint32_t id, DalDeviceHandle **out) {
  // The id tells the framework which of the two devices is meant; table and client context are the
  // same for both.
  return DalDriver_StandardAttach(name, id, out, &g_driver, kTable.data(), 0, &g_client, nullptr);
}

constexpr uint32_t kIds[] = {DALDEVICEID_TLMM, DALDEVICEID_TLMM_MASTER};

}  // namespace

// The count must follow the length of kIds.
extern "C" const DalDriverRecord tlmm_dal_driver = {attach, 2, kIds};
