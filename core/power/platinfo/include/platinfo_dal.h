/*
 * The platform-information driver's record for the image's driver table
 * (its operations: DalPlatformInfo.h).
 */
#ifndef PLATINFO_DAL_H
#define PLATINFO_DAL_H

#include "DALSys.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const DalDriverRecord platinfo_dal_driver;

#ifdef __cplusplus
}
#endif
#endif
