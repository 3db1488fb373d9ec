// Buffer cache and cluster allocator, driven through its public calls on
// the page fixture.

#include <set>

#include "fs_lower_harness.h"

namespace {

using efstest::Lower;
using efstest::open_ram_store;
using efstest::run;

constexpr uint32_t kHdrPages = FS_PM_FIXTURE_HEADER_PAGES;

uint32_t alloc(Lower &m, uint32_t group = 0) {
  uint32_t c = FS_BUFFER_NONE;
  EXPECT_EQ(fs_buffer_alloc_cluster(&m.buf, group, &c), 0);
  return c;
}

void write_pattern(Lower &m, uint32_t c, uint8_t v) {
  uint8_t *d = fs_buffer_new_cluster(&m.buf, c, 1, FS_BUF_TAG_DATA);
  std::memset(d, v, m.cluster_size);
  fs_buffer_release(&m.buf, c);
}

uint8_t first_byte(Lower &m, uint32_t c) {
  const uint8_t v = fs_buffer_read_cluster(&m.buf, c)[0];
  fs_buffer_release(&m.buf, c);
  return v;
}

void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

TEST(EfsBufferFormat, FreshStoreCommitsClusterZeroAndBitmap) {
  run([] {
    // 2,048-byte clusters, 5,000 clusters: one bitmap cluster.
    open_ram_store(2048, 5000 + kHdrPages);
    Lower m;
    m.mount(false);
    EXPECT_TRUE(fs_pm_fixture_was_fresh(&m.fx));
    EXPECT_EQ(fs_buffer_cluster_count(&m.buf), 5000u);
    EXPECT_EQ(fs_buffer_get_counter(&m.buf, FS_BUF_CTR_BITMAP), 1u);
    EXPECT_EQ(fs_buffer_committed(&m.buf), 2u);
    EXPECT_EQ(fs_buffer_get_counter(&m.buf, FS_BUF_CTR_UNRESERVED), 2u);
    EXPECT_FALSE(fs_buffer_cluster_is_free(&m.buf, 0));
    EXPECT_FALSE(fs_buffer_cluster_is_free(&m.buf, 1));
    EXPECT_TRUE(fs_buffer_cluster_is_free(&m.buf, 2));
    EXPECT_TRUE(fs_buffer_cluster_is_free(&m.buf, 4999));
    EXPECT_FALSE(fs_buffer_has_deferred_frees(&m.buf));
    // The first allocation takes the lowest free cluster.
    fs_buffer_begin(&m.buf);
    EXPECT_EQ(alloc(m), 2u);
    fs_buffer_end(&m.buf);
    // The format is on the store: a restart does not format again.
    m.restart(false);
    EXPECT_FALSE(fs_pm_fixture_was_fresh(&m.fx));
    EXPECT_EQ(fs_buffer_committed(&m.buf), 3u);
    EXPECT_FALSE(fs_buffer_cluster_is_free(&m.buf, 2));
    m.unmount();
  });
}

TEST(EfsBufferTransactions, CommitPersistsAndRollbackDiscards) {
  run([] {
    open_ram_store(512, 200);
    Lower m;
    m.mount(false);
    fs_buffer_begin(&m.buf);
    const uint32_t a = alloc(m);
    write_pattern(m, a, 0xA5);
    fs_buffer_set_counter(&m.buf, FS_BUF_CTR_INFO, 77);
    // Nested transactions write nothing until the outermost end.
    EXPECT_EQ(fs_buffer_begin(&m.buf), 2u);
    const uint32_t b = alloc(m);
    write_pattern(m, b, 0x5A);
    EXPECT_EQ(fs_buffer_end(&m.buf), 1u);
    const uint32_t writes_before = hw_page_store_writes();
    EXPECT_GT(fs_buffer_pending(&m.buf), 0u);
    EXPECT_EQ(fs_buffer_end(&m.buf), 0u);
    EXPECT_GT(hw_page_store_writes(), writes_before);
    const uint32_t committed = fs_buffer_committed(&m.buf);

    // A rolled-back transaction leaves no trace, in RAM or on the store.
    fs_buffer_begin(&m.buf);
    const uint32_t c = alloc(m);
    write_pattern(m, c, 0x11);
    write_pattern(m, a, 0x22);
    fs_buffer_set_counter(&m.buf, FS_BUF_CTR_INFO, 99);
    fs_buffer_rollback(&m.buf);
    EXPECT_TRUE(fs_buffer_cluster_is_free(&m.buf, c));
    EXPECT_EQ(fs_buffer_committed(&m.buf), committed);
    EXPECT_EQ(fs_buffer_get_counter(&m.buf, FS_BUF_CTR_INFO), 77u);
    EXPECT_EQ(first_byte(m, a), 0xA5);

    m.restart(false);
    EXPECT_EQ(first_byte(m, a), 0xA5);
    EXPECT_EQ(first_byte(m, b), 0x5A);
    EXPECT_EQ(fs_buffer_get_counter(&m.buf, FS_BUF_CTR_INFO), 77u);
    EXPECT_EQ(fs_buffer_committed(&m.buf), committed);
    EXPECT_FALSE(fs_buffer_cluster_is_free(&m.buf, a));
    EXPECT_FALSE(fs_buffer_cluster_is_free(&m.buf, b));
    EXPECT_TRUE(fs_buffer_cluster_is_free(&m.buf, c));
    m.unmount();
  });
}

TEST(EfsBufferCache, ManyClustersThroughThirtyBuffers) {
  run([] {
    open_ram_store(512, 300);
    Lower m;
    m.mount(false);
    std::vector<uint32_t> cl;
    // Twenty dirty clusters per transaction, several transactions: more
    // clusters than buffers pass through the cache.
    for (int t = 0; t < 5; ++t) {
      fs_buffer_begin(&m.buf);
      for (int i = 0; i < 20; ++i) {
        cl.push_back(alloc(m));
        write_pattern(m, cl.back(), uint8_t(cl.size()));
      }
      fs_buffer_end(&m.buf);
    }
    for (size_t i = 0; i < cl.size(); ++i) EXPECT_EQ(first_byte(m, cl[i]), uint8_t(i + 1));
    // A dirty buffer read again and released keeps its change.
    fs_buffer_begin(&m.buf);
    write_pattern(m, cl[0], 0xEE);
    EXPECT_EQ(first_byte(m, cl[0]), 0xEE);
    fs_buffer_end(&m.buf);
    // A cluster held for writing without fill keeps its contents.
    fs_buffer_begin(&m.buf);
    uint8_t *d = fs_buffer_new_cluster(&m.buf, cl[1], 0, FS_BUF_TAG_DATA);
    EXPECT_EQ(d[0], 2);
    d[1] = 0x77;
    fs_buffer_release(&m.buf, cl[1]);
    fs_buffer_end(&m.buf);
    m.restart(false);
    EXPECT_EQ(first_byte(m, cl[0]), 0xEE);
    const uint8_t *r = fs_buffer_read_cluster(&m.buf, cl[1]);
    EXPECT_EQ(r[0], 2);
    EXPECT_EQ(r[1], 0x77);
    fs_buffer_release(&m.buf, cl[1]);
    m.unmount();
  });
}

TEST(EfsBufferAlloc, RunsOutOfSpaceAndRecovers) {
  run([] {
    open_ram_store(512, 64 + kHdrPages);
    Lower m;
    m.mount(false);
    fs_buffer_begin(&m.buf);
    std::set<uint32_t> got;
    uint32_t c = 0;
    int rc = 0;
    while ((rc = fs_buffer_alloc_cluster(&m.buf, 0, &c)) == 0) {
      EXPECT_TRUE(got.insert(c).second) << c;
      EXPECT_GE(c, 2u);
      EXPECT_LT(c, 64u);
    }
    EXPECT_EQ(rc, FS_BUF_ENOSPC);
    // The committed figure may not reach the cluster count: of clusters 2
    // to 63, one stays free.
    EXPECT_EQ(fs_buffer_committed(&m.buf), 63u);
    EXPECT_EQ(got.size(), 61u);
    // A freed cluster makes room for one more allocation.
    fs_buffer_free_cluster(&m.buf, *got.begin(), 0);
    EXPECT_EQ(fs_buffer_alloc_cluster(&m.buf, 0, &c), 0);
    EXPECT_TRUE(got.count(c) == 0 || c == *got.begin());
    EXPECT_EQ(fs_buffer_alloc_cluster(&m.buf, 0, &c), FS_BUF_ENOSPC);
    fs_buffer_end(&m.buf);
    m.unmount();
  });
}

TEST(EfsBufferGroups, LimitsReservationsAndMoves) {
  run([] {
    open_ram_store(512, 100 + kHdrPages);
    Lower m;
    m.mount(false);
    fs_buffer *b = &m.buf;
    const uint32_t cs = m.cluster_size;
    fs_buffer_begin(b);
    // Limit of 10 clusters: nine fit, the tenth does not.
    EXPECT_EQ(fs_buffer_set_limit(b, 1, 10 * cs), 0);
    std::vector<uint32_t> g1;
    for (int i = 0; i < 9; ++i) g1.push_back(alloc(m, 1));
    uint32_t c = 0;
    EXPECT_EQ(fs_buffer_alloc_cluster(b, 1, &c), FS_BUF_EQUOTA);
    uint32_t limit = 0, res = 0, used = 0;
    EXPECT_EQ(fs_buffer_get_group(b, 1, &limit, &res, &used), 0);
    EXPECT_EQ(limit, 10 * cs);
    EXPECT_EQ(used, 9 * cs);

    // A reservation counts in the committed figure at once; use inside it
    // adds nothing, use above it adds each cluster.
    const uint32_t base = fs_buffer_committed(b);
    EXPECT_EQ(fs_buffer_set_reservation(b, 2, 5 * cs - 1), 0);  // rounds up to 5
    EXPECT_EQ(fs_buffer_committed(b), base + 5);
    std::vector<uint32_t> g2;
    for (int i = 0; i < 5; ++i) g2.push_back(alloc(m, 2));
    EXPECT_EQ(fs_buffer_committed(b), base + 5);
    g2.push_back(alloc(m, 2));
    EXPECT_EQ(fs_buffer_committed(b), base + 6);
    // Freeing gives back the part above the reservation first.
    fs_buffer_free_cluster(b, g2.back(), 2);
    g2.pop_back();
    EXPECT_EQ(fs_buffer_committed(b), base + 5);
    fs_buffer_free_cluster(b, g2.back(), 2);
    g2.pop_back();
    EXPECT_EQ(fs_buffer_committed(b), base + 5);
    // Dropping the reservation below the use leaves the use committed.
    EXPECT_EQ(fs_buffer_set_reservation(b, 2, 0), 0);
    EXPECT_EQ(fs_buffer_committed(b), base + 4);
    EXPECT_EQ(fs_buffer_get_counter(b, FS_BUF_CTR_UNRESERVED),
              fs_buffer_committed(b));  // no reservation left anywhere

    // A reservation that does not fit the store is refused.
    EXPECT_EQ(fs_buffer_set_reservation(b, 3, 1000 * cs), FS_BUF_ENOSPC);
    EXPECT_EQ(fs_buffer_set_reservation(b, 0, cs), FS_BUF_EINVAL);
    EXPECT_EQ(fs_buffer_set_limit(b, 9, cs), FS_BUF_EINVAL);

    // Moving a charge: the target's limit applies; 9 + 4 reaches 10.
    EXPECT_EQ(fs_buffer_move_charge(b, 2, 1, 4), FS_BUF_EQUOTA);
    EXPECT_EQ(fs_buffer_move_charge(b, 1, 2, 4), 0);
    EXPECT_EQ(fs_buffer_get_group(b, 1, nullptr, nullptr, &used), 0);
    EXPECT_EQ(used, 5 * cs);
    EXPECT_EQ(fs_buffer_get_group(b, 2, nullptr, nullptr, &used), 0);
    EXPECT_EQ(used, 8 * cs);
    fs_buffer_end(b);

    // Group figures persist.
    m.restart(false);
    EXPECT_EQ(fs_buffer_get_group(&m.buf, 1, &limit, &res, &used), 0);
    EXPECT_EQ(limit, 10 * cs);
    EXPECT_EQ(used, 5 * cs);
    EXPECT_EQ(fs_buffer_get_group(&m.buf, 4, &limit, &res, &used), 0);
    EXPECT_EQ(limit, 0xFFFFFFFFu);
    EXPECT_EQ(res, 0u);
    EXPECT_EQ(used, 0u);
    m.unmount();
  });
}

TEST(EfsBufferDeferredFree, TreeYieldsLeavesFirstAndRootLast) {
  run([] {
    open_ram_store(512, 200);
    Lower m;
    m.mount(false);
    fs_buffer *b = &m.buf;
    // Depth-2 tree: root -> 2 index clusters -> 3 data clusters each.
    fs_buffer_begin(b);
    const uint32_t root = alloc(m, 1);
    std::vector<uint32_t> index, leaves;
    for (int i = 0; i < 2; ++i) index.push_back(alloc(m, 1));
    for (int i = 0; i < 6; ++i) leaves.push_back(alloc(m, 1));
    uint8_t *rd = fs_buffer_new_cluster(b, root, 1, FS_BUF_TAG_DATA);
    put32(rd + 4 * 0, index[0]);
    put32(rd + 4 * 5, index[1]);  // holes in between stay all ones
    fs_buffer_release(b, root);
    for (int i = 0; i < 2; ++i) {
      uint8_t *d = fs_buffer_new_cluster(b, index[i], 1, FS_BUF_TAG_DATA);
      for (int j = 0; j < 3; ++j) put32(d + 4 * (2 * j), leaves[3 * i + j]);
      fs_buffer_release(b, index[i]);
    }
    fs_buffer_end(b);
    const uint32_t committed = fs_buffer_committed(b);

    fs_buffer_begin(b);
    fs_buffer_free_later(b, root, 2, 9, 1);
    EXPECT_TRUE(fs_buffer_has_deferred_frees(b));
    // The charge goes at once; the clusters come back one per call, and an
    // allocation takes them before the bitmap.
    EXPECT_EQ(fs_buffer_committed(b), committed - 9);
    std::vector<uint32_t> order;
    // The first tree cluster was taken as the list page itself.
    const uint32_t list_page = fs_buffer_get_counter(b, FS_BUF_CTR_FREE_LIST);
    EXPECT_EQ(list_page, leaves[0]);
    for (int i = 0; i < 9; ++i) order.push_back(alloc(m));
    fs_buffer_end(b);
    std::vector<uint32_t> expect = {leaves[1], leaves[2], index[0], leaves[3], leaves[4],
                                    leaves[5], index[1], root,      leaves[0]};
    EXPECT_EQ(order, expect);
    EXPECT_FALSE(fs_buffer_has_deferred_frees(b));
    m.unmount();
  });
}

TEST(EfsBufferDeferredFree, FullListPageStartsANewOneAndSurvivesRestart) {
  run([] {
    open_ram_store(512, 400);
    Lower m;
    m.mount(false);
    fs_buffer *b = &m.buf;
    std::vector<uint32_t> cl;
    fs_buffer_begin(b);
    for (int i = 0; i < 128; ++i) cl.push_back(alloc(m, 2));
    fs_buffer_end(b);
    const uint32_t committed = fs_buffer_committed(b);
    // The first push makes the freed cluster the list page; 126 entries
    // fill it; the next push starts a new page linked to the old one.
    fs_buffer_begin(b);
    for (int i = 0; i < 127; ++i) fs_buffer_free_later(b, cl[i], FS_BUF_FREE_CLUSTER, 1, 2);
    EXPECT_EQ(fs_buffer_get_counter(b, FS_BUF_CTR_FREE_LIST), cl[0]);
    fs_buffer_free_later(b, cl[127], FS_BUF_FREE_CLUSTER, 1, 2);
    EXPECT_EQ(fs_buffer_get_counter(b, FS_BUF_CTR_FREE_LIST), cl[127]);
    const uint8_t *page = fs_buffer_read_cluster(b, cl[127]);
    EXPECT_EQ(page[0] | page[1] << 8 | page[2] << 16 | uint32_t(page[3]) << 24, cl[0]);
    fs_buffer_release(b, cl[127]);
    fs_buffer_end(b);
    EXPECT_EQ(fs_buffer_committed(b), committed - 128);
    // Each transaction end frees at most 10; a restart keeps the rest.
    EXPECT_TRUE(fs_buffer_has_deferred_frees(b));
    int freed_now = 0;
    for (uint32_t c : cl) freed_now += fs_buffer_cluster_is_free(b, c);
    EXPECT_GT(freed_now, 0);
    EXPECT_LE(freed_now, 10);
    m.restart(false);
    int ends = 0;
    while (fs_buffer_has_deferred_frees(&m.buf) && ends < 100) {
      fs_buffer_begin(&m.buf);
      fs_buffer_end(&m.buf);
      ++ends;
    }
    EXPECT_FALSE(fs_buffer_has_deferred_frees(&m.buf));
    for (uint32_t c : cl) EXPECT_TRUE(fs_buffer_cluster_is_free(&m.buf, c)) << c;
    m.unmount();
  });
}

TEST(EfsBufferFreeTree, FreesLeavesAtOnce) {
  run([] {
    open_ram_store(512, 100);
    Lower m;
    m.mount(false);
    fs_buffer *b = &m.buf;
    fs_buffer_begin(b);
    const uint32_t root = alloc(m, 3);
    std::vector<uint32_t> leaves = {alloc(m, 3), alloc(m, 3), alloc(m, 3)};
    uint8_t *rd = fs_buffer_new_cluster(b, root, 1, FS_BUF_TAG_DATA);
    for (int i = 0; i < 3; ++i) put32(rd + 4 * (10 * i), leaves[i]);
    fs_buffer_release(b, root);
    fs_buffer_tree_ctx ctx{b, m.cluster_size};
    EXPECT_EQ(fs_buffer_free_tree_now(&ctx, root, 1, 0, 3, 0), 3u);
    for (uint32_t c : leaves) EXPECT_TRUE(fs_buffer_cluster_is_free(b, c));
    EXPECT_FALSE(fs_buffer_cluster_is_free(b, root));
    uint32_t used = 0;
    fs_buffer_get_group(b, 3, nullptr, nullptr, &used);
    EXPECT_EQ(used, m.cluster_size);
    // The root alone, uncharged.
    EXPECT_EQ(fs_buffer_free_tree_now(&ctx, root, 0, 0, 3, 1), 1u);
    EXPECT_TRUE(fs_buffer_cluster_is_free(b, root));
    fs_buffer_end(b);
    m.unmount();
  });
}

// The collector asks at the page manager's transaction start, which for the
// cache is its end, with the frees already in the bitmap: a cluster the
// open transaction freed stays in use for it (its page is live on flash
// until the end), one freed by a committed transaction is free; past the
// tracked count every cluster is kept.
TEST(EfsBufferFree, ClustersFreedByTheOpenTransactionStayInUseForTheCollector) {
  run([] {
    open_ram_store(512, 200);
    Lower m;
    m.mount(false);
    fs_buffer *b = &m.buf;
    const auto in_use = [&m](uint32_t c) { return m.fx.in_use(m.fx.in_use_ctx, c); };
    std::vector<uint32_t> cl;
    while (cl.size() < FS_BUFFER_FREED_NOW + 4) {
      fs_buffer_begin(b);
      for (int i = 0; i < 9; ++i) {
        cl.push_back(alloc(m));
        write_pattern(m, cl.back(), 0x40);
      }
      fs_buffer_end(b);
    }
    fs_buffer_begin(b);
    fs_buffer_free_cluster(b, cl[0], 0);
    EXPECT_TRUE(fs_buffer_cluster_is_free(b, cl[0]));
    EXPECT_EQ(1, in_use(cl[0])) << "freed, not yet on flash";
    fs_buffer_end(b);
    EXPECT_EQ(0, in_use(cl[0])) << "committed";
    fs_buffer_begin(b);
    fs_buffer_free_cluster(b, cl[1], 0);
    fs_buffer_rollback(b);
    EXPECT_EQ(1, in_use(cl[1])) << "rolled back";
    fs_buffer_begin(b);
    for (uint32_t i = 1; i < cl.size(); ++i) fs_buffer_free_cluster(b, cl[i], 0);
    EXPECT_EQ(1, in_use(cl[0])) << "past the tracked count";
    EXPECT_EQ(1, in_use(cl.back()));
    fs_buffer_end(b);
    EXPECT_EQ(0, in_use(cl[0]));
    EXPECT_EQ(0, in_use(cl.back()));
    m.unmount();
  });
}

TEST(EfsBufferFlush, FlushSomeWritesPartOfATransaction) {
  run([] {
    open_ram_store(512, 200);
    Lower m;
    m.mount(false);
    fs_buffer *b = &m.buf;
    fs_buffer_begin(b);
    EXPECT_EQ(fs_buffer_should_flush(b), 0);
    std::vector<uint32_t> cl;
    for (int i = 0; i < 17; ++i) {
      cl.push_back(alloc(m));
      write_pattern(m, cl.back(), 0x30);
    }
    EXPECT_EQ(fs_buffer_should_flush(b), 1);
    fs_buffer_flush_some(b);
    EXPECT_EQ(fs_buffer_should_flush(b), 0);
    fs_buffer_end(b);
    m.restart(false);
    for (uint32_t c : cl) EXPECT_EQ(first_byte(m, c), 0x30);
    m.unmount();
  });
}

TEST(EfsBufferPassThrough, FixedPageManagerAnswers) {
  run([] {
    open_ram_store(512, 50);
    Lower m;
    m.mount(false);
    fs_buffer *b = &m.buf;
    uint32_t token = 7;
    uint8_t done = 0;
    uint32_t w0 = 1, w1 = 1;
    EXPECT_EQ(b->ops->pass_through[0](b, 0, 0, 0), 1);  // sync start
    EXPECT_EQ(b->ops->pass_through[1](b, 0, 0, 0), 0);  // sync wait
    EXPECT_EQ(b->ops->pass_through[3](b, uintptr_t(&token), 0, 0), 1);
    EXPECT_EQ(token, 0u);
    EXPECT_EQ(b->ops->pass_through[4](b, token, uintptr_t(&done), 0), 0);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(fs_buffer_pm_request(b, 21, uintptr_t(&w0), uintptr_t(&w1), 0), -6);
    EXPECT_EQ(w0 + w1, 0u);
    EXPECT_EQ(fs_buffer_pm_request(b, 24, 0, 0, 0), FS_PM_ENOTSUPP);
    EXPECT_EQ(fs_buffer_full_gc_step(b), 0);
    EXPECT_EQ(fs_buffer_sync_step(b), 0);
    m.unmount();
  });
}

// Broken invariants stop the system.
struct FatalCase {
  const char *name;
  void (*body)(Lower &m);
};

const FatalCase kFatal[] = {
    {"alloc outside a transaction",
     [](Lower &m) {
       uint32_t c;
       fs_buffer_alloc_cluster(&m.buf, 0, &c);
     }},
    {"end with a held buffer",
     [](Lower &m) {
       fs_buffer_begin(&m.buf);
       uint32_t c;
       fs_buffer_alloc_cluster(&m.buf, 0, &c);
       fs_buffer_new_cluster(&m.buf, c, 1, 0);
       fs_buffer_end(&m.buf);
     }},
    {"cluster beyond the count", [](Lower &m) { fs_buffer_read_cluster(&m.buf, 100000); }},
    {"double free",
     [](Lower &m) {
       fs_buffer_begin(&m.buf);
       fs_buffer_free_uncharged(&m.buf, 5);
     }},
    {"release more than the group uses",
     [](Lower &m) {
       fs_buffer_begin(&m.buf);
       uint32_t c;
       fs_buffer_alloc_cluster(&m.buf, 4, &c);
       fs_buffer_free_later(&m.buf, c, 0, 2, 4);
     }},
};

TEST(EfsBufferFatal, BrokenInvariantsStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const FatalCase &fc : kFatal) {
    SCOPED_TRACE(fc.name);
    KTEST_EXPECT_FATAL(ktest::run_in_kernel([&] {
      open_ram_store(512, 200);
      Lower m;
      m.mount(false);
      fc.body(m);
    }));
  }
}

}  // namespace
