/*
 * Module services of the module API for application modules, reached
 * through the request router (request 0x50000):
 *
 *   module  service                 sub ids
 *     15    USB serial functions    0 open, 1 close, 2 read, 3 write, 4 ioctl, 5 attach, 6 events
 *     16    NV items                0 open, 1 close, 2 size, 3 read, 4 write
 *     17    "/dev/rtc0"             0 open, 1 control, 2 close
 *     18    power saving (PSM)      0 open, 1 close, 2 read, 3 write
 *     20    power                   0 open, 1 close, 2 request (0 restart, 1 shutdown)
 *     22    information             0 open, 1 close, 2 item
 *     24    configuration packages  0 open, 1 close, 2 list, 3 description, 4 select, 5 deactivate
 *     26    GPIO pins               0 open, 1 close, 2 read, 3 write, 4 mode, 5 trigger, 6 counter
 *     34    SIM auto-switch         0 open, 1 close, 2 read, 3 write
 *     35    application watchdog    0 create, 1 delete, 2 enable, 3 disable, 4 kick all,
 *                                   5 GPIO source, 6 add task, 7 remove task, 8 kick task, 9 info
 *
 * Every call takes the same request record and answers in the same
 * response record. Handles are the application's own numbers: a handle it
 * did not open is refused. NV reads and writes, and PSM reads and writes,
 * wait here until the modem has answered (the firmware runs the transfer
 * and copies the data into the application's buffer). PSM status
 * indications come as events through the handler the PSM open names
 * (an indication of module 18, event 7, payload YMRA_SVC_PSM_INFO). Every
 * handle still open when the application stops is closed by the firmware.
 *
 * Buffers a request names must lie in the application's memory (see
 * ymra_fs_api.h); they may be at most YMRA_SVC_BUFFER_MAX bytes.
 */
#ifndef YMRA_SVC_API_H
#define YMRA_SVC_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define YMRA_SVC_ROUTER_REQUEST 0x50000u
#define YMRA_SVC_USB_MODULE_ID 15u
#define YMRA_SVC_NV_MODULE_ID 16u
#define YMRA_SVC_RTC_MODULE_ID 17u
#define YMRA_SVC_PSM_MODULE_ID 18u
#define YMRA_SVC_POWER_MODULE_ID 20u
#define YMRA_SVC_INFO_MODULE_ID 22u
#define YMRA_SVC_PDC_MODULE_ID 24u
#define YMRA_SVC_GPIO_MODULE_ID 26u /* a free id of the router's 0..36 */
#define YMRA_SVC_FWAUTOSIM_MODULE_ID 34u
#define YMRA_SVC_WDOG_MODULE_ID 35u

#define YMRA_SVC_OPEN 0u
#define YMRA_SVC_CLOSE 1u
#define YMRA_SVC_NV_SIZE 2u
#define YMRA_SVC_NV_READ 3u
#define YMRA_SVC_NV_WRITE 4u
#define YMRA_SVC_RTC_CONTROL 1u /* close is 2 for the RTC */
#define YMRA_SVC_RTC_CLOSE 2u
#define YMRA_SVC_GET 2u /* PSM, SIM auto-switch: value = what (PSM: 0 enabled, 1 active, 2 periodic) */
#define YMRA_SVC_SET 3u
#define YMRA_SVC_POWER_REQUEST 2u
#define YMRA_SVC_INFO_ITEM 2u

#define YMRA_SVC_BUFFER_MAX 4096u
/* Configuration packages: list (buffer: YMRA_SVC_PDC_MBN records, value =
 * how many; the flags and versions as the modem tells them now),
 * description (value = list index; buffer: the text, value = its version),
 * select (value = list index: the package becomes pending), deactivate.
 * Each waits for the modem's outcome (at most 200 s); result 1 done, 0
 * refused or failed. */
#define YMRA_SVC_PDC_LIST 2u
#define YMRA_SVC_PDC_DESCRIPTION 3u
#define YMRA_SVC_PDC_SELECT 4u
#define YMRA_SVC_PDC_DEACTIVATE 5u
#define YMRA_SVC_PDC_ID_MAX 124u
typedef struct YMRA_SVC_PDC_MBN {
  uint32_t version;
  uint8_t active;
  uint8_t pending;
  uint8_t id_len;
  uint8_t reserved;
  char id[YMRA_SVC_PDC_ID_MAX]; /* id_len bytes, not terminated */
} YMRA_SVC_PDC_MBN;

/* GPIO pins "/dev/GPIO1".."/dev/GPIO10" (the chip GPIO behind each by the
 * module's hardware variant). Results are 0 done, -1 refused.
 *   open     buffer = the path, length = its bytes; value: the handle
 *   read     value: the level (the pin must be an input)
 *   write    value = the level; the pin becomes an output and is driven
 *   mode     value = YMRA_SVC_GPIO_MODE_* arms the pin's interrupt (a pin
 *            already armed is disarmed first), value = YMRA_SVC_GPIO_OFF
 *            disarms it; for the callback mode buffer = the handler in the
 *            application's code, called on its callback thread with the
 *            words {handle, YMRA_SVC_GPIO_EVENT_EDGE, pin}
 *   trigger  value = 0 rising, 1 falling, 2 both edges
 *   counter  value: the edges counted; value2 = 1 also sets it to 0 */
/* USB serial functions "/dev/USB0".."/dev/USB7" (ymra_usb.h's API):
 *   open     buffer = the name, value = the owner word; value = handle
 *   read     buffer, length (at most YMRA_SVC_BUFFER_MAX): result = bytes
 *            copied, 0 when none came within the read timeout (at most
 *            five seconds)
 *   write    buffer, length: result = bytes written, 0 when the wait for
 *            the host timed out
 *   ioctl    value = the request, value2 = a set request's value; a get
 *            request answers in value; the callback and open-record
 *            requests are refused
 *   attach   buffer = a name, or null for any instance: result 1, 0 or -1
 *   events   buffer = a YMRA_SVC_USB_EVENT_AREA record, length = its size:
 *            the handle's events come as indications of module 15 to the
 *            handler, in records of the area (see ymra_rm.h's indication
 *            layout: busy word, 32-byte header, the 20-byte event pack
 *            {u64 handle, u32 event, u32 size, u32 offset}, then the
 *            event's value); the events are YMRA_SVC_USB_EV_*, the value
 *            a u32 (the DTR event's a byte, the new level). With events on
 *            a read answers what has come without waiting, and a write
 *            answers 0 (YMRA_SVC_USB_EV_TX brings its count). A null
 *            buffer turns events off. Result 0, or -1 refused. */
#define YMRA_SVC_USB_READ 2u
#define YMRA_SVC_USB_WRITE 3u
#define YMRA_SVC_USB_IOCTL 4u
#define YMRA_SVC_USB_ATTACH 5u
#define YMRA_SVC_USB_EVENTS 6u
#define YMRA_SVC_USB_EV_RX 0u
#define YMRA_SVC_USB_EV_TX 1u
#define YMRA_SVC_USB_EV_ATTACH 2u
#define YMRA_SVC_USB_EV_DTR 3u
typedef struct YMRA_SVC_USB_EVENT_AREA {
  uintptr_t handler;     /* in the application's code: words {record, 15, event, bytes, sequence} */
  void *area;            /* records of record_bytes each, in the application's memory */
  uint32_t record_bytes; /* a multiple of 4, at least 4 + 32 + 20 + 4 */
  uint32_t records;
} YMRA_SVC_USB_EVENT_AREA;
#define YMRA_SVC_GPIO_READ 2u
#define YMRA_SVC_GPIO_WRITE 3u
#define YMRA_SVC_GPIO_MODE 4u
#define YMRA_SVC_GPIO_TRIGGER 5u
#define YMRA_SVC_GPIO_COUNTER 6u
#define YMRA_SVC_GPIO_MODE_CALLBACK 0u
#define YMRA_SVC_GPIO_MODE_COUNTER 1u
#define YMRA_SVC_GPIO_MODE_FAST_COUNTER 2u
#define YMRA_SVC_GPIO_OFF 0xFFFFFFFFu
#define YMRA_SVC_GPIO_EVENT_EDGE 1u

/* The application watchdog: a handle watches tasks of the application
 * (any non-zero numbers it chooses), each of which must be kicked within
 * its time-out in ticks. The tick is one second, or an edge of a module
 * pin (GPIO source, before the enable: buffer = "/dev/GPIO<n>", value = the
 * trigger 0 rising, 1 falling, 2 both). Enable: value = P (the tasks are
 * checked every P-th tick), value2 = L; a task not kicked for its time-out
 * expires, the handler gets event YMRA_SVC_WDOG_EVENT_EXPIRED {handle,
 * event, 0, 0, user word of create}, and L checks later the application is
 * stopped (a stop that fails reboots the module). Results: 1 done, 0
 * refused, -1 invalid. */
#define YMRA_SVC_WDOG_CREATE 0u /* buffer = handler or null, value = user word */
#define YMRA_SVC_WDOG_DELETE 1u
#define YMRA_SVC_WDOG_ENABLE 2u
#define YMRA_SVC_WDOG_DISABLE 3u
#define YMRA_SVC_WDOG_KICK_ALL 4u
#define YMRA_SVC_WDOG_GPIO 5u
#define YMRA_SVC_WDOG_ADD_TASK 6u    /* value = task, value2 = time-out */
#define YMRA_SVC_WDOG_REMOVE_TASK 7u /* value = task */
#define YMRA_SVC_WDOG_KICK 8u        /* value = task */
#define YMRA_SVC_WDOG_INFO 9u        /* value = selector, value2 = task: the value */
#define YMRA_SVC_WDOG_EVENT_EXPIRED 1u

/* The PSM values (value of a PSM read or write). */
#define YMRA_SVC_PSM_ENABLED 0u
#define YMRA_SVC_PSM_ACTIVE 1u
#define YMRA_SVC_PSM_PERIODIC 2u
#define YMRA_SVC_PSM_EVENT_STATUS 7u

/* The power-saving information (event 7's payload, 20 bytes). */
typedef struct YMRA_SVC_PSM_INFO {
  uint8_t periodic_valid;
  uint32_t periodic_timer;
  uint8_t active_valid;
  uint32_t active_timer;
  uint8_t status_received;
} YMRA_SVC_PSM_INFO;

/* The RTC's calendar record (12 bytes) and UNIX time pair. */
typedef struct YMRA_SVC_RTC_TIME {
  uint8_t second, minute, hour, day, month, unused;
  uint16_t year;
  int16_t zone;
  uint8_t dst, unused2;
} YMRA_SVC_RTC_TIME;
typedef struct YMRA_SVC_RTC_UNIX {
  uint32_t seconds, milliseconds;
} YMRA_SVC_RTC_UNIX;

typedef struct YMRA_SVC_REQ {
  uint16_t size;
  uint16_t reserved;
  uint32_t handle;
  uint32_t value;  /* item, request code, kind, ... */
  uint32_t value2; /* a write's value, a control's mode */
  void *buffer;    /* in the application's memory, or null */
  uint32_t length; /* the buffer's bytes */
  uint32_t reserved2;
} YMRA_SVC_REQ;

typedef struct YMRA_SVC_RSP {
  uint16_t size;
  uint16_t reserved;
  int32_t result; /* the service's result */
  uint32_t value; /* a handle (open), a size, a value read, bytes copied */
  uint32_t value2;
} YMRA_SVC_RSP;

#ifndef YMRA_FIRMWARE_SIDE
#include "zelt_module.h"

typedef struct YMRA_SVC_ROUTED {
  uintptr_t caller;
  uint32_t module_id;
  uint32_t sub_id;
  void *request;
  void *response;
} YMRA_SVC_ROUTED;

/* One call on the given records (in module data, as the router requires):
 * the service's result, or -1000 - the router's code when the request was
 * not dispatched. *value (and *value2) when not null. */
static inline int32_t ymra_svc_call_on(YMRA_SVC_ROUTED *rec, YMRA_SVC_REQ *req, YMRA_SVC_RSP *rsp,
                                       uint32_t module_id, uint32_t sub_id, uint32_t handle, uint32_t value,
                                       uint32_t value2, void *buffer, uint32_t length, uint32_t *out,
                                       uint32_t *out2) {
  req->size = (uint16_t)sizeof(*req);
  req->handle = handle;
  req->value = value;
  req->value2 = value2;
  req->buffer = buffer;
  req->length = length;
  rsp->size = (uint16_t)sizeof(*rsp);
  rsp->result = -1;
  rsp->value = rsp->value2 = 0;
  rec->caller = zm_instance;
  rec->module_id = module_id;
  rec->sub_id = sub_id;
  rec->request = req;
  rec->response = rsp;
  const int32_t rc = zm_call(YMRA_SVC_ROUTER_REQUEST, 0, 0, (uintptr_t)rec);
  if (rc != 0) return -1000 - rc;
  if (out) *out = rsp->value;
  if (out2) *out2 = rsp->value2;
  return rsp->result;
}

/* One call on a set of records claimed for the call from a few kept in
 * module data: a handler on the callback thread may call while the main
 * thread is inside a call, each on its own set. With every set in use
 * the caller waits a tick for one to come free. */
#define YMRA_SVC_RECORD_SETS 4u
typedef struct YMRA_SVC_RECORDS {
  YMRA_SVC_ROUTED rec;
  YMRA_SVC_REQ req;
  YMRA_SVC_RSP rsp;
} YMRA_SVC_RECORDS;
static inline int32_t ymra_svc_call(uint32_t module_id, uint32_t sub_id, uint32_t handle, uint32_t value,
                                    uint32_t value2, void *buffer, uint32_t length, uint32_t *out,
                                    uint32_t *out2) {
  static YMRA_SVC_RECORDS sets[YMRA_SVC_RECORD_SETS];
  static unsigned char busy[YMRA_SVC_RECORD_SETS];
  uint32_t i = 0;
  while (__atomic_test_and_set(&busy[i], __ATOMIC_ACQUIRE))
    if (++i == YMRA_SVC_RECORD_SETS) {
      i = 0;
      zm_sleep_ticks(1);
    }
  YMRA_SVC_RECORDS *r = &sets[i];
  const int32_t rc =
      ymra_svc_call_on(&r->rec, &r->req, &r->rsp, module_id, sub_id, handle, value, value2, buffer, length, out, out2);
  __atomic_clear(&busy[i], __ATOMIC_RELEASE);
  return rc;
}

/* The USB requests: a handle (0 refused), or the service's result. */
static inline uint32_t ymra_svc_usb_open(const char *name, uint32_t owner) {
  uint32_t h = 0;
  return ymra_svc_call(YMRA_SVC_USB_MODULE_ID, YMRA_SVC_OPEN, 0, owner, 0, (void *)(uintptr_t)name, zm_strlen(name),
                       &h, 0) == 0 ? h : 0;
}
static inline int32_t ymra_svc_usb_close(uint32_t h) {
  return ymra_svc_call(YMRA_SVC_USB_MODULE_ID, YMRA_SVC_CLOSE, h, 0, 0, 0, 0, 0, 0);
}
static inline int32_t ymra_svc_usb_read(uint32_t h, void *buf, uint32_t n) {
  return ymra_svc_call(YMRA_SVC_USB_MODULE_ID, YMRA_SVC_USB_READ, h, 0, 0, buf, n, 0, 0);
}
static inline int32_t ymra_svc_usb_write(uint32_t h, const void *buf, uint32_t n) {
  return ymra_svc_call(YMRA_SVC_USB_MODULE_ID, YMRA_SVC_USB_WRITE, h, 0, 0, (void *)(uintptr_t)buf, n, 0, 0);
}
static inline int32_t ymra_svc_usb_ioctl(uint32_t h, uint32_t request, uint32_t value, uint32_t *out) {
  return ymra_svc_call(YMRA_SVC_USB_MODULE_ID, YMRA_SVC_USB_IOCTL, h, request, value, 0, 0, out, 0);
}
static inline int32_t ymra_svc_usb_events(uint32_t h, const YMRA_SVC_USB_EVENT_AREA *events) {
  return ymra_svc_call(YMRA_SVC_USB_MODULE_ID, YMRA_SVC_USB_EVENTS, h, 0, 0, (void *)(uintptr_t)events,
                       events ? (uint32_t)sizeof(*events) : 0, 0, 0);
}
static inline int32_t ymra_svc_usb_attach(const char *name) {
  return ymra_svc_call(YMRA_SVC_USB_MODULE_ID, YMRA_SVC_USB_ATTACH, 0, 0, 0, (void *)(uintptr_t)name,
                       name ? zm_strlen(name) : 0, 0, 0);
}

/* The GPIO requests: a handle (0 refused), or the service's result. */
typedef void (*ymra_svc_gpio_handler)(uintptr_t handle, uintptr_t event, uintptr_t pin, uintptr_t w3, uintptr_t w4,
                                      uintptr_t w5, uintptr_t w6, uintptr_t w7);
static inline uint32_t ymra_svc_gpio_open(const char *path) {
  static char copy[16];
  uint32_t n = 0, h = 0;
  while (path[n] && n < sizeof copy - 1) copy[n] = path[n], n++;
  copy[n] = 0;
  return ymra_svc_call(YMRA_SVC_GPIO_MODULE_ID, YMRA_SVC_OPEN, 0, 0, 0, copy, n, &h, 0) == 0 ? h : 0;
}
static inline int32_t ymra_svc_gpio_close(uint32_t h) {
  return ymra_svc_call(YMRA_SVC_GPIO_MODULE_ID, YMRA_SVC_CLOSE, h, 0, 0, 0, 0, 0, 0);
}
static inline int32_t ymra_svc_gpio_read(uint32_t h, uint32_t *level) {
  return ymra_svc_call(YMRA_SVC_GPIO_MODULE_ID, YMRA_SVC_GPIO_READ, h, 0, 0, 0, 0, level, 0);
}
static inline int32_t ymra_svc_gpio_write(uint32_t h, uint32_t level) {
  return ymra_svc_call(YMRA_SVC_GPIO_MODULE_ID, YMRA_SVC_GPIO_WRITE, h, level, 0, 0, 0, 0, 0);
}
static inline int32_t ymra_svc_gpio_mode(uint32_t h, uint32_t mode, ymra_svc_gpio_handler handler) {
  return ymra_svc_call(YMRA_SVC_GPIO_MODULE_ID, YMRA_SVC_GPIO_MODE, h, mode, 0, (void *)(uintptr_t)handler, 0, 0, 0);
}
static inline int32_t ymra_svc_gpio_trigger(uint32_t h, uint32_t trigger) {
  return ymra_svc_call(YMRA_SVC_GPIO_MODULE_ID, YMRA_SVC_GPIO_TRIGGER, h, trigger, 0, 0, 0, 0, 0);
}
static inline int32_t ymra_svc_gpio_counter(uint32_t h, int reset, uint32_t *count) {
  return ymra_svc_call(YMRA_SVC_GPIO_MODULE_ID, YMRA_SVC_GPIO_COUNTER, h, 0, reset ? 1u : 0u, 0, 0, count, 0);
}

/* The application watchdog's requests: a handle (0 refused), or the
 * service's result. */
typedef void (*ymra_svc_wdog_handler)(uintptr_t handle, uintptr_t event, uintptr_t w2, uintptr_t w3, uintptr_t user,
                                      uintptr_t w5, uintptr_t w6, uintptr_t w7);
static inline uint32_t ymra_svc_wdog_create(ymra_svc_wdog_handler handler, uint32_t user) {
  uint32_t h = 0;
  return ymra_svc_call(YMRA_SVC_WDOG_MODULE_ID, YMRA_SVC_WDOG_CREATE, 0, user, 0, (void *)(uintptr_t)handler, 0, &h,
                       0) == 1
             ? h
             : 0;
}
static inline int32_t ymra_svc_wdog(uint32_t sub, uint32_t h, uint32_t value, uint32_t value2) {
  return ymra_svc_call(YMRA_SVC_WDOG_MODULE_ID, sub, h, value, value2, 0, 0, 0, 0);
}
static inline int32_t ymra_svc_wdog_gpio(uint32_t h, const char *path, uint32_t trigger) {
  static char copy[16];
  uint32_t n = 0;
  while (path[n] && n < sizeof copy) copy[n] = path[n], n++;
  return ymra_svc_call(YMRA_SVC_WDOG_MODULE_ID, YMRA_SVC_WDOG_GPIO, h, trigger, 0, copy, n, 0, 0);
}
static inline int32_t ymra_svc_wdog_info(uint32_t h, uint32_t selector, uint32_t task, uint32_t *value) {
  return ymra_svc_call(YMRA_SVC_WDOG_MODULE_ID, YMRA_SVC_WDOG_INFO, h, selector, task, 0, 0, value, 0);
}
#endif

#ifdef __cplusplus
}
#endif
#endif
