/*
 * The USB controller's clocks, bus and oscillator votes, the high-speed
 * PHY's L2 transition and initialisation table, and the bus-mode notifier.
 * Callers hold the stack lock (power init runs once at stack start). On
 * platform kind 4 nothing here touches hardware.
 */
#ifndef HSU_POWER_H
#define HSU_POWER_H

#include <stdint.h>

#include "npa.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Attaches the clock driver, resolves the five clocks, creates the bus
 * clients (and the processor-voltage client when sleep voting is off). */
void hsu_clkmgr_init(void);
/* The link the clock events are logged against (speed, cable). */
void hsu_clkmgr_set_link(uint8_t speed, int connected);
void hsu_clkmgr_clocks_on(uint32_t core);
void hsu_clkmgr_clocks_off(uint32_t core);
/* The bring-up's second on step (logged; the on step brings the clocks). */
void hsu_clkmgr_clocks_second_on(uint32_t core);
void hsu_clkmgr_bus_votes_on(uint32_t core);
void hsu_clkmgr_bus_votes_off(uint32_t core);
int hsu_clkmgr_clocks_are_on(void);
int hsu_clkmgr_bus_votes_are_on(void);
void hsu_clkmgr_select_utmi_clk(void);
/* Bit 0 of block 0's or 1's reset register := value != 0. */
void hsu_clkmgr_block_reset(uint32_t value, uint32_t block);

/* NPA wrappers: a null client is ignored; none are created on kind 4. */
npa_client_handle hsu_npa_create_client(const char *resource, const char *name, uint32_t type);
void hsu_npa_issue_required_request(npa_client_handle client, uint32_t state);
void hsu_npa_complete_request(npa_client_handle client);

/* The oscillator client "hsusb_xo" on "/xo/cxo", voted on at init. */
void hsu_xo_init(void);
void hsu_xo_vote(int on);
int hsu_xo_vote_held(void);

void hsu_lpm_snps_set_hs_phy_suspend_L2_transition(int enable);
uint8_t hsu_lpm_snps_get_curr_speed_from_hw(void);
/* SuperSpeed is disabled: the controller runs on its high-speed PHY. */
int hsu_is_ss_disabled(void);
void hsu_dci_phy_reg_array_process(const uint32_t *addr, const uint8_t *value, uint32_t start,
                                   uint32_t end);
/* The PHY's initialisation table, then 20 us. */
void hsu_phy_init(void);

/* The PHY regulator's power modes (NPA request states). */
enum { HSU_VREG_OFF = 0, HSU_VREG_ACTIVE = 1, HSU_VREG_STANDBY = 2 };
/* Creates the regulator client (when the board has the resource) and
 * attaches the pin controller; the regulator starts off. */
void hsu_vregmgr_init(void);
/* Core 0 only: the active mode and the control pin driven high. */
void hsu_vregmgr_turn_on(uint32_t core);
/* Core 0 only: the pin low and disabled, then the power-off mode. */
void hsu_vregmgr_turn_off(uint32_t core);
int hsu_vregmgr_is_on(void);
/* Regulator init and on, clock-manager init, oscillator init. */
void hsu_power_init(void);

/* Bus modes. */
enum {
  HSU_BUS_MODE_SUSPENDED = 0,
  HSU_BUS_MODE_RESUME_COMPLETED = 1,
  HSU_BUS_MODE_RESUMED = 2,
  HSU_BUS_MODE_UNCONFIGURED = 3,
  HSU_BUS_MODE_CONFIGURED = 4,
  HSU_BUS_MODE_DISCONNECTED = 5,
  HSU_BUS_MODE_CONNECTED = 6,
  HSU_BUS_MODE_RESET = 7,
};
typedef void (*hsu_bus_mode_cb_t)(uint8_t mode, void *arg);
uint8_t hsu_bus_mode_get(uint32_t core);
/* 1, or 0 when the ten slots are taken. */
int hsu_bus_mode_register(hsu_bus_mode_cb_t cb, void *arg);
/* Clears the first matching registration. */
void hsu_bus_mode_unregister(uint32_t core, hsu_bus_mode_cb_t cb, void *arg);
/* The bus layer's report of a new mode: stored, then every callback. */
void hsu_bus_mode_changed(uint32_t core, uint8_t mode);

#ifdef __cplusplus
}
#endif
#endif
