/*
 * "PravoNtpDownloadMsgTask": the one message task that runs the engine's
 * blocking network work (assistance downloads and time queries,
 * terrestrial-positioning requests, Wi-Fi positioning requests). The first
 * caller creates it; it lives for the rest of the run and is never
 * joined. Null when it cannot be created (logged); the next call tries
 * again. One slow request delays the others behind it.
 */
#ifndef LOC_DOWNLOAD_TASK_H
#define LOC_DOWNLOAD_TASK_H

#include <functional>

#include "loc_msg_task.h"

#define LOC_DOWNLOAD_TASK_NAME "PravoNtpDownloadMsgTask"

MsgTask *loc_download_task();
/* The engine's shutdown: ends and deletes the shared task (queued downloads
 * are dropped; one still running past the bound keeps the task, see
 * loc_task_keep); a later use makes a new one. */
void loc_download_task_shutdown();

/* Posts fn to task as one message (false when the task or the message is
 * missing: fn is then not run). */
bool loc_post_fn(MsgTask *task, std::function<void()> fn);

#endif
