/*
 * The module maker's USB serial API: eight USB serial functions as byte
 * devices, "/dev/USB<n>" or "/dev/usb<n>" (n = 0..7: ports 0x0201, 0x021B,
 * 0x0202, 0x0203, 0x0204, 0x020F, 0x0214, 0x0215), opened straight on the
 * USB serial adaptation layer.
 *
 * Results: a handle or YMRA_USB_INVALID_HANDLE (open); 0 or -1 (close,
 * ioctl); bytes, 0 or -1 (read, write: 0 when nothing came or the write's
 * wait timed out, and always 0 for a write with a user callback, whose
 * count event 1 reports). Every call but open checks the handle against
 * the list of open handles first.
 *
 * Take-over: an open whose owner word is YMRA_USB_OWNER_YIELDS may be
 * displaced by a second open of the same instance; closing the second
 * handle gives the instance back to the first.
 *
 * User callback events: 0 data received (4 bytes: the received packet's
 * byte count), 1 write finished (4 bytes: the bytes written), 2 attach
 * state changed (4 bytes: 1 attached, 0 detached), 3 DTR changed (1 byte:
 * the new DTR level).
 */
#ifndef YMRA_USB_H
#define YMRA_USB_H

#include <stdint.h>

#include "sio.h"

#ifdef __cplusplus
extern "C" {
#endif

#define YMRA_USB_INSTANCES 8u
#define YMRA_USB_OWNER_YIELDS 0x80000000u

typedef struct ymra_usb_handle_s *YMRA_USB_HANDLE;
#define YMRA_USB_INVALID_HANDLE ((YMRA_USB_HANDLE)(intptr_t)-1)

enum { YMRA_USB_EV_RX = 0, YMRA_USB_EV_TX = 1, YMRA_USB_EV_ATTACH = 2, YMRA_USB_EV_DTR = 3 };

typedef void (*YMRA_USB_CB_FUNC)(YMRA_USB_HANDLE handle, uint32_t event, uint32_t size, void *value,
                                 void *user_data);

enum {
  YMRA_USB_IOCTL_SET_CB_PAIR = 0,     /* pointer to {callback, user data} */
  YMRA_USB_IOCTL_GET_CB_PAIR = 1,     /* pointer to two words */
  YMRA_USB_IOCTL_SET_CB_FN = 2,       /* callback; null: synchronous use */
  YMRA_USB_IOCTL_GET_CB_FN = 3,
  YMRA_USB_IOCTL_SET_CB_USERDATA = 4,
  YMRA_USB_IOCTL_GET_CB_USERDATA = 5,
  YMRA_USB_IOCTL_SET_DCD = 6,
  YMRA_USB_IOCTL_GET_RTS_STATE = 7,   /* pointer to uint32_t */
  YMRA_USB_IOCTL_GET_DTR_STATE = 8,   /* pointer to uint32_t */
  YMRA_USB_IOCTL_GET_ATTACH_STATE = 9, /* pointer to uint8_t */
  YMRA_USB_IOCTL_SET_DTR_FCTL = 10,   /* 1 or 2 */
  YMRA_USB_IOCTL_GET_DTR_FCTL = 11,
  YMRA_USB_IOCTL_SET_DSR = 12,
  YMRA_USB_IOCTL_SET_RI = 13,
  YMRA_USB_IOCTL_SET_WR_TIMEOUT = 14, /* ms, 0 for none */
  YMRA_USB_IOCTL_GET_WR_TIMEOUT = 15, /* pointer to uint16_t */
  YMRA_USB_IOCTL_SET_RD_TIMEOUT = 16,
  YMRA_USB_IOCTL_GET_RD_TIMEOUT = 17,
  YMRA_USB_IOCTL_GET_OPEN_RECORD = 18, /* pointer to a sio_open_type pointer */
  YMRA_USB_IOCTL_GET_KIND = 19,       /* pointer to uint8_t: 6 */
  YMRA_USB_IOCTL_GET_MODE = 20,       /* pointer to uint32_t: 2 */
  YMRA_USB_IOCTL_SET_LINE_FLAG = 21,
  YMRA_USB_IOCTL_COUNT = 22
};

/* The instance a name names, or -1. */
int ymra_usb_instance_of(const char *name);

YMRA_USB_HANDLE ymra_usb_open(const char *name, uint32_t owner);
int ymra_usb_close(YMRA_USB_HANDLE handle);
/* Request-router form of close: 0, 16 on failure, 11 for a null handle. */
int ymra_usb_close_request(YMRA_USB_HANDLE handle);
int ymra_usb_write(YMRA_USB_HANDLE handle, const void *bytes, uint32_t length);
int ymra_usb_read(YMRA_USB_HANDLE handle, void *buffer, uint32_t length);
int ymra_usb_ioctl(YMRA_USB_HANDLE handle, uint32_t request, uintptr_t argument);
/* The same, with a synchronous wait held to max_wait_ms (0: the handle's
 * timeout alone), for callers that must not block without end. */
int ymra_usb_write_bounded(YMRA_USB_HANDLE handle, const void *bytes, uint32_t length, uint16_t max_wait_ms);
int ymra_usb_read_bounded(YMRA_USB_HANDLE handle, void *buffer, uint32_t length, uint16_t max_wait_ms);
/* Router module 15 for application modules; 0, or -1. */
int32_t ymra_usb_api_register(void);
/* Null: 1 when any instance is attached, else 0; instance 0 or 1: its
 * attached flag; -1 for any other name. */
int ymra_usb_get_attach(const char *name);

/* The USB serial function's operations (default: the adaptation layer's);
 * null puts the default back. Tests stand a port driver in. */
void ymra_usb_set_driver(const sio_driver_interface *ops);

#ifdef __cplusplus
}
#endif
#endif
