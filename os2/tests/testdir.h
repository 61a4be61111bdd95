// A scratch directory on the host for one test, removed afterwards; a
// test whose drive C is one; an environment variable put back as it was.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "os2/layer.h"

namespace os2test {

class ScratchDir {
 public:
  ScratchDir() {
    // Not temp_directory_path(): tests set TEMP to guest paths.
    const char* tmpdir = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmpdir && tmpdir[0] == '/' ? tmpdir : "/tmp") + "/os2test.XXXXXX";
    if (!::mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  // One owner: a copy would remove the directory twice.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ec;
    // Read-only files left by a test do not stop the host from removing them.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return (path_ / rel).string(); }

  void Write(const std::string& rel, const std::string& text) const {
    std::filesystem::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel, std::ios::binary) << text;
  }
  std::string Read(const std::string& rel) const {
    std::ifstream in(path_ / rel, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

 private:
  std::filesystem::path path_;
};

// A test whose drive C is a fresh scratch directory, with no faults armed
// and the host's working directory as it was afterwards.
class ScratchDriveTest : public ::testing::Test {
 protected:
  void SetUp() override { os2::ConfigureDrives("C=" + dir.path().string()); }
  void TearDown() override {
    std::filesystem::current_path(start_);
    os2::ConfigureDrives("C=/");
    os2::ResetFaults();
  }
  ScratchDir dir;

 private:
  std::filesystem::path start_ = std::filesystem::current_path();
};

// Sets an environment variable, or removes it when there is no value.
inline void SetEnv(const std::string& name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
}

// An environment variable as it was when this was made, put back (or
// removed again) when it ends, whatever the test set it to.
class SavedEnv {
 public:
  explicit SavedEnv(std::string name) : name_(std::move(name)) {
    if (const char* value = std::getenv(name_.c_str())) value_ = value;
  }
  SavedEnv(const SavedEnv&) = delete;
  SavedEnv& operator=(const SavedEnv&) = delete;
  ~SavedEnv() { SetEnv(name_, value_); }

 private:
  std::string name_;
  std::optional<std::string> value_;
};

}  // namespace os2test
