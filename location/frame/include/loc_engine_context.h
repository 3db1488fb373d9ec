/*
 * The location engine's one context: the shared worker task and the client
 * of the modem's location service. The first requester creates both and
 * names the task ("LocHalWorker" for the fused-location and geofence
 * adapters); every later requester gets the same context, whatever name it
 * passes. Created under its own mutex; lives until the engine's shutdown.
 */
#ifndef LOC_ENGINE_CONTEXT_H
#define LOC_ENGINE_CONTEXT_H

#include <stdint.h>

#include "loc_msg_task.h"

class LumoApiBase;

class LocEngineContext {
 public:
  /* The context, made at the first call (null when its task cannot start);
   * a first message is posted to the worker at once. */
  static LocEngineContext *get(LocEngineMsg *firstMsg, const char *name, bool joinable);
  /* The context when it exists, else null. */
  static LocEngineContext *existing();
  /* Ends the context: onWorker (may be null) runs on the worker task, then
   * the service client is deleted there and the task ends; the task and
   * the context are deleted once its thread is gone (kept, when a step
   * still runs past the bound, see loc_task_keep). A later get makes a new
   * one. Not from the worker task. */
  static void shutdown(void (*onWorker)());

  MsgTask *msgTask() const { return msgTask_; }
  LumoApiBase *lumoApi() const { return lumoApi_; }
  const char *taskName() const { return name_; }

  /* Tests: the service client the context makes (the image's is the
   * modem's location-service client), set before the first get. */
  typedef LumoApiBase *(*ApiFactory)(MsgTask *task, void *context);
  static void setApiFactory(ApiFactory factory);

 private:
  LocEngineContext(MsgTask *task, const char *name);
  MsgTask *msgTask_;
  LumoApiBase *lumoApi_ = nullptr;
  bool ended_ = false; /* the worker ran the shutdown's last message */
  char name_[kLocThreadNameMax + 1] = {};
};

/* Posts a message to the task and waits until it has run: every message
 * posted before it has run too. False when the task does not run. */
bool loc_task_barrier(MsgTask *task);

#endif
