/*
 * Turns a prompt into one HTTPS exchange with Gemini and the JSON reply into text or a typed
 * error. Callers first pass the address through checked_base_url and build the request parts with
 * text_part and jpeg_part. generate_content and get_model then run the same path: request performs
 * the transfer, and answer_json decides between an exception and the parsed body. Each request
 * builds its own curl handle, so calls on a Client share only members that are read and never
 * changed.
 */
#include "analysis/describers/gemini_api.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/evp.h>

#include <fmt/format.h>

namespace elvora::gemini {

using nlohmann::json;

namespace {

// Larger answers are refused rather than held in memory; a real answer is a few kilobytes.
constexpr std::size_t kMaxAnswerBytes = 16 * 1024 * 1024;

// Reached from each entry point that may be the first to use curl, because address checks and
// escaping can run before a Client exists. The once_flag keeps two threads from initialising the
// library together.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
// Strings that curl allocates must go back through curl_free, not delete or free.
struct CurlStringDeleter {
    void operator()(char* text) const { curl_free(text); }
};
struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Literal addresses are parsed, not matched by prefix, so a name like "127.0.0.1.example.com" does
// not count as loopback.
bool is_loopback_host(std::string host) {
    if (host == "localhost")
        return true;
    // A URL writes an IPv6 host in brackets, as in "[::1]", which inet_pton does not accept.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

// A component that the URL lacks makes curl_url_get return an error, which becomes "" here;
// checked_base_url relies on that to test for absence.
std::string url_part(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr)
        return "";
    // The returned string is copied from text before owned frees the buffer.
    std::unique_ptr<char, CurlStringDeleter> owned(text);
    return text;
}

// Percent-encodes a model name so that it cannot add to the URL's structure: "a/b" becomes "a%2Fb"
// and stays one path segment.
std::string escaped(const std::string& text) {
    global_init();
    std::unique_ptr<char, CurlStringDeleter> out(
        curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size())));
    return out ? std::string(out.get()) : std::string();
}

struct Sink {
    std::string body;
    bool too_large = false;
};

// curl calls this for each chunk received, with no terminating NUL, so the byte count decides how
// much is appended. The size test comes before the append; a body of exactly the limit still
// passes.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
    auto* sink = static_cast<Sink*>(target);
    if (sink->body.size() + size * count > kMaxAnswerBytes) {
        sink->too_large = true;
        return 0;  // curl then fails the transfer with a write error
    }
    sink->body.append(data, size * count);
    return size * count;
}

}  // namespace

ApiError::ApiError(long http_code, const std::string& status, const std::string& message)
    : RuntimeFailure(fmt::format("Gemini API error {} {}: {}", http_code, status, message)),
      http_code_(http_code) {}

std::string checked_base_url(const std::string& url) {
    global_init();
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    // With flags 0 curl demands a scheme, so a bare "example.com" fails here and not at the scheme
    // test below.
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        throw InputError(
            "The Gemini API address is not a valid URL. Use an https:// address such as "
            "https://generativelanguage.googleapis.com.");
    }
    const std::string scheme = url_part(parsed.get(), CURLUPART_SCHEME);
    const std::string host = url_part(parsed.get(), CURLUPART_HOST);
    // Messages name only the scheme and host: the rest may hold a secret.
    const std::string shown = scheme + "://" + host;
    if (!url_part(parsed.get(), CURLUPART_USER).empty() ||
        !url_part(parsed.get(), CURLUPART_PASSWORD).empty() ||
        !url_part(parsed.get(), CURLUPART_QUERY).empty() ||
        !url_part(parsed.get(), CURLUPART_FRAGMENT).empty()) {
        throw InputError(fmt::format(
            "The Gemini API address '{}' must not carry a user name, a password, a query or a "
            "fragment.",
            shown));
    }
    if (scheme != "https" && !(scheme == "http" && is_loopback_host(host))) {
        throw InputError(fmt::format(
            "The Gemini API address '{}' is refused: only https:// addresses, or http:// to "
            "this computer (127.0.0.1, ::1 or localhost), keep the API key from travelling in "
            "the clear.",
            shown));
    }
    std::string normal = url;
    while (!normal.empty() && normal.back() == '/')
        normal.pop_back();
    return normal;
}

// Bytes from 0x80 up fail whether char is signed or not: they are either negative, so below the
// space, or above 0x7F.
bool is_usable_api_key(const std::string& key) {
    // A key goes into a request header: a line break or a control character there would
    // change the request.
    return !key.empty() &&
           std::all_of(key.begin(), key.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

json text_part(const std::string& text) {
    return json{{"text", text}};
}

json jpeg_part(const std::vector<std::uint8_t>& jpeg) {
    // Base64 gives 4 characters for every 3 bytes begun, and EVP_EncodeBlock also writes a NUL.
    // For 5 bytes that is 4 * 2 + 1 = 9; the call returns 8, and the resize below drops the NUL,
    // which would otherwise end up in the JSON.
    std::string base64(4 * ((jpeg.size() + 2) / 3) + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), jpeg.data(),
                                  static_cast<int>(jpeg.size()));
    base64.resize(static_cast<std::size_t>(written));
    return json{{"inline_data", {{"mime_type", "image/jpeg"}, {"data", base64}}}};
}

Client::Client(std::string api_key, std::string base_url, long timeout_ms)
    : api_key_(std::move(api_key)), base_url_(std::move(base_url)), timeout_ms_(timeout_ms) {
    global_init();
}

// A null post_body leaves the handle on its default GET; otherwise the body is sent as a POST.
// Throws only when no usable answer arrived: an HTTP error status is returned as an ordinary
// Response for answer_json to judge.
Client::Response Client::request(const std::string& url, const std::string* post_body) const {
    std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
    if (!handle)
        throw RuntimeFailure("Could not start a network request to Gemini");
    CURL* h = handle.get();
    std::unique_ptr<curl_slist, ListDeleter> headers;
    auto add_header = [&](const std::string& line) {
        // Appending to a list that has entries returns the same head pointer. The old pointer is
        // therefore released before the reset, which would otherwise free the list it is about to
        // own. When the append fails, headers still owns the old list and frees it.
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (grown == nullptr)
            throw RuntimeFailure("Could not prepare a network request to Gemini");
        (void)headers.release();
        headers.reset(grown);
    };
    add_header("x-goog-api-key: " + api_key_);
    add_header("Content-Type: application/json");
    add_header("Accept: application/json");

    Sink sink;
    char error_text[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http");
    // Redirects stay off because curl would repeat the custom key header to the host it is sent
    // to.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps curl from using signals for timeouts, which is unsuitable in a program with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // The limit covers the whole transfer, from connecting to the last byte of the answer.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms_);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "elvora");
    // Plain http is allowed only to this computer; a proxy from the environment must not
    // receive the key in the clear on the way.
    if (url.starts_with("http://"))
        curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    if (post_body != nullptr) {
        // curl keeps this pointer without copying, so the caller's string must live until
        // curl_easy_perform returns. The explicit size spares curl from measuring the body with
        // strlen.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, post_body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(post_body->size()));
    }
    CURLcode result = curl_easy_perform(h);
    // Tested before result, since a transfer stopped by collect also ends in a curl error and
    // would be reported as a network failure.
    if (sink.too_large) {
        throw RuntimeFailure(fmt::format("Gemini's answer was larger than {} MiB and was refused",
                                         kMaxAnswerBytes / (1024 * 1024)));
    }
    if (result != CURLE_OK) {
        // The texts name the failure ("Timeout was reached", "Couldn't connect to server").
        throw RuntimeFailure(
            fmt::format("Network error while calling Gemini: {}",
                        error_text[0] != '\0' ? error_text : curl_easy_strerror(result)));
    }
    Response response;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.http_code);
    response.body = std::move(sink.body);
    return response;
}

// Parsing is told not to throw, so a bad body becomes a discarded value. The status is checked
// first: an HTML page sent with a 502 still raises ApiError, with "HTTP_ERROR" and the first 300
// bytes as its message.
json Client::answer_json(const Response& response) const {
    json body = json::parse(response.body, nullptr, false);
    if (response.http_code >= 400) {
        std::string status = "HTTP_ERROR";
        std::string message = response.body.substr(0, 300);
        if (body.is_object() && body.contains("error") && body["error"].is_object()) {
            const auto& error = body["error"];
            if (error.contains("status") && error["status"].is_string())
                status = error["status"].get<std::string>();
            if (error.contains("message") && error["message"].is_string())
                message = error["message"].get<std::string>();
            // The reason (API_KEY_INVALID and the like) sits in the details.
            if (error.contains("details") && error["details"].is_array()) {
                for (const auto& detail : error["details"]) {
                    if (detail.is_object() && detail.contains("reason") &&
                        detail["reason"].is_string()) {
                        // Each reason is appended, so "API key not valid" becomes "API key not
                        // valid [API_KEY_INVALID]".
                        message += fmt::format(" [{}]", detail["reason"].get<std::string>());
                    }
                }
            }
        }
        throw ApiError(response.http_code, status, message);
    }
    if (body.is_discarded()) {
        throw RuntimeFailure(fmt::format(
            "Gemini answered with something that is not JSON (HTTP {})", response.http_code));
    }
    return body;
}

json Client::get_model(const std::string& model) const {
    return answer_json(
        request(fmt::format("{}/v1beta/models/{}", base_url_, escaped(model)), nullptr));
}

std::string Client::generate_content(const std::string& model, const json& parts,
                                     const std::optional<json>& generation_config) const {
    // The parts go in as a single user turn: {"contents": [{"role": "user", "parts": ...}]}. parts
    // should be an array of objects such as text_part returns.
    json body = {{"contents", json::array({{{"role", "user"}, {"parts", parts}}})}};
    if (generation_config)
        body["generationConfig"] = *generation_config;
    const std::string text_body = body.dump();
    json answer = answer_json(request(
        fmt::format("{}/v1beta/models/{}:generateContent", base_url_, escaped(model)), &text_body));

    std::string text;
    bool found = false;
    // Kept for the error below: a candidate stopped early can carry a finishReason and no content.
    std::string finish_reason = "none given";
    if (answer.contains("candidates") && answer["candidates"].is_array() &&
        !answer["candidates"].empty() && answer["candidates"][0].is_object()) {
        const auto& candidate = answer["candidates"][0];
        if (candidate.contains("finishReason") && candidate["finishReason"].is_string())
            finish_reason = candidate["finishReason"].get<std::string>();
        const json* content_parts = nullptr;
        if (candidate.contains("content") && candidate["content"].is_object() &&
            candidate["content"].contains("parts") && candidate["content"]["parts"].is_array()) {
            // Stays null when any level is missing or of another type, and the loop then runs over
            // an empty array.
            content_parts = &candidate["content"]["parts"];
        }
        for (const auto& part : content_parts != nullptr ? *content_parts : json::array()) {
            if (!part.is_object() || !part.contains("text") || !part["text"].is_string())
                continue;
            if (part.contains("thought") && part["thought"] == true)
                continue;
            // An answer may be split over several parts; they are joined in order with no
            // separator.
            text += part["text"].get<std::string>();
            found = true;
        }
    }
    if (!found) {
        throw RuntimeFailure(
            fmt::format("Gemini answered without any text (finish reason: {})", finish_reason));
    }
    return text;
}

}  // namespace elvora::gemini
