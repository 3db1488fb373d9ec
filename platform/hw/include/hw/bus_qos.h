/*
 * The quality-of-service register files of the memory-bus controller
 * ("BIMC") and of the peripheral network-on-chip ("PC_NOC"): plain words
 * the firmware programs when a bus port is configured for local control.
 *
 * The memory-bus block reads its hardware version at +0 (0x30030000) and
 * its port counts at +0x1020 (bits 0-7 masters, bits 8-15 slaves: 7 and
 * 6); every other word reads back what was written. Every write is logged
 * (the last HW_BUS_QOS_LOG of both blocks together). All calls may be made
 * from any host thread.
 */
#ifndef HW_BUS_QOS_H
#define HW_BUS_QOS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HW_BIMC_BASE 0x00400000u
#define HW_BIMC_SIZE 0x00080000u
#define HW_PCNOC_BASE 0x00500000u
#define HW_PCNOC_SIZE 0x00020000u
#define HW_BIMC_VERSION 0x30030000u
#define HW_BIMC_MASTERS 7u
#define HW_BIMC_SLAVES 6u
#define HW_BUS_QOS_LOG 256u

enum { HW_BUS_QOS_BIMC = 0, HW_BUS_QOS_PCNOC = 1 };

typedef struct hw_bus_qos_write {
  uint32_t block, offset, value;
} hw_bus_qos_write;

/* Adds both register windows (once). */
void hw_bus_qos_install(void);
/* Copies the newest max writes, oldest first; returns how many. */
uint32_t hw_bus_qos_writes(hw_bus_qos_write *out, uint32_t max);
/* Adds "bus qos" to the control socket: the writes, oldest first. */
void hw_bus_qos_register_control_commands(void);

#ifdef __cplusplus
}
#endif
#endif
