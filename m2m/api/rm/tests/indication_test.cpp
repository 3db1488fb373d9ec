// Indications into applications: the header and payload land in a record
// of the application's own receive area, the handler runs on its callback
// thread, records in use are never overwritten, and nothing reaches an
// application that did not name a handler or has stopped.
#include <gtest/gtest.h>

#include <cstring>

#include "kernel_harness.h"
#include "module_fixture.h"
#include "ymra_rm.h"

namespace {

// Each case stands for a fresh boot.
using Indication = ktest::BootTest;

using namespace rmtest;

constexpr uint32_t kLwm2m = 25;
// Two records make the area 256 bytes, small enough that a third indication finds no free record.
constexpr uint32_t kRecordBytes = 128, kRecords = 2;
// The area takes bytes 1024 to 1279 of the module's 8192 bytes of data.
constexpr uint32_t kAreaOffset = 1024;

// Reads little-endian one byte at a time, so p needs no alignment. The top byte is widened to
// unsigned first, because shifting a promoted int such as 0xFF by 24 would run into the sign bit.
uint32_t rd32(const uint8_t *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24); }
uint16_t rd16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }
uint64_t rd64(const uint8_t *p) { return rd32(p) | ((uint64_t)rd32(p + 4) << 32); }

struct App {
  rtos_module_instance *m;
  uint32_t caller;
  uint8_t *area;
  uintptr_t handler;
};

// The application is reported as loaded before its token is fetched. The records are zeroed
// because a busy word other than 0 marks a record as in use, and the handler is set inside the
// module's code, where registration demands it.
App loaded_app(const char *path, uint32_t id) {
  App a{};
  a.m = start_app(path, id);
  EXPECT_EQ(ymra_rm_module_loaded(a.m), 0);
  a.caller = ymra_rm_caller_of(a.m);
  a.area = reinterpret_cast<uint8_t *>(a.m->data_start + kAreaOffset);
  std::memset(a.area, 0, kRecordBytes * kRecords);
  a.handler = a.m->code_start + kEntryOffset;
  return a;
}

uint8_t *record(const App &a, uint32_t i) { return a.area + i * kRecordBytes; }
// A record starts with its busy word; the indication header follows it.
uint8_t *body(const App &a, uint32_t i) { return record(a, i) + YMRA_RM_IND_BUSY_BYTES; }

}  // namespace

TEST_F(Indication, CopiedIntoTheApplicationsRecordsAndHandedToItsCallback) {
  ASSERT_EQ(ktest::run_in_kernel([] {
              host_up();
              ymra_rm_support_init();
              App a = loaded_app("/datatx/a.bin", 0x41);
              ASSERT_EQ(ymra_rm_set_indication_handler(a.caller, kLwm2m, a.handler, a.area, kRecordBytes, kRecords),
                        YMRA_RM_OK);
              // Taken after loading, so the differences checked later count just the callbacks run
              // for indications.
              const uint32_t before = a.m->callbacks_run;

              const uint8_t payload[4] = {'a', 'b', 'c', 'd'}, second[3] = {7, 8, 9};
              uint16_t ps = 0, ss = 0;
              // Two separate pieces are sent, and each reports its copied size through its own
              // pointer. The event number is 7.
              ASSERT_EQ(ymra_rm_send_indication(kLwm2m, 7, &ps, payload, 4, &ss, second, 3, a.caller), YMRA_RM_OK);
              EXPECT_EQ(ps, 4u);
              EXPECT_EQ(ss, 3u);
              // Header fields by offset: 0 header size, 2 kind, 3 status, 4 module id, 8 event, 10
              // and 12 the sizes of the two pieces, 16 caller, 20 sequence number.
              const uint8_t *h = body(a, 0);
              EXPECT_EQ(rd32(record(a, 0)), 1u);  // busy
              EXPECT_EQ(rd16(h + 0), YMRA_RM_IND_HEADER_BYTES);
              EXPECT_EQ(h[2], YMRA_RM_IND_KIND);
              EXPECT_EQ(h[3], 0u);  // status
              EXPECT_EQ(rd32(h + 4), kLwm2m);
              EXPECT_EQ(rd16(h + 8), 7u);
              EXPECT_EQ(rd16(h + 10), 4u);
              EXPECT_EQ(rd16(h + 12), 3u);
              EXPECT_EQ(rd32(h + 16), a.caller);
              // The start value is not assumed, only that it is not 0; the next indication must
              // carry this number plus 1.
              const uint32_t seq = rd32(h + 20);
              EXPECT_NE(seq, 0u);
              // The first piece follows the 32-byte header directly and the second follows the
              // first without padding: 32 + 4 = 36.
              EXPECT_EQ(std::memcmp(h + 32, payload, 4), 0);
              EXPECT_EQ(std::memcmp(h + 36, second, 3), 0);

              // The second record, then none free: refused, nothing overwritten.
              ASSERT_EQ(ymra_rm_send_indication(kLwm2m, 8, nullptr, payload, 4, nullptr, nullptr, 0, a.caller), YMRA_RM_OK);
              EXPECT_EQ(rd16(body(a, 1) + 8), 8u);
              EXPECT_EQ(rd32(body(a, 1) + 20), seq + 1);
              // Both records are still busy, since the handler returns at once without clearing a
              // busy word. Even a callback that has already run does not free its record.
              EXPECT_EQ(ymra_rm_send_indication(kLwm2m, 9, nullptr, payload, 4, nullptr, nullptr, 0, a.caller),
                        YMRA_RM_FAILURE);
              // Events 7 and 8 are still in place, so the refused event 9 replaced neither.
              EXPECT_EQ(rd16(body(a, 0) + 8), 7u);
              EXPECT_EQ(rd16(body(a, 1) + 8), 8u);
              zelt_sleep(5);
              // The sleep lets the callback thread run. Two accepted indications give two
              // callbacks; the refused one gives none.
              EXPECT_EQ(a.m->callbacks_run - before, 2u);

              // The application gives record 0 back; a forwarded module event
              // lands there: {module-side handle, event, size, offset} and the response.
              std::memset(record(a, 0), 0, YMRA_RM_IND_BUSY_BYTES);
              // Forwarding needs this pair: the event is raised with the internal handle 0x9000,
              // and the application is to see its own handle 0x55.
              ASSERT_EQ(ymra_rm_bind_handle(a.caller, kLwm2m, 0x9000, 0x55), 1);
              const uint8_t response[6] = {1, 2, 3, 4, 5, 6};
              ASSERT_EQ(ymra_rm_forward_event(a.caller, kLwm2m, 0x9000, 4, response, sizeof response), YMRA_RM_OK);
              const uint8_t *f = body(a, 0);
              EXPECT_EQ(rd16(f + 8), 4u);
              EXPECT_EQ(rd16(f + 10), YMRA_RM_EVENT_PACK_BYTES);
              EXPECT_EQ(rd16(f + 12), sizeof response);
              // A forwarded event travels as two pieces, the pack first and the response second.
              // The offset stored at 16 counts from the start of the pack, so with the response
              // directly behind it the offset equals the size of the pack.
              const uint8_t *pack = f + YMRA_RM_IND_HEADER_BYTES;
              EXPECT_EQ(rd64(pack), 0x55u);
              EXPECT_EQ(rd32(pack + 8), 4u);
              EXPECT_EQ(rd32(pack + 12), sizeof response);
              EXPECT_EQ(rd32(pack + 16), YMRA_RM_EVENT_PACK_BYTES);
              EXPECT_EQ(std::memcmp(pack + rd32(pack + 16), response, sizeof response), 0);
              // An internal handle the caller does not hold goes nowhere.
              std::memset(record(a, 0), 0, YMRA_RM_IND_BUSY_BYTES);
              // Record 0 was freed just before, so the refusal is due to the unknown handle and
              // not to a lack of room. The busy word staying 0 shows that nothing was written.
              EXPECT_EQ(ymra_rm_forward_event(a.caller, kLwm2m, 0x9001, 4, nullptr, 0), YMRA_RM_IND_NO_TARGET);
              EXPECT_EQ(rd32(record(a, 0)), 0u);
              zelt_sleep(5);
              EXPECT_EQ(a.m->callbacks_run - before, 3u);
              // Two direct sends and one forwarded event; the refused calls are not counted.
              EXPECT_EQ(ymra_rm_indications_sent(), 3u);
              rtos_module_stop(a.m);
            }),
            0);
}

TEST_F(Indication, RefusedWithoutAValidTargetOrRecord) {
  ASSERT_EQ(ktest::run_in_kernel([] {
              host_up();
              ymra_rm_support_init();
              App a = loaded_app("/datatx/a.bin", 0x41);
              App b = loaded_app("/datatx/b.bin", 0x42);
              // Larger than one record, so an area placed here is refused for where it lies and
              // not for its size.
              static uint8_t firmware_buf[256];

              // The rows depart from the good registration made after the loop. 1000 records of
              // 128 bytes are 128000, far past the 8192 bytes of data. 0x80000000 times 4 is 0 in
              // 32 bits, so a narrow product would seem to fit. 32 bytes cannot hold the 4-byte
              // busy word and 32-byte header, and 42 is no multiple of 4.
              struct Reg {
                const char *what;
                uint32_t caller, module;
                uintptr_t handler;
                void *area;
                uint32_t record_bytes, records;
                int32_t rc;
              } regs[] = {
                  {"handler in its data", a.caller, kLwm2m, a.m->data_start, a.area, kRecordBytes, kRecords, YMRA_RM_BAD_RECORD},
                  {"handler in another app", a.caller, kLwm2m, b.handler, a.area, kRecordBytes, kRecords, YMRA_RM_BAD_RECORD},
                  {"area in firmware memory", a.caller, kLwm2m, a.handler, firmware_buf, kRecordBytes, 1, YMRA_RM_BAD_RECORD},
                  {"area in another app", a.caller, kLwm2m, a.handler, b.area, kRecordBytes, kRecords, YMRA_RM_BAD_RECORD},
                  {"area beyond its data", a.caller, kLwm2m, a.handler, a.area, kRecordBytes, 1000, YMRA_RM_BAD_RECORD},
                  {"records that overflow", a.caller, kLwm2m, a.handler, a.area, 0x80000000u, 4, YMRA_RM_BAD_RECORD},
                  {"record below busy word and header", a.caller, kLwm2m, a.handler, a.area, 32, 1, YMRA_RM_BAD_RECORD},
                  {"record not whole words", a.caller, kLwm2m, a.handler, a.area, 42, 1, YMRA_RM_BAD_RECORD},
                  {"no records", a.caller, kLwm2m, a.handler, a.area, kRecordBytes, 0, YMRA_RM_BAD_RECORD},
                  {"module id beyond 36", a.caller, 37, a.handler, a.area, kRecordBytes, kRecords, -1},
                  {"unknown caller", 0, kLwm2m, a.handler, a.area, kRecordBytes, kRecords, YMRA_RM_IND_NO_TARGET},
              };
              for (const Reg &r : regs)
                EXPECT_EQ(ymra_rm_set_indication_handler(r.caller, r.module, r.handler, r.area, r.record_bytes, r.records),
                          r.rc)
                    << r.what;

              // With a valid target in place, the size and data rows below are refused for their
              // own reasons. It also shows that the refused registrations left nothing in the way.
              ASSERT_EQ(ymra_rm_set_indication_handler(a.caller, kLwm2m, a.handler, a.area, kRecordBytes, kRecords), 0);
              static uint8_t big[kRecordBytes];
              // Filled by the header call alone, without the kind that delivery insists on.
              uint8_t unmarked[YMRA_RM_IND_HEADER_BYTES];
              ymra_rm_set_indication_header(unmarked, kLwm2m, 1, 0, 0);
              // The oversized row is 128 - 35 = 93 bytes. With 4 bytes of busy word and 32 of
              // header that makes 129, one more than a record, so 92 is the largest payload.
              struct Send {
                const char *what;
                uint32_t module, caller;
                const void *payload;
                uint16_t size;
                int32_t rc;
              } sends[] = {
                  {"module id without a handler", 30, a.caller, nullptr, 0, YMRA_RM_IND_NO_TARGET},
                  {"application without a handler", kLwm2m, b.caller, nullptr, 0, YMRA_RM_IND_NO_TARGET},
                  {"no application", kLwm2m, 0, nullptr, 0, YMRA_RM_IND_NO_TARGET},
                  {"larger than a record", kLwm2m, a.caller, big, kRecordBytes - 32 - 3, YMRA_RM_BAD_RECORD},
                  {"sized payload without data", kLwm2m, a.caller, nullptr, 4, YMRA_RM_BAD_RECORD},
              };
              for (const Send &s : sends)
                EXPECT_EQ(ymra_rm_send_indication(s.module, 1, nullptr, s.payload, s.size, nullptr, nullptr, 0, s.caller), s.rc)
                    << s.what;
              EXPECT_EQ(ymra_rm_deliver_indication(unmarked, nullptr, nullptr), YMRA_RM_BAD_RECORD) << "not kind 3";
              EXPECT_EQ(ymra_rm_deliver_indication(nullptr, nullptr, nullptr), YMRA_RM_BAD_RECORD);
              // The largest that fits a record goes.
              EXPECT_EQ(ymra_rm_send_indication(kLwm2m, 1, nullptr, big, kRecordBytes - 36, nullptr, nullptr, 0, a.caller), 0);
              // Five rows of the table and the two direct deliveries. Refused registrations are
              // not part of this count.
              EXPECT_EQ(ymra_rm_indications_refused(), 7u);
              EXPECT_EQ(ymra_rm_indications_sent(), 1u);

              // Removed, and after the application stopped: no target, area untouched.
              std::memset(a.area, 0, kRecordBytes * kRecords);
              // A handler of 0 removes the registration, so the null area and zero records are
              // accepted here, although a real handler with zero records was refused above.
              ASSERT_EQ(ymra_rm_set_indication_handler(a.caller, kLwm2m, 0, nullptr, 0, 0), 0);
              EXPECT_EQ(ymra_rm_send_indication(kLwm2m, 1, nullptr, nullptr, 0, nullptr, nullptr, 0, a.caller), YMRA_RM_IND_NO_TARGET);
              // Registered again, so that the missing target after the stop is the work of the
              // stop and not of the removal.
              ASSERT_EQ(ymra_rm_set_indication_handler(a.caller, kLwm2m, a.handler, a.area, kRecordBytes, kRecords), 0);
              const uint32_t old = a.caller;
              ASSERT_EQ(rtos_module_stop(a.m), 0u);
              EXPECT_EQ(ymra_rm_send_indication(kLwm2m, 1, nullptr, nullptr, 0, nullptr, nullptr, 0, old), YMRA_RM_IND_NO_TARGET);
              EXPECT_EQ(ymra_rm_set_indication_handler(old, kLwm2m, a.handler, a.area, kRecordBytes, kRecords), YMRA_RM_IND_NO_TARGET);
              // The area was zeroed before the removal, so a busy word other than 0 would betray a
              // write made since.
              for (uint32_t i = 0; i < kRecords; i++) EXPECT_EQ(rd32(record(a, i)), 0u);
              rtos_module_stop(b.m);
            }),
            0);
}
