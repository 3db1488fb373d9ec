/*
 * The LWM2M agent's small shared pieces, on which every module of the
 * client core and of the agent rests: the trace call they all log through,
 * the circular list, the sized byte buffer LwM2MGenericData, the path
 * LwM2MUri, string and hexadecimal conversions, the server-URL decoder and
 * a few lookups.
 *
 * Results: 0 success, -1 failure, -2 bad or missing argument, -101 end of
 * data (line reading only), -102 memory exhausted.
 *
 * Ownership: a LwM2MGenericData holds a block of exactly `size` bytes from
 * the module-API pool; its holder owns it, and every operation that
 * replaces or releases the content frees the old block. Texts and tokens
 * handed out belong to the caller, who releases them to the same pool.
 * Lists, buffers and paths carry no lock: their owners guard them.
 *
 * The trace call formats into one static 4,096-byte line (no allocation),
 * guarded by the semaphore "lwm2mDebugSem" from formatting to hand-over;
 * the task-tag lookup may take the task table's lock while the semaphore
 * is held, and nothing takes the two the other way round.
 */
#ifndef OSTREL_LWM2M_UTILS_H
#define OSTREL_LWM2M_UTILS_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "lwm2m_types.h"
#include "ymra_os.h"
#include "ymra_trace.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LWM2M_OK 0
#define LWM2M_ERR (-1)
#define LWM2M_BAD_ARGS (-2)
#define LWM2M_NOT_FOUND (-5)
#define LWM2M_END_OF_DATA (-101)
#define LWM2M_NO_MEMORY (-102)

/* "No task" everywhere in the agent, and the task table's "no slot". */
#define LWM2M_NO_TASK 10u
#define LWM2M_TRACE_LINE_BYTES 4096u
#define LWM2M_TRACE_TAG_CHARS 5u
#define LWM2M_GENERIC_MAX_BYTES 6144u

/* ---- trace ------------------------------------------------------------ */
/* One trace line: the calling agent's five-character carrier tag
 * ("--VRK", five dashes for a task of no agent), a space, the formatted
 * text (at most 4,088 characters; one trailing line feed dropped). 0 when
 * the trace service took it (or the class is off), -1 otherwise. */
int32_t ostrel_lwm2m_log(const char *file, uint32_t line, uint32_t trace_class, uint32_t level, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
int32_t ostrel_lwm2m_vlog(const char *file, uint32_t line, uint32_t trace_class, uint32_t level, const char *fmt,
                          va_list args);
/* The trace semaphore, made on the first call ("lwm2mDebugSem", count 1);
 * null when it cannot be made (before the module-API pool exists). */
YMRA_OS_SEM_HANDLE ostrel_lwm2m_debug_sem_get(void);

/* A module's trace with its own source name (kLwm2mSrc in its file). */
#define LWM2M_LOG(level, ...) ostrel_lwm2m_log(kLwm2mSrc, __LINE__, TC_LWM2M, (level), __VA_ARGS__)
#define LWM2M_ERROR(...) LWM2M_LOG(2u, __VA_ARGS__)
#define LWM2M_INFO(...) LWM2M_LOG(3u, __VA_ARGS__)

/* The calling task's module-API handle, or LWM2M_NO_TASK. */
uintptr_t ostrel_lwm2m_get_current_task(void);

/* ---- lists: the client core's circular list (lwm2m_types.h) ------------- */

/* ---- generic data -------------------------------------------------------- */
typedef struct LwM2MGenericData {
  uint32_t size;
  uint8_t *data;
} LwM2MGenericData;

int32_t ostrel_lwm2m_utils_generic_reset(const char *file, uint32_t line, LwM2MGenericData *d);
/* Exactly size zero bytes (also when the size is already that). */
int32_t ostrel_lwm2m_utils_generic_resize(const char *file, uint32_t line, LwM2MGenericData *d, uint32_t size);
/* Replaces the content (append 0) or adds behind it (append 1); on any
 * failure the record is left empty. */
int32_t ostrel_lwm2m_utils_generic_set(const char *file, uint32_t line, LwM2MGenericData *d, const void *src,
                                       uint32_t length, uint8_t append);
int32_t ostrel_lwm2m_utils_generic_terminate(const char *file, uint32_t line, LwM2MGenericData *d);
/* Line n (from 1) of a terminated buffer, without its line end; a line
 * ended by CR LF keeps the CR. */
int32_t ostrel_lwm2m_utils_generic_get_line(const char *file, uint32_t line, LwM2MGenericData *d, uint32_t n,
                                            LwM2MGenericData *out);
/* Tokens at every separator (at most 127): *out a new array of new
 * records, *count their number; nothing is left behind on failure. */
int32_t ostrel_lwm2m_utils_generic_split(const char *file, uint32_t line, LwM2MGenericData *d, const char *sep,
                                         LwM2MGenericData ***out, int8_t *count);
/* Releases what split handed out. */
void ostrel_lwm2m_utils_generic_split_free(LwM2MGenericData **tokens, int8_t count);
const char *ostrel_lwm2m_utils_find_eol(const char *text);
int32_t ostrel_lwm2m_utils_bytes_to_int64(int64_t *out, const void *src, uint32_t width);

/* ---- paths ----------------------------------------------------------------- */
#define LWM2M_URI_UNSET 65535u
typedef struct LwM2MUri {
  uint16_t object;
  uint16_t instance;
  uint16_t resource;
  uint16_t resourceInstance;
} LwM2MUri;

int32_t ostrel_lwm2m_uri_init(LwM2MUri *uri, uint16_t object, uint16_t instance, uint16_t resource,
                              uint16_t resource_instance, uint8_t force);
/* depth 0 object only ... 3 all four levels: 0 equal, -1 different, -2. */
int32_t ostrel_lwm2m_uri_compare(const LwM2MUri *a, const LwM2MUri *b, uint32_t depth);
int32_t ostrel_lwm2m_uri_is_valid(const LwM2MUri *uri);

/* ---- strings and conversions -------------------------------------------------- */
int32_t Lwm2mUtil_StrLen(const char *text);
/* mode 0 ignores case, 1 exact: 0 equal, -1 different (also when a text
 * is shorter than n), -2 null text or n of 0. */
int32_t Lwm2mUtil_StrNCompare(const char *a, const char *b, uint32_t n, uint32_t mode);
int32_t Lwm2mUtil_StrNCmp(const char *a, const char *b, uint32_t n);
const char *Lwm2mUtil_StrStr(const char *text, const char *pattern);
uint64_t Lwm2mUtil_MsToSec(uint64_t ms);
void Lwm2mUtil_StripCRLF(char *text);
/* length hexadecimal characters (even, equal to the text's length) into a
 * new block of length/2 bytes that replaces (and frees) *out. */
int32_t ostrel_lwm2m_utils_hexstr_to_bytes(const char *hex, uint8_t **out, uint32_t length);
uint8_t ostrel_lwm2m_utils_hexpair_to_byte(const char *pair);
uint8_t *ostrel_lwm2m_utils_hexpairs_to_bytes(uint8_t *out, const char *hex, uint32_t chars);
/* Two upper-case hexadecimal characters per byte, no terminator. */
void ostrel_lwm2m_utils_bytes_to_hexstr(char *out, const uint8_t *bytes, uint32_t count);

/* ---- server URLs -------------------------------------------------------------- */
#define LWM2M_URL_PART_BYTES 256u
typedef struct LwM2MUrlInfo {
  char scheme[LWM2M_URL_PART_BYTES];
  char host[LWM2M_URL_PART_BYTES]; /* an IPv6 literal without its brackets */
  char path[LWM2M_URL_PART_BYTES]; /* after the first "/" behind the host */
  int32_t port;                    /* 0 when the URL has none */
  uint8_t isIPv6;
} LwM2MUrlInfo;

/* length 1 to 255. A URL without "://" is all host (and port): the scheme
 * stays empty and "host:5683" gives the host "host" and port 0, as the
 * agents' stored URLs have always been read. */
int32_t ostrel_lwm2m_utils_decode_url_info(const char *url, uint32_t length, LwM2MUrlInfo *out);

/* ---- lookups -------------------------------------------------------------------- */
/* Index of the first carrier-table row whose code begins with the text (1
 * to 5 characters); 6 for none. */
uint32_t ostrel_lwm2m_get_carrier_index(const char *code);
int32_t ostrel_lwm2m_agent_to_task_id(uint32_t agent, uint32_t *task_id);
/* Removes the file; 0 when the path is gone afterwards, -1 otherwise
 * (also for null, "", "." and ".."). */
int32_t ostrel_lwm2m_utils_files_remove(const char *path);

#ifdef __cplusplus
}
#endif
#endif
