// The validation dialog: the tool's only window.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// The dialog procedure. Handles WM_INITDIALOG, WM_COMMAND and WM_LOAD_SETTINGS; returns 0 for
// every other message.
intptr_t validation_dialog_proc(platform::Window dialog, unsigned message, uintptr_t wparam, intptr_t lparam);
