// The PMIC rails the power processor's stand-in holds, for "rpm show"
// (rpm_standin.h): the rows of the rail resource types, each key's value
// as a 32-bit word.
#include <cstdio>
#include <cstring>
#include <string>

#include "rpm/rpm_standin.h"

namespace {

constexpr uint32_t kRailTypes[] = {RPM_FOURCC('l', 'd', 'o', 'a'), RPM_FOURCC('s', 'm', 'p', 'a'),
                                   RPM_FOURCC('c', 'l', 'k', 'a'), RPM_FOURCC('v', 's', 'a', 0)};

bool is_rail(uint32_t type) {
  for (uint32_t t : kRailTypes)
    if (t == type) return true;
  return false;
}

// Printable keys only: a key of the vector's padding (0) is left out.
std::string key_name(uint32_t key) {
  std::string s;
  for (int i = 0; i < 4; i++) {
    const char c = (char)(key >> (8 * i));
    if (!c) break;
    if (c < 'a' || c > 'z') return "";
    s += c;
  }
  return s;
}

struct Rows {
  std::string out;
  bool open = false;
  uint32_t type = 0, id = 0, set = 0;
};

void visit(void *ctx, uint32_t type, uint32_t id, uint32_t set, uint32_t key, const uint8_t *v, uint32_t n) {
  auto *r = static_cast<Rows *>(ctx);
  if (!is_rail(type)) return;
  const std::string name = key_name(key);
  if (name.empty()) return;
  if (!r->open || r->type != type || r->id != id || r->set != set) {
    if (r->open) r->out += "},";
    r->out += "{\"type\":\"" + key_name(type) + "\",\"id\":" + std::to_string(id) + ",\"set\":" + std::to_string(set);
    r->open = true;
    r->type = type;
    r->id = id;
    r->set = set;
  }
  uint32_t word = 0;
  for (uint32_t i = 0; i < 4 && i < n; i++) word |= (uint32_t)v[i] << (8 * i);
  r->out += ",\"" + name + "\":" + std::to_string(word);
}

}  // namespace

extern "C" void rpm_standin_rails_json(char *out, uint32_t cap) {
  if (!out || !cap) return;
  Rows rows;
  rpm_standin_each_value(visit, &rows);
  if (rows.open) rows.out += "}";
  const std::string s = "[" + rows.out + "]";
  if (s.size() + 1 > cap) {
    std::snprintf(out, cap, "[]");
    return;
  }
  std::memcpy(out, s.c_str(), s.size() + 1);
}
