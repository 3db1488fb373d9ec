// The GP trusted storage from the TA's side, over the fake normal world of
// gp_host.h: objects through their whole life and a restart, what lands in
// the TA's folder, tampering with each file, a second TA, power cuts in
// the middle of a write, and the API's rules on flags, sharing and sizes.
#include <gtest/gtest.h>

#include <mbedtls/aes.h>
#include <mbedtls/sha1.h>

#include <algorithm>
#include <string>
#include <vector>

#include "farrow_crypto.h"
#include "gp_host.h"

namespace {

using gptest::Bytes;
using gptest::Files;
using gptest::rd32;
using gptest::TaHost;
using Fatal = teetest::FarrowHost::Fatal;

// Runs the persistent-object calls against a fake store whose files a test can read, change,
// replace or cut off in the middle of a write. A Files object is what outlives a restart: ending
// one TaHost and building another on the same Files starts the TA again from those files. The
// helpers rebuild folder and file names from ids, so a test can find the index, the version table
// or one object's file and alter it. Stored data comes from pattern(), whose seed tells which
// write a byte belongs to.
const Bytes kAppA(32, 0xA1), kAppB(32, 0xB2);
constexpr uint32_t kRW = TEE_DATA_FLAG_ACCESS_READ | TEE_DATA_FLAG_ACCESS_WRITE;
// Renaming and deleting go through a handle with the meta right, so tests that do either open with
// kAll and not with kRW.
constexpr uint32_t kAll = kRW | TEE_DATA_FLAG_ACCESS_WRITE_META;

// The folder name of an application id: Base64 with '-' for 63 and '_' as fill.
std::string folder(const Bytes &id) {
  // Standard Base64 has '/' as character 63, which would split a file name into two path parts.
  static const char *a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";
  std::string s;
  // Three bytes become four characters. A 32-byte id has ten full groups and a last one of two
  // bytes, 44 characters in all. For kAppA a full group A1 A1 A1 gives 40, 26, 6, 33, which is
  // "oaGh", and the last group gives "oaE_".
  for (size_t i = 0; i < id.size(); i += 3) {
    const size_t n = id.size() - i;
    const uint32_t v = id[i] << 16 | (n > 1 ? id[i + 1] << 8 : 0) | (n > 2 ? id[i + 2] : 0);
    s += a[(v >> 18) & 63];
    s += a[(v >> 12) & 63];
    s += n > 1 ? a[(v >> 6) & 63] : '_';
    s += n > 2 ? a[v & 63] : '_';
  }
  return s;
}

// Data from the TA's heap (the storage checks that initial data is the TA's).
struct HeapBytes {
  // Owns one TA heap block for the length of a scope. Declare it after the TaHost, so that it is
  // destroyed first and the block is freed while the host still exists. Do not copy it: both
  // copies would free the same block.
  explicit HeapBytes(const Bytes &b) : p(static_cast<uint8_t *>(TEE_Malloc((uint32_t)b.size(), 0))), n(b.size()) {
    std::copy(b.begin(), b.end(), p);
  }
  ~HeapBytes() { TEE_Free(p); }
  uint8_t *p;
  size_t n;
};

// Test data that can be told apart by seed and by place. Two patterns whose seeds differ by less
// than 256 differ at every index, so a mix of old and new data cannot equal either one.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  // The i * 7 part repeats after 256 bytes, so i >> 8 moves each block of 256 on by one. With seed
  // 1, byte 0 is 1 and byte 256 is 2; swapped blocks therefore show up.
  for (size_t i = 0; i < n; i++) b[i] = (uint8_t)(seed + i * 7 + (i >> 8));
  return b;
}

// Creates an object with its initial data and returns the call's result. With no out pointer the
// new handle is closed at once; otherwise the caller gets it and must close it. The default flags
// carry neither a sharing right nor OVERWRITE.
TEE_Result create(const std::string &id, const Bytes &data, uint32_t flags = kAll, TEE_ObjectHandle *out = nullptr) {
  HeapBytes d(data);
  TEE_ObjectHandle h = TEE_HANDLE_NULL;
  // Empty data is passed as a null pointer with length 0.
  const TEE_Result r = TEE_CreatePersistentObject(TEE_STORAGE_PRIVATE, id.data(), (uint32_t)id.size(), flags,
                                                  TEE_HANDLE_NULL, data.empty() ? nullptr : d.p,
                                                  (uint32_t)data.size(), &h);
  if (out)
    *out = h;
  else if (h)
    TEE_CloseObject(h);
  return r;
}

// Opens without sharing rights by default, so a second open of the same object conflicts for as
// long as the handle lives.
TEE_Result open(const std::string &id, TEE_ObjectHandle *h, uint32_t flags = kRW) {
  return TEE_OpenPersistentObject(TEE_STORAGE_PRIVATE, id.data(), (uint32_t)id.size(), flags, h);
}

// The whole object from its start: {result, bytes}.
std::pair<TEE_Result, Bytes> read_object(const std::string &id) {
  TEE_ObjectHandle h = TEE_HANDLE_NULL;
  TEE_Result r = open(id, &h);
  // A failed open gave no handle, so there is nothing to read or close.
  if (r != 0) return {r, {}};
  // 256 KiB, more than the tests that use this helper store in one object, so one read fetches
  // everything.
  uint8_t *buf = static_cast<uint8_t *>(TEE_Malloc(1 << 18, 0));
  uint32_t n = 0;
  r = TEE_ReadObjectData(h, buf, 1 << 18, &n);
  Bytes out(buf, buf + n);
  TEE_Free(buf);
  // Closing again after a corrupt read would use a handle that no longer exists.
  if (r != TEE_ERROR_CORRUPT_OBJECT) TEE_CloseObject(h);  // a corrupt object closed its handle
  return {r, out};
}

bool contains(const Bytes &hay, const Bytes &needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST(GpStorage, ObjectsLiveThroughWritesTruncationRenameEnumerationAndARestart) {
  Files files;
  const Bytes first = pattern(10000, 1), more = pattern(300, 9);
  {
    TaHost ta(files, kAppA);
    ASSERT_TRUE(ta.ok);
    TEE_ObjectHandle h = TEE_HANDLE_NULL;
    ASSERT_EQ(create("alpha", first, kAll, &h), TEE_SUCCESS);
    TEE_ObjectInfo info{};
    ASSERT_EQ(TEE_GetObjectInfo1(h, &info), TEE_SUCCESS);
    EXPECT_EQ(info.dataSize, 10000u);
    EXPECT_EQ(info.objectType, TEE_TYPE_DATA);
    EXPECT_EQ(info.handleFlags, kAll | TEE_HANDLE_FLAG_PERSISTENT | TEE_HANDLE_FLAG_INITIALIZED);
    // A write past the end fills the gap with zeros; 10,000 is the segment size now.
    ASSERT_EQ(TEE_SeekObjectData(h, 20000, TEE_DATA_SEEK_SET), TEE_SUCCESS);
    HeapBytes m(more);
    ASSERT_EQ(TEE_WriteObjectData(h, m.p, (uint32_t)more.size()), TEE_SUCCESS);
    // The object ends at 20300 now, so this lands on 20000, and the read that asks for 40000 bytes
    // gets the 300 that are left.
    ASSERT_EQ(TEE_SeekObjectData(h, -300, TEE_DATA_SEEK_END), TEE_SUCCESS);
    uint8_t *buf = static_cast<uint8_t *>(TEE_Malloc(40000, 0));
    uint32_t n = 0;
    ASSERT_EQ(TEE_ReadObjectData(h, buf, 40000, &n), TEE_SUCCESS);
    EXPECT_EQ(Bytes(buf, buf + n), more);
    // Bytes 9990 to 10009 straddle the end of the initial data: ten written bytes, then ten of the
    // gap.
    ASSERT_EQ(TEE_SeekObjectData(h, 9990, TEE_DATA_SEEK_SET), TEE_SUCCESS);
    ASSERT_EQ(TEE_ReadObjectData(h, buf, 20, &n), TEE_SUCCESS);
    EXPECT_EQ(Bytes(buf, buf + 10), Bytes(first.end() - 10, first.end()));
    EXPECT_EQ(Bytes(buf + 10, buf + 20), Bytes(10, 0)) << "the gap reads as zeros";
    // Shrink, then grow again: the tail comes back as zeros.
    ASSERT_EQ(TEE_TruncateObjectData(h, 5000), TEE_SUCCESS);
    ASSERT_EQ(TEE_TruncateObjectData(h, 6000), TEE_SUCCESS);
    // Reads 4990 to 5089 across the cut. The bytes that once stood from 5000 on must not come
    // back, although they were never overwritten by the TA.
    ASSERT_EQ(TEE_SeekObjectData(h, 4990, TEE_DATA_SEEK_SET), TEE_SUCCESS);
    ASSERT_EQ(TEE_ReadObjectData(h, buf, 100, &n), TEE_SUCCESS);
    EXPECT_EQ(n, 100u);
    EXPECT_EQ(Bytes(buf, buf + 10), Bytes(first.begin() + 4990, first.begin() + 5000));
    EXPECT_EQ(Bytes(buf + 10, buf + 100), Bytes(90, 0));
    ASSERT_EQ(TEE_ReadObjectData(h, buf, 100, &n), TEE_SUCCESS);
    ASSERT_EQ(TEE_SeekObjectData(h, 0, TEE_DATA_SEEK_END), TEE_SUCCESS);
    // Reading at the end is a success with a count of 0, not an error.
    ASSERT_EQ(TEE_ReadObjectData(h, buf, 100, &n), TEE_SUCCESS);
    EXPECT_EQ(n, 0u) << "nothing at the end";
    TEE_Free(buf);
    ASSERT_EQ(create("beta", pattern(10, 2)), TEE_SUCCESS);
    // The refused rename leaves the handle usable, as the next rename with the same handle shows.
    EXPECT_EQ(TEE_RenamePersistentObject(h, "beta", 4), TEE_ERROR_ACCESS_CONFLICT);
    ASSERT_EQ(TEE_RenamePersistentObject(h, "gamma", 5), TEE_SUCCESS);
    TEE_CloseObject(h);
    EXPECT_EQ(read_object("alpha").first, TEE_ERROR_ITEM_NOT_FOUND);
  }
  TaHost ta(files, kAppA);  // a restart
  ASSERT_TRUE(ta.ok);
  auto [r, data] = read_object("gamma");
  ASSERT_EQ(r, TEE_SUCCESS);
  // The length set by the second truncate survives the restart, along with the new name.
  ASSERT_EQ(data.size(), 6000u);
  EXPECT_TRUE(std::equal(first.begin(), first.begin() + 5000, data.begin()));
  EXPECT_EQ(read_object("beta").second, pattern(10, 2));

  TEE_ObjectEnumHandle e = nullptr;
  ASSERT_EQ(TEE_AllocatePersistentObjectEnumerator(&e), TEE_SUCCESS);
  // Room for the longest id: one of 65 bytes makes the open panic in a later test.
  uint8_t id[64];
  uint32_t len = 0;
  TEE_ObjectInfo info{};
  EXPECT_EQ(TEE_GetNextPersistentObject(e, &info, id, &len), TEE_ERROR_ITEM_NOT_FOUND) << "not started";
  ASSERT_EQ(TEE_StartPersistentObjectEnumerator(e, TEE_STORAGE_PRIVATE), TEE_SUCCESS);
  std::vector<std::string> seen;
  while (TEE_GetNextPersistentObject(e, &info, id, &len) == TEE_SUCCESS) {
    seen.emplace_back(reinterpret_cast<char *>(id), len);
    // The enumerator describes stored objects, not open ones, so no handle flags are set.
    EXPECT_EQ(info.maxObjectSize, 0u);
    EXPECT_EQ(info.handleFlags, 0u);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"beta", "gamma"}));
  TEE_FreePersistentObjectEnumerator(e);

  TEE_ObjectHandle h = TEE_HANDLE_NULL;
  ASSERT_EQ(open("beta", &h, kAll), TEE_SUCCESS);
  EXPECT_EQ(TEE_CloseAndDeletePersistentObject1(h), TEE_SUCCESS);
  EXPECT_EQ(read_object("beta").first, TEE_ERROR_ITEM_NOT_FOUND);
}

TEST(GpStorage, TheFolderHoldsIndexVersionTableAndObjectsWithoutThePlaintext) {
  Files files;
  const Bytes secret = pattern(5000, 0x42);
  TaHost ta(files, kAppA);
  ASSERT_TRUE(ta.ok);
  ASSERT_EQ(create("secret-object", secret), TEE_SUCCESS);
  const std::string dir = folder(kAppA);
  const auto in = files.folder(dir);
  ASSERT_TRUE(in.count(dir)) << "the index, named after the folder";
  ASSERT_TRUE(in.count("vTable"));
  // Both sizes are fixed by the format. The index takes 88 bytes and room for 25 entries of 60,
  // which is 1588, although this TA has a single object.
  EXPECT_EQ(in.at("vTable").size(), 593u);
  EXPECT_EQ(in.at(dir).size(), 88u + 25 * 60);
  int objects = 0;
  for (const auto &[name, bytes] : in) {
    // Sixteen bytes in a row are enough to show plain text, and every file is searched, the index
    // and the table too.
    EXPECT_FALSE(contains(bytes, Bytes(secret.begin(), secret.begin() + 16))) << name;
    // Object files have 20-character names. The index name has 44 and "vTable" 6, and ".bak" makes
    // an object's backup 24, so the length alone singles out the objects.
    if (name.size() == 20) objects++;
  }
  EXPECT_EQ(objects, 1);
  // rfind with start position 0 can match just at the front, which makes this a test for the
  // prefix.
  for (const auto &[name, bytes] : files.f) EXPECT_EQ(name.rfind("/persist/data/" + dir + "/", 0), 0u) << name;
}

TEST(GpStorage, AnOutsiderWithTheDeviceKeyAndTheDerivationRuleReadsAnObjectBack) {
  Files files;
  const Bytes secret = pattern(7000, 0x17);
  {
    TaHost ta(files, kAppA);
    ASSERT_EQ(create("doc", secret), TEE_SUCCESS);
  }
  const auto in = files.folder(folder(kAppA));
  Bytes obj;
  for (const auto &[name, bytes] : in)
    if (name.size() == 20) obj = bytes;
  // The first 4096 bytes are the object's meta-data, and the encrypted data follows.
  ASSERT_GE(obj.size(), 4096u + 7000);
  const char hl[] = "Farrow trusted storage HMAC key", hc[] = "meta-data, index and version table";
  const char cl[] = "Farrow trusted storage cipher key", cc[] = "object attributes and data segments";
  // Each key has its own label and context. The sizes leave out the terminating zero, which is not
  // part of the derivation; counting it would give other keys.
  const Bytes hkey = gptest::derive(kAppA, hl, sizeof hl - 1, hc, sizeof hc - 1);
  const Bytes ckey = gptest::derive(kAppA, cl, sizeof cl - 1, cc, sizeof cc - 1);
  // The first 32 bytes are the HMAC of the rest of the meta-data block. The data is not covered by
  // it directly but by the hash in its descriptor.
  EXPECT_EQ(gptest::hmac256(hkey, Bytes(obj.begin() + 32, obj.begin() + 4096)), Bytes(obj.begin(), obj.begin() + 32));
  EXPECT_EQ(rd32(&obj[125]), 7000u) << "data size";
  const uint8_t *d0 = &obj[165];  // data descriptor 0: offset, length, IV, hash
  ASSERT_EQ(rd32(d0), 4096u);
  // All 7000 bytes lie in one segment, so a single pass from offset 4096 decrypts the whole
  // object.
  ASSERT_EQ(rd32(d0 + 4), 7000u);
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  // Counter mode runs the cipher forwards in both directions, so decryption takes the encryption
  // key schedule too.
  mbedtls_aes_setkey_enc(&aes, ckey.data(), 256);
  uint8_t nonce[16], block[16];
  // A copy, because the CTR call advances the counter block it is given.
  std::memcpy(nonce, d0 + 8, 16);
  size_t off = 0;
  Bytes plain(7000);
  mbedtls_aes_crypt_ctr(&aes, 7000, &off, nonce, block, &obj[4096], plain.data());
  mbedtls_aes_free(&aes);
  EXPECT_EQ(plain, secret);
}

// One change to the TA's files made by the normal world, and what the TA sees.
struct Tamper {
  // Names the case in failure messages.
  const char *what;
  // Gets the files as the TA left them, the folder's name, and a snapshot from before the last
  // write, from which a case can put an older file back. A plain function pointer, so the lambdas
  // must not capture anything.
  void (*change)(Files &, const std::string &dir, const std::map<std::string, Bytes> &before);
  // What the next start must answer when "victim" is read.
  TEE_Result expect;
};

// The object file of an id: its SHA-1 over the folder alphabet.
std::string file_of(const std::string &id) {
  static const char *a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";
  uint8_t d[20];
  mbedtls_sha1_ret(reinterpret_cast<const uint8_t *>(id.data()), id.size(), d);
  std::string s;
  // One character per hash byte from its low six bits, so this is not Base64 and always gives 20
  // characters. A byte 0xC1 gives 1, which is 'B'.
  for (uint8_t b : d) s += a[b & 0x3F];
  return s;
}

// The object file of "victim".
std::string object_name(const std::map<std::string, Bytes> &) {
  // The name depends on the id alone, so the snapshot is not needed and old and new files share
  // one name.
  return file_of("victim");
}
// The index of a folder is path(dir, dir), and a file's backup is its path with ".bak" added.
std::string path(const std::string &dir, const std::string &name) { return "/persist/data/" + dir + "/" + name; }

TEST(GpStorage, EveryChangeTheNormalWorldMakesIsRefusedAndTheTaGoesOn) {
  const Tamper cases[] = {
      {"a meta-data byte flipped",
       [](Files &f, const std::string &d, const std::map<std::string, Bytes> &) {
         // Byte 200 lies in the range 32 to 4095, which the object's HMAC covers.
         f.f[path(d, object_name(f.folder(d)))][200] ^= 1;
       },
       TEE_ERROR_CORRUPT_OBJECT},
      {"a data byte flipped",
       [](Files &f, const std::string &d, const std::map<std::string, Bytes> &) {
         // The eleventh byte of the data. The meta-data still passes, so it is the segment's own
         // hash that must fail.
         f.f[path(d, object_name(f.folder(d)))][4096 + 10] ^= 0x80;
       },
       TEE_ERROR_CORRUPT_OBJECT},
      {"an index byte flipped", [](Files &f, const std::string &d, const std::map<std::string, Bytes> &) { f.f[path(d, d)][90] ^= 4; },
       TEE_ERROR_CORRUPT_OBJECT},
      // The vTable cases leave no backup of the table (one that passes would
      // give the table one write back, and the index and object with it).
      {"a vTable byte flipped",
       [](Files &f, const std::string &d, const std::map<std::string, Bytes> &) {
         f.f[path(d, "vTable")][100] ^= 1;
         f.f.erase(path(d, "vTable.bak"));
       },
       TEE_ERROR_CORRUPT_OBJECT},
      {"the older object put back",
       [](Files &f, const std::string &d, const std::map<std::string, Bytes> &b) {
         // The older file is whole and was made with the right keys, so its HMAC passes. It is
         // refused because "vTable" names a later version.
         const std::string n = object_name(b);
         f.f[path(d, n)] = b.at(n);
         f.f.erase(path(d, n) + ".bak");
       },
       TEE_ERROR_CORRUPT_OBJECT},
      {"the older index put back",
       [](Files &f, const std::string &d, const std::map<std::string, Bytes> &b) {
         f.f[path(d, d)] = b.at(d);
         f.f.erase(path(d, d) + ".bak");
       },
       TEE_ERROR_CORRUPT_OBJECT},
      {"vTable deleted",
       [](Files &f, const std::string &d, const std::map<std::string, Bytes> &) {
         // A missing table must not be taken for a new TA's empty storage while an index and
         // objects are there.
         f.f.erase(path(d, "vTable"));
         f.f.erase(path(d, "vTable.bak"));
       },
       TEE_ERROR_CORRUPT_OBJECT},
      {"a 592-byte vTable",
       [](Files &f, const std::string &d, const std::map<std::string, Bytes> &) {
         // One byte short of the fixed 593.
         f.f[path(d, "vTable")].resize(592);
         f.f.erase(path(d, "vTable.bak"));
       },
       TEE_ERROR_CORRUPT_OBJECT},
  };
  for (const Tamper &c : cases) {
    Files files;
    const std::string dir = folder(kAppA);
    std::map<std::string, Bytes> before;
    {
      TaHost ta(files, kAppA);
      ASSERT_EQ(create("victim", pattern(3000, 5)), TEE_SUCCESS);
      ASSERT_EQ(create("other", pattern(10, 6)), TEE_SUCCESS);
      // Taken after both creates and before the rewrite, so it holds the old "victim" and the
      // index that went with it.
      before = files.folder(dir);
      TEE_ObjectHandle h = TEE_HANDLE_NULL;
      ASSERT_EQ(open("victim", &h), TEE_SUCCESS);
      HeapBytes nd(pattern(3000, 7));
      ASSERT_EQ(TEE_WriteObjectData(h, nd.p, 3000), TEE_SUCCESS);
      TEE_CloseObject(h);
    }
    c.change(files, dir, before);
    TaHost ta(files, kAppA);
    ASSERT_TRUE(ta.ok) << c.what;
    const auto got = read_object("victim");
    EXPECT_EQ(got.first, c.expect) << c.what;
    // Seed 5 was replaced by seed 7 before the change, so these bytes would mean that a stale
    // version was accepted.
    EXPECT_NE(got.second, pattern(3000, 5)) << c.what << ": the old data never comes back";
    // The image goes on: the TA still answers.
    TEE_Time t;
    TEE_GetREETime(&t);
    EXPECT_EQ(t.seconds, ta.ree_seconds) << c.what;
  }
}

// A TA with two objects, "victim" written once after its create.
std::map<std::string, Bytes> store_two(Files &files) {
  // The EXPECT checks are used because ASSERT returns without a value, which a function with a
  // result cannot do.
  TaHost ta(files, kAppA);
  EXPECT_EQ(create("victim", pattern(3000, 5)), TEE_SUCCESS);
  EXPECT_EQ(create("other", pattern(10, 6)), TEE_SUCCESS);
  TEE_ObjectHandle h = TEE_HANDLE_NULL;
  EXPECT_EQ(open("victim", &h), TEE_SUCCESS);
  HeapBytes nd(pattern(3000, 7));
  EXPECT_EQ(TEE_WriteObjectData(h, nd.p, 3000), TEE_SUCCESS);
  TEE_CloseObject(h);
  // The rewrite is what leaves ".bak" files one version behind, which the callers rely on.
  return files.folder(folder(kAppA));
}

// Gives the first error of allocating and starting an enumerator, which is freed on either path.
TEE_Result start_enumeration() {
  TEE_ObjectEnumHandle e = nullptr;
  TEE_Result r = TEE_AllocatePersistentObjectEnumerator(&e);
  if (r == TEE_SUCCESS) r = TEE_StartPersistentObjectEnumerator(e, TEE_STORAGE_PRIVATE);
  TEE_FreePersistentObjectEnumerator(e);
  return r;
}

// An index that fails its checks, with the backup one version behind (as
// every index write leaves it), and an index that is gone while "vTable"
// names it: the storage cannot tell the TA's objects, says so on every call
// and every restart, and keeps each file as it is, its version entry too;
// the TA decides to start over with an overwriting create.
TEST(GpStorage, ACorruptOrMissingIndexStaysCorruptWithEveryFileUntilTheTaStartsOver) {
  const struct {
    const char *what;
    void (*change)(Files &, const std::string &dir);
  } cases[] = {
      {"an index byte flipped", [](Files &f, const std::string &d) { f.f[path(d, d)][90] ^= 4; }},
      {"the index deleted", [](Files &f, const std::string &d) { f.f.erase(path(d, d)); }},
  };
  for (const auto &c : cases) {
    Files files;
    const std::string dir = folder(kAppA);
    const auto stored = store_two(files);
    // Without this check the cases would not show that a stale backup is turned down.
    ASSERT_TRUE(stored.count(dir + ".bak"));
    c.change(files, dir);
    // Taken after the change, as the state that the refused calls must leave byte for byte.
    const auto tampered = files.folder(dir);
    // More than one start, since a start that quietly repaired or removed something would show up
    // at the next one.
    for (int boot = 0; boot < 3; boot++) {
      TaHost ta(files, kAppA);
      ASSERT_TRUE(ta.ok);
      EXPECT_EQ(read_object("victim").first, TEE_ERROR_CORRUPT_OBJECT) << c.what << ", boot " << boot;
      EXPECT_EQ(read_object("other").first, TEE_ERROR_CORRUPT_OBJECT) << c.what << ", boot " << boot;
      EXPECT_EQ(start_enumeration(), TEE_ERROR_CORRUPT_OBJECT) << c.what << ", boot " << boot;
      // Even a new name is refused: writing a fresh index for it would drop the objects that the
      // corrupt one lists.
      EXPECT_EQ(create("newcomer", pattern(20, 8)), TEE_ERROR_CORRUPT_OBJECT) << c.what << ", boot " << boot;
      EXPECT_TRUE(files.folder(dir) == tampered) << c.what << ", boot " << boot << ": no file removed or changed";
    }
    // The index keeps its version at byte 80. It is read from the copy made before the change, as
    // the file itself may be gone.
    const uint32_t index_version = rd32(&stored.at(dir)[80]);
    {
      TaHost ta(files, kAppA);
      // The flag is the TA's consent to start over, and it empties the whole store: "other" is
      // gone afterwards although its own file was sound.
      EXPECT_EQ(create("victim", pattern(500, 9), kAll | TEE_DATA_FLAG_OVERWRITE), TEE_SUCCESS) << c.what;
      EXPECT_EQ(read_object("victim").second, pattern(500, 9)) << c.what;
    }
    TaHost ta(files, kAppA);
    EXPECT_EQ(read_object("victim").second, pattern(500, 9)) << c.what << ", after a restart";
    EXPECT_EQ(read_object("other").first, TEE_ERROR_ITEM_NOT_FOUND) << c.what << ": given up with the old index";
    // If the count began again, an index file from before could match the version in the table
    // once more.
    EXPECT_GT(rd32(&files.folder(dir).at(dir)[80]), index_version) << c.what << ": the index's version goes on";
  }
}

// A backup of the index that carries the version "vTable" names takes the
// corrupt file's place.
TEST(GpStorage, ABackupOfTheCurrentVersionRestoresACorruptIndex) {
  Files files;
  const std::string dir = folder(kAppA);
  const auto stored = store_two(files);
  // Stands in for a backup that is up to date, unlike the one store_two leaves behind.
  files.f[path(dir, dir) + ".bak"] = stored.at(dir);
  files.f[path(dir, dir)][200] ^= 1;
  {
    TaHost ta(files, kAppA);
    EXPECT_EQ(read_object("victim").second, pattern(3000, 7));
    EXPECT_EQ(read_object("other").second, pattern(10, 6));
  }
  // Equal to the last byte, version included, so taking over the backup did not count as a new
  // write.
  EXPECT_EQ(files.folder(dir).at(dir), stored.at(dir)) << "the index is the backup's";
  TaHost ta(files, kAppA);
  EXPECT_EQ(read_object("victim").second, pattern(3000, 7)) << "after a restart";
}

// The ids an enumeration lists, in its order, or its first error.
std::pair<TEE_Result, std::vector<std::string>> enumerate() {
  // Stays null if the allocation fails, and the loop below is then skipped.
  TEE_ObjectEnumHandle e = nullptr;
  TEE_Result r = TEE_AllocatePersistentObjectEnumerator(&e);
  if (r == TEE_SUCCESS) r = TEE_StartPersistentObjectEnumerator(e, TEE_STORAGE_PRIVATE);
  std::vector<std::string> ids;
  char id[64];
  uint32_t len = 0;
  // The ids come without a terminator, so each string is built from the reported length. A null
  // info pointer is allowed here.
  while (r == TEE_SUCCESS && (r = TEE_GetNextPersistentObject(e, nullptr, id, &len)) == TEE_SUCCESS)
    ids.emplace_back(id, len);
  TEE_FreePersistentObjectEnumerator(e);
  // Running out of objects is the normal end of a listing and is reported as success; other errors
  // pass through, with the ids found so far.
  return {r == TEE_ERROR_ITEM_NOT_FOUND ? TEE_SUCCESS : r, ids};
}

// An object file that fails its checks with no backup that passes them
// (the one its last write left is a version behind), or that is gone while
// the index names it: every open says so, on every restart; the storage
// removes no file and no index entry, an enumeration skips it when its
// meta-data fails (it checks no more), the other object goes on, and only
// an overwriting create gives it up.
TEST(GpStorage, ACorruptObjectStaysCorruptWithItsFilesUntilTheTaOverwritesIt) {
  const struct {
    const char *what;
    void (*change)(Files &, const std::string &file);
    // The ids a listing still gives. "victim" stays in it when just its data is bad, because the
    // enumerator checks the meta-data and not the segments. The order is that of creation.
    std::vector<std::string> listed;
  } cases[] = {
      {"a meta-data byte flipped", [](Files &f, const std::string &o) { f.f[o][200] ^= 1; }, {"other"}},
      {"a data byte flipped", [](Files &f, const std::string &o) { f.f[o][4096 + 10] ^= 0x80; }, {"victim", "other"}},
      {"the object file cut short", [](Files &f, const std::string &o) { f.f[o].resize(4096 + 100); },
       {"victim", "other"}},
      {"the object file and its backup deleted",
       [](Files &f, const std::string &o) {
         // The backup goes too, so nothing of the object is left but its index entry. That entry
         // is why the answer is "corrupt" and not "not found".
         f.f.erase(o);
         f.f.erase(o + ".bak");
       },
       {"other"}},
  };
  for (const auto &c : cases) {
    Files files;
    const std::string dir = folder(kAppA);
    const auto stored = store_two(files);
    const std::string victim = path(dir, object_name(stored));
    ASSERT_TRUE(files.f.count(victim + ".bak")) << "the write left a backup, one version behind";
    c.change(files, victim);
    const auto tampered = files.folder(dir);
    for (int boot = 0; boot < 3; boot++) {
      TaHost ta(files, kAppA);
      ASSERT_TRUE(ta.ok);
      EXPECT_EQ(read_object("victim").first, TEE_ERROR_CORRUPT_OBJECT) << c.what << ", boot " << boot;
      // The second read in the same run shows that the first one neither dropped the entry nor
      // left it locked by a handle.
      EXPECT_EQ(read_object("victim").first, TEE_ERROR_CORRUPT_OBJECT) << c.what << ", again";
      const auto listed = enumerate();
      EXPECT_EQ(listed.first, TEE_SUCCESS) << c.what;
      EXPECT_EQ(listed.second, c.listed) << c.what << ", boot " << boot;
      EXPECT_EQ(read_object("other").second, pattern(10, 6)) << c.what;
      // Without the overwrite flag a corrupt object still holds its name, and the answer is the
      // same as for a sound one.
      EXPECT_EQ(create("victim", pattern(20, 8)), TEE_ERROR_ACCESS_CONFLICT) << c.what << ": still there";
      // The flag does not replace data that can still be read. It gives up a corrupt object and
      // nothing else.
      EXPECT_EQ(create("other", pattern(20, 8), kAll | TEE_DATA_FLAG_OVERWRITE), TEE_ERROR_ACCESS_CONFLICT)
          << c.what << ": a sound object is never overwritten";
      EXPECT_TRUE(files.folder(dir) == tampered) << c.what << ", boot " << boot << ": no file removed or changed";
    }
    {
      TaHost ta(files, kAppA);
      TEE_ObjectHandle h = TEE_HANDLE_NULL;
      // The handle is kept open on purpose, for the conflict on the next create.
      EXPECT_EQ(create("victim", pattern(700, 9), kAll | TEE_DATA_FLAG_OVERWRITE, &h), TEE_SUCCESS) << c.what;
      EXPECT_EQ(create("victim", pattern(20, 8), kAll | TEE_DATA_FLAG_OVERWRITE), TEE_ERROR_ACCESS_CONFLICT)
          << c.what << ": an open object stays";
      TEE_CloseObject(h);
    }
    TaHost ta(files, kAppA);
    EXPECT_EQ(read_object("victim").second, pattern(700, 9)) << c.what << ", after a restart";
    // Giving up one object leaves the rest alone, unlike starting over after a corrupt index.
    EXPECT_EQ(read_object("other").second, pattern(10, 6)) << c.what;
    EXPECT_EQ(enumerate().second.size(), 2u) << c.what;
    TEE_ObjectHandle h = TEE_HANDLE_NULL;
    ASSERT_EQ(open("victim", &h, kAll), TEE_SUCCESS) << c.what;
    // This closes the handle as well, so no close follows.
    TEE_CloseAndDeletePersistentObject(h);
    EXPECT_EQ(read_object("victim").first, TEE_ERROR_ITEM_NOT_FOUND) << c.what << ": deleted by the TA";
    // A backup left behind would keep the data of a deleted object in the folder.
    EXPECT_FALSE(files.f.count(victim) || files.f.count(victim + ".bak")) << c.what;
  }
}

// A handle open on an object when its data goes bad: the read says so and
// closes the handle; the object is kept and answers the same on the next open.
TEST(GpStorage, ACorruptReadClosesTheHandleAndKeepsTheObject) {
  Files files;
  const std::string dir = folder(kAppA);
  const auto stored = store_two(files);
  const std::string victim = path(dir, object_name(stored));
  TaHost ta(files, kAppA);
  TEE_ObjectHandle h = TEE_HANDLE_NULL;
  ASSERT_EQ(open("victim", &h), TEE_SUCCESS);
  // Changed after the open, which had passed, so the bad segment is met at the read. Byte 10 lies
  // within the 100 bytes asked for.
  files.f[victim][4096 + 10] ^= 0x80;
  uint8_t *buf = static_cast<uint8_t *>(TEE_Malloc(100, 0));
  uint32_t n = 0;
  // No close follows, because the failed read has already released the handle.
  EXPECT_EQ(TEE_ReadObjectData(h, buf, 100, &n), TEE_ERROR_CORRUPT_OBJECT);
  TEE_Free(buf);
  EXPECT_TRUE(files.f.count(victim));
  EXPECT_EQ(read_object("victim").first, TEE_ERROR_CORRUPT_OBJECT);
  EXPECT_EQ(enumerate().second, (std::vector<std::string>{"victim", "other"})) << "its meta-data is sound";
  // An overwriting create is refused while the object is open, so this success proves that no
  // handle is left on it.
  EXPECT_EQ(create("victim", pattern(30, 2), kAll | TEE_DATA_FLAG_OVERWRITE), TEE_SUCCESS)
      << "the handle's table entry was released";
}

TEST(GpStorage, ASecondTaNeverSeesTheFirstTasObject) {
  Files files;
  {
    TaHost a(files, kAppA);
    ASSERT_EQ(create("shared-name", pattern(100, 3)), TEE_SUCCESS);
  }
  {
    TaHost b(files, kAppB);
    // The folder name comes from the application id, so B looks in a folder of its own and finds
    // nothing, and can use the same id itself.
    EXPECT_EQ(read_object("shared-name").first, TEE_ERROR_ITEM_NOT_FOUND);
    ASSERT_EQ(create("shared-name", pattern(100, 4)), TEE_SUCCESS);
  }
  // B's files copied over A's folder are not A's: A's keys refuse them.
  for (const auto &[name, bytes] : files.folder(folder(kAppB))) files.f[path(folder(kAppA), name)] = bytes;
  TaHost a(files, kAppA);
  // The table and the object file have the same names for both TAs, so B's took the place of A's.
  // B's index carries B's folder name and landed beside A's own.
  EXPECT_EQ(read_object("shared-name").first, TEE_ERROR_CORRUPT_OBJECT);
}

TEST(GpStorage, APowerCutAnywhereInAWriteLeavesTheOldOrTheNewData) {
  const Bytes old_data = pattern(9000, 1), new_data = pattern(9000, 2);
  int cuts = 0, olds = 0, news = 0;
  // The number of bytes that a cut write may leave behind, so that a half-written file is met as
  // well.
  for (int torn : {0, 100}) {
    // Has no upper limit: each round cuts one write later, until the operation ends before the cut
    // is reached.
    for (int cut = 1;; cut++) {
      Files files;
      {
        TaHost ta(files, kAppA);
        ASSERT_EQ(create("obj", old_data), TEE_SUCCESS);
        // Counting starts after the create, so cut 1 is the first write of the operation under
        // test.
        files.writes = 0;
        files.cut_at = cut;
        files.torn = (size_t)torn;
        TEE_ObjectHandle h = TEE_HANDLE_NULL;
        ASSERT_EQ(open("obj", &h), TEE_SUCCESS);
        HeapBytes nd(new_data);
        const TEE_Result r = TEE_WriteObjectData(h, nd.p, 9000);
        if (r != TEE_ERROR_CORRUPT_OBJECT) TEE_CloseObject(h);
        // Power never went, so the operation had fewer writes than the cut number, and the loop
        // for this tear size is done.
        if (!files.down) {
          EXPECT_EQ(r, TEE_SUCCESS);
          break;  // past the last write of the operation
        }
        // A write that was cut must not be reported as done, even if the new data turns out to
        // have landed.
        EXPECT_NE(r, TEE_SUCCESS) << "cut " << cut;
      }
      cuts++;
      // Power is back and no further cut is set, so the restart can read and repair freely.
      files.down = false;
      files.cut_at = -1;
      TaHost ta(files, kAppA);
      const auto got = read_object("obj");
      ASSERT_EQ(got.first, TEE_SUCCESS) << "cut at write " << cut << " torn " << torn;
      // The seeds differ, so a block of new data among old ones would match neither.
      ASSERT_TRUE(got.second == old_data || got.second == new_data) << "cut at write " << cut << " torn " << torn;
      (got.second == old_data ? olds : news)++;
    }
  }
  // Keeps the loops from passing without testing anything. Both tear sizes count, so this asks for
  // about four writes per operation.
  EXPECT_GE(cuts, 8) << "segments, meta-data, index and vTable each cut";
  EXPECT_GT(olds, 0);
}

// A cut at each write request of a create with initial data, a rename, a
// delete and an overwriting create over a corrupt object, whole or torn:
// after the restart the untouched object reads whole and the operation's
// objects are as before it or as after it, never missing, mixed or (but
// for the object that was corrupt before) corrupt.
TEST(GpStorage, APowerCutAnywhereInACreateRenameOrDeleteLeavesTheOldOrTheNewState) {
  // Seeds and sizes all differ, so one object's data cannot be taken for another's.
  const Bytes a = pattern(9000, 1), b = pattern(100, 2), c = pattern(6000, 3);
  // Turns a read into one word, so that the state of several objects can be compared as a single
  // string such as "whole,missing".
  auto read_as = [](const std::string &id, const Bytes &whole) -> std::string {
    const auto got = read_object(id);
    if (got.first == TEE_ERROR_ITEM_NOT_FOUND) return "missing";
    if (got.first != TEE_SUCCESS) return "refused";
    return got.second == whole ? "whole" : "mixed";
  };
  struct Case {
    const char *what;
    // The operation to cut. It gets the data for a new object, which rename and delete ignore.
    TEE_Result (*run)(const Bytes &c);
    // Reads the objects concerned after the restart and joins their words with a comma.
    std::string (*state)(decltype(read_as) &, const Bytes &a, const Bytes &c);
    // The two states allowed after a cut. For the rename, "whole,whole" would mean two names for
    // one object and "missing,missing" a lost one; both fail.
    const char *before, *after;
    // Set for the overwriting create, which needs a corrupt object to be allowed at all.
    bool spoil_a = false;  // "a" fails its checks before the operation
  };
  const Case cases[] = {
      {"create", [](const Bytes &c) { return create("c", c); },
       [](decltype(read_as) &rd, const Bytes &a, const Bytes &c) { return rd("a", a) + "," + rd("c", c); },
       "whole,missing", "whole,whole"},
      {"rename",
       [](const Bytes &) {
         TEE_ObjectHandle h = TEE_HANDLE_NULL;
         TEE_Result r = open("a", &h, kAll);
         if (r == TEE_SUCCESS) r = TEE_RenamePersistentObject(h, "r", 1);
         // A corrupt result has already closed the handle. In the other cases it is closed even
         // when the rename was cut.
         if (h && r != TEE_ERROR_CORRUPT_OBJECT) TEE_CloseObject(h);
         return r;
       },
       [](decltype(read_as) &rd, const Bytes &a, const Bytes &) { return rd("a", a) + "," + rd("r", a); },
       "whole,missing", "missing,whole"},
      {"delete",
       [](const Bytes &) {
         TEE_ObjectHandle h = TEE_HANDLE_NULL;
         const TEE_Result r = open("a", &h, kAll);
         return r == TEE_SUCCESS ? TEE_CloseAndDeletePersistentObject1(h) : r;
       },
       [](decltype(read_as) &rd, const Bytes &a, const Bytes &) { return rd("a", a); }, "whole", "missing"},
      {"an overwriting create over a corrupt object",
       [](const Bytes &c) { return create("a", c, kAll | TEE_DATA_FLAG_OVERWRITE); },
       [](decltype(read_as) &rd, const Bytes &, const Bytes &c) { return rd("a", c); }, "refused", "whole", true},
  };
  for (const Case &op : cases) {
    int cuts = 0, afters = 0;
    for (int torn : {0, 100}) {
      for (int cut = 1;; cut++) {
        Files files;
        TEE_Result r;
        {
          TaHost ta(files, kAppA);
          ASSERT_EQ(create("a", a), TEE_SUCCESS);
          ASSERT_EQ(create("b", b), TEE_SUCCESS);
          // Done before the write counter is reset, and straight on the file, so it does not shift
          // the cut numbers.
          if (op.spoil_a) files.f[path(folder(kAppA), file_of("a"))][200] ^= 1;
          files.writes = 0;
          files.cut_at = cut;
          files.torn = (size_t)torn;
          r = op.run(c);
        }
        // Kept before the flag is cleared, because it decides below whether this round was cut at
        // all.
        const bool was_cut = files.down;
        files.down = false;
        files.cut_at = -1;
        TaHost ta(files, kAppA);
        const std::string where = std::string(op.what) + " cut at write " + std::to_string(cut) + " torn " +
                                  std::to_string(torn);
        // The operation does not concern "b", so it has to be whole after every cut.
        EXPECT_EQ(read_as("b", b), "whole") << where;
        const std::string now = op.state(read_as, a, c);
        if (!was_cut) {
          EXPECT_EQ(r, TEE_SUCCESS) << where;
          EXPECT_EQ(now, op.after) << where;
          break;  // past the operation's last write
        }
        cuts++;
        EXPECT_NE(r, TEE_SUCCESS) << where;
        // Either state will do, since the cut may fall before or after the write that makes the
        // change count. A state in between will not.
        EXPECT_TRUE(now == op.before || now == op.after) << where << ": " << now;
        afters += now == op.after;
        // Leftovers of the cut operation must not block later writes.
        EXPECT_EQ(create("z", b), TEE_SUCCESS) << where << ": the store takes a new object";
      }
    }
    EXPECT_GE(cuts, 4) << op.what;
    (void)afters;
  }
}

TEST(GpStorage, FlagsSharingAndSizesFollowTheRules) {
  Files files;
  TaHost ta(files, kAppA);
  ASSERT_EQ(create("o", pattern(10, 1)), TEE_SUCCESS);
  constexpr uint32_t R = TEE_DATA_FLAG_ACCESS_READ, W = TEE_DATA_FLAG_ACCESS_WRITE,
                     WM = TEE_DATA_FLAG_ACCESS_WRITE_META, SR = TEE_DATA_FLAG_SHARE_READ,
                     SW = TEE_DATA_FLAG_SHARE_WRITE;
  struct Case {
    // The flags of two opens of the same object, in order, with the first handle still open.
    uint32_t first, second;
    // The result of the second open. Both sides have to agree to share: with R | SR first, a W
    // that shares nothing conflicts, while two opens that both have SR | SW go together.
    TEE_Result want;
  } sharing[] = {
      {R | SR, R | SR, TEE_SUCCESS},
      {R | SR, W, TEE_ERROR_ACCESS_CONFLICT},
      {R | SR | SW, W | SR | SW, TEE_SUCCESS},
      {WM, R | SR, TEE_ERROR_ACCESS_CONFLICT},
      {R | SR, WM | SR, TEE_ERROR_ACCESS_CONFLICT},
      {W | SW, R, TEE_ERROR_ACCESS_CONFLICT},
  };
  for (const Case &c : sharing) {
    TEE_ObjectHandle a = TEE_HANDLE_NULL, b = TEE_HANDLE_NULL;
    ASSERT_EQ(open("o", &a, c.first), TEE_SUCCESS);
    EXPECT_EQ(open("o", &b, c.second), c.want) << std::hex << c.first << " then " << c.second;
    if (b) TEE_CloseObject(b);
    // The close does not clear the local variable, so this holds for both outcomes: a refused open
    // leaves no handle.
    EXPECT_EQ(b == TEE_HANDLE_NULL, c.want != TEE_SUCCESS);
    TEE_CloseObject(a);
  }
  // "o" is closed by now, so it is refused for being sound, not for being in use.
  EXPECT_EQ(create("o", {}, kAll | TEE_DATA_FLAG_OVERWRITE), TEE_ERROR_ACCESS_CONFLICT);
  TEE_ObjectHandle h = reinterpret_cast<TEE_ObjectHandle>(1);
  // An unknown storage id is an ordinary error and does not panic.
  EXPECT_EQ(TEE_OpenPersistentObject(0x80000000u, "o", 1, R, &h), TEE_ERROR_ITEM_NOT_FOUND);
  EXPECT_EQ(h, reinterpret_cast<TEE_ObjectHandle>(1)) << "the output is untouched";
}

TEST(GpStorage, WrongCallsPanicWithTheirCodes) {
  struct Panic {
    const char *what;
    // Rights for the handle passed to the call. With 0 no object is opened and the call gets a
    // null handle.
    uint32_t flags;
    void (*call)(TEE_ObjectHandle);
    // The code the panic has to put in the log.
    TEE_Result code;
  } const panics[] = {
      {"delete without WRITE_META", TEE_DATA_FLAG_ACCESS_READ,
       [](TEE_ObjectHandle o) { TEE_CloseAndDeletePersistentObject1(o); }, TEE_ERROR_ACCESS_DENIED},
      {"read without READ", TEE_DATA_FLAG_ACCESS_WRITE,
       [](TEE_ObjectHandle o) {
         uint32_t n;
         TEE_ReadObjectData(o, &n, 4, &n);
       },
       TEE_ERROR_ACCESS_DENIED},
      {"write without WRITE", TEE_DATA_FLAG_ACCESS_READ,
       [](TEE_ObjectHandle o) { TEE_WriteObjectData(o, "x", 1); }, TEE_ERROR_ACCESS_DENIED},
      {"read of 2^31 bytes", TEE_DATA_FLAG_ACCESS_READ,
       [](TEE_ObjectHandle o) {
         uint32_t n;
         TEE_ReadObjectData(o, &n, 0x80000000u, &n);
       },
       TEE_ERROR_BAD_PARAMETERS},
      {"open with flag 0x400", 0,
       [](TEE_ObjectHandle) {
         // The overwrite flag belongs to creating and is not allowed on an open.
         TEE_ObjectHandle x;
         TEE_OpenPersistentObject(TEE_STORAGE_PRIVATE, "o", 1, TEE_DATA_FLAG_OVERWRITE, &x);
       },
       TEE_ERROR_BAD_PARAMETERS},
      {"an id of 65 bytes", 0,
       [](TEE_ObjectHandle) {
         TEE_ObjectHandle x;
         char id[65] = {};
         TEE_OpenPersistentObject(TEE_STORAGE_PRIVATE, id, 65, 0, &x);
       },
       TEE_ERROR_BAD_PARAMETERS},
      {"a handle that is no object", 0,
       [](TEE_ObjectHandle) {
         // Readable memory from the TA's own heap, so the refusal comes from checking that it is
         // an object.
         void *junk = TEE_Malloc(64, 0);
         TEE_SeekObjectData(static_cast<TEE_ObjectHandle>(junk), 0, TEE_DATA_SEEK_SET);
       },
       TEE_ERROR_BAD_PARAMETERS},
  };
  for (const auto &p : panics) {
    // A panic ends the TA, so each case gets files and a host of its own.
    Files files;
    TaHost ta(files, kAppA);
    ASSERT_EQ(create("o", pattern(10, 1)), TEE_SUCCESS);
    TEE_ObjectHandle h = TEE_HANDLE_NULL;
    if (p.flags) {
      ASSERT_EQ(open("o", &h, p.flags), TEE_SUCCESS);
    }
    // The fake host throws where a real TA would stop, which lets the test go on to the log.
    try {
      p.call(h);
      // Reached when the call returns, which none of them may do.
      ADD_FAILURE() << p.what << ": no panic";
    } catch (const Fatal &) {
      // The code is logged in lower-case hex: bad parameters, 0xFFFF0006, appears as
      // "PanicCode[0xffff0006". Eight digits and a terminator fit the 16-byte buffer.
      EXPECT_TRUE(ta.host_.logged("PanicCode[0x" + [&] {
        char b[16];
        std::snprintf(b, sizeof b, "%x", (unsigned)p.code);
        return std::string(b);
      }())) << p.what;
    }
    ta.ok = false;  // the TA has ended; its heap goes with the test's host
  }
}

TEST(GpStorage, SizeLimitsOverflowAndBadSizesAreReturned) {
  Files files;
  TaHost ta(files, kAppA);
  TEE_ObjectHandle h = TEE_HANDLE_NULL;
  ASSERT_EQ(create("o", {}, kAll, &h), TEE_SUCCESS);
  // Sizes from 2^31 on are returned as an error here, while a read of that length panics.
  EXPECT_EQ(TEE_TruncateObjectData(h, 0x80000000u), TEE_ERROR_BAD_PARAMETERS);
  // A seek takes a signed offset, so two steps are needed to come close to 2^32. They end at
  // 0xFFFFFE00, and adding 0x200 gives exactly 2^32, one more than fits. Seeking past the end
  // writes nothing, so both succeed on an empty object.
  ASSERT_EQ(TEE_SeekObjectData(h, (int32_t)0x7FFFFF00, TEE_DATA_SEEK_SET), TEE_SUCCESS);
  ASSERT_EQ(TEE_SeekObjectData(h, 0x7FFFFF00, TEE_DATA_SEEK_CUR), TEE_SUCCESS);
  EXPECT_EQ(TEE_WriteObjectData(h, "x", 0x200), TEE_ERROR_OVERFLOW) << "position + size beyond 32 bits";
  EXPECT_EQ(TEE_SeekObjectData(h, 0x7FFFFFFF, TEE_DATA_SEEK_CUR), TEE_ERROR_OVERFLOW);
  EXPECT_EQ(TEE_SeekObjectData(h, 0, (TEE_Whence)3), TEE_ERROR_BAD_PARAMETERS);
  // With 4096-byte segments and no attributes the data ends before 70 x 4096.
  ASSERT_EQ(TEE_SeekObjectData(h, 0, TEE_DATA_SEEK_SET), TEE_SUCCESS);
  // The object was created empty, so this first write comes before the limit is tried.
  ASSERT_EQ(TEE_WriteObjectData(h, "0123456789", 10), TEE_SUCCESS);
  // Five bytes from here would end exactly at 70 x 4096 = 286720.
  ASSERT_EQ(TEE_SeekObjectData(h, 70 * 4096 - 5, TEE_DATA_SEEK_SET), TEE_SUCCESS);
  EXPECT_EQ(TEE_WriteObjectData(h, "abcde", 5), TEE_ERROR_OUT_OF_MEMORY);
  // One segment lower the same write fits, ending at 282624. It also shows that the refused write
  // left the object and its handle usable.
  ASSERT_EQ(TEE_SeekObjectData(h, 69 * 4096 - 5, TEE_DATA_SEEK_SET), TEE_SUCCESS);
  EXPECT_EQ(TEE_WriteObjectData(h, "abcde", 5), TEE_SUCCESS);
  TEE_CloseObject(h);
}

TEST(GpStorage, AListenerBufferTooSmallForAWriteSendsNoWrite) {
  Files files;
  TaHost ta(files, kAppA);
  // Set after the host is built and before the create, so that the create is the call that meets
  // the small buffer.
  ta.listener_size = 272;
  EXPECT_NE(create("o", pattern(10, 1)), TEE_SUCCESS);
  // Looks through the recorded requests, in which a first word of 1 to 0x7000 is a write. The size
  // has to be checked before sending, as a write cut to fit would leave a damaged file.
  for (const auto &[id, req] : ta.requests) EXPECT_FALSE(id == 0x7000 && rd32(req.data()) == 1) << "no write went out";
}

}  // namespace
