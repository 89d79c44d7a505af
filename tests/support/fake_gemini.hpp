// A stand-in for Google's Gemini REST API on 127.0.0.1, for tests: it speaks the same request
// and answer shapes (model lookup, generateContent, the service's error bodies), checks the key
// header, answers by a script the test gives it and records every request.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace elvora::test {

// What the server answers to one request.
struct FakeReply {
    int http_status = 200;
    std::string text;           // the model's answer, when http_status is 200
    bool without_text = false;  // a 200 answer whose candidate holds no text
    std::string error_status;   // the service's status name, e.g. "RESOURCE_EXHAUSTED"
    std::string error_message;
    std::string error_reason;  // a details reason, e.g. "API_KEY_INVALID"
    double delay_seconds = 0;
    bool hang = false;  // never answer (until the server goes)

    static FakeReply answer(std::string text);
    static FakeReply error(int http_status, std::string status, std::string message,
                           std::string reason = "");
    static FakeReply invalid_key();
    static FakeReply delayed(FakeReply reply, double seconds);
    static FakeReply hanging();
    static FakeReply without_any_text();
};

// One request as the server saw it.
struct RecordedRequest {
    std::string method;
    std::string path;
    std::string model;
    std::string api_key;  // the x-goog-api-key header
    nlohmann::json body;  // null for a GET
    std::chrono::steady_clock::time_point arrived;
    // From the uploaded image, when there is one.
    std::string prompt;
    int image_width = 0;
    int image_height = 0;
    std::array<double, 3> mean_colour{};  // mean R, G, B
};

class FakeGemini {
  public:
    explicit FakeGemini(std::string api_key = "test-key");
    ~FakeGemini();
    FakeGemini(const FakeGemini&) = delete;
    FakeGemini& operator=(const FakeGemini&) = delete;

    // http://127.0.0.1:PORT
    std::string base_url() const;
    const std::string& api_key() const { return api_key_; }

    // Models the key may use; a lookup or a request for any other answers 404 NOT_FOUND.
    // "gemini-3.6-flash" and "gemini-2.5-flash" are known from the start.
    void add_model(const std::string& model);
    // Every model lookup answers this instead (a 403, a 429, a hang...).
    void fail_model_lookup(FakeReply reply);

    // generateContent for an image whose mean colour is nearest to rgb answers reply; with
    // several colours the nearest wins, so answers stay the same when workers call at once.
    void answer_colour(std::array<int, 3> rgb, FakeReply reply);
    // The answer when no colour rule is given, or the next ones in order (then back to the
    // colour rules and the default).
    void answer_default(FakeReply reply);
    void answer_next(std::vector<FakeReply> replies);
    // The answer to requests without an image (the rewrites that shorten a text).
    void answer_text_requests(FakeReply reply);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> generate_requests() const;

  private:
    FakeReply choose_reply(const RecordedRequest& request);
    void wait_or_hang(const FakeReply& reply);

    std::string api_key_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable stopping_cv_;
    bool stopping_ = false;
    std::set<std::string> models_;
    std::optional<FakeReply> model_lookup_failure_;
    std::vector<std::pair<std::array<int, 3>, FakeReply>> colour_replies_;
    FakeReply default_reply_;
    std::optional<FakeReply> text_reply_;
    std::deque<FakeReply> next_replies_;
    std::vector<RecordedRequest> requests_;
};

// Points the Gemini settings at a fake server for the life of the object: no pause between
// calls, no waiting between retries and no transcript, so that a run takes moments. The
// settings themselves come back through the test's SettingsGuard; the retry timing (not a
// setting) comes back here.
class FakeGeminiSettings {
  public:
    explicit FakeGeminiSettings(const FakeGemini& server);
    ~FakeGeminiSettings();
    FakeGeminiSettings(const FakeGeminiSettings&) = delete;
    FakeGeminiSettings& operator=(const FakeGeminiSettings&) = delete;
};

// A flat-colour JPEG frame of the given size, for requests to the fake server.
void write_colour_frame(const std::string& path, std::array<int, 3> rgb, int width = 320,
                        int height = 180);

}  // namespace elvora::test
