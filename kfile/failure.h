// Inside the library: filling the account of the last failure that KFILE_last_detail gives.
#pragma once

#include <string>

// Every public operation starts with an empty account.
void kf_detail_clear();
void kf_detail_set(const std::string& text);
// "<action> <path>: <the system's text of the last descriptor call>", or of `short_text` when
// that call did not fail but moved fewer bytes than asked.
void kf_detail_system(const char* action, const char* path, const char* short_text);
// The account of a failed descriptor step of the library's own codes (KF_E_OPEN, KF_E_READ,
// KF_E_WRITE, KF_E_SEEK) on the file at path, unless the operation has one already: the first
// system failure is the cause, whatever a later attempt to recover met. Other codes leave it.
void kf_detail_io(int code, const char* path);
// "<path> is full: <why>; its 32-bit offsets address no byte past 2,147,483,647": the account of
// an add that the format's offsets leave no room for, whatever the volume holds.
void kf_detail_full(const char* path, const std::string& why);
