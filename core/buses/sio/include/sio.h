/*
 * Serial I/O service: the one door between byte-stream users and serial
 * ports.
 *
 * A service fills an open record (sio_open_type) and gets a stream id; the
 * stream is bound to the port the record named, and every later call on the
 * stream is forwarded to the ten-operation interface that the port's driver
 * registered (sio_register_device). Ports without a driver, or registered
 * inactive, use the default interface: its operations only emit a debug
 * message, open answers failure, and a transmit on it stops the system.
 *
 * Port id: driver major number in bits 8-15 (0..28), port minor in bits 0-7
 * (0..63); 0 is no port. Stream id: 0..127, -1 is no stream.
 *
 * Ownership: a chain handed to sio_transmit belongs to the driver from that
 * call on (it frees it once sent); a chain delivered to a receive queue or a
 * receive callback belongs to the receiver, which frees it.
 */
#ifndef SIO_H
#define SIO_H

#include <stdint.h>

#include "dsm.h"
#include "dsm_queue.h"
#include "sio_ioctl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- ids ----------------------------------------------------------------- */
typedef int16_t sio_stream_id_type;
typedef uint16_t sio_port_id_type;

#define SIO_NO_STREAM_ID ((sio_stream_id_type)-1)
#define SIO_MAX_STREAM 128u
#define SIO_PORT_NULL ((sio_port_id_type)0)
#define SIO_MAX_MAJOR 29u          /* majors 0..28 */
#define SIO_MINOR_PER_MAJOR 64u    /* minors 0..63 */
#define SIO_PORT_MAJOR(port) ((uint32_t)(((port) >> 8) & 0xFFu))
#define SIO_PORT_MINOR(port) ((uint32_t)((port) & 0xFFu))
#define SIO_MAKE_PORT(major, minor) ((sio_port_id_type)(((major) << 8) | (minor)))

/* Majors. */
#define SIO_MAJOR_UART 1u
#define SIO_MAJOR_USB_SER 2u
#define SIO_MAJOR_USB_NET 3u
#define SIO_MAJOR_SMD 4u
#define SIO_MAJOR_PLACEHOLDER 5u
#define SIO_MAJOR_SMD_MODEM 7u
#define SIO_MAJOR_DS_MUX 9u
#define SIO_MAJOR_NULL 15u         /* the default interface */
#define SIO_MAJOR_VSD 28u

/* Ports named by code outside their drivers. */
#define SIO_PORT_UART_MAIN 0x0101u
#define SIO_PORT_UART_AUX 0x0102u
#define SIO_PORT_UART_THIRD 0x0103u
#define SIO_PORT_UART_FOURTH 0x0104u
#define SIO_PORT_UART_CXM 0x0105u
#define SIO_PORT_USB_MDM 0x0201u
#define SIO_PORT_USB_DIAG 0x0202u
#define SIO_PORT_USB_MDM2 0x021Bu
#define SIO_PORT_PLACEHOLDER 0x0501u
#define SIO_PORT_VSD_FIRST 0x1C00u
#define SIO_PORT_CONSOLE 0x0011u   /* the IP stack's debug console */

/* ---- open record -------------------------------------------------------- */
/* Stream type, computed by sio_open. */
#define SIO_STREAM_RX_ONLY 0u
#define SIO_STREAM_TX_ONLY 1u
#define SIO_STREAM_RX_TX 2u

/* Stream modes 0..4; 5 and above are refused. */
#define SIO_DS_AUTODETECT_MODE 0u
#define SIO_DS_RAWDATA_MODE 1u
#define SIO_DS_PKT_MODE 2u
#define SIO_DM_MODE 3u
#define SIO_GENERIC_MODE 4u
#define SIO_MAX_MODE 5u

/* Bit-rate codes (16-bit). Codes 0..5, 16 and 40 and above name no rate. */
typedef uint16_t sio_bitrate_type;
#define SIO_BITRATE_300 6u
#define SIO_BITRATE_600 7u
#define SIO_BITRATE_1200 8u
#define SIO_BITRATE_2400 9u
#define SIO_BITRATE_4800 10u
#define SIO_BITRATE_9600 11u
#define SIO_BITRATE_14400 12u
#define SIO_BITRATE_19200 13u
#define SIO_BITRATE_38400 14u
#define SIO_BITRATE_57600 15u
#define SIO_BITRATE_115200 17u
#define SIO_BITRATE_230400 18u
#define SIO_BITRATE_460800 19u
#define SIO_BITRATE_921600 20u
#define SIO_BITRATE_1000000 21u
#define SIO_BITRATE_1200000 22u
#define SIO_BITRATE_1209677 23u
#define SIO_BITRATE_1250000 24u
#define SIO_BITRATE_1293103 25u
#define SIO_BITRATE_1339286 26u
#define SIO_BITRATE_1388889 27u
#define SIO_BITRATE_1442308 28u
#define SIO_BITRATE_1500000 29u
#define SIO_BITRATE_1562500 30u
#define SIO_BITRATE_1630435 31u
#define SIO_BITRATE_1704545 32u
#define SIO_BITRATE_1785714 33u
#define SIO_BITRATE_2000000 34u
#define SIO_BITRATE_2900000 35u
#define SIO_BITRATE_3000000 36u
#define SIO_BITRATE_3200000 37u
#define SIO_BITRATE_3686400 38u
#define SIO_BITRATE_4000000 39u
#define SIO_BITRATE_BEST 0x7FFEu   /* leave the rate to the driver */
/* Bits per second of a rate code, 0 for a code that names no rate. */
uint32_t sio_bitrate_to_bps(sio_bitrate_type code);
/* Rate code of a speed in bits per second, 0 for a speed with no code. */
sio_bitrate_type sio_bitrate_from_bps(uint32_t bps);

/* Receive callback: called once per received chain with the address of the
 * chain pointer; the callee takes the chain (and may clear the pointer). */
typedef void (*sio_rx_func_ptr_type)(dsm_item_type **chain);

/* The two driver words are 32 bits on the chip and carry no pointer. */
typedef struct sio_open_type {
  sio_stream_id_type stream_id;     /* out */
  uint8_t stream_type;              /* out: SIO_STREAM_* */
  uint8_t stream_mode;              /* in: 0..4 */
  dsm_watermark_type *rx_queue;     /* null when rx_func_ptr is given */
  dsm_watermark_type *tx_queue;     /* null for a receive-only stream */
  sio_bitrate_type rx_bitrate;
  sio_bitrate_type tx_bitrate;
  sio_port_id_type port_id;         /* in; cleared to 0 when sio_open returns */
  uint8_t tail_char_used;
  uint8_t tail_char;
  sio_rx_func_ptr_type rx_func_ptr;
  uint8_t tx_flow;                  /* SIO_FCTL_* */
  uint8_t rx_flow;
  uint32_t driver_word_1;           /* passed to the driver untouched */
  void *open_param;                 /* driver-specific record, optional */
  uint32_t driver_word_2;           /* passed to the driver untouched */
} sio_open_type;

/* ---- driver interface ----------------------------------------------------- */
/* Called by the driver when a close (or flush) has completed. */
typedef void (*sio_vv_func_ptr_type)(void);

typedef uint32_t (*sio_open_fn)(sio_open_type *open);            /* 0 = open */
typedef void (*sio_close_fn)(sio_stream_id_type stream, sio_port_id_type port,
                             sio_vv_func_ptr_type close_done);
typedef void (*sio_ioctl_fn)(sio_stream_id_type stream, sio_port_id_type port,
                             sio_ioctl_cmd_type cmd, sio_ioctl_param_type *param);
typedef void (*sio_transmit_fn)(sio_stream_id_type stream, sio_port_id_type port,
                                dsm_item_type *chain);
typedef void (*sio_flush_tx_fn)(sio_stream_id_type stream, sio_port_id_type port,
                                sio_vv_func_ptr_type flush_done);
typedef void (*sio_disable_device_fn)(sio_stream_id_type stream);

/* The ten operations, in slot order. A null slot is replaced by the default
 * operation of the same slot when the major's interface is set. */
typedef struct sio_driver_interface {
  sio_open_fn open;                         /* 0 */
  sio_close_fn close;                       /* 1 */
  sio_ioctl_fn ioctl;                       /* 2 */
  sio_transmit_fn transmit;                 /* 3 */
  sio_flush_tx_fn flush_tx;                 /* 4 */
  sio_disable_device_fn disable_device;     /* 5 */
  sio_open_fn control_open;                 /* 6 */
  sio_close_fn control_close;               /* 7 */
  sio_ioctl_fn control_ioctl;               /* 8 */
  sio_transmit_fn control_transmit;         /* 9 */
} sio_driver_interface;

/* Result of the default open and control_open. */
#define SIO_DEFAULT_OPEN_FAIL 2u

/* Marker of a registered port entry. */
#define SIO_PORT_REGISTERED_MARKER 0xDEADBEEFu

/* One port's registration. The inactive flag is recorded and never
 * consulted; the active flag decides between the major's interface and the
 * default one. */
typedef struct sio_device_registration_type {
  sio_port_id_type port_id;
  uint16_t reserved_1;
  uint8_t inactive;
  uint8_t active;
  uint16_t reserved_2;
  sio_driver_interface *driver_interface;
} sio_device_registration_type;

/* The registration operation handed to every driver init; returns 1. */
typedef uint32_t (*sio_register_device_func_type)(sio_device_registration_type *reg);
/* A driver init of the driver init list: registers its ports with the
 * operation it is given and returns nonzero on success. */
typedef uint32_t (*sio_driver_init_func_type)(sio_register_device_func_type register_fn);

#define SIO_DRIVER_INIT_SLOTS 29u

/* ---- service calls -------------------------------------------------------- */
/* Start-up init "sio" (group 0). */
void sio_init(void);

uint32_t sio_register_device(sio_device_registration_type *reg);

sio_stream_id_type sio_open(sio_open_type *open);
sio_stream_id_type sio_control_open(sio_open_type *open);
void sio_close(sio_stream_id_type stream, sio_vv_func_ptr_type close_done);
void sio_control_close(sio_stream_id_type stream, sio_vv_func_ptr_type close_done);
void sio_transmit(sio_stream_id_type stream, dsm_item_type *chain);
void sio_control_transmit(sio_stream_id_type stream, dsm_item_type *chain);
void sio_ioctl(sio_stream_id_type stream, sio_ioctl_cmd_type cmd, sio_ioctl_param_type *param);
/* The line set-up of a service's freshly opened data stream: receive flow
 * on, DCD and DSR asserted, RI off, and the DTR callback armed. */
void sio_ioctl_open_lines(sio_stream_id_type stream, sio_ioctl_callback_type dtr_cb);
void sio_control_ioctl(sio_stream_id_type stream, sio_ioctl_cmd_type cmd,
                       sio_ioctl_param_type *param);
void sio_flush_tx(sio_stream_id_type stream, sio_vv_func_ptr_type flush_done);

/* The bound port of a stream, or 0. */
sio_port_id_type sio_stream_to_port(sio_stream_id_type stream);
/* The interface in force for a port (the default interface when the port
 * was never registered or was registered inactive). */
const sio_driver_interface *sio_port_to_driver(sio_port_id_type port);

/* The driver init list sio_init calls in slot order: SIO_DRIVER_INIT_SLOTS
 * entries, null for an empty slot. The image hands its list (every driver
 * it carries) before boot; until then, and after a null, the service runs
 * with its own list: only the placeholder of port 0x0501 (the service's
 * tests). The list is read at each sio_init, not copied. */
void sio_driver_list_set(const sio_driver_init_func_type list[SIO_DRIVER_INIT_SLOTS]);
/* The placeholder entry: registers port 0x0501 inactive with ten null
 * operations. */
uint32_t sio_placeholder_dev_init(sio_register_device_func_type register_fn);
/* The other entries of the list, each defined by its driver: the UART
 * driver, the USB wrapper, the data-service multiplexer and the virtual
 * serial devices. */
uint32_t siors232_dev_init(sio_register_device_func_type register_fn);
uint32_t sio_usb_dev_init(sio_register_device_func_type register_fn);
uint32_t ds_mux_dev_init(sio_register_device_func_type register_fn);
uint32_t m2m_vsd_driver_init(sio_register_device_func_type register_fn);
/* Slots of the list, in the order they are called. */
#define SIO_DRIVER_SLOT_UART 0u
#define SIO_DRIVER_SLOT_USB 1u
#define SIO_DRIVER_SLOT_PLACEHOLDER 2u
#define SIO_DRIVER_SLOT_DS_MUX 3u
#define SIO_DRIVER_SLOT_VSD 4u
#define SIO_DRIVER_SLOT_CONSOLE 5u

/* Copies the newest text of the service's "SIO Log" into buf (NUL
 * terminated) and returns the number of characters copied. */
uint32_t sio_log_read(char *buf, uint32_t size);

#ifdef __cplusplus
}
#endif
#endif
