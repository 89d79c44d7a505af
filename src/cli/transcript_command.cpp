/*
 * Transcribes the soundtrack of one media file and prints it on standard output, as JSON lines or
 * as a single excerpt. The run first makes sure transcription is supported, then starts a job in a
 * temporary workspace, polls it until it ends or the user cancels, and takes the result before the
 * workspace goes out of scope. Messages go to standard error.
 */
#include <cstdio>
#include <optional>

#include "analysis/soundtrack/silence.hpp"
#include "analysis/soundtrack/transcript.hpp"
#include "cli/command.hpp"
#include "cli/interrupts.hpp"
#include "core/errors.hpp"
#include "system/workspace.hpp"

namespace elvora::cli {

namespace {

// What the vision model will be told: the transcript of a video's soundtrack as JSON lines,
// or with --at the excerpt around one moment.
class TranscriptCommand : public Command {
  public:
    void add_options(CLI::App& app) override {
        app.add_option("VIDEO", video_, "The video or audio file to transcribe")->required();
        app.add_option("--at", at_ms_, "Print only the excerpt spoken around this time, in ms")
            ->check(CLI::NonNegativeNumber);
    }
    int run(Interrupts& interrupts) override {
        if (!transcript::is_supported()) {
            throw NotFoundError("Transcript unavailable: " + transcript::unsupported_reason());
        }
        auto log = [](const std::string& message) {
            std::fprintf(stderr, "%s\n", message.c_str());
        };
        // The fraction of a millisecond is dropped: 12.3456 seconds become 12345.
        const auto duration_ms =
            static_cast<std::int64_t>(silence::_media_duration_seconds(video_) * 1000.0);
        purge_old_workspaces();
        std::optional<transcript::Segments> segments;
        {
            // The job is declared after the workspace, so it is destroyed first and does not
            // outlive the workspace whose path it holds.
            workspace::ScopedWorkspace workspace;
            transcript::TranscriptJob job(video_, workspace.path(), duration_ms, log);
            log("Transcribing " + video_ + "...");
            job.start();
            while (!job.wait(0.5)) {
                if (interrupts.cancel_requested()) {
                    job.stop();
                    break;
                }
            }
            segments = job.result();
        }
        // Tested before the missing result, so that a cancelled run ends with kExitCancelled and
        // not with the failure below.
        if (interrupts.cancel_requested())
            return kExitCancelled;
        if (!segments)
            throw RuntimeFailure("No transcript was made of " + video_);
        if (at_ms_) {
            std::puts(transcript::excerpt(segments, *at_ms_).c_str());
            return 0;
        }
        for (const auto& segment : *segments) {
            nlohmann::ordered_json line;
            line["start_ms"] = segment.start_ms;
            line["end_ms"] = segment.end_ms;
            line["text"] = segment.text;
            std::puts(line.dump(-1, ' ', true).c_str());
        }
        log("  " + std::to_string(segments->size()) + " phrases");
        return 0;
    }

  private:
    std::string video_;
    std::optional<std::int64_t> at_ms_;
};

}  // namespace

std::unique_ptr<Command> make_transcript_command() {
    return std::make_unique<TranscriptCommand>();
}

}  // namespace elvora::cli
