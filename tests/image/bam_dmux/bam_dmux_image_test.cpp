// The IP data path to the modem in the booted image: packets written into
// the modem's socket of link 1 cross the A2, the BAM model, the data
// multiplexer and rmnet to an echo at rmnet's receive hook, and back; a
// flood into the IP stack that must not starve the watchdog; the A2 power
// handshake over SMSM; bad frames from the modem; opens with and without a
// size announcement; the fatal stop of a modem that never acknowledges.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bam_dmux.h"
#include "diag.h"
#include "diag_capture_port.h"
#include "err.h"
#include "hw/bam.h"
#include "hw/hw.h"
#include "hw/watchdog.h"
#include "in_process_image.h"
#include "ipstack.h"
#include "modem/modem_a2.h"
#include "modem/modem_net.h"
#include "modem/modem_smsm.h"
#include "net_if.h"
#include "net_link.h"
#include "pkt_buf.h"
#include "rmnet_bam.h"
#include "temp_dir.h"
#include "timer.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::atomic<uint32_t> g_hooked{0};
std::atomic<bool> g_echo{true};
std::atomic<bool> g_echo_at_end{false};

// The IP stack's stand-in at rmnet's receive hook: counts, and with g_echo
// sends each packet back on its interface (with g_echo_at_end ending at its
// buffer's last byte, as a buffer sized to the byte may).
void echo_hook_send(int slot, const uint8_t *pkt, uint32_t len) {
  pkt_buf *p = pk_alloc(len + RMNET_BAM_HEADROOM + 4, 1);
  if (!p) return;
  p->data = g_echo_at_end ? p->buffer + p->buf_size - len : p->buffer + RMNET_BAM_HEADROOM;
  std::memcpy(p->data, pkt, len);
  p->len = p->total_len = len;
  p->net = net_if_at(slot);
  rmnet_bam_send(p);
}
void echo_hook(int slot, const uint8_t *pkt, uint32_t len) {
  g_hooked++;
  if (g_echo) echo_hook_send(slot, pkt, len);
}

// An IPv4-looking packet of size bytes carrying seq.
Bytes packet(uint32_t size, uint32_t seq) {
  Bytes b(size);
  b[0] = 0x45;
  b[2] = (uint8_t)(size >> 8);
  b[3] = (uint8_t)size;
  b[9] = 17;
  for (uint32_t i = 20; i < size; i++) b[i] = (uint8_t)(seq * 7 + i);
  if (size >= 24) std::memcpy(&b[20], &seq, 4);
  return b;
}

// Waits on the kernel's clock (the scenario runs on a kernel thread).
bool wait_for(const std::function<bool()> &cond, uint32_t ms) {
  for (uint32_t t = 0; t < ms; t += 10) {
    if (cond()) return true;
    time_sleep_ms(10);
  }
  return cond();
}

bool channel_open() { return modem_a2_channel_state(0) == 3; }

// What the two ends say, for a failure message.
std::string state_dump() {
  modem_a2_stats st{};
  modem_a2_stats_get(&st);
  bam_dmux_stats ds{};
  bam_dmux_stats_get(&ds);
  std::vector<char> log(8192);
  bam_dmux_log_text(0, log.data(), (uint32_t)log.size());
  char head[256];
  std::snprintf(head, sizeof head,
                "a2: on %u usable %u in %llu out %llu votes %llu acks %llu; dmux: vote %u power %u bam %u rx %u; smsm %08x %08x\n",
                st.a2_on, st.usable, (unsigned long long)st.frames_in, (unsigned long long)st.frames_out,
                (unsigned long long)st.votes, (unsigned long long)st.acks, ds.local_vote, ds.remote_power, ds.bam_state,
                ds.rx_frames, modem_smsm_get(0), modem_smsm_get(1));
  return head + std::string(log.data());
}
uint32_t apps_word() { return modem_smsm_get(BAM_DMUX_SMSM_APPS_ENTRY) & 0x802u; }
uint32_t modem_word() { return modem_smsm_get(BAM_DMUX_SMSM_MODEM_ENTRY) & 0x802u; }
bool a2_idle() { return !(apps_word() & 2) && !(modem_word() & 2); }

// A datagram peer of the modem's unix socket, used from host threads only.
class Peer {
 public:
  Peer(const std::string &dir, const std::string &modem_path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string mine = dir + "/peer";
    std::strcpy(a.sun_path, mine.c_str());
    bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    to_.sun_family = AF_UNIX;
    std::strcpy(to_.sun_path, modem_path.c_str());
    // Bounded both ways: a path that stops moving ends the test with its
    // state instead of a blocked writer.
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  ~Peer() { close(fd_); }
  bool send(const Bytes &b) {
    return sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&to_), sizeof to_) == (ssize_t)b.size();
  }
  Bytes recv() {
    Bytes b(2048);
    const ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
    b.resize(n > 0 ? (size_t)n : 0);
    return b;
  }

 private:
  int fd_;
  sockaddr_un to_{};
};

// Data link 0 on a Unix socket for one case's boot, and the hooks'
// counts and switches as a case starts; the link runs on past the boot's
// power-off, so the case takes it back (the next case's boot configures
// its own, or none).
struct DataPath {
  testsupport::TempDir dir{"dmux_"};
  std::string sock = dir.path() + "/rmnet0";
  DataPath() {
    // The hook's count and modes are the case's own.
    g_hooked = 0;
    g_echo = true;
    g_echo_at_end = false;
    std::string err;
    EXPECT_TRUE(modem_net::configure(0, "unix:" + sock, err)) << err;
  }
  // The link's backend is this case's: a later boot opens none in a
  // folder that is gone.
  ~DataPath() {
    modem_net::stop();
    std::string err;
    modem_net::configure(0, "none", err);
  }
};

// Runs host-side work on its own thread while the scenario waits on the
// kernel's clock.
void on_host(const std::function<void()> &fn, uint32_t limit_ms) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    fn();
    done = true;
  });
  wait_for([&] { return done.load(); }, limit_ms);
  t.join();
}

testsupport::InProcessImageOptions real_time() {
  testsupport::InProcessImageOptions o;
  o.virtual_time = false;
  return o;
}

TEST(DataPathImage, PacketsOfEverySizeComeBackByteForByteAndTheFramesAreExact) {
  DataPath dp;
  ASSERT_EQ(0, testsupport::run_in_process_image(
                   [&] {
                     rmnet_bam_set_rx_hook(echo_hook);
                     ASSERT_TRUE(wait_for(channel_open, 5000)) << state_dump();
                     std::vector<uint32_t> sizes;
                     for (uint32_t s = 20; s <= 1500; s += 41) sizes.push_back(s);
                     for (uint32_t s : {21u, 22u, 23u, 1497u, 1498u, 1499u, 1500u}) sizes.push_back(s);
                     std::vector<std::string> bad;
                     on_host(
                         [&] {
                           Peer peer(dp.dir.path(), dp.sock);
                           uint32_t seq = 0;
                           for (uint32_t s : sizes) {
                             const Bytes out = packet(s, seq++);
                             peer.send(out);
                             if (peer.recv() != out) bad.push_back(std::to_string(s));
                           }
                         },
                         60000);
                     EXPECT_TRUE(bad.empty()) << "sizes that did not come back: " << bad.size() << " first "
                                              << (bad.empty() ? "" : bad[0]);
                     // The frames of the 1,499-byte packet, both ways: multiplexer
                     // header 0x33FC, data, channel 0, length 1,504; rmnet header pad
                     // 1, link 1, padded length 1,500.
                     const uint8_t want[12] = {0xFC, 0x33, 0, 0, 0, 0, 0xE0, 0x05, 0x01, 0x01, 0x05, 0xDC};
                     for (uint32_t dir : {0u, 1u}) {
                       modem_a2_frame f[MODEM_A2_CAPTURE];
                       const uint32_t n = modem_a2_capture(dir, f, MODEM_A2_CAPTURE);
                       bool found = false;
                       for (uint32_t i = 0; i < n; i++)
                         if (f[i].size == 1512 && std::memcmp(f[i].bytes, want, 12) == 0 &&
                             f[i].bytes[12] == 0x45 && f[i].bytes[14] == 0x05 && f[i].bytes[15] == 0xDB)
                           found = true;
                       EXPECT_TRUE(found) << "direction " << dir;
                     }
                     modem_a2_stats st{};
                     modem_a2_stats_get(&st);
                     EXPECT_EQ(0u, st.drops);
                     EXPECT_EQ(0u, st.errors);
                   },
                   real_time()));
}

// A packet without room behind it for the padding to four bytes is copied
// into one that has it, not dropped: a TCP segment of such a size would
// otherwise be lost on every retransmission.
TEST(DataPathImage, PacketsEndingAtTheirBufferEndStillGoOut) {
  DataPath dp;
  ASSERT_EQ(0, testsupport::run_in_process_image(
                   [&] {
                     rmnet_bam_set_rx_hook(echo_hook);
                     g_echo_at_end = true;
                     ASSERT_TRUE(wait_for(channel_open, 5000)) << state_dump();
                     std::vector<uint32_t> bad;
                     on_host(
                         [&] {
                           Peer peer(dp.dir.path(), dp.sock);
                           uint32_t seq = 0;
                           for (uint32_t s : {81u, 82u, 83u, 84u, 1499u}) {
                             const Bytes out = packet(s, seq++);
                             peer.send(out);
                             if (peer.recv() != out) bad.push_back(s);
                           }
                         },
                         60000);
                     g_echo_at_end = false;
                     EXPECT_TRUE(bad.empty()) << "first size lost: " << (bad.empty() ? 0 : bad[0]);
                     rmnet_bam_stats st{};
                     rmnet_bam_stats_get(&st);
                     EXPECT_EQ(0u, st.tx_dropped);
                   },
                   real_time()));
}

// rmnet's packet-log copies (log code 0x11EB) go through items of the data
// links' pool: one packet echoed is logged received and sent; with every
// item of the pool held nothing is logged and the counters stay, so the
// next packet logged after the items are back carries the next identifiers.
TEST(DataPathImage, PacketLogCopiesTakeItemsOfTheDataLinksPool) {
  DataPath dp;
  ASSERT_EQ(0, testsupport::run_in_process_image(
                   [&] {
                     rmnet_bam_set_rx_hook(echo_hook);
                     ASSERT_TRUE(wait_for(channel_open, 5000)) << state_dump();
                     // The tool sets the code's bit: 0x73 op 3 on equipment 1, items 0..491.
                     const uint32_t item = RMNET_BAM_LOG_CODE & 0xFFF;
                     Bytes set = {0x73, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, (uint8_t)(item + 1), (uint8_t)((item + 1) >> 8), 0, 0};
                     set.resize(set.size() + item / 8 + 1);
                     set.back() = (uint8_t)(1u << (item % 8));
                     testsupport::diagcap::exchange(set);
                     ASSERT_EQ(log_status(RMNET_BAM_LOG_CODE), 1);
                     Peer peer(dp.dir.path(), dp.sock);
                     // The identifiers of the logged pieces, by direction (0 sent, 1 received).
                     std::vector<std::pair<uint8_t, uint16_t>> logged;
                     auto echo = [&](uint32_t seq, size_t want) {
                       testsupport::diagcap::take_packets();
                       Bytes back;
                       on_host(
                           [&] {
                             peer.send(packet(100, seq));
                             back = peer.recv();
                           },
                           10000);
                       EXPECT_EQ(back, packet(100, seq));
                       logged.clear();
                       wait_for(
                           [&] {
                             for (const Bytes &k : testsupport::diagcap::take_packets())
                               if (k.size() >= 24 && k[0] == 0x10 && (k[6] | k[7] << 8) == RMNET_BAM_LOG_CODE)
                                 logged.emplace_back(k[16], (uint16_t)(k[20] | k[21] << 8));
                             return logged.size() >= want;
                           },
                           want ? 3000 : 300);
                     };
                     echo(1, 2);
                     ASSERT_EQ(logged.size(), 2u);
                     std::sort(logged.begin(), logged.end());
                     const uint16_t tx = logged[0].second, rx = logged[1].second;
                     EXPECT_EQ(logged[0].first, 0);
                     EXPECT_EQ(logged[1].first, 1);

                     std::vector<dsm_item_type *> held;
                     ASSERT_NE(net_data_pool(1), nullptr);
                     while (dsm_item_type *it = DSM_NEW_BUFFER(net_data_pool(1))) held.push_back(it);
                     EXPECT_EQ(held.size(), 9u) << "50,000 bytes in items of 5000 and their headers";
                     echo(2, 0);
                     EXPECT_TRUE(logged.empty());
                     for (dsm_item_type *it : held) DSM_FREE_BUFFER(it);

                     echo(3, 2);
                     ASSERT_EQ(logged.size(), 2u);
                     std::sort(logged.begin(), logged.end());
                     EXPECT_EQ(logged[0].second, (uint16_t)(tx + 1));
                     EXPECT_EQ(logged[1].second, (uint16_t)(rx + 1));
                   },
                   real_time()));
}

// The slowed echo of the load test: the hook only queues, and the scenario
// echoes in bursts of kBurst packets, every 32nd with the transmit pipe
// stalled, so the multiplexer runs out of its 16 descriptors and rmnet's
// queue (which holds the rest of the burst) waits for transmit resume.
constexpr size_t kBurst = 30;  // at most RMNET_BAM_TXQ_MAX when no descriptor is free
std::mutex g_qm;
std::deque<std::pair<int, Bytes>> g_q;
void queue_hook(int slot, const uint8_t *pkt, uint32_t len) {
  g_hooked++;
  std::lock_guard<std::mutex> l(g_qm);
  g_q.emplace_back(slot, Bytes(pkt, pkt + len));
}

TEST(DataPathImage, LoadOfAHundredThousandPacketsLosesNothingAndResumesTransmit) {
  DataPath dp;
  constexpr uint32_t kPackets = 100000;
  auto size_of = [](uint32_t i) { return 64 + (i % 5) * 100; };
  ASSERT_EQ(0, testsupport::run_in_process_image(
                   [&] {
                     rmnet_bam_set_rx_hook(queue_hook);
                     ASSERT_TRUE(wait_for(channel_open, 5000)) << state_dump();
                     uint32_t got = 0, wrong = 0;
                     std::atomic<bool> done{false};
                     std::thread host([&] {
                       Peer peer(dp.dir.path(), dp.sock);
                       std::thread writer([&] {
                         for (uint32_t i = 0; i < kPackets; i++)
                           if (!peer.send(packet(size_of(i), i))) break;
                       });
                       for (; got < kPackets; got++) {
                         const Bytes b = peer.recv();
                         if (b.empty()) break;
                         if (b != packet(size_of(got), got)) wrong++;
                       }
                       writer.join();
                       done = true;
                     });
                     uint32_t bursts = 0;
                     while (!done) {
                       std::vector<std::pair<int, Bytes>> burst;
                       {
                         std::lock_guard<std::mutex> l(g_qm);
                         while (!g_q.empty() && burst.size() < kBurst) {
                           burst.push_back(std::move(g_q.front()));
                           g_q.pop_front();
                         }
                       }
                       if (burst.empty()) {
                         time_sleep_ms(1);
                         continue;
                       }
                       // rmnet's queue is empty before a burst, so the burst fits it.
                       rmnet_bam_stats rs{};
                       for (rmnet_bam_stats_get(&rs); rs.queued_now; rmnet_bam_stats_get(&rs)) time_sleep_ms(1);
                       const bool stall = bursts++ % 32 == 0;
                       if (stall) hw_bam_stall(HW_BAM_DMUX_BASE, BAM_DMUX_TX_PIPE, 1);
                       for (auto &[slot, b] : burst) echo_hook_send(slot, b.data(), (uint32_t)b.size());
                       if (stall) hw_bam_stall(HW_BAM_DMUX_BASE, BAM_DMUX_TX_PIPE, 0);
                     }
                     host.join();
                     EXPECT_EQ(kPackets, got) << state_dump();
                     EXPECT_EQ(0u, wrong);
                     rmnet_bam_stats rs{};
                     rmnet_bam_stats_get(&rs);
                     EXPECT_GT(rs.tx_resumes, 0u);
                     EXPECT_GT(rs.tx_queued, 0u);
                     EXPECT_EQ(0u, rs.tx_dropped);
                     EXPECT_EQ(kPackets, g_hooked.load());
                     modem_a2_stats st{};
                     modem_a2_stats_get(&st);
                     EXPECT_EQ(0u, st.drops);
                     EXPECT_EQ(0u, st.errors);
                     EXPECT_EQ(0u, modem_net::stats(0).tx_drops);
                     EXPECT_EQ(0u, modem_net::stats(0).rx_drops);
                   },
                   real_time()));
}

// A peer floods the link at the rate the host can write, from four threads,
// into the IP stack (no hook): the receive path must leave the watchdog
// task its pets. The flood lasts DATAPATH_FLOOD_SECONDS (3 by default;
// scripts/datapath_flood runs it for 30). A host thread watches the
// watchdog's count since its last kick: the dog pets every 100 ms, and the
// chip barks at 375 ms. The bound checked is a second, so that a loaded host
// that holds the simulated core back does not fail the test; the gap seen is
// printed. Sustained traffic moves the receive pipe from the interrupt
// level to the work-loop poll, and nothing is lost on the way in: every
// packet the modem took reached rmnet, and what the stack had no buffer
// for is counted as its drop.
TEST(DataPathImage, AFloodAtTheHostsRateLeavesTheWatchdogItsPetsAndLosesNothing) {
  DataPath dp;
  const char *env = std::getenv("DATAPATH_FLOOD_SECONDS");
  const int seconds = env && std::atoi(env) > 0 ? std::atoi(env) : 3;
  ASSERT_EQ(0, testsupport::run_in_process_image(
                   [&] {
                     rmnet_bam_set_rx_hook(nullptr);
                     ASSERT_TRUE(wait_for(channel_open, 5000)) << state_dump();
                     std::atomic<bool> stop{false};
                     std::atomic<uint64_t> sent{0};
                     uint32_t max_count = 0;
                     std::thread watch([&] {
                       while (!stop) {
                         hw_watchdog_state w{};
                         hw_watchdog_state_get(&w);
                         max_count = std::max(max_count, w.count);
                         std::this_thread::sleep_for(std::chrono::microseconds(500));
                       }
                     });
                     std::vector<std::thread> writers;
                     std::atomic<int> writing{4};
                     for (int i = 0; i < 4; i++)
                       writers.emplace_back([&, i] {
                         testsupport::TempDir own{"flood_"};
                         Peer peer(own.path(), dp.sock);
                         for (uint32_t n = 0; !stop; n++)
                           if (peer.send(packet(64 + (n % 5) * 300, n * 4 + i))) sent++;
                         writing--;
                       });
                     const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
                     while (std::chrono::steady_clock::now() < end) time_sleep_ms(50);
                     stop = true;
                     // A writer may be blocked in a send to the modem's full
                     // socket, which drains only while the image runs: the
                     // scenario waits for them on the kernel's clock, and
                     // joins them once they are done.
                     EXPECT_TRUE(wait_for([&] { return writing == 0; }, 20000)) << state_dump();
                     for (auto &w : writers) w.join();
                     watch.join();
                     // What is still in the socket and on the way reaches rmnet.
                     rmnet_bam_stats rs{};
                     wait_for(
                         [&] {
                           rmnet_bam_stats_get(&rs);
                           const uint64_t taken = modem_net::stats(0).rx_packets;
                           return taken >= sent && rs.rx_packets >= taken;
                         },
                         10000);
                     hw_watchdog_state w{};
                     hw_watchdog_state_get(&w);
                     bam_dmux_stats ds{};
                     bam_dmux_stats_get(&ds);
                     const double gap_ms = max_count * 1000.0 / HW_WDOG_CLOCK_HZ;
                     std::printf("flood %d s: %llu packets written, longest wait for a pet %.0f ms, %u frames polled "
                                 "in %u hand-overs, %u dropped by the stack\n",
                                 seconds, (unsigned long long)sent.load(), gap_ms, ds.rx_polled,
                                 ds.rx_poll_handoffs, net_link_rx_drops());
                     EXPECT_EQ(0u, w.barks);
                     EXPECT_LT(gap_ms, 1000.0);
                     EXPECT_GT(sent.load(), 1000u);
                     EXPECT_EQ(sent.load(), modem_net::stats(0).rx_packets);
                     EXPECT_EQ(0u, modem_net::stats(0).rx_drops);
                     EXPECT_EQ(modem_net::stats(0).rx_packets, (uint64_t)rs.rx_packets);
                     // rmnet drops only what the stack refused, for want of a
                     // buffer, and counted.
                     EXPECT_EQ(net_link_rx_drops(), rs.rx_dropped);
                     EXPECT_GT(ds.rx_poll_handoffs, 0u);
                     EXPECT_GT(ds.rx_polled, 0u);
                     modem_a2_stats st{};
                     modem_a2_stats_get(&st);
                     EXPECT_EQ(0u, st.drops);
                     // The flood over, the interrupt level has the pipe back: a
                     // packet alone arrives without the poll.
                     const Bytes one = packet(100, 7);
                     std::string err;
                     ASSERT_TRUE(modem_net::inject(0, one.data(), one.size(), err)) << err;
                     EXPECT_TRUE(wait_for(
                         [&] {
                           rmnet_bam_stats now{};
                           rmnet_bam_stats_get(&now);
                           return now.rx_packets == rs.rx_packets + 1;
                         },
                         2000));
                     bam_dmux_stats after{};
                     bam_dmux_stats_get(&after);
                     EXPECT_EQ(ds.rx_polled, after.rx_polled);
                   },
                   real_time()));
}

TEST(DataPathImage, IdleWithdrawsTheVoteAndAPacketFromTheModemPowersTheLinkAgain) {
  DataPath dp;
  ASSERT_EQ(0, testsupport::run_in_process_image([] {
    g_echo = false;
    rmnet_bam_set_rx_hook(echo_hook);
    ASSERT_TRUE(wait_for(channel_open, 5000)) << state_dump();
    uint32_t apps0 = 0, modem0 = 0;
    for (uint32_t cycle = 0; cycle < 20; cycle++) {
      // 500 ms without traffic: this side withdraws its vote, the A2 goes off.
      ASSERT_TRUE(wait_for(a2_idle, 3000)) << "cycle " << cycle;
      time_sleep_ms(50);
      if (cycle == 0) {
        apps0 = apps_word();
        modem0 = modem_word();
      }
      EXPECT_EQ(apps0, apps_word()) << cycle;
      EXPECT_EQ(modem0, modem_word()) << cycle;
      bam_dmux_stats ds{};
      bam_dmux_stats_get(&ds);
      EXPECT_EQ(0u, ds.bam_state);
      // A packet at the modem side: the A2 comes on, this side votes, each
      // side acknowledges the other's change once, the packet arrives.
      const uint32_t before = g_hooked;
      const Bytes p = packet(100, cycle);
      std::string err;
      ASSERT_TRUE(modem_net::inject(0, p.data(), p.size(), err)) << err;
      ASSERT_TRUE(wait_for([&] { return g_hooked == before + 1; }, 2000)) << "cycle " << cycle;
      EXPECT_EQ(0x2u | (apps0 ^ 0x800u), apps_word()) << cycle;
      EXPECT_EQ(0x2u | (modem0 ^ 0x800u), modem_word()) << cycle;
      bam_dmux_stats_get(&ds);
      EXPECT_EQ(1u, ds.bam_state);
    }
    ASSERT_TRUE(wait_for(a2_idle, 3000));
    EXPECT_EQ(20u, g_hooked.load());
    modem_a2_stats st{};
    modem_a2_stats_get(&st);
    EXPECT_EQ(0u, st.drops);
    EXPECT_EQ(42u, st.votes);  // the boot's vote and withdrawal, then 20 of each
  }));
}

TEST(DataPathImage, AModemThatNeverAcknowledgesStopsTheSystemASecondAfterTheVote) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        DataPath dp;
        hw_console_set_echo(1);
        testsupport::run_in_process_image([] {
          rmnet_bam_set_rx_hook(echo_hook);
          wait_for(channel_open, 5000);
          wait_for(a2_idle, 3000);
          modem_a2_set_noack(1);
          const Bytes p = packet(60, 1);
          std::string err;
          modem_net::inject(0, p.data(), p.size(), err);
          time_sleep_ms(5000);
        });
      },
      testing::ExitedWithCode(ERR_FATAL_EXIT_CODE), "Power fatal event");
}

TEST(DataPathImage, BadFramesFromTheModemAreLoggedAndTrafficGoesOn) {
  DataPath dp;
  ASSERT_EQ(0, testsupport::run_in_process_image([] {
    g_echo = false;
    rmnet_bam_set_rx_hook(echo_hook);
    ASSERT_TRUE(wait_for(channel_open, 5000)) << state_dump();
    struct Case {
      Bytes frame;
      const char *line;
    };
    const Case cases[] = {
        {{0xFD, 0x33, 0, 0, 0, 0, 4, 0, 1, 2, 3, 4}, "Invalid header!"},
        {{0xFC, 0x33, 0, 0, 0, 9, 4, 0, 1, 2, 3, 4}, "Invalid header!"},      // channel 9
        {{0xFC, 0x33, 0, 7, 0, 0, 0, 0}, "Invalid cmd!"},
        {{0xFC, 0x33, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}, "Invalid data length!"},  // len 0
        {{0xFC, 0x33, 0, 0, 0, 0, 9, 0, 1, 2, 3, 4}, "Invalid data length!"},  // beyond the transfer
        {{0xFC, 0x33, 0, 0, 0, 5, 4, 0, 1, 2, 3, 4}, "Channel is not opened!"},
    };
    uint32_t n = 0;
    for (const Case &c : cases) {
      bam_dmux_stats before{};
      bam_dmux_stats_get(&before);
      ASSERT_EQ(0, modem_a2_inject(c.frame.data(), c.frame.size()));
      // A good packet after it still arrives.
      const Bytes p = packet(40, n++);
      std::string err;
      const uint32_t seen = g_hooked;
      ASSERT_TRUE(modem_net::inject(0, p.data(), p.size(), err));
      ASSERT_TRUE(wait_for([&] { return g_hooked == seen + 1; }, 2000)) << c.line;
      bam_dmux_stats after{};
      bam_dmux_stats_get(&after);
      EXPECT_EQ(before.rx_dropped + 1, after.rx_dropped) << c.line;
      std::vector<char> log(16384);
      bam_dmux_log_text(0, log.data(), (uint32_t)log.size());
      EXPECT_NE(nullptr, std::strstr(log.data(), c.line)) << c.line;
    }
    // A frame for a channel opened by the modem only, not by a client.
    ASSERT_EQ(0, modem_a2_dmux_open(6, 0x42, 0));
    wait_for([] { return modem_a2_channel_state(6) == 1; }, 1000);
    const uint8_t half[] = {0xFC, 0x33, 0, 0, 0, 6, 4, 0, 1, 2, 3, 4};
    ASSERT_EQ(0, modem_a2_inject(half, sizeof half));
    std::vector<char> log(16384);
    EXPECT_TRUE(wait_for(
        [&] {
          bam_dmux_log_text(0, log.data(), (uint32_t)log.size());
          return std::strstr(log.data(), "Channel is not opened completely!") != nullptr;
        },
        1000));
  }));
}

struct OpenSeen {
  std::atomic<int> opens{0};
  std::atomic<uint32_t> size{0xFFFFFFFFu};
};
OpenSeen g_open[BAM_DMUX_NUM_CHANNELS];

void ev(bam_dmux_handle, void *priv, bam_dmux_event e, const void *data) {
  auto *o = static_cast<OpenSeen *>(priv);
  if (e == BAM_DMUX_EVENT_OPEN) {
    o->size = *static_cast<const uint16_t *>(data);
    o->opens++;
  }
}
void txd(bam_dmux_handle, void *, void *, void *, uint16_t, int) {}
void rxd(bam_dmux_handle h, void *, void *token, const uint8_t *, uint16_t) { bam_dmux_rx_done(h, token); }

TEST(DataPathImage, OpenOptionsSetTheLimitAndAnUnannouncedChannelRefusesEveryTransmit) {
  ASSERT_EQ(0, testsupport::run_in_process_image([] {
    ASSERT_TRUE(wait_for(channel_open, 5000)) << state_dump();
    struct Case {
      uint8_t ch, opts;
      uint32_t limit;
    };
    const Case cases[] = {{3, 0xC2, 16384}, {4, 0x00, 0}, {5, 0x02, 2048}, {7, 0x82, 8192}};
    for (const Case &c : cases) {
      // The modem opens first; the client's open is then answered at once.
      ASSERT_EQ(0, modem_a2_dmux_open(c.ch, c.opts, 0));
      ASSERT_TRUE(wait_for([&] { return modem_a2_channel_state(c.ch) == 1; }, 2000));
      bam_dmux_handle h = nullptr;
      ASSERT_EQ(BAM_DMUX_OK, bam_dmux_open(c.ch, &g_open[c.ch], ev, txd, rxd, &h));
      ASSERT_TRUE(wait_for([&] { return g_open[c.ch].opens == 1; }, 2000)) << (int)c.ch;
      EXPECT_EQ(c.limit, g_open[c.ch].size.load()) << (int)c.ch;
      EXPECT_EQ(BAM_DMUX_ESTATE, bam_dmux_open(c.ch, &g_open[c.ch], ev, txd, rxd, &h));
      static uint8_t buf[8 + 16384 + 8];
      const uint32_t sig = BAM_DMUX_HEADROOM_SIG;
      std::memcpy(buf, &sig, 4);
      const uint16_t over = (uint16_t)(c.limit + 1);
      EXPECT_EQ(BAM_DMUX_EINVAL, bam_dmux_tx(h, nullptr, buf, over)) << (int)c.ch;
      std::memset(buf, 0, 4);
      EXPECT_EQ(BAM_DMUX_ENOSIG, bam_dmux_tx(h, nullptr, buf, 1));
    }
    EXPECT_EQ(BAM_DMUX_EINVAL, bam_dmux_open(9, nullptr, ev, txd, rxd, nullptr));
  }));
}

}  // namespace
