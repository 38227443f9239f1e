#pragma once
// Hidden temporary copies that a cross-device move leaves behind when its process is killed
// mid-copy. A move names them `.kavro-<pid>-<n>.tmp` beside the target; one whose process is no
// longer a running Kavro can never be finished and only takes up space.
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::util {

// The process id in a temporary copy's name; absent for any other name.
std::optional<pid_t> temporary_copy_owner(std::string_view name);

// Whether `pid` is this process or a running process whose command name begins with "kavro".
bool is_running_kavro(pid_t pid);

// Removes, directly inside `folder`, every regular file named like a temporary copy whose
// owner is not a running Kavro. Symbolic links and folders of that name are left alone.
// Answers the number of copies removed; a folder that cannot be listed removes nothing.
std::size_t remove_stale_temporary_copies(const std::string& folder);

// The same sweep before a cross-device copy to `name` in the open folder `folder` (AT_FDCWD:
// `name` is a path): the folder the copy is made in is swept, unless this process swept it in
// the last minute, so a batch of copies into one large folder lists it once.
// Folders are remembered by device and inode, which a new folder may reuse.
void sweep_before_copy(int folder, std::string_view name);

#ifdef KAVRO_TEST_HOOKS
// Forgets which folders were swept, so the next copy into any folder sweeps it.
void forget_swept_folders_for_tests();
#endif

}  // namespace kavro::util
