#pragma once
// Runs a piece of a test as an ordinary user, where file permissions really apply: the suites
// run as root in CI, and root is never refused by a mode. The piece runs in a forked child that
// (when we are root) drops to nobody (65534); its answer comes back as text through a pipe.
#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kavro::testing {

inline constexpr uid_t kNobody = 65534;

// A folder that the unprivileged user can reach: the test roots below /tmp are private to
// root, so this one lies directly in /tmp, is owned by that user and is removed with its
// content when the object goes away.
class SharedScratch {
 public:
  SharedScratch() {
    std::string pattern = "/tmp/kavro-unprivileged-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    ::chmod(path_.c_str(), 0755);
    if (::geteuid() == 0) (void)::chown(path_.c_str(), kNobody, kNobody);
  }
  ~SharedScratch() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  SharedScratch(const SharedScratch&) = delete;
  SharedScratch& operator=(const SharedScratch&) = delete;
  const std::string& path() const { return path_; }
  std::string path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Gives `paths` to the unprivileged user (when we are root), so they are that user's own files.
inline void hand_over(const std::vector<std::string>& paths) {
  if (::geteuid() != 0) return;
  for (const auto& path : paths) (void)::lchown(path.c_str(), kNobody, kNobody);
}

// Runs `body` in a child as the unprivileged user and answers what it returned, or a text
// starting with "child:" when the child could not drop its privileges or did not finish.
inline std::string run_unprivileged(const std::function<std::string()>& body) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return "child: no pipe";
  const pid_t pid = ::fork();
  if (pid < 0) return "child: no fork";
  if (pid == 0) {
    ::close(pipe_ends[0]);
    std::string answer;
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      answer = "child: cannot drop privileges";
    } else {
      answer = body();
    }
    size_t written = 0;
    while (written < answer.size()) {
      const ssize_t n = ::write(pipe_ends[1], answer.data() + written, answer.size() - written);
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  std::string answer;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(pipe_ends[0], buffer, sizeof buffer);
    if (got <= 0) break;
    answer.append(buffer, static_cast<size_t>(got));
  }
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return "child: ended abnormally";
  return answer;
}

}  // namespace kavro::testing
