// The package command through the real stepwright-build: a package built
// from two small release trees is read back through the installer's own
// resource access, decompression and appliers, file by file both ways; it
// is byte-identical whatever the number of threads and whichever way the
// installer carries its resources; every refusal comes before any work and
// leaves nothing behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "builder/cli.h"
#include "builder/writer/commands.h"
#include "builder/tests/run_program.h"
#include "container/zipwriter.h"
#include "engine/velta.h"
#include "env/created.h"
#include "os2/doscalls.h"
#include "os2/layer.h"
#include "package/package.h"

namespace {

namespace fs = std::filesystem;
using buildertest::Outcome;
using buildertest::RunOptions;
using Bytes = std::vector<uint8_t>;

// Runs the build tool as a child process inside a fresh directory and judges it by its status, its
// messages and the files it leaves. The fixture fills that directory with the same two releases
// each time, Args makes the standard command line and Tool runs it at a fixed time stamp. For
// checks in process, SetOwnModuleFile points the resource calls at a finished package, a setting
// that outlives the call and that TearDown resets. Tests of refusals and failures take a Listing
// before the run and expect the same one after it.
const std::string kTool = STEPWRIGHT_BUILD_EXE;
const std::string kResources = UPVELTA_RES;

// Yields lower-case letters only, so a digit or '!' put in later is sure to be a change. The
// generator is passed by reference and moves on, which makes successive calls give different
// bytes.
Bytes Random(std::mt19937& rng, std::size_t n) {
  Bytes b(n);
  for (auto& c : b) c = uint8_t(rng() % 26 + 'a');
  return b;
}

class Package : public ::testing::Test {
 public:
  // Also called by hand between the cases of the refusal test, so it must build everything anew
  // and depend on nothing left from an earlier call.
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, hence an array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/package_test.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::create_directories(dir_ / "old");
    fs::create_directories(dir_ / "new");
    fs::create_directories(dir_ / "tpl");
    // The fixed seed gives the same trees in every SetUp. A Random call added in the middle shifts
    // the contents of all files made after it.
    std::mt19937 rng(11);
    const Bytes program = Random(rng, 30000);
    Bytes program2 = program;
    // The two inserted bytes move the rest along, 30000 to 30002 bytes, so a diff has to find
    // matches at shifted offsets. Index 20000 on the next line is byte 19998 of the old program.
    program2.insert(program2.begin() + 1000, {'v', '2'});
    program2[20000] = '!';
    // Times differ from file to file, so a date taken from the wrong file or the wrong release
    // would be noticed.
    Put("old/VELTA.EXE", program, 1000000000);
    Put("new/VELTA.EXE", program2, 1100000000);
    Put("old/HELP.TXT", Random(rng, 5000), 1000000001);
    Put("new/HELP.TXT", Random(rng, 5000), 1100000001);  // unrelated: replaced whole
    const Bytes same = Random(rng, 700);
    Put("old/SAME.DLL", same, 1000000002);
    Put("new/SAME.DLL", same, 1000000002);
    Put("old/GONE.HLP", Random(rng, 300), 1000000003);
    Put("new/ADDED.TXT", Random(rng, 400), 1100000004);
    Put("old/EMPTY.LOG", {}, 1000000005);  // empty in both: left out, and so left alone
    Put("new/EMPTY.LOG", {}, 1000000005);
    Put("tpl/LETTER.TPL", Random(rng, 3000), 0);
    // Any executable stands for the installer; its resources come apart.
    fs::copy_file("/bin/true", dir_ / "installer");
  }
  void TearDown() override {
    // A test may have pointed the resource calls at a package in this directory; the setting is
    // reset before the file goes.
    os2::SetOwnModuleFile("");
    fs::remove_all(dir_);
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  void Put(const std::string& name, const Bytes& bytes, time_t mtime) const {
    // The unnamed stream is closed when this statement ends, so the time set below is not
    // overwritten by a late flush. The folder must exist already, since ofstream creates none.
    std::ofstream(Path(name), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, Path(name).c_str(), times, 0);
  }
  Bytes Get(const std::string& name) const {
    const std::string s = buildertest::Slurp(Path(name));
    return Bytes(s.begin(), s.end());
  }
  // Paths are relative because the tool runs inside dir_, and the expected messages quote them in
  // that form. Extra options go at the end and must not repeat one given here, as the tool refuses
  // an option given twice.
  std::vector<std::string> Args(const std::string& output, std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {kTool,         "package",     "--old",       "old",         "--new",
                                     "new",         "--templates", "tpl",         "--old-label", "Release 4.1",
                                     "--new-label", "Release 4.2", "--installer", "installer",   "--resources",
                                     kResources,    "-o",          output};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // A package is stamped with the time it is made: the runs compared here
  // are made at one fixed time, as a reproducible build makes them.
  Outcome Tool(std::vector<std::string> args) const {
    RunOptions options;
    options.directory = dir_.string();
    options.env = {{"SOURCE_DATE_EPOCH", "1772719629"}};
    return buildertest::Run(args, options);
  }
  // Every file with its size and a digest of its contents (the size alone
  // when it is large).
  std::map<std::string, std::string> Listing() const {
    std::map<std::string, std::string> all;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      // Skipping what is not a regular file also keeps the "fifo" case from blocking here on a
      // pipe nobody writes to.
      if (!e.is_regular_file()) continue;
      const std::string rel = fs::relative(e.path(), dir_).string();
      std::string digest = std::to_string(e.file_size());
      // From 1 MiB on the contents are not read, which spares the "4 GB file" case from loading
      // its huge file into memory.
      if (e.file_size() < (1 << 20))
        digest += " " + std::to_string(std::hash<std::string>{}(buildertest::Slurp(Path(rel))));
      all[rel] = digest;
    }
    return all;
  }

  fs::path dir_;
};

// The file rebuilt by the installer's applier from `source` (null: none).
Bytes Rebuilt(bool upgrade, const Bytes* source, const FILEENTRY& fe, PBYTE stream, ULONG size) {
  FILE* src = nullptr;
  if (source) {
    src = std::tmpfile();
    std::fwrite(source->data(), 1, source->size(), src);
    // Writing left the position at the end; the applier has to start reading at the first byte.
    std::rewind(src);
  }
  FILE* tmp = std::tmpfile();
  // The appliers take a pointer to a writable entry. Working on a copy keeps the caller's entry
  // intact for the run in the other direction.
  FILEENTRY entry = fe;
  const BYTE ok = upgrade ? UpgradeFile(src, tmp, stream, size, &entry) : RevertFile(src, tmp, stream, size, &entry);
  // A fatal ASSERT cannot be used in a function that returns a value. Going on after a failure
  // also lets both temporary files be closed.
  EXPECT_EQ(ok, TRUE);
  std::fflush(tmp);
  std::rewind(tmp);
  Bytes out;
  uint8_t buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, tmp)) > 0;) out.insert(out.end(), buf, buf + n);
  std::fclose(tmp);
  if (src) std::fclose(src);
  return out;
}

TEST_F(Package, EveryFileRebuildsBothWaysThroughTheInstallersOwnRoad) {
  const Outcome o = Tool(Args("PKG.EXE"));
  ASSERT_EQ(o.status, 0) << o.err;
  // The old files add up to 30000 + 5000 + 700 + 300 = 36,000 bytes and the new ones to 30002 +
  // 5000 + 700 + 400 = 36,102. EMPTY.LOG is not among the five. Compressed sizes and the time
  // taken are matched by pattern only.
  EXPECT_TRUE(std::regex_match(
      o.out, std::regex("PKG\\.EXE: 5 files \\(1 rebuilt, 1 replaced, 1 added, 1 withdrawn, 1 unchanged\\), 1 "
                        "templates, old 36,000, new 36,102 -> [0-9,]+ bytes compressed \\([0-9.]+ %\\); [0-9,]+ "
                        "bytes: installer [0-9,]+ \\+ payload [0-9,]+, [0-9.]+ s\n")))
      << o.out;
  EXPECT_EQ(o.err, "stepwright-build: EMPTY.LOG is empty in both releases; left out of the package, which leaves it "
                   "as it is\n");
  EXPECT_NE(fs::status(Path("PKG.EXE")).permissions() & fs::perms::owner_exec, fs::perms::none);
  // The program's own bytes come first, unchanged.
  const Bytes image = Get("PKG.EXE"), program = Get("installer");
  // Must stay fatal: std::equal below reads program.size() bytes from image without checking its
  // end.
  ASSERT_GT(image.size(), program.size());
  EXPECT_TRUE(std::equal(program.begin(), program.end(), image.begin()));
  // The installer (the program and its own texts, dialogs and icon) and
  // the payload make up the package; inspect tells the same split.
  std::smatch split;
  ASSERT_TRUE(
      std::regex_search(o.out, split, std::regex("; ([0-9,]+) bytes: installer ([0-9,]+) \\+ payload ([0-9,]+),")));
  // Drops the thousands separators, so that "36,102" becomes 36102.
  auto number = [](std::string text) { return std::stoull(std::regex_replace(text, std::regex(","), "")); };
  const uint64_t installer_part = number(split[2]), payload = number(split[3]);
  EXPECT_EQ(number(split[1]), image.size());
  EXPECT_EQ(installer_part + payload, image.size());
  EXPECT_GT(installer_part, program.size());
  EXPECT_LT(installer_part, program.size() + std::filesystem::file_size(kResources));

  // From here on FindAndLoadRes finds its resources in the new package.
  os2::SetOwnModuleFile(Path("PKG.EXE"));
  auto* version = static_cast<const uint8_t*>(FindAndLoadRes(0, RES_VERSION, nullptr));
  ASSERT_NE(version, nullptr);
  VERSIONENTRY ve;
  std::memcpy(&ve, version, sizeof ve);
  EXPECT_EQ(ve.dwNumFileEntry, 5u);
  // 36102 + 3000 + 1023 = 40125, and 40125 / 1024 gives 39, the same 39 KB that inspect reports
  // below.
  EXPECT_EQ(ve.dwNeededDiskSpace, (36102u + 3000 + 1023) / 1024);  // new files and the template, rounded up
  // Items: changed files first (rebuilt, added, replaced, withdrawn), then
  // the unchanged one; each group by name.
  std::vector<std::pair<std::string, uint32_t>> items;
  // The items follow the 84-byte header, each 12 fixed bytes and a name ended by a zero byte.
  // VELTA.EXE at 84 takes 12 + 9 + 1 = 22 bytes, so the next item starts at 106; such offsets need
  // not be aligned, hence the memcpy.
  std::size_t at = 84;
  for (uint32_t i = 0; i < ve.dwNumFileEntry; ++i) {
    VERSIONITEM vi;
    std::memcpy(&vi, version + at, sizeof vi);
    const std::string name(reinterpret_cast<const char*>(version + at + 12));
    items.emplace_back(name, vi.dwOperand);
    // Items are numbered from 1 in list order, and the same numbers fetch the file's entry and
    // delta resources below.
    EXPECT_EQ(vi.dwFileEntry, i + 1);
    at += 12 + name.size() + 1;
  }
  // Released only now, after the last item has been read out of it.
  DosFreeResource(const_cast<uint8_t*>(version));
  // SAME.DLL carries operation 1 although nothing in it changed: an unchanged file travels as a
  // rebuild, told apart here by its place at the end. The groups do not follow the operation
  // numbers, as 3 comes before 2.
  const std::vector<std::pair<std::string, uint32_t>> expected = {
      {"VELTA.EXE", 1}, {"ADDED.TXT", 3}, {"HELP.TXT", 2}, {"GONE.HLP", 4}, {"SAME.DLL", 1}};
  EXPECT_EQ(items, expected);

  for (uint32_t n = 1; n <= ve.dwNumFileEntry; ++n) {
    ULONG size = 0;
    auto* res = static_cast<const char*>(FindAndLoadRes(n, RES_FILEENTRY, &size));
    ASSERT_NE(res, nullptr);
    const std::string name(res);
    FILEENTRY fe;
    // The entry starts right after the name's zero byte, at an offset that depends on the name's
    // length, so it is copied out and not read in place. The copy also outlives the resource freed
    // on the next line.
    std::memcpy(&fe, res + name.size() + 1, sizeof fe);
    DosFreeResource(const_cast<char*>(res));
    PVOID delta = FindAndLoadRes(n, RES_DELTA, &size);
    ASSERT_NE(delta, nullptr) << name;
    PVOID block = nullptr;
    ULONG stream_size = 0;
    // Hands back a block of its own, which stays in use until MemFree at the end of the turn; the
    // compressed resource can go at once.
    ASSERT_TRUE(Decompress(delta, size, &block, &stream_size)) << name;
    DosFreeResource(delta);
    const bool in_old = fs::exists(Path("old/" + name)), in_new = fs::exists(Path("new/" + name));
    // A file missing from one release counts as empty, so its entry must give size 0 on that side.
    const Bytes old_file = in_old ? Get("old/" + name) : Bytes{}, new_file = in_new ? Get("new/" + name) : Bytes{};
    struct stat st;
    // GONE.HLP has no new file to take a time from, so its new date is not checked.
    if (in_new) {
      ASSERT_EQ(::stat(Path("new/" + name).c_str(), &st), 0);
      EXPECT_EQ(int32_t(fe.dwNewDate), st.st_mtime) << name;
    }
    EXPECT_EQ(fe.dwOldSize, old_file.size()) << name;
    EXPECT_EQ(fe.dwNewSize, new_file.size()) << name;
    const auto stream = static_cast<PBYTE>(block);
    switch (fe.dwOperand) {
      // One stream serves both directions; only the source file and the applier differ. SAME.DLL
      // comes through here as well as VELTA.EXE.
      case OP_UPGRADE:
        EXPECT_EQ(Rebuilt(true, &old_file, fe, stream, stream_size), new_file) << name;
        EXPECT_EQ(Rebuilt(false, &new_file, fe, stream, stream_size), old_file) << name;
        break;
      // Rebuilt with no source at all, which shows that the stream holds the whole new file.
      case OP_REPLACE: EXPECT_EQ(Rebuilt(true, nullptr, fe, stream, stream_size), new_file) << name; break;
      case 3:  // added: the revert leaves an empty file, which the commit removes
        EXPECT_EQ(fe.dwOldCksm, 0u);
        EXPECT_EQ(Rebuilt(true, nullptr, fe, stream, stream_size), new_file) << name;
        EXPECT_EQ(Rebuilt(false, nullptr, fe, stream, stream_size), Bytes{}) << name;
        break;
      // Nothing is rebuilt for a withdrawn file; the check is that the operation was given to a
      // file only the old release has.
      case OP_WITHDRAW: EXPECT_TRUE(in_old && !in_new) << name; break;
      default: ADD_FAILURE() << name << " has operation " << fe.dwOperand;
    }
    MemFree(block);
  }

  // Inspect shows it back without a problem; zip tools list it.
  const Outcome shown = Tool({kTool, "inspect", "PKG.EXE"});
  EXPECT_EQ(shown.status, 0) << shown.out;
  // Inspect counts by stored operation, so its "2 rebuilt" is VELTA.EXE and SAME.DLL, where the
  // package command told 1 rebuilt and 1 unchanged. The byte counts of the split must agree
  // between the two commands.
  for (const std::string& text :
       {std::string("version: \"Release 4.1\" -> \"Release 4.2\", 5 files, needs 39 KB"),
        std::string("files by operation: 2 rebuilt (1) 1 replaced (2) 1 added (3) 1 withdrawn (4)"),
        std::string("  101 LETTER.TPL"), std::string("      0 Release 4.1 -> Release 4.2"),
        std::string("no problems found"),
        "installer " + std::to_string(installer_part) + " bytes, payload " + std::to_string(payload) + " bytes\n"})
    EXPECT_NE(shown.out.find(text), std::string::npos) << text << "\n" << shown.out;
  const Outcome listed = buildertest::Run({"/usr/bin/unzip", "-l", Path("PKG.EXE")});
  // unzip exits with 1 when it has mere warnings, so 0 asks for a clean listing despite the
  // program in front of the archive.
  EXPECT_EQ(listed.status, 0) << listed.err;
  // The line end belongs to the text sought: without it "9/1" would also be found in "9/1005".
  for (const char* entry : {"9/1\n", "9/1005\n", "1005/1026\n", "101/1027\n", "4/400\n", "5/1\n"})
    EXPECT_NE(listed.out.find(entry), std::string::npos) << entry;
}

TEST_F(Package, TheSameBytesWhateverTheThreadsAndWhereverTheResources) {
  ASSERT_EQ(Tool(Args("one", {"--threads", "1"})).status, 0);
  ASSERT_EQ(Tool(Args("many", {"--threads", "8"})).status, 0);
  // Holds only if the order in which threads finish leaves no trace in the layout. Tool's fixed
  // time stamp matters too, since the stamp is part of the package.
  EXPECT_EQ(Get("one"), Get("many"));

  // An installer that carries its resources appended: as a plain
  // concatenation, and as a package of its own (whose package resources
  // give way to the new ones).
  {
    // The inner block closes this stream, so that the whole file is on disk before the tool reads
    // it.
    std::ofstream cat(Path("concatenated"), std::ios::binary);
    const Bytes program = Get("installer");
    cat.write(reinterpret_cast<const char*>(program.data()), long(program.size()));
    const std::string resources = buildertest::Slurp(kResources);
    cat << resources;
  }
  for (const char* installer : {"concatenated", "one"}) {
    std::vector<std::string> args = Args(std::string("via-") + installer);
    // Removes --resources with its value by erasing up to -o, which relies on Args putting -o
    // right after that pair.
    args.erase(std::find(args.begin(), args.end(), "--resources"), std::find(args.begin(), args.end(), "-o"));
    *(std::find(args.begin(), args.end(), "--installer") + 1) = installer;
    const Outcome o = Tool(args);
    ASSERT_EQ(o.status, 0) << installer << ": " << o.err;
    // For "one" the package is its own installer and must come out as the same bytes, so old
    // package resources may not pile up.
    EXPECT_EQ(Get(std::string("via-") + installer), Get("one")) << installer;
  }

  // Unchanged files left out.
  ASSERT_EQ(Tool(Args("changed", {"--changed-only"})).status, 0);
  const Outcome shown = Tool({kTool, "inspect", "changed"});
  EXPECT_EQ(shown.status, 0) << shown.out;
  EXPECT_NE(shown.out.find("4 files"), std::string::npos);
  EXPECT_EQ(shown.out.find("SAME.DLL"), std::string::npos);
}

TEST_F(Package, AFailedRunKeepsTheOldPackageAndLeavesNothingBehind) {
  ASSERT_EQ(Tool(Args("PKG.EXE")).status, 0);
  // Taken after the first run, so the finished PKG.EXE is part of what every failed run below must
  // leave as it was.
  const auto before = Listing();
  // Writes past a limit fail as on a full disk: past 40 KB the package
  // (48 KB), past 10 KB already the proof of a 30 KB file.
  RunOptions small;
  small.directory = dir_.string();
  // Lies between the largest rebuilt file, 30,002 bytes, and the package, so that the proofs pass
  // and the failure falls on writing the output.
  small.file_size_limit = 40000;
  Outcome o = buildertest::Run(Args("PKG.EXE", {"-f"}), small);
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("cannot write PKG.EXE: File too large"), std::string::npos) << o.err;
  EXPECT_EQ(Listing(), before);
  small.file_size_limit = 10000;
  o = buildertest::Run(Args("PKG.EXE", {"-f"}), small);
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("cannot write the check's temporary file: File too large"), std::string::npos) << o.err;
  EXPECT_EQ(Listing(), before);
  // A crash while a delta is being proved.
  RunOptions crash;
  crash.directory = dir_.string();
  crash.env = {{"OS2_FAULT", "write:3:crash"}};
  o = buildertest::Run(Args("PKG.EXE", {"-f", "--threads", "4"}), crash);
  // Differs from the 1 of an ordinary failure, so the test cannot pass on a run that was merely
  // refused.
  EXPECT_EQ(o.status, 86);
  EXPECT_EQ(Listing(), before);
}

TEST_F(Package, ProgressOnATerminal) {
  RunOptions now;
  now.directory = dir_.string();
  now.env = {{"STEPWRIGHT_PROGRESS_DELAY", "0"}};
  std::mt19937 rng(5);
  // Two unrelated files of 256 KiB give the run some work to report on.
  Put("old/BIG.DAT", Random(rng, 256 << 10), 0);
  Put("new/BIG.DAT", Random(rng, 256 << 10), 0);
  const Outcome o = buildertest::RunOnTerminal(Args("PKG.EXE", {"--threads", "2"}), now);
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.err.find("stepwright-build: package PKG.EXE: "), std::string::npos) << o.err;
  EXPECT_NE(o.err.find(" files "), std::string::npos) << o.err;
  // Standard output keeps to its single summary line; progress belongs on the error stream even
  // when both are a terminal.
  EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 1) << o.out;
}

TEST_F(Package, AReplacedFileIsRebuiltWhenNoOtherTellsTheReleasesApart) {
  // Only HELP.TXT, unrelated in the two releases, changes: replaced whole,
  // the installer would pass it over and take the new release for the old.
  fs::copy_file(Path("old/VELTA.EXE"), Path("new/VELTA.EXE"), fs::copy_options::overwrite_existing);
  fs::remove(Path("new/ADDED.TXT"));
  const Outcome o = Tool(Args("PKG.EXE"));
  ASSERT_EQ(o.status, 0) << o.err;
  // VELTA.EXE and SAME.DLL are the 2 unchanged, GONE.HLP the withdrawn one, HELP.TXT the rebuilt
  // one. The copied VELTA.EXE has a fresh modification time, so unchanged is a matter of contents
  // and not of dates.
  EXPECT_NE(o.out.find("4 files (1 rebuilt, 0 replaced, 0 added, 1 withdrawn, 2 unchanged)"), std::string::npos)
      << o.out;
  const Outcome shown = Tool({kTool, "inspect", "PKG.EXE"});
  // HELP.TXT is stored with operation 1, where the unmodified fixture gives it 2.
  EXPECT_TRUE(std::regex_search(shown.out, std::regex("\\n +1 HELP\\.TXT +1 "))) << shown.out;
}

TEST_F(Package, WhatCannotWorkIsRefusedBeforeAnyWork) {
  struct Case {
    std::string what;
    // Changes the fresh tree before the run; null where the arguments alone make the case.
    std::function<void(Package&)> spoil;
    // Options with their values, in the order of a command line; "-f" is the one entry that takes
    // no value.
    std::vector<std::string> extra;
    std::string message;
    // 1 for a job the tool refuses, 2 for a command line it cannot accept.
    int status = 1;
    const char* drop = nullptr;  // an option left out, with its value
    const char* source_date_epoch = nullptr;
  };
  const std::vector<Case> cases = {
      {"long label",
       nullptr,
       {"--old-label", std::string(30, 'x')},
       "the release label \"" + std::string(30, 'x') + "\" is longer than 29 characters"},
      {"bar in a label", nullptr, {"--new-label", "4|2"}, "the release label \"4|2\" holds a '|'"},
      {"empty label", nullptr, {"--new-label", " "}, "a release label is empty"},
      {"line end in a label",
       nullptr,
       {"--old-label", "4.1\n"},
       "the release label \"4.1\\x0A\" holds a control character"},
      {"folders",
       [](Package& p) {
         // Created in the order lib, bin, while the message must name them sorted.
         for (const char* d : {"lib", "bin"}) fs::create_directory(p.dir_ / "new" / d);
       },
       {},
       "new holds 2 folders (bin/, lib/): a release tree is the files of the product's program directory"},
      // Labels the customer cannot tell apart on the wizard's pages.
      {"equal labels", nullptr, {"--new-label", "Release 4.1"}, "cannot be told apart"},
      {"labels equal but for case and blanks",
       nullptr,
       {"--new-label", " release  4.1"},
       "the release labels \"Release 4.1\" and \" release  4.1\" cannot be told apart"},
      {"no clock", nullptr, {}, "SOURCE_DATE_EPOCH is \"soon\", not a number of seconds", 1, nullptr, "soon"},
      {"fifo", [](Package& p) { ::mkfifo(p.Path("old/PIPE").c_str(), 0600); }, {}, "old/PIPE is not a regular file"},
      {"case twins",
       [](Package& p) { p.Put("new/velta.exe", {1}, 0); },
       {},
       "\"VELTA.EXE\" and \"velta.exe\" in new differ only in case"},
      {"backslash", [](Package& p) { p.Put("new/A\\B", {1}, 0); }, {}, "is not a bare file name for the installer"},
      {"control character",
       [](Package& p) { p.Put("new/A\tB", {1}, 0); },
       {},
       "is not a bare file name for the installer (it holds a control character)"},
      // Its backup name would not fit 255 characters.
      {"249 characters",
       [](Package& p) { p.Put("new/" + std::string(249, 'N'), {1}, 0); },
       {},
       "is not a bare file name for the installer (it is longer than 248 characters)"},
      {"256 files",
       [](Package& p) {
         // 251 files on top of the fixture's five make 256, one past the limit; EMPTY.LOG does not
         // count.
         for (int i = 0; i < 251; ++i) p.Put("new/F" + std::to_string(i), {1}, 0);
       },
       {},
       "the two releases hold 256 files; a package holds at most 255"},
      // The installer would remove the file on the way to the release that has it empty.
      {"added empty", [](Package& p) { p.Put("new/EMPTY.INI", {}, 0); }, {}, "new/EMPTY.INI is empty: the installer"},
      {"emptied", [](Package& p) { p.Put("new/HELP.TXT", {}, 0); }, {}, "new/HELP.TXT is empty: the installer"},
      {"empty before", [](Package& p) { p.Put("old/VELTA.EXE", {}, 0); }, {}, "old/VELTA.EXE is empty: the installer"},
      {"withdrawn empty", [](Package& p) { p.Put("old/GONE.HLP", {}, 0); }, {}, "old/GONE.HLP is empty: the installer"},
      // Names of the installer's own files in the program directory.
      {"the log",
       [](Package& p) { p.Put("new/upgrade.log", {1}, 0); },
       {},
       "new/upgrade.log cannot be a file of the product: the installer appends its log"},
      {"a temporary file",
       [](Package& p) { p.Put("old/UPTMP003.TMP", {1}, 0); },
       {},
       "old/UPTMP003.TMP cannot be a file of the product: the installer rebuilds files into temporary files"},
      {"a backup",
       [](Package& p) { p.Put("old/VELTA001.ZQV", {1}, 0); },
       {},
       "old/VELTA001.ZQV cannot be a file of the product: the installer keeps its backups"},
      // Nothing the installer could identify an installation of the new release by.
      {"only withdrawn",
       [](Package& p) {
         // With these two made equal and ADDED.TXT removed, GONE.HLP is the only difference left
         // between the releases.
         for (const char* name : {"VELTA.EXE", "HELP.TXT"})
           fs::copy_file(p.Path(std::string("old/") + name), p.Path(std::string("new/") + name),
                         fs::copy_options::overwrite_existing);
         fs::remove(p.Path("new/ADDED.TXT"));
       },
       {},
       "the new release only withdraws files; the installer could not tell"},
      {"the same files",
       [](Package& p) {
         // Copying the whole tree also brings GONE.HLP into the new release, so nothing is
         // withdrawn either.
         fs::remove_all(p.dir_ / "new");
         fs::copy(p.dir_ / "old", p.dir_ / "new");
       },
       {},
       "the new release holds the same files as the old one"},
      {"4 GB file",
       [](Package& p) { fs::resize_file(p.Path("new/HELP.TXT"), 0xFFFFFFFFull); },
       {},
       "new/HELP.TXT is 4 GB or larger"},
      {"no installer", nullptr, {"--installer", "missing"}, "cannot read missing: No such file or directory"},
      {"resources that are none",
       [](Package& p) { p.Put("bare.res", {}, 0); },
       {"--resources", "bare.res"},
       "bare.res holds no resources"},
      {"resources lacking the dialogs",
       [](Package& p) {
         // A well-formed archive with the single resource 5/1, so reading it succeeds and the
         // refusal is about what it lacks.
         container::ZipWriter only_texts;
         only_texts.Add(5, 1, Bytes(32, 0));
         ASSERT_TRUE(only_texts.WriteFile(p.Path("texts.res")));
       },
       {"--resources", "texts.res"},
       "the program's resources in texts.res lack 4/400, 4/401, 1/1"},
      {"output exists",
       [](Package& p) {
         // The three bytes are part of the listing compared below, so an overwritten file would be
         // noticed.
         p.Put("PKG.EXE", {1, 2, 3}, 0);
       },
       {},
       "PKG.EXE exists; use -f to replace it"},
      {"output is an input", nullptr, {"-f", "-o", "new/SAME.DLL"}, "the output new/SAME.DLL is also an input"},
      {"missing label", nullptr, {}, "--old-label is required", 2, "--old-label"},
      {"no threads", nullptr, {"--threads", "0"}, "--threads takes a number from 1 to 1024", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from untouched trees in a new directory. The framework has already run
    // SetUp once and runs TearDown once more at the end, so the calls stay in pairs.
    TearDown();
    SetUp();
    if (c.spoil) c.spoil(*this);
    std::vector<std::string> args = Args("PKG.EXE");
    // Options given twice are refused, so a case's own replace the defaults.
    for (std::size_t i = 0; i < c.extra.size(); ++i) {
      const std::string& opt = c.extra[i];
      if (opt == "-f") {
        args.push_back(opt);
        continue;
      }
      // For {"-f", "-o", "new/SAME.DLL"} the flag is appended and then the value after the default
      // -o is replaced. An option missing from the defaults, such as --threads, is appended with
      // its value. In both branches ++i steps over the value, which would otherwise be taken for
      // an option.
      auto it = std::find(args.begin(), args.end(), opt);
      if (it != args.end()) {
        *(it + 1) = c.extra[++i];
      } else {
        args.push_back(opt);
        args.push_back(c.extra[++i]);
      }
    }
    if (c.drop) {
      const auto it = std::find(args.begin(), args.end(), c.drop);
      args.erase(it, it + 2);
    }
    // Comes after spoil, so the case's own changes belong to the baseline and only what the run
    // does can make a difference.
    const auto before = Listing();
    RunOptions options;
    options.directory = dir_.string();
    if (c.source_date_epoch) options.env = {{"SOURCE_DATE_EPOCH", c.source_date_epoch}};
    // Not through Tool, which sets a valid SOURCE_DATE_EPOCH of its own and would hide the "no
    // clock" case.
    const Outcome o = buildertest::Run(args, options);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    // rfind with position 0 can match only at the start, so this asks that the message begin with
    // the tool's name.
    EXPECT_EQ(o.err.rfind("stepwright-build: ", 0), 0u) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(Listing(), before);
  }
}

TEST_F(Package, ChangedOnlyCountsTheFilesThePackageHolds) {
  // 252 unchanged files beside the 5 of the pair: too many for a package
  // that carries them, few enough once they are left out.
  for (int i = 0; i < 252; ++i) {
    // The counter is in the contents, so no two of these files are alike; 251, its highest value,
    // still fits a byte.
    Put("old/SAME" + std::to_string(i), {uint8_t(i), 1}, 0);
    Put("new/SAME" + std::to_string(i), {uint8_t(i), 1}, 0);
  }
  Outcome o = Tool(Args("PKG.EXE"));
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("the two releases hold 257 files; a package holds at most 255 (--changed-only leaves out"),
            std::string::npos)
      << o.err;
  o = Tool(Args("PKG.EXE", {"--changed-only"}));
  ASSERT_EQ(o.status, 0) << o.err;
  // The 252 files and SAME.DLL make 253 left out; the other four of the pair remain.
  EXPECT_NE(o.out.find(": 4 files (1 rebuilt, 1 replaced, 1 added, 1 withdrawn, 0 unchanged, 253 unchanged left out)"),
            std::string::npos)
      << o.out;
  // Changed files past the limit are refused by their own count.
  for (int i = 0; i < 252; ++i) Put("new/SAME" + std::to_string(i), {uint8_t(i), 2}, 0);
  // PKG.EXE exists from the run before, so without -f the refusal could be about that. The count
  // is now 252 + 4 = 256 changed files, with SAME.DLL the one unchanged.
  o = Tool(Args("PKG.EXE", {"-f", "--changed-only"}));
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("the two releases differ in 256 files (1 unchanged left out); a package holds at most 255"),
            std::string::npos)
      << o.err;
}

TEST_F(Package, QuietLeavesErrorsAndWarningsOnly) {
  const Outcome o = Tool(Args("PKG.EXE", {"-q"}));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "stepwright-build: EMPTY.LOG is empty in both releases; left out of the package, which leaves it "
                   "as it is\n");
  // The same command again without -f: the first run's output is in the way, and -q must not
  // silence that error.
  const Outcome failed = Tool(Args("PKG.EXE", {"-q"}));
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("PKG.EXE exists; use -f"), std::string::npos) << failed.err;
}

TEST_F(Package, StampedWithTheTimeItWasMade) {
  // Calls buildertest::Run itself because Tool has one fixed stamp; between these builds only the
  // output name and the stamp vary.
  auto build = [&](const std::string& output, const char* epoch) {
    RunOptions options;
    options.directory = dir_.string();
    options.env = {{"SOURCE_DATE_EPOCH", epoch}};
    const Outcome o = buildertest::Run(Args(output), options);
    EXPECT_EQ(o.status, 0) << o.err;
  };
  build("one", "1772719629");
  build("again", "1772719629");
  build("later", "1772719630");
  // The two differ in output name, so the name may not find its way into the package.
  EXPECT_EQ(Get("one"), Get("again"));  // made again, byte for byte
  EXPECT_NE(Get("one"), Get("later"));
  struct stat st;
  ASSERT_EQ(::stat(Path("one").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1772719629);
  // What the installer reads for line 3 of its log.
  os2::SetOwnModuleFile(Path("one"));
  // 1772719629 leaves 50829 seconds in its UTC day, which is 14 * 3600 + 7 * 60 + 9. The day of
  // the month is padded with a blank, not a zero.
  EXPECT_STREQ(PackageCreated(), "14:07:09 Mar  5 2026");
  os2::SetOwnModuleFile(Path("later"));
  // Another module file must give another answer, so a stamp remembered from the first one would
  // fail here.
  EXPECT_STREQ(PackageCreated(), "14:07:10 Mar  5 2026");
  const Outcome shown = Tool({kTool, "inspect", "one"});
  EXPECT_NE(shown.out.find("\nmade 14:07:09 Mar  5 2026\n"), std::string::npos) << shown.out;
  // A stamp not of that form (it comes with the package) gives way to the
  // program's own build time, as does none.
  std::string own;
  // The case without a stamp has to come first, since it sets the value the others are compared
  // with. The rest each miss the form by one character: a blank at the end, a line end for a
  // blank, a small letter in the month.
  for (const std::string stamp : {"", "14:07:09 Mar  5 2026 ", "14:07:09 Mar\n 5 2026", "14:07:09 mar  5 2026"}) {
    container::ZipWriter forged;
    if (!stamp.empty()) forged.Add(9, RESID_CREATED, Bytes(stamp.begin(), stamp.end()));
    forged.Add(9, 1, Bytes(84, 0));
    ASSERT_TRUE(forged.WriteFile(Path("forged")));
    os2::SetOwnModuleFile(Path("forged"));
    if (stamp.empty()) own = PackageCreated();
    EXPECT_EQ(PackageCreated(), own) << stamp;
  }
  // Checks the fallback itself, as the comparisons above would also hold if it were malformed. [
  // 1-3] allows the blank before a day of one digit.
  EXPECT_TRUE(std::regex_match(own, std::regex(R"(\d\d:\d\d:\d\d [A-Z][a-z]{2} [ 1-3]\d \d{4})"))) << own;
}

}  // namespace
