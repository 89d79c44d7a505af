// The sidecar log: its keys in order, the counts and the cost, its number and text forms, and
// the atomic write that leaves an earlier log alone on failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/errors.hpp"
#include "render/sidecar_log.hpp"
#include "support/test_support.hpp"

namespace elvora::logger {
namespace {

namespace fs = std::filesystem;
using Json = mixer::Json;
using namespace std::chrono;

// Builds the log that both writing tests share. Three descriptions, two clips and one approved
// description keep those counts apart in the expected text, and `path` becomes log_path, which is
// where write_sidecar_log puts the file.
SidecarLog sample_log(const fs::path& path) {
    SidecarLog log;
    log.log_path = path;
    log.review = orchestrator::Review::from_document(
        Json::parse(R"({"input_file": "/v/caf\u00e9.mp4", "input_duration_ms": 60000,
        "mode": "both", "gemini_model": "gemini-2.5-flash", "total_frames_extracted": 50,
        "unique_frames": 20, "api_calls_made": 250,
        "descriptions": [{"id": 1}, {"id": 2}, {"id": 3}],
        "skipped_frames": [{"timestamp_ms": 1, "reason": "duplicate"}, {"timestamp_ms": 2},
                           {"timestamp_ms": 3, "reason": "duplicate"}]})"));
    const Json entry = {{"id", 1}};
    // One description spoken in both versions.
    log.clips = {{orchestrator::describe(entry), {}}, {orchestrator::describe(entry), {}}};
    // This reason joins the same tally as the review's skipped frames, where two are "duplicate"
    // and the one without a reason counts as "unknown". It also makes descriptions_skipped_in_mix
    // 1.
    log.skipped = {{2, 5, "description-too-long-after-trim"}};
    log.output_paths = {"/out/a.mp4", "/out/b.mp3"};
    log.approved_descriptions = 1;
    // No count of extended clips is set: the log reports the clips that are not standard, here 2 -
    // 1 = 1.
    log.standard_clips = 1;
    log.start = sys_days{2026y / 12 / 15} + 10h + 30min;
    // 83,456 ms after 10:30:00 is 10:31:23.456. The log prints that with six decimals, the
    // whole-second start with none, and the duration rounded to one decimal, 83.5.
    log.end = log.start + milliseconds(83456);
    return log;
}

TEST(SidecarLog, KeysCountsCostAndForms) {
    test::TempDir dir;
    const fs::path path = dir / "cafe_elvora_log.json";
    write_sidecar_log(sample_log(path));
    const std::string text = test::read_file(path);
    // Comparing the whole text makes key order, the two-space indent, the escaped é and the
    // absence of a final newline part of the format. descriptions_approved is the number of clips,
    // 2, while approved_descriptions is the 1 set in the sample.
    EXPECT_EQ(text, R"({
  "input_file": "/v/caf\u00e9.mp4",
  "input_duration_ms": 60000,
  "processing_mode": "both",
  "gemini_model": "gemini-2.5-flash",
  "total_frames_extracted": 50,
  "unique_frames_analyzed": 20,
  "frames_skipped_by_reason": {
    "duplicate": 2,
    "unknown": 1,
    "description-too-long-after-trim": 1
  },
  "total_descriptions_generated": 3,
  "descriptions_approved": 2,
  "descriptions_skipped_in_mix": 1,
  "approved_descriptions": 1,
  "standard_clips_spoken": 1,
  "extended_clips_spoken": 1,
  "total_gemini_api_calls": 250,
  "estimated_api_cost_usd": 0.0225,
  "output_files": [
    "/out/a.mp4",
    "/out/b.mp3"
  ],
  "processing_start": "2026-12-15T10:30:00+00:00",
  "processing_end": "2026-12-15T10:31:23.456000+00:00",
  "processing_duration_seconds": 83.5
})");
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // The mask drops the file type bits that st_mode also holds. The owner may write the finished
    // log; everyone else may only read it.
    EXPECT_EQ(status.st_mode & 0777, 0644u);
}

TEST(SidecarLog, MissingFieldsAndNothingSkipped) {
    SidecarLog log;
    log.review = orchestrator::Review::from_document(Json::parse(
        R"({"input_file": "a.mp4", "input_duration_ms": 0, "mode": "standard", "descriptions": []})"));
    // Equal times must give a duration of 0.0, still written as a decimal number.
    log.start = log.end = sys_days{2026y / 1 / 1};
    const Json object = sidecar_log_object(log);
    // A model missing from the review keeps its key with a null value, whereas missing counts
    // become 0.
    EXPECT_TRUE(object["gemini_model"].is_null());
    EXPECT_EQ(object["total_frames_extracted"], 0);
    EXPECT_EQ(object.dump(),
              R"({"input_file":"a.mp4","input_duration_ms":0,"processing_mode":"standard",)"
              R"("gemini_model":null,"total_frames_extracted":0,)"
              R"("unique_frames_analyzed":0,"frames_skipped_by_reason":{},)"
              R"("total_descriptions_generated":0,"descriptions_approved":0,)"
              R"("descriptions_skipped_in_mix":0,"approved_descriptions":0,)"
              R"("standard_clips_spoken":0,"extended_clips_spoken":0,)"
              R"("total_gemini_api_calls":0,)"
              R"("estimated_api_cost_usd":0.0,"output_files":[],)"
              R"("processing_start":"2026-01-01T00:00:00+00:00",)"
              R"("processing_end":"2026-01-01T00:00:00+00:00",)"
              R"("processing_duration_seconds":0.0})");
}

TEST(SidecarLog, AFailedWriteLeavesTheEarlierLog) {
    test::TempDir dir;
    const fs::path path = dir / "talk_elvora_log.json";
    test::write_file(path, "earlier");
    ::chmod(dir.path().c_str(), 0777);  // a folder others may write to is refused
    EXPECT_THROW(write_sidecar_log(sample_log(path)), InputError);
    ::chmod(dir.path().c_str(), 0700);
    // The refusal has to come before the old file is opened for writing or replaced, or "earlier"
    // would be gone.
    EXPECT_EQ(test::read_file(path), "earlier");
}

}  // namespace
}  // namespace elvora::logger
