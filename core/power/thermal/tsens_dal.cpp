// The temperature sensor driver's device (tsens_dal.h): the interface
// table over tsens.h, a driver client context per attached handle.
#include "tsens_dal.h"

#include <array>

namespace {

// The base has to stay the first member, because own_step and ctx_of cast a DalClientContext
// pointer straight to this type.
struct TsensClient {
  DalClientContext base;
  int ctx;
};

std::array<DalDeviceContext, 1> g_devices;
DalDriverContext g_driver{nullptr, nullptr, 1, sizeof(DalDeviceContext), 0, 0, g_devices.data()};

// The handle must come from tsens_dal_attach, whose client record carries the context number
// behind the base.
int ctx_of(uintptr_t h) {
  const auto *handle = reinterpret_cast<const DalDeviceHandle *>(h);
  return reinterpret_cast<const TsensClient *>(handle->client_context)->ctx;
}

int32_t op_info(uintptr_t, uintptr_t rec, uintptr_t len, uintptr_t) {
  return DalStandard_Info(TSENS_INTERFACE_VERSION, rec, len);
}
// The last release of a handle closes its context.
int32_t tsens_dal_detach(uintptr_t h, uintptr_t a, uintptr_t b, uintptr_t c) {
  const auto *handle = reinterpret_cast<const DalDeviceHandle *>(h);
  // The count still includes this caller, so 1 means the last reference. The context is closed
  // first because ctx_of reads its number through the handle, which then goes to
  // DalStandard_Detach.
  if (handle->client_context->refs == 1) tsens_detach(ctx_of(h));
  return DalStandard_Detach(h, a, b, c);
}
int32_t op_get_temp(uintptr_t, uintptr_t sensor, uintptr_t out, uintptr_t) {
  return tsens_get_temp((uint32_t)sensor, reinterpret_cast<int32_t *>(out));
}
int32_t op_get_range(uintptr_t, uintptr_t sensor, uintptr_t out, uintptr_t) {
  return tsens_get_temp_range((uint32_t)sensor, reinterpret_cast<tsens_range *>(out));
}
int32_t op_set_threshold(uintptr_t h, uintptr_t sensor, uintptr_t type, uintptr_t rec) {
  const auto *t = reinterpret_cast<const tsens_dal_threshold *>(rec);
  // A null record is refused before its fields are read. The context number comes from the handle,
  // so a client changes only its own thresholds.
  if (!t) return TSENS_BAD_ARG;
  return tsens_set_threshold(ctx_of(h), (uint32_t)sensor, (uint32_t)type, t->deg_c, t->cb, t->data);
}
int32_t op_enable(uintptr_t h, uintptr_t on, uintptr_t, uintptr_t) {
  return tsens_set_enable_thresholds(ctx_of(h), (int)on);
}
int32_t op_count(uintptr_t, uintptr_t out, uintptr_t, uintptr_t) {
  return tsens_get_num_sensors(reinterpret_cast<uint32_t *>(out));
}
int32_t op_check(uintptr_t, uintptr_t sensor, uintptr_t, uintptr_t) { return tsens_check_sensor((uint32_t)sensor); }

constexpr DalSlotOp kOps[] = {
    {DAL_SLOT_DETACH, tsens_dal_detach},
    {TSENS_SLOT_GET_TEMP, op_get_temp},
    {TSENS_SLOT_GET_RANGE, op_get_range},
    {TSENS_SLOT_SET_THRESHOLD, op_set_threshold},
    {TSENS_SLOT_ENABLE_THRESHOLDS, op_enable},
    {TSENS_SLOT_NUM_SENSORS, op_count},
    {TSENS_SLOT_CHECK_SENSOR, op_check},
};
constexpr std::array<DalOp, TSENS_SLOT_COUNT> kTable = dal_driver_table<TSENS_SLOT_COUNT>(DalStandard_Zero, op_info, kOps);

// A client context of the driver, or the attach fails (the handle freed).
int32_t own_step(DalClientContext *client) {
  auto *c = reinterpret_cast<TsensClient *>(client);
  // Beyond context 0 the driver has two contexts and tsens_sensors_setup takes one of them, so
  // tsens_attach can run out here; the negative result then fails the attach.
  c->ctx = tsens_attach();
  return c->ctx < 0 ? -1 : 0;
}

// The size passed is that of TsensClient and not of its base, which gives own_step the room to
// store ctx.
int32_t tsens_dal_attach(const char *name, uint32_t id, DalDeviceHandle **out) {
  return DalDriver_StandardAttach(name, id, out, &g_driver, kTable.data(), sizeof(TsensClient), nullptr, own_step);
}

constexpr uint32_t kIds[] = {DALDEVICEID_TSENS};

}  // namespace

// The count 1 has to agree with the number of entries in kIds.
extern "C" const DalDriverRecord tsens_dal_driver = {tsens_dal_attach, 1, kIds};
