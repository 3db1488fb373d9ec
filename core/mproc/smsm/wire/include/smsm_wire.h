/*
 * Where the state bits between processors live in shared memory and what
 * their bits mean: item numbers, hosts, the interrupt plan towards the
 * modem and the bits in use. Header only; shared by this processor's
 * driver and the modem's stand-in. Words are little-endian u32.
 */
#ifndef SMSM_WIRE_H
#define SMSM_WIRE_H

/* Items of shared memory (default area). */
#define SMSM_ITEM_SIZE_INFO 419u
#define SMSM_ITEM_SIZE_INFO_BYTES 16u
#define SMSM_ITEM_STATES 85u
#define SMSM_ITEM_INTR_MASK 333u
#define SMSM_ITEM_VERSION 109u
#define SMSM_VERSION 1u

#define SMSM_DEFAULT_HOSTS 5u
#define SMSM_DEFAULT_ENTRIES 8u
#define SMSM_MAX_HOSTS 16u
#define SMSM_MAX_ENTRIES 8u
#define SMSM_NUM_INTR_HOSTS 5u
#define SMSM_HOST_NONE 6u

/* Entries and their owners. */
#define SMSM_APPS_STATE 0u  /* host 0, this processor */
#define SMSM_MODEM_STATE 1u /* host 1 */

/* Host ids (as shared memory's). */
#define SMSM_APPS_HOST 0u
#define SMSM_MODEM_HOST 1u

/* Interrupts to and from the modem (target, interrupt number, line). */
#define SMSM_MODEM_OUT_TARGET 2u
#define SMSM_MODEM_OUT_INTERRUPT 1u
#define SMSM_MODEM_IN_IRQ 58u

/* Bits of the words. */
#define SMSM_INIT 0x00000001u
#define SMSM_A2_POWER_CONTROL 0x00000002u
#define SMSM_SMDINIT 0x00000008u
#define SMSM_RESET 0x00000040u /* reported on its own, before other changes */
#define SMSM_A2_POWER_CONTROL_ACK 0x00000800u
#define SMSM_PROC_AWAKE 0x00040000u /* set by the power-off path just before the cut */
#define SMSM_SMD_LOOPBACK 0x00800000u
#define SMSM_RUN 0x08000000u

#endif
