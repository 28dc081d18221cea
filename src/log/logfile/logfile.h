#pragma once
// The rotating log file: the byte sink behind the log when it goes to a file.
// It appends to one file, reopens it when it has gone, and before a write
// would make it larger than the size limit renames it to a backup
// "<path>.YYYYMMDD.HHMM[.N]" (UTC) and starts a new one, keeping at most the
// configured number of backups.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/log.h"
#include "runtime/clock.h"
#include "runtime/result.h"

namespace qb::log::logfile {

// Options are the writer's settings.
struct Options {
  int64_t MaxSize = 0;         // bytes; 0 or less never rotates
  int MaxBackups = 0;          // 0 or less keeps every backup
  bool CaptureStderr = false;  // kept; no effect
  bool CaptureStdout = false;  // kept; no effect
};

// logFileWriter appends lines to the log file and rotates it. Several
// rotations in one minute get the counters 1, 2, ...; the first rotation of a
// process continues from the newest backup on disk, and a name already taken
// (a clock stepped back) is skipped, never replaced. It has no lock of its
// own: its one caller, the line writer, writes one line at a time.
//
// The log is a regular file, opened by runtime::OpenFile's rule: in a
// directory that others can write, a symbolic link at the log's name or at
// a name on the way is refused and so is a file that another user owns,
// while in one that only root or the agent's user can write the name is
// taken as the operator set it; the rotation works in the directory that
// the same rule reaches. Whatever is already at a backup name, a link included, is neither
// followed nor replaced but skipped like a taken name, and where others can
// write only root's and the agent's own files count as backups (and are
// pruned). A file that cannot be reopened leaves the log in the file it was
// in, with one warning until a reopen works again, and holds that file to the
// size limit: nothing can rotate a file that the name no longer leads to, so
// from the first line that does not fit every line is refused until a reopen
// works. The directory of an open log, when it
// has gone, is made again with runtime::MakeDirs before the reopen, as
// start-up makes it; a log named without a directory is in the working
// directory, which is never made.
class logFileWriter final : public qb::core::log::Sink {
 public:
  // New opens (or creates, mode 0640) the file for appending; the open error,
  // a refusal included, is returned. The clock stamps backup names.
  static qb::runtime::Result<std::unique_ptr<logFileWriter>> New(
      std::string path, Options opts, qb::runtime::Clock& clock = qb::runtime::SystemClock());
  ~logFileWriter() override;

  // Write checks the file (gone or replaced: reopen; too large: rotate) and
  // appends the bytes with one write. When no file is open and the path
  // cannot be opened, the bytes are lost and the open error returned; the
  // next write tries again. So they are when the path cannot be opened and
  // the file the log stays in is full (above): the error is the open error
  // followed by "; the file the log stays in is full", with its code. A line that fits only in part (a full disk) is
  // taken back whole and its write error returned, so that the next line
  // starts a line of its own.
  qb::runtime::Result<size_t> Write(std::string_view bytes) override;
  std::vector<std::string> TakeWarnings() override;
  // Close closes the file; a later Write opens it again.
  qb::runtime::Status Close();

 private:
  struct BackupInfo;
  logFileWriter(std::string path, Options opts, qb::runtime::Clock& clock);
  static std::vector<BackupInfo> ListBackups(int dir, const std::string& base);
  qb::runtime::Status Check(size_t n);
  qb::runtime::Status Reopen();
  qb::runtime::Status Stay(const qb::runtime::Error& refused, size_t n);
  bool Fits(int64_t size, size_t n) const;
  void Rotate();

  std::string path_;
  std::string dir_;  // the log's directory; empty for the working directory
  Options opts_;
  qb::runtime::Clock& clock_;
  int fd_ = -1;
  std::unique_ptr<BackupInfo> last_backup_;
  // Stuck is where the log is while its name cannot be opened; a reopen that
  // works ends it.
  enum class Stuck : uint8_t {
    kNo,
    kStaying,  // in the file it was in; warned of once
    kFull,     // that file reached the limit: every line is refused, so
               // that the loss is one run, told once and counted once
  };
  Stuck stuck_ = Stuck::kNo;
  std::vector<std::string> warnings_;
};

}  // namespace qb::log::logfile
