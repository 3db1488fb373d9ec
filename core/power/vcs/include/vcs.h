/*
 * Voltage rails (the device "VCS"). Each rail is a resource of the graph
 * whose state is a voltage corner (0 OFF to 9 TURBO, VCS_CORNER_*):
 * "/vdd/cx" (logic) and "/vdd/mx" (memory), each with an "active_floor"
 * companion. Clients vote corners; the rail aggregates them (max) and
 * forwards the required and the suppressible aggregate, as the corner's
 * voltage level, to its voltage-level resource ("/vdd/cx/vlvl", a remote
 * resource: "ldoa" id 1, key "vlvl"). A corner going down is forwarded
 * without waiting for the power processor.
 *
 * Board data: the device's properties "VCSLogDefaults" (log size),
 * "VCSStubConfig" (1: stub on the emulation platform) and "VCSBSPConfig"
 * (a VCSBSPConfig record: rails and CPUs).
 *
 * Threads: the rail drivers run under their resource's lock (the graph's
 * request pipeline); VCS_SetCPUCorner takes that lock itself. Board-data
 * errors and failed client creation stop the system ("VCSDriver",
 * "VCSRails", "VCSNPA", "VCSCPU").
 */
#ifndef VCS_H
#define VCS_H

#include <stdint.h>

#include "DALSys.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VCS_DEVICE_NAME "VCS"
#define VCS_INTERFACE_VERSION 0x00010000u

enum {
  VCS_CORNER_OFF = 0,
  VCS_CORNER_RETENTION,
  VCS_CORNER_RETENTION_PLUS,
  VCS_CORNER_LOW_MIN,
  VCS_CORNER_LOW_MINUS,
  VCS_CORNER_LOW,
  VCS_CORNER_LOW_PLUS,
  VCS_CORNER_NOMINAL,
  VCS_CORNER_NOMINAL_PLUS,
  VCS_CORNER_TURBO,
  VCS_CORNER_COUNT,
};

#define VCS_RAIL_CX 1u
#define VCS_RAIL_MX 2u
#define VCS_RAIL_SLOTS 3u
#define VCS_CPU_SLOTS 6u

/* Results of the device's operations. */
#define VCS_ERROR_OUT_OF_RANGE (-24)
#define VCS_ERROR_NOT_SUPPORTED (-42)
#define VCS_ERROR_INTERNAL (-3)

/* Interface slots after the nine framework ones. */
enum {
  VCS_SLOT_UNSUPPORTED_9 = 9,
  VCS_SLOT_UNSUPPORTED_10 = 10,
  VCS_SLOT_SET_CPU_CORNER = 11, /* (cpu, corner) */
  VCS_SLOT_COUNT = 12,
};

/* Queries of the rail resources (type value). */
#define VCS_QUERY_CORNER_COUNT 4096u
#define VCS_QUERY_VOLTAGE 4097u
#define VCS_QUERY_CORNER 4098u
#define VCS_QUERY_TABLE_CORNER 4099u /* + i, i < 32 */
#define VCS_QUERY_TABLE_VALUE1 4131u
#define VCS_QUERY_TABLE_VALUE2 4163u

/* ---- board data ---------------------------------------------------------- */
typedef struct VCSHWVersionRange {
  uint32_t min_version; /* chip version, major << 16 | minor */
  uint32_t max_version;
  uint32_t chip_id;     /* 0: any chip */
} VCSHWVersionRange;

typedef struct VCSCornerEntry {
  uint8_t corner;
  uint32_t value1;
  uint32_t value2; /* the corner's voltage */
} VCSCornerEntry;

typedef struct VCSRailConfig {
  uint8_t min_corner, max_corner, init_corner, thermal_corner; /* thermal 0: none */
  const VCSCornerEntry *corners;
  uint32_t corner_count;
  VCSHWVersionRange hw_version;
} VCSRailConfig;

typedef struct VCSRemoteDef {
  const char *local_name;
  uint32_t type; /* power-processor resource type (four characters) */
  uint32_t id;
  const char *units; /* the key */
} VCSRemoteDef;

typedef struct VCSRailBSP {
  uint32_t id;
  const char *name;
  const VCSRailConfig *configs;
  uint32_t config_count;
  const VCSRemoteDef *active_floor; /* or null: a local floor */
  const VCSRemoteDef *voltage_level;
  uint8_t hold_select; /* 0: hold bits 20, else 16 */
  uint8_t dvs_enabled; /* 0: pinned to the maximum corner */
} VCSRailBSP;

typedef struct VCSCpuBSP {
  uint32_t id;
  const char *client_name;
  uint32_t rail;
} VCSCpuBSP;

typedef struct VCSBSPConfig {
  const VCSRailBSP *rails;
  uint32_t rail_count;
  const VCSCpuBSP *cpus;
  uint32_t cpu_count;
} VCSBSPConfig;

extern const DalDriverRecord vcs_dal_driver;

/* Start-up entries "vcs", "vcs_cpr", "vcs_thermal". */
void vcs_init(void);
void vcs_cpr_init(void);
void vcs_thermal_init(void);

/* Sets a CPU's corner vote: 0, -24 (cpu 6 or more, corner 10 or more),
 * -42 (no such CPU), -3 (its rail is missing). */
int32_t VCS_SetCPUCorner(uint32_t cpu, uint32_t corner);

/* The level value of a corner sent to the power processor. */
uint32_t vcs_corner_value(uint32_t corner);

#ifdef __cplusplus
}
#endif
#endif
