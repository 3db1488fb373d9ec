/* Sample application of the SMS API through the request router (module
 * id 2).
 *
 * It opens an SMS handle, names its event area and enables new-message
 * events, checks that bad requests are refused (an unknown sub id, a send
 * longer than any request holds, an SMSC address too long), then serves
 * the first two new messages: a stored one it reads (event 5) and logs
 * with its bytes, a routed one (event 12 with the message) it logs and
 * acknowledges (event 4). Then it closes the handle.
 *
 * Each step logs a line "smsapp: ..." on the console; a failed step logs
 * "smsapp: FAILED <step> <code>" and the application ends there.
 */
#include "ymra_sms_api.h"
#include "ymra_svc_api.h"
#include "zelt_module.h"

#define SMS_WAIT_TICKS 5u

static uint64_t g_area_store[64]; /* the event area: a record and its data */
static uint8_t *const g_area = (uint8_t *)g_area_store;

/* What the handler saw, for the main loop (copied: the area is rewritten
 * by the next event). */
static volatile uint32_t g_events, g_last_event;
static YMRA_SMS_API_MESSAGE g_message;
static YMRA_SMS_API_READ g_read;
static uint8_t g_bytes[300];
static uint32_t g_bytes_len;
static uint8_t g_code[2];

static int failed(const char *step, int32_t code) {
  zm_logf("smsapp: FAILED %s %d", step, (int)code);
  return 1;
}

static int32_t call(uint32_t sub, uint32_t h, uint32_t value, uint32_t value2, void *buffer, uint32_t length,
                    uint32_t *out) {
  return ymra_svc_call(YMRA_SMS_API_MODULE_ID, sub, h, value, value2, buffer, length, out, 0);
}

static void keep(const uint8_t *p, uint32_t n) {
  uint32_t i;
  if (n > sizeof g_bytes) n = sizeof g_bytes;
  for (i = 0; p && i < n; i++) g_bytes[i] = p[i];
  g_bytes_len = p ? n : 0;
}

/* Events on the callback thread: {handle, event, size, word, area}. */
static void on_event(uintptr_t handle, uintptr_t event, uintptr_t size, uintptr_t word, uintptr_t area, uintptr_t w5,
                     uintptr_t w6, uintptr_t w7) {
  (void)handle, (void)size, (void)word, (void)w5, (void)w6, (void)w7;
  if (event == YMRA_SMS_API_EV_MESSAGE) {
    g_message = *(const YMRA_SMS_API_MESSAGE *)area;
    keep(g_message.data, g_message.length);
  } else if (event == YMRA_SMS_API_EV_READ) {
    g_read = *(const YMRA_SMS_API_READ *)area;
    keep(g_read.data, g_read.length);
  } else if (size >= 2) {
    g_code[0] = ((const uint8_t *)area)[0];
    g_code[1] = ((const uint8_t *)area)[1];
  }
  g_last_event = (uint32_t)event;
  g_events++;
}

static void log_bytes(const char *what, uint32_t a, uint32_t b, const uint8_t *p, uint32_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  char hex[2 * sizeof g_bytes + 1];
  uint32_t i;
  for (i = 0; i < n; i++) {
    hex[2 * i] = kDigits[p[i] >> 4];
    hex[2 * i + 1] = kDigits[p[i] & 0xF];
  }
  hex[2 * n] = 0;
  zm_logf("smsapp: %s %u %u %s", what, (unsigned)a, (unsigned)b, hex);
}

/* Waits for the next event; its id. */
static uint32_t next_event(uint32_t *seen) {
  while (g_events == *seen) zm_sleep_ticks(SMS_WAIT_TICKS);
  *seen = g_events;
  return g_last_event;
}

static int bad_requests(uint32_t h) {
  static uint8_t big[300];
  int32_t r = call(19, h, 0, 0, 0, 0, 0);
  if (r != -1000 - 2) return failed("sub 19", r); /* the router: unknown sub id */
  r = call(YMRA_SMS_REQ_SEND, h, 0, 0, big, sizeof big, 0);
  if (r != -1) return failed("send 300", r);
  r = call(YMRA_SMS_REQ_SET_SMSC, h, 0, 0, "+123456789012345678901", 23, 0);
  if (r != -1) return failed("smsc 22", r);
  zm_log("smsapp: bad requests refused");
  return 0;
}

void module_main(void) {
  uint32_t h = 0, seen = 0, served = 0;
  int32_t r;
  zm_log("smsapp: started");
  r = call(YMRA_SMS_REQ_INIT, 0, 7, 0, (void *)(uintptr_t)on_event, 0, &h);
  if (r != 1 || !h) {
    failed("init", r);
    return;
  }
  if (bad_requests(h)) return;
  if ((r = call(YMRA_SMS_REQ_ENABLE_IND, h, YMRA_SMS_API_EV_MESSAGE, 1, g_area, sizeof g_area_store, 0)) != 1) {
    failed("enable 12", r);
    return;
  }
  zm_log("smsapp: waiting for messages");
  while (served < 2) {
    if (next_event(&seen) != YMRA_SMS_API_EV_MESSAGE) continue;
    if (g_message.storage) {
      const uint32_t index = g_message.index;
      zm_logf("smsapp: stored %u %u", (unsigned)g_message.storage, (unsigned)index);
      if ((r = call(YMRA_SMS_REQ_READ, h, index, 0, 0, 0, 0)) != 1) {
        failed("read", r);
        return;
      }
      if (next_event(&seen) != YMRA_SMS_API_EV_READ || g_read.result != 0) {
        failed("read event", (int32_t)g_read.result);
        return;
      }
      log_bytes("read", g_read.index, g_read.tag, g_bytes, g_bytes_len);
    } else {
      const uint32_t txn = g_message.transaction_id;
      /* The data: a 0 byte, then the message. */
      log_bytes("routed", txn, g_message.length, g_bytes + 1, g_bytes_len ? g_bytes_len - 1 : 0);
      if ((r = call(YMRA_SMS_REQ_SEND_ACK, h, txn, 0, 0, 0, 0)) != 1) {
        failed("ack", r);
        return;
      }
      if (next_event(&seen) != 4) {
        failed("ack event", (int32_t)g_last_event);
        return;
      }
      zm_logf("smsapp: ack %u %u", (unsigned)g_code[0], (unsigned)g_code[1]);
    }
    served++;
  }
  if ((r = call(YMRA_SMS_REQ_DEINIT, h, 0, 0, 0, 0, 0)) != 1) {
    failed("deinit", r);
    return;
  }
  zm_log("smsapp: done");
}
