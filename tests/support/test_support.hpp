// Shared helpers for the tests: temporary folders, generated media, settings that are put
// back after each test, and running the elvora command line.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "core/errors.hpp"
#include "system/subprocess_tracker.hpp"
#include "system/unique_fd.hpp"

namespace elvora::test {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it when the
// object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

  private:
    fs::path path_;
};

// Keeps the values of every setting and puts them back when it goes, so one test's changes
// never reach the next.
class SettingsGuard {
  public:
    SettingsGuard();
    ~SettingsGuard();

  private:
    std::vector<std::pair<std::string_view, config::SettingValue>> saved_;
};

// Sets PATH for the life of the object and puts the old value back after.
class PathGuard {
  public:
    explicit PathGuard(const std::string& path);
    ~PathGuard();

  private:
    std::string saved_;
};

// Points HOME and XDG_DATA_HOME at fresh temporary folders for the life of the object, so a
// test never touches the real user's preferences or workspaces. Every test program starts
// inside one such home of its own as well.
class HomeGuard {
  public:
    HomeGuard();
    ~HomeGuard();
    const fs::path& home() const { return home_.path(); }
    fs::path application_folder() const { return data_.path() / "Elvora"; }

  private:
    TempDir home_;
    TempDir data_;
    std::string saved_home_;
    std::string saved_data_;
};

// The system's PATH with dir in front of it.
std::string path_with(const fs::path& dir);

void write_file(const fs::path& path, const std::string& content);

// Sets an entry's own modification time (links not followed) to this many days ago.
void age_days(const fs::path& path, double days);

// Permission bits (special bits included) of an entry itself, links not followed.
mode_t mode_of(const fs::path& path);

// The names in a folder, sorted: to see that nothing was left behind.
std::vector<std::string> listing(const fs::path& folder);

// Gives an entry to the "nobody" account; false where that is not possible (only root can).
bool give_to_nobody(const fs::path& path);
// Writes an executable shell script.
void write_script(const fs::path& path, const std::string& body);
std::string read_file(const fs::path& path);

// The real ffmpeg, whatever stand-in a test has put first on PATH: the shared test media are
// always made by it.
inline constexpr const char* REAL_FFMPEG = "/usr/bin/ffmpeg";

// Media made once per build by the real ffmpeg from lavfi sources and kept in the build tree.
// Each name is one of:
//   "speech.mkv"      12 s, 160x120 at 10 fps, a 440 Hz tone silent from 2.0 to 4.5 s and
//                     from 8.0 to 9.0 s (PCM audio, so the times are exact)
//   "speech.mp4"      the same with AAC audio, as a camera or a meeting recorder writes it
//   "tone.wav"        3 s of tone, audio only
//   "ntsc.mp4"        1 s at 30000/1001 fps, 64x48, no audio
//   "ntsc_talk.mp4"   12 s at 30000/1001 fps, 160x120 test pattern, the tone of speech.mkv
//                     in AAC
//   "square64.mp4"    1 s, 64x64;  "square66.mp4" 1 s, 66x66
//   "no_duration.mkv" 2 s of video written to a pipe, so the container records no duration
//   "long.mkv"        70 s of a moving test pattern, 64x48 at 2 fps
//   "slideshow.mp4"   24 s, 1280x720: a static slide, a slide built up bullet by bullet, and
//                     a slow pan across colour bars
//   "clip.ogv"        a video in a container the input-format guard does not allow
fs::path media(const std::string& name);

// Speech made by Festival's voice: three sentences, 16000 Hz mono, starting 1 s into the file
// with 2 s of silence between them.
struct SpokenSentence {
    std::string text;
    double start_s;
    double end_s;
};
struct SpeechFixture {
    fs::path wav;
    std::vector<SpokenSentence> sentences;
};
const SpeechFixture& festival_speech();

// Frames of many kinds (test patterns, fractals, cellular automata, colour spectra, solid colours,
// slides with text and boxes), extracted by ffmpeg as an analysis would (1280 wide, -q:v 3),
// made once per build. Sorted by file name.
std::vector<fs::path> golden_frames();

// The message of the error of kind E that action throws, or `none` when it throws nothing. An
// error of another kind passes through and fails the test.
template <typename E = Error, typename Action>
std::string error_message(Action&& action, std::string_view none = "no error") {
    try {
        action();
    } catch (const E& e) {
        return e.what();
    }
    return std::string(none);
}

struct CommandOutput {
    int status = 0;
    std::string out;
    std::string err;
};

// Runs a program (no shell) with an empty standard input and collects what it wrote; a run
// over timeout_seconds is killed and fails the call.
CommandOutput run_program(const std::vector<std::string>& command, double timeout_seconds = 120);

// For stand-in programs: a shell command that records the shell's process id in `pid_file`,
// whole (written aside, then renamed), and the id once a stand-in has recorded it (looked for
// every 10 ms for at most `seconds`; nothing when it never came).
std::string shell_records_pid(const fs::path& pid_file);
std::optional<pid_t> recorded_pid(const fs::path& pid_file, double seconds = 60);
// Waits until at least this many programs are in the active-process list. A program can write
// its pid before the thread that started it has listed it; a kill_all in between misses it.
bool wait_until_listed(std::size_t at_least = 1, double seconds = 20);

// ffprobe's JSON answer about the media file for the options given (e.g. {"-show_streams"},
// {"-show_entries", "stream=codec_type,duration"}); a failed run fails the test and gives an
// empty object.
nlohmann::json ffprobe(const fs::path& media, const std::vector<std::string>& options);

// A video made by ffmpeg's generators at `path`: the picture from the lavfi source `picture`
// ("testsrc2=size=320x180:rate=25:duration=20") coded by libx264 in yuv420p with `coding`
// after it, the sound from the lavfi source `sound` in AAC, cut to the shorter; a failed run
// fails the test.
fs::path generated_video(const fs::path& path, const std::string& picture, const std::string& sound,
                         const std::vector<std::string>& coding);

// A copy of the test talk (12 s of speech) in folder and, beside it, "talk_elvora_review.json"
// with one approved standard description ("Vote board.", id `id`, in the pause at 2-4.5 s);
// answers the review's path.
fs::path one_description_talk(const fs::path& folder, int id = 1);

// A WebVTT file as the W3C validator's parser (npm webvtt-parser, run by node) reads it: its
// "errors" ({message, line, col}) and "cues" ({id, start, end, text}, times in seconds).
nlohmann::json validate_vtt(const fs::path& vtt);

// Runs the built elvora program with these arguments (no shell) and collects what it wrote.
// Its standard input is empty, or the given text.
CommandOutput run_elvora(const std::vector<std::string>& args,
                         const std::optional<std::string>& input = std::nullopt);

// Reads a started child's standard output and standard error together, so that neither pipe
// can fill up and stall the child while the other is read.
class ChildOutput {
  public:
    explicit ChildOutput(subprocess_tracker::ChildProcess& child) : child_(child) {}
    // Reads until standard error holds text; false when deadline_seconds pass first.
    bool wait_for_err(const std::string& text, double deadline_seconds);
    // Reads both pipes to their ends; false when deadline_seconds pass first.
    bool read_to_end(double deadline_seconds = 120);
    std::string out;
    std::string err;

  private:
    // Reads what is there within the time left; false once both pipes have ended.
    bool read_some(int timeout_ms);
    subprocess_tracker::ChildProcess& child_;
    bool out_open_ = true;
    bool err_open_ = true;
};

// Sets an environment variable (or removes it, for nothing) for the life of the object.
class EnvGuard {
  public:
    EnvGuard(std::string name, const std::optional<std::string>& value);
    ~EnvGuard();
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

  private:
    std::string name_;
    std::optional<std::string> saved_;
};

std::string elvora_path();

// A port on 127.0.0.1 that refuses every connection for the life of the object: its socket is
// bound but never listens, so no other test's server can take the port meanwhile.
class RefusingPort {
  public:
    RefusingPort();
    int port() const { return port_; }

  private:
    UniqueFd socket_;
    int port_ = 0;
};

// A tmpfs of its own mounted at a folder for the life of the object, with mount's options
// ("ro,size=1m", "size=8m"); mounted() is false where mounting was refused (root is needed).
class TmpfsMount {
  public:
    TmpfsMount(const fs::path& at, const std::string& options);
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;
    bool mounted() const { return mounted_; }

  private:
    fs::path at_;
    bool mounted_ = false;
};

// A fake `say` (tests/support/fake_say.py) first on PATH for the life of the object: it records
// its arguments and writes real WAV files of 300 ms per word, or of the length set for a text.
class FakeSay {
  public:
    FakeSay();
    // The arguments of every call so far, in order.
    std::vector<std::vector<std::string>> calls() const;
    void set_duration(const std::string& text, double ms);
    void set_listing(const std::string& listing);
    const fs::path& dir() const { return dir_.path(); }

  private:
    TempDir dir_;
    PathGuard path_;
    EnvGuard log_;
    EnvGuard durations_;
    EnvGuard listing_;
};

}  // namespace elvora::test
