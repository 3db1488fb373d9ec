// The readers of the client's instance files (lwm2m_files.h): one file into
// the context, a working tree, BST/ alone, the default bootstrap server and
// the status file.
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "lwm2m_files_common.h"
#include "lwm2m_objects.h"
#include "lwm2m_request.h"
#include "ostrel_lwm2m_crypto.h"
#include "ostrel_lwm2m_init.h"
#include "ymra_fs.h"

namespace {

using namespace lwm2m_files;

// A macro and not a function, so that __LINE__ gives the line of the failing call in the trace.
#define LOG_ERR(...) ostrel_lwm2m_log(kLwm2mSrc, __LINE__, TC_LWM2M, 2, __VA_ARGS__)
#define LOG_WARN(...) ostrel_lwm2m_log(kLwm2mSrc, __LINE__, TC_LWM2M, 3, __VA_ARGS__)

// One byte more than the longest line, for the terminator that fgets adds.
constexpr uint32_t kLineBytes = LWM2M_FILES_LINE_CHARS + 1;

// sscanf counts the two numbers and not the "=" after them, so "12_0" alone passes too; collect
// then starts from an empty value.
bool resource_line(const char *line, int *r, int *ri) { return std::sscanf(line, "%d_%d=", r, ri) == 2; }

void strip_crlf_end(std::string &s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
}

// Also asks for an even, non-zero length, so that the text divides into whole bytes: "0A1F"
// passes, "0A1" and "" do not.
bool all_hex(const std::string &s) {
  if (s.empty() || s.size() % 2) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Converts the value text by the resource's type; false for a bad value.
bool convert(int32_t o, int32_t r, uint16_t type, const std::string &text, std::vector<uint8_t> &out, bool decrypt) {
  // Replaces out with the value's bytes in memory order, the form value_text in the writer copies
  // back out of the context.
  auto put = [&](const void *p, size_t n) {
    const auto *b = static_cast<const uint8_t *>(p);
    out.assign(b, b + n);
  };
  switch (type) {
    case KiriResourceType_String:
    case KiriResourceType_StringArray: out.assign(text.begin(), text.end()); return true;
    case KiriResourceType_Integer:
    case KiriResourceType_IntegerArray:
    case KiriResourceType_Boolean:
    case KiriResourceType_BooleanArray:
    case KiriResourceType_Time:
    case KiriResourceType_TimeArray: {
      // strtoll sets errno on a failure and leaves it alone otherwise, so an ERANGE left by an
      // earlier call would refuse a good number.
      errno = 0;
      char *end = nullptr;
      const long long v = std::strtoll(text.c_str(), &end, 10);
      // Refuses text without leading digits and numbers past 64 bits, such as 9223372036854775808.
      // Text after the digits is not looked at: "12 s" gives 12.
      if (end == text.c_str() || errno == ERANGE) {
        LOG_ERR("Resource /%d/x/%d: integer \"%.24s\" refused", (int)o, (int)r, text.c_str());
        return false;
      }
      // A boolean is one byte, and a number other than 0 becomes 1, so "7" is stored as 1.
      if (type == KiriResourceType_Boolean || type == KiriResourceType_BooleanArray) {
        const uint8_t b = v != 0;
        put(&b, 1);
      } else {
        const int64_t n = v;
        put(&n, 8);
      }
      return true;
    }
    case KiriResourceType_Float:
    case KiriResourceType_FloatArray: {
      char *end = nullptr;
      const double d = std::strtod(text.c_str(), &end);
      if (end == text.c_str()) return false;
      put(&d, 8);
      return true;
    }
    case KiriResourceType_Opaque:
    case KiriResourceType_OpaqueArray:
      // Only a load that asks for decryption opens the keys. Without it a Security key goes
      // through the general opaque rules below, as the text the file holds.
      if (decrypt && sealed_key(o, r)) {
        if (!security_key(text, out)) return false;
        // The Security object takes a client's stored Secret Key as its
        // upper-case hexadecimal text.
        if (r == 5) {
          // Two characters per byte: a 16-byte key becomes 32 characters. Resource 3 skips this
          // and stays as its own bytes.
          std::string h(out.size() * 2, '0');
          ostrel_lwm2m_utils_bytes_to_hexstr(h.data(), out.data(), uint32_t(out.size()));
          out.assign(h.begin(), h.end());
        }
        return true;
      }
      if (text.compare(0, 2, "0x") == 0) {
        const std::string digits = text.substr(2);
        // An odd digit count would leave half a byte at the end. "0x0A1F" gives the two bytes 0A
        // 1F; "0x0A1" is refused.
        if (digits.size() % 2) {
          LOG_ERR("hexstr_to_bytes Error");
          return false;
        }
        out.clear();
        for (size_t i = 0; i < digits.size(); i += 2) out.push_back(ostrel_lwm2m_utils_hexpair_to_byte(digits.c_str() + i));
        return true;
      }
      out.assign(text.begin(), text.end());
      return true;
    case KiriResourceType_ObjectLink:
    case KiriResourceType_ObjectLinkArray: {
      // Read as 64-bit numbers so that an id past 65535 is seen and refused instead of wrapping
      // into 16 bits: "3:70000" fails here, where a 16-bit read could have turned it into another
      // id.
      long long a = -1, b = -1;
      if (std::sscanf(text.c_str(), "%lld:%lld", &a, &b) != 2 || a < 0 || a > 65535 || b < 0 || b > 65535) {
        LOG_ERR("Syntax error");
        return false;
      }
      const uint16_t link[2] = {uint16_t(a), uint16_t(b)};
      put(link, 4);
      return true;
    }
    // A definition with type 0 is refused without a log line; the caller still counts the resource
    // as failed.
    case 0: return false;
    default:
      LOG_ERR("Resource %d/%d/%d is of type %d, not managed. INVALID TYPE", (int)o, -1, (int)r, (int)type);
      return false;
  }
}

// Reads the value of the resource line held in line: the rest of the line
// after the first "=", and the lines after it that are no resource line
// (multi), up to 6,144 characters. The stream is left at the next resource
// line.
std::string collect(YMRA_FS_FILE *f, const char *line, bool multi, bool *ok) {
  *ok = true;
  const char *eq = std::strchr(line, '=');
  std::string value = eq ? eq + 1 : "";
  std::vector<char> buf(kLineBytes);
  char *next = buf.data();
  // A line longer than the line buffer goes on in the next pieces: one
  // line all the same, its value cut at 6,144 characters.
  for (size_t n = std::strlen(line); n && line[n - 1] != '\n';) {
    if (!ymra_fs_fgets(next, int(kLineBytes), f)) break;
    n = std::strlen(next);
    // Once the value is full the room is 0 and the rest is read but dropped, which keeps the
    // stream in step with the lines. With 6,100 characters held, a piece of 2,062 adds 44.
    const size_t room = LWM2M_FILES_VALUE_CHARS > value.size() ? LWM2M_FILES_VALUE_CHARS - value.size() : 0;
    value.append(next, std::min(room, n));
    line = next;
  }
  // Without multi the value ends with its line, and a following line that is no resource line is
  // left for load_lines to reject.
  if (!multi) {
    strip_crlf_end(value);
    return value;
  }
  bool continued = false;
  for (;;) {
    // The position is taken before each read, because a line is known to belong to the next
    // resource only after it has been read; the seek below then puts it back.
    const int32_t at = ymra_fs_ftell(f);
    if (!ymra_fs_fgets(next, int(kLineBytes), f)) break;
    int r, ri;
    if (resource_line(next, &r, &ri)) {
      // If the stream cannot go back, the next resource's line is lost, so ok turns false and
      // load_lines gives up on the file.
      if (ymra_fs_fseek(f, at, YMRA_FS_SEEK_SET) != 0) {
        LOG_ERR("## fseek not correct; file possibly malformed!");
        *ok = false;
      }
      break;
    }
    continued = true;
    const size_t room = LWM2M_FILES_VALUE_CHARS > value.size() ? LWM2M_FILES_VALUE_CHARS - value.size() : 0;
    value.append(next, std::min(room, std::strlen(next)));
  }
  if (!continued) {
    strip_crlf_end(value);
  } else if (value.size() >= 4 && value.compare(value.size() - 4, 4, "\r\n\r\n") == 0) {
    value.resize(value.size() - 2);
  }
  return value;
}

// Makes sure the instance is in the context before values are written to it: 0 when it is there,
// -1 when it could not be made. An existing instance is kept, so a file loads over its present
// values.
int32_t create_instance(Lwm2mContext *c, int32_t o, int32_t i) {
  if (Lwm2mCore_EntityExists(c, o, i, -1, -1)) return 0;
  // Other objects first through the initialisation their task registered;
  // an instance that did not make is created through the core.
  if (o > 2)
    if (Lwm2mObjCallback cb = getTaskObjInitCallback(0, uint16_t(o))) cb(Lwm2mCore_GetStaticClient(c), uint16_t(o));
  // The callback may already have made this instance, so the context is asked again before the
  // core creates it. The core must return the very id asked for; another id counts as a failure,
  // since the file's values belong to instance i.
  if (!Lwm2mCore_EntityExists(c, o, i, -1, -1) && Lwm2mCore_CreateObjectInstance(c, o, i) != i) return -1;
  return Lwm2mCore_EntityExists(c, o, i, -1, -1) ? 0 : -1;
}

// Writes one value into the context, the resource instance made first for
// a multi-valued resource.
bool write_value(Lwm2mContext *c, int32_t o, int32_t i, int32_t r, int32_t ri, const Lwm2mResourceDefinition *def,
                 const std::vector<uint8_t> &v) {
  // The result of the creation is not examined here: a resource that could not be made shows up as
  // a refused write. A single-valued resource is written as instance 0 whatever the line says, so
  // "4_7=" goes to 0.
  if (!Lwm2mCore_EntityExists(c, o, i, r, -1)) Lwm2mCore_CreateResource(c, o, i, r);
  const int32_t rc = Lwm2mCore_WriteResourceValue(c, o, i, r, Lwm2mDefinition_IsMultiValued(def) ? ri : 0, v.data(),
                                                  int32_t(v.size()));
  if (rc != 0) {
    LOG_ERR("Write of /%d/%d/%d-%d refused (%d)", (int)o, (int)i, (int)r, (int)ri, (int)Lwm2mResult_GetLast());
    return false;
  }
  return true;
}

// Loads the lines of an open instance file: pass 0 only the short server
// id (Security 10, Server 0), pass 1 every other line, pass 2 all.
int32_t load_lines(Lwm2mContext *c, YMRA_FS_FILE *f, int32_t o, int32_t i, int pass, bool persistency, bool multi,
                   bool decrypt, int32_t *ssid) {
  // The short server id's resource for the two objects that are loaded in two passes; -1 for
  // others, which are loaded with pass 2.
  const int32_t id_resource = o == 0 ? 10 : o == 1 ? 0 : -1;
  std::vector<char> buf(kLineBytes);
  char *line = buf.data();
  // Starts at 1, so a pass that finds nothing to write counts as a success, for example pass 0 on
  // a file without a short server id.
  int32_t last = 1;
  Lwm2mDefinitionRegistry *reg = Lwm2mDefinition_GetRegistry(c);
  while (ymra_fs_fgets(line, int(kLineBytes), f)) {
    int r = -1, ri = -1;
    // With multi, collect takes such lines as part of the value before them, so this mainly meets
    // a bad first line. Without multi, a continuation line ends the load here.
    if (!resource_line(line, &r, &ri)) {
      // A line that is all line end (an empty line at the end) is no line.
      if (line[0] == '\r' || line[0] == '\n') continue;
      LOG_ERR("## Matches (%d) not correct; file possibly malformed!", 0);
      return 0;
    }
    bool ok = true;
    // Collected before the pass is checked, because a resource that is skipped must still have its
    // continuation lines read past.
    const std::string text = collect(f, line, multi, &ok);
    if (!ok) return 0;
    if ((pass == 0 && r != id_resource) || (pass == 1 && r == id_resource)) continue;
    const Lwm2mResourceDefinition *def = Lwm2mDefinition_LookupResourceById(reg, o, r);
    if (!def) {
      LOG_ERR("No definition for /%d/%d/%d", (int)o, (int)i, (int)r);
      last = 0;
      continue;
    }
    // Modes 1 and 2 are left out of a load, while the writer leaves out mode 1 alone: a mode 2
    // value can stand in the file without being read back. An unknown mode counts as 0 and is
    // loaded.
    if (persistency) {
      uint8_t mode = 0;
      if (Lwm2mCore_GetResourcePersistencyMode(c, o, r, &mode) != 0) {
        LOG_ERR("Failed to get resource persistency mode for /%d/%d/%d", (int)o, (int)i, (int)r);
        mode = 0;
      }
      if (mode == 1 || mode == 2) continue;
    }
    std::vector<uint8_t> v;
    if (!convert(o, r, def->type, text, v, decrypt)) {
      last = 0;
      continue;
    }
    // Each written line replaces the result, so the return value tells of the last resource tried,
    // and a later success covers an earlier failure. Skipped lines leave it unchanged.
    last = write_value(c, o, i, r, ri, def, v) ? 1 : 0;
    // Hands the Security instance's short server id to load_tree. Integers are 8 bytes here; the
    // first 4 hold the low half on a little-endian processor, so 101 arrives as 101.
    if (last && r == id_resource && ssid && o == 0 && v.size() == 8) std::memcpy(ssid, v.data(), 4);
  }
  return last;
}

// Loads one instance file, 1 for success and 0 otherwise. The ids come from the file's name, not
// its content: ".../CUR/1_0" is instance 0 of object 1. bootstrap_tree switches off the
// persistency filter, continued values, the opening of keys and the sealing at the end.
int32_t load_file(Lwm2mContext *c, const char *path, int32_t *ssid, bool bootstrap_tree) {
  const char *base = std::strrchr(path, '/');
  base = base ? base + 1 : path;
  int o = -1, i = -1;
  if (std::sscanf(base, "%d_%d", &o, &i) != 2 || !Lwm2mDefinition_LookupObject(Lwm2mDefinition_GetRegistry(c), o)) {
    LOG_ERR("Creation of /%d/%d failed ", o, i);
    return 0;
  }
  YMRA_FS_FILE *f = ymra_fs_fopen(path, "r");
  if (!f) return 0;
  int32_t rc = 0;
  if (create_instance(c, o, i) != 0) {
    LOG_ERR("Creation of /%d/%d failed ", o, i);
  } else if (o == 0 || o == 1) {
    // The short server id goes into the context first, then the file is read again from its start
    // for the other lines. Both passes must succeed for a result of 1.
    rc = load_lines(c, f, o, i, 0, !bootstrap_tree, !bootstrap_tree, !bootstrap_tree, ssid);
    if (ymra_fs_fseek(f, 0, YMRA_FS_SEEK_SET) != 0) LOG_ERR("FSEEK failed, read of %s could be compromised.", path);
    const int32_t rest = load_lines(c, f, o, i, 1, !bootstrap_tree, !bootstrap_tree, !bootstrap_tree, nullptr);
    rc = rc && rest;
  } else {
    rc = load_lines(c, f, o, i, 2, !bootstrap_tree, !bootstrap_tree, false, nullptr);
  }
  // Closed before the sealing below, which opens the same path anew and may rename a new file over
  // it.
  if (ymra_fs_fclose(f) != 0) LOG_ERR("Failed closing file");
  // A Security instance whose keys came in clear (a factory file) is kept
  // sealed from its first load on: no identity or key stays on the flash
  // in clear, and every copy made from it is sealed too.
  if (o == 0 && rc == 1 && !bootstrap_tree && !seal_security_file(path))
    LOG_ERR("Keys of %s not sealed", path);
  return rc;
}

// Loads the instances listed in a tree's object_list (one object, or all
// for an id of 65535 or more); the Security short server ids kept.
int32_t load_tree(Lwm2mContext *c, const char *agentDir, const char *tree, int32_t only, bool bootstrap_tree,
                  Lwm2mList *failed) {
  char list[LWM2M_PATH_BYTES];
  if (!join(list, agentDir, tree, "object_list")) return 0;
  YMRA_FS_FILE *f = ymra_fs_fopen(list, "r");
  if (!f) return 0;
  // Room for 95 characters, the line feed and the terminator.
  char line[LWM2M_FILES_LIST_LINE_CHARS + 2];
  int32_t ssids[LWM2M_FILES_MAX_SSIDS];
  uint32_t nssid = 0;
  // Tells whether the list itself was read. An instance file that fails does not change it; its
  // path goes to failed instead.
  int32_t rc = 1;
  while (ymra_fs_fgets(line, sizeof line, f)) {
    int o = -1, i = -1;
    // A bad line ends the walk with 0, but instances loaded before it stay in the context and
    // their short server ids are still synchronised below.
    if (std::sscanf(line, "%d_%d=", &o, &i) != 2) {
      if (line[0] == '\r' || line[0] == '\n') continue;
      LOG_ERR("## Matches (%d) not correct; file possibly malformed!", 0);
      rc = 0;
      break;
    }
    if (only < 65535 && o != only) continue;
    // A failure is only logged, since load_file tries to create a missing instance again.
    if (bootstrap_tree && !Lwm2mCore_EntityExists(c, o, i, -1, -1) && Lwm2mCore_CreateObjectInstance(c, o, i) >= 65535)
      LOG_ERR("Error creating objInst %d/%d. Data could be compromised!", o, i);
    char name[32], path[LWM2M_PATH_BYTES];
    std::snprintf(name, sizeof name, "%d_%d", o, i);
    if (!join(path, agentDir, tree, name)) continue;
    // Stays -1 unless the file was a Security instance whose short server id was written, so the
    // test below passes over the other files.
    int32_t ssid = -1;
    if (load_file(c, path, &ssid, bootstrap_tree) != 1) ostrel_lwm2m_path_list_add(failed, path);
    if (o == 0 && ssid > 0 && nssid < LWM2M_FILES_MAX_SSIDS) ssids[nssid++] = ssid;
  }
  ymra_fs_fclose(f);
  // Runs after the whole list, so that instances listed later than a Security instance are in the
  // context too. Ids beyond the first ten are not kept and so not synchronised here.
  for (uint32_t k = 0; k < nssid; k++)
    if (Lwm2mServer_SyncSecurityInfo(c, ssids[k]) != 0) LOG_ERR("Synchronizing info for %d failed", (int)ssids[k]);
  return rc;
}

}  // namespace

namespace lwm2m_files {

// Tells a sealed key from a plain one by the text alone, then opens or decodes it. out must be
// empty on entry, because the "0x" branch appends to it; both callers pass a new vector.
bool security_key(const std::string &text, std::vector<uint8_t> &out, bool *was_sealed) {
  const size_t bytes = text.size() / 2;
  // Sealed text is bare hexadecimal: either it starts with "01" and holds the overhead plus whole
  // 16-byte blocks, or it holds at least two whole blocks. 64 digits make 32 bytes and pass the
  // second test. Text with "0x" in front fails all_hex at the "x" and is plain.
  const bool looks_sealed =
      all_hex(text) && ((bytes >= LWM2M_SEAL_OVERHEAD + 16 && (bytes - LWM2M_SEAL_OVERHEAD) % 16 == 0 &&
                         text.compare(0, 2, "01") == 0) ||
                        (bytes >= 32 && bytes % 16 == 0));
  // Set before the value is opened, so the caller learns the form even when the opening fails.
  if (was_sealed) *was_sealed = looks_sealed;
  if (looks_sealed) {
    uint8_t *raw = nullptr;
    if (ostrel_lwm2m_utils_hexstr_to_bytes(text.c_str(), &raw, uint32_t(text.size())) != 0) {
      LOG_ERR("Secret decr hexstr_to_bytes Error");
      return false;
    }
    uint8_t *plain = nullptr;
    uint32_t n = 0;
    const int32_t rc = ostrel_lwm2m_utils_crypto_decrypt(raw, uint32_t(bytes), &plain, &n, 0);
    ymra_os_free(raw);
    if (rc != 0) {
      LOG_ERR("ERROR! decrypt_and_tag");
      return false;
    }
    out.assign(plain, plain + n);
    // The opened key is overwritten before its memory goes back to the heap; volatile keeps the
    // compiler from dropping writes that nothing reads.
    volatile uint8_t *w = plain;
    for (uint32_t i = 0; i < n; i++) w[i] = 0;
    ymra_os_free(plain);
    return true;
  }
  if (text.compare(0, 2, "0x") == 0 && all_hex(text.substr(2))) {
    for (size_t i = 2; i < text.size(); i += 2) out.push_back(ostrel_lwm2m_utils_hexpair_to_byte(text.c_str() + i));
    return true;
  }
  out.assign(text.begin(), text.end());
  return true;
}

}  // namespace lwm2m_files

extern "C" {

// Loads one file under the working-tree rules: keys are opened, and a Security file with clear
// keys is rewritten sealed. shortServerId is written only for a Security file that holds the id,
// so the caller should set it beforehand.
int32_t Lwm2mCore_LoadInstanceFile(Lwm2mContext *context, const char *path, int32_t *shortServerId) {
  if (!context || !path) return 0;
  return load_file(context, path, shortServerId, false);
}

// Turns the loader's 1 into 0 and anything else, a null client included, into 3.
int32_t KiriStaticClient_loadInstanceFile(KiriStaticClient *client, const char *path) {
  return client && Lwm2mCore_LoadInstanceFile(client->context, path, nullptr) == 1 ? 0 : 3;
}

int32_t Lwm2mCore_LoadConfigFiles(Lwm2mContext *context, const char *agentDir, Lwm2mList *failed) {
  if (!context || !agentDir) return 0;
  const uint32_t wd = Lwm2mCore_SelectWorkingDir(context, agentDir);
  if (wd != LWM2M_WD_DEF && wd != LWM2M_WD_BST && wd != LWM2M_WD_CUR) {
    LOG_ERR("Valid directory structure not find. Old INI file system");
    return 0;
  }
  // 65535 asks for every object in the list.
  return load_tree(context, agentDir, tree_of(wd), 65535, false, failed);
}

int32_t Lwm2mCore_LoadBootstrapFiles(Lwm2mContext *context, const char *agentDir, int32_t objectId) {
  if (!context || !agentDir) return 0;
  char list[LWM2M_PATH_BYTES];
  if (!join(list, agentDir, "BST/", "object_list") || ostrel_lwm2m_utils_files_exists(list) != 0) return 0;
  // The result is dropped: 1 means that the list exists, even if a line or an instance in it
  // failed. In this mode values end with their line and keys are not opened.
  load_tree(context, agentDir, "BST/", objectId, true, nullptr);
  return 1;
}

// Reads the files directly, without a context. A return of 0 does not mean a server was found; the
// caller must look at found.
int32_t Lwm2mCore_GetDefaultBootstrapUri(char *uri, uint8_t *found, const char *agentDir) {
  if (!uri || !found || !agentDir) return LWM2M_ERR;
  *found = 0;
  char list[LWM2M_PATH_BYTES];
  YMRA_FS_FILE *f = join(list, agentDir, "DEF/", "object_list") ? ymra_fs_fopen(list, "r") : nullptr;
  if (!f) return LWM2M_ERR;
  char line[LWM2M_FILES_LIST_LINE_CHARS + 2];
  int32_t rc = 0;
  while (rc == 0 && ymra_fs_fgets(line, sizeof line, f)) {
    int o = -1, i = -1;
    if (std::sscanf(line, "%d_%d=", &o, &i) != 2) {
      if (line[0] == '\r' || line[0] == '\n') continue;
      rc = LWM2M_ERR;
      break;
    }
    if (o != 0) continue;
    char name[32], path[LWM2M_PATH_BYTES];
    std::snprintf(name, sizeof name, "0_%d", i);
    YMRA_FS_FILE *s = join(path, agentDir, "DEF/", name) ? ymra_fs_fopen(path, "r") : nullptr;
    if (!s) continue;
    std::vector<char> a(kLineBytes), b(kLineBytes);
    char *first = a.data(), *second = b.data();
    int flag = -1;
    // Relies on the order in the file: the URI "0_0=" in the first line, the bootstrap flag "1_0="
    // in the second. A flag of 0 is an ordinary server and is passed over in silence; a flag still
    // at -1 was not readable and is logged.
    if (ymra_fs_fgets(first, int(kLineBytes), s) && ymra_fs_fgets(second, int(kLineBytes), s) &&
        std::sscanf(second, "1_0=%d", &flag) == 1 && flag == 1) {
      // A second bootstrap server ends the walk with -3, while uri and found keep the first one.
      if (*found) {
        LOG_ERR("-ERROR: more than one bstrap server. Fail");
        rc = -3;
      } else {
        Lwm2mUtil_StripCRLF(first);
        // Zeroed and copied whole, so uri gets 96 bytes whatever the length of the text. %95s
        // leaves room for the terminator and stops at white space.
        char text[96] = {};
        if (std::sscanf(first, "0_0=%95s", text) == 1) {
          std::memcpy(uri, text, sizeof text);
          *found = 1;
        }
      }
    } else if (flag == -1) {
      LOG_ERR("## Matches (%d) not correct; file possibly malformed!", 0);
    }
    ymra_fs_fclose(s);
  }
  ymra_fs_fclose(f);
  return rc;
}

// Reads "0_0_STS" from the agent folder itself, not from a tree: the URI in the first line, the
// bootstrap flag in the second. A line that is absent leaves its field as the caller set it and
// still gives 0, so the record should be filled beforehand.
int32_t Lwm2m_parseStsObjInitFile(Lwm2mContext *context, Lwm2mStsRecord *record) {
  const char *dir = context ? Lwm2mCore_GetAgentDirectory(context) : nullptr;
  char path[LWM2M_PATH_BYTES];
  if (!dir || !record || !join(path, dir, "0_0_STS")) {
    LOG_ERR("Lwm2m_parseStsObjInitFile failed. BAD ARGS");
    return LWM2M_ERR;
  }
  YMRA_FS_FILE *f = ymra_fs_fopen(path, "r");
  if (!f) return LWM2M_ERR;
  std::vector<char> buf(kLineBytes);
  char *line = buf.data();
  int32_t rc = 0;
  if (ymra_fs_fgets(line, int(kLineBytes), f)) {
    Lwm2mUtil_StripCRLF(line);
    char uri[256] = {};
    if (std::sscanf(line, "0_0=%255s", uri) == 1) std::memcpy(record->serverUri, uri, sizeof uri);
    else rc = LWM2M_ERR;
  }
  if (rc == 0 && ymra_fs_fgets(line, int(kLineBytes), f)) {
    int flag = 0;
    if (std::sscanf(line, "1_0=%d", &flag) == 1) record->bootstrapServer = flag;
    else rc = LWM2M_ERR;
  }
  ymra_fs_fclose(f);
  return rc;
}

// Copies the Secret Key of BST/0_1 as its text stands in the file, without opening it.
int32_t Lwm2mCore_ReadBstSecretKey(char *out, uint32_t size, const char *agentDir) {
  char path[LWM2M_PATH_BYTES];
  if (!out || !agentDir || !join(path, agentDir, "BST/", "0_1")) return LWM2M_ERR;
  YMRA_FS_FILE *f = ymra_fs_fopen(path, "r");
  if (!f) return LWM2M_ERR;
  std::vector<char> buf(kLineBytes);
  char *line = buf.data();
  int32_t rc = LWM2M_ERR;
  while (ymra_fs_fgets(line, int(kLineBytes), f)) {
    if (std::strncmp(line, "5_0=", 4) != 0) continue;
    Lwm2mUtil_StripCRLF(line);
    const size_t n = std::strlen(line + 4);
    // The size must cover the terminator too: a text of 64 characters needs 65 bytes. The first
    // "5_0=" line decides, and out is untouched on failure.
    if (n >= size) {
      LOG_ERR("Wrong psk size (%d)", (int)n);
    } else {
      std::memcpy(out, line + 4, n + 1);
      rc = 0;
    }
    break;
  }
  ymra_fs_fclose(f);
  return rc;
}

// The node holds its own copy of the path, so the caller may reuse its buffer, as load_tree does
// for each line. Lwm2mCore_FreeFailedFiles releases the nodes.
int32_t ostrel_lwm2m_path_list_add(Lwm2mList *head, const char *path) {
  if (!head || !path || std::strlen(path) >= sizeof(Lwm2mFailedFile::path) || std::strcmp(path, ".") == 0 ||
      std::strcmp(path, "..") == 0)
    return 1;
  auto *n = static_cast<Lwm2mFailedFile *>(ymra_os_calloc(sizeof(Lwm2mFailedFile)));
  if (!n) return LWM2M_ERR;
  Lwm2mList_Init(&n->link);
  std::memcpy(n->path, path, std::strlen(path) + 1);
  Lwm2mList_AddTail(&n->link, head);
  return 0;
}

void Lwm2mCore_FreeFailedFiles(Lwm2mList *failed) {
  if (!failed) return;
  // Takes the first node until the head points to itself. The head belongs to the caller and is
  // left as an empty list. A node can be freed through its link because the link is its first
  // member.
  while (failed->next != failed) {
    Lwm2mList *n = failed->next;
    Lwm2mList_Remove(n);
    ymra_os_free(n);
  }
}

}  // extern "C"
