// nginx as an unprivileged HTTP server of a test's network namespace: one
// process (no master, no daemon) serving the files of a folder on a port,
// with keep-alive; its temporary folders, pid and error log in the same
// folder. The shell command that runs it, for Peer or NetNamespace::spawn.
#pragma once

#include <fstream>
#include <string>

namespace testsupport {

// Writes dir/nginx.conf and returns the command; the error log is
// dir/nginx.err.
inline std::string nginx_command(const std::string &dir, int port) {
  std::string conf = "user root root; daemon off; master_process off; pid " + dir + "/nginx.pid; error_log " + dir +
                     "/nginx.err;\nevents {}\nhttp { access_log off;";
  for (const char *t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    conf += std::string(" ") + t + "_temp_path " + dir + "/" + t + ";";
  conf += "\n server { listen " + std::to_string(port) + "; root " + dir + "; keepalive_timeout 60; } }\n";
  std::ofstream(dir + "/nginx.conf") << conf;
  return "nginx -c " + dir + "/nginx.conf -p " + dir;
}

}  // namespace testsupport
