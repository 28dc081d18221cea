#pragma once
// Files and directories the agent opens by name: its log file and the log's
// backups, the query log and the instance lock. Any of them may sit in a
// directory that others can write to as well (a sticky /tmp, a lock
// directory that another user made first), so a name planted there must not
// redirect the agent's writes elsewhere, hand it a file that another user can
// read, or hold its start-up up.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "runtime/result.h"
#include "runtime/text.h"

namespace qb::runtime {

// Access is what the agent does with a file it opens by name.
enum class Access : uint8_t {
  kAppend,  // writes at its end
  kRead,    // only holds it open (the instance lock)
};

// FileKinds says what an existing name may be for OpenFile to use it.
enum class FileKinds : uint8_t {
  kRegular,          // a regular file only
  kRegularOrStream,  // also a FIFO or a character device (/dev/null, /dev/stdout)
};

// OpenOptions say how OpenFile opens a name.
struct OpenOptions {
  Access access = Access::kAppend;
  FileKinds kinds = FileKinds::kRegular;
  mode_t mode = 0640;  // of a file made anew, before the umask
};

// OthersCanWrite tells, from a directory's status, whether a user other than
// root and the agent's own (the effective uid) may change its entries: the
// directory is writable by its group or by others, or another user owns it.
bool OthersCanWrite(const struct stat& dir);

// OwnedByAgent tells whether root or the agent's own user owns the file.
bool OwnedByAgent(const struct stat& file);

// OpenFile opens `path`, making a regular file with `mode` when the name is
// free, and gives the descriptor (close on exec, blocking). Every name on the
// way is judged by the directory that holds it, whatever the kernel's own
// protections: in a directory that only root or the agent's user can write,
// the name is taken as the operator set it and a symbolic link there is
// followed, its target judged in turn by the directory that holds it. Where
// others can write (OthersCanWrite), a symbolic link is followed only when
// root or the agent's user owns it and it has no other name, read through
// the descriptor whose owner was judged; an existing file is used only when
// root or the agent's user owns it and it has no other name. Either way the
// file must be one of `kinds`; a FIFO cannot hold the open up. Each
// directory's status and the file's are read from the descriptors opened,
// so that nothing can change between the check and the use. A refusal has
// the code kRefusedFile and reads "open <path>: " and one of
//   "is a symbolic link in a directory others can write"
//   "is owned by uid <n> in a directory others can write"
//   "has <n> links in a directory others can write"
//   "not a regular file"
//   "not a regular file, FIFO or character device"
// with the name in front ("<name> is a symbolic link ...") when it is not
// the path's own final name: a directory on the way, or the name that a
// followed link leads to. Other failures read "open <path>: <the system's
// error>"; links that go round give the system's ELOOP text. A name that
// leads to one of the process's own descriptors (/dev/stdout, /dev/fd/N) is
// opened as the kernel opens it.
Result<int> OpenFile(const std::string& path, const OpenOptions& opts);

// NoteStartingDescriptors notes the descriptors that the process was given
// across exec, which OpenFileOrDescriptor takes as the process's own: those
// open now that are not close-on-exec. It is called first thing in main,
// before the process opens any descriptor of its own.
void NoteStartingDescriptors();

// Opened is a descriptor that OpenFileOrDescriptor gives.
struct Opened {
  int fd = -1;
  bool duplicate = false;  // of one of the descriptors the process started with
};

// OpenFileOrDescriptor is OpenFile, but a name that the walk finds to be
// one of the process's own descriptors (in the kernel's directory of them,
// /proc/self/fd or /proc/thread-self/fd, however the name reaches it:
// /dev/stdout, /dev//stdout, /dev/fd/N, /proc/<pid>/fd/N, a link of the
// operator's) gives a duplicate of that descriptor (close on exec), whatever
// it is, when it is one that NoteStartingDescriptors noted. Any other
// descriptor there is refused with kRefusedFile and
// "is not a descriptor the agent was started with".
Result<Opened> OpenFileOrDescriptor(const std::string& path, const OpenOptions& opts);

// AppendRecords writes `bytes`, whole records ending at the offsets `ends`
// (ascending), to the end of the regular file open as `fd`. A write that
// fails part way (a disk that fills up) leaves the file cut back to the end
// of the last whole record written, so that no part of a record stays there
// to run into the next one written. It gives the leading bytes that stayed,
// whole records only, and the write error; a failed cut-back leaves the cut
// record as it is.
Written AppendRecords(int fd, std::string_view bytes, std::span<const size_t> ends);

// OpenDirOf gives a descriptor (O_PATH, close on exec: for the *at calls) of
// the directory that holds `path`'s own final name, reached by OpenFile's
// rule; the final name itself is not looked up. Its errors read as
// OpenFile's.
Result<int> OpenDirOf(const std::string& path);

// MakeDirs makes `dir` and every missing parent with mode 0755 (before the
// umask); a directory that is there already is fine. The names on the way
// are judged as OpenFile judges them: a symbolic link that the rule does not
// follow is refused with kRefusedFile and the text "<name> is a symbolic
// link in a directory others can write" (or "<name> has <n> links ...").
// Other errors are the system's text.
Status MakeDirs(const std::string& dir);

}  // namespace qb::runtime
