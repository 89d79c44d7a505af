// The registration table of the elvora command line: one line per subcommand, in the order
// --help lists them: its name, its one-line description, and the factory defined beside it.
// A new subcommand is its own file plus one line here.
#pragma once

// Holds the subcommands as data for a macro X supplied by the user of the table, which decides
// what a row becomes. With command.cpp's macros, the "probe" row first becomes a declaration of
// make_probe_command() and then the entry {"probe", ..., make_probe_command}. Rows have no
// separators, since X adds what it needs. Each row's factory must be defined in namespace
// elvora::cli under exactly the name given, or linking fails. Every line but the last must end in
// a backslash, and a // comment inside would swallow the rows after it, because lines are joined
// before comments are removed.
#define ELVORA_CLI_COMMANDS(X)                                                                     \
    X("probe", "Probe a video against the input ceilings and print its facts as JSON",             \
      make_probe_command)                                                                          \
    X("silences", "List the pauses of a soundtrack, one JSON object per line",                     \
      make_silences_command)                                                                       \
    X("check-output",                                                                              \
      "Check that a folder is safe to write finished files into (silent when it is)",              \
      make_check_output_command)                                                                   \
    X("check-review", "Check a review document and print how many descriptions it holds",          \
      make_check_review_command)                                                                   \
    X("frames", "Extract and select frames as an analysis would, one JSON object per frame",       \
      make_frames_command)                                                                         \
    X("inspect-frames",                                                                            \
      "Print each image's perceptual hash and frame type, one JSON object per line",               \
      make_inspect_frames_command)                                                                 \
    X("transcript", "Transcribe a video's soundtrack on this machine, one JSON object per phrase", \
      make_transcript_command)                                                                     \
    X("set-key", "Store the Gemini API key (read from standard input) in the key store",           \
      make_set_key_command)                                                                        \
    X("describe-frame",                                                                            \
      "Describe one JPEG frame (Gemini, or the local describer) and print the result as JSON",     \
      make_describe_frame_command)                                                                 \
    X("say",                                                                                       \
      "Speak a text into a WAV file (fitted to a pause when given) and print the clip as JSON",    \
      make_say_command)                                                                            \
    X("voices", "List the speech synthesizer's voices (English ones unless --all)",                \
      make_voices_command)                                                                         \
    X("analyze",                                                                                   \
      "Analyze a video into a review document (frames described by Gemini) and print its path",    \
      make_analyze_command)                                                                        \
    X("redo", "Describe one description of a review again and print its new texts as JSON",        \
      make_redo_command)                                                                           \
    X("add-standard", "Add standard descriptions to a review made in extended mode",               \
      make_add_standard_command)                                                                   \
    X("mix", "Speak a reviewed document's approved descriptions and write the deliverables",       \
      make_mix_command)                                                                            \
    X("process", "Analyze a video and mix it at once, without review; print each deliverable",     \
      make_process_command)                                                                        \
    X("demo",                                                                                      \
      "Make a short sample meeting, process it on this computer (no key) and print each file",     \
      make_demo_command)                                                                           \
    X("check-update", "Print the newer version the update host announces (nothing when current)",  \
      make_check_update_command)                                                                   \
    X("verify-manifest", "Check an update manifest's signature and print its signed payload",     \
      make_verify_manifest_command)
