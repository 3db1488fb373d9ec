// The diagnostic service inside a booted in-process image, with the port
// replaced by a capture port: requests go in framed, responses and trace
// come out framed and are decoded here.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "diag.h"
#include "diag_capture_port.h"
#include "diag_events.h"
#include "diag_memheap_report.h"
#include "in_process_image.h"
#include "memheap.h"
#include "msg.h"
#include "rcevt.h"
#include "ymra_os.h"
#include "zelt.h"

namespace {

using Bytes = std::vector<uint8_t>;

using testsupport::diagcap::g_out;
using testsupport::diagcap::g_out_lock;
using testsupport::diagcap::g_rx;

using testsupport::diagcap::exchange;
using testsupport::diagcap::frame;
using testsupport::diagcap::take_packets;

const Bytes *find(const std::vector<Bytes> &pkts, uint8_t code) {
  for (const Bytes &p : pkts)
    if (!p.empty() && p[0] == code) return &p;
  return nullptr;
}

Bytes mask_all(uint32_t m) {
  return {0x7D, 5, 0, 0, (uint8_t)m, (uint8_t)(m >> 8), (uint8_t)(m >> 16), (uint8_t)(m >> 24)};
}

void run(const std::function<void()> &body) {
  ASSERT_EQ(testsupport::run_in_process_image(body), 0);
}

TEST(DiagFraming, CheckValueEscapesAndSplitEscape) {
  const uint8_t check[] = "123456789";
  EXPECT_EQ(crc_16_l_calc(check, 9 * 8), 0x906E);  // the RFC 1662 FCS-16 check value
  const Bytes payload = {0x7E, 0x7D, 0x00, 0x7E};
  Bytes f = frame(payload);
  EXPECT_EQ(f.back(), 0x7E);
  EXPECT_EQ(f[0], 0x7D);
  EXPECT_EQ(f[1], 0x5E);
  EXPECT_EQ(f[2], 0x7D);
  EXPECT_EQ(f[3], 0x5D);
  // Feed the frame in two chunks split right after the first escape byte.
  uint8_t buf[64];
  diag_hdlc_decode_type d{};
  d.dest_ptr = buf;
  d.dest_size = sizeof buf;
  d.src_ptr = f.data();
  d.src_size = 1;
  EXPECT_EQ(diag_unframe_pkt(&d), 0);
  EXPECT_EQ(d.escaping, 1);
  d.src_ptr = f.data() + 1;
  d.src_idx = 0;
  d.src_size = (uint32_t)f.size() - 1;
  ASSERT_EQ(diag_unframe_pkt(&d), 1);
  EXPECT_EQ(Bytes(buf, buf + d.dest_idx), payload);
  // One corrupted byte: no request, and the next good frame still decodes.
  Bytes bad = f;
  bad[4] ^= 1;
  Bytes both = bad;
  both.insert(both.end(), f.begin(), f.end());
  d = {};
  d.dest_ptr = buf;
  d.dest_size = sizeof buf;
  d.src_ptr = both.data();
  d.src_size = (uint32_t)both.size();
  const uint32_t bad_before = diag_bad_frames();
  EXPECT_EQ(diag_unframe_pkt(&d), 0);
  EXPECT_EQ(diag_bad_frames(), bad_before + 1);
  ASSERT_EQ(diag_unframe_pkt(&d), 1);
  EXPECT_EQ(Bytes(buf, buf + d.dest_idx), payload);
}

Bytes hdr_frame(const Bytes &p) {
  Bytes f = {0x7E, 0x01, (uint8_t)p.size(), (uint8_t)(p.size() >> 8)};
  f.insert(f.end(), p.begin(), p.end());
  f.push_back(0x7E);
  return f;
}

// Header framing as the receiver sees it: the HDLC-disable response goes out
// HDLC-framed and arms header framing; frames split anywhere, or packed
// two to a chunk, come out whole; more than 500 unparsable bytes fall back
// to HDLC.
TEST(DiagFraming, HeaderFramesReassembleAndFallBack) {
  uint8_t out[64];
  diag_hdlc_disable_watch();
  const uint8_t rsp[6] = {0x4B, 0x12, 0x18, 0x02, 0x01, 0x00};
  const uint32_t n = diag_frame_encode(rsp, 6, out, sizeof out);
  EXPECT_EQ(out[n - 1], 0x7E);
  EXPECT_NE(out[0], 0x7E);  // still HDLC: no opening flag
  ASSERT_EQ(diag_hdlc_disabled(), 1);
  const Bytes a = {0x7E, 0x7D, 1, 2, 3}, b(3000, 0x55);
  EXPECT_EQ(diag_frame_encode(a.data(), 5, out, sizeof out), 10u);
  EXPECT_EQ(Bytes(out, out + 10), hdr_frame(a));

  Bytes stream = hdr_frame(a);
  Bytes fb = hdr_frame(b);
  stream.insert(stream.end(), fb.begin(), fb.end());
  std::vector<Bytes> got;
  uint8_t buf[DIAG_RX_BUF_SIZE];
  diag_hdlc_decode_type d{};
  d.dest_ptr = buf;
  d.dest_size = sizeof buf;
  for (size_t cut : {size_t(3), size_t(8), size_t(1200)}) {  // split inside the length, payload, ...
    got.clear();
    size_t at = 0;
    while (at < stream.size()) {
      const size_t len = std::min(cut, stream.size() - at);
      d.src_ptr = stream.data() + at;
      d.src_idx = 0;
      d.src_size = (uint32_t)len;
      while (d.src_idx < d.src_size)
        if (diag_unframe_pkt(&d)) {
          got.emplace_back(buf, buf + d.dest_idx);
          d.dest_idx = 0;
        }
      at += len;
    }
    ASSERT_EQ(got.size(), 2u) << cut;
    EXPECT_EQ(got[0], a);
    EXPECT_EQ(got[1], b);
  }
  // Garbage: the first chunk opens the window, the next 501 bytes close it.
  Bytes junk(300, 0x11);
  for (int k = 0; k < 3 && diag_hdlc_disabled(); k++) {
    d.src_ptr = junk.data();
    d.src_idx = 0;
    d.src_size = (uint32_t)junk.size();
    EXPECT_EQ(diag_unframe_pkt(&d), 0);
  }
  EXPECT_EQ(diag_hdlc_disabled(), 0);
  EXPECT_EQ(diag_frame_encode(a.data(), 5, out, sizeof out), diag_hdlc_encode(a.data(), 5, buf, 64));
}

TEST(DiagDispatch, ErrorResponsesEchoTheRequest) {
  run([] {
    // Unknown plain command of 40 bytes: 0x13 and its first 16 bytes.
    Bytes unknown(40, 0x11);
    unknown[0] = 0xF3;
    auto pk = exchange(unknown);
    const Bytes *r = find(pk, DIAG_BAD_CMD_F);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->size(), 17u);
    EXPECT_TRUE(std::equal(r->begin() + 1, r->end(), unknown.begin()));
    // A subsystem request of 3 bytes: bad length with the 3 bytes.
    pk = exchange({0x4B, 18, 40});
    r = find(pk, DIAG_BAD_LEN_F);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(*r, (Bytes{0x15, 0x4B, 18, 40}));
    // Stress request whose length is not 8 + 16 N.
    pk = exchange({0x4B, 18, 6, 0, 1, 0, 0, 0, 0});
    r = find(pk, DIAG_BAD_LEN_F);
    ASSERT_NE(r, nullptr);
    // Preset 2 is refused (result byte 1).
    pk = exchange({0x4B, 18, 0x0C, 0x02, 2});
    r = find(pk, 0x4B);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(*r, (Bytes{0x4B, 18, 0x0C, 0x02, 2, 1}));
  });
}

TEST(DiagDispatch, VersionEchoAndF3Config) {
  run([] {
    auto pk = exchange({0x00});
    const Bytes *r = find(pk, 0x00);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->size(), 55u);
    // Echo of 10 bytes: 19-byte answer ending in 0.
    pk = exchange({0x4B, 18, 40, 0, 1, 2, 3, 4, 5, 6});
    r = find(pk, 0x4B);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->size(), 19u);
    EXPECT_EQ(r->back(), 0);
    EXPECT_EQ((*r)[12], 1);
    // F3 trace command: control 1, detail 0x28 gives save mask 0x05.
    pk = exchange({0x4B, 18, 0x0E, 0x02, 0, 0, 0, 0, 1, 0, 0, 0, 0x28, 0, 0, 0});
    r = find(pk, 0x4B);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(*r, (Bytes{0x4B, 18, 0x0E, 0x02, 0, 0, 0, 0}));
    EXPECT_EQ(f3_trace_save_mask(), 0x05u);
    EXPECT_EQ(f3_trace_settings_source(), 3u);
    pk = exchange({0x4B, 18, 0x0E, 0x02, 1, 0, 0, 0});
    r = find(pk, DIAG_BAD_PARM_F);
    ASSERT_NE(r, nullptr);
  });
}

uint32_t hashed_count(const std::vector<Bytes> &pk) {
  uint32_t n = 0;
  for (const Bytes &p : pk) n += !p.empty() && p[0] == 0x99;
  return n;
}

TEST(DiagMessages, MaskStartsAndStopsTheStream) {
  run([] {
    exchange(mask_all(0));
    MSG_HASH(7, MSG_LEGACY_HIGH, "masked %d", 1);
    zelt_sleep(30);
    EXPECT_EQ(hashed_count(take_packets()), 0u);

    exchange(mask_all(0x1F));
    MSG_HASH(7, MSG_LEGACY_HIGH, "widths %d %d %d", 5, 300, 70000);
    MSG_HASH(7, MSG_LEGACY_HIGH, "none");
    zelt_sleep(30);
    auto pk = take_packets();
    std::vector<Bytes> h;
    for (const Bytes &p : pk)
      if (p[0] == 0x99) h.push_back(p);
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0][2], 0x33);  // 3 arguments of 3 bytes
    EXPECT_EQ(h[0].size(), 18u + 9u);
    EXPECT_EQ(h[0][18 + 3], 300 & 0xFF);
    EXPECT_EQ(h[1].size(), 18u);
    EXPECT_EQ(h[0][16], msg_db_id[15]);
    uint32_t a0 = h[0][12] | h[0][13] << 8 | h[0][14] << 16 | (uint32_t)h[0][15] << 24;
    EXPECT_GE(a0, MSG_HASH_WINDOW_BASE + 8 * MSG_HASH_FIRST_SLOT);
    EXPECT_LT(a0, MSG_HASH_WINDOW_END);

    // Formatted messages carry their text and file.
    MSG_SPRINTF(7, MSG_LEGACY_HIGH, "formatted %d", 42);
    zelt_sleep(30);
    pk = take_packets();
    const Bytes *f = find(pk, 0x79);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char *>(f->data() + 20), "formatted 42");

    exchange(mask_all(0));
    MSG_HASH(7, MSG_LEGACY_HIGH, "off again");
    zelt_sleep(30);
    EXPECT_EQ(hashed_count(take_packets()), 0u);
  });
}

// A text message with more argument words than the F3 trace keeps: the
// packet carries all twelve, the trace entry nine.
TEST(DiagMessages, TextMessageCarriesEveryWordAndTheTraceNine) {
  run([] {
    exchange(mask_all(0x1F));
    diag_f3_trace_set(0x09, 0x01);  // save every message, with its arguments
    static const msg_const_type kTwelve = {__LINE__, 7, MSG_LEGACY_HIGH, "twelve words", "text_n.c"};
    msg_send_text_n(&kTwelve, 12, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 0xC0FFEEu);
    zelt_sleep(30);
    const auto pk = take_packets();
    const Bytes *t = nullptr;
    for (const Bytes &p : pk)
      if (p.size() > 20 + 48 && p[0] == 0x79 && !std::strcmp(reinterpret_cast<const char *>(p.data() + 20 + 48), "twelve words"))
        t = &p;
    ASSERT_NE(t, nullptr);
    EXPECT_EQ((*t)[2], 12);
    for (uint32_t i = 0; i < 12; i++) {
      uint32_t v;
      std::memcpy(&v, t->data() + 20 + 4 * i, 4);
      EXPECT_EQ(v, i < 11 ? i + 1 : 0xC0FFEEu) << i;
    }
    // The trace entry: marker, flags (argument count in bits 8-12), the
    // constant's address, then the argument bytes.
    uint32_t write = 0;
    uint8_t wrapped = 0;
    const uint8_t *buf = f3_trace_buffer(&write, &wrapped);
    ASSERT_NE(buf, nullptr);
    const auto addr = (uint32_t)(uintptr_t)&kTwelve;
    int found = 0;
    for (uint32_t off = 6; off + 4 <= F3_TRACE_BUF_SIZE; off++) {
      uint32_t a;
      std::memcpy(&a, buf + off, 4);
      if (a != addr) continue;
      const uint16_t flags = (uint16_t)(buf[off - 2] | buf[off - 1] << 8);
      EXPECT_EQ((flags >> 8) & 0x1F, 9u);
      found++;
    }
    EXPECT_EQ(found, 1);
    diag_f3_trace_set(0, 0);
  });
}

// The arguments of a hashed message packet (0x99), by its argument width.
std::vector<uint32_t> hashed_args(const Bytes &p) {
  std::vector<uint32_t> a;
  const uint32_t n = p[2] & 0x0F, w = p[2] >> 4;
  for (uint32_t i = 0; i < n && 18 + (i + 1) * w <= p.size(); i++) {
    uint32_t v = 0;
    for (uint32_t b = 0; b < w; b++) v |= (uint32_t)p[18 + i * w + b] << (8 * b);
    a.push_back(v);
  }
  return a;
}

// Once a second the memory report: the pool's four values with its size
// last, and the default heap's six with its total first.
TEST(DiagMessages, MemoryReportOnceASecond) {
  run([] {
    exchange(mask_all(0xFFFFFFFF));
    take_packets();
    // The report's timer is deferrable: it runs when something else wakes
    // the processor, here every 100 ms for 2.5 s.
    for (int i = 0; i < 25; i++) zelt_sleep(10);
    uint32_t size = 0;
    ASSERT_EQ(ymra_os_memGetInfo(YMRA_OS_MEM_INFO_SIZE, &size), 0u);
    mem_heap_stats st{};
    mem_heap_stats_get(mem_default_heap(), &st);
    uint32_t pools = 0, heaps = 0;
    for (const Bytes &p : take_packets()) {
      if (p.size() < 18 || p[0] != 0x99) continue;
      const std::vector<uint32_t> a = hashed_args(p);
      if (a.size() == 4 && a[3] == size) pools++;
      if (a.size() == 6 && a[0] == st.total_bytes && a[3] == a[0] - a[2]) heaps++;
    }
    EXPECT_GE(pools, 2u);
    EXPECT_LE(pools, 3u);
    EXPECT_EQ(heaps, pools);
  });
}

TEST(DiagStress, TasksFloodAndReportCompletion) {
  run([] {
    // Only the stress tasks' subsystem: the window below lasts 500 ms, and
    // with every subsystem on it catches the once-a-second memory report
    // whenever start-up time puts a report's second inside it.
    exchange(mask_all(0));
    exchange({0x7D, 4, 7, 0, 7, 0, 0, 0, 0x1F, 0, 0, 0});
    exchange({0x60, 1});  // event reporting on
    Bytes req = {0x4B, 18, 6, 0, 2, 0, 0, 0};
    for (int t = 0; t < 2; t++) {
      const uint8_t e[16] = {8, 0, 0, 0, 14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
      req.insert(req.end(), e, e + 16);
    }
    auto pk = exchange(req);
    zelt_sleep(50);  // 500 ms
    auto more = take_packets();
    pk.insert(pk.end(), more.begin(), more.end());
    const Bytes *echo = find(pk, 0x4B);
    ASSERT_NE(echo, nullptr);
    EXPECT_EQ(*echo, req);
    EXPECT_EQ(hashed_count(pk), 28u);  // 14 rotating packets per task, all hashed
    // The completion events go out with the event queue's stale timer.
    uint32_t done = 0;
    for (int t = 0; t < 300 && done < 2; t++) {
      zelt_sleep(10);
      auto later = take_packets();
      for (const auto &e : testsupport::diagcap::events_of(later)) done += e.id == 0x6D8;
    }
    for (const auto &e : testsupport::diagcap::events_of(pk)) done += e.id == 0x6D8;
    EXPECT_EQ(done, 2u);
  });
}

TEST(DiagDelayed, IdsCountAndWrap) {
  run([] {
    const uint16_t first = diagpkt_next_delayed_rsp_id();
    EXPECT_EQ(diagpkt_next_delayed_rsp_id(), first + 1);
    while (diagpkt_next_delayed_rsp_id() != 0xFFFF) {
    }
    EXPECT_EQ(diagpkt_next_delayed_rsp_id(), 0xFFFF);  // no wrap by default
    diagpkt_set_delayed_rsp_wrap(1);
    EXPECT_EQ(diagpkt_next_delayed_rsp_id(), 1);
    EXPECT_EQ(diagpkt_subsys_alloc_v2_delay(18, 0x206, 1, DIAGPKT_MAX_DELAYED_RSP + 1), nullptr);
    void *p = diagpkt_subsys_alloc_v2_delay(18, 0x206, 7, 16);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(diagpkt_subsys_get_delayed_rsp_id(p), 7);
    diagpkt_delay_commit(p);
  });
}

// Subsystem 50: the time, the wrap switch and the wrap count, which counts
// from the moment command 2 switches wrapping on.
TEST(DiagDelayed, Subsystem50TimeAndWrapCounting) {
  run([] {
    auto answer = [](uint8_t code) -> Bytes {
      const auto pk = exchange({0x4B, 50, code, 0});
      const Bytes *r = find(pk, 0x4B);
      return r ? *r : Bytes{};
    };
    auto u32 = [](const Bytes &b, size_t at) { return (uint32_t)(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | (uint32_t)b[at + 3] << 24); };
    const Bytes t0 = answer(0);
    ASSERT_EQ(t0.size(), 12u);
    zelt_sleep(50);
    const Bytes t1 = answer(0);
    ASSERT_EQ(t1.size(), 12u);
    const uint32_t ms0 = u32(t0, 4), ms1 = u32(t1, 4);
    EXPECT_GE(ms1 - ms0, 50u);
    EXPECT_LT(ms1 - ms0, 5000u);
    EXPECT_EQ(answer(1), (Bytes{0x4B, 50, 1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(answer(2), (Bytes{0x4B, 50, 2, 0, 0, 0, 0, 0}));
    EXPECT_EQ(answer(1), (Bytes{0x4B, 50, 1, 0, 1, 0, 0, 0}));
    while (diagpkt_next_delayed_rsp_id() != 0xFFFF) {
    }
    EXPECT_EQ(diagpkt_next_delayed_rsp_id(), 1);
    EXPECT_EQ(u32(answer(2), 4), 1u);
    EXPECT_EQ(answer(3), Bytes({0x4B, 50, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  });
}

// The legacy and extended log masks of equipment id 1, the equipment mask
// and last-item reads, and log on demand.
TEST(DiagLogMasks, LegacyExtendedAndReadsOfEquipmentOne) {
  run([] {
    auto answer = [](const Bytes &req) -> Bytes {
      const auto pk = exchange(req);
      const Bytes *r = find(pk, req[0]);
      if (!r) r = find(pk, DIAG_BAD_PARM_F);
      if (!r) r = find(pk, DIAG_BAD_LEN_F);
      return r ? *r : Bytes{};
    };
    log_service_set_state(1);
    // 0x5D with 3 items in one byte: the top three bits, msb first.
    EXPECT_EQ(answer({0x5D, 3, 0, 0xA0}), Bytes{0x5D});
    EXPECT_EQ(log_status(0x1000), 1);
    EXPECT_EQ(log_status(0x1001), 0);
    EXPECT_EQ(log_status(0x1002), 1);
    EXPECT_EQ(answer({0x5D, 3, 0}).at(0), DIAG_BAD_PARM_F);        // one mask byte short
    EXPECT_EQ(answer({0x5D, 3, 0, 0xA0, 0}).at(0), DIAG_BAD_PARM_F);  // one too many
    const Bytes valid = answer({0x5D, 0, 0});
    ASSERT_EQ(valid.size(), 3u + 3210 / 8 + 1);
    EXPECT_EQ(valid[1] | valid[2] << 8, 3211);
    // 0x0F: items 0-31 from the word, the rest of equipment 1 off.
    log_mask_set(0x1000 | 40, 1, 1, 1);
    EXPECT_EQ(answer({0x0F, 0x02, 0, 0, 0x80}), Bytes{0x0F});
    EXPECT_EQ(log_status(0x1001), 1);
    EXPECT_EQ(log_status(0x1000 | 31), 1);
    EXPECT_EQ(log_status(0x1000), 0);
    EXPECT_EQ(log_status(0x1000 | 40), 0);
    // 0x209: equipment 1's mask bytes (items 1 and 31 on).
    const Bytes m = answer({0x4B, 18, 0x09, 0x02, 1, 0, 0, 0, 1});
    ASSERT_EQ(m.size(), 11u + 3210 / 8);
    EXPECT_EQ(m[10], 0x02);
    EXPECT_EQ(m[13], 0x80);
    for (const Bytes &bad : {Bytes{0x4B, 18, 0x09, 0x02, 14, 0, 0, 0, 1}, Bytes{0x4B, 18, 0x09, 0x02, 1, 0, 0, 0, 2}})
      EXPECT_EQ(answer(bad).at(0), DIAG_BAD_PARM_F);
    // 0x20B: the sixteen last items.
    const Bytes last = answer({0x4B, 18, 0x0B, 0x02});
    ASSERT_EQ(last.size(), 69u);
    const uint32_t want[16] = {0, 3210, 0, 0, 0, 0, 0, 0, 0, 0, 906, 769, 0, 511, 0, 0};
    for (int e = 0; e < 16; e++) EXPECT_EQ(last[5 + 4 * e] | last[6 + 4 * e] << 8, (int)want[e]) << e;
    EXPECT_EQ(answer({0x78, 0x10, 0x10}), (Bytes{0x78, 0x10, 0x10, 1}));  // nothing registered on demand
    // 0x73 reads: the ranges, equipment 1's mask as the tool last sent it
    // (op 4: the 0x5D bits, items 0 and 2; 0x0F sets no record) and its
    // valid bits (op 2, none).
    const Bytes ranges = answer({0x73, 0, 0, 0, 1, 0, 0, 0});
    ASSERT_EQ(ranges.size(), 76u);
    EXPECT_EQ(ranges[12 + 4 * 13] | ranges[13 + 4 * 13] << 8, 511);
    const Bytes got = answer({0x73, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0});
    ASSERT_EQ(got.size(), 21u + 3210 / 8);
    EXPECT_EQ(got[16] | got[17] << 8, 3210);
    EXPECT_EQ(got[20], 0x05);
    const Bytes valid_bits = answer({0x73, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0});
    ASSERT_EQ(valid_bits.size(), 21u + 3210 / 8);
    EXPECT_EQ(valid_bits[20], 0);
    EXPECT_EQ(answer({0x73, 0, 0, 0, 4, 0, 0, 0, 14, 0, 0, 0}).at(0), DIAG_BAD_PARM_F);
  });
}

TEST(DiagRing, LimitsHolesAndDropCounting) {
  run([] {
    void *big = diagbuf_alloc(DIAGBUF_MAX_ALLOC, 0, DIAGBUF_KIND_MSG, 0, 0);
    ASSERT_NE(big, nullptr);
    diagbuf_shorten(big, 0);  // a hole the drain skips silently
    diagbuf_commit(big);
    EXPECT_EQ(diagbuf_alloc(DIAGBUF_MAX_ALLOC + 1, 0, DIAGBUF_KIND_MSG, 0, 0), nullptr);
    // Fill the ring with uncommitted records until allocation fails.
    uint32_t c0[4];
    diagbuf_counters(c0);
    std::vector<void *> held;
    while (void *p = diagbuf_alloc(4000, 0, DIAGBUF_KIND_MSG, 0, 0)) held.push_back(p);
    uint32_t c1[4];
    diagbuf_counters(c1);
    EXPECT_EQ(c1[1], c0[1] + 1);
    EXPECT_GT(DIAGBUF_SIZE - diagbuf_used(), 0u);
    for (void *p : held) diagbuf_shorten(p, 0);
    exchange({0x00});  // the drain now empties the ring
    EXPECT_EQ(diagbuf_used(), 0u);
    EXPECT_NE(diagbuf_alloc(DIAGBUF_MAX_ALLOC, 0, DIAGBUF_KIND_MSG, 0, 0), nullptr);
  });
}

MSG_HASH_DEF(kRetMsg, 7, MSG_LEGACY_HIGH, "recent error %d %d %d");

err_recent_entry_type recent_entry(const char *name, uint16_t line, uint32_t *written = nullptr,
                                   uint32_t *not_recorded = nullptr) {
  err_recent_entry_type t[ERR_RECENT_ENTRIES];
  err_recent_get(t, written, not_recorded);
  for (const err_recent_entry_type &e : t)
    if (e.count && e.line == line && std::memcmp(e.name, name, std::strlen(name)) == 0 &&
        (std::strlen(name) == ERR_RECENT_NAME_BYTES || e.name[std::strlen(name)] == 0))
      return e;
  return {};
}

// The recent-error table behind the message-and-return-code sender: names
// are the base name cut at the full stop and at 8 characters, counts stop
// at 255, a 21st pair finds no room, and the switch stops recording.
TEST(DiagMessages, RecentErrorTable) {
  run([] {
    // Stress type 14 goes through the same sender with its own location.
    Bytes req = {0x4B, 18, 6, 0, 1, 0, 0, 0, 14, 0, 0, 0, 2, 0, 0, 0};
    req.resize(req.size() + 8, 0);
    exchange(req);
    zelt_sleep(20);
    EXPECT_EQ(recent_entry("diagdiag", 2052).count, 2);

    diag_msg_send_ret(&kRetMsg, 1, 2, 3, "a/b\\c/errfile.cpp", 10);
    diag_msg_send_ret(&kRetMsg, 1, 2, 3, "errfile.h", 10);  // same name: no directory, no extension
    diag_msg_send_ret(&kRetMsg, 1, 2, 3, "errfile.h", 11);
    EXPECT_EQ(recent_entry("errfile", 10).count, 2);
    EXPECT_EQ(recent_entry("errfile", 11).count, 1);
    EXPECT_EQ(recent_entry("eightchr", 7).count, 0);
    diag_msg_send_ret(&kRetMsg, 1, 2, 3, "/x/eightcharsplus.c", 7);
    EXPECT_EQ(recent_entry("eightcha", 7).count, 1);  // kept by its first 8 characters

    uint32_t written = 0, lost = 0, lost0 = 0;
    recent_entry("", 0, &written, &lost0);
    for (int k = 0; k < 300; k++) diag_msg_send_ret(&kRetMsg, 1, 2, 3, "loop.c", 1);
    recent_entry("", 0, &written, &lost);
    EXPECT_EQ(recent_entry("loop", 1).count, 255);
    EXPECT_EQ(lost, lost0 + 45);

    // Fill the table: entries in use are diagdiag, errfile x2, eightcha, loop.
    const uint32_t used = written;
    EXPECT_EQ(used, 5u);
    for (uint16_t l = 100; l < 100 + ERR_RECENT_ENTRIES - used; l++)
      diag_msg_send_ret(&kRetMsg, 1, 2, 3, "fill.c", l);
    diag_msg_send_ret(&kRetMsg, 1, 2, 3, "extra.c", 1);  // the 21st pair
    recent_entry("", 0, &written, &lost);
    EXPECT_EQ(written, ERR_RECENT_ENTRIES);
    EXPECT_EQ(recent_entry("extra", 1).count, 0);
    EXPECT_EQ(lost, lost0 + 46);

    err_recent_set_recording(0);
    diag_msg_send_ret(&kRetMsg, 1, 2, 3, "errfile.c", 10);
    EXPECT_EQ(recent_entry("errfile", 10).count, 2);
    err_recent_set_recording(1);
    // Every entry knows its own position.
    err_recent_entry_type t[ERR_RECENT_ENTRIES];
    err_recent_get(t, nullptr, nullptr);
    for (uint32_t i = 0; i < ERR_RECENT_ENTRIES; i++) EXPECT_EQ(t[i].index, i);
  });
}

// Payload byte 28 of the alarm among pkts and what arrives within wait_ms
// (events wait for the event queue's stale timer, a second): the drop
// percentage, or -1.
int alarm_pct(std::vector<Bytes> pkts, int wait_ms = 1500) {
  for (int t = 0;; t += 10) {
    for (const auto &e : testsupport::diagcap::events_of(pkts)) {
      if (e.id != 0xA3A) continue;
      EXPECT_EQ(e.payload.size(), 36u);
      EXPECT_EQ(e.payload.back(), 1);  // the alarm's marker byte; flow reports carry 2
      return e.payload.size() > 28 ? e.payload[28] : -1;
    }
    if (t >= wait_ms) return -1;
    zelt_sleep(10);
    auto more = take_packets();
    pkts.insert(pkts.end(), more.begin(), more.end());
  }
}

// The drop-rate alarm: reported once the share of dropped records reaches
// 5 % and again only when it has grown by 5 more; a counter reset starts
// over. Only the fillers' subsystem (7) is let through: with every
// subsystem on, the once-a-second memory report now and then fell inside
// a count.
const Bytes kFillerMessagesOn = {0x7D, 4, 7, 0, 7, 0, 0, 0, 0x1F, 0, 0, 0};

TEST(DiagRing, DropRateAlarm) {
  run([] {
    exchange(kFillerMessagesOn);
    exchange({0x60, 1});
    exchange({0x4B, 18, 47, 0});  // message counters reset
    exchange({0x4B, 18, 43, 0});  // log counters reset
    for (int k = 0; k < 10; k++) MSG_HASH(7, MSG_LEGACY_HIGH, "alarm filler %d", k);
    // An oversized record is refused and counted as a dropped message (with
    // the messages off, its debug message stays home and counts nothing).
    exchange(mask_all(0));
    EXPECT_EQ(diagbuf_alloc(DIAGBUF_MAX_ALLOC + 1, 0, DIAGBUF_KIND_MSG, 0, 0), nullptr);
    EXPECT_EQ(alarm_pct(exchange({0x4B, 18, 48, 0})), 9);  // 1 drop in 11 records
    // No new drop: no new report, however often the idle slots run.
    exchange({0x00});
    exchange({0x00});
    EXPECT_EQ(alarm_pct(take_packets()), -1);
    // A second drop: 2 in 13 records (the first alarm's packet is one) is 15 %.
    diagbuf_alloc(DIAGBUF_MAX_ALLOC + 1, 0, DIAGBUF_KIND_MSG, 0, 0);
    EXPECT_EQ(alarm_pct(exchange({0x00})), 15);
    // A reset clears the last report: the next drop is reported afresh.
    // Queued events go out first, so that their packets count before it.
    event_q_send_now();
    zelt_sleep(20);
    exchange({0x4B, 18, 47, 0});
    exchange({0x00});
    exchange(kFillerMessagesOn);
    for (int k = 0; k < 4; k++) MSG_HASH(7, MSG_LEGACY_HIGH, "alarm filler %d", k);
    exchange(mask_all(0));
    diagbuf_alloc(DIAGBUF_MAX_ALLOC + 1, 0, DIAGBUF_KIND_MSG, 0, 0);
    EXPECT_EQ(alarm_pct(exchange({0x00})), 20);  // 1 drop in 5 records
  });
}

// A mask change is told to the tasks that follow the masks, 60 ms later,
// through the named start-up events; changes within the window are told
// once.
TEST(DiagMasks, ChangeNotifications) {
  run([] {
    const uint32_t ev0 = rcevt_getcount_name("diag:event_mask_change");
    const uint32_t msg0 = rcevt_getcount_name("diag:msg_mask_change");
    for (int i = 0; i < 1000 && !g_rx; i++) zelt_sleep(1);
    for (const Bytes &req : {Bytes{0x60, 1}, Bytes{0x82, 0, 0, 0, 8, 0, 0x0F}, mask_all(0x1F)}) {
      Bytes f = frame(req);
      g_rx(f.data(), (uint32_t)f.size());
    }
    zelt_sleep(3);  // 30 ms: inside the window
    EXPECT_EQ(rcevt_getcount_name("diag:event_mask_change"), ev0);
    zelt_sleep(10);
    EXPECT_EQ(rcevt_getcount_name("diag:event_mask_change"), ev0 + 1);
    EXPECT_EQ(rcevt_getcount_name("diag:msg_mask_change"), msg0 + 1);
  });
}

// Extended log records: the chain's head turns into the identifier prefix
// of one packet; a body given back takes its head with it; records of the
// largest size still fit.
TEST(DiagRing, ExtendedLogChain) {
  run([] {
    Bytes logs_on = {0x73, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0x60, 0x01, 0, 0};
    logs_on.resize(logs_on.size() + 352 / 8, 0xFF);  // equipment 1 items 0-351 on
    exchange(logs_on);
    const uint32_t id = 0x0A0B0C0D;
    EXPECT_EQ(log_alloc_ext(0x115F, 20, 2, &id), nullptr);
    EXPECT_EQ(log_alloc_ext(0x115F, 20, 1, nullptr), nullptr);
    auto *gone = static_cast<uint8_t *>(log_alloc_ext(0x115F, 20, 1, &id));
    ASSERT_NE(gone, nullptr);
    diagbuf_free_log(gone);
    auto *l = static_cast<uint8_t *>(log_alloc_ext(0x115F, 20, 1, &id));
    ASSERT_NE(l, nullptr);
    for (int k = 12; k < 20; k++) l[k] = (uint8_t)k;
    log_commit(l);
    auto *big = static_cast<uint8_t *>(log_alloc_ext(0x115F, 6156, 1, &id));
    ASSERT_NE(big, nullptr);
    log_commit(big);
    EXPECT_EQ(log_alloc_ext(0x115F, 6157, 1, &id), nullptr);
    auto pk = exchange({0x00});
    std::vector<Bytes> ext;
    for (const Bytes &p : pk)
      if (p[0] == 0x98) ext.push_back(p);
    ASSERT_EQ(ext.size(), 2u);
    EXPECT_EQ(Bytes(ext[0].begin(), ext[0].begin() + 8), (Bytes{0x98, 1, 1, 0, 0x0D, 0x0C, 0x0B, 0x0A}));
    EXPECT_EQ(ext[0].size(), 8u + 4 + 20);
    EXPECT_EQ(ext[0][8], 0x10);
    EXPECT_EQ(ext[0][8 + 4 + 19], 19);
    EXPECT_EQ(ext[1].size(), 8u + 4 + 6156);
  });
}

}  // namespace
