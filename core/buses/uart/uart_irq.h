// A UART's interrupt record: the interrupt controller and the GPIO
// interrupt controller opened for the port, and two interrupt entries
// (the controller's line, a pin), each with its deferred-service object
// and two locks. Built at the port's open, torn down at its close; the
// driver registers its line through an entry, and teardown deregisters
// whatever is still registered.
#ifndef UART_IRQ_H
#define UART_IRQ_H

#include <atomic>
#include <cstdint>

#include "DALSys.h"
#include "dsr.h"
#include "intc_dal.h"
#include "zelt.h"

struct uart_interrupt_record;

struct uart_interrupt_entry {
  uint32_t id;    // interrupt id (0: none)
  uint32_t gpio;  // GPIO pin (0: none)
  uart_interrupt_record *record;
  dsr_obj *dsr;
  uint8_t active;
  zelt_mutex_t *lock;
  uint8_t in_service;
  zelt_mutex_t *lock2;
  uint32_t state, word;
  intc_isr_fn isr;
  dsr_callback_t deferred;
  uintptr_t arg;
  bool registered;
  // Runs of the entry's deferred routine queued and not yet finished:
  // teardown waits for none before it frees the objects they use.
  std::atomic<uint32_t> queued;
};

constexpr uint32_t kUartInterruptEntries = 2;
// The driver's use of the two entries: the controller's line, the DTR pin.
constexpr uint32_t kUartLineEntry = 0, kUartPinEntry = 1;

struct uart_interrupt_record {
  uint32_t device_id;
  uint32_t count;  // always kUartInterruptEntries
  uart_interrupt_entry *entries;
  DalDeviceHandle *intc, *gpioint;
  uint32_t sel_base, sel_val;
};

// 0 and the record; -1 with the out pointer cleared and nothing left
// made; -2 when the board has no interrupt controller device (the driver
// then installs its handler with the kernel itself).
// The deferred routine runs with the entry as its context.
int uart_interrupt_setup(uart_interrupt_record **out, uint32_t device_id, dsr_callback_t deferred);
// Deregisters what is registered, destroys the entries, closes and
// detaches both controllers and frees the record (null: nothing).
void uart_interrupt_teardown(uart_interrupt_record *r);
// Registers entry's line with the interrupt controller; 0 or -1.
int uart_interrupt_register(uart_interrupt_entry *e, uint32_t id, intc_isr_fn isr, uintptr_t arg);
// Registers the entry's GPIO pin with the GPIO interrupt controller; 0 or -1.
int uart_interrupt_register_pin(uart_interrupt_entry *e, uint32_t gpio, uint32_t trigger, intc_isr_fn isr,
                                uintptr_t arg);
// Queues the entry's deferred routine (interrupt context too); 1 when
// queued, 0 when it is already pending or the entry is inactive.
int uart_interrupt_defer(uart_interrupt_entry *e, uintptr_t payload);
// Deregisters the entry's line or pin; always 0, the registered flag cleared.
int uart_interrupt_deregister(uart_interrupt_entry *e);

#endif
