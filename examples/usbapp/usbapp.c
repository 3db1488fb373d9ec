/* Sample application of the USB channel of application modules: SER3
 * (module requests 0x10401-0x10404).
 *
 * It opens the channel and checks what is refused before any data comes: a
 * second open, a read with nothing received, a write of 1,025 bytes, an
 * unknown ioctl command and a callback outside its code. Then it sets its
 * receive and disconnect callbacks and logs "usbapp: ready". Through the
 * request router's USB devices it finds "/dev/USB7" (a port the USB layer
 * does not know), "/dev/USB8", a short name and "/dev/usb4" (SER3, its
 * own channel) refused.
 *
 * The first packet the host writes is read four times: with a null buffer,
 * through a word that is not its own, and into a buffer three bytes long,
 * each refused with the packet kept; then into its buffer, and echoed.
 * Every later packet is echoed as it comes, in writes of at most 1,024
 * bytes. Each step logs a line "usbapp: ..." on the console; a failed
 * step logs "usbapp: FAILED <step> <code>" and the application ends there.
 */
#include "ymra_svc_api.h"
#include "zelt_module.h"

#define USB_OPEN 0x10401u
#define USB_READ 0x10402u
#define USB_WRITE 0x10403u
#define USB_IOCTL 0x10404u
#define USB_ALREADY_OPEN (-160001)
#define USB_NO_DATA (-160002)
#define USB_WRITE_MAX 1024u
#define USB_BUF 16384u
#define POLL_TICKS 1u

static volatile uint32_t g_received;
static volatile uint32_t g_disconnects;
static uint8_t g_buf[USB_BUF];
static uint8_t g_big[USB_WRITE_MAX + 1];

static int failed(const char *step, int32_t code) {
  zm_logf("usbapp: FAILED %s %d", step, (int)code);
  return 1;
}

/* On the callback thread: the channel's two callbacks. */
static void on_data(uintptr_t w0, uintptr_t w1, uintptr_t w2, uintptr_t w3, uintptr_t w4, uintptr_t w5, uintptr_t w6,
                    uintptr_t w7) {
  (void)w0, (void)w1, (void)w2, (void)w3, (void)w4, (void)w5, (void)w6, (void)w7;
  g_received++;
}
static void on_disconnect(uintptr_t w0, uintptr_t w1, uintptr_t w2, uintptr_t w3, uintptr_t w4, uintptr_t w5,
                          uintptr_t w6, uintptr_t w7) {
  (void)w0, (void)w1, (void)w2, (void)w3, (void)w4, (void)w5, (void)w6, (void)w7;
  g_disconnects++;
}

/* A read into `buffer` through the word `word` points at. */
static int32_t read_into(uintptr_t word, uint32_t size, uint32_t *length) {
  const uintptr_t args[10] = {(uintptr_t)length};
  return zm_request(USB_READ, word, size, args);
}

static int32_t echo(uint32_t length) {
  for (uint32_t at = 0; at < length; at += USB_WRITE_MAX) {
    const uint32_t n = length - at < USB_WRITE_MAX ? length - at : USB_WRITE_MAX;
    const int32_t rc = zm_call(USB_WRITE, (uintptr_t)(g_buf + at), n, ZM_NO_ARGS);
    if (rc != 0) return rc;
  }
  return 0;
}

static int refusals(void) {
  int32_t rc = zm_call(USB_OPEN, 0, 0, ZM_NO_ARGS);
  if (rc != USB_ALREADY_OPEN) return failed("second open", rc);
  uintptr_t word = (uintptr_t)g_buf;
  uint32_t length = 0;
  if ((rc = read_into((uintptr_t)&word, USB_BUF, &length)) != USB_NO_DATA) return failed("read with no data", rc);
  if ((rc = zm_call(USB_WRITE, (uintptr_t)g_big, sizeof g_big, ZM_NO_ARGS)) != -3) return failed("write 1025", rc);
  const uintptr_t cb[10] = {0};
  if ((rc = zm_request(USB_IOCTL, 7, (uintptr_t)on_data, cb)) != -2) return failed("ioctl 7", rc);
  if ((rc = zm_request(USB_IOCTL, 0, 0x1000, cb)) != -2) return failed("foreign callback", rc);
  zm_logf("usbapp: refused %d %d %d", USB_ALREADY_OPEN, USB_NO_DATA, -3);
  return 0;
}

/* The maker's USB devices through the request router: each answered by
 * the service (-1), not by the router (-1000 and below). */
static int usb_devices(void) {
  static const char *const refused[] = {"/dev/USB7", "/dev/USB8", "/dev/US", "/dev/usb4"};
  for (unsigned i = 0; i < sizeof refused / sizeof refused[0]; i++) {
    uint32_t h = 0;
    const int32_t rc = ymra_svc_call(YMRA_SVC_USB_MODULE_ID, YMRA_SVC_OPEN, 0, 0, 0, (void *)(uintptr_t)refused[i],
                                     zm_strlen(refused[i]), &h, 0);
    if (rc != -1 || h != 0) return failed(refused[i], rc);
  }
  int32_t rc = ymra_svc_usb_attach("/dev/USB2");
  if (rc != -1) return failed("attach of instance 2", rc);
  if ((rc = ymra_svc_usb_read(0x1234, g_buf, 4)) != -1) return failed("read on no handle", rc);
  zm_log("usbapp: usb devices refused");
  return 0;
}

/* The first packet: three refused reads keep it, the fourth takes it. */
static int first_packet(uint32_t *length) {
  uintptr_t none = 0, word = (uintptr_t)g_buf;
  int32_t rc;
  if ((rc = read_into((uintptr_t)&none, USB_BUF, length)) != -1) return failed("null buffer", rc);
  if ((rc = read_into(0x1000, USB_BUF, length)) != -1) return failed("foreign word", rc);
  if ((rc = read_into((uintptr_t)&word, 3, length)) != -1) return failed("short buffer", rc);
  if ((rc = read_into((uintptr_t)&word, USB_BUF, length)) != 0) return failed("kept packet", rc);
  zm_logf("usbapp: kept %u bytes", (unsigned)*length);
  return 0;
}

void module_main(void) {
  zm_log("usbapp: started");
  int32_t rc = zm_call(USB_OPEN, 0, 0, ZM_NO_ARGS);
  if (rc != 0) {
    failed("open", rc);
    return;
  }
  if (refusals() || usb_devices()) return;
  const uintptr_t none[10] = {0};
  if ((rc = zm_request(USB_IOCTL, 0, (uintptr_t)on_data, none)) != 0) {
    failed("receive callback", rc);
    return;
  }
  if ((rc = zm_request(USB_IOCTL, 1, (uintptr_t)on_disconnect, none)) != 0) {
    failed("disconnect callback", rc);
    return;
  }
  zm_log("usbapp: ready");
  int first = 1;
  uint32_t seen_disconnects = 0;
  for (;;) {
    if (g_disconnects != seen_disconnects) {
      seen_disconnects = g_disconnects;
      zm_logf("usbapp: disconnect %u", (unsigned)seen_disconnects);
    }
    uint32_t length = 0;
    if (first) {
      if (!g_received) {
        zm_sleep_ticks(POLL_TICKS);
        continue;
      }
      if (first_packet(&length)) return;
      first = 0;
    } else {
      uintptr_t word = (uintptr_t)g_buf;
      rc = read_into((uintptr_t)&word, USB_BUF, &length);
      if (rc == USB_NO_DATA) {
        zm_sleep_ticks(POLL_TICKS);
        continue;
      }
      if (rc != 0) {
        failed("read", rc);
        return;
      }
    }
    if (length && (rc = echo(length)) != 0) {
      failed("echo", rc);
      return;
    }
  }
}
