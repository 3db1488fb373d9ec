// The file-programming protocol driving the modem side through the
// engine, against a scripted modem that answers every request as a
// healthy modem does: each frame the host sends gets exactly one status
// byte, whatever number of modem steps stand behind it.
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "diag_xfp.h"
#include "diag_xfp_engine.h"
#include "diag_xfp_proto.h"
#include "xfp_frames.h"
#include "kernel_harness.h"

namespace {

using namespace xfp_frames;

std::vector<uint8_t> g_status;
std::vector<Bytes> g_requests;
size_t g_answered = 0;
int g_restarts = 0;


constexpr uint32_t kFd = 7;

// What a healthy modem answers to a request.
Bytes answer(const Bytes &q) {
  auto own = [](uint8_t cmd, Bytes tail) { return cat({{0x80, 0x37, cmd, 0, 0, 0, 0, 0, 0, 0, 0, 0}, tail}); };
  auto fs = [](uint8_t cmd, Bytes tail) { return cat({{0x4B, 0x13, cmd, 0}, tail}); };
  if (q[0] == 0x29) return {0x29, 1, 0};
  if (q[0] == 0x80) {
    if (q[2] == 6) return own(6, {1});
    if (q[2] == 4) return own(4, {0, 1});
    return own(q[2], {0});  // save, rebuild
  }
  switch (q[2]) {
    case 2: return fs(2, cat({le32(kFd), le32(0)}));
    case 5: return fs(5, cat({Bytes(q.begin() + 4, q.begin() + 12), le32((uint32_t)q.size() - 12), le32(0)}));
    case 0x30: return fs(0x30, cat({le16(1), le32(0)}));
    default: return fs(q[2], le32(0));  // close, unlink
  }
}

// Sends a frame and lets the modem answer until nothing more is asked.
Bytes frame(const Bytes &f) {
  const size_t before = g_status.size();
  if (xfp_frame_append(f.data(), (uint32_t)f.size())) xfp_process(1);
  while (g_answered < g_requests.size()) {
    const Bytes q = g_requests[g_answered++];
    const Bytes a = answer(q);
    xfp_engine_response(a.data(), (uint32_t)a.size());
  }
  return Bytes(g_status.begin() + (long)before, g_status.end());
}


// The protocol over the engine, reset once (its 0xA0 recorded).
void setup() {
  g_status.clear(), g_requests.clear(), g_answered = 0, g_restarts = 0;
  static const xfp_io io = {[](uint8_t c) { g_status.push_back(c); }, nullptr, xfp_prog_event};
  xfp_proto_setup(&io, nullptr);
  static const xfp_engine_hooks hooks = {
      [](uint8_t c) { g_status.push_back(c); },
      [](const void *r, uint16_t n) {
        g_requests.emplace_back(static_cast<const uint8_t *>(r), static_cast<const uint8_t *>(r) + n);
        return 0;
      },
      [] { g_restarts++; },
      nullptr,
  };
  xfp_engine_setup(&hooks);
  xfp_process(0);
}

TEST(XfpEngine, TransferSaveDeleteAndRebuildEachAnswerOnce) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    setup();
    ASSERT_EQ(g_status, Bytes{0xA0});

    Bytes data(20);
    for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(0x30 + i);
    // The first piece: image, switch, offline, open, write; one status.
    EXPECT_EQ(frame(cat({prog_header(18, 10, 8), Bytes(data.begin(), data.begin() + 4)})), Bytes{0xA0});
    EXPECT_EQ(g_requests.size(), 5u);
    const Bytes &w1 = g_requests.back();
    EXPECT_EQ(Bytes(w1.begin(), w1.begin() + 3), (Bytes{0x4B, 0x13, 0x05}));
    EXPECT_EQ(Bytes(w1.begin() + 4, w1.begin() + 12), cat({le32(kFd), le32(0)}));  // descriptor, offset
    EXPECT_EQ(Bytes(w1.begin() + 12, w1.end()), Bytes(data.begin(), data.begin() + 4));
    EXPECT_EQ(frame(Bytes(data.begin() + 4, data.end())), Bytes{0xA0});
    EXPECT_EQ(Bytes(g_requests.back().begin() + 8, g_requests.back().begin() + 12), le32(4));
    // The checksum: close and save with the data type's index.
    EXPECT_EQ(frame(le32(xfp_word_sum(data.data(), 20))), Bytes{0xA0});
    ASSERT_GE(g_requests.back().size(), 13u);
    EXPECT_EQ(g_requests.back()[2], 11);
    EXPECT_EQ(g_requests.back()[12], 2);  // data type 18
    EXPECT_EQ(frame(six(0x4131)), Bytes{0xA0});  // SKU: nothing on the modem
    const size_t asked = g_requests.size();
    EXPECT_EQ(frame(six(0x4133)), Bytes{0xA0});  // unlink and sync
    EXPECT_EQ(g_requests.size(), asked + 2);
    EXPECT_EQ(frame(le16(4)), Bytes{0xA0});      // rebuild
    EXPECT_EQ(g_restarts, 1);
    EXPECT_EQ(xfp_engine_busy(), 0);
  }));
}

TEST(XfpEngine, AWrongChecksumClosesWithoutSavingAndEndsTheProtocol) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    setup();
    EXPECT_EQ(frame(cat({prog_header(16, 2, 8), {1, 2, 3, 4}})), Bytes{0xA0});
    EXPECT_EQ(frame(le32(12345)), Bytes{XFP_RC_CLOSED});
    EXPECT_EQ(g_requests.back()[2], 3);  // a close, no save
    EXPECT_EQ(xfp_state(), 8);
    xfp_process(0);
    EXPECT_EQ(g_status.back(), 0xB0);
  }));
}

}  // namespace
