// The location engine's client of the modem's location service in the
// booted image: open refusals, a synchronous request answered by the
// stand-in's indication, a request whose answer never comes (whole
// seconds, rounded up), and close.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "loc_client.h"
#include "loc_service_v02.h"
#include "rtos/rtos.h"
#include "services_fixture.h"

namespace {

using svctest::control;

void on_response(locClientHandle h, uint32_t id, const void *ind, void *) { loc_sync_process_ind(h, id, ind); }

TEST(LocationClient, OpenSyncRequestAndClose) {
  svctest::in_image([] {
    locClientHandle h = nullptr;
    auto *const untouched = reinterpret_cast<locClientHandle>(&h);
    // Bad callback records: 3, the handle left as it was.
    locClientCallbacksType bad_size{12, nullptr, on_response, nullptr};
    locClientCallbacksType no_response{sizeof(locClientCallbacksType), nullptr, nullptr, nullptr};
    for (const auto *cb : {&bad_size, &no_response}) {
      h = untouched;
      EXPECT_EQ(locClientOpen(LOC_EVENT_POSITION_REPORT_V02, cb, &h, nullptr), 3u);
      EXPECT_EQ(h, untouched);
    }
    h = nullptr;
    const locClientCallbacksType cb{sizeof(locClientCallbacksType), nullptr, on_response, nullptr};
    const uint64_t mask = LOC_EVENT_POSITION_REPORT_V02 | LOC_EVENT_NMEA_V02;
    ASSERT_EQ(locClientOpen(mask, &cb, &h, nullptr), 0u);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(locClientEventMask(h), mask);

    // The best available position: the answer is the stand-in's 0x38
    // indication, copied into the caller's buffer.
    control("modem gnss fix 45.4642 9.19 122 10 87.5 8");
    alignas(8) uint8_t answer[2232] = {};
    loc_best_position_req_msg_v02 req{7};
    ASSERT_EQ(loc_sync_send_req(h, LOC_BEST_POSITION_REQ_V02, &req, 5000, LOC_BEST_POSITION_REQ_V02, answer), 0u);
    loc_best_position_ind_msg_v02 best;
    std::memcpy(&best, answer, sizeof best);
    EXPECT_EQ(best.status, 0u);
    EXPECT_TRUE(best.latitude_valid);
    EXPECT_LT(std::fabs(best.latitude - 45.4642), 1e-6);
    EXPECT_LT(std::fabs(best.longitude - 9.19), 1e-6);

    // Waiting for an indication that never comes: 6 after one whole second
    // for a 500 ms time-out (not at once).
    const uint32_t start = rtos_time_get();
    EXPECT_EQ(loc_sync_send_req(h, LOC_BEST_POSITION_REQ_V02, &req, 500, 0x39, answer), 6u);
    EXPECT_GE(rtos_time_get() - start, 100u);
    // A request the table does not know.
    EXPECT_EQ(locClientSendReq(h, 0x24, &req), 3u);

    // Indications that cannot be sized, decoded or attributed are dropped
    // and counted; a zero-length one reaches the callback all zero; the
    // client keeps answering.
    const uint32_t bxp = locClientBxpHandle(h);
    const uint32_t dropped = locClientDroppedIndications();
    const uint8_t cut[] = {0x01, 0x04, 0x00, 0x00};            // element 1 says 4 bytes, holds 1
    const uint8_t big[] = {0x10, 0xFF, 0x0F, 0x01, 0x02, 0x03};  // longer than its buffer
    locClientIndCb(bxp, 0x99, cut, sizeof cut, h);            // in neither table
    locClientIndCb(bxp, LOC_BEST_POSITION_REQ_V02, cut, sizeof cut, h);
    locClientIndCb(bxp, LOC_BEST_POSITION_REQ_V02, big, sizeof big, h);
    locClientIndCb(bxp + 1, LOC_BEST_POSITION_REQ_V02, nullptr, 0, h);  // another messaging client
    EXPECT_EQ(locClientDroppedIndications() - dropped, 4u);
    std::memset(answer, 0xA5, sizeof answer);
    const int slot = loc_sync_alloc_req(h, LOC_BEST_POSITION_REQ_V02, LOC_BEST_POSITION_REQ_V02, answer);
    locClientIndCb(bxp, LOC_BEST_POSITION_REQ_V02, nullptr, 0, h);
    EXPECT_EQ(loc_api_wait_for_ind(slot, 1, LOC_BEST_POSITION_REQ_V02), 0);
    EXPECT_EQ(answer[0], 0);
    EXPECT_EQ(answer[sizeof answer - 1], 0);
    EXPECT_EQ(loc_sync_send_req(h, LOC_BEST_POSITION_REQ_V02, &req, 5000, LOC_BEST_POSITION_REQ_V02, answer), 0u);

    EXPECT_EQ(locClientClose(nullptr), 3u);
    EXPECT_EQ(locClientClose(&h), 0u);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(locClientClose(&h), 10u);
  });
}

}  // namespace
