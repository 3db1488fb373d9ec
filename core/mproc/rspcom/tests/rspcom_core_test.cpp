// The remote transport's core over a transport that records what it is
// given: framing, escapes and checksums both ways, the acknowledgements,
// the error path and the connection gate.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel_harness.h"
#include "rspcom.h"

namespace {

std::string g_wire;                 // what the core sent, in order
std::vector<std::string> g_packets;  // what the client received
rspcom_xport_handle *g_x = nullptr;
rspcom_xport_callbacks g_cbs{};
rspcom_client_handle *g_client = nullptr;

int send_three(void *, const uint8_t *a, uint32_t la, const uint8_t *b, uint32_t lb, const uint8_t *c, uint32_t lc) {
  g_wire.append(reinterpret_cast<const char *>(a), la);
  g_wire.append(reinterpret_cast<const char *>(b), lb);
  g_wire.append(reinterpret_cast<const char *>(c), lc);
  return 0;
}
int send_one(void *, const uint8_t *p, uint32_t n) {
  g_wire.append(reinterpret_cast<const char *>(p), n);
  return 0;
}
void on_rx(rspcom_client_handle *, void *, const uint8_t *p, uint32_t n) {
  g_packets.emplace_back(reinterpret_cast<const char *>(p), n);
}

void setup() {
  rspcom_init();
  static const rspcom_xport_ops ops = {send_three, send_one};
  ASSERT_EQ(rspcom_xport_register("test", nullptr, &ops, &g_x, &g_cbs), RSPCOM_OK);
  rspcom_client_cfg cfg{};
  cfg.name = "kernel_module";
  cfg.rx_cb = on_rx;
  cfg.rx_buf_size = 64;
  ASSERT_EQ(rspcom_client_register(&cfg, &g_client), RSPCOM_OK);
}

void feed(const std::string &bytes) {
  g_cbs.receive(g_x, reinterpret_cast<const uint8_t *>(bytes.data()), (uint32_t)bytes.size());
}

TEST(RspcomCore, FramingEscapesAndAcknowledgements) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    setup();
    // Disconnected: bytes are dropped without a reply.
    feed("$?#3f");
    EXPECT_TRUE(g_packets.empty());
    EXPECT_EQ(g_wire, "");
    g_cbs.conn_state(g_x, 1);

    feed("$?#3f");
    ASSERT_EQ(g_packets.size(), 1u);
    EXPECT_EQ(g_packets[0], "?");
    // The reply carries the packet's '+'; a packet of the target's own
    // (no packet to answer) carries none.
    const uint8_t ok[] = {'O', 'K'};
    EXPECT_EQ(rspcom_send_packet(g_client, ok, 2), RSPCOM_OK);
    EXPECT_EQ(g_wire, "+$OK#9a");
    g_wire.clear();
    EXPECT_EQ(rspcom_send_packet(g_client, ok, 2), RSPCOM_OK);
    EXPECT_EQ(g_wire, "$OK#9a");
    g_wire.clear();

    // A reserved byte goes as 0x7D and the byte XOR 0x20, counted so.
    const uint8_t hash[] = {'a', '#'};
    EXPECT_EQ(rspcom_send_packet(g_client, hash, 2), RSPCOM_OK);
    const unsigned sum = ('a' + 0x7D + 0x03) & 0xFF;
    char t[4];
    std::snprintf(t, sizeof t, "#%02x", sum);
    EXPECT_EQ(g_wire, std::string("$a}\x03") + t);
    g_wire.clear();

    // Binary packets decode their escapes; others keep the bytes.
    std::string x = "X0,1:}\x0a";
    unsigned xs = 0;
    for (unsigned char c : x) xs += c;
    std::snprintf(t, sizeof t, "#%02x", xs & 0xFF);
    feed("$" + x + t);
    ASSERT_EQ(g_packets.size(), 2u);
    EXPECT_EQ(g_packets[1], "X0,1:*");
    // A packet whose answer comes later is acknowledged at once, once.
    EXPECT_EQ(rspcom_send_ack(g_client), 0);
    EXPECT_EQ(g_wire, "+");
    EXPECT_EQ(rspcom_send_ack(g_client), 0);
    EXPECT_EQ(g_wire, "+");
    g_wire.clear();

    // Errors: '-', nothing delivered, the rest of the bytes dropped.
    const struct {
      const char *what;
      std::string bytes;
    } bad[] = {
        {"wrong checksum", "$?#00$?#3f"},
        {"stray byte", "x$?#3f"},
        {"longer than the client takes", "$" + std::string(80, 'm') + "#00"},
    };
    for (const auto &b : bad) {
      feed(b.bytes);
      EXPECT_EQ(g_packets.size(), 2u) << b.what;
      EXPECT_EQ(g_wire, "-") << b.what;
      g_wire.clear();
    }
    // Acknowledgements from the debugger are only logged.
    feed("+-");
    EXPECT_EQ(g_wire, "");

    // No-acknowledgement mode: neither '+' nor '-'.
    EXPECT_EQ(rspcom_client_config(g_client, 7), RSPCOM_EREFUSED);
    EXPECT_EQ(rspcom_client_config(g_client, RSPCOM_CFG_NO_ACK), RSPCOM_OK);
    feed("$?#00");
    feed("$?#3f");
    EXPECT_EQ(rspcom_send_packet(g_client, ok, 2), RSPCOM_OK);
    EXPECT_EQ(g_wire, "$OK#9a");

    // One transport and one client only.
    static const rspcom_xport_ops ops = {send_three, send_one};
    rspcom_xport_handle *x2 = nullptr;
    rspcom_xport_callbacks cb2{};
    EXPECT_EQ(rspcom_xport_register("other", nullptr, &ops, &x2, &cb2), RSPCOM_EREFUSED);
    rspcom_client_cfg cfg{};
    cfg.name = "other";
    cfg.rx_cb = on_rx;
    rspcom_client_handle *c2 = nullptr;
    EXPECT_EQ(rspcom_client_register(&cfg, &c2), RSPCOM_EREFUSED);
    EXPECT_EQ(rspcom_send_packet(nullptr, ok, 2), RSPCOM_EARG);
  }));
}

}  // namespace
