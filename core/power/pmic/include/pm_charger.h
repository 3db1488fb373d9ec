/*
 * The battery charger (an external chip at 7-bit address 0x12) and the
 * battery's analog channels: the queries behind the module API's battery
 * requests and the device-information service. One charger mutex covers
 * every query, the initialisation and the USB side's writes, since they
 * share the transfer records.
 *
 * The charger is reached through a transport (register read and write of
 * one byte); the image's is the I2C driver's (pm_charger_use_i2c, set by
 * the I2C module family's start-up, plix_i2c_init). Without one, or when the charger does not answer, it counts as
 * absent (its queries give PM_ERR_CHARGER_UNAVAILABLE), while the battery
 * level, read from the ADC, is always answered.
 */
#ifndef PM_CHARGER_H
#define PM_CHARGER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PM_ERR_ADC_ATTACH 53
#define PM_ERR_ADC_CHANNEL 28
#define PM_ERR_ADC_READ 133
#define PM_ERR_CHARGER_UNAVAILABLE 134
#define PM_ERR_CHARGER_BUS 5
#define PM_ERR_CHARGER_CLOSE 6

#define PM_CHARGER_I2C_ADDR 0x12u

/* Module API requests. */
#define PM_REQ_BATTERY_LEVEL 0x1044Du
#define PM_REQ_CHARGE_STATE 0x1044Eu
#define PM_REQ_INPUT_STATE 0x1044Fu
#define PM_REQ_RESERVED 0x10450u
#define PM_REQ_FLAG_3D 0x10451u
#define PM_REQ_STATE_3E 0x10452u

typedef struct {
  /* 0 on success. */
  int (*open)(void *ctx);
  int (*close)(void *ctx);
  int (*read)(void *ctx, uint8_t reg, uint8_t *value);
  int (*write)(void *ctx, uint8_t reg, uint8_t value);
  void *ctx;
} pm_charger_transport;

/* Points the charger's accesses at a transport (null: none) and forgets
 * the initialisation, so the next query probes anew. */
void pm_charger_set_transport(const pm_charger_transport *t);
/* Points them at I2C bus 2 (device 0x02000022) through the I2C driver,
 * attached at the first access. */
void pm_charger_use_i2c(void);

int pm_get_vbatt_mv(uint32_t *mv);
int pm_get_batt_id(int32_t *value);
int pm_charger_get_charge_state(uint8_t *out);
int pm_charger_get_battery_level(uint32_t *percent);
int pm_charger_get_input_state(uint8_t *out);
int pm_charger_get_reserved(uint8_t *out);
int pm_charger_get_flag_3d(uint8_t *out);
int pm_charger_get_state_3e(uint8_t *out);
/* The USB side's VBUS indication (query 0x10452 answers 3 while clear). */
void pm_charger_set_vbus_present(int present);

/* ---- the USB side ---------------------------------------------------------
 * The USB stack's calls of the charger, under the same charger mutex as
 * the queries. They go over the charger's transport (the board's charger
 * bus), which the USB side attaches on its own; the bus is opened and
 * closed around each register access. Results: 0, PM_ERR_CHARGER_BUS when
 * there is no transport to attach, PM_ERR_CHARGER_CLOSE (6) for a failed
 * register access (counted), PM_ERR_NULL for a null out, or the battery
 * id's ADC result. */
int pmapp_usb_charger_attach(void);
/* One register read (register number written, one byte read back). */
int pmapp_usb_bxp_send_sync(uint8_t reg, uint8_t *value);
/* {register, value} written; a failure is also remembered. */
int pm_usb_charger_write_reg(uint8_t reg, uint8_t value);
/* The USB side's set-up: 0x30 bit 7 set; then, with the battery id read,
 * 0x30 bit 1 set for the identified battery kind (id 6375..8625), 0x09 :=
 * 1, 0x04 bits 0-1 := 2, 0x06 bits 4-5 := 2 (the other bits kept). The
 * first failure ends it; else the OR of the last three writes. */
int pm_usb_charger_configure(void);
/* Attaches when not yet attached, then configures. */
int pmapp_usb_charger_setup(void);
/* Failed USB-side reads, failed writes, the last write error. */
void pm_usb_charger_counters(uint32_t out[3]);
/* The module API's entry: one of the requests above, the answer written
 * through out (4 bytes for the level, 1 for the others). 0; PM_MODULE_NULL
 * for a null out (or a query's 15), PM_MODULE_NOT_SUPPORTED for its 23,
 * PM_MODULE_CHARGER_UNAVAILABLE for 134, -1 for any other failure; another
 * request answers 0. */
#define PM_MODULE_NULL (-2)
#define PM_MODULE_NOT_SUPPORTED (-8)
#define PM_MODULE_CHARGER_UNAVAILABLE (-210001)
int pm_module_battery_request(uint32_t request, void *out);
/* Registers the module API's power row (0x1044C) with these requests,
 * their answers copied into the calling module's memory. */
int pm_battery_requests_register(void);

/* The device-information service's items: 6 the charge state, 7 the
 * battery level; 0 with *out, or -1 for any failure. */
#define DEVINFO_ITEM_CHARGE_STATE 6u
#define DEVINFO_ITEM_BATTERY_LEVEL 7u
int devinfo_battery_query(uint32_t item, uint32_t *out);

#ifdef __cplusplus
}
#endif
#endif
