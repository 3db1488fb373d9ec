// Reading the CAVP ".rsp" files (and the RFC text files laid out like
// them) of python3-cryptography-vectors: sections in brackets, then
// "Name = value" records separated by blank lines. Values stay text; hex()
// turns one into bytes. CRYPTO_VECTORS_DIR names the package's folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace cryptotest {

struct Record {
  std::string section;              // the last "[...]" line, brackets off
  std::string parent;               // the one before it
  std::map<std::string, std::string> f;
  bool has(const std::string &k) const { return f.count(k) != 0; }
  const std::string &operator[](const std::string &k) const { return f.at(k); }
};

inline std::string trim(const std::string &s) {
  const size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t\r") - a + 1);
}

// Every record of a file under the vectors folder; a missing file fails the test.
inline std::vector<Record> read_records(const std::string &rel) {
  std::ifstream in(std::string(CRYPTO_VECTORS_DIR) + "/" + rel);
  EXPECT_TRUE(in.good()) << rel;
  std::vector<Record> out;
  Record cur;
  std::string section, parent, line;
  auto flush = [&] {
    if (!cur.f.empty()) out.push_back(cur);
    cur = Record{};
    cur.section = section;
    cur.parent = parent;
  };
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty()) {
      flush();
      continue;
    }
    if (line[0] == '#') continue;
    if (line[0] == '[') {
      flush();
      parent = section;
      section = line.substr(1, line.find(']') - 1);
      cur.section = section;
      cur.parent = parent;
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
      cur.f[line] = "";  // a bare word such as ENCRYPT
      continue;
    }
    cur.f[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
  }
  flush();
  return out;
}

inline std::vector<uint8_t> hex(const std::string &s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back((uint8_t)std::stoi(s.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace cryptotest
