// The table of the administration tool's commands, with their help texts.
#include "tools/commands.h"

namespace {

constexpr OptionSpec KIND = {"--kind", "N", "open FILE as a file of kind N (default: the kind in its header)"};

constexpr OptionSpec CHECK_OPTIONS[] = {
    {"--max", "N", "report at most N problems (and how many there are)"},
    {"--quiet", nullptr, "print nothing; the exit status tells"},
    KIND,
};
constexpr OptionSpec KIND_ONLY[] = {KIND};
constexpr OptionSpec DUMP_OPTIONS[] = {
    {"--tree", nullptr, "print the tree's nodes and the free list instead of the records"},
    KIND,
};
constexpr OptionSpec SALVAGE_OPTIONS[] = {
    {"--kind", "N", "give NEWFILE the kind N (default: the kind in FILE's header)"},
};

constexpr CommandSpec COMMANDS[] = {
    {"project create", "FILE", "create an empty project database",
     "Creates the project database FILE (capacity 50 records, growing by 5). FILE must not exist.\n",
     {}, 1, 1, run_project_create},
    {"project list", "FILE", "list the project names, sorted, one a line",
     "Prints the names of the projects as the dialog lists them: without trailing spaces, in\n"
     "ascending byte order. An empty database prints nothing.\n",
     {}, 1, 1, run_project_list},
    {"project add", "FILE NAME [DATA]", "add a project",
     "Adds the project NAME (at most 20 characters; trailing spaces are cut, as the list shows\n"
     "names). DATA, at most 83 bytes, fills the rest of the record; write a byte that is not\n"
     "printable ASCII as \\x and two hexadecimal digits, a backslash as \\\\.\n",
     {}, 2, 3, run_project_add},
    {"project find", "FILE NAME", "print a project's name and data",
     "Prints the project's name and, after a tab, its data (escaped as DATA is written, without\n"
     "the zero bytes at its end).\n",
     {}, 2, 2, run_project_find},
    {"project delete", "FILE NAME", "delete a project", "Deletes the project NAME.\n", {}, 2, 2, run_project_delete},
    {"project replace", "FILE NAME [DATA]", "replace a project's data",
     "Gives the project NAME the data DATA (none when DATA is left out), written as for add.\n",
     {}, 2, 3, run_project_replace},
    {"project import", "FILE LIST", "add the names in LIST, one a line",
     "Adds a project for every line of the text file LIST (- for standard input). Trailing\n"
     "blanks are cut and blank lines skipped; every name that cannot be added is reported with\n"
     "its line and the reason, and the others are added all the same. The exit status is 1 when\n"
     "any name was refused.\n",
     {}, 2, 2, run_project_import},
    {"check", "FILE", "check the file's integrity",
     "Runs the library's integrity check over the header, the tree, the free list and the record\n"
     "area. Prints \"ok\" for a sound file; otherwise one line per problem, with the file offset\n"
     "concerned, the problem's name and what is wrong, and exits with status 1.\n",
     CHECK_OPTIONS, 1, 1, run_check},
    {"stat", "FILE", "print the header words and the file's statistics",
     "Prints the header words as they stand in the file, then what the integrity check counted:\n"
     "the tree's height and nodes, free and never-used node slots, live and deleted frames, the\n"
     "bytes of the record area that no record uses, and how full the node area is.\n",
     KIND_ONLY, 1, 1, run_stat},
    {"dump", "FILE", "print every live record in key order, as text",
     "Prints the file's parameters and every live record in key order as plain ASCII text that\n"
     "load reads back into a new file with the same parameters. Bytes outside printable ASCII\n"
     "are written \\x and two hexadecimal digits; the zero bytes at a record's end are left out\n"
     "and restored from its length.\n",
     DUMP_OPTIONS, 1, 1, run_dump},
    {"load", "FILE [DUMP]", "create FILE from a dump",
     "Creates FILE with the parameters of the dump DUMP (standard input when left out, or -) and\n"
     "adds its records. FILE must not exist; when a record cannot be added, FILE is removed.\n",
     {}, 1, 2, run_load},
    {"salvage", "FILE NEWFILE", "rebuild a damaged file from its record frames",
     "For a file whose header can still be read: walks its record area frame by frame without\n"
     "trusting the index, and adds every live record to the new file NEWFILE, which gets FILE's\n"
     "parameters. Of several records with one key the first in the file is kept. Prints what was\n"
     "kept and what was skipped, then checks NEWFILE. FILE is only read.\n",
     SALVAGE_OPTIONS, 2, 2, run_salvage},
};

}  // namespace

std::span<const CommandSpec> tool_commands() { return COMMANDS; }
