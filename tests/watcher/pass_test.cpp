// The per-file steps and the processing pass, driven with a fake monotonic clock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "watcher/engine_fixture.hpp"
#include "watcher/folder_watcher.hpp"

namespace kavro::watcher {
namespace {

using namespace std::chrono_literals;
using testing::EngineFixture;

// Every instant in these tests is an offset from this fixed point, so results never depend on the
// real clock. It lies well past the default-constructed instant, which keeps the tests away from
// that special value.
const MonoInstant kT0 = MonoInstant{} + 1000h;

// Drives the watcher by hand. event() feeds a made-up WatchEvent to on_folder_event, and pass()
// then runs process_pass on the state of the same watcher at an instant the test picks. What
// happened is read back from the pending and waiting lists, from the calls recorded by app_, and
// from the two shared objects below.
class WatcherPass : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // The fixture keeps its own handles to both objects, so a test can record an undo or preset
    // the slot and the watcher sees it.
    watcher_ = FolderWatcher::create(recent_, slot_);
  }
  void TearDown() override {
    // The watcher goes first, in the reverse order of SetUp, so that it never outlives what the
    // base fixture tears down.
    watcher_.reset();
    EngineFixture::TearDown();
  }

  // The manual flag is fixed when the binding is made and is independent of the mode stored for
  // the folder. Several tests rely on the two disagreeing. The app is filled in here because
  // events and tooltips raised while handling an event go through the binding.
  FolderBinding bound(const std::string& folder, bool manual = false) {
    FolderBinding binding = watcher_->binding(folder, manual);
    binding.app = &app_;
    return binding;
  }
  // The instant is when the event was read, and both the grace period and the undo window are
  // measured from it. The false marks an event that carries paths, as opposed to an overflow.
  void event(const FolderBinding& binding, const std::string& path, MonoInstant at) {
    on_folder_event(binding, WatchEvent{{path}, false, at});
  }
  // Returns how many files were organized, not how many were due: dropped, vanished and unmatched
  // files do not count.
  int pass(MonoInstant now) { return process_pass(app_, watcher_->processing_shared(), now); }
  std::vector<std::string> queued_paths() {
    std::vector<std::string> paths;
    for (const auto& file : watcher_->pending_files()) paths.push_back(file.path);
    return paths;
  }
  // The lambda returns by value, so the caller gets a copy and no reference to the slot outlives
  // the with() call.
  std::optional<std::string> slot() {
    return slot_->with([](std::optional<std::string>& v) { return v; });
  }

  SharedRecentMoves recent_ = make_recent_moves();
  SharedPendingOpenFolder slot_ = make_pending_open_folder();
  std::unique_ptr<FolderWatcher> watcher_;
};

// Repeated separators, "." and a trailing separator make no difference, but ".." is not folded: if
// /a is a symbolic link, /a/../b need not be /b. Letter case counts, and a relative path never
// equals an absolute one.
TEST(PathKey, ComparesComponentByComponent) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"/a/b", "/a/b/", true},         {"/a//b", "/a/b", true}, {"/a/./b", "/a/b", true},
      {"/a/b", "/a/c", false},         {"a/b", "/a/b", false},  {"/a/../b", "/b", false},
      {"/a/b.txt", "/a/b.TXT", false}, {"/", "//", true},
  };
  for (const auto& c : cases) EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

// The result is added to an instant, so a huge setting has to be cut before that sum can overflow.
// Negative values become 0, which means due at once.
TEST(GraceClamp, StaysRepresentable) {
  EXPECT_EQ(clamp_grace_seconds(-5), 0);
  EXPECT_EQ(clamp_grace_seconds(0), 0);
  EXPECT_EQ(clamp_grace_seconds(604800), 604800);
  EXPECT_EQ(clamp_grace_seconds(INT64_MAX), kMaxGraceSeconds);
  EXPECT_EQ(clamp_grace_seconds(INT64_MIN), 0);
}

TEST(Queue, ReplacesEntriesAndTakesDueInOrder) {
  PendingQueue queue;
  queue.replace({"/f/a", kT0 + 5s, kT0});
  queue.replace({"/f/b", kT0 + 1s, kT0});
  // The newer entry wins whole, spelling included, so the queue now holds /f//a at +9s and no
  // longer /f/a at +5s.
  queue.replace({"/f//a", kT0 + 9s, kT0});  // the same file, written differently
  queue.replace({"/f/c", kT0 + 2s, kT0});
  ASSERT_EQ(queue.size(), 3u);
  // The limit is inclusive and what is returned leaves the queue: at +2s both b (+1s) and c (+2s)
  // are taken, while a (+9s) stays.
  auto due = queue.take_due(kT0 + 2s);
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].path, "/f/b");
  EXPECT_EQ(due[1].path, "/f/c");
  auto rest = queue.entries();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].path, "/f//a");
  EXPECT_EQ(rest[0].ready_at, kT0 + 9s);
  // Replacing can also bring an entry forward, here from +9s to +1s. The latest request counts,
  // not the latest time.
  queue.replace({"/f/a", kT0 + 1s, kT0});
  EXPECT_EQ(queue.take_due(kT0 + 1s).size(), 1u);
  EXPECT_EQ(queue.size(), 0u);
}

TEST_F(WatcherPass, EventsRestartTheGracePeriodWithOneEntry) {
  std::string folder = add_folder("in");
  set_grace(30);
  auto binding = bound(folder);
  // The file has to exist before the event, because a path with nothing behind it is not queued.
  write_file(folder + "/a.txt");
  event(binding, folder + "/a.txt", kT0);
  event(binding, folder + "/a.txt", kT0 + 10s);
  auto queued = watcher_->pending_files();
  ASSERT_EQ(queued.size(), 1u);
  // The second event at +10s restarts the 30s wait, giving +40s instead of +30s, so a file that is
  // still being worked on is not taken too early.
  EXPECT_EQ(queued[0].ready_at, kT0 + 40s);
}

TEST_F(WatcherPass, GracePeriodIsClamped) {
  std::string folder = add_folder("in");
  auto binding = bound(folder);
  write_file(folder + "/a.txt");
  // The setting is changed after the binding was made, so the grace period has to be read anew for
  // each event.
  set_grace(-100);
  event(binding, folder + "/a.txt", kT0);
  EXPECT_EQ(watcher_->pending_files().at(0).ready_at, kT0);
  set_grace(INT64_MAX);
  event(binding, folder + "/a.txt", kT0);
  EXPECT_EQ(watcher_->pending_files().at(0).ready_at, kT0 + std::chrono::seconds(kMaxGraceSeconds));
}

TEST_F(WatcherPass, UnreadableSettingsGiveTheDefaultGrace) {
  std::string folder = add_folder("in");
  auto binding = bound(folder);
  write_file(folder + "/a.txt");
  // With the database closed the settings cannot be read. The file must still be queued, with the
  // default of 300 seconds, and not be lost.
  db::reset_db_for_tests();
  event(binding, folder + "/a.txt", kT0);
  EXPECT_EQ(watcher_->pending_files().at(0).ready_at, kT0 + 300s);
  // The database is reached through free functions and is not a member of the fixture, so it is
  // opened again here and not left closed for what follows.
  ASSERT_TRUE(db::init_db(root_ + "/data"));
}

TEST_F(WatcherPass, PathsThatAreNotPlainFilesYieldNothing) {
  std::string folder = add_folder("in");
  auto binding = bound(folder);
  std::filesystem::create_directories(folder + "/sub");
  write_file(folder + "/.hidden");
  write_file(folder + "/video.mp4.part");
  write_file(folder + "/Thumbs.db");
  write_file(folder + "/secret.txt");
  // Written after the binding was made, so the ignore list has to be consulted while the event is
  // handled.
  write_file(folder + "/.kavroignore", "secret.txt\n");
  // Each name is turned away for its own reason: a directory, a hidden file, an unfinished
  // download, a system file, an ignored name and a missing file. The empty name yields the watched
  // folder itself with a trailing separator.
  for (const char* name :
       {"sub", ".hidden", "video.mp4.part", "Thumbs.db", "secret.txt", "gone.txt", ""}) {
    event(binding, folder + "/" + name, kT0);
  }
  on_folder_event(binding, WatchEvent{{folder}, false, kT0});
  EXPECT_TRUE(watcher_->pending_files().empty());
}

TEST_F(WatcherPass, ManualFolderReportsEveryEventAndCountsTheFileOnce) {
  std::string folder = add_folder("manual", "manual");
  auto binding = bound(folder, true);
  write_file(folder + "/a.txt");
  write_file(folder + "/b.txt");
  event(binding, folder + "/a.txt", kT0);
  event(binding, folder + "/a.txt", kT0);
  event(binding, folder + "/b.txt", kT0);
  auto events = app_.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "file-detected");
  // The text is compared exactly, so key order and spacing matter. The folder is pasted in
  // unescaped, which works as long as the test root has no characters that JSON must escape.
  EXPECT_EQ(events[0].payload, R"({"file":"a.txt","folder":")" + folder + R"("})");
  // The tooltip is set on every event, even when the count stays the same: the repeated a.txt
  // gives 1 again, then b.txt makes it 2.
  EXPECT_EQ(app_.tooltips(),
            (std::vector<std::string>{"Kavro – 1 file waiting", "Kavro – 1 file waiting",
                                      "Kavro – 2 files waiting"}));
  // Files of a manual folder go to the waiting list and never straight to the processing queue.
  EXPECT_TRUE(watcher_->pending_files().empty());
  EXPECT_EQ(watcher_->waiting_files().size(), 2u);
}

TEST_F(WatcherPass, InvalidUtf8AndNewlinesInNamesSurvive) {
  std::string folder = add_folder("manual", "manual");
  auto binding = bound(folder, true);
  const std::string odd = folder + "/bad\xff\nname.txt";
  write_file(odd);
  event(binding, odd, kT0);
  ASSERT_EQ(app_.events().size(), 1u);
  // The invalid byte is shown as U+FFFD, the bytes EF BF BD. They stand in an ordinary literal
  // because raw strings do not process escapes, and for the same reason the \n in the raw part is
  // the two-character JSON escape.
  EXPECT_EQ(app_.events()[0].payload, R"({"file":"bad)"
                                      "\xEF\xBF\xBD"
                                      R"(\nname.txt","folder":")" +
                                          folder + R"("})");
  auto pending = watcher_->get_pending_files();
  ASSERT_EQ(pending.size(), 1u);
  // This list is not JSON, so the newline is a real one here, while the bad byte is replaced as in
  // the event.
  EXPECT_EQ(pending[0].second, "bad\xEF\xBF\xBD\nname.txt");
  // The raw path is kept, so flushing can still organize the file.
  watcher_->flush_manual_to_pending(folder);
  EXPECT_EQ(queued_paths(), std::vector<std::string>{odd});
}

TEST_F(WatcherPass, UndoWindowIsJudgedByWhenTheEventWasRead) {
  std::string folder = add_folder("in");
  auto binding = bound(folder);
  const std::string path = folder + "/a.txt";
  write_file(path);
  record_undo_move(*recent_, path, kT0);
  event(binding, path, kT0 + 4999ms);
  EXPECT_TRUE(watcher_->pending_files().empty());
  // A suppressed event leaves the record in place, so further events from the same undo are
  // suppressed too.
  EXPECT_EQ(recent_->with([](RecentMovesMap& m) { return m.size(); }), 1u);
  // The window is half open: 4999ms is still inside, exactly 5s is outside. The event that finds
  // the record expired also removes it.
  event(binding, path, kT0 + 5s);
  EXPECT_EQ(queued_paths(), std::vector<std::string>{path});
  EXPECT_EQ(recent_->with([](RecentMovesMap& m) { return m.size(); }), 0u);
}

TEST_F(WatcherPass, EntryQueuedBeforeAnUndoIsDroppedWhenDue) {
  std::string folder = add_folder("in");
  add_rule("Text", {"txt"}, "Sorted");
  set_grace(0);
  auto binding = bound(folder);
  const std::string path = folder + "/a.txt";
  write_file(path);
  event(binding, path, kT0);                   // queued by an event of the organizing move
  record_undo_move(*recent_, path, kT0 + 1s);  // then the user undid it
  // At +10s the undo of +1s is more than 5s old, so the window alone would let the file through.
  // The entry is dropped because its event, at kT0, came before the undo. Otherwise the pass would
  // repeat the very move the user took back.
  EXPECT_EQ(pass(kT0 + 10s), 0);
  EXPECT_TRUE(exists(path));
  EXPECT_TRUE(app_.events().empty());
  // Something new happening to it later brings it back.
  event(binding, path, kT0 + 20s);
  EXPECT_EQ(pass(kT0 + 20s), 1);
  EXPECT_TRUE(exists(folder + "/Sorted/a.txt"));
}

TEST_F(WatcherPass, OneOrganizedFileIsReportedAndAnnounced) {
  std::string folder = add_folder("in");
  // The destination is relative and ends up below the watched folder, as the payload shows.
  add_rule("Text", {"txt"}, "Sorted");
  set_grace(0);
  auto binding = bound(folder);
  write_file(folder + "/a.txt");
  event(binding, folder + "/a.txt", kT0);
  EXPECT_EQ(pass(kT0), 1);
  ASSERT_EQ(app_.events().size(), 1u);
  EXPECT_EQ(app_.events()[0].name, "file-organized");
  EXPECT_EQ(app_.events()[0].payload,
            R"({"destination":")" + folder + R"(/Sorted/a.txt","destination_folder":")" + folder +
                R"(/Sorted","file":"a.txt","rule":"Text","success":true})");
  ASSERT_EQ(app_.notifications().size(), 1u);
  EXPECT_EQ(app_.notifications()[0].title, "Kavro – click to open folder");
  EXPECT_EQ(app_.notifications()[0].body, "a.txt → Text");
  // The slot holds the folder to open when the notification is clicked, so it must be the
  // destination and not the watched folder.
  EXPECT_EQ(slot(), folder + "/Sorted");
}

TEST_F(WatcherPass, BatchCountsOnlyOrganizedFiles) {
  std::string folder = add_folder("in");
  add_rule("Text", {"txt"}, "Sorted");
  set_grace(0);
  auto binding = bound(folder);
  for (const char* name : {"a.txt", "b.txt", "c.bin"}) {
    write_file(folder + "/" + name);
    event(binding, folder + "/" + name, kT0);
  }
  write_file(folder + "/vanishes.txt");
  event(binding, folder + "/vanishes.txt", kT0);
  // Removed after it was queued, so the pass meets a due entry without a file. That yields neither
  // an event nor a count: four entries give three events and a result of 2.
  std::filesystem::remove(folder + "/vanishes.txt");
  EXPECT_EQ(pass(kT0), 2);
  auto events = app_.events();
  ASSERT_EQ(events.size(), 3u);
  // A failure carries the full path in "file", whereas a success carries just the name.
  EXPECT_EQ(events[2].payload,
            R"({"error":"No matching rule","file":")" + folder + R"(/c.bin","success":false})");
  ASSERT_EQ(app_.notifications().size(), 1u);
  EXPECT_EQ(app_.notifications()[0].body, "Organized 2 files");
}

TEST_F(WatcherPass, AllFailedLeavesTheSlotAndRaisesNoNotification) {
  std::string folder = add_folder("in");
  set_grace(0);
  // Preset so that a pass which clears or overwrites the slot without organizing anything would
  // show.
  slot_->with([](std::optional<std::string>& v) { v = "/earlier"; });
  auto binding = bound(folder);
  write_file(folder + "/a.bin");
  event(binding, folder + "/a.bin", kT0);
  EXPECT_EQ(pass(kT0), 0);
  EXPECT_EQ(app_.events().size(), 1u);
  EXPECT_TRUE(app_.notifications().empty());
  EXPECT_EQ(slot(), "/earlier");
}

TEST_F(WatcherPass, NothingIsDueBeforeItsTime) {
  std::string folder = add_folder("in");
  add_rule("Text", {"txt"}, "Sorted");
  set_grace(60);
  auto binding = bound(folder);
  write_file(folder + "/a.txt");
  event(binding, folder + "/a.txt", kT0);
  EXPECT_EQ(pass(kT0 + 59s), 0);
  // A pass that comes too early must leave the entry queued, or the file would never be handled at
  // +60s.
  EXPECT_EQ(watcher_->pending_files().size(), 1u);
  EXPECT_EQ(pass(kT0 + 60s), 1);
}

TEST_F(WatcherPass, FolderThatLeftAutomaticModeDropsItsDueFiles) {
  struct Case {
    const char* change;
  } cases[] = {{"manual"}, {"paused"}, {"disabled"}, {"removed"}};
  // The rule matches every file below, so it is the state of the folder alone that keeps the files
  // in place.
  add_rule("Text", {"txt"}, "Sorted");
  set_grace(0);
  for (const auto& c : cases) {
    std::string folder = add_folder(std::string("in-") + c.change);
    // Made while the folder is still automatic. The change comes after queueing, so the pass has
    // to look at the stored state again and cannot rely on the binding.
    auto binding = bound(folder);
    write_file(folder + "/a.txt");
    event(binding, folder + "/a.txt", kT0);
    std::string change = c.change;
    if (change == "disabled") {
      set_folder_enabled(folder, false);
    } else if (change == "removed") {
      remove_folder(folder);
    } else {
      set_folder_mode(folder, change);
    }
    EXPECT_EQ(pass(kT0), 0) << change;
    EXPECT_TRUE(exists(folder + "/a.txt")) << change;
    // The due entry is discarded and not put back, so turning the folder on again does not by
    // itself move the file.
    EXPECT_TRUE(watcher_->pending_files().empty()) << change;
  }
  EXPECT_TRUE(app_.events().empty());
}

TEST_F(WatcherPass, FolderStoredWithTrailingSeparatorIsStillItsFolder) {
  std::string folder = root_ + "/slash";
  add_folder("slash", "manual", folder + "/");
  add_rule("Text", {"txt"}, "Sorted");
  set_grace(0);
  auto binding = bound(folder);
  write_file(folder + "/a.txt");
  event(binding, folder + "/a.txt", kT0);
  EXPECT_EQ(pass(kT0), 0);  // the folder is manual now, however its path was written
  // The 0 above would also result if the folder were not found at all. With an automatic mode
  // stored under the same spelling, the 1 below proves that the lookup ignores the trailing
  // separator.
  set_folder_mode(folder + "/", "silent");
  event(binding, folder + "/a.txt", kT0);
  EXPECT_EQ(pass(kT0), 1);
}

TEST_F(WatcherPass, FileLeftInPlaceComesBackOnlyAfterItChanges) {
  struct Case {
    const char* name;
    const char* rule_extension;
    const char* action;
  } cases[] = {{"nomatch.bin", "txt", "move"}, {"kept.log", "log", "ignore"}};
  set_grace(0);
  for (const auto& c : cases) {
    // The first rule is for txt and so misses nomatch.bin. The second matches kept.log but tells
    // the pass to leave it alone. Both ways of staying in place must be remembered alike.
    add_rule(std::string("R-") + c.name, {c.rule_extension}, "Sorted", c.action);
  }
  std::string folder = add_folder("in");
  auto binding = bound(folder);
  for (const auto& c : cases) {
    const std::string path = folder + "/" + c.name;
    write_file(path);
    event(binding, path, kT0);
    pass(kT0);
    // Events pile up over both cases, so the check compares with this count and not with a fixed
    // number.
    const auto events_after_first = app_.events().size();
    // The write test's own open and close must not bring the file back.
    event(binding, path, kT0 + 1s);
    EXPECT_TRUE(watcher_->pending_files().empty()) << c.name;
    EXPECT_EQ(pass(kT0 + 2s), 0) << c.name;
    EXPECT_EQ(app_.events().size(), events_after_first) << c.name;
    // A change of content does.
    write_file(path, "more");
    event(binding, path, kT0 + 3s);
    EXPECT_EQ(watcher_->pending_files().size(), 1u) << c.name;
    pass(kT0 + 3s);
  }
  auto events = app_.events();
  EXPECT_EQ(std::count_if(
                events.begin(), events.end(),
                [](const auto& e) { return e.payload.find("nomatch.bin") != std::string::npos; }),
            2);
}

TEST_F(WatcherPass, WatchSetUpScanRetriesSettledFiles) {
  std::string folder = add_folder("in");
  set_grace(0);
  auto binding = bound(folder);
  write_file(folder + "/a.bin");
  event(binding, folder + "/a.bin", kT0);
  pass(kT0);
  // The true makes the scan ignore what is remembered about files left in place, so a.bin is
  // queued though it has not changed. Rules may have been added since, and a plain event would
  // skip it.
  scan_folder(binding, kT0 + 1s, true);
  EXPECT_EQ(watcher_->pending_files().size(), 1u);
  pass(kT0 + 1s);
  EXPECT_EQ(app_.events().size(), 2u);
}

TEST_F(WatcherPass, OverflowListsTheFolderAgain) {
  std::string folder = add_folder("in");
  auto binding = bound(folder);
  write_file(folder + "/a.txt");
  write_file(folder + "/b.txt");
  // An overflow names no paths, because events were lost. Listing the folder is the way to find
  // the files they were about.
  on_folder_event(binding, WatchEvent{{}, true, kT0});
  auto paths = queued_paths();
  // The order of a directory listing is not defined, so the paths are sorted before comparing.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{folder + "/a.txt", folder + "/b.txt"}));
}

TEST_F(WatcherPass, WaitingFilesAreListedFlushedAndForgotten) {
  std::string manual = add_folder("manual", "manual");
  std::string other = add_folder("other", "manual");
  set_grace(10);
  for (const auto& path : {manual + "/a.txt", manual + "/b.txt", other + "/c.txt"}) {
    write_file(path);
    // The prefix includes the separator, so a folder whose name merely begins with the same
    // letters would not match.
    event(bound(path.starts_with(manual + "/") ? manual : other, true), path, kT0);
  }
  std::filesystem::remove(manual + "/b.txt");
  // The earlier tooltips came through the bindings. The watcher itself has no app until
  // watch_folders, so dropping b.txt cannot update the tooltip yet.
  const auto tooltips_before = app_.tooltips().size();
  auto pending = watcher_->get_pending_files();
  std::sort(pending.begin(), pending.end());
  ASSERT_EQ(pending.size(), 2u);  // the vanished b.txt is dropped
  EXPECT_EQ(pending[0], std::make_pair(manual, std::string("a.txt")));
  EXPECT_EQ(pending[1], std::make_pair(other, std::string("c.txt")));
  EXPECT_EQ(app_.tooltips().size(), tooltips_before);  // no handle before the first set-up
  ASSERT_TRUE(watcher_->watch_folders(app_));
  EXPECT_EQ(watcher_->get_pending_files().size(), 2u);
  EXPECT_EQ(app_.tooltips().back(), "Kavro – 2 files waiting");

  // Moves the files of this one folder from waiting to pending, whichever way the path is written.
  // c.txt of the other folder stays, so the tooltip falls from 2 to 1.
  watcher_->flush_manual_to_pending(manual + "/");
  EXPECT_EQ(queued_paths(), std::vector<std::string>{manual + "/a.txt"});
  EXPECT_EQ(app_.tooltips().back(), "Kavro – 1 file waiting");

  watcher_->forget_waiting(other);
  EXPECT_EQ(app_.tooltips().back(), "Kavro");
  EXPECT_TRUE(watcher_->waiting_files().empty());
  // Forgetting a folder also clears its queued files, here the a.txt that the flush put there.
  watcher_->forget_folder(manual);
  EXPECT_TRUE(watcher_->pending_files().empty());
}

}  // namespace
}  // namespace kavro::watcher
