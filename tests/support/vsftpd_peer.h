// vsftpd as an unprivileged FTP server of a test's network namespace on
// 10.64.0.1:2121: anonymous sessions (it cannot switch users there) that
// may read, write and delete in root, passive and active data connections,
// and with a certificate explicit TLS required on control and data (no
// session reuse required: the module's data connections make fresh
// handshakes). The shell command that runs it, for Peer or
// NetNamespace::spawn; its protocol log is etc/vsftpd.log.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <string>

namespace testsupport {

// Writes its configuration into etc and returns the command. With
// ask_password the anonymous log-in takes a password (any text) after the
// user name, as a log-in with a user and password does.
inline std::string vsftpd_command(const std::string &etc, const std::string &root, const std::string &cert = "",
                                  const std::string &key = "", bool ask_password = false) {
  std::string conf =
      "listen=YES\nlisten_address=10.64.0.1\nlisten_port=2121\nbackground=NO\nrun_as_launching_user=YES\n"
      "anonymous_enable=YES\nno_anon_password=" + std::string(ask_password ? "NO" : "YES") + "\nanon_root=" + root +
      "\nlocal_enable=NO\nwrite_enable=YES\nanon_upload_enable=YES\nanon_other_write_enable=YES\n"
      "anon_mkdir_write_enable=YES\nanon_umask=022\nseccomp_sandbox=NO\npasv_enable=YES\nport_enable=YES\n"
      "connect_from_port_20=NO\nxferlog_enable=YES\nlog_ftp_protocol=YES\nvsftpd_log_file=" + etc +
      "/vsftpd.log\nsecure_chroot_dir=" + etc + "/empty\n";
  if (!cert.empty())
    conf += "ssl_enable=YES\nallow_anon_ssl=YES\nforce_anon_logins_ssl=YES\nforce_anon_data_ssl=YES\n"
            "require_ssl_reuse=NO\nssl_ciphers=HIGH\ndebug_ssl=YES\nrsa_cert_file=" + cert + "\nrsa_private_key_file=" + key + "\n";
  std::ofstream(etc + "/vsftpd.conf") << conf;
  ::mkdir((etc + "/empty").c_str(), 0755);
  // Its listings open the folder as the world would.
  ::chmod(root.c_str(), 0755);
  return "/usr/sbin/vsftpd " + etc + "/vsftpd.conf";
}

}  // namespace testsupport
