/*
 * Copies a test's settings into the simulated card's configuration, builds the card and passes
 * register accesses straight to it.
 */
#include "card_bar.h"

#include "nrvcard/card.h"

struct CardBar::Impl {
    std::unique_ptr<nrvcard::Card> card;
};

CardBar::CardBar(const CardBarConfig& config) : impl_(std::make_unique<Impl>()) {
    nrvcard::CardConfig c;
    c.firmware_kind = config.firmware_kind;
    // Zero means not set: the card's own default IDCODE then stays in place.
    if (config.jtag_idcode != 0) c.jtag_idcode = config.jtag_idcode;
    c.optrom_base = config.optrom_base;
    c.optrom_image = config.optrom_image;
    impl_->card = std::make_unique<nrvcard::Card>(c);
    impl_->card->allow_violations(true);
}

// Defined here because unique_ptr needs Impl complete to delete it.
CardBar::~CardBar() = default;
uint32_t CardBar::read32(uint64_t offset) { return impl_->card->mmio_read32(offset); }
void CardBar::write32(uint64_t offset, uint32_t value) { impl_->card->mmio_write32(offset, value); }
size_t CardBar::violations() const { return impl_->card->violations().size(); }
