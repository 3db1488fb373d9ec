// Information items and NV transfers against the modem stand-in.
#include <cstring>
#include <string>
#include <vector>

#include "dms_service_v01.h"
#include "mkr_service_v01.h"
#include "modem/modem_bxp.h"
#include "services_fixture.h"
#include "ymra_info.h"
#include "ymra_nv.h"

namespace {

using svctest::Flag;
using svctest::in_image;

TEST(InfoItems, IdentityTextsAsTheModemKeepsThem) {
  in_image([] {
    YMRA_INFO_HANDLE *h = nullptr;
    ASSERT_EQ(1, ymra_info_init(&h));
    const struct {
      uint32_t item;
      const char *want;
    } cases[] = {
        {YMRA_INFO_MANUFACTURER, "Ymra"},   {YMRA_INFO_MODEL, "YM-L1"},
        {YMRA_INFO_REVISION, "YM-L1.01.002"}, {YMRA_INFO_IMEI, "356938035643809"},
        {YMRA_INFO_IMSI, "001010123456789"}, {YMRA_INFO_MSISDN, "+15550100123"},
        {YMRA_INFO_SW_VERSION, "YM-L1.01.002.B03"},
        // The SIM's ICCID file, and the maker's values beside the serial
        // numbers (no factory IMEI of its own: the IMEI).
        {YMRA_INFO_ICCID, "89882806660004909182"}, {YMRA_INFO_SMSS, "1"},
        {YMRA_INFO_FACTORY_IMEI, "356938035643809"},
        // The board's factory record with its defaults (no factory.ini).
        {YMRA_INFO_SERIAL_NUMBER, "YM0000000001"}, {YMRA_INFO_HW_CONFIG, "00000000"},
    };
    for (const auto &c : cases) {
      char *text = nullptr;
      EXPECT_EQ(1, ymra_info_get(h, c.item, &text)) << c.item;
      EXPECT_STREQ(c.want, text ? text : "") << c.item;
    }
    // Fields the modem leaves out (no secondary identifier in the
    // profile), a selector beyond 18, null arguments.
    char *text = nullptr;
    EXPECT_EQ(0, ymra_info_get(h, YMRA_INFO_MEID, &text));
    EXPECT_EQ(0, ymra_info_get(h, YMRA_INFO_SECONDARY_ID, &text));
    EXPECT_EQ(0, ymra_info_get(h, YMRA_INFO_ITEM_COUNT, &text));
    EXPECT_EQ(0, ymra_info_get(h, YMRA_INFO_MODEL, nullptr));
    EXPECT_EQ(0, ymra_info_get(nullptr, YMRA_INFO_MODEL, &text));
    // A record that looks like a handle but was never opened.
    YMRA_INFO_HANDLE forged = *h;
    EXPECT_EQ(0, ymra_info_get(&forged, YMRA_INFO_MODEL, &text));
    EXPECT_EQ(0, ymra_info_deinit(&forged));
    // Only the six field-less identity requests go out.
    const uint32_t before = modem_bxp_requests_seen(DMS_SERVICE_ID_V01);
    dms_get_device_mfr_resp_msg_v01 resp{};
    EXPECT_EQ(-100, ymra_info_dms_request(h, 0x26, &resp, sizeof resp));
    EXPECT_EQ(-100, ymra_info_dms_request(h, DMS_GET_DEVICE_MFR_REQ_V01, nullptr, 0));
    EXPECT_EQ(before, modem_bxp_requests_seen(DMS_SERVICE_ID_V01));
    EXPECT_EQ(1, ymra_info_deinit(h));
    EXPECT_EQ(0, ymra_info_deinit(h));
  });
}

// The board's record as the flash driver reads it back from "ico": its
// fields by selector, sizes as its version (11) gives them.
TEST(FactoryRecord, FieldsOfTheVersion11Record) {
  in_image([] {
    uint8_t buf[32] = {};
    const struct {
      uint32_t selector, size;
      int want;
    } cases[] = {
        {0, 2, 0}, {1, 1, 0}, {16, 1, 0}, {14, 32, 0}, {12, 32, 0},
        {9, 2, 3},    // only below version 4
        {17, 1, 3},   // no such selector
        {14, 16, 1},  // the version-8 size
        {12, 0, 1},
    };
    for (const auto &c : cases) EXPECT_EQ(c.want, ico_item_get(c.selector, buf, c.size)) << c.selector;
    EXPECT_EQ(1, ico_item_get(0, nullptr, 2));
    const uint8_t *rec = nullptr;
    ASSERT_EQ(1, ico_record_read(&rec));
    EXPECT_EQ(ICO_SIGNATURE, rec[0] | rec[1] << 8);
    EXPECT_EQ(11, rec[2]);
    EXPECT_EQ(0, ico_record_read(nullptr));
  });
}

// Collects one transfer's end.
struct Transfer {
  Flag done;
  uint32_t event = 99, item = 0, length = 0;
  uint8_t success = 0;
  int calls = 0;
};

void on_nv(YMRA_NV_HANDLE *, uint32_t event, uint32_t, void *record, void *user) {
  auto *t = static_cast<Transfer *>(user);
  t->event = event;
  t->calls++;
  if (event == YMRA_NV_EV_READ) {
    const auto *r = static_cast<const YMRA_NV_READ_EVENT *>(record);
    t->item = r->item;
    t->success = r->success;
    t->length = r->length;
  } else {
    const auto *w = static_cast<const YMRA_NV_WRITE_EVENT *>(record);
    t->item = w->item;
    t->success = w->success;
  }
  t->done.set();
}

TEST(NvItems, ThreePiecesEachWayAndTheSameBytesBack) {
  in_image([] {
    Transfer t;
    YMRA_NV_HANDLE *h = nullptr;
    ASSERT_EQ(1, ymra_nv_init(&h, on_nv, &t));
    EXPECT_EQ(3000u, ymra_nv_select(h, 4627));
    std::vector<uint8_t> out(2500), in(2500, 0);
    for (size_t i = 0; i < out.size(); i++) out[i] = (uint8_t)(i * 7 + 3);
    // The image's other users of the maker's service (line reports, AT,
    // other items) may talk to it meanwhile: only this item's requests count.
    auto nv_requests = [] { return modem_mkr_nv_item_requests(4627); };
    const uint32_t seen = nv_requests();
    ASSERT_EQ(1, ymra_nv_write(h, 4627, 2500, out.data()));
    ASSERT_TRUE(t.done.wait());
    EXPECT_EQ(YMRA_NV_EV_WRITE, t.event);
    EXPECT_EQ(1, t.success);
    EXPECT_EQ(4627u, t.item);
    // The size, then 1024 + 1024 + 452.
    EXPECT_EQ(seen + 4, nv_requests());
    ASSERT_EQ(1, ymra_nv_read(h, 4627, 2500, in.data()));
    ASSERT_TRUE(t.done.wait());
    EXPECT_EQ(YMRA_NV_EV_READ, t.event);
    EXPECT_EQ(1, t.success);
    EXPECT_EQ(2500u, t.length);
    EXPECT_EQ(out, in);
    EXPECT_EQ(seen + 8, nv_requests());
    EXPECT_EQ(2, t.calls);
    EXPECT_EQ(1, ymra_nv_deinit(h));
  });
}

TEST(NvItems, RefusalsBeforeAnythingIsSent) {
  in_image([] {
    Transfer t;
    YMRA_NV_HANDLE *h = nullptr;
    ASSERT_EQ(0, ymra_nv_init(&h, nullptr, &t));
    ASSERT_EQ(1, ymra_nv_init(&h, on_nv, &t));
    std::vector<uint8_t> buf(3001);
    const struct {
      uint32_t item, length;
      int want;
    } cases[] = {
        {50000, 4, -1},    // no such item
        {4627, 3001, -1},  // one byte beyond the item's size
        {65733, 4, 1},     // an item file in one piece
        {74188, 2000, 0},  // an item file does not move in pieces
        {4627, 0, 0},      // nothing to move
    };
    for (const auto &c : cases) {
      EXPECT_EQ(c.want, ymra_nv_read(h, c.item, c.length, buf.data())) << c.item << " " << c.length;
      if (c.want == 1) {
        ASSERT_TRUE(t.done.wait());
      }
    }
    // A second transfer while the first runs; a release while it runs.
    modem_bxp_service_hold(MKR_SERVICE_ID_V01, 1);
    svctest::Worker w([&] { EXPECT_EQ(0u, ymra_nv_select(h, 4627)); });  // waits: no time limit
    EXPECT_FALSE(w.join(500));
    EXPECT_EQ(0, ymra_nv_deinit(h));  // the size request is still in flight
    // The modem leaving ends the wait with a failure. The hold lasts until
    // then, so the request cannot be answered however late it is sent.
    ASSERT_EQ(0, modem_bxp_service_remove(MKR_SERVICE_ID_V01));
    EXPECT_TRUE(w.join());
    ASSERT_EQ(0, modem_bxp_service_restore(MKR_SERVICE_ID_V01));
    modem_bxp_service_hold(MKR_SERVICE_ID_V01, 0);
    YMRA_NV_HANDLE forged{};
    EXPECT_EQ(0, ymra_nv_read(&forged, 4627, 4, buf.data()));
    EXPECT_EQ(0, ymra_nv_deinit(&forged));
  });
}

TEST(NvItems, TheModemLeavingMidTransferEndsItOnceWithWhatArrived) {
  in_image([] {
    Transfer t;
    YMRA_NV_HANDLE *h = nullptr;
    ASSERT_EQ(1, ymra_nv_init(&h, on_nv, &t));
    std::vector<uint8_t> buf(2500);
    // The size and the first piece are answered, the second is not. The
    // image's other users of the maker's service (line reports, AT, other
    // items) may talk to it meanwhile: only this item's requests count.
    const uint32_t seen = modem_mkr_nv_item_requests(4627);
    modem_mkr_nv_hold_after(4627, 2);
    // However the body ends, the item is answered again: a failed step must
    // not leave the tests after it waiting on held requests.
    struct Unhold {
      ~Unhold() { modem_mkr_nv_hold_after(0, 0); }
    } unhold;
    ASSERT_EQ(1, ymra_nv_read(h, 4627, 2500, buf.data()));
    // The second piece's request (held) shows the first piece has arrived:
    // the modem may leave only then.
    for (int i = 0; i < 10000 && modem_mkr_nv_item_requests(4627) < seen + 3; i++) zelt_sleep(1);
    ASSERT_EQ(seen + 3, modem_mkr_nv_item_requests(4627));
    EXPECT_FALSE(t.done.wait(300));
    EXPECT_EQ(0, ymra_nv_deinit(h));  // a piece is in flight
    ASSERT_EQ(0, modem_bxp_service_remove(MKR_SERVICE_ID_V01));
    ASSERT_TRUE(t.done.wait());
    EXPECT_EQ(YMRA_NV_EV_READ, t.event);
    EXPECT_EQ(0, t.success);
    EXPECT_EQ(1024u, t.length);
    EXPECT_EQ(1, t.calls);
    ASSERT_EQ(0, modem_bxp_service_restore(MKR_SERVICE_ID_V01));
    EXPECT_EQ(1, ymra_nv_deinit(h));
  });
}

}  // namespace

namespace {

// Every kind of spoiled answer fails the call that waited for it, the
// transfer it belonged to ends once, and the next answer is served again.
TEST(MalformedAnswers, FailTheCallAndLeaveTheServiceUsable) {
  in_image([] {
    YMRA_INFO_HANDLE *info = nullptr;
    ASSERT_EQ(1, ymra_info_init(&info));
    Transfer t;
    YMRA_NV_HANDLE *nv = nullptr;
    ASSERT_EQ(1, ymra_nv_init(&nv, on_nv, &t));
    std::vector<uint8_t> buf(2500);
    int ends = 0;
    for (uint32_t kind : {MODEM_BXP_GARBLE_TRUNCATE, MODEM_BXP_GARBLE_UNKNOWN_TLV, MODEM_BXP_GARBLE_OVERSIZE}) {
      char *text = nullptr;
      modem_bxp_service_garble_next(DMS_SERVICE_ID_V01, DMS_GET_DEVICE_SERIAL_NUMBERS_REQ_V01, kind);
      EXPECT_EQ(0, ymra_info_get(info, YMRA_INFO_IMEI, &text)) << kind;
      EXPECT_EQ(1, ymra_info_get(info, YMRA_INFO_IMEI, &text)) << kind;
      // A piece's answer spoiled: the transfer ends once, with failure. (A
      // piece is already near the link's packet size: it is spoiled only
      // in place.)
      if (kind == MODEM_BXP_GARBLE_OVERSIZE) continue;
      modem_bxp_service_garble_next(MKR_SERVICE_ID_V01, MKR_NV_READ_REQ_V01, kind);
      ASSERT_EQ(1, ymra_nv_read(nv, 4627, 2500, buf.data())) << kind;
      ASSERT_TRUE(t.done.wait()) << kind;
      EXPECT_EQ(++ends, t.calls);
      EXPECT_EQ(0, t.success) << kind;
      EXPECT_EQ(0u, t.length) << kind;
      // A size answer spoiled: the read is refused before any piece.
      modem_bxp_service_garble_next(MKR_SERVICE_ID_V01, MKR_NV_SIZE_REQ_V01, kind);
      EXPECT_EQ(0, ymra_nv_read(nv, 4627, 2500, buf.data())) << kind;
      EXPECT_EQ(3000u, ymra_nv_select(nv, 4627));
    }
    EXPECT_EQ(1, ymra_nv_deinit(nv));
    EXPECT_EQ(1, ymra_info_deinit(info));
  });
}

}  // namespace
