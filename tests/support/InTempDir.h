// A test that runs inside a fresh current directory, with PATH restored afterwards.
#pragma once

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace flvgrab::test {

class InTempDir : public ::testing::Test {
  protected:
    void SetUp() override {
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
        if (const char* path = std::getenv("PATH")) path_ = path;
    }
    void TearDown() override {
        std::filesystem::current_path(previous_);
        ::setenv("PATH", path_.c_str(), 1);
    }
    const TempDir& Dir() const { return dir_; }

  private:
    TempDir dir_;
    std::filesystem::path previous_;
    std::string path_;
};

}  // namespace flvgrab::test
