/*
 * The state folder of a run: its creation, and its lock.
 *
 * The lock: "<state>/appsimage.lock", held with an
 * exclusive advisory lock (flock) by every program that has the folder's
 * flash image open (appsimage for its whole run, fsput while it works on
 * the file system). Two of them on one folder would map the same NAND
 * image and corrupt each other's file system. The kernel drops the lock
 * when the holder ends, however it ends, so a crashed run never leaves the
 * folder locked; the file itself stays and carries no data.
 */
#ifndef RUN_STATE_FOLDER_H
#define RUN_STATE_FOLDER_H

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace run {

// What the folder holds is the module's own: the flash image carries its
// keys and credentials, the console log what the firmware printed. A folder
// made here is the owner's only (0700), and so is every file of it.
constexpr mode_t kStateFolderMode = 0700;
constexpr mode_t kStateFileMode = 0600;

// The process's file-creation mask 077: every file and folder the program
// makes from here on is its owner's only, whatever mode the model that
// writes it asks for. Called first thing by the programs that work on a
// state folder.
inline void state_files_private() { umask(077); }

// Creates the folder and any missing parents (owner only). -> false (errno
// set) when one cannot be made. A folder that exists keeps its mode.
inline bool state_folder_make(const std::string &path) {
  std::string cur;
  for (size_t i = 0; i <= path.size(); i++) {
    if (i == path.size() || path[i] == '/') {
      if (!cur.empty() && mkdir(cur.c_str(), kStateFolderMode) != 0 && errno != EEXIST) return false;
    }
    if (i < path.size()) cur += path[i];
  }
  return true;
}

constexpr const char *kStateLockFile = "appsimage.lock";

// Takes the folder's lock without waiting. -> the descriptor holding it
// (kept open until the process ends), or -1 with errno EWOULDBLOCK when
// another process holds it (another errno: the file cannot be opened).
inline int state_lock_take(const std::string &state_dir) {
  const std::string path = state_dir + "/" + kStateLockFile;
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kStateFileMode);
  if (fd < 0) return -1;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace run

#endif
