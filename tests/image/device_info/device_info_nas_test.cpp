// The device-information service's network items, requests and
// indications in the booted image, against the modem stand-in's
// network-access service: what a read gives on each serving technology,
// the selection preferences written and read back, the serving-cell mode
// and status records, the setting blocks, signal reporting, neighbour
// cells, the scans, and the indications that reach registered handles.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "bxp_client.h"
#include "devinfo_fixture.h"
#include "modem/modem_at.h"
#include "nas_service_v01.h"
#include "tiny_module.h"
#include "zelt_txm.h"

namespace {

using namespace devinfo_test;
using svctest::control;

constexpr int64_t kFails = INT64_MIN;
const std::string kOk = "{\"ok\":true}";

// The item's integer, or kFails when the Get does not answer 0.
int64_t get_int(uint32_t h, uint16_t item) {
  plix_Device_Info_Record r{};
  if (plix_Device_Info_Get_v2(h, item, &r) != 0) return kFails;
  EXPECT_EQ(r.type, DEVINFO_TYPE_INT) << item;
  return r.value.i;
}

// A word-list item's words, empty when the Get fails.
std::vector<uint32_t> get_words(uint32_t h, uint16_t item) {
  plix_Device_Info_Record r{};
  if (plix_Device_Info_Get_v2(h, item, &r) != 0) return {};
  EXPECT_EQ(r.type, DEVINFO_TYPE_WORDS) << item;
  return std::vector<uint32_t>(r.value.words.w, r.value.words.w + std::min(r.value.words.count, 8u));
}

std::string nw_list() { return control("modem nw list"); }

bool listed(const std::string &fragment) {
  const std::string l = nw_list();
  const bool found = l.find(fragment) != std::string::npos;
  EXPECT_TRUE(found) << fragment << " not in " << l;
  return found;
}

struct Handle {
  uint32_t h = 0;
  Handle() { EXPECT_EQ(plix_Device_Info_Init_v2(&h), 0); }
  ~Handle() { plix_Device_Info_Release_v2(h); }
};

// Each technology serves in turn: the items read its blocks, and those of
// another technology fail.
TEST(DeviceInfoNas, ItemsFollowTheServingTechnology) {
  svctest::in_image([] {
    wait_ready();
    Handle h;
    ASSERT_EQ(control("modem nw errrate 250"), kOk);
    const struct {
      const char *tech;
      int64_t tac, lac, pci, channel, signal, quality, snr, lte_mode;
    } rows[] = {
        {"lte", 0x1A2B, kFails, 101, 6300, 95, 10, 100, 1},
        {"gsm", kFails, 0x1A2B, 101, 6300, 20, 2, kFails, 0},  // quality: the bit error rate / 100
        {"wcdma", kFails, kFails, 101, 6300, 20, 10, kFails, 0},
    };
    for (const auto &row : rows) {
      SCOPED_TRACE(row.tech);
      ASSERT_EQ(control(std::string("modem nw tech ") + row.tech), kOk);
      EXPECT_EQ(get_int(h.h, DEVINFO_REGISTERED), 1);
      EXPECT_EQ(get_int(h.h, DEVINFO_TAC), row.tac);
      EXPECT_EQ(get_int(h.h, DEVINFO_LAC), row.lac);
      EXPECT_EQ(get_int(h.h, DEVINFO_SERVING_PCI), row.pci);
      EXPECT_EQ(get_int(h.h, DEVINFO_SERVING_CHANNEL), row.channel);
      EXPECT_EQ(get_int(h.h, DEVINFO_SIGNAL_STRENGTH), row.signal);
      EXPECT_EQ(get_int(h.h, DEVINFO_SIGNAL_QUALITY_READ), row.quality);
      EXPECT_EQ(get_int(h.h, DEVINFO_LTE_SNR), row.snr);
      EXPECT_EQ(get_int(h.h, DEVINFO_LTE_MODE), row.lte_mode);
      EXPECT_EQ(get_int(h.h, DEVINFO_RCCS), 7);
      EXPECT_EQ(get_int(h.h, DEVINFO_EMMS), 3);
    }
    // Nothing serves: no serving cell.
    ASSERT_EQ(control("modem creg 0"), kOk);
    EXPECT_EQ(get_int(h.h, DEVINFO_REGISTERED), 0);
    EXPECT_EQ(get_int(h.h, DEVINFO_SERVING_PCI), kFails);
  });
}

// GSM present but searching: no technology counts, so item 29 says not
// registered and the GSM-only reads stop answering; registered again, the
// operator comes back.
TEST(DeviceInfoNas, AGsmBlockWithoutServiceLeavesNoTechnology) {
  svctest::in_image([] {
    wait_ready();
    Deliveries d;
    Handle h;
    for (uint16_t item : std::initializer_list<uint16_t>{DEVINFO_REGISTERED_IND, DEVINFO_MCC})
      ASSERT_EQ(plix_Device_Info_Set_Callback_v2(h.h, item, Deliveries::cb), 0);
    ASSERT_EQ(control("modem nw tech gsm"), kOk);
    plix_Device_Info_Record r{};
    ASSERT_TRUE(d.wait_for(DEVINFO_MCC, &r));  // GSM registered: its operator
    EXPECT_EQ(get_int(h.h, DEVINFO_LAC), 0x1A2B);
    d.clear();
    ASSERT_EQ(control("modem creg 2"), kOk);
    ASSERT_TRUE(d.wait_for(DEVINFO_REGISTERED_IND, &r));
    EXPECT_EQ(r.type, DEVINFO_TYPE_BOOL);
    EXPECT_EQ(r.value.b[0], 0);
    EXPECT_EQ(get_int(h.h, DEVINFO_LAC), kFails);
    EXPECT_EQ(get_int(h.h, DEVINFO_SERVING_CELL), kFails);
    d.clear();
    ASSERT_EQ(control("modem creg 1"), kOk);
    ASSERT_TRUE(d.wait_for(DEVINFO_MCC, &r));
    EXPECT_EQ(text(r).substr(0, 3), "001");
    EXPECT_EQ(get_int(h.h, DEVINFO_LAC), 0x1A2B);
    d.stop();
  });
}

// Another client of the network-access service switching its system
// information off leaves the device-information service's on; when that
// client goes, so do its registrations.
TEST(DeviceInfoNas, AnotherClientsRegistrationsAreItsOwn) {
  svctest::in_image([] {
    wait_ready();
    Deliveries d;
    Handle h;
    ASSERT_EQ(plix_Device_Info_Set_Callback_v2(h.h, DEVINFO_REGISTERED_IND, Deliveries::cb), 0);
    bxp_client_handle other = 0;
    ASSERT_EQ(bxp_client_init_wait(nas_get_service_object_v01(), BXP_CLIENT_INSTANCE_ANY, nullptr, nullptr, nullptr,
                                   5000, &other),
              BXP_NO_ERR);
    nas_indication_register_req_msg_v01 req{};
    req.sys_info_valid = req.cell_mode_valid = 1;
    req.sys_info = 0;
    req.cell_mode = 1;
    nas_result_resp_msg_v01 resp{};
    ASSERT_EQ(bxp_client_send_msg_sync(other, NAS_INDICATION_REGISTER_REQ_V01, &req, sizeof req, &resp, sizeof resp,
                                       5000),
              BXP_NO_ERR);
    ASSERT_EQ(resp.resp.result, 0);
    plix_Device_Info_Record r{};
    ASSERT_EQ(control("modem creg 0"), kOk);
    ASSERT_TRUE(d.wait_for(DEVINFO_REGISTERED_IND, &r));
    EXPECT_EQ(r.value.b[0], 0);
    ASSERT_EQ(bxp_client_release(other), BXP_NO_ERR);
    ASSERT_EQ(control("modem creg 1"), kOk);
    d.stop();
  });
}

TEST(DeviceInfoNas, TimeZoneTimerAndValueItems) {
  svctest::in_image([] {
    wait_ready();
    Handle h;
    char answer[256];
    // The network's zone in quarter hours, as minutes.
    for (const auto &c : std::vector<std::pair<std::string, int64_t>>{{"+08", 120}, {"-04", -60}, {"+00", 0}}) {
      const std::string at = "AT+CCLK=\"26/12/28,10:00:00" + c.first + "\"";
      modem_at_execute(MODEM_AT_CHANNELS, at.c_str(), answer, sizeof answer);
      EXPECT_EQ(get_int(h.h, DEVINFO_TIME_ZONE), c.second) << c.first;
    }
    // The timer: 5000 while the modem gives none; a Set reaches the modem.
    EXPECT_EQ(get_int(h.h, DEVINFO_NAS_TIMER), 5000);
    ASSERT_EQ(control("modem nw timer 777"), kOk);
    EXPECT_EQ(get_int(h.h, DEVINFO_NAS_TIMER), 777);
    const uint32_t t = 4242;
    EXPECT_EQ(plix_Device_Info_Set(h.h, DEVINFO_NAS_TIMER, 1, &t), 0);
    EXPECT_EQ(get_int(h.h, DEVINFO_NAS_TIMER), 4242);
    listed("\"timer\":4242");
    ASSERT_EQ(control("modem nw refuse 0x125 0x10"), kOk);
    EXPECT_EQ(get_int(h.h, DEVINFO_NAS_TIMER), kFails);
    EXPECT_EQ(get_int(h.h, DEVINFO_NAS_VALUE16), 0x0102);
    // No network, no network time.
    ASSERT_EQ(control("modem creg 0"), kOk);
    EXPECT_EQ(get_int(h.h, DEVINFO_TIME_ZONE), kFails);
  });
}

TEST(DeviceInfoNas, SelectionPreferencesAreReadAndWritten) {
  svctest::in_image([] {
    wait_ready();
    Handle h;
    // The modem's preferences as read.
    EXPECT_EQ(get_words(h.h, DEVINFO_SEL_PREF_WORD), (std::vector<uint32_t>{3}));
    EXPECT_EQ(get_words(h.h, DEVINFO_SEL_MASK_A), (std::vector<uint32_t>{0, 0x1F}));
    EXPECT_EQ(get_words(h.h, DEVINFO_SEL_PREF_VALUE), (std::vector<uint32_t>{0x10}));
    EXPECT_EQ(get_words(h.h, DEVINFO_SEL_RECORD), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(get_words(h.h, DEVINFO_BAND_MASK_A), (std::vector<uint32_t>{0, 0x80084, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(get_int(h.h, DEVINFO_SEL_CODE), 0);  // fields (1, 2)

    struct Case {
      const char *what;
      uint16_t item;
      std::vector<uint32_t> in;
      int rc;
      const char *listed;  // what the modem holds after it (null: refused)
    } cases[] = {
        {"a word, sign-extended", DEVINFO_SEL_PREF_WORD, {0xFFFFFFFEu}, 0, "\"word\":18446744073709551614"},
        {"mask A, one word low half", DEVINFO_SEL_MASK_A, {0x77}, 0, "\"mask_a\":119"},
        {"mask B, high then low", DEVINFO_SEL_MASK_B, {1, 2}, 0, "\"mask_b\":4294967298"},
        {"mask B, three words", DEVINFO_SEL_MASK_B, {1, 2, 3}, -2, nullptr},
        {"the record", DEVINFO_SEL_RECORD, {9, 8, 7}, 0, "\"record\":[9,8,7]"},
        {"a record longer than the modem's", DEVINFO_SEL_RECORD, {1, 2, 3, 4, 5, 6}, -2, nullptr},
        {"field A to 4", DEVINFO_SEL_FIELD_A4, {0}, 0, "\"a\":[4,0]"},
        {"field A to 3", DEVINFO_SEL_FIELD_A3, {0}, 0, "\"a\":[3,0]"},
        {"the feature on", DEVINFO_SEL_FEATURE, {1, 500, 600}, 0, "\"feature\":[1,500,600]"},
        {"the feature off", DEVINFO_SEL_FEATURE, {0}, 0, "\"feature\":[0,0,0]"},
        {"the feature with a wrong length", DEVINFO_SEL_FEATURE, {1, 500}, -2, nullptr},
        {"the feature with a wrong value", DEVINFO_SEL_FEATURE, {2}, -2, nullptr},
        {"code 1", DEVINFO_SEL_CODE, {1}, 0, "\"a\":[2,0],\"b\":1"},
        {"code 2", DEVINFO_SEL_CODE, {2}, 0, "\"a\":[2,0],\"b\":2"},
        {"band mask B", DEVINFO_BAND_MASK_B, {0, 1, 0, 2, 0, 3, 1, 0}, 0, "\"band_b\":[1,2,3,4294967296]"},
        {"band mask with four words", DEVINFO_BAND_MASK_A, {0, 1, 0, 2}, -2, nullptr},
        {"a band mask without a band", DEVINFO_BAND_MASK_A, {0, 0, 0, 0, 0, 0, 0, 0}, -8, nullptr},
        {"a value without LTE", DEVINFO_SEL_PREF_VALUE, {0x01}, -1, nullptr},
    };
    for (const Case &c : cases) {
      EXPECT_EQ(plix_Device_Info_Set(h.h, c.item, (uint32_t)c.in.size(), c.in.data()), c.rc) << c.what;
      if (c.listed) listed(c.listed);
    }
    EXPECT_EQ(get_words(h.h, DEVINFO_SEL_MASK_B), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(get_words(h.h, DEVINFO_SEL_RECORD), (std::vector<uint32_t>{9, 8, 7}));
    EXPECT_EQ(get_words(h.h, DEVINFO_BAND_MASK_B), (std::vector<uint32_t>{0, 1, 0, 2, 0, 3, 1, 0}));
    EXPECT_EQ(get_int(h.h, DEVINFO_SEL_CODE), 2);

    // Code 3 is refused before anything is sent: the refusal armed for the
    // next setting is still there for the one after.
    ASSERT_EQ(control("modem nw refuse 0x33 0x19"), kOk);
    const uint32_t three = 3;
    EXPECT_EQ(plix_Device_Info_Set(h.h, DEVINFO_SEL_CODE, 1, &three), -2);
    const uint32_t one = 1;
    EXPECT_EQ(plix_Device_Info_Set(h.h, DEVINFO_SEL_CODE, 1, &one), -8);
    ASSERT_EQ(control("modem nw refuse 0x33 0x77"), kOk);
    EXPECT_EQ(plix_Device_Info_Set(h.h, DEVINFO_SEL_CODE, 1, &one), -24);
    // Field A at 4 is no combination: the code fails to read.
    EXPECT_EQ(plix_Device_Info_Set(h.h, DEVINFO_SEL_FIELD_A4, 1, &one), 0);
    EXPECT_EQ(get_int(h.h, DEVINFO_SEL_CODE), kFails);
    // An answer cut short is no answer.
    ASSERT_EQ(control("modem nw damage 52"), kOk);
    EXPECT_TRUE(get_words(h.h, DEVINFO_SEL_MASK_A).empty());
    EXPECT_EQ(get_words(h.h, DEVINFO_SEL_MASK_A), (std::vector<uint32_t>{0, 0x77}));
  });
}

// The indications of eDRX, the serving-cell mode, the network-access value
// and GSM's error rate reach the handles registered for their items, and
// only those.
TEST(DeviceInfoNas, FurtherIndicationsReachTheRegisteredHandles) {
  svctest::in_image([] {
    wait_ready();
    Deliveries d;
    Handle h, other;
    for (uint16_t item : std::initializer_list<uint16_t>{DEVINFO_EDRX, DEVINFO_CELL_MODE, DEVINFO_NAS_VALUE,
                                                         DEVINFO_SIGNAL_QUALITY})
      ASSERT_EQ(plix_Device_Info_Set_Callback_v2(h.h, item, Deliveries::cb), 0);
    ASSERT_EQ(plix_Device_Info_Set_Callback_v2(other.h, DEVINFO_MCC, Deliveries::cb), 0);
    plix_Device_Info_Record r{};

    // eDRX: enabled, LTE mode 1 reports mode 4, the cycle and window.
    ASSERT_EQ(control("modem nw edrx 1 9 3"), kOk);
    ASSERT_TRUE(d.wait_for(DEVINFO_EDRX, &r));
    EXPECT_EQ(r.type, DEVINFO_TYPE_REC4);
    EXPECT_EQ(std::vector<uint8_t>(r.reserved, r.reserved + 4), (std::vector<uint8_t>{1, 4, 9, 3}));
    // Off through request 10: the modem tells of the change, without cycle and window.
    d.clear();
    devinfo_edrx_set_in off{0, 0, 16};
    ASSERT_EQ(request(h.h, 10, &off, nullptr), 0);
    ASSERT_TRUE(d.wait_for(DEVINFO_EDRX, &r));
    EXPECT_EQ(std::vector<uint8_t>(r.reserved, r.reserved + 4), (std::vector<uint8_t>{0, 4, 0xFF, 0xFF}));

    // The serving-cell mode: on LTE mode 3 the value is mapped.
    const struct {
      const char *cmd;
      devinfo_cell_mode want;
    } modes[] = {
        {"8 3 1 2 5 6", {1, 1, 0, {5, 6}}},
        {"8 3 1 1 0 0", {1, 1, 1, {0, 0}}},
        {"8 3 4 9 0 0", {1, 4, 2, {0, 0}}},
        {"8 2 1 2 5 6", {2, 1, 2, {5, 6}}},
        {"4 0 3 700 1 2", {3, 3, 700, {1, 2}}},
    };
    for (const auto &m : modes) {
      d.clear();
      ASSERT_EQ(control(std::string("modem nw cellmode ") + m.cmd), kOk);
      ASSERT_TRUE(d.wait_for(DEVINFO_CELL_MODE, &r)) << m.cmd;
      EXPECT_EQ(r.type, DEVINFO_TYPE_REC6);
      devinfo_cell_mode got;
      std::memcpy(&got, r.reserved, sizeof got);
      EXPECT_EQ(got.mode, m.want.mode) << m.cmd;
      EXPECT_EQ(got.level, m.want.level) << m.cmd;
      EXPECT_EQ(got.value, m.want.value) << m.cmd;
      EXPECT_EQ(got.extra[0], m.want.extra[0]) << m.cmd;
      EXPECT_EQ(got.extra[1], m.want.extra[1]) << m.cmd;
    }

    // The network-access value as an integer.
    d.clear();
    ASSERT_EQ(control("modem nw value 0x12345678"), kOk);
    ASSERT_TRUE(d.wait_for(DEVINFO_NAS_VALUE, &r));
    EXPECT_EQ(r.type, DEVINFO_TYPE_INT);
    EXPECT_EQ(r.value.i, 0x12345678);

    // GSM's error rate, as the quality's text.
    ASSERT_EQ(control("modem nw tech gsm"), kOk);
    EXPECT_EQ(get_int(h.h, DEVINFO_REGISTERED), 1);
    d.clear();
    ASSERT_EQ(control("modem nw errrate 250"), kOk);
    ASSERT_TRUE(d.wait_for(DEVINFO_SIGNAL_QUALITY, &r));
    EXPECT_STREQ(reinterpret_cast<const char *>(r.value.b), "2");
    EXPECT_EQ(r.len, 16u);

    // The other handle heard none of it; unregistered, nothing more comes.
    EXPECT_EQ(d.count(DEVINFO_EDRX) + d.count(DEVINFO_CELL_MODE) + d.count(DEVINFO_NAS_VALUE), 0u);
    ASSERT_EQ(plix_Device_Info_Clear_Callback_v2(h.h, DEVINFO_ALL_ITEMS), 0);
    d.clear();
    ASSERT_EQ(control("modem nw value 7"), kOk);
    ASSERT_EQ(control("modem nw cellmode 8 2 1 2 5 6"), kOk);
    zelt_sleep(300);
    EXPECT_EQ(d.size(), 0u);
    d.stop();
  });
}

TEST(DeviceInfoNas, NetworkRequestsAnswerFromTheModem) {
  svctest::in_image([] {
    wait_ready();
    Handle h;
    // The network settings 24, 25, 27, 28, 31 and 32 are taken only in low
    // power (item 60 reads 1); the modem applies the change after its answer.
    const uint32_t low = 1;
    ASSERT_EQ(plix_Device_Info_Set(h.h, DEVINFO_OPERATING_MODE, 1, &low), 0);
    bool in_low_power = false;
    for (int i = 0; i < 200 && !in_low_power; i++) {
      plix_Device_Info_Record r{};
      in_low_power = plix_Device_Info_Get_v2(h.h, DEVINFO_OPERATING_MODE, &r) == 0 && r.value.i == 1;
      if (!in_low_power) zelt_sleep(10);
    }
    ASSERT_TRUE(in_low_power);
    // Request 12: the selector names the interface and mode; only what
    // serves answers; another selector is never sent.
    ASSERT_EQ(control("modem nw cellmode 8 3 1 2 5 6"), kOk);
    const struct {
      uint8_t sel;
      int rc;
    } sels[] = {{1, 0}, {2, -1}, {3, -1}, {0, -1}, {4, -1}};
    for (const auto &s : sels) {
      devinfo_cell_mode m{};
      uint8_t sel = s.sel;
      EXPECT_EQ(request(h.h, 12, &sel, &m), s.rc) << (int)s.sel;
      if (s.rc == 0) {
        EXPECT_EQ(m.mode, 1);
        EXPECT_EQ(m.value, 2);  // as the modem reports it
        EXPECT_EQ(m.extra[1], 6);
      }
    }
    ASSERT_EQ(control("modem nw cellmode 4 0 3 700 1 2"), kOk);
    uint8_t gsm = 3;
    devinfo_cell_mode m{};
    ASSERT_EQ(request(h.h, 12, &gsm, &m), 0);
    EXPECT_EQ(m.mode, 3);
    EXPECT_EQ(m.value, 700);

    // The status records carry what the modem holds.
    ASSERT_EQ(control("modem nw record 102 9 8 7 0x10203 1 11 2 22 3 33 4 44"), kOk);
    devinfo_nas_status st{};
    ASSERT_EQ(request(h.h, 23, nullptr, &st), 0);
    EXPECT_EQ(st.b[0], 9);
    EXPECT_EQ(st.b[2], 7);
    EXPECT_EQ(st.w, 0x10203u);
    EXPECT_EQ(st.pairs[3].b, 4);
    EXPECT_EQ(st.pairs[3].w, 44u);
    ASSERT_EQ(control("modem nw record fd 1 2 3 0xA0B0C0D 5 6"), kOk);
    devinfo_nas_record10 r10{};
    ASSERT_EQ(request(h.h, 27, nullptr, &r10), 0);
    EXPECT_EQ(r10.b[1], 2);
    EXPECT_EQ(std::vector<uint8_t>(r10.w, r10.w + 4), (std::vector<uint8_t>{0x0D, 0x0C, 0x0B, 0x0A}));
    EXPECT_EQ(r10.tail[1], 6);
    uint8_t six[DEVINFO_NAS_RECORD31_BYTES] = {};
    ASSERT_EQ(request(h.h, 31, nullptr, six), 0);
    EXPECT_EQ(six[5], 6);
    ASSERT_EQ(control("modem nw record 128 1 100 2 200 3 300 7 8"), kOk);
    devinfo_nas_mode_record mr{};
    ASSERT_EQ(request(h.h, 33, &gsm, &mr), 0);
    EXPECT_EQ(mr.mode, 3);
    EXPECT_EQ(mr.pairs[2].b, 3);
    EXPECT_EQ(mr.pairs[2].w, 300u);
    EXPECT_EQ(mr.tail[0], 7);
    uint8_t lte_m = 2;
    EXPECT_EQ(request(h.h, 33, &lte_m, &mr), -1);  // not what serves

    // The setting blocks reach the modem as they are (the operating mode
    // cannot be read here, so the guarded ones go ahead).
    std::vector<uint8_t> b24(DEVINFO_NAS_BLOCK24_BYTES, 0x24), b26(DEVINFO_NAS_BLOCK26_BYTES, 0x26),
        b28(DEVINFO_NAS_BLOCK28_BYTES, 0x28), b30(DEVINFO_NAS_BLOCK30_BYTES, 0x30),
        b32(DEVINFO_NAS_BLOCK32_BYTES, 0x32);
    EXPECT_EQ(request(h.h, 24, b24.data(), nullptr), 0);
    EXPECT_EQ(request(h.h, 26, b26.data(), nullptr), 0);
    EXPECT_EQ(request(h.h, 28, b28.data(), nullptr), 0);
    EXPECT_EQ(request(h.h, 30, b30.data(), nullptr), 0);
    EXPECT_EQ(request(h.h, 32, b32.data(), nullptr), 0);
    EXPECT_EQ(request(h.h, 25, nullptr, nullptr), 0);
    auto hex = [](const char *byte, size_t n) {
      std::string t;
      for (size_t i = 0; i < n; i++) t += byte;
      return t;
    };
    const std::string l = nw_list();
    EXPECT_NE(l.find("\"251\":\"" + hex("24", 8) + "\""), std::string::npos) << l;
    EXPECT_NE(l.find("\"248\":\"" + hex("26", 204) + "\""), std::string::npos) << l;
    EXPECT_NE(l.find("\"249\":\"" + hex("30", 212) + "\""), std::string::npos) << l;
    EXPECT_NE(l.find("\"252\":\"" + hex("28", 8) + "\""), std::string::npos) << l;
    EXPECT_NE(l.find("\"255\":\"323232323232\""), std::string::npos) << l;
    EXPECT_NE(l.find("\"fe\":1"), std::string::npos) << l;

    // Missing records, a refused or spoilt answer.
    EXPECT_EQ(request(h.h, 23, nullptr, nullptr), -2);
    EXPECT_EQ(request(h.h, 24, nullptr, nullptr), -2);
    EXPECT_EQ(request(h.h, 12, nullptr, &m), -2);
    ASSERT_EQ(control("modem nw refuse 0xFB 0x1E"), kOk);
    EXPECT_EQ(request(h.h, 24, b24.data(), nullptr), -1);
    ASSERT_EQ(control("modem nw damage 258"), kOk);
    EXPECT_EQ(request(h.h, 23, nullptr, &st), -1);
    EXPECT_EQ(request(h.h, 23, nullptr, &st), 0);
  });
}

TEST(DeviceInfoNas, SignalReportingAndNeighbourCells) {
  svctest::in_image([] {
    wait_ready();
    Handle h;
    // At start-up the client asked for reports on a change of 10 in kind 4.
    listed("\"sig_report\":[{\"thresholds\":[],\"delta\":-1},{\"thresholds\":[],\"delta\":-1},"
           "{\"thresholds\":[],\"delta\":-1},{\"thresholds\":[],\"delta\":10}]");
    // A threshold list for kind 1, an entry of no kind, a delta for kind 3
    // at position 2: each fills its own kind.
    devinfo_sig_report_entry e[3] = {};
    e[0] = {1, 2, {}, 3, {-1000, -900, -800}};
    e[1] = {7, 1, {}, 99, {}};
    e[2] = {3, 1, {}, 7, {}};
    devinfo_sig_report_in in{3, e};
    ASSERT_EQ(request(h.h, 35, &in, nullptr), 0);
    listed("\"sig_report\":[{\"thresholds\":[-1000,-900,-800],\"delta\":-1},{\"thresholds\":[],\"delta\":-1},"
           "{\"thresholds\":[],\"delta\":7},{\"thresholds\":[],\"delta\":10}]");
    // Refused: a list longer than the modem's, an unknown form, too many entries.
    e[0].value = DEVINFO_SIG_THRESHOLDS_MAX + 1;
    EXPECT_EQ(request(h.h, 35, &in, nullptr), -2);
    e[0] = {1, 3, {}, 1, {}};
    EXPECT_EQ(request(h.h, 35, &in, nullptr), -2);
    in.count = DEVINFO_SIG_ENTRIES_MAX + 1;
    EXPECT_EQ(request(h.h, 35, &in, nullptr), -2);
    in = {1, nullptr};
    EXPECT_EQ(request(h.h, 35, &in, nullptr), -2);

    // Neighbour cells: LTE's intra-frequency list.
    uint8_t tech = 0;
    devinfo_cell_lists cl{};
    ASSERT_EQ(request(h.h, 36, &tech, &cl), 0);
    ASSERT_EQ(cl.count, 1);
    EXPECT_EQ(cl.list[0].channel, 6300);
    ASSERT_EQ(cl.list[0].count, 2);
    EXPECT_EQ(cl.list[0].cell[1], 102);
    EXPECT_EQ((int16_t)cl.list[0].value[1], -1055);
    // A neighbour on another channel makes no list while the serving
    // channel has its own.
    ASSERT_EQ(control("modem nw cell 203 6400 -1100"), kOk);
    ASSERT_EQ(request(h.h, 36, &tech, &cl), 0);
    EXPECT_EQ(cl.count, 1);
    // WCDMA serving: its cells for technology 8 only.
    ASSERT_EQ(control("modem nw tech wcdma"), kOk);
    EXPECT_EQ(get_int(h.h, DEVINFO_REGISTERED), 1);
    EXPECT_EQ(request(h.h, 36, &tech, &cl), -1);
    tech = 8;
    ASSERT_EQ(request(h.h, 36, &tech, &cl), 0);
    ASSERT_EQ(cl.count, 1);
    EXPECT_EQ(cl.list[0].count, 3);
    EXPECT_EQ(cl.list[0].cell[2], 203);
    ASSERT_EQ(control("modem nw tech gsm"), kOk);
    EXPECT_EQ(get_int(h.h, DEVINFO_REGISTERED), 1);
    EXPECT_EQ(request(h.h, 36, &tech, &cl), -1);
  });
}

uint16_t u16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t u32(const uint8_t *p) { return u16(p) | (uint32_t)u16(p + 2) << 16; }

TEST(DeviceInfoNas, ScansFillTheCallersBuffers) {
  svctest::in_image([] {
    wait_ready();
    Handle h;
    for (const char *c : {"modem nw scan clear", "modem nw scan 262 7 2 4", "modem nw scan 1 1 1 8 2",
                          "modem nw scan 1 2 2 8 3", "modem nw scan 5 5 2 5"})
      ASSERT_EQ(control(c), kOk) << c;
    std::vector<uint8_t> buf(648);
    auto scan = [&](uint16_t item) {
      std::fill(buf.begin(), buf.end(), 0xEE);
      plix_Device_Info_Record r{};
      r.value.addr = reinterpret_cast<uintptr_t>(buf.data());
      const int rc = plix_Device_Info_Get_v2(h.h, item, &r);
      if (rc == 0) {
        EXPECT_EQ(r.type, item == DEVINFO_SCAN_SUMMARY ? DEVINFO_TYPE_SCAN_SUMMARY : DEVINFO_TYPE_SCAN_LIST);
      }
      return rc;
    };
    // GSM: one 20-byte entry at 8.
    ASSERT_EQ(scan(DEVINFO_GSM_SCAN), 0);
    EXPECT_EQ(u32(&buf[0]), 648u);
    EXPECT_EQ(u32(&buf[4]), 1u);
    const uint8_t *g = &buf[8];
    EXPECT_EQ(u16(g), 262);             // MCC
    EXPECT_EQ(g[2], 2);                 // MNC digits
    EXPECT_EQ(u16(g + 4), 0x1A2B);      // location area
    EXPECT_EQ(u16(g + 6), 100);         // channel
    EXPECT_EQ(u16(g + 10), 7);          // MNC
    EXPECT_EQ(g[12], 2);                // status
    EXPECT_EQ(u32(g + 16), 0x01A2B3C4u);  // cell id
    EXPECT_EQ(buf[28], 0);              // nothing after the entry
    // LTE in mode 2 and in mode 3: the network of that mode, at 168.
    const struct {
      uint16_t item;
      uint16_t mnc;
    } lte[] = {{DEVINFO_LTE_M_SCAN, 1}, {DEVINFO_NB_SCAN, 2}};
    for (const auto &c : lte) {
      ASSERT_EQ(scan(c.item), 0) << c.item;
      EXPECT_EQ(u32(&buf[4]), 1u) << c.item;
      const uint8_t *e = &buf[168];
      EXPECT_EQ(u16(e + 2), c.mnc);
      EXPECT_EQ(u32(e + 8), 2u);           // cells
      EXPECT_EQ(u16(e + 12), 101);         // their first values (PCI)
      EXPECT_EQ(u16(e + 14), 102);
      EXPECT_EQ((int16_t)u16(e + 26), -1055);  // and second (RSRP)
      EXPECT_EQ(u16(e + 36), 6300);        // channel
      EXPECT_EQ(e[44], 20);                // band
      EXPECT_EQ(u16(e + 46), 101);         // serving PCI
    }
    // The band filter of item 55 goes with the LTE mode 2 scan.
    const uint32_t bands[2] = {1, 2};
    ASSERT_EQ(plix_Device_Info_Set(h.h, 55, 2, bands), 0);
    ASSERT_EQ(scan(DEVINFO_LTE_M_SCAN), 0);
    listed("\"scan_request\":{\"type\":4,\"tech\":4,\"modes\":2,\"bands\":4294967298}");
    ASSERT_EQ(scan(DEVINFO_NB_SCAN), 0);
    listed("\"modes\":4,\"bands\":0}");

    // The summary: GSM 0, LTE mode 2 7, mode 3 9; WCDMA skipped.
    ASSERT_EQ(scan(DEVINFO_SCAN_SUMMARY), 0);
    devinfo_scan_summary s;
    std::memcpy(&s, buf.data(), sizeof s);
    ASSERT_EQ(s.count, 3u);
    EXPECT_EQ(s.net[0].mcc, 262);
    EXPECT_EQ(s.net[0].code, 0);
    EXPECT_EQ(s.net[1].code, 7);
    EXPECT_EQ(s.net[2].code, 9);
    EXPECT_EQ(buf[52], 0xEE);  // 52 bytes, no more
    // More than eight: the list stops at eight.
    for (int i = 0; i < 8; i++) {
      ASSERT_EQ(control("modem nw scan 9 " + std::to_string(i) + " 2 4"), kOk);
    }
    ASSERT_EQ(scan(DEVINFO_SCAN_SUMMARY), 0);
    std::memcpy(&s, buf.data(), sizeof s);
    EXPECT_EQ(s.count, 8u);
    // No GSM network found: an empty list; no buffer: refused.
    ASSERT_EQ(control("modem nw scan clear"), kOk);
    ASSERT_EQ(scan(DEVINFO_GSM_SCAN), 0);
    EXPECT_EQ(u32(&buf[4]), 0u);
    plix_Device_Info_Record none{};
    EXPECT_EQ(plix_Device_Info_Get_v2(h.h, DEVINFO_SCAN_SUMMARY, &none), -2);
  });
}

// A module runs the network requests through 0x10332 with records in its
// own memory and reads the scan summary into its buffer.
TEST(DeviceInfoNas, AModuleRunsTheNetworkRequests) {
  svctest::in_image([] {
    wait_ready();
    static uint8_t rec_a[ZELT_MODULE_INSTANCE_BYTES];
    rtos_module_instance *a = testsupport::tiny_module_started(0x4456414E, "din", rec_a);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(control("modem nw cellmode 8 2 1 2 5 6"), kOk);
    ASSERT_TRUE(testsupport::run_on_module_thread(a, [](rtos_module_instance *mod) {
      auto *base = reinterpret_cast<uint8_t *>(mod->data_start);
      auto *hp = reinterpret_cast<uint32_t *>(base);
      ASSERT_EQ(rtos_module_kernel_call(DEVINFO_REQ_INIT, (uintptr_t)hp, 0, PLIX_NO_ARGS), 0);
      auto *desc = reinterpret_cast<uintptr_t *>(base + 64);
      auto *args = reinterpret_cast<uintptr_t *>(base + 128);
      auto *sel = base + 256;
      auto *mode = reinterpret_cast<devinfo_cell_mode *>(base + 264);
      args[0] = (uintptr_t)&desc[0];
      args[1] = (uintptr_t)&desc[1];
      *sel = 2;
      desc[0] = (uintptr_t)sel;
      desc[1] = (uintptr_t)mode;
      EXPECT_EQ(rtos_module_kernel_call(DEVINFO_REQ_REQUEST, *hp, 12, (uintptr_t)args), 0);
      EXPECT_EQ(mode->mode, 2);
      EXPECT_EQ(mode->extra[0], 5);
      // Signal reporting: the entries are read from its memory.
      auto *entries = reinterpret_cast<devinfo_sig_report_entry *>(base + 512);
      auto *in = reinterpret_cast<devinfo_sig_report_in *>(base + 1024);
      entries[0] = {2, 1, {}, 12, {}};
      *in = {1, entries};
      desc[0] = (uintptr_t)in;
      EXPECT_EQ(rtos_module_kernel_call(DEVINFO_REQ_REQUEST, *hp, 35, (uintptr_t)args), 0);
      in->entries = reinterpret_cast<const devinfo_sig_report_entry *>(0x10);
      EXPECT_EQ(rtos_module_kernel_call(DEVINFO_REQ_REQUEST, *hp, 35, (uintptr_t)args), -1);
      // A block from outside its memory is refused.
      desc[0] = 0x10;
      EXPECT_EQ(rtos_module_kernel_call(DEVINFO_REQ_REQUEST, *hp, 24, (uintptr_t)args), -1);
      // The summary lands in its 52-byte buffer, nothing beyond.
      auto *r = reinterpret_cast<plix_Device_Info_Record *>(base + 2048);
      auto *sum = base + 2304;
      std::memset(sum, 0xEE, 64);
      *r = {};
      r->value.addr = (uintptr_t)sum;
      uintptr_t gargs[PLIX_ARG_WORDS] = {(uintptr_t)r};
      std::memcpy(base + 2560, gargs, sizeof gargs);
      EXPECT_EQ(rtos_module_kernel_call(DEVINFO_REQ_GET, *hp, DEVINFO_SCAN_SUMMARY, (uintptr_t)(base + 2560)), 0);
      EXPECT_EQ(u32(sum), 2u);
      EXPECT_EQ(sum[52], 0xEE);
    }));
    EXPECT_NE(nw_list().find("{\"thresholds\":[],\"delta\":12}"), std::string::npos) << nw_list();
    rtos_module_stop(a);
  });
}

}  // namespace
