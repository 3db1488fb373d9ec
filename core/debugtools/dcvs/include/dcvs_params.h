/*
 * Clock and voltage scaling parameters kept as small item files, so that a
 * device's tuning can change without a new image.
 *
 * A parameter lives at "/nv/item_files/apps_dcvs/<group>/<name>.uint" (a
 * 4-byte number) or ".txt" (6 bytes of text); a group is "CoreCpu/<core>/
 * <algorithm>". A file of the right name but another length counts as
 * missing. Paths are at most DCVS_PATH_MAX bytes, groups DCVS_GROUP_MAX.
 *
 * Decisions:
 * - Start-up entry "dcvs" (dcvs_init) syncs the parameters the algorithms
 *   of this build read, for core "Core0": the "Fixed" algorithm's "MIPS",
 *   whose default is 806, the processor's top level (806.4 MHz) in whole
 *   MIPS. The "disabled" and "fixed" algorithms themselves run on the
 *   scaling core's tables, which this image does not have yet.
 * - Reads and writes go through the file system's item-file calls, which
 *   answer before the file system is mounted with an error: such a read
 *   falls back like a missing file.
 */
#ifndef DCVS_PARAMS_H
#define DCVS_PARAMS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DCVS_PATH_MAX 256u
#define DCVS_GROUP_MAX 128u
#define DCVS_TEXT_BYTES 6u
#define DCVS_PARAM_UINT 1u
#define DCVS_PARAM_TEXT 2u
#define DCVS_FIXED_MIPS_DEFAULT 806u

/* One parameter: a number, or a pointer to a text of DCVS_TEXT_BYTES. An
 * array of them ends with a null name. */
typedef struct dcvs_param_desc {
  const char *name;
  uint32_t kind;
  uintptr_t value;
} dcvs_param_desc;

/* The path of name in group with its suffix (".uint", ".txt"): 1, or 0
 * when it does not fit size or DCVS_PATH_MAX. Empty parts are skipped. */
int dcvs_path(char *out, size_t size, const char *group, const char *name, const char *suffix);
/* "CoreCpu/<core>/<algorithm>": 1, or 0 when longer than DCVS_GROUP_MAX. */
int dcvs_group(char *out, size_t size, const char *core, const char *algorithm);
/* 1 only when exactly 4 bytes were read. */
int dcvs_read_uint(const char *group, const char *name, uint32_t *out);
/* 1 when DCVS_TEXT_BYTES were read into out (size at least that). */
int dcvs_read_text(const char *group, const char *name, char *out, size_t size);
int dcvs_write_uint(const char *group, const char *name, uint32_t value);
int dcvs_write_text(const char *group, const char *name, const char *text);
/* The number of core "Core0", else "CoreAll", else "Default" (each with
 * the algorithm), else the descriptor's default. reserved is ignored. */
void dcvs_param_lookup(uint32_t reserved, const char *algorithm, const dcvs_param_desc *desc, uint32_t *out);
/* Writes the default of every descriptor whose file under
 * "CoreCpu/<core>/<algorithm>" is missing; the values read are not kept. */
void dcvs_params_sync(const char *core, const char *algorithm, const dcvs_param_desc *descs);
/* The descriptors of the "Fixed" algorithm. */
extern const dcvs_param_desc dcvs_fixed_params[];
/* Start-up entry "dcvs". */
void dcvs_init(void);

#ifdef __cplusplus
}
#endif
#endif
