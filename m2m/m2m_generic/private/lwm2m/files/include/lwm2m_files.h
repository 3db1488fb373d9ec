/*
 * The client's object instances as text files under its agent folder
 * ("lwm2m/<code>/"), one file per instance, in trees that record where the
 * data came from:
 *   DEF/     the factory configuration, never written by the client;
 *   BST/     what the bootstrap wrote (made from DEF/ without the factory
 *            Security and Server instances);
 *   CUR/     the current configuration (a full copy of BST/, else DEF/,
 *            made by the first store of a bootstrapped client);
 *   CUR_DM/  a pending device-management connection.
 * The working tree is the first of CUR/, BST/, DEF/ that exists (codes 20,
 * 10, 0; 100 none), kept in the context.
 *
 * A tree holds "object_list" (one "%d_%d" CR LF line per instance, in the
 * order added; lines of at most 95 characters) and one file "%d_%d" per
 * instance: one line "%d_%d=" (resource id, resource-instance id), value,
 * CR LF per resource instance. Values: strings as their bytes; integers and
 * times "%lld"; floats "%.20f" with trailing zeros trimmed (one kept after
 * the point); booleans 0 or 1; object links "%hu:%hu"; opaque values "0x"
 * and upper-case hexadecimal (no "0x" in the Security object).
 *
 * Reading: lines of at most 2,062 characters; the lines after a resource
 * line that do not parse as "%d_%d=" continue its value (line breaks kept,
 * 6,144 characters in all, the rest dropped; a final "\r\n\r\n" loses its
 * last "\r\n"). A malformed "%d_%d=" line ends the file's load; a bad value
 * (an integer past 64 bits, an object link past 65535, a value its
 * resource refuses) stops only its own resource. Integers are stored as 8
 * bytes, floats as doubles, object links as two 16-bit ids, as the core's
 * codecs keep them.
 *
 * Security keys. The Public Key or Identity (resource 3) and the Secret Key
 * (resource 5) of every Security instance are written sealed by the
 * credential cipher (ostrel_lwm2m_crypto.h), in every customisation mode:
 * no marker file turns sealing off. A sealed value is read back to exactly
 * the bytes that were sealed; an older image's fixed-key value is read when
 * its tag checks and sealed anew by the next save; a value whose tag does
 * not check is logged ("ERROR! decrypt_and_tag") and not written. A factory
 * file's plain credential ("3_0=<identity text>", "5_0=0x<hex>") is taken
 * as it stands. A key that cannot be sealed fails the store of its instance
 * (the file keeps its last good content).
 *
 * The readers and the writer run on the task that drives the context; each
 * agent folder is its agent's alone.
 */
#ifndef LWM2M_FILES_H
#define LWM2M_FILES_H

#include <stdint.h>

#include "lwm2m_objects.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LWM2M_FILES_LINE_CHARS 2062u
#define LWM2M_FILES_VALUE_CHARS 6144u
#define LWM2M_FILES_LIST_LINE_CHARS 95u
#define LWM2M_FILES_MAX_SSIDS 10u

/* ---- trees -------------------------------------------------------------------- */
uint32_t Lwm2mCore_SelectWorkingDir(Lwm2mContext *context, const char *agentDir);
/* Copies DEF/ (or, for "CUR/", BST/ when it opens, else DEF/) into the
 * destination tree; filter leaves out the factory Security and Server
 * instances (agent 1 keeps instance 2) unless the destination is CUR/ or
 * CUR_DM/. Single files that fail are logged and skipped. 0, -1, -2, -102. */
int32_t Lwm2mCore_CopyDirectory(const char *agentDir, const char *destination, uint8_t filter);
int32_t Lwm2mCore_ObjectListUpdate(const char *agentDir, int32_t objectId, int32_t instanceId, uint8_t remove);
int32_t Lwm2mCore_ObjectListAdd(const char *agentDir, int32_t objectId, int32_t instanceId);
int32_t Lwm2mCore_ObjectListRemove(const char *agentDir, int32_t objectId, int32_t instanceId);

/* ---- the writer ----------------------------------------------------------------- */
int32_t Lwm2mCore_StoreObjectInstance(const char *agentDir, Lwm2mContext *context, int32_t objectId,
                                      int32_t instanceId);
int32_t Lwm2mCore_DeleteObjectInstanceFile(Lwm2mContext *context, int32_t objectId, int32_t instanceId);
/* 0 saved; -3 bootstrapped with persistence off (nothing written); -1, -2. */
int32_t Lwm2mCore_SaveObjectInstance(Lwm2mContext *context, int32_t objectId, int32_t instanceId);
/* The value text of a resource instance as a file line holds it ("%d_%d="
 * and the value, no line end) into buffer (room bytes): its length, or -1. */
int32_t Lwm2mCore_GetResourceLine(Lwm2mContext *context, int32_t objectId, int32_t instanceId, int32_t resourceId,
                                  int32_t resourceInstanceId, char *buffer, uint32_t room);

/* ---- the readers ------------------------------------------------------------------ */
/* A failed instance file of a load: the list node and its path. */
typedef struct Lwm2mFailedFile {
  Lwm2mList link;
  char path[113];
} Lwm2mFailedFile;
/* Appends a Lwm2mFailedFile with a copy of path: 0; 1 (nothing added) for
 * a null head or path, a path of 113 characters or more, "." or "..";
 * LWM2M_ERR without memory. */
int32_t ostrel_lwm2m_path_list_add(Lwm2mList *head, const char *path);
/* 1 when the working tree's object_list was read; the paths of instance
 * files that failed are appended to failed (may be null). */
int32_t Lwm2mCore_LoadConfigFiles(Lwm2mContext *context, const char *agentDir, Lwm2mList *failed);
/* 1 when the last resource written succeeded. */
int32_t Lwm2mCore_LoadInstanceFile(Lwm2mContext *context, const char *path, int32_t *shortServerId);
int32_t KiriStaticClient_loadInstanceFile(KiriStaticClient *client, const char *path);
/* BST/ alone, one object (65535 or above: all); 1 when BST/object_list exists. */
int32_t Lwm2mCore_LoadBootstrapFiles(Lwm2mContext *context, const char *agentDir, int32_t objectId);
/* The URI of DEF/'s bootstrap server: 0, -1 (no list or a bad line), -3
 * (more than one). uri has 96 bytes. */
int32_t Lwm2mCore_GetDefaultBootstrapUri(char *uri, uint8_t *found, const char *agentDir);
typedef struct Lwm2mStsRecord {
  char serverUri[256];
  int32_t bootstrapServer;
} Lwm2mStsRecord;
int32_t Lwm2m_parseStsObjInitFile(Lwm2mContext *context, Lwm2mStsRecord *record);
int32_t Lwm2mCore_ReadBstSecretKey(char *out, uint32_t size, const char *agentDir);
/* Frees the nodes of a failed-file list. */
void Lwm2mCore_FreeFailedFiles(Lwm2mList *failed);

#ifdef __cplusplus
}
#endif
#endif
