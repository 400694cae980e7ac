/*
 * Keeps sign-ins in one JSON file, one entry per service. open() settles on a private folder, and
 * the resulting store holds only paths: load() and store() each read the whole file afresh through
 * readAccounts(), so changes by another process are seen. Neither takes the lock itself. A caller
 * that changes an entry calls lock() first and keeps the returned object alive until store() has
 * returned.
 */
#include "client/credentials.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/private_folder.hpp"
#include "base/protected_file.hpp"
#include "client/exit_status.hpp"
#include "net/json_writer.hpp"

namespace velmora::client {

namespace json = boost::json;

namespace {

constexpr std::uintmax_t kMaxFileBytes = 1 << 20;
constexpr const char* kFileName = "credentials.json";
constexpr const char* kLockName = "credentials.lock";

Error ioError(const std::string& what, const std::string& path, int err) {
  return because(ErrCredentialsIo, what + " " + path + ": " + std::strerror(err));
}

std::string_view envText(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// A missing key and a value that is not a string both give an empty string; load() rejects that
// for the two tokens but accepts it for the email and user id.
std::string textOf(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The whole file: {"accounts": {"<service>": {...}, ...}}.
Result<json::object> readAccounts(const std::string& file) {
  auto bytes = readProtectedFile(file, kMaxFileBytes, ErrCredentialsUnsafe);
  if (!bytes.ok()) {
    if (bytes.error().is(ErrCredentialsUnsafe)) {
      return because(ErrCredentialsUnsafe, file);
    }
    return because(ErrCredentialsIo, bytes.error().text());
  }
  // No contents, or below no "accounts" member, counts as nobody signed in rather than as damage.
  if (!bytes.value()) {
    return json::object();
  }
  boost::system::error_code ec;
  json::value doc = json::parse(*bytes.value(), ec);
  if (ec || !doc.is_object()) {
    return because(ErrCredentialsDamaged, file);
  }
  const auto* accounts = doc.as_object().if_contains("accounts");
  if (accounts == nullptr) {
    return json::object();
  }
  if (!accounts->is_object()) {
    return because(ErrCredentialsDamaged, file);
  }
  return accounts->as_object();
}

// The key names must match those load() looks up.
void writeSignIn(net::JsonWriter& w, const StoredSignIn& s) {
  w.beginObject();
  w.key("access_expires_at").int64(s.accessExpiresAtMs);
  w.key("access_token").string(s.accessToken);
  w.key("email").string(s.email);
  w.key("refresh_token").string(s.refreshToken);
  w.key("user_id").string(s.userId);
  w.endObject();
}

}  // namespace

CredentialsLock::~CredentialsLock() {
  if (fd_ >= 0) {
    // Closing the descriptor releases the lock.
    ::close(fd_);
  }
}

// file_ is built from dir_, not from the moved-from parameter; this relies on dir_ being declared
// first. "/a/velmora" gives "/a/velmora/credentials.json".
CredentialsStore::CredentialsStore(std::string dir)
    : dir_(std::move(dir)), file_(dir_ + "/" + kFileName) {}

Result<CredentialsStore> CredentialsStore::open() {
  // A relative $XDG_CONFIG_HOME is skipped, as the base-directory convention
  // says for clients; the service refuses one instead.
  std::string_view xdg = envText("XDG_CONFIG_HOME");
  if (!xdg.starts_with('/')) {
    xdg = {};
  }
  auto base = userConfigFolder(xdg, envText("HOME"));
  if (!base.ok()) {
    return because(ErrCredentialsIo, base.error().text());
  }
  // The folder holds tokens: it must be ours, and others may not enter it.
  std::string dir = base.value() + "/velmora";
  if (auto err = makePrivateFolder(dir)) {
    return because(ErrCredentialsIo, err.text());
  }
  return CredentialsStore(std::move(dir));
}

// The lock sits on a file of its own because flock follows the opened file, not its name: once the
// credentials file is replaced, a lock on the old one would not hold back a process opening the
// new one. Each call opens the file anew, so a second call while the first lock is held blocks
// even within one process.
Result<CredentialsLock> CredentialsStore::lock() const {
  const std::string path = dir_ + "/" + kLockName;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return ioError("open", path, errno);
  }
  // Owns the descriptor from here on, so a failed flock closes it too.
  CredentialsLock held(fd);
  int rc = 0;
  while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    return ioError("lock", path, errno);
  }
  return held;
}

Result<std::optional<StoredSignIn>> CredentialsStore::load(const std::string& serviceKey) const {
  auto accounts = readAccounts(file_);
  if (!accounts.ok()) {
    return accounts.error();
  }
  const auto* entry = accounts.value().if_contains(serviceKey);
  if (entry == nullptr) {
    return std::optional<StoredSignIn>();
  }
  if (!entry->is_object()) {
    return because(ErrCredentialsDamaged, file_);
  }
  const auto& o = entry->as_object();
  StoredSignIn s;
  s.email = textOf(o, "email");
  s.userId = textOf(o, "user_id");
  s.accessToken = textOf(o, "access_token");
  s.refreshToken = textOf(o, "refresh_token");
  // A missing or non-integer time leaves 0, the epoch; 5.0 is parsed as a double and ignored.
  if (const auto* at = o.if_contains("access_expires_at"); at != nullptr && at->is_int64()) {
    s.accessExpiresAtMs = at->as_int64();
  }
  if (s.accessToken.empty() || s.refreshToken.empty()) {
    return because(ErrCredentialsDamaged, file_);
  }
  return std::optional<StoredSignIn>(std::move(s));
}

// An unreadable or damaged file ends this before anything is written, so its contents stay as they
// are.
Error CredentialsStore::store(const std::string& serviceKey,
                              const std::optional<StoredSignIn>& signIn) const {
  auto accounts = readAccounts(file_);
  if (!accounts.ok()) {
    return accounts.error();
  }
  auto& all = accounts.value();
  if (signIn) {
    // Only a placeholder, so that the loop below meets the key even when it is new; writeSignIn()
    // supplies the contents. Removing the last entry writes {"accounts":{}}.
    all[serviceKey] = json::object();
  } else {
    all.erase(serviceKey);
  }
  // Entries of other services are written back as they were read.
  net::JsonWriter w;
  w.beginObject().key("accounts").beginObject();
  for (const auto& [key, value] : all) {
    w.key(key);
    if (signIn && key == serviceKey) {
      writeSignIn(w, *signIn);
    } else {
      w.raw(json::serialize(value));
    }
  }
  w.endObject().endObject();
  std::string bytes = w.take();
  bytes.push_back('\n');
  if (auto err = writeProtectedFile(file_, bytes)) {
    return because(ErrCredentialsIo, err.text());
  }
  return {};
}

}  // namespace velmora::client
