// The controller driver on the controller model: a PC (the model's host
// side) enumerates the device while a small core double answers EP0, and
// bulk transfers run through the driver's TRB rings.
#include <gtest/gtest.h>

#include <deque>

#include "dcd_harness.h"
#include "host_side.h"
#include "dcd_internal.h"

namespace {

using harness::logged;
using harness::pump;
using harness::st;

// ---- the core double's EP0 answers ---------------------------------------

struct Req {
  request_t r{};
  jdma_handle h = nullptr;
  int completions = 0;
  uint8_t status_seen = 0;
};

jdevice_s g_dev;
std::deque<Req> g_reqs;  // stable addresses
std::function<int(const uint8_t *)> g_on_setup;
int g_suspends = 0, g_resumes = 0, g_disconnects = 0;

const dcd_ops_t &ops() { return *st().ops; }

void on_complete(request_t *r) {
  for (Req &q : g_reqs)
    if (&q.r == r) {
      q.completions++;
      q.status_seen = r->status;
    }
}

Req &new_request(uint32_t size, uint32_t flags) {
  g_reqs.emplace_back();
  Req &q = g_reqs.back();
  void *v = nullptr;
  uint32_t pa = 0;
  if (size) {
    jdma_alloc(size, 4, &v, &pa, JDMA_CLEAR, &q.h);
    q.r.buffer = v;
    q.r.dma_addr = pa;
  }
  q.r.buffer_size = size;
  q.r.flags = flags;
  q.r.keep_in_queue = 1;
  q.r.complete = on_complete;
  return q;
}

int submit(fd_pipe_desc *pipe, Req &q, uint32_t len) {
  q.r.transfer_size = len;
  q.r.status = REQUEST_SUBMITTED;
  q.r.bytes_transferred = 0;
  if (pipe && (q.r.keep_in_queue || (q.r.flags & REQUEST_OUT))) {
    q.r.next_in_queue = nullptr;
    *pipe->req_tail = &q.r;
    pipe->req_tail = &q.r.next_in_queue;
  }
  return ops().send_io_request(&g_dev, pipe, &q.r);
}

// An IN reply (data, or the zero-length status of a request without data).
int reply_in(const uint8_t *data, uint32_t len, bool short_reply) {
  Req &q = new_request(len, short_reply ? REQUEST_SHORT : 0);
  if (len) std::memcpy(q.r.buffer, data, len);
  return submit(nullptr, q, len);
}

int handle_ep0(void *, const uint8_t *setup, uint8_t) { return g_on_setup ? g_on_setup(setup) : -1; }
void disconnect_cb(void *) { g_disconnects++; }
int suspend_cb(void *) { return ++g_suspends, 0; }
int resume_cb(void *) { return ++g_resumes, 0; }
const core_callbacks_t kCallbacks = {handle_ep0, disconnect_cb, nullptr, suspend_cb, resume_cb, nullptr, nullptr,
                                     nullptr};

uint8_t g_descriptor[256];

// The answers of a small device: GET_DESCRIPTOR (any length), SET_ADDRESS,
// SET_CONFIGURATION, a class write of 7 bytes; everything else refused.
int standard_answers(const uint8_t *s) {
  const uint32_t wlength = s[6] | s[7] << 8;
  if (s[0] == 0x80 && s[1] == 6) {
    const uint32_t have = s[3] == 1 ? 18 : 64;
    const uint32_t n = std::min(have, wlength);
    return reply_in(g_descriptor, n, n < wlength);
  }
  if (s[0] == 0 && s[1] == 5) {
    ops().set_address_state(&g_dev, s[2], 1);
    return reply_in(nullptr, 0, false);
  }
  if (s[0] == 0 && s[1] == 9) {
    if (ops().set_config_state(&g_dev, s[2])) return -1;
    return reply_in(nullptr, 0, false);
  }
  if (s[0] == 0x21 && s[1] == 0x20 && wlength == 7) {
    Req &q = new_request(7, REQUEST_OUT);
    q.r.complete = [](request_t *r) {
      on_complete(r);
      if (r->status == REQUEST_COMPLETED) reply_in(nullptr, 0, false);
    };
    return submit(nullptr, q, 7);
  }
  return -1;
}


// Runs one control transfer from the host side to its end, serving the
// driver's interrupt between the host's attempts.
int host_control(const uint8_t setup[8], uint8_t *data, uint32_t *len) {
  return hostside::control(setup, data, len, pump);
}

dcd::Softc *softc() { return static_cast<dcd::Softc *>(g_dev.softc); }

class DcdOnModel : public ::testing::Test {
 protected:
  void SetUp() override {
    hw_board_init();
    hw_power_on_reset();
    st() = harness::State{};
    g_reqs.clear();
    g_suspends = g_resumes = g_disconnects = 0;
    g_on_setup = standard_answers;
    for (int i = 0; i < 256; i++) g_descriptor[i] = (uint8_t)(0x40 + i);
    ASSERT_EQ(snps_usb3_dcd_register(), 0);
    g_dev.softc = std::calloc(1, st().softc_size);
    ASSERT_EQ(st().methods->attach(&g_dev), 0);
    ops().set_core_callbacks(&g_dev, &kCallbacks);
    ASSERT_EQ(ops().enable(&g_dev, 0), 0);
  }
  void TearDown() override {
    ops().disable(&g_dev);
    st().methods->detach(&g_dev);
    std::free(g_dev.softc);
    g_dev.softc = nullptr;
    for (Req &q : g_reqs)
      if (q.h) jdma_free(q.h);
    g_reqs.clear();
  }
  // Cable in, enumeration allowed, bus reset: connected at high speed.
  void plug() {
    hw_usb_host_vbus(1);
    ASSERT_EQ(ops().allow_enumeration(&g_dev), 0);
    ASSERT_EQ(hw_usb_host_reset(), 0);
    pump();
    ASSERT_EQ(softc()->state, dcd::DCD_STATE_CONNECTED);
  }
};

TEST_F(DcdOnModel, SecondAttachIsRefusedAndLeavesTheFirst) {
  EXPECT_EQ(st().methods->attach(&g_dev), -1000);
  EXPECT_TRUE(logged("%s, DCD, already_attached"));
  EXPECT_EQ(softc()->state, dcd::DCD_STATE_DISCONNECTED);
  EXPECT_EQ(softc()->num_eps, 32);
  EXPECT_EQ(softc()->num_in_eps, 16);
}

// Endpoint counts the driver cannot work with fail the attach.
TEST_F(DcdOnModel, AttachRefusesImpossibleEndpointCounts) {
  ops().disable(&g_dev);
  st().methods->detach(&g_dev);
  struct Case {
    uint32_t eps, ins;
  } cases[] = {{1, 1}, {8, 0}, {8, 8}, {4, 5}};
  for (const Case &c : cases) {
    hw_usb_dcd_fault_ep_counts(c.eps, c.ins);
    EXPECT_EQ(st().methods->attach(&g_dev), -22) << c.eps << " " << c.ins;
    EXPECT_TRUE(logged("%s, DCD, wrong_ep_quantity, av_ep %d, av_in_eps %d"));
    EXPECT_EQ(softc()->state, dcd::DCD_STATE_DETACHED);
  }
  EXPECT_EQ(st().dma_live, 0);
  hw_usb_dcd_fault_ep_counts(0, 0);
  ASSERT_EQ(st().methods->attach(&g_dev), 0);
  ops().set_core_callbacks(&g_dev, &kCallbacks);
  ASSERT_EQ(ops().enable(&g_dev, 0), 0);
}

// A command the controller never finishes gives -110 after 10 ms, and the
// PHY's suspend bit is restored.
TEST_F(DcdOnModel, StuckCommandTimesOutAndRestoresSusphy) {
  plug();
  const uint32_t phycfg = HW_USB_DCD_BASE + HW_USB_GUSB2PHYCFG;
  hw_write32(phycfg, 1u << 6);
  hw_usb_dcd_fault_commands_stuck(1);
  EXPECT_EQ(dcd::snps_dcd_write_ep_command(softc(), 2, dcd::kCmdSetStall, 0, 0, 0, nullptr), -110);
  EXPECT_TRUE(logged("%s, DCD, cmd_time_out, EP %d"));
  EXPECT_EQ(hw_read32(phycfg) & (1u << 6), 1u << 6);
  EXPECT_EQ(dcd::snps_dcd_write_general_command(softc(), dcd::kDgcmdSetPeriodic, 0), -110);
  hw_usb_dcd_fault_commands_stuck(0);
  EXPECT_EQ(dcd::snps_dcd_write_ep_command(softc(), 2, dcd::kCmdClearStall, 0, 0, 0, nullptr), 0);
}

// VBUS alone does not start the controller while the core forbids
// enumeration; the permission then does.
TEST_F(DcdOnModel, RunStopNeedsVbusAndThePermission) {
  hw_usb_host_vbus(1);
  hw_usb_dcd_info info;
  hw_usb_dcd_get_info(&info);
  EXPECT_FALSE(info.run_stop);
  EXPECT_TRUE(logged("%s, enum_allowed_false"));
  ASSERT_EQ(ops().allow_enumeration(&g_dev), 0);
  hw_usb_dcd_get_info(&info);
  EXPECT_TRUE(info.run_stop);
  EXPECT_TRUE(info.on_bus);
  ops().disallow_enumeration(&g_dev);
  hw_usb_dcd_get_info(&info);
  EXPECT_FALSE(info.run_stop);
}

// A PC's first steps: the device descriptor, SET_ADDRESS, the descriptor
// again, SET_CONFIGURATION; a class write with its OUT data stage.
TEST_F(DcdOnModel, EnumerationThroughTheModel) {
  plug();
  uint8_t data[255] = {};
  uint32_t len = 0;
  const uint8_t get_dev64[8] = {0x80, 6, 0, 1, 0, 0, 64, 0};
  ASSERT_EQ(host_control(get_dev64, data, &len), 0);
  EXPECT_EQ(len, 18u);
  EXPECT_EQ(std::memcmp(data, g_descriptor, 18), 0);

  const uint8_t set_address[8] = {0, 5, 9, 0, 0, 0, 0, 0};
  ASSERT_EQ(host_control(set_address, nullptr, &len), 0);
  hw_usb_dcd_info info;
  hw_usb_dcd_get_info(&info);
  EXPECT_EQ(info.address, 9u);
  EXPECT_EQ(softc()->state, dcd::DCD_STATE_ADDRESSED);

  const uint8_t get_dev18[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
  ASSERT_EQ(host_control(get_dev18, data, &len), 0);
  EXPECT_EQ(len, 18u);
  const uint8_t set_config[8] = {0, 9, 1, 0, 0, 0, 0, 0};
  ASSERT_EQ(host_control(set_config, nullptr, &len), 0);
  EXPECT_EQ(softc()->state, dcd::DCD_STATE_CONFIGURED);

  uint8_t coding[7] = {0x00, 0xC2, 0x01, 0x00, 0, 0, 8};
  const uint8_t line_coding[8] = {0x21, 0x20, 0, 0, 0, 0, 7, 0};
  ASSERT_EQ(host_control(line_coding, coding, &len), 0);
  EXPECT_EQ(std::memcmp(g_reqs.back().r.buffer, coding, 0), 0);
  bool got = false;
  for (Req &q : g_reqs)
    if (q.r.flags & REQUEST_OUT) got = q.completions == 1 && q.r.bytes_transferred == 7 &&
                                       std::memcmp(q.r.buffer, coding, 7) == 0;
  EXPECT_TRUE(got);
  EXPECT_EQ(softc()->ep0_state, dcd::EP0_SETUP_RCVD);
}

// The core's reply may come before the host asks for the data stage (held
// as pending) or after (the XferNotReady is remembered); either way the
// host gets it.
TEST_F(DcdOnModel, ReplyBeforeOrAfterTheHostIsReady) {
  plug();
  for (bool early : {true, false}) {
    bool asked = false;
    g_on_setup = [&](const uint8_t *s) {
      asked = true;
      return early ? standard_answers(s) : 0;
    };
    const uint8_t get_dev18[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
    uint8_t data[18] = {};
    uint32_t len = 0;
    ASSERT_EQ(hw_usb_host_control_start(get_dev18, data), 0);
    pump();
    ASSERT_TRUE(asked);
    EXPECT_EQ(softc()->ep0_pending != nullptr, early) << early;
    EXPECT_EQ(hw_usb_host_control_step(&len), HW_USB_NAK);
    pump();
    if (!early) {
      EXPECT_TRUE(softc()->nrdy_seen);
      ASSERT_EQ(reply_in(g_descriptor, 18, false), 0);
    }
    int r = HW_USB_NAK;
    for (int i = 0; i < 8 && r == HW_USB_NAK; i++) {
      r = hw_usb_host_control_step(&len);
      pump();
    }
    EXPECT_EQ(r, 0) << early;
    EXPECT_EQ(len, 18u) << early;
    EXPECT_EQ(std::memcmp(data, g_descriptor, 18), 0);
  }
}

// A reply of a whole number of packets ends the data stage by itself when
// it is as long as the host asked; only a shorter one needs the
// zero-length packet. (Sending one after an exact-length reply would leave
// the stage unfinished: the host goes on to the status stage.)
TEST_F(DcdOnModel, Ep0ZeroLengthPacketOnlyForShortReplies) {
  plug();
  struct Case {
    uint16_t wlength;
    uint32_t want;
  } cases[] = {{64, 64}, {255, 64}, {18, 18}, {128, 64}};
  for (const Case &c : cases) {
    const uint8_t get_cfg[8] = {0x80, 6, 0, 2, 0, 0, (uint8_t)c.wlength, (uint8_t)(c.wlength >> 8)};
    uint8_t data[255] = {};
    uint32_t len = 0;
    ASSERT_EQ(host_control(get_cfg, data, &len), 0) << c.wlength;
    EXPECT_EQ(len, c.want) << c.wlength;
    EXPECT_EQ(softc()->ep0_state, dcd::EP0_SETUP_RCVD) << c.wlength;
  }
}

// A refused request is stalled; the next SETUP is answered normally. So is
// a SETUP that overtakes a data stage the device has queued.
TEST_F(DcdOnModel, RefusedRequestStallsAndEp0Recovers) {
  plug();
  uint8_t data[64];
  uint32_t len = 0;
  const uint8_t unknown[8] = {0xC0, 0x77, 0, 0, 0, 0, 0xFF, 0xFF};
  EXPECT_EQ(host_control(unknown, data, &len), HW_USB_STALL);
  const uint8_t get_dev18[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
  ASSERT_EQ(host_control(get_dev18, data, &len), 0);
  EXPECT_EQ(len, 18u);

  // A class write whose data the host never sends: a new SETUP comes.
  const uint8_t line_coding[8] = {0x21, 0x20, 0, 0, 0, 0, 7, 0};
  uint8_t coding[7] = {};
  ASSERT_EQ(hw_usb_host_control_start(line_coding, coding), 0);
  pump();
  hw_usb_host_control_step(&len);
  pump();
  ASSERT_EQ(host_control(get_dev18, data, &len), 0);
  EXPECT_EQ(len, 18u);
  EXPECT_TRUE(logged("%s, DCD, setup_pending_bit_is_on"));
  // The class write's OUT request went back to the core cancelled.
  bool cancelled = false;
  for (Req &q : g_reqs)
    if ((q.r.flags & REQUEST_OUT) && q.completions == 1) cancelled = q.status_seen == REQUEST_CANCELLED;
  EXPECT_TRUE(cancelled);
}

// ---- bulk pipes ----------------------------------------------------------

fd_pipe_desc make_pipe(bool out, uint16_t mps = 512) { return harness::bulk_pipe(out, mps); }

class DcdBulk : public DcdOnModel {
 protected:
  void SetUp() override {
    DcdOnModel::SetUp();
    plug();
    out = make_pipe(true);
    in = make_pipe(false);
    out.req_tail = &out.req_queue;
    in.req_tail = &in.req_queue;
    ASSERT_EQ(ops().alloc_pipe(&g_dev, &out, 0, 0, 0), 0);
    ASSERT_EQ(ops().alloc_pipe(&g_dev, &in, 0, 0, 0), 0);
    ASSERT_EQ(ops().enable_ep(&g_dev, &out), 0);
    ASSERT_EQ(ops().enable_ep(&g_dev, &in), 0);
  }
  void TearDown() override {
    ops().disable_ep(&g_dev, &out);
    ops().disable_ep(&g_dev, &in);
    DcdOnModel::TearDown();
  }
  fd_pipe_desc out{}, in{};
};

TEST_F(DcdBulk, PipesTakeEndpointOneAndAPacketSizeTooLargeIsRefused) {
  EXPECT_EQ(out.address, 0x01);
  EXPECT_EQ(in.address, 0x81);
  fd_pipe_desc big = make_pipe(true, 1024);
  ASSERT_EQ(ops().alloc_pipe(&g_dev, &big, 0, 1, 0), 0);
  EXPECT_EQ(ops().enable_ep(&g_dev, &big), -22);
  EXPECT_TRUE(logged("%s, DCD, wrong_max_packet_size %u"));
  // Every IN endpoint taken by other interfaces of the configuration.
  std::vector<fd_pipe_desc> ins(20, make_pipe(false));
  int rc = 0;
  for (uint32_t i = 0; i < ins.size() && rc == 0; i++) rc = ops().alloc_pipe(&g_dev, &ins[i], 0, (uint8_t)(i + 2), 0);
  EXPECT_EQ(rc, -30);
  EXPECT_TRUE(logged("%s, DCD, cannot_match_req_pipe_config_with_availble_EPs"));
}

// A 100-byte OUT request is programmed as a whole packet; a 60-byte short
// packet completes it with 60.
TEST_F(DcdBulk, OutRequestCompletesOnAShortPacket) {
  Req &q = new_request(512, REQUEST_OUT);
  ASSERT_EQ(submit(&out, q, 100), 0);
  uint8_t data[60];
  for (int i = 0; i < 60; i++) data[i] = (uint8_t)(i + 1);
  EXPECT_EQ(hw_usb_host_out(1, data, 60, 0), 60);
  pump();
  EXPECT_EQ(q.completions, 1);
  EXPECT_EQ(q.r.status, REQUEST_COMPLETED);
  EXPECT_EQ(q.r.bytes_transferred, 60u);
  EXPECT_EQ(std::memcmp(q.r.buffer, data, 60), 0);
  EXPECT_EQ(out.req_queue, nullptr);
}

// OUT requests the core queued behind the current one start one after the
// other as each completes; the host's transfers land in order.
TEST_F(DcdBulk, QueuedOutRequestsStartInTurn) {
  Req *q[3];
  for (Req *&r : q) r = &new_request(512, REQUEST_OUT);
  ASSERT_EQ(submit(&out, *q[0], 512), 0);
  for (int i = 1; i < 3; i++) {  // queued by the core only: its queue was not empty
    q[i]->r.transfer_size = 512;
    q[i]->r.status = REQUEST_SUBMITTED;
    *out.req_tail = &q[i]->r;
    out.req_tail = &q[i]->r.next_in_queue;
  }
  for (int i = 0; i < 3; i++) {
    uint8_t data[104];
    std::memset(data, 0x30 + i, sizeof data);
    ASSERT_EQ(hw_usb_host_out(1, data, 100 + i, 0), 100 + i) << i;
    pump();
    EXPECT_EQ(q[i]->completions, 1) << i;
    EXPECT_EQ(q[i]->r.bytes_transferred, 100u + i) << i;
    EXPECT_EQ(static_cast<uint8_t *>(q[i]->r.buffer)[0], 0x30 + i) << i;
  }
  EXPECT_EQ(out.req_queue, nullptr);
  uint8_t more[4] = {};
  EXPECT_EQ(hw_usb_host_out(1, more, 4, 0), HW_USB_NAK);
}

// An OUT request whose buffer ends at its length is not rounded up to a
// packet: a host sending a full packet fills the request and writes
// nothing beyond the buffer.
TEST_F(DcdBulk, OutRequestNeverReachesPastItsBuffer) {
  Req &q = new_request(100, REQUEST_OUT);
  Req &after = new_request(16, 0);  // the DMA block right behind it
  std::memset(after.r.buffer, 0xEE, 16);
  ASSERT_EQ(submit(&out, q, 100), 0);
  uint8_t data[512];
  std::memset(data, 0x11, sizeof data);
  EXPECT_EQ(hw_usb_host_out(1, data, 512, 0), 100);
  pump();
  EXPECT_EQ(q.completions, 1);
  EXPECT_EQ(q.r.bytes_transferred, 100u);
  for (int i = 0; i < 16; i++) EXPECT_EQ(static_cast<uint8_t *>(after.r.buffer)[i], 0xEE) << i;
}

// Bulk IN: a last request of 512 bytes is ended by a zero-length packet,
// one of 500 bytes by itself; nothing raises an event, the poll completes
// them in order.
TEST_F(DcdBulk, InRequestsEndWithAZeroLengthPacketOnlyOnAWholePacket) {
  Req &a = new_request(512, 0), &b = new_request(500, 0);
  std::memset(a.r.buffer, 0xA5, 512);
  std::memset(b.r.buffer, 0x5A, 500);
  ASSERT_EQ(submit(&in, a, 512), 0);
  ASSERT_EQ(submit(&in, b, 500), 0);
  uint8_t got[2048];
  int done = 0;
  EXPECT_EQ(hw_usb_host_in(1, got, sizeof got, &done), 512);
  EXPECT_EQ(done, 1);
  EXPECT_EQ(hw_usb_host_in(1, got, sizeof got, &done), 500);
  EXPECT_EQ(done, 1);
  EXPECT_EQ(got[0], 0x5A);
  pump();
  EXPECT_EQ(a.completions, 0);  // bulk IN raises no completion event
  ops().handle_tx_completion(&g_dev, &in);
  EXPECT_EQ(a.completions, 1);
  EXPECT_EQ(b.completions, 1);
  EXPECT_EQ(a.r.bytes_transferred, 512u);
  EXPECT_EQ(b.r.bytes_transferred, 500u);
  EXPECT_EQ(in.req_queue, nullptr);
  EXPECT_EQ(hw_usb_host_in(1, got, sizeof got, &done), HW_USB_NAK);
}

// The transfer trace's last entry: a chain of two OUT requests is started
// as several requests and completes as one delivery of both; a single
// bulk IN write ends at the chain written.
TEST_F(DcdBulk, TransferTraceFollowsChainsAndCompletions) {
  Req &a = new_request(512, REQUEST_OUT), &b = new_request(512, REQUEST_OUT);
  a.r.keep_in_queue = b.r.keep_in_queue = 0;
  a.r.next_chain = &b.r;
  b.r.transfer_size = 512;
  b.r.status = REQUEST_SUBMITTED;
  ASSERT_EQ(submit(&out, a, 512), 0);
  hsu_xfer_trace_t t{};
  hsu_xfer_trace_last(&t);
  EXPECT_EQ(t.code, HSU_XFER_TRACE_MULTIPLE);
  EXPECT_EQ(t.arg, 2u);
  uint8_t data[512] = {};
  EXPECT_EQ(hw_usb_host_out(1, data, 512, 0), 512);
  EXPECT_EQ(hw_usb_host_out(1, data, 10, 0), 10);
  pump();
  hsu_xfer_trace_last(&t);
  EXPECT_EQ(t.code, HSU_XFER_TRACE_COMPLETE);
  EXPECT_EQ(t.arg, 2u);
  EXPECT_EQ(a.completions, 1);
  EXPECT_EQ(b.r.bytes_transferred, 10u);

  Req &c = new_request(64, 0);
  ASSERT_EQ(submit(&in, c, 64), 0);
  hsu_xfer_trace_last(&t);
  EXPECT_EQ(t.code, HSU_XFER_TRACE_CHAIN);
  EXPECT_EQ(t.arg, 1u);
  EXPECT_GT(t.timestamp, 0u);
}

// A long run of bulk IN writes keeps one transfer running round the ring
// (through its Link TRB many times): each reaches the host in order and
// completes once, with a few in flight at a time. Whole-packet writes take
// a zero-length TRB each, so they go round twice as fast.
TEST_F(DcdBulk, InTransferRunsRoundTheRingManyTimes) {
  constexpr int kWrites = 60, kInFlight = 4;
  for (const bool whole_packets : {false, true}) {
    auto len_of = [&](int i) { return whole_packets ? 512u : 10u + (uint32_t)i; };
    std::vector<Req *> reqs;
    for (int i = 0; i < kWrites; i++) {
      Req &q = new_request(512, 0);
      std::memset(q.r.buffer, i, 512);
      reqs.push_back(&q);
    }
    int sent = 0, received = 0;
    uint8_t got[2048];
    int done = 0;
    while (received < kWrites) {
      for (; sent < kWrites && sent - received < kInFlight; sent++) ASSERT_EQ(submit(&in, *reqs[sent], len_of(sent)), 0);
      ASSERT_EQ(hw_usb_host_in(1, got, sizeof got, &done), (int)len_of(received)) << received;
      EXPECT_EQ(done, 1);
      EXPECT_EQ(got[0], (uint8_t)received);
      received++;
      ops().handle_tx_completion(&g_dev, &in);
    }
    for (int i = 0; i < kWrites; i++) {
      EXPECT_EQ(reqs[i]->completions, 1) << i;
      EXPECT_EQ(reqs[i]->r.bytes_transferred, len_of(i)) << i;
    }
    EXPECT_EQ(in.req_queue, nullptr);
  }
}

// An abort cancels the current request and the queued one, current first.
TEST_F(DcdBulk, AbortCancelsCurrentThenQueued) {
  Req &a = new_request(512, REQUEST_OUT), &b = new_request(512, REQUEST_OUT);
  ASSERT_EQ(submit(&out, a, 512), 0);
  b.r.transfer_size = 512;
  b.r.status = REQUEST_SUBMITTED;
  *out.req_tail = &b.r;  // queued behind the current one by the core
  out.req_tail = &b.r.next_in_queue;
  std::vector<request_t *> order;
  static std::vector<request_t *> *seen;
  seen = &order;
  a.r.complete = b.r.complete = [](request_t *r) { seen->push_back(r); };
  ASSERT_EQ(ops().abort_ep(&g_dev, &out), 0);
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0], &a.r);
  EXPECT_EQ(order[1], &b.r);
  EXPECT_EQ(a.r.status, REQUEST_CANCELLED);
  EXPECT_EQ(b.r.status, REQUEST_CANCELLED);
  EXPECT_EQ(out.req_queue, nullptr);
  EXPECT_EQ(out.status, PIPE_ENABLED);
}

// Bulk IN requests on the running transfer are each in the pipe queue as
// well: an abort completes each of them once.
TEST_F(DcdBulk, AbortOfBulkInCompletesEachRequestOnce) {
  Req &a = new_request(100, 0), &b = new_request(200, 0);
  ASSERT_EQ(submit(&in, a, 100), 0);
  ASSERT_EQ(submit(&in, b, 200), 0);
  ASSERT_EQ(ops().abort_ep(&g_dev, &in), 0);
  EXPECT_EQ(a.completions, 1);
  EXPECT_EQ(b.completions, 1);
  EXPECT_EQ(a.status_seen, REQUEST_CANCELLED);
  EXPECT_EQ(in.req_queue, nullptr);
  // The endpoint works again: a new request reaches the host.
  Req &c = new_request(10, 0);
  std::memset(c.r.buffer, 7, 10);
  ASSERT_EQ(submit(&in, c, 10), 0);
  uint8_t got[512];
  int done = 0;
  EXPECT_EQ(hw_usb_host_in(1, got, sizeof got, &done), 10);
  ops().handle_tx_completion(&g_dev, &in);
  EXPECT_EQ(c.completions, 1);
}

TEST_F(DcdBulk, HaltFeatureStallsAndClears) {
  EXPECT_EQ(ops().handle_feature(&g_dev, 0, 0x01, 1), 0);
  uint16_t halted = 0;
  ops().get_pipe_status(&g_dev, &halted, 0x01);
  EXPECT_EQ(halted, 1);
  uint8_t data[4] = {};
  EXPECT_EQ(hw_usb_host_out(1, data, 4, 0), HW_USB_STALL);
  EXPECT_EQ(ops().handle_feature(&g_dev, 0, 0x01, 0), 0);
  ops().get_pipe_status(&g_dev, &halted, 0x01);
  EXPECT_EQ(halted, 0);
  EXPECT_EQ(ops().handle_feature(&g_dev, 50, 0, 1), 0);
  EXPECT_EQ(ops().handle_feature(&g_dev, 7, 0, 1), -95);

  // On an IN endpoint the clear first ends the transfer it holds: its
  // request goes back cancelled; an OUT endpoint's request stays.
  Req &pending_in = new_request(64, 0), &pending_out = new_request(512, REQUEST_OUT);
  ASSERT_EQ(submit(&in, pending_in, 64), 0);
  ASSERT_EQ(submit(&out, pending_out, 512), 0);
  EXPECT_EQ(ops().handle_feature(&g_dev, 0, 0x81, 0), 0);
  EXPECT_EQ(ops().handle_feature(&g_dev, 0, 0x01, 0), 0);
  EXPECT_EQ(pending_in.completions, 1);
  EXPECT_EQ(pending_in.status_seen, REQUEST_CANCELLED);
  EXPECT_EQ(pending_out.completions, 0);
  EXPECT_EQ(hw_usb_host_out(1, data, 4, 0), 4);
  pump();
  EXPECT_EQ(pending_out.completions, 1);
}

// ---- bus events and control codes ------------------------------------------

// An isochronous IN pipe: a request waits for the host's first poll (its
// XferNotReady starts the transfer), later ones join the running transfer,
// each reaches the host once and in order, and the ring is used round its
// Link TRB many times (far more requests than the ring has TRBs).
TEST_F(DcdOnModel, IsochronousInStartsAtTheHostsPollAndRunsRoundTheRing) {
  plug();
  fd_pipe_desc iso{};
  iso.type = PIPE_ISOC;
  iso.max_pkt_size = 256;
  iso.poll_interval = 1;
  iso.req_tail = &iso.req_queue;
  ASSERT_EQ(ops().alloc_pipe(&g_dev, &iso, 0, 0, 0), 0);
  ASSERT_EQ(ops().enable_ep(&g_dev, &iso), 0);
  const uint8_t ep = iso.address & 0x0F;
  // As the core queues isochronous requests: in the pipe queue, then sent.
  auto send = [&](Req &q, uint32_t len, uint8_t fill) {
    q.r.keep_in_queue = 0;
    std::memset(q.r.buffer, fill, len);
    q.r.transfer_size = len;
    q.r.status = REQUEST_SUBMITTED;
    q.r.next_in_queue = nullptr;
    *iso.req_tail = &q.r;
    iso.req_tail = &q.r.next_in_queue;
    return ops().send_io_request(&g_dev, &iso, &q.r);
  };
  uint8_t got[512];
  int done = 0;
  Req &first = new_request(256, 0);
  ASSERT_EQ(send(first, 200, 0x11), 0);
  EXPECT_EQ(hw_usb_host_in(ep, got, sizeof got, &done), HW_USB_NAK);  // not started until the host asks
  pump();
  EXPECT_TRUE(logged("%s, snps_sub_new, req, EP 0x%X, uf_for_xfer %u"));
  EXPECT_EQ(hw_usb_host_in(ep, got, sizeof got, &done), 200);
  EXPECT_EQ(got[199], 0x11);
  pump();
  EXPECT_EQ(first.completions, 1);
  EXPECT_EQ(first.r.bytes_transferred, 200u);

  // Two more while the transfer runs, then a long run one at a time.
  Req &a = new_request(256, 0), &b = new_request(256, 0);
  ASSERT_EQ(send(a, 100, 0x22), 0);
  ASSERT_EQ(send(b, 60, 0x33), 0);
  EXPECT_EQ(hw_usb_host_in(ep, got, sizeof got, &done), 100);
  EXPECT_EQ(got[0], 0x22);
  EXPECT_EQ(hw_usb_host_in(ep, got, sizeof got, &done), 60);
  EXPECT_EQ(got[0], 0x33);
  pump();
  // Harvested together: one completion of the chain the two formed.
  EXPECT_EQ(a.completions, 1);
  EXPECT_EQ(b.r.status, REQUEST_COMPLETED);
  EXPECT_EQ(b.r.bytes_transferred, 60u);
  for (int i = 0; i < 150; i++) {
    Req &q = new_request(256, 0);
    ASSERT_EQ(send(q, 64, static_cast<uint8_t>(i)), 0) << i;
    ASSERT_EQ(hw_usb_host_in(ep, got, sizeof got, &done), 64) << i;
    EXPECT_EQ(got[63], static_cast<uint8_t>(i));
    pump();
    ASSERT_EQ(q.completions, 1) << i;
  }
  EXPECT_EQ(iso.req_queue, nullptr);
  ops().disable_ep(&g_dev, &iso);
}

TEST_F(DcdOnModel, SuspendResumeUnplugAndRemoteWakeup) {
  plug();
  ASSERT_EQ(hw_usb_host_suspend(), 0);
  pump();
  EXPECT_EQ(g_suspends, 1);
  // Already awake: no wake-up signalling.
  ASSERT_EQ(hw_usb_host_resume(), 0);
  pump();
  EXPECT_EQ(g_resumes, 1);
  EXPECT_EQ(ops().wake_the_host(&g_dev), 0);
  EXPECT_TRUE(logged("%s, link already resumed when try wakeup"));

  // Suspended: the device signals, the link returns to U0 and the core
  // resumes.
  ASSERT_EQ(hw_usb_host_suspend(), 0);
  pump();
  EXPECT_EQ(ops().wake_the_host(&g_dev), 0);
  pump();
  EXPECT_EQ(g_resumes, 2);
  EXPECT_FALSE(softc()->rwakeup);

  hw_usb_host_vbus(0);
  pump();
  EXPECT_EQ(g_disconnects, 1);
  EXPECT_EQ(softc()->state, dcd::DCD_STATE_DISCONNECTED);
  hw_usb_dcd_info info;
  hw_usb_dcd_get_info(&info);
  EXPECT_FALSE(info.run_stop);
  // The PMIC path's disconnect after it: only logged.
  st().vbus_flags = JBUS_VBUS_DISCONNECT;
  pump();
  EXPECT_TRUE(logged("%s, DCD, already_disconnected"));
  EXPECT_EQ(g_disconnects, 1);
}

// A high-speed host's L1 sleep is counted, not a suspend: no callbacks.
TEST_F(DcdOnModel, L1EntryAndExitAreNotASuspend) {
  plug();
  ASSERT_EQ(hw_usb_host_l1(1), 0);
  pump();
  ASSERT_EQ(hw_usb_host_l1(0), 0);
  pump();
  EXPECT_TRUE(logged("%s, L1_ENTER"));
  EXPECT_TRUE(logged("%s, L1_EXIT"));
  EXPECT_EQ(g_suspends, 0);
  EXPECT_EQ(g_resumes, 0);
  // EP0 still answers.
  const uint8_t get_dev18[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
  uint8_t data[18];
  uint32_t len = 0;
  EXPECT_EQ(host_control(get_dev18, data, &len), 0);
}

// The PHY's L2 entry and exit reach the bus layer's low-power functions
// with the PHY-L2 power event, from the deferred half.
std::vector<std::pair<int, uint32_t>> g_lpm;  // (enter 1 / exit 0, power event)
TEST_F(DcdOnModel, PhyL2PowerEventsReachTheLowPowerFunctions) {
  plug();
  g_lpm.clear();
  st().lpm_enter = [](uint32_t, uint32_t ev) { g_lpm.push_back({1, ev}); };
  st().lpm_exit = [](uint32_t, uint32_t ev) { g_lpm.push_back({0, ev}); };
  hw_write32(HW_USB_DCD_BASE + HW_USB_GUSB2PHYCFG, 1u << 6);
  ASSERT_EQ(hw_usb_host_suspend(), 0);
  pump();
  ASSERT_EQ(hw_usb_host_resume(), 0);
  pump();
  // Entry with the PHY-L2 event; the exit comes from the link-state change
  // (software event 0, decoded first) and from the power event (after the
  // events, with the deferred flags).
  const std::vector<std::pair<int, uint32_t>> want = {{1, 1}, {0, 0}, {0, 1}};
  EXPECT_EQ(g_lpm, want);
  EXPECT_EQ(hw_read32(HW_USB_WRAPPER_BASE + HW_USB_WRAP_PWR_EVT_STATUS), 0u);  // acknowledged
  EXPECT_EQ(g_suspends, 1);
  EXPECT_EQ(g_resumes, 1);
}

// Many more events than the buffer holds, taken a few at a time: the read
// position wraps with the controller's and nothing is lost or repeated.
TEST_F(DcdOnModel, EventsAcrossTheBufferEndStayInOrder) {
  plug();
  EXPECT_FALSE(st().isr(st().isr_arg));  // nothing counted: nothing to do
  const uint32_t rounds = 2 * 80 * 32 / 8 + 7;  // twice round the buffer
  for (uint32_t i = 0; i < rounds; i++) {
    ASSERT_EQ(hw_usb_host_reset(), 0);
    pump();
    ASSERT_EQ(softc()->state, dcd::DCD_STATE_CONNECTED) << i;
  }
  hw_usb_dcd_info info;
  hw_usb_dcd_get_info(&info);
  EXPECT_EQ(info.events_dropped, 0u);
  EXPECT_EQ(g_disconnects, (int)rounds);
  const uint8_t get_dev18[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
  uint8_t data[18];
  uint32_t len = 0;
  EXPECT_EQ(host_control(get_dev18, data, &len), 0);
  EXPECT_EQ(len, 18u);
}

TEST_F(DcdOnModel, ControlCodes) {
  struct Case {
    uint32_t code;
    int result;
  } cases[] = {{0x1D, 0}, {0x1E, -95}, {0x22, -22}, {0x10, 0}, {0x11, 0}};
  for (const Case &c : cases) EXPECT_EQ(ops().ioctl(&g_dev, c.code, nullptr), c.result) << c.code;
  EXPECT_TRUE(logged("%s, DCD, unsupported_IOCTL 0x%X"));
  // SET_SEL with U2 initiation enabled and a U2 exit latency beyond 125
  // programs 0.
  hw_write32(HW_USB_DCD_BASE + HW_USB_DCTL, hw_read32(HW_USB_DCD_BASE + HW_USB_DCTL) | 1u << 12);
  const uint8_t sel[6] = {1, 2, 3, 0, 200, 0};
  EXPECT_EQ(ops().ioctl(&g_dev, 0x1F, const_cast<uint8_t *>(sel)), 0);
  EXPECT_EQ(hw_read32(HW_USB_DCD_BASE + HW_USB_DGCMDPAR), 0u);
  const uint8_t sel_ok[6] = {1, 2, 3, 0, 100, 0};
  EXPECT_EQ(ops().ioctl(&g_dev, 0x1F, const_cast<uint8_t *>(sel_ok)), 0);
  EXPECT_EQ(hw_read32(HW_USB_DCD_BASE + HW_USB_DGCMDPAR), 100u);
}

// Disable and detach give back every DMA block the driver took.
TEST_F(DcdOnModel, DisableAndDetachReleaseEverything) {
  plug();
  ops().disable(&g_dev);
  st().methods->detach(&g_dev);
  EXPECT_EQ(st().dma_live, 0);
  EXPECT_EQ(st().registered, 0);
  ASSERT_EQ(st().methods->attach(&g_dev), 0);  // attachable again
  ops().set_core_callbacks(&g_dev, &kCallbacks);
  ASSERT_EQ(ops().enable(&g_dev, 0), 0);
}

}  // namespace

// A hardware-served request on bulk IN is the endless transfer on the DBM:
// what the BAM puts in the DBM endpoint's FIFO reaches the host while it
// runs, the request never completes, and an abort ends it.
TEST_F(DcdBulk, HardwareServedInRequestSendsWhatTheDbmHolds) {
  void *fifo_v = nullptr;
  uint32_t fifo_pa = 0;
  jdma_handle fifo_h = nullptr;
  ASSERT_EQ(jdma_alloc(1536, 4, &fifo_v, &fifo_pa, JDMA_CLEAR, &fifo_h), 0);
  int conn = 0;
  const hsu_dbm_pipe pipe{&in, 0, fifo_pa, 1536, 1, 0};
  ASSERT_EQ(snps_dcd_set_bam_pipe_params(&g_dev, &conn, nullptr, &pipe), 0);
  ASSERT_EQ(ops().dbm_init(&g_dev), 0);
  EXPECT_EQ(hw_read32(HW_USB_WRAPPER_BASE + HW_USB_DBM_FIFO_SIZE(0)), 1536u);
  EXPECT_EQ(hw_read32(HW_USB_WRAPPER_BASE + HW_USB_DBM_FIFO_ADDR(0)), fifo_pa);
  ASSERT_EQ(ops().dbm_ep_init(&g_dev, 0), 0);
  const uint32_t cfg = hw_read32(HW_USB_WRAPPER_BASE + HW_USB_DBM_EP_CFG(0));
  EXPECT_EQ(cfg, 1u | 3u << 1) << "enabled, physical endpoint 3 (0x81)";
  hw_write32(HW_USB_WRAPPER_BASE + HW_USB_DBM_EP_CFG(0), 0);  // a second init leaves the register alone
  ASSERT_EQ(ops().dbm_ep_init(&g_dev, 0), 0);
  EXPECT_TRUE(logged("%s, DCD, DBM_EP %d, already_initialized"));
  hw_write32(HW_USB_WRAPPER_BASE + HW_USB_DBM_EP_CFG(0), cfg);

  uint8_t data[3000], got[4096];
  for (uint32_t i = 0; i < sizeof data; i++) data[i] = (uint8_t)(i * 7);
  int done = 0;
  // Before the transfer runs, the FIFO fills and the host gets nothing.
  EXPECT_EQ(hw_usb_dcd_dbm_write(0, data, 100), 100u);
  EXPECT_EQ(hw_usb_host_in(1, got, sizeof got, &done), HW_USB_NAK);

  Req &q = new_request(0, 0);
  q.r.hw_served = 1;
  ASSERT_EQ(submit(&in, q, 0), 0);
  EXPECT_TRUE(logged("%s, trb_for_infinite_mode, dbm_em_num %u"));
  EXPECT_EQ(hw_usb_host_in(1, got, sizeof got, &done), 100);
  EXPECT_EQ(std::memcmp(got, data, 100), 0);
  EXPECT_EQ(hw_usb_host_in(1, got, sizeof got, &done), HW_USB_NAK);
  // The FIFO holds 1536 bytes; the rest waits at the BAM.
  EXPECT_EQ(hw_usb_dcd_dbm_write(0, data + 100, 2900), 1536u);
  EXPECT_EQ(hw_usb_host_in(1, got, sizeof got, &done), 1536);
  EXPECT_EQ(std::memcmp(got, data + 100, 1536), 0);
  // The wrapper's BAM-disable bit stops the DBM feeding the endpoint while
  // the BAM still fills the FIFO; clearing it is the host's cue to retry.
  int ready = 0;
  hw_usb_host_set_notify(
      [](void *c, hw_usb_host_event e, uint32_t arg) {
        if (e == HW_USB_HOST_EVT_EP_READY && arg == 0x81) ++*static_cast<int *>(c);
      },
      &ready);
  hw_write32(HW_USB_DCD_BASE + HW_USB_BAM_CTRL, HW_USB_BAM_DISABLE);
  EXPECT_EQ(hw_usb_dcd_dbm_write(0, data, 20), 20u);
  EXPECT_EQ(hw_usb_host_in(1, got, sizeof got, &done), HW_USB_NAK);
  ready = 0;
  hw_write32(HW_USB_DCD_BASE + HW_USB_BAM_CTRL, 0);
  hw_usb_host_set_notify(nullptr, nullptr);
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(hw_usb_host_in(1, got, sizeof got, &done), 20);
  ops().handle_tx_completion(&g_dev, &in);
  EXPECT_EQ(q.completions, 0);

  ASSERT_EQ(ops().abort_ep(&g_dev, &in), 0);
  EXPECT_EQ(q.completions, 1);
  EXPECT_NE(hw_read32(HW_USB_WRAPPER_BASE + HW_USB_DBM_EP_ENDING) & 1u, 0u);
  EXPECT_EQ(hw_usb_dcd_dbm_write(0, data, 10), 10u);
  EXPECT_EQ(hw_usb_host_in(1, got, sizeof got, &done), HW_USB_NAK);
  // The hardware-accelerated abort of a pipe the driver does not know.
  fd_pipe_desc stranger{};
  EXPECT_EQ(snps_dcd_abort_ep_hw_accel(&stranger), 0);
  EXPECT_TRUE(logged("%s, DCD, snps_dcd_ops_abort_ep_hw_accel, bad_pipe"));
  jdma_free(fifo_h);
}
