/* Sample application of the device-information requests.
 *
 * Takes a handle, reads the identity and network items, registers one
 * callback for the registration, MCC and serving-cell items and waits
 * (at most 60 s) until each has come once, then runs the card requests: a
 * wrong PIN, the right one ("1234", the card's default), a GET CHALLENGE
 * APDU, the user PLMN selector read, written and read again, the network
 * list query and an LTE scan. Lines:
 *
 *   devinfo: item <id> <text or number>
 *   devinfo: callbacks set
 *   devinfo: got <id> <text or number>
 *   devinfo: pin <wrong|right> status <s> retries <pin> <puk>
 *   devinfo: apdu <length> <last two bytes in hex>
 *   devinfo: plmn entries <n> used <u> first <index> act <flags>
 *   devinfo: list <count>
 *   devinfo: scan <buffer size> <entries>
 *   devinfo: done
 *   devinfo: FAILED <step> <code>
 */
#include "ymra_devinfo_api.h"
#include "zelt_module.h"

#define DI_WAIT_LIMIT 6000u /* 60 s of 10 ms ticks */

static volatile uint32_t g_got; /* one bit per item id below 32 */
static uint8_t g_list[DEVINFO_REQ29_BYTES];
static uint8_t g_scan[648];
static uint8_t g_apdu_out[DEVINFO_APDU_OUT_MAX];
static devinfo_plmn_entry g_plmn[DEVINFO_PLMN_MAX];
static uint32_t g_handle;

static void show(const char *what, const plix_Device_Info_Record *r) {
  if (r->type == DEVINFO_TYPE_STRING) {
    char text[DEVINFO_VALUE_BYTES + 1];
    uint32_t n = r->len < DEVINFO_VALUE_BYTES ? r->len : DEVINFO_VALUE_BYTES;
    for (uint32_t i = 0; i < n; i++) text[i] = (char)r->value.b[i];
    text[n] = 0;
    zm_logf("devinfo: %s %u %s", what, r->id, text);
  } else if (r->type == DEVINFO_TYPE_BOOL) {
    zm_logf("devinfo: %s %u %u", what, r->id, r->value.b[0]);
  } else {
    zm_logf("devinfo: %s %u %d", what, r->id, (int)r->value.i);
  }
}

static void on_item(uint32_t h, const plix_Device_Info_Record *r) {
  (void)h;
  show("got", r);
  if (r->id < 32) g_got |= 1u << r->id;
}

static int failed(const char *step, int code) {
  zm_logf("devinfo: FAILED %s %d", step, code);
  return 1;
}

static int request(uint16_t id, void *in, void *out) {
  void *ip = in, *op = out;
  return plix_Device_Info_Request(g_handle, id, in ? &ip : 0, out ? &op : 0);
}

static int run(void) {
  static const uint16_t items[] = {0, 1, 2, 4, 5, 9, 12, 13, 14, 16, 17};
  int rc = plix_Device_Info_Init_v2(&g_handle);
  if (rc != 0) return failed("init", rc);
  for (uint32_t i = 0; i < sizeof items / sizeof items[0]; i++) {
    plix_Device_Info_Record r;
    memset(&r, 0, sizeof r);
    if ((rc = plix_Device_Info_Get_v2(g_handle, items[i], &r)) != 0) return failed("item", rc);
    show("item", &r);
  }
  static const uint16_t wanted[] = {DEVINFO_REGISTERED_IND, DEVINFO_MCC, DEVINFO_SERVING_CELL};
  uint32_t want = 0;
  for (uint32_t i = 0; i < 3; i++) {
    if ((rc = plix_Device_Info_Set_Callback_v2(g_handle, wanted[i], on_item)) != 0) return failed("callback", rc);
    want |= 1u << wanted[i];
  }
  zm_logf("devinfo: callbacks set");
  for (uint32_t i = 0; i < DI_WAIT_LIMIT && (g_got & want) != want; i++) zm_sleep_ticks(1);
  if ((g_got & want) != want) return failed("deliveries", (int)g_got);
  plix_Device_Info_Clear_Callback_v2(g_handle, DEVINFO_ALL_ITEMS);

  devinfo_pin_result res;
  devinfo_pin_verify_in wrong = {1, "0000"}, right = {1, "1234"};
  if ((rc = request(0, &wrong, &res)) != 0) return failed("pin", rc);
  zm_logf("devinfo: pin wrong status %u retries %u %u", res.status, res.pin_retries, res.puk_retries);
  if ((rc = request(0, &right, &res)) != 0) return failed("pin", rc);
  zm_logf("devinfo: pin right status %u retries %u %u", res.status, res.pin_retries, res.puk_retries);

  static const uint8_t challenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  devinfo_apdu_in a = {sizeof challenge, challenge};
  devinfo_apdu_out o;
  memset(&o, 0, sizeof o);
  o.data = g_apdu_out;
  if ((rc = request(6, &a, &o)) != 0 || o.len < 2) return failed("apdu", rc);
  zm_logf("devinfo: apdu %u %x%x", o.len, o.data[o.len - 2], o.data[o.len - 1]);

  uint8_t kind = 0;
  devinfo_plmn_list_out l;
  memset(&l, 0, sizeof l);
  l.list = g_plmn;
  if ((rc = request(7, &kind, &l)) != 0) return failed("plmn read", rc);
  devinfo_plmn_write_in w;
  memset(&w, 0, sizeof w);
  w.kind = 0;
  w.first.index = 3;
  w.first.plmn[0] = 0x32;
  w.first.plmn[1] = 0xF4;
  w.first.plmn[2] = 0x01;
  w.first.act = DEVINFO_ACT_GSM;
  if ((rc = request(8, &w, &res)) != 0) return failed("plmn write", rc);
  l.list = g_plmn;
  if ((rc = request(7, &kind, &l)) != 0 || !l.list) return failed("plmn read", rc);
  zm_logf("devinfo: plmn entries %u used %u first %u act %u", l.entries, l.used, l.list->index, l.list->act);

  if ((rc = request(29, 0, g_list)) != 0) return failed("list", rc);
  zm_logf("devinfo: list %u", (uint32_t)g_list[4] | (uint32_t)g_list[5] << 8);

  plix_Device_Info_Record s;
  memset(&s, 0, sizeof s);
  s.value.addr = (uintptr_t)g_scan;
  if ((rc = plix_Device_Info_Get_v2(g_handle, DEVINFO_LTE_M_SCAN, &s)) != 0) return failed("scan", rc);
  uint32_t words[2];
  memcpy(words, g_scan, sizeof words);
  zm_logf("devinfo: scan %u %u", words[0], words[1]);
  plix_Device_Info_Release_v2(g_handle);
  zm_logf("devinfo: done");
  return 0;
}

void module_main(void) { (void)run(); }
