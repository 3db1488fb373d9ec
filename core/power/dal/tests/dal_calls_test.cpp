// The call routines through local and remote handles, the register field
// write and the USB core bits over a register model, and the transfer
// buffer iterators.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <utility>

#include "dal_calls.h"
#include "hw/hw.h"

namespace {

// Every slot records what it was called with and answers its slot number.
struct Seen {
  uint32_t slot = 0xFFFF;
  uintptr_t h = 0, a = 0, b = 0, c = 0;
} g_seen;

template <uint32_t N>
int32_t op(uintptr_t h, uintptr_t a, uintptr_t b, uintptr_t c) {
  g_seen = {N, h, a, b, c};
  return (int32_t)N;
}

template <uint32_t... I>
constexpr std::array<DalOp, sizeof...(I)> table(std::integer_sequence<uint32_t, I...>) {
  return {op<I>...};
}
const auto kTable = table(std::make_integer_sequence<uint32_t, 32>{});

TEST(DalCalls, LocalHandlesCallTheirSlotAndRemoteOnesTheProxysForwarding) {
  alignas(8) DalDeviceHandle local{DAL_DEVICE_HANDLE_ID, kTable.data(), nullptr};
  alignas(8) DalDeviceHandle proxy{DAL_DEVICE_HANDLE_ID, kTable.data(), nullptr};
  const uintptr_t l = reinterpret_cast<uintptr_t>(&local);
  const uintptr_t p = reinterpret_cast<uintptr_t>(&proxy);
  const uintptr_t r = p | DAL_REMOTE_BIT;
  uint32_t out = 0;
  const uintptr_t out_addr = reinterpret_cast<uintptr_t>(&out);
  // What each call reached: the slot, then the words it passed on.
  struct Row {
    const char *what;
    std::function<int32_t()> call;
    uint32_t slot;
    uintptr_t h, a, b;
  };
  const Row rows[] = {
      {"op 9 local", [&] { return dal_call_op9(l, 5, 6); }, 9, l, 5, 6},
      {"op 9 remote: slot 10 with 9 and the proxy", [&] { return dal_call_op9(r, 5, 6); }, 10, 9, p, 5},
      {"op 16 remote: slot 11", [&] { return dal_call_op16(r, 7, &out); }, 11, 16, p, 7},
      {"op 16 local", [&] { return dal_call_op16(l, 7, &out); }, 16, l, 7, out_addr},
      {"op 17 remote", [&] { return dal_call_op17(r, 1, 0); }, 10, 17, p, 1},
      {"op 27 local", [&] { return dal_call_op27(l, 3, 0x1234); }, 27, l, 3, 0x1234},
      {"op 4 remote: the proxy's own slot 4", [&] { return dal_call_op4(r, 1); }, 4, p, 1, 0},
      {"op 9 plain: the handle as given", [&] { return dal_call_op9_plain(l, 2, 3); }, 9, l, 2, 3},
      {"device op 10", [&] { return dal_device_op10(l, 8); }, 10, l, 8, 0},
      {"device op 9", [&] { return dal_device_op9(l, 8); }, 9, l, 8, 0},
      {"device op 9, two words", [&] { return dal_device_op9_2(l, 8, 9); }, 9, l, 8, 9},
  };
  for (const Row &row : rows) {
    EXPECT_EQ(row.call(), (int32_t)row.slot) << row.what;
    EXPECT_EQ(g_seen.slot, row.slot) << row.what;
    EXPECT_EQ(g_seen.h, row.h) << row.what;
    EXPECT_EQ(g_seen.a, row.a) << row.what;
    EXPECT_EQ(g_seen.b, row.b) << row.what;
  }
  dal_call_op16(r, 7, &out);
  EXPECT_EQ(g_seen.c, out_addr) << "the result address is the forwarded operation's second word";
  EXPECT_EQ(dal_max_i32(-3, -7), -3);
  EXPECT_EQ(dal_max_i32(4, 9), 9);
}

// A page of registers behind the register API.
constexpr uint32_t kBase = 0x0A000000;
uint32_t g_regs[64];
uint32_t reg_read(void *, uint32_t off) { return g_regs[off / 4]; }
void reg_write(void *, uint32_t off, uint32_t v) { g_regs[off / 4] = v; }

TEST(DalRegisters, FieldWritesClearWhatTheRegisterMaskLeavesOutAndUsbBitsFollowTheCoreTable) {
  static bool mapped = hw_mmio_add(kBase, sizeof g_regs, reg_read, reg_write, nullptr) == 0;
  ASSERT_TRUE(mapped);
  g_regs[1] = 0xFFFC0000u;
  hw_reg_field_write(kBase, "TRIVO_CONFIG", "NO_INPUT", 1, 4, 0x3FFFF, 0x80, 7);
  EXPECT_EQ(g_regs[1], 0x00000080u);
  g_regs[1] = 0x0000FFFFu;
  hw_reg_field_write(kBase, "R", "F", 0x3, 4, 0xFFFFFFFFu, 0x30, 4);
  EXPECT_EQ(g_regs[1], 0x0000FFFFu);
  hw_reg_field_write(kBase, "R", "F", 0x0, 4, 0xFFFFFFFFu, 0x30, 4);
  EXPECT_EQ(g_regs[1], 0x0000FFCFu);

  static const usb_core_entry cores[] = {{0, 0, {}}, {1, kBase + 0x80, {}}};
  usb_core_table_set(cores, 2);
  g_regs[32 + 2] = 0x10;
  usb_core_reg_set_bits(1, 8, 0x3);
  EXPECT_EQ(g_regs[34], 0x13u);
  usb_core_reg_clear_bits(1, 8, 0x11);
  EXPECT_EQ(g_regs[34], 0x02u);
  EXPECT_EQ(usb_core_reg_read(1, 8, 0xF0), 0x0u);
  EXPECT_EQ(usb_core_reg_read(1, 8, 0x0F), 0x2u);
  usb_core_reg_set_bits(5, 8, 0x3);  // no such core: nothing
  EXPECT_EQ(usb_core_reg_read(5, 8, 0xFFFFFFFFu), 0u);
  usb_core_table_set(nullptr, 0);
}

TEST(XferIter, WordsAndBytesWalkTheBuffersAndTheEndsAreReported) {
  uint8_t six[6] = {1, 2, 3, 4, 5, 6};
  const xfer_addr_pair a6{reinterpret_cast<uintptr_t>(six), 0x1000};
  const xfer_buf_desc tx1[] = {{&a6, 6}};
  xfer_iter it;
  xfer_iter_init(&it, nullptr, 0, tx1, 1);
  EXPECT_EQ(it.in_use, 1u);
  uint32_t w = 0;
  EXPECT_EQ(it.ops.get_tx_word(&it, &w), XFER_TX_FULL);
  EXPECT_EQ(w, 0x04030201u);
  EXPECT_EQ(it.ops.get_tx_word(&it, &w), XFER_TX_PART);
  EXPECT_EQ(w, 0x0605u);
  EXPECT_EQ(it.ops.get_tx_word(&it, &w), XFER_TX_NONE);
  uintptr_t v = 1;
  EXPECT_EQ(it.ops.next_tx(&it), XFER_NO_MORE);
  EXPECT_EQ(it.ops.tx_virt(&it, &v), XFER_NO_MORE);
  EXPECT_EQ(it.ops.tx_left(&it), 0u);

  // Words cross buffers; an odd last byte comes as a part word, not lost.
  uint8_t three[3] = {7, 8, 9}, two[2] = {10, 11};
  const xfer_addr_pair a3{reinterpret_cast<uintptr_t>(three), 0x2000}, a2{reinterpret_cast<uintptr_t>(two), 0x3000};
  const xfer_buf_desc tx2[] = {{&a3, 3}, {&a2, 2}};
  xfer_iter_init(&it, nullptr, 0, tx2, 2);
  EXPECT_EQ(it.ops.get_tx_word(&it, &w), XFER_TX_FULL);
  EXPECT_EQ(w, 0x0A090807u);
  EXPECT_EQ(it.ops.tx_phys(&it, &v), XFER_LOADED);
  EXPECT_EQ(v, 0x3001u);
  EXPECT_EQ(it.ops.tx_left(&it), 1u);
  EXPECT_EQ(it.ops.get_tx_word(&it, &w), XFER_TX_PART);
  EXPECT_EQ(w, 11u);

  // The receive side: words into two buffers, then no room.
  uint8_t r1[5] = {}, r2[2] = {};
  const xfer_addr_pair b1{reinterpret_cast<uintptr_t>(r1), 0x4000}, b2{reinterpret_cast<uintptr_t>(r2), 0x5000};
  const xfer_buf_desc rx[] = {{&b1, 5}, {&b2, 2}};
  xfer_iter_init(&it, rx, 2, nullptr, 0);
  EXPECT_EQ(it.ops.put_rx_word(&it, 0x44332211u), XFER_RX_FULL);
  EXPECT_EQ(it.ops.put_rx_word(&it, 0x77665544u), XFER_RX_PART);  // 1 + 2 bytes fit
  EXPECT_EQ(it.ops.put_rx_byte(&it, 0x99), XFER_RX_NONE);
  const uint8_t want1[5] = {0x11, 0x22, 0x33, 0x44, 0x44};
  EXPECT_EQ(0, std::memcmp(r1, want1, 5));
  EXPECT_EQ(r2[0], 0x55);
  EXPECT_EQ(r2[1], 0x66);
  EXPECT_EQ(it.ops.rx_left(&it), 0u);
  uint8_t b = 0;
  EXPECT_EQ(it.ops.get_tx_byte(&it, &b), XFER_TX_NONE);  // no send side
  EXPECT_EQ(it.ops.get_tx_byte(&it, nullptr), XFER_TX_NONE);
}

}  // namespace
