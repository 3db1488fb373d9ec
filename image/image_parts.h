// The image's tables, each in its own file of image/; image_compose()
// hands them to their services.
#pragma once

#include <cstdint>

#include "rcinit_tables.h"
#include "sio.h"
#include "ymra_main.h"

// The start-up tables (startup_table.cpp).
const rcinit_tables *image_startup_tables();
// The AT feature inits in registration order (feature_table.cpp).
const ymra_feature_init_fn *image_feature_inits(uint32_t *count);
// The erasers the NV-reset marker runs at start-up (feature_table.cpp).
const ymra_nv_eraser_fn *image_nv_erasers(uint32_t *count);
// The serial driver list, SIO_DRIVER_INIT_SLOTS slots (sio_driver_list.cpp).
const sio_driver_init_func_type *image_sio_drivers();
// The diagnostic port's protected paths, registered with the file-system
// diagnostic commands' access checks (fs_diag_access_table.cpp).
void image_fs_diag_access_register();
// The device configuration (dal_driver_table.cpp): handed to the property
// service before the kernel starts, as the start-up sequencer reads its
// own entry before any group runs.
void image_dal_properties_set();
// Start-up row "npa": the graph and the timer service's votes through it
// (power_votes.cpp).
void image_npa_init();
// Start-up row "pm": the PMIC driver, then its rails and mode nodes on the graph.
void image_pm_init();
// One 32-bit property of a configuration entry: 1 and the value, 0 when
// absent (the start-up sequencer's reader).
int image_devcfg_u32(const char *entry, const char *property, uint32_t *value);
// The files of the file system's golden copy (golden_copy_files.cpp).
const char *const *image_golden_copy_files(uint32_t *count);
