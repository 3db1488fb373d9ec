/*
 * Application-module images in a raw flash partition: the module file
 * layer's second source (ZELT_MODULE_SOURCE_RAW, zelt_txm.h). A load from
 * it names the partition ("0:SPARE") as its location; the image is read
 * from the partition's first page on.
 *
 * flash_module_source_init (start-up entry "flash_module_source") hands
 * the reader to the module file layer and watches modules start and
 * unload: a module started from a partition holds it until it is
 * unloaded, and flash_module_source_in_use says so, so that nothing
 * overwrites the code of a running module.
 */
#ifndef FLASH_MODULE_SOURCE_H
#define FLASH_MODULE_SOURCE_H

#ifdef __cplusplus
extern "C" {
#endif

void flash_module_source_init(void);
/* 1 while a module loaded from the partition runs, else 0. */
int flash_module_source_in_use(const char *partition);

#ifdef __cplusplus
}
#endif
#endif
