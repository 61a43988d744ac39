// The lifetime extender: compares the card's write rate with the rate that spends its rated endurance
// over the rest of its lifespan, and stretches tPROG when the card is written faster.
#pragma once

#include <cstdint>

struct tessela_channel;
struct board_lifetime;
struct nv_usage_stats;

#define LIFETIME_SAMPLES 480u                 // one a minute: eight hours
#define LIFETIME_PASS_US 60000000ull
#define LIFETIME_MINUTES_PER_DAY 1440u
#define LIFETIME_BYTES_PER_UNIT 1000000000ull // rated endurance is counted in 10^9 bytes
#define LIFETIME_TARGET_SPAN_S 189216000ull   // 2,190 days
#define LIFETIME_SECONDS_PER_DAY 86400u
#define LIFETIME_THROTTLE_MAX 12500000
#define LIFETIME_ATTACHED 6

#define LIFETIME_MSG_ENABLED "%s: Lifetime extender enabled\n"
#define LIFETIME_MSG_DISABLED_MID "%s: Lifetime extender disabled due to MID\n"
#define LIFETIME_MSG_BYPASS "%s: Lifetime extender disabled due to bypass flag\n"
#define LIFETIME_MSG_CONFIGURED \
    "%s: Lifetime extender configured for target date %llu (posix time), lifespan days %d\n"
#define LIFETIME_MSG_NOT_CONFIGURED \
    "%s: Lifetime extender could not configure target date. Check system clock or target date configuration.\n"

void lifetime_extender_reset(tessela_channel* channel);
// The tPROG throttle (the tREAD and tERASE ones are always 0); called by the board worker every pass.
uint32_t lifetime_extender_poll(tessela_channel* channel, uint64_t now_us, uint32_t out[3]);
// One minute's evaluation of the usage statistics at now_s: the new throttle v from the last one.
int64_t lifetime_extender_evaluate(tessela_channel* channel, const nv_usage_stats* stats, uint64_t now_s, int64_t v);
// The write rate against the allowed one as a percentage in -100..100 (positive: written too fast).
int32_t lifetime_extender_rate(board_lifetime* lifetime, uint64_t elapsed_minutes, uint64_t written);
