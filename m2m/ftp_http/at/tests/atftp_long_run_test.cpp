// A long run of the AT FTP session against vsftpd: LONG_RUN_CYCLES
// (default 200) cycles of #FTPOPEN and #FTPCLOSE, every tenth with a small
// #FTPGETF into the module's file system (a transfer's task, timer and
// file), end with the image's shared resources where the first cycle left
// them: heap, module-API pool, memory items, timers, threads, sockets.
#include <gtest/gtest.h>

#include <string>

#include "at_test_commands.h"
#include "ftpbed.h"
#include "resource_counts.h"

namespace {

using ftptest::has;

TEST(AtFtpLongRun, OpenCloseCyclesGiveBackWhatTheyTake) {
  ftptest::FtpBed bed(ftptest::Server::kVsftpd, [] { attest::register_on_own_task("#TRES", testsupport::tres); });
  bed.put_file("small.bin", ftptest::random_bytes(2000, 7));
  attest::AtPty &at = bed.at;
  ASSERT_TRUE(bed.open("1")) << bed.last_open;
  auto cycle = [&](int i) {
    if (i > 0) {
      ASSERT_TRUE(has(at.command("AT#FTPOPEN=\"10.64.0.1:2121\",\"anonymous\",\"guest\",1\r", 20000),
                      "\r\nOK\r\n")) << "cycle " << i;
    }
    if (i % 10 == 0) {
      ASSERT_TRUE(has(at.command("AT#FTPGETF=\"small.bin\",\"small.bin\",0,1\r", 20000), "\r\nOK\r\n"))
          << "cycle " << i;
    }
    ASSERT_TRUE(has(at.command("AT#FTPCLOSE\r", 10000), "\r\nOK\r\n")) << "cycle " << i;
  };
  testsupport::expect_cycles_give_back(at, cycle);
}

}  // namespace
