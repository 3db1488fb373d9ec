// The FTP client's module-API operations in the booted image (link 0 on a
// TUN in the test's own namespace) against pyftpdlib: handles and their
// limit, options, connect and log-in, the single commands, and transfers
// to and from files and buffers with their events.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "own_netns.h"
#include "temp_dir.h"
#include "tun_image.h"
#include "ymra_fs.h"
#include "ymra_ftpc.h"
#include "ymra_pdp.h"

namespace {

using testsupport::Peer;

// Draws the bytes from a linear congruential generator, so the same seed gives the same payload in
// each run. Only the top byte of each step is used, because the low bits of such a generator
// repeat after short cycles.
std::string random_bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto &c : s) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  return s;
}

// Member order matters: root is built before peer, whose command line and log path need the
// directory, and it is destroyed only after peer is gone.
struct Server {
  testsupport::TempDir root{"ftpc_"};
  Peer peer{"/usr/bin/python3 " FTP_PEER " " + root.path(), root.path() + ".log"};
  void put(const std::string &name, const std::string &bytes) { testsupport::write_file(root.path() + "/" + name, bytes); }
  std::string get(const std::string &name) { return testsupport::read_file(root.path() + "/" + name); }
};

// cid 1 up for the body, then a connected, logged-in handle.
bool up_and_logged_in(ymra_ftpc_handle h) {
  ymra_pdp_handle pdp = nullptr;
  if (ymra_pdp_init(&pdp, nullptr, nullptr) != 1 || ymra_pdp_activate(pdp, 1, "internet", nullptr, nullptr, 0) != 1)
    return false;
  // Gives the context up to 100 polls of 100 ms. Running out is no failure here: the connect tries
  // below decide the result.
  for (int i = 0; i < 100; i++) {
    uint8_t up = 0;
    if (ymra_pdp_status_get(pdp, 1, &up) == 1 && up) break;
    ymra_os_taskSleep(ymra_os_ms2ticks(100));
  }
  // The server (a host process) may take a while to listen: the tries are
  // bounded on the host's clock, which the image's can outrun.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < until;) {
    // Only the connect is retried. Once it succeeds the log-in's answer is final, so a refused
    // log-in returns at once and does not use up the 30 seconds.
    if (ymra_ftpc_connect(h, "10.64.0.1:2121") == 1) return ymra_ftpc_login(h, "tester", "secret") == 1;
    ymra_os_taskSleep(ymra_os_ms2ticks(200));
  }
  return false;
}

// Filled through the user pointer handed to ymra_ftpc_init, so it has to outlive the handle that
// reports into it.
struct Events {
  std::vector<uint32_t> ids;
  std::string bytes;
};

void on_event(ymra_ftpc_handle, uint32_t ev, uint16_t size, void *payload, void *user) {
  auto *e = static_cast<Events *>(user);
  e->ids.push_back(ev);
  // A file transfer's data events carry a 4-byte running count in place of content, so that size
  // is kept out of the collected bytes.
  if (ev == YMRA_FTPC_EV_DOWNLOAD_DATA && size && payload && size != 4)
    e->bytes.append(static_cast<const char *>(payload), size);
}

TEST(Ftpc, HandlesOptionsAndTheirLimits) {
  EXPECT_EQ(testsupport::run_in_tun_image([] {
    ymra_ftpc_handle a = nullptr, b = nullptr, c = nullptr;
    // Later counts are compared with this starting value, so votes taken earlier in the image do
    // not disturb the test.
    const uint32_t votes = ymra_ftpc_lpm_votes();
    ASSERT_EQ(ymra_ftpc_init(&a, nullptr, nullptr), 1);
    EXPECT_EQ(ymra_ftpc_init(&a, nullptr, nullptr), -1) << "the out reference holds a handle";
    ASSERT_EQ(ymra_ftpc_init(&b, nullptr, nullptr), 1);
    EXPECT_EQ(ymra_ftpc_lpm_votes(), votes + 1) << "only the first handle takes the low-power vote";
    EXPECT_EQ(ymra_ftpc_init(&c, nullptr, nullptr), 0) << "two handles in the whole system";
    EXPECT_EQ(c, nullptr);
    // Each row is one call and its expected result. A CID is read as a signed low byte, so 200
    // becomes -56 and is refused. The PDP type is masked to its low byte, so 258 becomes 2 and
    // passes while 3 fails.
    const struct {
      uint32_t option;
      uintptr_t value;
      int32_t rc;
    } cases[] = {
        {YMRA_FTPC_OPT_TIMEOUT, 9999, 0},   {YMRA_FTPC_OPT_TIMEOUT, 500001, 0}, {YMRA_FTPC_OPT_TIMEOUT, 12345, 1},
        {YMRA_FTPC_OPT_CID_SET, 200, 0},    {YMRA_FTPC_OPT_CID_SET, 3, 1},      {YMRA_FTPC_OPT_PORT, 0, 0},
        {YMRA_FTPC_OPT_PORT, 65536, 1},     {YMRA_FTPC_OPT_PDP_TYPE, 258, 1},   {YMRA_FTPC_OPT_PDP_TYPE, 3, 0},
        {YMRA_FTPC_OPT_IP_IGNORE, 2, 0},    {YMRA_FTPC_OPT_TCP_WINDOW, 535, 0}, {YMRA_FTPC_OPT_TCP_WINDOW, 536, 1},
        {YMRA_FTPC_OPT_PDP_HANDLE, 0, 0},   {10, 1, 0},
    };
    for (const auto &k : cases) EXPECT_EQ(ymra_ftpc_conf(a, 2, k.option, k.value, 0), k.rc) << k.option << "=" << k.value;
    int8_t cid = 0;
    // For this option the value is the address the id is written to. It reads 3, the one CID the
    // table got accepted.
    EXPECT_EQ(ymra_ftpc_conf(a, 2, YMRA_FTPC_OPT_CID_GET, reinterpret_cast<uintptr_t>(&cid), 0), 1);
    EXPECT_EQ(cid, 3);
    int marker = 0;
    EXPECT_EQ(ymra_ftpc_conf(a, 3, YMRA_FTPC_OPT_SSL, 0, reinterpret_cast<uintptr_t>(&marker)), 0)
        << "a missing configuration is refused; the context is still kept";
    // Operations on a handle that is not connected send nothing.
    EXPECT_EQ(ymra_ftpc_chdir(a, "/"), 0);
    EXPECT_EQ(ymra_ftpc_quit(a, 0), 0);
    EXPECT_EQ(ymra_ftpc_last_response(a), nullptr);
    EXPECT_EQ(ymra_ftpc_deinit(a), 1);
    // The pointer still has its old address. Deinit only compares it with the slots, finds no
    // match and returns 1 without reading the released memory.
    EXPECT_EQ(ymra_ftpc_deinit(a), 1) << "a handle not in the list: no effect";
    EXPECT_EQ(ymra_ftpc_chdir(a, "/"), -1) << "a released handle is refused";
    EXPECT_EQ(ymra_ftpc_conf(b, 2, YMRA_FTPC_OPT_PORT, 2121, 0), 1) << "the other handle still works";
    EXPECT_EQ(ymra_ftpc_release_handle(b), 0);
    EXPECT_EQ(ymra_ftpc_release_handle(nullptr), 11);
    EXPECT_EQ(ymra_ftpc_handle_count(), 0u);
    ASSERT_EQ(ymra_ftpc_init(&c, nullptr, nullptr), 1);
    EXPECT_EQ(ymra_ftpc_lpm_votes(), votes + 2) << "a first handle after the last one went votes again";
    EXPECT_EQ(ymra_ftpc_deinit(c), 1);
  }), "");
}

TEST(Ftpc, CommandsAndTransfersWithEvents) {
  Server srv;
  const std::string data = random_bytes(60000, 7);
  srv.put("f.bin", data);
  EXPECT_EQ(testsupport::run_in_tun_image([&] {
    Events ev;
    ymra_ftpc_handle h = nullptr;
    ASSERT_EQ(ymra_ftpc_init(&h, on_event, &ev), 1);
    ASSERT_TRUE(up_and_logged_in(h));
    const std::string long_user(58, 'u');
    EXPECT_EQ(ymra_ftpc_login(h, long_user.c_str(), "p"), -1) << "58 characters are refused before USER";
    char out[8] = {};
    EXPECT_EQ(ymra_ftpc_mkdir(h, "sub"), 1);
    EXPECT_EQ(ymra_ftpc_chdir(h, "sub"), 1);
    EXPECT_EQ(ymra_ftpc_pwd(h, out, 4), 1);
    EXPECT_STREQ(out, "/su") << "out size counts the terminator";
    // Back to the parent first: the relative name in the next RMD resolves there, not inside sub
    // itself.
    EXPECT_EQ(ymra_ftpc_cdup(h), 1);
    EXPECT_EQ(ymra_ftpc_rmdir(h, "sub"), 1);
    EXPECT_EQ(ymra_ftpc_chdir(h, "sub"), 0);
    EXPECT_NE(std::strstr(ymra_ftpc_last_response(h), "550"), nullptr);
    uint32_t size = 0;
    EXPECT_EQ(ymra_ftpc_size(h, "f.bin", &size, 'I'), 1);
    EXPECT_EQ(size, data.size());

    // To a buffer: events 1, 2... 3 and the bytes unchanged.
    std::vector<uint8_t> block(1500);
    YMRA_FTPC_XFER_T t{};
    t.kind = YMRA_FTPC_XFER_BUFFER;
    // The block holds 1500 of the 60000 bytes, so the whole file exists only in what on_event
    // gathers piece by piece.
    t.u.buffer = {block.data(), (uint32_t)block.size(), (uint32_t)data.size()};
    EXPECT_EQ(ymra_ftpc_get(h, &t, "f.bin", 'I'), 1);
    EXPECT_TRUE(ev.bytes == data) << ev.bytes.size();
    ASSERT_FALSE(ev.ids.empty());
    // No transfer ran earlier on this handle, so the first and last ids belong to this one
    // download.
    EXPECT_EQ(ev.ids.front(), YMRA_FTPC_EV_DOWNLOAD_START);
    EXPECT_EQ(ev.ids.back(), YMRA_FTPC_EV_DOWNLOAD_END);

    // To a file, then the file back up under another name.
    ymra_fs_mkdir("/mod", 0777);
    YMRA_FTPC_XFER_T f{};
    f.kind = YMRA_FTPC_XFER_FILE;
    f.u.file = {"/mod/copy.bin", (uint32_t)data.size()};
    EXPECT_EQ(ymra_ftpc_get(h, &f, "f.bin", 'I'), 1);
    struct efs_stat st {};
    EXPECT_EQ(ymra_fs_stat("/mod/copy.bin", &st), 0);
    EXPECT_EQ((size_t)st.st_size, data.size());
    // The same descriptor now names the source: f.bin has gone to /mod/copy.bin and returns as
    // back.bin, which is compared with the original after the image ends.
    EXPECT_EQ(ymra_ftpc_put(h, &f, "back.bin", 'I'), 1);
    f.u.file.path = "/mod/none.bin";
    EXPECT_EQ(ymra_ftpc_get(h, &f, "missing.bin", 'I'), 0);
    EXPECT_NE(ymra_fs_stat("/mod/none.bin", &st), 0) << "a failed retrieval leaves no local file";

    // A buffer upload with total 0 writes the buffer once.
    uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
    YMRA_FTPC_XFER_T u{};
    u.kind = YMRA_FTPC_XFER_BUFFER;
    u.u.buffer = {hello, 5, 0};
    EXPECT_EQ(ymra_ftpc_put(h, &u, "hello.txt", 'A'), 1);
    EXPECT_EQ(ymra_ftpc_append(h, &u, "hello.txt", 'A'), 1);
    EXPECT_EQ(ymra_ftpc_rename(h, "hello.txt", "hi.txt"), 1);

    ev.bytes.clear();
    YMRA_FTPC_XFER_T l{};
    l.kind = YMRA_FTPC_XFER_BUFFER;
    l.u.buffer = {block.data(), (uint32_t)block.size(), 0};
    EXPECT_EQ(ymra_ftpc_nlst(h, &l, ""), 1);
    EXPECT_NE(ev.bytes.find("hi.txt"), std::string::npos) << ev.bytes;
    EXPECT_EQ(ymra_ftpc_dele(h, "hi.txt"), 1);
    EXPECT_EQ(ymra_ftpc_dele(h, "hi.txt"), 0);
    YMRA_FTPC_XFER_T bad{};
    // A kind that is neither file nor buffer gives -1 before a command is sent, so the session can
    // still quit normally.
    bad.kind = 7;
    EXPECT_EQ(ymra_ftpc_get(h, &bad, "f.bin", 'I'), -1);
    EXPECT_EQ(ymra_ftpc_quit(h, 0), 1);
    EXPECT_EQ(ymra_ftpc_last_response(h), nullptr);
    EXPECT_EQ(ymra_ftpc_deinit(h), 1);
  }), "");
  EXPECT_TRUE(srv.get("back.bin") == data);
  EXPECT_EQ(srv.get("hello.txt"), "");
}

}  // namespace
