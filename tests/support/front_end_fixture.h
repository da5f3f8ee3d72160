// The one set-up of the front end's tests: the in-memory platform fresh, the state the entry,
// the dialog and the site configuration share cleared, and a product install in a temporary
// directory that the fake registry names. Tests of the dialog, the site parameter file, the
// project list and the job launch derive from it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/fake/site_install.h"

class FrontEndTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A fresh platform and shared state on the same install, for the cases of a table that each
    // start from nothing.
    void reset_state();

    // The product bin directory as the load sets it from the install ("<PathName>binnt"), and a
    // file in it as the tool names it (the directory, a backslash, the name).
    std::string bin_dir() const;
    std::string bin_file(const char* name) const;

    // The validation dialog's procedure with the fake dialog window.
    intptr_t dialog_message(unsigned message, uintptr_t wparam = 0);
    void command(int id);
    // Writes ntparams.dat from the lines (each ended by CR LF), or as the bytes given, and runs
    // the load handler.
    void load_site(const std::vector<std::string>& lines);
    void load_site_bytes(const std::string& bytes);
    // ntparams.dat as it is now ("<missing>" when there is none).
    std::string site_bytes() const;

    fake::SiteInstall install;
};
