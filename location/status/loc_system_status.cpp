// The location engine's system-status store.
#include "loc_system_status.h"

#include <cstring>

#include "zelt.h"

namespace {

zelt_lazy_pimutex g_store_mutex;
zelt_lazy_pimutex g_create_mutex;
SystemStatus *g_store = nullptr;

// Decimal digits up to the first other character, as the C library reads
// them (white space and a sign first), kept to 32 bits.
uint32_t field_value(const std::vector<std::string> &fields, size_t i) {
  if (i >= fields.size()) return 0;
  const char *s = fields[i].c_str();
  while (*s == ' ' || *s == '\t') s++;
  bool negative = false;
  if (*s == '-' || *s == '+') negative = *s++ == '-';
  uint32_t v = 0;
  while (*s >= '0' && *s <= '9') v = v * 10u + static_cast<uint32_t>(*s++ - '0');
  return negative ? 0u - v : v;
}

}  // namespace

PZRN1parser::PZRN1parser(const std::string &sentence) {
  std::string text = sentence;
  const size_t star = text.find('*');
  if (star == std::string::npos) return;
  text[star] = ',';
  // Every piece that a comma ends is a field; the rest is the checksum.
  size_t at = 0;
  for (size_t comma; (comma = text.find(',', at)) != std::string::npos; at = comma + 1)
    fields.push_back(text.substr(at, comma - at));
  if (fields.size() < kPzrnMinFields) return;
  valid = true;
  f1 = static_cast<uint16_t>(field_value(fields, 1));
  f2 = field_value(fields, 2);
  f3 = static_cast<uint8_t>(field_value(fields, 3));
  f4 = static_cast<uint8_t>(field_value(fields, 4));
  f5 = field_value(fields, 5);
  f6 = field_value(fields, 6);
  f7 = field_value(fields, 7);
  f8 = static_cast<uint8_t>(field_value(fields, 8));
  for (size_t i = 0; i < f9_18.size(); i++) f9_18[i] = field_value(fields, 9 + i);
  for (size_t i = 0; i < f23_30.size(); i++) f23_30[i] = field_value(fields, 23 + i);
}

SystemStatusPzrnTimeItem::SystemStatusPzrnTimeItem(const PZRN1parser &p)
    : field1(p.f1), field2(p.f2), field3(p.f3), field4(p.f4), field5(p.f5), field6(p.f6), field7(p.f7),
      field23(p.f23_30[0]), field24(p.f23_30[1]) {}

bool SystemStatusPzrnTimeItem::equals(const SystemStatusPzrnTimeItem &o) const {
  return field1 == o.field1 && field2 == o.field2 && field3 == o.field3 && field4 == o.field4 &&
         field5 == o.field5 && field6 == o.field6 && field7 == o.field7 && field23 == o.field23 &&
         field24 == o.field24;
}

void SystemStatusPzrnTimeItem::dump() const {}

SystemStatusPzrnEngineItem::SystemStatusPzrnEngineItem(const PZRN1parser &p) {
  for (size_t i = 0; i < field9_17.size(); i++) field9_17[i] = p.f9_18[i];
  for (size_t i = 0; i < field25_30.size(); i++) field25_30[i] = p.f23_30[2 + i];
}

bool SystemStatusPzrnEngineItem::equals(const SystemStatusPzrnEngineItem &o) const {
  return field9_17 == o.field9_17 && unset == o.unset && field25_30 == o.field25_30;
}

void SystemStatusPzrnEngineItem::dump() const {}

bool SystemStatus::setNmeaString(const char *sentence, size_t length) {
  if (sentence == nullptr || length < 6 || length > kPzrnMaxChars || std::strncmp(sentence, "$PZR", 4) != 0)
    return false;
  const std::string copy(sentence, strnlen(sentence, length));
  zelt_pimutex_guard lock(g_store_mutex.get());
  if (copy.compare(0, 6, "$PZRN1") != 0) return false;
  const PZRN1parser parsed(copy);
  const bool time_added = setIteminReport(cache_.list1, SystemStatusPzrnTimeItem(parsed));
  const bool engine_added = setIteminReport(cache_.list3, SystemStatusPzrnEngineItem(parsed));
  return time_added || engine_added;
}

bool SystemStatus::getReport(SystemStatusReports &r, bool latestOnly) {
  zelt_pimutex_guard lock(g_store_mutex.get());
  if (latestOnly) {
    copyLatestIteminReport(r.list0, cache_.list0);
    copyLatestIteminReport(r.list1, cache_.list1);
    copyLatestIteminReport(r.list2, cache_.list2);
    copyLatestIteminReport(r.list3, cache_.list3);
    copyLatestIteminReport(r.list4, cache_.list4);
    copyLatestIteminReport(r.list5, cache_.list5);
    copyLatestIteminReport(r.list6, cache_.list6);
    copyLatestIteminReport(r.list7, cache_.list7);
    copyLatestIteminReport(r.list8, cache_.list8);
    copyLatestIteminReport(r.list9, cache_.list9);
    copyLatestIteminReport(r.list10, cache_.list10);
    copyLatestIteminReport(r.list11, cache_.list11);
  } else {
    r = cache_;
  }
  return true;
}

uint32_t SystemStatus::dumps() const {
  zelt_pimutex_guard lock(g_store_mutex.get());
  return dumps_;
}

SystemStatus *getSystemStatus(const void *context) {
  zelt_pimutex_guard lock(g_create_mutex.get());
  if (g_store == nullptr && context != nullptr) g_store = new SystemStatus;
  return g_store;
}
