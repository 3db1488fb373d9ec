// The writer of the client's instance files, the object list, the copies
// between trees and the save entry point (lwm2m_files.h).
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "lwm2m_files_common.h"
#include "ostrel_lwm2m_crypto.h"
#include "ostrel_lwm2m_files.h"
#include "efs.h"
#include "ymra_fs.h"

namespace {

using namespace lwm2m_files;

// Macros for the same reason as in the readers: the trace carries the line of the call.
#define LOG_ERR(...) ostrel_lwm2m_log(kLwm2mSrc, __LINE__, TC_LWM2M, 2, __VA_ARGS__)
#define LOG_WARN(...) ostrel_lwm2m_log(kLwm2mSrc, __LINE__, TC_LWM2M, 3, __VA_ARGS__)

// Two digits per byte, the bytes 0A 1F giving "0A1F"; no bytes give an empty string.
std::string hex(const uint8_t *p, uint32_t n) {
  std::string s(2 * size_t(n), '0');
  ostrel_lwm2m_utils_bytes_to_hexstr(s.data(), p, n);
  return s;
}

// "%.20f" with its trailing zeros trimmed, one kept after the point.
std::string float_text(double v) {
  // The longest double has 309 digits before the point; with sign, point and 20 decimals that
  // makes 331 characters, which fit.
  char buf[400];
  const int n = std::snprintf(buf, sizeof buf, "%.20f", v);
  if (n <= 0 || n >= static_cast<int>(sizeof buf)) {
    LOG_ERR("Not allocating lBuffer to float, snprintf evaluation returned %d", n);
    return "";
  }
  std::string s(buf, size_t(n));
  // The trim below stops at one digit after the point: 21.5 prints as "21.50000000000000000000"
  // and ends as "21.5", while 3 ends as "3.0". Infinity and not-a-number print without a point and
  // are returned as they are.
  const size_t dot = s.find('.');
  if (dot == std::string::npos) {
    LOG_WARN("Float not trimmed");
    return s;
  }
  while (s.size() > dot + 2 && s.back() == '0') s.pop_back();
  return s;
}

// The value text of one resource instance; false when it cannot be made
// (a Security key that cannot be sealed).
bool value_text(int32_t objectId, int32_t resourceId, uint16_t type, const uint8_t *v, int32_t len, std::string &out) {
  // The counterpart of convert in the readers. A value that merely has the wrong size becomes 0 or
  // an empty text and still returns true; false is kept for a key that could not be sealed,
  // because that must stop the whole instance. Callers pass a non-null v with len above 0, which
  // the boolean case relies on.
  switch (type) {
    case KiriResourceType_String:
    case KiriResourceType_StringArray:
      // Stops at a zero byte inside the value, if there is one, so that no terminator gets into
      // the file.
      out.assign(reinterpret_cast<const char *>(v), strnlen(reinterpret_cast<const char *>(v), size_t(len)));
      return true;
    case KiriResourceType_Integer:
    case KiriResourceType_IntegerArray:
    case KiriResourceType_Time:
    case KiriResourceType_TimeArray: {
      int64_t n = 0;
      if (ostrel_lwm2m_utils_bytes_to_int64(&n, v, uint32_t(len)) != 0) {
        LOG_ERR("Failure in creating the input value; it will be set to 0");
        n = 0;
      }
      out = std::to_string(static_cast<long long>(n));
      return true;
    }
    case KiriResourceType_Float:
    case KiriResourceType_FloatArray: {
      double d = 0;
      // Copied with memcpy since v need not be aligned for a double. Four bytes are taken as a
      // float and widened; another length leaves 0, written as "0.0".
      if (len == 8) std::memcpy(&d, v, 8);
      else if (len == 4) {
        float f;
        std::memcpy(&f, v, 4);
        d = f;
      }
      out = float_text(d);
      return true;
    }
    case KiriResourceType_Boolean:
    case KiriResourceType_BooleanArray: out = v[0] ? "1" : "0"; return true;
    case KiriResourceType_Opaque:
    case KiriResourceType_OpaqueArray: {
      if (!sealed_key(objectId, resourceId)) {
        // The bytes 0A 1F become "0x0A1F", which convert decodes again; in the Security object
        // they become "0A1F".
        out = (objectId == 0 ? "" : "0x") + hex(v, uint32_t(len));
        return true;
      }
      uint8_t *sealed = nullptr;
      uint32_t n = 0;
      // The cipher allocates the sealed bytes and this function frees them once they are turned
      // into text.
      if (ostrel_lwm2m_utils_crypto_encrypt(v, uint32_t(len), &sealed, &n, 0) != 0) {
        LOG_ERR("Security key /0/x/%d not sealed: instance not stored", (int)resourceId);
        return false;
      }
      out = hex(sealed, n);
      ymra_os_free(sealed);
      return true;
    }
    case KiriResourceType_ObjectLink:
    case KiriResourceType_ObjectLinkArray: {
      // A link needs two 16-bit ids, 4 bytes in all. A shorter value leaves the text empty, so the
      // line is written with nothing after "=".
      if (len < 4) {
        LOG_ERR("ObjLink string invalid size %d", (int)len);
        out.clear();
        return true;
      }
      uint16_t link[2];
      std::memcpy(link, v, 4);
      char buf[16];
      std::snprintf(buf, sizeof buf, "%hu:%hu", link[0], link[1]);
      out = buf;
      return true;
    }
    // A type without a text form gives an empty value and does not stop the instance.
    default: out.clear(); return true;
  }
}

// The resource-instance ids of a resource: those in the index, or 0 for a
// single value the index keeps without instances.
std::vector<int32_t> instance_ids(Lwm2mContext *c, int32_t o, int32_t i, int32_t r) {
  // -1 asks for the first id and a negative answer ends the walk. The ids are gathered before
  // instance_lines reads any of the values.
  std::vector<int32_t> ids;
  for (int32_t ri = Lwm2mCore_GetNextResourceInstanceId(c, o, i, r, -1); ri >= 0;
       ri = Lwm2mCore_GetNextResourceInstanceId(c, o, i, r, ri))
    ids.push_back(ri);
  if (ids.empty()) ids.push_back(0);
  return ids;
}

// Every line of an instance file, built before anything is written.
bool instance_lines(Lwm2mContext *c, int32_t o, int32_t i, std::string &text) {
  Lwm2mDefinitionRegistry *reg = Lwm2mDefinition_GetRegistry(c);
  for (int32_t r = Lwm2mCore_GetNextResourceId(c, o, i, -1); r >= 0; r = Lwm2mCore_GetNextResourceId(c, o, i, r)) {
    const Lwm2mResourceDefinition *def = Lwm2mDefinition_LookupResourceById(reg, o, r);
    // Resources that can only be executed hold no value to keep, and without a definition the type
    // is not known.
    if (!def || def->operations == LWM2M_OP_EXECUTE) continue;
    uint8_t mode = 0;
    if (Lwm2mCore_GetResourcePersistencyMode(c, o, r, &mode) != 0) {
      LOG_ERR("Failed to get resource persistency mode for /%d/%d/%d", (int)o, (int)i, (int)r);
      mode = 0;
    }
    // Mode 1 stays out of the file. Mode 2 is written, though load_lines skips it on a
    // working-tree load.
    if (mode == 1) continue;
    for (int32_t ri : instance_ids(c, o, i, r)) {
      const uint8_t *v = nullptr;
      int32_t len = 0;
      if (Lwm2mCore_ReadResource(c, o, i, r, ri, &v, &len) < 0) {
        LOG_ERR("Read on /%d/%d/%d-%d failed, handler returned %d", (int)o, (int)i, (int)r, (int)ri, -1);
        continue;
      }
      // An empty value gets no line, so after a reload the file says nothing about that resource.
      if (!v || len <= 0) continue;
      std::string value;
      // One key that cannot be sealed drops the text of the whole instance, and nothing has been
      // written by then.
      if (!value_text(o, r, def->type, v, len, value)) return false;
      // Resource 1, instance 0 with the integer 86400 gives "1_0=86400" and CR LF, the form that
      // resource_line and collect take apart.
      text += std::to_string(r) + "_" + std::to_string(ri) + "=" + value + "\r\n";
    }
  }
  return true;
}

// The text goes to "<path>~" and is renamed over the file once whole: a
// power cut in the write leaves the old file or the new one, never a cut
// one (an instance file without its URI would keep the client silent).
bool write_whole(const char *path, const std::string &text) {
  // LWM2M_PATH_BYTES already counts the terminator, so the longest path still has room for the
  // "~".
  char side[LWM2M_PATH_BYTES + 2];
  if (std::snprintf(side, sizeof side, "%s~", path) >= int(sizeof side)) return false;
  YMRA_FS_FILE *f = ymra_fs_fopen(side, "w");
  if (!f) return false;
  // In pieces of at most 6,144 bytes, as the volume's writes go.
  bool ok = true;
  // A text of 14,000 bytes goes out as 6,144, 6,144 and 1,712. An empty text skips the loop and
  // leaves an empty file, which ObjectListUpdate gets when it removes the last entry.
  for (size_t at = 0; ok && at < text.size(); at += LWM2M_FILES_VALUE_CHARS) {
    const size_t n = std::min(text.size() - at, size_t(LWM2M_FILES_VALUE_CHARS));
    ok = ymra_fs_fwrite(text.data() + at, 1, n, f) == n;
  }
  // Closed before the rename, and a failed close counts as a failed write, since buffered data may
  // reach the volume only at that point.
  if (ymra_fs_fclose(f) != 0) {
    LOG_ERR("Failed closing file");
    ok = false;
  }
  if (ok && efs_rename(side, path) != 0) ok = false;
  // A failure takes the side file away and leaves the old file in place. After a successful rename
  // the side name is gone by itself.
  if (!ok) efs_unlink(side);
  return ok;
}

// "<tree>~/" beside a tree "<tree>/" (a trailing slash given).
bool side_tree(char *out, const char *tree) {
  // "CUR/" becomes "CUR~/". The "~" goes before the slash so that the side folder stands next to
  // the tree and not inside it. False when there is no final slash or the longer name does not
  // fit.
  const size_t n = std::strlen(tree);
  return n > 1 && tree[n - 1] == '/' && std::snprintf(out, LWM2M_PATH_BYTES, "%.*s~/", int(n - 1), tree) < int(LWM2M_PATH_BYTES);
}

}  // namespace

namespace lwm2m_files {

// Reads the whole file, walks it line by line and collects the new text in out. True also when
// there was nothing to seal; in that case the file is not written at all.
bool seal_security_file(const char *path) {
  YMRA_FS_FILE *f = ymra_fs_fopen(path, "r");
  if (!f) return false;
  std::string text;
  char piece[LWM2M_FILES_VALUE_CHARS];
  for (size_t n; (n = ymra_fs_fread(piece, 1, sizeof piece, f)) > 0;) text.append(piece, n);
  ymra_fs_fclose(f);
  std::string out;
  bool changed = false;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    // The line keeps its line feed, so that lines which are not changed go back byte for byte. A
    // last line without one runs to the end of the text.
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(at, end - at);
    at = end;
    int r = -1, ri = -1, used = 0;
    // %n is stored only after the "=" has matched, so used stays 0 for "5_0" without it. For
    // "5_0=0x0A1F" used is 4, the start of the value.
    if (std::sscanf(line.c_str(), "%d_%d=%n", &r, &ri, &used) == 2 && used > 0 && sealed_key(0, r)) {
      // Marks where the value ends and the line end starts. In "5_0=0x0A1F" with CR LF, stop is 10
      // and the value is the 6 characters from 4.
      size_t stop = line.size();
      while (stop > size_t(used) && (line[stop - 1] == '\n' || line[stop - 1] == '\r')) stop--;
      const std::string value = line.substr(size_t(used), stop - size_t(used));
      std::vector<uint8_t> key;
      bool was_sealed = true;
      // An empty key, one that is already sealed and one that does not open keep their line.
      // was_sealed tells the sealed form from the plain one, as security_key returns true for
      // both.
      if (!value.empty() && security_key(value, key, &was_sealed) && !was_sealed) {
        // A value that goes on in the lines after it is no key line this
        // rewrite understands: the file is left as it is.
        int nr, nri;
        if (at < text.size() && std::sscanf(text.c_str() + at, "%d_%d=", &nr, &nri) != 2) return false;
        uint8_t *sealed = nullptr;
        uint32_t n = 0;
        const bool ok = ostrel_lwm2m_utils_crypto_encrypt(key.data(), uint32_t(key.size()), &sealed, &n, 0) == 0;
        // The clear key is wiped before the result is looked at, so the early return does not
        // leave it in freed memory.
        volatile uint8_t *w = key.data();
        for (size_t k = 0; k < key.size(); k++) w[k] = 0;
        if (!ok) return false;
        // The ids are written anew and the line's own ending is put back behind the sealed value.
        line = std::to_string(r) + "_" + std::to_string(ri) + "=" + hex(sealed, n) + line.substr(stop);
        ymra_os_free(sealed);
        changed = true;
      }
    }
    out += line;
  }
  return !changed || write_whole(path, out);
}

}  // namespace lwm2m_files

extern "C" {

uint32_t Lwm2mCore_SelectWorkingDir(Lwm2mContext *context, const char *agentDir) {
  // The folders are asked on each call, so a tree made or removed since the last call is noticed.
  // A null context is allowed and just gets no record of the code.
  const uint32_t code = ostrel_lwm2m_cc_get_working_dir(agentDir);
  if (context) Lwm2mCore_SetCurrentWorkingDir(context, code);
  return code;
}

// Scans one source tree and copies its regular files. How a failure counts depends on the
// destination: a new tree is made whole or not at all, while in an existing tree a file that fails
// is logged and the result is still 0.
int32_t Lwm2mCore_CopyDirectory(const char *agentDir, const char *destination, uint8_t filter) {
  if (!agentDir || !destination) {
    LOG_ERR(" Bad arguments");
    return LWM2M_BAD_ARGS;
  }
  char src[LWM2M_PATH_BYTES], dst[LWM2M_PATH_BYTES];
  const bool to_cur = std::strcmp(destination, "CUR/") == 0;
  if (!join(dst, agentDir, destination) || !join(src, agentDir, "BST/")) {
    LOG_ERR(" MEM error");
    return LWM2M_NO_MEMORY;
  }
  // BST/ serves as the source only for CUR/ and only when it exists; files_exists returns 0 for
  // that. This join cannot fail after the one above, because "DEF/" is as long as "BST/".
  if (!to_cur || ostrel_lwm2m_utils_files_exists(src) != 0) join(src, agentDir, "DEF/");
  // A tree that does not exist yet is copied into a side folder renamed to
  // it once every file is there: the presence of a tree selects it as the
  // working tree, so a power cut in the copy must not leave it half made.
  char side[LWM2M_PATH_BYTES], made[LWM2M_PATH_BYTES];
  // An existing destination is copied into directly, over its files, and so is a new one whose
  // side name would be too long.
  const bool fresh = ostrel_lwm2m_utils_files_exists(dst) != 0 && side_tree(side, dst);
  if (fresh) {
    std::snprintf(made, sizeof made, "%s", dst);
    // A side folder found here was left by a copy that did not finish. It is removed so that its
    // files do not end up in the new tree.
    if (ostrel_lwm2m_utils_files_exists(side) == 0) ostrel_lwm2m_utils_files_removeDirFromEfs(side);
    std::snprintf(dst, sizeof dst, "%s", side);
  }
  ostrel_lwm2m_utils_files_mkdir_path(dst);
  Lwm2mList *scan = nullptr;
  if (ostrel_lwm2m_utils_files_getScanInfo(src, &scan) != 0) {
    LOG_ERR(" directory could not be managed for FS problems");
    return LWM2M_ERR;
  }
  // With the filter on, "0_0" and "1_0" stay behind and "3_0" is copied; for agent 1, "0_2" and
  // "1_2" are copied as well.
  const bool filtered = filter && !to_cur && std::strcmp(destination, "CUR_DM/") != 0;
  const bool agent1 = std::strstr(agentDir, "/VZW") != nullptr;
  bool copied = true;
  for (Lwm2mList *p = scan->next; p != scan; p = p->next) {
    const auto *e = reinterpret_cast<const Lwm2mScanEntry *>(p);
    int o = -1, i = -1;
    char tail = 0;
    // The %c catches text after the ids: a result of 2 means the name is exactly two numbers.
    // "0_0~" gives 3 and "object_list" gives 0, so neither is filtered.
    if (filtered && std::sscanf(e->name, "%d_%d%c", &o, &i, &tail) == 2 && (o == 0 || o == 1) && !(agent1 && i == 2))
      continue;
    char from[LWM2M_PATH_BYTES], to[LWM2M_PATH_BYTES];
    const int nf = std::snprintf(from, sizeof from, "%s%s", src, e->name);
    const int nt = std::snprintf(to, sizeof to, "%s%s", dst, e->name);
    // A name too long for the path is left out without counting as a failed copy.
    if (nf <= 0 || nt <= 0 || nf >= int(sizeof from) || nt >= int(sizeof to)) continue;
    if (ostrel_lwm2m_utils_files_is_regular(from) != 0) continue;
    if (ostrel_lwm2m_utils_files_copy(from, to) != 0) {
      LOG_ERR("open Dst fail");
      copied = false;
    }
  }
  ostrel_lwm2m_utils_files_deleteScanInfo(scan);
  if (!fresh) return 0;
  // The side folder's name without its slash, renamed to the tree's.
  side[std::strlen(side) - 1] = 0;
  made[std::strlen(made) - 1] = 0;
  // One failed copy is enough to give the new tree up, since a tree that exists would be chosen as
  // the working tree with files missing.
  if (!copied || efs_rename(side, made) != 0) {
    LOG_ERR(" tree %s not made", made);
    // The slash was cut off for the rename; the removal takes the folder with it, as in the call
    // above, and the buffer still has its room.
    std::strcat(side, "/");
    ostrel_lwm2m_utils_files_removeDirFromEfs(side);
    return LWM2M_ERR;
  }
  return 0;
}

// Reads the list once and works out both answers: whether the entry is there, and the text without
// it. Adding then appends one line, while removing writes the remaining text as a new file.
int32_t Lwm2mCore_ObjectListUpdate(const char *agentDir, int32_t objectId, int32_t instanceId, uint8_t remove) {
  if (!agentDir) {
    LOG_ERR("Invalid arguments");
    return LWM2M_BAD_ARGS;
  }
  const uint32_t wd = ostrel_lwm2m_cc_get_working_dir(agentDir);
  char path[LWM2M_PATH_BYTES];
  if (wd == LWM2M_WD_NONE || !join(path, agentDir, tree_of(wd), "object_list")) {
    LOG_ERR("Valid directory structure not find");
    return LWM2M_ERR;
  }
  YMRA_FS_FILE *f = ymra_fs_fopen(path, "r");
  if (!f) {
    LOG_ERR("Object list file not present");
    return LWM2M_ERR;
  }
  std::string kept;
  bool present = false;
  char line[LWM2M_FILES_LIST_LINE_CHARS + 2];
  while (ymra_fs_fgets(line, sizeof line, f)) {
    int o = -1, i = -1;
    // Compared as numbers, so the line end does not matter. Lines that do not parse are kept, and
    // if an entry stands there twice a removal drops both.
    const bool same = std::sscanf(line, "%d_%d", &o, &i) == 2 && o == objectId && i == instanceId;
    present |= same;
    if (!same) kept += line;
  }
  if (ymra_fs_fclose(f) != 0) {
    LOG_ERR("Failed closing file");
    return LWM2M_ERR;
  }
  if (!remove) {
    // An entry that is already listed is not added again, so a repeated save does not make the
    // list grow.
    if (present) return 0;
    YMRA_FS_FILE *a = ymra_fs_fopen(path, "a");
    if (!a) {
      LOG_ERR("Failed opening file");
      return LWM2M_ERR;
    }
    char entry[32];
    const int n = std::snprintf(entry, sizeof entry, "%d_%d\r\n", (int)objectId, (int)instanceId);
    const bool ok = ymra_fs_fwrite(entry, 1, size_t(n), a) == size_t(n);
    // The close comes first in the condition, so the file is closed even when the write fell
    // short.
    if (ymra_fs_fclose(a) != 0 || !ok) {
      LOG_ERR("Failed closing file");
      return LWM2M_ERR;
    }
    return 0;
  }
  // Goes through the side file, because a list cut short by a power loss would hide the instances
  // after the cut from the next load.
  return write_whole(path, kept) ? 0 : LWM2M_ERR;
}

int32_t Lwm2mCore_ObjectListAdd(const char *agentDir, int32_t objectId, int32_t instanceId) {
  return Lwm2mCore_ObjectListUpdate(agentDir, objectId, instanceId, 0);
}

int32_t Lwm2mCore_ObjectListRemove(const char *agentDir, int32_t objectId, int32_t instanceId) {
  return Lwm2mCore_ObjectListUpdate(agentDir, objectId, instanceId, 1);
}

// Writes into whichever tree exists at the time of the call and does not touch object_list.
// Lwm2mCore_SaveObjectInstance therefore prepares the tree before calling here and adds the list
// entry afterwards.
int32_t Lwm2mCore_StoreObjectInstance(const char *agentDir, Lwm2mContext *context, int32_t objectId,
                                      int32_t instanceId) {
  if (!agentDir || !context) {
    LOG_ERR("Failed to store object instance /%d/%d", (int)objectId, (int)instanceId);
    return LWM2M_BAD_ARGS;
  }
  // Without a registered object there are no resource definitions, and the file would come out
  // empty.
  if (!Lwm2mDefinition_LookupObject(Lwm2mDefinition_GetRegistry(context), objectId)) {
    LOG_ERR("Failed to store object instance /%d/%d", (int)objectId, (int)instanceId);
    return LWM2M_ERR;
  }
  const uint32_t wd = ostrel_lwm2m_cc_get_working_dir(agentDir);
  char name[32], path[LWM2M_PATH_BYTES];
  std::snprintf(name, sizeof name, "%d_%d", (int)objectId, (int)instanceId);
  if (wd == LWM2M_WD_NONE || !join(path, agentDir, tree_of(wd), name)) {
    LOG_ERR("Valid directory structure not found");
    return LWM2M_ERR;
  }
  // The whole text first: a key that cannot be sealed leaves the file as
  // it was, never a file without it.
  std::string text;
  if (!instance_lines(context, objectId, instanceId, text) || !write_whole(path, text)) {
    LOG_ERR("Failed to store object instance /%d/%d", (int)objectId, (int)instanceId);
    return LWM2M_ERR;
  }
  return 0;
}

int32_t Lwm2mCore_DeleteObjectInstanceFile(Lwm2mContext *context, int32_t objectId, int32_t instanceId) {
  const char *dir = context ? Lwm2mCore_GetAgentDirectory(context) : nullptr;
  // The context is tested first, since the agent id is taken from it. The task check must answer 1
  // for this agent. Instance ids end at 65534, one below the highest object id.
  if (!context || !dir || ostrel_lwm2m_cc_check_task(uint32_t(Lwm2mCore_GetAgentId(context)), 0) != 1 ||
      objectId < 0 || objectId > 65535 || instanceId < 0 || instanceId > 65534) {
    LOG_ERR("Invalid arguments");
    return LWM2M_BAD_ARGS;
  }
  // Meant to be called after the instance has left the context; while it is still there its file
  // must stay.
  if (Lwm2mCore_EntityExists(context, objectId, instanceId, -1, -1)) {
    LOG_ERR("Object instance /%d/%d still exists. This function should be called after deletion.", (int)objectId,
            (int)instanceId);
    return LWM2M_ERR;
  }
  const uint32_t wd = ostrel_lwm2m_cc_get_working_dir(dir);
  if (wd == LWM2M_WD_DEF) {
    LOG_ERR("Delete on default folder not allowed");
    return LWM2M_ERR;
  }
  char name[32], path[LWM2M_PATH_BYTES];
  std::snprintf(name, sizeof name, "%d_%d", (int)objectId, (int)instanceId);
  if (wd == LWM2M_WD_NONE || !join(path, dir, tree_of(wd), name)) {
    LOG_ERR("Valid directory structure not found");
    return LWM2M_ERR;
  }
  // A file that is already gone is no error, so a deletion that stopped halfway can be repeated.
  if (ostrel_lwm2m_utils_files_exists(path) == 0 && ostrel_lwm2m_utils_files_remove(path) != 0) {
    LOG_ERR("Failed to remove peristency file for /%d/%d", (int)objectId, (int)instanceId);
    return LWM2M_ERR;
  }
  // The file goes first and the list entry second. If this step fails, the entry names a missing
  // file, which a later load reports as failed without creating the instance.
  if (Lwm2mCore_ObjectListRemove(dir, objectId, instanceId) != 0) {
    LOG_ERR("Failed to remove object instance /%d/%d from object list file", (int)objectId, (int)instanceId);
    return LWM2M_ERR;
  }
  return 0;
}

// Chooses the tree by bootstrap state, makes it if needed, then stores the instance and lists it.
int32_t Lwm2mCore_SaveObjectInstance(Lwm2mContext *context, int32_t objectId, int32_t instanceId) {
  const char *dir = context ? Lwm2mCore_GetAgentDirectory(context) : nullptr;
  if (!dir) return LWM2M_BAD_ARGS;
  int32_t rc = 0;
  if (Lwm2mCore_GetBootstrapState(context) == LWM2M_BS_BOOTSTRAPPED) {
    if (!Lwm2mCore_IsPersistencyEnabled(context)) return LWM2M_NOT_THIS_DIR;
    if (Lwm2mCore_SelectWorkingDir(context, dir) != LWM2M_WD_CUR) {
      // Copied without the filter, so that CUR/ starts with the Security and Server instances too.
      // The context is switched to the new tree only after the copy succeeded.
      rc = Lwm2mCore_CopyDirectory(dir, "CUR/", 0);
      if (rc == 0) Lwm2mCore_SetCurrentWorkingDir(context, LWM2M_WD_CUR);
    }
  } else {
    const uint32_t wd = Lwm2mCore_SelectWorkingDir(context, dir);
    // With no tree at all there is nothing to copy from; the save ends with 0 and nothing written.
    if (wd == LWM2M_WD_NONE) return 0;
    if (wd != LWM2M_WD_BST) {
      // The filter leaves the factory Security and Server instances out of BST/, where the
      // bootstrap's own are to be stored.
      rc = Lwm2mCore_CopyDirectory(dir, "BST/", 1);
      if (rc == 0) Lwm2mCore_SetCurrentWorkingDir(context, LWM2M_WD_BST);
    }
  }
  // Each step runs only if the one before succeeded, so the list gets the entry after the
  // instance's file is complete.
  if (rc == 0) rc = Lwm2mCore_StoreObjectInstance(dir, context, objectId, instanceId);
  if (rc == 0) rc = Lwm2mCore_ObjectListAdd(dir, objectId, instanceId);
  if (rc != 0) LOG_ERR("Error saving object instance /%d/%d, error code: %d", (int)objectId, (int)instanceId, (int)rc);
  return rc;
}

// Builds the same text as instance_lines but without the CR LF and without asking for the
// persistency mode. A Security key comes out sealed here too.
int32_t Lwm2mCore_GetResourceLine(Lwm2mContext *context, int32_t objectId, int32_t instanceId, int32_t resourceId,
                                  int32_t resourceInstanceId, char *buffer, uint32_t room) {
  if (!context || !buffer || room == 0) return -1;
  const Lwm2mResourceDefinition *def =
      Lwm2mDefinition_LookupResourceById(Lwm2mDefinition_GetRegistry(context), objectId, resourceId);
  const uint8_t *v = nullptr;
  int32_t len = 0;
  if (!def || Lwm2mCore_ReadResource(context, objectId, instanceId, resourceId, resourceInstanceId, &v, &len) < 0 ||
      !v || len <= 0)
    return -1;
  std::string value;
  if (!value_text(objectId, resourceId, def->type, v, len, value)) return -1;
  const int n = std::snprintf(buffer, room, "%d_%d=%s", (int)resourceId, (int)resourceInstanceId, value.c_str());
  // The length leaves out the terminator, so room must be larger: "1_0=86400" has 9 characters and
  // needs 10 bytes. If it does not fit, the buffer holds a cut text and the result is -1.
  return n > 0 && uint32_t(n) < room ? n : -1;
}

}  // extern "C"
