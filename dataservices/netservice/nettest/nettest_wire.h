// How nettest's handlers read requests and encode answers (nettest.h): the
// diagnostic test services' wire (diagpkt_wire.h) with nettest's subsystem.
// Shared by the command files of the service; nothing outside nettest
// includes it.
#ifndef NETTEST_WIRE_H
#define NETTEST_WIRE_H

#include <cstdint>
#include <cstring>

#include "diag.h"
#include "diagpkt_wire.h"
#include "hw/hw.h"
#include "nettest.h"
#include "timetick.h"

namespace nettest_wire {

using namespace diag_wire;

inline uint32_t rd_addr(const uint8_t *p) {
  uint32_t a;
  std::memcpy(&a, p, 4);
  return a;
}

inline uint8_t *rsp(const uint8_t *q, uint32_t body) { return diag_wire::rsp(NETTEST_DIAG_SUBSYS_ID, q, body); }

inline uint32_t elapsed_ms(uint64_t since) { return static_cast<uint32_t>((timetick_get() - since) / HW_COUNTER_TICKS_PER_MS); }

}  // namespace nettest_wire

#endif
