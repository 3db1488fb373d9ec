// The thermal engine's configuration (thermal_config.h): built-in sections,
// the file's grammar, and the validation the threshold monitor relies on.
#include "thermal_config.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "at_utils.h"
#include "chipinfo_client.h"
#include "efs.h"
#include "err.h"
#include "thermal_config_text.h"
#include "thermal_log.h"
#include "devices_manager.h"
#include "sensors_manager.h"

namespace {

// Builds the list of thermal sections from built-in entries and a text file, then brings the
// threshold sections into the form the monitor needs. load_config reads the file into one buffer,
// fetches the permitted sensor and device names, and has parse_config cut the text into a global
// part and named sections. A section whose name is already in the list changes that entry in
// place, so built-in entries have to be added before the file is loaded. A rejected value disables
// just its own section, while a broken file structure fails the load. validate_settings comes
// last, because it derives its counts from everything parsed.
constexpr int kErrNoFile = -5;
constexpr int kErrParse = -14;

struct Builtin {
  const char *desc, *sensor;
  int32_t sampling;
  bool descending;
  int32_t trig, clr;
  const char *device;
  int32_t info;
};
// Temperatures are in milli-degrees. A descending entry triggers at or below trig and clears at
// the higher clr, 5000 and 10000; the others clear below their trigger, such as 95000 and 93000.
// The three CPU entries share a sensor, and each hotter one carries a lower value for the same
// device.
constexpr Builtin kBuiltins[] = {
    {"VDD_RSTR_MONITOR-TSENS0", "tsens_tz_sensor0", 1000, true, 5000, 10000, "vdd_restriction", 1},
    {"VDD_RSTR_MONITOR-TSENS2", "tsens_tz_sensor2", 1000, true, 5000, 10000, "vdd_restriction", 1},
    {"CPU-MONITOR0", "tsens_tz_sensor4", 100, false, 95000, 93000, "cpu", 1190400},
    {"CPU-MONITOR1", "tsens_tz_sensor4", 100, false, 97000, 94000, "cpu", 1094400},
    {"CPU-MONITOR2", "tsens_tz_sensor4", 100, false, 99000, 96000, "cpu", 800000},
};
constexpr uint32_t kNumBuiltins = sizeof kBuiltins / sizeof kBuiltins[0];
// Static storage for the built-in sections. Sections created from the file come from malloc
// instead, so code that frees list entries must tell the two apart.
setting_info g_builtin[kNumBuiltins];

// (target, chip family)
constexpr struct {
  int target;
  uint32_t chip;
} kTargets[] = {{1, 0x23}, {2, 0x2D}, {3, 0x36}, {4, 0x41}, {5, 0x42}, {6, 0x63}};

bool is_sep(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void copy_name(char (&dst)[THERMAL_NAME_MAX], const char *src, size_t n) {
  // A longer name is cut to fit, which always leaves room for the NUL.
  n = std::min<size_t>(n, THERMAL_NAME_MAX - 1);
  std::memcpy(dst, src, n);
  dst[n] = 0;
}

// One region of the text (a section body or the global part), walked key
// by key. The region's end is a NUL written over the next "[".
struct Cursor {
  char *p;

  // The next key; false at the end. A key that the region's end cuts off
  // (no separator after it) is reported through `cut`.
  bool key(std::string &k, bool &cut) {
    skip_whitespace(&p);
    cut = false;
    if (!*p) return false;
    char *start = p;
    while (*p && !is_sep(*p)) p++;
    // The key is copied out because the text is only borrowed, and the cursor moves on to the
    // value.
    k.assign(start, p);
    // A file that ends in "debug" without a newline reports the key as cut; "debug" followed by a
    // newline is complete.
    if (!*p) {
      cut = true;
      return true;
    }
    skip_whitespace(&p);  // a value may start on the next line
    return true;
  }
  // The rest of the line the value starts on; the cursor moves past it.
  std::string line() {
    char *start = p;
    while (*p && *p != '\n') p++;
    // A value may end at the NUL as well as at a newline, so a last line without a newline is
    // still read in full.
    std::string v(start, p);
    if (*p == '\n') p++;
    return v;
  }
  void skip_line() { skip_to_next_line(&p); }
};

int numbers(const std::string &line, double (&v)[AT_PARSE_VALUES_MAX]) {
  const char *q = line.c_str();
  return parse_values(&q, v);
}

bool single(const std::string &line, int32_t &out) {
  double v[AT_PARSE_VALUES_MAX];
  // Exactly one number is accepted: "100 200" fails, and so does an empty line. On failure out
  // keeps its old value. A fraction is dropped by the cast, so 1.9 becomes 1.
  if (numbers(line, v) != 1) return false;
  out = (int32_t)v[0];
  return true;
}

std::string first_token(const std::string &line) {
  size_t a = 0;
  while (a < line.size() && is_sep(line[a])) a++;
  size_t b = a;
  while (b < line.size() && !is_sep(line[b])) b++;
  return line.substr(a, b - a);
}

const char *listed(const char (*names)[THERMAL_NAME_MAX], uint32_t n, const std::string &name) {
  // A name too long for a slot is refused outright rather than compared by its first characters.
  // The result points into the caller's table, so callers copy it.
  if (name.empty() || name.size() >= THERMAL_NAME_MAX) return nullptr;
  for (uint32_t i = 0; i < n; i++)
    if (std::strncmp(names[i], name.c_str(), THERMAL_NAME_MAX) == 0) return names[i];
  return nullptr;
}

int32_t clamp_sampling(int32_t ms) {
  // Both the file-wide and the per-section sampling values pass through here, so neither can end
  // up below the minimum, zero and negative input included.
  if (ms >= THERMAL_MIN_SAMPLING_MS) return ms;
  thermal_log_printf(THERM_LOG_ERR, 1, "Sampling time specified too low, using %d ms", THERMAL_MIN_SAMPLING_MS);
  return THERMAL_MIN_SAMPLING_MS;
}

// Splits at `sep`, at most `max` non-empty pieces.
uint32_t split(const std::string &s, const char *seps, uint32_t max, std::string *out) {
  uint32_t n = 0;
  size_t i = 0;
  // Runs of separators count as one: "cpu++modem" split at "+" gives "cpu" and "modem". Pieces
  // beyond max are dropped without a message, which keeps writes inside the caller's array.
  while (i < s.size() && n < max) {
    while (i < s.size() && std::strchr(seps, s[i])) i++;
    size_t j = i;
    while (j < s.size() && !std::strchr(seps, s[j])) j++;
    if (j > i) out[n++] = s.substr(i, j - i);
    i = j;
  }
  return n;
}

bool parse_action_list(tm_setting &tm, const std::string &line, const thermal_names &names) {
  std::string groups[THERMAL_THRESHOLDS_MAX];
  // Blanks separate thresholds and "+" separates the actions of one threshold: "cpu+modem cpu"
  // gives the first threshold two actions and the second one.
  const uint32_t ng = split(line, " \t\r", THERMAL_THRESHOLDS_MAX, groups);
  for (uint32_t g = 0; g < ng; g++) {
    std::string items[THERMAL_ACTIONS_MAX];
    const uint32_t ni = split(groups[g], "+", THERMAL_ACTIONS_MAX, items);
    tm_threshold &t = tm.t[g];
    for (uint32_t i = 0; i < ni; i++) {
      thermal_log_printf(THERM_LOG_DEBUG, 1, "Found action '%s'", items[i].c_str());
      const char *dev = listed(names.devices, names.num_devices, items[i]);
      if (dev) {
        copy_name(t.actions[i].device, dev, std::strlen(dev));
      } else {
        thermal_log_printf(THERM_LOG_ERR, 1, "Unknown action '%s'", items[i].c_str());
        // An unknown device keeps its slot with an empty name. Removing it would shift the later
        // actions away from their action_info values, which are matched by position.
        t.actions[i].device[0] = 0;
      }
      thermal_log_printf(THERM_LOG_DEBUG, 3, "Threshold %d Action[%d] : %s", g, i, t.actions[i].device);
    }
    t.num_actions = ni;
  }
  tm.num_action_groups = ng;
  return ng > 0;
}

bool parse_action_info_list(tm_setting &tm, const std::string &line) {
  std::string groups[THERMAL_THRESHOLDS_MAX];
  const uint32_t ng = split(line, " \t\r", THERMAL_THRESHOLDS_MAX, groups);
  for (uint32_t g = 0; g < ng; g++) {
    std::string items[THERMAL_ACTIONS_MAX];
    const uint32_t ni = split(groups[g], "+", THERMAL_ACTIONS_MAX, items);
    for (uint32_t i = 0; i < ni; i++) {
      thermal_log_printf(THERM_LOG_DEBUG, 1, "Found action '%s'", items[i].c_str());
      // Writes only info and leaves the device name and num_actions alone, so "actions" and
      // "action_info" may come in either order. Text that is not a number gives 0.
      tm.t[g].actions[i].info = (int32_t)std::strtol(items[i].c_str(), nullptr, 10);
      thermal_log_printf(THERM_LOG_DEBUG, 3, "Threshold %d Action Info[%d] : %d", g, i, tm.t[g].actions[i].info);
    }
  }
  tm.num_action_info_groups = ng;
  return ng > 0;
}

// Keys every kind of section knows; true when `k` was one of them. `ok`
// turns false on a bad value (`what` names it).
bool common_key(setting_info &s, const std::string &k, Cursor &c, const thermal_names &names, int32_t *sampling,
                bool &ok) {
  // The sampling field is passed in by pointer because each kind of section has its own. On an
  // unknown key the cursor is not moved and ok is left alone, so the caller can go on to try its
  // own keys.
  if (k == "sampling") {
    int32_t v = 0;
    ok = single(c.line(), v);
    if (ok) *sampling = clamp_sampling(v);
    else thermal_log_printf(THERM_LOG_ERR, 0, "Invalid sampling value");
  } else if (k == "disable") {
    int32_t v = 0;
    ok = single(c.line(), v);
    // Any number other than zero disables the section, and 0 enables one that was disabled before.
    if (ok) s.disable = v != 0;
    else thermal_log_printf(THERM_LOG_ERR, 0, "Invalid disable value");
  } else if (k == "sensor") {
    const std::string name = first_token(c.line());
    const char *found = listed(names.sensors, names.num_sensors, name);
    ok = found != nullptr;
    if (ok) {
      // Stores the name in the entry itself, since the name table is gone once load_config
      // returns.
      copy_name(s.sensor, found, std::strlen(found));
    } else {
      thermal_log_printf(THERM_LOG_ERR, 2, "%s: Unknown sensor %s", __func__, name.c_str());
      thermal_log_printf(THERM_LOG_ERR, 0, "Invalid sensor");
    }
  } else {
    return false;
  }
  return true;
}

bool device_key(char (&device)[THERMAL_NAME_MAX], const std::string &k, Cursor &c, const thermal_names &names,
                bool &ok) {
  // Returns before touching the cursor when the key is another one, which lets callers chain these
  // helpers with ||.
  if (k != "device") return false;
  const std::string name = first_token(c.line());
  const char *found = listed(names.devices, names.num_devices, name);
  ok = found != nullptr;
  if (ok) {
    copy_name(device, found, std::strlen(found));
  } else {
    thermal_log_printf(THERM_LOG_ERR, 2, "%s: Unknown device %s", __func__, name.c_str());
    thermal_log_printf(THERM_LOG_ERR, 0, "Invalid device");
  }
  return true;
}

bool number_key(const std::string &k, const char *name, Cursor &c, int32_t &out, const char *invalid, bool &ok) {
  if (k != name) return false;
  ok = single(c.line(), out);
  if (!ok) thermal_log_printf(THERM_LOG_ERR, 0, "%s", invalid);
  return true;
}

bool float_key(const std::string &k, const char *name, Cursor &c, float &out) {
  if (k != name) return false;
  const std::string tok = first_token(c.line());
  // Never reports a bad value: text that is not a number gives 0, and a missing token at the
  // region's end keeps the previous value.
  if (!tok.empty()) out = std::strtof(tok.c_str(), nullptr);
  thermal_log_printf(THERM_LOG_DEBUG, 2, "%s: %f", name, (double)out);
  return true;
}

// Walks the keys of a region: fn handles one (false: not a key it knows,
// which is logged and its line skipped; ok false: a bad value). A key cut
// off by the region's end is an error in the file. False on either.
template <typename Fn>
bool walk_keys(Cursor &c, Fn &&fn) {
  // The cursor is shared with fn: key() stops at the value and fn must consume it, or the value
  // would be taken for the next key.
  std::string k;
  bool cut;
  while (c.key(k, cut)) {
    if (cut) {
      thermal_log_printf(THERM_LOG_ERR, 0, "Error in file");
      return false;
    }
    bool ok = true;
    // Two results are kept apart: a false return means an unknown key, which is skipped, while ok
    // set to false means a known key with a bad value, which ends the walk. Keys after a bad value
    // are not read.
    if (!fn(k, ok)) {
      thermal_log_printf(THERM_LOG_ERR, 1, "Ignoring unknown field '%s'", k.c_str());
      c.skip_line();
    }
    if (!ok) return false;
  }
  return true;
}

// Runs the keys of one section body; false fails (and disables) it.
template <typename Fn>
bool each_key(setting_info &s, Cursor &c, const char *kind, Fn &&fn) {
  thermal_log_printf(THERM_LOG_INFO, 3, "%s: Parsing section %s %s", kind, s.desc, s.sensor);
  return walk_keys(c, fn);
}

bool parse_tm_section(setting_info &s, Cursor &c, const thermal_names &names) {
  tm_setting &tm = s.data.tm;
  return each_key(s, c, "parse_tm_section", [&](const std::string &k, bool &ok) {
    if (common_key(s, k, c, names, &tm.sampling_period_ms, ok)) return true;
    double v[AT_PARSE_VALUES_MAX];
    if (k == "thresholds" || k == "thresholds_clr") {
      // Triggers and clear levels are stored by position, so the second clear belongs to the
      // second trigger as written in the file. They are sorted only later, in validate_settings,
      // once both are in place.
      const bool trig = k == "thresholds";
      const int n = numbers(c.line(), v);
      ok = n > 0;
      if (!ok) {
        thermal_log_printf(THERM_LOG_ERR, 0, trig ? "Invalid thresholds" : "Invalid thresholds_clr");
        return true;
      }
      for (int i = 0; i < n; i++) (trig ? tm.t[i].lvl_trig : tm.t[i].lvl_clr) = (int32_t)v[i];
      (trig ? tm.num_thresholds_read : tm.num_clr_read) = (uint32_t)n;
    } else if (k == "actions") {
      ok = parse_action_list(tm, c.line(), names);
      if (!ok) thermal_log_printf(THERM_LOG_ERR, 0, "Invalid actions");
    } else if (k == "action_info") {
      ok = parse_action_info_list(tm, c.line());
      if (!ok) thermal_log_printf(THERM_LOG_ERR, 0, "Invalid action info");
    } else if (k == "descending") {
      // This key has no value, and the cursor already stands at the next key. Reading a line here
      // would swallow that key.
      tm.descending = 1;
      thermal_log_printf(THERM_LOG_INFO, 0, "Descending threshold triggers");
    } else {
      return false;
    }
    return true;
  });
}

bool parse_pid_section(setting_info &s, Cursor &c, const thermal_names &names) {
  pid_setting &pid = s.data.pid;
  return each_key(s, c, "parse_pid_section", [&](const std::string &k, bool &ok) {
    // The chain stops at the first helper that knows the key, so the value is consumed once and ok
    // comes from that helper alone.
    if (common_key(s, k, c, names, &pid.sampling_period_ms, ok) || device_key(pid.device, k, c, names, ok) ||
        float_key(k, "p_const", c, pid.p_const) || float_key(k, "i_const", c, pid.i_const) ||
        float_key(k, "d_const", c, pid.d_const) || float_key(k, "err_weight", c, pid.err_weight) ||
        number_key(k, "dev_units_per_calc", c, pid.dev_units_per_calc, "Invalid units per C value", ok) ||
        number_key(k, "set_point", c, pid.set_point, "Invalid set_point value", ok) ||
        number_key(k, "set_point_clr", c, pid.set_point_clr, "Invalid set_point_clr value", ok))
      return true;
    if (k != "i_samples") return false;
    int32_t v = 0;
    if (single(c.line(), v) && v > 0) {
      pid.i_samples = v;
    } else {
      // A bad window falls back to 11 and leaves ok true, so the section stays enabled, unlike
      // with a bad set_point.
      pid.i_samples = 11;
      thermal_log_printf(THERM_LOG_ERR, 1, "Sampling window invalid, using %d", pid.i_samples);
    }
    return true;
  });
}

bool parse_ss_section(setting_info &s, Cursor &c, const thermal_names &names) {
  ss_setting &ss = s.data.ss;
  return each_key(s, c, "parse_ss_section", [&](const std::string &k, bool &ok) {
    if (common_key(s, k, c, names, &ss.sampling_period_ms, ok) || device_key(ss.device, k, c, names, ok) ||
        number_key(k, "set_point", c, ss.set_point, "Invalid set_point value", ok) ||
        number_key(k, "set_point_clr", c, ss.set_point_clr, "Invalid set_point_clr value", ok))
      return true;
    if (k != "time_constant") return false;
    ok = single(c.line(), ss.time_constant);
    if (!ok) {
      thermal_log_printf(THERM_LOG_ERR, 0, "Invalid Time Constant value");
    } else if (ss.time_constant < 0) {
      thermal_log_printf(THERM_LOG_ERR, 1, "Invalid TC specified %d ms", ss.time_constant);
      // A negative number is replaced by 0 and the section goes on; only a value that cannot be
      // read as one number fails it.
      ss.time_constant = 0;
    }
    return true;
  });
}

int algo_of(const std::string &name) {
  // Relies on the algorithm constants from ALGO_MONITOR to ALGO_SS being consecutive, with a name
  // for each.
  for (int i = ALGO_MONITOR; i <= ALGO_SS; i++)
    if (name == algo_type_name((uint32_t)i)) return i;
  return ALGO_UNKNOWN;
}

void parse_section(setting_info &s, Cursor c, const thermal_names &names) {
  thermal_log_printf(THERM_LOG_INFO, 1, "Parsing section %s", s.desc);
  // A section made from the file must name its algorithm first, because that decides which parser
  // reads the remaining keys. A section already in the list has its type, so its body starts
  // directly with settings.
  if (s.new_section) {
    std::string k;
    bool cut;
    // An empty body leaves the type at ALGO_UNSET, and validate_settings passes over such an
    // entry.
    if (!c.key(k, cut)) return;
    if (cut) {
      thermal_log_printf(THERM_LOG_ERR, 1, "%s: Error in section", s.desc);
      return;
    }
    if (k != "algo_type") {
      thermal_log_printf(THERM_LOG_ERR, 1, "%s: algo_type field not first field in section", s.desc);
      return;
    }
    const std::string name = first_token(c.line());
    s.algo_type = algo_of(name);
    if (s.algo_type == ALGO_UNKNOWN) thermal_log_printf(THERM_LOG_ERR, 1, "Unknown algo '%s'", name.c_str());
    else thermal_log_printf(THERM_LOG_INFO, 1, "Algo Type '%s'", name.c_str());
    // Cleared once the type line is read, so a second section of the same name in the file
    // continues this one without another algo_type.
    s.new_section = 0;
  }
  bool ok;
  switch (s.algo_type) {
    case ALGO_MONITOR: ok = parse_tm_section(s, c, names); break;
    case ALGO_PID: ok = parse_pid_section(s, c, names); break;
    case ALGO_SS: ok = parse_ss_section(s, c, names); break;
    default:
      thermal_log_printf(THERM_LOG_ERR, 2, "%s: Uknown algo type for section %s", __func__, s.desc);
      ok = false;
  }
  // Set after all keys, so a "disable 0" earlier in the same body cannot keep a failed section
  // enabled. Settings read before the failure stay in the entry.
  if (!ok) s.disable = 1;
}

// Parses the global part; false on a key cut off by its end.
bool parse_global(setting_list &list, Cursor c) {
  // The second argument of the callback is ignored, so a bad value never fails the global part.
  return walk_keys(c, [&](const std::string &k, bool &) {
    if (k == "debug") {
      list.debug = 1;
      thermal_log_printf(THERM_LOG_INFO, 0, "Debug output enabled from config");
    } else if (k == "sampling") {
      double v[AT_PARSE_VALUES_MAX];
      // Uses the first number and ignores further ones; without any number the earlier period
      // stays.
      if (numbers(c.line(), v) > 0) list.sample_period_ms = clamp_sampling((int32_t)v[0]);
    } else {
      return false;
    }
    return true;
  });
}

void fallback_sampling(const setting_list &list, setting_info &s) {
  tm_setting &tm = s.data.tm;
  // The order of preference is the section's own period, then the file-wide one, then the default.
  // Zero or less counts as unset, which is why the init functions store -1.
  if (tm.sampling_period_ms > 0) return;
  if (list.sample_period_ms > 0) {
    tm.sampling_period_ms = list.sample_period_ms;
    thermal_log_printf(THERM_LOG_INFO, 3, "Using configured default sampling period %dms for section[%s] sensor[%s]",
                       tm.sampling_period_ms, s.desc, s.sensor);
  } else {
    tm.sampling_period_ms = THERMAL_DEFAULT_SAMPLING_MS;
    thermal_log_printf(THERM_LOG_INFO, 3, "Using default sampling period  %dms for section[%s] sensor[%s]\n",
                       tm.sampling_period_ms, s.desc, s.sensor);
  }
}

// The names a file may use, as the two managers list them when the file is
// loaded: every registered sensor and alias (`ts_info_arr`) and every
// mitigation device (`tmd_info_arr`). A back end that registers later than
// the load is not nameable, as with the engine's own clients.
struct ManagerNames {
  using Names = char (*)[THERMAL_NAME_MAX];
  // Each vector holds the names back to back, so name i starts at i * THERMAL_NAME_MAX.
  std::vector<char> sensors, devices;  // 32-byte slots

  bool fetch() {
    uint32_t n = 0;
    // Asks for the count with a null array first, then for the entries. With a count of 0 the
    // second call is left out.
    if (sensors_manager_get_list(nullptr, &n) != 0) return fail("Failed to get sensor list length");
    sensors.resize(n * THERMAL_NAME_MAX);
    if (n && sensors_manager_get_list(reinterpret_cast<Names>(sensors.data()), &n) != 0)
      return fail("Failed to get sensor list");
    // Sized again because the second call may have changed n, so that view() counts only the
    // entries delivered.
    sensors.resize(n * THERMAL_NAME_MAX);
    if (devices_manager_get_list(nullptr, &n) != 0) return fail("Failed to get tmd list length");
    std::vector<device_info> info(n);
    if (n && devices_manager_get_list(info.data(), &n) != 0) return fail("Failed to get tmd list");
    devices.resize(n * THERMAL_NAME_MAX);
    // The manager returns whole device_info records, but the parser expects plain name slots, so
    // just the names are copied out.
    for (uint32_t i = 0; i < n; i++) std::memcpy(&devices[i * THERMAL_NAME_MAX], info[i].name, THERMAL_NAME_MAX);
    return true;
  }
  thermal_names view() {
    // The result points into the two vectors, so it is valid only while this object lives and
    // fetch() is not called again.
    return thermal_names{reinterpret_cast<Names>(sensors.data()), (uint32_t)(sensors.size() / THERMAL_NAME_MAX),
                         reinterpret_cast<Names>(devices.data()), (uint32_t)(devices.size() / THERMAL_NAME_MAX)};
  }

 private:
  static bool fail(const char *what) {
    thermal_log_printf(THERM_LOG_ERR, 0, "%s", what);
    return false;
  }
};

}  // namespace

extern "C" {

void init_settings(setting_list *list) {
  if (!list) return;
  list->sample_period_ms = -1;
  list->list = nullptr;
  list->debug = 0;
}

void init_setting(setting_info *s) {
  if (!s) return;
  std::memset(s, 0, sizeof *s);
  s->algo_type = ALGO_UNSET;
  // Has to follow the memset. The -1 marks the period as not given, which lets validate_settings
  // fill it in.
  s->data.tm.sampling_period_ms = -1;
}

void add_setting(setting_list *list, setting_info *s) {
  if (!list || !s) {
    thermal_log_printf(THERM_LOG_ERR, 1, "%s: Invalid args.", __func__);
    return;
  }
  // Puts the entry in front, so the list runs from newest to oldest. The link is inside the entry,
  // so an entry can be in one list at a time and must not be added twice.
  s->next = list->list;
  list->list = s;
}

setting_info *find_setting(setting_list *list, const char *name) {
  if (!list || !name) return nullptr;
  for (setting_info *s = list->list; s; s = s->next)
    if (std::strncmp(s->desc, name, THERMAL_NAME_MAX) == 0) return s;
  return nullptr;
}

// The identifiers of the target table are the chip-family numbers the
// chip-information device reports (99 on this board); its chip identifier
// word (388 here) matches none of them.
int thermal_target_id(void) {
  // The family 99 is 0x63, which gives target 6. A family outside the table gives 0.
  const uint32_t chip = ChipInfo_ClientFamily();
  for (const auto &t : kTargets)
    if (t.chip == chip) return t.target;
  return 0;
}

void thermal_builtin_settings(setting_list *list) {
  for (uint32_t i = 0; i < kNumBuiltins; i++) {
    const Builtin &b = kBuiltins[i];
    // The entries are reset in place and linked again on each call, so a list that still holds
    // them must be emptied with init_settings before this runs again.
    setting_info &s = g_builtin[i];
    init_setting(&s);
    copy_name(s.desc, b.desc, std::strlen(b.desc));
    copy_name(s.sensor, b.sensor, std::strlen(b.sensor));
    s.algo_type = ALGO_MONITOR;
    tm_setting &tm = s.data.tm;
    tm.sampling_period_ms = b.sampling;
    tm.descending = b.descending;
    tm.t[0].lvl_trig = b.trig;
    tm.t[0].lvl_clr = b.clr;
    copy_name(tm.t[0].actions[0].device, b.device, std::strlen(b.device));
    tm.t[0].actions[0].info = b.info;
    tm.t[0].num_actions = 1;
    // All counts are set to 1, because validate_settings takes the smallest of them. If the file
    // then gives a built-in section two triggers but no other key, the three remaining counts hold
    // it at one threshold.
    tm.num_thresholds = tm.num_thresholds_read = tm.num_clr_read = tm.num_action_groups =
        tm.num_action_info_groups = 1;
    add_setting(list, &s);
  }
}

void thermal_monitor_init_data(setting_list *list) {
  // The target is checked before anything is added, since the built-in limits are meant for
  // THERMAL_TARGET alone.
  if (thermal_target_id() != THERMAL_TARGET) {
    thermal_log_printf(THERM_LOG_ERR, 1, "%s: ERROR Uknown device", __func__);
    ERR_FATAL_AT("thermal_monitor", __LINE__, 0, 0, 0);
  }
  thermal_builtin_settings(list);
}

int parse_config(setting_list *list, char *text, uint32_t bytes, const thermal_names *names) {
  if (!list || !text || !names) return kErrParse;
  thermal_log_printf(THERM_LOG_INFO, 0, "Loading configuration file...");
  thermal_log_printf(THERM_LOG_INFO, 1, "Config file read (%d bytes)", (int)bytes);
  // Writes one byte past the text, so the caller's buffer needs room for bytes + 1 characters. The
  // text is changed during parsing and must be writable.
  text[std::min(bytes, THERMAL_CONFIG_BUF - 1)] = 0;

  char *open = std::strchr(text, '[');
  if (open) *open = 0;
  // The cursor is a copy that stops at the NUL put over the first "[", so global keys are read
  // only ahead of the first section.
  const bool global_ok = parse_global(*list, Cursor{text});
  if (open) *open = '[';
  if (!global_ok) return kErrParse;

  while (open) {
    char *close = std::strchr(open + 1, ']');
    // A "[" without a later "]" fails the whole load; sections parsed before it stay in the list.
    if (!close) return kErrParse;
    *close = 0;
    // Looking up the name first is what lets the file adjust a built-in section: "[CPU-MONITOR0]"
    // followed by only "sampling 500" changes the period and keeps the thresholds.
    setting_info *s = find_setting(list, open + 1);
    if (s) {
      thermal_log_printf(THERM_LOG_INFO, 1, "Found section '%s'", open + 1);
    } else {
      s = static_cast<setting_info *>(std::malloc(sizeof(setting_info)));
      if (!s) {
        thermal_log_printf(THERM_LOG_ERR, 0, "Failed to alloc tm struct setting_info");
        return kErrParse;
      }
      init_setting(s);
      add_setting(list, s);
      copy_name(s->desc, open + 1, std::strlen(open + 1));
      // Makes parse_section expect algo_type as the first key.
      s->new_section = 1;
      thermal_log_printf(THERM_LOG_INFO, 1, "Create section '%s'", s->desc);
    }
    *close = ']';
    char *body = close + 1;
    // The next "[" anywhere ends this body, even inside a value, so that character cannot be part
    // of one.
    open = std::strchr(body, '[');
    if (open) *open = 0;
    // The result of a section is not returned: a bad one is marked disabled and the loop goes on
    // with the next.
    parse_section(*s, Cursor{body}, *names);
    if (open) *open = '[';
  }
  return 0;
}

void validate_settings(setting_list *list) {
  if (!list) return;
  for (setting_info *s = list->list; s; s = s->next) {
    if (s->algo_type != ALGO_MONITOR) continue;
    tm_setting &tm = s->data.tm;
    if (tm.num_thresholds_read == 0) s->disable = 1;
    // Only thresholds with a trigger, a clear level, actions and action values are kept. Three
    // triggers with two clear levels, three action groups and three value groups give two
    // thresholds.
    tm.num_thresholds = std::min({tm.num_thresholds_read, tm.num_clr_read, tm.num_action_groups,
                                  tm.num_action_info_groups, THERMAL_THRESHOLDS_MAX});
    if (tm.num_thresholds > 1)
      std::stable_sort(tm.t, tm.t + tm.num_thresholds, [&](const tm_threshold &a, const tm_threshold &b) {
        return tm.descending ? a.lvl_trig > b.lvl_trig : a.lvl_trig < b.lvl_trig;
      });
    for (uint32_t i = 0; i < tm.num_thresholds; i++) {
      tm_threshold &t = tm.t[i];
      // Moves "shutdown" behind the other actions of its threshold: shutdown, cpu, modem become
      // cpu, modem, shutdown. The info value moves along, being part of the same action.
      for (uint32_t a = 0; a + 1 < t.num_actions; a++)
        if (std::strcmp(t.actions[a].device, "shutdown") == 0) std::swap(t.actions[a], t.actions[a + 1]);
    }
    fallback_sampling(*list, *s);
    thermal_log_printf(THERM_LOG_INFO, 3, "Desc '%s' Sensor '%s' config:  sampling %d", s->desc, s->sensor,
                       tm.sampling_period_ms);
    for (uint32_t i = 0; i < tm.num_thresholds; i++)
      for (uint32_t a = 0; a < tm.t[i].num_actions; a++)
        thermal_log_printf(THERM_LOG_INFO, 4, " %d %d %s %d", tm.t[i].lvl_trig, tm.t[i].lvl_clr,
                           tm.t[i].actions[a].device, tm.t[i].actions[a].info);
  }
}

int load_config(setting_list *list, const char *path) {
  if (!path) path = THERMAL_CONFIG_PATH;
  struct efs_stat st;
  if (efs_stat(path, &st) != 0) return kErrNoFile;
  // A file of exactly THERMAL_CONFIG_BUF bytes is refused too, because parse_config needs one byte
  // for the closing NUL. The result is the same code as for a missing file.
  if (st.st_size >= THERMAL_CONFIG_BUF) {
    thermal_log_printf(THERM_LOG_ERR, 2, "Config file too large (%d bytes), max %d", (int)st.st_size,
                       (int)(THERMAL_CONFIG_BUF - 1));
    return kErrNoFile;
  }
  // One static buffer serves all calls, so two loads must not overlap. Nothing in the list points
  // into it afterwards, as names are copied into the entries.
  static char buf[THERMAL_CONFIG_BUF];
  const int got = efs_get(path, buf, (uint32_t)st.st_size);
  if (got < 1) {
    thermal_log_printf(THERM_LOG_ERR, 1, "Unable to open config file '%s'", path);
    return kErrNoFile;
  }
  ManagerNames names;
  // Names are fetched at load time, so sensors and devices have to be registered before this call
  // to be accepted in the file.
  if (!names.fetch()) return kErrParse;
  const thermal_names view = names.view();
  if (parse_config(list, buf, (uint32_t)got, &view) != 0) {
    thermal_log_printf(THERM_LOG_ERR, 1, "Failed to parse config file '%s'", path);
    return kErrParse;
  }
  // Reached only after a successful parse, and covers the built-in sections in the list as well as
  // those from the file.
  validate_settings(list);
  return 0;
}

}  // extern "C"
