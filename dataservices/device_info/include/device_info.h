/*
 * The device-information service: one place where firmware components and
 * application modules read and change facts about the module, the SIM card
 * and the network (items), run operations on the modem (requests) and are
 * called back when a fact changes.
 *
 * Every Get asks its source at the moment of the call (no cache). Handles
 * are random 32-bit ids that remember their owning module; a module's
 * handles are released when the module stops. Results: 0, or the negative
 * codes below.
 *
 * The records, item ids and results are the modules' too
 * (sdk/include/ymra_devinfo_api.h).
 *
 * Lock: the service lock guards the handle slots, the handle records and
 * the handle count; it is never held across a modem request or a callback,
 * so a callback may call any entry point (Clear_Callback included).
 */
#ifndef DEVICE_INFO_H
#define DEVICE_INFO_H

#include <stddef.h>
#include <stdint.h>

#include "ymra_devinfo_api.h"

#ifdef __cplusplus
extern "C" {
#endif

int plix_Device_Info_Init_v2(uint32_t *hndl);
int plix_Device_Info_Release_v2(uint32_t hndl);
int plix_Device_Info_Get_v2(uint32_t hndl, uint16_t id, plix_Device_Info_Record *rec);
int plix_Device_Info_Set(uint32_t hndl, uint16_t id, uint32_t len, const void *value);
int plix_Device_Info_Set_Callback_v2(uint32_t hndl, uint16_t id, plix_Device_Info_Cb cb);
int plix_Device_Info_Clear_Callback_v2(uint32_t hndl, uint16_t id);
int plix_Device_Info_Reset_v2(uint32_t hndl);
/* input and output: the address of a word that holds the record's address. */
int plix_Device_Info_Request(uint32_t hndl, uint16_t req, void *input, void *output);

int util_info_id_registered_by_app(uint32_t hndl, uint32_t mask_lo, uint32_t mask_hi);
int device_info_validate_and_get_module_info(uint32_t hndl, uint32_t *word_a, uintptr_t *word_b);
/* The memory a delivery to the handle is copied into: the owning module;
 * null for a firmware-side handle or an id not live. */
struct rtos_module_instance *device_info_get_owner_context(uint32_t hndl);

/* Internal subscribers: up to five firmware components hear the records
 * of their registration bits (bit 0: every item; the bits are those of
 * the handles) from the sources that deliver to both, before any handle.
 * Each call gets a heap copy of the record, freed when the callback
 * returns; a block the record points to is the source's, valid only
 * during the call. A callback runs on the source's thread and may call any
 * entry point. */
#define DEVINFO_INTERNAL_SUBSCRIBERS 5
typedef void (*device_info_internal_cb)(plix_Device_Info_Record *rec);
/* The slot filled (0 to 4); -2 for a null callback or an empty mask, -4
 * when every slot is taken. */
int device_info_internal_subscribe(device_info_internal_cb cb, uint32_t mask_lo, uint32_t mask_hi);
/* Empties the slot; another slot number is ignored. */
void device_info_internal_unsubscribe(int slot);

/* Registration listeners: up to twelve firmware components told, with
 * their own argument, whether the module is registered on a network
 * (DEVINFO_REG_ON) or not (DEVINFO_REG_OFF) whenever the network-access
 * client learns it, once the service is ready. A callback runs on that
 * client's thread and may call any entry point. */
#define DEVINFO_REG_LISTENERS 12
#define DEVINFO_REG_ON 8u
#define DEVINFO_REG_OFF 4u
typedef void (*device_info_reg_listener_cb)(uintptr_t arg, uint32_t state);
/* The slot filled (0 to 11); -2 for a null callback, -4 when every slot is
 * taken. */
int device_info_reg_listener_add(device_info_reg_listener_cb cb, uintptr_t arg);
/* Empties the slot; another slot number is ignored. */
void device_info_reg_listener_remove(int slot);
/* Tells every listener; on a registration also sets DEVINFO_REG_ON in the
 * registration signal. Nothing before the service is ready. */
void dev_info_clients_notify(int on);
/* The registration signal (DEVINFO_REG_ON rises on each registration;
 * waiters clear it), or null when it could not be made. */
struct zelt_signal_t *device_info_reg_signal(void);

/* The start-up task: binds the modem clients, raises the ready flag. */
void init_device_info_services_task(uintptr_t arg);
/* The module-request family 0x1032C (start-up init). */
void register_plix_device_info_txm2(void);

/* 1 once the start-up task has bound the clients. */
uint8_t device_info_is_ready(void);

/* What the short-message client keeps of new messages while anyone hears
 * item 66, for the SMS layer: the last message on the transfer route (its
 * raw bytes, service centre first, at most 255) and the last notice of a
 * message stored. Each 0, or -1 while none was kept. */
typedef struct devinfo_sms_route_copy {
  uint8_t stored; /* 1 once one was kept */
  uint16_t len;
  uint32_t ack_indicator;
  uint32_t transaction_id;
  uint32_t format;
  uint8_t data[256];
} devinfo_sms_route_copy;
int device_info_sms_last_route(devinfo_sms_route_copy *out);
int device_info_sms_last_notice(devinfo_sms_stored *out);

#ifdef __cplusplus
}
#endif
#endif
