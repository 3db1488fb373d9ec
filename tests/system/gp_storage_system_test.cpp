// The GP trusted storage in a booted image, driven from outside: the check
// TA gpcheck stores an object through "teetest gp"; the image is shut down
// and fsput shows the TA's folder under /persist/data/ (index, a 593-byte
// vTable, object files without the plaintext) and changes it as the normal
// world could; the device key and the trusted OS's derivation rule re-make
// the TA's two keys and open an object file. Each change is refused (TEE_ERROR_CORRUPT_OBJECT) and the
// image keeps answering; a second TA asking for the same id finds nothing;
// the object survives a restart; a corrupt index stays corrupt with all its
// files until the TA starts over, and a backup of its current version
// restores it; a partition device whose sector 0 holds foreign data is
// refused and left as it was. The power-loss campaign of create, write,
// rename and delete (scripts/power-loss.d/gp_storage) runs here, disabled.
#include <gtest/gtest.h>
#include <mbedtls/aes.h>
#include <mbedtls/md.h>

#include <algorithm>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <chrono>
#include <map>
#include <random>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "host_command.h"
#include "lwm2m_image.h"

namespace {

using testsupport::Lwm2mImage;

constexpr int kCutExit = 75;  // the run's exit at a power cut
constexpr long kCorrupt = 0xF0100001L, kNotFound = 0xFFFF0008L;

std::string hex(const std::string &b) {
  static const char *d = "0123456789abcdef";
  std::string h;
  for (unsigned char c : b) h += std::string{d[c >> 4], d[c & 15]};
  return h;
}

std::string pattern(size_t n, int seed) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; i++) s[i] = (char)(seed + i * 7 + (i >> 8));
  return s;
}

std::string hmac256(const std::string &key, const std::string &data) {
  unsigned char out[32];
  mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), reinterpret_cast<const unsigned char *>(key.data()),
                  key.size(), reinterpret_cast<const unsigned char *>(data.data()), data.size(), out);
  return std::string(reinterpret_cast<char *>(out), 32);
}

std::string unhex(std::string h) {
  h.erase(std::remove_if(h.begin(), h.end(), [](char c) { return !std::isxdigit((unsigned char)c); }), h.end());
  std::string b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b += (char)std::stoi(h.substr(i, 2), nullptr, 16);
  return b;
}

// The TA's application id back from its folder name (Base64, '-' for 63).
std::string app_id_of(const std::string &folder) {
  static const std::string a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : folder) {
    if (c == '_') break;
    acc = acc << 6 | (uint32_t)a.find(c);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += (char)(acc >> bits);
    }
  }
  return out;
}

// The stand-in's derivation for a TA: block 1 of counter-mode HMAC-SHA256
// over label, 0, context, the TA's name, 0, its id and the bit length.
std::string ta_key(const std::string &hw, const std::string &ta, const std::string &app_id, const std::string &label,
                   const std::string &context) {
  const std::string msg = std::string("\0\0\0\1", 4) + label + std::string(1, '\0') + context + ta +
                          std::string(1, '\0') + app_id + std::string("\0\0\1\0", 4);
  return hmac256(hw, msg);
}

// The first output's bytes of an answer, as hex.
std::string output(const std::string &json) {
  const size_t p = json.find("\"outputs\": [\"");
  if (p == std::string::npos) return "";
  const size_t a = p + 13;
  return json.substr(a, json.find('"', a) - a);
}

class GpStorageImage : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(img_.ok()) << img_.console(); }

  std::string gp(const std::string &args) { return img_.tool("teetest gp " + args, 30); }
  void session(const std::string &ta = "gpcheck") {
    ASSERT_EQ(0, Lwm2mImage::field(gp("load /firmware/image/" + ta + ".mbn"), "result")) << ta;
    ASSERT_EQ(0, Lwm2mImage::field(gp("open"), "result")) << ta;
  }
  long invoke(const std::string &args, std::string *out = nullptr) {
    const std::string j = gp("invoke " + args);
    if (out) *out = output(j);
    return Lwm2mImage::field(j, "tee");
  }
  // The TA's folder: its name and its files (name -> host copy).
  std::pair<std::string, std::map<std::string, std::string>> folder() {
    const auto ls = img_.fsput({"ls", "/persist/data"});
    std::string dir;
    for (size_t p = 0; p < ls.out.size();) {
      const size_t e = ls.out.find('\n', p);
      const std::string line = ls.out.substr(p, e - p);
      p = e == std::string::npos ? ls.out.size() : e + 1;
      const size_t sp = line.rfind(' ');
      const std::string name = sp == std::string::npos ? line : line.substr(sp + 1);
      if (name.size() >= 44) dir = name;
    }
    std::map<std::string, std::string> files;
    if (dir.empty()) return {dir, files};
    const auto in = img_.fsput({"ls", "/persist/data/" + dir});
    for (size_t p = 0; p < in.out.size();) {
      const size_t e = in.out.find('\n', p);
      const std::string line = in.out.substr(p, e - p);
      p = e == std::string::npos ? in.out.size() : e + 1;
      const size_t sp = line.rfind(' ');
      const std::string name = sp == std::string::npos ? line : line.substr(sp + 1);
      if (name.empty() || name == "." || name == "..") continue;
      const std::string host = img_.dir() + "/f_" + name;
      if (img_.fsput({"get", "/persist/data/" + dir + "/" + name, host}).code == 0)
        files[name] = testsupport::read_host(host);
    }
    return {dir, files};
  }
  // One file of the TA's folder replaced with the image down.
  void put_file(const std::string &dir, const std::string &name, const std::string &bytes) {
    const std::string host = img_.dir() + "/changed";
    testsupport::write_host(host, bytes);
    ASSERT_EQ(0, img_.fsput({"put", host, "/persist/data/" + dir + "/" + name}).code) << name;
  }

  Lwm2mImage img_{std::vector<std::pair<std::string, std::string>>{{"/nv/item_files/test/teetest", "1"}}};
};

TEST_F(GpStorageImage, TheTasFolderIsProtectedAndEveryChangeToItIsRefused) {
  const std::string first = pattern(3000, 1), second = pattern(3000, 2);
  session();
  ASSERT_EQ(0, invoke("40 " + hex("obj") + " " + hex(first) + " val:0,0"));
  ASSERT_EQ(0, invoke("42 " + hex("obj") + " " + hex(second) + " val:0,0"));
  ASSERT_TRUE(img_.restart());
  session();
  std::string got;
  ASSERT_EQ(0, invoke("41 " + hex("obj") + " out:7000", &got)) << "after a restart";
  EXPECT_EQ(got, hex(second));

  img_.shut_down();
  auto [dir, files] = folder();
  ASSERT_FALSE(dir.empty());
  ASSERT_TRUE(files.count(dir)) << "the index";
  ASSERT_TRUE(files.count("vTable"));
  EXPECT_EQ(files["vTable"].size(), 593u);
  std::string object;
  for (const auto &[name, bytes] : files) {
    EXPECT_EQ(bytes.find(second.substr(0, 32)), std::string::npos) << name << " holds the plaintext";
    EXPECT_EQ(bytes.find(first.substr(0, 32)), std::string::npos) << name << " holds the plaintext";
    if (name.size() == 20) object = name;
  }
  ASSERT_FALSE(object.empty());
  const std::string base = "/persist/data/" + dir + "/";
  struct Case {
    const char *what;
    std::string file;
    std::string content;  // "" removes it
  };
  std::string flipped_obj = files[object], flipped_index = files[dir], flipped_table = files["vTable"];
  flipped_obj[4096 + 5] ^= 1;
  flipped_index[100] ^= 1;
  flipped_table[200] ^= 1;
  const Case cases[] = {
      {"an object byte flipped", object, flipped_obj},
      {"an index byte flipped", dir, flipped_index},
      {"a vTable byte flipped", "vTable", flipped_table},
      {"the older object put back", object, files.count(object + ".bak") ? files[object + ".bak"] : ""},
      {"vTable deleted", "vTable", ""},
      {"a 592-byte vTable", "vTable", files["vTable"].substr(0, 592)},
  };
  for (const Case &c : cases) {
    // Start from the stored set, then make the one change.
    for (const auto &[name, bytes] : files) {
      const std::string host = img_.dir() + "/f_" + name;
      testsupport::write_host(host, bytes);
      img_.fsput({"put", host, base + name});
    }
    img_.fsput({"rm", base + c.file + ".bak"});  // no backup to give way to
    if (c.content.empty()) {
      img_.fsput({"rm", base + c.file});
    } else {
      const std::string host = img_.dir() + "/changed";
      testsupport::write_host(host, c.content);
      img_.fsput({"put", host, base + c.file});
    }
    ASSERT_TRUE(img_.boot_again()) << c.what;
    session();
    EXPECT_EQ(kCorrupt, invoke("41 " + hex("obj") + " out:7000", &got)) << c.what;
    EXPECT_EQ(kCorrupt, invoke("41 " + hex("obj") + " out:7000", &got)) << c.what << ": kept, read again";
    EXPECT_EQ(0, invoke("50 - out:8")) << c.what << ": the TA and the image go on";
    if (c.file == object) {
      // Only the TA gives a corrupt object up: an overwriting create takes its place.
      EXPECT_EQ(0, invoke("40 " + hex("obj") + " " + hex(first) + " val:0x407,0")) << c.what << ": overwritten";
      ASSERT_EQ(0, invoke("41 " + hex("obj") + " out:7000", &got)) << c.what;
      EXPECT_EQ(got, hex(first)) << c.what;
    }
    img_.shut_down();
  }
  ASSERT_TRUE(img_.boot_again());
}

// A flipped index byte, its backup one version behind as every index write
// leaves it: each read, listing and plain create answers corrupt, on every
// boot, and the storage keeps every file as it was; a create that asks to
// overwrite is the TA's decision to start over, and its object stays.
TEST_F(GpStorageImage, ACorruptIndexStaysCorruptOnEveryBootUntilTheTaStartsOver) {
  const std::string renewed = pattern(1500, 3);
  session();
  ASSERT_EQ(0, invoke("40 " + hex("keep") + " " + hex(pattern(3000, 1)) + " val:0,0"));
  ASSERT_EQ(0, invoke("40 " + hex("also") + " " + hex("second") + " val:0,0"));
  ASSERT_EQ(0, invoke("42 " + hex("keep") + " " + hex(pattern(3000, 2)) + " val:0,0"));
  img_.shut_down();
  auto [dir, files] = folder();
  ASSERT_TRUE(files.count(dir) && files.count(dir + ".bak"));
  std::string flipped = files[dir];
  flipped[100] ^= 1;
  put_file(dir, dir, flipped);
  const auto tampered = folder().second;
  for (int boot = 0; boot < 2; boot++) {
    ASSERT_TRUE(img_.boot_again()) << "boot " << boot;
    session();
    EXPECT_EQ(kCorrupt, invoke("41 " + hex("keep") + " out:7000")) << "boot " << boot;
    EXPECT_EQ(kCorrupt, invoke("41 " + hex("keep") + " out:7000")) << "boot " << boot << ", read again";
    EXPECT_EQ(kCorrupt, invoke("41 " + hex("also") + " out:64")) << "boot " << boot;
    EXPECT_EQ(kCorrupt, invoke("46 - out:512")) << "boot " << boot << ": the listing";
    EXPECT_EQ(kCorrupt, invoke("40 " + hex("fresh") + " " + hex("x") + " val:0,0")) << "boot " << boot;
    img_.shut_down();
    EXPECT_TRUE(folder().second == tampered) << "boot " << boot << ": a file was removed or changed";
  }
  ASSERT_TRUE(img_.boot_again());
  session();
  ASSERT_EQ(0, invoke("40 " + hex("keep") + " " + hex(renewed) + " val:0x407,0")) << "create, overwrite";
  std::string got;
  ASSERT_EQ(0, invoke("41 " + hex("keep") + " out:7000", &got));
  EXPECT_EQ(got, hex(renewed));
  EXPECT_EQ(kNotFound, invoke("41 " + hex("also") + " out:64")) << "given up with the old index";
}

// "vTable" changed: with its backup (the table one write back) the TA reads
// the state of that write, index and object giving way to their backups
// too; without one every call answers corrupt, on every boot, until a create
// with TEE_DATA_FLAG_OVERWRITE starts a new table and index, which stay.
TEST_F(GpStorageImage, ACorruptVersionTableGivesWayToItsBackupOrToAStartOver) {
  const std::string first = pattern(2000, 7), second = pattern(2000, 8), renewed = pattern(900, 9);
  session();
  ASSERT_EQ(0, invoke("40 " + hex("keep") + " " + hex(first) + " val:0,0"));
  ASSERT_EQ(0, invoke("42 " + hex("keep") + " " + hex(second) + " val:0,0"));
  img_.shut_down();
  auto [dir, files] = folder();
  ASSERT_TRUE(files.count("vTable") && files.count("vTable.bak"));
  std::string flipped = files["vTable"];
  flipped[300] ^= 4;
  put_file(dir, "vTable", flipped);
  ASSERT_TRUE(img_.boot_again());
  session();
  std::string got;
  ASSERT_EQ(0, invoke("41 " + hex("keep") + " out:7000", &got)) << "the backup's table";
  EXPECT_EQ(got, hex(first)) << "the state one write back";
  img_.shut_down();
  EXPECT_FALSE(folder().second.count("vTable.bak")) << "the backup took the table's place";
  put_file(dir, "vTable", flipped);
  for (int boot = 0; boot < 2; boot++) {
    ASSERT_TRUE(img_.boot_again()) << "boot " << boot;
    session();
    EXPECT_EQ(kCorrupt, invoke("41 " + hex("keep") + " out:7000")) << "boot " << boot;
    EXPECT_EQ(kCorrupt, invoke("46 - out:512")) << "boot " << boot << ": the listing";
    EXPECT_EQ(kCorrupt, invoke("40 " + hex("fresh") + " " + hex("x") + " val:0,0")) << "boot " << boot;
    img_.shut_down();
  }
  ASSERT_TRUE(img_.boot_again());
  session();
  ASSERT_EQ(0, invoke("40 " + hex("keep") + " " + hex(renewed) + " val:0x407,0")) << "create, overwrite";
  ASSERT_EQ(0, invoke("40 " + hex("also") + " " + hex("more") + " val:0,0"));
  ASSERT_TRUE(img_.restart());
  session();
  ASSERT_EQ(0, invoke("41 " + hex("keep") + " out:7000", &got));
  EXPECT_EQ(got, hex(renewed));
  ASSERT_EQ(0, invoke("41 " + hex("also") + " out:64", &got));
  EXPECT_EQ(got, hex("more"));
  std::string list;
  ASSERT_EQ(0, invoke("46 - out:512", &list));
  EXPECT_EQ(list.size(), 2 * 2 * (8 + 4u)) << "two objects of 4-octet ids, as hex: " << list;
}

// A backup of the index at the version "vTable" names takes the corrupt
// index's place, and the objects read as stored.
TEST_F(GpStorageImage, AnIndexBackupOfTheCurrentVersionRestoresTheIndex) {
  const std::string data = pattern(3000, 6);
  session();
  ASSERT_EQ(0, invoke("40 " + hex("keep") + " " + hex(data) + " val:0,0"));
  img_.shut_down();
  auto [dir, files] = folder();
  ASSERT_TRUE(files.count(dir));
  std::string flipped = files[dir];
  flipped[300] ^= 0x10;
  put_file(dir, dir + ".bak", files[dir]);
  put_file(dir, dir, flipped);
  ASSERT_TRUE(img_.boot_again());
  session();
  std::string got;
  ASSERT_EQ(0, invoke("41 " + hex("keep") + " out:7000", &got));
  EXPECT_EQ(got, hex(data));
  img_.shut_down();
  auto after = folder().second;
  EXPECT_TRUE(after[dir] == files[dir]) << "the index is the backup's";
  ASSERT_TRUE(img_.boot_again());
}

TEST_F(GpStorageImage, TheDeviceKeyAndTheDerivationRuleOpenAnObjectFile) {
  const std::string data = pattern(3000, 4);
  session();
  ASSERT_EQ(0, invoke("40 " + hex("doc") + " " + hex(data) + " val:0,0"));
  img_.shut_down();
  auto [dir, files] = folder();
  std::string object;
  for (const auto &[name, bytes] : files)
    if (name.size() == 20) object = files[name];
  ASSERT_GE(object.size(), 4096u + 4096u);
  const std::string hw = unhex(testsupport::read_host(img_.dir() + "/state/secure/km_hw.key"));
  ASSERT_EQ(hw.size(), 32u);
  const std::string id = app_id_of(dir);
  ASSERT_EQ(id.size(), 32u);
  const std::string hkey = ta_key(hw, "gpcheck", id, "Farrow trusted storage HMAC key", "meta-data, index and version table");
  const std::string ckey =
      ta_key(hw, "gpcheck", id, "Farrow trusted storage cipher key", "object attributes and data segments");
  EXPECT_EQ(hmac256(hkey, object.substr(32, 4096 - 32)), object.substr(0, 32)) << "the meta-data's HMAC";
  const unsigned char *d0 = reinterpret_cast<const unsigned char *>(object.data()) + 165;  // descriptor 0
  unsigned char nonce[16], block[16];
  std::memcpy(nonce, d0 + 8, 16);
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  mbedtls_aes_setkey_enc(&aes, reinterpret_cast<const unsigned char *>(ckey.data()), 256);
  size_t off = 0;
  std::string plain(3000, 0);
  mbedtls_aes_crypt_ctr(&aes, 3000, &off, nonce, block, reinterpret_cast<const unsigned char *>(object.data()) + 4096,
                        reinterpret_cast<unsigned char *>(plain.data()));
  mbedtls_aes_free(&aes);
  EXPECT_EQ(plain, data) << "the data segment decrypted";
  ASSERT_TRUE(img_.boot_again());
}

// Flash operations so far (programs and erases).
long nand_ops(Lwm2mImage &img) {
  const std::string info = img.control("nand info");
  return testsupport::json_number(info, "programs") + testsupport::json_number(info, "erases");
}

// A power cut at points spread over one object write: the image boots again
// on what the flash kept, and the object reads back whole, old or new.
TEST(GpStoragePowerCut, ACutInsideAWriteLeavesTheOldOrTheNewData) {
  const std::string old_data = pattern(7000, 1), new_data = pattern(7000, 2);
  const std::vector<std::pair<std::string, std::string>> files{{"/nv/item_files/test/teetest", "1"}};
  auto prepare = [&](Lwm2mImage &img) {
    EXPECT_EQ(0, Lwm2mImage::field(img.tool("teetest gp load /firmware/image/gpcheck.mbn", 30), "result"));
    EXPECT_EQ(0, Lwm2mImage::field(img.tool("teetest gp open", 30), "result"));
    EXPECT_EQ(0, Lwm2mImage::field(img.tool("teetest gp invoke 40 " + hex("pc") + " " + hex(old_data) + " val:0,0", 30),
                                   "tee"));
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the file system's own writes have settled
  };
  const std::string write = "teetest gp invoke 42 " + hex("pc") + " " + hex(new_data) + " val:0,0";
  long ops = 0;
  {
    Lwm2mImage img(files);
    ASSERT_TRUE(img.ok()) << img.console();
    prepare(img);
    const long before = nand_ops(img);
    ASSERT_EQ(0, Lwm2mImage::field(img.tool(write, 30), "tee"));
    ops = nand_ops(img) - before;
  }
  ASSERT_GT(ops, 2) << "the write reached the flash";
  int olds = 0, news = 0;
  for (int k = 1; k <= 5; k++) {
    const long cut = ops * k / 6;
    Lwm2mImage img(files);
    ASSERT_TRUE(img.ok()) << img.console();
    prepare(img);
    img.control("nand cut " + std::to_string(cut));
    img.tool(write, 10);
    EXPECT_EQ(kCutExit, img.wait_gone(20000)) << "the power went after " << cut << " of " << ops;
    img.shut_down();
    ASSERT_TRUE(img.boot_again()) << "cut after " << cut << " of " << ops << "\n" << img.console();
    EXPECT_EQ(0, Lwm2mImage::field(img.tool("teetest gp load /firmware/image/gpcheck.mbn", 30), "result"));
    EXPECT_EQ(0, Lwm2mImage::field(img.tool("teetest gp open", 30), "result"));
    const std::string j = img.tool("teetest gp invoke 41 " + hex("pc") + " out:7168", 30);
    ASSERT_EQ(0, Lwm2mImage::field(j, "tee")) << "cut after " << cut << " of " << ops << ": " << j;
    const std::string got = output(j);
    ASSERT_TRUE(got == hex(old_data) || got == hex(new_data)) << "cut after " << cut << ": a mix";
    (got == hex(old_data) ? olds : news)++;
  }
  EXPECT_GT(olds, 0) << "an early cut keeps the old data";
  (void)news;  // a cut before the version table's write keeps the old data too
}

// ---- the power-loss campaign of trusted storage objects ---------------------------------
//
// One point: a fresh image where gpcheck has stored "a" and "b" (both
// acknowledged); one operation on them (create "c", write "a", rename "a"
// to "r", delete "a") runs with the power cut after a random count of the
// flash operations it takes, the page in program torn at a random length.
// After a boot on what the flash kept: "b" reads whole; the operation's
// objects are as before it or as after it, never missing, mixed or
// refused, and as after it when its answer came before the cut; the TA's
// listing answers and a new object can be stored.

enum class Op { create, write, rename, remove };
constexpr const char *kOpNames[] = {"create", "write", "rename", "delete"};

struct Objects {
  std::string a_old, a_new, b, c;
};

Objects objects_of(uint32_t point_seed) {
  return {pattern(5000, (int)(point_seed & 0x3F)), pattern(6000, (int)(point_seed >> 6 & 0x3F) + 64),
          pattern(700, 3), pattern(3000, (int)(point_seed >> 12 & 0x3F))};
}

std::string op_command(Op op, const Objects &o) {
  switch (op) {
    case Op::create: return "40 " + hex("c") + " " + hex(o.c) + " val:0,0";
    case Op::write: return "42 " + hex("a") + " " + hex(o.a_new) + " val:0,0";
    case Op::rename: return "44 " + hex("a") + " " + hex("r");
    case Op::remove: return "45 " + hex("a");
  }
  return "";
}

long gp_invoke(Lwm2mImage &img, const std::string &args, std::string *out = nullptr, int timeout_s = 30) {
  const std::string j = img.tool("teetest gp invoke " + args, timeout_s);
  if (out) *out = output(j);
  return Lwm2mImage::field(j, "tee");
}

bool gp_session(Lwm2mImage &img) {
  return Lwm2mImage::field(img.tool("teetest gp load /firmware/image/gpcheck.mbn", 30), "result") == 0 &&
         Lwm2mImage::field(img.tool("teetest gp open", 30), "result") == 0;
}

// A fresh image with "a" and "b" stored and the file system settled: "" or what failed.
std::string prepare_point(Lwm2mImage &img, const Objects &o) {
  if (!img.ok()) return "no boot: " + img.console();
  if (!gp_session(img)) return "no gpcheck session";
  for (const auto &[id, bytes] : {std::pair{"a", o.a_old}, std::pair{"b", o.b}}) {
    const std::string j = img.tool("teetest gp invoke 40 " + hex(id) + " " + hex(bytes) + " val:0,0", 30);
    if (Lwm2mImage::field(j, "tee") != 0) return std::string("create ") + id + ": " + j;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the file system's own writes have settled
  return "";
}

// What an object reads as: "missing", "corrupt", or one of the names given
// for its possible contents, or "mixed".
std::string read_as(Lwm2mImage &img, const std::string &id, const std::map<std::string, std::string> &known) {
  std::string got;
  const long r = gp_invoke(img, "41 " + hex(id) + " out:7168", &got);
  if (r == kNotFound) return "missing";
  if (r == kCorrupt) return "corrupt";
  if (r != 0) return "refused " + std::to_string(r);
  for (const auto &[name, bytes] : known)
    if (got == hex(bytes)) return name;
  return "mixed";
}

// After the boot: "" when the objects are whole and as allowed, else what is wrong.
std::string check_point(Lwm2mImage &img, Op op, bool acknowledged, const Objects &o) {
  if (!gp_session(img)) return "no gpcheck session after the cut";
  std::string bad;
  const std::string b = read_as(img, "b", {{"b", o.b}});
  if (b != "b") bad += " b " + b + ";";
  const std::string a = read_as(img, "a", {{"old", o.a_old}, {"new", o.a_new}});
  std::string before, after, now;
  switch (op) {
    case Op::create:
      now = a + "," + read_as(img, "c", {{"new", o.c}});
      before = "old,missing", after = "old,new";
      break;
    case Op::write:
      now = a, before = "old", after = "new";
      break;
    case Op::rename:
      now = a + "," + read_as(img, "r", {{"old", o.a_old}});
      before = "old,missing", after = "missing,old";
      break;
    case Op::remove:
      now = a, before = "old", after = "missing";
      break;
  }
  if (now != after && (acknowledged || now != before))
    bad += std::string(" ") + kOpNames[(int)op] + " left " + now + (acknowledged ? " after its answer;" : ";");
  const long list = gp_invoke(img, "46 - out:1024");
  if (list != 0) bad += " listing " + std::to_string(list) + ";";
  const long more = gp_invoke(img, "40 " + hex("z") + " " + hex("after the cut") + " val:0,0");
  if (more != 0) bad += " a new object " + std::to_string(more) + ";";
  return bad;
}

// A reported point: the write of "a" cut after 37 of its flash operations,
// the page in program torn after 69 octets; "b", untouched, reads whole.
TEST(GpStoragePowerCut, ACutTornInsideAWriteLeavesTheOtherObjectWhole) {
  const Objects o = objects_of(0x2A5B3);
  Lwm2mImage img(std::vector<std::pair<std::string, std::string>>{{"/nv/item_files/test/teetest", "1"}});
  ASSERT_EQ(prepare_point(img, o), "");
  img.control("nand cut 37 69");
  const bool acknowledged = Lwm2mImage::field(img.tool("teetest gp invoke " + op_command(Op::write, o), 20), "tee") == 0;
  if (img.wait_gone(acknowledged ? 3000 : 20000) != kCutExit) img.control("nand cut off");
  img.shut_down();
  ASSERT_TRUE(img.boot_again()) << img.console();
  EXPECT_EQ(check_point(img, Op::write, acknowledged, o), "");
}

uint32_t env_u32(const char *name, uint32_t fallback) {
  const char *v = std::getenv(name);
  return v && *v ? (uint32_t)std::strtoul(v, nullptr, 0) : fallback;
}

// GP_POWER_LOSS_COUNT points (default 200) from GP_POWER_LOSS_SEED; this
// process runs points GP_POWER_LOSS_FIRST, + GP_POWER_LOSS_STEP, ... so that
// scripts/power-loss.d/gp_storage can run several at once. One line a point.
// GP_POWER_LOSS_OP (create, write, rename, delete), GP_POWER_LOSS_CUT and
// GP_POWER_LOSS_TORN replace what the point draws, to replay a printed line.
TEST(GpStoragePowerLoss, DISABLED_RandomCampaign) {
  const std::vector<std::pair<std::string, std::string>> files{{"/nv/item_files/test/teetest", "1"}};
  const uint32_t count = env_u32("GP_POWER_LOSS_COUNT", 200), seed = env_u32("GP_POWER_LOSS_SEED", 1);
  const uint32_t first = env_u32("GP_POWER_LOSS_FIRST", 0), step = std::max(1u, env_u32("GP_POWER_LOSS_STEP", 1));
  std::map<int, long> ops_of;  // flash operations each kind of operation takes, measured once
  uint32_t passed = 0, run = 0;
  for (uint32_t point = first; point < count; point += step) {
    std::mt19937 rng(seed * 1000003u + point);
    Op op = (Op)(rng() % 4);
    if (const char *forced = std::getenv("GP_POWER_LOSS_OP"))  // replay: the point's operation
      for (int k = 0; k < 4; k++)
        if (std::string(forced) == kOpNames[k]) op = (Op)k;
    const Objects o = objects_of(rng());
    const std::string command = "teetest gp invoke " + op_command(op, o);
    if (!ops_of.count((int)op)) {
      Lwm2mImage img(files);
      const std::string p = prepare_point(img, o);
      ASSERT_EQ(p, "") << kOpNames[(int)op];
      const long before = nand_ops(img);
      ASSERT_EQ(0, Lwm2mImage::field(img.tool(command, 30), "tee")) << kOpNames[(int)op];
      ops_of[(int)op] = nand_ops(img) - before;
      ASSERT_GT(ops_of[(int)op], 0) << kOpNames[(int)op] << " reached the flash";
    }
    long cut = 1 + (long)(rng() % (uint32_t)ops_of[(int)op]);
    cut = env_u32("GP_POWER_LOSS_CUT", (uint32_t)cut);  // replay: its cut
    Lwm2mImage img(files);
    std::string result = prepare_point(img, o);
    uint32_t torn = 0;
    bool acknowledged = false;
    if (result.empty()) {
      const std::string info = img.control("nand info");
      const uint32_t raw = (uint32_t)(testsupport::json_number(info, "page_size") + testsupport::json_number(info, "spare_size"));
      torn = rng() % std::max(raw, 1u);  // 0: the page keeps none of it
      torn = env_u32("GP_POWER_LOSS_TORN", torn);  // replay: its tear
      img.control("nand cut " + std::to_string(cut) + " " + std::to_string(torn));
      acknowledged = Lwm2mImage::field(img.tool(command, 20), "tee") == 0;
      const int exit = img.wait_gone(acknowledged ? 3000 : 20000);
      if (exit != kCutExit) {
        img.control("nand cut off");  // the operation took fewer flash operations this time
        if (!acknowledged) result = "neither an answer nor the cut";
      }
      img.shut_down();
      if (result.empty() && !img.boot_again()) result = "no boot after the cut: " + img.console();
    }
    if (result.empty()) result = check_point(img, op, acknowledged, o);
    run++;
    if (result.empty()) passed++;
    std::printf("point %u: %s, cut after %ld of %ld, torn %u%s: %s\n", point, kOpNames[(int)op], cut,
                ops_of[(int)op], torn, acknowledged ? ", answered" : "", result.empty() ? "ok" : result.c_str());
    std::fflush(stdout);
    EXPECT_EQ(result, "") << "point " << point << " of seed " << seed;
  }
  std::printf("gp_storage: %u of %u points passed (seed %u)\n", passed, run, seed);
}

// Milliseconds of a {seconds, millis} answer given as hex.
uint64_t ms_of(const std::string &hex_time) {
  const std::string b = unhex(hex_time);
  if (b.size() != 8) return 0;
  uint32_t s, m;
  std::memcpy(&s, b.data(), 4);
  std::memcpy(&m, b.data() + 4, 4);
  return (uint64_t)s * 1000 + m;
}

TEST_F(GpStorageImage, ThePersistentTimeSurvivesARestartAndTheReeTimeIsTheHosts) {
  session();
  std::string out;
  ASSERT_EQ(0, invoke("50 - out:8", &out));
  const std::string ree = unhex(out);
  ASSERT_EQ(ree.size(), 8u);
  uint32_t seconds;
  std::memcpy(&seconds, ree.data(), 4);
  EXPECT_LE(std::llabs((long long)time(nullptr) - (long long)seconds), 2);
  std::string before, after;
  ASSERT_EQ(0, invoke("51 - out:8", &before));
  ASSERT_EQ(0, invoke("52 - - val:5000,0"));
  ASSERT_TRUE(img_.restart());
  session();
  // The image's clock comes back from its last whole second: the time is
  // read once it has passed the moment the TA time was set (before that the
  // TA is told to set it again).
  for (int i = 0; i < 40; i++) {
    ASSERT_EQ(0, invoke("51 - out:8", &after));
    if (ms_of(after) > ms_of(before)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string j = gp("invoke 53 - out:8");
  ASSERT_EQ(0, Lwm2mImage::field(j, "tee")) << j << " system time before " << before << " after " << after;
  const std::string ta = unhex(output(j));
  ASSERT_EQ(ta.size(), 8u);
  std::memcpy(&seconds, ta.data(), 4);
  EXPECT_GE(seconds, 5000u);
  EXPECT_LT(seconds, 5000u + 120) << "set before the restart, grown by the time since";
}

TEST_F(GpStorageImage, ASecondTaNeverSeesTheFirstTasObject) {
  session();
  ASSERT_EQ(0, invoke("40 " + hex("mine") + " " + hex("secret") + " val:0,0"));
  gp("close");
  session("gpcheck2");
  EXPECT_EQ(kNotFound, invoke("41 " + hex("mine") + " out:64"));
}

TEST_F(GpStorageImage, APartitionDeviceWithForeignDataIsRefusedAndLeftAlone) {
  img_.shut_down();
  const std::string garbage = pattern(128 * 512, 5);
  const std::string host = img_.dir() + "/dev6";
  testsupport::write_host(host, garbage);
  ASSERT_EQ(0, img_.fsput({"mkdir", "/persist/stor", "put", host, "/persist/stor/dev6.img"}).code);
  ASSERT_TRUE(img_.boot_again());
  session();
  const std::string dev6 = hex(std::string("\x06\0\0\0", 4) + std::string(16, '\x11'));
  EXPECT_EQ(0xFFFFFFFFL, invoke("60 " + dev6)) << "-1";
  img_.shut_down();
  const std::string back = img_.dir() + "/dev6.back";
  ASSERT_EQ(0, img_.fsput({"get", "/persist/stor/dev6.img", back}).code);
  EXPECT_EQ(testsupport::read_host(back), garbage);
  ASSERT_TRUE(img_.boot_again());
}

}  // namespace
