// Replaces a file's content, for every writer of the tool.
//
// The promise: the bytes written become the whole content of the file the
// writer's own open of the path reaches (kInPlace: where links lead, seen by
// every name it has) or of a new file that takes the name (kRename: a link
// there is replaced), with the old file's owner, group, whole mode, ACL,
// extended attributes and inode flags, with or without /proc. A failure, or
// any signal but SIGKILL, leaves the old content or the new, whole, and no
// name that was not there before (but a fixed copy the writer asks for).
// Metadata: kKeep carries the old file's; kForceMode gives exactly `mode`;
// kNew (with kRename) makes new output of whoever runs the tool, exactly
// `mode`. A renaming writer that can neither carry all the old file has nor
// write the old file itself makes a new file that carries what it can.
//
// Where the content goes: a new file, unless the old file itself is
// written: by an in-place writer where a new file can't stand for every
// name it has (a second name, a mount over it, no real name found) or
// can't be made or put in place (ENOSPC, EDQUOT, EACCES, EPERM, EROFS,
// EMLINK, EOPNOTSUPP, EBUSY); by either writer where no new file can carry
// all the old one has. A new file is synced, takes the name (linked, or
// renamed over the old one), and the directory is synced. Runs take turns:
// that directory's lock (dir_lock.h) is held from open() to the end.
//
// Under SIGKILL or a crash a new file's replacement still leaves old or
// new, whole; a temporary name (".tavrik-" and six letters or digits) may
// stay, until a later run locks the directory, if it is one of the
// product's own. No writer writes at a name of that form: open() refuses it
// with EINVAL, at the path or where its links lead, before it locks or
// removes anything. A rewrite in place killed between its first and last
// changed byte can hold new bytes before old ones, at the old length or the
// new: a longer content's tail goes beyond the old end first, so the old
// head can stand before the new tail at the new length; its mode may not
// be given yet (rewrite_in_place.h).
//
// Calling order: FileReplacer r(path, placement[, fixed copy path]);
// r.open(&err, mode[, metadata]); [r.keepBackup(backup, &err)];
// r.write(...) as often as needed, or, for kNew, r.takeFile(path) once;
// r.commit(&err). Failures give false with the system's error text in *err;
// without a commit nothing changes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

#include "setup/fs/dir_lock.h"
#include "setup/fs/new_copy.h"
#include "setup/fs/writer_open.h"

class FileReplacer {
 public:
  enum class Placement { kInPlace, kRename };
  enum class Metadata { kKeep, kForceMode, kNew };

  FileReplacer(std::string path, Placement placement, std::string fixed_copy = {});
  FileReplacer(const FileReplacer&) = delete;
  FileReplacer& operator=(const FileReplacer&) = delete;
  ~FileReplacer();

  // `mode`: with kKeep a new file's, reduced as creat(2) reduces it; with
  // kForceMode and kNew the mode given exactly (their callers take off the
  // creation mask themselves).
  bool open(std::string* err, mode_t mode = 0666, Metadata metadata = Metadata::kKeep);
  // The old file stays under `backup`, a name beside the path's that ends
  // in a suffix of the caller's (so never of the temporary form).
  bool keepBackup(const std::string& backup, std::string* err);
  // Not for kNew (EINVAL).
  bool write(const void* data, std::size_t length, std::string* err);
  bool write(const std::string& text, std::string* err) { return write(text.data(), text.size(), err); }
  // kNew only, as all the output: the whole file at `source`, which the
  // caller gives up. It is itself renamed into place from another directory
  // of the same file system, copied from another one.
  bool takeFile(const std::string& source, std::string* err);
  bool commit(std::string* err);
  // After a failure, the fixed copy stays as far as it was written.
  void keepFixedCopy() { fixed_.keep(); }
  // For traces: the old file's descriptor, or where nothing stood, its
  // directory's (the new file is made at commit).
  int descriptor() const { return old_.fd ? old_.fd.get() : dir_.get(); }

 private:
  enum class Way { kCopy, kInPlace, kPartialCopy, kFail };
  Way decide(int copyError = 0);
  bool copyCarries();
  bool backUpByCopy(int dir, const std::string& name, std::string* err);
  bool placeCopy(std::string* err);
  std::optional<mode_t> forcedMode() const;

  std::string path_;
  Placement placement_;
  std::string fixed_name_;  // the fixed copy's name beside the path's, or empty
  Metadata metadata_ = Metadata::kKeep;
  mode_t mode_ = 0666;
  bool opened_ = false;
  bool committed_ = false;
  int error_ = 0;  // of a failed write: commit refuses

  HeldDirLock lock_;       // the path's directory
  HeldDirLock placeLock_;  // where the new file takes its name, if elsewhere
  HeldDirLock backupLock_;
  OpenedTarget old_;       // the file the writer's open reached, if any
  UniqueFd dir_;           // where the new file takes its name
  std::string name_;
  Way way_ = Way::kCopy;
  NewCopy fixed_;          // the fixed copy, filled as the writer writes
  NewCopy output_;         // new output, filled as it comes
  std::string content_;    // everything else waits for the commit
};
