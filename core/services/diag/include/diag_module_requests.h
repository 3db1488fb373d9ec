/*
 * Diagnostic requests of application modules (0x10096-0x100F9). Words are
 * p0, p1 and the ten argument words a0..a9; every address is in the calling
 * module's memory. Each answers 0, or -1 for a bad pointer, a failed copy or
 * an unknown number.
 *   0x10096 p0 command table (diag_module_table): registered for the
 *           module; a request for one of its rows is copied into the
 *           table's buffer and the dispatcher is called back with (row
 *           handler, buffer, length). The firmware's own tables come
 *           first. Removed with 0x10099 p0 (the same address) or when the
 *           module stops
 *   0x10097 p0: u16 out, the next delayed-response id
 *   0x10098 p0 packet, p1 length: a response packet the module built
 *           (subsystem packets at least 4 bytes, second-version 12; no
 *           other kind)
 *   0x100A6 p0 text, p1 length: a text message (at most 200 bytes kept)
 *   0x100A7 p0 format, a0..a9 arguments: a message formatted here; %s
 *           arguments are texts in the module's memory
 *   0x100B6 p0 log record: submitted whole (the length its header states)
 *   0x100B7/0x100B8 p0 log record, p1 value: sets its length / log code
 *   0x100B9 p0 log record, p1 low and a0 high word: sets its time stamp
 *   0x100BA p0 log code: 0 when enabled, else -1
 *   0x100C6 p0 event id; 0x100C7 p0 id, p1 payload length, a0 payload
 */
#ifndef DIAG_MODULE_REQUESTS_H
#define DIAG_MODULE_REQUESTS_H

#include <stdint.h>

#include "zm_diag_table.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DIAG_MODULE_TEXT_MAX 200u
#define DIAG_MODULE_TABLE_ROWS 16u
#define DIAG_MODULE_CALLBACK_ID 100096u


int32_t diag_module_request(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t a0, uintptr_t a1,
                            uintptr_t a2, uintptr_t a3, uintptr_t a4, uintptr_t a5, uintptr_t a6,
                            uintptr_t a7, uintptr_t a8, uintptr_t a9);
/* Registers the handler for the family's row (PLIX_DIAG_FIRST): 0, or -1. */
int diag_module_requests_register(void);

#ifdef __cplusplus
}
#endif
#endif
