/*
 * The module's and its SIM's identity for the agent, and the host-device
 * strings in NV items 50155 and 50200.
 *
 * Selectors of ostrel_lwm2m_utils_get_info (the agent's own numbering; each
 * maps onto an item of the module API's information service, ymra_info.h):
 *   0 IMEI (3)            1 firmware version (2)   2 software version (14)
 *   3 manufacturer (0)    4 model (1)              5 hardware version (13)
 *   6 MSISDN (6)          7 IMSI (5)               8 software version number (11)
 *  10 SMS service value (17)  11 secondary identifier (16)  12 ICCID (15)
 *  13 factory IMEI (18)  14 extended firmware version (14)
 * Selector 9 is not used. Nothing is cached: every read asks the service.
 *
 * Host-device items: three hosts (instances 0-2), a 65-byte field each;
 * kind 0 in 50155 at instance x 65, kinds 1-3 in 50200 at 130 x (kind - 1)
 * + instance x 65 (the sections overlap by one field).
 *
 * Decisions:
 *  - The MSISDN wait (retry 1) is bounded: retries 2 s apart four times,
 *    then 30 s apart, 10 minutes in all; then -1 (a SIM that never yields
 *    a number does not hold the agent's activation for good).
 *
 * Results: 0, -1 failure, -2 bad argument (classified for the object layer
 * on request: 0 -> 1, -1 and -5 -> 0, -2 -> -1, -3 -> -2).
 */
#ifndef OSTREL_LWM2M_DEVINFO_H
#define OSTREL_LWM2M_DEVINFO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LWM2M_INFO_SELECTORS 15u
#define LWM2M_HOST_DEV_FIELD_BYTES 65u
#define LWM2M_HOST_DEV_SECTION_STRIDE 130u
#define LWM2M_NV_HOST_DEV_ITEM 50155u
#define LWM2M_NV_HOST_DEV_SECTIONS_ITEM 50200u
#define LWM2M_MSISDN_WAIT_MAX_MS 600000u
#define LWM2M_ICCID_BYTES 21u
#define LWM2M_TID_VALUE_BYTES 33u

int32_t ostrel_lwm2m_utils_get_info(char *out, uint32_t size, uint32_t selector, const uintptr_t *task);
int32_t ostrel_lwm2m_utils_get_imei(char *out, uint32_t size);
int32_t ostrel_lwm2m_utils_get_fw_version(char *out, uint32_t size);
int32_t ostrel_lwm2m_utils_get_sw_version(char *out, uint32_t size);
int32_t ostrel_lwm2m_utils_get_manufacturer(char *out, uint32_t size);
int32_t ostrel_lwm2m_utils_get_model(char *out, uint32_t size);
int32_t ostrel_lwm2m_utils_get_hw_version(char *out, uint32_t size);
int32_t ostrel_lwm2m_utils_get_imsi(char *out, uint32_t size);
int32_t ostrel_lwm2m_utils_get_factory_imei(char *out, uint32_t size);
int32_t ostrel_lwm2m_utils_get_fw_version_ext(char *out, uint32_t size);
/* out: 21 bytes. */
int32_t ostrel_lwm2m_utils_get_iccid(char *out);
int32_t ostrel_lwm2m_utils_get_smss(const uintptr_t *task, char *out, uint32_t size);
int32_t ostrel_lwm2m_utils_get_smss_value(const uintptr_t *task, uint32_t *out);
/* At least two characters ("0" for none, "05" for 5); the buffer holds 3. */
int32_t ostrel_lwm2m_utils_get_svn(char *out, uint32_t size);
int32_t ostrel_lwm2m_utils_get_tid_type(int32_t *out);
/* size exactly 33. */
int32_t ostrel_lwm2m_utils_get_tid_value(char *out, uint32_t size);
int32_t ostrel_lwm2m_utils_get_msisdn(char *out, uint32_t size, uint8_t retry);
int32_t ostrel_lwm2m_utils_info_init(void);

int32_t ostrel_lwm2m_utils_nv_init(void);
int32_t ostrel_lwm2m_utils_nv_deinit(void);
/* A buffer of the item's size for the caller (module-API pool), filled. */
int32_t ostrel_lwm2m_utils_nv_item_read(uint8_t **buffer, uint32_t item, uint8_t classify);
int32_t ostrel_lwm2m_utils_nv_item_write(const uint8_t *buffer, uint32_t item, uint8_t classify);
/* out: 66 bytes; instance 0-2; kind 0-3. */
int32_t ostrel_lwm2m_utils_host_dev_info_read(char *out, uint32_t instance, uint32_t kind);
int32_t ostrel_lwm2m_utils_host_dev_info_write(const char *text, uint32_t instance, uint32_t kind);
int32_t ostrel_lwm2m_utils_classify_result(int32_t result);

/* The module's identity text (the secondary identifier when its type is
 * set, else the factory IMEI formatted with device-data item 3); null when
 * it cannot be had. A buffer of this file, valid until the next call. */
const char *lwm2m_device_identity(void);

#ifdef __cplusplus
}
#endif
#endif
