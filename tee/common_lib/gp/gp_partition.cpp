/*
 * The storage-partition client: sector access to small partitions on the
 * normal world's block devices (listener 0x2001) and on device 11 (the
 * trusted OS's calls -38, -40, -41). Sector 0 of a device holds the table
 * "PTBL" (version 0x100): partitions back to back from sector 1, each
 * {u32 id, u16 first sector, u16 size, 8 zero bytes}.
 *
 * A device whose sector 0 is neither a valid table nor blank (all 0x00 or
 * all 0xFF) is refused with -1 and left as it is: only a blank device is
 * given a new table, so foreign data is never wiped. A partition of more
 * than 65,535 sectors is refused (-2), as the table's 16-bit fields would
 * cut it short.
 *
 * Device 3 (replay-protected memory) has no back end here: every call for
 * it fails with -1. The state (device slots, client entries) is the TA's,
 * made on first use and freed at the GP layer's shutdown.
 */
#include "farrow_gp_storage.h"
#include "farrow_internal.h"
#include "gp_storage_internal.h"

namespace {

constexpr uint32_t kListener = 0x2001;
// Device 3 is turned away in vesk_stor_device_init, so no slot is made for it. Device 11 is
// reached by direct system calls, while other devices go through the listener.
constexpr uint32_t kRpmbDevice = 3, kSyscallDevice = 11;
// Fifteen entries of 16 bytes after the 16-byte table header take 256 bytes, so a full table fits
// in kTableBytes. Raising kMaxParts also affects kListResponse and the stack array in
// vesk_stor_device_init.
constexpr uint32_t kSlots = 3, kClients = 15, kMaxParts = 15, kTableBytes = 512;
constexpr uint32_t kMagic = 0x4C425450; /* "PTBL" */
constexpr uint32_t kTableVersion = 0x100;
constexpr uint32_t kInfo = 0x401, kRead = 0x402, kWrite = 0x403, kList = 0x404;
// Used as the transfer limit for device 11, which does not report one. With 512-byte sectors,
// (33,792 - 24) / 512 gives 65 sectors per write call.
constexpr uint32_t kDev11Transfer = 0x8400;
// 616 bytes are a 16-byte header plus 15 entries of 40 bytes, one for each partition a table can
// hold.
constexpr uint32_t kListResponse = 616, kListEntry = 40;

// One initialised device. Public device handles are the slot index plus 2, and clients point
// straight into this array, so a slot must not move while the state lives.
struct Slot {
  uint32_t used;
  uint32_t device_id;
  uint32_t sectors;
  // Sectors not yet given to a partition. Sector 0 is not counted, as it holds the table.
  uint32_t free_sectors;
  uint8_t guid[16];
  uint32_t handle;
  // The working copy of sector 0. Partition lookups read this copy, so it must match the device
  // after each change; add_partitions restores it when a write fails.
  uint8_t table[kTableBytes];
};
// An opened partition. It keeps an entry index rather than the sector range, so part_io reads the
// range from the slot's table at each access.
struct Client {
  uint32_t used;
  Slot *slot;
  uint32_t part; /* index of the partition entry */
};
struct State {
  Client clients[kClients];
  Slot slots[kSlots];
  // Largest message in bytes, header included. device_read and device_write derive their chunk
  // size from it, so ask_info has to run before either of them.
  uint32_t largest;
  uint32_t sector_size;
};

// Makes the state on first use and hands back the same one until GPStor_release. Returns null when
// memory runs out; slot_of and client_of accept that null, so most callers see it as -2, while
// vesk_stor_device_init reports -6.
State *state() {
  LibraryContext *c = farrow_ctx();
  if (!c->storage_client) {
    auto *s = static_cast<State *>(vesk_malloc(sizeof(State)));
    if (!s) return nullptr;
    s->sector_size = 512;
    c->storage_client = s;
  }
  return static_cast<State *>(c->storage_client);
}

// Entries start after the 16-byte table header: entry 2 is at byte 48. The index is not checked
// here, so callers keep it below kMaxParts.
uint8_t *part_entry(Slot *s, uint32_t i) { return s->table + 16 + 16 * i; }

/* The device-11 record {id 11, GUID, sector size, sectors, 0}. */
void dev11_record(uint8_t rec[32], const Slot *s, uint32_t sector_size) {
  // With a null slot the fields past the id stay zero. ask_info uses that form, adds the GUID
  // itself and reads the geometry back from the same record.
  memset(rec, 0, 32);
  farrow_wr32(rec, kSyscallDevice);
  if (s) {
    memcpy(rec + 4, s->guid, 16);
    farrow_wr32(rec + 20, sector_size);
    farrow_wr32(rec + 24, s->sectors);
  }
}

// Reads whole sectors in chunks and stops at the first chunk that fails. Chunks already read stay
// in the caller's buffer, so its content means nothing unless the result is 0.
int32_t device_read(State *st, Slot *s, uint32_t sector, uint32_t count, uint8_t *buf) {
  if (!s || !buf) return -2;
  const uint32_t ss = st->sector_size;
  // A reply carries 20 header bytes before the data. Demanding room for one more sector keeps m at
  // 1 or above; with m at 0 the loop below would not advance.
  if (ss == 0 || st->largest < 20 || st->largest - 20 < ss) return -2;
  if (count == 0) return -1;
  const uint32_t m = (st->largest - 20) / ss;
  uint8_t *rsp = nullptr;
  uint32_t rsp_len = 0;
  int32_t result = 0;
  for (uint32_t done = 0; done < count && result == 0;) {
    const uint32_t chunk = count - done < m ? count - done : m;
    if (s->device_id == kSyscallDevice) {
      uint8_t rec[32];
      dev11_record(rec, s, ss);
      result = vesk_syscall(TEE_OS_SVC_DEV11_READ, 0, sector + done, chunk, (uintptr_t)(buf + (size_t)done * ss),
                            (uintptr_t)rec, 0);
    } else {
      // The first chunk is the largest, as later ones can only be equal or shorter, so one buffer
      // sized for it serves the whole loop.
      if (!rsp) {
        rsp_len = 20 + chunk * ss;
        rsp = static_cast<uint8_t *>(vesk_malloc(rsp_len));
        if (!rsp) return -6;
      }
      // Clearing before each request keeps the previous chunk's reply from passing for a new one.
      // If the service writes nothing, the status reads 0 but the command word is 0 too, and the
      // check below turns that into -2.
      memset(rsp, 0, rsp_len);
      uint8_t req[24];
      farrow_wr32(req, kRead);
      farrow_wr32(req + 4, s->handle);
      farrow_wr32(req + 8, sector + done);
      farrow_wr32(req + 12, chunk);
      farrow_wr32(req + 16, 0);
      farrow_wr32(req + 20, 24);
      (void)vesk_request_service(kListener, req, sizeof req, rsp, rsp_len);
      const int32_t status = (int32_t)farrow_rd32(rsp + 8);
      // The normal world picks the data offset, so it is compared with the buffer length first;
      // that order keeps rsp_len - at from wrapping below zero.
      const uint32_t bytes = farrow_rd32(rsp + 12), at = farrow_rd32(rsp + 16);
      if (status != 0)
        result = status;
      else if (farrow_rd32(rsp) != kRead || bytes != chunk * ss || at > rsp_len || bytes > rsp_len - at)
        result = -2;
      else
        memcpy(buf + (size_t)done * ss, rsp + at, bytes);
    }
    done += chunk;
  }
  vesk_free(rsp);
  return result;
}

// Writes sectors in chunks. With zero set, buf may be null and the cleared payload is what gets
// written, which vesk_stor_device_init uses to wipe a blank device. A failure partway leaves the
// earlier chunks written.
int32_t device_write(State *st, Slot *s, uint32_t sector, uint32_t count, const uint8_t *buf, bool zero) {
  if (!s || (!buf && !zero)) return -2;
  const uint32_t ss = st->sector_size;
  if (ss == 0 || st->largest < 24 || st->largest - 24 < ss) return -2;
  if (count == 0) return -1;
  // The write header takes 24 bytes against 20 in a read reply, so the two limits can differ: for
  // a limit of 1,044 and 512-byte sectors a read moves 2 sectors and a write 1.
  const uint32_t m = (st->largest - 24) / ss;
  uint8_t *req = nullptr;
  uint32_t req_len = 0;
  int32_t result = 0;
  for (uint32_t done = 0; done < count && result == 0;) {
    const uint32_t chunk = count - done < m ? count - done : m;
    if (!req) {
      req_len = 24 + chunk * ss;
      req = static_cast<uint8_t *>(vesk_malloc(req_len));
      if (!req) return -6;
    }
    // Wipes the previous chunk's data along with the header. When zero is set, this line alone
    // supplies the payload.
    memset(req, 0, req_len);
    farrow_wr32(req, kWrite);
    farrow_wr32(req + 4, s->handle);
    farrow_wr32(req + 8, sector + done);
    farrow_wr32(req + 12, chunk);
    farrow_wr32(req + 16, chunk * ss);
    farrow_wr32(req + 20, 24);
    if (!zero) memcpy(req + 24, buf + (size_t)done * ss, (size_t)chunk * ss);
    if (s->device_id == kSyscallDevice) {
      uint8_t rec[32];
      dev11_record(rec, s, ss);
      // Device 11 takes the payload without the listener header, hence the offset of 24; the
      // request words before it are not passed.
      result = vesk_syscall(TEE_OS_SVC_DEV11_WRITE, 0, sector + done, chunk, (uintptr_t)(req + 24), (uintptr_t)rec, 0);
    } else {
      uint8_t rsp[20];
      memset(rsp, 0, sizeof rsp);
      (void)vesk_request_service(kListener, req, 24 + chunk * ss, rsp, sizeof rsp);
      // The reply was cleared first, so a service that did not answer shows status 0 with a wrong
      // command word and ends as -2 instead of success.
      const int32_t status = (int32_t)farrow_rd32(rsp + 8);
      if (status != 0)
        result = status;
      else if (farrow_rd32(rsp) != kWrite)
        result = -2;
    }
    done += chunk;
  }
  vesk_free(req);
  return result;
}

/* Device information, protocol 2 then 1: 0 and the device's size and handle. */
int32_t ask_info(State *st, uint32_t device_id, const uint8_t *guid, uint32_t *sectors, uint32_t *handle) {
  if (device_id == kSyscallDevice) {
    uint8_t rec[32];
    dev11_record(rec, nullptr, 0);
    memcpy(rec + 4, guid, 16);
    const int32_t r = vesk_syscall(TEE_OS_SVC_DEV11_INFO, 0, (uintptr_t)rec, 0, 0, 0, 0);
    if (r != 0) return r;
    const uint32_t ss = farrow_rd32(rec + 20), n = farrow_rd32(rec + 24);
    // A zero sector size would later be a divisor, and zero sectors would make sectors - 1 wrap,
    // so both are refused before a slot is filled.
    if (ss == 0 || n == 0) return -2;
    st->sector_size = ss;
    st->largest = kDev11Transfer;
    *sectors = n;
    *handle = 0;
    return 0;
  }
  // Counts down from 2 and ends after 1. Status -5, or a reply carrying another version number,
  // moves on to the older protocol; another nonzero status ends the search at once.
  for (uint32_t version = 2; version >= 1; version--) {
    uint8_t req[28], rsp[44];
    memset(rsp, 0, sizeof rsp);
    farrow_wr32(req, kInfo);
    farrow_wr32(req + 4, version);
    farrow_wr32(req + 8, device_id);
    memcpy(req + 12, guid, 16);
    (void)vesk_request_service(kListener, req, sizeof req, rsp, sizeof rsp);
    const int32_t status = (int32_t)farrow_rd32(rsp + 8);
    if (status == -5) continue;
    if (status != 0) return status;
    if (farrow_rd32(rsp + 4) != version) continue;
    const uint32_t n = farrow_rd32(rsp + 12), ss = farrow_rd32(rsp + 24);
    if (farrow_rd32(rsp) != kInfo || n == 0 || (version == 2 && ss == 0)) return -2;
    // Version 1 does not supply a sector size here, so the value already in the state stays in
    // force.
    if (version == 2) st->sector_size = ss;
    st->largest = farrow_rd32(rsp + 16);
    *sectors = n;
    *handle = farrow_rd32(rsp + 20);
    return 0;
  }
  return -5;
}

// One pass folds the bytes with AND and OR: the AND stays 0xFF only if each byte is 0xFF, and the
// OR stays 0 only if each is 0. A mix of 0x00 and 0xFF fails both tests.
bool blank(const uint8_t *p, uint32_t n) {
  uint8_t ones = 0xFF, zeros = 0;
  for (uint32_t i = 0; i < n; i++) ones &= p[i], zeros |= p[i];
  return ones == 0xFF || zeros == 0;
}

/* Whether the table copy is a valid one: magic, version, at most 15
 * partitions laid out back to back from sector 1 inside the device. */
bool table_valid(const Slot *s) {
  if (farrow_rd32(s->table) != kMagic || farrow_rd32(s->table + 4) != kTableVersion) return false;
  const uint32_t n = farrow_rd32(s->table + 12);
  if (n > kMaxParts) return false;
  // Two partitions of 10 and 20 sectors must start at 1 and 11, the header total must be 30, and
  // the device needs at least 31 sectors.
  uint32_t next = 1, sum = 0;
  for (uint32_t i = 0; i < n; i++) {
    const uint8_t *e = s->table + 16 + 16 * i;
    const uint32_t first = e[4] | (uint32_t)e[5] << 8, size = e[6] | (uint32_t)e[7] << 8;
    if (first != next) return false;
    next += size;
    sum += size;
  }
  return sum == farrow_rd32(s->table + 8) && sum <= s->sectors - 1;
}

struct NewPart {
  uint32_t id;
  uint32_t size;
};

// Appends to the table copy, writes sector 0, then settles the free count. It is all or nothing
// for the copy: on a duplicate id, lack of memory or a failed write the saved bytes come back. An
// empty list is valid and simply writes the table as it stands.
int32_t add_partitions(State *st, Slot *s, const NewPart *list, uint32_t n) {
  if (!s || (!list && n) || n > kMaxParts || !s->used) return -2;
  uint64_t sum = 0;
  for (uint32_t i = 0; i < n; i++) {
    if (list[i].size > 0xFFFF) return -2;
    sum += list[i].size;
  }
  const uint32_t count = farrow_rd32(s->table + 12);
  if (sum > UINT32_MAX || count + n > kMaxParts || sum > s->free_sectors) return -2;
  uint8_t saved[kTableBytes];
  memcpy(saved, s->table, kTableBytes);
  for (uint32_t i = 0; i < n; i++) {
    // The count is read again each round because the previous round raised it. That way an id
    // repeated within the list is caught as well as one already in the table.
    const uint32_t c = farrow_rd32(s->table + 12);
    for (uint32_t k = 0; k < c; k++)
      if (farrow_rd32(part_entry(s, k)) == list[i].id) {
        memcpy(s->table, saved, kTableBytes);
        return -19;
      }
    uint32_t first = 1;
    if (c) {
      const uint8_t *p = part_entry(s, c - 1);
      // A new partition starts where the last one ends: a last entry at sector 11 with 20 sectors
      // puts the next at 31.
      first = (uint32_t)(p[4] | p[5] << 8) + (uint32_t)(p[6] | p[7] << 8);
    }
    uint8_t *e = part_entry(s, c);
    memset(e, 0, 16);
    farrow_wr32(e, list[i].id);
    e[4] = (uint8_t)first;
    e[5] = (uint8_t)(first >> 8);
    e[6] = (uint8_t)list[i].size;
    e[7] = (uint8_t)(list[i].size >> 8);
    farrow_wr32(s->table + 12, c + 1);
    farrow_wr32(s->table + 8, farrow_rd32(s->table + 8) + list[i].size);
  }
  uint8_t *sector = static_cast<uint8_t *>(vesk_malloc(st->sector_size));
  if (!sector) {
    memcpy(s->table, saved, kTableBytes);
    return -6;
  }
  memcpy(sector, s->table, st->sector_size < kTableBytes ? st->sector_size : kTableBytes);
  const int32_t w = device_write(st, s, 0, 1, sector, false);
  vesk_free(sector);
  if (w != 0) {
    memcpy(s->table, saved, kTableBytes);
    return w;
  }
  // Lowered only after the write succeeded, so a refused addition costs no free space.
  s->free_sectors -= (uint32_t)sum;
  return 0;
}

// Maps ids 2 to 4 to slots 0 to 2. Id 1 is the replay-protected device, which callers answer
// themselves with -1 before coming here.
Slot *slot_of(State *st, const vesk_stor_handle *h) {
  if (!st || !h || h->id < 2 || h->id > 4) return nullptr;
  Slot *s = &st->slots[h->id - 2];
  return s->used ? s : nullptr;
}

Client *client_of(State *st, const vesk_stor_handle *h) {
  if (!st || !h || h->id < 1 || h->id > kClients) return nullptr;
  Client *c = &st->clients[h->id - 1];
  return c->used && c->slot ? c : nullptr;
}

// Shared by the read and write calls; exactly one buffer is non-null and selects the direction.
// Sector numbers are relative to the partition and are moved by its first sector.
int32_t part_io(const vesk_stor_handle *client, uint32_t first, uint32_t count, uint8_t *rbuf, const uint8_t *wbuf) {
  if (!client || (!rbuf && !wbuf) || client->id < 1 || client->id > 142) return -2;
  if (client->id > kClients) return -1; /* replay-protected clients */
  State *st = state();
  Client *c = client_of(st, client);
  if (!c) return -2;
  const uint8_t *e = part_entry(c->slot, c->part);
  const uint32_t base = e[4] | (uint32_t)e[5] << 8, size = e[6] | (uint32_t)e[7] << 8;
  // Written without first + count, which could wrap. In a partition of 8 sectors, first 6 with
  // count 3 fails because 6 > 8 - 3.
  if (first >= size || count > size || first > size - count) return -2;
  return rbuf ? device_read(st, c->slot, base + first, count, rbuf)
              : device_write(st, c->slot, base + first, count, wbuf, false);
}

}  // namespace

void GPStor_release(void) {
  LibraryContext *c = farrow_ctx();
  // Slots and clients live in this one block, so handles given out earlier stop resolving.
  // Clearing the pointer lets state() build a new block later.
  vesk_free(c->storage_client);
  c->storage_client = nullptr;
}

int32_t vesk_stor_device_init(uint32_t device_id, const uint8_t *guid, vesk_stor_handle *device) {
  if (!device) return -2;
  if (device_id == kRpmbDevice) return -1;
  if (!guid) return -2;
  State *st = state();
  if (!st) return -6;
  uint32_t sectors = 0, handle = 0;
  int32_t r = ask_info(st, device_id, guid, &sectors, &handle);
  if (r != 0) return r;
  Slot *s = nullptr;
  uint32_t index = 0;
  for (uint32_t i = 0; i < kSlots && !s; i++)
    if (!st->slots[i].used || memcmp(st->slots[i].guid, guid, 16) == 0) s = &st->slots[i], index = i;
  if (!s) return -1;
  // A slot found again by its GUID keeps the size and handle stored at first; its table is still
  // read afresh below.
  if (!s->used) {
    s->used = 1;
    s->device_id = device_id;
    s->sectors = sectors;
    s->free_sectors = sectors - 1;
    memcpy(s->guid, guid, 16);
    s->handle = handle;
  }
  device->id = index + 2;
  device->zero = 0;
  uint8_t *sector = static_cast<uint8_t *>(vesk_malloc(st->sector_size));
  if (!sector) r = -6;
  if (r == 0) r = device_read(st, s, 0, 1, sector);
  if (r == 0) {
    memcpy(s->table, sector, st->sector_size < kTableBytes ? st->sector_size : kTableBytes);
    if (table_valid(s)) {
      // On a device of 100 sectors whose partitions total 30, 69 remain: 100 less the table sector
      // and the 30 in use.
      s->free_sectors = s->sectors - 1 - farrow_rd32(s->table + 8);
    } else if (!blank(sector, st->sector_size)) {
      vesk_log(VESK_LOG_ERROR, "[%s] device %u: sector 0 holds no partition table, refused", __func__,
               (unsigned)device_id);
      r = -1;
    } else {
      /* A blank device: a new table, then the partitions the normal world lists. */
      r = device_write(st, s, 1, s->sectors - 1 > 0 ? s->sectors - 1 : 0, nullptr, true);
      // With a single sector there is nothing after the table to wipe, and device_write answers a
      // count of 0 with -1, so that result is cleared. The wipe comes before the table is written:
      // if it stops early, sector 0 is still blank and the next call starts over.
      if (s->sectors == 1) r = 0;
      memset(s->table, 0, kTableBytes);
      farrow_wr32(s->table, kMagic);
      farrow_wr32(s->table + 4, kTableVersion);
      s->free_sectors = s->sectors - 1;
      uint8_t *list = r == 0 ? static_cast<uint8_t *>(vesk_malloc(kListResponse)) : nullptr;
      if (r == 0 && !list) r = -6;
      if (r == 0 && device_id != kSyscallDevice) {
        uint8_t req[28];
        farrow_wr32(req, kList);
        farrow_wr32(req + 4, kTableVersion);
        farrow_wr32(req + 8, device_id);
        memcpy(req + 12, guid, 16);
        (void)vesk_request_service(kListener, req, sizeof req, list, kListResponse);
        // The list reply has its status in the second word, unlike the information, read and write
        // replies, which have it in the third.
        const int32_t status = (int32_t)farrow_rd32(list + 4);
        const uint32_t n = farrow_rd32(list + 8), at = farrow_rd32(list + 12);
        NewPart parts[kMaxParts];
        if (status != 0)
          r = status;
        else if (farrow_rd32(list) != kList || at > kListResponse || n > kMaxParts || n * kListEntry > kListResponse - at)
          r = -2;
        else {
          // The bounds were checked above, so each 40-byte entry lies inside the reply. Its last
          // two words are the id and the size.
          for (uint32_t i = 0; i < n; i++)
            parts[i] = NewPart{farrow_rd32(list + at + i * kListEntry + 32), farrow_rd32(list + at + i * kListEntry + 36)};
          r = add_partitions(st, s, parts, n);
        }
      } else if (r == 0) {
        // Device 11 has no partition list to ask for, so an empty table is written and partitions
        // are added later through vesk_stor_add_partition.
        r = add_partitions(st, s, nullptr, 0);
      }
      vesk_free(list);
    }
  }
  vesk_free(sector);
  // Clears used as well, so the slot is free for another attempt and slot_of refuses its id.
  if (r != 0) memset(s, 0, sizeof *s);
  return r;
}

int32_t vesk_stor_open_partition(const vesk_stor_handle *device, uint32_t partition_id, vesk_stor_handle *client) {
  if (!device || !client || device->id < 1 || device->id > 4) return -2;
  if (device->id == 1) return -1;
  State *st = state();
  Slot *s = slot_of(st, device);
  if (!s) return -2;
  int found = -1;
  const uint32_t n = farrow_rd32(s->table + 12);
  for (uint32_t i = 0; i < n && i < kMaxParts && found < 0; i++)
    if (farrow_rd32(part_entry(s, i)) == partition_id) found = (int)i;
  if (found < 0) return -4;
  // Entries are not given back one by one, so those in use come first and an existing client for
  // the partition is met before a free entry. Opening a partition twice therefore yields the same
  // id.
  for (uint32_t i = 0; i < kClients; i++) {
    Client &c = st->clients[i];
    if (!c.used || (c.slot == s && c.part == (uint32_t)found)) {
      c.used = 1;
      c.slot = s;
      c.part = (uint32_t)found;
      client->id = i + 1;
      client->zero = 0;
      return 0;
    }
  }
  return -1;
}

int32_t vesk_stor_device_get_info(const vesk_stor_handle *device, vesk_stor_info *info) {
  if (!device || !info || device->id < 1 || device->id > 4) return -2;
  if (device->id == 1) {
    // For the replay-protected device the id is filled in even though the call fails; the other
    // fields are left alone.
    info->device_id = kRpmbDevice;
    return -1;
  }
  State *st = state();
  Slot *s = slot_of(st, device);
  if (!s) return -2;
  info->device_id = s->device_id;
  memcpy(info->guid, s->guid, 16);
  info->sector_size = st->sector_size;
  info->sectors = s->sectors;
  info->free_sectors = s->free_sectors;
  return 0;
}

int32_t vesk_stor_client_get_info(const vesk_stor_handle *client, vesk_stor_info *info) {
  if (!client || !info || client->id < 1 || client->id > 142) return -2;
  if (client->id > kClients) return -1;
  State *st = state();
  Client *c = client_of(st, client);
  if (!c) return -2;
  const uint8_t *e = part_entry(c->slot, c->part);
  info->device_id = c->slot->device_id;
  memcpy(info->guid, c->slot->guid, 16);
  info->sector_size = st->sector_size;
  // The size reported is the partition's, not the device's, and free_sectors is not written.
  info->sectors = e[6] | (uint32_t)e[7] << 8;
  return 0;
}

int32_t vesk_stor_add_partition(const vesk_stor_handle *device, uint32_t partition_id, uint32_t sectors) {
  if (!device || device->id < 1 || device->id > 4) return -2;
  if (device->id == 1) return -1;
  State *st = state();
  Slot *s = slot_of(st, device);
  if (!s) return -2;
  const NewPart p{partition_id, sectors};
  return add_partitions(st, s, &p, 1);
}

int32_t vesk_stor_read_sectors(const vesk_stor_handle *client, uint32_t first, uint32_t count, void *buffer) {
  if (!buffer) return -2;
  return part_io(client, first, count, static_cast<uint8_t *>(buffer), nullptr);
}

int32_t vesk_stor_write_sectors(const vesk_stor_handle *client, uint32_t first, uint32_t count, const void *buffer) {
  if (!buffer) return -2;
  return part_io(client, first, count, nullptr, static_cast<const uint8_t *>(buffer));
}

// Checks the id range but changes nothing: the entry stays in use until GPStor_release, and an id
// from 1 to 15 gets 0 whether or not it was opened.
int32_t vesk_stor_remove_client(const vesk_stor_handle *client) {
  if (!client || client->id < 1 || client->id > 142) return -2;
  return client->id > kClients ? -1 : 0;
}

int32_t vesk_stor_read_wp_config(const vesk_stor_handle *device, void *) { return device ? -1 : -2; }
int32_t vesk_stor_write_wp_config(const vesk_stor_handle *device, const void *) { return device ? -1 : -2; }
