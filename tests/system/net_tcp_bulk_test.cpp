// TCP between the module and Linux over a data link whose far end is a TUN
// device in a network namespace, byte for byte: nettest's source job to a
// python sink, a python source to nettest's sink, and python's bytes
// through nettest's echo and back, each compared by SHA-256; afterwards no
// memory buffer is in use and the pools are whole again. Linux connects to
// the module's listener with socat too, and a listener with backlog 5 and
// no accept holds 8 connections while the 9th waits. Sockets closed on
// peers that shut their windows give their queued bytes back.
//
// The size is a parameter: NET_TCP_BULK_BYTES (default 1,000,000, what CI
// runs; 100,000,000 for the full check).
#include "net_tcp_fixture.h"

namespace {

using namespace net_tcp;



class NetTcpBulk : public NetTcpTest {
 protected:
  void SetUp() override { boot(kTransferPeer); }
};

TEST_F(NetTcpBulk, ByteExactEachWayAndThroughTheEchoThenEveryBufferIsBack) {
  // No multiple of 8 by default: the source's last word is cut, and its
  // digest, taken only when a status asks, must end the stream there too.
  const long n = bytes_from_env("NET_TCP_BULK_BYTES", 1000003);
  const std::string bytes = std::to_string(n);
  // The module's source to a python sink.
  const std::string sink_log = net_->dir() + "/sink.txt";
  const pid_t sink = spawn_peer("sink 6001", sink_log);
  const long h = connect_to_linux(6001);
  ASSERT_GT(h, 0);
  const std::string hs = std::to_string(h);
  ASSERT_EQ(NetImage::field(net_->nettest("source " + hs + " " + bytes + " 7"), "result"), 0);
  const std::string st = wait_job(h);
  EXPECT_EQ(NetImage::field(st, "bytes"), n) << st;
  const std::string got = wait_file(sink_log, 600);
  EXPECT_EQ(got, bytes + " " + sha_of(st) + "\n");
  testsupport::NetNamespace::stop(sink);
  close(h);

  // A python source to the module's sink.
  const long l = listener(5001, 5);
  const std::string send_log = net_->dir() + "/send.txt";
  const pid_t src = spawn_peer(std::string("send ") + kModule + " 5001 " + bytes, send_log);
  const long c = accept(l);
  ASSERT_GT(c, 0);
  ASSERT_EQ(NetImage::field(net_->nettest("sink " + std::to_string(c)), "result"), 0);
  const std::string sst = wait_job(c);
  EXPECT_EQ(NetImage::field(sst, "bytes"), n) << sst;
  close(c);
  EXPECT_EQ(wait_file(send_log, 600), bytes + " " + sha_of(sst) + "\n");
  testsupport::NetNamespace::stop(src);

  // Python's bytes through the module's echo and back at once.
  EXPECT_EQ(echo_through(l, kModule, 5001, bytes, 600), bytes + " same\n");
  close(l);

  expect_every_buffer_back();
}

TEST_F(NetTcpBulk, LinuxConnectsToTheListenerAndABacklogOfFiveHoldsEight) {
  const long l = listener(5002, 5);
  // socat's bytes reach the module's sink.
  std::string out;
  net_->ns().run(std::string("printf hello-module | socat -t 2 - TCP:") + kModule + ":5002", &out, 20000);
  const long c = accept(l);
  ASSERT_GT(c, 0);
  ASSERT_EQ(NetImage::field(net_->nettest("sink " + std::to_string(c)), "result"), 0);
  const std::string st = wait_job(c, 20);
  EXPECT_EQ(NetImage::field(st, "bytes"), 12) << st;
  close(c);
  // Its close ends in the stack's own time (socat closed first: the last
  // ACK must come back); the count below is of the listener's children.
  for (int i = 0; i < 100 && NetImage::field(net_->nettest("tcp conns"), "connections") != 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // Nine connections, no accept: eight complete, the ninth's SYN waits.
  const std::string hold_log = net_->dir() + "/hold.txt";
  const pid_t hold = spawn_peer(std::string("hold ") + kModule + " 5002 9 3", hold_log);
  EXPECT_EQ(wait_file(hold_log, 30), "8\n");
  const std::string conns = net_->nettest("tcp conns");
  EXPECT_EQ(NetImage::field(conns, "connections"), 9) << conns;  // the listener and eight children
  // One accepted makes room: the ninth completes when its SYN comes again.
  const long a = accept(l);
  EXPECT_GT(a, 0);
  for (int i = 0; i < 100; ++i) {
    if (NetImage::field(net_->nettest("tcp conns"), "connections") == 10) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(NetImage::field(net_->nettest("tcp conns"), "connections"), 10);
  testsupport::NetNamespace::stop(hold);
  close(a);
  close(l);
}

// Three peers that stop reading (their windows shut) while the module's
// source jobs have 300,000 bytes to send each, the pools then full of
// queued bytes; the module closes the three sockets. The queued bytes go
// back to the pools with the close (the three connections are reset), and
// a new peer's 20,000-byte echo comes back.
TEST_F(NetTcpBulk, SocketsClosedOnShutWindowsGiveTheirBuffersBack) {
  const long l = listener(5003, 5);
  const std::string stall_log = net_->dir() + "/stall.txt";
  const pid_t stall = spawn_peer(std::string("stall ") + kModule + " 5003 3", stall_log);
  long c[3];
  for (long &h : c) {
    h = accept(l);
    ASSERT_GT(h, 0);
    ASSERT_EQ(NetImage::field(net_->nettest("source " + std::to_string(h) + " 300000 3"), "result"), 0);
  }
  EXPECT_EQ(wait_file(stall_log, 30), "3\n");
  // Until the windows are shut and the pools short.
  std::string pools;
  for (int i = 0; i < 300; ++i) {
    pools = net_->nettest("pools");
    if (NetImage::field(pools, "free_bytes") < 82048 / 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_LT(NetImage::field(pools, "free_bytes"), 82048 / 2) << pools;
  const long drops = NetImage::field(net_->nettest("tcp counters"), "orphan_drops");
  for (long h : c) close(h);
  // The resets leave on the stack's own thread: on a loaded host the last
  // may still be on its way when the close answers.
  for (int i = 0; i < 50 && NetImage::field(net_->nettest("tcp counters"), "orphan_drops") < drops + 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(NetImage::field(net_->nettest("pools"), "free_bytes"), 82048);
  EXPECT_EQ(NetImage::field(net_->nettest("tcp counters"), "orphan_drops"), drops + 3);
  EXPECT_EQ(echo_through(l, kModule, 5003, "20000", 60), "20000 same\n");
  testsupport::NetNamespace::stop(stall);
  close(l);
}

}  // namespace
