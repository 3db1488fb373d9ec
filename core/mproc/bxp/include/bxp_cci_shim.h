/*
 * Messaging for application modules (the firmware's side of
 * sdk/include/ymra_bxp_api.h): module requests 0x10032 to 0x10059, their
 * contexts, clients and event queues. bxp_fw_module_api_init registers them.
 */
#ifndef BXP_CCI_SHIM_H
#define BXP_CCI_SHIM_H

#include <stddef.h>
#include <stdint.h>

#include "bxp_client.h"
#include "rtos/rtos_module.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BXP_CCI_SHIM_FIRST 0x10032u
#define BXP_CCI_SHIM_COUNT 40u
#define BXP_CCI_SHIM_NOTIFIER_INIT 0x10032u
#define BXP_CCI_SHIM_CLIENT_INIT 0x10033u
#define BXP_CCI_SHIM_SEND_RAW_ASYNC 0x10034u
#define BXP_CCI_SHIM_SEND_ASYNC 0x10035u
#define BXP_CCI_SHIM_DELETE_TXN 0x10036u
#define BXP_CCI_SHIM_SEND_RAW_SYNC 0x10037u
#define BXP_CCI_SHIM_SEND_SYNC 0x10038u
#define BXP_CCI_SHIM_RELEASE_ASYNC 0x10039u
#define BXP_CCI_SHIM_RELEASE 0x1003Au
#define BXP_CCI_SHIM_ENCODE 0x1003Bu
#define BXP_CCI_SHIM_DECODE 0x1003Cu
#define BXP_CCI_SHIM_SERVICE_LIST 0x1003Du
#define BXP_CCI_SHIM_ANY_SERVICE 0x1003Eu
#define BXP_CCI_SHIM_INSTANCE_ID 0x1003Fu
#define BXP_CCI_SHIM_ERROR_CB 0x10040u
#define BXP_CCI_SHIM_NOTIFY_CB 0x10041u
#define BXP_CCI_SHIM_TRACE_CB 0x10042u
#define BXP_CCI_SHIM_CLIENT_INIT_WAIT 0x10043u
#define BXP_CCI_SHIM_CONTEXT_CREATE 0x1004Bu
#define BXP_CCI_SHIM_CONTEXT_DESTROY 0x1004Cu
#define BXP_CCI_SHIM_WAIT_EVENT 0x1004Du
#define BXP_CCI_SHIM_FETCH 0x1004Eu

/* Event kinds and the event record the module's thread receives (the
 * SDK's ymra_bxp_event, word for word). */
#define BXP_CCI_SHIM_EV_WAKE 0u
#define BXP_CCI_SHIM_EV_NOTIFY 1u
#define BXP_CCI_SHIM_EV_TRACE 2u
#define BXP_CCI_SHIM_EV_IND 3u
#define BXP_CCI_SHIM_EV_ERROR 4u
#define BXP_CCI_SHIM_EV_RELEASE 5u
#define BXP_CCI_SHIM_EV_RAW_RESP 6u
#define BXP_CCI_SHIM_EV_RESP 7u
#define BXP_CCI_SHIM_EV_END 8u
typedef struct bxp_cci_shim_event {
  uintptr_t fn;
  uintptr_t kind;
  uintptr_t client;
  uintptr_t args[9];
} bxp_cci_shim_event;

/* Registers the request range and the module clean-up, empties the
 * context list (from bxp_fw). */
void bxp_fw_module_api_init(void);
/* The handler of the range: a1 and a2 are the request's two words, a3 to
 * a10 the argument block's. */
int32_t bxp_client_module_request_handler(uint32_t request, uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4,
                                          uintptr_t a5, uintptr_t a6, uintptr_t a7, uintptr_t a8, uintptr_t a9,
                                          uintptr_t a10, uintptr_t unused11, uintptr_t unused12);
/* Contexts, clients and transactions alive (leak checks). */
uint32_t bxp_cci_shim_live(void);

/* ---- a module's service descriptor, copied (bxp_cci_shim_desc.cpp) ------- */
typedef struct bxp_cci_shim_desc bxp_cci_shim_desc;
/* Copies the descriptor at module address svc, with every table and
 * element stream it reaches, checked against the module's memory (inst;
 * ZELT_KERNEL_MODULE or null: a firmware caller's own memory). Value
 * checks are module code and are not taken. 0, -17 for an address outside
 * the module's memory or a descriptor that does not hold together, -15
 * without memory. */
int32_t bxp_cci_shim_desc_copy(rtos_module_instance *inst, uintptr_t svc, bxp_cci_shim_desc **out);
const bxp_idl_service_object *bxp_cci_shim_desc_service(const bxp_cci_shim_desc *d);
void bxp_cci_shim_desc_free(bxp_cci_shim_desc *d);

#ifdef __cplusplus
}
/* Checked copies between a module's memory and the firmware's (firmware
 * callers: their own memory). */
bool bxp_cci_shim_copy_in(rtos_module_instance *inst, void *dst, uintptr_t src, size_t n);
bool bxp_cci_shim_copy_out(rtos_module_instance *inst, uintptr_t dst, const void *src, size_t n);
#endif
#endif
