/*
 * Checks the review document, the JSON file that holds the result of an analysis, through writing,
 * validation, reading and saving again. write_review numbers and sorts what it is given,
 * _validate_review_types refuses a broken rule with an exact message, and read_review and
 * load_review_for_run are two ways in with their own error wording. A Review keeps the JSON it was
 * read from beside its typed values, so saving changes edited values and leaves foreign keys and
 * key order alone. Two tests set ceilings in the global config, which is why their fixture holds a
 * settings guard.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "analysis/review/review.hpp"
#include "analysis/review/video_fingerprint.hpp"
#include "core/config.hpp"
#include "core/errors.hpp"
#include "support/test_support.hpp"
#include "system/media_tools.hpp"
#include "system/workspace.hpp"

namespace elvora::orchestrator {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;
using nlohmann::json;

// The gap runs from 100 to 3100 ms after the frame, which is the 3000 ms given as its duration.
// The id of 0 is set last and replaced by write_review.
Json described_entry(std::int64_t at_ms, const std::string& text) {
    Json e;
    e["timestamp_ms"] = at_ms;
    e["gap_start_ms"] = at_ms + 100;
    e["gap_end_ms"] = at_ms + 3100;
    e["gap_duration_ms"] = 3000;
    e["max_words"] = 6;
    e["standard_description"] = text;
    e["extended_description"] = text;
    e["description"] = text;
    e["category"] = "SLIDE";
    e["frame_path"] = "/tmp/ws/frames/frame_00000001.jpg";
    e["source"] = "gemini";
    e["status"] = "approved";
    e["modes"] = Json::array({"standard"});
    e["transcript_excerpt"] = "";
    e["id"] = 0;
    return e;
}

// Here the id comes first, unlike in described_entry. Json keeps keys in the order they were set,
// and a test below relies on that difference. Of the two mode texts, the extended one is filled
// and the standard one left empty.
Json fixed_entry(const std::string& text) {
    Json e;
    e["id"] = 0;
    e["timestamp_ms"] = 0;
    e["gap_start_ms"] = 0;
    e["gap_end_ms"] = 400;
    e["gap_duration_ms"] = 400;
    e["max_words"] = nullptr;
    e["standard_description"] = "";
    e["extended_description"] = text;
    e["description"] = text;
    e["category"] = "TITLE_CARD";
    e["frame_path"] = "";
    e["source"] = "intro-config";
    e["status"] = "approved";
    e["modes"] = Json::array({"standard", "extended"});
    e["duck_audio"] = true;
    return e;
}

Json full_document() {
    Json d;
    d["input_file"] = "/videos/Council meeting.mp4";
    d["input_duration_ms"] = 3723456;
    // 30000 / 1001 has no short decimal form, so it shows how many digits the writer keeps.
    d["video_info"] = Json{{"width", 1920},
                           {"height", 1080},
                           {"codec", "h264"},
                           {"container", "mov,mp4,m4a,3gp,3g2,mj2"},
                           {"fps", 30000.0 / 1001.0}};
    d["mode"] = "standard";
    d["gemini_model"] = "gemini-3.6-flash";
    d["descriptions"] = Json::array(
        {fixed_entry("Video Open"), described_entry(5000, "Slide: Budget 2026 – Café renovation")});
    // Out of time order, with two entries at 9000, so a test can see both the sort and that equal
    // times keep their recorded order.
    d["skipped_frames"] = Json::array({Json{{"timestamp_ms", 9000}, {"reason", "text-duplicate"}},
                                       Json{{"timestamp_ms", 3000}, {"reason", "duplicate-hash"}},
                                       Json{{"timestamp_ms", 9000}, {"reason", "scene-dedup"}}});
    d["api_calls_made"] = 2;
    d["total_frames_extracted"] = 10;
    d["unique_frames"] = 3;
    d["processing_timestamp"] = "2026-12-15T05:17:07.123456+00:00";
    d["frames_dir"] = "/tmp/ws/frames";
    d["names_on_screen"] = Json::array();
    d["transcript_used"] = false;
    return d;
}

class ReviewDocument : public ::testing::Test {
  protected:
    // googletest builds the fixture anew for each test, so these guards and the output folder last
    // for one test.
    test::HomeGuard home;
    test::TempDir out;
    test::SettingsGuard settings;
};

TEST_F(ReviewDocument, FileNameDropsOnlyTheLastExtension) {
    EXPECT_EQ(review_file_name("/v/Council meeting.mp4"), "Council meeting_elvora_review.json");
    // Dropping both extensions would give "talk.final.mov" the same review name as "talk.mov".
    EXPECT_EQ(review_file_name("/v/talk.final.mov"), "talk.final_elvora_review.json");
    EXPECT_EQ(review_file_name("/v/recording"), "recording_elvora_review.json");
}

TEST_F(ReviewDocument, WrittenFormIsAsciiIndentedNumberedAndSorted) {
    auto path = write_review(out.path(), "/videos/Council meeting.mp4", full_document());
    EXPECT_EQ(path.filename(), "Council meeting_elvora_review.json");
    const std::string text = test::read_file(path);
    // The unsigned type matters: where char is signed, a byte above 0x7F would be negative and
    // pass the comparison.
    for (unsigned char c : text)
        ASSERT_LT(c, 0x80);
    // The doubled backslashes look for the six characters of the JSON escape itself, not for the
    // dash and the accented letter.
    EXPECT_THAT(text, HasSubstr("Budget 2026 \\u2013 Caf\\u00e9 renovation"));
    EXPECT_THAT(text, HasSubstr("\"names_on_screen\": [],\n"));
    EXPECT_THAT(text, HasSubstr("\"fps\": 29.97002997002997\n"));
    EXPECT_THAT(text,
                ::testing::StartsWith("{\n  \"input_file\": \"/videos/Council meeting.mp4\",\n"));
    // The text ends with the brace; there is no newline after it.
    EXPECT_EQ(text.back(), '}');
    auto document = json::parse(text);
    // Both entries went in with id 0; ids are given from 1 in list order.
    EXPECT_EQ(document["descriptions"][0]["id"], 1);
    EXPECT_EQ(document["descriptions"][1]["id"], 2);
    // Fixed entries start with "id"; described ones end with it.
    EXPECT_LT(text.find("\"id\": 1"), text.find("\"timestamp_ms\": 0"));
    EXPECT_GT(text.find("\"id\": 2"), text.find("\"transcript_excerpt\""));
    // Skipped frames by time, equal times in the order recorded.
    EXPECT_EQ(document["skipped_frames"][0]["reason"], "duplicate-hash");
    EXPECT_EQ(document["skipped_frames"][1]["reason"], "text-duplicate");
    EXPECT_EQ(document["skipped_frames"][2]["reason"], "scene-dedup");
    EXPECT_EQ(test::mode_of(path), 0644u);
}

TEST_F(ReviewDocument, RoundTripIsByteForByte) {
    auto path = write_review(out.path(), "/videos/Council meeting.mp4", full_document());
    const std::string first = test::read_file(path);
    auto read = read_review(path);
    EXPECT_EQ(review_text(Json::parse(test::read_file(path))), first);
    // Writing a document that is already numbered and sorted must change nothing, so repeated
    // saves do not drift.
    write_review(out.path(), "/videos/Council meeting.mp4", Json::parse(first));
    EXPECT_EQ(test::read_file(path), first);
    EXPECT_EQ(read.descriptions.size(), 2u);
}

TEST_F(ReviewDocument, ProcessingTimestamp) {
    using namespace std::chrono;
    sys_days day = year{2026} / 12 / 15;
    EXPECT_EQ(
        processing_timestamp(day + hours{5} + minutes{17} + seconds{7} + microseconds{123456}),
        "2026-12-15T05:17:07.123456+00:00");
    // A zero fraction is left out altogether; otherwise it has six digits, so 50 microseconds
    // become ".000050".
    EXPECT_EQ(processing_timestamp(day + hours{5}), "2026-12-15T05:00:00+00:00");
    EXPECT_EQ(processing_timestamp(day + microseconds{50}), "2026-12-15T00:00:00.000050+00:00");
}

TEST_F(ReviewDocument, PartialReviewOfARunCancelledBeforeExtraction) {
    media_tools::VideoInfo info{"/v/a.mp4", 60000, 640, 360, "h264", "mov", 25.0};
    // No frames path is passed, so the document has no "frames_dir" key at all. Even so,
    // read_review must accept the file.
    auto path = _write_partial_review(out.path(), "/v/a.mp4", info, "extended", "gemini-x",
                                      std::chrono::system_clock::now(), {}, {}, 0,
                                      {fixed_entry("Video Open"), fixed_entry("Video Credits")});
    auto document = json::parse(test::read_file(path));
    EXPECT_EQ(document["cancelled"], true);
    EXPECT_EQ(document["total_frames_extracted"], 0);
    EXPECT_FALSE(document.contains("frames_dir"));
    EXPECT_FALSE(document.contains("names_on_screen"));
    ASSERT_EQ(document["descriptions"].size(), 2u);
    EXPECT_EQ(document["descriptions"][1]["id"], 2);
    EXPECT_NO_THROW(read_review(path));
    auto with_frames = _write_partial_review(out.path(), "/v/a.mp4", info, "extended", "gemini-x",
                                             std::chrono::system_clock::now(), {}, {}, 0, {},
                                             fs::path("/ws/frames"));
    std::string text = test::read_file(with_frames);
    EXPECT_LT(text.find("\"cancelled\": true"), text.find("\"frames_dir\": \"/ws/frames\""));
}

// ---- Reading and validation --------------------------------------------------------------

std::string validation_error(const json& document) {
    // "valid" is what comes back when nothing is thrown, so one message column in the table serves
    // for accepted and refused documents.
    return test::error_message<ValidationError>([&] { _validate_review_types(document); }, "valid");
}

// Four keys and no entries, which passes as it stands. Its duration of 10000 puts the upper limit
// for entry times at 12000.
json minimal() {
    return json{{"input_file", "/v/a.mp4"},
                {"mode", "both"},
                {"input_duration_ms", 10000},
                {"descriptions", json::array()}};
}

TEST_F(ReviewDocument, ValidationRulesInOrder) {
    const std::string slack =
        "must be a non-negative integer no greater than the review's input_duration_ms (plus two "
        "seconds of codec slack)";
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        std::string message;
    };
    // Each change is made to a fresh minimal document, so the cases do not affect one another.
    // 43200000 ms is 12 x 3600 x 1000. A duration of 1.0e3 is refused although it is whole,
    // because it is stored as a floating-point number, and true is refused because a JSON boolean
    // is not an integer.
    const Case cases[] = {
        {"minimal", [](json&) {}, "valid"},
        {"input_file", [](json& d) { d["input_file"] = 3; },
         "Review JSON: 'input_file' must be a string"},
        {"mode", [](json& d) { d["mode"] = "fast"; },
         "Review JSON: 'mode' must be standard, extended, or both"},
        {"duration at bound", [](json& d) { d["input_duration_ms"] = 43200000; }, "valid"},
        {"duration past bound", [](json& d) { d["input_duration_ms"] = 43200001; },
         "Review JSON: 'input_duration_ms' must be a non-negative integer no greater than 43200000 "
         "(12h)"},
        {"duration real", [](json& d) { d["input_duration_ms"] = 1.0e3; },
         "Review JSON: 'input_duration_ms' must be a non-negative integer no greater than 43200000 "
         "(12h)"},
        {"duration bool", [](json& d) { d["input_duration_ms"] = true; },
         "Review JSON: 'input_duration_ms' must be a non-negative integer no greater than 43200000 "
         "(12h)"},
        {"descriptions", [](json& d) { d["descriptions"] = json::object(); },
         "Review JSON: 'descriptions' must be a list"},
        {"names too many",
         [](json& d) { d["names_on_screen"] = json(std::vector<std::string>(2001, "A")); },
         "Review JSON: 'names_on_screen' must be a list of at most 2000 short strings"},
        {"name too long",
         [](json& d) { d["names_on_screen"] = json::array({std::string(201, 'a')}); },
         "Review JSON: 'names_on_screen' must be a list of at most 2000 short strings"},
        {"names at bounds",
         [](json& d) {
             // Count and length sit at their limits together; the two cases before this go one
             // past each.
             d["names_on_screen"] = json(std::vector<std::string>(2000, std::string(200, 'a')));
         },
         "valid"},
        {"entry not object",
         [](json& d) {
             // Entries are counted from 1 in messages, so index 1 is reported as #2.
             d["descriptions"] = json::array({json::object(), 5});
         },
         "Review JSON: description #2 in the list (it has no id) must be an object"},
        {"empty entry", [](json& d) { d["descriptions"] = json::array({json::object()}); },
         "valid"},
        {"id real",
         [](json& d) {
             // An id that is no integer cannot identify the entry, so the message falls back to
             // its place in the list.
             d["descriptions"] = json::array({json{{"id", 1.5}}});
         },
         "Review JSON: description #1 in the list (it has no id) 'id' must be an integer"},
        {"id negative",
         [](json& d) {
             // The id has to be an integer, but it may be below zero.
             d["descriptions"] = json::array({json{{"id", -4}}});
         },
         "valid"},
        {"gap end at slack",
         [](json& d) {
             // 10000 + 2000 of slack = 12000 is the last time accepted; the next case goes to
             // 12001.
             d["descriptions"] = json::array({json{{"gap_end_ms", 12000}}});
         },
         "valid"},
        {"gap end past slack",
         [](json& d) {
             d["descriptions"] = json::array({json{{"gap_end_ms", 12001}}});
         },
         "Review JSON: description #1 in the list (it has no id) 'gap_end_ms' " + slack},
        {"negative start",
         [](json& d) {
             // The empty first entry is valid, so checking goes on to the second.
             d["descriptions"] = json::array({json::object(), json{{"timestamp_ms", -1}}});
         },
         "Review JSON: description #2 in the list (it has no id) 'timestamp_ms' " + slack},
        {"text not string",
         [](json& d) {
             // With a whole-number id the entry is named by it, 7, and not by its place, 1.
             d["descriptions"] = json::array({json{{"id", 7}, {"status", 1}}});
         },
         "Review JSON: description 7 'status' must be a string"},
        {"text too long",
         [](json& d) {
             d["descriptions"] = json::array({json{{"description", std::string(20001, 'x')}}});
         },
         "Review JSON: description #1 in the list (it has no id) 'description' exceeds 20000 "
         "characters"},
        {"fingerprint",
         [](json& d) {
             d["input_fingerprint"] = {{"size_bytes", 10},
                                       {"head_tail_sha256", std::string(64, 'a')}};
         },
         "valid"},
        {"fingerprint without size",
         [](json& d) {
             // A fingerprint without its size is refused, though leaving out the whole key, as
             // minimal() does, is accepted.
             d["input_fingerprint"] = {{"head_tail_sha256", std::string(64, 'a')}};
         },
         "Review JSON: 'input_fingerprint' must be an object with a non-negative integer "
         "'size_bytes' and a 64-digit 'head_tail_sha256'"},
        {"fingerprint short hash",
         [](json& d) {
             d["input_fingerprint"] = {{"size_bytes", 10}, {"head_tail_sha256", "ab"}};
         },
         "Review JSON: 'input_fingerprint' must be an object with a non-negative integer "
         "'size_bytes' and a 64-digit 'head_tail_sha256'"},
        {"fingerprint text", [](json& d) { d["input_fingerprint"] = "abc"; },
         "Review JSON: 'input_fingerprint' must be an object with a non-negative integer "
         "'size_bytes' and a 64-digit 'head_tail_sha256'"},
        {"unvalidated keys",
         [](json& d) {
             // These keys pass with the wrong types, so code that reads max_words or modes cannot
             // lean on this check.
             d["descriptions"] = json::array({json{{"max_words", "many"}, {"modes", 3}}});
         },
         "valid"},
    };
    for (const auto& c : cases) {
        json document = minimal();
        c.change(document);
        EXPECT_EQ(validation_error(document), c.message) << c.name;
    }
    // Lowered after the loop, since some cases there hold two entries and would go over it.
    config::MAX_REVIEW_DESCRIPTIONS = 1;
    json two = minimal();
    two["descriptions"] = json::array({json::object(), json::object()});
    EXPECT_EQ(validation_error(two), "Review JSON: 'descriptions' has more than 1 entries");
}

TEST_F(ReviewDocument, TheFingerprintReadsTheSizeAndTheFirstAndLastMiB) {
    const fs::path video = out / "meeting.mp4";
    // Three MiB of one letter: the first and last MiB are read and the middle one is not. Adding
    // another 'x' leaves both ends looking the same, so in that case the size alone tells the
    // files apart.
    std::string bytes(3 * 1024 * 1024, 'x');
    test::write_file(video, bytes);
    const VideoFingerprint original = fingerprint_video(video);
    EXPECT_EQ(original.size_bytes, bytes.size());
    EXPECT_EQ(original.head_tail_sha256.size(), 64u);
    struct Case {
        const char* name;
        std::function<void(std::string&)> change;
        bool same;
    };
    const Case cases[] = {
        {"unchanged", [](std::string&) {}, true},
        // Two MiB of three are read: the middle is what a cheap fingerprint leaves out.
        {"middle byte", [](std::string& b) { b[b.size() / 2] = 'y'; }, true},
        {"first byte", [](std::string& b) { b.front() = 'y'; }, false},
        {"last byte", [](std::string& b) { b.back() = 'y'; }, false},
        {"one byte longer", [](std::string& b) { b.push_back('x'); }, false},
    };
    for (const auto& c : cases) {
        // Starting from the original bytes and the same path each time, the print can differ
        // through this one change alone.
        std::string changed = bytes;
        c.change(changed);
        test::write_file(video, changed);
        EXPECT_EQ(fingerprint_video(video) == original, c.same) << c.name;
    }
    // A file shorter than a MiB is hashed whole, and still told apart from its own prefix.
    test::write_file(video, "short");
    const auto short_print = fingerprint_video(video);
    test::write_file(video, "shor");
    EXPECT_NE(fingerprint_video(video), short_print);
    // The message carries the system's own reason after the path.
    EXPECT_EQ(
        test::error_message<FileSystemError>([&] { fingerprint_video(out / "gone.mp4"); }),
        "Cannot read the video " + (out / "gone.mp4").string() + ": No such file or directory");
}

std::string read_error(const fs::path& path) {
    // "read" comes back when read_review throws nothing, so it stands for success in the tests
    // below.
    return test::error_message([&] { read_review(path); }, "read");
}

TEST_F(ReviewDocument, ReadReviewRefusals) {
    fs::path path = out / "r_elvora_review.json";
    // Missing keys are reported together, not one at a time.
    test::write_file(path, R"({"input_file": "/v/a.mp4", "descriptions": []})");
    EXPECT_EQ(read_error(path),
              "This is not an Elvora review file (missing ['mode', 'input_duration_ms']).");
    test::write_file(path, "[1, 2]");
    EXPECT_EQ(read_error(path), "This is not an Elvora review file.");
    test::write_file(path, "{\"input_file\": ");
    EXPECT_THAT(read_error(path),
                ::testing::StartsWith("This is not a readable Elvora review file ("));
    // The byte FF cannot occur in UTF-8, so the text is refused as unreadable even though its
    // braces and quotes are complete.
    test::write_file(path, "{\"input_file\": \"\xFF\"}");
    EXPECT_THAT(read_error(path),
                ::testing::StartsWith("This is not a readable Elvora review file ("));
    // A missing file is a different kind of error from bad content and has its own type.
    EXPECT_THROW(read_review(out / "missing.json"), FileSystemError);
}

TEST_F(ReviewDocument, EveryReaderWordsWhatIsWrongWithTheFile) {
    const fs::path path = out / "r_elvora_review.json";
    // load_review_for_run is the second way in; it names the path and says what to do next, while
    // read_review keeps its shorter wording. For the pipe both give the same text.
    const auto run_error = [&] {
        return test::error_message([&] { load_review_for_run(path); }, "read");
    };
    test::write_file(path, "{\"input_file\": \n");
    // Where the text stops being JSON, without the parser's own error code.
    EXPECT_THAT(read_error(path), HasSubstr("line 2, column 1"));
    EXPECT_THAT(read_error(path), Not(HasSubstr("json.exception")));
    EXPECT_EQ(run_error().rfind("The review document " + path.string() + " is not valid JSON (", 0),
              0u)
        << run_error();
    EXPECT_THAT(run_error(), HasSubstr("line 2, column 1"));
    EXPECT_THAT(run_error(), HasSubstr("run the analysis again"));
    EXPECT_THAT(run_error(), Not(HasSubstr("json.exception")));

    // A list is JSON, but not a review.
    test::write_file(path, "[1, 2]");
    EXPECT_EQ(run_error(), "The review document " + path.string() +
                               " is JSON but not a review: a review is one object with "
                               "\"input_file\", \"mode\" and \"descriptions\". Give the review "
                               "file that the analysis wrote, or run the analysis again.");

    // A pipe is refused before it is opened: opening it would wait for a writer forever.
    const fs::path pipe = out / "pipe_elvora_review.json";
    // A reader that opened the pipe first would hang this test rather than fail it.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const std::string refusal = "The review " + pipe.string() +
                                " is not a file but a folder, pipe or device. Give the review "
                                "file that the analysis wrote (its name ends in "
                                "\"_review.json\").";
    EXPECT_EQ(test::error_message([&] { read_review(pipe); }, "read"), refusal);
    EXPECT_EQ(test::error_message([&] { load_review_for_run(pipe); }, "read"), refusal);
    // A folder is refused too, here checked by error type.
    EXPECT_THROW(read_review_file_text(out.path()), InputError);
}

TEST_F(ReviewDocument, SizeCeilingAtAndOnePastItsBound) {
    fs::path path = out / "r_elvora_review.json";
    std::string body = minimal().dump();
    // The ceiling is 10 bytes above the document. JSON allows trailing spaces, so padding changes
    // the size without touching the content: 10 spaces reach the bound and pass, 11 go over.
    config::MAX_REVIEW_FILE_SIZE_BYTES = static_cast<std::int64_t>(body.size()) + 10;
    test::write_file(path, body + std::string(10, ' '));
    EXPECT_EQ(read_error(path), "read");
    test::write_file(path, body + std::string(11, ' '));
    EXPECT_EQ(read_error(path), "Review JSON file is " + std::to_string(body.size() + 11) +
                                    " bytes, exceeding the " + std::to_string(body.size() + 10) +
                                    "-byte ceiling (MAX_REVIEW_FILE_SIZE_BYTES in config).");
}

TEST_F(ReviewDocument, FramesRootTrustsOnlyOurWorkspaces) {
    fs::path review = out / "r_elvora_review.json";
    fs::path workspace = workspace::create_frames_workspace();
    fs::path ours = workspace::workspace_frames_dir(workspace);
    // Going through Review::from_document means that a frames_dir of the wrong type, such as 5,
    // has to be tolerated there before the path is judged.
    auto recorded = [](const Json& document) { return Review::from_document(document).frames_dir; };
    EXPECT_EQ(frames_root_for_review(review, recorded(Json{{"frames_dir", ours.string()}})), ours);
    fs::create_directories(out / "elsewhere");
    // A folder outside a workspace, an empty text, a number and no key at all end alike: the
    // "frames" folder beside the review is used.
    for (const Json& document :
         {Json{{"frames_dir", (out / "elsewhere" / "frames").string()}}, Json{{"frames_dir", ""}},
          Json{{"frames_dir", 5}}, Json::object()}) {
        EXPECT_EQ(frames_root_for_review(review, recorded(document)), out / "frames") << document;
    }
    EXPECT_EQ(frames_root_for_review(review), out / "frames");
}

}  // namespace
}  // namespace elvora::orchestrator

namespace elvora::orchestrator {
namespace {

// A document as a user, an older Elvora or a newer one may leave it: keys this version does not
// read (at the top, in an entry, nested), its own keys in another order, and numbers in forms
// the typed values do not keep (a fraction, an exponent, a word budget written as 3.0).
const char* const kForeignDocument = R"({
  "mode": "both",
  "reviewer_note": {"by": "clerk", "checked": [1, 2.5, null]},
  "input_duration_ms": 60000,
  "input_file": "talk.mp4",
  "descriptions": [
    {
      "status": "approved",
      "id": 7,
      "gap_start_ms": 1000,
      "gap_end_ms": 4000,
      "gap_duration_ms": 3000,
      "timestamp_ms": 900,
      "standard_description": "Slide one.",
      "confidence": 0.875,
      "future": {"kind": "overlay", "weights": [1e-3, 2]}
    },
    {
      "id": 8,
      "status": "rejected",
      "timestamp_ms": 20000,
      "max_words": 3.0,
      "description": "A chart."
    }
  ],
  "skipped_frames": [{"timestamp_ms": 5, "reason": "duplicate-hash", "hash": "ab12"}],
  "api_calls_made": 3
})";

class ReviewRoundTrip : public ::testing::Test {
  protected:
    // The file name is the same on each call, and the folder is new for each test.
    fs::path write(const std::string& text) {
        const fs::path path = out / "talk_elvora_review.json";
        test::write_file(path, text);
        return path;
    }
    test::TempDir out;
};

TEST_F(ReviewRoundTrip, ADocumentTheAnalysisWroteSavesByteForByte) {
    const fs::path path = write_review(out.path(), "/videos/Council meeting.mp4", full_document());
    const std::string written = test::read_file(path);
    // Loaded and saved without an edit, then the same through read_review on the file just saved,
    // so neither way in may reformat a value.
    load_review_for_run(path).save(path);
    EXPECT_EQ(test::read_file(path), written);
    read_review(path).save(path);
    EXPECT_EQ(test::read_file(path), written);
}

TEST_F(ReviewRoundTrip, KeysElvoraDoesNotKnowAndTheirOrderAreKept) {
    const fs::path path = write(kForeignDocument);
    // Parsed without going through Review, this is the yardstick for what must survive.
    const Json before = parse_review_text(kForeignDocument);
    const Review review = load_review_for_run(path);
    EXPECT_EQ(review.descriptions.size(), 2u);
    // The comparison covers time and reason; the frame's "hash" is checked by the text comparison
    // after saving.
    EXPECT_EQ(review.skipped_frames, (std::vector<SkippedFrame>{{5, "duplicate-hash"}}));
    review.save(path);
    const std::string saved = test::read_file(path);
    // Compared with the reprinted document, not with kForeignDocument, because saving uses the
    // writer's own layout.
    EXPECT_EQ(saved, review_text(before)) << "nothing changed, so nothing is rewritten";
    EXPECT_EQ(parse_review_text(saved).dump(), before.dump()) << "key order included";
}

TEST_F(ReviewRoundTrip, AnEditChangesOnlyWhatWasEditedInItsPlace) {
    const fs::path path = write(kForeignDocument);
    Review review = load_review_for_run(path);
    // A reference, so the edits land in the review itself; a copy would leave the saved file
    // unchanged.
    Description& slide = review.descriptions[0].description;
    slide.standard_text = "Slide one, revised.";
    slide.extended_description = "The first slide, revised.";
    review.descriptions[1].description.status = "approved";
    review.mode = "standard";
    review.save(path);

    // The same edits made on the raw JSON give the expected file. Assigning to a present key keeps
    // its place, and "extended_description", which the first entry lacks, is added at its end.
    Json expected = parse_review_text(kForeignDocument);
    expected["mode"] = "standard";
    expected["descriptions"][0]["standard_description"] = "Slide one, revised.";
    expected["descriptions"][0]["extended_description"] = "The first slide, revised.";
    expected["descriptions"][1]["status"] = "approved";
    // Same keys in the same order: an edited value stays where it was, a new key goes last.
    EXPECT_EQ(parse_review_text(test::read_file(path)).dump(), expected.dump());
    // The chart's budget is still 3.0; approving it does not give it a pause to be placed in.
    EXPECT_THAT(test::error_message<ValidationError>([&] { load_review_for_run(path).approved(); }),
                HasSubstr("approved description 8 has no whole-number 'gap_start_ms'"));
}

TEST_F(ReviewRoundTrip, AnAddedEntryAndATakenValueAreWrittenAsSuch) {
    const fs::path path = write(kForeignDocument);
    Review review = load_review_for_run(path);
    // An emptied optional removes its key instead of writing null.
    review.descriptions[0].description.gap_end_ms.reset();
    Description added;
    added.id = 9;
    added.status = "approved";
    added.gap_start_ms = 30000;
    added.gap_end_ms = 33000;
    added.timestamp_ms = 29000;
    added.standard_text = "Added.";
    // The second part is the JSON an entry was read from; it is empty for a new entry, so the keys
    // written come from the fields that were set.
    review.descriptions.push_back({added, Json::object()});
    const Json document = review.document();
    EXPECT_FALSE(document["descriptions"][0].contains("gap_end_ms"));
    // A key Elvora does not read stays although a neighbour in the same entry was removed.
    EXPECT_EQ(document["descriptions"][0]["confidence"], 0.875);
    const Json& written = document["descriptions"][2];
    EXPECT_EQ(written["id"], 9);
    EXPECT_EQ(written["gap_end_ms"], 33000);
    EXPECT_EQ(written["standard_description"], "Added.");
    EXPECT_FALSE(written.contains("extended_description")) << "never set, so never written";
}

}  // namespace
}  // namespace elvora::orchestrator
