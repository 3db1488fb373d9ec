// A file table in RAM behind the engine's file port (kd_fileport.h), for
// the file port's and the file-system update's tests: files by absolute
// path, directories, call counters, and a power cut armed at any changing
// call (a write, a create or truncate, a delete, a rename, a resize, a
// directory made or removed). The cut call does not happen (a cut write
// lands half its bytes) and every later call fails, as if the module had
// lost power; power_on() brings the table back with nothing open.
#pragma once

#include "kd_delta_fixture.h"
#include "kd_fileport.h"

#include <map>
#include <set>
#include <string>

struct RamFiles {
  std::map<std::string, Bytes> files;
  std::set<std::string> dirs;
  std::map<uint32_t, std::string> open;
  uint32_t next = 1, syncs = 0, reads = 0, removes = 0, renames = 0;
  bool sync_fails = false;
  uint64_t space = 1234;
  int64_t cut_at = -1; // the changing call with this number (0 = the first) is cut
  int64_t changes = 0;
  bool dead = false;

  static RamFiles &of(void *c) { return *static_cast<RamFiles *>(c); }
  void power_on() {
    dead = false;
    cut_at = -1;
    open.clear();
  }
  void arm_cut(int64_t at) {
    cut_at = at;
    changes = 0;
    dead = false;
  }
  // False when the call must fail: power is off, or this change is the cut.
  bool change() {
    if (dead) return false;
    if (cut_at >= 0 && changes++ == cut_at) {
      dead = true;
      return false;
    }
    return true;
  }
  bool has_dir(const std::string &p) const { return dirs.count(p) != 0; }
  std::map<std::string, Bytes> under(const std::string &dir) const {
    std::map<std::string, Bytes> out;
    for (const auto &[p, b] : files)
      if (p.compare(0, dir.size() + 1, dir + "/") == 0) out[p.substr(dir.size() + 1)] = b;
    return out;
  }

  KD_FileOps ops() {
    KD_FileOps o{};
    o.ctx = this;
    o.open = [](void *c, const char *p, uint32_t mode, uint32_t *h) -> uint32_t {
      RamFiles &f = of(c);
      if (f.dead) return 0x80000000u;
      if (!f.files.count(p) && mode == KD_FILE_READ) return 0x80000000u;
      if (mode != KD_FILE_READ && (!f.files.count(p) || mode == KD_FILE_WRITE) && !f.change()) return 0x80000000u;
      if (mode == KD_FILE_WRITE) f.files[p].clear();
      f.files[p];
      f.open[*h = f.next++] = p;
      return 0;
    };
    o.close = [](void *c, uint32_t h) -> uint32_t { return of(c).open.erase(h) && !of(c).dead ? 0 : 0x80000000u; };
    o.sync = [](void *c, uint32_t) -> uint32_t {
      return of(c).syncs++, of(c).sync_fails || of(c).dead ? 0x80000000u : 0;
    };
    o.read = [](void *c, uint32_t h, uint64_t pos, uint8_t *b, uint32_t n) -> uint32_t {
      RamFiles &f = of(c);
      f.reads++;
      if (f.dead || !f.open.count(h)) return 0x80000000u;
      Bytes &d = f.files[f.open[h]];
      if (pos + n > d.size()) return 0x80000000u;
      std::memcpy(b, d.data() + pos, n);
      return 0;
    };
    o.write = [](void *c, uint32_t h, uint64_t pos, const uint8_t *b, uint32_t n) -> uint32_t {
      RamFiles &f = of(c);
      if (f.dead || !f.open.count(h)) return 0x80000000u;
      bool whole = f.change();
      uint32_t put = whole ? n : n / 2;
      Bytes &d = f.files[f.open[h]];
      if (d.size() < pos + put) d.resize(pos + put);
      std::memcpy(d.data() + pos, b, put);
      return whole ? 0 : 0x80000000u;
    };
    o.size = [](void *c, uint32_t h) -> uint64_t { return of(c).files[of(c).open[h]].size(); };
    o.remove = [](void *c, const char *p) -> uint32_t {
      RamFiles &f = of(c);
      f.removes++;
      if (!f.change()) return 0x80000000u;
      return f.files.erase(p) ? 0 : 0x80000000u;
    };
    o.rename = [](void *c, const char *a, const char *b) -> uint32_t {
      RamFiles &f = of(c);
      f.renames++;
      if (!f.files.count(a) || !f.change()) return 0x80000000u;
      f.files[b] = f.files[a];
      f.files.erase(a);
      return 0;
    };
    o.free_space = [](void *c, const char *, uint64_t *n) -> uint32_t {
      return of(c).dead ? 0x80000000u : (*n = of(c).space, 0);
    };
    o.resize = [](void *c, uint32_t h, uint64_t n) -> uint32_t {
      RamFiles &f = of(c);
      if (!f.open.count(h) || !f.change()) return 0x80000000u;
      f.files[f.open[h]].resize(n);
      return 0;
    };
    o.mkdir = [](void *c, const char *p) -> uint32_t {
      RamFiles &f = of(c);
      if (f.dead) return 0x80000000u;
      if (f.dirs.count(p)) return 0;
      if (!f.change()) return 0x80000000u;
      f.dirs.insert(p);
      return 0;
    };
    o.rmdir = [](void *c, const char *p) -> uint32_t {
      RamFiles &f = of(c);
      std::string prefix = std::string(p) + "/";
      for (const auto &[q, b] : f.files)
        if (q.compare(0, prefix.size(), prefix) == 0) return 0x80000000u;
      for (const auto &q : f.dirs)
        if (q.compare(0, prefix.size(), prefix) == 0) return 0x80000000u;
      if (f.dead) return 0x80000000u;
      if (!f.dirs.count(p)) return 0;
      if (!f.change()) return 0x80000000u;
      f.dirs.erase(p);
      return 0;
    };
    o.sync_all = [](void *c, const char *) -> uint32_t { return of(c).dead ? 0x80000000u : 0; };
    return o;
  }
};
