/*
 * Information and system API of the module API: the device's identity as
 * the modem holds it, the factory record, and the system handle.
 *
 * Information handle: two messaging clients (device management, kind 1;
 * identity module, kind 7, absent until that service is in this image) and
 * a text buffer that the text-returning calls hand out: valid until the
 * next such call on the same handle or ymra_info_deinit. Handles live in
 * one handle list; a handle that is not listed is refused.
 *
 * Items of ymra_info_get (selector -> what, and where it comes from):
 *
 *   0  manufacturer              device management 0x21, TLV 0x01
 *   1  model                     0x22, TLV 0x01
 *   2  firmware revision         0x23, TLV 0x01
 *   3  IMEI                      0x25, TLV 0x11
 *   4  factory serial number     factory record field 12
 *   5  IMSI                      0x24, TLV 0x11
 *   6  own number (MSISDN)       0x24, TLV 0x01
 *   7  boot code revision        0x23, TLV 0x10
 *   8  PRI revision              0x23, TLV 0x11
 *   9  ESN                       0x25, TLV 0x10
 *  10  MEID                      0x25, TLV 0x12
 *  11  IMEI SV                   0x25, TLV 0x13
 *  12  mobile id number          0x24, TLV 0x10
 *  13  hardware configuration    factory record field 7, first 4 bytes, as
 *                                8 hexadecimal digits
 *  14  software package version  0x51, TLV 0x01
 *  15  ICCID                     identity module, EF 0x2FE2 (its digits)
 *  16  secondary identifier      0x25, TLV 0x15: "<32 hex digits>,<type>"
 *  17  SMS service value         0x25, TLV 0x16
 *  18  factory IMEI              0x25, TLV 0x14
 *
 * An optional field the modem leaves out reads as a failure (0). Every
 * call waits for the modem without a time limit; the modem leaving ends the
 * wait with a failure.
 */
#ifndef YMRA_INFO_H
#define YMRA_INFO_H

#include <stddef.h>
#include <stdint.h>

#include "ymra_bxp.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct YMRA_INFO_HANDLE {
  ymra_bxp_client_t dmsClient;
  ymra_bxp_client_t uimClient;
  uint16_t bufSize;
  char *buf;
} YMRA_INFO_HANDLE;

#define YMRA_INFO_ITEM_COUNT 19u
#define YMRA_INFO_MANUFACTURER 0u
#define YMRA_INFO_MODEL 1u
#define YMRA_INFO_REVISION 2u
#define YMRA_INFO_IMEI 3u
#define YMRA_INFO_SERIAL_NUMBER 4u
#define YMRA_INFO_IMSI 5u
#define YMRA_INFO_MSISDN 6u
#define YMRA_INFO_BOOT_REVISION 7u
#define YMRA_INFO_PRI_REVISION 8u
#define YMRA_INFO_ESN 9u
#define YMRA_INFO_MEID 10u
#define YMRA_INFO_IMEISV 11u
#define YMRA_INFO_MOBILE_ID 12u
#define YMRA_INFO_HW_CONFIG 13u
#define YMRA_INFO_SW_VERSION 14u
#define YMRA_INFO_ICCID 15u
#define YMRA_INFO_SECONDARY_ID 16u
#define YMRA_INFO_SMSS 17u
#define YMRA_INFO_FACTORY_IMEI 18u

/* 1 open (handle stored), 0 otherwise (handle cleared). */
int ymra_info_init(YMRA_INFO_HANDLE **handle);
/* The release of the identity-module client (1), 0 for a null or unlisted
 * handle. */
int ymra_info_deinit(YMRA_INFO_HANDLE *handle);
/* One request without fields of message 0x21-0x25 or 0x51; the messaging
 * client's result, -100 for a null handle or response or another id. */
int32_t ymra_info_dms_request(YMRA_INFO_HANDLE *handle, uint32_t msg_id, void *resp, uint32_t resp_len);
/* 1 when the text buffer holds at least size bytes, 0 otherwise. */
int ymra_info_ensure_buffer(YMRA_INFO_HANDLE *handle, uint16_t size);
/* 1 with *result pointing at the item's text in the handle's buffer; 0 for
 * a null handle or result, a selector above 18, or a failed read. */
int ymra_info_get(YMRA_INFO_HANDLE *handle, uint32_t item, char **result);

/* ---- the SIM's forbidden-networks file ---------------------------------------- */
/* Each answers 1 on success, 0 on failure; a handle without identity-module
 * client fails them all. EF_FPLMN_Read / _Clear open and release a handle
 * of their own; EF_FPLMN_Read leaves dst alone when the file is empty. */
int getEfFPLMNsize(uint16_t *size, YMRA_INFO_HANDLE *handle);
int getEfFPLMN(char **text, uint16_t max_len, YMRA_INFO_HANDLE *handle);
int clearEfFPLMN(YMRA_INFO_HANDLE *handle);
void formatEfFPLMN(char *dst, size_t cap, const uint8_t *content, uint32_t len);
int EF_FPLMN_Read(char *dst, size_t size);
/* The card's ICCID digits into dst (cap bytes, terminated): 1, or 0. */
int getEfIccid(char *dst, size_t cap, YMRA_INFO_HANDLE *handle);
int EF_FPLMN_Clear(void);

/* Registers module 22 with the request router; 0 or -1. */
int32_t ymra_info_api_register(void);

/* ---- the factory record (partition "ico") ------------------------------------ */
#define ICO_RECORD_BYTES 992u
#define ICO_SIGNATURE 0xFEDCu
#define ICO_ITEM_COUNT 17u
/* Reads the record once into a module-wide cache; nonzero with *record set
 * when it is available, 0 otherwise. */
int ico_record_read(const uint8_t **record);
/* A heap buffer of the field's size (stored in *size), null for a null
 * size, a selector above 16 or no memory; ico_item_free: 1 for null, else 0. */
void *ico_item_alloc(uint32_t selector, uint32_t *size);
int ico_item_free(void *item);
/* 0 copied; 1 null destination, size 0, no record or a size other than the
 * field's; 3 selector above 16 or a field this record version lacks. */
int ico_item_get(uint32_t selector, void *dst, uint32_t size);
/* One byte (index 0..3; a higher index reads byte 1) of the hardware
 * configuration; byte 1 reads 0xFF (the others 0) while no record is
 * accepted. */
uint8_t ymra_hw_config_get_byte(uint32_t index);
/* Field 0 the hardware variant (byte 1, bits 0-3), 1 the default UART
 * speed code (byte 1, bits 4-6), 2 a flag (byte 2, bit 1); 255 for any
 * other field. */
uint32_t ymra_hw_config_field(uint32_t field);

/* ---- system handle ------------------------------------------------------------ */
/* The callback of a system handle: (handle, event, response size, response,
 * user data). Events: 1 the answer to a mode read {status u8 (0 ok), mode
 * u16}; 2 the answer to a mode change {status u8, 1 accepted or 0xFF
 * refused}; 3 the mode indication that follows an accepted change {mode
 * u16}. The response lies in the caller's frame: valid during the call. */
struct YMRA_SYS_HANDLE;
typedef void (*ymra_sys_event_cb)(struct YMRA_SYS_HANDLE *handle, uint32_t event, uint32_t size, void *response,
                                  uintptr_t user);
#define YMRA_SYS_EV_MODE_GET 1u
#define YMRA_SYS_EV_MODE_SET 2u
#define YMRA_SYS_EV_MODE_IND 3u
/* Operating modes of this API. */
#define YMRA_SYS_MODE_ONLINE 0u
#define YMRA_SYS_MODE_LOW_POWER 1u
#define YMRA_SYS_MODE_OFFLINE 2u
#define YMRA_SYS_MODE_ONLINE_AGAIN 3u

typedef struct YMRA_SYS_HANDLE {
  ymra_bxp_client_t client; /* device management, kind 8: event reports */
  ymra_bxp_client_t dms;    /* device management, kind 1: operating-mode requests */
  ymra_sys_event_cb cb;     /* may be null */
  uintptr_t user;
} YMRA_SYS_HANDLE;
/* 1 with a handle (the callback may be null), 0 otherwise. */
int ymra_sys_init(YMRA_SYS_HANDLE **handle, ymra_sys_event_cb cb, uintptr_t user);
/* The release (the handle record is freed): the client's release, 0 for a
 * null or unlisted handle. */
int ymra_sys_deinit(YMRA_SYS_HANDLE *handle);
/* Asks for the operating mode: 1 when asked (the answer, event 1, has been
 * handed to the callback before the return), 0 for an unlisted handle. */
int ymra_sys_get_operating_mode(YMRA_SYS_HANDLE *handle);
/* Asks for mode 0-3 (the flag is the caller's and not read here): 1 when
 * asked (events 2, then 3 when accepted, before the return), 0 for another
 * mode or an unlisted handle. */
int ymra_sys_request_operating_mode(YMRA_SYS_HANDLE *handle, uint32_t mode, uint32_t flag);
/* Restarts the module through the power service; returns only when the
 * request could not be made (which stops the system). */
void ymra_sys_reboot(void);

/* ---- device data (the factory record's items, by item id 0 to 16) ------------- */
/* A zeroed buffer of the item's size (*size set); null for an unknown id or
 * no memory. */
void *ymra_devdata_item_alloc(uint32_t item, uint32_t *size);
/* 0 with the item copied when size is the item's; another value when the
 * record or the item cannot be had or the size differs. */
int ymra_devdata_item_read(uint32_t item, void *buffer, uint32_t size);
void ymra_devdata_item_free(void *buffer);

/* ---- the module's identity texts --------------------------------------------- */
/* The identity text of a 16-byte block holding an identity item's text and
 * the 8 bytes of device-data item 3: the block's text, in a buffer of this
 * module (valid until the next call); null for an empty block or item. */
const char *ymra_identity_format(const char block[16], const uint8_t item3[8]);
/* The module identifier: the secondary identifier's 32 digits when its type
 * is set and not 0, else the IMEI; null when neither can be read. A buffer
 * of this module, valid until the next call. */
const char *ostrel_get_module_identifier(void);

#ifdef __cplusplus
}
#endif
#endif
