/*
 * The module file layer's second source (ZELT_MODULE_SOURCE_RAW): module
 * images outside the file system. The kernel reads no such medium itself;
 * its owner hands the reader in with module_file_set_raw_source (null
 * takes it away), and until then a load from that source fails to open.
 *
 *   open     (instance, name) -> a handle >= 0, or -1; the instance is the
 *            one being loaded (a probe instance for the format check)
 *   read_at  (handle, buffer, count, offset) -> 0 with all count bytes,
 *            else -1
 *   close    (handle)
 *   forget   (instance) -> told when the instance opens an image of the
 *            file system, so the reader drops what it knew of it (may be
 *            null)
 */
#ifndef MODULE_FILE_RAW_H
#define MODULE_FILE_RAW_H

#include <stdint.h>

#include "rtos/rtos_module.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct module_file_raw_ops {
  int (*open)(rtos_module_instance *instance, const char *name);
  int (*read_at)(int handle, void *buffer, uint32_t count, uint32_t offset);
  void (*close)(int handle);
  void (*forget)(rtos_module_instance *instance);
} module_file_raw_ops;

void module_file_set_raw_source(const module_file_raw_ops *ops);

#ifdef __cplusplus
}
#endif
#endif
