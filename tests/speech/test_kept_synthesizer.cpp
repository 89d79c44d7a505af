// One Festival process kept per worker: the same clips as a process per clip, texts that can
// never become Scheme, a hung or killed process replaced by a fresh one, and workers side by
// side.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "core/errors.hpp"
#include "speech/festival_session.hpp"
#include "speech/speech_synthesizer.hpp"
#include "speech/tts.hpp"
#include "support/test_support.hpp"
#include "system/media_tools.hpp"
#include "system/subprocess_tracker.hpp"
#include "system/workspace.hpp"

namespace elvora::tts {
namespace {

namespace fs = std::filesystem;

bool alive(pid_t pid) {
    return pid > 0 && ::kill(pid, 0) == 0;
}

// The processor time a process has used, in clock ticks (user plus system), or -1 once gone.
long cpu_ticks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return -1;
    // Fields after the command name, which is in parentheses and may hold spaces.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    long user = 0, system = 0;
    for (int index = 3; rest >> field; ++index) {
        if (index == 14)
            user = std::stol(field);
        if (index == 15) {
            system = std::stol(field);
            break;
        }
    }
    return user + system;
}

// Waits until the process has worked for more than a few ticks past `since`: it is speaking.
bool becomes_busy(pid_t pid, long since) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        const long now = cpu_ticks(pid);
        if (now < 0)
            return false;
        if (now > since + 5)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class KeptSynthesizerTest : public ::testing::Test {
  protected:
    void TearDown() override {
        // Nothing of the kept processes outlives their scopes: no process, no private folder.
        EXPECT_EQ(subprocess_tracker::active_count(), 0u);
        EXPECT_TRUE(test::listing(workspace::app_workspace_root()).empty());
    }
    test::SettingsGuard settings;
    test::TempDir dir;
};

TEST_F(KeptSynthesizerTest, GivesTheClipsOfAProcessPerClipAndRunsNoSchemeFromTheText) {
    const fs::path planted = dir / "planted";
    const std::vector<std::string> texts = {
        "The motion carried, five votes to two.",
        "She said \"yes\"; then (after a pause) no.",
        "A back\\slash, a semicolon; and \\\" a quote.",
        "\") (system \"touch " + planted.string() + "\") (print \"",
    };
    std::vector<std::string> per_clip;
    for (std::size_t i = 0; i < texts.size(); ++i)
        per_clip.push_back(test::read_file(
            synthesize(texts[i], dir.path(), "single_" + std::to_string(i) + ".wav").wav_path));

    KeptSynthesizer kept;
    pid_t first_pid = -1;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        auto result = synthesize(texts[i], dir.path(), "kept_" + std::to_string(i) + ".wav");
        EXPECT_GT(result.duration_ms, 500) << texts[i];
        EXPECT_EQ(test::read_file(result.wav_path), per_clip[i]) << texts[i];
        auto* session = KeptSynthesizer::session_for_this_thread("festival");
        ASSERT_NE(session, nullptr);
        if (i == 0)
            first_pid = session->pid();
        EXPECT_GT(session->pid(), 0) << "the kept process runs";
        EXPECT_EQ(session->pid(), first_pid) << "one process serves every clip";
    }
    EXPECT_FALSE(fs::exists(planted)) << "text was run as Scheme";
    // Only the clips: no request or raw files beside them.
    for (const auto& name : test::listing(dir.path()))
        EXPECT_TRUE(name.starts_with("single_") || name.starts_with("kept_")) << name;
}

TEST_F(KeptSynthesizerTest, DroppingSentencesWorksAsWithAProcessPerClip) {
    const std::string text =
        "The meeting is called to order. Roll call follows. All nine members of the council "
        "are present today.";
    auto alone = synthesize_to_fit(text, 4000, dir.path(), "alone.wav");
    KeptSynthesizer kept;
    auto fitted = synthesize_to_fit(text, 4000, dir.path(), "kept.wav");
    ASSERT_TRUE(alone && fitted);
    EXPECT_EQ(fitted->description_text, alone->description_text);
    EXPECT_EQ(fitted->duration_ms, alone->duration_ms);
    EXPECT_TRUE(fitted->was_trimmed);
}

TEST_F(KeptSynthesizerTest, AHungProcessIsKilledAtTheDeadlineAndTheNextClipGetsANewOne) {
    // A stand-in festival that never answers the first time, then the real one.
    test::TempDir bin;
    test::write_script(bin / "festival", "if [ ! -e '" + (bin / "hung").string() +
                                             "' ]; then\n  echo $$ > '" + (bin / "hung").string() +
                                             "'\n  exec sleep 1000\nfi\nexec /usr/bin/festival "
                                             "\"$@\"");
    test::PathGuard path(test::path_with(bin.path()));
    KeptSynthesizer kept;
    auto synthesizer = current_synthesizer();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(
        synthesizer->speak("Nobody answers.", "cmu_us_slt_arctic_hts", dir / "hung.wav", 2.0),
        TimeoutError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    const pid_t hung = std::stoi(test::read_file(bin / "hung"));
    EXPECT_FALSE(alive(hung));
    EXPECT_EQ(subprocess_tracker::active_count(), 0u);
    EXPECT_FALSE(fs::exists(dir / "hung.wav"));

    synthesizer->speak("Now it answers.", "cmu_us_slt_arctic_hts", dir / "next.wav", 60.0);
    EXPECT_GT(fs::file_size(dir / "next.wav"), 1000u);
    EXPECT_EQ(test::listing(dir.path()), std::vector<std::string>{"next.wav"});
}

TEST_F(KeptSynthesizerTest, KillAllDuringAClipLeavesNoProcessAndNoFile) {
    std::string long_text;
    for (int i = 0; i < 40; ++i)
        long_text += "This sentence is here to keep the synthesizer busy for a while. ";
    std::promise<pid_t> started;
    auto call = std::async(std::launch::async, [&] {
        KeptSynthesizer kept;
        // Start the process with a short clip, then speak the long one.
        synthesize("Ready.", dir.path(), "ready.wav");
        started.set_value(KeptSynthesizer::session_for_this_thread("festival")->pid());
        return synthesize(long_text, dir.path(), "long.wav");
    });
    const pid_t pid = started.get_future().get();
    ASSERT_TRUE(alive(pid));
    // Idle between clips, the process uses no processor; working on the long clip, it does.
    ASSERT_TRUE(becomes_busy(pid, cpu_ticks(pid))) << "the long clip never started";
    subprocess_tracker::kill_all();
    EXPECT_THROW(call.get(), ProcessFailure);
    EXPECT_FALSE(alive(pid));
    EXPECT_EQ(test::listing(dir.path()), std::vector<std::string>{"ready.wav"});
}

// The kept process starts with a small Lisp heap; a sentence too long for it is spoken again
// by a process with Festival's default heap, and nothing of the failure reaches the caller.
TEST_F(KeptSynthesizerTest, ASentenceTooLongForTheSmallHeapIsSpokenByAProcessWithTheDefaultOne) {
    std::string sentence = "The chair";
    for (int i = 0; i < 12; ++i)
        sentence += " reads the agenda of the evening";
    sentence += ".";
    const auto festival = media_tools::search_path("festival");
    ASSERT_TRUE(festival);
    FestivalSession roomy(*festival, 0);
    const std::string expected =
        test::read_file(roomy.speak(sentence, "cmu_us_slt_arctic_hts", 120));

    // Enough for the voice and a short clip, not for the long sentence.
    FestivalSession small(*festival, 60'000);
    const fs::path ready = small.speak("Ready.", "cmu_us_slt_arctic_hts", 60);
    EXPECT_GT(fs::file_size(ready), 1000u);
    const pid_t first = small.pid();
    const fs::path spoken = small.speak(sentence, "cmu_us_slt_arctic_hts", 120);
    EXPECT_EQ(test::read_file(spoken), expected);
    EXPECT_NE(small.pid(), first) << "the long sentence needed a new process";
    EXPECT_FALSE(alive(first));
    const pid_t second = small.pid();
    small.speak("Ready again.", "cmu_us_slt_arctic_hts", 60);
    EXPECT_EQ(small.pid(), second) << "the process with the default heap is kept";
}

TEST_F(KeptSynthesizerTest, TwoWorkersGiveTheClipsOfOne) {
    const std::vector<std::string> texts = {
        "Item one is the budget.", "Item two is the parks plan.", "Item three is public comment.",
        "Item four is adjournment."};
    std::vector<std::string> one_worker;
    {
        KeptSynthesizer kept;
        for (std::size_t i = 0; i < texts.size(); ++i)
            one_worker.push_back(test::read_file(
                synthesize(texts[i], dir.path(), "one_" + std::to_string(i) + ".wav").wav_path));
    }
    std::vector<std::string> two_workers(texts.size());
    auto worker = [&](std::size_t first) {
        KeptSynthesizer kept;
        for (std::size_t i = first; i < texts.size(); i += 2)
            two_workers[i] = test::read_file(
                synthesize(texts[i], dir.path(), "two_" + std::to_string(i) + ".wav").wav_path);
    };
    std::thread a(worker, 0);
    std::thread b(worker, 1);
    a.join();
    b.join();
    EXPECT_EQ(two_workers, one_worker);
}

}  // namespace
}  // namespace elvora::tts
