/*
 * Gives the tests their surroundings: temporary folders, guards that change settings or
 * environment variables and put them back when destroyed, media files made on first use, and
 * helpers that run programs and collect their output. The media are written under a name with the
 * process id and then renamed, so a file or folder under its final name is complete and later runs
 * can reuse it. Most helpers that start a program go through run_program, which hands back the
 * exit status for the caller to judge. Guards on the same variable must end in the reverse order
 * of their making, since each puts back what it found.
 */
#include "support/test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "system/subprocess_tracker.hpp"

namespace elvora::test {

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "elvora-test-XXXXXX").string();
    // mkdtemp writes the chosen letters over the X's in the string itself, so the path is taken
    // from it afterwards.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // Errors go into a code that nobody reads, because a destructor must not throw; what cannot be
    // removed stays behind.
    std::error_code ec;
    // Tests may leave folders without write or search rights behind; open them up first.
    for (auto it = fs::recursive_directory_iterator(
             path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // The iterator yields a folder before it steps into it, so rights added here already count
        // for that step. Links are passed over, since changing permissions follows a link to its
        // target, which may lie outside this folder.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
    }
    fs::remove_all(path_, ec);
}

SettingsGuard::SettingsGuard() {
    // Takes every setting, not just those a test means to change, so a test may change several
    // under a single guard.
    for (auto name : config::all_setting_names()) {
        saved_.emplace_back(name, config::get_setting(name));
    }
}

SettingsGuard::~SettingsGuard() {
    for (const auto& [name, value] : saved_)
        config::apply_setting(name, value);
}

HomeGuard::HomeGuard() {
    // Both variables are redirected, because a program that honours XDG_DATA_HOME would otherwise
    // still reach the real data folder.
    const char* home = std::getenv("HOME");
    const char* data = std::getenv("XDG_DATA_HOME");
    saved_home_ = home ? home : "";
    saved_data_ = data ? data : "";
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
}

HomeGuard::~HomeGuard() {
    ::setenv("HOME", saved_home_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", saved_data_.c_str(), 1);
}

namespace {
// The whole test program runs in a home of its own, and so do the programs it starts.
const HomeGuard program_home;
}  // namespace

// Replaces the whole search path. To put one folder in front of the present one, pass the result
// of path_with.
PathGuard::PathGuard(const std::string& path) {
    const char* old = std::getenv("PATH");
    saved_ = old ? old : "";
    ::setenv("PATH", path.c_str(), 1);
}

PathGuard::~PathGuard() {
    ::setenv("PATH", saved_.c_str(), 1);
}

std::string path_with(const fs::path& dir) {
    // The folder comes first, so a program in it hides one of the same name further on. The path
    // is read at the time of the call; without one the usual system folders are used.
    const char* old = std::getenv("PATH");
    return dir.string() + ":" + (old ? old : "/usr/bin:/bin");
}

void write_script(const fs::path& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body + "\n");
    // Sets the mode to exactly 0750 whatever the umask is, so the script can be started directly.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream file(path, std::ios::binary);
    file << content;
    // A failed open leaves the stream in a bad state as well, so this one test covers opening and
    // writing. The parent folder must already exist.
    if (!file)
        throw std::runtime_error("cannot write " + path.string());
}

mode_t mode_of(const fs::path& path) {
    // Zeroed first, so a path that cannot be looked up gives mode 0. lstat reports on a link
    // itself, not on its target.
    struct stat st {};
    ::lstat(path.c_str(), &st);
    // Drops the file type and keeps the permission, set-id and sticky bits: 0100640 becomes 0640.
    return st.st_mode & 07777;
}

std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified, so the names are sorted to let tests compare them with a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

bool give_to_nobody(const fs::path& path) {
    passwd entry{};
    passwd* nobody = nullptr;
    std::vector<char> buffer(16384);
    // An unknown user also makes getpwnam_r return 0, with a null result, so both are tested. The
    // result is false too when the process may not change owners. lchown changes a link itself.
    return ::getpwnam_r("nobody", &entry, buffer.data(), buffer.size(), &nobody) == 0 &&
           nobody != nullptr && ::lchown(path.c_str(), nobody->pw_uid, nobody->pw_gid) == 0;
}

std::string read_file(const fs::path& path) {
    // A file that cannot be opened reads as empty text and throws nothing, so a caller that must
    // tell the two apart has to check for the file first.
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

namespace {

// Silent at 2-4.5 s and 8-9 s of its 12 s, and a 440 Hz tone elsewhere. one_description_talk
// writes the first of these pauses into its review, so the two must change together.
const std::string kTone =
    "aevalsrc='if(between(t,2,4.5)+between(t,8,9),0,0.5*sin(2*PI*440*t))':s=48000:d=12";

// Returns the whole ffmpeg command that makes the named file at `out`; the name alone picks the
// recipe, and `out` comes last because ffmpeg takes its options before the output they belong to.
std::vector<std::string> recipe(const std::string& name, const fs::path& out) {
    const std::vector<std::string> quiet = {REAL_FFMPEG, "-nostdin", "-v", "error", "-y"};
    auto with = [&](std::vector<std::string> args) {
        std::vector<std::string> command = quiet;
        command.insert(command.end(), args.begin(), args.end());
        command.push_back(out.string());
        return command;
    };
    const std::vector<std::string> x264 = {"-c:v",      "libx264",  "-preset",
                                           "ultrafast", "-pix_fmt", "yuv420p"};
    auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    if (name == "speech.mkv") {
        return with(join(
            {"-f", "lavfi", "-i", "color=c=blue:s=160x120:r=10:d=12", "-f", "lavfi", "-i", kTone},
            join(x264, {"-c:a", "pcm_s16le", "-shortest"})));
    }
    if (name == "speech.mp4") {
        return with(join(
            {"-f", "lavfi", "-i", "color=c=blue:s=160x120:r=10:d=12", "-f", "lavfi", "-i", kTone},
            join(x264, {"-c:a", "aac", "-shortest"})));
    }
    if (name == "ntsc_talk.mp4") {
        // 12 s at 29.97 frames a second, the tone with its pauses as the soundtrack.
        return with(join({"-f", "lavfi", "-i", "testsrc=s=160x120:r=30000/1001:d=12", "-f",
                          "lavfi", "-i", kTone},
                         join(x264, {"-c:a", "aac", "-shortest"})));
    }
    if (name == "tone.wav") {
        return with({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=3"});
    }
    if (name == "ntsc.mp4") {
        return with(join({"-f", "lavfi", "-i", "testsrc=s=64x48:r=30000/1001:d=1"}, x264));
    }
    if (name == "square64.mp4") {
        return with(join({"-f", "lavfi", "-i", "color=c=red:s=64x64:r=5:d=1"}, x264));
    }
    if (name == "square66.mp4") {
        return with(join({"-f", "lavfi", "-i", "color=c=red:s=66x66:r=5:d=1"}, x264));
    }
    // Two tiny frames a second keep a video of more than a minute down to 140 frames.
    if (name == "long.mkv") {
        return with(join({"-f", "lavfi", "-i", "testsrc2=s=64x48:r=2:d=70"}, x264));
    }
    if (name == "slideshow.mp4") {
        // 0-6 s a static slide; 6-12 s a slide whose bullets appear at 8 and 10 s; 12-24 s a
        // slow pan across colour bars.
        const std::string text = "fontsize=40:fontcolor=black:x=120";
        // Each input counts its own time from zero, so gte(t,2) on the second slide means 8 s into
        // the finished video. The pan moves 30 pixels a second, 360 over its 12 s, well within the
        // 1280 spare pixels of the wide bars.
        return with(
            {"-f", "lavfi", "-i",
             "color=c=white:s=1280x720:r=5:d=6,drawtext=text='Agenda':fontsize=80:x=100:y=80,"
             "drawtext=text='1. Minutes':" +
                 text + ":y=250,drawtext=text='2. Budget':" + text + ":y=320",
             "-f", "lavfi", "-i",
             "color=c=white:s=1280x720:r=5:d=6,drawtext=text='Budget 2026':fontsize=80:x=100:"
             "y=80,drawtext=text='- Parks and recreation':" +
                 text + ":y=250,drawtext=text='- Library services':" + text +
                 ":y=320:enable='gte(t,2)',drawtext=text='- Public safety':" + text +
                 ":y=390:enable='gte(t,4)'",
             "-f", "lavfi", "-i", "smptehdbars=s=2560x720:r=5:d=12", "-filter_complex",
             "[2]crop=1280:720:x='t*30':y=0[pan];[0][1][pan]concat=n=3:v=1:a=0,format=yuv420p",
             "-c:v", "libx264", "-preset", "ultrafast"});
    }
    if (name == "clock25.mp4" || name == "clock2997.mp4" || name == "clock_vfr.mkv") {
        // Every frame shows its own time: 16 blocks, each black or white, the binary digits of
        // the time in milliseconds (lowest first, 20 pixels each). Coded as a recording is, with
        // B-frames and a key frame every 2 s, so that seeking and reordering are exercised.
        const std::string clock =
            "geq=lum='if(mod(floor(round(T*1000)/pow(2,floor(X/20))),2),235,16)':cb=128:cr=128";
        // At 5 s the time is 5000 = 8+128+256+512+4096, so blocks 3, 7, 8, 9 and 12, counted from
        // 0 at the left, are white. Sixteen digits reach 65535 ms, far beyond the 20 s of the
        // video.
        std::string source = "nullsrc=s=320x40:r=25:d=20," + clock;
        if (name == "clock2997.mp4")
            source = "nullsrc=s=320x40:r=30000/1001:d=20," + clock;
        // Frame 100 falls at 10 s and frame 399 at about 19.97 s. setpts has to come before the
        // clock drawing, or the blocks would show the even times from before the change.
        if (name == "clock_vfr.mkv") {
            // 10 frames a second for 10 s, then 30 a second for another 10 s.
            source = "nullsrc=s=320x40:r=30,trim=end_frame=400,"
                     "setpts='if(lt(N,100),N/10,10+(N-100)/30)/TB'," +
                     clock;
        }
        // passthrough hands on each frame with its own timestamp, so none is repeated or dropped
        // to even out the rate.
        return with({"-f", "lavfi", "-i", source, "-fps_mode", "passthrough", "-c:v", "libx264",
                     "-preset", "veryfast", "-g", "50", "-pix_fmt", "yuv420p"});
    }
    if (name == "clip.ogv") {
        return with({"-f", "lavfi", "-i", "color=c=green:s=64x48:r=5:d=1", "-c:v", "libtheora"});
    }
    // Reached by a name with no recipe, so a misspelt one fails here and not later as a missing
    // file.
    throw std::invalid_argument("no recipe for test media " + name);
}

// Written to a pipe, the Matroska muxer cannot go back to record the duration.
void make_no_duration(const fs::path& out) {
    // The dash makes ffmpeg write through its pipe output, which does not seek, although the shell
    // sends the bytes to a file. The path stands in single quotes, so it must not contain one.
    std::string command =
        "ffmpeg -nostdin -v error -f lavfi -i color=c=gray:s=64x48:r=5:d=2 -c:v mjpeg "
        "-f matroska - > '" +
        out.string() + "'";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("cannot make " + out.string());
}

}  // namespace

fs::path media(const std::string& name) {
    fs::path dir = ELVORA_TEST_MEDIA_DIR;
    fs::path target = dir / name;
    // Reuse goes by name alone: after a recipe is edited, the old file has to be deleted or the
    // change has no effect.
    if (fs::exists(target))
        return target;
    fs::create_directories(dir);
    // Made under a private name and renamed, so test programs running side by side never see
    // half a file.
    fs::path part = dir / (".part-" + std::to_string(::getpid()) + "-" + name);
    if (name == "no_duration.mkv") {
        make_no_duration(part);
    } else {
        subprocess_tracker::RunOptions options;
        options.capture = true;
        options.check = true;
        subprocess_tracker::run_tracked(recipe(name, part), options);
    }
    // If two programs made the same file at once, the later rename replaces the earlier file with
    // one from the same recipe.
    fs::rename(part, target);
    return target;
}

namespace {

// Source name, lavfi source (random ones seeded, so every build makes the same frames),
// seconds of it to sample at one frame per second.
struct GoldenSource {
    // Also the start of each frame's file name, so it takes part in the order that golden_frames
    // returns.
    const char* name;
    const char* source;
    int seconds;
};

const GoldenSource kGoldenSources[] = {
    {"testsrc2", "testsrc2=s=1280x720:r=1", 4},
    {"mandelbrot", "mandelbrot=s=640x480:r=1", 3},
    {"smptebars", "smptebars=s=1280x720:r=1", 1},
    {"blue", "color=c=0x3366cc:s=1280x720:r=1", 1},
    {"black", "color=c=black:s=1280x720:r=1", 1},
    {"cellauto", "cellauto=s=640x360:r=1:seed=7", 3},
    {"life", "life=s=640x480:r=1:mold=10:ratio=0.1:seed=7", 3},
    {"colorspectrum", "colorspectrum=s=1280x720:r=1", 1},
    {"testsrc", "testsrc=s=1280x720:r=1", 3},
    {"rgbtestsrc", "rgbtestsrc=s=1280x720:r=1", 1},
    {"slide",
     "color=c=white:s=1280x720:r=1,drawtext=text='Budget 2026 item %{n}':fontsize=60:"
     "x=100+t*10:y=300,drawbox=x=100:y=450:w=400:h=80:color=red@1:t=fill",
     3},
};

}  // namespace

std::vector<fs::path> golden_frames() {
    fs::path dir = fs::path(ELVORA_TEST_MEDIA_DIR) / "golden";
    // The whole set is built in a folder aside, so the presence of the final folder means that all
    // its frames are there. After a change to the sources the folder must be deleted to be made
    // again.
    if (!fs::exists(dir)) {
        fs::path part =
            fs::path(ELVORA_TEST_MEDIA_DIR) / (".part-golden-" + std::to_string(::getpid()));
        fs::create_directories(part);
        for (const auto& source : kGoldenSources) {
            subprocess_tracker::RunOptions options;
            options.capture = true;
            options.check = true;
            // The width is brought to 1280 and -2 picks the even height that keeps the shape:
            // 640x480 becomes 1280x960 and 640x360 becomes 1280x720.
            subprocess_tracker::run_tracked(
                {REAL_FFMPEG, "-nostdin", "-v", "error", "-f", "lavfi", "-i", source.source, "-t",
                 std::to_string(source.seconds), "-vf", "fps=1,scale=1280:-2", "-q:v", "3", "-y",
                 (part / (std::string(source.name) + "_%03d.jpg")).string()},
                options);
        }
        std::error_code ec;
        fs::rename(part, dir, ec);  // another test program may have made it first
        // A folder cannot be renamed over one that already holds files. The other program's set is
        // then used and this one is thrown away.
        if (ec)
            fs::remove_all(part);
    }
    std::vector<fs::path> frames;
    for (const auto& entry : fs::directory_iterator(dir))
        frames.push_back(entry.path());
    // Sorted by path, so callers get the same order on each run and file system.
    std::sort(frames.begin(), frames.end());
    return frames;
}

const SpeechFixture& festival_speech() {
    // Built on the first call and shared for the rest of the process; the language makes callers
    // on other threads wait for it. If building throws, the next call tries again.
    static const SpeechFixture fixture = [] {
        const std::vector<std::string> texts = {
            "The council approved the budget for next year.",
            "Members voted on the new library and the park.",
            "The meeting will continue after a short break.",
        };
        fs::path dir = fs::path(ELVORA_TEST_MEDIA_DIR) / "speech";
        fs::path wav = dir / "sentences.wav";
        fs::create_directories(dir);
        subprocess_tracker::RunOptions options;
        options.capture = true;
        options.check = true;
        SpeechFixture made{wav, {}};
        std::vector<std::string> command = {REAL_FFMPEG, "-nostdin", "-v",
                                            "error",  "-y",       "-f",
                                            "lavfi",  "-i",       "anullsrc=r=16000:cl=mono:d=1"};
        std::string filter;
        // The recording opens with the 1 s of silence from the first input, so the first sentence
        // starts at 1.0.
        double at = 1.0;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            fs::path spoken = dir / ("sentence" + std::to_string(i) + ".wav");
            if (!fs::exists(spoken)) {
                // Made aside and renamed into place: another test program may be making the
                // same fixture at the same moment, and must never read half a file.
                const std::string own = ".part-" + std::to_string(::getpid()) + "-";
                const fs::path text = dir / (own + "sentence" + std::to_string(i) + ".txt");
                const fs::path part = dir / (own + "sentence" + std::to_string(i) + ".wav");
                write_file(text, texts[i]);
                subprocess_tracker::run_tracked({"text2wave", text.string(), "-o", part.string(),
                                                 "-eval", "(voice_cmu_us_slt_arctic_hts)"},
                                                options);
                fs::remove(text);
                fs::rename(part, spoken);
            }
            // The times are not stored with the sound, so they are worked out from the sentence
            // files in each process, even when the joined recording is already there.
            auto probe = subprocess_tracker::run_tracked(
                {"ffprobe", "-v", "quiet", "-show_entries", "format=duration", "-of",
                 "default=nw=1:nk=1", spoken.string()},
                [] {
                    subprocess_tracker::RunOptions o;
                    o.capture = true;
                    o.text = true;
                    o.check = true;
                    return o;
                }());
            double duration = std::stod(*probe.stdout_text);
            made.sentences.push_back({texts[i], at, at + duration});
            // The 2 s match the padding that apad adds after each sentence, and both must change
            // together. A first sentence of 2.5 s runs from 1.0 to 3.5 and the second starts at
            // 5.5.
            at += duration + 2.0;
            command.insert(command.end(), {"-i", spoken.string()});
            // Input 0 is the opening silence, so sentence 0 is input 1.
            filter += "[" + std::to_string(i + 1) + "]aresample=16000,apad=pad_dur=2[s" +
                      std::to_string(i) + "];";
        }
        filter += "[0]";
        for (std::size_t i = 0; i < texts.size(); ++i)
            filter += "[s" + std::to_string(i) + "]";
        filter += "concat=n=" + std::to_string(texts.size() + 1) + ":v=0:a=1";
        // The command is put together in any case but runs only when the recording is missing.
        // Edited texts therefore need the old sentence files and the recording deleted, or the
        // sound will not match the words.
        if (!fs::exists(wav)) {
            fs::path part = dir / (".part-" + std::to_string(::getpid()) + ".wav");
            command.insert(command.end(), {"-filter_complex", filter, "-ac", "1", "-ar", "16000",
                                           "-c:a", "pcm_s16le", part.string()});
            subprocess_tracker::run_tracked(command, options);
            fs::rename(part, wav);
        }
        return made;
    }();
    return fixture;
}

std::string elvora_path() {
    return ELVORA_CLI_PATH;
}

// The socket is bound but never put into listening, so connections to its port are refused, and
// holding it open keeps other programs from taking the port meanwhile.
RefusingPort::RefusingPort() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (!socket_.valid()) throw std::runtime_error("socket() failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in the zeroed address is 0, which asks the system for a free one; getsockname then
    // tells which it chose.
    if (::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("could not bind a port on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
}

CommandOutput run_elvora(const std::vector<std::string>& args,
                         const std::optional<std::string>& input) {
    std::vector<std::string> command = {elvora_path()};
    command.insert(command.end(), args.begin(), args.end());
    // Declared outside the block so that the folder outlives it: the input file must still be
    // there when the program starts.
    std::optional<TempDir> input_dir;
    if (input) {
        // Children start with an empty standard input; a shell puts the file there instead.
        input_dir.emplace();
        const fs::path input_file = input_dir->path() / "stdin.txt";
        write_file(input_file, *input);
        // The "sh" after the script becomes $0 and the file becomes $1; after the shift "$@" is
        // the original command, word for word. exec puts the program in the shell's place, so the
        // status seen is the program's own.
        command.insert(command.begin(), {"/bin/sh", "-c", "f=$1; shift; exec \"$@\" < \"$f\"", "sh",
                                         input_file.string()});
    }
    return run_program(command);
}

// Does one round of reading from the child's two streams. False means that both have ended; true
// means that more may come, even if nothing arrived this time, so callers need a deadline of their
// own.
bool ChildOutput::read_some(int timeout_ms) {
    // poll passes over a negative descriptor, so a stream that has ended no longer wakes it.
    pollfd fds[2] = {{out_open_ ? child_.stdout_fd() : -1, POLLIN, 0},
                     {err_open_ ? child_.stderr_fd() : -1, POLLIN, 0}};
    if (!out_open_ && !err_open_)
        return false;
    // A timeout and an interrupted wait are treated alike: nothing was read, and the caller may
    // try again.
    if (::poll(fds, 2, timeout_ms) <= 0)
        return true;
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
        // Any event counts, not just readable data, because a closed pipe may report a hang-up
        // alone and the read must still find its end.
        if (fds[i].fd < 0 || fds[i].revents == 0)
            continue;
        // At most 4096 bytes per stream in a round, which cannot block after poll has reported the
        // stream; the rest waits for the next round. An interrupted read leaves the stream open,
        // while the end or another error closes it.
        ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
            (i == 0 ? out : err).append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            (i == 0 ? out_open_ : err_open_) = false;
        }
    }
    return true;
}

// Searches all the error output gathered so far, so text that arrived during an earlier call is
// found at once, and a text split over two reads is found too. Standard output is gathered along
// the way.
bool ChildOutput::wait_for_err(const std::string& text, double deadline_seconds) {
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(static_cast<int>(deadline_seconds * 1000));
    while (err.find(text) == std::string::npos) {
        // Waits are cut into 50 ms steps, so the deadline is overrun by little more than one step.
        if (std::chrono::steady_clock::now() >= until || !read_some(50))
            return err.find(text) != std::string::npos;
    }
    return true;
}

// True once both streams have ended, false if the deadline comes first; what was read until then
// stays in out and err. Emptying both together keeps the child from blocking on a full pipe.
bool ChildOutput::read_to_end(double deadline_seconds) {
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(static_cast<int>(deadline_seconds * 1000));
    while (read_some(50)) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
    }
    return true;
}

void age_days(const fs::path& path, double days) {
    timeval times[2];
    ::gettimeofday(&times[0], nullptr);
    // Fractions work: 0.5 days takes off 43200 s. Access and modification time are both set.
    times[0].tv_sec -= static_cast<time_t>(days * 86400);
    times[1] = times[0];
    // lutimes changes a link itself and leaves its target alone.
    if (::lutimes(path.c_str(), times) != 0)
        throw std::runtime_error("cannot change the time of " + path.string());
}

TmpfsMount::TmpfsMount(const fs::path& at, const std::string& options) : at_(at) {
    fs::create_directories(at);
    // Mounting needs rights that a test run may lack. A refusal does not throw but leaves mounted_
    // false, and the destructor then has nothing to undo.
    mounted_ = run_program({"mount", "-t", "tmpfs", "-o", options, "tmpfs", at.string()}).status == 0;
}

TmpfsMount::~TmpfsMount() {
    // The lazy unmount detaches the folder even while a file in it is still open.
    if (mounted_)
        run_program({"umount", "-l", at_.string()});
}

fs::path generated_video(const fs::path& path, const std::string& picture, const std::string& sound,
                         const std::vector<std::string>& coding) {
    // The picture and the sound are lavfi source descriptions. The caller's coding options come
    // after the default ones, so they can override them. -shortest ends the file with the shorter
    // source, so at least one of the two must have an end.
    std::vector<std::string> command = {"ffmpeg", "-v",    "error",   "-f",       "lavfi",
                                        "-i",     picture, "-f",      "lavfi",    "-i",
                                        sound,    "-c:v",  "libx264", "-pix_fmt", "yuv420p"};
    command.insert(command.end(), coding.begin(), coding.end());
    command.insert(command.end(), {"-c:a", "aac", "-shortest", "-y", path.string()});
    const auto made = run_program(command);
    // Marks the test as failed with ffmpeg's own message but goes on, so the returned path may
    // have no usable file behind it.
    EXPECT_EQ(made.status, 0) << made.err;
    return path;
}

// A non-zero status is returned and not required to be 0, since many tests expect one. Capture and
// text must both stay on, because the two output strings are read below without a test for their
// presence.
CommandOutput run_program(const std::vector<std::string>& command, double timeout_seconds) {
    subprocess_tracker::RunOptions options;
    options.capture = true;
    options.text = true;
    options.timeout_seconds = timeout_seconds;
    auto result = subprocess_tracker::run_tracked(command, options);
    return {result.returncode, *result.stdout_text, *result.stderr_text};
}

std::string shell_records_pid(const fs::path& pid_file) {
    // The id is written aside and moved into place, so a reader that sees the file also finds the
    // whole number in it. Since $$ is the shell's own id, it also fits a program that the shell
    // later starts with exec.
    const std::string part = pid_file.string() + ".part";
    return "echo $$ > '" + part + "' && mv '" + part + "' '" + pid_file.string() + "'";
}

// Waits for the file that shell_records_pid's command leaves, looking every 10 ms, and gives
// nothing if it has not come in time.
std::optional<pid_t> recorded_pid(const fs::path& pid_file, double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!fs::exists(pid_file) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop ends on success and on timeout alike, so the file is looked for once more to tell
    // which it was.
    if (!fs::exists(pid_file))
        return std::nullopt;
    return static_cast<pid_t>(std::stoi(read_file(pid_file)));
}

bool wait_until_listed(std::size_t at_least, double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (subprocess_tracker::active_count() < at_least && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Counted afresh, so a process that ended in the meantime makes the answer false.
    return subprocess_tracker::active_count() >= at_least;
}

fs::path one_description_talk(const fs::path& folder, int id) {
    const fs::path input = folder / "talk.mp4";
    // copy_file does not overwrite, so a second call for the same folder throws.
    fs::copy_file(media("speech.mp4"), input);
    // The gap from 2000 to 4500 ms is the first silent pause of the copied video, and 12000 ms is
    // its length.
    const nlohmann::json document = {{"input_file", input.string()},
                                     {"input_duration_ms", 12000},
                                     {"mode", "standard"},
                                     {"descriptions",
                                      nlohmann::json::array({{{"id", id},
                                                              {"status", "approved"},
                                                              {"timestamp_ms", 2000},
                                                              {"gap_start_ms", 2000},
                                                              {"gap_end_ms", 4500},
                                                              {"gap_duration_ms", 2500},
                                                              {"standard_description",
                                                               "Vote board."}}})}};
    const fs::path review = folder / "talk_elvora_review.json";
    write_file(review, document.dump());
    return review;
}

nlohmann::json ffprobe(const fs::path& media, const std::vector<std::string>& options) {
    std::vector<std::string> command = {"ffprobe", "-v", "error", "-of", "json"};
    command.insert(command.end(), options.begin(), options.end());
    command.push_back(media.string());
    const auto run = run_program(command);
    EXPECT_EQ(run.status, 0) << media << ": " << run.err;
    // With exceptions turned off, broken JSON gives a discarded value that is no object. The
    // caller then gets an empty object, after a failed expectation if ffprobe itself reported an
    // error.
    const auto answer = nlohmann::json::parse(run.out, nullptr, false);
    return run.status == 0 && answer.is_object() ? answer : nlohmann::json::object();
}

// Puts a scripted `say` in front of the search path and tells it through environment variables
// where to log its calls and find its answers. The initialisers use dir_, so it has to be declared
// ahead of the guards.
FakeSay::FakeSay()
    : path_(path_with(dir_.path())),
      log_("FAKE_SAY_LOG", (dir_.path() / "calls.jsonl").string()),
      durations_("FAKE_SAY_DURATIONS", (dir_.path() / "durations.json").string()),
      listing_("FAKE_SAY_LISTING", (dir_.path() / "listing.txt").string()) {
    fs::create_symlink(fs::path(ELVORA_TEST_SOURCE_DIR) / "support" / "fake_say.py",
                       dir_.path() / "say");
    // An empty object and not an empty file, because set_duration parses what is there before
    // adding to it.
    write_file(dir_.path() / "durations.json", "{}");
    write_file(dir_.path() / "listing.txt", "");
}

std::vector<std::vector<std::string>> FakeSay::calls() const {
    std::vector<std::vector<std::string>> out;
    // Each line of the log is one call as a JSON array of its arguments. Before the first call
    // there is no log, and the result is an empty list.
    std::ifstream log(dir_.path() / "calls.jsonl");
    for (std::string line; std::getline(log, line);)
        out.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
    return out;
}

void FakeSay::set_duration(const std::string& text, double ms) {
    // The file is read, changed and written back, so durations given for other texts stay, and a
    // second one for the same text replaces the first.
    auto durations = nlohmann::json::parse(read_file(dir_.path() / "durations.json"));
    durations[text] = ms;
    write_file(dir_.path() / "durations.json", durations.dump());
}

void FakeSay::set_listing(const std::string& listing) {
    write_file(dir_.path() / "listing.txt", listing);
}

EnvGuard::EnvGuard(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
    // Left empty when the variable was not set, which lets the destructor tell that from a
    // variable set to empty text and remove it again.
    if (const char* old = std::getenv(name_.c_str()))
        saved_ = old;
    // No value means that the variable is removed for the life of the guard.
    if (value)
        setenv(name_.c_str(), value->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

EnvGuard::~EnvGuard() {
    if (saved_)
        setenv(name_.c_str(), saved_->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

nlohmann::json validate_vtt(const fs::path& vtt) {
    // Lets node find the validator's modules; the guard goes with this call, so other programs do
    // not inherit the path.
    EnvGuard modules("NODE_PATH", std::string(ELVORA_NODE_MODULES));
    const auto run = run_program(
        {"node", std::string(ELVORA_TEST_SOURCE_DIR) + "/support/validate_vtt.js", vtt.string()});
    // A non-zero status is taken as a failure of the validator to run, so it throws; what it has
    // to say about the file comes back as JSON.
    if (run.status != 0) {
        throw std::runtime_error("the WebVTT validator did not run (scripts/install-deps.sh "
                                 "installs it): " +
                                 run.err);
    }
    return nlohmann::json::parse(run.out);
}

}  // namespace elvora::test
