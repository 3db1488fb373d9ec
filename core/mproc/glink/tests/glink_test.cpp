// G-Link over shared memory driven against the modem stand-in: negotiation,
// channels opened by name from either side, data both ways with receive
// intents, close and reopen, and bad input from the far side.
#include <gtest/gtest.h>

#include <chrono>

#include <cstring>
#include <string>
#include <vector>

#include "dsr.h"
#include "err.h"
#include "glink.h"
#include "glink_wire.h"
#include "kernel_harness.h"
#include "memheap.h"
#include "modem/modem.h"
#include "rtos/rtos.h"
#include "smem.h"

namespace {

// Each case stands for a fresh boot.
using Glink = ktest::BootTest;
using GlinkDeathTest = ktest::BootTest;

constexpr uint64_t kWaitTicks = hw::ms_to_ticks(2000);

struct Client {
  zelt_signal_t sig;
  std::vector<int> states;
  std::vector<std::string> rx;
  std::vector<const void *> rx_bufs;
  int tx_done = 0;
  bool grant = false;
  glink_handle_type h = nullptr;
};
constexpr uint32_t kState = 1, kRx = 2, kTxDone = 4, kLink = 8;

zelt_signal_t g_link;

void on_state(glink_handle_type, const void *priv, glink_channel_event_type e) {
  auto *c = (Client *)priv;
  c->states.push_back(e);
  zelt_signal_set(&c->sig, kState);
}
void on_rx(glink_handle_type, const void *priv, const void *, const void *ptr, size_t size, size_t) {
  auto *c = (Client *)priv;
  c->rx.emplace_back(static_cast<const char *>(ptr), size);
  c->rx_bufs.push_back(ptr);
  zelt_signal_set(&c->sig, kRx);
}
void on_tx_done(glink_handle_type, const void *priv, const void *, const void *, size_t) {
  auto *c = (Client *)priv;
  c->tx_done++;
  zelt_signal_set(&c->sig, kTxDone);
}
int on_intent_req(glink_handle_type, const void *priv, size_t) { return ((Client *)priv)->grant; }

// Bounded on the host's clock as well: virtual time may run past a
// kernel time-out while the modem's host thread is still at work.
bool wait(zelt_signal_t *s, uint32_t bit) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    uint32_t bits = 0;
    if (zelt_signal_wait_timed(s, bit, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR, &bits, kWaitTicks) == ZELT_EOK) return true;
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

void link_cb(glink_link_info *info, void *) {
  if (info->link_state == GLINK_LINK_STATE_UP) zelt_signal_set(&g_link, kLink);
}

// Boots the modem and this side's G-Link, waits for the link.
void bring_up(const modem_config *cfg = nullptr) {
  modem_config c;
  modem_config_default(&c);
  if (cfg) c = *cfg;
  ASSERT_EQ(0, modem_start(&c));
  zelt_signal_init(&g_link);
  smem_init();
  dsr_init();
  glink_init();
  glink_link_id id{GLINK_LINK_ID_VER, "SMEM", "mpss", link_cb, nullptr};
  ASSERT_EQ(0, glink_register_link_state_cb(&id, nullptr));
  xport_smem_init();
  ASSERT_TRUE(wait(&g_link, kLink));
}

// Sleeps a tick at a time until cond holds or 10 s of host time passed
// (virtual time can run 2,000 ticks before the modem's host thread has
// done its part).
template <class F>
void until(F cond) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond() && std::chrono::steady_clock::now() < end) zelt_sleep(1);
}

// The modem's end of a channel it opens first. The modem marks its link
// up on its own host thread, which can come just after this side heard
// the link: its open is tried again for up to 10 s of host time.
modem_channel *modem_open(const char *name) {
  modem_channel *m = nullptr;
  until([&] { return (m = modem_channel_open(name)) != nullptr; });
  return m;
}

glink_err_type open_ch(Client &c, const char *name, uint32_t timeout_ms = 0) {
  zelt_signal_init(&c.sig);
  glink_open_config cfg{};
  cfg.remote_ss = "mpss";
  cfg.name = name;
  cfg.priv = &c;
  cfg.notify_rx = on_rx;
  cfg.notify_tx_done = on_tx_done;
  cfg.notify_state = on_state;
  cfg.notify_rx_intent_req = on_intent_req;
  cfg.rx_intent_req_timeout_ms = timeout_ms;
  return glink_open(&cfg, &c.h);
}

bool log_has(int which, const char *text) {
  static char buf[20000];
  glink_log_snapshot(which, buf, sizeof buf);
  return std::strstr(buf, text) != nullptr;
}

// Waits (10 s of host time at most: the modem works on its own thread)
// until the console has a line.
void wait_log(const char *line) {
  until([&] { return log_has(0, line); });
}

int run(const std::function<void()> &body) {
  return ktest::run_in_kernel([&] {
    body();
    modem_stop();
  });
}

TEST_F(Glink, NegotiatesVersionAndFeatures) {
  EXPECT_EQ(0, run([] {
    bring_up();
    until([] { return modem_glink_link_up(); });  // its ack is in flight
    EXPECT_TRUE(modem_glink_link_up());
    EXPECT_EQ(GLINK_SMEM_FEATURES, modem_glink_features());
    EXPECT_TRUE(log_has(0, "[GLINK_EVENT_REGISTER_XPORT, , SMEM, mpss, 0]"));
    EXPECT_TRUE(log_has(0, "[GLINK_EVENT_LINK_UP, , SMEM, mpss, 0]"));
    // A registration after the link is up is told at once.
    zelt_signal_clear(&g_link, kLink);
    glink_link_id id{GLINK_LINK_ID_VER, nullptr, "mpss", link_cb, nullptr};
    ASSERT_EQ(0, glink_register_link_state_cb(&id, nullptr));
    EXPECT_EQ(kLink, zelt_signal_get(&g_link) & kLink);
    EXPECT_EQ(0, glink_deregister_link_state_cb(id.handle));
  }));
}

TEST_F(Glink, RemoteProposingHigherVersionIsTalkedDown) {
  modem_config c;
  modem_config_default(&c);
  c.glink_version_count = 2;
  c.glink_versions[1] = 2;
  c.glink_features[1] = 0x1;
  EXPECT_EQ(0, run([&] {
    bring_up(&c);
    until([] { return modem_glink_link_up(); });  // its ack is in flight
    EXPECT_TRUE(modem_glink_link_up());
    EXPECT_EQ(GLINK_SMEM_FEATURES, modem_glink_features());
  }));
}

TEST_F(Glink, OpenErrors) {
  EXPECT_EQ(0, run([] {
    bring_up();
    modem_echo_service_register("ECHO", 0x4000, 2);
    Client a, b, c;
    EXPECT_EQ(0, open_ch(a, "ECHO"));
    EXPECT_EQ(GLINK_STATUS_CH_ALREADY_OPEN, open_ch(b, "ECHO"));
    EXPECT_EQ(nullptr, b.h);
    glink_open_config cfg{};
    cfg.remote_ss = "venus";
    cfg.name = "X";
    cfg.notify_state = on_state;
    glink_handle_type h;
    EXPECT_EQ(GLINK_STATUS_INVALID_PARAM, glink_open(&cfg, &h));
    cfg.remote_ss = "lpass";
    EXPECT_EQ(GLINK_STATUS_NO_TRANSPORT, glink_open(&cfg, &h));
    cfg.remote_ss = "mpss";
    EXPECT_EQ(GLINK_STATUS_INVALID_PARAM, glink_open(&cfg, &h)) << "no receive callback";
    EXPECT_EQ(GLINK_STATUS_CH_NOT_FULLY_OPENED, open_ch(c, "NOSERVICE") == 0
                                                    ? glink_tx(c.h, nullptr, "x", 1, 0)
                                                    : -99);
  }));
}

TEST_F(Glink, EchoBothWaysWithIntentsCloseAndReopen) {
  EXPECT_EQ(0, run([] {
    bring_up();
    modem_echo_service_register("ECHO", 0x4000, 2);
    Client a;
    ASSERT_EQ(0, open_ch(a, "ECHO"));
    ASSERT_TRUE(wait(&a.sig, kState));
    ASSERT_EQ(std::vector<int>{GLINK_CONNECTED}, a.states);
    ASSERT_EQ(0, glink_queue_rx_intent(a.h, nullptr, 0x4000));
    // Small and fragmented packets, each echoed and given back with reuse.
    // The last one's echo is larger than the modem's FIFO: the modem waits
    // for this side to read, woken by the doorbell that answers its read
    // notice.
    std::string big(0x2801, 'z'), full(0x4000, 0);
    for (size_t i = 0; i < big.size(); i++) big[i] = (char)('a' + i % 26);
    for (size_t i = 0; i < full.size(); i++) full[i] = (char)(i * 7);
    for (const std::string &msg : {std::string("hello"), big, full}) {
      ASSERT_EQ(0, glink_tx(a.h, nullptr, msg.data(), msg.size(), GLINK_TX_REQ_INTENT));
      ASSERT_TRUE(wait(&a.sig, kRx));
      ASSERT_EQ(msg, a.rx.back());
      EXPECT_EQ(0, glink_rx_done(a.h, a.rx_bufs.back(), 1));
    }
    EXPECT_EQ(3, a.tx_done);
    int dummy;
    EXPECT_EQ(GLINK_STATUS_INVALID_PARAM, glink_rx_done(a.h, &dummy, 1));
    // Signals reach the modem.
    EXPECT_EQ(0, glink_sigs_set(a.h, 0x5));
    modem_channel *m = modem_channel_find("ECHO");
    ASSERT_NE(nullptr, m);

    // Close: completes with notify_state 1; the name opens again.
    a.states.clear();
    ASSERT_EQ(0, glink_close(a.h));
    ASSERT_TRUE(wait(&a.sig, kState));
    EXPECT_EQ(std::vector<int>{GLINK_LOCAL_DISCONNECTED}, a.states);
    EXPECT_EQ(0x5u, modem_channel_remote_sigs(m));
    Client b;
    ASSERT_EQ(0, open_ch(b, "ECHO"));
    ASSERT_TRUE(wait(&b.sig, kState));
    EXPECT_EQ(std::vector<int>{GLINK_CONNECTED}, b.states);
    ASSERT_EQ(0, glink_queue_rx_intent(b.h, nullptr, 64));
    ASSERT_EQ(0, glink_tx(b.h, nullptr, "again", 5, GLINK_TX_REQ_INTENT));
    ASSERT_TRUE(wait(&b.sig, kRx));
    EXPECT_EQ("again", b.rx.back());
  }));
}

std::string log_text() {
  static char buf[20000];
  const size_t n = glink_log_snapshot(0, buf, sizeof buf);
  return std::string(buf, n);
}
size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The log filter: by default every channel and the shared-memory
// transport's own events are logged; set on a name, only that channel's
// events, until it is freed; a mask without the transport's bit leaves
// its own events out.
TEST_F(Glink, LogFilterKeepsOneChannelUntilItIsFreed) {
  EXPECT_EQ(0, run([] {
    bring_up();
    EXPECT_NE(std::string::npos, log_text().find("[GLINK_EVENT_XPORT_INTERNAL, send cmd, SMEM, mpss, "));
    EXPECT_EQ(-1, glink_log_filter_set("ECHO2", "nowhere", GLINK_LOG_FILTER_XPORT_DEFAULT));
    EXPECT_EQ(-1, glink_log_filter_set(std::string(32, 'x').c_str(), "mpss", GLINK_LOG_FILTER_XPORT_DEFAULT));
    ASSERT_EQ(0, glink_log_filter_set("ECHO2", "mpss", GLINK_LOG_FILTER_XPORT_DEFAULT));
    modem_echo_service_register("ECHO1", 0x400, 2);
    modem_echo_service_register("ECHO2", 0x400, 2);
    Client a, b;
    ASSERT_EQ(0, open_ch(a, "ECHO1"));
    ASSERT_EQ(0, open_ch(b, "ECHO2"));
    ASSERT_TRUE(wait(&a.sig, kState));
    ASSERT_TRUE(wait(&b.sig, kState));
    std::string t = log_text();
    EXPECT_EQ(0u, count(t, ", ECHO1, "));
    EXPECT_EQ(1u, count(t, "[GLINK_EVENT_CH_OPEN, ECHO2, SMEM, mpss, 0]"));
    ASSERT_EQ(0, glink_close(b.h));
    ASSERT_TRUE(wait(&b.sig, kState));
    // Freed once the modem's side is closed too (its remote close, then the
    // receive pass's release): the filter forgets it, and the name opened
    // again matches no more.
    until([] { return count(log_text(), "[GLINK_EVENT_CH_REMOTE_CLOSE, ECHO2, SMEM, mpss, ") != 0; });
    zelt_sleep(2);  // the pass that logged it runs on to the release first
    Client b2;
    ASSERT_EQ(0, open_ch(b2, "ECHO2"));
    ASSERT_TRUE(wait(&b2.sig, kState));
    t = log_text();
    EXPECT_EQ(1u, count(t, "[GLINK_EVENT_CH_OPEN, ECHO2, SMEM, mpss, 0]"));
    EXPECT_EQ(0u, count(t, ", ECHO1, "));
    // Off, with the shared-memory bit cleared: channels again, no transport lines.
    ASSERT_EQ(0, glink_log_filter_set(nullptr, nullptr, GLINK_LOG_FILTER_XPORT_DEFAULT & ~0x2u));
    ASSERT_EQ(0, glink_close(a.h));
    ASSERT_TRUE(wait(&a.sig, kState));
    Client a2;
    ASSERT_EQ(0, open_ch(a2, "ECHO1"));
    ASSERT_TRUE(wait(&a2.sig, kState));
    ASSERT_EQ(0, glink_queue_rx_intent(a2.h, nullptr, 64));
    ASSERT_EQ(0, glink_tx(a2.h, nullptr, "ping", 4, GLINK_TX_REQ_INTENT));
    ASSERT_TRUE(wait(&a2.sig, kRx));
    t = log_text();
    const size_t open_at = t.rfind("[GLINK_EVENT_CH_OPEN, ECHO1, SMEM, mpss, 0]");
    ASSERT_NE(std::string::npos, open_at);
    EXPECT_EQ(0u, count(t.substr(open_at), "GLINK_EVENT_XPORT_INTERNAL"));
    EXPECT_EQ(0, glink_log_filter_set(nullptr, nullptr, GLINK_LOG_FILTER_XPORT_DEFAULT));
  }));
}

// Kernel mutexes alive now, read from the event trace's object registry
// (enabling the trace registers every object already created).
uint32_t live_mutexes() {
  constexpr uint32_t kEntries = 1024;
  static uint8_t buf[kEntries * RTOS_TRACE_REGISTRY_ENTRY_SIZE + RTOS_TRACE_RECORD_SIZE];
  rtos_trace_disable();
  if (rtos_trace_enable(buf, sizeof buf, kEntries) != RTOS_SUCCESS) return 0;
  uint32_t n = 0;
  for (uint32_t i = 0; i < kEntries; i++) {
    uint32_t kind;
    std::memcpy(&kind, buf + i * RTOS_TRACE_REGISTRY_ENTRY_SIZE, sizeof kind);
    if (kind == RTOS_TRACE_OBJ_MUTEX) n++;
  }
  rtos_trace_disable();
  return n;
}

// Every open merges two channel entries (the modem answers this side's
// open with its own), and the one dropped was once freed with its mutexes
// still created: the kernel kept them linked and later wrote its list links
// into whatever reused the memory, such as a queued remote intent. Opening
// and closing must leave the kernel with the mutexes it had before.
TEST_F(Glink, OpenAndCloseLeaveNoKernelMutexBehind) {
  EXPECT_EQ(0, run([] {
    bring_up();
    modem_echo_service_register("ECHO", 256, 2);
    auto cycle = [] {
      Client a{};  // zeroed: destroying a signal never created does nothing
      // The trace walks every kernel object: no signal may outlive its stack.
      struct Destroy {
        zelt_signal_t *s;
        ~Destroy() { zelt_signal_destroy(s); }
      } destroy{&a.sig};
      ASSERT_EQ(0, open_ch(a, "ECHO"));
      ASSERT_TRUE(wait(&a.sig, kState));
      ASSERT_EQ(std::vector<int>{GLINK_CONNECTED}, a.states);
      ASSERT_EQ(0, glink_close(a.h));
      ASSERT_TRUE(wait(&a.sig, kState));
      ASSERT_EQ((std::vector<int>{GLINK_CONNECTED, GLINK_LOCAL_DISCONNECTED}), a.states);
      // The modem's close follows its close ack; then the entry is freed.
      until([] { return log_has(0, "[GLINK_EVENT_CH_REMOTE_CLOSE, ECHO"); });
    };
    cycle();  // first use creates what lives on (logs, workers)
    const uint32_t before = live_mutexes();
    ASSERT_NE(0u, before);
    for (int i = 0; i < 3; i++) cycle();
    uint32_t after = live_mutexes();
    until([&] { return (after = live_mutexes()) == before; });
    EXPECT_EQ(before, after);
  }));
}

TEST_F(Glink, SendWithoutRemoteIntent) {
  EXPECT_EQ(0, run([] {
    bring_up();
    modem_channel_service s{};
    s.name = "NOINTENT";
    s.on_rx = [](modem_channel *, const uint8_t *, uint32_t, void *) {};
    modem_channel_service_register(&s);
    modem_channel_service r = s;
    r.name = "REFUSE";
    r.refuse_intent_req = 1;
    modem_channel_service_register(&r);
    Client a, b;
    ASSERT_EQ(0, open_ch(a, "NOINTENT"));
    ASSERT_TRUE(wait(&a.sig, kState));
    EXPECT_EQ(GLINK_STATUS_NO_REMOTE_INTENT_FOUND, glink_tx(a.h, nullptr, "x", 1, 0));
    // Asking for one: the modem grants and queues it.
    EXPECT_EQ(0, glink_tx(a.h, nullptr, "y", 1, GLINK_TX_REQ_INTENT));
    ASSERT_TRUE(wait(&a.sig, kTxDone));
    ASSERT_EQ(0, open_ch(b, "REFUSE"));
    ASSERT_TRUE(wait(&b.sig, kState));
    EXPECT_EQ(GLINK_STATUS_NO_REMOTE_INTENT_FOUND, glink_tx(b.h, nullptr, "z", 1, GLINK_TX_REQ_INTENT));
  }));
}

TEST_F(Glink, ChannelOpenedByTheModemFirst) {
  EXPECT_EQ(0, run([] {
    bring_up();
    modem_channel *m = modem_open("MDMFIRST");
    ASSERT_NE(nullptr, m);
    Client a;
    // The modem's open arrives before the local one: they merge.
    wait_log("[GLINK_EVENT_RM_CH_OPEN, MDMFIRST");
    ASSERT_EQ(0, open_ch(a, "MDMFIRST"));
    ASSERT_TRUE(wait(&a.sig, kState));
    EXPECT_EQ(std::vector<int>{GLINK_CONNECTED}, a.states);
    EXPECT_EQ(-5, modem_channel_send(m, "hi", 2)) << "no intent queued yet";
    ASSERT_EQ(0, glink_queue_rx_intent(a.h, nullptr, 128));
    until([&] { return modem_channel_remote_intents(m) != 0; });
    ASSERT_EQ(0, modem_channel_send(m, "from modem", 10));
    ASSERT_TRUE(wait(&a.sig, kRx));
    EXPECT_EQ("from modem", a.rx.back());
    // The modem closes: the client hears remote disconnected.
    a.states.clear();
    ASSERT_EQ(0, modem_channel_close(m));
    ASSERT_TRUE(wait(&a.sig, kState));
    EXPECT_EQ(std::vector<int>{GLINK_REMOTE_DISCONNECTED}, a.states);
    EXPECT_EQ(GLINK_STATUS_CH_NOT_FULLY_OPENED, glink_tx(a.h, nullptr, "x", 1, 0));
  }));
}

TEST_F(Glink, CorruptOpenNameIsDroppedAndTheLinkLivesOn) {
  EXPECT_EQ(0, run([] {
    bring_up();
    modem_echo_service_register("ECHO", 256, 2);
    uint8_t bad[8 + 40] = {};
    glink_cmd_encode(bad, glink_cmd_word{GLINK_CMD_OPEN, 9, 40});
    ASSERT_EQ(0, modem_glink_inject(bad, sizeof bad));
    uint8_t unknown[8] = {};
    glink_cmd_encode(unknown, glink_cmd_word{10, 0, 0});
    ASSERT_EQ(0, modem_glink_inject(unknown, sizeof unknown));
    // The aborted pass discarded everything up to the write index.
    until([] { return log_has(1, "Invalid channel name length."); });
    // Data for a channel that does not exist is skipped.
    uint8_t data[16 + 8] = {};
    glink_cmd_encode(data, glink_cmd_word{GLINK_CMD_TX_DATA, 77, 3});
    smem_put32(data + 8, 8);
    ASSERT_EQ(0, modem_glink_inject(data, sizeof data));
    Client a;
    ASSERT_EQ(0, open_ch(a, "ECHO"));
    ASSERT_TRUE(wait(&a.sig, kState));
    EXPECT_TRUE(log_has(1, "Invalid channel name length."));
    EXPECT_TRUE(log_has(0, "Dropping RX packet as intent was not queued or channel might be closed."));
    ASSERT_EQ(0, glink_queue_rx_intent(a.h, nullptr, 64));
    ASSERT_EQ(0, glink_tx(a.h, nullptr, "ok", 2, GLINK_TX_REQ_INTENT));
    ASSERT_TRUE(wait(&a.sig, kRx));
    EXPECT_EQ("ok", a.rx.back());
  }));
}

// The modem opens the name, then this side does: connected. The modem's
// end, or null.
modem_channel *open_from_modem(const char *name, Client &a) {
  modem_channel *m = modem_open(name);
  if (m == nullptr) return nullptr;
  wait_log((std::string("[GLINK_EVENT_RM_CH_OPEN, ") + name).c_str());
  if (open_ch(a, name) != 0 || !wait(&a.sig, kState)) return nullptr;
  return m;
}

uint32_t heap_used() {
  mem_heap_stats st{};
  mem_heap_stats_get(mem_default_heap(), &st);
  return st.used_bytes;
}

// A client still holding delivered packets when its channel goes (the
// modem closed it, then the client's own close completed): each buffer goes
// back to the transport when the client is done, whatever handle it names
// by then; a reuse asked for is answered "not open".
TEST_F(Glink, PacketsHeldPastTheirChannelGoBackToTheTransport) {
  EXPECT_EQ(0, run([] {
    bring_up();
    Client a;
    modem_channel *m = open_from_modem("HOLD", a);
    ASSERT_NE(nullptr, m);
    constexpr uint32_t kIntent = 2048;
    ASSERT_EQ(0, glink_queue_rx_intent(a.h, nullptr, kIntent));
    ASSERT_EQ(0, glink_queue_rx_intent(a.h, nullptr, kIntent));
    until([&] { return modem_channel_remote_intents(m) >= 2; });
    for (const char *msg : {"one", "two"}) {
      ASSERT_EQ(0, modem_channel_send(m, msg, 3));
      ASSERT_TRUE(wait(&a.sig, kRx));
    }
    ASSERT_EQ(2u, a.rx_bufs.size());
    a.states.clear();
    ASSERT_EQ(0, modem_channel_close(m));
    ASSERT_TRUE(wait(&a.sig, kState));
    ASSERT_EQ(0, glink_close(a.h));
    ASSERT_TRUE(wait(&a.sig, kState));
    EXPECT_EQ((std::vector<int>{GLINK_REMOTE_DISCONNECTED, GLINK_LOCAL_DISCONNECTED}), a.states);
    until([] { return xport_smem_channel_count() == 0; });
    ASSERT_EQ(0u, xport_smem_channel_count());
    const uint32_t held = heap_used();
    EXPECT_EQ(0, glink_rx_done(nullptr, a.rx_bufs[0], 0));
    EXPECT_EQ(GLINK_STATUS_CH_NOT_FULLY_OPENED, glink_rx_done(a.h, a.rx_bufs[1], 1));
    EXPECT_GE(held - heap_used(), 2 * kIntent) << "both buffers given back";
    EXPECT_EQ(GLINK_STATUS_INVALID_PARAM, glink_rx_done(nullptr, a.rx_bufs[0], 0)) << "only once";
  }));
}

// Commands the modem can send that meet a channel in another state are
// logged and dropped, or answered, and never stop this processor.
TEST_F(Glink, UnexpectedChannelCommandsFromTheModemAreDropped) {
  EXPECT_EQ(0, run([] {
    bring_up();
    Client a;
    ASSERT_NE(nullptr, open_from_modem("ODD", a));
    // Both sides number this first channel 1.
    struct Case {
      glink_cmd_word w;
      uint32_t extra;  // payload bytes after the word
      const char *logged;
    };
    const Case cases[] = {
        {{GLINK_CMD_CLOSE_ACK, 1, 0}, 0, "Dropping close ack for channel ODD (lcid=1) in state 3"},
        {{GLINK_CMD_OPEN_ACK, 1, 0x7777u << 16}, 0, "Dropping open ack for channel ODD (lcid=1) in state 3"},
        {{GLINK_CMD_TX_DATA, 1, 99}, 8, "Dropping packet for unknown intent(liid=99) on channel(rcid=1)"},
    };
    for (const Case &c : cases) {
      uint8_t b[16 + 8] = {};
      glink_cmd_encode(b, c.w);
      if (c.extra) smem_put32(b + 8, c.extra);
      ASSERT_EQ(0, modem_glink_inject(b, c.extra ? sizeof b : 8));
      until([&] { return log_has(1, c.logged); });
      EXPECT_TRUE(log_has(1, c.logged)) << c.logged;
    }
    // The modem opens the name again as though it had lost it: the old
    // remote side closes, and the new open is answered.
    a.states.clear();
    uint8_t open[8 + 8] = {};
    glink_cmd_encode(open, glink_cmd_word{GLINK_CMD_OPEN, 1, 4});
    std::memcpy(open + 8, "ODD", 4);
    ASSERT_EQ(0, modem_glink_inject(open, sizeof open));
    ASSERT_TRUE(wait(&a.sig, kState));
    EXPECT_EQ(std::vector<int>{GLINK_REMOTE_DISCONNECTED}, a.states);
    EXPECT_TRUE(log_has(1, "Remote open of channel ODD (rcid=1) while rcid=1 is open"));
    // The link lives on.
    modem_echo_service_register("ECHO", 256, 2);
    Client b;
    ASSERT_EQ(0, open_ch(b, "ECHO"));
    ASSERT_TRUE(wait(&b.sig, kState));
    EXPECT_EQ(std::vector<int>{GLINK_CONNECTED}, b.states);
  }));
}

TEST_F(GlinkDeathTest, PacketLargerThanTheIntentStopsTheSystem) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run([] {
                ktest::echo_console();
                bring_up();
                modem_channel *m = modem_open("BIG");
                Client a;
                wait_log("[GLINK_EVENT_RM_CH_OPEN, BIG");
                ASSERT_EQ(0, open_ch(a, "BIG"));
                ASSERT_TRUE(wait(&a.sig, kState));
                ASSERT_EQ(0, glink_queue_rx_intent(a.h, nullptr, 16));
                until([&] { return modem_channel_remote_intents(m) != 0; });
                // A first fragment claiming more than the 16-byte intent 0.
                uint8_t data[16 + 16] = {};
                glink_cmd_encode(data, glink_cmd_word{GLINK_CMD_TX_DATA, 1, 0});
                smem_put32(data + 8, 16);
                smem_put32(data + 12, 100);
                modem_glink_inject(data, sizeof data);
                zelt_sleep(10);
                (void)m;
              }),
              ::testing::ExitedWithCode(ERR_FATAL_EXIT_CODE), "xport_smem");
}

}  // namespace
