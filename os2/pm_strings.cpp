/*
** Strings of the program's own module.  String id s is slot s % 16 of the
** RT_STRING bundle s / 16 + 1 (container/stringtable.h); the bundle comes
** from the Control Program's resource calls and goes back at once.
*/
#include <algorithm>
#include <cstring>

#include "os2/doscalls.h"
#include "os2/pm_internal.h"
#include "container/stringtable.h"

// The characters copied, at most cchMax - 1 and always terminated; 0 for a
// text that is missing or empty.
LONG WinLoadString(HAB, HMODULE hmod, ULONG id, LONG cchMax, PSZ pchBuffer) {
  if (!pchBuffer || cchMax <= 0) return 0;
  pchBuffer[0] = '\0';
  const ULONG bundleId = container::BundleOf(id);
  PVOID p = nullptr;
  ULONG size = 0;
  if (DosQueryResourceSize(hmod, RT_STRING, bundleId, &size) != NO_ERROR ||
      DosGetResource(hmod, RT_STRING, bundleId, &p) != NO_ERROR) {
    os2::pm::SetError(PMERR_RESOURCE_NOT_FOUND);
    return 0;
  }
  LONG copied = 0;
  if (auto text =
          container::BundleSlot(std::span(static_cast<const uint8_t*>(p), size), id % container::kStringsPerBundle)) {
    copied = LONG(std::min<std::size_t>(text->size(), std::size_t(cchMax - 1)));
    std::memcpy(pchBuffer, text->data(), std::size_t(copied));
    pchBuffer[copied] = '\0';
  }
  DosFreeResource(p);
  return copied;
}
