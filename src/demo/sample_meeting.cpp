/*
 * Draws still pictures with ffmpeg and joins them with synthesized remarks into one MP4. Slides
 * and speaker shots are built as a chain of filters in a TextLayer, whose texts go into files in a
 * temporary folder, and write_still() renders that chain to one JPEG. make_sample_meeting() then
 * walks the scenes with a running clock, which gives both how long each picture stays and when
 * each remark starts, so sound and picture share one timeline. Slide files are named by their
 * place in sample_slides() and the scenes refer to those names, so the two lists must change
 * together.
 */
#include "demo/sample_meeting.hpp"

#include <fstream>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "speech/tts.hpp"
#include "system/media_tools.hpp"
#include "system/safe_output.hpp"
#include "system/subprocess_tracker.hpp"
#include "system/temporary_folder.hpp"

namespace elvora::demo {

namespace fs = std::filesystem;

namespace {

// Margins, boxes and the banner below are placed in fixed pixels for this frame size, so another
// size needs new positions too.
constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr double kRenderTimeoutSeconds = 60;
const fs::path kFontFolder = "/usr/share/fonts/truetype/dejavu";

// Checks the font before ffmpeg runs, so a missing one ends in an InputError that says how to
// install it. With the error_code overload, a path that cannot be examined counts as missing.
fs::path font_file(Font font) {
    const char* name = "DejaVuSans.ttf";
    switch (font) {
        case Font::Sans:
            name = "DejaVuSans.ttf";
            break;
        case Font::SansBold:
            name = "DejaVuSans-Bold.ttf";
            break;
        case Font::Serif:
            name = "DejaVuSerif.ttf";
            break;
        case Font::SerifBold:
            name = "DejaVuSerif-Bold.ttf";
            break;
        case Font::Mono:
            name = "DejaVuSansMono.ttf";
            break;
    }
    const fs::path path = kFontFolder / name;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        throw InputError(
            fmt::format("The font {} is missing: install the fonts-dejavu-core package (bash "
                        "scripts/install-deps.sh does).",
                        path.string()));
    }
    return path;
}

// A value inside a filter graph: escaped once for the option, once more for the graph, so
// that no character of a path can end the option or start another filter.
std::string graph_value(const std::string& value) {
    auto escape = [](const std::string& text, const std::string& specials) {
        std::string out;
        for (char c : text) {
            if (specials.find(c) != std::string::npos)
                out += '\\';
            out += c;
        }
        return out;
    };
    // The inner call serves the option, the outer one the graph, which also doubles the
    // backslashes the inner one added. The value a:b becomes a\:b and then a\\:b.
    return escape(escape(value, "\\':"), "\\'[],;");
}

// Draws text from a file (never from the graph itself, which would have to quote it).
class TextLayer {
  public:
    explicit TextLayer(fs::path folder) : folder_(std::move(folder)) {}

    // x and y are strings because ffmpeg evaluates them as expressions: "h-55" is 665 on a frame
    // 720 pixels high. Empty text adds no filter and uses up no file number.
    void add(const std::string& text, Font font, int size, const std::string& colour,
             const std::string& x, const std::string& y) {
        if (text.empty())
            return;
        const fs::path file = folder_ / fmt::format("text_{}.txt", count_++);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before ffmpeg comes to read it.
        std::ofstream(file) << text;
        filters_.push_back(fmt::format(
            "drawtext=fontfile={}:textfile={}:fontsize={}:"
            "fontcolor={}:x={}:y={}",
            graph_value(font_file(font).string()), graph_value(file.string()), size, colour, x, y));
    }
    void add_raw(std::string filter) { filters_.push_back(std::move(filter)); }

    // Filters run in the order they were added, so a later one paints over an earlier one. With
    // none, ffmpeg's "null" filter passes the picture through unchanged, since -vf needs a filter.
    std::string graph() const {
        std::string out;
        for (const auto& filter : filters_)
            out += (out.empty() ? "" : ",") + filter;
        return out.empty() ? "null" : out;
    }

  private:
    fs::path folder_;
    int count_ = 0;
    std::vector<std::string> filters_;
};

// The source is a lavfi description, not a file, and one frame of it is kept. The layer's text
// files are read only now, so the folder they lie in must still exist during this call.
void write_still(const std::string& source, const TextLayer& layer, const fs::path& jpeg_path) {
    subprocess_tracker::run_tracked(
        {media_tools::get_ffmpeg().string(), "-y", "-v", "error", "-f", "lavfi", "-i", source,
         "-vf", layer.graph(), "-frames:v", "1", "-q:v", "2", jpeg_path.string()},
        subprocess_tracker::checked_capture(kRenderTimeoutSeconds));
}

}  // namespace

void render_slide(const Slide& slide, const fs::path& jpeg_path) {
    TemporaryFolder work("elvora-slide");
    TextLayer layer(work.path());
    const std::string ground = slide.dark ? "0x1d2b3a" : "0xf4f1ea";
    const std::string ink = slide.dark ? "0xf2f2f2" : "0x1a1a1a";
    const std::string accent = slide.dark ? "0x8fc1e3" : "0x1f4e79";
    layer.add(slide.title, slide.title_font, slide.title_size, accent, "80", "70");
    // The first line starts below the title by twice its size: a title of 64 gives 70 + 128 = 198.
    int y = 70 + slide.title_size * 2;
    for (const auto& line : slide.lines) {
        layer.add(line, slide.body_font, slide.body_size, ink, "100", std::to_string(y));
        // Line spacing is 1.7 times the text size in whole pixels: size 36 gives 612 / 10 = 61, so
        // lines start at 198, 259, 320 and so on. Nothing wraps or stops at the footer, so long
        // lists or lines need a smaller body_size.
        y += slide.body_size * 17 / 10;
    }
    if (!slide.footer.empty())
        layer.add(slide.footer, Font::Sans, 22, ink, "80", "h-55");
    if (slide.number > 0)
        layer.add(std::to_string(slide.number), Font::Sans, 22, ink, "w-110", "h-55");
    write_still(fmt::format("color=c={}:s={}x{}:d=1", ground, kWidth, kHeight), layer, jpeg_path);
}

void render_speaker_shot(const SpeakerShot& shot, const fs::path& jpeg_path) {
    TemporaryFolder work("elvora-shot");
    TextLayer layer(work.path());
    // A room out of focus behind a figure at a lectern: soft blobs of colour (a tiny noise
    // image enlarged), shapes that let them show through, and the grain of a camera.
    layer.add_raw("noise=alls=50:allf=u");
    // The source is 32x18, so each noisy pixel grows 40 times in both directions, and bicubic
    // scaling blends neighbours into soft blobs.
    layer.add_raw(fmt::format("scale={}:{}:flags=bicubic", kWidth, kHeight));
    // The boxes are stacked from back to front: head, body, then the lectern, which covers the
    // body from y=460 down. Their opacity of 0.7 to 0.75 lets the blurred room show through.
    layer.add_raw("drawbox=x=560:y=150:w=160:h=190:color=0xc89f7c@0.7:t=fill");
    layer.add_raw("drawbox=x=470:y=330:w=340:h=390:color=0x2e3b55@0.75:t=fill");
    layer.add_raw("drawbox=x=420:y=460:w=440:h=260:color=0x6b4e2e@0.75:t=fill");
    // This second noise comes after the enlargement, so its grain stays one pixel fine.
    layer.add_raw("noise=alls=8:allf=u");
    // The banner: a dark band across the lower third with the name above the role; a shot
    // without a name has none.
    if (!shot.name.empty()) {
        // The band spans y=540 to 670 and must be added before the two texts, or it would cover
        // them. An empty role leaves the name alone on the band, as add() skips empty text.
        layer.add_raw("drawbox=x=60:y=540:w=760:h=130:color=0x0b2545@0.92:t=fill");
        layer.add(shot.name, Font::SansBold, 44, "white", "90", "556");
        layer.add(shot.role, Font::Sans, 30, "0xdde6f0", "90", "614");
    }
    write_still("color=c=0x7a6a58:s=32x18:d=1", layer, jpeg_path);
}

// A slide's number is its place in the returned list, except on the title slide, which keeps 0 and
// an empty footer and so shows neither.
std::vector<Slide> sample_slides() {
    const std::string footer = "City of Riverton | Regular Council Meeting";
    Slide title;
    title.title = "Riverton City Council";
    title.lines = {"Regular Meeting", "March 3, 2027", "Council Chambers, City Hall"};
    title.title_font = Font::SerifBold;
    title.body_font = Font::Serif;
    title.title_size = 72;
    title.body_size = 40;

    Slide agenda;
    agenda.title = "Agenda";
    agenda.lines = {"1. Call to order and roll call", "2. Public comment",
                    "3. Minutes of February 17", "4. Elm Street sidewalk contract",
                    "5. Adjournment"};
    agenda.footer = footer;
    agenda.number = 2;
    agenda.dark = true;

    Slide motion;
    motion.title = "Motion 2027-14";
    motion.lines = {"Approve the contract for the Elm Street sidewalk repair",
                    "Contractor: Northside Paving", "Amount: $184,500",
                    "Moved by Council Member Chen", "Seconded by Council Member Okafor"};
    motion.footer = footer;
    motion.number = 3;
    motion.body_size = 32;

    Slide vote;
    vote.title = "Vote Result: Motion Carried";
    vote.lines = {"Yes: 5", "No: 1", "Absent: 1",
                  "Mayor Alvarez, Chen, Okafor, Patel, Reyes voted yes", "Lindqvist voted no"};
    vote.footer = footer;
    vote.number = 4;
    vote.dark = true;
    vote.title_size = 56;
    vote.body_size = 34;
    return {title, agenda, motion, vote};
}

namespace {

// One stretch of the meeting: what is on screen and what is said over it.
struct Scene {
    std::string image;                 // file name in the work folder
    std::vector<std::string> remarks;  // spoken one after another, with a pause between
};

// Every pause is long enough for any description (a name banner needs 5 s), wherever in its
// scene the frame that analysis keeps happens to fall.
constexpr double kLeadSeconds = 1.0;   // silence when a scene opens
constexpr double kPauseSeconds = 5.5;  // between two remarks
constexpr double kTailSeconds = 5.5;   // after the last remark

// The image names must match the files make_sample_meeting() draws: slide_1.jpg to slide_4.jpg and
// speaker.jpg. Each scene needs at least one remark, since the closing silence is added after the
// last one. Two remarks make 1.0 + 5.5 + 5.5 = 12 s of silence in a scene, 60 s over the five.
std::vector<Scene> sample_scenes() {
    return {
        {"slide_1.jpg",
         {"Good evening, everyone. I call this regular meeting of the Riverton City Council to "
          "order.",
          "Thank you all for being here tonight."}},
        {"slide_2.jpg",
         {"Tonight's agenda has five items.",
          "We will hear public comment first, then take up the sidewalk contract."}},
        {"speaker.jpg",
         {"Thank you, Mayor. The minutes of the last meeting were sent to every member last "
          "week.",
          "There were no corrections, so they stand approved."}},
        {"slide_3.jpg",
         {"The next item is the contract for the Elm Street sidewalk repair.",
          "It has been moved and seconded. Please cast your votes now."}},
        {"slide_4.jpg",
         {"The motion carries, five to one.", "That is all for tonight. We are adjourned."}},
    };
}

}  // namespace

fs::path make_sample_meeting(const fs::path& folder, const ProgressCallback& progress) {
    fs::create_directories(folder);
    safe_output::verify_output_dir(folder);
    TemporaryFolder work("elvora-demo");

    report(progress, "Drawing the slides and the speaker shot...");
    const auto slides = sample_slides();
    // File names count from 1 while the index counts from 0, so slides[0] becomes slide_1.jpg.
    for (std::size_t i = 0; i < slides.size(); ++i)
        render_slide(slides[i], work.path() / fmt::format("slide_{}.jpg", i + 1));
    render_speaker_shot({"Maria Delgado", "City Clerk"}, work.path() / "speaker.jpg");

    report(progress, "Speaking the remarks...");
    const auto scenes = sample_scenes();
    std::vector<std::string> image_inputs;
    std::vector<std::string> clip_inputs;
    std::string video_graph;
    std::string audio_graph;
    std::string mix_inputs;
    // Seconds from the start of the meeting. If the first remark lasted 4 s and the second 2 s,
    // they would start at 1.0 and 10.5, and the second scene at 10.5 + 2 + 5.5 = 18.0.
    double now = 0;
    // Counts remarks across all scenes, so that file names and graph labels stay unique.
    int clip = 0;
    for (std::size_t s = 0; s < scenes.size(); ++s) {
        const Scene& scene = scenes[s];
        const double scene_start = now;
        now += kLeadSeconds;
        for (std::size_t r = 0; r < scene.remarks.size(); ++r) {
            const auto spoken =
                tts::synthesize(scene.remarks[r], work.path(), fmt::format("remark_{}.wav", clip));
            clip_inputs.insert(clip_inputs.end(), {"-i", spoken.wav_path});
            // adelay takes milliseconds from the start of the whole meeting, not of the scene; the
            // cast drops any fraction of a millisecond.
            const auto delay_ms = static_cast<long long>(now * 1000);
            // ffmpeg numbers its inputs in command order and the pictures come first: with five
            // scenes, clip 0 is input 5. The option all=1 delays every channel of the clip alike.
            audio_graph +=
                fmt::format("[{}:a]adelay={}:all=1[r{}];", scenes.size() + clip, delay_ms, clip);
            mix_inputs += fmt::format("[r{}]", clip);
            ++clip;
            now += static_cast<double>(spoken.duration_ms) / 1000.0;
            now += r + 1 < scene.remarks.size() ? kPauseSeconds : kTailSeconds;
        }
        // A still image is one frame, so -loop repeats it and -t ends it when the scene does.
        // These options apply to the -i that follows them and must stay before it.
        image_inputs.insert(image_inputs.end(),
                            {"-loop", "1", "-framerate", "25", "-t", format_real(now - scene_start),
                             "-i", (work.path() / scene.image).string()});
        video_graph += fmt::format("[{}:v]", s);
    }
    video_graph += fmt::format("concat=n={}:v=1:a=0,scale={}:{},format=yuv420p[video]",
                               scenes.size(), kWidth, kHeight);
    // normalize=0 keeps each voice at its own level, where amix would otherwise turn inputs down
    // by their number. apad adds silence without end, so the -t on the output is what stops the
    // encoding.
    audio_graph += fmt::format("{}amix=inputs={}:normalize=0,apad[audio]", mix_inputs, clip);

    report(progress, fmt::format("Encoding the sample meeting ({} s)...", static_cast<int>(now)));
    const fs::path target = folder / "riverton-council-meeting.mp4";
    const fs::path partial = work.path() / "meeting.mp4";
    std::vector<std::string> command = {media_tools::get_ffmpeg().string(), "-y", "-v", "error"};
    // Pictures must go in before clips, because the audio graph counts its input numbers from
    // scenes.size().
    command.insert(command.end(), image_inputs.begin(), image_inputs.end());
    command.insert(command.end(), clip_inputs.begin(), clip_inputs.end());
    command.insert(command.end(), {"-filter_complex",
                                   video_graph + ";" + audio_graph,
                                   "-map",
                                   "[video]",
                                   "-map",
                                   "[audio]",
                                   "-t",
                                   format_real(now),
                                   "-c:v",
                                   "libx264",
                                   "-preset",
                                   "veryfast",
                                   "-tune",
                                   "stillimage",
                                   "-c:a",
                                   "aac",
                                   "-b:a",
                                   "128k",
                                   "-movflags",
                                   "+faststart",
                                   partial.string()});
    // The time allowed grows with the meeting: now is in seconds and is passed on as milliseconds.
    subprocess_tracker::run_tracked(
        command, subprocess_tracker::checked_capture(media_tools::media_timeout(now * 1000) + 120));
    // Written whole in the work folder first, then moved in under its name: a failed run
    // leaves no half a video behind.
    const fs::path staged = folder / ".riverton-council-meeting.mp4.part";
    // The work folder may be on another file system, where a rename fails, so the bytes are copied
    // next to the target first. The rename then stays within one folder and replaces an earlier
    // meeting in one step.
    fs::copy_file(partial, staged, fs::copy_options::overwrite_existing);
    fs::rename(staged, target);
    return target;
}

}  // namespace elvora::demo
