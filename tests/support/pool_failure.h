// Failing one allocation of a tag for as long as the object lives, and checking that a failed set-up
// left nothing of that tag behind.
#pragma once

#include <cstdint>
#include <string>

#include "nrvplat/memory.h"

class NthPoolFailure {
public:
    NthPoolFailure(const std::string& tag, uint64_t n) : tag_(tag), live_(nrvplat::pool_stats(tag).live_count) {
        nrvplat::PoolFailRule rule;
        rule.kind = nrvplat::PoolFailRule::Kind::nth;
        rule.tag = tag;
        rule.n = n;
        id_ = nrvplat::add_pool_fail_rule(rule);
    }
    ~NthPoolFailure() { nrvplat::remove_pool_fail_rule(id_); }
    NthPoolFailure(const NthPoolFailure&) = delete;
    NthPoolFailure& operator=(const NthPoolFailure&) = delete;
    // Live allocations of the tag are back to what they were when the rule was set.
    bool nothing_left() const { return nrvplat::pool_stats(tag_).live_count == live_; }

private:
    std::string tag_;
    uint64_t live_;
    int id_ = 0;
};
