// A data link end to end in appsimage: IPv4 packets written into the modem
// stand-in's Unix datagram socket for link 1 (`--rmnet1 unix:PATH`) cross
// the A2, the BAM pipes and the data multiplexer to the IP stack, and the
// module's answers come back the same way. No namespace is needed: the
// socket is the link's only way out.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "fsput_tool.h"
#include "held_data_call.h"
#include "image_process.h"
#include "inet_checksum.h"
#include "temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::ImageProcess;
using testsupport::TempDir;

// The unix backend's plan for link 1: the module 10.100.1.2/30, the far
// end (this test) 10.100.1.1.
const uint8_t kPeer[4] = {10, 100, 1, 1}, kModule[4] = {10, 100, 1, 2};

// An ICMP echo request of `total` bytes from the peer to the module.
Bytes echo_request(size_t total, uint16_t id, uint16_t seq) {
  Bytes p(total, 0);
  p[0] = 0x45;
  p[2] = uint8_t(total >> 8), p[3] = uint8_t(total);
  p[8] = 64;
  p[9] = 1;
  std::memcpy(&p[12], kPeer, 4);
  std::memcpy(&p[16], kModule, 4);
  uint16_t c = testsupport::inet_checksum(p.data(), 20);
  p[10] = uint8_t(c >> 8), p[11] = uint8_t(c);
  p[20] = 8;
  p[24] = uint8_t(id >> 8), p[25] = uint8_t(id), p[26] = uint8_t(seq >> 8), p[27] = uint8_t(seq);
  for (size_t i = 28; i < total; i++) p[i] = uint8_t(i * 7);
  c = testsupport::inet_checksum(p.data() + 20, total - 20);
  p[22] = uint8_t(c >> 8), p[23] = uint8_t(c);
  return p;
}

// The peer's end: a datagram socket of its own, sending to the link's.
class Peer {
 public:
  Peer(const std::string &self, const std::string &link) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, self.c_str(), sizeof a.sun_path - 1);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    to_.sun_family = AF_UNIX;
    std::strncpy(to_.sun_path, link.c_str(), sizeof to_.sun_path - 1);
  }
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  bool send(const Bytes &b) {
    return ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr *>(&to_), sizeof to_) ==
           (ssize_t)b.size();
  }
  // The next packet within ms, empty when none came.
  Bytes recv(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return {};
    Bytes b(4096);
    const ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
    b.resize(n > 0 ? (size_t)n : 0);
    return b;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  sockaddr_un to_{};
};

// Whether b is the module's echo reply to req: addresses swapped, type 0,
// the request's identifier, sequence and payload, both checksums good.
::testing::AssertionResult is_reply_to(const Bytes &b, const Bytes &req) {
  if (b.size() != req.size()) return ::testing::AssertionFailure() << "size " << b.size() << " for " << req.size();
  if (testsupport::inet_checksum(b.data(), 20) != 0) return ::testing::AssertionFailure() << "bad header checksum";
  if (std::memcmp(&b[12], kModule, 4) != 0 || std::memcmp(&b[16], kPeer, 4) != 0)
    return ::testing::AssertionFailure() << "addresses not swapped";
  if (b[20] != 0 || testsupport::inet_checksum(b.data() + 20, b.size() - 20) != 0)
    return ::testing::AssertionFailure() << "not a good echo reply (type " << int(b[20]) << ")";
  if (std::memcmp(&b[24], &req[24], req.size() - 24) != 0)
    return ::testing::AssertionFailure() << "identifier, sequence or payload differ";
  return ::testing::AssertionSuccess();
}

TEST(NetDmux, EchoRequestsIntoTheModemSocketAreAnsweredThroughTheWholeDataPath) {
  TempDir tmp("net_dmux_test_");
  ASSERT_FALSE(tmp.path().empty());
  const std::string link = tmp.path() + "/rmnet1", self = tmp.path() + "/peer", state = tmp.path() + "/state";
  // The sample module's call lands on the only link with a host side.
  ASSERT_EQ(testsupport::put_held_data_call(FSPUT_PATH, tmp.path(), state, DATACALL_MODULE_SIGNED_IMAGE).code, 0);
  ImageProcess img({"--state", state, "--rmnet0", "none", "--rmnet1", "unix:" + link});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", 30000)) << img.console_log();
  Peer peer(self, link);
  ASSERT_TRUE(peer.ok());

  // The link comes up with its plan once the module's call is up: ask
  // until the first answer comes.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  Bytes first = echo_request(84, 0x4d31, 0), got;
  while (got.empty() && std::chrono::steady_clock::now() < end) {
    ASSERT_TRUE(peer.send(first));
    got = peer.recv(500);
  }
  ASSERT_TRUE(is_reply_to(got, first)) << img.command("net info");

  // Sizes up to the link's MTU, each answered once and in order.
  uint16_t seq = 1;
  for (size_t size : {28u, 29u, 64u, 576u, 1499u, 1500u}) {
    SCOPED_TRACE(size);
    const Bytes req = echo_request(size, 0x4d31, seq++);
    ASSERT_TRUE(peer.send(req));
    Bytes r = peer.recv(5000);
    while (!r.empty() && r.size() > 27 && r[26] == 0 && r[27] == 0) r = peer.recv(5000);  // late answers to the first
    EXPECT_TRUE(is_reply_to(r, req));
  }
  EXPECT_NE(img.command("shutdown").find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(img.wait_exit(30000), 0);
}

}  // namespace
