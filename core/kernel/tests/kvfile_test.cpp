// Key-value files loaded through the file seam: line forms, lookups of the
// last setting of a key, and clean release.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "file_seam.h"
#include "heap_harness.h"
#include "kvfile.h"

namespace {

// Stores small files through the file seam and checks what comes back, either as a list from
// kv_file_load or as bytes from a descriptor. Entries are found with dlist_find and kv_key_match.
// The two loading tests compare used heap blocks before the load and after dlist_release, so a
// block left behind shows up as a difference.
uint32_t used_blocks() {
  mem_heap_stats s{};
  mem_heap_stats_get(mem_default_heap(), &s);
  return s.used_blocks;
}

// The result points into the list and is valid only until dlist_release. Null means no entry,
// while a key without a value gives an entry holding an empty string.
const kv_entry_t *lookup(dlist_t *l, const char *key) {
  dlist_node_t *n = dlist_find(l, kv_key_match, key);
  return n ? static_cast<const kv_entry_t *>(n->data) : nullptr;
}

// A failed ASSERT leaves only this helper; the calling test goes on.
void put(const char *path, const std::string &text) {
  ASSERT_EQ(0, file_seam_mem_put(path, text.data(), text.size()));
}

TEST(KvFile, LineFormsAndLookups) {
  htest::run([] {
    const std::string long_key(200, 'k');
    put("/cfg/psm.conf",
        "mode=1\n"
        "name = modem\n"
        "url=http://a/b?c=d\n"
        "flag\n"
        "empty=\n"
        "dos=yes\r\n"
        "mode=2\n" +
            long_key + "=long\n"
        "last=no newline");
    // Taken after put, so that whatever storing the file costs stays out of the comparison.
    const uint32_t baseline = used_blocks();
    dlist_t *l = kv_file_load("/cfg/psm.conf");
    ASSERT_NE(nullptr, l);
    EXPECT_STREQ("/cfg/psm.conf", l->name);
    // One entry per line, repeated keys included: both mode lines count.
    EXPECT_EQ(9u, l->count);
    struct Case {
      std::string key;
      const char *value;  // null: no entry
    } cases[] = {
        {"mode", "2"},                 // the later line wins
        {"name ", " modem"},           // no trimming
        {"name", nullptr},
        {"url", "http://a/b?c=d"},     // only the first '=' separates
        {"flag", nullptr},             // the key is "flag\n"
        {"flag\n", ""},
        {"empty", ""},
        {"dos", "yes"},                // carriage return dropped
        {long_key.substr(0, 127), "long"},
        {long_key, nullptr},
        {"last", "no newline"},
    };
    for (const Case &c : cases) {
      const kv_entry_t *e = lookup(l, c.key.c_str());
      if (!c.value) {
        EXPECT_EQ(nullptr, e) << c.key;
        continue;
      }
      ASSERT_NE(nullptr, e) << c.key;
      EXPECT_STREQ(c.value, e->value) << c.key;
    }
    // A null node or a null key counts as no match.
    EXPECT_EQ(0, kv_key_match(nullptr, "mode"));
    EXPECT_EQ(0, kv_key_match(l->head, nullptr));
    dlist_release(l);
    EXPECT_EQ(baseline, used_blocks()) << "entries, nodes, record and line buffer all freed";
  });
}

TEST(KvFile, MissingOrEmptyFiles) {
  htest::run([] {
    put("/cfg/empty", "");
    const uint32_t baseline = used_blocks();
    EXPECT_EQ(nullptr, kv_file_load("/cfg/none"));
    EXPECT_EQ(nullptr, kv_file_load(nullptr));
    EXPECT_EQ(baseline, used_blocks()) << "no list made for a missing file";
    // An empty file still gives a list, which the caller must release; only a file that cannot be
    // opened gives null.
    dlist_t *l = kv_file_load("/cfg/empty");
    ASSERT_NE(nullptr, l);
    EXPECT_EQ(0u, l->count);
    dlist_release(l);
    EXPECT_EQ(baseline, used_blocks());
  });
}

TEST(FileSeam, ReplacedFileStaysReadableThroughAnOpenDescriptor) {
  htest::run([] {
    put("/f", "old");
    const int fd = file_seam_open("/f");
    ASSERT_GE(fd, 0);
    put("/f", "new!");
    // The zero fill ends the string: the read delivers three bytes and no terminator.
    char buf[8] = {};
    EXPECT_EQ(3, file_seam_read(fd, buf, sizeof buf));
    EXPECT_STREQ("old", buf);
    // The descriptor is at the end of the old content, so none of the new bytes appear.
    EXPECT_EQ(0, file_seam_read(fd, buf, sizeof buf));
    EXPECT_EQ(0, file_seam_close(fd));
    EXPECT_EQ(-1, file_seam_close(fd));
    EXPECT_EQ(-1, file_seam_read(fd, buf, 1));
    const int fd2 = file_seam_open("/f");
    EXPECT_EQ(4, file_seam_read(fd2, buf, sizeof buf));
    file_seam_close(fd2);
    EXPECT_EQ(0, file_seam_mem_remove("/f"));
    EXPECT_EQ(-1, file_seam_open("/f"));
  });
}

}  // namespace
