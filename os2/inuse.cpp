/*
** Which files other processes run.  Finding out means one look at every
** process of the machine (a status query of each /proc/PID/exe), so the
** layer keeps an index of the running images, (device, inode) pairs taken
** in one such look, while a batch of changes is under way: from
** DosSnapshotInUse, which takes it (again), to DosReleaseInUse.  Every
** check of the file rules in between consults the index, so that a batch
** costs one look however many files it touches.  Outside a batch each
** check looks for itself, stopping at the first process that runs the file.
*/
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "os2/internal.h"

namespace os2 {
namespace {

using Image = std::pair<dev_t, ino_t>;

struct InUseIndex {
  bool held = false;
  std::vector<Image> images;  // sorted
  uint64_t looks = 0;         // looks at the machine's processes so far
};

InUseIndex& Index() {
  static InUseIndex index;
  return index;
}

// Calls `seen` with the executable of every other process until it returns
// true; true when it did.  Kernel threads and processes that are gone or
// not ours to see have no executable to show and are passed over.
template <typename Seen>
bool EachRunningImage(Seen&& seen) {
  ++Index().looks;
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  const int procFd = ::dirfd(proc);
  const pid_t self = ::getpid();
  bool stopped = false;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == self) continue;
    char link[32];
    std::snprintf(link, sizeof link, "%ld/exe", pid);
    struct stat exe;
    if (::fstatat(procFd, link, &exe, 0) != 0) continue;
    if (seen(Image{exe.st_dev, exe.st_ino})) {
      stopped = true;
      break;
    }
  }
  ::closedir(proc);
  return stopped;
}

}  // namespace

bool ExecutedByOther(const struct stat& st) {
  const Image file{st.st_dev, st.st_ino};
  const InUseIndex& index = Index();
  if (index.held) return std::binary_search(index.images.begin(), index.images.end(), file);
  return EachRunningImage([&](const Image& image) { return image == file; });
}

uint64_t InUseLooks() { return Index().looks; }

}  // namespace os2

APIRET DosSnapshotInUse(void) {
  auto& index = os2::Index();
  std::vector<os2::Image> images;
  os2::EachRunningImage([&](const os2::Image& image) {
    images.push_back(image);
    return false;
  });
  std::sort(images.begin(), images.end());
  images.erase(std::unique(images.begin(), images.end()), images.end());
  index.images = std::move(images);
  index.held = true;
  return NO_ERROR;
}

APIRET DosReleaseInUse(void) {
  auto& index = os2::Index();
  index.held = false;
  index.images.clear();
  return NO_ERROR;
}
