/*
 * The bus layer: the record of the module's one USB controller (core 0),
 * its resources, its interrupts turned into jtasks on the stack thread,
 * and the platform side of suspend, resume and low-power entry.
 *
 * Interrupt context: hsu_os_bus_isr, hsu_os_bus_raise_event and the two
 * extra interrupt wrappers only queue deferred-service objects. Every
 * other call runs in thread context (stack thread or "hsu_al_task").
 */
#ifndef HSU_OS_BUS_H
#define HSU_OS_BUS_H

#include <stdint.h>

#include "hsusb_shared.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Resources the controller driver claims --------------------------- */
enum { SYS_RES_IRQ = 1, SYS_RES_MEMORY = 3 };
typedef struct jbus_resource *jbus_resource_h;
jbus_resource_h hsu_os_bus_alloc_resource(jdevice_t dev, int type, int index);
void hsu_os_bus_release_resource(jdevice_t dev, jbus_resource_h res);
/* The interrupt resource's pending software events, which the VBUS path
 * sets: bit 0 a disconnect seen, bit 1 a connect seen. Read and cleared
 * by the controller's interrupt handler under its interrupt lock. */
enum { JBUS_VBUS_DISCONNECT = 0x1, JBUS_VBUS_CONNECT = 0x2 };
volatile uint32_t *j_bus_resource_vbus_flags(jbus_resource_h irq_res);

/* isr runs in interrupt context and answers whether dsr must run; dsr runs
 * as a jtask on the stack thread, under the stack lock. */
typedef int (*jinterrupt_isr)(void *arg);
typedef void (*jinterrupt_dsr)(void *arg);
int jinterrupt_setup(jbus_resource_h irq_res, jinterrupt_isr isr, void *isr_arg, jinterrupt_dsr dsr,
                     void *dsr_arg, void **handle);
void jinterrupt_teardown(jbus_resource_h irq_res, void *handle);

/* ---- Low power -------------------------------------------------------- */
/* Low-power entry and exit of a core; the power event: 0 software, 1 PHY
 * L2. */
typedef void (*hsu_lpm_fn)(uint32_t core, uint32_t power_event);
/* What the low-power layer lends the bus record (any slot may be null). */
typedef struct {
  hsu_lpm_fn enter;
  hsu_lpm_fn exit;
  int (*vbus_connected)(uint32_t core);
  int (*in_low_power)(uint32_t core);
  int (*connected_at_entry)(uint32_t core);
  /* The bus-mode notifier: told of every new mode. */
  void (*mode_changed)(uint32_t core, uint8_t mode);
} hsu_os_bus_lpm_ops_t;
void hsu_os_bus_set_lpm_ops(const hsu_os_bus_lpm_ops_t *ops);
/* The enter and exit functions the record holds for a core (null: none). */
hsu_lpm_fn hsu_os_bus_lpm_enter_fn(uint32_t core);
hsu_lpm_fn hsu_os_bus_lpm_exit_fn(uint32_t core);
/* Allows (1) or forbids (0) the high-speed PHY's suspend-to-L2 (the
 * low-power module's, called by the controller driver). */
void hsu_lpm_snps_set_hs_phy_suspend_L2_transition(int allow);

/* ---- Interrupts ------------------------------------------------------- */
enum {
  HSU_BUS_KIND_USB3 = 4,
  HSU_IRQ_CORE = 0x4B,
  HSU_IRQ_PWR_EVT = 0x4A,
  HSU_IRQ_ASYNC_WAKEUP = 0xA8,
};
/* The interrupt entry of a core (what the controller interrupt runs). */
void hsu_os_bus_isr(uint32_t core);
/* ORs events into every handler's pending word, then enters as if the
 * controller had interrupted. */
void hsu_os_bus_raise_event(uint32_t core, uint32_t events);
/* Registers the controller interrupt and, on a record of kind 4, the
 * asynchronous wake-up and power-event interrupts; uninit undoes it. */
int hsu_os_bus_interrupt_init(uint32_t core);
int hsu_os_bus_interrupt_uninit(uint32_t core);
/* Waits 2 ms with the stack lock released, then registers. */
void hsu_os_bus_delayed_interrupt_init(uintptr_t core);
/* Whether the controller interrupts are registered now. */
int hsu_os_bus_interrupts_registered(uint32_t core);

/* ---- Suspend, resume, low-power scheduling ---------------------------- */
int hsu_os_bus_suspend(uint32_t core, int from_device_stack);
int hsu_os_bus_resume(uint32_t core, int from_device_stack);
int hsu_os_bus_schedule_lpm_entry(uint32_t core);
void hsu_os_bus_cancel_scheduled_lpm_entry(uint32_t core);
int hsu_os_bus_lpm_entry_scheduled(uint32_t core);
void hsu_os_bus_lpm_timer_control(uint32_t core, int arm);
void hsu_os_bus_start_lpm_timer(void);
void hsu_os_bus_stop_startup_timer(uint32_t core);
/* 1 while core 0's start-up timer runs. */
int hsu_os_bus_startup_timer_running(uint32_t core);
void hsu_os_bus_set_lpm_enabled(int allowed);
/* Items the suspend path reads (0 both by default). */
void hsu_os_bus_set_remote_wakeup_delay(uint32_t ms);
void hsu_os_bus_set_reconnect_on_reset_during_suspend(int on);
/* The remote-wakeup rules of a NOTIFY_DEVICE_REMOTE_WAKEUP: 0 go, -1 no
 * VBUS, -11 try again after the minimum delay since the suspend. */
int hsu_os_bus_remote_wakeup_check(uint32_t core);
uint8_t hsu_os_bus_mode(uint32_t core);
void hsu_os_bus_mode_set(uint32_t core, uint8_t mode);
uint32_t hsu_bus_index_of_core(uint32_t core);
void hsu_bus_lpm_enter(uint32_t core);
void hsu_bus_lpm_exit(uint32_t bus_index);
/* The VBUS level from the PMIC, on "hsu_al_task": duplicates are
 * filtered; a change raises a connect (2) or disconnect (1) event. */
void hsusb_vregmgr_vbus_callback_al_queued(uint8_t is_high);
/* The resumed flag of a core (1 after a resume, 0 after a suspend). */
uint8_t hsu_os_bus_resumed(uint32_t core);
void hsu_os_bus_set_resumed(uint32_t core, uint8_t resumed);
/* The bus modes (HSU_OS_BUS_MODE_*) are in hsusb_shared.h, beside the
 * notifications that set them. */

#ifdef __cplusplus
}
#endif
#endif
