#pragma once
// The folders the program never organizes on its own choosing: "/", the home folder, every
// folder that holds it and the temporary folders other programs share ($TMPDIR, /tmp, /var/tmp,
// /dev/shm). Their files belong to the user as a whole or to other programs, so sweeping them
// would scatter what those rely on.
//
// A folder the user stored is theirs, whatever it is (even /tmp); but a stored folder that a
// symbolic link made since then leads into one of these folders is not what the user chose: it
// is refused every time it is about to be watched, listed or scanned.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace kavro::util {

struct FolderId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FolderId&) const = default;
};

class UnsafeFolders {
 public:
  // The folders as the environment ($HOME, else the password entry; $TMPDIR) and the disk name
  // them now.
  static UnsafeFolders current();

  // Why `folder` must not be organized on the program's own choosing, or nothing when it may:
  // "the root folder", "the home folder", "the temporary folder" or "a folder that holds the
  // home folder". Judged by where the folder is (links resolved, compared by device and inode
  // when it exists) and, for a folder not created yet, by where it will be (its longest existing
  // ancestor resolved, the rest of the path applied to it). A relative path is taken against the
  // working folder.
  std::optional<std::string> reason(const std::string& folder) const;

  // The refusal of a stored folder, or nothing: refused when the existing folder it leads to is
  // one of the unsafe ones (by device and inode), the way there passes through a symbolic link,
  // and its text, read without following links, does not name that folder itself. `opened` is
  // the identity of the folder as the caller opened or watched it; when absent it is looked up.
  // The text: "Refusing to organize {stored}: through a symbolic link it is {reason}
  // ({where})".
  std::optional<std::string> stored_folder_refusal(const std::string& stored,
                                                   std::optional<FolderId> opened = {}) const;

  // True when `id` is one of the unsafe folders: a quick test before the full one.
  bool is_unsafe(FolderId id) const;

 private:
  struct Entry {
    std::string reason;
    std::string spelling;  // as the environment or the system names it, made absolute
    std::string resolved;  // links resolved
    std::optional<FolderId> id;
  };
  std::vector<Entry> entries_;
};

// The refusal of a stored folder against the unsafe folders of this moment.
std::optional<std::string> stored_folder_refusal(const std::string& stored);

// The identity of the folder at `path`, following links; absent when it is not a folder.
std::optional<FolderId> folder_id(const std::string& path);

}  // namespace kavro::util
