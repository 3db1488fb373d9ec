// Flash operation counters, the start-up pool and the periodic sync.

#include "fs_lower_harness.h"

namespace {

using efstest::Lower;
using efstest::open_ram_store;
using efstest::run;

TEST(EfsCounters, CountByOperationAndKindWithTimes) {
  fs_counters_init();
  // The pointer is fetched once and read again after the second init below, so the counters must
  // be reset in place.
  const fs_counters_set *s = fs_counters_get();
  EXPECT_EQ(s->read_time.min_us, 0xFFFFFFFFu);
  fs_counters_add(FS_OP_READ, FS_KIND_LOG, 1, 40);
  EXPECT_EQ(s->read_time.min_us, 40u);  // the first timed read sets the minimum
  // The time is added once per call, not per page: counts 1 + 2 + 1 give 4 reads, while times 40 +
  // 10 + 90 give 140.
  fs_counters_add(FS_OP_READ, FS_KIND_LOG, 2, 10);
  fs_counters_add(FS_OP_READ, FS_KIND_DATA, 1, 90);
  EXPECT_EQ(s->total_read, 4u);
  EXPECT_EQ(s->per_kind[FS_OP_READ][FS_KIND_LOG], 3u);
  EXPECT_EQ(s->read_time.min_us, 10u);
  EXPECT_EQ(s->read_time.max_us, 90u);
  EXPECT_EQ(s->read_time.total_us, 140u);
  fs_counters_add(FS_OP_PARTIAL_WRITE, FS_KIND_RETRY_WRITE, 1, 500);
  EXPECT_EQ(s->total_partial_write, 1u);
  EXPECT_EQ(s->write_time.total_us, 0u);  // partial writes carry no time
  fs_counters_add(FS_OP_ERASE, FS_KIND_FORMAT, 1, 2000);
  EXPECT_EQ(s->erase_time.max_us, 2000u);
  fs_counters_init();
  EXPECT_EQ(s->total_read, 0u);
  EXPECT_EQ(s->per_kind[FS_OP_READ][FS_KIND_LOG], 0u);
}

TEST(EfsCounters, PageFixtureTransfersAreCounted) {
  run([] {
    // Reset before the store is opened and mounted, so that the totals compared with the page
    // store's own below include the mount's transfers.
    fs_counters_init();
    open_ram_store(512, 50);
    Lower m;
    m.mount(false);
    const fs_counters_set *s = fs_counters_get();
    EXPECT_EQ(s->per_kind[FS_OP_READ][FS_KIND_SUPERBLOCK], 2u);  // both header copies
    EXPECT_GE(s->per_kind[FS_OP_WRITE][FS_KIND_DATA], 1u);      // the bitmap
    EXPECT_EQ(s->total_write, hw_page_store_writes());
    EXPECT_EQ(s->total_read, hw_page_store_reads());
    m.unmount();
  });
}

TEST(EfsMalloc, BumpsWithAlignment) {
  fs_malloc_init();
  uint8_t *a = static_cast<uint8_t *>(fs_malloc(1, 0));
  uint8_t *b = static_cast<uint8_t *>(fs_malloc(10, 128));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(b - a, 128);  // 127 bytes left unused
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 128, 0u);
  // The alignment gap counts as used: 1 + 127 + 10.
  EXPECT_EQ(fs_malloc_used(), 138u);
  // A refused request must take nothing from the pool, since the next line still gets all that
  // remains and leaves not one byte.
  EXPECT_EQ(fs_malloc(FS_MALLOC_POOL_BYTES, 0), nullptr);
  EXPECT_NE(fs_malloc(FS_MALLOC_POOL_BYTES - 138, 0), nullptr);
  EXPECT_EQ(fs_malloc(1, 0), nullptr);
}

// The sync hooks are plain function pointers without a context argument, so the tests steer and
// observe them through these globals.
int g_sync_errno = 0;
int g_sync_calls = 0;
int failing_sync(const char *path) {
  EXPECT_STREQ(path, "/");
  ++g_sync_calls;
  return g_sync_errno == 0 ? 0 : -1;
}
int sync_errno() { return g_sync_errno; }

TEST(EfsSync, ToleratedErrorsDoNotStop) {
  run([] {
    fs_sync_run();  // nothing bound: nothing to do
    fs_sync_bind(failing_sync, sync_errno);
    // 0 makes the sync succeed; the others make it return -1 with that error. The earlier unbound
    // run adds no call, hence four.
    for (int e : {0, 1019, 1110, 1001}) {
      g_sync_errno = e;
      fs_sync_run();
    }
    EXPECT_EQ(g_sync_calls, 4);
    fs_sync_bind(nullptr, nullptr);
  });
}

struct FatalCase {
  const char *name;
  // A plain function pointer, so the bodies below cannot capture anything.
  void (*body)();
};

const FatalCase kFatal[] = {
    {"sync fails with an invalid argument",
     [] {
       // Unlike the errors in the test above, this one must stop the system.
       g_sync_errno = 5;
       fs_sync_bind(failing_sync, sync_errno);
       fs_sync_run();
     }},
    {"operation out of range", [] { fs_counters_add(FS_OP_COUNT, 0, 1, 0); }},
    {"kind out of range", [] { fs_counters_add(0, FS_KIND_COUNT, 1, 0); }},
    {"pool closed",
     [] {
       fs_malloc_init();
       // Sixteen bytes would fit the fresh pool, so only the closing can cause the stop.
       fs_malloc_close();
       fs_malloc(16, 0);
     }},
    {"alignment not a power of two",
     [] {
       fs_malloc_init();
       // 24 is 16 + 8, two bits set.
       fs_malloc(16, 24);
     }},
    {"pool exhausted",
     [] {
       fs_malloc_init();
       // Where fs_malloc returns null for a request that does not fit, this variant must stop.
       fs_malloc_aligned_or_die(FS_MALLOC_POOL_BYTES + 1);
     }},
};

TEST(EfsCountersFatal, BrokenInvariantsStop) {
  ktest::expect_each_fatal_in_kernel(kFatal);
}

}  // namespace
