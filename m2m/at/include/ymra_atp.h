/*
 * AT command engine: five AT instances, the parser task with its queue
 * "ATPQueue", commands registered by feature modules on their own AT tasks
 * ("AtpTask%d" with queue "AtpTaskQueue%d"), and the calls through which a
 * command handler reads its parameters, writes information lines and ends
 * the command.
 *
 * How a line is handled. Bytes of an AT port reach the parser task as port
 * events. While the instance has no command running and is in command mode,
 * the parser reads them, echoes them (E1), assembles the line up to S3,
 * honours S5 (backspace), then splits the line into commands and runs them
 * one after the other: a command the engine serves is answered at once; a
 * registered command goes to its module's AT task, whose handler ends it
 * with ymra_atp_release; any other command goes to the forwarding hook
 * (at_forward.h). Unsolicited codes are held while a command runs and sent
 * after its final result. Bytes that arrive while a command runs wait on
 * the port until it ends.
 *
 * Decisions (open points of the design, settled here):
 *  - Defaults V.250: S3 13, S4 10, S5 8, E1, V1, Q0, +CMEE 0; escape
 *    character S2 43 ('+'), escape guard time S12 50 (fiftieths of a
 *    second, 1 s). Settings are per instance and not stored across resets.
 *  - Framing. V1: information text and verbose result codes are
 *    S3 S4 <text> S3 S4. V0: information text is <text> S3 S4, a result
 *    code is its number and S3 (OK 0, CONNECT 1, RING 2, NO CARRIER 3,
 *    ERROR 4, NO DIALTONE 6, BUSY 7, NO ANSWER 8); +CME/+CMS ERROR lines
 *    under V0 are written as information text. Q1 suppresses result codes,
 *    not information text or unsolicited codes. Unsolicited codes are
 *    framed like information text. A msgout text ending in CR/LF loses
 *    that ending before framing.
 *  - Line limit AT_LINE_MAX (1,024 characters after "AT"). A longer line is
 *    discarded whole and answered ERROR when its terminator arrives.
 *  - Line syntax. Control characters other than S3 and S5 and NUL are
 *    dropped on input. Characters before the first "AT" (any case) are
 *    dropped; a line without "AT" gets no answer (V.250). A line of only S3
 *    is ignored. "A/" is not supported (no answer).
 *  - Splitting. The line after "AT" is cut at ';' outside double quotes.
 *    A piece starting with a letter, '&' or 'S' is a run of basic commands
 *    (E0V1, S3=13, &F, D...; D takes the rest of the piece); any other
 *    piece is one extended command (+CMEE=2, #SSLEN?, $GPSP=1). Spaces
 *    outside quotes are dropped. The first failing command ends the line
 *    with its error; later commands are not run.
 *  - Parameters: split at ',' outside quotes, kept as typed (quotes kept),
 *    an omitted parameter is an empty string (never null). At most
 *    AT_PARAM_MAX parameters. The command name in the parsed request is the
 *    name as registered.
 *  - Served by the engine only: AT, E, V, Q, S2, S3, S4, S5, S12, +CMEE.
 *    Everything else (I, Z, &F, &W, &V, D, O, H, +IPR, &K, &D, &C, +CLAC,
 *    ...) is forwarded, one command at a time, as "AT" + the command.
 *    Three forwarded commands also act on the engine when the modem
 *    answers OK: Z and &F put the engine's settings back to the defaults
 *    above (and &D2), &D<n> sets the engine's &D (a value other than 0..2
 *    is refused with ERROR and not forwarded).
 *  - &D (default 2) says what the host dropping DTR on UART1 does to the
 *    instance on that port: 0 nothing; 1 online data goes to command mode
 *    (a modem call: OK, the call stays; a registered command in modes 4/5:
 *    delegation indication 1, as the escape); 2 the call ends (NO CARRIER,
 *    DCD off; also from online command state), for a registered command
 *    in modes 4/5 delegation indication 3. DTR in command mode with no
 *    call does nothing. Only UART1 has the line.
 *  - Data calls of the modem (a forwarded command answered CONNECT) are
 *    carried as at_forward.h describes; their online data uses the escape
 *    detector as a command's online mode does.
 *  - Registration: names are matched without regard to case; registering a
 *    name again replaces the earlier registration. Flag bits are stored
 *    with the command and not interpreted yet (no hidden commands, no
 *    "./clac.txt").
 *  - Input modes: 0 command, 1 prompt ("> "), 4 online data ("CONNECT\r\n",
 *    DCD on), 5 data without text, 6 pending; 2, 3 and 7 are accepted and
 *    behave as 6. In modes 1, 4 and 5 the host's bytes are kept for
 *    ymra_atp_rx and announced to the delegation (indication 0, no data);
 *    in 4 and 5 the escape sequence (S2 three times inside guard times of
 *    S12) gives indication 1; the mode stays until the command releases.
 *    On a USB serial port the driver detects "+++" with its own 900 ms
 *    guard time (stream mode 1) and reports it; the engine watches only
 *    when S2 is another character there.
 *  - Release: kinds -1, 0, 1, 2, 3; any other kind is refused (-1). Kind -1
 *    with code 1 ends with NO CARRIER, with code 2 ends with the text as the
 *    final text, with codes -1 and 0 ends with no result code at all.
 *  - URCs: an instance accepts unsolicited codes when its AT port has a
 *    device. At most AT_URC_MAX codes are held per instance; when full the
 *    oldest is dropped. The flag argument is accepted and ignored.
 *  - Client handles: ymra_atp_init returns 1 on success (0 on failure, no
 *    handle); the instance bitmap and callback are kept. The parser task
 *    starts on the first ymra_atp_init. The system handle (the one
 *    ymra_atp_get_atp_handle gives) is the handle passed to ymra_atp_start.
 *    The handle argument of the per-command calls is not checked.
 *  - Port configuration variants: 0 (and any unknown value) binds AT
 *    instance 0 to UART1 and instance 1 to UART2; 3 binds instance 0 to
 *    UART1, 1 to USB1, 2 to USB2; 8 binds instance 0 to USB1, 1 to UART1;
 *    13 binds instance 0 to UART1 only. Instances 2..4 are otherwise free
 *    for the virtual-serial-device channels and the multiplexer. The tables
 *    are the port switch's (VSD_Port_Table_For_Variant).
 *  - Port binding: the AT-instance port switch (vsd.h) owns which device
 *    each AT port runs on; the engine's atport_bind, the start-up port
 *    configuration and the multiplexer's channel open and close all go
 *    through VSD_Attach, and AT_PORT_TABLE's port types follow the switch.
 *    atport_bind, unlike a bare VSD_Attach, also lets go of the AT port's
 *    earlier device.
 *  - +CMUX is registered by the main task on an AT task of its own
 *    (atcmux_init). AT+CMUX=0 on an AT port whose device is a serial port
 *    answers OK in plain text and then the port carries frames: DLCIs 1..3
 *    run AT instances 0..2 (AT ports 1..3), DLCI 4 carries AT port 6. While
 *    the multiplexer runs, AT+CMUX=... from any AT port gives +CME ERROR 3.
 *    Close-down (CLD or DISC on DLCI 0) puts AT ports 1..3 back on the
 *    devices of the port configuration and the serial port is plain AT
 *    again. In online data on a channel the multiplexer's own escape
 *    detector watches the channel (S2, S12) and reports the escape.
 *    A dial-up port (one the port map gives to the serial data bridge,
 *    such as UART2 outside port configuration 0) is no AT port: its +CMUX
 *    is the modem's, and its frames go to the bridge's multiplexer
 *    (ryx_bridge.h).
 *  - AT port 6 has no AT instance (there are five). A multiplexer DLCI 4
 *    bound to it carries frames but no AT session answers on it.
 *  - Data handed to ymra_atp_data_out_process must come from zelt_malloc:
 *    when no delegation can take it the engine frees it with zelt_free.
 *  - ymra_atp_forward_parser(h, instance, line) is called by a handler
 *    instead of ymra_atp_release: the command goes to the modem (the line
 *    given, or, for null, "AT" + name + form + the parameters as the handler
 *    left them) and the modem's answer ends it. 1 posted; 0 no command of a
 *    handler runs; -1 bad instance or a line above AT_LINE_MAX ("input
 *    command string too long", rebuilt: "request too long").
 *  - Internal AT interface (ATI): firmware code attaches to an AT instance
 *    whose AT port has no device (a specific one, or YMRA_ATI_ANY: the
 *    highest free, so the multiplexer's instances 0..2 stay free) and types
 *    lines into it as a host would; the instance's answer bytes (echo,
 *    information text, result codes, URCs) are kept for ymra_ati_rcv_resp
 *    (8 KiB; when full, new bytes are dropped). Events to the callback:
 *    1 answer bytes arrived, 4 the instance started a command line, 2 it
 *    ended it; called on the parser task, (handle, event, user).
 *  - Easy-AT: easy_at_init opens a parser handle and one AT task and
 *    registers the table; the entry's value is the registration flags.
 */
#ifndef YMRA_ATP_H
#define YMRA_ATP_H

#include <stdint.h>

#include "at_forward.h"
#include "at_port.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AT_INSTANCE_COUNT 5u
#define AT_LINE_MAX 1024u
#define AT_PARAM_MAX 32u
#define AT_URC_MAX 32u
#define AT_RELEASE_TEXT_MAX 60u
#define AT_OUTPUT_MAX 8192u

/* Forms of a parsed command. */
#define YMRA_ATP_CMD_SET 0u
#define YMRA_ATP_CMD_READ 1u
#define YMRA_ATP_CMD_TEST 2u
#define YMRA_ATP_CMD_EXEC 3u
#define YMRA_ATP_CMD_NOPAR 4u

/* Release kinds. */
#define YMRA_ATP_RESULT_SESSION (-1)
#define YMRA_ATP_RESULT_OK 0
#define YMRA_ATP_RESULT_ERROR 1
#define YMRA_ATP_RESULT_CME 2
#define YMRA_ATP_RESULT_CMS 3

/* Input modes. */
#define YMRA_ATP_MODE_COMMAND 0u
#define YMRA_ATP_MODE_PROMPT 1u
#define YMRA_ATP_MODE_ONLINE 4u
#define YMRA_ATP_MODE_DATA 5u
#define YMRA_ATP_MODE_PENDING 6u
#define YMRA_ATP_MODE_MAX 7u

/* Delegation indications. SENT: in online or data mode, the port's
 * transmit queue fell below its low mark or ran empty (there is room to
 * write). */
#define YMRA_ATP_IND_DATA 0u
#define YMRA_ATP_IND_ESCAPE 1u
#define YMRA_ATP_IND_SENT 2u
#define YMRA_ATP_IND_CLOSE 3u

/* The parsed request of the command running on an instance. The handler
 * may edit the parameter strings in place (within their length). */
typedef struct ymra_atp_request_t {
  const char *name;
  uint8_t type;      /* YMRA_ATP_CMD_* */
  uint16_t count;
  char **params;
} ymra_atp_request_t;

typedef struct ymra_atp_client *ymra_atp_handle_t;
typedef struct atptask *atptask_handle_t;

typedef void (*ymra_atp_handler_t)(ymra_atp_handle_t h, uint8_t instance);
typedef void (*ymra_atp_delegation_t)(ymra_atp_handle_t h, uint8_t instance, uint8_t indication,
                                      void *data);
/* Client callback: kept, not called yet. */
typedef void (*ymra_atp_client_cb_t)(ymra_atp_handle_t h, uint32_t event, void *user);

/* The record of one AT instance; its layout is the engine's own. */
typedef struct YMRA_ATP_INSTANCE YMRA_ATP_INSTANCE;

/* ---- client handles ---------------------------------------------------- */
int32_t ymra_atp_init(ymra_atp_handle_t *out, uint32_t instance_bitmap, ymra_atp_client_cb_t cb,
                      void *user);
int32_t ymra_atp_deinit(ymra_atp_handle_t h);
/* Binds the AT ports by the port configuration and makes h the system
 * handle; 1, or 0 for a null handle. */
int32_t ymra_atp_start(ymra_atp_handle_t h);
int32_t ymra_atp_get_atp_handle(ymra_atp_handle_t *out);

/* ---- AT tasks and registration -------------------------------------------- */
int32_t atptask_init(atptask_handle_t *out, uint32_t priority, uint32_t stack_size);
int32_t atptask_register(ymra_atp_handle_t h, const char *name, uint32_t flags,
                         ymra_atp_handler_t handler, ymra_atp_delegation_t delegation,
                         atptask_handle_t task);

/* ---- running a command ---------------------------------------------------- */
int32_t ymra_atp_get_input_data(ymra_atp_handle_t h, uint8_t instance,
                                ymra_atp_request_t **out);
int32_t ymra_atp_msgout(ymra_atp_handle_t h, uint8_t instance, const char *text);
int32_t ymra_atp_release(ymra_atp_handle_t h, uint8_t instance, int32_t kind, int32_t code,
                         const char *text);
int32_t ymra_atp_change_input_mode(ymra_atp_handle_t h, uint8_t instance, uint32_t mode);
int32_t ymra_atp_get_input_mode(ymra_atp_handle_t h, uint8_t instance, uint32_t *mode);
int32_t ymra_atp_rx(ymra_atp_handle_t h, uint8_t instance, uint8_t *buf, int32_t len);
int32_t ymra_atp_tx(ymra_atp_handle_t h, uint8_t instance, const uint8_t *data, int32_t len);
int32_t ymra_atp_data_out_process(ymra_atp_handle_t h, uint8_t instance, void *data,
                                  uint32_t len);

/* ---- unsolicited result codes ------------------------------------------- */
int32_t ymra_atp_unsolicited_add(uint8_t instance, const char *text, uint32_t flag);
int32_t at_instance_call(ymra_atp_handle_t h, uint8_t instance, const char *text, uint32_t flag);
int32_t ymra_atp_unsolicited_broadcast(ymra_atp_handle_t h, const char *text, uint32_t flag);

/* ---- instances and ports --------------------------------------------------- */
/* AT port index and flow-control setting of an instance; 0, or -1 when the
 * instance does not exist or has no port. */
int32_t ymra_atp_get_instance(uint8_t instance, uint8_t *at_port, uint8_t *flow);
/* Puts AT instances 0..count-1 back on the devices they had before the
 * multiplexer started, restores their saved port setting and the flow
 * setting; 1, or 0 when a binding failed ("VSD Attach fail"). */
int32_t ymra_atp_restore_portcfg(uint32_t count, uint32_t flow);
/* Guard-timer expiry and port-event entry of an instance (ids 0..4). */
void atp_port_event_cb(void *context, uint32_t instance);

/* Passes the running command of a handler on to the modem (see above). */
int32_t ymra_atp_forward_parser(ymra_atp_handle_t h, uint8_t instance, const char *line);

/* ---- internal AT interface ------------------------------------------------ */
#define YMRA_ATI_ANY 0xFFFFBEEFu
#define YMRA_ATI_EVENT_DATA 1u
#define YMRA_ATI_EVENT_IDLE 2u
#define YMRA_ATI_EVENT_BUSY 4u
#define YMRA_ATI_RESP_MAX 8192u
typedef struct ymra_ati *ymra_ati_handle_t;
typedef void (*ymra_ati_cb_t)(ymra_ati_handle_t h, uint32_t event, void *user);
/* 1 and a handle when attached; 0 no free instance (or that instance is
 * taken), -1 bad arguments or the engine not started. */
int32_t ymra_ati_init(ymra_ati_handle_t *out, uint32_t instance, ymra_ati_cb_t cb, void *user);
/* Detaches and frees; 1, or -1 for an unknown handle. */
int32_t ymra_ati_deinit(ymra_ati_handle_t h);
/* Bytes as typed (a line ends with S3); 1 accepted, 0 no room, -1 bad
 * arguments. */
int32_t ymra_ati_send_cmd(ymra_ati_handle_t h, const uint8_t *bytes, uint32_t len);
/* Answer bytes taken: the count, 0 none, -1 bad arguments. */
int32_t ymra_ati_rcv_resp(ymra_ati_handle_t h, uint8_t *buf, uint32_t size);
/* The AT instance the interface is attached to, -1 for a bad handle. */
int32_t ymra_ati_instance(ymra_ati_handle_t h);

/* ---- easy-AT ---------------------------------------------------------------- */
typedef struct easy_at_entry {
  const char *name;
  uint32_t value;               /* registration flags */
  ymra_atp_handler_t handler;
} easy_at_entry;
typedef struct easy_at_cmd_ref {
  ymra_atp_handle_t atHandle;
  uint8_t instance;
} easy_at_cmd_ref;
/* The instance's parser handle, or null when a step failed. */
ymra_atp_handle_t easy_at_init(const char *name, const easy_at_entry *table, uint32_t count);
/* Ends the command with +CME ERROR code (text or null); ymra_atp_release's
 * result. */
int32_t easy_at_send_cme_error(ymra_atp_handle_t h, const easy_at_cmd_ref *ref, int32_t code,
                               const char *text);

/* Verbose text of a +CME ERROR number, null when the table has none. */
const char *atp_cme_error_text(int32_t code);

#ifdef __cplusplus
}
#endif
#endif
