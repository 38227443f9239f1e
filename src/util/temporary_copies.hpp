#pragma once
// Hidden temporary copies that a cross-device move leaves behind when its process is killed
// mid-copy. A move names them `.kavro-<tie>-<n>.tmp` beside the target. While a logged move
// runs, its tie names its marked row ("<row id>-<key>", see `CopyTie`), so the start-up can tell
// a copy of its own unfinished move from anything else of a like name; any other temporary file
// (a whole-file write, a move without a row) carries the process id and is never swept. A file
// whose name the program cannot tie to one of its own unfinished moves stays where it is: it may
// be a user's file that only looks like a copy.
//
// A move that removes its source after the copy (or the link) first parks it beside itself as
// `.kavro-<tie>-<n>.parked`, with the same tie, so that the start-up can settle what a killed
// move left parked together with its row. Parked entries are never swept: one may be the user's
// only copy of a file.
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::util {

// While it lives, the temporary copies this thread makes carry `tie` in their names. Ties nest:
// the previous one is back when this one goes. A remembered tie of an unfinished move (see
// `remember_unfinished_ties`) that is taken up again is forgotten: its copies are live ones now.
class CopyTie {
 public:
  explicit CopyTie(std::string tie);
  ~CopyTie();
  CopyTie(const CopyTie&) = delete;
  CopyTie& operator=(const CopyTie&) = delete;

 private:
  std::string previous_;
};

// The tie of the copies this thread makes now; empty when none.
const std::string& current_copy_tie();

// The tie in a temporary copy's name: "<digits>-<key>" of `.kavro-<digits>-<key>-<n>.tmp`, where
// the key is "u" or "m" followed by digits. Absent for any other name, the untied
// `.kavro-<pid>-<n>.tmp` included.
std::optional<std::string> copy_tie_of(std::string_view name);

// The tie in a parked entry's name: "<digits>-<key>" of `.kavro-<digits>-<key>-<n>.parked`, as
// `copy_tie_of` reads it. Absent for the untied `.kavro-<pid>-<n>.parked` of a move without a row.
std::optional<std::string> parked_tie_of(std::string_view name);

// The suffix of a parked entry's name.
inline constexpr std::string_view kParkedSuffix = ".parked";

// The names of the entries directly inside `folder` parked under one of `ties`, by tie, whatever
// they are (a parked symbolic link is a link of the user's). Nothing is removed. errno when the
// folder cannot be listed (ENOENT: there is no such folder, so nothing is parked there).
std::expected<std::map<std::string, std::vector<std::string>>, int> find_parked(
    const std::string& folder, const std::set<std::string>& ties);

// Whether `pid` is this process or a running process whose command name begins with "kavro".
bool is_running_kavro(pid_t pid);

// Removes, directly inside `folder`, every regular file whose name carries one of `ties`.
// Symbolic links and folders of such a name are left alone. Answers the number of copies
// removed; a folder that cannot be listed removes nothing.
std::size_t remove_tied_copies(const std::string& folder, const std::set<std::string>& ties);

// Remembers the ties of unfinished moves that the start-up found (their process ended), so that
// a copy of them in a folder the start could not reach (a disk plugged in later) is removed
// when a later copy goes into that folder.
void remember_unfinished_ties(const std::set<std::string>& ties);

// The sweep before a cross-device copy to `name` in the open folder `folder` (AT_FDCWD: `name`
// is a path): removes the copies of remembered unfinished moves in the folder the copy is made
// in, unless this process swept it in the last minute, so a batch of copies into one large
// folder lists it once. Nothing remembered, nothing listed. Folders are remembered by device and
// inode, which a new folder may reuse.
void sweep_before_copy(int folder, std::string_view name);

#ifdef KAVRO_TEST_HOOKS
// Forgets which folders were swept and the remembered ties.
void forget_swept_folders_for_tests();
#endif

}  // namespace kavro::util
