// Directory-entry names at the name layer: two different long names whose
// keys are equal (same first 8 bytes, same digest) stay two names. The pair
// below is a published MD5 collision of two 128-byte blocks; appending the
// same tail keeps the digests equal. (Its byte 16 is '/', so the file API
// cannot pass it as one component; the name layer takes any bytes.)
#include "fs_efs2.h"
#include "fs_lower_harness.h"

namespace {

using efstest::Lower;
using efstest::open_ram_store;
using efstest::run;

constexpr uint32_t kDir = 7;  // any directory inode: the layer only forms keys

std::string unhex(const char *h) {
  std::string out;
  for (; h[0] && h[1]; h += 2) out.push_back(static_cast<char>(std::stoi(std::string(h, 2), nullptr, 16)));
  return out;
}

const std::string kBlockA = unhex(
    "d131dd02c5e6eec4693d9a0698aff95c2fcab58712467eab4004583eb8fb7f89"
    "55ad340609f4b30283e488832571415a085125e8f7cdc99fd91dbdf280373c5b"
    "d8823e3156348f5bae6dacd436c919c6dd53e2b487da03fd02396306d248cda0"
    "e99f33420f577ee8ce54b67080a80d1ec69821bcb6a8839396f9652b6ff72a70");
const std::string kBlockB = unhex(
    "d131dd02c5e6eec4693d9a0698aff95c2fcab50712467eab4004583eb8fb7f89"
    "55ad340609f4b30283e4888325f1415a085125e8f7cdc99fd91dbd7280373c5b"
    "d8823e3156348f5bae6dacd436c919c6dd53e23487da03fd02396306d248cda0"
    "e99f33420f577ee8ce54b67080280d1ec69821bcb6a8839396f965ab6ff72a70");

std::vector<uint8_t> key_of(const std::string &name) {
  int is_long = 0;
  const uint32_t n = fs_efs2_name_key(kDir, name.data(), uint32_t(name.size()), &is_long);
  const uint8_t *k = nullptr;
  uint32_t len = 0;
  fs_efs2_last_key(&k, &len);
  EXPECT_EQ(len, n);
  EXPECT_EQ(is_long, 1);
  return {k, k + len};
}

int store(Lower &m, const std::string &name, const std::string &value, int replace) {
  fs_buffer_begin(&m.buf);
  int is_new = 0;
  const int rc = fs_efs2_entry_store(&m.db, name.data(), uint32_t(name.size()), kDir,
                                     reinterpret_cast<const uint8_t *>(value.data()),
                                     uint32_t(value.size()), 0, replace, &is_new);
  if (rc == 0) {
    fs_buffer_end(&m.buf);
  } else {
    fs_buffer_rollback(&m.buf);
  }
  return rc;
}

// The stored value of a name, or "<absent>".
std::string value_of(Lower &m, const std::string &name) {
  if (fs_efs2_entry_lookup(&m.db, name.data(), uint32_t(name.size()), kDir) != 0) return "<absent>";
  const uint8_t *v = nullptr;
  uint32_t len = 0;
  fs_efs2_last_value(&v, &len);
  return {reinterpret_cast<const char *>(v), len};
}

std::vector<std::string> listing(Lower &m) {
  std::vector<std::string> names;
  fs_db_cursor *c = fs_efs2_dir_open(&m.db, kDir);
  efs_dirent e{};
  while (fs_efs2_dir_read(c, kDir, &e) == 0) names.emplace_back(e.d_name);
  fs_efs2_dir_close(c);
  return names;
}

TEST(EfsNames, LongNamesWithEqualDigestsStayApart) {
  run([] {
    open_ram_store(2048, 64);
    Lower m;
    m.mount();
    for (const char *tail : {"", "-and-a-tail"}) {
      SCOPED_TRACE(tail);
      const std::string a = kBlockA + tail, b = kBlockB + tail;
      ASSERT_NE(a, b);
      ASSERT_EQ(key_of(a), key_of(b)) << "the pair must collide in its key";
      ASSERT_EQ(store(m, a, "iA", 0), 0);
      // The colliding name is not the stored one: absent, and neither an
      // insert nor a replace may take over the stored entry.
      EXPECT_EQ(value_of(m, b), "<absent>");
      EXPECT_EQ(store(m, b, "iB", 0), -EFS_ENOSPC);
      EXPECT_EQ(store(m, b, "iB", 1), -EFS_ENOSPC);
      fs_buffer_begin(&m.buf);
      EXPECT_EQ(fs_efs2_entry_remove(&m.db, b.data(), uint32_t(b.size()), kDir), -EFS_ENOENT);
      fs_buffer_end(&m.buf);
      EXPECT_EQ(value_of(m, a), "iA");
      EXPECT_EQ(listing(m), std::vector<std::string>{a});
      // The stored name itself is replaced and removed as usual.
      EXPECT_EQ(store(m, a, "iA2", 1), 0);
      EXPECT_EQ(value_of(m, a), "iA2");
      fs_buffer_begin(&m.buf);
      EXPECT_EQ(fs_efs2_entry_remove(&m.db, a.data(), uint32_t(a.size()), kDir), 0);
      fs_buffer_end(&m.buf);
      EXPECT_TRUE(listing(m).empty());
      // Once the key is free, the other name can have it.
      EXPECT_EQ(store(m, b, "iB", 0), 0);
      EXPECT_EQ(value_of(m, b), "iB");
      EXPECT_EQ(value_of(m, a), "<absent>");
      fs_buffer_begin(&m.buf);
      EXPECT_EQ(fs_efs2_entry_remove(&m.db, b.data(), uint32_t(b.size()), kDir), 0);
      fs_buffer_end(&m.buf);
    }
    // A long name without a twin still round-trips.
    const std::string plain(200, 'p');
    ASSERT_EQ(store(m, plain, "iP", 0), 0);
    EXPECT_EQ(value_of(m, plain), "iP");
    EXPECT_EQ(listing(m), std::vector<std::string>{plain});
    m.unmount();
  });
}

}  // namespace
