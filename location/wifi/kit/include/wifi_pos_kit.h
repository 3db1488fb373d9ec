/*
 * The Wi-Fi positioning kit: builds one positioning request from the
 * access points and the serving cell, answers from its cache when the same
 * access points were answered before, and decodes the server's answer.
 *
 * Request (little-endian): "WPQ1", partner id (u32), device id (6 bytes,
 * the chip's MAC), AP count (u8), cell count (u8), then per AP: MAC (6),
 * signal (i8, dBm), frequency (u16, MHz), time (u32, UTC s); per cell:
 * type (u8: 1 GSM, 2 NB-IoT, 3 LTE), MCC (u16), MNC (u16), area (u32: LAC
 * or TAC, 0xFFFFFFFF unknown), cell id (u32), signal (i16).
 * Answer (15 bytes): "WPA1", status (u8: 0 position, else the server's
 * error), latitude and longitude (i32, 1e-7 degrees), uncertainty (u16, m).
 * State blob (kept between opens): "WPS1", the last answer's latitude,
 * longitude and uncertainty, the AP count (u8) and their MACs.
 *
 * Bounds: at most WPK_MAX_APS access points and WPK_MAX_CELLS cells per
 * request (more are refused with WPK_ERROR_FULL); an answer of another
 * length or magic is refused. The kit keys nothing: the request carries no
 * secret (the partner key stays on the device).
 *
 * Ownership: the caller owns the workspace, the request buffer and the
 * state blob given to open; close hands back a blob the caller frees with
 * free(). One kit, opened on one task at a time.
 */
#ifndef WIFI_POS_KIT_H
#define WIFI_POS_KIT_H

#include <stddef.h>
#include <stdint.h>

#define WPK_MAX_APS 32u
#define WPK_MAX_CELLS 2u
#define WPK_ANSWER_BYTES 15u
#define WPK_UNKNOWN 0xFFFFFFFFu

typedef enum {
  WPK_ERROR_NONE = 0,
  WPK_ERROR_NOT_OPEN,
  WPK_ERROR_BAD_ARGUMENT,
  WPK_ERROR_FULL,
  WPK_ERROR_SMALL_BUFFER,
  WPK_ERROR_BAD_ANSWER,
  WPK_ERROR_SERVER,
} wpk_errno_t;

typedef enum { WPK_FINALIZE_CACHED = 0, WPK_FINALIZE_ASK_SERVER = 1, WPK_FINALIZE_ERROR = -1 } wpk_finalize_t;

typedef struct wpk_location {
  double lat, lon;
  uint16_t hpe;
} wpk_location_t;

typedef struct wpk_ctx wpk_ctx_t;

/* 0, or -1 with *err. state may be null. */
int wpk_open(wpk_errno_t *err, const uint8_t device_id[6], uint32_t partner_id, const void *state,
             size_t state_len);
uint32_t wpk_sizeof_workspace(void);
/* The request context inside the workspace, or null with *err. */
wpk_ctx_t *wpk_new_request(void *workspace, uint32_t size, wpk_errno_t *err);
int wpk_add_ap(wpk_ctx_t *ctx, wpk_errno_t *err, const uint8_t mac[6], uint32_t time, int8_t rssi, uint32_t freq_mhz);
int wpk_add_cell(wpk_ctx_t *ctx, wpk_errno_t *err, uint8_t type, uint16_t mcc, uint16_t mnc, uint32_t area,
                 uint32_t cell_id, int16_t rssi);
/* The request's size, or -1 with *err. */
int32_t wpk_sizeof_request(wpk_ctx_t *ctx, wpk_errno_t *err);
wpk_finalize_t wpk_finalize(wpk_ctx_t *ctx, wpk_errno_t *err, uint8_t *buf, uint32_t size, wpk_location_t *cached,
                            uint32_t *answer_size);
/* 0 with the position (and the cache updated), or -1 with *err. */
int wpk_decode(wpk_ctx_t *ctx, wpk_errno_t *err, const uint8_t *answer, uint32_t length, wpk_location_t *out);
/* 0 with a new state blob (free() it), or -1. */
int wpk_close(wpk_errno_t *err, void **state, size_t *state_len);
const char *wpk_perror(wpk_errno_t err);

#endif
