// Every test program keeps its data folder (workspace, recordings) in a temporary folder of its
// own, never in the source tree, so runs side by side cannot meet there.

#include <gtest/gtest.h>

#include "plant/plant.hpp"
#include "store.hpp"
#include "support/temp_dir.hpp"

namespace tolvane::testing {
namespace {

class DataDirEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    folder_ = std::make_unique<TempDir>();
    ASSERT_TRUE(store::use_data_dir(folder_->path())) << "the data folder was chosen before the tests began";
  }
  // The folder stays chosen (it is decided once per process); only its files go, after the
  // plant has saved its last change there (a later save would make the folder again).
  void TearDown() override {
    plant::plant().flush();
    folder_.reset();
  }

 private:
  std::unique_ptr<TempDir> folder_;
};

[[maybe_unused]] const auto* const registered = ::testing::AddGlobalTestEnvironment(new DataDirEnvironment);

}  // namespace
}  // namespace tolvane::testing
