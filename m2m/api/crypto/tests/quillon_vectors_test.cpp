// Known-answer files (Debian's python3-cryptography-vectors: the CAVP and
// RFC files) run through Quillon in the booted image: SHA-1/2 ShortMsg and
// LongMsg, MD5 of RFC 1321, HMAC of RFC 2202/4231, AES-CMAC of SP 800-38B,
// AES CBC/ECB MMT and three-key triple DES CBC/ECB MMT, both directions;
// FIPS 186-3 ECDSA SigVer and the KAS ZZ-only ECDH rows of P-256; the
// PKCS#1 v1.5 signature, OAEP and PSS vectors.
#include <fstream>
#include <map>

#include "cavp.h"
#include "quillon_test_util.h"

namespace {

using namespace quillontest;
using cryptotest::read_records;
using cryptotest::Record;

// Sends published test vectors to Quillon as raw numbered commands and compares the replies with
// the files' expected values. A test boots the image, reads a vector file into records or labelled
// fields, opens a context where the operation needs one, loads the key and then sends the data.
// Replies carry their payload behind a 12-byte header, sometimes with a length or IV in front, so
// expected bytes are cut out at fixed offsets. Tests also check how many vectors ran, because a
// file that parsed to nothing would otherwise pass. The RSA vectors go through a parser of their
// own, which replays keys and messages in file order.
const std::string kVectors = std::string(CRYPTO_VECTORS_DIR) + "/";

// The digest of data through a context (any length, the empty one too).
Bytes md_steps(uint32_t alg, const Bytes &data) {
  // The order is fixed: create (2), choose the algorithm (6), update (3), finish (4), release (7).
  // Empty data skips the update loop, so the digest is then taken straight after the algorithm is
  // set.
  const uint32_t c = create(2);
  send(Req(6).u32(c).u32(alg), 12);
  // Data goes in pieces of at most 8000 bytes; 20000 bytes would take three updates of 8000, 8000
  // and 4000.
  for (size_t at = 0; at < data.size(); at += 8000) {
    const Bytes part(data.begin() + at, data.begin() + std::min(data.size(), at + 8000));
    EXPECT_EQ(0, status(send(Req(3).u32(c).u32((uint32_t)part.size()).bytes(part), 12)));
  }
  // The reply has room for the longest digest, 64 bytes. A shorter one leaves bytes behind it that
  // are not part of the result, so the slice below takes its length from the oracle's digest of an
  // empty message.
  const Bytes r = send(Req(4).u32(c), 12 + 64);
  send(Req(7).u32(c), 12);
  return slice(r, 12, oracle_md(alg, {}).size());
}

TEST(QuillonVectors, Digests) {
  boot([] {
    const struct {
      const char *file;
      uint32_t alg;
    } files[] = {{"hashes/SHA1/SHA1ShortMsg.rsp", 4},     {"hashes/SHA1/SHA1LongMsg.rsp", 4},
                 {"hashes/SHA2/SHA224ShortMsg.rsp", 5},   {"hashes/SHA2/SHA224LongMsg.rsp", 5},
                 {"hashes/SHA2/SHA256ShortMsg.rsp", 6},   {"hashes/SHA2/SHA256LongMsg.rsp", 6},
                 {"hashes/SHA2/SHA384ShortMsg.rsp", 7},   {"hashes/SHA2/SHA384LongMsg.rsp", 7},
                 {"hashes/SHA2/SHA512ShortMsg.rsp", 8},   {"hashes/SHA2/SHA512LongMsg.rsp", 8},
                 {"hashes/MD5/rfc-1321.txt", 3}};
    for (const auto &f : files) {
      size_t n = 0;
      for (const Record &v : read_records(f.file)) {
        if (!v.has("MD")) continue;
        // Len decides, not Msg: the CAVP files write Msg = 00 for the zero-length case, which
        // would otherwise be hashed as one zero byte.
        const Bytes msg = v["Len"] == "0" ? Bytes{} : hex(v["Msg"]);
        const Bytes want = hex(v["MD"]);
        if (!msg.empty()) {
          // The one-shot command needs no context: algorithm, length, data. The empty message goes
          // through md_steps instead, so both ways of hashing are exercised.
          const Bytes r = send(Req(5).u32(f.alg).u32((uint32_t)msg.size()).bytes(msg), 12 + 64);
          ASSERT_EQ(want, slice(r, 12, want.size())) << f.file << " Len " << v["Len"];
        } else {
          ASSERT_EQ(want, md_steps(f.alg, msg)) << f.file << " Len 0";
        }
        n++;
      }
      // Catches a file whose records were not recognised, since the loop above would then compare
      // nothing and still pass.
      EXPECT_GT(n, 3u) << f.file;
    }
  });
}

TEST(QuillonVectors, HmacAndCmac) {
  boot([] {
    const struct {
      const char *file;
      uint32_t alg;
    } hmacs[] = {{"HMAC/rfc-2202-md5.txt", 3},    {"HMAC/rfc-2202-sha1.txt", 4},
                 {"HMAC/rfc-4231-sha224.txt", 5}, {"HMAC/rfc-4231-sha256.txt", 6},
                 {"HMAC/rfc-4231-sha384.txt", 7}, {"HMAC/rfc-4231-sha512.txt", 8}};
    for (const auto &f : hmacs) {
      size_t n = 0;
      for (const Record &v : read_records(f.file)) {
        if (!v.has("MD")) continue;
        const Bytes key = hex(v["Key"]), msg = hex(v["Msg"]), want = hex(v["MD"]);
        // Both lengths precede both payloads, key first. The reply has room for 64 bytes, and only
        // as many as the file's MAC holds are compared.
        const Bytes r = send(Req(12).u32(f.alg).u32((uint32_t)key.size()).u32((uint32_t)msg.size()).bytes(key).bytes(msg),
                             12 + 64);
        ASSERT_EQ(0, status(r)) << f.file;
        EXPECT_EQ(want, slice(r, 12, want.size())) << f.file << " " << v["Len"];
        n++;
      }
      EXPECT_GT(n, 5u) << f.file;
    }
    for (const char *file : {"CMAC/nist-800-38b-aes128.txt", "CMAC/nist-800-38b-aes192.txt",
                             "CMAC/nist-800-38b-aes256.txt"}) {
      size_t n = 0;
      for (const Record &v : read_records(file)) {
        if (!v.has("OUTPUT")) continue;
        const Bytes key = hex(v["KEY"]), msg = hex(v["MESSAGE"]), want = hex(v["OUTPUT"]);
        const uint32_t c = create(15);
        // The key must be set before any data is sent. A failure here leaves the whole scenario,
        // as later replies would mean nothing without a key.
        ASSERT_EQ(0, status(send(Req(16).u32(c).u32(0).u32((uint32_t)key.size()).bytes(key), 12))) << file;
        // For the empty message no update is sent, and the final command must still give the MAC
        // of zero bytes.
        if (!msg.empty()) send(Req(17).u32(c).u32((uint32_t)msg.size()).bytes(msg), 12);
        EXPECT_EQ(want, slice(send(Req(18).u32(c), 28), 12, 16)) << file << " COUNT " << v["COUNT"];
        send(Req(21).u32(c), 12);
        n++;
      }
      // SP 800-38B gives four messages for a key size: 0, 16, 40 and 64 bytes.
      EXPECT_EQ(4u, n) << file;
    }
  });
}

// One whole message through an AES or DES context: CBC in one command,
// ECB block by block.
Bytes run_cipher(uint32_t cmd, uint32_t ctx, bool decrypt, const Bytes &iv, const Bytes &in, size_t block) {
  // These two commands are the CBC ones, for AES and triple DES. They take the whole message at
  // once, so Quillon does the chaining between blocks.
  if (cmd == 51 || cmd == 59) {
    Bytes iv16 = iv;
    // The request has a 16-byte IV field for both ciphers. An 8-byte DES IV is therefore extended
    // with eight zero bytes to keep the data at its expected offset.
    iv16.resize(16);
    // The reply is 12 bytes of header, 16 bytes of IV and then the output, which is why the slice
    // starts at 28.
    const Bytes r = send(Req(cmd).u32(ctx).u32(decrypt).u32((uint32_t)in.size()).u32(1).bytes(iv16).bytes(in),
                         28 + in.size());
    EXPECT_EQ(0, status(r));
    return slice(r, 28, in.size());
  }
  Bytes out;
  // The input length must be a multiple of block, because the slice below takes a full block
  // without checking what is left. A 24-byte triple DES message takes three commands.
  for (size_t at = 0; at < in.size(); at += block) {
    const Bytes b(in.begin() + at, in.begin() + at + block);
    Bytes pad = b;
    pad.resize(16);  // the handler reads a 16-byte minimum
    // The length field still says block, 8 for DES, although 16 bytes follow. Of the 16 output
    // bytes given room in the reply, only the first block is kept.
    const Bytes r = send(Req(cmd).u32(ctx).u32(decrypt).u32((uint32_t)block).u32(0).bytes(Bytes(16, 0)).bytes(pad),
                         28 + 16);
    EXPECT_EQ(0, status(r));
    const Bytes o = slice(r, 28, block);
    out.insert(out.end(), o.begin(), o.end());
  }
  return out;
}

TEST(QuillonVectors, AesAndTripleDesMmt) {
  boot([] {
    const struct {
      const char *file;
      uint32_t cmd;
      bool des;
    } files[] = {
        {"ciphers/AES/CBC/CBCMMT128.rsp", 51, false}, {"ciphers/AES/CBC/CBCMMT192.rsp", 51, false},
        {"ciphers/AES/CBC/CBCMMT256.rsp", 51, false}, {"ciphers/AES/ECB/ECBMMT128.rsp", 52, false},
        {"ciphers/AES/ECB/ECBMMT192.rsp", 52, false}, {"ciphers/AES/ECB/ECBMMT256.rsp", 52, false},
        {"ciphers/3DES/CBC/TCBCMMT3.rsp", 59, true},  {"ciphers/3DES/ECB/TECBMMT3.rsp", 60, true},
    };
    for (const auto &f : files) {
      size_t n = 0;
      for (const Record &v : read_records(f.file)) {
        if (!v.has("PLAINTEXT")) continue;
        // The section heading gives the direction. It also swaps the roles of the two texts below:
        // ciphertext is the input and plaintext the expected output when decrypting.
        const bool decrypt = v.section == "DECRYPT";
        Bytes key;
        uint32_t ctx;
        if (f.des) {
          // The three 8-byte DES keys are joined as hex text, so 48 digits become the 24 bytes
          // announced in the import command.
          key = hex(v["KEY1"] + v["KEY2"] + v["KEY3"]);
          ctx = create(57, 3, true);
          ASSERT_EQ(0, status(send(Req(62).u32(ctx).u32(24).bytes(key), 12))) << f.file;
        } else {
          key = hex(v["KEY"]);
          ctx = create(49);
          ASSERT_EQ(0, status(send(Req(53).u32(ctx).u32((uint32_t)key.size()).bytes(key), 12))) << f.file;
        }
        // ECB records have no IV. The empty value is never read there, because run_cipher sends
        // zeros in that field for the ECB commands.
        const Bytes iv = v.has("IV") ? hex(v["IV"]) : Bytes{};
        const Bytes pt = hex(v["PLAINTEXT"]), ct = hex(v["CIPHERTEXT"]);
        EXPECT_EQ(decrypt ? pt : ct, run_cipher(f.cmd, ctx, decrypt, iv, decrypt ? ct : pt, f.des ? 8 : 16))
            << f.file << " " << v.section << " COUNT " << v["COUNT"];
        send(Req(f.des ? 66 : 56).u32(ctx), 12);
        n++;
      }
      // An MMT file holds ten encryption and ten decryption records.
      EXPECT_EQ(20u, n) << f.file;
    }
  });
}


// A P-256 context without a key.
uint32_t p256() {
  // The curve parameters must be loaded before a key is imported or a peer's point is used. The
  // caller owns the context and releases it with command 48.
  const uint32_t c = create(36, 0, true);
  EXPECT_EQ(0, status(send(dp_init(c), 12)));
  return c;
}

TEST(QuillonVectors, EcdsaSigVerAndEcdhZzP256) {
  boot([] {
    const uint32_t c = p256();
    const std::map<std::string, uint32_t> hashes = {
        {"SHA-1", 4}, {"SHA-224", 5}, {"SHA-256", 6}, {"SHA-384", 7}, {"SHA-512", 8}};
    size_t pass = 0, fail = 0;
    for (const Record &v : read_records("asymmetric/ECDSA/FIPS_186-3/SigVer.rsp")) {
      const std::string &sec = v.section;
      if (sec.rfind("P-256,", 0) != 0 || !v.has("Result")) continue;
      // Cuts off "P-256,": the section "P-256,SHA-224" leaves "SHA-224", which maps to 5. A hash
      // name missing from the map throws instead of being skipped.
      const uint32_t alg = hashes.at(sec.substr(6));
      // libcrypto hashes the message, so this row tests only the signature check. The digest is
      // sent at full length, even when it is longer than the 32-byte group order.
      const Bytes digest = oracle_md(alg, hex(v["Msg"]));
      const Bytes sig = [&] {
        Bytes rs = hex(v["R"]), s = hex(v["S"]);
        rs.insert(rs.end(), s.begin(), s.end());
        return rs;
      }();
      // A public point is 72 bytes: a zero word, the coordinate size 32, then X and Y. Req serves
      // here only as a byte builder, and its command word becomes that leading zero.
      Bytes q = Req(0).u32(32).bytes(hex(v["Qx"])).bytes(hex(v["Qy"])).b;
      Req t(41);
      // This field is a single byte, so the length words after it start at an odd offset.
      t.u32(c).b.push_back(1);
      t.u32((uint32_t)digest.size()).u32(64).bytes(digest).bytes(sig).bytes(q);
      // Results read like "P (0 )" or "F (...)", so the first letter is enough. Rejected rows
      // matter as much as accepted ones, hence the separate counts.
      const bool valid = v["Result"][0] == 'P';
      EXPECT_EQ(valid, result(send(t, 12)) == 1) << sec << " " << v["Msg"].substr(0, 16);
      (valid ? pass : fail)++;
    }
    EXPECT_EQ(75u, pass + fail);  // 15 rows for each of the five hashes
    EXPECT_GT(pass, 0u);
    EXPECT_GT(fail, 0u);

    // ZZ only: the IUT's private key imported, the CAVS point as the peer;
    // the sealed secret, as an AES-256 key, encrypts a block as Z does.
    const Bytes block = pattern(16, 1);
    size_t ok = 0;
    for (const Record &v : read_records("asymmetric/ECDH/KASValidityTest_ECCStaticUnified_NOKC_ZZOnly_init.fax")) {
      if (v.section != "EC - SHA256" || !v.has("Z")) continue;
      const Bytes d = hex(v["dsIUT"]);
      const uint32_t k = p256();
      // The private key's length is a 16-bit little-endian field, {32, 0}, and not a word as in
      // most other commands here.
      ASSERT_EQ(0, status(send(Req(43).u32(k).bytes({32, 0}).bytes(d), 12)));
      const Bytes peer = Req(0).u32(32).bytes(hex(v["QsCAVSx"])).bytes(hex(v["QsCAVSy"])).b;
      // {80, 0} is the room offered for the sealed secret. The reply is the 12-byte header, a
      // 16-bit length and then the blob, so the blob starts at 14.
      Bytes r = send(Req(39).u32(k).bytes({80, 0}).bytes(peer), 14 + 80);
      const bool valid = v["Result"][0] == 'P';
      // Stays false if Quillon refuses the point. A row marked F therefore passes either by
      // refusal or by a secret that does not encrypt like Z.
      bool same = false;
      if (result(r) == 1) {
        const uint32_t aes = create(49);
        // The secret arrives sealed and cannot be compared with Z directly. It is loaded as a key
        // blob, and one block encrypted under it is compared with libcrypto's AES-256 under Z.
        send(Req(54).u32(aes).u32(80).bytes(slice(r, 14, 80)), 12);
        r = send(Req(52).u32(aes).u32(0).u32(16).u32(0).bytes(Bytes(16, 0)).bytes(block), 28 + 16);
        same = slice(r, 28, 16) == oracle_cipher(EVP_aes_256_ecb(), true, hex(v["Z"]), {}, block);
        send(Req(56).u32(aes), 12);
      }
      EXPECT_EQ(valid, same) << "COUNT " << v["COUNT"] << " " << v["Result"];
      ok += valid;
      send(Req(48).u32(k), 12);
    }
    EXPECT_GT(ok, 0u);
  });
}

}  // namespace

namespace {

// The labelled hex fields of a PKCS#1 vector file in order: "# Label:"
// starts a field, the hex lines after it are its value.
std::vector<std::pair<std::string, Bytes>> pkcs1_fields(const std::string &file) {
  std::ifstream in(kVectors + file);
  EXPECT_TRUE(in.good()) << file;
  // A list of pairs and not a map, because labels such as "Modulus" and "Signature" recur and
  // their order tells which key or message they belong to.
  std::vector<std::pair<std::string, Bytes>> out;
  std::string line;
  bool collecting = false;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.rfind("# ", 0) == 0) {
      collecting = line.back() == ':';
      // Drops the "# " in front and the colon behind: "# Modulus:" has 10 characters, and
      // substr(2, 7) gives "Modulus". A heading without a colon is kept with an empty value,
      // because per_key needs it to tell sections apart.
      out.emplace_back(collecting ? line.substr(2, line.size() - 3) : line.substr(2), Bytes{});
      continue;
    }
    if (line.empty()) collecting = false;  // a value ends at a blank line
    if (!collecting || line[0] == '#' || line[0] == '=') continue;
    // Spaces go first, since hex() reads digits strictly in pairs. Lines holding anything but hex
    // digits are then passed over.
    std::string h;
    for (char ch : line)
      if (ch != ' ') h += ch;
    if (h.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) continue;
    const Bytes b = hex(h);
    // A value may span several lines, so bytes are appended. The list cannot be empty here, as
    // collecting turns true only when a label is being added.
    out.back().second.insert(out.back().second.end(), b.begin(), b.end());
  }
  return out;
}

// Each private key of a file imported into a fresh context of that padding
// (SHA-1); each(ctx, label, value) sees the fields after it.
size_t per_key(const std::string &file, uint32_t padding,
               const std::function<void(uint32_t, const std::string &, const Bytes &)> &each) {
  Bytes n, e, d, p, q;
  bool priv = false;
  uint32_t ctx = 0;
  size_t keys = 0;
  for (const auto &[label, value] : pkcs1_fields(file)) {
    // Public and private sections repeat labels such as "Modulus", so key parts are picked up only
    // while priv is set.
    if (label == "Private key") priv = true;
    if (label == "Public key" || label.rfind("Example", 0) == 0) priv = false;
    if (priv && label == "Modulus") n = value;
    if (priv && label == "Public exponent") e = value;
    // Plain "Exponent" is the private exponent d; "Public exponent" above is e.
    if (priv && label == "Exponent") d = value;
    if (priv && label == "Prime 1") p = value;
    if (priv && label == "Prime 2") q = value;
    // The coefficient ends a private key, so the other parts are known by now. Its own value is
    // not sent, as the import takes only n, p, q, e and d.
    if (priv && label == "Coefficient") {
      // The previous key's context is released before a new one is created, so at most one is
      // open. Zero stands for no context yet.
      if (ctx) send(Req(35).u32(ctx), 12);
      ctx = rd32(send(Req(22).u32(padding).u32(4), 16), 12);
      Req r(30);
      r.u32(ctx).u32(padding).u32((uint32_t)n.size()).u32((uint32_t)p.size()).u32((uint32_t)q.size());
      r.u32((uint32_t)e.size()).u32((uint32_t)d.size()).bytes(n).bytes(p).bytes(q).bytes(e).bytes(d);
      EXPECT_EQ(0, status(send(r, 12))) << file << " key " << keys;
      keys++;
      priv = false;
      continue;
    }
    // The next key's public fields also arrive here while the old context is open, so callbacks
    // must pick the labels they want and ignore the rest.
    if (ctx && !priv) each(ctx, label, value);
  }
  if (ctx) send(Req(35).u32(ctx), 12);
  return keys;
}

TEST(QuillonVectors, RsaPkcs1SignaturesOaepAndPss) {
  boot([] {
    // v1.5 signatures are deterministic: Quillon's must be the file's.
    Bytes msg;
    size_t sigs = 0;
    EXPECT_EQ(15u, per_key("asymmetric/RSA/pkcs1v15sign-vectors.txt", 0,
                           [&](uint32_t ctx, const std::string &label, const Bytes &v) {
                             // The message comes before its signature in the file, so it is kept
                             // in msg, outside the callback, until the signature arrives.
                             if (label == "Message to be signed") msg = v;
                             if (label != "Signature") return;
                             const Bytes h = oracle_md(4, msg);
                             const Bytes r = send(Req(28).u32(ctx).u32(1).u32(4).u32(20).bytes(h), 12 + v.size());
                             EXPECT_EQ(v, slice(r, 12, v.size())) << "signature " << sigs;
                             sigs++;
                           }));
    // 15 keys with 20 signatures each.
    EXPECT_EQ(300u, sigs);
    // OAEP (SHA-1) ciphertexts open to their messages.
    size_t opened = 0;
    EXPECT_EQ(10u, per_key("asymmetric/RSA/pkcs-1v2-1d2-vec/oaep-vect.txt", 1,
                           [&](uint32_t ctx, const std::string &label, const Bytes &v) {
                             if (label == "Message") msg = v;
                             if (label != "Encryption") return;
                             // 256 is the room offered for the plaintext. Its real length comes
                             // back at offset 12 and the plaintext at 16, so only that many bytes
                             // are compared.
                             const Bytes r = send(Req(27).u32(ctx).u32(1).u32(256).bytes(v), 16 + 256);
                             ASSERT_EQ(0, status(r)) << "oaep " << opened;
                             EXPECT_EQ(msg, slice(r, 16, rd32(r, 12))) << "oaep " << opened;
                             opened++;
                           }));
    EXPECT_EQ(60u, opened);
    // PSS (SHA-1) signatures verify; one changed bit does not.
    size_t verified = 0;
    EXPECT_EQ(10u, per_key("asymmetric/RSA/pkcs-1v2-1d2-vec/pss-vect.txt", 1,
                           [&](uint32_t ctx, const std::string &label, const Bytes &v) {
                             if (label == "Message to be signed") msg = v;
                             if (label != "Signature") return;
                             const Bytes h = oracle_md(4, msg);
                             // PSS signing uses a random salt, so a fresh signature could not be
                             // compared with the file's; verification can. The zero is the length
                             // of a key blob, which makes the context's own key verify.
                             EXPECT_EQ(1, result(send(Req(29).u32(ctx).u32(4).u32(20).u32(0).bytes(h).bytes(v), 12)));
                             Bytes bad = v;
                             bad[v.size() / 2] ^= 0x10;
                             // The answer must be exactly 0, a completed check that failed, and
                             // not a negative error.
                             EXPECT_EQ(0, result(send(Req(29).u32(ctx).u32(4).u32(20).u32(0).bytes(h).bytes(bad), 12)));
                             verified++;
                           }));
    EXPECT_EQ(60u, verified);
  });
}

}  // namespace
