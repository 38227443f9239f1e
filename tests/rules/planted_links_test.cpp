// A symbolic link planted inside a watched folder (by an unpacked archive, say) never leads a
// file out of it: relative destinations are resolved without following links, while an absolute
// destination the user typed is theirs, links included.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "rules/rules.hpp"
#include "rules/rules_support.hpp"
#include "util/fs.hpp"

namespace kavro::rules {
namespace {

using kavro::testing::DatabaseTest;
using kavro::testing::make_rule;
using kavro::testing::TestFolder;
using Names = std::vector<std::string>;

// Each test works between two folders: the watched one that the base class supplies as files, and
// autostart, which lies outside it. A refusal is checked from both sides: the error text, and
// autostart staying empty.
class PlantedLinkTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A fatal failure in SetUp keeps the test body from running, so no test plants links to a
    // folder that was never made.
    ASSERT_TRUE(autostart.ok());
  }
  // Makes the parents first, so a nested name such as Apps/2026 works. The target is not checked,
  // which lets a case plant a dangling link. A failed ASSERT only leaves this helper; the calling
  // test goes on.
  void plant(const std::string& name, const std::string& target) const {
    std::filesystem::create_directories(std::filesystem::path(files.path(name)).parent_path());
    ASSERT_EQ(::symlink(target.c_str(), files.path(name).c_str()), 0) << name;
  }

  TestFolder autostart;  // stands for ~/.config/autostart, outside the watched folder
};

TEST_F(PlantedLinkTest, ALinkOnTheWayFailsTheMoveAndNamesIt) {
  // Taken from the function that expands destinations, so the link planted below Apps carries the
  // name the move will look for.
  const std::string year = resolve_destination("{year}", FileInfo{});
  struct Case {
    const char* what;
    const char* destination;
    std::string planted;  // below the watched folder
    std::string target;
  };
  const Case cases[] = {
      {"the destination folder", "Others", "Others", autostart.path()},
      {"a parent of it", "Others/{extension}", "Others", autostart.path()},
      {"a folder deeper down", "Apps/{year}", "Apps/" + year, autostart.path()},
      {"a dangling link", "Others", "Others", autostart.path("made-by-the-move")},
      {"a link to a folder inside the watched folder", "Others", "Others", files.path("inner")},
  };
  // Made once, before the loop: the cleanup at the end of each round removes only Others and Apps,
  // so the last case still finds its target.
  files.make_folder("inner");
  for (const auto& c : cases) {
    // Without this, the rules of earlier rounds would stay and could catch the file first.
    ASSERT_TRUE(db::delete_all_rules().has_value());
    add_rules({make_rule("Others", 1, {"*"}, c.destination)});
    plant(c.planted, c.target);
    files.write("evil.desktop", "[Desktop Entry]");
    auto moved = process_file(files.path("evil.desktop"));
    ASSERT_FALSE(moved.has_value()) << c.what;
    // The error names the link itself, not the folder wanted below it: for Others/{extension} it
    // is Others, not Others/desktop.
    EXPECT_EQ(moved.error(), util::link_refused_text(files.path(c.planted))) << c.what;
    EXPECT_EQ(files.read("evil.desktop"), "[Desktop Entry]") << c.what;
    // In the dangling case this also shows that the missing target was not created through the
    // link.
    EXPECT_TRUE(autostart.list().empty()) << c.what;
    EXPECT_TRUE(files.list("inner").empty()) << c.what;
    // remove_all deletes a link and not what it points to, so autostart and inner outlive the
    // cleanup.
    std::filesystem::remove_all(files.path("Others"));
    std::filesystem::remove_all(files.path("Apps"));
  }
  EXPECT_TRUE(logs().empty());
}

TEST_F(PlantedLinkTest, ARelativeDestinationCannotClimbOut) {
  // Sorted/.. is the watched folder again and the second .. is its parent, so the file would land
  // beside the watched folder as escape-txt.
  add_rules({make_rule("Up", 1, {"*"}, "Sorted/../../escape-{extension}")});
  files.write("a.txt", "a");
  auto moved = process_file(files.path("a.txt"));
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error(), util::updir_refused_text("Sorted/../../escape-txt"));
  // Sorted is missing too: the refusal comes before any folder is made.
  EXPECT_EQ(files.list(), Names{"a.txt"});
  EXPECT_FALSE(
      std::filesystem::exists(std::filesystem::path(files.path()).parent_path() / "escape-txt"));
}

TEST_F(PlantedLinkTest, AnAbsoluteDestinationFollowsItsLinks) {
  plant("Pictures", autostart.path());  // a deliberate Images -> ~/Pictures
  // files.path makes the destination absolute. The same link reached by the relative text
  // Pictures/{extension} would be refused.
  add_rules({make_rule("Images", 1, {"jpg"}, files.path("Pictures/{extension}"))});
  files.write("a.jpg", "jpeg");
  auto moved = process_file(files.path("a.jpg"));
  ASSERT_TRUE(moved.has_value() && moved->has_value()) << moved.error();
  // The reported destination keeps the spelling through the link, while the next check finds the
  // content at the link's target.
  EXPECT_EQ((*moved)->destination, files.path("Pictures/jpg/a.jpg"));
  EXPECT_EQ(autostart.read("jpg/a.jpg"), "jpeg");
  EXPECT_EQ(logs().size(), 1u);
}

// Between the file's detection (its write test) and its move, the destination folder is
// swapped for a link.
std::string g_swap_when_tested;
// Moved aside under the suffix .old, which frees its name for the link.
std::string g_swap_folder;
std::string g_swap_target;

// Stands in for open and takes its orders from the three globals. When the awaited path is opened
// it swaps the folder for the link, then passes the call on, so the caller sees a normal open.
int swapping_open(const char* path, int flags, mode_t mode) {
  if (!g_swap_when_tested.empty() && path == g_swap_when_tested) {
    std::filesystem::rename(g_swap_folder, g_swap_folder + ".old");
    std::filesystem::create_directory_symlink(g_swap_target, g_swap_folder);
    // Disarms the swap: a second open of the same file must not rename the new link as well. The
    // test also reads the empty string as proof that the swap took place.
    g_swap_when_tested.clear();
  }
  // Goes to the real calls directly, since the replaced table would lead back into this function.
  return util::real_fs_calls().open(path, flags, mode);
}

TEST_F(PlantedLinkTest, AFolderSwappedForALinkBeforeTheMoveIsRefused) {
  add_rules({make_rule("Others", 1, {"*"}, "Others")});
  // A real folder at the start, so a check made only before the file is opened would find nothing
  // wrong.
  files.make_folder("Others");
  files.write("evil.desktop", "[Desktop Entry]");
  util::ScopedFsCalls seam;
  seam.calls().open = swapping_open;
  g_swap_when_tested = files.path("evil.desktop");
  g_swap_folder = files.path("Others");
  g_swap_target = autostart.path();
  auto moved = process_file(files.path("evil.desktop"));
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error(), util::link_refused_text(files.path("Others")));
  EXPECT_TRUE(g_swap_when_tested.empty());  // the swap did happen
  EXPECT_TRUE(autostart.list().empty());
  EXPECT_TRUE(files.exists("evil.desktop"));
}

}  // namespace
}  // namespace kavro::rules
