// Control messages to the modem: byte layouts of each kind, aggregation
// into 4,096-byte transmits, refused transmits kept and resent in order.
#include <gtest/gtest.h>

#include <vector>

#include "diagcomm_ctrl.h"
#include "ipc_router_wire.h"
#include "kernel_harness.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Wire {
  std::vector<Bytes> sent;
  bool refuse = false;
};
int32_t tx(void *ctx, const uint8_t *d, uint32_t n) {
  auto *w = static_cast<Wire *>(ctx);
  if (w->refuse) return -19;
  w->sent.emplace_back(d, d + n);
  return static_cast<int32_t>(n);
}

// Splits a transmit into its messages: {id, body}.
std::vector<std::pair<uint32_t, Bytes>> messages(const Bytes &b) {
  std::vector<std::pair<uint32_t, Bytes>> out;
  for (size_t k = 0; k + 8 <= b.size();) {
    const uint32_t len = ipcr_le32(&b[k + 4]);
    out.push_back({ipcr_le32(&b[k]), Bytes(b.begin() + k + 8, b.begin() + k + 8 + len)});
    k += 8 + len;
  }
  return out;
}

TEST(DiagcommCtrl, MessageLayoutsWithAndWithoutPresets) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    Wire w;
    diagcomm_ctrl_port p;
    diagcomm_ctrl_init(&p, tx, &w);
    ASSERT_EQ(14, diagcomm_ctrl_send_feature_mask(&p));
    const uint8_t log[2] = {0x10, 0x02};
    const uint8_t ev[3] = {1, 2, 3};
    const uint32_t msg[2] = {0x1F, 0x3};
    ASSERT_GT(diagcomm_ctrl_send_log_mask(&p, 1, 1, DIAG_CTRL_MASK_VALID, 1, 9, log, 0), 0);
    EXPECT_EQ(0, diagcomm_ctrl_send_log_mask(&p, 1, 1, DIAG_CTRL_MASK_VALID, 2, 0, log, 0));  // last item 0
    ASSERT_GT(diagcomm_ctrl_send_log_mask(&p, 1, 1, DIAG_CTRL_MASK_ALL_ENABLED, 5, 9, log, 0), 0);
    ASSERT_GT(diagcomm_ctrl_send_event_mask(&p, 1, 1, DIAG_CTRL_MASK_VALID, ev, 3, 0), 0);
    ASSERT_GT(diagcomm_ctrl_send_msg_mask(&p, 1, 1, DIAG_CTRL_MASK_VALID, 500, 501, msg, 0), 0);
    ASSERT_GT(diagcomm_ctrl_send_msg_mask(&p, 1, 1, DIAG_CTRL_MASK_ALL_ENABLED, 0, 0, nullptr, 0), 0);
    ASSERT_GT(diagcomm_ctrl_send_msg_mask(&p, 1, 1, DIAG_CTRL_MASK_ALL_DISABLED, 0, 0, nullptr, 1), 0);
    ASSERT_EQ(2u, w.sent.size());  // the feature mask at once, the rest in one transmit
    EXPECT_EQ(Bytes({8, 0, 0, 0, 6, 0, 0, 0, 2, 0, 0, 0, 0x77, 0x28}), w.sent[0]);
    const auto m = messages(w.sent[1]);
    ASSERT_EQ(6u, m.size());
    EXPECT_EQ(9u, m[0].first);
    EXPECT_EQ(Bytes({1, 3, 1, 9, 0, 0, 0, 2, 0, 0, 0, 0x10, 0x02}), m[0].second);
    EXPECT_EQ(Bytes({1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0}), m[1].second);  // status 2: no mask, id 0
    EXPECT_EQ(10u, m[2].first);
    EXPECT_EQ(Bytes({1, 3, 1, 3, 0, 0, 0, 1, 2, 3}), m[2].second);
    EXPECT_EQ(11u, m[3].first);
    EXPECT_EQ(Bytes({1, 3, 1, 0xF4, 1, 0xF5, 1, 2, 0, 0, 0, 0x1F, 0, 0, 0, 3, 0, 0, 0}), m[3].second);
    EXPECT_EQ(11u + 4, m[4].second.size());  // status 2: exactly one word
    EXPECT_EQ(Bytes({1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}), m[5].second);  // status 1: none
    // The modem advertises presets: the forms with preset follow.
    const uint8_t remote[2] = {0x20, 0};
    diagcomm_ctrl_set_remote_features(&p, remote, 2);
    ASSERT_GT(diagcomm_ctrl_send_event_mask(&p, 1, 1, DIAG_CTRL_MASK_ALL_DISABLED, nullptr, 0, 1), 0);
    const auto e = messages(w.sent.back());
    ASSERT_EQ(1u, e.size());
    EXPECT_EQ(15u, e[0].first);
    EXPECT_EQ(Bytes({1, 1, 1, 0, 0, 0, 0, 0}), e[0].second);
    // Stream or preset other than 1 is refused, nothing queued.
    EXPECT_EQ(DIAGCOMM_CTRL_EPARAM, diagcomm_ctrl_send_log_mask(&p, 2, 1, DIAG_CTRL_MASK_ALL_ENABLED, 0, 0, nullptr, 1));
    EXPECT_EQ(DIAGCOMM_CTRL_EPARAM, diagcomm_ctrl_send_event_mask(&p, 1, 3, DIAG_CTRL_MASK_ALL_ENABLED, nullptr, 0, 1));
    EXPECT_EQ(DIAGCOMM_CTRL_EPARAM, diagcomm_ctrl_send_preset_switch(&p, 2));
    EXPECT_EQ(3u, w.sent.size());
  }));
}

TEST(DiagcommCtrl, AggregationSplitsAtTheBufferAndRetriesInOrder) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    Wire w;
    diagcomm_ctrl_port p;
    diagcomm_ctrl_init(&p, tx, &w);
    std::vector<uint8_t> big(3000 / 8 * 8, 0xAA);
    const uint32_t last = (uint32_t)big.size() * 8 - 8;  // (last / 8) + 1 bytes
    ASSERT_GT(diagcomm_ctrl_send_log_mask(&p, 1, 1, DIAG_CTRL_MASK_VALID, 1, last, big.data(), 0), 0);
    ASSERT_GT(diagcomm_ctrl_send_log_mask(&p, 1, 1, DIAG_CTRL_MASK_VALID, 2, last, big.data(), 0), 0);
    ASSERT_EQ(1u, w.sent.size());  // the first went out before the second could not fit
    int sent = 0;
    EXPECT_EQ(0, diagcomm_ctrl_send_mult_pkt(&p, nullptr, 0, nullptr, 0, 1, &sent));
    EXPECT_EQ(1, sent);
    ASSERT_EQ(2u, w.sent.size());
    EXPECT_EQ(1, messages(w.sent[0])[0].second[2]);
    EXPECT_EQ(2, messages(w.sent[1])[0].second[2]);
    // Refused transmits are kept; later ones queue behind them.
    w.refuse = true;
    diagcomm_ctrl_send_preset_switch(&p, 1);
    w.refuse = false;
    diagcomm_ctrl_send_event_mask(&p, 1, 1, DIAG_CTRL_MASK_ALL_ENABLED, nullptr, 0, 1);
    EXPECT_EQ(2u, diagcomm_ctrl_retry_count(&p));
    EXPECT_EQ(2u, w.sent.size());
    EXPECT_EQ(0u, diagcomm_ctrl_resend(&p));
    ASSERT_EQ(4u, w.sent.size());
    EXPECT_EQ(13u, messages(w.sent[2])[0].first);
    EXPECT_EQ(10u, messages(w.sent[3])[0].first);
    // A message larger than the buffer is refused.
    std::vector<uint8_t> huge(4100, 1);
    EXPECT_EQ(DIAGCOMM_CTRL_ETOOBIG, diagcomm_ctrl_send_event_mask(&p, 1, 1, DIAG_CTRL_MASK_VALID, huge.data(),
                                                                   (uint32_t)huge.size(), 1));
    diagcomm_ctrl_deinit(&p);
  }));
}

}  // namespace
