// The GSI operations of the controller driver on the controller model: an
// interrupter's event buffer, a GSI endpoint, its ring as the hardware
// client would get it, and the transfers on it. No GSI client exists, so
// the test plays its part: it reads the ring and the model's record of the
// commands.
#include <gtest/gtest.h>

#include <functional>

#include "dcd_harness.h"
#include "dcd_internal.h"

namespace {

using harness::logged;
using harness::pump;
using harness::st;

jdevice_s g_dev;

int no_setup(void *, const uint8_t *, uint8_t) { return -1; }
void no_disconnect(void *) {}
int no_power(void *) { return 0; }
const core_callbacks_t kCallbacks = {no_setup, no_disconnect, nullptr, no_power, no_power, nullptr, nullptr, nullptr};

const dcd_ops_t &ops() { return *st().ops; }

uint32_t ctrl(uint32_t off) { return hw_read32(HW_USB_DCD_BASE + off); }
uint32_t word(const void *ring, uint32_t trb, uint32_t w) {
  const auto *p = static_cast<const uint8_t *>(ring) + 16 * trb + 4 * w;
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

using harness::bulk_pipe;

constexpr uint32_t kTrbCtlNormal = 1u << 4, kTrbCtlLink = 8u << 4;
constexpr uint32_t kHwo = 1, kCsp = 1u << 3, kIsp = 1u << 10, kIoc = 1u << 11;

class Gsi : public ::testing::Test {
 protected:
  void SetUp() override {
    hw_board_init();
    hw_power_on_reset();
    st() = harness::State{};
    ASSERT_EQ(snps_usb3_dcd_register(), 0);
    g_dev.softc = std::calloc(1, st().softc_size);
    ASSERT_EQ(st().methods->attach(&g_dev), 0);
    ops().set_core_callbacks(&g_dev, &kCallbacks);
    ASSERT_EQ(ops().enable(&g_dev, 0), 0);
    hw_usb_host_vbus(1);
    ASSERT_EQ(ops().allow_enumeration(&g_dev), 0);
    ASSERT_EQ(hw_usb_host_reset(), 0);
    pump();
    in = bulk_pipe(false);
    out = bulk_pipe(true);
    ASSERT_EQ(ops().alloc_pipe(&g_dev, &in, 0, 0, 0), 0);
    ASSERT_EQ(ops().alloc_pipe(&g_dev, &out, 0, 0, 0), 0);
    ASSERT_EQ(ops().setup_event_buf_and_gsi_interrupters(&g_dev, 1, 2), 0);
  }
  void TearDown() override {
    if (ring_h) jdma_free(ring_h);
    ops().disable(&g_dev);
    st().methods->detach(&g_dev);
    EXPECT_EQ(st().dma_live, 0) << "detach frees the interrupters' buffers too";
    std::free(g_dev.softc);
    g_dev.softc = nullptr;
  }
  // The IN pipe as a GSI endpoint reporting to interrupter 1, with a ring
  // of two buffers.
  void gsi_in() {
    ASSERT_EQ(ops().enable_ep_data_struct_only(&g_dev, &in), 0);
    ASSERT_EQ(ops().usb_gsi_endpoint_config(&g_dev, &in, 1), 0);
    ASSERT_EQ(ops().init_ep_trbs_hw_accel(&g_dev, &in, &ring_h, &ring, &ring_pa, 2), 0);
    ASSERT_EQ(ops().populate_ep_trb_hw_accel(&g_dev, &in, 2, 0x1000, 0x800, ring, ring_pa, &link_pa, 1), 0);
  }
  uint32_t phys(const fd_pipe_desc &p) { return static_cast<dcd::Ep *>(p.dcd_handle)->num; }
  hw_usb_dcd_gsi_xfer rec(const fd_pipe_desc &p) {
    hw_usb_dcd_gsi_xfer r{};
    hw_usb_dcd_gsi_xfer_get(phys(p), &r);
    return r;
  }
  fd_pipe_desc in{}, out{};
  jdma_handle ring_h = nullptr;
  void *ring = nullptr;
  uint32_t ring_pa = 0, link_pa = 0;
};

// What each register-only operation leaves in the wrapper and controller.
TEST_F(Gsi, OperationsProgramTheirRegisters) {
  const dcd::EventBuf &b1 = static_cast<dcd::Softc *>(g_dev.softc)->gsi_evb[0];
  struct Row {
    const char *what;
    std::function<void()> op;
    uint32_t addr, want;
  };
  const uint32_t W = HW_USB_WRAPPER_BASE, C = HW_USB_DCD_BASE;
  const Row rows[] = {
      {"general cfg: bit 20 off, bits 0 and 12 on, the rest kept",
       [&] {
         hw_write32(W + HW_USB_GSI_GEN_CFG, 1u << 20 | 1u << 4);
         ops().gsi_general_cfg(&g_dev);
       },
       W + HW_USB_GSI_GEN_CFG, 1u << 12 | 1u << 4 | 1u},
      {"post connect, interrupter 2: first value", [&] {
         hw_write32(W + HW_USB_GSI_INTR_ZERO(2), 0xFFFF);
         ops().gsi_post_channel_connect_init(&g_dev, nullptr, 2, 0x11111111, 0x22222222);
       }, W + 0x914, 0x11111111},
      {"post connect, interrupter 2: cleared word", [] {}, W + 0x924, 0},
      {"post connect, interrupter 2: second value", [] {}, W + 0x934, 0x22222222},
      {"post connect, interrupter 3 leaves 2 alone",
       [&] { ops().gsi_post_channel_connect_init(&g_dev, nullptr, 3, 5, 6); }, W + 0x914, 0x11111111},
      {"interrupter 1: buffer address", [] {}, C + HW_USB_GEVNTADRLO(1), b1.pa},
      {"interrupter 1: number and the GSI mark", [] {}, C + HW_USB_GEVNTADRHI(1), 1u << 16 | 0x00C00000u},
      {"interrupter 1: masked, 2 x 16 events", [] {}, C + HW_USB_GEVNTSIZ(1), 1u << 31 | 128u},
      {"reset_event_buffer programs it again",
       [&] {
         hw_write32(C + HW_USB_GEVNTADRHI(1), 0);
         hw_write32(C + HW_USB_GEVNTSIZ(1), 0);
         ops().reset_event_buffer(&g_dev, 1);
       },
       C + HW_USB_GEVNTSIZ(1), 1u << 31 | 128u},
      {"... and its mark", [] {}, C + HW_USB_GEVNTADRHI(1), 1u << 16 | 0x00C00000u},
      {"buffer 0 stays the processor's", [] {}, C + HW_USB_GEVNTADRHI(0), 0},
  };
  for (const Row &r : rows) {
    r.op();
    EXPECT_EQ(hw_read32(r.addr), r.want) << r.what;
  }
  EXPECT_NE(b1.pa, 0u);
  EXPECT_EQ(b1.pa % 256, 0u);
  EXPECT_TRUE(logged("%s, snps_dcd_setup_event_buf_and_gsi_interrupters, idx %d"));
}

// The endpoint's own set-up: the data-structure half issues no command;
// the configuration sends DEPCFG with the interrupter, so the endpoint's
// events land in the interrupter's buffer and never interrupt the
// processor.
TEST_F(Gsi, EndpointReportsToItsInterrupterOnly) {
  hw_usb_dcd_info before, after;
  hw_usb_dcd_get_info(&before);
  ASSERT_EQ(ops().enable_ep_data_struct_only(&g_dev, &in), 0);
  hw_usb_dcd_get_info(&after);
  EXPECT_EQ(after.commands, before.commands);
  EXPECT_EQ(ctrl(HW_USB_DALEPENA) & (1u << phys(in)), 0u);

  ASSERT_EQ(ops().usb_gsi_endpoint_config(&g_dev, &in, 1), 0);
  EXPECT_NE(ctrl(HW_USB_DALEPENA) & (1u << phys(in)), 0u);
  EXPECT_EQ(in.status, PIPE_ENABLED);
  ASSERT_EQ(ops().init_ep_trbs_hw_accel(&g_dev, &in, &ring_h, &ring, &ring_pa, 2), 0);
  const uint32_t count0 = ctrl(HW_USB_GEVNTCOUNT(0));
  ASSERT_EQ(ops().begin_hw_accel_xfer(&g_dev, &in, ring_pa, 1, 0), 0);
  EXPECT_EQ(ctrl(HW_USB_GEVNTCOUNT(1)), 4u) << "Start Transfer's command-complete event";
  EXPECT_EQ(ctrl(HW_USB_GEVNTCOUNT(0)), count0);
  EXPECT_FALSE(hw_intc_is_pending(HW_USB_DCD_IRQ));
  // Unmasking it changes nothing: the mark keeps it the GSI client's.
  hw_write32(HW_USB_DCD_BASE + HW_USB_GEVNTSIZ(1), 128u);
  EXPECT_FALSE(hw_intc_is_pending(HW_USB_DCD_IRQ));

  // Bad pipes and packet sizes are refused.
  fd_pipe_desc stranger{}, big = bulk_pipe(false, 1024);
  ASSERT_EQ(ops().alloc_pipe(&g_dev, &big, 0, 1, 0), 0);
  EXPECT_EQ(ops().enable_ep_data_struct_only(&g_dev, &stranger), -22);
  EXPECT_TRUE(logged("%s, DCD, snps_dcd_ops_enable_ep_data_struct_only, bad_pipe"));
  EXPECT_EQ(ops().enable_ep_data_struct_only(&g_dev, &big), -22);
  EXPECT_TRUE(logged("%s, DCD, snps_dcd_ops_enable_ep_data_struct_only, wrong_max_packet_size %u"));
  EXPECT_EQ(ops().usb_gsi_endpoint_config(&g_dev, &stranger, 1), -22);
  EXPECT_TRUE(logged("%s, DCD, snps_dcd_usb_gsi_endpoint_config, bad_pipe"));
}

// Ring sizes: n + 1 TRBs for OUT, 2n + 2 for IN, aligned to the smallest
// power of two from 64 holding them. Each allocation starts from an
// unaligned position, so only the requested alignment can give the result.
TEST_F(Gsi, RingSizeAndAlignment) {
  struct Row {
    bool out;
    uint8_t n;
    uint32_t bytes, align;
  } const rows[] = {
      {false, 8, 288, 512}, {true, 8, 144, 256}, {false, 1, 64, 64}, {true, 0, 16, 64}, {false, 255, 8192, 8192},
  };
  for (const Row &r : rows) {
    fd_pipe_desc p = bulk_pipe(r.out);
    st().dma_next |= 4;
    jdma_handle h = nullptr;
    void *v = nullptr;
    uint32_t pa = 0;
    ASSERT_EQ(ops().init_ep_trbs_hw_accel(&g_dev, &p, &h, &v, &pa, r.n), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->size, r.bytes) << (r.out ? "OUT " : "IN ") << +r.n;
    EXPECT_EQ(pa % r.align, 0u) << (r.out ? "OUT " : "IN ") << +r.n;
    EXPECT_EQ(v, h->virt);
    // A slot that already holds a ring is left alone.
    const int live = st().dma_live;
    EXPECT_EQ(ops().init_ep_trbs_hw_accel(&g_dev, &p, &h, &v, &pa, r.n), 0);
    EXPECT_EQ(st().dma_live, live);
    jdma_free(h);
  }
  EXPECT_EQ(dcd::snps_dcd_trb_ring_alignment(32768), 32768u);
}

// The rings as the client gets them: the Link TRB back to the start with
// the interrupter in its buffer high, and the buffers where they belong.
TEST_F(Gsi, PopulateLaysOutInAndOutRings) {
  gsi_in();
  // IN, 2 buffers: 3 empty TRBs, 2 with the buffers and no size, the link.
  EXPECT_EQ(link_pa, ring_pa + 5 * 16);
  for (uint32_t t = 0; t < 5; t++) {
    EXPECT_EQ(word(ring, t, 0), t < 3 ? 0u : 0x1000u + (t - 3) * 0x800u) << t;
    EXPECT_EQ(word(ring, t, 2), 0u) << t;
    EXPECT_EQ(word(ring, t, 3), kTrbCtlNormal | kIoc) << t;
  }
  EXPECT_EQ(word(ring, 5, 0), ring_pa);
  EXPECT_EQ(word(ring, 5, 1), 1u << 16 | 0x00A00000u);
  EXPECT_EQ(word(ring, 5, 3), kTrbCtlLink | kHwo);

  // OUT, 3 buffers over a ring full of stale words: each TRB a whole
  // buffer, short packets interrupting, not yet the controller's.
  jdma_handle h = nullptr;
  void *v = nullptr;
  uint32_t pa = 0, link = 0;
  ASSERT_EQ(ops().init_ep_trbs_hw_accel(&g_dev, &out, &h, &v, &pa, 3), 0);
  std::memset(v, 0xFF, 4 * 16);
  ASSERT_EQ(ops().populate_ep_trb_hw_accel(&g_dev, &out, 3, 0x20000, 0x400, v, pa, &link, 2), 0);
  for (uint32_t t = 0; t < 3; t++) {
    EXPECT_EQ(word(v, t, 0), 0x20000u + t * 0x400u) << t;
    EXPECT_EQ(word(v, t, 1), 0u) << t;
    EXPECT_EQ(word(v, t, 2), 0x400u) << t;
    EXPECT_EQ(word(v, t, 3), kTrbCtlNormal | kIoc | kCsp | kIsp) << t;
  }
  EXPECT_EQ(word(v, 3, 1), 2u << 16 | 0x00A00000u);
  EXPECT_EQ(word(v, 3, 3), kTrbCtlLink | kHwo);
  EXPECT_EQ(link, pa + 3 * 16);
  jdma_free(h);
}

// The first begin starts the transfer on the given ring and saves the
// resource index; the next ones update it with that index. The host gets
// nothing: the ring is the client's.
TEST_F(Gsi, BeginStartsThenUpdatesWithTheSavedIndex) {
  gsi_in();
  ASSERT_EQ(ops().begin_hw_accel_xfer(&g_dev, &in, ring_pa, 1, 0), 0);
  hw_usb_dcd_gsi_xfer r = rec(in);
  EXPECT_EQ(r.starts, 1u);
  EXPECT_EQ(r.trb, ring_pa);
  EXPECT_EQ(r.param0, 1u << 16 | 0x00A00000u);
  EXPECT_EQ(r.interrupter, 1u);
  EXPECT_TRUE(logged("%s, snps_dcd_ops_begin_hw_accel_xfer, SAVE_XFER_RSC %u, EP 0x%X"));

  ASSERT_EQ(ops().begin_hw_accel_xfer(&g_dev, &in, ring_pa, 1, 0), 0);
  r = rec(in);
  EXPECT_EQ(r.starts, 1u);
  EXPECT_EQ(r.updates, 1u);
  EXPECT_EQ(r.update_rsc, phys(in)) << "the model's index is the endpoint number";
  EXPECT_TRUE(logged("%s, snps_dcd_ops_begin_hw_accel_xfer, UPDATE_XFER, EP 0x%X, xfer_rsc = %u"));

  // The client queues the two buffer TRBs: HWO on both, an Update.
  ASSERT_EQ(ops().set_hwo_bit__updatexfer_ul(&g_dev, &in, 2, static_cast<uint8_t *>(ring) + 3 * 16), 0);
  EXPECT_EQ(word(ring, 2, 3) & kHwo, 0u);
  EXPECT_EQ(word(ring, 3, 3) & kHwo, kHwo);
  EXPECT_EQ(word(ring, 4, 3) & kHwo, kHwo);
  r = rec(in);
  EXPECT_EQ(r.updates, 2u);
  EXPECT_EQ(r.update_rsc, phys(in));
  uint8_t buf[64];
  int done = 0;
  EXPECT_EQ(hw_usb_host_in(1, buf, sizeof buf, &done), HW_USB_NAK);

  fd_pipe_desc stranger{};
  EXPECT_EQ(ops().begin_hw_accel_xfer(&g_dev, &stranger, ring_pa, 1, 0), -22);
  EXPECT_TRUE(logged("%s, DCD, snps_dcd_ops_send_io_request, bad_pipe"));
}

// With the doorbell flag the TRB address is the interrupter's doorbell
// value; a Start the controller does not finish saves no index, so the
// next begin starts again.
TEST_F(Gsi, DoorbellStartAndAFailedStart) {
  gsi_in();
  hw_write32(HW_USB_WRAPPER_BASE + HW_USB_GSI_DOORBELL(1), 0x00ABC000);
  hw_usb_dcd_fault_commands_stuck(1);
  EXPECT_EQ(ops().begin_hw_accel_xfer(&g_dev, &in, ring_pa, 1, 1), -110);
  EXPECT_TRUE(logged("%s, DCD, snps_dcd_ops_begin_hw_accel_xfer, snps_dcd_write_ep_cmd_failed, EP 0x%X"));
  hw_usb_dcd_fault_commands_stuck(0);
  ASSERT_EQ(ops().begin_hw_accel_xfer(&g_dev, &in, ring_pa, 1, 1), 0);
  const hw_usb_dcd_gsi_xfer r = rec(in);
  EXPECT_EQ(r.starts, 1u);
  EXPECT_EQ(r.updates, 0u);
  EXPECT_EQ(r.trb, 0x00ABC000u);
}

// Abort ends the transfer (the controller runs it: CmdAct) and forgets
// the index, so the next begin is a Start; disable unbinds the endpoint
// and leaves the client's ring alone.
TEST_F(Gsi, AbortAndDisable) {
  gsi_in();
  ASSERT_EQ(ops().begin_hw_accel_xfer(&g_dev, &in, ring_pa, 1, 0), 0);
  ASSERT_EQ(ops().abort_ep_hw_accel(&g_dev, &in), 0);
  EXPECT_EQ(rec(in).ends, 1u);
  EXPECT_EQ(in.status, PIPE_ENABLED);
  EXPECT_TRUE(logged("%s, DCD, snps_dcd_ops_abort_ep_hw_accel, ENDXFER, EP 0x%X"));
  ASSERT_EQ(ops().begin_hw_accel_xfer(&g_dev, &in, ring_pa, 1, 0), 0);
  EXPECT_EQ(rec(in).starts, 2u);
  EXPECT_EQ(rec(in).updates, 0u);

  const int live = st().dma_live;
  const uint32_t ep = phys(in);
  ASSERT_EQ(ops().disable_ep_hw_accel(&g_dev, &in), 0);
  EXPECT_EQ(rec(in).ends, 2u);
  EXPECT_EQ(ctrl(HW_USB_DALEPENA) & (1u << ep), 0u);
  EXPECT_EQ(in.status, dcd::kPipeDisabled);
  EXPECT_EQ(static_cast<dcd::Ep *>(in.dcd_handle)->pipe, nullptr);
  EXPECT_EQ(st().dma_live, live);
  EXPECT_EQ(word(ring, 5, 3), kTrbCtlLink | kHwo);

  fd_pipe_desc stranger{};
  EXPECT_EQ(ops().disable_ep_hw_accel(&g_dev, &stranger), -22);
  EXPECT_TRUE(logged("%s, DCD, snps_dcd_ops_disable_ep, bad_pipe"));
  EXPECT_EQ(ops().abort_ep_hw_accel(&g_dev, &stranger), 0);
}

}  // namespace
