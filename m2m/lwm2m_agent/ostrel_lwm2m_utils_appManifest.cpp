// Software packages: the manifest's tokenizer and record, installing and
// uninstalling their files (ostrel_lwm2m_app_manifest.h).
#include "ostrel_lwm2m_app_manifest.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ostrel_lwm2m_carrier_config.h"
#include "ostrel_lwm2m_files.h"
#include "ostrel_lwm2m_utils.h"
#include "ymra_appmng.h"
#include "ymra_os.h"

namespace {

constexpr char kLwm2mSrc[] = "ostrel_lwm2m_utils_appManifest";
constexpr uint32_t kPathBytes = 128;
constexpr int32_t kPartial = -101;
constexpr int32_t kNoMemory = -102;

// ---- tokenizer ---------------------------------------------------------------------------------

// Appends token index to the children of parent.
void adopt(JSON_TOKEN_T *t, int32_t parent, int32_t index) {
  if (parent < 0) return;
  t[parent].size++;
  if (t[parent].firstChild < 0) {
    t[parent].firstChild = index;
    return;
  }
  int32_t c = t[parent].firstChild;
  while (t[c].nextSibling >= 0) c = t[c].nextSibling;
  t[c].nextSibling = index;
}

// The most recent object or array still open, -1 when none.
int32_t open_container(const JSON_TOKEN_T *t, uint32_t count) {
  for (int32_t i = int32_t(count) - 1; i >= 0; i--)
    if ((t[i].type == JSON_OBJECT || t[i].type == JSON_ARRAY) && t[i].start >= 0 && t[i].end < 0) return i;
  return -1;
}

bool is_hex(const char *s, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

void hex_to_bytes(const char *s, uint8_t out[32]) {
  auto v = [](char c) { return uint8_t(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10); };
  for (size_t i = 0; i < 32; i++) out[i] = uint8_t(v(s[2 * i]) << 4 | v(s[2 * i + 1]));
}

// One plain file name: the only form a manifest may give, so that no
// entry reaches outside the folders it is installed into or read from.
bool plain_name(const char *name) {
  if (!name || !name[0] || std::strlen(name) >= APP_MANIFEST_NAME_MAX) return false;
  if (std::strstr(name, "..")) return false;
  for (const char *p = name; *p; p++)
    if (*p == '/' || *p == '\\' || static_cast<unsigned char>(*p) < 32 || *p == 127) return false;
  return true;
}

// A required string of the root object within its limit into *out; false
// (logged as the key's messages, the limit silently) when it is not.
bool required_text(const JSON_TOKEN_T *t, const char *text, const char *key, uint32_t limit, char **out) {
  const int32_t k = json_find_key(t, text, 0, key);
  if (k < 0 || t[k].firstChild < 0) {
    LWM2M_ERROR("ERROR: %s not found", key);
    return false;
  }
  const JSON_TOKEN_T &v = t[t[k].firstChild];
  if (v.type != JSON_STRING) {
    LWM2M_ERROR("ERROR: %s expected a string", key);
    return false;
  }
  *out = json_token_unescape(text, &v, limit);
  return *out != nullptr;
}

void free_files(APP_MANIFEST_FILES_T &f) {
  for (uint32_t i = 0; f.filesInfo && i < f.count; i++) {
    ymra_os_free(f.filesInfo[i].src);
    ymra_os_free(f.filesInfo[i].dest);
  }
  ymra_os_free(f.filesInfo);
  f = {};
}

// One of the three optional lists; false when it is there and bad.
bool parse_list(const JSON_TOKEN_T *t, const char *text, const char *key, bool partial_ok, APP_MANIFEST_FILES_T &out) {
  const int32_t k = json_find_key(t, text, 0, key);
  if (k < 0 || t[k].firstChild < 0) return true;
  const int32_t a = t[k].firstChild;
  if (t[a].type != JSON_ARRAY) {
    LWM2M_ERROR("ERROR: %s expected a list", key);
    return false;
  }
  for (int32_t e = t[a].firstChild; e >= 0; e = t[e].nextSibling)
    if (t[e].type != JSON_OBJECT) {
      LWM2M_ERROR("ERROR: %s expected to contain JSON objects", key);
      return false;
    }
  const uint32_t n = uint32_t(t[a].size);
  // An empty list still has its array (the installers tell it apart).
  out.filesInfo = static_cast<APP_MANIFEST_FILE_INFO_T *>(ymra_os_calloc(uint32_t(sizeof(APP_MANIFEST_FILE_INFO_T)) * (n ? n : 1)));
  if (!out.filesInfo) return false;
  out.count = n;
  uint32_t i = 0;
  for (int32_t e = t[a].firstChild; e >= 0; e = t[e].nextSibling, i++) {
    const int32_t rc = appManifest_parseFileInfo(t, text, e, &out.filesInfo[i]);
    if (rc == 0 || (rc == kPartial && partial_ok)) continue;
    LWM2M_ERROR("Error parsing element %d of list \"%s\"", (int)i, key);
    return false;
  }
  return true;
}

// Installs one list into folder.
int32_t install_list(APP_MANIFEST_FILES_T &files, const char *folder, const char *what) {
  if (!files.filesInfo) return 0;
  if (files.count == 0) {
    LWM2M_ERROR("%s error", what);
    return -1;
  }
  auto *dst = static_cast<char *>(ymra_os_malloc(kPathBytes));
  auto *src = static_cast<char *>(ymra_os_malloc(kPathBytes));
  if (!dst || !src) {
    ymra_os_free(dst);
    ymra_os_free(src);
    return kNoMemory;
  }
  int32_t rc = 0;
  ostrel_lwm2m_utils_files_mkdir_path(folder);  // a fresh module has no such folder yet
  for (uint32_t i = 0; rc == 0 && i < files.count; i++) {
    const APP_MANIFEST_FILE_INFO_T &f = files.filesInfo[i];
    if (!f.src) {
      LWM2M_ERROR("%s.filesInfo[%d].src is NULL", what, (int)i);
      rc = -1;
    } else if (ostrel_lwm2m_utils_files_exists(APP_MANIFEST_TEMP_DIR) != 0) {
      LWM2M_ERROR("temp_app_dwnl folder does not exist");
      rc = -1;
    } else if (!plain_name(f.src) || !plain_name(f.dest)) {
      // A record not made by the parse: its names are checked here too.
      LWM2M_ERROR("%s.filesInfo[%d] names no plain file", what, (int)i);
      rc = -1;
    } else {
      std::snprintf(dst, kPathBytes, "%s%s", folder, f.dest);
      std::snprintf(src, kPathBytes, "%s%s", APP_MANIFEST_TEMP_DIR, f.src);
      if (ostrel_lwm2m_utils_files_exists(dst) == 0 && ostrel_lwm2m_utils_files_remove(dst) != 0) {
        LWM2M_ERROR("Failed to remove file: %s", dst);
        rc = -1;
      } else if (ostrel_lwm2m_utils_files_copy(src, dst) != 0) {
        LWM2M_ERROR("Failed to copy file: %s", dst);
        rc = -1;
      } else if (ostrel_lwm2m_utils_files_remove(src) != 0) {
        LWM2M_ERROR("removing srcFilePath fail");
      }
    }
  }
  ymra_os_free(dst);
  ymra_os_free(src);
  return rc;
}

}  // namespace

extern "C" {

void json_init(JSON_PARSER_T *parser) {
  if (parser) *parser = {0, 0, -1};
}

int32_t json_parse(JSON_PARSER_T *p, const char *text, uint32_t length, JSON_TOKEN_T *tokens, uint32_t capacity) {
  if (!p || !text) return -2;
  // Counting only: the same pass over a scratch array of its own.
  std::vector<JSON_TOKEN_T> scratch;
  const bool counting = tokens == nullptr;
  auto take = [&](uint8_t type, int32_t start, int32_t end) -> int32_t {
    if (counting) {
      scratch.push_back({type, start, end, 0, -1, -1});
      tokens = scratch.data();
      return int32_t(p->next++);
    }
    if (p->next >= capacity) return -1;
    tokens[p->next] = {type, start, end, 0, -1, -1};
    return int32_t(p->next++);
  };
  for (; p->pos < length && text[p->pos]; p->pos++) {
    const char c = text[p->pos];
    switch (c) {
      case '{':
      case '[': {
        const int32_t i = take(c == '{' ? JSON_OBJECT : JSON_ARRAY, int32_t(p->pos), -1);
        if (i < 0) return -1;
        adopt(tokens, p->parent, i);
        p->parent = i;
        break;
      }
      case '}':
      case ']': {
        const int32_t i = open_container(tokens, p->next);
        if (i < 0 || tokens[i].type != (c == '}' ? JSON_OBJECT : JSON_ARRAY)) return -2;
        tokens[i].end = int32_t(p->pos) + 1;
        p->parent = open_container(tokens, p->next);
        break;
      }
      case '"': {
        const uint32_t start = p->pos + 1;
        uint32_t q = start;
        for (; q < length && text[q] && text[q] != '"'; q++) {
          if (text[q] != '\\') continue;
          if (q + 1 >= length || !text[q + 1]) return -3;
          if (!std::strchr("\"/\\bfnrt", text[q + 1])) return -2;
          q++;
        }
        if (q >= length || !text[q]) return -3;
        const int32_t i = take(JSON_STRING, int32_t(start), int32_t(q));
        if (i < 0) return -1;
        adopt(tokens, p->parent, i);
        p->pos = q;
        break;
      }
      case '\t':
      case '\r':
      case '\n':
      case ' ': break;
      case ':': p->parent = int32_t(p->next) - 1; break;
      case ',':
        if (p->parent >= 0 && tokens[p->parent].type != JSON_OBJECT && tokens[p->parent].type != JSON_ARRAY)
          p->parent = open_container(tokens, p->next);
        break;
      default: {
        const uint32_t start = p->pos;
        uint32_t q = start;
        for (; q < length && text[q] && !std::strchr(":\t\r\n ,]}", text[q]); q++)
          if (static_cast<unsigned char>(text[q]) < 32 || static_cast<unsigned char>(text[q]) > 126) return -2;
        const int32_t i = take(JSON_PRIMITIVE, int32_t(start), int32_t(q));
        if (i < 0) return -1;
        adopt(tokens, p->parent, i);
        p->pos = q - 1;
        break;
      }
    }
  }
  for (uint32_t i = 0; i < p->next; i++)
    if (tokens[i].start >= 0 && tokens[i].end < 0) return -3;
  return int32_t(p->next);
}

int32_t json_token_equals(const char *text, const JSON_TOKEN_T *t, const char *s) {
  if (!text || !t || !s) return 0;
  const size_t n = size_t(t->end - t->start);
  return std::strlen(s) == n && std::memcmp(text + t->start, s, n) == 0 ? 1 : 0;
}

int32_t json_find_key(const JSON_TOKEN_T *tokens, const char *text, int32_t object, const char *key) {
  if (!tokens || !text || !key || object < 0 || tokens[object].type != JSON_OBJECT) return -1;
  for (int32_t k = tokens[object].firstChild; k >= 0; k = tokens[k].nextSibling)
    if (tokens[k].type == JSON_STRING && json_token_equals(text, &tokens[k], key)) return k;
  return -1;
}

char *json_token_unescape(const char *text, const JSON_TOKEN_T *t, uint32_t maximum) {
  if (!text || !t) return nullptr;
  const uint32_t raw = uint32_t(t->end - t->start);
  if (raw > 2 * maximum) return nullptr;
  auto *out = static_cast<char *>(ymra_os_malloc(raw + 1));
  if (!out) return nullptr;
  uint32_t n = 0;
  for (uint32_t i = 0; i < raw; i++) {
    char c = text[t->start + int32_t(i)];
    if (c == '\\' && i + 1 < raw) {
      c = text[t->start + int32_t(++i)];
      switch (c) {
        case 'n': c = '\n'; break;
        case 'r': c = '\r'; break;
        case 'b': c = '\b'; break;
        case 't': c = '\t'; break;
        case 'f': c = '\f'; break;
        default: break;  // \\, \" and \/ stand for themselves, as any other
      }
    }
    out[n++] = c;
  }
  out[n] = 0;
  if (n > maximum) {
    ymra_os_free(out);
    return nullptr;
  }
  return out;
}

int32_t json_token_copy(const char *text, const JSON_TOKEN_T *t, char *buffer, uint32_t size) {
  if (!text || !t || !buffer) return -1;
  const uint32_t n = uint32_t(t->end - t->start);
  if (n + 1 > size) return -1;
  std::memcpy(buffer, text + t->start, n);
  buffer[n] = 0;
  return int32_t(n);
}

int32_t appManifest_deleteInfo(APP_MANIFEST_INFO_T *r) {
  if (!r) return -2;
  ymra_os_free(r->name);
  ymra_os_free(r->version);
  ymra_os_free(r->executableBaseline);
  ymra_os_free(r->baseUrl);
  r->name = r->version = r->executableBaseline = r->baseUrl = nullptr;
  free_files(r->filesInstall);
  free_files(r->filesUninstall);
  free_files(r->filesLwm2mObj);
  return 0;
}

int32_t appManifest_parseFileInfo(const JSON_TOKEN_T *t, const char *text, int32_t object, APP_MANIFEST_FILE_INFO_T *e) {
  if (!t || !text || !e) return -2;
  *e = {};
  e->type = APP_FILE_UNKNOWN;
  auto value = [&](const char *key) -> const JSON_TOKEN_T * {
    const int32_t k = json_find_key(t, text, object, key);
    return k >= 0 && t[k].firstChild >= 0 ? &t[t[k].firstChild] : nullptr;
  };
  const JSON_TOKEN_T *v = value("dest");
  if (!v) {
    LWM2M_ERROR("ERROR: dest not found");
    return -1;
  }
  if (v->type != JSON_STRING) {
    LWM2M_ERROR("ERROR: dest expected a string");
    return -1;
  }
  e->dest = json_token_unescape(text, v, 80);
  if (!plain_name(e->dest)) {
    LWM2M_ERROR("ERROR: dest is no plain file name");
    return -1;
  }
  // "src" is read (and its name checked) whatever comes after it, so that
  // a partial entry (an uninstall's) still names its file and no bad name
  // passes because its entry stopped early.
  const JSON_TOKEN_T *src = value("src");
  if (src && src->type == JSON_STRING) {
    e->src = json_token_unescape(text, src, 80);
    if (!plain_name(e->src)) {
      LWM2M_ERROR("ERROR: src is no plain file name");
      return -1;
    }
  }
  if (!(v = value("type")) || v->type != JSON_STRING) {
    if (v) LWM2M_ERROR("WARNING: type expected a string");
    return kPartial;
  }
  static const char *const kTypes[] = {"main app", "config", "lwm2m object"};
  for (uint8_t i = 0; i < 3; i++)
    if (json_token_equals(text, v, kTypes[i])) e->type = i;
  if (e->type == APP_FILE_UNKNOWN) return kPartial;
  if (!src || src->type != JSON_STRING) {
    if (src) LWM2M_ERROR("WARNING: src expected a string");
    return kPartial;
  }
  if (!(v = value("size")) || v->type != JSON_PRIMITIVE) {
    if (v) LWM2M_ERROR("WARNING: size expected a primitive");
    return kPartial;
  }
  char number[50];
  if (json_token_copy(text, v, number, sizeof number) < 1) return kPartial;
  uint64_t size = 0;
  for (const char *p = number; *p; p++) {
    if (*p < '0' || *p > '9' || (size = size * 10 + uint64_t(*p - '0')) > 0xFFFFFFFFull) return kPartial;
  }
  e->size = uint32_t(size);
  if (!(v = value("checksum")) || v->type != JSON_STRING) {
    if (v) LWM2M_ERROR("WARNING: checksum expected a string");
    return kPartial;
  }
  const int32_t n = v->end - v->start;
  if (n != 64) {
    LWM2M_ERROR("WARNING: checksum unexpected size %d (instead of %d)", (int)n, 64);
    return kPartial;
  }
  if (!is_hex(text + v->start, 64)) {
    LWM2M_ERROR("WARNING: checksum unable to convert from hex");
    return kPartial;
  }
  hex_to_bytes(text + v->start, e->checksum);
  return 0;
}

int32_t appManifest_parse(const char *text, uint32_t length, APP_MANIFEST_INFO_T *r) {
  if (!text || !r) return -2;
  auto *t = static_cast<JSON_TOKEN_T *>(ymra_os_malloc(uint32_t(sizeof(JSON_TOKEN_T)) * APP_MANIFEST_MAX_TOKENS));
  if (!t) {
    LWM2M_ERROR("Heap error");
    return -1;
  }
  *r = {};
  JSON_PARSER_T p;
  json_init(&p);
  bool ok = true;
  const int32_t count = json_parse(&p, text, length, t, APP_MANIFEST_MAX_TOKENS);
  if (count < 0) {
    LWM2M_ERROR("ERROR: deserialising JSON, malformed");
    ok = false;
  } else if (count == 0 || t[0].type != JSON_OBJECT) {
    LWM2M_ERROR("ERROR: deserialising JSON, root object not found");
    ok = false;
  }
  ok = ok && required_text(t, text, "name", 50, &r->name) && required_text(t, text, "version", 50, &r->version) &&
       required_text(t, text, "executable_baseline", 32, &r->executableBaseline) &&
       required_text(t, text, "baseUrl", 256, &r->baseUrl);
  if (ok && json_find_key(t, text, 0, "credentials") >= 0) LWM2M_INFO("WARNING: credentials not supported");
  if (ok) {
    const int32_t k = json_find_key(t, text, 0, "package_checksum");
    const JSON_TOKEN_T *v = k >= 0 && t[k].firstChild >= 0 ? &t[t[k].firstChild] : nullptr;
    if (!v) {
      LWM2M_ERROR("ERROR: package_checksum not found");
      ok = false;
    } else if (v->type != JSON_STRING) {
      LWM2M_ERROR("ERROR: package_checksum expected a string");
      ok = false;
    } else if (v->end - v->start != 64) {
      LWM2M_ERROR("ERROR: package_checksum unexpected size %d (instead of %d)", (int)(v->end - v->start), 64);
      ok = false;
    } else if (!is_hex(text + v->start, 64)) {
      LWM2M_ERROR("ERROR: package_checksum unable to convert from hex");
      ok = false;
    } else {
      hex_to_bytes(text + v->start, r->packageChecksum);
    }
  }
  ok = ok && parse_list(t, text, "files", false, r->filesInstall) &&
       parse_list(t, text, "uninstall_files", true, r->filesUninstall) &&
       parse_list(t, text, "lwm2m_objects", false, r->filesLwm2mObj);
  if (ok && r->filesInstall.count + r->filesUninstall.count + r->filesLwm2mObj.count == 0) {
    LWM2M_ERROR("No files found in Manifest");
    ok = false;
  }
  ymra_os_free(t);
  if (!ok) appManifest_deleteInfo(r);
  return ok ? 0 : -1;
}

int32_t appManifest_loadFile(const char *path, APP_MANIFEST_INFO_T *r) {
  if (!path || !r) return -2;
  LwM2MGenericData d{};
  if (ostrel_lwm2m_utils_files_read(path, &d) != 0 || !d.data) return -1;
  const int32_t rc = appManifest_parse(reinterpret_cast<const char *>(d.data), d.size, r);
  ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &d);
  return rc;
}

int32_t appManifest_install(APP_MANIFEST_INFO_T *r) {
  return r ? install_list(r->filesInstall, APP_MANIFEST_MOD_DIR, "filesInstall") : -2;
}

int32_t appManifest_installLwm2mObj(APP_MANIFEST_INFO_T *r) {
  return r ? install_list(r->filesLwm2mObj, APP_MANIFEST_XML_DIR, "filesLwm2mObj") : -2;
}

int32_t appManifest_uninstall(APP_MANIFEST_INFO_T *r) {
  if (!r) return -2;
  APP_MANIFEST_FILES_T &files = r->filesUninstall;
  if (!files.filesInfo) return 0;
  if (files.count == 0) {
    LWM2M_ERROR("filesUninstall error");
    return -1;
  }
  char path[kPathBytes];
  for (uint32_t i = 0; i < files.count; i++) {
    const char *src = files.filesInfo[i].src;
    if (!src) {
      LWM2M_ERROR("filesUninstall.filesInfo[%d].src is NULL", (int)i);
      return -1;
    }
    if (!plain_name(src)) {
      LWM2M_ERROR("filesUninstall.filesInfo[%d] names no plain file", (int)i);
      return -1;
    }
    std::snprintf(path, sizeof path, "%s%s", APP_MANIFEST_MOD_DIR, src);
    if (ostrel_lwm2m_utils_files_exists(path) == 0 && ostrel_lwm2m_utils_files_remove(path) != 0) {
      LWM2M_ERROR("Failed to remove file: %s", path);
      return -1;
    }
  }
  return 0;
}

const char *appManifest_getMainAppName(const APP_MANIFEST_INFO_T *r) {
  if (!r || !r->filesInstall.filesInfo) return nullptr;
  for (uint32_t i = 0; i < r->filesInstall.count; i++)
    if (r->filesInstall.filesInfo[i].type == APP_FILE_MAIN_APP) return r->filesInstall.filesInfo[i].dest;
  return nullptr;
}

int32_t appManifest_stopMainApp(const APP_MANIFEST_INFO_T *r) {
  const char *name = appManifest_getMainAppName(r);
  if (!name) {
    LWM2M_INFO("No main app in manifest");
    return 0;
  }
  if (std::strlen(name) > 80) {
    LWM2M_ERROR("Name app error");
    return -1;
  }
  ymra_appmng_app *app = ymra_appMng_getHandleByName(name);
  LWM2M_INFO("ymra_appMng_getHandleByName( %s ): 0x%x", name, (unsigned)reinterpret_cast<uintptr_t>(app));
  if (!app || ymra_appMng_state(app) != YMRA_APPMNG_STATE_RUNNING) {
    LWM2M_INFO("App handle not found, app not running");
    return 0;
  }
  // No delayed start brings it back once stopped.
  app->start_delay = 0;
  app->pending_delay = 0;
  if (const uint32_t rc = ymra_appMng_stop(app); rc != 0) {
    LWM2M_ERROR("ymra_appMng_stop failure, error %d", (int)rc);
    return -1;
  }
  LWM2M_INFO("ymra_appMng_stop success");
  if (ymra_appMng_state(app) == YMRA_APPMNG_STATE_STOPPED) {
    LWM2M_INFO("Application is completely stopped");
    return 0;
  }
  LWM2M_ERROR("Application has not stopped");
  return -1;
}

}  // extern "C"
