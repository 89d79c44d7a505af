// Many videos at once with GNU parallel, as docs/scaling.md describes: `elvora process` on each
// video of a folder, every good one finished whole, a broken one reported without harming
// the others.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "demo/sample_meeting.hpp"
#include "support/meeting_video.hpp"
#include "support/test_support.hpp"

namespace {

using namespace elvora;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Makes three good videos and one file that isn't a video, runs one job per file, then judges the
// run from three sides: the exit status of GNU parallel, its job log and the folder written for
// each video. The titles share no words, so a description that ends up in the wrong folder shows.
TEST(Parallel, ProcessesAFolderOfVideosAtOnceAndReportsTheOneThatFails) {
    test::TempDir dir;
    const fs::path videos = dir / "archive";
    const fs::path results = dir / "described";
    fs::create_directories(videos);
    const std::vector<std::string> titles = {"Budget Hearing", "Zoning Appeal", "Park Renewal"};
    for (std::size_t i = 0; i < titles.size(); ++i) {
        demo::Slide first;
        first.title = titles[i];
        first.lines = {"Item " + std::to_string(i + 1) + " of the evening", "Public comment open"};
        // The copy is taken before any change, so the first slide keeps its own title and lines.
        // The new title still begins with titles[i], so either slide can satisfy the title check
        // at the end.
        demo::Slide second = first;
        second.title = titles[i] + " Vote";
        second.lines = {"Motion carried", "Yes: 4 No: " + std::to_string(i)};
        second.dark = true;
        demo::render_slide(first, dir / ("first_" + std::to_string(i) + ".jpg"));
        demo::render_slide(second, dir / ("second_" + std::to_string(i) + ".jpg"));
        test::slides_video(videos / ("meeting_" + std::to_string(i + 1) + ".mp4"),
                           {{dir / ("first_" + std::to_string(i) + ".jpg"), 7},
                            {dir / ("second_" + std::to_string(i) + ".jpg"), 7}},
                           {{3.5, 7.0}, {10.5, 14.0}});
    }
    // Name and extension match the good videos, so the content alone makes this job fail.
    test::write_file(videos / "meeting_4.mp4", "this is no video");

    const fs::path joblog = dir / "jobs.tsv";
    // With "-j 3" and four inputs, the last job waits for a free place. "--halt never" lets the
    // other jobs go on after a failure. "{}" becomes the input path and "{/.}" its file name
    // without folder and extension, so meeting_2.mp4 gets its own folder described/meeting_2.
    const auto run = test::run_program({"parallel",
                                        "--halt",
                                        "never",
                                        "--joblog",
                                        joblog.string(),
                                        "-j",
                                        "3",
                                        test::elvora_path(),
                                        "--describer",
                                        "local",
                                        "process",
                                        "{}",
                                        "--mode",
                                        "both",
                                        "--out",
                                        results.string() + "/{/.}",
                                        ":::",
                                        (videos / "meeting_1.mp4").string(),
                                        (videos / "meeting_2.mp4").string(),
                                        (videos / "meeting_3.mp4").string(),
                                        (videos / "meeting_4.mp4").string()},
                                       600);
    EXPECT_EQ(run.status, 1) << "GNU parallel exits with the number of failed jobs\n" << run.err;
    EXPECT_THAT(run.err, HasSubstr("meeting_4.mp4"));

    // The job log: one line per video with its exit status (column 7).
    std::map<std::string, int> status;
    // Jobs are logged as they finish, not in input order, so the rows are matched by video name
    // below.
    for (const auto& line : split_lines(test::read_file(joblog))) {
        std::vector<std::string> columns;
        std::size_t start = 0;
        // Two tabs in a row yield an empty column instead of being skipped, so the later column
        // numbers stay right.
        for (std::size_t tab = line.find('\t'); tab != std::string::npos;
             tab = line.find('\t', start)) {
            columns.push_back(line.substr(start, tab - start));
            start = tab + 1;
        }
        // No tab follows the last column, the command, so the loop leaves it to be added here.
        columns.push_back(line.substr(start));
        // The size test comes first: it also protects columns[6] and columns[8] below. "Seq" marks
        // the heading row.
        if (columns.size() < 9 || columns[0] == "Seq")
            continue;
        for (int n = 1; n <= 4; ++n) {
            const std::string name = "meeting_" + std::to_string(n) + ".mp4";
            // The output folder in the same command has no ".mp4", so the full name matches the
            // input path alone.
            if (columns[8].find(name) != std::string::npos)
                status[name] = std::stoi(columns[6]);
        }
    }
    // Comparing whole maps also fails when a video has no row in the log.
    EXPECT_EQ(status, (std::map<std::string, int>{{"meeting_1.mp4", 0},
                                                  {"meeting_2.mp4", 0},
                                                  {"meeting_3.mp4", 0},
                                                  {"meeting_4.mp4", 1}}));

    for (std::size_t i = 0; i < titles.size(); ++i) {
        const std::string base = "meeting_" + std::to_string(i + 1);
        const fs::path folder = results / base;
        SCOPED_TRACE(base);
        for (const char* suffix :
             {"_elvora_standard.mp4", "_elvora_standard.mp3", "_elvora_extended.mp4",
              "_elvora_extended.mp3", "_descriptions_only.mp3", "_descriptions.vtt",
              "_descriptions.txt", "_elvora_log.json"}) {
            // EXPECT carries on after a miss, so one run names every missing file of a video.
            EXPECT_TRUE(fs::is_regular_file(folder / (base + suffix))) << suffix;
        }
        const auto review =
            nlohmann::json::parse(test::read_file(folder / (base + "_elvora_review.json")));
        EXPECT_EQ(review["describer"], "local");
        // Each video's descriptions read its own slides, not another's.
        const std::string script = test::read_file(folder / (base + "_descriptions.txt"));
        EXPECT_THAT(script, HasSubstr(titles[i]));
        for (std::size_t other = 0; other < titles.size(); ++other) {
            if (other != i) {
                EXPECT_THAT(script, ::testing::Not(HasSubstr(titles[other])));
            }
        }
    }
    // A missing folder and an empty one both pass. The order matters: the folder is listed only
    // once it is known to exist.
    EXPECT_TRUE(!fs::exists(results / "meeting_4") || test::listing(results / "meeting_4").empty())
        << "the failed video left nothing behind";
}

}  // namespace
