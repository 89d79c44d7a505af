#include "analysis/describers/local_describer.hpp"

#include <algorithm>
#include <cctype>
#include <regex>

#include <fmt/format.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include "analysis/frames/frames.hpp"
#include "analysis/frames/image.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"

namespace elvora::local_describer {

namespace fs = std::filesystem;

namespace {

// Lines whose top lies below this share of the height are the slide's footer band.
constexpr double kFooterBand = 0.88;
// The title is looked for in this top share of the slide...
constexpr double kTitleBand = 0.40;
// ...and is a line at least this much taller than the body's median line.
constexpr double kTitleScale = 1.25;
// The lower third of a camera frame, where name banners sit.
constexpr double kBannerTop = 2.0 / 3.0;
// Lines read with less confidence than this are taken for noise; the words of banners on camera
// frames need more, as faces and rooms give the engine shapes to guess at.
constexpr float kSlideMinConfidence = 50.0f;
constexpr float kBannerMinConfidence = 70.0f;

bool is_alnum(unsigned char c) {
    return std::isalnum(c) != 0 || c >= 0x80;  // any non-ASCII code unit counts as a letter
}

bool has_alnum(const std::string& token) {
    return std::any_of(token.begin(), token.end(),
                       [](char c) { return is_alnum(static_cast<unsigned char>(c)); });
}

// Tokens without letters or digits that still say something when read aloud.
bool is_meaningful_symbol(const std::string& token) {
    static const char* const kept[] = {"&", "%", "$", "+",      "=",      "@",      "#",
                                       "/", ":", "-", "\u2013", "\u2014", "\u20ac", "\u00a3"};
    return std::any_of(std::begin(kept), std::end(kept),
                       [&](const char* symbol) { return token == symbol; });
}

// Marks a slide puts before list items, and which the engine reads as symbols.
bool is_bullet(const std::string& token) {
    static const char* const bullets[] = {"\u2022", "\u25cf", "\u25aa", "\u25a0", "\u25e6",
                                          "\u2023", "\u00b7", "\u00bb", "\u00ab", "\u25cb",
                                          "\u25a1", "\u2713", "\u2714", "*",      "-",
                                          "\u2013", "\u2014", ">",      "o",      "e"};
    return std::any_of(std::begin(bullets), std::end(bullets),
                       [&](const char* bullet) { return token == bullet; });
}

bool ends_as_sentence(const std::string& text) {
    if (text.empty())
        return false;
    const char last = text.back();
    return last == '.' || last == '!' || last == '?' || last == ':';
}

std::string as_sentence(const std::string& text) {
    std::string out = strip(text);
    while (!out.empty() && (out.back() == ',' || out.back() == ';'))
        out.pop_back();
    if (!out.empty() && !ends_as_sentence(out))
        out += '.';
    return out;
}

std::string join(const std::vector<std::string>& parts, const std::string& separator) {
    std::string out;
    for (const auto& part : parts) {
        if (part.empty())
            continue;
        if (!out.empty())
            out += separator;
        out += part;
    }
    return out;
}

// Slide and page numbers are not read: "12", "3 / 20", "Page 4", "Slide 7 of 9" at either end
// of a footer. A bare number has at most three digits, so that "March 2027" keeps its year.
std::string without_slide_numbers(const std::string& text) {
    static const std::string number =
        R"((?:(?:page|slide|pg\.?|p\.)\s*\d+(?:\s*(?:of|/)\s*\d+)?|\d+\s*(?:of|/)\s*\d+|\d{1,3}))";
    static const std::regex at_start("^\\s*" + number + "(?:\\s+|$)", std::regex::icase);
    static const std::regex at_end("(?:^|\\s+)" + number + "\\s*$", std::regex::icase);
    return strip(std::regex_replace(std::regex_replace(text, at_end, ""), at_start, ""));
}

int median_height(std::vector<int> heights) {
    if (heights.empty())
        return 0;
    // The lower median: with a title of two lines and two body lines, the body's height.
    std::sort(heights.begin(), heights.end());
    return heights[(heights.size() - 1) / 2];
}

}  // namespace

bool is_local_model(const std::string& model) {
    return model == LOCAL_MODEL;
}

std::string clean_line(const std::string& text) {
    auto tokens = split_whitespace(text);
    while (!tokens.empty() && is_bullet(tokens.front()))
        tokens.erase(tokens.begin());
    std::vector<std::string> kept;
    for (auto& token : tokens) {
        if (has_alnum(token) || is_meaningful_symbol(token))
            kept.push_back(token);
    }
    // A bullet glued to the first word: "•Budget".
    if (!kept.empty()) {
        std::string& first = kept.front();
        static const char* const glued[] = {"\u2022", "\u25cf", "\u25aa", "\u00b7", "\u00bb"};
        for (const char* bullet : glued) {
            const std::string mark(bullet);
            if (first.size() > mark.size() && first.compare(0, mark.size(), mark) == 0)
                first.erase(0, mark.size());
        }
    }
    std::string line = join(kept, " ");
    if (!has_alnum(line) || utf8_length(line) < 2)
        return "";
    // A line that is mostly symbols is what the engine makes of a picture's edges.
    std::size_t letters = 0;
    std::size_t others = 0;
    for (char c : line) {
        if (c == ' ')
            continue;
        if (is_alnum(static_cast<unsigned char>(c)))
            ++letters;
        else
            ++others;
    }
    if (letters < others)
        return "";
    return line;
}

SlideText arrange_slide(const std::vector<OcrLine>& lines, int width, int height) {
    (void)width;
    struct Kept {
        std::string text;
        const OcrLine* line;
    };
    std::vector<Kept> body;
    std::vector<const OcrLine*> footer_lines;
    for (const auto& line : lines) {
        if (line.confidence < kSlideMinConfidence)
            continue;
        if (line.top >= static_cast<int>(kFooterBand * height)) {
            footer_lines.push_back(&line);
            continue;
        }
        std::string text = clean_line(line.text);
        if (!text.empty())
            body.push_back({std::move(text), &line});
    }

    SlideText slide;
    // Footer pieces left to right ("City of Riverton" on the left, "March 2027" on the right).
    std::sort(footer_lines.begin(), footer_lines.end(),
              [](const OcrLine* a, const OcrLine* b) { return a->left < b->left; });
    std::vector<std::string> pieces;
    for (const OcrLine* line : footer_lines) {
        // "|" separates the parts of a footer ("City | Meeting"); elsewhere it is noise.
        std::string start = line->text;
        std::replace(start.begin(), start.end(), '|', '\n');
        for (const auto& part : split_lines(start)) {
            std::string text = without_slide_numbers(clean_line(part));
            if (!clean_line(text).empty())
                pieces.push_back(text);
        }
    }
    if (!pieces.empty())
        slide.footer = join(pieces, " | ");

    std::vector<int> heights;
    for (const auto& kept : body)
        heights.push_back(kept.line->bottom - kept.line->top);
    const int typical = median_height(heights);
    const int title_limit = static_cast<int>(kTitleBand * height);

    // The title: the tallest line near the top when it stands out from the body, with a
    // neighbouring line of the same size (a title wrapped over two lines).
    std::optional<std::size_t> tallest;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const OcrLine& line = *body[i].line;
        if (line.top > title_limit)
            continue;
        if (!tallest ||
            line.bottom - line.top > body[*tallest].line->bottom - body[*tallest].line->top)
            tallest = i;
    }
    std::vector<bool> is_title(body.size(), false);
    if (tallest) {
        const int title_height = body[*tallest].line->bottom - body[*tallest].line->top;
        const bool stands_out = body.size() == 1 || title_height >= kTitleScale * typical;
        if (stands_out) {
            for (std::size_t i = 0; i < body.size(); ++i) {
                const OcrLine& line = *body[i].line;
                const int h = line.bottom - line.top;
                if (line.top <= title_limit && h >= kTitleScale * typical &&
                    h * 5 >= title_height * 4)
                    is_title[i] = true;
            }
        }
    }
    std::vector<std::string> title_parts;
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (is_title[i])
            title_parts.push_back(body[i].text);
        else
            slide.lines.push_back(body[i].text);
    }
    slide.title = join(title_parts, " ");
    return slide;
}

std::string slide_description(const SlideText& slide) {
    std::vector<std::string> sentences;
    if (!slide.title.empty())
        sentences.push_back(as_sentence(slide.title));
    for (const auto& line : slide.lines)
        sentences.push_back(as_sentence(line));
    return "Slide: " + join(sentences, " ");
}

std::string shorten_to_budget(const std::string& text, int max_words) {
    if (max_words < 1)
        return "";
    // "1." alone is a list number, not a sentence: it stays with the item it numbers.
    std::vector<std::string> sentences;
    std::string pending;
    for (const auto& piece : split_sentences(text)) {
        const std::string trimmed = strip(piece);
        if (std::regex_match(trimmed, std::regex(R"(\d+[.)])"))) {
            pending += trimmed + " ";
            continue;
        }
        sentences.push_back(pending + trimmed);
        pending.clear();
    }
    if (!pending.empty())
        sentences.push_back(strip(pending));

    std::vector<std::string> kept;
    std::size_t words = 0;
    for (const auto& sentence : sentences) {
        const std::size_t count = split_whitespace(sentence).size();
        if (words + count > static_cast<std::size_t>(max_words))
            break;
        kept.push_back(sentence);
        words += count;
    }
    if (!kept.empty())
        return join(kept, " ");
    if (sentences.empty())
        return "";
    auto tokens = split_whitespace(sentences.front());
    tokens.resize(std::min(tokens.size(), static_cast<std::size_t>(max_words)));
    return as_sentence(join(tokens, " "));
}

// ---- The engine -----------------------------------------------------------------------------

struct Reader::Engine {
    tesseract::TessBaseAPI api;
};

Reader::Reader() : engine_(std::make_unique<Engine>()) {
    // The engine's notes ("Estimating resolution as ...") are not the user's business.
    engine_->api.SetVariable("debug_file", "/dev/null");
    if (engine_->api.Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) != 0) {
        throw RuntimeFailure(
            "The on-device describer cannot load Tesseract's English model. Install the "
            "tesseract-ocr-eng package (bash scripts/install-deps.sh does).");
    }
    engine_->api.SetVariable("debug_file", "/dev/null");
    engine_->api.SetPageSegMode(tesseract::PSM_AUTO);
}

Reader::~Reader() {
    engine_->api.End();
}

namespace {

// Grey pixels with dark text on a light ground, which the engine reads best.
image::Image light_ground(const image::Image& rgb) {
    image::Image grey = rgb.channels == 1 ? rgb : image::to_grey(rgb);
    std::uint64_t sum = 0;
    for (auto v : grey.pixels)
        sum += v;
    const bool dark = !grey.pixels.empty() && sum / grey.pixels.size() < 110;
    if (dark) {
        for (auto& v : grey.pixels)
            v = static_cast<std::uint8_t>(255 - v);
    }
    return grey;
}

}  // namespace

std::vector<OcrLine> Reader::read_lines(const fs::path& frame_path, int top, int height) {
    const image::Image grey = light_ground(image::decode_jpeg(frame_path));
    auto& api = engine_->api;
    api.SetImage(grey.pixels.data(), grey.width, grey.height, 1, grey.width);
    api.SetSourceResolution(96);
    if (height > 0)
        api.SetRectangle(0, top, grey.width, std::min(height, grey.height - top));
    std::vector<OcrLine> lines;
    if (api.Recognize(nullptr) != 0) {
        api.Clear();
        throw RuntimeFailure(fmt::format("Tesseract could not read {}", frame_path.string()));
    }
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (it) {
        do {
            if (it->Empty(tesseract::RIL_WORD))
                continue;
            if (lines.empty() || it->IsAtBeginningOf(tesseract::RIL_TEXTLINE)) {
                OcrLine line;
                it->BoundingBox(tesseract::RIL_TEXTLINE, &line.left, &line.top, &line.right,
                                &line.bottom);
                line.confidence = it->Confidence(tesseract::RIL_TEXTLINE);
                lines.push_back(std::move(line));
            }
            std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_WORD));
            if (!text)
                continue;
            OcrLine& line = lines.back();
            OcrWord word{strip(to_valid_utf8(text.get())), it->Confidence(tesseract::RIL_WORD)};
            line.text += (line.text.empty() ? "" : " ") + word.text;
            line.words.push_back(std::move(word));
        } while (it->Next(tesseract::RIL_WORD));
    }
    api.Clear();
    return lines;
}

vision::VisionResult Reader::describe(const fs::path& frame_path, std::int64_t timestamp_ms) {
    vision::VisionResult result;
    result.timestamp_ms = timestamp_ms;
    result.api_call_made = false;
    const image::Image frame = image::decode_jpeg(frame_path);

    if (frames::classify_frame_type(frame_path) == "likely-slide") {
        const SlideText slide = arrange_slide(read_lines(frame_path), frame.width, frame.height);
        if (!slide.title.empty() || !slide.lines.empty()) {
            result.has_content = true;
            result.category = "SLIDE";
            result.description = slide_description(slide);
            result.footer = slide.footer;
            return result;
        }
    } else {
        const int top = static_cast<int>(kBannerTop * frame.height);
        std::vector<std::string> banner;
        for (const auto& line : read_lines(frame_path, top, frame.height - top)) {
            // Only the words read with confidence: the room around a banner gives the engine
            // shapes to guess at.
            std::string sure;
            for (const auto& word : line.words) {
                if (word.confidence >= kBannerMinConfidence)
                    sure += (sure.empty() ? "" : " ") + word.text;
            }
            const std::string text = clean_line(sure);
            if (!text.empty())
                banner.push_back(text);
        }
        if (!banner.empty()) {
            const std::string name = banner.front();
            const std::vector<std::string> rest(banner.begin() + 1, banner.end());
            const std::string shown = rest.empty() ? name : name + ", " + join(rest, ", ");
            result.has_content = true;
            result.category = "LOWER_THIRD";
            result.description = "On screen: " + as_sentence(shown);
            result.names = {shown};
            return result;
        }
    }
    result.has_content = false;
    result.skip_reason = "no-describable-content";
    return result;
}

ReaderPool::ReaderPool(std::size_t count) {
    for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
        readers_.push_back(std::make_unique<Reader>());
        free_.push_back(readers_.back().get());
    }
}

vision::VisionResult ReaderPool::describe(const fs::path& frame_path, std::int64_t timestamp_ms) {
    Reader* reader = nullptr;
    {
        std::unique_lock guard(lock_);
        returned_.wait(guard, [&] { return !free_.empty(); });
        reader = free_.back();
        free_.pop_back();
    }
    auto give_back = [&] {
        std::lock_guard guard(lock_);
        free_.push_back(reader);
        returned_.notify_one();
    };
    try {
        auto result = reader->describe(frame_path, timestamp_ms);
        give_back();
        return result;
    } catch (...) {
        give_back();
        throw;
    }
}

}  // namespace elvora::local_describer
