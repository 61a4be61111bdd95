/*
** The program's resource numbers, one name for each: the dialog templates
** and their windows, the items of each dialog, the icon and the texts of
** the message table.  The resource script (app/upvelta.rc) is run through
** the C preprocessor with this header, so it holds nothing but #define
** lines and comments.  The numbers are the ones that scripted persons and
** the tests know the dialogs by: changing one changes the program's face.
*/
#pragma once

/* Dialog templates, and the id each dialog's window takes. */
#define IDD_WIZARD 400
#define IDD_CHECKSUM 401
#define IDW_WIZARD 100
#define IDW_CHECKSUM 101

/* The program's icon (a pointer resource) and the wizard's item showing it. */
#define IDP_PROGRAM 1
#define IDC_ICON 1

/* Items of the wizard (dialog 400). */
#define IDC_BACK 1001
#define IDC_NEXT 1002
#define IDC_WELCOME 1003
#define IDC_PROGRAMLABEL 1004
#define IDC_PROGRAMDIR 1005
#define IDC_DATALABEL 1007
#define IDC_DATADIR 1008
#define IDC_PRESSNEXT 1010
#define IDC_VERSION 1011
#define IDC_STATUS 1012
#define IDC_GAUGE1 1013 /* placeholder of the current-file gauge */
#define IDC_GAUGE2 1014 /* placeholder of the total gauge */
#define IDC_FILELABEL 1015
#define IDC_TOTALLABEL 1016
#define IDC_CLOSE 1025

/* Items of the integrity check (dialog 401). */
#define IDC_CHECKGAUGE 1001 /* placeholder of its gauge */
#define IDC_CHECKMSG 1002
#define IDC_CHECKCANCEL 1025

/* The message table.  Text 0, the package's release transition, is set by
   the package builder; the program carries the others. */
#define MSG_LABEL 0
#define MSG_CAPTION 1
#define MSG_HELP 2
#define MSG_VERIFYING 3
#define MSG_INTEGRITY_FAILED 4
#define MSG_CANNOT_VERIFY 5
#define MSG_PRODUCT_RUNNING 6
#define MSG_NO_LOG 7
#define MSG_NO_PROGRAM_FILES 8
#define MSG_NO_DATA_FILES 9
#define MSG_NO_DIALOG 10
#define MSG_NEXT 11
#define MSG_BACK 12
#define MSG_CLOSE 13
#define MSG_WELCOME 14
#define MSG_PROGRAM_FOUND 15
#define MSG_DATA_FOUND 16
#define MSG_PRESS_NEXT 17
#define MSG_BAD_PROGRAM_DIR 18
#define MSG_BAD_DATA_DIR 19
#define MSG_IDENTIFYING 20
#define MSG_IDENTIFIED_UPGRADE 21
#define MSG_IDENTIFIED_REVERT 22
#define MSG_WRONG_VERSION 23
#define MSG_UPGRADING 24
#define MSG_REVERTING 25
#define MSG_UPGRADING_TEMPLATES 26
#define MSG_CURRENT_FILE 27
#define MSG_TOTAL 28
#define MSG_NO_VERSION 29
#define MSG_NO_SPACE 30
#define MSG_UPGRADE_FAILED 31
#define MSG_TEMPLATES_FAILED 32
#define MSG_UPGRADED 33
#define MSG_REVERTED 34
#define MSG_ABORT_QUERY 35
#define MSG_ABORTED 36
