/*
 * Key-value files: text files of lines "key=value" loaded into a dlist.
 *
 * kv_file_load reads the file through the file seam (file_seam.h) into a
 * new list (allocated record, no lock) whose nodes hold kv_entry_t records,
 * newest line first: a search from the head finds the last line of a key.
 * Keys and values are kept byte for byte (no trimming), each cut to 127
 * characters. Release the list with dlist_release.
 */
#ifndef KVFILE_H
#define KVFILE_H

#include "dlist.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KV_KEY_SIZE 128u
#define KV_VALUE_SIZE 128u

typedef struct kv_entry_t {
  char key[KV_KEY_SIZE];
  char value[KV_VALUE_SIZE];
} kv_entry_t;

/* A new list of the file's entries, or null (null path, no such file, no
 * memory for the list). */
dlist_t *kv_file_load(const char *path);
/* Match function for dlist_find: 1 when the node has data and its key is
 * exactly the text (a const char *), else 0. */
int kv_key_match(dlist_node_t *node, const void *key);

#ifdef __cplusplus
}
#endif
#endif
