// The real stepwright-build as a user meets it: nothing given as input is
// ever lost, an existing output is kept unless forced and after any failure,
// no temporary file is left behind, hostile files are refused before work,
// and the conventions (help, version, exit codes, messages, progress, one
// summary line) hold for every command.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "builder/delta_file.h"
#include "builder/le32.h"
#include "builder/writer/writer.h"
#include "builder/tests/run_program.h"

namespace {

namespace fs = std::filesystem;
using buildertest::Outcome;
using buildertest::RunOptions;
using Bytes = std::vector<uint8_t>;

// Runs the built tool as a separate process and judges it by exit status, the two output streams
// and the files it leaves. Each test gets a fresh directory, where SetUp writes an old and a new
// file and lets the tool itself make a delta and a compressed resource from them. Most tests are
// tables of command lines run through Tool; where a run must change nothing, Listing is taken
// before and after and compared. Tests may thus damage or replace files freely, but within one
// test later runs see what earlier ones left.
const std::string kTool = STEPWRIGHT_BUILD_EXE;

// Makes writes beyond this many bytes of a file fail, which brings on a write error in the middle
// of a run without needing a full disk.
RunOptions WithSizeLimit(long bytes) {
  RunOptions o;
  o.file_size_limit = bytes;
  return o;
}
RunOptions WithEnv(const std::string& name, const std::string& value) {
  RunOptions o;
  o.env = {{name, value}};
  return o;
}

// Holds the scratch directory and the helpers that take names relative to it, the same names the
// tool is given, so that messages can be compared word for word.
class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/cli_test.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // A fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    Bytes old_file(20000), new_file;
    // Seven letters, 'a' to 'g', make data that compresses well but is not trivial.
    for (auto& b : old_file) b = uint8_t(rng() % 7 + 'a');
    new_file = old_file;
    // Four inserted bytes make the new file 20,004 long and shift all that follows; the flip at
    // 12000 then changes the case of the letter that stood at 11996 in the old file. The delta has
    // to cover both an insertion and a change in place.
    new_file.insert(new_file.begin() + 5000, {'n', 'e', 'w', '!'});
    new_file[12000] ^= 0x20;
    Write("old", old_file);
    Write("new", new_file);
    Write("keep", Text("precious contents"));
    // A failed assertion here keeps the test body from running on missing files. Both commands
    // also prove that a plain run without force works when the output is new.
    ASSERT_EQ(Tool({"diff", "old", "new", "delta"}).status, 0);
    ASSERT_EQ(Tool({"implode", "new", "res"}).status, 0);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  // Replaces what the file held, so a test can restore "keep" between rounds.
  void Write(const std::string& name, const Bytes& bytes) const {
    std::ofstream(Path(name), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
  }
  Bytes Read(const std::string& name) const {
    const std::string s = buildertest::Slurp(Path(name));
    return Bytes(s.begin(), s.end());
  }
  // Every name in the directory with its contents.
  std::map<std::string, Bytes> Listing() const {
    std::map<std::string, Bytes> all;
    // The iterator leaves out only "." and "..", so a forgotten temporary with its leading dot
    // appears as an extra entry. Comparing two listings therefore checks contents and leftovers at
    // once.
    for (const auto& e : fs::directory_iterator(dir_)) all[e.path().filename().string()] = Read(e.path().filename());
    return all;
  }
  // Runs the tool in the scratch directory.
  Outcome Tool(std::vector<std::string> args, RunOptions options = {}) const {
    // Both parameters are copies, so the program name and directory added here do not reach the
    // caller's tables.
    args.insert(args.begin(), kTool);
    options.directory = dir_.string();
    return buildertest::Run(args, options);
  }

  fs::path dir_;
};

// Every failure message is one line or more, each starting with the name.
void ExpectPrefixed(const std::string& err) {
  // Leaves only this helper; the calling test goes on with its next check.
  ASSERT_FALSE(err.empty());
  std::size_t at = 0;
  while (at < err.size()) {
    const std::size_t end = err.find('\n', at);
    const std::string line = err.substr(at, end - at);
    if (line.rfind("usage:", 0) != 0 && line.rfind("Try ", 0) != 0) {
      EXPECT_EQ(line.rfind("stepwright-build: ", 0), 0u) << line;
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
}

TEST_F(Cli, RebuildingInPlaceIsRefusedAndTheInputKept) {
  // Two more names for one file: the hard link shares the inode, while the symbolic link has to be
  // followed to reach it.
  fs::create_hard_link(Path("old"), Path("old-hard"));
  fs::create_symlink("old", Path("old-soft"));
  // Covers each input position, with and without force, and other spellings of the same file. A
  // delta counts as an input as well, so it cannot be overwritten by what is rebuilt from it.
  const std::vector<std::vector<std::string>> cases = {
      {"apply", "old", "delta", "old"},
      {"apply", "-f", "old", "delta", "old"},
      {"apply", "old", "delta", "delta"},
      {"revert", "new", "delta", "new"},
      {"diff", "old", "new", "old"},
      {"diff", "-f", "old", "new", "new"},
      {"implode", "old", "old"},
      {"explode", "-f", "res", "res"},
      {"apply", "-f", "old", "delta", "old-hard"},
      {"apply", "-f", "old", "delta", "old-soft"},
      {"apply", "-f", "old", "delta", "./old"},
  };
  // Taken after the links are made, so they are part of what must stay.
  const auto before = Listing();
  for (const auto& args : cases) {
    const Outcome o = Tool(args);
    EXPECT_EQ(o.status, 1) << args[0] << " " << args.back();
    // This ending tells the refusal apart from the one for an existing output, which would also
    // give status 1 in the cases without force.
    EXPECT_NE(o.err.find("; write the result to another file"), std::string::npos) << o.err;
    ExpectPrefixed(o.err);
    EXPECT_EQ(Listing(), before) << args[0] << " " << args.back();
  }
}

TEST_F(Cli, AnExistingOutputIsKeptWithoutForceAndReplacedWithIt) {
  const std::vector<std::vector<std::string>> cases = {
      {"apply", "old", "delta", "keep"}, {"revert", "new", "delta", "keep"}, {"diff", "old", "new", "keep"},
      {"implode", "old", "keep"},        {"explode", "res", "keep"},
  };
  for (const auto& args : cases) {
    // The forced run of the round before replaced this file, so each round starts from the known
    // contents.
    Write("keep", Text("precious contents"));
    const auto before = Listing();
    const Outcome refused = Tool(args);
    EXPECT_EQ(refused.status, 1) << args[0];
    EXPECT_EQ(refused.err, "stepwright-build: keep exists; use -f to replace it\n");
    EXPECT_EQ(Listing(), before) << args[0];

    std::vector<std::string> forced = args;
    // Placed right after the command name, before the operands: {"apply", "old", ...} becomes
    // {"apply", "--force", "old", ...}.
    forced.insert(forced.begin() + 1, "--force");
    EXPECT_EQ(Tool(forced).status, 0) << args[0];
    EXPECT_NE(Read("keep"), Text("precious contents")) << args[0];
  }
  // The last round's output is still there. It was exploded from "res", which SetUp made from
  // "new", so it must equal that file.
  EXPECT_EQ(Read("keep"), Read("new"));  // explode of new's resource
}

TEST_F(Cli, AFailedRunWithForceKeepsTheOutputAndLeavesNoTemporary) {
  // One flipped bit leaves the rest of the delta intact, so the run gets as far as comparing the
  // rebuilt file and fails only there.
  Bytes damaged = Read("delta");
  damaged[16] ^= 1;  // the new file's CRC-32
  Write("damaged", damaged);
  struct Case {
    std::vector<std::string> args;
    RunOptions options;
    std::string message;
  };
  // The failures come from different stages: a wrong source file, a wrong result, a write that
  // breaks off, an unreadable resource and a diff that fails its own proof. Force is given each
  // time, so that the target is really at stake.
  const std::vector<Case> cases = {
      {{"apply", "-f", "new", "delta", "keep"}, {}, "is not the file this delta was made from"},
      {{"apply", "-f", "old", "damaged", "keep"}, {}, "the rebuilt file has"},
      // Writes past 1000 bytes fail as on a full disk.
      {{"apply", "-f", "old", "delta", "keep"}, WithSizeLimit(1000), "cannot write keep: File too large"},
      {{"revert", "-f", "new", "delta", "keep"}, WithSizeLimit(1000), "cannot write keep: File too large"},
      {{"implode", "-f", "old", "keep"}, WithSizeLimit(100), "cannot write keep: File too large"},
      {{"explode", "-f", "res", "keep"}, WithSizeLimit(1000), "cannot write keep: File too large"},
      {{"explode", "-f", "delta", "keep"}, {}, "delta: "},
      // The proof that the stream rebuilds both files fails.
      {{"diff", "-f", "old", "new", "keep"}, WithEnv("OS2_FAULT", "write:1:EIO"), "does not rebuild both files"},
  };
  for (const auto& c : cases) {
    Write("keep", Text("precious contents"));
    const auto before = Listing();
    const Outcome o = Tool(c.args, c.options);
    EXPECT_EQ(o.status, 1) << c.args[0] << ": " << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    ExpectPrefixed(o.err);
    // Equality means both that "keep" has its old contents and that no temporary file stayed in
    // the directory.
    EXPECT_EQ(Listing(), before) << c.args[0] << ": " << o.err;
    EXPECT_EQ(o.out, "");
  }
}

// Here the process ends in the middle of writing instead of reporting an error. An unnamed
// temporary vanishes with the process, whereas a named one left behind would show in the listing.
TEST_F(Cli, ACrashWhileWritingLeavesTheTargetAsItWas) {
  const auto before = Listing();
  const Outcome o = Tool({"apply", "-f", "old", "delta", "keep"}, WithEnv("OS2_FAULT", "write:2:crash"));
  EXPECT_EQ(o.status, 86);
  EXPECT_EQ(Listing(), before);
}

TEST_F(Cli, OutputsTakeTheirNameOnlyWhenCompleteAndKeepTheirDate) {
  fs::remove(Path("keep"));
  ASSERT_EQ(Tool({"apply", "old", "delta", "rebuilt"}).status, 0);
  EXPECT_EQ(Read("rebuilt"), Read("new"));
  struct stat st_new, st_rebuilt;
  ASSERT_EQ(::stat(Path("new").c_str(), &st_new), 0);
  ASSERT_EQ(::stat(Path("rebuilt").c_str(), &st_rebuilt), 0);
  // The rebuilt file was written later than "new", so equal times mean that the date was set and
  // not left to the clock. st_mtime compares whole seconds.
  EXPECT_EQ(st_rebuilt.st_mtime, st_new.st_mtime);
  // A forced output keeps the permissions of the file it replaces.
  fs::permissions(Path("rebuilt"), fs::perms::owner_read | fs::perms::owner_exec);
  // The file now has no write permission, yet it can be replaced: a rename needs write access to
  // the directory, not to the old file.
  ASSERT_EQ(Tool({"revert", "-f", "new", "delta", "rebuilt"}).status, 0);
  EXPECT_EQ(Read("rebuilt"), Read("old"));
  EXPECT_EQ(fs::status(Path("rebuilt")).permissions(), fs::perms::owner_read | fs::perms::owner_exec);
}

TEST_F(Cli, HelpVersionAndExitCodes) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}}) {
    const Outcome o = Tool(args);
    EXPECT_EQ(o.status, 0);
    // rfind with position 0 can match only at the start, so this is a test for a prefix.
    EXPECT_EQ(o.out.rfind("usage: stepwright-build COMMAND", 0), 0u) << o.out;
    EXPECT_EQ(o.err, "");
  }
  for (const char* command : {"diff", "apply", "revert", "implode", "explode", "inspect"}) {
    for (const char* help : {"--help", "-h"}) {
      const Outcome o = Tool({command, help});
      EXPECT_EQ(o.status, 0) << command;
      EXPECT_EQ(o.out.rfind(std::string("usage: stepwright-build ") + command, 0), 0u) << o.out;
      EXPECT_NE(o.out.find("--quiet"), std::string::npos);
      EXPECT_EQ(o.err, "");
    }
  }
  for (const char* version : {"--version", "-V"}) {
    const Outcome o = Tool({version});
    EXPECT_EQ(o.status, 0);
    // regex_match must cover the whole output, so anything before or after the single version line
    // fails.
    EXPECT_TRUE(std::regex_match(o.out, std::regex("stepwright-build [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << o.out;
  }
  // Mistakes in the command line end with status 2, which sets them apart from status 1 for work
  // that failed. The file names need not exist, since the arguments are refused first.
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } usage[] = {
      {{}, "no command given"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"diff", "old", "new"}, "too few arguments"},
      {{"apply", "a", "b", "c", "d"}, "too many arguments"},
      {{"diff", "--frob", "old", "new", "x"}, "unknown option --frob"},
      {{"diff", "-z", "old", "new", "x"}, "unknown option -z"},
      {{"inspect", "-f", "x"}, "unknown option -f"},  // inspect writes nothing
      {{"diff", "--force=yes", "old", "new", "x"}, "option --force takes no value"},
  };
  for (const auto& c : usage) {
    const Outcome o = Tool(c.args);
    EXPECT_EQ(o.status, 2) << c.message;
    // The newline in the expected text makes the message end there, so extra words after it would
    // fail; the usage text has to follow on later lines.
    EXPECT_EQ(o.err.rfind(std::string("stepwright-build: ") + c.message + "\n", 0), 0u) << o.err;
    EXPECT_NE(o.err.find("usage: stepwright-build"), std::string::npos);
    EXPECT_EQ(o.out, "");
  }
  // "--" ends the options: a file may be named "-f".
  Write("-f", Read("old"));
  // Read as an option, "-f" would leave two operands and the run would end with "too few
  // arguments". Success shows that it was taken as the old file's name.
  EXPECT_EQ(Tool({"diff", "--", "-f", "new", "d2"}).status, 0);
}

TEST_F(Cli, MessagesNameTheFileAndTheSystemsReason) {
  // A directory and a pipe in the scratch directory. The pipe never gets a writer, so an open that
  // waited for one would hang the test.
  fs::create_directory(Path("folder"));
  ::mkfifo(Path("pipe").c_str(), 0600);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"apply", "missing.exe", "delta", "out"},
       "stepwright-build: cannot read missing.exe: No such file or directory\n"},
      {{"diff", "old", "missing.exe", "out"}, "stepwright-build: cannot read missing.exe: No such file or directory\n"},
      {{"inspect", "missing.exe"}, "stepwright-build: cannot read missing.exe: No such file or directory\n"},
      {{"apply", "folder", "delta", "out"}, "stepwright-build: folder is a directory, not a file\n"},
      {{"implode", "old", "folder"}, "stepwright-build: folder is a directory, not a file\n"},
      {{"implode", "old", "folder/"}, "stepwright-build: folder/ is a directory, not a file\n"},
      {{"apply", "old", "delta", "nowhere/out"},
       "stepwright-build: cannot write nowhere/out: directory nowhere: No such file or directory\n"},
      // Not regular: a device would be read for ever, a pipe would block.
      {{"apply", "/dev/zero", "delta", "out"}, "stepwright-build: /dev/zero is not a regular file\n"},
      {{"inspect", "/dev/zero"}, "stepwright-build: /dev/zero is not a regular file\n"},
      {{"apply", "old", "pipe", "out"}, "stepwright-build: pipe is not a regular file\n"},
      {{"implode", "old", "/dev/null"}, "stepwright-build: /dev/null is not a regular file\n"},
  };
  // Messages are compared in full, including the path as typed: "folder/" keeps its slash, and for
  // "nowhere/out" both the output and the missing directory are named.
  for (const auto& c : cases) {
    const Outcome o = Tool(c.args);
    EXPECT_EQ(o.status, 1) << c.err;
    EXPECT_EQ(o.err, c.err);
  }
  // One check after the loop is enough: none of the cases may create the file, and nothing removes
  // it in between.
  EXPECT_FALSE(fs::exists(Path("out")));
}

TEST_F(Cli, HostileDeltasAreRefusedBeforeAnythingIsWritten) {
  const Bytes stream(20, 0);  // one all-zero record
  // Joins a hand-made entry to a compressed resource, which allows headers that contradict their
  // stream.
  auto delta_with = [&](FILEENTRY e, Bytes resource) {
    Bytes out = builder::EncodeFileEntry(e);
    out.insert(out.end(), resource.begin(), resource.end());
    return out;
  };
  // Operation 2 stating a 4 GiB file from a 20-byte stream.
  Write("huge", delta_with({OP_REPLACE, 0, 0xFFFFFFFFu, 0, 0, 0, 0, 1}, builder::CompressedResource(stream)));
  // A stream stated far larger than its compressed bytes can hold.
  Bytes inflated = builder::CompressedResource(stream);
  // The resource begins with its stated size in four bytes, so this claims 4,294,967,295 bytes for
  // a stream of 20. The entry around it gives 20000 and 20004, the true lengths of "old" and
  // "new".
  inflated[0] = inflated[1] = inflated[2] = inflated[3] = 0xFF;
  Write("inflated", delta_with({OP_UPGRADE, 20000, 20004, 0, 0, 0, 0, 1}, inflated));
  Write("withdrawn", delta_with({OP_WITHDRAW, 5, 0, 0, 0, 0, 0, 1}, builder::CompressedResource(stream)));
  Write("unknown", delta_with({9, 5, 0, 0, 0, 0, 0, 1}, builder::CompressedResource(stream)));
  // The messages differ from case to case, which shows that each delta is refused for its own
  // fault and not by a common check.
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"apply", "old", "huge", "out"}, "which its 20-byte stream cannot produce"},
      {{"apply", "old", "inflated", "out"}, "more than its"},
      {{"apply", "old", "withdrawn", "out"}, "operation 4"},
      {{"revert", "old", "unknown", "out"}, "operation 9 is not one of"},
  };
  for (const auto& c : cases) {
    const Outcome o = Tool(c.args);
    EXPECT_EQ(o.status, 1) << c.message;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    // Checked in every round, so a file created by one case is reported with that case.
    EXPECT_FALSE(fs::exists(Path("out")));
  }
}

TEST_F(Cli, ExplodeStopsWhereTheStatedSizeEnds) {
  // A megabyte of zeros is cut down to a stated 4 bytes, low byte first. A decoder that ignored
  // the statement would write far more than that.
  Bytes res = builder::CompressedResource(Bytes(1 << 20, 0));
  res[0] = 4, res[1] = res[2] = res[3] = 0;  // states 4 bytes
  Write("lying", res);
  Outcome o = Tool({"explode", "lying", "out"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "stepwright-build: lying: decodes to more than the stated 4 bytes\n");
  // The opposite lie: 10 real bytes behind a statement of 4,294,967,295, to be refused by
  // comparing it with the size of the compressed data.
  res = builder::CompressedResource(Bytes(10, 0));
  res[0] = res[1] = res[2] = res[3] = 0xFF;  // states 4 GiB from a few bytes
  Write("boasting", res);
  o = Tool({"explode", "boasting", "out"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("states 4294967295 bytes, more than its"), std::string::npos) << o.err;
  EXPECT_FALSE(fs::exists(Path("out")));
}

TEST_F(Cli, EachCommandEndsWithOneSummaryLine) {
  const std::string ratio = "[0-9,]+ -> [0-9,]+ bytes \\([0-9]+\\.[0-9] %\\)";
  // The order matters: "apply" and "revert" read the d2 that the first case writes, and "explode"
  // reads the i2 of the case before it.
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"diff", "old", "new", "d2"}, "d2: " + ratio + ", [0-9,]+ records?, [0-9]+\\.[0-9]{2} s\n"},
      {{"apply", "old", "d2", "n2"},
       "n2: 20,004 bytes rebuilt from a [0-9,]+-byte delta \\([0-9.]+ %\\), CRC-32 [0-9a-f]{8}, [0-9.]+ s\n"},
      {{"revert", "new", "d2", "o2"},
       "o2: 20,000 bytes rebuilt from a [0-9,]+-byte delta \\([0-9.]+ %\\), CRC-32 [0-9a-f]{8}, [0-9.]+ s\n"},
      {{"implode", "old", "i2"}, "i2: 20,000 -> [0-9,]+ bytes \\([0-9.]+ %\\), [0-9.]+ s\n"},
      {{"explode", "i2", "e2"}, "e2: [0-9,]+ -> 20,000 bytes \\([0-9.]+ %\\), [0-9.]+ s\n"},
  };
  for (const auto& c : cases) {
    const Outcome o = Tool(c.args);
    EXPECT_EQ(o.status, 0) << o.err;
    // The whole of stdout must match, and each pattern has its one newline at the end, so a second
    // line or a missing newline fails.
    EXPECT_TRUE(std::regex_match(o.out, std::regex(c.line))) << o.out;
    EXPECT_EQ(o.err, "");  // stderr is not a terminal: no progress
  }
  // Closes the circle: "old" imploded to i2 and exploded to e2 comes back unchanged.
  EXPECT_EQ(Read("e2"), Read("old"));
}

TEST_F(Cli, ProgressGoesToATerminalOnlyAndQuietSilencesIt) {
  RunOptions now = WithEnv("STEPWRIGHT_PROGRESS_DELAY", "0");
  // These runs call the helpers directly and not through Tool, so the directory has to be set
  // here.
  now.directory = dir_.string();
  std::mt19937 rng(3);
  Bytes big(3 << 20);
  for (auto& b : big) b = uint8_t(rng());
  Write("big-old", big);
  // Flips one bit at every 4099th byte, 768 places in 3,145,728 bytes, which gives the diff enough
  // work for progress to appear.
  for (std::size_t i = 0; i < big.size(); i += 4099) big[i] ^= 1;
  Write("big-new", big);

  Outcome o = buildertest::RunOnTerminal({kTool, "diff", "big-old", "big-new", "d1"}, now);
  EXPECT_EQ(o.status, 0);
  // "\r\033[K" returns to the start of the line and erases it, so each progress text overwrites
  // the one before.
  EXPECT_NE(o.err.find("\r\033[Kstepwright-build: diff big-new: "), std::string::npos) << o.err;
  EXPECT_NE(o.err.find(" %, "), std::string::npos) << o.err;
  // Guards the next line: with fewer than 4 bytes the subtraction would wrap round and substr
  // would throw.
  ASSERT_GE(o.err.size(), 4u);
  EXPECT_EQ(o.err.substr(o.err.size() - 4), "\r\033[K") << "the line is erased at the end";
  // Even on a terminal the summary stays the one line on stdout; progress goes to stderr.
  EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 1) << o.out;

  // The outputs d1, d2 and d3 differ because an existing one would be refused without force. The
  // two silent runs keep the settings of the first, so the silence comes from -q in one and from
  // the missing terminal in the other.
  o = buildertest::RunOnTerminal({kTool, "diff", "-q", "big-old", "big-new", "d2"}, now);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  o = buildertest::Run({kTool, "diff", "big-old", "big-new", "d3"}, now);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
}

}  // namespace
