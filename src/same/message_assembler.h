#pragma once
// Message assembly for the SAME receiver: decides which header texts are
// certain enough to print.
//
// The header bursts of one transmission (up to three, each starting within
// three seconds of the previous one's end) are combined by adding their
// per-bit log-likelihood ratios; a burst two bytes off the others (its sync
// taken early or late) is lined up with them first. Whenever the newest
// burst has grown to the length of a header with 1..31 location codes, the
// bursts so far together, the newest alone and the newest with each other
// earlier one are decoded under the header syntax (decode_header), after a
// second look at each burst: from the decisions of the bursts of the subset
// together, each burst is taken again at its steady bit clock
// (retimed_bits) against references from both sides of each bit
// (smoothed_soft), with the noise each bit sees; where a burst contradicts
// the others surely (a slip), it is left out there. A text is printed once it is
// valid SAME syntax and its expected number of wrong characters stays below
// a bound: a strict one while more bursts may follow (waiting costs a second)
// and for any subset that leaves evidence out (which must also give the same
// text as all bursts together), a looser one for all three bursts together,
// the last evidence there is. Each later burst that decodes
// on its own to the printed text is printed again. Each end-of-message burst
// prints "NNNN" and closes the transmission.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "same/burst_framer.h"

namespace nimbuswatch::same {

// Expected wrong characters above which a header text is not printed.
inline constexpr double kMaxExpectedErrorsEarly = 1e-4;
inline constexpr double kMaxExpectedErrorsFinal = 1e-3;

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
    enum class Mode { NonCoherent, Coherent, Equalised };
    struct Member {
        std::shared_ptr<HeaderBurst> burst;
        std::vector<double> llr;        // per bit, under the burst's statistics
        std::size_t llr_basis = 0;      // bits in the statistics when llr was last redone
        Mode mode = Mode::NonCoherent;  // which ratios llr holds
        bool fading = false;            // llr follows the level bit by bit
        bool printed = false;
        std::vector<double> level;  // per bit, the bit energy llr assumed
    };
    struct Group {
        std::vector<Member> members;  // the first three bursts
        std::optional<std::string> printed;
        int printed_locations = 0;
        std::size_t printed_sender = 0;
        std::uint64_t last_activity = 0;
        std::size_t total_bursts = 0;
        // The most likely candidate checked for the newest burst, for the
        // diagnostics.
        double best_expected = -1.0;
        bool best_valid = false;
        std::string best_text;
    };

    void refresh(Member& member) const;
    // Lines the newest burst (`index`) up with the earlier ones where one
    // of them is two bytes off (its sync early or late in a fade); true
    // when it moved one.
    bool align(std::size_t index);
    static double level_changes(const HeaderBurst& burst, double eb, double n0);
    // Decodes the bursts of each mask (the newest being `index`) as a header
    // of `chars` characters with a sender of `sender_chars`, and prints the
    // first that is certain and agrees with the decode of the first mask.
    void try_candidates(std::size_t index, std::size_t chars, std::size_t sender_chars,
                        const std::vector<unsigned>& masks);
    std::vector<double> combined(unsigned mask, std::size_t chars) const;
    // The same after a second look at each burst with the references taken
    // from the decisions of the bursts of the mask together
    // (smoothed_soft), twice over.
    std::vector<double> refined(unsigned mask, std::size_t chars) const;
    // One burst's ratios from that look; `others` (empty for a burst alone)
    // is what the other bursts of the mask say.
    std::vector<double> second_look(const Member& member, std::span<const double> combined,
                                    std::span<const double> others) const;
    void print(const std::string& text, std::size_t burst_index, unsigned mask,
               double expected_errors);
    std::size_t index_of(const std::shared_ptr<HeaderBurst>& burst) const;

    LineHandler on_message_;
    LineHandler on_diagnostic_;
    std::optional<Group> group_;
    std::uint64_t bits_ = 0;
};

}  // namespace nimbuswatch::same
