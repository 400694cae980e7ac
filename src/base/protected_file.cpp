#include "base/protected_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "base/crypto.hpp"

namespace velmora {

namespace {

constexpr int kTempAttempts = 16;
constexpr std::size_t kTempSuffixBytes = 12;
// Temporary files start with this; nothing else in the directory does.
constexpr std::string_view kTempPrefix = ".privacy-";

Error sysError(const std::string& op, const std::string& path, int err) {
  return Error::make(op + " " + path + ": " + std::strerror(err));
}

// Closes a descriptor once; close() reports the error of an explicit close.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const { return fd_; }
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

// Success, or the rule's error that the status breaks.
Error checkStat(const struct stat& st, const ProtectedFileRule& rule) {
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0077) != 0 ||
      (rule.ownedByProcess && st.st_uid != ::geteuid())) {
    return rule.unsafe;
  }
  if (static_cast<std::uintmax_t>(st.st_size) > rule.maxBytes) {
    return rule.tooLarge;
  }
  return {};
}

std::string directoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

Result<std::optional<std::string>> readProtectedFile(const std::string& path,
                                                     std::uintmax_t maxBytes,
                                                     const Error& unsafe) {
  return readProtectedFile(path, ProtectedFileRule{maxBytes, unsafe, unsafe, false});
}

Result<std::optional<std::string>> readProtectedFile(const std::string& path,
                                                     const ProtectedFileRule& rule) {
  const std::uintmax_t maxBytes = rule.maxBytes;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return std::optional<std::string>();
    }
    return sysError("lstat", path, errno);
  }
  if (Error e = checkStat(st, rule)) {
    return e;
  }
  // Opened without following a link and without waiting on a pipe, then
  // checked again: the entry may have been swapped since it was examined.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP) {
      return rule.unsafe;
    }
    return sysError("open", path, errno);
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) {
    return sysError("fstat", path, errno);
  }
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    return rule.unsafe;
  }
  if (Error e = checkStat(opened, rule)) {
    return e;
  }
  std::string data;
  data.resize(static_cast<std::size_t>(opened.st_size) + 1);
  std::size_t have = 0;
  // One byte past the limit tells a file that grew after fstat.
  while (have < data.size()) {
    const ssize_t n = ::read(fd.get(), data.data() + have, data.size() - have);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return sysError("read", path, errno);
    }
    if (n == 0) {
      break;
    }
    have += static_cast<std::size_t>(n);
    if (have == data.size() && have <= maxBytes) {
      data.resize(std::min<std::uintmax_t>(maxBytes + 1, data.size() * 2));
    }
  }
  if (have > maxBytes) {
    return rule.tooLarge;
  }
  data.resize(have);
  return std::optional<std::string>(std::move(data));
}

Error writeProtectedFile(const std::string& path, std::string_view bytes) {
  const std::string dir = directoryOf(path);
  std::string temp;
  int raw = -1;
  for (int attempt = 0; attempt < kTempAttempts && raw < 0; ++attempt) {
    auto suffix = randomBytes(kTempSuffixBytes);
    if (!suffix.ok()) {
      return suffix.error();
    }
    temp = dir + "/" + std::string(kTempPrefix) + hexEncode(suffix.value());
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw < 0 && errno != EEXIST) {
      return sysError("create", temp, errno);
    }
  }
  if (raw < 0) {
    return sysError("create", temp, EEXIST);
  }
  Fd fd(raw);
  // Removes the temporary name on every way out before the rename.
  struct Remove {
    const std::string& name;
    bool armed = true;
    ~Remove() {
      if (armed) {
        ::unlink(name.c_str());
      }
    }
  } remove{temp};
  // The umask may have narrowed the mode; set it explicitly all the same.
  if (::fchmod(fd.get(), 0600) != 0) {
    return sysError("chmod", temp, errno);
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return sysError("write", temp, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) {
    return sysError("sync", temp, errno);
  }
  if (fd.close() != 0) {
    return sysError("close", temp, errno);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return sysError("rename", temp, errno);
  }
  remove.armed = false;
  // The rename is durable only once the directory entry is.
  Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() < 0) {
    return sysError("open", dir, errno);
  }
  if (::fsync(dirFd.get()) != 0) {
    return sysError("sync", dir, errno);
  }
  return {};
}

Error removeStaleTemporaries(const std::string& path) {
  const std::string dir = directoryOf(path);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only names this writer makes, and never what a link points to.
    if (name.rfind(kTempPrefix, 0) == 0 && it->is_regular_file(ec) && !it->is_symlink(ec)) {
      if (::unlink(it->path().c_str()) != 0 && errno != ENOENT) {
        return sysError("remove", it->path().string(), errno);
      }
    }
  }
  if (ec) {
    return Error::make("list " + dir + ": " + ec.message());
  }
  return {};
}

}  // namespace velmora
