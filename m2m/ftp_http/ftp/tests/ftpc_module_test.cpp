// The FTP client from an application's side: examples/ftpapp in the booted
// image (link 0 on a TUN in the test's own namespace) connects through the
// router to pyftpdlib, fetches a file into its buffer and into the module
// file system, stores it back, lists, and finds a third handle refused;
// a protected local path is refused. examples/ftpapp's ftptls does the
// same over explicit TLS with its own configuration and CA.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "hw/hw.h"
#include "listed_module.h"
#include "own_netns.h"
#include "temp_dir.h"
#include "tun_image.h"
#include "ymra_fs.h"
#include "ymra_ftpc.h"
#include "zelt_txm.h"

namespace {

// The console's lines; the ring keeps those of the process's earlier boots
// too, so a case that reads it clears it before its boot.
std::string console() {
  std::string s(hw_console_snapshot(nullptr, 0) + 1, '\0');
  hw_console_snapshot(s.data(), s.size());
  return s;
}

bool wait_console(const std::string &text, uint32_t ms = 45000) {
  for (uint32_t i = 0; i < ms / 10; i++) {
    if (console().find(text) != std::string::npos) return true;
    zelt_sleep_timetick(10 * hw::kCounterTicksPerMs);
  }
  return console().find(text) != std::string::npos;
}

// The folder the application manager makes when it starts, after the
// start-up; the modules store there, so they start once it is there.
void wait_for_mod() {
  struct efs_stat dir {};
  for (int i = 0; i < 4500 && ymra_fs_stat("/mod", &dir) != 0; i++) zelt_sleep_timetick(10 * hw::kCounterTicksPerMs);
}

// The console's lines in this order: the missing ones, each with the log.
void expect_steps(const std::string &log, std::initializer_list<const char *> steps) {
  size_t at = 0;
  for (const char *s : steps) {
    const size_t p = log.find(s, at);
    EXPECT_NE(std::string::npos, p) << s << "\n" << log;
    if (p != std::string::npos) at = p;
  }
}

// One transfer's events as the application logged them ("events <step>:
// <first> <data events> <last> bytes <sum> so far <count> ordered <0|1>").
struct Events {
  unsigned first = 0, data = 0, last = 0, bytes = 0, so_far = 0, ordered = 0;
};
Events events_of(const std::string &log, const std::string &step) {
  Events e;
  const std::string key = "ftpapp: events " + step + ": ";
  const size_t p = log.find(key);
  if (p != std::string::npos)
    std::sscanf(log.c_str() + p + key.size(), "%u %u %u bytes %u so far %u ordered %u", &e.first, &e.data,
                &e.last, &e.bytes, &e.so_far, &e.ordered);
  return e;
}

// A transfer's events in order: its start, data events whose counts add
// up to the bytes moved, its end.
void expect_events(const std::string &log, const std::string &step, unsigned start, size_t bytes) {
  const Events e = events_of(log, step);
  EXPECT_EQ(e.first, start) << step << "\n" << log;
  EXPECT_EQ(e.last, start + 2) << step;
  EXPECT_GE(e.data, 1u) << step;
  EXPECT_EQ(e.bytes, bytes) << step;
  EXPECT_EQ(e.so_far, bytes) << step;
  EXPECT_EQ(e.ordered, 1u) << step;
}

// Against a server that trickles its files, so that the application's
// handler can abort a fetch midway from its callback thread; the session
// goes on after it.
TEST(FtpcModule, SampleApplicationMovesFilesThroughTheRouter) {
  testsupport::TempDir root("ftpapp_");
  std::string data(100000, '\0');  // at the server's 80 kB/s the abort has a second's room
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>((i * 7919u) >> 3);
  testsupport::write_file(root.path() + "/f.bin", data);
  testsupport::Peer peer("/usr/bin/python3 " FTP_PEER " " + root.path() + " --fault slow", root.path() + ".log");
  hw_console_clear();
  EXPECT_EQ(testsupport::run_in_tun_image([&] {
              wait_for_mod();
              const char cfg[] = "10.64.0.1:2121 tester secret f.bin abort\n";
              const int fd = ymra_fs_open("/mod/ftpapp.cfg", YMRA_FS_O_WRONLY | YMRA_FS_O_CREAT | YMRA_FS_O_TRUNC, 0666);
              ASSERT_GE(fd, 0);
              ASSERT_EQ(ymra_fs_write(fd, cfg, sizeof cfg - 1), (int32_t)(sizeof cfg - 1));
              ymra_fs_close(fd);
              testsupport::start_listed_module(FTPAPP_MODULE_IMAGE, "ftpapp.bin");
              ASSERT_TRUE(wait_console("ftpapp: done") || console().find("ftpapp: FAILED") != std::string::npos)
                  << console();
              const std::string log = console();
              EXPECT_EQ(std::string::npos, log.find("ftpapp: FAILED")) << log;
              expect_steps(log, {"ftpapp: cid 1 up", "ftpapp: foreign handler -1", "ftpapp: connected",
                                 "ftpapp: logged in", "ftpapp: size 100000", "ftpapp: mdtm 14 2", "ftpapp: foreign buffer -1",
                                 "ftpapp: got 100000", "ftpapp: abort 1 get 0 then size 1",
                                 "ftpapp: stored /mod/ftpapp.dat 100000", "ftpapp: protected path -1", "ftpapp: put 100000",
                                 "ftpapp: append 1", "ftpapp: rename 1", "ftpapp: put file 100000",
                                 "ftpapp: list has moved 1", "ftpapp: names have moved 1 put 0",
                                 "ftpapp: list file has file 1", "ftpapp: pwd verbose 257 cdup 1 last 250",
                                 "ftpapp: second 1 third 0", "ftpapp: done"});
              expect_events(log, "get", 1, data.size());
              expect_events(log, "get file", 1, data.size());
              expect_events(log, "put", 4, data.size());
              expect_events(log, "put file", 4, data.size());
              // The aborted fetch ended early, its end event last.
              const Events a = events_of(log, "aborted get");
              EXPECT_EQ(a.first, 1u) << log;
              EXPECT_EQ(a.last, 3u);
              EXPECT_LT(a.so_far, data.size());
              EXPECT_EQ(a.bytes, a.so_far);
              struct efs_stat st {};
              EXPECT_EQ(ymra_fs_stat("/mod/ftpapp.dat", &st), 0);
              EXPECT_EQ((size_t)st.st_size, data.size());
              EXPECT_EQ(ymra_ftpc_handle_count(), 0u) << "the module's handles are gone";
            }),
            "");
  EXPECT_TRUE(testsupport::read_file(root.path() + "/ftpapp_moved.bin") == data + "-tail");
  EXPECT_TRUE(testsupport::read_file(root.path() + "/ftpapp_file.bin") == data);
}

// The module stops while its fetch trickles in: the transfer ends, its
// handle is released, and nothing of it reaches the stopped module.
TEST(FtpcModule, AModuleStoppedMidTransferLeavesNoHandle) {
  testsupport::TempDir root("ftpstop_");
  testsupport::write_file(root.path() + "/f.bin", std::string(400000, 'x'));
  testsupport::Peer peer("/usr/bin/python3 " FTP_PEER " " + root.path() + " --fault slow", root.path() + ".log");
  hw_console_clear();
  EXPECT_EQ(testsupport::run_in_tun_image([&] {
              wait_for_mod();
              testsupport::start_listed_module(FTPAPP_MODULE_IMAGE, "ftpapp.bin");
              ASSERT_TRUE(wait_console("ftpapp: foreign buffer")) << console();
              zelt_sleep_timetick(300 * hw::kCounterTicksPerMs);
              rtos_module_instance *m = oem_app_instance(0, 0);
              ASSERT_NE(m, nullptr);
              EXPECT_EQ(ymra_ftpc_handle_count(), 1u);
              EXPECT_EQ(rtos_module_stop(m), RTOS_MODULE_SUCCESS);
              EXPECT_EQ(ymra_ftpc_handle_count(), 0u);
              const std::string log = console();
              EXPECT_EQ(log.find("ftpapp: got"), std::string::npos) << log;
            }),
            "");
}

// The module's own TLS objects: a server that requires TLS on control and
// data serves and takes the file, a context closed after it was named is
// refused, and a configuration for another name fails the handshake.
TEST(FtpcModule, ExplicitTlsWithTheModulesOwnConfiguration) {
  testsupport::TempDir root("ftptls_");
  testsupport::Certs certs(root.path());
  ASSERT_TRUE(certs.ok);
  std::string data(30000, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>((i * 104729u) >> 5);
  testsupport::write_file(root.path() + "/f.bin", data);
  testsupport::Peer peer("/usr/bin/python3 " FTP_PEER " " + root.path() + " --cert " + certs.path("server.pem") +
                             " --key " + certs.path("server.key"),
                         root.path() + ".log");
  const std::string ca = certs.text("ca.pem");
  EXPECT_EQ(testsupport::run_in_tun_image([&] {
              wait_for_mod();
              const int fd = ymra_fs_open("/mod/ftpca.pem", YMRA_FS_O_WRONLY | YMRA_FS_O_CREAT | YMRA_FS_O_TRUNC, 0666);
              ASSERT_GE(fd, 0);
              ASSERT_EQ(ymra_fs_write(fd, ca.data(), (uint32_t)ca.size()), (int32_t)ca.size());
              ymra_fs_close(fd);
              testsupport::start_listed_module(FTPTLS_MODULE_IMAGE, "ftptls.bin");
              ASSERT_TRUE(wait_console("ftptls: done") || console().find("ftptls: FAILED") != std::string::npos)
                  << console();
              const std::string log = console();
              EXPECT_EQ(std::string::npos, log.find("ftptls: FAILED")) << log;
              expect_steps(log, {"ftptls: cid 1 up", "ftptls: secured", "ftptls: size 30000", "ftptls: got 30000",
                                 "ftptls: put 30000", "ftptls: listed 1", "ftptls: closed context secure -1",
                                 "ftptls: other name secure 0", "ftptls: done"});
              EXPECT_EQ(ymra_ftpc_handle_count(), 0u);
            }),
            "");
  EXPECT_TRUE(testsupport::read_file(root.path() + "/ftptls_put.bin") == data);
}

}  // namespace
