// Folder modes as the watcher reads them: what a manual folder reports (and what it never
// reports), reports repeated by a new watch set-up, mode texts other than "manual" and "paused",
// the tooltip for an empty waiting set, and the pending-folder slot across two batches.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "watcher/engine_fixture.hpp"
#include "watcher/folder_watcher.hpp"

namespace kavro::watcher {
namespace {

using namespace std::chrono_literals;
using testing::EngineFixture;

// A made-up instant for events and passes, so these tests control time instead of waiting for it.
const MonoInstant kT0 = MonoInstant{} + 2000h;

class FolderModes : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // The slot is shared with the watcher, so a test can read what a pass leaves in it.
    watcher_ = FolderWatcher::create(make_recent_moves(), slot_);
  }
  void TearDown() override {
    // The watcher ends before the base class closes the database and deletes the folders.
    watcher_.reset();
    EngineFixture::TearDown();
  }

  // Builds the binding a folder's watch handler gets, so a test can hand events to on_folder_event
  // directly, without a real inotify watch.
  FolderBinding bound(const std::string& folder, bool manual) {
    FolderBinding binding = watcher_->binding(folder, manual);
    binding.app = &app_;
    return binding;
  }
  // Counts the "file-detected" events for one file. The quotes on both sides of the name keep
  // "a.pdf" from matching "data.pdf".
  std::size_t detected(const std::string& file) {
    std::size_t count = 0;
    for (const auto& e : app_.events()) {
      count += e.name == "file-detected" &&
               e.payload.find("\"file\":\"" + file + "\"") != std::string::npos;
    }
    return count;
  }
  // Sorted, so that comparisons don't depend on the order of the queue.
  std::vector<std::string> queued() {
    std::vector<std::string> paths;
    for (const auto& file : watcher_->pending_files()) paths.push_back(file.path);
    std::sort(paths.begin(), paths.end());
    return paths;
  }
  // Runs one processing pass in the calling thread as if the time were `now`; the tests compare
  // its result with the number of files due.
  int pass(MonoInstant now) { return process_pass(app_, watcher_->processing_shared(), now); }

  SharedPendingOpenFolder slot_ = make_pending_open_folder();
  std::unique_ptr<FolderWatcher> watcher_;
};

TEST_F(FolderModes, HiddenTemporaryAndIgnoredNamesAreNeverReportedAsWaiting) {
  std::string folder = add_folder("manual", "manual");
  // One exact name and one wildcard pattern, to cover both forms.
  write_file(folder + "/.kavroignore", "secret.txt\ndraft-*\n");
  // Mixes hidden names, unfinished downloads, system and temporary files, and names matched by the
  // ignore file. The ignore file itself has to stay quiet too.
  const char* quiet[] = {".hidden", "movie.mkv.part", "setup.crdownload", "Thumbs.db",
                         "secret.txt", "draft-1.txt", "scratch.tmp",
                         ".kavroignore"};
  for (const char* name : quiet) write_file(folder + "/" + name);
  write_file(folder + "/report.txt");

  // Through events of the folder's watch handler...
  auto binding = bound(folder, true);
  for (const char* name : quiet) {
    on_folder_event(binding, WatchEvent{{folder + "/" + name}, false, kT0});
  }
  EXPECT_TRUE(app_.events().empty());
  EXPECT_TRUE(app_.tooltips().empty());
  EXPECT_TRUE(watcher_->waiting_files().empty());

  // ...and through the listing of a watch set-up: only the plain file waits.
  ASSERT_TRUE(watcher_->watch_folders(app_));
  EXPECT_EQ(watcher_->waiting_files(), std::vector<std::string>{folder + "/report.txt"});
  auto events = app_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, R"({"file":"report.txt","folder":")" + folder + R"("})");
  EXPECT_EQ(app_.tooltips(), std::vector<std::string>{"Kavro – 1 file waiting"});
  // A file in a manual folder waits for the user and doesn't enter the automatic queue.
  EXPECT_TRUE(watcher_->pending_files().empty());
}

TEST_F(FolderModes, EveryWatchSetUpReportsTheManualFilesAgain) {
  std::string folder = add_folder("manual", "manual");
  write_file(folder + "/a.pdf");
  write_file(folder + "/b.pdf");
  ASSERT_TRUE(watcher_->watch_folders(app_));
  EXPECT_EQ(detected("a.pdf"), 1u);
  EXPECT_EQ(detected("b.pdf"), 1u);

  watcher_->drop_watches();
  ASSERT_TRUE(watcher_->watch_folders(app_));
  // The events add up over the set-ups, two for each file now, while the waiting set holds each
  // path once.
  EXPECT_EQ(detected("a.pdf"), 2u);
  EXPECT_EQ(detected("b.pdf"), 2u);
  EXPECT_EQ(watcher_->waiting_files().size(), 2u);  // counted once each
  EXPECT_EQ(app_.tooltips().back(), "Kavro – 2 files waiting");
  EXPECT_TRUE(watcher_->pending_files().empty());
}

TEST_F(FolderModes, ModeTextsOtherThanManualOrPausedAreAutomatic) {
  add_rule("Text", {"txt"}, "Sorted");
  // Mode texts are compared exactly: a capital letter or a trailing space is enough to miss
  // "manual" and "paused".
  const char* modes[] = {"Manual", "PAUSED", "paused ", "auto", ""};
  std::vector<std::string> expected;
  for (int i = 0; i < static_cast<int>(std::size(modes)); ++i) {
    // Stored as such by storage directly: the folder commands refuse these texts.
    std::string folder = add_folder("odd" + std::to_string(i), modes[i]);
    write_file(folder + "/a.txt");
    expected.push_back(folder + "/a.txt");
  }
  std::sort(expected.begin(), expected.end());
  ASSERT_TRUE(watcher_->watch_folders(app_));
  EXPECT_EQ(watcher_->watched_folders().size(), std::size(modes));
  EXPECT_EQ(queued(), expected);
  EXPECT_TRUE(watcher_->waiting_files().empty());
  // Files of automatic folders aren't announced while they are only queued.
  EXPECT_TRUE(app_.events().empty());

  // When they fall due, the folder check lets them through.
  EXPECT_EQ(pass(MonoClock::now() + 301s), static_cast<int>(std::size(modes)));
  for (int i = 0; i < static_cast<int>(std::size(modes)); ++i) {
    EXPECT_TRUE(exists(root_ + "/odd" + std::to_string(i) + "/Sorted/a.txt")) << modes[i];
  }
}

TEST_F(FolderModes, EmptyWaitingSetAnswersNothingAndShowsNoWaitingFiles) {
  ASSERT_TRUE(watcher_->watch_folders(app_));
  // Taken after the set-up, so that only the tooltip set by get_pending_files is counted.
  const auto before = app_.tooltips().size();
  EXPECT_TRUE(watcher_->get_pending_files().empty());
  ASSERT_EQ(app_.tooltips().size(), before + 1);
  EXPECT_EQ(app_.tooltips().back(), "Kavro");
}

TEST_F(FolderModes, SlotHoldsTheFolderOfTheLaterBatch) {
  add_rule("Text", {"txt"}, "Sorted");
  add_rule("Pictures", {"png"}, "Pictures");
  // Without a grace period a file is due at the instant of its own event, so a pass at kT0 already
  // takes it.
  set_grace(0);
  std::string first = add_folder("first");
  std::string second = add_folder("second");
  write_file(first + "/a.txt");
  on_folder_event(bound(first, false), WatchEvent{{first + "/a.txt"}, false, kT0});
  EXPECT_EQ(pass(kT0), 1);
  write_file(second + "/b.png");
  on_folder_event(bound(second, false), WatchEvent{{second + "/b.png"}, false, kT0 + 1s});
  // A second pass makes a second batch, whose folder replaces the first one in the slot.
  EXPECT_EQ(pass(kT0 + 1s), 1);

  EXPECT_EQ(take_pending_open_folder(*slot_), second + "/Pictures");
  // Taking the folder empties the slot, and the first batch's folder doesn't come back.
  EXPECT_EQ(take_pending_open_folder(*slot_), std::nullopt);
  auto notes = app_.notifications();
  // Only the slot is overwritten; each batch keeps its own notification.
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].body, "a.txt → Text");
  EXPECT_EQ(notes[1].body, "b.png → Pictures");
}

}  // namespace
}  // namespace kavro::watcher
