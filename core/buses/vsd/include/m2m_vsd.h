/*
 * Virtual serial devices: five serial ports with no hardware behind them.
 *
 * One end is an ordinary port of the serial I/O service (0x1C00 + device id,
 * devices 0 to 4) that a platform service opens like any other port. The
 * other end is the set of direct calls below, used by the AT engine: it
 * writes bytes the opener receives (m2m_vsd_rx_usr_data), reads the bytes
 * the opener transmitted (m2m_vsd_tx_usr_data, announced by the transmit
 * callback), injects DTR changes and learns the line commands the opener
 * issues (the ioctl-indication callback). A device can be linked to a
 * physical port (UART1, UART2, the two USB modem ports) so that the opener's
 * line commands reach that port; commands issued before the link are
 * recorded and replayed once when it is made.
 *
 * Line commands are offered to the ioctl-indication callback first, linked
 * or not: that is how the engine learns the carrier and ring lines that the
 * data bridge mirrors from the modem onto the device. Unlinked, a command
 * the callback does not take is recorded; the DTR query (ioctl 12) answers
 * the level last injected with m2m_vsd_rx_dtr_ind (0 at start-up).
 *
 * Locks: each device has three, always taken in the order device, receive,
 * transmit. The data calls take only their side's lock, so data moves while
 * line commands are handled. The receive callback runs with the receive
 * lock held; the transmit callback runs after the chain is queued.
 *
 * Bad device or port ids, closed sides, missing callbacks and empty pools
 * give a debug message and a zero / false / nonzero-open result.
 */
#ifndef M2M_VSD_H
#define M2M_VSD_H

#include <stdbool.h>
#include <stdint.h>

#include "sio.h"

#ifdef __cplusplus
extern "C" {
#endif

#define M2M_VSD_DEV_COUNT 5u
#define M2M_VSD_PORT_FIRST SIO_PORT_VSD_FIRST          /* 0x1C00 = device 0 */
#define M2M_VSD_DEFAULT_BITRATE SIO_BITRATE_115200      /* code 17 */
#define M2M_VSD_RX_ITEM_KIND 26u   /* item kind of received bytes in modes 0 and 1 */

/* m2m_vsd_open results. */
#define M2M_VSD_OPEN_OK 0u
#define M2M_VSD_OPEN_REFUSED 1u     /* no such device, no lock, already open */
#define M2M_VSD_OPEN_SIDE_FAIL 0xFFu

/* Link selectors of the maker's VSD API and the ports they name. */
#define M2M_VSD_LINK_UART1 1u   /* 0x0101 */
#define M2M_VSD_LINK_UART2 2u   /* 0x0102 */
#define M2M_VSD_LINK_USB1 3u    /* 0x0201 */
#define M2M_VSD_LINK_USB2 4u    /* 0x021B */
/* The physical port a selector names, 0 for any other selector. */
sio_port_id_type m2m_vsd_link_selector_to_port(uint32_t selector);

/* Told (device id) after the opener transmitted a chain. */
typedef void (*m2m_vsd_tx_cb_type)(uint8_t device);
/* One for all five devices (the last registration wins): (device, command,
 * 1, argument); returns 0 when it has taken the command. */
typedef int (*m2m_vsd_ioctl_ind_cb_type)(uint8_t device, sio_ioctl_cmd_type cmd, uint32_t value,
                                         sio_ioctl_param_type *arg);

/* ---- start-up ------------------------------------------------------------ */
/* The driver init list's entry: m2m_vsd_dev_init, register_VSD_driver; 1. */
uint32_t m2m_vsd_driver_init(sio_register_device_func_type register_fn);
/* Every device closed and unlinked, locks made, bit-rate code 17. */
void m2m_vsd_dev_init(void);
/* Registers ports 0x1C00..0x1C04 active; a failed registration stops the
 * system. Returns 1. */
uint32_t register_VSD_driver(sio_register_device_func_type register_fn);

/* ---- the serial I/O operations --------------------------------------------- */
uint32_t m2m_vsd_open(sio_open_type *open);
void m2m_vsd_close(sio_stream_id_type stream, sio_port_id_type port, sio_vv_func_ptr_type close_done);
void m2m_vsd_ioctl(sio_stream_id_type stream, sio_port_id_type port, sio_ioctl_cmd_type cmd,
                   sio_ioctl_param_type *param);
void m2m_vsd_transmit(sio_stream_id_type stream, sio_port_id_type port, dsm_item_type *chain);
void m2m_vsd_flush_tx(sio_stream_id_type stream, sio_port_id_type port, sio_vv_func_ptr_type done);
void m2m_vsd_disable_device(sio_stream_id_type stream);

/* ---- the AT engine's end ------------------------------------------------- */
/* Bytes handed to the opener (stops early when the pool runs dry). */
uint32_t m2m_vsd_rx_usr_data(uint8_t device, const uint8_t *bytes, uint32_t length);
/* Bytes copied out of the opener's transmit queue. */
uint32_t m2m_vsd_tx_usr_data(uint8_t device, uint8_t *buffer, uint32_t length);
/* Free items of the receive pool times the item size. */
uint32_t m2m_vsd_get_pool_free_size(uint8_t device);
/* Bytes now held in reserve for the next m2m_vsd_rx_usr_data (at most the
 * request). */
uint32_t m2m_vsd_reserve_pool_space(uint8_t device, uint32_t bytes);
bool m2m_vsd_register_tx_cb(uint8_t device, m2m_vsd_tx_cb_type cb);
bool m2m_vsd_register_ioctl_ind_cb(uint8_t device, m2m_vsd_ioctl_ind_cb_type cb);
/* Keeps the level (the opener's DTR query answers it while not linked) and
 * calls the DTR callback the opener gave (ioctl 6 or 48). */
void m2m_vsd_rx_dtr_ind(uint8_t device, uint8_t dtr_level);
bool m2m_vsd_link_phy_dev(uint8_t device, sio_port_id_type port, uint32_t link_word);
bool m2m_vsd_get_linked_phy_dev(uint8_t device, sio_port_id_type *port, uint32_t *link_word);
bool m2m_vsd_set_flowctrl(uint8_t device, uint8_t value);
bool m2m_vsd_dev2port_id(uint8_t device, sio_port_id_type *port);
bool m2m_vsd_port2dev_id(sio_port_id_type port, uint8_t *device);
/* The modem data port of the data bridge's channel holding the device's
 * port, and back; false while no bridge has told us (m2m_vsd_set_bridge). */
bool m2m_vsd_vsd2smd(uint8_t device, sio_port_id_type *port);
bool m2m_vsd_smd2vsd(sio_port_id_type port, uint8_t *device);

/* ---- the data bridge's seam ------------------------------------------------ */
/* What the driver asks of the data-service bridge that holds the VSD ports.
 * Any entry may be null. Without a bridge, the stream the opener opened the
 * VSD port with stands for the channel's stream. */
typedef struct m2m_vsd_bridge_ops {
  /* The stream held by the channel that holds this VSD port, or -1. */
  sio_stream_id_type (*channel_stream)(sio_port_id_type vsd_port);
  /* Told before a line command goes to the linked UART. */
  void (*note_line_cmd)(sio_port_id_type vsd_port, sio_ioctl_cmd_type cmd);
  /* Binds the UART driver's port to the channel's stream at link time. */
  void (*bind_uart)(sio_port_id_type uart_port, sio_stream_id_type stream);
  /* The modem data port of the channel holding the VSD port (0 none). */
  sio_port_id_type (*vsd_to_smd)(sio_port_id_type vsd_port);
  /* The VSD port of the channel holding the modem data port (0 none). */
  sio_port_id_type (*smd_to_vsd)(sio_port_id_type smd_port);
} m2m_vsd_bridge_ops;
/* Copies the table; null clears it. */
void m2m_vsd_set_bridge(const m2m_vsd_bridge_ops *ops);

#ifdef __cplusplus
}
#endif
#endif
