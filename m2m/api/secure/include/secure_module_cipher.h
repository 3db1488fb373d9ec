/*
 * The cipher of encrypted application files, for the kernel's module
 * reader: a file's number in the application tables names the staged item
 * of the secure item store whose key (restricted items too) is imported
 * into a Quillon AES context; the file is AES-CBC from an all-zero
 * chaining value, decrypted inside Quillon. The key never reaches the
 * normal world. The image's composition installs it
 * (zelt_module_cipher_set).
 */
#ifndef SECURE_MODULE_CIPHER_H
#define SECURE_MODULE_CIPHER_H

#include "zelt_txm.h"

#ifdef __cplusplus
extern "C" {
#endif

const zelt_module_cipher_ops *secure_ms_module_cipher(void);

#ifdef __cplusplus
}
#endif
#endif
