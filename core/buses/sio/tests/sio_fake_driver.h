// A serial driver for tests: registers ports with the serial I/O service,
// records every operation, delivers injected bytes as received chains to
// the stream's receive queue or callback, and either keeps the bytes of a
// transmitted chain (then frees it, as a driver does once sent) or, in
// loopback, hands the chain straight back as received data.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dsm.h"
#include "dsm_queue.h"
#include "sio.h"

namespace fakesio {

struct Port {
  sio_port_id_type port = 0;
  uint32_t open_result = 0;
  bool loopback = false;
  bool is_open = false;
  sio_stream_id_type stream = SIO_NO_STREAM_ID;
  sio_open_type record{};               // copy of the last open record
  dsm_watermark_type *rx_queue = nullptr;
  sio_rx_func_ptr_type rx_cb = nullptr;
  std::string sent;                     // bytes of transmitted chains
  uint32_t transmits = 0;
  uint32_t control_transmits = 0;
  uint32_t closes = 0;
  uint32_t flushes = 0;
  std::vector<sio_ioctl_cmd_type> ioctls;
  std::vector<sio_ioctl_cmd_type> control_ioctls;
  uint8_t flow_tx = 0xEE, flow_rx = 0xEE;  // from SET_FLOW
  uint8_t dtr = 1;                         // answered to GET_DTR
  void (*during_open)(sio_open_type *) = nullptr;
};

inline std::vector<Port> &ports() {
  static std::vector<Port> p(16);
  return p;
}

inline Port *find(sio_port_id_type id) {
  for (Port &p : ports())
    if (p.port == id && id != 0) return &p;
  return nullptr;
}

inline Port &add(sio_port_id_type id) {
  for (Port &p : ports())
    if (p.port == 0) {
      p = Port{};
      p.port = id;
      return p;
    }
  ADD_FAILURE() << "fake port table full";
  return ports()[0];
}

inline dsm_item_type *make_chain(const std::string &bytes) {
  dsm_item_type *chain = nullptr;
  EXPECT_EQ(DSM_APPEND(&chain, bytes.data(), static_cast<uint32_t>(bytes.size()),
                       DSM_SMALL_ITEM_POOL),
            bytes.size());
  return chain;
}

inline std::string chain_bytes(const dsm_item_type *chain) {
  std::string s(dsm_length_packet(chain), '\0');
  dsm_read_packet(chain, 0, s.data(), static_cast<uint32_t>(s.size()));
  return s;
}

// Hands a chain to the stream as received data; the receiver owns it then.
inline void deliver(Port &p, dsm_item_type *chain) {
  if (p.rx_cb != nullptr) {
    p.rx_cb(&chain);
  } else if (p.rx_queue != nullptr) {
    DSM_ENQUEUE(p.rx_queue, &chain);
  } else {
    DSM_FREE_PACKET(&chain);
  }
}

inline void receive(sio_port_id_type id, const std::string &bytes) {
  Port *p = find(id);
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->is_open);
  deliver(*p, make_chain(bytes));
}

inline uint32_t op_open(sio_open_type *o) {
  Port *p = find(o->port_id);
  if (p == nullptr) return 1;
  if (p->during_open) p->during_open(o);
  if (p->open_result != 0) return p->open_result;
  p->is_open = true;
  p->stream = o->stream_id;
  p->record = *o;
  p->rx_queue = o->rx_queue;
  p->rx_cb = o->rx_func_ptr;
  return 0;
}

inline void op_close(sio_stream_id_type, sio_port_id_type id, sio_vv_func_ptr_type done) {
  if (Port *p = find(id)) {
    p->is_open = false;
    p->closes++;
  }
  if (done) done();
}

inline void op_ioctl(sio_stream_id_type, sio_port_id_type id, sio_ioctl_cmd_type cmd,
                     sio_ioctl_param_type *param) {
  Port *p = find(id);
  if (p == nullptr) return;
  p->ioctls.push_back(cmd);
  if (cmd == SIO_IOCTL_SET_FLOW) {
    p->flow_tx = param->flow.tx_flow;
    p->flow_rx = param->flow.rx_flow;
  } else if (cmd == SIO_IOCTL_GET_DTR && param->out_byte != nullptr) {
    *param->out_byte = p->dtr;
  }
}

inline void op_transmit(sio_stream_id_type, sio_port_id_type id, dsm_item_type *chain) {
  Port *p = find(id);
  if (p == nullptr) {
    DSM_FREE_PACKET(&chain);
    return;
  }
  p->transmits++;
  p->sent += chain_bytes(chain);
  if (p->loopback) {
    deliver(*p, chain);
  } else {
    DSM_FREE_PACKET(&chain);
  }
}

inline void op_flush(sio_stream_id_type, sio_port_id_type id, sio_vv_func_ptr_type done) {
  if (Port *p = find(id)) p->flushes++;
  if (done) done();
}

inline uint32_t op_control_open(sio_open_type *o) { return op_open(o); }

inline void op_control_ioctl(sio_stream_id_type, sio_port_id_type id, sio_ioctl_cmd_type cmd,
                             sio_ioctl_param_type *) {
  if (Port *p = find(id)) p->control_ioctls.push_back(cmd);
}

inline void op_control_transmit(sio_stream_id_type, sio_port_id_type id, dsm_item_type *chain) {
  if (Port *p = find(id)) p->control_transmits++;
  DSM_FREE_PACKET(&chain);
}

inline sio_driver_interface &interface() {
  static sio_driver_interface ops = {op_open,          op_close,         op_ioctl,
                                     op_transmit,      op_flush,         nullptr,
                                     op_control_open,  op_close,         op_control_ioctl,
                                     op_control_transmit};
  return ops;
}

// Registers a fake port with the service (active unless told otherwise).
inline Port &register_port(sio_port_id_type id, bool active = true,
                           sio_driver_interface *ops = &interface()) {
  Port &p = add(id);
  sio_device_registration_type reg{};
  reg.port_id = id;
  reg.active = active ? 1 : 0;
  reg.inactive = active ? 0 : 1;
  reg.driver_interface = ops;
  EXPECT_EQ(sio_register_device(&reg), 1u);
  return p;
}

}  // namespace fakesio
