// The acceptance suite's machinery (harness.h).
#include "acceptance/harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "container/zipwriter.h"

namespace acceptance {

namespace {

// A file that is absent or cannot be opened reads as an empty string, where ReadBytes throws. Run
// and ReadLog depend on this: a program that dies before writing a transcript or a log gives empty
// text, not an exception.
std::string ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void WriteText(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

// Put together byte by byte, so p needs no alignment and the host's byte order does not matter: 10
// 02 00 00 (hex) gives 0x210, 528. The caller makes sure that four bytes are there.
uint32_t LE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Where scratch directories go.
fs::path TempRoot() {
  // Only an absolute TMPDIR is taken. Run's child changes its directory before it uses paths built
  // on this one, so a relative path would then lead elsewhere.
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir && tmpdir[0] == '/' ? tmpdir : "/tmp";
}

}  // namespace

Bytes ReadBytes(const fs::path& file) {
  auto bytes = container::ReadWholeFile(file.string());
  if (!bytes) throw std::runtime_error("cannot read " + file.string());
  return *bytes;
}

// Overwrites in place, and an existing file keeps its permissions. The flip sweep needs that: it
// writes the flipped image over the package CopyPackage has made executable.
void WriteBytes(const fs::path& file, const Bytes& bytes) {
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

// Takes the regular files of this one directory and does not descend, so a data directory below
// the program directory stays out of its tree. A missing directory throws.
Tree ReadTree(const fs::path& dir) {
  Tree tree;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    // stat gives the date in whole seconds since 1970, the unit WriteTree hands to utime, so a
    // file laid out and left alone compares equal. The clock behind fs::last_write_time has no
    // such fixed epoch in C++17.
    struct stat st;
    if (::stat(entry.path().c_str(), &st) != 0) throw std::runtime_error("cannot stat " + entry.path().string());
    tree[entry.path().filename().string()] = {ReadBytes(entry.path()), int64_t(st.st_mtime)};
  }
  return tree;
}

// Dates are left out on purpose of the comparison; operator== on trees is the one to use where
// they count. With equal sizes, finding each name of a in b is enough: b has no room for an extra
// one.
bool SameBytes(const Tree& a, const Tree& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [name, file] : a) {
    const auto it = b.find(name);
    if (it == b.end() || it->second.bytes != file.bytes) return false;
  }
  return true;
}

// mkdtemp fills in the six X's within tmpl itself, so tmpl is the finished path afterwards. The
// directory is new and unique, and removing it is up to the caller.
fs::path MakeScratchDir(const std::string& prefix) {
  std::string tmpl = (TempRoot() / (prefix + ".XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  if (!path.empty()) fs::remove_all(path, ec);
}

// Adds to the directory and replaces files of the same name, but removes nothing that is already
// there.
void WriteTree(const fs::path& dir, const Tree& tree) {
  fs::create_directories(dir);
  for (const auto& [name, file] : tree) {
    const fs::path path = dir / name;
    WriteBytes(path, file.bytes);
    // The date is set after WriteBytes has closed the file, as a later write would move it to the
    // present.
    const utimbuf times{time_t(file.date), time_t(file.date)};
    ::utime(path.c_str(), &times);
  }
}

// ---- Packages ----------------------------------------------------------------

PackageSource LayOutSource(const fs::path& dir, const Tree& oldTree, const Tree& newTree, const Tree& templates) {
  WriteTree(dir / "old", oldTree);
  WriteTree(dir / "new", newTree);
  // Without templates the third path stays empty, which BuildPackage and BuildSharedPackage both
  // read as "no templates".
  if (templates.empty()) return {dir / "old", dir / "new", {}};
  WriteTree(dir / "templates", templates);
  return {dir / "old", dir / "new", dir / "templates"};
}

// Runs the builder as a child process and waits for it. Returns an empty string on success,
// otherwise what the builder printed, so that a test can compare with "" and show the reason.
std::string BuildPackage(const PackageSource& source, const fs::path& out) {
  std::vector<std::string> args = {BuilderProgram().string(),
                                   "package",
                                   "-q",
                                   "-f",
                                   "--old",
                                   source.oldDir.string(),
                                   "--new",
                                   source.newDir.string(),
                                   "--old-label",
                                   source.oldLabel,
                                   "--new-label",
                                   source.newLabel,
                                   "--installer",
                                   UpveltaProgram().string(),
                                   "-o",
                                   out.string()};
  if (!source.templatesDir.empty()) {
    args.push_back("--templates");
    args.push_back(source.templatesDir.string());
  }
  // Named after the output, as in package.exe.stderr, so builds with different outputs do not
  // write into each other's messages.
  const fs::path err = out.string() + ".stderr";
  // argv points into the strings of args, so args must not change from here to the exec. It is
  // filled before the fork because the child of a process with several threads should make only
  // plain system calls until it execs.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) ::dup2(fd, 1), ::dup2(fd, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::string message = ReadText(err);
  fs::remove(err);
  // Death by a signal counts as failure too, and so does 127, the child's status when the exec
  // fails. Either may leave no output, hence the fixed message below.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return message.empty() ? "stepwright-build package failed" : message;
}

// The number sits at offset 80, the last four bytes before the item list that starts at 84; hence
// the check for at least 84 bytes.
uint32_t ReadNeededKB(const fs::path& package) {
  const Bytes image = ReadBytes(package);
  const auto zip = container::ZipReader::Open(image);
  const auto version = zip ? zip->Find(container::ResourceName(9, 1)) : std::nullopt;
  if (!version || version->size() < 84) throw std::runtime_error("no version resource in " + package.string());
  return LE32(version->data() + 80);
}

// Decodes the item list of the version resource: the count at offset 76, the records from 84 on. A
// record is three 32-bit numbers (name length, operation, file entry), then the name and one more
// byte.
std::vector<PackageItem> ReadPackageItems(const fs::path& package) {
  const Bytes image = ReadBytes(package);
  const auto zip = container::ZipReader::Open(image);
  if (!zip) throw std::runtime_error("no container in " + package.string());
  const auto version = zip->Find(container::ResourceName(9, 1));
  if (!version || version->size() < 84) throw std::runtime_error("no version resource in " + package.string());
  const uint32_t count = LE32(version->data() + 76);
  std::vector<PackageItem> items;
  std::size_t at = 84;
  for (uint32_t i = 0; i < count; ++i) {
    if (at + 12 > version->size()) throw std::runtime_error("item list cut short");
    const uint32_t nameLen = LE32(version->data() + at);
    PackageItem item;
    item.operation = LE32(version->data() + at + 4);
    item.fileEntry = LE32(version->data() + at + 8);
    item.name.assign(reinterpret_cast<const char*>(version->data() + at + 12), nameLen);
    // A nine-letter name takes 12 + 9 + 1 = 22 bytes, so after a first item CORE1.DLL at 84 the
    // next starts at 106.
    at += 12 + nameLen + 1;
    items.push_back(item);
  }
  // Callers get the items by file entry, whatever their order in the package.
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.fileEntry < b.fileEntry; });
  return items;
}

// The trees are read back from the source directories, so they carry the dates the files have on
// disk. The package's directory has to last until the process exits, when removeAtExit goes with
// all it holds.
BuiltPackage BuildSharedPackage(const PackageSource& source, const fs::path& file, const fs::path& removeAtExit) {
  BuiltPackage p;
  p.oldTree = ReadTree(source.oldDir);
  p.newTree = ReadTree(source.newDir);
  if (!source.templatesDir.empty()) p.templates = ReadTree(source.templatesDir);
  p.package = file;
  const std::string error = BuildPackage(source, file);
  if (!error.empty()) throw std::runtime_error(error);
  p.items = ReadPackageItems(file);
  // A plain buffer: the handler runs after the program's statics are gone.
  static char removePath[4096];
  std::snprintf(removePath, sizeof removePath, "%s", removeAtExit.c_str());
  // atexit takes a plain function pointer, so the lambda can capture nothing and finds the path in
  // static storage. The error_code form keeps an exception from leaving the handler, which would
  // end the process.
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(removePath, ec);
  });
  return p;
}

// Pads to at least three digits: 7 gives "007", while 1234 stays "1234".
std::string Num3(uint32_t n) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%03u", n);
  return buf;
}

// GONE.HLP with file entry 4 becomes GONE004.ZQV. The name is cut at its first dot; without a dot,
// find returns npos and substr keeps it whole.
std::string BackupName(const PackageItem& item) {
  return item.name.substr(0, item.name.find('.')) + Num3(item.fileEntry) + ".ZQV";
}

// Operations 2 (replaced whole) and 4 (withdrawn) leave a backup with the old file's bytes and
// date; rebuilt and added files leave none. installedOld must hold each such item, or at() throws.
Tree Upgraded(const Tree& newTree, const Tree& installedOld, const std::vector<PackageItem>& items) {
  Tree t = newTree;
  for (const auto& item : items)
    if (item.operation == 2 || item.operation == 4) t[BackupName(item)] = installedOld.at(item.name);
  return t;
}

// Rebuilds the package in place: the bytes ahead of the archive stay as they are, and the entries
// are added again in their order, with edit applied to those called name. If none has that name,
// the contents go back unedited and no error is raised.
void EditPackageResource(const fs::path& package, const std::string& name, void (*edit)(Bytes&)) {
  const Bytes image = ReadBytes(package);
  const auto zip = container::ZipReader::Open(image);
  if (!zip) throw std::runtime_error("no container in " + package.string());
  container::ZipWriter out(Bytes(image.begin(), image.begin() + long(zip->ArchiveOffset())));
  for (const auto& [entry, bytes] : zip->Entries()) {
    Bytes copy(bytes.begin(), bytes.end());
    if (entry == name) edit(copy);
    out.Add(entry, copy);
  }
  if (!out.WriteFile(package.string())) throw std::runtime_error("cannot write " + package.string());
}

// ---- The log -----------------------------------------------------------------

std::vector<LogBlock> ReadLog(const fs::path& file) {
  // A block is four header lines, two empty lines, and a body that runs to the next two empty
  // lines or the end of the file. A missing or empty file gives no blocks.
  std::vector<std::string> lines;
  std::istringstream in(ReadText(file));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  std::vector<LogBlock> blocks;
  for (std::size_t i = 0; i < lines.size();) {
    if (lines[i].rfind("Ostrel Stepwright ", 0) != 0 || i + 6 > lines.size())
      throw std::runtime_error(file.string() + ": no block header at line " + std::to_string(i + 1));
    LogBlock block;
    block.header.assign(lines.begin() + long(i), lines.begin() + long(i) + 4);
    i += 6;  // and the two empty lines
    // Only two empty lines in a row end the body; a single one belongs to it. At the end of the
    // file i + 2 may pass the last line, which simply ends the outer loop.
    while (i < lines.size() && !(lines[i].empty() && i + 1 < lines.size() && lines[i + 1].empty()))
      block.body.push_back(lines[i++]);
    i += 2;
    blocks.push_back(std::move(block));
  }
  return blocks;
}

// ---- The machine -----------------------------------------------------------------

bool RunResult::Complete() const {
  // The newline in front means the words must begin a line, and one FAILED anywhere overrules
  // them. The exit status is not looked at here; ExpectFinished checks it as well.
  return transcript.find("\nscript complete") != std::string::npos && transcript.find("FAILED") == std::string::npos;
}

// "run" lies beside the drive directories, so scripts and transcripts never show up among the
// files of a guest drive. INSTALL must exist before CopyPackage, and Run starts the program in it.
Machine::Machine(bool withDriveD) : root_(MakeScratchDir("acceptance")), driveD_(withDriveD) {
  fs::create_directories(root_ / "c" / "TEMP");
  fs::create_directories(root_ / "c" / "INSTALL");
  if (driveD_) fs::create_directories(root_ / "d");
  fs::create_directories(root_ / "run");
}

Machine::~Machine() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

// C:\VELTA\DATA becomes c/VELTA/DATA under the root. Only the drive letter is lowered; the rest
// keeps its case, which counts on a case-sensitive host.
fs::path Machine::Host(const std::string& guest) const {
  if (guest.size() < 2 || guest[1] != ':') throw std::runtime_error("not a guest path: " + guest);
  fs::path p = root_ / std::string(1, char(std::tolower(guest[0])));
  std::string rest = guest.substr(2);
  std::replace(rest.begin(), rest.end(), '\\', '/');
  std::istringstream parts(rest);
  for (std::string part; std::getline(parts, part, '/');)
    if (!part.empty()) p /= part;
  return p;
}

void Machine::Lay(const std::string& guestDir, const Tree& tree) const { WriteTree(Host(guestDir), tree); }

// Also sets path, which Run passes on as PATH, so a later call with another directory redirects
// the following runs.
void Machine::InstallProduct(const Tree& release, const std::string& programDir) {
  Lay(programDir, release);
  path = programDir;
  // The data directory is the one the product's settings name; a product
  // that ships no settings file gets one in C:\OS2, where it is looked
  // for last.
  std::string dataDir = "C:\\VELTA\\DATA";
  const auto shipped = release.find("VELTA.INI");
  if (shipped != release.end()) {
    const std::string text(shipped->second.bytes.begin(), shipped->second.bytes.end());
    const auto at = text.find("Directory=");
    // "Directory=" has 10 characters. In "[Velta]\r\nDirectory=D:\DATA\r\n" it starts at 9 and the
    // line ends at 26, so 26 - 9 - 10 = 7 characters are taken from 19. With no line end, the
    // count is huge and substr stops at the end of the text.
    if (at != std::string::npos) dataDir = text.substr(at + 10, text.find_first_of("\r\n", at) - at - 10);
  } else {
    const std::string text = "[Velta]\nDirectory=" + dataDir + "\n";
    Lay("C:\\OS2", {{"VELTA.INI", {Bytes(text.begin(), text.end()), 0}}});
  }
  fs::create_directories(Host(dataDir));
}

void Machine::CopyPackage(const fs::path& package) {
  fs::copy_file(package, PackagePath(), fs::copy_options::overwrite_existing);
  // The package is executed directly, so it gets execute permission whatever the source file had.
  fs::permissions(PackagePath(), fs::perms(0755));
}

fs::path Machine::PackagePath() const { return Host("C:\\INSTALL\\UPVELTA.EXE"); }

// The log is dropped so that trees can be compared with a release; ReadLog covers it. Other files
// a run leaves, backups among them, stay in the result.
Tree Machine::ProgramFiles(const std::string& programDir) const {
  Tree tree = ReadTree(Host(programDir));
  tree.erase("UPGRADE.LOG");
  return tree;
}

// Starts the installed package with a script and waits for it. Nothing is asserted here: exit
// status, transcript and output go back to the caller. CopyPackage or a link must have put the
// package in place first.
RunResult Machine::Run(const std::string& script, const std::vector<std::string>& args,
                       const std::vector<std::string>& env) const {
  // Atomic because tests call Run from several threads. Each run gets its own directory, so a
  // rerun on the same machine cannot pick up the transcript of the run before.
  static std::atomic<int> runs{0};
  const fs::path dir = root_ / "run" / std::to_string(++runs);
  fs::create_directories(dir);
  WriteText(dir / "script", script);
  const fs::path transcript = dir / "transcript", err = dir / "stderr";

  std::string drives = "C=" + (root_ / "c").string();
  if (driveD_) drives += ";D=" + (root_ / "d").string();
  // This is the child's whole environment: execve passes on nothing of the test process, so
  // settings of the developer's shell do not reach the program.
  std::vector<std::string> environment = {
      "OS2_DRIVES=" + drives,
      "OS2_DISPLAY=script:" + (dir / "script").string(),
      "OS2_TRANSCRIPT=" + transcript.string(),
      "TEMP=" + temp,
      "PATH=" + path,
      "TZ=UTC",
      "OS2_CLOCK=" + clock,
  };
  // Appended, not merged, so env should bring names that are not in the list above, as OS2_FAULT
  // is.
  for (const auto& e : env) environment.push_back(e);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = PackagePath().string();
  std::vector<std::string> argStrings = {program};
  for (const auto& a : args) argStrings.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Worked out before the fork, like argv and envp, so that the child need not allocate memory
  // while another thread may have held the allocator's lock.
  const std::string cwd = Host("C:\\INSTALL").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    // Standard input is empty, so a program that reads it meets end of file instead of waiting at
    // the terminal.
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    // 126 stands for a failed chdir and 127 for a failed exec, which tells the two apart in the
    // result.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  RunResult result;
  int status = 0;
  // A run that does not end within two minutes is stopped and fails.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  for (;;) {
    // With WNOHANG, waitpid returns 0 while the child runs, which leaves room for the deadline
    // check between polls.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // An ordinary exit keeps its code, such as the 86 the crash test looks for. Death by a signal,
  // the deadline's SIGKILL included, gives -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.transcript = ReadText(transcript);
  result.err = ReadText(err);
  return result;
}

fs::path UpveltaProgram() { return UPVELTA_EXE; }
fs::path BuilderProgram() { return BUILDER_EXE; }
fs::path ExampleDir() { return EXAMPLE_DIR; }

// ---- What a test expects of a run ---------------------------------------------

void ExpectFinished(const RunResult& r, Where at) {
  // The trace adds the caller's line to a failure, which would otherwise name only this helper.
  const testing::ScopedTrace trace(at.file_name(), int(at.line()), "the run");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.Complete()) << r.transcript;
}

// Goes through the names of both trees together, so a missing file and an extra one are each
// reported by name. The checks do not stop at the first difference.
void ExpectSameTree(const Tree& actual, const Tree& expected, Where at) {
  const testing::ScopedTrace trace(at.file_name(), int(at.line()), "the tree");
  std::set<std::string> names;
  for (const auto& [n, f] : actual) names.insert(n);
  for (const auto& [n, f] : expected) names.insert(n);
  for (const auto& name : names) {
    const auto a = actual.find(name), e = expected.find(name);
    if (a == actual.end()) {
      ADD_FAILURE() << name << " is missing";
    } else if (e == expected.end()) {
      ADD_FAILURE() << name << " should not be there";
    } else {
      // EXPECT_TRUE on the comparison, since EXPECT_EQ would print the contents of both files on a
      // mismatch.
      EXPECT_TRUE(a->second.bytes == e->second.bytes) << name << " differs";
      EXPECT_EQ(a->second.date, e->second.date) << name << " has the wrong date";
    }
  }
}

void ExpectProgramFiles(const Machine& m, const Tree& expected, const std::string& programDir, Where at) {
  ExpectSameTree(m.ProgramFiles(programDir), expected, at);
}

void ExpectLogBodies(const Machine& m, const std::vector<std::vector<std::string>>& bodies, const std::string& log,
                     Where at) {
  const testing::ScopedTrace trace(at.file_name(), int(at.line()), log);
  const auto blocks = ReadLog(m.Host(log));
  // Must be an ASSERT: the loop indexes blocks by the size of bodies. It leaves only this
  // function, and the calling test goes on. Headers are not compared.
  ASSERT_EQ(blocks.size(), bodies.size());
  for (std::size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(blocks[i].body, bodies[i]) << "block " << i + 1;
}

}  // namespace acceptance
