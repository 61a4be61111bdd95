// Control Program services: memory objects, module resources, file-system
// information and module handles.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

#include "container/zipwriter.h"
#include "os2/internal.h"
#include "os2/tests/holder.h"
#include "os2/tests/testdir.h"

namespace {

using os2test::ScratchDir;

TEST(Memory, ObjectsAreReservedThenCommitted) {
  PVOID p = nullptr;
  ASSERT_EQ(DosAllocMem(&p, 10000, PAG_WRITE), NO_ERROR);
  ASSERT_EQ(DosSetMem(p, 10000, PAG_COMMIT | PAG_DEFAULT), NO_ERROR);
  std::memset(p, 0xAB, 10000);
  EXPECT_EQ(static_cast<uint8_t*>(p)[9999], 0xAB);
  EXPECT_EQ(DosFreeMem(p), NO_ERROR);
  EXPECT_EQ(DosFreeMem(p), ERROR_INVALID_PARAMETER);  // already released

  EXPECT_EQ(DosAllocMem(&p, 0, PAG_WRITE), ERROR_INVALID_PARAMETER);
  os2::FailNth(os2::Op::Alloc, 1, ENOMEM);
  EXPECT_EQ(DosAllocMem(&p, 4096, PAG_WRITE), ERROR_NOT_ENOUGH_MEMORY);
  ASSERT_EQ(DosAllocMem(&p, 4096, PAG_WRITE), NO_ERROR);
  os2::FailNth(os2::Op::Commit, 1, ENOMEM);
  EXPECT_EQ(DosSetMem(p, 4096, PAG_COMMIT | PAG_DEFAULT), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(DosSetMem(static_cast<char*>(p) + 1, 8192, PAG_COMMIT | PAG_DEFAULT), ERROR_INVALID_PARAMETER);
  DosFreeMem(p);
  os2::ResetFaults();
}

// Pages of a large object committed for writing are made present ahead of
// the writer (where the kernel can be asked to: Linux 5.14), and what the
// writer puts there is what it reads back; an object freed, decommitted or
// protected anew while that goes on waits for it, and a decommitted one
// reads as zeros again.
TEST(Memory, ALargeCommittedObjectsPagesArePresentAheadOfItsWriter) {
  constexpr std::size_t kSize = 24u << 20;
  const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
  auto resident = [&](void* p) {
    std::vector<unsigned char> in(kSize / page);
    if (::mincore(p, kSize, in.data()) != 0) return std::size_t(0);
    return std::size_t(std::count_if(in.begin(), in.end(), [](unsigned char c) { return c & 1; }));
  };
  PVOID p = nullptr;
  ASSERT_EQ(DosAllocMem(&p, kSize, PAG_WRITE), NO_ERROR);
  ASSERT_EQ(DosSetMem(p, kSize, PAG_COMMIT | PAG_DEFAULT), NO_ERROR);
  std::size_t present = 0;
  for (int wait = 0; wait < 200 && present < kSize / page / 2; ++wait) {
    ::usleep(10000);
    present = resident(p);
  }
  if (present == 0) {
    DosFreeMem(p);
    GTEST_SKIP() << "the kernel cannot be asked for pages ahead";
  }
  EXPECT_GT(present, kSize / page / 2);
  auto* bytes = static_cast<uint8_t*>(p);
  for (std::size_t i = 0; i < kSize; i += 997) bytes[i] = uint8_t(i);
  for (std::size_t i = 0; i < kSize; i += 997) ASSERT_EQ(bytes[i], uint8_t(i)) << i;
  EXPECT_EQ(DosSetMem(p, kSize, PAG_DECOMMIT), NO_ERROR);
  EXPECT_EQ(DosSetMem(p, kSize, PAG_COMMIT | PAG_DEFAULT), NO_ERROR);
  EXPECT_EQ(bytes[997], 0);
  EXPECT_EQ(DosFreeMem(p), NO_ERROR);

  // Freed at once, while its helper is at work: nothing is left behind.
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(DosAllocMem(&p, kSize, PAG_WRITE), NO_ERROR);
    ASSERT_EQ(DosSetMem(p, kSize, PAG_COMMIT | PAG_DEFAULT), NO_ERROR);
    static_cast<uint8_t*>(p)[0] = 1;
    ASSERT_EQ(DosFreeMem(p), NO_ERROR);
  }
}

TEST(Memory, UncommittedPagesCannotBeTouched) {
  EXPECT_DEATH(
      {
        PVOID p = nullptr;
        DosAllocMem(&p, 4096, PAG_WRITE);
        static_cast<volatile char*>(p)[0] = 1;
      },
      "");
}

class Resources : public ::testing::Test {
 protected:
  void SetUp() override {
    container::ZipWriter w(std::vector<uint8_t>(100, 0x90));  // stands for the executable
    const std::string version = "version bytes";
    w.Add(9, 1, std::span(reinterpret_cast<const uint8_t*>(version.data()), version.size()));
    w.Add(1001, 1026, std::vector<uint8_t>(70000, 7));
    ASSERT_TRUE(w.WriteFile(dir / "PKG.EXE"));
    os2::SetOwnModuleFile(dir / "PKG.EXE");
  }
  ScratchDir dir;
};

TEST_F(Resources, HitMissAndSize) {
  PVOID p = nullptr;
  ULONG size = 0;
  ASSERT_EQ(DosGetResource(0, 9, 1, &p), NO_ERROR);
  ASSERT_EQ(DosQueryResourceSize(0, 9, 1, &size), NO_ERROR);
  EXPECT_EQ(std::string(static_cast<const char*>(p), size), "version bytes");
  ASSERT_EQ(DosQueryResourceSize(0, 1001, 1026, &size), NO_ERROR);
  EXPECT_EQ(size, 70000u);

  PVOID missing = nullptr;
  size = 123;
  EXPECT_EQ(DosGetResource(0, 9, 2, &missing), ERROR_RESOURCE_NOT_FOUND);
  EXPECT_EQ(DosQueryResourceSize(0, 1026, 1001, &size), ERROR_RESOURCE_NOT_FOUND);
  EXPECT_EQ(size, 123u);
  EXPECT_EQ(DosGetResource(5, 9, 1, &missing), ERROR_INVALID_HANDLE);

  // Still valid after the module is switched, until released.
  os2::SetOwnModuleFile(dir / "NONE.EXE");
  EXPECT_EQ(DosGetResource(0, 9, 1, &missing), ERROR_RESOURCE_NOT_FOUND);
  EXPECT_EQ(std::memcmp(p, "version", 7), 0);
  EXPECT_EQ(DosFreeResource(p), NO_ERROR);
  EXPECT_EQ(DosFreeResource(p), ERROR_INVALID_PARAMETER);
}

TEST_F(Resources, LoadedResourcesAreReadOnly) {
  EXPECT_DEATH(
      {
        PVOID p = nullptr;
        DosGetResource(0, 9, 1, &p);
        static_cast<volatile char*>(p)[0] = 'X';
      },
      "");
}

// The index made at the module's opening serves every look-up; a resource
// whose bytes no longer have their CRC-32 is missing at each of them, and
// its neighbours are still there.
TEST_F(Resources, ADamagedResourceIsMissingAtEveryLookUp) {
  const auto path = dir / "PKG.EXE";
  auto image = *container::ReadWholeFile(path);
  const auto at = std::search(image.begin(), image.end(), std::begin("version bytes"), std::end("version bytes") - 1);
  ASSERT_NE(at, image.end());
  *at ^= 0x20;
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(image.data(), 1, image.size(), f);
    std::fclose(f);
  }
  for (int look = 0; look < 2; ++look) {
    PVOID p = nullptr;
    ULONG size = 0;
    EXPECT_EQ(DosQueryResourceSize(0, 9, 1, &size), ERROR_RESOURCE_NOT_FOUND) << look;
    EXPECT_EQ(DosGetResource(0, 9, 1, &p), ERROR_RESOURCE_NOT_FOUND) << look;
    ASSERT_EQ(DosGetResource(0, 1001, 1026, &p), NO_ERROR) << look;
    EXPECT_EQ(DosQueryResourceSize(0, 1001, 1026, &size), NO_ERROR) << look;
    EXPECT_EQ(size, 70000u);
    EXPECT_EQ(DosFreeResource(p), NO_ERROR);
  }
}

TEST(FileSystem, FreeSpaceOfADrivesHostDirectory) {
  ScratchDir dir;
  os2::ConfigureDrives("C=/;E=" + dir.path().string());
  FSALLOCATE info = {};
  ASSERT_EQ(DosQueryFSInfo(5, FSIL_ALLOC, &info, sizeof info), NO_ERROR);
  EXPECT_EQ(info.cbSector, 512);
  EXPECT_GT(info.cSectorUnit, 0u);
  EXPECT_GT(info.cUnitAvail, 0u);
  EXPECT_LE(info.cUnitAvail, info.cUnit);
  EXPECT_EQ(DosQueryFSInfo(7, FSIL_ALLOC, &info, sizeof info), ERROR_INVALID_DRIVE);
  EXPECT_EQ(DosQueryFSInfo(5, FSIL_ALLOC, &info, 10), ERROR_BUFFER_OVERFLOW);
  os2::ConfigureDrives("C=/");
}

TEST(Modules, OwnModuleAndModulesOfOtherProcesses) {
  ScratchDir dir;
  HMODULE own = 0;
  char name[256];
  os2::SetOwnModuleFile(dir / "STANDIN.EXE");
  ASSERT_EQ(DosQueryModuleHandle("C:\\SOMEWHERE\\STANDIN.EXE", &own), NO_ERROR);
  ASSERT_EQ(DosQueryModuleName(own, sizeof name, name), NO_ERROR);
  EXPECT_EQ(name, os2::GuestPath(dir / "STANDIN.EXE"));
  EXPECT_EQ(DosQueryModuleName(own, 4, name), ERROR_BUFFER_OVERFLOW);

  HMODULE other = 0;
  EXPECT_EQ(DosQueryModuleHandle("NOSUCHMODULE", &other), ERROR_MOD_NOT_FOUND);
  // A process running a file named like the product's module.
  os2test::RunningCopy child(dir / "zirove.exe");
  ASSERT_TRUE(child.running());
  EXPECT_EQ(DosQueryModuleHandle("ZIROVE", &other), NO_ERROR);
  ASSERT_EQ(DosQueryModuleName(other, sizeof name, name), NO_ERROR);
  EXPECT_EQ(name, os2::GuestPath(dir / "zirove.exe"));
  // Only a module on one of the drives counts: with C elsewhere, that
  // process runs nothing this program can see.
  ScratchDir elsewhere;
  os2::ConfigureDrives("C=" + elsewhere.path().string());
  EXPECT_EQ(DosQueryModuleHandle("ZIROVE", &other), ERROR_MOD_NOT_FOUND);
  os2::ConfigureDrives("C=" + elsewhere.path().string() + ";D=" + dir.path().string());
  EXPECT_EQ(DosQueryModuleHandle("ZIROVE", &other), NO_ERROR);
  os2::ConfigureDrives("C=/");
  child.Stop();
  EXPECT_EQ(DosQueryModuleHandle("ZIROVE", &other), ERROR_MOD_NOT_FOUND);
  os2::SetOwnModuleFile("");
}

// A module another process maps as a library, its line far down a long
// table of mappings (the kernel hands a table out a page at a time), is
// found as a run one is; the search's verdict needs the whole table.
TEST(Modules, AModuleMappedPastTheTablesFirstPageIsFound) {
  ScratchDir dir;
  const std::filesystem::path library = dir / "Zirove.Dll", filler = dir / "filler.bin";
  for (const auto& path : {library, filler}) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    const std::vector<char> page(4096 * 2, 'x');
    std::fwrite(page.data(), 1, page.size(), f);
    std::fclose(f);
  }
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // New mappings go below the earlier ones, so the library's line comes
    // after every filler's: two hundred lines of another file (each its
    // own, as neighbours of unlike protection are never merged).
    const int lib = ::open(library.c_str(), O_RDONLY), fill = ::open(filler.c_str(), O_RDONLY);
    if (lib < 0 || fill < 0 || ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, lib, 0) == MAP_FAILED) ::_exit(1);
    for (int i = 0; i < 200; ++i)
      if (::mmap(nullptr, 4096, (i % 2) ? PROT_READ : PROT_READ | PROT_WRITE, MAP_PRIVATE, fill, 0) == MAP_FAILED)
        ::_exit(1);
    if (::write(ready[1], "r", 1) != 1) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  ::close(ready[1]);
  char byte = 0;
  const bool mapped = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  HMODULE other = 0;
  char name[256];
  if (mapped) {
    std::ifstream maps("/proc/" + std::to_string(child) + "/maps");
    const std::string table((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    const std::size_t line = table.find(library.string());
    EXPECT_NE(line, std::string::npos);
    EXPECT_GT(line, 4096u * 2);  // past the first two reads
    EXPECT_EQ(DosQueryModuleHandle("zirove", &other), NO_ERROR);
    ASSERT_EQ(DosQueryModuleName(other, sizeof name, name), NO_ERROR);
    EXPECT_EQ(name, os2::GuestPath(library.string()));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(DosQueryModuleHandle("zirove", &other), ERROR_MOD_NOT_FOUND);
}

// The look at every process, shared out among threads when there are many
// (these children make sure there are): each process is visited once, and
// of two that stop the walk the answer is the one a walk in /proc's order
// meets first.
TEST(Processes, EachIsVisitedOnceAndTheFirstStopIsTheAnswer) {
  std::vector<pid_t> children;
  for (int i = 0; i < 200; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
    if (pid > 0) children.push_back(pid);
  }
  ASSERT_EQ(children.size(), 200u);
  std::vector<std::vector<long>> seen(os2::kProcessThreads);
  EXPECT_FALSE(os2::EachProcess([&](long pid, int, std::size_t thread) {
    seen[thread].push_back(pid);
    return false;
  }));
  std::map<long, int> visits;
  std::size_t threads = 0;
  for (const auto& part : seen) {
    threads += !part.empty();
    for (long pid : part) ++visits[pid];
  }
  for (pid_t child : children) EXPECT_EQ(visits[child], 1) << child;
  EXPECT_EQ(visits.count(::getpid()), 0u);
  if (::sysconf(_SC_NPROCESSORS_ONLN) > 1) {
    EXPECT_GT(threads, 1u);
  }

  // The order of /proc, as one walk meets the processes.
  std::vector<long> order;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") == std::string::npos) order.push_back(std::stol(name));
  }
  const long a = children[150], b = children[20];
  const long first = std::find(order.begin(), order.end(), a) < std::find(order.begin(), order.end(), b) ? a : b;
  EXPECT_EQ(os2::EachProcess([&](long pid, int, std::size_t) { return pid == a || pid == b; }), first);

  // The helpers of these looks stay for the next; a child of fork has none
  // of them and looks with helpers of its own, to the same answer.
  const pid_t forked = ::fork();
  if (forked == 0) {
    ::alarm(20);  // a look that waits for the parent's helpers would hang
    const auto found = os2::EachProcess([&](long pid, int, std::size_t) { return pid == a || pid == b; });
    ::_exit(found == first ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(forked, &status, 0), forked);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  for (pid_t child : children) ::kill(child, SIGKILL);
  for (pid_t child : children) ::waitpid(child, nullptr, 0);
}

}  // namespace
