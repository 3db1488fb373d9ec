// Serial I/O service driven through its public calls with a fake driver.
#include "sio.h"

#include <gtest/gtest.h>

#include <string>

#include "dsm.h"
#include "dsm_queue.h"
#include "err.h"
#include "kernel_harness.h"
#include "sio_fake_driver.h"

namespace {

constexpr sio_port_id_type kPort = 0x0601;   // a major no real driver uses
constexpr sio_port_id_type kPort2 = 0x0602;

void boot() {
  fakesio::ports().assign(16, fakesio::Port{});
  dsm_init();
  sio_init();
}

void run(std::function<void()> body) {
  EXPECT_EQ(ktest::run_in_kernel([&] {
              boot();
              body();
            }),
            0);
}

struct RxQueue {
  q_type q;
  dsm_watermark_type wm;
  RxQueue() {
    q_init(&q);
    dsm_queue_init(&wm, 100000, &q);
  }
};

sio_open_type record(sio_port_id_type port, dsm_watermark_type *rx, dsm_watermark_type *tx,
                     sio_rx_func_ptr_type cb = nullptr) {
  sio_open_type o{};
  o.port_id = port;
  o.stream_mode = SIO_GENERIC_MODE;
  o.rx_queue = rx;
  o.tx_queue = tx;
  o.rx_func_ptr = cb;
  o.rx_bitrate = SIO_BITRATE_115200;
  o.tx_bitrate = SIO_BITRATE_115200;
  o.tx_flow = SIO_FCTL_OFF;
  o.rx_flow = SIO_CTSRFR_FCTL;
  return o;
}

void death(std::function<void()> body, const char *pattern) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ktest::echo_console();
        ktest::run_in_kernel([&] {
          boot();
          body();
        });
      },
      testing::ExitedWithCode(ERR_FATAL_EXIT_CODE), pattern);
}

std::string g_cb_bytes;
void take_chain(dsm_item_type **chain) {
  g_cb_bytes += fakesio::chain_bytes(*chain);
  DSM_FREE_PACKET(chain);
}

}  // namespace

TEST(SioStreams, TransmitReachesDriverAndReceiveReachesQueueOwnedByReceiver) {
  run([] {
    fakesio::Port &fp = fakesio::register_port(kPort);
    RxQueue rx, tx;
    const uint16_t free_before = DSM_SMALL_ITEM_POOL->free_count;
    sio_open_type o = record(kPort, &rx.wm, &tx.wm);
    const sio_stream_id_type s = sio_open(&o);
    ASSERT_GE(s, 0);
    EXPECT_EQ(o.stream_id, s);
    EXPECT_EQ(o.port_id, 0);  // cleared on return
    EXPECT_EQ(o.stream_type, SIO_STREAM_RX_TX);
    EXPECT_EQ(sio_stream_to_port(s), kPort);
    // The open's flow-control methods reach the driver through SET_FLOW.
    EXPECT_EQ(fp.flow_tx, SIO_FCTL_OFF);
    EXPECT_EQ(fp.flow_rx, SIO_CTSRFR_FCTL);

    sio_transmit(s, fakesio::make_chain("hello"));
    EXPECT_EQ(fp.sent, "hello");
    EXPECT_EQ(DSM_SMALL_ITEM_POOL->free_count, free_before);  // the driver freed it

    fakesio::receive(kPort, "world");
    dsm_item_type *got = DSM_DEQUEUE(&rx.wm);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(fakesio::chain_bytes(got), "world");
    EXPECT_LT(DSM_SMALL_ITEM_POOL->free_count, free_before);  // held by the receiver
    DSM_FREE_PACKET(&got);
    EXPECT_EQ(DSM_SMALL_ITEM_POOL->free_count, free_before);

    static int closed = 0;
    sio_close(s, [] { closed++; });
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(fp.closes, 1u);
    EXPECT_EQ(sio_stream_to_port(s), 0);

    char log[1024];
    sio_log_read(log, sizeof log);
    EXPECT_NE(std::string(log).find("+sio_open () - Port ID : 0x00000601"), std::string::npos);
    EXPECT_NE(std::string(log).find("-sio_open () - Port ID : 0x00000601, Stream ID : 0x00000000"),
              std::string::npos);
    EXPECT_NE(std::string(log).find("+sio_close () - Port ID : 0x00000601, Stream ID : 0x00000000"),
              std::string::npos);
  });
}

TEST(SioStreams, ReceiveCallbackTakesEachChain) {
  run([] {
    fakesio::Port &fp = fakesio::register_port(kPort);
    fp.loopback = true;
    RxQueue tx;
    const uint16_t free_before = DSM_SMALL_ITEM_POOL->free_count;
    sio_open_type o = record(kPort, nullptr, &tx.wm, take_chain);
    const sio_stream_id_type s = sio_open(&o);
    ASSERT_GE(s, 0);
    g_cb_bytes.clear();
    sio_transmit(s, fakesio::make_chain("ab"));
    sio_transmit(s, fakesio::make_chain("cd"));
    EXPECT_EQ(g_cb_bytes, "abcd");
    EXPECT_EQ(DSM_SMALL_ITEM_POOL->free_count, free_before);
    sio_close(s, nullptr);
  });
}

TEST(SioStreams, StreamTypeFollowsTheDataPaths) {
  run([] {
    fakesio::register_port(kPort);
    RxQueue rx, tx;
    struct Case {
      dsm_watermark_type *rx;
      dsm_watermark_type *tx;
      sio_rx_func_ptr_type cb;
      uint8_t type;
    } cases[] = {
        {nullptr, &tx.wm, nullptr, SIO_STREAM_TX_ONLY},
        {nullptr, nullptr, take_chain, SIO_STREAM_RX_ONLY},
        {&rx.wm, nullptr, nullptr, SIO_STREAM_RX_ONLY},
        {nullptr, &tx.wm, take_chain, SIO_STREAM_RX_TX},
        {&rx.wm, &tx.wm, nullptr, SIO_STREAM_RX_TX},
    };
    for (const Case &c : cases) {
      sio_open_type o = record(kPort, c.rx, c.tx, c.cb);
      o.stream_type = 0xFF;
      const sio_stream_id_type s = sio_open(&o);
      ASSERT_GE(s, 0);
      EXPECT_EQ(o.stream_type, c.type);
      sio_close(s, nullptr);
    }
  });
}

TEST(SioStreams, AllocationIsRoundRobinAndThe129thOpenFails) {
  run([] {
    fakesio::register_port(kPort);
    RxQueue rx;
    sio_open_type o = record(kPort, &rx.wm, nullptr);
    EXPECT_EQ(sio_open(&o), 0);
    o.port_id = kPort;
    EXPECT_EQ(sio_open(&o), 1);
    o.port_id = kPort;
    EXPECT_EQ(sio_open(&o), 2);
    sio_close(1, nullptr);
    o.port_id = kPort;
    EXPECT_EQ(sio_open(&o), 3);  // not 1
    for (int expect = 4; expect < 128; ++expect) {
      o.port_id = kPort;
      ASSERT_EQ(sio_open(&o), expect);
    }
    o.port_id = kPort;
    EXPECT_EQ(sio_open(&o), 1);  // wrapped round to the one free stream
    o.port_id = kPort;
    o.stream_id = 77;
    EXPECT_EQ(sio_open(&o), SIO_NO_STREAM_ID);  // all 128 in use
    EXPECT_EQ(o.stream_id, 77);                 // record left as it was
    EXPECT_EQ(o.port_id, kPort);
    // Control streams share the table.
    sio_open_type c = record(kPort, &rx.wm, &rx.wm);
    EXPECT_EQ(sio_control_open(&c), SIO_NO_STREAM_ID);
  });
}

TEST(SioNullDevice, PortsWithoutADriverRefuseOpensAndLeaveNoStream) {
  run([] {
    fakesio::register_port(kPort);
    fakesio::register_port(kPort2, /*active=*/false);
    RxQueue rx;
    // Unregistered, the start-up placeholder 0x0501, one registered
    // inactive, and numbers outside the port table.
    for (sio_port_id_type port : {sio_port_id_type{0x0205}, sio_port_id_type{SIO_PORT_PLACEHOLDER},
                                  kPort2, sio_port_id_type{0}, sio_port_id_type{0x1D00},
                                  sio_port_id_type{0x0140}, sio_port_id_type{0xFFFF}}) {
      sio_open_type o = record(port, &rx.wm, nullptr);
      EXPECT_EQ(sio_open(&o), SIO_NO_STREAM_ID) << std::hex << port;
      EXPECT_EQ(o.port_id, 0);
      sio_open_type c = record(port, &rx.wm, &rx.wm);
      EXPECT_EQ(sio_control_open(&c), SIO_NO_STREAM_ID) << std::hex << port;
    }
    // No stream was left in use: all 128 can still be opened.
    for (int i = 0; i < 128; ++i) {
      sio_open_type o = record(kPort, &rx.wm, nullptr);
      ASSERT_GE(sio_open(&o), 0);
    }
    EXPECT_EQ(sio_port_to_driver(SIO_PORT_PLACEHOLDER), sio_port_to_driver(0x0205));
    EXPECT_EQ(sio_port_to_driver(kPort2), sio_port_to_driver(0x0205));
    EXPECT_EQ(sio_port_to_driver(0x0205)->open, sio_port_to_driver(0x0F00)->open);
  });
}

TEST(SioNullDevice, CallsOnUnboundStreamsOnlyReport) {
  run([] {
    const uint16_t free_before = DSM_SMALL_ITEM_POOL->free_count;
    sio_ioctl_param_type p{};
    uint8_t dtr = 9;
    p.out_byte = &dtr;
    sio_ioctl(5, SIO_IOCTL_GET_DTR, &p);
    EXPECT_EQ(dtr, 9);  // nobody answered
    sio_ioctl(200, SIO_IOCTL_DCD_ON, &p);
    sio_ioctl(-1, SIO_IOCTL_MAX_CMD + 50, &p);
    sio_control_ioctl(5, 55, &p);
    sio_flush_tx(5, nullptr);
    sio_close(5, nullptr);
    sio_control_close(6, nullptr);
    // No driver takes a control chain: it goes back to its pool.
    sio_control_transmit(5, fakesio::make_chain("x"));
    EXPECT_EQ(DSM_SMALL_ITEM_POOL->free_count, free_before);
    // A null chain never reaches a driver.
    sio_transmit(5, nullptr);
    EXPECT_EQ(sio_stream_to_port(200), 0);
  });
}

TEST(SioNullDevice, DefaultOpsOfMissingSlotsAndTheFirstInterfaceOfAMajorStay) {
  run([] {
    // A driver with only open and close: its other slots answer as the
    // null device.
    static sio_driver_interface partial{};
    partial.open = fakesio::op_open;
    partial.close = fakesio::op_close;
    fakesio::register_port(kPort, true, &partial);
    // A second port of the same major brings the full table: the major
    // keeps the first one.
    fakesio::Port &second = fakesio::register_port(kPort2, true, &fakesio::interface());
    RxQueue rx;
    sio_open_type o = record(kPort2, &rx.wm, nullptr);
    const sio_stream_id_type s = sio_open(&o);
    ASSERT_GE(s, 0);
    sio_ioctl_param_type p{};
    sio_ioctl(s, SIO_IOCTL_DCD_ON, &p);
    EXPECT_TRUE(second.ioctls.empty());
    EXPECT_EQ(sio_port_to_driver(kPort2)->ioctl, sio_port_to_driver(0x0F00)->ioctl);
    // Registering a port again overwrites its entry (inactive now).
    fakesio::register_port(kPort2, false);
    EXPECT_EQ(sio_port_to_driver(kPort2), sio_port_to_driver(0x0F00));
  });
}

TEST(SioIoctl, EveryCommandReachesTheDriverUnchanged) {
  run([] {
    fakesio::Port &fp = fakesio::register_port(kPort);
    RxQueue rx, tx;
    sio_open_type o = record(kPort, &rx.wm, &tx.wm);
    const sio_stream_id_type s = sio_open(&o);
    ASSERT_GE(s, 0);
    fp.ioctls.clear();
    sio_ioctl_param_type p{};
    for (sio_ioctl_cmd_type cmd = 0; cmd <= SIO_IOCTL_MAX_CMD + 10; ++cmd) sio_ioctl(s, cmd, &p);
    ASSERT_EQ(fp.ioctls.size(), SIO_IOCTL_MAX_CMD + 11);
    for (sio_ioctl_cmd_type cmd = 0; cmd <= SIO_IOCTL_MAX_CMD + 10; ++cmd)
      EXPECT_EQ(fp.ioctls[cmd], cmd);
    // Results come back through the argument.
    uint8_t dtr = 0;
    p.out_byte = &dtr;
    fp.dtr = 1;
    sio_ioctl(s, SIO_IOCTL_GET_DTR, &p);
    EXPECT_EQ(dtr, 1);
    static int flushed = 0;
    sio_flush_tx(s, [] { flushed++; });
    EXPECT_EQ(fp.flushes, 1u);
    EXPECT_EQ(flushed, 1);
    sio_close(s, nullptr);
  });
}

TEST(SioIoctl, IoctlDuringTheDriversOpenReachesTheNullDevice) {
  run([] {
    fakesio::Port &fp = fakesio::register_port(kPort);
    fp.during_open = [](sio_open_type *o) {
      sio_ioctl_param_type p{};
      sio_ioctl(o->stream_id, SIO_IOCTL_DCD_ON, &p);  // stream not bound yet
    };
    RxQueue rx;
    sio_open_type o = record(kPort, &rx.wm, nullptr);
    ASSERT_GE(sio_open(&o), 0);
    ASSERT_EQ(fp.ioctls.size(), 1u);  // only the open's own SET_FLOW
    EXPECT_EQ(fp.ioctls[0], SIO_IOCTL_SET_FLOW);
  });
}

TEST(SioStreams, ControlStreamsUseTheControlSlots) {
  run([] {
    fakesio::Port &fp = fakesio::register_port(kPort);
    RxQueue rx, tx;
    sio_open_type o = record(kPort, &rx.wm, &tx.wm);
    o.stream_mode = 9;  // not checked for control streams
    o.stream_type = 0xAB;
    const sio_stream_id_type s = sio_control_open(&o);
    ASSERT_GE(s, 0);
    EXPECT_EQ(o.stream_type, 0xAB);  // not written
    EXPECT_TRUE(fp.ioctls.empty());  // no flow-control ioctl
    sio_ioctl_param_type p{};
    sio_control_ioctl(s, 78, &p);
    ASSERT_EQ(fp.control_ioctls.size(), 1u);
    EXPECT_EQ(fp.control_ioctls[0], 78u);
    sio_control_transmit(s, fakesio::make_chain("c"));
    EXPECT_EQ(fp.control_transmits, 1u);
    sio_control_close(s, nullptr);
    EXPECT_EQ(sio_stream_to_port(s), 0);
  });
}

TEST(SioStreams, DriverRefusalReleasesTheStream) {
  run([] {
    fakesio::Port &fp = fakesio::register_port(kPort);
    fp.open_result = 255;
    RxQueue rx;
    sio_open_type o = record(kPort, &rx.wm, nullptr);
    EXPECT_EQ(sio_open(&o), SIO_NO_STREAM_ID);
    EXPECT_EQ(o.port_id, 0);
    fp.open_result = 0;
    o.port_id = kPort;
    EXPECT_EQ(sio_open(&o), 1);  // round robin moved on; stream 0 was freed
    o.port_id = kPort;
    for (int i = 2; i < 128; ++i) {
      o.port_id = kPort;
      ASSERT_GE(sio_open(&o), 0);
    }
    o.port_id = kPort;
    EXPECT_EQ(sio_open(&o), 0);
  });
}

TEST(SioRates, CodesMapToBitsPerSecond) {
  EXPECT_EQ(sio_bitrate_to_bps(SIO_BITRATE_115200), 115200u);
  EXPECT_EQ(sio_bitrate_to_bps(SIO_BITRATE_300), 300u);
  EXPECT_EQ(sio_bitrate_to_bps(SIO_BITRATE_4000000), 4000000u);
  for (sio_bitrate_type none : {0, 5, 16, 40, 0x7FFE}) EXPECT_EQ(sio_bitrate_to_bps(none), 0u);
}

TEST(SioFatal, BrokenInvariantsStopTheSystem) {
  RxQueue *rx = nullptr;
  death([] { sio_open(nullptr); }, "ERR_FATAL sio");
  death(
      [&] {
        fakesio::register_port(kPort);
        rx = new RxQueue;
        sio_open_type o = record(kPort, &rx->wm, nullptr);
        o.stream_mode = SIO_MAX_MODE;
        sio_open(&o);
      },
      "ERR_FATAL sio");
  death(
      [] {
        fakesio::register_port(kPort);
        sio_open_type o = record(kPort, nullptr, nullptr);
        sio_open(&o);
      },
      "ERR_FATAL sio");
  death([] { sio_close(200, nullptr); }, "ERR_FATAL sio");
  death([] { sio_transmit(3, fakesio::make_chain("x")); }, "ERR_FATAL sio");
  death(
      [] {
        sio_device_registration_type reg{};
        reg.port_id = 0x1D01;
        reg.active = 1;
        sio_register_device(&reg);
      },
      "ERR_FATAL sio");
}
