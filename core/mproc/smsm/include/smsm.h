/*
 * State bits between processors: one or more 32-bit words per processor in
 * shared memory (item 85), each written only by its owner and read by all.
 * An owner changes bits of its word and interrupts the processors whose
 * mask column (item 333) asks for those bits; an interrupted processor
 * compares the interrupter's words with the copies it remembered and calls
 * the callbacks registered for the bits that changed.
 *
 * Every inconsistency (an entry out of range or not owned here, missing
 * items, an interrupt from an unknown host) stops the system. Callbacks run
 * with the one mutex held, in the deferred-service thread of the interrupt
 * or in the thread that changed the word; they may change a word themselves.
 */
#ifndef SMSM_H
#define SMSM_H

#include <stdint.h>

#include "smsm_wire.h"

#ifdef __cplusplus
extern "C" {
#endif

/* smsm_cb_register results. */
#define SMSM_CB_ADDED 1
#define SMSM_CB_WIDENED 2

typedef void (*smsm_cb_type)(uint32_t entry, uint32_t old_state, uint32_t new_state, void *data);

/* Start-up entry "smsm": runs once. */
void smsm_init(void);
void smsm_state_set_clear(uint32_t entry, uint32_t clear_mask, uint32_t set_mask);
void smsm_state_set(uint32_t entry, uint32_t mask);
void smsm_state_clear(uint32_t entry, uint32_t mask);
/* The current word, read from shared memory. */
uint32_t smsm_state_get(uint32_t entry);
int smsm_cb_register(uint32_t entry, uint32_t mask, smsm_cb_type cb, void *data);
/* This processor's entry (own 1) or the modem's (own 0). */
uint32_t smsm_entry_get(uint32_t own);

#ifdef __cplusplus
}
#endif
#endif
