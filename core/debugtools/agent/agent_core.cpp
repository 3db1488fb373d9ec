// The debug agent's interpreter: sources and their nesting, the line
// reader, the tokenizer, the table-driven dispatcher, number parsing and
// the run loop.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "agent_internal.h"
#include "efs.h"
#include "vorx.h"
#include "zelt_report.h"

namespace da {
namespace {

constexpr uint32_t kVersionMajor = 1, kVersionMinor = 1, kVersionPatch = 0;
constexpr uint32_t kNameMax = 256;
constexpr uint32_t kLogBytes = 1000;
// Bounds the joined copy of an instruction that tokenize logs; the parameters themselves are not
// shortened by it.
constexpr uint32_t kInstructionLogMax = 127;
// Subsystem ids 0 to 10 have a flag. The id 255 of "all" lies outside, so set_tag_valid refuses it
// and tag_valid answers false.
constexpr uint32_t kTagFlags = 11;
constexpr uint8_t kFlagLogFile = 0x2;
constexpr uint32_t kLevelParserTrace = 4;
constexpr char kLogFileName[] = "agent_log.txt";

// kFree has to stay 0, because debugagent_run and push_level clear levels with memset and rely on
// that meaning free.
enum class LevelState : uint8_t { kFree = 0, kActive = 1, kSuspended = 2 };
// The numeric values are part of debugagent_run's result, where they fill the low byte.
enum Reader { kLine = 0, kEnd = 1, kError = 2 };

// One open source in the nesting. Its text is held whole, so a suspended parent can go on at pos
// once the nested source ends. The tag flags live here too: a tag check made in a nested source
// does not count in its parent.
struct Level {
  LevelState state = LevelState::kFree;
  uint8_t tag_valid[kTagFlags] = {};
  char text[DA_BUFFER_BYTES + 1] = {};
  uint32_t pos = 0, len = 0;
  uint32_t lines = 0;
  // The character before pos, kept across read_line calls so that a CR LF pair split between two
  // calls is still recognised.
  char last = 0;
  char name[kNameMax + 1] = {};
  char line[DA_MAX_LINE + 1] = {};
  ParseCtx parse;
};

struct Context {
  uint32_t major = 1, minor = 1;
  uint16_t patch = 0;
  uint32_t log_options = 2;
  uint8_t flags = 0;
  uint32_t level = 0;
  uint32_t chip_id_valid = 0;
  char log_name[kNameMax + 1] = {};
  int log_fd = -1;
  Level levels[DA_LEVELS];
};

Context g_ctx;
debugagent_log_fn g_hook = nullptr;
// Asked for before a run (debugagent_log_to_file_set); the run's own flag
// starts from it, as the context is cleared at each run.
bool g_log_to_file = false;

// May be called with no file open. Clearing the flag together with the descriptor stops log() from
// writing to a closed file.
void close_log_file() {
  if (g_ctx.log_fd >= 0) (void)efs_close(g_ctx.log_fd);
  g_ctx.log_fd = -1;
  g_ctx.flags = (uint8_t)(g_ctx.flags & ~kFlagLogFile);
}

// The built-in buffer as delivered: a nested default file and "end", then
// room a build step fills.
char g_buffer[DA_BUFFER_BYTES] = {};
bool g_buffer_ready = false;

// Runs once, so text a caller later puts into the buffer is not overwritten by the next buffered
// source. The content takes 63 + 80 * 76 + 31 = 6174 bytes, and DA_BUFFER_BYTES must be at least
// that, since the copies do not check it.
void fill_default_buffer() {
  if (g_buffer_ready) return;
  g_buffer_ready = true;
  std::string_view head = "#DEBUG_AGENT_CONFIG_BUFFER_START\nstartup agent_cfg_def.txt\nend\n";
  size_t n = 0;
  std::memcpy(g_buffer, head.data(), head.size());
  n = head.size();
  for (int i = 0; i < 80; i++) {
    std::memset(g_buffer + n, '#', 75);
    g_buffer[n + 75] = '\n';
    n += 76;
  }
  std::string_view tail = "#DEBUG_AGENT_CONFIG_BUFFER_END\n";
  std::memcpy(g_buffer + n, tail.data(), tail.size());
}

struct Source {
  const char *name;
  bool buffered;
};
// The order is an interface: open_source counts from 1, so 2 means agent_cfg_def.txt, and the
// startup instruction passes these numbers.
constexpr Source kSources[] = {{"/debugagent/agent_cfg_buf.h", true},
                               {"/debugagent/agent_cfg_def.txt", false},
                               {"/debugagent/agent_cfg1.txt", false}};

Level &cur() { return g_ctx.levels[g_ctx.level]; }

// Suspends the running source and loads the new one a level deeper; the first source of a run
// finds level 0 free and uses it without moving. No line is executed here: the run loop reads from
// the new level at its next step.
int push_level(const char *name, bool buffered) {
  Level *l = &cur();
  if (l->state == LevelState::kActive) {
    l->state = LevelState::kSuspended;
    g_ctx.level++;
  } else if (l->state != LevelState::kFree) {
    log(1, "Inclusion of cfg file during invalid state.");
    return DA_FORMAT;
  }
  // The level was already raised, so it is lowered again and the parent reactivated; otherwise
  // cur() would index one past the array.
  if (g_ctx.level >= DA_LEVELS) {
    log(1, "Cfg files supported exceeded (max is %d).", (int)DA_LEVELS);
    g_ctx.level--;
    g_ctx.levels[g_ctx.level].state = LevelState::kActive;
    return DA_UNSUPPORTED;
  }
  l = &cur();
  if (l->state != LevelState::kFree) {
    log(1, "Reading of multiple cfg files failed.");
    return DA_UNSUPPORTED;
  }
  std::memset(static_cast<void *>(l), 0, sizeof *l);  // too big for a temporary on the start-up stack
  if (std::strlen(name) > kNameMax) {
    log(1, "Agent max cfg name len exceeded.");
    return DA_MISSING;
  }
  std::snprintf(l->name, sizeof l->name, "%s", name);
  if (buffered) {
    fill_default_buffer();
    const size_t n = strnlen(g_buffer, DA_BUFFER_BYTES);
    if (n > DA_BUFFER_BYTES) {
      log(1, "Cfg buffer read error");
      return DA_FAILED;
    }
    std::memcpy(l->text, g_buffer, n);
    l->len = (uint32_t)n;
    log(0, "Using buffered cfg");
  } else {
    const int n = efs_read_file(name, l->text, DA_BUFFER_BYTES);
    if (n > 0) {
      l->len = (uint32_t)n;
      // text has one byte more than the read may fill, which leaves room for this terminator. The
      // length is then measured again so that a zero byte inside the file ends the source.
      l->text[n] = 0;
      l->len = (uint32_t)strnlen(l->text, (size_t)n);
      log(0, "Using cfg file %s", name);
    } else {
      // A missing or empty file becomes a single comment character: one line without instructions,
      // then the end. It is therefore not an error, and a startup line naming it succeeds.
      l->text[0] = '#';
      l->len = 1;
      log(0, "No Cfg file specified.");
    }
  }
  l->state = LevelState::kActive;
  return DA_OK;
}

// At level 0 the index stays put and the level is left free, which is how debugagent_run
// recognises that the outermost source has ended.
void pop_level() {
  Level &l = cur();
  l.state = LevelState::kFree;
  if (g_ctx.level > 0) {
    g_ctx.level--;
    if (cur().state == LevelState::kSuspended) cur().state = LevelState::kActive;
  }
}

// Takes one line ended by CR, LF or CR LF. For "a\r\nb" the first call stops at the CR, and the
// second skips the LF and returns "b". The line counter also rises on the call that finds the end,
// so a source "a\n" finishes with lines at 2.
Reader read_line() {
  Level &l = cur();
  std::memset(l.line, 0, sizeof l.line);
  uint32_t n = 0;
  bool over = false;
  bool ended_by_char = false;
  while (l.pos < l.len) {
    const char c = l.text[l.pos++];
    const char prev = l.last;
    l.last = c;
    if (c == '\n' && prev == '\r') continue;  // the LF of CR LF
    if (c == '\r' || c == '\n') {
      ended_by_char = true;
      break;
    }
    // Excess characters are consumed but not stored, so line keeps its final zero and the overflow
    // is reported after the whole line was read.
    if (n < DA_MAX_LINE) l.line[n] = c;
    else over = true;
    n++;
  }
  l.lines++;
  if (over) {
    log(1, "Agent max line len of %d chars exceeded.", (int)DA_MAX_LINE);
    return kError;
  }
  // An empty line has n at 0 too, but a line-end character was seen, so it does not pass for the
  // end of the source.
  if (n == 0 && !ended_by_char && l.pos >= l.len) return kEnd;
  return kLine;
}

// Splits the line at blanks into p.params. Quotes keep blanks together and may give an empty
// parameter; a backslash before a quote keeps it from closing, and the backslash stays in the
// text.
int tokenize(Level &l) {
  ParseCtx &p = l.parse;
  const char *s = l.line;
  while (*s) {
    while (*s == ' ' || *s == '\t' || *s == '\n') s++;
    // The comment sign counts only where a word starts: "a#b" is one parameter, "a #b" is the
    // parameter "a" and a comment.
    if (!*s || *s == '#') break;
    const char *start = s;
    size_t len = 0;
    if (*s == '"') {
      start = ++s;
      while (*s && !(*s == '"' && s[-1] != '\\')) s++;
      if (!*s) break;  // no closing quote: the rest is ignored
      len = (size_t)(s - start);
      s++;
    } else {
      while (*s && *s != ' ' && *s != '\t' && *s != '\n') s++;
      len = (size_t)(s - start);
    }
    if (p.count >= (int32_t)DA_MAX_PARAMS) {
      log(1, "Agent max param cnt exceeded.");
      return DA_FORMAT;
    }
    // The longest accepted parameter is DA_PARAM_BYTES - 1 characters, as the terminator needs the
    // last byte.
    if (len >= DA_PARAM_BYTES) {
      log(1, "Agent max param len exceeded.");
      return DA_FORMAT;
    }
    std::memcpy(p.params[p.count], start, len);
    p.params[p.count][len] = 0;
    p.count++;
  }
  if (p.count > 0) {
    char joined[kInstructionLogMax + 1] = {};
    size_t n = 0;
    // snprintf returns the untruncated length, so n can pass the end of joined. The loop test
    // stops then, before the remaining size could wrap around.
    for (int32_t i = 0; i < p.count && n < kInstructionLogMax; i++)
      n += (size_t)std::snprintf(joined + n, sizeof joined - n, "%s%s", i ? " " : "", p.params[i]);
    log(3, "Instruction: %s", joined);
  }
  return DA_OK;
}

int execute(Level &l) {
  // Also drops the data pointer of the previous instruction, which pointed into the stack of a
  // handler that has returned.
  std::memset(static_cast<void *>(&l.parse), 0, sizeof l.parse);
  if (int rc = tokenize(l)) return rc;
  if (l.parse.count == 0) return DA_OK;
  ParseCtx &p = l.parse;
  p.index = 0;
  const int rc = dispatch(&p, kTopTable);
  switch (rc) {
    case DA_FORMAT: log(2, "Instruction format error"); break;
    // The index still stands at the word that failed, and the log counts from 1: "etm apss" with
    // nothing after it reports parameter #3.
    case DA_MISSING: log(2, "Instruction missing param #%d", (int)p.index + 1); break;
    case DA_UNSUPPORTED:
      log(2, "Instruction param%d not supported: %s", (int)p.index + 1,
          p.index < p.count ? p.params[p.index] : "");
      break;
    case DA_FAILED: log(2, "Command failed"); break;
    default: break;
  }
  return rc;
}

}  // namespace

void log(uint32_t level, const char *fmt, ...) {
  char buf[kLogBytes];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (g_hook) g_hook(level, buf);
  ZELT_MSG(MSG_SSID_TMS, level == 1 ? MSG_LEGACY_ERROR : MSG_LEGACY_HIGH, "%s", buf);
  // The file keeps what a reader follows; the parser's trace stays in the messages.
  if ((g_ctx.flags & kFlagLogFile) && g_ctx.log_fd >= 0 && level < kLevelParserTrace) {
    // The newline overwrites the terminator, so this must stay after the hook and the message
    // output. With a full buffer of 999 characters, n is cut to 998 and 999 bytes are written.
    const size_t n = std::min(std::strlen(buf), sizeof buf - 2);
    buf[n] = '\n';
    (void)efs_write(g_ctx.log_fd, buf, (uint32_t)n + 1);
  }
}

// Looks at the current word without consuming it. The pointer refers to the parse context and is
// good until execute clears it for the next line.
const char *get_param(ParseCtx &p) {
  if (p.index >= p.count) {
    log(4, "Param missing.");
    return nullptr;
  }
  return p.params[p.index];
}

// The index moves past the word only when an entry with a handler matches. After an unknown word
// it still points there, which the error log and do_hwe both depend on.
int dispatch(ParseCtx *p, const Entry *table) {
  if (!p) {
    log(1, "DA:*ERR Parser param, no parse context");
    return DA_FAILED;
  }
  log(4, "Parser param start");
  const char *w = get_param(*p);
  if (!w) return DA_MISSING;
  for (const Entry *e = table; e->name; e++) {
    log(4, "Table param: %s", e->name);
    if (std::strcmp(e->name, w) != 0) continue;
    log(4, "Param found: %s", e->name);
    if (!e->handler) return DA_OK;
    log(4, "Calling handler");
    p->index++;
    return e->handler(*p);
  }
  log(4, "Param is invalid: %s", w);
  return DA_UNSUPPORTED;
}

int parse_number(ParseCtx &p, uint32_t width, uint64_t *out) {
  const char *w = get_param(p);
  if (!w) return DA_MISSING;
  return debugagent_parse_number(w, width, out);
}

// Returns a DA_ code; a number outside 1 to 3 gives DA_FORMAT and leaves the levels untouched.
int open_source(uint32_t source) {
  if (source < 1 || source > sizeof kSources / sizeof kSources[0]) return DA_FORMAT;
  const Source &s = kSources[source - 1];
  if (std::strlen(s.name) > kNameMax) return DA_MISSING;
  return push_level(s.name, s.buffered);
}

// With pos at the end the next read_line returns kEnd, so the source is closed by the run loop in
// the usual way.
void end_current_source() { cur().pos = cur().len; }

int set_tag_valid(uint32_t ssid, uint8_t value) {
  if (ssid >= kTagFlags) return 1;
  cur().tag_valid[ssid] = value;
  return 0;
}
bool tag_valid(uint32_t ssid) { return ssid < kTagFlags && cur().tag_valid[ssid]; }
// Held in the context and not in a level, so a chip check made in a nested source still counts
// after returning to its parent.
void set_chip_id_valid(bool v) { g_ctx.chip_id_valid = v ? 1 : 0; }
bool chip_id_valid() { return g_ctx.chip_id_valid != 0; }
void version(uint32_t *major, uint32_t *minor, uint32_t *patch) {
  *major = g_ctx.major, *minor = g_ctx.minor, *patch = g_ctx.patch;
}

}  // namespace da

using namespace da;

namespace {

// What command 0x1FE reports of the agent: item 0 its version, item 1 the
// last run's reader and parser results and where it ended (level << 12 |
// line). The record outlives the run's cleared context.
struct LastRun {
  bool done = false;
  uint16_t reader = 0, parser = 0, position = 0;
};
LastRun g_last;

// Returns 0 when v was filled and 1 otherwise, which includes item 1 before a run has been
// recorded.
int config_item(uint8_t item, uint16_t v[3]) {
  if (item == 0) {
    v[0] = kVersionMajor, v[1] = kVersionMinor, v[2] = kVersionPatch;
    return 0;
  }
  if (item == 1 && g_last.done) {
    v[0] = g_last.reader, v[1] = g_last.parser, v[2] = g_last.position;
    return 0;
  }
  return 1;
}

}  // namespace

extern "C" {

// Gives out the live buffer. Filling it first keeps a later buffered source from writing the
// default over the caller's text.
char *debugagent_config_buffer(void) {
  fill_default_buffer();
  return g_buffer;
}

void debugagent_log_hook_set(debugagent_log_fn fn) { g_hook = fn; }
void debugagent_log_to_file_set(int on) { g_log_to_file = on != 0; }

// "0x" selects base 16 and a leading 0 base 8, so "010" is 8 and "08" is refused; a lone "0" is
// decimal. Signs and trailing characters are refused, and *out is written only on success.
int debugagent_parse_number(const char *w, uint32_t width, uint64_t *out) {
  if (!w || !*w || !out) return DA_UNSUPPORTED;
  uint32_t base = 10;
  const char *d = w;
  if (w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) {
    base = 16;
    d = w + 2;
  } else if (w[0] == '0' && w[1]) {
    base = 8;
    d = w + 1;
  }
  if (!*d) return DA_UNSUPPORTED;
  while (base != 10 && *d == '0' && d[1]) d++;  // leading zeros do not count
  const size_t digits = std::strlen(d);
  // The digit limits keep v far inside 128 bits. Twenty decimal digits starting with 1 may still
  // exceed 64 bits; the comparison with limit catches those.
  const size_t max_digits = base == 16 ? 16 : base == 8 ? 22 : 20;
  if (digits > max_digits || (base == 10 && digits == 20 && *d > '1')) return DA_UNSUPPORTED;
  unsigned __int128 v = 0;
  for (const char *c = d; *c; c++) {
    uint32_t x;
    if (*c >= '0' && *c <= '9') x = (uint32_t)(*c - '0');
    else if (*c >= 'a' && *c <= 'f') x = (uint32_t)(*c - 'a' + 10);
    else if (*c >= 'A' && *c <= 'F') x = (uint32_t)(*c - 'A' + 10);
    else return DA_UNSUPPORTED;
    if (x >= base) return DA_UNSUPPORTED;
    v = v * base + x;
  }
  // The largest value of the given width in bytes: width 1 gives 255, so "0x100" is refused there.
  const unsigned __int128 limit = width >= 8 ? (unsigned __int128)UINT64_MAX : ((unsigned __int128)1 << (8 * width)) - 1;
  if ((width != 1 && width != 2 && width != 4 && width != 8) || v > limit) return DA_UNSUPPORTED;
  *out = (uint64_t)v;
  return DA_OK;
}

int debugagent_run(uint32_t source, uint32_t *position) {
  vorx_agent_config_source_set(config_item);
  std::memset(static_cast<void *>(&g_ctx), 0, sizeof g_ctx);
  g_ctx.major = kVersionMajor, g_ctx.minor = kVersionMinor, g_ctx.patch = kVersionPatch, g_ctx.log_options = 2;
  // The memset left 0 here, which would count as an open descriptor.
  g_ctx.log_fd = -1;
  if (position) *position = 0;
  if (g_log_to_file) {
    g_ctx.flags |= kFlagLogFile;
    std::memcpy(g_ctx.log_name, kLogFileName, sizeof kLogFileName);
    g_ctx.log_fd = efs_open(g_ctx.log_name, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
    if (g_ctx.log_fd < 0) {
      g_ctx.flags = (uint8_t)(g_ctx.flags & ~kFlagLogFile);
      log(1, "Agent unable to open a log file.");
    }
  }
  log(0, "Agent starting config.");
  // A source that cannot be opened returns its bare DA_ code, with *position at 0 and the record
  // of the previous run kept.
  int reader = open_source(source);
  if (reader != 0) {
    log(1, "Agent aborted reader error %d.", reader);
    close_log_file();
    return reader;
  }
  int parser = 0;
  uint32_t pos = 0;
  for (;;) {
    const Reader r = read_line();
    reader = r;
    pos = g_ctx.level << 12 | (cur().lines & 0xFFFu);
    if (position) *position = pos;
    if (r == kLine) {
      parser = execute(cur());
      if (parser != 0) break;
    } else if (r == kEnd) {
      pop_level();
      // After a nested source the parent is active again and reading goes on behind its startup
      // line.
      if (cur().state == LevelState::kFree) break;
    } else {
      break;
    }
  }
  if (reader == kError || parser != 0) log(1, "Agent aborted on err: reader %d, parser %d", reader, parser);
  else log(0, "Config done.");
  g_last = LastRun{true, (uint16_t)reader, (uint16_t)parser, (uint16_t)pos};
  // After an abort several levels may still be open; this frees them down to level 0.
  for (;;) {
    const bool last = g_ctx.level == 0;
    pop_level();
    if (last) break;
  }
  // Closed here, not when level 0 ends: the verdict above belongs in it.
  close_log_file();
  // Reader result in the low byte, parser result above it. A run that reaches its end returns 1,
  // which is kEnd with parser 0, so success is not zero.
  return reader | parser << 8;
}

int debugagentconfiginit(void) { return debugagent_run(1, nullptr); }

void debugagent_rcinit(void) { (void)debugagentconfiginit(); }

}  // extern "C"
