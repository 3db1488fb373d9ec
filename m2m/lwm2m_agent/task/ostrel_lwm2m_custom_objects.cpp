// Custom objects at activation (ostrel_lwm2m_custom_objects.h): the XML
// folders read and their descriptions defined as dynamic objects, the
// failed instance files loaded again, the whitelisted values loaded.
//
// Runs on the agent task during activation, before the loop; every record
// it fills lives for one call. The XML handle the reading needs is the
// task's when it has one, else one opened for the reading and closed again.
#include "ostrel_lwm2m_custom_objects.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "lwm2m_client.h"
#include "lwm2m_files.h"
#include "ostrel_dynamic_object.h"
#include "ostrel_lwm2m_carrier_config.h"
#include "ostrel_lwm2m_files.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_whitelist.h"
#include "ymra_fs.h"

namespace {

constexpr char kLwm2mSrc[] = "ostrel_lwm2m_custom_objects";
constexpr uint32_t kCarrierAgents = 5;
constexpr size_t kPathBytes = 113, kLineBytes = 80, kNameChars = OSTREL_DYNAMIC_NAME_BYTES - 1;
constexpr uint32_t kCallerVersion = XML_CALLER_VERSION(1, 0);
constexpr uint16_t kResourceMaxInstances = 10;

// The core's resource type of a description type (a resource without a
// type is an executable one: the core's "none").
constexpr uint32_t kCoreType[] = {KiriResourceType_String, KiriResourceType_Integer,   KiriResourceType_Float,
                                  KiriResourceType_Boolean, KiriResourceType_Opaque,    KiriResourceType_Time,
                                  KiriResourceType_ObjectLink, KiriResourceType_Invalid, KiriResourceType_Invalid,
                                  KiriResourceType_None};
constexpr uint32_t kCoreOperations[] = {LWM2M_OP_READ, LWM2M_OP_WRITE, LWM2M_OP_READ_WRITE, LWM2M_OP_EXECUTE,
                                        LWM2M_OP_NONE};

// Stands for the task's XML service handle while none is open.
uint8_t g_readingHandle;

// The task's XML service handle (opened with its other service handles),
// or one standing in for this reading (opened set).
void *xml_handle(bool *opened) {
  *opened = false;
  if (const uintptr_t held = ostrel_lwm2m_get_task_data(0, LWM2M_H_XML)) return reinterpret_cast<void *>(held);
  *opened = true;
  return &g_readingHandle;
}

// "%s%s" when the directory is empty or ends with "/", else "%s/%s".
bool join(char *out, size_t room, const char *dir, const char *name) {
  const size_t n = std::strlen(dir);
  const char *sep = n == 0 || dir[n - 1] == '/' ? "" : "/";
  const int w = std::snprintf(out, room, "%s%s%s", dir, sep, name);
  return w > 0 && size_t(w) < room;
}

// A line of "white_listed" names one file of its folder: no folder part,
// no way out of the folder.
bool plain_name(const char *name) {
  return name[0] && !std::strchr(name, '/') && !std::strchr(name, '\\') && std::strcmp(name, "..") != 0 &&
         std::strcmp(name, ".") != 0;
}

const char *file_part(const char *path) {
  const char *slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

void strip_trailing_space(char *s) {
  size_t n = std::strlen(s);
  while (n && (s[n - 1] == ' ' || (s[n - 1] >= 9 && s[n - 1] <= 13))) s[--n] = 0;
}

void copy_name(char *out, const char *name) {
  if (name && std::strlen(name) <= kNameChars) std::snprintf(out, OSTREL_DYNAMIC_NAME_BYTES, "%s", name);
}

int32_t read_dir(void *client, const char *dir, int32_t answer, const char *failure, uint32_t agent) {
  if (ostrel_lwm2m_load_custom_objects_dir(client, dir) == 0) return answer;
  if (failure) LWM2M_ERROR(failure, dir, (int)agent);
  return -5;
}

}  // namespace

extern "C" {

int32_t ymra_lwm2m_xml_object_release(void *xmlHandle, YMRA_LWM2M_XML_OBJECT_T *object) {
  if (!xmlHandle) return -1;
  if (!object) return 0;
  return ymra_lwm2m_xml_object_free(object) == 1 ? 1 : 0;
}

int32_t ostrel_lwm2m_define_xml_object(void *client, void *xmlHandle, const char *path) {
  if (!path) return -1;
  YMRA_LWM2M_XML_OBJECT_T xml{};
  if (ymra_lwm2m_xml_object_load(xmlHandle, &xml, path, kCallerVersion) != 1) {
    LWM2M_ERROR("Failed to parse XML file %s.", file_part(path));
    return -1;
  }
  Ostrel_DynamicObjectDesc object{};
  object.objectId = xml.objectId;
  copy_name(object.name, xml.name);
  object.minimumInstances = xml.mandatory ? 1 : 0;
  object.maximumInstances = xml.singleInstance ? 1 : OSTREL_DYNAMIC_MAX_INSTANCES;
  int32_t answer = Ostrel_DynamicObject_Define(client, &object);
  if (answer == -1) {
    LWM2M_ERROR("Error defining XML object %d.", (int)object.objectId);
  } else if (answer == -3) {
    LWM2M_INFO("Skipped defining XML object %d.", (int)object.objectId);
    answer = 0;
  } else {
    for (int32_t i = 0; i < xml.resourceCount; i++) {
      const YMRA_LWM2M_XML_RESOURCE_T *r = ymra_lwm2m_xml_object_resource(&xml, i);
      if (!r) continue;
      Ostrel_DynamicResourceDesc res{};
      res.objectId = xml.objectId;
      res.resourceId = r->resourceId;
      res.type = r->type < std::size(kCoreType) ? kCoreType[r->type] : uint32_t(KiriResourceType_Invalid);
      res.operations = r->operations < std::size(kCoreOperations) ? kCoreOperations[r->operations] : LWM2M_OP_NONE;
      copy_name(res.name, r->name);
      res.minimumInstances = 1;
      res.maximumInstances = r->singleInstance ? 1 : kResourceMaxInstances;
      answer = ostrel_lwm2m_define_dynamic_resource(client, &res);
      if (answer != 0)
        LWM2M_ERROR("Failed to define XML object resource %d of object %d.", (int)r->resourceId, (int)xml.objectId);
    }
  }
  ymra_lwm2m_xml_object_release(xmlHandle, &xml);
  return answer;
}

int32_t ostrel_lwm2m_load_custom_objects_dir(void *client, const char *directory) {
  if (!client || !directory) return -1;
  bool opened = false;
  void *handle = xml_handle(&opened);
  if (!handle) {
    LWM2M_ERROR("Not able to load custom object. NULL Handle. ");
    return -1;
  }
  char list[kPathBytes];
  if (!join(list, sizeof list, directory, LWM2M_XML_LIST_FILE)) return -1;
  YMRA_FS_FILE *f = ymra_fs_fopen(list, "r");
  if (!f) {
    Lwm2mList *scan = nullptr;
    if (ostrel_lwm2m_utils_files_getScanInfo(directory, &scan) == 0) {
      for (Lwm2mList *p = scan->next; p != scan; p = p->next) {
        const char *name = reinterpret_cast<const Lwm2mScanEntry *>(p)->name;
        char path[kPathBytes];
        // Directory + name with no separator added: the folders end with "/".
        const int w = std::snprintf(path, sizeof path, "%s%s", directory, name);
        if (!name[0] || w <= 0 || size_t(w) >= sizeof path || ostrel_lwm2m_utils_files_is_regular(path) != 0) continue;
        if (ostrel_lwm2m_define_xml_object(client, handle, path) != 0) LWM2M_ERROR("Failed to setup info from %s.", name);
      }
      ostrel_lwm2m_utils_files_deleteScanInfo(scan);
    }
  } else {
    char line[kLineBytes];
    while (ymra_fs_fgets(line, int(sizeof line), f)) {
      strip_trailing_space(line);
      if (!line[0]) continue;
      char path[kPathBytes];
      if (!plain_name(line) || !join(path, sizeof path, directory, line) ||
          ostrel_lwm2m_define_xml_object(client, handle, path) != 0)
        LWM2M_ERROR("Failed to setup info from %s.", line);
    }
    ymra_fs_fclose(f);
  }
  return 0;
}

int32_t ostrel_lwm2m_load_custom_objects_dirs(uint32_t agent, void *client) {
  if (!client) return -1;
  bool opened = false;
  if (!xml_handle(&opened)) return -1;
  int32_t answer = 0;
  char client_dir[LWM2M_XML_DIR_BYTES];
  std::snprintf(client_dir, sizeof client_dir, "%s/", "XML");
  answer = read_dir(client, client_dir, answer, "Failed to load CLIENT custom objects from %s. TaskID %d.", agent);
  char prefix[LWM2M_XML_DIR_BYTES] = "";
  if (ostrel_lwm2m_utils_is_lwm2m_root() == 1) std::snprintf(prefix, sizeof prefix, "%s/", "lwm2m");
  if (std::strlen(prefix) + 4 < LWM2M_XML_DIR_BYTES) {
    char common[2 * LWM2M_XML_DIR_BYTES];  // the text itself is checked below 32
    std::snprintf(common, sizeof common, "%s%s/", prefix, "XML");
    if (std::strcmp(common, client_dir) != 0)
      answer = read_dir(client, common, answer, "Failed to load common custom objects from %s. TaskID %d.", agent);
  } else {
    LWM2M_ERROR("Failed to load common custom objects directory. ");
    answer = -5;
  }
  const char *code = agent < kCarrierAgents ? ostrel_lwm2m_get_carrier_name(agent) : nullptr;
  if (code && code[0]) {
    if (std::strlen(prefix) + std::strlen(code) + 5 < LWM2M_XML_DIR_BYTES) {
      char carrier[2 * LWM2M_XML_DIR_BYTES];
      std::snprintf(carrier, sizeof carrier, "%s%s/%s/", prefix, code, "XML");
      answer = read_dir(client, carrier, answer, nullptr, agent);
    } else {
      answer = -5;
    }
  }
  return answer;
}

int32_t ostrel_lwm2m_load_custom_objects(uint32_t agent, void *client, Lwm2mList *failedFiles) {
  int32_t answer = 0;
  if (agent == 0 && ostrel_lwm2m_load_custom_objects_dirs(agent, client) != 0) {
    LWM2M_ERROR("Failed to load custom objects. TaskID %d.", (int)agent);
    answer = -5;
  }
  if (failedFiles && client) {
    for (Lwm2mList *p = failedFiles->next; p != failedFiles; p = p->next) {
      const char *path = reinterpret_cast<const Lwm2mFailedFile *>(p)->path;
      if (!path[0]) continue;
      if (KiriStaticClient_loadInstanceFile(static_cast<KiriStaticClient *>(client), path) != 0) {
        LWM2M_ERROR("Failed to load values from %s.", path);
        answer = -1;
      }
    }
  }
  if (ostrel_lwm2m_whitelist_load_all(agent, client) != 0) {
    LWM2M_ERROR("Failed loading the whitelisted values");
    answer = -5;
  }
  return answer;
}

}  // extern "C"
