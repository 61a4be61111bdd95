// A scratch directory on the host for one test, removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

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
// afterwards.
class ScratchDriveTest : public ::testing::Test {
 protected:
  void SetUp() override { os2::ConfigureDrives("C=" + dir.path().string()); }
  void TearDown() override {
    os2::ConfigureDrives("C=/");
    os2::ResetFaults();
  }
  ScratchDir dir;
};

}  // namespace os2test
