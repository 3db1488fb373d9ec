/*
 * Serial channel layer of the AT engine: the AT ports.
 *
 * AT_PORT_TABLE has six AT ports, index 1..6; AT port n serves AT instance
 * n - 1 (AT port 6 has no instance, see ymra_atp.h). Each entry holds the
 * port type of the device the port runs on and the port's echo flag.
 *
 * Port codes (also the port types of AT_PORT_TABLE):
 *   0        none
 *   1, 2     UART ports 0x0101, 0x0102 (serial I/O streams)
 *   3, 4     USB serial ports 0x0201, 0x021B (serial I/O streams)
 *   5..9     virtual serial devices 0..4, the external AT channels (served
 *            by the virtual-serial-device layer, not here)
 *   10..13   multiplexer channels DLCI 1..4 (DLCI = code - 9), reached
 *            through the operations the multiplexer registers with
 *            atport_cmux_register
 *
 * A port owner reports to the instance bound to the code through the data
 * handler bound with HW_ASC_Bind: handler(context, AT instance id) once for
 * every arrival of bytes (the engine's handler, atp_port_event_cb, posts a
 * port event to the parser task).
 *
 * Ownership: every receive ring, transmit queue and stream here belongs to
 * this layer for the whole run. Bytes handed to a write are copied. Ring
 * indices are taken with interrupts masked, because the serial driver
 * delivers from its deferred worker and the guard timers expire in timer
 * context.
 */
#ifndef AT_PORT_H
#define AT_PORT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AT_PORT_COUNT 6u
#define AT_PORT_NONE 0u
#define AT_PORT_CODE_UART1 1u
#define AT_PORT_CODE_UART2 2u
#define AT_PORT_CODE_USB1 3u
#define AT_PORT_CODE_USB2 4u
#define AT_PORT_CODE_VSD0 5u
#define AT_PORT_CODE_VSD4 9u
#define AT_PORT_CODE_DLCI1 10u
#define AT_PORT_CODE_DLCI4 13u
#define AT_PORT_CODE_MAX 13u
#define AT_PORT_CODE_TO_DLCI(code) ((code) - 9u)

/* Receive ring of a serial port and transmit budget, bytes. */
#define AT_PORT_RX_RING_BYTES 4096u
#define AT_PORT_TX_ROOM_BYTES 4096u
/* Packets a serial port's transmit queue holds at most (each write is one). */
#define AT_PORT_TX_ROOM_PACKETS 32u

typedef struct at_port_entry {
  uint8_t port_type;   /* port code of the device, 0 none */
  uint8_t echo;        /* 1: atport_read echoes what it reads */
} at_port_entry;
/* Index 0 is unused so that AT port n is AT_PORT_TABLE[n]. */
extern at_port_entry AT_PORT_TABLE[AT_PORT_COUNT + 1];

/* Data handler of an AT instance: (context, AT instance id). */
typedef void (*at_port_data_handler)(void *context, uint32_t instance);

/* ---- the escape detector of online-data mode ------------------------------ */
/* States: 0 data seen, guard before not yet over; 1 guard over, idle;
 * 2, 3, 4 one, two, three escape characters held. A guard timeout moves
 * 0 -> 1 (sub-state 0), 2 or 3 -> 1 (sub-state 2: the held characters are
 * data after all), 4 -> 1 (sub-state 5: the escape sequence was
 * recognised). */
#define AT_ESC_STATE_DATA 0u
#define AT_ESC_STATE_IDLE 1u
#define AT_ESC_STATE_THREE 4u
#define AT_ESC_SUB_GUARD 0u
#define AT_ESC_SUB_FLUSH 2u
#define AT_ESC_SUB_ESCAPE 5u
#define AT_ESC_DEFAULT_CHAR '+'
#define AT_ESC_DEFAULT_GUARD_MS 1000u

typedef struct at_esc_detector {
  uint8_t enabled;       /* 1: detection on */
  uint8_t esc_char;      /* escape character */
  uint8_t state;         /* AT_ESC_STATE_* (0..4) */
  uint8_t sub;           /* sub-state of the last timeout */
  uint8_t pending;       /* escape characters held back (0..3) */
  uint8_t online;        /* 1 while the channel is in online-data mode */
  uint8_t restart_timer; /* set by a write: (re)start the guard timer */
  uint8_t escaped;       /* set by a timeout that recognised the sequence */
  uint32_t guard_ms;     /* guard time */
} at_esc_detector;

void at_esc_init(at_esc_detector *d, uint8_t esc_char, uint32_t guard_ms);
/* Feeds received bytes: copies to out what is data (held escape characters
 * that turn out to be data come first) and returns the count. out must have
 * room for len + 3 bytes. Sets restart_timer when bytes were seen. */
uint32_t at_esc_feed(at_esc_detector *d, const uint8_t *data, uint32_t len, uint8_t *out);
/* Guard timer expiry: moves the state as above and returns the sub-state.
 * After AT_ESC_SUB_FLUSH the held characters are handed out by the next
 * at_esc_feed or HW_ASC_QueueWrite_OnLineMode (a call with length 0 does). */
uint32_t at_esc_timeout(at_esc_detector *d);

/* ---- receive queues (also used by the multiplexer's channels) ------------- */
typedef struct at_rx_queue {
  uint8_t *buf;
  uint32_t mask;          /* size - 1, size a power of two */
  volatile uint32_t write;
  volatile uint32_t read;
} at_rx_queue;
/* Free octets: (mask - (write - read)) & mask. */
uint32_t HW_ASC_QueueFree(const at_rx_queue *q);
uint32_t HW_ASC_QueueCount(const at_rx_queue *q);
/* Plain writer: octets written (as many as fit). */
uint32_t HW_ASC_QueueWrite(at_rx_queue *q, const uint8_t *data, uint32_t len);
/* Writer of online-data mode: runs the bytes through the escape detector
 * first; octets written. Length 0 hands out held characters after a
 * flushing timeout. */
uint32_t HW_ASC_QueueWrite_OnLineMode(at_rx_queue *q, at_esc_detector *d, const uint8_t *data,
                                      uint32_t len);
uint32_t HW_ASC_QueueRead(at_rx_queue *q, uint8_t *out, uint32_t max);

/* ---- serial layer of port codes 1..4 and 10..13 ---------------------------- */
/* Port events to an event callback (used by the multiplexer's lower port). */
#define HW_ASC_EVENT_RX 0u        /* value: octets received */
#define HW_ASC_EVENT_TX 3u        /* value: octets still waiting */
typedef void (*hw_asc_event_cb)(uint32_t event, uint32_t value);

/* Opens the device of the code (UART: provision + serial I/O stream).
 * 0, or -1 for a code outside 1..4, 10..13 or a device that cannot open. */
int32_t HW_ASC_Init(uint32_t code);
/* Hands the instance's data handler to the code's owner; null unbinds. */
int32_t HW_ASC_Bind(uint32_t code, at_port_data_handler handler, void *context, uint32_t instance);
/* Restarts reception: reports waiting bytes to the bound handler again. */
int32_t HW_ASC_Resume(uint32_t code);
/* Octets read from the receive ring of code 1..4 (no echo). */
int32_t HW_ASC_Read(uint32_t code, uint8_t *buf, uint32_t max);
/* Queues octets for sending; count queued, -1 for a bad port. */
int32_t HW_ASC_Tx(uint32_t code, const uint8_t *data, uint32_t count);
int32_t HW_ASC_TxFree(uint32_t code);
int32_t HW_ASC_TxPending(uint32_t code);
/* A writer gave up on count octets the full queue would not take: they are
 * counted as dropped and the port is marked stalled until a write fits. */
int32_t HW_ASC_TxDrop(uint32_t code, uint32_t count);
/* 1 while the port is marked stalled, 0 else, -1 for a bad code. */
int32_t HW_ASC_TxStalled(uint32_t code);

/* What a serial port (code 1..4) lost and holds: octets received that the
 * full ring dropped, octets written that could not be queued (given up on,
 * short of memory items, or refused at the queue's limits), and what waits
 * in its transmit queue. */
typedef struct atport_serial_stat {
  uint32_t rx_dropped;
  uint32_t tx_dropped;
  uint32_t tx_pending;
  uint32_t tx_packets;
} atport_serial_stat;
/* 0, or -1 for a code outside 1..4 or a null record. */
int32_t atport_serial_stats(uint32_t code, atport_serial_stat *out);
int32_t HW_ASC_RxCount(uint32_t code);
/* Kicks: transmit (1) or receive (0) again. */
int32_t HW_ASC_Kick(uint32_t code, uint32_t tx);
/* While an event callback is set, received bytes go to it (event 0) and not
 * to the bound instance: the multiplexer takes the lower port this way. */
int32_t HW_ASC_SetEventCallback(uint32_t code, hw_asc_event_cb cb);
/* Lines: each 0 clears, 1 sets, 2 leaves. A and B are DSR and CTS. */
int32_t HW_ASC_LineControl(uint32_t code, uint32_t line_a, uint32_t line_b, uint32_t dcd,
                           uint32_t ring);
int32_t HW_ASC_SetFlow(uint32_t code, uint32_t flow);
int32_t HW_ASC_SetParam(uint32_t code, uint32_t param_a, uint32_t param_b);
/* Control request on port type 1..4 by the module API's UART control
 * numbers (ymra_uart.h; set requests take the value in args[0], get
 * requests the address to write); result or -1. Request 3 (the speed
 * query) also saves the port setting (speed, flow control, the
 * parameters); request 2 (the speed set) without an argument restores it. */
int32_t HW_ASC_Ioctl(uint32_t port_type, uint32_t request, uint32_t argc, uintptr_t *args);
#define AT_PORT_REQ_RESTORE 2u
#define AT_PORT_REQ_SAVE 3u

/* ---- multiplexer channels (port codes 10..13) ----------------------------- */
/* The multiplexer registers its channel operations here, so the engine has
 * no link-time dependency on it. Every operation takes DLCI 0..4. */
typedef void (*cmux_event_cb)(uint32_t event, uint32_t value);
typedef void (*cmux_open_cb)(uint32_t instance, uint32_t at_port, uint32_t port_type);
typedef struct atport_cmux_ops {
  int32_t (*write)(uint32_t dlci, const uint8_t *data, uint32_t len, uint32_t drained_wanted);
  int32_t (*tx_free)(uint32_t dlci);
  int32_t (*tx_count)(uint32_t dlci);
  int32_t (*queue_out)(uint32_t dlci, uint8_t *buf, uint32_t max);
  int32_t (*rx_count)(uint32_t dlci);
  int32_t (*ioctl)(uint32_t dlci, uint32_t request, uint32_t argc, uintptr_t *args);
  int32_t (*set_data_callback)(uint32_t dlci, cmux_event_cb cb);
  int32_t (*set_open_callback)(uint32_t dlci, cmux_open_cb cb);
  /* Online data on or off for the channel, with the escape character and
   * the guard time (20 ms units) its escape detector watches for. */
  int32_t (*set_online)(uint32_t dlci, uint32_t on, uint32_t esc_char, uint32_t guard_20ms);
} atport_cmux_ops;
/* Copies the table; null removes it. Channel events the engine handles:
 * 0 receive data (the port's VSD_IT_DATA), 2 escape recognised, 3 transmit
 * progress (VSD_IT_SENT: in online data mode the running command hears
 * it as YMRA_ATP_IND_SENT). */
void atport_cmux_register(const atport_cmux_ops *ops);
#define VSD_IT_DATA 0u
#define CMUX_EVENT_ESCAPE 2u
#define CMUX_EVENT_DTR 4u /* the channel's RTC bit (the host's DTR): value 0 or 4 */
#define VSD_IT_SENT 3u

/* ---- AT ports 1..6 ------------------------------------------------------------ */
/* Binds AT port 1..6 to a port code (0 unbinds): opens the code's device,
 * hands it the instance's handler and records the type. 0, or -1 for a bad
 * port or code, or a device that cannot open. Any other AT port bound to
 * the code is unbound first. */
int32_t atport_bind(uint32_t port, uint32_t code);
/* Reads up to count received bytes, echoing them when the echo flag is set. */
int32_t atport_read(uint32_t port, uint8_t *buf, uint32_t count);
/* The same without echo (the parser echoes by itself). */
int32_t atport_read_raw(uint32_t port, uint8_t *buf, uint32_t count);
int32_t atport_write(uint32_t port, const uint8_t *data, uint32_t count);
/* Sets the port's bit rate once what is written next has been sent (a UART
 * port; others keep their rate). 0, or -1 for a bad port or a rate the
 * serial layer has no code for. */
int32_t atport_set_rate_after_next(uint32_t port, uint32_t bits_per_second);
/* Whether the port's transmitter waits for the host's RTS (the UART's CTS);
 * reception keeps its flow control. 0, or -1 for a port that is not a UART. */
int32_t atport_set_tx_flow(uint32_t port, bool on);
/* The serial port's rate in bits per second and whether its transmitter
 * obeys RTS/CTS; -1 for a port that is not an open serial port. */
int32_t atport_get_setting(uint32_t port, uint32_t *bits_per_second, bool *tx_flow);
union sio_ioctl_param_type;
/* A line command a host gives for UART code 1 or 2 (the modem's host
 * commands): run on the stream the engine holds on that UART; 0, or -1
 * when it holds none. A null param only asks whether it holds one. */
int32_t atport_uart_host_ioctl(uint32_t code, uint32_t cmd, union sio_ioctl_param_type *param);
/* -1 port outside 1..6, -2 no type. */
int32_t atport_rx_count(uint32_t port);
int32_t atport_rx_pending(uint32_t port);
/* Reception resumes: what waits on the port is taken into its instance's
 * data (one coalesced notice, none when nothing waits). 0, or -1 for a port
 * outside 1..6. */
int32_t atport_rx_resume(uint32_t port);
/* 0 while flow control holds the port; -1 port outside 1..6, -2 no type. */
int32_t atport_tx_free(uint32_t port);
int32_t atport_tx_room(uint32_t port);
/* Non-zero when nothing is left to send (also for a port without type). */
int32_t atport_tx_empty(uint32_t port);
/* Discards everything pending; 1 when something was discarded. */
int32_t atp_port_rx_flush(uint32_t port);
/* DCD of the port's device (online-data mode); 0 or -1. */
int32_t atport_set_dcd(uint32_t port, uint32_t on);
/* Online data of a multiplexer channel: its own escape detector watches
 * the host's bytes (S2 character, S12 guard in 20 ms units) and reports a
 * recognised escape as channel event 2. A USB serial port's driver does
 * the same for "+++" with its own guard time (stream mode 1). 0 when the
 * port detects the escape, -1 when the engine itself watches (UART ports,
 * a USB port with another escape character) or the port is off again. */
int32_t atport_set_online(uint32_t port, uint32_t on, uint32_t esc_char, uint32_t guard_20ms);
/* The host's DTR of every port with the line: handler(code, level), 1
 * asserted, 0 dropped, with the port code it changed on. UART1 and UART2
 * (the board's third UART) report every stable change from the
 * control-line task, and their present level when armed; a USB modem port
 * its present level when armed and every change after (the USB stack's
 * task); a multiplexer channel its V.24 RTC bit (the multiplexer's task,
 * through the AT port's event handler; 0 when the channel closes). A
 * serial port is armed when its stream opens and when the handler is set;
 * a USB modem port also gets DSR asserted then. 0, or -1 when UART1 has no
 * DTR line. */
typedef void (*atport_dtr_handler)(uint32_t code, uint32_t level);
int32_t atport_set_dtr_handler(atport_dtr_handler handler);
/* Control call: types 1..4 -> HW_ASC_Ioctl, 10..13 -> the channel's ioctl. */
int32_t atport_ioctl(uint32_t port, uint32_t request, uint32_t argc, uintptr_t *args);

/* Port-configuration variants (rdm_get_portcfg) and their binding tables
 * {port code, AT instance}; see ymra_atp.h for the chosen contents. */
typedef struct at_portcfg_entry {
  uint8_t code;
  uint8_t instance;
} at_portcfg_entry;
/* Applies one entry (binds AT port instance + 1 to the code); 0 or -1. */
int32_t atport_apply_entry(const at_portcfg_entry *entry);
/* Device code an AT port was given by the port configuration (0 none);
 * ymra_atp_restore_portcfg binds the port back to it. */
uint32_t atport_home_code(uint32_t port);
/* Binds the AT ports by the variant; the number of entries applied. */
uint32_t atport_apply_portcfg(uint8_t variant);

#ifdef __cplusplus
}
#endif
#endif
