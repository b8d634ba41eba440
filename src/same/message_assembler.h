#pragma once
// Message assembly for the SAME receiver: decides which header texts are
// certain enough to print.
//
// The header bursts of one transmission (up to three, each starting within
// three seconds of the previous one's end) are combined by adding their
// per-bit log-likelihood ratios. As soon as the text of the newest burst
// alone, of it with one earlier burst, or of all three, forms a complete
// header, that text is checked: it must be valid SAME syntax and the
// expected number of wrong bits (the sum over its 7-bit characters of the
// error probability that each bit's ratio implies) must stay below a small
// bound. A header is printed once that holds; each later burst whose own
// text is the same header is printed again. Each end-of-message burst
// prints "NNNN" and closes the transmission.

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "same/burst_framer.h"

namespace nimbuswatch::same {

// Expected wrong bits above which a header text is not printed.
inline constexpr double kMaxExpectedBitErrors = 1e-3;

class MessageAssembler : public BurstFramer::Listener {
  public:
    using LineHandler = std::function<void(const std::string&)>;

    MessageAssembler(LineHandler on_message, LineHandler on_diagnostic);

    void header_started(const std::shared_ptr<HeaderBurst>& burst) override;
    void header_byte(const std::shared_ptr<HeaderBurst>& burst) override;
    void header_ended(const std::shared_ptr<HeaderBurst>& burst) override;
    void eom_found(std::uint64_t bit) override;

    // Bit clock count, for the timing of the grouping.
    void set_bit_count(std::uint64_t bits) { bits_ = bits; }

  private:
    struct Group {
        std::vector<std::shared_ptr<HeaderBurst>> bursts;  // combined: the first three
        std::array<std::string, 8> texts;  // by member mask: text from the running ratios
        std::optional<std::string> printed;
        std::vector<bool> burst_printed;
        std::uint64_t last_activity = 0;
        std::size_t total_bursts = 0;
        // The most likely candidate checked for the newest burst, for the
        // diagnostics.
        double best_expected = -1.0;
        bool best_valid = false;
    };

    struct Candidate {
        std::string text;
        double expected_errors = 0.0;
    };

    Candidate evaluate(unsigned mask) const;
    void print(const std::string& text, std::size_t burst_index, unsigned mask,
               double expected_errors);
    std::size_t index_of(const std::shared_ptr<HeaderBurst>& burst) const;

    LineHandler on_message_;
    LineHandler on_diagnostic_;
    std::optional<Group> group_;
    std::uint64_t bits_ = 0;
};

}  // namespace nimbuswatch::same
