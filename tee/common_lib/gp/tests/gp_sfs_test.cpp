// Secure files, protected files and the string helpers over the fake
// normal world of gp_host.h.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gp_host.h"

namespace {

using gptest::Bytes;
using gptest::Files;
using gptest::TaHost;

// Exercises three helper groups a TA links against: secure files opened by path, buffer and file
// protection, and bounded byte and wide strings. The secure-file calls return a plain value and
// leave the reason in a last-error number, so a test reads the error right after the call it
// belongs to. The protection calls return a TEE_Result directly. The string tests need no host,
// while the others build a TaHost over a Files object, and a second TaHost on the same Files acts
// as a restart.
const Bytes kApp(32, 0x4D);

TEST(GpSecureFiles, FilesOpenReadWriteSeekListAndGo) {
  Files files;
  TaHost ta(files, kApp);
  ASSERT_TRUE(ta.ok);
  const std::string p64(64, 'p'), p65(65, 'p');
  // A value planted by the test: if the refused 65-character path set an error of its own, the 9
  // would be gone. The same path with 64 characters is accepted below.
  farrow_ctx()->fs_error = 9;
  EXPECT_EQ(vesk_sfs_open(p65.c_str(), 0x42), 0u);
  EXPECT_EQ(vesk_sfs_error(), 9) << "a bad path leaves the last error";
  EXPECT_EQ(vesk_sfs_open("missing", 0), 0u);
  EXPECT_EQ(vesk_sfs_error(), 4);
  // Neither the pointer 1 nor the count 7 can pass for a result, so the checks prove that an empty
  // listing writes both outputs.
  vesk_sfs_file_info *list = reinterpret_cast<vesk_sfs_file_info *>(1);
  uint32_t count = 7;
  ASSERT_EQ(vesk_sfs_get_file_list(&list, &count), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(list, nullptr) << "no files";

  const uint32_t w = vesk_sfs_open(p64.c_str(), 0x41);  // write, create
  ASSERT_NE(w, 0u);
  uint8_t *data = static_cast<uint8_t *>(TEE_Malloc(100, 0));
  for (int i = 0; i < 100; i++) data[i] = (uint8_t)i;
  EXPECT_EQ(vesk_sfs_write(w, data, 100), 100);
  EXPECT_EQ(vesk_sfs_read(w, data, 10), -1) << "not opened for reading";
  EXPECT_EQ(vesk_sfs_error(), 1);
  // The third argument picks the origin: 0 is the start, 1 the current position, 2 the end. A 3 is
  // refused.
  EXPECT_EQ(vesk_sfs_seek(w, 0, 2), 100);
  EXPECT_EQ(vesk_sfs_seek(w, 0, 3), -1);
  EXPECT_EQ(vesk_sfs_close(w), 0);
  EXPECT_EQ(vesk_sfs_close(w), 1) << "closed already";
  EXPECT_EQ(vesk_sfs_read(12345, data, 1), -1) << "a made-up handle";

  const uint32_t r = vesk_sfs_open(p64.c_str(), 0x402);  // read-write, append
  ASSERT_NE(r, 0u);
  EXPECT_EQ(vesk_sfs_seek(r, 0, 1), 100) << "appending starts at the end";
  EXPECT_EQ(vesk_sfs_read(r, nullptr, 0), 0);
  ASSERT_EQ(vesk_sfs_seek(r, 90, 0), 90);
  uint8_t *got = static_cast<uint8_t *>(TEE_Malloc(20, 0));
  // From position 90 of 100 just 10 bytes are left, so a read of 20 returns 10. Each byte holds
  // its own index, hence 90 in the first.
  EXPECT_EQ(vesk_sfs_read(r, got, 20), 10);
  EXPECT_EQ(got[0], 90);
  uint32_t size = 0;
  EXPECT_EQ(vesk_sfs_getSize(r, &size), 0);
  EXPECT_EQ(size, 100u);
  EXPECT_EQ(vesk_sfs_close(r), 0);
  const uint32_t t = vesk_sfs_open(p64.c_str(), 0x202);  // truncate
  ASSERT_EQ(vesk_sfs_getSize(t, &size), 0);
  EXPECT_EQ(size, 0u);
  vesk_sfs_close(t);

  // Stays open and empty through the listing, which must count it all the same.
  const uint32_t second = vesk_sfs_open("second", 0x41);
  ASSERT_NE(second, 0u);
  ASSERT_EQ(vesk_sfs_get_file_list(&list, &count), 0);
  ASSERT_EQ(count, 2u);
  std::vector<std::string> names{list[0].name, list[1].name};
  // Sorted so that the test does not depend on the order of the listing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{p64, "second"}));
  vesk_sfs_clean_file_list(list);
  EXPECT_EQ(vesk_sfs_rm(p64.c_str()), 0);
  EXPECT_EQ(vesk_sfs_rm(p64.c_str()), 1);
  EXPECT_EQ(vesk_sfs_error(), 4) << "gone";
  uint8_t anti = 9;
  EXPECT_EQ(vesk_sfs_is_anti_rollback_enabled(&anti), 0);
  EXPECT_EQ(anti, 0) << "no replay-protected memory";
  EXPECT_EQ(vesk_sfs_close(second), 0);
  TEE_Free(data);
  TEE_Free(got);
}

// A secure file whose object fails its checks stays, refused, until it is
// removed; the remove gives it up and the name is free again.
TEST(GpSecureFiles, ACorruptFileIsRefusedUntilItIsRemoved) {
  Files files;
  {
    TaHost ta(files, kApp);
    ASSERT_TRUE(ta.ok);
    const uint32_t w = vesk_sfs_open("f", 0x41);
    ASSERT_NE(w, 0u);
    uint8_t *data = static_cast<uint8_t *>(TEE_Malloc(100, 0));
    EXPECT_EQ(vesk_sfs_write(w, data, 100), 100);
    EXPECT_EQ(vesk_sfs_close(w), 0);
    TEE_Free(data);
  }
  for (auto &[name, bytes] : files.f) {
    const std::string base = name.substr(name.rfind('/') + 1), dir = name.substr(0, name.rfind('/'));
    // Picks out the object file. The index is skipped because its base name equals its folder's
    // name, and backups are left intact, so the refusal below holds whatever backup there is.
    if (base != "vTable" && base != dir.substr(dir.rfind('/') + 1) && base.find(".bak") == std::string::npos)
      bytes[200] ^= 1;  // the object's meta-data
  }
  TaHost ta(files, kApp);
  ASSERT_TRUE(ta.ok);
  for (int i = 0; i < 2; i++) {
    // The flags ask for creation, yet a corrupt file must not be replaced by an empty one. The
    // second round shows that the first refusal did not remove it, or the error would be 4.
    EXPECT_EQ(vesk_sfs_open("f", 0x42), 0u);
    EXPECT_EQ(vesk_sfs_error(), 5) << "corrupt, every time";
  }
  EXPECT_EQ(vesk_sfs_rm("f"), 0);
  EXPECT_EQ(vesk_sfs_open("f", 0), 0u);
  EXPECT_EQ(vesk_sfs_error(), 4) << "gone";
  const uint32_t again = vesk_sfs_open("f", 0x41);
  EXPECT_NE(again, 0u);
  EXPECT_EQ(vesk_sfs_close(again), 0);
}

TEST(GpProtectedFiles, TheStoragesProtectionAndFileRequestsWithTheTasKeys) {
  Files files;
  TaHost ta(files, kApp);
  Bytes buf(10000, 0x61), iv(16), hash(32), mac(32);
  ASSERT_EQ(vesk_fts_encrypt(buf.data(), 10000, iv.data(), 16), TEE_SUCCESS);
  EXPECT_NE(buf, Bytes(10000, 0x61));
  // Hash and MAC are taken over the encrypted bytes, so the verify has to come before the decrypt.
  ASSERT_EQ(vesk_fts_integrity_protect(buf.data(), 10000, hash.data(), 32, mac.data(), 32), TEE_SUCCESS);
  EXPECT_EQ(vesk_fts_integrity_verify(buf.data(), 10000, hash.data(), 32, mac.data(), 32), TEE_SUCCESS);
  ASSERT_EQ(vesk_fts_decrypt(buf.data(), 10000, iv.data(), 16), TEE_SUCCESS);
  EXPECT_EQ(buf, Bytes(10000, 0x61));
  // The buffer is plain text again while the hash belongs to the encrypted bytes, and no MAC is
  // given.
  EXPECT_EQ(vesk_fts_integrity_verify(buf.data(), 10000, hash.data(), 32, nullptr, 0), TEE_ERROR_MAC_INVALID);
  EXPECT_EQ(vesk_fts_encrypt(buf.data(), 16, iv.data(), 12), TEE_ERROR_BAD_PARAMETERS);
  uint32_t n = 0;
  ASSERT_EQ(vesk_fts_write_file("/persist/own.bin", buf.data(), 5000, 0, &n), TEE_SUCCESS);
  EXPECT_EQ(n, 5000u);
  Bytes back(5000);
  ASSERT_EQ(vesk_fts_read_file("/persist/own.bin", back.data(), 5000, 0, &n), TEE_SUCCESS);
  // Also shows that the encrypt refused for its 12-byte IV left the buffer as it was, since the
  // file was written from it afterwards.
  EXPECT_EQ(back, Bytes(5000, 0x61));
  EXPECT_EQ(vesk_fts_rename_file("/persist/own.bin", "/persist/two.bin"), TEE_SUCCESS);
  EXPECT_EQ(vesk_fts_remove_file("/persist/own.bin"), TEE_ERROR_ITEM_NOT_FOUND);
  EXPECT_EQ(vesk_fts_remove_file(std::string(129, 'x').c_str()), TEE_ERROR_BAD_PARAMETERS);
}

TEST(GpStrings, ByteAndWideStringsKeepTheirBounds) {
  char b[8] = "zzzzzzz";
  EXPECT_EQ(vesk_strlcpy(b, "abc", 0), 3u);
  EXPECT_EQ(b[0], 'z') << "size 0 writes nothing";
  // The result is the length of the source, not of the copy: 10 against a size of 8 tells the
  // caller that the text was cut to 7 characters and a terminator.
  EXPECT_EQ(vesk_strlcpy(b, "abcdefghij", sizeof b), 10u);
  EXPECT_STREQ(b, "abcdefg");
  char c[8] = "ab";
  // Returns the length it tried to make, 2 + 8 = 10.
  EXPECT_EQ(vesk_strlcat(c, "cdefghij", sizeof c), 10u);
  EXPECT_STREQ(c, "abcdefg");
  EXPECT_EQ(vesk_strnicmp("HeLLo", "hello", 5), 0);
  EXPECT_LT(vesk_strnicmp("abc", "abd", 3), 0);
  // With a limit of 2 the comparison stops before the differing third character.
  EXPECT_EQ(vesk_strnicmp("abc", "abd", 2), 0);

  uint16_t w[8];
  // The size counts bytes, not characters: 8 bytes hold four 16-bit units.
  EXPECT_EQ(vesk_strtowstr("abcdef", w, 8), w);
  EXPECT_EQ(vesk_wstrlen(w), 3u) << "three characters and the terminator in 8 bytes";
  union {
    char bytes[16];
    uint16_t units[8];
  } same = {"hello"};
  // Source and destination share memory. Widening from the front would put 'h' over bytes 0 and 1
  // and lose the 'e' before it is read.
  vesk_strtowstr(same.bytes, same.units, sizeof same);
  const uint16_t hello[] = {'h', 'e', 'l', 'l', 'o', 0};
  EXPECT_EQ(vesk_wstrcmp(same.units, hello), 0) << "widened in place";
  uint16_t full[4] = {'a', 'b', 'c', 0};
  const uint16_t more[] = {'d', 0};
  // Here the size counts 16-bit units, and the result is again the wanted length, 3 + 1 = 4.
  EXPECT_EQ(vesk_wstrlcat(full, more, 4), 4u);
  EXPECT_EQ(vesk_wstrlen(full), 3u) << "a full destination takes nothing";
  const uint16_t empty[] = {0};
  EXPECT_EQ(vesk_wstrcmp(empty, empty), 0);
  EXPECT_EQ(vesk_wstrchr(hello, 'l'), hello + 2);
  // The terminator counts as part of the string, so a search for 0 finds it at index 5.
  EXPECT_EQ(vesk_wstrchr(hello, 0), hello + 5);
  EXPECT_EQ(vesk_wstrchr(hello, 'z'), nullptr);
  char narrow[4];
  EXPECT_STREQ(vesk_wstrtostr(hello, narrow, sizeof narrow), "hel");
}

}  // namespace
