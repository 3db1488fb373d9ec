// Configuration packages in the booted image, against the modem stand-in's
// service 0x24 (its default packages: "ROW_Commercial" 0x0203, active, and
// "Lab_Conformance" 0x0105), with indications the tests send themselves
// through the stand-in's registry, spoiled answers and a service leaving.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "modem/modem_bxp.h"
#include "pdc_service_v01.h"
#include "services_fixture.h"
#include "ymra_pdc.h"

namespace {

using svctest::control;
using svctest::in_image;

// The events a handle heard (callbacks run in the client's receive context).
struct Events {
  static constexpr int kMax = 64;
  struct Ev {
    uint32_t event, size;
    bool data;
    std::string id;  // event 3: the changed configuration
  } ev[kMax];
  std::atomic<int> n{0};
  svctest::Flag flag;

  // Waits for the next event (in order); false when none comes.
  bool next(Ev *out, uint32_t ms = 5000) {
    while (taken_ >= n.load()) {
      if (!flag.wait(ms)) return false;
    }
    *out = ev[taken_++];
    return true;
  }
  // The next event must be `event`; its record.
  Ev expect(uint32_t event) {
    Ev e{};
    EXPECT_TRUE(next(&e)) << "no event " << event;
    EXPECT_EQ(event, e.event);
    return e;
  }

 private:
  int taken_ = 0;
};

void on_event(YMRA_PDC_HANDLE *, uint32_t event, uint32_t size, void *data, void *user) {
  auto *e = static_cast<Events *>(user);
  const int i = e->n.load();
  if (i >= Events::kMax) return;
  e->ev[i] = {event, size, data != nullptr, {}};
  if (event == YMRA_PDC_EV_CONFIG_CHANGE && data) {
    const auto *m = static_cast<const YMRA_PDC_MBN *>(data);
    e->ev[i].id.assign(reinterpret_cast<const char *>(m->id), m->idLen);
  }
  e->n.store(i + 1);
  e->flag.set();
}

std::string id_of(const YMRA_PDC_MBN &m) { return m.id ? std::string(reinterpret_cast<const char *>(m.id), m.idLen) : ""; }

pdc_config_info_v01 record(const char *id, uint32_t type = PDC_CONFIG_TYPE_SW_V01) {
  pdc_config_info_v01 c{};
  c.config_type = type;
  c.config_id_len = (uint32_t)std::strlen(id);
  std::memcpy(c.config_id, id, c.config_id_len);
  return c;
}

TEST(Pdc, ListSelectedInformationSelectionAndActivation) {
  in_image([] {
    Events ev;
    YMRA_PDC_HANDLE *h = nullptr;
    ASSERT_EQ(1, ymra_pdc_init(&h, on_event, &ev));

    ASSERT_EQ(1, ymra_pdc_list_configs(h));
    Events::Ev e = ev.expect(YMRA_PDC_EV_LIST);
    ASSERT_TRUE(e.data);
    ASSERT_NE(nullptr, mbnList);
    ASSERT_EQ(2u, mbnList->count);
    EXPECT_EQ("ROW_Commercial", id_of(mbnList->entries[0]));
    EXPECT_EQ("Lab_Conformance", id_of(mbnList->entries[1]));

    ASSERT_EQ(1, ymra_pdc_get_selected_config(h));
    EXPECT_TRUE(ev.expect(YMRA_PDC_EV_SELECTED).data);
    EXPECT_EQ(1u, mbnList->entries[0].active);
    EXPECT_EQ(0u, mbnList->entries[1].active);

    // The information of both: descriptions, versions, and the order by version.
    ASSERT_EQ(1, ymra_pdc_get_config_info(h, 0));
    EXPECT_TRUE(ev.expect(YMRA_PDC_EV_CONFIG_INFO).data);
    EXPECT_EQ(-1, mbnIndex);
    ASSERT_EQ(1, ymra_pdc_get_config_info(h, 1));
    EXPECT_TRUE(ev.expect(YMRA_PDC_EV_CONFIG_INFO).data);
    EXPECT_EQ("Lab_Conformance", id_of(mbnList->entries[0]));
    EXPECT_EQ(0x0105u, mbnList->entries[0].version);
    EXPECT_STREQ("Conformance test laboratory", mbnList->entries[0].description);
    EXPECT_EQ(0x0203u, mbnList->entries[1].version);
    EXPECT_EQ(1u, mbnList->entries[1].active);  // entries move whole

    // Selecting makes the package pending; the stand-in's activation tells every client.
    ASSERT_EQ(1, ymra_pdc_set_selected_config(h, 0));
    EXPECT_TRUE(ev.expect(YMRA_PDC_EV_SET_SELECTED).data);
    ASSERT_EQ(1, ymra_pdc_get_selected_config(h));
    ev.expect(YMRA_PDC_EV_SELECTED);
    EXPECT_EQ(1u, mbnList->entries[0].pending);
    EXPECT_EQ(1u, mbnList->entries[1].active);
    EXPECT_NE(std::string::npos, control("modem pdc activate").find("\"id\":\"Lab_Conformance\",\"version\":\"0x0105\",\"active\":true"));
    e = ev.expect(YMRA_PDC_EV_CONFIG_CHANGE);
    EXPECT_EQ("Lab_Conformance", e.id);

    // The other requests: answers with their events.
    ASSERT_EQ(1, ymra_pdc_get_default_config_info(h));
    EXPECT_TRUE(ev.expect(YMRA_PDC_EV_DEFAULT_INFO).data);
    ASSERT_EQ(1, ymra_pdc_get_supported_msgs(h));
    EXPECT_EQ(0u, ev.expect(YMRA_PDC_EV_SUPPORTED_MSGS).size);
    ASSERT_EQ(1, ymra_pdc_indication_register(h));
    EXPECT_EQ(0u, ev.expect(YMRA_PDC_EV_IND_REGISTER).size);
    ASSERT_EQ(1, ymra_pdc_reset(h));
    EXPECT_EQ(0u, ev.expect(YMRA_PDC_EV_RESET).size);
    ASSERT_EQ(1, ymra_pdc_deactivate_config(h));
    EXPECT_TRUE(ev.expect(YMRA_PDC_EV_DEACTIVATE).data);
    // Nothing selected now: the flags go.
    ASSERT_EQ(1, ymra_pdc_get_selected_config(h));
    EXPECT_TRUE(ev.expect(YMRA_PDC_EV_SELECTED).data);
    for (uint32_t i = 0; i < mbnList->count; i++) EXPECT_EQ(0u, mbnList->entries[i].active + mbnList->entries[i].pending);

    EXPECT_EQ(1, ymra_pdc_deinit(h));
  });
}

TEST(Pdc, IndicationsAsTheModemMaySendThem) {
  in_image([] {
    Events ev;
    YMRA_PDC_HANDLE *h = nullptr;
    ASSERT_EQ(1, ymra_pdc_init(&h, on_event, &ev));
    ASSERT_EQ(1, ymra_pdc_reset(h));  // the client has talked to the service: it hears indications
    ev.expect(YMRA_PDC_EV_RESET);

    // Three packages of type 1 and one of another type, in the indication's order.
    pdc_list_configs_ind_msg_v01 list{};
    list.list_valid = 1;
    for (const char *id : {"A", "B", "C"}) list.list[list.list_len++] = record(id);
    list.list[list.list_len++] = record("other", 2);
    std::swap(list.list[1], list.list[3]);
    ASSERT_EQ(0, modem_bxp_send_ind(PDC_SERVICE_ID_V01, PDC_LIST_CONFIGS_REQ_V01, &list));
    ASSERT_TRUE(ev.expect(YMRA_PDC_EV_LIST).data);
    ASSERT_EQ(4u, mbnList->count);
    EXPECT_EQ("A", id_of(mbnList->entries[0]));
    EXPECT_EQ(0u, mbnList->entries[1].idLen);
    EXPECT_EQ(nullptr, mbnList->entries[1].id);
    EXPECT_EQ("C", id_of(mbnList->entries[2]));
    EXPECT_EQ("B", id_of(mbnList->entries[3]));

    // Selected: active and pending by id; then error 16 clears both.
    pdc_get_selected_config_ind_msg_v01 sel{};
    sel.active_valid = sel.pending_valid = 1;
    sel.active_len = 1;
    sel.active[0] = 'C';
    sel.pending_len = 1;
    sel.pending[0] = 'B';
    ASSERT_EQ(0, modem_bxp_send_ind(PDC_SERVICE_ID_V01, PDC_GET_SELECTED_CONFIG_REQ_V01, &sel));
    ASSERT_TRUE(ev.expect(YMRA_PDC_EV_SELECTED).data);
    EXPECT_EQ(1u, mbnList->entries[2].active);
    EXPECT_EQ(1u, mbnList->entries[3].pending);
    EXPECT_EQ(0u, mbnList->entries[0].active + mbnList->entries[0].pending);
    pdc_get_selected_config_ind_msg_v01 none{};
    none.error = PDC_ERR_NO_CONFIG_SELECTED_V01;
    ASSERT_EQ(0, modem_bxp_send_ind(PDC_SERVICE_ID_V01, PDC_GET_SELECTED_CONFIG_REQ_V01, &none));
    ASSERT_TRUE(ev.expect(YMRA_PDC_EV_SELECTED).data);
    EXPECT_EQ(0u, mbnList->entries[2].active);
    EXPECT_EQ(0u, mbnList->entries[3].pending);

    // Information without a version: event 7 once with null, no entry changed.
    mbnIndex = 0;
    pdc_get_config_info_ind_msg_v01 info{};
    info.desc_valid = 1;
    info.desc_len = 3;
    std::memcpy(info.desc, "abc", 3);
    ASSERT_EQ(0, modem_bxp_send_ind(PDC_SERVICE_ID_V01, PDC_GET_CONFIG_INFO_REQ_V01, &info));
    EXPECT_FALSE(ev.expect(YMRA_PDC_EV_CONFIG_INFO).data);
    EXPECT_EQ(nullptr, mbnList->entries[0].description);
    EXPECT_EQ(0u, mbnList->entries[0].version);
    // Information nobody asked for (no index): null too.
    info.version_valid = 1;
    info.version = 0x0101;
    ASSERT_EQ(0, modem_bxp_send_ind(PDC_SERVICE_ID_V01, PDC_GET_CONFIG_INFO_REQ_V01, &info));
    EXPECT_FALSE(ev.expect(YMRA_PDC_EV_CONFIG_INFO).data);

    // A failed list indication leaves no list.
    pdc_list_configs_ind_msg_v01 bad{};
    bad.error = 3;
    ASSERT_EQ(0, modem_bxp_send_ind(PDC_SERVICE_ID_V01, PDC_LIST_CONFIGS_REQ_V01, &bad));
    EXPECT_FALSE(ev.expect(YMRA_PDC_EV_LIST).data);
    EXPECT_EQ(nullptr, mbnList);
    EXPECT_EQ(0, ymra_pdc_set_selected_config(h, 0));
    EXPECT_EQ(0, ymra_pdc_get_config_info(h, 0));
    Events::Ev extra{};
    EXPECT_FALSE(ev.next(&extra, 300));  // nothing was sent
    EXPECT_EQ(1, ymra_pdc_deinit(h));
  });
}

TEST(Pdc, SpoiledAnswersALeavingServiceAndForeignHandles) {
  in_image([] {
    Events ev;
    YMRA_PDC_HANDLE *h = nullptr;
    ASSERT_EQ(1, ymra_pdc_init(&h, on_event, &ev));
    ASSERT_EQ(1, ymra_pdc_list_configs(h));
    ASSERT_TRUE(ev.expect(YMRA_PDC_EV_LIST).data);
    const uint32_t count = mbnList->count;
    // An index equal to the count is refused before anything is sent.
    EXPECT_EQ(0, ymra_pdc_set_selected_config(h, count));
    EXPECT_EQ(0, ymra_pdc_get_config_info(h, count));
    EXPECT_EQ(-1, mbnIndex);

    // An answer that cannot be decoded is the request's failure (the
    // stand-in's indication still follows).
    for (uint32_t kind : {MODEM_BXP_GARBLE_TRUNCATE, MODEM_BXP_GARBLE_UNKNOWN_TLV, MODEM_BXP_GARBLE_OVERSIZE}) {
      modem_bxp_service_garble_next(PDC_SERVICE_ID_V01, PDC_LIST_CONFIGS_REQ_V01, kind);
      ASSERT_EQ(1, ymra_pdc_list_configs(h));
      Events::Ev e = ev.expect(YMRA_PDC_EV_LIST);
      EXPECT_FALSE(e.data) << kind;
      EXPECT_NE(0u, e.size) << kind;
      EXPECT_TRUE(ev.expect(YMRA_PDC_EV_LIST).data) << kind;
    }

    // The service leaving mid-request: the request fails, the handle is
    // released once nothing is in flight.
    modem_bxp_service_hold(PDC_SERVICE_ID_V01, 1);
    ASSERT_EQ(1, ymra_pdc_get_selected_config(h));
    Events::Ev none{};
    EXPECT_FALSE(ev.next(&none, 300));
    EXPECT_EQ(0, ymra_pdc_deinit(h));  // in flight
    ASSERT_EQ(0, modem_bxp_service_remove(PDC_SERVICE_ID_V01));
    Events::Ev e = ev.expect(YMRA_PDC_EV_SELECTED);
    EXPECT_FALSE(e.data);
    EXPECT_NE(0u, e.size);
    modem_bxp_service_hold(PDC_SERVICE_ID_V01, 0);
    EXPECT_EQ(0, ymra_pdc_list_configs(h));  // no server: not sent
    ASSERT_EQ(0, modem_bxp_service_restore(PDC_SERVICE_ID_V01));

    // Foreign handles.
    YMRA_PDC_HANDLE forged{};
    EXPECT_EQ(-1, ymra_pdc_list_configs(&forged));
    EXPECT_EQ(-1, ymra_pdc_reset(nullptr));
    EXPECT_EQ(1, ymra_pdc_deinit(&forged));  // not listed
    EXPECT_EQ(-1, ymra_pdc_deinit(nullptr));
    EXPECT_EQ(-1, ymra_pdc_init(nullptr, on_event, &ev));
    EXPECT_EQ(1, ymra_pdc_deinit(h));
  });
}

TEST(Pdc, SortOrdersByTheVersionsBytes) {
  struct Case {
    std::vector<uint32_t> versions, want;
  };
  const Case cases[] = {
      {{0x0203, 0x0105, 0x0201}, {0x0105, 0x0201, 0x0203}},
      {{0x0302, 0x0301, 0x0105}, {0x0105, 0x0301, 0x0302}},
      {{0xFF02, 0xFF01, 0x0101}, {0x0101, 0xFF02, 0xFF01}},           // runs of 0xFF keep their order
      {{0x10203, 0x20201}, {0x20201, 0x10203}},                         // bits 16-31 play no part
      {{0x0203, 0, 0x0105}, {0x0203, 0, 0x0105}},                       // a version 0: unsorted
      {{0x0203}, {0x0203}},
  };
  for (const Case &c : cases) {
    std::vector<YMRA_PDC_MBN> e(c.versions.size());
    for (size_t i = 0; i < e.size(); i++) e[i].version = c.versions[i];
    YMRA_PDC_MBN_LIST l{(uint32_t)e.size(), e.data()};
    sortMbnList(&l);
    for (size_t i = 0; i < e.size(); i++) EXPECT_EQ(c.want[i], e[i].version) << i;
  }
  // More than 16 entries stay as they are.
  std::vector<YMRA_PDC_MBN> many(17);
  for (size_t i = 0; i < many.size(); i++) many[i].version = 0x0200 - (uint32_t)i;
  YMRA_PDC_MBN_LIST l{17, many.data()};
  in_image([&] { sortMbnList(&l); });
  EXPECT_EQ(0x0200u, many[0].version);
}

}  // namespace
