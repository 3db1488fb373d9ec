/*
 * Bring-up of the USB controller block and its USB 2 PHY: the fixed reset
 * and clock sequence that leaves them in a known state before the stack
 * starts and whenever the configuration selector restarts the core.
 *
 * The clock steps belong to the clock manager and the L2 switch to the
 * low-power module, both in the configuration selector above this layer:
 * the selector lends them through hsu_bringup_set_clock_ops before it
 * brings the controller up, so this layer never links back to it.
 */
#ifndef HSU_BRINGUP_H
#define HSU_BRINGUP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Platform kinds: 4 and 5 are the two pre-silicon (emulation) boards. */
enum { HSU_PLATFORM_EMU_PHY = 4, HSU_PLATFORM_EMU = 5 };

/* The start-up entry: the bus layer's controller-init hook (null: none),
 * then on emulation boards their reset, then hsu_init_snps_usb. */
void hsu_usb_bringup_start(uint8_t platform_kind, void (*controller_init_hook)(void));
/* The bring-up proper (also run by the core restart). */
void hsu_init_snps_usb(uint8_t platform_kind);
/* PHY bring-up of the kind-4 emulation board: up to five attempts until the
 * UTMI clock measured at the pad is 60,000 to 60,999 kHz. Returns the
 * attempts made, or 0 when all five failed. */
uint32_t hsu_conf_sel_usb_rumi_bu_init(void);

/* ---- What the clock manager and the low-power module lend ------------- */
typedef struct hsu_bringup_clock_ops {
  void (*clocks_on)(uint32_t core);
  void (*clocks_off)(uint32_t core);
  void (*clocks_second_on)(uint32_t core);
  void (*select_utmi_clk)(void);
  /* The PHY register table, then 20 us. */
  void (*phy_init)(void);
  /* Allows (1) or forbids (0) the high-speed PHY's suspend-to-L2. */
  void (*set_hs_phy_suspend_l2)(int allow);
} hsu_bringup_clock_ops_t;
/* Copies ops (null: none). Without ops, or for a null member, the bring-up
 * leaves that step out. */
void hsu_bringup_set_clock_ops(const hsu_bringup_clock_ops_t *ops);

#ifdef __cplusplus
}
#endif
#endif
