// The SPMI driver behind the framework's string device
// "DALDEVICEID_SPMI_DEVICE" (DDISpmi.h): each framework client carries one
// driver client (DalSpmi.h), made by the attach and freed by the detach.
#include <cstring>

#include "DDISpmi.h"

namespace {

struct SpmiDalClient {
  DalClientContext head;
  SpmiHandle *client;
};

SpmiHandle *client_of(uintptr_t h) {
  auto *handle = reinterpret_cast<DalDeviceHandle *>(h);
  return reinterpret_cast<SpmiDalClient *>(handle->client_context)->client;
}

int32_t op_init(uintptr_t h, uintptr_t, uintptr_t, uintptr_t) { return Spmi_DeviceInit(client_of(h)); }
// The framework's last client goes: the controller stops unless a direct
// client of the driver (the ADC's) still uses it.
int32_t op_deinit(uintptr_t h, uintptr_t, uintptr_t, uintptr_t) {
  return Spmi_ClientCount() > 1 ? DAL_SUCCESS : Spmi_DeviceDeInit(client_of(h));
}
int32_t op_open(uintptr_t h, uintptr_t, uintptr_t, uintptr_t) { return Spmi_DeviceOpen(client_of(h)); }
int32_t op_close(uintptr_t h, uintptr_t, uintptr_t, uintptr_t) { return Spmi_DeviceClose(client_of(h)); }
int32_t op_info(uintptr_t, uintptr_t record, uintptr_t length, uintptr_t) {
  return DalStandard_Info(SPMI_DAL_VERSION, record, length);
}
int32_t op_detach(uintptr_t h, uintptr_t, uintptr_t, uintptr_t) {
  auto *c = reinterpret_cast<SpmiDalClient *>(reinterpret_cast<DalDeviceHandle *>(h)->client_context);
  SpmiHandle *spmi = c->client;
  c->client = nullptr;
  if (spmi) Spmi_DeviceDetach(spmi);
  return DalStandard_Detach(h, 0, 0, 0);
}

int32_t op_read(uintptr_t h, uintptr_t args, uintptr_t, uintptr_t) {
  const auto *a = reinterpret_cast<const SpmiDalAccess *>(args);
  uint32_t got = 0;
  const int32_t rc = Spmi_ReadLong(client_of(h), a->vsid, a->priority, a->addr, a->buf, a->len, &got);
  if (a->done) *a->done = got;
  return rc;
}
int32_t op_write(uintptr_t h, uintptr_t args, uintptr_t, uintptr_t) {
  const auto *a = reinterpret_cast<const SpmiDalAccess *>(args);
  return Spmi_WriteLong(client_of(h), a->vsid, a->priority, a->addr, a->buf, a->len);
}
int32_t op_command(uintptr_t h, uintptr_t vsid, uintptr_t command, uintptr_t) {
  return Spmi_ExecCommand(client_of(h), (uint32_t)vsid, (uint32_t)command);
}
int32_t op_register(uintptr_t h, uintptr_t args, uintptr_t, uintptr_t) {
  const auto *a = reinterpret_cast<const SpmiDalIsr *>(args);
  return Spmi_RegisterIsr(client_of(h), a->ppid, a->mask, a->fn, a->ctx);
}
int32_t op_unregister(uintptr_t h, uintptr_t ppid, uintptr_t mask, uintptr_t) {
  return Spmi_UnregisterIsr(client_of(h), (uint32_t)ppid, (uint32_t)mask);
}
int32_t op_rmw(uintptr_t h, uintptr_t args, uintptr_t, uintptr_t) {
  const auto *a = reinterpret_cast<const SpmiDalRmw *>(args);
  return Spmi_ReadModifyWriteLongByte(client_of(h), a->vsid, a->priority, a->addr, a->value, a->mask, a->out);
}
int32_t op_fetcher(uintptr_t h, uintptr_t ppid, uintptr_t enable, uintptr_t channel) {
  return Spmi_ConfigureFetcherChannel(client_of(h), (uint32_t)ppid, (int)enable, reinterpret_cast<uint32_t *>(channel));
}

constexpr DalSlotOp kOps[] = {{DAL_SLOT_DETACH, op_detach},
                              {DAL_SLOT_DEINIT, op_deinit},
                              {DAL_SLOT_OPEN, op_open},
                              {DAL_SLOT_CLOSE, op_close},
                              {DAL_SLOT_SYS_REQUEST, DalStandard_Zero},
                              {SPMI_SLOT_READ_LONG, op_read},
                              {SPMI_SLOT_WRITE_LONG, op_write},
                              {SPMI_SLOT_EXEC_COMMAND, op_command},
                              {SPMI_SLOT_REGISTER_ISR, op_register},
                              {SPMI_SLOT_UNREGISTER_ISR, op_unregister},
                              {SPMI_SLOT_READ_MODIFY_WRITE, op_rmw},
                              {SPMI_SLOT_CONFIGURE_FETCHER, op_fetcher}};
constexpr auto kTable = dal_driver_table<SPMI_SLOT_COUNT>(op_init, op_info, kOps);

DalDeviceContext g_device[1];
DalDriverContext g_driver{nullptr, nullptr, 1, sizeof(DalDeviceContext), 0, 0, g_device};

int32_t own_step(DalClientContext *client) {
  auto *c = reinterpret_cast<SpmiDalClient *>(client);
  return Spmi_DeviceAttach(SPMI_DEVICE_NAME, &c->client) == 0 ? DAL_SUCCESS : DAL_ERROR;
}

int32_t attach(const char *name, uint32_t id, DalDeviceHandle **out) {
  if (!out || id != 0 || !name || std::strcmp(name, SPMI_DEVICE_NAME) != 0) return DAL_ERROR;
  return DalDriver_StandardAttach(SPMI_DEVICE_NAME, 0, out, &g_driver, kTable.data(), sizeof(SpmiDalClient), nullptr,
                                  own_step);
}

}  // namespace

extern "C" const DalDriverRecord spmi_dal_driver = {attach, 0, nullptr};
