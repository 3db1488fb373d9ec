// What the AT HTTP files share: the request, response-head and sync
// records, the engine's messages and result codes.
//
// Ownership: an ATHTTP_req is allocated zero-filled by a command handler
// and handed to the engine with a message; the engine frees it (with its
// strings) when it is done with it. An ATHTTP_ring is allocated by the
// engine and freed by athttp_ring_ind. A result-code word is zelt_malloc'd
// by the engine and freed by the delegation that takes it (or by the AT
// engine when none does). The sync record is made and freed on the AT HTTP
// task (athttp_utils_init_sync / athttp_utils_deinit_sync); the engine task
// only reads it and sets the phase to 3.
#pragma once

#include <stdint.h>

#include "athttp.h"
#include "ymra_atp.h"
#include "ymra_os.h"
#include "ymra_trace.h"

#define HTTP_ERR(...) ymra_trace_log(__FILE__, __LINE__, TC_SOCKET, YMRA_TRACE_LEVEL_ERROR, __VA_ARGS__)
#define HTTP_INFO(...) ymra_trace_log(__FILE__, __LINE__, TC_SOCKET, YMRA_TRACE_LEVEL_INFO, __VA_ARGS__)

// Commands of a request.
enum : int32_t {
  kHttpGet = 0,
  kHttpHead = 1,
  kHttpDelete = 2,
  kHttpPost = 3,
  kHttpPut = 4,
  kHttpRcv = 5,
  kHttpOta = 6,
};

struct ATHTTP_req {
  int16_t profile;
  uint16_t instance;
  int32_t command;
  int16_t content_type;  // 0..3, -1 custom text in param
  char *resource;
  char *param;
  char *headers;
  uint32_t data_len;
  uint8_t verbose;
};

struct ATHTTP_ring {
  uint16_t instance;
  int16_t profile;
  uint32_t length;
  int16_t status;
  char content_type[100];
};

// Phases of the sync record.
enum : uint32_t { kPhaseIdle = 0, kPhaseWaiting = 1, kPhaseUpload = 2, kPhaseComplete = 3 };

struct ATHTTPTaskSync {
  ymra_atp_handle_t h;
  uint16_t instance;
  volatile uint8_t replace_allowed;
  volatile uint32_t phase;
  int16_t profile;
  YMRA_OS_Q_HANDLE queue;
  YMRA_OS_TASK_HANDLE task;
  YMRA_OS_SEM_HANDLE sem;
  // "HTTPEnd": given by the engine task as its last act, when it has closed
  // the exchange's connection and returns from its entry (kMsgExit).
  YMRA_OS_SEM_HANDLE ended;
};

// Engine messages: {type, payload}. The queue "HTTPQue" holds
// kHttpQueueDepth of them; a post to a full queue fails, and the poster
// logs it and frees the payload (the step or code is lost and the idle
// guard ends the exchange).
struct HttpMsg {
  uint32_t type;
  uintptr_t payload;
};
constexpr uint32_t kHttpQueueDepth = 12;

enum : uint32_t {
  kMsgOpen = 0,
  kMsgEnd = 1,
  kMsgRcv = 2,
  kMsgStep = 3,
  kMsgRing = 4,
  kMsgReadResponse = 5,
  kMsgQuery = 6,
  kMsgSend = 7,
  kMsgResult = 8,
  kMsgTimer = 9,
  kMsgPdp = 10,
  kMsgOta = 11,
  kMsgExit = 12,  // the exchange closes: the task resets and ends
};

// Result codes towards the AT layer.
enum : int32_t {
  kResOk = 0,
  kResComplete = 1,
  kResFailed = 2,
  kResSendBody = 3,
  kResReceive = 4,
  kResResolve = 6,
  kResConnect = 8,
  kResTxTimeout = 9,
  kResState = 10,
  kResSilent = 12,
  kResPdpDown = 13,
  kResProfile = 14,
  kResEnded = 15,
};

struct HttpStep {
  int8_t profile;
  uint8_t force;
};

// ---- engine (iphttp.cpp, iphttp_body.cpp) ----------------------------------
void IPHTTP_TaskEntryFn(uintptr_t arg);
int32_t IPHTTP_VariableInit(void);
// Posts {type, payload} to the current exchange's queue; 1 posted.
int32_t iphttp_post(uint32_t type, void *payload);
// True once for each time the relay found the port without room: the
// receive delegation then posts the next step on the port's room event.
bool iphttp_take_room_wait();
// Frees the payload of a message that will not be handled (one left in
// the queue of an exchange that ended).
void iphttp_drop_message(const HttpMsg &m);
void IPHTTP_FreeReqResources(ATHTTP_req *req);

// ---- AT side (athttp.cpp, athttp_utils.cpp) --------------------------------
ATHTTPTaskSync **athttp_sync_var();
ATHTTP_cfg *athttp_profile(uint32_t profile);
int32_t athttp_utils_init_sync(ymra_atp_handle_t h, uint8_t instance, int16_t profile);
// Ends the exchange's task and frees its record: 1, 0 when a step failed
// (the others still run), -1 for a bad profile or no record.
int32_t athttp_utils_deinit_sync(int16_t profile);
int32_t athttp_utils_clean_req_resources(ATHTTP_req **req);
void athttp_ring_ind(ATHTTP_ring *ring);
