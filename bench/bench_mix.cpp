// The standard mix on a long soundtrack (default two hours of stereo 48 kHz noise under a still
// picture) with many spoken clips (default 300, cycling through 12 real Festival clips):
//  - the streamed mix after decoding (the decoded WAV read block by block, the clips mixed in
//    and the blocks written to a WAV file, as `mix_standard_track` does), against the same
//    overlays with their level matching done by Debian's python3-pydub (bench/reference_mix.py)
//    on the same decoded WAV, in the same run; each side in a child process of its own so that
//    its peak memory is its own;
//  - the peak memory of the whole `mix_standard_track` (decode to a file, then mix in blocks)
//    against the size of one decoded track: it stays flat however long the track;
//  - `mix_standard` end to end against the floor of one bare ffmpeg run that decodes the
//    soundtrack and one that copies the picture and encodes that WAV.
// Each of pydub's overlays copies the whole track, so its time grows with the clips one for one;
// by default it overlays the first 30 clips and its time for all of them is that times
// clips/30, printed as such. Give a reference count equal to the clips to run it on all.
// Usage: bench_mix [minutes] [clips] [reference clips]
//        (the reference needs /usr/bin/python3 with python3-pydub)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_support.hpp"
#include "core/config.hpp"
#include "core/text.hpp"
#include "render/audio_stream.hpp"
#include "render/audio_track.hpp"
#include "render/mixer.hpp"
#include "speech/speech_synthesizer.hpp"
#include "speech/tts.hpp"
#include "system/media_tools.hpp"

namespace {

namespace fs = std::filesystem;
using elvora::bench::Clock;
using elvora::bench::seconds_since;
using Json = nlohmann::ordered_json;
using namespace elvora;

long peak_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

std::vector<mixer::Clip> read_clips(const fs::path& path) {
    std::ifstream in(path);
    const Json all = Json::parse(in);
    std::vector<mixer::Clip> clips;
    for (const auto& item : all) {
        tts::TTSResult spoken;
        spoken.wav_path = item["wav_path"].get<std::string>();
        spoken.duration_ms = item["duration_ms"].get<std::int64_t>();
        spoken.description_text = item["entry"]["standard_description"].get<std::string>();
        clips.emplace_back(orchestrator::describe(item["entry"]), spoken);
    }
    return clips;
}

// Child: `overlay WAV CLIPS` times the streamed mix of the decoded WAV into a WAV file;
// `track INPUT CLIPS MS` runs the whole mix_standard_track. Prints "seconds peak_kib
// track_bytes".
int child(int argc, char** argv) {
    const std::string what = argv[2];
    const auto clips = read_clips(argv[4]);
    if (what == "overlay" && argc == 5) {
        const fs::path mixed = fs::path(argv[3]).parent_path() / "streamed_mix.wav";
        const auto start = Clock::now();
        {
            audio::WavFileSource original(argv[3]);
            audio::WavFileSink sink(mixed, original.format());
            mixer::overlay_clips_streamed(original, mixer::plan_standard_placements(clips), sink,
                                          std::nullopt);
            sink.finish();
        }
        std::printf("%.3f %ld %ju\n", seconds_since(start), peak_kib(), fs::file_size(mixed));
        fs::remove(mixed);
        return 0;
    }
    if (what == "track" && argc == 6) {
        const fs::path folder = fs::path(argv[4]).parent_path() / "track";
        fs::create_directories(folder);
        const auto start = Clock::now();
        const auto mixed =
            mixer::mix_standard_track(argv[3], clips, folder, nullptr, std::stoll(argv[5]));
        std::printf("%.3f %ld %ju\n", seconds_since(start), peak_kib(), fs::file_size(*mixed));
        fs::remove_all(folder);
        return 0;
    }
    std::fprintf(stderr, "bench_mix: unknown child mode\n");
    return 2;
}

struct ChildFigures {
    double seconds = 0;
    double peak_mib = 0;
    double track_mib = 0;
};

ChildFigures run_child(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {fs::read_symlink("/proc/self/exe").string(), "--child"});
    std::istringstream out(bench::run_checked(arguments));
    double seconds = 0;
    long kib = 0;
    std::size_t bytes = 0;
    out >> seconds >> kib >> bytes;
    return {seconds, static_cast<double>(kib) / 1024.0, static_cast<double>(bytes) / 1048576.0};
}

// Twelve real clips, reused in turn by the entries spread evenly over the soundtrack.
fs::path make_clips(const fs::path& dir, int minutes, int count) {
    const char* const texts[] = {"Slide titled Capital budget, twenty twenty-six.",
                                 "Council member Ruiz speaks at the podium.",
                                 "The vote board shows the motion passed five to two.",
                                 "A chart of park spending by district, rising each year.",
                                 "Agenda item four: public hearing on the zoning map.",
                                 "Name banner: Dana Whitfield, city planner.",
                                 "A map of the north district between Elm Street and Third Avenue.",
                                 "Slide with three bullet points on street repairs.",
                                 "The clerk reads the roll call.",
                                 "A bar chart comparing water rates in five cities.",
                                 "Photo of the new library entrance.",
                                 "Slide titled Questions, with the council's email address."};
    std::vector<tts::TTSResult> spoken;
    {
        tts::KeptSynthesizer keep;
        for (std::size_t i = 0; i < std::size(texts); ++i)
            spoken.push_back(tts::synthesize(texts[i], dir, "clip_" + std::to_string(i) + ".wav"));
    }
    Json all = Json::array();
    const std::int64_t spacing = std::int64_t{minutes} * 60000 / count;
    for (int i = 0; i < count; ++i) {
        const auto& clip = spoken[static_cast<std::size_t>(i) % spoken.size()];
        const std::int64_t gap_start = i * spacing + 1000;
        Json entry = {{"timestamp_ms", gap_start + 500},
                      {"gap_start_ms", gap_start},
                      {"gap_end_ms", gap_start + clip.duration_ms + 2000},
                      {"standard_description", clip.description_text}};
        all.push_back(
            {{"entry", entry}, {"wav_path", clip.wav_path}, {"duration_ms", clip.duration_ms}});
    }
    const fs::path path = dir / "clips.json";
    std::ofstream(path) << all.dump();
    return path;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--child")
        return child(argc, argv);
    const int minutes = argc > 1 ? std::atoi(argv[1]) : 120;
    const int count = argc > 2 ? std::atoi(argv[2]) : 300;
    const int reference_count = std::min(count, argc > 3 ? std::atoi(argv[3]) : 30);
    if (minutes <= 0 || count <= 0 || reference_count <= 0) {
        std::fprintf(stderr, "Usage: bench_mix [minutes] [clips] [reference clips]\n");
        return 2;
    }
    const fs::path dir = bench::make_bench_folder();
    std::setvbuf(stdout, nullptr, _IONBF, 0);  // each figure as soon as it is known
    const std::string ffmpeg = media_tools::get_ffmpeg().string();
    const std::int64_t duration_ms = std::int64_t{minutes} * 60000;

    const fs::path input = dir / "meeting.mp4";
    std::fprintf(stderr, "Generating %d minutes of stereo 48 kHz sound under a still picture...\n",
                 minutes);
    const std::string seconds = std::to_string(minutes * 60);
    bench::run_checked({ffmpeg,
                        "-nostdin",
                        "-v",
                        "error",
                        "-f",
                        "lavfi",
                        "-i",
                        "color=c=gray:s=640x360:r=1:d=" + seconds,
                        "-f",
                        "lavfi",
                        "-i",
                        "anoisesrc=color=pink:amplitude=0.2:sample_rate=48000:d=" + seconds +
                            ",aformat=channel_layouts=stereo",
                        "-c:v",
                        "libx264",
                        "-preset",
                        "ultrafast",
                        "-tune",
                        "stillimage",
                        "-c:a",
                        "aac",
                        "-b:a",
                        "128k",
                        "-shortest",
                        input.string()});
    std::fprintf(stderr, "Speaking the clips...\n");
    const fs::path clips_json = make_clips(dir, minutes, count);
    const auto clips = read_clips(clips_json);

    // The floor: decode the soundtrack, then copy the picture beside that WAV.
    const fs::path floor_wav = dir / "floor.wav";
    auto start = Clock::now();
    bench::run_checked({ffmpeg, "-nostdin", "-v", "error", "-i", input.string(), "-vn", "-acodec",
                        "pcm_s16le", "-ar", "48000", "-y", floor_wav.string()});
    const double decode_s = seconds_since(start);
    start = Clock::now();
    bench::run_checked({ffmpeg, "-nostdin", "-v", "error", "-i", input.string(), "-i",
                        floor_wav.string(), "-c:v", "copy", "-map", "0:v:0", "-map", "1:a:0", "-y",
                        (dir / "floor.mp4").string()});
    const double encode_s = seconds_since(start);
    fs::remove(dir / "floor.mp4");

    std::fprintf(stderr, "Mixing in blocks...\n");
    const auto overlay = run_child({"overlay", floor_wav.string(), clips_json.string()});
    const auto whole =
        run_child({"track", input.string(), clips_json.string(), std::to_string(duration_ms)});

    std::printf("soundtrack:              %d min, %.0f MiB decoded, %d clips\n", minutes,
                whole.track_mib, count);
    std::printf("streamed mix:            %8.2f s after decoding, peak %.0f MiB\n", overlay.seconds,
                overlay.peak_mib);
    std::printf(
        "mix_standard_track:      %8.2f s with decoding, peak %.0f MiB = %.2f tracks "
        "(flat: no track is held)\n",
        whole.seconds, whole.peak_mib, whole.peak_mib / whole.track_mib);

    std::fprintf(stderr, "Writing the standard video...\n");
    start = Clock::now();
    mixer::mix_standard(input.string(), clips, dir / "meeting_standard.mp4", duration_ms);
    const double standard_s = seconds_since(start);
    std::printf("floor (decode + encode): %8.2f s = %.2f + %.2f\n", decode_s + encode_s, decode_s,
                encode_s);
    std::printf("mix_standard:            %8.2f s = %.2fx the floor (target <= 1.2)\n", standard_s,
                standard_s / (decode_s + encode_s));
    std::fprintf(stderr, "Mixing with pydub...\n");
    try {
        std::istringstream out(bench::run_checked(
            {"/usr/bin/python3", std::string(ELVORA_SOURCE_DIR) + "/bench/reference_mix.py",
             floor_wav.string(), clips_json.string(), format_real(config::DESCRIPTION_VOLUME_RATIO),
             std::to_string(config::PLACEMENT_BUFFER_MS), std::to_string(reference_count)}));
        double read_s = 0, mix_s = 0, peak_mib = 0;
        int mixed = 0;
        out >> read_s >> mix_s >> peak_mib >> mixed;
        const double all_s = mix_s * count / std::max(1, mixed);
        std::printf(
            "pydub reference:         %8.2f s for %d clips after decoding (%.2f s "
            "reading), peak %.0f MiB = %.2f tracks\n",
            mix_s, mixed, read_s, peak_mib, peak_mib / whole.track_mib);
        if (mixed != count) {
            std::printf("pydub for all %d clips: %8.2f s (%.2f s a clip, times %d)\n", count, all_s,
                        mix_s / mixed, count);
        }
        std::printf("mix speed-up:            %8.1fx (target >= 20)\n", all_s / overlay.seconds);
    } catch (const std::exception& e) {
        std::printf("pydub reference:         not available (%s)\n", e.what());
    }

    fs::remove_all(dir);
    return 0;
}
