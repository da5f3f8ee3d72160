// The library's error codes by name: one table beside the codes' definitions in kfile.h.
#include "kfile/kfile.h"
#include "kfile/kfile_errors.h"

namespace {

struct ErrorName {
    int code;
    const char* name;
    const char* text;
};

constexpr ErrorName ERROR_NAMES[] = {
    {KF_E_READ, "KF_E_READ", "a read failed or returned too few bytes"},
    {KF_E_WRITE, "KF_E_WRITE", "a write failed or wrote too few bytes"},
    {KF_E_SEEK, "KF_E_SEEK", "a seek failed or did not land on the requested offset"},
    {KF_E_KEYLEN, "KF_E_KEYLEN", "the key length is above 50, or below 1 for a string key"},
    {KF_E_DUPLICATE, "KF_E_DUPLICATE", "the key is already in the file"},
    {KF_E_NAME, "KF_E_NAME", "the name after the last directory separator (on Windows a backslash) is longer than 14 characters"},
    {KF_E_EXISTS, "KF_E_EXISTS", "the file to be created already exists"},
    {KF_E_KEYTYPE, "KF_E_KEYTYPE", "the key type is not 1, 2 or 3"},
    {KF_E_OPEN, "KF_E_OPEN", "the system could not open the file"},
    {KF_E_NOFILE, "KF_E_NOFILE", "the file does not exist"},
    {KF_E_MODE, "KF_E_MODE", "the open mode is not 1 or 2"},
    {KF_E_READONLY, "KF_E_READONLY", "the file was opened for reading only"},
    {KF_E_NOTFOUND, "KF_E_NOTFOUND", "no record has the key"},
    {KF_E_BADHANDLE, "KF_E_BADHANDLE", "the handle has no open file"},
    {KF_E_KIND, "KF_E_KIND", "the file is not of the expected kind"},
    {KF_E_EMPTY, "KF_E_EMPTY", "the file holds no records"},
    {KF_E_DAMAGED, "KF_E_DAMAGED", "the header, a node or a frame cannot belong to a sound file"},
    {KF_E_TOOLONG, "KF_E_TOOLONG", "the record is longer than the buffer for it"},
    {KF_E_BADRECORD, "KF_E_BADRECORD", "the record cannot hold its key field, or its length is negative"},
    {KF_E_NOTFILE, "KF_E_NOTFILE", "the path names no regular file (a directory, a device or a pipe)"},
    {KF_E_BUSY, "KF_E_BUSY", "another program kept the file busy longer than the wait allows"},
    {KF_E_FAIL, "KF_E_FAIL", "the operation failed"},
};

const ErrorName* find(int code) {
    for (const ErrorName& e : ERROR_NAMES) {
        if (e.code == code) return &e;
    }
    return nullptr;
}

}  // namespace

const char* KFILE_error_name(int code) {
    const ErrorName* e = find(code);
    return e ? e->name : nullptr;
}

const char* KFILE_error_text(int code) {
    const ErrorName* e = find(code);
    return e ? e->text : "not an error code of the library";
}
