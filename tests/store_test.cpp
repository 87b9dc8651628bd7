#include "store.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/temp_dir.hpp"

namespace tolvane::store {
namespace {

using testing::TempDir;

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Store, DataFolderSitsBesideAWritableProgram) {
  TempDir program;
  const auto chosen = choose_data_dir(program.path());
  EXPECT_EQ(chosen, program.path() / "data");
  EXPECT_TRUE(std::filesystem::is_directory(chosen));
  EXPECT_FALSE(std::filesystem::exists(chosen / ".write-test"));
}

TEST(Store, DataFolderFallsBackToApplicationData) {
  TempDir home;
  // A program "folder" that is a file cannot hold a data folder, even for root.
  const auto program = home.write("program", "not a folder");
  struct Case {
    std::string_view name;
    std::string appdata;
    std::string xdg;
    std::filesystem::path expected;
  };
  const Case cases[] = {
      {"APPDATA wins", (home.path() / "roaming").string(), (home.path() / "xdg").string(),
       home.path() / "roaming" / "Zelvar" / "Tolvane"},
      {"XDG data folder without APPDATA", "", (home.path() / "xdg").string(),
       home.path() / "xdg" / "Zelvar" / "Tolvane"},
      {"home's data folder without either", "", "", home.path() / ".local" / "share" / "Zelvar" / "Tolvane"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv appdata("APPDATA", c.appdata);
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv user_home("HOME", home.path().string());
    EXPECT_EQ(choose_data_dir(program), c.expected);
    EXPECT_TRUE(std::filesystem::is_directory(c.expected));
  }
}

TEST(Store, WritableTestLeavesNothingBehind) {
  TempDir dir;
  EXPECT_TRUE(_writable(dir.path() / "a" / "b"));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "a" / "b"));
  const auto file = dir.write("plain", "x");
  EXPECT_FALSE(_writable(file / "sub"));
}

}  // namespace
}  // namespace tolvane::store
