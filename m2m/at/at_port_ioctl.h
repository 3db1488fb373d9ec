// Control requests of a serial AT port (HW_ASC_Ioctl), by the module API's
// UART control numbers (ymra_uart.h), on the port's serial I/O stream.
#ifndef AT_PORT_IOCTL_H
#define AT_PORT_IOCTL_H

#include <stdint.h>

#include "sio.h"

namespace atp {

// What a port keeps for the save and restore requests.
struct PortSetting {
  uint32_t bps = 0;
  uint32_t flow = 0, param_a = 0, param_b = 0;
  bool saved = false;
};

// Every request except the engine's save (GET_SPEED) and restore
// (SET_SPEED without argument), which at_port.cpp answers from the port
// record. port_type 1..4; the stream is open. Result, or -1.
int32_t serial_port_ioctl(sio_stream_id_type stream, uint32_t port_type, uint32_t request,
                          uint32_t argc, uintptr_t *args);
// Current speed of the stream in bits per second, 0 when unknown.
uint32_t serial_port_speed(sio_stream_id_type stream);
// Sets the speed at once; 0, or -1 for a speed the driver has no code for.
int32_t serial_port_set_speed(sio_stream_id_type stream, uint32_t bps);

}  // namespace atp

#endif
