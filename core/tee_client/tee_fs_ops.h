// The file service's operations that the GP-storage service reuses
// (tee_fs_listener.cpp), and the service loop both run.
#pragma once

#include <cstddef>
#include <cstdint>

#include "veskcom.h"

namespace tee_fs {

constexpr size_t kPathBytes = 256;
constexpr uint32_t kPosixCreate = 0x40;

// The trusted side's error number of a platform status, kept as the
// services' last error (command 0x21C).
void set_last_error_from(int32_t platform_status);
int32_t last_error();

// Open (0x202): POSIX flags; with 0x40 the missing directories of the
// parent are made first. The descriptor, or -1.
int32_t open_path(const char *path, uint32_t posix_flags);
// Remove (0x213): a directory recursively, a file unlinked: 0 or -1.
int32_t remove_path(const char *path);
// Rename (0x217): the platform's result.
int32_t rename_path(const char *from, const char *to);

// A path field of a request: NUL-terminated inside its 256 bytes (a field
// without a terminator is refused), its length.
bool path_field(const uint8_t *field, char out[kPathBytes], size_t *len);

uint32_t rd32(const uint8_t *p);
void wr32(uint8_t *p, uint32_t v);

// The loop of a listener service: receives into req (cleared first), has
// serve answer into resp (cleared first) and sends the length it returns;
// ends when the driver fails (not -512) or serve asks to stop. A loop that
// ends while its listener is still registered (its own end command, a
// driver error) unregisters it, so later requests for the listener are
// answered -1 instead of waiting for a service that is gone; *slot (the
// service's handle) is then null. The handle is taken from *slot with
// take_handle, by the loop or by the service's close, never by both.
struct Loop {
  const char *start_text;
  const char *before_text;
  const char *got_text;
  const char *id_text;
  const char *sent_text;
};
VESKCom_listener_handle *take_handle(VESKCom_listener_handle **slot);
void serve_requests(VESKCom_listener_handle **slot, uint8_t *req, uint8_t *resp, uint32_t size, const Loop &texts,
                    uint32_t (*serve)(const uint8_t *req, uint8_t *resp, bool *stop));

}  // namespace tee_fs
