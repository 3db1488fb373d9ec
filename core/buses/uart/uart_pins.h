// A UART's pin record: the pin controller opened for the port and its four
// pins (transmit, receive, clear-to-send, receive-ready), each claimed by
// the name the board gives it. Built at the port's open, the pins
// configured once the port runs, released at its close.
#ifndef UART_PINS_H
#define UART_PINS_H

#include <cstdint>

#include "DALSys.h"
#include "tlmm.h"

namespace uart_board {
struct PinProps;
}

constexpr uint32_t kUartPins = 4;

struct uart_pin_entry {
  uint32_t id;  // GPIO id (0: none)
  const char *name;
  TlmmUserSettings config;
};

struct uart_pin_record {
  uint32_t device_id;
  DalDeviceHandle *tlmm;
  uart_pin_entry pins[kUartPins];
};

// 0 and the record; -1 with the out pointer cleared and nothing left
// claimed (a named pin without a configuration, a name the pin controller
// does not know or has given out, no memory); -2 when the board has no pin
// controller device. `pins` null or unnamed entries claim nothing.
int uart_pins_setup(uart_pin_record **out, uint32_t device_id, const uart_board::PinProps *pins);
// Configures each claimed pin (direction, pull and drive over the pin's
// board word, which gives its function); 0, or -1 at the first refusal.
int uart_pins_enable(const uart_pin_record *r);
// Releases the claimed pins (the first refusal ends the loop), closes and
// detaches the pin controller and frees the record (null: nothing).
void uart_pins_teardown(uart_pin_record *r);

#endif
