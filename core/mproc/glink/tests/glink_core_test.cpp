// The G-Link core over a scripted transport: each test plays the far side
// command by command, on the test's own thread, so the interleavings that
// a receive thread, a client and the transmit thread can produce are
// reproduced exactly (a far-side command arriving while a call is inside
// the transport, a migration while a call holds the channel, the transmit
// thread meeting a sender at the worker mutex).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "glink.h"
#include "glink_core_if.h"
#include "glink_internal.h"
#include "kernel_harness.h"
#include "zelt.h"

namespace {

// Each case stands for a fresh boot.
using GlinkCore = ktest::BootTest;

// The core's transport lists outlive a test's kernel: each test plays a
// host of its own.
const char *g_host = nullptr;

// One scripted transport. The core calls its operations; `hook_*` run
// inside those calls, where the far side's next command can be injected.
struct Fake {
  glink_transport_if_type t{};  // first: the core's pointer is the record's
  glink_core_transport_cfg cfg{};
  std::string name;
  std::vector<std::pair<std::string, uint32_t>> opens;  // name, lcid
  std::vector<uint32_t> closes;                         // lcid
  bool take_tx = false;  // false: tx accepts nothing, the packet stays queued
  std::function<void()> hook_set_sigs, hook_intent_req_ack;

  const glink_core_if_type *core() const { return t.glink_core_if_ptr; }
  uint32_t lcid_of(const char *ch) const {
    for (auto it = opens.rbegin(); it != opens.rend(); ++it)
      if (it->first == ch) return it->second;
    return 0;
  }
  glink_core_xport_ctx *x() { return t.glink_core_priv; }
};

Fake *fake(glink_transport_if_type *t) { return reinterpret_cast<Fake *>(t); }

uint32_t same_features(glink_transport_if_type *, const glink_core_version_type *, uint32_t f) { return f; }
const glink_core_version_type kVersions[1] = {{1, 0, same_features}};

glink_err_type ok() { return GLINK_STATUS_SUCCESS; }

void make(Fake &f, const char *name, uint32_t prio) {
  ASSERT_NE(nullptr, g_host);
  f.name = name;
  glink_transport_if_type &t = f.t;
  t.tx_cmd_version = [](glink_transport_if_type *t, uint32_t v, uint32_t feat) {
    t->glink_core_if_ptr->rx_cmd_version_ack(t, v, feat);  // the far side agrees at once
    return ok();
  };
  t.tx_cmd_version_ack = [](glink_transport_if_type *, uint32_t, uint32_t) { return ok(); };
  t.set_version = [](glink_transport_if_type *, uint32_t, uint32_t) -> uint32_t { return 0; };
  t.tx_cmd_ch_open = [](glink_transport_if_type *t, uint32_t lcid, const char *n, uint32_t) {
    fake(t)->opens.emplace_back(n, lcid);
    return ok();
  };
  t.tx_cmd_ch_close = [](glink_transport_if_type *t, uint32_t lcid) {
    fake(t)->closes.push_back(lcid);
    return ok();
  };
  t.tx_cmd_ch_remote_open_ack = [](glink_transport_if_type *, uint32_t, uint32_t) { return ok(); };
  t.tx_cmd_ch_remote_close_ack = [](glink_transport_if_type *, uint32_t) { return ok(); };
  t.allocate_rx_intent = [](glink_transport_if_type *, uint32_t, glink_rx_intent_type *) { return ok(); };
  t.deallocate_rx_intent = [](glink_transport_if_type *, glink_rx_intent_type *) { return ok(); };
  t.tx_cmd_local_rx_intent = [](glink_transport_if_type *, uint32_t, uint32_t, uint32_t) { return ok(); };
  t.tx_cmd_local_rx_done = [](glink_transport_if_type *, uint32_t, uint32_t, int) { return ok(); };
  t.tx = [](glink_transport_if_type *t, uint32_t, glink_tx_pkt_type *pkt) {
    if (fake(t)->take_tx) pkt->size_remaining = 0;
    return ok();
  };
  t.tx_cmd_rx_intent_req = [](glink_transport_if_type *, uint32_t, uint32_t) { return ok(); };
  t.tx_cmd_remote_rx_intent_req_ack = [](glink_transport_if_type *t, uint32_t, int) {
    if (fake(t)->hook_intent_req_ack) fake(t)->hook_intent_req_ack();
    return ok();
  };
  t.tx_cmd_set_sigs = [](glink_transport_if_type *t, uint32_t, uint32_t) {
    if (fake(t)->hook_set_sigs) fake(t)->hook_set_sigs();
    return ok();
  };
  t.ssr = [](glink_transport_if_type *) { return ok(); };
  t.glink_priority = prio;
  f.cfg = glink_core_transport_cfg{f.name.c_str(), g_host, kVersions, 1, 64, 64};
  ASSERT_EQ(0, glink_core_register_transport(&t, &f.cfg));
  f.core()->link_up(&t);
  ASSERT_EQ(GLINK_XPORT_UP, f.x()->link_state);
}

struct Client {
  std::vector<int> states;
  std::vector<const void *> tx_done, tx_abort;
  glink_handle_type h = nullptr;
};

glink_err_type open_ch(Client &c, const char *name, const char *xport = nullptr, uint32_t options = 0) {
  glink_open_config cfg{};
  cfg.remote_ss = g_host;
  cfg.name = name;
  cfg.transport = xport;
  cfg.options = options;
  cfg.priv = &c;
  cfg.notify_rx = [](glink_handle_type, const void *, const void *, const void *, size_t, size_t) {};
  cfg.notify_tx_done = [](glink_handle_type, const void *p, const void *cookie, const void *, size_t) {
    ((Client *)p)->tx_done.push_back(cookie);
  };
  cfg.notify_tx_abort = [](glink_handle_type, const void *p, const void *cookie) {
    ((Client *)p)->tx_abort.push_back(cookie);
  };
  cfg.notify_state = [](glink_handle_type, const void *p, glink_channel_event_type e) {
    ((Client *)p)->states.push_back(e);
  };
  return glink_open(&cfg, &c.h);
}

// Opens `name` from both sides on f: the local open, its ack, the remote
// open with rcid.
void open_both(Fake &f, Client &c, const char *name, uint32_t rcid) {
  ASSERT_EQ(0, open_ch(c, name));
  f.core()->rx_cmd_ch_open_ack(&f.t, f.lcid_of(name), f.t.glink_priority);
  f.core()->rx_cmd_ch_remote_open(&f.t, rcid, name, f.t.glink_priority);
  ASSERT_EQ(std::vector<int>{GLINK_CONNECTED}, c.states);
}

int run(const char *host, const std::function<void()> &body) {
  g_host = host;
  return ktest::run_in_kernel([&] {
    glink_init();
    body();
  });
}

// The far side opens first and asks for an intent; while the core is inside
// the transport answering it (holding the entry, channel mutex dropped), the
// client opens the same name. The open used to free that entry under the
// receive path's feet; it now joins it.
TEST_F(GlinkCore, LocalOpenJoinsTheRemoteEntryARemoteCommandHolds) {
  EXPECT_EQ(0, run("lpass", [] {
    Fake f;
    make(f, "T", 1);
    Client c;
    f.core()->rx_cmd_ch_remote_open(&f.t, 5, "X", 1);
    glink_err_type open_rc = GLINK_STATUS_INVALID_PARAM;
    f.hook_intent_req_ack = [&] { open_rc = open_ch(c, "X"); };
    f.core()->rx_cmd_remote_rx_intent_req(&f.t, 5, 64);
    f.hook_intent_req_ack = nullptr;
    ASSERT_EQ(0, open_rc);
    ASSERT_NE(nullptr, c.h);
    EXPECT_EQ(1u, f.x()->channels.count);
    f.core()->rx_cmd_ch_open_ack(&f.t, f.lcid_of("X"), 1);
    EXPECT_EQ(std::vector<int>{GLINK_CONNECTED}, c.states);
    EXPECT_EQ(0, glink_sigs_set(c.h, 1));
    // Both sides close; the one record goes.
    ASSERT_EQ(0, glink_close(c.h));
    f.core()->rx_cmd_ch_close_ack(&f.t, f.lcid_of("X"));
    f.core()->rx_cmd_ch_remote_close(&f.t, 5);
    EXPECT_EQ((std::vector<int>{GLINK_CONNECTED, GLINK_LOCAL_DISCONNECTED}), c.states);
    EXPECT_EQ(0u, f.x()->channels.count);
  }));
}

// A channel open on its initial transport migrates to a better one while a
// call holds it. Every reference must end with the record its holder
// releases: the placeholder left behind is freed once the old transport's
// close and remote close are done, and the channel lives on the new
// transport until its own close.
TEST_F(GlinkCore, MigrationKeepsEveryReferenceWithItsHolder) {
  EXPECT_EQ(0, run("dsps", [] {
    Fake slow, fast;
    make(slow, "SLOW", 2);
    make(fast, "FAST", 1);
    Client c;
    ASSERT_EQ(0, open_ch(c, "M", "SLOW", GLINK_OPT_INITIAL_XPORT));
    const uint32_t old_lcid = slow.lcid_of("M");
    slow.core()->rx_cmd_ch_open_ack(&slow.t, old_lcid, 2);
    slow.core()->rx_cmd_ch_remote_open(&slow.t, 3, "M", 2);
    ASSERT_EQ(std::vector<int>{GLINK_CONNECTED}, c.states);
    // The far side opens on the better transport while glink_sigs_set is
    // inside the old one.
    slow.hook_set_sigs = [&] { fast.core()->rx_cmd_ch_remote_open(&fast.t, 9, "M", 1); };
    EXPECT_EQ(0, glink_sigs_set(c.h, 1));
    slow.hook_set_sigs = nullptr;
    ASSERT_EQ(std::vector<uint32_t>{old_lcid}, slow.closes);
    ASSERT_NE(0u, fast.lcid_of("M"));
    // The old transport finishes: the placeholder goes.
    slow.core()->rx_cmd_ch_close_ack(&slow.t, old_lcid);
    slow.core()->rx_cmd_ch_remote_close(&slow.t, 3);
    EXPECT_EQ(0u, slow.x()->channels.count);
    // The far side closes and reopens on the new one: the client's record
    // stays usable throughout.
    fast.core()->rx_cmd_ch_open_ack(&fast.t, fast.lcid_of("M"), 1);
    fast.core()->rx_cmd_ch_remote_close(&fast.t, 9);
    ASSERT_EQ(1u, fast.x()->channels.count);
    EXPECT_EQ(0, glink_close(c.h));
    fast.core()->rx_cmd_ch_close_ack(&fast.t, fast.lcid_of("M"));
    EXPECT_EQ(0u, fast.x()->channels.count);
    EXPECT_EQ(GLINK_LOCAL_DISCONNECTED, c.states.back());
  }));
}

// A sender queueing the first packet of its channel and the transmit thread
// meet at the worker mutex. The sender used to take the channel mutex (for
// the thread's reference) while holding the worker mutex, and the thread
// takes them the other way round: here the thread wins the worker mutex
// first, then the channel mutex, and both used to wait for ever.
TEST_F(GlinkCore, SenderAndTransmitThreadTakeTheirMutexesInOneOrder) {
  EXPECT_EQ(0, run("wcnss", [] {
    Fake f;
    make(f, "T", 1);
    Client a, b;
    open_both(f, a, "A", 1);
    open_both(f, b, "B", 2);
    f.core()->rx_cmd_remote_rx_intent_put(&f.t, 1, 10, 64);
    f.core()->rx_cmd_remote_rx_intent_put(&f.t, 2, 20, 64);
    // B's packet is not taken: the transmit thread parks on B's record.
    ASSERT_EQ(0, glink_tx(b.h, nullptr, "b", 1, 0));
    glink_tx_worker *w = f.x()->worker;
    ASSERT_NE(nullptr, w);
    zelt_signal_t done;
    zelt_signal_init(&done);
    std::function<void()> sender = [&] {
      EXPECT_EQ(0, glink_tx(a.h, nullptr, "a", 1, 0));
      zelt_signal_set(&done, 1);
    };
    glink_os_lock(&w->cs);
    zelt_thread_t s = ktest::spawn("sender", 60, &sender);  // runs until the worker mutex
    f.core()->tx_resume(&f.t);                              // the thread waits for it too
    glink_os_unlock(&w->cs);                                // the thread gets it first
    uint32_t bits = 0;
    EXPECT_EQ(ZELT_EOK, zelt_signal_wait_timed(&done, 1, ZELT_SIGNAL_ANY, &bits, hw::ms_to_ticks(1000)));
    (void)s;
  }));
}

// Each packet is given back once: a packet queued but never sent that the
// far side acknowledges (a faulty far side) is not also aborted when the
// channel then stops being open, and packets queued at a close are aborted
// once whether the transmit thread or the close ack meets them first.
TEST_F(GlinkCore, EveryPacketIsGivenBackOnce) {
  EXPECT_EQ(0, run("cdsp", [] {
    Fake f;
    make(f, "T", 1);
    Client a;
    open_both(f, a, "A", 1);
    f.core()->rx_cmd_remote_rx_intent_put(&f.t, 1, 10, 64);
    static const int p1 = 1;
    ASSERT_EQ(0, glink_tx(a.h, &p1, "a", 1, 0));
    f.core()->rx_cmd_tx_done(&f.t, 1, 10, 0);
    f.core()->rx_cmd_ch_remote_close(&f.t, 1);
    f.core()->tx_resume(&f.t);
    EXPECT_EQ(std::vector<const void *>{&p1}, a.tx_done);
    EXPECT_TRUE(a.tx_abort.empty());
    ASSERT_EQ(0, glink_close(a.h));
    f.core()->rx_cmd_ch_close_ack(&f.t, f.lcid_of("A"));

    for (bool thread_first : {true, false}) {
      SCOPED_TRACE(thread_first ? "transmit thread first" : "close ack first");
      Client b;
      open_both(f, b, "B", 2);
      f.core()->rx_cmd_remote_rx_intent_put(&f.t, 2, 20, 64);
      f.core()->rx_cmd_remote_rx_intent_put(&f.t, 2, 21, 64);
      static const int q1 = 1, q2 = 2;
      ASSERT_EQ(0, glink_tx(b.h, &q1, "1", 1, 0));
      ASSERT_EQ(0, glink_tx(b.h, &q2, "2", 1, 0));
      ASSERT_EQ(0, glink_close(b.h));
      if (thread_first) f.core()->tx_resume(&f.t);
      f.core()->rx_cmd_ch_close_ack(&f.t, f.lcid_of("B"));
      f.core()->tx_resume(&f.t);
      f.core()->rx_cmd_ch_remote_close(&f.t, 2);
      EXPECT_EQ((std::vector<const void *>{&q1, &q2}), b.tx_abort);
      EXPECT_TRUE(b.tx_done.empty());
    }
    EXPECT_EQ(0u, f.x()->channels.count);
  }));
}

}  // namespace

namespace {

// An open acknowledgement the channel never asked for (a far side that
// restarted and repeats one from its previous run) is dropped with a log
// line; the channel stays connected and usable.
TEST_F(GlinkCore, AnOpenAckForAnOpenedChannelIsDropped) {
  EXPECT_EQ(0, run("lpass", [] {
    Fake f;
    make(f, "T", 1);
    Client c;
    open_both(f, c, "X", 5);
    f.core()->rx_cmd_ch_open_ack(&f.t, f.lcid_of("X"), f.t.glink_priority);
    EXPECT_EQ(std::vector<int>{GLINK_CONNECTED}, c.states);
    EXPECT_EQ(0, glink_sigs_set(c.h, 1));
  }));
}

}  // namespace
