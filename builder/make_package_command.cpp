// stepwright-build package: see make_package_command.h.
#include "builder/make_package_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "builder/cli.h"
#include "builder/delta/generator.h"
#include "builder/delta/parallel.h"
#include "builder/delta_file.h"
#include "builder/writer/unpack.h"
#include "builder/writer/writer.h"
#include "package/names.h"
#include "builder/safe_file.h"
#include "container/zipwriter.h"
#include "os2/doscalls.h"
#include "shell/ids.h"

namespace builder {
namespace {

const OptionSyntax kOptions[] = {
    {"old", 0, "DIR", "the old release's program directory (flat: files only)"},
    {"new", 0, "DIR", "the new release's program directory (flat: files only)"},
    {"templates", 0, "DIR", "template files the upgrade writes into the data directory"},
    {"old-label", 0, "TEXT", "name of the old release, at most 29 characters, no '|'"},
    {"new-label", 0, "TEXT", "name of the new release, likewise"},
    {"changed-only", 0, "", "leave out files that are the same in both releases"},
    {"installer", 0, "FILE", "the upvelta program to carry the package (default: upvelta beside this program)"},
    {"resources", 0, "FILE", "the program's compiled resources, for an installer that carries none"},
    {"threads", 0, "N", "files worked on at once (default: one per core)"},
    {"output", 'o', "FILE", "the upgrade program to write"},
};

const CommandSyntax kPackage{"package",
                             "--old DIR --new DIR --old-label TEXT --new-label TEXT -o FILE",
                             "Write the self-contained upgrade program: the installer with the package appended.",
                             0,
                             0,
                             kOptions};

// The resources the wizard cannot run without: its two dialogs, its icon and
// the bundle of its message table's first texts.
const std::string kProgramResources[] = {
    container::ResourceName(RT_DIALOG, IDD_WIZARD), container::ResourceName(RT_DIALOG, IDD_CHECKSUM),
    container::ResourceName(RT_POINTER, IDP_PROGRAM), container::ResourceName(RT_STRING, MSG_LABEL / 16 + 1)};

struct TreeFile {
  std::string name;
  std::string path;
  uint64_t size = 0;
  FileId id;
};

// A flat directory's regular files, by name; an error text names what is
// wrong with it.
std::optional<std::vector<TreeFile>> ScanTree(const std::string& dir, std::string& error) {
  namespace fs = std::filesystem;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    error = "cannot read " + dir + ": " + std::strerror(errno);
    return std::nullopt;
  }
  if (!S_ISDIR(st.st_mode)) {
    error = dir + " is not a directory";
    return std::nullopt;
  }
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    error = "cannot read " + dir + ": " + ec.message();
    return std::nullopt;
  }
  std::vector<TreeFile> files;
  std::vector<std::string> folders;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string path = (dir.empty() || dir.back() == '/' ? dir : dir + "/") + name;
    if (::stat(path.c_str(), &st) != 0) {
      error = "cannot read " + path + ": " + std::strerror(errno);
      return std::nullopt;
    }
    if (S_ISDIR(st.st_mode)) {
      folders.push_back(name + "/");
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      error = path + " is not a regular file";
      return std::nullopt;
    }
    if (const char* fault = PackageNameFault(name.c_str())) {
      error = path + ": \"" + name + "\" is not a bare file name for the installer (" + fault + ")";
      return std::nullopt;
    }
    if (uint64_t(st.st_size) >= delta::kMaxFileSize) {
      error = path + " is 4 GB or larger; a package's files must be smaller";
      return std::nullopt;
    }
    files.push_back({name, path, uint64_t(st.st_size), {st.st_dev, st.st_ino, path}});
  }
  if (ec) {
    error = "cannot read " + dir + ": " + ec.message();
    return std::nullopt;
  }
  if (!folders.empty()) {
    // All of them at once, so that one run tells the vendor what to move.
    std::sort(folders.begin(), folders.end());
    std::string list;
    for (const std::string& f : folders) list += (list.empty() ? "" : ", ") + f;
    error = dir + " holds " + (folders.size() == 1 ? "a folder" : std::to_string(folders.size()) + " folders") + " (" +
            list + "): a release tree is the files of the product's program directory, without folders, " +
            "since the installer upgrades that one directory; give a tree of those files alone, and files for the " +
            "data directory with --templates DIR";
    return std::nullopt;
  }
  std::sort(files.begin(), files.end(), [](const TreeFile& a, const TreeFile& b) { return a.name < b.name; });
  std::map<std::string, const TreeFile*> seen;
  for (const TreeFile& f : files) {
    auto [at, fresh] = seen.emplace(NameKey(f.name), &f);
    if (!fresh) {
      error = "\"" + at->second->name + "\" and \"" + f.name + "\" in " + dir +
              " differ only in case; the installer's file system does not tell them apart";
      return std::nullopt;
    }
  }
  return files;
}

// Why a product file of this name would clash with a file that the
// installer itself keeps in the program directory (empty when it would not):
// its log, which it appends to after every run, its temporary files
// UPTMPnnn.TMP and its backups NAMEnnn.ZQV.
std::string InstallersOwnName(const std::string& name) {
  const std::string u = NameKey(name);
  auto digits = [&](std::size_t at) {
    return u.size() >= at + 3 && std::all_of(u.begin() + long(at), u.begin() + long(at) + 3,
                                             [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  };
  if (u == "UPGRADE.LOG") return "the installer appends its log to UPGRADE.LOG in the program directory";
  if (u.size() == 12 && u.starts_with("UPTMP") && digits(5) && u.ends_with(".TMP"))
    return "the installer rebuilds files into temporary files of that name";
  if (u.ends_with(".ZQV")) return "the installer keeps its backups under names that end in .ZQV";
  return {};
}

// One file of the package: where it is in either tree.
struct Job {
  std::string name;
  const TreeFile* old_file = nullptr;
  const TreeFile* new_file = nullptr;
  uint64_t Weight() const { return (old_file ? old_file->size : 0) + (new_file ? new_file->size : 0); }
};

// A text with its control characters shown as \xNN.
std::string Printable(const std::string& text) {
  std::string shown;
  for (const char c : text) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02X", unsigned((unsigned char)c));
    shown += (unsigned char)c < 0x20 || c == 0x7F ? std::string(hex) : std::string(1, c);
  }
  return shown;
}

// A label as the customer reads it on the wizard's pages: blanks around it
// and between its words do not show, and "Release 2.30" reads as
// "RELEASE 2.30". Two labels with the same key cannot be told apart.
std::string LabelKey(std::string_view label) {
  std::string key;
  for (const char c : label) {
    if (c == ' ') {
      if (!key.empty() && key.back() != ' ') key += ' ';
      continue;
    }
    key += char(std::toupper(static_cast<unsigned char>(c)));
  }
  if (!key.empty() && key.back() == ' ') key.pop_back();
  return key;
}

// Whether two tree files hold the same bytes (false also when either cannot
// be read; the build then reports that).
bool SameContents(const TreeFile& a, const TreeFile& b) {
  if (a.size != b.size) return false;
  std::string error;
  const auto in_a = InputFile::Open(a.path, error), in_b = InputFile::Open(b.path, error);
  if (!in_a || !in_b) return false;
  const StreamPtr fa = in_a->OpenStream(error), fb = in_b->OpenStream(error);
  if (!fa || !fb) return false;
  std::vector<uint8_t> ba(1 << 16), bb(1 << 16);
  for (;;) {
    const std::size_t na = std::fread(ba.data(), 1, ba.size(), fa.get());
    const std::size_t nb = std::fread(bb.data(), 1, bb.size(), fb.get());
    if (na != nb || std::memcmp(ba.data(), bb.data(), na) != 0) return false;
    if (na == 0) return !std::ferror(fa.get()) && !std::ferror(fb.get());
  }
}

// The time the package is made, for line 3 of the customer's log: the
// builder's local time, or SOURCE_DATE_EPOCH (in UTC, as compilers take
// it) so that a package can be made again byte for byte.
std::optional<int64_t> PackageTime(std::string& text, std::string& error) {
  time_t when = std::time(nullptr);
  const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
  if (epoch) {
    char* end = nullptr;
    errno = 0;
    const long long n = std::strtoll(epoch, &end, 10);
    if (!*epoch || *end || errno || n < 0 || n > 253402300799LL) {
      error = std::string("SOURCE_DATE_EPOCH is \"") + epoch + "\", not a number of seconds since 1970 (up to 9999)";
      return std::nullopt;
    }
    when = time_t(n);
  }
  struct tm tm;
  char buf[32];
  if (!(epoch ? gmtime_r(&when, &tm) : localtime_r(&when, &tm)) ||
      std::strftime(buf, sizeof buf, "%H:%M:%S %b %e %Y", &tm) != kCreatedText) {
    error = "cannot read the clock as a date";
    return std::nullopt;
  }
  text = buf;
  return int64_t(when);
}

// The release tree's copy of the job's file that is empty, if one is.
const TreeFile* EmptyIn(const Job& j) {
  if (j.old_file && j.old_file->size == 0) return j.old_file;
  if (j.new_file && j.new_file->size == 0) return j.new_file;
  return nullptr;
}

std::string EmptyFileRefusal(const TreeFile& f) {
  return f.path + " is empty: the installer takes an empty file for one that the release does not have and " +
         "would remove it; a file that only one release has empty cannot be carried";
}

struct Built {
  PackageFile file;
  bool changed = false;
  std::string error;
  // For a file replaced whole: its delta, proved both ways, should the
  // package need the file to identify the release by.
  std::vector<uint8_t> delta_packed = {};
  uint32_t delta_records = 0;
};

std::optional<std::vector<uint8_t>> ReadTreeFile(const TreeFile& f, std::optional<InputFile>& in, std::string& error) {
  auto whole = ReadInput(f.path, error);
  if (!whole) return std::nullopt;
  if (whole->bytes.size() >= delta::kMaxFileSize) {
    error = f.path + " grew to 4 GB or more while it was read";
    return std::nullopt;
  }
  in = std::move(whole->file);
  return std::move(whole->bytes);
}

// The stream that builds `new_file` from nothing: one addition of it all.
delta::Stream FromNothing(std::span<const uint8_t> new_file) { return delta::Generate({}, new_file); }

// From this size on, with more than one thread, a file's two releases are
// read at once and its stream is proved beside its implode.
constexpr uint64_t kBesideFrom = uint64_t{1} << 20;

// `generating` is told how far the diff of a changed file has come (0 to 1),
// so that one large file does not hold the progress still for its whole run;
// the diff of one file uses up to `threads` threads. A file the same in both
// releases is only compared when `skip_unchanged`: it will be left out.
Built BuildFile(const Job& job, bool skip_unchanged, const delta::ProgressFn& generating, unsigned threads) {
  Built b;
  PackageFile& f = b.file;
  f.name = job.name;
  std::optional<InputFile> old_in, new_in;
  std::optional<std::vector<uint8_t>> old_bytes, new_bytes;
  {
    // Two large releases of a file are read at once; a refusal of the old
    // one is still the one reported.
    std::string new_error;
    const auto read_new = [&] {
      if (job.new_file) new_bytes = ReadTreeFile(*job.new_file, new_in, new_error);
    };
    std::optional<std::jthread> reading;
    if (threads > 1 && job.old_file && job.new_file && std::min(job.old_file->size, job.new_file->size) >= kBesideFrom)
      reading.emplace(read_new);
    if (job.old_file) old_bytes = ReadTreeFile(*job.old_file, old_in, b.error);
    if (reading)
      reading.reset();
    else if (old_bytes || !job.old_file)
      read_new();
    if (job.old_file && !old_bytes) return b;
    if (job.new_file && !new_bytes) return b.error = std::move(new_error), b;
  }
  if (old_bytes && old_bytes->empty()) return b.error = EmptyFileRefusal(*job.old_file), b;
  if (new_bytes && new_bytes->empty()) return b.error = EmptyFileRefusal(*job.new_file), b;
  if (old_bytes) {
    f.oldSize = uint32_t(old_bytes->size());
    f.oldCrc = Crc32(*old_bytes);
    f.oldDate = int32_t(old_in->ModificationTime());
  }
  if (new_bytes) {
    f.newSize = uint32_t(new_bytes->size());
    f.newCrc = Crc32(*new_bytes);
    f.newDate = int32_t(new_in->ModificationTime());
  }
  // Records why a stream does not rebuild its file; true when it does.
  auto proved = [&](Direction direction, FILE* source, delta::Stream& stream, std::span<const uint8_t> wanted) {
    const std::string why = CheckRebuild(direction, source, stream.bytes, EntryOf(f), wanted);
    if (!why.empty())
      b.error = "internal error: the delta of " + job.name + " does not rebuild it (" +
                (direction == Direction::kUpgrade ? "forwards" : "backwards") + "): " + why;
    return why.empty();
  };

  if (old_bytes && new_bytes) {
    b.changed = *old_bytes != *new_bytes;
    if (!b.changed && skip_unchanged) return b;
    delta::Stream stream = delta::Generate(*old_bytes, *new_bytes, generating, threads);
    if (stream.record_count == 0) {  // the generator's refusal
      b.error = "cannot diff " + job.name + ": the work needs about " +
                std::to_string(delta::MemoryNeeded(old_bytes->size(), new_bytes->size(), threads) >> 20) +
                " MB of memory, more than this machine has free";
      return b;
    }
    f.operation = OP_UPGRADE;
    f.totalDeltas = stream.record_count;
    const StreamPtr from_old = old_in->OpenStream(b.error);
    const StreamPtr from_new = new_in->OpenStream(b.error);
    if (!from_old || !from_new) return b;
    // A large stream is imploded while it is proved both ways (the applier
    // only reads it; the packed bytes count only when both proofs pass), and
    // the estimate of the whole file's packed size below is made beside the
    // implode after the proofs.
    bool both_proved = false;
    std::optional<std::size_t> whole_estimate;
    const auto prove_both = [&] {
      return proved(Direction::kUpgrade, from_old.get(), stream, *new_bytes) &&
             proved(Direction::kRevert, from_new.get(), stream, *old_bytes);
    };
    if (threads > 1 && stream.bytes.size() >= kBesideFrom) {
      const std::jthread packing([&] { f.packed = CompressedResource(stream.bytes, threads); });
      both_proved = prove_both();
      if (both_proved && b.changed) whole_estimate = delta::PackedSizeEstimate(*new_bytes, threads);
    } else {
      both_proved = prove_both();
      f.packed = CompressedResource(stream.bytes, threads);
    }
    if (!both_proved) return b;
    // Replaced whole when that packs smaller. A stream of n bytes packs
    // into at least n / 256, so a delta below that bound needs no trial;
    // nor does one under half of what the file is estimated to pack into
    // (the estimate errs by far less than that).
    constexpr std::size_t kClearMargin = 2;
    if (b.changed && f.packed.size() * kMaxImplodeExpansion > new_bytes->size() &&
        (whole_estimate ? *whole_estimate : delta::PackedSizeEstimate(*new_bytes, threads)) <
            kClearMargin * f.packed.size()) {
      delta::Stream whole = FromNothing(*new_bytes);
      std::vector<uint8_t> packed = CompressedResource(whole.bytes, threads);
      if (packed.size() < f.packed.size()) {
        b.delta_packed = std::move(f.packed);
        b.delta_records = f.totalDeltas;
        f.operation = OP_REPLACE;
        f.totalDeltas = whole.record_count;
        if (!proved(Direction::kUpgrade, nullptr, whole, *new_bytes)) return b;
        f.packed = std::move(packed);
      }
    }
  } else if (new_bytes) {
    b.changed = true;
    delta::Stream stream = FromNothing(*new_bytes);
    f.operation = kOperationAdded;
    f.totalDeltas = stream.record_count;
    // Forwards the new file from the stream alone; backwards an empty one,
    // which the commit turns into removing the file.
    if (!proved(Direction::kUpgrade, nullptr, stream, *new_bytes) || !proved(Direction::kRevert, nullptr, stream, {}))
      return b;
    f.packed = CompressedResource(stream.bytes);
  } else {
    b.changed = true;
    f.operation = OP_WITHDRAW;
    // Nothing is built; the installer still loads a delta for every file.
    const std::vector<uint8_t> no_change(delta::kHeadSize, 0);
    f.totalDeltas = 1;
    f.packed = CompressedResource(no_change);
  }
  return b;
}

// Place in the item list: files that tell the releases apart first (those
// rebuilt from their old copy before those the installer passes over when
// it identifies), unchanged files last.
int Group(const Built& b) {
  if (!b.changed) return 4;
  switch (b.file.operation) {
    case OP_UPGRADE: return 0;
    case kOperationAdded: return 1;
    case OP_REPLACE: return 2;
    default: return 3;
  }
}

std::string OwnDirectory() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : self.parent_path().string();
}

// The installer's bytes split into the program and the container of
// resources it carries (if any). A container appended with its offsets
// counted from its own start (a plain concatenation) is found as well.
struct Installer {
  std::vector<uint8_t> bytes;
  std::size_t program_size = 0;
  std::optional<container::ZipReader> resources;
};

void SplitInstaller(Installer& in) {
  in.program_size = in.bytes.size();
  if (auto reader = container::ZipReader::OpenAppended(in.bytes)) {
    in.program_size = reader->ArchiveOffset();
    in.resources = std::move(reader);
  }
}

// What the phases of the package command hand on: the trees, files and
// installer that the refusals found sound, the output they created, and
// then each file's build. It stays where it is made: the jobs and `base`
// point into it.
struct PackageRun {
  PackageRun() = default;
  PackageRun(const PackageRun&) = delete;
  PackageRun& operator=(const PackageRun&) = delete;

  unsigned threads = 1;
  PackageContents contents;  // labels and time; the files and templates at the end
  std::vector<TreeFile> old_tree, new_tree, template_tree;
  std::vector<Job> jobs;     // point into the trees
  std::size_t left_out = 0;  // unchanged files left out (--changed-only)
  Installer installer;
  std::vector<uint8_t> resource_bytes;                  // --resources
  std::optional<container::ZipReader> given_resources;  // reads resource_bytes
  const container::ZipReader* base = nullptr;           // the program's own resources
  std::optional<OutputFile> out;
  std::vector<Built> built;                // by job
  std::vector<PackageTemplate> templates;  // by template
};

// Everything that can be refused, before any work: labels, trees, names,
// the installer and its resources, the output.
int Prepare(const CommandLine& line, PackageRun& run) {
  run.contents.oldLabel = *line.Value("old-label");
  run.contents.newLabel = *line.Value("new-label");
  for (const auto* label : {&run.contents.oldLabel, &run.contents.newLabel}) {
    if (label->size() > kMaxLabel) return Fail("the release label \"%s\" is longer than 29 characters", label->c_str());
    if (label->find('|') != std::string::npos)
      return Fail("the release label \"%s\" holds a '|', which ends a label", label->c_str());
    // The wizard's pages and the log show the labels in lines of text.
    if (label->find_first_not_of(' ') == std::string::npos)
      return Fail("a release label is empty; the wizard names both releases");
    if (std::any_of(label->begin(), label->end(), [](char c) { return (unsigned char)c < 0x20 || c == 0x7F; }))
      return Fail("the release label \"%s\" holds a control character; the wizard shows labels as text",
                  Printable(*label).c_str());
  }
  if (LabelKey(run.contents.oldLabel) == LabelKey(run.contents.newLabel))
    return Fail("the release labels \"%s\" and \"%s\" cannot be told apart: the wizard names the release it "
                "finds and the one it moves to by these labels (case and blanks aside they are the same); give "
                "the new release a label of its own",
                run.contents.oldLabel.c_str(), run.contents.newLabel.c_str());
  std::string error;
  const auto created = PackageTime(run.contents.created, error);
  if (!created) return Fail("%s", error.c_str());
  auto old_tree = ScanTree(*line.Value("old"), error);
  if (!old_tree) return Fail("%s", error.c_str());
  run.old_tree = std::move(*old_tree);
  auto new_tree = ScanTree(*line.Value("new"), error);
  if (!new_tree) return Fail("%s", error.c_str());
  run.new_tree = std::move(*new_tree);
  for (const auto* tree : {&run.old_tree, &run.new_tree})
    for (const TreeFile& f : *tree)
      if (auto why = InstallersOwnName(f.name); !why.empty())
        return Fail("%s cannot be a file of the product: %s", f.path.c_str(), why.c_str());
  if (auto dir = line.Value("templates")) {
    auto template_tree = ScanTree(*dir, error);
    if (!template_tree) return Fail("%s", error.c_str());
    run.template_tree = std::move(*template_tree);
  }

  // A file is the same file in both trees when its name matches without
  // case, as the installer's file system matches it.
  std::map<std::string, Job> by_name;
  for (const TreeFile& f : run.old_tree) by_name[NameKey(f.name)].old_file = &f;
  for (const TreeFile& f : run.new_tree) by_name[NameKey(f.name)].new_file = &f;
  for (auto& [key, job] : by_name) {
    job.name = job.new_file ? job.new_file->name : job.old_file->name;
    run.jobs.push_back(job);
  }
  std::sort(run.jobs.begin(), run.jobs.end(), [](const Job& a, const Job& b) { return a.name < b.name; });
  // The installer's commit takes an empty rebuilt file for a file that the
  // release does not have and removes it, so a release's empty file would
  // be lost on the way to that release. One empty in both is left alone by
  // leaving it out; one empty in one release only cannot be carried.
  std::erase_if(run.jobs, [](const Job& j) {
    const bool gone = j.old_file && j.new_file && j.old_file->size == 0 && j.new_file->size == 0;
    if (gone) Error("%s is empty in both releases; left out of the package, which leaves it as it is", j.name.c_str());
    return gone;
  });
  for (const Job& j : run.jobs)
    if (const TreeFile* empty = EmptyIn(j)) return Fail("%s", EmptyFileRefusal(*empty).c_str());
  // Unchanged files left out do not count against the limit: it is the
  // files the package holds that the installer's table must take.
  if (line.Has("changed-only")) {
    const std::size_t all = run.jobs.size();
    std::erase_if(run.jobs,
                  [](const Job& j) { return j.old_file && j.new_file && SameContents(*j.old_file, *j.new_file); });
    run.left_out = all - run.jobs.size();
  }
  if (run.jobs.size() > kMaxFiles) {
    if (line.Has("changed-only"))
      return Fail("the two releases differ in %zu files (%zu unchanged left out); a package holds at most 255",
                  run.jobs.size(), run.left_out);
    return Fail("the two releases hold %zu files; a package holds at most 255 (--changed-only leaves out the "
                "unchanged ones)",
                run.jobs.size());
  }
  {
    PackageContents names = run.contents;  // the checks the writer makes, on names alone
    for (const Job& j : run.jobs) names.files.push_back({j.name, OP_UPGRADE, 0, 0, 0, 0, 0, 0, 0, {}});
    for (const TreeFile& t : run.template_tree) names.templates.push_back({t.name, {}});
    if (auto e = CheckContents(names); !e.empty()) return Fail("%s", e.c_str());
  }

  const std::string installer_path = line.Value("installer").value_or(OwnDirectory() + "/upvelta");
  auto installer_in = ReadInput(installer_path, error);
  if (!installer_in) {
    if (!line.Value("installer") && errno == ENOENT)
      return Fail("no installer: %s does not exist; name one with --installer FILE", installer_path.c_str());
    return Fail("%s", error.c_str());
  }
  run.installer.bytes = std::move(installer_in->bytes);
  SplitInstaller(run.installer);
  std::optional<WholeInput> resources_in;
  if (auto path = line.Value("resources")) {
    resources_in = ReadInput(*path, error);
    if (!resources_in) return Fail("%s", error.c_str());
    run.resource_bytes = std::move(resources_in->bytes);
    std::string why;
    run.given_resources = container::ZipReader::Open(run.resource_bytes, &why);
    if (!run.given_resources) return Fail("%s holds no resources: %s", path->c_str(), why.c_str());
  }
  run.base = run.given_resources       ? &*run.given_resources
             : run.installer.resources ? &*run.installer.resources
                                       : nullptr;
  if (!run.base)
    return Fail("%s carries no resources of its own (texts, dialogs, icon); give them with --resources FILE",
                installer_path.c_str());
  std::string missing;
  for (const std::string& name : kProgramResources)
    if (!run.base->Find(name)) missing += std::string(missing.empty() ? "" : ", ") + name;
  if (!missing.empty())
    return Fail("the program's resources in %s lack %s (dialogs 400 and 401, icon 1, message table)",
                (run.given_resources ? line.Value("resources")->c_str() : installer_path.c_str()), missing.c_str());

  std::vector<FileId> inputs;
  for (const std::vector<TreeFile>* tree : {&run.old_tree, &run.new_tree, &run.template_tree})
    for (const TreeFile& f : *tree) inputs.push_back(f.id);
  inputs.push_back(installer_in->file.Id());
  if (resources_in) inputs.push_back(resources_in->file.Id());
  auto out = OutputFile::Create(*line.Value("output"), inputs, {.force = line.force, .mode = 0777}, error);
  if (!out) return Fail("%s", error.c_str());
  out->SetTimes(*created);  // the file's date says what line 3 of the log will
  run.out.emplace(std::move(*out));
  return kExitOk;
}

// The files, on all cores; then the file that lets the installer tell the
// releases apart.
int BuildFiles(const CommandLine& line, PackageRun& run) {
  const std::vector<Job>& jobs = run.jobs;
  const std::vector<TreeFile>& template_tree = run.template_tree;
  std::vector<Built>& built = run.built;
  std::vector<PackageTemplate>& templates = run.templates;
  built.resize(jobs.size());
  templates.resize(template_tree.size());
  std::vector<std::string> template_errors(template_tree.size());
  uint64_t total_weight = 0;
  for (const Job& j : jobs) total_weight += j.Weight();
  for (const TreeFile& t : template_tree) total_weight += t.size;
  std::atomic<uint64_t> done_weight{0};
  std::atomic<std::size_t> done_files{0};
  std::atomic<bool> failed{false};
  // What the files being diffed have done so far, in weight: the diff
  // counts for most of a changed file's work; the proofs and the
  // compression after it for the rest.
  constexpr double kDiffShare = 0.8;
  const auto in_hand = std::make_unique<std::atomic<uint64_t>[]>(jobs.size());
  std::atomic<uint64_t> in_hand_total{0};
  {
    Progress progress("package " + run.out->Path(), line.quiet);
    const std::size_t units = jobs.size() + templates.size();
    progress.SetStage("0/" + std::to_string(units) + " files");
    auto show = [&] {
      const uint64_t w = done_weight.load() + in_hand_total.load();
      progress.Set(total_weight ? std::min(1.0, double(w) / double(total_weight)) : 1.0);
    };
    auto generating = [&](std::size_t i, double done) {
      const auto now = uint64_t(double(jobs[i].Weight()) * kDiffShare * std::clamp(done, 0.0, 1.0));
      const uint64_t before = in_hand[i].exchange(now);
      if (now >= before)
        in_hand_total.fetch_add(now - before);
      else
        in_hand_total.fetch_sub(before - now);
      show();
    };
    auto finished = [&](std::size_t i, uint64_t weight) {
      const std::size_t n = done_files.fetch_add(1) + 1;
      done_weight.fetch_add(weight);
      if (i < jobs.size()) in_hand_total.fetch_sub(in_hand[i].exchange(0));
      progress.SetStage(std::to_string(n) + "/" + std::to_string(units) + " files");
      show();
    };
    // The largest first, so that no thread is left with one at the end.
    std::vector<std::size_t> order(units);
    for (std::size_t i = 0; i < units; ++i) order[i] = i;
    auto weight = [&](std::size_t i) {
      return i < jobs.size() ? jobs[i].Weight() : template_tree[i - jobs.size()].size;
    };
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return weight(a) > weight(b); });
    delta::RunTasks(order, run.threads, [&](std::size_t i) {
      if (failed.load()) return;
      if (i < jobs.size()) {
        built[i] = BuildFile(
            jobs[i], line.Has("changed-only"), [&, i](double done) { generating(i, done); }, run.threads);
        if (!built[i].error.empty()) failed.store(true);
      } else {
        const TreeFile& t = template_tree[i - jobs.size()];
        PackageTemplate& p = templates[i - jobs.size()];
        p.name = t.name;
        std::optional<InputFile> in;
        if (auto bytes = ReadTreeFile(t, in, template_errors[i - jobs.size()]))
          p.packed = CompressedResource(*bytes);
        else
          failed.store(true);
      }
      finished(i, weight(i));
    });
  }
  for (const Built& b : built)
    if (!b.error.empty()) return Fail("%s", b.error.c_str());
  for (const std::string& e : template_errors)
    if (!e.empty()) return Fail("%s", e.c_str());

  // The installer identifies the release by the first present file that it
  // rebuilds from its old copy or adds, and passes over the files replaced
  // whole or withdrawn: without a changed one of those, an installation of
  // the new release would be taken for the old one (and "upgraded" into its
  // own backup). A file replaced whole is then rebuilt from its delta.
  auto decides = [](const Built& b) {
    return b.changed && (b.file.operation == OP_UPGRADE || b.file.operation == kOperationAdded);
  };
  if (std::none_of(built.begin(), built.end(), decides)) {
    const auto replaced = std::find_if(built.begin(), built.end(),
                                       [](const Built& b) { return b.changed && b.file.operation == OP_REPLACE; });
    if (replaced == built.end())
      return Fail("the new release %s; the installer could not tell an installation of one release from one "
                  "of the other (give the new release a file that differs or that the old one does not have)",
                  std::any_of(built.begin(), built.end(), [](const Built& b) { return b.changed; })
                      ? "only withdraws files"
                      : "holds the same files as the old one");
    replaced->file.operation = OP_UPGRADE;
    replaced->file.packed = std::move(replaced->delta_packed);
    replaced->file.totalDeltas = replaced->delta_records;
  }
  return kExitOk;
}

// The item order, the container, the output and the summary line.
int WriteProgram(const CommandLine& line, const Stopwatch& clock, PackageRun& run) {
  std::vector<Built>& built = run.built;
  PackageContents& contents = run.contents;
  const Installer& installer = run.installer;
  OutputFile& out = *run.out;
  std::vector<std::size_t> items;
  for (std::size_t i = 0; i < built.size(); ++i)
    if (built[i].changed || !line.Has("changed-only")) items.push_back(i);
  std::stable_sort(items.begin(), items.end(),
                   [&](std::size_t a, std::size_t b) { return Group(built[a]) < Group(built[b]); });
  // Each file counted once: "rebuilt" are the changed files of operation 1,
  // "unchanged" the files carried as they are.
  unsigned by_operation[5] = {};
  std::size_t unchanged = 0;
  run.left_out += built.size() - items.size();
  uint64_t old_total = 0, new_total = 0, packed_total = 0;
  for (std::size_t i : items) {
    const PackageFile& f = built[i].file;
    if (built[i].changed) ++by_operation[f.operation];
    unchanged += !built[i].changed;
    old_total += f.oldSize;
    new_total += f.newSize;
    packed_total += f.packed.size();
    contents.files.push_back(std::move(built[i].file));
  }
  contents.templates = std::move(run.templates);

  container::ZipWriter writer(
      std::vector<uint8_t>(installer.bytes.begin(), installer.bytes.begin() + long(installer.program_size)));
  for (const auto& [name, bytes] : run.base->Entries())
    if (!IsPackageResource(name)) writer.Add(name, bytes);
  if (auto e = WritePackage(contents, writer); !e.empty()) return Fail("%s", e.c_str());
  const std::size_t file_count = contents.files.size(), template_count = contents.templates.size();
  contents = {};  // the writer holds its own copy, and the image will be another
  const uint64_t image_size = writer.FinishedSize();
  if (writer.Entries().size() > container::ZipWriter::kMaxEntries)
    return Fail("the package would hold %zu resources, more than its container can list (65535)",
                writer.Entries().size());
  if (image_size > container::ZipWriter::kMaxImage)
    return Fail("the package would be %s bytes, more than its container can address (4 GB)",
                Grouped(image_size).c_str());
  const std::vector<uint8_t> image = writer.Finish();
  if (!out.Write(image)) return SystemFail(errno, "cannot write %s", out.Path().c_str());
  if (auto e = out.Commit(); !e.empty()) return Fail("%s", e.c_str());

  if (Quiet()) return kExitOk;
  const auto written = container::ZipReader::Open(image);
  const uint64_t installer_part = written ? InstallerPart(*written) : installer.program_size;
  const std::string left_out_text =
      line.Has("changed-only") ? ", " + std::to_string(run.left_out) + " unchanged left out" : std::string();
  // The installer is the same in every package made with it; the payload
  // is what this package adds (InstallerPart).
  std::printf("%s: %zu files (%u rebuilt, %u replaced, %u added, %u withdrawn, %zu unchanged%s), %zu templates, "
              "old %s, new %s -> %s bytes compressed (%.1f %%); %s bytes: installer %s + payload %s, %.2f s\n",
              out.Path().c_str(), file_count, by_operation[OP_UPGRADE], by_operation[OP_REPLACE],
              by_operation[kOperationAdded], by_operation[OP_WITHDRAW], unchanged, left_out_text.c_str(),
              template_count, Grouped(old_total).c_str(), Grouped(new_total).c_str(), Grouped(packed_total).c_str(),
              new_total ? 100.0 * double(packed_total) / double(new_total) : 0.0, Grouped(image.size()).c_str(),
              Grouped(installer_part).c_str(), Grouped(image.size() - installer_part).c_str(), clock.Seconds());
  return kExitOk;
}

}  // namespace

int RunPackage(std::span<char* const> args) {
  CommandLine line;
  if (auto rc = ParseCommandLine(kPackage, args, line)) return *rc;
  for (const char* required : {"old", "new", "old-label", "new-label", "output"})
    if (!line.Value(required)) return UsageError(kPackage, "--%s is required", required);
  const Stopwatch clock;
  PackageRun run;
  run.threads = delta::ThreadsFor(0);
  if (auto t = line.Value("threads")) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(t->c_str(), &end, 10);
    if (t->empty() || *end || n < 1 || n > 1024) return UsageError(kPackage, "--threads takes a number from 1 to 1024");
    run.threads = unsigned(n);
  }
  if (const int rc = Prepare(line, run); rc != kExitOk) return rc;
  if (const int rc = BuildFiles(line, run); rc != kExitOk) return rc;
  return WriteProgram(line, clock, run);
}

}  // namespace builder
