#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"

// The tokens of each signed-in service, kept in
// $XDG_CONFIG_HOME/velmora/credentials.json: the folder 0700, the file 0600
// and replaced in one step, so a crash or a second velmora never leaves it
// half-written. Tokens are filed by service address, so a token is only ever
// sent to the service that issued it.
namespace velmora::client {

struct StoredSignIn {
  std::string email;
  std::string userId;
  std::string accessToken;
  std::int64_t accessExpiresAtMs = 0;  // wall clock, milliseconds since the epoch
  std::string refreshToken;
};

// Holds the credentials folder's lock while it lives; every read-change-write
// of the file happens under it, so two velmora processes never lose each
// other's changes or both spend one refresh token.
class CredentialsLock {
 public:
  CredentialsLock() = default;
  explicit CredentialsLock(int fd) : fd_(fd) {}
  CredentialsLock(CredentialsLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  CredentialsLock& operator=(CredentialsLock&&) = delete;
  CredentialsLock(const CredentialsLock&) = delete;
  ~CredentialsLock();

 private:
  int fd_ = -1;
};

class CredentialsStore {
 public:
  CredentialsStore() = default;
  // The store under $XDG_CONFIG_HOME, else ~/.config (see userConfigFolder).
  // The folder is created, or narrowed, to 0700.
  static Result<CredentialsStore> open();

  const std::string& path() const { return file_; }

  // Blocks until no other velmora changes the file.
  Result<CredentialsLock> lock() const;

  // The sign-in filed for the service, if any.
  Result<std::optional<StoredSignIn>> load(const std::string& serviceKey) const;
  // Files (or, with nothing, removes) the service's sign-in and keeps the
  // others. Call with the lock held.
  Error store(const std::string& serviceKey, const std::optional<StoredSignIn>& signIn) const;

 private:
  explicit CredentialsStore(std::string dir);
  std::string dir_;
  std::string file_;
};

}  // namespace velmora::client
