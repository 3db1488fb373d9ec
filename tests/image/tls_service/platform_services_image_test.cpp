// The operations kept with the secure-socket service, in the booted image:
// entry points and convenience operations over objects and connections,
// send buffers, receive filters, socket sets, signals and hexadecimal
// text, as tables of cases.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "in_process_image.h"
#include "net_filter.h"
#include "pkt_buf.h"
#include "plix_socket.h"
#include "plix_ssl.h"
#include "plix_ssl_services.h"

namespace {

// Two readings of hexadecimal text are compared: the byte conversion refuses a text with a bad or
// missing digit, while the number reading gives whatever came before the first character it cannot
// use.
TEST(SslPlatformServices, HexadecimalText) {
  struct Bytes {
    const char *text;
    // Counts bytes to produce, not characters: 3 takes the six digits of "00ff7A".
    size_t n;
    int32_t rc;
    // Built with an explicit length where bytes are expected, because a string made from a plain
    // literal would end at the leading zero byte.
    std::string bytes;
  } bytes[] = {
      {"00ff7A", 3, 0, std::string("\x00\xff\x7a", 3)},
      {"0aFg", 2, -1, ""},   // 'g' is no digit
      {"abc", 2, -1, ""},    // the text ends inside the second byte
      {"", 0, 0, ""},
  };
  for (const Bytes &k : bytes) {
    SCOPED_TRACE(k.text);
    uint8_t out[8] = {};
    EXPECT_EQ(plix_ssl_hex_to_bytes(k.text, out, k.n), k.rc);
    if (k.rc == 0) {
      EXPECT_EQ(std::string(reinterpret_cast<char *>(out), k.n), k.bytes);
    }
  }
  struct Number {
    const char *text;
    uint32_t value;
  } numbers[] = {{"0x1f", 31}, {" \t1A", 26}, {"12g4", 0x12}, {"ffxff", 0xff}, {"x", 0}, {"-1", 0}, {"", 0}};
  // Leading blanks and a "0x" are passed over, so " \t1A" is 1 * 16 + 10 = 26, and "12g4" stops at
  // the g with 0x12. Nothing readable gives 0, so a caller cannot tell bad text from a real zero.
  for (const Number &k : numbers) EXPECT_EQ(plix_ssl_hex_number(k.text), k.value) << k.text;
  for (char c : std::string("09afAF")) EXPECT_TRUE(plix_ssl_hex_digit(c)) << c;
  // Mostly the direct neighbours of the digit ranges in ASCII: '/' and ':' enclose 0-9, '@' and
  // 'G' enclose A-F, '`' and 'g' enclose a-f. A range check that is off by one fails here.
  for (char c : std::string("gG/:@` ")) {
    EXPECT_FALSE(plix_ssl_hex_digit(c)) << c;
    EXPECT_EQ(plix_ssl_hex_value(c), -1) << c;
  }
  EXPECT_EQ(plix_ssl_hex_value('b'), 11);
  EXPECT_EQ(plix_ssl_hex_value('F'), 15);
}

// The steps share state: svc.psk, stored first, is loaded by both connection objects, and the
// socket made for them also serves the set checks before it is closed. A failed ASSERT leaves just
// the lambda, skipping the later clean-up.
TEST(SslPlatformServices, ObjectsConnectionsBuffersFiltersSetsAndSignals) {
  EXPECT_EQ(0, testsupport::run_in_process_image([] {
    // Entry points: storing needs data; deleting removes the file.
    const uint8_t table[] = {0xB7, 0x00, 0x00, 0x01, 0x00, 0x02, 'i', 'd', 0x00, 0x02, 0x01, 0x02};
    EXPECT_EQ(SSL_cert_store_data("svc.psk", SSL_CERT_TYPE_PSK, nullptr, 0), -2);
    // A valid pointer does not make up for a zero length.
    EXPECT_EQ(SSL_cert_store_data("svc.psk", SSL_CERT_TYPE_PSK, table, 0), -2);
    EXPECT_EQ(SSL_cert_store_data("svc.psk", SSL_CERT_TYPE_PSK, table, sizeof table), 0);
    EXPECT_EQ(SSL_cert_store_data("gone.psk", SSL_CERT_TYPE_PSK, table, sizeof table), 0);
    EXPECT_EQ(SSL_cert_delete("gone.psk", SSL_CERT_TYPE_PSK), 0);
    EXPECT_EQ(Is_SSL_cert_file_exist("gone.psk", SSL_CERT_TYPE_PSK), -1);

    // Objects with a certificate, and their owner.
    struct ObjCase {
      const char *name;
      uint32_t role;
      // Role 2 does without a name, but a name that is given must exist in the store; role 1 is
      // refused with a null or an empty name.
      int32_t rc;
    } objs[] = {{nullptr, 3, -1}, {nullptr, 1, -1}, {"", 1, -1}, {"missing", 2, -1}, {nullptr, 2, 0}};
    for (const ObjCase &k : objs) {
      SCOPED_TRACE(testing::Message() << (k.name ? k.name : "(none)") << " role " << k.role);
      uint32_t h = 0;
      EXPECT_EQ(plix_ssl_obj_with_cert(&h, k.name, k.role), k.rc);
      if (k.rc == 0) {
        uint32_t id = 0;
        void *module = nullptr;
        // Fills in the owner's id, which the two ownership checks below depend on.
        EXPECT_EQ(plix_ssl_check_caller(0, h, &id, &module), 0);
        EXPECT_EQ(plix_ssl_obj_owned_by(h, id), 1);
        EXPECT_EQ(plix_ssl_obj_owned_by(h, id + 1), 0);
        EXPECT_EQ(plix_ssl_check_caller(0, h + 1, &id, &module), -1) << "no such object";
        EXPECT_EQ(plix_Net_SSL_Obj_Free(h), 0);
      }
    }

    // Connections on a socket: a failed attach or handshake leaves none.
    const uint32_t obj = plix_Net_SSL_Obj_New(PLIX_SSL_ROLE_CLIENT);
    ASSERT_EQ(SSL_cert_load(obj, SSL_CERT_TYPE_PSK, "svc.psk"), 0);
    uint32_t con = 0;
    EXPECT_EQ(plix_ssl_con_on_socket(obj, 12345, &con), -1) << "no such socket";
    const int32_t s = plix_socket(PLIX_AF_INET, PLIX_SOCK_STREAM, 0);
    // The failed handshake must undo the connection but leave the socket open, since the same
    // socket is attached again below.
    EXPECT_EQ(plix_ssl_connect_socket(obj, s, &con), -1) << "an unconnected socket";
    EXPECT_EQ(plix_Net_SSL_Obj_Free(obj), 0) << "no connection was left on the object";
    EXPECT_EQ(plix_ssl_accept_check(0x1234), -1);
    const uint32_t obj2 = plix_Net_SSL_Obj_New(PLIX_SSL_ROLE_CLIENT);
    ASSERT_EQ(SSL_cert_load(obj2, SSL_CERT_TYPE_PSK, "svc.psk"), 0);
    // Attaching needs an existing socket, not a connected one.
    ASSERT_EQ(plix_ssl_con_on_socket(obj2, s, &con), 0);
    EXPECT_EQ(plix_ssl_con_socket(con), s);
    EXPECT_EQ(plix_Net_SSL_Shutdown(con), 0);
    EXPECT_EQ(plix_Net_SSL_Obj_Free(obj2), 0);

    // Socket sets.
    plix_fd_set_t set;
    EXPECT_EQ(plix_ssl_fd_zero(nullptr), -1);
    EXPECT_EQ(plix_ssl_fd_add(s, nullptr), -1);
    // The set starts uninitialised, so it has to be cleared before the first membership test.
    EXPECT_EQ(plix_ssl_fd_zero(&set), 0);
    EXPECT_EQ(plix_ssl_fd_test(s, &set), 0);
    EXPECT_EQ(plix_ssl_fd_add(s, &set), 0);
    EXPECT_NE(plix_ssl_fd_test(s, &set), 0);
    EXPECT_EQ(plix_ssl_fd_remove(s, &set), 0);
    EXPECT_EQ(plix_ssl_fd_test(s, &set), 0);
    EXPECT_EQ(plix_ssl_select(nullptr, 0), -1);
    plix_socketclose(s);

    // Send buffers: heap blocks keep to their size; packet buffers have
    // their head room; flags 3 give none.
    auto *heap = static_cast<uint8_t *>(plix_ssl_buf_alloc(10, 0));
    ASSERT_NE(heap, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(heap), 12), std::string(12, '\0')) << "zeroed, rounded to 4";
    // The limit is the rounded size, 12: 4 + 8 just fits, 10 + 4 = 14 does not, and offset 13 is
    // refused even with nothing to copy.
    struct Copy {
      uint32_t offset, len;
      int32_t rc;
    } copies[] = {{4, 8, 8}, {0, 12, 12}, {10, 4, -1}, {13, 0, -1}};
    const uint8_t data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    for (const Copy &k : copies)
      EXPECT_EQ(plix_ssl_buf_copy(heap, k.offset, data, k.len, 0), k.rc) << k.offset << "+" << k.len;
    EXPECT_EQ(plix_ssl_buf_copy(heap, 0, nullptr, 4, 0), -1);
    // The free gets the same flags as the allocation, here and for the packet buffer.
    plix_ssl_buf_free(heap, 0);
    EXPECT_EQ(plix_ssl_buf_alloc(100, PLIX_SSL_BUF_PACKET | PLIX_SSL_BUF_NONE), nullptr);
    auto *p = static_cast<pkt_buf *>(plix_ssl_buf_alloc(100, PLIX_SSL_BUF_PACKET));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->data - p->buffer, PLIX_SSL_BUF_HEADROOM);
    EXPECT_EQ(plix_ssl_buf_copy(p, 0, data, 16, PLIX_SSL_BUF_PACKET), 16);
    EXPECT_EQ(p->len, 16u);
    EXPECT_EQ(std::memcmp(p->data, data, 16), 0);
    EXPECT_EQ(plix_ssl_buf_copy(p, 0, data, 16, PLIX_SSL_BUF_PACKET | PLIX_SSL_BUF_NONE), -1);
    plix_ssl_buf_free(p, PLIX_SSL_BUF_PACKET);

    // Receive filters.
    auto req = [](uint32_t kind, uint32_t family, const char *text, uint16_t first = 0, uint16_t second = 0) {
      plix_ssl_filter_req r{};
      r.kind = kind;
      r.family = family;
      r.first = first;
      r.second = second;
      // Copies at most one byte less than the field holds; the zeroed record supplies the
      // terminator.
      std::strncpy(r.address, text, sizeof r.address - 1);
      return r;
    };
    // Refused rows each have one thing wrong: a malformed address, an unknown family or kind, or
    // IPv4 text under family 1. Accepted rows stay in force for the checks that follow.
    struct Filter {
      plix_ssl_filter_req r;
      int32_t rc;
    } filters[] = {
        {req(0, 0, "10.9.8.7"), 0},   {req(3, 0, "10.9.8.6"), 0},        {req(0, 1, "fd00::1"), 0},
        {req(1, 0, "", 5000, 2), 0},  {req(0, 0, "10.9.8.x"), -1},        {req(0, 2, "10.9.8.5"), -1},
        {req(2, 0, "10.9.8.5"), -1},  {req(0, 1, "10.9.8.5"), -1},
    };
    for (const Filter &k : filters)
      EXPECT_EQ(plix_ssl_filter_request(&k.r), k.rc) << k.r.kind << " " << k.r.family << " " << k.r.address;
    plix_ssl_filter_req reserved = req(0, 0, "10.9.8.4");
    // The rest of the request matches an accepted form, so the reserved field alone causes the
    // refusal.
    reserved.reserved1 = 1;
    EXPECT_EQ(plix_ssl_filter_request(&reserved), -1);
    const uint8_t allowed[4] = {10, 9, 8, 7}, denied[4] = {10, 9, 8, 6};
    EXPECT_EQ(filter_check_ipv4(allowed), 0);
    EXPECT_EQ(filter_check_ipv4(denied), -1);
    // The port request was 5000 with 2, so 5001 is the last port it covers.
    EXPECT_EQ(filter_check_port(5001), 0);
    const uint8_t v6[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(filter_check_ipv6(v6), 0);
    // Undoes the four accepted requests.
    remove_filter_ipv4(allowed);
    remove_filter_ipv4(denied);
    remove_filter_ipv6(v6);
    remove_filter_port(5000, 2);

    // Signals.
    zelt_signal_t sig;
    ASSERT_EQ(zelt_signal_init(&sig), 0);
    EXPECT_EQ(plix_ssl_signal_set(&sig, 5), 0);
    // The bits must be set before this wait, as no other thread here would set them. The wait does
    // not consume them: clearing 1 from 5 still leaves 4.
    EXPECT_EQ(plix_ssl_signal_wait_all(&sig, 5), 0) << "both bits are there";
    EXPECT_EQ(plix_ssl_signal_clear(&sig, 1), 0);
    EXPECT_EQ(zelt_signal_get(&sig), 4u);
    EXPECT_EQ(plix_ssl_signal_set(nullptr, 1), -1);
    zelt_signal_destroy(&sig);
  }));
}

}  // namespace
