#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "analysis/review/review_edits.hpp"
#include "cli/command.hpp"
#include "cli/interrupts.hpp"
#include "core/errors.hpp"

namespace elvora::cli {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// One description described afresh; its two new texts as JSON on standard output. The review
// document is not changed: the texts are for the user to keep or not.
class RedoCommand : public Command {
  public:
    void add_options(CLI::App& app) override {
        app.add_option("REVIEW", review_, "The review document (…_elvora_review.json)")->required();
        app.add_option("--id", id_, "The id of the description to describe again")->required();
    }
    int run(Interrupts&) override {
        const auto review = orchestrator::read_review(review_);  // size, shape and types
        const auto& entries = review.descriptions;
        const auto entry = std::find_if(entries.begin(), entries.end(),
                                        [&](const auto& e) { return e.description.id == id_; });
        if (entry == entries.end()) {
            throw NotFoundError(
                fmt::format("The review {} has no description with id {}.", review_, id_));
        }
        const auto [extended, standard] =
            orchestrator::redescribe(review_, review, entry->description);
        Json result = {
            {"id", id_}, {"extended_description", extended}, {"standard_description", standard}};
        std::cout << result.dump(2, ' ', true) << std::endl;
        return 0;
    }

  private:
    std::string review_;
    std::int64_t id_ = 0;
};

// Standard descriptions added to a review made in extended mode; the review's path on standard
// output once it is rewritten in mode "both".
class AddStandardCommand : public Command {
  public:
    void add_options(CLI::App& app) override {
        app.add_option("REVIEW", review_, "The review document (…_elvora_review.json)")->required();
    }
    int run(Interrupts& interrupts) override {
        auto log = [](const std::string& text) { std::cerr << text << std::endl; };
        const fs::path path = orchestrator::add_standard_descriptions(
            review_, log, [&] { return interrupts.cancel_requested(); }, nullptr);
        std::cout << path.string() << std::endl;
        return interrupts.cancel_requested() ? kExitCancelled : 0;
    }

  private:
    std::string review_;
};

}  // namespace

std::unique_ptr<Command> make_redo_command() {
    return std::make_unique<RedoCommand>();
}

std::unique_ptr<Command> make_add_standard_command() {
    return std::make_unique<AddStandardCommand>();
}

}  // namespace elvora::cli
