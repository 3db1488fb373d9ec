/*
 * Bring-up of the USB controller block and its USB 2 PHY: the fixed reset
 * and clock sequence that leaves them in a known state before the stack
 * starts and whenever the configuration selector restarts the core.
 *
 * The clock steps belong to the clock manager and the L2 switch to the
 * low-power module; they are declared here as the calls this sequence
 * makes, and defined by those layers.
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

/* ---- Calls into the clock manager and the low-power module ------------- */
void hsu_clkmgr_clocks_on(uint32_t core);
void hsu_clkmgr_clocks_off(uint32_t core);
void hsu_clkmgr_clocks_second_on(uint32_t core);
void hsu_clkmgr_select_utmi_clk(void);
/* The PHY register table, then 20 us (the clock manager's hsu_phy_init). */
void hsu_phy_init(void);
void hsu_lpm_snps_set_hs_phy_suspend_L2_transition(int allow);

#ifdef __cplusplus
}
#endif
#endif
