// The virtual serial device driver driven as its two ends use it: a service
// opens the VSD port through the serial I/O service, the AT engine side
// uses the direct calls. Physical ports a device links to are fakes that
// record the line commands they get.
#include "m2m_vsd.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dsm.h"
#include "dsm_queue.h"
#include "hw/hw.h"
#include "kernel_harness.h"
#include "sio.h"

namespace {

constexpr sio_port_id_type kVsd0 = 0x1C00;

// ---- fake physical ports 0x0101 and 0x0201 -----------------------------------
struct PhysCall {
  sio_port_id_type port;
  sio_ioctl_cmd_type cmd;
  sio_stream_id_type stream;
};
std::vector<PhysCall> g_phys;
sio_ioctl_param_type g_phys_last{};

uint32_t phys_open(sio_open_type *) { return 0; }
void phys_ioctl(sio_stream_id_type s, sio_port_id_type port, sio_ioctl_cmd_type cmd,
                sio_ioctl_param_type *p) {
  g_phys.push_back({port, cmd, s});
  if (p) g_phys_last = *p;
}
sio_driver_interface g_phys_iface = {phys_open, nullptr, phys_ioctl, nullptr, nullptr,
                                     nullptr,   nullptr, nullptr,    nullptr, nullptr};

std::vector<sio_ioctl_cmd_type> phys_cmds() {
  std::vector<sio_ioctl_cmd_type> v;
  for (const auto &c : g_phys) v.push_back(c.cmd);
  return v;
}

void register_phys(sio_port_id_type port) {
  sio_device_registration_type reg{};
  reg.port_id = port;
  reg.active = 1;
  reg.driver_interface = &g_phys_iface;
  ASSERT_EQ(sio_register_device(&reg), 1u);
}

// ---- the engine side's callbacks ---------------------------------------------
std::vector<int> g_tx_cb;
void tx_cb(uint8_t dev) { g_tx_cb.push_back(dev); }
int g_dtr_calls = 0;
void dtr_cb() { ++g_dtr_calls; }
std::vector<sio_ioctl_cmd_type> g_ind;
sio_ioctl_cmd_type g_ind_take = 0xFFFF;  // the one command the callback takes
int ind_cb(uint8_t, sio_ioctl_cmd_type cmd, uint32_t value, sio_ioctl_param_type *arg) {
  EXPECT_EQ(value, 1u);
  EXPECT_NE(arg, nullptr);
  g_ind.push_back(cmd);
  return cmd == g_ind_take ? 0 : 1;
}
std::vector<std::string> g_rx_cb;
void rx_cb(dsm_item_type **chain) {
  dsm_item_type *c = *chain;
  std::string s(dsm_length_packet(c), '\0');
  dsm_read_packet(c, 0, s.data(), static_cast<uint32_t>(s.size()));
  g_rx_cb.push_back(s);
  DSM_FREE_PACKET(chain);
}
int g_close_done = 0;
void close_done() { ++g_close_done; }

// A receive or transmit watermark queue on the stack; the watermark
// initialises (and destroys) its backing queue.
struct Queue {
  q_type q{};
  dsm_watermark_type wm{};
  Queue() { dsm_queue_init(&wm, 1u << 20, &q); }
  ~Queue() { DSM_QUEUE_DESTROY(&wm); }
  Queue(const Queue &) = delete;
  Queue &operator=(const Queue &) = delete;
};

void run(const std::function<void()> &body) {
  EXPECT_EQ(ktest::run_in_kernel([&] {
              hw_board_init();
              dsm_init();
              sio_init();
              m2m_vsd_driver_init(sio_register_device);
              g_phys.clear();
              g_tx_cb.clear();
              g_ind.clear();
              g_rx_cb.clear();
              g_dtr_calls = 0;
              g_close_done = 0;
              g_ind_take = 0xFFFF;
              register_phys(SIO_PORT_UART_MAIN);
              register_phys(SIO_PORT_USB_MDM);
              body();
            }),
            0);
}

sio_open_type record(sio_port_id_type port, Queue *rx, Queue *tx, uint8_t mode = SIO_GENERIC_MODE,
                     sio_rx_func_ptr_type cb = nullptr) {
  sio_open_type o{};
  o.port_id = port;
  o.stream_mode = mode;
  o.rx_queue = rx ? &rx->wm : nullptr;
  o.rx_func_ptr = cb;
  o.tx_queue = tx ? &tx->wm : nullptr;
  o.rx_bitrate = o.tx_bitrate = SIO_BITRATE_115200;
  return o;
}

sio_stream_id_type open_vsd(uint8_t dev, Queue &rx, Queue &tx) {
  sio_open_type o = record(static_cast<sio_port_id_type>(kVsd0 + dev), &rx, &tx);
  return sio_open(&o);
}

dsm_item_type *chain_of(const std::string &s) {
  dsm_item_type *c = nullptr;
  EXPECT_EQ(DSM_APPEND(&c, s.data(), static_cast<uint32_t>(s.size()), DSM_SMALL_ITEM_POOL),
            s.size());
  return c;
}

// Drains a receive queue: the bytes and the kinds of its items.
std::string drain(Queue &q, std::vector<uint8_t> *kinds = nullptr) {
  std::string out;
  while (dsm_item_type *c = dsm_dequeue(&q.wm, DSM_FILE_BASE, __LINE__)) {
    for (dsm_item_type *it = c; it; it = it->next_in_packet) {
      out.append(reinterpret_cast<const char *>(it->data), it->length);
      if (kinds) kinds->push_back(it->kind);
    }
    DSM_FREE_PACKET(&c);
  }
  return out;
}

void ioctl(sio_stream_id_type s, sio_ioctl_cmd_type cmd) {
  sio_ioctl_param_type p{};
  sio_ioctl(s, cmd, &p);
}

}  // namespace

TEST(VsdDriver, PortsAndIdsMapOnlyFiveDevices) {
  run([] {
    Queue rx, tx;
    for (uint8_t d = 0; d < M2M_VSD_DEV_COUNT; ++d) {
      EXPECT_NE(open_vsd(d, rx, tx), SIO_NO_STREAM_ID) << int(d);
      EXPECT_EQ(sio_port_to_driver(static_cast<sio_port_id_type>(kVsd0 + d))->open, m2m_vsd_open);
    }
    // Through the service and straight to the driver: no device behind them.
    for (sio_port_id_type bad : {sio_port_id_type{0x1C05}, sio_port_id_type{0x1D00}}) {
      sio_open_type o = record(bad, &rx, &tx);
      EXPECT_EQ(sio_open(&o), SIO_NO_STREAM_ID) << std::hex << bad;
      o = record(bad, &rx, &tx);
      o.stream_type = SIO_STREAM_RX_TX;
      EXPECT_EQ(m2m_vsd_open(&o), M2M_VSD_OPEN_REFUSED) << std::hex << bad;
    }
    struct {
      sio_port_id_type port;
      bool ok;
      uint8_t dev;
    } const cases[] = {{0x1C00, true, 0}, {0x1C04, true, 4}, {0x1C05, false, 0},
                       {0x1D00, false, 0}, {0x1B04, false, 0}, {0x0004, false, 0}};
    for (const auto &c : cases) {
      uint8_t dev = 0xEE;
      EXPECT_EQ(m2m_vsd_port2dev_id(c.port, &dev), c.ok) << std::hex << c.port;
      if (c.ok) {
        EXPECT_EQ(dev, c.dev);
      }
    }
    sio_port_id_type port = 0;
    EXPECT_TRUE(m2m_vsd_dev2port_id(3, &port));
    EXPECT_EQ(port, 0x1C03);
    EXPECT_FALSE(m2m_vsd_dev2port_id(5, &port));
    EXPECT_FALSE(m2m_vsd_dev2port_id(0, nullptr));
    EXPECT_FALSE(m2m_vsd_port2dev_id(0x1C00, nullptr));
    // No bridge has told the driver its modem data ports.
    EXPECT_FALSE(m2m_vsd_vsd2smd(0, &port));
    uint8_t dev = 0;
    EXPECT_FALSE(m2m_vsd_smd2vsd(0x0401, &dev));
    EXPECT_EQ(m2m_vsd_link_selector_to_port(M2M_VSD_LINK_UART2), SIO_PORT_UART_AUX);
    EXPECT_EQ(m2m_vsd_link_selector_to_port(M2M_VSD_LINK_USB2), SIO_PORT_USB_MDM2);
    EXPECT_EQ(m2m_vsd_link_selector_to_port(5), SIO_PORT_NULL);
  });
}

TEST(VsdDriver, BadDeviceIdsGiveZeroOrFalse) {
  run([] {
    uint8_t buf[8] = {1, 2, 3};
    const uint8_t bad = M2M_VSD_DEV_COUNT;
    EXPECT_EQ(m2m_vsd_rx_usr_data(bad, buf, 3), 0u);
    EXPECT_EQ(m2m_vsd_tx_usr_data(bad, buf, sizeof buf), 0u);
    EXPECT_EQ(m2m_vsd_get_pool_free_size(bad), 0u);
    EXPECT_EQ(m2m_vsd_reserve_pool_space(bad, 100), 0u);
    EXPECT_FALSE(m2m_vsd_register_tx_cb(bad, tx_cb));
    EXPECT_FALSE(m2m_vsd_register_ioctl_ind_cb(bad, ind_cb));
    EXPECT_FALSE(m2m_vsd_link_phy_dev(bad, SIO_PORT_UART_MAIN, 1));
    EXPECT_FALSE(m2m_vsd_set_flowctrl(bad, SIO_CTSRFR_FCTL));
    m2m_vsd_rx_dtr_ind(bad, 1);
    // A closed device refuses the calls that need it open.
    EXPECT_FALSE(m2m_vsd_register_tx_cb(0, tx_cb));
    EXPECT_FALSE(m2m_vsd_register_ioctl_ind_cb(0, ind_cb));
    EXPECT_FALSE(m2m_vsd_link_phy_dev(0, SIO_PORT_UART_MAIN, 1));
    EXPECT_FALSE(m2m_vsd_get_linked_phy_dev(0, nullptr, nullptr));
    EXPECT_EQ(m2m_vsd_rx_usr_data(0, buf, 3), 0u);
    EXPECT_EQ(m2m_vsd_tx_usr_data(0, buf, sizeof buf), 0u);
    m2m_vsd_rx_dtr_ind(0, 1);  // no callback: a debug message only
  });
}

TEST(VsdDriver, SecondOpenFailsAndLeavesTheFirstUntouched) {
  run([] {
    Queue rx, tx, rx2, tx2;
    const sio_stream_id_type s = open_vsd(1, rx, tx);
    ASSERT_NE(s, SIO_NO_STREAM_ID);
    EXPECT_EQ(open_vsd(1, rx2, tx2), SIO_NO_STREAM_ID);
    ASSERT_TRUE(m2m_vsd_register_tx_cb(1, tx_cb));
    const uint8_t ok[] = {'O', 'K'};
    EXPECT_EQ(m2m_vsd_rx_usr_data(1, ok, 2), 2u);
    EXPECT_EQ(drain(rx), "OK");
    EXPECT_EQ(drain(rx2), "");
    sio_transmit(s, chain_of("AT"));
    uint8_t buf[4] = {};
    EXPECT_EQ(m2m_vsd_tx_usr_data(1, buf, sizeof buf), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 2), "AT");
    EXPECT_EQ(g_tx_cb, std::vector<int>{1});
  });
}

TEST(VsdDriver, OpenerBytesReachTheEngineAcrossShortReads) {
  run([] {
    Queue rx, tx;
    const sio_stream_id_type s = open_vsd(2, rx, tx);
    ASSERT_NE(s, SIO_NO_STREAM_ID);
    sio_transmit(s, chain_of("lost"));  // no transmit callback yet: still queued
    ASSERT_TRUE(m2m_vsd_register_tx_cb(2, tx_cb));
    // A chain of several items (the small pool's items are 128 bytes).
    std::string big;
    for (int i = 0; i < 300; ++i) big.push_back(static_cast<char>('a' + i % 26));
    sio_transmit(s, chain_of(big));
    sio_transmit(s, chain_of("AT+CGMI\r"));
    EXPECT_EQ(g_tx_cb, (std::vector<int>{2, 2}));
    uint8_t buf[512];
    // A buffer shorter than the first item: the rest comes with the next call.
    EXPECT_EQ(m2m_vsd_tx_usr_data(2, buf, 3), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 3), "los");
    EXPECT_EQ(m2m_vsd_tx_usr_data(2, buf, 1), 1u);
    EXPECT_EQ(buf[0], 't');
    std::string got;
    for (uint32_t n; (n = m2m_vsd_tx_usr_data(2, buf, 50)) > 0;) got.append(reinterpret_cast<char *>(buf), n);
    EXPECT_EQ(got, big + "AT+CGMI\r");
    EXPECT_EQ(m2m_vsd_tx_usr_data(2, buf, sizeof buf), 0u);
  });
}

TEST(VsdDriver, EngineBytesArriveAsChainsByStreamMode) {
  run([] {
    std::string text;
    for (int i = 0; i < 300; ++i) text.push_back(static_cast<char>('0' + i % 10));
    const auto *bytes = reinterpret_cast<const uint8_t *>(text.data());
    struct {
      uint8_t mode;
      bool kind26;
    } const cases[] = {{SIO_DS_AUTODETECT_MODE, true}, {SIO_DS_RAWDATA_MODE, true},
                       {SIO_GENERIC_MODE, false}, {SIO_DS_PKT_MODE, false}};
    for (const auto &c : cases) {
      Queue rx, tx;
      sio_open_type o = record(kVsd0 + 3, &rx, &tx, c.mode);
      const sio_stream_id_type s = sio_open(&o);
      ASSERT_NE(s, SIO_NO_STREAM_ID);
      EXPECT_EQ(m2m_vsd_rx_usr_data(3, bytes, static_cast<uint32_t>(text.size())), text.size());
      std::vector<uint8_t> kinds;
      EXPECT_EQ(drain(rx, &kinds), text) << int(c.mode);
      ASSERT_FALSE(kinds.empty());
      for (uint8_t k : kinds) EXPECT_EQ(k == M2M_VSD_RX_ITEM_KIND, c.kind26) << int(c.mode);
      sio_close(s, nullptr);
    }
    // A receive callback gets each item in turn.
    Queue tx;
    sio_open_type o = record(kVsd0 + 3, nullptr, &tx, SIO_GENERIC_MODE, rx_cb);
    ASSERT_NE(sio_open(&o), SIO_NO_STREAM_ID);
    EXPECT_EQ(m2m_vsd_rx_usr_data(3, bytes, 200), 200u);
    std::string joined;
    for (const auto &s : g_rx_cb) joined += s;
    EXPECT_EQ(joined, text.substr(0, 200));
    EXPECT_EQ(g_rx_cb.size(), 2u);
  });
}

TEST(VsdDriver, ReceiveStopsWhenThePoolRunsDryAndReservesHoldSpace) {
  run([] {
    constexpr uint16_t kItem = 32;
    alignas(DSM_POOL_ALIGN) static uint8_t mem[DSM_POOL_MEM_SIZE(4, kItem, 0)];
    static dsm_pool_mgmt_table_type pool;
    DSM_INIT_POOL(&pool, mem, sizeof mem, kItem, 0, nullptr);
    const uint32_t kCount = pool.item_count;  // what the memory holds
    ASSERT_GE(kCount, 2u);
    dsm_pool_mgmt_table_type *named = &pool;
    Queue rx, tx;
    sio_open_type o = record(kVsd0 + 4, &rx, &tx);
    o.open_param = &named;
    ASSERT_NE(sio_open(&o), SIO_NO_STREAM_ID);
    EXPECT_EQ(m2m_vsd_get_pool_free_size(4), kCount * kItem);
    std::string text(kCount * kItem + 50, 'x');
    const auto *bytes = reinterpret_cast<const uint8_t *>(text.data());
    EXPECT_EQ(m2m_vsd_rx_usr_data(4, bytes, static_cast<uint32_t>(text.size())), kCount * kItem);
    EXPECT_EQ(m2m_vsd_get_pool_free_size(4), 0u);
    EXPECT_EQ(m2m_vsd_reserve_pool_space(4, 10), 0u);  // nothing to reserve
    EXPECT_EQ(drain(rx).size(), kCount * kItem);
    // Reserving a bit more than one item takes two; a larger request gets
    // what the pool has.
    EXPECT_EQ(m2m_vsd_reserve_pool_space(4, kItem + 1), kItem + 1);
    EXPECT_EQ(m2m_vsd_get_pool_free_size(4), (kCount - 2) * kItem);
    EXPECT_EQ(m2m_vsd_reserve_pool_space(4, 1000), kCount * kItem);
    EXPECT_EQ(m2m_vsd_get_pool_free_size(4), 0u);
    // The reserved items carry the next bytes; those left over go back.
    EXPECT_EQ(m2m_vsd_rx_usr_data(4, reinterpret_cast<const uint8_t *>("hi"), 2), 2u);
    EXPECT_EQ(drain(rx), "hi");
    EXPECT_EQ(m2m_vsd_get_pool_free_size(4), kCount * kItem);
  });
}

TEST(VsdDriver, LineCommandsRecordedBeforeTheLinkAreReplayedOnce) {
  struct Case {
    const char *name;
    std::vector<sio_ioctl_cmd_type> before;
    sio_port_id_type link;
    std::vector<sio_ioctl_cmd_type> replayed;
  };
  const std::vector<Case> cases = {
      {"dsr on, off", {SIO_IOCTL_DSR_ON, SIO_IOCTL_DSR_OFF}, SIO_PORT_UART_MAIN, {SIO_IOCTL_DSR_OFF}},
      {"dcd on, off", {SIO_IOCTL_DCD_ON, SIO_IOCTL_DCD_OFF}, SIO_PORT_UART_MAIN,
       {SIO_IOCTL_DCD_ON, SIO_IOCTL_DCD_OFF}},
      {"ri on, off, on", {SIO_IOCTL_RI_ON, SIO_IOCTL_RI_OFF, SIO_IOCTL_RI_ON}, SIO_PORT_UART_MAIN,
       {SIO_IOCTL_RI_ON}},
      // The service's open set the flow (14): a USB link gets it back.
      {"dcd event pair", {SIO_IOCTL_DCD_EVT_ON, SIO_IOCTL_DCD_EVT_OFF}, SIO_PORT_USB_MDM,
       {SIO_IOCTL_SET_FLOW, SIO_IOCTL_DCD_EVT_OFF}},
      {"flow dropped for uart", {SIO_IOCTL_SET_FLOW, SIO_IOCTL_DSR_ON}, SIO_PORT_UART_MAIN,
       {SIO_IOCTL_DSR_ON}},
      {"flow kept for usb", {SIO_IOCTL_SET_FLOW, SIO_IOCTL_DSR_ON}, SIO_PORT_USB_MDM,
       {SIO_IOCTL_DSR_ON, SIO_IOCTL_SET_FLOW}},
      {"line events dropped for usb",
       {SIO_IOCTL_UART_LINE_EVENT_CB, SIO_IOCTL_UART_CTS_EVENT_CB, SIO_IOCTL_RI_OFF}, SIO_PORT_USB_MDM,
       {SIO_IOCTL_RI_OFF, SIO_IOCTL_SET_FLOW}},
      {"line state not kept", {SIO_IOCTL_UART_GET_LINE_STATE}, SIO_PORT_UART_MAIN, {}},
  };
  // One device, closed between the cases: a close drops the link and the
  // recorded set.
  run([&] {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      g_phys.clear();
      Queue rx, tx;
      const sio_stream_id_type s = open_vsd(0, rx, tx);
      ASSERT_NE(s, SIO_NO_STREAM_ID);
      uint8_t answer = 0;
      for (sio_ioctl_cmd_type cmd : c.before) {
        sio_ioctl_param_type p{};
        p.out_byte = &answer;
        if (cmd == SIO_IOCTL_UART_LINE_EVENT_CB || cmd == SIO_IOCTL_UART_CTS_EVENT_CB) p = {};
        sio_ioctl(s, cmd, &p);
      }
      EXPECT_TRUE(g_phys.empty());
      ASSERT_TRUE(m2m_vsd_link_phy_dev(0, c.link, 0x55));
      EXPECT_EQ(phys_cmds(), c.replayed);
      for (const auto &call : g_phys) EXPECT_EQ(call.port, c.link);
      // Replayed once: a second link is refused, the set is gone.
      EXPECT_FALSE(m2m_vsd_link_phy_dev(0, c.link, 0x55));
      sio_port_id_type port = 0;
      uint32_t word = 0;
      EXPECT_TRUE(m2m_vsd_get_linked_phy_dev(0, &port, &word));
      EXPECT_EQ(port, c.link);
      EXPECT_EQ(word, 0x55u);
      sio_close(s, nullptr);
    }
  });
}

TEST(VsdDriver, LinkedCommandsGoStraightToThePortOrTheIndicationCallback) {
  run([] {
    Queue rx, tx;
    const sio_stream_id_type s = open_vsd(0, rx, tx);
    ASSERT_NE(s, SIO_NO_STREAM_ID);
    // Links are only to the four modem ports, with a nonzero word.
    EXPECT_FALSE(m2m_vsd_link_phy_dev(0, SIO_PORT_UART_MAIN, 0));
    EXPECT_FALSE(m2m_vsd_link_phy_dev(0, 0x0601, 7));
    ASSERT_TRUE(m2m_vsd_register_ioctl_ind_cb(0, ind_cb));
    // Unlinked, the callback is offered each command first; what it takes
    // is not recorded, the rest is and is offered again at link time.
    g_ind_take = SIO_IOCTL_RI_ON;
    ioctl(s, SIO_IOCTL_RI_ON);    // taken: never replayed
    g_ind_take = 0xFFFF;
    ioctl(s, SIO_IOCTL_DCD_ON);   // recorded
    ioctl(s, SIO_IOCTL_DSR_ON);
    EXPECT_EQ(g_ind, (std::vector<sio_ioctl_cmd_type>{SIO_IOCTL_RI_ON, SIO_IOCTL_DCD_ON, SIO_IOCTL_DSR_ON}));
    g_ind.clear();
    g_ind_take = SIO_IOCTL_DCD_ON;
    ASSERT_TRUE(m2m_vsd_link_phy_dev(0, SIO_PORT_UART_MAIN, 7));
    EXPECT_EQ(g_ind, (std::vector<sio_ioctl_cmd_type>{SIO_IOCTL_DCD_ON, SIO_IOCTL_DSR_ON}));
    EXPECT_EQ(phys_cmds(), std::vector<sio_ioctl_cmd_type>{SIO_IOCTL_DSR_ON});
    g_phys.clear();
    g_ind.clear();
    // Linked: taken by the callback, swallowed, or passed on at once.
    ioctl(s, SIO_IOCTL_DCD_ON);
    ioctl(s, SIO_IOCTL_RX_FLOW_ON);
    ioctl(s, SIO_IOCTL_RX_FLOW_OFF);
    ioctl(s, SIO_IOCTL_SET_FLOW);
    ioctl(s, SIO_IOCTL_RI_ON);
    ioctl(s, SIO_IOCTL_DCD_OFF);
    EXPECT_EQ(phys_cmds(), (std::vector<sio_ioctl_cmd_type>{SIO_IOCTL_RI_ON, SIO_IOCTL_DCD_OFF}));
    EXPECT_EQ(g_phys.back().stream, s);  // no bridge: the opener's stream stands in
    EXPECT_EQ(g_ind.size(), 6u);
    // Flow control reaches a UART1 link only, with a value the UART takes.
    g_phys.clear();
    EXPECT_TRUE(m2m_vsd_set_flowctrl(0, SIO_CTSRFR_FCTL));
    EXPECT_FALSE(m2m_vsd_set_flowctrl(0, 0x42));
    ASSERT_EQ(phys_cmds(), std::vector<sio_ioctl_cmd_type>{SIO_IOCTL_SET_FLOW});
    EXPECT_EQ(g_phys_last.flow.tx_flow, SIO_CTSRFR_FCTL);
    EXPECT_EQ(g_phys_last.flow.rx_flow, SIO_CTSRFR_FCTL);
  });
}

TEST(VsdDriver, DtrCallbackAndUnlinkedQueries) {
  run([] {
    Queue rx, tx;
    const sio_stream_id_type s = open_vsd(0, rx, tx);
    ASSERT_NE(s, SIO_NO_STREAM_ID);
    sio_ioctl_param_type p{};
    p.callback = dtr_cb;
    sio_ioctl(s, SIO_IOCTL_DTR_CB_ON, &p);
    m2m_vsd_rx_dtr_ind(0, 0);
    m2m_vsd_rx_dtr_ind(0, 1);
    EXPECT_EQ(g_dtr_calls, 2);
    ioctl(s, SIO_IOCTL_DTR_CB_OFF);
    m2m_vsd_rx_dtr_ind(0, 0);
    EXPECT_EQ(g_dtr_calls, 2);
    // Queries before a link: line state answers 1, the others "off".
    uint8_t answer = 0xEE;
    p = {};
    p.out_byte = &answer;
    sio_ioctl(s, SIO_IOCTL_UART_GET_LINE_STATE, &p);
    EXPECT_EQ(answer, 1);
    // The DTR query answers the level the engine injected last.
    for (uint8_t level : {1, 0}) {
      m2m_vsd_rx_dtr_ind(0, level);
      answer = 0xEE;
      sio_ioctl(s, SIO_IOCTL_GET_DTR, &p);
      EXPECT_EQ(answer, level);
    }
    answer = 0xEE;
    sio_ioctl(s, SIO_IOCTL_GET_RI, &p);
    EXPECT_EQ(answer, 0);
    // The DTR callback set before the link is handed to the port at link,
    // and the query is replayed into storage of the replay's own.
    p = {};
    p.callback = dtr_cb;
    sio_ioctl(s, SIO_IOCTL_DTR_CB_ON, &p);
    answer = 0xEE;
    ASSERT_TRUE(m2m_vsd_link_phy_dev(0, SIO_PORT_USB_MDM, 1));
    EXPECT_EQ(phys_cmds(), (std::vector<sio_ioctl_cmd_type>{SIO_IOCTL_GET_RI, SIO_IOCTL_DTR_CB_ON, SIO_IOCTL_GET_DTR,
                                                             SIO_IOCTL_SET_FLOW}));
    EXPECT_EQ(answer, 0xEE);
    EXPECT_NE(g_phys_last.out_byte, &answer);
  });
}

// The DTR event callback recorded before a link to a USB modem port is
// handed to the port at link and taken back, the same function and word,
// when the device closes: the port keeps the listeners of its other users,
// so each user removes its own.
TEST(VsdDriver, DtrEventHandedToAUsbPortIsTakenBackAtClose) {
  run([] {
    Queue rx, tx;
    const sio_stream_id_type s = open_vsd(0, rx, tx);
    ASSERT_NE(s, SIO_NO_STREAM_ID);
    static int word;
    const sio_ioctl_data_callback_type fn = [](void *) {};
    sio_ioctl_param_type p{};
    p.cb_with_data.cb = fn;
    p.cb_with_data.data = &word;
    sio_ioctl(s, SIO_IOCTL_DTR_EVT_ON, &p);
    ASSERT_TRUE(m2m_vsd_link_phy_dev(0, SIO_PORT_USB_MDM, 1));
    EXPECT_EQ(phys_cmds(), (std::vector<sio_ioctl_cmd_type>{SIO_IOCTL_SET_FLOW, SIO_IOCTL_DTR_EVT_ON}));
    g_phys.clear();
    sio_close(s, nullptr);
    ASSERT_EQ(phys_cmds(), (std::vector<sio_ioctl_cmd_type>{SIO_IOCTL_DTR_EVT_OFF}));
    EXPECT_EQ(g_phys[0].port, SIO_PORT_USB_MDM);
    EXPECT_EQ(g_phys_last.cb_with_data.cb, fn);
    EXPECT_EQ(g_phys_last.cb_with_data.data, &word);
  });
}

TEST(VsdDriver, CloseUnlinksDropsUnreadDataAndReportsDone) {
  run([] {
    Queue rx, tx;
    sio_stream_id_type s = open_vsd(0, rx, tx);
    ASSERT_NE(s, SIO_NO_STREAM_ID);
    ASSERT_TRUE(m2m_vsd_register_tx_cb(0, tx_cb));
    ASSERT_TRUE(m2m_vsd_link_phy_dev(0, SIO_PORT_UART_MAIN, 9));
    sio_transmit(s, chain_of("unread"));
    uint8_t b[2];
    EXPECT_EQ(m2m_vsd_tx_usr_data(0, b, 2), 2u);  // one item half read
    sio_transmit(s, chain_of("more"));
    sio_close(s, close_done);
    EXPECT_EQ(g_close_done, 1);
    EXPECT_TRUE(dsm_is_wm_empty(&tx.wm));
    EXPECT_FALSE(m2m_vsd_get_linked_phy_dev(0, nullptr, nullptr));
    EXPECT_EQ(m2m_vsd_tx_usr_data(0, b, 2), 0u);
    // Reopened: unlinked, nothing recorded, no callbacks kept.
    s = open_vsd(0, rx, tx);
    ASSERT_NE(s, SIO_NO_STREAM_ID);
    sio_port_id_type port = 0xFFFF;
    uint32_t word = 1;
    EXPECT_TRUE(m2m_vsd_get_linked_phy_dev(0, &port, &word));
    EXPECT_EQ(port, 0);
    EXPECT_EQ(word, 0u);
    g_tx_cb.clear();
    sio_transmit(s, chain_of("x"));
    EXPECT_TRUE(g_tx_cb.empty());
    drain(tx);
  });
}
