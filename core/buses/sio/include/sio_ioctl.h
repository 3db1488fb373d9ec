/*
 * Ioctl commands shared by every serial driver and every caller.
 *
 * The service forwards the number and the argument pointer to the driver of
 * the stream's port without looking at either; a driver acts on the commands
 * it knows and ignores (or reports with a debug message) the others. No
 * command returns a status through sio_ioctl: results come back through the
 * argument. The module is the data-circuit side of the line: it drives DCD,
 * RI and DSR towards the host and reads the host's DTR and RTS.
 */
#ifndef SIO_IOCTL_H
#define SIO_IOCTL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct sio_open_type;

typedef uint32_t sio_ioctl_cmd_type;

#define SIO_IOCTL_DCD_ON 0u
#define SIO_IOCTL_DCD_OFF 1u
#define SIO_IOCTL_GET_DCD 2u
#define SIO_IOCTL_RI_ON 3u
#define SIO_IOCTL_RI_OFF 4u
#define SIO_IOCTL_GET_RI 5u
#define SIO_IOCTL_DTR_CB_ON 6u
#define SIO_IOCTL_DTR_CB_OFF 7u
#define SIO_IOCTL_RX_FLOW_ON 8u
#define SIO_IOCTL_RX_FLOW_OFF 9u
#define SIO_IOCTL_DSR_ON 10u
#define SIO_IOCTL_DSR_OFF 11u
#define SIO_IOCTL_GET_DTR 12u
#define SIO_IOCTL_GET_RTS 13u
#define SIO_IOCTL_SET_FLOW 14u
#define SIO_IOCTL_GET_FLOW 15u
#define SIO_IOCTL_CLEAR_MODE 16u
#define SIO_IOCTL_SET_ESC_CB 17u
#define SIO_IOCTL_SET_PKT_CB 18u
#define SIO_IOCTL_SET_RATE 20u
#define SIO_IOCTL_SET_RATE_NOW 21u
#define SIO_IOCTL_FLUSH_TX 22u
#define SIO_IOCTL_SET_MODE 23u
#define SIO_IOCTL_GET_RX_BUFFER_SIZE 25u /* word out: the receive-buffer size */
#define SIO_IOCTL_SET_RX_BUFFER_SIZE 26u /* word: the requested size */
#define SIO_IOCTL_GET_CLIENT_WORD 27u    /* word out: what the client stored */
#define SIO_IOCTL_SET_CLIENT_WORD 28u    /* word: kept for the client */
#define SIO_IOCTL_DTR_EVT_ON 33u
#define SIO_IOCTL_DTR_EVT_OFF 34u
#define SIO_IOCTL_DCD_EVT_ON 35u
#define SIO_IOCTL_DCD_EVT_OFF 36u
#define SIO_IOCTL_RI_EVT_ON 37u
#define SIO_IOCTL_RI_EVT_OFF 38u
#define SIO_IOCTL_SET_LOOPBACK 62u
#define SIO_IOCTL_SET_USB_ATTACH_CB 80u
#define SIO_IOCTL_GET_USB_ATTACHED 81u
#define SIO_IOCTL_DTR_GPIO_SET 83u
#define SIO_IOCTL_DTR_GPIO_CLEAR 84u
#define SIO_IOCTL_USB_DTR_FORCE 85u      /* act as if the USB host had set DTR */
#define SIO_IOCTL_RI_GPIO_SET 86u
#define SIO_IOCTL_RI_GPIO_CLEAR 87u
#define SIO_IOCTL_DCD_GPIO_SET 88u
#define SIO_IOCTL_DCD_GPIO_CLEAR 89u
#define SIO_IOCTL_SET_USB_LINE_FLAG 90u
#define SIO_IOCTL_CLR_USB_ATTACH_CB 91u    /* removes the callback SET_USB_ATTACH_CB added */

/* The UART driver's own commands. */
#define SIO_IOCTL_UART_POWER_DOWN 44u
#define SIO_IOCTL_UART_POWER_UP 45u
#define SIO_IOCTL_UART_BREAK_ON 46u
#define SIO_IOCTL_UART_BREAK_OFF 47u
#define SIO_IOCTL_UART_LINE_EVENT_CB 48u
#define SIO_IOCTL_UART_GET_LINE_STATE 49u
#define SIO_IOCTL_UART_SET_INACTIVITY 59u
#define SIO_IOCTL_UART_GET_POWER 61u
#define SIO_IOCTL_UART_CANCEL_FLUSH 66u
#define SIO_IOCTL_UART_PURGE_TX 67u
#define SIO_IOCTL_UART_GET_RATE 79u
#define SIO_IOCTL_UART_CTS_EVENT_CB 82u

/* Highest shared command number. */
#define SIO_IOCTL_MAX_CMD 91u

/* Flow-control methods callers use; the UART driver gives the others
 * (0 keeps the current method, 4 is its start-up value). */
#define SIO_FCTL_KEEP 0u
#define SIO_FCTL_OFF 1u
#define SIO_FCTL_BEST 4u
#define SIO_CTSRFR_FCTL 8u      /* hardware flow control on RTS/CTS */
#define SIO_FCTL_NOT_OPEN 7u    /* what GET_FLOW reports for a side that is not open */

/* Rates of SET_RATE / SET_RATE_NOW at or above this are refused. */
#define SIO_IOCTL_RATE_LIMIT 32767u

typedef void (*sio_ioctl_callback_type)(void);               /* DTR_CB_ON, ESC, PKT, FLUSH_TX */
typedef void (*sio_ioctl_data_callback_type)(void *data);    /* *_EVT_ON */
typedef void (*sio_ioctl_event_callback_type)(uint32_t event); /* UART line / CTS events */
typedef void (*sio_ioctl_usb_attach_callback_type)(uint32_t id, uint8_t attached);

/* The argument of a command: the form each command reads is named beside
 * its member. Callers of a command without argument pass a zeroed record. */
typedef union sio_ioctl_param_type {
  uint32_t word;                          /* none; GPIO index (83..89); inactivity ms (59) */
  uint8_t byte;                           /* on/off (62, 90) */
  uint8_t *out_byte;                      /* address of a byte the driver writes 1 or 0 to */
  sio_ioctl_callback_type callback;       /* null clears */
  struct {
    sio_ioctl_data_callback_type cb;
    void *data;                           /* handed back to cb */
  } cb_with_data;
  struct {
    uint8_t tx_flow;
    uint8_t rx_flow;
  } flow;                                 /* SET_FLOW in, GET_FLOW out */
  uint16_t bitrate;                       /* SET_RATE, SET_RATE_NOW */
  uint16_t *bitrate_out;                  /* UART_GET_RATE */
  struct sio_open_type *open;             /* SET_MODE */
  sio_ioctl_event_callback_type event_cb; /* UART_LINE_EVENT_CB, UART_CTS_EVENT_CB */
  sio_ioctl_usb_attach_callback_type usb_attach_cb;
  void *ptr;                              /* USB Ethernet ports: the command's record */
} sio_ioctl_param_type;

#ifdef __cplusplus
}
#endif
#endif
