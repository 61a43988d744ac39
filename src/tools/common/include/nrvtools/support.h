// The small services every console program shares: the administrator test, the program's name from its
// path, unit conversions and number parsers, a microsecond delay and the yes/no prompt.
#pragma once

#include <cstdint>

namespace nrvtools {

// 0 when the process may change driver state; -1 after the refusal message on the error stream.
int check_administrator(const char* program);
// True when the machine the programs serve is there to be asked: its system drive exists. False, after
// saying so on the error stream, when no machine root is named or the one named does not exist, which
// no answer of the administrator test, the devices or the logs would tell apart from a refusal.
bool machine_reachable(const char* program);
// Rewrites path in place to its file name and extension and answers it.
char* program_basename(char* path);

int adc_to_celsius_int(uint16_t raw);
float adc_to_celsius(uint32_t raw);
float adc_to_volts(uint32_t raw);
double fraction_of_65535(uint16_t raw);
uint32_t parse_decimal(const char* text, int* digits);
uint32_t parse_thousandths(const char* text, int* digits);
float minus_five(float value);
double percent_remaining(uint64_t used, uint32_t rating, int* valid);
uint32_t regulation_level(uint32_t thousandths);

void delay_microseconds(int64_t count);
void delay_microseconds_fwd(int64_t count);
// True for yes; false for no or at the end of input.
bool ask_yes_no(const char* preface, const char* question);

}  // namespace nrvtools
