// One HTTPS GET through libcurl (the only file that sees curl): no redirects followed,
// verification always on, body bytes handed to a sink.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace hub::http {

struct Request {
  std::string url;
  // Sent as "Authorization: Bearer <token>" when not empty.
  std::string bearer_token;
  std::string ca_file;  // CA bundle, empty for the built-in system store
  std::string ca_dir;   // CA directory, empty for the built-in one
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds stall_timeout{30000};
};

struct Response;

// Receives a 2xx answer: begin() once its headers are complete (status and headers filled
// in), then write() with the body in pieces. Each returns 0, or an errno that ends the
// transfer. The bodies of other answers are dropped.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual int begin(const Response& head) = 0;
  virtual int write(std::string_view bytes) = 0;
};

struct Response {
  int status = 0;
  // For a 3xx answer: the Location made absolute; empty when there was none.
  std::string redirect_url;
  // Header names in lower case, in the order received (only the final answer's).
  std::vector<std::pair<std::string, std::string>> headers;
  // Body bytes given to the sink.
  uint64_t body_bytes = 0;

  // The value of the last header of that (lower-case) name.
  std::optional<std::string> header(std::string_view name) const;
};

// Performs the GET. Errors (kHub) name the cause in words: "connection refused by HOST
// port N", host name not resolved, connect timeout or stalled transfer, TLS certificate not
// verified, connection closed before the body was complete, or the sink's errno as
// "could not store the download: <strerror>". Thread-safe (one curl handle per call).
base::Result<Response> get(const Request& request, BodySink& sink);

// The scheme, host and port of a URL, lower-cased, with the default port filled in
// ("https://huggingface.co:443"). Errors (kHub): a text that is not an absolute URL.
base::Result<std::string> origin_of(const std::string& url);

}  // namespace hub::http
