/*
 * Companion of the backup of the factory items: empties a folder of its
 * files through the module file API.
 */
#ifndef ICO_BACKUP_H
#define ICO_BACKUP_H

#ifdef __cplusplus
extern "C" {
#endif

/* Deletes every entry of dir (a path ending in "/") that is not a folder
 * (mode bit 0x4000 clear); folders, ".", ".." and entries whose status
 * cannot be read stay. 0 when all were deleted (also for an empty folder or
 * one that does not open); else the first failing unlink's result, which
 * ends the walk. */
int ico_backup_empty_dir(const char *dir);

#ifdef __cplusplus
}
#endif
#endif
