// The G-Link serial bridge against the modem stand-in and its AT parser:
// streams on the bridge ports carry bytes both ways, line signals map onto
// G-Link signal bits, the channel opens once the link is up, a modem-side
// close reopens the channel, and bad port numbers are refused.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "dsm.h"
#include "dsr.h"
#include "glink.h"
#include "glink_sio.h"
#include "kernel_harness.h"
#include "modem/modem.h"
#include "modem/modem_at.h"
#include "sio.h"
#include "smem.h"

namespace {

constexpr uint64_t kTicksPerMs = hw::kCounterTicksPerMs;
constexpr sio_port_id_type kData1 = 0x040B;  // "DATA1", AT instance 2

std::string g_rx;
int g_cd_events;
zelt_signal_t g_sig;
constexpr uint32_t kRxBit = 1, kCdBit = 2, kCloseBit = 4;

void rx_cb(dsm_item_type **chain) {
  for (dsm_item_type *it = *chain; it; it = it->next_in_packet) g_rx.append(reinterpret_cast<char *>(it->data), it->length);
  DSM_FREE_PACKET(chain);
  zelt_signal_set(&g_sig, kRxBit);
}
void cd_cb(void *) {
  g_cd_events++;
  zelt_signal_set(&g_sig, kCdBit);
}
void close_cb() { zelt_signal_set(&g_sig, kCloseBit); }
int g_escapes;
void esc_cb() { g_escapes++; }

// Each case stands for a fresh boot with nothing received yet; the modem
// its case started stops with it.
class GlinkSio : public ktest::BootTest {
 protected:
  void SetUp() override {
    BootTest::SetUp();
    g_rx.clear();
    g_cd_events = 0;
    g_escapes = 0;
    g_sig = zelt_signal_t{};
  }
  void TearDown() override { modem_stop(); }
};

void sleep_ms(uint32_t ms) { zelt_sleep_timetick(ms * kTicksPerMs); }

// Host-time wait for something the modem's threads do.
// The modem answers on host threads; the simulated clock may run ahead
// of them, so the bound is host time.
template <typename F>
bool eventually(F cond, int host_ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(host_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    sleep_ms(1);
  }
  return cond();
}

void bring_up(bool link_now = true) {
  modem_config c;
  modem_config_default(&c);
  ASSERT_EQ(0, modem_start(&c));
  ASSERT_EQ(0, modem_at_start(nullptr));
  zelt_signal_init(&g_sig);
  smem_init();
  dsr_init();
  dsm_init();
  sio_init();
  glink_init();
  glink_sio_init();
  if (link_now) xport_smem_init();
}

struct Stream {
  dsm_watermark_type wm{};
  q_type q{};
  sio_stream_id_type id = SIO_NO_STREAM_ID;
  sio_stream_id_type open(sio_port_id_type port, uint8_t mode = SIO_GENERIC_MODE) {
    q_init(&q);
    dsm_queue_init(&wm, 30720, &q);
    sio_open_type o{};
    o.stream_mode = mode;
    o.tx_queue = &wm;
    o.rx_func_ptr = rx_cb;
    o.port_id = port;
    id = sio_open(&o);
    return id;
  }
  void send(const std::string &s) {
    dsm_item_type *chain = nullptr;
    DSM_APPEND(&chain, s.data(), static_cast<uint32_t>(s.size()), DSM_LARGE_ITEM_POOL);
    sio_transmit(id, chain);
  }
};

bool wait_rx_contains(const std::string &what) {
  return eventually([&] { return g_rx.find(what) != std::string::npos; });
}

TEST_F(GlinkSio, CommandToTheModemAndItsAnswerBack) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    bring_up();
    Stream s;
    ASSERT_NE(SIO_NO_STREAM_ID, s.open(kData1));
    s.send("AT+CGMI\r");
    ASSERT_TRUE(wait_rx_contains("OK\r\n")) << g_rx;
    EXPECT_EQ("\r\nYmra\r\n\r\nOK\r\n", g_rx);
    // A long answer spans several packets and intents.
    g_rx.clear();
    s.send("AT+CLAC\r");
    ASSERT_TRUE(wait_rx_contains("\r\nOK\r\n"));
    EXPECT_NE(std::string::npos, g_rx.find("\r\n+CGDCONT\r\n"));
    // Commands split across packets are assembled by the modem.
    g_rx.clear();
    s.send("AT+CG");
    s.send("MM\r");
    ASSERT_TRUE(wait_rx_contains("OK\r\n"));
    EXPECT_EQ("\r\nYM-L1\r\n\r\nOK\r\n", g_rx);
  }));
}

// With the large pool empty the modem's requests for receive intents cannot
// be served; they are kept and retried, so once items come back within the
// modem's wait the whole answer arrives. Real time: on virtual time the
// kernel's clock stands still while the modem waits.
TEST_F(GlinkSio, IntentRequestsWaitForItemsRatherThanFail) {
  hw_board_init();
  ktest::Body body{[] {
                     bring_up();
                     Stream s;
                     ASSERT_NE(SIO_NO_STREAM_ID, s.open(kData1));
                     s.send("AT+CGMI\r");
                     ASSERT_TRUE(wait_rx_contains("OK\r\n")) << g_rx;
                     g_rx.clear();
                     dsm_item_type *hoard = nullptr;
                     while (dsm_item_type *it = DSM_NEW_BUFFER(DSM_LARGE_ITEM_POOL)) {
                       it->next_in_packet = hoard;
                       hoard = it;
                     }
                     const std::string cmd = "AT+CLAC\r";
                     dsm_item_type *chain = nullptr;
                     DSM_APPEND(&chain, cmd.data(), static_cast<uint32_t>(cmd.size()), DSM_SMALL_ITEM_POOL);
                     sio_transmit(s.id, chain);
                     sleep_ms(300);
                     DSM_FREE_PACKET(&hoard);
                     ASSERT_TRUE(wait_rx_contains("\r\nOK\r\n")) << g_rx;
                     EXPECT_EQ(0u, g_rx.find("\r\n&C\r\n")) << g_rx;
                     EXPECT_NE(std::string::npos, g_rx.find("\r\n+CGDCONT\r\n")) << g_rx;
                   },
                   ktest::kBodyPriority};
  rtos_config cfg{};
  cfg.virtual_time = 0;
  cfg.builtin_tick = 1;
  EXPECT_EQ(0, rtos_kernel_run(&cfg, ktest::define_body, &body));
}

TEST_F(GlinkSio, LineSignalsBothWays) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    bring_up();
    Stream s;
    ASSERT_NE(SIO_NO_STREAM_ID, s.open(kData1));
    sio_ioctl_param_type p{};
    p.cb_with_data.cb = cd_cb;
    sio_ioctl(s.id, SIO_IOCTL_DCD_EVT_ON, &p);
    s.send("AT\r");
    ASSERT_TRUE(wait_rx_contains("OK"));
    // Towards the modem: DSR on the stream is the DTR bit of the channel.
    sio_ioctl_param_type none{};
    sio_ioctl(s.id, SIO_IOCTL_DSR_ON, &none);
    modem_channel *ch = modem_channel_find("DATA1");
    ASSERT_NE(nullptr, ch);
    EXPECT_TRUE(eventually([&] { return (modem_channel_remote_sigs(ch) & GLINK_SIO_SIG_DTR) != 0; }));
    sio_ioctl(s.id, SIO_IOCTL_DSR_OFF, &none);
    EXPECT_TRUE(eventually([&] { return (modem_channel_remote_sigs(ch) & GLINK_SIO_SIG_DTR) == 0; }));
    // From the modem: AT&C0 puts carrier on; the carrier callback runs and
    // the stream reads the line high.
    const int before = g_cd_events;
    g_rx.clear();
    s.send("AT&C0\r");
    ASSERT_TRUE(wait_rx_contains("OK"));
    ASSERT_TRUE(eventually([&] { return g_cd_events > before; }));
    uint8_t cd = 0;
    sio_ioctl_param_type q{};
    q.out_byte = &cd;
    sio_ioctl(s.id, SIO_IOCTL_GET_DCD, &q);
    EXPECT_EQ(1, cd);
    s.send("AT&C1\r");
    EXPECT_TRUE(eventually([&] {
      sio_ioctl(s.id, SIO_IOCTL_GET_DCD, &q);
      return cd == 0;
    }));
  }));
}

TEST_F(GlinkSio, ModemCloseReopensAndSerialCloseCompletes) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    bring_up();
    Stream s;
    ASSERT_NE(SIO_NO_STREAM_ID, s.open(kData1));
    s.send("AT\r");
    ASSERT_TRUE(wait_rx_contains("OK"));
    modem_channel *ch = modem_channel_find("DATA1");
    ASSERT_EQ(0, modem_channel_close(ch));
    sleep_ms(50);
    // The bridge opened the channel again by itself; the stream still works.
    ASSERT_EQ(ch, modem_channel_open("DATA1"));
    ASSERT_TRUE(eventually([&] { return modem_channel_is_open(ch) != 0; }));
    g_rx.clear();
    s.send("AT+CGMR\r");
    ASSERT_TRUE(wait_rx_contains("OK")) << g_rx;
    EXPECT_EQ("\r\nYM-L1.01.002\r\n\r\nOK\r\n", g_rx);
    sio_close(s.id, close_cb);
    uint32_t bits = 0;
    EXPECT_EQ(ZELT_EOK, zelt_signal_wait_timed(&g_sig, kCloseBit, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR, &bits,
                                               2000 * kTicksPerMs));
  }));
}

TEST_F(GlinkSio, OpenWhileTheLinkIsDownWaitsForTheLink) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    bring_up(false);
    Stream s;
    ASSERT_NE(SIO_NO_STREAM_ID, s.open(kData1));
    s.send("AT+CGMI\r");
    sleep_ms(100);
    EXPECT_EQ(nullptr, modem_channel_find("DATA1"));  // nothing reached the modem
    xport_smem_init();
    ASSERT_TRUE(wait_rx_contains("OK\r\n")) << g_rx;
    EXPECT_EQ("\r\nYmra\r\n\r\nOK\r\n", g_rx);
  }));
}

// The modem's own echo (ATE1) sends each typed byte back as a packet of
// its own, so "+++" typed towards it comes back as three one-byte packets.
TEST_F(GlinkSio, EscapeNeedsGuardTimesOnBothSides) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    bring_up();
    Stream s;
    ASSERT_NE(SIO_NO_STREAM_ID, s.open(kData1, SIO_DS_RAWDATA_MODE));
    sio_ioctl_param_type p{};
    p.callback = esc_cb;
    sio_ioctl(s.id, SIO_IOCTL_SET_ESC_CB, &p);
    s.send("ATE1\r");
    ASSERT_TRUE(wait_rx_contains("OK\r\n"));
    sleep_ms(1000);  // silence before
    g_rx.clear();
    s.send("+++");
    ASSERT_TRUE(wait_rx_contains("+++"));
    sleep_ms(1000);  // silence after
    EXPECT_EQ(1, g_escapes);
    // "+++" followed by data within the guard time is no escape.
    sleep_ms(1000);
    g_rx.clear();
    s.send("+++");
    ASSERT_TRUE(wait_rx_contains("+++"));
    s.send("A");
    ASSERT_TRUE(wait_rx_contains("+++A"));
    sleep_ms(2000);
    EXPECT_EQ(1, g_escapes);
  }));
}

TEST_F(GlinkSio, PortsWithoutChannelOrOutsideTheRangeAreRefused) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    bring_up();
    for (sio_port_id_type port : {sio_port_id_type(0x0405), sio_port_id_type(0x0406), sio_port_id_type(0x0407),
                                  sio_port_id_type(0x0435), sio_port_id_type(0x0602)}) {
      Stream s;
      EXPECT_EQ(SIO_NO_STREAM_ID, s.open(port)) << std::hex << port;
      DSM_QUEUE_DESTROY(&s.wm);
    }
    EXPECT_STREQ("DATA1", glink_sio_data_channel_name(11));
    EXPECT_STREQ("DATA40_CNTL", glink_sio_control_channel_name(50));
    EXPECT_STREQ("DIAG_CNTL_2", glink_sio_control_channel_name(52));
    EXPECT_EQ(nullptr, glink_sio_data_channel_name(6));
  }));
}

}  // namespace
