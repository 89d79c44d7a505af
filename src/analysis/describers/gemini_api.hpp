// A small client of Google's Gemini REST API over libcurl: model lookup and content generation.
// The key travels only in the x-goog-api-key header, over TLS or to this machine's loopback
// address; it never appears in a URL, a log line or an error text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/errors.hpp"

namespace elvora::gemini {

// The service answered with an error. The text reads "Gemini API error {code} {STATUS}: {message}"
// so that explanations can match the status name and the numeric code.
class ApiError : public RuntimeFailure {
  public:
    ApiError(long http_code, const std::string& status, const std::string& message);
    long http_code() const { return http_code_; }

  private:
    long http_code_;
};

// The base address to use, without a trailing slash: https:// anywhere, or http:// only to a
// loopback address. Anything else is refused with an InputError naming the address.
std::string checked_base_url(const std::string& url);

// True when the key is printable ASCII without spaces, as every API key is.
bool is_usable_api_key(const std::string& key);

// Request parts, in the REST API's shape.
nlohmann::json text_part(const std::string& text);
nlohmann::json jpeg_part(const std::vector<std::uint8_t>& jpeg);

class Client {
  public:
    // base_url must have passed checked_base_url.
    Client(std::string api_key, std::string base_url, long timeout_ms);

    const std::string& api_key() const { return api_key_; }
    const std::string& base_url() const { return base_url_; }

    // The model's description; throws ApiError when the key or model is refused, RuntimeFailure
    // when the service cannot be reached.
    nlohmann::json get_model(const std::string& model) const;

    // The text of the first candidate's answer (thought parts left out). Throws ApiError,
    // RuntimeFailure on network failure or an answer without text.
    std::string generate_content(const std::string& model, const nlohmann::json& parts,
                                 const std::optional<nlohmann::json>& generation_config) const;

  private:
    struct Response {
        long http_code = 0;
        std::string body;
    };
    Response request(const std::string& url, const std::string* post_body) const;
    nlohmann::json answer_json(const Response& response) const;

    std::string api_key_;
    std::string base_url_;
    long timeout_ms_;
};

}  // namespace elvora::gemini
