// The vision client against the fake Gemini server: configuration, model checks, the request
// it sends, retries with their waits, deadlines and the spacing of calls across threads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "analysis/describers/gemini_api.hpp"
#include "analysis/describers/vision.hpp"
#include "core/config.hpp"
#include "core/errors.hpp"
#include "support/fake_gemini.hpp"
#include "support/test_support.hpp"

namespace elvora::vision {
namespace {

using test::FakeGemini;
using test::FakeReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Records the waits between attempts instead of sleeping them.
struct RecordedWaits {
    std::mutex mutex;
    std::vector<double> seconds;
};

class GeminiClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        config::GEMINI_BASE_URL = server.base_url();
        config::GEMINI_API_DELAY_SECONDS = 0;
        set_retry_timing({[this](double s) {
                              std::lock_guard lock(waits.mutex);
                              waits.seconds.push_back(s);
                          },
                          15.0});
        configure_api(server.api_key());
    }
    void TearDown() override { set_retry_timing(default_retry_timing()); }

    std::string frame(std::array<int, 3> rgb, int width = 320, int height = 180) {
        auto path = dir / fmt::format("frame_{}_{}_{}_{}.jpg", rgb[0], rgb[1], rgb[2], width);
        test::write_colour_frame(path.string(), rgb, width, height);
        return path.string();
    }

    test::SettingsGuard settings;
    test::TempDir dir;
    FakeGemini server;
    RecordedWaits waits;
};

// Runs first in its own process (ctest runs each test alone), before anything configures.
TEST(GeminiClientState, GetClientBeforeConfigureFails) {
    try {
        get_client();
        FAIL() << "no client expected";
    } catch (const InputError& e) {
        EXPECT_STREQ(e.what(), "Gemini API not configured. Call configure_api() first.");
    }
}

TEST(GeminiBaseUrl, OnlyHttpsOrLoopbackHttpIsAccepted) {
    struct Case {
        std::string url;
        std::string accepted_as;  // empty: refused
    };
    const std::vector<Case> cases = {
        {"https://generativelanguage.googleapis.com", "https://generativelanguage.googleapis.com"},
        {"https://proxy.example.org/gemini/", "https://proxy.example.org/gemini"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"http://127.3.2.1", "http://127.3.2.1"},
        {"http://localhost:9000/", "http://localhost:9000"},
        {"http://[::1]:9000", "http://[::1]:9000"},
        {"http://generativelanguage.googleapis.com", ""},
        {"http://10.0.0.7:8080", ""},
        {"http://128.0.0.1", ""},
        {"http://127.0.0.1.example.com", ""},
        {"ftp://127.0.0.1", ""},
        {"file:///etc/passwd", ""},
        {"https://user:secret@example.org", ""},
        {"https://:secret@example.org", ""},
        {"https://example.org/?key=abc", ""},
        {"not a url", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        if (c.accepted_as.empty()) {
            EXPECT_THROW(gemini::checked_base_url(c.url), InputError) << c.url;
        } else {
            EXPECT_EQ(gemini::checked_base_url(c.url), c.accepted_as) << c.url;
        }
    }
    try {
        gemini::checked_base_url("http://example.org/v1?key=AIza-secret");
        FAIL();
    } catch (const InputError& e) {
        EXPECT_THAT(e.what(), HasSubstr("'http://example.org' must not carry"));
        EXPECT_THAT(e.what(), Not(HasSubstr("AIza-secret")));
    }
    try {
        gemini::checked_base_url("http://example.org:8080/v1");
        FAIL();
    } catch (const InputError& e) {
        EXPECT_THAT(e.what(), HasSubstr("'http://example.org' is refused"));
        EXPECT_THAT(e.what(), HasSubstr("https://"));
    }
}

TEST_F(GeminiClientTest, SameKeyAndAddressKeepTheClientAnotherKeyReplacesIt) {
    auto first = get_client();
    configure_api(server.api_key());
    EXPECT_EQ(get_client(), first);
    configure_api("another-key");
    auto second = get_client();
    EXPECT_NE(second, first);
    EXPECT_EQ(second->api_key(), "another-key");

    FakeGemini other_server;
    config::GEMINI_BASE_URL = other_server.base_url();
    configure_api("another-key");
    EXPECT_NE(get_client(), second);
    EXPECT_EQ(get_client()->base_url(), other_server.base_url());
}

TEST_F(GeminiClientTest, ConfigureRefusesAnEmptyKeyAndAnUnsafeAddress) {
    try {
        configure_api("");
        FAIL();
    } catch (const InputError& e) {
        EXPECT_STREQ(e.what(),
                     "No Gemini API key found. Run 'elvora set-key' or configure in the GUI "
                     "settings panel.");
    }
    for (const std::string key : {"key\r\nX-Injected: 1", "two words", "tab\tkey"}) {
        try {
            configure_api(key);
            FAIL() << key;
        } catch (const InputError& e) {
            EXPECT_THAT(e.what(), HasSubstr("spaces or control characters"));
            EXPECT_THAT(e.what(), Not(HasSubstr(key)));
        }
    }
    config::GEMINI_BASE_URL = "http://192.0.2.1";
    EXPECT_THROW(configure_api("k"), InputError);
}

TEST_F(GeminiClientTest, ValidateModelExplainsEachFailure) {
    EXPECT_EQ(validate_model(std::nullopt), "gemini-3.6-flash");
    EXPECT_EQ(validate_model("gemini-2.5-flash"), "gemini-2.5-flash");

    auto message_for = [&](const std::string& model) {
        return test::error_message<InputError>([&] { validate_model(model); }, "(no error)");
    };
    EXPECT_EQ(message_for("gemini-9"),
              "The Gemini model 'gemini-9' is not available to your key. Check the model name in "
              "Settings (recommended: gemini-3.6-flash).");

    configure_api("wrong-key");
    EXPECT_EQ(message_for("gemini-3.6-flash"),
              "Google did not accept your Gemini API key. Open Settings, paste a valid key, and "
              "press Save.");
    configure_api(server.api_key());

    server.fail_model_lookup(FakeReply::error(403, "PERMISSION_DENIED", "Permission denied."));
    EXPECT_THAT(message_for("gemini-3.6-flash"),
                HasSubstr("does not have permission to use 'gemini-3.6-flash'"));
    server.fail_model_lookup(
        FakeReply::error(429, "RESOURCE_EXHAUSTED", "Resource has been exhausted."));
    EXPECT_THAT(message_for("gemini-3.6-flash"), HasSubstr("reached its usage limit"));
    server.fail_model_lookup(FakeReply::error(500, "INTERNAL", "Something broke inside."));
    EXPECT_EQ(message_for("gemini-3.6-flash"),
              "Gemini returned an error: Gemini API error 500 INTERNAL: Something broke inside.");
}

TEST(GeminiClientNetwork, AnUnreachableServiceIsANetworkMessage) {
    test::SettingsGuard settings;
    test::RefusingPort refusing;
    config::GEMINI_BASE_URL = fmt::format("http://127.0.0.1:{}", refusing.port());
    configure_api("some-key");
    try {
        validate_model(std::nullopt);
        FAIL();
    } catch (const InputError& e) {
        EXPECT_STREQ(e.what(),
                     "Could not reach Google's Gemini service. Check your internet connection and "
                     "try again.");
    }
}

TEST_F(GeminiClientTest, RequestCarriesPromptThenImageThenThinkingLevel) {
    server.answer_default(
        FakeReply::answer("Line 1: SLIDE\nLine 2: Budget overview\nFOOTER: City Clerk\nNAMES: "
                          "Mayor; ; City Manager"));
    auto result = analyze_frame(frame({200, 30, 30}), 4500, "standard", 15, std::nullopt,
                                "We now turn to the budget.");
    EXPECT_EQ(result.timestamp_ms, 4500);
    EXPECT_TRUE(result.has_content);
    EXPECT_EQ(result.category, "SLIDE");
    EXPECT_EQ(result.description, "Budget overview");
    EXPECT_EQ(result.footer, "City Clerk");
    EXPECT_THAT(result.names, ElementsAre("Mayor", "City Manager"));
    EXPECT_TRUE(result.api_call_made);
    EXPECT_FALSE(result.skip_reason);

    auto sent = server.generate_requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].model, "gemini-3.6-flash");
    EXPECT_EQ(sent[0].api_key, server.api_key());
    EXPECT_THAT(sent[0].path, Not(HasSubstr(server.api_key())));
    const auto& parts = sent[0].body["contents"][0]["parts"];
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0]["text"], _build_prompt("standard", 15, "We now turn to the budget."));
    EXPECT_EQ(parts[1]["inline_data"]["mime_type"], "image/jpeg");
    EXPECT_EQ(sent[0].body["generationConfig"],
              nlohmann::json::parse(R"({"thinkingConfig": {"thinkingLevel": "low"}})"));
    EXPECT_NEAR(sent[0].mean_colour[0], 200, 3);

    analyze_frame(frame({200, 30, 30}), 0, "extended", std::nullopt, "gemini-2.5-flash");
    sent = server.generate_requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_FALSE(sent[1].body.contains("generationConfig"));
}

TEST_F(GeminiClientTest, NothingDescribableAndUnformattedAnswers) {
    struct Case {
        std::string answer;
        bool has_content;
        std::string category;
        std::optional<std::string> description;
    };
    const std::vector<Case> cases = {
        {"NO", false, "", std::nullopt},
        {"  No \n", false, "", std::nullopt},
        {"No.", true, "OTHER", "No."},
        {"SPEAKER", true, "OTHER", "SPEAKER"},
        {"SPEAKER\nA man at the podium.", true, "SPEAKER", "A man at the podium."},
    };
    for (const auto& c : cases) {
        server.answer_next({FakeReply::answer(c.answer)});
        auto result = analyze_frame(frame({10, 10, 10}), 100);
        EXPECT_EQ(result.has_content, c.has_content) << c.answer;
        EXPECT_EQ(result.category, c.category) << c.answer;
        EXPECT_EQ(result.description, c.description) << c.answer;
        EXPECT_EQ(result.skip_reason, c.has_content
                                          ? std::nullopt
                                          : std::optional<std::string>("no-describable-content"));
    }
}

TEST_F(GeminiClientTest, WideFramesAreScaledToTheUploadWidth) {
    analyze_frame(frame({40, 90, 200}, 1280, 720), 0);
    analyze_frame(frame({40, 90, 200}, 1000, 601), 0);
    config::GEMINI_MAX_IMAGE_WIDTH = 640;
    analyze_frame(frame({40, 90, 200}, 1000, 601), 0);
    auto sent = server.generate_requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].image_width, 1024);
    EXPECT_EQ(sent[0].image_height, 576);
    EXPECT_EQ(sent[1].image_width, 1000);
    EXPECT_EQ(sent[1].image_height, 601);
    EXPECT_EQ(sent[2].image_width, 640);
    EXPECT_EQ(sent[2].image_height, 384);  // 601 × 0.64 = 384.64, truncated
    EXPECT_NEAR(sent[0].mean_colour[2], 200, 3);
}

TEST_F(GeminiClientTest, FailedAttemptsWaitTwoThenFourSecondsThenGiveUp) {
    config::GEMINI_API_DELAY_SECONDS = 5;  // retries must not wait for the call spacing again
    _rate_limit();
    config::GEMINI_API_DELAY_SECONDS = 0;
    server.answer_default(FakeReply::error(500, "INTERNAL", "An internal error has occurred."));
    try {
        analyze_frame(frame({1, 2, 3}), 0);
        FAIL();
    } catch (const RuntimeFailure& e) {
        EXPECT_STREQ(e.what(),
                     "Gemini API call failed after 3 retries: Gemini API error 500 INTERNAL: An "
                     "internal error has occurred.");
    }
    EXPECT_THAT(waits.seconds, ElementsAre(2.0, 4.0));
    EXPECT_EQ(server.generate_requests().size(), 3u);

    waits.seconds.clear();
    config::GEMINI_MAX_RETRIES = 4;
    EXPECT_THROW(analyze_frame(frame({1, 2, 3}), 0), RuntimeFailure);
    EXPECT_THAT(waits.seconds, ElementsAre(2.0, 4.0, 8.0));
}

TEST_F(GeminiClientTest, AFailedAttemptIsRetriedAndTheLaterAnswerCounts) {
    server.answer_next({FakeReply::error(429, "RESOURCE_EXHAUSTED", "Quota exceeded."),
                        FakeReply::without_any_text(), FakeReply::answer("VOTE\nPassed 5-0.")});
    auto result = analyze_frame(frame({1, 2, 3}), 0);
    EXPECT_EQ(result.category, "VOTE");
    EXPECT_EQ(result.description, "Passed 5-0.");
    EXPECT_THAT(waits.seconds, ElementsAre(2.0, 4.0));
}

TEST_F(GeminiClientTest, AnAnswerWithoutTextAndAMissingFrameAreFailures) {
    server.answer_default(FakeReply::without_any_text());
    try {
        analyze_frame(frame({1, 2, 3}), 0);
        FAIL();
    } catch (const RuntimeFailure& e) {
        EXPECT_THAT(e.what(), HasSubstr("after 3 retries: Gemini answered without any text "
                                        "(finish reason: SAFETY)"));
    }
    try {
        analyze_frame((dir / "missing.jpg").string(), 0);
        FAIL();
    } catch (const RuntimeFailure& e) {
        EXPECT_THAT(e.what(), HasSubstr("missing.jpg"));
    }
}

TEST_F(GeminiClientTest, AnInvalidKeyIsExplainedAndTheKeyIsNeverInTheError) {
    configure_api("AIza-not-a-valid-key");
    try {
        analyze_frame(frame({1, 2, 3}), 0);
        FAIL();
    } catch (const RuntimeFailure& e) {
        EXPECT_THAT(e.what(), HasSubstr("400 INVALID_ARGUMENT"));
        EXPECT_THAT(e.what(), Not(HasSubstr("AIza-not-a-valid-key")));
        EXPECT_EQ(explain_api_error(e.what(), "gemini-3.6-flash"),
                  "Google did not accept your Gemini API key. Open Settings, paste a valid key, "
                  "and press Save.");
    }
}

TEST_F(GeminiClientTest, AHungRequestIsAbandonedAtItsDeadline) {
    // The client keeps the 60 s request time-out it was made with; the attempt's deadline
    // follows the setting, so here the deadline, not the request time-out, ends the wait.
    FakeGemini hanging;
    hanging.answer_default(FakeReply::hanging());
    config::GEMINI_BASE_URL = hanging.base_url();
    config::GEMINI_TIMEOUT_SECONDS = 60;
    configure_api(hanging.api_key());
    config::GEMINI_TIMEOUT_SECONDS = 1;
    config::GEMINI_MAX_RETRIES = 2;
    set_retry_timing({[](double) {}, 0.0});
    try {
        analyze_frame(frame({1, 2, 3}), 0);
        FAIL();
    } catch (const RuntimeFailure& e) {
        // The attempts' 1 s deadlines ended the wait, not the 60 s request time-out.
        EXPECT_STREQ(e.what(),
                     "Gemini API call failed after 2 retries: The Gemini request timed out: no "
                     "answer within 1 seconds");
        EXPECT_THAT(explain_api_error(e.what(), "m"), HasSubstr("Could not reach"));
    }
    // The server may take the abandoned second request in a little after the client gave up
    // on it (a loaded machine, the thread sanitizer): wait for it, then count.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (hanging.generate_requests().size() < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(hanging.generate_requests().size(), 2u);
}

TEST_F(GeminiClientTest, TheRequestTimeOutEndsASlowAnswer) {
    // A client is made with the time-out of its moment: a new key makes a new one.
    FakeGemini slow("a-second-key");
    slow.answer_default(FakeReply::delayed(FakeReply::answer("SLIDE\nLate."), 5));
    config::GEMINI_BASE_URL = slow.base_url();
    config::GEMINI_TIMEOUT_SECONDS = 1;
    configure_api(slow.api_key());
    config::GEMINI_MAX_RETRIES = 1;
    try {
        analyze_frame(frame({1, 2, 3}), 0);
        FAIL();
    } catch (const RuntimeFailure& e) {
        EXPECT_THAT(e.what(), HasSubstr("Network error while calling Gemini"));
        EXPECT_THAT(explain_api_error(e.what(), "m"), HasSubstr("Could not reach"));
    }
}

TEST_F(GeminiClientTest, FourWorkersGetTheAnswerForTheirOwnFrameAndCallsAreSpaced) {
    const std::vector<std::pair<std::array<int, 3>, std::string>> colours = {
        {{220, 20, 20}, "SLIDE\nRed slide."},
        {{20, 200, 20}, "GRAPHIC\nGreen chart."},
        {{20, 20, 220}, "VOTE\nBlue vote board."},
        {{230, 230, 230}, "LOWER_THIRD\nWhite banner."},
    };
    for (const auto& [rgb, answer] : colours)
        server.answer_colour(rgb, FakeReply::delayed(FakeReply::answer(answer), 0.05));
    std::vector<std::string> frames;
    for (const auto& [rgb, answer] : colours)
        frames.push_back(frame(rgb));

    config::GEMINI_API_DELAY_SECONDS = 0.3;
    const auto before = std::chrono::steady_clock::now();
    std::vector<std::future<std::vector<std::string>>> workers;
    for (int w = 0; w < 4; ++w) {
        workers.push_back(std::async(std::launch::async, [&, w] {
            std::vector<std::string> got;
            for (int i = 0; i < 3; ++i) {
                int which = (w + i) % 4;
                got.push_back(*analyze_frame(frames[which], which).description);
            }
            return got;
        }));
    }
    for (int w = 0; w < 4; ++w) {
        auto got = workers[w].get();
        for (int i = 0; i < 3; ++i) {
            int which = (w + i) % 4;
            EXPECT_EQ(got[i], colours[which].second.substr(colours[which].second.find('\n') + 1));
        }
    }
    auto sent = server.generate_requests();
    ASSERT_EQ(sent.size(), 12u);
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    for (const auto& request : sent)
        arrivals.push_back(request.arrived);
    std::sort(arrivals.begin(), arrivals.end());
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
        // Calls start at slots at least the delay apart, the first no earlier than `before`,
        // and a request arrives after its call started: the k-th arrival is at least k delays
        // after `before`, however a busy machine schedules the workers.
        EXPECT_GE(arrivals[i] - before, std::chrono::milliseconds(300) * i) << i;
    }
}

}  // namespace
}  // namespace elvora::vision
