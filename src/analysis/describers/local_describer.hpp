// The on-device describer: reads the text of a frame with Tesseract and answers in the shape
// of the vision client, so that everything after description works unchanged. It describes
// only what it can read: the text of slides (title first, then the lines, the bottom line as
// the footer) and the name banner across the lower third of a camera shot; any other frame
// has no content. Nothing leaves the computer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "analysis/describers/vision.hpp"

namespace elvora::local_describer {

// The model name a review records when its frames were read on the device.
inline constexpr const char* LOCAL_MODEL = "local";

// True when this model name means the on-device describer.
bool is_local_model(const std::string& model);

struct OcrWord {
    std::string text;
    float confidence = 0;  // 0 to 100
};

// One line of text as the engine found it, in the engine's reading order.
struct OcrLine {
    std::string text;
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    float confidence = 0;        // 0 to 100
    std::vector<OcrWord> words;  // empty when only the text is known
};

// A slide's text arranged for reading.
struct SlideText {
    std::string title;
    std::vector<std::string> lines;
    std::optional<std::string> footer;
};

// One line without OCR noise: leading bullet marks and stray symbol tokens removed, spaces
// collapsed. Empty when nothing readable is left (symbols only, a single character).
std::string clean_line(const std::string& text);

// Arranges the lines of a width × height slide: lines in the bottom band become the footer
// (without slide numbers), the large line(s) at the top the title, the rest keep their order.
SlideText arrange_slide(const std::vector<OcrLine>& lines, int width, int height);

// "Slide: {title}. {line}. {line}." with each line ending as a sentence.
std::string slide_description(const SlideText& slide);

// Cuts text to whole sentences within max_words words; when even the first sentence is longer,
// to its first max_words words. Empty for a budget below one word.
std::string shorten_to_budget(const std::string& text, int max_words);

// One Tesseract engine, loaded once. Not thread-safe: one per worker.
class Reader {
  public:
    Reader();  // RuntimeFailure when the English model cannot be loaded
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Describes one JPEG frame. RuntimeFailure naming the file when it cannot be read.
    vision::VisionResult describe(const std::filesystem::path& frame_path,
                                  std::int64_t timestamp_ms);

    // The lines of the region (whole image when the height is 0), for tools and tests.
    std::vector<OcrLine> read_lines(const std::filesystem::path& frame_path, int top = 0,
                                    int height = 0);

  private:
    struct Engine;
    std::unique_ptr<Engine> engine_;
};

// A fixed set of readers shared by worker threads: each call borrows a free one.
class ReaderPool {
  public:
    explicit ReaderPool(std::size_t count);
    vision::VisionResult describe(const std::filesystem::path& frame_path,
                                  std::int64_t timestamp_ms);

  private:
    std::vector<std::unique_ptr<Reader>> readers_;
    std::vector<Reader*> free_;
    std::mutex lock_;
    std::condition_variable returned_;
};

}  // namespace elvora::local_describer
