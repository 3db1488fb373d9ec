// The data multiplexer on the serial data bridge, driven as a host drives
// it: 27.010 frames written to the far end of the first virtual serial
// device (record 0's physical stream), the module's frames read back from
// it, the modem stand-in answering on the channels behind the logical
// ports. Virtual time: T2 and its retransmissions cost no host time.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "bridge_harness.h"
#include "ds_mux.h"
#include "initiator.h"
#include "memheap.h"
#include "sio.h"

namespace {

// Each case stands for a fresh boot.
using DsMux = bridge_harness::BridgeTest;

using namespace bridge_harness;
using initiator::Bytes;
using initiator::Frame;

// The host on device 0: frames out, the module's frames in (with the
// module's MSC commands answered unless told not to).
struct Host {
  size_t seen = 0;  // octets of g_rx[0] already split into frames
  std::vector<Frame> frames;
  bool answer_msc = true;
  uint32_t msc_commands = 0;

  void send(const Bytes &b) {
    write(0, std::string(b.begin(), b.end()));
  }
  void poll() {
    const std::string &rx = g_rx[0];
    if (rx.size() <= seen) return;
    const Bytes out(rx.begin() + static_cast<long>(seen), rx.end());
    size_t used = 0;
    for (const Frame &f : initiator::parse(out, &used)) {
      frames.push_back(f);
      if (f.dlci() == 0 && f.ctrl == initiator::UIH && f.info.size() >= 4 && f.info[0] == 0xE3) {
        msc_commands++;
        if (answer_msc) send(initiator::frame(0, initiator::UIH, {0xE1, 0x05, f.info[2], f.info[3]}));
      }
    }
    seen += used;
  }
  // Waits for a frame matching pred among those not yet taken; takes it.
  template <typename P>
  bool take(P pred, Frame *out = nullptr) {
    bool found = false;
    eventually([&] {
      poll();
      for (size_t i = 0; i < frames.size(); i++)
        if (pred(frames[i])) {
          if (out) *out = frames[i];
          frames.erase(frames.begin() + static_cast<long>(i));
          found = true;
          return true;
        }
      return false;
    });
    return found;
  }
  bool ua(uint8_t dlci) {
    return take([&](const Frame &f) { return f.dlci() == dlci && f.ctrl == initiator::UA && f.fcs_ok; });
  }
  // Text that came back on a DLCI in UIH frames, until it holds `want`.
  bool text(uint8_t dlci, const std::string &want, std::string *got = nullptr) {
    std::string all;
    const bool ok = eventually([&] {
      poll();
      for (size_t i = 0; i < frames.size();) {
        if (frames[i].dlci() == dlci && frames[i].ctrl == initiator::UIH && frames[i].fcs_ok) {
          all += frames[i].text();
          frames.erase(frames.begin() + static_cast<long>(i));
        } else {
          i++;
        }
      }
      return all.find(want) != std::string::npos;
    });
    if (got) *got = all;
    return ok;
  }
};

// Host DTR up, AT+CMUX=0 answered by the modem, then DLCI 0 and 1 open.
void start_mux(Host &h) {
  m2m_vsd_rx_dtr_ind(0, 1);
  write(0, "AT+CMUX=0\r");
  ASSERT_TRUE(eventually([] { return g_rx[0].find("OK") != std::string::npos; })) << g_rx[0];
  g_rx[0].clear();
  h.send(initiator::frame(0, initiator::SABM));
  ASSERT_TRUE(h.ua(0));
  EXPECT_EQ(DS_MUX_STATE_ACTIVE, ds_mux_state());
  h.send(initiator::frame(1, initiator::SABM));
  ASSERT_TRUE(h.ua(1));
}

dsm_watermark_type *channel0_tx_queue() {
  ryx_logical_state *st = ryx_bridge_logical_get_state();
  return st ? &st->tx_wm[0] : nullptr;
}

TEST_F(DsMux, HostRunsAtOnDlci1AndDiscOnDlci0ReturnsThePortToPlainBridging) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    bring_up();
    if (testing::Test::HasFatalFailure()) return;
    Host h;
    start_mux(h);
    if (testing::Test::HasFatalFailure()) return;
    // The module's MSC for DLCI 1 is its first control frame there.
    ASSERT_TRUE(eventually([&] {
      h.poll();
      return h.msc_commands >= 1;
    }));
    // A frame with a bad FCS is dropped and counted; the good one behind it
    // reaches DATA1 and the answer comes back on DLCI 1.
    Bytes bad = initiator::uih(1, "ATI\r");
    bad[bad.size() - 2] ^= 0x20;
    h.send(bad);
    h.send(initiator::uih(1, "AT\r"));
    std::string got;
    ASSERT_TRUE(h.text(1, "OK", &got)) << got;
    EXPECT_EQ("\r\nOK\r\n", got);
    EXPECT_EQ(1u, ds_mux_get_stats()->rx_bad_fcs);

    // DTR drop holds the channels: the answer waits on the logical port's
    // queue and goes out when DTR comes back. An MSC left unanswered when
    // DTR dropped sees its T2 run out several times during the hold: a
    // held frame's wait is not the host's silence, so DLCI 1 stays open.
    h.answer_msc = false;
    const uint32_t mscs = h.msc_commands;
    const sio_driver_interface *drv = sio_port_to_driver(DS_MUX_PORT_FIRST);
    sio_ioctl_param_type none{};
    drv->ioctl(0, DS_MUX_PORT_FIRST, SIO_IOCTL_DCD_OFF, &none);
    drv->ioctl(0, DS_MUX_PORT_FIRST, SIO_IOCTL_DCD_ON, &none);
    ASSERT_TRUE(eventually([&] {
      h.poll();
      return h.msc_commands > mscs;
    }));
    m2m_vsd_rx_dtr_ind(0, 0);
    ASSERT_TRUE(eventually([] { return (ds_mux_channel_flags(1) & 0x12) == 0x12; }));
    zelt_sleep(200);  // 2 s on the kernel's ticks: past N2 + 1 T2 periods
    EXPECT_EQ(2, ds_mux_channel_state(1));
    h.send(initiator::uih(1, "AT\r"));
    ASSERT_TRUE(eventually([] { return channel0_tx_queue() && !dsm_is_wm_empty(channel0_tx_queue()); }));
    h.answer_msc = true;
    m2m_vsd_rx_dtr_ind(0, 1);
    ASSERT_TRUE(h.text(1, "OK", &got)) << got;
    EXPECT_EQ(0, ds_mux_channel_flags(1));
    EXPECT_EQ(0u, ds_mux_get_stats()->closed_unanswered);

    // DISC on DLCI 0: UA, the multiplexer goes down and record 0 is plain
    // again; record 2's modem port (channel 0's) serves its device again.
    h.send(initiator::frame(0, initiator::DISC));
    ASSERT_TRUE(h.ua(0));
    ASSERT_TRUE(eventually([] { return ds_mux_state() == DS_MUX_STATE_IDLE; }));
    g_rx[0].clear();
    write(0, "AT\r");
    ASSERT_TRUE(eventually([] { return g_rx[0].find("OK") != std::string::npos; })) << g_rx[0];
    EXPECT_EQ("\r\nOK\r\n", g_rx[0]);
    write(2, "AT\r");
    ASSERT_TRUE(eventually([] { return g_rx[2].find("OK") != std::string::npos; })) << g_rx[2];

    // A second start reopens the logical ports on the same channel state.
    g_rx[0].clear();
    Host again;
    again.send(initiator::frame(0, initiator::SABM));
    ASSERT_TRUE(again.ua(0));
    again.send(initiator::frame(1, initiator::SABM));
    ASSERT_TRUE(again.ua(1));
    again.send(initiator::uih(1, "AT\r"));
    ASSERT_TRUE(again.text(1, "OK", &got)) << got;
  }));
}

// The host's control messages on DLCI 0 and frames the module must refuse.
TEST_F(DsMux, ControlMessagesAndRefusedFrames) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    bring_up();
    if (testing::Test::HasFatalFailure()) return;
    Host h;
    m2m_vsd_rx_dtr_ind(0, 1);
    // Plain bytes and the start frame in one write: the bytes before the
    // frame go to the modem, the frame to the multiplexer.
    Bytes start{'A', 'T', '\r'};
    const Bytes sabm = initiator::frame(0, initiator::SABM);
    start.insert(start.end(), sabm.begin(), sabm.end());
    modem_channel *ds = modem_channel_find("DS");
    const uint32_t before_rx = modem_channel_rx_packets(ds);
    h.send(start);
    ASSERT_TRUE(h.ua(0));
    EXPECT_TRUE(eventually([&] { return modem_channel_rx_packets(ds) > before_rx; }));
    // A data DLCI before DLCI 0 is connected would be DM; here DLCI 0 is
    // up, so show DM through a DISC of a DLCI never opened.
    h.send(initiator::frame(2, initiator::DISC));
    ASSERT_TRUE(h.take([](const Frame &f) { return f.dlci() == 2 && f.ctrl == initiator::DM; }));

    auto answer = [&](uint8_t type, Bytes *values) {
      Frame f;
      const bool ok = h.take(
          [&](const Frame &x) {
            return x.dlci() == 0 && x.ctrl == initiator::UIH && x.info.size() >= 2 && x.info[0] == ((type << 2) | 1);
          },
          &f);
      if (ok && values) values->assign(f.info.begin() + 2, f.info.end());
      return ok;
    };
    // PN for DLCI 1 asking layer 3 and N1 100: the answer keeps layer 1
    // and the N1; the channel opened after it uses that N1.
    h.send(initiator::control(0x20, {0x01, 0x20, 0x00, 0x0A, 100, 0x00, 0x03, 0x02}));
    Bytes pn;
    ASSERT_TRUE(answer(0x20, &pn));
    EXPECT_EQ((Bytes{0x01, 0x00, 0x00, 0x0A, 100, 0x00, 0x03, 0x02}), pn);
    h.send(initiator::frame(1, initiator::SABM));
    ASSERT_TRUE(h.ua(1));
    EXPECT_EQ(100, ds_mux_channel_n1(1));

    struct Case {
      const char *what;
      uint8_t type;
      Bytes values;
      uint8_t answer_type;
      Bytes answer_values;
    } const cases[] = {
        {"test is echoed", 0x08, {'p', 'i', 'n', 'g'}, 0x08, {'p', 'i', 'n', 'g'}},
        {"FCoff answered", 0x18, {}, 0x18, {}},
        {"FCon answered", 0x28, {}, 0x28, {}},
        {"an unknown message gets NSC", 0x3B, {0x00}, 0x04, {(0x3B << 2) | 3}},
        {"MSC answered with its values", 0x38, {(1 << 2) | 3, 0x05}, 0x38, {(1 << 2) | 3, 0x05}},
    };
    for (const Case &c : cases) {
      h.send(initiator::control(c.type, c.values));
      Bytes v;
      EXPECT_TRUE(answer(c.answer_type, &v)) << c.what;
      EXPECT_EQ(c.answer_values, v) << c.what;
      if (c.type == 0x18) {
        EXPECT_TRUE(eventually([] { return (ds_mux_channel_flags(1) & 0x04) != 0; })) << c.what;
      }
      if (c.type == 0x28) {
        EXPECT_TRUE(eventually([] { return (ds_mux_channel_flags(1) & 0x04) == 0; })) << c.what;
      }
    }
    EXPECT_EQ(1u, ds_mux_get_stats()->rx_unknown_control);
    // The host's MSC with RTC reaches the logical port as its DTR.
    ryx_logical_state *st = ryx_bridge_logical_get_state();
    ASSERT_NE(nullptr, st);
    uint8_t dtr = 0;
    sio_ioctl_param_type p{};
    p.out_byte = &dtr;
    sio_ioctl(st->logical_stream[0], SIO_IOCTL_GET_DTR, &p);
    EXPECT_EQ(1, dtr);

    // Refused frames, each counted.
    const ds_mux_stats before = *ds_mux_get_stats();
    h.send(initiator::frame(5, initiator::SABM));         // DLCI above 3
    h.send(initiator::uih(3, "data"));                     // DLCI 3 not connected
    h.send(initiator::uih(1, std::string(101, 'x')));      // over the negotiated N1
    h.send(initiator::uih(1, "AT\r"));                     // still served
    std::string got;
    EXPECT_TRUE(h.text(1, "OK", &got)) << got;
    const ds_mux_stats *after = ds_mux_get_stats();
    EXPECT_EQ(before.rx_unknown_dlci + 1, after->rx_unknown_dlci);
    EXPECT_EQ(before.rx_not_connected + 1, after->rx_not_connected);
    EXPECT_EQ(before.rx_over_length + 1, after->rx_over_length);

    // Close-down: answered, then the multiplexer is gone.
    h.send(initiator::control(0x30, {}));
    EXPECT_TRUE(answer(0x30, nullptr));
    EXPECT_TRUE(eventually([] { return ds_mux_state() == DS_MUX_STATE_IDLE; }));
  }));
}

// Garbage from the host never wedges the multiplexer: random octets, and
// well-formed frames carrying random control messages on DLCI 0 and random
// data elsewhere; DLCI 1 then still answers AT.
TEST_F(DsMux, GarbageFromTheHostLeavesTheMultiplexerServing) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    bring_up();
    if (testing::Test::HasFatalFailure()) return;
    Host h;
    start_mux(h);
    if (testing::Test::HasFatalFailure()) return;
    uint32_t seed = 7;
    auto next = [&] {
      seed = seed * 1103515245u + 12345u;
      return static_cast<uint8_t>(seed >> 16);
    };
    for (int round = 0; round < 200; round++) {
      Bytes b;
      if (round % 2 == 0) {
        for (int i = 0; i < 40; i++) b.push_back(next() % 5 == 0 ? 0xF9 : next());
      } else {
        Bytes info(next() % 40);
        for (uint8_t &o : info) o = next();
        // Keep DLCI 0 and 1 as they are: no close-down, no flow stop, no
        // new parameters; DLCI 1's AT channel gets no random data.
        const uint8_t type = info.empty() ? 0 : static_cast<uint8_t>(info[0] >> 2);
        if (type == 0x30 || type == 0x18 || type == 0x20) info[0] = 0x23;
        const uint8_t dlcis[] = {0, 2, 3};
        const uint8_t dlci = dlcis[next() % 3];
        const uint8_t ctrls[] = {initiator::UIH, initiator::UA, initiator::DM, 0x03, 0x13};
        b = initiator::frame(dlci, ctrls[next() % 5], info);
      }
      h.send(b);
    }
    // A closing flag ends whatever the noise left half-read.
    h.send({0xF9});
    h.send(initiator::control(0x28, {}));  // FCon, in case an MSC held DLCI 1
    h.send(initiator::msc(1, 0x0C));
    h.send(initiator::uih(1, "AT\r"));
    std::string got;
    ASSERT_TRUE(h.text(1, "OK", &got)) << got;
    EXPECT_EQ(DS_MUX_STATE_ACTIVE, ds_mux_state());
  }));
}

// The module's MSC goes unanswered: sent, retransmitted N2 = 3 times at T2,
// then the channel is closed and counted.
TEST_F(DsMux, UnansweredControlFrameClosesTheChannelAfterN2Retransmissions) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    bring_up();
    if (testing::Test::HasFatalFailure()) return;
    Host h;
    h.answer_msc = false;
    start_mux(h);
    if (testing::Test::HasFatalFailure()) return;
    // Kernel-tick sleeps, so that the simulated clock runs on to T2.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ds_mux_get_stats()->closed_unanswered == 0 && std::chrono::steady_clock::now() < end) zelt_sleep(1);
    ASSERT_EQ(1u, ds_mux_get_stats()->closed_unanswered)
        << ds_mux_get_stats()->retransmissions << " retransmissions, channel state " << int(ds_mux_channel_state(1));
    EXPECT_EQ(0, ds_mux_channel_state(1));
    EXPECT_EQ(3u, ds_mux_get_stats()->retransmissions);
    h.poll();
    EXPECT_EQ(4u, h.msc_commands);
    EXPECT_EQ(DS_MUX_STATE_ACTIVE, ds_mux_state());  // DLCI 0 stays
    // Information for the closed channel is now refused.
    const uint32_t refused = ds_mux_get_stats()->rx_not_connected;
    h.send(initiator::uih(1, "AT\r"));
    EXPECT_TRUE(eventually([&] { return ds_mux_get_stats()->rx_not_connected == refused + 1; }));
  }));
}

// What a packet handed to logical port 0x901 becomes on the wire, by
// convergence layer.
TEST_F(DsMux, ChannelTransmitCutsByLayer) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    bring_up();
    if (testing::Test::HasFatalFailure()) return;
    Host h;
    start_mux(h);
    if (testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(eventually([&] {
      h.poll();
      return h.msc_commands >= 1;
    }));
    struct Case {
      uint8_t layer;
      size_t bytes;
      std::vector<size_t> info_sizes;
      std::vector<int> headers;  // first information octet of each frame, -1: data
    } const cases[] = {
        {1, 200, {31, 31, 31, 31, 31, 31, 14}, {-1, -1, -1, -1, -1, -1, -1}},
        {4, 30, {31}, {0xC1}},
        {4, 31, {31, 2}, {0x41, 0x81}},
        {4, 61, {31, 31, 2}, {0x41, 0x01, 0x81}},
    };
    ryx_logical_state *st = ryx_bridge_logical_get_state();
    ASSERT_NE(nullptr, st);
    for (const Case &c : cases) {
      ASSERT_EQ(0, ds_mux_channel_set_layer(1, c.layer));
      dsm_item_type *pkt = nullptr;
      const std::string data(c.bytes, 'd');
      ASSERT_EQ(c.bytes, DSM_APPEND(&pkt, data.data(), static_cast<uint32_t>(c.bytes), DSM_LARGE_ITEM_POOL));
      sio_transmit(st->logical_stream[0], pkt);
      std::vector<Frame> got;
      ASSERT_TRUE(eventually([&] {
        h.poll();
        for (size_t i = 0; i < h.frames.size();) {
          if (h.frames[i].dlci() == 1 && h.frames[i].ctrl == initiator::UIH) {
            got.push_back(h.frames[i]);
            h.frames.erase(h.frames.begin() + static_cast<long>(i));
          } else {
            i++;
          }
        }
        return got.size() >= c.info_sizes.size();
      })) << "layer " << int(c.layer) << ", " << c.bytes << " octets";
      ASSERT_EQ(c.info_sizes.size(), got.size());
      for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(c.info_sizes[i], got[i].info.size()) << "layer " << int(c.layer) << " frame " << i;
        if (c.headers[i] >= 0) {
          EXPECT_EQ(c.headers[i], got[i].info[0]) << "layer " << int(c.layer) << " frame " << i;
        }
      }
    }
    // A long packet on layer 4 goes out whole: 34 frames through the
    // logical port's queue, none dropped at its bound.
    ASSERT_EQ(0, ds_mux_channel_set_layer(1, 4));
    dsm_item_type *big = nullptr;
    const std::string data(1000, 'b');
    ASSERT_EQ(1000u, DSM_APPEND(&big, data.data(), 1000, DSM_LARGE_ITEM_POOL));
    sio_transmit(st->logical_stream[0], big);
    size_t frames = 0, octets = 0;
    ASSERT_TRUE(eventually([&] {
      h.poll();
      for (size_t i = 0; i < h.frames.size();) {
        if (h.frames[i].dlci() == 1 && h.frames[i].ctrl == initiator::UIH) {
          frames++;
          octets += h.frames[i].info.size() - 1;
          h.frames.erase(h.frames.begin() + static_cast<long>(i));
        } else {
          i++;
        }
      }
      return octets >= 1000;
    })) << frames << " frames, " << octets << " octets";
    EXPECT_EQ(34u, frames);
    EXPECT_EQ(1, ds_mux_channel_set_layer(1, 5));
    EXPECT_EQ(1, ds_mux_channel_set_layer(3, 1));  // no such channel
  }));
}

// The bridge dispatch and the logical ports' driver operations, without a
// host: the command pool's bound, handler bits and the ioctl table.
TEST_F(DsMux, DispatchBoundsAndLogicalPortOperations) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    dsr_init();
    dsm_init();
    sio_init();
    ds_mux_dev_init(sio_register_device);
    mux_dispatch_init();
    mux_dispatch_set_task(nullptr);
    ds_mux_start();
    EXPECT_EQ(0u, ds_mux_dev_init(nullptr));
    // 200 links: the 201st command is refused and counted, not lost silently.
    for (uint32_t i = 0; i < DS_MUX_CMD_LINKS; i++) ASSERT_EQ(1, mux_post_command(7, nullptr));
    EXPECT_EQ(0, mux_post_command(7, nullptr));
    EXPECT_EQ(1u, ds_mux_get_stats()->cmd_pool_exhausted);
    mux_run_signals(1u << DS_MUX_SIGNAL_CMD);  // runs them all, links back in the pool
    EXPECT_EQ(1, mux_post_command(7, nullptr));
    mux_run_signals(1u << DS_MUX_SIGNAL_CMD);
    // Handlers only for bits 1..15; enabling widens the mask.
    EXPECT_EQ(nullptr, mux_set_signal_handler(0, [](uint32_t, void *) { return 0u; }, nullptr));
    EXPECT_EQ(nullptr, mux_set_signal_handler(16, [](uint32_t, void *) { return 0u; }, nullptr));
    EXPECT_EQ(DS_MUX_SIGNAL_MASK_START, mux_enabled_mask());
    mux_enable_signal(6);
    EXPECT_EQ(DS_MUX_SIGNAL_MASK_START | 0x40u, mux_enabled_mask());
    const uint8_t bitmap[8] = {0x05, 0x00, 0x00, 0x80, 0x01, 0, 0, 0};
    uint8_t idx[64];
    ASSERT_EQ(4u, mux_bits_to_indices(bitmap, 2, idx));
    EXPECT_EQ((std::vector<uint8_t>{0, 2, 31, 32}), std::vector<uint8_t>(idx, idx + 4));

    // Driver operations of the logical ports.
    const sio_driver_interface *drv = sio_port_to_driver(DS_MUX_PORT_FIRST);
    ASSERT_NE(nullptr, drv);
    EXPECT_EQ(1u, drv->open(nullptr));
    sio_open_type o{};
    o.port_id = 0x0904;
    EXPECT_EQ(2u, drv->open(&o));
    // A transmit on a port that is not open frees the packet.
    dsm_pool_stats_type s0{}, s1{};
    dsm_pool_get_stats(DSM_SMALL_ITEM_POOL, &s0);
    dsm_item_type *pkt = nullptr;
    DSM_APPEND(&pkt, "x", 1, DSM_SMALL_ITEM_POOL);
    drv->transmit(0, DS_MUX_PORT_FIRST, pkt);
    dsm_pool_get_stats(DSM_SMALL_ITEM_POOL, &s1);
    EXPECT_EQ(s0.free_count, s1.free_count);
    // Open, then ioctls: only changes post a modem-status command.
    static dsm_watermark_type rxq, txq;
    static q_type rq, tq;
    dsm_queue_init(&rxq, 4096, &rq);
    dsm_queue_init(&txq, 4096, &tq);
    o = sio_open_type{};
    o.port_id = DS_MUX_PORT_FIRST;
    o.rx_queue = &rxq;
    o.tx_queue = &txq;
    ASSERT_EQ(0u, drv->open(&o));
    EXPECT_EQ(3, ds_mux_port_state(0));
    const uint32_t posted = ds_mux_get_stats()->cmd_posted;
    sio_ioctl_param_type p{};
    drv->ioctl(0, DS_MUX_PORT_FIRST, SIO_IOCTL_RX_FLOW_OFF, &p);  // FC is 1 from the open: no change
    drv->ioctl(0, DS_MUX_PORT_FIRST, SIO_IOCTL_RX_FLOW_ON, &p);
    drv->ioctl(0, DS_MUX_PORT_FIRST, SIO_IOCTL_RX_FLOW_OFF, &p);
    drv->ioctl(0, DS_MUX_PORT_FIRST, SIO_IOCTL_RX_FLOW_OFF, &p);  // two 9s in a row: one command
    drv->ioctl(0, DS_MUX_PORT_FIRST, SIO_IOCTL_DCD_ON, &p);
    drv->ioctl(0, DS_MUX_PORT_FIRST, SIO_IOCTL_DCD_ON, &p);
    drv->ioctl(0, 0x0904, SIO_IOCTL_DCD_OFF, &p);  // not ours: ignored
    EXPECT_EQ(posted + 3, ds_mux_get_stats()->cmd_posted);
    uint8_t level = 9;
    p.out_byte = &level;
    drv->ioctl(0, DS_MUX_PORT_FIRST, SIO_IOCTL_GET_DTR, &p);
    EXPECT_EQ(0, level);  // the host sent no MSC
    mux_run_signals(1u << DS_MUX_SIGNAL_CMD);
    // Activation while idle is refused with 4.
    EXPECT_EQ(4, ds_mux_activate(0, nullptr, nullptr));
    drv->close(0, DS_MUX_PORT_FIRST, nullptr);
    mux_run_signals(1u << DS_MUX_SIGNAL_CMD);
    EXPECT_EQ(0, ds_mux_port_state(0));
  }));
}

// The port map's offer of the logical ports: devices 21..23 go to the data
// service at each start. While another change holds the map, the offers
// are retried every 100 ms, ten times at most.
namespace busy_map {
constexpr rdm_device_enum_type kDevice = 30;
// A service whose open never answers until the test does: the map stays
// busy with it.
void hold_map() {
  rdm_device_info_type d{kDevice, "TEST_DEV", 1, 0x0904};
  rdm_register_device(&d);
  rdm_set_srv_compat(RDM_RSP_SRVC, kDevice);
  rdm_register_open_close_funcs(RDM_RSP_SRVC, [](uint16_t, void *) {}, [](uint16_t, void *) {}, nullptr);
  ASSERT_EQ(1u, rdm_assign_port(RDM_RSP_SRVC, kDevice, nullptr));
}
// The retries run on the kernel's 10 ms timer ticks: waits here sleep
// whole ticks (virtual time), bounded on the host clock.
template <typename F>
bool over_ticks(F cond) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!cond() && std::chrono::steady_clock::now() < end) zelt_sleep(1);
  return cond();
}
bool all_mapped() {
  for (uint32_t i = 0; i < DS_MUX_PORTS; i++)
    if (rdm_get_service(static_cast<rdm_device_enum_type>(DS_MUX_DEV_FIRST + i)) != RDM_DATA_SRVC) return false;
  return true;
}
}  // namespace busy_map

TEST_F(DsMux, PortMapOffersTheLogicalPortsAndRetriesAWhileTheMapIsBusy) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    bring_up();
    if (testing::Test::HasFatalFailure()) return;
    for (uint32_t i = 0; i < DS_MUX_PORTS; i++) {
      const auto dev = static_cast<rdm_device_enum_type>(DS_MUX_DEV_FIRST + i);
      EXPECT_EQ(DS_MUX_PORT_FIRST + i, rdm_get_port_id(dev));
      EXPECT_EQ(RDM_SRVC_NONE, rdm_get_service(dev));
    }
    auto given_up = [] { return ds_mux_get_stats()->map_given_up; };
    auto requests = [] { return ds_mux_get_stats()->map_requests; };
    // Held past every retry (a request and ten retries per port): the
    // offers give up, and freeing the map later asks nothing more.
    busy_map::hold_map();
    if (testing::Test::HasFatalFailure()) return;
    Host h;
    start_mux(h);
    if (testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(busy_map::over_ticks([&] { return given_up() == DS_MUX_PORTS; })) << requests();
    EXPECT_EQ(DS_MUX_PORTS * 11, requests());
    rdm_notify(RDM_RSP_SRVC, 0);
    zelt_sleep(50);  // half a second: a retry left running would have asked by now
    EXPECT_EQ(DS_MUX_PORTS * 11, requests());
    EXPECT_FALSE(busy_map::all_mapped());
    // The bridge opened the ports at the start all the same.
    for (uint32_t i = 0; i < DS_MUX_PORTS; i++) EXPECT_EQ(3, ds_mux_port_state(i));

    // The next start, with the map held until each port has been refused
    // once: every port comes through a retry (the second and third requests
    // would meet a busy map anyway, one change running at a time).
    h.send(initiator::frame(0, initiator::DISC));
    ASSERT_TRUE(h.ua(0));
    ASSERT_TRUE(eventually([] { return ds_mux_state() == DS_MUX_STATE_IDLE; }));
    ASSERT_EQ(1u, rdm_assign_port(RDM_RSP_SRVC, RDM_NULL_DEV, nullptr));  // closes on the test device
    rdm_notify(RDM_RSP_SRVC, 0);
    ASSERT_EQ(1u, rdm_assign_port(RDM_RSP_SRVC, busy_map::kDevice, nullptr));
    const uint32_t before = requests();
    g_rx[0].clear();
    Host again;
    again.send(initiator::frame(0, initiator::SABM));
    ASSERT_TRUE(again.ua(0));
    ASSERT_TRUE(busy_map::over_ticks([&] { return requests() >= before + 2 * DS_MUX_PORTS; }));
    EXPECT_FALSE(busy_map::all_mapped());
    rdm_notify(RDM_RSP_SRVC, 0);
    ASSERT_TRUE(busy_map::over_ticks(busy_map::all_mapped));
    EXPECT_EQ(DS_MUX_PORTS, given_up());
  }));
}

// Decisions of the bridge: the five forwarding devices hold every record,
// so a physical dial-up port finds none free; channel 0's modem port is
// record 2's.
TEST_F(DsMux, ForwardingDevicesHoldEveryRecordAndChannel0SharesRecord2sPort) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    bring_up();
    if (testing::Test::HasFatalFailure()) return;
    static int32_t status = 99;
    ASSERT_EQ(1u, rdm_assign_port(RDM_DUN_SRVC, RDM_USB_VEXA_DEV,
                                  [](int32_t st, rdm_service_enum_type, rdm_device_enum_type) { status = st; }));
    ASSERT_TRUE(eventually([] { return status != 99; }));
    EXPECT_NE(0, status);
    for (uint32_t i = 0; i < RYX_BRIDGE_RECORDS; i++) EXPECT_EQ(SIO_PORT_VSD_FIRST + i, ryx_bridge_record(i)->phys_port);
    EXPECT_EQ(0x040B, ryx_bridge_record(2)->modem_port);
  }));
}

}  // namespace
