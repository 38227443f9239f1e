/*
 * Owns one uniquely named directory for the lifetime of an object and offers small file helpers on
 * names relative to it. The constructors create it with mkdtemp; a failure leaves the path empty,
 * so ok() has to be checked before the other methods are used. The destructor deletes the whole
 * tree.
 */
#pragma once
// A fresh folder per test under $KAVRO_TEST_ROOT (set by the isolated wrapper) or the system
// temporary folder, removed with everything in it when the test ends.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kavro::testing {

class TestFolder {
 public:
  TestFolder() {
    const char* root = std::getenv("KAVRO_TEST_ROOT");
    // An unset and an empty variable both fall back to /tmp.
    std::string pattern =
        std::string(root != nullptr && *root != '\0' ? root : "/tmp") + "/engine-XXXXXX";
    // mkdtemp replaces the six X characters in place, so pattern holds the real name only after it
    // succeeds.
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  explicit TestFolder(const std::string& parent) {
    std::string pattern = parent + "/engine-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TestFolder() {
    std::error_code ignored;
    // The error_code overload reports a failed removal there instead of throwing out of the
    // destructor.
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  // Two copies would share one folder, and the first to be destroyed would delete it under the
  // other.
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string path(const std::string& name) const { return path_ + "/" + name; }

  void write(const std::string& name, const std::string& content) const {
    const std::string full = path(name);
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    // The temporary stream is closed at the end of the statement, so the content can be read as
    // soon as write returns.
    std::ofstream(full, std::ios::binary) << content;
  }
  void make_folder(const std::string& name) const {
    std::filesystem::create_directories(path(name));
  }
  std::string read(const std::string& name) const { return read_file(path(name)); }
  bool exists(const std::string& name) const {
    struct stat status {};
    // lstat looks at the entry itself, so a symlink whose target is gone still exists here.
    return ::lstat(path(name).c_str(), &status) == 0;
  }
  // Names directly inside `sub` (the folder itself when empty), sorted.
  std::vector<std::string> list(const std::string& sub = "") const {
    std::vector<std::string> names;
    const std::string folder = sub.empty() ? path_ : path(sub);
    if (DIR* directory = ::opendir(folder.c_str())) {
      while (const dirent* entry = ::readdir(directory)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      ::closedir(directory);
    }
    // readdir promises no order; sorting lets tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
  }

  static std::string read_file(const std::string& full) {
    std::ifstream in(full, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

 private:
  std::string path_;
};

}  // namespace kavro::testing
