#pragma once
// Files and directories the agent writes to. Its log file, the log's backups
// and the query log may sit in a directory that others can write to as well,
// so a name planted there must not redirect the agent's writes elsewhere.

#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>

#include "runtime/result.h"
#include "runtime/text.h"

namespace qb::runtime {

// OpenAppend opens `path` for writing at its end, making it with `mode`
// (before the umask) when missing, and gives the descriptor (close on exec).
// Only a regular file is opened: a final symbolic link, dangling or not, is
// refused with "open <path>: is a symbolic link" and anything else that is
// not a regular file (a device, a FIFO, a directory) with "open <path>: not a
// regular file", both with the code kRefusedFile; a FIFO planted at the path
// cannot hold the open up. Other failures read "open <path>: <the error>".
Result<int> OpenAppend(const std::string& path, mode_t mode);

// AppendRecords writes `bytes`, whole records ending at the offsets `ends`
// (ascending), to the end of the regular file open as `fd`. A write that
// fails part way (a disk that fills up) leaves the file cut back to the end
// of the last whole record written, so that no part of a record stays there
// to run into the next one written. It gives the leading bytes that stayed,
// whole records only, and the write error; a failed cut-back leaves the cut
// record as it is.
Written AppendRecords(int fd, std::string_view bytes, std::span<const size_t> ends);

// MakeDirs makes `dir` and every missing parent with mode 0755 (before the
// umask); a directory that is there already is fine. The error is the
// system's text.
Status MakeDirs(const std::string& dir);

}  // namespace qb::runtime
