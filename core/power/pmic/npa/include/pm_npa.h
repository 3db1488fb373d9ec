/*
 * The PMIC's rails as resources of the power graph (module
 * pm_apps_proc_npa). The rails belong to the power processor: this
 * processor only votes for them.
 *
 * Power-processor rails: one remote resource per rail (units "kvps",
 * attributes vector state and suppressible), named by the target
 * properties 0x73 (LDO), 0x75 (SMPS), 0x74 (clock buffer) and 0x76
 * (voltage switch); each is a pm_npa_rail_list. A rail's state is a
 * vector of records {key, length 4, value}, keys of four characters
 * packed little-endian, in the kind's order:
 *   LDO (36 words):   swen lsmd pcen pcmd uv ma hr bypa corn vfc vlvl vfl
 *   SMPS (45 words):  swen ssmd pcen pcmd uv ma freq resn qm bypa corn vfc hr vlvl vfl
 *   switch (12):      swen pcen uv ma
 *   clock buffer (6): swen pcen
 * Each client's vector is kept in its own buffer; an update aggregates
 * every client's buffer into the resource's active vector (and, among
 * required-vector clients, its required vector) by the key's rule: max,
 * OR, sum ("ma"), the requesting client's own ("bypa" of an LDO), or for
 * an SMPS's "freq" the vote of the higher "resn" (else the smaller
 * non-zero "freq"). The active vector goes to the power processor's
 * active set, the required vector to its sleep set. The client's own
 * vote is never changed by the aggregate.
 *
 * Mode nodes: resources in units "ModeID" (target properties 0x71 and
 * 0x72: pm_npa_node_desc records). Their driver turns the aggregated mode
 * (clipped to the active max) into one full vector request on each rail
 * the node depends on: dependencies come in pairs (even: a required
 * vector client, odd: a suppressible vector client of the same rail); a
 * required vote drives the even ones, a suppressible vote the odd ones,
 * with row `mode` of the pair's table. On a virtual platform every mode
 * node is an alias of "/dev/null".
 */
#ifndef PM_NPA_H
#define PM_NPA_H

#include <stdint.h>

#include "npa.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { PM_NPA_LDO = 0, PM_NPA_SMPS = 1, PM_NPA_VS = 3, PM_NPA_CLK_BUFF = 4 };

#define PM_NPA_LDO_WORDS 36u
#define PM_NPA_SMPS_WORDS 45u
#define PM_NPA_VS_WORDS 12u
#define PM_NPA_CLK_BUFF_WORDS 6u

/* A key of up to four characters, packed little-endian. */
#define PM_NPA_KEY(a, b, c, d) \
  ((uint32_t)(uint8_t)(a) | (uint32_t)(uint8_t)(b) << 8 | (uint32_t)(uint8_t)(c) << 16 | (uint32_t)(uint8_t)(d) << 24)

typedef struct pm_npa_rail_name {
  const char *local;  /* the resource's name here */
  const char *remote; /* 8 bytes: resource type, then id (little-endian) */
} pm_npa_rail_name;

typedef struct pm_npa_rail_list {
  const pm_npa_rail_name *rails;
  uint32_t count;
} pm_npa_rail_list;

/* One pair of dependencies' table: a full vector per mode, of one kind. */
typedef struct pm_npa_mode_table {
  const uint32_t *rows; /* modes x the kind's words */
  uint8_t kind;
} pm_npa_mode_table;

typedef struct pm_npa_node_desc {
  const char *resource_name;
  npa_resource_state max;
  uint32_t resource_attributes; /* bit 1: the identity plugin, else max */
  const pm_npa_mode_table *mode_table; /* one entry per dependency pair */
  const char *node_name;
  uint32_t node_attributes;
  void *node_data;
  npa_node_dependency *dependencies;
  uint32_t dependency_count;
} pm_npa_node_desc;

/* End of the PMIC start-up: the rails, then the mode nodes (missing mode
 * properties stop the system). */
void pm_apps_proc_npa_init(void);
void pm_npa_remote_rails_init(void);
npa_resource_state pm_npa_resource_set(npa_resource *resource, npa_client *client, npa_resource_state mode);

npa_resource_state pm_npa_ldo_kvps_update_fcn(npa_resource *resource, npa_client *client);
npa_resource_state pm_npa_smps_kvps_update_fcn(npa_resource *resource, npa_client *client);
npa_resource_state pm_npa_vs_kvps_update_fcn(npa_resource *resource, npa_client *client);
npa_resource_state pm_npa_clk_buff_kvps_update_fcn(npa_resource *resource, npa_client *client);

/* The kind's keys, each with length 4 and value 0; 115 for a null vector. */
int pm_npa_ldo_kvps_init(npa_resource_state *vector);
int pm_npa_smps_kvps_init(npa_resource_state *vector);
int pm_npa_vs_kvps_init(npa_resource_state *vector);
int pm_npa_clk_buff_kvps_init(npa_resource_state *vector);

extern const npa_resource_plugin pm_npa_ldo_plugin;
extern const npa_resource_plugin pm_npa_smps_plugin;
extern const npa_resource_plugin pm_npa_vs_plugin;
extern const npa_resource_plugin pm_npa_clk_buff_plugin;

#ifdef __cplusplus
}
#endif
#endif
