// The libcurl wrapper: RAII owners for curl handles and one verified HTTPS GET.
#include "platform/hub/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

namespace hub::http {
namespace {

// These deleters let std::unique_ptr own curl's easy handles, header lists, URL handles and
// curl-allocated strings, so every early return in get() and in the URL helpers frees them.
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;
using CurlString = std::unique_ptr<char, CurlFree>;

// This caps the total header bytes of one transfer, counted over every header line the callback
// sees, including interim answers and trailers; going past it aborts the transfer.
constexpr size_t kMaxHeaderBytes = 64 * 1024;

base::Error hub_error(std::string text) {
  return base::Error::of(base::ErrorKind::kHub, std::move(text));
}

// curl_global_init is not safe to race with itself; every handle is made after it.
bool init_curl() {
  // The once_flag makes concurrent first calls wait for a single curl_global_init. Its result is
  // kept, so a failed init is reported on every later call rather than retried.
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

// Appends one header line to a list; false when out of memory.
bool append_header(Slist& list, const std::string& line) {
  // curl_slist_append links a copy of the line onto the existing list and returns its head, or a
  // new list when it was empty. Releasing first keeps reset from freeing nodes that grown still
  // holds. On failure the old list stays owned and intact.
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, flags) != CURLUE_OK) return std::nullopt;
  // Owning the curl-allocated string frees it with curl_free after the std::string copy is made. A
  // part that curl cannot give yields nullopt.
  CurlString owned(raw);
  return std::string(raw);
}

std::string lower(std::string text) {
  for (char& c : text) {
    // Lower-casing is ASCII-only and does not depend on the locale; bytes outside A to Z stay as
    // they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // Leading blanks are only spaces and tabs. The trailing side also drops CR and LF, because each
  // header line arrives with its line ending.
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// "HOST port N" for messages; the URL itself when it cannot be taken apart.
std::string host_and_port(const std::string& url) {
  Url u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return url;
  auto host = url_part(u.get(), CURLUPART_HOST, 0);
  auto port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!host) return url;
  return port ? fmt::format("{} port {}", *host, *port) : *host;
}

std::string host_only(const std::string& url) {
  Url u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return url;
  return url_part(u.get(), CURLUPART_HOST, 0).value_or(url);
}

// What the callbacks share during one transfer.
struct Transfer {
  BodySink* sink = nullptr;
  Response response;
  size_t header_bytes = 0;
  bool header_overflow = false;
  // This is set at the blank line that ends a 2xx answer's headers. By then begin() has been
  // called exactly once, and any later header lines are trailers.
  bool body_begun = false;
  // on_body sets this when it refuses a non-2xx body; get() then treats the resulting write error
  // as success.
  bool body_skipped = false;
  // This holds the sink's nonzero return, so the CURLE_WRITE_ERROR it causes can be told apart
  // from a header overflow.
  int sink_errno = 0;
  // Stall detection: the time of the last byte received once the connection stood.
  CURL* handle = nullptr;
  std::chrono::milliseconds stall_timeout{0};
  bool connected = false;
  bool stalled = false;
  // It starts at -1 so that the first progress report counts as activity, even when it reports 0
  // bytes.
  curl_off_t last_received = -1;
  std::chrono::steady_clock::time_point last_activity;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // The count runs before any other check, so trailers and the headers of interim answers also
  // count against the limit. Returning anything other than n makes curl end the transfer with
  // CURLE_WRITE_ERROR.
  t->header_bytes += n;
  t->last_activity = std::chrono::steady_clock::now();
  if (t->header_bytes > kMaxHeaderBytes) {
    t->header_overflow = true;
    return 0;
  }
  std::string_view line(data, n);
  // Trailers of a chunked body come after the body began: they change nothing.
  if (t->body_begun) return n;
  // A blank line after a non-2xx answer (an interim 1xx, a redirect or an error) calls no sink
  // method; a later "HTTP/" line starts the next answer.
  if (trim(line).empty()) {
    // The blank line that ends the headers.
    if (t->response.status >= 200 && t->response.status < 300) {
      t->body_begun = true;
      // begin() sees the status and all headers of the final answer. A nonzero errno from it ends
      // the transfer.
      if (int err = t->sink->begin(t->response); err != 0) {
        t->sink_errno = err;
        return 0;
      }
    }
    return n;
  }
  if (line.starts_with("HTTP/")) {
    // A new answer (an interim 1xx one may come first): forget what came before.
    t->response.headers.clear();
    t->response.status = 0;
    // Up to three digits after the first space are read, so "HTTP/1.1 200 OK" gives 200 and
    // "HTTP/2 404" gives 404. With no digits there the status stays 0, which counts as not
    // successful.
    size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      int status = 0;
      for (size_t i = space + 1;
           i < line.size() && i < space + 4 && line[i] >= '0' && line[i] <= '9'; ++i)
        status = status * 10 + (line[i] - '0');
      t->response.status = status;
    }
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  // Names are lower-cased so that Response::header can compare them exactly; values are only
  // trimmed.
  t->response.headers.emplace_back(lower(std::string(trim(line.substr(0, colon)))),
                                   std::string(trim(line.substr(colon + 1))));
  return n;
}

// Called about once a second, and on every transfer: ends a transfer that has received
// nothing for the stall time since the connection (TCP and TLS) stood.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  auto now = std::chrono::steady_clock::now();
  // Until the TLS handshake finishes, CURLINFO_APPCONNECT_TIME_T stays 0 and only the connect
  // timeout applies. The stall clock starts at the first report after the handshake.
  if (!t->connected) {
    curl_off_t tls_done = 0;
    curl_easy_getinfo(t->handle, CURLINFO_APPCONNECT_TIME_T, &tls_done);
    if (tls_done == 0) return 0;
    t->connected = true;
    t->last_activity = now;
  }
  // Any change in the downloaded total counts as activity. With a 30 s stall time, a body that
  // stops growing is abandoned at the first report more than 30 s after its last growth or header
  // line.
  if (dlnow != t->last_received) {
    t->last_received = dlnow;
    t->last_activity = now;
  }
  if (now - t->last_activity > t->stall_timeout) {
    t->stalled = true;
    // A nonzero return makes curl stop with CURLE_ABORTED_BY_CALLBACK; stalled tells
    // transfer_error that the cause was a stall and not a cancellation.
    return 1;
  }
  return 0;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // Only a successful answer's body is content. Of the others the headers say all, so the
  // transfer ends at once rather than reading a body of any length.
  if (t->response.status < 200 || t->response.status >= 300) {
    t->body_skipped = true;
    return 0;
  }
  // Bytes reach the sink only for a 2xx status. For such a status the header callback has already
  // run begin() successfully, or the transfer would have ended.
  int err = t->sink->write(std::string_view(data, n));
  if (err != 0) {
    t->sink_errno = err;
    return 0;
  }
  // Only bytes the sink accepted are counted; the broken-connection message reports this number.
  t->response.body_bytes += n;
  return n;
}

std::string seconds(std::chrono::milliseconds ms) {
  // Whole seconds print without decimals and other values with one: 10000 ms gives "10 s", 1500 ms
  // gives "1.5 s".
  if (ms.count() % 1000 == 0) return fmt::format("{} s", ms.count() / 1000);
  return fmt::format("{:.1f} s", static_cast<double>(ms.count()) / 1000.0);
}

// The words for a failed transfer.
base::Error transfer_error(CURLcode code, CURL* handle, const Request& request, const Transfer& t,
                           const char* errbuf) {
  std::string where = host_and_port(request.url);
  // curl's specific message in the error buffer is preferred when it wrote one; otherwise the
  // generic text for the code is used.
  std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(code);
  long os_errno = 0;
  // The OS errno of the failed connect separates a refused connection from an unreachable network.
  curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &os_errno);
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return hub_error(fmt::format(
          "the host name {} could not be resolved (DNS lookup failed); check the network "
          "connection and the host name",
          host_only(request.url)));
    case CURLE_COULDNT_CONNECT:
      if (os_errno == ECONNREFUSED)
        return hub_error(
            fmt::format("the connection to {} was refused (no server is listening there)", where));
      if (os_errno == ENETUNREACH || os_errno == EHOSTUNREACH)
        return hub_error(fmt::format(
            "{} cannot be reached: the network is down or this machine is offline", where));
      return hub_error(fmt::format("could not connect to {}: {}", where, detail));
    // The only timeout set on the handle is the connect one, so the message names connecting and
    // that value.
    case CURLE_OPERATION_TIMEDOUT:
      return hub_error(fmt::format("connecting to {} timed out after {}", where,
                                   seconds(request.connect_timeout)));
    case CURLE_ABORTED_BY_CALLBACK:
      if (t.stalled)
        return hub_error(fmt::format("the transfer from {} stalled: nothing arrived for {}", where,
                                     seconds(request.stall_timeout)));
      return hub_error(fmt::format("the request to {} was cancelled", where));
    case CURLE_PEER_FAILED_VERIFICATION:
      return hub_error(fmt::format(
          "the TLS certificate of {} was not accepted ({}); the connection was not trusted",
          host_only(request.url), detail));
    case CURLE_SSL_CACERT_BADFILE:
      return hub_error(fmt::format("the CA certificates could not be loaded ({})", detail));
    case CURLE_SSL_CONNECT_ERROR:
      return hub_error(
          fmt::format("the TLS handshake with {} failed ({})", host_only(request.url), detail));
    // A write error has three sources here, checked in this order: the sink's errno, the header
    // cap, then anything else curl reports. A skipped non-2xx body never gets here, because get()
    // has already turned it into success.
    case CURLE_WRITE_ERROR:
      if (t.sink_errno != 0)
        return hub_error(fmt::format("could not store the download: {}",
                                     base::Error::os(t.sink_errno).message()));
      if (t.header_overflow)
        return hub_error(
            fmt::format("{} sent more than {} KiB of headers", where, kMaxHeaderBytes / 1024));
      return hub_error(fmt::format("could not store the download: {}", detail));
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return hub_error(fmt::format(
          "the connection to {} broke off before the answer was complete ({} bytes of the "
          "body received; {})",
          where, t.response.body_bytes, detail));
    case CURLE_UNSUPPORTED_PROTOCOL:
      // CURLOPT_PROTOCOLS_STR allows only https, so a URL with any other scheme ends here.
      return hub_error(fmt::format("only https URLs can be fetched, not {}", request.url));
    default:
      return hub_error(fmt::format("the request to {} failed: {}", where, detail));
  }
}

}  // namespace

// The reverse scan returns the last header of that name. The name must be given in lower case,
// because stored names are lower-cased.
std::optional<std::string> Response::header(std::string_view name) const {
  for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return std::nullopt;
}

base::Result<std::string> origin_of(const std::string& url) {
  if (!init_curl()) return base::fail(hub_error("libcurl could not be initialised"));
  Url u(curl_url());
  if (!u) return base::fail(hub_error("out of memory"));
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return base::fail(hub_error(fmt::format("{} is not an absolute URL", base::debug_quote(url))));
  auto scheme = url_part(u.get(), CURLUPART_SCHEME, 0);
  auto host = url_part(u.get(), CURLUPART_HOST, 0);
  auto port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port)
    return base::fail(hub_error(fmt::format("{} has no host", base::debug_quote(url))));
  return lower(*scheme) + "://" + lower(*host) + ":" + *port;
}

base::Result<Response> get(const Request& request, BodySink& sink) {
  if (!init_curl()) return base::fail(hub_error("libcurl could not be initialised"));
  Easy easy(curl_easy_init());
  if (!easy) return base::fail(hub_error("libcurl could not make a transfer handle"));
  CURL* h = easy.get();

  Slist headers;
  // Asking for identity keeps the body uncompressed, so the bytes handed to the sink and
  // body_bytes are the file's own bytes.
  if (!append_header(headers, "Accept-Encoding: identity"))
    return base::fail(hub_error("out of memory"));
  if (!request.bearer_token.empty()) {
    std::string line = "Authorization: Bearer " + request.bearer_token;
    bool ok = append_header(headers, line);
    // The list holds its own copy of the line, so the local string containing the token is
    // overwritten before it goes out of scope.
    std::fill(line.begin(), line.end(), '\0');
    if (!ok) return base::fail(hub_error("out of memory"));
  }

  Transfer transfer;
  transfer.sink = &sink;
  // curl writes its detailed message here; the buffer must stay alive for the whole of
  // curl_easy_perform.
  char errbuf[CURL_ERROR_SIZE] = {};

  // The options that make the transfer safe must all take, or there is no transfer.
  bool safe = curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) ==
                  CURLE_OK &&
              (request.ca_file.empty() ||
               curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file.c_str()) == CURLE_OK) &&
              (request.ca_dir.empty() ||
               curl_easy_setopt(h, CURLOPT_CAPATH, request.ca_dir.c_str()) == CURLE_OK);
  // Redirects are not followed, only https is allowed, and the peer certificate and host name are
  // verified with TLS 1.2 or newer. A CA file or directory is set only when one is given;
  // otherwise libcurl's default store applies.
  if (!safe)
    return base::fail(hub_error("libcurl refused a TLS or protocol setting; nothing was fetched"));
  // With NOSIGNAL, libcurl uses no signals for its timeouts, which keeps concurrent calls on
  // several threads from interfering.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(request.connect_timeout.count()));
  // on_progress reads the handle and the stall time from its first report, so both must be set
  // before perform.
  transfer.handle = h;
  transfer.stall_timeout = request.stall_timeout;
  // Turning progress on is what makes curl call on_progress; without it there is no stall
  // detection.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_USERAGENT, "hub-client/1.0 libcurl");
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode code = curl_easy_perform(h);
  // A write error caused only by refusing a non-2xx body is the expected way such a transfer ends,
  // not a failure.
  if (code == CURLE_WRITE_ERROR && transfer.body_skipped) code = CURLE_OK;
  if (code != CURLE_OK) return base::fail(transfer_error(code, h, request, transfer, errbuf));

  long status = 0;
  // The status curl recorded replaces the one parsed from the status line.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = static_cast<int>(status);
  if (status >= 300 && status < 400) {
    char* location = nullptr;
    // CURLINFO_REDIRECT_URL gives the Location resolved into an absolute URL even though it is not
    // followed. The string belongs to the handle, so it is copied before the handle is freed.
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (location != nullptr) transfer.response.redirect_url = location;
  }
  return std::move(transfer.response);
}

}  // namespace hub::http
