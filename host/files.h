// The files every host makes: output that appears only when complete,
// inputs copied to a file for the module (which opens files by name and
// seeks in them), and temporaries that live only as long as a load or save.
// Nothing here installs a signal handler, so a library inside another
// program can use it; a program that wants its named temporaries removed on
// a signal calls prepareOutputFiles() and, from its handler,
// removeNamedTemporaries().
#ifndef PSDHOST_FILES_H
#define PSDHOST_FILES_H

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace psdhost {

// An output file written as a temporary file next to its target and moved
// onto the target by commit(), once it is on disk (fsync of the file, and of
// the folder after the rename). The target's folder is opened once, by
// create(); the look at the name, the temporary file, its link, the rename,
// the sweep and the sync are all relative to that descriptor, so a folder of
// the path swapped meanwhile redirects none of them. A regular file at the
// target's name, or a symbolic link to one, is only ever replaced by that
// rename, never opened for writing; so is a symbolic link that belongs to
// another user than the running one and root, whatever it points to. When
// the target is standard output ("-"), or an existing name (a device, or a
// link of this user or of root) that opens (without truncating, without
// blocking on a pipe that has no reader) as a device, pipe or socket, the
// temporary file lies in the temporary directory and commit() copies it
// into what create() opened. Until then nothing is written under the
// target's name.
//
// Where the file system allows, the temporary file has no name (O_TMPFILE,
// reached by path() through /proc/self/fd), so no way of ending the process
// leaves it behind; commit() links it to a fresh unique name beside the
// target and renames that onto the target. Elsewhere (or with
// PSDTOOL_NAMED_TEMPORARIES set) it is named ".<target>.psdtool-<pid>-XXXXXX",
// removed when never committed (also on a signal, where the program's
// handler calls removeNamedTemporaries()). Every
// temporary file is flock-locked while its run lives; the first temporary
// file a run makes in a folder removes the named ones there, of any name,
// that no run holds locked (left by SIGKILL): each folder is read once per
// run, not once per file. An empty target, one ending in '/' and a
// directory are refused by create().
class PendingOutput {
 public:
  explicit PendingOutput(std::string target);
  ~PendingOutput();
  PendingOutput(const PendingOutput&) = delete;
  PendingOutput& operator=(const PendingOutput&) = delete;

  // Creates the temporary file. false with *error (strerror) on failure.
  bool create(std::string* error);
  // The temporary file's path, for a writer that opens files by name.
  const std::string& path() const { return tempPath_; }
  // The folder the temporary file lies in, and its descriptor (open from
  // create() on), for other files made beside the output.
  const std::filesystem::path& folder() const { return dir_; }
  int folderDescriptor() const { return folderFd_; }
  // Whether the target is written into (standard output, a device, a pipe),
  // the temporary file then lying in the temporary directory. Set by
  // create() before it makes the temporary file, so that a failure to make
  // it can be said of the temporary directory.
  bool direct() const { return direct_; }
  // The temporary file as a stream, opened on first use.
  std::FILE* stream();
  // Closes the stream if open, gives the file the mode a new file would get
  // (or the target's, when it is this user's regular file) and moves it onto
  // the target (copies it into standard output, the device or the pipe).
  // false with *error on failure.
  bool commit(std::string* error);
  // After a failed commit(): the target is the complete new file, but the
  // folder's fsync failed, so the rename may not be on disk yet.
  bool renamedNotSynced() const { return renamedNotSynced_; }

 private:
  // What an existing name in targetFolder is (create() looks once): a
  // device, pipe or socket, or a link of this user or root to one, is
  // opened to be written into (directFd_); anything else is left for the
  // rename to replace. false with *error for a directory, a pipe without a
  // reader or an open that fails.
  bool lookAtExistingTarget(int targetFolder, std::string* error);
  void discard();
  std::string target_;
  std::string name_;           // the target's name in its folder
  std::filesystem::path dir_;  // where the temporary file lies
  int folderFd_ = -1;          // that folder, opened once by create()
  std::string tempPath_;       // how a writer that opens files by name reaches it
  std::string tempName_;       // its name in the folder; empty while unnamed (O_TMPFILE)
  int fd_ = -1;                // the temporary file, open until commit() or discard()
  std::FILE* stream_ = nullptr;
  bool committed_ = false;
  bool direct_ = false;  // written into the target (standard output, a device, a pipe)
  int directFd_ = -1;    // the target written into: standard output or opened by create()
  bool ownsDirect_ = false;
  bool renamedNotSynced_ = false;
};

// A file for the length of one load or save, with a name by which a reader
// or writer that opens files by name (the module) reaches it: unnamed
// (O_TMPFILE, reached as /proc/self/fd/N) where the system allows, else
// named ".<purpose>.psdtool-<pid>-XXXXXX" in its folder (opened once; the
// stale ones that killed runs left there are removed first, once per run)
// and removed by the destructor.
class TemporaryFile {
 public:
  TemporaryFile() = default;
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // Creates the file in dir. false with *error (strerror) on failure.
  bool create(const std::filesystem::path& dir, const std::string& purpose, std::string* error);
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  int folder_ = -1;   // the folder, opened once
  std::string name_;  // the file's name there; empty when unnamed
  std::string path_;
  int fd_ = -1;
};

// The most of an input that InputCopy copies: the module's file positions
// are 32-bit, so it reads nothing past 2 GiB of any file.
inline constexpr int64_t kInputCopyLimit = int64_t(1) << 31;

// An input that the module, which opens files by name and seeks in them,
// cannot read where it is: standard input ("-"), or a name that is no
// regular file (a named pipe, /dev/fd/N of a shell's <(...), a terminal, a
// socket). Saved to a temporary file in $TMPDIR (else /tmp), unnamed or
// named as PendingOutput's, removed again by the destructor. The copy of an
// input that does not begin with the PSD signature ends after the header's
// 26 bytes (from which the module refuses it), and an input that goes on past
// kInputCopyLimit is refused (tooLarge()), so an endless device (/dev/zero)
// or pipe never fills the disk.
class InputCopy {
 public:
  enum class Extent {
    kWhole,        // all of the input
    kDescription,  // a PSD file's bytes before the image data, no more
  };
  InputCopy() = default;
  InputCopy(const InputCopy&) = delete;
  InputCopy& operator=(const InputCopy&) = delete;

  // Whether file must be copied to be read: "-", or an existing name that
  // is neither a regular file nor a directory.
  static bool needed(const std::string& file);

  // Opens file ("-": standard input) and copies it. With kDescription, the
  // copy ends after the header, the colour-mode data, the image resources,
  // the layer and mask section (its tagged blocks included) and the
  // compression word, or after the header when it does not begin a PSD
  // file: what describing the file needs. false with *error (strerror) on
  // failure; writeFailed() then tells whether the copy could not be written
  // (a full disk) rather than the input read, tooLarge() whether the input
  // went on past limit bytes (the copy then ends there; *error is the
  // message of kHostInputTooLarge). limit is kInputCopyLimit but in tests.
  bool create(const std::string& file, Extent extent, std::string* error,
              int64_t limit = kInputCopyLimit);
  // The same for the descriptor in, read from where it stands and left
  // open: for a host that has the input open already (the gdk-pixbuf
  // loader's device, rewound to its start).
  bool create(int in, Extent extent, std::string* error, int64_t limit = kInputCopyLimit);
  bool writeFailed() const { return writeFailed_; }
  bool tooLarge() const { return tooLarge_; }
  // The copy, for a reader that opens files by name.
  const std::string& path() const { return file_.path(); }
  // The folder the copy lies in.
  std::string folder() const;

 private:
  TemporaryFile file_;
  bool writeFailed_ = false;
  bool tooLarge_ = false;
};

// A file with no name in a folder, for data that lives only as long as the
// run: O_TMPFILE where possible, else a named file removed at once.
class ScratchFile {
 public:
  ScratchFile() = default;
  ~ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  // Creates it in the folder open at folder (whose path is dir), relative
  // to that descriptor. false with *error (strerror) on failure.
  bool create(int folder, const std::filesystem::path& dir, std::string* error);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A file with no name in any folder, for data that lives as long as its
// descriptor (an input copied for the module, a file the module writes
// that goes on to a stream): memfd_create where the system has it, else
// O_TMPFILE in the temporary folder; never a named file, not even for a
// moment. The descriptor (close-on-exec) is the caller's to close;
// reopenablePath() gives the name the module opens it by. -1 with errno
// when the system makes no such file.
int makeUnnamedFile();
// The same with the memory file made by memoryFile (memfd_create's
// arguments, -1 with errno on failure) instead of the system's call: for
// tests, which stand in one that fails as a system without memfd_create
// does (ENOSYS, EINVAL) to take the O_TMPFILE road, or any other way to see
// that the failure is returned as it is.
using MemoryFileCall = int (*)(const char* name, unsigned flags);
int makeUnnamedFile(MemoryFileCall memoryFile);

// Whether in and out name the same regular file (same device and inode);
// "-" is standard input for in and standard output for out. false when
// either does not exist.
bool sameFile(const std::string& in, const std::string& out);

// The folder for temporary files: $TMPDIR, else /tmp.
std::string temporaryFolder();

// The name by which the regular file open at fd can be opened again
// (/proc/self/fd/N, checked to reach the same file); empty when fd is no
// regular file or that name does not reach it.
std::string reopenablePath(int fd);

// For a program that removes its named temporary files when a signal ends
// it: reads the umask once (new files' mode, which must not be read while
// other threads create files) and keeps a table of the named temporaries
// that exist, for up to conversions conversions at once, each in its own
// thread. Called once, before the first temporary file; without it no table
// is kept (a library inside another program installs no handler).
void prepareOutputFiles(int conversions = 1);

// Removes every named temporary file in that table, relative to its
// folder's descriptor (unlinkat). Async-signal-safe: for a signal handler,
// which then lets the signal end the process.
void removeNamedTemporaries();

}  // namespace psdhost

#endif  // PSDHOST_FILES_H
