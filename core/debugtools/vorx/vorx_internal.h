// Shared state of the trace library's parts: the STM port driver's handle,
// the tracer's flags that the masks read, and the packet writers.
#pragma once

#include <atomic>
#include <cstdint>

#include "DALSys.h"
#include "zelt.h"
#include "vorx.h"

namespace vorx_internal {

// Written once at start-up (vorx_init / tracer_init), read by producers.
extern DalDeviceHandle *g_stm_ports;
extern std::atomic<uint8_t> g_initialised;  // the tracer
extern std::atomic<uint8_t> g_output;       // tracer running / output enabled
extern std::atomic<uint8_t> g_event_write;  // ports ready: events may go out
extern std::atomic<uint32_t> g_clients;

// Port pool: filled by the tracer's port set-up.
void port_pool_set(const uint32_t ports[4], uint32_t fallback);
void port_pool_clear();

// Allocation through the STM port driver: 0 when none.
uint32_t stm_port_alloc();
void stm_port_free(uint32_t port);

// Packet writers on a stimulus port.
void packet_start(uint32_t port, uint32_t flags, uint32_t h1, uint32_t h2);
void packet_end(uint32_t port, uint32_t flags);
void stm_store(uint32_t addr, uint32_t value, uint32_t bytes);

// Trace path bookkeeping, under the masks' mutex.
zelt_mutex_t *masks_mutex();

// The client "vorx" (required type) on "/clk/vorx": made once the clock
// resource exists; each voter (a running sink, the active trace path)
// holds the clock on with a request of 1, and the last to let go completes
// the request. Votes given before the resource exists apply when it comes.
constexpr uint32_t kClockVoterSink = 0x1, kClockVoterPath = 0x2;
void clock_client_make();
void clock_vote(uint32_t voter, bool on);

// Subsystem-90 responses: the echoed header, then zeroed bytes.
constexpr uint8_t kDiagSubsys = 90;
inline uint32_t rd32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
inline void wr32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}
uint8_t *diag_rsp(const uint8_t *req, uint32_t len);
void diag_status(const uint8_t *req, int st);
void diag_error(uint8_t code, const void *req, uint16_t len);

// The control's handle on the trace memory controller (the sink), null
// before the control has its drivers.
DalDeviceHandle *tmc_handle();

}  // namespace vorx_internal
