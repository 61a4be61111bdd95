/*
** stepwright-build package: makes the self-contained upgrade program from
** two release trees.
**
**   package --old DIR --new DIR [--templates DIR] --old-label TEXT
**           --new-label TEXT [--changed-only] [--installer FILE]
**           [--resources FILE] [--threads N] [-f] [-q] -o FILE
**
** Each tree is one flat directory of regular files (the product's program
** directory).  A file in both trees is rebuilt from its old copy
** (operation 1), or replaced whole (2) when its delta would come out larger
** than the new file compressed on its own; a file only in the old tree is
** withdrawn (4), one only in the new tree added (3).  Items list the files
** whose contents differ first, so that identification decides on a file
** that tells the releases apart, then the unchanged ones (left out with
** --changed-only), each group by name.  Every delta is proved through the
** installer's own applier before it is packed.
**
** The output is the installer (upvelta beside stepwright-build, or
** --installer) with a new container appended: the installer's own
** resources (its appended container, or --resources; see writer.h) less
** any earlier package's, then this package's resources and the package
** sum.  Everything that could make it fail is refused before any work:
** labels, names, non-regular or nested entries, more than 255 files, files
** of 4 GB, names that differ only in case, a missing installer or
** resources, the output rules of safe_file.h.  Files are diffed on all
** cores (--threads N to choose); the package's bytes do not depend on the
** number of threads.
*/
#pragma once

#include <span>

namespace builder {

int RunPackage(std::span<char* const> args);

}  // namespace builder
