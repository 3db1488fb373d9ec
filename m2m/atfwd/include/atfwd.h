/*
 * AT forwarding towards the modem's AT parser, and the forwarding daemon's
 * small memory and list routines.
 *
 * Path: the AT engine's forwarding hook (at_forward.h) writes the command
 * line, ended by CR, into the engine's end of virtual serial device i for
 * AT instance i (m2m_vsd.h). The port map gives the device's serial port
 * (0x1C00 + i) to the dial-up service at start-up, so the serial data
 * bridge holds it as record i and joins it to modem data port 0x401,
 * 0x415, 0x40B, 0x40C or 0x40D over the G-Link serial bridge. The modem's
 * answer comes back as bytes on the device; they are cut into lines: a
 * final result ends the running command (at_forward_final), other lines
 * are information lines while a command runs (at_forward_reply) and
 * unsolicited codes otherwise (at_forward_urc). The modem sends its own
 * URCs only after a command's final result, so the two never interleave
 * inside an answer.
 *
 * Lines: the instance's DTR towards the modem is the device's injected DTR
 * (up from the first command on); the modem's carrier and ring reach the
 * device as the bridge's line commands, which the device offers to this
 * side (carrier off ends a call, at_forward_carrier; ring goes to the
 * host's port, at_forward_ring).
 *
 * The device's end is taken on the first command of each instance: the
 * bridge must have opened the device by then (it does at start-up); until
 * it has, commands end with ERROR.
 *
 * Data calls: a final result CONNECT turns the device to online data: the
 * modem's bytes go to the engine unchanged (at_forward_online_rx) and the
 * host's come back through the engine's session functions, which this
 * file installs with the hook. The modem's carrier going off ends the call
 * (at_forward_carrier 0). The host's escape (or DTR under &D1) drops the
 * instance's DTR towards the modem, which takes the call to online command
 * state and answers OK; the modem's bytes up to that OK are dropped, and
 * DTR goes up again. Hanging up (DTR under &D2) does the same and then
 * sends ATH, whose answer is not the host's.
 */
#ifndef ATFWD_H
#define ATFWD_H

#include <stddef.h>
#include <stdint.h>

#include "ymra_atp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Start-up task "atfwd_daemon": installs the forwarding hook, attaches the
 * virtual serial devices at start-up (unsolicited codes reach the host
 * before any command), makes the engine calls of the modem's line changes
 * and ends forwarded commands that ran out of time. */
void atfwd_daemon_task(uintptr_t arg);
/* Installs the forwarding hook (the daemon does it; tests may too). */
void atfwd_forward_install(void);
/* The hook itself. */
void atfwd_forward_line(uint8_t instance, const char *line);
/* The longest line forwarded; longer ones are refused with ERROR. */
#define ATFWD_MAX_LINE AT_LINE_MAX
#define ATFWD_INSTANCES AT_INSTANCE_COUNT
/* A forwarded command the modem does not answer within its time-out ends
 * with ERROR and the instance is back in command state. Each command has
 * its own (atfwd_timeouts.cpp: seconds for what the modem answers from its
 * memory or the SIM, minutes for what waits for the network); this is the
 * default, for every command the table does not name. */
#define ATFWD_COMMAND_TIMEOUT_MS (5u * 60u * 1000u)
/* The time-out of the command line's (first) command, in ms. */
uint32_t atfwd_command_timeout_ms(const char *line);
/* Sets one time-out in ms for every command (0: back to the table), for
 * tests and tools. */
void atfwd_set_command_timeout(uint32_t ms);
/* Ends every forwarded command older than its time-out at counter time now
 * (ERROR to the engine); returns how many still run. The daemon calls it. */
uint32_t atfwd_forward_expire(uint64_t now);

/* ---- the daemon's routines ------------------------------------------------ */
/* Command record of the daemon's lists: next, key, the daemon's fields,
 * payload (must be null, already released, when the record is freed). */
typedef struct atfwd_cmd_record {
  struct atfwd_cmd_record *next;
  uint16_t key;
  uint32_t fields[4];
  void *payload;
} atfwd_cmd_record;

#define ATFWD_QUOTED_MIN 3u
#define ATFWD_QUOTED_MAX 512u

void *atfwd_zalloc(size_t size, uint32_t line);
/* The text between its enclosing quotes as a new heap string (caller frees
 * with atfwd_free_ptr); the caller's closing quote becomes a NUL. Null for
 * a null text, a text shorter than 3 or longer than 512 characters, or one
 * not enclosed in double quotes. */
char *atfwd_copy_quoted(char *text);
atfwd_cmd_record *atfwd_list_append(atfwd_cmd_record *list, atfwd_cmd_record *record);
void atfwd_free_ptr(void **ptr, uint32_t line);
void atfwd_free_list(atfwd_cmd_record *first);
int atfwd_ext_hook_a(void *event);
int atfwd_ext_hook_b(void *event);
int atfwd_ext_hook_c(uintptr_t word);

/* Debug messages the routines sent (tests): count since start. */
uint32_t atfwd_debug_count(void);

#ifdef __cplusplus
}
#endif
#endif
