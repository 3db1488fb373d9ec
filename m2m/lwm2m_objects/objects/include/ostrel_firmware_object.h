/*
 * Object 5 "Firmware Update": a server writes a package URI (http://,
 * https:// or ftp://user:password@host/path), the agent's loop drives the
 * download through the FOTA API, the package check and, on Update, the
 * update and a reboot 4 s later; the next start reports result 1.
 *
 * Each step that starts a download or an update first asks the controller
 * hook (task, phase 1 download / 2 update / 0 reset, out decision 0 not
 * now, 1 go on, 2 cancel); the instance gets the agent's FOTA
 * acknowledgement glue as its hook at creation.
 *
 * State (3): 0 idle, 1 downloading, 2 downloaded, 3 updating. Result (5):
 * 0 initial, 1 success, 2 no flash, 4 connection lost, 5 integrity, 7
 * invalid URI, 8 update failed, 9 unsupported protocol.
 *
 * Resource 1 reads back what was written, except that the password of an
 * ftp:// URI reads as "***".
 */
#ifndef OSTREL_FIRMWARE_OBJECT_H
#define OSTREL_FIRMWARE_OBJECT_H

#include <stdbool.h>
#include <stdint.h>

#include "fota_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OSTREL_FW_URI_BYTES 256u
#define OSTREL_FW_PROTOCOL_NONE 100

typedef int32_t (*Ostrel_FirmwareController)(uintptr_t task, uint32_t phase, uint32_t *decision);

typedef struct Ostrel_FirmwareObjectData Ostrel_FirmwareObjectData;

void Ostrel_FirmwareObject_Define(void *client);
/* Instance 0 with its resources, then the result of a finished update. */
int32_t Ostrel_FirmwareObject_CreateInstance(void *client);
/* The data of instance 0, or null. */
Ostrel_FirmwareObjectData *Ostrel_FirmwareObject_GetInstance(void *client);
/* The controller's decision for phase 0 (reset), 1 (may the download
 * start) or 2 (may the update start): 0 not now, 1 go on, 2 cancel; the
 * hook's result, 0 with decision 0 without one, -2 for phase 4 or above. */
int32_t Ostrel_FirmwareObject_AskController(Ostrel_FirmwareObjectData *data, uint32_t phase, uint32_t *decision);
/* The download, pending and package URIs with the two protocols: each
 * length below 256 (-2 otherwise); a negative length leaves its text, a
 * null text with length 0 clears it. The protocols are always stored. */
int32_t Ostrel_FirmwareObject_SetUriDetails(Ostrel_FirmwareObjectData *data, const char *uri, int32_t uriLength,
                                            int32_t protocol, const char *pending, int32_t pendingLength,
                                            int32_t pendingProtocol, const char *package, int32_t packageLength);
/* 0; -2 null client; -1 no instance. */
int32_t Ostrel_FirmwareObject_SetController(void *client, Ostrel_FirmwareController hook);
/* The period (seconds) at which the agent refreshes: 0 with no update
 * going on, 2 while the agent's FOTA status is 3 or 5, else 4. 0, -1. */
int32_t Ostrel_FirmwareObject_GetRefreshPeriod(void *client, uint32_t *period);
/* One step of the controller, called by the agent's loop: 0, or negative. */
int32_t Ostrel_FirmwareObject_Refresh(Ostrel_FirmwareObjectData *data);
/* The FOTA layer's ends of a download (status: its result) and of the
 * package check (0 passed). */
void Ostrel_FirmwareObject_DownloadResult(const uint8_t *status, Ostrel_FirmwareObjectData *data);
void Ostrel_FirmwareObject_CheckResult(const uint8_t *status, Ostrel_FirmwareObjectData *data);
int32_t Ostrel_FirmwareObject_Handler(void *client, int32_t operation, int32_t objectId, int32_t instanceId,
                                      int32_t resourceId, int32_t resourceInstanceId, uint8_t **value, int32_t *length,
                                      bool *changed);

/* What a test reads of an instance: state, result, phase, and the download
 * parameters that the URI gave (the FTP password stays inside). */
typedef struct Ostrel_FirmwareObjectView {
  int32_t state, result, downloadPhase, protocol;
  char downloadUri[OSTREL_FW_URI_BYTES];
  char pendingUri[OSTREL_FW_URI_BYTES];
  char httpHost[257];
  uint16_t httpPort;
  char httpPath[256];
  uint8_t tls;
  char ftpUrl[256];
  char ftpUser[256];
  uint8_t ftpPasswordSet;
} Ostrel_FirmwareObjectView;
int32_t Ostrel_FirmwareObject_View(void *client, Ostrel_FirmwareObjectView *out);
/* Parses the download URI into the download parameters; 0 or -1. */
int32_t Ostrel_FirmwareObject_ParseDownloadUri(Ostrel_FirmwareObjectData *data);

#ifdef __cplusplus
}
#endif
#endif
