/*
** Graphics on presentation spaces, and the canvases they draw on.  A
** presentation space belongs to the window it was opened for (by
** WinBeginPaint) and carries the drawing state: colour, pattern, current
** position, and the saved states of GpiSavePS.  Boxes have square corners
** whatever rounding is asked for; the only patterns are solid ones.  Text
** is kept as runs in the one dialog font (pmlayer.h), not as pixels.
*/
#include <algorithm>
#include <cstring>
#include <vector>

#include "os2/pm_internal.h"

namespace os2 {

const Canvas& CanvasOf(HWND hwnd) {
  static const Canvas kNone;
  const pm::Window* w = pm::Find(hwnd);
  return w ? w->canvas : kNone;
}

}  // namespace os2

namespace os2::pm {
namespace {

struct DrawState {
  LONG color = CLR_NEUTRAL;
  LONG pattern = PATSYM_SOLID;
  POINTL position{0, 0};
};

struct PresentationSpace {
  HPS hps = NULLHANDLE;
  HWND hwnd = NULLHANDLE;
  DrawState state;
  std::vector<DrawState> saved;
};

// The open spaces, the newest last: a paint opens one and closes it, so the
// list is one long and a look-up finds it at once.  The lists of saved
// states are kept for the next space rather than made for every paint.
struct Spaces {
  std::vector<PresentationSpace> open;
  std::vector<std::vector<DrawState>> spare;
  HPS next = 0x20000;
};

Spaces& PS() {
  static Spaces spaces;
  return spaces;
}

PresentationSpace* Space(HPS hps) {
  auto& open = PS().open;
  for (auto it = open.rbegin(); it != open.rend(); ++it)
    if (it->hps == hps) return &*it;
  return nullptr;
}

// The canvas the space draws on; a drawing that may change the text runs
// on it counts as a change of its window (`changes`).
Canvas* CanvasFor(const PresentationSpace& ps, bool changesTexts) {
  Window* w = Find(ps.hwnd);
  if (w && changesTexts) ++w->changes;
  return w ? &w->canvas : nullptr;
}

}  // namespace

HPS OpenPS(HWND hwnd) {
  auto& spaces = PS();
  PresentationSpace ps;
  ps.hps = spaces.next++;
  ps.hwnd = hwnd;
  if (!spaces.spare.empty()) {
    ps.saved = std::move(spaces.spare.back());
    spaces.spare.pop_back();
  }
  spaces.open.push_back(std::move(ps));
  return spaces.open.back().hps;
}

void ClosePS(HPS hps) {
  auto& spaces = PS();
  for (auto it = spaces.open.begin(); it != spaces.open.end(); ++it)
    if (it->hps == hps) {
      it->saved.clear();
      spaces.spare.push_back(std::move(it->saved));
      spaces.open.erase(it);
      return;
    }
}

HWND WindowOfPS(HPS hps) {
  const PresentationSpace* ps = Space(hps);
  return ps ? ps->hwnd : NULLHANDLE;
}

}  // namespace os2::pm

using os2::pm::Space;

LONG GpiSavePS(HPS hps) {
  auto* ps = Space(hps);
  if (!ps) return GPI_ERROR;
  ps->saved.push_back(ps->state);
  return LONG(ps->saved.size());
}

// A positive id names a saved level; a negative one counts back from the
// last (-1 is the last saved state).
BOOL GpiRestorePS(HPS hps, LONG lPSid) {
  auto* ps = Space(hps);
  if (!ps || lPSid == 0) return FALSE;
  const LONG depth = LONG(ps->saved.size());
  const LONG level = lPSid > 0 ? lPSid : depth + 1 + lPSid;
  if (level < 1 || level > depth) return FALSE;
  ps->state = ps->saved[std::size_t(level - 1)];
  ps->saved.resize(std::size_t(level - 1));
  return TRUE;
}

BOOL GpiSetColor(HPS hps, LONG lColor) {
  auto* ps = Space(hps);
  if (!ps || lColor < CLR_DEFAULT || lColor > CLR_PALEGRAY) return FALSE;
  ps->state.color = lColor == CLR_DEFAULT ? CLR_NEUTRAL : lColor;
  return TRUE;
}

BOOL GpiSetPattern(HPS hps, LONG lPatternSymbol) {
  auto* ps = Space(hps);
  if (!ps || (lPatternSymbol != PATSYM_DEFAULT && lPatternSymbol != PATSYM_SOLID)) return FALSE;
  ps->state.pattern = PATSYM_SOLID;
  return TRUE;
}

BOOL GpiMove(HPS hps, PPOINTL pptlPoint) {
  auto* ps = Space(hps);
  if (!ps || !pptlPoint) return FALSE;
  ps->state.position = *pptlPoint;
  return TRUE;
}

// The box between the current position and the point, both corners
// included; the current position stays where it was.
LONG GpiBox(HPS hps, LONG lControl, PPOINTL pptlPoint, LONG, LONG) {
  auto* ps = Space(hps);
  if (!ps || !pptlPoint || lControl < DRO_FILL || lControl > DRO_OUTLINEFILL) return GPI_ERROR;
  if (os2::Canvas* canvas = os2::pm::CanvasFor(*ps, lControl & DRO_FILL)) {
    if (lControl & DRO_FILL)
      canvas->FillBox(ps->state.position, *pptlPoint, ps->state.color);
    else
      canvas->FrameBox(ps->state.position, *pptlPoint, ps->state.color);
  }
  return GPI_OK;
}

BOOL GpiQueryFontMetrics(HPS hps, LONG lMetricsLength, PFONTMETRICS pfmMetrics) {
  if (!Space(hps) || !pfmMetrics || lMetricsLength < 0) return FALSE;
  FONTMETRICS fm{};
  std::strcpy(fm.szFamilyname, "System");
  std::strcpy(fm.szFacename, "System Dialog");
  fm.lEmHeight = os2::kFontHeight;
  fm.lXHeight = os2::kFontXHeight;
  fm.lMaxAscender = os2::kFontAscender;
  fm.lMaxDescender = os2::kFontDescender;
  fm.lAveCharWidth = os2::kFontAveCharWidth;
  fm.lMaxCharInc = os2::kFontMaxCharInc;
  fm.lMaxBaselineExt = os2::kFontHeight;
  std::memcpy(pfmMetrics, &fm, std::min<std::size_t>(std::size_t(lMetricsLength), sizeof fm));
  return TRUE;
}

// Draws the text with its start on the base line at the point; the current
// position moves to the end of the text.
LONG GpiCharStringAt(HPS hps, PPOINTL pptlPoint, LONG lCount, PCSZ pchString) {
  auto* ps = Space(hps);
  if (!ps || !pptlPoint || lCount < 0 || (lCount > 0 && !pchString)) return GPI_ERROR;
  if (os2::Canvas* canvas = os2::pm::CanvasFor(*ps, true))
    canvas->DrawText(*pptlPoint, ps->state.color, std::string(pchString ? pchString : "", std::size_t(lCount)));
  ps->state.position = POINTL{pptlPoint->x + lCount * os2::kFontAveCharWidth, pptlPoint->y};
  return GPI_OK;
}
