// The table of the administration tool's commands, with their help texts.
#include "tools/commands.h"

namespace {

constexpr OptionSpec KIND = {"--kind", nullptr, "N", "open FILE as a file of kind N (default: the kind in its header)"};
constexpr OptionSpec CODEPAGE = {"--codepage", nullptr, "N",
                                 "the Windows code page of the site's names (default 1252)"};

constexpr OptionSpec NO_SYNC = {"--no-sync", nullptr, nullptr,
                                "do not wait for the disk after each change, for work that can be\n"
                                "                    run again: a killed command still leaves every change whole,\n"
                                "                    but a crash of the system may lose the last ones"};

constexpr OptionSpec QUIET = {"--quiet", "-q", nullptr, "print nothing; the exit status tells"};

constexpr OptionSpec CHECK_OPTIONS[] = {
    {"--max", nullptr, "N", "report at most N problems (and how many there are)"},
    {"--quick", nullptr, nullptr,
     "check the header, the tree and the free list only, not the record\n"
     "                    area: in time proportional to the index"},
    QUIET,
    KIND,
};
constexpr OptionSpec STAT_OPTIONS[] = {QUIET, KIND};
constexpr OptionSpec KIND_ONLY[] = {KIND};
constexpr OptionSpec KIND_NO_SYNC[] = {KIND, NO_SYNC};
constexpr OptionSpec CODEPAGE_ONLY[] = {CODEPAGE};
constexpr OptionSpec NO_SYNC_ONLY[] = {NO_SYNC};
constexpr OptionSpec PROJECT_CHANGE_OPTIONS[] = {CODEPAGE, NO_SYNC};
constexpr OptionSpec RECOVER = {"--recover", "-r", nullptr,
                                "read past damage: every record the index still reaches, then every\n"
                                "                    frame it cannot vouch for, marked \"lost\" (exit status 1)"};
constexpr OptionSpec DUMP_OPTIONS[] = {
    {"--tree", nullptr, nullptr, "print the tree's nodes and the free list instead of the records"},
    {"--quiet", "-q", nullptr,
     "print no records, only what is wrong (on standard error); the exit\n"
     "                    status tells whether the dump is whole"},
    RECOVER,
    KIND,
};
constexpr OptionSpec LIST_OPTIONS[] = {CODEPAGE, RECOVER};
constexpr OptionSpec SALVAGE_OPTIONS[] = {
    {"--kind", nullptr, "N", "give NEWFILE the kind N (default: the kind in FILE's header)"},
    {"--key-type", nullptr, "T", "read FILE and make NEWFILE with key type T (int32, string, int16)"},
    {"--key-offset", nullptr, "N", "read FILE and make NEWFILE with the key field at byte N"},
    {"--key-length", nullptr, "N", "read FILE and make NEWFILE with string keys of N bytes"},
    {"--capacity", nullptr, "N", "read FILE's record area where capacity N puts it, and give\n"
                                 "                    NEWFILE room for N records (or the records kept)"},
    NO_SYNC,
};

constexpr CommandSpec COMMANDS[] = {
    {"project create", "FILE", "create an empty project database",
     "Creates the project database FILE (capacity 50 records, growing by 5). FILE must not exist;\n"
     "a create that fails leaves no file behind.\n",
     NO_SYNC_ONLY, 1, 1, run_project_create},
    {"project list", "FILE", "list the project names, one a line",
     "Prints the names of the projects as the dialog lists them: without trailing spaces, in key\n"
     "order (the dialog's order for every name this tool can add). An empty database prints\n"
     "nothing. Exit status 0 only for a whole list read from a sound database (check ok); when\n"
     "damage stops the list, or the database has any problem, the names read are printed and\n"
     "standard error says why the list may not be whole (exit status 1). --recover reads past\n"
     "damage: every name the index still reaches, then, each after a tab and \"lost:\", the names\n"
     "of the frames it cannot vouch for (what salvage puts in its lost-and-found dump).\n",
     LIST_OPTIONS, 1, 1, run_project_list},
    {"project add", "FILE NAME [DATA]", "add a project",
     "Adds the project NAME (at most 20 bytes in the site's code page; trailing spaces are cut, as\n"
     "the list shows names). DATA, at most 83 bytes, fills the rest of the record; write a byte\n"
     "that is not printable ASCII as \\x and two hexadecimal digits, a backslash as \\\\.\n",
     PROJECT_CHANGE_OPTIONS, 2, 3, run_project_add},
    {"project find", "FILE NAME", "print a project's name and data",
     "Prints the project's name and, after a tab, its data (escaped as DATA is written, without\n"
     "the zero bytes at its end). Exit status 1 when there is no such project.\n",
     CODEPAGE_ONLY, 2, 2, run_project_find},
    {"project delete", "FILE NAME", "delete a project", "Deletes the project NAME.\n", PROJECT_CHANGE_OPTIONS, 2, 2,
     run_project_delete},
    {"project replace", "FILE NAME [DATA]", "replace a project's data",
     "Gives the project NAME the data DATA (none when DATA is left out), written as for add.\n",
     PROJECT_CHANGE_OPTIONS, 2, 3, run_project_replace},
    {"project import", "FILE LIST", "add the names in LIST, one a line",
     "Adds a project for every line of the text file LIST (- for standard input). Trailing\n"
     "blanks are cut and blank lines skipped; every name that cannot be added is reported with\n"
     "its line and the reason, and the others are added all the same (exit status 1 when any\n"
     "name was refused). LIST is read whole before anything is added: a line longer than 4096\n"
     "bytes, or a list of more than 1000000 lines, adds nothing. The names are written in\n"
     "batches of up to 1000, each whole or not at all; a failure of the database stops the\n"
     "import, and the names of its batch are not added either.\n",
     PROJECT_CHANGE_OPTIONS, 2, 2, run_project_import},
    {"check", "FILE", "check the file's integrity",
     "Runs the library's integrity check over the header, the tree, the free list and the record\n"
     "area; the header is read and checked word by word even when the library would refuse to\n"
     "open the file. Prints \"ok\" for a sound file; otherwise one line per problem, with the file\n"
     "offset concerned, the problem's name and what is wrong, and exits with status 1. Records\n"
     "longer than 16 MiB are reported (frame-too-long): the tool does not load them.\n"
     "What the answer promises:\n"
     "  - A file made only by the library's operations (adds, refused duplicates, deletes,\n"
     "    replaces, growth) checks \"ok\", whatever its records hold.\n"
     "  - frame-unindexed names a record the index has certainly lost: the first frame of its\n"
     "    key, where a frame certainly begins: at the start of the record area, or right after\n"
     "    a live frame no key points to that began at such a place. (After a record the index\n"
     "    points to, or a deleted one, the bytes may be what it left when shortened in place.)\n"
     "  - The bytes alone cannot tell a frame from the old bytes a record shortened in place\n"
     "    leaves after it, nor a record added again whose key the index lost from a refused\n"
     "    duplicate: where the index is damaged such frames are reported as frame-doubtful,\n"
     "    where it is sound they are only counted (stat). frame-unreached: the damaged index\n"
     "    cannot say whether it holds the key.\n"
     "--quick leaves the record area out: the header, the tree, the free list and the frame\n"
     "every key points to are checked, in time proportional to the index, but a record the index\n"
     "has lost is not looked for.\n",
     CHECK_OPTIONS, 1, 1, run_check},
    {"stat", "FILE", "print the header words and the file's statistics",
     "Prints the header words as they stand in the file, then what the integrity check counted:\n"
     "the tree's height and nodes, free and never-used node slots, live and deleted frames, the\n"
     "live frames no key points to (leftovers of refused duplicates; lost, unreached and\n"
     "doubtful ones, as check explains), the bytes of the record area that no record uses (what\n"
     "compact gives back, and their share of the record area), and how full the node area is.\n"
     "The header words are shown for any file at least 44 bytes long. Exit status 1 when the\n"
     "check found problems, as check gives it.\n",
     STAT_OPTIONS, 1, 1, run_stat},
    {"dump", "FILE", "print every live record in key order, as text",
     "Prints the file's parameters and every live record in key order as plain ASCII text that\n"
     "load reads back into a new file with the same parameters. Bytes outside printable ASCII\n"
     "are written \\x and two hexadecimal digits; the zero bytes at a record's end are left out\n"
     "and restored from its length. Exit status 0 only for a whole dump read from a sound file\n"
     "(check ok); otherwise what was read is printed and standard error says why the dump may\n"
     "not be whole (exit status 1); --tree likewise. --recover reads past damage: every record\n"
     "the index still reaches, then every frame it cannot vouch for on a line\n"
     "\"lost OFFSET PROBLEM record ...\", which load refuses until a person has judged it.\n"
     "-q reads every record and prints none of them: a test that the whole file can be read.\n",
     DUMP_OPTIONS, 1, 1, run_dump},
    {"load", "FILE [DUMP]", "create FILE from a dump",
     "Creates FILE with the parameters of the dump DUMP (standard input when left out, or -) and\n"
     "adds its records as it reads them, written in batches of up to 1000. FILE must not\n"
     "exist; when a line cannot be read or a record cannot be added, FILE is removed again.\n",
     NO_SYNC_ONLY, 1, 2, run_load},
    {"get", "FILE KEY", "print the record of one key, as a dump writes it",
     "Prints the record whose key is KEY as one record line of a dump (record LENGTH \"BYTES\"),\n"
     "which put takes back. Exit status 1 when no record has the key.\n"
     "KEY is given in the file's key type: a whole number for int32 and int16 keys (a 16-bit key\n"
     "from 0 to 65535, or -32768 to -1 for the same two bytes); for a string key the key field's\n"
     "bytes, escaped as a dump writes them, with the padding the records hold: a project's key is\n"
     "its name and the spaces that make it 20 characters.\n",
     KIND_ONLY, 2, 2, run_get},
    {"put", "FILE [RECORD]", "add a record, or replace the one of its key",
     "Stores RECORD, a record line as a dump writes it (record LENGTH \"BYTES\"): added when\n"
     "no record has its key (the key field inside the record), else in place of that record.\n"
     "Without RECORD, the record lines of standard input are stored one by one, each whole or\n"
     "not at all, up to the first that cannot be. Prints how many were added and replaced.\n",
     KIND_NO_SYNC, 1, 2, run_put},
    {"delete", "FILE KEY", "delete the record of one key",
     "Deletes the record whose key is KEY, given as for get (see get --help); a key that no\n"
     "record has is refused.\n",
     KIND_NO_SYNC, 2, 2, run_delete},
    {"compact", "FILE", "give back the bytes of deleted and replaced records",
     "Rebuilds FILE with its live records only, whole or not at all: the bytes that deletes,\n"
     "refused duplicates and replaces by longer records left in the record area (stat's\n"
     "unused_bytes) are given back. Everything else stays: the header words (capacity and growth\n"
     "increment too), the index, the order of the records, and the file's owner, permissions and\n"
     "links. The rebuilt file is made beside FILE (in FILE.journal) and then copied over it, so\n"
     "the directory needs room for it; a killed compaction leaves the old file or the rebuilt\n"
     "one, which the next command on the file puts in place. Programs reading FILE meanwhile see\n"
     "the old file or the new one. A file with problems is refused (see check; salvage it).\n",
     KIND_NO_SYNC, 1, 1, run_compact},
    {"salvage", "FILE NEWFILE", "rebuild a damaged file into a new one",
     "For a file whose header can still be read. NEWFILE takes exactly the records the index\n"
     "vouches for: every key a sound part of the tree reaches, with its record as the index\n"
     "gives it. The records of the record area that the index cannot vouch for (those check\n"
     "reports as frame-unindexed, frame-unreached and, where the index is damaged,\n"
     "frame-doubtful) go to the lost-and-found dump NEWFILE.lost, as dump writes it, never into\n"
     "NEWFILE: load or put brings back the ones a person judges right. A deleted frame, a\n"
     "refused duplicate and the bytes a record shortened in place leaves behind go nowhere.\n"
     "Prints every record put in lost and found and every live frame left out, a summary, then\n"
     "checks NEWFILE. FILE is only read; a salvage that fails removes NEWFILE. NEWFILE is\n"
     "written without a sync per record and made durable once, when it is closed.\n"
     "What the answer promises: for a file made only by the library's operations, NEWFILE holds\n"
     "exactly the records dump gives and there is no lost and found; exit status 0 only when\n"
     "NEWFILE holds every record a reader of FILE can still find and nothing went to lost and\n"
     "found, else 1.\n"
     "Header words that the index's keys and the frames contradict are not trusted: a key type,\n"
     "key offset or key length under which most keys of the index are not held by the records\n"
     "they point to, or a capacity whose record area is not where data_start says or lies\n"
     "beyond the file, stop the salvage (exit status 2); --key-type, --key-offset, --key-length\n"
     "and --capacity give them instead, as --kind gives the kind.\n",
     SALVAGE_OPTIONS, 2, 2, run_salvage},
};

}  // namespace

std::span<const CommandSpec> tool_commands() { return COMMANDS; }
