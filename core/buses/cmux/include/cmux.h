/*
 * 27.010 multiplexer (basic option), module side as responder.
 *
 * The host starts it with AT+CMUX on an AT port whose device is a serial
 * port (AT port types 1 to 4). From then on that port, the lower port,
 * carries only frames. DLCI 0 is the control channel; DLCIs 1 to 4 are data
 * channels, each bound to one AT port of the AT engine (DLCI 1..3 -> AT
 * ports 1..3, channel port types 10..12; DLCI 4 -> AT port 6, type 13), so
 * that an AT instance runs on a channel as it would on a serial port.
 *
 * All frame work runs in the task "CMUX_Main". The AT engine reaches a
 * channel through the calls below (write, counts, lines, control requests)
 * and gives the multiplexer its lower port and its own services through
 * CMUX_SetLowerPortOps (cmux_lower_port_ops): the multiplexer never calls
 * the AT engine's serial layer by name, so it builds and is tested without
 * it.
 *
 * Results: calls taking a DLCI refuse any value outside 0 to 4 with -1.
 */
#ifndef CMUX_H
#define CMUX_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CMUX_MAX_DLCI 4           /* DLCIs 0..4 have records */
#define CMUX_DLC_COUNT 5
#define CMUX_N1_MAX 1500
#define CMUX_N1_INITIAL 122       /* before any start */
#define CMUX_N1_DEFAULT 127       /* AT+CMUX without N1 */
#define CMUX_TX_RING_BYTES 2048

/* Multiplexer states. */
#define CMUX_STATE_INACTIVE 0
#define CMUX_STATE_STARTED 1      /* waiting for the host's first SABM */
#define CMUX_STATE_RUNNING 2

/* Events passed to a DLC's event callback (event, value). */
#define CMUX_EV_RX_DATA 0         /* value: octets waiting in the receive ring */
#define CMUX_EV_TX_DRAINED 1      /* transmit ring drained (the writer asked) */
#define CMUX_EV_BREAK 2           /* break in an MSC, or escape detected */
#define CMUX_EV_TX_SPACE 3        /* transmit space again / lower-port progress */
#define CMUX_EV_DTR 4             /* value: new RTC bit (0 or 4); 0 on close */
#define CMUX_EV_RX_FLAG 5         /* the receive writer's second flag */

/* V.24 signal octet of an MSC. */
#define CMUX_V24_EA 0x01u
#define CMUX_V24_FC 0x02u
#define CMUX_V24_RTC 0x04u        /* host: DTR; module: DSR */
#define CMUX_V24_RTR 0x08u        /* host: RTS; module: CTS */
#define CMUX_V24_IC 0x40u         /* module: RING */
#define CMUX_V24_DV 0x80u         /* module: DCD */

/* Channel control requests of CMux_Ioctl (the AT engine's UART/USB control
 * numbers); every other request goes to the lower port. */
#define CMUX_IOCTL_GET_RTS 25
#define CMUX_IOCTL_GET_DTR 26
#define CMUX_IOCTL_SET_CTS 27
#define CMUX_IOCTL_SET_DSR 28
#define CMUX_IOCTL_SET_DCD 29
#define CMUX_IOCTL_SET_RI 30

/* A DLC's event callback, and its open callback (instance, AT port, port
 * type), as the AT engine sets them. */
typedef int (*cmux_event_cb_type)(int event, int value);
typedef void (*cmux_open_cb_type)(int instance, int at_port, int port_type);

/* What the multiplexer needs of the AT engine: its lower port (by port type
 * 1 to 4, the serial layer's HW_ASC calls) and two of its services. Every
 * field may be null; a null lower-port call acts as a port that always has
 * room, holds nothing and drops what it is given. The table is copied. */
typedef struct cmux_lower_port_ops {
  /* AT port type (1..4 serial, 10..13 channels) of an AT port 1..6, or 0. */
  int (*at_port_type)(int at_port);
  int (*read)(int port, uint8_t *buf, int max);           /* octets read */
  int (*write)(int port, const uint8_t *data, int count); /* octets queued */
  int (*tx_free)(int port);                               /* -1 bad port */
  int (*tx_pending)(int port);                            /* -1 bad port */
  void (*tx_kick)(int port);
  void (*rx_resume)(int port);
  /* Event callback of the port: (event, value), 0 receive + count, 3 tx. */
  int (*set_event_cb)(int port, int (*cb)(int event, int value));
  /* Lines: each 0 or 1 sets, 2 leaves; 0 or negative. */
  int (*line_control)(int port, int line_a, int line_b, int dcd, int ring);
  int (*set_flow)(int port, int flow);
  int (*set_params)(int port, int a, int b);
  /* Control request on a serial port type 1..4 (HW_ASC_Ioctl). */
  int (*port_ioctl)(int port_type, int request, int argc, uintptr_t *args);
  /* Puts AT instances 0..count-1 back on their devices (close-down). */
  int (*restore_portcfg)(int count, int flow);
} cmux_lower_port_ops;

void CMUX_SetLowerPortOps(const cmux_lower_port_ops *ops);

/* ---- start and state ----------------------------------------------------- */
/* 1 when started, 0 when the multiplexer is not inactive (or the AT port's
 * device is not a serial port). The mode is recorded; only 0 exists. */
int CMUX_Start(int mode, int flow, int at_port);
bool CMUX_IsActive(void);
int CMUX_GetState(void);
int CMUX_GetN1(void);
int CMUX_SetN1(int n);     /* 0, or -1 outside 1..1500 */

/* ---- the AT engine's side of a channel ----------------------------------- */
/* Octets accepted into the DLC's 2,048-octet transmit ring (the length
 * itself when the DLC is not active), -1 for a bad DLCI or null data. */
int CMUX_Write(int dlci, const void *data, int len, int drained_wanted);
/* 2048 when not active, else 2047 minus the octets waiting; -1 bad DLCI. */
int CMUX_TxFree(int dlci);
int CMUX_SetDataCallback(int dlci, cmux_event_cb_type fn);   /* 0 */
int CMUX_SetOpenCallback(int dlci, cmux_open_cb_type fn);    /* 0 */
int CMUX_TxKick(void);     /* 0, or -1 when the message cannot be posted */
/* Octets copied out of the receive ring (arms the receive indication). */
int CMUX_QueueOut(int dlci, void *buf, int max);
int CMUX_RxQueueCount(int dlci);
int CMUX_TxQueueCount(int dlci);
int CMUX_GetLines(int dlci, int *dtr, int *rts);
int CMUX_SetLines(int dlci, int cts, int dsr, int dcd, int ring);
/* args: argc words; requests 25, 26 take an int* in args[0], 27..30 a value. */
int CMux_Ioctl(int dlci, int request, int argc, uintptr_t *args);

/* Escape detection of online-data mode ("+++" with guard times), per DLC.
 * Set-up (enable 1 creates the guard timer "CmxT<n>", 0 deletes it) -> 0;
 * configuration: character when below 255, guard time in 20 ms units when
 * not 0, detection on for mode 0 and off for modes 1 and 2 -> 0. */
int CMUX_EscapeSetup(int dlci, int enable);
int CMUX_EscapeConfig(int dlci, int esc_char, int guard_20ms, int mode);
/* The AT engine marks a DLC in online-data mode (its input is data and the
 * escape detector watches it) or back in command mode. */
int CMUX_SetOnlineData(int dlci, int on);
/* Expiry of a DLC's escape guard timer. */
void CMUX_EscapeTimeout(uintptr_t timer_arg, int dlci);
/* Channel parameters: mode when not 0, flow-control setting unless 9,
 * always-notify flag. */
int CMUX_SetChannelParams(int dlci, int mode, int flow, int always_notify);

/* The lower port's event callback (registered at start). */
int CMUX_LowerPortEvent(int event, int value);

/* ---- low power -------------------------------------------------------------- */
/* The module API's low-power handle, which the power-saving service
 * installs: 0 with the current low-power mode, -1 when no handle can be
 * opened (the handle is opened and closed around each query). */
typedef int (*cmux_low_power_mode_fn)(uint32_t *mode);
void CMUX_SetLowPowerModeQuery(cmux_low_power_mode_fn fn);
/* Run on each transmit progress of the lower port: in low-power mode 1 the
 * multiplexer is busy while any DLC 1..3 holds transmit data or signals
 * RING (IC) in its V.24 octet, and a busy multiplexer does not pass the
 * progress on to its channels. Without a handle the flag stays as it was
 * ("low power init Failed", once until a query works again). */
#define CMUX_LOW_POWER_MODE_SLEEP 1u
void CMUX_LowPowerCheck(void);
int CMUX_LowPowerBusy(void);
/* Names of the DLCs' escape guard timers: "CmxT0".."CmxT4". */
const char *CMUX_GuardTimerName(int dlci);

/* ---- AT+CMUX -------------------------------------------------------------- */
/* Outcome of the command, decided without the AT engine so that the engine's
 * handler (atcmux_callback) only moves parameters and results. */
#define CMUX_AT_FORM_SET 0
#define CMUX_AT_FORM_READ 1
#define CMUX_AT_FORM_TEST 2
typedef struct cmux_at_result {
  int ok;                  /* 1: OK; 0: CME error cme */
  int cme;                 /* CME error number when not ok */
  char line[48];           /* information line before OK, "" for none */
} cmux_at_result;
/* save_port_setting(at_port) is the AT-port control request 3 of the
 * engine, called right before the start; may be null. */
void cmux_at_execute(int form, int count, const char *const *params, int flow, int at_port,
                     int (*save_port_setting)(int at_port), cmux_at_result *out);

/* ---- tests and diagnostics ------------------------------------------------ */
typedef struct cmux_dlc_info {
  uint8_t active, local_v24, peer_v24, last_sent_v24, msc_pending, flow;
  uint16_t rx_count, tx_count;
} cmux_dlc_info;
int CMUX_GetDlcInfo(int dlci, cmux_dlc_info *out);   /* 0, -1 bad DLCI */
/* Frame check sequence of a header (or body) as the frames carry it. */
uint8_t cmux_fcs(const uint8_t *data, int len);

#ifdef __cplusplus
}
#endif
#endif
