// The modem side of file programming against a scripted modem: each step
// is an event or an answer, with the request it must send, the result code
// and the status text it must show, and the state it must reach.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "diag_xfp.h"
#include "kernel_harness.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<Bytes> g_sent;
std::vector<uint8_t> g_results;
std::string g_status;
int g_restarts = 0;

int request(const void *r, uint16_t n) {
  g_sent.emplace_back(static_cast<const uint8_t *>(r), static_cast<const uint8_t *>(r) + n);
  return 0;
}
void result(uint8_t c) { g_results.push_back(c); }
void display(const uint8_t s[XFP_STATUS_BYTES]) { g_status.assign(reinterpret_cast<const char *>(s), strnlen(reinterpret_cast<const char *>(s), XFP_STATUS_TEXT_MAX)); }
void restart() { g_restarts++; }

Bytes le32(uint32_t v) { return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)}; }
Bytes cat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// The modem's own subsystem answer: 12 header bytes, then status (and more).
Bytes own(uint8_t cmd, Bytes tail) { return cat({0x80, 0x37, cmd, 0, 0, 0, 0, 0, 0, 0, 0, 0}, tail); }
Bytes fs(uint8_t cmd, Bytes tail) { return cat({0x4B, 0x13, cmd, 0}, tail); }

struct Step {
  uint32_t event;   // XFP_EV_RESPONSE: answer is the modem's answer
  Bytes answer;
  Bytes sent;       // the request's first bytes, {} for none
  int code;         // the result code, -1 for none
  const char *status;  // nullptr: not checked
  uint8_t state;
};

void play(const std::vector<Step> &steps) {
  for (size_t i = 0; i < steps.size(); i++) {
    const Step &s = steps[i];
    g_sent.clear();
    g_results.clear();
    CEFS_retry(s.event, s.answer.data(), (uint32_t)s.answer.size());
    if (s.sent.empty()) {
      EXPECT_TRUE(g_sent.empty()) << "step " << i;
    } else {
      ASSERT_EQ(1u, g_sent.size()) << "step " << i;
      EXPECT_EQ(s.sent, Bytes(g_sent[0].begin(), g_sent[0].begin() + std::min(g_sent[0].size(), s.sent.size())))
          << "step " << i;
    }
    if (s.code < 0) {
      EXPECT_TRUE(g_results.empty()) << "step " << i;
    } else {
      EXPECT_EQ(Bytes{(uint8_t)s.code}, Bytes(g_results.begin(), g_results.end())) << "step " << i;
    }
    if (s.status) {
      EXPECT_EQ(s.status, g_status) << "step " << i;
    }
    EXPECT_EQ(s.state, diag_xfp_state()) << "step " << i;
  }
}

constexpr uint32_t R = XFP_EV_RESPONSE;

TEST(DiagXfp, TransferSaveUnlinkRebuildAndTheirFailures) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    diag_xfp_init();
    const diag_xfp_hooks hooks{request, result, display, restart};
    diag_xfp_hooks_set(&hooks);
    diag_xfp_reset();
    const Bytes write_req = cat(fs(5, cat(le32(7), le32(0))), Bytes(64, 0xAB));
    diag_xfp_set_write(write_req.data(), (uint16_t)write_req.size());  // the block the protocol prepared
    diag_xfp_set_selector(18);
    play({
        // Out of turn: no image asked yet.
        {XFP_EV_OPEN, {}, {}, XFP_RC_BAD_STATE, nullptr, 0},
        {XFP_EV_CLOSE_SAVE, {}, {}, XFP_RC_INDEX_OR_STATE, nullptr, 0},
        {5, {}, {}, XFP_RC_OPEN_FAILED, nullptr, 0},  // an event nobody handles
        // Image (one retry), switch, offline.
        {XFP_EV_GET_IMAGE, {}, {0x80, 0x37, 6, 0}, -1, nullptr, 1},
        {R, own(6, {0}), {0x80, 0x37, 6, 0}, -1, "CEFS_retry", 1},
        {R, own(6, {1}), {0x80, 0x37, 4, 0}, -1, "CEFS_OK", 2},
        {R, own(4, {0, 1}), {0x29, 1, 0}, XFP_RC_SWITCHED, "G_FWSWTCH: 1", 3},
        {R, {0x29, 1, 0}, {}, XFP_RC_DONE, "Vexa_OFFLINE", 4},
        {XFP_EV_GET_IMAGE, {}, {}, XFP_RC_BAD_STATE, nullptr, 4},
        // Open, write, close and save with selector 18 (index 2).
        {XFP_EV_OPEN, {}, {0x4B, 0x13, 2, 0, 0x65, 2, 0, 0, 0x24, 1, 0, 0, 'G', 'I', 'A', 'X', 0}, -1, nullptr, 5},
        {R, fs(2, cat(le32(7), le32(0))), {}, -1, "CNV_OPEND ", 4},
        {XFP_EV_WRITE, {}, write_req, -1, nullptr, 6},
        {R, fs(5, cat(cat(le32(7), le32(0)), cat(le32(64), le32(0)))), {}, XFP_RC_DONE, nullptr, 4},
        {XFP_EV_CLOSE_SAVE, {}, cat({0x4B, 0x13, 3, 0}, le32(7)), -1, nullptr, 8},
        {R, fs(3, le32(0)), {0x80, 0x37, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, -1, "CNV_IDX2", 9},
        {R, own(11, {0}), {}, XFP_RC_DONE, "CNV_SAVED", 4},
        // A failed open stays waiting; the host decides.
        {XFP_EV_OPEN, {}, {0x4B, 0x13, 2, 0}, -1, nullptr, 5},
        {R, fs(2, cat(le32(0xFFFFFFFF), le32(28))), {}, XFP_RC_OPEN_FAILED, "CNV_OP_ER ", 5},
        {R, {0x13, 0x4B}, {}, -1, "BAD_CMD ", 5},
    });
    diag_xfp_reset();
    diag_xfp_set_selector(21);
    // Straight to state 4 again, then unlink (missing, then present and
    // synced), a wrong selector, a rebuild that restarts.
    play({
        {XFP_EV_GET_IMAGE, {}, {0x80}, -1, nullptr, 1},
        {R, own(6, {1}), {0x80}, -1, nullptr, 2},
        {R, own(4, {0, 0}), {0x29}, XFP_RC_SWITCHED, nullptr, 3},
        {R, {0x29, 1, 0}, {}, XFP_RC_DONE, nullptr, 4},
        {XFP_EV_UNLINK, {}, {0x4B, 0x13, 8, 0, 'G', 'I', 'A', 'X', 0}, -1, nullptr, 10},
        {R, fs(8, le32(2)), {}, XFP_RC_DONE, "CNV_NOT_EXIST", 4},
        {XFP_EV_UNLINK, {}, {0x4B, 0x13, 8, 0}, -1, nullptr, 10},
        {R, fs(8, le32(0)), {0x4B, 0x13, 0x30, 0, 0, 0, 'G', 'I', 'A', 'X', 0}, -1, "CNV_UNLINK_OK", 10},
        {R, fs(0x30, cat({0, 0}, le32(0))), {}, XFP_RC_DONE, "SYNC_OK", 4},
        {XFP_EV_CLOSE_SAVE, {}, {0x4B, 0x13, 3, 0}, -1, nullptr, 8},
        {R, fs(3, le32(0)), {}, XFP_RC_INDEX_OR_STATE, "CNV_IDX_ERR", 8},
    });
    diag_xfp_reset();
    play({
        {XFP_EV_GET_IMAGE, {}, {0x80}, -1, nullptr, 1},
        {R, own(6, {1}), {0x80}, -1, nullptr, 2},
        {R, own(4, {0, 0}), {0x29}, XFP_RC_SWITCHED, nullptr, 3},
        {R, {0x13, 0x29}, {}, XFP_RC_MODE_OR_WRITE_FAILED, "CHNG_MODE_ERR", 3},
        {R, {0x29, 1, 0}, {}, XFP_RC_DONE, nullptr, 4},
    });
    diag_xfp_set_rebuild_option(1, 5);
    play({{XFP_EV_REBUILD, {}, {0x80, 0x37, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}, -1, nullptr, 11},
          {R, own(12, {0}), {}, XFP_RC_DONE, "SYS_REBOOT", 0}});
    EXPECT_EQ(1, g_restarts);
    // No image after all the retries.
    diag_xfp_reset();
    std::vector<Step> none = {{XFP_EV_GET_IMAGE, {}, {0x80}, -1, nullptr, 1}};
    for (uint32_t i = 0; i < XFP_IMAGE_RETRIES; i++) none.push_back({R, own(6, {0}), {0x80}, -1, "CEFS_retry", 1});
    none.push_back({R, own(6, {0}), {}, XFP_RC_NO_IMAGE, "NO_CEFS_ERR", 1});
    play(none);
  }));
}

}  // namespace
