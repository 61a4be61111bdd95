// stepwright-example OUTDIR: writes the example product in two releases,
// OUTDIR/old and OUTDIR/new, and the new release's templates in
// OUTDIR/templates.  Everything comes from one fixed seed, so every run on
// every machine writes the same bytes and the same dates.
//
// The product has the usual mix of a release: executables and libraries
// whose code moves and changes in places, message and help texts with
// edits, data files that do not change, one bitmap redrawn whole, one
// library that the new release drops and one that it adds.
#include <sys/stat.h>
#include <utime.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  // Uniform in [0, n).
  std::size_t Below(std::size_t n) { return n == 0 ? 0 : std::size_t(Next() % n); }
  uint8_t Byte() { return uint8_t(Next() >> 24); }

 private:
  uint64_t state_;
};

constexpr std::string_view kWords[] = {
    "account", "balance", "customer", "invoice", "ledger", "journal", "supplier", "period", "report", "total",
    "entry",   "rate",    "order",    "tax",     "velta",  "payment", "credit",   "debit",  "budget", "stock",
    "posting", "year",    "month",    "close",   "open",   "print",   "export",   "import", "backup", "user",
};

// Code-like bytes: short instructions drawn from a small alphabet, with
// calls and jumps whose 32-bit targets point into the image.
Bytes Code(Random& r, std::size_t size, uint32_t base) {
  static constexpr uint8_t kOps[] = {0x55, 0x89, 0x8B, 0x83, 0xE8, 0xE9, 0x74, 0x75, 0xC3, 0x50, 0x51, 0x52,
                                     0x53, 0x56, 0x57, 0x5D, 0x5E, 0x5F, 0x31, 0x01, 0x29, 0x39, 0x85, 0x90};
  Bytes out;
  out.reserve(size);
  while (out.size() < size) {
    const uint8_t op = kOps[r.Below(sizeof kOps)];
    out.push_back(op);
    if (op == 0xE8 || op == 0xE9) {
      const uint32_t target = base + uint32_t(r.Below(size));
      for (int i = 0; i < 4; ++i) out.push_back(uint8_t(target >> (8 * i)));
    } else if (op == 0x89 || op == 0x8B || op == 0x83) {
      out.push_back(uint8_t(0xC0 | r.Below(64)));
      if (op == 0x83) out.push_back(uint8_t(r.Below(16)));
    } else if (op == 0x74 || op == 0x75) {
      out.push_back(uint8_t(r.Below(128)));
    }
  }
  out.resize(size);
  return out;
}

std::string Sentence(Random& r) {
  std::string s;
  const std::size_t n = 4 + r.Below(9);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += kWords[r.Below(std::size(kWords))];
  }
  s[0] = char(s[0] - 'a' + 'A');
  return s + ".";
}

std::string Text(Random& r, std::size_t lines, std::string_view title) {
  std::string t = std::string(title) + "\r\n\r\n";
  for (std::size_t i = 0; i < lines; ++i) {
    t += Sentence(r);
    t += (r.Below(6) == 0) ? "\r\n\r\n" : "\r\n";
  }
  return t;
}

Bytes FromText(const std::string& t) { return Bytes(t.begin(), t.end()); }

// An executable or library: a header, code, a table of addresses into the
// code and a block of message strings.
Bytes Module(Random& r, std::size_t codeSize, std::string_view name) {
  Bytes out = {'M', 'Z', 0x90, 0x00, 0x03, 0x00, 0x00, 0x00};
  out.resize(64, 0);
  for (char c : name) out.push_back(uint8_t(c));
  out.resize(256, 0);
  const Bytes code = Code(r, codeSize, 0x10000);
  out.insert(out.end(), code.begin(), code.end());
  for (std::size_t i = 0; i < codeSize / 64; ++i) {
    const uint32_t address = 0x10000 + uint32_t(i * 64 + r.Below(64));
    for (int k = 0; k < 4; ++k) out.push_back(uint8_t(address >> (8 * k)));
  }
  for (std::size_t i = 0; i < codeSize / 400; ++i) {
    const std::string s = Sentence(r);
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
  }
  return out;
}

// The next release of a module: new code inserted here and there, some
// removed, scattered patches, and every address in the table moved.
Bytes NextModule(Random& r, Bytes b) {
  const std::size_t edits = 6 + r.Below(6);
  for (std::size_t e = 0; e < edits && b.size() > 1024; ++e) {
    const std::size_t at = 256 + r.Below(b.size() - 512);
    switch (r.Below(3)) {
      case 0: {  // new code
        const Bytes add = Code(r, 64 + r.Below(2048), 0x10000);
        b.insert(b.begin() + long(at), add.begin(), add.end());
        break;
      }
      case 1:  // removed code
        b.erase(b.begin() + long(at), b.begin() + long(std::min(b.size() - 256, at + 32 + r.Below(1024))));
        break;
      default:  // patched bytes
        for (std::size_t i = 0; i < 40 && at + i * 17 < b.size(); ++i) b[at + i * 17] = r.Byte();
        break;
    }
  }
  // Addresses are moved by the inserted code: every 4-byte word that looks
  // like one (0x0001xxxx) shifts by a fixed amount.
  for (std::size_t i = 256; i + 4 <= b.size(); ++i)
    if (b[i + 2] == 0x01 && b[i + 3] == 0x00 && b[i + 1] >= 0x10 && r.Below(2) == 0) b[i + 1] += 0x03, i += 3;
  return b;
}

// Text edits: a few lines replaced, some added, one paragraph removed.
std::string NextText(Random& r, const std::string& t) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < t.size();) {
    const std::size_t end = t.find("\r\n", at);
    lines.push_back(t.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? t.size() : end + 2;
  }
  const std::size_t edits = 3 + lines.size() / 20;
  for (std::size_t e = 0; e < edits && lines.size() > 4; ++e) {
    const std::size_t at = 2 + r.Below(lines.size() - 2);
    switch (r.Below(3)) {
      case 0: lines[at] = Sentence(r); break;
      case 1: lines.insert(lines.begin() + long(at), Sentence(r)); break;
      default: lines.erase(lines.begin() + long(at)); break;
    }
  }
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

Bytes Noise(Random& r, std::size_t size) {
  Bytes b(size);
  for (auto& x : b) x = r.Byte();
  return b;
}

// A data file of fixed records: compressible, the same in both releases.
Bytes Records(Random& r, std::size_t count, std::size_t width) {
  Bytes b;
  for (std::size_t i = 0; i < count; ++i) {
    std::string rec = std::to_string(1000 + i) + ";" + std::string(kWords[r.Below(std::size(kWords))]) + ";" +
                      std::to_string(r.Below(100000));
    rec.resize(width, ' ');
    b.insert(b.end(), rec.begin(), rec.end());
  }
  return b;
}

// A bitmap: a header and rows of pixels.
Bytes Bitmap(Random& r, int width, int height, bool stripes) {
  Bytes b = {'B', 'M'};
  b.resize(54, 0);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) b.push_back(stripes ? uint8_t((x / 8 + y / 8) % 16) : r.Byte());
  return b;
}

struct Release {
  std::vector<std::pair<std::string, Bytes>> files;
  void Add(std::string name, Bytes bytes) { files.emplace_back(std::move(name), std::move(bytes)); }
};

bool WriteTree(const fs::path& dir, const Release& release, int64_t date) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  int64_t when = date;
  for (const auto& [name, bytes] : release.files) {
    const fs::path path = dir / name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    out.close();
    if (!out) return false;
    ::chmod(path.c_str(), 0644);
    const utimbuf times{time_t(when), time_t(when)};
    if (::utime(path.c_str(), &times) != 0) return false;
    when += 60;  // one minute apart, in list order
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: stepwright-example OUTDIR\n");
    return 2;
  }
  const fs::path out = argv[1];
  Random r(20240615);
  Release oldRel, newRel;

  // Both releases, file by file; `changed` says how the new one differs.
  auto module = [&](const std::string& name, std::size_t code, bool changed) {
    Bytes b = Module(r, code, name);
    oldRel.Add(name, b);
    newRel.Add(name, changed ? NextModule(r, b) : b);
  };
  auto text = [&](const std::string& name, std::size_t lines, bool changed) {
    const std::string t = Text(r, lines, name);
    oldRel.Add(name, FromText(t));
    newRel.Add(name, FromText(changed ? NextText(r, t) : t));
  };
  auto same = [&](const std::string& name, Bytes b) {
    oldRel.Add(name, b);
    newRel.Add(name, std::move(b));
  };

  module("VELTA.EXE", 300000, true);
  module("ZIROVE.DLL", 180000, true);
  module("VLTCORE.DLL", 140000, true);
  module("VLTUI.DLL", 90000, true);
  module("VLTDB.DLL", 70000, false);
  module("VLTRPT.DLL", 50000, true);
  module("VLTNET.DLL", 60000, false);
  module("VLTPRN.DLL", 30000, false);
  module("VLTCONV.EXE", 60000, true);
  module("VLTSETUP.EXE", 40000, false);
  module("VLTMAIL.DLL", 45000, true);
  module("VLTHELP.DLL", 20000, false);
  oldRel.Add("VLTOLD.DLL", Module(r, 25000, "VLTOLD.DLL"));  // dropped by the new release
  newRel.Add("VLTTAX.DLL", Module(r, 35000, "VLTTAX.DLL"));  // new in the new release
  text("HELP.TXT", 900, true);
  text("README.TXT", 120, true);
  text("CHANGES.TXT", 200, true);
  text("LICENSE.TXT", 40, false);
  text("VELTA.MSG", 600, true);
  text("VELTAD.MSG", 600, true);
  text("KEYS.CFG", 60, true);
  text("DEFAULT.CFG", 50, false);
  text("VELTA.HLP", 1500, true);
  text("ORDER.FRM", 80, false);
  same("COUNTRY.DAT", Records(r, 400, 48));
  same("FONTS.DAT", Noise(r, 24000));
  same("VELTA.ICO", Bitmap(r, 32, 32, true));
  {
    Bytes tutor = Records(r, 2000, 52);
    oldRel.Add("TUTOR.DAT", tutor);
    for (std::size_t i = 0; i < 30; ++i) tutor[r.Below(tutor.size())] = uint8_t('0' + r.Below(10));
    newRel.Add("TUTOR.DAT", tutor);
  }
  // Redrawn whole: nothing of the old picture is left.
  oldRel.Add("SPLASH.BMP", Bitmap(r, 160, 120, false));
  newRel.Add("SPLASH.BMP", Bitmap(r, 160, 120, false));
  // The settings file has the host's line ends: its reader takes a value
  // up to the line feed.
  oldRel.Add("VELTA.INI", FromText("[Velta]\nDirectory=C:\\VELTA\\DATA\nVersion=4.1\n"));
  newRel.Add("VELTA.INI", FromText("[Velta]\nDirectory=C:\\VELTA\\DATA\nVersion=4.2\n"));

  Release templates;
  templates.Add("LETTER.TPL", FromText("Dear customer,\r\n\r\n" + Text(r, 12, "Letter") + "\r\nYours,\r\n"));
  templates.Add("INVOICE.TPL", FromText(Text(r, 30, "Invoice") + std::string(40, '-') + "\r\nTotal\r\n"));

  // 1 March 2023 and 15 June 2024, noon UTC.
  const bool ok = WriteTree(out / "old", oldRel, 1677672000) && WriteTree(out / "new", newRel, 1718452800) &&
                  WriteTree(out / "templates", templates, 1718452800);
  if (!ok) {
    std::fprintf(stderr, "stepwright-example: cannot write %s\n", out.c_str());
    return 1;
  }
  std::printf("%s: %zu files in old, %zu in new, %zu templates\n", out.c_str(), oldRel.files.size(),
              newRel.files.size(), templates.files.size());
  return 0;
}
