// The abort handler: the fault-status table, the user-fault hand-over and
// the first and nested aborts of the system.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "zelt_abort.h"

namespace {

// Drives the abort handler through a table of fake operations whose side effects are logged as
// words in one shared string, so a test can check the order of the steps as well as the record
// they leave. The handler's state lives in globals that outlast a test, so the tests that call it
// begin with a reset. The two mapping tests compare codes alone and need none.
std::string g_steps;
const zelt_abort_ops kOps = {
    [] { return 0x77u; },
    [](uint32_t t) { g_steps += "user:" + std::to_string(t) + " "; },
    [] { g_steps += "resume "; },
    [](uint32_t mask) { g_steps += "caches:" + std::to_string(mask) + " "; },
    [](const void *p, uint32_t) { g_steps += p == &zelt_abort_rec ? "record " : "flag "; },
    [] { g_steps += "halt"; },
};

// An abort that follows another is treated as nested, so what an earlier test left behind must go
// before a case that expects a first abort.
void reset() {
  g_steps.clear();
  zelt_abort_rec = {};
  zelt_user_fault_handling = 0;
  zelt_system_stopped = 0;
}

TEST(Abort, FaultStatusCodes) {
  const struct {
    uint32_t status;
    uint8_t code;
  } cases[] = {{0x0, 7}, {0x1, 6}, {0x3, 6}, {0x8, 6}, {0xA, 6}, {0x2, 8}, {0x4, 9}, {0x5, 5},
               {0x7, 5}, {0x9, 3}, {0xB, 3}, {0xC, 10}, {0xE, 10}, {0xD, 4}, {0xF, 4}, {0x6, 14},
               {0x404, 11}, {0x406, 12}, {0x408, 13}, {0x405, 14}, {0x400, 14}, {0x40F, 14},
               {0xF0, 7}};  // bits outside 3-0 and 10 are not read
  // Bit 10 changes the meaning of the low four bits: 0x4 gives 9 but 0x404 gives 11.
  for (const auto &c : cases) EXPECT_EQ(c.code, zelt_abort_code(c.status)) << std::hex << c.status;
}

TEST(Abort, HostSignalsReadAsFaultStatuses) {
  const struct {
    int signal;
    uint8_t code;
  } cases[] = {{SIGSEGV, 5}, {SIGBUS, 6}, {SIGTRAP, 8}, {SIGILL, 14}, {SIGFPE, 14}};
  for (const auto &c : cases)
    EXPECT_EQ(c.code, zelt_abort_code(zelt_abort_fault_status((uint32_t)c.signal))) << c.signal;
}

TEST(Abort, UserFaultGoesToTheHandlerThread) {
  reset();
  zelt_user_fault_handling = 1;
  zelt_abort_handle(&kOps, 0x60000010u, 0x5, 0x1000);
  // 119 is the 0x77 returned by the first operation, logged in decimal.
  EXPECT_EQ("user:119 resume ", g_steps);
  EXPECT_EQ(ZELT_ABORT_NONE, zelt_abort_rec.state);
  // A fault in a privileged mode is the system's, also with the flag set.
  g_steps.clear();
  // The low five bits of this word are the processor mode: 0x10 above is user, 0x13 here is
  // supervisor.
  zelt_abort_handle(&kOps, 0x13u, 0x5, 0x2000);
  EXPECT_EQ(ZELT_ABORT_HANDLING, zelt_abort_rec.state);
}

TEST(Abort, FirstAndNestedAborts) {
  reset();
  zelt_abort_handle(&kOps, 0x13u, 0x406, 0xDEAD0000u);
  EXPECT_EQ(ZELT_ABORT_HANDLING, zelt_abort_rec.state);
  EXPECT_EQ(12, zelt_abort_rec.code);
  EXPECT_EQ(0xDEAD0000u, zelt_abort_rec.fault_address);
  EXPECT_EQ(0x77u, zelt_abort_rec.thread);
  EXPECT_EQ(1u, zelt_system_stopped);
  // 3840 is 0xF00 in decimal; "flag" stands for a write-back of an address other than the
  // record's.
  EXPECT_EQ("caches:3840 flag resume halt", g_steps);

  g_steps.clear();
  zelt_abort_handle(&kOps, 0x17u, 0x405, 0xBEEF0000u);
  EXPECT_EQ(ZELT_ABORT_NESTED, zelt_abort_rec.state);
  EXPECT_EQ(14, zelt_abort_rec.code);
  EXPECT_EQ("record halt", g_steps) << "stopped already: no resume, no second write-back";
}

}  // namespace
