/*
 * UART serial driver: major 1 of the serial I/O service (ports 0x0101 to
 * 0x0105). It carries chains of memory items between SIO streams and the
 * hardware UART driver: transmit in pieces, flush and deferred rate
 * changes, the receive path with AT/PPP autodetection, line events and the
 * power management of each port.
 *
 * A port is usable through SIO once a hardware device has been attached
 * (siors232_mdd_attach, by the virtual serial devices) or provisioned
 * (siors232_mdd_provision: the driver makes its own device for the port, so
 * that the port map can run a service on the UART).
 */
#ifndef SIORS232_H
#define SIORS232_H

#include <stdint.h>

#include "dal_uart.h"
#include "sio.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SIORS232_UART_PORTS 4u

/* Transmit states. */
#define SIORS232_TX_IDLE 0u
#define SIORS232_TX_CLOSING 1u
#define SIORS232_TX_FLUSH_PENDING 2u
#define SIORS232_TX_DRAINING 3u
#define SIORS232_TX_RATE_PENDING 4u

/* Autodetect states (stream mode 0). */
#define SIORS232_AD_WAITING 0u
#define SIORS232_AD_A_SEEN 1u
#define SIORS232_AD_AT_SEEN 2u
#define SIORS232_AD_FOUND 3u
#define SIORS232_AD_GARBAGE 5u

/* Power-down reasons. */
#define SIORS232_PD_NONE 0u
#define SIORS232_PD_BREAK 2u
#define SIORS232_PD_INACTIVITY 3u
#define SIORS232_PD_REQUESTED 4u

/* Kind byte of received items in stream modes 0 and 1. */
#define SIORS232_RX_ITEM_KIND 26u

/* Start-up: the UART entry of the SIO driver init list (declared in sio.h):
 * uint32_t siors232_dev_init(sio_register_device_func_type register_fn); */

uint32_t siors232_mdd_open(sio_open_type *open);
void siors232_mdd_close(sio_stream_id_type stream, sio_port_id_type port,
                        sio_vv_func_ptr_type close_done);
void siors232_mdd_ioctl(sio_stream_id_type stream, sio_port_id_type port, sio_ioctl_cmd_type cmd,
                        sio_ioctl_param_type *param);
void siors232_mdd_transmit(sio_stream_id_type stream, sio_port_id_type port, dsm_item_type *chain);
void siors232_mdd_flush_tx(sio_stream_id_type stream, sio_port_id_type port,
                           sio_vv_func_ptr_type flush_done);
void siors232_mdd_disable_device(sio_stream_id_type port);

/* 0 on success, 1 on failure. */
uint32_t siors232_mdd_attach(sio_port_id_type port, sio_stream_id_type stream, uart_device *dev);
/* 0, or 1 for a port that resolves to no UART. */
uint32_t siors232_mdd_set_hw_flow(sio_port_id_type port, uint32_t enable);
/* Gives the port a hardware device of the driver's own, initialised with
 * the port's callbacks; 0, or 1 (no UART, no configuration, already has a
 * device, or the device cannot be made). */
uint32_t siors232_mdd_provision(sio_port_id_type port);

/* Hands the port's device the client callback of the host's DTR
 * (DalUart_SetDsrLevEvtCb: (0, 1) asserted, (0, 0) dropped, called at once
 * with the present level and then on every stable change, from the
 * control-line task). 0, or 1 for a port without a device. */
uint32_t siors232_mdd_set_dtr_level_cb(sio_port_id_type port, uart_level_cb_type cb);
/* A second listener of the main port's host DTR, beside the stream
 * owner's callback above (same arguments, same task, also called at once
 * with the present level); null clears it. 0, or 1 without a device. */
uint32_t siors232_mdd_set_dtr_watch(uart_level_cb_type cb);
/* The DTR pin of the port (0 asserted, 1 not), -1 without a DTR pin or
 * device. */
int siors232_dtr_level(sio_port_id_type port);
/* Drives the port's DSR output (1 asserted); 0, or -1 without a DSR line
 * or device. */
int siors232_drive_dsr(sio_port_id_type port, uint32_t level);

/* Receive back-pressure for a stream owner whose own buffer is full: while
 * held the driver reads nothing from the hardware, whose receive buffers
 * fill and pause reception, so flow control holds the far end and no byte
 * is lost. Safe to call from the receive callback. Releasing reads at once
 * what the hardware holds (the receive callback runs on the caller's
 * thread). 0, or 1 for a port that resolves to no UART. */
uint32_t siors232_rx_hold(sio_port_id_type port, uint32_t hold);

/* UART index of a port id, or -1. */
int siors232_port_to_index(sio_port_id_type port);

/* Snapshot of a port (diagnostics and tests). */
typedef struct siors232_port_info {
  uint8_t configured, attached, open, powered;
  uint8_t rx_open, tx_open, tx_state, autodetect_state;
  uint8_t power_down_reason, stream_mode, tx_flow, rx_flow;
  uint16_t bitrate, pending_bitrate;
  uint32_t inactivity_ms, overruns, events_lost;
  sio_stream_id_type stream_id;
  /* Open ports only: chains or bytes still to go out; the receiver busy. */
  uint8_t tx_pending, rx_active;
} siors232_port_info;
/* 0, or 1 for an index above 3. */
uint32_t siors232_get_port_info(uint32_t index, siors232_port_info *out);

#ifdef __cplusplus
}
#endif
#endif
