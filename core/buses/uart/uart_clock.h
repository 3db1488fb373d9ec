// A UART's clock record: the core clock it runs from, the bus-interface
// clock, the board's fixed input frequency and the two bus-bandwidth votes,
// built at the port's open and torn down at its close. The rate step sets
// the core clock for a line rate and votes the bandwidth it needs.
#ifndef UART_CLOCK_H
#define UART_CLOCK_H

#include <cstdint>

#include "DDIClock.h"
#include "npa.h"

namespace uart_board {
struct ClockProps;
}

struct uart_clock_record {
  const uart_board::ClockProps *device;  // the UART's clock properties
  DalDeviceHandle *clock;
  ClockIdType core_clock;
  ClockIdType pclk;  // 0 when not managed
  uint32_t manage_pclk, reset_clock, fund_freq, vote_enable;
  uint32_t pnoc_ib, pnoc_ab, pnoc_master, pnoc_slave;
  uint32_t nocap_ib, nocap_ab, nocap_master, nocap_slave;
  npa_client_handle pnoc_client, bimc_client;
  bool core_configured;
  // The core clock runs on the setting the baud-rate step scales from (the
  // clocks-on default of 1 MHz is not one).
  bool baud_base;
};

// 0 and the record, or -1 with nothing left allocated; -2 when the board
// has no clock driver (the UART then runs on its fixed input clock).
int uart_clock_setup(uart_clock_record **out, const uart_board::ClockProps *props);
// Completes and destroys the bus clients, detaches the clock device and
// frees the record (null: nothing).
void uart_clock_teardown(uart_clock_record *r);
// Sets the core clock to hz for a line rate (num / den: the core clock's
// ratio to the crystal, divided by 16) after voting the bandwidth; 0, or -1.
int uart_clock_set_rate(uart_clock_record *r, uint32_t hz, uint32_t num, uint32_t den);

#endif
