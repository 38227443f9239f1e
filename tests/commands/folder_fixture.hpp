#pragma once
// A command fixture that also reads back the watcher's state: watched folders, waiting and
// queued files, and adds folders through the command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/command_fixture.hpp"
#include "commands/commands.hpp"

namespace kavro::testing {

class FolderCommandTest : public CommandTest {
 protected:
  std::vector<db::WatchedFolder> folders() { return db::get_watched_folders().value(); }

  std::vector<std::string> watched() {
    std::lock_guard lock(state_->watcher->mutex);
    return state_->watcher->watcher.watched_folders();
  }
  std::vector<std::string> waiting() {
    std::lock_guard lock(state_->watcher->mutex);
    return state_->watcher->watcher.waiting_files();
  }
  std::vector<std::string> queued() {
    std::lock_guard lock(state_->watcher->mutex);
    std::vector<std::string> paths;
    for (const auto& file : state_->watcher->watcher.pending_files()) paths.push_back(file.path);
    return paths;
  }
  int64_t add(const std::string& path, const std::string& mode) {
    auto id = commands::add_folder_cmd(handle_, state_.get(), path, mode);
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error());
    return id.value_or(-1);
  }
};

}  // namespace kavro::testing
