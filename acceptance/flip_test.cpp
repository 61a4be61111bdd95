// The bit-flip sweep: a small package with a file of every operation and a
// template, one bit of its appended container flipped at a time, run by
// the real program on the old release, with the integrity check and with
// "nochecksum".  Each run must end within seconds, change nothing outside
// the program and data directories and TEMP, leave the installation one
// release (the old one, or the new one when the template step failed
// after the commit), and report success only over exactly the new release
// and its templates.
//
// CI flips a few bits spread over the container; STEPWRIGHT_FLIPS=N flips
// N per mode (STEPWRIGHT_FLIPS=all: every bit) and prints the figures;
// STEPWRIGHT_FLIP_MODE=check or nochecksum runs one mode only, and
// STEPWRIGHT_FLIP_SHARD=K/N only every N-th flip from the K-th (0-based),
// so that shards run side by side:
//   STEPWRIGHT_FLIPS=all STEPWRIGHT_FLIP_SHARD=0/4 acceptance/acceptance_tests --gtest_filter='FlipSweep.*'
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "acceptance/harness.h"
#include "container/zipstore.h"

namespace acceptance {
namespace {

Tree Files(const std::map<std::string, std::string>& texts) {
  Tree tree;
  for (const auto& [name, text] : texts) tree[name] = {Bytes(text.begin(), text.end()), 1000000000};
  return tree;
}

// Every entry under a host directory but the ones skipped, with its bytes.
std::map<std::string, Bytes> Everything(const fs::path& root, const std::vector<std::string>& skip) {
  std::map<std::string, Bytes> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    bool skipped = false;
    for (const auto& s : skip) skipped = skipped || rel == s || rel.starts_with(s + "/");
    if (skipped) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    out[rel] = it->is_regular_file() && !it->is_symlink() ? ReadBytes(it->path()) : Bytes{'d'};
  }
  return out;
}

std::string LogText(const Machine& m) {
  std::string all;
  for (const char* where : {"C:\\VELTA\\UPGRADE.LOG", "C:\\TEMP\\UPGRADE.LOG"}) {
    std::ifstream in(m.Host(where), std::ios::binary);
    all += std::string(std::istreambuf_iterator<char>(in), {});
  }
  return all;
}

struct Figures {
  int runs = 0, refused = 0, failed = 0, templatesFailed = 0, upgraded = 0;
  int violations = 0;
  double slowest = 0;
};

TEST(FlipSweep, NoFlipEndsInAWrongSuccessOrOutsideItsDirectories) {
  const ScratchDir work("flip_sweep");
  const Tree oldTree = Files({{"A.DLL", std::string(600, 'a') + "the old middle" + std::string(600, 'z')},
                              {"R.DLL", "replaced whole: old"},
                              {"GONE.TXT", "withdrawn"},
                              {"VELTA.EXE", "the product, which discovery looks for"}});
  const Tree newTree = Files({{"A.DLL", std::string(600, 'a') + "a new middle, longer" + std::string(600, 'z')},
                              {"R.DLL", "a completely different file, replaced whole by the new release"},
                              {"NEW.TXT", "added"},
                              {"VELTA.EXE", "the product, which discovery looks for"}});
  const Tree templates = Files({{"A.TPL", "a template\n"}});
  const fs::path package = work.path / "UPVELTA.EXE";
  ASSERT_EQ(BuildPackage(LayOutSource(work.path, oldTree, newTree, templates), package), "");
  const Bytes image = ReadBytes(package);
  auto reader = container::ZipReader::Open(image);
  ASSERT_TRUE(reader);
  const std::size_t first = reader->ArchiveOffset();
  const uint64_t bits = uint64_t(image.size() - first) * 8;

  uint64_t flips = 6;  // per mode, in CI
  bool report = false;
  if (const char* n = std::getenv("STEPWRIGHT_FLIPS")) {
    flips = std::string(n) == "all" ? bits : std::strtoull(n, nullptr, 10);
    report = true;
  }
  flips = std::min(flips, bits);
  uint64_t shard = 0, shards = 1;
  if (const char* k = std::getenv("STEPWRIGHT_FLIP_SHARD")) std::sscanf(k, "%" SCNu64 "/%" SCNu64, &shard, &shards);
  const char* onlyMode = std::getenv("STEPWRIGHT_FLIP_MODE");

  const std::string script = "press 1002\npress 1002\npress 1002\npress 1002\npress 1025\n";
  {
    // The package as built upgrades under this script: the sweep's yardstick.
    Machine m;
    m.InstallProduct(oldTree);
    m.CopyPackage(package);
    const RunResult r = m.Run(script);
    const std::string log = LogText(m);
    ASSERT_NE(log.find("Velta has been successfully upgraded."), std::string::npos) << log << r.transcript;
  }
  for (const bool check : {true, false}) {
    if (onlyMode && std::string(onlyMode) != (check ? "check" : "nochecksum")) continue;
    Figures f;
    for (uint64_t i = shard; i < flips; i += shards) {
      const uint64_t bit = flips == bits ? i : (i * bits) / flips + (i * 5) % 8;
      SCOPED_TRACE((check ? "with the check, bit " : "nochecksum, bit ") + std::to_string(bit));
      Machine m;
      m.InstallProduct(oldTree);
      Bytes flipped = image;
      flipped[first + bit / 8] ^= uint8_t(1u << (bit % 8));
      m.CopyPackage(package);
      WriteBytes(m.PackagePath(), flipped);
      const auto before = Everything(m.Host("C:\\"), {"VELTA", "TEMP"});

      const auto start = std::chrono::steady_clock::now();
      const RunResult r = m.Run(script, check ? std::vector<std::string>{} : std::vector<std::string>{"nochecksum"});
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      f.slowest = std::max(f.slowest, seconds);
      ++f.runs;

      const std::string log = LogText(m);
      Tree program = m.ProgramFiles();
      program.erase("VELTA.INI");
      const Tree data = ReadTree(m.Host("C:\\VELTA\\DATA"));
      const bool success = log.find("Velta has been successfully upgraded.") != std::string::npos;
      const bool isOld = SameBytes(program, oldTree) && data.empty();
      Tree withoutBackups = program;  // an upgrade keeps the files it moved aside
      std::erase_if(withoutBackups, [](const auto& e) { return e.first.ends_with(".ZQV"); });
      const bool isNew = SameBytes(withoutBackups, newTree);
      bool ok = seconds < 20 && r.status == 0;
      EXPECT_LT(seconds, 20) << "a run that does not end";
      EXPECT_EQ(r.status, 0) << r.err;
      if (success) {
        ++f.upgraded;
        ok = ok && isNew && SameBytes(data, templates);
        EXPECT_TRUE(isNew && SameBytes(data, templates)) << "success over a wrong result\n" << log;
      } else if (isNew) {
        ++f.templatesFailed;  // committed, then the template step failed and said so
        ok = ok && !SameBytes(data, templates) && log.find("Failed to upgrade Templates") != std::string::npos;
        EXPECT_NE(log.find("Failed to upgrade Templates"), std::string::npos) << log;
      } else {
        log.find("Renamed") == std::string::npos ? ++f.refused : ++f.failed;
        ok = ok && isOld;
        EXPECT_TRUE(isOld) << "a failure that left the installation changed\n" << log;
      }
      const bool outsideSame = Everything(m.Host("C:\\"), {"VELTA", "TEMP"}) == before;
      EXPECT_TRUE(outsideSame) << "a change outside the program and data directories";
      if (!ok || !outsideSame) ++f.violations;
    }
    struct rusage usage;
    ::getrusage(RUSAGE_CHILDREN, &usage);
    if (report)
      std::printf("flip sweep %s: %d runs over %llu bits; refused %d, failed %d, template step failed %d, "
                  "upgraded %d; violations %d; slowest run %.2f s; peak memory of a run %ld KB\n",
                  check ? "with the integrity check" : "with nochecksum", f.runs, (unsigned long long)bits, f.refused,
                  f.failed, f.templatesFailed, f.upgraded, f.violations, f.slowest, usage.ru_maxrss);
  }
}

}  // namespace
}  // namespace acceptance
