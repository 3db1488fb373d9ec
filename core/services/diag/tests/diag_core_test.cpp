// The diagnostic service inside a booted in-process image, with the port
// replaced by a capture port: requests go in framed, responses and trace
// come out framed and are decoded here.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "diag.h"
#include "in_process_image.h"
#include "msg.h"
#include "zelt.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::mutex g_out_lock;
Bytes g_out;
diagcomm_rx_cb g_rx = nullptr;

int cap_open(diagcomm_rx_cb rx) {
  g_rx = rx;
  return 0;
}
uint32_t cap_tx(const uint8_t *d, uint32_t n) {
  std::lock_guard<std::mutex> g(g_out_lock);
  g_out.insert(g_out.end(), d, d + n);
  return n;
}
uint32_t cap_room() { return 1u << 20; }
int cap_connected() { return 1; }
void cap_close() {}
const diagcomm_port_ops kCapture = {cap_open, cap_tx, cap_room, cap_connected, cap_close};

// Registered before the image boots: the diagnostic task opens it.
struct InstallPort {
  InstallPort() { diagcomm_port_set(&kCapture); }
} const g_install;

Bytes frame(const Bytes &p) {
  Bytes out(diag_hdlc_bound((uint32_t)p.size()));
  out.resize(diag_hdlc_encode(p.data(), (uint32_t)p.size(), out.data(), (uint32_t)out.size()));
  return out;
}

// Decodes every whole frame captured so far (and forgets them).
std::vector<Bytes> take_packets() {
  Bytes raw;
  {
    std::lock_guard<std::mutex> g(g_out_lock);
    raw.swap(g_out);
  }
  std::vector<Bytes> pkts;
  uint8_t buf[DIAG_RX_BUF_SIZE];
  diag_hdlc_decode_type d{};
  d.src_ptr = raw.data();
  d.src_size = (uint32_t)raw.size();
  d.dest_ptr = buf;
  d.dest_size = sizeof buf;
  while (d.src_idx < d.src_size)
    if (diag_unframe_pkt(&d)) {
      pkts.emplace_back(buf, buf + d.dest_idx);
      d.dest_idx = 0;
    }
  return pkts;
}

// Sends a request and collects what comes out in the next 20 ms.
std::vector<Bytes> exchange(const Bytes &req) {
  // The port opens once the port map has assigned it.
  for (int i = 0; i < 1000 && !g_rx; i++) zelt_sleep(1);
  take_packets();
  Bytes f = frame(req);
  g_rx(f.data(), (uint32_t)f.size());
  zelt_sleep(20);
  return take_packets();
}

const Bytes *find(const std::vector<Bytes> &pkts, uint8_t code) {
  for (const Bytes &p : pkts)
    if (!p.empty() && p[0] == code) return &p;
  return nullptr;
}

Bytes mask_all(uint32_t m) {
  return {0x7D, 4, 0, 0, (uint8_t)m, (uint8_t)(m >> 8), (uint8_t)(m >> 16), (uint8_t)(m >> 24)};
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

TEST(DiagStress, TasksFloodAndReportCompletion) {
  run([] {
    exchange(mask_all(0x1F));
    exchange({0x60, 1});  // event reporting on
    Bytes req = {0x4B, 18, 6, 0, 2, 0, 0, 0};
    for (int t = 0; t < 2; t++) {
      const uint8_t e[16] = {8, 0, 0, 0, 14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
      req.insert(req.end(), e, e + 16);
    }
    auto pk = exchange(req);
    zelt_sleep(50);
    auto more = take_packets();
    pk.insert(pk.end(), more.begin(), more.end());
    const Bytes *echo = find(pk, 0x4B);
    ASSERT_NE(echo, nullptr);
    EXPECT_EQ(*echo, req);
    EXPECT_EQ(hashed_count(pk), 28u);  // 14 rotating packets per task, all hashed
    uint32_t done = 0;
    for (const Bytes &p : pk)
      if (p[0] == 0x60 && p.size() >= 5 && ((p[3] | p[4] << 8) & 0xFFF) == 0x6D8) done++;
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

}  // namespace
