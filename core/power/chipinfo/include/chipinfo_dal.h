/*
 * The chip-information driver's record for the image's driver table (its
 * operations: DalChipInfo.h).
 */
#ifndef CHIPINFO_DAL_H
#define CHIPINFO_DAL_H

#include "DALSys.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const DalDriverRecord chip_info_dal_driver;

#ifdef __cplusplus
}
#endif
#endif
