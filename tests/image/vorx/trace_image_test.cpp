// Trace in the booted image: events written through the stimulus ports and
// read back through subsystem 90 and the host decoder; the masks' and the
// control's edge cases as tables; the port pool and the STM's allocator.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ULogFront.h"
#include "diag.h"
#include "diag_capture_port.h"
#include "hw/gpio.h"
#include "hw/trace.h"
#include "in_process_image.h"
#include "temp_dir.h"
#include "trace_decode.h"
#include "vorx.h"
#include "vorx_dal.h"
#include "zelt.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::diagcap::exchange;

// Lays out a request as 0x4B, subsystem 90, the command low byte first, then the body. Command
// 0x130 with no body becomes 4B 5A 30 01. The cross-trigger test looks at bytes 2 and 3 again to
// recognise a monitor request.
Bytes req(uint16_t cmd, Bytes body = {}) {
  Bytes r = {0x4B, 90, (uint8_t)cmd, (uint8_t)(cmd >> 8)};
  r.insert(r.end(), body.begin(), body.end());
  return r;
}
// Low byte first: 4000, which is 0x0FA0, becomes A0 0F 00 00.
Bytes le32(uint32_t v) { return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)}; }
Bytes cat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The one response of a request ({} when none or more came).
Bytes ask(const Bytes &r) {
  auto pkts = exchange(r);
  return pkts.size() == 1 ? pkts[0] : Bytes{};
}
// Folds three outcomes into one number so that tables can compare them. A 0x4B answer of five
// bytes or more gives its status byte, 0 to 255. No single answer gives -1. Another answer gives
// 1000 plus its first byte, so an error packet cannot be mistaken for a status.
int status_of(const Bytes &r) {
  Bytes a = ask(r);
  return a.size() >= 5 && a[0] == 0x4B ? a[4] : (a.empty() ? -1 : 1000 + a[0]);
}
// For the answers that carry a 16-bit status at bytes 6 and 7, low byte first. An answer under
// eight bytes gives 0xFFFF, which the callers treat as a failure since they compare with small
// codes.
uint16_t status16(const Bytes &a) { return a.size() >= 8 ? (uint16_t)(a[6] | a[7] << 8) : 0xFFFF; }

// The assertion sits in a void helper, so a failure returns from here and not from the test that
// called it. Code after a run() call still executes.
void run(const std::function<void()> &body) { ASSERT_EQ(testsupport::run_in_process_image(body), 0); }

// The host decoder takes a path, so the stream goes through a file in a temporary directory. The
// file is closed before decoding because buffered bytes may not have reached it until then.
std::string decode(const Bytes &stream) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/trace.bin";
  FILE *f = std::fopen(path.c_str(), "wb");
  std::fwrite(stream.data(), 1, stream.size(), f);
  std::fclose(f);
  return testsupport::trace_decode_file(path);
}

// Reads the trace buffer through 0x130 sub-command 2 until it is empty.
Bytes read_trace() {
  Bytes all;
  // The cap of 50 rounds keeps a buffer that goes on filling from holding the test forever. Each
  // round asks for up to 4000 bytes. A refused or short answer also ends the loop, so a failed
  // read returns whatever was gathered before it, just as an emptied buffer does.
  for (int i = 0; i < 50; i++) {
    Bytes a = ask(req(0x130, cat({2, 0, 0, 0}, cat(le32(4000), le32(0)))));
    if (a.size() < 12 || status16(a) != 0) break;
    // The count is little-endian at bytes 8 to 11 and the data start at byte 12. The top byte is
    // widened to unsigned before the shift, since a shift by 24 in a signed int could run into the
    // sign bit.
    const uint32_t n = a[8] | a[9] << 8 | a[10] << 16 | (uint32_t)a[11] << 24;
    if (n == 0) break;
    all.insert(all.end(), a.begin() + 12, a.begin() + 12 + n);
  }
  return all;
}

TEST(TraceImage, EventsGoThroughTheStmAndReadBackAsText) {
  run([] {
    EXPECT_EQ(status_of(req(0x103, {1})), 0);      // STM on
    EXPECT_EQ(status_of(req(0x101, {0})), 0);      // sink: the ETF's circular buffer
    EXPECT_EQ(status_of(req(0x106, {1})), 2);      // output on, with nothing to trace yet
    EXPECT_EQ(status_of(req(0x106, {1})), 1);      // a second time: already on
    // The body is an on flag followed by the event number as a 32-bit value. Event 105 is enabled
    // here and 106 is left alone, which is what the three calls below rely on.
    EXPECT_EQ(status_of(req(0x10B, cat({1}, le32(105)))), 0);
    (void)read_trace();  // what start-up left
    // The second argument is the number of values that follow: two here, one for event 106 and
    // none for the last call.
    vorx_trace_event(105, 2, 1174u, 4112u);
    vorx_trace_event(106, 1, 7u);  // 106 not enabled: nothing
    vorx_trace_event(105, 0);
    const std::string text = decode(read_trace());
    EXPECT_NE(text.find("event 105 1174 4112\n"), std::string::npos) << text;
    // The newline right after the number matters: without it this search would also match the line
    // "event 105 1174 4112" and prove nothing about the event without values. The search for 106
    // leaves the newline out so that it catches that event with or without values.
    EXPECT_NE(text.find("event 105\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("event 106"), std::string::npos) << text;

    // A client's formatted text travels as a framed packet.
    tracer_client_handle c = nullptr;
    // The client is opened for entity 1, which must then be enabled, because writes of a disabled
    // entity are dropped.
    ASSERT_EQ(tracer_client_open(&c, 1, 7), 0);
    EXPECT_EQ(tracer_event_enable(1, 1), 0);  // entity "tds"
    // A length of 0 makes the last fixed argument a format string, so "hello %d" with 42 arrives
    // as "hello 42". A non-zero length sends the bytes unformatted.
    EXPECT_EQ(trace_client_write(c, 0, 0, "hello %d", 42), 0);
    EXPECT_NE(decode(read_trace()).find("text \"hello 42\""), std::string::npos);
    // Closing takes the address of the handle because it also clears the caller's variable, as the
    // next check shows.
    tracer_client_close(&c);
    EXPECT_EQ(c, nullptr);
  });
}

TEST(TraceImage, ANamedLogSwitchedToTheTracePortComesOutAsText) {
  run([] {
    ASSERT_EQ(vorx_set_stm(1), 0);
    // Results up to 2 are accepted because the state left by start-up decides which one comes
    // back: the first test gets 2 when output goes on with nothing to trace and 1 when it is
    // already on.
    ASSERT_LE(tracer_output_set(1), 2);
    ASSERT_LE(tracer_event_enable(11, 1), 2);  // entity "ulog"
    ULogHandle h = nullptr;
    ASSERT_EQ(ULogFront_RealTimeInit(&h, "TRACE TEST", 1024, ULOG_MEM_HEAP, ULOG_LOCK_OS), 0);
    ASSERT_EQ(ulog_trace_text(h, 5), 0);
    (void)read_trace();
    // The buffer was emptied just before this call, so the text found below cannot come from the
    // log's set-up.
    EXPECT_EQ(ULogFront_RealTimeText(h, "hello ulog"), 0);
    const std::string text = decode(read_trace());
    EXPECT_NE(text.find("hello ulog"), std::string::npos) << text;
  });
}

// The crash-time save copies the registers and the ETF's trace memory into
// the trace-save area once; a second call copies nothing again.
TEST(TraceImage, TheCrashSaveKeepsTheTraceMemoryOnce) {
  run([] {
    ASSERT_EQ(status_of(req(0x103, {1})), 0);
    ASSERT_EQ(status_of(req(0x101, {0})), 0);
    ASSERT_LE(tracer_output_set(1), 2);
    ASSERT_LE(tracer_entity_enable(9, 1), 2);
    (void)read_trace();
    // One event with one value is the whole content expected in the saved memory, which is why
    // older trace was read out first.
    vorx_trace_event(9, 1, 4242u);
    uint32_t bytes = 0;
    const uint8_t *area = vorx_crash_save_area(&bytes);
    ASSERT_NE(area, nullptr);
    // Builds a little-endian word from single bytes, so the offset needs no alignment.
    auto rd = [&](uint32_t off) { return (uint32_t)area[off] | area[off + 1] << 8 | area[off + 2] << 16 | (uint32_t)area[off + 3] << 24; };
    // This word is checked before the save runs, so the area must already carry its marker by
    // then.
    EXPECT_EQ(rd(0), 0x5D1DB1BFu);
    vorx_crash_save();
    // Three parts of the area start with the same marker once the save has run. In the part at
    // 0x5000 the length of the saved trace is at 0x30 and the trace itself begins 0x1000 further
    // on, at 0x6000.
    for (uint32_t part : {0x1000u, 0x3000u, 0x5000u}) EXPECT_EQ(rd(part), 0x42445953u) << part;
    const uint32_t len = rd(0x5000 + 0x30);
    // The event takes 64 bytes, four units of 16. The memory sink test measures the same growth
    // for an event with one value.
    ASSERT_EQ(len, 4u * 16u);
    const std::string text = decode(Bytes(area + 0x6000, area + 0x6000 + len));
    EXPECT_NE(text.find("event 9 4242\n"), std::string::npos) << text;
    EXPECT_EQ(rd(0x2000 + HW_TMC_CTL), 0u);  // the ETF stopped on the flush before its registers were kept
    vorx_crash_save();
    EXPECT_EQ(rd(0x5000 + 0x30), len);
  });
}

TEST(TraceImage, MaskEdgeCases) {
  run([] {
    struct Case {
      const char *what;
      // Plain function pointers suffice because the lambdas capture nothing. What one row leaves
      // for the next is held in the tracer itself.
      int (*call)();
      int want;
    };
    // The rows run in order and build on each other; "the same again" is unchanged just because an
    // earlier row set entity 11, so moving a row changes results. Valid events run from 0 to 119.
    // The switch for all events leaves event 0 as it was, and the count leaves it out: with 0 off
    // and the rest on it is 119, and with 0 on and the rest off it is 0.
    static const Case kCases[] = {
        {"entity 2 alone", [] { return tracer_entity_state_set(0, 2, 1); }, TRACER_NOT_ALLOWED},
        {"entity 5 is not listed", [] { return tracer_entity_state_set(0, 5, 1); }, TRACER_NOT_ALLOWED},
        {"output off first", [] { return tracer_output_set(0) == TRACER_NOT_INIT ? -1 : 0; }, 0},
        {"entity on while stopped", [] { return tracer_entity_state_set(0, 11, 1); }, TRACER_CHANGED_STOPPED},
        {"entity 11 now set", [] { return tracer_entity_is_enabled(11); }, 1},
        {"the same again", [] { return tracer_entity_state_set(0, 11, 1); }, TRACER_UNCHANGED},
        {"all entities never touch entity 2",
         [] { return tracer_entity_state_set(1, 0, 1) <= 2 && !tracer_entity_is_enabled(2) ? 0 : 1; }, 0},
        {"event 120", [] { return tracer_event_set(120, 1); }, TRACER_NOT_ALLOWED},
        {"event 119", [] { return tracer_event_set(119, 1); }, TRACER_CHANGED},
        {"event 0 off, all on",
         [] { return tracer_event_set(0, 0) <= 1 && tracer_event_set_all(1) == 0 ? (int)tracer_event_count() : -1; }, 119},
        {"event 0 stayed off", [] { return tracer_is_event_enabled(0); }, 0},
        {"event 0 on, all off",
         [] { return tracer_event_set(0, 1) == 0 && tracer_event_set_all(0) == 0 ? (int)tracer_event_count() : -1; }, 0},
        {"event 0 stayed on", [] { return tracer_is_event_enabled(0); }, 1},
        {"tool entity 120", [] { return tracer_entity_enable(120, 1); }, TRACER_NOT_ALLOWED},
        {"tool entity -1 enables 119", [] { return tracer_entity_enable(-1, 1) <= 2 ? (int)tracer_event_count() : -1; }, 119},
        {"a second vorx start returns the state", [] { return vorx_init() == (int)vorx_trace_path_state() ? 0 : 1; }, 0},
    };
    for (const Case &k : kCases) EXPECT_EQ(k.call(), k.want) << k.what;
    EXPECT_EQ(tracer_entity_enable(-1, 0), 0);
  });
}

TEST(TraceImage, TheFifthEventInFlightSharesTheFallbackPort) {
  run([] {
    int slots[5];
    uintptr_t ports[5];
    uint32_t before = 0;
    // The count before the test is the baseline, so ports already in use do not upset the
    // comparisons. Either output pointer may be null when that number is not wanted.
    vorx_port_pool_counts(&before, nullptr);
    for (int i = 0; i < 5; i++) ports[i] = vorx_port_acquire(&slots[i]);
    for (int i = 0; i < 4; i++) EXPECT_GE(slots[i], 0);
    // Four slots exist. The fifth caller still gets a usable address, but with slot -1, which
    // marks it as not owning a slot. That is why the in-use count rises by four and not five.
    EXPECT_EQ(slots[4], -1);
    EXPECT_NE(ports[4], 0u);
    for (int i = 0; i < 4; i++) EXPECT_NE(ports[i], ports[4]);
    uint32_t in_use = 0, high = 0;
    vorx_port_pool_counts(&in_use, &high);
    EXPECT_EQ(in_use, before + 4);
    EXPECT_GE(high, 4u);
    // Callers can pass back whatever slot they were given: -1 is accepted and leaves the count
    // alone.
    vorx_port_release(slots[4]);  // releases nothing
    vorx_port_pool_counts(&in_use, nullptr);
    EXPECT_EQ(in_use, before + 4);
    for (int i = 0; i < 4; i++) vorx_port_release(slots[i]);
    vorx_port_pool_counts(&in_use, nullptr);
    EXPECT_EQ(in_use, before);
  });
}

TEST(TraceImage, SeventeenPortsTakeASecondBlockWhichComesBackWhenFreed) {
  run([] {
    DalDeviceHandle *h = nullptr;
    ASSERT_EQ(DAL_DeviceAttach(nullptr, VORX_DEVICE_STM_PORTS, &h), 0);
    std::vector<uint32_t> ports;
    // Start-up holds some ports of the first block; fill it, then one more.
    for (int i = 0; i < 64; i++) {
      uint32_t a = 0;
      // The driver returns the port's address through a pointer passed as an integer argument. The
      // first refusal ends the loop, at which point the ports are used up.
      if (vorx_dal_call(h, VORX_STM_ALLOC_PORT, 0, reinterpret_cast<uintptr_t>(&a), 0) != 0) break;
      ports.push_back(a);
    }
    // One trigger, two fixed, four slot ports and one client make the eight that start-up holds. A
    // new permanent user of a port changes this number.
    EXPECT_EQ(ports.size() + 8u, HW_STM_PORTS);  // the trigger, two fixed, four slot ports and the logs' client
    uint32_t a = 0;
    EXPECT_EQ(vorx_dal_call(h, VORX_STM_ALLOC_PORT, 0, reinterpret_cast<uintptr_t>(&a), 0), -1);
    // Free the last block's sixteen: its block is free again, and the next
    // allocation takes its first port.
    const uint32_t last_block = HW_STM_STIM_BASE + 48 * HW_STM_PORT_BYTES;
    for (uint32_t p : ports) {
      if (p >= last_block) {
        EXPECT_EQ(vorx_dal_call(h, VORX_STM_FREE_PORT, p, 0, 0), 0);
      }
    }
    EXPECT_EQ(vorx_dal_call(h, VORX_STM_FREE_PORT, last_block, 0, 0), -1);  // not held
    // The remaining blocks are still full at this moment, so a free port can come just from the
    // last block. The loop that frees the others has to stay after this check, or the address
    // expected below would no longer be certain.
    ASSERT_EQ(vorx_dal_call(h, VORX_STM_ALLOC_PORT, 0, reinterpret_cast<uintptr_t>(&a), 0), 0);
    EXPECT_EQ(a, last_block);
    EXPECT_EQ(vorx_dal_call(h, VORX_STM_FREE_PORT, a, 0, 0), 0);
    for (uint32_t p : ports)
      if (p < last_block) (void)vorx_dal_call(h, VORX_STM_FREE_PORT, p, 0, 0);
    DAL_DeviceDetach(h);
  });
}

TEST(TraceImage, TheWriterFormatsOnTheStackUpTo131Characters) {
  run([] {
    EXPECT_EQ(trace_client_write(nullptr, 0, 4, "abcd"), 1);
    ASSERT_EQ(vorx_set_stm(1), 0);
    tracer_client_handle c = nullptr;
    ASSERT_EQ(tracer_client_open(&c, 0, 0), 0);
    EXPECT_EQ(tracer_client_open(&c, 2, 0), 1);  // kind 2 is refused
    ASSERT_EQ(tracer_client_open(&c, 0, 0), 0);
    EXPECT_EQ(tracer_output_set(1) <= 2, true);
    hw_trace_counters before{}, after{};
    // Entity 0 ("none") is filtered out until enabled.
    hw_trace_counters_get(&before);
    // A filtered write still returns 0, so the return value cannot tell whether anything was sent.
    // The record counter is what shows that nothing reached the trace hardware.
    EXPECT_EQ(trace_client_write(c, 0, 4, "\x01\x02\x03\x04"), 0);
    hw_trace_counters_get(&after);
    EXPECT_EQ(after.records, before.records);
    ASSERT_LE(tracer_event_enable(0, 1), 2);
    // Stores of the text: 4 bytes while four remain, then 2, then 1 (both
    // buffers are word-aligned); 132 characters come from the heap block.
    struct Case {
      uint32_t text_len;
      uint32_t stores;
    };
    // The lengths sit on both sides of the stack limit. 131 characters are 32 words (128 bytes),
    // one store of 2 and one of 1, which makes 34. 132 characters are exactly 33 words, so the
    // longer text needs fewer stores.
    for (const Case &k : {Case{4, 1}, Case{131, 34}, Case{132, 33}}) {
      const std::string s(k.text_len, 'x');
      hw_trace_counters_get(&before);
      EXPECT_EQ(trace_client_write(c, 3, 0, "%s", s.c_str()), 0);
      hw_trace_counters_get(&after);
      EXPECT_EQ(after.records - before.records, k.stores) << k.text_len;
    }
    hw_trace_counters_get(&before);
    // The alignment lets the four bytes go out as a single store, the one record expected below.
    // The array has no terminating zero, so it may only be passed with its length. Its content
    // would be taken as two conversions if it were used as a format.
    alignas(4) static const char kMarker[4] = {'%', 'd', '%', 'd'};
    EXPECT_EQ(trace_client_write(c, 0, 4, kMarker), 0);  // a length: the bytes as they are
    hw_trace_counters_get(&after);
    EXPECT_EQ(after.records - before.records, 1u);
    tracer_client_close(&c);
  });
}

TEST(TraceImage, ControlEdgeCases) {
  run([] {
    // Starting from a known sink lets the check after the table show that the refused sinks 5 and
    // 7 left the selection alone.
    ASSERT_EQ(status_of(req(0x101, {0})), 0);
    struct Case {
      const char *what;
      Bytes request;
      int want;
    };
    // Values from 1000 up are error packets, and smaller ones are statuses from the command's own
    // handler. Short requests can end either way: a short sink request is answered with a length
    // error packet, a short funnel request with status 7.
    const Case kCases[] = {
        {"sink 5 refused", req(0x101, {5}), 3},
        {"sink 7 refused", req(0x101, {7}), 3},
        {"short set sink", req(0x101), 1000 + DIAG_BAD_LEN_F},
        {"unknown code", req(0x120, {0}), 1000 + DIAG_BAD_CMD_F},
        {"funnel index 7 is \"invalid\"", req(0x1FF, {2, 7, 1}), 1},
        {"funnel index 4 (apps ETM)", req(0x1FF, {2, 4, 1}), 0},
        {"short funnel request", req(0x1FF, {2, 4}), 7},
        {"index 0xFF: every funnel", req(0x1FF, {2, 0xFF, 1}), 0},
        {"register write outside the trace blocks", req(0x131, cat(le32(0x004AB000u), le32(0))), 4},
        {"register write into a funnel", req(0x131, cat(le32(HW_FUNNEL0_BASE + 4), le32(0x7))), 0},
        {"tracer 0x10E version 2", req(0x10E, {2, 0, 0, 0}), 1000 + DIAG_BAD_PARM_F},
    };
    for (const Case &k : kCases) EXPECT_EQ(status_of(k.request), k.want) << k.what;
    Bytes a = ask(req(0x100));
    ASSERT_EQ(a.size(), 7u);
    EXPECT_EQ(a[4], 0);  // still sink 0
    // The 0xFF comes from the row that opens every funnel. The later register write of 0x7 goes to
    // offset 4 of funnel 0, so it does not disturb the register read here.
    for (uint32_t base : {HW_FUNNEL0_BASE, HW_FUNNEL1_BASE, HW_FUNNEL2_BASE}) EXPECT_EQ(hw_read32(base), 0xFFu);

    struct MemCase {
      const char *what;
      uint16_t sub;
      uint32_t arg;
      uint16_t want;
    };
    for (const MemCase &k : {MemCase{"timer 50 ms", 5, 50, 4}, MemCase{"timer 250 ms", 5, 250, 0},
                             MemCase{"ETR size 15", 4, 15, 4}, MemCase{"another sub-command", 9, 0, 1}}) {
      // The sub-command is sent as its low byte and three zeros, so the table must keep it below
      // 256.
      Bytes r = ask(req(0x130, cat({(uint8_t)k.sub, 0, 0, 0}, le32(k.arg))));
      EXPECT_EQ(status16(r), k.want) << k.what;
    }
    // Asks for 10000 bytes to show that one answer carries at most 4000, which is why read_trace
    // has to loop.
    Bytes r = ask(req(0x130, cat({2, 0, 0, 0}, cat(le32(10000), le32(0)))));
    ASSERT_GE(r.size(), 12u);
    EXPECT_LE(r[8] | r[9] << 8, 4000);
  });
}

TEST(TraceImage, MemorySinkWritesTheEtrBuffer) {
  run([] {
    ASSERT_EQ(status_of(req(0x103, {1})), 0);
    ASSERT_EQ(status_of(req(0x101, {1})), 0);
    ASSERT_LE(tracer_output_set(1), 2);
    ASSERT_LE(tracer_entity_enable(7, 1), 2);
    hw_trace_counters before{}, after{};
    hw_trace_counters_get(&before);
    vorx_trace_event(7, 1, 99u);
    hw_trace_counters_get(&after);
    // Counting the bytes that reach the memory buffer shows where the event went without reading
    // the buffer back. The difference is used because earlier trace may already have been counted.
    EXPECT_EQ(after.etr_bytes - before.etr_bytes, 4u * 16u);
    Bytes a = ask(req(0x100));
    ASSERT_EQ(a.size(), 7u);
    EXPECT_EQ(a[4], 1);
    EXPECT_EQ(status_of(req(0x101, {0})), 0);
  });
}


// The cross triggers, the monitor, its aggregator and the debug pins
// through subsystem 90, checked in the blocks' registers.
TEST(TraceImage, CrossTriggersMonitorsAndPinsThroughSubsystem90) {
  run([] {
    // The block name fills a fixed field of 64 bytes, padded with zeros, so the bytes in the tail
    // land at the same offset whatever the name's length. A name must stay shorter than the field.
    auto cti = [](uint16_t cmd, const char *block, Bytes tail) {
      Bytes name(64, 0);
      std::memcpy(name.data(), block, std::strlen(block));
      return req(cmd, cat(name, tail));
    };
    // The body is twelve bytes: sub-command and parameter as 16-bit values, four selector bytes,
    // then a 32-bit value, low bytes first. Sub-command 4 with parameter 5, selectors 0, 1, 0, 0
    // and 0xCAFE becomes 04 00 05 00 00 01 00 00 FE CA 00 00.
    auto mon = [](uint16_t sub, uint16_t param, Bytes b8, uint32_t value = 0) {
      return req(0x146, cat(cat({(uint8_t)sub, (uint8_t)(sub >> 8), (uint8_t)param, (uint8_t)(param >> 8)}, b8), le32(value)));
    };
    // Drops the last byte, which makes a valid request one byte too short for the length checks.
    auto chop = [](Bytes b) {
      b.pop_back();
      return b;
    };
    // Enable registers are four bytes apart, one for each trigger: input 2 is at offset 8 and
    // output 5 at offset 20. Each bit in them stands for a channel.
    const uint32_t in2 = HW_CTI0_BASE + HW_CTI_INEN + 8, out5 = HW_CTI1_BASE + HW_CTI_OUTEN + 20;
    hw_trace_counters c0{}, c1{};
    hw_trace_counters_get(&c0);
    struct Case {
      const char *what;
      Bytes request;
      int want;
      uint32_t reg, value;  // a register to read afterwards, 0 for none
    };
    // Rows share the registers and must keep their order. Mapping channels 1 and 3 gives 0x2 and
    // then 0xA, unmapping 1 leaves 0x8, and the refused rows read 0x8 again to show that nothing
    // was written. The aggregator keeps a sync value of 100 as it is, but 5000 becomes an
    // exponent: 2^12 is 4096 and too small, so 13 is stored with the mode bit 0x1000. Setting bit
    // 20 must keep the attribute written one row earlier.
    const Case kCases[] = {
        {"map trigger-in 2 to channel 1", cti(0x134, "cti0", {2, 1, 1}), 0, in2, 0x2},
        {"and channel 3", cti(0x134, "cti0", {2, 3, 1}), 0, in2, 0xA},
        {"trigger-out 5 of the second block", cti(0x134, "cti1", {5, 0, 0}), 0, out5, 0x1},
        {"the block is enabled", cti(0x134, "cti1", {5, 0, 0}), 0, HW_CTI1_BASE + HW_CTI_CONTROL, 1},
        {"unmap channel 1", cti(0x135, "cti0", {2, 1, 1}), 0, in2, 0x8},
        {"trigger 8 is past num_triggers", cti(0x134, "cti0", {8, 1, 1}), 4, in2, 0x8},
        {"channel 4 is past num_channels", cti(0x134, "cti0", {2, 4, 1}), 4, in2, 0x8},
        {"kind 2", cti(0x134, "cti0", {2, 1, 2}), 4, 0, 0},
        {"an unknown block", cti(0x134, "cti7", {2, 1, 1}), 1, 0, 0},
        {"a short map", chop(cti(0x134, "cti0", {2, 1, 1})), 1000 + DIAG_BAD_LEN_F, 0, 0},
        {"raise channel 2", cti(0x139, "cti0", {VORX_CTI_SET, 2}), 0, HW_CTI0_BASE + HW_CTI_CHOUTSTATUS, 0x4},
        {"pulse channel 0", cti(0x139, "cti0", {VORX_CTI_PULSE, 0}), 0, HW_CTI0_BASE + HW_CTI_CHOUTSTATUS, 0x4},
        {"drop channel 2", cti(0x139, "cti0", {VORX_CTI_CLEAR, 2}), 0, HW_CTI0_BASE + HW_CTI_CHOUTSTATUS, 0},
        {"channel kind 3", cti(0x139, "cti0", {3, 2}), 4, 0, 0},
        {"reset the second block", cti(0x136, "cti1", {}), 0, out5, 0},
        {"debug pin 10: pin 92, function 3, out", req(0x138, {10}), 0, HW_GPIO_BASE + 92 * HW_GPIO_STRIDE,
         3u << HW_GPIO_CFG_FUNC_SHIFT | HW_GPIO_CFG_OE},
        {"debug pin 12", req(0x138, {12}), 4, 0, 0},
        {"monitor datasets 0x01 and 0x02 with the port", mon(2, 0, {0, 0x03, 1, 0}), 0, HW_TPDA_BASE + 0x10 + 4 * 3, 0x81},
        {"dataset 0x01's control", mon(6, 0, {0, 0x01, 0, 0}), 0, HW_TPDM_BASE + 0x000, 1},
        {"dataset 0x02's control", mon(6, 0, {0, 0x02, 0, 0}), 0, HW_TPDM_BASE + 0x780, 1},
        {"dataset 0x10 is not supported", mon(2, 0, {0, 0x10, 1, 0}), 4, HW_TPDM_BASE + 0x280, 0},
        {"half of dataset 0x44", mon(2, 0, {0, 0x04, 1, 0}), 4, 0, 0},
        {"a monitor without a block", mon(2, 0, {3, 0x01, 1, 0}), 1, 0, 0},
        {"word 5 of range 1", mon(4, 5, {0, 1, 0, 0}, 0xCAFE), 0, HW_TPDM_BASE + 0x980 + 20, 0xCAFE},
        {"word 32 of range 1", mon(4, 32, {0, 1, 0, 0}, 1), 4, 0, 0},
        {"a control bit", mon(5, 0, {0, 0x08, 4, 1}), 0, HW_TPDM_BASE + 0x500, 0x10},
        {"the second register", mon(9, 0, {0, 0x08, 0, 0}, 0x77), 0, HW_TPDM_BASE + 0x504, 0x77},
        {"a short write", chop(mon(4, 5, {0, 1, 0, 0})), 1000 + DIAG_BAD_LEN_F, 0, 0},
        {"sub-command 10", mon(10, 0, {0, 0, 0, 0}), 1001, 0, 0},
        {"aggregator sync 5000: mode 1, 2^13", req(0x147, cat({1, 0, 0, 0, 0, VORX_TPDA_SYNC_VALUE, 0, 0}, le32(5000))), 0,
         HW_TPDA_BASE + 0x8C, 0x1000 | 13},
        {"aggregator sync 100", req(0x147, cat({1, 0, 0, 0, 0, VORX_TPDA_SYNC_VALUE, 0, 0}, le32(100))), 0, HW_TPDA_BASE + 0x8C, 100},
        {"aggregator attribute", req(0x147, cat({1, 0, 0, 0, 0, VORX_TPDA_ATTRIBUTE, 0, 0}, le32(0x15))), 0, HW_TPDA_BASE, 0x15u << 6},
        {"aggregator bit 20", req(0x147, cat({1, 0, 0, 0, 0, VORX_TPDA_CONTROL_BIT20, 0, 0}, le32(1))), 0, HW_TPDA_BASE,
         0x15u << 6 | 1u << 20},
        {"aggregator \"modem\" has no block", req(0x147, cat({1, 0, 0, 0, 1, VORX_TPDA_ENABLE, 0, 0}, le32(1))), 1, 0, 0},
        {"aggregator sub-command 2", req(0x147, cat({2, 0, 0, 0, 0, 0, 0, 0}, le32(0))), 1001, 0, 0},
    };
    for (const Case &k : kCases) {
      // The monitor's answers carry a 16-bit status after the sub-command.
      const Bytes a = ask(k.request);
      // Bytes 0x46 and 1 are command 0x146, low byte first. Error packets to monitor requests do
      // not begin with 0x4B, so they fall through to the rule status_of uses, where 1001 stands
      // for an answer whose first byte is 1.
      const bool monitor = k.request[2] == 0x46 && k.request[3] == 1 && a.size() >= 8 && a[0] == 0x4B;
      const int got = monitor ? status16(a) : a.size() >= 5 && a[0] == 0x4B ? a[4] : (a.empty() ? -1 : 1000 + a[0]);
      EXPECT_EQ(got, k.want) << k.what;
      if (k.reg) {
        EXPECT_EQ(hw_read32(k.reg), k.value) << k.what;
      }
    }
    hw_trace_counters_get(&c1);
    // A pulse leaves the channel status register as it was, so the table could not see it. The
    // counter shows that exactly one took place.
    EXPECT_EQ(c1.cti_pulses - c0.cti_pulses, 1u);

    // The reads: the trigger-in enables, big-endian, and the monitor's.
    Bytes a = ask(cti(0x137, "cti0", {1}));
    // Six bytes of header and 128 bytes of enables, four for each trigger. Input 2 therefore
    // begins at 6 + 8, and it still holds the 0x8 left by the table's unmap.
    ASSERT_EQ(a.size(), 134u);
    EXPECT_EQ(a[4], 0);
    EXPECT_EQ(a[5], HW_CTI_TRIGGERS);
    EXPECT_EQ(Bytes(a.begin() + 6 + 8, a.begin() + 6 + 12), (Bytes{0, 0, 0, 0x8}));
    // Sub-command 3 reads back the word that the table wrote with sub-command 4, and sub-command 8
    // below does the same for the value stored with 9.
    a = ask(mon(3, 5, {0, 1, 0, 0}));
    ASSERT_EQ(a.size(), 12u);
    EXPECT_EQ(status16(a), 0);
    EXPECT_EQ(a[8] | a[9] << 8, 0xCAFE);
    a = ask(mon(8, 0, {0, 0x08, 0, 0}));
    ASSERT_EQ(a.size(), 12u);
    EXPECT_EQ(a[8], 0x77);
    EXPECT_EQ(ask(mon(1, 0, {0, 0, 0, 0})).size(), 9u);  // the monitor's port off
    // The same register read 0x81 after the table's first monitor row, so 0 shows that the port
    // was really switched off.
    EXPECT_EQ(hw_read32(HW_TPDA_BASE + 0x10 + 4 * 3), 0u);
  });
}

// ---- the SD card -------------------------------------------------------------
uint8_t current_sink() {
  // 0xEE stands for an answer of the wrong length. It matches no sink number used in these tests,
  // so a failed query cannot pass as a sink.
  Bytes a = ask(req(0x100));
  return a.size() == 7 ? a[4] : 0xEE;
}

// Sink 6: the replicator's second output to the SD card, a host file.
TEST(TraceImage, TheSdSinkAppendsTheStreamToTheCard) {
  // The directory is created outside the image run because the card file is read after that run
  // has ended.
  testsupport::TempDir dir;
  const std::string card = dir.path() + "/trace_sd.bin";
  run([&] {
    ASSERT_EQ(hw_trace_sd_attach(card.c_str()), 0);
    ASSERT_EQ(status_of(req(0x103, {1})), 0);
    ASSERT_LE(tracer_output_set(1), 2);
    ASSERT_LE(tracer_entity_enable(9, 1), 2);
    ASSERT_EQ(status_of(req(0x101, {6})), 0);
    EXPECT_EQ(current_sink(), 6);
    vorx_trace_event(9, 1, 777u);
    // The sink moves away before the second event is written, so the card may hold 777 but not
    // 778. Dropping this step would send both events to the card.
    ASSERT_EQ(status_of(req(0x101, {0})), 0);
    vorx_trace_event(9, 1, 778u);  // the ETF's ring now, not the card
    hw_trace_sd_detach();
  });
  FILE *f = std::fopen(card.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  Bytes data(4096);
  // Cuts the buffer to the bytes actually read, so that unused zeros are not passed to the decoder
  // as trace.
  data.resize(std::fread(data.data(), 1, data.size(), f));
  std::fclose(f);
  const std::string text = decode(data);
  EXPECT_NE(text.find("event 9 777\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("event 9 778"), std::string::npos) << text;  // not a timestamp's digits
}

// The processor's ETM behind its funnel port: switched on after the port
// opens and off before it closes, so both switches reach the stream.
TEST(TraceImage, TheEtmSwitchesThroughItsFunnelPort) {
  run([] {
    // The switch records are read back through read_trace at the end, so the stream has to go to
    // the ETF's buffer, and what is already there is removed first.
    ASSERT_EQ(status_of(req(0x101, {0})), 0);
    (void)read_trace();
    ASSERT_EQ(status_of(req(0x102, {1})), 0);
    EXPECT_EQ(hw_read32(HW_ETM_BASE + HW_ETM_PRGCTL), 1u);
    EXPECT_EQ(hw_read32(HW_ETM_BASE + HW_ETM_STATUS) & HW_ETM_STATUS_IDLE, 0u);
    EXPECT_EQ(hw_read32(HW_ETM_FUNNEL_BASE) & (1u << HW_ETM_FUNNEL_PORT), 1u << HW_ETM_FUNNEL_PORT);
    Bytes a = ask(req(0x100));
    ASSERT_EQ(a.size(), 7u);
    // In the seven-byte state answer, byte 6 is the ETM's switch, next to the sink in byte 4.
    EXPECT_EQ(a[6], 1);
    ASSERT_EQ(status_of(req(0x102, {0})), 0);
    EXPECT_EQ(hw_read32(HW_ETM_FUNNEL_BASE) & (1u << HW_ETM_FUNNEL_PORT), 0u);
    EXPECT_EQ(hw_read32(HW_ETM_BASE + HW_ETM_STATUS) & HW_ETM_STATUS_IDLE, HW_ETM_STATUS_IDLE);
    const std::string text = decode(read_trace());
    const size_t on = text.find("etm on id 32\n"), off = text.find("etm off id 32\n");
    EXPECT_NE(on, std::string::npos) << text;
    EXPECT_NE(off, std::string::npos) << text;
    // Finding both records shows that the port was open at each switch; comparing their positions
    // shows they left in the right order.
    EXPECT_LT(on, off) << text;
    EXPECT_EQ(ask(req(0x100))[6], 0);
  });
}

}  // namespace

// The cross-trigger driver's own operations on the two blocks of the
// image's properties, checked in their registers: the checks before the
// lookup (nothing written on a refusal), enables kept through unmaps,
// reset disabling, and "all" as the one name that means every block.
TEST(TraceImage, CrossTriggerDriverMapsUnmapsAndResets) {
  run([] {
    DalDeviceHandle *h = nullptr;
    ASSERT_EQ(DAL_StringDeviceAttach(VORX_CTI_NAME, &h), 0);
    const uint32_t control0 = HW_CTI0_BASE + HW_CTI_CONTROL, control1 = HW_CTI1_BASE + HW_CTI_CONTROL;
    const uint32_t in2 = HW_CTI0_BASE + HW_CTI_INEN + 8, out5 = HW_CTI1_BASE + HW_CTI_OUTEN + 20;
    // Puts both blocks into a known disabled state first. The refused rows at the top of the table
    // expect the control register to read 0, which shows nothing was enabled.
    ASSERT_EQ(cti_dal_reset(h, "all"), CTI_OK);
    using Op = std::function<int32_t()>;
    // The inner lambda copies its arguments and the handle, because it runs after this factory has
    // returned. The device must therefore be attached before the table is built.
    auto map = [&](const char *b, uint32_t type, uint32_t t, uint32_t c) -> Op {
      return [=] { return cti_dal_map(h, b, type, t, c); };
    };
    auto unmap = [&](const char *b, uint32_t type, uint32_t t, uint32_t c) -> Op {
      return [=] { return cti_dal_unmap(h, b, type, t, c); };
    };
    auto reset = [&](const char *b) -> Op { return [=] { return cti_dal_reset(h, b); }; };
    // Does nothing and succeeds, so a row can check a second register after the operation of the
    // row before it.
    const Op none = [] { return int32_t(CTI_OK); };
    struct Case {
      const char *what;
      Op op;
      int32_t want;
      uint32_t reg, value;  // read after the operation
    };
    // The rows form one sequence. A bad type on an unknown block reports the type, which proves
    // the order of the checks. The trigger and channel counts themselves are the first values out
    // of range, since numbering starts at 0. Mapping a pair twice leaves 0xA, and unmapping the
    // last channel keeps the block enabled until a reset.
    const Case cases[] = {
        {"type 2 on no block: the type first", map("nope", 2, 2, 1), CTI_BAD_TYPE, control0, 0},
        {"the trigger count itself", map("cti0", CTI_TRIGGER_IN, HW_CTI_TRIGGERS, 1), CTI_BAD_TRIGGER, control0, 0},
        {"the channel count itself", map("cti0", CTI_TRIGGER_IN, 2, HW_CTI_CHANNELS), CTI_BAD_CHANNEL, control0, 0},
        {"no block of that name", map("cti7", CTI_TRIGGER_IN, 2, 1), CTI_NO_BLOCK, control0, 0},
        {"input 2 to channel 1", map("cti0", CTI_TRIGGER_IN, 2, 1), CTI_OK, in2, 0x2},
        {"and the block enabled", none, CTI_OK, control0, 1},
        {"channel 3 beside it", map("cti0", CTI_TRIGGER_IN, 2, 3), CTI_OK, in2, 0xA},
        {"a pair mapped again", map("cti0", CTI_TRIGGER_IN, 2, 3), CTI_OK, in2, 0xA},
        {"output 5 of the second block", map("cti1", CTI_TRIGGER_OUT, 5, 0), CTI_OK, out5, 0x1},
        {"unmap channel 1", unmap("cti0", CTI_TRIGGER_IN, 2, 1), CTI_OK, in2, 0x8},
        {"unmap the last: still enabled", unmap("cti0", CTI_TRIGGER_IN, 2, 3), CTI_OK, control0, 1},
        {"\"ALL\" is a block name", reset("ALL"), CTI_NO_BLOCK, control1, 1},
        {"reset one block: disabled", reset("cti0"), CTI_OK, control0, 0},
        {"the other untouched", none, CTI_OK, out5, 0x1},
        {"reset all", reset("all"), CTI_OK, control1, 0},
        {"its enables cleared", none, CTI_OK, out5, 0},
    };
    for (const Case &c : cases) {
      // The operation has to run before the register is read, as the value belongs to the state
      // after it.
      EXPECT_EQ(c.op(), c.want) << c.what;
      EXPECT_EQ(hw_read32(c.reg), c.value) << c.what;
    }
    // The lock is taken back after every change.
    EXPECT_NE(hw_read32(HW_CTI0_BASE + HW_TRACE_LOCK_ACCESS), HW_TRACE_UNLOCK_KEY);
    vorx_cti_enables e{};
    // The block was reset by the last row, yet the query still succeeds and reports the full
    // number of triggers, so the count does not depend on what is mapped.
    EXPECT_EQ(cti_dal_query(h, "cti1", CTI_TRIGGER_OUT, &e), CTI_OK);
    EXPECT_EQ(e.count, HW_CTI_TRIGGERS);
    DAL_DeviceDetach(h);
  });
}
