// The flash log's service state, shared by the link and dispatch
// (plume.cpp) and the transfer commands (plume_cmds.cpp). Everything here
// is touched by the service thread under the service lock only.
#pragma once

#include <cstdint>

#include "efs.h"
#include "flash.h"
#include "plume.h"
#include "zelt.h"

namespace plume {

struct Frame {
  uint8_t tag;
  uint8_t code;
  uint16_t seq;
  uint32_t total;
  uint16_t len;  // payload bytes present (cut to what arrived)
  const uint8_t *payload;
};

struct plume_state {
  bool open;  // a connection was opened (code 0, or a delete's reset)
  uint8_t tag;
  uint32_t received;
  uint32_t total;
  uint16_t last_seq;
  char path[EFS_PATH_MAX + 1];
  uint8_t echo;
  uint8_t complete;
  char pending[EFS_PATH_MAX + 1];
  int fd = -1;
  char cert_name[EFS_PATH_MAX + 1];
  // The flash-partition push (code 35): the open partition, its staging
  // page and how far the image has come.
  flash_handle *part = nullptr;
  uint8_t *stage = nullptr;
  uint32_t page_index, page_size, stage_fill, written;
};

extern plume_state g_state;
// The service lock (re-entrant; made on first use).
zelt_mutex_t *service_lock();

// Replies {tag, code} (12 bytes).
void reply(uint8_t tag, uint8_t code);
// One frame of code, sequence, total and payload; false when it could not
// be built or sent.
bool flog_send_frame(uint8_t tag, uint8_t code, uint16_t seq, uint32_t total, const void *payload, uint32_t len);
// Clears the connection fields (the open descriptor closed first).
void reset_connection();

// The transfer commands; each takes the frame whose connection tag was
// checked where the command needs it.
void PLUME_Receive_File(const Frame &f, const char *dir);
int PLUME_Send_File(const Frame &f, const char *path);
void PLUME_Delete_File(const Frame &f, const char *dir);
void PLUME_App_Cert_Push_Cmd(const Frame &f);
void discard_pending(const Frame &f);
// Storage types of a module image: a file in "/datatx/" (code 30) or the
// spare flash partition, the payload "partition:name" (code 36).
constexpr uint32_t PLUME_STORAGE_FILE = 0;
constexpr uint32_t PLUME_STORAGE_PARTITION = 0x11A11D;
void PLUME_Module_Load_Cmd(const Frame &f, uint32_t storage_type);
void PLUME_Module_Stop_Cmd(const Frame &f);
// Code 35: an image into the spare flash partition.
void push_partition(const Frame &f);
// Ends a partition push: the partition closed, the staging page freed.
void end_partition_push();
// Code 29: flush the handle named by the payload and send its log file.
void send_log(const Frame &f);

// The payload as a name (cut at the first NUL and at max characters).
void payload_name(const Frame &f, char *out, uint32_t max);
// "/datatx/" sub name folded; false when it leaves "/datatx/" or does not
// fit.
bool datatx_path(const char *sub, char *out);

}  // namespace plume
