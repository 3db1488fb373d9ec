// The data-call side of the IP stack's non-IP data sockets (net_nipd.h):
// a bound socket's blocks go out through dss_send_nipd_data, and the
// call's data callback hands what the modem delivers to the stack.
//
// Decision: a socket binds only to a call of its own caller
// (ds_data_call_get_owner: a firmware caller's call, or a module's own), so
// it never takes over the data of someone else's call. The socket's data
// callback is the firmware's: on a module's call it still runs on the
// data-call task (dss_register_local_data_cb), while the call's other
// events keep going to the module's callback thread.
#include "dss.h"
#include "net_nipd.h"

namespace {

void socket_data_cb(dss_hndl h, void *user, int event, dss_evt_payload_t *p) {
  nipd_receive(h, user, event, p ? p->data : nullptr, p ? p->data_len : 0);
}

int send_block(uint32_t call, const void *data, uint32_t length, int flag) {
  return dss_send_nipd_data(call, data, length, flag);
}

int bind_socket(uint32_t call, void *user) {
  uint32_t id = 0;
  rtos_module_instance *owner = nullptr;
  if (ds_data_call_get_owner(call, &id, &owner) != 0) return -1;
  return dss_register_local_data_cb(call, user, socket_data_cb);
}

const net_nipd_calls kCalls = {send_block, bind_socket};

}  // namespace

extern "C" const net_nipd_calls *dss_nipd_socket_calls(void) { return &kCalls; }
