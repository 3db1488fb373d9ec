// A RAM flash behind the delta engine's port callbacks, for the engine's
// tests, its benchmark and its fuzz target: the image partition, the backup
// area and the delta live in vectors, and a power cut can be armed at any
// write. Linking this library defines the KD_ ports, so it never goes into
// a binary that links the update agent's own ports.
//
// The user pointer handed to the engine (KD_DeviceData::pbUserData) is the
// KdRamFlash. A block write erases the block first, as NAND does; a cut
// leaves the block as the armed tear says and makes every later port call
// fail, as if the module had lost power.
#pragma once

#include "kd_delta.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

enum class KdTear : uint8_t {
  kNone,   // the cut write changes nothing
  kErased, // the block is erased, nothing programmed
  kHalf,   // the first half of the block is programmed, the rest erased
  kTorn,   // as kHalf, and a read of the block fails (a torn page's check
           // bytes) until the block is written again
};

struct KdRamFlash {
  std::vector<uint8_t> image;  // the image partition
  std::vector<uint8_t> backup; // the backup area (offsets from KD_WriteBackupBlock)
  std::vector<uint8_t> delta;  // what KD_GetDelta reads
  uint32_t block_size = 4096;
  bool block_size_unknown = false; // KD_GetBlockSize answers 0

  // Power cut: the write with this number (0 = the first) does not
  // complete; -1 = none.
  int64_t cut_at = -1;
  KdTear tear = KdTear::kHalf;
  bool dead = false;
  std::set<uint32_t> torn_image, torn_backup; // offsets of blocks that read back as failures

  uint64_t writes = 0;       // image and backup block writes since the last arm
  uint64_t image_writes = 0;
  uint64_t backup_writes = 0;
  uint64_t bad_accesses = 0; // image or backup requests outside the partition (answered with a failure)
  uint64_t watchdogs = 0;
  bool trace_to_stderr = false;
  std::vector<uint32_t> progress;
  std::string trace;

  void arm_cut(int64_t at, KdTear how) {
    cut_at = at;
    tear = how;
    dead = false;
    writes = 0;
  }
  void power_on() { dead = false; cut_at = -1; }
};

// Fills a device-data record for an image update of `flash` with the given
// working RAM and `backup_sectors` backup blocks at offsets 0, block, ...
struct KdRamRun {
  KD_DeviceData dev{};
  KD_PartitionEntry part{};
  std::vector<uint32_t> backups;
  std::vector<uint8_t> ram;
  KdRamRun(KdRamFlash &flash, uint32_t ram_size, uint32_t backup_sectors, uint32_t op = KD_OP_UPDATE);
  uint32_t run();
};
