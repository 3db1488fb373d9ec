// The certificate store in the booted image: credentials converted, stored
// encrypted on flash under the trusted environment's key, listed, loaded
// into objects (one shared copy per file) and deleted.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "efs.h"
#include "in_process_image.h"
#include "plix.h"
#include "plix_ssl.h"
#include "ssl_test_util.h"
#include "secure/secure_tee.h"
#include "temp_dir.h"

namespace {

// Filled in by the Files constructor, so it is empty until files() has run for the first time.
std::string g_dir;

// Reads from the host's file system, where openssl writes; efs_file() below reads the image's
// flash. A file that cannot be opened gives an empty string and no error, so Files::ok has to be
// checked before the texts are used.
std::string read_host(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A CA, a server certificate for server.test with its key, and an
// unrelated key, made once with openssl (EC keys: quick to make).
struct Files {
  // The PEM texts as openssl wrote them. key belongs to cert; other_key matches no certificate
  // here and serves to provoke a mismatch.
  std::string ca, cert, key, other_key;
  bool ok = false;
  Files() {
    // Static, so that the directory object outlives this constructor and g_dir keeps naming a
    // directory that is still in use.
    static testsupport::TempDir dir("tls_store");
    g_dir = dir.path();
    const std::string sh =
        "cd " + g_dir +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem"
        " -days 30 -subj /CN=TestCA"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr"
        " -subj /CN=server.test && echo subjectAltName=DNS:server.test > server.ext"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 30"
        " -extfile server.ext && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out other.key";
    // The parentheses run the chain in a subshell, so the redirection collects the output of every
    // command and not just the last one. The cd stays in the shell and does not move the test
    // process. As the commands are joined with &&, a failure at any step makes ok false.
    ok = std::system(("(" + sh + ") >" + g_dir + "/certs.log 2>&1").c_str()) == 0;
    ca = read_host(g_dir + "/ca.pem");
    cert = read_host(g_dir + "/server.pem");
    key = read_host(g_dir + "/server.key");
    other_key = read_host(g_dir + "/other.key");
  }
};

// The local static runs openssl on the first call only and shares the result for the rest of the
// process. Tests that use PSKs alone never call this and so do not need openssl.
const Files &files() {
  static Files f;
  return f;
}

// Borrows the string's storage: the pointer is good only while the string lives unchanged.
const uint8_t *bytes(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

// Builds what the call expects in two layers, a blob for each PEM and then an array of pointers to
// those blobs. The local vectors own both layers, so they have to stay alive until the store call
// returns.
int32_t store_ca(const char *name, const std::vector<std::string> &pems) {
  std::vector<plix_ssl_blob> blobs;
  for (const std::string &p : pems) blobs.push_back({bytes(p), (uint32_t)p.size()});
  std::vector<const plix_ssl_blob *> ptrs;
  // A loop of its own, run once blobs is complete: a push_back that grows the vector would move
  // the blobs and leave earlier pointers dangling.
  for (const plix_ssl_blob &b : blobs) ptrs.push_back(&b);
  plix_ssl_cert_info info{};
  info.type = SSL_CERT_TYPE_CA;
  info.u.ca.count = (uint32_t)ptrs.size();
  info.u.ca.certs = ptrs.data();
  return SSL_cert_convert_and_store(&info, name);
}

using ssl_test::store_psk;

// The certificate is always the one for server.test; the caller chooses the key, which is how a
// mismatched pair is made. Raw public keys use the same layout and differ only in type.
int32_t store_cert(const char *name, const std::string &key, uint8_t type = SSL_CERT_TYPE_CERT) {
  plix_ssl_cert_info info{};
  info.type = type;
  info.u.cert = {bytes(files().cert), (uint32_t)files().cert.size(), bytes(key), (uint32_t)key.size(), nullptr};
  return SSL_cert_convert_and_store(&info, name);
}

// The flash folder of one credential type for the module that is calling, ending in a slash so
// that a file name can be appended. With type_dir "certs" and module id 0x1a it gives
// "/datatx/private/ssl/certs/0000001a/". Since the id is the caller's, this must run inside the
// image, in the same module that stored the file.
std::string module_dir(const char *type_dir) {
  uint32_t id = 0;
  rtos_module_instance *inst = nullptr;
  caller_module_info_get(&id, &inst);
  char buf[128];
  std::snprintf(buf, sizeof buf, "/datatx/private/ssl/%s/%08x/", type_dir, (unsigned)id);
  return buf;
}

// Returns the raw bytes on flash, without decryption. "<missing>" stands for a file that cannot be
// opened, which keeps it apart from an empty one. A read error ends the loop like the end of the
// file does and returns what was read so far.
std::string efs_file(const std::string &path) {
  std::string out;
  const int fd = efs_open(path.c_str(), EFS_O_RDONLY, 0);
  if (fd < 0) return "<missing>";
  char buf[512];
  int32_t n;
  while ((n = efs_read(fd, buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
  efs_close(fd);
  return out;
}

// EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and need a void
// function. The pointers in the result refer to the loaded data and are not copies, so they must
// not be used once the last object holding that data is freed.
plix_ssl_creds creds(uint32_t obj) {
  plix_ssl_creds c{};
  EXPECT_EQ(0, plix_ssl_obj_creds(obj, &c));
  return c;
}

// One long scenario on shared state: object b collects a CA list, a certificate, a raw public key
// and a type 4 item, while p holds only a PSK table. Later steps rely on files and objects left by
// earlier ones, down to the object count at the end, so steps cannot be moved freely.
TEST(CertStore, CredentialsStoreEncryptedAndLoadIntoObjects) {
  ASSERT_TRUE(files().ok) << "openssl could not make the certificates";
  const Files &f = files();
  EXPECT_EQ(0, testsupport::run_in_process_image([&f] {
    // Objects: roles 1 and 2 only.
    EXPECT_EQ(0u, plix_Net_SSL_Obj_New(0));
    EXPECT_EQ(0u, plix_Net_SSL_Obj_New(3));
    const uint32_t a = plix_Net_SSL_Obj_New(PLIX_SSL_ROLE_CLIENT), b = plix_Net_SSL_Obj_New(6);  // 6: low bits 2
    ASSERT_NE(0u, a);
    ASSERT_NE(0u, b);
    EXPECT_NE(a, b);

    // A CA list: on flash it is neither the PEM nor the certificate's bytes.
    ASSERT_EQ(0, store_ca("ca1", {f.ca}));
    const std::string raw = efs_file(module_dir("ca_lists") + "ca1");
    ASSERT_NE("<missing>", raw);
    EXPECT_EQ(std::string::npos, raw.find("-----BEGIN"));
    // A subject name is readable text even in a binary certificate, so this also catches a file
    // that was converted from PEM but not encrypted.
    EXPECT_EQ(std::string::npos, raw.find("TestCA"));
    EXPECT_EQ(0, Is_SSL_cert_file_exist("ca1", SSL_CERT_TYPE_CA));
    EXPECT_EQ(-1, Is_SSL_cert_file_exist("ca2", SSL_CERT_TYPE_CA));
    char names[SSL_CERT_LIST_MAX][SSL_CERT_NAME_MAX];
    ASSERT_EQ(1, SSL_cert_list(SSL_CERT_TYPE_CA, names));
    EXPECT_STREQ("ca1", names[0]);

    // Two objects share one decrypted copy; freeing one leaves the other's.
    ASSERT_EQ(0, SSL_cert_load(a, SSL_CERT_TYPE_CA, "ca1"));
    ASSERT_EQ(0, SSL_cert_load(b, SSL_CERT_TYPE_CA, "ca1"));
    const plix_ssl_creds ca = creds(b);
    ASSERT_NE(nullptr, ca.ca);
    // Compares the addresses, not the contents: equal pointers show that there is one copy.
    EXPECT_EQ(ca.ca, creds(a).ca);
    EXPECT_EQ(0xAD, ca.ca[0]);
    // Taken before a is freed, so that b's data can be compared with what it was while both
    // objects held it.
    const std::vector<uint8_t> copy(ca.ca, ca.ca + ca.ca_len);
    EXPECT_EQ(0, plix_Net_SSL_Obj_Free(a));
    EXPECT_EQ(-6, plix_Net_SSL_Obj_Free(a));
    EXPECT_EQ(copy, std::vector<uint8_t>(creds(b).ca, creds(b).ca + creds(b).ca_len));

    // A PSK table: '|' quotes an identity holding ':'.
    ASSERT_EQ(0, store_psk("psk1", "|a:b|:0A0B\r\n\nother:00ff\n"));
    EXPECT_EQ(-8, SSL_cert_load(b, SSL_CERT_TYPE_PSK, "psk1")) << "beside a CA list";
    const uint32_t p = plix_Net_SSL_Obj_New(PLIX_SSL_ROLE_CLIENT);
    ASSERT_EQ(0, SSL_cert_load(p, SSL_CERT_TYPE_PSK, "psk1"));
    const plix_ssl_creds pc = creds(p);
    // Each entry is a two-byte length, high byte first, and the identity, then the same for the
    // key: 0, 3, "a:b", 0, 2, 0x0A, 0x0B. The quotes are dropped, the CRLF and the blank line
    // leave no entry, and hex digits are taken in either case.
    const std::vector<uint8_t> table = {0xB7, 0, 0, 2, 0, 3, 'a', ':', 'b', 0, 2, 0x0A, 0x0B,
                                        0, 5, 'o', 't', 'h', 'e', 'r', 0, 2, 0x00, 0xFF};
    EXPECT_EQ(table, std::vector<uint8_t>(pc.psk, pc.psk + pc.psk_len));
    EXPECT_EQ(-8, SSL_cert_load(p, SSL_CERT_TYPE_CA, "ca1")) << "beside a PSK table";
    // c1 is not stored until the next step, so this refusal comes from the PSK table in p and not
    // from the file.
    EXPECT_EQ(-8, SSL_cert_load(p, SSL_CERT_TYPE_CERT, "c1"));

    // Certificates with their key; a key of another pair is refused.
    ASSERT_EQ(0, store_cert("c1", f.key));
    EXPECT_EQ(-1, store_cert("c2", f.other_key));
    EXPECT_EQ(-1, Is_SSL_cert_file_exist("c2", SSL_CERT_TYPE_CERT));
    EXPECT_EQ(std::string::npos, efs_file(module_dir("certs") + "c1").find("PRIVATE KEY"));
    ASSERT_EQ(0, SSL_cert_load(b, SSL_CERT_TYPE_CERT, "c1"));
    EXPECT_EQ(1u, creds(b).certs);
    ASSERT_EQ(0, SSL_cert_load(b, SSL_CERT_TYPE_CERT, "c1")) << "a reload replaces the item";
    EXPECT_EQ(1u, creds(b).certs);
    ASSERT_EQ(0, store_cert("r1", f.key, SSL_CERT_TYPE_RPK));
    ASSERT_EQ(0, SSL_cert_load(b, SSL_CERT_TYPE_RPK, "r1"));
    // Unlike the certificate above, a raw public key is not replaced by a reload, even under the
    // same name.
    EXPECT_EQ(-12, SSL_cert_load(b, SSL_CERT_TYPE_RPK, "r1")) << "a second raw public key";

    // Type 4: loaded with the identifier of its certificate.
    plix_ssl_cert_info di{};
    di.type = SSL_CERT_TYPE_DI;
    // The length comes before the pointer here, the reverse of the order in the CA blobs.
    di.u.di = {(uint32_t)f.cert.size(), bytes(f.cert)};
    ASSERT_EQ(0, SSL_cert_convert_and_store(&di, "d1"));
    // The plain load refuses this type; it has to go through the call that also hands back the
    // identifier.
    EXPECT_EQ(-2, SSL_cert_load(b, SSL_CERT_TYPE_DI, "d1"));
    char id[SSL_CERT_ID_BYTES] = {};
    ASSERT_EQ(0, SSL_cert_load_get_identifier(b, id, "d1"));
    // The identifier is one leading byte followed by the name as a NUL-terminated string, hence id
    // + 1 below.
    EXPECT_EQ(2, id[0]);
    EXPECT_STREQ("server.test", id + 1);
    EXPECT_EQ(1u, creds(b).di_items);

    // Refusals that store nothing.
    struct Psk {
      const char *text;
    } bad_psk[] = {{"id:0AB"}, {"id0A0B"}, {"id:"}, {"id:zz"}, {":0A"}, {"|id|x:0A"}};
    // In order: an odd number of hex digits, no colon, an empty key, characters that are not hex,
    // an empty identity, and text between the closing quote and the colon.
    for (const Psk &k : bad_psk) EXPECT_EQ(-1, store_psk("bad", k.text)) << k.text;
    EXPECT_EQ(-1, store_psk("bad", "id:" + std::string(514, 'a'))) << "a 257-byte key";
    // Two hex digits make a byte, so 512 digits are exactly 256 bytes, the longest key taken, and
    // the 514 above are one byte too many.
    EXPECT_EQ(0, store_psk("big", "id:" + std::string(512, 'a'))) << "a 256-byte key";
    EXPECT_EQ(-1, Is_SSL_cert_file_exist("bad", SSL_CERT_TYPE_PSK));
    // Eleven copies of a valid certificate, so only their number can be the reason for the
    // refusal.
    EXPECT_EQ(-2, store_ca("ca11", std::vector<std::string>(11, f.ca)));
    const std::string name64(64, 'n'), name63(63, 'n');
    // SSL_cert_store takes the bytes without converting them, so any single byte will do and the
    // name alone decides: 63 characters pass and 64 do not.
    const uint8_t one = 1;
    EXPECT_EQ(-1, SSL_cert_store(name64.c_str(), SSL_CERT_TYPE_DI, &one, 1));
    EXPECT_EQ(0, SSL_cert_store(name63.c_str(), SSL_CERT_TYPE_DI, &one, 1));
    for (const char *n : {"../x", "..", ".", "a/b", ""})
      EXPECT_EQ(-1, SSL_cert_store(n, SSL_CERT_TYPE_DI, &one, 1)) << n;
    EXPECT_EQ(-2, SSL_cert_store("x", 6, &one, 1));

    // Deleting the last file of a type removes the module's folder of it.
    const std::string folder = module_dir("ca_lists");
    // Null data with length 0 deletes the file. ca1 is the only CA list on flash, since ca11 was
    // refused, so its folder goes with it.
    ASSERT_EQ(0, SSL_cert_store("ca1", SSL_CERT_TYPE_CA, nullptr, 0));
    EXPECT_NE(1, efs_is_directory(folder.c_str()));
    ASSERT_EQ(0, store_ca("ca1", {f.ca}));
    EXPECT_EQ(1, efs_is_directory(folder.c_str()));

    // Application modules do not reach the private folder.
    EXPECT_EQ(-1, efs_protected_check((module_dir("certs") + "c1").c_str(), EFS_ACCESS_READ));

    // Ten objects at most.
    std::vector<uint32_t> more;
    // Creates objects until the call returns 0. Of the ten slots b and p hold two, a was freed and
    // the refused roles took none, which leaves eight.
    for (uint32_t h; (h = plix_Net_SSL_Obj_New(PLIX_SSL_ROLE_SERVER)) != 0;) more.push_back(h);
    EXPECT_EQ(8u, more.size()) << "b and p exist";
    EXPECT_EQ(0, plix_Net_SSL_Obj_Free(more.back()));
    EXPECT_NE(0u, plix_Net_SSL_Obj_New(PLIX_SSL_ROLE_SERVER));
  }));
}

// A key the trusted environment no longer takes is replaced once per
// start-up: later stores and loads work, files under the old key are lost.
TEST(CertStore, ARejectedKeyIsReplacedOnce) {
  EXPECT_EQ(0, testsupport::run_in_process_image([] {
    const uint32_t o = plix_Net_SSL_Obj_New(PLIX_SSL_ROLE_CLIENT);
    ASSERT_EQ(0, store_psk("old", "id:0102"));
    const std::string blob = efs_file(SSL_STORE_KEY_BLOB);
    ASSERT_NE("<missing>", blob);
    secure_km_reject(1);
    ASSERT_EQ(0, store_psk("new", "id:0304"));
    EXPECT_NE(blob, efs_file(SSL_STORE_KEY_BLOB)) << "a new key blob";
    // The file is still there, but the key that encrypted it is gone.
    EXPECT_EQ(-3, SSL_cert_load(o, SSL_CERT_TYPE_PSK, "old"));
    ASSERT_EQ(0, SSL_cert_load(o, SSL_CERT_TYPE_PSK, "new"));
    // The loaded table ends with the last key's bytes, so 0x04 from "0304" shows that the content
    // was really decrypted.
    EXPECT_EQ(0x04, creds(o).psk[creds(o).psk_len - 1]);
    secure_km_reject(1);
    EXPECT_EQ(-1, store_psk("third", "id:05")) << "one replacement per start-up";
    // The failed store used up the single rejection, so the same call now succeeds.
    EXPECT_EQ(0, store_psk("third", "id:05"));
  }));
}

// A state folder from before the key master: its 64-byte key blob is
// refused, a new key is made, and the store works on.
TEST(CertStore, AKeyBlobOfAnEarlierImageIsReplaced) {
  EXPECT_EQ(0, testsupport::run_in_process_image([] {
    efs_mkdir("/datatx", 0755);
    efs_mkdir("/datatx/private", 0755);
    efs_mkdir("/datatx/private/ssl", 0755);
    efs_mkdir("/datatx/private/ssl/keyblob", 0755);
    // Both files are written before the first SSL call, so the store finds them when it first
    // needs its key. The blob is 4 + 60 = 64 bytes. Inside the loop, bytes is the file's content
    // and hides the helper of that name.
    for (const auto &[path, bytes] : {std::pair<const char *, std::string>{SSL_STORE_KEY_BLOB, "KMB1" + std::string(60, 'x')},
                                      {SSL_STORE_KEY_NONCE, std::string(12, 'n')}}) {
      const int fd = efs_open(path, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ((int32_t)bytes.size(), efs_write(fd, bytes.data(), (uint32_t)bytes.size()));
      efs_close(fd);
    }
    const uint32_t o = plix_Net_SSL_Obj_New(PLIX_SSL_ROLE_CLIENT);
    ASSERT_EQ(0, store_psk("after", "id:0a0b"));
    const std::string blob = efs_file(SSL_STORE_KEY_BLOB);
    ASSERT_GT(blob.size(), 8u);
    // The explicit length 8 keeps the four zero bytes; built from the literal alone, the string
    // would end after "DKMK".
    EXPECT_EQ(0, blob.compare(0, 8, std::string("DKMK\0\0\0\0", 8)));
    ASSERT_EQ(0, SSL_cert_load(o, SSL_CERT_TYPE_PSK, "after"));
  }));
}

}  // namespace
