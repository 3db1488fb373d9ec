// Whitelisted resources and custom values (ostrel_lwm2m_whitelist.h).
#include "ostrel_lwm2m_whitelist.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "lwm2m_core.h"
#include "lwm2m_port.h"
#include "lwm2m_request.h"
#include "ostrel_lwm2m_carrier_config.h"
#include "ostrel_lwm2m_files.h"
#include "ostrel_lwm2m_state_machine.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

constexpr char kLwm2mSrc[] = "ostrel_lwm2m_utils_whitelist";
constexpr uint32_t kGroups = 6;
constexpr uint32_t kItems = 32;
constexpr size_t kPathBytes = 113;
constexpr uint16_t kUnset = 65535;

struct Item {
  LwM2MUri path;
  uint32_t type;
  LwM2MGenericData value;
};
struct Group {
  bool made;
  char dir[32];
  Item items[kItems];
  uint32_t count;
};
zelt_lazy_pimutex g_lock;
Group g_groups[kGroups];

// Each boot makes the groups again; their values lived in the last boot's
// heap.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  for (Group &gr : g_groups) gr = {};
});

uint32_t slot(uint32_t index) { return index >= LWM2M_WL_SHARED ? LWM2M_WL_SHARED : index; }

// The group of a carrier index (the shared one for LWM2M_WL_SHARED and
// above), made with its directory at first use; the whitelist lock held.
Group *ostrel_lwm2m_whitelist_group_get(uint32_t index) {
  Group &g = g_groups[slot(index)];
  if (!g.made) {
    g.made = true;
    const char *code = index < LWM2M_WL_SHARED ? ostrel_lwm2m_get_carrier_name(index) : nullptr;
    if (index < LWM2M_WL_SHARED && !code) {
      LWM2M_INFO("Error retrieving directory. Persistency of new values could be compromized.");
    } else {
      if (code) std::snprintf(g.dir, sizeof g.dir, "%s/%s/custom/", LWM2M_ROOT_DIR, code);
      else std::snprintf(g.dir, sizeof g.dir, "%s/custom/", LWM2M_ROOT_DIR);
      if (ostrel_lwm2m_utils_files_mkdir_path(g.dir) != 0)
        LWM2M_INFO("Error creating dir %s. Persistency of new values could be compromized.", g.dir);
    }
  }
  return &g;
}

bool matches(const LwM2MUri &item, const LwM2MUri &asked) {
  return item.object == asked.object && item.instance == asked.instance && item.resource == asked.resource &&
         (item.resourceInstance == asked.resourceInstance || asked.resourceInstance == kUnset);
}

// The item of a path in a group: the resource instance equal or unset in
// the path asked, the last match winning; the whitelist lock held.
Item *ostrel_lwm2m_whitelist_item_get(Group *g, const LwM2MUri &p) {
  Item *hit = nullptr;
  for (uint32_t i = 0; i < g->count; i++)
    if (matches(g->items[i].path, p)) hit = &g->items[i];
  return hit;
}

// The item of a path in the group of the index, else in the shared group;
// the whitelist lock held.
Item *ostrel_lwm2m_whitelist_lookup(uint32_t index, const LwM2MUri &p) {
  if (Item *it = ostrel_lwm2m_whitelist_item_get(ostrel_lwm2m_whitelist_group_get(index), p)) return it;
  return ostrel_lwm2m_whitelist_item_get(ostrel_lwm2m_whitelist_group_get(LWM2M_WL_SHARED), p);
}

// The item of a path: the shared group first, then carrier index 0.
Item *lookup_custom_locked(const LwM2MUri &p, Group **in) {
  for (uint32_t index : {LWM2M_WL_SHARED, 0u}) {
    Group *g = ostrel_lwm2m_whitelist_group_get(index);
    if (Item *it = ostrel_lwm2m_whitelist_item_get(g, p)) {
      if (in) *in = g;
      return it;
    }
  }
  return nullptr;
}

void value_file(const Group *g, const LwM2MUri &p, char *out, const char *prefix) {
  if (prefix)
    std::snprintf(out, kPathBytes, "%s%s_%d_%d_%d_%d", g->dir, prefix, p.object, p.instance, p.resource,
                  p.resourceInstance);
  else
    std::snprintf(out, kPathBytes, "%s%d_%d_%d_%d", g->dir, p.object, p.instance, p.resource, p.resourceInstance);
}

// 0, 2 invalid for the type, 3 copy failed, 5 no folder, 6 no type.
int32_t ostrel_lwm2m_whitelist_set_value(Group *g, Item *it, const uint8_t *data, uint32_t size, uint32_t mode) {
  if (!it || it->type == 0) return 6;
  if (!ostrel_lwm2m_whitelist_check_size(it->type, size)) {
    LWM2M_ERROR("New Value Validity error");
    return 2;
  }
  int32_t rc = 0;
  if (ostrel_lwm2m_utils_generic_resize(kLwm2mSrc, __LINE__, &it->value, size) != 0) {
    ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &it->value);
    rc = 3;
  } else if (size) {
    std::memcpy(it->value.data, data, size);
  }
  if (mode == 0) return rc;
  if (!g->dir[0]) {
    LWM2M_ERROR("Set current custom value. Not able to identify directory for /%d/%d/%d/%d", it->path.object,
                it->path.instance, it->path.resource, it->path.resourceInstance);
    return 5;
  }
  char path[kPathBytes];
  value_file(g, it->path, path, nullptr);
  if (mode == 1 || rc == 3 || it->value.size == 0) {
    if (ostrel_lwm2m_utils_files_exists(path) == 0) ostrel_lwm2m_utils_files_remove(path);
  } else if (setContentOnFileAsValue(path, &it->value, 0) != 0) {
    LWM2M_ERROR("Close failed - file %s", path);
  }
  return rc;
}

void append_line_locked(const Group *g, const LwM2MUri &p) {
  if (!g->dir[0]) return;
  char path[kPathBytes], line[32];
  std::snprintf(path, sizeof path, "%swhite_listed", g->dir);
  std::snprintf(line, sizeof line, "%d_%d_%d_%d\r\n", p.object, p.instance, p.resource, p.resourceInstance);
  LwM2MGenericData d{};
  if (ostrel_lwm2m_utils_files_read(path, &d) == 0 && d.data) {
    const bool there = ostrel_lwm2m_utils_generic_terminate(kLwm2mSrc, __LINE__, &d) == 0 &&
                       std::strstr(reinterpret_cast<const char *>(d.data), line) != nullptr;
    ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &d);
    if (there) return;
  }
  LwM2MGenericData add{uint32_t(std::strlen(line)), reinterpret_cast<uint8_t *>(line)};
  if (setContentOnFileAsValue(path, &add, 1) != 0)
    LWM2M_INFO("Failed to add [%d]->/%d/%d/%d/%d on configuration file.", 0, p.object, p.instance, p.resource,
               p.resourceInstance);
}

}  // namespace

extern "C" {

int32_t ostrel_lwm2m_whitelist_check_size(uint32_t type, uint32_t size) {
  switch (type) {
    case 2:
    case 6:
    case 8: return 1;
    case 3:
    case 4: return size == 4 || size == 8;
    case 5: return size == 1 || size == 4 || size == 8;
    case 7: return size == 8;
    default: return 0;
  }
}

int32_t ostrel_lwm2m_whitelist_add(uint32_t index, const LwM2MUri *path, const LwM2MGenericData *value, uint32_t type) {
  if (!path) return 1;
  zelt_pimutex_guard lock(g_lock.get());
  Group *g = ostrel_lwm2m_whitelist_group_get(index);
  if (ostrel_lwm2m_whitelist_lookup(index, *path)) return 7;
  if (g->count == kItems) {
    LWM2M_ERROR("Not able to create WhiteListItem [%d]->/%d/%d/%d/%d.", (int)index, path->object, path->instance,
                path->resource, path->resourceInstance);
    return 1;
  }
  Item *it = &g->items[g->count++];
  *it = {};
  it->path = *path;
  it->type = type >= 9 && type <= 15 ? type - 7 : type;
  append_line_locked(g, *path);
  // The persisted value, else its default file, else the value given.
  for (const char *prefix : {static_cast<const char *>(nullptr), "def"}) {
    char file[kPathBytes];
    value_file(g, *path, file, prefix);
    if (g->dir[0] && ostrel_lwm2m_utils_files_exists(file) == 0) {
      if (ostrel_lwm2m_utils_files_read(file, &it->value) != 0) LWM2M_ERROR("Resource read of %s failed", file);
      return 0;
    }
  }
  return value ? ostrel_lwm2m_whitelist_set_value(g, it, value->data, value->size, 0) : 0;
}

int32_t ostrel_lwm2m_whitelist_resource(const Lwm2mResourceDefinition *definition, uint32_t index, uint16_t object,
                                        uint16_t instance, uint16_t resource, uint16_t resourceInstance,
                                        uint32_t *counter, const uint8_t *bytes, uint32_t length) {
  const LwM2MUri p = {object, instance, resource, resourceInstance};
  const LwM2MGenericData value{length, const_cast<uint8_t *>(bytes)};
  const int32_t rc = definition ? ostrel_lwm2m_whitelist_add(index, &p, &value, definition->type) : 1;
  if (rc == 0 || rc == 7) {
    if (counter) (*counter)++;
  } else {
    LWM2M_ERROR("Failed to whitelist resource /%d/%d/%d/%d.", object, instance, resource, resourceInstance);
  }
  return rc;
}

int32_t ostrel_lwm2m_whitelist_is_whitelisted(uint32_t index, const LwM2MUri *path) {
  if (!path) return 6;
  zelt_pimutex_guard lock(g_lock.get());
  return ostrel_lwm2m_whitelist_lookup(index, *path) ? 0 : 6;
}

int32_t ostrel_lwm2m_get_custom(const LwM2MUri *path, const uint8_t **data, uint32_t *size) {
  if (!path) return -3;
  if (!data || !size) {
    LWM2M_ERROR("ostrel_lwm2m_get_custom(%d, %d, %d, %d). ARG ERR.", path->object, path->instance, path->resource,
                path->resourceInstance);
    return -2;
  }
  zelt_pimutex_guard lock(g_lock.get());
  Item *it = lookup_custom_locked(*path, nullptr);
  if (!it) return -3;
  *data = it->value.data;
  *size = it->value.size;
  return 0;
}

int32_t ostrel_lwm2m_set_custom(const LwM2MUri *path, const uint8_t *data, uint32_t size) {
  if (!path) return -5;
  int32_t rc;
  {
    zelt_pimutex_guard lock(g_lock.get());
    Group *g = nullptr;
    Item *it = lookup_custom_locked(*path, &g);
    rc = it ? ostrel_lwm2m_whitelist_set_value(g, it, data, size, 2) : 6;
  }
  if (rc != 0) {
    LWM2M_ERROR("Set custom failed. RES %d", (int)rc);
    return -1;
  }
  Lwm2mStatic_NotifyResourceChanged(path->object, path->instance, path->resource);
  return 0;
}

void Lwm2mStatic_NotifyResourceChanged(uint16_t object, uint16_t instance, uint16_t resource) {
  uint32_t n = 0;
  void **clients = ostrel_lwm2m_get_all_clients(&n);
  for (uint32_t i = 0; i < n; i++)
    if (auto *c = static_cast<KiriStaticClient *>(clients[i]); c && c->context)
      Lwm2mCore_GetPort()->observers_changed(c->context, object, instance, resource, 0);
  ymra_os_free(clients);
}

int32_t ostrel_lwm2m_whitelist_load(uint32_t index, void *client) {
  auto *c = static_cast<KiriStaticClient *>(client);
  char file[kPathBytes];
  {
    zelt_pimutex_guard lock(g_lock.get());
    Group *g = ostrel_lwm2m_whitelist_group_get(index);
    if (!g->dir[0]) return 0;
    std::snprintf(file, sizeof file, "%swhite_listed", g->dir);
  }
  if (ostrel_lwm2m_utils_files_exists(file) != 0) return 0;
  LwM2MGenericData d{};
  if (ostrel_lwm2m_utils_files_read(file, &d) != 0 || ostrel_lwm2m_utils_generic_terminate(kLwm2mSrc, __LINE__, &d) != 0) {
    ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &d);
    return -1;
  }
  int32_t listed = 0;
  for (char *line = reinterpret_cast<char *>(d.data); line && *line;) {
    char *end = std::strchr(line, '\n');
    if (end) *end = 0;
    unsigned short o = 0, i = 0, r = 0, ri = 0;
    if (std::sscanf(line, "%hu_%hu_%hu_%hu", &o, &i, &r, &ri) == 4) {
      // An object the client does not define (its values live only
      // here) has no instance to make.
      if (c && c->context && Lwm2mDefinition_LookupObject(Lwm2mDefinition_GetRegistry(c->context), o) &&
          !Lwm2mCore_EntityExists(c->context, o, i, -1, -1) && Lwm2mCore_CreateObjectInstance(c->context, o, i) < 0)
        LWM2M_INFO("Failed to initialize object instance /%d/%d", o, i);
      const LwM2MUri p = {o, i, r, ri};
      if (ostrel_lwm2m_whitelist_is_whitelisted(index, &p) != 0)
        LWM2M_INFO("Resource /%d/%d/%d/%d was not added to whitelist", o, i, r, ri);
      else
        listed++;
    }
    line = end ? end + 1 : nullptr;
  }
  ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &d);
  return listed;
}

int32_t ostrel_lwm2m_whitelist_load_all(uint32_t index, void *client) {
  for (uint32_t which : {LWM2M_WL_SHARED, index})
    if (ostrel_lwm2m_whitelist_load(which, client) < 0) return -1;
  return 0;
}

int32_t ostrel_lwm2m_whitelist_device_defaults(uint16_t instance) {
  constexpr uint32_t kString = 2, kInteger = 3;
  const uint32_t zero = 0, hundred = 100;
  static const char kDeviceType[] = "CellularModule";
  struct Default {
    uint16_t resource, resourceInstance;
    uint32_t type;
    const void *value;
    uint32_t size;
  };
  const Default defaults[] = {
      {6, 0, kInteger, &zero, 4},    {6, 1, kInteger, &zero, 4},    {6, 2, kInteger, &zero, 4},
      {7, 0, kInteger, &zero, 4},    {7, 1, kInteger, &zero, 4},    {7, 2, kInteger, &zero, 4},
      {8, 0, kInteger, &zero, 4},    {8, 1, kInteger, &zero, 4},    {8, 2, kInteger, &zero, 4},
      {9, 0, kInteger, &hundred, 4}, {17, 0, kString, kDeviceType, sizeof kDeviceType - 1},
      {20, 0, kInteger, &zero, 4},
  };
  uint32_t stored = 0;
  for (const Default &d : defaults) {
    const LwM2MUri p = {3, instance, d.resource, d.resourceInstance};
    const LwM2MGenericData v{d.size, static_cast<uint8_t *>(const_cast<void *>(d.value))};
    const int32_t rc = ostrel_lwm2m_whitelist_add(LWM2M_WL_SHARED, &p, &v, d.type);
    if (rc == 0 || rc == 7) stored++;
    else LWM2M_ERROR("Failed to whitelist resource /%d/%d/%d/%d.", 3, instance, d.resource, d.resourceInstance);
  }
  return stored ? 0 : -1;
}

int32_t ostrel_lwm2m_whitelist_remove_custom_dir(uint32_t agent) {
  const char *code = ostrel_lwm2m_get_carrier_name(agent);
  if (agent >= LWM2M_WL_SHARED || !code) return -1;
  char dir[kPathBytes];
  std::snprintf(dir, sizeof dir, "%s/%s/custom", LWM2M_ROOT_DIR, code);
  if (ostrel_lwm2m_utils_files_exists(dir) != 0) return 0;
  return ostrel_lwm2m_utils_files_removeDirFromEfs(dir) == 0 ? 0 : -1;
}

int32_t ostrel_lwm2m_whitelist_remove_instance(uint32_t index, uint16_t object, uint16_t instance) {
  if (index > LWM2M_WL_SHARED) return 2;
  zelt_pimutex_guard lock(g_lock.get());
  Group *g = ostrel_lwm2m_whitelist_group_get(index);
  char list[kPathBytes];
  std::snprintf(list, sizeof list, "%swhite_listed", g->dir);
  std::string kept;
  uint32_t out = 0;
  int32_t rc = 0;
  for (uint32_t k = 0; k < g->count; k++) {
    Item &it = g->items[k];
    if (it.path.object != object || it.path.instance != instance) {
      char line[32];
      std::snprintf(line, sizeof line, "%d_%d_%d_%d\r\n", it.path.object, it.path.instance, it.path.resource,
                    it.path.resourceInstance);
      kept += line;
      g->items[out++] = it;
      continue;
    }
    char file[kPathBytes];
    value_file(g, it.path, file, nullptr);
    if (ostrel_lwm2m_utils_files_exists(file) == 0 && ostrel_lwm2m_utils_files_remove(file) != 0) rc = 1;
    ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &it.value);
  }
  g->count = out;
  LwM2MGenericData d{uint32_t(kept.size()), reinterpret_cast<uint8_t *>(kept.data())};
  if (g->dir[0] && setContentOnFileAsValue(list, &d, 0) != 0) rc = 1;
  if (rc) LWM2M_ERROR("Error removing whitelisted object instance /%d/%d, error code %d", object, instance, (int)rc);
  return rc;
}

}  // extern "C"
