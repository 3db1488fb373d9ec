/*
 * The location engine's client of the modem's location service (0x50) and
 * its synchronous requests.
 *
 * locClientOpen waits until the service exists (looking again at least
 * every 5 s), registers the event mask (request 0x21) and hands back a
 * handle; a bad callback record gives 3 after 21 attempts 1 ms apart.
 * locClientSendReq sends a request the request table knows and maps the
 * service's generic response to a location-client status (loc_msgq.h).
 * Indications are sized by the event and response tables (an id in both,
 * 0x3E, is an event), decoded into a zeroed buffer of that size and handed
 * to the event or response callback, which copy what they keep.
 * Indications that cannot be attributed, sized or decoded are dropped and
 * counted (locClientDroppedIndications).
 *
 * Synchronous requests: 8 slots. loc_sync_send_req reserves one, sends,
 * and waits for the awaited indication, which loc_sync_process_ind copies
 * into the caller's buffer (an answer before the wait is kept). The wait
 * is the time-out rounded up to whole seconds (500 ms waits 1 s). No free
 * slot answers 11, a time-out 6; a caller never takes an untouched buffer
 * for an answer.
 *
 * Threads: open and close on the engine's thread; indications and errors
 * arrive on the messaging framework's receive context; a synchronous
 * request blocks its caller. The slot table's lock is taken before any
 * slot's lock.
 */
#ifndef LOC_CLIENT_H
#define LOC_CLIENT_H

#include <stdint.h>

#include "loc_msgq.h"

typedef struct locClientRecord *locClientHandle;

typedef void (*locClientEventIndCbType)(locClientHandle h, uint32_t id, const void *ind, void *cookie);
typedef void (*locClientRespIndCbType)(locClientHandle h, uint32_t id, const void *ind, void *cookie);
typedef void (*locClientErrorCbType)(locClientHandle h, uint32_t status, void *cookie);

typedef struct locClientCallbacksType {
  uint32_t size; /* 16 */
  locClientEventIndCbType eventIndCb;
  locClientRespIndCbType respIndCb; /* required */
  locClientErrorCbType errorCb;
} locClientCallbacksType;

enum {
  LOC_CLIENT_SERVICE_ERROR = 5,
  LOC_CLIENT_INVALID_HANDLE = 10,
};

uint32_t locClientOpen(uint64_t eventMask, const locClientCallbacksType *callbacks, locClientHandle *handle,
                       void *cookie);
uint32_t locClientClose(locClientHandle *handle);
uint32_t locClientSendReq(locClientHandle handle, uint32_t reqId, const void *payload);
/* The event mask last registered. */
uint64_t locClientEventMask(locClientHandle handle);
uint32_t locClientDroppedIndications(void);

/* The messaging framework's indication callback (its data is the client
 * record), and the client's messaging handle, for a caller that feeds it. */
void locClientIndCb(uint32_t bxpHandle, uint32_t id, const void *buf, uint32_t len, void *data);
uint32_t locClientBxpHandle(locClientHandle handle);

/* 1 for a known request id with its payload size (0 and a null pointer for
 * the requests without payload), 0 for an unknown one. */
int loc_req_payload_lookup(uint32_t reqId, const void *payload, const void **out, uint32_t *size);
/* The decoded size of an indication id (0 when unknown); *is_event says
 * which table it came from. */
uint32_t loc_ind_decoded_size(uint32_t id, int *is_event);

/* Synchronous requests. */
void loc_sync_req_init(void);
/* Slot 0..7, or -6 when all are in use. */
int loc_sync_alloc_req(locClientHandle h, uint32_t indId, uint32_t reqId, void *indBuffer);
/* 0, -5 bad slot, -16 another thread waits, -60 time-out; frees the slot. */
int loc_api_wait_for_ind(int slot, uint32_t seconds, uint32_t indId);
void loc_sync_free_slot(int slot);
void loc_sync_process_ind(locClientHandle h, uint32_t indId, const void *ind);
uint32_t loc_sync_send_req(locClientHandle h, uint32_t reqId, const void *payload, uint32_t timeout_ms,
                           uint32_t indId, void *indBuffer);

#endif
