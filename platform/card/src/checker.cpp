// The protocol checker's record: every violation is kept; a test's handler sees it unless the test opted
// out, in which case it stays a warning. Without a handler it goes to standard error.
#include <cstdio>

#include "card_impl.h"

namespace nrvcard {

void CardImpl::violation(const std::string& check, const std::string& detail, bool warning) {
    Violation v{check, detail, warning || allow_violations_};
    violations_.push_back(v);
    if (v.warning) return;
    if (violation_handler_) {
        violation_handler_(v);
    } else {
        fprintf(stderr, "card protocol violation %s: %s\n", check.c_str(), detail.c_str());
    }
}

std::vector<Violation> CardImpl::violations() const {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    return violations_;
}

void CardImpl::clear_violations() {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    violations_.clear();
}

void CardImpl::set_violation_handler(std::function<void(const Violation&)> handler) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    violation_handler_ = std::move(handler);
}

void CardImpl::allow_violations(bool allow) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    allow_violations_ = allow;
}

}  // namespace nrvcard
