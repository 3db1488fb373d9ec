/*
 * Forwarding seam of the AT engine: commands the engine does not serve and
 * no feature module registered go to the modem's AT parser through a hook.
 *
 * The engine calls the hook on its parser task with one command, rebuilt as
 * a line of its own: "AT" followed by the command exactly as typed, without
 * the terminator (for "AT+CGMI;+CGSN" the hook sees "AT+CGMI", then, after
 * that command's final result, "AT+CGSN"). The hook must not block; it
 * hands the line on and returns. It may also answer at once from inside the
 * hook (the engine takes no lock around the call).
 *
 * The answer comes back through the three calls below, from any task:
 *   at_forward_reply  one information line of the answer (no CR LF);
 *   at_forward_final  the final result that ends the command, as the modem
 *                     printed it, verbose, without CR LF: "OK", "ERROR",
 *                     "+CME ERROR: <n>", "+CMS ERROR: <n>", "NO CARRIER",
 *                     "CONNECT", "BUSY", "NO ANSWER", "NO DIALTONE".
 *                     The engine renders it by the instance's own V, Q and
 *                     +CMEE settings, so the modem side is best kept at V1
 *                     and +CMEE=1: a "+CME ERROR: <n>" or "+CMS ERROR: <n>"
 *                     with a decimal number is rendered again as the
 *                     engine's own error of that number; any other text
 *                     goes out unchanged as a verbose final line.
 *                     A final result for an instance with no forwarded
 *                     command running is dropped.
 *   at_forward_urc    an unsolicited line of the modem for the instance
 *                     (held while a command runs there, as any URC).
 * Lines are copied; the caller keeps its buffers.
 *
 * Until the real forwarding is installed the default hook answers every
 * command with "+CME ERROR: 4" (operation not supported): plain ERROR under
 * +CMEE 0, "+CME ERROR: operation not supported" under +CMEE 2.
 */
#ifndef AT_FORWARD_H
#define AT_FORWARD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Instance 0..4; line NUL-terminated, valid only during the call. */
typedef void (*at_forward_fn)(uint8_t instance, const char *line);

/* Installs the hook; null puts the default hook back. */
void at_forward_set(at_forward_fn fn);
/* The hook in force (never null). */
at_forward_fn at_forward_get(void);

/* Results: 1 accepted, 0 no forwarded command is running on the instance
 * (reply/final) or the line could not be queued, -1 bad instance or null
 * text. */
int32_t at_forward_reply(uint8_t instance, const char *text);
int32_t at_forward_final(uint8_t instance, const char *result);
int32_t at_forward_urc(uint8_t instance, const char *text);

#ifdef __cplusplus
}
#endif
#endif
