/*
 * NV item API of the module API: reads and writes of the modem's NV items
 * and item files through the maker's service on the modem (0xEB), one
 * messaging client per handle.
 *
 * Transfers are asynchronous: ymra_nv_read / ymra_nv_write check, ask the
 * modem for the item's size (a synchronous request without time limit),
 * send the first piece and return; each answer sends the next piece (at
 * most 1024 bytes; item files move in one piece) and the last one calls
 * the handle's callback exactly once, in the messaging client's receive
 * context:
 *   event 0 (read ended)  record YMRA_NV_READ_EVENT  (16 bytes)
 *   event 1 (write ended) record YMRA_NV_WRITE_EVENT (8 bytes)
 * The record is valid only during the call. One transfer runs per handle;
 * a handle with requests in flight is not released.
 *
 * Items (id -> kind): 2843, 4627, 4927, 5596, 50044, 50107, 50108, 50123,
 * 50155, 50200 numbered; 65733, 70326, 73994, 74188, 74194, 74231, 90000
 * item files (ymra_nv_item_path).
 */
#ifndef YMRA_NV_H
#define YMRA_NV_H

#include <stddef.h>
#include <stdint.h>

#include "ymra_bxp.h"

#ifdef __cplusplus
extern "C" {
#endif

#define YMRA_NV_EV_READ 0u
#define YMRA_NV_EV_WRITE 1u
#define YMRA_NV_KIND_NONE 0u
#define YMRA_NV_KIND_NUMBERED 1u
#define YMRA_NV_KIND_FILE 4u

struct YMRA_NV_HANDLE;
typedef void (*YMRA_NV_CB)(struct YMRA_NV_HANDLE *handle, uint32_t event, uint32_t size, void *record,
                           void *user_data);

typedef struct YMRA_NV_ACTION {
  uint32_t item;
  uint32_t reserved;
  uint32_t remaining;
  uint8_t *data;
} YMRA_NV_ACTION;

typedef struct YMRA_NV_HANDLE {
  ymra_bxp_client_t bxpClient;
  YMRA_NV_CB cb;
  void *userData;
  uint8_t pending;
  YMRA_NV_ACTION *action;
  uint8_t busy;
  uint32_t moved; /* bytes moved by the transfer in progress */
} YMRA_NV_HANDLE;

typedef struct YMRA_NV_READ_EVENT {
  uint32_t item;
  uint8_t success;
  uint32_t length;
  uint8_t *data;
} YMRA_NV_READ_EVENT;

typedef struct YMRA_NV_WRITE_EVENT {
  uint32_t item;
  uint8_t success;
} YMRA_NV_WRITE_EVENT;

int ymra_nv_init(YMRA_NV_HANDLE **handle, YMRA_NV_CB cb, void *user_data);
int ymra_nv_deinit(YMRA_NV_HANDLE *handle);
/* The item's size as the modem reports it, 0 on any failure. */
uint32_t ymra_nv_select(YMRA_NV_HANDLE *handle, uint32_t item);
/* 1 first piece sent; 0 refused or not started; -1 invalid id or a length
 * beyond the item's size. */
int ymra_nv_read(YMRA_NV_HANDLE *handle, uint32_t item, uint32_t length, void *dst);
int ymra_nv_write(YMRA_NV_HANDLE *handle, uint32_t item, uint32_t length, const void *src);

int ymra_nv_item_is_valid(uint32_t item);
uint32_t ymra_nv_item_kind(uint32_t item);
int ymra_nv_item_path(uint32_t item, char *buf, size_t size);
/* Registers module 16 with the request router; 0 or -1. */
int32_t ymra_nv_api_register(void);
/* Compares two handles byte for byte (the handle list's compare). */
int ymra_nv_handle_equal(const YMRA_NV_HANDLE *a, const YMRA_NV_HANDLE *b);

#ifdef __cplusplus
}
#endif
#endif
