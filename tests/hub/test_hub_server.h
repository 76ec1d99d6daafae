// Starts and stops tests/hub/hub_server.py (a model-hub look-alike on 127.0.0.1 over HTTPS)
// from a test, with bounded waits. Reusable by other tests: add test_hub_server.cc to their
// sources and include "hub/test_hub_server.h".
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/base/error.h"

namespace hub_test {

class TestHubServer {
 public:
  // Runs "python3 hub_server.py --root ROOT --tls-dir TLS_DIR EXTRA..." and waits up to 20 s
  // for its "PORT n" line. Errors: the script could not start or named no port in time.
  static base::Result<TestHubServer> start(const std::string& root, const std::string& tls_dir,
                                           const std::vector<std::string>& extra = {});

  TestHubServer(TestHubServer&& other) noexcept;
  TestHubServer& operator=(TestHubServer&&) = delete;
  TestHubServer(const TestHubServer&) = delete;
  TestHubServer& operator=(const TestHubServer&) = delete;
  // Stops the server.
  ~TestHubServer();

  int port() const { return port_; }
  // "https://127.0.0.1:<port>", for HF_ENDPOINT.
  std::string endpoint() const;
  // Sends SIGTERM and waits up to 5 s (then SIGKILL). Safe to call twice.
  void stop();

 private:
  TestHubServer(pid_t pid, int port) : pid_(pid), port_(port) {}
  pid_t pid_ = -1;
  int port_ = 0;
};

// The path of the server script in the source tree.
std::string hub_server_script();

}  // namespace hub_test
