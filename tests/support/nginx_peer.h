// nginx as an unprivileged HTTP server of a test's network namespace: one
// process (no master, no daemon) serving the files of a folder on a port,
// with keep-alive; its temporary folders, pid and error log in the same
// folder. The shell command that runs it, for Peer or NetNamespace::spawn.
#pragma once

#include <fstream>
#include <string>

namespace testsupport {

// A further server block for nginx_command: the same folder over TLS on
// port, with a certificate and key (PEM files) and the protocols nginx
// names ("TLSv1.2", "TLSv1.3" or both).
inline std::string nginx_tls_server(const std::string &dir, int port, const std::string &cert,
                                    const std::string &key, const std::string &protocols) {
  return " server { listen " + std::to_string(port) + " ssl; root " + dir + "; keepalive_timeout 60; ssl_certificate " +
         cert + "; ssl_certificate_key " + key + "; ssl_protocols " + protocols + "; }\n";
}

// Writes dir/nginx.conf and returns the command; the error log is
// dir/nginx.err. extra: further server blocks (nginx_tls_server).
inline std::string nginx_command(const std::string &dir, int port, const std::string &extra = "") {
  std::string conf = "user root root; daemon off; master_process off; pid " + dir + "/nginx.pid; error_log " + dir +
                     "/nginx.err;\nevents {}\nhttp { access_log off;";
  for (const char *t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    conf += std::string(" ") + t + "_temp_path " + dir + "/" + t + ";";
  conf += "\n server { listen " + std::to_string(port) + "; root " + dir + "; keepalive_timeout 60; }\n" + extra + "}\n";
  std::ofstream(dir + "/nginx.conf") << conf;
  return "nginx -c " + dir + "/nginx.conf -p " + dir;
}

}  // namespace testsupport
