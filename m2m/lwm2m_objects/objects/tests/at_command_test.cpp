// Object 33206: the command lines a write takes (one command, no control
// character), and a command run through the AT engine's internal
// interface with its answer read back once the status is IDLE again.
#include <chrono>

#include "objects_fixture.h"
#include "ostrel_at_command_object.h"
#include "ostrel_lwm2m_devinfo.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_object_changes.h"
#include "ymra_os.h"

namespace {

using namespace objtest;

// Waits on the host's clock (the AT engine's answer may come from host
// threads) until the status leaves RUNNING.
std::string wait_status(KiriStaticClient *k) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string s = read(k, 33206, 0, 2);
  while (s == "RUNNING" && std::chrono::steady_clock::now() < deadline) {
    ymra_os_taskSleep(ymra_os_ms2ticks(5));
    s = read(k, 33206, 0, 2);
  }
  return s;
}

TEST(AtCommandObject, OneCommandPerWrite) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::on_task([] {
      KiriStaticClient *k = client();
      ASSERT_NE(nullptr, k);
      Ostrel_AtCommandObject_Define(k);
      ASSERT_EQ(0, Ostrel_AtCommandObject_Init(k, 33206));
      const KiriOperationHandler h = Ostrel_AtCommandObject_Handler;
      struct Case {
        std::string line;
        int32_t code;
      };
      for (const Case &c :
           {Case{"at+cgmi", 204}, Case{"AT", 204}, Case{"AT+CGMI;+CGMM", 400}, Case{"AT+CGMI\r", 400},
            Case{"AT+CGMI\rAT+CFUN=0", 400}, Case{"AT+CGMI\n", 400}, Case{std::string("AT\0+X", 5), 400},
            Case{"AT\x1b", 400}, Case{"AT\x7f", 400}, Case{"XAT", 400}, Case{"A", 400}})
        EXPECT_EQ(c.code, write_text(h, k, 33206, 0, c.line)) << c.line;
      EXPECT_EQ("AT", read(k, 33206, 0, 0)) << "a refused line leaves the last command";
      EXPECT_EQ(500, write_text(h, k, 33206, 1, "AT")) << "only Command is written";
      EXPECT_EQ(500, write_text(h, k, 33206, 2, "AT"));
      EXPECT_EQ(204, write_text(h, k, 33206, 0, ""));
      EXPECT_EQ(500, op(h, k, KIRI_OP_EXECUTE, 33206, 0, 4, 0, nullptr, 0)) << "an empty command is not sent";
      EXPECT_EQ("IDLE", read(k, 33206, 0, 2));
      EXPECT_EQ(405, op(h, k, KIRI_OP_DELETE_INSTANCE, 33206, 0, -1, -1, nullptr, 0));
    });
  }));
}

TEST(AtCommandObject, RunsTheCommandAndKeepsItsAnswer) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::on_task([] {
      KiriStaticClient *k = client();
      ASSERT_NE(nullptr, k);
      Ostrel_AtCommandObject_Define(k);
      ASSERT_EQ(0, Ostrel_AtCommandObject_Init(k, 33206));
      const KiriOperationHandler h = Ostrel_AtCommandObject_Handler;
      char maker[128] = {};
      ASSERT_EQ(0, ostrel_lwm2m_utils_get_manufacturer(maker, sizeof maker));
      ASSERT_EQ(204, write_text(h, k, 33206, 0, "AT+CGMI"));
      {
        // Holding the registry mutex keeps the interface's callback out:
        // the command stays RUNNING meanwhile.
        YMRA_OS_MTX_HANDLE m = ostrel_lwm2m_static_get_mutex();
        ASSERT_EQ(0, ostrel_lwm2m_utils_mtx_lock("at_command_test", __LINE__, m));
        EXPECT_EQ(200, op(h, k, KIRI_OP_EXECUTE, 33206, 0, 4, 0, nullptr, 0));
        EXPECT_EQ("RUNNING", read(k, 33206, 0, 2));
        uint8_t *v = nullptr;
        int32_t n = 0;
        bool changed = false;
        EXPECT_EQ(404, h(k, KIRI_OP_READ, 33206, 0, 1, 0, &v, &n, &changed)) << "Response while RUNNING";
        EXPECT_EQ(500, op(h, k, KIRI_OP_EXECUTE, 33206, 0, 4, 0, nullptr, 0)) << "Run while RUNNING";
        EXPECT_EQ(500, write_text(h, k, 33206, 0, "AT+CGMM")) << "a write while RUNNING";
        ostrel_lwm2m_utils_mtx_unlock("at_command_test", __LINE__, m);
      }
      ASSERT_EQ("IDLE", wait_status(k));
      // The AT engine's callback left its reports (Response, Status) for
      // the agent task to make.
      EXPECT_EQ(2u, Ostrel_MakerObjects_FlushChanges(k));
      EXPECT_EQ(0u, Ostrel_MakerObjects_FlushChanges(k));
      const std::string answer = read(k, 33206, 0, 1, 0);
      EXPECT_NE(std::string::npos, answer.find(maker)) << answer;
      EXPECT_NE(std::string::npos, answer.find("OK")) << answer;
      EXPECT_EQ("", read(k, 33206, 0, 1, 5)) << "beyond the answer";

      // A second command clears the first answer.
      ASSERT_EQ(204, write_text(h, k, 33206, 0, "AT+CGMM"));
      EXPECT_EQ("", read(k, 33206, 0, 1, 0));
      ASSERT_EQ(200, op(h, k, KIRI_OP_EXECUTE, 33206, 0, 4, 0, nullptr, 0));
      ASSERT_EQ("IDLE", wait_status(k));
      char model[128] = {};
      ASSERT_EQ(0, ostrel_lwm2m_utils_get_model(model, sizeof model));
      EXPECT_NE(std::string::npos, read(k, 33206, 0, 1, 0).find(model));
    });
  }));
}

// A command that does not end in time no longer holds the object: its
// status reads TIMEOUT and a new command is taken and run.
TEST(AtCommandObject, ACommandPastItsTimeOutReadsTimeout) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::on_task([] {
      KiriStaticClient *k = client();
      ASSERT_NE(nullptr, k);
      Ostrel_AtCommandObject_Define(k);
      ASSERT_EQ(0, Ostrel_AtCommandObject_Init(k, 33206));
      const KiriOperationHandler h = Ostrel_AtCommandObject_Handler;
      Ostrel_AtCommandObject_SetTimeout(20);
      ASSERT_EQ(204, write_text(h, k, 33206, 0, "AT+CGMI"));
      YMRA_OS_MTX_HANDLE m = ostrel_lwm2m_static_get_mutex();
      // The interface's callback waits behind the mutex: no end comes.
      ASSERT_EQ(0, ostrel_lwm2m_utils_mtx_lock("at_command_test", __LINE__, m));
      EXPECT_EQ(200, op(h, k, KIRI_OP_EXECUTE, 33206, 0, 4, 0, nullptr, 0));
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      std::string status = read(k, 33206, 0, 2);
      while (status == "RUNNING" && std::chrono::steady_clock::now() < until) {
        ymra_os_taskSleep(ymra_os_ms2ticks(5));  // the module's clock moves on
        status = read(k, 33206, 0, 2);
      }
      EXPECT_EQ("TIMEOUT", status);
      EXPECT_EQ(204, write_text(h, k, 33206, 0, "AT+CGMM")) << "the object is free again";
      ostrel_lwm2m_utils_mtx_unlock("at_command_test", __LINE__, m);
      Ostrel_AtCommandObject_SetTimeout(0);
      // The late end comes now: IDLE, its answer not kept.
      const auto idle_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (read(k, 33206, 0, 2) != "IDLE" && std::chrono::steady_clock::now() < idle_by)
        ymra_os_taskSleep(ymra_os_ms2ticks(5));
      ASSERT_EQ("IDLE", read(k, 33206, 0, 2));
      EXPECT_EQ("", read(k, 33206, 0, 1, 0)) << "the late answer is not kept";
      ASSERT_EQ(200, op(h, k, KIRI_OP_EXECUTE, 33206, 0, 4, 0, nullptr, 0));
      ASSERT_EQ("IDLE", wait_status(k));
      char model[128] = {};
      ASSERT_EQ(0, ostrel_lwm2m_utils_get_model(model, sizeof model));
      EXPECT_NE(std::string::npos, read(k, 33206, 0, 1, 0).find(model));
    });
  }));
}

}  // namespace
