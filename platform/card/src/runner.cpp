// Run modes: inline (every MMIO write runs the card to quiescence), stepped (work waits for step()) and
// threaded (a card thread runs the engines against the virtual clock). Interrupts are delivered after
// the card's lock is dropped, so the sink may touch the card.
#include <chrono>
#include <cstdio>

#include "card_impl.h"
#include "nrvplat/kernel.h"

namespace nrvcard {

namespace {
constexpr unsigned kQuiesceRounds = 1000000;  // a card that never settles is a fault of its own
constexpr auto kRunnerPoll = std::chrono::milliseconds(1);  // the manual clock moves without telling us
constexpr auto kRunnerIdle = std::chrono::milliseconds(50);  // nothing waits on the clock: a kick wakes us
}  // namespace

uint64_t CardImpl::now() const { return nrvplat::kernel_running() ? nrvplat::clock_elapsed() : 0; }

// One unit of work per stage: records already queued are posted before what this round produces, so in
// stepped mode a record is in flight for one step.
bool CardImpl::round() {
    bool progressed = false;
    fire_due_faults();
    for (unsigned p = 0; p < pipes_.size(); ++p) progressed |= poster_run(p);
    for (unsigned p = 0; p < pipes_.size(); ++p) progressed |= c2h_run(p);
    const uint64_t t = now();
    progressed |= board_->run(t);
    for (unsigned p = 0; p < pipes_.size(); ++p) {
        if (pipes_[p].media && pipes_[p].media->run(t)) progressed = true;
    }
    return progressed;
}

void CardImpl::quiesce() {
    for (unsigned i = 0; i < kQuiesceRounds; ++i) {
        if (!round()) return;
    }
    violation("card.livelock", "the card did not settle");
}

void CardImpl::settle() {
    if (mode_ == RunMode::inline_mode) {
        if (settling_) return;  // a write made while settling is picked up by the running loop
        settling_ = true;
        quiesce();
        settling_ = false;
    } else if (mode_ == RunMode::threaded) {
        runner_kicks_++;
        runner_cv_.notify_all();
    }
}

void CardImpl::deliver_interrupts(std::unique_lock<std::recursive_mutex>& lock) {
    if (pending_irqs_.empty()) return;
    std::vector<unsigned> irqs;
    irqs.swap(pending_irqs_);
    std::function<void(unsigned)> sink = sink_;
    lock.unlock();
    if (sink) {
        for (unsigned m : irqs) sink(m);
    }
}

bool CardImpl::step() {
    std::unique_lock<std::recursive_mutex> lock(mu_);
    const bool progressed = round();
    deliver_interrupts(lock);
    return progressed;
}

void CardImpl::run_to_quiescence() {
    std::unique_lock<std::recursive_mutex> lock(mu_);
    quiesce();
    deliver_interrupts(lock);
}

void CardImpl::set_interrupt_sink(std::function<void(unsigned)> sink) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    sink_ = std::move(sink);
}

void CardImpl::set_run_mode(RunMode mode) {
    runner_stop();
    {
        std::unique_lock<std::recursive_mutex> lock(mu_);
        mode_ = mode;
        // Latencies belong to the threaded mode alone: inline and stepped work must not wait on a clock
        // that nobody moves.
        for (Pipeline& pl : pipes_) {
            if (pl.media) pl.media->set_timed(mode == RunMode::threaded);
        }
        if (mode == RunMode::inline_mode) {
            quiesce();
            deliver_interrupts(lock);
        }
    }
    if (mode == RunMode::threaded) runner_start();
}

void CardImpl::runner_start() {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    if (runner_.joinable()) return;
    runner_stop_ = false;
    runner_ = std::thread([this] { runner_main(); });
}

void CardImpl::runner_stop() {
    {
        std::lock_guard<std::recursive_mutex> lock(mu_);
        if (!runner_.joinable()) return;
        runner_stop_ = true;
        runner_cv_.notify_all();
    }
    runner_.join();
}

void CardImpl::runner_main() {
    // How long the runner may sleep: until the earliest bank latency ends on the real clock; a poll while
    // the manual clock or a fault predicate must be watched; otherwise until the next kick.
    auto runner_wait = [this]() -> std::chrono::microseconds {
        uint64_t due = 0;
        for (Pipeline& pl : pipes_) {
            const uint64_t t = pl.media ? pl.media->next_ready() : 0;
            if (t && (!due || t < due)) due = t;
        }
        for (const FaultEntry& e : faults_) {
            if (e.fault.when.kind == FaultWhen::Kind::predicate && !e.armed) return kRunnerPoll;
        }
        if (!due) return kRunnerIdle;
        if (nrvplat::clock_mode() != nrvplat::ClockMode::real) return kRunnerPoll;
        const uint64_t t = now();
        const auto left = std::chrono::microseconds(due > t ? (due - t + 9) / 10 : 0);   // 100 ns units
        return std::min<std::chrono::microseconds>(left, kRunnerIdle);
    };
    for (;;) {
        std::unique_lock<std::recursive_mutex> lock(mu_);
        if (runner_stop_) return;
        const uint64_t kicks = runner_kicks_;
        quiesce();
        deliver_interrupts(lock);
        if (!lock.owns_lock()) lock.lock();
        if (runner_stop_) return;
        runner_cv_.wait_for(lock, runner_wait(), [&] { return runner_stop_ || runner_kicks_ != kicks; });
    }
}

}  // namespace nrvcard
