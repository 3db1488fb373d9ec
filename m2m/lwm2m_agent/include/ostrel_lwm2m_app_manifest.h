/*
 * Software packages of the Software Management object
 * (ostrel_lwm2m_utils_appManifest.cpp): the manifest, a JSON text beside
 * the package's files in "/temp_app_dwnl/", read into a record by a small
 * tokenizer of its own; the files installed into "/mod/" (applications
 * and their configuration) and "/XML/" (object descriptions), and
 * uninstalled from "/mod/"; the main application stopped before an
 * uninstall.
 *
 * Every "src" and "dest" of the manifest must be one plain file name (not
 * empty, under 64 characters, no "/", "\\", "..", no control character):
 * anything else fails the whole manifest before a file is written. The
 * manifest's checksums are kept but are no proof of origin: an installed
 * application starts only through the application manager, which
 * authenticates it (an unsigned image only where allow_unsigned says so).
 *
 * Results: 0, -1 failure, -2 null arguments, -101 a partial entry, -102 no
 * memory. A manifest holds at most 512 tokens.
 */
#ifndef OSTREL_LWM2M_APP_MANIFEST_H
#define OSTREL_LWM2M_APP_MANIFEST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define APP_MANIFEST_MAX_TOKENS 512u
#define APP_MANIFEST_NAME_MAX 64u /* a src or dest: fewer characters than this */
#define APP_MANIFEST_TEMP_DIR "/temp_app_dwnl/"
#define APP_MANIFEST_MOD_DIR "/mod/"
#define APP_MANIFEST_XML_DIR "/XML/"

/* ---- the JSON tokenizer ----------------------------------------------------------------- */
enum { JSON_UNDEFINED = 0, JSON_OBJECT = 1, JSON_ARRAY = 2, JSON_STRING = 3, JSON_PRIMITIVE = 4 };
typedef struct JSON_TOKEN_T {
  uint8_t type;
  int32_t start; /* strings: without the quotes */
  int32_t end;
  int32_t size;  /* direct children; an object's keys */
  int32_t firstChild;
  int32_t nextSibling;
} JSON_TOKEN_T;
typedef struct JSON_PARSER_T {
  uint32_t pos;
  uint32_t next;
  int32_t parent;
} JSON_PARSER_T;

void json_init(JSON_PARSER_T *parser);
/* The token count; -1 more tokens than the capacity, -2 a bad character
 * or bracket, -3 the text ends inside a string, object or array. Without
 * tokens it only counts. */
int32_t json_parse(JSON_PARSER_T *parser, const char *text, uint32_t length, JSON_TOKEN_T *tokens, uint32_t capacity);
int32_t json_find_key(const JSON_TOKEN_T *tokens, const char *text, int32_t object, const char *key);
int32_t json_token_equals(const char *text, const JSON_TOKEN_T *token, const char *string);
char *json_token_unescape(const char *text, const JSON_TOKEN_T *token, uint32_t maximum);
int32_t json_token_copy(const char *text, const JSON_TOKEN_T *token, char *buffer, uint32_t size);

/* ---- the manifest --------------------------------------------------------------------------- */
enum { APP_FILE_MAIN_APP = 0, APP_FILE_CONFIG = 1, APP_FILE_LWM2M_OBJECT = 2, APP_FILE_UNKNOWN = 3 };
typedef struct APP_MANIFEST_FILE_INFO_T {
  char *src;
  char *dest;
  uint32_t size;
  uint8_t type;
  uint8_t checksum[32];
  uint8_t downloadState; /* the Software Management object's */
} APP_MANIFEST_FILE_INFO_T;
typedef struct APP_MANIFEST_FILES_T {
  APP_MANIFEST_FILE_INFO_T *filesInfo;
  uint32_t count;
  uint32_t progress; /* the Software Management object's */
} APP_MANIFEST_FILES_T;
typedef struct APP_MANIFEST_INFO_T {
  char *name;
  char *version;
  char *executableBaseline;
  char *baseUrl;
  uint8_t packageChecksum[32];
  APP_MANIFEST_FILES_T filesInstall;
  APP_MANIFEST_FILES_T filesUninstall;
  APP_MANIFEST_FILES_T filesLwm2mObj;
} APP_MANIFEST_INFO_T;

int32_t appManifest_loadFile(const char *path, APP_MANIFEST_INFO_T *record);
int32_t appManifest_parse(const char *text, uint32_t length, APP_MANIFEST_INFO_T *record);
int32_t appManifest_parseFileInfo(const JSON_TOKEN_T *tokens, const char *text, int32_t object,
                                  APP_MANIFEST_FILE_INFO_T *entry);
int32_t appManifest_deleteInfo(APP_MANIFEST_INFO_T *record);
int32_t appManifest_install(APP_MANIFEST_INFO_T *record);
int32_t appManifest_installLwm2mObj(APP_MANIFEST_INFO_T *record);
int32_t appManifest_uninstall(APP_MANIFEST_INFO_T *record);
const char *appManifest_getMainAppName(const APP_MANIFEST_INFO_T *record);
int32_t appManifest_stopMainApp(const APP_MANIFEST_INFO_T *record);

#ifdef __cplusplus
}
#endif
#endif
