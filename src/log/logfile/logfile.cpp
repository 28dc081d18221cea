#include "log/logfile/logfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "runtime/files.h"
#include "runtime/text.h"

namespace qb::log::logfile {
namespace {

using qb::runtime::Error;
using qb::runtime::Result;
using qb::runtime::Status;

Error SysError(const char* op, const std::string& path) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(errno));
}

const RE2& BackupSuffix() {
  static const RE2 re(R"(^\d{8}\.\d{4}(?:\.\d+)?$)");
  return re;
}

// Stamp is the backup time stamp of `t`: the UTC "YYYYMMDD.HHMM".
std::string Stamp(qb::runtime::WallTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%04d%02d%02d.%02d%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                        utc.tm_hour, utc.tm_min);
  return std::string(buf, static_cast<size_t>(n));
}

bool Exists(int dir, const std::string& name) {
  struct stat st;
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool IsLink(int dir, const std::string& name) {
  struct stat st;
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

struct logFileWriter::BackupInfo {
  std::string ts;
  int64_t index = 0;
  std::string name;  // the file's name in the log's directory; empty for one made here

  // Newest first: the greater stamp, then the greater counter.
  static bool Newer(const BackupInfo& a, const BackupInfo& b) {
    if (a.ts != b.ts) return a.ts > b.ts;
    return a.index > b.index;
  }
};

// ListBackups finds "<base>.YYYYMMDD.HHMM[.N]" in the log's directory `dir`
// by reading it, so that wildcard characters in the name stay literal.
std::vector<logFileWriter::BackupInfo> logFileWriter::ListBackups(int dir, const std::string& base) {
  std::vector<BackupInfo> found;
  const std::string prefix = base + ".";
  // A descriptor of its own: the directory stream takes it and reads from
  // its own offset.
  const int listed = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = listed < 0 ? nullptr : ::fdopendir(listed);
  if (d == nullptr) {
    if (listed >= 0) ::close(listed);
    return found;
  }
  // Where others can write, a name that they made is not one of the log's
  // backups: counting it would prune the real ones, and pruning it would
  // remove their file.
  struct stat dirStatus {};
  const bool shared = ::fstat(::dirfd(d), &dirStatus) != 0 || qb::runtime::OthersCanWrite(dirStatus);
  while (const dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = name.substr(prefix.size());
    if (!RE2::FullMatch(rest, BackupSuffix())) continue;
    struct stat st {};
    if (shared && (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode) ||
                   !qb::runtime::OwnedByAgent(st))) {
      continue;
    }
    BackupInfo info;
    info.ts = std::string(rest.substr(0, 13));
    if (rest.size() > 13) {
      std::string_view counter = rest.substr(14);
      auto [end, ec] = std::from_chars(counter.data(), counter.data() + counter.size(), info.index);
      if (ec != std::errc() || end != counter.data() + counter.size()) continue;  // too large to read
    }
    info.name = std::string(name);
    found.push_back(std::move(info));
  }
  ::closedir(d);
  std::sort(found.begin(), found.end(), BackupInfo::Newer);
  return found;
}

logFileWriter::logFileWriter(std::string path, Options opts, qb::runtime::Clock& clock)
    : path_(std::move(path)), dir_(std::filesystem::path(path_).parent_path()), opts_(opts), clock_(clock) {}

logFileWriter::~logFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<logFileWriter>> logFileWriter::New(std::string path, Options opts, qb::runtime::Clock& clock) {
  std::unique_ptr<logFileWriter> w(new logFileWriter(std::move(path), opts, clock));
  if (Status s = w->Check(0); !s.ok()) return s.error();
  return w;
}

Status logFileWriter::Check(size_t n) {
  if (fd_ < 0) return Reopen();
  // The name must still lead to the open file. One removed, moved or
  // replaced, by a planted link too, is opened anew by the opening's rule.
  struct stat st;
  struct stat open;
  if (::stat(path_.c_str(), &st) != 0 || ::fstat(fd_, &open) != 0 || st.st_dev != open.st_dev ||
      st.st_ino != open.st_ino) {
    Status s = Reopen();
    return s.ok() ? s : Stay(s.error(), n);
  }
  if (Fits(st.st_size, n)) return {};
  Rotate();
  Status s = Reopen();
  return s.ok() ? s : Stay(s.error(), n);
}

bool logFileWriter::Fits(int64_t size, size_t n) const {
  return opts_.MaxSize <= 0 || static_cast<int64_t>(n) <= opts_.MaxSize - size;
}

// Reopen opens the path and only then lets the old file go, so that a path
// that cannot be opened leaves the log in the file it was in.
Status logFileWriter::Reopen() {
  Result<int> fd = qb::runtime::OpenFile(path_, {.mode = 0640});
  // A removed log directory would otherwise keep the log in a deleted file
  // until the process ends. Only an open log's: a directory missing at
  // start-up is start-up's to make, or to fail on.
  struct stat dir;
  if (!fd.ok() && fd_ >= 0 && !dir_.empty() && ::stat(dir_.c_str(), &dir) != 0) {
    if (Status made = qb::runtime::MakeDirs(dir_); !made.ok()) {
      return made.error().Wrapped("error creating log directory (" + dir_ + "): ");
    }
    fd = qb::runtime::OpenFile(path_, {.mode = 0640});
  }
  if (!fd.ok()) return fd.error();
  if (fd_ >= 0) ::close(fd_);
  fd_ = *fd;
  stuck_ = Stuck::kNo;
  return {};
}

// Stay keeps the log in the open file after the path failed to open with
// `refused`. Nothing rotates that file now, so the size limit is held here:
// a deleted file would otherwise fill the disk and hold the space until exit.
Status logFileWriter::Stay(const Error& refused, size_t n) {
  if (stuck_ == Stuck::kNo) {
    warnings_.push_back(refused.message() + "; the log stays in the file it was in");
    stuck_ = Stuck::kStaying;
  }
  struct stat open;
  if (stuck_ == Stuck::kStaying && (::fstat(fd_, &open) != 0 || Fits(open.st_size, n))) return {};
  stuck_ = Stuck::kFull;
  return Error(refused.code(), refused.message() + "; the file the log stays in is full");
}

void logFileWriter::Rotate() {
  // The rotation works in the directory that the opening's rule reaches, so
  // that a link on the way, planted where others can write, cannot send the
  // renames and removals elsewhere. One that cannot be reached leaves the log
  // where it is, as a failed rename does.
  Result<int> opened = qb::runtime::OpenDirOf(path_);
  if (!opened.ok()) return;
  const int dir = *opened;
  const std::string base = std::filesystem::path(path_).filename();
  std::vector<BackupInfo> backups;
  bool listed = false;
  if (opts_.MaxBackups >= 1) {
    backups = ListBackups(dir, base);
    listed = true;
    size_t keep = static_cast<size_t>(opts_.MaxBackups) - 1;
    if (backups.size() > keep) {
      for (size_t i = keep; i < backups.size(); ++i) ::unlinkat(dir, backups[i].name.c_str(), 0);  // errors ignored
      backups.resize(keep);
    }
  }

  std::string ts = Stamp(clock_.Now());
  if (!last_backup_) {
    if (!listed) backups = ListBackups(dir, base);
    last_backup_ = std::make_unique<BackupInfo>(backups.empty() ? BackupInfo{} : backups.front());
  }
  if (ts == last_backup_->ts) {
    ++last_backup_->index;
  } else {
    last_backup_->ts = ts;
    last_backup_->index = 0;
  }
  auto suffix = [&] {
    std::string n = "." + ts;
    if (last_backup_->index > 0) n += "." + std::to_string(last_backup_->index);
    return n;
  };
  // A clock stepped back into a minute that already has backups would
  // otherwise replace one of them. A link at the name is skipped too: the
  // rename would only replace the link, but it was planted for a reason.
  while (Exists(dir, base + suffix())) {
    if (IsLink(dir, base + suffix())) {
      warnings_.push_back("log backup " + path_ + suffix() + ": is a symbolic link; left as it is");
    }
    ++last_backup_->index;
  }
  // The open file moves with its name; on failure the reopen appends to the
  // same file again.
  ::renameat(dir, base.c_str(), dir, (base + suffix()).c_str());
  ::close(dir);
}

Result<size_t> logFileWriter::Write(std::string_view bytes) {
  if (Status s = Check(bytes.size()); !s.ok()) return s.error();
  const size_t line[] = {bytes.size()};
  qb::runtime::Written w = qb::runtime::AppendRecords(fd_, bytes, line);
  if (!w.status.ok()) return Error("write " + path_ + ": " + w.status.error().message());
  return w.count;
}

std::vector<std::string> logFileWriter::TakeWarnings() { return std::exchange(warnings_, {}); }

Status logFileWriter::Close() {
  if (fd_ < 0) return Error("close " + path_ + ": file already closed");
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return SysError("close", path_);
  return {};
}

}  // namespace qb::log::logfile
