// The network service against the modem stand-in's network-access service
// and AT parser: handle rules, queries and their records, indications to
// the handles that enabled them only, cells and scan lists, mode
// preference completed by its indication, the synchronous utilities, the
// internal AT settings, and damaged or withheld answers.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "nas_service_v01.h"
#include "net_api_fixture.h"
#include "ymra_net.h"
#include "ymra_pdp.h"
#include "ymra_socket.h"

namespace {

using svctest::control;

// A handle whose events are copied as they arrive (record bytes kept).
class Net {
 public:
  struct Ev {
    uint32_t id;
    uint32_t size;
    void *data;
    std::vector<uint8_t> bytes;
  };
  explicit Net(bool make = true) {
    zelt_pimutex_init(&m_);
    if (make) rc_ = ymra_net_init(&h_, on_event, this);
  }
  ~Net() {
    if (h_) {
      for (int i = 0; i < 50 && ymra_net_deinit(h_) != 1; i++) zelt_sleep(2);
    }
    zelt_pimutex_destroy(&m_);
  }
  ymra_net_handle h() const { return h_; }
  int rc() const { return rc_; }
  // The next event, or one with id 99 when none came within ms.
  Ev next(uint32_t ms = 5000) {
    for (uint32_t waited = 0;; waited += 10) {
      {
        zelt_lock_guard g(m_);
        if (!events_.empty()) {
          Ev e = events_.front();
          events_.pop_front();
          return e;
        }
      }
      if (waited >= ms) return Ev{99, 0, nullptr, {}};
      zelt_sleep(1);
    }
  }
  size_t pending() {
    zelt_lock_guard g(m_);
    return events_.size();
  }

 private:
  static void on_event(ymra_net_handle, uint32_t id, uint32_t size, void *data, void *user) {
    auto *n = static_cast<Net *>(user);
    Ev e{id, size, data, {}};
    if (data && size) e.bytes.assign(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size);
    zelt_lock_guard g(n->m_);
    n->events_.push_back(e);
  }
  zelt_mutex_t m_{};
  std::deque<Ev> events_;
  ymra_net_handle h_ = nullptr;
  int rc_ = 0;
};

uint16_t u16(const std::vector<uint8_t> &b, size_t at) { return (uint16_t)(b[at] | (b[at + 1] << 8)); }

TEST(NetService, HandleRulesAndQueryRecords) {
  svctest::in_image([] {
    ymra_net_handle h = nullptr;
    EXPECT_EQ(ymra_net_init(nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(ymra_net_init(&h, nullptr, nullptr), 0);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(ymra_net_get_signal_info(nullptr), -1);
    EXPECT_EQ(ymra_net_conf(nullptr, 3, 1, 1), -1);
    Net n;
    ASSERT_EQ(n.rc(), 1);
    EXPECT_EQ(ymra_net_conf(n.h(), 3, 1, 2), 0);
    uint8_t flag = 9;
    EXPECT_EQ(ymra_net_conf(n.h(), 3, 2, (uintptr_t)&flag), 1);
    EXPECT_EQ(flag, 0);
    // Signal: LTE, RSSI as the modem has it, a 6-byte detail; the same
    // record pointer for the next answer of the kind.
    ASSERT_EQ(ymra_net_get_signal_info(n.h()), 1);
    Net::Ev e = n.next();
    ASSERT_EQ(e.id, (uint32_t)YMRA_NET_GET_SIGNAL_INFO_RESP);
    const auto *s = static_cast<YMRA_NET_SIGNAL_INFO *>(e.data);
    EXPECT_EQ(s->result, 0);
    EXPECT_EQ(s->rat, 9);
    EXPECT_EQ(s->rssi, 20);
    ASSERT_EQ(s->detail_size, 6);
    EXPECT_EQ(static_cast<uint8_t *>(s->detail)[0], 10);
    ASSERT_EQ(ymra_net_get_signal_info(n.h()), 1);
    EXPECT_EQ(n.next().data, e.data);
    // Registration and operator from the system information.
    ASSERT_EQ(ymra_net_get_reg_status_info(n.h()), 1);
    e = n.next();
    ASSERT_EQ(e.id, (uint32_t)YMRA_NET_GET_REG_STATUS_INFO_RESP);
    auto *r = static_cast<YMRA_NET_REG_STATUS_INFO *>(e.data);
    EXPECT_EQ(r->result, 0);
    EXPECT_EQ(r->state, 1);
    EXPECT_EQ(r->rat, 7);
    EXPECT_EQ(r->area, 0x1A2B);
    EXPECT_EQ(r->cell_id, 0x01A2B3C4u);
    ASSERT_EQ(ymra_net_get_current_operator_info(n.h()), 1);
    e = n.next();
    auto *op = static_cast<YMRA_NET_OPERATOR *>(e.data);
    EXPECT_EQ(op->mcc, 1);
    EXPECT_EQ(op->mnc, 1);  // "01" and 0xFF: a two-digit MNC
    EXPECT_EQ(op->rat, 7);
    // An error rate on LTE: none.
    ASSERT_EQ(ymra_net_get_ber(n.h()), 1);
    e = n.next();
    EXPECT_EQ(e.bytes, (std::vector<uint8_t>{0, 0xFF, 0xFF, 0xFF}));
    // Records: 5 and 11 stay until deinit, 4 goes.
    EXPECT_EQ(ymra_net_freeDataResponse(n.h(), 5), 0);
    EXPECT_EQ(ymra_net_freeDataResponse(n.h(), 11), 0);
    EXPECT_EQ(ymra_net_freeDataResponse(n.h(), 4), 1);
    EXPECT_EQ(ymra_net_freeDataResponse(nullptr, 1), 0);
    EXPECT_EQ(ymra_net_enable_ind(n.h(), 5, 1), 0);
    EXPECT_EQ(ymra_net_release_handle(nullptr), 11);
  });
}

TEST(NetService, IndicationsReachOnlyTheHandlesThatEnabledThem) {
  svctest::in_image([] {
    Net a, b;
    ASSERT_EQ(a.rc(), 1);
    ASSERT_EQ(b.rc(), 1);
    ASSERT_EQ(ymra_net_enable_ind(a.h(), YMRA_NET_REG_STATUS_IND, 7), 1);  // 7 counts as 1
    EXPECT_EQ(control("modem creg 5"), "{\"ok\":true}");
    Net::Ev e = a.next();
    ASSERT_EQ(e.id, (uint32_t)YMRA_NET_REG_STATUS_IND);
    ASSERT_EQ(e.size, 12u);
    EXPECT_EQ(e.bytes[1], 5);  // roaming
    EXPECT_EQ(e.bytes[2], 7);
    EXPECT_EQ(u16(e.bytes, 4), 0x1A2B);
    EXPECT_EQ(control("modem nw rat 9"), "{\"ok\":true}");
    e = a.next();
    ASSERT_EQ(e.id, (uint32_t)YMRA_NET_REG_STATUS_IND);
    EXPECT_EQ(e.bytes[2], 9);
    EXPECT_EQ(b.next(300).id, 99u);  // b never enabled it
    // The asynchronous registration answers with event 10.
    ASSERT_EQ(ymra_net_conf(b.h(), 3, 1, 1), 1);
    ASSERT_EQ(ymra_net_enable_ind(b.h(), YMRA_NET_MODE_PREFERENCE_IND, 1), 1);
    e = b.next();
    ASSERT_EQ(e.id, (uint32_t)YMRA_NET_ENABLE_IND_RESP);
    EXPECT_EQ(e.bytes, (std::vector<uint8_t>{0, 1}));
    EXPECT_EQ(control("modem nw mode 16 6 11 10"), "{\"ok\":true}");
    e = b.next();
    ASSERT_EQ(e.id, (uint32_t)YMRA_NET_MODE_PREFERENCE_IND);
    EXPECT_EQ(e.bytes, (std::vector<uint8_t>{0, 28, 3}));
    EXPECT_EQ(a.next(300).id, 99u);
    // A registration that is denied, or gone: the indication's states.
    EXPECT_EQ(control("modem creg 3"), "{\"ok\":true}");
    e = a.next();
    ASSERT_EQ(e.id, (uint32_t)YMRA_NET_REG_STATUS_IND);
    EXPECT_EQ(e.bytes[1], 3);
    EXPECT_EQ(e.bytes[2], 0xFF);  // not registered: no RAT, no location
    EXPECT_EQ(control("modem creg 0"), "{\"ok\":true}");
    e = a.next();
    EXPECT_EQ(e.bytes[1], 0);  // the service status alone
    // Disabling stops the deliveries to that handle.
    ASSERT_EQ(ymra_net_enable_ind(a.h(), YMRA_NET_REG_STATUS_IND, 0), 1);
    EXPECT_EQ(control("modem creg 1"), "{\"ok\":true}");
    EXPECT_EQ(a.next(300).id, 99u);
  });
}

TEST(NetService, CellListAndScan) {
  svctest::in_image([] {
    Net n;
    ASSERT_EQ(control("modem nw cell 203 6400 -1100"), "{\"ok\":true}");  // inter-frequency
    ASSERT_EQ(ymra_net_get_current_cell_list(n.h()), 1);
    Net::Ev e = n.next();
    ASSERT_EQ(e.id, (uint32_t)YMRA_NET_GET_CURRENT_CELL_LIST_RESP);
    auto *head = static_cast<YMRA_NET_LIST_HEAD *>(e.data);
    ASSERT_EQ(head->result, 0);
    ASSERT_EQ(head->count, 3);
    auto *c = static_cast<YMRA_NET_CELL_ITEM *>(head->first);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->kind, 0);
    EXPECT_EQ(c->rat, 9);
    EXPECT_EQ(c->sub_kind, 1);
    ASSERT_EQ(c->detail_size, 28);
    const auto *d = static_cast<uint8_t *>(c->detail);
    EXPECT_EQ(u16({d, d + 28}, 8), 1);         // MCC of the BCD identity
    EXPECT_EQ(u16({d, d + 28}, 16), 101);      // PCI
    EXPECT_EQ((int16_t)u16({d, d + 28}, 20), -95);  // RSRP -950 tenths
    c = c->next;
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->kind, 1);
    d = static_cast<uint8_t *>(c->detail);
    EXPECT_EQ(d[0], 1);                              // intra-frequency
    EXPECT_EQ((int16_t)u16({d, d + 28}, 8), -105);   // -1055 tenths
    c = c->next;
    ASSERT_NE(c, nullptr);
    d = static_cast<uint8_t *>(c->detail);
    EXPECT_EQ(d[0], 2);
    EXPECT_EQ(u16({d, d + 28}, 2), 6400);
    EXPECT_EQ(c->next, nullptr);
    // Scan: the forbidden network is reported as forbidden, not current.
    ASSERT_EQ(ymra_net_get_available_nw_list(n.h()), 1);
    e = n.next();
    ASSERT_EQ(e.id, (uint32_t)YMRA_NET_GET_AVAILABLE_NW_LIST_RESP);
    head = static_cast<YMRA_NET_LIST_HEAD *>(e.data);
    ASSERT_EQ(head->count, 2);
    auto *w = static_cast<YMRA_NET_NETWORK_ITEM *>(head->first);
    EXPECT_EQ(w->mcc, 1);
    EXPECT_EQ(w->status, 2);
    EXPECT_EQ(w->rat, 9);
    w = w->next;
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->mnc, 2);
    EXPECT_EQ(w->status, 3);
  });
}

TEST(NetService, ModePreferenceAndEdrx) {
  svctest::in_image([] {
    Net n;
    ASSERT_EQ(ymra_net_get_mode_preference(n.h()), 1);
    Net::Ev e = n.next();
    ASSERT_EQ(e.id, (uint32_t)YMRA_NET_GET_MODE_PREFERENCE_RESP);
    EXPECT_EQ(e.bytes, (std::vector<uint8_t>{0, 28, 2}));
    const YMRA_NET_MODE_PREFERENCE gsm{0, 12, 0}, bad{0, 28, 4}, nb_first{0, 28, 3};
    EXPECT_EQ(ymra_net_set_mode_preference(n.h(), &gsm), -1);
    EXPECT_EQ(ymra_net_set_mode_preference(n.h(), &bad), -1);
    // The synchronous setting completes with the indication that follows.
    EXPECT_EQ(ymra_net_utils_set_mode_preference(&nb_first), 1);
    ASSERT_EQ(ymra_net_get_mode_preference(n.h()), 1);
    EXPECT_EQ(n.next().bytes, (std::vector<uint8_t>{0, 28, 3}));
    // eDRX: the LTE operating mode 2 reads back as code 10; an enable of 2
    // leaves the modem's switch alone.
    YMRA_NET_EDRX x{};
    ASSERT_EQ(ymra_net_utils_get_edrx(10, &x), 1);
    EXPECT_EQ(x.result, 0);
    EXPECT_EQ(x.rat, 10);
    EXPECT_EQ(x.value, 0x05);
    EXPECT_EQ(x.ptw, 3);
    EXPECT_EQ(ymra_net_utils_set_edrx(8, 0x29, 1), 1);
    EXPECT_EQ(ymra_net_utils_set_edrx(8, 0x2A, 2), 1);
    const std::string list = control("modem nw list");
    EXPECT_NE(list.find("\"edrx\":{\"enabled\":1,\"cycle\":42}"), std::string::npos) << list;
    EXPECT_EQ(ymra_net_utils_set_edrx(4, 0x29, 1), 0);  // refused for GSM
    uint8_t none = 0;
    EXPECT_EQ(ymra_net_utils_request(8, &x, nullptr), -1);
    EXPECT_EQ(ymra_net_utils_request(4, &x, &none), -1);
    EXPECT_EQ(ymra_net_utils_request(1, nullptr, nullptr), -1);
  });
}

TEST(NetService, UtilitiesAndTheDnsTimeOutFollowTheRat) {
  svctest::in_image([] {
    YMRA_NET_REG_STATUS_INFO r{};
    ASSERT_EQ(ymra_net_utils_get_reg_status(&r), 1);
    EXPECT_EQ(r.state, 1);
    EXPECT_EQ(ymra_socket_dns_timeout_ms(), 2000u);
    ASSERT_EQ(control("modem nw rat 9"), "{\"ok\":true}");
    EXPECT_EQ(ymra_socket_dns_timeout_ms(), 7000u);
    // The RAT change's own indication is let through first: built late, it
    // would carry the roaming state set below and count as a second call.
    zelt_sleep(300);
    // Registration callbacks: one slot per callback (only roaming
    // indications are counted).
    static int calls = 0;
    ymra_net_event_cb cb = [](ymra_net_handle h, uint32_t ev, uint32_t, void *data, void *) {
      if (h == nullptr && ev == YMRA_NET_REG_STATUS_IND && data && static_cast<uint8_t *>(data)[1] == 5) calls++;
    };
    EXPECT_EQ(ymra_net_utils_register_cb(nullptr), -1);
    EXPECT_EQ(ymra_net_utils_unregister_cb(nullptr), -1);
    EXPECT_EQ(ymra_net_utils_unregister_cb(cb), 1) << "never registered: nothing to do";
    EXPECT_EQ(ymra_net_utils_register_cb(cb), 1);
    EXPECT_EQ(ymra_net_utils_register_cb(cb), 1);
    EXPECT_EQ(control("modem creg 5"), "{\"ok\":true}");
    for (int i = 0; i < 500 && calls == 0; i++) zelt_sleep(1);
    zelt_sleep(200);  // a second slot for the same callback would call it again by now
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(ymra_net_utils_deinit(), 1);  // a slot in use: nothing is released
    EXPECT_EQ(ymra_net_utils_unregister_cb(cb), 1);
    EXPECT_EQ(ymra_net_utils_deinit(), 1);
  });
}

TEST(NetService, DamagedAndWithheldAnswers) {
  svctest::in_image([] {
    Net n;
    // A damaged answer is event 0, and the handle stays usable.
    ASSERT_EQ(control("modem nw damage 79"), "{\"ok\":true}");
    ASSERT_EQ(ymra_net_get_signal_info(n.h()), 1);
    Net::Ev e = n.next();
    EXPECT_EQ(e.id, (uint32_t)YMRA_NET_ERROR_RESP);
    EXPECT_EQ(e.data, nullptr);
    ASSERT_EQ(control("modem nw damage 79"), "{\"ok\":true}");
    YMRA_NET_SIGNAL_INFO s{};
    EXPECT_EQ(ymra_net_utils_request(1, &s, nullptr), 0);
    ASSERT_EQ(ymra_net_get_signal_info(n.h()), 1);
    EXPECT_EQ(n.next().id, (uint32_t)YMRA_NET_GET_SIGNAL_INFO_RESP);
    // A withheld answer: the synchronous request gives up after 5 s, and a
    // handle with a request in flight cannot be released.
    Net m;
    ASSERT_EQ(control("modem nw hold 1"), "{\"ok\":true}");
    YMRA_NET_REG_STATUS_INFO r{};
    EXPECT_EQ(ymra_net_utils_get_reg_status(&r), 0);
    ASSERT_EQ(ymra_net_get_ber(m.h()), 1);
    EXPECT_EQ(ymra_net_deinit(m.h()), 0);
    EXPECT_EQ(ymra_net_release_handle(m.h()), 16);
  });
}

TEST(NetInternalAt, BandsChannelsWs46AndBsr) {
  uint64_t v[5] = {};
  EXPECT_EQ(ymra_net_bands_parse_test("#BND: (0-3),(0-7),(0-4294967295),(0),(0-15)", v, 5), 5u);
  EXPECT_EQ(v[0], 3u);
  EXPECT_EQ(v[1], 7u);
  EXPECT_EQ(v[2], 4294967295u);
  EXPECT_EQ(v[3], 0u);
  EXPECT_EQ(v[4], 15u);
  svctest::in_image([] {
    Net n;
    YMRA_NET_BANDS b{};
    ASSERT_EQ(ymra_net_get_supported_bands(n.h(), &b), 1);
    EXPECT_EQ(b.v1, 3);
    EXPECT_EQ(b.v2, 7);
    EXPECT_EQ(b.a, 1048575u);  // the IoT command's masks replace the band command's
    ASSERT_EQ(ymra_net_get_current_bands(n.h(), &b), 1);
    EXPECT_EQ(b.a, 0x80084u);
    uint8_t band = 0;
    ASSERT_EQ(ymra_net_get_lte_band_from_channel(n.h(), 6300, &band), 1);
    EXPECT_EQ(band, 20);
    uint32_t c1 = 0, c2 = 0;
    EXPECT_EQ(ymra_net_get_channels_from_lte_bands(n.h(), 20, 3, &c1, &c2), -1);
    ASSERT_EQ(ymra_net_get_channels_from_lte_bands(n.h(), 3, 20, &c1, &c2), 1);
    EXPECT_EQ(c1, 1200u);
    EXPECT_EQ(c2, 6449u);
    const YMRA_NET_EARFCN_LOCK lock{1, 0x1A};
    ASSERT_EQ(ymra_net_set_lte_earfcn_lock(n.h(), &lock), 1);
    YMRA_NET_EARFCN_LOCK got{};
    ASSERT_EQ(ymra_net_get_lte_earfcn_lock(n.h(), &got), 1);
    EXPECT_EQ(got.v1, 1u);
    EXPECT_EQ(got.v2, 0x1A);
    YMRA_NET_WS46 ws{};
    ASSERT_EQ(ymra_net_get_ws46(n.h(), &ws), 1);
    EXPECT_EQ(ws.ws46, 28);
    EXPECT_EQ(ws.own, 0);
    uint32_t bsr = 0;
    EXPECT_EQ(ymra_net_bsr_config(n.h(), 1, (uintptr_t)&bsr), -3);  // not configured yet
    EXPECT_EQ(ymra_net_bsr_config(n.h(), 0, 1801), 0);
    EXPECT_EQ(ymra_net_bsr_config(n.h(), 0, 1800), 1);
    EXPECT_EQ(ymra_net_bsr_config(n.h(), 1, (uintptr_t)&bsr), 1);
    EXPECT_EQ(bsr, 1800u);
    EXPECT_EQ(ymra_net_bsr_config(n.h(), 2, 0), -1);
    EXPECT_EQ(ymra_net_bsr_config(nullptr, 1, 0), -1);
    // The default cid comes from the modem.
    ymra_pdp_handle p = nullptr;
    ASSERT_EQ(ymra_pdp_init(&p, nullptr, nullptr), 1);
    uint8_t cid = 0;
    EXPECT_EQ(ymra_pdp_default_cid_get(p, &cid), 1);
    EXPECT_EQ(cid, 1);
    EXPECT_EQ(ymra_pdp_deinit(p), 1);
  });
}

}  // namespace
