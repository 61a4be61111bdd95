// One release at every crash point.  The real program, both directions, on
// a package with a file of every kind (rebuilt, replaced whole, added,
// withdrawn) and a template: every mutating call of the layer in turn ends
// the process there, or fails with each error that call can meet (n = 1,
// 2, ... until the call is never reached).  After each: no success over a
// mixture, nothing lost; then a plain rerun must leave exactly one release,
// every file exact, and nothing of the run behind.  After each crash the
// power-cut model runs too: the program directory as it was at its last
// flush (what was not flushed is lost), then the rerun.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "acceptance/harness.h"

namespace acceptance {
namespace {

constexpr int kCrashStatus = 86;

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Noise(unsigned seed, std::size_t n) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& c : b) c = uint8_t(rng());
  return b;
}

// Two small releases: two files rebuilt, a picture redrawn whole, one file
// added, one withdrawn; one template.
const BuiltPackage& TheFixture() {
  static const BuiltPackage fixture = [] {
    Tree oldTree, newTree, templates;
    std::string lib(6000, 'l'), prog(4000, 'p');
    for (std::size_t i = 0; i < lib.size(); i += 61) lib[i] = '\n';
    oldTree["VELTA.EXE"] = {Text("MZ program release one " + prog), 1000000000};
    newTree["VELTA.EXE"] = {Text("MZ program release two " + prog + " with more"), 1100000000};
    oldTree["CORE.DLL"] = {Text("core " + lib), 1000000100};
    newTree["CORE.DLL"] = {Text("core, changed " + lib.substr(0, 3000) + "middle" + lib.substr(3000)), 1100000100};
    oldTree["PIC.BMP"] = {Noise(1, 3000), 1000000200};
    newTree["PIC.BMP"] = {Noise(2, 3100), 1100000200};
    newTree["ADDED.TXT"] = {Text("only in the new release\n"), 1100000300};
    oldTree["GONE.HLP"] = {Text("only in the old release\n"), 1000000400};
    templates["REPORT.TPL"] = {Text("a template\n"), 1100000500};
    const fs::path root = MakeScratchDir("crash-fixture");
    return BuildSharedPackage(LayOutSource(root, oldTree, newTree, templates), root / "package.exe", root);
  }();
  return fixture;
}

// The new release as an upgrade leaves it: with the backups of the files
// replaced whole and withdrawn.
Tree UpgradedRelease(const BuiltPackage& f) { return Upgraded(f.newTree, f.oldTree, f.items); }

std::string Names(const Tree& t) {
  std::string s;
  for (const auto& [name, file] : t) s += name + " ";
  return s;
}

const char* const kScript = "expect-dialog 400\npress 1002\n";

// A run of the package; again while another test's stand-in of the product
// runs on this machine (the program then only asks to close it).
RunResult RunPackage(const Machine& m, const std::vector<std::string>& env = {}) {
  for (int attempt = 0;; ++attempt) {
    RunResult r = m.Run(kScript, {"nouser", "nochecksum"}, env);
    if (attempt == 50 || r.transcript.find("is running.  Please close it") == std::string::npos) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

struct Scenario {
  bool upgrade;
  std::string fault;  // OS2_FAULT
  bool crash;
};

struct Figures {
  std::atomic<int> points{0}, faults{0}, reruns{0}, cuts{0};
  std::mutex mutex;
  std::vector<std::string> violations;
  void Violation(const Scenario& s, const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    violations.push_back(std::string(s.upgrade ? "upgrade" : "revert") + " " + s.fault + ": " + what);
  }
};

// The installation at the start of a scenario.
void Install(Machine& m, const BuiltPackage& f, bool upgrade) {
  m.InstallProduct(upgrade ? f.oldTree : UpgradedRelease(f));
  // A link, not a copy: a file open for writing in this process while
  // another thread forks could not be run (ETXTBSY).
  std::error_code ec;
  fs::create_hard_link(f.package, m.PackagePath(), ec);
  if (ec) m.CopyPackage(f.package);
}

// The run's own files: temporary files, second names, the journal.
bool IsRunsFile(const std::string& name) {
  return (name.starts_with("UPTMP") || name.starts_with("UPOLD")) || name.starts_with("UPVELTA.JN");
}

Tree ProductFiles(Tree t) {
  std::erase_if(t, [](const auto& e) { return IsRunsFile(e.first); });
  return t;
}

// After a plain rerun: exactly one release, nothing of a run left.
void CheckOneRelease(const Machine& m, const BuiltPackage& f, const Scenario& s, Figures& figures, const char* when) {
  const RunResult r = RunPackage(m);
  ++figures.reruns;
  const Tree now = m.ProgramFiles();
  if (r.status != 0) figures.Violation(s, std::string(when) + ": rerun ended with " + std::to_string(r.status));
  // Contents and dates.
  if (now != f.oldTree && now != UpgradedRelease(f)) {
    std::string tail;
    const auto blocks = ReadLog(m.Host("C:\\VELTA\\UPGRADE.LOG"));
    if (!blocks.empty())
      for (std::size_t i = blocks.back().body.size() > 6 ? blocks.back().body.size() - 6 : 0;
           i < blocks.back().body.size(); ++i)
        tail += " | " + blocks.back().body[i];
    figures.Violation(
        s, std::string(when) + ": rerun left a mixture: " + Names(now) + tail + " || " + r.transcript + r.err);
  }
}

// Runs one scenario; false when the armed call was never reached.
bool RunScenario(const BuiltPackage& f, const Scenario& s, Figures& figures) {
  Machine m;
  Install(m, f, s.upgrade);
  const Tree before = m.ProgramFiles();
  const fs::path snapshots = m.Host("C:\\SNAPSHOTS");
  const RunResult r = RunPackage(m, {"OS2_FAULT=" + s.fault, "OS2_SYNC_SNAPSHOTS=" + snapshots.string()});
  if (s.crash && r.status != kCrashStatus) return false;
  if (r.status == 2 && r.err.find("OS2_FAULT") != std::string::npos) {
    figures.Violation(s, "the fault was refused: " + r.err);
    return false;
  }
  ++(s.crash ? figures.points : figures.faults);
  const Tree after = m.ProgramFiles();
  const Tree target = s.upgrade ? UpgradedRelease(f) : f.oldTree;
  const bool success = r.transcript.find("Congratulations") != std::string::npos;
  // A file whose date could not be set is committed undated.
  if (success && !SameBytes(ProductFiles(after), target)) figures.Violation(s, "success reported over " + Names(after));
  // Nothing lost: each file is somewhere, as one release or the other has it.
  for (const auto& [name, file] : before) {
    bool found = false;
    const auto t = target.find(name);
    for (const auto& [n2, f2] : after)
      found = found || f2.bytes == file.bytes || (t != target.end() && f2.bytes == t->second.bytes);
    if (!found && target.count(name)) figures.Violation(s, name + " exists nowhere");
  }

  if (s.crash) {
    // The power cut: the directory as its last flush left it.
    fs::path last;
    std::error_code ec;
    if (fs::exists(snapshots))
      for (const auto& e : fs::directory_iterator(snapshots)) {
        std::ifstream in(e.path() / ".dir");
        std::string dir;
        std::getline(in, dir);
        if (fs::path(dir) == m.Host("C:\\VELTA") && (last.empty() || e.path().filename() > last.filename()))
          last = e.path();
      }
    Machine cut;
    Install(cut, f, s.upgrade);
    if (!last.empty()) {
      for (const auto& e : fs::directory_iterator(cut.Host("C:\\VELTA")))
        if (e.is_regular_file()) fs::remove(e.path(), ec);
      for (const auto& e : fs::directory_iterator(last))
        if (e.path().filename() != ".dir") {
          const fs::path to = cut.Host("C:\\VELTA") / e.path().filename();
          if (fs::copy_file(e.path(), to, ec)) fs::last_write_time(to, fs::last_write_time(e.path()), ec);
        }
    }
    ++figures.cuts;
    CheckOneRelease(cut, f, s, figures, "after the power cut");
  }
  CheckOneRelease(m, f, s, figures, "after the fault");
  return true;
}

// What each kind of call may meet.
struct Kind {
  const char* op;
  std::vector<const char*> errors;
};
const Kind kKinds[] = {
    {"open", {"EIO", "ENOSPC", "EACCES", "EMFILE"}},
    {"write", {"EIO", "ENOSPC"}},
    {"close", {"EIO"}},
    {"remove", {"EIO", "EACCES", "EBUSY"}},
    {"rename", {"EIO", "EACCES", "EBUSY", "EEXIST"}},
    {"link", {"EPERM", "EIO"}},
    {"attrib", {"EIO", "EPERM"}},
    {"mkdir", {"EIO", "ENOSPC"}},
    {"sync", {"EIO"}},
};

TEST(Crash, OneReleaseAtEveryCrashPointAndFault) {
  const BuiltPackage& f = TheFixture();
  std::map<uint32_t, int> ops;
  for (const auto& item : f.items) ops[item.operation]++;
  ASSERT_EQ(ops[1], 2) << "two files rebuilt";
  ASSERT_EQ(ops[2], 1) << "one replaced whole";
  ASSERT_EQ(ops[3], 1) << "one added";
  ASSERT_EQ(ops[4], 1) << "one withdrawn";

  // Under the sanitizers, every STRIDE-th call.
#ifdef CRASH_STRIDE
  const uint64_t stride = CRASH_STRIDE;
#else
  const uint64_t stride = 1;
#endif
  Figures figures;
  std::vector<std::pair<bool, const Kind*>> lanes;
  for (bool upgrade : {true, false})
    for (const Kind& k : kKinds)
      if (!std::getenv("CRASH_ONLY") || std::string(std::getenv("CRASH_ONLY")) == k.op) lanes.emplace_back(upgrade, &k);
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i; (i = next++) < lanes.size();) {
      const auto [upgrade, kind] = lanes[i];
      for (uint64_t n = 1;; n += stride) {
        const std::string at = std::string(kind->op) + ":" + std::to_string(n) + ":";
        if (!RunScenario(f, {upgrade, at + "crash", true}, figures)) break;
        for (const char* error : kind->errors) RunScenario(f, {upgrade, at + error, false}, figures);
      }
    }
  };
  const unsigned threads = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);
  for (auto& t : pool) t.join();

  std::printf("crash points %d, injected faults %d, power cuts %d, reruns %d, violations %zu\n", figures.points.load(),
              figures.faults.load(), figures.cuts.load(), figures.reruns.load(), figures.violations.size());
  // The loops went through the run's mutating calls (about 300 of them),
  // every stride-th one, rather than stopping at the first few.
  EXPECT_GT(uint64_t(figures.points.load()) * stride, 200u);
  for (std::size_t i = 0; i < figures.violations.size() && i < 40; ++i) ADD_FAILURE() << figures.violations[i];
  EXPECT_TRUE(figures.violations.empty());
}

}  // namespace
}  // namespace acceptance
