// kfadmin: the administration command-line tool for project databases and keyed record files.
#include <string>
#include <vector>

#include "tools/cli.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    return tool_main(args);
}
