// Feeds arbitrary bytes, as a video file, to the survey of the extended video's copy: it either
// refuses them with a reason or finds GOPs that cover every frame once; a file it takes is
// copied whole, and the copy holds as many frames as the survey found.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/errors.hpp"
#include "render/picture_copy.hpp"

namespace {

std::filesystem::path scratch_folder() {
    static const std::filesystem::path folder = [] {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "fuzz-survey-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        return std::filesystem::path(pattern);
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace elvora::picture_copy;
    // The survey takes MP4 and Matroska alike; half the inputs are named as each.
    const std::filesystem::path input =
        scratch_folder() / (size % 2 == 0 ? "input.mp4" : "input.mkv");
    std::ofstream(input, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    const Survey survey = survey_input(input);
    if (survey.refusal)
        return 0;
    std::int64_t covered = 0;
    for (const Gop& gop : survey.gops) {
        if (gop.first_frame != covered || gop.frames <= 0)
            std::abort();  // GOPs in order, each frame in exactly one
        covered += gop.frames;
    }
    if (covered != survey.frames || survey.frame_ticks <= 0)
        std::abort();
    const CopyPlan plan = plan_copy(survey, {});
    try {
        const Written written =
            write_picture(input, survey, plan, scratch_folder() / "copy.mp4", nullptr, nullptr);
        if (written.frames != survey.frames || written.copied != survey.frames)
            std::abort();  // a file read as surveyed is copied whole
    } catch (const CopyNotSafe&) {
    } catch (const elvora::FileSystemError&) {
    }
    return 0;
}
