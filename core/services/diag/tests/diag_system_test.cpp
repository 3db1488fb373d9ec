// End to end: the real appsimage process, driven through its diagnostic
// port by the host tool (tools/diag/diag_tool.py --json).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "boot_and_type.h"
#include "diag.h"
#include "diag_tool.h"
#include "fsput_tool.h"
#include "host_pty.h"
#include "image_process.h"
#include "temp_dir.h"

namespace {

using testsupport::diag_port;

// Runs the tool (with the message database) and returns its JSON lines.
std::vector<std::string> tool(const std::string &port, const std::string &args) {
  return testsupport::diag_tool(port, args, std::string("--db ") + DIAG_MSGDB_PATH);
}

size_t count(const std::vector<std::string> &lines, const std::string &text) {
  size_t n = 0;
  for (const auto &l : lines) n += l.find(text) != std::string::npos;
  return n;
}

class DiagSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = diag_port(img_);
    ASSERT_FALSE(port_.empty()) << img_.console_log();
  }
  testsupport::ImageProcess img_;
  std::string port_;
};

TEST_F(DiagSystem, VersionEchoAndBadCommand) {
  auto v = tool(port_, "version");
  EXPECT_EQ(count(v, "\"kind\": \"version\""), 1u);
  EXPECT_EQ(count(v, "APPSIMG"), 1u);
  // The service's own echo command (subsystem 18, code 40).
  auto e = tool(port_, "subsys 18 40 a1b2c3");
  ASSERT_EQ(count(e, "\"kind\": \"subsys\""), 1u);
  EXPECT_EQ(count(e, "a1b2c300\""), 1u);  // the echoed bytes and the closing 0
  // Unknown command: error 19 echoing the request.
  auto b = tool(port_, "raw f1020304");
  EXPECT_EQ(count(b, "\"code\": 19, \"error\": \"bad command\", \"echo\": \"f1020304\""), 1u);
}

// A program on the diagnostic port's TCP end ("127.0.0.1:PORT"): its socket,
// -1 when it cannot connect.
int connect_port(const std::string &port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(port.c_str() + port.rfind(':') + 1)));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// What arrives within ms, or up to the first frame's end when until_frame.
std::string read_for(int fd, int ms, bool until_frame) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    if (until_frame && got.find('\x7e') != std::string::npos) break;
  }
  return got;
}

// A program that leaves at once after its answer: the next one, connected
// straight after, gets nothing it did not ask for (the answer was not sent
// to it a second time).
TEST_F(DiagSystem, AnAnswerGoesOnlyToTheProgramThatAsked) {
  const uint8_t version = 0x00;
  uint8_t req[8];
  const uint32_t n = diag_hdlc_encode(&version, 1, req, sizeof req);
  ASSERT_GT(n, 0u);
  for (int round = 0; round < 10; round++) {
    const int asker = connect_port(port_);
    ASSERT_GE(asker, 0);
    ASSERT_EQ(write(asker, req, n), static_cast<ssize_t>(n));
    const std::string answer = read_for(asker, 10000, true);
    close(asker);
    ASSERT_FALSE(answer.empty()) << "round " << round;
    const int next = connect_port(port_);
    ASSERT_GE(next, 0);
    EXPECT_EQ(read_for(next, 300, false).size(), 0u) << "round " << round;
    close(next);
  }
}

TEST_F(DiagSystem, MasksStartAndStopTheStress) {
  // With every mask off the stress test answers but its messages stay home.
  auto quiet = tool(port_, "--msg-mask 0 stress 1 20 1 0.5");
  EXPECT_EQ(count(quiet, "\"kind\": \"subsys\""), 1u);
  EXPECT_EQ(count(quiet, "\"form\": \"hashed\""), 0u);
  // Masks on: every message arrives, resolved through the database.
  auto loud = tool(port_, "--msg-mask 0x1f stress 1 20 1 1.0");
  EXPECT_EQ(count(loud, "\"text\": \"stress: iter "), 20u);
  EXPECT_EQ(count(loud, "\"file\": \"diagdiag.cpp\""), 20u);
  EXPECT_EQ(count(loud, "db_mismatch"), 0u);
  // Masks do not outlive the tool's connection: a new tool starts quiet.
  auto off = tool(port_, "stress 1 20 1 0.5");
  EXPECT_EQ(count(off, "\"form\": \"hashed\""), 0u);
}

TEST_F(DiagSystem, HeaderFramingAndRegistrationReport) {
  // After the HDLC-disable command both directions use header frames; the
  // echo carries the two bytes HDLC would have escaped.
  auto h = tool(port_, "--no-hdlc subsys 18 40 7e7d");
  ASSERT_EQ(count(h, "\"cmd\": 536, \"data\": \"0100\""), 1u);
  EXPECT_EQ(count(h, "7e7d00\""), 1u);
  // The registration report of the local tables: an immediate answer with
  // the set, the table count and a delayed-response id, then the report
  // under the same id with response count 1.
  auto r = tool(port_, "--linger 0.5 raw 8012060201");
  ASSERT_EQ(count(r, "\"kind\": \"subsys_v2\""), 2u);
  EXPECT_EQ(count(r, "\"rsp_cnt\": 0, \"data\": \"01"), 1u);
  EXPECT_EQ(count(r, "\"rsp_cnt\": 1"), 1u);
  // Its own row (0x206, 0x206) is in the report.
  EXPECT_EQ(count(r, "0602060"), 1u);
  // Another set value is a bad command, another length a bad length.
  EXPECT_EQ(count(tool(port_, "raw 8012060202"), "\"code\": 19"), 1u);
  EXPECT_EQ(count(tool(port_, "raw 80120602"), "\"code\": 21"), 1u);
}

// Lines holding every one of the texts.
size_t count_all(const std::vector<std::string> &lines, std::initializer_list<std::string> texts) {
  size_t n = 0;
  for (const auto &l : lines) {
    bool all = true;
    for (const auto &t : texts) all = all && l.find(t) != std::string::npos;
    n += all;
  }
  return n;
}

// The transport and buffering commands: each request and what it answers,
// the refused values keeping what is in force.
TEST_F(DiagSystem, TransportAndBufferingCommandsAnswerAndRefuse) {
  const struct {
    const char *args, *answer;
  } rows[] = {
      {"ctrl txbuf", "\"cmd\": 85, \"data\": \"00400000\""},
      {"ctrl preset", "\"cmd\": 525, \"data\": \"01\""},
      {"ctrl alarm 0 9", "\"cmd\": 534, \"data\": \"0509\""},  // raised to at least 5
      {"ctrl drain", "\"cmd\": 93, \"data\": \"\""},
      {"buffer mode", "\"op\": 1, \"value\": 0"},
      {"buffer mode 3", "\"op\": 0, \"value\": 0"},   // refused: streaming stays
      {"buffer hiwm 95", "\"op\": 2, \"value\": 95"},  // refused: the old value
      {"buffer hiwm 94", "\"op\": 2, \"value\": 94"},
      {"buffer lowm 94", "\"op\": 4, \"value\": 0"},   // not below the high mark
      {"buffer stats", "\"op\": 8, \"usage\": 0, \"staged\": 0"},
      {"buffer dropped", "\"op\": 7, \"dropped_bytes\": 0"},
      {"raw 4b120502" "0a00", "\"error\": \"bad parameters\""},
      {"raw 4b120502" "00", "\"error\": \"bad length\""},
      {"raw 80121502" "0000", "\"error\": \"bad parameters\""},  // a series of 0
  };
  for (const auto &r : rows) EXPECT_EQ(count(tool(port_, r.args), r.answer), 1u) << r.args;
  // A series: the answer numbered 0x8000, then 0x8001 and the count last.
  auto s = tool(port_, "--linger 1 ctrl series 3");
  EXPECT_EQ(count_all(s, {"\"cmd\": 533", "\"rsp_cnt\": 32768"}), 1u);
  EXPECT_EQ(count_all(s, {"\"cmd\": 533", "\"rsp_cnt\": 32769"}), 1u);
  EXPECT_EQ(count_all(s, {"\"cmd\": 533", "\"rsp_cnt\": 32770"}), 1u);
  EXPECT_EQ(count_all(s, {"\"cmd\": 533", "\"rsp_cnt\": 3,"}), 1u);
}

TEST_F(DiagSystem, EventMasksFilterById) {
  // Reporting on, then a mask of 488 ids with only 487 set: event 486 stays
  // home, 487 goes out, and ids above the mask's length keep their bits
  // (the stress tasks' completion event 0x6D8). Events leave in packets at
  // the latest on the 1 s stale timer, so the tool keeps reading for 3 s.
  auto e = tool(port_, "--pre 'events on' --pre 'events mask 487' stress 17,18 3 1 3.0");
  EXPECT_EQ(count(e, "\"kind\": \"event\", \"id\": 487,"), 3u);
  EXPECT_EQ(count(e, "\"id\": 486,"), 0u);
  EXPECT_EQ(count(e, "\"id\": 1752,"), 2u);
  // The event mask as the device holds it: with reporting off every bit is
  // 0, so only the two set ones show.
  auto g = tool(port_, "--pre 'events off' --pre 'events mask 5 9' events get");
  EXPECT_EQ(count(g, "\"code\": 129, \"id_count\": 3235, \"bytes\": 405, \"enabled\": 2, \"ids\": [5, 9]"), 1u);
  // By preset (subsystem 18 command 0x60): get answers the stored id and
  // byte counts and the stored bytes.
  auto p = tool(port_, "--pre 'events off' --pre 'events mask 5 9' subsys 18 0x60 020101");
  EXPECT_EQ(count(p, "\"cmd\": 96, \"data\": \"02010100a30c2002"), 1u);
  // Set all off by preset 1 switches reporting off: no stress event at all.
  auto off = tool(port_, "--pre 'events on' --pre 'subsys 18 0x60 02030100' stress 17 3 1 0.5");
  EXPECT_EQ(count(off, "\"cmd\": 96, \"data\": \"0203010000\""), 1u);
  EXPECT_EQ(count(off, "\"kind\": \"event\""), 0u);
  // Selector 3 is a bad parameter, a set without mask bytes a bad length.
  EXPECT_EQ(count(tool(port_, "subsys 18 0x60 030101"), "\"code\": 20"), 1u);
  EXPECT_EQ(count(tool(port_, "subsys 18 0x60 010201000300"), "\"code\": 21"), 1u);
}

TEST_F(DiagSystem, EventReportsBatchWithShortTimes) {
  // Twenty bare events and twenty with 12-byte payloads (length byte
  // present): several to a report, the later ones with short times.
  auto e = tool(port_, "--pre 'events on' stress 17,18 20 1 2.5");
  EXPECT_EQ(count(e, "\"kind\": \"event\", \"id\": 486, \"payload\": \"\""), 20u);
  EXPECT_EQ(count_all(e, {"\"id\": 487,", "000000140000"}), 20u);  // ..., uid 0, count 20
  EXPECT_GE(count(e, "\"short_time\": true"), 20u);
  EXPECT_EQ(count(e, "malformed"), 0u);
}

TEST_F(DiagSystem, ExtendedStressTypes) {
  const std::string on = "--msg-mask 0x1f --pre 'events on' --pre 'logs on 1 352' ";
  // Extended hashed messages and extended logs: one task per type.
  auto a = tool(port_, on + "stress 47,48,49,50,51,52,53,54,55,56,57,58,64,65 1 1 2.0");
  EXPECT_EQ(count_all(a, {"\"form\": \"hashed\"", "\"ext_id\": 10"}), 6u);
  EXPECT_EQ(count(a, "\"text\": \"stress ext: no args\""), 1u);
  EXPECT_EQ(count(a, "\"text\": \"stress ext: 1 5 1 1 5 6 7 8 9\""), 1u);  // nine arguments
  EXPECT_EQ(count_all(a, {"\"kind\": \"log\"", "\"code\": \"0x115f\"", "\"ext_id\": 10"}), 8u);
  EXPECT_EQ(count_all(a, {"\"length\": 6156", "\"ext_id\": 10"}), 1u);
  EXPECT_EQ(count(a, "<unknown key"), 0u);
  // Extended formatted messages and events, the field-built logs, and type
  // 14, whose message now resolves through the database.
  auto b = tool(port_, on + "stress 66,67,68,69,70,72,73,14 1 1 2.0");
  EXPECT_EQ(count_all(b, {"\"text\": \"MSG_SPRINTF_6_EXT Iter 1 uid 0 num_iter 1 4 5 \"", "\"ext_id\": 10"}), 1u);
  EXPECT_EQ(count_all(b, {"MSG_SPRINTF_8_EXT Iter 1 uid 2", "\"ext_id\": 10"}), 1u);
  EXPECT_EQ(count_all(b, {"\"id\": 486,", "\"ext_id\": 10"}), 1u);
  EXPECT_EQ(count_all(b, {"\"id\": 487, \"payload\": \"010000000400000001000000\"", "\"ext_id\": 10"}), 1u);
  EXPECT_EQ(count_all(b, {"\"length\": 76", "\"ext_id\": 10"}), 1u);
  EXPECT_EQ(count(b, "\"length\": 76"), 2u);
  EXPECT_EQ(count_all(b, {"\"text\": \"stress ret: iter 1 uid 7 num_iter 1\"", "\"file\": \"diagdiag.cpp\""}), 1u);
}

// ---- truncated requests ------------------------------------------------------
// Every registered request code with its shortest well-formed request. Cut at
// every length below that, each must get an error response; the table must
// hold every code the registration report lists, so a new code without a
// row fails here.
struct Shortest {
  const char *key;   // "plain 7d" / "subsys 18 6" / "v2 18 518"
  std::string hex;   // the shortest complete request
};

std::string le16(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02x%02x", v & 0xFF, (v >> 8) & 0xFF);
  return b;
}
std::string subsys_key(const char *kind, unsigned subsys, unsigned code) {
  return std::string(kind) + " " + std::to_string(subsys) + " " + std::to_string(code);
}

std::vector<std::pair<std::string, std::string>> shortest_requests() {
  std::vector<std::pair<std::string, std::string>> rows = {
      {"plain 0", "00"},
      {"plain 125", "7d01"},                               // ranges
      {"plain 125", "7d02" "0100" "0000"},                 // build masks of one range
      {"plain 125", "7d03" "0100" "0000"},                 // runtime masks of one range
      {"plain 125", "7d04" "0000" "0000" "0000" "1f000000"},  // set one
      {"plain 125", "7d05" "0000" "1f000000"},             // set all
      {"plain 31", "1f0300"},                              // legacy level
      {subsys_key("subsys", 18, 0x61), "4b126100" "0101"},  // ranges
      {subsys_key("subsys", 18, 0x61), "4b126100" "0203" "0000" "0000"},  // runtime masks
      {subsys_key("subsys", 18, 0x61), "4b126100" "010401" "0000" "0000" "1f000000"},  // set one
      {subsys_key("subsys", 18, 0x61), "4b126100" "010501" "1f000000"},  // set all
      {subsys_key("subsys", 18, 0x62), "4b126200" "01010100"},  // log ranges
      {subsys_key("subsys", 18, 0x207), "4b120702" "01"},  // event mask of preset 1
      {subsys_key("subsys", 18, 0x208), "4b120802" "0000" "0000" "01"},
      {subsys_key("subsys", 18, 0x20A), "4b120a02"},
      {"plain 115", "73000000" "03000000" "01000000" "08000000" "ff"},
      {"plain 96", "6001"},
      {"plain 129", "81"},
      {"plain 130", "82000000" "0800" "ff"},
      {subsys_key("subsys", 18, 96), "4b126000" "020101"},  // preset get
      {subsys_key("subsys", 18, 96), "4b126000" "020201" "0800" "ff"},  // preset set
      {subsys_key("subsys", 18, 6), "4b120600" "01000000" "01000000" "01000000" "00000000" "00000000"},
      {subsys_key("subsys", 18, 40), "4b122800"},
      {subsys_key("subsys", 18, 524), "4b120c02" "01"},
      {subsys_key("subsys", 18, 536), "4b121802" "00"},
      {subsys_key("subsys", 18, 526), "4b120e02" "00000000" "00000000" "00000000"},
      {subsys_key("v2", 18, 518), "80120602" "01"},
      // The transport and buffering commands.
      {subsys_key("subsys", 18, 0x55), "4b125500"},
      {subsys_key("subsys", 18, 0x5D), "4b125d00"},
      {subsys_key("subsys", 18, 0x5E), "4b125e00" "00000000"},
      {subsys_key("subsys", 18, 0x5F), "4b125f00" "00000000"},
      {subsys_key("subsys", 18, 0x205), "4b120502" "0100"},
      {subsys_key("subsys", 18, 0x20D), "4b120d02"},
      {subsys_key("subsys", 18, 0x216), "4b121602" "0a0a"},
      {subsys_key("v2", 18, 0x215), "80121502" "0100"},
  };
  for (unsigned c : {43, 44, 45, 46, 47, 48, 49, 50, 51, 70, 71, 72, 512, 513, 514, 515, 516, 535})
    rows.push_back({subsys_key("subsys", 18, c), "4b12" + le16(c)});
  // The named logs' reader (subsystem 77): each code with the fields it needs.
  const std::pair<unsigned, const char *> ulog_rows[] = {
      {0x100, ""}, {0x101, "41"}, {0x102, "01000000"}, {0x103, "0100000000010000"}, {0x104, "00000000"},
      {0x105, "0100000000000000"}, {0x106, "0100000000000000"}, {0x107, "01000000"}, {0x108, ""},
      {0x109, "01000000"}, {0x10A, "0100000001"}, {0x10B, "0100000001"}, {0x10C, "0100000000000000"},
      {0x10D, "0100000000000000"}, {0x10E, ""}};
  for (const auto &[c, fields] : ulog_rows) rows.push_back({subsys_key("subsys", 77, c), "4b4d" + le16(c) + fields});
  // The USB stack's health commands (subsystem 75).
  for (const auto &[c, fields] : {std::pair<unsigned, const char *>{2258, "01000000"}, {2260, ""}, {2261, "00"},
                                  {2262, ""}})
    rows.push_back({subsys_key("subsys", 75, c), "4b4b" + le16(c) + fields});
  // Trace (subsystem 90): each code with the fewest bytes after the header.
  const std::pair<unsigned, unsigned> trace90[] = {
      {0x100, 0}, {0x101, 1}, {0x102, 1}, {0x103, 1}, {0x104, 1},  {0x105, 0},  {0x106, 1},  {0x107, 0},
      {0x108, 2}, {0x109, 0}, {0x10A, 0}, {0x10B, 5}, {0x10C, 10}, {0x10D, 4},  {0x131, 8},  {0x132, 4},
      {0x133, 4}, {0x134, 67}, {0x135, 67}, {0x136, 64}, {0x137, 65}, {0x138, 1}, {0x139, 66}, {0x146, 6},
      {0x147, 12}, {0x1FE, 4}};
  for (const auto &[c, n] : trace90) rows.push_back({subsys_key("subsys", 90, c), "4b5a" + le16(c) + std::string(2 * n, '0')});
  rows.push_back({subsys_key("subsys", 90, 0x10E), "4b5a" + le16(0x10E) + "01000000"});
  rows.push_back({subsys_key("subsys", 90, 0x10F), "4b5a" + le16(0x10F) + "0100000000000000"});
  rows.push_back({subsys_key("subsys", 90, 0x130), "4b5a" + le16(0x130) + "0100000000"});
  rows.push_back({subsys_key("subsys", 90, 0x1FF), "4b5a" + le16(0x1FF) + "0100"});
  // The file system's subsystem 62: {code, shortest length}; zero bytes
  // make empty paths. Command 89: its free-space query.
  const std::pair<unsigned, unsigned> fs62[] = {
      {0, 44},  {1, 4},   {2, 13},  {3, 8},   {4, 16},  {5, 13},  {6, 5},   {7, 5},   {8, 5},   {9, 7},
      {10, 5},  {11, 5},  {12, 12}, {13, 8},  {14, 5},  {15, 5},  {16, 5},  {17, 8},  {18, 7},  {19, 5},
      {20, 6},  {21, 4},  {26, 14}, {27, 13}, {29, 13}, {30, 13}, {31, 31}, {32, 4},  {33, 4},  {34, 13},
      {35, 13}, {36, 9},  {37, 7},  {38, 16}, {39, 15}, {40, 11}, {41, 14}, {42, 7},  {43, 7},  {44, 7},
      {45, 7},  {46, 10}, {47, 7},  {48, 7},  {49, 11}, {50, 15}, {51, 18}, {52, 22}, {53, 7},  {57, 8},
      {58, 7}};
  for (const auto &[c, n] : fs62) rows.push_back({subsys_key("subsys", 62, c), "4b3e" + le16(c) + std::string(2 * (n - 4), '0')});
  rows.push_back({"plain 89", "590c"});
  // The debug-tool commands (subsystem 37, emergency download 101) and the
  // mode command 0x29: their headers alone are whole requests.
  for (unsigned c : {0x1003u, 0x100Bu, 0x100Du, 0x100Eu}) rows.push_back({subsys_key("subsys", 37, c), "4b25" + le16(c)});
  rows.push_back({subsys_key("subsys", 101, 0x1001), "4b65" + le16(0x1001)});
  // The log mask commands beside 0x73.
  rows.push_back({"plain 15", "0f00000000"});
  rows.push_back({"plain 93", "5d0000"});
  rows.push_back({"plain 120", "780000"});
  rows.push_back({subsys_key("subsys", 18, 0x209), "4b12" + le16(0x209) + "0100000001"});
  rows.push_back({subsys_key("subsys", 18, 0x20B), "4b12" + le16(0x20B)});
  // Subsystem 50 (time, delayed-response wraps): headers alone.
  for (unsigned c = 0; c <= 3; c++) rows.push_back({subsys_key("subsys", 50, c), "4b32" + le16(c)});
  rows.push_back({"plain 41", "290200"});
  // The version, build and chip commands, and the image-version table.
  rows.push_back({"plain 58", "3a"});
  rows.push_back({"plain 124", "7c"});
  rows.push_back({subsys_key("subsys", 50, 6), "4b32" + le16(6)});
  rows.push_back({subsys_key("subsys", 99, 0), "4b63" + le16(0) + "00"});
  return rows;
}

// The codes of the registration report (set 1, every local table).
std::vector<std::string> registered_codes(const std::string &port) {
  std::vector<std::string> keys;
  for (const auto &l : tool(port, "--linger 0.5 raw 8012060201")) {
    if (l.find("\"rsp_cnt\": 1") == std::string::npos) continue;
    const std::string k = "\"data\": \"";
    const size_t at = l.find(k) + k.size();
    const std::string hex = l.substr(at, l.find('"', at) - at);
    std::vector<unsigned> w;
    for (size_t i = 0; i + 4 <= hex.size(); i += 4)
      w.push_back(std::stoul(hex.substr(i + 2, 2) + hex.substr(i, 2), nullptr, 16));
    for (size_t i = 0; i + 4 <= w.size();) {
      const unsigned cmd = w[i], subsys = w[i + 1], count = w[i + 3];
      i += 4;
      for (unsigned r = 0; r < count && i + 2 <= w.size(); r++, i += 2)
        for (unsigned c = w[i]; c <= w[i + 1]; c++)
          keys.push_back(cmd == 0xFF && subsys == 0xFF ? "plain " + std::to_string(c)
                                                       : subsys_key(cmd == 0x80 ? "v2" : "subsys", subsys, c));
    }
  }
  return keys;
}

TEST_F(DiagSystem, EveryRequestCodeTruncatedAnswersAnErrorAndTheImageServes) {
  const auto rows = shortest_requests();
  const auto codes = registered_codes(port_);
  ASSERT_GT(codes.size(), 20u);
  for (const auto &c : codes) {
    bool have = false;
    for (const auto &r : rows) have = have || r.first == c;
    EXPECT_TRUE(have) << "no shortest request for the registered code " << c;
  }
  // All truncations through one connection, then a version request.
  std::string args;
  size_t sent = 0;
  for (const auto &r : rows)
    for (size_t n = 2; n < r.second.size(); n += 2) {
      args += " --pre 'raw " + r.second.substr(0, n) + "'";
      sent++;
    }
  auto out = tool(port_, args + " version");
  std::string others;
  for (const auto &l : out)
    if (l.find("\"kind\": \"error\"") == std::string::npos) others += l;
  EXPECT_EQ(count(out, "\"kind\": \"error\""), sent) << others;
  EXPECT_EQ(count(out, "\"kind\": \"timeout\""), 0u);
  EXPECT_EQ(count(out, "\"kind\": \"version\""), 1u);
  EXPECT_NE(img_.command("status").find("\"ok\":true"), std::string::npos);
}

// Lengths computed from a request are checked without wrapping: an item
// count near 2^32 is refused, as are more items than an equipment has.
TEST_F(DiagSystem, LogConfigItemCountsThatWouldWrapAreRefused) {
  for (const char *items : {"f9ffffff", "ffffffff", "01100000"}) {
    auto r = tool(port_, std::string("raw 73000000" "03000000" "00000000") + items + "ffffffffff");
    EXPECT_EQ(count(r, "\"code\": 20"), 1u) << items;
  }
  EXPECT_EQ(count(tool(port_, "version"), "\"kind\": \"version\""), 1u);
}

// A stress task that asks for INT32_MAX iterations at the highest priority
// it can name runs bounded and below the AT path: AT, the control socket and
// the diagnostic port keep answering while it floods.
TEST_F(DiagSystem, StressAtTopPriorityAndEndlessIterationsStarvesNothing) {
  const std::string info = img_.command("uart 1 info");
  testsupport::HostPty pty(testsupport::json_string(info, "host"));
  ASSERT_TRUE(pty.ok());
  ASSERT_TRUE(testsupport::at_ready(pty));
  // One task: type 1, raise_priority 1 with offset -224 (priority 2 once),
  // iterations 0x7fffffff, no sleeps.
  auto r = tool(port_, "--linger 0 raw 4b120600" "01000000" "0101" "20ff" "ffffff7f" "00000000" "00000000");
  EXPECT_EQ(count(r, "\"kind\": \"subsys\""), 1u);
  for (int i = 0; i < 3; i++) {
    EXPECT_NE(pty.command("AT\r").find("OK"), std::string::npos) << pty.got();
    EXPECT_NE(img_.command("status").find("\"ok\":true"), std::string::npos);
  }
  EXPECT_EQ(count(tool(port_, "version"), "\"kind\": \"version\""), 1u);
  EXPECT_NE(img_.command("shutdown").find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(img_.wait_exit(60000), 0);
}

// The port's host side as a pseudo-terminal: the same tool, opened by path.
// The choice lives in the environment the images inherit, for this case's
// image only.
class DiagSystemPty : public ::testing::Test {
 protected:
  void SetUp() override { setenv("APPSIMAGE_DIAG_PORT", "pty", 1); }
  void TearDown() override { unsetenv("APPSIMAGE_DIAG_PORT"); }
};

TEST_F(DiagSystemPty, VersionOverPty) {
  testsupport::ImageProcess img;
  const std::string path = diag_port(img, "hw: diag port pty ");
  ASSERT_FALSE(path.empty()) << img.console_log();
  auto v = tool(path, "version");
  EXPECT_EQ(count(v, "\"kind\": \"version\""), 1u);
  // A second opener after the first went away is served too.
  auto e = tool(path, "subsys 18 40 0102");
  EXPECT_EQ(count(e, "010200\""), 1u);
}

// The version information, the extended build id and the chip
// identification answer from the chip's identification registers, which
// the board lays down from its settings: the default chip, and one the
// model table does not know (mobile model 0). The image-version table comes
// from shared memory with this processor's row in it.
TEST(DiagSystemVersion, VersionBuildAndChipCommandsAnswerFromTheChip) {
  const struct {
    const char *board_ini;  // "" the defaults
    const char *hw_id, *build_id, *chip;
  } cases[] = {
      {"", "\"hw_id\": \"0x0170\"", "\"hw_version\": \"0x1702\", \"model\": 4072, \"build\": \"\"",
       "\"data\": \"020000002200000000001720\""},
      {"chip_id=99\nhw_version=0x30123000\n", "\"hw_id\": \"0x0123\"", "\"hw_version\": \"0x1233\", \"model\": 0,",
       "\"data\": \"020000006300000000301230\""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.board_ini);
    testsupport::TempDir tmp("diagver_");
    ASSERT_FALSE(tmp.path().empty());
    const std::string state = tmp.path() + "/state";
    ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
    testsupport::write_host(state + "/board.ini", c.board_ini);
    testsupport::ImageProcess img({"--state", state});
    // The console file is the named state folder's.
    const std::string key = "hw: diag port tcp ";
    std::string port;
    for (int i = 0; i < 200 && port.empty(); i++) {
      const std::string text = testsupport::read_host(state + "/console.log");
      const size_t at = text.find(key), end = at == std::string::npos ? at : text.find('\n', at);
      if (end != std::string::npos) port = text.substr(at + key.size(), end - at - key.size());
      else std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(port.empty()) << testsupport::read_host(state + "/console.log");
    const auto v = tool(port, "raw 00");
    EXPECT_EQ(count_all(v, {"\"kind\": \"version\"", "\"ver_dir\": \"APPSIMG\"", "\"model\": 255", c.hw_id}), 1u);
    EXPECT_EQ(count_all(tool(port, "raw 7c"), {"\"kind\": \"build_id\", \"version\": 1", c.build_id}), 1u);
    EXPECT_EQ(count_all(tool(port, "raw 4b320600"), {"\"subsys\": 50, \"cmd\": 6", c.chip}), 1u);
    EXPECT_EQ(count(tool(port, "raw 4b32060000"), "\"error\": \"bad length\""), 1u);
    // Row 10 of the table ("10:" and the image's version) is within its first 2,048 bytes.
    const auto t = tool(port, "raw 4b63000000");
    EXPECT_EQ(count_all(t, {"\"subsys\": 99, \"cmd\": 0, \"data\": \"0008", "31303a"}), 1u);
    EXPECT_NE(img.command("shutdown").find("\"ok\":true"), std::string::npos);
    EXPECT_EQ(0, img.wait_exit(30000));
  }
}

}  // namespace
