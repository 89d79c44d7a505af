/*
 * Writes the extended video: the picture freezes at each hold while the extended soundtrack plays
 * on. Holds in milliseconds become a plan of repeated frames, which serves two paths: copying the
 * coded picture and encoding only around the holds, or encoding everything in one pass. The copy
 * is considered first, from the output's extension, a setting and the input's packets, and a
 * refusal, even one raised midway, leads to the whole encode. Both paths fit the sound to the
 * timeline's length and end in the same length check, so a file that strays from the timeline is
 * an error.
 */
#include "render/extended_video.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <numeric>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "analysis/review/review_document.hpp"
#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "render/audio_track.hpp"
#include "render/extended_audio.hpp"
#include "render/picture_copy.hpp"
#include "system/background_work.hpp"
#include "system/media_tools.hpp"
#include "system/subprocess_tracker.hpp"
#include "system/workspace.hpp"

namespace elvora::extended_video {

namespace fs = std::filesystem;
using Json = mixer::Json;

namespace {

// "30000/1001" as a fraction; nothing for "0/0" and other unusable answers.
std::optional<FrameRate> parse_rate(const Json& value) {
    if (!value.is_string())
        return std::nullopt;
    const std::string text = value.get<std::string>();
    const auto slash = text.find('/');
    // Without a slash, find gives npos: substr then takes the whole text and the denominator is 1,
    // so "25" reads as 25/1.
    const auto num = parse_integer_text(text.substr(0, slash));
    const auto den = slash == std::string::npos ? std::optional<std::int64_t>(1)
                                                : parse_integer_text(text.substr(slash + 1));
    if (!num || !den || *num <= 0 || *den <= 0)
        return std::nullopt;
    // Lowest terms keep the products in frame_plan small: 50000/2000 becomes 25/1.
    const std::int64_t common = std::gcd(*num, *den);
    return FrameRate{*num / common, *den / common};
}

double rate_value(FrameRate rate) {
    return static_cast<double>(rate.num) / static_cast<double>(rate.den);
}

// Seconds from a stream's duration, or from Matroska's DURATION tag ("00:01:02.500000000").
std::optional<double> stream_seconds(const Json& stream) {
    // The duration field comes first; the tags are looked at only when it is absent or not a
    // string.
    if (auto duration = stream.find("duration"); duration != stream.end() && duration->is_string())
        return parse_real_text(duration->get<std::string>());
    const auto tags = stream.find("tags");
    if (tags == stream.end() || !tags->is_object())
        return std::nullopt;
    for (const auto& [key, value] : tags->items()) {
        // Compared in lower case, so "DURATION" and "duration" both match.
        if (ascii_lower(key) != "duration" || !value.is_string())
            continue;
        const std::string text = value.get<std::string>();
        int hours = 0;
        int minutes = 0;
        double seconds = 0;
        // All three parts must be read: "00:01:02.5" gives 62.5 seconds, while a text that does
        // not fit is passed over and the search goes on.
        if (std::sscanf(text.c_str(), "%d:%d:%lf", &hours, &minutes, &seconds) == 3)
            return hours * 3600.0 + minutes * 60.0 + seconds;
    }
    return std::nullopt;
}

// Runs ffprobe with the caller's selection and returns its JSON. The result is certain to hold a
// "streams" array, but that array may be empty, so check it before indexing.
Json probe_streams(const std::string& path, const std::vector<std::string>& selection) {
    std::vector<std::string> command = {media_tools::get_ffprobe().string()};
    command.insert(command.end(), media_tools::GUARD_USER_INPUT.begin(),
                   media_tools::GUARD_USER_INPUT.end());
    command.insert(command.end(), {"-v", "error"});
    command.insert(command.end(), selection.begin(), selection.end());
    command.insert(command.end(), {"-of", "json", media_tools::media_url(path)});
    const auto result = subprocess_tracker::run_tracked(
        command, subprocess_tracker::checked_capture(
                     static_cast<double>(config::FFPROBE_TIMEOUT_SECONDS), true));
    // With exceptions turned off, unreadable JSON comes back as a discarded value. That is not an
    // object, so it ends in the same ParseError as an answer without streams.
    Json probe = Json::parse(*result.stdout_text, nullptr, false);
    if (!probe.is_object() || !probe.contains("streams") || !probe["streams"].is_array())
        throw ParseError(fmt::format("ffprobe gave no streams for {}", path));
    return probe;
}

// The input picture's rate and length. A variable-rate input (its average rate differs from
// its base rate) is written at its average rate.
struct PictureFacts {
    FrameRate rate;
    double seconds = 0;
};

PictureFacts picture_facts(const std::string& input_path, double total_s) {
    const Json probe = probe_streams(
        input_path, {"-select_streams", "v:0", "-show_entries",
                     "stream=r_frame_rate,avg_frame_rate,duration:stream_tags=DURATION"});
    if (probe["streams"].empty())
        throw InputError(fmt::format("{} has no picture to extend.", input_path));
    const Json& stream = probe["streams"][0];
    const auto base = parse_rate(stream.value("r_frame_rate", Json()));
    const auto average = parse_rate(stream.value("avg_frame_rate", Json()));
    if (!base && !average)
        throw ParseError(fmt::format("ffprobe gave no frame rate for {}", input_path));
    PictureFacts facts;
    facts.rate = base.value_or(*average);
    // Differences up to 1 percent keep the base rate: 29.97 against 30 is 0.1 percent off. An
    // average of 45 against a base of 60 is 25 percent off, so the average is taken.
    if (average && std::abs(rate_value(*average) / rate_value(facts.rate) - 1.0) > 0.01)
        facts.rate = *average;
    // A stream that states no length is taken to be as long as the input, which leaves nothing to
    // pad.
    facts.seconds = stream_seconds(stream).value_or(total_s);
    return facts;
}

// The written file's video and audio stream lengths, in milliseconds.
std::pair<std::int64_t, std::int64_t> written_lengths(const fs::path& path) {
    const Json probe = probe_streams(
        path.string(), {"-show_entries", "stream=codec_type,duration:stream_tags=DURATION"});
    // -1 means no length found yet. It also lets the first stream of each kind that states a
    // length win over later ones.
    std::int64_t video_ms = -1;
    std::int64_t audio_ms = -1;
    for (const auto& stream : probe["streams"]) {
        const auto seconds = stream_seconds(stream);
        if (!seconds)
            continue;
        const auto ms = static_cast<std::int64_t>(std::llround(*seconds * 1000.0));
        if (stream.value("codec_type", "") == "video" && video_ms < 0)
            video_ms = ms;
        else if (stream.value("codec_type", "") == "audio" && audio_ms < 0)
            audio_ms = ms;
    }
    return {video_ms, audio_ms};
}

// Reports ffmpeg's -progress file as percent of the output's frames in steps of 5 percent,
// until stopped; finish() stops it after a run that wrote every frame.
class ProgressWatch {
  public:
    // The total is raised to at least 1 because watch() divides by it.
    ProgressWatch(fs::path file, std::int64_t total_frames, ProgressCallback progress)
        : file_(std::move(file)),
          total_(std::max<std::int64_t>(total_frames, 1)),
          progress_(std::move(progress)) {
        // Started in the constructor's body, when every member the thread uses has been
        // initialised. Without a callback there is no thread, and finish() reports nothing.
        if (progress_)
            thread_ = std::thread([this] { watch(); });
    }
    // When the run throws, finish() is skipped and the thread is joined here, without a 100% line.
    ~ProgressWatch() { stop(); }
    void finish() {
        stop();
        // stop() has joined the thread, so shown_ can be read here without a lock. The closing
        // line is left out if the thread already reported 100.
        if (progress_ && shown_ < 100)
            progress_(fmt::format("  Extended video: 100% ({} of {} frames)", total_, total_));
    }
    ProgressWatch(const ProgressWatch&) = delete;
    ProgressWatch& operator=(const ProgressWatch&) = delete;

  private:
    void stop() {
        done_ = true;
        // stop() runs twice after a finished run, from finish() and from the destructor; the
        // second time there is nothing to join.
        if (thread_.joinable())
            thread_.join();
    }

    // Polls the file and reads on from the byte where the last read ended. A line caught
    // half-written stays in pending until the rest of it arrives.
    void watch() {
        std::size_t offset = 0;
        std::string pending;
        while (!done_) {
            // done_ is only tested between rounds, so stop() can wait about a quarter of a second
            // for the join.
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            std::ifstream in(file_, std::ios::binary);
            // The thread may start before ffmpeg has created the file; it simply tries again in
            // the next round.
            if (!in)
                continue;
            in.seekg(static_cast<std::streamoff>(offset));
            std::string chunk((std::istreambuf_iterator<char>(in)), {});
            offset += chunk.size();
            pending += chunk;
            std::size_t line_end = 0;
            while ((line_end = pending.find('\n')) != std::string::npos) {
                const std::string line = pending.substr(0, line_end);
                pending.erase(0, line_end + 1);
                if (!line.starts_with("frame="))
                    continue;
                const auto frames = parse_integer_text(line.substr(6));
                if (!frames)
                    continue;
                // Integer division rounds down to a multiple of 5: 437 of 1000 frames is 43
                // percent, shown as 40. The cap holds the figure at 100 if ffmpeg writes more
                // frames than were reckoned.
                const int step =
                    static_cast<int>(std::min<std::int64_t>(100, *frames * 100 / total_)) / 5 * 5;
                // Only a rise is reported, so each step appears at most once, and 0% does not
                // appear since shown_ starts there.
                if (step > shown_) {
                    shown_ = step;
                    progress_(fmt::format("  Extended video: {}% ({} of {} frames)", step, *frames,
                                          total_));
                }
            }
        }
    }

    fs::path file_;
    std::int64_t total_;
    ProgressCallback progress_;
    std::atomic<bool> done_{false};
    int shown_ = 0;  // the watching thread's until it is joined
    std::thread thread_;
};

// The run's own extended soundtrack, or one made here from the input when none is given.
fs::path soundtrack_for(const std::string& input_path, const extended_timeline::Timeline& timeline,
                        const std::optional<fs::path>& given, const fs::path& folder) {
    if (given)
        return *given;
    // The track is made inside the folder, which must therefore last until the final ffmpeg run
    // has read it. No callback is passed, so its messages about each stop stay out of the log.
    const auto track = extended::extended_track(input_path, timeline, folder);
    if (!track)
        throw RuntimeFailure(fmt::format("{} has no sound to extend.", input_path));
    return track->wav;
}

}  // namespace

// Turns holds, which must be in time order, into whole repeated frames. The hold lengths are
// summed before rounding and each hold gets the growth of the rounded sum, so rounding errors do
// not pile up. At 25 frames a second three holds of 50 ms are 1.25 frames each: the rounded sums
// 1, 3 and 4 give 1, 2 and 1 copies, where rounding each hold alone would give 3 in all.
FramePlan frame_plan(const std::vector<captions::Hold>& holds, FrameRate rate,
                     std::int64_t last_start) {
    FramePlan plan;
    const std::int64_t per_second = 1000 * rate.den;  // milliseconds × num / this = frames
    std::int64_t held_ms = 0;
    std::int64_t inserted = 0;
    // The point is rounded up to a frame start: at 25 frames a second a hold at 1010 ms comes
    // before frame 26, which starts at 1040 ms, so frame 25 stays on screen.
    for (const auto& hold : holds) {
        // The first frame that starts at or after the hold's point.
        const std::int64_t next_frame =
            (std::max<std::int64_t>(hold.at_ms, 0) * rate.num + per_second - 1) / per_second;
        held_ms += std::max<std::int64_t>(hold.length_ms, 0);
        const std::int64_t inserted_by_now = (2 * held_ms * rate.num + per_second) /
                                             (2 * per_second);  // rounded to the nearest frame
        const std::int64_t copies = inserted_by_now - inserted;
        // A hold too short to earn a frame adds no copies now, but its time stays in held_ms and
        // counts towards the next one.
        if (copies > 0) {
            // With no frame left to start after the hold, the copies go to the tail. Otherwise the
            // insert's start counts output frames, because the loop filters are chained and each
            // sees the copies made before it: after 10 copies, input frame 100 is number 110.
            if (next_frame > last_start)
                plan.tail_copies += copies;
            else
                plan.inserts.push_back({next_frame + inserted, copies});
        }
        inserted = inserted_by_now;
    }
    return plan;
}

std::string picture_filter(const FramePlan& plan, FrameRate rate, std::int64_t pad_frames) {
    // fps has to come first: it sets the constant frame numbering in which the plan's starts are
    // counted.
    std::string graph = fmt::format("[0:v:0]fps={}/{}", rate.num, rate.den);
    for (const auto& insert : plan.inserts)
        graph += fmt::format(",loop=loop={}:size=1:start={}", insert.copies, insert.start);
    // The padding is negative when the picture outlasts the sound. It then counts as zero, so that
    // it does not eat into the tail's copies.
    const std::int64_t tail = plan.tail_copies + std::max<std::int64_t>(pad_frames, 0);
    if (tail > 0)
        graph += fmt::format(",tpad=stop_mode=clone:stop={}", tail);
    // Times are worked out afresh from the frame number, which spaces originals and copies evenly:
    // at 25/1, frame 50 lands at 2 s.
    graph += fmt::format(",setpts=N*{}/({}*TB),format=yuv420p[v]", rate.den, rate.num);
    return graph;
}

std::vector<std::string> codec_arguments(const std::string& extension) {
    const std::string ext = ascii_lower(extension);
    // With -b:v 0, VP9 is steered by the -crf quality alone, without a target bitrate.
    if (ext == ".webm") {
        return {"-c:v",    "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8",
                "-row-mt", "1",          "-b:v",      "0",        "-crf",      "32",
                "-c:a",    "libopus",    "-b:a",      "192k"};
    }
    // MP3 is the sound AVI players expect.
    if (ext == ".avi")
        return {"-c:v", "libx264", "-preset", "fast", "-c:a", "libmp3lame", "-b:a", "192k"};
    // Every other extension, an empty one included, gets H.264 with AAC.
    return {"-c:v", "libx264", "-preset", "fast", "-c:a", "aac", "-b:a", "192k"};
}

void assemble_extended_video(const std::string& input_path, const std::vector<mixer::Clip>& clips,
                             const fs::path& output_path, const ProgressCallback& progress) {
    // The timeline points into clips, which outlive this call's use of it.
    const auto timeline =
        extended_timeline::make_timeline(clips, media_tools::probe_video(input_path).duration_ms);
    assemble_extended_video(input_path, timeline, output_path, progress);
}

namespace {

// The sound's filter: the extended soundtrack padded or cut to the timeline's length.
std::string sound_filter(std::int64_t expected_ms) {
    // At most one of the two filters acts: apad lengthens a sound that is too short, atrim cuts
    // one that is too long. 12345 ms is written as 12.345 in both.
    const double expected_s = static_cast<double>(expected_ms) / 1000.0;
    return fmt::format("apad=whole_dur={:.3f},atrim=end={:.3f}", expected_s, expected_s);
}

// Where the picture cannot be copied whatever the input: nothing when it can be tried.
std::optional<std::string> output_refusal(const fs::path& output_path) {
    // Each reason completes the log line "the picture is re-encoded whole because ...", so it
    // starts in lower case and has no full stop.
    const std::string ext = ascii_lower(output_path.extension().string());
    if (ext == ".webm")
        return std::string("a WebM video is written in VP9");
    if (ext == ".avi")
        return std::string("an AVI video is written in one pass");
    if (!config::EXTENDED_VIDEO_COPY_PICTURE)
        return std::string("the setting EXTENDED_VIDEO_COPY_PICTURE is off");
    return std::nullopt;
}

// The holds as repeats of input frames, the same frames as the loop filter repeats: the one
// before the frame an insert starts at (the first frame at a hold's start), and the last frame
// for the tail and the padding.
std::vector<picture_copy::Repeat> repeats_of(const FramePlan& plan, std::int64_t last_frame,
                                             std::int64_t pad_frames) {
    std::vector<picture_copy::Repeat> repeats;
    std::int64_t inserted = 0;
    for (const auto& insert : plan.inserts) {
        // Taking off the copies made so far turns the output position back into an input frame,
        // and one less is the frame on screen during the hold: start 110 after 10 copies repeats
        // frame 99. A start of 0 has no frame before it and repeats frame 0.
        repeats.push_back({std::max<std::int64_t>(insert.start - inserted - 1, 0), insert.copies});
        inserted += insert.copies;
    }
    const std::int64_t tail = plan.tail_copies + std::max<std::int64_t>(pad_frames, 0);
    if (tail > 0)
        repeats.push_back({last_frame, tail});
    return repeats;
}

// What both paths need to know about one run. assemble_extended_video fills it by position, so a
// change in the order of the fields has to be made there too.
struct Assembly {
    std::string input_path;
    fs::path output_path;
    fs::path sound;  // the extended soundtrack's WAV
    fs::path folder;
    std::int64_t input_ms = 0;     // the input's length
    std::int64_t expected_ms = 0;  // the extended timeline's
    ProgressCallback progress;
    subprocess_tracker::RunGroup* group = nullptr;
};

// The length check of the written file: within one frame at `fps`.
void check_lengths(const Assembly& job, double fps, const subprocess_tracker::RunResult& result,
                   const std::vector<std::string>& command) {
    auto [video_ms, audio_ms] = written_lengths(job.output_path);
    // AVI states a compressed sound track's length from its index, a quarter second off
    // on a 15 s file; the sound was cut to length in the same graph, so the picture is
    // what is checked there.
    if (ascii_lower(job.output_path.extension().string()) == ".avi")
        audio_ms = job.expected_ms;
    // Within one frame, and never finer than one packet of compressed sound (about 21 ms).
    const auto tolerance =
        std::max<std::int64_t>(25, static_cast<std::int64_t>(std::ceil(1000.0 / fps)));
    // At 25 frames a second the tolerance is 40 ms; at 60 a frame is only 17 ms and the floor of
    // 25 applies. A missing stream arrives as -1 and fails for any video longer than the
    // tolerance.
    if (std::llabs(video_ms - job.expected_ms) > tolerance ||
        std::llabs(audio_ms - job.expected_ms) > tolerance) {
        // The exit code is given as 0 because ffmpeg itself reported no failure; its command and
        // output go along to show what it did.
        throw ProcessFailure(
            fmt::format("The extended video came out {}ms long in picture and {}ms in sound, "
                        "where the input and its holds make {}ms (tolerance {}ms).",
                        video_ms, audio_ms, job.expected_ms, tolerance),
            0, command, result.stdout_text.value_or(""), result.stderr_text.value_or(""));
    }
}

// The time-out is worked out from media_ms. Callers pass the extended length, since that is how
// much media the run writes.
subprocess_tracker::RunResult run_ffmpeg(const std::vector<std::string>& command,
                                         std::int64_t media_ms,
                                         subprocess_tracker::RunGroup* group) {
    auto options = subprocess_tracker::checked_capture(
        media_tools::media_timeout(static_cast<double>(media_ms)));
    options.group = group;
    return subprocess_tracker::run_tracked(command, options);
}

// The common start of the commands below. ffmpeg applies an option to the next file named, so
// callers append the inputs first, then the output's options, then the output path.
std::vector<std::string> ffmpeg_command() {
    std::vector<std::string> command = {media_tools::get_ffmpeg().string()};
    command.insert(command.end(), media_tools::GUARD_USER_INPUT.begin(),
                   media_tools::GUARD_USER_INPUT.end());
    command.push_back("-nostats");
    return command;
}

// The one pass: every frame decoded and encoded again, the holds repeated in the filter graph.
void encode_whole(const Assembly& job, const std::vector<captions::Hold>& holds) {
    const double input_s = static_cast<double>(job.input_ms) / 1000.0;
    const PictureFacts picture = picture_facts(job.input_path, input_s);
    const double fps = rate_value(picture.rate);
    // Counted at the rate the fps filter delivers, so it matches the plan's numbering: 10.4 s at
    // 25 frames a second is 260 frames, the last of them number 259.
    const auto input_frames = static_cast<std::int64_t>(std::llround(picture.seconds * fps));
    const FramePlan frames = frame_plan(holds, picture.rate, input_frames - 1);
    // A picture that ends before the sound is held on its last frame until the sound ends.
    const auto pad_frames =
        static_cast<std::int64_t>(std::llround((input_s - picture.seconds) * fps));
    // The count that ProgressWatch measures against: input frames, padding, tail and inserts. 1500
    // frames with 10 of padding and 75 inserted make 1585.
    std::int64_t output_frames = input_frames + std::max<std::int64_t>(pad_frames, 0);
    output_frames += frames.tail_copies;
    for (const auto& insert : frames.inserts)
        output_frames += insert.copies;

    // The graph goes into a file, so the command line stays the same length however many holds
    // there are.
    const fs::path graph_file = job.folder / "filter_graph.txt";
    {
        std::ofstream out(graph_file, std::ios::binary);
        out << picture_filter(frames, picture.rate, pad_frames) << ";\n"
            << "[1:a:0]" << sound_filter(job.expected_ms) << "[a]";
        // Flushed and checked here, so a failed write is reported as such and ffmpeg does not meet
        // half a graph. The scope then closes the file before ffmpeg opens it.
        if (!out.flush())
            throw FileSystemError(fmt::format("Cannot write {}", graph_file.string()));
    }
    const fs::path progress_file = job.folder / "progress.txt";
    std::vector<std::string> command = ffmpeg_command();
    // The order of the two inputs matters: the graph's [0:v:0] is the original's picture and its
    // [1:a:0] the extended sound.
    command.insert(command.end(),
                   {"-progress", "file:" + progress_file.string(), "-i",
                    media_tools::media_url(job.input_path), "-i", media_tools::media_url(job.sound),
                    "-filter_complex_script", graph_file.string(), "-map", "[v]", "-map", "[a]",
                    "-r", fmt::format("{}/{}", picture.rate.num, picture.rate.den)});
    const auto codecs = codec_arguments(job.output_path.extension().string());
    command.insert(command.end(), codecs.begin(), codecs.end());
    command.insert(command.end(), {"-ar", std::to_string(config::TTS_SAMPLE_RATE), "-ac", "2",
                                   "-map_metadata", "-1", "-y", job.output_path.string()});
    subprocess_tracker::RunResult result;
    {
        ProgressWatch watch(progress_file, output_frames, job.progress);
        result = run_ffmpeg(command, job.expected_ms, job.group);
        // Reached only when the run did not throw, so 100% is not claimed for a failed one.
        watch.finish();
    }
    check_lengths(job, fps, result, command);
}

// The extended soundtrack in AAC, made on a thread of its own while the picture is written:
// the machines have two cores and the picture's work is mostly one. Stopped when it is left
// unfinished, or when the run is.
subprocess_tracker::BackgroundWork encode_sound_beside(const Assembly& job,
                                                       const fs::path& destination) {
    std::vector<std::string> command = ffmpeg_command();
    command.insert(
        command.end(),
        {"-i", media_tools::media_url(job.sound), "-vn", "-af", sound_filter(job.expected_ms),
         "-c:a", "aac", "-b:a", "192k", "-ar", std::to_string(config::TTS_SAMPLE_RATE), "-ac", "2",
         "-map_metadata", "-1", "-y", media_tools::media_url(destination)});
    // Copied out so that the work on the other thread owns its command and length and keeps no
    // reference to job.
    const std::int64_t media_ms = job.expected_ms;
    return subprocess_tracker::BackgroundWork(
        [command = std::move(command), media_ms](subprocess_tracker::RunGroup* group) {
            // The run joins the group that the background work hands in. The job's own group
            // reaches it through the StopCheck instead.
            run_ffmpeg(command, media_ms, group);
        },
        subprocess_tracker::StopCheck(job.group));
}

// The picture copied where it runs on and encoded again only around its holds, then joined
// with the extended sound without encoding either again.
void copy_picture(const Assembly& job, const picture_copy::Survey& survey,
                  const picture_copy::CopyPlan& plan) {
    const fs::path picture = job.folder / "picture.mp4";
    const fs::path sound = job.folder / "sound.m4a";
    // Started before the picture, which is written on this thread meanwhile.
    auto sound_encode = encode_sound_beside(job, sound);
    const subprocess_tracker::StopCheck stop(job.group);
    // An exception here skips the wait and destroys sound_encode on the way out. If it is
    // CopyNotSafe, the caller goes on to the whole encode.
    const auto written = picture_copy::write_picture(
        job.input_path, survey, plan, picture, job.progress, [&stop] { return stop.requested(); });
    // The join below reads the sound file, so it must be complete by now.
    sound_encode.wait();
    std::vector<std::string> command = ffmpeg_command();
    command.insert(command.end(),
                   {"-i", media_tools::media_url(picture), "-i", media_tools::media_url(sound),
                    "-map", "0:v:0", "-map", "1:a:0", "-c", "copy"});
    const std::string ext = ascii_lower(job.output_path.extension().string());
    // The flag belongs to the MP4 family of containers and moves the index to the front; Matroska
    // is written without it.
    if (ext != ".mkv")
        command.insert(command.end(), {"-movflags", "+faststart"});  // playable while it loads
    command.insert(command.end(), {"-map_metadata", "-1", "-y", job.output_path.string()});
    const auto result = run_ffmpeg(command, job.expected_ms, job.group);
    // The share is divided by at least 1, so a result of no frames prints 0% instead of dividing
    // by zero.
    report(job.progress,
           fmt::format("  Extended video picture: {} of {} frames copied as they were coded "
                       "({:.0f}%); {} frozen frames shown by reference to the frame before them",
                       written.copied, written.frames,
                       100.0 * static_cast<double>(written.copied) /
                           static_cast<double>(std::max<std::int64_t>(written.frames, 1)),
                       written.repeated_by_reference));
    check_lengths(job, static_cast<double>(survey.rate_num) / static_cast<double>(survey.rate_den),
                  result, command);
}

// Whether, and how, the picture is copied: decided before any work from the output's kind
// and one reading of the input's packets.
struct CopyDecision {
    // Why the picture cannot be copied; empty when it can. While it is set, survey and plan may be
    // unfilled and must not be used.
    std::optional<std::string> refusal;
    picture_copy::Survey survey;
    picture_copy::CopyPlan plan;
};

// Goes from the cheapest question to the dearest: the output's kind, then the input's packets,
// then the plan. The first refusal ends it, and its text ends up in the log.
CopyDecision decide_copy(const Assembly& job, const std::vector<captions::Hold>& holds) {
    const double input_s = static_cast<double>(job.input_ms) / 1000.0;
    CopyDecision decision;
    decision.refusal = output_refusal(job.output_path);
    if (decision.refusal)
        return decision;
    // A read of every packet, without decoding: seconds for an hour of meeting.
    report(job.progress, "Extended video: finding the input's key frames...");
    decision.survey = picture_copy::survey_input(job.input_path);
    if (decision.survey.refusal) {
        decision.refusal = decision.survey.refusal;
        return decision;
    }
    const picture_copy::Survey& survey = decision.survey;
    const FrameRate rate{survey.rate_num, survey.rate_den};
    const double fps = rate_value(rate);
    // The length follows from the surveyed frames here, where encode_whole goes by the stream's
    // stated duration.
    const double picture_s = static_cast<double>(survey.frames) / fps;
    // An input of 60 s with 1490 frames at 25 a second has 59.6 s of picture, so its last frame is
    // repeated 10 times.
    const auto pad_frames = static_cast<std::int64_t>(std::llround((input_s - picture_s) * fps));
    const FramePlan frames = frame_plan(holds, rate, survey.frames - 1);
    decision.plan =
        picture_copy::plan_copy(survey, repeats_of(frames, survey.frames - 1, pad_frames));
    // The plan can refuse as well; with no refusal this stays empty and the copy goes ahead.
    decision.refusal = decision.plan.refusal;
    return decision;
}

}  // namespace

void assemble_extended_video(const std::string& input_path,
                             const extended_timeline::Timeline& timeline,
                             const fs::path& output_path, const ProgressCallback& progress,
                             const std::optional<fs::path>& extended_audio,
                             subprocess_tracker::RunGroup* group) {
    for (const auto& stop : timeline.stops) {
        const double at_s = static_cast<double>(stop.at_ms) / 1000.0;
        if (stop.ducked) {
            report(progress, fmt::format("  Ducked audio + description at {:.1f}s", at_s));
        } else {
            report(progress, fmt::format("  Freeze-frame at {:.1f}s ({}ms)", at_s,
                                         stop.clip->second.duration_ms));
        }
    }
    const auto holds = timeline.holds();
    workspace::ScopedWorkspace folder;
    // The soundtrack is made while this is being filled, before the try block: if that fails,
    // nothing at the output path has been touched.
    const Assembly job{input_path,
                       output_path,
                       soundtrack_for(input_path, timeline, extended_audio, folder.path()),
                       folder.path(),
                       timeline.input_ms,
                       timeline.extended_ms(),
                       progress,
                       group};
    std::error_code error;
    // Asked before either path writes, since afterwards an old file and a new one look alike. The
    // link itself is examined, not its target, so a dangling link also counts as existing.
    const bool existed = fs::exists(fs::symlink_status(output_path, error));
    try {
        CopyDecision decision = decide_copy(job, holds);
        if (!decision.refusal) {
            // Only CopyNotSafe turns into a refusal; other failures, a stopped run among them, go
            // on to the outer handler and do not start a second encode.
            try {
                copy_picture(job, decision.survey, decision.plan);
            } catch (const picture_copy::CopyNotSafe& e) {
                decision.refusal = e.what();
            }
        }
        // Tested anew rather than in an else, because the copy may have set the refusal just now.
        if (decision.refusal) {
            report(progress, fmt::format("Extended video: the picture is re-encoded whole "
                                         "because {}.",
                                         *decision.refusal));
            encode_whole(job, holds);
        }
    } catch (...) {
        // The form of remove that takes an error code does not throw, so a failed removal cannot
        // replace the exception passed on below.
        if (!existed)
            fs::remove(output_path, error);  // a half-written video is of no use to anyone
        throw;
    }
}

}  // namespace elvora::extended_video
