// The location engine's client of the modem's location service in the
// booted image: open refusals, a synchronous request answered by the
// stand-in's indication, a request whose answer never comes (whole
// seconds, rounded up), and close; a fix session started through the
// descriptor with its position reports decoded, and queries answered; a
// distance-tracking session's positions decoded and a cell-data injection
// taken and answered.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <string>

#include "loc_client.h"
#include "loc_service_v02.h"
#include "rtos/rtos.h"
#include "host_wait.h"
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

// The position reports and distance-tracking positions the client's event
// callback received.
struct Reports {
  std::mutex m;
  int count = 0;
  loc_position_report_ind_msg_v02 last{};
  int distance_count = 0;
  loc_distance_position_ind_msg_v02 distance{};
};
Reports g_reports;

void on_event(locClientHandle, uint32_t id, const void *ind, void *) {
  std::lock_guard<std::mutex> l(g_reports.m);
  if (id == LOC_POSITION_REPORT_IND_V02) {
    g_reports.count++;
    std::memcpy(&g_reports.last, ind, sizeof g_reports.last);
  } else if (id == LOC_DISTANCE_IND_V02) {
    g_reports.distance_count++;
    std::memcpy(&g_reports.distance, ind, sizeof g_reports.distance);
  }
}

// One of the counts, read under the lock.
int received(int Reports::*count) {
  std::lock_guard<std::mutex> l(g_reports.m);
  return g_reports.*count;
}

TEST(LocationClient, AFixSessionReportsDecodedPositionsAndQueriesAreAnswered) {
  svctest::in_image([] {
    locClientHandle h = nullptr;
    const locClientCallbacksType cb{sizeof(locClientCallbacksType), on_event, on_response, nullptr};
    ASSERT_EQ(locClientOpen(LOC_EVENT_POSITION_REPORT_V02, &cb, &h, nullptr), 0u);
    control("modem gnss fix 45.4642 9.19 122 10 87.5 8");

    // A periodic 1 s session, the request at the size of the client's table.
    loc_start_req_msg_v02 start{};
    start.session_id = 1;
    start.recurrence_valid = start.accuracy_valid = start.intermediate_valid = 1;
    start.recurrence = start.accuracy = start.intermediate = 1;
    start.min_interval_valid = start.setting_valid = start.tbf_valid = 1;
    start.min_interval = start.tbf = 1000;
    start.setting = 2;
    ASSERT_EQ(locClientSendReq(h, LOC_START_REQ_V02, &start), 0u);
    EXPECT_NE(control("modem gnss show").find("\"id\":1,\"mask\":1,\"interval\":1000}"), std::string::npos)
        << control("modem gnss show");
    ASSERT_TRUE(svctest::host_wait([] { return received(&Reports::count) >= 1; }));
    {
      std::lock_guard<std::mutex> l(g_reports.m);
      const loc_position_report_ind_msg_v02 &p = g_reports.last;
      EXPECT_EQ(p.status, 0u);
      EXPECT_TRUE(p.latitude_valid && p.longitude_valid && p.altitude_valid);
      EXPECT_LT(std::fabs(p.latitude - 45.4642), 1e-6);
      EXPECT_LT(std::fabs(p.longitude - 9.19), 1e-6);
      EXPECT_EQ(p.altitude, 122.0f);
    }
    const loc_stop_req_msg_v02 stop{1};
    EXPECT_EQ(locClientSendReq(h, LOC_STOP_REQ_V02, &stop), 0u);

    // The assistance servers (a request without elements, its answer a
    // list of strings) and the version-check mode, through the slots.
    alignas(8) static uint8_t answer[4312];
    ASSERT_EQ(loc_sync_send_req(h, LOC_PRAVO_SERVERS_REQ_V02, nullptr, 5000, LOC_PRAVO_SERVERS_REQ_V02, answer), 0u);
    const auto *servers = reinterpret_cast<const loc_pravo_servers_ind_msg_v02 *>(answer);
    EXPECT_EQ(servers->status, 0u);
    ASSERT_TRUE(servers->urls_valid);
    ASSERT_EQ(servers->urls_len, 1u);
    EXPECT_STREQ(servers->urls[0].url, "http://127.0.0.1/pravo.bin");
    const loc_u32_msg_v02 mode{2};
    ASSERT_EQ(loc_sync_send_req(h, LOC_VERSION_MODE_REQ_V02, &mode, 5000, LOC_VERSION_MODE_REQ_V02, answer), 0u);
    EXPECT_EQ(reinterpret_cast<const loc_status_ind_msg_v02 *>(answer)->status, 0u);
    EXPECT_NE(control("modem gnss show").find("\"version_mode\":2"), std::string::npos);
    EXPECT_EQ(locClientClose(&h), 0u);
  });
}

TEST(LocationClient, DistanceTrackingPositionsDecodeAndCellDataIsTaken) {
  svctest::in_image([] {
    locClientHandle h = nullptr;
    const locClientCallbacksType cb{sizeof(locClientCallbacksType), on_event, on_response, nullptr};
    ASSERT_EQ(locClientOpen(0, &cb, &h, nullptr), 0u);

    // The first fix of a tracking session is always reported.
    loc_start_distance_req_msg_v02 start{};
    start.request_id = 4;
    start.min_distance = 100;
    start.setting = 1;
    ASSERT_EQ(locClientSendReq(h, LOC_START_DISTANCE_REQ_V02, &start), 0u);
    control("modem gnss fix 45.4642 9.19 122 10 87.5 8");
    ASSERT_TRUE(svctest::host_wait([] { return received(&Reports::distance_count) >= 1; }));
    {
      std::lock_guard<std::mutex> l(g_reports.m);
      const loc_position_record_v02 &p = g_reports.distance.position;
      EXPECT_EQ(g_reports.distance.request_id, 4);
      EXPECT_LT(std::fabs(p.latitude - 45.4642), 1e-6);
      EXPECT_LT(std::fabs(p.longitude - 9.19), 1e-6);
      EXPECT_NE(p.utc_ms, 0u);
    }
    const loc_u8_msg_v02 stop{4};
    EXPECT_EQ(locClientSendReq(h, LOC_STOP_DISTANCE_REQ_V02, &stop), 0u);

    // Two base stations with their flagged extras, and a settings block.
    static loc_inject_cells_req_msg_v02 cells{};
    cells.cells_len = 2;
    for (uint32_t i = 0; i < 2; i++) {
      loc_cell_entry_v02 &e = cells.cells[i];
      e.valid_flags = 0xF;
      e.ids = {1, 222, 10, 0, 0x1234 + i};
      e.latitude = 45.46 + i;
      e.longitude = 9.19;
      e.extra_u32 = 7;
    }
    cells.result_code = 7;
    cells.settings_valid = 1;
    cells.settings_len = 3079;
    alignas(8) static uint8_t answer[4312];
    ASSERT_EQ(loc_sync_send_req(h, LOC_INJECT_CELLS_REQ_V02, &cells, 5000, LOC_INJECT_CELLS_REQ_V02, answer), 0u);
    EXPECT_EQ(reinterpret_cast<const loc_inject_cells_ind_msg_v02 *>(answer)->status, 0u);
    EXPECT_NE(control("modem gnss show").find("\"cell_entries\":2,\"cell_result\":7"), std::string::npos)
        << control("modem gnss show");
    EXPECT_EQ(locClientClose(&h), 0u);
  });
}

}  // namespace
