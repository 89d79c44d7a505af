#include "render/extended_video.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "analysis/review/review_document.hpp"
#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/task_pool.hpp"
#include "render/audio_track.hpp"
#include "render/extended_audio.hpp"
#include "system/media_tools.hpp"
#include "system/subprocess_tracker.hpp"
#include "system/workspace.hpp"

namespace elvora::extended_video {

namespace fs = std::filesystem;
using audio::AudioTrack;
using Json = mixer::Json;

namespace {

// Times in commands: seconds with three decimals.
std::string seconds_text(double seconds) {
    return fmt::format("{:.3f}", seconds);
}

std::string piece_name(const char* pattern, std::size_t idx) {
    return fmt::format(fmt::runtime(pattern), idx);
}

const std::vector<std::string>& video_parameters() {
    static const std::vector<std::string> parameters = {"-c:v", "libx264",  "-preset",
                                                        "fast", "-pix_fmt", "yuv420p"};
    return parameters;
}

std::vector<std::string> audio_parameters() {
    return {"-c:a", "aac", "-b:a", "192k", "-ar", std::to_string(config::TTS_SAMPLE_RATE),
            "-ac",  "2"};
}

// The command so far followed by more arguments.
void append(std::vector<std::string>& command, const std::vector<std::string>& more) {
    command.insert(command.end(), more.begin(), more.end());
}

// ffmpeg, with the input guard when the command reads the user's file.
std::vector<std::string> ffmpeg_command(const Encoding& job, bool reads_user_input) {
    std::vector<std::string> command = {job.ffmpeg.string()};
    if (reads_user_input)
        append(command, media_tools::GUARD_USER_INPUT);
    return command;
}

void run_ffmpeg(const Encoding& job, const std::vector<std::string>& command, double media_ms) {
    auto options = subprocess_tracker::checked_capture(media_tools::media_timeout(media_ms));
    options.group = job.group;
    subprocess_tracker::run_tracked(command, options);
}

bool non_empty_file(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error) && fs::file_size(path, error) > 0 && !error;
}

// A line of the concat demuxer's list. Inside single quotes a quote is written '\'' (close,
// escaped quote, reopen), so that a folder name with a quote cannot end the name early.
std::string concat_line(const fs::path& piece) {
    std::string quoted;
    for (char c : piece.string())
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return "file '" + quoted + "'\n";
}

AudioTrack stereo_at_output_rate(AudioTrack track) {
    if (track.channels != 2)
        track = audio::with_channels(track, 2);
    if (track.sample_rate != config::TTS_SAMPLE_RATE)
        track = audio::with_sample_rate(track, static_cast<int>(config::TTS_SAMPLE_RATE));
    return track;
}

// What one step of the plan produced, kept until the steps before it have been reported.
struct StepOutcome {
    bool done = false;
    std::vector<fs::path> pieces;
    std::vector<std::string> messages;
};

StepOutcome encode_step(const Encoding& job, std::size_t idx, const PlanStep& step) {
    StepOutcome outcome;
    switch (step.kind) {
        case PlanStep::Kind::Orig:
            if (auto piece = _encode_original(job, idx, step.start, step.end, outcome.messages))
                outcome.pieces.push_back(*piece);
            break;
        case PlanStep::Kind::Freeze: {
            const auto& spoken = step.clip->second;
            const fs::path still = _extract_frame(job, idx, step.at);
            if (auto piece = _encode_freeze(job, idx, still, spoken.wav_path,
                                            static_cast<double>(spoken.duration_ms) / 1000.0,
                                            step.at, "freeze", outcome.messages)) {
                outcome.pieces.push_back(*piece);
            }
            outcome.messages.push_back(
                fmt::format("  Freeze-frame at {:.1f}s ({}ms)", step.at, spoken.duration_ms));
            break;
        }
        case PlanStep::Kind::Duck:
            outcome.pieces = _encode_ducked(job, idx, step.start, step.end, *step.clip);
            outcome.messages.push_back(
                fmt::format("  Ducked audio + description at {:.1f}s", step.start));
            break;
    }
    outcome.done = true;
    return outcome;
}

}  // namespace

std::vector<PlanStep> plan_extended_video(const std::vector<mixer::Clip>& clips,
                                          double total_duration_s) {
    using orchestrator::entry_integer;
    using orchestrator::entry_integer_or;
    std::vector<PlanStep> plan;
    double current = 0;
    for (const auto& clip : clips) {
        const Json& entry = clip.first;
        const double gap_start = static_cast<double>(entry_integer(entry, "gap_start_ms")) / 1000.0;
        const double gap_end = static_cast<double>(entry_integer_or(
                                   entry, "gap_end_ms", entry_integer(entry, "gap_start_ms"))) /
                               1000.0;
        const double frame_time =
            static_cast<double>(
                entry_integer_or(entry, "timestamp_ms", entry_integer(entry, "gap_start_ms"))) /
            1000.0;
        const double length = static_cast<double>(clip.second.duration_ms) / 1000.0;
        double at = std::max(
            gap_start,
            std::min(frame_time,
                     gap_end - length - static_cast<double>(config::PLACEMENT_BUFFER_MS) / 1000.0));
        at = std::min(std::max(at, current), total_duration_s);
        if (at - current < MIN_SEGMENT_S) {
            at = current;
        } else {
            plan.push_back({PlanStep::Kind::Orig, current, at, 0, nullptr});
            current = at;
        }
        if (orchestrator::entry_flag(entry, "duck_audio")) {
            const double end = std::min(std::max(gap_end, at), total_duration_s);
            plan.push_back({PlanStep::Kind::Duck, at, end, 0, &clip});
            current = end;
        } else {
            plan.push_back({PlanStep::Kind::Freeze, 0, 0, at, &clip});
        }
    }
    const double tail = total_duration_s - current;
    if (tail > 0 && tail < MIN_SEGMENT_S) {
        // A sliver of video after the last stills: stretch the stretch before them instead.
        std::size_t first_freeze = plan.size();
        while (first_freeze > 0 && plan[first_freeze - 1].kind == PlanStep::Kind::Freeze)
            --first_freeze;
        if (first_freeze < plan.size() && first_freeze > 0 &&
            plan[first_freeze - 1].kind == PlanStep::Kind::Orig) {
            plan[first_freeze - 1].end = total_duration_s;
            for (std::size_t i = first_freeze; i < plan.size(); ++i)
                plan[i].at = total_duration_s;
            return plan;
        }
    }
    if (tail > 0)
        plan.push_back({PlanStep::Kind::Orig, current, total_duration_s, 0, nullptr});
    return plan;
}

std::vector<captions::Hold> holds_of(const std::vector<PlanStep>& plan) {
    std::vector<captions::Hold> holds;
    for (const auto& step : plan) {
        if (step.clip == nullptr)
            continue;
        const std::int64_t clip_ms = step.clip->second.duration_ms;
        if (step.kind == PlanStep::Kind::Freeze) {
            holds.push_back({static_cast<std::int64_t>(std::llround(step.at * 1000)), clip_ms});
        } else if (step.kind == PlanStep::Kind::Duck) {
            const auto running_ms =
                static_cast<std::int64_t>(std::llround((step.end - step.start) * 1000));
            if (clip_ms > running_ms)
                holds.push_back({static_cast<std::int64_t>(std::llround(step.end * 1000)),
                                 clip_ms - running_ms});
        }
    }
    return holds;
}

std::optional<fs::path> _encode_original(const Encoding& job, std::size_t idx, double start,
                                         double end, std::vector<std::string>& messages) {
    const fs::path piece = job.folder / piece_name("seg_{:04d}_orig.ts", idx);
    auto command = ffmpeg_command(job, true);
    append(command, {"-ss", seconds_text(start), "-to", seconds_text(end), "-i", job.input_path});
    append(command, video_parameters());
    append(command, audio_parameters());
    append(command, {"-f", "mpegts", "-y", piece.string()});
    run_ffmpeg(job, command, (end - start) * 1000.0);
    if (!non_empty_file(piece)) {
        messages.push_back(fmt::format("  WARNING: Empty segment for {:.1f}s-{:.1f}s", start, end));
        return std::nullopt;
    }
    return piece;
}

fs::path _extract_frame(const Encoding& job, std::size_t idx, double at) {
    const double seek = std::max(0.0, std::min(at, job.total_duration_s - 0.05));
    const fs::path still = job.folder / piece_name("freeze_{:04d}.bmp", idx);
    auto command = ffmpeg_command(job, true);
    append(command, {"-ss", seconds_text(seek), "-i", job.input_path, "-frames:v", "1",
                     "-map_metadata", "-1", "-y", still.string()});
    run_ffmpeg(job, command, 0.0);
    return still;
}

std::optional<fs::path> _encode_freeze(const Encoding& job, std::size_t idx, const fs::path& still,
                                       const fs::path& wav, double length_s, double at,
                                       const std::string& label,
                                       std::vector<std::string>& messages) {
    const fs::path piece = job.folder / fmt::format("seg_{:04d}_{}.ts", idx, label);
    auto command = ffmpeg_command(job, false);
    append(command, {"-loop", "1", "-i", still.string(), "-i", wav.string()});
    append(command, video_parameters());
    append(command, {"-tune", "stillimage"});
    append(command, audio_parameters());
    append(command,
           {"-t", seconds_text(length_s), "-shortest", "-f", "mpegts", "-y", piece.string()});
    run_ffmpeg(job, command, length_s * 1000.0);
    if (!non_empty_file(piece)) {
        messages.push_back(fmt::format("  WARNING: Empty freeze-frame segment at {:.1f}s", at));
        return std::nullopt;
    }
    return piece;
}

std::vector<fs::path> _encode_ducked(const Encoding& job, std::size_t idx, double start, double end,
                                     const mixer::Clip& clip) {
    const double stretch_s = std::max(0.0, end - start);
    AudioTrack stretch{2, static_cast<int>(config::TTS_SAMPLE_RATE), 2, {}};
    if (stretch_s > 0) {
        const fs::path wav = job.folder / piece_name("duck_{:04d}_orig.wav", idx);
        auto command = ffmpeg_command(job, true);
        append(command, {"-ss", seconds_text(start), "-to", seconds_text(end), "-i", job.input_path,
                         "-vn", "-acodec", "pcm_s16le", "-ar",
                         std::to_string(config::TTS_SAMPLE_RATE), "-ac", "2", "-y", wav.string()});
        run_ffmpeg(job, command, stretch_s * 1000.0);
        stretch = audio::read_wav(wav);
    }
    const std::int64_t running_ms = audio::length_ms(stretch);
    const AudioTrack spoken = stereo_at_output_rate(audio::read_wav(clip.second.wav_path));
    const AudioTrack mixed = extended::_ducked(std::move(stretch), spoken);
    const std::int64_t mixed_ms = audio::length_ms(mixed);

    std::vector<fs::path> pieces;
    if (running_ms > 0) {
        const fs::path wav = job.folder / piece_name("duck_{:04d}_a.wav", idx);
        audio::write_wav(audio::slice(mixed, 0, running_ms), wav);
        const fs::path piece = job.folder / piece_name("seg_{:04d}_duck.ts", idx);
        auto command = ffmpeg_command(job, true);
        append(command, {"-ss", seconds_text(start), "-to", seconds_text(end), "-i", job.input_path,
                         "-i", wav.string(), "-map", "0:v:0", "-map", "1:a:0"});
        append(command, video_parameters());
        append(command, audio_parameters());
        append(command, {"-t", seconds_text(static_cast<double>(running_ms) / 1000.0), "-f",
                         "mpegts", "-y", piece.string()});
        run_ffmpeg(job, command, static_cast<double>(running_ms));
        if (non_empty_file(piece))
            pieces.push_back(piece);
    }
    if (mixed_ms > running_ms) {
        const fs::path wav = job.folder / piece_name("duck_{:04d}_b.wav", idx);
        audio::write_wav(audio::slice(mixed, running_ms, mixed_ms), wav);
        const fs::path still = _extract_frame(job, idx, end);
        std::vector<std::string> ignored;  // the held piece has no warning of its own
        if (auto piece = _encode_freeze(job, idx, still, wav,
                                        static_cast<double>(mixed_ms - running_ms) / 1000.0, end,
                                        "duckhold", ignored)) {
            pieces.push_back(*piece);
        }
    }
    return pieces;
}

void assemble_extended_video(const std::string& input_path, const std::vector<mixer::Clip>& clips,
                             const fs::path& output_path, const ProgressCallback& progress) {
    const fs::path ffmpeg = media_tools::get_ffmpeg();
    std::vector<mixer::Clip> sorted = clips;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        return orchestrator::entry_integer(a.first, "gap_start_ms") <
               orchestrator::entry_integer(b.first, "gap_start_ms");
    });
    const auto info = media_tools::probe_video(input_path);
    const double total_s = static_cast<double>(info.duration_ms) / 1000.0;
    const auto plan = plan_extended_video(sorted, total_s);

    workspace::ScopedWorkspace folder;
    subprocess_tracker::RunGroup group;
    const Encoding job{ffmpeg, input_path, folder.path(), total_s, &group};

    std::vector<StepOutcome> outcomes(plan.size());
    std::mutex mutex;
    std::exception_ptr failure;
    auto task = [&](std::size_t idx) {
        if (group.stopped())
            return;
        try {
            StepOutcome outcome = encode_step(job, idx, plan[idx]);
            std::lock_guard lock(mutex);
            outcomes[idx] = std::move(outcome);
        } catch (...) {
            std::lock_guard lock(mutex);
            if (!failure)
                failure = std::current_exception();
            group.stop();  // the other pieces are of no use now
        }
    };
    std::size_t reported = 0;
    {
        TaskPool pool(plan.size(), ENCODE_WORKERS, task);
        while (pool.wait_next()) {
            std::lock_guard lock(mutex);
            if (failure) {
                pool.stop();
                continue;
            }
            // The log reads as if the pieces were made one after another.
            for (; reported < outcomes.size() && outcomes[reported].done; ++reported) {
                for (const auto& message : outcomes[reported].messages)
                    report(progress, message);
            }
        }
    }
    if (failure)
        std::rethrow_exception(failure);

    std::vector<fs::path> pieces;
    for (const auto& outcome : outcomes)
        pieces.insert(pieces.end(), outcome.pieces.begin(), outcome.pieces.end());
    if (pieces.empty()) {
        report(progress, "No segments to concatenate.");
        return;
    }
    const fs::path list = folder.path() / "concat.txt";
    {
        std::ofstream out(list, std::ios::binary);
        for (const auto& piece : pieces)
            out << concat_line(piece);
        if (!out.flush())
            throw FileSystemError(fmt::format("Cannot write the list of pieces {}", list.string()));
    }
    std::int64_t media_ms = info.duration_ms;
    for (const auto& clip : sorted)
        media_ms += clip.second.duration_ms;
    std::error_code error;
    const bool existed = fs::exists(fs::symlink_status(output_path, error));
    try {
        subprocess_tracker::run_tracked(
            {ffmpeg.string(), "-f", "concat", "-safe", "0", "-i", list.string(), "-c", "copy", "-y",
             output_path.string()},
            subprocess_tracker::checked_capture(
                media_tools::media_timeout(static_cast<double>(media_ms))));
    } catch (...) {
        if (!existed)
            fs::remove(output_path, error);  // a half-joined video is of no use to anyone
        throw;
    }
    report(progress, fmt::format("Extended video: {}", output_path.string()));
}

}  // namespace elvora::extended_video
