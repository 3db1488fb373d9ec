// Database of directory entries: the B+ tree through its public calls,
// checked against an in-memory model and against the on-flash node format.

#include <map>
#include <random>

#include "fs_lower_harness.h"

namespace {

using efstest::bytes;
using efstest::Lower;
using efstest::open_ram_store;
using efstest::run;

using Key = std::vector<uint8_t>;
using Model = std::map<Key, Key>;  // std::vector compares byte-wise unsigned, prefix first

constexpr uint32_t kHdrPages = FS_PM_FIXTURE_HEADER_PAGES;
constexpr uint32_t kNodeHdr = FS_DB_HEADER_BYTES;

uint32_t get32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Each change runs in a transaction of its own (nested inside the
// caller's when one is open), as the node layer's operations do: one
// transaction may not dirty more clusters than the cache has buffers.
template <typename F>
int in_tx(Lower &m, F f) {
  fs_buffer_begin(&m.buf);
  const int rc = f();
  fs_buffer_end(&m.buf);
  return rc;
}
int insert(Lower &m, const Key &k, const Key &v, uint32_t group = 0) {
  return in_tx(m, [&] {
    return fs_db_insert(&m.db, k.data(), uint32_t(k.size()), v.data(), uint32_t(v.size()), group);
  });
}
int replace(Lower &m, const Key &k, const Key &v) {
  return in_tx(m, [&] {
    return fs_db_replace(&m.db, k.data(), uint32_t(k.size()), v.data(), uint32_t(v.size()), 0);
  });
}
int erase(Lower &m, const Key &k) {
  return in_tx(m, [&] { return fs_db_delete(&m.db, k.data(), uint32_t(k.size())); });
}

bool lookup(Lower &m, const Key &k, Key *out) {
  uint8_t buf[256];
  uint32_t len = sizeof buf;
  const int rc = fs_db_lookup(&m.db, k.data(), uint32_t(k.size()), buf, &len);
  if (rc != 0) return false;
  out->assign(buf, buf + len);
  return true;
}

// Every entry from the first not below `from`, in cursor order.
std::vector<std::pair<Key, Key>> scan(Lower &m, const Key &from = {}) {
  std::vector<std::pair<Key, Key>> out;
  fs_db_cursor *c = fs_db_open_cursor(&m.db, from.data(), uint32_t(from.size()));
  EXPECT_NE(c, nullptr);
  if (c == nullptr) return out;
  for (;;) {
    uint8_t kb[256], vb[256];
    uint32_t kl = sizeof kb, vl = sizeof vb;
    const int rk = fs_db_cursor_key(c, kb, &kl);
    if (rk == FS_DB_EOF) break;
    EXPECT_EQ(rk, 0);
    EXPECT_EQ(fs_db_cursor_value(c, vb, &vl), 0);
    out.emplace_back(Key(kb, kb + kl), Key(vb, vb + vl));
    EXPECT_EQ(fs_db_cursor_next(c), 0);
  }
  EXPECT_EQ(fs_db_cursor_next(c), -1);
  fs_db_close_cursor(c);
  return out;
}

uint32_t root(Lower &m) { return fs_buffer_get_counter(&m.buf, FS_BUF_CTR_DB_ROOT); }

// The root node's level byte and its used-bytes field.
std::pair<uint32_t, uint32_t> root_info(Lower &m) {
  const uint8_t *d = fs_buffer_read_cluster(&m.buf, root(m));
  const std::pair<uint32_t, uint32_t> r{d[17], uint32_t(d[8] | d[9] << 8)};
  fs_buffer_release(&m.buf, root(m));
  return r;
}

// The separators of an internal root.
std::vector<std::string> root_separators(Lower &m) {
  std::vector<std::string> seps;
  const uint8_t *d = fs_buffer_read_cluster(&m.buf, root(m));
  const uint32_t used = d[8] | d[9] << 8;
  for (uint32_t off = 4; off < used; off += 1 + d[kNodeHdr + off] + 4)
    seps.emplace_back(reinterpret_cast<const char *>(d + kNodeHdr + off + 1), d[kNodeHdr + off]);
  fs_buffer_release(&m.buf, root(m));
  return seps;
}

// Key of one byte-string and a value padding the entry to `entry_bytes`.
std::pair<Key, Key> entry_of(const std::string &k, uint32_t entry_bytes) {
  return {bytes(k), Key(entry_bytes - 2 - k.size(), uint8_t('v'))};
}

TEST(EfsDb, EmptyDatabaseIsOneLeafAtLevelZero) {
  run([] {
    open_ram_store(512, 100);
    Lower m;
    m.mount();
    EXPECT_NE(root(m), FS_BUF_CTR_UNSET);
    EXPECT_EQ(root_info(m), std::make_pair(0u, 0u));
    EXPECT_TRUE(scan(m).empty());
    Key v;
    EXPECT_FALSE(lookup(m, bytes("x"), &v));
    m.unmount();
  });
}

TEST(EfsDb, ResultsOfSingleCalls) {
  run([] {
    open_ram_store(512, 100);
    Lower m;
    m.mount();
    fs_buffer_begin(&m.buf);
    EXPECT_EQ(insert(m, bytes("key"), bytes("value")), 0);
    EXPECT_EQ(insert(m, bytes("key"), bytes("other")), FS_DB_EXISTS);
    EXPECT_EQ(replace(m, bytes("nokey"), bytes("x")), FS_DB_MISSING);
    EXPECT_EQ(erase(m, bytes("nokey")), FS_DB_MISSING);
    EXPECT_EQ(insert(m, bytes(""), bytes("empty key")), 0);  // sorts first
    EXPECT_EQ(insert(m, bytes("ke"), Key{}), 0);              // prefix sorts first

    uint8_t small[3];
    uint32_t len = sizeof small;
    EXPECT_EQ(fs_db_lookup(&m.db, bytes("key").data(), 3, small, &len), FS_DB_ETOOSMALL);
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(std::memcmp(small, "val", 3), 0);
    len = sizeof small;
    EXPECT_EQ(fs_db_lookup(&m.db, bytes("kex").data(), 3, small, &len), FS_DB_ENOENT);
    EXPECT_EQ(replace(m, bytes("key"), bytes("v2")), 0);

    auto all = scan(m);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].first, bytes(""));
    EXPECT_EQ(all[1].first, bytes("ke"));
    EXPECT_EQ(all[2].second, bytes("v2"));

    // Cursor reads with a short buffer say so and copy nothing.
    fs_db_cursor *c = fs_db_open_cursor(&m.db, bytes("key").data(), 3);
    ASSERT_NE(c, nullptr);
    uint8_t one[1] = {0};
    len = 1;
    EXPECT_EQ(fs_db_cursor_key(c, one, &len), FS_DB_EBUF);
    EXPECT_EQ(len, 3u);
    // Five cursors at most.
    std::vector<fs_db_cursor *> more;
    for (int i = 0; i < 4; ++i) more.push_back(fs_db_open_cursor(&m.db, nullptr, 0));
    for (auto *p : more) EXPECT_NE(p, nullptr);
    EXPECT_EQ(fs_db_open_cursor(&m.db, nullptr, 0), nullptr);
    fs_db_close_cursor(c);
    for (auto *p : more) fs_db_close_cursor(p);
    // A cursor opened past the last key is at the end at once.
    c = fs_db_open_cursor(&m.db, bytes("zzz").data(), 3);
    len = 1;
    EXPECT_EQ(fs_db_cursor_key(c, one, &len), FS_DB_EOF);
    fs_db_close_cursor(c);
    fs_buffer_end(&m.buf);
    m.unmount();
  });
}

TEST(EfsDb, LeafSplitPushesShortestSeparator) {
  struct Case {
    const char *left, *right;
    const char *separator;
  };
  const Case cases[] = {{"abc", "abd", "abd"}, {"abc", "bcd", "b"}, {"ab", "abcd", "abc"}};
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.right);
    run([&] {
      open_ram_store(512, 100);
      Lower m;
      m.mount();
      fs_buffer_begin(&m.buf);
      // Node data is 494 bytes: a small first entry and two of 245 bytes
      // cannot share a leaf, and the cut falls after the second entry.
      const auto small = entry_of("a", 6);
      const auto l = entry_of(tc.left, 245);
      const auto r = entry_of(tc.right, 245);
      ASSERT_EQ(insert(m, small.first, small.second), 0);
      ASSERT_EQ(insert(m, l.first, l.second), 0);
      EXPECT_EQ(root_info(m).first, 0u);
      ASSERT_EQ(insert(m, r.first, r.second), 0);
      EXPECT_EQ(root_info(m).first, 1u);
      EXPECT_EQ(root_separators(m), std::vector<std::string>{tc.separator});
      // A new root holds the old root, the separator and the new node.
      EXPECT_EQ(root_info(m).second, std::strlen(tc.separator) + 9);
      EXPECT_EQ(scan(m).size(), 3u);
      fs_buffer_end(&m.buf);
      m.unmount();
    });
  }
}

TEST(EfsDb, LeafMergesOnlyWhenSmallEnoughOrEmpty) {
  // Leaves of 494 data bytes: merge below a third (164) only when the
  // result stays below two thirds (329), or when the leaf became empty.
  struct Case {
    const char *name;
    std::vector<const char *> deletes;
    uint32_t levels_after;
  };
  const Case cases[] = {
      {"result too big: no merge", {"b"}, 1},                 // 100 + 245
      {"emptied leaf merges anyway", {"a", "b"}, 0},          // 0 + 245
      {"small result merges", {"c", "d", "b"}, 0},            // 100 + 0
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.name);
    run([&] {
      open_ram_store(512, 100);
      Lower m;
      m.mount();
      fs_buffer_begin(&m.buf);
      const uint32_t committed = fs_buffer_committed(&m.buf);
      // a(100) b(150) | c(100) d(145): the fourth insert splits after b.
      for (auto [k, n] : {std::pair{"a", 100u}, {"b", 150u}, {"c", 100u}, {"d", 145u}}) {
        const auto e = entry_of(k, n);
        ASSERT_EQ(insert(m, e.first, e.second), 0);
      }
      ASSERT_EQ(root_info(m).first, 1u);
      EXPECT_EQ(root_separators(m), std::vector<std::string>{"c"});
      for (const char *k : tc.deletes) ASSERT_EQ(erase(m, bytes(k)), 0);
      EXPECT_EQ(root_info(m).first, tc.levels_after);
      EXPECT_EQ(scan(m).size(), 4u - tc.deletes.size());
      if (tc.levels_after == 0) {
        EXPECT_EQ(fs_buffer_committed(&m.buf), committed);
      }
      fs_buffer_end(&m.buf);
      m.unmount();
    });
  }
}

// Random inserts, replaces and deletes against a model, across many
// splits and merges of a tree of several levels, then a restart.
TEST(EfsDb, MatchesModelAcrossSplitsMergesAndRestart) {
  run([] {
    open_ram_store(512, 3000);
    Lower m;
    m.mount();
    const uint32_t base_committed = fs_buffer_committed(&m.buf);
    std::mt19937 rng(1234);
    Model model;
    auto rand_key = [&] {
      // Shared prefixes make separators of every length.
      static const char *prefixes[] = {"", "dir/", "dir/sub/", "x"};
      std::string k = prefixes[rng() % 4];
      const int n = 1 + int(rng() % 20);
      for (int i = 0; i < n; ++i) k += char('a' + rng() % 6);
      return bytes(k);
    };
    auto rand_value = [&] { return Key(rng() % 60, uint8_t(rng())); };
    uint32_t max_levels = 0;
    for (int round = 0; round < 40; ++round) {
      for (int i = 0; i < 60; ++i) {
        const Key k = rand_key();
        const Key v = rand_value();
        const bool present = model.count(k) != 0;
        switch (rng() % (round < 25 ? 4 : 8)) {
          case 0:
          case 1:
          case 2:
            EXPECT_EQ(insert(m, k, v), present ? FS_DB_EXISTS : 0);
            if (!present) model[k] = v;
            break;
          case 3:
            EXPECT_EQ(replace(m, k, v), present ? 0 : FS_DB_MISSING);
            if (present) model[k] = v;
            break;
          default: {
            // Delete an existing key most of the time.
            Key d = k;
            if (!model.empty() && rng() % 4 != 0) {
              auto it = model.lower_bound(k);
              if (it == model.end()) it = model.begin();
              d = it->first;
            }
            const bool there = model.erase(d) != 0;
            EXPECT_EQ(erase(m, d), there ? 0 : FS_DB_MISSING);
          }
        }
      }
      max_levels = std::max(max_levels, root_info(m).first);
      if (round % 10 == 9) {
        const auto all = scan(m);
        ASSERT_EQ(all.size(), model.size());
        size_t i = 0;
        for (const auto &kv : model) {
          EXPECT_EQ(all[i].first, kv.first);
          EXPECT_EQ(all[i].second, kv.second);
          ++i;
        }
      }
    }
    EXPECT_GE(max_levels, 2u);
    m.restart();
    for (const auto &kv : model) {
      Key v;
      ASSERT_TRUE(lookup(m, kv.first, &v));
      EXPECT_EQ(v, kv.second);
    }
    // A scan from the middle starts at the first key not below it.
    const Key mid = bytes("dir/c");
    const auto tail = scan(m, mid);
    ASSERT_EQ(tail.size(), size_t(std::distance(model.lower_bound(mid), model.end())));
    if (!tail.empty()) {
      EXPECT_EQ(tail[0].first, model.lower_bound(mid)->first);
    }
    // Deleting everything shrinks the tree back to one empty leaf and
    // gives every node cluster back.
    for (const auto &kv : model) ASSERT_EQ(erase(m, kv.first), 0);
    EXPECT_EQ(root_info(m), std::make_pair(0u, 0u));
    EXPECT_EQ(fs_buffer_committed(&m.buf), base_committed);
    m.unmount();
  });
}

TEST(EfsDb, CursorsFollowTheirEntriesWhileTheTreeChanges) {
  run([] {
    open_ram_store(512, 500);
    Lower m;
    m.mount();
    const Key val(40, 'v');
    for (int i = 0; i < 5; ++i) ASSERT_EQ(insert(m, bytes("m" + std::to_string(i)), val), 0);
    fs_db_cursor *c = fs_db_open_cursor(&m.db, bytes("m3").data(), 2);
    ASSERT_NE(c, nullptr);
    // Many inserts before and after it split its leaf several times.
    for (int i = 0; i < 60; ++i) {
      ASSERT_EQ(insert(m, bytes("a" + std::to_string(i)), val), 0);
      ASSERT_EQ(insert(m, bytes("z" + std::to_string(i)), val), 0);
    }
    EXPECT_GE(root_info(m).first, 1u);
    uint8_t kb[64];
    uint32_t kl = sizeof kb;
    ASSERT_EQ(fs_db_cursor_key(c, kb, &kl), 0);
    EXPECT_EQ(Key(kb, kb + kl), bytes("m3"));
    // Deleting the cursor's own entry moves it to the next one; deleting
    // entries around it (merging leaves) keeps it there.
    ASSERT_EQ(erase(m, bytes("m3")), 0);
    for (int i = 0; i < 60; ++i) ASSERT_EQ(erase(m, bytes("a" + std::to_string(i))), 0);
    kl = sizeof kb;
    ASSERT_EQ(fs_db_cursor_key(c, kb, &kl), 0);
    EXPECT_EQ(Key(kb, kb + kl), bytes("m4"));
    // Walking on visits the rest in order, deleting as it goes.
    std::vector<Key> seen;
    while (true) {
      kl = sizeof kb;
      if (fs_db_cursor_key(c, kb, &kl) != 0) break;
      seen.emplace_back(kb, kb + kl);
      ASSERT_EQ(erase(m, seen.back()), 0);
    }
    EXPECT_EQ(seen.size(), 61u);  // m4, z0..z59
    EXPECT_EQ(seen.front(), bytes("m4"));
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    fs_db_close_cursor(c);
    const auto rest = scan(m);
    ASSERT_EQ(rest.size(), 3u);  // m0, m1, m2
    m.unmount();
  });
}

TEST(EfsDb, SpaceShortageAbandonsTheInsertAndRollbackRestores) {
  run([] {
    open_ram_store(512, 12 + kHdrPages);
    Lower m;
    m.mount();
    int i = 0;
    const Key val(100, 'v');
    for (; i < 1000; ++i) {
      const auto k = bytes("k" + std::to_string(1000 + i));
      fs_buffer_begin(&m.buf);
      const int rc =
          fs_db_insert(&m.db, k.data(), uint32_t(k.size()), val.data(), uint32_t(val.size()), 0);
      if (rc != 0) {
        EXPECT_EQ(rc, FS_DB_ENOSPC);
        // The node layer rolls back a transaction that ran out of space.
        fs_buffer_rollback(&m.buf);
        break;
      }
      fs_buffer_end(&m.buf);
    }
    ASSERT_LT(i, 1000);
    // Everything committed before is intact and the failed key is absent.
    Key v;
    EXPECT_FALSE(lookup(m, bytes("k" + std::to_string(1000 + i)), &v));
    EXPECT_EQ(scan(m).size(), size_t(i));
    m.restart();
    EXPECT_EQ(scan(m).size(), size_t(i));
    m.unmount();
  });
}

TEST(EfsDb, GroupUpgradeClearsEveryNode) {
  run([] {
    open_ram_store(512, 500);
    Lower m;
    m.mount();
    const Key val(60, 'v');
    for (int i = 0; i < 150; ++i) ASSERT_EQ(insert(m, bytes("k" + std::to_string(i)), val, 3), 0);
    ASSERT_GE(root_info(m).first, 1u);
    // Nodes made by splits carry the node group.
    fs_db_set_upgrade_pending(1);
    m.restart();
    // Walk every node through the level chains.
    uint32_t c = root(m);
    uint32_t nodes = 0;
    for (;;) {
      const uint8_t *d = fs_buffer_read_cluster(&m.buf, c);
      const uint32_t level = d[17];
      const uint32_t first_child = get32(d + kNodeHdr);
      uint32_t n = c;
      fs_buffer_release(&m.buf, c);
      while (n != FS_DB_NONE) {
        const uint8_t *nd = fs_buffer_read_cluster(&m.buf, n);
        EXPECT_EQ(get32(nd + 12), 0u) << n;
        const uint32_t next = get32(nd + 4);
        fs_buffer_release(&m.buf, n);
        n = next;
        ++nodes;
      }
      if (level == 0) break;
      c = first_child;
    }
    EXPECT_GT(nodes, 17u);
    EXPECT_EQ(scan(m).size(), 150u);
    m.unmount();
  });
}

TEST(EfsDbFatal, OversizedEntryStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ktest::echo_console();
        ktest::run_in_kernel([] {
          open_ram_store(512, 100);
          Lower m;
          m.mount();
          fs_buffer_begin(&m.buf);
          insert(m, bytes("k"), Key(245, 'v'));  // 248 bytes: above half a node
        });
        std::exit(0);
      },
      ::testing::ExitedWithCode(ERR_FATAL_EXIT_CODE), "ERR_FATAL");
}

}  // namespace
