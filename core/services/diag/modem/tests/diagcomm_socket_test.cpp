// The modem-side socket transport against a fake modem service made of
// plain router sockets on this node: the six-socket limit, the receive
// thread holding a record until its data is taken, and a command client
// opened only when its server is announced.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "diagcomm_socket.h"
#include "ipc_router.h"
#include "kernel_harness.h"

namespace {

constexpr uint32_t kBuf = 64;

void boot() {
  ipc_router_core_init(IPC_ROUTER_APPS_NODE);
  ipc_router_socket_init();
  diagcomm_io_socket_reset();
}

int32_t modem_socket() {
  const int32_t s = ipcr_socket(IPCR_AF, IPCR_SOCK_DGRAM, 0);
  EXPECT_GE(s, 0);
  return s;
}

int32_t send_to_name(int32_t s, uint32_t instance, const char *text) {
  uint8_t a[IPCR_ADDR_SIZE];
  ipcr_addr_name(a, DIAG_MODEM_SERVICE, instance);
  return ipcr_sendto(s, text, (uint32_t)std::strlen(text), 0, a, IPCR_ADDR_SIZE);
}

struct Seen {
  int ready = 0, opened = 0;
};
Seen g_seen;

TEST(DiagcommSocket, SeventhSocketRefusedCleanly) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    boot();
    diagcomm_io_conn c[DIAGCOMM_SOCKET_MAX + 1];
    for (uint32_t i = 0; i <= DIAGCOMM_SOCKET_MAX; i++) {
      diagcomm_io_socket_conn_init(&c[i], DIAGCOMM_CHANNEL_DATA, kBuf);
      c[i].instance = 10 + i;
    }
    for (uint32_t i = 0; i < DIAGCOMM_SOCKET_MAX; i++) ASSERT_EQ(DIAGCOMM_SOCKET_OK, diagcomm_io_socket_open(&c[i]));
    const uint32_t sockets = ipcr_socket_count();
    EXPECT_EQ(DIAGCOMM_SOCKET_FULL, diagcomm_io_socket_open(&c[DIAGCOMM_SOCKET_MAX]));
    EXPECT_EQ(sockets, ipcr_socket_count());
    EXPECT_EQ(0, c[DIAGCOMM_SOCKET_MAX].open);
    diagcomm_io_socket_close(&c[0]);
    EXPECT_EQ(sockets - 1, ipcr_socket_count());
    EXPECT_EQ(DIAGCOMM_SOCKET_OK, diagcomm_io_socket_open(&c[DIAGCOMM_SOCKET_MAX]));  // room again
    diagcomm_io_socket_close(&c[DIAGCOMM_SOCKET_MAX]);
    for (uint32_t i = 1; i < DIAGCOMM_SOCKET_MAX; i++) diagcomm_io_socket_close(&c[i]);
    EXPECT_EQ(0u, diagcomm_io_socket_count());
  }));
}

TEST(DiagcommSocket, ServerRecordHeldUntilTakenAndAnswersItsPeer) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    boot();
    g_seen = {};
    diagcomm_io_conn data;
    diagcomm_io_socket_conn_init(&data, DIAGCOMM_CHANNEL_DATA, kBuf);
    data.data_ready = [](diagcomm_io_conn *) { g_seen.ready++; };
    ASSERT_EQ(DIAGCOMM_SOCKET_OK, diagcomm_io_socket_open(&data));
    ASSERT_EQ(DIAGCOMM_SOCKET_OK, diagcomm_io_socket_start(&data));
    EXPECT_EQ(IPCR_ENOROUTE, diagcomm_io_socket_send(&data, "x", 1));  // nobody has spoken yet
    const int32_t modem = modem_socket();
    ASSERT_EQ(5, send_to_name(modem, DIAG_MODEM_INSTANCE_DATA, "first"));
    ASSERT_EQ(6, send_to_name(modem, DIAG_MODEM_INSTANCE_DATA, "second"));
    zelt_sleep(300);  // several poll rounds
    EXPECT_EQ(1, g_seen.ready);  // the second waits behind the first
    char got[kBuf] = {};
    ASSERT_EQ(5u, diagcomm_io_socket_take(&data, got, sizeof got));
    EXPECT_STREQ("first", got);
    zelt_sleep(300);
    EXPECT_EQ(2, g_seen.ready);
    std::memset(got, 0, sizeof got);
    ASSERT_EQ(6u, diagcomm_io_socket_take(&data, got, sizeof got));
    EXPECT_STREQ("second", got);
    // The server answers the last sender.
    ASSERT_EQ(3, diagcomm_io_socket_send(&data, "ack", 3));
    char back[8] = {};
    EXPECT_EQ(3, ipcr_recv(modem, back, sizeof back, IPCR_MSG_DONTWAIT));
    EXPECT_STREQ("ack", back);
    EXPECT_EQ(IPCR_EINVAL, diagcomm_io_socket_send(&data, "x", 0));
    diagcomm_io_socket_close(&data);
    ipcr_close(modem);
  }));
}

TEST(DiagcommSocket, CommandClientOpensWhenServerAnnouncedAndWaitsAgainWhenItLeaves) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    boot();
    g_seen = {};
    diagcomm_io_conn ctrl, cmd;
    diagcomm_io_socket_conn_init(&ctrl, DIAGCOMM_CHANNEL_CTRL, kBuf);
    diagcomm_io_socket_conn_init(&cmd, DIAGCOMM_CHANNEL_CMD, kBuf);
    cmd.opened = [](diagcomm_io_conn *) { g_seen.opened++; };
    ASSERT_EQ(DIAGCOMM_SOCKET_OK, diagcomm_io_socket_open(&ctrl));
    ASSERT_EQ(DIAGCOMM_SOCKET_OK, diagcomm_io_socket_start(&ctrl));
    EXPECT_EQ(DIAGCOMM_SOCKET_PENDING, diagcomm_io_socket_open(&cmd));  // returns at once
    EXPECT_EQ(0, cmd.open);
    const int32_t server = modem_socket();
    uint8_t name[IPCR_ADDR_SIZE];
    ipcr_addr_name(name, DIAG_MODEM_SERVICE, DIAG_MODEM_INSTANCE_CMD);
    ASSERT_EQ(0, ipcr_bind(server, name, IPCR_ADDR_SIZE));
    zelt_sleep(200);
    ASSERT_EQ(1, g_seen.opened);
    ASSERT_EQ(1, cmd.open);
    ASSERT_EQ(4, diagcomm_io_socket_send(&cmd, "\x4b\x13\x00\x00", 4));
    uint8_t req[8];
    EXPECT_EQ(4, ipcr_recv(server, req, sizeof req, IPCR_MSG_DONTWAIT));
    ipcr_close(server);
    zelt_sleep(200);
    EXPECT_EQ(0, cmd.open);
    EXPECT_EQ(IPCR_EBADF, diagcomm_io_socket_send(&cmd, "x", 1));
    // The service comes back: the record opens again.
    const int32_t again = modem_socket();
    ASSERT_EQ(0, ipcr_bind(again, name, IPCR_ADDR_SIZE));
    zelt_sleep(200);
    EXPECT_EQ(2, g_seen.opened);
    EXPECT_EQ(2u, diagcomm_io_socket_count());
    diagcomm_io_socket_close(&cmd);
    diagcomm_io_socket_close(&ctrl);
    ipcr_close(again);
  }));
}

}  // namespace
