/* The card SimOs plays (simos_card.h). */
#include "simos_card.h"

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
static uint8_t *g_resp;            /* the answer being built */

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

void simos_card_reset(void) {
  g_df = &g_files[0];
  g_ef = 0;
  g_pending_len = 0;
}

void simos_card_init(const char *imsi, const char *iccid) {
  uint32_t i;
  for (i = 0; i < FILE_COUNT; i++) {
    if (g_files[i].fid == 0x2FE2) pack_digits(iccid, g_files[i].data, 0, -1);
    if (g_files[i].fid == 0x6F07) {
      g_files[i].data[0] = 8;    /* the bytes that follow */
      g_files[i].data[1] = 0x09; /* parity nibble 9: an odd number of digits */
      pack_digits(imsi, g_files[i].data + 1, 1, -1);
    }
  }
  simos_card_reset();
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

static uint32_t answer(const uint8_t *data, uint32_t n, uint8_t sw1, uint8_t sw2) {
  uint32_t i;
  for (i = 0; i < n && i < SIMOS_CARD_RESP_MAX - 2; i++) g_resp[i] = data[i];
  g_resp[i++] = sw1;
  g_resp[i++] = sw2;
  return i;
}

uint32_t simos_card_command(const uint8_t *a, uint32_t len, uint8_t *resp) {
  const uint8_t ins = len >= 2 ? a[1] : 0;
  g_resp = resp;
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
  return answer(0, 0, 0x6D, 0x00);
}
