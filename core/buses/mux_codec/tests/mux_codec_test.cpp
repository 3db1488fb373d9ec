// The shared 27.010 codec: frames it builds, byte for byte, and what the
// decoder makes of good, broken and back-to-back frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mux_codec.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes encode(uint8_t dlci, int cr, uint8_t ctrl, const Bytes &info) {
  Bytes out(info.size() + MUX_FRAME_OVERHEAD);
  const size_t n = mux_frame_encode(out.data(), out.size(), dlci, cr, ctrl, info.data(), info.size());
  out.resize(n);
  return out;
}

TEST(MuxCodec, BuildsFramesByteForByte) {
  struct Case {
    const char *what;
    uint8_t dlci;
    int cr;
    uint8_t ctrl;
    Bytes info, want;
  } const cases[] = {
      {"UIH on DLCI 1, FCS over the header only", 1, 0, MUX_CTRL_UIH, {0x41, 0x42, 0x43},
       {0xF9, 0x05, 0xEF, 0x07, 0x41, 0x42, 0x43, 0xB2, 0xF9}},
      {"the host's SABM on DLCI 0", 0, 1, MUX_CTRL_SABM | MUX_PF, {}, {0xF9, 0x03, 0x3F, 0x01, 0x1C, 0xF9}},
      {"UA with C/R set, as the AT engine's multiplexer answers", 0, 1, MUX_CTRL_UA | MUX_PF, {},
       {0xF9, 0x03, 0x73, 0x01, 0xD7, 0xF9}},
  };
  for (const Case &c : cases) EXPECT_EQ(encode(c.dlci, c.cr, c.ctrl, c.info), c.want) << c.what;
  // 128 octets take the two-octet length 0x00 0x01.
  const Bytes big = encode(2, 0, MUX_CTRL_UIH, Bytes(128, 0x55));
  ASSERT_EQ(big.size(), 128u + MUX_FRAME_OVERHEAD);
  EXPECT_EQ(big[3], 0x00);
  EXPECT_EQ(big[4], 0x01);
  EXPECT_EQ(big[5 + 128], mux_fcs(big.data() + 1, 4));
  // A UI frame's FCS covers its information as well.
  const Bytes ui = encode(1, 0, MUX_CTRL_UI, {0x41});
  EXPECT_EQ(ui[5], mux_fcs(ui.data() + 1, 4));
  // Refusals: DLCI over 63, too long, no room.
  uint8_t small[8];
  EXPECT_EQ(mux_frame_encode(small, sizeof small, 64, 0, MUX_CTRL_UIH, nullptr, 0), 0u);
  EXPECT_EQ(mux_frame_encode(small, sizeof small, 1, 0, MUX_CTRL_UIH, small, 3), 0u);
  Bytes huge(MUX_MAX_INFO + 1 + MUX_FRAME_OVERHEAD);
  EXPECT_EQ(mux_frame_encode(huge.data(), huge.size(), 1, 0, MUX_CTRL_UIH, huge.data(), MUX_MAX_INFO + 1), 0u);
}

struct Decoded {
  std::vector<mux_frame_view> frames;
  std::vector<Bytes> infos;
};

Decoded feed(mux_decoder &d, const Bytes &in) {
  Decoded r;
  for (uint8_t b : in) {
    mux_frame_view v{};
    if (mux_decoder_feed(&d, b, &v)) {
      r.frames.push_back(v);
      r.infos.emplace_back(v.info, v.info + v.len);
    }
  }
  return r;
}

TEST(MuxCodec, DecoderTakesGoodFramesAndCountsEachKindOfBadOne) {
  uint8_t buf[64 + 5];
  const Bytes uih = encode(1, 1, MUX_CTRL_UIH, {'A', 'T', '\r'});
  const Bytes sabm = encode(0, 1, MUX_CTRL_SABM | MUX_PF, {});
  Bytes bad_fcs = uih;
  bad_fcs[7] ^= 0x01;
  Bytes no_ea = sabm;
  no_ea[1] &= 0xFE;
  no_ea[4] = mux_fcs(no_ea.data() + 1, 3);
  Bytes bad_ctrl = sabm;
  bad_ctrl[2] = 0x77;
  bad_ctrl[4] = mux_fcs(bad_ctrl.data() + 1, 3);
  Bytes no_close = sabm;
  no_close[5] = 0x00;
  struct Case {
    const char *what;
    Bytes in;
    size_t frames;
    int drop_kind;  // -1: none
  } const cases[] = {
      {"flags shared between frames", [&] {
         Bytes b = sabm;
         b.insert(b.end(), uih.begin() + 1, uih.end());
         return b;
       }(), 2, -1},
      {"noise and repeated flags before a frame", [&] {
         Bytes b{0x00, 0x12, 0xF9, 0xF9, 0xF9};
         b.insert(b.end(), uih.begin() + 1, uih.end());
         return b;
       }(), 1, -1},
      {"bad FCS", bad_fcs, 0, MUX_DROP_FCS},
      {"address without EA", no_ea, 0, MUX_DROP_ADDRESS},
      {"unknown control", bad_ctrl, 0, MUX_DROP_CONTROL},
      {"no closing flag", no_close, 0, MUX_DROP_FORM},
      {"information over the limit", encode(1, 1, MUX_CTRL_UIH, Bytes(65, 'x')), 0, MUX_DROP_LENGTH},
      {"bad frame, then a good one behind it", [&] {
         Bytes b = bad_fcs;
         b.insert(b.end(), sabm.begin(), sabm.end());
         return b;
       }(), 1, MUX_DROP_FCS},
  };
  for (const Case &c : cases) {
    mux_decoder d;
    mux_decoder_init(&d, buf, 64);
    const Decoded r = feed(d, c.in);
    EXPECT_EQ(r.frames.size(), c.frames) << c.what;
    EXPECT_EQ(mux_decoder_dropped(&d), c.drop_kind < 0 ? 0u : 1u) << c.what;
    if (c.drop_kind >= 0) {
      EXPECT_EQ(d.drops[c.drop_kind], 1u) << c.what;
    }
  }
  // Fields of a decoded frame, fed one octet at a time.
  mux_decoder d;
  mux_decoder_init(&d, buf, 64);
  const Decoded r = feed(d, uih);
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.frames[0].dlci, 1);
  EXPECT_EQ(r.frames[0].cr, 1);
  EXPECT_EQ(r.frames[0].ctrl, MUX_CTRL_UIH);
  EXPECT_EQ(r.infos[0], (Bytes{'A', 'T', '\r'}));
  const Decoded s = feed(d, sabm);
  ASSERT_EQ(s.frames.size(), 1u);
  EXPECT_EQ(s.frames[0].ctrl, MUX_CTRL_SABM);
  EXPECT_EQ(s.frames[0].pf, 1);
  EXPECT_EQ(s.frames[0].len, 0);
  // A decoder that wants an opening flag of each frame's own loses the
  // second of two frames sharing one.
  mux_decoder own;
  mux_decoder_init(&own, buf, 64);
  own.shared_flag = 0;
  Bytes shared = sabm;
  shared.insert(shared.end(), uih.begin() + 1, uih.end());
  EXPECT_EQ(feed(own, shared).frames.size(), 1u);
}

TEST(MuxCodec, TwoOctetLengthRoundTrip) {
  std::vector<uint8_t> buf(300 + 5);
  mux_decoder d;
  mux_decoder_init(&d, buf.data(), 300);
  Bytes info(200);
  for (size_t i = 0; i < info.size(); i++) info[i] = static_cast<uint8_t>(i == 17 ? 0xF9 : i);
  const Decoded r = feed(d, encode(3, 1, MUX_CTRL_UI, info));
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.infos[0], info);  // a flag octet inside the information is data
}

}  // namespace
