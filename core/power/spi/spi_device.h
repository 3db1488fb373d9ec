// The SPI device layer: one record per bus with its platform target (the
// properties of its device id, its core clock, the core's address) and one
// transfer at a time in block mode, polled. Called only from the bus's
// worker (one transfer at a time) and from open and close under the
// driver's context mutex.
#ifndef SPI_DEVICE_H
#define SPI_DEVICE_H

#include <cstdint>

#include "DDIClock.h"
#include "DDISPI.h"
#include "HALtrivo.h"
#include "npa.h"

namespace spi {

inline constexpr uint32_t kErrBelowMinimum = 0x03000001u;
inline constexpr uint32_t kErrNullConfig = 0x03000002u;
inline constexpr uint32_t kErrClockAndCs = 0x03000003u;
inline constexpr uint32_t kErrNoSides = 0x03000004u;
inline constexpr uint32_t kErrLength = 0x03000005u;
inline constexpr uint32_t kErrNoState = 0x03000006u;
inline constexpr uint32_t kErrNull = 0x03000007u;
inline constexpr uint32_t kErrTimeout = 0x0300000Au;
inline constexpr uint32_t kErrProps = 0x0E00000Fu;
inline constexpr uint32_t kErrClockAttach = 0x0E000000u;
inline constexpr uint32_t kErrClockId = 0x0E000001u;
inline constexpr uint32_t kErrPowerState = 0x0E000002u;
inline constexpr uint32_t kErrClockFreq = 0x0E000003u;
inline constexpr uint32_t kErrCoreClockOn = 0x0E000004u;
inline constexpr uint32_t kErrCoreClockOff = 0x0E000005u;
inline constexpr uint32_t kErrMap = 0x0E000012u;

inline constexpr uint32_t kErrVoteClient = 0x0E00000Bu;
inline constexpr uint32_t kErrVoteRequest = 0x0E00000Cu;

struct Device {
  uint32_t device_id = 0;
  uint32_t base = 0;
  ClockIdType core_clk = 0;
  HAL_trivo_FifoInfo fifo{};
  uint32_t actual_hz = 0;
  // The bus-bandwidth vote while the bus is open ("PNOC_VOTE_ENABLE").
  bool vote = false;
  uint32_t ib = 0, ab = 0, master = 0, slave = 0;
  npa_client_handle vote_client = nullptr;
};

uint32_t SpiDevice_Init(uint32_t device_id, Device &d);
uint32_t SpiDevice_SetPowerState(Device &d, uint32_t state);
// 0 adds the vote, 1 removes it; nothing for a bus without one.
uint32_t SpiDevice_SetBusVote(Device &d, uint32_t state);
// One transfer to its end; 0 or the error ORed with the core's status.
uint32_t SpiDevice_Transfer(Device &d, const SpiConfig *cfg, uint8_t *in, uint32_t in_len, const uint8_t *out,
                            uint32_t out_len);
// Writes "ERROR" and the line to "SPI_Log" when the log level allows
// errors; returns code.
uint32_t spi_log_error(uint32_t code, const char *fmt, uint32_t a = 0, uint32_t b = 0);
// Words of a side for a word size (bytes / 4 above 16 bits, / 2 above 8).
uint32_t spi_words(uint32_t bits, uint32_t bytes);
// The chip-select deassert wait in clock cycles for a time and a clock.
uint32_t spi_deassert_cycles(uint32_t ns, uint32_t hz, bool high_speed);

}  // namespace spi

#endif
