/*
 * The modem's halves of the state bits between processors.
 *
 * SMSM: the modem owns entry 1 of the state words and its column of the
 * interrupt masks. At boot it lays out the three items (5 hosts, 8
 * entries), sets its word to init | run | channel layer ready | loopback
 * request (bit 23) and asks to hear every change of this processor's
 * entry 0; a change it hears is recorded and passed to its listeners.
 *
 * SMP2P: the modem publishes item 435 (version 1, restart handshake) with
 * the entry "slave-kernel", acknowledges this processor's restart and
 * passes changes of this processor's entries to its listeners.
 *
 * Listeners run on the thread that rang the modem (a kernel thread of this
 * processor): they must only note the change and wake their own thread.
 * All calls may be made from any host thread.
 */
#ifndef MODEM_MODEM_SMSM_H
#define MODEM_MODEM_SMSM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MODEM_SMSM_BOOT_STATE 0x08800009u

/* Lays out the items at the modem's boot (modem_start). */
void modem_smsm_boot(void);
/* Entry e of the state words as shared memory holds it. */
uint32_t modem_smsm_get(uint32_t entry);
/* Changes the modem's word (entry 1) and rings this processor when its
 * mask asks for a changed bit. */
void modem_smsm_set_clear(uint32_t clear, uint32_t set);
/* Changes of this processor's word (entry 0) the modem heard. */
typedef void (*modem_smsm_fn)(uint32_t old_state, uint32_t new_state, void *ctx);
int modem_smsm_listen(modem_smsm_fn fn, void *ctx);
/* Rings this processor as the modem does after writing its word. */
uint32_t modem_smsm_rings(void);

/* ---- SMP2P ------------------------------------------------------------- */
void modem_smp2p_boot(void);
/* Sets an entry of the modem's item (created at the end when new): 0, or
 * -1 when the item is full. Rings this processor. */
int modem_smp2p_set(const char *name, uint32_t clear, uint32_t set);
/* The value of an entry of this processor's item (427 + 1); 0 or -1 when
 * the item or the entry is not there. */
int modem_smp2p_apps_value(const char *name, uint32_t *value);
/* The modem came back after a restart: its values read 0 and its
 * restart-done flag is toggled, then this processor is rung. */
void modem_smp2p_republish(void);
typedef void (*modem_smp2p_fn)(const char *name, uint32_t value, void *ctx);
int modem_smp2p_listen(modem_smp2p_fn fn, void *ctx);

#ifdef __cplusplus
}
#endif
#endif
