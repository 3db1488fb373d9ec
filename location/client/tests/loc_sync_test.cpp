// The synchronous-request slots and the indication tables, without a
// service: the eight slots, answers before and after the wait, time-outs
// in whole seconds rounded up.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <vector>

#include "kernel_harness.h"
#include "loc_client.h"
#include "loc_service_v02.h"
#include "rtos/rtos.h"

namespace {

// A handle the client does not know (a zeroed record is no open client).
alignas(8) uint8_t g_unknown[128];
const locClientHandle kClient = reinterpret_cast<locClientHandle>(g_unknown);
alignas(8) uint8_t g_other[128];

TEST(LocSync, EightSlotsAndNoFreeSlotSendsNothing) {
  EXPECT_EQ(ktest::run_in_kernel([] {
              std::vector<int> slots;
              for (int i = 0; i < 8; i++) slots.push_back(loc_sync_alloc_req(kClient, 0x38, 0x38, nullptr));
              EXPECT_EQ(slots, std::vector<int>({0, 1, 2, 3, 4, 5, 6, 7}));
              EXPECT_EQ(loc_sync_alloc_req(kClient, 0x38, 0x38, nullptr), -6);
              // With every slot taken the request answers 11 before any send
              // (a send on this handle would answer 10).
              uint8_t buffer[2232];
              std::memset(buffer, 0xA5, sizeof buffer);
              EXPECT_EQ(loc_sync_send_req(kClient, 0x38, "\0\0\0", 1000, 0x38, buffer), 11u);
              EXPECT_EQ(buffer[0], 0xA5);
              loc_sync_free_slot(3);
              EXPECT_EQ(loc_sync_alloc_req(kClient, 0x38, 0x38, nullptr), 3);
              for (int i = 0; i < 8; i++) loc_sync_free_slot(i);
              EXPECT_EQ(loc_sync_send_req(kClient, 0x38, "\0\0\0", 1000, 0x38, buffer), 10u);
              EXPECT_EQ(loc_api_wait_for_ind(8, 1, 0x38), -5);
              EXPECT_EQ(loc_api_wait_for_ind(2, 1, 0x38), -5);  // not in use
            }),
            0);
}

TEST(LocSync, AnswersBeforeAndDuringTheWaitAndTimeouts) {
  EXPECT_EQ(ktest::run_in_kernel([] {
              // An answer before the wait: the wait returns at once with it.
              uint8_t early[4] = {};
              const uint8_t ind[4] = {1, 2, 3, 4};
              int slot = loc_sync_alloc_req(kClient, 0x39, 0x39, early);
              loc_sync_process_ind(kClient, 0x3A, ind);  // another id: not taken
              loc_sync_process_ind(reinterpret_cast<locClientHandle>(g_other), 0x39, ind);  // another client
              EXPECT_EQ(early[0], 0);
              loc_sync_process_ind(kClient, 0x39, ind);
              uint32_t start = rtos_time_get();
              EXPECT_EQ(loc_api_wait_for_ind(slot, 5, 0x39), 0);
              EXPECT_EQ(rtos_time_get() - start, 0u);
              EXPECT_EQ(std::memcmp(early, ind, 4), 0);
              // An answer during the wait wakes it.
              uint8_t late[4] = {};
              slot = loc_sync_alloc_req(kClient, 0x39, 0x39, late);
              std::function<void()> answer = [&] {
                zelt_sleep(50);
                loc_sync_process_ind(kClient, 0x39, ind);
              };
              ktest::spawn("ind", ktest::kBodyPriority + 5, &answer);
              start = rtos_time_get();
              EXPECT_EQ(loc_api_wait_for_ind(slot, 10, 0x39), 0);
              EXPECT_NEAR(static_cast<double>(rtos_time_get() - start), 50.0, 2.0);
              EXPECT_EQ(std::memcmp(late, ind, 4), 0);
              // No answer: -60 after the whole seconds, and the slot is free again.
              for (uint32_t seconds : {1u, 2u}) {
                slot = loc_sync_alloc_req(kClient, 0x39, 0x39, late);
                start = rtos_time_get();
                EXPECT_EQ(loc_api_wait_for_ind(slot, seconds, 0x39), -60);
                EXPECT_NEAR(static_cast<double>(rtos_time_get() - start), 100.0 * seconds, 2.0);
                EXPECT_EQ(loc_sync_alloc_req(kClient, 0x39, 0x39, late), slot);
                loc_sync_free_slot(slot);
              }
              // An answer after the time-out finds no slot.
              std::memset(late, 0, sizeof late);
              loc_sync_process_ind(kClient, 0x39, ind);
              EXPECT_EQ(late[0], 0);
            }),
            0);
}

TEST(LocTables, RequestsAndIndications) {
  const void *out = reinterpret_cast<const void *>(1);
  uint32_t size = 99;
  const int payload = 0;
  EXPECT_EQ(loc_req_payload_lookup(0x21, &payload, &out, &size), 1);
  EXPECT_EQ(out, &payload);
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(loc_req_payload_lookup(0x56, &payload, &out, &size), 1);
  EXPECT_EQ(size, 4648u);
  EXPECT_EQ(loc_req_payload_lookup(0x2B, &payload, &out, &size), 1);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(loc_req_payload_lookup(0x24, &payload, &out, &size), 0);
  int is_event = -1;
  struct Ind {
    uint32_t id, size;
    int event;
  } inds[] = {{0x24, 2448, 1}, {0x3E, 28, 1}, {0x63, 4488, 1}, {0x38, 2232, 0}, {0x64, 4012, 0}, {0x4D, 4, 0}};
  for (const auto &i : inds) {
    EXPECT_EQ(loc_ind_decoded_size(i.id, &is_event), i.size) << i.id;
    EXPECT_EQ(is_event, i.event) << i.id;
  }
  EXPECT_EQ(loc_ind_decoded_size(0x99, &is_event), 0u);
}

TEST(LocTables, ServiceObjectOnlyForItsVersion) {
  const bxp_idl_service_object *svc = loc_service_object_get(2, 8, 6);
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(svc->service_id, 0x50u);
  EXPECT_EQ(svc, loc_get_service_object_v02());
  for (const auto &v : {std::array<uint32_t, 3>{2, 8, 5}, {2, 9, 6}, {1, 8, 6}, {0, 0, 0}})
    EXPECT_EQ(loc_service_object_get(v[0], v[1], v[2]), nullptr) << v[0] << "." << v[1] << "." << v[2];
}

}  // namespace
