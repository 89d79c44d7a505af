#include "cli/command.hpp"

namespace elvora::cli {

std::vector<std::unique_ptr<Command>> all_commands() {
    std::vector<std::unique_ptr<Command>> commands;
    commands.push_back(make_probe_command());
    commands.push_back(make_silences_command());
    commands.push_back(make_check_output_command());
    commands.push_back(make_check_review_command());
    commands.push_back(make_frames_command());
    commands.push_back(make_inspect_frames_command());
    commands.push_back(make_transcript_command());
    commands.push_back(make_set_key_command());
    commands.push_back(make_describe_frame_command());
    commands.push_back(make_say_command());
    commands.push_back(make_voices_command());
    commands.push_back(make_analyze_command());
    return commands;
}

}  // namespace elvora::cli
