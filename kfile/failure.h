// How the keyed record file library fails: one convention for every layer, and the account of the
// last failure that KFILE_last_detail gives. docs/failures.md tells it at length.
//
// - A public operation (KFILE_*) returns 1, or a negative KF_E_ code that it also leaves in
//   kf_errno; create and open return a handle, or null with kf_errno set. Success resets neither
//   kf_errno nor a handle's last_error.
// - Every step below the public operations returns a Step: done, or failed with the code its
//   operation fails with, never a stand-in that means "look elsewhere". The node store and the tree
//   steps also leave that code in the handle's last_error, as the design has it (step_fail); the
//   other steps leave last_error alone (io_failed).
// - A Step is no int: it reaches a public result only through kf_result (or kf_fail with its code),
//   which sets kf_errno, so no step's outcome, and no recursion's own (each has an enum of its
//   own), can leak to a caller by mistake; and [[nodiscard]] makes a dropped one a build error.
//
// Three public results are the design's own and stay as it has them, labelled where they are made
// (docs/quirks.md): an add through a handle opened for reading returns -99 with kf_errno -16, where
// a delete returns -16; a replace returns -99 for every failure and sets kf_errno only for some;
// an add whose growth fails returns -99, whatever stopped the growth.
#pragma once

#include <string>
#include <type_traits>

#include "kfile/kfile.h"

class [[nodiscard]] Step {
public:
    static constexpr Step done() { return Step(1); }
    // code: the KF_E_ code the operation fails with; anything but a negative code (a cause that was
    // never set) is KF_E_FAIL, so that a failure never reads as success or as no code at all.
    static constexpr Step failed(int code) { return Step(code < 0 ? code : KF_E_FAIL); }
    // The result of a layer that answers 1 or the code (the change's reads and writes, the side
    // file), as a Step.
    static constexpr Step of(int result) { return result == 1 ? done() : failed(result); }

    constexpr bool ok() const { return code_ == 1; }
    // The code of a failed step; 1 for one that was done.
    constexpr int code() const { return code_; }

private:
    explicit constexpr Step(int code) : code_(code) {}
    int code_;
};
static_assert(!std::is_convertible_v<Step, int> && !std::is_convertible_v<int, Step>,
              "a step's result and a public result are told apart by the compiler");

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

// Sets kf_errno to code and returns it: the last step of every failing public operation. With the
// handle, a descriptor failure also gets its account (KFILE_last_detail).
inline int kf_fail(int code) {
    kf_errno = code;
    return code;
}
inline int kf_fail(const KeyedFile* h, int code) {
    kf_detail_io(code, h->path);
    return kf_fail(code);
}
// The public result of a step: 1, or its code, left in kf_errno too.
inline int kf_result(Step step) { return step.ok() ? 1 : kf_fail(step.code()); }

// A step that meets a failed descriptor call (or another code) fails with it, a descriptor
// failure's account with it; last_error stays as it was.
inline Step io_failed(const KeyedFile* h, int code) {
    kf_detail_io(code, h->path);
    return Step::failed(code);
}
// A step of the node store or the tree fails with code: the code goes into the handle's last_error
// too.
inline Step step_fail(KeyedFile* h, int code) {
    h->last_error = code;
    return io_failed(h, code);
}
