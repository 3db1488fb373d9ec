/*
 * The BAM multiplexer's pipe record: one per direction of a multiplexer
 * channel, the receive record made first. The record is created zeroed with
 * its own mutex, labelled by direction ("RX" with the configuration's
 * receive pipe, "TX" with its transmit pipe) and handed to the pipe
 * initialisation of the multiplexer's side, which fills the seven words
 * left to it. A record whose initialisation fails is given back with its
 * mutex, so a failed channel set-up keeps no memory.
 *
 * Ownership: the multiplexer channel owns its two records and frees them
 * with bam_mux_pipe_destroy; the initialisation routine may keep the
 * record's address but not free it.
 */
#ifndef BAM_MUX_PIPE_H
#define BAM_MUX_PIPE_H

#include <stdint.h>

#include "zelt.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { BAM_MUX_DIR_TX = 0, BAM_MUX_DIR_RX = 1 };

/* The channel configuration the records are made from. */
typedef struct bam_mux_pipe_config {
  uint32_t tx_pipe;
  uint32_t rx_pipe;
  uint32_t word; /* kept in each record for the initialisation */
} bam_mux_pipe_config;

typedef struct bam_mux_pipe {
  zelt_mutex_t *mutex;     /* allocated with the record */
  uintptr_t init_words[7]; /* the pipe initialisation's own */
  void *owner;             /* the multiplexer channel */
  const char *label;       /* "RX" or "TX" */
  uint32_t pipe_num;
  uint32_t config_word;
} bam_mux_pipe;

/* The multiplexer side's pipe initialisation: non-zero on success. */
typedef int (*bam_mux_pipe_init_fn)(bam_mux_pipe *pipe, uint32_t direction);

/* Creates and initialises the record of one direction; null for a null
 * configuration or initialisation, a direction other than the two, no
 * memory, or an initialisation that fails. */
bam_mux_pipe *bam_mux_pipe_create(void *channel, const bam_mux_pipe_config *cfg, uint32_t direction,
                                  bam_mux_pipe_init_fn init);
/* Frees a record and its mutex; null does nothing. */
void bam_mux_pipe_destroy(bam_mux_pipe *pipe);

#ifdef __cplusplus
}
#endif
#endif
