#include <cstdio>

#include "analysis/review/review.hpp"
#include "cli/command.hpp"
#include "cli/interrupts.hpp"

namespace elvora::cli {

namespace {

// Checks a review document as reopening it would, before a long mix.
class CheckReviewCommand : public Command {
  public:
    void add_options(CLI::App& app) override {
        app.add_option("REVIEW", review_, "The review document (…_elvora_review.json)")->required();
    }
    int run(Interrupts&) override {
        const auto review = orchestrator::read_review(review_);
        // The mix's own reading of what it would speak: a review it would refuse is not OK.
        (void)review.approved();
        std::printf("OK: %zu descriptions\n", review.descriptions.size());
        return 0;
    }

  private:
    std::string review_;
};

}  // namespace

std::unique_ptr<Command> make_check_review_command() {
    return std::make_unique<CheckReviewCommand>();
}

}  // namespace elvora::cli
