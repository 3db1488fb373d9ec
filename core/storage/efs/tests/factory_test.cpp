// Factory image: the sector stream of a file system (over the page
// fixture), and its adoption by the page manager's first mount on a blank
// NAND that a "programmer" (this test) wrote the stream onto, skipping bad
// blocks.
#include "fs_factory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "fs_lower_harness.h"
#include "fs_pm_internal.h"
#include "pm_core_harness.h"

namespace {

constexpr uint32_t kSector = FS_FACTORY_SECTOR_BYTES;

uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint32_t le16(const uint8_t *p) { return p[0] | p[1] << 8; }

// A source file system on the page fixture: `count` clusters after the
// bitmap, each filled with its own number, with the ones in `freed` given
// back. -> the contents of every cluster in use, by cluster.
std::map<uint32_t, std::vector<uint8_t>> make_source(efstest::Lower &m, uint32_t count,
                                                     const std::vector<uint32_t> &freed) {
  m.mount(false);
  const uint32_t cs = m.cluster_size;
  std::vector<uint32_t> got;
  // The cache holds 30 buffers: a transaction writes at most 20 clusters.
  for (uint32_t i = 0; i < count; i++) {
    if (i % 20 == 0) fs_buffer_begin(&m.buf);
    uint32_t c = 0;
    EXPECT_EQ(fs_buffer_alloc_cluster(&m.buf, 0, &c), 0);
    uint8_t *d = fs_buffer_new_cluster(&m.buf, c, 1, FS_BUF_TAG_DATA);
    for (uint32_t k = 0; k < cs; k++) d[k] = static_cast<uint8_t>(c * 7 + k);
    std::memcpy(d, &c, sizeof c);
    fs_buffer_release(&m.buf, c);
    got.push_back(c);
    if (i % 20 == 19 || i + 1 == count) fs_buffer_end(&m.buf);
  }
  fs_buffer_begin(&m.buf);
  for (uint32_t c : freed) fs_buffer_free_cluster(&m.buf, c, 0);
  fs_buffer_end(&m.buf);
  std::map<uint32_t, std::vector<uint8_t>> used;
  for (uint32_t c = 1; c < fs_buffer_cluster_count(&m.buf); c++) {
    if (fs_buffer_cluster_is_free(&m.buf, c)) continue;
    testsupport::AlignedBytes page(cs);
    m.pm->ops->page_read(m.pm, c, page.data());
    used[c].assign(page.begin(), page.end());
  }
  return used;
}

std::vector<uint8_t> stream(fs_buffer *b, uint32_t page_size, uint32_t blocks) {
  fs_factory_cursor c;
  fs_factory_cursor_init(&c, 45, 64, page_size, blocks);
  std::vector<uint8_t> out;
  uint8_t s[kSector];
  int rc;
  while ((rc = fs_factory_read_sector(&c, s, b)) == static_cast<int>(kSector)) out.insert(out.end(), s, s + kSector);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(c.state, FS_FACTORY_HEADER);  // ready to stream again
  return out;
}

TEST(FactoryImage, StreamIsHeaderPaddingThenTheClustersInUse) {
  struct Case {
    uint32_t page;
    uint32_t padding;
  };
  for (const Case tc : {Case{512, 0}, Case{2048, 3}}) {
    SCOPED_TRACE(tc.page);
    efstest::run([&] {
      efstest::open_ram_store(tc.page, 300);
      efstest::Lower m;
      const auto used = make_source(m, 20, {5, 6, 12});
      const auto img = stream(&m.buf, tc.page, 77);
      const uint32_t spp = tc.page / kSector;
      ASSERT_EQ(img.size(), (1 + tc.padding + used.size() * spp) * kSector);
      const uint8_t *h = img.data();
      EXPECT_EQ(le32(h), FS_FACTORY_MAGIC1);
      EXPECT_EQ(le32(h + 4), FS_FACTORY_MAGIC2);
      EXPECT_EQ(le16(h + 8), 4u);
      EXPECT_EQ(le16(h + 10), 45u);
      EXPECT_EQ(le32(h + 12), 64u);
      EXPECT_EQ(le32(h + 16), tc.page);
      EXPECT_EQ(le32(h + 20), 77u);
      EXPECT_EQ(le32(h + 24), fs_buffer_cluster_count(&m.buf));
      for (uint32_t i = 0; i < FS_PM_COUNTER_COUNT; i++)
        EXPECT_EQ(le32(h + 28 + 4 * i), fs_buffer_get_counter(&m.buf, i)) << i;
      for (uint32_t i = 156; i < kSector * (1 + tc.padding); i++) ASSERT_EQ(img[i], 0) << i;
      size_t at = (1 + tc.padding) * kSector;
      for (const auto &[c, page] : used) {
        EXPECT_EQ(0, std::memcmp(img.data() + at, page.data(), tc.page)) << "cluster " << c;
        at += tc.page;
      }
      EXPECT_EQ(used.count(5), 0u);
      EXPECT_EQ(used.count(1), 1u);  // the bitmap travels first

      fs_factory_cursor bad;
      fs_factory_cursor_init(&bad, 45, 64, tc.page, 77);
      bad.state = 7;
      uint8_t s[kSector];
      EXPECT_EQ(fs_factory_read_sector(&bad, s, &m.buf), FS_FACTORY_EBADSTATE);
    });
  }
}

// The programmer: the header page in the first good block, then the
// cluster pages in order, passing over bad blocks. -> page of each
// cluster page written, in stream order.
std::vector<uint32_t> program(efs_device_t d, const std::vector<uint8_t> &img) {
  const uint32_t page = d->ops.page_size(d), ppb = d->ops.block_size(d);
  std::vector<uint32_t> at;
  uint32_t p = 0;
  for (size_t off = 0; off < img.size(); off += page) {
    while (p % ppb == 0 && d->ops.bad_block_check(d, p / ppb) != 0) p += ppb;
    EXPECT_EQ(0, d->ops.write_page(d, p, img.data() + off)) << p;
    at.push_back(p++);
  }
  return at;
}

TEST(FactoryImage, FirstMountAdoptsTheImageWhereTheProgrammerPutIt) {
  const std::string path = pmcore::image_path();
  std::remove(path.c_str());
  EXPECT_EQ(0, pmcore::run_on_nand(path, [](efs_device_t d) {
    // The source: a file system on the page fixture with the NAND's page.
    efstest::open_ram_store(pmcore::kPage, 600);
    efstest::Lower src;
    const auto used = make_source(src, 150, {10, 11, 40});
    std::vector<uint32_t> counters;
    for (uint32_t i = 0; i < FS_PM_COUNTER_COUNT; i++) counters.push_back(fs_buffer_get_counter(&src.buf, i));
    const auto img = stream(&src.buf, pmcore::kPage, d->ops.block_count(d));
    src.unmount();

    // Factory bad blocks before and inside the image area.
    ASSERT_EQ(0, d->ops.mark_block_bad(d, 0));
    ASSERT_EQ(0, d->ops.mark_block_bad(d, 2));
    const auto at = program(d, img);
    ASSERT_EQ(at.size(), 1 + used.size());
    EXPECT_EQ(at[0], pmcore::kPpb);  // block 1

    hw_nand_stats before{}, after{};
    hw_nand_get_stats(&before);
    pmcore::Pm pm;
    EXPECT_EQ(pm.mount(d), 1);  // an existing file system, not a format
    hw_nand_get_stats(&after);
    // Nothing was copied: only page-table pages, the superblock and the log.
    EXPECT_LT(after.programs - before.programs, used.size() / 2);

    size_t i = 1;
    for (const auto &[c, page] : used) {
      EXPECT_EQ(fs_pm_pt_lookup(&pm.pm, c), at[i]) << "cluster " << c;
      testsupport::AlignedBytes got(pmcore::kPage);
      pm.ops()->page_read(pm.base(), c, got.data());
      EXPECT_TRUE(std::vector<uint8_t>(got.begin(), got.end()) == page) << "cluster " << c;
      i++;
    }
    EXPECT_EQ(fs_pm_pt_lookup(&pm.pm, 10), pmcore::kNone);  // free in the image
    for (uint32_t k = 0; k < FS_PM_COUNTER_COUNT; k++)
      EXPECT_EQ(pm.ops()->get_info(pm.base(), k), counters[k]) << k;

    // The adopted file system takes new writes and mounts as itself again.
    pm.commit(2000, 3, 0x5A);
    EXPECT_EQ(pm.mount(d), 1);
    EXPECT_EQ(pm.read(2000), 0x5A);
    testsupport::AlignedBytes got(pmcore::kPage);
    pm.ops()->page_read(pm.base(), used.rbegin()->first, got.data());
    EXPECT_TRUE(std::vector<uint8_t>(got.begin(), got.end()) == used.rbegin()->second);
  }));
  std::remove(path.c_str());
}

TEST(FactoryImage, HeadersThatDoNotFitTheDeviceAreRefusedAndTheDeviceFormatted) {
  struct Case {
    const char *what;
    uint32_t offset;
    uint32_t value;
    uint32_t bytes;
  };
  const Case cases[] = {
      {"block count", 20, 65, 4},  {"page size", 16, 4096, 4},  {"pages per block", 12, 32, 4},
      {"format version", 8, 5, 2}, {"superblock version", 10, 46, 2}, {"magic", 4, 0x12345678, 4},
  };
  const std::string path = pmcore::image_path();
  std::remove(path.c_str());
  EXPECT_EQ(0, pmcore::run_on_nand(path, [&](efs_device_t d) {
    std::vector<uint8_t> h(pmcore::kPage, 0), probe(pmcore::kPage);
    auto write_header = [&](const Case *change) {
      std::fill(h.begin(), h.end(), 0);
      const uint32_t magics[] = {FS_FACTORY_MAGIC1, FS_FACTORY_MAGIC2};
      std::memcpy(h.data(), magics, sizeof magics);
      const uint16_t versions[] = {4, 45};
      std::memcpy(h.data() + 8, versions, sizeof versions);
      const uint32_t geo[] = {pmcore::kPpb, pmcore::kPage, d->ops.block_count(d), 10};
      std::memcpy(h.data() + 12, geo, sizeof geo);
      if (change) std::memcpy(h.data() + change->offset, &change->value, change->bytes);
      ASSERT_EQ(0, d->ops.erase_block(d, 0));
      ASSERT_EQ(0, d->ops.write_page(d, 0, h.data()));
    };
    write_header(nullptr);
    EXPECT_EQ(fs_factory_find(d, probe.data()), 0u);  // the intact header is found
    for (const Case &tc : cases) {
      write_header(&tc);
      EXPECT_EQ(fs_factory_find(d, probe.data()), FS_FACTORY_NONE) << tc.what;
    }
    // The mount formats instead.
    write_header(&cases[0]);
    pmcore::Pm pm;
    EXPECT_EQ(pm.mount(d), 0);
  }));
  std::remove(path.c_str());
}

}  // namespace
