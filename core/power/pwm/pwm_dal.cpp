// The PWM driver behind the string devices "PWM_0".."PWM_2" (DDIPWM.h).
// The three names share one static client context: the driver's state is
// the block's, and an id, not the handle, says who owns an instance.
#include <cstring>

#include "DDIPWM.h"

namespace {

// Adapts a uniform call shape of four machine words to the typed PWM calls and publishes the
// result as one attachable driver record. An attach picks the device by name and hands out the
// shared table and driver context together with that name's client context. Later calls arrive
// through the table at the op functions, which drop the first word and narrow ids and values to 32
// bits or turn them back into pointers. Because the first word is ignored, the three names reach
// the same instances.
int32_t op_info(uintptr_t, uintptr_t record, uintptr_t length, uintptr_t) {
  return DalStandard_Info(PWM_DAL_VERSION, record, length);
}
int32_t op_get_id(uintptr_t, uintptr_t instance, uintptr_t id, uintptr_t) {
  return PWM_GetPWMId((uint32_t)instance, reinterpret_cast<uint32_t *>(id));
}
int32_t op_release(uintptr_t, uintptr_t id, uintptr_t, uintptr_t) { return pwm_release_id((uint32_t)id); }
int32_t op_enable(uintptr_t, uintptr_t id, uintptr_t on, uintptr_t) { return PWM_Enable((uint32_t)id, (uint32_t)on); }
int32_t op_frequency(uintptr_t, uintptr_t id, uintptr_t hz, uintptr_t) {
  return PWM_SetFrequency((uint32_t)id, (uint32_t)hz);
}
int32_t op_duty(uintptr_t, uintptr_t id, uintptr_t percent, uintptr_t) {
  return PWM_SetDutyCycle((uint32_t)id, (uint32_t)percent);
}
int32_t op_clock(uintptr_t, uintptr_t id, uintptr_t hz, uintptr_t) {
  return PWM_GetClockFrequency((uint32_t)id, reinterpret_cast<uint32_t *>(hz));
}

constexpr DalSlotOp kOps[] = {{DAL_SLOT_SYS_REQUEST, DalStandard_Zero}, {PWM_SLOT_GET_ID, op_get_id},
                              {PWM_SLOT_RELEASE_ID, op_release},       {PWM_SLOT_ENABLE, op_enable},
                              {PWM_SLOT_SET_FREQUENCY, op_frequency},  {PWM_SLOT_SET_DUTY_CYCLE, op_duty},
                              {PWM_SLOT_GET_CLOCK_FREQUENCY, op_clock}};
constexpr auto kTable = dal_driver_table<PWM_SLOT_COUNT>(DalStandard_Zero, op_info, kOps);

constexpr const char *kNames[] = {"PWM_0", "PWM_1", "PWM_2"};
DalDeviceContext g_devices[3];
DalDriverContext g_driver{nullptr, nullptr, 3, sizeof(DalDeviceContext), 0, 0, g_devices};
DalClientContext g_clients[3];

int32_t attach(const char *name, uint32_t id, DalDeviceHandle **out) {
  // The name alone selects the device, so an id other than 0 is refused, and a null name is
  // refused before strcmp reads it.
  if (!out || id != 0 || !name) return DAL_ERROR;
  // d indexes kNames and g_clients alike: "PWM_1" matches at d = 1 and gets g_clients[1]. A new
  // name therefore needs both arrays and the counts of 3 changed together.
  for (uint32_t d = 0; d < 3; d++)
    if (std::strcmp(name, kNames[d]) == 0)
      return DalDriver_StandardAttach(kNames[d], 0, out, &g_driver, kTable.data(), 0, &g_clients[d], nullptr);
  return DAL_ERROR;
}

}  // namespace

extern "C" const DalDriverRecord pwm_dal_driver = {attach, 0, nullptr};
