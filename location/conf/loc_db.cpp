// Whole-file access, key databases and the ring log of the location engine.
#include "loc_db.h"

#include <cstring>
#include <vector>

#include "efs.h"
#include "time_genoff.h"

namespace {

constexpr uint32_t kFileMode = 0660;

uint32_t g_log_capacity = 0;
// Key for the next log line. It may equal the capacity between calls; location_efs_log wraps it
// before use.
uint32_t g_log_next = 0;

// Either character would break the line format: a newline would start another entry, and an '=' in
// a key would move the point where the key ends.
bool bad_text(const std::string &s) {
  return s.empty() || s.find('=') != std::string::npos || s.find('\n') != std::string::npos;
}

bool is_db_white(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The whole file, or false when it is missing, empty or reads short.
bool read_whole(const char *path, std::vector<char> *out) {
  const int64_t size = LocFSIface::size(path);
  // Covers both -1 for a missing file and 0 for an empty one.
  if (size < 1) return false;
  out->assign(static_cast<size_t>(size) + 1, '\0');
  const uint32_t n = static_cast<uint32_t>(size);
  // The buffer has one byte more than the file, so the length check in read passes; the extra byte
  // is cut off again below, and data.size() is then exactly the file's length.
  if (LocFSIface::read(out->data(), n + 1, n, path) != n) return false;
  out->resize(n);
  return true;
}

// Writes the content to a new file beside the old one, then renames it over.
int replace_file(const char *path, const std::string &content) {
  const std::string tmp = std::string(path) + ".new";
  // A leftover from an interrupted update is removed first, so the new file starts from nothing.
  efs_unlink(tmp.c_str());
  const int fd = efs_open(tmp.c_str(), EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, kFileMode);
  if (fd < 0) return -1;
  const int32_t wrote = efs_write(fd, content.data(), static_cast<uint32_t>(content.size()));
  const int closed = efs_close(fd);
  // The rename is reached only when the full length was written and the close succeeded; these
  // checks keep a partly written file from taking the place of the good one.
  if (wrote != static_cast<int32_t>(content.size()) || closed != 0 || efs_rename(tmp.c_str(), path) != 0) {
    efs_unlink(tmp.c_str());
    return -1;
  }
  return 0;
}

}  // namespace

uint32_t LocFSIface::write(const void *data, uint32_t length, const char *path, bool append) {
  if (path == nullptr || (data == nullptr && length)) return 0;
  // Without append, writing starts at offset 0 and a longer old file keeps its tail: "xy" written
  // over "abcd" leaves "xycd".
  const int fd = efs_open(path, EFS_O_WRONLY | EFS_O_CREAT | (append ? EFS_O_APPEND : 0u), kFileMode);
  if (fd < 0) return 0;
  const int32_t wrote = efs_write(fd, data, length);
  efs_close(fd);
  return wrote > 0 ? static_cast<uint32_t>(wrote) : 0;
}

uint32_t LocFSIface::read(void *buffer, uint32_t size, uint32_t length, const char *path) {
  if (path == nullptr || buffer == nullptr) return 0;
  const int fd = efs_open(path, EFS_O_RDONLY, 0);
  if (fd < 0) return 0;
  int32_t got = 0;
  // An oversized request skips the read but still reaches the close, so the descriptor is released
  // on that path too.
  if (length <= size) got = efs_read(fd, buffer, length);
  efs_close(fd);
  return got > 0 ? static_cast<uint32_t>(got) : 0;
}

int64_t LocFSIface::size(const char *path) {
  struct efs_stat st {};
  if (path == nullptr || efs_stat(path, &st) != 0) return -1;
  return st.st_size;
}

const char *LocDBIface_searchKey(const char *buffer, uint32_t length, const char *key) {
  if (buffer == nullptr || key == nullptr) return nullptr;
  const size_t klen = std::strlen(key);
  const char *p = buffer;
  const char *end = buffer + length;
  while (p < end) {
    while (p < end && is_db_white(*p)) p++;
    // The '=' is searched up to the end of the buffer, not of the line, so it may belong to a
    // later line; the comparison with nl below sorts that out. When none is left, no later line
    // can match either.
    const char *eq = static_cast<const char *>(std::memchr(p, '=', static_cast<size_t>(end - p)));
    if (eq == nullptr) return nullptr;
    const char *nl = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    // A last line without its newline is not found, even if its key matches.
    if (nl == nullptr) return nullptr;
    // A line whose '=' lies past its newline has no key: go to the next line.
    // Blanks between the key and '=' are allowed, as in the settings files
    // ("KEY = value") that are read through this search too.
    const char *key_end = eq;
    while (eq < nl && key_end > p && (key_end[-1] == ' ' || key_end[-1] == '\t')) key_end--;
    // Comparing the lengths first makes the match exact: for key "1" and line "10=ten" the lengths
    // are 1 and 2. The returned pointer is at the key itself, after any indentation.
    if (eq < nl && static_cast<size_t>(key_end - p) == klen && std::memcmp(p, key, klen) == 0) return p;
    p = nl + 1;
  }
  return nullptr;
}

std::string LocDBIface::trim(const std::string &text) {
  size_t b = 0, e = text.size();
  while (b < e && is_db_white(text[b])) b++;
  while (e > b && is_db_white(text[e - 1])) e--;
  return text.substr(b, e - b);
}

int LocDBIface::get(const char *path, const char *key, std::string *value) {
  if (path == nullptr || key == nullptr || value == nullptr) return -1;
  if (std::strchr(key, '=') || std::strchr(key, '\n')) return -1;
  std::vector<char> data;
  if (!read_whole(path, &data)) return -1;
  const char *line = LocDBIface_searchKey(data.data(), static_cast<uint32_t>(data.size()), key);
  if (line == nullptr) return -1;
  const char *end = data.data() + data.size();
  // The search for the key guarantees an '=' before the newline on this line, so the first of each
  // found from here belongs to the same entry.
  const char *eq = static_cast<const char *>(std::memchr(line, '=', static_cast<size_t>(end - line)));
  const char *nl = static_cast<const char *>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
  if (eq == nullptr || nl == nullptr) return -1;
  *value = trim(std::string(eq + 1, nl));
  return 0;
}

int LocDBIface::set(const char *path, const char *key_in, const char *value_in) {
  if (path == nullptr || key_in == nullptr || value_in == nullptr) return -1;
  const std::string key = trim(key_in), value = trim(value_in);
  if (bad_text(key) || bad_text(value)) return -1;
  const std::string entry = key + "=" + value + "\n";
  std::vector<char> data;
  // A missing or empty file has nothing to preserve, so the entry is appended directly; the open
  // creates the file if needed.
  if (LocFSIface::size(path) < 1) {
    return LocFSIface::write(entry.data(), static_cast<uint32_t>(entry.size()), path, true) == entry.size() ? 0 : -1;
  }
  if (!read_whole(path, &data)) return -1;
  const char *line = LocDBIface_searchKey(data.data(), static_cast<uint32_t>(data.size()), key.c_str());
  if (line == nullptr) {
    return LocFSIface::write(entry.data(), static_cast<uint32_t>(entry.size()), path, true) == entry.size() ? 0 : -1;
  }
  // The offset is that of the key, so indentation before it goes into the kept prefix: setting C
  // to y in "  C =x\n" gives "  C=y\n".
  const size_t at = static_cast<size_t>(line - data.data());
  const char *end = data.data() + data.size();
  const char *nl = static_cast<const char *>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
  if (nl == nullptr) return -1;
  std::string content(data.data(), at);
  content += entry;
  // Copying resumes after the old newline because entry brings its own.
  content.append(nl + 1, end);
  return replace_file(path, content);
}

void location_efs_log_set_capacity(uint32_t capacity) {
  g_log_capacity = capacity;
  // Counting restarts at key 0, while lines already in the log file stay until their key is
  // written again.
  g_log_next = 0;
}

void location_efs_log(const char *text) {
  if (g_log_capacity == 0 || text == nullptr) return;
  // The time prefix makes the value non-empty even for an empty text, which LocDBIface::set would
  // refuse.
  const std::string value = std::to_string(time_get_ms()) + ":" + text;
  // With capacity 3 the keys run 0, 1, 2; the fourth call finds 3 here and goes back to 0,
  // replacing the first line in its place.
  if (g_log_next >= g_log_capacity) g_log_next = 0;
  LocDBIface::set(LOC_EFS_LOG_PATH, std::to_string(g_log_next).c_str(), value.c_str());
  g_log_next++;
}
