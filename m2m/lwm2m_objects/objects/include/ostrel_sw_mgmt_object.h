/*
 * Object 9 "Software Update": a server writes the https:// URI of a
 * package manifest (resource 3); the agent's loop downloads the manifest
 * and every file it lists into "temp_app_dwnl/" over verified HTTPS
 * (the FOTA API's download against the CA setting), checks the manifest's
 * package checksum and every file's SHA-256, stages the package (stops the
 * main application, removes the files to uninstall) and, on Install,
 * installs the files and reboots 4 s later; the next start reads state 4
 * (INSTALLED) with result 2 and activation 1.
 *
 * The manifest record is filled, and the package staged and installed, by
 * the agent's manifest code through the operations it installs
 * (Ostrel_SwMgmObject_SetManifestOps); a manifest whose file names are not
 * plain names (empty, holding "/" or "..") is refused as a bad manifest.
 *
 * Update State (7): 0 INITIAL, 1 DOWNLOAD STARTED, 2 DOWNLOADED, 3
 * DELIVERED, 4 INSTALLED. Update Result (9): 0 initial, 1 downloading, 2
 * installed, 50 no storage, 52 connection lost, 53 integrity, 56 invalid
 * URI, 58 installation failure.
 */
#ifndef OSTREL_SW_MGMT_OBJECT_H
#define OSTREL_SW_MGMT_OBJECT_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OSTREL_SWMGM_DIR "temp_app_dwnl/"
#define OSTREL_SWMGM_SUCCESS_FILE "lwm2m_swmgm_success"
#define OSTREL_SWMGM_FILES_MAX 16u
#define OSTREL_SWMGM_NAME_BYTES 128u

typedef struct Ostrel_SwMgmFile {
  char name[OSTREL_SWMGM_NAME_BYTES];
  uint8_t digest[32];
  uint8_t mark; /* 0 pending, 1 downloading, 2 downloaded */
} Ostrel_SwMgmFile;

typedef struct Ostrel_SwMgmFileList {
  Ostrel_SwMgmFile files[OSTREL_SWMGM_FILES_MAX];
  uint32_t count;
  uint32_t current;
} Ostrel_SwMgmFileList;

/* What the object keeps of a parsed manifest. */
typedef struct Ostrel_SwMgmManifest {
  char name[256];
  char version[256];
  char baseUrl[256];
  uint8_t packageChecksum[32];
  Ostrel_SwMgmFileList install;   /* application files for "/mod/" */
  Ostrel_SwMgmFileList uninstall; /* files to remove from "/mod/" */
  Ostrel_SwMgmFileList lwm2mObj;  /* object descriptions for "/XML/" */
  void *own;                      /* the manifest code's own record */
} Ostrel_SwMgmManifest;

/* The agent's manifest code: each 0 on success. parse fills the record
 * from the manifest file at path; stage stops the main application and
 * removes the files to uninstall; install copies the files from
 * "temp_app_dwnl/" to "/mod/" and "/XML/" (the loader authenticates the
 * modules when it runs them); release drops what parse kept. */
typedef struct Ostrel_SwMgmManifestOps {
  int32_t (*parse)(const char *path, Ostrel_SwMgmManifest *out);
  int32_t (*stage)(const Ostrel_SwMgmManifest *manifest);
  int32_t (*install)(const Ostrel_SwMgmManifest *manifest);
  void (*release)(Ostrel_SwMgmManifest *manifest);
} Ostrel_SwMgmManifestOps;
/* Null: no manifest code (every manifest then fails with result 53). The
 * agent's manifest code (ostrel_lwm2m_app_manifest.h) is installed by
 * default where the build has it. */
void Ostrel_SwMgmObject_SetManifestOps(const Ostrel_SwMgmManifestOps *ops);

typedef struct Ostrel_SwMgmObjectData Ostrel_SwMgmObjectData;

void Ostrel_SwMgmObject_Define(void *client);
int32_t Ostrel_SwMgmObject_CreateInstance(void *client);
Ostrel_SwMgmObjectData *Ostrel_SwMgmObject_GetInstance(void *client);
/* which 0 the package name, 1 its version (resources 0 and 1). */
void Ostrel_SwMgmObject_SetSwMgmResource(Ostrel_SwMgmObjectData *d, const char *text, int32_t which);
/* Each stores its resource, notifies it and saves the instance (from the
 * agent's task, in the current working folder). State 0 also ends the
 * process: the manifest and its file go, "#LWM2MINFO: "SWMGM","INITIAL""
 * is sent. SetStateAndResult sets the result, then the state. */
void Ostrel_SwMgmObject_SetResult(Ostrel_SwMgmObjectData *d, int32_t result);
void Ostrel_SwMgmObject_SetActivationState(Ostrel_SwMgmObjectData *d, uint8_t on);
void Ostrel_SwMgmObject_SetState(Ostrel_SwMgmObjectData *d, int32_t state);
void Ostrel_SwMgmObject_SetStateAndResult(Ostrel_SwMgmObjectData *d, int32_t state, int32_t result);
/* 0 with no process going on, 2 while a download or check runs, else 4. */
int32_t Ostrel_SwMgmObject_GetRefreshPeriod(void *client, uint32_t *period);
/* The periodic step of the agent's loop (the client's instance): 0, -1. */
int32_t Ostrel_SwMgmObject_refreshState(Ostrel_SwMgmObjectData *data);
void Ostrel_SwMgmObject_DownloadResult(const uint8_t *status, Ostrel_SwMgmObjectData *data);
int32_t Ostrel_SwMgmObject_Handler(void *client, int32_t operation, int32_t objectId, int32_t instanceId,
                                   int32_t resourceId, int32_t resourceInstanceId, uint8_t **value, int32_t *length,
                                   bool *changed);
/* 1 for a plain file name: not empty, no "/" and no "..". */
int32_t Ostrel_SwMgmObject_PlainName(const char *name);
/* 0 when the manifest at path, without its "package_checksum" line(s),
 * hashes to checksum. */
int32_t Ostrel_SwMgmObject_ManifestIntegrityCheck(const char *path, const uint8_t checksum[32]);

typedef struct Ostrel_SwMgmObjectView {
  int32_t state, result, phase;
  uint8_t activation;
  char host[257];
  uint16_t port;
  char path[256];
  char manifestName[256];
} Ostrel_SwMgmObjectView;
int32_t Ostrel_SwMgmObject_View(void *client, Ostrel_SwMgmObjectView *out);

#ifdef __cplusplus
}
#endif
#endif
