/*
 * Runs nginx as a child process in front of a test server, with the deployed site configuration
 * rewritten to test ports and certificates. The constructor writes the result into its own
 * directory and starts nginx; the destructor stops it. A pattern that matches nothing leaves the
 * deployed value in place, so the patterns must follow that file.
 */
#include "support/nginx_proxy.hpp"

#include <signal.h>

#include <fstream>
#include <regex>

namespace velmora::test {

NginxProxy::NginxProxy(unsigned short upstream, const std::string& certFile,
                       const std::string& keyFile, unsigned short backup) {
  port_ = freePort();
  std::string site = readFile(std::string(VELMORA_TEST_DIR) + "/../deploy/nginx-velmora.conf");
  site = std::regex_replace(site, std::regex("listen \\[::\\]:443 ssl;\\n"), "");
  site = std::regex_replace(site, std::regex("listen 443 ssl;"),
                            "listen 127.0.0.1:" + std::to_string(port_) + " ssl;");
  site = std::regex_replace(site, std::regex("server 127\\.0\\.0\\.1:8787 "),
                            "server 127.0.0.1:" + std::to_string(upstream) + " ");
  // Without a backup the whole standby line goes; otherwise only its address changes and its other
  // parameters stay.
  const std::regex standby(backup == 0 ? " *server 127\\.0\\.0\\.1:8797 [^\n]*\n"
                                       : "server 127\\.0\\.0\\.1:8797 ");
  site = std::regex_replace(site, standby,
                            backup == 0 ? "" : "server 127.0.0.1:" + std::to_string(backup) + " ");
  site = std::regex_replace(site, std::regex("/etc/ssl/velmora/fullchain\\.pem"), certFile);
  site = std::regex_replace(site, std::regex("/etc/ssl/velmora/privkey\\.pem"), keyFile);
  const std::string d = dir_.path();
  // The temporary stream closes at the end of this statement, so the file is complete before nginx
  // starts.
  std::ofstream(dir_.file("nginx.conf"))
      << "daemon off;\nmaster_process off;\nerror_log " << d << "/error.log;\npid " << d
      << "/nginx.pid;\nevents {}\nhttp {\naccess_log off;\nclient_body_temp_path " << d
      << "/body;\nproxy_temp_path " << d << "/proxy;\nfastcgi_temp_path " << d
      << "/fastcgi;\nuwsgi_temp_path " << d << "/uwsgi;\nscgi_temp_path " << d << "/scgi;\n"
      << site << "\n}\n";
  process_ = std::make_unique<ChildProcess>(
      kNginxBinary, std::vector<std::string>{"-p", d, "-c", dir_.file("nginx.conf")},
      std::map<std::string, std::string>{}, dir_.file("stderr.log"));
}

NginxProxy::~NginxProxy() {
  // SIGQUIT asks nginx to finish open requests before it exits.
  process_->signal(SIGQUIT);
  process_->wait(std::chrono::seconds(30));
}

std::string NginxProxy::log() const { return readFile(dir_.file("error.log")); }

}  // namespace velmora::test
