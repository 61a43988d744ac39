// The command-line option parser: the short-option scanner, long options by unique prefix, and the
// moving of skipped non-options behind the options.
#include "nrvtools/getopt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace nrvtools {

int optind = 1;
char* optarg = nullptr;
int optopt = '?';

namespace {

constexpr int long_option_follows = -2;
constexpr int no_run = -1;

char empty_text[] = "";
// Inside the current argument: where the next short letter is read; empty between arguments.
char* scan_position = empty_text;
// The run [first_nonopt, last_nonopt) of skipped non-options; last_nonopt stays -1 until an option
// follows the run.
int first_nonopt = no_run;
int last_nonopt = no_run;

bool silent(const char* options) { return options[0] == ':'; }

int missing_argument_code(const char* options) {
    if (options[0] == ':') return ':';
    if ((options[0] == '+' || options[0] == '-') && options[1] == ':') return ':';
    return '?';
}

// The letters proper: a leading '+' or '-' is a mode, not a letter.
const char* option_letters(const char* options) {
    return (options[0] == '+' || options[0] == '-') ? options + 1 : options;
}

void forget_run() { first_nonopt = last_nonopt = no_run; }

int gcd(int a, int b) {
    while (b != 0) {
        const int r = a % b;
        a = b;
        b = r;
    }
    return a;
}

// Moves the pending run behind the options that followed it, leaving optind where it is.
void move_run_behind_options(char** argv) {
    const int length = last_nonopt - first_nonopt;
    permute_args(argv);
    first_nonopt = optind - length;
}

}  // namespace

void getopt_reset() {
    optind = 1;
    optarg = nullptr;
    optopt = '?';
    scan_position = empty_text;
    forget_run();
}

void permute_args(char** argv) {
    if (argv == nullptr || first_nonopt < 0 || last_nonopt < first_nonopt || optind < last_nonopt) return;
    const int nonopts = last_nonopt - first_nonopt;
    const int opts = optind - last_nonopt;
    if (nonopts == 0 || opts == 0) return;
    const int cycles = gcd(nonopts, opts);
    const int steps = (optind - first_nonopt) / cycles;
    // Each cycle carries one element at a time through its slot at cycle_start to where it belongs:
    // an option moves back by the number of non-options, a non-option forward by the number of options.
    for (int i = 0; i < cycles; ++i) {
        const int cycle_start = last_nonopt + i;
        int pos = cycle_start;
        for (int j = 0; j < steps; ++j) {
            if (pos >= last_nonopt)
                pos -= nonopts;
            else
                pos += opts;
            char* carried = argv[pos];
            argv[pos] = argv[cycle_start];
            argv[cycle_start] = carried;
        }
    }
}

int getopt_internal(int argc, char** argv, const char* options) {
    optarg = nullptr;
    if (optind == 0) optind = 1;
    if (options == nullptr) options = "";
    const int missing = missing_argument_code(options);

    if (*scan_position == '\0') {
        for (;;) {
            if (optind >= argc) {
                // A caller that stepped optind past the end must not make the rotation run off argv.
                optind = argc;
                if (last_nonopt != no_run) {
                    permute_args(argv);
                    optind -= last_nonopt - first_nonopt;
                } else if (first_nonopt != no_run) {
                    optind = first_nonopt;
                }
                forget_run();
                scan_position = empty_text;
                return -1;
            }
            char* arg = argv[optind];
            if (arg[0] != '-' || arg[1] == '\0') {
                const bool posixly_correct = std::getenv("POSIXLY_CORRECT") != nullptr;
                if (!posixly_correct && options[0] == '-') {
                    optarg = arg;
                    ++optind;
                    return 1;
                }
                if (posixly_correct || options[0] == '+') return -1;
                if (first_nonopt == no_run)
                    first_nonopt = optind;
                else if (last_nonopt != no_run) {
                    move_run_behind_options(argv);
                    last_nonopt = no_run;
                }
                ++optind;
                continue;
            }
            if (first_nonopt != no_run && last_nonopt == no_run) last_nonopt = optind;
            if (arg[1] == '-') {
                scan_position = arg + 2;
                return long_option_follows;
            }
            scan_position = arg + 1;
            break;
        }
    }

    const char letter = *scan_position++;
    const char* letters = option_letters(options);
    const char* found = std::strchr(letters, letter);
    // ';' belongs to "W;" and ':' marks arguments: neither is an option letter.
    if (letter == ':' || found == nullptr || (letter == ';' && found > letters && found[-1] == 'W')) {
        if (*scan_position == '\0') ++optind;
        if (!silent(options)) std::fprintf(stderr, "Unknown option -- %c\n", letter);
        optopt = letter;
        return '?';
    }

    if (letter == 'W' && found[1] == ';') {
        if (*scan_position != '\0') return long_option_follows;
        if (optind + 1 < argc) {
            scan_position = argv[++optind];
            return long_option_follows;
        }
        scan_position = empty_text;
        ++optind;
        if (!silent(options)) std::fprintf(stderr, "Option requires an argument -- %c\n", letter);
        optopt = letter;
        return missing;
    }

    if (found[1] != ':') {
        if (*scan_position == '\0') ++optind;
        return letter;
    }

    const bool optional = found[2] == ':';
    if (*scan_position != '\0') {
        optarg = scan_position;
    } else if (!optional) {
        if (optind + 1 >= argc) {
            scan_position = empty_text;
            ++optind;
            if (!silent(options)) std::fprintf(stderr, "Option requires an argument -- %c\n", letter);
            optopt = letter;
            return missing;
        }
        optarg = argv[++optind];
    }
    scan_position = empty_text;
    ++optind;
    return letter;
}

int getopt_long(int argc, char** argv, const char* options, const long_option* long_options) {
    const int letter = getopt_internal(argc, argv, options);
    if (letter != long_option_follows) return letter;
    if (options == nullptr) options = "";
    const int missing = missing_argument_code(options);

    char* text = scan_position;
    ++optind;
    scan_position = empty_text;

    if (*text == '\0') {  // "--"
        if (last_nonopt != no_run) {
            permute_args(argv);
            optind -= last_nonopt - first_nonopt;
        }
        forget_run();
        return -1;
    }

    char* equals = std::strchr(text, '=');
    const size_t name_length = equals ? static_cast<size_t>(equals - text) : std::strlen(text);
    char* inline_argument = equals ? equals + 1 : nullptr;

    // An exact name ends the walk; a second prefix match met before one is ambiguous at once.
    int match = -1;
    for (int i = 0; long_options != nullptr && long_options[i].name != nullptr; ++i) {
        const char* name = long_options[i].name;
        if (std::strncmp(name, text, name_length) != 0) continue;
        if (std::strlen(name) == name_length) {
            match = i;
            break;
        }
        if (match == -1) {
            match = i;
            continue;
        }
        if (!silent(options)) std::fprintf(stderr, "Ambiguous option -- %.*s\n", static_cast<int>(name_length), text);
        optopt = 0;
        return '?';
    }
    if (match == -1) {
        if (!silent(options)) std::fprintf(stderr, "Unknown option -- %s\n", text);
        optopt = 0;
        return '?';
    }

    const long_option& row = long_options[match];
    const int error_optopt = row.flag == nullptr ? row.val : 0;
    if (row.has_arg == no_argument) {
        if (inline_argument != nullptr) {
            if (!silent(options))
                std::fprintf(stderr, "Option doesn't take an argument -- %.*s\n", static_cast<int>(name_length), text);
            optopt = error_optopt;
            return missing;
        }
    } else if (inline_argument != nullptr) {
        optarg = inline_argument;
    } else if (row.has_arg == required_argument) {
        if (optind >= argc) {
            if (!silent(options)) std::fprintf(stderr, "Option requires an argument -- %s\n", text);
            optopt = error_optopt;
            --optind;
            return missing;
        }
        optarg = argv[optind++];
    }

    if (row.flag != nullptr) {
        *row.flag = row.val;
        return 0;
    }
    return row.val;
}

}  // namespace nrvtools
