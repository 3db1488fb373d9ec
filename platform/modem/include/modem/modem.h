/*
 * The modem processor's stand-in: the far side of shared memory, of the
 * interrupts between processors and of G-Link over shared memory.
 *
 * It lays shared memory out the way the modem's boot does (target record,
 * fixed items, default area, partition table and its partition), owns the
 * chip-level registers the processors share (hardware mutexes, the target
 * record pointer, the outgoing interrupt register of this processor) and
 * runs its G-Link engine on its own host thread: version negotiation,
 * channels opened by name in both directions, receive intents and data.
 * Services of the modem plug in by channel name through the channel
 * service registry. Every call may be made from any host thread; calls
 * that send never block for long (a full FIFO waits at most a bounded time).
 */
#ifndef MODEM_MODEM_H
#define MODEM_MODEM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Where the boot chain puts shared memory in this system. */
#define MODEM_SMEM_PHYS_BASE 0x87C00000u
#define MODEM_SMEM_SIZE 0x00100000u
/* The target information record sits in the page after shared memory. */
#define MODEM_TARGET_INFO_PHYS (MODEM_SMEM_PHYS_BASE + MODEM_SMEM_SIZE)
#define MODEM_SMEM_RAM_SIZE (MODEM_SMEM_SIZE + 0x1000u)
/* Layout chosen by the modem's boot. */
#define MODEM_SMEM_DEFAULT_AREA_START 0x3000u
#define MODEM_SMEM_DEFAULT_AREA_END 0x80000u
#define MODEM_SMEM_MODEM_PART_OFFSET 0x80000u
#define MODEM_SMEM_MODEM_PART_SIZE 0x40000u
#define MODEM_SMEM_COMMON_PART_OFFSET 0xC0000u
#define MODEM_SMEM_COMMON_PART_SIZE 0x3F000u
#define MODEM_SMEM_CACHE_LINE 64u
#define MODEM_GLINK_FIFO_SIZE 0x4000u

typedef struct modem_config {
  int partitions;             /* lay out the partition table (1) or not (0) */
  uint32_t toc_version;       /* version written into the partition table */
  uint32_t smem_version;      /* the modem's slot of the version item */
  int glink;                  /* run the G-Link engine */
  uint32_t glink_version_count;
  uint32_t glink_versions[4]; /* lowest first */
  uint32_t glink_features[4];
  int glink_fifo_at_boot;     /* allocate the modem's FIFO at boot (1) or later */
  const char *state_dir;      /* folder of modem_profile.ini; null or "": defaults */
  int state_bits;             /* lay out SMSM and publish SMP2P at boot (1) or not (0) */
} modem_config;

void modem_config_default(modem_config *c);
/* Starts everything of the modem: installs the shared registers and RAM
 * (once per process), loads the profile from c->state_dir into the modem's
 * state record, lays shared memory out and, with glink set, starts the
 * engine, the router node, the AT parser and every messaging service of
 * the modem's service table. Null c: the defaults. 0, or -1 when a part did
 * not start. */
int modem_start(const modem_config *c);
/* Stops what modem_start started, in reverse. */
void modem_stop(void);

/* ---- the modem's state record, for outside callers ------------------------ */
/* Registration as the network gives it (0..5); every service of the modem
 * sees it (the AT parser sends +CREG / +CEREG to the channels that asked).
 * 0 or -1 for a bad state. */
int modem_set_registration(int stat);
/* Signal: rssi 0..31 or 99. 0 or -1. */
int modem_set_signal(int rssi);
/* Allocates the modem's receive-side FIFO now (for glink_fifo_at_boot = 0)
 * and rings this processor. */
void modem_glink_alloc_fifo(void);

/* ---- registers shared between the processors ---------------------------- */
/* Installs the register windows and RAM ranges (idempotent). */
void modem_hw_install(void);
/* The word the modem's loader leaves in the control block once its image
 * is loaded (1 from the start; `modem psm loaded 0|1`). */
#define MODEM_LOADED_WORD_PA 0x0193D010u
void modem_set_loaded_word(uint32_t v);
/* Writes of this processor's outgoing interrupt register. */
uint32_t modem_ipcint_write_count(void);
uint32_t modem_ipcint_last_write(void);
/* A stand-in of another processor listens to one bit of the register. */
typedef void (*modem_ipcint_fn)(void *ctx);
int modem_ipcint_listen(uint32_t bit, modem_ipcint_fn fn, void *ctx);
/* The modem takes / releases a hardware mutex (as the other processor). */
void modem_hw_mutex_lock(uint32_t lock);
void modem_hw_mutex_unlock(uint32_t lock);

/* ---- shared memory, the modem's side ------------------------------------- */
/* Allocates an uncached item in the partition shared with this processor;
 * host pointer or null. */
void *modem_smem_part_alloc(uint16_t item, uint32_t size);
void *modem_smem_part_find(uint16_t item, uint32_t *size);
/* Allocates a default-area item as the modem; null when full. */
void *modem_smem_default_alloc(uint16_t item, uint32_t size);

/* ---- G-Link ---------------------------------------------------------- */
typedef struct modem_channel modem_channel;

typedef struct modem_channel_service {
  const char *name;
  uint32_t intent_size;  /* intents queued once the channel is open */
  uint32_t intent_count;
  int refuse_intent_req; /* refuse this processor's intent requests */
  void (*on_open)(modem_channel *ch, void *priv);
  void (*on_rx)(modem_channel *ch, const uint8_t *data, uint32_t size, void *priv);
  void (*on_close)(modem_channel *ch, void *priv);
  void (*on_sigs)(modem_channel *ch, uint32_t sigs, void *priv);
  void *priv;
} modem_channel_service;

/* Registers a service by channel name (copied); a later registration of the
 * same name replaces it. 0 or -1. */
int modem_channel_service_register(const modem_channel_service *s);
/* A service that sends every packet back on its channel. */
int modem_echo_service_register(const char *name, uint32_t intent_size, uint32_t intent_count);

int modem_glink_link_up(void);          /* version settled */
uint32_t modem_glink_features(void);
/* Waits (host time) for a condition; for test threads outside the kernel's
 * CPU only. */
int modem_glink_wait_link_up(int timeout_ms);

/* Opens the modem's side of a channel by name (its service, if any, serves
 * it). Null when the link is not up. */
modem_channel *modem_channel_open(const char *name);
int modem_channel_close(modem_channel *ch);
modem_channel *modem_channel_find(const char *name);
int modem_channel_is_open(const modem_channel *ch); /* both sides open */
/* Sends one packet into a receive intent of this processor: 0, -5 without
 * a large enough intent, -6 when not open, -10 when the FIFO stays full. */
int modem_channel_send(modem_channel *ch, const void *data, uint32_t size);
/* Queues one more receive intent of size bytes for this processor. */
int modem_channel_queue_intent(modem_channel *ch, uint32_t size);
/* Asks this processor for an intent of size bytes. */
int modem_channel_request_intent(modem_channel *ch, uint32_t size);
int modem_channel_set_sigs(modem_channel *ch, uint32_t sigs);
uint32_t modem_channel_remote_sigs(const modem_channel *ch);
uint32_t modem_channel_remote_intents(const modem_channel *ch);
/* Waits (host time, at most timeout_us) until this processor has a free
 * receive intent of at least size bytes on the channel: 1 when it has, 0
 * at the time-out. Woken by the intent's arrival, so a sender that asked
 * for one goes on as soon as it is granted instead of polling. */
int modem_channel_wait_intent(modem_channel *ch, uint32_t size, uint32_t timeout_us);
uint32_t modem_channel_rx_packets(const modem_channel *ch);

/* Writes raw bytes into the modem's transmit FIFO and rings this processor
 * (bad-input tests). -1 without room. */
int modem_glink_inject(const void *bytes, uint32_t size);

#ifdef __cplusplus
}
#endif
#endif
