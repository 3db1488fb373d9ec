/*
 * Small routines that single services elsewhere rely on: hex conversions
 * (NTP client, LWM2M AT commands), the power-of-two round-up of the trace
 * block registers, the configuration map's key comparison, the byte reader
 * of the delta-update engine and the one-shot completion of a serial
 * bridge.
 */
#ifndef MODULE_SMALL_ROUTINES_H
#define MODULE_SMALL_ROUTINES_H

#include <stddef.h>
#include <stdint.h>

#include "zelt.h"

#ifdef __cplusplus
extern "C" {
#endif

int hex_digit_value(int c);                       /* 0..15, or -1 */
uint8_t hex_pair_to_byte(const char *two);        /* non-digits count 0; 0 for null */
uint8_t *hex_text_to_bytes(uint8_t *out, const char *text, size_t length); /* null on odd length */
int hex_text_check(const char *text, size_t length);
uint32_t pow2_round_up(uint32_t v);

typedef struct cfg_map_entry {
  char *key;
  char *value;
} cfg_map_entry;
int cfg_key_compare(const cfg_map_entry *a, const cfg_map_entry *b);

/* Byte reader: the refill source's first word is its refill function,
 * which sets the reader's position and the count of bytes there. */
struct byte_reader;
typedef struct byte_refill_source {
  int (*refill)(struct byte_refill_source *src, struct byte_reader *r, uint32_t *count);
} byte_refill_source;
typedef struct byte_reader {
  const uint8_t *pos;
  const uint8_t *end;
  uintptr_t engine[2];
  byte_refill_source *source;
  int last_refill;
  uint32_t at_end;
} byte_reader;
uint8_t byte_reader_next(byte_reader *r);

/* One-shot completion. */
typedef struct completion_request {
  int32_t result;
  uint8_t status;
  uint8_t done;
} completion_request;
typedef struct completion_once {
  zelt_mutex_t mutex;
  uint8_t status;
  uint8_t completed;
  completion_request *pending;
  int (*fn)(void *arg);
  void *arg;
} completion_once;
int complete_once(completion_once *c, int32_t value, uint8_t status);

/* An event code of the system monitor's notifications as the command word
 * of its 20-byte control record: 4 for 1, 5 for 2, 6 for 3, 0 otherwise. */
uint32_t ipc_event_to_ctrl_cmd(uint32_t event);

/* Called by the NAND layer for each controller register it programs
 * (offset, value, 0): a place for a trace of the programming; it does
 * nothing. */
void flash_reg_write_hook(uint32_t offset, uint32_t value, uint32_t reserved);

#ifdef __cplusplus
}
#endif
#endif
