/*
 * The location engine's store of the positioning engine's system-status
 * items, taken from its "$PZRN1" sentences in the NMEA stream.
 *
 * The store is twelve item lists (SystemStatusReports; StatusReports is
 * the same record), oldest first, each of at most 5 items: a sixth drops
 * the oldest, and an item equal to the newest is not added again (only the
 * newest is compared). Only list 1 (the time item of fields 1-7, 23, 24)
 * and list 3 (the engine item of fields 9-17, 25-30) are ever filled; the
 * other ten stay empty and are carried, empty, in every report.
 *
 * A "$PZRN1" sentence is split at commas (its first '*' counts as one; the
 * checksum after the last comma is dropped). With fewer than 31 fields
 * every value reads 0. A field reads as decimal digits up to the first
 * other character (none: 0), cut to the field's width.
 *
 * Threads: one mutex guards the lists in setNmeaString and getReport;
 * creation in getSystemStatus has its own.
 */
#ifndef LOC_SYSTEM_STATUS_H
#define LOC_SYSTEM_STATUS_H

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <string>
#include <vector>

constexpr size_t kSystemStatusListMax = 5;
constexpr size_t kPzrnMaxChars = 4096;
constexpr size_t kPzrnMinFields = 31;

class SystemStatusItemBase {
 public:
  virtual ~SystemStatusItemBase() = default;
  /* Writes the item's fields to the debug log. */
  virtual void dump() const {}
};

/* The parsed values of one "$PZRN1" sentence, by field number. */
struct PZRN1parser {
  explicit PZRN1parser(const std::string &sentence);
  std::vector<std::string> fields; /* field 0 is the name */
  bool valid = false;              /* at least 31 fields */
  uint16_t f1 = 0;
  uint32_t f2 = 0;
  uint8_t f3 = 0, f4 = 0;
  uint32_t f5 = 0, f6 = 0, f7 = 0;
  uint8_t f8 = 0;
  std::array<uint32_t, 10> f9_18{};  /* fields 9 to 18 */
  std::array<uint32_t, 8> f23_30{};  /* fields 23 to 30 */
};

class SystemStatusPzrnTimeItem : public SystemStatusItemBase {
 public:
  SystemStatusPzrnTimeItem() = default;
  explicit SystemStatusPzrnTimeItem(const PZRN1parser &p);
  bool equals(const SystemStatusPzrnTimeItem &o) const;
  void dump() const override;
  uint16_t field1 = 0;
  uint32_t field2 = 0;
  uint8_t field3 = 0, field4 = 0;
  uint32_t field5 = 0, field6 = 0, field7 = 0;
  uint32_t field23 = 0, field24 = 0;
};

class SystemStatusPzrnEngineItem : public SystemStatusItemBase {
 public:
  SystemStatusPzrnEngineItem() = default;
  explicit SystemStatusPzrnEngineItem(const PZRN1parser &p);
  bool equals(const SystemStatusPzrnEngineItem &o) const;
  void dump() const override;
  std::array<uint32_t, 9> field9_17{};
  std::array<double, 4> unset{}; /* never set by the sentence: 0 */
  std::array<uint32_t, 6> field25_30{};
};

/* The kinds nothing in this system produces. */
template <int Kind>
class SystemStatusUnusedItem : public SystemStatusItemBase {
 public:
  bool equals(const SystemStatusUnusedItem &) const { return true; }
};

struct SystemStatusReports {
  std::vector<SystemStatusUnusedItem<0>> list0;
  std::vector<SystemStatusPzrnTimeItem> list1;
  std::vector<SystemStatusUnusedItem<2>> list2;
  std::vector<SystemStatusPzrnEngineItem> list3;
  std::vector<SystemStatusUnusedItem<4>> list4;
  std::vector<SystemStatusUnusedItem<5>> list5;
  std::vector<SystemStatusUnusedItem<6>> list6;
  std::vector<SystemStatusUnusedItem<7>> list7;
  std::vector<SystemStatusUnusedItem<8>> list8;
  std::vector<SystemStatusUnusedItem<9>> list9;
  std::vector<SystemStatusUnusedItem<10>> list10;
  std::vector<SystemStatusUnusedItem<11>> list11;
};
using StatusReports = SystemStatusReports;

class SystemStatus {
 public:
  /* True when a list changed. */
  bool setNmeaString(const char *sentence, size_t length);
  /* Fills the caller's reports: the newest item of each list (each copy
   * dumped), or every list whole. True. */
  bool getReport(SystemStatusReports &report, bool latestOnly);
  /* Items dumped so far (each dump is one report line of the debug log). */
  uint32_t dumps() const;

  template <typename Item>
  bool setIteminReport(std::vector<Item> &list, const Item &item);
  template <typename Item>
  void copyLatestIteminReport(std::vector<Item> &report, const std::vector<Item> &cache);

 private:
  SystemStatusReports cache_;
  uint32_t dumps_ = 0;
};

/* The one store; the first call with a non-null context creates it, a call
 * before that with a null context returns null. */
SystemStatus *getSystemStatus(const void *context);

template <typename Item>
bool SystemStatus::setIteminReport(std::vector<Item> &list, const Item &item) {
  if (!list.empty() && list.back().equals(item)) return false;
  list.push_back(item);
  if (list.size() > kSystemStatusListMax) list.erase(list.begin());
  return true;
}

template <typename Item>
void SystemStatus::copyLatestIteminReport(std::vector<Item> &report, const std::vector<Item> &cache) {
  report.clear();
  if (cache.empty()) return;
  report.push_back(cache.back());
  report.back().dump();
  dumps_++;
}

#endif
