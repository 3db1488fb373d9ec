/* A small SIM operating system: the application that plays the modem's
 * card through the SIM API (router module id 8), started by the firmware
 * as "/firmware/simos.bin".
 *
 * The card (simos_card.c) has its own IMSI and ICCID and answers SELECT,
 * READ BINARY, STATUS and GET RESPONSE.
 *
 * At start it opens its handle, checks that bad requests are refused and
 * saves its ATR; when the firmware tells
 * it the virtual SIM is enabled (event 5) it connects the card, when
 * disabled (6) it disconnects it. A personalisation (event 7) is answered
 * with success and the data's length and checksum. All work runs in the
 * event handler; the main thread only keeps the module alive.
 *
 * Console lines "simos: ..."; "simos: FAILED <step> <code>" on a failure.
 */
#include "ymra_sim_api.h"
#include "ymra_svc_api.h"
#include "zelt_module.h"
#include "simos_card.h"

#define SIMOS_IDLE_TICKS 100000u

static const char kImsi[] = "001019876543210";
static const char kIccid[] = "89001012345678901234";
static const uint8_t kAtr[] = {0x3B, 0x9F, 0x96, 0x80, 0x1F, 0xC7, 0x80, 0x31, 0xE0, 0x73, 0xFE,
                               0x21, 0x1B, 0x63, 0x3A, 0x20, 0x4E, 0x83, 0x00, 0x90, 0x00, 0x00};

static uint64_t g_area_store[600]; /* the event area: a record and its data */
static uint32_t g_handle;

static int32_t call(uint32_t sub, uint32_t value, void *buffer, uint32_t length, uint32_t *out) {
  return ymra_svc_call(YMRA_SIM_API_MODULE_ID, sub, g_handle, value, 0, buffer, length, out, 0);
}

static void command(const uint8_t *a, uint32_t len) {
  uint8_t r[SIMOS_CARD_RESP_MAX];
  const uint32_t n = simos_card_command(a, len, r);
  const int32_t rc = call(YMRA_SIM_REQ_SEND_APDU_RESP, 0, r, n, 0);
  if (rc != 1) zm_logf("simos: FAILED answer %d", (int)rc);
}

static void personalise(const YMRA_SIM_API_PERSO *p) {
  uint8_t r[6];
  uint32_t sum = 0, i;
  for (i = 0; i < p->size; i++) sum += p->data[i];
  r[0] = (uint8_t)(p->size >> 8);
  r[1] = (uint8_t)p->size;
  r[2] = (uint8_t)(sum >> 8);
  r[3] = (uint8_t)sum;
  r[4] = 0x90;
  r[5] = 0x00;
  zm_logf("simos: personalised %u bytes", (unsigned)p->size);
  if (call(YMRA_SIM_REQ_EXECUTE_CRYPTO_RESP, 1, r, sizeof r, 0) != 1) zm_log("simos: FAILED perso answer");
}

/* Events on the callback thread: {handle, event, size, word, area}. */
static void on_event(uintptr_t handle, uintptr_t event, uintptr_t size, uintptr_t word, uintptr_t area, uintptr_t w5,
                     uintptr_t w6, uintptr_t w7) {
  int32_t rc;
  (void)handle, (void)size, (void)word, (void)w5, (void)w6, (void)w7;
  switch (event) {
    case YMRA_SIM_API_EV_APDU: {
      const YMRA_SIM_API_APDU *a = (const YMRA_SIM_API_APDU *)area;
      command(a->apdu, a->length);
      break;
    }
    case YMRA_SIM_API_EV_RESET:
      simos_card_reset();
      zm_log("simos: reset");
      break;
    case YMRA_SIM_API_EV_ENABLED:
    case YMRA_SIM_API_EV_DISABLED:
      rc = call(YMRA_SIM_REQ_SELECT_SIM, event == YMRA_SIM_API_EV_ENABLED ? 1 : 0, 0, 0, 0);
      zm_logf("simos: %s %d", event == YMRA_SIM_API_EV_ENABLED ? "connect" : "disconnect", (int)rc);
      break;
    case YMRA_SIM_API_EV_PERSO: personalise((const YMRA_SIM_API_PERSO *)area); break;
    default: break;
  }
}

/* Requests the firmware refuses, each with its answer. */
static int bad_requests(void) {
  static uint8_t big[YMRA_SIM_API_RESP_MAX + 1];
  static const uint8_t atr34[34] = {0x3B};
  int32_t r;
  if ((r = call(1, 0, 0, 0, 0)) != 2) return zm_logf("simos: FAILED sub 1 %d", (int)r), 1;
  if ((r = call(5, 0, 0, 0, 0)) != 2) return zm_logf("simos: FAILED sub 5 %d", (int)r), 1;
  if ((r = call(YMRA_SIM_REQ_SEND_APDU, 0, 0, 0, 0)) != 1) return zm_logf("simos: FAILED sub 2 %d", (int)r), 1;
  if ((r = call(10, 0, 0, 0, 0)) != -1000 - 2) return zm_logf("simos: FAILED sub 10 %d", (int)r), 1;
  if ((r = call(YMRA_SIM_REQ_SEND_APDU_RESP, 0, big, sizeof big, 0)) != -1)
    return zm_logf("simos: FAILED response 1025 %d", (int)r), 1;
  if ((r = call(YMRA_SIM_REQ_SAVE_ATR, 0, (void *)atr34, sizeof atr34, 0)) != -1)
    return zm_logf("simos: FAILED atr 34 %d", (int)r), 1;
  zm_log("simos: bad requests refused");
  return 0;
}

void module_main(void) {
  YMRA_SIM_API_INIT init;
  int32_t r;
  simos_card_init(kImsi, kIccid);
  init.handler = on_event;
  init.area = g_area_store;
  init.area_len = sizeof g_area_store;
  r = ymra_svc_call(YMRA_SIM_API_MODULE_ID, YMRA_SIM_REQ_INIT, 0, 0, 0, &init, sizeof init, &g_handle, 0);
  if (r != 1 || !g_handle) {
    zm_logf("simos: FAILED init %d", (int)r);
    return;
  }
  if (bad_requests()) return;
  r = call(YMRA_SIM_REQ_SAVE_ATR, 0, (void *)kAtr, sizeof kAtr, 0);
  if (r != 1) zm_logf("simos: FAILED atr %d", (int)r);
  zm_logf("simos: started, IMSI %s", kImsi);
  for (;;) zm_sleep_ticks(SIMOS_IDLE_TICKS);
}
