// Client and repository handles: cache lookups, and downloads into the cache on a miss.
#include <fmt/format.h>
#include <charconv>

#include "platform/hub/cache.h"
#include "platform/hub/http.h"
#include "platform/hub/hub.h"
#include "platform/hub/progress.h"

namespace hub {
namespace {

// The hop counter allows requests 0 through 10, so at most ten redirects are followed and the
// eleventh fails.
constexpr int kMaxRedirects = 10;

base::Error hub_error(std::string text) {
  return base::Error::of(base::ErrorKind::kHub, std::move(text));
}

// The whole header must be digits. A value such as "12a", "-1", an empty string or anything above
// 2^64-1 gives nothing, because from_chars fails or stops early.
std::optional<uint64_t> parse_size(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

// The server's own explanation, cut to printable ASCII, with the token blanked out should a
// server echo it.
std::string server_note(const http::Response& response, const std::optional<std::string>& token) {
  auto message = response.header("x-error-message");
  if (!message) return {};
  std::string clean;
  for (char c : *message) {
    // The note is capped at 200 characters. Control bytes and non-ASCII bytes become '?', so the
    // text is safe to print to a terminal.
    if (clean.size() >= 200) break;
    clean += (c >= 0x20 && c < 0x7f) ? c : '?';
  }
  if (token && !token->empty()) {
    // After each replacement the search starts again from the beginning, so every occurrence of
    // the token is overwritten with "***".
    for (size_t at = clean.find(*token); at != std::string::npos; at = clean.find(*token))
      clean.replace(at, token->size(), "***");
  }
  // When the server sent no note, or only a blank one, nothing is added. Otherwise the note
  // becomes a suffix starting with a space, to be appended to the main message.
  return clean.empty() ? clean : fmt::format(" (the server says: {})", clean);
}

// Collects the body of the final answer into a temporary file in the blob folder, created
// when the answer begins so that failed requests leave nothing behind.
class BlobSink : public http::BodySink {
 public:
  BlobSink(const RepoCache& cache, ProgressBar& bar) : cache_(cache), bar_(bar) {}

  // This is called when a body begins. Resetting first means a later answer never appends to the
  // file of an earlier one. A nonzero return reports a failure, and the worded error is kept in
  // error_.
  int begin(const http::Response& head) override {
    file_.reset();
    if (auto made = cache_.make_blobs_dir(); !made) return fail_with(made.error());
    auto file = TempFile::create(cache_.blobs_dir(), "download");
    if (!file) return fail_with(file.error());
    file_.emplace(std::move(*file));
    // The progress total comes from Content-Length. When that header is missing or not a plain
    // number, the bar has no total.
    bar_.set_total(parse_size(head.header("content-length")));
    return 0;
  }

  int write(std::string_view bytes) override {
    if (int err = file_->write(bytes); err != 0) {
      error_ = hub_error(
          fmt::format("could not write {}: {}", file_->path(), base::Error::os(err).message()));
      return err;
    }
    // Progress is reported as the file's running size, not the length of this chunk.
    bar_.update(file_->size());
    return 0;
  }

  // The sink's own failure, worded with its path, when it ended the transfer.
  const std::optional<base::Error>& error() const { return error_; }
  std::optional<TempFile>& file() { return file_; }

 private:
  // The full error is kept for run to report. EIO is returned as the errno-style code that ends
  // the transfer.
  int fail_with(const base::Error& e) {
    error_ = e;
    return EIO;
  }

  const RepoCache& cache_;
  ProgressBar& bar_;
  std::optional<TempFile> file_;
  std::optional<base::Error> error_;
};

// The words for an answer that is not the file.
base::Error status_error(const http::Response& r, const Settings& s, std::string_view repo) {
  std::string note = server_note(r, s.token);
  std::string code = r.header("x-error-code").value_or("");
  int st = r.status;
  // 401 and 403 get the same treatment. The wording depends only on whether a token was
  // configured, not on whether it was sent on this hop.
  if (st == 401 || st == 403) {
    if (s.token)
      return hub_error(fmt::format(
          "the hub refused the access token (HTTP {}): the repository is gated or private and "
          "the token's account has no access to it; request access on {}/{} and use a token "
          "of an account that has it{}",
          st, s.endpoint, repo, note));
    return hub_error(fmt::format(
        "the repository needs an access token (HTTP {}): it is gated or private, or does "
        "not exist; request access on {}/{}, then set HF_TOKEN to an access token (or save "
        "it in the token file of HF_HOME){}",
        st, s.endpoint, repo, note));
  }
  // The x-error-code header tells a missing repository or revision apart from a missing file. Any
  // other 404 is taken to mean the file is absent.
  if (st == 404) {
    if (code == "RepoNotFound")
      return hub_error(fmt::format("the repository does not exist (HTTP 404){}", note));
    if (code == "RevisionNotFound")
      return hub_error(fmt::format("the revision does not exist (HTTP 404){}", note));
    return hub_error(
        fmt::format("the file is not in the repository at this revision (HTTP 404){}", note));
  }
  if (st == 429)
    return hub_error(
        fmt::format("the hub is limiting requests (HTTP 429){}; wait and try again", note));
  // This covers every 5xx status. Other codes, such as 400 or 304, fall through to the generic
  // message.
  if (st >= 500)
    return hub_error(
        fmt::format("the hub had a server error (HTTP {}){}; try again later", st, note));
  return hub_error(fmt::format("the hub answered HTTP {}{}", st, note));
}

// One download of a file into the cache; returns its snapshot path.
class Download {
 public:
  Download(const Settings& settings, const RepoCache& cache, const Repo& repo,
           std::string_view filename)
      : s_(settings), cache_(cache), repo_(repo), filename_(filename) {}

  base::Result<std::string> run() {
    // The hub's origin is computed once and compared with each hop's origin. That comparison
    // decides whether the token is sent and whose headers are trusted.
    TRY_ASSIGN(std::string endpoint_origin, http::origin_of(s_.endpoint));
    std::string url =
        fmt::format("{}/{}{}/resolve/{}/{}", s_.endpoint, url_prefix(repo_.kind()), repo_.id(),
                    percent_encode(repo_.revision(), false), percent_encode(filename_, true));
    ProgressBar bar(std::string(filename_), s_.progress && stderr_is_terminal());
    BlobSink sink(cache_, bar);
    // These values carry over from hop to hop. The commit is taken from the first hub answer that
    // has one, while the linked ETag and size come from the latest hub answer that sends them.
    std::optional<std::string> commit;
    std::optional<std::string> linked_etag;
    std::optional<uint64_t> linked_size;

    for (int hop = 0;; ++hop) {
      if (hop > kMaxRedirects)
        return base::fail(hub_error(fmt::format("more than {} redirects", kMaxRedirects)));
      TRY_ASSIGN(std::string origin, http::origin_of(url));
      // Every hop must be https, including the first, which was checked against the endpoint.
      if (!origin.starts_with("https://"))
        return base::fail(
            hub_error(fmt::format("the hub redirected to {}, which is not https", origin)));
      http::Request request;
      request.url = url;
      // The token goes to the hub itself only, never to a redirect target elsewhere.
      if (s_.token && origin == endpoint_origin) request.bearer_token = *s_.token;
      request.ca_file = s_.ca_file;
      request.ca_dir = s_.ca_dir;
      request.connect_timeout = s_.connect_timeout;
      request.stall_timeout = s_.stall_timeout;

      auto response = http::get(request, sink);
      if (!response) {
        // A sink failure stops the transfer with the client's own error. The sink's error names
        // the path, so it is reported in preference.
        if (sink.error()) return base::fail(*sink.error());
        return base::fail(response.error());
      }
      // What the file is (commit, ETag, size) is the hub's word, not a redirect target's.
      if (origin == endpoint_origin) {
        if (!commit) commit = response->header("x-repo-commit");
        if (auto e = response->header("x-linked-etag")) linked_etag = e;
        if (auto size = parse_size(response->header("x-linked-size"))) linked_size = size;
      }

      // Any 3xx except 304 is followed as a redirect. A 304 falls through to status_error.
      if (response->status >= 300 && response->status < 400 && response->status != 304) {
        if (response->redirect_url.empty())
          return base::fail(hub_error(
              fmt::format("the hub answered HTTP {} without a Location", response->status)));
        url = response->redirect_url;
        continue;
      }
      // Only 200 is taken as the file. A 206 or any other status becomes an error.
      if (response->status != 200) return base::fail(status_error(*response, s_, repo_.id()));
      return finish(*response, sink, bar, commit, linked_etag, linked_size);
    }
  }

 private:
  base::Result<std::string> finish(const http::Response& response, BlobSink& sink, ProgressBar& bar,
                                   const std::optional<std::string>& commit,
                                   const std::optional<std::string>& linked_etag,
                                   std::optional<uint64_t> linked_size) {
    // The commit id is required because the snapshot path and the ref both depend on it.
    if (!commit || !is_commit_hash(*commit))
      return base::fail(hub_error(
          "the server did not report the file's commit (header X-Repo-Commit with a 40-digit "
          "commit id); is the endpoint a model hub?"));
    // When the hub sent a linked ETag, that names the blob. Otherwise the final answer's own ETag
    // is used.
    std::string etag = linked_etag ? *linked_etag : response.header("etag").value_or("");
    std::string blob = blob_name_from_etag(etag);
    if (blob.empty())
      return base::fail(hub_error(fmt::format(
          "the server sent no usable ETag for the file (got {})", base::debug_quote(etag))));
    // Only an absent encoding or "identity" is accepted. A compressed body would otherwise be
    // stored as the blob exactly as received.
    if (auto encoding = response.header("content-encoding"); encoding && *encoding != "identity")
      return base::fail(
          hub_error(fmt::format("the server sent the file encoded as {}, not as it is stored",
                                base::debug_quote(*encoding))));
    std::optional<TempFile>& file = sink.file();
    // When there is no file, begin never produced one, so the received size counts as zero.
    uint64_t got = file ? file->size() : 0;
    auto announced = parse_size(response.header("content-length"));
    // For example, a Content-Length of 1000 with 600 bytes written fails with "ended after 600 of
    // the 1000 bytes announced".
    if (announced && *announced != got)
      return base::fail(hub_error(
          fmt::format("the download ended after {} of the {} bytes announced", got, *announced)));
    if (linked_size && *linked_size != got)
      return base::fail(hub_error(
          fmt::format("the download has {} bytes but the hub announced {}", got, *linked_size)));
    // This line is reached only when the size checks allow zero bytes, for example Content-Length
    // 0 with no body begun.
    if (!file) return base::fail(hub_error("the server's answer had no body"));
    // The bar is set to the final size before finishing, in case the last write did not report it.
    bar.update(got);
    bar.finish();
    return cache_.store(*file, blob, *commit, repo_.revision(), filename_);
  }

  const Settings& s_;
  const RepoCache& cache_;
  const Repo& repo_;
  std::string_view filename_;
};

}  // namespace

base::Result<Client> Client::create() {
  TRY_ASSIGN(Settings settings, Settings::from_environment());
  return create(std::move(settings));
}

base::Result<Client> Client::create(Settings settings) {
  while (settings.endpoint.size() > 1 && settings.endpoint.back() == '/')
    settings.endpoint.pop_back();
  auto origin = http::origin_of(settings.endpoint);
  if (!origin || !origin->starts_with("https://"))
    return base::fail(hub_error(fmt::format("the hub endpoint {} is not an https:// URL",
                                            base::debug_quote(settings.endpoint))));
  if (settings.cache_dir.empty()) return base::fail(hub_error("the hub cache folder is empty"));
  // The settings become shared and read-only. Every Repo made by repo() holds the same pointer.
  return Client(std::make_shared<const Settings>(std::move(settings)));
}

Repo Client::repo(std::string id, RepoKind kind, std::string revision) const {
  return Repo(settings_, std::move(id), kind, std::move(revision));
}

base::Result<std::string> Repo::get(std::string_view filename) const {
  // The id, revision and filename go into filesystem paths and URLs, so they are checked before
  // either is built.
  TRY(validate_repo_id(id_));
  TRY(validate_revision(revision_));
  TRY(validate_filename(filename));
  RepoCache cache(settings_->cache_dir, kind_, id_);
  // A cached file is returned without any network request, even when the client is online.
  if (auto path = cache.find(revision_, filename)) return *path;

  std::string what = fmt::format("could not get {} of {} (revision {})", filename, id_, revision_);
  if (settings_->offline)
    return base::fail(hub_error(fmt::format(
        "{}: it is not in the cache ({}) and HF_HUB_OFFLINE is set, so it was not downloaded", what,
        cache.folder())));
  auto path = Download(*settings_, cache, *this, filename).run();
  // The download error keeps its own wording and gains the "could not get … of … (revision …)"
  // context.
  if (!path) return base::fail(path.error().with_context(what));
  return path;
}

}  // namespace hub
