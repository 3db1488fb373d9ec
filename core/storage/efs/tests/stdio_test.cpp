// Ring-buffer stdio streams on the file system over a RAM page store:
// bytes written through a synchronous and an asynchronous stream reach the
// file whole and in order across many turns of the ring, reads and seeks
// see everything written before them, and misuse is answered with its
// code. (A protected stream across a reset is an image test.)
#include "efs_stdio.h"

#include <gtest/gtest.h>

#include <string>

#include "efs_api_harness.h"

namespace {

using efsapi::read_all;
using efsapi::run;

constexpr uint32_t kRing = 4096;  // two transfer blocks of the page store

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 13 + seed + i / 251) & 0xFF);
  return s;
}

uint32_t file_size(const char *path) {
  struct efs_stat st {};
  return efs_stat(path, &st) == 0 ? st.st_size : 0xFFFFFFFFu;
}

// Writes `data` in items of 7 octets (the last one short: it stays
// behind) and returns the items written.
uint32_t write_in_sevens(efs_stdio_stream *s, const std::string &data) {
  uint32_t items = 0;
  for (size_t at = 0; at + 7 <= data.size(); at += 7) items += efs_efwrite(data.data() + at, 7, 1, s);
  return items;
}

TEST(EfsStdio, WritesReachTheFileWholeAcrossTurnsOfTheRing) {
  run([] {
    for (const int async : {0, 1}) {
      SCOPED_TRACE(async ? "with a writer task" : "synchronous");
      const std::string head = pattern(1000, 9), data = pattern(7 * 3001, async);
      efs_stdio_stream *s = efs_efopen("/stream.bin", "w", kRing, async);
      ASSERT_NE(s, nullptr);
      // A seek to a position inside a transfer block leaves the ring's
      // next byte there too: the pieces after it wrap round its end.
      ASSERT_EQ(efs_efwrite(head.data(), 1000, 1, s), 1u);
      ASSERT_EQ(efs_efseek(s, 0, 1), 0);
      EXPECT_EQ(write_in_sevens(s, data), 3001u);
      // What the ring holds has not reached the file yet.
      if (!async) {
        EXPECT_LT(file_size("/stream.bin"), head.size() + data.size());
      }
      EXPECT_EQ(efs_efclose(s), 0);
      EXPECT_TRUE(read_all("/stream.bin") == head + data);
      EXPECT_EQ(efs_desc_open_count(), 0u);
    }
  });
}

TEST(EfsStdio, ReadsAndSeeksSeeWhatWasWrittenBeforeThem) {
  run([] {
    for (const int async : {0, 1}) {
      SCOPED_TRACE(async ? "with a writer task" : "synchronous");
      const std::string first = pattern(5000, 3), second = pattern(900, 4);
      efs_stdio_stream *s = efs_efopen("/rw.bin", "w+", kRing, async);
      ASSERT_NE(s, nullptr);
      ASSERT_EQ(efs_efwrite(first.data(), 1, first.size(), s), first.size());
      ASSERT_EQ(efs_efseek(s, 1000, 0), 0);
      std::string got(200, '\0');
      ASSERT_EQ(efs_efread(got.data(), 100, 2, s), 2u);
      EXPECT_TRUE(got == first.substr(1000, 200));
      // Writing on from the read position overwrites in place.
      ASSERT_EQ(efs_efwrite(second.data(), 1, second.size(), s), second.size());
      ASSERT_EQ(efs_efseek(s, 0, 2), 0);
      ASSERT_EQ(efs_efwrite("end", 3, 1, s), 1u);
      EXPECT_EQ(efs_efclose(s), 0);
      std::string want = first;
      want.replace(1200, second.size(), second);
      want += "end";
      EXPECT_TRUE(read_all("/rw.bin") == want);
    }
  });
}

// A protected stream saves each region's old bytes through its own
// descriptor before the write; bytes still in the ring from the write
// before must land where they belong all the same.
TEST(EfsStdio, ProtectedWritesInARowLandInPlace) {
  run([] {
    const std::string before = pattern(3000, 5), a = pattern(100, 6), b = pattern(300, 7);
    ASSERT_EQ(efsapi::put_file("/p.bin", before), 0);
    efs_stdio_stream *s = efs_efopen("/p.bin", "r+u", kRing, 0);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(efs_efseek(s, 1000, 0), 0);
    ASSERT_EQ(efs_efwrite(a.data(), 1, a.size(), s), a.size());
    ASSERT_EQ(efs_efwrite(b.data(), 1, b.size(), s), b.size());
    EXPECT_EQ(efs_efclose(s), 0);
    std::string want = before;
    want.replace(1000, a.size(), a);
    want.replace(1100, b.size(), b);
    EXPECT_TRUE(read_all("/p.bin") == want);
  });
}

TEST(EfsStdio, MisuseIsAnsweredWithItsCode) {
  run([] {
    ASSERT_EQ(efsapi::put_file("/m.bin", "contents"), 0);
    struct Open {
      const char *mode;
      uint32_t ring;
    };
    for (const Open o : {Open{"x", kRing}, Open{"", kRing}, Open{"w+u", kRing}, Open{"wu", kRing}, Open{"au", kRing},
                         Open{"r", 3000}, Open{"r", 1024}}) {
      efs_errno = 0;
      EXPECT_EQ(efs_efopen("/m.bin", o.mode, o.ring, 0), nullptr) << o.mode << " " << o.ring;
      EXPECT_EQ(efs_errno, EFS_EINVAL) << o.mode << " " << o.ring;
    }
    EXPECT_EQ(efs_efopen("/none/m.bin", "r", kRing, 0), nullptr);
    EXPECT_EQ(efs_errno, EFS_ENOENT);

    char b[8];
    efs_stdio_stream *r = efs_efopen("/m.bin", "r", kRing, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(efs_efwrite("x", 1, 1, r), 0u);
    EXPECT_EQ(efs_errno, EFS_EBADF);
    EXPECT_EQ(efs_efread(b, 1, 8, r), 8u);
    EXPECT_EQ(efs_efclose(r), 0);
    efs_stdio_stream *w = efs_efopen("/w.bin", "w", kRing, 0);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(efs_efread(b, 1, 1, w), 0u);
    EXPECT_EQ(efs_errno, EFS_EBADF);
    // A failed seek leaves the stream in error: only the close is left,
    // and it reports the failure.
    EXPECT_EQ(efs_efseek(w, -5, 0), -1);
    EXPECT_EQ(efs_efwrite("x", 1, 1, w), 0u);
    EXPECT_EQ(efs_errno, EFS_EBADF);
    EXPECT_EQ(efs_efseek(w, 0, 0), -1);
    EXPECT_EQ(efs_errno, EFS_EBADF);
    EXPECT_EQ(efs_efclose(w), -1);
    EXPECT_EQ(efs_desc_open_count(), 0u);
    // Something that is not a stream.
    alignas(8) uint8_t junk[512] = {};
    auto *fake = reinterpret_cast<efs_stdio_stream *>(junk);
    EXPECT_EQ(efs_efwrite("x", 1, 1, fake), 0u);
    EXPECT_EQ(efs_errno, EFS_EINVAL);
    EXPECT_EQ(efs_efclose(fake), -1);
    EXPECT_EQ(efs_errno, EFS_EINVAL);
  });
}

// Only the task that opened a stream with a writer task may write to it.
TEST(EfsStdio, AnotherTaskMayNotWriteToAStreamWithAWriterTask) {
  run([] {
    efs_stdio_stream *s = efs_efopen("/own.bin", "w", kRing, 1);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(efs_efwrite("mine", 4, 1, s), 1u);
    struct Try {
      efs_stdio_stream *s;
      uint32_t items = 99;
      int32_t err = 0;
      zelt_signal_t done;
    } t{s};
    ASSERT_EQ(zelt_signal_init(&t.done), 0);
    zelt_thread_attr_t a;
    zelt_thread_attr_init(&a);
    zelt_thread_attr_set_name(&a, "other");
    zelt_thread_attr_set_stack_size(&a, 4096);
    zelt_thread_t th = nullptr;
    ASSERT_EQ(zelt_thread_create(&th, &a,
                                 [](void *p) {
                                   auto *t = static_cast<Try *>(p);
                                   t->items = efs_efwrite("theirs", 6, 1, t->s);
                                   t->err = efs_errno;
                                   zelt_signal_set(&t->done, 1);
                                 },
                                 &t),
              ZELT_EOK);
    zelt_signal_wait(&t.done, 1, ZELT_SIGNAL_ANY);
    zelt_thread_join(th, nullptr);
    EXPECT_EQ(t.items, 0u);
    EXPECT_EQ(t.err, EFS_EPERM);
    EXPECT_EQ(efs_efclose(s), 0);
    EXPECT_EQ(read_all("/own.bin"), "mine");
  });
}

}  // namespace
