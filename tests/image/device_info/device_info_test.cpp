// The device-information service in the booted image: items as the modem
// stand-in's profile gives them, deliveries after the stand-in's network
// changes, the card requests on its simulated SIM, and the handle rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "device_info.h"
#include "device_info_clients.h"
#include "devinfo_fixture.h"
#include "dms_service_v01.h"
#include "modem/modem_at.h"
#include "modem/modem_bxp.h"
#include "wds_service_v01.h"
#include "services_fixture.h"
#include "tiny_module.h"
#include "zelt_txm.h"

namespace {

using namespace devinfo_test;
using svctest::control;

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
    d.clear();
    EXPECT_EQ(control("modem creg 1"), "{\"ok\":true}");
    ASSERT_TRUE(d.wait_for(DEVINFO_MCC, &r));
    EXPECT_EQ(text(r).substr(0, 3), "001");
    EXPECT_EQ(r.len, 16u);
    ASSERT_TRUE(d.wait_for(DEVINFO_SERVING_CELL, &r));
    EXPECT_STREQ(reinterpret_cast<const char *>(r.value.b), std::to_string(0x01A2B3C4).c_str());
    // The LTE mode (not registered for) is not delivered; a mode change is
    // seen through the serving cell again.
    EXPECT_EQ(d.count(DEVINFO_LTE_MODE), 0u);
    d.clear();
    EXPECT_EQ(control("modem nw rat 8"), "{\"ok\":true}");
    ASSERT_TRUE(d.wait_for(DEVINFO_SERVING_CELL, &r));
    ASSERT_EQ(plix_Device_Info_Get_v2(h, DEVINFO_LTE_MODE, &r), 0);
    EXPECT_EQ(r.value.i, 2);
    // Clearing item 39 drops every registration: nothing more arrives.
    ASSERT_EQ(plix_Device_Info_Clear_Callback_v2(h, DEVINFO_ALL_ITEMS), 0);
    EXPECT_EQ(util_info_id_registered_by_app(h, 0xFFFFFFFFu, 0xFFFFFFFFu), 0);
    d.clear();
    EXPECT_EQ(control("modem nw rat 7"), "{\"ok\":true}");
    zelt_sleep(300);
    EXPECT_EQ(d.size(), 0u);
    plix_Device_Info_Release_v2(h);
    plix_Device_Info_Release_v2(other);
    d.stop();
  });
}

// Who heard what, in order: internal subscribers ('I') and a handle ('A').
struct Order {
  static inline Order *self = nullptr;
  std::mutex m;
  std::vector<std::pair<char, uint8_t>> heard;
  svctest::Flag flag;
  void add(char who, uint8_t item) {
    {
      std::lock_guard<std::mutex> l(m);
      heard.emplace_back(who, item);
    }
    flag.set();
  }
  static void internal(plix_Device_Info_Record *r) { self->add('I', r->id); }
  static void handle(uint32_t, const plix_Device_Info_Record *r) { self->add('A', r->id); }
  std::vector<std::pair<char, uint8_t>> of(uint8_t item) {
    std::lock_guard<std::mutex> l(m);
    std::vector<std::pair<char, uint8_t>> out;
    for (const auto &h : heard)
      if (h.second == item) out.push_back(h);
    return out;
  }
  bool wait_for(uint8_t item, size_t n) {
    for (int i = 0; i < 50 && of(item).size() < n; i++) flag.wait(100);
    return of(item).size() >= n;
  }
};

// A firmware component in an internal slot hears the network-access
// client's indications before the handles do, items no handle asked for
// too, and item 29 through its own bit.
TEST(DeviceInfo, InternalSubscribersHearTheNetworkBeforeHandles) {
  svctest::in_image([] {
    wait_ready();
    Order order;
    Order::self = &order;
    uint32_t h = 0;
    ASSERT_EQ(plix_Device_Info_Init_v2(&h), 0);
    for (uint16_t item : {DEVINFO_SIGNAL_STRENGTH, DEVINFO_REGISTERED_IND})
      ASSERT_EQ(plix_Device_Info_Set_Callback_v2(h, item, Order::handle), 0);
    const int signal = device_info_internal_subscribe(Order::internal, 1u << 6 | 1u << 7, 0);  // items 10, 36
    const int reg = device_info_internal_subscribe(Order::internal, 1u << 1, 0);               // item 29
    ASSERT_GE(signal, 0);
    ASSERT_GE(reg, 0);

    using Heard = std::vector<std::pair<char, uint8_t>>;
    EXPECT_EQ(control("modem nw signal 88 -9"), "{\"ok\":true}");
    ASSERT_TRUE(order.wait_for(DEVINFO_SIGNAL_STRENGTH, 2));
    ASSERT_TRUE(order.wait_for(DEVINFO_SIGNAL_QUALITY, 1));
    EXPECT_EQ(order.of(DEVINFO_SIGNAL_STRENGTH), (Heard{{'I', 10}, {'A', 10}}));
    EXPECT_EQ(order.of(DEVINFO_SIGNAL_QUALITY), (Heard{{'I', 36}}));

    EXPECT_EQ(control("modem creg 0"), "{\"ok\":true}");
    ASSERT_TRUE(order.wait_for(DEVINFO_REGISTERED_IND, 2));
    EXPECT_EQ(order.of(DEVINFO_REGISTERED_IND), (Heard{{'I', 29}, {'A', 29}})) << "one internal slot of bit 1";

    device_info_internal_unsubscribe(signal);
    device_info_internal_unsubscribe(reg);
    plix_Device_Info_Release_v2(h);
    Order::self = nullptr;
  });
}

// Registration listeners hear the network-access client's view with their
// own argument: 4 when the module loses the network, 8 once when it
// registers again, which also sets the registration signal's bit and
// delivers item 29 (1); twelve slots at most.
struct RegHeard {
  std::mutex m;
  std::vector<std::pair<uintptr_t, uint32_t>> got;
  static RegHeard *self;
  static void cb(uintptr_t arg, uint32_t state) {
    std::lock_guard<std::mutex> l(self->m);
    self->got.emplace_back(arg, state);
  }
  size_t count(uint32_t state) {
    std::lock_guard<std::mutex> l(m);
    return (size_t)std::count_if(got.begin(), got.end(), [&](const auto &g) { return g.second == state; });
  }
  bool wait_for(uint32_t state) {
    for (int i = 0; i < 50 && !count(state); i++) zelt_sleep(100);
    return count(state) != 0;
  }
};
RegHeard *RegHeard::self = nullptr;

TEST(DeviceInfo, RegistrationListenersHearTheNetworkComeAndGo) {
  svctest::in_image([] {
    wait_ready();
    RegHeard heard;
    RegHeard::self = &heard;
    Deliveries d;
    uint32_t h = 0;
    ASSERT_EQ(plix_Device_Info_Init_v2(&h), 0);
    for (uint16_t item : {DEVINFO_REGISTERED_IND, DEVINFO_SERVING_CELL})
      ASSERT_EQ(plix_Device_Info_Set_Callback_v2(h, item, Deliveries::cb), 0);
    EXPECT_EQ(device_info_reg_listener_add(nullptr, 0), -2);
    const int a = device_info_reg_listener_add(RegHeard::cb, 0xA1);
    const int b = device_info_reg_listener_add(RegHeard::cb, 0xB2);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    zelt_signal_t *sig = device_info_reg_signal();
    ASSERT_NE(sig, nullptr);
    zelt_signal_clear(sig, DEVINFO_REG_ON);

    EXPECT_EQ(control("modem creg 0"), "{\"ok\":true}");
    ASSERT_TRUE(heard.wait_for(DEVINFO_REG_OFF));
    EXPECT_EQ(zelt_signal_get(sig) & DEVINFO_REG_ON, 0u);
    plix_Device_Info_Record r{};
    ASSERT_TRUE(d.wait_for(DEVINFO_REGISTERED_IND, &r));
    EXPECT_EQ(r.value.b[0], 0);
    d.clear();

    EXPECT_EQ(control("modem creg 1"), "{\"ok\":true}");
    ASSERT_TRUE(heard.wait_for(DEVINFO_REG_ON));
    EXPECT_NE(zelt_signal_get(sig) & DEVINFO_REG_ON, 0u);
    ASSERT_TRUE(d.wait_for(DEVINFO_REGISTERED_IND, &r));
    EXPECT_EQ(r.value.b[0], 1);
    {
      std::lock_guard<std::mutex> l(heard.m);
      const std::vector<std::pair<uintptr_t, uint32_t>> want{
          {0xA1, DEVINFO_REG_OFF}, {0xB2, DEVINFO_REG_OFF}, {0xA1, DEVINFO_REG_ON}, {0xB2, DEVINFO_REG_ON}};
      EXPECT_EQ(heard.got, want) << "each listener with its own argument, in slot order";
    }
    // Already registered: a further network change (seen through the
    // serving cell) tells nobody again.
    ASSERT_TRUE(d.wait_for(DEVINFO_SERVING_CELL, &r));
    d.clear();
    EXPECT_EQ(control("modem nw rat 8"), "{\"ok\":true}");
    ASSERT_TRUE(d.wait_for(DEVINFO_SERVING_CELL, &r));
    EXPECT_EQ(heard.count(DEVINFO_REG_ON), 2u);
    EXPECT_EQ(d.count(DEVINFO_REGISTERED_IND), 0u);

    device_info_reg_listener_remove(b);
    std::vector<int> more;
    for (int i = 0; i < DEVINFO_REG_LISTENERS; i++) {
      const int slot = device_info_reg_listener_add(RegHeard::cb, 0);
      if (slot < 0) {
        EXPECT_EQ(slot, -4);
        break;
      }
      more.push_back(slot);
    }
    EXPECT_EQ(more.size(), (size_t)DEVINFO_REG_LISTENERS - 1) << "a removed slot is free again";
    for (int slot : more) device_info_reg_listener_remove(slot);
    device_info_reg_listener_remove(a);
    plix_Device_Info_Release_v2(h);
    d.stop();
    RegHeard::self = nullptr;
  });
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
    // Deliveries find the owner through the kernel's table of module objects.
    plix_module_object o{};
    ASSERT_EQ(plix_module_handle_lookup(h, PLIX_HANDLE_DEVICE_INFO, &o), 0);
    EXPECT_EQ(o.instance, a);
    EXPECT_EQ(device_info_get_owner_context(h), a);
    ASSERT_TRUE(testsupport::run_on_module_thread(b, [h](rtos_module_instance *mod) {
      plix_module_object seen{};
      EXPECT_EQ(plix_module_handle_lookup(h, PLIX_HANDLE_DEVICE_INFO, &seen), -1);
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
    EXPECT_EQ(device_info_get_owner_context(h), nullptr);
    EXPECT_EQ(plix_Device_Info_Get_v2(mine, DEVINFO_IMEI, &r), 0);  // the firmware's own stays
    EXPECT_EQ(device_info_get_owner_context(mine), nullptr);       // and has no owner
    rtos_module_stop(b);
    plix_Device_Info_Release_v2(mine);
  });
}

TEST(DeviceInfo, AShortMessageGivesOneSendResult) {
  svctest::in_image([] {
    wait_ready();
    Deliveries d;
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
    EXPECT_EQ(d.count(DEVINFO_SMS_SEND_RESULT), 1u);
    // The one-shot registration is gone; the handle keeps its other item.
    EXPECT_EQ(util_info_id_registered_by_app(h, 1u << 24, 0), 0);
    EXPECT_EQ(util_info_id_registered_by_app(h, 1u << 3, 0), 1);
    // Not registered: the network refuses, and the result says so.
    d.clear();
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
    d.stop();
  });
}


// ---- access-point settings (requests 15-22) over +CGDCONT's table ----------

std::string cgdcont() {
  char answer[2048] = {};
  modem_at_execute(MODEM_AT_CHANNELS, "AT+CGDCONT?", answer, sizeof answer);
  return answer;
}

template <typename Rec>
Rec apn_record(uint32_t family, const char *name) {
  Rec r{};
  devinfo_apn_head &h = reinterpret_cast<devinfo_apn_head &>(r);
  h.family = family;
  h.name_present = 1;
  std::strncpy(h.name, name, sizeof h.name - 1);
  return r;
}

// Stores the record through request 14 + kind; the output byte in *byte.
template <typename Rec>
int apn_store(uint32_t h, int kind, Rec &rec, int8_t *byte) {
  *byte = 0x55;
  return request(h, (uint16_t)(14 + kind), &rec, byte);
}

// Lists kind's records (request 18 + kind) into a vector; the request's result.
template <typename Rec>
int apn_list(uint32_t h, int kind, std::vector<Rec> &out) {
  devinfo_apn_list_out l{};
  uint8_t dummy = 0;
  const int rc = request(h, (uint16_t)(18 + kind), &dummy, &l);
  const auto *recs = static_cast<const Rec *>(l.records);
  out.assign(recs, recs + (recs ? l.count : 0));
  std::free(l.records);
  return rc;
}

template <typename Rec>
const Rec *named(const std::vector<Rec> &v, const char *name) {
  for (const Rec &r : v)
    if (std::strcmp(reinterpret_cast<const devinfo_apn_head &>(r).name, name) == 0) return &r;
  return nullptr;
}

TEST(DeviceInfo, AccessPointSettingsStoreIntoTheModemsTable) {
  svctest::in_image([] {
    wait_ready();
    uint32_t h = 0;
    ASSERT_EQ(plix_Device_Info_Init_v2(&h), 0);
    int8_t byte = 0;
    // Kind 1 for a name not listed: added on the next free context, its
    // settings read back but never its password.
    auto k1 = apn_record<devinfo_apn_kind1_store>(0, "iot.example");
    k1.s.b8_present = 1;
    k1.s.b8 = 2;
    k1.s.user_present = 1;
    std::strcpy(k1.s.user, "meter");
    k1.s.password_present = 1;
    std::strcpy(k1.password, "secret");
    ASSERT_EQ(apn_store(h, 1, k1, &byte), 0);
    EXPECT_EQ(byte, 0);
    EXPECT_NE(cgdcont().find("+CGDCONT: 2,\"IP\",\"iot.example\""), std::string::npos) << cgdcont();
    std::vector<devinfo_apn_kind1> l1;
    ASSERT_EQ(apn_list(h, 1, l1), 0);
    ASSERT_EQ(l1.size(), 2u);
    const devinfo_apn_kind1 *got = named(l1, "iot.example");
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->h.family, 0u);
    EXPECT_EQ(got->b8_present, 1);
    EXPECT_EQ(got->b8, 2);
    EXPECT_STREQ(got->user, "meter");
    EXPECT_EQ(got->password_present, 0);
    EXPECT_NE(control("modem profile").find("\"user\":\"meter\",\"password\":true"), std::string::npos);

    // Family 3 for a name listed with family 0: that entry changes family.
    auto k3 = apn_record<devinfo_apn_kind3>(3, "iot.example");
    k3.b11_present = 1;
    k3.b11 = 7;
    k3.b13_present = 1;
    k3.b13 = 9;
    ASSERT_EQ(apn_store(h, 3, k3, &byte), 0);
    EXPECT_NE(cgdcont().find("+CGDCONT: 2,\"IPV4V6\",\"iot.example\""), std::string::npos) << cgdcont();
    std::vector<devinfo_apn_kind3> l3;
    ASSERT_EQ(apn_list(h, 3, l3), 0);
    const devinfo_apn_kind3 *g3 = named(l3, "iot.example");
    ASSERT_NE(g3, nullptr);
    EXPECT_EQ(g3->h.family, 3u);
    EXPECT_EQ(g3->b11, 7);
    EXPECT_EQ(g3->b13, 9);
    // Family 3 again: the entry is 3 now, so the settings are modified in place.
    k3.b13 = 10;
    ASSERT_EQ(apn_store(h, 3, k3, &byte), 0);
    ASSERT_EQ(apn_list(h, 3, l3), 0);
    EXPECT_EQ(l3.size(), 2u);
    EXPECT_EQ(named(l3, "iot.example")->b13, 10);

    // Kind 4's wide settings come back whole (bit 20's byte beside its word).
    auto k4 = apn_record<devinfo_apn_kind4>(3, "iot.example");
    k4.b15_present = k4.b17_present = k4.b20_present = k4.b24_present = 1;
    k4.b15 = 0xA1B2C3D4u;
    k4.b17 = 0x0102030405060708ull;
    k4.b20 = 0xBEEF;
    k4.b20_extra = 0x5A;
    k4.b24 = 600;
    ASSERT_EQ(apn_store(h, 4, k4, &byte), 0);
    std::vector<devinfo_apn_kind4> l4;
    ASSERT_EQ(apn_list(h, 4, l4), 0);
    const devinfo_apn_kind4 *g4 = named(l4, "iot.example");
    ASSERT_NE(g4, nullptr);
    EXPECT_EQ(g4->b15, 0xA1B2C3D4u);
    EXPECT_EQ(g4->b17, 0x0102030405060708ull);
    EXPECT_EQ(g4->b20, 0xBEEF);
    EXPECT_EQ(g4->b20_extra, 0x5A);
    EXPECT_EQ(g4->b24, 600);
    EXPECT_EQ(g4->b18_present, 0);  // never stored

    // Kind 2 with both delete bytes set deletes the entry.
    auto k2 = apn_record<devinfo_apn_kind2>(3, "iot.example");
    k2.delete_entry[0] = k2.delete_entry[1] = 1;
    ASSERT_EQ(apn_store(h, 2, k2, &byte), 0);
    EXPECT_EQ(cgdcont().find("iot.example"), std::string::npos) << cgdcont();
    plix_Device_Info_Release_v2(h);
  });
}

TEST(DeviceInfo, AccessPointStoreResolvesFamiliesAndMapsModemErrors) {
  svctest::in_image([] {
    wait_ready();
    uint32_t h = 0;
    ASSERT_EQ(plix_Device_Info_Init_v2(&h), 0);
    int8_t byte = 0;
    // The name listed twice, families 0 and 2: family 3 deletes the first
    // and turns the second into 3.
    auto v4 = apn_record<devinfo_apn_kind3>(0, "dual.example");
    auto v6 = apn_record<devinfo_apn_kind3>(2, "dual.example");
    ASSERT_EQ(apn_store(h, 3, v4, &byte), 0);
    ASSERT_EQ(apn_store(h, 3, v6, &byte), 0);
    EXPECT_NE(cgdcont().find("\"IP\",\"dual.example\""), std::string::npos) << cgdcont();
    EXPECT_NE(cgdcont().find("\"IPV6\",\"dual.example\""), std::string::npos) << cgdcont();
    auto both = apn_record<devinfo_apn_kind3>(3, "dual.example");
    ASSERT_EQ(apn_store(h, 3, both, &byte), 0);
    const std::string table = cgdcont();
    EXPECT_EQ(table.find("\"IP\",\"dual.example\""), std::string::npos) << table;
    EXPECT_EQ(table.find("\"IPV6\",\"dual.example\""), std::string::npos) << table;
    EXPECT_NE(table.find("\"IPV4V6\",\"dual.example\""), std::string::npos) << table;

    // The modem's extended errors land in the output byte; the request
    // answers -1 for every code beyond -15.
    const struct {
      const char *ext;
      int8_t byte;
    } errors[] = {{"7", -18}, {"6", -17}, {"20", -23}, {"99", -16}};
    for (const auto &e : errors) {
      EXPECT_EQ(control(std::string("modem profile error ") + e.ext), "{\"ok\":true}");
      EXPECT_EQ(apn_store(h, 3, both, &byte), -1) << e.ext;
      EXPECT_EQ(byte, e.byte) << e.ext;
    }
    EXPECT_EQ(apn_store(h, 3, both, &byte), 0);  // the error was for one store only

    // Refused before anything is sent.
    auto bad = apn_record<devinfo_apn_kind3>(5, "dual.example");
    EXPECT_EQ(apn_store(h, 3, bad, &byte), -2);
    bad.h.family = 0;
    bad.h.name_present = 0;
    EXPECT_EQ(apn_store(h, 3, bad, &byte), -2);
    EXPECT_EQ(request(h, 15, nullptr, &byte), -2);
    EXPECT_EQ(request(h, 15, &bad, nullptr), -2);

    // With the modem's list empty a list answers 0 and no records.
    both.h.family = 3;
    auto gone = apn_record<devinfo_apn_kind2>(3, "dual.example");
    gone.delete_entry[0] = gone.delete_entry[1] = 1;
    ASSERT_EQ(apn_store(h, 2, gone, &byte), 0);
    char answer[256];
    modem_at_execute(MODEM_AT_CHANNELS, "AT+CGDCONT=1", answer, sizeof answer);
    std::vector<devinfo_apn_kind2> l2;
    EXPECT_EQ(apn_list(h, 2, l2), 0);
    EXPECT_TRUE(l2.empty());
    modem_at_execute(MODEM_AT_CHANNELS, "AT+CGDCONT=1,\"IP\",\"internet\"", answer, sizeof answer);
    ASSERT_EQ(apn_list(h, 2, l2), 0);
    ASSERT_EQ(l2.size(), 1u);
    EXPECT_EQ(l2[0].listed[0], 1);
    EXPECT_EQ(l2[0].listed[1], 0);
    plix_Device_Info_Release_v2(h);
  });
}

// A module stores and lists through 0x10332: its record is read from its
// memory and the listed records land in the array it names, no more than
// its count allows.
TEST(DeviceInfo, AModuleStoresAndListsAccessPointSettings) {
  svctest::in_image([] {
    wait_ready();
    static uint8_t rec_a[ZELT_MODULE_INSTANCE_BYTES];
    rtos_module_instance *a = testsupport::tiny_module_started(0x44564143, "dic", rec_a);
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(testsupport::run_on_module_thread(a, [](rtos_module_instance *mod) {
      auto *base = reinterpret_cast<uint8_t *>(mod->data_start);
      auto *hp = reinterpret_cast<uint32_t *>(base);
      ASSERT_EQ(rtos_module_kernel_call(DEVINFO_REQ_INIT, (uintptr_t)hp, 0, PLIX_NO_ARGS), 0);
      auto *desc = reinterpret_cast<uintptr_t *>(base + 64);  // input and output descriptors
      auto *args = reinterpret_cast<uintptr_t *>(base + 128);
      auto *byte = reinterpret_cast<int8_t *>(base + 256);
      auto *rec = reinterpret_cast<devinfo_apn_kind1_store *>(base + 512);
      *rec = apn_record<devinfo_apn_kind1_store>(0, "module.example");
      rec->s.user_present = 1;
      std::strcpy(rec->s.user, "mod");
      desc[0] = (uintptr_t)rec;
      desc[1] = (uintptr_t)byte;
      args[0] = (uintptr_t)&desc[0];
      args[1] = (uintptr_t)&desc[1];
      EXPECT_EQ(rtos_module_kernel_call(DEVINFO_REQ_REQUEST, *hp, 15, (uintptr_t)args), 0);
      EXPECT_EQ(*byte, 0);
      // Room for one record: the count says two, one lands.
      auto *list = reinterpret_cast<devinfo_apn_list_out *>(base + 1024);
      auto *arr = reinterpret_cast<devinfo_apn_kind1 *>(base + 2048);
      std::memset(arr, 0xEE, 2 * sizeof *arr);
      *list = {0, 1, {}, arr};
      desc[1] = (uintptr_t)list;
      EXPECT_EQ(rtos_module_kernel_call(DEVINFO_REQ_REQUEST, *hp, 19, (uintptr_t)args), 0);
      EXPECT_EQ(list->count, 2);
      EXPECT_EQ(list->records, arr);
      EXPECT_STREQ(arr[0].h.name, "internet");
      EXPECT_EQ(reinterpret_cast<uint8_t *>(&arr[1])[0], 0xEE);
      // A record outside its memory is refused.
      desc[0] = 0x10;
      EXPECT_EQ(rtos_module_kernel_call(DEVINFO_REQ_REQUEST, *hp, 15, (uintptr_t)args), -1);
    }));
    EXPECT_NE(cgdcont().find("\"module.example\""), std::string::npos) << cgdcont();
    rtos_module_stop(a);
  });
}

// The modem's signal indication reaches the handles registered for the
// signal and its quality, as text of the values a Get reads.
TEST(DeviceInfo, SignalChangesAreDeliveredAsTheyHappen) {
  svctest::in_image([] {
    wait_ready();
    Deliveries d;
    uint32_t h = 0;
    ASSERT_EQ(plix_Device_Info_Init_v2(&h), 0);
    ASSERT_EQ(plix_Device_Info_Set_Callback_v2(h, DEVINFO_SIGNAL_STRENGTH, Deliveries::cb), 0);
    ASSERT_EQ(plix_Device_Info_Set_Callback_v2(h, DEVINFO_SIGNAL_QUALITY, Deliveries::cb), 0);
    EXPECT_EQ(control("modem nw signal 88 -9"), "{\"ok\":true}");
    plix_Device_Info_Record r{};
    ASSERT_TRUE(d.wait_for(DEVINFO_SIGNAL_STRENGTH, &r));
    EXPECT_STREQ(reinterpret_cast<const char *>(r.value.b), "88");
    ASSERT_TRUE(d.wait_for(DEVINFO_SIGNAL_QUALITY, &r));
    EXPECT_STREQ(reinterpret_cast<const char *>(r.value.b), "-9");
    plix_Device_Info_Record got{};
    ASSERT_EQ(plix_Device_Info_Get_v2(h, DEVINFO_SIGNAL_STRENGTH, &got), 0);
    EXPECT_EQ(got.value.i, 88);  // the Get agrees
    // Unregistered, nothing more arrives.
    ASSERT_EQ(plix_Device_Info_Clear_Callback_v2(h, DEVINFO_SIGNAL_STRENGTH), 0);
    ASSERT_EQ(plix_Device_Info_Clear_Callback_v2(h, DEVINFO_SIGNAL_QUALITY), 0);
    d.clear();
    EXPECT_EQ(control("modem csq 12"), "{\"ok\":true}");
    zelt_sleep(300);
    EXPECT_EQ(d.size(), 0u);
    plix_Device_Info_Release_v2(h);
    d.stop();
  });
}

// Messages from the network: the modem's event reports become items 66,
// 81, 82 and 83 for the handles registered for them.
struct SmsSeen {
  static SmsSeen *self;
  std::vector<uint8_t> items;
  std::vector<devinfo_sms_received> received;
  std::vector<devinfo_sms_stored> stored;
  svctest::Flag flag;
  static void cb(uint32_t, const plix_Device_Info_Record *r) {
    self->items.push_back(r->id);
    if (r->type == DEVINFO_TYPE_SMS_RECEIVED)
      self->received.push_back(*reinterpret_cast<const devinfo_sms_received *>(r->value.addr));
    if (r->type == DEVINFO_TYPE_REC8) self->stored.push_back(*reinterpret_cast<const devinfo_sms_stored *>(r->value.addr));
    self->flag.set();
  }
  size_t count(uint8_t item) const { return (size_t)std::count(items.begin(), items.end(), item); }
  bool wait_count(uint8_t item, size_t n) {
    for (int i = 0; i < 50 && count(item) < n; i++) flag.wait(100);
    return count(item) >= n;
  }
};
SmsSeen *SmsSeen::self = nullptr;

TEST(DeviceInfo, ReceivedMessagesAreDecodedAndDelivered) {
  svctest::in_image([] {
    wait_ready();
    SmsSeen seen;
    SmsSeen::self = &seen;
    uint32_t h = 0;
    ASSERT_EQ(plix_Device_Info_Init_v2(&h), 0);
    for (uint16_t item : {DEVINFO_SMS_NEW, DEVINFO_SMS_STORED, DEVINFO_SMS_DELIVERED, DEVINFO_SMS_STATUS_REPORT})
      ASSERT_EQ(plix_Device_Info_Set_Callback_v2(h, item, SmsSeen::cb), 0);
    // "hello" from +15550100200, stamped 2026-12-27 12:34:56 at +2 hours.
    const std::string deliver = "0004" "0B915155100002F0" "0000" "62217221436580" "05" "E8329BFD06";
    EXPECT_EQ(control("modem sms deliver " + deliver), "{\"ok\":true}");
    ASSERT_TRUE(seen.wait_count(DEVINFO_SMS_DELIVERED, 1));
    EXPECT_EQ(seen.count(DEVINFO_SMS_NEW), 1u);
    const devinfo_sms_received &d = seen.received.back();
    EXPECT_STREQ(d.msg.addr, "15550100200");
    EXPECT_EQ(d.msg.addr_type, 0x91);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(d.msg.ud), d.msg.ud_len), "hello");
    EXPECT_EQ(d.msg.year, 2026);
    EXPECT_EQ(d.msg.second, 56);
    EXPECT_EQ(d.msg.tz_ms, 7200000);
    EXPECT_EQ(d.format, 6u);
    EXPECT_EQ(d.ack_indicator, 1u);
    EXPECT_NE(d.transaction_id, 0u);
    // A status report: reference 5, status 0.
    const std::string report = "000605" "0B915155100002F0" "62217221436580" "62217221436580" "00";
    EXPECT_EQ(control("modem sms deliver " + report), "{\"ok\":true}");
    ASSERT_TRUE(seen.wait_count(DEVINFO_SMS_STATUS_REPORT, 1));
    EXPECT_EQ(seen.received.back().msg.mr, 5);
    EXPECT_EQ(seen.received.back().msg.status, 0);
    EXPECT_EQ(seen.received.back().msg.dt_valid, 1);  // the discharge time travels too
    EXPECT_EQ(seen.received.back().msg.dt_second, 56);
    // A stored message: its storage and index.
    EXPECT_EQ(control("modem sms stored 1 7"), "{\"ok\":true}");
    ASSERT_TRUE(seen.wait_count(DEVINFO_SMS_STORED, 1));
    EXPECT_EQ(seen.stored.back().storage_type, 1u);
    EXPECT_EQ(seen.stored.back().index, 7u);
    ASSERT_TRUE(seen.wait_count(DEVINFO_SMS_NEW, 3));
    // 256 bytes is more than a message holds: dropped, nothing delivered;
    // a message that does not decode is announced but not delivered.
    const size_t before = seen.items.size();
    EXPECT_EQ(control("modem sms deliver " + std::string(512, '0')), "{\"ok\":true}");
    EXPECT_EQ(control("modem sms deliver 0004" "0B91"), "{\"ok\":true}");
    ASSERT_TRUE(seen.wait_count(DEVINFO_SMS_NEW, 4));
    zelt_sleep(300);
    EXPECT_EQ(seen.items.size(), before + 1);
    EXPECT_EQ(seen.count(DEVINFO_SMS_DELIVERED), 1u);
    plix_Device_Info_Release_v2(h);
    SmsSeen::self = nullptr;
  });
}

// eDRX through requests 10 and 11: what is set is what the modem reports
// and what is read back.
TEST(DeviceInfo, EdrxIsSetAndReadBack) {
  svctest::in_image([] {
    wait_ready();
    uint32_t h = 0;
    ASSERT_EQ(plix_Device_Info_Init_v2(&h), 0);
    devinfo_edrx_set_in on{1, 4, 9};
    ASSERT_EQ(request(h, 10, &on, nullptr), 0);
    EXPECT_NE(control("modem nw list").find("\"edrx\":{\"enabled\":1,\"cycle\":9}"), std::string::npos)
        << control("modem nw list");
    uint8_t mode = 4, got[4] = {};
    ASSERT_EQ(request(h, 11, &mode, got), 0);
    EXPECT_EQ(got[0], 1);
    EXPECT_EQ(got[1], 4);
    EXPECT_EQ(got[2], 9);
    EXPECT_EQ(got[3], 3);  // the modem's paging window
    mode = 5;
    ASSERT_EQ(request(h, 11, &mode, got), 0);
    EXPECT_EQ(got[1], 5);
    // Off, with the cycle left alone: nothing but the state is reported.
    devinfo_edrx_set_in off{0, 0, 16};
    ASSERT_EQ(request(h, 10, &off, nullptr), 0);
    ASSERT_EQ(request(h, 11, &mode, got), 0);
    EXPECT_EQ(got[0], 0);
    EXPECT_EQ(got[2], 0xFF);
    EXPECT_EQ(got[3], 0xFF);
    EXPECT_NE(control("modem nw list").find("\"cycle\":9"), std::string::npos);
    EXPECT_EQ(request(h, 10, nullptr, nullptr), -2);
    EXPECT_EQ(request(h, 11, &mode, nullptr), -2);
    plix_Device_Info_Release_v2(h);
  });
}

// Items 47 and 48 come from words 11 and 9 of the sensor service's state
// answer (result and error counted) through client B, read at each Get.
TEST(DeviceInfo, SensorStateItemsFollowTheModem) {
  svctest::in_image([] {
    wait_ready();
    uint32_t h = 0;
    ASSERT_EQ(plix_Device_Info_Init_v2(&h), 0);
    EXPECT_EQ(control("modem sensor 11 22 33"), "{\"ok\":true}");
    plix_Device_Info_Record r{};
    ASSERT_EQ(plix_Device_Info_Get_v2(h, 47, &r), 0);
    EXPECT_EQ(r.type, DEVINFO_TYPE_INT);
    EXPECT_EQ(r.value.i, 22);
    ASSERT_EQ(plix_Device_Info_Get_v2(h, 48, &r), 0);
    EXPECT_EQ(r.value.i, 11);
    EXPECT_EQ(control("modem sensor 40000 5 6"), "{\"ok\":true}");
    ASSERT_EQ(plix_Device_Info_Get_v2(h, 48, &r), 0);
    EXPECT_EQ(r.value.i, 40000);
    // The whole 56-byte answer, the caller's to free; and message 1.
    uint32_t *a = device_info_fetch_items47_48();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a[0], 0u);  // result
    EXPECT_EQ(a[9], 40000u);
    EXPECT_EQ(a[11], 5u);
    std::free(a);
    EXPECT_EQ(device_info_svc53_send_msg1(), 0);
    plix_Device_Info_Release_v2(h);
  });
}


// ---- device management: identity texts, the modem's switch and value
// pair, the operating mode and the guard it puts on network settings ------

int64_t int_item(uint32_t h, uint16_t item) {
  plix_Device_Info_Record r{};
  EXPECT_EQ(plix_Device_Info_Get_v2(h, item, &r), 0) << item;
  return r.value.i;
}

// Waits for item 60 to read the mode (the modem applies a change after
// its answer).
bool mode_reads(uint32_t h, int64_t mode) {
  for (int i = 0; i < 200; i++) {
    plix_Device_Info_Record r{};
    if (plix_Device_Info_Get_v2(h, DEVINFO_OPERATING_MODE, &r) == 0 && r.value.i == mode) return true;
    zelt_sleep(10);
  }
  return false;
}

TEST(DeviceInfo, DeviceManagementTextsAndValues) {
  svctest::in_image([] {
    wait_ready();
    uint32_t h = 0;
    ASSERT_EQ(plix_Device_Info_Init_v2(&h), 0);
    plix_Device_Info_Record r{};
    // The version list holds the modem firmware's entry (kind 3) before the
    // build id's (kind 9): the build id is the second.
    const struct {
      uint16_t item;
      const char *want;
    } texts[] = {{DEVINFO_BUILD_ID, "YM-L1.01.002.B03"}, {DEVINFO_OS_VERSION, "YM-L1.01.002.B03"},
                 {DEVINFO_FW_VERSION, "YM-L1.01.002"},   {DEVINFO_MDN, "+15550100123"}};
    for (const auto &c : texts) {
      ASSERT_EQ(plix_Device_Info_Get_v2(h, c.item, &r), 0) << c.item;
      EXPECT_EQ(text(r), c.want) << c.item;
    }
    // The extended version, when the modem gives one, is the OS version.
    EXPECT_EQ(control("modem dms extended YM-L1-EXT.7"), "{\"ok\":true}");
    ASSERT_EQ(plix_Device_Info_Get_v2(h, DEVINFO_OS_VERSION, &r), 0);
    EXPECT_EQ(text(r), "YM-L1-EXT.7");
    EXPECT_EQ(control("modem dms extended -"), "{\"ok\":true}");

    // The value pair: both values or neither item.
    EXPECT_EQ(control("modem dms pair 7 9"), "{\"ok\":true}");
    EXPECT_EQ(int_item(h, 58), 7);
    EXPECT_EQ(int_item(h, 59), 9);
    EXPECT_EQ(control("modem dms pair 7 -"), "{\"ok\":true}");
    EXPECT_EQ(plix_Device_Info_Get_v2(h, 58, &r), -1);
    EXPECT_EQ(plix_Device_Info_Get_v2(h, 59, &r), -1);
    EXPECT_EQ(control("modem dms pair 1 0"), "{\"ok\":true}");

    // The switch takes 0 or 1; anything else never reaches the modem.
    const uint32_t on = 1, bad = 2;
    EXPECT_EQ(plix_Device_Info_Set(h, 57, 1, &on), 0);
    EXPECT_NE(control("modem dms show").find("\"switch\":1"), std::string::npos) << control("modem dms show");
    EXPECT_EQ(plix_Device_Info_Set(h, 57, 1, &bad), -1);
    EXPECT_NE(control("modem dms show").find("\"switch\":1"), std::string::npos);
    EXPECT_EQ(plix_Device_Info_Set(h, 57, 0, &on), -2);
    const uint32_t off = 0;
    EXPECT_EQ(plix_Device_Info_Set(h, 57, 1, &off), 0);

    // A truncated answer is no value, and the next read works again.
    modem_bxp_service_garble_next(DMS_SERVICE_ID_V01, DMS_GET_SW_VERSION_REQ_V01, MODEM_BXP_GARBLE_TRUNCATE);
    EXPECT_EQ(plix_Device_Info_Get_v2(h, DEVINFO_BUILD_ID, &r), -1);
    EXPECT_EQ(plix_Device_Info_Get_v2(h, DEVINFO_BUILD_ID, &r), 0);
    plix_Device_Info_Release_v2(h);
  });
}

TEST(DeviceInfo, TheOperatingModeFollowsTheRadioAndGuardsSettings) {
  svctest::in_image([] {
    wait_ready();
    uint32_t h = 0;
    ASSERT_EQ(plix_Device_Info_Init_v2(&h), 0);
    uint8_t setting[8] = {};
    // Online: the guarded network settings are refused before anything is sent.
    EXPECT_EQ(int_item(h, DEVINFO_OPERATING_MODE), 0);
    for (uint16_t req : {24, 28})
      EXPECT_EQ(request(h, req, setting, nullptr), -15) << req;
    // Low power through item 60 is the radio's flight mode; then they pass
    // the guard.
    const uint32_t low = 1, online = 0, two = 2;
    ASSERT_EQ(plix_Device_Info_Set(h, DEVINFO_OPERATING_MODE, 1, &low), 0);
    ASSERT_TRUE(mode_reads(h, 1));
    char answer[128] = {};
    modem_at_execute(MODEM_AT_CHANNELS, "AT+CFUN?", answer, sizeof answer);
    EXPECT_NE(std::string(answer).find("+CFUN: 4"), std::string::npos) << answer;
    EXPECT_NE(request(h, 24, setting, nullptr), -15);
    // Only 0 and 1 are modes to set.
    EXPECT_EQ(plix_Device_Info_Set(h, DEVINFO_OPERATING_MODE, 1, &two), -1);
    EXPECT_EQ(int_item(h, DEVINFO_OPERATING_MODE), 1);
    // The radio's own minimum functionality reads as offline.
    EXPECT_EQ(control("modem cfun 0"), "{\"ok\":true,\"cfun\":0}");
    EXPECT_EQ(int_item(h, DEVINFO_OPERATING_MODE), 4);
    ASSERT_EQ(plix_Device_Info_Set(h, DEVINFO_OPERATING_MODE, 1, &online), 0);
    ASSERT_TRUE(mode_reads(h, 0));
    // A mode that cannot be read lets a guarded request through.
    modem_bxp_service_garble_next(DMS_SERVICE_ID_V01, DMS_GET_OPERATING_MODE_REQ_V01, MODEM_BXP_GARBLE_TRUNCATE);
    EXPECT_NE(request(h, 24, setting, nullptr), -15);
    EXPECT_EQ(request(h, 24, setting, nullptr), -15);
    plix_Device_Info_Release_v2(h);
  });
}


// ---- the message store, routes, service centre and setting 0x37 ------------

// "hello" from +15550100200 (as the network stores it, service centre first).
const std::string kDeliverHex = "0004" "0B915155100002F0" "0000" "62217221436580" "05" "E8329BFD06";

devinfo_sms_message hello_to(const char *dest, uint32_t storage) {
  static const char text[] = "hello";
  devinfo_sms_message m{};
  m.dest = dest;
  m.dest_len = (uint8_t)std::strlen(dest);
  m.dest_type = 0x91;
  m.ud = reinterpret_cast<const uint8_t *>(text);
  m.ud_len = 5;
  m.format = 6;
  m.storage_type = storage;
  return m;
}

std::string ud_text(const devinfo_sms_decoded &d) { return std::string(reinterpret_cast<const char *>(d.ud), d.ud_len); }

std::vector<devinfo_sms_list_entry> list_box(uint32_t h, uint32_t storage, int tag = -1) {
  devinfo_sms_list_in in{storage, (uint8_t)(tag >= 0), (uint32_t)(tag >= 0 ? tag : 0), 0, 0};
  devinfo_sms_list_out out{99, nullptr};
  EXPECT_EQ(request(h, 41, &in, &out), 0);
  std::vector<devinfo_sms_list_entry> v(out.entries, out.entries + out.count);
  std::free(out.entries);
  return v;
}

TEST(DeviceInfo, MessagesAreStoredReadListedAndDeleted) {
  svctest::in_image([] {
    wait_ready();
    uint32_t h = 0;
    ASSERT_EQ(plix_Device_Info_Init_v2(&h), 0);
    // A message written to the modem's storage reads back as it went in:
    // destination, text, the default validity period, tag "not sent".
    devinfo_sms_message m = hello_to("15550100200", 1);
    m.mr_valid = 1;
    m.mr = 9;
    uint32_t index = 99;
    ASSERT_EQ(request(h, 38, &m, &index), 0);
    EXPECT_EQ(index, 0u);
    devinfo_sms_read_in rd{1, index, 0, 0, 0, 0};
    devinfo_sms_read_out got{};
    ASSERT_EQ(request(h, 39, &rd, &got), 0);
    EXPECT_STREQ(got.msg.addr, "15550100200");
    EXPECT_EQ(got.msg.addr_type, 0x91);
    EXPECT_EQ(ud_text(got.msg), "hello");
    EXPECT_EQ(got.mr_valid, 1);
    EXPECT_EQ(got.mr, 9);
    EXPECT_EQ(got.vp_len, 1);
    EXPECT_EQ(got.vp[0], 0xFF);
    EXPECT_EQ(got.format, 6u);
    EXPECT_EQ(got.tag, 3u);

    // One from the network on the card: not read until it is read once.
    const std::string put = control("modem sms store 0 " + kDeliverHex);
    EXPECT_EQ(put, "{\"ok\":true,\"index\":0}");
    char answer[256] = {};
    modem_at_execute(MODEM_AT_CHANNELS, "AT+CPMS?", answer, sizeof answer);
    EXPECT_NE(std::string(answer).find("\"SM\",1,20"), std::string::npos) << answer;
    ASSERT_EQ(list_box(h, 0, 1).size(), 1u);
    rd = {0, 0, 0, 0, 0, 0};
    ASSERT_EQ(request(h, 39, &rd, &got), 0);
    EXPECT_EQ(got.tag, 1u);
    EXPECT_STREQ(got.msg.addr, "15550100200");
    EXPECT_EQ(got.msg.year, 2026);
    EXPECT_EQ(got.msg.tz_ms, 7200000);
    EXPECT_EQ(got.mr_valid, 0);
    ASSERT_EQ(request(h, 39, &rd, &got), 0);
    EXPECT_EQ(got.tag, 0u);
    EXPECT_TRUE(list_box(h, 0, 1).empty());
    const auto all = list_box(h, 0);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].index, 0u);
    EXPECT_EQ(all[0].tag, 0u);

    // Deleted by index: gone from reads and lists; an empty list has no array.
    devinfo_sms_delete_in del{0, 1, 0, 0, 0, 0, 0};
    ASSERT_EQ(request(h, 40, &del, nullptr), 0);
    EXPECT_EQ(request(h, 39, &rd, &got), -1);
    EXPECT_EQ(request(h, 40, &del, nullptr), -1);
    EXPECT_TRUE(list_box(h, 0).empty());

    // The card holds as many as it says; the next write is refused.
    for (uint32_t i = 0; i < 20; i++) {
      devinfo_sms_message c = hello_to("123", 0);
      ASSERT_EQ(request(h, 38, &c, &index), 0) << i;
      EXPECT_EQ(index, i);
    }
    devinfo_sms_message c = hello_to("123", 0);
    EXPECT_EQ(request(h, 38, &c, &index), -1);
    // A tag's messages, then a whole storage.
    del = {0, 0, 0, 1, 3, 0, 0};
    ASSERT_EQ(request(h, 40, &del, nullptr), 0);
    EXPECT_TRUE(list_box(h, 0).empty());
    del = {1, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(request(h, 40, &del, nullptr), 0);
    EXPECT_TRUE(list_box(h, 1).empty());

    // Refused: an unknown storage, a destination that is no number, a
    // stored message that does not decode (the store runs on), no records.
    c = hello_to("123", 7);
    EXPECT_EQ(request(h, 38, &c, &index), -1);
    c = hello_to("12x", 1);
    EXPECT_EQ(request(h, 38, &c, &index), -1);
    EXPECT_EQ(control("modem sms store 1 0004" "0B91"), "{\"ok\":true,\"index\":0}");
    rd = {1, 0, 0, 0, 0, 0};
    EXPECT_EQ(request(h, 39, &rd, &got), -1);
    EXPECT_EQ(list_box(h, 1).size(), 1u);
    for (uint16_t req : {38, 39, 41})
      EXPECT_EQ(request(h, req, nullptr, &got), -2) << req;
    EXPECT_EQ(request(h, 38, &m, nullptr), -2);
    EXPECT_EQ(request(h, 40, nullptr, nullptr), -2);
    plix_Device_Info_Release_v2(h);
  });
}

TEST(DeviceInfo, RoutesServiceCentreAndSettings) {
  svctest::in_image([] {
    wait_ready();
    uint32_t h = 0;
    ASSERT_EQ(plix_Device_Info_Init_v2(&h), 0);
    // Routes go to the modem as given and come back in order.
    devinfo_sms_route two[2] = {{{0, 1, 2, 3}}, {{0, 0, 1, 1}}};
    devinfo_sms_routes set{2, two, 1, 1};
    ASSERT_EQ(request(h, 42, &set, nullptr), 0);
    devinfo_sms_routes got{};
    ASSERT_EQ(request(h, 43, nullptr, &got), 0);
    ASSERT_EQ(got.count, 2u);
    EXPECT_EQ(got.routes[0].w[3], 3u);
    EXPECT_EQ(got.routes[1].w[2], 1u);
    EXPECT_EQ(got.transfer_valid, 1);
    EXPECT_EQ(got.transfer, 1);
    std::free(got.routes);
    // More than the request holds, or a count without routes: refused.
    devinfo_sms_route many[DEVINFO_SMS_ROUTES_MAX + 1] = {};
    devinfo_sms_routes too_many{DEVINFO_SMS_ROUTES_MAX + 1, many, 0, 0};
    EXPECT_EQ(request(h, 42, &too_many, nullptr), -2);
    devinfo_sms_routes none{1, nullptr, 0, 0};
    EXPECT_EQ(request(h, 42, &none, nullptr), -2);
    EXPECT_NE(control("modem sms show").find("\"routes\":[[0,1,2,3],[0,0,1,1]]"), std::string::npos);

    // The service centre is +CSCA's.
    devinfo_smsc_in which{};
    devinfo_smsc sc{};
    ASSERT_EQ(request(h, 45, &which, &sc), 0);
    EXPECT_STREQ(sc.type, "145");
    EXPECT_STREQ(sc.digits, "+15550100001");
    EXPECT_EQ(sc.digit_count, 11);
    devinfo_smsc_set_in to{"+4477001122", 0, {}, 0, 0};
    ASSERT_EQ(request(h, 46, &to, nullptr), 0);
    char answer[256] = {};
    modem_at_execute(MODEM_AT_CHANNELS, "AT+CSCA?", answer, sizeof answer);
    EXPECT_NE(std::string(answer).find("+CSCA: \"+4477001122\",145"), std::string::npos) << answer;
    devinfo_smsc_set_in national{"0123", 1, "129", 0, 0};
    ASSERT_EQ(request(h, 46, &national, nullptr), 0);
    ASSERT_EQ(request(h, 45, &which, &sc), 0);
    EXPECT_STREQ(sc.type, "129");
    EXPECT_STREQ(sc.digits, "0123");
    // Not an address, too long, a type that is no type: nothing is sent.
    devinfo_smsc_set_in bad[] = {{"12a", 0, {}, 0, 0}, {"+", 0, {}, 0, 0}, {{}, 0, {}, 0, 0}, {"123", 1, "1x", 0, 0}};
    std::memset(bad[2].digits, '1', sizeof bad[2].digits);  // 22 digits and no end
    for (auto &b : bad) EXPECT_EQ(request(h, 46, &b, nullptr), -2) << std::string(b.digits, sizeof b.digits);
    ASSERT_EQ(request(h, 45, &which, &sc), 0);
    EXPECT_STREQ(sc.digits, "0123");

    // The acknowledgement of a routed message: taken once for the
    // transaction id the modem handed it over with, refused with the
    // modem's failure cause for any other.
    EXPECT_EQ(control("modem sms deliver " + kDeliverHex), "{\"ok\":true}");
    const std::string shown = control("modem sms show");
    const size_t at = shown.find("\"awaiting_ack\":[");
    ASSERT_NE(at, std::string::npos) << shown;
    const std::string ids = shown.substr(at + 16, shown.find(']', at) - at - 16);
    const uint32_t txn = (uint32_t)std::stoul(ids.substr(ids.rfind(',') == std::string::npos ? 0 : ids.rfind(',') + 1));
    devinfo_sms_setting_in st{txn, 1, 1, 0, 0, 0, 0, 0, 0};
    devinfo_sms_setting_out out{9, 9};
    ASSERT_EQ(request(h, 44, &st, &out), 0);
    EXPECT_EQ(out.value_valid, 0);
    EXPECT_NE(control("modem sms show").find("[" + std::to_string(txn) + ",1]"), std::string::npos);
    ASSERT_EQ(request(h, 44, &st, &out), -1);
    EXPECT_EQ(out.value_valid, 1);
    EXPECT_EQ(out.value, 1u);
    EXPECT_EQ(request(h, 44, &st, nullptr), -2);
    plix_Device_Info_Release_v2(h);
  });
}

// The SMS layer's copies: kept only while someone hears item 66.
TEST(DeviceInfo, TheLastNewMessageIsKeptWhileItem66IsHeard) {
  svctest::in_image([] {
    wait_ready();
    devinfo_sms_route_copy route{};
    devinfo_sms_stored notice{};
    EXPECT_EQ(control("modem sms deliver " + kDeliverHex), "{\"ok\":true}");
    EXPECT_EQ(control("modem sms stored 1 4"), "{\"ok\":true}");
    zelt_sleep(200);
    EXPECT_EQ(device_info_sms_last_route(&route), -1);
    EXPECT_EQ(device_info_sms_last_notice(&notice), -1);
    SmsSeen seen;
    SmsSeen::self = &seen;
    uint32_t h = 0;
    ASSERT_EQ(plix_Device_Info_Init_v2(&h), 0);
    ASSERT_EQ(plix_Device_Info_Set_Callback_v2(h, DEVINFO_SMS_NEW, SmsSeen::cb), 0);
    EXPECT_EQ(control("modem sms deliver " + kDeliverHex), "{\"ok\":true}");
    ASSERT_TRUE(seen.wait_count(DEVINFO_SMS_NEW, 1));
    ASSERT_EQ(device_info_sms_last_route(&route), 0);
    EXPECT_EQ(route.len, kDeliverHex.size() / 2);
    EXPECT_EQ(route.data[2], 0x0B);
    EXPECT_EQ(route.format, 6u);
    EXPECT_EQ(route.ack_indicator, 1u);
    EXPECT_EQ(control("modem sms stored 1 4"), "{\"ok\":true}");
    ASSERT_TRUE(seen.wait_count(DEVINFO_SMS_NEW, 2));
    ASSERT_EQ(device_info_sms_last_notice(&notice), 0);
    EXPECT_EQ(notice.storage_type, 1u);
    EXPECT_EQ(notice.index, 4u);
    // Too long for the copy: dropped, the copy keeps the last good one.
    EXPECT_EQ(control("modem sms deliver " + std::string(512, '0')), "{\"ok\":true}");
    zelt_sleep(200);
    ASSERT_EQ(device_info_sms_last_route(&route), 0);
    EXPECT_EQ(route.len, kDeliverHex.size() / 2);
    EXPECT_EQ(seen.count(DEVINFO_SMS_NEW), 2u);
    plix_Device_Info_Release_v2(h);
    SmsSeen::self = nullptr;
  });
}

// A module's short-message requests: records, texts and arrays in its own
// memory are copied in, answers land only where it has room for them.
TEST(DeviceInfo, AModuleStoresListsAndRoutesMessages) {
  svctest::in_image([] {
    wait_ready();
    static uint8_t rec_a[ZELT_MODULE_INSTANCE_BYTES];
    rtos_module_instance *a = testsupport::tiny_module_started(0x44564144, "did", rec_a);
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(testsupport::run_on_module_thread(a, [](rtos_module_instance *mod) {
      auto *base = reinterpret_cast<uint8_t *>(mod->data_start);
      auto *hp = reinterpret_cast<uint32_t *>(base);
      ASSERT_EQ(rtos_module_kernel_call(DEVINFO_REQ_INIT, (uintptr_t)hp, 0, PLIX_NO_ARGS), 0);
      auto *desc = reinterpret_cast<uintptr_t *>(base + 64);
      auto *args = reinterpret_cast<uintptr_t *>(base + 128);
      args[0] = (uintptr_t)&desc[0];
      args[1] = (uintptr_t)&desc[1];
      auto call = [&](uint16_t req, void *in_rec, void *out_rec) {
        desc[0] = (uintptr_t)in_rec;
        desc[1] = (uintptr_t)out_rec;
        return rtos_module_kernel_call(DEVINFO_REQ_REQUEST, *hp, req, (uintptr_t)args);
      };
      char *dest = reinterpret_cast<char *>(base + 400);
      std::strcpy(dest, "15550100200");
      auto *text = base + 432;
      std::memcpy(text, "hello", 5);
      auto *m = reinterpret_cast<devinfo_sms_message *>(base + 256);
      *m = hello_to(dest, 1);
      m->ud = text;
      auto *index = reinterpret_cast<uint32_t *>(base + 512);
      ASSERT_EQ(call(38, m, index), 0);
      EXPECT_EQ(*index, 0u);
      ASSERT_EQ(call(38, m, index), 0);
      EXPECT_EQ(*index, 1u);
      // Room for one entry: the count says two, one lands.
      auto *lin = reinterpret_cast<devinfo_sms_list_in *>(base + 1024);
      *lin = {1, 0, 0, 0, 0};
      auto *lout = reinterpret_cast<devinfo_sms_list_out *>(base + 1104);
      auto *arr = reinterpret_cast<devinfo_sms_list_entry *>(base + 1200);
      std::memset(arr, 0xEE, 2 * sizeof *arr);
      *lout = {1, arr};
      ASSERT_EQ(call(41, lin, lout), 0);
      EXPECT_EQ(lout->count, 2u);
      EXPECT_EQ(lout->entries, arr);
      EXPECT_EQ(arr[0].index, 0u);
      EXPECT_EQ(arr[1].index, 0xEEEEEEEEu);
      // Read back into its record.
      auto *rin = reinterpret_cast<devinfo_sms_read_in *>(base + 1300);
      *rin = {1, 1, 0, 0, 0, 0};
      auto *rout = reinterpret_cast<devinfo_sms_read_out *>(base + 2048);
      ASSERT_EQ(call(39, rin, rout), 0);
      EXPECT_STREQ(rout->msg.addr, "15550100200");
      EXPECT_EQ(ud_text(rout->msg), "hello");
      // Routes from and into its own arrays.
      auto *routes = reinterpret_cast<devinfo_sms_route *>(base + 3072);
      routes[0] = {{1, 2, 3, 4}};
      auto *rs = reinterpret_cast<devinfo_sms_routes *>(base + 3000);
      *rs = {1, routes, 0, 0};
      ASSERT_EQ(call(42, rs, nullptr), 0);
      auto *back = reinterpret_cast<devinfo_sms_route *>(base + 3584);
      *rs = {0, back, 0, 0};
      ASSERT_EQ(call(43, nullptr, rs), 0);
      EXPECT_EQ(rs->count, 1u);
      EXPECT_EQ(rs->routes, back);
      EXPECT_EQ(back[0].w[3], 4u);
      auto *sc = reinterpret_cast<devinfo_smsc *>(base + 3900);
      auto *which = reinterpret_cast<devinfo_smsc_in *>(base + 3960);
      *which = {};
      ASSERT_EQ(call(45, which, sc), 0);
      EXPECT_STREQ(sc->digits, "+15550100001");
      // Texts and arrays outside its memory are refused; nothing is stored.
      m->dest = reinterpret_cast<const char *>(0x10);
      EXPECT_EQ(call(38, m, index), -1);
      *rs = {1, reinterpret_cast<devinfo_sms_route *>(0x10), 0, 0};
      EXPECT_EQ(call(42, rs, nullptr), -1);
      EXPECT_EQ(call(41, lin, nullptr), -2);
    }));
    EXPECT_NE(control("modem sms show").find("\"routes\":[[1,2,3,4]]"), std::string::npos);
    EXPECT_EQ(control("modem sms show").find("\"index\":2"), std::string::npos);
    rtos_module_stop(a);
  });
}

// The wireless data service's counter report reaches the handles of items
// 37 and 38 as decimal text: the packets sent and those received, each
// only when the report carries it.
TEST(DeviceInfo, TheDataServicesCounterReportGivesItems37And38) {
  svctest::in_image([] {
    wait_ready();
    Deliveries d;
    uint32_t h = 0;
    ASSERT_EQ(plix_Device_Info_Init_v2(&h), 0);
    for (uint16_t item : {37, 38}) ASSERT_EQ(plix_Device_Info_Set_Callback_v2(h, item, Deliveries::cb), 0);
    std::vector<devinfo_apn_kind1> listed;
    ASSERT_EQ(apn_list(h, 1, listed), 0);  // the service knows the client from now on
    wds_event_report_ind_msg_v01 ind{};
    ind.c.tx_ok_count_valid = ind.c.rx_ok_count_valid = 1;
    ind.c.tx_ok_count = 123;
    ind.c.rx_ok_count = 4000000000u;
    ASSERT_EQ(modem_bxp_send_ind(WDS_SERVICE_ID_V01, WDS_EVENT_REPORT_IND_V01, &ind), 0);
    plix_Device_Info_Record r{};
    ASSERT_TRUE(d.wait_for(37, &r));
    EXPECT_EQ(r.type, DEVINFO_TYPE_STRING);
    EXPECT_EQ(r.len, 16u);
    EXPECT_STREQ(reinterpret_cast<const char *>(r.value.b), "123");
    ASSERT_TRUE(d.wait_for(38, &r));
    EXPECT_STREQ(reinterpret_cast<const char *>(r.value.b), "4000000000");
    d.clear();
    // Only the received count present: item 38 alone.
    ind.c.tx_ok_count_valid = 0;
    ind.c.rx_ok_count = 7;
    ASSERT_EQ(modem_bxp_send_ind(WDS_SERVICE_ID_V01, WDS_EVENT_REPORT_IND_V01, &ind), 0);
    ASSERT_TRUE(d.wait_for(38, &r));
    EXPECT_STREQ(reinterpret_cast<const char *>(r.value.b), "7");
    EXPECT_EQ(d.count(37), 0u) << "item 37 would have come first";
    plix_Device_Info_Release_v2(h);
    d.stop();
  });
}

}  // namespace
