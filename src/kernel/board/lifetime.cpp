// The lifetime extender. Only the board worker runs its poll; its state is not locked. Without its
// 480-sample average it stays off: an average that cannot hold samples must not be sampled.
//
// The allowed rate is the rated bytes spread over the minutes left of the lifespan. Once no minute is
// left (at the end of the lifespan and after it), or a minute's writes reach the whole rating, no rate
// is allowed: the rate is 0, as the end of the lifespan itself has always given, rather than the
// wrapped-around quotient of an unsigned difference.
#include "board/lifetime.h"

#include "board/board.h"
#include "board/nv_data.h"
#include "board/sensors.h"
#include "common/nand_dev.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_time.h"

static void enable_from_settings(tessela_channel* channel) {
    board_lifetime* lt = &channel->board.lifetime;
    const mid_settings* mid = &channel->board.mid;
    const char* name = controller_name(channel);
    if (mid->lifetime_capable && lt->write_rate.samples) {
        if (lt->lifespan_days && mid->rated_endurance_gb) {
            knrv_print(LIFETIME_MSG_ENABLED, KNRV_LEVEL_VERBOSE, name);
            lt->enabled = 1;
            lt->allowed_rate = 0;
            lt->lifespan_minutes = (uint64_t)lt->lifespan_days * LIFETIME_MINUTES_PER_DAY;
            lt->rated_bytes = mid->rated_endurance_gb * LIFETIME_BYTES_PER_UNIT;
            return;
        }
        knrv_print(LIFETIME_MSG_DISABLED_MID, KNRV_LEVEL_VERBOSE, name);
    }
    lt->enabled = 0;
}

void lifetime_extender_init(tessela_channel* channel) {
    board_lifetime* lt = &channel->board.lifetime;
    moving_average_free(&lt->write_rate);
    moving_average_init(&lt->write_rate, LIFETIME_SAMPLES);
    channel->board.throttle.last[THROTTLE_LIFETIME][THROTTLE_TPROG] = 0;
    lt->last_pass_us = 0;
    lt->last_written = 0;
    lt->lifespan_days = channel->board.mid.rated_lifespan_days;
    enable_from_settings(channel);
}

void lifetime_extender_exit(tessela_channel* channel) { moving_average_free(&channel->board.lifetime.write_rate); }

void lifetime_extender_reset(tessela_channel* channel) {
    board_lifetime* lt = &channel->board.lifetime;
    moving_average* average = &lt->write_rate;
    if (average->samples) {
        for (uint32_t i = 0; i < average->count; ++i) average->samples[i] = 0;
    }
    average->next = 0;
    average->sum = 0;
    channel->board.throttle.last[THROTTLE_LIFETIME][THROTTLE_TPROG] = 0;
    lt->last_pass_us = 0;
    lt->last_written = 0;
    enable_from_settings(channel);
}

static uint64_t percent(uint64_t value, uint64_t of) {
    // Above 100 % the exact figure no longer matters; keep the product inside 64 bits.
    if (value / of > 1) return 101;
    return value * 100u / of;
}

int32_t lifetime_extender_rate(board_lifetime* lt, uint64_t elapsed_minutes, uint64_t written) {
    const bool time_left = elapsed_minutes < lt->lifespan_minutes;
    const bool bytes_left = written < lt->rated_bytes;
    const uint64_t allowed =
        time_left && bytes_left ? (lt->rated_bytes - written) / (lt->lifespan_minutes - elapsed_minutes) : 0;
    lt->allowed_rate = allowed;
    const uint64_t actual = moving_average_add(&lt->write_rate, written);
    int64_t rate;
    if (allowed == actual) {
        rate = 0;
    } else if (allowed > actual) {
        const uint64_t p = actual == 0 ? (allowed > 1 ? 101u : allowed * 100u) : percent(allowed, actual);
        rate = p > 100 ? -100 : (int64_t)p - 100;
    } else {
        rate = actual == 0 ? 100 : 100 - (int64_t)percent(allowed, actual);
    }
    return (int32_t)(rate < -100 ? -100 : (rate > 100 ? 100 : rate));
}

static bool attached(tessela_channel* channel) { return channel->attach_state.value == LIFETIME_ATTACHED; }

int64_t lifetime_extender_evaluate(tessela_channel* channel, const nv_usage_stats* stats, uint64_t now_s, int64_t v) {
    board_lifetime* lt = &channel->board.lifetime;
    const char* name = controller_name(channel);
    const uint64_t target = stats->target_date, first_use = stats->first_use_date;
    if ((target != lt->target_date || first_use != lt->first_use_date) && channel->board.mid.lifetime_allow_config) {
        if (first_use != 0 && first_use < target && target > now_s && target < first_use + LIFETIME_TARGET_SPAN_S) {
            lt->target_date = target;
            lt->first_use_date = first_use;
            lt->lifespan_days = (uint32_t)((target - first_use) / LIFETIME_SECONDS_PER_DAY);
            lifetime_extender_reset(channel);
            knrv_print(LIFETIME_MSG_CONFIGURED, KNRV_LEVEL_VERBOSE, name, (unsigned long long)target,
                       (int)lt->lifespan_days);
        } else {
            lt->target_date = 0;
            lt->first_use_date = 0;
            knrv_print(LIFETIME_MSG_NOT_CONFIGURED, KNRV_LEVEL_VERBOSE, name);
        }
    }
    const uint32_t elapsed = lt->first_use_date && lt->first_use_date <= now_s ? (uint32_t)(now_s - lt->first_use_date)
                                                                               : stats->power_on_seconds;
    // A total that went back (the history's meter was reset) wrote nothing: the difference must not wrap.
    const uint64_t total = stats->media_bytes_written;
    const uint64_t written = lt->last_written && total > lt->last_written ? total - lt->last_written : 0;
    lt->last_written = total;
    const int32_t rate = lifetime_extender_rate(lt, elapsed / 60u, written);
    return attached(channel) ? v + v * rate / 100 : (int64_t)channel->board.throttle.base[THROTTLE_TPROG];
}

uint32_t lifetime_extender_poll(tessela_channel* channel, uint64_t now_us, uint32_t out[3]) {
    for (uint32_t r = 0; r < THROTTLE_REGS; ++r) out[r] = 0;
    board_lifetime* lt = &channel->board.lifetime;
    nand_dev* dev = channel->dev;
    if (!channel->board.nv_ready || !dev) return 0;
    const mid_settings* mid = &channel->board.mid;
    const bool bypass = governor_bypassed(dev);
    if (!lt->enabled) {
        if (!bypass && mid->lifetime_allow_enable) lifetime_extender_reset(channel);
        return 0;
    }
    const int64_t base = channel->board.throttle.base[THROTTLE_TPROG];
    int64_t v = (int64_t)channel->board.throttle.last[THROTTLE_LIFETIME][THROTTLE_TPROG] + base;
    if (now_us - lt->last_pass_us < LIFETIME_PASS_US) {
        if (!attached(channel)) v = base;
    } else {
        lt->last_pass_us = now_us;
        const uint64_t now_s = board_unix_seconds();
        if (bypass && mid->lifetime_allow_disable) {
            knrv_print(LIFETIME_MSG_BYPASS, KNRV_LEVEL_VERBOSE, controller_name(channel));
            lt->enabled = 0;
            v = base;
        } else {
            nv_usage_stats stats;
            if (get_usage_statistics(dev, &stats) == 0) v = lifetime_extender_evaluate(channel, &stats, now_s, v);
        }
    }
    // The ceiling first: with a base above it the output is 0, never a negative throttle.
    if (v > LIFETIME_THROTTLE_MAX) v = LIFETIME_THROTTLE_MAX;
    if (v < base) v = base;
    out[THROTTLE_TPROG] = (uint32_t)(v - base);
    return out[THROTTLE_TPROG];
}
