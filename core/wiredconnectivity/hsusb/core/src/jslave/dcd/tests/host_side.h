// The PC's side of a control transfer through the controller model: the
// SETUP, then the data and status stages attempted until done, with the
// firmware's interrupt served (pump) after every attempt.
#ifndef DCD_HOST_SIDE_H
#define DCD_HOST_SIDE_H

#include <cstdint>

#include "hw/usb_dcd.h"

namespace hostside {

template <typename Pump>
int control(const uint8_t setup[8], uint8_t *data, uint32_t *len, Pump pump) {
  int r = hw_usb_host_control_start(setup, data);
  pump();
  for (int i = 0; r == 0 && i < 32; i++) {
    r = hw_usb_host_control_step(len);
    pump();
    if (r != HW_USB_NAK) return r;
    r = 0;
  }
  return HW_USB_NAK;
}

}  // namespace hostside

#endif
