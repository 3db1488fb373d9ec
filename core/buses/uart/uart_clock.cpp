// A UART's clock record (on the kernel heap) and its rate step
// (uart_clock.h).
#include "uart_clock.h"

#include "DALSys.h"
#include "icbarb.h"
#include "memheap.h"
#include "uart_board.h"

namespace {

// The comparison is strict, so a core clock of exactly 16000000 already takes the board's own
// bandwidth figures.
constexpr uint32_t kLowRateLimit = 16000000;  // core clocks below this vote the least bandwidth
constexpr uint32_t kLeastBandwidth = 500000;
// The frequency plan's setting that the baud step scales (the crystal
// times 48 / 125).
constexpr uint32_t kBaseHz = 7372800;

// Frees a partly built record. Setup never issues a bandwidth request, so the client is destroyed
// without completing one first, unlike in uart_clock_teardown.
void release(uart_clock_record *r) {
  if (r->pnoc_client) npa_destroy_client(r->pnoc_client);
  if (r->clock) DAL_DeviceDetach(r->clock);
  zelt_free(r);
}

// A missing or empty name, a failed lookup and an id of 0 all count as not found. The 0 is refused
// because the record uses it to mean a clock that is not managed.
bool lookup(DalDeviceHandle *h, const char *name, ClockIdType *id) {
  return name && *name && DalClock_GetClockId(h, name, id) == CLOCK_SUCCESS && *id;
}

npa_client_handle make_client(const char *name, uint32_t master, uint32_t slave) {
  const ICBArb_MasterSlaveType pair{master, slave};
  return icb_arb_create_client(name, &pair, 1);
}

bool vote(npa_client_handle client, uint32_t ib, uint32_t ab) {
  if (!client) return false;
  ICBArb_RequestType q{};
  q.type = 2;  // {Ib, Ab} in bytes per second
  q.w[0] = ib;
  q.w[2] = ab;
  return icb_arb_issue_request(client, &q, 1) == 0;
}

}  // namespace

int uart_clock_setup(uart_clock_record **out, const uart_board::ClockProps *p) {
  if (out) *out = nullptr;
  if (!out || !p) return -1;
  auto *r = static_cast<uart_clock_record *>(zelt_calloc(1, sizeof(uart_clock_record)));
  if (!r) return -1;
  if (DAL_DeviceAttach(nullptr, DALDEVICEID_CLOCK, &r->clock) != 0 || !r->clock) {
    r->clock = nullptr;
    release(r);
    return -2;
  }
  r->device = p;
  if (!lookup(r->clock, p->core_clock, &r->core_clock)) {
    release(r);
    return -1;
  }
  r->manage_pclk = p->manage_pclk;
  // A managed bus-interface clock without a name is accepted and leaves pclk at 0, but a name that
  // is given has to resolve.
  if (r->manage_pclk && p->pclk && *p->pclk && !lookup(r->clock, p->pclk, &r->pclk)) {
    release(r);
    return -1;
  }
  r->reset_clock = p->reset_clock;
  r->fund_freq = p->fund_freq;
  r->vote_enable = p->vote_enable;
  // With voting off the record is complete here. Both clients stay null from zelt_calloc, and
  // teardown skips null clients.
  if (!r->vote_enable) {
    *out = r;
    return 0;
  }
  r->pnoc_master = p->pnoc_master;
  r->pnoc_slave = p->pnoc_slave;
  r->pnoc_ib = p->pnoc_ib;
  r->pnoc_ab = p->pnoc_ab;
  // A slave of 0 is accepted, as the board's tables use it; a zero master or bandwidth figure is
  // refused.
  if (!r->pnoc_master || !r->pnoc_ib || !r->pnoc_ab) {
    release(r);
    return -1;
  }
  r->pnoc_client = make_client("/node/core/bus/uart/pnocclk", r->pnoc_master, r->pnoc_slave);
  if (!r->pnoc_client) {
    release(r);
    return -1;
  }
  r->nocap_master = p->nocap_master;
  r->nocap_slave = p->nocap_slave;
  r->nocap_ib = p->nocap_ib;
  r->nocap_ab = p->nocap_ab;
  // The second vote is optional: if either figure is 0 there is no client, and setup still
  // succeeds.
  if (r->nocap_ib && r->nocap_ab) {
    r->bimc_client = make_client("/node/core/bus/uart/bimcclk", r->nocap_master, r->nocap_slave);
    if (!r->bimc_client) {
      release(r);
      return -1;
    }
  }
  *out = r;
  return 0;
}

void uart_clock_teardown(uart_clock_record *r) {
  if (!r) return;
  for (npa_client_handle c : {r->pnoc_client, r->bimc_client}) {
    if (!c) continue;
    npa_complete_request(c);
    npa_destroy_client(c);
  }
  r->pnoc_client = nullptr;
  if (r->clock) DAL_DeviceDetach(r->clock);
  zelt_free(r);
}

int uart_clock_set_rate(uart_clock_record *r, uint32_t hz, uint32_t num, uint32_t den) {
  if (!r || !hz) return -1;
  if (r->vote_enable) {
    const bool fast = hz >= kLowRateLimit;
    // The votes come before the clock change, so the bandwidth is there once the core clock speeds
    // up. A 7372800 Hz clock votes 500000 for both figures.
    if (!vote(r->pnoc_client, fast ? r->pnoc_ib : kLeastBandwidth, fast ? r->pnoc_ab : kLeastBandwidth)) return -1;
    if (fast && r->nocap_ib && !vote(r->bimc_client, r->nocap_ib, r->nocap_ab)) return -1;
  }
  if (r->fund_freq) {
    const uint32_t div = r->fund_freq / hz;
    // The remainder must be below the divider, which means that fund_freq / div, rounded down, is
    // exactly hz. With 100 and 33 the divider is 3 and the remainder 1, which passes; with 100 and
    // 30 the remainder is 10, which fails.
    if (!div || r->fund_freq % hz >= div) return -1;
    if (DalClock_SetClockDivider(r->clock, r->core_clock, div) != CLOCK_SUCCESS) return -1;
  } else {
    // The baud step scales the core clock's own setting: it needs one first.
    uint32_t got = 0;
    // Done once per record; later rate changes go straight to the baud step.
    if (!r->baud_base &&
        DalClock_SetClockFrequency(r->clock, r->core_clock, kBaseHz, CLOCK_FREQUENCY_HZ_EXACT, &got) !=
            CLOCK_SUCCESS)
      return -1;
    r->baud_base = true;
    got = 0;
    if (DalClock_SetUARTBaudClock(r->clock, r->core_clock, r->core_clock, num, den, &got) != CLOCK_SUCCESS ||
        got != hz)
      return -1;
  }
  r->core_configured = true;
  return 0;
}
