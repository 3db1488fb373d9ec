/*
 * The firmware update for application modules: router module 23 on the
 * service records of ymra_svc_api.h.
 *
 * A module opens a handle (with an event handler of its own code, or
 * none), writes an update package block by block into the update package
 * area, checks it and arms it; a reboot (router module 20) then lets the
 * update agent apply it. Every call answers 1 or 0 and leaves a result
 * code that ymra_fota_api_result reads (and sets back to 1): 18 a handle
 * that is not open, 22 busy (a check of another handle runs), 4 a start
 * without a check passed in this boot, 5 no update partition, and the
 * check's codes (10 no tag, 20 digest failed, 21 digest mismatch, ...).
 * The handles of a module that stops are released.
 *
 * Downloads (sub id 2, the first word the mode: 0 HTTP(S), 2 FTP; the
 * record ymra_fota_api_download): the package streams into the update
 * package area on the firmware's download task; the call answers 1 once
 * the task runs, and the end comes as event 1 with the result and the
 * bytes received. HTTPS checks the server against a CA file under
 * "/nv/item_files/ostrel/ssl_cert/" (ca_file, or the CA setting) and the
 * host name; only verify_given with verify 0 turns the check off.
 *
 * Events on the module's callback thread: handler(handle, event, size,
 * first response byte, user word): event 1 a download finished (size: the
 * bytes received; the byte: the download's result, 0 success), event 2 an
 * asynchronous check finished (1 failed, 0 passed). A check (sub id 9,
 * the first word the source: 0 before the update, 1 after it) runs in the
 * call, or, with the second word YMRA_FOTA_CHECK_ASYNC, on the check task:
 * the call then answers 1 once the task is started and the check's end
 * comes as event 2; a second handle's calls answer 22 meanwhile.
 */
#ifndef YMRA_FOTA_API_H
#define YMRA_FOTA_API_H

#include <stdint.h>

#include "ymra_svc_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define YMRA_FOTA_MODULE_ID 23u
#define YMRA_FOTA_SUB_INIT 0u
#define YMRA_FOTA_SUB_DEINIT 1u
#define YMRA_FOTA_SUB_DOWNLOAD_START 2u
#define YMRA_FOTA_SUB_RESET 3u
#define YMRA_FOTA_SUB_RESULT_GET 4u
#define YMRA_FOTA_SUB_CONFIG_SET 5u
#define YMRA_FOTA_SUB_CONFIG_GET 6u
#define YMRA_FOTA_SUB_PARTITION_INFO 7u
#define YMRA_FOTA_SUB_BLOCK_WRITE 8u
#define YMRA_FOTA_SUB_CHECK 9u
#define YMRA_FOTA_SUB_START 10u
#define YMRA_FOTA_SUB_STATE_CLEAR 11u
#define YMRA_FOTA_SUB_STATE_GET 12u

#define YMRA_FOTA_CHECK_ASYNC 1u

#define YMRA_FOTA_API_DOWNLOAD_HTTP 0u
#define YMRA_FOTA_API_DOWNLOAD_FTP 2u
typedef struct ymra_fota_api_download {
  char url[256];      /* FTP: ftp://host/dir/file; HTTP: the request's path */
  char host[256];     /* HTTP: the server */
  char user[64];      /* FTP */
  char password[64];  /* FTP; wiped by the firmware once copied */
  uint16_t port;      /* HTTP; 0: 80 (443 with tls) */
  uint8_t cid;        /* PDP context */
  uint8_t tls;        /* HTTP: non-zero HTTPS */
  uint8_t passive;    /* FTP: non-zero passive data connections */
  uint8_t verify_given;
  uint8_t verify;     /* with verify_given: 0 no check of the server */
  uint8_t reserved;
  char ca_file[64];   /* "" the CA setting */
} ymra_fota_api_download;

/* The largest block a block write takes. */
#define YMRA_FOTA_API_BLOCK_MAX (256u * 1024u)

#ifndef YMRA_FIRMWARE_SIDE
typedef void (*ymra_fota_api_handler)(uintptr_t handle, uintptr_t event, uintptr_t size, uintptr_t value,
                                      uintptr_t user, uintptr_t w5, uintptr_t w6, uintptr_t w7);

/* A handle, 0 when refused. */
static inline uint32_t ymra_fota_api_init(ymra_fota_api_handler handler, uint32_t user) {
  uint32_t h = 0;
  return ymra_svc_call(YMRA_FOTA_MODULE_ID, YMRA_FOTA_SUB_INIT, 0, user, 0, (void *)(uintptr_t)handler, 0, &h, 0) ==
                 1
             ? h
             : 0;
}
static inline int32_t ymra_fota_api_call(uint32_t sub, uint32_t h, uint32_t value, uint32_t value2) {
  return ymra_svc_call(YMRA_FOTA_MODULE_ID, sub, h, value, value2, 0, 0, 0, 0);
}
static inline int32_t ymra_fota_api_result(uint32_t h, uint8_t *code) {
  uint32_t v = 0;
  const int32_t rc = ymra_svc_call(YMRA_FOTA_MODULE_ID, YMRA_FOTA_SUB_RESULT_GET, h, 0, 0, 0, 0, &v, 0);
  if (code) *code = (uint8_t)v;
  return rc;
}
static inline int32_t ymra_fota_api_info(uint32_t h, uint32_t *block, uint32_t *size) {
  return ymra_svc_call(YMRA_FOTA_MODULE_ID, YMRA_FOTA_SUB_PARTITION_INFO, h, 0, 0, 0, 0, block, size);
}
static inline int32_t ymra_fota_api_config_get(uint32_t h, uint32_t *verbose, uint32_t *speed) {
  return ymra_svc_call(YMRA_FOTA_MODULE_ID, YMRA_FOTA_SUB_CONFIG_GET, h, 0, 0, 0, 0, verbose, speed);
}
static inline int32_t ymra_fota_api_state_get(uint32_t h, uint32_t *state) {
  return ymra_svc_call(YMRA_FOTA_MODULE_ID, YMRA_FOTA_SUB_STATE_GET, h, 0, 0, 0, 0, state, 0);
}
/* One whole block (the partition's block size) at a block offset. */
static inline int32_t ymra_fota_api_download_start(uint32_t h, uint32_t mode, const ymra_fota_api_download *d) {
  return ymra_svc_call(YMRA_FOTA_MODULE_ID, YMRA_FOTA_SUB_DOWNLOAD_START, h, mode, 0, (void *)d, sizeof *d, 0, 0);
}
static inline int32_t ymra_fota_api_block_write(uint32_t h, uint32_t offset, const void *block, uint32_t size) {
  return ymra_svc_call(YMRA_FOTA_MODULE_ID, YMRA_FOTA_SUB_BLOCK_WRITE, h, offset, 0, (void *)block, size, 0, 0);
}
#endif

#ifdef __cplusplus
}
#endif
#endif
