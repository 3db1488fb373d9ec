// Private to the LWM2M client core: the context record, memory and trace
// helpers shared by its files.
#pragma once

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "lwm2m_core.h"
#include "lwm2m_objects.h"
#include "lwm2m_port.h"

// The context. One per client, driven by one task (the agent task that owns
// the client, or a test's or diagnostic service's single caller): that task
// runs every operation on it, so nothing here takes a lock. The context owns
// its lists, index, store, registry and end-point list; the static client,
// the configuration block and the CoAP context are only referenced.
struct Lwm2mContext {
  uint8_t bootstrapState;
  uint32_t bootstrapSuccesses;
  uint32_t bootstrapFailures;
  uint32_t bootstrapActivityTime;
  Lwm2mList servers;   // Lwm2mServerInfo
  Lwm2mList security;  // Lwm2mSecurityInfo
  Lwm2mList acl;       // Lwm2mAclInfo
  Lwm2mTreeNode *index;  // end-point index root
  Lwm2mObjectStore *store;
  Lwm2mList *attributes;  // Lwm2mAttributeRecord
  Lwm2mDefinitionRegistry *definitions;
  Lwm2mList endPoints;  // Lwm2mResourceEndPoint
  void *coapContext;
  char endPointName[128];
  uint8_t useFactoryBootstrap;
  Lwm2mList observations;  // filled by the observation Part
  Lwm2mObjectHandlers storeObjectHandlers;
  Lwm2mResourceHandlers storeResourceHandlers;
  void *staticClient;  // handed to operation handlers as their first argument
  void *clientData;
  uint8_t persistenceEnabled;
  char agentDirectory[15];
  uint32_t bootstrapServerFlag;
  uint8_t bootstrapRequired;
  uint8_t bootstrapCompletion;
  uint32_t workingDir;
  int32_t notificationLimit;
  int32_t queuedNotificationLimit;
  Lwm2mList bootstrapData;
  uint8_t bootstrapDataToStore;
  uint16_t bootstrapSocketIndex;
  Lwm2mList coapDetails;
  // Set by whoever builds the client (Lwm2mCore_NewClient): the agent the
  // client serves and that agent's configuration block.
  int32_t agentId;
  uint8_t *configBlock;
  uint16_t defaultContentType;
  uint16_t fallbackContentType;
  uint8_t configPersistent;
  uint8_t ownsStaticClient;
};

namespace lwm2m {

// Memory of the core: zeroed blocks from the port's allocator.
void *alloc_zeroed(size_t size);
void release(void *block);
char *copy_text(const char *text);
template <typename T> T *alloc_record() { return static_cast<T *>(alloc_zeroed(sizeof(T))); }

// The first record of a list (records begin with their link) that matches.
template <typename T, typename Match> T *find_first(const Lwm2mList &list, Match match) {
  for (Lwm2mList *p = list.next; p != &list; p = p->next)
    if (match(*reinterpret_cast<T *>(p))) return reinterpret_cast<T *>(p);
  return nullptr;
}

void log(const char *source, uint32_t line, uint32_t level, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

uint64_t now_ms();

// Reads a signed integer of the width given (1, 2, 4 or 8 bytes, the
// processor's byte order; a shorter buffer is read at the width it has,
// 0 bytes give 0), sign-extended.
int64_t read_int(const uint8_t *value, int32_t length);

// Fields of the agent's configuration block that the core reads (position,
// little-endian); the block is the agent's, the core only reads and, for
// the periods of new Server records, raises them.
constexpr size_t kCfgCustomMode = 24;
constexpr size_t kCfgAclActive = 361;
constexpr size_t kCfgAclTestActive = 362;
constexpr size_t kCfgFullAccess = 363;
constexpr size_t kCfgBootServerInstance = 364;
constexpr size_t kCfgBootSecurityMode = 430;
constexpr size_t kCfgBootShortServerId = 463;
constexpr size_t kCfgBootShortServerIdBytes = 10;
constexpr size_t kCfgLifetimeLowerBound = 477;
constexpr size_t kCfgLifetime = 481;
constexpr size_t kCfgDefaultMinPeriod = 485;
constexpr size_t kCfgDefaultMaxPeriod = 489;
uint32_t cfg_u32(const uint8_t *block, size_t pos);
void cfg_set_u32(uint8_t *block, size_t pos, uint32_t value);
// The custom mode of a context's agent: 3 without a configuration block.
uint32_t custom_mode(const Lwm2mContext *context);

// The parts of a server URL: scheme before "://" (empty without one), host
// (an IPv6 literal without its brackets), port after ':' (0 without one),
// path after the first '/' behind the host. 0, -1 (no host, unclosed
// bracket, host too long) or -2 (no text, length 0 or above 255).
struct UrlParts {
  char scheme[256];
  char host[256];
  char path[256];
  int32_t port;
  uint8_t isIPv6;
};
int32_t decode_url(const char *url, int32_t length, UrlParts *out);

// Drops an object instance (or resource) from the end-point index and its
// CoAP end points, with the end points below it.
void remove_entries(Lwm2mContext *context, int32_t objectId, int32_t instanceId, int32_t resourceId);
// Removes the end points of a path and of everything below it: 0 when the
// path itself was listed.
int32_t remove_end_points(Lwm2mContext *context, const char *path);

// The Write-Attributes of one sender on one path, once the request's own
// checks passed: 204, or 400, 404, 405 and 500 as the attribute rules say.
int32_t write_attributes(Lwm2mContext *context, int32_t shortServerId, int32_t objectId, int32_t instanceId,
                         int32_t resourceId, const char *query);

// The value of a hexadecimal digit, -1 for another character.
int32_t hex_digit(char c);

}  // namespace lwm2m

// Trace in a file: #define LWM2M_SOURCE "name" before using these.
#define LWM2M_ERR(...) ::lwm2m::log(LWM2M_SOURCE, __LINE__, 2u, __VA_ARGS__)
#define LWM2M_INFO(...) ::lwm2m::log(LWM2M_SOURCE, __LINE__, 3u, __VA_ARGS__)
#define LWM2M_TRACE(level, ...) ::lwm2m::log(LWM2M_SOURCE, __LINE__, (level), __VA_ARGS__)
