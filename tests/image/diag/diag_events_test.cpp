// The event service in a booted in-process image: reports queued and
// drained into report packets on the capture port.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "diag.h"
#include "diag_capture_port.h"
#include "diag_events.h"
#include "in_process_image.h"
#include "zelt.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::diagcap::Event;
using testsupport::diagcap::events_of;
using testsupport::diagcap::exchange;
using testsupport::diagcap::take_packets;

void run(const std::function<void()> &body) { ASSERT_EQ(testsupport::run_in_process_image(body), 0); }

// The events with ids in [lo, hi] that reach the port within wait_ms
// (the stale timer sends a short queue after a second).
std::vector<Event> collect(uint16_t lo, uint16_t hi, size_t want, int wait_ms = 3000) {
  std::vector<Bytes> pkts;
  std::vector<Event> got;
  for (int t = 0; t < wait_ms / 10; t++) {
    auto more = take_packets();
    pkts.insert(pkts.end(), more.begin(), more.end());
    got.clear();
    for (const Event &e : events_of(pkts))
      if (e.id >= lo && e.id <= hi) got.push_back(e);
    if (got.size() >= want) break;
    zelt_sleep(10);
  }
  return got;
}

std::vector<uint16_t> ids(const std::vector<Event> &ev) {
  std::vector<uint16_t> v;
  for (const Event &e : ev) v.push_back(e.id);
  return v;
}

// Ids at the top of the range, payload lengths around the length byte, and
// several events to one packet with short times after the first.
TEST(DiagEvents, PacketsCarryIdsPayloadsAndShortTimes) {
  run([] {
    exchange({0x60, 1});  // reporting on, every id enabled
    EXPECT_EQ(event_report_payload_ext(3235, 0, nullptr, 0, nullptr), 0);
    EXPECT_EQ(event_report_payload_ext(3234, 0, nullptr, 0, nullptr), 1);
    const uint8_t pl[255] = {1, 2, 3};
    struct Case {
      uint16_t id;
      uint8_t len;
      uint8_t len_code;
    } const cases[] = {{2001, 0, 0}, {2002, 1, 1}, {2003, 2, 2}, {2004, 3, 3}, {2005, 255, 3}};
    for (const Case &c : cases) EXPECT_EQ(event_report_payload_ext(c.id, c.len, pl, 0, nullptr), 1);
    // A length without a payload is a plain report.
    EXPECT_EQ(event_report_payload_ext(2006, 4, nullptr, 0, nullptr), 1);
    for (uint16_t id = 2010; id < 2020; id++) event_report(id);

    auto got = collect(2001, 3234, 17);
    std::vector<uint16_t> want = {3234, 2001, 2002, 2003, 2004, 2005, 2006};
    for (uint16_t id = 2010; id < 2020; id++) want.push_back(id);
    ASSERT_EQ(ids(got), want);
    for (size_t i = 0; i < std::size(cases); i++) {
      SCOPED_TRACE(cases[i].id);
      EXPECT_EQ(got[1 + i].len_code, cases[i].len_code);
      EXPECT_EQ(got[1 + i].payload, Bytes(pl, pl + cases[i].len));
    }
    EXPECT_TRUE(got[6].payload.empty());
    // The packet's first event carries the full time; later ones within the
    // same 65,536 units of bits 16 and above the short form.
    size_t shorts = 0;
    for (size_t i = 0; i < got.size(); i++) {
      if (i == 0 || got[i].packet != got[i - 1].packet) {
        EXPECT_FALSE(got[i].short_time) << i;
      }
      shorts += got[i].short_time;
      if (i) {
        EXPECT_GE(got[i].ts >> 8, got[i - 1].ts >> 8) << "time runs back at " << i;
      }
    }
    EXPECT_GT(shorts, 10u);
    EXPECT_LT(got.back().packet - got.front().packet, 3u);  // batched, not one packet each
  });
}

// Plain events and extended ones (by version and parameter) never share a
// packet; the order of the reports is kept.
TEST(DiagEvents, ExtendedReportsGoInPacketsOfTheirOwn) {
  run([] {
    exchange({0x60, 1});
    const uint32_t seven = 7, eight = 8;
    event_report(2100);
    EXPECT_EQ(event_report_ext(2101, 1, &seven), 1);
    EXPECT_EQ(event_report_payload_ext(2102, 3, "abc", 1, &seven), 1);
    EXPECT_EQ(event_report_ext(2103, 1, &eight), 1);
    event_report(2104);
    EXPECT_EQ(event_report_ext(2105, 2, &seven), 0);   // no such version
    EXPECT_EQ(event_report_ext(2105, 1, nullptr), 0);  // version 1 needs its parameter
    event_q_send_now();
    auto got = collect(2100, 2105, 5);
    ASSERT_EQ(ids(got), (std::vector<uint16_t>{2100, 2101, 2102, 2103, 2104}));
    EXPECT_EQ(got[0].ext_param, 0u);
    EXPECT_EQ(got[1].ext_param, 7u);
    EXPECT_EQ(got[2].ext_param, 7u);
    EXPECT_EQ(got[1].packet, got[2].packet);
    EXPECT_EQ(got[3].ext_param, 8u);
    EXPECT_NE(got[3].packet, got[2].packet);
    EXPECT_NE(got[4].packet, got[3].packet);
    EXPECT_NE(got[0].packet, got[1].packet);
  });
}

// A full diagnostic heap drops reports; the first that fits again is
// preceded by event 0 with the count of the drops.
TEST(DiagEvents, DropsAreReportedBeforeTheNextEvent) {
  run([] {
    exchange({0x60, 1});
    exchange({0x00});
    zelt_sleep(1500);  // whatever start-up queued has gone
    take_packets();
    std::vector<void *> held;
    for (void *p; (p = diag_heap_malloc(64)) != nullptr;) held.push_back(p);
    for (void *p; (p = diag_heap_malloc(16)) != nullptr;) held.push_back(p);
    ASSERT_FALSE(held.empty());
    const uint32_t drops = event_get_drop_count();
    for (int i = 0; i < 3; i++) EXPECT_EQ(event_report_payload_ext(2200, 0, nullptr, 0, nullptr), 0);
    EXPECT_EQ(event_get_drop_count(), drops + 3);
    for (void *p : held) diag_heap_free(p);
    EXPECT_EQ(event_report_payload_ext(2201, 0, nullptr, 0, nullptr), 1);
    event_q_send_now();
    auto got = collect(0, 2201, 2);
    std::vector<Event> mine;
    for (const Event &e : got)
      if (e.id == 0 || e.id >= 2200) mine.push_back(e);
    ASSERT_EQ(ids(mine), (std::vector<uint16_t>{0, 2201}));
    EXPECT_EQ(mine[0].payload, (Bytes{3, 0, 0, 0}));
    EXPECT_LE(mine[0].ts >> 8, mine[1].ts >> 8);  // the time of the first drop
  });
}

// With reporting off, enabled events are still queued and then discarded:
// none of them reaches the tool once reporting is on again.
TEST(DiagEvents, ReportsWhileOffAreDiscarded) {
  run([] {
    exchange({0x60, 0});
    for (uint16_t id = 2300; id < 2340; id++) event_report(id);
    zelt_sleep(50);
    exchange({0x60, 1});
    event_report(2340);
    event_q_send_now();
    EXPECT_EQ(ids(collect(2300, 2340, 1)), (std::vector<uint16_t>{2340}));
  });
}

// Masks: a set of 10 ids changes ids 0-9 only and keeps the rest of byte
// 1; subsystem 18 0x207 reads preset 1's mask and refuses anything else.
TEST(DiagEvents, MaskSetOfTenBitsAndThePresetRead) {
  run([] {
    exchange({0x60, 1});
    auto r = exchange({0x82, 0, 0, 0, 10, 0, 0x00, 0x00});
    ASSERT_FALSE(r.empty());
    for (uint16_t id = 0; id < 10; id++) EXPECT_EQ(event_is_enabled(id), 0) << id;
    for (uint16_t id = 10; id < 16; id++) EXPECT_EQ(event_is_enabled(id), 1) << id;
    auto g = exchange({0x4B, 18, 0x07, 0x02, 1});
    const Bytes *rsp = nullptr;
    for (const Bytes &p : g)
      if (p.size() > 4 && p[0] == 0x4B && p[2] == 0x07 && p[3] == 0x02) rsp = &p;
    ASSERT_NE(rsp, nullptr);
    ASSERT_EQ(rsp->size(), 413u);
    EXPECT_EQ((*rsp)[4], 1);
    EXPECT_EQ((*rsp)[6] | (*rsp)[7] << 8, 3235);
    EXPECT_EQ((*rsp)[8], 0x00);
    EXPECT_EQ((*rsp)[9], 0xFC);
    for (const Bytes &bad : {Bytes{0x4B, 18, 0x07, 0x02, 2}, Bytes{0x4B, 18, 0x07, 0x02, 1, 0}}) {
      auto e = exchange(bad);
      ASSERT_FALSE(e.empty());
      Bytes want = {0x14};
      want.insert(want.end(), bad.begin(), bad.end());
      EXPECT_EQ(e.back(), want);
    }
  });
}

}  // namespace
