/* Control, icon and string numbers shared by kelm.rc and the code. Plain #defines so that the
   resource compiler reads this file too. */
#ifndef KELM_RESOURCE_IDS_H
#define KELM_RESOURCE_IDS_H

/* The second heading line, which also tells what the dialog waits for. */
#define IDC_STATUS_LINE       205

/* Task radio buttons and their group box. */
#define IDC_TASK_GROUP        204
#define IDC_TASK_PID          301
#define IDC_TASK_PFD          302
#define IDC_TASK_IDM          303

/* Project combo box. */
#define IDC_PROJECT           100

/* Mode check boxes. */
#define IDC_RUN_SILENT        1034
#define IDC_OUTPUT_TO_FILE    1035

/* Type radio buttons. 1031 (one import) has a code but no control. */
#define IDC_TYPE_ALL_WINDOWS  1023
#define IDC_TYPE_ALL_DOMAINS  1024
#define IDC_TYPE_ALL          1025
#define IDC_TYPE_FULL         1026
#define IDC_TYPE_SHORT        1027
#define IDC_TYPE_ALL_REPORTS  1028
#define IDC_TYPE_ONE_REPORT   1029
#define IDC_TYPE_ONE_DOMAIN   1030
#define IDC_TYPE_ONE_IMPORT   1031
#define IDC_TYPE_ONE_WINDOW   1032

/* File to validate, output file. */
#define IDC_FILE_LABEL        1049
#define IDC_FILE_TO_VALIDATE  1050
#define IDC_OUTPUT_LABEL      1037
#define IDC_OUTPUT_FILE       1036
#define IDC_BROWSE            202

/* Push buttons; 1 and 2 are the system's IDOK and IDCANCEL. */
#define IDC_OK                1
#define IDC_CANCEL            2
#define IDC_HELP_BUTTON       3

/* Private message posted once by the entry: the first user message (0x400) plus 100. */
#define WM_LOAD_SETTINGS      1124

#endif

#if !defined(RC_INVOKED) && !defined(KELM_RESOURCE_STRINGS_DECLARED)
#define KELM_RESOURCE_STRINGS_DECLARED
#ifdef __cplusplus
/* String-table numbers, from the one list of texts. */
enum StringId : int {
#define KELM_STRING(number, symbol, text) symbol = number,
#include "resources/strings.def"
#undef KELM_STRING
};

/* The text of a string-table number as the resources hold it, or null for an unknown number.
   The Windows build loads texts from its string table; this table serves the portable code and
   its tests. */
const char* kelm_string_text(int number);
#endif
#endif
