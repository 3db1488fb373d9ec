/* Sample application of the maker's USB devices with events: it opens
 * "/dev/USB4" (SER3) and "/dev/USB1" (the CSVT modem port) through the
 * request router, those the composition has ("usbevents: open <name>
 * <ok|refused>"), names its indication handler for each handle's events
 * and logs "usbevents: ready".
 *
 * Each indication is logged from the main loop as "usbevents: event <id>
 * value <v> on <USB4|USB1|other>". On a data event the application reads
 * what has come on that handle (the read does not wait with events on) and
 * writes it back; the write answers 0 and its count comes as event 1.
 * Before that it checks that an events record of the wrong size, records
 * too small for an event, and a handler or area outside its memory, are
 * refused. A failed step logs
 * "usbevents: FAILED <step> <code>" and the application ends there.
 */
#include "ymra_svc_api.h"
#include "zelt_module.h"

#define RECORDS 8u
#define RECORD_BYTES 64u /* busy word, header, event pack, value */
#define LOG_RING 64u
#define BUF 4096u
#define POLL_TICKS 1u

static uint8_t g_area[RECORDS * RECORD_BYTES] __attribute__((aligned(8)));
static uint8_t g_buf[BUF];
static const char *const kNames[2] = {"/dev/USB4", "/dev/USB1"};
static const char *const kTags[3] = {"USB4", "USB1", "other"};
static uint32_t g_handles[2];

/* Heard events, from the callback thread to the main loop. */
static struct {
  uint32_t event, value, which;
} g_ring[LOG_RING];
static volatile uint32_t g_heard;

static int failed(const char *step, int32_t code) {
  zm_logf("usbevents: FAILED %s %d", step, (int)code);
  return 1;
}

static uint32_t rd32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* On the callback thread: one record of the area. */
static void on_indication(uintptr_t record, uintptr_t module, uintptr_t event, uintptr_t bytes, uintptr_t seq,
                          uintptr_t w5, uintptr_t w6, uintptr_t w7) {
  (void)seq, (void)w5, (void)w6, (void)w7;
  uint8_t *busy = (uint8_t *)record;
  const uint8_t *pack = busy + 4 + 32;
  const uint32_t size = rd32(pack + 12), offset = rd32(pack + 16);
  uint32_t value = 0;
  if (size == 4 && offset == 20 && bytes >= 32u + 20u + 4u) value = rd32(pack + offset);
  if (size == 1 && offset == 20) value = pack[offset];
  const uint32_t n = g_heard, k = n % LOG_RING;
  g_ring[k].event = module == YMRA_SVC_USB_MODULE_ID ? (uint32_t)event : 0xFFu;
  g_ring[k].value = value;
  const uint32_t h = rd32(pack);
  g_ring[k].which = rd32(pack + 8) != event ? 2u : h && h == g_handles[0] ? 0u : h && h == g_handles[1] ? 1u : 2u;
  __atomic_store_n(&g_heard, n + 1, __ATOMIC_RELEASE);
  busy[0] = busy[1] = busy[2] = busy[3] = 0;
}

static int refusals(uint32_t h) {
  YMRA_SVC_USB_EVENT_AREA e = {(uintptr_t)on_indication, g_area, RECORD_BYTES, RECORDS};
  int32_t rc = ymra_svc_call(YMRA_SVC_USB_MODULE_ID, YMRA_SVC_USB_EVENTS, h, 0, 0, &e, sizeof e - 1, 0, 0);
  if (rc != -1) return failed("short record", rc);
  e.record_bytes = 4u + 32u; /* no room for the event: every delivery would fail */
  if ((rc = ymra_svc_usb_events(h, &e)) != -1) return failed("small record", rc);
  e.record_bytes = RECORD_BYTES;
  e.handler = 0x1000;
  if ((rc = ymra_svc_usb_events(h, &e)) != -1) return failed("foreign handler", rc);
  e.handler = (uintptr_t)on_indication;
  e.area = (void *)0x1000;
  if ((rc = ymra_svc_usb_events(h, &e)) != -1) return failed("foreign area", rc);
  zm_log("usbevents: refused");
  return 0;
}

void module_main(void) {
  zm_log("usbevents: started");
  const YMRA_SVC_USB_EVENT_AREA e = {(uintptr_t)on_indication, g_area, RECORD_BYTES, RECORDS};
  int opened = 0;
  for (unsigned i = 0; i < 2; i++) {
    const uint32_t h = ymra_svc_usb_open(kNames[i], 0);
    zm_logf("usbevents: open %s %s", kNames[i], h ? "ok" : "refused");
    if (!h) continue;
    if (!opened++ && refusals(h)) return;
    const int32_t rc = ymra_svc_usb_events(h, &e);
    if (rc != 0) {
      failed("events", rc);
      return;
    }
    g_handles[i] = h;
  }
  if (!opened) {
    failed("open", 0);
    return;
  }
  zm_log("usbevents: ready");
  uint32_t seen = 0;
  for (;;) {
    const uint32_t heard = __atomic_load_n(&g_heard, __ATOMIC_ACQUIRE);
    if (seen == heard) {
      zm_sleep_ticks(POLL_TICKS);
      continue;
    }
    const uint32_t k = seen++ % LOG_RING;
    const uint32_t which = g_ring[k].which;
    zm_logf("usbevents: event %u value %u on %s", (unsigned)g_ring[k].event, (unsigned)g_ring[k].value,
            kTags[which]);
    if (g_ring[k].event != YMRA_SVC_USB_EV_RX || which > 1) continue;
    for (;;) {
      const int32_t n = ymra_svc_usb_read(g_handles[which], g_buf, sizeof g_buf);
      if (n < 0) {
        failed("read", n);
        return;
      }
      if (n == 0) break;
      zm_logf("usbevents: read %d", (int)n);
      const int32_t rc = ymra_svc_usb_write(g_handles[which], g_buf, (uint32_t)n);
      if (rc != 0) {
        failed("write", rc);
        return;
      }
    }
  }
}
