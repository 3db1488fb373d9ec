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
 *   at_forward_prompt the modem prompted "> " for the command's text
 *                     (+CMGS, +CMGW): the host gets "\r\n> " after the
 *                     answer's lines so far, and what it types next, up
 *                     to and with the Ctrl-Z that sends the text or the
 *                     ESC that cancels it, goes as typed (echoed by the
 *                     instance's E) to the session's prompt function; the
 *                     command then waits for its final result as before.
 * Lines are copied; the caller keeps its buffers.
 *
 * Until the real forwarding is installed the default hook answers every
 * command with "+CME ERROR: 4" (operation not supported): plain ERROR under
 * +CMEE 0, "+CME ERROR: operation not supported" under +CMEE 2.
 *
 * Data calls. A forwarded command whose final result is "CONNECT" (or
 * "CONNECT <text>") puts the instance in online data for the modem's call:
 * DCD goes on at the host's port, the rest of the command line is dropped,
 * the host's bytes go to the session's data function (escape characters
 * held by the escape detector until the guard times decide) and the
 * modem's bytes given to at_forward_online_rx go to the host unchanged.
 * The call stays the instance's until the modem reports its carrier gone
 * (at_forward_carrier 0) or the engine ends it. Leaving online data:
 *   - the escape sequence, or DTR dropped under &D1: the session's escape
 *     function is called (the modem is to go to online command state and
 *     keep the call), the host gets OK and the port is in command mode
 *     with DCD still on; a forwarded "ATO" answered CONNECT goes back;
 *   - DTR dropped under &D2 (also in online command state): the session's
 *     hangup function is called, DCD goes off and the host gets NO CARRIER;
 *   - carrier lost: DCD goes off; in online data the host gets NO CARRIER.
 * The session functions run on the parser task and must not block.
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
int32_t at_forward_prompt(uint8_t instance);

/* ---- data calls ---------------------------------------------------------- */
typedef struct at_forward_session_ops {
  /* Host bytes of online data for the modem: the count taken. What is not
   * taken waits in the engine, which reads no more from the host (its port
   * then holds the host back) until the session calls
   * at_forward_online_resume. */
  uint32_t (*data)(uint8_t instance, const uint8_t *data, uint32_t len);
  /* The host left online data; the call stays up. */
  void (*escape)(uint8_t instance);
  /* The host ended the call. */
  void (*hangup)(uint8_t instance);
  /* The engine wrote modem bytes out of its ring to the host: there is room
   * for more (at_forward_online_room). May be null. */
  void (*room)(uint8_t instance);
  /* Host text at the modem's prompt, for the modem: the count taken. May be
   * null (the text is lost). */
  uint32_t (*prompt)(uint8_t instance, const uint8_t *data, uint32_t len);
} at_forward_session_ops;
/* Copies the table; null removes it (online data then goes nowhere). */
void at_forward_set_session(const at_forward_session_ops *ops);
/* Modem bytes for the host while the instance is in online data for a
 * call: the count taken (the rest does not fit the instance's ring now);
 * 0 when the instance is not in online data, -1 bad instance or data. */
int32_t at_forward_online_rx(uint8_t instance, const uint8_t *data, uint32_t len);
/* Free octets of the instance's ring for the modem's bytes: what
 * at_forward_online_rx takes now in full; 0 when not in online data. */
int32_t at_forward_online_room(uint8_t instance);
/* The session takes host bytes again: the engine sends what waits and
 * reads on. 1, 0 not in online data, -1 bad instance. */
int32_t at_forward_online_resume(uint8_t instance);
/* The modem's carrier for the instance's call: 0 ends the call. 1, or -1
 * for a bad instance. */
int32_t at_forward_carrier(uint8_t instance, uint32_t on);
/* The modem's ring indicator for the instance: set on the RING line of the
 * instance's host port (UART and USB ports; a multiplexer channel has none
 * here). 1 set, 0 no such line, -1 bad instance. */
int32_t at_forward_ring(uint8_t instance, uint32_t on);

#ifdef __cplusplus
}
#endif
#endif
