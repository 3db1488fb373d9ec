// An ACM function on a started stack whose controller driver is a test
// double: its descriptors in the configuration, its class requests as a
// host sends them, bulk write and read chains, and the encapsulated
// command/response channel with its RESPONSE_AVAILABLE notification.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "cdc_fd.h"
#include "acm_app.h"
#include "core_harness.h"

namespace {

// Each case stands for a boot: the boot resets run before it.
using CdcAcm = ktest::BootTest;

using acmtest::App;
using acmtest::g_acm_config;
using acmtest::g_app;
using usbtest::Answer;
using usbtest::control;
using usbtest::g_dcd;
using usbtest::le16;

constexpr uint8_t kDevIn = 0x80;
constexpr uint8_t kClassOut = 0x21;
constexpr uint8_t kClassIn = 0xA1;

// Runs body on a stack whose one function is the ACM function the app
// describes, configured by the host unless told otherwise.
void with_acm(const App &app, const std::function<void()> &body, bool configure = true) {
  g_app = app;
  cdc_set_acm_app_init(acmtest::app_init);
  usbtest::in_stack(
      [&] {
        ASSERT_NE(g_app.ctx, nullptr);
        if (configure) {
          ASSERT_EQ(control(0x00, 9, 1, 0, 0).rc, 0);
        }
        body();
      },
      [](device_params_t &p) { p.config_param = &g_acm_config; });
}

// The configuration descriptor split into its descriptors.
std::vector<std::vector<uint8_t>> config_descriptors() {
  const Answer a = control(kDevIn, 6, 0x0200, 0, 0xFFFF);
  std::vector<std::vector<uint8_t>> out;
  for (size_t at = 0; at + 1 < a.data.size() && a.data[at] != 0; at += a.data[at])
    out.emplace_back(a.data.begin() + static_cast<long>(at), a.data.begin() + static_cast<long>(at + a.data[at]));
  return out;
}

std::string string_at(uint8_t index) {
  const Answer s = control(kDevIn, 6, static_cast<uint16_t>(0x0300 | index), 0x0409, 255);
  std::string t;
  for (size_t i = 2; i + 1 < s.data.size(); i += 2) t += static_cast<char>(s.data[i]);
  return t;
}

TEST_F(CdcAcm, TwoInterfaceFunctionHasAssociationFunctionalDescriptorsAndDataInterface) {
  with_acm(App{}, [] {
    const auto d = config_descriptors();
    std::vector<uint8_t> types;
    for (const auto &x : d) types.push_back(x[1]);
    // config, IAD, comm interface, header, ACM, call management, union,
    // interrupt endpoint, data interface, bulk IN, bulk OUT
    EXPECT_EQ(types, (std::vector<uint8_t>{2, 0x0B, 4, 0x24, 0x24, 0x24, 0x24, 5, 4, 5, 5}));
    ASSERT_EQ(d.size(), 11u);
    EXPECT_EQ(d[0][4], 2);  // two interfaces
    EXPECT_EQ(d[1], (std::vector<uint8_t>{8, 0x0B, 0, 2, 2, 0, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(d[2].begin() + 2, d[2].begin() + 8), (std::vector<uint8_t>{0, 0, 1, 2, 2, 1}));
    EXPECT_EQ(string_at(d[2][8]), "MODEM");
    EXPECT_EQ(d[3], (std::vector<uint8_t>{5, 0x24, 0x00, 0x10, 0x01}));
    EXPECT_EQ(d[4], (std::vector<uint8_t>{4, 0x24, 0x02, 0x02}));        // capability bits 0-3
    EXPECT_EQ(d[5], (std::vector<uint8_t>{5, 0x24, 0x01, 0x03, 1}));     // bits 4-5, data interface 1
    EXPECT_EQ(d[6], (std::vector<uint8_t>{5, 0x24, 0x06, 0, 1}));
    EXPECT_EQ(d[7][3], PIPE_INTR);
    EXPECT_TRUE(d[7][2] & 0x80);
    EXPECT_EQ(le16(d[7], 4), 64);
    EXPECT_EQ(std::vector<uint8_t>(d[8].begin() + 2, d[8].begin() + 8), (std::vector<uint8_t>{1, 0, 2, 10, 0, 0}));
    EXPECT_EQ(string_at(d[8][8]), "MODEM data");
    EXPECT_EQ(le16(d[9], 4), 512);
    EXPECT_TRUE(d[9][2] & 0x80);
    EXPECT_FALSE(d[10][2] & 0x80);
  });
}

TEST_F(CdcAcm, VendorSingleInterfaceTakesTheLayersClassAndDropsFunctionalDescriptors) {
  App app;
  app.flags = CDC_INIT_SINGLE_IFACE | CDC_INIT_VENDOR_SPECIFIC | CDC_INIT_NO_CLASS_DESC;
  app.subclass = 0xFF;
  app.protocol = 0xFE;
  with_acm(app, [] {
    const auto d = config_descriptors();
    ASSERT_EQ(d.size(), 5u);  // config, interface, three endpoints
    EXPECT_EQ(std::vector<uint8_t>(d[1].begin() + 2, d[1].begin() + 8),
              (std::vector<uint8_t>{0, 0, 3, 0xFF, 0xFF, 0xFE}));
    EXPECT_EQ(string_at(d[1][8]), "MODEM data");
    EXPECT_EQ(d[2][3], PIPE_INTR);
    EXPECT_EQ(d[3][3], PIPE_BULK);
    EXPECT_EQ(d[4][3], PIPE_BULK);
  });
}

TEST_F(CdcAcm, ClassRequestsAreServedOrStalled) {
  with_acm(App{}, [] {
    struct Case {
      const char *name;
      uint8_t type, req;
      uint16_t value, index, length;
      std::vector<uint8_t> out;
      bool stalls;
      std::vector<uint8_t> reply;
    };
    const std::vector<uint8_t> coding = {0x00, 0xC2, 0x01, 0x00, 0, 0, 8};  // 115200 8N1
    const Case cases[] = {
        {"line coding before any set", kClassIn, 0x21, 0, 0, 7, {}, false, {0, 0, 0, 0, 0, 0, 5}},
        {"get line coding, wLength 8", kClassIn, 0x21, 0, 0, 8, {}, true, {}},
        {"get line coding, wLength 0xFFFF", kClassIn, 0x21, 0, 0, 0xFFFF, {}, true, {}},
        {"set line coding, wLength 0xFFFF", kClassOut, 0x20, 0, 0, 0xFFFF, {}, true, {}},
        {"set line coding, short data stage", kClassOut, 0x20, 0, 0, 7, {1, 2, 3}, true, {}},
        {"set line coding", kClassOut, 0x20, 0, 0, 7, coding, false, {}},
        {"line coding as set", kClassIn, 0x21, 0, 0, 7, {}, false, coding},
        {"control line state DTR|RTS", kClassOut, 0x22, 3, 0, 0, {}, false, {}},
        {"control line state, missing interface", kClassOut, 0x22, 1, 5, 0, {}, true, {}},
        {"set comm feature without capability", kClassOut, 0x02, 1, 0, 2, {0, 0}, true, {}},
        {"get comm feature without capability", kClassIn, 0x03, 1, 0, 2, {}, true, {}},
        {"clear comm feature without capability", kClassOut, 0x04, 1, 0, 0, {}, true, {}},
        {"send break without capability", kClassOut, 0x23, 100, 0, 0, {}, true, {}},
        {"unknown request", kClassOut, 0x30, 0, 0, 0, {}, true, {}},
        {"encapsulated command, wLength 0xFFFF", kClassOut, 0x00, 0, 0, 0xFFFF, {}, true, {}},
        {"vendor request, wLength 0xFFFF", 0x41, 0x01, 0, 0, 0xFFFF, {}, true, {}},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      const int stalls = g_dcd.stalls;
      const Answer a = control(c.type, c.req, c.value, c.index, c.length, c.out);
      EXPECT_EQ(a.rc != 0 || g_dcd.stalls != stalls, c.stalls);
      if (c.stalls) continue;
      if (c.type & 0x80) {
        EXPECT_EQ(a.data, c.reply);
      } else {
        EXPECT_TRUE(a.stage && a.in);  // the status stage went out
      }
    }
    EXPECT_EQ(g_app.set_coding_calls, 1);  // never for the failed data stage
    EXPECT_EQ(g_app.line_states, (std::vector<uint16_t>{3}));
  });
}

TEST_F(CdcAcm, AdaptationLayerMustChooseOneWriteCompletionForm) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  App app;
  app.both_write_forms = true;
  KTEST_EXPECT_FATAL(with_acm(app, [] {}, false));
}

// The submissions the double took for a pipe, oldest first (a request the
// stack freed and allocated again shows up once per submission).
std::vector<request_t *> submitted(const fd_pipe_desc *pipe) {
  std::vector<request_t *> out;
  for (auto &[p, r] : g_dcd.io)
    if (p == pipe) out.push_back(r);
  return out;
}

// Completes a chain as the controller driver does: off its pipe's queue
// first, then each request's status and byte count, then the completion.
void complete_chain(request_t *head, const std::vector<uint32_t> &bytes, uint8_t status = REQUEST_COMPLETED) {
  for (auto &[pipe, r] : g_dcd.io) {
    if (r != head || pipe->req_queue != head) continue;
    pipe->req_queue = head->next_in_queue;
    if (pipe->req_tail == &head->next_in_queue) pipe->req_tail = &pipe->req_queue;
    head->next_in_queue = nullptr;
    break;
  }
  size_t i = 0;
  for (request_t *r = head; r != nullptr; r = r->next_chain, i++) {
    r->status = status;
    r->bytes_transferred = i < bytes.size() ? bytes[i] : r->transfer_size;
  }
  head->complete(head);
}

TEST_F(CdcAcm, WriteChainCopiesIntoDmaBuffersAndMarksShortSegments) {
  App app;
  app.max_seg = 512;
  with_acm(app, [] {
    cdc_ctx *ctx = g_app.ctx;
    ASSERT_NE(ctx->in_pipe, nullptr);
    std::vector<uint8_t> a(512, 0xA5), b(512, 0x5A), c(100, 0x11), big(513);
    void *bufs[] = {a.data(), b.data(), c.data()};
    const uint32_t sizes[] = {512, 512, 100};
    const uint32_t too_big[] = {513};
    void *big_buf[] = {big.data()};
    EXPECT_EQ(cdc_write_multiple(ctx, big_buf, too_big, 1, nullptr), HSU_EINVAL);
    EXPECT_EQ(cdc_write_multiple(ctx, bufs, sizes, 0, nullptr), HSU_EINVAL);
    EXPECT_TRUE(submitted(ctx->in_pipe).empty());

    ASSERT_EQ(cdc_write_multiple(ctx, bufs, sizes, 3, nullptr), 0);
    const auto reqs = submitted(ctx->in_pipe);
    ASSERT_EQ(reqs.size(), 1u);  // one submission for the chain
    std::vector<request_t *> chain;
    for (request_t *r = reqs[0]; r != nullptr; r = r->next_chain) chain.push_back(r);
    ASSERT_EQ(chain.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
      SCOPED_TRACE(i);
      EXPECT_NE(chain[i]->buffer, bufs[i]);  // the controller reaches stack DMA memory only
      EXPECT_EQ(chain[i]->transfer_size, sizes[i]);
      EXPECT_EQ(std::memcmp(chain[i]->buffer, bufs[i], sizes[i]), 0);
      // A full segment continues the transfer; a shorter one ends it.
      EXPECT_EQ((chain[i]->flags & REQUEST_SHORT) != 0, sizes[i] < 512);
    }
    complete_chain(reqs[0], {512, 500, 100});
    ASSERT_EQ(g_app.write_status.size(), 1u);
    EXPECT_EQ(g_app.write_status[0], (std::vector<int8_t>{0, -1, 0}));  // the short one failed
    EXPECT_EQ(g_app.write_sizes[0], (std::vector<uint32_t>{512, 500, 100}));
  });
}

TEST_F(CdcAcm, WritesBeyondTheControllersInRingAreRefusedUntilOneCompletes) {
  with_acm(App{}, [] {
    cdc_ctx *ctx = g_app.ctx;
    std::vector<uint8_t> data(64, 1);
    void *one[] = {data.data()};
    const uint32_t size[] = {64};
    // Each single write may take a TRB and its zero-length packet.
    int accepted = 0;
    while (cdc_write_multiple(ctx, one, size, 1, nullptr) == 0) accepted++;
    EXPECT_EQ(accepted, CDC_IN_RING_SLOTS / 2);
    EXPECT_EQ(cdc_write_multiple(ctx, one, size, 1, nullptr), HSU_EAGAIN);
    const auto reqs = submitted(ctx->in_pipe);
    complete_chain(reqs[0], {});
    EXPECT_EQ(cdc_write_multiple(ctx, one, size, 1, nullptr), 0);
    // A chain that could never fit is a bad argument, not a retry.
    std::vector<void *> many(CDC_IN_RING_SLOTS, data.data());
    std::vector<uint32_t> sizes(CDC_IN_RING_SLOTS, 64);
    EXPECT_EQ(cdc_write_multiple(ctx, many.data(), sizes.data(), CDC_IN_RING_SLOTS, nullptr), HSU_EINVAL);
    // Aborted writes give their ring space back.
    std::vector<request_t *> live;
    for (auto *r : submitted(ctx->in_pipe))
      if (std::find(live.begin(), live.end(), r) == live.end() && r->status == REQUEST_SUBMITTED) live.push_back(r);
    EXPECT_EQ(live.size(), static_cast<size_t>(accepted));
    for (auto *r : live) complete_chain(r, {0}, REQUEST_CANCELLED);
    EXPECT_EQ(ctx->in_reqs, 0u);
    EXPECT_EQ(g_app.write_status.back(), (std::vector<int8_t>{CDC_IO_CANCELLED}));
  });
}

TEST_F(CdcAcm, ReadChainCopiesReceivedBytesToTheCallersBuffers) {
  with_acm(App{}, [] {
    cdc_ctx *ctx = g_app.ctx;
    ASSERT_NE(ctx->out_pipe, nullptr);
    std::vector<uint8_t> a(512), b(512);
    void *bufs[] = {a.data(), b.data()};
    const uint32_t sizes[] = {512, 512};
    EXPECT_EQ(cdc_read_multiple(ctx, bufs, sizes, 0, nullptr), HSU_EINVAL);
    ASSERT_EQ(cdc_read_multiple(ctx, bufs, sizes, 2, nullptr), 0);
    // The OUT endpoint takes one chained transfer at a time.
    EXPECT_EQ(cdc_read_multiple(ctx, bufs, sizes, 2, nullptr), HSU_EBUSY);
    const auto reqs = submitted(ctx->out_pipe);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_TRUE(reqs[0]->flags & REQUEST_OUT);
    request_t *second = reqs[0]->next_chain;
    ASSERT_NE(second, nullptr);
    std::memset(reqs[0]->buffer, 'x', 512);
    std::memset(second->buffer, 'y', 10);
    complete_chain(reqs[0], {512, 10});
    ASSERT_EQ(g_app.read_sizes.size(), 1u);
    EXPECT_EQ(g_app.read_sizes[0], (std::vector<uint32_t>{512, 10}));
    EXPECT_EQ(g_app.read_status[0], (std::vector<int8_t>{0, 0}));
    EXPECT_EQ(g_app.read_bufs[0], (std::vector<void *>{a.data(), b.data()}));
    EXPECT_EQ(a[511], 'x');
    EXPECT_EQ(b[9], 'y');
    EXPECT_EQ(b[10], 0);
  });
}

TEST_F(CdcAcm, SingleReadReportsWhetherTheTransferEndedShort) {
  App app;
  app.single_read_cb = true;
  with_acm(app, [] {
    cdc_ctx *ctx = g_app.ctx;
    struct Case {
      uint32_t size, received;
      int ended_short;
    };
    // Full packets up to the buffer's end may be followed by more of the
    // same transfer; fewer bytes, or a buffer not a whole number of
    // packets, end it.
    const Case cases[] = {{512, 512, 0}, {1024, 1024, 0}, {512, 100, 1}, {100, 100, 1}, {512, 0, 1}};
    std::vector<uint8_t> buf(1024);
    for (const Case &c : cases) {
      SCOPED_TRACE(c.size);
      void *bufs[] = {buf.data()};
      const uint32_t sizes[] = {c.size};
      const size_t before = submitted(ctx->out_pipe).size();
      ASSERT_EQ(cdc_read_multiple(ctx, bufs, sizes, 1, nullptr), 0);
      ASSERT_EQ(submitted(ctx->out_pipe).size(), before + 1);
      complete_chain(submitted(ctx->out_pipe).back(), {c.received});
      ASSERT_FALSE(g_app.single_reads.empty());
      EXPECT_EQ(g_app.single_reads.back().bytes, c.received);
      EXPECT_EQ(g_app.single_reads.back().ended_short, c.ended_short);
      EXPECT_EQ(g_app.single_reads.back().status, CDC_IO_OK);
    }
    EXPECT_TRUE(g_app.read_sizes.empty());
  });
}

TEST_F(CdcAcm, EncapsulatedCommandReachesTheLayerAndIsAcknowledged) {
  with_acm(App{}, [] {
    const Answer a = control(kClassOut, 0x00, 0, 0, 5, {'A', 'T', '\r', 0, 1});
    EXPECT_EQ(a.rc, 0);
    EXPECT_TRUE(a.stage && a.in);
    EXPECT_EQ(g_app.command, (std::vector<uint8_t>{'A', 'T', '\r', 0, 1}));
    // A second command while the first's data stage is pending cannot take
    // the same request.
    const uint8_t setup[8] = {kClassOut, 0x00, 0, 0, 0, 0, 4, 0};
    ASSERT_EQ(core_handle_ep0(g_dcd.core, setup, SPEED_HIGH), 0);
    request_t *pending = g_dcd.ep0.back();
    EXPECT_EQ(pending->status, REQUEST_SUBMITTED);
    EXPECT_NE(core_handle_ep0(g_dcd.core, setup, SPEED_HIGH), 0);
  });
}

// The notifications the function has put on its interrupt pipe.
std::vector<request_t *> notifications() { return submitted(g_app.ctx->intr_pipe); }

struct ResponseRecord {
  uint32_t seq;
  uint8_t bytes[30];
};

TEST_F(CdcAcm, ResponseIsAnnouncedAndFetchedInPartsWithOneCompletion) {
  with_acm(App{}, [] {
    cdc_ctx *ctx = g_app.ctx;
    ResponseRecord rec{0x01020304, {}};
    for (uint8_t i = 0; i < 30; i++) rec.bytes[i] = i;
    EXPECT_EQ(cdc_send_encap_response(ctx, &rec, 0), HSU_EINVAL);
    ASSERT_EQ(hsu_cdc_fd_api_send_encap_response(ctx, &rec, 30), 0);
    auto n = notifications();
    ASSERT_EQ(n.size(), 1u);
    const auto *p = static_cast<const uint8_t *>(n[0]->buffer);
    // RESPONSE_AVAILABLE to the data interface with the sequence number.
    EXPECT_EQ(std::vector<uint8_t>(p, p + n[0]->transfer_size),
              (std::vector<uint8_t>{0xA1, 0x01, 0, 0, 1, 0, 4, 0, 0x04, 0x03, 0x02, 0x01}));
    // Busy: refused, and announced again once the first announcement is done.
    EXPECT_EQ(cdc_send_encap_response(ctx, &rec, 30), HSU_EBUSY);
    EXPECT_EQ(notifications().size(), 1u);
    complete_chain(n[0], {});
    EXPECT_EQ(cdc_send_encap_response(ctx, &rec, 30), HSU_EBUSY);
    EXPECT_EQ(notifications().size(), 2u);
    complete_chain(notifications().back(), {});

    const Answer first = control(kClassIn, 0x01, 0, 0, 16);
    EXPECT_EQ(first.data, std::vector<uint8_t>(rec.bytes, rec.bytes + 16));
    EXPECT_TRUE(g_app.response_done.empty());
    const Answer rest = control(kClassIn, 0x01, 0, 0, 16);
    EXPECT_EQ(rest.data, std::vector<uint8_t>(rec.bytes + 16, rec.bytes + 30));
    EXPECT_TRUE(rest.short_flag);
    ASSERT_EQ(g_app.response_done.size(), 1u);
    EXPECT_EQ(g_app.response_done[0], (std::pair<int, uint32_t>{CDC_IO_OK, 30}));
    // Nothing pending: an empty reply, and the channel stays ready.
    const Answer none = control(kClassIn, 0x01, 0, 0, 16);
    EXPECT_EQ(none.rc, 0);
    EXPECT_TRUE(none.in && none.data.empty());
    EXPECT_EQ(ctx->encap.state, CDC_ENCAP_READY);
    EXPECT_EQ(g_app.response_done.size(), 1u);
  });
}

TEST_F(CdcAcm, CancelledAnnouncementDropsTheResponseAndTellsTheLayer) {
  with_acm(App{}, [] {
    cdc_ctx *ctx = g_app.ctx;
    ResponseRecord rec{9, {1, 2, 3}};
    ASSERT_EQ(cdc_send_encap_response(ctx, &rec, 3), 0);
    complete_chain(notifications()[0], {0}, REQUEST_CANCELLED);
    EXPECT_EQ(ctx->encap.state, CDC_ENCAP_READY);
    EXPECT_EQ(ctx->encap.buf, nullptr);
    ASSERT_EQ(g_app.response_done.size(), 1u);
    EXPECT_EQ(g_app.response_done[0].first, CDC_IO_CANCELLED);
    EXPECT_EQ(cdc_resend_response_available(ctx), HSU_EINVAL);
    // A response pending when the host unconfigures is cancelled too.
    ASSERT_EQ(cdc_send_encap_response(ctx, &rec, 3), 0);
    ASSERT_EQ(control(0x00, 9, 0, 0, 0).rc, 0);
    EXPECT_EQ(g_app.response_done.size(), 2u);
    EXPECT_EQ(ctx->intr_pipe, nullptr);
    EXPECT_EQ(cdc_send_encap_response(ctx, &rec, 3), HSU_ENOPIPE);
  });
}

TEST_F(CdcAcm, SerialStateGoesOutOnTheInterruptPipe) {
  with_acm(App{}, [] {
    cdc_ctx *ctx = g_app.ctx;
    ASSERT_EQ(acm_notify_serial_state(ctx, 0x0003), 0);  // DCD and DSR
    const auto n = notifications();
    ASSERT_EQ(n.size(), 1u);
    const auto *p = static_cast<const uint8_t *>(n[0]->buffer);
    EXPECT_EQ(std::vector<uint8_t>(p, p + n[0]->transfer_size),
              (std::vector<uint8_t>{0xA1, 0x20, 0, 0, 0, 0, 2, 0, 0x03, 0x00}));
    complete_chain(n[0], {});
    ctx->info.acm_capabilities = 0;
    EXPECT_EQ(acm_notify_serial_state(ctx, 1), HSU_EFAIL);
  });
}

}  // namespace
