// The device-information service in the booted image: items as the modem
// stand-in's profile gives them, deliveries after the stand-in's network
// changes, the card requests on its simulated SIM, and the handle rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "device_info.h"
#include "services_fixture.h"
#include "tiny_module.h"
#include "zelt_txm.h"

namespace {

using svctest::control;

void wait_ready() {
  for (int i = 0; i < 20000 && !device_info_is_ready(); i++) zelt_sleep(1);
  ASSERT_TRUE(device_info_is_ready());
}

std::string text(const plix_Device_Info_Record &r) {
  return std::string(reinterpret_cast<const char *>(r.value.b), r.len);
}

// Records delivered to one handle's callback, in order.
struct Deliveries {
  static Deliveries *self;
  std::vector<plix_Device_Info_Record> got;
  svctest::Flag flag;
  static void cb(uint32_t, const plix_Device_Info_Record *r) {
    self->got.push_back(*r);
    // A block is the source's, valid during the call: keep its first byte.
    if (r->type == DEVINFO_TYPE_REC320) self->got.back().reserved[0] = *reinterpret_cast<const uint8_t *>(r->value.addr);
    self->flag.set();
  }
  // Waits until an item arrives; its record.
  bool wait_for(uint8_t item, plix_Device_Info_Record *out) {
    for (int i = 0; i < 50; i++) {
      for (const auto &r : got)
        if (r.id == item) {
          *out = r;
          return true;
        }
      flag.wait(100);
    }
    return false;
  }
};
Deliveries *Deliveries::self = nullptr;

TEST(DeviceInfo, ItemsMatchTheModemProfile) {
  svctest::in_image([] {
    wait_ready();
    uint32_t h = 0;
    ASSERT_EQ(plix_Device_Info_Init_v2(&h), 0);
    struct Case {
      uint16_t item;
      std::string want;
    };
    const Case texts[] = {
        {DEVINFO_BUILD_ID, "YM-L1.01.002.B03"}, {DEVINFO_IMEI, "356938035643809"},
        {DEVINFO_IMSI, "001010123456789"},     {DEVINFO_MANUFACTURER, "Ymra"},
        {DEVINFO_MODEL_ID, "YM-L1"},           {DEVINFO_ICCID, "89882806660004909182"},
        {DEVINFO_MCC, "001"},                  {DEVINFO_MNC, "01"},
    };
    for (const Case &c : texts) {
      plix_Device_Info_Record r{};
      ASSERT_EQ(plix_Device_Info_Get_v2(h, c.item, &r), 0) << c.item;
      EXPECT_EQ(r.id, c.item);
      EXPECT_EQ(r.type, DEVINFO_TYPE_STRING) << c.item;
      EXPECT_EQ(text(r), c.want) << c.item;
    }
    const struct {
      uint16_t item;
      int64_t want;
    } ints[] = {{DEVINFO_REGISTERED, 1}, {DEVINFO_TAC, 0x1A2B}, {DEVINFO_SERVING_CELL, 0x01A2B3C4}, {DEVINFO_LTE_MODE, 1}};
    for (const auto &c : ints) {
      plix_Device_Info_Record r{};
      ASSERT_EQ(plix_Device_Info_Get_v2(h, c.item, &r), 0) << c.item;
      EXPECT_EQ(r.type, DEVINFO_TYPE_INT);
      EXPECT_EQ(r.value.i, c.want) << c.item;
    }
    // The GSM-only location area fails on LTE; ids that are no items are refused.
    plix_Device_Info_Record r{};
    EXPECT_EQ(plix_Device_Info_Get_v2(h, DEVINFO_LAC, &r), -1);
    EXPECT_EQ(plix_Device_Info_Get_v2(h, 20, &r), -2);
    EXPECT_EQ(plix_Device_Info_Get_v2(h, 81, &r), -2);
    EXPECT_EQ(plix_Device_Info_Get_v2(h, DEVINFO_IMEI, nullptr), -2);
    // Not registered: the registration reads 0 and the operator has no value.
    EXPECT_EQ(control("modem creg 0"), "{\"ok\":true}");
    ASSERT_EQ(plix_Device_Info_Get_v2(h, DEVINFO_REGISTERED, &r), 0);
    EXPECT_EQ(r.value.i, 0);
    EXPECT_EQ(plix_Device_Info_Get_v2(h, DEVINFO_MCC, &r), -1);
    EXPECT_EQ(control("modem creg 1"), "{\"ok\":true}");
    EXPECT_EQ(plix_Device_Info_Release_v2(h), 0);
  });
}

TEST(DeviceInfo, HandlesAreBoundedUniqueAndCheckedOnEveryCall) {
  svctest::in_image([] {
    wait_ready();
    uint32_t h[DEVINFO_MAX_HANDLES] = {};
    for (uint32_t &x : h) ASSERT_EQ(plix_Device_Info_Init_v2(&x), 0);
    for (uint32_t i = 0; i < DEVINFO_MAX_HANDLES; i++)
      for (uint32_t j = i + 1; j < DEVINFO_MAX_HANDLES; j++) EXPECT_NE(h[i], h[j]);
    uint32_t sixth = 0;
    EXPECT_EQ(plix_Device_Info_Init_v2(&sixth), -4);
    EXPECT_EQ(plix_Device_Info_Init_v2(nullptr), -2);
    plix_Device_Info_Record r{};
    ASSERT_EQ(plix_Device_Info_Release_v2(h[0]), 0);
    // A stale id: -7 while any handle lives, -13 when none is left.
    EXPECT_EQ(plix_Device_Info_Get_v2(h[0], DEVINFO_IMEI, &r), -7);
    EXPECT_EQ(plix_Device_Info_Release_v2(h[0]), -7);
    EXPECT_EQ(plix_Device_Info_Set_Callback_v2(h[0], DEVINFO_MCC, Deliveries::cb), -7);
    for (uint32_t i = 1; i < DEVINFO_MAX_HANDLES; i++) ASSERT_EQ(plix_Device_Info_Release_v2(h[i]), 0);
    EXPECT_EQ(plix_Device_Info_Get_v2(h[1], DEVINFO_IMEI, &r), -13);
    EXPECT_EQ(plix_Device_Info_Request(h[1], 0, nullptr, nullptr), -13);
  });
}

TEST(DeviceInfo, NetworkChangesReachTheRegisteredCallback) {
  svctest::in_image([] {
    wait_ready();
    Deliveries d;
    Deliveries::self = &d;
    uint32_t h = 0, other = 0;
    ASSERT_EQ(plix_Device_Info_Init_v2(&h), 0);
    ASSERT_EQ(plix_Device_Info_Init_v2(&other), 0);
    for (uint16_t item : {DEVINFO_REGISTERED_IND, DEVINFO_MCC, DEVINFO_SERVING_CELL})
      ASSERT_EQ(plix_Device_Info_Set_Callback_v2(h, item, Deliveries::cb), 0);
    // An item without a registration bit stores nothing.
    EXPECT_EQ(plix_Device_Info_Set_Callback_v2(other, DEVINFO_CELL_ID, Deliveries::cb), 0);
    EXPECT_EQ(util_info_id_registered_by_app(other, 0xFFFFFFFFu, 0xFFFFFFFFu), 0);
    EXPECT_EQ(util_info_id_registered_by_app(h, 1u << 3, 0), 1);

    plix_Device_Info_Record r{};
    EXPECT_EQ(control("modem creg 0"), "{\"ok\":true}");
    ASSERT_TRUE(d.wait_for(DEVINFO_REGISTERED_IND, &r));
    EXPECT_EQ(r.type, DEVINFO_TYPE_BOOL);
    EXPECT_EQ(r.value.b[0], 0);
    d.got.clear();
    EXPECT_EQ(control("modem creg 1"), "{\"ok\":true}");
    ASSERT_TRUE(d.wait_for(DEVINFO_MCC, &r));
    EXPECT_EQ(text(r).substr(0, 3), "001");
    EXPECT_EQ(r.len, 16u);
    ASSERT_TRUE(d.wait_for(DEVINFO_SERVING_CELL, &r));
    EXPECT_STREQ(reinterpret_cast<const char *>(r.value.b), std::to_string(0x01A2B3C4).c_str());
    // The LTE mode (not registered for) is not delivered; a mode change is
    // seen through the serving cell again.
    for (const auto &g : d.got) EXPECT_NE(g.id, DEVINFO_LTE_MODE);
    d.got.clear();
    EXPECT_EQ(control("modem nw rat 8"), "{\"ok\":true}");
    ASSERT_TRUE(d.wait_for(DEVINFO_SERVING_CELL, &r));
    ASSERT_EQ(plix_Device_Info_Get_v2(h, DEVINFO_LTE_MODE, &r), 0);
    EXPECT_EQ(r.value.i, 2);
    // Clearing item 39 drops every registration: nothing more arrives.
    ASSERT_EQ(plix_Device_Info_Clear_Callback_v2(h, DEVINFO_ALL_ITEMS), 0);
    EXPECT_EQ(util_info_id_registered_by_app(h, 0xFFFFFFFFu, 0xFFFFFFFFu), 0);
    d.got.clear();
    EXPECT_EQ(control("modem nw rat 7"), "{\"ok\":true}");
    zelt_sleep(300);
    EXPECT_TRUE(d.got.empty());
    plix_Device_Info_Release_v2(h);
    plix_Device_Info_Release_v2(other);
    Deliveries::self = nullptr;
  });
}

int request(uint32_t h, uint16_t id, void *in, void *out) {
  void *ip = in, *op = out;
  return plix_Device_Info_Request(h, id, in ? &ip : nullptr, out ? &op : nullptr);
}

TEST(DeviceInfo, PinRequestsCountTheCardsRetries) {
  svctest::in_image([] {
    wait_ready();
    uint32_t h = 0;
    ASSERT_EQ(plix_Device_Info_Init_v2(&h), 0);
    devinfo_pin_result res{};
    // Refused before anything is sent: too long, empty, not digits.
    for (const char *bad : {"123456789", "", "12a4"}) {
      devinfo_pin_verify_in in{1, {}};
      std::memcpy(in.pin, bad, std::strlen(bad));  // nine digits fill the field without an end
      EXPECT_EQ(request(h, 0, &in, &res), -2) << bad;
    }
    devinfo_pin_verify_in wrong{1, "0000"};
    ASSERT_EQ(request(h, 0, &wrong, &res), 0);
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.pin_retries, 2);
    EXPECT_EQ(res.puk_retries, 10);
    devinfo_pin_verify_in right{1, "1234"};
    ASSERT_EQ(request(h, 0, &right, &res), 0);
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.pin_retries, 3);
    // A change with the right old PIN, then back.
    devinfo_pin_change_in change{1, "1234", "4321"};
    ASSERT_EQ(request(h, 1, &change, &res), 0);
    EXPECT_EQ(res.status, 0);
    devinfo_pin_change_in back{1, "4321", "1234"};
    ASSERT_EQ(request(h, 1, &back, &res), 0);
    EXPECT_EQ(res.status, 0);
    // Missing records, an unknown request.
    EXPECT_EQ(request(h, 0, nullptr, &res), -2);
    EXPECT_EQ(request(h, 0, &right, nullptr), -2);
    EXPECT_EQ(request(h, 47, nullptr, nullptr), -8);
    plix_Device_Info_Release_v2(h);
  });
}

TEST(DeviceInfo, CardFilesApdusAndNetworkLists) {
  svctest::in_image([] {
    wait_ready();
    uint32_t h = 0;
    ASSERT_EQ(plix_Device_Info_Init_v2(&h), 0);
    // GET CHALLENGE answers eight bytes and the status word; a short command
    // is a status error.
    const uint8_t challenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    devinfo_apdu_in a{sizeof challenge, challenge};
    devinfo_apdu_out o{};
    ASSERT_EQ(request(h, 6, &a, &o), 0);
    ASSERT_EQ(o.len, 10);
    ASSERT_NE(o.data, nullptr);
    EXPECT_EQ(o.data[8], 0x90);
    std::free(o.data);
    const uint8_t shorty[] = {0x00, 0x84};
    devinfo_apdu_in s{sizeof shorty, shorty};
    EXPECT_EQ(request(h, 6, &s, &o), -8);

    // The user PLMN selector: four entries, the home network listed.
    uint8_t kind = 0;
    devinfo_plmn_list_out l{};
    ASSERT_EQ(request(h, 7, &kind, &l), 0);
    EXPECT_EQ(l.entries, 4);
    ASSERT_EQ(l.used, 1);
    EXPECT_EQ(l.list->index, 0);
    EXPECT_EQ(l.list->plmn[1], 0xF1);
    EXPECT_EQ(l.list->act, DEVINFO_ACT_EUTRAN);
    std::free(l.list);
    devinfo_plmn_write_in w{0, {nullptr, 2, {0x32, 0xF4, 0x01}, DEVINFO_ACT_GSM | DEVINFO_ACT_EUTRAN}};
    devinfo_pin_result res{};
    ASSERT_EQ(request(h, 8, &w, &res), 0);
    ASSERT_EQ(request(h, 7, &kind, &l), 0);
    ASSERT_EQ(l.used, 2);
    ASSERT_NE(l.list->next, nullptr);
    EXPECT_EQ(l.list->next->index, 2);
    EXPECT_EQ(l.list->next->plmn[0], 0x32);
    EXPECT_EQ(l.list->next->act, DEVINFO_ACT_GSM | DEVINFO_ACT_EUTRAN);
    std::free(l.list->next);
    std::free(l.list);
    kind = 3;
    EXPECT_EQ(request(h, 7, &kind, &l), -2);

    // Request 29: the 10,408-byte block with the networks a scan finds.
    std::vector<uint8_t> block(DEVINFO_REQ29_BYTES, 0xEE);
    ASSERT_EQ(request(h, 29, nullptr, block.data()), 0);
    EXPECT_EQ(block[0], 1);
    EXPECT_EQ(block[4], 2);  // two networks
    EXPECT_EQ(block[8], 1);  // the first one's MCC low byte
    // The LTE scan fills the caller's 648-byte buffer.
    std::vector<uint8_t> scan(648, 0xEE);
    plix_Device_Info_Record r{};
    r.value.addr = reinterpret_cast<uintptr_t>(scan.data());
    ASSERT_EQ(plix_Device_Info_Get_v2(h, DEVINFO_LTE_M_SCAN, &r), 0);
    EXPECT_EQ(r.type, DEVINFO_TYPE_SCAN_LIST);
    uint32_t words[2];
    std::memcpy(words, scan.data(), sizeof words);
    EXPECT_EQ(words[0], 648u);
    EXPECT_EQ(words[1], 2u);
    plix_Device_Info_Release_v2(h);
  });
}

// A module's handle: refused to another module, and gone when its module
// stops.
TEST(DeviceInfo, AModulesHandleIsItsOwnAndGoesWithIt) {
  svctest::in_image([] {
    wait_ready();
    static uint8_t rec_a[ZELT_MODULE_INSTANCE_BYTES], rec_b[ZELT_MODULE_INSTANCE_BYTES];
    rtos_module_instance *a = testsupport::tiny_module_started(0x44564141, "dia", rec_a);
    rtos_module_instance *b = testsupport::tiny_module_started(0x44564142, "dib", rec_b);
    ASSERT_TRUE(a && b);
    uint32_t h = 0;
    ASSERT_TRUE(testsupport::run_on_module_thread(a, [&h](rtos_module_instance *mod) {
      auto *out = reinterpret_cast<uint32_t *>(mod->data_start);
      EXPECT_EQ(rtos_module_kernel_call(DEVINFO_REQ_INIT, (uintptr_t)out, 0, PLIX_NO_ARGS), 0);
      h = *out;
      auto *r = reinterpret_cast<plix_Device_Info_Record *>(mod->data_start + 64);
      uintptr_t args[PLIX_ARG_WORDS] = {(uintptr_t)r};
      std::memcpy(reinterpret_cast<uint8_t *>(mod->data_start) + 256, args, sizeof args);
      EXPECT_EQ(rtos_module_kernel_call(DEVINFO_REQ_GET, *out, DEVINFO_IMEI, mod->data_start + 256), 0);
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(r->value.b), r->len), "356938035643809");
      // A record outside the module's memory is refused.
      args[0] = 0x10;
      std::memcpy(reinterpret_cast<uint8_t *>(mod->data_start) + 256, args, sizeof args);
      EXPECT_EQ(rtos_module_kernel_call(DEVINFO_REQ_GET, *out, DEVINFO_IMEI, mod->data_start + 256), -1);
    }));
    ASSERT_NE(h, 0u);
    ASSERT_TRUE(testsupport::run_on_module_thread(b, [h](rtos_module_instance *mod) {
      auto *r = reinterpret_cast<plix_Device_Info_Record *>(mod->data_start + 64);
      uintptr_t args[PLIX_ARG_WORDS] = {(uintptr_t)r};
      std::memcpy(reinterpret_cast<uint8_t *>(mod->data_start) + 256, args, sizeof args);
      EXPECT_EQ(rtos_module_kernel_call(DEVINFO_REQ_GET, h, DEVINFO_IMEI, mod->data_start + 256), -1);
      EXPECT_EQ(rtos_module_kernel_call(DEVINFO_REQ_RELEASE, h, 0, PLIX_NO_ARGS), -1);
    }));
    uint32_t mine = 0;
    ASSERT_EQ(plix_Device_Info_Init_v2(&mine), 0);
    plix_Device_Info_Record r{};
    EXPECT_EQ(plix_Device_Info_Get_v2(h, DEVINFO_IMEI, &r), 0);  // live while its module runs
    rtos_module_stop(a);
    for (int i = 0; i < 500 && plix_Device_Info_Get_v2(h, DEVINFO_IMEI, &r) != -7; i++) zelt_sleep(1);
    EXPECT_EQ(plix_Device_Info_Get_v2(h, DEVINFO_IMEI, &r), -7);
    EXPECT_EQ(plix_Device_Info_Get_v2(mine, DEVINFO_IMEI, &r), 0);  // the firmware's own stays
    rtos_module_stop(b);
    plix_Device_Info_Release_v2(mine);
  });
}

TEST(DeviceInfo, AShortMessageGivesOneSendResult) {
  svctest::in_image([] {
    wait_ready();
    Deliveries d;
    Deliveries::self = &d;
    uint32_t h = 0;
    ASSERT_EQ(plix_Device_Info_Init_v2(&h), 0);
    ASSERT_EQ(plix_Device_Info_Set_Callback_v2(h, DEVINFO_MCC, Deliveries::cb), 0);
    const char text[] = "hello";
    devinfo_sms_message m{};
    m.dest = "15550100200";
    m.dest_len = 11;
    m.dest_type = 0x91;
    m.ud = reinterpret_cast<const uint8_t *>(text);
    m.ud_len = 5;
    m.format = 6;
    ASSERT_EQ(request(h, 37, &m, nullptr), 0);
    plix_Device_Info_Record r{};
    ASSERT_TRUE(d.wait_for(DEVINFO_SMS_SEND_RESULT, &r));
    EXPECT_EQ(r.type, DEVINFO_TYPE_REC320);
    EXPECT_EQ(r.reserved[0], 0);  // sent
    size_t results = 0;
    for (const auto &g : d.got) results += g.id == DEVINFO_SMS_SEND_RESULT;
    EXPECT_EQ(results, 1u);
    // The one-shot registration is gone; the handle keeps its other item.
    EXPECT_EQ(util_info_id_registered_by_app(h, 1u << 24, 0), 0);
    EXPECT_EQ(util_info_id_registered_by_app(h, 1u << 3, 0), 1);
    // Not registered: the network refuses, and the result says so.
    d.got.clear();
    EXPECT_EQ(control("modem creg 0"), "{\"ok\":true}");
    ASSERT_EQ(request(h, 37, &m, nullptr), 0);
    ASSERT_TRUE(d.wait_for(DEVINFO_SMS_SEND_RESULT, &r));
    EXPECT_EQ(r.reserved[0], 0xFF);
    EXPECT_EQ(control("modem creg 1"), "{\"ok\":true}");
    // A destination that is no number never leaves, nor does a text too long.
    m.dest = "1555x";
    m.dest_len = 5;
    EXPECT_EQ(request(h, 37, &m, nullptr), -1);
    EXPECT_EQ(request(h, 37, nullptr, nullptr), -2);
    plix_Device_Info_Release_v2(h);
    Deliveries::self = nullptr;
  });
}

}  // namespace
