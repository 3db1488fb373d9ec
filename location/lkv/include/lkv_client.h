/*
 * The LKV WWAN client: answers the modem's ask for observed data (0x54)
 * with the positions of the cells it observes, from the LKV server.
 *
 * One request: engine status 11; refused (status 13, no data call) while
 * the server's blacklist or Retry-After time lies ahead; otherwise the
 * engine's own data call comes up (LKVWWAN_INTERVAL seconds a try, 5
 * tries 1 s apart), the observed data and the cell list are read from the
 * modem, encoded (lkv_protocol.h) and posted over HTTPS to LKV_URL's host
 * (its certificate checked against "/location/security/cacerts/
 * lkv_ca_list.bin" and the host name); the answer's cell positions are
 * injected (0x56) and status 12 follows, or status 13 and an injection
 * carrying only the result code. The wait for the cell list is bounded by
 * LKVWWAN_INTERVAL seconds (result 2).
 *
 * Decisions:
 *  - The URL's host is resolved and named to TLS alone; a path after it is
 *    not part of the name.
 *  - Retry-After holds the next request back like the blacklist: the item
 *    "retryaftertime" keeps engine-clock seconds.
 *  - The answer is read to Content-Length or the peer's close, at most
 *    10,240 body bytes after a 1,024-byte header block.
 *
 * Threads: the worker task (requests, the cell list, results, injection)
 * and "PravoNtpDownloadMsgTask" (data call, HTTPS). The request state
 * serialises one request at a time; the fields each step hands on travel
 * in its message.
 */
#ifndef LKV_CLIENT_H
#define LKV_CLIENT_H

#include "loc_lumo_api.h"

#define LKV_CA_LIST_PATH "/location/security/cacerts/lkv_ca_list.bin"
#define LKV_CA_STORE_NAME "lkv_ca_list.bin"

/* The adapter the frame makes for clients that track or take single shots. */
LocEngineAdapter *lkv_wwan_adapter_create(void *context, LumoApiBase *api, MsgTask *task);

/* The HTTP answer's parts (exposed for tests): 1 with status, Retry-After
 * seconds (or -1) and the body, 0 for an answer that is no HTTP answer. */
int lkv_parse_http_answer(const uint8_t *data, uint32_t length, int *status, long *retryAfter,
                          const uint8_t **body, uint32_t *bodyLength);

#endif
