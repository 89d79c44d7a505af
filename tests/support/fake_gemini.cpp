#include "support/fake_gemini.hpp"

#include <httplib.h>
#include <openssl/evp.h>

#include <regex>
#include <stdexcept>

#include "analysis/frames/image.hpp"
#include "analysis/describers/vision.hpp"
#include "core/config.hpp"

namespace elvora::test {

using nlohmann::json;

FakeReply FakeReply::answer(std::string text) {
    FakeReply reply;
    reply.text = std::move(text);
    return reply;
}

// An empty reason leaves the details list out of the error body altogether.
FakeReply FakeReply::error(int http_status, std::string status, std::string message,
                           std::string reason) {
    FakeReply reply;
    reply.http_status = http_status;
    reply.error_status = std::move(status);
    reply.error_message = std::move(message);
    reply.error_reason = std::move(reason);
    return reply;
}

// Also what the server itself sends for a wrong key. The reason is what sets this 400 apart from
// other INVALID_ARGUMENT errors.
FakeReply FakeReply::invalid_key() {
    return error(400, "INVALID_ARGUMENT", "API key not valid. Please pass a valid API key.",
                 "API_KEY_INVALID");
}

// Wraps any other reply: delayed(error(503, ...), 2) waits two seconds and then fails.
FakeReply FakeReply::delayed(FakeReply reply, double seconds) {
    reply.delay_seconds = seconds;
    return reply;
}

// Holds the request open until the server is being destroyed.
FakeReply FakeReply::hanging() {
    FakeReply reply;
    reply.hang = true;
    return reply;
}

// Still an HTTP 200: the candidate has finish reason SAFETY and an empty parts list, so a client
// must cope with a success that holds no answer.
FakeReply FakeReply::without_any_text() {
    FakeReply reply;
    reply.without_text = true;
    return reply;
}

namespace {

std::vector<std::uint8_t> from_base64(const std::string& text) {
    // Four characters give three bytes, with three bytes to spare. "TWE=" gets room for 6; the
    // decoder returns 3, and the one padding character brings that down to the 2 bytes of "Ma".
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0)
        throw std::runtime_error("bad base64");
    std::size_t size = static_cast<std::size_t>(n);
    // EVP_DecodeBlock counts padding bytes as data.
    if (text.size() >= 1 && text.back() == '=')
        --size;
    // The length tests keep an empty string from being indexed; "TQ==" loses a byte to each test
    // and leaves one.
    if (text.size() >= 2 && text[text.size() - 2] == '=')
        --size;
    out.resize(size);
    return out;
}

json error_body(const FakeReply& reply) {
    json error = {{"code", reply.http_status},
                  {"message", reply.error_message},
                  {"status", reply.error_status}};
    if (!reply.error_reason.empty()) {
        error["details"] = json::array({{{"@type", "type.googleapis.com/google.rpc.ErrorInfo"},
                                         {"reason", reply.error_reason},
                                         {"domain", "googleapis.com"}}});
    }
    return json{{"error", error}};
}

// A client has to skip the part marked as a thought and read the next one; taking the first part
// would yield the wrong text.
json answer_body(const FakeReply& reply) {
    json candidate = {{"finishReason", "STOP"}, {"index", 0}};
    if (reply.without_text) {
        candidate["finishReason"] = "SAFETY";
        candidate["content"] = {{"role", "model"}, {"parts", json::array()}};
    } else {
        // A thought part comes first, as thinking models send it; it is not the answer.
        candidate["content"] = {
            {"role", "model"},
            {"parts", json::array({{{"text", "Thinking about the frame."}, {"thought", true}},
                                   {{"text", reply.text}}})}};
    }
    return json{{"candidates", json::array({candidate})},
                {"usageMetadata", {{"promptTokenCount", 1200}, {"candidatesTokenCount", 60}}}};
}

void send(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json; charset=UTF-8");
}

}  // namespace

// Routes are set first, then the port is bound, then the thread starts, so no request meets a
// half-built server. The constructor returns once the server is running, and base_url() can be
// used at once.
FakeGemini::FakeGemini(std::string api_key)
    : api_key_(std::move(api_key)), server_(std::make_unique<httplib::Server>()) {
    models_ = {"gemini-3.6-flash", "gemini-2.5-flash"};
    default_reply_ = FakeReply::answer("SLIDE\nA slide.");

    auto record = [](const httplib::Request& req) {
        RecordedRequest rec;
        rec.method = req.method;
        rec.path = req.path;
        rec.arrived = std::chrono::steady_clock::now();
        rec.api_key = req.get_header_value("x-goog-api-key");
        // The route's first group is the model name:
        // "/v1beta/models/gemini-2.5-flash:generateContent" gives "gemini-2.5-flash".
        if (req.matches.size() > 1)
            rec.model = req.matches[1];
        // Parsing without exceptions turns bad JSON into a discarded value. The generateContent
        // handler then throws on its first at() and answers 400.
        if (!req.body.empty())
            rec.body = json::parse(req.body, nullptr, false);
        return rec;
    };
    // True means the refusal has already been sent and the handler must return without writing
    // another answer.
    auto key_refused = [this](const RecordedRequest& rec, httplib::Response& res) {
        if (rec.api_key == api_key_)
            return false;
        send(res, 400, error_body(FakeReply::invalid_key()));
        return true;
    };

    // The two helper lambdas are captured by copy because they are locals of the constructor,
    // which has returned by the time later requests come in.
    server_->Get(R"(/v1beta/models/([^/:]+))", [=, this](const httplib::Request& req,
                                                         httplib::Response& res) {
        RecordedRequest rec = record(req);
        std::optional<FakeReply> failure;
        bool known = false;
        {
            // The shared state is copied out and the lock released before anything is sent, since
            // wait_or_hang locks the same mutex. Recording comes before the key check, so tests
            // also see refused requests.
            std::lock_guard lock(mutex_);
            requests_.push_back(rec);
            failure = model_lookup_failure_;
            known = models_.count(rec.model) > 0;
        }
        if (key_refused(rec, res))
            return;
        // Comes before the test for a known model, so a set failure hits every lookup with a valid
        // key.
        if (failure) {
            wait_or_hang(*failure);
            send(res, failure->http_status, error_body(*failure));
            return;
        }
        if (!known) {
            send(res, 404,
                 error_body(FakeReply::error(404, "NOT_FOUND",
                                             "models/" + rec.model +
                                                 " is not found for API "
                                                 "version v1beta, or is not supported.")));
            return;
        }
        send(res, 200, {{"name", "models/" + rec.model}, {"displayName", rec.model}});
    });

    server_->Post(R"(/v1beta/models/([^/:]+):generateContent)", [=, this](
                                                                    const httplib::Request& req,
                                                                    httplib::Response& res) {
        RecordedRequest rec = record(req);
        // A missing field, bad base64 or an undecodable JPEG ends in the catch below as a 400, and
        // such a request is not added to the recorded ones.
        try {
            for (const auto& part : rec.body.at("contents").at(0).at("parts")) {
                // With several text parts, the last one is kept as the prompt.
                if (part.contains("text"))
                    rec.prompt = part["text"].get<std::string>();
                if (part.contains("inline_data")) {
                    auto bytes = from_base64(part["inline_data"]["data"].get<std::string>());
                    auto frame = image::decode_jpeg_data(bytes, "uploaded frame");
                    rec.image_width = frame.width;
                    rec.image_height = frame.height;
                    std::array<double, 3> sum{};
                    const std::size_t pixels = static_cast<std::size_t>(frame.width) * frame.height;
                    // Sums each colour over all pixels. The second pixel of a three-channel frame
                    // is read at indexes 3, 4 and 5; with one channel, index 1 counts for red,
                    // green and blue alike.
                    for (std::size_t i = 0; i < pixels; ++i) {
                        for (int c = 0; c < 3; ++c)
                            sum[c] +=
                                frame.pixels[i * frame.channels + (frame.channels == 3 ? c : 0)];
                    }
                    for (int c = 0; c < 3; ++c)
                        rec.mean_colour[c] = sum[c] / static_cast<double>(pixels);
                }
            }
        } catch (const std::exception& e) {
            send(res, 400,
                 error_body(FakeReply::error(400, "INVALID_ARGUMENT",
                                             std::string("Bad request: ") + e.what())));
            return;
        }
        bool known = false;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(rec);
            known = models_.count(rec.model) > 0;
        }
        if (key_refused(rec, res))
            return;
        if (!known) {
            send(res, 404,
                 error_body(
                     FakeReply::error(404, "NOT_FOUND", "models/" + rec.model + " is not found")));
            return;
        }
        // Chosen before the wait, so queued replies are handed out without regard to how long an
        // earlier one is delayed.
        FakeReply reply = choose_reply(rec);
        wait_or_hang(reply);
        if (reply.http_status != 200) {
            send(res, reply.http_status, error_body(reply));
            return;
        }
        send(res, 200, answer_body(reply));
    });

    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0)
        throw std::runtime_error("the fake Gemini server could not listen on 127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_->is_running()) {
        if (std::chrono::steady_clock::now() > give_up) {
            // The destructor does not run when a constructor throws, and destroying a thread that
            // was not joined ends the program, so the thread is stopped and joined here first.
            server_->stop();
            thread_.join();
            throw std::runtime_error("the fake Gemini server did not start listening");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

FakeGemini::~FakeGemini() {
    {
        // Waiting handlers are released before the server is stopped; a hanging one would
        // otherwise keep its thread busy and block the shutdown. The flag is set under the lock so
        // that no handler misses the wake-up.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopping_cv_.notify_all();
    server_->stop();
    thread_.join();
}

std::string FakeGemini::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeGemini::add_model(const std::string& model) {
    std::lock_guard lock(mutex_);
    models_.insert(model);
}

// Stays in force for later lookups too, unlike the replies queued by answer_next.
void FakeGemini::fail_model_lookup(FakeReply reply) {
    std::lock_guard lock(mutex_);
    model_lookup_failure_ = std::move(reply);
}

void FakeGemini::answer_colour(std::array<int, 3> rgb, FakeReply reply) {
    std::lock_guard lock(mutex_);
    colour_replies_.emplace_back(rgb, std::move(reply));
}

void FakeGemini::answer_default(FakeReply reply) {
    std::lock_guard lock(mutex_);
    default_reply_ = std::move(reply);
}

void FakeGemini::answer_text_requests(FakeReply reply) {
    std::lock_guard lock(mutex_);
    text_reply_ = std::move(reply);
}

// Each queued reply serves one generateContent request, in order, ahead of the other settings. A
// further call adds to what is still queued.
void FakeGemini::answer_next(std::vector<FakeReply> replies) {
    std::lock_guard lock(mutex_);
    for (auto& reply : replies)
        next_replies_.push_back(std::move(reply));
}

std::vector<RecordedRequest> FakeGemini::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<RecordedRequest> FakeGemini::generate_requests() const {
    std::vector<RecordedRequest> out;
    // Works on the copy that requests() makes under its own lock, so none is taken here.
    for (auto& rec : requests()) {
        if (rec.method == "POST")
            out.push_back(rec);
    }
    return out;
}

FakeReply FakeGemini::choose_reply(const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    if (!next_replies_.empty()) {
        FakeReply reply = next_replies_.front();
        next_replies_.pop_front();
        return reply;
    }
    // A width of 0 marks a request without a decoded image.
    if (request.image_width == 0 && text_reply_)
        return *text_reply_;
    const FakeReply* best = nullptr;
    double best_distance = 0;
    for (const auto& [rgb, reply] : colour_replies_) {
        // Squared distance, because JPEG shifts colours a little and an exact match would fail. A
        // mean of (250, 5, 5) is 75 from red (255, 0, 0) and 125025 from blue (0, 0, 255), so
        // red's reply is chosen. On a tie the colour registered first wins.
        double distance = 0;
        for (int c = 0; c < 3; ++c) {
            double d = request.mean_colour[c] - rgb[c];
            distance += d * d;
        }
        if (best == nullptr || distance < best_distance) {
            best = &reply;
            best_distance = distance;
        }
    }
    // No distance is too far, so the default is reached only when no colour is registered.
    return best != nullptr ? *best : default_reply_;
}

// The mutex is free while a handler waits here, so other requests and the test's own calls go on.
// Shutdown cuts either wait short.
void FakeGemini::wait_or_hang(const FakeReply& reply) {
    std::unique_lock lock(mutex_);
    if (reply.hang) {
        stopping_cv_.wait(lock, [this] { return stopping_; });
    } else if (reply.delay_seconds > 0) {
        stopping_cv_.wait_for(lock, std::chrono::duration<double>(reply.delay_seconds),
                              [this] { return stopping_; });
    }
}

// Makes a frame of one solid colour, so its mean stays close to rgb after compression and
// answer_colour can recognise it. Components must lie in 0 to 255: the narrowing cast would turn
// 256 into 0.
void write_colour_frame(const std::string& path, std::array<int, 3> rgb, int width, int height) {
    image::Image frame{width, height, 3, {}};
    frame.pixels.resize(static_cast<std::size_t>(width) * height * 3);
    for (std::size_t i = 0; i < frame.pixels.size(); i += 3) {
        for (int c = 0; c < 3; ++c)
            frame.pixels[i + c] = static_cast<std::uint8_t>(rgb[c]);
    }
    image::encode_jpeg(frame, path, 95);
}

// Changes program-wide settings, so it must exist before the code under test makes its calls.
FakeGeminiSettings::FakeGeminiSettings(const FakeGemini& server) {
    config::GEMINI_BASE_URL = server.base_url();
    config::GEMINI_API_DELAY_SECONDS = 0;
    config::TRANSCRIPT_ENABLED = false;
    // The sleep function does nothing, so retries follow one another without real waiting.
    vision::set_retry_timing({[](double) {}, 15.0});
}

FakeGeminiSettings::~FakeGeminiSettings() {
    vision::set_retry_timing(vision::default_retry_timing());
}

}  // namespace elvora::test
