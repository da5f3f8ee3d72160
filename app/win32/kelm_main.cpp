// The Windows entry: shows the validation dialog, runs the message loop and, when the dialog
// closed with OK, starts the validation job. The tool takes no arguments and always exits with 0.
#include <windows.h>
#include <commctrl.h>

#include "app/app_state.h"
#include "app/job_launch.h"
#include "app/validation_dialog.h"
#include "kvrmount/kvrmount.h"
#include "platform/win32/win32_platform.h"
#include "resources/resource_ids.h"

namespace {

HWND g_dialog = nullptr;

// The system calls dialog procedures with its own calling convention and handle types.
INT_PTR CALLBACK dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
    return validation_dialog_proc(reinterpret_cast<platform::Window>(dialog), message, wparam, lparam);
}

void handle(MSG& message) {
    if (!IsDialogMessageA(g_dialog, &message)) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    platform::win32::set_instance(instance);
    // The manifest asks for the common controls of version 6: on Windows XP their window classes
    // exist only once the program has called into that library, or the dialog is not created.
    InitCommonControls();
    g_dialog = CreateDialogParamA(instance, "kelm_exe", nullptr, dialog_proc, 0);
    if (g_dialog == nullptr) return 0;
    ShowWindow(g_dialog, SW_SHOW);
    SetFocus(g_dialog);

    // Whatever showing the dialog queued is handled first, so the dialog is drawn before the
    // settings load.
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) handle(message);
    PostMessageA(g_dialog, WM_LOAD_SETTINGS, 0, 0);
    launch_requested = 0;

    while (GetMessageA(&message, nullptr, 0, 0) > 0) handle(message);

    KVRMOUNT_unmount_all();
    if (launch_requested) launch_job();
    return 0;
}
