// The shared tool services: the administrator test (as the root's owner, while another holds the lock,
// and as "nobody"), the program's name from its path, the conversions, the delay and the yes/no prompt.
#include "nrvtools/support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "program_run.h"
#include "scripted_device.h"
#include "win32/windows.h"

using namespace nrvtools;

namespace {

// The whole text a refused caller gets on the error stream, both newlines included. One test
// compares it exactly and another only searches for it, so a change of wording in the tool has to
// be made here too.
const char* const refusal =
    "Access Denied. Administrator permissions are needed to run nrv-config.\n"
    "Use an administrator command prompt to run this application.\n";

// A piece of the test in a child with the given standard input, optionally as "nobody".
template <typename Body>
ProgramResult run_body(Body&& body, const std::string& input = "", bool as_nobody = false) {
    // The body's return value comes back as the child's exit status, of which 8 bits survive: a
    // returned -1 is seen as 0xFF. Changes the body makes to its user or environment stay in the
    // child.
    ProgramOptions options;
    options.input = input;
    options.as_nobody = as_nobody;
    return run_in_child(body, options);
}

TEST(AdministratorTest, TheRootsOwnerMayChangeDriverState) {
    ScriptedRoot root;
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_administrator("nrv-config"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A lock held elsewhere could only have been taken by an administrator: still yes.
TEST(AdministratorTest, ADatabaseLockedByAnotherStillMeansYes) {
    ScriptedRoot root;
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_LOCK);
    ASSERT_NE(manager, nullptr);
    // The lock is held across the check and given back only afterwards; releasing it earlier would
    // turn this into the plain owner case.
    SC_LOCK held = LockServiceDatabase(manager);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(check_administrator("nrv-config"), 0);
    EXPECT_TRUE(UnlockServiceDatabase(held));
    EXPECT_TRUE(CloseServiceHandle(manager));
}

TEST(AdministratorTest, NobodyIsRefusedWithTheMessage) {
    // Only root can take on another user's identity, so for anyone else the case is skipped rather
    // than failed.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
    ScriptedRoot root;
    const ProgramResult r = run_body([] { return check_administrator("nrv-config"); }, "", true);
    EXPECT_EQ(r.status, 0xFF);  // -1
    EXPECT_EQ(r.err, refusal);
}

TEST(AdministratorTest, NoMachineRootIsRefused) {
    const ProgramResult r = run_body([] {
        // Unset inside the child, so the test process keeps its own environment for the tests that
        // follow.
        unsetenv("NRV_SIM_ROOT");
        return check_administrator("nrv-config");
    });
    EXPECT_EQ(r.status, 0xFF);
    // Searched for rather than compared whole, which leaves room for another message beside the
    // refusal.
    EXPECT_NE(r.err.find(refusal), std::string::npos);
}

TEST(ProgramBasename, KeepsNameAndExtensionInPlace) {
    const std::string long_name(300, 'a');
    // The dot counts towards the bound: of these 301 characters the last row expects the first
    // 255, which are the dot and 254 letters.
    const std::string long_extension = "." + std::string(300, 'e');
    struct Row {
        std::string path;
        std::string expected;
    };
    const Row rows[] = {
        {"C:\\Program Files\\Norvan\\nrv-config.exe", "nrv-config.exe"},
        {"/usr/local/bin/nrv-config", "nrv-config"},
        {"Z:\\work/bin\\nrv-proctl", "nrv-proctl"},
        {"C:nrv-config.exe", "nrv-config.exe"},
        {"d.ir\\x.tar.gz", "x.tar.gz"},
        {"nrv-config", "nrv-config"},
        {"folder\\", ""},
        {"C:", ""},
        {"", ""},
        // Each part is bounded by its 256-byte buffer.
        {"C:\\bin\\" + long_name + ".exe", std::string(255, 'a') + ".exe"},
        {"x" + long_extension, "x" + long_extension.substr(0, 255)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        // The function rewrites its argument in place, so each row needs a writable copy with its
        // own terminator.
        std::vector<char> text(row.path.begin(), row.path.end());
        text.push_back('\0');
        // The result is the start of the same buffer: the name is moved to the front, not pointed
        // at where it stood.
        EXPECT_EQ(program_basename(text.data()), text.data());
        EXPECT_EQ(std::string(text.data()), row.expected);
    }
    EXPECT_EQ(program_basename(nullptr), nullptr);
}

TEST(Conversions, ParseThousandths) {
    struct Row {
        const char* text;
        uint32_t value;
        int digits;
    };
    // The digits count covers only those before the point, so ".5" gives 0. Decimals count by
    // position (1.05 is 1050, not 1500), and those after the third are dropped without rounding:
    // 12.3456 becomes 12345.
    const Row rows[] = {
        {"1.5", 1500, 1},   {"1.25", 1250, 1}, {"1.125", 1125, 1}, {"1.05", 1050, 1},     {"7.", 7000, 1},
        {"7", 7000, 1},     {"12.3456", 12345, 2}, {".5", 500, 0}, {"3.x", 3000, 1},
        {"99999999", UINT32_MAX, 8},  // saturates instead of wrapping to a small number
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        // No row expects -1, so a count that was never written shows up as a failure.
        int digits = -1;
        EXPECT_EQ(parse_thousandths(row.text, &digits), row.value);
        EXPECT_EQ(digits, row.digits);
    }
    // Without a place for the digit count the result is 0, even for text that parses.
    EXPECT_EQ(parse_thousandths("1.5", nullptr), 0u);
}

TEST(Conversions, ParseDecimal) {
    int digits = -1;
    EXPECT_EQ(parse_decimal("123abc", &digits), 123u);
    EXPECT_EQ(digits, 3);
    EXPECT_EQ(parse_decimal("x1", &digits), 0u);
    // A count of 0 is what tells text without a leading number from a real zero, as both return 0.
    EXPECT_EQ(digits, 0);
    EXPECT_EQ(parse_decimal("4294967295", &digits), UINT32_MAX);
    // One above the largest 32-bit value: the result stays at the maximum instead of wrapping to
    // 0, while all ten digits are still counted.
    EXPECT_EQ(parse_decimal("4294967296", &digits), UINT32_MAX);
    EXPECT_EQ(digits, 10);
}

TEST(Conversions, RegulationLevel) {
    // The rows sit on both sides of each threshold: 1999 still gives 10 and 2000 gives 20, then
    // 9999 gives 20 and 10000 gives 30.
    const std::pair<uint32_t, uint32_t> rows[] = {{0, 0},     {1, 10},     {1999, 10},  {2000, 20},
                                                  {9999, 20}, {10000, 30}, {UINT32_MAX, 30}};
    for (const auto& [thousandths, level] : rows) EXPECT_EQ(regulation_level(thousandths), level) << thousandths;
}

TEST(Conversions, SensorWordsAndWear) {
    EXPECT_EQ(adc_to_celsius_int(0), -273);
    EXPECT_EQ(adc_to_celsius_int(0xFFFF), 230);  // (65535 * 504) >> 16 = 503
    // Only bits 6-15 carry the reading.
    EXPECT_FLOAT_EQ(adc_to_celsius(0x3FFu << 6), static_cast<float>(1023 * 503.975 / 1024 - 273.15));
    // The mask sets all the bits outside 6-15, and the reading must not move.
    EXPECT_FLOAT_EQ(adc_to_celsius((0x3FFu << 6) | 0xFFFF003Fu), adc_to_celsius(0x3FFu << 6));
    EXPECT_FLOAT_EQ(adc_to_volts(512u << 6), 1.5f);
    EXPECT_DOUBLE_EQ(fraction_of_65535(65535), 1.0);

    int valid = -1;
    // A rating of 1 stands for 10^12 units, so 5 * 10^11 used leaves half.
    EXPECT_DOUBLE_EQ(percent_remaining(500000000000ull, 1, &valid), 50.0);
    EXPECT_EQ(valid, 1);
    // A rating whose product with 10^12 does not fit in 64 bits.
    EXPECT_DOUBLE_EQ(percent_remaining(0, UINT32_MAX, &valid), 100.0);
    EXPECT_EQ(valid, 1);
    // A zero rating has nothing to divide by: the result is 0 and the valid flag, not the number,
    // says so.
    EXPECT_DOUBLE_EQ(percent_remaining(5, 0, &valid), 0.0);
    EXPECT_EQ(valid, 0);
}

// Only lower bounds: up to 1000 us the spin lasts the count, above it the sleep lasts the count's whole
// milliseconds; how much longer is the scheduler's business.
TEST(Delay, WaitsAtLeastTheCount) {
    const std::pair<int64_t, int64_t> rows[] = {{300, 300}, {1000, 1000}, {2500, 2000}};
    for (const auto& [us, at_least] : rows) {
        const auto start = std::chrono::steady_clock::now();
        delay_microseconds(us);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(std::chrono::duration_cast<std::chrono::microseconds>(took).count(), at_least) << us;
    }
    // Zero and negative counts must return at once; a negative one taken as unsigned would wait
    // practically for ever.
    const auto start = std::chrono::steady_clock::now();
    delay_microseconds(-5);
    delay_microseconds_fwd(0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(Prompt, AnswersFromPipedInput) {
    const std::string question = "Do you wish to continue [y/n]? ";
    struct Row {
        const char* name;
        std::string input;
        const char* preface;
        const char* question;
        int answer;
        std::string out;
    };
    // Each line that is neither yes nor no brings the question again, so the number of questions
    // in the output tells how many reads took place. Running out of input counts as no. The
    // preface is printed once, before the first question.
    const Row rows[] = {
        {"yes", "y\n", nullptr, nullptr, 1, question},
        {"No, with a preface", "No thanks\n", "About to reset.\n", nullptr, 0, "About to reset.\n" + question},
        {"junk then yes", "maybe\n\nYes\n", nullptr, "Go? ", 1, "Go? Go? Go? "},
        {"end of input", "", nullptr, nullptr, 0, question},
        {"end of input after junk", "x", nullptr, "Go? ", 0, "Go? Go? "},
        // The tail of an over-long line is not read as a second answer.
        {"over-long line", std::string(127, 'x') + "yes\nn\n", nullptr, "Go? ", 0, "Go? Go? "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The answer travels as the exit status, 1 for yes, which is the reverse of the shell's
        // sense of success.
        const ProgramResult r = run_body([&] { return ask_yes_no(row.preface, row.question) ? 1 : 0; }, row.input);
        EXPECT_EQ(r.status, row.answer);
        EXPECT_EQ(r.out, row.out);
    }
}

}  // namespace
