// The router's headers and control messages against fixed bytes: both ends
// use this codec, so only fixed arrays show an encoding fault that both
// would share.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ipc_router_wire.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct HeaderCase {
  const char *what;
  ipc_router_header_type h;
  Bytes bytes;
};

TEST(IpcRouterWire, HeadersOfEachVersionEncodeToKnownBytesAndBack) {
  const HeaderCase cases[] = {
      {"v1 data",
       {IPC_ROUTER_VERSION_1, IPC_ROUTER_MSG_DATA, 2, 0x4001, 1, 7, 0, 0x4000},
       {1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0x01, 0x40, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x40, 0, 0}},
      {"v3 data",
       {IPC_ROUTER_VERSION_3, IPC_ROUTER_MSG_DATA, 2, 0x4001, 1, 0x0102, 0, 0x4000},
       {3, 1, 1, 0, 0x02, 0x01, 0, 0, 2, 0, 0x01, 0x40, 0, 0, 0x00, 0x40}},
      {"v3 resume, no confirm",
       {IPC_ROUTER_VERSION_3, IPC_ROUTER_MSG_RESUME_TX, 0, 0x4002, 0, 20, 2, 0x4001},
       {3, 7, 0, 0, 20, 0, 0, 0, 0, 0, 0x02, 0x40, 2, 0, 0x01, 0x40}},
      {"v3 to a name past 16 bits",
       {IPC_ROUTER_VERSION_3, IPC_ROUTER_MSG_DATA_TO_NAME, 2, 0x4001, 0, 4, 0x12345, 0x10002},
       {3, 8, 0, 3, 4, 0, 0, 0, 2, 0, 0x01, 0x40, 0xFF, 0xFF, 0xFF, 0xFF,
        3, 8, 0, 0, 0x45, 0x23, 0x01, 0, 0x02, 0x00, 0x01, 0x00}},
  };
  for (const HeaderCase &c : cases) {
    uint8_t out[IPC_ROUTER_MAX_HEADER_SIZE] = {};
    ASSERT_EQ(c.bytes.size(), ipc_router_wire_header_size(&c.h)) << c.what;
    ASSERT_EQ(c.bytes.size(), ipc_router_wire_encode_header(&c.h, out)) << c.what;
    EXPECT_EQ(0, std::memcmp(c.bytes.data(), out, c.bytes.size())) << c.what;
    ipc_router_header_type back{};
    uint32_t used = 0;
    ASSERT_EQ(IPC_ROUTER_WIRE_OK, ipc_router_wire_decode_header(c.bytes.data(), c.bytes.size(), &back, &used))
        << c.what;
    EXPECT_EQ(c.bytes.size(), used) << c.what;
    EXPECT_EQ(c.h.type, back.type) << c.what;
    EXPECT_EQ(c.h.size, back.size) << c.what;
    EXPECT_EQ(c.h.src_node, back.src_node) << c.what;
    EXPECT_EQ(c.h.src_port, back.src_port) << c.what;
    EXPECT_EQ(c.h.dst_node, back.dst_node) << c.what;
    EXPECT_EQ(c.h.dst_port, back.dst_port) << c.what;
    EXPECT_EQ(c.h.confirm_rx, back.confirm_rx) << c.what;
  }
}

TEST(IpcRouterWire, ShortOrForeignHeadersAreRefused) {
  const Bytes v3 = {3, 1, 0, 0, 0, 0, 0, 0, 2, 0, 1, 0, 0, 0, 0};  // one byte short
  const Bytes v2 = {2, 1, 0, 0, 0, 0, 0, 0, 2, 0, 1, 0, 0, 0, 0, 0};
  const Bytes zero_option = {3, 1, 0, 1, 0, 0, 0, 0, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  ipc_router_header_type h{};
  uint32_t used = 0;
  EXPECT_EQ(IPC_ROUTER_WIRE_SHORT, ipc_router_wire_decode_header(v3.data(), v3.size(), &h, &used));
  EXPECT_EQ(IPC_ROUTER_WIRE_BAD_VERSION, ipc_router_wire_decode_header(v2.data(), v2.size(), &h, &used));
  EXPECT_EQ(IPC_ROUTER_WIRE_MALFORMED,
            ipc_router_wire_decode_header(zero_option.data(), zero_option.size(), &h, &used));
}

TEST(IpcRouterWire, HelloCarriesItsChecksumAndAControlMessageItsWords) {
  const uint8_t hello[IPC_ROUTER_CONTROL_MSG_SIZE] = {2, 0, 0, 0, 0xE3, 0x1E, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  uint8_t out[IPC_ROUTER_CONTROL_MSG_SIZE];
  ipc_router_hello_build(out);
  EXPECT_EQ(0, std::memcmp(hello, out, sizeof hello));
  EXPECT_TRUE(ipc_router_hello_intact(hello));
  uint8_t flipped[IPC_ROUTER_CONTROL_MSG_SIZE];
  std::memcpy(flipped, hello, sizeof hello);
  flipped[8] ^= 0x04;
  EXPECT_FALSE(ipc_router_hello_intact(flipped));

  const uint8_t new_server[IPC_ROUTER_CONTROL_MSG_SIZE] = {4, 0, 0, 0, 2, 0, 0, 0, 0x01, 0x01, 0, 0,
                                                           0, 0, 0, 0, 0x00, 0x40, 0, 0};
  ipc_router_control_encode(out, IPC_ROUTER_MSG_NEW_SERVER, 2, 0x0101, 0, 0x4000);
  EXPECT_EQ(0, std::memcmp(new_server, out, sizeof new_server));
}

}  // namespace
