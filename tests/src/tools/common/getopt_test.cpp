// The option parser as one table of command lines: what each call answers, optarg and optopt, where
// optind ends, how argv was reordered, and what went to the error stream.
#include "nrvtools/getopt.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <climits>
#include <string>
#include <vector>

using namespace nrvtools;

namespace {

// Target of the "flag" row in test_options. The parser writes the row's 7 here and answers 0, so
// the runner clears it before each case to see which command line set it.
int flag_word = 0;

// nrv-config's table, in its order.
const long_option config_options[] = {
    {"set", optional_argument, nullptr, 's'},     {"persist", optional_argument, nullptr, 'p'},
    {"get", optional_argument, nullptr, 'g'},     {"enumerate", no_argument, nullptr, 'e'},
    {"force", no_argument, nullptr, 'f'},         {"verbose", no_argument, nullptr, 'V'},
    {"version", no_argument, nullptr, 'v'},       {"help", no_argument, nullptr, 'h'},
    {"internal", optional_argument, nullptr, 'i'}, {nullptr, 0, nullptr, 0},
};

// The order of the rows is part of the test. "levels" and "levelx" stand before "level", so
// "--level" meets two prefix matches before its exact row and is ambiguous. "tabs" alone stands
// before "tab", so "--tab" meets one prefix match and then wins with the exact name. Moving a row
// changes the expected answers.
const long_option test_options[] = {
    {"file", required_argument, nullptr, 'F'}, {"flag", no_argument, &flag_word, 7},
    {"levels", no_argument, nullptr, 'L'},     {"levelx", no_argument, nullptr, 'X'},
    {"level", optional_argument, nullptr, 'l'}, {"tabs", no_argument, nullptr, 'T'},
    {"tab", optional_argument, nullptr, 't'},   {nullptr, 0, nullptr, 0},
};

// Marks a step whose optopt is not compared. Zero could not serve, because several steps expect
// optopt to be 0.
constexpr int any = INT_MIN;
constexpr const char* null_arg = nullptr;

// One expected call. {'b', "x"} means the answer 'b' with optarg "x" and optopt unchecked; {'?',
// null_arg, 'x'} means the answer '?' with a null optarg and optopt 'x'.
struct Step {
    int result;
    const char* arg = null_arg;  // expected optarg; null means null
    int opt = any;               // expected optopt after the call
};

// One command line with its expected outcome. The parser is called once per step and no further,
// so a row may stop before the closing -1. final_optind counts the program name as index 0, while
// args and final_args leave it out. err is the whole error output of the row, compared exactly.
struct Case {
    const char* name;
    const char* options;
    const long_option* longs;
    std::vector<std::string> args;  // after the program name
    bool posixly_correct;
    std::vector<Step> steps;
    int final_optind;
    std::vector<std::string> final_args;
    std::string err;
    int final_flag = 0;
};

// No letter here has a colon, so the short forms take no argument, although the long forms of set,
// persist, get and internal accept one after '='.
const char* config_short = "sgpefVvhi";

// Example of the reordering: "a -f b -V" answers 'f', 'V' and -1, and argv ends as "-f -V a b"
// with optind 3, the index of "a". Under POSIXLY_CORRECT the same line stops at "a" with optind 1
// and nothing moved. In "-axb" the unknown x answers '?' and the cluster still goes on to b. A row
// whose last step is not -1 shows the state right after that call, before any final reordering.
const std::vector<Case> cases = {
    {"non-options move behind the options", config_short, config_options, {"a", "-f", "b", "-V"}, false,
     {{'f'}, {'V'}, {-1}}, 3, {"-f", "-V", "a", "b"}, ""},
    {"POSIXLY_CORRECT stops at the first non-option", config_short, config_options, {"a", "-f", "b", "-V"}, true,
     {{-1}}, 1, {"a", "-f", "b", "-V"}, ""},
    {"two non-options before two options (two rotation cycles)", "fV", nullptr, {"a", "b", "-f", "-V"}, false,
     {{'f'}, {'V'}, {-1}}, 3, {"-f", "-V", "a", "b"}, ""},
    {"runs between options join behind them in order", "fVb:", nullptr,
     {"a", "b", "-f", "c", "d", "e", "-b", "x", "g", "-V", "h"}, false,
     {{'f'}, {'b', "x"}, {'V'}, {-1}}, 5, {"-f", "-b", "x", "-V", "a", "b", "c", "d", "e", "g", "h"}, ""},
    {"non-options only", "f", nullptr, {"a", "b"}, false, {{-1}}, 1, {"a", "b"}, ""},
    {"'+' stops at the first non-option", "+fV", nullptr, {"-f", "a", "-V"}, false, {{'f'}, {-1}}, 2,
     {"-f", "a", "-V"}, ""},
    {"'-' hands non-options over in order", "-fV", nullptr, {"a", "-f", "b", "-", "-V"}, false,
     {{1, "a"}, {'f'}, {1, "b"}, {1, "-"}, {'V'}, {-1}}, 6, {"a", "-f", "b", "-", "-V"}, ""},
    {"'-' under POSIXLY_CORRECT stops instead", "-fV", nullptr, {"-f", "a", "-V"}, true, {{'f'}, {-1}}, 2,
     {"-f", "a", "-V"}, ""},
    {"clusters, inline, separate and optional arguments", "ab:c::", nullptr, {"-ab", "val", "-cfoo", "-c", "-bX"},
     false, {{'a'}, {'b', "val"}, {'c', "foo"}, {'c'}, {'b', "X"}, {-1}}, 6,
     {"-ab", "val", "-cfoo", "-c", "-bX"}, ""},
    {"a required argument may look like an option", "ab:", nullptr, {"-b", "-a"}, false, {{'b', "-a"}, {-1}}, 3,
     {"-b", "-a"}, ""},
    {"unknown letter", "ab", nullptr, {"-x", "-axb"}, false,
     {{'?', null_arg, 'x'}, {'a'}, {'?', null_arg, 'x'}, {'b'}, {-1}}, 3, {"-x", "-axb"},
     "Unknown option -- x\nUnknown option -- x\n"},
    {"':' and ';' are never letters", "a:W;", nullptr, {"-:", "-;"}, false,
     {{'?', null_arg, ':'}, {'?', null_arg, ';'}, {-1}}, 3, {"-:", "-;"},
     "Unknown option -- :\nUnknown option -- ;\n"},
    {"missing short argument", "ab:", nullptr, {"-a", "-b"}, false, {{'a'}, {'?', null_arg, 'b'}, {-1}}, 3,
     {"-a", "-b"}, "Option requires an argument -- b\n"},
    {"':' silences and answers ':' for a missing argument", ":ab:", test_options, {"-x", "--fl=1", "-b"}, false,
     {{'?', null_arg, 'x'}, {':', null_arg, 0}, {':', null_arg, 'b'}, {-1}}, 4, {"-x", "--fl=1", "-b"}, ""},
    {"':' answers ':' for a missing long argument", ":", test_options, {"--file"}, false,
     {{':', null_arg, 'F'}}, 1, {"--file"}, ""},
    {"'+:' answers ':' for a missing argument", "+:b:", nullptr, {"-b"}, false, {{':', null_arg, 'b'}, {-1}}, 2,
     {"-b"}, "Option requires an argument -- b\n"},
    {"'--' ends the options and stays before the rest", "f", nullptr, {"a", "-f", "--", "b", "-x"}, false,
     {{'f'}, {-1}}, 3, {"-f", "--", "a", "b", "-x"}, ""},
    {"'--' with nothing skipped", "f", nullptr, {"-f", "--", "-x"}, false, {{'f'}, {-1}}, 3, {"-f", "--", "-x"},
     ""},
    {"unique prefix, ambiguous and exact names", config_short, config_options, {"--se", "--ver", "--version"},
     false, {{'s'}, {'?', null_arg, 0}, {'v'}, {-1}}, 4, {"--se", "--ver", "--version"},
     "Ambiguous option -- ver\n"},
    {"an inline argument on an option without one", config_short, config_options, {"--verbose=1", "--help=x"},
     false, {{'?', null_arg, 'V'}, {'?', null_arg, 'h'}, {-1}}, 3, {"--verbose=1", "--help=x"},
     "Option doesn't take an argument -- verbose\nOption doesn't take an argument -- help\n"},
    {"optional long arguments are inline only", config_short, config_options, {"--get=NAME", "--get", "NAME", "-e"},
     false, {{'g', "NAME"}, {'g'}, {'e'}, {-1}}, 4, {"--get=NAME", "--get", "-e", "NAME"}, ""},
    // An empty name is a prefix of every row.
    {"unknown and empty long names", config_short, config_options, {"--bogus=3", "--=1", "-e"}, false,
     {{'?', null_arg, 0}, {'?', null_arg, 0}, {'e'}, {-1}}, 4, {"--bogus=3", "--=1", "-e"},
     "Unknown option -- bogus=3\nAmbiguous option -- \n"},
    {"required long arguments, inline or next", "", test_options, {"--file", "x", "--fi=y", "--file="}, false,
     {{'F', "x"}, {'F', "y"}, {'F', ""}, {-1}}, 5, {"--file", "x", "--fi=y", "--file="}, ""},
    {"missing long argument steps optind back onto the option", "", test_options, {"a", "--file"}, false,
     {{'?', null_arg, 'F'}}, 2, {"a", "--file"}, "Option requires an argument -- file\n"},
    {"a flag row stores val and answers 0", "", test_options, {"--flag", "--flag=1"}, false,
     {{0}, {'?', null_arg, 0}, {-1}}, 3, {"--flag", "--flag=1"}, "Option doesn't take an argument -- flag\n", 7},
    {"an exact name after one prefix match wins", "", test_options, {"--tab=4", "--tab", "--levels"}, false,
     {{'t', "4"}, {'t'}, {'L'}, {-1}}, 4, {"--tab=4", "--tab", "--levels"}, ""},
    {"a second prefix match is ambiguous before a later exact name", "", test_options, {"--level=3", "--leve"},
     false, {{'?', null_arg, 0}, {'?', null_arg, 0}, {-1}}, 3, {"--level=3", "--leve"},
     "Ambiguous option -- level\nAmbiguous option -- leve\n"},
    {"-W names a long option", "aW;", test_options, {"-W", "file=x", "-Wflag", "-a", "-W", "fil", "y", "-W"},
     false, {{'F', "x"}, {0}, {'a'}, {'F', "y"}, {'?', null_arg, 'W'}, {-1}}, 9,
     {"-W", "file=x", "-Wflag", "-a", "-W", "fil", "y", "-W"}, "Option requires an argument -- W\n", 7},
    {"-W without \"W;\" is a plain letter", "W", test_options, {"-W", "file"}, false, {{'W'}, {-1}}, 2,
     {"-W", "file"}, ""},
};

TEST(OptionParser, ParsesEveryCommandLineOfTheTable) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // storage owns the writable text and must be complete before the loop below takes
        // pointers: a later insert could move the strings and leave argv dangling.
        std::vector<std::string> storage{"prog"};
        storage.insert(storage.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (std::string& s : storage) argv.push_back(s.data());
        // The closing null is not counted in argc, which comes from storage. It is checked again
        // at the end, so a reordering that reached past the last argument would show.
        argv.push_back(nullptr);
        const int argc = static_cast<int>(storage.size());

        // Both branches act, so a value inherited from the environment of the test run cannot
        // decide a row.
        if (c.posixly_correct)
            setenv("POSIXLY_CORRECT", "1", 1);
        else
            unsetenv("POSIXLY_CORRECT");
        flag_word = 0;
        // The previous row may have stopped in the middle of a parse. Without the reset its
        // position would carry over into this command line.
        getopt_reset();
        // One capture spans all calls of the row. The checks up to its end are EXPECTs, which do
        // not leave the function, so the capture is closed even when a step fails.
        testing::internal::CaptureStderr();
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("call " + std::to_string(i + 1));
            const Step& step = c.steps[i];
            const int result = c.longs ? getopt_long(argc, argv.data(), c.options, c.longs)
                                       : getopt_long(argc, argv.data(), c.options, nullptr);
            EXPECT_EQ(result, step.result);
            // A null optarg and an empty one are different answers: "--file=" must give "", while
            // an option without an argument must give null.
            if (step.arg == nullptr) {
                EXPECT_EQ(nrvtools::optarg, nullptr);
            } else {
                EXPECT_STREQ(nrvtools::optarg, step.arg);
            }
            if (step.opt != any) {
                EXPECT_EQ(nrvtools::optopt, step.opt);
            }
        }
        const std::string err = testing::internal::GetCapturedStderr();
        // Removed again so that the tests that follow do not inherit it.
        unsetenv("POSIXLY_CORRECT");

        EXPECT_EQ(nrvtools::optind, c.final_optind);
        std::vector<std::string> final_args;
        // Read through argv and not storage, because the parser moves the pointers and leaves the
        // strings where they are.
        for (int i = 1; i < argc; ++i) final_args.emplace_back(argv[i]);
        EXPECT_EQ(final_args, c.final_args);
        EXPECT_EQ(argv[argc], nullptr);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(flag_word, c.final_flag);
    }
}

// A caller that took operands past the end (optind beyond argc) still gets its skipped non-options moved
// behind the options, and nothing past argv is touched.
TEST(OptionParser, OptindPastTheEndIsReadAsTheEnd) {
    char prog[] = "prog", a[] = "a", f[] = "-f", past1[] = "past1", past2[] = "past2";
    // argc is passed as 3, so the last two entries lie past the end and serve as markers that must
    // not move.
    char* argv[] = {prog, a, f, nullptr, past1, past2};
    getopt_reset();
    // This call skips "a" at index 1 and takes "-f" at index 2, which leaves "a" waiting to be
    // moved behind the option.
    ASSERT_EQ(getopt_long(3, argv, "f", nullptr), 'f');
    // Read as it stands, 5 would draw the entries behind the null into the reordering. Read as 3,
    // the end, only "a" and "-f" change places and optind becomes 2, the index of "a".
    nrvtools::optind = 5;
    EXPECT_EQ(getopt_long(3, argv, "f", nullptr), -1);
    EXPECT_EQ(nrvtools::optind, 2);
    // These compare addresses and not text, so they show that the very same strings changed
    // places.
    EXPECT_EQ(argv[1], f);
    EXPECT_EQ(argv[2], a);
    EXPECT_EQ(argv[3], nullptr);
    EXPECT_EQ(argv[4], past1);
    EXPECT_EQ(argv[5], past2);
}

// optind 0 is read as 1, so a caller that zeroes it still skips the program name.
TEST(OptionParser, ReadsOptindZeroAsOne) {
    char prog[] = "prog", f[] = "-f";
    char* argv[] = {prog, f, nullptr};
    getopt_reset();
    // Set after the reset, which would otherwise overwrite it. Taken literally, 0 would make
    // "prog" the first argument to parse.
    nrvtools::optind = 0;
    EXPECT_EQ(getopt_long(2, argv, "f", nullptr), 'f');
    // Both entries are consumed, so optind equals argc and the next call has nothing left to read.
    EXPECT_EQ(nrvtools::optind, 2);
    EXPECT_EQ(getopt_long(2, argv, "f", nullptr), -1);
}

}  // namespace
