// The USB/IP server against the real USB stack on the controller model,
// driven from outside by our USB/IP client (tests/support/usbip_client.py)
// and by the system's own usbip tool when it is installed. The client runs
// as a child process while the test's thread serves the firmware's
// interrupt and plays the function: whatever reaches its bulk OUT pipe goes
// back on its bulk IN pipe.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "host_command.h"
#include "stack_on_model.h"
#include "usbhost/usbip_server.h"

namespace {

// Each case stands for a boot: the boot resets run before it.
using UsbipServer = ktest::BootTest;

constexpr uint32_t kEchoBytes = 16384;

// The function's echo: one OUT request; its data goes back as one IN
// request, after which the OUT request is queued again. Completions run in
// pump, under the stack lock the test holds.
struct Echo {
  request_t *rx = nullptr, *tx = nullptr;
  bool busy = false;  // a request of the echo is with the stack
  uint64_t bytes = 0;
};
Echo g_echo;

void echo_rx_done(request_t *r);
void echo_tx_done(request_t *) { g_echo.busy = false; }
void echo_rx_done(request_t *r) {
  core_t *core = core_get_by_idx(0);
  if (r->status != REQUEST_COMPLETED || r->bytes_transferred == 0) {
    g_echo.busy = false;  // cancelled (a halt cleared, an unplug): queued again by the loop
    return;
  }
  std::memcpy(g_echo.tx->buffer, r->buffer, r->bytes_transferred);
  g_echo.tx->transfer_size = r->bytes_transferred;
  g_echo.tx->status = REQUEST_IDLE;  // a finished request is the function's to queue again
  g_echo.bytes += r->bytes_transferred;
  if (core_send_data(core, &g_pipes[0], g_echo.tx) != 0) g_echo.busy = false;
}
void echo_arm() {
  // Bulk IN completions are harvested, as a function driver harvests them.
  if (g_echo.busy && g_fn.enables > g_fn.disables) core_handle_tx_completion(core_get_by_idx(0), &g_pipes[0]);
  if (g_echo.busy || g_fn.enables <= g_fn.disables) return;  // the function is not configured
  g_echo.rx->transfer_size = kEchoBytes;
  g_echo.rx->status = REQUEST_IDLE;
  g_echo.rx->complete = echo_rx_done;
  g_echo.tx->complete = echo_tx_done;
  g_echo.busy = core_read_data(core_get_by_idx(0), &g_pipes[1], g_echo.rx) == 0;
}

// The firmware's VBUS routine, which this fixture leaves out: a rise of the
// host's VBUS restarts the core and lets the device back on the bus, as the
// connect notification does.
void follow_vbus() {
  static int was = 1;
  hw_usb_dcd_info i;
  hw_usb_dcd_get_info(&i);
  if (i.vbus && !was) {
    core_disable_by_idx(0);
    EXPECT_EQ(core_enable_by_idx(0), 0);
    core_allow_enumeration(0);
  }
  was = i.vbus;
}

// One round of everything the test's thread plays, the server's included.
void serve_round(usbhost::UsbipServer &server) {
  server.service([] {
    pump();
    follow_vbus();
    return true;
  });
  pump();
  follow_vbus();
  echo_arm();
}

// Runs a host command on its own thread while the test's thread serves the
// server's rounds and the device; its output and exit status, or "timed out" after limit_s.
std::string serve_while(usbhost::UsbipServer &server, const std::string &cmd, int &status, int limit_s = 120) {
  std::atomic<bool> done{false};
  std::string out;
  int st = -1;
  std::thread t([&] {
    out = testsupport::run_host(cmd + " 2>&1", &st);
    done = true;
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
  while (!done && std::chrono::steady_clock::now() < end) {
    serve_round(server);
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  if (!done) {
    // The client is stuck: its socket closes with the server, which ends it.
    t.detach();
    status = -1;
    return "timed out: " + cmd;
  }
  t.join();
  status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// The stack on the model, the echo, and the server on a free port, its
// rounds run from the test's thread.
struct Served {
  std::unique_ptr<usbhost::UsbipServer> server;
  std::string announced;
  bool ok = false;
};
Served serve() {
  Served s;
  start_on_the_model();
  if (::testing::Test::HasFatalFailure()) return s;
  g_echo = Echo{};
  g_echo.rx = core_request_alloc(kEchoBytes, nullptr);
  g_echo.tx = core_request_alloc(kEchoBytes, nullptr);
  usbhost::UsbipServer::Options o;
  o.port = 0;
  o.announce = [&s](const std::string &l) { s.announced = l; };
  s.server = std::make_unique<usbhost::UsbipServer>(o);
  std::string err;
  s.ok = s.server->listen_only(err);
  EXPECT_TRUE(s.ok) << err;
  return s;
}

bool has(const std::string &s, const std::string &part) { return s.find(part) != std::string::npos; }

void run_client_tables() {
  Served s = serve();
  ASSERT_TRUE(s.ok);
  const std::string port = std::to_string(s.server->port());
  EXPECT_EQ(s.announced, "hw: usb usbip 127.0.0.1:" + port + " busid 1-1");
  int status = -1;
  const std::string out = serve_while(*s.server,
                                      std::string("/usr/bin/python3 ") + USBIP_CLIENT_PY + " --port " + port +
                                          " tables --profile fixture --serial 0a1b2c3d --echo",
                                      status);
  EXPECT_EQ(status, 0) << out << "\nserver log: " << s.server->log_json();
  EXPECT_TRUE(has(out, "ok: ")) << out;
  EXPECT_GE(g_echo.bytes, 1u << 20);
  // The last client has gone: an unplug, nothing left pending.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::string info;
  while (std::chrono::steady_clock::now() < end && !has(info = s.server->info_json(), "\"imported\":false"))
    serve_round(*s.server);
  EXPECT_TRUE(has(info, "\"vbus\":false")) << info;
  EXPECT_TRUE(has(info, "\"urbs_pending\":0")) << info;
  EXPECT_TRUE(has(s.server->log_json(), "bad header")) << s.server->log_json();
  s.server->stop();
  core_request_free(g_echo.rx);
  core_request_free(g_echo.tx);
}

// The client's tables: list and import, the descriptors and strings, the
// remote wake-up feature, the requests that stall, bulk echo, UNLINK of a
// pending IN, CLEAR_FEATURE(HALT) during a bulk IN, a 1 MiB bulk OUT, the
// URB queue's bound, a second IMPORT, a bad and a truncated header, a
// client killed with URBs pending; after each the device answers.
TEST_F(UsbipServer, ClientTablesOnTheStack) {
  ASSERT_EQ(ktest::run_in_kernel([] { run_client_tables(); }), 0);
}

// The system's own USB/IP tool lists the device: bus id 1-1, its ids and
// its function's class triple.
TEST_F(UsbipServer, ListedByTheSystemTool) {
  ASSERT_EQ(access("/usr/sbin/usbip", X_OK), 0) << "no /usr/sbin/usbip (scripts/deps installs Debian's usbip)";
  ASSERT_EQ(ktest::run_in_kernel([] {
              Served s = serve();
              ASSERT_TRUE(s.ok);
              int status = -1;
              const std::string out = serve_while(
                  *s.server, "/usr/sbin/usbip --tcp-port " + std::to_string(s.server->port()) + " list -r 127.0.0.1", status);
              EXPECT_EQ(status, 0) << out;
              char ids[16];
              std::snprintf(ids, sizeof ids, "%04x:%04x", kVendor, kProduct);
              for (const std::string part : {std::string("1-1"), std::string(ids), std::string("ff/ff/30")})
                EXPECT_TRUE(has(out, part)) << part << " in " << out;
              s.server->stop();
              core_request_free(g_echo.rx);
              core_request_free(g_echo.tx);
            }),
            0);
}

}  // namespace
