// This processor's own clients of a shared-memory channel, over LOOPBACK
// with the modem's half driven from the test (the modem's loopback request
// is withdrawn first, so the built-in echo never takes the channel): packet
// mode both ways, the ioctls and signal callbacks, close and flush, and the
// light client operations.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "bare_modem_harness.h"
#include "err.h"
#include "modem/modem_smd.h"
#include "modem/modem_smsm.h"
#include "smd.h"
#include "smem_items.h"
#include "smsm.h"

namespace {

using ktest::modem_part_item;

void boot() {
  modem_smsm_set_clear(SMSM_SMD_LOOPBACK, 0);
  smsm_init();
  smd_init();
}

template <typename F>
bool wait_for(F done, int ticks = 500) {
  for (int i = 0; i < ticks && !done(); i++) zelt_sleep(1);
  return done();
}

// A stream client: buffers to send, and what arrived, one entry per
// delivered buffer. Its routines run in the channel's context.
struct TestClient {
  std::deque<std::string> tx;
  std::string sending;
  std::vector<std::string> rx;
  uint8_t buf[4096];
  uint32_t buf_size = sizeof buf;
  bool give_buffers = true;
  std::atomic<int> opened{0};
  smd_stream_client ops() {
    return {[](void *a, uint8_t **b, uint32_t *n) {
              auto *c = static_cast<TestClient *>(a);
              if (c->tx.empty()) return 0;
              c->sending = c->tx.front();
              c->tx.pop_front();
              *b = reinterpret_cast<uint8_t *>(c->sending.data());
              *n = (uint32_t)c->sending.size();
              return 1;
            },
            [](void *a, uint32_t filled, uint8_t **b, uint32_t *n) {
              auto *c = static_cast<TestClient *>(a);
              if (filled) c->rx.emplace_back(reinterpret_cast<char *>(c->buf), filled);
              *b = c->give_buffers ? c->buf : nullptr;
              *n = c->give_buffers ? c->buf_size : 0;
            },
            [](void *a) { static_cast<TestClient *>(a)->opened++; }, this};
  }
};

std::string packet(uint32_t n, char fill) { return std::string(n, fill); }
std::string header(uint32_t len) {
  std::string h(SMD_PACKET_HEADER, '\0');
  smem_put32(reinterpret_cast<uint8_t *>(h.data()), len);
  return h;
}

const uint8_t *apps_half() { return modem_part_item(SMD_ITEM_HEADER_BASE + 1); }

// Opens LOOPBACK for c with no flow control (so this side's CTS is up).
smd_port_id_type open_client(TestClient &c, smd_stream_client &ops) {
  ops = c.ops();
  const smd_port_id_type port =
      smd_open_stream(SMD_LOOPBACK_NAME, SMD_EDGE_APPS_MODEM, SMD_XFER_PACKET, SMD_LOOPBACK_FIFO, SMD_CONTEXT_TASK,
                      &ops, 0);
  EXPECT_TRUE(wait_for([] { return modem_smd_loopback_open() != 0; }));
  smd_ioctl_arg fc{};
  EXPECT_EQ(0, smd_ioctl(port, SMD_IOCTL_SET_FC, &fc));
  EXPECT_TRUE(wait_for([] { return apps_half()[SMD_H_CTS] == 1; }));
  return port;
}

std::string take_received(uint32_t want) {
  std::string got;
  wait_for([&] {
    char b[8192];
    const uint32_t n = modem_smd_take_received(b, sizeof b);
    got.append(b, n);
    return got.size() >= want;
  });
  return got;
}

TEST(SmdClient, PacketModeBothWaysOverLoopback) {
  EXPECT_EQ(0, ktest::run_beside_bare_modem(boot, [] {
    TestClient c;
    smd_stream_client ops;
    const smd_port_id_type port = open_client(c, ops);
    EXPECT_EQ(1, c.opened.load());
    smd_ioctl_arg mode{};
    mode.value = SMD_MODE_PACKET;
    ASSERT_EQ(0, smd_ioctl(port, SMD_IOCTL_SET_MODE, &mode));
    smd_ioctl_arg q{};
    ASSERT_EQ(0, smd_ioctl(port, SMD_IOCTL_GET_FILL_COMPLETELY, &q));
    EXPECT_EQ(1u, q.out) << "packet mode fills each buffer";
    // Without a client buffer a packet is skipped whole; the next arrives.
    c.give_buffers = false;
    const std::string skipped = header(600) + packet(600, 'z');
    ASSERT_EQ(0, modem_smd_send(skipped.data(), (uint32_t)skipped.size()));
    ASSERT_TRUE(wait_for([] { return smem_le32(apps_half() + SMD_HALF_SIZE + SMD_H_READ_INDEX) == 620; }));  // all consumed
    c.give_buffers = true;
    const std::string ok = header(2) + "ok";
    ASSERT_EQ(0, modem_smd_send(ok.data(), (uint32_t)ok.size()));
    ASSERT_TRUE(wait_for([&] { return !c.rx.empty(); }));
    EXPECT_EQ((std::vector<std::string>{"ok"}), c.rx);
    c.rx.clear();
    // Out: a header whose word 0 is the length, then the bytes.
    c.tx.push_back("hello");
    ASSERT_EQ(0, smd_process(port));
    EXPECT_EQ(header(5) + "hello", take_received(25));
    // In: the header may come in pieces; each packet reaches the client
    // alone, even when two share one write of the modem.
    const std::string two = header(3) + "abc" + header(4) + "defg";
    ASSERT_EQ(0, modem_smd_send(two.data(), 7));
    zelt_sleep(2);
    ASSERT_EQ(0, modem_smd_send(two.data() + 7, (uint32_t)two.size() - 7));
    ASSERT_TRUE(wait_for([&] { return c.rx.size() >= 2; }));
    EXPECT_EQ((std::vector<std::string>{"abc", "defg"}), c.rx);
    // Round trips through the modem's echo: small, header-sized, and larger
    // than the client's buffer (delivered in buffer-sized parts).
    c.rx.clear();
    c.buf_size = 1000;
    modem_smd_echo_mode(1);
    for (const char *k : {"1a", "20b", "999c", "2500d"}) c.tx.push_back(packet((uint32_t)std::atoi(k), k[std::strlen(k) - 1]));
    ASSERT_EQ(0, smd_process(port));
    ASSERT_TRUE(wait_for([&] { return c.rx.size() >= 6; }, 2000));
    EXPECT_EQ((std::vector<std::string>{packet(1, 'a'), packet(20, 'b'), packet(999, 'c'), packet(1000, 'd'),
                                        packet(1000, 'd'), packet(500, 'd')}),
              c.rx);
    modem_smd_echo_mode(0);
  }));
}

// A channel to the power processor (edge 15, host 6) keeps word-format
// halves: 88 bytes of header, every field a u32 at 4 x its rank. The far
// side is played here in shared memory; each step of it is followed by a
// nudge (command 8), as its interrupt would be.
TEST(SmdClient, WordFormatHalvesOnTheEdgeWithThePowerProcessor) {
  EXPECT_EQ(0, ktest::run_beside_bare_modem(boot, [] {
    TestClient c;
    smd_stream_client ops = c.ops();
    constexpr uint32_t kFifo = 1024;
    const smd_port_id_type port = smd_open_stream("rpm_data", 15, SMD_XFER_STREAM, kFifo, SMD_CONTEXT_TASK, &ops, 0);
    ASSERT_EQ(SMD_WORD_HOST, port >> 8);
    const uint32_t index = port & 0xFF;
    smem_alloc_params p{};
    p.remote_host = SMD_WORD_HOST;
    p.smem_type = (uint16_t)(SMD_ITEM_HEADER_BASE + index);
    ASSERT_TRUE(wait_for([&] { return smem_get_addr_ex(&p) == SMEM_STATUS_SUCCESS; }));
    EXPECT_EQ(SMD_HEADER_WORD_SIZE, p.size);
    uint8_t *mine = static_cast<uint8_t *>(p.buffer), *far = mine + SMD_HALF_WORD_SIZE;
    ASSERT_TRUE(wait_for([&] { return smem_le32(mine) == SMD_SS_OPENING && smem_le32(mine + 28) == 1; }));
    smem_alloc_params f{};
    f.remote_host = SMD_WORD_HOST;
    f.smem_type = (uint16_t)(SMD_ITEM_FIFO_BASE + index);
    ASSERT_EQ(SMEM_STATUS_SUCCESS, smem_get_addr_ex(&f));
    ASSERT_EQ(2 * kFifo, f.size);
    uint8_t *ring = static_cast<uint8_t *>(f.buffer);

    // The far side opens with DTR and CTS up.
    smem_put32(far + 4, 1);
    smem_put32(far + 8, 1);
    smem_put32(far + 0, SMD_SS_OPENED);
    smem_put32(far + 28, 1);
    ASSERT_EQ(0, smd_process(port));
    ASSERT_TRUE(wait_for([&] { return smem_le32(mine) == SMD_SS_OPENED && c.opened == 1; }));
    EXPECT_EQ(0u, smem_le32(far + 28)) << "its state flag was taken";
    smd_ioctl_arg r{};
    ASSERT_EQ(0, smd_ioctl(port, SMD_IOCTL_GET_DTR, &r));
    EXPECT_EQ(1u, r.out);

    // Its bytes arrive; the read index goes back into its half.
    std::memcpy(ring + kFifo, "hello", 5);
    smem_put32(far + 40, 5);
    smem_put32(far + 20, 1);
    ASSERT_EQ(0, smd_process(port));
    ASSERT_TRUE(wait_for([&] { return !c.rx.empty(); }));
    EXPECT_EQ("hello", c.rx[0]);
    EXPECT_EQ(5u, smem_le32(far + 36));

    // This side's bytes go into the first ring, its write index and fHEAD
    // into its half; a signal is a word too.
    c.tx.push_back("world");
    ASSERT_EQ(0, smd_process(port));
    ASSERT_TRUE(wait_for([&] { return smem_le32(mine + 40) == 5; }));
    EXPECT_EQ(0, std::memcmp(ring, "world", 5));
    EXPECT_EQ(1u, smem_le32(mine + 20));
    smd_ioctl_arg none{};
    ASSERT_EQ(0, smd_ioctl(port, SMD_IOCTL_SET_CD, &none));
    ASSERT_TRUE(wait_for([&] { return smem_le32(mine + 12) == 1; }));
  }));
}

struct Seen {
  std::atomic<uint32_t> calls{0}, last{0xFFu};
  static void cb(void *a, uint32_t v) {
    auto *s = static_cast<Seen *>(a);
    s->last = v;
    s->calls++;
  }
};

TEST(SmdClient, IoctlsSignalCallbacksFlushAndClose) {
  EXPECT_EQ(0, ktest::run_beside_bare_modem(boot, [] {
    TestClient c;
    smd_stream_client ops;
    const smd_port_id_type port = open_client(c, ops);
    // This side's signals reach its half.
    smd_ioctl_arg none{};
    ASSERT_EQ(0, smd_ioctl(port, SMD_IOCTL_SET_DTR, &none));
    ASSERT_EQ(0, smd_ioctl(port, SMD_IOCTL_SET_CD, &none));
    ASSERT_TRUE(wait_for([] { return apps_half()[SMD_H_DTR] == 1 && apps_half()[SMD_H_CD] == 1; }));
    ASSERT_EQ(0, smd_ioctl(port, SMD_IOCTL_CLR_CD, &none));
    ASSERT_TRUE(wait_for([] { return apps_half()[SMD_H_CD] == 0; }));
    // A CD callback is called once as installed, then on each change; the
    // read answers the other side's CD.
    Seen cd;
    smd_ioctl_arg inst{};
    inst.cb = Seen::cb;
    inst.cb_arg = &cd;
    ASSERT_EQ(0, smd_ioctl(port, SMD_IOCTL_CD_CB, &inst));
    ASSERT_TRUE(wait_for([&] { return cd.calls == 1; }));
    EXPECT_EQ(0u, cd.last.load());
    ASSERT_EQ(0, modem_smd_set_signal(SMD_H_CD, 1));
    ASSERT_TRUE(wait_for([&] { return cd.calls == 2; }));
    EXPECT_EQ(1u, cd.last.load());
    smd_ioctl_arg r{};
    ASSERT_EQ(0, smd_ioctl(port, SMD_IOCTL_GET_CD, &r));
    EXPECT_EQ(1u, r.out);
    ASSERT_EQ(0, smd_ioctl(port, SMD_IOCTL_GET_DTR, &r));
    EXPECT_EQ(1u, r.out) << "the modem's half opened with DTR";
    // Maximum fill, capped at the FIFO size less 4; the byte of 39/40.
    struct SetGet {
      uint32_t set, get, value, expect;
    };
    for (const SetGet &k : {SetGet{SMD_IOCTL_SET_MAX_FILL, SMD_IOCTL_GET_MAX_FILL, 100000, SMD_LOOPBACK_FIFO - 4},
                            SetGet{SMD_IOCTL_SET_MAX_FILL, SMD_IOCTL_GET_MAX_FILL, 1000, 1000},
                            SetGet{SMD_IOCTL_SET_DRAIN_BYTE, SMD_IOCTL_GET_DRAIN_BYTE, 7, 7},
                            SetGet{SMD_IOCTL_SET_FILL_COMPLETELY, SMD_IOCTL_GET_FILL_COMPLETELY, 1, 1}}) {
      smd_ioctl_arg a{};
      a.value = k.value;
      ASSERT_EQ(0, smd_ioctl(port, k.set, &a));
      smd_ioctl_arg g{};
      ASSERT_TRUE(wait_for([&] { return smd_ioctl(port, k.get, &g) == 0 && g.out == k.expect; })) << k.set;
    }
    // A stream over the smaller fill still goes out whole.
    c.tx.push_back(packet(3000, 's'));
    ASSERT_EQ(0, smd_process(port));
    EXPECT_EQ(packet(3000, 's'), take_received(3000));
    // Giving up the receive buffer reports its free bytes.
    Seen taken;
    smd_ioctl_arg take{};
    take.cb = Seen::cb;
    take.cb_arg = &taken;
    ASSERT_EQ(0, smd_ioctl(port, SMD_IOCTL_TAKE_RX, &take));
    ASSERT_TRUE(wait_for([&] { return taken.calls == 1; }));
    EXPECT_LE(taken.last.load(), (uint32_t)sizeof c.buf);
    // A flush with everything consumed completes at once (event 5).
    Seen flushed, closed;
    ASSERT_EQ(0, smd_flush(port, Seen::cb, &flushed));
    ASSERT_TRUE(wait_for([&] { return flushed.calls == 1; }));
    EXPECT_EQ(5u, flushed.last.load());
    // Close: this side's half goes to 0, the modem closes its own, and the
    // closed callback runs; the allocation entry stays.
    ASSERT_EQ(0, smd_close(port, Seen::cb, &closed, 0));
    ASSERT_TRUE(wait_for([&] { return closed.calls == 1; }));
    EXPECT_EQ(SMD_SS_CLOSED, smem_le32(apps_half() + SMD_H_STATE));
    EXPECT_EQ(0, apps_half()[SMD_H_DTR]);
    EXPECT_EQ(0, std::strncmp(SMD_LOOPBACK_NAME, (const char *)modem_part_item(SMD_ITEM_ALLOC_TABLE) + 32, 9));
  }));
}

struct LiteClient {
  std::atomic<uint32_t> events{0};  // a bit per event seen
  static void cb(smd_port_id_type, uint32_t ev, void *a) {
    static_cast<LiteClient *>(a)->events |= 1u << ev;
  }
};

TEST(SmdLite, PacketsReadAndWrittenByTheClientItself) {
  EXPECT_EQ(0, ktest::run_beside_bare_modem(boot, [] {
    LiteClient l;
    const smd_port_id_type port = smd_lite_open(SMD_LOOPBACK_NAME, SMD_EDGE_APPS_MODEM, SMD_LOOPBACK_FIFO,
                                                SMD_CONTEXT_TASK, 1, LiteClient::cb, &l);
    ASSERT_TRUE(wait_for([&] { return (l.events & (1u << SMD_LITE_EV_OPEN)) != 0; }));
    EXPECT_EQ(1, apps_half()[SMD_H_CTS]);
    uint32_t len = 0, avail = 0;
    EXPECT_EQ(0, smd_lite_read_amounts(port, &len, &avail));
    EXPECT_EQ(0u, len);
    EXPECT_EQ(-2, smd_lite_read_amounts(port, nullptr, nullptr));
    // A packet from the modem: the whole packet is readable (event 2),
    // then read in two parts; the next packet's header follows.
    const std::string in = header(10) + "0123456789" + header(3) + "xyz";
    ASSERT_EQ(0, modem_smd_send(in.data(), (uint32_t)in.size()));
    ASSERT_TRUE(wait_for([&] { return (l.events & (1u << SMD_LITE_EV_READ)) != 0; }));
    ASSERT_EQ(0, smd_lite_read_amounts(port, &len, &avail));
    EXPECT_EQ(10u, len);
    EXPECT_EQ(10u, avail);
    char b[16] = {};
    EXPECT_EQ(4, smd_lite_read(port, b, 4));
    EXPECT_EQ(6, smd_lite_read(port, b + 4, sizeof b));
    EXPECT_EQ("0123456789", std::string(b, 10));
    ASSERT_EQ(0, smd_lite_read_amounts(port, &len, &avail));
    EXPECT_EQ(3u, len);
    EXPECT_EQ(3, smd_lite_read(port, b, sizeof b));
    EXPECT_EQ(0, smd_lite_read(port, b, sizeof b));
    // Out: header and bytes in one go; one that can never fit is refused.
    EXPECT_EQ(5, smd_lite_write(port, "lite!", 5));
    EXPECT_EQ(header(5) + "lite!", take_received(25));
    const std::string huge(SMD_LOOPBACK_FIFO, 'h');
    EXPECT_EQ(-1, smd_lite_write(port, huge.data(), (uint32_t)huge.size()));
    // The modem closes: event 9, and writes are refused.
    modem_smd_restart_down();
    ASSERT_TRUE(wait_for([&] { return (l.events & (1u << SMD_LITE_EV_CLOSED)) != 0; }));
    EXPECT_EQ(-1, smd_lite_write(port, "x", 1));
    modem_smd_restart_up();
  }));
}

// A client's misuse stops the system: an ioctl number the layer does not
// know, a routine left null where one is called, a port without a channel.
TEST(SmdClientDeathTest, MisuseStopsTheSystem) {
  struct Case {
    const char *name;
    uint32_t ioctl;
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Case &k : {Case{"ioctl 52", SMD_IOCTL_LIMIT}, Case{"no routine", SMD_IOCTL_TAKE_TX},
                        Case{"no channel", SMD_IOCTL_NOP}}) {
    SCOPED_TRACE(k.name);
    EXPECT_EXIT(ktest::run_beside_bare_modem(boot, [&] {
                  ktest::echo_console();
                  TestClient c;
                  smd_stream_client ops;
                  const smd_port_id_type port = open_client(c, ops);
                  smd_ioctl_arg a{};
                  smd_ioctl(std::strcmp(k.name, "no channel") == 0 ? port + 1 : port, k.ioctl, &a);
                  zelt_sleep(10);
                }),
                ::testing::ExitedWithCode(ERR_FATAL_EXIT_CODE), "smd");
  }
}

}  // namespace
