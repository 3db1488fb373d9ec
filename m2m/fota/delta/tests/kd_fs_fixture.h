// A small tree of files for the file-system update's tests (the engine's
// over a RAM file table, the firmware's over the flash file system): the
// builder's source tree, the device's (the source with its own versions of
// the optional files) and the target, with deltas from tools/fota/fotafs.py.
#pragma once

#include "kd_delta_fixture.h"

#include <filesystem>
#include <map>
#include <string>

using Tree = std::map<std::string, Bytes>;

inline Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

inline Bytes edited(Bytes b, uint32_t seed, size_t grow) {
  Bytes extra = random_bytes(grow, seed);
  for (size_t i = 100; i < b.size(); i += 1500) b[i] ^= 0x5A;
  b.insert(b.begin() + b.size() / 2, extra.begin(), extra.end());
  return b;
}

// The builder's source tree, the device's tree (the source, with the
// optional files as a device may hold them) and the target tree.
struct Trees {
  Tree source, device, target;
  Trees() {
    Bytes big = random_bytes(20000, 1), shrink = random_bytes(9000, 2), moved = random_bytes(3000, 3);
    source = {{"keep.txt", text("unchanged")},
              {"app/config.bin", random_bytes(5000, 4)},
              {"app/big.bin", big},
              {"shrink.bin", shrink},
              {"old_name.dat", moved},
              {"gone.txt", text("deleted")},
              {"olddir/x", text("in a deleted directory")},
              {"opt.cfg", text("optional, builder's copy")}};
    target = source;
    target["app/config.bin"] = edited(source["app/config.bin"], 5, 0);
    target["app/big.bin"] = edited(big, 6, 7000);
    target["shrink.bin"] = Bytes(shrink.begin() + 3000, shrink.end());
    target.erase("old_name.dat");
    target["sub/new_name.dat"] = moved;
    target.erase("gone.txt");
    target.erase("olddir/x");
    target["new/added.bin"] = random_bytes(12000, 7);
    target["empty"] = Bytes();
    target["opt.cfg"] = text("optional, new");
    target["optins.txt"] = text("optional insert, new");
    device = source;
    device["opt.cfg"] = text("the device's own settings");
    device["optins.txt"] = text("the device's own file");
  }
  // What the update must leave: the target, with the optional files as the
  // device had them.
  Tree expected() const {
    Tree t = target;
    t["opt.cfg"] = device.at("opt.cfg");
    t["optins.txt"] = device.at("optins.txt");
    return t;
  }
};

inline void write_tree(const std::string &root, const Tree &t) {
  for (const auto &[name, bytes] : t) {
    std::filesystem::create_directories(std::filesystem::path(root + "/" + name).parent_path());
    write_file(root + "/" + name, bytes);
  }
}

inline Bytes build_fs_delta(const Tree &source, const Tree &target, const std::string &args) {
  const char *tools = std::getenv("FOTA_TOOLS");
  std::string dir = tools ? tools : "tools/fota";
  char tmpl[] = "/tmp/kd_fs_XXXXXX";
  std::string tmp = mkdtemp(tmpl);
  std::filesystem::create_directories(tmp + "/s");
  std::filesystem::create_directories(tmp + "/t");
  write_tree(tmp + "/s", source);
  write_tree(tmp + "/t", target);
  std::string cmd = "/usr/bin/python3 " + dir + "/fotafs.py " + tmp + "/s " + tmp + "/t -o " + tmp + "/d " + args + " >/dev/null";
  int rc = std::system(cmd.c_str());
  Bytes d = read_file(tmp + "/d");
  std::filesystem::remove_all(tmp);
  EXPECT_EQ(rc, 0) << cmd;
  return d;
}

inline std::string names(const Tree &t) {
  std::string s;
  for (const auto &[n, b] : t) s += n + " ";
  return s;
}

// The builder's options for Trees: its two optional files.
constexpr const char *kOptionalArgs = "--optional opt.cfg --optional optins.txt";
