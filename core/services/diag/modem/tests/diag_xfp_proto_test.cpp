// The file-programming protocol against a recording engine and a file
// store held in memory: every answered frame gives one status byte; frames
// may come cut across reads.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <initializer_list>
#include <vector>

#include "diag_xfp_proto.h"
#include "xfp_frames.h"

namespace {

using namespace xfp_frames;

std::vector<uint8_t> g_status;
std::vector<uint32_t> g_events;
std::vector<std::pair<uint32_t, Bytes>> g_records;  // offset, data of each piece
std::vector<std::string> g_logs;
std::map<std::string, std::string> g_files;
std::map<int, std::string> g_open;
int g_next_fd = 3;

struct Proto : ::testing::Test {
  void SetUp() override {
    g_status.clear(), g_events.clear(), g_records.clear(), g_logs.clear(), g_files.clear(), g_open.clear();
    static const xfp_io io = {
        [](uint8_t c) { g_status.push_back(c); },
        [](const uint8_t line[XFP_LOG_LINE_BYTES]) {
          g_logs.emplace_back(reinterpret_cast<const char *>(line), strnlen(reinterpret_cast<const char *>(line), 14));
        },
        [](uint32_t ev) {
          g_events.push_back(ev);
          uint16_t n = 0;
          const uint8_t *r = xfp_prog_record(&n);
          if (n) {
            const uint32_t off = r[8] | r[9] << 8 | r[10] << 16 | (uint32_t)r[11] << 24;
            g_records.push_back({off, Bytes(r + 12, r + n)});
            xfp_prog_record_consume();
          }
          g_status.push_back(0xA0);  // the engine's own answer
        },
    };
    static const xfp_file_ops ops = {
        [](const char *p, int *err) {
          if (!g_files.erase(p)) return *err = 1002, -1;
          return 0;
        },
        [](const char *p, int *err) {
          if (g_files.count(p)) return *err = 1006, -1;
          g_files[p] = "<dir>";
          return 0;
        },
        [](const char *p, int *) {
          g_open[g_next_fd] = p;
          g_files[p];
          return g_next_fd++;
        },
        [](int fd, const uint8_t *d, uint32_t n, int *) {
          g_files[g_open[fd]].append(reinterpret_cast<const char *>(d), n);
          return (int32_t)n;
        },
        [](int fd, int *) { return g_open.erase(fd) ? 0 : -1; },
        [](const char *, int *) { return 0; },
    };
    xfp_proto_setup(&io, &ops);
    xfp_process(0);
  }
  // Sends a frame in cuts of `cut` bytes; the status bytes it gave.
  Bytes send(const Bytes &f, size_t cut = 1 << 20) {
    const size_t before = g_status.size();
    for (size_t at = 0; at < f.size(); at += cut) {
      const size_t n = std::min(cut, f.size() - at);
      if (xfp_frame_append(f.data() + at, (uint32_t)n)) xfp_process(1);
    }
    return Bytes(g_status.begin() + (long)before, g_status.end());
  }
};


TEST_F(Proto, ResetOnlyFromIdleAndRefusedRequests) {
  EXPECT_EQ(g_status, Bytes{0xA0});
  xfp_process(0);
  EXPECT_EQ(xfp_state(), 1);
  xfp_process(5);
  EXPECT_EQ(g_status, (Bytes{0xA0, 0xB0, 0xB2}));
}

// A transfer of 10 words in chunks of 8: the first frame is 16 bytes with
// the header, the last the rest, then the checksum; pieces reach the engine
// at their offsets. Cut into 3-byte reads, the frames are put together.
TEST_F(Proto, ProgrammingTransferInChunksThenChecksum) {
  Bytes data(20);
  for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 7 + 1);
  const Bytes first = cat({prog_header(17, 10, 8), Bytes(data.begin(), data.begin() + 4)});
  EXPECT_EQ(send(first, 3), Bytes{0xA0});
  EXPECT_EQ(xfp_state(), 2);
  EXPECT_EQ(send(Bytes(data.begin() + 4, data.end()), 3), Bytes{0xA0});
  EXPECT_EQ(xfp_state(), 3);
  EXPECT_EQ(send(le32(xfp_word_sum(data.data(), 20))), Bytes{0xA0});
  EXPECT_EQ(g_events, (std::vector<uint32_t>{XFP_PROG_START, XFP_PROG_PIECE, XFP_PROG_GOOD_SUM}));
  ASSERT_EQ(g_records.size(), 2u);
  EXPECT_EQ(g_records[0], std::make_pair(0u, Bytes(data.begin(), data.begin() + 4)));
  EXPECT_EQ(g_records[1], std::make_pair(4u, Bytes(data.begin() + 4, data.end())));
  EXPECT_EQ(xfp_transfer_type(), 17u);
  EXPECT_EQ(xfp_state(), 1);

  // A wrong checksum is final: the engine hears of it, a reset is refused.
  send(cat({prog_header(16, 2, 8), {1, 2, 3, 4}}));
  EXPECT_EQ(xfp_state(), 3);
  send(le32(1));
  EXPECT_EQ(g_events.back(), (uint32_t)XFP_PROG_BAD_SUM);
  EXPECT_EQ(xfp_state(), 8);
  xfp_process(0);
  EXPECT_EQ(g_status.back(), 0xB0);
  EXPECT_EQ(send(six(0x4132)), Bytes{});  // ignored from now on
}

TEST_F(Proto, CommandErrorsAnswerTheirStatus) {
  const struct {
    Bytes frame;
    uint8_t status;
  } rows[] = {
      {cat({prog_header(15, 2, 8), {1, 2, 3, 4}}), 0xB7},
      {cat({prog_header(21, 2, 8), {1, 2, 3, 4}}), 0xB7},
      {cat({prog_header(16, 600, 512), Bytes(1012)}), 0xB8},
      {{0x99, 0x99, 0}, 0xB3},
      {six(0x4132, 3), 0xB5},
      {six(0x4199), 0xB4},
      {six(0x4132), 0xA0},
  };
  for (const auto &r : rows) EXPECT_EQ(send(r.frame), Bytes{r.status}) << (int)r.status;
  EXPECT_EQ(send(le16(4)), Bytes{0xA0});  // CMD_RESET goes to the engine
  EXPECT_EQ(g_events, (std::vector<uint32_t>{XFP_PROG_RESET}));
  EXPECT_EQ(send(six(0x4131)), Bytes{0xA0});
  EXPECT_EQ(xfp_sku_flag(), 1);
}

// File mode: a padded file written in one frame and one in chunks, a
// directory, deletes, and the path limits.
TEST_F(Proto, FileModeWritesPaddedFilesAndDeletes) {
  EXPECT_EQ(send(six(0x4330)), Bytes{0xA0});
  EXPECT_EQ(send(Bytes{'/', 'a'}), Bytes{0xA0});
  EXPECT_EQ(send(six(0x4333)), Bytes{0xA0});
  const Bytes padded = {'a', 'b', 'c', 'd', 'e', 0};
  EXPECT_EQ(send(cat({le16(1), le16(0x21), le16(0), le32(3), le16(16), padded})), Bytes{0xA0});
  EXPECT_EQ(send(le32(xfp_word_sum(padded.data(), 6))), Bytes{0xA0});
  EXPECT_EQ(g_files["/a"], "abcde");  // the pad byte is summed, not written
  EXPECT_EQ(xfp_state(), 4);

  EXPECT_EQ(send(Bytes{'/', 'b'}), Bytes{0xA0});
  EXPECT_EQ(send(six(0x4333)), Bytes{0xA0});
  const std::string text = "0123456789abcdefghij";  // 10 words in chunks of 8 (16 bytes)
  const Bytes body(text.begin(), text.end());
  EXPECT_EQ(send(cat({le16(1), le16(0x20), le16(0), le32(10), le16(8), Bytes(body.begin(), body.begin() + 4)}), 5),
            Bytes{0xA0});
  EXPECT_EQ(send(Bytes(body.begin() + 4, body.end()), 5), Bytes{0xA0});
  EXPECT_EQ(send(le32(xfp_word_sum(body.data(), 20))), Bytes{0xA0});
  EXPECT_EQ(g_files["/b"], text);

  EXPECT_EQ(send(Bytes{'/', 'd'}), Bytes{0xA0});
  EXPECT_EQ(send(six(0x4332)), Bytes{0xA0});
  EXPECT_EQ(send(six(0x4332)), Bytes{0xA0});  // exists: still done
  EXPECT_EQ(send(Bytes{'/', 'a'}), Bytes{0xA0});
  EXPECT_EQ(send(six(0x4331)), Bytes{0xA0});
  EXPECT_EQ(send(six(0x4331)), Bytes{0xA0});  // no such file: still done
  EXPECT_EQ(g_files.count("/a"), 0u);
  bool enoent = false, eexist = false;
  for (const auto &l : g_logs) enoent |= l == "del ENOENT", eexist |= l == "mkdir EEXIST";
  EXPECT_TRUE(enoent && eexist);

  EXPECT_EQ(send(Bytes(254, 'p')), Bytes{0xA0});
  EXPECT_EQ(send(Bytes(255, 'p')), Bytes{0xBA});
  EXPECT_EQ(xfp_state(), 8);
}

TEST_F(Proto, AWrongFileChecksumIsAFailure) {
  send(six(0x4330));
  send(Bytes{'/', 'c'});
  send(six(0x4333));
  send(cat({le16(1), le16(0x20), le16(0), le32(1), le16(8), {'x', 'y'}}));
  EXPECT_EQ(send(le32(0)), Bytes{0xB0});
  EXPECT_EQ(xfp_state(), 8);
}

}  // namespace
