/* A small SIM operating system: the application that plays the modem's
 * card through the SIM API (router module id 8), started by the firmware
 * as "/firmware/simos.bin".
 *
 * The card: a master file 3F00 holding EF ICCID (2FE2) and the USIM
 * application 7FFF holding EF IMSI (6F07) and EF AD (6FAD), with its own
 * IMSI and ICCID. It answers SELECT (its file control parameters through
 * 61xx and GET RESPONSE), READ BINARY (6Cxx when the length asked is more
 * than the file holds), STATUS and GET RESPONSE; anything else answers
 * 6D00, an unknown file 6A82.
 *
 * At start it opens its handle and saves its ATR; when the firmware tells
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

#define SIMOS_IDLE_TICKS 100000u

static const char kImsi[] = "001019876543210";
static const char kIccid[] = "89001012345678901234";
static const uint8_t kAtr[] = {0x3B, 0x9F, 0x96, 0x80, 0x1F, 0xC7, 0x80, 0x31, 0xE0, 0x73, 0xFE,
                               0x21, 0x1B, 0x63, 0x3A, 0x20, 0x4E, 0x83, 0x00, 0x90, 0x00, 0x00};

static uint64_t g_area_store[600]; /* the event area: a record and its data */
static uint32_t g_handle;

typedef struct SimFile {
  uint16_t fid;
  uint16_t parent; /* 0 for the master file */
  uint8_t is_df;
  uint8_t size;
  uint8_t data[10];
} SimFile;

static SimFile g_files[] = {
    {0x3F00, 0, 1, 0, {0}},      {0x2FE2, 0x3F00, 0, 10, {0}}, {0x7FFF, 0x3F00, 1, 0, {0}},
    {0x6F07, 0x7FFF, 0, 9, {0}}, {0x6FAD, 0x7FFF, 0, 4, {0x00, 0x00, 0x00, 0x02}},
};
#define FILE_COUNT (sizeof g_files / sizeof g_files[0])

static const SimFile *g_df, *g_ef; /* current directory and elementary file */
static uint8_t g_pending[32];      /* the answer waiting for GET RESPONSE */
static uint32_t g_pending_len;
static volatile uint32_t g_apdus;

static int32_t call(uint32_t sub, uint32_t value, void *buffer, uint32_t length, uint32_t *out) {
  return ymra_svc_call(YMRA_SIM_API_MODULE_ID, sub, g_handle, value, 0, buffer, length, out, 0);
}

/* Digits packed two a byte, the first of each pair in the low nibble; an
 * odd count is closed with F. */
static void pack_digits(const char *d, uint8_t *out, uint32_t first_nibble, int lead) {
  uint32_t n = first_nibble, i;
  if (lead >= 0) out[0] = (uint8_t)lead;
  for (i = 0; d[i]; i++, n++) {
    const uint8_t v = (uint8_t)(d[i] - '0');
    if (n % 2) out[n / 2] = (uint8_t)((out[n / 2] & 0x0F) | (v << 4));
    else out[n / 2] = v;
  }
  if (n % 2) out[n / 2] |= 0xF0;
}

static void make_files(void) {
  uint32_t i;
  for (i = 0; i < FILE_COUNT; i++) {
    if (g_files[i].fid == 0x2FE2) pack_digits(kIccid, g_files[i].data, 0, -1);
    if (g_files[i].fid == 0x6F07) {
      g_files[i].data[0] = 8;                 /* the bytes that follow */
      g_files[i].data[1] = 0x09;              /* parity nibble 9: an odd number of digits */
      pack_digits(kImsi, g_files[i].data + 1, 1, -1);
    }
  }
  g_df = &g_files[0];
  g_ef = 0;
}

/* File ids are unique on this card: a SELECT finds any of them. */
static const SimFile *find(uint16_t fid) {
  uint32_t i;
  for (i = 0; i < FILE_COUNT; i++)
    if (g_files[i].fid == fid) return &g_files[i];
  return 0;
}

/* The file control parameters of a file into out; their length. */
static uint32_t fcp(const SimFile *f, uint8_t *out) {
  uint32_t n = 0;
  out[n++] = 0x62;
  out[n++] = 0;
  out[n++] = 0x82;
  out[n++] = 2;
  out[n++] = f->is_df ? 0x78 : 0x41;
  out[n++] = 0x21;
  out[n++] = 0x83;
  out[n++] = 2;
  out[n++] = (uint8_t)(f->fid >> 8);
  out[n++] = (uint8_t)f->fid;
  if (!f->is_df) {
    out[n++] = 0x80;
    out[n++] = 2;
    out[n++] = 0;
    out[n++] = f->size;
  }
  out[1] = (uint8_t)(n - 2);
  return n;
}

static void answer(const uint8_t *data, uint32_t n, uint8_t sw1, uint8_t sw2) {
  uint8_t r[40];
  uint32_t i;
  int32_t rc;
  for (i = 0; i < n && i < sizeof r - 2; i++) r[i] = data[i];
  r[i++] = sw1;
  r[i++] = sw2;
  rc = call(YMRA_SIM_REQ_SEND_APDU_RESP, 0, r, i, 0);
  if (rc != 1) zm_logf("simos: FAILED answer %d", (int)rc);
}

static void command(const uint8_t *a, uint32_t len) {
  const uint8_t ins = len >= 2 ? a[1] : 0;
  g_apdus++;
  if (len < 4) return answer(0, 0, 0x67, 0x00);
  if (ins == 0xA4) { /* SELECT by file id */
    const SimFile *f;
    if (len < 7 || a[4] != 2) return answer(0, 0, 0x67, 0x00);
    f = find((uint16_t)(a[5] << 8 | a[6]));
    if (!f) return answer(0, 0, 0x6A, 0x82);
    if (f->is_df) {
      g_df = f;
      g_ef = 0;
    } else {
      g_ef = f;
    }
    g_pending_len = fcp(f, g_pending);
    if ((a[3] & 0x0C) == 0x0C) return answer(0, 0, 0x90, 0x00); /* no answer data asked */
    return answer(0, 0, 0x61, (uint8_t)g_pending_len);
  }
  if (ins == 0xC0) { /* GET RESPONSE */
    const uint32_t want = len >= 5 ? a[4] : 0;
    if (!g_pending_len) return answer(0, 0, 0x69, 0x85);
    if (want != g_pending_len) return answer(0, 0, 0x6C, (uint8_t)g_pending_len);
    g_pending_len = 0;
    return answer(g_pending, want, 0x90, 0x00);
  }
  if (ins == 0xB0) { /* READ BINARY */
    const uint32_t offset = (uint32_t)(a[2] << 8 | a[3]), want = len >= 5 ? a[4] : 0;
    if (!g_ef) return answer(0, 0, 0x69, 0x86);
    if (offset >= g_ef->size) return answer(0, 0, 0x6B, 0x00);
    if (want == 0 || offset + want > g_ef->size) return answer(0, 0, 0x6C, (uint8_t)(g_ef->size - offset));
    return answer(g_ef->data + offset, want, 0x90, 0x00);
  }
  if (ins == 0xF2) { /* STATUS */
    uint8_t f[32];
    const uint32_t n = fcp(g_df, f);
    if (a[3] == 0x0C) return answer(0, 0, 0x90, 0x00);
    return answer(f, n, 0x90, 0x00);
  }
  answer(0, 0, 0x6D, 0x00);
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
      g_df = &g_files[0];
      g_ef = 0;
      g_pending_len = 0;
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

void module_main(void) {
  YMRA_SIM_API_INIT init;
  int32_t r;
  make_files();
  init.handler = on_event;
  init.area = g_area_store;
  init.area_len = sizeof g_area_store;
  r = ymra_svc_call(YMRA_SIM_API_MODULE_ID, YMRA_SIM_REQ_INIT, 0, 0, 0, &init, sizeof init, &g_handle, 0);
  if (r != 1 || !g_handle) {
    zm_logf("simos: FAILED init %d", (int)r);
    return;
  }
  r = call(YMRA_SIM_REQ_SAVE_ATR, 0, (void *)kAtr, sizeof kAtr, 0);
  if (r != 1) zm_logf("simos: FAILED atr %d", (int)r);
  zm_logf("simos: started, IMSI %s", kImsi);
  for (;;) zm_sleep_ticks(SIMOS_IDLE_TICKS);
}
