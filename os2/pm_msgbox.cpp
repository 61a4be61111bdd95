/*
** Message boxes.  A box is modal: it first lets the queue run dry, as the
** platform's box does while it comes up (posted messages and paint go to
** their windows), then the display back end answers it with the button the
** person pressed.  An answer the box does not offer, or none at all, is
** MBID_ERROR; a waiting quit request closes the box as Cancel and stays in
** the queue.  Every box is reported to the display when it has gone.
*/
#include "os2/pm_internal.h"

using namespace os2::pm;

ULONG WinMessageBox(HWND, HWND, PCSZ pszText, PCSZ pszCaption, ULONG, ULONG flStyle) {
  if (!HasQueue()) {
    SetError(PMERR_NO_MSG_QUEUE);
    return MBID_ERROR;
  }
  const os2::MessageBoxView box{pszText ? pszText : "", pszCaption ? pszCaption : "Error", flStyle};
  bool quit = false;
  for (QMSG qmsg; TakeMessage(qmsg);) {
    if (qmsg.msg == WM_QUIT) {
      S().posted.push_front(qmsg);
      quit = true;
      break;
    }
    WinDispatchMsg(S().hab, &qmsg);
  }
  ULONG result = MBID_CANCEL;
  if (!quit) {
    ReportPages();
    result = os2::CurrentDisplay().AnswerMessageBox(box, DesktopAccess());
    if (!os2::BoxOffers(flStyle, result)) result = MBID_ERROR;
  }
  os2::CurrentDisplay().MessageBoxEnded(box, result);
  return result;
}
