// The output file's two roads: the unnamed temporary the commands use where
// the file system has one, and the named one they fall back to, which must
// vanish on failure and when the user interrupts.
#include "builder/safe_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;
using builder::OutputFile;

// Each parameterised case runs twice, once with an unnamed temporary requested and once with a
// named one, in a fresh directory that is removed afterwards. The cases take an OutputFile through
// Create, Write and Commit, or drop it partway, and then compare the directory's full list of
// names, so a leftover temporary fails a case even when the output itself is right. The rule about
// symbolic links is a plain test with its own directory, because it does not vary the kind of
// temporary.
class SafeFile : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/safe_file_test.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  // The iterator skips only "." and "..", so a temporary with a leading dot is counted too; the
  // set makes comparisons independent of directory order.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    return names;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  builder::OutputOptions Options(bool force) const { return {.force = force, .unnamed_temporary = GetParam()}; }

  fs::path dir_;
};

const std::span<const builder::FileId> kNoInputs;
const uint8_t kHello[] = {'h', 'e', 'l', 'l', 'o'};

TEST_P(SafeFile, CommitNamesTheFileAndDiscardLeavesNothing) {
  std::string error;
  {
    auto out = OutputFile::Create(Path("a"), kNoInputs, Options(false), error);
    ASSERT_TRUE(out) << error;
    ASSERT_TRUE(out->Write(kHello));
    EXPECT_FALSE(fs::exists(Path("a")));  // no name before it is complete
    // A named temporary shows up as exactly one entry while the work runs; an unnamed one has no
    // directory entry at all.
    EXPECT_EQ(Names().size(), GetParam() ? 0u : 1u);
    out->SetTimes(1000000000);
    EXPECT_EQ(out->Commit(), "");
  }
  EXPECT_EQ(Names(), std::set<std::string>{"a"});
  EXPECT_EQ(Read("a"), "hello");
  struct stat st;
  ASSERT_EQ(::stat(Path("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000);
  {
    // The block ends the object's life without a Commit, so its destructor must clean up before
    // the names are compared.
    auto out = OutputFile::Create(Path("b"), kNoInputs, Options(false), error);
    ASSERT_TRUE(out) << error;
    ASSERT_TRUE(out->Write(kHello));
  }  // never committed
  EXPECT_EQ(Names(), std::set<std::string>{"a"});
}

TEST_P(SafeFile, WithoutForceAFileThatAppearsMeanwhileIsKept) {
  std::string error;
  auto out = OutputFile::Create(Path("a"), kNoInputs, Options(false), error);
  ASSERT_TRUE(out) << error;
  // The file appears after Create has succeeded, so only a check at Commit can notice it.
  std::ofstream(Path("a")) << "theirs";
  EXPECT_NE(out->Commit().find("appeared while the work ran"), std::string::npos);
  EXPECT_EQ(Read("a"), "theirs");
  // `out` is still alive here, so the failed Commit itself must have removed the temporary; the
  // destructor has not run yet.
  EXPECT_EQ(Names(), std::set<std::string>{"a"});

  auto forced = OutputFile::Create(Path("a"), kNoInputs, Options(true), error);
  ASSERT_TRUE(forced) << error;
  ASSERT_TRUE(forced->Write(kHello));
  EXPECT_EQ(forced->Commit(), "");
  EXPECT_EQ(Read("a"), "hello");
  EXPECT_EQ(Names(), std::set<std::string>{"a"});
}

TEST_P(SafeFile, AnInterruptRemovesTheTemporary) {
  // The signal has to kill a process other than the test runner. The child leaves by _exit, which
  // skips destructors, and statuses 3 and 4 tell a failed Create from a signal that did not end
  // it.
  const pid_t child = ::fork();
  if (child == 0) {
    std::string error;
    auto out = OutputFile::Create(Path("a"), kNoInputs, Options(false), error);
    if (!out) ::_exit(3);
    out->Write(kHello);
    ::raise(SIGTERM);
    ::_exit(4);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Dying by the signal is required: a handler that cleaned up and then exited normally would fail
  // here.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_TRUE(Names().empty());
}

INSTANTIATE_TEST_SUITE_P(Temporaries, SafeFile, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Unnamed" : "Named"; });

TEST(SafeFileRules, ALinkInTheOutputsPlaceIsRefused) {
  char tmpl[] = "/tmp/safe_file_test.XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  std::ofstream(dir / "target") << "elsewhere";
  fs::create_symlink(dir / "target", dir / "link");
  // Following this link would create "nothing", which the check at the end rules out; force is set
  // to show that it does not lift the refusal.
  fs::create_symlink(dir / "nothing", dir / "dangling");
  std::string error;
  for (const char* name : {"link", "dangling"}) {
    EXPECT_FALSE(OutputFile::Create((dir / name).string(), kNoInputs, {.force = true}, error));
    EXPECT_NE(error.find("is a symbolic link"), std::string::npos) << error;
  }
  std::ifstream in(dir / "target");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "elsewhere");
  EXPECT_FALSE(fs::exists(dir / "nothing"));
  fs::remove_all(dir);
}

}  // namespace
