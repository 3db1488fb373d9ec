/*
 * The clock driver as a device of the device-access framework (device
 * 0x02000145, interface version 0x00010000), and the board records its
 * properties hold.
 *
 * A client attaches the device, looks a clock, power domain or source up
 * by name once (its identifier is the address of the driver's node) and
 * then calls the operations below through its handle. Every operation
 * returns one of the codes below; results go through out-parameters, which
 * are set to 0 first. An operation on a clock (or, for a frequency change,
 * its domain) marked internal answers -1 without doing anything.
 *
 * Frequency matches (DalClock_SetClockFrequency, DalClock_SetSourceFrequency)
 * carry the unit and the rule in one value: 0-15 Hz, 16-31 kHz, 32 and
 * above MHz; the rule (value mod 16) is 0 at least, 1 at most, 2 closest
 * (the lower on a tie), 3 exact. Plan entries fed by the external sources
 * (14-17) are never chosen by frequency.
 *
 * Start-up: "clk_regime" attaches the device once and keeps the handle, so
 * the driver starts early (clock_regime_init). The first attach builds the
 * nodes from the hardware layer (HALclk.h) and the board tables, matching
 * every domain's and source's running setting back to them, and defines
 * this processor's resources; "/clk/cpu" is created once the board's rail
 * exists, and its first call switches the CPU from its boot level (400 MHz)
 * to its initial level (806.4 MHz).
 *
 * The crypto engine's votes (core/tee_client/crypto_clk_vote.h) switch
 * their three clocks through this driver.
 *
 * Locking: one recursive kernel mutex serialises every operation but the
 * measurement, the name look-ups and unmanaged sources. No operation may
 * be called from an interrupt handler.
 */
#ifndef DDICLOCK_H
#define DDICLOCK_H

#include <stdint.h>

#include "DALSys.h"
#include "HALclk.h"
#include "ULogCore.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DALDEVICEID_CLOCK 0x02000145u
#define CLOCK_INTERFACE_VERSION 0x00010000u

/* Result codes. */
#define CLOCK_SUCCESS 0
#define CLOCK_ERROR (-1)
#define CLOCK_ERROR_HW (-3)
#define CLOCK_ERROR_NO_CONFIG (-21)
#define CLOCK_ERROR_NULL (-24)
#define CLOCK_ERROR_NO_ACTIVE_CONFIG (-40)
#define CLOCK_ERROR_NOT_FOUND (-41)
#define CLOCK_ERROR_NO_PLAN (-42)
#define CLOCK_ERROR_NO_MEMORY (-60)
#define CLOCK_ERROR_OUT_OF_RANGE (-100)

/* Frequency matches. */
enum {
  CLOCK_FREQUENCY_HZ_AT_LEAST = 0,
  CLOCK_FREQUENCY_HZ_AT_MOST = 1,
  CLOCK_FREQUENCY_HZ_CLOSEST = 2,
  CLOCK_FREQUENCY_HZ_EXACT = 3,
  CLOCK_FREQUENCY_KHZ_AT_LEAST = 16,
  CLOCK_FREQUENCY_MHZ_AT_LEAST = 32,
};

/* Reset kinds. */
enum { CLOCK_RESET_DEASSERT = 0, CLOCK_RESET_ASSERT = 1, CLOCK_RESET_PULSE = 2 };

typedef uintptr_t ClockIdType;

/* ---- board records (the device's properties) ------------------------------ */
typedef struct ClockHWVersionRange {
  uint8_t min_major, min_minor, max_major, max_minor;
  uint32_t family;           /* 0: any */
  const uint32_t *chip_ids;  /* null: any; else ended by 389 */
} ClockHWVersionRange;

typedef struct ClockSourceFreqConfig {
  uint32_t freq;
  HAL_clk_PLLConfigType pll;
  uint32_t level;
  ClockHWVersionRange range;
} ClockSourceFreqConfig;

/* Source flags: bit 0 voted; bits 1-3 configuration requests around
 * calibration. */
#define CLOCK_BSP_SOURCE_VOTED 0x1u
typedef struct ClockSourceBSP {
  uint32_t source; /* 0 ends the array */
  const char *name;
  uint32_t flags;
  const ClockSourceFreqConfig *configs;      /* ended by frequency 0 */
  const ClockSourceFreqConfig *calibrations; /* ended by frequency 0, or null */
  uint32_t enable_mode;
} ClockSourceBSP;

typedef struct ClockFreqPlanEntry {
  uint32_t freq; /* 0 ends the plan */
  HAL_clk_ClockMuxConfigType mux;
  uint32_t level;
  ClockHWVersionRange range;
  const ClockSourceFreqConfig *source_config; /* programmed into the source first, or null */
} ClockFreqPlanEntry;

enum { CLOCK_FLAG_NODE_CLOCK = 1, CLOCK_FLAG_NODE_DOMAIN = 2, CLOCK_FLAG_NODE_SOURCE = 3, CLOCK_FLAG_NODE_POWER = 4 };
typedef struct ClockInitFlag {
  uint32_t type; /* 0 ends the array */
  const char *name;
  uint32_t flags;
} ClockInitFlag;

typedef struct ClockLogDefaults {
  uint32_t size;
  uint8_t flags;
} ClockLogDefaults;

typedef struct ClockCPUPerfConfig {
  ClockHWVersionRange range;
  uint32_t min_level, max_level;
  const uint32_t *levels; /* performance level -> index into the CPU plan */
  uint32_t spare;
} ClockCPUPerfConfig;

typedef struct ClockImageBSP {
  uint8_t follow_requests; /* 1: the CPU follows requests; else pinned at its highest level */
  const ClockFreqPlanEntry *cpu_plan;
  const ClockCPUPerfConfig *perf;
  uint32_t perf_count;
  uint32_t word; /* its second byte answers query 4163 */
  const char *rail;
  uint32_t sleep_level, boot_level, initial_level;
} ClockImageBSP;

/* The board's tables (ClockBSP.cpp): the value of a property of the clock
 * device by name, null when there is none. */
const void *ClockBSP_GetProperty(const char *name);

/* ---- the device ----------------------------------------------------------- */
extern const DalDriverRecord clock_dal_driver;
/* Start-up entry "clk_regime": attaches the device once. */
void clock_regime_init(void);

/* The client calls, one per operation (the handle first). */
int32_t DalClock_GetClockId(DalDeviceHandle *h, const char *name, ClockIdType *id);
int32_t DalClock_EnableClock(DalDeviceHandle *h, ClockIdType id);
int32_t DalClock_DisableClock(DalDeviceHandle *h, ClockIdType id);
int32_t DalClock_SetClockFrequency(DalDeviceHandle *h, ClockIdType id, uint32_t freq, uint32_t match,
                                   uint32_t *result);
int32_t DalClock_SetClockDivider(DalDeviceHandle *h, ClockIdType id, uint32_t divider);
int32_t DalClock_InvertClock(DalDeviceHandle *h, ClockIdType id, uint32_t invert);
int32_t DalClock_ResetClock(DalDeviceHandle *h, ClockIdType id, uint32_t kind);
int32_t DalClock_IsClockEnabled(DalDeviceHandle *h, ClockIdType id, uint32_t *on);
int32_t DalClock_IsClockOn(DalDeviceHandle *h, ClockIdType id, uint32_t *on);
int32_t DalClock_GetClockFrequency(DalDeviceHandle *h, ClockIdType id, uint32_t *hz);
int32_t DalClock_CalcClockFrequency(DalDeviceHandle *h, ClockIdType id, uint32_t *hz);
int32_t DalClock_ConfigClock(DalDeviceHandle *h, ClockIdType id, uint32_t value);
int32_t DalClock_GetPowerDomainId(DalDeviceHandle *h, const char *name, ClockIdType *id);
int32_t DalClock_EnablePowerDomain(DalDeviceHandle *h, ClockIdType id);
int32_t DalClock_DisablePowerDomain(DalDeviceHandle *h, ClockIdType id);
int32_t DalClock_GetSourceId(DalDeviceHandle *h, const char *name, ClockIdType *id);
int32_t DalClock_EnableSource(DalDeviceHandle *h, ClockIdType id);
int32_t DalClock_DisableSource(DalDeviceHandle *h, ClockIdType id);
int32_t DalClock_SetSourceFrequency(DalDeviceHandle *h, ClockIdType id, uint32_t freq, uint32_t match,
                                    uint32_t *result);
int32_t DalClock_GetSourceFrequency(DalDeviceHandle *h, ClockIdType id, uint32_t *hz);

/* The clock self-test: every clock through every plan entry valid for this
 * chip, each rate checked by the frequency counter, written to "Clock BIST
 * Log" (ending "Clock BIST Passed!" or "Clock BIST Failed %d out of %d
 * tests!"). Start-up runs it when the board's "ClockBISTEnable" is
 * non-zero. 0 when every clock passed, -1 otherwise. */
int32_t Clock_BIST(void);
/* The CPU's self-test ("Clock NPA BIST Log"): every performance level asked
 * of "/clk/cpu" through the client "CPU_BIST", the resource's state and the
 * counter's measurement logged; the request before the test is put back
 * (the client stays). Start-up runs it when the board's
 * "ClockNPABISTEnable" is non-zero. 0, or -1 before "/clk/cpu" exists. */
int32_t Clock_NPABIST(void);
/* The state dump (slot 30): one line per clock and per power domain into
 * the caller's log; flags bit 0 measures the clocks that can be. 0, -24
 * without a log, -3 when a write fails. */
int32_t DalClock_LogState(DalDeviceHandle *h, ULogHandle log, uint32_t flags);
/* The driver's context (slot 24) into ctx: -24 for a null ctx. */
int32_t DalClock_GetDriverContext(DalDeviceHandle *h, void **ctx);

/* External source 14 + number (0-3) with its own divider and M/N; the
 * domain gives up its source, and its setting becomes the plan's external
 * entry for freq (none for 0). */
int32_t DalClock_SelectExternalSource(DalDeviceHandle *h, ClockIdType id, uint32_t freq, uint32_t number,
                                      uint32_t div2x, uint32_t m, uint32_t n, uint32_t n2d);
/* A serial port's rate: the reference clock's source times num x 16 over
 * den x its divider, reduced; the result in Hz. */
int32_t DalClock_SetUARTBaudClock(DalDeviceHandle *h, ClockIdType id, ClockIdType ref, uint32_t num, uint32_t den,
                                  uint32_t *result);
/* Around processor sleep: flags bit 0 moves the CPU to its sleep level
 * (restored by DalClock_ProcessorRestore); mode 0 waits for an interrupt,
 * mode 1 power-collapses (flags bit 1: the second variant). */
int32_t DalClock_ProcessorSleep(DalDeviceHandle *h, uint32_t mode, uint32_t flags);
int32_t DalClock_ProcessorRestore(DalDeviceHandle *h, uint32_t mode, uint32_t flags);
/* direct 1: the CPU to the highest level at its present voltage, now;
 * otherwise "/clk/cpu" re-applies its aggregate. The CPU's rate in Hz. */
int32_t DalClock_SetCPUMaxFrequencyAtCurrentVoltage(DalDeviceHandle *h, uint32_t direct, uint32_t *hz);

/* The driver's own plan look-ups (board tables of any domain or source):
 * 0 and the entry, or -1 and null. */
int32_t Clock_FindClockConfig(const ClockFreqPlanEntry *plan, uint32_t freq, uint32_t match,
                              const ClockFreqPlanEntry **out);
int32_t Clock_FindSourceConfig(const ClockSourceFreqConfig *configs, uint32_t freq, uint32_t match,
                               const ClockSourceFreqConfig **out);
/* 1 when the range admits the running chip. */
int Clock_IsBSPSupported(const ClockHWVersionRange *range);

#ifdef __cplusplus
}
#endif
#endif
