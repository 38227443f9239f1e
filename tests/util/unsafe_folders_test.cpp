// A stored folder is refused only when a symbolic link leads it into the home folder, a folder
// holding it, "/" or a temporary folder; a folder whose own text names such a folder is the
// user's choice and stays allowed.
#include "util/unsafe_folders.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "rules/test_folder.hpp"

namespace kavro::util {
namespace {

using kavro::testing::TestFolder;

// Sets an environment variable for one scope, or unsets it when value is null, and puts the former
// state back at the end. The name is kept as a pointer, so it must outlive the object; the tests
// pass literals.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string because the setenv below may invalidate the pointer
    // that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // An empty optional means the variable did not exist before. It is then removed again rather
    // than left as an empty value, which a reader could tell from an unset one.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class UnsafeFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root.ok());
    root.make_folder("home/real");
    root.make_folder("tmpdir");
    root.make_folder("other");
  }
  void link(const std::string& target, const std::string& name) const {
    // A failed ASSERT leaves only this helper, not the test that called it. The target need not
    // exist, and a relative one is resolved from the folder that holds the link.
    ASSERT_EQ(::symlink(target.c_str(), root.path(name).c_str()), 0) << name;
  }
  std::string home() const { return root.path("home"); }

  TestFolder root;
};

TEST_F(UnsafeFoldersTest, AStoredFolderIsRefusedOnlyWhenALinkLeadsItIntoAnUnsafeFolder) {
  ScopedEnv home_env("HOME", home().c_str());
  ScopedEnv temp_env("TMPDIR", root.path("tmpdir").c_str());
  link(home(), "home/Downloads");
  link(home(), "to-home");
  link("/", "home/to-root");
  link("/tmp", "home/to-tmp");
  link(root.path("tmpdir"), "home/to-tmpdir");
  link(root.path(), "home/to-above");
  link(root.path("home/real"), "home/to-real");
  link(root.path("other"), "home/to-other");
  link("../home", "other/back-home");  // relative, through a second link
  const std::string kHome = "the home folder (" + home() + ")";
  struct Case {
    const char* what;
    std::string stored;
    std::optional<std::string> refused_as;  // "through a symbolic link it is …"
  };
  // The ".." row shows why links must be followed before ".." is applied: home/to-other leads to
  // other, whose parent is the test folder that holds home. Worked out as text alone, the same
  // path would be home itself and would be allowed. In "two links in a row", to-other leads to
  // other, and back-home goes from there through ../home to home.
  const Case cases[] = {
      {"Downloads made a link to the home folder", home() + "/Downloads", kHome},
      {"written with a trailing separator", home() + "/Downloads/", kHome},
      {"a link elsewhere to the home folder", root.path("to-home"), kHome},
      {"a link to /", home() + "/to-root", "the root folder (/)"},
      {"a link to /tmp", home() + "/to-tmp", "the temporary folder (/tmp)"},
      {"a link to $TMPDIR", home() + "/to-tmpdir",
       "the temporary folder (" + root.path("tmpdir") + ")"},
      {"a link to a folder holding the home folder", home() + "/to-above",
       "a folder that holds the home folder (" + root.path() + ")"},
      {"a link and \"..\" climbing to a folder holding home", home() + "/to-other/..",
       "a folder that holds the home folder (" + root.path() + ")"},
      {"two links in a row", home() + "/to-other/back-home", kHome},
      {"the home folder itself", home(), std::nullopt},
      {"the home folder with \"/.\"", home() + "/.", std::nullopt},
      {"the home folder's parent itself", root.path(), std::nullopt},
      {"/tmp itself", "/tmp", std::nullopt},
      {"/var/tmp itself", "/var/tmp", std::nullopt},
      {"$TMPDIR itself", root.path("tmpdir"), std::nullopt},
      {"/ itself", "/", std::nullopt},
      {"a real folder", home() + "/real", std::nullopt},
      {"a link to a real folder", home() + "/to-real", std::nullopt},
      {"a folder not created yet", home() + "/missing", std::nullopt},
  };
  // Built after HOME and TMPDIR are set, since the expected texts name this test's own folders.
  const UnsafeFolders unsafe = UnsafeFolders::current();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto refusal = unsafe.stored_folder_refusal(c.stored);
    if (c.refused_as) {
      // The message repeats the stored path as written, so the row with a trailing separator must
      // show that separator too.
      EXPECT_EQ(refusal, "Refusing to organize " + c.stored + ": through a symbolic link it is " +
                             *c.refused_as);
    } else {
      EXPECT_EQ(refusal, std::nullopt);
    }
  }
}

TEST_F(UnsafeFoldersTest, AHomeFolderNamedThroughALinkIsStillNamedByItsOwnText) {
  // $HOME itself passes through a link, as /home does where it leads to /var/home.
  link(home(), "home-link");
  const std::string linked_home = root.path("home-link");
  ScopedEnv home_env("HOME", linked_home.c_str());
  link(linked_home, "home/Downloads");
  const UnsafeFolders unsafe = UnsafeFolders::current();
  EXPECT_EQ(unsafe.stored_folder_refusal(linked_home), std::nullopt);
  // Both spellings of the home folder, through the link and direct, are allowed here although HOME
  // holds only the first.
  EXPECT_EQ(unsafe.stored_folder_refusal(home()), std::nullopt);
  // Here the path goes through a further link, Downloads, and is refused. The start of the message
  // keeps the stored spelling, while the part in parentheses gives the resolved home folder and
  // not home-link.
  EXPECT_EQ(unsafe.stored_folder_refusal(linked_home + "/Downloads"),
            "Refusing to organize " + linked_home +
                "/Downloads: through a symbolic link it is the home folder (" + home() + ")");
}

TEST_F(UnsafeFoldersTest, TheFolderAsOpenedIsWhatIsJudged) {
  ScopedEnv home_env("HOME", home().c_str());
  link(home(), "home/Downloads");
  const UnsafeFolders unsafe = UnsafeFolders::current();
  // The identity of a folder that is harmless, taken apart from any stored path. Passed as the
  // second argument below, it outweighs the path text, which by then leads through Downloads to
  // the home folder.
  const auto real = folder_id(home() + "/real");
  ASSERT_TRUE(real.has_value());
  // Opened while it still was a folder of its own: nothing to refuse about that folder.
  EXPECT_EQ(unsafe.stored_folder_refusal(home() + "/Downloads", real), std::nullopt);
  // The identity alone is enough for a verdict, without a path.
  EXPECT_TRUE(unsafe.is_unsafe(*folder_id(home())));
  EXPECT_FALSE(unsafe.is_unsafe(*real));
}

}  // namespace
}  // namespace kavro::util
