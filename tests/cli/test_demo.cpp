// `elvora demo` end to end: a fresh home without a key, the Gemini address pointed at a port
// that would queue any connection, and the whole main job run on this computer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "demo/sample_meeting.hpp"
#include "support/test_support.hpp"

namespace {

using namespace elvora;
namespace fs = std::filesystem;

std::vector<std::string> words_of(const std::string& text) {
    std::string out;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        out += std::isalnum(u) ? static_cast<char>(std::tolower(u)) : ' ';
    }
    return split_whitespace(out);
}

// The share of want's words found in got in the same order (longest common subsequence).
double share_in_order(const std::vector<std::string>& want, const std::vector<std::string>& got) {
    std::vector<std::vector<int>> best(want.size() + 1, std::vector<int>(got.size() + 1, 0));
    for (std::size_t i = 1; i <= want.size(); ++i) {
        for (std::size_t j = 1; j <= got.size(); ++j) {
            best[i][j] = want[i - 1] == got[j - 1] ? best[i - 1][j - 1] + 1
                                                   : std::max(best[i - 1][j], best[i][j - 1]);
        }
    }
    return want.empty() ? 1.0 : best[want.size()][got.size()] / static_cast<double>(want.size());
}

// A socket on 127.0.0.1 that listens but never accepts: a connection attempt would complete
// into its queue, where accept() finds it afterwards.
class SilentListener {
  public:
    SilentListener() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(fd_, 16), 0);
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        fcntl(fd_, F_SETFL, O_NONBLOCK);
    }
    ~SilentListener() { close(fd_); }
    int port() const { return port_; }
    bool someone_connected() {
        const int client = accept(fd_, nullptr, nullptr);
        if (client < 0)
            return false;
        close(client);
        return true;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(Demo, RunsTheWholeJobOnThisComputerWithoutAKeyOrANetwork) {
    test::EnvGuard no_key("GEMINI_API_KEY", std::nullopt);
    test::TempDir dir;
    SilentListener gemini;
    const auto out = dir / "demo";
    // About a minute alone; the limit only guards against a hang, on a loaded machine too.
    const auto result = test::run_program(
        {test::elvora_path(), "--gemini-base-url",
         "http://127.0.0.1:" + std::to_string(gemini.port()), "demo", out.string()},
        540);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_FALSE(gemini.someone_connected()) << "nothing may be sent in local mode";
    EXPECT_NE(result.err.find("nothing is sent"), std::string::npos) << result.err;

    std::set<std::string> printed;
    for (const auto& line : split_lines(result.out)) {
        if (line.empty())
            continue;
        EXPECT_TRUE(fs::is_regular_file(line)) << line;
        EXPECT_GT(fs::file_size(line), 0u) << line;
        printed.insert(fs::path(line).filename().string());
    }
    const std::string base = "riverton-council-meeting";
    const std::set<std::string> expected = {
        base + ".mp4",
        base + "_elvora_standard.mp4",
        base + "_elvora_standard.mp3",
        base + "_elvora_extended.mp4",
        base + "_elvora_extended.mp3",
        base + "_descriptions_only.mp3",
        base + "_descriptions.vtt",
        base + "_descriptions.txt",
        base + "_elvora_log.json",
    };
    EXPECT_EQ(printed, expected);

    const auto review =
        nlohmann::json::parse(test::read_file(out / (base + "_elvora_review.json")));
    EXPECT_EQ(review["gemini_model"], "local");
    EXPECT_EQ(review["describer"], "local");
    EXPECT_EQ(review["api_calls_made"], 0);
    EXPECT_EQ(review["mode"], "both");

    // The text script reads every slide's words in order, the speaker's banner too.
    std::vector<std::vector<std::string>> script;
    for (const auto& line : split_lines(test::read_file(out / (base + "_descriptions.txt"))))
        script.push_back(words_of(line));
    auto best_share = [](const std::string& text, const auto& pieces) {
        double best = 0;
        for (const auto& piece : pieces)
            best = std::max(best, share_in_order(words_of(text), piece));
        return best;
    };
    // The description track carries the standard texts: each slide's title and then only
    // words of that slide, in its order.
    const auto track = test::validate_vtt(out / (base + "_descriptions.vtt"));
    for (const auto& error : track["errors"])  // only the header lines' known complaint
        EXPECT_EQ(error["message"], "No blank line after the signature.") << error.dump();
    std::vector<std::vector<std::string>> cues;
    for (const auto& cue : track["cues"]) {
        auto words = words_of(cue["text"].get<std::string>());
        if (!words.empty() && words.front() == "slide")
            words.erase(words.begin());
        cues.push_back(words);
    }
    for (const auto& slide : demo::sample_slides()) {
        std::string text = slide.title;
        for (const auto& line : slide.lines)
            text += " " + line;
        EXPECT_GE(best_share(text, script), 0.95) << text;
        const bool carried = std::any_of(cues.begin(), cues.end(), [&](const auto& cue) {
            return share_in_order(words_of(slide.title), cue) == 1.0 &&
                   share_in_order(cue, words_of(text)) >= 0.95;
        });
        EXPECT_TRUE(carried) << text << "\n" << track["cues"].dump(1);
    }
    EXPECT_EQ(best_share("Maria Delgado City Clerk", script), 1.0);
    EXPECT_EQ(best_share("Maria Delgado City Clerk", cues), 1.0) << track["cues"].dump(1);
}

}  // namespace
