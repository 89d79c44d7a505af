// elvora-transcribe: transcribes one 16000 Hz mono WAV file on this machine and writes what it
// hears as JSON lines on standard output, one per phrase, with status lines around them.
//
//   usage: elvora-transcribe <audio-file>
//
// Lines (each one compact JSON object, flushed as it is written):
//   {"start": 1.5, "end": 3.25, "text": "..."}     one per recognized phrase, in order
//   {"status": "done"}                              the whole file was transcribed (exit 0)
//   {"status": "error", "reason": "..."}            transcription failed (exit 1)
//   {"status": "unavailable", "reason": "..."}      no English recognizer here (exit 3)
// A wrong command line writes the usage line on standard error and exits 2.
//
// Speech is recognized with pocketsphinx and its US English model; a phrase is one of the
// recognizer's utterances, split where it detects the end of speech.
#include <pocketsphinx.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

constexpr int kExitDone = 0;
constexpr int kExitError = 1;
constexpr int kExitUsage = 2;
constexpr int kExitUnavailable = 3;
constexpr int kSampleRate = 16000;
constexpr double kFramesPerSecond = 100.0;  // pocketsphinx's default -frate

void emit(const nlohmann::json& line) {
    std::string text = line.dump();
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

[[noreturn]] void finish_with(const char* status, const std::string& reason, int code) {
    emit({{"status", status}, {"reason", reason}});
    std::exit(code);
}

bool is_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The US English model that Debian's pocketsphinx-en-us installs, found at run time.
struct Model {
    std::string hmm, lm, dict;
};

const char* const kModelFolders[] = {"/usr/share/pocketsphinx/model/en-us",
                                     "/usr/local/share/pocketsphinx/model/en-us"};

bool find_model(Model& model) {
    for (const char* folder : kModelFolders) {
        std::string base = folder;
        Model candidate{base + "/en-us", base + "/en-us.lm.bin", base + "/cmudict-en-us.dict"};
        if (is_file(candidate.hmm + "/mdef") && is_file(candidate.lm) && is_file(candidate.dict)) {
            model = candidate;
            return true;
        }
    }
    return false;
}

// The words of the utterance just ended, without silences, noises and sentence marks, and
// with pronunciation variants such as "read(2)" written as the word itself.
void emit_utterance(ps_decoder_t* decoder) {
    std::string text;
    int first_frame = -1;
    int last_frame = -1;
    for (ps_seg_t* seg = ps_seg_iter(decoder); seg != nullptr; seg = ps_seg_next(seg)) {
        std::string word = ps_seg_word(seg);
        if (word.empty() || word.front() == '<' || word.front() == '[' || word.front() == '+') {
            continue;
        }
        if (auto paren = word.find('('); paren != std::string::npos)
            word.erase(paren);
        int start = 0, end = 0;
        ps_seg_frames(seg, &start, &end);
        if (first_frame < 0)
            first_frame = start;
        last_frame = end;
        if (!text.empty())
            text += ' ';
        text += word;
    }
    if (text.empty())
        return;
    double start_s = first_frame / kFramesPerSecond;
    double end_s = (last_frame + 1) / kFramesPerSecond;
    if (!std::isfinite(start_s) || !std::isfinite(end_s))
        return;
    emit({{"start", start_s}, {"end", end_s}, {"text", text}});
}

// Closes a sound file on every way out.
struct SoundFile {
    SNDFILE* file = nullptr;
    ~SoundFile() {
        if (file != nullptr)
            sf_close(file);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: elvora-transcribe <audio-file>\n", stderr);
        return kExitUsage;
    }
    const std::string path = argv[1];

    Model model;
    if (!find_model(model)) {
        finish_with("unavailable", "English speech recognition is not supported on this computer.",
                    kExitUnavailable);
    }

    SF_INFO info{};
    SoundFile audio{sf_open(path.c_str(), SFM_READ, &info)};
    if (audio.file == nullptr) {
        finish_with("error",
                    std::string("Cannot read the audio file ") + path + ": " + sf_strerror(nullptr),
                    kExitError);
    }
    if (info.samplerate != kSampleRate) {
        finish_with("error",
                    "The audio file " + path + " has " + std::to_string(info.samplerate) +
                        " samples per second; it must have 16000.",
                    kExitError);
    }

    // The search limits halve the time spent on speech at no loss on clear recordings, so the
    // transcript is ready well before frame description needs it.
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", model.hmm.c_str(), "-lm",
                                   model.lm.c_str(), "-dict", model.dict.c_str(), "-maxhmmpf",
                                   "3000", "-maxwpf", "5", "-logfn", "/dev/null", nullptr);
    ps_decoder_t* decoder = config != nullptr ? ps_init(config) : nullptr;
    if (decoder == nullptr) {
        finish_with("error", "The speech recognizer could not load its English model.", kExitError);
    }

    // Whole seconds of audio at a time; mixed down to one channel when there are more.
    const int channels = info.channels;
    std::vector<short> frames(static_cast<std::size_t>(kSampleRate / 10) * channels);
    std::vector<short> mono(kSampleRate / 10);
    ps_start_stream(decoder);
    ps_start_utt(decoder);
    bool in_utterance = false;
    sf_count_t got = 0;
    while ((got = sf_readf_short(audio.file, frames.data(), kSampleRate / 10)) > 0) {
        for (sf_count_t i = 0; i < got; ++i) {
            int sum = 0;
            for (int c = 0; c < channels; ++c)
                sum += frames[i * channels + c];
            mono[i] = static_cast<short>(sum / channels);
        }
        if (ps_process_raw(decoder, mono.data(), static_cast<size_t>(got), FALSE, FALSE) < 0) {
            finish_with("error", "Speech recognition failed while reading " + path, kExitError);
        }
        bool speech = ps_get_in_speech(decoder) != 0;
        if (speech)
            in_utterance = true;
        if (!speech && in_utterance) {
            ps_end_utt(decoder);
            emit_utterance(decoder);
            ps_start_utt(decoder);
            in_utterance = false;
        }
    }
    if (sf_error(audio.file) != SF_ERR_NO_ERROR) {
        finish_with(
            "error",
            std::string("Cannot read the audio file ") + path + ": " + sf_strerror(audio.file),
            kExitError);
    }
    ps_end_utt(decoder);
    if (in_utterance)
        emit_utterance(decoder);
    ps_free(decoder);
    cmd_ln_free_r(config);
    emit({{"status", "done"}});
    return kExitDone;
}
