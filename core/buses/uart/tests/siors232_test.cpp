// UART serial driver over the UART core model: SIO open, memory-item chains
// to the far end and back, ioctls, autodetect, power management and the
// control lines. Each case boots a fresh kernel on virtual time with the
// deferred-routine workers and the timer service.
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dal_uart.h"
#include "dsm.h"
#include "dsm_queue.h"
#include "file_seam.h"
#include "hw/gpio.h"
#include "hw/hw.h"
#include "hw/uart.h"
#include "sio.h"
#include "siors232.h"
#include "siors232_internal.h"
#include "time_harness.h"
#include "uart_log.h"
#include "zelt_boot.h"

namespace {

// The port under test in nearly all cases. It is entry 0 of the driver's port table and core 1 of
// the hardware model, which is why 0 and 1 appear as fixed numbers below.
constexpr sio_port_id_type kPort = SIO_PORT_UART_MAIN;

void sleep_ms(uint32_t ms) { ttest::sleep_ms(ms); }
// A line event as the hardware driver reports it.
void siors232_test_line_event(uint32_t mask) { siors232::siors232_line_event_cb(&siors232::g_ports[0], mask); }

// Waits in virtual time (polling) until cond holds or ms pass.
template <typename F>
bool wait_for(F cond, uint32_t ms = 2000) {
  // The deadline is rounded up to the 5 ms step: ms = 7 gives checks at 0 and 5 ms and a last one
  // at 10. cond is called repeatedly and should only read state.
  for (uint32_t t = 0; t < ms; t += 5) {
    if (cond()) return true;
    sleep_ms(5);
  }
  return cond();
}

std::vector<uint8_t> g_rx;
// Counts items, not bytes. The tail character test needs it to see where the driver split the
// data, which g_rx alone does not show.
int g_rx_items = 0;
std::vector<uint8_t> g_kinds;
// The chain belongs to the callback, so the bytes are copied out before the whole packet is freed.
// Without the free, the items would not go back to their pool.
void rx_cb(dsm_item_type **chain) {
  for (dsm_item_type *i = *chain; i; i = i->next_in_packet) {
    g_rx.insert(g_rx.end(), i->data, i->data + i->length);
    g_kinds.push_back(i->kind);
    g_rx_items++;
  }
  DSM_FREE_PACKET(chain);
}
int g_pkt_calls = 0;
void pkt_cb() { g_pkt_calls++; }
int g_flush_calls = 0;
void flush_cb() { g_flush_calls++; }
std::vector<uint32_t> g_line_events;
void line_cb(uint32_t v) { g_line_events.push_back(v); }

// The trace events in the UART log since its reset: {event id, word}.
std::vector<std::pair<uint32_t, uint32_t>> trace_events() {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  uint32_t end = 0;
  const uint8_t *a = uart_log_area(&end);
  // Reads the log byte by byte, low byte first, so record fields need no alignment.
  auto u16 = [&](uint32_t at) { return (uint32_t)a[at] | (uint32_t)a[at + 1] << 8; };
  auto u32 = [&](uint32_t at) { return u16(at) | u16(at + 2) << 16; };
  // Walks from the start of the area and goes on only while a whole header fits before end. This
  // relies on uart_log_reset having been called and on the log not having wrapped since.
  for (uint32_t at = 0; at + UART_LOG_HEADER_BYTES <= end;) {
    const uint32_t argc = a[at + 17], data = u16(at + 18);
    // Keeps trace records with two arguments and returns the second one. The arguments follow the
    // 20-byte header, so the first is at 20 and the second at 24.
    if (u16(at + 4) == UART_LOG_SRC_TRACE && argc == 2) out.emplace_back(u16(at + 6), u32(at + 24));
    // Data is padded to a multiple of 4: a record with 2 arguments and 3 data bytes takes 20 + 8 +
    // 4 = 32 bytes. Leaving out the rounding would put the next header in the wrong place.
    at += UART_LOG_HEADER_BYTES + 4 * argc + ((data + 3) & ~3u);
  }
  return out;
}

// Owns the transmit queue that the stream is given by pointer, so it must outlive any open stream.
// run() creates it inside the kernel run and keeps it until body returns.
struct Fixture {
  dsm_watermark_type txq{};
  q_type txq_backing{};
  sio_open_type open{};

  void boot() {
    // The order matters: the driver registers its ports through SIO, so sio_init has to come
    // before siors232_dev_init, and a port is provisioned after it is registered.
    dsm_init();
    sio_init();
    // The service's own tests link its default driver list; register the
    // UART ports the way the image's list does.
    ASSERT_EQ(siors232_dev_init(sio_register_device), 1u);
    ASSERT_EQ(siors232_mdd_provision(kPort), 0u);
  }
  // Sets up the queue and the open parameters afresh, so a test can close its stream and call this
  // again; calling it while a stream is open would reset a queue in use. The result is negative
  // when the open is refused, which callers must check.
  sio_stream_id_type open_stream(uint8_t mode = SIO_GENERIC_MODE, bool tail = false,
                                 uint8_t tail_char = '\n') {
    dsm_queue_init(&txq, 64 * 1024, &txq_backing);
    open = {};
    open.port_id = kPort;
    open.stream_mode = mode;
    open.rx_func_ptr = rx_cb;
    open.tx_queue = &txq;
    open.rx_bitrate = open.tx_bitrate = SIO_BITRATE_115200;
    open.tail_char_used = tail ? 1 : 0;
    open.tail_char = tail_char;
    open.tx_flow = SIO_CTSRFR_FCTL;
    open.rx_flow = SIO_CTSRFR_FCTL;
    return sio_open(&open);
  }
};

// The chain is handed over to the driver with sio_transmit and must not be touched or freed
// afterwards.
void send(sio_stream_id_type s, const std::string &text) {
  dsm_item_type *chain = nullptr;
  DSM_APPEND(&chain, text.data(), (uint32_t)text.size(), DSM_SMALL_ITEM_POOL);
  sio_transmit(s, chain);
}

// Clears the shared receive and callback records before the kernel starts, so nothing from an
// earlier case is counted. g_cts_events and g_dtr_calls are not among them; the tests that use
// those clear them, and a test that changes the hardware variant sets it back.
int run(std::function<void(Fixture &)> body) {
  hw_board_init();
  hw_power_on_reset();
  zelt_boot_reset_run();  // each run stands for a boot
  g_rx.clear();
  g_kinds.clear();
  g_rx_items = g_pkt_calls = g_flush_calls = 0;
  g_line_events.clear();
  const int rc = ttest::run([&] {
    Fixture f;
    f.boot();
    body(f);
  });
  hw_uart_shutdown();
  return rc;
}

// Takes a new snapshot on each call, so a condition given to wait_for has to call it again and
// must not keep an earlier result.
siors232_port_info info() {
  siors232_port_info i{};
  siors232_get_port_info(0, &i);
  return i;
}

TEST(Siors232, OpenRefusedWithoutDeviceThenChainsGoBothWays) {
  EXPECT_EQ(run([](Fixture &f) {
              // 0x0102 has no device: the driver refuses and SIO gives no stream.
              sio_open_type o{};
              o.port_id = SIO_PORT_UART_AUX;
              o.rx_func_ptr = rx_cb;
              o.stream_mode = SIO_GENERIC_MODE;
              EXPECT_EQ(sio_open(&o), SIO_NO_STREAM_ID);

              const sio_stream_id_type s = f.open_stream();
              ASSERT_GE(s, 0);
              EXPECT_TRUE(info().open);
              // A second open of the same port is refused.
              sio_open_type again = f.open;
              again.port_id = kPort;
              // Goes to the driver directly, past SIO, where 1 means refused. The copied
              // parameters are those of the open that worked, so the port being open is the one
              // difference.
              EXPECT_EQ(siors232_mdd_open(&again), 1u);

              // A 5,000-byte chain leaves the port whole (several 2,048-byte writes).
              std::string big(5000, 'x');
              for (size_t k = 0; k < big.size(); k++) big[k] = (char)('a' + k % 26);
              dsm_item_type *chain = nullptr;
              DSM_APPEND(&chain, big.data(), (uint32_t)big.size(), DSM_LARGE_ITEM_POOL);
              sio_transmit(s, chain);
              ASSERT_TRUE(wait_for([] {
                hw_uart_info i{};
                hw_uart_get_info(1, &i);
                // Compared for equality, so bytes sent twice would fail the test as well as bytes
                // lost.
                return i.tx_bytes == 5000;
              }));

              // Far-end bytes arrive as items on the stream.
              hw_uart_inject_rx(1, "hello world", 11);
              ASSERT_TRUE(wait_for([] { return g_rx.size() == 11; }));
              EXPECT_EQ(std::string(g_rx.begin(), g_rx.end()), "hello world");

              sio_close(s, nullptr);
              // Closing also takes the power off the port; it does not merely release the stream.
              EXPECT_FALSE(info().open);
              EXPECT_FALSE(info().powered);
            }),
            0);
}

TEST(Siors232, LoopbackCarriesTransmittedChainsBackToTheStream) {
  EXPECT_EQ(run([](Fixture &f) {
              const sio_stream_id_type s = f.open_stream();
              ASSERT_GE(s, 0);
              sio_ioctl_param_type a{};
              a.byte = 1;
              // From here on transmitted bytes come back through rx_cb, so the test can compare
              // content and not just a byte count.
              sio_ioctl(s, SIO_IOCTL_SET_LOOPBACK, &a);
              std::string msg(3000, 'q');
              dsm_item_type *chain = nullptr;
              DSM_APPEND(&chain, msg.data(), (uint32_t)msg.size(), DSM_LARGE_ITEM_POOL);
              sio_transmit(s, chain);
              ASSERT_TRUE(wait_for([] { return g_rx.size() == 3000; }));
              EXPECT_EQ(std::string(g_rx.begin(), g_rx.end()), msg);
              // Many short chains queued at once go out in order (several
              // of them per hardware write).
              g_rx.clear();
              std::string want;
              // The pieces are numbered, so a change of order shows in the text. Ten of them have
              // 8 bytes and fifty have 9, 530 bytes in all, sent without a pause so that they pile
              // up in the queue.
              for (int k = 0; k < 60; k++) {
                const std::string piece = "chain " + std::to_string(k) + ";";
                want += piece;
                send(s, piece);
              }
              ASSERT_TRUE(wait_for([&] { return g_rx.size() == want.size(); })) << g_rx.size();
              EXPECT_EQ(std::string(g_rx.begin(), g_rx.end()), want);
              hw_uart_info i{};
              hw_uart_get_info(1, &i);
              EXPECT_EQ(i.overruns, 0u);
            }),
            0);
}

TEST(Siors232, AutodetectPassesAtAndSpotsPpp) {
  EXPECT_EQ(run([](Fixture &f) {
              const sio_stream_id_type s = f.open_stream(SIO_DS_AUTODETECT_MODE);
              ASSERT_GE(s, 0);
              sio_ioctl_param_type a{};
              a.callback = pkt_cb;
              sio_ioctl(s, SIO_IOCTL_SET_PKT_CB, &a);
              hw_uart_inject_rx(1, "\r\n~", 3);
              // Carriage return and line feed do not end the scan, and "~" calls the packet
              // callback without ending it either. All three bytes still reach the stream.
              ASSERT_TRUE(wait_for([] { return g_rx.size() == 3; }));
              EXPECT_EQ(g_pkt_calls, 1);
              EXPECT_EQ(info().autodetect_state, SIORS232_AD_WAITING);
              hw_uart_inject_rx(1, "AT+CGMI\r", 8);
              // g_rx is not cleared in this test, so the sizes add up: 3 + 8 = 11 here, 12 after
              // the lone "~", and 14 after the two bytes on the second stream.
              ASSERT_TRUE(wait_for([] { return g_rx.size() == 11; }));
              EXPECT_EQ(info().autodetect_state, SIORS232_AD_FOUND);
              for (uint8_t k : g_kinds) EXPECT_EQ(k, SIORS232_RX_ITEM_KIND);
              // Scanning has stopped: a later "~" calls nothing.
              hw_uart_inject_rx(1, "~", 1);
              ASSERT_TRUE(wait_for([] { return g_rx.size() == 12; }));
              EXPECT_EQ(g_pkt_calls, 1);
              sio_close(s, nullptr);
              // The detection state belongs to one open of the port and starts over after the
              // close.
              EXPECT_EQ(info().autodetect_state, SIORS232_AD_WAITING);
              // Garbage first: state 5, no packet callback after that.
              const sio_stream_id_type s2 = f.open_stream(SIO_DS_AUTODETECT_MODE);
              // The callback is registered again for the new stream, so the count staying at 1 is
              // due to the garbage before the "~" and not to a missing callback.
              sio_ioctl(s2, SIO_IOCTL_SET_PKT_CB, &a);
              hw_uart_inject_rx(1, "X~", 2);
              ASSERT_TRUE(wait_for([] { return g_rx.size() == 14; }));
              EXPECT_EQ(info().autodetect_state, SIORS232_AD_GARBAGE);
              EXPECT_EQ(g_pkt_calls, 1);
            }),
            0);
}

TEST(Siors232, TailCharacterSplitsAndKeepsTheRemainder) {
  EXPECT_EQ(run([](Fixture &f) {
              const sio_stream_id_type s = f.open_stream(SIO_GENERIC_MODE, true, '\n');
              ASSERT_GE(s, 0);
              hw_uart_inject_rx(1, "one\ntwo\nthr", 11);
              // Two items for two tail characters; "thr" has none and stays in the driver.
              ASSERT_TRUE(wait_for([] { return g_rx_items == 2; }));
              // Gives a wrongly delivered third item time to show up; without the pause the next
              // check could pass too early.
              sleep_ms(50);
              EXPECT_EQ(g_rx_items, 2);
              EXPECT_EQ(std::string(g_rx.begin(), g_rx.end()), "one\ntwo\n");
              hw_uart_inject_rx(1, "ee\n", 3);
              // The held "thr" and the new "ee\n" come out as one item, so the count goes to 3 and
              // not to 4.
              ASSERT_TRUE(wait_for([] { return g_rx_items == 3; }));
              EXPECT_EQ(std::string(g_rx.begin(), g_rx.end()), "one\ntwo\nthree\n");
              // 1,500 bytes without the tail: full items go as they fill.
              g_rx.clear();
              g_rx_items = 0;
              std::string big(1500, 'z');
              hw_uart_inject_rx(1, big.data(), big.size());
              // With no tail character in sight, data leaves in whole items only. At least 1408 of
              // the 1500 bytes must go, so at most 92 stay behind until the tail arrives and
              // brings the total to 1501.
              ASSERT_TRUE(wait_for([] { return g_rx.size() >= 1408; }));
              sleep_ms(50);
              EXPECT_EQ(g_rx.size() % DSM_SMALL_ITEM_SIZ, 0u);
              EXPECT_LT(g_rx.size(), 1500u);
              hw_uart_inject_rx(1, "\n", 1);
              ASSERT_TRUE(wait_for([] { return g_rx.size() == 1501; }));
            }),
            0);
}

TEST(Siors232, FlushCallsBackAfterTheDrainAndRateChangeWaitsForIt) {
  EXPECT_EQ(run([](Fixture &f) {
              const sio_stream_id_type s = f.open_stream();
              ASSERT_GE(s, 0);
              // Nothing has been sent yet: a flush of an empty queue must still call back, or a
              // client waiting for it would hang.
              sio_flush_tx(s, flush_cb);
              ASSERT_TRUE(wait_for([] { return g_flush_calls == 1; }));
              EXPECT_EQ(info().tx_state, SIORS232_TX_IDLE);

              // Deferred rate change: pending until the next chain drained.
              // (No clock driver here: the rate is one the controller's
              // fixed input clock gives.)
              sio_ioctl_param_type a{};
              a.bitrate = SIO_BITRATE_460800;
              sio_ioctl(s, SIO_IOCTL_SET_RATE, &a);
              // The port is idle, yet the change is not applied at once. It waits for the next
              // chain to drain, so until then the old rate is still reported.
              EXPECT_EQ(info().tx_state, SIORS232_TX_RATE_PENDING);
              EXPECT_EQ(info().bitrate, SIO_BITRATE_115200);
              send(s, "payload");
              ASSERT_TRUE(wait_for([] { return info().bitrate == SIO_BITRATE_460800; }));
              hw_uart_info i{};
              hw_uart_get_info(1, &i);
              EXPECT_EQ(i.rate, 460800u);
              // All 7 bytes of "payload" left the port, so the rate change did not cut the chain
              // short.
              EXPECT_EQ(i.tx_bytes, 7u);

              // Immediate change to a code the clock table lacks: refused.
              a.bitrate = SIO_BITRATE_2900000;
              sio_ioctl(s, SIO_IOCTL_SET_RATE_NOW, &a);
              EXPECT_EQ(info().bitrate, SIO_BITRATE_460800);
              uint16_t rate = 0;
              a.bitrate_out = &rate;
              // Reports the SIO rate code and not bits per second; 460800 would not fit into the
              // 16-bit result.
              sio_ioctl(s, SIO_IOCTL_UART_GET_RATE, &a);
              EXPECT_EQ(rate, SIO_BITRATE_460800);
              // 921600 needs a core clock other than the fixed one: refused.
              a.bitrate = SIO_BITRATE_921600;
              // The refused rate must leave the current one in force, just as the unknown code did
              // above.
              sio_ioctl(s, SIO_IOCTL_SET_RATE_NOW, &a);
              EXPECT_EQ(info().bitrate, SIO_BITRATE_460800);
            }),
            0);
}

TEST(Siors232, FlowIoctlsAndPurge) {
  EXPECT_EQ(run([](Fixture &f) {
              const sio_stream_id_type s = f.open_stream();
              ASSERT_GE(s, 0);
              sio_ioctl_param_type a{};
              a.flow.tx_flow = SIO_FCTL_OFF;
              a.flow.rx_flow = SIO_CTSRFR_FCTL;
              sio_ioctl(s, SIO_IOCTL_SET_FLOW, &a);
              a = {};
              sio_ioctl(s, SIO_IOCTL_GET_FLOW, &a);
              EXPECT_EQ(a.flow.tx_flow, SIO_FCTL_OFF);
              EXPECT_EQ(a.flow.rx_flow, SIO_CTSRFR_FCTL);
              hw_uart_info i{};
              hw_uart_get_info(1, &i);
              // The two directions are set independently: the transmitter no longer waits for CTS,
              // while the receiver still drives RFR by itself.
              EXPECT_FALSE(i.ctrl & HW_UART_CTRL_CTS_FLOW);
              EXPECT_TRUE(i.ctrl & HW_UART_CTRL_AUTO_RFR);

              // CTS back on, far end stops us: purge empties the queue.
              a.flow.tx_flow = SIO_CTSRFR_FCTL;
              // KEEP leaves the receive direction as it was, so this call changes just the
              // transmit side.
              a.flow.rx_flow = SIO_FCTL_KEEP;
              sio_ioctl(s, SIO_IOCTL_SET_FLOW, &a);
              hw_uart_set_cts(1, 0);
              uint8_t cts = 9;
              a.out_byte = &cts;
              sio_ioctl(s, SIO_IOCTL_GET_RTS, &a);
              EXPECT_EQ(cts, 0);
              send(s, std::string(500, 'p'));
              // Gives the driver time to take up the chain, so the purge has to deal with a
              // transmit under way and not only with a waiting queue.
              sleep_ms(20);
              uint8_t rc = 9;
              a.out_byte = &rc;
              sio_ioctl(s, SIO_IOCTL_UART_PURGE_TX, &a);
              // rc starts at 9, so a 0 shows both that the purge worked and that the command was
              // carried out at all.
              EXPECT_EQ(rc, 0);
              EXPECT_EQ(info().tx_state, SIORS232_TX_IDLE);
              hw_uart_set_cts(1, 1);
              sleep_ms(20);
              hw_uart_get_info(1, &i);
              // CTS is asserted again before this check, so bytes that had survived the purge
              // would now go out. Some may already have been in the hardware, so the test asks for
              // fewer than 500 and not for zero.
              EXPECT_LT(i.tx_bytes, 500u);
              // Null argument on an argument-taking command: dropped.
              sio_ioctl(s, SIO_IOCTL_SET_FLOW, nullptr);
              // No result to compare: these calls pass if they return without touching the null
              // argument.
              sio_ioctl(s, 63, nullptr);
            }),
            0);
}

std::vector<uint32_t> g_cts_events;

TEST(Siors232, FarEndRtsChangesReachTheCtsEventCallback) {
  EXPECT_EQ(run([](Fixture &f) {
              const sio_stream_id_type s = f.open_stream();
              ASSERT_GE(s, 0);
              g_cts_events.clear();
              hw_uart_set_cts(1, 0);  // before the callback: not reported
              sleep_ms(5);
              sio_ioctl_param_type a{};
              // The callback is a plain function pointer, so the lambda cannot capture anything
              // and has to record into a global.
              a.event_cb = [](uint32_t level) { g_cts_events.push_back(level); };
              sio_ioctl(s, SIO_IOCTL_UART_CTS_EVENT_CB, &a);
              hw_uart_set_cts(1, 1);
              // Each level is given time to be reported before the next change, so that three
              // changes give three events.
              sleep_ms(5);
              hw_uart_set_cts(1, 0);
              sleep_ms(5);
              hw_uart_set_cts(1, 1);
              sleep_ms(5);
              EXPECT_EQ(g_cts_events, (std::vector<uint32_t>{1, 0, 1}));
            }),
            0);
}

TEST(Siors232, PowerDownOnInactivityUpOnActivityKeepsBytes) {
  EXPECT_EQ(run([](Fixture &f) {
              const sio_stream_id_type s = f.open_stream();
              ASSERT_GE(s, 0);
              sio_ioctl_param_type a{};
              // The timeout is in milliseconds. The wait below allows ten times as long, so it
              // fails only if the timer does not work.
              a.word = 100;
              sio_ioctl(s, SIO_IOCTL_UART_SET_INACTIVITY, &a);
              ASSERT_TRUE(wait_for([] { return !info().powered; }, 1000));
              EXPECT_EQ(info().power_down_reason, SIORS232_PD_INACTIVITY);
              // Bytes from the far end while powered down wait for the port.
              hw_uart_inject_rx(1, "kept", 4);
              sleep_ms(20);
              EXPECT_TRUE(g_rx.empty());
              // Activity (a transmit) powers the port up; the bytes arrive.
              send(s, "wake");
              // Loopback is off, so the 4 bytes are "kept" from the far end and not an echo of
              // "wake".
              ASSERT_TRUE(wait_for([] { return g_rx.size() == 4; }));
              EXPECT_TRUE(info().powered);
              EXPECT_EQ(std::string(g_rx.begin(), g_rx.end()), "kept");

              // Requested power down: not woken by activity, skipped hardware
              // commands, woken by command 45.
              uint8_t rc = 9;
              a.out_byte = &rc;
              sio_ioctl(s, SIO_IOCTL_UART_POWER_DOWN, &a);
              EXPECT_EQ(rc, 0);
              EXPECT_EQ(info().power_down_reason, SIORS232_PD_REQUESTED);
              sio_ioctl(s, SIO_IOCTL_UART_BREAK_ON, &a);
              hw_uart_info i{};
              hw_uart_get_info(1, &i);
              // The break command returned normally but did not reach the hardware, because the
              // port is powered down by request.
              EXPECT_FALSE(i.tx_break);
              sio_ioctl(s, SIO_IOCTL_UART_POWER_UP, nullptr);
              EXPECT_TRUE(info().powered);
              // The 100 ms timeout set at the start is gone by now, so the port does not power
              // down by itself again until a new value is set.
              EXPECT_EQ(info().inactivity_ms, 0u);
            }),
            0);
}

TEST(Siors232, BreakEventsPowerDownAndUp) {
  EXPECT_EQ(run([](Fixture &f) {
              const sio_stream_id_type s = f.open_stream();
              ASSERT_GE(s, 0);
              sio_ioctl_param_type a{};
              a.event_cb = line_cb;
              sio_ioctl(s, SIO_IOCTL_UART_LINE_EVENT_CB, &a);
              ASSERT_EQ(g_line_events.size(), 1u);  // called at once with 1
              // The hardware's break start arrives as a line event.
              siors232_port_info before = info();
              ASSERT_TRUE(before.powered);
              // Empties the log, so that the trace compared at the end starts with the break
              // below.
              uart_log_reset();
              // Fed straight into the driver's line callback for port 0. The effects follow later,
              // hence the waits after each event.
              siors232_test_line_event(UART_EVENT_BREAK_START);
              ASSERT_TRUE(wait_for([] { return !info().powered; }));
              EXPECT_EQ(info().power_down_reason, SIORS232_PD_BREAK);
              uint8_t line = 9;
              a.out_byte = &line;
              sio_ioctl(s, SIO_IOCTL_UART_GET_LINE_STATE, &a);
              EXPECT_EQ(line, 0);
              siors232_test_line_event(UART_EVENT_BREAK_END);
              ASSERT_TRUE(wait_for([] { return info().powered; }));
              // Three calls so far: 1 on registration, 0 when the break starts and 1 when it ends.
              ASSERT_EQ(g_line_events.size(), 3u);
              EXPECT_EQ(g_line_events[1], 0u);
              EXPECT_EQ(g_line_events[2], 1u);
              // Each reached the client through the line dispatcher, traced
              // on entry and exit with the port's id.
              // Receive activity goes through the other dispatcher and takes
              // the callback: a second burst calls nothing.
              siors232_test_line_event(UART_EVENT_RX_ACTIVITY);
              ASSERT_TRUE(wait_for([] { return g_line_events.size() == 4; }));
              // Here the client gets the event mask itself and not a line level of 0 or 1.
              EXPECT_EQ(g_line_events[3], (uint32_t)UART_EVENT_RX_ACTIVITY);
              siors232_test_line_event(UART_EVENT_RX_ACTIVITY);
              const uint32_t port = SIO_PORT_UART_MAIN;
              // Four dispatcher runs with an entry and an exit each: 795 and 805 for the two break
              // events, 891 and 901 for the two bursts of activity. The second burst is traced
              // too, although it finds no callback to call.
              const std::vector<std::pair<uint32_t, uint32_t>> want = {{795, port}, {805, port}, {795, port},
                                                                       {805, port}, {891, port}, {901, port},
                                                                       {891, port}, {901, port}};
              // The second burst has no effect the client can see, so the length of the trace is
              // the one thing to wait for.
              ASSERT_TRUE(wait_for([&] { return trace_events().size() == want.size(); }));
              EXPECT_EQ(want, trace_events());
              EXPECT_EQ(g_line_events.size(), 4u);
            }),
            0);
}

TEST(Siors232, ControlLinesRouteAndDtrGatesTheTransmitter) {
  EXPECT_EQ(run([](Fixture &f) {
              // Drops item files left by earlier cases, which could otherwise route the control
              // lines before this test starts.
              file_seam_mem_clear();
              const sio_stream_id_type s = f.open_stream();
              ASSERT_GE(s, 0);
              // Variant 0: DTR on GPIO 49 from the open, routing refused.
              sio_ioctl_param_type a{};
              a.word = 2;
              sio_ioctl(s, SIO_IOCTL_RI_GPIO_SET, &a);
              // The same call with the same index turns GPIO 30 into an output in variant 1, so
              // this shows that variant 0 ignores it.
              EXPECT_FALSE(hw_gpio_is_output(30));
              uart_device *dev = siors232::g_ports[0].dev;
              EXPECT_EQ(uart_ctrl_line_gpio(dev, 0), 49u);
              hw_uart_set_dtr(1, 0);  // DTR deasserted: pin high
              sleep_ms(50);
              // The line is active low: the pin reads 1 while DTR is deasserted. The sleep before
              // it lets the debounce time pass.
              EXPECT_EQ(uart_dtr_level(dev), 1);
              // Until this call the DTR level is only read; from here on it holds back the
              // transmitter.
              EXPECT_EQ(DalUart_DsrMonitorEnable(dev, 1), 0u);
              send(s, "held");
              sleep_ms(50);
              hw_uart_info i{};
              hw_uart_get_info(1, &i);
              EXPECT_EQ(i.tx_bytes, 0u);
              // A glitch shorter than the debounce changes nothing.
              hw_uart_set_dtr(1, 1);
              // No sleep separates the two changes, so no virtual time passes between them and the
              // debounce sees the level it already had.
              hw_uart_set_dtr(1, 0);
              sleep_ms(50);
              hw_uart_get_info(1, &i);
              EXPECT_EQ(i.tx_bytes, 0u);
              hw_uart_set_dtr(1, 1);  // asserted and stable: transmission resumes
              ASSERT_TRUE(wait_for([] {
                hw_uart_info k{};
                hw_uart_get_info(1, &k);
                return k.tx_bytes == 4;
              }));
            }),
            0);
}

// DTR through the stream's ioctls (12 reads it, 6 calls back on each
// debounced change), on the three kinds of port: the first UART (its DTR
// pin), the second serial port (a DTR wire alone, asserted from power-on)
// and the third (no wire: always asserted).
std::atomic<int> g_dtr_calls[3];
// The callback type has no parameter, so it cannot say which port called. One instance per port,
// each with its own counter, makes that visible.
template <int I>
void dtr_changed() {
  g_dtr_calls[I]++;
}
constexpr sio_ioctl_callback_type kDtrCbs[3] = {dtr_changed<0>, dtr_changed<1>, dtr_changed<2>};

TEST(Siors232, DtrIsReadAndReportedOnEveryPort) {
  EXPECT_EQ(run([](Fixture &) {
              struct Case {
                sio_port_id_type port;
                int model_port;  // the far end's control-socket port; 0: no wire
                uint8_t at_open;
              };
              // The first port is expected to read 0 because its DTR is cleared below before the
              // open. The other two read 1 without any preparation.
              const Case cases[] = {{SIO_PORT_UART_MAIN, 1, 0}, {SIO_PORT_UART_AUX, 3, 1}, {SIO_PORT_UART_AUX + 1, 0, 1}};
              static dsm_watermark_type q[3];
              static q_type qb[3];
              sio_stream_id_type streams[3];
              hw_uart_set_dtr(1, 0);
              for (int i = 0; i < 3; i++) {
                g_dtr_calls[i] = 0;
                // Fixture::boot has already provisioned the main port; the other two need it here,
                // or their open would be refused.
                if (cases[i].port != kPort) {
                  ASSERT_EQ(siors232_mdd_provision(cases[i].port), 0u);
                }
                dsm_queue_init(&q[i], 4096, &qb[i]);
                sio_open_type o{};
                o.port_id = cases[i].port;
                o.stream_mode = SIO_GENERIC_MODE;
                o.rx_func_ptr = rx_cb;
                o.tx_queue = &q[i];
                o.rx_bitrate = o.tx_bitrate = SIO_BITRATE_115200;
                streams[i] = sio_open(&o);
                ASSERT_GE(streams[i], 0) << i;
                sio_ioctl_param_type a{};
                a.callback = kDtrCbs[i];
                sio_ioctl(streams[i], SIO_IOCTL_DTR_CB_ON, &a);
              }
              auto dtr = [&](int i) {
                uint8_t v = 9;
                sio_ioctl_param_type a{};
                a.out_byte = &v;
                sio_ioctl(streams[i], SIO_IOCTL_GET_DTR, &a);
                return v;
              };
              for (int i = 0; i < 3; i++) EXPECT_EQ(cases[i].at_open, dtr(i)) << i;
              for (int i = 0; i < 2; i++) {
                // Taken before the change, so callbacks from the time of the open do not satisfy
                // the wait.
                const int calls = g_dtr_calls[i];
                hw_uart_set_dtr(cases[i].model_port, cases[i].at_open ? 0 : 1);
                ASSERT_TRUE(wait_for([&] { return g_dtr_calls[i] > calls; })) << i;
                EXPECT_EQ(cases[i].at_open ? 0 : 1, dtr(i)) << i;
              }
              // The third port has no wire that could be moved, so its level is still 1 and its
              // callback count stays 0 to the end.
              EXPECT_EQ(1, dtr(2));
              // Off: changes no longer call back; the level still reads.
              sio_ioctl_param_type off{};
              sio_ioctl(streams[1], SIO_IOCTL_DTR_CB_OFF, &off);
              const int calls = g_dtr_calls[1];
              // The loop left this port at 0, so raising it is a real change that would have
              // called back before the switch-off.
              hw_uart_set_dtr(3, 1);
              ASSERT_TRUE(wait_for([&] { return dtr(1) == 1; }));
              sleep_ms(50);  // past the debounce: a callback would have come
              EXPECT_EQ(calls, g_dtr_calls[1]);
              EXPECT_EQ(0, g_dtr_calls[2]);
              for (sio_stream_id_type st : streams) sio_close(st, nullptr);
            }),
            0);
}

TEST(Siors232, VariantOneRoutesPinsThroughItemFiles) {
  EXPECT_EQ(run([](Fixture &f) {
              file_seam_mem_clear();
              // Set before the open, because the open itself sets up the control lines and reads
              // the routing from the item files.
              uart_hw_variant_set(1);
              const sio_stream_id_type s = f.open_stream();
              ASSERT_GE(s, 0);
              sio_ioctl_param_type a{};
              a.word = 1;  // RI only takes index 2
              sio_ioctl(s, SIO_IOCTL_RI_GPIO_SET, &a);
              EXPECT_FALSE(hw_gpio_is_output(28));
              a.word = 2;
              sio_ioctl(s, SIO_IOCTL_RI_GPIO_SET, &a);
              EXPECT_TRUE(hw_gpio_is_output(30));
              // Index 2 selects GPIO 30 for RI, and the pin is driven high as soon as it is
              // routed.
              EXPECT_EQ(hw_gpio_level(30), 1);
              a.word = 1;
              sio_ioctl(s, SIO_IOCTL_DTR_GPIO_SET, &a);
              a.word = 5;
              sio_ioctl(s, SIO_IOCTL_DTR_GPIO_SET, &a);
              // Read through the file layer and not through the driver, to show that the DTR
              // choice was stored and not just kept in memory. The file holds a single byte.
              int fd = file_seam_open("/nv/item_files/ostrel/gpiodtrcfg");
              ASSERT_GE(fd, 0);
              uint8_t b = 0;
              EXPECT_EQ(file_seam_read(fd, &b, 1), 1);
              file_seam_close(fd);
              EXPECT_EQ(b, 50);
              // After a reopen the routed pins come back from the item files.
              sio_close(s, nullptr);
              const sio_stream_id_type s2 = f.open_stream();
              ASSERT_GE(s2, 0);
              EXPECT_TRUE(hw_gpio_is_output(30));
              // Fixture's run() does not reset the variant, so it is put back here for the tests
              // that follow.
              uart_hw_variant_set(0);
            }),
            0);
}

TEST(UartLog, SequenceWrapAndOversizedRecords) {
  EXPECT_EQ(ktest::run_in_kernel([] {
              // Static, so that the time source, a lambda without captures, can read it while the
              // test moves the clock by hand.
              static uint64_t now = 100;
              uart_log_set_time_source([] { return now; });
              uart_log_reset();
              uart_log_1(UART_LOG_SRC_MDD, 10, 7);
              uart_log_2(UART_LOG_SRC_MDD, 11, 7, 8);
              now = 200;
              uart_log_0(UART_LOG_SRC_RX, 12);
              uint32_t off = 0;
              const uint8_t *a = uart_log_area(&off);
              // Each record is a 20-byte header plus 4 bytes per argument, so one, two and no
              // arguments give 24, 28 and 20. The records start at 0, 24 and 52.
              EXPECT_EQ(off, 24u + 28u + 20u);
              EXPECT_EQ(a[0], 0xD1);
              // Byte 16 is a sequence number for records that share a time stamp: 0 and 1 at time
              // 100, then 0 again once the clock has moved to 200.
              EXPECT_EQ(a[16], 0);
              EXPECT_EQ(a[24 + 16], 1);
              EXPECT_EQ(a[52 + 16], 0);
              // The size is in and out: 4093 is rounded up to 4096, the largest record accepted.
              // 4097 is refused with null and a size of 0.
              uint32_t size = 4093;
              EXPECT_NE(uart_log_alloc(&size), nullptr);
              EXPECT_EQ(size, 4096u);
              size = 4097;
              EXPECT_EQ(uart_log_alloc(&size), nullptr);
              EXPECT_EQ(size, 0u);
              const uint8_t data[3] = {1, 2, 3};
              const uint32_t args[] = {1, 3};
              uart_log_data(UART_LOG_SRC_RX, 13, data, 3, 2, args);
              a = uart_log_area(&off);
              // 20 + 2 * 4 + 3 data bytes, padded to 4, makes 32. An offset of 32 means that the
              // record did not fit behind the earlier ones and was written at the start of the
              // area.
              EXPECT_EQ(off, 32u);  // wrapped to the start
              // The data starts at 20 + 8 = 28 and ends at 30; byte 31 is the padding, filled with
              // 0xFF.
              EXPECT_EQ(a[28], 1);
              EXPECT_EQ(a[31], 0xFF);
              // The time source is global and would otherwise go on returning this test's frozen
              // clock in later tests.
              uart_log_set_time_source(nullptr);
            }),
            0);
}

}  // namespace
