// The card object: builds the pipelines, the NAND array and the configuration space from the
// configuration, and forwards the public interface to the pipeline side.
#include "card_impl.h"

#include <filesystem>

#include <algorithm>

namespace nrvcard {

// Everything is built from the member copy, not the argument, because the pipeline count is
// corrected there: 0 becomes 1 and 5 becomes 2, the most the two-entry BAR tables can address. The
// board gets that same copy by reference.
CardImpl::CardImpl(const CardConfig& config) : config_(config) {
    config_.pipelines = std::clamp(config_.pipelines, 1u, 2u);
    board_ = std::make_unique<Board>(*this, config_);
    tap_ = std::make_unique<TapController>(config_.jtag_idcode);
    optrom_ = std::make_unique<OptionRomEeprom>(config_.optrom_base, config_.optrom_image);
    // A page in the array is its data and spare bytes together, and a configuration with no blocks
    // still gets one.
    nand_ = std::make_unique<NandArray>(config_.total_pads(), config_.part.page_size + config_.part.spare_size,
                                        config_.part.pages_per_block, std::max<uint32_t>(config_.part.blocks, 1),
                                        config_.pipelines * 16);
    pipes_.resize(config_.pipelines);
    // The order of these loops matters: each media side refers to the NAND array made above, and
    // each stream refers to the media side of its own pipeline, so neither may be built before
    // what it uses.
    for (unsigned p = 0; p < pipes_.size(); ++p) power_on_image(p);
    for (unsigned p = 0; p < pipes_.size(); ++p) pipes_[p].media = std::make_unique<Media>(*this, p, *nand_);
    for (unsigned p = 0; p < pipes_.size(); ++p) pipes_[p].stream = std::make_unique<Stream>(*this, p, *pipes_[p].media);
    config_space_ = make_config_space(config_);
    mode_ = config_.run_mode;
    // Last, because the runner thread may touch any part of the card as soon as it starts.
    if (mode_ == RunMode::threaded) runner_start();
}

CardImpl::~CardImpl() {
    // The runner must be stopped first, so that no thread changes the board while it is saved or
    // uses the pipelines while they are destroyed.
    runner_stop();
    // The NAND array is in its file already; the board's state is saved as the card goes.
    if (!flash_folder.empty()) board_->save(flash_folder);
    pipes_.clear();  // the media sides refer to the NAND array
    nand_.reset();
}

uint64_t CardImpl::interrupts_raised(unsigned pipeline) const {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    // A pipeline the card does not have answers 0 here and in the next three counters, so callers
    // can ask about the second pipeline of a card with one.
    return pipeline < pipes_.size() ? pipes_[pipeline].poster.interrupts : 0;
}

uint64_t CardImpl::completions_stalled(unsigned pipeline) const {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    return pipeline < pipes_.size() ? pipes_[pipeline].poster.stalls : 0;
}

uint32_t CardImpl::bank_submitted(unsigned pipeline, unsigned bank) const {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    return pipeline < pipes_.size() ? pipes_[pipeline].media->submitted(bank) : 0;
}

uint32_t CardImpl::bank_completed(unsigned pipeline, unsigned bank) const {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    return pipeline < pipes_.size() ? pipes_[pipeline].media->completed(bank) : 0;
}

size_t CardImpl::packetizer_input_bytes(unsigned pipeline) const {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    return packetizer_available(pipeline);
}

std::vector<uint8_t> CardImpl::packetizer_input(unsigned pipeline) const {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    if (pipeline >= pipes_.size()) return {};
    const ByteFifo& in = pipes_[pipeline].packetizer_input;
    // A copy made under the lock: the FIFO's storage may move or shrink as soon as the lock is
    // released, so no pointer into it may leave.
    return std::vector<uint8_t>(in.data(), in.data() + in.size());
}

// Oldest write first, and no more than the newest kWriteLogLimit values. An offset that has no log
// answers an empty list, just as a missing pipeline does.
std::vector<uint32_t> CardImpl::register_writes(unsigned pipeline, uint32_t page_offset) const {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    if (pipeline >= pipes_.size()) return {};
    auto it = pipes_[pipeline].write_log.find(page_offset);
    return it == pipes_[pipeline].write_log.end() ? std::vector<uint32_t>{}
                                                  : std::vector<uint32_t>(it->second.begin(), it->second.end());
}

void CardImpl::append_c2h(unsigned pipeline, const uint8_t* bytes, size_t length) {
    // A unique_lock and not a lock_guard, because deliver_interrupts has to drop it before calling
    // the sink.
    std::unique_lock<std::recursive_mutex> lock(mu_);
    c2h_input(pipeline, bytes, length);
    // In inline mode the new bytes are worked through before the call returns, so the interrupts
    // they cause are already pending for the delivery below.
    settle();
    deliver_interrupts(lock);
}

// An image of the first version carries no wear; the card starts it from zero and says so once.
bool CardImpl::save_lasting(const std::string& folder) {
    // The NAND result is kept aside so that the board is saved even when the NAND could not be;
    // the call succeeds only if both did.
    const bool nand = nand_->save(folder, now());
    return board_->save(folder) && nand;
}

void CardImpl::note_old_flash(const std::string& folder) {
    if (!nand_->loaded_without_wear()) return;
    // The final true makes this a warning.
    violation("flash.old_version", folder + "/nand.img keeps no wear: erase counts, program times and read "
                                            "counts start from zero", true);
}

// ---- Card ----

Card::Card(const CardConfig& config) : impl_(std::make_unique<CardImpl>(config)) {}
// Detaching comes while impl_ still exists, since it needs the stored address, and the platform
// must not go on listing the function of a card that is gone.
Card::~Card() { detach(); }

const CardConfig& Card::config() const { return impl_->config(); }
CardImpl& Card::impl() { return *impl_; }

std::shared_ptr<nrvplat::PciFunction> Card::config_space() { return impl_->config_space(); }

// A card sits at one address at a time, so an earlier attachment is removed first. The address is
// remembered because detach() has to name it again.
void Card::attach(uint8_t bus, uint8_t device, uint8_t function) {
    detach();
    nrvplat::pci_attach(bus, device, function, impl_->config_space());
    impl_->attached_ = true;
    impl_->bdf_[0] = bus;
    impl_->bdf_[1] = device;
    impl_->bdf_[2] = function;
}

void Card::detach() {
    // Makes a repeated detach harmless: attach() and the destructor both call it without knowing
    // whether the card is attached.
    if (!impl_->attached_) return;
    nrvplat::pci_detach(impl_->bdf_[0], impl_->bdf_[1], impl_->bdf_[2]);
    impl_->attached_ = false;
}

uint64_t Card::bar_size() const { return kBarSize; }
uint32_t Card::mmio_read32(uint64_t offset) { return impl_->mmio_read32(offset); }
void Card::mmio_write32(uint64_t offset, uint32_t value) { impl_->mmio_write32(offset, value); }
void Card::set_interrupt_sink(std::function<void(unsigned)> sink) { impl_->set_interrupt_sink(std::move(sink)); }
uint64_t Card::interrupts_raised(unsigned pipeline) const { return impl_->interrupts_raised(pipeline); }

void Card::set_run_mode(RunMode mode) { impl_->set_run_mode(mode); }
bool Card::step() { return impl_->step(); }
// The predicate is tested before each step, so one that already holds costs no step. When step()
// answers false the predicate gets a last look and decides the result. There is no step limit:
// with a false predicate the loop lasts as long as step() answers true.
bool Card::run_until(const std::function<bool()>& pred) {
    for (;;) {
        if (pred()) return true;
        if (!impl_->step()) return pred();
    }
}
void Card::run_to_quiescence() { impl_->run_to_quiescence(); }

int Card::inject(const Fault& fault) { return impl_->inject(fault); }
void Card::clear_fault(int id) { impl_->clear_fault(id); }
void Card::clear_faults() { impl_->clear_faults(); }
std::vector<Violation> Card::violations() const { return impl_->violations(); }
void Card::clear_violations() { impl_->clear_violations(); }
void Card::set_violation_handler(std::function<void(const Violation&)> handler) {
    impl_->set_violation_handler(std::move(handler));
}
void Card::allow_violations(bool allow) { impl_->allow_violations(allow); }

// A refused file is kept aside, never overwritten by the erased card saved later; the card runs with its
// part of the state as it starts (erased NAND, the scenario's board).
void CardImpl::refuse_file(const std::string& path, const std::string& why) {
    std::error_code ec;
    // The error_code form reports failure without throwing. For nand.img the new name is
    // nand.img.refused, and an older file of that name is replaced.
    std::filesystem::rename(path, path + ".refused", ec);
    violation("flash.refused", path + ": " + why +
                                   (ec ? "; it could not be kept aside: " + ec.message() : "; kept as " +
                                             std::filesystem::path(path).filename().string() + ".refused"));
    // The refused file then still stands under its own name. Without a folder neither the
    // destructor nor flush_flash() saves the board, so nothing is written over it.
    if (ec) flash_folder.clear();
}

// Tries the NAND file, sets a refused one aside and tries once more, then loads the board. The
// folder is stored first because refuse_file() may clear it, and later steps read that as a sign
// to stop using the folder. An empty name only ends the saving of the board.
void Card::set_flash_folder(const std::string& folder) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mu_);
    impl_->flash_folder = folder;
    if (folder.empty()) return;
    // A refused file is kept aside and the card starts erased on a new one.
    std::string refused;
    bool attached = impl_->nand().attach(folder, impl_->now(), &refused);
    if (!attached) {
        impl_->refuse_file(refused, impl_->nand().error());
        // A second attempt makes sense only if the refused file was moved out of the way;
        // otherwise it would meet the same file again.
        if (!impl_->flash_folder.empty()) attached = impl_->nand().attach(folder, impl_->now(), &refused);
    }
    if (attached) {
        impl_->note_old_flash(folder);
        // Only after the attach, when the array holds what the file kept.
        for (Pipeline& pl : impl_->pipes_) pl.media->run_holdup_journal();
    } else if (!impl_->flash_folder.empty()) {
        // Reached when the second attempt failed too. If the file could not be moved aside, the
        // folder is already empty and refuse_file() has reported it.
        impl_->violation("flash.refused", impl_->nand().error() + "; the card runs without its flash file");
        impl_->flash_folder.clear();
    }
    // The board is loaded whatever became of the NAND, and a refused board.img does not undo a
    // NAND attach that succeeded.
    if (!impl_->board().load(folder)) impl_->refuse_file(folder + "/board.img", impl_->board().error());
}
void Card::flush_flash() {
    std::lock_guard<std::recursive_mutex> lock(impl_->mu_);
    // Only the board needs writing here, as an attached NAND array is already in its file.
    if (!impl_->flash_folder.empty()) impl_->board().save(impl_->flash_folder);
}
// Writes a copy to any folder and leaves flash_folder alone, so the card goes on keeping its state
// where it did before.
bool Card::save(const std::string& folder) const {
    std::lock_guard<std::recursive_mutex> lock(impl_->mu_);
    return impl_->save_lasting(folder);
}
bool Card::load(const std::string& folder) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mu_);
    // The NAND comes first and a failure there leaves the board unread. If only the board fails,
    // the NAND has already been loaded, so false does not mean the card is unchanged. Unlike
    // set_flash_folder(), no file is moved aside.
    if (!impl_->nand().load(folder, impl_->now()) || !impl_->board().load(folder)) return false;
    impl_->note_old_flash(folder);
    return true;
}

std::vector<uint8_t> Card::eeprom_image(uint8_t address) const {
    // The board has no lock of its own, so this and the next two calls take the card's to keep the
    // runner out while they read.
    std::lock_guard<std::recursive_mutex> lock(impl_->mu_);
    return impl_->board().eeprom_image(address);
}
std::vector<uint8_t> Card::smp_object(const std::vector<uint8_t>& node, uint8_t command, uint32_t offset) const {
    std::lock_guard<std::recursive_mutex> lock(impl_->mu_);
    return impl_->board().smp_object(node, command, offset, impl_->now());
}
uint16_t Card::twowire_register(uint8_t address, uint8_t reg) const {
    std::lock_guard<std::recursive_mutex> lock(impl_->mu_);
    return impl_->board().twowire_register(address, reg);
}

// No lock in these forwarders: the CardImpl methods they call take it themselves.
uint32_t Card::bank_submitted(unsigned pipeline, unsigned bank) const { return impl_->bank_submitted(pipeline, bank); }
uint32_t Card::bank_completed(unsigned pipeline, unsigned bank) const { return impl_->bank_completed(pipeline, bank); }
uint64_t Card::completions_stalled(unsigned pipeline) const { return impl_->completions_stalled(pipeline); }
size_t Card::packetizer_input_bytes(unsigned pipeline) const { return impl_->packetizer_input_bytes(pipeline); }
std::vector<uint8_t> Card::packetizer_input(unsigned pipeline) const { return impl_->packetizer_input(pipeline); }
std::vector<uint32_t> Card::register_writes(unsigned pipeline, uint32_t page_offset) const {
    return impl_->register_writes(pipeline, page_offset);
}
void Card::c2h_append(unsigned pipeline, const uint8_t* bytes, size_t length) {
    impl_->append_c2h(pipeline, bytes, length);
}

}  // namespace nrvcard
