/*
 * SPMI bus controller: commands to PMIC registers through the arbiter's
 * channels, peripheral interrupts dispatched to registered handlers, and
 * debug rings of recent transactions. The SPMI driver (DalSpmi.h) is its
 * only caller and serialises every call; the core takes no lock itself.
 *
 * A virtual slave id (vsid) carries the bus index in bits 4-7 and the slave
 * on that bus in bits 0-3. Addresses are 16 bits: the peripheral in the
 * upper byte. Results are the SPMI_BUS_* codes below.
 */
#ifndef SPMI_BUS_H
#define SPMI_BUS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  SPMI_BUS_SUCCESS = 0,
  SPMI_BUS_CHANNEL_BUSY = 1,
  SPMI_BUS_BUS_ERROR = 2,
  SPMI_BUS_UNSUPPORTED = 3,
  SPMI_BUS_NOT_OWNED = 4,
  SPMI_BUS_FAILURE = 5,
  SPMI_BUS_DENIED = 6,
  SPMI_BUS_DROPPED = 7,
  SPMI_BUS_TIMEOUT = 8,
  SPMI_BUS_CLOCK2_OFF = 9,
  SPMI_BUS_CLOCK1_OFF = 10,
  SPMI_BUS_NO_RESOURCE = 11,
  SPMI_BUS_NULL_ARG = 12,
  SPMI_BUS_NO_CONFIG = 13,
  SPMI_BUS_NOT_INIT = 14,
  SPMI_BUS_BAD_BUFFER = 15,
  SPMI_BUS_BAD_BUS = 18,
  SPMI_BUS_BAD_CHANNEL = 25,
  SPMI_BUS_RESERVED_CHANNEL = 26,
  SPMI_BUS_NO_CHANNEL = 27,
  SPMI_BUS_NO_TOKEN = 29,
};

#define SPMI_BUS_RESULTS 30u

typedef void (*SpmiBus_IsrFn)(void *ctx, uint32_t status);

typedef struct {
  uint8_t bus;
  uint16_t channel;
  uint16_t id;
} SpmiBus_Token;

/* One transaction of the debug ring. */
typedef struct {
  uint8_t opcode;
  uint8_t vsid;
  uint16_t addr;
  uint32_t len;
  uint8_t state; /* 1 started, 2 finished */
  uint8_t result;
  uint8_t tries;
  uint64_t start;
  uint64_t duration;
} SpmiBus_DebugRecord;

int SpmiBus_Init(void);
int SpmiBus_DeInit(void);
int SpmiBus_ReadLong(uint8_t vsid, uint32_t priority, uint32_t addr, uint8_t *buf, uint32_t len, uint32_t *read);
int SpmiBus_WriteLong(uint8_t vsid, uint32_t priority, uint32_t addr, const uint8_t *buf, uint32_t len);
int SpmiBus_ReadModifyWriteLongByte(uint8_t vsid, uint32_t priority, uint32_t addr, uint32_t value, uint32_t mask,
                                    uint8_t *out);
int SpmiBus_Command(uint8_t vsid, uint32_t priority, uint32_t command);
int SpmiBus_RegisterIsr(uint8_t vsid, uint8_t periph, uint32_t mask, SpmiBus_IsrFn fn, void *ctx, SpmiBus_Token *out);
int SpmiBus_UnregisterIsr(const SpmiBus_Token *token, uint32_t mask);
int SpmiBus_SetChannelInterrupt(uint8_t bus, uint32_t owner, uint32_t channel, int on);
/* The channel serving (vsid's slave, peripheral) on vsid's bus; SPMI_BUS_*. */
int SpmiBus_FindChannel(uint8_t vsid, uint8_t periph, uint32_t *channel);
/* Sets or clears the interrupt fetch (bit 0 of the configuration word) of
 * a channel in the write-side block of the channel's owner. */
int SpmiBus_SetFetch(uint8_t bus, uint32_t channel, int on);
/* The arbiter's register base of a bus (0 when none) and its owner. */
uintptr_t SpmiBus_Base(uint8_t bus);
uint32_t SpmiBus_Owner(void);
/* The bus interrupt: reads the owner's pending words and dispatches. */
void SpmiBus_Isr(uint8_t bus);
/* Start-up entry "spmiclkstatus": turns on the bus-clock checks. */
void spmiclkstatus(void);

/* Debug: the last n transactions (oldest first) and the result counters. */
uint32_t SpmiBus_DebugRecords(SpmiBus_DebugRecord *out, uint32_t max);
uint32_t SpmiBus_ResultCount(uint32_t result);

#ifdef __cplusplus
}
#endif
#endif
