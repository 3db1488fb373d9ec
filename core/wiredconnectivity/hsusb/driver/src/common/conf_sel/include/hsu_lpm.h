/*
 * Low-power entry and exit of USB core 0 (the bus layer calls them on
 * suspend, disconnect and wake-up events, on the stack thread or the
 * adaptation-layer task). They take the core's own mutex.
 */
#ifndef HSU_LPM_H
#define HSU_LPM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Power events. */
enum {
  HSU_PWR_EVNT_SW = 0,
  HSU_PWR_EVNT_PHY_L2 = 1,
  HSU_PWR_EVNT_PHY_P3 = 2,
  HSU_QMP_PHY_LFPS_IRQ = 3,
  HSU_QUSB2_PHY_IRQ = 4,
  HSU_GENERIC_WAKEUP_EVNT = 5,
};

/* The core's status block. */
typedef struct {
  uint8_t lpm_allowed;
  uint8_t in_low_power_mode;
  uint8_t connected_at_entry;
  uint8_t flag4;
  uint8_t remote_wakeup;
} hsu_lpm_status_t;

/* What the bus layer provides: the controller's interrupt registration
 * and the cable (VBUS high). A null slot does nothing (no cable); a null
 * mask masks and unmasks through the interrupt controller's device. */
typedef struct {
  void (*bus_interrupt_init)(void);
  void (*bus_interrupt_uninit)(void);
  int (*vbus_high)(void);
  void (*mask)(uint32_t irq, int masked);
} hsu_lpm_ops_t;

/* Sets the bus layer's operations and clears the state (LPM allowed from
 * item disable_lpm). */
void hsu_lpm_init(const hsu_lpm_ops_t *ops);
const hsu_lpm_status_t *hsu_lpm_status(void);
void hsu_lpm_snps_enter(uint32_t event);
void hsu_lpm_snps_exit(uint32_t event);
/* The cable: the VBUS level now, or the state saved at low-power entry
 * while the core is in low power. */
uint8_t hsu_lpm_cable_connected(uint32_t core);
uint8_t hsu_lpm_l2(void);
uint8_t hsu_lpm_sw_vote(void);

#ifdef __cplusplus
}
#endif
#endif
