// Model-hub download client: files of hub repositories as locally cached copies.
//
// Conventions of the public hub, so that files fetched by other hub tools are found here and
// the other way round:
// - Endpoint "https://huggingface.co" unless HF_ENDPOINT names another (https only). A file
//   is fetched from {endpoint}/{repo}/resolve/{revision}/{file}; redirects are followed.
// - Cache root HF_HUB_CACHE (or the older HUGGINGFACE_HUB_CACHE), else $HF_HOME/hub, else
// $XDG_CACHE_HOME/huggingface/hub, else
//   ~/.cache/huggingface/hub. A repository lives in "models--{owner}--{name}/" with
//   blobs/{etag} (the content), refs/{revision} (the commit the server reported in
//   X-Repo-Commit) and snapshots/{commit}/{file}, a relative symbolic link to the blob.
// - Cache policy: a file present in the snapshot that refs/{revision} names (or in
//   snapshots/{revision} when the revision is a commit id) is returned without contacting
//   the network, as the hub's Rust client does; a branch that moved on the server is not
//   noticed until the file is missing from the cached snapshot. HF_HUB_OFFLINE=1 forbids the
//   network: a missing file is then an error.
// - Access token: HF_TOKEN, else the file HF_TOKEN_PATH, else $HF_HOME/token
//   (~/.cache/huggingface/token). It is sent as "Authorization: Bearer" only to the
//   endpoint's own scheme, host and port, never to a redirect target elsewhere, and never
//   appears in any output or error text.
// - TLS through libcurl on OpenSSL: peer and host-name verification always on, against the
//   system store or the CA bundle SSL_CERT_FILE (directory SSL_CERT_DIR).
// - Downloads go to a temporary file in the blob folder and are renamed into place only
//   when complete and of the announced length; blob, snapshot link and ref are each
//   replaced by an atomic rename, so concurrent downloads of one file by several processes
//   cannot leave a corrupt copy, and a failed download leaves no file behind.
// - While a download runs, a progress bar is drawn on standard error when it is a terminal
//   (and HF_HUB_DISABLE_PROGRESS_BARS is not set); nothing is ever written to standard output.
// - Connecting (name lookup, TCP, TLS) times out after 10 s; a transfer that receives nothing
//   for 30 s (HF_HUB_DOWNLOAD_TIMEOUT seconds) is abandoned.
// Thread-safety: Client and Repo are immutable after creation; get() may run on several
// threads at once.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/hub/names.h"

namespace hub {

struct Settings {
  // Base URL of the hub, without a trailing '/'.
  std::string endpoint = "https://huggingface.co";
  // The cache root (the folder that holds "models--..." folders).
  std::string cache_dir;
  // Bearer token for gated and private repositories.
  std::optional<std::string> token;
  // When set, only the cache is used.
  bool offline = false;
  // CA bundle file and directory; empty for libcurl's system store.
  std::string ca_file;
  std::string ca_dir;
  // Connecting (TCP and TLS handshake) must finish within connect_timeout; a transfer that
  // receives nothing for stall_timeout is abandoned.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(30)};
  // Draw the progress bar (still only when standard error is a terminal).
  bool progress = true;

  // The settings named by the environment (see the top of this file); HF_HUB_DOWNLOAD_TIMEOUT
  // (seconds) sets the stall timeout. Errors (kHub): no cache root can be found (no HF_HUB_CACHE,
  // HF_HOME, XDG_CACHE_HOME or home directory), HF_ENDPOINT is not an https URL, a
  // timeout that is not a positive number, or a token with characters an HTTP header cannot
  // carry.
  static base::Result<Settings> from_environment();
};

class Repo;

class Client {
 public:
  // A client with the settings of the environment. Errors: those of Settings::from_environment.
  static base::Result<Client> create();
  // A client with the given settings. Errors (kHub): an endpoint that is not an https URL,
  // an empty cache directory.
  static base::Result<Client> create(Settings settings);

  // A handle on one repository; checks of the id happen in Repo::get.
  Repo repo(std::string id, RepoKind kind, std::string revision) const;

  const Settings& settings() const { return *settings_; }

 private:
  explicit Client(std::shared_ptr<const Settings> settings) : settings_(std::move(settings)) {}
  std::shared_ptr<const Settings> settings_;
};

class Repo {
 public:
  // The local path of the file (snapshots/{commit}/{filename} in the cache), downloaded on
  // a miss. Errors (kHub): an invalid repository id, revision or file name; offline and not
  // cached; the network, TLS or HTTP failure of the download with repository and file
  // named; a server answer without commit or ETag; a short body; a cache write failure
  // (full disk, permissions).
  base::Result<std::string> get(std::string_view filename) const;

  const std::string& id() const { return id_; }
  RepoKind kind() const { return kind_; }
  const std::string& revision() const { return revision_; }

 private:
  friend class Client;
  Repo(std::shared_ptr<const Settings> settings, std::string id, RepoKind kind,
       std::string revision)
      : settings_(std::move(settings)),
        id_(std::move(id)),
        kind_(kind),
        revision_(std::move(revision)) {}

  std::shared_ptr<const Settings> settings_;
  std::string id_;
  RepoKind kind_;
  std::string revision_;
};

}  // namespace hub
