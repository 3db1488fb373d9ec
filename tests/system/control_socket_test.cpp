// The control socket against clients that misbehave: hang up before their
// answer, never read, send a line that never ends, come in too great a
// number, or find the process out of descriptors. After each, the image is
// alive and a fresh client's `status` is answered.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "image_process.h"

using testsupport::ImageProcess;

namespace {

// A raw client of the image's control socket.
class Client {
 public:
  explicit Client(const std::string &path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (connect(fd_, (sockaddr *)&addr, sizeof addr) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Client() { reset(); }
  Client(Client &&o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Client(const Client &) = delete;
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool send_all(const std::string &s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += (size_t)n;
    }
    return true;
  }
  // One reply line, "" on end of stream or when none comes within timeout_ms.
  std::string line(int timeout_ms = 10000) {
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) return "";
      char tmp[65536];
      ssize_t n = read(fd_, tmp, sizeof tmp);
      if (n <= 0) return "";
      buf_.append(tmp, (size_t)n);
    }
  }
  // Reads until end of stream; false when it does not come within timeout_ms.
  bool reaches_eof(int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char tmp[65536];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      ssize_t n = read(fd_, tmp, sizeof tmp);
      if (n <= 0) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

std::string control_path(const ImageProcess &img) { return img.state_dir() + "/control.sock"; }

// A fresh client gets its status at once.
void expect_status_answered(const ImageProcess &img) {
  Client c(control_path(img));
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.send_all("status\n"));
  EXPECT_NE(c.line(5000).find("\"ok\":true"), std::string::npos);
}

class ControlSocket : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", 30000)); }
  void TearDown() override {
    expect_status_answered(img);
    EXPECT_EQ(img.wait_exit(0), -1) << "the image exited";
  }
  ImageProcess img;
};

TEST_F(ControlSocket, ClientsThatHangUpBeforeTheirAnswerCostOnlyTheAnswer) {
  for (int i = 0; i < 20; i++) {
    Client c(control_path(img));
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send_all(i % 2 ? "status\n" : "console 4000\nhelp\nstatus\n"));
  }
}

TEST_F(ControlSocket, AClientThatNeverReadsHoldsNoOtherAndIsDropped) {
  Client silent(control_path(img));
  ASSERT_TRUE(silent.ok());
  std::string flood;
  for (int i = 0; i < 4000; i++) flood += "help\n";
  ASSERT_TRUE(silent.send_all(flood));
  // Others are served meanwhile.
  for (int i = 0; i < 5; i++) expect_status_answered(img);
  // The silent client is dropped: what it finally reads ends before the
  // answers to all its lines.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  int answers = 0;
  while (!silent.line(2000).empty()) answers++;
  EXPECT_LT(answers, 4000);
}

TEST_F(ControlSocket, AnOverLongLineIsDiscardedWholeWithItsNewline) {
  Client c(control_path(img));
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.send_all(std::string(1 << 20, ' ') + "shutdown\nstatus\n"));
  EXPECT_NE(c.line().find("\"error\":\"line too long\""), std::string::npos);
  EXPECT_NE(c.line().find("\"all_groups_done\":true"), std::string::npos);
  // A long line that ends within the chunk read is discarded the same way.
  ASSERT_TRUE(c.send_all(std::string(5000, 'x') + "\nstatus\n"));
  EXPECT_NE(c.line().find("\"error\":\"line too long\""), std::string::npos);
  EXPECT_NE(c.line().find("\"ok\":true"), std::string::npos);
}

TEST_F(ControlSocket, ClientsBeyondTheLimitAreRefusedAndASlotFreesAgain) {
  std::vector<Client> clients;
  std::string refused;
  for (int i = 0; i < 80 && refused.empty(); i++) {
    Client c(control_path(img));
    ASSERT_TRUE(c.ok());
    // The one refused may be told and closed before its line goes out (the
    // send then fails); its answer waits to be read all the same.
    const bool sent = c.send_all("status\n");
    std::string reply = c.line();
    if (reply.find("too many clients") != std::string::npos)
      refused = reply;
    else
      clients.push_back(std::move(c));
    ASSERT_TRUE(sent || !refused.empty()) << reply;
  }
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(clients.size() + 1, 64u);  // the fixture's own client holds one slot
  // One hangs up: a fresh client is served in its slot.
  clients.pop_back();
  std::string reply;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    Client c(control_path(img));
    ASSERT_TRUE(c.ok());
    c.send_all("status\n");
    reply = c.line();
  } while (reply.find("too many clients") != std::string::npos && std::chrono::steady_clock::now() < end);
  EXPECT_NE(reply.find("\"ok\":true"), std::string::npos) << reply;
}

size_t thread_count(pid_t pid) {
  size_t n = 0;
  for (const auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    (void)e;
    n++;
  }
  return n;
}

// Start-up goes on starting threads (applications, late tasks) after the
// start-up groups are done. A thread that starts while the process has no
// descriptor left meets the sanitizer runtime's vtable check, which reads
// memory through a pipe and reports a false invalid vptr when it cannot
// make one; so the descriptors are taken only once the thread count has
// held for a second.
void wait_threads_settled(pid_t pid) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  size_t last = thread_count(pid);
  int still = 0;
  while (still < 4 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const size_t now = thread_count(pid);
    still = now == last ? still + 1 : 0;
    last = now;
  }
}

long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  size_t p = s.rfind(')');
  std::vector<std::string> f;
  std::string w;
  for (size_t i = p + 2; i <= s.size(); i++) {
    if (i == s.size() || s[i] == ' ') {
      f.push_back(w);
      w.clear();
    } else {
      w += s[i];
    }
  }
  return std::stol(f[11]) + std::stol(f[12]);  // utime + stime
}

TEST_F(ControlSocket, AcceptOutOfDescriptorsBacksOffAndRecovers) {
  wait_threads_settled(img.pid());
  rlimit old{};
  ASSERT_EQ(prlimit(img.pid(), RLIMIT_NOFILE, nullptr, &old), 0);
  int open_fds = 0;
  for (const auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(img.pid()) + "/fd")) {
    (void)e;
    open_fds++;
  }
  rlimit tight = old;
  tight.rlim_cur = (rlim_t)open_fds;
  ASSERT_EQ(prlimit(img.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
  std::vector<Client> waiting;
  for (int i = 0; i < 4; i++) waiting.emplace_back(control_path(img));  // queued, not accepted
  long t0 = cpu_ticks(img.pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long spent = cpu_ticks(img.pid()) - t0;
  EXPECT_LT(spent, sysconf(_SC_CLK_TCK) / 2) << "the server spins on a failing accept";
  ASSERT_EQ(prlimit(img.pid(), RLIMIT_NOFILE, &old, nullptr), 0);
  // The queued clients are served once descriptors are back.
  for (auto &c : waiting) {
    ASSERT_TRUE(c.send_all("status\n"));
    EXPECT_NE(c.line().find("\"ok\":true"), std::string::npos);
  }
}

}  // namespace
