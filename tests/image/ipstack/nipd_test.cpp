// Non-IP data sockets in the booted stack over a fake of the data-call
// layer's two calls: binding and its refusals, the send flag, sends handed
// to the call as one unit, and received units queued as records or dropped
// when the socket has no room.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipstack_fixture.h"
#include "net_nipd.h"
#include "plix_socket.h"

namespace {

using namespace ipstack_fixture;

struct FakeCall {
  struct Sent {
    uint32_t handle;
    std::string data;
    uint8_t flag;
  };
  std::vector<Sent> sent;
  int send_result = 0;
  int register_result = 0;
  nipd_data_cb cb = nullptr;
  void *user = nullptr;
};
FakeCall g_call;

const net_nipd_calls kCalls = {
    [](uint32_t handle, const uint8_t *data, uint32_t length, uint8_t flag) {
      g_call.sent.push_back({handle, std::string(reinterpret_cast<const char *>(data), length), flag});
      return g_call.send_result;
    },
    [](uint32_t, void *user, nipd_data_cb cb) {
      if (g_call.register_result == 0) {
        g_call.cb = cb;
        g_call.user = user;
      }
      return g_call.register_result;
    },
};

int setopt(int32_t h, int name, const void *value, int32_t length) {
  return plix_setsockopt(h, PLIX_SOL_SOCKET, name, value, length) == 0 ? 0 : plix_errno(h);
}
int send_text(int32_t h, const std::string &s) {
  return plix_send(h, s.data(), static_cast<int32_t>(s.size()), 0) >= 0 ? 0 : plix_errno(h);
}
void deliver(uint32_t handle, int event, const std::string &s) {
  const nipd_data d{reinterpret_cast<const uint8_t *>(s.data()), static_cast<uint32_t>(s.size())};
  g_call.cb(handle, g_call.user, event, &d);
}

TEST(Nipd, BindingSendsAndReceivedRecords) {
  g_call = FakeCall{};
  boot([] {
    net_nipd_calls_set(&kCalls);
    const int32_t a = plix_socket(11, 4, 254), b = plix_socket(11, 4, 254);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    EXPECT_EQ(send_text(a, "early"), 14);  // not bound to a call: no destination
    const uint32_t zero = 0, handle = 0x1234;
    const uint16_t half = 1;
    struct Case {
      const char *what;
      int32_t socket;
      int name;
      const void *value;
      int32_t length;
      int register_result;
      int err;
    };
    const uint8_t flag5 = 5;
    const Case cases[] = {
        {"handle 0", a, 0x10000, &zero, 4, 0, 11},
        {"two bytes", a, 0x10000, &half, 2, 0, 11},
        {"refused by the call", a, 0x10000, &handle, 4, -1, 23},
        {"bound", a, 0x10000, &handle, 4, 0, 0},
        {"another socket, same call", b, 0x10000, &handle, 4, 0, 28},
        {"flag of four bytes", a, 0x20000, &handle, 4, 0, 11},
        {"flag", a, 0x20000, &flag5, 1, 0, 0},
    };
    for (const Case &c : cases) {
      g_call.register_result = c.register_result;
      EXPECT_EQ(setopt(c.socket, c.name, c.value, c.length), c.err) << c.what;
    }
    ASSERT_NE(g_call.cb, nullptr);
    EXPECT_EQ(send_text(a, "hello"), 0);
    ASSERT_EQ(g_call.sent.size(), 1u);
    EXPECT_EQ(g_call.sent[0].handle, handle);
    EXPECT_EQ(g_call.sent[0].data, "hello");
    EXPECT_EQ(g_call.sent[0].flag, 5);
    g_call.send_result = -1;
    EXPECT_EQ(send_text(a, "refused"), 23);
    const std::string huge(nipd_max_len() + 1, 'x');
    EXPECT_EQ(send_text(a, huge), 12);

    // Units from the call are records; one the buffer has no room for, an
    // event other than data and a unit for another handle are dropped.
    deliver(handle, NIPD_EVENT_DATA, "abc");
    deliver(handle, 3, "not data");
    deliver(handle + 1, NIPD_EVENT_DATA, "other call");
    deliver(handle, NIPD_EVENT_DATA, std::string(20000, 'y'));
    deliver(handle, NIPD_EVENT_DATA, std::string(20000, 'z'));
    char buf[30000];
    plix_timeval tv{0, 300000};
    EXPECT_EQ(plix_setsockopt(a, PLIX_SOL_SOCKET, 0x1006, &tv, sizeof tv), 0);
    EXPECT_EQ(plix_recv(a, buf, sizeof buf, 0), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(plix_recv(a, buf, sizeof buf, 0), 20000);
    EXPECT_EQ(buf[0], 'y');
    EXPECT_LT(plix_recv(a, buf, sizeof buf, 0), 1);
    // After the close the call's late data finds no socket.
    EXPECT_EQ(plix_socketclose(a), 0);
    deliver(handle, NIPD_EVENT_DATA, "late");
    EXPECT_EQ(plix_socketclose(b), 0);
    net_nipd_calls_set(nullptr);
  });
}

}  // namespace
