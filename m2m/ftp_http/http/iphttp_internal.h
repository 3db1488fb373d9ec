// The HTTP engine's own state, shared by iphttp.cpp (connection, head,
// results) and iphttp_body.cpp (bodies, timers, the update partition).
// Touched only on the exchange's task "HTTPTask".
#pragma once

#include <stdint.h>

#include "athttp_internal.h"
#include "atssl.h"
#include "iphttp_response.h"
#include "ymra_fota.h"
#include "ymra_pdp.h"

enum : uint8_t {
  kStateIdle = 0,
  kStateConnected = 2,
  kStateUploaded = 3,
  kStateBodyEnded = 4,
  kStateUploading = 5,
  kStateRelay = 6,
  kStateRelayPortions = 7,
  kStateOta = 8,
};

enum : uint32_t { kTimerIdle = 0, kTimerTx = 1, kTimerKick = 2, kTimers = 3 };

// The line buffer (iphttp_line): status, header and chunk-size lines.
constexpr uint32_t kLineBytes = 1000;

// An update-partition download: the partition writer, the download buffer
// of one sub-block, its fill, the bytes since the last progress mark.
struct IPHTTP_OTA_ctx {
  ymra_fota_writer writer;
  uint8_t *buffer;
  uint32_t fill;
  uint32_t progress;
  uint8_t verbose;
  uint8_t failed;
};

struct IPHTTPClient {
  uint8_t IPHTTPClientState = kStateIdle;
  uint8_t port = 0;      // AT instance + 1; 0 none
  uint8_t instance = 0;
  uint8_t chunked = 0;
  uint8_t family = 0;    // 0 IPv4, 1 IPv6, 2 both
  int16_t profile = -1;
  uint16_t pkt = 300;
  uint16_t tx_buffered = 0;
  uint32_t tx_remaining = 0;
  int32_t content_length = -1;
  uint32_t received = 0;
  uint8_t *upload = nullptr;
  ATHTTP_req *pending = nullptr;
  uint32_t byte_limit = 0;
  uint32_t chunk_remaining = 0;
  uint32_t ota_block = 0;
  ymra_pdp_handle pdp = nullptr;
  uint8_t pdp_cid = 0;
  uint8_t sgact_held = 0;
  IPHTTP_OTA_ctx *ota = nullptr;
};

struct IPHTTPSocket {
  int32_t fd = -1;
  atsslhdl *ssl = nullptr;
};

extern IPHTTPClient g_client;
extern IPHTTPSocket g_sock[ATHTTP_PROFILES];
extern ATHTTP_cfg *g_profiles[ATHTTP_PROFILES];
extern ATHTTPTaskSync **g_sync_var;

void IPHTTP_DobConfirm(int32_t code, uint8_t reset, int16_t profile);
void IPHTTP_Reset(int16_t profile);
int32_t IPHTTP_SendCommand(const char *text, uint8_t read_first, int16_t profile);
int32_t IPHTTP_Gline(int32_t socket, char *buffer, uint32_t size, int16_t profile);
int32_t IPHTTP_Getline(int16_t profile);
char *iphttp_line();
int32_t IPHTTP_BasicAuth(char *out, int16_t profile);
int32_t iphttp_write(int16_t profile, const void *data, int32_t len);
int32_t iphttp_read(int16_t profile, void *data, int32_t len);

// Bodies and timers (iphttp_body.cpp). Periods in units of 100 ms.
void IPHTTP_RestartTimer(int16_t profile, uint32_t timer, uint32_t period);
void IPHTTP_StopTimers(int16_t profile);
uint32_t iphttp_timer_wait_ticks();
void iphttp_timers_fire();
void iphttp_step(HttpStep step);
void IPHTTP_DoDSIP_HTTP_RCV(int16_t profile, uint16_t instance, uint32_t limit);
void IPHTTP_DoDSIP_HTTP_OTA(int16_t profile, uint16_t instance, uint8_t verbose);
// The download context of an update download: 0, or 3 when one exists or
// it cannot be allocated.
uint32_t IPHTTP_MallocOTASession(uint32_t block, uint8_t verbose);
void IPHTTP_FreeOTASession();
// Frees the upload buffer; nothing is buffered then.
void IPHTTP_FreeTxBuffer();
