// The request router driven the way applications drive it: request 0x50000
// through the kernel-call entry from a module thread, with the records in
// the module's own memory. A fake API module (a dispatcher that opens,
// echoes and closes handles) stands in for the real ones.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "file_seam.h"
#include "kernel_harness.h"
#include "module_fixture.h"
#include "memheap.h"
#include "plix.h"
#include "rtos/rtos_module.h"
#include "ymra_rm.h"
#include "zelt.h"
#include "zelt_txm.h"

namespace {

using namespace rmtest;

constexpr uint32_t kFakeModule = 30;
// Three of the 13 function ids in the size table. The other ten have sizes but no case in the
// dispatcher.
constexpr uint32_t kSubOpen = 0, kSubEcho = 1, kSubClose = 2;

// Records of the fake module: request {u16 size, u16 pad, u32 value,
// u32 handle, u32 extra}, response {u16 size, u16 pad, u32 result,
// u32 value}.
struct FakeReq {
  // The size leads both structures; the router compares it with the registered size and adjusts
  // older structures.
  uint16_t size;
  uint16_t pad;
  uint32_t value;
  uint32_t handle;
  // At offset 12, just past the end of the 12-byte older request used in the size test.
  uint32_t extra;
};
struct FakeResp {
  uint16_t size;
  uint16_t pad;
  uint32_t result;
  // At offset 8, so an application with an 8-byte response must not get it written.
  uint32_t value;
};

// Written by the dispatcher and the hooks below and read by the tests, which can so tell whether a
// request reached the module at all.
struct FakeState {
  uint32_t opened = 0;
  uint32_t closes = 0;
  std::vector<uintptr_t> closed;
  uint32_t teardowns = 0;
  uint16_t seen_req_size = 0;
  uint32_t seen_extra = 0xFFFFFFFF;
  uint32_t last_caller = 0;
} g_fake;

// Each case stands for a fresh boot, with the fake module's counts at zero.
class Router : public ktest::BootTest {
 protected:
  // The base class runs first; the counts are then reset, so the handle numbers of each case start
  // again at 0x7001 and 0x101.
  void SetUp() override {
    ktest::BootTest::SetUp();
    g_fake = FakeState{};
  }
};

// Works on local copies of both structures. The response is written in one go at the end, so an
// unknown sub id leaves it untouched.
int32_t fake_dispatch(uint32_t sub, void *request, void *response, uint32_t caller) {
  if (!request || !response) return YMRA_RM_MISSING_RECORD;
  FakeReq rq;
  std::memcpy(&rq, request, sizeof rq);
  FakeResp rs{};
  g_fake.last_caller = caller;
  g_fake.seen_req_size = rq.size;
  g_fake.seen_extra = rq.extra;
  switch (sub) {
    case kSubOpen: {
      // The count goes up here and the next statement uses the new value, so the first open pairs
      // internal 0x7001 with application handle 0x101.
      const uintptr_t internal = 0x7000 + ++g_fake.opened;
      const uintptr_t module_side = 0x100 + g_fake.opened;
      rs.result = ymra_rm_bind_handle(caller, kFakeModule, internal, module_side) ? 0 : 1;
      rs.value = (uint32_t)module_side;
      break;
    }
    case kSubEcho: {
      // For a lookup the selector names the handle wanted, not the one passed: the application's
      // handle goes in and the internal one comes out. 0 means that this caller holds no such
      // handle.
      const uintptr_t internal = ymra_rm_get_handle(caller, kFakeModule, YMRA_RM_BY_INTERNAL, rq.handle, nullptr);
      rs.result = internal ? 0 : 3;
      rs.value = internal ? rq.value + 1 : 0;
      break;
    }
    case kSubClose:
      // For an unbind the selector names the handle passed, the reverse of the lookup above. The
      // caller is part of the key, so one application cannot close another's handle.
      rs.result = ymra_rm_unbind_handle(caller, kFakeModule, YMRA_RM_BY_MODULE_SIDE, rq.handle) ? 0 : 3;
      break;
    default:
      return YMRA_RM_UNKNOWN_SUB;
  }
  // The size field in rs is 0, so this copy puts 0 there, yet the application still finds its own
  // size in its response, as the size test checks.
  std::memcpy(response, &rs, sizeof rs);
  return YMRA_RM_OK;
}

// The handle is recorded before the result is chosen, so the failing 0x7003 is listed with the
// others.
int32_t fake_release(uint32_t, uintptr_t internal, uintptr_t, uintptr_t) {
  g_fake.closes++;
  g_fake.closed.push_back(internal);
  return internal == 0x7003 ? YMRA_RM_FAILURE : 0;  // one close fails: traced, dropped all the same
}

uint32_t fake_teardown(uint32_t) { return ++g_fake.teardowns; }

// Sizes of the fake module's 13 function ids: open, echo and close are
// known, the others too.
ymra_rm_size_pair g_fake_sizes[13];

// 13 sizes are registered but the dispatcher knows three ids. Sub id 13 is therefore beyond the
// size table, while 12 is within it and gets its refusal from the dispatcher.
void register_fake() {
  for (auto &p : g_fake_sizes) p = {sizeof(FakeReq), sizeof(FakeResp)};
  ASSERT_EQ(ymra_rm_register_dispatcher(kFakeModule, fake_dispatch), 0);
  ASSERT_EQ(ymra_rm_register_sizes(kFakeModule, g_fake_sizes, 13), 0);
  ASSERT_EQ(ymra_rm_register_release(kFakeModule, fake_release), 0);
  ASSERT_EQ(ymra_rm_register_teardown(kFakeModule, fake_teardown), 0);
}

// The module's scratch: its request record and the two structures, all in
// its own data.
struct Call {
  YMRA_RM_REQUEST *rq;
  FakeReq *req;
  FakeResp *resp;
};

// Places the router's record at 0, the 16-byte request at 64 and the response at 128, so they do
// not overlap. They have to lie in the data of m, because the router refuses records elsewhere.
Call scratch(rtos_module_instance *m) {
  auto *d = reinterpret_cast<uint8_t *>(m->data_start);
  return {reinterpret_cast<YMRA_RM_REQUEST *>(d), reinterpret_cast<FakeReq *>(d + 64),
          reinterpret_cast<FakeResp *>(d + 128)};
}

// Has to run on a thread of m, since it enters through the kernel call. Returns the router's
// result; the fake module's own result is in the response.
int32_t call(rtos_module_instance *m, uint32_t module_id, uint32_t sub, const FakeReq &req, FakeResp *out,
             uint16_t resp_size = sizeof(FakeResp)) {
  Call c = scratch(m);
  *c.req = req;
  // The fill runs 8 bytes past the response and marks what was not written: an untouched 32-bit
  // field reads 0xEEEEEEEE. The size goes in afterwards, or the fill would destroy it.
  std::memset(c.resp, 0xEE, sizeof(FakeResp) + 8);
  c.resp->size = resp_size;
  *c.rq = {reinterpret_cast<uintptr_t>(m), module_id, sub, c.req, c.resp};
  const int32_t rc = rtos_module_kernel_call(PLIX_MODULE_API_ROUTER, YMRA_RM_OP_ROUTE, 0, reinterpret_cast<uintptr_t>(c.rq));
  // Copied back after a refusal too, so a caller must look at the return value before it trusts
  // the fields.
  if (out) std::memcpy(out, c.resp, sizeof *out);
  return rc;
}

// The size can be set apart from the real structure to play an older or newer application. The
// pattern in extra shows whether that field reached the dispatcher or was replaced by 0.
FakeReq req_of(uint32_t value, uint32_t handle = 0, uint16_t size = sizeof(FakeReq)) {
  return {size, 0, value, handle, 0x5A5A5A5A};
}

}  // namespace

TEST_F(Router, EntryOperationsFromAModuleThread) {
  ASSERT_EQ(ktest::run_in_kernel([] {
              host_up();
              ymra_rm_ready_mark(2);
              ymra_rm_ready_mark(33);  // beyond 32: nothing
              register_fake();
              rtos_module_instance *m = start_app("/datatx/a.bin", 0x41);
              // Waits for the thread to finish, so the checks after it see the effects of the
              // requests.
              run_as(m, [](rtos_module_instance *m) {
                EXPECT_EQ(rtos_module_kernel_call(PLIX_MODULE_API_ROUTER, YMRA_RM_OP_NOTHING, 0, 0), 0);
                for (uintptr_t op : {3u, 9u, 0xFFFFFFFFu})
                  EXPECT_EQ(rtos_module_kernel_call(PLIX_MODULE_API_ROUTER, op, 0, 0), YMRA_RM_BAD_OPERATION) << op;
                // Offset 256 lies past the scratch records, whose last fill ends at 148.
                auto *st = reinterpret_cast<YMRA_RM_STATUS *>(m->data_start + 256);
                std::memset(st, 0, sizeof *st);
                st->size = sizeof *st;
                EXPECT_EQ(rtos_module_kernel_call(PLIX_MODULE_API_ROUTER, YMRA_RM_OP_STATUS, 0, reinterpret_cast<uintptr_t>(st)), 0);
                // Service 2 sets bit 1, so the numbers for ready marks start at 1, while the
                // module mask below uses the module id itself as the bit, 30 for the fake module.
                EXPECT_EQ(st->ready, 0x2u);
                EXPECT_EQ(st->modules, 1u << kFakeModule);
                st->size = 2;  // an older, shorter status record is refused, not overrun
                EXPECT_EQ(rtos_module_kernel_call(PLIX_MODULE_API_ROUTER, YMRA_RM_OP_STATUS, 0, reinterpret_cast<uintptr_t>(st)),
                          YMRA_RM_BAD_RECORD);
                // A null record is reported as missing for the status operation; the routing
                // operation calls it a bad record instead.
                EXPECT_EQ(rtos_module_kernel_call(PLIX_MODULE_API_ROUTER, YMRA_RM_OP_STATUS, 0, 0), YMRA_RM_MISSING_RECORD);

                // A routed call, and its result back in the application's response.
                FakeResp r{};
                ASSERT_EQ(call(m, kFakeModule, kSubOpen, req_of(0), &r), YMRA_RM_OK);
                EXPECT_EQ(r.result, 0u);
                // The application's handle, 0x101 on a first open, and not the internal 0x7001,
                // which stays inside the firmware.
                const uint32_t h = r.value;
                ASSERT_EQ(call(m, kFakeModule, kSubEcho, req_of(41, h), &r), YMRA_RM_OK);
                EXPECT_EQ(r.value, 42u);
                EXPECT_EQ(r.size, sizeof(FakeResp));
                // Every routed call has given back its request stack by the time it returns.
                EXPECT_EQ(zelt_req_stacks_in_use(), 0u);
              });
              // Nothing here reported the module as loaded; its requests were enough to make it
              // known to the router.
              EXPECT_EQ(ymra_rm_module_is_loaded(m), 1);
              // A kernel thread is no application.
              YMRA_RM_REQUEST rq{};
              EXPECT_EQ(ymra_rm_dispatcher_req_priv(YMRA_RM_OP_ROUTE, 0, reinterpret_cast<uintptr_t>(&rq)), YMRA_RM_BAD_CALLER);
              // This entry takes the request number counted from PLIX_REQUEST_BASE. The empty
              // operation succeeds from a kernel thread too, unlike routing just above.
              EXPECT_EQ(zelt_app_request_dispatch(PLIX_MODULE_API_ROUTER - PLIX_REQUEST_BASE, YMRA_RM_OP_NOTHING, 0, 0), 0);
              rtos_module_stop(m);
            }),
            0);
}

TEST_F(Router, RefusedRequests) {
  ASSERT_EQ(ktest::run_in_kernel([] {
              host_up();
              register_fake();
              rtos_module_instance *a = start_app("/datatx/a.bin", 0x41);
              rtos_module_instance *b = start_app("/datatx/b.bin", 0x42);
              // Static, like the buffer below, so the lambda can use it without a capture.
              static rtos_module_instance *other;
              other = b;
              static uint8_t kernel_buf[64];
              run_as(a, [](rtos_module_instance *m) {
                Call c = scratch(m);
                // Writes each record into the application's own memory first, so that a refusal
                // comes from its contents and not from its place.
                auto route = [&](YMRA_RM_REQUEST rq) {
                  *c.rq = rq;
                  return rtos_module_kernel_call(PLIX_MODULE_API_ROUTER, YMRA_RM_OP_ROUTE, 0, reinterpret_cast<uintptr_t>(c.rq));
                };
                *c.req = req_of(1);
                c.resp->size = sizeof(FakeResp);
                const uintptr_t me = reinterpret_cast<uintptr_t>(m);
                // Each row spoils a good open request in one respect. Apart from the two sub id
                // rows they ask for sub id 0, so a request wrongly let through would raise the
                // count of opens.
                struct Case {
                  const char *what;
                  YMRA_RM_REQUEST rq;
                  int32_t rc;
                } cases[] = {
                    {"module id beyond 36", {me, 37, 0, c.req, c.resp}, YMRA_RM_NO_MODULE},
                    {"module without dispatcher", {me, 5, 0, c.req, c.resp}, YMRA_RM_NO_MODULE},
                    {"another application's handle", {reinterpret_cast<uintptr_t>(other), kFakeModule, 0, c.req, c.resp}, YMRA_RM_BAD_CALLER},
                    {"no caller handle", {0, kFakeModule, 0, c.req, c.resp}, YMRA_RM_BAD_CALLER},
                    {"null request", {me, kFakeModule, 0, nullptr, c.resp}, YMRA_RM_MISSING_RECORD},
                    {"null response", {me, kFakeModule, 0, c.req, nullptr}, YMRA_RM_MISSING_RECORD},
                    {"sub id beyond the table", {me, kFakeModule, 13, c.req, c.resp}, YMRA_RM_UNKNOWN_SUB},
                    {"sub id the dispatcher does not know", {me, kFakeModule, 12, c.req, c.resp}, YMRA_RM_UNKNOWN_SUB},
                    {"request in firmware memory", {me, kFakeModule, 0, kernel_buf, c.resp}, YMRA_RM_BAD_RECORD},
                    {"response in firmware memory", {me, kFakeModule, 0, c.req, kernel_buf}, YMRA_RM_BAD_RECORD},
                    {"request in the other application", {me, kFakeModule, 0, reinterpret_cast<void *>(other->data_start), c.resp}, YMRA_RM_BAD_RECORD},
                };
                for (const Case &k : cases) EXPECT_EQ(route(k.rq), k.rc) << k.what;
                EXPECT_EQ(g_fake.opened, 0u);  // no refused call reached the open
                // The record itself outside the module.
                static YMRA_RM_REQUEST outside;
                // The contents would make a valid open; the record is refused because it lies in
                // firmware memory.
                outside = {me, kFakeModule, 0, c.req, c.resp};
                EXPECT_EQ(rtos_module_kernel_call(PLIX_MODULE_API_ROUTER, YMRA_RM_OP_ROUTE, 0, reinterpret_cast<uintptr_t>(&outside)),
                          YMRA_RM_BAD_RECORD);
                EXPECT_EQ(rtos_module_kernel_call(PLIX_MODULE_API_ROUTER, YMRA_RM_OP_ROUTE, 0, 0), YMRA_RM_BAD_RECORD);
                EXPECT_EQ(g_fake.opened, 0u);
              });
              rtos_module_stop(a);
              rtos_module_stop(b);
            }),
            0);
}

TEST_F(Router, StructureSizesAreNormalised) {
  ASSERT_EQ(ktest::run_in_kernel([] {
              host_up();
              register_fake();
              rtos_module_instance *m = start_app("/datatx/a.bin", 0x41);
              run_as(m, [](rtos_module_instance *m) {
                // The registered sizes are 16 for the request and 12 for the response. A shorter
                // request, down to a stated size of 0, is accepted, and the dispatcher sees a full
                // 16-byte one with zeros behind the older part. A longer one, such as 20, or a
                // response of 13, is too new.
                struct Case {
                  const char *what;
                  uint16_t req_size, resp_size;
                  int32_t rc;
                  uint16_t seen_req_size;
                  uint32_t seen_extra;  // the field beyond an older request reads 0
                } cases[] = {
                    {"same sizes", sizeof(FakeReq), sizeof(FakeResp), YMRA_RM_OK, sizeof(FakeReq), 0x5A5A5A5A},
                    {"older request", 12, sizeof(FakeResp), YMRA_RM_OK, sizeof(FakeReq), 0},
                    {"request of its size field only", 2, sizeof(FakeResp), YMRA_RM_OK, sizeof(FakeReq), 0},
                    {"request size 0", 0, sizeof(FakeResp), YMRA_RM_OK, sizeof(FakeReq), 0},
                    {"newer request", sizeof(FakeReq) + 4, sizeof(FakeResp), YMRA_RM_TOO_NEW, 0, 0},
                    {"older response", sizeof(FakeReq), 8, YMRA_RM_OK, sizeof(FakeReq), 0x5A5A5A5A},
                    {"newer response", sizeof(FakeReq), sizeof(FakeResp) + 1, YMRA_RM_TOO_NEW, 0, 0},
                };
                for (const Case &k : cases) {
                  // Reset for each row. A dispatched request shows a size of 16, so a 0 left here
                  // proves that the dispatcher was not reached.
                  g_fake.seen_req_size = 0;
                  g_fake.seen_extra = 0xFFFFFFFF;
                  FakeResp r{};
                  // Handle 0 is not registered, so the echo answers with result 3, a value other
                  // than 0 that can be checked even in an 8-byte response.
                  EXPECT_EQ(call(m, kFakeModule, kSubEcho, req_of(7, 0, k.req_size), &r, k.resp_size), k.rc) << k.what;
                  if (k.rc != YMRA_RM_OK) {
                    EXPECT_EQ(g_fake.seen_req_size, 0u) << k.what;  // not dispatched
                    continue;
                  }
                  EXPECT_EQ(g_fake.seen_req_size, k.seen_req_size) << k.what;
                  EXPECT_EQ(g_fake.seen_extra, k.seen_extra) << k.what;
                  // The application's structure keeps its own size, and
                  // nothing is written beyond it.
                  EXPECT_EQ(r.size, k.resp_size) << k.what;
                  EXPECT_EQ(r.result, 3u) << k.what;  // echo of an unknown handle
                  // An 8-byte response ends before value, so the fill must still be there although
                  // the module produced a full 12 bytes.
                  if (k.resp_size == 8) {
                    EXPECT_EQ(r.value, 0xEEEEEEEEu) << k.what;
                  }
                }
              });
              rtos_module_stop(m);
            }),
            0);
}

TEST_F(Router, SizeTableShapes) {
  ASSERT_EQ(ktest::run_in_kernel([] {
              static ymra_rm_size_pair os_sizes[77];
              // The request size carries the table index (4 + i), so a lookup shows which entry it
              // hit. The response size changes from 2 to 12 at index 27, where the second group of
              // function ids begins.
              for (uint32_t i = 0; i < 77; i++) os_sizes[i] = {(uint16_t)(4 + i), (uint16_t)(i < 27 ? 2 : 12)};
              EXPECT_EQ(ymra_rm_function_count(7), 77u);
              // The number of pairs has to equal the function count. The refusal registers
              // nothing, so the full table is still accepted next, and after that no other.
              EXPECT_EQ(ymra_rm_register_sizes(7, os_sizes, 76), -1);  // wrong shape
              EXPECT_EQ(ymra_rm_register_sizes(7, os_sizes, 77), 0);
              EXPECT_EQ(ymra_rm_register_sizes(7, os_sizes, 77), -1);  // once
              static ymra_rm_size_pair ftp[25];
              for (auto &p : ftp) p = {8, 32};
              ftp[3] = {1, 32};  // below the size field
              EXPECT_EQ(ymra_rm_register_sizes(36, ftp, 25), -1);
              ftp[3] = {8, YMRA_RM_MAX_RECORD + 1};
              EXPECT_EQ(ymra_rm_register_sizes(36, ftp, 25), -1);
              // With its bad pair put right the same table is accepted, so the two refusals left
              // no trace. The response may be smaller than the request.
              ftp[3] = {12, 8};
              EXPECT_EQ(ymra_rm_register_sizes(36, ftp, 25), 0);
              EXPECT_EQ(ymra_rm_register_sizes(37, ftp, 25), -1);
              // Function ids of module 7 come in groups but share one flat table. 256 to 282 are
              // indexes 0 to 26, so 282 gives 4 + 26 = 30; 512 carries on at index 27 with 31, and
              // 518 at 33 with 37; 1802 is the last, index 76, with 80. Ids between groups give 0.
              // Module 36 uses the id as the index directly. The third value picks request (0) or
              // response (1); 2 gives 0.
              struct Case {
                uint32_t module, fn, which;
                uint16_t size;
              } cases[] = {
                  {7, 256, 0, 4},   {7, 282, 0, 30}, {7, 282, 1, 2},  {7, 512, 0, 31}, {7, 512, 1, 12},
                  {7, 518, 0, 37},  {7, 519, 0, 0},  {7, 300, 0, 0},  {7, 255, 0, 0},  {7, 0, 0, 0},
                  {7, 1802, 0, 80}, {7, 1803, 0, 0}, {7, 2048, 0, 0}, {7, 256, 2, 0},  {36, 3, 0, 12},
                  {36, 3, 1, 8},    {36, 24, 1, 32}, {36, 25, 0, 0},  {36, 25, 1, 0},  {5, 0, 0, 0},  // no table
              };
              for (const Case &c : cases)
                EXPECT_EQ(ymra_rm_size_lookup(c.module, c.fn, c.which), c.size) << c.module << "/" << c.fn << "/" << c.which;
            }),
            0);
}

TEST_F(Router, RegistryKeepsEachApplicationsHandles) {
  ASSERT_EQ(ktest::run_in_kernel([] {
              host_up();
              register_fake();
              rtos_module_instance *a = start_app("/datatx/a.bin", 0x41);
              rtos_module_instance *b = start_app("/datatx/b.bin", 0x42);
              // Static, so that both thread bodies can use it without a capture.
              static uint32_t a_handle;
              run_as(a, [](rtos_module_instance *m) {
                FakeResp r{};
                ASSERT_EQ(call(m, kFakeModule, kSubOpen, req_of(0), &r), YMRA_RM_OK);
                a_handle = r.value;
                ASSERT_EQ(call(m, kFakeModule, kSubEcho, req_of(1, a_handle), &r), YMRA_RM_OK);
                EXPECT_EQ(r.result, 0u);
              });
              // The other application passes the same handle value: not its own.
              run_as(b, [](rtos_module_instance *m) {
                FakeResp r{};
                // Routing succeeds, because the request itself is well formed; the refusal stands
                // in the module's result, 3.
                ASSERT_EQ(call(m, kFakeModule, kSubEcho, req_of(1, a_handle), &r), YMRA_RM_OK);
                EXPECT_EQ(r.result, 3u);
                ASSERT_EQ(call(m, kFakeModule, kSubClose, req_of(0, a_handle), &r), YMRA_RM_OK);
                EXPECT_EQ(r.result, 3u);
              });
              const uint32_t ca = ymra_rm_caller_of(a), cb = ymra_rm_caller_of(b);
              ASSERT_NE(ca, 0u);
              ASSERT_NE(cb, 0u);
              EXPECT_NE(ca, cb);
              // The other application's attempt to close the handle has not removed it.
              EXPECT_EQ(ymra_rm_bound_count(ca, kFakeModule), 1u);
              EXPECT_EQ(ymra_rm_bound_count(cb, kFakeModule), 0u);

              // The registry calls themselves.
              uintptr_t word = 1;
              EXPECT_EQ(ymra_rm_bind_handle_ex(cb, 9, 0xA1, 0xB1, 77), 1);
              // Within one caller and module id neither handle of a pair may repeat, even next to
              // a new partner. The further refusals are for a firmware handle of 0, a module id
              // beyond 36 and a caller of 0.
              EXPECT_EQ(ymra_rm_bind_handle(cb, 9, 0xA1, 0xB2), 0);  // the firmware handle again
              EXPECT_EQ(ymra_rm_bind_handle(cb, 9, 0xA2, 0xB1), 0);  // the application handle again
              EXPECT_EQ(ymra_rm_bind_handle(cb, 9, 0xA1, 0xB1 + 0x10), 0);
              EXPECT_EQ(ymra_rm_bind_handle(cb, 4, 0xA1, 0xB1), 1);  // another module id is another list
              EXPECT_EQ(ymra_rm_bind_handle(cb, 9, 0, 0xB3), 0);
              EXPECT_EQ(ymra_rm_bind_handle(cb, 37, 0xA3, 0xB3), 0);
              EXPECT_EQ(ymra_rm_bind_handle(0, 9, 0xA3, 0xB3), 0);
              // As in the fake dispatcher, the selector names the handle to be returned: 0xB1 goes
              // in and 0xA1 comes out with its word 77. The next lookup takes 0xA1 and returns
              // 0xB1.
              EXPECT_EQ(ymra_rm_get_handle(cb, 9, YMRA_RM_BY_INTERNAL, 0xB1, &word), 0xA1u);
              EXPECT_EQ(word, 77u);
              EXPECT_EQ(ymra_rm_get_handle(cb, 9, YMRA_RM_BY_MODULE_SIDE, 0xA1, nullptr), 0xB1u);
              // An unknown selector finds nothing and also clears the word, which held 77 from the
              // lookup before.
              EXPECT_EQ(ymra_rm_get_handle(cb, 9, 3, 0xB1, &word), 0u);
              EXPECT_EQ(word, 0u);
              EXPECT_EQ(ymra_rm_get_handle(ca, 9, YMRA_RM_BY_INTERNAL, 0xB1, nullptr), 0u);  // another caller's
              EXPECT_EQ(ymra_rm_unbind_handle(cb, 9, YMRA_RM_BY_MODULE_SIDE, 0xB9), 0);       // not registered
              EXPECT_EQ(ymra_rm_unbind_handle(cb, 9, 3, 0xB1), 0);
              EXPECT_EQ(ymra_rm_bound_count(cb, 9), 1u);
              // Here the selector names the handle passed, so BY_INTERNAL goes with 0xA1. The
              // second call finds the pair gone.
              EXPECT_EQ(ymra_rm_unbind_handle(cb, 9, YMRA_RM_BY_INTERNAL, 0xA1), 1);
              EXPECT_EQ(ymra_rm_unbind_handle(cb, 9, YMRA_RM_BY_INTERNAL, 0xA1), 0);
              EXPECT_EQ(ymra_rm_bound_count(cb, 9), 0u);

              // A token outlives its application and finds nothing.
              rtos_module_stop(b);
              EXPECT_EQ(ymra_rm_caller_instance(cb), nullptr);
              // The pair under module id 4 was still bound when b stopped, so it is the stop that
              // took it away.
              EXPECT_EQ(ymra_rm_get_handle(cb, 4, YMRA_RM_BY_INTERNAL, 0xB1, nullptr), 0u);
              EXPECT_EQ(ymra_rm_caller_instance(ca), a);
              rtos_module_stop(a);
            }),
            0);
}

TEST_F(Router, StoppedApplicationReleasesEveryHandle) {
  ASSERT_EQ(ktest::run_in_kernel([] {
              host_up();
              register_fake();
              rtos_module_instance *m = start_app("/datatx/a.bin", 0x41);
              run_as(m, [](rtos_module_instance *m) {
                FakeResp r{};
                // The three opens give the pairs 0x7001/0x101, 0x7002/0x102 and 0x7003/0x103. The
                // application then closes the middle one, and a further open adds 0x7004/0x104.
                for (int i = 0; i < 3; i++) ASSERT_EQ(call(m, kFakeModule, kSubOpen, req_of(0), &r), YMRA_RM_OK);
                ASSERT_EQ(call(m, kFakeModule, kSubClose, req_of(0, 0x102), &r), YMRA_RM_OK);  // the app closes one itself
                EXPECT_EQ(r.result, 0u);
                ASSERT_EQ(call(m, kFakeModule, kSubOpen, req_of(0), &r), YMRA_RM_OK);
              });
              const uint32_t caller = ymra_rm_caller_of(m);
              // Four opened less the one closed.
              EXPECT_EQ(ymra_rm_bound_count(caller, kFakeModule), 3u);
              // A handle the module id has no release for is dropped too.
              EXPECT_EQ(ymra_rm_bind_handle(caller, 13, 0xCC, 0xDD), 1);
              ASSERT_EQ(rtos_module_stop(m), 0u);
              EXPECT_EQ(g_fake.closes, 3u);
              // Released in the order they were bound. 0x7002 is absent because the application
              // closed it itself, and the failure for 0x7003 does not keep 0x7004 from being
              // released.
              EXPECT_EQ(g_fake.closed, (std::vector<uintptr_t>{0x7001, 0x7003, 0x7004}));
              EXPECT_EQ(g_fake.teardowns, 1u);
              EXPECT_EQ(ymra_rm_module_is_loaded(m), 0);
              EXPECT_EQ(ymra_rm_bound_count(caller, kFakeModule), 0u);
              // A second teardown (unload after stop) finds nothing more.
              ymra_rm_dispatcher_deinitHandle_priv(m);
              // Pairs are dropped as they are released, so the repeated teardown calls no hook
              // again.
              EXPECT_EQ(g_fake.closes, 3u);
              // Started again, the application is a new caller with no handles.
              ASSERT_EQ(rtos_module_start(m), 0u);
              run_as(m, [](rtos_module_instance *m) {
                FakeResp r{};
                // 0x101 was a good handle of the earlier run; after the restart it is unknown.
                ASSERT_EQ(call(m, kFakeModule, kSubEcho, req_of(1, 0x101), &r), YMRA_RM_OK);
                EXPECT_EQ(r.result, 3u);
              });
              // With a new token for each run, one kept from before the stop cannot reach the
              // handles of the restarted application.
              EXPECT_NE(ymra_rm_caller_of(m), caller);
              rtos_module_stop(m);
            }),
            0);
}

TEST_F(Router, EventsReachOnlyLoadedApplications) {
  // The body outranks the slot tasks, so events pile up in slots until it
  // waits: three prepared slots, then dynamic ones, at most eight at once.
  ASSERT_EQ(ktest::run_in_kernel(
                [] {
                  host_up();
                  register_fake();
                  // Needed before the first event, as it sets up the support tasks that deliver
                  // them.
                  ymra_rm_support_init();
                  rtos_module_instance *m = start_app("/datatx/a.bin", 0x41);
                  rtos_module_instance *idle = start_app("/datatx/b.bin", 0x42);  // never called the router
                  // Reported as loaded by hand, because m makes no request here that would do it.
                  ASSERT_EQ(ymra_rm_module_loaded(m), 0);
                  const uintptr_t handler = m->code_start + kEntryOffset;
                  const uint32_t before = m->callbacks_run;
                  // Three prepared and five dynamic slots take eight events. The ninth has to wait
                  // for a slot, which lets the slot tasks run, so it is delivered as well and the
                  // dynamic peak stays at 8 - 3 = 5.
                  for (uintptr_t i = 0; i < 9; i++) {
                    ymra_rm_event ev{{i, 1, 2, 3, 4}, handler, m};
                    ymra_deliver_callback(&ev);
                  }
                  EXPECT_EQ(ymra_rm_dynamic_slots_peak(), 5u);
                  zelt_sleep(5);
                  EXPECT_EQ(ymra_rm_events_delivered(), 9u);
                  EXPECT_EQ(m->callbacks_run - before, 9u);
                  EXPECT_EQ(ymra_rm_dynamic_slots(), 0u);  // freed by "rmSuppDelete"

                  const ymra_rm_event refused[] = {
                      {{0}, handler, idle},                                            // not a loaded application
                      {{0}, m->data_start, m},                                         // handler outside its code
                      {{0}, idle->code_start + kEntryOffset, m},                       // another module's code
                      {{0}, handler, nullptr},
                  };
                  for (const ymra_rm_event &ev : refused) ymra_deliver_callback(&ev);
                  ymra_deliver_callback(nullptr);
                  zelt_sleep(5);
                  // The four events of the table. The null event is passed over without being
                  // counted.
                  EXPECT_EQ(ymra_rm_events_dropped(), 4u);
                  EXPECT_EQ(ymra_rm_events_delivered(), 9u);

                  // Queued while the application stops: dropped, and the slot comes back.
                  ymra_rm_event late{{1}, handler, m};
                  // There must be no wait between this and the stop: the body outranks the slot
                  // tasks, so the event is still in its slot when the application goes.
                  ymra_deliver_callback(&late);
                  ASSERT_EQ(rtos_module_stop(m), 0u);
                  zelt_sleep(5);
                  EXPECT_EQ(ymra_rm_events_dropped(), 5u);
                  ymra_deliver_callback(&late);
                  // Counted at once, without a sleep: the application is already gone, so the
                  // event is refused on delivery and does not wait in a slot.
                  EXPECT_EQ(ymra_rm_events_dropped(), 6u);
                  // All eight can be taken without waiting, so no slot was lost to the dropped
                  // events. Asking for a slot works for idle too, although events for it are
                  // refused.
                  for (int i = 0; i < 8; i++) EXPECT_NE(ymra_rm_get_callback_slot(idle, RTOS_NO_WAIT), nullptr) << i;
                  EXPECT_EQ(ymra_rm_get_callback_slot(idle, RTOS_NO_WAIT), nullptr);  // eight at a time
                  rtos_module_stop(idle);
                },
                50),
            0);
}

TEST_F(Router, QueuedCallsAndServiceTasks) {
  ASSERT_EQ(ktest::run_in_kernel([] {
              int32_t result = 0;
              // Each argument lands in its own decimal digit, so a swap would show: the call with
              // 1, 2, 3, 4 gives h = 1, w1 = 2, w2 = 3, w0 = 4 and thus 1234. The word called w0
              // comes last.
              auto fn = [](uint16_t h, uintptr_t w1, uintptr_t w2, uintptr_t w0) -> int32_t {
                EXPECT_STREQ(rtos_thread_identify()->name, "TaskSuppReqInd");
                return (int32_t)(h * 1000 + w1 * 100 + w2 * 10 + w0);
              };
              EXPECT_EQ(ymra_rm_queued_call(fn, 1, 2, 3, 4, &result), -1);  // no support tasks yet
              ymra_rm_support_init();
              ymra_rm_support_init();  // once
              EXPECT_EQ(ymra_rm_queued_call(nullptr, 1, 2, 3, 4, &result), -1);
              // The call returns after the function has run on the support task, so the result can
              // be read without a sleep.
              EXPECT_EQ(ymra_rm_queued_call(fn, 1, 2, 3, 4, &result), 0);
              EXPECT_EQ(result, 1234);
              EXPECT_EQ(ymra_rm_copyback_none(), 0);
              EXPECT_EQ(ymra_rm_set_task_error(5), 254);  // the test body is no module-API task

              EXPECT_EQ(ymra_rm_service_post(nullptr, 0, 0, 0), -1);
              // Atomic because the service task adds to it while the test body reads it.
              static std::atomic<uint32_t> ran{0};
              auto job = [](uintptr_t a, uintptr_t b) {
                EXPECT_STREQ(rtos_thread_identify()->name, "TaskSrvc");
                ran += (uint32_t)(a + b);
              };
              // Three results to tell apart: -1 for a null job, 0 when there is no service task
              // and 1 when the job is queued.
              EXPECT_EQ(ymra_rm_service_post(job, 1, 2, 0), 0);  // no service task yet
              ASSERT_EQ(ymra_rm_service_init(), 1);
              EXPECT_EQ(ymra_rm_service_post(job, 1, 2, 0), 1);
              zelt_sleep(1);
              // One run of 1 + 2. The post made before the service task existed was not kept for
              // later, or this would be 6.
              EXPECT_EQ(ran.load(), 3u);

              // A made-up value with no object behind it, passed only before ymra_rm_util_init has
              // started the utility task.
              void *h = reinterpret_cast<void *>(0x1234);
              // The kind one past YMRA_UTIL_HWTMR is out of range. A null pointer to the handle is
              // refused in the same way.
              EXPECT_EQ(ymra_rm_destroy_request(YMRA_UTIL_HWTMR + 1, &h), -1);
              EXPECT_EQ(ymra_rm_destroy_request(YMRA_UTIL_SEM, nullptr), -1);
              EXPECT_EQ(ymra_rm_destroy_request(YMRA_UTIL_SEM, &h), 1);  // no utility task yet: kept
              EXPECT_NE(h, nullptr);
              // A repeated start reports success again, so callers need not track whether it has
              // been done.
              ASSERT_EQ(ymra_rm_util_init(), 1);
              EXPECT_EQ(ymra_rm_util_init(), 1);
            }),
            0);
}
