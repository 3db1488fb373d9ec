// The sample application of the module API in the booted image: its signed
// image is put into "/mod" of the flash file system together with
// "/mod/appcfg.ini" by a first boot; at the next boot the application
// manager starts it, and it works through the module API step by step
// (objects, messages between its tasks, timer, file, large file, trace).
//
// From outside, the real image process on that flash: the progress lines on
// its console, AT#M2MRUN on UART1 stopping and starting the application
// again, and an orderly shutdown with the application running.
// Inside the image: an application stopped while it holds handles gets
// every one of them released, and a new start gets fresh ones.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "efs.h"
#include "host_pty.h"
#include "hw/hw.h"
#include "hw/nand.h"
#include "image_process.h"
#include "image_child.h"
#include "in_process_image.h"
#include "rtos/rtos_module.h"
#include "temp_dir.h"
#include "ymra_appmng.h"
#include "ymra_fs.h"
#include "ymra_os.h"
#include "ymra_rm.h"
#include "ymra_trace.h"
#include "zelt.h"

#define YMRA_FIRMWARE_SIDE 1
#include "ymra_fs_api.h"
#include "ymra_os_api.h"

// The SDK's file records are the file API's own, byte for byte.
static_assert(sizeof(YMRA_FS_API_REQ_PATH) == sizeof(ymra_fs_req_path) &&
              offsetof(YMRA_FS_API_REQ_PATH, path) == offsetof(ymra_fs_req_path, path) &&
              offsetof(YMRA_FS_API_REQ_PATH, mode) == offsetof(ymra_fs_req_path, mode));
static_assert(sizeof(YMRA_FS_API_REQ_IO) == sizeof(ymra_fs_req_io) &&
              offsetof(YMRA_FS_API_REQ_IO, count) == offsetof(ymra_fs_req_io, count) &&
              offsetof(YMRA_FS_API_REQ_IO, whence) == offsetof(ymra_fs_req_io, whence));
static_assert(sizeof(YMRA_FS_API_RSP) == sizeof(ymra_fs_resp) &&
              offsetof(YMRA_FS_API_RSP, error) == offsetof(ymra_fs_resp, error));
static_assert(sizeof(YMRA_FS_API_STAT_RECORD) == sizeof(struct efs_stat) &&
              offsetof(YMRA_FS_API_STAT_RECORD, st_size) == offsetof(struct efs_stat, st_size));
static_assert(YMRA_FS_API_O_LARGE == YMRA_FS_O_LARGE && YMRA_FS_API_O_CREAT == EFS_O_CREAT &&
              YMRA_FS_API_O_TRUNC == EFS_O_TRUNC && YMRA_FS_API_O_APPEND == EFS_O_APPEND &&
              YMRA_FS_API_EBADF == EFS_EBADF && YMRA_FS_API_MODULE_ID == YMRA_FS_MODULE_ID);
static_assert(YMRA_OS_API_ITEM_NAME == YMRA_OS_ATTR_NAME && YMRA_OS_API_SEM_INITIAL == YMRA_OS_SEM_ATTR_INITIAL &&
              YMRA_OS_API_Q_AREA_SIZE == YMRA_OS_Q_ATTR_AREA_SIZE && YMRA_OS_API_TMR_PERIODIC == YMRA_OS_TMR_ATTR_PERIODIC &&
              YMRA_OS_API_TASK_PRIORITY == YMRA_OS_TASK_ATTR_PRIORITY && YMRA_OS_TRACE_CLASS_USER == TC_M2M_USER &&
              YMRA_OS_TRACE_CLASS_COUNT == TC_CLASS_COUNT);

namespace {

constexpr uint64_t kTicksPerMs = hw::kCounterTicksPerMs;
constexpr const char *kApp = "m2mapp.bin";
constexpr const char *kAppPath = "/mod/m2mapp.bin";
// What the application holds once it has worked through its steps: the
// semaphore, mutex, event group, queue, timer and worker task, and the
// large file it keeps open.
constexpr uint32_t kAppObjects = 6;

const char *const kSteps[] = {
    "m2mapp: started",
    "m2mapp: semaphore created",
    "m2mapp: mutex created",
    "m2mapp: event group created",
    "m2mapp: queue created",
    "m2mapp: timer created",
    "m2mapp: task created",
    "m2mapp: 5 messages exchanged, sum 150",
    "m2mapp: timer fired 3 times",
    "m2mapp: file written and read back (21 bytes)",
    "m2mapp: large file written and read back (40960 bytes)",
    "m2mapp: trace call answered (sent 1)",
    "m2mapp: holding its handles",
};
// Each progress line of the application, as the console shows it.
constexpr const char *kHolding = "MODULE m2mapp.bin: m2mapp: holding its handles";
constexpr const char *kTraceText = "m2mapp: hello from the trace call";

std::vector<uint8_t> read_host_file(const char *path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

size_t count_of(const std::string &log, const std::string &what) {
  size_t n = 0;
  for (size_t p = log.find(what); p != std::string::npos; p = log.find(what, p + what.size())) n++;
  return n;
}

// The progress lines in order, each after the one before, from `from` on.
::testing::AssertionResult steps_in_order(const std::string &log, size_t from = 0) {
  size_t at = from;
  for (const char *step : kSteps) {
    const size_t p = log.find(std::string("MODULE ") + kApp + ": " + step, at);
    if (p == std::string::npos) return ::testing::AssertionFailure() << "missing \"" << step << "\" in:\n" << log;
    at = p;
  }
  if (log.find("m2mapp: FAILED") != std::string::npos) return ::testing::AssertionFailure() << log;
  return ::testing::AssertionSuccess();
}

std::string console() {
  std::string s(hw_console_snapshot(nullptr, 0) + 1, '\0');
  s.resize(hw_console_snapshot(s.data(), s.size()));
  return s;
}

// Boots the image in a child process over the board's NAND part, its cells
// in "<state>/nand.img" as the image process keeps them, and runs the
// scenario; -> the child's exit status (0: a clean run, no check failed).
int run_image_in_child(const std::string &state, const std::function<void()> &scenario) {
  return testsupport::run_image_in_child([&] { return hw_nand_open((state + "/nand.img").c_str(), nullptr) == 0; },
                                         scenario);
}

void write_file(const char *path, const std::string &data) {
  ASSERT_EQ(efs_write_file(path, data.data(), data.size()), 0) << path << " errno " << efs_errno;
}

// A first boot over a fresh flash installs the signed application as
// "/mod/m2mapp.bin" and lists it in "/mod/appcfg.ini" to run at start-up.
// Puts the signed image into "/mod" as the one application that starts at boot.
void install_app(const std::string &state, const char *host_image = M2MAPP_MODULE_SIGNED_IMAGE,
                 const std::string &name = "m2mapp.bin") {
  const std::vector<uint8_t> image = read_host_file(host_image);
  ASSERT_GT(image.size(), RTOS_MODULE_PREAMBLE_SIZE);
  ASSERT_EQ(run_image_in_child(state,
                               [&] {
                                 const int made = efs_mkdir(YMRA_APPMNG_DIR, 0755);
                                 ASSERT_TRUE(made == 0 || efs_errno == EFS_EEXIST) << efs_errno;
                                 write_file((std::string(YMRA_APPMNG_DIR) + "/" + name).c_str(),
                                            std::string(image.begin(), image.end()));
                                 write_file(YMRA_APPMNG_CONFIG_FILE,
                                            "[m2m]\r\nrun=1\r\ndelay=0\r\n\r\n"
                                            "[exe]\r\nname=" + name + "\r\nrun=1\r\ndelay=0\r\n");
                               }),
            0)
      << "install boot";
}

using testsupport::TempDir;

// ---- inside the image ---------------------------------------------------

// Waits (virtual time) until the console has `n` copies of the text.
bool wait_console(const std::string &text, size_t n, uint32_t seconds = 30) {
  for (uint32_t i = 0; i < seconds * 10; i++) {
    if (count_of(console(), text) >= n) return true;
    zelt_sleep_timetick(100 * kTicksPerMs);
  }
  return false;
}

bool wait_state(ymra_appmng_app *app, uint32_t state, uint32_t seconds = 10) {
  for (uint32_t i = 0; i < seconds * 10; i++) {
    if (ymra_appMng_state(app) == state) return true;
    zelt_sleep_timetick(100 * kTicksPerMs);
  }
  return false;
}

std::string g_user_trace;
void capture_user_trace(uint32_t trace_class, uint32_t, const char *text) {
  if (trace_class == TC_M2M_USER) g_user_trace += text;
}

TEST(M2mApp, StoppedApplicationHasEveryHandleReleasedAndRestartsWithFreshOnes) {
  TempDir dir("m2mapp_test_");
  ASSERT_FALSE(dir.path().empty());
  install_app(dir.path());
  if (HasFatalFailure()) return;

  EXPECT_EQ(run_image_in_child(dir.path(), [] {
              ASSERT_TRUE(wait_console(kHolding, 1)) << console();
              EXPECT_TRUE(steps_in_order(console()));
              ymra_appmng_app *app = ymra_appMng_getHandleByName(kApp);
              ASSERT_NE(app, nullptr);
              EXPECT_EQ(ymra_appMng_state(app), YMRA_APPMNG_STATE_RUNNING);
              rtos_module_instance *m = app->instance;
              ASSERT_NE(m, nullptr);
              const uint32_t caller = ymra_rm_caller_of(m);
              ASSERT_NE(caller, 0u);
              EXPECT_EQ(ymra_os_caller_count(caller), kAppObjects);
              EXPECT_EQ(ymra_rm_bound_count(caller, YMRA_FS_MODULE_ID), 1u) << "the large file it keeps open";
              EXPECT_EQ(ymra_fs_large_open_count(), 1u);
              // What it wrote through the file API is in the file system.
              struct efs_stat st {};
              ASSERT_EQ(efs_stat("/m2mapp.txt", &st), 0);
              EXPECT_EQ(st.st_size, 21u);

              ASSERT_EQ(ymra_appMng_stop(app), 0u);
              ASSERT_TRUE(wait_state(app, YMRA_APPMNG_STATE_STOPPED));
              EXPECT_EQ(app->instance, nullptr) << "a stopped application is unloaded";
              EXPECT_EQ(ymra_os_caller_count(caller), 0u) << "every OS-layer object of the application";
              EXPECT_EQ(ymra_rm_bound_count(caller, YMRA_FS_MODULE_ID), 0u);
              EXPECT_EQ(ymra_fs_large_open_count(), 0u) << "its open large file was closed";
              EXPECT_EQ(ymra_rm_caller_instance(caller), nullptr);
              // Its periodic timer was running when it stopped: a second later
              // nothing of it has run and nothing has failed.
              const std::string before = console();
              zelt_sleep_timetick(1000 * kTicksPerMs);
              EXPECT_EQ(count_of(console(), "MODULE m2mapp.bin"), count_of(before, "MODULE m2mapp.bin"));
              EXPECT_EQ(console().find("ERR_FATAL"), std::string::npos);

              // A new start gets a new caller and new handles; its trace line
              // reaches the formatter under the applications' class.
              const size_t mark = console().size();
              ymra_trace_set_sink(capture_user_trace);
              ASSERT_EQ(ymra_appMng_start(app), 0u);
              ASSERT_TRUE(wait_console(kHolding, 2)) << console();
              ymra_trace_set_sink(nullptr);
              EXPECT_TRUE(steps_in_order(console(), mark));
              EXPECT_NE(g_user_trace.find(kTraceText), std::string::npos) << g_user_trace;
              ASSERT_NE(app->instance, nullptr);
              const uint32_t again = ymra_rm_caller_of(app->instance);
              EXPECT_NE(again, 0u);
              EXPECT_NE(again, caller);
              EXPECT_EQ(ymra_os_caller_count(again), kAppObjects);
              EXPECT_EQ(ymra_fs_large_open_count(), 1u);
            }),
            0);
}

// An application whose module the kernel stopped (a fault of its thread)
// reads as stopped, not running, and a start loads it afresh.
TEST(M2mApp, ApplicationWhoseModuleEndedReadsAsStoppedAndStartsAgain) {
  TempDir dir("m2mapp_test_");
  ASSERT_FALSE(dir.path().empty());
  install_app(dir.path(), FAULT_MODULE_SIGNED_IMAGE, "fault.bin");
  if (HasFatalFailure()) return;
  EXPECT_EQ(run_image_in_child(dir.path(), [] {
              constexpr const char *kFaulting = "MODULE fault.bin: fault: about to fault";
              ASSERT_TRUE(wait_console(kFaulting, 1)) << console();
              ymra_appmng_app *app = ymra_appMng_getHandleByName("fault.bin");
              ASSERT_NE(app, nullptr);
              ASSERT_TRUE(wait_state(app, YMRA_APPMNG_STATE_STOPPED)) << ymra_appMng_state(app);
              ASSERT_EQ(ymra_appMng_start(app), 0u) << "an ended application is not busy";
              ASSERT_TRUE(wait_console(kFaulting, 2)) << console();
              EXPECT_TRUE(wait_state(app, YMRA_APPMNG_STATE_STOPPED)) << ymra_appMng_state(app);
            }),
            0);
}

// ---- from outside: the image process --------------------------------------

constexpr int kBootMs = 30000;

using testsupport::json_string;
// The host end of UART1, raw.
using Pty = testsupport::HostPty;

// The image writes its console log into the state folder it was given.
std::string console_log(const std::string &state) {
  std::ifstream in(state + "/console.log", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool wait_log(const std::string &state, const std::string &text, size_t n, int timeout_ms) {
  const auto t0 = std::chrono::steady_clock::now();
  while (count_of(console_log(state), text) < n) {
    if (std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(timeout_ms)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Polls AT#M2MRUN? until the application's line reads `line`.
bool run_list_shows(Pty &pty, const std::string &line, int timeout_ms = 10000) {
  const auto t0 = std::chrono::steady_clock::now();
  for (;;) {
    if (pty.command("AT#M2MRUN?\r").find(line) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(timeout_ms)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

TEST(M2mApp, StartsAtBootAndAtM2mRunStopsAndStartsItInTheImageProcess) {
  TempDir state("m2mapp_test_");
  ASSERT_FALSE(state.path().empty());
  install_app(state.path());
  if (HasFatalFailure()) return;

  testsupport::ImageProcess img({"--state", state.path()});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << console_log(state.path());
  ASSERT_TRUE(wait_log(state.path(), kHolding, 1, kBootMs)) << console_log(state.path());
  EXPECT_TRUE(steps_in_order(console_log(state.path())));
  EXPECT_NE(console_log(state.path()).find(kTraceText), std::string::npos) << "the trace line on the debug console";

  Pty pty(json_string(img.command("uart 1 info"), "host"));
  ASSERT_TRUE(pty.ok());
  ASSERT_NE(pty.command("AT+CMEE=1\r").find("OK"), std::string::npos);
  EXPECT_TRUE(run_list_shows(pty, "#M2MRUN: \"m2mapp.bin\",1,0,2"));

  // Stop: the run flag is cleared and the application ends.
  EXPECT_NE(pty.command("AT#M2MRUN=0,\"m2mapp.bin\"\r").find("OK"), std::string::npos);
  EXPECT_TRUE(run_list_shows(pty, "#M2MRUN: \"m2mapp.bin\",0,0,4"));
  const size_t stopped_at = console_log(state.path()).size();

  // Start again: it runs through its steps once more from the beginning.
  EXPECT_NE(pty.command("AT#M2MRUN=1,\"m2mapp.bin\"\r").find("OK"), std::string::npos);
  ASSERT_TRUE(wait_log(state.path(), kHolding, 2, kBootMs)) << console_log(state.path());
  EXPECT_TRUE(steps_in_order(console_log(state.path()), stopped_at));
  EXPECT_EQ(count_of(console_log(state.path()), "MODULE m2mapp.bin: m2mapp: started"), 2u);
  EXPECT_TRUE(run_list_shows(pty, "#M2MRUN: \"m2mapp.bin\",1,0,2"));

  // Shutdown with the application running is orderly.
  EXPECT_EQ(console_log(state.path()).find("ERR_FATAL"), std::string::npos) << console_log(state.path());
  img.command("shutdown");
  EXPECT_EQ(img.wait_exit(kBootMs), 0) << console_log(state.path());
}

}  // namespace
