#include "tests/support/front_end_fixture.h"

#include <cstring>

#include "app/app_state.h"
#include "app/validation_dialog.h"
#include "config/site_params.h"
#include "resources/resource_ids.h"
#include "tests/fake/fake_platform.h"

void FrontEndTest::SetUp() {
    fake::reset();
    install = fake::make_site_install();
    reset_state();
}

void FrontEndTest::TearDown() { fake::remove_site_install(install); }

void FrontEndTest::reset_state() {
    fake::reset();
    fake::state().registry_path_name = install.path_name;
    std::memset(product_bin_dir, 0, sizeof product_bin_dir);
    std::memset(&site_parameters, 0, sizeof site_parameters);
    std::memset(task_code, 0, sizeof task_code);
    launch_requested = 0;
}

std::string FrontEndTest::bin_dir() const { return install.path_name + "binnt"; }

std::string FrontEndTest::bin_file(const char* name) const { return bin_dir() + "\\" + name; }

intptr_t FrontEndTest::dialog_message(unsigned message, uintptr_t wparam) {
    return validation_dialog_proc(fake::dialog(), message, wparam, 0);
}

void FrontEndTest::command(int id) { dialog_message(platform::MSG_COMMAND, static_cast<uintptr_t>(id)); }

void FrontEndTest::load_site(const std::vector<std::string>& lines) { load_site_bytes(fake::site_file_text(lines)); }

void FrontEndTest::load_site_bytes(const std::string& bytes) {
    fake::write_bytes(install.params_file, bytes);
    dialog_message(WM_LOAD_SETTINGS);
}

std::string FrontEndTest::site_bytes() const { return fake::read_bytes(install.params_file); }
