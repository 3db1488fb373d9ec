// Shared by the kit adapter's tests: openssl-made credentials in the
// store's formats, over the connections of kit_conn.h.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kit_conn.h"
#include "own_netns.h"
#include "temp_dir.h"

namespace kt {

inline Bytes read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string s = ss.str();
  return Bytes(s.begin(), s.end());
}


// A stored certificate item: 'C' '1' with a count and DER certificates,
// or 'R' '1' with one DER public key; then the DER key; 0xFF padding.
inline Bytes stored_item(char kind, const std::vector<Bytes> &certs, const Bytes &key) {
  Bytes b = {uint8_t(kind), '1'};
  if (kind == 'C') put16(b, uint16_t(certs.size()));
  for (const Bytes &c : certs) {
    put32(b, uint32_t(c.size()));
    b.insert(b.end(), c.begin(), c.end());
  }
  put32(b, uint32_t(key.size()));
  b.insert(b.end(), key.begin(), key.end());
  while (b.size() % 8) b.push_back(0xFF);
  return b;
}

// A PEM file of dir as DER (a certificate, a private key, or with pub a
// private key's public half); empty when openssl fails.
inline Bytes der_of(const std::string &dir, const std::string &pem, const char *what) {
  const std::string out = dir + "/" + pem + "." + what + ".der";
  const std::string cmd = std::string(what) == "cert" ? "openssl x509 -in " + dir + "/" + pem + " -outform DER -out " + out
                          : std::string(what) == "key" ? "openssl pkey -in " + dir + "/" + pem + " -outform DER -out " + out
                                                       : "openssl pkey -in " + dir + "/" + pem + " -pubout -outform DER -out " + out;
  if (std::system((cmd + " >>" + dir + "/certs.log 2>&1").c_str()) != 0) return {};
  return read_file(out);
}

// The test certificate set (a CA and an ECDSA P-256 server for
// server.test among them) and its stored forms: the server's certificate
// item, a CA list, a PSK table.
struct Creds {
  testsupport::TempDir dir{"kit_creds"};
  testsupport::Certs certs{dir.path()};
  Bytes ca, cert, key;
  Bytes cert_item, ca_list, psk_table;
  bool ok = false;
  Creds() {
    const std::string d = dir.path();
    ca = der_of(d, "ca.pem", "cert");
    cert = der_of(d, "ecserver.pem", "cert");
    key = der_of(d, "ecserver.key", "key");
    ok = certs.ok && !ca.empty() && !cert.empty() && !key.empty();
    cert_item = stored_item('C', {cert, ca}, key);
    ca_list = {0xAD, 0x01};
    put16(ca_list, 1);
    put32(ca_list, uint32_t(ca.size()));
    ca_list.insert(ca_list.end(), ca.begin(), ca.end());
    psk_table = kt::psk_table();
  }
};

inline const Creds &creds() {
  static Creds c;
  return c;
}

}  // namespace kt
