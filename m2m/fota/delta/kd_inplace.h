// The in-place update of one object (a file, or a partition addressed by
// offsets): the delta lists operations — insert bytes from the delta, copy
// a range of the old object, rebuild a range from old bytes and a
// difference (also through compressed components) — in the order they run.
// Before an operation overwrites a block whose old content a later (or the
// same) operation still reads, the block is saved into a slot of the record
// area, and the resume record in slot 0 says how far the update got; a
// reset at any moment leaves enough for the next run to finish.
//
// Record area slots (sector_size bytes each): 0 the resume record {u32 next
// operation, u32 state (0xFFFFFFFF: all done), "sylvanesylvane1234" NUL,
// u32 write count at 28, CRC-32 of bytes 0-31 at 32} in two copies (at the
// slot's start and middle; the valid one with the higher count counts);
// 1 the new content of the served block (the target block at newOffset,
// written last; its first word holds the operation index meanwhile); 2 the
// served block's old content; 3 on the saved blocks. Slot assignment is a
// function of the operations alone, so a resumed run rebuilds the slot map
// without reading the record area. The caller clears the record area
// before a new update (a record left by an earlier one would be taken for
// this one's).
//
// Delta layout: README.md ("Object update").
#pragma once

#include "kd_engine.h"

namespace kd {

struct InPlacePorts {
  void *user = nullptr;
  uint64_t object_bytes = 0; // the object's size: a delta whose source or target is larger is refused
  uint32_t (*read_source)(void *user, uint8_t *dst, uint64_t offset, uint32_t n) = nullptr;
  uint32_t (*write_target)(void *user, const uint8_t *src, uint64_t offset, uint32_t n) = nullptr;
  uint32_t (*sync_target)(void *user) = nullptr;
  uint32_t (*read_record)(void *user, uint8_t *dst, uint64_t offset, uint32_t n) = nullptr;
  uint32_t (*write_record)(void *user, const uint8_t *src, uint64_t offset, uint32_t n) = nullptr;
  uint32_t (*sync_record)(void *user) = nullptr;
  uint32_t (*read_delta)(void *user, uint8_t *dst, uint64_t position, uint32_t n) = nullptr;
};

constexpr char kResumeMarker[] = "sylvanesylvane1234";
constexpr uint32_t kResumeRecordBytes = 50;
constexpr uint32_t kOpInsert = 0, kOpCopy = 1, kOpRebuild = 2;

// Operations: 400 runs as 3 (update without verifying the source first),
// 1 and 0x65 verify the source, 6 checks the target, 300 lists.
// `record_bytes`: the record area's size; it holds record_bytes /
// sector_size slots, and nothing outside it is read or written.
uint32_t KD_UpdateInPlace(const InPlacePorts &ports, uint8_t *ram, uint32_t ram_size, uint64_t delta_position,
                          uint64_t record_bytes, uint32_t operation);

// The patch of one file of a file-system update: as KD_UpdateInPlace, with
// run-type bit 17 set (`direct`: source and target are separate files, no
// record area is used) or cleared (in place, the record area the caller's
// temporary file) whatever the header says.
uint32_t KD_UpdateFileInPlace(const InPlacePorts &ports, uint8_t *ram, uint32_t ram_size, uint64_t delta_position,
                              uint64_t record_bytes, uint32_t operation, bool direct);

} // namespace kd

extern "C" {
// The object update of a partition: the 100-byte header at `offset` of the
// delta, the 32-byte range record behind it.
uint32_t KD_UpdatePartitionInPlace(const kd::InPlacePorts *ports, uint64_t offset, uint8_t *ram, uint32_t ram_size,
                                   uint64_t record_bytes, uint32_t operation);
}
