/*
 * VBUS detection through the PMIC's USB peripheral and the stack's VBUS
 * callback. The callback runs in a deferred-service worker thread, never
 * in the interrupt; it must not block for long.
 */
#ifndef HSU_VBUS_H
#define HSU_VBUS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*hsu_vbus_cb_t)(uint8_t is_high);

/* Registration results (or-ed: a failed interrupt registration still
 * reports the level once). */
enum {
  PMAPP_USB_ERR_IRQ = 0x65,
  PMAPP_USB_ERR_NO_SERVICE = 0x73,
  PMAPP_USB_ERR_NOTIFIER = 0x78,
  PMAPP_USB_ERR_DSR = 0x81,
};

/* Configures the USB peripheral's interrupt, registers cb and reports the
 * current level at once; 0 when already registered. */
int pmapp_usb_vbus_register(hsu_vbus_cb_t cb);
/* The deferred half of the VBUS interrupt: reads and reports the level. */
void pmapp_usb_dsr_callback(void);
uint8_t pmapp_usb_vbus_level(void);
/* Registers the messaging notifier of the PMIC application service; each
 * level is then sent as message 0x27 while its client is connected. */
int pmapp_usb_bxp_register(void);
/* Event 0: the service arrived (connect and send the level); 1: it left. */
void pmapp_bxp_vbus_notify_cb_main(uint32_t event);
/* Reports the service confirmed, and the last level it confirmed (-1). */
uint32_t pmapp_usb_bxp_sent_count(void);
int pmapp_usb_bxp_last_sent(void);
uint32_t pmapp_usb_dsr_run_count(void);

/* The stack's VBUS callback: logs the level and hands it to the sink the
 * bus layer set (the adaptation-layer task's VBUS handling). */
void hsusb_vregmgr_vbus_callback(uint8_t is_high);
void hsu_vregmgr_set_vbus_sink(hsu_vbus_cb_t sink);
/* Registers the stack's VBUS callback; platforms without PMIC detection
 * report VBUS high once, 500 ms later. */
void hsu_vregmgr_pmic_vbus_register(void);

#ifdef __cplusplus
}
#endif
#endif
