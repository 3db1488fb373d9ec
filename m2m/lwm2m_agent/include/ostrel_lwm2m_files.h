/*
 * File utilities of the agent, over the module API's file calls: whole
 * files into and out of a LwM2MGenericData (so at most 6,144 bytes are
 * read whole), copies in pieces of that size, sizes, and removal of a
 * folder with its entries. Paths of 113 characters or more are refused.
 * A failed write leaves what it wrote; a failed copy removes its
 * destination.
 */
#ifndef OSTREL_LWM2M_FILES_H
#define OSTREL_LWM2M_FILES_H

#include <stdint.h>

#include "efs.h"
#include "ostrel_lwm2m_utils.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A folder scan: nodes of a list, each with the entry's name. */
typedef struct Lwm2mScanEntry {
  Lwm2mList node;
  char name[EFS_NAME_MAX + 1];
} Lwm2mScanEntry;

int32_t ostrel_lwm2m_utils_files_is_regular(const char *path);
int32_t ostrel_lwm2m_utils_files_size(const char *path);
int32_t ostrel_lwm2m_utils_files_read(const char *path, LwM2MGenericData *out);
int32_t setContentOnFileAsValue(const char *path, const LwM2MGenericData *data, uint8_t append);
int32_t ostrel_lwm2m_utils_files_create(const char *path);
int32_t ostrel_lwm2m_utils_files_copy(const char *source, const char *destination);
int32_t ostrel_lwm2m_utils_files_removeDirFromEfs(const char *directory);
/* The names of a folder's entries ("." and ".." left out) as a new list
 * head with its nodes; 0, or -1 when the folder cannot be opened. */
int32_t ostrel_lwm2m_utils_files_getScanInfo(const char *directory, Lwm2mList **out);
void ostrel_lwm2m_utils_files_deleteScanInfo(Lwm2mList *scan);
/* The folder part of a path (up to and with its last "/") into out. */
int32_t ostrel_lwm2m_utils_files_splitPath(const char *path, char *out, uint32_t room);
/* Removes CUR/, then CUR_DM/ when asked, then BST/ of a client folder. */
int32_t ostrel_lwm2m_utils_clean_persistency(const char *client_dir, uint8_t with_cur_dm);

#ifdef __cplusplus
}
#endif
#endif
