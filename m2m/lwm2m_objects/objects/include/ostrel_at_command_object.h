/*
 * Object 33206 "Ostrel AT Command": a server writes an AT command line
 * (resource 0), executes Run (4), and reads the status (2, "IDLE",
 * "RUNNING" or "TIMEOUT") and the answer (1, up to 24 pieces of 255
 * bytes). The line goes to the AT engine through the internal AT interface
 * of the agent task as if a host had typed it; only one command per
 * write: a line holding ";" or any control character (CR, LF, ...) is
 * refused, so that nothing can smuggle a second command into the parser.
 */
#ifndef OSTREL_AT_COMMAND_OBJECT_H
#define OSTREL_AT_COMMAND_OBJECT_H

#include <stdbool.h>
#include <stdint.h>

#include "ymra_atp.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OSTREL_ATCMD_PIECES 24u
#define OSTREL_ATCMD_PIECE_BYTES 255u
#define OSTREL_ATCMD_CHUNK_BYTES 6144u
/* A command still running after this long reads TIMEOUT and no longer
 * holds the object (a new command may be written and run). */
#define OSTREL_ATCMD_TIMEOUT_MS 180000u

void Ostrel_AtCommandObject_Define(void *client);
/* The time-out setting (0: the default). */
void Ostrel_AtCommandObject_SetTimeout(uint32_t ms);
int32_t Ostrel_AtCommandObject_Init(void *client, uint16_t objectId);
int32_t Ostrel_AtCommandObject_Handler(void *client, int32_t operation, int32_t objectId, int32_t instanceId,
                                       int32_t resourceId, int32_t resourceInstanceId, uint8_t **value, int32_t *length,
                                       bool *changed);
/* 0 sent, -1 skipped or failed. */
int32_t ostrel_atcommand_send_cmd(void *client, uint16_t instanceId);
/* Drops everything pending on the interface; 0, -1. */
int32_t ostrel_atcommand_flush_ati(ymra_ati_handle_t ati);
void Ostrel_AtCommandObject_AtiCallback(ymra_ati_handle_t ati, uint32_t event, void *user);

#ifdef __cplusplus
}
#endif
#endif
