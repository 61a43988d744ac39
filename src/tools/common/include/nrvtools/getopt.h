// The command-line option parser every program shares: short options with required and optional
// arguments, long options by unique prefix, "-W name", permutation of non-options, and the leading
// ':', '+' and '-' modes of the option string.
#pragma once

namespace nrvtools {

constexpr int no_argument = 0;
constexpr int required_argument = 1;
constexpr int optional_argument = 2;

struct long_option {
    const char* name;  // null ends the table
    int has_arg;
    int* flag;
    int val;
};

// Process-wide state of the parser, carried from one call to the next.
extern int optind;
extern char* optarg;
extern int optopt;

int getopt_long(int argc, char** argv, const char* options, const long_option* long_options);
// The short-option scanner; -2 when a long option follows.
int getopt_internal(int argc, char** argv, const char* options);
void permute_args(char** argv);
// Forgets the scan position and any pending run of non-options, sets optind to 1, optarg to null and
// optopt to '?' (its value before any error); a program parses once, tests parse many command lines in
// one process.
void getopt_reset();

}  // namespace nrvtools
