// File API driven from outside: open/read/write/close/stat, seeking,
// directories, item files, links, renames, limits and per-task errors.
#include <string>

#include "efs_api_harness.h"
#include "memheap.h"

using namespace efsapi;

// Write, seek and read share the position of one descriptor here, so the order of the calls
// decides which bytes each one sees.
TEST(EfsApi, WriteReadStatRoundTrip) {
  run([] {
    const int fd = efs_open("/hello.txt", EFS_O_RDWR | EFS_O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(efs_write(fd, "hello world", 11), 11);
    // Whence 0 counts from the start, so the position is on the 'w'. The read asks for 16 bytes
    // and gets the 11 - 6 = 5 that are left; the zeroed buffer supplies the terminator for the
    // string compare.
    EXPECT_EQ(efs_lseek(fd, 6, 0), 6);
    char buf[16] = {};
    EXPECT_EQ(efs_read(fd, buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "world");
    struct efs_stat st {};
    EXPECT_EQ(efs_fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 11u);
    EXPECT_EQ(st.st_mode, EFS_S_IFREG | 0644);
    EXPECT_EQ(st.st_nlink, 1);
    EXPECT_EQ(efs_close(fd), 0);
    // Sampled after the close, so that nothing the close itself writes is counted against the
    // reading below.
    const uint32_t writes = hw_page_store_writes();
    EXPECT_EQ(read_all("/hello.txt"), "hello world");
    EXPECT_EQ(hw_page_store_writes(), writes);  // reading writes nothing
    // The two sizes pin the structure layouts: a field added, resized or padded differently fails
    // here.
    EXPECT_EQ(sizeof(struct efs_stat), 44u);
    EXPECT_EQ(sizeof(struct efs_dirent), 308u);
  });
}

// An inline file turns into a regular file with clusters at its 129th byte,
// under the same descriptor; large files reach the indirect trees.
TEST(EfsApi, InlineFileGrowsIntoClusters) {
  run([] {
    const int fd = efs_open("big", EFS_O_RDWR | EFS_O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    std::string small(128, 'a');
    ASSERT_EQ(efs_write(fd, small.data(), 128), 128);
    struct efs_stat st {};
    ASSERT_EQ(efs_stat("big", &st), 0);
    // While its bytes are held inline the file reports an inode number of all ones; 128 bytes is
    // the largest size for that.
    EXPECT_EQ(st.st_ino, 0xFFFFFFFFu);
    EXPECT_EQ(st.st_blocks, 1u);
    // The position is still 128 from the first write, so this single byte is the 129th and forces
    // the conversion.
    ASSERT_EQ(efs_write(fd, "b", 1), 1);
    ASSERT_EQ(efs_fstat(fd, &st), 0);
    EXPECT_NE(st.st_ino, 0xFFFFFFFFu);
    EXPECT_EQ(st.st_size, 129u);
    EXPECT_EQ(st.st_mode, EFS_S_IFREG | 0600);
    // Past the 13 direct clusters and into the double tree (2048-byte
    // clusters: 13 x 2048 = 26,624 is the first single-indirect byte).
    std::string blob(40000, '\0');
    // 2048 leaves remainder 1 when divided by 23, so each cluster starts one letter after the one
    // before it. The blob spans 20 clusters, fewer than 23, so no two start alike and a swapped
    // cluster shows up in the compare.
    for (size_t i = 0; i < blob.size(); i++) blob[i] = static_cast<char>('A' + i % 23);
    ASSERT_EQ(efs_lseek(fd, 0, 0), 0);
    uint32_t done = 0;
    // A write may take fewer bytes than it was given, so the loop resumes at done. The assertion
    // on n also keeps a result of 0 from looping forever.
    while (done < blob.size()) {
      const int32_t n = efs_write(fd, blob.data() + done, blob.size() - done);
      ASSERT_GT(n, 0);
      done += n;
    }
    // The direct clusters cover 26,624 bytes and the 512 single-indirect ones another 1,048,576,
    // so the double-indirect range starts at 1,075,200 and far is 100 bytes into it.
    const uint32_t far = 13 * 2048 + 512 * 2048 + 100;  // double-indirect range
    // Seeking beyond the end is allowed; the file only grows when the write that follows lands
    // there.
    ASSERT_EQ(efs_lseek(fd, far, 0), static_cast<int32_t>(far));
    ASSERT_EQ(efs_write(fd, "END", 3), 3);
    EXPECT_EQ(efs_close(fd), 0);
    std::string all = read_all("big");
    ASSERT_EQ(all.size(), far + 3);
    EXPECT_EQ(all.substr(0, blob.size()), blob);
    // Bytes 40,000 to 40,099 share a cluster (38,912 to 40,959) with the end of the blob, so this
    // also shows that the tail of a partly written cluster reads as zeros.
    EXPECT_EQ(all.substr(blob.size(), 100), std::string(100, '\0'));  // hole reads as zeros
    EXPECT_EQ(all.substr(far), "END");
    // Shrinking into the single tree keeps what is left.
    ASSERT_EQ(efs_truncate("big", 30000), 0);
    // 30,000 is 3,376 bytes past the direct range, so the cut falls inside the second
    // single-indirect cluster and everything in front of it must survive.
    all = read_all("big");
    EXPECT_EQ(all, blob.substr(0, 30000));
    ASSERT_EQ(efs_truncate("big", 0), 0);
    ASSERT_EQ(efs_stat("big", &st), 0);
    EXPECT_EQ(st.st_size, 0u);
    EXPECT_EQ(st.st_blocks, 0u);
  });
}

TEST(EfsApi, DescriptorTableLimitsAndAccessModes) {
  run([] {
    ASSERT_EQ(efs_put("/f", "x", 1, EFS_O_CREAT, 0644), 0);
    int fds[EFS_MAX_DESCRIPTORS];
    // Numbers are handed out from 0 upwards, so they equal i only because no descriptor is open
    // when the loop starts.
    for (uint32_t i = 0; i < EFS_MAX_DESCRIPTORS; i++) {
      fds[i] = efs_open("/f", EFS_O_RDONLY, 0);
      EXPECT_EQ(fds[i], static_cast<int>(i));
    }
    EXPECT_EFS_FAIL(efs_open("/f", EFS_O_RDONLY, 0), EFS_EMFILE);
    EXPECT_EQ(efs_close(fds[3]), 0);
    EXPECT_EQ(efs_close(fds[7]), 0);
    EXPECT_EQ(efs_open("/f", EFS_O_RDONLY, 0), 3);  // lowest free number first
    // The reopen took 3, not 7, so 7 is still closed and closing it again fails.
    EXPECT_EFS_FAIL(efs_close(7), EFS_EBADF);
    for (int fd : {0, 1, 2, 3, 4, 5, 6, 8, 9}) EXPECT_EQ(efs_close(fd), 0);

    char b[4];
    const int ro = efs_open("/f", EFS_O_RDONLY, 0);
    EXPECT_EFS_FAIL(efs_write(ro, "y", 1), EFS_EBADF);
    const int wo = efs_open("/f", EFS_O_WRONLY, 0);
    EXPECT_EFS_FAIL(efs_read(wo, b, 1), EFS_EBADF);
    const int m3 = efs_open("/f", 3, 0);  // access mode 3 neither reads nor writes
    EXPECT_EFS_FAIL(efs_read(m3, b, 1), EFS_EBADF);
    EXPECT_EFS_FAIL(efs_write(m3, "y", 1), EFS_EBADF);
    // A descriptor without write access gives a different code here than it does for a write:
    // EFS_EINVAL, not EFS_EBADF.
    EXPECT_EFS_FAIL(efs_ftruncate(ro, 0), EFS_EINVAL);
    EXPECT_EQ(efs_read(55, b, 0), 0);  // count 0: no descriptor check
    EXPECT_EFS_FAIL(efs_read(ro, nullptr, 1), EFS_EINVAL);
    EXPECT_EFS_FAIL(efs_read(55, b, 1), EFS_EBADF);
    // Both arguments are bad; the code shows that the null pointer is checked before the
    // descriptor.
    EXPECT_EFS_FAIL(efs_fstat(55, nullptr), EFS_EINVAL);
    for (int fd : {ro, wo, m3}) EXPECT_EQ(efs_close(fd), 0);
    EXPECT_EQ(fs_vnode_in_use(), 1u);  // only the root stays referenced
  });
}

TEST(EfsApi, OpenFlagsAndKinds) {
  run([] {
    EXPECT_EFS_FAIL(efs_open("/missing", EFS_O_RDONLY, 0), EFS_ENOENT);
    EXPECT_EFS_FAIL(efs_open("", EFS_O_RDONLY, 0), EFS_EINVAL);
    EXPECT_EFS_FAIL(efs_open(nullptr, EFS_O_RDONLY, 0), EFS_EINVAL);
    ASSERT_EQ(put_file("/t", "contents"), 0);
    EXPECT_EFS_FAIL(efs_open("/t", EFS_O_RDWR | EFS_O_CREAT | EFS_O_EXCL, 0644), EFS_EEXIST);
    // Truncation needs write access.
    int fd = efs_open("/t", EFS_O_RDONLY | EFS_O_TRUNC, 0);
    // The open succeeds and the truncate flag has no effect, which the unchanged contents below
    // confirm.
    ASSERT_GE(fd, 0);
    EXPECT_EQ(efs_close(fd), 0);
    EXPECT_EQ(read_all("/t"), "contents");
    fd = efs_open("/t", EFS_O_WRONLY | EFS_O_TRUNC, 0);
    EXPECT_EQ(efs_close(fd), 0);
    EXPECT_EQ(read_all("/t"), "");
    // Append: every write lands at the end.
    fd = efs_open("/t", EFS_O_WRONLY | EFS_O_APPEND, 0);
    EXPECT_EQ(efs_write(fd, "ab", 2), 2);
    // The seek succeeds but does not steer the next write: "cd" still goes to offset 2. Asking for
    // the position afterwards (offset 0, whence 1) gives 4, so an append moves it to the new end.
    EXPECT_EQ(efs_lseek(fd, 0, 0), 0);
    EXPECT_EQ(efs_write(fd, "cd", 2), 2);
    EXPECT_EQ(efs_lseek(fd, 0, 1), 4);
    EXPECT_EQ(efs_close(fd), 0);
    EXPECT_EQ(read_all("/t"), "abcd");

    ASSERT_EQ(efs_mkdir("/d", 0755), 0);
    fd = efs_open("/d", EFS_O_RDONLY, 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(efs_close(fd), 0);
    EXPECT_EFS_FAIL(efs_open("/d", EFS_O_WRONLY, 0), EFS_EISDIR);
    EXPECT_EFS_FAIL(efs_open("/d", EFS_O_RDWR, 0), EFS_EISDIR);
    EXPECT_EQ(efs_desc_open_count(), 0u);
  });
}

TEST(EfsApi, SeekBounds) {
  run([] {
    ASSERT_EQ(put_file("/s", "0123456789"), 0);
    const int fd = efs_open("/s", EFS_O_RDWR, 0);
    struct Case {
      int32_t off;
      int whence;
      int32_t want;  // -1: fails with 5, position unchanged
    };
    // In order: each row starts where the previous one left the position.
    const Case cases[] = {{0x7FFFFFFF, 0, 0x7FFFFFFF}, {1, 1, -1}, {-1, 0, -1},
                          {-3, 2, 7},                   {2, 1, 9},  {0, 3, -1}};
    // Traced: the position goes to 0x7FFFFFFF; one more would leave the signed 32-bit range and
    // fails; -1 from the start fails; 10 - 3 = 7 from the end; 7 + 2 = 9 from the current
    // position; whence 3 is unknown and fails.
    for (const Case &c : cases) {
      SCOPED_TRACE(c.off);
      // Cleared for each row because a successful call does not reset it; otherwise the code from
      // an earlier failing row could satisfy the check.
      efs_errno = 0;
      EXPECT_EQ(efs_lseek(fd, c.off, c.whence), c.want);
      if (c.want < 0) {
        EXPECT_EQ(efs_errno, EFS_EINVAL);
      }
    }
    // The 64-bit call reaches the largest unsigned 32-bit offset. One step further fails, whether
    // relative or absolute.
    EXPECT_EQ(efs_lseek64(fd, 0xFFFFFFFFll, 0), 0xFFFFFFFFll);
    EXPECT_EFS_FAIL(efs_lseek64(fd, 1, 1), EFS_EINVAL);
    EXPECT_EFS_FAIL(efs_lseek64(fd, 0x100000000ll, 0), EFS_EINVAL);
    EXPECT_EFS_FAIL(efs_lseek(42, 0, 0), EFS_EBADF);
    EXPECT_EQ(efs_close(fd), 0);
  });
}

TEST(EfsApi, ItemFilesPutAndGet) {
  run([] {
    uint8_t v[200];
    for (int i = 0; i < 200; i++) v[i] = static_cast<uint8_t>(i);
    struct efs_stat st {};
    // 128 bytes are an item; 129 go to a regular file through the temporary.
    ASSERT_EQ(efs_put("/item128", v, 128, EFS_O_CREAT, 0644), 0);
    ASSERT_EQ(efs_stat("/item128", &st), 0);
    EXPECT_EQ(st.st_mode & EFS_S_IFMT, EFS_S_IFITM);
    EXPECT_EQ(st.st_size, 128u);
    ASSERT_EQ(efs_put("/item129", v, 129, EFS_O_CREAT, 0644), 0);
    ASSERT_EQ(efs_stat("/item129", &st), 0);
    EXPECT_EQ(st.st_mode & EFS_S_IFMT, EFS_S_IFREG);
    // The temporary carries the target's name plus '$' and must be gone once the put has returned.
    EXPECT_EFS_FAIL(efs_stat("/item129$", &st), EFS_ENOENT);
    // The raw put has no fallback to a regular file, so one byte over the item limit is an error.
    EXPECT_EFS_FAIL(efs_raw_put("/raw", v, 129, EFS_O_CREAT, 0644), EFS_ESIZE);

    uint8_t out[200] = {};
    EXPECT_EQ(efs_get("/item128", out, 128), 128);
    EXPECT_EQ(std::memcmp(out, v, 128), 0);
    EXPECT_EQ(efs_get("/item129", out, 129), 129);
    EXPECT_EQ(std::memcmp(out, v, 129), 0);
    // A buffer smaller than the contents is refused outright for items and regular files alike; no
    // partial copy is reported.
    EXPECT_EFS_FAIL(efs_get("/item128", out, 127), EFS_ESIZE);
    EXPECT_EFS_FAIL(efs_get("/item129", out, 128), EFS_ESIZE);
    EXPECT_EFS_FAIL(efs_raw_get("/item129", out, 129), EFS_EINVAL);
    ASSERT_EQ(efs_mkdir("/dir", 0755), 0);
    EXPECT_EFS_FAIL(efs_get("/dir", out, 1), EFS_EINVAL);
    EXPECT_EFS_FAIL(efs_get("/none", out, 1), EFS_ENOENT);
    EXPECT_EFS_FAIL(efs_put(nullptr, v, 1, 0, 0), EFS_EINVAL);
    EXPECT_EFS_FAIL(efs_put("/x", nullptr, 1, 0, 0), EFS_EINVAL);

    // An existing regular file is replaced by an item through the temporary.
    ASSERT_EQ(efs_put("/item129", "new", 3, EFS_O_CREAT, 0644), 0);
    EXPECT_EQ(efs_get("/item129", out, 3), 3);
    EXPECT_EQ(std::memcmp(out, "new", 3), 0);
    // Rewriting the same item changes nothing on the store.
    const uint32_t writes = hw_page_store_writes();
    ASSERT_EQ(efs_put("/item128", v, 128, EFS_O_CREAT, 0644), 0);
    EXPECT_EQ(hw_page_store_writes(), writes);

    // Missing parents: created only with 0x80000.
    EXPECT_EFS_FAIL(efs_put("/p/q/r", "z", 1, EFS_O_CREAT, 0644), EFS_ENOENT);
    ASSERT_EQ(efs_put("/p/q/r", "z", 1, EFS_O_CREAT | EFS_O_AUTODIR, 0644), 0);
    // Both missing levels, /p and /p/q, were created by the one put.
    EXPECT_TRUE(efs_is_directory("/p/q"));
    EXPECT_EQ(efs_get("/p/q/r", out, 1), 1);
    EXPECT_EQ(efs_desc_open_count(), 0u);
  });
}

TEST(EfsApi, PutOfFullLengthPathUsesTemporaryInPlace) {
  run([] {
    // 256 characters: "/" + 255; over an item limit so the temporary is a
    // regular file whose last character is replaced by '$'.
    std::string path = "/" + std::string(254, 'n') + "x";
    ASSERT_EQ(path.size(), 256u);
    std::string data(300, 'q');
    ASSERT_EQ(efs_put(path.c_str(), data.data(), 300, EFS_O_CREAT, 0644), 0);
    EXPECT_EQ(read_all(path.c_str()), data);
    std::string longer = path + "y";
    // With 257 characters the path is one over the limit. The data is a single byte, so only the
    // path length can cause the failure.
    EXPECT_EFS_FAIL(efs_put(longer.c_str(), "a", 1, EFS_O_CREAT, 0644), EFS_ENAMETOOLONG);
    EXPECT_EFS_FAIL(efs_open(longer.c_str(), EFS_O_RDONLY, 0), EFS_ENAMETOOLONG);
    std::vector<std::string> names = list_dir("/");
    for (const auto &n : names) EXPECT_EQ(n.find('$'), std::string::npos) << n;
  });
}

TEST(EfsApi, ErrnoIsPerTask) {
  run([] {
    // The task is given a pointer to this local, so it must stay alive until the task has
    // finished: the task sleeps 5, while this one sleeps 1 and then 10 before it returns.
    std::function<void()> other = [] {
      EXPECT_EFS_FAIL(efs_open("/nope", EFS_O_RDONLY, 0), EFS_ENOENT);
      zelt_sleep(5);
      EXPECT_EQ(efs_errno, EFS_ENOENT);
    };
    // Gives this task a code different from the one the other task sets, so a shared variable
    // would show up after the first sleep.
    EXPECT_EFS_FAIL(efs_mkdir("", 0), EFS_EINVAL);
    ktest::spawn("other", 90, &other);
    zelt_sleep(1);
    EXPECT_EQ(efs_errno, EFS_EINVAL);
    EXPECT_NE(efs_get_errno_address(), nullptr);
    zelt_sleep(10);
    // A successful call leaves the code alone.
    ASSERT_EQ(efs_mkdir("/ok", 0755), 0);
    EXPECT_EQ(efs_errno, EFS_EINVAL);
  });
}

// A task that touched the file system (its efs_errno set) leaves the heap
// as it found it once it has ended and been reaped: a task per exchange
// (an HTTP client's, reading the DNS settings) must not cost memory for
// good.
TEST(EfsApi, ATaskThatSetItsErrnoLeavesTheHeapAsItFoundItWhenItEnds) {
  run([] {
    static std::function<void()> task = [] {
      EXPECT_EFS_FAIL(efs_open("/nope", EFS_O_RDONLY, 0), EFS_ENOENT);
    };
    mem_heap_stats before{}, after{};
    mem_heap_stats_get(mem_default_heap(), &before);
    // Three rounds, so that memory lost per task adds up in the figures.
    for (int i = 0; i < 3; i++) {
      ktest::spawn("task", 90, &task);
      zelt_sleep(2);
      // Reaping comes after the sleep that lets the task end, and before the next spawn, so that
      // no exited task is still held when the heap is measured.
      zelt_thread_reap_exited();
    }
    mem_heap_stats_get(mem_default_heap(), &after);
    EXPECT_EQ(after.used_blocks, before.used_blocks);
    EXPECT_EQ(after.used_bytes, before.used_bytes);
  });
}

TEST(EfsApi, QuotaGroupsAndVolumeFigures) {
  run([] {
    ASSERT_EQ(efs_mkdir("/q", 0755), 0);
    // An owner of -1 leaves the owner as it is, so only the group changes.
    ASSERT_EQ(efs_chown("/q", -1, 1), 0);
    struct efs_stat st {};
    ASSERT_EQ(efs_stat("/q", &st), 0);
    EXPECT_EQ(st.st_gid, 1);
    EXPECT_EQ(st.st_uid, 0);
    EXPECT_EQ(efs_set_quota("/q", 1, 10 * kPageBytes), 0);
    // Group 0 accepts neither a quota nor a reservation.
    EXPECT_EFS_FAIL(efs_set_quota("/q", 0, 1), EFS_EPERM);
    EXPECT_EFS_FAIL(efs_set_reservation("/q", 0, 1), EFS_EPERM);
    const int fd = efs_open("/q/file", EFS_O_WRONLY | EFS_O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    std::string data(2048, 'g');
    int32_t n = 0;
    uint32_t total = 0;
    // Stops at the first write that returns 0 or less, with n keeping that result for the checks
    // below. The limit of 20 rounds ends the loop even if the quota never takes effect.
    for (int i = 0; i < 20 && (n = efs_write(fd, data.data(), data.size())) > 0; i++) total += n;
    EXPECT_EQ(n, -1);
    EXPECT_EQ(efs_errno, EFS_EDQUOT);
    // Strictly below: the allocation that would bring the group's use up to its limit is already
    // refused.
    EXPECT_LT(total, 10u * kPageBytes);
    EXPECT_EQ(efs_close(fd), 0);
    uint32_t info[3] = {};
    ASSERT_EQ(efs_get_group_info("/q", 1, info), 0);
    EXPECT_EQ(info[0], 10u * kPageBytes);
    EXPECT_GT(info[2], 0u);
    EXPECT_LE(info[2], info[0]);
    // Every byte reported as written is readable, and the refused write added nothing to the size.
    EXPECT_EQ(read_all("/q/file").size(), total);

    struct efs_statvfs v {};
    ASSERT_EQ(efs_statvfs("/q/file", &v), 0);
    EXPECT_EQ(v.f_bsize, kPageBytes);
    EXPECT_EQ(v.f_namemax, 256u);
    EXPECT_EQ(v.f_pathmax, 256u);
    EXPECT_EQ(v.f_maxwrite, 16u * kPageBytes);
    EXPECT_LE(v.f_bfree, v.f_blocks);
    struct efs_device_info dev {};
    EXPECT_EQ(efs_get_device_info("/", &dev), 0);
    // 0x1000 is the first bit above the mode bits 07777; it is refused, not masked off.
    EXPECT_EFS_FAIL(efs_chmod("/q", 0x1000), EFS_EINVAL);
    ASSERT_EQ(efs_chmod("/q/file", 0600), 0);
    ASSERT_EQ(efs_stat("/q/file", &st), 0);
    // Changing the mode replaces the permission bits and keeps the file type.
    EXPECT_EQ(st.st_mode, EFS_S_IFREG | 0600);
  });
}
