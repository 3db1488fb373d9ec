// An ACM function on the real controller driver and the controller model:
// a PC configures it, sets and reads the line coding, takes bulk writes off
// the IN endpoint (more than the ring holds at once is refused, not fatal),
// sends bulk OUT data into a read chain, and fetches an encapsulated
// response after its notification. Only the bus layer is a test double.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "acm_app.h"
#include "core_harness.h"
#include "hsu_dcd.h"
#include "hw/hw.h"
#include "hw/usb_dcd.h"
#include "tests/host_side.h"

#include "tests/bus_double.h"

#include "model_host.h"

namespace {

// Each case stands for a boot: the boot resets run before it.
using CdcModel = ktest::BootTest;

using acmtest::App;
using acmtest::g_app;

using Eps = modelhost::Device;
const auto host_read = modelhost::read_in;

// Enumerates and configures the ACM function; its endpoint addresses.
Eps configure_on_the_model() {
  g_app = App{};
  cdc_set_acm_app_init(acmtest::app_init);
  Eps eps = modelhost::enumerate(&acmtest::g_acm_config);
  if (!::testing::Test::HasFatalFailure()) {
    EXPECT_NE(g_app.ctx->in_pipe, nullptr);
  }
  return eps;
}

TEST_F(CdcModel, LineCodingAndBadLengthsOnTheControlEndpoint) {
  ASSERT_EQ(ktest::run_in_kernel([] {
              configure_on_the_model();
              if (HasFatalFailure()) return;
              uint8_t d[16] = {};
              uint32_t len = 0;
              ASSERT_EQ(host_control(0xA1, 0x21, 0, 0, 7, d, &len), 0);
              EXPECT_EQ(std::vector<uint8_t>(d, d + len), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 5}));
              uint8_t coding[7] = {0x00, 0xC2, 0x01, 0x00, 0, 0, 8};
              ASSERT_EQ(host_control(0x21, 0x20, 0, 0, 7, coding, &len), 0);
              ASSERT_EQ(host_control(0xA1, 0x21, 0, 0, 7, d, &len), 0);
              EXPECT_EQ(std::vector<uint8_t>(d, d + len), std::vector<uint8_t>(coding, coding + 7));
              EXPECT_EQ(host_control(0x21, 0x22, 3, 0, 0, nullptr, &len), 0);
              EXPECT_EQ(g_app.line_states, (std::vector<uint16_t>{3}));
              static uint8_t big[0x10000];
              EXPECT_EQ(host_control(0xA1, 0x21, 0, 0, 0xFFFF, big, &len), HW_USB_STALL);
              EXPECT_EQ(host_control(0x21, 0x20, 0, 0, 0xFFFF, big, &len), HW_USB_STALL);
              EXPECT_EQ(host_control(0x21, 0x22, 1, 9, 0, nullptr, &len), HW_USB_STALL);
              ASSERT_EQ(host_control(0xA1, 0x21, 0, 0, 7, d, &len), 0);
              EXPECT_EQ(len, 7u);
            }),
            0);
}

TEST_F(CdcModel, BulkWritesReachTheHostAndTheRingIsNeverOverrun) {
  ASSERT_EQ(ktest::run_in_kernel([] {
              const Eps eps = configure_on_the_model();
              if (HasFatalFailure()) return;
              cdc_ctx *ctx = g_app.ctx;
              std::vector<uint8_t> data(512);
              for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7);
              void *one[] = {data.data()};
              const uint32_t size[] = {512};
              int accepted = 0;
              while (accepted < 20 && cdc_write_multiple(ctx, one, size, 1, nullptr) == 0) accepted++;
              EXPECT_EQ(accepted, CDC_IN_RING_SLOTS / 2);
              for (int k = 0; k < accepted; k++) {
                SCOPED_TRACE(k);
                EXPECT_EQ(host_read(eps.in, 4096), data);  // a full packet, then the zero-length one
              }
              // Bulk IN raises no events: the finished writes are collected on request.
              EXPECT_TRUE(g_app.write_status.empty());
              ASSERT_EQ(cdc_handle_tx_completion(ctx), 0);
              EXPECT_EQ(g_app.write_status.size(), static_cast<size_t>(accepted));
              // A chain goes out as one transfer.
              void *three[] = {data.data(), data.data(), data.data()};
              const uint32_t sizes[] = {512, 512, 100};
              ASSERT_EQ(cdc_write_multiple(ctx, three, sizes, 3, nullptr), 0);
              const auto got = host_read(eps.in, 4096);
              ASSERT_EQ(cdc_handle_tx_completion(ctx), 0);
              ASSERT_EQ(got.size(), 1124u);
              EXPECT_TRUE(std::equal(data.begin(), data.begin() + 100, got.begin() + 1024));
              ASSERT_EQ(g_app.write_sizes.back(), (std::vector<uint32_t>{512, 512, 100}));
            }),
            0);
}

// A writer that waits on its last write asks the controller to report it:
// once the host has read that far, the completions of it and of the
// writes before it arrive without a poll. Both endings: a short packet,
// and a whole packet whose zero-length packet ends the transfer.
TEST_F(CdcModel, AWriteThatAsksForItsCompletionIsReportedWithoutAPoll) {
  ASSERT_EQ(ktest::run_in_kernel([] {
              const Eps eps = configure_on_the_model();
              if (HasFatalFailure()) return;
              cdc_ctx *ctx = g_app.ctx;
              std::vector<uint8_t> data(512, 0x5A);
              for (const uint32_t last : {100u, 512u}) {
                SCOPED_TRACE(last);
                g_app.write_status.clear();
                void *one[] = {data.data()};
                const uint32_t full[] = {512}, end[] = {last};
                ASSERT_EQ(cdc_write_multiple(ctx, one, full, 1, nullptr), 0);
                ASSERT_EQ(cdc_write_multiple(ctx, one, full, 1, nullptr), 0);
                ASSERT_EQ(cdc_write_multiple_notify(ctx, one, end, 1, nullptr), 0);
                EXPECT_EQ(host_read(eps.in, 4096).size(), 512u);
                EXPECT_EQ(host_read(eps.in, 4096).size(), 512u);
                pump();
                EXPECT_TRUE(g_app.write_status.empty());  // the plain writes wait for a poll
                EXPECT_EQ(host_read(eps.in, 4096).size(), last);
                pump();
                EXPECT_EQ(g_app.write_status.size(), 3u);
              }
            }),
            0);
}

TEST_F(CdcModel, BulkOutFillsAReadChain) {
  ASSERT_EQ(ktest::run_in_kernel([] {
              const Eps eps = configure_on_the_model();
              if (HasFatalFailure()) return;
              std::vector<uint8_t> a(512), b(512), sent(600);
              for (size_t i = 0; i < sent.size(); i++) sent[i] = static_cast<uint8_t>(i ^ 0x5A);
              void *bufs[] = {a.data(), b.data()};
              const uint32_t sizes[] = {512, 512};
              ASSERT_EQ(cdc_read_multiple(g_app.ctx, bufs, sizes, 2, nullptr), 0);
              EXPECT_EQ(hw_usb_host_out(eps.out, sent.data(), 600, 0), 600);
              pump();
              ASSERT_EQ(g_app.read_sizes.size(), 1u);
              EXPECT_EQ(g_app.read_sizes[0], (std::vector<uint32_t>{512, 88}));
              EXPECT_TRUE(std::equal(a.begin(), a.end(), sent.begin()));
              EXPECT_TRUE(std::equal(b.begin(), b.begin() + 88, sent.begin() + 512));
            }),
            0);
}

// A short packet finishes a read chain in part; the rest stays armed, and
// an abort (the host unconfigures) cancels it rather than losing track of it.
TEST_F(CdcModel, ReadChainFinishedInPartIsCancelledWhole) {
  ASSERT_EQ(ktest::run_in_kernel([] {
              const Eps eps = configure_on_the_model();
              if (HasFatalFailure()) return;
              std::vector<uint8_t> a(512), b(512), c(512), sent(100, 0x33);
              void *bufs[] = {a.data(), b.data(), c.data()};
              const uint32_t sizes[] = {512, 512, 512};
              ASSERT_EQ(cdc_read_multiple(g_app.ctx, bufs, sizes, 3, nullptr), 0);
              EXPECT_EQ(hw_usb_host_out(eps.out, sent.data(), 100, 0), 100);
              pump();
              ASSERT_EQ(g_app.read_sizes.size(), 1u);
              EXPECT_EQ(g_app.read_sizes[0], (std::vector<uint32_t>{100}));
              uint32_t len = 0;
              ASSERT_EQ(host_control(0x00, 9, 0, 0, 0, nullptr, &len), 0);
              ASSERT_EQ(g_app.read_status.size(), 2u);
              EXPECT_EQ(g_app.read_status[1], (std::vector<int8_t>{CDC_IO_CANCELLED, CDC_IO_CANCELLED}));
            }),
            0);
}

TEST_F(CdcModel, EncapsulatedCommandAndResponseWithNotification) {
  ASSERT_EQ(ktest::run_in_kernel([] {
              const Eps eps = configure_on_the_model();
              if (HasFatalFailure()) return;
              uint8_t cmd[6] = {'A', 'T', 'I', '\r', 0, 0};
              uint32_t len = 0;
              ASSERT_EQ(host_control(0x21, 0x00, 0, 0, 4, cmd, &len), 0);
              EXPECT_EQ(g_app.command, (std::vector<uint8_t>{'A', 'T', 'I', '\r'}));
              // A command without data still ends in a status stage, and EP0 goes on.
              EXPECT_EQ(host_control(0x21, 0x00, 0, 0, 0, nullptr, &len), 0);
              EXPECT_TRUE(g_app.command.empty());
              struct {
                uint32_t seq;
                uint8_t bytes[6];
              } rec{5, {'O', 'K', '\r', '\n', 0, 0}};
              ASSERT_EQ(hsu_cdc_fd_api_send_encap_response(g_app.ctx, &rec, 4), 0);
              EXPECT_EQ(host_read(eps.intr, 64), (std::vector<uint8_t>{0xA1, 1, 0, 0, 1, 0, 4, 0, 5, 0, 0, 0}));
              uint8_t d[64] = {};
              ASSERT_EQ(host_control(0xA1, 0x01, 0, 0, 64, d, &len), 0);
              EXPECT_EQ(std::vector<uint8_t>(d, d + len), (std::vector<uint8_t>{'O', 'K', '\r', '\n'}));
              ASSERT_EQ(g_app.response_done.size(), 1u);
              EXPECT_EQ(g_app.response_done[0], (std::pair<int, uint32_t>{CDC_IO_OK, 4}));
              ASSERT_EQ(host_control(0xA1, 0x01, 0, 0, 64, d, &len), 0);
              EXPECT_EQ(len, 0u);
              EXPECT_EQ(host_control(0xA1, 0x01, 0, 0, 0, d, &len), 0);
              ASSERT_EQ(host_control(0xA1, 0x21, 0, 0, 7, d, &len), 0);
              EXPECT_EQ(len, 7u);
            }),
            0);
}

TEST_F(CdcModel, UnconfiguringCancelsWritesAndThePendingResponse) {
  ASSERT_EQ(ktest::run_in_kernel([] {
              const Eps eps = configure_on_the_model();
              if (HasFatalFailure()) return;
              cdc_ctx *ctx = g_app.ctx;
              std::vector<uint8_t> data(300, 0x42);
              void *one[] = {data.data()};
              const uint32_t size[] = {300};
              for (int k = 0; k < 3; k++) ASSERT_EQ(cdc_write_multiple(ctx, one, size, 1, nullptr), 0);
              struct {
                uint32_t seq;
                uint8_t bytes[2];
              } rec{8, {'O', 'K'}};
              ASSERT_EQ(cdc_send_encap_response(ctx, &rec, 2), 0);
              uint32_t len = 0;
              ASSERT_EQ(host_control(0x00, 9, 0, 0, 0, nullptr, &len), 0);
              ASSERT_EQ(g_app.write_status.size(), 3u);
              for (const auto &st : g_app.write_status) EXPECT_EQ(st, (std::vector<int8_t>{CDC_IO_CANCELLED}));
              ASSERT_EQ(g_app.response_done.size(), 1u);
              EXPECT_EQ(g_app.response_done[0].first, CDC_IO_CANCELLED);
              // Configured again, the ring and the channel are whole.
              ASSERT_EQ(host_control(0x00, 9, 1, 0, 0, nullptr, &len), 0);
              int accepted = 0;
              while (accepted < 20 && cdc_write_multiple(ctx, one, size, 1, nullptr) == 0) accepted++;
              EXPECT_EQ(accepted, CDC_IN_RING_SLOTS / 2);
              ASSERT_EQ(cdc_send_encap_response(ctx, &rec, 2), 0);
              EXPECT_EQ(host_read(eps.intr, 64), (std::vector<uint8_t>{0xA1, 1, 0, 0, 1, 0, 4, 0, 8, 0, 0, 0}));
              EXPECT_EQ(host_read(eps.in, 4096), data);
            }),
            0);
}

// The network-connection and connection-speed notifications reach the host
// on the interrupt endpoint, addressed to the communication interface;
// each completion reports its status to its own callback (none registered:
// nothing is called); without an interrupt pipe nothing is sent.
TEST_F(CdcModel, NetworkConnectionAndSpeedNotifications) {
  ASSERT_EQ(ktest::run_in_kernel([] {
              const Eps eps = configure_on_the_model();
              if (HasFatalFailure()) return;
              cdc_ctx *ctx = g_app.ctx;
              static std::vector<std::pair<int, int>> sent;  // (slot, status)
              sent.clear();
              ctx->cbs.network_connection_sent = [](int st, void *) { sent.push_back({18, st}); };
              ctx->cbs.speed_change_sent = [](int st, void *) { sent.push_back({19, st}); };
              const uint8_t lo = ctx->desc->ifaces[0].number, hi = 0;
              ASSERT_EQ(ecm_notify_network_connection(ctx, 1), 0);
              EXPECT_EQ(host_read(eps.intr, 64), (std::vector<uint8_t>{0xA1, 0x00, 1, 0, lo, hi, 0, 0}));
              const uint32_t rates[2] = {0x01020304u, 150000u};
              ASSERT_EQ(ecm_notify_conn_speed_change(ctx, rates), 0);
              EXPECT_EQ(host_read(eps.intr, 64), (std::vector<uint8_t>{0xA1, 0x2A, 0, 0, lo, hi, 8, 0, 4, 3, 2, 1,
                                                                       0xF0, 0x49, 0x02, 0x00}));
              EXPECT_EQ(sent, (std::vector<std::pair<int, int>>{{18, CDC_IO_OK}, {19, CDC_IO_OK}}));

              ctx->cbs.network_connection_sent = nullptr;
              ASSERT_EQ(ecm_notify_network_connection(ctx, 0), 0);
              EXPECT_EQ(host_read(eps.intr, 64), (std::vector<uint8_t>{0xA1, 0x00, 0, 0, lo, hi, 0, 0}));
              EXPECT_EQ(sent.size(), 2u);

              fd_pipe_desc *intr = ctx->intr_pipe;
              ctx->intr_pipe = nullptr;
              EXPECT_EQ(ecm_notify_network_connection(ctx, 1), HSU_ENOPIPE);
              EXPECT_EQ(ecm_notify_conn_speed_change(ctx, rates), HSU_ENOPIPE);
              ctx->intr_pipe = intr;
              EXPECT_EQ(ecm_notify_conn_speed_change(ctx, nullptr), HSU_EINVAL);
              EXPECT_EQ(sent.size(), 2u);
              EXPECT_TRUE(host_read(eps.intr, 64).empty()) << "nothing was queued";
            }),
            0);
}

}  // namespace
