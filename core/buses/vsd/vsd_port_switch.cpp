// AT-instance port switch: one record {port code, data handler} per AT
// instance 1..6, and the port table of the port-configuration variant.
//
// The records are static. They are moved by the AT engine's start-up and
// command tasks and by the multiplexer task (DLC open and close); each call
// is short and does not block, and on the one simulated core the callers
// only interleave at kernel calls, which happen inside the bindings after a
// record is consistent.
#include <cstring>

#include "cmux.h"
#include "msg.h"
#include "vsd.h"

namespace {

struct Record {
  uint8_t code = VSD_PORT_NONE;
  vsd_data_handler_type handler = nullptr;
};

Record g_inst[VSD_AT_INSTANCE_MAX + 1];  // index 1..6
vsd_serial_ops g_ops{};
vsd_port_entry g_table[VSD_PORT_TABLE_MAX];
int g_table_count = 0;

bool bad_instance(int i) { return i < VSD_AT_INSTANCE_MIN || i > VSD_AT_INSTANCE_MAX; }
bool serial_code(int c) { return c >= VSD_PORT_UART1 && c <= VSD_PORT_USB2; }
bool vsd_code(int c) { return c >= VSD_PORT_VSD0 && c <= VSD_PORT_VSD4; }
bool cmux_code(int c) { return c >= VSD_PORT_CMUX_DLCI1 && c <= VSD_PORT_CMUX_DLCI4; }
int dlci_of(int c) { return c - (VSD_PORT_CMUX_DLCI1 - 1); }

// Hands h to the owner of code (null unbinds); 0 or a negative result.
int bind(int code, vsd_data_handler_type h) {
  if (serial_code(code)) return g_ops.serial_bind ? g_ops.serial_bind(code, h) : 0;
  if (vsd_code(code)) return g_ops.channel_bind ? g_ops.channel_bind(code - VSD_PORT_VSD0, h) : 0;
  if (cmux_code(code)) return CMUX_SetDataCallback(dlci_of(code), h);
  return 0;
}

void set_code(int instance, uint8_t code) {
  g_inst[instance].code = code;
  if (g_ops.code_changed) g_ops.code_changed(instance, code);
}

// The built-in tables by variant (see vsd.h). The multiplexer's channels
// are bound only when the host opens them. Variant 0 also puts the USB
// modem port on AT port 4, which no channel of the multiplexer takes (its
// channels bind AT ports 2, 3 and 6). The CSVT port stays off the AT ports:
// an instance with a device is closed to the internal AT interface, and the
// interface needs two (a long-lived one and a one-command one, instances 4
// and 2 of five).
const vsd_port_entry kVariant0[] = {{VSD_PORT_UART1, 1}, {VSD_PORT_UART2, 2}, {VSD_PORT_USB1, 4}};
const vsd_port_entry kVariant3[] = {{VSD_PORT_UART1, 1}, {VSD_PORT_USB1, 2}, {VSD_PORT_USB2, 3}};
const vsd_port_entry kVariant8[] = {{VSD_PORT_USB1, 1}, {VSD_PORT_UART1, 2}};
const vsd_port_entry kVariant13[] = {{VSD_PORT_UART1, 1}};

}  // namespace

extern "C" {

void VSD_SetSerialOps(const vsd_serial_ops *ops) { g_ops = ops ? *ops : vsd_serial_ops{}; }

int VSD_Set_Data_Handler(int instance, vsd_data_handler_type h) {
  if (bad_instance(instance)) return VSD_ERR_INSTANCE;
  g_inst[instance].handler = h;
  return VSD_OK;
}

int VSD_Bind_Channel_Handler(int device, vsd_data_handler_type h) {
  if (device < 0 || device > VSD_PORT_VSD4 - VSD_PORT_VSD0) return VSD_ERR_CODE;
  return bind(VSD_PORT_VSD0 + device, h);
}

int VSD_Get_Port_Code(int instance) {
  if (bad_instance(instance)) return VSD_ERR_INSTANCE;
  return g_inst[instance].code;
}

int VSD_Attach(int instance, int code) {
  if (bad_instance(instance)) return VSD_ERR_INSTANCE;
  Record &r = g_inst[instance];
  if (code == VSD_PORT_NONE) {
    const int old = r.code;
    set_code(instance, VSD_PORT_NONE);
    return old != VSD_PORT_NONE ? bind(old, nullptr) : VSD_OK;
  }
  for (int i = VSD_AT_INSTANCE_MIN; i <= VSD_AT_INSTANCE_MAX; i++) {
    if (g_inst[i].code == code) {
      set_code(i, VSD_PORT_NONE);
      bind(code, nullptr);
    }
  }
  if (code < 0 || code > VSD_PORT_CODE_MAX) return VSD_OK;
  if ((serial_code(code) || cmux_code(code)) && g_ops.serial_init) g_ops.serial_init(code);
  if (cmux_code(code)) CMUX_SetOpenCallback(dlci_of(code), g_ops.cmux_open);
  const int rc = bind(code, r.handler);
  if (rc < 0) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "VSD_Attach[%d]: binding code %d failed %d", instance,
                code, rc);
    return rc;
  }
  set_code(instance, static_cast<uint8_t>(code));
  return VSD_OK;
}

int VSD_Rx_Resume(int instance) {
  if (bad_instance(instance)) return VSD_ERR_INSTANCE;
  const int code = g_inst[instance].code;
  if (code == VSD_PORT_NONE) return VSD_ERR_UNBOUND;
  if (serial_code(code)) {
    if (g_ops.serial_resume) g_ops.serial_resume(code);
    return VSD_OK;
  }
  if (cmux_code(code)) {
    // The channels are fed by the multiplexer's lower port.
    if (g_ops.serial_resume) g_ops.serial_resume(VSD_PORT_UART1);
    return VSD_OK;
  }
  if (vsd_code(code)) return VSD_OK;
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "VSD_Rx_Resume[%d] ", code);
  return VSD_ERR_CODE;
}

int VSD_Set_Port_Table(const vsd_port_entry *table, int count) {
  if (count < 0 || (count > 0 && !table)) return -1;
  if (count > static_cast<int>(VSD_PORT_TABLE_MAX)) count = VSD_PORT_TABLE_MAX;
  if (count) std::memcpy(g_table, table, sizeof(vsd_port_entry) * static_cast<size_t>(count));
  g_table_count = count;
  return count;
}

int VSD_Apply_Port_Entry(int index) {
  if (index < 0 || index >= g_table_count) return -1;
  return VSD_Attach(g_table[index].instance, g_table[index].port_code);
}

const vsd_port_entry *VSD_Port_Table_For_Variant(int variant, int *count) {
  const vsd_port_entry *t = kVariant0;
  int n = sizeof kVariant0 / sizeof kVariant0[0];
  switch (variant) {
    case 3: t = kVariant3; n = sizeof kVariant3 / sizeof kVariant3[0]; break;
    case 8: t = kVariant8; n = sizeof kVariant8 / sizeof kVariant8[0]; break;
    case 13: t = kVariant13; n = sizeof kVariant13 / sizeof kVariant13[0]; break;
    default: break;
  }
  if (count) *count = n;
  return t;
}

void VSD_Reset(void) {
  for (auto &r : g_inst) r = Record{};
  g_ops = vsd_serial_ops{};
  g_table_count = 0;
}

}  // extern "C"
