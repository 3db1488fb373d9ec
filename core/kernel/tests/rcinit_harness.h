// Shared pieces of the start-up framework's tests: small start-up tables
// built at run time, a log of what the test's entries did, and the debug
// console read back as text.
#ifndef KERNEL_TESTS_RCINIT_HARNESS_H
#define KERNEL_TESTS_RCINIT_HARNESS_H

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "hw/hw.h"
#include "kernel_harness.h"
#include "rcinit.h"
#include "rcinit_hash.h"
#include "rcinit_tables.h"

namespace rctest {

// A start-up table of the test's own; always holds the owner entries
// "rcinit_worker" (70, 6144) and "rcinit" (71, 6144) in group 0.
class TestTable {
 public:
  TestTable() {
    owner(0, "rcinit_worker", 70, 6144);
    owner(0, "rcinit", 71, 6144);
  }
  void init(uint32_t group, const char *name, rcinit_initfn_t fn) {
    rcinit_info_t e{name, rcinit_elf_hash(name), RCINIT_TASK_INITFN, {}, RCINIT_NULL_PRIO, 0,
                    RCINIT_AFFINITY_ANY, nullptr};
    e.entry.init = fn;
    add(group, e);
  }
  void task(uint32_t group, const char *name, int32_t prio, uint32_t stksz, rcinit_task_t main) {
    blocks_.emplace_back();
    rcinit_info_t e{name, rcinit_elf_hash(name), RCINIT_TASK_ZELT, {}, prio, stksz,
                    RCINIT_AFFINITY_ANY, &blocks_.back()};
    e.entry.task = main;
    add(group, e);
  }
  void owner(uint32_t group, const char *name, int32_t prio, uint32_t stksz) {
    task(group, name, prio, stksz, nullptr);
  }
  // Builds the lookup, group lists and policy; valid while this object lives.
  const rcinit_tables *build() {
    lookup_.clear();
    for (auto &l : lists_) l.clear();
    for (size_t i = 0; i < infos_.size(); i++) {
      lookup_.push_back({infos_[i].name, &infos_[i]});
      lists_[groups_[i]].push_back(&infos_[i]);
    }
    std::sort(lookup_.begin(), lookup_.end(), [](const rcinit_lookup_slot &a, const rcinit_lookup_slot &b) {
      return rcinit_name_compare(a.name, b.name) < 0;
    });
    lookup_.push_back({nullptr, nullptr});
    for (uint32_t g = 0; g < RCINIT_GROUP_MAX; g++) {
      lists_[g].push_back(nullptr);
      policy_.groups[g] = lists_[g].data();
    }
    policies_[0] = {"default", &policy_};
    policies_[1] = {nullptr, nullptr};
    tables_ = {lookup_.data(), static_cast<uint32_t>(lookup_.size()), policies_, 2};
    return &tables_;
  }
  rcinit_tcb_t *block(const char *name) {
    for (auto &e : infos_)
      if (std::string(e.name) == name) return e.handle;
    return nullptr;
  }

 private:
  void add(uint32_t group, const rcinit_info_t &e) {
    infos_.push_back(e);
    groups_.push_back(group);
  }
  std::deque<rcinit_info_t> infos_;  // stable addresses
  std::vector<uint32_t> groups_;
  std::deque<rcinit_tcb_t> blocks_;
  std::vector<rcinit_lookup_slot> lookup_;
  std::vector<const rcinit_info_t *> lists_[RCINIT_GROUP_MAX];
  rcinit_policy policy_{};
  rcinit_policy_slot policies_[2]{};
  rcinit_tables tables_{};
};

// What the test's entries did, in order. Only one kernel thread runs at a
// time, so the log needs no lock.
inline std::vector<std::string> &log() {
  static std::vector<std::string> l;
  return l;
}
inline void note(const std::string &s) { log().push_back(s); }
// Position of an entry in the log, -1 when absent.
inline int at(const std::string &s) {
  auto it = std::find(log().begin(), log().end(), s);
  return it == log().end() ? -1 : static_cast<int>(it - log().begin());
}

inline std::string console() {
  std::string s(hw_console_snapshot(nullptr, 0) + 1, '\0');
  s.resize(hw_console_snapshot(s.data(), s.size()));
  return s;
}
inline size_t console_count(const std::string &text) {
  std::string c = console();
  size_t n = 0;
  for (size_t p = c.find(text); p != std::string::npos; p = c.find(text, p + 1)) n++;
  return n;
}
// Offset of the first console line containing text, npos when absent.
inline size_t console_at(const std::string &text) { return console().find(text); }

// A case that stands for a fresh boot, with an empty log and console: the
// last case's entries and lines would be found first.
class BootCase : public ktest::BootTest {
 protected:
  void SetUp() override {
    BootTest::SetUp();
    log().clear();
    hw_console_clear();
  }
};

}  // namespace rctest

#endif
