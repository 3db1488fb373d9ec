// Private links between the hardware models of this folder.
#ifndef HW_INTERNAL_H
#define HW_INTERNAL_H

#include <cstddef>
#include <cstdint>

namespace hw_internal {

// Power-on state of each model, called by hw_power_on_reset.
void phys_power_on();
void timer_frames_power_on();
void sysreg_power_on();
void intc_power_on();  // platform/hw/intc.cpp

// Pushes buffered console output to its file (reset path); with
// tail_to_stderr and neither a file nor echo, copies the last lines to
// stderr instead, so a run that has no console file still says why it ended.
void console_flush(bool tail_to_stderr);

// Maps the host file at path (made when missing) read-write and shared, of
// exactly bytes: a file of another size is emptied and resized, and fresh
// says so (its contents are zeros then). On success the caller owns *fd
// and the mapping at *base; -1 on any failure, with nothing left open.
int map_backing_file(const char *path, size_t bytes, uint8_t **base, int *fd, bool *fresh);

// Calls each(from, to, ctx) for every byte range of the file below limit
// that may hold data (the rest are holes and read as zeros); all of it
// when the host cannot tell.
void backing_data_ranges(int fd, uint64_t limit, void (*each)(uint64_t from, uint64_t to, void *ctx), void *ctx);

// Zeroes [offset, offset + len) of a backing mapping at base: the whole host
// pages inside it are given back (a hole punched into the file fd, or the
// pages of an anonymous private mapping when fd is -1), the rest written.
void discard_backing(uint8_t *base, int fd, uint64_t offset, uint64_t len);

}  // namespace hw_internal

#endif
