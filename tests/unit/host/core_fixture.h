// Shared helpers of the host-core tests: a temporary directory and a fixture that checks every
// test leaves no host object alive and no allocation failure armed.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "corvane_testing.h"

class temp_dir {
 public:
  temp_dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hostcore-XXXXXX").string();
    char *p = mkdtemp(tmpl.data());
    if (p) path_ = p;
  }
  ~temp_dir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;
  const std::string &path() const { return path_; }
  std::string write(const std::string &name, const std::string &bytes) const {
    std::string file = path_ + "/" + name;
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }

 private:
  std::string path_;
};

class host_core_test : public ::testing::Test {
 protected:
  void SetUp() override {
    cvtest::log_set_echo(false);
    cvtest::log_clear();
    live_before_ = cvtest::live_objects();
  }
  void TearDown() override {
    cvtest::alloc_fail_clear();
    EXPECT_EQ(cvtest::live_objects(), live_before_) << "host objects leaked";
    cvtest::log_set_echo(true);
  }

 private:
  long live_before_ = 0;
};
